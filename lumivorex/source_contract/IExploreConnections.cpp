/*
 * Runs a preview from the selection to its display and keeps the worker clients it goes through.
 * get_preview_data takes the configuration from the derived explorer, fetches a client and starts
 * a thread; the finish callback then checks that the answer still fits the tab, explorer, node and
 * key before the preview manager gets the data. Stopping a preview, or ending its worker after a
 * timeout, also removes the client from the cache, so that the next request creates a new worker.
 * Listing threads use the same cache, which is why a mutex guards it.
 */
#include "lumivorex/source_contract/IExploreConnections.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/fold_box/CollapsibleBox.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/source_contract/ExplorerThreads.h"
#include "lumivorex/source_preview/PreviewManager.h"
#include "lumivorex/tree_items/LVXDirectoryTreeModel.h"

#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"

#include <QSize>
#include <QThread>
#include <QWidget>

using namespace lumivorexcore;

IExploreConnections::IExploreConnections(QWidget* parent_widget, QVBoxLayout* parent_v_layout,
                                         PreviewManager* preview_manager, std::shared_ptr<APIManager> api_manager,
                                         AppState* bench_state, ExploreTaskPtr explore_task)
    : logger(log_manager_glbl().get_logger()), parent_widget(parent_widget), parent_v_layout(parent_v_layout),
      preview_manager(preview_manager), api_manager(std::move(api_manager)), bench_state(bench_state),
      explore_task(std::move(explore_task)), notice_box(std::make_unique<MsgBox>(parent_widget)),
      preview_timeout_ms(ApiRequest::DEFAULT_TIMEOUT_MS)
{
}

// A closed Explore tab (or explorer) leaves no statement of its preview
// running.
IExploreConnections::~IExploreConnections() { _stop_preview_thread(); }

// The kind must be in conn_type before the first call, as the constructor leaves it empty. The
// name is then kept, so a later change of conn_type does not alter it.
QString IExploreConnections::get_name()
{
    if (!name)
        name = LVXConnNames::get_name(*conn_type);
    return *name;
}

QIcon IExploreConnections::get_icon()
{
    if (!icon) {
        QIcon made;
        made.addFile(LVXConnIcons::get_icon_path(*conn_type), QSize(), QIcon::Normal, QIcon::Off);
        icon = made;
    }
    return *icon;
}

bool IExploreConnections::_verify_cloud_node()
{
    if (bench_state->current_ready_node())
        return true;
    const auto answer = notice_box->question(
        QStringLiteral("For this operation you need a cloud node.\n\nWould you like to launch a new one?"), QString(),
        QStringLiteral("Cloud node needed"), QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes)
        bench_state->signals_->on_create_new_node();
    // False even after Yes: the launch has only been requested, and no node is ready yet for the
    // caller's operation.
    return false;
}

WebSocketClientPtr IExploreConnections::get_explore_webs_client(bool show_error)
{
    const CloudNodePtr node = bench_state->current_ready_node();
    if (!node) {
        if (show_error)
            notice_box->error(QStringLiteral("You must select a cloud node for this operation"), QString(), QString(),
                              true);
        return nullptr;
    }
    OPResult failure;
    bool failed = false;
    WebSocketClientPtr client;
    {
        // Held over the lookup and the creation together. If a preview and a listing ask at the
        // same moment, the second waits and finds the client the first one stored; with a shorter
        // lock both could create a worker for the same node.
        std::lock_guard<std::mutex> lock(_webs_client_dict_mutex);
        auto it = node_instance_id_webs_client_dict.find(node->instance_id);
        if (it != node_instance_id_webs_client_dict.end()) {
            const WebSocketClientPtr cached = it->second;
            // An open connection is reused; one found closed (or never made) is
            // replaced, and its worker ended.
            if (cached->webs() && cached->webs()->connected()) {
                logger.debug(QStringLiteral("Using existing worker for node : %1 - worker_id: %2 - explorer : %3")
                                 .arg(node->instance_id)
                                 .arg(cached->worker_id())
                                 .arg(class_name()));
                return cached;
            }
            node_instance_id_webs_client_dict.erase(it);
            api_manager->kill_worker(cached->node(), cached->worker_id(), cached->agent_instance());
        }
        CreateWorkerResult created = api_manager->create_worker(node);
        // An answer without an error but also without a client counts as a failure too. Nothing is
        // cached then, so the next call tries again.
        if (created.op_result.error || !created.webs_client) {
            failed = true;
            failure = created.op_result;
        } else {
            client = created.webs_client;
            logger.debug(QStringLiteral("New worker for node : %1 - worker_id: %2 - explorer : %3")
                             .arg(node->instance_id)
                             .arg(client->worker_id())
                             .arg(class_name()));
            node_instance_id_webs_client_dict[node->instance_id] = client;
        }
    }
    // Reported after the lock is released, so that no listing thread waits on the mutex while the
    // error box is handled.
    if (failed) {
        if (show_error)
            notice_box->error(failure.msg);
        return nullptr;
    }
    return client;
}

