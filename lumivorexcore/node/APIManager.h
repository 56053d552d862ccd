#pragma once
// The node client: creates and ends workers on a node, sends requests to a
// worker and turns the answers into records, frames and files. Usable from
// several threads at once; every call blocks its caller with a time-out.
//
// How failures show: a call that cannot connect at all raises
// NodeConnectionError from get_response (and becomes a web-socket-error
// OPResult in the calls that return one); an exchange that breaks or times out
// returns an ApiErrorResponse whose op_result is an error with error_code
// WEBS_ERROR (is_webs_error). Failures the node reports come back in the
// answer's op_result.
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/WebSocketClient.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/result/OPResult.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace lumivorexcore {

class CloudManager;
class CloudRegionDef;
class CloudInstanceTypeDef;
class CloudInstanceConfig;
struct AWSCloudAuth;
class ApiTransport;
struct AgentLinks;

// A download ended because its caller asked it to stop.
class DownloadStopped : public UserError {
public:
    using UserError::UserError;
};

struct CreateWorkerResult {
    WebSocketClientPtr webs_client;
    int worker_id = 0;
    // The run of the node's agent that started the worker (also the
    // client's agent_instance()).
    QString agent_instance;
    OPResult op_result;
};

struct GetDFResult {
    DataFramePtr df;
    // The whole frame's rows when `df` is a sample of it (a Dask worksheet).
    std::optional<qint64> total_row_count;
    OPResult op_result;
};

struct ViewLogsResult {
    QString core_log_text;
    QString audit_log_text;
    OPResult op_result;
};

struct LaunchNodeResult {
    CloudNodePtr node; // none on failure
    OPResult op_result;
};

class APIManager {
public:
    explicit APIManager(std::shared_ptr<CloudManager> cloud_manager);
    ~APIManager();
    APIManager(const APIManager&) = delete;
    APIManager& operator=(const APIManager&) = delete;

    const std::shared_ptr<CloudManager>& cloud_manager() const { return _cloud_manager; }

    // Starts a worker process on the node and connects to it. On success the
    // id is also in node->worker_id_list().
    CreateWorkerResult create_worker(const CloudNodePtr& node);
    // Ends a worker (its process and its worksheet) and drops it from the
    // node's list. With `agent_instance` (the worker's client's) the agent
    // ends it only when it is still the run that started it: after the agent
    // started again the id may be another worker's, and nothing is ended (an
    // error that is not a web-socket error). Without it the id is taken as
    // the agent's current run's.
    OPResult kill_worker(const CloudNodePtr& node, int worker_id, const QString& agent_instance = {});
    OPResult kill_workers(const CloudNodePtr& node, const QList<int>& worker_id_list,
                          const QString& agent_instance = {});
    OPResult kill_workers(const CloudNodePtr& node, const QStringList& worker_id_list);

    // Sends a request to the client's worker and returns the answer, whose
    // kind is the request's response kind (an ApiErrorResponse when the node
    // could not answer with it). Raises NodeConnectionError when no
    // connection can be made (null client included).
    ApiResponsePtr get_response(const ApiRequest& request, const WebSocketClientPtr& webs_client);
    // The answer's op_result; a connection failure becomes a web-socket error.
    OPResult get_op_result(const ApiRequest& request, const WebSocketClientPtr& webs_client);
    // The worker's current frame.
    GetDFResult get_df(const GetDFRequest& request, const WebSocketClientPtr& webs_client);
    // Copies node files to client_dir_path/(node path minus node_path_to_cut);
    // folders with `recursive`. With `skip_unmodified_files` a local file of
    // the same size and a modification time not older is left alone. Raises
    // on failure. Paths that would land outside client_dir_path are refused.
    // `stop` is asked between chunks and while an answer is awaited: when it
    // answers true the transfer ends at once with DownloadStopped, the file
    // being written is dropped and the files before it stay.
    void download_files(const QStringList& node_path_list, const QString& client_dir_path,
                        const QString& node_path_to_cut, bool recursive, bool skip_unmodified_files,
                        const WebSocketClientPtr& webs_client, const std::function<bool()>& stop = nullptr);

    // True when the failure was a connection failure (node or worker gone,
    // time-out) rather than one the node reported.
    static bool is_webs_error(const OPResult& op_result);

    // Restarts the node's agent: every worker ends. `reason` goes to the log.
    OPResult restart_node_svc(const CloudNodePtr& node, const QString& reason);
    // The log of a worker (worker 0: the agent) and the agent's audit log
    // (connections, refused tokens, workers started and ended).
    ViewLogsResult view_logs(const CloudNodePtr& node, int worker_id = 0);

    // Cloud node life cycle. Each call blocks; call it from a worker thread.
    // The node list of the cloud manager is updated with what the cloud
    // reports afterwards.

    // Starts a stopped node (reboot: reboots a running one) and returns once
    // the cloud has accepted it (with wait_until_cloud_provider_ready, once
    // the cloud reports it running). Raises LVXException on failure.
    void start_node(const CloudRegionDef& region, const AWSCloudAuth& auth, const QString& instance_id,
                    bool wait_until_cloud_provider_ready = false, bool reboot = false);
    // Raise LVXException on failure; the node is marked not ready first.
    void stop_node(const CloudRegionDef& region, const AWSCloudAuth& auth, const QString& instance_id);
    void terminate_node(const CloudRegionDef& region, const AWSCloudAuth& auth, const QString& instance_id);
    // Follows the node until the cloud reports it in `state` ("stopped",
    // "terminated"), recording each report in the node list; false when
    // node_ready_timeout_secs() pass first, the node ends otherwise, or
    // `stop` answers true. Raises LVXException when the cloud cannot be asked.
    bool wait_for_node_state(const CloudRegionDef& region, const AWSCloudAuth& auth, const QString& instance_id,
                             const QString& state, const std::function<bool()>& stop = nullptr);
    // Launches a new node from the configuration's template: the launch
    // package, which holds nothing secret, goes to the node as its user data;
    // the node makes its own server key. The new node is appended to the
    // node list.
    LaunchNodeResult launch_node(const CloudRegionDef& region, const AWSCloudAuth& auth,
                                 const std::shared_ptr<CloudInstanceTypeDef>& instance_type_def,
                                 const std::shared_ptr<CloudInstanceConfig>& instance_config, const QString& username,
                                 bool wait_until_cloud_provider_ready = false);
    // Waits (after initial_wait_secs, none: 0) until the cloud reports the
    // node running (with wait_until_cloud_provider_ready, also its status
    // checks passed) and its agent answers over TLS with the certificate
    // pinned for it. The first time, the certificate's fingerprint and the
    // SSH host keys are read from the node's console and pinned. True when
    // ready; false when the node did not get ready within the time-out or is
    // gone. The listed node's `ready` is set accordingly. Raises LVXException
    // when the cloud cannot be asked or the node's console shows an identity
    // that cannot be trusted.
    bool wait_until_node_to_be_ready(const CloudRegionDef& region, const AWSCloudAuth& auth,
                                     const QString& instance_id, const QString& username,
                                     std::optional<double> initial_wait_secs = std::nullopt,
                                     bool wait_until_cloud_provider_ready = false);
    // Copies the user files of the source node's home to the target node's
    // home (files of the same path are replaced). Both must be ready.
    OPResult replicate_node(const CloudNodePtr& source_node, const CloudNodePtr& target_node);

    // Seconds wait_until_node_to_be_ready waits at most: 600, or
    // $LUMIVOREX_NODE_READY_TIMEOUT_SECS.
    static double node_ready_timeout_secs();
    // The port a cloud node's agent listens on: 8443, or
    // $LUMIVOREX_NODE_AGENT_PORT.
    static quint16 cloud_node_agent_port();

    // Where the node's agent listens, with what its connections present
    // (token; for a cloud node the pinned certificate and the user
    // certificate and key, secret). Raises NodeConnectionError when the node
    // cannot be reached (no address, certificates not here).
    NodeEndpoint agent_endpoint(const CloudNodePtr& node) const;

    // The node-wide memory figures, stored in node->memory_stat().
    OPResult refresh_memory_stat(const CloudNodePtr& node);

private:
    ApiResponsePtr _agent_exchange(const CloudNodePtr& node, const ApiRequest& request);

    const std::shared_ptr<CloudManager> _cloud_manager;
    const std::shared_ptr<ApiTransport> _transport;
    const std::shared_ptr<AgentLinks> _agent_links;
};

using APIManagerPtr = std::shared_ptr<APIManager>;

} // namespace lumivorexcore
