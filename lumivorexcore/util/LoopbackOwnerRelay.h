#pragma once
// A loopback port in front of a service that listens on a local (Unix)
// socket only its owner can open: each connection of our own user's
// programs is carried to the socket and back, byte for byte, and the end of
// one side's bytes (a half-close) is passed on to the other as such; a
// connection of another user's program (or one whose other end is already
// gone) is closed unanswered as soon as it is taken in, as the node's other
// services do. As theirs, a connection whose request head (up to its blank
// line, at most MAX_HEAD_BYTES) is not complete within 10 s is closed, and
// at most MAX_WAITING_CONNECTIONS wait for it at once: past it the oldest
// whose head is still not whole once what came on it is read goes (one of
// our own programs' floods of half-sent requests never resets a request
// whose bytes have come); only a complete head opens the service's socket. Each way of a
// connection holds at most MAX_BUFFERED_BYTES: past it the relay reads no
// more from that side until the other has taken some.
#include <QList>
#include <QObject>
#include <QString>

namespace lumivorexcore {

class LoopbackOwnerRelay : public QObject {
    Q_OBJECT
public:
    static constexpr int MAX_WAITING_CONNECTIONS = 64;
    static constexpr int MAX_HEAD_BYTES = 64 * 1024;
    static constexpr int MAX_BUFFERED_BYTES = 256 * 1024;

    explicit LoopbackOwnerRelay(const QString& socket_path, QObject* parent = nullptr);
    ~LoopbackOwnerRelay() override;
    // Listens on 127.0.0.1:`port` (any free port for 0); false when it cannot.
    bool listen(quint16 port = 0);
    quint16 port() const;

private:
    class Server;
    class Connection;
    void _take(int descriptor);

    const QString _socket_path;
    Server* _server;
    QList<Connection*> _waiting; // taken in, request head not complete yet, oldest first
};

} // namespace lumivorexcore
