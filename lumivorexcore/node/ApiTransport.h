#pragma once
// The client side of the node protocol: one I/O thread with an event loop
// that owns every socket; callers on any thread send a request and block on
// its answer. Internal to the node client.
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/NodeEndpoint.h"
#include "lumivorexcore/node/WebSocketClient.h"

#include <QJsonObject>
#include <atomic>
#include <functional>
#include <memory>

class QObject;
class QThread;

namespace lumivorexcore {

struct ConnState;

class ApiTransport : public std::enable_shared_from_this<ApiTransport> {
public:
    ApiTransport();
    ~ApiTransport();
    ApiTransport(const ApiTransport&) = delete;
    ApiTransport& operator=(const ApiTransport&) = delete;

    // Opens a connection and presents the token; raises NodeConnectionError
    // when the node cannot be reached or refuses the token.
    std::shared_ptr<WebsConnection> open(const NodeEndpoint& endpoint, int timeout_ms = CONNECT_TIMEOUT_MS);
    static constexpr int CONNECT_TIMEOUT_MS = 15 * 1000;
    // An open connection pings its peer every interval and is closed as lost
    // ("The node stopped answering") once HEARTBEATS_MISSED intervals pass
    // without a frame or pong. The interval: 2 s, or
    // $LUMIVOREX_NODE_HEARTBEAT_MS.
    static constexpr int HEARTBEAT_INTERVAL_MS = 2000;
    static constexpr int HEARTBEATS_MISSED = 4;
    static int heartbeat_interval_ms();

    // Runs a function on the I/O thread (queued).
    void post(std::function<void()> fn);
    QObject* root() const { return _root; }

private:
    QThread* _thread = nullptr;
    QObject* _root = nullptr; // lives on the I/O thread; parent of every socket
};

// One open connection to a node agent or worker.
class WebsConnection : public WebsState {
public:
    WebsConnection(std::shared_ptr<ApiTransport> transport, std::shared_ptr<ConnState> state);
    ~WebsConnection() override;

    bool connected() const override;
    // One exchange: the answer, or an ApiErrorResponse with a WEBS_ERROR
    // result when the connection breaks or the time-out passes. `stop` is
    // asked every STOP_POLL_MS while the answer is awaited; when it answers
    // true the wait ends with a CANCELLED result (a late answer is dropped).
    ApiResponsePtr exchange(const ApiRequest& request, const std::function<bool()>& stop = nullptr);
    static constexpr int STOP_POLL_MS = 50;
    // Whether the connection ended by its peer's close or a socket error
    // (a peer that ended, a network that dropped), not by a refusal, a
    // time-out or close().
    bool closed_by_peer() const;
    void close();

private:
    const std::shared_ptr<ApiTransport> _transport;
    const std::shared_ptr<ConnState> _state;
};

// A web-socket-error answer.
ApiResponsePtr make_webs_error_response(const QString& msg);

class MemoryStatResponse;
// Stores the agent's memory figures in the node.
void apply_memory_stat(const CloudNodePtr& node, const MemoryStatResponse& stat);

} // namespace lumivorexcore
