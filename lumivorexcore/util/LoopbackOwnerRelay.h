#pragma once
// A loopback port in front of a service that listens on a local (Unix)
// socket only its owner can open: each connection of our own user's
// programs is carried to the socket and back, byte for byte; a connection of
// another user's program (or one whose other end is already gone) is closed
// unanswered as soon as it is taken in, as the node's other services do.
// As theirs, a connection that has sent nothing within 10 s is closed, and
// at most MAX_WAITING_CONNECTIONS wait for their first bytes at once (past
// it the oldest goes).
#include <QList>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;

namespace lumivorexcore {

class LoopbackOwnerRelay : public QObject {
    Q_OBJECT
public:
    static constexpr int MAX_WAITING_CONNECTIONS = 64;

    explicit LoopbackOwnerRelay(const QString& socket_path, QObject* parent = nullptr);
    // Listens on 127.0.0.1:`port` (any free port for 0); false when it cannot.
    bool listen(quint16 port = 0);
    quint16 port() const;

private:
    void _relay(QTcpSocket* in);

    const QString _socket_path;
    QTcpServer* _server;
    QList<QTcpSocket*> _waiting; // taken in, nothing received yet, oldest first
};

} // namespace lumivorexcore
