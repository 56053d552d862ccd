/*
 * Keeps one connection to a worker, opening it on first use and again after it has dropped, and
 * sends requests over it. Requests pass through _connection(), which finds or opens the socket
 * under the mutex, and then run without the lock. Memory figures take another path: they are asked
 * of the agent through the stored function and written to the node.
 */
#include "lumivorexcore/node/WebSocketClient.h"

#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/node/ApiTransport.h"
#include "lumivorexcore/node/NodeAgentDef.h"

namespace lumivorexcore {

// The figures are gathered in a new object and set in one call, so worker entries from an earlier
// answer are not carried over.
void apply_memory_stat(const CloudNodePtr& node, const MemoryStatResponse& stat)
{
    NodeMemoryStat m;
    m.free_mem_bytes = stat.free_mem_bytes;
    m.total_mem_bytes = stat.total_mem_bytes;
    for (auto it = stat.worker_stats.begin(); it != stat.worker_stats.end(); ++it) {
        const QJsonObject o = it.value().toObject();
        WorkerStat w;
        // A field that is missing or not a number is skipped, leaving that member of WorkerStat as
        // constructed.
        if (o.value(QStringLiteral("pid")).isDouble())
            w.pid = qint64(o.value(QStringLiteral("pid")).toDouble());
        if (o.value(QStringLiteral("mem_bytes")).isDouble())
            w.mem_bytes = qint64(o.value(QStringLiteral("mem_bytes")).toDouble());
        m.worker_stats.insert(it.key(), w);
    }
    node->set_memory_stat(m);
}

WebSocketClient::WebSocketClient(std::shared_ptr<ApiTransport> transport, CloudNodePtr node, int worker_id,
                                 NodeEndpoint worker_endpoint, AgentExchange agent_exchange, QString agent_instance)
    : _transport(std::move(transport)), _node(std::move(node)), _worker_id(worker_id),
      _endpoint(std::move(worker_endpoint)), _agent_exchange(std::move(agent_exchange)),
      _agent_instance(std::move(agent_instance))
{
}

WebSocketClient::~WebSocketClient() = default;

bool WebSocketClient::is_local_node() const { return _node && _node->is_local(); }

std::shared_ptr<WebsState> WebSocketClient::webs() const
{
    // A shared pointer is returned, so the state stays valid for the caller even if another thread
    // calls close() meanwhile.
    std::lock_guard<std::mutex> lock(_mutex);
    return _conn;
}

bool WebSocketClient::connected() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _conn && _conn->connected();
}

std::shared_ptr<WebsConnection> WebSocketClient::_connection()
{
    // The lock is held while opening, so two threads that both find no connection open one between
    // them. If open() throws, _conn is left as it was and the next call tries again.
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_conn || !_conn->connected())
        _conn = _transport->open(_endpoint); // raises NodeConnectionError
    return _conn;
}

ApiResponsePtr WebSocketClient::exchange(const ApiRequest& request, const std::function<bool()>& stop)
{
    // The mutex is already released here; holding it would make exchanges wait for each other and
    // block close() until an answer came.
    return _connection()->exchange(request, stop);
}

void WebSocketClient::open() { _connection(); }

void WebSocketClient::close()
{
    std::shared_ptr<WebsConnection> conn;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The pointer is taken out under the lock and closed outside it. A second close() finds
        // null and does nothing, while a later exchange() connects anew.
        conn.swap(_conn);
    }
    if (conn)
        conn->close();
}

OPResult WebSocketClient::refresh_memory_stat()
{
    if (!_node || !_agent_exchange)
        return OPResult::make_error(QStringLiteral("The worker has no node"));
    try {
        const ApiResponsePtr r = _agent_exchange(MemoryStatRequest());
        // A failure reported by the agent is passed on before the type is checked, so its own
        // message is not replaced by the one below.
        if (!r->op_result.success)
            return r->op_result;
        auto stat = std::dynamic_pointer_cast<MemoryStatResponse>(r);
        if (!stat)
            return OPResult::make_error(QStringLiteral("Unexpected answer to the memory request"));
        apply_memory_stat(_node, *stat);
        return r->op_result;
    } catch (const NodeConnectionError&) {
        // Only connection failures become a result here; other exceptions go on to the caller.
        return OPResult::make_error(QStringLiteral("Could not reach the node"), Err::get_err_traceback(),
                                    OPResultErrorCode::WEBS_ERROR);
    }
}

} // namespace lumivorexcore
