/*
 * Takes web-socket connections, holds each one to a token, then turns its messages into requests
 * or into a byte pipe to a local service. A socket gets a record in _conns when it is let in; the
 * record steers how later messages are read and is dropped when the socket disconnects. Requests
 * meet in _handle, which parses them and passes them on with a reply callback. Replies are queued
 * back to this object's thread, so sockets and records are used on that thread and need no lock.
 */
#include "node/NodeServer.h"

#include "lumivorexcore/node/ApiWire.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/LoopbackPeer.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>
#include <unistd.h>

namespace lvxnode {

using namespace lumivorexcore;

NodeServer::NodeServer(QString token, Dispatch dispatch, Audit audit, QObject* parent)
    : QObject(parent), _token(std::move(token)), _dispatch(std::move(dispatch)), _audit(std::move(audit))
{
    _server = new QWebSocketServer(QStringLiteral("lumivorex-node"), QWebSocketServer::NonSecureMode, this);
    connect(_server, &QWebSocketServer::newConnection, this, &NodeServer::_on_new_connection);
}

NodeServer::~NodeServer() = default;

// The constructor's plain server is deleted and a new one takes its place, so the old one's port
// and signal connections are gone. Called after listen(), this would leave nothing listening.
void NodeServer::enable_tls(const QSslConfiguration& config)
{
    delete _server;
    _server = new QWebSocketServer(QStringLiteral("lumivorex-node"), QWebSocketServer::SecureMode, this);
    _server->setSslConfiguration(config);
    connect(_server, &QWebSocketServer::newConnection, this, &NodeServer::_on_new_connection);
    connect(_server, &QWebSocketServer::peerVerifyError, this, [this](const QSslError& e) {
        _audit(QStringLiteral("TLS connection refused: %1").arg(e.errorString()));
    });
}

bool NodeServer::listen(const QString& host, quint16 port)
{
    return _server->listen(host.isEmpty() ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(host), port);
}

quint16 NodeServer::port() const { return _server->serverPort(); }

QString NodeServer::error_string() const { return _server->errorString(); }

void NodeServer::_on_new_connection()
{
    while (QWebSocket* socket = _server->nextPendingConnection()) {
        // Another user's program on this machine holds no connection; a peer
        // elsewhere (over TLS) is judged by its token alone.
        const std::optional<uint> uid = loopback_peer::uid_of_peer(socket->peerAddress(), socket->peerPort(),
                                                                   socket->localAddress(), socket->localPort());
        // Without a uid the connection goes on to the token check. When this process runs as uid
        // 1000, a peer of uid 1001 is dropped here, before it enters _unauthed or _conns, so there
        // is nothing to undo.
        if (uid && *uid != uint(::geteuid())) {
            _audit(QStringLiteral("Connection from another user (uid %1) closed").arg(*uid));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Past the cap, the connection waiting longest for its token goes.
        _unauthed.push_back(socket);
        // With 64 already waiting the new socket makes 65, so the front one goes and 64 remain.
        // The front is never the newcomer, which was just added at the back.
        if (_unauthed.size() > MAX_CONNECTIONS_BEFORE_AUTH) {
            QWebSocket* oldest = _unauthed.front();
            _unauthed.pop_front();
            _audit(QStringLiteral("Connection from %1 closed: too many connections wait for their token")
                       .arg(oldest->peerAddress().toString()));
            oldest->abort();
        }
        _conns[socket] = Conn{};
        // Until the token is accepted only a small message is read: a larger
        // frame closes the connection before its payload is taken in.
        socket->setMaxAllowedIncomingFrameSize(api_wire::MAX_MESSAGE_BEFORE_AUTH);
        socket->setMaxAllowedIncomingMessageSize(api_wire::MAX_MESSAGE_BEFORE_AUTH);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString& text) { _on_text(socket, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this,
                [this, socket](const QByteArray& data) { _on_binary(socket, data); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            auto it = _conns.find(socket);
            if (it != _conns.end() && it->second.pipe) {
                // What was sent to the service still reaches it before it closes.
                QTcpSocket* pipe = it->second.pipe;
                // The handlers that use this socket are cut first, since the socket is about to be
                // deleted. The pipe is its child: without setParent(nullptr) it would be deleted
                // too, along with bytes still waiting to be written.
                pipe->disconnect(socket);
                pipe->setParent(nullptr);
                // An unconnected pipe will emit no further disconnected signal, so it is deleted
                // here. Otherwise disconnectFromHost() first writes out what is buffered, and the
                // signal then deletes the pipe.
                if (pipe->state() == QAbstractSocket::UnconnectedState) {
                    pipe->deleteLater();
                } else {
                    connect(pipe, &QTcpSocket::disconnected, pipe, &QObject::deleteLater);
                    pipe->disconnectFromHost();
                }
            }
            if (it != _conns.end() && it->second.authed) {
                --_clients;
                if (_on_clients)
                    _on_clients(_clients);
            }
            if (it != _conns.end() && !it->second.authed &&
                socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
                _audit(QStringLiteral("Connection from %1 closed: a message larger than %2 bytes before the token")
                           .arg(socket->peerAddress().toString())
                           .arg(api_wire::MAX_MESSAGE_BEFORE_AUTH));
            _unauthed.removeOne(socket);
            _conns.erase(socket);
            socket->deleteLater();
        });
        // The timer is not cancelled when the socket goes, so it may fire later. The guard is null
        // by then, even if a new socket has got the same address and would be found in _conns.
        QPointer<QWebSocket> guard(socket);
        QTimer::singleShot(api_wire::AUTH_TIMEOUT_MS, this, [this, guard] {
            if (!guard)
                return;
            auto it = _conns.find(guard.data());
            if (it != _conns.end() && !it->second.authed) {
                _audit(QStringLiteral("Connection from %1 closed: no token presented in time")
                           .arg(guard->peerAddress().toString()));
                guard->close(QWebSocketProtocol::CloseCode(api_wire::REFUSED_CLOSE_CODE),
                             QLatin1String(api_wire::REFUSED_REASON));
            }
        });
    }
}

void NodeServer::_on_text(QWebSocket* socket, const QString& text)
{
    auto it = _conns.find(socket);
    if (it == _conns.end())
        return;
    Conn& conn = it->second;
    const QJsonObject message = api_wire::decode_or_empty(text.toUtf8());
    if (!conn.authed) {
        const bool ok = message.value(QStringLiteral("type")).toString() == QLatin1String(api_wire::AUTH) &&
                        api_wire::token_equals(message.value(QStringLiteral("token")).toString(), _token);
        if (!ok) {
            _refuse(socket);
            return;
        }
        conn.authed = true;
        _unauthed.removeOne(socket);
        ++_clients;
        if (_on_clients)
            _on_clients(_clients);
        // The limits are raised before AUTH_OK is sent: a client that follows it at once with a
        // large request would otherwise run into the small limit and be closed.
        socket->setMaxAllowedIncomingFrameSize(QWebSocket::maxIncomingFrameSize());
        socket->setMaxAllowedIncomingMessageSize(QWebSocket::maxIncomingMessageSize());
        socket->sendTextMessage(api_wire::control_message(api_wire::AUTH_OK));
        return;
    }
    if (conn.pipe_asked)
        return; // a pipe carries only binary messages
    if (message.value(QStringLiteral("type")).toString() == QLatin1String(api_wire::TUNNEL)) {
        _open_pipe(socket, message.value(QStringLiteral("svc_name")).toString());
        return;
    }
    // A request with binary data comes as two messages: this text waits in the Conn until a binary
    // message completes it. For example, a text with id 7 and binary true runs nothing yet; the
    // bytes that follow start request 7.
    if (message.value(QStringLiteral("binary")).toBool()) {
        conn.awaiting_binary = true;
        conn.pending_message = message;
        return;
    }
    _handle(socket, message, QByteArray());
}

void NodeServer::_on_binary(QWebSocket* socket, const QByteArray& data)
{
    auto it = _conns.find(socket);
    if (it == _conns.end())
        return;
    if (!it->second.authed) {
        // The first message must be the token.
        _refuse(socket);
        return;
    }
    if (it->second.pipe_asked) {
        // Bytes for the service; none may come before the pipe was granted.
        QTcpSocket* pipe = it->second.pipe;
        if (pipe && pipe->state() == QAbstractSocket::ConnectedState)
            pipe->write(data);
        else
            socket->close(QWebSocketProtocol::CloseCodeProtocolError);
        return;
    }
    if (!it->second.awaiting_binary)
        return;
    it->second.awaiting_binary = false;
    const QJsonObject message = it->second.pending_message;
    it->second.pending_message = {};
    _handle(socket, message, data);
}

void NodeServer::_refuse(QWebSocket* socket)
{
    _audit(QStringLiteral("Connection from %1 refused: wrong or missing token").arg(socket->peerAddress().toString()));
    socket->close(QWebSocketProtocol::CloseCode(api_wire::REFUSED_CLOSE_CODE), QLatin1String(api_wire::REFUSED_REASON));
}

void NodeServer::_open_pipe(QWebSocket* socket, const QString& svc_name)
{
    Conn& conn = _conns[socket];
    conn.pipe_asked = true;
    const QString peer = socket->peerAddress().toString();
    // The name comes from the peer and may be long: the audit line and the messages get its first
    // 64 characters, while the lookup below uses it whole.
    const QString shown_name = svc_name.left(64);
    auto answer = [socket](const char* type, const QString& msg) {
        QJsonObject fields;
        if (!msg.isEmpty())
            fields.insert(QStringLiteral("msg"), msg);
        socket->sendTextMessage(api_wire::control_message(type, fields));
    };
    auto refuse = [this, socket, answer, peer, shown_name](const QString& why) {
        _audit(QStringLiteral("Service pipe from %1 to %2 refused: %3").arg(peer, shown_name, why));
        answer(api_wire::TUNNEL_REFUSED, why);
        socket->close();
    };
    QString error;
    const int port = _service_port ? _service_port(svc_name, &error) : 0;
    // Zero covers both a name without a service and an owner that set no lookup. The upper bound
    // guards the cast to quint16 below: 70000 would turn into port 4464.
    if (port <= 0 || port > 65535) {
        refuse(error.isEmpty() ? QStringLiteral("This connection cannot carry service traffic") : error);
        return;
    }
    auto* pipe = new QTcpSocket(socket);
    conn.pipe = pipe;
    // Shared because the handlers below are separate lambdas that must see one value. It tells an
    // error while connecting, which is answered with a refusal, from one after the pipe opened,
    // which just closes the connection.
    auto granted = std::make_shared<bool>(false);
    connect(pipe, &QTcpSocket::connected, socket, [this, socket, pipe, answer, refuse, peer, shown_name, granted] {
        // A published port may have outlived its service and been taken by
        // another user's program: nothing of the client's reaches it.
        if (!loopback_peer::is_own(*pipe)) {
            *granted = true; // refused here, not again by the error handler
            pipe->disconnect(socket);
            refuse(QStringLiteral("The node service %1 does not answer").arg(shown_name));
            pipe->abort();
            return;
        }
        *granted = true;
        _audit(QStringLiteral("Service pipe from %1 to %2 opened").arg(peer, shown_name));
        answer(api_wire::TUNNEL_OK, QString());
        // Bytes the service sent before this handler ran go out after TUNNEL_OK, so the client has
        // its answer before the first data.
        if (pipe->bytesAvailable() > 0)
            socket->sendBinaryMessage(pipe->readAll());
    });
    connect(pipe, &QTcpSocket::readyRead, socket, [socket, pipe] {
        if (pipe->state() == QAbstractSocket::ConnectedState)
            socket->sendBinaryMessage(pipe->readAll());
    });
    connect(pipe, &QTcpSocket::disconnected, socket, [socket, pipe] {
        if (pipe->bytesAvailable() > 0)
            socket->sendBinaryMessage(pipe->readAll());
        socket->close();
    });
    connect(pipe, &QAbstractSocket::errorOccurred, socket,
            [socket, refuse, shown_name, granted](QAbstractSocket::SocketError err) {
                if (err == QAbstractSocket::RemoteHostClosedError)
                    return; // the disconnected handler ends the pipe
                if (!*granted)
                    refuse(QStringLiteral("The node service %1 does not answer").arg(shown_name));
                else
                    socket->close();
            });
    pipe->connectToHost(QHostAddress::LocalHost, quint16(port));
}

void NodeServer::_handle(QWebSocket* socket, const QJsonObject& message, const QByteArray& binary)
{
    // A request without an id is answered under -1, so even a message that fails to parse gets an
    // error back.
    const qint64 id = qint64(message.value(QStringLiteral("id")).toDouble(-1));
    ApiRequestPtr request;
    try {
        request = api_wire::parse_request(message);
        request->binary = binary;
    } catch (const std::exception& e) {
        auto err = std::make_shared<ApiErrorResponse>();
        err->op_result = OPResult::make_error(QStringLiteral("The node cannot read the request"), QString::fromUtf8(e.what()));
        _send(socket, id, nullptr, err);
        return;
    }
    QPointer<QWebSocket> guard(socket);
    // The server outlives every handler: owners wait for their handlers
    // before they destroy it.
    NodeServer* self = this;
    // The reply may be called on a pool thread, where the socket must not be touched. The queued
    // call moves the work to the server's thread and looks at the guard there, so the socket
    // cannot vanish between the check and the send.
    auto reply = [self, guard, id, request](ApiResponsePtr response) {
        QMetaObject::invokeMethod(
            self,
            [self, guard, id, request, response] {
                if (guard && guard->state() == QAbstractSocket::ConnectedState)
                    self->_send(guard.data(), id, request, response);
                else if (self->_undelivered)
                    self->_undelivered(request, response);
            },
            Qt::QueuedConnection);
    };
    _dispatch(request, reply);
}

void NodeServer::_send(QWebSocket* socket, qint64 id, const ApiRequestPtr&, const ApiResponsePtr& response)
{
    ApiResponsePtr r = response;
    if (!r) {
        r = std::make_shared<ApiErrorResponse>();
        r->op_result = OPResult::make_error(QStringLiteral("The node gave no answer"));
    }
    socket->sendTextMessage(QString::fromUtf8(api_wire::encode(id, *r, &r->op_result)));
    // The test is isNull(), not isEmpty(): an answer holding an empty but non-null array still
    // sends its binary message, right after the text it belongs to.
    if (!r->binary.isNull())
        socket->sendBinaryMessage(r->binary);
}

} // namespace lvxnode
