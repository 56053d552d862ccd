/*
 * Works between a worksheet and its cloud node from background threads: sending queued steps,
 * reading state and data, creating profiles, exporting, and ending the worker on clean-up. The
 * threads reach the node through the worksheet manager wsm and leave their outcome in op_result.
 * Step sending has an order to keep: queue_steps, then start_run, then end_run once the run is
 * over, which tells the caller whether another run is needed. Exports either let the node write to
 * the destination itself, or have it write a temporary file that is downloaded and becomes the
 * local target.
 */
#include "lumivorex/sheet_view_jobs/WSThreads.h"

#include "lumivorex/sheet_view_jobs/NodeClient.h"
#include "lumivorex/settings_file/AppConf.h"
#include "lumivorex/shared/AppDef.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/XlsxWriter.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/FileRequests.h"
#include "lumivorexcore/node/WebSocketClient.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepDef.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMutexLocker>
#include <QUuid>

#include <algorithm>
#include <utility>

using namespace lumivorexcore;

namespace {

// Whole minutes are given as minutes and the rest as seconds: 120 gives "2 minutes", 90 gives "90
// seconds" and 0 gives "0 minutes".
QString duration_text(int seconds)
{
    if (seconds % 60 == 0)
        return seconds == 60 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(seconds / 60);
    return seconds == 1 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(seconds);
}

// The steps after a leading load step, as dictionaries (the load step names
// the source as each side configured it).
QJsonArray steps_after_load(const StepList& steps)
{
    // Works on a copy, so the caller's list keeps its load step. A load step is dropped only from
    // first place.
    StepList rest = steps;
    if (!rest.empty() && rest.front() && is_load_step(rest.front()->step_type))
        rest.erase(rest.begin());
    return Step::to_dict_list(rest);
}

} // namespace

// --- StepOnNodeThread -------------------------------------------------------

StepOnNodeThread::StepOnNodeThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                                   std::function<void()> on_finished, const QString& success_msg_,
                                   const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), wsm(std::move(wsm_))
{
}

// Appends under step_mutex, so steps can be queued while a run is sending. With reset, steps still
// waiting are dropped, and reset_steps makes the next batch a reset even if no steps come with it.
void StepOnNodeThread::queue_steps(const StepList& steps, bool reset, bool node_only)
{
    QMutexLocker lock(&step_mutex);
    if (reset) {
        step_list.clear();
        reset_steps = true;
    }
    if (node_only)
        has_node_only_step = true;
    step_list.insert(step_list.end(), steps.begin(), steps.end());
}

// Does nothing while an earlier run has not been closed by end_run. Steps queued in that time are
// picked up by the loop in _run or reported by end_run as pending.
void StepOnNodeThread::start_run()
{
    if (_run_outstanding)
        return;
    _run_outstanding = true;
    start();
}

// Closes the run so that start_run can start another. The node-only mark is read and cleared
// together, so it is reported once. has_pending catches steps queued after _run found the queue
// empty but before this call; the caller must start a new run for them.
StepOnNodeThread::RunEnd StepOnNodeThread::end_run()
{
    _run_outstanding = false;
    RunEnd end;
    QMutexLocker lock(&step_mutex);
    end.sent_node_only_step = _sent_node_only_step;
    _sent_node_only_step = false;
    end.has_pending = !step_list.empty() || reset_steps;
    return end;
}

bool StepOnNodeThread::has_pending()
{
    QMutexLocker lock(&step_mutex);
    // A reset with no steps is still work to send.
    return !step_list.empty() || reset_steps;
}

// Sends everything queued as one batch, and returns false with op_result untouched when nothing
// waits. The lock covers only the hand-over, not the sending, so queue_steps is not held up while
// the node works.
bool StepOnNodeThread::_run_steps()
{
    StepList batch;
    bool reset = false;
    {
        QMutexLocker lock(&step_mutex);
        if (step_list.empty() && !reset_steps)
            return false;
        reset = reset_steps;
        reset_steps = false;
        // The swap leaves step_list empty for new steps; with reset_steps cleared under the same
        // lock, neither a step nor a reset is taken twice.
        batch.swap(step_list);
        // The node-only mark travels with the steps it was queued with.
        if (has_node_only_step) {
            has_node_only_step = false;
            _sent_node_only_step = true;
        }
    }
    op_result = _send_batch(batch, reset);
    return true;
}

