#include "lumivorexcore/util/LoopbackOwnerRelay.h"

#include "lumivorexcore/util/LoopbackPeer.h"

#include <QByteArray>
#include <QFile>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumivorexcore {

namespace {
// A request head must be complete, and the service's socket take the
// connection, within this time each.
constexpr int kHeadTimeoutMs = 10 * 1000;
// The service's socket may have its queue full: asked again this often.
constexpr int kConnectRetryMs = 10;
constexpr int kReadChunk = 64 * 1024;
} // namespace

// Hands each accepted descriptor to the relay, which reads and writes it
// itself: Qt's socket ends a connection at its first half-close.
class LoopbackOwnerRelay::Server : public QTcpServer {
public:
    explicit Server(LoopbackOwnerRelay* relay) : QTcpServer(relay), _relay(relay) {}

protected:
    void incomingConnection(qintptr descriptor) override { _relay->_take(int(descriptor)); }

private:
    LoopbackOwnerRelay* const _relay;
};

// A client's connection and, once its request head is complete, the
// service's socket it is carried to.
class LoopbackOwnerRelay::Connection : public QObject {
public:
    Connection(LoopbackOwnerRelay* relay, int client);
    ~Connection() override { _close_descriptors(); }
    // Ends both sides now; the object goes once its events are done.
    void close();
    // Reads what has come of the request head: a whole one leaves the
    // relay's waiting list for the service's socket; a client gone is closed.
    void read_head()
    {
        if (!_closed && _phase == Phase::HEAD)
            _read_head();
    }

private:
    // One way of the connection: bytes read from `from`, held for `to`.
    struct Way {
        int from = -1, to = -1;
        QSocketNotifier* readable = nullptr; // on `from`
        QSocketNotifier* writable = nullptr; // on `to`
        QByteArray held;
        bool ended = false;   // `from` has sent its last byte
        bool passed = false;  // and `to` has been told so
        bool discard = false; // `to` takes no more: what comes is read and dropped
    };
    enum class Phase { HEAD, CONNECTING, RELAYING };

    void _read_head();
    void _connect_service();
    void _start_relaying();
    void _pump(Way& way);
    // Reads at most `most` bytes into the way's held bytes; false on an error.
    bool _read(Way& way, int most);
    void _close_descriptors();

    LoopbackOwnerRelay* const _relay;
    int _client;
    int _service = -1;
    Way _up;   // client to service
    Way _down; // service to client
    Phase _phase = Phase::HEAD;
    QTimer _deadline;
    bool _closed = false;
};

LoopbackOwnerRelay::Connection::Connection(LoopbackOwnerRelay* relay, int client)
    : QObject(relay), _relay(relay), _client(client)
{
    _up.from = client;
    _down.to = client;
    _up.readable = new QSocketNotifier(client, QSocketNotifier::Read, this);
    _down.writable = new QSocketNotifier(client, QSocketNotifier::Write, this);
    _down.writable->setEnabled(false);
    connect(_up.readable, &QSocketNotifier::activated, this, [this] {
        if (_phase == Phase::HEAD)
            _read_head();
        else
            _pump(_up);
    });
    connect(_down.writable, &QSocketNotifier::activated, this, [this] { _pump(_down); });
    _deadline.setSingleShot(true);
    connect(&_deadline, &QTimer::timeout, this, &Connection::close);
    _deadline.start(kHeadTimeoutMs);
}

void LoopbackOwnerRelay::Connection::close()
{
    if (_closed)
        return;
    _closed = true;
    _relay->_waiting.removeOne(this);
    _deadline.stop();
    for (QSocketNotifier* n : {_up.readable, _up.writable, _down.readable, _down.writable})
        if (n)
            n->setEnabled(false);
    _close_descriptors();
    deleteLater();
}

void LoopbackOwnerRelay::Connection::_close_descriptors()
{
    if (_client >= 0)
        ::close(_client);
    if (_service >= 0)
        ::close(_service);
    _client = _service = -1;
}

bool LoopbackOwnerRelay::Connection::_read(Way& way, int most)
{
    while (most > 0 && !way.ended) {
        const int chunk = std::min(most, kReadChunk);
        const int at = way.held.size();
        way.held.resize(at + chunk);
        const ssize_t n = ::recv(way.from, way.held.data() + at, size_t(chunk), 0);
        way.held.resize(at + int(std::max<ssize_t>(n, 0)));
        if (n > 0)
            most -= int(n);
        else if (n == 0)
            way.ended = true;
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        else if (errno != EINTR)
            return false;
    }
    return true;
}

