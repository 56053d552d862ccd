#pragma once
// The socket side of the node agent and its workers: a web-socket server on
// loopback that takes requests from connections that presented the node's
// token and sends back the answers. Until its token is accepted a connection
// may send only one small text message (the token), within
// api_wire::AUTH_TIMEOUT_MS; anything larger or binary closes it, and so do
// a connection from another local user's program and, past
// MAX_CONNECTIONS_BEFORE_AUTH waiting ones, the oldest of them. What a
// request does is the owner's `dispatch`; answers may come from any thread.
// A connection may instead ask for a pipe to one of the node's own services
// by name (see api_wire::TUNNEL) when the owner tells where they listen.
#include "lumivorexcore/node/ApiDef.h"

#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <functional>
#include <map>

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace lvxnode {

using lumivorexcore::ApiRequestPtr;
using lumivorexcore::ApiResponsePtr;

class NodeServer : public QObject {
    Q_OBJECT
public:
    // Sends the answer; callable from any thread, once.
    using Reply = std::function<void(ApiResponsePtr)>;
    using Dispatch = std::function<void(ApiRequestPtr, Reply)>;
    // An answer whose connection had closed before it was sent.
    using Undelivered = std::function<void(const ApiRequestPtr&, const ApiResponsePtr&)>;
    // One line for the audit trail (never a secret).
    using Audit = std::function<void(const QString&)>;

    // Connections that have not presented the token yet, at most.
    static constexpr int MAX_CONNECTIONS_BEFORE_AUTH = 64;

    NodeServer(QString token, Dispatch dispatch, Audit audit, QObject* parent = nullptr);
    ~NodeServer() override;

    // The loopback port of a node service by its name; 0 with the reason set
    // when there is none. Only the names the owner knows lead anywhere: a
    // peer never names a host or a port.
    using ServicePort = std::function<int(const QString& svc_name, QString* error)>;

    void set_undelivered(Undelivered undelivered) { _undelivered = std::move(undelivered); }
    // Told the number of connections that presented the token each time it
    // changes (on this object's thread).
    void set_on_clients(std::function<void(int clients)> on_clients) { _on_clients = std::move(on_clients); }
    // Lets connections ask for service pipes (none without it).
    void set_service_port(ServicePort service_port) { _service_port = std::move(service_port); }
    // Serves TLS with this configuration from now on (before listen()).
    void enable_tls(const QSslConfiguration& config);
    // Listens on `host` (127.0.0.1 by default) and `port` (0: one the system
    // picks).
    bool listen(const QString& host = {}, quint16 port = 0);
    quint16 port() const;
    QString error_string() const;

private:
    struct Conn {
        bool authed = false;
        bool awaiting_binary = false;
        QJsonObject pending_message;
        bool pipe_asked = false;
        QTcpSocket* pipe = nullptr; // the service connection, once asked for
    };
    void _on_new_connection();
    void _on_text(QWebSocket* socket, const QString& text);
    void _on_binary(QWebSocket* socket, const QByteArray& data);
    // Audits and closes a connection whose first message is not the token.
    void _refuse(QWebSocket* socket);
    // Connects the socket to the named service, both ways, or refuses.
    void _open_pipe(QWebSocket* socket, const QString& svc_name);
    void _handle(QWebSocket* socket, const QJsonObject& message, const QByteArray& binary);
    void _send(QWebSocket* socket, qint64 id, const ApiRequestPtr& request, const ApiResponsePtr& response);

    const QString _token;
    const Dispatch _dispatch;
    const Audit _audit;
    Undelivered _undelivered;
    std::function<void(int)> _on_clients;
    int _clients = 0; // connections that presented the token, still open
    ServicePort _service_port;
    QWebSocketServer* _server = nullptr;
    std::map<QWebSocket*, Conn> _conns;
    QList<QWebSocket*> _unauthed; // oldest first
};

} // namespace lvxnode