OPResult StepOnNodeThread::_send_batch(const StepList& batch, bool reset)
{
    if (!wsm)
        throw LVXException(QStringLiteral("No worksheet to run the steps on"));
    return wsm->run_step_list_on_node(batch, reset);
}

void StepOnNodeThread::_run()
{
    // Every batch is sent even after a failed one; the run reports its first
    // failure, so a later success does not hide it.
    std::optional<OPResult> first_failure;
    // Asks again after each batch, so steps queued during a send go out in the same run.
    while (_run_steps()) {
        if (!op_result.success && !first_failure)
            first_failure = op_result;
    }
    // At this point op_result holds the last batch's result, which may be a success.
    if (first_failure)
        op_result = *first_failure;
}

// --- GetWSStateThread -------------------------------------------------------

GetWSStateThread::GetWSStateThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                                   bool wait_until_free_, std::function<void()> on_finished,
                                   const QString& success_msg_, const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), wsm(std::move(wsm_)),
      wait_until_free(wait_until_free_), wait_timeout_sec(settings_file().node__ws_busy_wait_timeout_sec())
{
}

// Fetches the node's state once and applies it to the local worksheet. A lost connection goes
// through node_worker_lost, whether it was thrown or came back as a failed result, and a missing
// or wrong kind of answer to a successful request is thrown. The busy flag, steps and issues
// change only after a successful answer.
void GetWSStateThread::_refresh_node_ws_state()
{
    const GetWSStateRequest request;
    const APIManagerPtr api = require_api_manager(wsm);
    const WebSocketClientPtr client = wsm->webs_client();
    ApiResponsePtr response;
    try {
        response = api->get_response(request, client);
    } catch (const NodeConnectionError& e) {
        op_result = wsm->node_worker_lost(QString::fromUtf8(e.what()));
        return;
    }
    if (!response)
        throw LVXException(QStringLiteral("The cloud node sent no answer"));
    op_result = response->op_result;
    // A connection error alone is not enough here: the client must also report that it is
    // disconnected before the worker is treated as lost.
    if (APIManager::is_webs_error(op_result) && client && !client->connected())
        op_result = wsm->node_worker_lost(op_result.msg);
    if (!op_result.success)
        return;
    const auto state = std::dynamic_pointer_cast<GetWSStateResponse>(response);
    if (!state)
        throw LVXException(QStringLiteral("The cloud node answered with a %1 instead of the worksheet state")
                               .arg(response->type_name()));
    node_ws_is_busy = state->busy;
    const StepList node_steps = wsm->get_steps_from_dict(state->step_dict_list);
    const WorksheetPtr ws = wsm->ws();
    // Compared before update_steps receives the node's steps, or the difference could no longer be
    // seen. The flag is not cleared here, so a change found in one poll outlasts later polls that
    // find none. Having no local worksheet counts as a change.
    if (!ws || steps_after_load(ws->step_list()) != steps_after_load(node_steps))
        steps_changed = true;
    wsm->update_steps(node_steps);
    if (state->async_op_issues_json_list) {
        for (const QString& issue : *state->async_op_issues_json_list)
            async_op_issue_list.push_back(OPResult::from_json(issue));
    }
}

// Asks at least once and repeats only while the node is busy and wait_until_free is set. A timeout
// and a stop request both end as errors, told apart by the codes TIMEOUT and CANCELLED.
void GetWSStateThread::_run()
{
    const int sleep_msec = AppDef::SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC;
    for (;;) {
        _refresh_node_ws_state();
        if (!op_result.success || node_ws_is_busy != true || !wait_until_free)
            return;
        // Gives up before a sleep that would end past the limit. With a limit of 10 seconds and a
        // sleep of 2000 ms, 8.5 seconds passed gives 10500 > 10000 and the wait ends at once; at
        // 8.0 seconds it still sleeps, since 10000 is not greater.
        if (second_passed() * 1000.0 + sleep_msec > double(wait_timeout_sec) * 1000.0) {
            timed_out = true;
            op_result = OPResult::make_error(
                QStringLiteral("The cloud node's worksheet was still busy after %1; stopped waiting for it")
                    .arg(duration_text(wait_timeout_sec)),
                std::nullopt, OPResultErrorCode::TIMEOUT);
            return;
        }
        // Short slices let a stop request take effect within about 50 ms. A sleep of 120 ms runs
        // as 50, 50 and 20.
        for (int slept = 0; slept < sleep_msec; slept += 50) {
            if (isInterruptionRequested()) {
                op_result = OPResult::make_error(QStringLiteral("Stopped waiting for the cloud node's worksheet"),
                                                 std::nullopt, OPResultErrorCode::CANCELLED);
                return;
            }
            msleep(static_cast<unsigned long>(std::min(50, sleep_msec - slept)));
        }
    }
}