void LoopbackOwnerRelay::Connection::_read_head()
{
    const int before = _up.held.size();
    if (!_read(_up, MAX_HEAD_BYTES - before) || (_up.ended && _up.held.isEmpty()))
        return close();
    // A client that ends its bytes early has sent all its request.
    if (!_up.ended && _up.held.indexOf("\r\n\r\n", std::max(0, before - 3)) < 0) {
        if (_up.held.size() >= MAX_HEAD_BYTES)
            close(); // longer than any head the service takes
        return;
    }
    _relay->_waiting.removeOne(this);
    _up.readable->setEnabled(false);
    _phase = Phase::CONNECTING;
    _deadline.start(kHeadTimeoutMs);
    _connect_service();
}

void LoopbackOwnerRelay::Connection::_connect_service()
{
    if (_closed)
        return;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(_relay->_socket_path);
    if (path.size() >= int(sizeof address.sun_path))
        return close();
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (_service < 0)
        _service = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (_service < 0)
        return close();
    if (::connect(_service, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EISCONN)
        return _start_relaying();
    if (errno == EAGAIN || errno == EINTR || errno == EINPROGRESS || errno == EALREADY)
        QTimer::singleShot(kConnectRetryMs, this, [this] { _connect_service(); });
    else
        close();
}

void LoopbackOwnerRelay::Connection::_start_relaying()
{
    _phase = Phase::RELAYING;
    _deadline.stop();
    _up.to = _service;
    _down.from = _service;
    _up.writable = new QSocketNotifier(_service, QSocketNotifier::Write, this);
    _down.readable = new QSocketNotifier(_service, QSocketNotifier::Read, this);
    connect(_up.writable, &QSocketNotifier::activated, this, [this] { _pump(_up); });
    connect(_down.readable, &QSocketNotifier::activated, this, [this] { _pump(_down); });
    _pump(_up);
    _pump(_down);
}

void LoopbackOwnerRelay::Connection::_pump(Way& way)
{
    if (_closed)
        return;
    if (!_read(way, MAX_BUFFERED_BYTES - way.held.size())) {
        if (&way == &_up)
            return close(); // the client is gone
        way.ended = true;   // the service is: what it sent still goes out
    }
    if (way.discard)
        way.held.clear();
    while (!way.held.isEmpty()) {
        const ssize_t n = ::send(way.to, way.held.constData(), size_t(way.held.size()), MSG_NOSIGNAL);
        if (n > 0) {
            way.held.remove(0, int(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else if (n < 0 && errno != EINTR) {
            if (&way == &_down)
                return close(); // the client is gone
            // The service reads no more (it closed after its answer): what
            // it sent still goes to the client, which is read to its end so
            // that closing it loses none of that.
            way.discard = true;
            way.held.clear();
        }
    }
    if (way.ended && way.held.isEmpty() && !way.passed) {
        if (!way.discard)
            ::shutdown(way.to, SHUT_WR);
        way.passed = true;
    }
    if (_up.passed && _down.passed)
        return close();
    way.readable->setEnabled(!way.ended && way.held.size() < MAX_BUFFERED_BYTES);
    way.writable->setEnabled(!way.held.isEmpty());
}

LoopbackOwnerRelay::LoopbackOwnerRelay(const QString& socket_path, QObject* parent)
    : QObject(parent), _socket_path(socket_path), _server(new Server(this))
{
}

LoopbackOwnerRelay::~LoopbackOwnerRelay() = default;

bool LoopbackOwnerRelay::listen(quint16 port) { return loopback_peer::listen_loopback(*_server, port); }

quint16 LoopbackOwnerRelay::port() const { return _server->serverPort(); }

void LoopbackOwnerRelay::_take(int descriptor)
{
    if (!loopback_peer::is_own_descriptor(descriptor)) {
        ::close(descriptor);
        return;
    }
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    auto* connection = new Connection(this, descriptor);
    _waiting.push_back(connection);
    connection->read_head(); // a head already sent goes on at once
    // Past the cap, the connection waiting longest for its head goes; what
    // has come on it is read first (many connections are taken in before
    // their bytes are looked at), and one whose head is whole goes on.
    while (_waiting.size() > MAX_WAITING_CONNECTIONS) {
        Connection* oldest = _waiting.front();
        oldest->read_head();
        if (!_waiting.isEmpty() && _waiting.front() == oldest)
            oldest->close();
    }
}

} // namespace lumivorexcore
