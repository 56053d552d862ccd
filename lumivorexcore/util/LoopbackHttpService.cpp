/*
 * Runs a small HTTP exchange on Qt's event loop. A new connection goes to _serve(), which queues
 * it, gives it a deadline and gathers its head; the token is then checked, and a subclass's
 * answer() supplies the reply. The socket owns its timer and deletes itself once disconnected, so
 * no other cleanup is needed.
 */
#include "lumivorexcore/util/LoopbackHttpService.h"

#include "lumivorexcore/node/ApiWire.h"
#include "lumivorexcore/util/HttpAnswer.h"
#include "lumivorexcore/util/LoopbackPeer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace lumivorexcore {

namespace {
constexpr int kMaxRequestBytes = 16 * 1024;
// A request's head must arrive within this time, and its answer be taken
// within kAnswerTimeoutMs; then the connection is closed.
constexpr int kRequestTimeoutMs = 10 * 1000;
constexpr int kAnswerTimeoutMs = 60 * 1000;
} // namespace

LoopbackHttpService::LoopbackHttpService(QObject* parent) : QObject(parent), _server(new QTcpServer(this))
{
    // Another user's program never holds one of our connections.
    connect(_server, &QTcpServer::newConnection, this, [this] {
        loopback_peer::take_own_connections(*_server, [this](QTcpSocket* s) { _serve(s); });
    });
}

bool LoopbackHttpService::listen(quint16 port) { return loopback_peer::listen_loopback(*_server, port); }

quint16 LoopbackHttpService::port() const { return _server->serverPort(); }

void LoopbackHttpService::require_token(const QString& token) { _token = token; }

bool LoopbackHttpService::_authorized(const QByteArray& head) const
{
    if (_token.isEmpty())
        return true;
    const QList<QByteArray> lines = head.left(head.indexOf("\r\n\r\n")).split('\n');
    // Starts at 1 to pass over the request line. A header that does not match is skipped, so a
    // later one can still let the request in.
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        if (colon < 0 || line.left(colon).trimmed().toLower() != "authorization")
            continue;
        const QByteArray value = line.mid(colon + 1).trimmed();
        const int space = value.indexOf(' ');
        // The scheme's case does not matter: "Token abc" and "token abc" both carry "abc", while
        // "Bearer abc" is refused.
        if (space > 0 && value.left(space).toLower() == "token" &&
            api_wire::token_equals(QString::fromLatin1(value.mid(space + 1).trimmed()), _token))
            return true;
    }
    return false;
}

void LoopbackHttpService::_serve(QTcpSocket* socket)
{
    // Past the cap, the connection waiting longest for its request goes.
    _waiting.push_back(socket);
    // The new socket is already in the list, so the 65th connection pushes out the first and 64
    // remain.
    if (_waiting.size() > MAX_WAITING_CONNECTIONS) {
        QTcpSocket* oldest = _waiting.front();
        _waiting.pop_front();
        oldest->abort();
    }
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
    deadline->start(kRequestTimeoutMs);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // Covers connections that close before their request is read. For others the socket has
    // already left the list, and this does nothing; the pointer is only compared, never followed.
    connect(socket, &QObject::destroyed, this, [this, socket] { _waiting.removeOne(socket); });
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, deadline] {
        // readyRead can fire again for later bytes; the mark keeps the connection to one answer.
        if (socket->property("answered").toBool())
            return;
        // peek() leaves the bytes in the buffer, so the next call sees the head from its start
        // again.
        const QByteArray head = socket->peek(kMaxRequestBytes);
        if (!head.contains("\r\n\r\n") && head.size() < kMaxRequestBytes)
            return; // wait for the whole head
        socket->setProperty("answered", true);
        _waiting.removeOne(socket);
        // Restarting the same timer replaces the 10 s for the request with 60 s for the client to
        // take the answer.
        deadline->start(kAnswerTimeoutMs);
        // "GET /x HTTP/1.1" gives "GET" and "/x" for answer(); fewer than two words get 400.
        const QList<QByteArray> first = head.left(head.indexOf("\r\n")).split(' ');
        if (first.size() < 2)
            socket->write(http_answer(400, "Bad Request", "text/plain", "Bad request\n"));
        else if (!_authorized(head))
            socket->write(http_answer(401, "Unauthorized", "text/plain", "This service answers only the node's own clients\n"));
        else
            socket->write(answer(first[0], first[1]));
        // Closes only after the pending answer is written, where abort() would discard it.
        socket->disconnectFromHost();
    });
}

} // namespace lumivorexcore
