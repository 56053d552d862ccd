#pragma once
#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/shared/NumberFormatUtil.h"
#include "lumivorex/sheet_view_jobs/WSThreads.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"
#include "lumivorex/tab/Tab.h"

#include "lumivorexcore/fwd.h"
#include "lumivorexcore/result/OPResult.h"
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/worksheet/ColViewStat.h"
#include "lumivorexcore/worksheet/StepValue.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class CloudConnectDialog;
class LVXTM;
class NodeRunStatus;
class PredictDialog;
class PyStepRunStatus;
class QModelIndex;
class QTimer;
class Ui_model_result_dialog;
class SaveDialog;

namespace lumivorexcore {
class WorksheetManager;
}

// What the save dialog hands back when it is accepted: the destination, the
// operation (a worksheet save or not) and, for applying the steps to another
// source, that source and its engine.
struct SaveDialogChoice {
    lumivorexcore::ConnConfPtr output_conn_conf;
    bool save_mode = true;
    // The operation was "Apply Steps to another Data Source": without a
    // source it is refused, never run as a data export.
    bool apply_steps_mode = false;
    lumivorexcore::ConnConfPtr input_conn_conf;
    lumivorexcore::EngConfPtr input_eng_conf;
    // Write the steps' secrets into the worksheet file.
    bool save_secrets = false;
};