// --- GetDFThread ------------------------------------------------------------

GetDFThread::GetDFThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                         std::function<void()> on_finished, const QString& success_msg_, const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), wsm(std::move(wsm_))
{
}

void GetDFThread::_run()
{
    require_api_manager(wsm);
    // A failed answer leaves the workbench's frame as it is.
    op_result = wsm->fetch_node_df();
}

// --- CleanUpThread ----------------------------------------------------------

CleanUpThread::CleanUpThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                             std::function<void()> on_finished, const QString& success_msg_, const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), wsm(std::move(wsm_))
{
}

// Cancels database reads before ending the worker. op_result keeps its earlier value when there is
// no worksheet or when end_node_worker returns nothing.
void CleanUpThread::_run()
{
    if (!wsm)
        return;
    // A database read of a load still under way stops on its server.
    wsm->cancel_database_reads();
    // Also keeps a load still under way from leaving a worker behind.
    if (std::optional<OPResult> ended = wsm->end_node_worker())
        op_result = *ended;
}

// --- RefreshMemoryStatThread ------------------------------------------------

RefreshMemoryStatThread::RefreshMemoryStatThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                                                 std::function<void()> on_finished, const QString& success_msg_,
                                                 const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), wsm(std::move(wsm_))
{
}

void RefreshMemoryStatThread::_run()
{
    const WebSocketClientPtr client = wsm ? wsm->webs_client() : nullptr;
    if (!client)
        return;
    // Set only once a client exists, so a run without a connection can be told from one that has a
    // result.
    has_op_result = true;
    op_result = client->refresh_memory_stat();
}

// --- ExportDataThread: destinations served by the node ----------------------

void ExportDataThread::_export_through_node()
{
    // Serves two modes. With input_conn_conf set, a fresh worker applies step_list to that source;
    // without it, the worksheet's own worker exports. Both build the same request, whose source
    // and steps stay empty in the second mode.
    const APIManagerPtr api = require_api_manager(wsm);
    const bool apply_steps = input_conn_conf != nullptr;
    WebSocketClientPtr client;
    QJsonArray step_dict_list;
    int fresh_worker_id = 0;

    if (apply_steps) {
        if (!step_list)
            throw UserError(QStringLiteral("Step list is required for Apply Steps operation"));
        step_dict_list = Step::to_dict_list(*step_list);
        if (!wsm->node())
            throw UserError(QStringLiteral("Applying steps to another data source needs a cloud node"));
    } else {
        // Tested here only for presence; run_node_command supplies the connection that the export
        // uses.
        client = wsm->webs_client();
        if (!client)
            throw UserError(QStringLiteral("Exporting to %1 needs a cloud node; this worksheet has none")
                                .arg(output_conn_conf->friendly_desc()));
    }

    // The fresh worker of apply-steps mode is ended in every case.
    auto end_fresh_worker = [&] {
        // Taking the id and leaving 0 makes a second call do nothing, so more than one exit path
        // may call this. Failures are logged, because a throw here would replace the export's own
        // outcome.
        const int worker_id = std::exchange(fresh_worker_id, 0);
        if (worker_id == 0)
            return;
        try {
            api->kill_worker(wsm->node(), worker_id);
        } catch (...) {
            logger.warning(QStringLiteral("Could not end the worker made to apply steps"), true);
        }
    };
    try {
        if (apply_steps) {
            CreateWorkerResult created = api->create_worker(wsm->node());
            // Noted before the result is checked, so a worker that was made but came back without
            // a connection is still ended.
            fresh_worker_id = created.worker_id;
            client = created.webs_client;
            op_result = created.op_result;
            if (!op_result.success || !client) {
                if (op_result.success)
                    op_result = OPResult::make_error(QStringLiteral("The cloud node returned no worker"));
                op_result.msg = QStringLiteral("Could not create a new worker to apply steps.\n") + op_result.msg;
                end_fresh_worker();
                return;
            }
        }
        ExportDataRequest request;
        request.source_conn_conf = input_conn_conf;
        request.conn_conf = output_conn_conf;
        request.eng_conf = node_eng_conf;
        request.step_dict_list = step_dict_list;
        // Asked to stop, the wait for the node ends at once and the worker
        // writing the file is ended with what it runs: the target is only
        // replaced once complete. The worksheet's own worker is started again
        // with its data and steps by its next node command.
        const auto export_on = [&](const WebSocketClientPtr& worker) {
            if (!worker)
                throw NodeConnectionError(QStringLiteral("No worker connection"));
            const OPResult r = worker->exchange(request, [this] { return isInterruptionRequested(); })->op_result;
            // Only the worksheet's own worker is ended here; a fresh one is left to
            // end_fresh_worker on the way out.
            if (r.error_code == OPResultErrorCode::CANCELLED && !apply_steps) {
                const OPResult ended = api->kill_worker(wsm->node(), worker->worker_id(), worker->agent_instance());
                if (!ended.success)
                    logger.warning(QStringLiteral("Could not end the node worker of a stopped export: ") + ended.msg);
            }
            return r;
        };
        if (apply_steps) {
            // The fresh worker is called directly, without run_node_command, so a lost connection
            // is turned into a WEBS_ERROR result here.
            try {
                op_result = export_on(client);
            } catch (const NodeConnectionError& e) {
                op_result = OPResult::make_error(QString::fromUtf8(e.what()), std::nullopt, OPResultErrorCode::WEBS_ERROR);
            }
        } else
            op_result = wsm->run_node_command(export_on);
    } catch (...) {
        end_fresh_worker();
        throw;
    }
    end_fresh_worker();
}

