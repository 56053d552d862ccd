#pragma once
// A raw client of a node service tunnel that presents the tunnel's secret as
// the workbench's web view does: it opens the tunnel's one-time address and
// keeps the cookie that the answer sets. And what the system browser is
// handed in place of that address.
#include "lumivorexcore/tunnel/TCPTunnelManager.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

#include <sys/stat.h>

namespace tunnel_test {

// Sends `request` on a new loopback connection and gathers the answer until
// the peer closes; the event loop runs meanwhile.
inline QByteArray raw_exchange(int port, const QByteArray& request, int timeout_ms = 30000)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!QTest::qWaitFor([&s] { return s.state() == QAbstractSocket::ConnectedState; }, 5000))
        return {};
    s.write(request);
    QByteArray all;
    QTest::qWaitFor([&] { return (all += s.readAll(), s.state() == QAbstractSocket::UnconnectedState); }, timeout_ms);
    return all + s.readAll();
}

// The "Cookie: ..." line (with its line end) that opening the one-time
// address `entry_url` sets; empty when it sets none.
inline QByteArray cookie_from_entry(const QString& entry_url)
{
    const QUrl url(entry_url);
    const QByteArray answer =
        raw_exchange(url.port(), "GET " + url.path(QUrl::FullyEncoded).toUtf8() + "?" + url.query(QUrl::FullyEncoded).toUtf8() +
                                     " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(url.port()) +
                                     "\r\nConnection: close\r\n\r\n");
    for (const QByteArray& line : answer.left(answer.indexOf("\r\n\r\n")).split('\n'))
        if (line.toLower().startsWith("set-cookie:"))
            return "Cookie: " + line.mid(11).split(';').first().trimmed() + "\r\n";
    return {};
}

// The cookie line for the tunnel on `port`.
inline QByteArray sign_in(const lumivorexcore::TCPTunnelManager& tunnels, int port)
{
    return cookie_from_entry(tunnels.entry_url(port, QStringLiteral("/")));
}

// The address a browser hand-off page (WebPageTab::write_handoff_page)
// leads to: its refresh's target with the HTML escapes undone; empty when
// the file cannot be read or leads nowhere.
inline QString address_from_handoff(const QString& page_path)
{
    QFile f(page_path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray html = f.readAll();
    const QByteArray mark = "<meta http-equiv=\"refresh\" content=\"0;url=";
    const int at = html.indexOf(mark);
    const int end = at < 0 ? -1 : html.indexOf('"', at + mark.size());
    if (end < 0)
        return {};
    QString address = QString::fromUtf8(html.mid(at + mark.size(), end - at - mark.size()));
    address.replace(QLatin1String("&quot;"), QLatin1String("\"")).replace(QLatin1String("&lt;"), QLatin1String("<"));
    return address.replace(QLatin1String("&gt;"), QLatin1String(">")).replace(QLatin1String("&amp;"), QLatin1String("&"));
}

// The permission bits of a file or folder (as 0600), -1 when it is not there.
inline int file_mode(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace tunnel_test
