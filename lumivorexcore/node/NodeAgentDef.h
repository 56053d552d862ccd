#pragma once
// The node agent's own requests: workers, memory, logs, restarts. They go to
// the agent's socket, never to a worker.
#include "lumivorexcore/node/ApiDef.h"

namespace lumivorexcore {

class CreateWorkerRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(CreateWorkerRequest)
    void fields(ApiFields&) override {}
    int timeout_ms() const override { return 60 * 1000; }
};
class CreateWorkerResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(CreateWorkerResponse)
    int worker_id = 0;
    int port = 0; // the worker's own socket, on the agent's host
    // The agent's run that numbered the worker: an agent started again
    // numbers its workers afresh, so an id names a worker only together
    // with this. Empty from an agent that does not say.
    QString agent_instance;
    void fields(ApiFields& f) override
    {
        f("worker_id", worker_id)("port", port)("agent_instance", agent_instance);
    }
};

// With `agent_instance` the agent ends the workers only when it is the run
// that numbered them (CreateWorkerResponse::agent_instance), and otherwise
// ends none. Without it the ids are taken as the current run's.
class KillWorkersRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(KillWorkersRequest)
    std::vector<int> worker_id_list;
    std::optional<QString> agent_instance;
    void fields(ApiFields& f) override { f("worker_id_list", worker_id_list)("agent_instance", agent_instance); }
    int timeout_ms() const override { return 30 * 1000; }
};

class MemoryStatRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(MemoryStatRequest)
    void fields(ApiFields&) override {}
};
class MemoryStatResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(MemoryStatResponse)
    std::optional<qint64> free_mem_bytes;
    // The machine's whole memory; none from an agent that does not say.
    std::optional<qint64> total_mem_bytes;
    // {"<worker id>": {"pid": n, "mem_bytes": n}}
    QJsonObject worker_stats;
    void fields(ApiFields& f) override
    {
        f("free_mem_bytes", free_mem_bytes)("total_mem_bytes", total_mem_bytes)("worker_stats", worker_stats);
    }
};

class ViewLogsRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(ViewLogsRequest)
    int worker_id = 0;
    void fields(ApiFields& f) override { f("worker_id", worker_id); }
};
class ViewLogsResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(ViewLogsResponse)
    QString core_log_text;
    QString audit_log_text;
    void fields(ApiFields& f) override { f("core_log_text", core_log_text)("audit_log_text", audit_log_text); }
};

// Ends every worker and starts the agent's service afresh.
class RestartNodeSvcRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(RestartNodeSvcRequest)
    QString reason;
    void fields(ApiFields& f) override { f("reason", reason); }
    int timeout_ms() const override { return 30 * 1000; }
};

} // namespace lumivorexcore
