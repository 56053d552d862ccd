/*
 * Carries requests to a node over a WebSocket and hands each caller its own answer. Sockets live
 * on one I/O thread, which callers reach by posting functions to it. Callers block on the
 * condition variable of a ConnState that the socket's signal handlers fill. Opening a connection
 * waits until the node accepts the token; after that, an exchange registers an id, posts its
 * messages and sleeps until that id is completed, the connection fails, the deadline passes or the
 * caller's stop function says so. The first failure recorded on a connection is final and ends the
 * pending exchanges at once.
 */
#include "lumivorexcore/node/ApiTransport.h"

#include "lumivorexcore/node/ApiWire.h"
#include "lumivorexcore/node/NodeSocketSetup.h"
#include "lumivorexcore/result/Err.h"

#include <QNetworkRequest>
#include <QThread>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTimer>
#include <QWebSocket>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace lumivorexcore {

namespace {

// One caller's slot, held by both the waiting caller and the pending map. Its members are written
// under ConnState::mutex, and `done` is set in the same locked section as the result.
struct Pending {
    bool done = false;
    QJsonObject message;
    QByteArray binary;
    QString error; // non-empty when the connection broke
};

} // namespace

// State shared by the socket (I/O thread) and the callers.
struct ConnState {
    // Guards the members that callers and the I/O thread share. `awaiting_binary`,
    // `awaiting_message` and `socket` need no lock because only functions running on the I/O
    // thread use them.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;      // token accepted and socket open
    bool finished = false;  // closed, refused or failed: nothing more comes
    bool peer_closed = false; // finished first by the peer's close or a socket error, not refused
    bool closing = false;     // close() was asked
    QString close_reason;
    std::map<qint64, std::shared_ptr<Pending>> pending;
    qint64 awaiting_binary = -1; // id whose binary part comes next
    QJsonObject awaiting_message;
    qint64 next_id = 1;
    QWebSocket* socket = nullptr; // touched on the I/O thread only

    // Ends the connection for its callers. It may run more than once, as when an abort is followed
    // by the disconnected signal; the first call decides `peer_closed` and the reason, and later
    // ones change neither.
    void fail_all(const QString& reason, bool by_peer = false)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!finished)
            peer_closed = by_peer && !closing;
        open = false;
        finished = true;
        if (close_reason.isEmpty())
            close_reason = reason;
        for (auto& [id, p] : pending) {
            p->done = true;
            p->error = close_reason;
        }
        // Dropping the map entries is harmless to sleeping callers, since each holds its own
        // shared pointer to its slot and finds the error there.
        pending.clear();
        cv.notify_all();
    }

    void complete(qint64 id, const QJsonObject& message, const QByteArray& binary)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pending.find(id);
        if (it == pending.end())
            return; // the caller gave up waiting
        it->second->done = true;
        it->second->message = message;
        it->second->binary = binary;
        pending.erase(it);
        // Callers of one connection share the condition variable, so all are woken and each checks
        // the `done` flag of its own slot.
        cv.notify_all();
    }
};

// Reports a connection failure as an ordinary response, so that callers of exchange() find it in
// op_result.
ApiResponsePtr make_webs_error_response(const QString& msg)
{
    auto r = std::make_shared<ApiErrorResponse>();
    r->op_result = OPResult::make_error(msg, std::nullopt, OPResultErrorCode::WEBS_ERROR);
    return r;
}

ApiTransport::ApiTransport()
{
    _thread = new QThread();
    _thread->setObjectName(QStringLiteral("lvx-node-client"));
    // Has no parent, as moveToThread requires. Functions queued to this object run on the thread
    // it was moved to.
    _root = new QObject();
    _root->moveToThread(_thread);
    _thread->start();
}

ApiTransport::~ApiTransport()
{
    QObject* root = _root;
    QMetaObject::invokeMethod(root, [root] { delete root; }, Qt::QueuedConnection);
    _thread->quit();
    // The thread must have ended before its QThread is deleted; destroying a running QThread
    // aborts the program.
    _thread->wait();
    delete _thread;
}

void ApiTransport::post(std::function<void()> fn)
{
    QMetaObject::invokeMethod(_root, std::move(fn), Qt::QueuedConnection);
}

// Takes the interval from the environment when it is a positive integer: "500" gives 500 ms, while
// "0", "-5", "abc" or an unset variable gives the default.
int ApiTransport::heartbeat_interval_ms()
{
    bool set = false;
    const int ms = qEnvironmentVariableIntValue("LUMIVOREX_NODE_HEARTBEAT_MS", &set);
    return set && ms > 0 ? ms : HEARTBEAT_INTERVAL_MS;
}

