#pragma once
// One worksheet tab's engine side: loads its data, runs its steps, keeps its
// column view and activity log, saves and exports it.
#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/result/OPResult.h"
#include "lumivorexcore/worksheet/ColViewStat.h"
#include "lumivorexcore/worksheet/StepExecutor.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/XlPrep.h"

#include <QHash>
#include <QJsonArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace lumivorexcore {

class CloudManager;
class APIManager;
class WebSocketClient;

// Operations block their caller; they are made from worker threads (load,
// run_step_list, statistics, exports) and from the GUI thread (save_ws,
// unique values, view state). Loads and step runs of one manager run one at a
// time; readers of `ws` always see a consistent worksheet (see Worksheet).
class WorksheetManager {
public:
    WorksheetManager(const CloudNodePtr& node = nullptr, const std::shared_ptr<CloudManager>& cloud_manager = nullptr,
                     const SamplingSettingsPtr& sampling_settings = nullptr);

    // The full tab name (written by the workbench).
    QString tab_name() const;
    void set_tab_name(const QString& tab_name);

    // The worksheet's cloud node, or null.
    const CloudNodePtr& node() const { return _node; }
    const std::shared_ptr<CloudManager>& cloud_manager() const { return _cloud_manager; }

    // The node client and the client of the worksheet's worker on its node;
    // null until set (and the client null without a worker). Any thread.
    std::shared_ptr<APIManager> api_manager() const;
    std::shared_ptr<WebSocketClient> webs_client() const;
    void set_node_client(const std::shared_ptr<APIManager>& api_manager,
                         const std::shared_ptr<WebSocketClient>& webs_client);
    // Runs the steps on the node worker's copy of the worksheet, as
    // run_step_list does locally; the result is the batch's first failure,
    // else a success. May run at the same time as run_step_list.
    //
    // A worker found lost first (its connection broke and cannot be opened
    // again: node agent or worker gone) is replaced: a new worker loads the
    // worksheet's source again and replays its steps (the workbench holds
    // them), then the list runs there. The lost worker is ended when the
    // agent that started it still runs. While the node does not answer, the
    // result says so and what to do; the workbench keeps its steps.
    OPResult run_step_list_on_node(const StepList& step_list, bool reset_steps = false);
    // A command for the worksheet's node worker, sent through the client it
    // is given; a NodeConnectionError it throws counts as a lost connection.
    using NodeCommand = std::function<OPResult(const std::shared_ptr<WebSocketClient>&)>;
    // Sends a node command of the worksheet as a step run is sent: a worker
    // found lost is first replaced (see run_step_list_on_node), or, without
    // `replace_lost` (a command about the lost worker's own work), the plain
    // failure says so; a connection that breaks during the command gives
    // the plain failure of node_worker_lost. Otherwise the command's result.
    OPResult run_node_command(const NodeCommand& command, bool replace_lost = true);
    // The plain failure of a worker whose connection was lost for `reason`;
    // the next node run replaces the worker (see run_step_list_on_node).
    OPResult node_worker_lost(const QString& reason);
    // True from node_worker_lost until a new worker holds the worksheet.
    bool node_worker_is_lost() const;
    // Has the node worker start building the data profile of the worksheet's
    // frame under `profile_uuid` (see CreateProfileRequest); `webs_client`
    // is the worker's client (the worksheet's own). Connection failures come
    // back as web-socket errors.
    OPResult create_profile(const std::shared_ptr<WebSocketClient>& webs_client, const QString& profile_uuid,
                            const QString& profile_title, bool compare_to_original);
    // Ends the worksheet's node worker (kill_worker) and keeps a load still
    // under way from starting one; nothing to report (no result) when there
    // is no worker with a node and an id. For the worksheet's close; any
    // thread.
    std::optional<OPResult> end_node_worker();
    // Asks the database server of a load of this worksheet still reading to
    // stop its statement (the load then fails with the server's message).
    // For the worksheet's close; any thread. The number of servers asked.
    int cancel_database_reads();

