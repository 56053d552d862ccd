// The worksheet tab's node part of the step runner: the node step queue and
// the fetch of the node's steps and frame after a run on the node.
#include "lumivorex/sheet_view/WSTab.h"

#include "lumivorex/sheet_view_ui/NodeRunStatus.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"

#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/util/NumberUtil.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QList>
#include <QPointer>
#include <QVBoxLayout>

#include <exception>
#include <utility>

using namespace lumivorexcore;

namespace {

QString bool_text(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

QString rows_text(int64_t rows) { return NumberUtil::count_text(rows); }

} // namespace

QString WSTab::step_run_title(const StepList& step_list, bool reset_steps)
{
    if (step_list.size() == 1 && step_list.front())
        return QStringLiteral("\"%1\"").arg(step_list.front()->get_friendly_name());
    if (step_list.empty())
        return reset_steps ? QStringLiteral("the steps again from the loaded data") : QStringLiteral("the steps");
    return QStringLiteral("%1 steps").arg(step_list.size());
}

void WSTab::_queue_on_node(const StepList& step_list, bool reset_steps, bool node_alone)
{
    logger.debug(QStringLiteral("Has node, syncing step. Has node only step:") + bool_text(node_alone));
    if (!step_node_thread)
        step_node_thread = new StepOnNodeThread(main_frame(), bench_state, wsm,
                                                guarded_handler([this]() { _run_step_node_finished(); }), QString(),
                                                QStringLiteral("Could not run steps on cloud node"));
    step_node_thread->queue_steps(step_list, reset_steps, node_alone);
    if (node_alone) {
        _node_run = NodeRun{};
        _node_run.active = true;
        if (NodeRunStatus* strip = node_run_status())
            strip->start(step_run_title(step_list, reset_steps),
                         node_eng_conf ? lvx_eng_text(node_eng_conf->eng_type()) : QString());
    }
    if (!step_node_thread->is_run_outstanding()) {
        if (node_alone)
            _set_ready(false);
        step_node_thread->start_run();
    }
}

void WSTab::_run_step_node_finished()
{
    StepOnNodeThread* job = step_node_thread;
    if (!job)
        return;
    const StepOnNodeThread::RunEnd end = job->end_run();
    if (!job->op_result.success) {
        if (end.sent_node_only_step && wsm->node_worker_is_lost()) {
            // The node lost the worksheet with its connection: nothing to
            // take from it; the workbench keeps the steps it had.
            _node_run.failure = job->op_result;
            _node_run.connection_lost = true;
            _end_node_run();
        } else if (end.sent_node_only_step) {
            // The node may have kept part of the list (the steps before the
            // failing one): the workbench takes what the node holds, then
            // reports the node's reason.
            _node_run.failure = job->op_result;
            _sync_from_node();
        } else {
            notify_thread_result(job);
        }
        // Steps queued meanwhile still go out, and a node-only mark among
        // them still brings the state and frame back.
        if (end.has_pending)
            job->start_run();
        return;
    }
    logger.debug(QStringLiteral("Finished running step on node"));
    if (end.sent_node_only_step) {
        logger.debug(QStringLiteral("Has node only step, checking ws state to sync df"));
        _sync_from_node();
    }
    if (end.has_pending)
        job->start_run();
}

void WSTab::_sync_from_node()
{
    if (NodeRunStatus* strip = node_run_status(); strip && strip->running())
        strip->fetching();
    auto* state_job = new GetWSStateThread(main_frame(), bench_state, wsm, true,
                                           guarded_handler([this]() { _get_ws_state_finished(); }), QString(),
                                           QStringLiteral("Could not get worksheet state from cloud node"));
    _start_job(get_ws_state_thread, state_job, QStringLiteral("Reading the worksheet from its node"));
}

void WSTab::_get_ws_state_finished()
{
    GetWSStateThread* job = get_ws_state_thread;
    if (!job)
        return;
    // After a failure the frame is fetched only when the node kept some of
    // the steps.
    const bool fetch_df = job->op_result.success && (job->steps_changed || !_node_run.failure);
    if (fetch_df) {
        logger.debug(QStringLiteral("Node ws ready, syncing df"));
        auto* df_job = new GetDFThread(main_frame(), bench_state, wsm, guarded_handler([this]() { _get_df_finished(); }),
                                       QString(), QStringLiteral("Could not load data frame from cloud node"));
        _take_job(get_df_thread, df_job);
        df_job->start();
    } else {
        if (!job->op_result.success)
            notify_thread_result(job);
        _end_node_run();
    }
    if (!job->async_op_issue_list.empty()) {
        QList<OPResult> issues(job->async_op_issue_list.begin(), job->async_op_issue_list.end());
        notify_op_result_list(issues, true, false, QStringLiteral("Cloud Node worker had the below issues."));
    }
}

void WSTab::_get_df_finished()
{
    GetDFThread* job = get_df_thread;
    _set_ready(true);
    if (!job) {
        _end_node_run();
        return;
    }
    std::exception_ptr error;
    if (job->op_result.success) {
        logger.debug(QStringLiteral("Received DF from node, updating tab"));
        // Column-view changes that belong to the steps, once they all held.
        std::vector<std::function<void()>> on_success;
        on_success.swap(_on_step_success);
        if (!_node_run.failure)
            for (const auto& follow_up : on_success)
                if (follow_up)
                    follow_up();
        try {
            _update_tab();
        } catch (...) {
            error = std::current_exception();
        }
        wsm->add_log(QStringLiteral("Finished running step on cloud node"));
    } else {
        notify_thread_result(job);
    }
    _end_node_run();
    if (error)
        std::rethrow_exception(error);
}

void WSTab::_end_node_run()
{
    _set_ready(true);
    const NodeRun run = std::exchange(_node_run, NodeRun{});
    _on_step_success.clear();
    // A failed undo or redo left the worksheet's steps as they were: so is
    // the redo history.
    std::optional<StepList> undo_before;
    undo_before.swap(_undo_step_list_before_run);
    if (undo_before && run.failure)
        undo_step_list = *undo_before;
    if (run.active)
        _restore_unsaved_mark_when_steps_unchanged();
    const qint64 seconds = _node_run_status ? _node_run_status->elapsed_sec() : 0;
    _show_node_rows();
    // The node's own reason, plainly: the worksheet stays as the node holds it
    // (as the workbench holds it when the connection was lost).
    if (run.failure)
        popup_error(run.failure->msg, run.failure->details.value_or(QString()), QString(),
                    run.connection_lost
                        ? QStringLiteral("The cloud node did not run the steps. The worksheet is as it was before them.")
                        : QStringLiteral("The cloud node did not run the steps. The worksheet shows what the node holds."),
                    true);
    // The run's strip goes with the run: the status line keeps how long it
    // took and what the node holds, or a long node run would end unseen.
    else if (run.active)
        show_status_bar(QStringLiteral("Finished running step on cloud node in %1. %2")
                            .arg(NodeRunStatus::duration_text(seconds), node_rows_text()));
    // The initial steps' replay ends the load.
    if (run.active && !load_finished_callbacks.empty() && !load_thread)
        _notify_load_finished(true);
}

void WSTab::_show_node_load()
{
    if (!wsm || !wsm->node() || !conn_conf || conn_conf->conn_type() == LVXConn::LOCAL_FILE ||
        conn_conf->conn_type() == LVXConn::IN_MEMORY)
        return;
    _load_cancelled = false;
    if (NodeRunStatus* strip = node_run_status())
        strip->start_load(conn_conf->friendly_desc(), node_eng_conf ? lvx_eng_text(node_eng_conf->eng_type()) : QString(),
                          guarded_handler([this]() { cancel_load(); }));
}

void WSTab::cancel_load()
{
    if (!load_thread || _load_cancelled)
        return;
    _load_cancelled = true;
    if (NodeRunStatus* strip = node_run_status())
        strip->cancelling();
    load_thread->cancel();
    // Ending the node worker ends what it runs (a Dask engine with its
    // cluster); the load's call then returns.
    if (!clean_up_thread && wsm) {
        _make_clean_up_job(QStringLiteral("Could not end the node worker of a cancelled load: "));
        clean_up_thread->start();
    }
}

void WSTab::_end_node_load(bool success)
{
    if (success || !_node_run_status || !_node_run_status->running())
        return;
    _node_run_status->finish(QString());
    _node_run_status->hide();
    if (_load_cancelled)
        show_status_bar(QStringLiteral("The load of %1 was cancelled").arg(conn_conf->friendly_desc()));
}

NodeRunStatus* WSTab::node_run_status()
{
    if (!_node_run_status && ui && ui->vbox_layout && ui->parent_page) {
        _node_run_status = new NodeRunStatus(ui->parent_page);
        ui->vbox_layout->addWidget(_node_run_status);
    }
    return _node_run_status;
}

QString WSTab::node_rows_text() const
{
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    const DataFramePtr df = ws ? ws->df() : nullptr;
    const std::optional<int64_t> node_rows = wsm ? wsm->node_row_count() : std::nullopt;
    if (!df || !node_rows || !wsm->data_on_node())
        return QString();
    if (df->row_count() >= *node_rows)
        return QStringLiteral("The grid shows all %1 rows of the node's worksheet.").arg(rows_text(*node_rows));
    return QStringLiteral("The grid shows a sample of %1 rows of the node's %2 rows.")
        .arg(rows_text(df->row_count()), rows_text(*node_rows));
}

void WSTab::_show_node_rows()
{
    const QString text = node_rows_text();
    if (text.isEmpty())
        return;
    if (NodeRunStatus* strip = node_run_status())
        strip->finish(text);
}
