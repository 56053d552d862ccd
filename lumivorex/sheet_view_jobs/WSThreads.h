#pragma once
// The worksheet tab's background jobs.
//
// Every job is an LVXThread: the tab builds it in the GUI thread with a Qt
// parent (the main window; the tab's page for the memory refresh), the
// AppState, the job's inputs and a finish handler with a success and an error
// text, keeps it and starts it. _run() does the blocking work in the job's own
// thread and leaves the outcome in op_result and in the job's own result
// fields, which the finish handler reads in the GUI thread after `finished`.
//
// Lifetime: a job holds the worksheet manager (and so its worksheet and
// frames) by shared handle, so closing the tab never frees what a running job
// reads. The finish handler given to a job is tied to the job's Qt parent;
// the tab wraps it with Tab::guarded_handler so it does nothing once the tab
// is closed. Jobs never touch widgets.
#include "lumivorex/common_widgets/LVXThread.h"

#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/model/ModelConfig.h"
#include "lumivorexcore/result/OPResult.h"
#include "lumivorexcore/worksheet/ColViewStat.h"
#include "lumivorexcore/worksheet/XlPrep.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QVariantMap>
#include <QMutex>
#include <QUrl>
#include <QString>
#include <QStringList>
#include <atomic>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AppState;

namespace lumivorexcore {
class WorksheetManager;
}

using WorksheetManagerPtr = std::shared_ptr<lumivorexcore::WorksheetManager>;

// --- load ---------------------------------------------------------------

// Loads the worksheet's data: op_result = wsm->load(conn_conf, node_eng_conf).
// Either conn_conf or instant_df must be given (asserted); a frame alone is
// loaded as an in-memory source.
class LoaderThread : public LVXThread {
    Q_OBJECT
public:
    LoaderThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm,
                 lumivorexcore::ConnConfPtr conn_conf = nullptr, lumivorexcore::EngConfPtr node_eng_conf = nullptr,
                 lumivorexcore::DataFramePtr instant_df = nullptr, std::function<void()> on_finished = nullptr,
                 const QString& success_msg = QString(), const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    const lumivorexcore::ConnConfPtr conn_conf;
    const lumivorexcore::EngConfPtr node_eng_conf;
    const lumivorexcore::DataFramePtr instant_df;
    // Set before start(): receives, in the GUI thread and before the finish
    // handler, the first rows of a file while the rest of it loads (see
    // WorksheetManager::load). Not called when the load hands none over.
    std::function<void(const lumivorexcore::DataFramePtr&)> on_first_rows;

    // Stops the load from any thread: its engine statements are interrupted
    // and it ends with an error (for a tab closed while it loads).
    void cancel();

    // Test seam: when set, runs in the load's thread right after the first
    // rows were handed over, before the rest of the file is read.
    static std::function<void()> hold_after_first_rows;

protected:
    void _run() override;

private:
    const std::shared_ptr<lumivorexcore::FrameStore::Cancellable> _cancellable =
        std::make_shared<lumivorexcore::FrameStore::Cancellable>();
};

// Waits AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC seconds (stopping early when
// interrupted); success_msg carries the busy notice for the finish handler.
class BusyNotificationThread : public LVXThread {
    Q_OBJECT
public:
    using LVXThread::LVXThread;

protected:
    void _run() override;
};

// --- local steps ----------------------------------------------------------

// Runs a copy of the step list in the workbench: op_result_list =
// wsm->run_step_list(step_list, reset_steps). An exception does not escape:
// op_result_list then ends with a failure "Could not run step" carrying it.
class StepThread : public LVXThread {
    Q_OBJECT
public:
    StepThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm, const lumivorexcore::StepList& step_list,
               bool reset_steps = false, std::function<void()> on_finished = nullptr,
               const QString& success_msg = QString(), const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    const lumivorexcore::StepList step_list; // the job's own copy
    const bool reset_steps;
    // Null until the run has a result.
    std::optional<std::vector<lumivorexcore::OPResult>> op_result_list;

    // Test seam: when set, runs in the job's thread before the steps run.
    static std::function<void()> hold_before_run;

protected:
    void _run() override;
};

