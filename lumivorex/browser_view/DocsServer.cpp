#include "lumivorex/browser_view/DocsServer.h"

#include "lumivorexcore/util/HttpAnswer.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

using lumivorexcore::http_answer;

namespace {
QByteArray content_type(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("html"))
        return "text/html; charset=utf-8";
    if (suffix == QLatin1String("css"))
        return "text/css";
    if (suffix == QLatin1String("png"))
        return "image/png";
    if (suffix == QLatin1String("svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}
} // namespace

bool DocsServer::ensure_running()
{
    static DocsServer* server = nullptr;
    if (server)
        return true;
    auto* s = new DocsServer(QCoreApplication::instance());
    if (!s->listen(DEVELOPMENT_PORT)) {
        delete s;
        return false;
    }
    server = s;
    return true;
}

QByteArray DocsServer::page_answer(const QByteArray& method, const QByteArray& target)
{
    if (method != "GET" && method != "HEAD")
        return http_answer(405, "Method Not Allowed", "text/plain", "Only GET\n");
    QString path = QUrl::fromPercentEncoding(target.split('?').first().split('#').first());
    if (path.isEmpty() || path.endsWith(QLatin1Char('/')))
        path += QStringLiteral("index.html");
    // Only the pages themselves: no way up out of the help folder.
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QLatin1String("..")) || path.contains(QLatin1Char('\\')))
        return http_answer(404, "Not Found", "text/plain", "Not found\n");
    QFile f(QStringLiteral(":/help") + path);
    if (!f.open(QIODevice::ReadOnly))
        return http_answer(404, "Not Found", "text/plain", "Not found\n");
    const QByteArray body = f.readAll();
    QByteArray out = http_answer(200, "OK", content_type(path), body);
    if (method == "HEAD")
        out.chop(body.size());
    return out;
}