    // The worksheet: null before the first load (an empty worksheet after a
    // failed one); the workbench sets it null on close.
    WorksheetPtr ws() const;
    void set_ws(const WorksheetPtr& ws);

    // Loads the data into a new worksheet: a local file (CSV, parquet, JSON,
    // Excel) read with the configuration's sampling (else the sampling
    // settings'), a frame in memory, or a ".ws" worksheet file. The load step
    // is recorded first. With a cloud node every other source is read there:
    // the worksheet's node worker is started (unless one is set), loads
    // `sample_size` rows with node_eng_conf, and the workbench keeps
    // `sample_size_app` of them. Without a node such sources fail.
    // `on_first_rows`, when given, receives on the loading thread the first
    // rows of a local CSV file while the rest is read (see
    // ReadSpec::on_first_rows); the worksheet is set only once the whole
    // frame is there.
    OPResult load(const ConnConfPtr& conn_conf, const EngConfPtr& node_eng_conf = nullptr,
                  const std::function<void(const DataFramePtr&)>& on_first_rows = nullptr);

    // The steps of a worksheet file that reach beyond its data
    // (Step::acts_beyond_data: saves, custom code, models) run when the file
    // is loaded only if the user has agreed to them: each agreed step stands
    // for one equal step of the file. The others are left out of the replay
    // and of the recorded steps, and withheld_file_steps lists them. With a
    // cloud node the agreement goes with the load request and the node
    // applies the same rule. Set before the load.
    void set_agreed_file_steps(const StepList& steps);
    StepList agreed_file_steps() const;
    // The steps that the last load of a worksheet file left out.
    StepList withheld_file_steps() const;

    // Maps every local or node file that the worksheet reads or writes for
    // a step (a load's source, a worksheet file and its recorded source, a
    // join's right data, a save's target) onto the file to use, or throws
    // UserError to refuse it. A cloud node sets it to keep files inside its
    // folder; without a rule files are used as named. Set before any load.
    using FileRule = std::function<ConnConfPtr(const ConnConfPtr&)>;
    void set_file_rule(FileRule rule);
    // Runs the steps only a cloud node runs (StepExecutor::is_node_only);
    // the node sets it. Without one such steps fail.
    using NodeStepRunner = std::function<StepOutcome(const DataFramePtr&, const Step&)>;
    void set_node_step_runner(NodeStepRunner runner);

    // Runs the steps in order, one result per step. With `reset_steps` the
    // list replaces the steps after the load and starts from the loaded data;
    // otherwise it continues from the current frame. A step that fails stops
    // the list: the steps after it are reported as not run. Appended steps
    // that succeeded before it stay recorded, with the frame of the last good
    // step; a reset run that fails changes nothing, so the worksheet keeps
    // its frame and its whole step list (an undo or a replay never drops the
    // steps after a failing one). Successful steps are recorded; a SAVE step
    // exports the current frame and becomes export_data_step instead.
    std::vector<OPResult> run_step_list(const StepList& step_list, bool reset_steps = false);

    // True when a step of the list runs only on a cloud node.
    bool has_node_only_step(const StepList& step_list) const;

    // The steps of a data-preparation command text (".dp") and the warnings
    // about lines that were skipped ("" when every line was read).
    static std::pair<StepList, QString> process_dp_commands(const QString& dp_text);

    // Steps from their attribute dictionaries; throws LVXException for a
    // malformed one.
    StepList get_steps_from_dict(const QJsonArray& step_dict_list) const;
    // Replace the recorded steps, or the current frame.
    void update_steps(const StepList& new_step_list);
    void update_df(const DataFramePtr& df);

    // True when the worksheet was read on its node and has a worker there:
    // the node's copy is the worksheet, and the workbench holds its steps and
    // a sample of its frame (the load's sampling).
    bool data_on_node() const;
    // Fetches the node worksheet's frame: the workbench keeps its sample of
    // it, as at the load, and node_row_count() becomes the node frame's row
    // count. A failure leaves the frame as it is. Any thread.
    OPResult fetch_node_df();
    // The rows of the node worksheet's whole frame when it was last fetched
    // (load or fetch_node_df); none before.
    std::optional<int64_t> node_row_count() const;