// --- node step queue ------------------------------------------------------

// One per worksheet tab with a cloud node: sends the steps the tab queues to
// the node in batches (one wsm->run_step_list_on_node call per batch) until
// none is left. Requests queued while a batch travels leave together with
// the next batch, in order.
//
// The queue fields are guarded by step_mutex, held only for a few list and
// flag operations, never across an engine call. Whether a run is outstanding
// (started and its finish handler not yet through) is the GUI thread's own
// flag, so the tab never starts a second run and never misses one. With no
// closing hold across threads, every wait for the lock lasts a few list
// operations at most: a timed try-lock (and its retry path) would add a way
// to lose or delay steps without shortening any wait.
//
// The tab's side, GUI thread:
//   queue_steps(...);                       // under the lock
//   if (!is_run_outstanding()) { [busy state when node-only]; start_run(); }
// and in the finish handler (first thing):
//   const RunEnd end = end_run();
//   failure: report op_result; otherwise fetch state and frame when
//   end.sent_node_only_step, and start_run() again when end.has_pending.
// A reset or a node-only mark that is still waiting is never dropped by a
// later request: the reset stays until a batch takes it, and the node-only
// mark travels with the batch that holds its steps.
class StepOnNodeThread : public LVXThread {
    Q_OBJECT
public:
    StepOnNodeThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm,
                     std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                     const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;

    // Guards step_list, reset_steps and has_node_only_step.
    QMutex step_mutex;
    // Steps waiting to be sent, oldest first.
    lumivorexcore::StepList step_list;
    // The next batch replaces the node worksheet's recorded steps.
    bool reset_steps = false;
    // Steps waiting in the queue include a node-only step.
    bool has_node_only_step = false;

    // GUI thread. Adds a request to the queue: a reset drops the steps still
    // waiting and marks the next batch as a reset; the node-only mark is kept
    // until a batch takes it.
    void queue_steps(const lumivorexcore::StepList& steps, bool reset_steps, bool has_node_only_step);
    // GUI thread. True from start_run() until end_run().
    bool is_run_outstanding() const { return _run_outstanding; }
    // GUI thread. Starts a run; does nothing while one is outstanding.
    void start_run();

    struct RunEnd {
        // A batch of this run held a node-only step (cleared by the call).
        bool sent_node_only_step = false;
        // Steps or a reset wait for another run.
        bool has_pending = false;
    };
    // GUI thread, in the finish handler of each run.
    RunEnd end_run();
    // Any thread. Steps or a reset are waiting.
    bool has_pending();

protected:
    // Sends at most one batch; false when there was nothing to send.
    bool _run_steps();
    void _run() override;
    // Sends one batch: wsm->run_step_list_on_node.
    virtual lumivorexcore::OPResult _send_batch(const lumivorexcore::StepList& batch, bool reset);

private:
    bool _run_outstanding = false;         // GUI thread only
    bool _sent_node_only_step = false;     // guarded by step_mutex
};

// --- node state and frame -------------------------------------------------

// Fetches the node worksheet's state (GetWSStateRequest) and takes over its
// steps and the issues of its asynchronous operations; while the node reports
// its worksheet busy and wait_until_free is set it asks again every
// AppDef::SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC ms, for at most
// wait_timeout_sec seconds (the app.conf setting, 10 minutes by default):
// then op_result is a time-out failure. An interruption ends the wait too.
class GetWSStateThread : public LVXThread {
    Q_OBJECT
public:
    GetWSStateThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm, bool wait_until_free = true,
                     std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                     const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    // The last successful answer's busy flag; none before one.
    std::optional<bool> node_ws_is_busy;
    const bool wait_until_free;
    // Issues of every successful answer, in order of arrival.
    std::vector<lumivorexcore::OPResult> async_op_issue_list;
    // Longest wait for a busy node worksheet; read from the settings at
    // construction. Set before start to change it.
    int wait_timeout_sec;
    // Set when the wait ended because of wait_timeout_sec.
    bool timed_out = false;
    // Set when the node's steps after the load differ from the workbench's
    // as they were before this job took the node's.
    bool steps_changed = false;

protected:
    void _refresh_node_ws_state();
    void _run() override;
};