// The worksheet tab: one data source opened into one engine worksheet, shown
// as a grid, with the steps applied to it.
//
// The tab owns its engine WorksheetManager (`wsm`, shared with its running
// jobs, so a job never reads freed data). Its connection configuration, cloud
// node and node engine configuration never change; another node, engine or
// sampling means a new tab in its place.
//
// Lifecycle: open() starts the load in a LoaderThread (state PROCESSING, a
// busy notice after 2 s, or the grid of a large file's first rows as soon as
// the load hands them over); its end reports the result, binds a new LVXTM,
// replays the initial steps and makes the tab READY. Every change of the
// data is a step list run by _run_step_list: locally in a StepThread; with a
// cloud node that holds the worksheet's data (or with a node-only step) on
// the node alone through the node step queue (StepOnNodeThread), after which
// the tab takes the node's steps and its sample of the node's frame. Commands
// refuse to start while the tab is not READY.
//
// The column view (selection in click order, highlight, hidden and moved
// columns, widths, statistics) lives in the engine worksheet's ColViewStat
// records; the tab's grid only shows it.
//
// Closing (delete_): the node worker is ended by a CleanUpThread that holds
// the worksheet manager until it has finished; the grid model and the engine
// worksheet are released at once, the tab's other jobs are asked to stop and
// every finish handler of the tab does nothing from then on.
//
// GUI thread only; the jobs run in their own threads.
class WSTab : public Tab {
public:
    WSTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
          const lumivorexcore::ConnConfPtr& conn_conf, const lumivorexcore::CloudNodePtr& node = nullptr,
          const lumivorexcore::EngConfPtr& node_eng_conf = nullptr,
          const lumivorexcore::SamplingSettingsPtr& sampling_settings = nullptr, TabState state = TabState::UNKNOWN);
    ~WSTab() override;

    // The data source, its node and the node's engine; fixed for the tab's life.
    const lumivorexcore::ConnConfPtr conn_conf;
    const lumivorexcore::CloudNodePtr node;
    const lumivorexcore::EngConfPtr node_eng_conf;
    std::shared_ptr<lumivorexcore::WorksheetManager> wsm;

    // Column statistics shown or cached (see display_col_stats).
    std::vector<lumivorexcore::ColStatsPtr> col_stats_cache_list;
    QString last_hist_col_name;
    NumberFormatUtil number_format_util;
    // Steps taken off by undo, last undone last. An undo or redo whose run
    // fails leaves it as it was (the worksheet keeps its steps then too).
    lumivorexcore::StepList undo_step_list;
    // Replayed once after the load.
    std::optional<lumivorexcore::StepList> initial_steps;

    // The widgets; made by _create_widgets.
    QPointer<WSTabUI> ui;

    // Jobs, null until started.
    QPointer<LoaderThread> load_thread;
    QPointer<BusyNotificationThread> busy_notification_thread;
    QPointer<StepThread> step_thread;
    QPointer<StepOnNodeThread> step_node_thread;
    QPointer<GetDFThread> get_df_thread;
    QPointer<GetWSStateThread> get_ws_state_thread;
    QPointer<ExportDataThread> export_data_thread;
    QPointer<CleanUpThread> clean_up_thread;
    QPointer<RefreshMemoryStatThread> refresh_memory_stat_thread;

    // The save dialog while it runs or waits, hidden, for the Explore tab's
    // answer; closed and deleted with the tab.
    QPointer<SaveDialog> save_dlg;
    // The cloud-connect dialog while "Config" runs it.
    QPointer<CloudConnectDialog> cloud_connect_dlg;

    // Column-header, cell and scroll state.
    int last_displayed_row = -1;
    int column_pressed = -1;
    int column_entered = -1;
    int column_clicked = -1;
    int column_right_clicked = -1;
    int previous_column_clicked = -1;
    bool drag_selecting = false;
    int table_cell_click_row_index = -1;
    int table_cell_click_column_index = -1;
    // Unsaved changes: set by every accepted step run, cleared when the
    // worksheet has been saved to a worksheet file. The tab's name shows it.
    bool changed = false;
    // The grid's model, bound after a load or a run.
    LVXTM* grid_items = nullptr;
    int select_order_last_used = 0;
    std::vector<QString> arr_prev_selected_columns_ordered;

    // Called once with the outcome when the load has ended and the tab is
    // usable (READY), after the initial steps' replay when there is one.
    std::vector<std::function<void(bool success)>> load_finished_callbacks;

    // --- Tab overrides ----------------------------------------------------
    // Stores "initial_steps" (a StepList in the map) and starts the load.
    bool open(const std::optional<QVariantMap>& open_dict = std::nullopt) override;
    void save(const QString& mode = QStringLiteral("save")) override;
    void copy() override;
    TabNameRightClickActions get_tab_name_right_click_actions() override;
    void delete_() override;
    void set_tab_name(const QString& value) override;
    // The name, followed by "*" while there are unsaved changes.
    QString tab_text() const override;
    // The status bar's statistics line describes the shown tab's selection:
    // it goes with the tab and comes back with it.
    void lost_focus() override;
    void gained_focus() override;
    std::optional<QIcon> icon() const override;
    void insert_actions() override;
    void remove_actions() override;

    // The worksheet's sampling settings (the engine's own record).
    lumivorexcore::SamplingSettingsPtr sampling_settings() const;

    // --- open and load ---------------------------------------------------
    // A worksheet file is opened without its steps that write files or run
    // custom code (saves, code steps, user-defined functions, models). When
    // it holds some, _load_finished shows them (targets and code) and asks
    // (default No); agreed, the file is loaded again with them, on the node
    // too; refused, the worksheet stays as opened, without them.
    void load();
    // A stored query's connection and exact text, as it is shown and approved.
    static QString _stored_query_text(const lumivorexcore::Step& step);
    // True for a database read whose text the user approved before.
    static bool _stored_query_approved(const lumivorexcore::Step& step);
    // Keeps the approval of each database read among `steps`.
    void _approve_stored_queries(const lumivorexcore::StepList& steps);
    // Asks whether the file's `steps` may run, showing each with its code
    // and a database read with its connection and query (default No); true
    // for Yes. `file_desc` names the file ("The worksheet file x.ws"),
    // `if_not` says what happens on No.
    bool _confirm_code_from_file(const lumivorexcore::StepList& steps, const QString& file_desc,
                                 const QString& if_not);
    void _busy_notification_check();
    // The first rows of a file still loading: the grid shows them (the
    // tab stays busy, its commands disabled) and the status bar says the
    // rest is loading. When the whole frame lands the grid shows it at the
    // same scroll position and with the same selected cells; when the load
    // fails then, the grid is emptied after the error.
    void _show_first_rows(const lumivorexcore::DataFramePtr& df);
    // True while the grid shows the first rows of a load still under way.
    bool showing_first_rows() const { return _first_rows_shown; }
    // True once the load has failed after its first rows were shown: the
    // tab manager closes such a tab.
    bool load_failed_after_first_rows() const { return _load_failed_after_first_rows; }
    void _load_finished();
    void _update_data_tab_with_loaded_data();
    // True when READY; otherwise "Worksheet is busy.." (with what runs, see
    // _busy_text) and false.
    bool _ws_ready_check();
    // "Worksheet is busy..", followed by the command that runs when known.
    QString _busy_text() const;
    // What keeps the worksheet busy, for the status line and a refused
    // command ("Sort Data", "Undo Filter"); empty for a load.
    QString busy_what;
    // Shown once a run has lasted a moment: the status line says what runs
    // and the tab's cursor is busy; both go when the tab is ready again.
    void _show_work_under_way();
    void _end_work_under_way();
    static constexpr int WORK_NOTICE_DELAY_MSEC = 400;
    // How often the status line of a command with measured progress is
    // written again.
    static constexpr int PROGRESS_REFRESH_MSEC = 500;

    // --- step runner -----------------------------------------------------
    void _run_step(const lumivorexcore::StepPtr& step, bool is_undo_redo = false);
    void _run_step_list(const lumivorexcore::StepList& step_list, bool is_undo_redo = false,
                        bool reset_steps = false);
    void _run_step_finished();
    void _display_step_op_result(const std::optional<std::vector<lumivorexcore::OPResult>>& op_result_list);
    void _run_initial_step_list();
    // The node part of a run (WSTabNodeSync.cpp). With `node_alone` the
    // list runs on the node only: the tab is busy, the status strip under
    // the grid shows the run and its elapsed time, and when the node has
    // answered the workbench takes the node's steps and, when they changed,
    // its sample of the node's frame; a failure is reported with the node's
    // reason once the workbench shows what the node holds.
    void _queue_on_node(const lumivorexcore::StepList& step_list, bool reset_steps, bool node_alone);
    void _run_step_node_finished();
    void _get_ws_state_finished();
    void _get_df_finished();
    // The strip under the grid of a worksheet whose data is on its node;
    // made on first use.
    NodeRunStatus* node_run_status();
    // Stops a load on the node: its worker ends, nothing is kept and the
    // load ends as failed without an error (the tab manager closes the tab).
    void cancel_load();
    // What the strips under the grid name while a list runs: the step's
    // name in quotes, or "N steps".
    static QString step_run_title(const lumivorexcore::StepList& step_list, bool reset_steps);
    // A local run of steps that call the user's Python code (WSTabPyRun.cpp):
    // while it runs the grid shows a busy cursor and the strip below it a
    // busy bar and a Stop that ends the Python worker at once (no Stop when
    // the node runs the list too, so both keep the same steps). A stopped
    // run adds no step (the worksheet is as before it, its unsaved mark and
    // redo history too) and says so in the status bar; the next run starts a
    // new worker. The strip is made on first use.
    PyStepRunStatus* py_step_run_status();
    // The tab as a run finds it, taken before the run changes anything.
    struct PyRunBefore {
        bool changed = false;
        // None for an undo or redo, which keeps its own.
        std::optional<lumivorexcore::StepList> undo_step_list;
        lumivorexcore::StepList step_list;
        lumivorexcore::DataFramePtr df;
    };
    PyRunBefore _py_run_before(bool is_undo_redo) const;
    // Shows the strip when a step of `step_list` runs Python code.
    void _start_py_step_run(const lumivorexcore::StepList& step_list, bool reset_steps, PyRunBefore before);
    // Ends the strip; true when Stop was pressed during the run. A stop that
    // left the worksheet's steps and frame as they were gives back `before`.
    bool _end_py_step_run();
    // "The grid shows a sample of N rows of the node's M rows" (or all of
    // them); empty when the data is not on a node.
    QString node_rows_text() const;
    void _update_tab();

    // --- undo, redo, steps -------------------------------------------------
    void on_undo();
    void on_redo();
    // The steps dialog on copies of the recorded steps (an edit confirmed in
    // a dialog that is then cancelled leaves the worksheet as it was); an
    // accepted change re-runs the resulting list from the loaded data.
    void on_steps();
    // The steps dialog's accepted, changed list: re-run from the loaded data.
    void _on_steps_edited(const lumivorexcore::StepList& arr_new_steps);

    // --- Excel preparation (WSTabCommands.cpp) -------------------------------
    // The Excel preparation dialog; an export runs in xl_export_thread, a
    // workbook import in xl_import_thread, and a ".dp" file goes straight to
    // the review. Every accepted choice sets the last used folder to the
    // file's folder.
    void on_xl_prep();
    void _xl_export_finished();
    void _xl_import_finished();
    // Reviews the steps of a data-preparation text in the steps dialog and,
    // when it is accepted, runs them after the recorded steps. Steps that run
    // code or write files run only once the user has seen them with their
    // code and agreed (default No); refused, nothing runs. A value change
    // of `spread_changes` runs only when the user keeps it in the dialog.
    void _handle_dp_file(const QString& dp_content, const QString& dp_error_and_warning = QString(),
                         const QString& file_desc = QString(),
                         std::vector<lumivorexcore::xl_prep::SpreadChange> spread_changes = {});
    QPointer<XLExportThread> xl_export_thread;
    QPointer<XLImportThread> xl_import_thread;

    // --- save and export -------------------------------------------------
    // The save dialog's OK: reads its result and saves, exports or applies
    // the steps.
    void _on_save_dialog_ok(SaveDialog& dialog);
    void _on_save_dialog_ok(const SaveDialogChoice& dialog);
    void _save_ws(const lumivorexcore::ConnConfPtr& conn_conf, bool include_secrets = false);
    void _on_export_data_finished();

    // --- activity log ----------------------------------------------------
    // Shows the log; its Save button goes on to _save_activity_log.
    void on_activity_log();
    // Asks for a ".txt" or ".md" file and writes the log to it (Markdown
    // for ".md"). False when nothing was written.
    bool _save_activity_log();

    // --- replacement ------------------------------------------------------
    // The load step's source, or conn_conf.
    lumivorexcore::ConnConfPtr _original_conn_conf() const;
    bool _cloud_connect_available() const;
    bool _cloud_connect_change_available() const;
    // The steps after a leading LOAD step, or none.
    std::optional<lumivorexcore::StepList> _get_existing_steps() const;
    // "Config": the cloud-connect dialog on the worksheet's node and a copy
    // of its sampling; another node or sampling replaces the tab.
    void _on_cloud_connect_clicked();
    // The end of every load: a worksheet whose load step read another source
    // than the one the tab was opened on offers to reload from that source
    // through "Config". No offer where "Config" cannot serve the source (a
    // local file).
    void _check_to_load_from_original_source();
    // At most one memory-statistics refresh per tab, only with a node.
    void _start_refresh_node_memory_stat_thread();
    void _refresh_node_memory_stat_thread_finished(RefreshMemoryStatThread* job);
    // Asks for a new tab on the original source with `node` and the
    // sampling; the tab's own configuration is left unchanged.
    void _resample(const lumivorexcore::CloudNodePtr& node,
                   const lumivorexcore::SamplingSettingsPtr& sampling_settings);

    // --- column view -------------------------------------------------------
    void _set_ready(bool is_ready);
    void show_tab_is_busy_msg(const QString& busy_msg);
    void hide_tab_is_busy_msg();
    // Selected columns in click order; hidden ones only when
    // visible_column_needed is false. With err_if_not_selected and none
    // selected, tells the user.
    QStringList get_selected_columns(bool err_if_not_selected = true, bool visible_column_needed = true);
    void clear_selection();
    void save_selected_columns();
    int select_previously_selected_columns();
    void _handle_column_selection();
    void _on_table_section_pressed(int item);
    void _on_table_section_clicked(int item);
    void _on_table_section_entered(int item);
    void _on_table_section_right_clicked(const QPoint& event);
    void _highlight_selected_columns();
    void _on_table_row_pressed(int item);
    void _on_table_cell_clicked(const QModelIndex& item);
    void _on_table_cell_right_clicked(const QPoint& event);
    void _on_table_vertical_scrolled(int value);
    void _popup_cell_popup();
    void _update_grid_items();
    void refresh_model_view();
    void store_column_widths();
    void restore_column_widths();
    void on_toggle_visible_column();
    void on_move_column_left();
    void on_move_column_right();
    void on_data_prep();
    void clear_undo_history();
    // Brings the tab holder's text in line with `changed`.
    void _mark_data_tab_name_changed();

    // --- column statistics -----------------------------------------------
    void clear_col_stats_cache();
    void _handle_col_stats_change();
    void _hide_col_stats();
    void _start_col_stats_thread(const QString& selected_column_name);
    void _col_stats_thread_finished(ColStatsThread* col_stats_thread);
    bool display_col_stats(const QString& col_name = QString());
    // The statistics line; `note` (why there is no histogram) goes last.
    // `exact_sum`: the column's sum in digits, when known exactly.
    void _display_status_bar_stats(int64_t total_rows, double mean, double std_var, const QString& note = QString(),
                                   const QString& exact_sum = QString());

    // --- quick filters of the mini histogram ---------------------------------
    // The filter takes the clicked bar's exact bin edge, not the rounded
    // text of the menu entry.
    void _on_filter_hist_low();
    void _on_filter_hist_high();
    std::optional<double> _hist_filter_edge(bool low) const;

    // --- data-preparation commands (WSTabCommands.cpp) -----------------------
    void on_delete_column();
    void on_rename_column();
    // Old and new names, one pair per renamed column, in click order.
    std::pair<QStringList, QStringList> _get_old_and_new_rename_col_names();
    void on_convert_column_type();
    // Up to five selected columns, all in one direction. Earlier sorts leave
    // the recorded steps and the remaining ones run again with the new sort,
    // so the recorded list always gives what the grid shows.
    void on_sort_column(bool quick_sort = false, bool quick_sort_is_ascending = true);
    void on_quick_sort(bool is_ascending);
    void _on_sort_asc();
    void _on_sort_desc();
    void _run_sort(const QStringList& columns_to_sort_list, const std::vector<bool>& asc_list);
    // The column view of the grouped columns is dropped once the step has
    // succeeded; a failed step leaves it as it was.
    void on_group_by();
    void on_split_column();
    void on_one_hot();
    void on_categorical_map();
    void on_handle_missing();
    void on_join();
    // A column computed by a formula built in the formula builder: one
    // RUN_FORMULA step with the name as typed, the formula and the code of the
    // UDFs it calls (only when it calls some).
    void on_formula();
    // Opens a code tab for this worksheet (on_create_script_view) once the
    // worksheet is ready.
    void on_code();
    // Runs `custom_code` as one RUN_CODE step whose code block is the Base64
    // text of its UTF-8 bytes. No ready check of its own.
    void apply_custom_code(const QString& custom_code);
    // The clicked cell's frame column and value; no column when no cell is
    // clicked or its grid column shows no frame column.
    std::pair<std::optional<QString>, lumivorexcore::CellValue> _get_selected_cell_info() const;
    void on_change_value();
    // The filter dialog preset with the clicked cell or the first selected
    // column; its text becomes one filter step.
    void on_filter();
    // A column's distinct values (at most rows_to_return), handed to the
    // receiver before it returns.
    void unique_value_provider(const QString& col_name, int64_t rows_to_return,
                               const std::function<void(std::vector<lumivorexcore::CellValue>)>& unique_value_receiver);
    // The typed text of a value change, read by the column's type: text
    // columns keep the text; boolean columns read True and False as
    // booleans; whole numbers are read exactly.
    static lumivorexcore::StepValue new_value_from_text(const QString& text, const QString& dtype);
    // One condition on the clicked cell's value, or, with a column name, on
    // the given value text as it is.
    void _quick_filter(const QString& op, const std::optional<QString>& col_name_to_use = std::nullopt,
                       const std::optional<QString>& value_to_use = std::nullopt);
    void _on_filter_to_remove();
    void _on_filter_to_show();
    void _on_filter_to_show_l();
    void _on_filter_to_show_le();
    void _on_filter_to_show_g();
    void _on_filter_to_show_ge();
    // A cell value as a filter expression writes it: texts and dates quoted
    // (backslash and apostrophe escaped), missing values as the bare BLANK.
    static QString filter_value_text(const lumivorexcore::CellValue& value, const QString& dtype);
    void on_analyze();
    // Asks the tab manager for a graph tab on this worksheet.
    void on_graph();
    void on_quick_stats();
    void _quick_stat_finished();
    QPointer<QuickStatThread> quick_stat_thread;
    void on_quick_pivot();
    void _quick_pivot_finished();
    QPointer<QuickPivotThread> quick_pivot_thread;
    // Has the worksheet's node build an advanced data profile (asking first
    // whether to compare with the data as loaded when steps changed it) and
    // opens a profile tab that waits for it. Without a node worker it says
    // so first (node_ready_for_node_only_command) and asks nothing else.
    void on_profile();
    void _start_creating_profile_thread_finished(CreateProfileThread* job);
    QPointer<CreateProfileThread> create_profile_thread;

    // Code export: the export dialog, then one ExportCodeThread over this
    // worksheet (with the library or workflow templates, also the open
    // worksheets it joins through data exports, in dependency order).
    void on_export_code();
    // An export whose name the node already holds asks first: Replace,
    // Keep Both (under the first free name) or Skip.
    void _on_export_code_finished();
    // The export `done` stood for, run again under `export_name` without
    // looking for one already there.
    void _export_code_again(ExportCodeThread& done, const QString& export_name);
    void _display_exported_code();
    QPointer<ExportCodeThread> export_code_thread;
    // The dependency flow of the worksheet `ws_uuid` over worksheet uuids:
    // joined worksheets (with a data export) left of " >> ", bracketed when
    // there is a comma among them. Throws LVXException "Infinite loop
    // detected. Did you join worksheets recursively?" below 500 levels.
    static QString _generate_dag_flow(const AppState::WorksheetManagerList& wsm_list, const QString& ws_uuid,
                                      bool parent = true, int iter_count = 0);
    // The managers the flow names, in order of first appearance, and the flow
    // with each uuid replaced by its worksheet's code-friendly name.
    static std::pair<AppState::WorksheetManagerList, QString>
    _get_final_dag_flow_details(const AppState::WorksheetManagerList& active_wsm_list,
                                const QString& dag_flow_with_uuids);
    // The generated files to open, last first, one per folder: (path, simple
    // mode), the simple mode when no other file lies in the same folder
    // (folders compared by path components).
    static QList<QPair<QString, bool>> _exported_code_pages(const QStringList& result_file_list);
    // Waits for the workflow in the node's scheduler, through the node's
    // scheduler tunnel when one is open, then opens its graph page.
    void _open_airflow(const QString& dag_id);
    void _is_airflow_dag_active_finished();
    QPointer<IsAirflowDagActiveThread> is_airflow_dag_active;
    // Opens a node file in the node's notebook service.
    void _on_open_node_file_with_notebook(const QString& path, bool use_simple_mode = true);

    // Models: the build model dialog, then one CreateModelThread that starts
    // the build on the worksheet's node and polls it until it is complete;
    // the result dialog's follow-ups; the spreadsheet model export.
    void _on_model();
    void _on_model_finished();
    void _start_model_follow_ups(const lumivorexcore::ModelConfigPtr& mc, const Ui_model_result_dialog& ui);
    void _on_model_registered();
    // The node's model registry pages; an error box without a node.
    void _open_mlflow_ui();
    // Puts the downloaded spreadsheet model at the path chosen in the result
    // dialog and offers to open it.
    void _xl_model_download_finished();
    void _export_model_to_xl(const std::optional<QString>& model_conf_path, const std::optional<QString>& xl_path,
                             std::optional<qint64> num_rows);
    void _xl_model_finished();
    // "<done_text> is completed", and the offer to open the workbook at
    // `path` in the spreadsheet program (opened on Yes).
    void _offer_to_open_workbook(const QString& done_text, const QString& path);
    QPointer<CreateModelThread> create_model_thread;
    QPointer<RegisterModelThread> register_model_thread;
    // The Excel-model download; a new one stops the one before, waiting for
    // it at most DOWNLOAD_STOP_WAIT_MSEC.
    QPointer<DownloadFilesThread> download_files_thread;
    static constexpr unsigned long DOWNLOAD_STOP_WAIT_MSEC = 3000;
    QPointer<XLModelThread> xl_model_thread;

    // Prediction: the prediction dialog over the worksheet's columns (READY
    // and on a node; without a node the quick upload's question). Its OK
    // records one NODE_PREDICT step, or opens the registry's page.
    void on_predict();
    // False when the answer is refused (said to the user): the dialog stays
    // open with the user's choices.
    bool _on_predict_dialog_ok(PredictDialog& dialog);
    // The prediction dialog while it runs or waits, hidden, for the Explore
    // tab's answer; closed with the tab.
    QPointer<PredictDialog> predict_dlg;

    // Where the last pop-up menu opened (screen coordinates).
    QPoint last_popup_pos;