    // Rebuilds ws.col_view_stat_list for the current frame as new entries:
    // width, hidden state and position carry over by column name; a new
    // column is shown right after its left neighbour; selections are cleared.
    void refresh_col_view_stat();
    // Drops the view state (before a step that reshapes the columns).
    void reset_col_view_stat_list();

    // Writes the ".ws" file named by a LocalFileConnConf. Its
    // sampling_method ("ALL", "TOP", "BOTTOM", "RANDOM") and sample_size say
    // how many rows of the loaded and the final frame go into the file; a
    // size of 0 (or no method) includes none, except for a worksheet loaded
    // from memory, whose data are always included (all rows when none were
    // asked for), and the in-memory data that steps read (a join's right
    // side), which always go in whole. A worksheet that holds no data
    // (Worksheet::holds_data) is not written: an error result says why.
    // The connection settings that the steps record are written with
    // their secrets (passwords, keys, tokens) only with `include_secrets`.
    OPResult save_ws(const ConnConfPtr& conn_conf, bool include_secrets = false);
    // True when a recorded step's connection settings hold a secret.
    bool holds_secrets() const;

    // The activity log.
    void add_log(const QString& text);
    void add_log_err(const QString& text);

    // At most `rows_to_return` distinct values of a column in order of first
    // appearance, a missing value included. Throws UserError for an unknown
    // column.
    std::vector<CellValue> get_unique_values(const QString& col_name, int64_t rows_to_return);
    // Number of distinct values present (missing values not counted).
    int64_t get_unique_values_count(const QString& col_name);
    // Histogram and describe() figures of a numeric column; null for a column
    // that is not numeric or has no values; for a column holding an infinite
    // value the figures without a histogram, and the reason (no_histogram).
    // Throws UserError for an unknown column. A worksheet on the node's Dask engine holds a sample: its
    // figures are the whole frame's, computed on the cluster.
    ColStatsPtr get_col_stats(const QString& col_name);

    // Exports of the current frame. They throw UserError on failure. A CSV
    // export tells `progress` the rows written (see FileWriter::write_csv).
    void export_to_csv(const QString& path, const std::function<bool(int64_t rows_written)>& progress = {});
    void export_to_json(const QString& path);
    void export_to_parquet(const QString& path);
    // Excel: the rows `sampling_method` ("ALL", "TOP", "RANDOM", "BOTTOM",
    // any case) and `sample_size` pick; at most XlsxWriter::MAX_DATA_ROWS.
    // The workbook also carries, in hidden sheets, what import_from_xl
    // needs to recognise edits (see XlPrep.h). Returns a success, and
    // throws UserError on failure.
    OPResult export_to_xl(const QString& export_file_path, const QString& sampling_method = QStringLiteral("all"),
                          int64_t sample_size = -1);
    // Reads a workbook written by export_to_xl and edited since: the
    // data-preparation text (".dp") of the steps the edits amount to, the
    // warnings met (one per line, "" when none) and the result. Never throws;
    // a failure leaves both texts empty. `answers` answers earlier questions
    // (gone column -> the new column it became, "" for deleted); when a
    // column match is not certain, `questions` (if given) receives what to
    // ask and both texts stay empty. `spread_changes` (if given) receives
    // the value changes that reach rows the user did not edit.
    std::tuple<QString, QString, OPResult>
    import_from_xl(const QString& import_file_path, const QHash<QString, QString>& answers = {},
                   std::vector<xl_prep::Question>* questions = nullptr,
                   std::vector<xl_prep::SpreadChange>* spread_changes = nullptr);

    // Has the worksheet's node write the spreadsheet model of the model
    // configuration file `model_conf_path` (a local ".conf" file, whose text
    // is sent, never its path) for `num_rows` rows. `xl_path` (the wanted
    // local path) only names the workbook. Returns the workbook's node path
    // and the result; a failure leaves the path empty. Never throws.
    std::pair<QString, OPResult> export_to_xl_model(const std::optional<QString>& model_conf_path,
                                                    const std::optional<QString>& xl_path,
                                                    std::optional<qint64> num_rows);