// The token is the SHA-256 of the certificate text as 64 hex digits. It covers the exact text, so
// even a different line ending gives another token.
QString tls_node_token(const QString& ca_pem)
{
    return QString::fromLatin1(QCryptographicHash::hash(ca_pem.toLatin1(), QCryptographicHash::Sha256).toHex());
}

// Blocks until the node accepts the token, or throws NodeConnectionError with the reason. It must
// not run on the I/O thread, which would then wait for work only it can do.
std::shared_ptr<WebsConnection> ApiTransport::open(const NodeEndpoint& endpoint, int timeout_ms)
{
    const NodeSocketSetup setup(endpoint);
    auto state = std::make_shared<ConnState>();
    const QString token = endpoint.token;
    QObject* root = _root;
    // The socket is created inside the posted function because a Qt socket belongs to the thread
    // that makes it.
    post([state, setup, token, root] {
        auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, root);
        state->socket = socket;
        setup.apply(socket);
        QObject::connect(socket, &QWebSocket::connected, socket, [socket, token, setup, state] {
            // The token goes only to the pinned node.
            if (!setup.present_token(socket, token)) {
                state->fail_all(QStringLiteral("The node's certificate is not the one pinned for it"));
                socket->abort();
            }
        });
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [state](const QString& text) {
            QJsonObject m;
            try {
                m = api_wire::decode(text.toUtf8());
            } catch (const std::exception&) {
                return;
            }
            const QString type = m.value(QStringLiteral("type")).toString();
            // Only this message makes the connection usable; a socket that is merely connected
            // leaves `open` false and open() still waiting.
            if (type == QLatin1String(api_wire::AUTH_OK)) {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->open = true;
                state->cv.notify_all();
                return;
            }
            // A message without an id becomes -1, which matches no caller because ids start at 1.
            const qint64 id = qint64(m.value(QStringLiteral("id")).toDouble(-1));
            if (m.value(QStringLiteral("binary")).toBool()) {
                // Parks the message until its bytes come. For example, a text message with id 7
                // and "binary" true stores 7, and the next binary message completes request 7 with
                // both parts.
                state->awaiting_binary = id;
                state->awaiting_message = m;
                return;
            }
            state->complete(id, m, QByteArray());
        });
        // A connection that stays open but brings nothing back (a hung or
        // stopped peer) is given up after a few heartbeats: any frame or
        // pong counts as a sign of life.
        auto last_sign = std::make_shared<QElapsedTimer>();
        last_sign->start();
        auto alive = [last_sign] { last_sign->restart(); };
        QObject::connect(socket, &QWebSocket::pong, socket, alive);
        QObject::connect(socket, &QWebSocket::textFrameReceived, socket, alive);
        QObject::connect(socket, &QWebSocket::binaryFrameReceived, socket, alive);
        auto* heartbeat = new QTimer(socket);
        const int interval = heartbeat_interval_ms();
        heartbeat->setInterval(interval);
        QObject::connect(heartbeat, &QTimer::timeout, socket, [socket, state, last_sign, interval] {
            if (socket->state() != QAbstractSocket::ConnectedState)
                return;
            // Silence is checked only on a tick, so a dead peer is noticed up to one interval
            // after the limit. The failure is recorded before the abort so that this reason is
            // kept, and it does not count as closed by the peer.
            if (last_sign->elapsed() > qint64(interval) * HEARTBEATS_MISSED) {
                state->fail_all(QStringLiteral("The node stopped answering"));
                socket->abort();
                return;
            }
            socket->ping();
        });
        QObject::connect(socket, &QWebSocket::connected, heartbeat, [heartbeat, last_sign] {
            // Restarted here so that time spent connecting is not counted as silence.
            last_sign->restart();
            heartbeat->start();
        });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [state](const QByteArray& data) {
            const qint64 id = state->awaiting_binary;
            // Reset at once, so a binary message that no text message announced finds -1 and is
            // dropped.
            state->awaiting_binary = -1;
            if (id >= 0)
                state->complete(id, state->awaiting_message, data);
            state->awaiting_message = {};
        });
        QObject::connect(socket, &QWebSocket::disconnected, socket, [state, socket] {
            if (socket->closeCode() == api_wire::REFUSED_CLOSE_CODE)
                state->fail_all(QStringLiteral("The node refused the connection's token"));
            else
                state->fail_all(QStringLiteral("The connection to the node was closed"), true);
            // Functions posted later see null and skip the socket. Deletion is deferred because
            // this handler runs inside one of the socket's own signals.
            state->socket = nullptr;
            socket->deleteLater();
        });
        QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), socket,
                         [state, socket](QAbstractSocket::SocketError) {
                             state->fail_all(QStringLiteral("Could not reach the node: %1").arg(socket->errorString()),
                                             true);
                         });
        QNetworkRequest request(setup.url());
        socket->open(request);
    });

    std::unique_lock<std::mutex> lock(state->mutex);
    const bool ready = state->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                          [&] { return state->open || state->finished; });
    if (!ready || !state->open) {
        const QString reason = !ready ? QStringLiteral("The node did not answer in time") : state->close_reason;
        lock.unlock();
        // Queued behind the function that creates the socket, so by the time it runs the attempt
        // has been started and can be aborted.
        post([state] {
            if (state->socket)
                state->socket->abort();
        });
        throw NodeConnectionError(reason);
    }
    lock.unlock();
    // The connection shares ownership of the transport, which keeps the I/O thread running while
    // connections exist. The transport itself must therefore be held by a shared_ptr.
    return std::make_shared<WebsConnection>(shared_from_this(), state);
}