protected:
    void _create_widgets() override;
    void _create_actions() override;

private:
    // Replaces a job slot's finished job by a new one.
    template <class T>
    void _take_job(QPointer<T>& slot, T* job)
    {
        if (slot && slot != job && slot->isFinished())
            slot->deleteLater();
        slot = job;
    }
    // Takes the job into its slot, marks the tab busy with `what` (the
    // status line's and a refused command's name of it) and starts the job.
    template <class T>
    void _start_job(QPointer<T>& slot, T* job, const QString& what)
    {
        _take_job(slot, job);
        _set_ready(false);
        busy_what = what;
        job->start();
    }
    // Marks the tab ready and reports the slot's finished job; null when the
    // slot holds none.
    template <class T>
    T* _finish_job(QPointer<T>& slot)
    {
        _set_ready(true);
        T* job = slot;
        if (job)
            notify_thread_result(job);
        return job;
    }
    // The one selected column; none, after telling the user to select one
    // column to `purpose` ("split", ...), when not exactly one is selected.
    std::optional<QString> _one_selected_column(const QString& purpose);
    // Moves each selected column one place left (step -1) or right (step 1)
    // past an unselected neighbour.
    void _move_selected_columns(int step);
    // A header press or pointer entry: clears the clicked cell and keeps the
    // section in `column` (-1 for none), reselecting when it is a section.
    void _track_header_section(int& column, int item);
    bool _is_numeric_dtype(const QString& dtype) const;
    // Names of the frame's integer and float columns, in frame order.
    QStringList _numeric_columns(const lumivorexcore::DataFrame& df) const;
    void _notify_load_finished(bool success);
    // True while the tab's page is the tab holder's current page: only then
    // does the tab write the status bar's statistics line.
    bool _is_shown_tab() const;
    // After a load: when the file's withheld steps are agreed to now, starts
    // the load again with them and returns true.
    bool _reload_with_file_steps();
    // The steps of the file were shown to the user (asked once per tab).
    bool _file_steps_reviewed = false;
    bool _first_rows_shown = false;
    bool _load_failed_after_first_rows = false;
    // A load on the node shows the strip with its elapsed time and Cancel
    // (WSTabNodeSync.cpp); a failed or cancelled one takes the strip away.
    void _show_node_load();
    void _end_node_load(bool success);
    bool _load_cancelled = false;
    // Binds the loaded worksheet's grid in place of the first rows, keeping
    // the scroll position and the selected cells.
    void _replace_first_rows();
    // Unbinds the grid's model and releases it (and its frame).
    void _drop_grid_items();
    // Makes clean_up_thread, not started: it ends the node worker and stops
    // the worksheet's database reads, holding the worksheet manager until it
    // has finished; a failure goes to the log after `failure_prefix`.
    void _make_clean_up_job(const QString& failure_prefix);
    bool _export_running() const;

    std::vector<ColStatsThread*> _running_col_stats;
    // The node run under way on a worksheet whose data is on its node.
    struct NodeRun {
        bool active = false;
        // The node's failure, reported once the workbench shows what the
        // node holds.
        std::optional<lumivorexcore::OPResult> failure;
        // The failure was the loss of the node's connection: the node holds
        // nothing to take back.
        bool connection_lost = false;
    };
    NodeRun _node_run;
    QPointer<NodeRunStatus> _node_run_status;
    QPointer<PyStepRunStatus> _py_step_run_status;
    std::optional<PyRunBefore> _py_run_before_run;
    // The unsaved mark and the steps as a run found them: a run that leaves
    // the steps as they were (its steps failed) takes its mark back.
    struct UnsavedBefore {
        bool changed = false;
        lumivorexcore::StepList steps;
    };
    std::optional<UnsavedBefore> _unsaved_before_run;
    void _restore_unsaved_mark_when_steps_unchanged();
    // Starts the state fetch that brings the workbench in line with the node.
    void _sync_from_node();
    // Ends a node run: READY, column-view follow-ups, the redo history of a
    // failed undo or redo, the strip's rows line and the report.
    void _end_node_run();
    // Puts node_rows_text() in the strip when the data is on a node.
    void _show_node_rows();
    // The redo history before the running undo or redo, restored when the
    // run fails.
    std::optional<lumivorexcore::StepList> _undo_step_list_before_run;
    // What the status line says once an undo's replay holds: the replayed
    // steps' own messages are an earlier state's.
    std::optional<QString> _undo_status;
    // Per step of the running list: what to change in the column view once
    // that step has succeeded (see _run_step_finished).
    std::vector<std::function<void()>> _on_step_success;
    // Frames whose statistics are in the cache.
    std::weak_ptr<lumivorexcore::DataFrame> _col_stats_frame;
    QPointer<QTimer> _work_notice_timer; // a child of ui
    // The width each column name last had in the grid: a column that comes
    // back (an undo, a step that gives it again) has its width again.
    QHash<QString, int> _column_widths;
    // What each column's width was last fitted to: its header text and its
    // type. When either changes (a sort arrow in the header, dates in place
    // of texts) a column too narrow for its new text is widened to fit.
    QHash<QString, QString> _column_fitted_to;
    // The width a grid column needs for its header and its first values,
    // within DEFAULT_WIDTH..COLUMN_FIT_MAX_WIDTH.
    int _fitting_width(int view_col) const;
    static constexpr int COLUMN_FIT_SAMPLE_ROWS = 50;
    static constexpr int COLUMN_FIT_MAX_WIDTH = 360;
    // The status line put up by _show_work_under_way, while it shows.
    QString _work_notice_text;
};