void IExploreConnections::update_node_instance_id_webs_client_dict()
{
    std::lock_guard<std::mutex> lock(_webs_client_dict_mutex);
    // erase returns the entry after the removed one, so the iterator is advanced only when an
    // entry stays. Advancing in both cases would skip the neighbour of each removed entry.
    for (auto it = node_instance_id_webs_client_dict.begin(); it != node_instance_id_webs_client_dict.end();) {
        if (!it->second->node()->ready())
            it = node_instance_id_webs_client_dict.erase(it);
        else
            ++it;
    }
}

void IExploreConnections::get_preview_data()
{
    try {
        auto [conn_conf, err] = get_conn_conf();
        if (!err.isEmpty()) {
            notice_box->error(err);
            return;
        }
        // With no S3 key selected there is nothing to preview, so this ends without a message.
        if (auto s3 = std::dynamic_pointer_cast<S3ConnConf>(conn_conf)) {
            if (s3->s3_keys.isEmpty())
                return;
        }
        if (conn_conf->sampling_method.isEmpty())
            conn_conf->sampling_method = QStringLiteral("TOP");
        // A missing size and a size of 0 both become 1000; a size of 500 is kept.
        if (!conn_conf->sample_size || *conn_conf->sample_size == 0)
            conn_conf->sample_size = 1000;
        // Asked for last, because it may create a worker: an invalid configuration or an empty S3
        // selection returns before that cost.
        const WebSocketClientPtr client = get_explore_webs_client(true);
        if (!client)
            return;
        std::optional<QString> selected_key;
        if (selected_tree_element)
            selected_key = selected_tree_element->key;
        auto* thread = new PreviewThread(parent_widget, bench_state, api_manager, client, conn_conf, selected_key,
                                         QString(), QString(), preview_timeout_ms);
        // Recorded before the start, so that the finish callback can recognise this thread as the
        // current preview.
        _preview_thread = thread;
        // The callback captures a weak token beside `this`, since the thread may finish after the
        // explorer is destroyed. The thread object is released before the token is tested, so it
        // is freed in either case; `this` may be used only after the test.
        std::weak_ptr<int> alive = _alive_token();
        bench_state->thread_manager->start_dynamic_thread(thread, [this, alive](QThread* t) {
            t->deleteLater();
            if (alive.expired())
                return;
            _on_api_get_preview_data(static_cast<PreviewThread*>(t));
        });
        on_preview_running(true);
    } catch (...) {
        logger.error(QStringLiteral("Exception occurred while getting preview data"), true);
    }
}

void IExploreConnections::_on_api_get_preview_data(PreviewThread* thread)
{
    // A thread that is no longer the current one, because it was stopped or a newer preview took
    // its place, must not clear the newer pointer or report that previewing has ended.
    if (thread == _preview_thread) {
        _preview_thread = nullptr;
        on_preview_running(false);
    }
    // Done ahead of the checks that drop an answer: the worker is gone whether or not the answer
    // is shown, and its client must not be handed out again.
    if (thread->worker_ended)
        _forget_webs_client(thread->webs_client);
    if (thread->stopped) {
        logger.debug(QStringLiteral("Preview stopped. Its answer will not be shown"));
        return;
    }
    if (bench_state->active_tab_id != AppDef::TAB_ID_EXPLORE) {
        logger.debug(QStringLiteral("Active tab is not Explorer Tab. Preview will not be shown"));
        return;
    }
    if (bench_state->active_conn_explorer != this) {
        logger.debug(QStringLiteral("Active connection explorer changed. Preview will not be shown"));
        return;
    }
    // An answer for another node, or for a key that is no longer selected,
    // belongs to a choice the user has left.
    const CloudNodePtr current = bench_state->current_ready_node();
    // Nodes are compared by instance id, not by handle. Having no ready node now counts as a
    // change.
    if (thread->node && (!current || current->instance_id != thread->node->instance_id)) {
        logger.debug(QStringLiteral("Cloud node changed. Preview will not be shown"));
        return;
    }
    // A preview of key "a" that returns while "b" is selected is dropped. One started without a
    // selected element has no key and passes.
    if (thread->selected_key && (!selected_tree_element || selected_tree_element->key != *thread->selected_key)) {
        logger.debug(QStringLiteral("Selection changed. Preview will not be shown"));
        return;
    }
    const auto response = thread->preview_response;
    // Without an error in op_result there is nothing to report, and the preview on display stays
    // as it is.
    if (!response) {
        // The node refused the request, or it never reached the node.
        if (thread->op_result.error)
            on_preview_failed(thread->op_result);
        return;
    }
    if (!response->op_result.success) {
        on_preview_failed(response->op_result);
        return;
    }
    // Text shorter than 4 is not parsed at all; the earlier preview stays and no message appears.
    if (response->csv_str.size() < 4)
        return;
    const ReadResult read = FileReader::read_csv_text(response->csv_str);
    if (!read.op_result.success || !read.df) {
        notice_box->error(QStringLiteral("Preview Error:\n\n") + read.op_result.msg + QLatin1Char('.'),
                          read.op_result.details.value_or(QString()));
        return;
    }
    if (response->selection_stats) {
        const SelectionStats& stats = *response->selection_stats;
        preview_manager->display(thread->conn_conf, read.df, stats.total_size_in_bytes, stats.sample_rows, stats.total_rows);
        // The explorer hears of a finished preview only when a key was selected and the source
        // gave figures, since the row count comes from them.
        if (thread->selected_key)
            on_preview_ready(*thread->selected_key, stats.total_rows);
    } else {
        // No figures from the source: no estimate of its size either.
        preview_manager->display(thread->conn_conf, read.df);
    }
}

