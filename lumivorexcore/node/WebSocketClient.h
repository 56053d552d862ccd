#pragma once
// A client of one worker on a node. The worker's own socket is reached
// directly (the agent hands out its port when it creates the worker); the
// agent's socket serves the node-wide calls (workers, memory, logs). Every
// connection presents the node's token first and is refused without it.
//
// One client may be used from several threads at once: requests on one
// connection are told apart by id, so their exchanges overlap. Sockets live on
// the API manager's I/O thread; callers block on their answer with a time-out,
// and a connection that breaks ends every wait on it at once.
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/NodeEndpoint.h"
#include "lumivorexcore/result/OPResult.h"

#include <QString>
#include <functional>
#include <memory>
#include <mutex>

namespace lumivorexcore {

class ApiTransport;
class WebsConnection;

// The state of one socket connection.
class WebsState {
public:
    virtual ~WebsState() = default;
    // True while the socket is open and its token was accepted.
    virtual bool connected() const = 0;
};

class WebSocketClient {
public:
    // `agent_exchange` sends a request to the node's agent (memory figures).
    using AgentExchange = std::function<ApiResponsePtr(const ApiRequest&)>;
    // `agent_instance`: the run of the node's agent that started the worker
    // (empty when the agent does not say).
    WebSocketClient(std::shared_ptr<ApiTransport> transport, CloudNodePtr node, int worker_id,
                    NodeEndpoint worker_endpoint, AgentExchange agent_exchange, QString agent_instance = {});
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    const CloudNodePtr& node() const { return _node; }
    int worker_id() const { return _worker_id; }
    // With the worker id it names this worker (see APIManager::kill_worker).
    const QString& agent_instance() const { return _agent_instance; }
    bool is_local_node() const;

    // The worker connection, null before the first exchange.
    std::shared_ptr<WebsState> webs() const;
    bool connected() const;

    // Asks the node for its free memory and its workers' process memory and
    // stores them in node()->memory_stat(). A failure leaves the figures as
    // they were.
    OPResult refresh_memory_stat();

    // One exchange with the worker; see APIManager::get_response. Connects
    // (again) when the connection is not open; raises NodeConnectionError
    // when that fails. `stop`: see WebsConnection::exchange.
    ApiResponsePtr exchange(const ApiRequest& request, const std::function<bool()>& stop = nullptr);

    // Connects when not connected; raises NodeConnectionError when that fails.
    void open();
    // Closes the connection (the worker keeps running).
    void close();

private:
    std::shared_ptr<WebsConnection> _connection();

    const std::shared_ptr<ApiTransport> _transport;
    const CloudNodePtr _node;
    const int _worker_id;
    const NodeEndpoint _endpoint;
    const AgentExchange _agent_exchange;
    const QString _agent_instance;
    mutable std::mutex _mutex; // guards _conn
    std::shared_ptr<WebsConnection> _conn;
};

using WebSocketClientPtr = std::shared_ptr<WebSocketClient>;

} // namespace lumivorexcore
