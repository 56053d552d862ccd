// The worksheet manager's side of the worksheet's node worker.
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/NodeWorksheet.h"
#include "lumivorexcore/node/WebSocketClient.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/NumberUtil.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

namespace lumivorexcore {

// Returns a copy of the pointer taken under the lock, so the caller's object stays alive even when
// another thread swaps in a new one. The same mutex covers the lost and ended flags and the node's
// row count.
std::shared_ptr<APIManager> WorksheetManager::api_manager() const
{
    std::lock_guard<std::mutex> lock(_node_client_mutex);
    return _api_manager;
}

std::shared_ptr<WebSocketClient> WorksheetManager::webs_client() const
{
    std::lock_guard<std::mutex> lock(_node_client_mutex);
    return _webs_client;
}

void WorksheetManager::set_node_client(const std::shared_ptr<APIManager>& api_manager,
                                       const std::shared_ptr<WebSocketClient>& webs_client)
{
    // Both pointers change under one lock, so a reader that takes the lock once, as
    // end_node_worker does, gets a matching pair.
    std::lock_guard<std::mutex> lock(_node_client_mutex);
    _api_manager = api_manager;
    _webs_client = webs_client;
}

namespace {

// A failure of the node connection, in the user's words: no trace.
OPResult plain_node_failure(const QString& msg)
{
    return OPResult::make_user_error(msg, OPResultErrorCode::WEBS_ERROR);
}

// Reasons are set in brackets inside a sentence, so "Connection refused" becomes "connection
// refused". The test for empty text comes first because text[0] needs a character to exist.
QString lower_first(QString text)
{
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    return text;
}

} // namespace

// Only records the loss and words it; nothing is reloaded here. The flag makes the next
// run_node_command go straight to _replay_on_new_node_worker, which clears it once the steps are
// replayed.
OPResult WorksheetManager::node_worker_lost(const QString& reason)
{
    {
        std::lock_guard<std::mutex> lock(_node_client_mutex);
        _node_worker_lost = true;
    }
    return plain_node_failure(QStringLiteral("The connection to cloud node %1 was lost (%2). The next step loads "
                                             "the worksheet there again and replays its steps.")
                                  .arg(_node ? _node->name : QString(), lower_first(reason)));
}

bool WorksheetManager::node_worker_is_lost() const
{
    std::lock_guard<std::mutex> lock(_node_client_mutex);
    return _node_worker_lost;
}

// Answers whether the worker must be replaced. The flag is asked first: once a worker counts as
// lost, a connection that works again does not bring it back. A null client counts as not gone, so
// callers check for null themselves. The lock is not held while the connection is opened again, as
// that waits on the network.
bool WorksheetManager::_node_worker_gone(const std::shared_ptr<WebSocketClient>& client)
{
    {
        std::lock_guard<std::mutex> lock(_node_client_mutex);
        if (_node_worker_lost)
            return true;
    }
    if (!client || client->connected())
        return false;
    // A connection that broke while nothing was asked: the worker may still
    // be there (opened again), or gone with its agent.
    try {
        client->open();
        return false;
    } catch (const NodeConnectionError&) {
        std::lock_guard<std::mutex> lock(_node_client_mutex);
        _node_worker_lost = true;
        return true;
    }
}

// Ends the old worker, loads the data on a new one, runs the remaining steps there and only then
// clears the lost flag. A failure reported on the way leaves the flag set, so the next command
// starts over; if the new worker was already registered by then, it is the "old" one that gets
// ended. run_node_command calls this with _node_replay_mutex held.
OPResult WorksheetManager::_replay_on_new_node_worker()
{
    const QString name = _node ? _node->name : QString();
    const WorksheetPtr w = ws();
    const StepList steps = w ? w->step_list() : StepList{};
    const ConnConfPtr source = w ? w->load_step_conn_conf() : nullptr;
    // A replay needs a first step that loads from a source the node itself reads. Local files and
    // in-memory frames fail this test, as does an empty step list.
    if (steps.empty() || !steps.front() || steps.front()->step_type != StepType::LOAD || !_reads_on_node(source))
        return plain_node_failure(QStringLiteral("The connection to cloud node %1 was lost and the worksheet cannot "
                                                 "be loaded there again. Open its data again from Explore.")
                                      .arg(name));
    // The engine comes from the load step, so the new worker loads with the one recorded there.
    const EngConfPtr engine = steps.front()->step_params.value(StepParam::NODE_ENG_CONF).to_eng_conf();
    // The lost worker may still run (only the connection broke, or it hangs
    // holding its memory): it is ended by its id together with the agent run
    // that started it, so that an agent started again, whose ids may now be
    // other workers', ends none of them. Such an agent has already ended the
    // hung workers of the run before it, found by their processes.
    if (const std::shared_ptr<WebSocketClient> old = webs_client(); old && old->node()) {
        const std::shared_ptr<APIManager> api = api_manager();
        if (!api || !api->kill_worker(old->node(), old->worker_id(), old->agent_instance()).success) {
            // Refused (an earlier run's id), already gone, or the node does
            // not answer: the id is no longer the worksheet's to list.
            old->node()->remove_worker(old->worker_id(), old->agent_instance());
        }
    }
    try {
        // The last argument makes _load_on_node pass over the old client, which is still
        // registered, and register a new one. The returned frame is dropped: the workbench keeps
        // the frame it has.
        _load_on_node(source, engine, nullptr, true);
    } catch (const std::exception& e) {
        return plain_node_failure(
            QStringLiteral("Cloud node %1 does not answer (%2). The worksheet keeps its steps here: once the node is "
                           "ready again (Cloud Nodes tab), run a step to load the worksheet on it and replay them.")
                .arg(name, lower_first(QString::fromUtf8(e.what()))));
    }
    const std::shared_ptr<APIManager> api = api_manager();
    // The load step has just been done by _load_on_node, so only the steps after it are run: of 4
    // steps, 3 are replayed, and the log says 3.
    const StepList rest(steps.begin() + 1, steps.end());
    if (!rest.empty()) {
        // Calls NodeWorksheet directly. Going through run_node_command would lock
        // _node_replay_mutex a second time on the same thread, which std::mutex does not allow.
        const OPResult replayed = NodeWorksheet::run_step_list_on_node(*api, webs_client(), rest, false);
        if (!replayed.success)
            return plain_node_failure(QStringLiteral("Cloud node %1 could not replay the worksheet's steps: %2")
                                          .arg(name, replayed.msg));
    }
    // The node's count is the replayed frame's, not the load's; unknown when
    // the node does not say it.
    const std::optional<int64_t> node_rows = _node_frame_rows(*api, webs_client());
    {
        std::lock_guard<std::mutex> lock(_node_client_mutex);
        _node_worker_lost = false;
        _node_row_count = node_rows;
    }
    QString rows;
    const DataFramePtr held = w->df();
    // With 500 rows here and 2000 on the node the log speaks of a sample; with 2000 and 2000 it
    // says all rows are in the workbench. If either side is unknown, the log line ends after the
    // step count.
    if (node_rows && held)
        rows = held->row_count() < *node_rows
                   ? QStringLiteral("; it holds %1 rows, the workbench a sample of %2 of them")
                         .arg(NumberUtil::count_text(*node_rows), NumberUtil::count_text(held->row_count()))
                   : QStringLiteral("; it holds %1 rows, all of them in the workbench").arg(NumberUtil::count_text(*node_rows));
    add_log(QStringLiteral("Loaded the worksheet again on cloud node %1 and replayed its %2 steps%3")
                .arg(name)
                .arg(rest.size())
                .arg(rows));
    return OPResult::make_success();
}

// Fetches the frame just to learn its size: the total the node reports or, without one, the rows
// of the frame it sent. Failures become an empty result, because a missing count should not undo a
// replay that worked.
std::optional<int64_t> WorksheetManager::_node_frame_rows(APIManager& api, const std::shared_ptr<WebSocketClient>& client)
{
    try {
        const GetDFResult fetched = api.get_df(GetDFRequest(), client);
        if (!fetched.op_result.success || !fetched.df)
            return std::nullopt;
        return fetched.total_row_count.value_or(fetched.df->row_count());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

OPResult WorksheetManager::run_step_list_on_node(const StepList& step_list, bool reset_steps)
{
    // Checked up front because the command below dereferences it. Capturing by reference is fine
    // as run_node_command calls the command before it returns.
    const std::shared_ptr<APIManager> api = api_manager();
    if (!api)
        return OPResult::make_error(QStringLiteral("The worksheet has no worker on a cloud node"));
    return run_node_command([&](const std::shared_ptr<WebSocketClient>& client) {
        return NodeWorksheet::run_step_list_on_node(*api, client, step_list, reset_steps);
    });
}

// Runs a command on a live worker, replacing a lost one first unless replace_lost is false. A
// command that itself loses the connection is not run again: the loss is recorded and returned,
// and the next call does the replacement.
OPResult WorksheetManager::run_node_command(const NodeCommand& command, bool replace_lost)
{
    std::shared_ptr<WebSocketClient> client;
    {
        // One replacement for commands that find the worker lost together.
        std::lock_guard<std::mutex> replacing(_node_replay_mutex);
        // Read inside the lock on purpose. A thread that waited while another replaced the worker
        // gets the new client here and finds the lost flag cleared, so it does not replace it
        // again. The lock ends before the command runs, so commands do not wait for each other.
        client = webs_client();
        if (!client)
            return OPResult::make_error(QStringLiteral("The worksheet has no worker on a cloud node"));
        if (_node_worker_gone(client)) {
            if (!replace_lost)
                return node_worker_lost(QStringLiteral("its worker is gone"));
            const OPResult replayed = _replay_on_new_node_worker();
            if (!replayed.success)
                return replayed;
            client = webs_client();
        }
    }
    OPResult r;
    try {
        r = command(client);
    } catch (const NodeConnectionError& e) {
        return node_worker_lost(QString::fromUtf8(e.what()));
    }
    // A connection error counts as a loss only if the client is also disconnected. With the
    // connection still up, the result goes back as it is and the worker is kept.
    if (APIManager::is_webs_error(r) && !client->connected())
        return node_worker_lost(r.msg);
    return r;
}

// Decided from the engine recorded in the load step, without asking the node. A load step without
// an engine gives false.
bool WorksheetManager::_frame_on_dask() const
{
    const WorksheetPtr w = ws();
    if (!_node || !w || !api_manager() || !webs_client())
        return false;
    const StepList steps = w->step_list();
    if (steps.empty() || !steps.front() || steps.front()->step_type != StepType::LOAD)
        return false;
    const EngConfPtr engine = steps.front()->step_params.value(StepParam::NODE_ENG_CONF).to_eng_conf();
    return engine && engine->eng_type() == LVXEng::DASK;
}

// Sends through the client it is given, not the registered one, so it can be the body of a command
// that run_node_command hands its current client. It does not mark a worker as lost itself.
OPResult WorksheetManager::create_profile(const std::shared_ptr<WebSocketClient>& webs_client,
                                          const QString& profile_uuid, const QString& profile_title,
                                          bool compare_to_original)
{
    const std::shared_ptr<APIManager> api = api_manager();
    if (!api || !webs_client)
        return OPResult::make_error(QStringLiteral("The worksheet has no worker on a cloud node"));
    CreateProfileRequest request;
    request.profile_uuid = profile_uuid;
    request.profile_title = profile_title;
    request.compare_to_original = compare_to_original;
    return api->get_op_result(request, webs_client);
}

// Returns nullopt if there is no worker to end, else the outcome of ending it.
std::optional<OPResult> WorksheetManager::end_node_worker()
{
    std::shared_ptr<APIManager> api;
    std::shared_ptr<WebSocketClient> client;
    {
        std::lock_guard<std::mutex> lock(_node_client_mutex);
        // Set under the same lock that reads the client. A load running at the same time has
        // either registered its worker already, and it is ended below, or finds this flag and ends
        // the worker itself. Nothing here clears the flag, so later loads are turned away.
        _node_worker_ended = true;
        api = _api_manager;
        client = _webs_client;
    }
    if (!client || !client->node() || client->worker_id() == 0)
        return std::nullopt;
    if (!api)
        return OPResult::make_error(QStringLiteral("The worksheet has no node client"));
    const OPResult ended = api->kill_worker(client->node(), client->worker_id(), client->agent_instance());
    // Refused by the agent that numbered the worker, or by a later run of
    // it: the worker is gone, and the id, which may now be another worker's,
    // is no longer this worksheet's to list.
    if (ended.error && !APIManager::is_webs_error(ended) && !client->agent_instance().isEmpty()) {
        client->node()->remove_worker(client->worker_id(), client->agent_instance());
    }
    return ended;
}

bool WorksheetManager::_reads_on_node(const ConnConfPtr& conn_conf) const
{
    // Local files and frames in memory are read here, node or not.
    return _node && conn_conf && conn_conf->conn_type() != LVXConn::LOCAL_FILE &&
           conn_conf->conn_type() != LVXConn::IN_MEMORY;
}

// Reuses the registered worker, or creates one if there is none or new_worker is set, then loads
// the data and fetches the resulting frame. Failures are thrown. A worker whose load failed stays
// registered, so a later call without new_worker uses it again.
DataFramePtr WorksheetManager::_load_on_node(const ConnConfPtr& conn_conf, const EngConfPtr& node_eng_conf,
                                            std::optional<int64_t>* total_rows, bool new_worker)
{
    const QString closed = QStringLiteral("The worksheet was closed");
    std::shared_ptr<APIManager> api;
    WebSocketClientPtr client;
    {
        std::lock_guard<std::mutex> lock(_node_client_mutex);
        if (_node_worker_ended)
            throw UserError(closed);
        if (!_api_manager)
            _api_manager = std::make_shared<APIManager>(_cloud_manager);
        api = _api_manager;
        if (!new_worker)
            client = _webs_client;
    }

    if (!client) {
        const CreateWorkerResult created = api->create_worker(_node);
        if (!created.op_result.success || !created.webs_client) {
            // An id other than 0 means a worker was started although creation failed. It is ended,
            // as no client is registered through which it could be ended later.
            if (created.worker_id != 0)
                api->kill_worker(_node, created.worker_id, created.agent_instance);
            throw UserError(created.op_result.msg.isEmpty()
                                ? QStringLiteral("Could not create a worker on cloud node %1").arg(_node->name)
                                : created.op_result.msg);
        }
        // A close that came while the worker started finds no worker to end:
        // it is ended here instead.
        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(_node_client_mutex);
            ended = _node_worker_ended;
            if (!ended)
                _webs_client = created.webs_client;
        }
        if (ended) {
            api->kill_worker(_node, created.worker_id, created.agent_instance);
            throw UserError(closed);
        }
        client = created.webs_client;
    }

    // The node reads its own share of the rows: the configuration's, else
    // the sampling settings'.
    const ConnConfPtr node_conf = conn_conf->clone();
    if (_sampling_settings) {
        if (node_conf->sampling_method.trimmed().isEmpty())
            node_conf->sampling_method = _sampling_settings->sampling_technique;
        // Zero and negative sizes count as not set: 0 with a setting of 5000 becomes 5000, while
        // 200 stays 200. Each field is filled on its own.
        if (!node_conf->sample_size || *node_conf->sample_size <= 0)
            node_conf->sample_size = _sampling_settings->sample_size_node;
        if (!node_conf->sample_size_app || *node_conf->sample_size_app <= 0)
            node_conf->sample_size_app = _sampling_settings->sample_size_app;
    }
    StepList withheld;
    const OPResult loaded =
        NodeWorksheet::load_on_node(*api, client, node_conf, node_eng_conf, tab_name(), agreed_file_steps(), &withheld);
    {
        // Stored before the result is checked, so the withheld steps are known even when the load
        // failed. This list has its own mutex, _mutex, not the node client's.
        std::lock_guard<std::mutex> lock(_mutex);
        _withheld_file_steps = withheld;
    }
    if (!loaded.success)
        throw UserError(loaded.msg.isEmpty() ? QStringLiteral("The cloud node could not load the data") : loaded.msg);

    const GetDFResult fetched = api->get_df(GetDFRequest(), client);
    if (!fetched.op_result.success)
        throw UserError(fetched.op_result.msg.isEmpty() ? QStringLiteral("Could not fetch the data from the cloud node")
                                                        : fetched.op_result.msg);
    if (!fetched.df)
        throw UserError(QStringLiteral("The cloud node sent no data frame"));
    // The caller gets the node's total exactly as sent, possibly empty, whereas _node_row_count
    // falls back on the size of the fetched frame.
    if (total_rows)
        *total_rows = fetched.total_row_count;
    {
        std::lock_guard<std::mutex> lock(_node_client_mutex);
        _node_row_count = fetched.total_row_count.value_or(fetched.df->row_count());
    }
    return fetched.df;
}

// The connection's own values win, then the sampling settings, then ALL for the method. The size
// may still come back empty or not positive, which _app_sample reads as no sampling.
std::pair<SamplingMethod, std::optional<int64_t>> WorksheetManager::_app_sampling(const ConnConfPtr& conn_conf) const
{
    std::optional<SamplingMethod> method = conn_conf ? conn_conf->sampling() : std::nullopt;
    if (!method && _sampling_settings)
        method = _sampling_settings->sampling();
    std::optional<int64_t> n = conn_conf ? conn_conf->sample_size_app : std::nullopt;
    if ((!n || *n <= 0) && _sampling_settings)
        n = _sampling_settings->sample_size_app;
    return {method.value_or(SamplingMethod::ALL), n};
}

DataFramePtr WorksheetManager::_app_sample(const DataFramePtr& node_df, const ConnConfPtr& conn_conf) const
{
    const auto [method, n] = _app_sampling(conn_conf);
    // Samples only when 0 < n < rows: 1000 of 5000 rows are drawn, but with 800 rows the node's
    // frame itself is returned, not a copy.
    const bool all = method == SamplingMethod::ALL || !n || *n <= 0 || *n >= node_df->row_count();
    return all ? node_df : node_df->sample(method, *n);
}

bool WorksheetManager::data_on_node() const
{
    const WorksheetPtr w = ws();
    return _node && w && _reads_on_node(w->load_step_conn_conf()) && api_manager() && webs_client();
}

// Brings the node's present frame into the workbench. It does not go through run_node_command, so
// a lost worker is recorded but not replaced here.
OPResult WorksheetManager::fetch_node_df()
{
    const std::shared_ptr<APIManager> api = api_manager();
    const std::shared_ptr<WebSocketClient> client = webs_client();
    if (!api || !client)
        return OPResult::make_error(QStringLiteral("The worksheet has no worker on a cloud node"));
    const WorksheetPtr w = _require_ws();
    const ConnConfPtr source = w->load_step_conn_conf();
    const GetDFResult fetched = api->get_df(GetDFRequest(), client);
    if (APIManager::is_webs_error(fetched.op_result) && !client->connected())
        return node_worker_lost(fetched.op_result.msg);
    if (!fetched.op_result.success)
        return fetched.op_result;
    if (!fetched.df)
        return OPResult::make_error(QStringLiteral("The cloud node sent no data frame"));
    w->set_df(_app_sample(fetched.df, source));
    {
        std::lock_guard<std::mutex> lock(_node_client_mutex);
        // Counted from the frame before sampling: if the node holds 5000 rows and the workbench
        // keeps 1000, this says 5000.
        _node_row_count = fetched.total_row_count.value_or(fetched.df->row_count());
    }
    return fetched.op_result;
}

// Empty until a load or fetch has succeeded, and again when a replay could not learn the count.
std::optional<int64_t> WorksheetManager::node_row_count() const
{
    std::lock_guard<std::mutex> lock(_node_client_mutex);
    return _node_row_count;
}

} // namespace lumivorexcore
