#include "lumivorexcore/tunnel/AgentPipe.h"

#include "lumivorexcore/node/ApiWire.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/tunnel/HttpAuthInjector.h"

#include <QEventLoop>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <memory>

namespace lumivorexcore {

namespace {

QByteArray bad_gateway(const QString& why)
{
    const QByteArray body = QStringLiteral("Could not reach the service on the cloud node: %1\n").arg(why).toUtf8();
    return "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
           "Content-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

UpstreamFilter make_upstream_filter(const QByteArray& auth_header, std::shared_ptr<TunnelGate> gate)
{
    if (auth_header.isEmpty() && !gate)
        return [](QTcpSocket*, const QByteArray& data) { return data; };
    auto injector = std::make_shared<HttpAuthInjector>(auth_header, std::move(gate));
    return [injector](QTcpSocket* in, const QByteArray& data) {
        const QByteArray out = injector->feed(data);
        const QByteArray answer = injector->take_answer();
        if (in->state() == QAbstractSocket::ConnectedState) {
            if (!answer.isEmpty())
                in->write(answer);
            if (injector->closed())
                in->disconnectFromHost(); // after the answer
        }
        return out;
    };
}

QWebSocket* AgentPipe::open(QObject* parent, const NodeSocketSetup& setup, const QString& token,
                            const QString& svc_name, Handlers handlers, int timeout_ms)
{
    struct State {
        bool granted = false;
        bool ended = false;
        QString why;
    };
    auto st = std::make_shared<State>();
    auto* ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, parent);
    auto h = std::make_shared<Handlers>(std::move(handlers));
    auto end = [st, h](const QString& why) {
        if (st->ended)
            return;
        st->ended = true;
        h->ended(st->granted ? QString() : (why.isEmpty() ? QStringLiteral("The connection to the node was closed") : why));
    };
    setup.apply(ws);
    QObject::connect(ws, &QWebSocket::connected, ws, [ws, setup, token, st] {
        // The token goes only to the pinned node.
        if (!setup.present_token(ws, token)) {
            st->why = QStringLiteral("The node's certificate is not the one pinned for it");
            ws->abort();
        }
    });
    QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [ws, svc_name, st, h, end](const QString& text) {
        const QJsonObject m = api_wire::decode_or_empty(text.toUtf8());
        const QString type = m.value(QStringLiteral("type")).toString();
        if (type == QLatin1String(api_wire::AUTH_OK) && !st->granted) {
            ws->sendTextMessage(api_wire::control_message(api_wire::TUNNEL, {{QStringLiteral("svc_name"), svc_name}}));
        } else if (type == QLatin1String(api_wire::TUNNEL_OK) && !st->granted && !st->ended) {
            st->granted = true;
            h->granted();
        } else if (type == QLatin1String(api_wire::TUNNEL_REFUSED)) {
            end(m.value(QStringLiteral("msg")).toString());
            ws->abort();
        }
    });
    QObject::connect(ws, &QWebSocket::binaryMessageReceived, ws, [st, h](const QByteArray& data) {
        if (st->granted && !st->ended)
            h->data(data);
    });
    QObject::connect(ws, &QWebSocket::disconnected, ws, [ws, st, end] {
        if (st->why.isEmpty() && ws->closeCode() == api_wire::REFUSED_CLOSE_CODE)
            st->why = QStringLiteral("The node refused the connection's token");
        end(st->why);
    });
    QObject::connect(ws, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), ws,
                     [ws, st, end](QAbstractSocket::SocketError err) {
                         if (st->granted && err == QAbstractSocket::RemoteHostClosedError)
                             return; // the disconnected handler ends the pipe
                         if (st->why.isEmpty())
                             st->why = QStringLiteral("Could not reach the node: %1").arg(ws->errorString());
                         end(st->why);
                     });
    QTimer::singleShot(timeout_ms, ws, [ws, st, end] {
        if (st->granted || st->ended)
            return;
        end(QStringLiteral("The node did not answer in time"));
        ws->abort();
    });
    ws->open(QNetworkRequest(setup.url()));
    return ws;
}