// --- ExportDataThread: a node worksheet written to a local file ------------

void ExportDataThread::_export_node_data_to_local_file(bool workbook)
{
    // Has the node write a temporary file, downloads it beside the target, then renames it or, for
    // a workbook, reads it as parquet and builds the xlsx locally. The target is left alone until
    // the download has returned. rows_total is set from the node's count, rows_done and
    // rows_written only once the target is in place.
    const APIManagerPtr api = require_api_manager(wsm);
    const QString path = output_conn_conf->file_path;
    // A workbook of more rows than a sheet holds is refused before the node
    // writes any, when the count is known.
    if (const std::optional<int64_t> node_count = workbook ? wsm->node_row_count() : std::nullopt) {
        int64_t rows = *node_count;
        const std::optional<SamplingMethod> method = output_conn_conf->sampling();
        const std::optional<int64_t> size = output_conn_conf->sample_size;
        // A sample caps the count to check: 2000000 rows with a sample size of 1000 are checked as
        // 1000. A missing or negative size leaves the full count.
        if (method && *method != SamplingMethod::ALL && size && *size >= 0)
            rows = std::min(rows, *size);
        if (const QString refusal = XlsxWriter::row_limit_refusal(rows); !refusal.isEmpty())
            throw UserError(refusal);
    }
    const QString suffix = workbook ? QStringLiteral("parquet") : QFileInfo(path).suffix().toLower();
    const QString node_dir = CoreDef::NODE_HOME_PATH() + QLatin1Char('/') + QLatin1String(CoreDef::CONFIG_DIR) +
                             QStringLiteral("/exports");
    // The random name serves for both temporary copies and keeps exports that run at the same time
    // from sharing a file.
    const QString name = QStringLiteral(".export_%1.%2").arg(QUuid::createUuid().toString(QUuid::WithoutBraces), suffix);
    const QString node_path = node_dir + QLatin1Char('/') + name;
    // Beside the target, so that taking its name is a rename.
    const QString local_dir = QFileInfo(path).absolutePath();
    const QString downloaded = QDir(local_dir).filePath(name);

    auto node_target = std::make_shared<NodeFileConnConf>(node_path);
    // The sampling settings go along with the request, so the sample is taken on the node and not
    // from the downloaded rows.
    node_target->sampling_method = output_conn_conf->sampling_method;
    node_target->sample_size = output_conn_conf->sample_size;
    ExportDataRequest request;
    request.conn_conf = node_target;

    std::optional<qint64> node_rows;
    bool node_file_made = false;
    // Called after success, failure and exceptions alike. Once the download has been renamed, the
    // local remove simply finds nothing. The node's copy is deleted only if the node reported
    // writing it, and trouble with that is logged so that it cannot change the export's outcome.
    const auto clean_up = [&] {
        QFile::remove(downloaded);
        if (!node_file_made)
            return;
        DeleteKeysRequest drop;
        drop.keys = QStringList{node_path};
        drop.conn_conf = std::make_shared<NodeFileConnConf>(node_path);
        try {
            const OPResult dropped = wsm->run_node_command(
                [&](const WebSocketClientPtr& client) { return api->get_op_result(drop, client); }, false);
            if (!dropped.success)
                logger.warning(QStringLiteral("Could not remove the node's copy of the export %1: %2")
                                   .arg(node_path, dropped.msg), true);
        } catch (...) {
            logger.warning(QStringLiteral("Could not remove the node's copy of the export %1").arg(node_path), true);
        }
    };
    try {
        op_result = wsm->run_node_command([&](const WebSocketClientPtr& client) {
            const ApiResponsePtr answer = api->get_response(request, client);
            if (!answer->op_result.success) {
                OPResult refused = answer->op_result;
                // The node was asked for the workbook's rows as a parquet
                // file: its refusal is said as the Excel export's.
                if (workbook)
                    refused.msg = QStringLiteral("The Excel export could not be made: the workbook is built here from "
                                                 "the node's rows, which the node sends as a parquet file, and it "
                                                 "could not write one. ") +
                                  refused.msg;
                return refused;
            }
            // Set before the stop check and the download, so that clean_up removes the node's file
            // if either of them ends the export.
            node_file_made = true;
            if (const auto exported = std::dynamic_pointer_cast<ExportDataResponse>(answer))
                node_rows = exported->rows_written;
            if (isInterruptionRequested())
                return OPResult::make_error(QStringLiteral("The data export was stopped"));
            api->download_files({node_path}, local_dir, node_dir, false, false, client);
            return OPResult::make_success();
        });
        if (!op_result.success) {
            clean_up();
            return;
        }
        // Without a count there is nothing to check the workbook's rows against and no total to
        // report, so the export fails before the target is touched.
        if (!node_rows)
            throw UserError(QStringLiteral("The cloud node did not say how many rows it wrote"));
        rows_total = *node_rows;
        if (workbook) {
            ReadSpec spec;
            spec.format = FileFormat::PARQUET;
            const ReadResult read = FileReader::read(downloaded, spec);
            if (!read.df)
                throw UserError(read.op_result.msgs());
            // Checked before the workbook is written, so a short download does not replace an
            // existing target.
            if (read.df->row_count() != *node_rows)
                throw UserError(QStringLiteral("The cloud node's rows arrived incomplete"));
            const OPResult written = XlsxWriter::write(read.df, path);
            if (!written.success)
                throw UserError(written.msg + (written.details && !written.details->isEmpty()
                                                   ? QStringLiteral(": ") + *written.details
                                                   : QString()));
        } else {
            // Both paths are in the same folder, so this is normally a plain rename and needs no
            // copy.
            move_workbook_into_place(downloaded, path);
        }
    } catch (...) {
        clean_up();
        throw;
    }
    clean_up();
    rows_done = *node_rows;
    rows_written = *node_rows;
    wsm->add_log(QStringLiteral("Exported the %1 rows the cloud node wrote to %2").arg(*node_rows).arg(path));
}

// The profile's id is drawn here and not in _run, so it is already known before the thread starts
// and stays the same however the run ends.
CreateProfileThread::CreateProfileThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                                         const std::optional<QString>& ws_to_profile_view_name_,
                                         const std::optional<QString>& profile_title_, bool compare_to_original_,
                                         std::function<void()> on_finished, const QString& success_msg_,
                                         const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_),
      wsm(std::move(wsm_)),
      profile_uuid(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      ws_to_profile_view_name(ws_to_profile_view_name_),
      profile_title(profile_title_),
      compare_to_original(compare_to_original_)
{
}

// Success and failure both arrive in op_result. A missing title is passed on as an empty string.
void CreateProfileThread::_run()
{
    if (!wsm)
        throw LVXException(QStringLiteral("No worksheet"));
    op_result = wsm->run_node_command([&](const WebSocketClientPtr& client) {
        return wsm->create_profile(client, profile_uuid, profile_title.value_or(QString()), compare_to_original);
    });
}
