/*
 * Sends two kinds of request to a node's worker and waits for the answer on a thread of its own: a
 * preview of a selection and the listing of a folder. The constructors store the inputs in
 * members, _run writes the outcome into other members, and the explorer reads those after the
 * thread has finished. The preview can also end a worker that stays silent for the whole wait, and
 * it flags this for the explorer.
 */
#include "lumivorex/source_contract/ExplorerThreads.h"

#include "lumivorexcore/node/APIManager.h"

#include <QElapsedTimer>

using namespace lumivorexcore;

// The node is read through this->webs_client because the parameter of that name has already been
// moved from. This relies on webs_client being declared before node in the class.
PreviewThread::PreviewThread(QObject* parent, AppState* bench_state, std::shared_ptr<APIManager> api_manager,
                             WebSocketClientPtr webs_client, ConnConfPtr conn_conf, std::optional<QString> selected_key,
                             const QString& success_msg, const QString& error_msg, int timeout_ms)
    : LVXThread(parent, bench_state, nullptr, success_msg, error_msg), api_manager(std::move(api_manager)),
      webs_client(std::move(webs_client)), conn_conf(std::move(conn_conf)), selected_key(std::move(selected_key)),
      node(this->webs_client ? this->webs_client->node() : nullptr), timeout_ms(timeout_ms)
{
}

void PreviewThread::_run()
{
    PreviewRequest request;
    request.conn_conf = conn_conf;
    request.wait_ms = timeout_ms;
    QElapsedTimer waited;
    waited.start();
    const ApiResponsePtr answer = api_manager->get_response(request, webs_client);
    // A null answer, or one of another type, leaves preview_response null; the steps below take
    // that as no preview.
    preview_response = std::dynamic_pointer_cast<PreviewResponse>(answer);
    // A refusal comes back as a plain answer: its result is the thread's.
    if (!preview_response && answer)
        op_result = answer->op_result;
    // No answer in time: the worker may still be reading, and ending it
    // stops the statement on the database (a stopped preview's worker is
    // ended by the explorer).
    if (!preview_response && answer && APIManager::is_webs_error(answer->op_result) && !stopped && node
        && waited.elapsed() >= timeout_ms) {
        // The elapsed time separates a silent worker from a broken connection: with timeout_ms at
        // 30000, a connection error after 200 ms does not end the worker here.
        api_manager->kill_worker(node, webs_client->worker_id(), webs_client->agent_instance());
        worker_ended = true;
        // The division drops the remainder, so 2500 ms is reported as 2 s.
        op_result = OPResult::make_error(
            QStringLiteral("No answer came within %1 s; the query was stopped on its server").arg(timeout_ms / 1000),
            answer->op_result.details);
    }
}

GetNavigateTreeViewElementsThread::GetNavigateTreeViewElementsThread(
    QObject* parent, AppState* bench_state, GetWebsClient get_explore_webs_client,
    std::shared_ptr<APIManager> api_manager, ConnConfPtr conn_conf, std::optional<QString> prefix,
    std::optional<QString> element_uuid, std::function<void()> on_finished, const QString& success_msg,
    const QString& error_msg)
    : LVXThread(parent, bench_state, std::move(on_finished), success_msg, error_msg),
      get_explore_webs_client(std::move(get_explore_webs_client)), api_manager(std::move(api_manager)),
      conn_conf(std::move(conn_conf)), prefix(std::move(prefix)), element_uuid(std::move(element_uuid))
{
}

void GetNavigateTreeViewElementsThread::_run()
{
    // No error box is asked for, since this runs off the GUI thread. Without a client nothing is
    // sent, and node and response stay null.
    const WebSocketClientPtr client = get_explore_webs_client(false);
    if (!client)
        return;
    GetObjectStorageMetaRequest request;
    request.conn_conf = conn_conf;
    request.prefix = prefix;
    request.max_size = MAX_SIZE;
    request.starting_token = std::nullopt;
    request.element_uuid = element_uuid;
    node = client->node();
    response = api_manager->get_response(request, client);
}