WebsConnection::WebsConnection(std::shared_ptr<ApiTransport> transport, std::shared_ptr<ConnState> state)
    : _transport(std::move(transport)), _state(std::move(state))
{
}

WebsConnection::~WebsConnection() { close(); }

bool WebsConnection::connected() const
{
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->open;
}

bool WebsConnection::closed_by_peer() const
{
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->finished && _state->peer_closed;
}

// Returns without waiting for the socket to close. `closing` is set before the close is posted, so
// the resulting disconnect is not taken for the peer's doing.
void WebsConnection::close()
{
    if (!_transport)
        return;
    auto state = _state;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->closing = true;
    }
    _transport->post([state] {
        if (state->socket)
            state->socket->close();
    });
}

// Sends one request and blocks for its answer. Several threads may do this on one connection, as
// answers are matched by id and not by order.
ApiResponsePtr WebsConnection::exchange(const ApiRequest& request, const std::function<bool()>& stop)
{
    auto pending = std::make_shared<Pending>();
    qint64 id = 0;
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        if (!_state->open)
            return make_webs_error_response(_state->close_reason.isEmpty() ? QStringLiteral("Not connected to the node")
                                                                            : _state->close_reason);
        id = _state->next_id++;
        // Registered before anything is sent, so even an immediate answer finds its slot. The
        // `open` check shares this lock, so a failure comes either before it and is returned, or
        // after it and marks the slot.
        _state->pending[id] = pending;
    }
    const QByteArray text = api_wire::encode(id, request);
    const QByteArray binary = request.binary;
    const bool has_binary = !request.binary.isNull();
    auto state = _state;
    // Both messages go out in one posted function, so no other request's text can come between a
    // text message and its bytes. A null array sends no binary message; an empty, non-null one
    // still does.
    _transport->post([state, text, binary, has_binary] {
        if (!state->socket)
            return;
        state->socket->sendTextMessage(QString::fromUtf8(text));
        if (has_binary)
            state->socket->sendBinaryMessage(binary);
    });

    std::unique_lock<std::mutex> lock(_state->mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.timeout_ms());
    bool done = false;
    while (!done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        // With a stop function the wait is cut into slices of at most STOP_POLL_MS, the last one
        // shortened to the time left; without one it is a single wait up to the deadline.
        const auto slice = stop ? std::min<std::chrono::steady_clock::duration>(
                                      deadline - now, std::chrono::milliseconds(STOP_POLL_MS))
                                : deadline - now;
        done = _state->cv.wait_for(lock, slice, [&] { return pending->done; });
        if (!done && stop) {
            // The lock is released while the caller's function runs, so the I/O thread can deliver
            // answers meanwhile. An answer that arrives during the call wins over a stop, hence
            // the second look at `done`.
            lock.unlock();
            const bool stopped = stop();
            lock.lock();
            if (stopped && !pending->done) {
                _state->pending.erase(id);
                auto r = std::make_shared<ApiErrorResponse>();
                r->op_result = OPResult::make_error(QStringLiteral("Stopped waiting for the node's answer to %1")
                                                        .arg(request.type_name()),
                                                    std::nullopt, OPResultErrorCode::CANCELLED);
                return r;
            }
            done = pending->done;
        }
    }
    if (!done) {
        // With the id removed, an answer that arrives later is ignored by complete().
        _state->pending.erase(id);
        return make_webs_error_response(
            QStringLiteral("The node did not answer %1 in time").arg(request.type_name()));
    }
    if (!pending->error.isEmpty())
        return make_webs_error_response(pending->error);
    // Once done, the slot is out of the map and no other thread writes to it, so it can be parsed
    // without holding up the connection.
    lock.unlock();
    return api_wire::parse_response(pending->message, pending->binary);
}

} // namespace lumivorexcore