// Fetches the node worksheet's frame, the rows the workbench keeps of it
// (wsm->fetch_node_df). A failed answer changes nothing.
class GetDFThread : public LVXThread {
    Q_OBJECT
public:
    GetDFThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm,
                std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;

protected:
    void _run() override;
};

// Ends the worksheet's node worker (kill_worker, through
// wsm->end_node_worker) when the tab closes; nothing when the manager has no
// worker client, node or worker id. A load still under way then ends the
// worker it starts itself.
class CleanUpThread : public LVXThread {
    Q_OBJECT
public:
    CleanUpThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm,
                  std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                  const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;

protected:
    void _run() override;
};

// Has the node worker refresh its memory statistics. Without a worker client
// nothing is asked and has_op_result stays false (op_result is then the
// base's success without a message and means nothing).
class RefreshMemoryStatThread : public LVXThread {
    Q_OBJECT
public:
    RefreshMemoryStatThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm,
                            std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                            const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    bool has_op_result = false;

protected:
    void _run() override;
};

// --- statistics -----------------------------------------------------------

// Statistics of one numeric column (wsm->get_col_stats). Failures are silent:
// col_stats stays null (logged at debug level in debug mode). The result is
// tagged with the frame it describes: `frame` is the worksheet frame read
// before and after the computation; when the frame changed meanwhile the
// result is dropped (col_stats null). The tab shows a result only when
// is_current_for() holds for its current frame and selection.
class ColStatsThread : public LVXThread {
    Q_OBJECT
public:
    ColStatsThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm, const QString& col_name,
                   std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                   const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    const QString col_name;
    lumivorexcore::ColStatsPtr col_stats;
    // The frame the statistics describe (not kept alive by the job).
    std::weak_ptr<lumivorexcore::DataFrame> frame;

    // GUI thread, after the run: the result describes `col_name` of
    // `current_df`.
    bool is_current_for(const lumivorexcore::DataFramePtr& current_df, const QString& col_name) const;

protected:
    void _run() override;
};

// Descriptive statistics of the whole frame (pandas' describe()).
class QuickStatThread : public LVXThread {
    Q_OBJECT
public:
    QuickStatThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm,
                    std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                    const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    lumivorexcore::DataFramePtr quick_stat_df;

protected:
    void _run() override;
};

// A pivot table of the frame with one of eight aggregations, chosen by the
// lower-cased prefix of summary_method ("average", "sum", "median", "min",
// "max", "std", "var", "prod"), and its summary text for the activity log.
class QuickPivotThread : public LVXThread {
    Q_OBJECT
public:
    QuickPivotThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm, const QString& value_column,
                     const QStringList& arr_index_col_name, const std::optional<QString>& column_name,
                     const QString& summary_method, std::function<void()> on_finished = nullptr,
                     const QString& success_msg = QString(), const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    const QString value_column;
    const QStringList arr_index_col_name;
    const std::optional<QString> column_name;
    const QString summary_method;
    lumivorexcore::DataFramePtr quick_pivot_df;
    std::optional<QString> quick_pivot_summary;

protected:
    void _run() override;
};

// --- exports --------------------------------------------------------------

