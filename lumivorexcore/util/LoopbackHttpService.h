#pragma once
// Base of the small read-only web services on a loopback address: one
// request per connection (its head at most 16 KiB, within 10 s), answered
// whole by answer(), then the connection is closed. Connections of other
// users' programs are closed unanswered, and at most MAX_WAITING_CONNECTIONS
// wait for their request at once (past it the oldest goes). A service given
// an access token (require_token) answers only requests that carry it.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;

namespace lumivorexcore {

class LoopbackHttpService : public QObject {
    Q_OBJECT
public:
    static constexpr int MAX_WAITING_CONNECTIONS = 64;

    explicit LoopbackHttpService(QObject* parent = nullptr);
    // Listens on 127.0.0.1:`port` (any free port for 0); false when it cannot.
    bool listen(quint16 port = 0);
    quint16 port() const;
    // From now on only a request with the header "Authorization: token
    // <token>" reaches answer(); any other gets "401 Unauthorized". Every
    // local user can connect to a loopback port: the token is what tells the
    // node's own clients (its tunnels) from them. Empty: every request.
    void require_token(const QString& token);

    // The whole HTTP answer to a request line's method and target.
    virtual QByteArray answer(const QByteArray& method, const QByteArray& target) const = 0;

private:
    void _serve(QTcpSocket* socket);
    bool _authorized(const QByteArray& head) const;

    QTcpServer* _server;
    QString _token;
    QList<QTcpSocket*> _waiting; // accepted, their request not yet read, oldest first
};

} // namespace lumivorexcore