bool IExploreConnections::stop_preview()
{
    if (!_stop_preview_thread())
        return false;
    // Reported here because the finish callback no longer does it once the thread has been
    // detached from _preview_thread.
    on_preview_running(false);
    return true;
}

// The destructor calls this directly: on_preview_running is virtual, and by then a derived
// explorer's override could no longer be reached.
bool IExploreConnections::_stop_preview_thread()
{
    PreviewThread* thread = _preview_thread;
    // A finished preview's answer is on its way.
    if (!thread || thread->isFinished())
        return false;
    // Cleared before the worker is ended, so that the finish callback, which still comes, does not
    // match this thread. The stopped flag then makes that callback drop the answer.
    _preview_thread = nullptr;
    thread->stopped = true;
    _end_worker(thread->webs_client);
    return true;
}

void IExploreConnections::_end_worker(const WebSocketClientPtr& client)
{
    if (!client || !client->node())
        return;
    // Removed from the cache at once, before the worker is really gone, so that a preview started
    // in the meantime does not pick up a client that is about to end.
    _forget_webs_client(client);
    logger.debug(QStringLiteral("Ending explorer worker %1").arg(client->worker_id()));
    // The agent waits for the worker to end, which first stops its database
    // statements: seconds that the GUI thread does not wait.
    const std::shared_ptr<APIManager> api = api_manager;
    // The job holds its own handles to the manager and the client and never uses `this`, so it can
    // outlive the explorer whose destructor started it. Exceptions are caught inside, as one
    // leaving a thread's function would terminate the program.
    QThread* job = QThread::create([api, client] {
        Logger& log = log_manager_glbl().get_logger();
        try {
            const OPResult ended = api->kill_worker(client->node(), client->worker_id(), client->agent_instance());
            if (ended.error)
                log.warning(QStringLiteral("Could not end the worker of a stopped preview: ") + ended.msg);
        } catch (...) {
            log.warning(QStringLiteral("Could not end the worker of a stopped preview"), true);
        }
    });
    QObject::connect(job, &QThread::finished, job, &QObject::deleteLater);
    bench_state->thread_manager->start_dynamic_thread(job, nullptr);
}

// Takes the cache mutex itself, which is not recursive, so it must not be called with that mutex
// held.
void IExploreConnections::_forget_webs_client(const WebSocketClientPtr& client)
{
    std::lock_guard<std::mutex> lock(_webs_client_dict_mutex);
    // Matched by the client's identity, not by its node: if the node already has a newer client,
    // that one stays.
    for (auto it = node_instance_id_webs_client_dict.begin(); it != node_instance_id_webs_client_dict.end(); ++it)
        if (it->second == client) {
            node_instance_id_webs_client_dict.erase(it);
            return;
        }
}

void IExploreConnections::on_preview_failed(const OPResult& result)
{
    logger.debug(QStringLiteral("Preview error ") + result.msg + QLatin1Char('\n') + result.details.value_or(QString()));
}

void IExploreConnections::update_explore_task(const ExploreTaskPtr& task) { explore_task = task; }

void IExploreConnections::change_font_size(QWidget* widget, std::optional<double> increment_size,
                                           std::optional<double> decrement_size, std::optional<bool> is_bold)
{
    CollapsibleBox::change_font_size(widget, increment_size, decrement_size, is_bold);
}