// Exports the worksheet's data, or applies its steps to another source.
// A local file (LocalFileConnConf) is written in the workbench by its suffix,
// in any letter case (".csv", ".xlsx", ".json"), with the output's row
// sampling (sampling_method and a positive sample_size); for a worksheet
// whose data is on a node (WorksheetManager::data_on_node) the node writes
// every row of its frame, and the file is downloaded. Any other output
// goes to the node in an ExportDataRequest. Applying steps (input_conn_conf
// given) runs on a fresh node worker that is ended afterwards in every case.
class ExportDataThread : public LVXThread {
    Q_OBJECT
public:
    ExportDataThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm,
                     lumivorexcore::ConnConfPtr output_conn_conf, lumivorexcore::ConnConfPtr input_conn_conf = nullptr,
                     lumivorexcore::EngConfPtr node_eng_conf = nullptr,
                     std::optional<lumivorexcore::StepList> step_list = std::nullopt,
                     std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                     const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    const lumivorexcore::ConnConfPtr output_conn_conf;
    const lumivorexcore::ConnConfPtr input_conn_conf;
    const lumivorexcore::EngConfPtr node_eng_conf;
    const std::optional<lumivorexcore::StepList> step_list;
    // The rows written to a local file, once written.
    std::optional<int64_t> rows_written;
    // While a CSV file is written: the rows written so far of `rows_total`
    // (0 until known); read from the GUI thread. A stop request ends the
    // export without a file.
    std::atomic<int64_t> rows_done{0};
    std::atomic<int64_t> rows_total{0};

protected:
    void _run() override;

private:
    void _export_local_file();
    // The node writes the worksheet's rows below its home (a workbook's as
    // parquet, made a workbook here), the file comes down beside the target
    // and takes its name; the node's copy is removed in every case.
    void _export_node_data_to_local_file(bool workbook);
    void _export_through_node();
};

// Writes a sample of the frame to an Excel workbook:
// op_result = wsm->export_to_xl(export_file_path, sampling_technique, sample_size).
class XLExportThread : public LVXThread {
    Q_OBJECT
public:
    XLExportThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm, const QString& export_file_path,
                   const QString& sampling_technique = QStringLiteral("all"),
                   std::optional<int64_t> sample_size = int64_t(50000), std::function<void()> on_finished = nullptr,
                   const QString& success_msg = QString(), const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    const QString export_file_path;
    const QString sampling_technique;
    const std::optional<int64_t> sample_size;

protected:
    void _run() override;
};

// Reads an edited workbook back into data-preparation commands:
// (dp_content, dp_err_warning, op_result) = wsm->import_from_xl(import_file_path).
class XLImportThread : public LVXThread {
    Q_OBJECT
public:
    XLImportThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm, const QString& import_file_path,
                   std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                   const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    const QString import_file_path;
    // Answers to the questions of an earlier run (set before start).
    QHash<QString, QString> answers;
    std::optional<QString> dp_content;
    std::optional<QString> dp_err_warning;
    // Columns whose match is not certain: the caller asks and runs again.
    std::vector<lumivorexcore::xl_prep::Question> questions;
    // Value changes that reach rows the user did not edit.
    std::vector<lumivorexcore::xl_prep::SpreadChange> spread_changes;

protected:
    void _run() override;
};

// --- data profile ---------------------------------------------------------

// Has the worksheet's node worker start building a data profile:
// op_result = wsm->create_profile(wsm->webs_client(), profile_uuid,
// profile_title, compare_to_original). profile_uuid, a new random UUID in its
// 36-character form, is drawn at construction and names the profile on the
// node. ws_to_profile_view_name stays here.
class CreateProfileThread : public LVXThread {
    Q_OBJECT
public:
    CreateProfileThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm,
                        const std::optional<QString>& ws_to_profile_view_name,
                        const std::optional<QString>& profile_title, bool compare_to_original = false,
                        std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                        const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    const QString profile_uuid;
    const std::optional<QString> ws_to_profile_view_name;
    const std::optional<QString> profile_title;
    const bool compare_to_original;

protected:
    void _run() override;
};

// --- code export ------------------------------------------------------------

// Sends one GenerateCodeRequest per worksheet of wsm_list (the main worksheet
// last) and per engine to that worksheet's node and gathers the node paths of
// the generated files. Succeeds when at least one request did. The instance
// settings sent with each request describe the main worksheet's node; the
// access keys go into them only with save_cloud_credentials and an access key
// pair in the default cloud configuration, and are never logged.
class ExportCodeThread : public LVXThread {
    Q_OBJECT
public:
    ExportCodeThread(QObject* parent, AppState* bench_state, std::vector<WorksheetManagerPtr> wsm_list,
                     QStringList engine_list, QStringList template_list, const QString& export_name,
                     const QString& dag_flow = QString(), bool view_exported_code_after_complete = true,
                     bool save_conn_in_files = true, bool save_cloud_credentials = false,
                     std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                     const QString& error_msg = QString());

