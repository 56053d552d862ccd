#pragma once
// A raw client of a node service tunnel that presents the tunnel's secret as
// the workbench's web view does: it opens the tunnel's one-time address and
// keeps the cookie that the answer sets.
#include "lumivorexcore/tunnel/TCPTunnelManager.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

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

} // namespace tunnel_test
