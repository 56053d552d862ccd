#pragma once
// Base of the small read-only web services on a loopback address: one
// request per connection (its head at most 16 KiB), answered whole by
// answer(), then the connection is closed.
#include <QByteArray>
#include <QObject>

class QTcpServer;
class QTcpSocket;

namespace lumivorexcore {

class LoopbackHttpService : public QObject {
    Q_OBJECT
public:
    explicit LoopbackHttpService(QObject* parent = nullptr);
    // Listens on 127.0.0.1:`port` (any free port for 0); false when it cannot.
    bool listen(quint16 port = 0);
    quint16 port() const;

    // The whole HTTP answer to a request line's method and target.
    virtual QByteArray answer(const QByteArray& method, const QByteArray& target) const = 0;

private:
    void _serve(QTcpSocket* socket);
    QTcpServer* _server;
};

} // namespace lumivorexcore