    const std::vector<WorksheetManagerPtr> wsm_list;
    const QStringList engine_list; // LVXEng names
    const QStringList template_list;
    const QString export_name;
    const QString dag_flow;
    QStringList result_file_list;
    bool has_success = false;
    QString errors;
    // Whether every failed export was a refusal of the user's steps (a
    // formula function that has no code form), not a fault.
    bool only_refusals = true;
    bool generated_code_on_multiple_nodes = false;
    const bool save_conn_in_files;
    const bool save_cloud_credentials;
    const bool view_exported_code_after_complete;
    const bool has_airflow_export;
    // Set before start: first look whether a worksheet's node already holds
    // an export of this name. If one does, nothing is written: the run ends
    // successfully with existing_export_folder naming it (as the success
    // message names written files: on a local test node, the folder on this
    // computer) and free_export_name the first "<name>_<n>" no node of the
    // export holds.
    bool check_existing = false;
    QString existing_export_folder;
    QString free_export_name;

    // The instance settings of the main worksheet's node; empty without one.
    QJsonObject _get_instance_settings() const;
    // The node folder that holds the files of an export named `name`.
    static QString export_folder(const QString& name);
    // The names the worksheets of `wsm_list` go by in one export's code, in
    // its order: each one's code-friendly name, followed by "_2", "_3", ...
    // where an earlier one has it (tab names that differ only in characters
    // a code name leaves out).
    static QStringList code_names(const std::vector<WorksheetManagerPtr>& wsm_list);

protected:
    void _run() override;

private:
    void _run_for_wsm(const WorksheetManagerPtr& wsm, const QString& code_name);
    // Whether the node of `wsm` holds an export named `name`. Throws when
    // the node cannot be asked.
    bool _export_exists(const WorksheetManagerPtr& wsm, const QString& name) const;
};

// Waits until the workflow scheduler behind airflow_web_address lists the
// workflow dag_id: asks "api/v1/dags/<dag_id>" once a second until it answers
// anything but 404, a request fails, or MAX_SECONDS_TO_WAIT have passed. A
// request that gets no answer within REQUEST_TIMEOUT_MS ends the wait.
class IsAirflowDagActiveThread : public LVXThread {
    Q_OBJECT
public:
    static constexpr int MAX_SECONDS_TO_WAIT = 30;
    static constexpr int REQUEST_TIMEOUT_MS = 5000;

    IsAirflowDagActiveThread(QObject* parent, AppState* bench_state, const QString& airflow_web_address,
                             const QString& dag_id, std::function<void()> on_finished = nullptr,
                             const QString& success_msg = QString(), const QString& error_msg = QString());

    const QString airflow_web_address; // ends in "/"
    const QString dag_id;
    std::optional<int> status_code;
    int request_count = 0;

protected:
    void _run() override;

private:
    // The status code of one GET, or none when it failed or timed out.
    std::optional<int> _get_status(const QUrl& url) const;
};

// --- models -----------------------------------------------------------------

// Builds a model on the worksheet's node and follows the build. The first
// run (status_check false) stamps start_time and sends the configuration;
// the tab then sets status_check and starts the same object again after
// every run until the node's record is complete. A status-check run first
// sleeps check_if_completed_sec seconds (stopping early when interrupted);
// every run looks the node up again in the cloud manager and sends nothing
// when it is gone or not ready (node_is_active false). A successful answer
// replaces model_config with the node's record; a failed one becomes
// op_result and moves subsequent_webs_error_count (one more for a
// connection failure, back to 0 otherwise).
class CreateModelThread : public LVXThread {
    Q_OBJECT
public:
    CreateModelThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm,
                      lumivorexcore::ModelConfigPtr model_config, bool status_check = false,
                      std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                      const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    // The node's latest record (replaced, never changed in place).
    lumivorexcore::ModelConfigPtr model_config;
    bool status_check;
    bool notified_user_on_start = false;
    bool node_is_active = true;
    int subsequent_webs_error_count = 0;
    // The pause before each status check (AppDef::CHECK_IF_MODEL_COMPLETED_SEC).
    int check_if_completed_sec;
    // start_time() is the moment the first run began, kept across status checks.

protected:
    void _run() override;

private:
    QDateTime _build_start;
};