void AgentPipe::forward(QTcpSocket* in, const NodeSocketSetup& setup, const QString& token, const QString& svc_name,
                        const UpstreamFilter& upstream)
{
    auto held = std::make_shared<QByteArray>(); // for the service, until the pipe is granted
    auto opened = std::make_shared<bool>(false);
    auto ws_ended = std::make_shared<bool>(false);
    auto granted = std::make_shared<bool>(false);
    auto ws_ptr = std::make_shared<QPointer<QWebSocket>>();
    Handlers h;
    h.granted = [in, ws_ptr, upstream, granted, held] {
        *granted = true;
        QWebSocket* ws = *ws_ptr;
        if (!ws)
            return;
        if (in->bytesAvailable() > 0)
            *held += upstream(in, in->readAll());
        if (!held->isEmpty())
            ws->sendBinaryMessage(*held);
        held->clear();
        if (in->state() != QAbstractSocket::ConnectedState)
            ws->close(); // the client left before the pipe was granted
    };
    h.data = [in](const QByteArray& data) {
        if (in->state() == QAbstractSocket::ConnectedState)
            in->write(data);
    };
    h.ended = [in, ws_ended](const QString& why) {
        *ws_ended = true;
        if (in->state() == QAbstractSocket::UnconnectedState) {
            in->deleteLater();
            return;
        }
        if (!why.isEmpty())
            in->write(bad_gateway(why));
        in->disconnectFromHost(); // after what it was sent; its disconnection deletes the pair
    };
    // Nothing reaches the node before the filter has let bytes through.
    auto open_pipe = [in, setup, token, svc_name, h, opened, ws_ptr] {
        *opened = true;
        *ws_ptr = AgentPipe::open(in, setup, token, svc_name, h);
    };
    QObject::connect(in, &QTcpSocket::readyRead, in, [in, upstream, granted, held, opened, ws_ptr, open_pipe] {
        const QByteArray bytes = upstream(in, in->readAll());
        QWebSocket* ws = *ws_ptr;
        if (*granted && ws && ws->state() == QAbstractSocket::ConnectedState) {
            if (!bytes.isEmpty())
                ws->sendBinaryMessage(bytes);
            return;
        }
        *held += bytes;
        if (!held->isEmpty() && !*opened)
            open_pipe();
    });
    QObject::connect(in, &QTcpSocket::disconnected, in,
                     [in, ws_ptr, ws_ended, upstream, granted, opened, held, open_pipe] {
        if (!*opened && in->bytesAvailable() > 0) // what came with the close
            *held += upstream(in, in->readAll());
        if (!*opened && !held->isEmpty()) {
            open_pipe(); // granted: it sends what is held and closes
            return;
        }
        QWebSocket* ws = *ws_ptr;
        if (!*opened || *ws_ended || !ws) {
            in->deleteLater();
            return;
        }
        if (*granted) {
            if (in->bytesAvailable() > 0) {
                const QByteArray rest = upstream(in, in->readAll());
                if (!rest.isEmpty())
                    ws->sendBinaryMessage(rest);
            }
            ws->close(); // its end deletes the pair
        } else {
            ws->abort();
        }
    });
}

void AgentPipe::check(const NodeSocketSetup& setup, const QString& token, const QString& svc_name, int timeout_ms)
{
    QEventLoop loop;
    QObject owner;
    QString failure;
    bool granted = false;
    Handlers h;
    QWebSocket* ws = nullptr;
    h.granted = [&] {
        granted = true;
        loop.quit();
    };
    h.data = [](const QByteArray&) {};
    h.ended = [&](const QString& why) {
        failure = why;
        loop.quit();
    };
    ws = open(&owner, setup, token, svc_name, std::move(h), timeout_ms);
    loop.exec();
    // The handlers refer to this frame: none may run once it is left.
    QObject::disconnect(ws, nullptr, nullptr, nullptr);
    ws->abort();
    if (!granted)
        throw LVXException(failure.isEmpty() ? QStringLiteral("The connection to the node was closed") : failure);
}

} // namespace lumivorexcore