    // The tab name as an identifier for generated code: lower case ASCII
    // letters, digits and "_", not starting with a digit, never a Python
    // keyword; "worksheet" when nothing is left.
    QString get_code_friendly_ws_name() const;

private:
    struct LoadedData;
    LoadedData _read_source(const ConnConfPtr& conn_conf,
                            const std::function<void(const DataFramePtr&)>& on_first_rows = nullptr) const;
    bool _reads_on_node(const ConnConfPtr& conn_conf) const;
    LoadedData _read_on_node(const ConnConfPtr& conn_conf, const EngConfPtr& node_eng_conf);
    // The frame the node sends; `total_rows` gets the whole frame's rows
    // when that is a sample of it.
    // With `new_worker` a new worker replaces the one held (once it runs).
    DataFramePtr _load_on_node(const ConnConfPtr& conn_conf, const EngConfPtr& node_eng_conf,
                               std::optional<int64_t>* total_rows = nullptr, bool new_worker = false);
    // True when the worker's connection was lost, or is closed and cannot
    // be opened again.
    bool _node_worker_gone(const std::shared_ptr<WebSocketClient>& client);
    // Loads the worksheet on a new worker and replays its steps there;
    // node_row_count() then counts the replayed frame.
    OPResult _replay_on_new_node_worker();
    // The rows of the worker's frame as the node counts them; none when it
    // does not answer.
    static std::optional<int64_t> _node_frame_rows(APIManager& api, const std::shared_ptr<WebSocketClient>& client);
    // The sampling the workbench keeps of the node's frame: the source
    // configuration's, else the sampling settings'.
    std::pair<SamplingMethod, std::optional<int64_t>> _app_sampling(const ConnConfPtr& conn_conf) const;
    // The workbench's rows of a frame the node sent.
    DataFramePtr _app_sample(const DataFramePtr& node_df, const ConnConfPtr& conn_conf) const;
    // True when the worksheet was loaded on its node's Dask engine and has
    // a worker there: its frame is on the cluster, the workbench's a sample.
    bool _frame_on_dask() const;
    OPResult _load_ws_file(const QString& path);
    std::vector<OPResult> _apply_steps(const WorksheetPtr& ws, const StepList& step_list, bool reset_steps);
    // `source_types`: the declared SQL types of the frame's load.
    QString _run_save_step(const Step& step, const DataFramePtr& df, const SqlSourceTypes& source_types);
    void _export(const DataFramePtr& df, const QString& path, const QString& sampling_method,
                 std::optional<int64_t> sample_size);
    WorksheetPtr _require_ws() const;
    DataFramePtr _require_df() const;
    ConnConfPtr _file_conf(const ConnConfPtr& conn_conf) const;
    std::optional<Step> _confined_step(const Step& step) const;

    const CloudNodePtr _node;
    const std::shared_ptr<CloudManager> _cloud_manager;
    const SamplingSettingsPtr _sampling_settings;
    const ActivityLogPtr _activity_log;
    mutable std::mutex _mutex; // guards the five below
    QString _tab_name;
    WorksheetPtr _ws;
    StepList _agreed_file_steps;
    StepList _withheld_file_steps;
    FileRule _file_rule;
    NodeStepRunner _node_step_runner;
    std::mutex _run_mutex; // one load or step run at a time
    mutable std::mutex _node_client_mutex; // guards the four below
    std::shared_ptr<APIManager> _api_manager;
    std::shared_ptr<WebSocketClient> _webs_client;
    bool _node_worker_ended = false; // end_node_worker was called
    std::mutex _node_replay_mutex;   // held while a lost worker is found and replaced
    bool _node_worker_lost = false;  // node_worker_lost was called since the last replay
    std::optional<int64_t> _node_row_count; // guarded by _node_client_mutex
};

using WorksheetManagerPtr = std::shared_ptr<WorksheetManager>;

} // namespace lumivorexcore