// Registers the built model (its folder model_config->model_dir) in the
// node's model registry: op_result is the node's answer.
class RegisterModelThread : public LVXThread {
    Q_OBJECT
public:
    RegisterModelThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm,
                        lumivorexcore::ModelConfigPtr model_config, std::function<void()> on_finished = nullptr,
                        const QString& success_msg = QString(), const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    const lumivorexcore::ModelConfigPtr model_config;

protected:
    void _run() override;
};

// Downloads node files into client_dir: each lands at its node path with
// node_path_to_cut taken off the front. Failures come as exceptions (the
// error result with error_msg). dynamic_args is for the finish handler only.
class DownloadFilesThread : public LVXThread {
    Q_OBJECT
public:
    DownloadFilesThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm,
                        const QStringList& node_path_list, const std::optional<QString>& client_dir,
                        const std::optional<QString>& node_path_to_cut, bool recursive = false,
                        bool skip_unmodified_files = true,
                        const std::optional<QVariantMap>& dynamic_args = std::nullopt,
                        std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                        const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    const QStringList node_path_list;
    const std::optional<QString> client_dir;
    const std::optional<QString> node_path_to_cut;
    const bool recursive;
    const bool skip_unmodified_files;
    const std::optional<QVariantMap> dynamic_args;

protected:
    void _run() override;
};

// Has the node write the spreadsheet model of model_conf_path
// (wsm->export_to_xl_model), downloads it into the folder of xl_path and
// puts it at xl_path. The download lands beside xl_path under its node file
// name and replaces a file at xl_path by a rename, so an existing workbook
// is never removed before the new one is complete; when the two names are
// the same the download is already in place. Paths are split by Windows
// rules ("/" and "\" both separate; see xl_model_split_path).
class XLModelThread : public LVXThread {
    Q_OBJECT
public:
    XLModelThread(QObject* parent, AppState* bench_state, WorksheetManagerPtr wsm,
                  const std::optional<QString>& model_conf_path, const std::optional<QString>& xl_path,
                  std::optional<qint64> num_rows, std::function<void()> on_finished = nullptr,
                  const QString& success_msg = QString(), const QString& error_msg = QString());

    const WorksheetManagerPtr wsm;
    const std::optional<QString> model_conf_path;
    const std::optional<QString> xl_path;
    const std::optional<qint64> num_rows;

protected:
    void _run() override;
};

// A path split by Windows rules: "/" and "\" separate, a drive ("C:") or a
// share ("\\server\\share") prefix belongs to the folder part, trailing
// separators leave the folder part (unless only separators would remain).
struct SplitPath {
    QString folder;
    QString file;
};
SplitPath xl_model_split_path(const QString& path);

// Puts the workbook `from` at `target`, replacing one there in one step (never
// a moment without a workbook; a failure leaves it as it was): a rename or,
// across file systems, a copy beside the target that is then renamed. `from`
// is gone afterwards. Throws UserError saying what failed.
void move_workbook_into_place(const QString& from, const QString& target);

// When the worksheet holds a sample of its source (it was read with a
// technique other than "All" and holds fewer rows than the source's
// estimated count): a sentence giving the rows held (`held_rows`, by default
// the rows loaded), the estimate, named as one, and how the whole data is
// reached, which depends on whether the worksheet has a node (`on_node`);
// `brief`, a few words for a status line. Empty otherwise.
namespace lumivorexcore {
class Worksheet;
}
QString worksheet_sample_note(const std::shared_ptr<lumivorexcore::Worksheet>& ws, bool on_node, bool brief = false,
                              std::optional<int64_t> held_rows = std::nullopt);

// The worksheet's last data export as the generated code's output: only a
// file on the node, where the code runs and can write. An export to this
// computer or to a database was the user's own copy of the data and is no
// part of the code. None otherwise.
lumivorexcore::StepPtr code_output_step(const std::shared_ptr<lumivorexcore::Worksheet>& ws);
