/*
 * Runs one worksheet tab: it loads data in the background, shows it in a grid, runs steps on it,
 * and saves, exports or resamples the result. Jobs report back through guarded handlers that
 * rebuild the view. The member state gates the commands: a load or a run takes it away from READY
 * and the finish handler gives it back, so handlers test it before they start work. The worksheet
 * manager wsm is shared with the jobs and can outlive the tab. Closing goes through delete_(),
 * which starts the node clean-up before it tears down grid and worksheet.
 */
#include "lumivorex/sheet_view/WSTab.h"

#include "lumivorex/settings_file/AppConf.h"

#include "lumivorex/sheet_view/NodeOnlyCommand.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/common_widgets/MiniHist.h"
#include "lumivorex/dialog_pack/ActivityLogDialog.h"
#include "lumivorex/dialog_pack/StepsDialog.h"
#include "lumivorex/dialog_pack2/CloudConnectDialog.h"
#include "lumivorex/dialog_pack2/PredictDialog.h"
#include "lumivorex/dialog_pack2/SaveDialog.h"
#include "lumivorex/sheet_view_ui/CellMenuKeys.h"
#include "lumivorex/sheet_view_ui/PyStepRunStatus.h"
#include "lumivorex/grid_items/GridCellDelegate.h"
#include "lumivorex/grid_items/LVXTM.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"
#include "lumivorex/signal_hub/SignalRegistry.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/WebSocketClient.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/FilePathUtil.h"
#include "lumivorexcore/util/NumberUtil.h"
#include "lumivorexcore/conn/RelationalConnConf.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QMenu>
#include <QScrollBar>
#include <QTabWidget>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QTextStream>
#include <QWidgetAction>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>

using namespace lumivorexcore;

// Checks its arguments before it builds anything: a missing connection throws, and so does a
// missing node unless the connection is a local file or in-memory data, which are read here.
// Widgets, actions and the load come later through other methods, so the object exists for a while
// with no ui and no worksheet.
WSTab::WSTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
             const ConnConfPtr& conn_conf_, const CloudNodePtr& node_, const EngConfPtr& node_eng_conf_,
             const SamplingSettingsPtr& sampling_settings, TabState state)
    : Tab(key, tab_id, tab_name, bench_state, QString(), state), conn_conf(conn_conf_), node(node_),
      node_eng_conf(node_eng_conf_)
{
    if (!conn_conf)
        throw LVXException(QStringLiteral("ConnConf is mandatory while creating a WSTab"));
    const bool read_here = std::dynamic_pointer_cast<LocalFileConnConf>(conn_conf) ||
                           std::dynamic_pointer_cast<InMemoryConnConf>(conn_conf);
    if (!read_here && !node)
        throw LVXException(QStringLiteral(
            "Node is mandatory while creating a WSTab if ConnConf is not LocalFileConnConf or InMemoryConnConf"));
    // The manager is given the node as it was passed in, which is null for a file read here
    // without one. Later code asks wsm->node() and not the tab's own node member when it decides
    // whether a step can run on a node.
    wsm = std::make_shared<WorksheetManager>(node, bench_state->cloud_manager, sampling_settings);
    wsm->set_tab_name(tab_name);

    // The jobs that closing the tab stops; the clean-up job is not among them.
    _register_thread_member(QStringLiteral("load_thread"), load_thread);
    _register_thread_member(QStringLiteral("busy_notification_thread"), busy_notification_thread);
    _register_thread_member(QStringLiteral("step_thread"), step_thread);
    _register_thread_member(QStringLiteral("step_node_thread"), step_node_thread);
    _register_thread_member(QStringLiteral("get_df_thread"), get_df_thread);
    _register_thread_member(QStringLiteral("get_ws_state_thread"), get_ws_state_thread);
    _register_thread_member(QStringLiteral("export_data_thread"), export_data_thread);
    _register_thread_member(QStringLiteral("refresh_memory_stat_thread"), refresh_memory_stat_thread);
    _register_thread_member(QStringLiteral("quick_stat_thread"), quick_stat_thread);
    _register_thread_member(QStringLiteral("quick_pivot_thread"), quick_pivot_thread);
    _register_thread_member(QStringLiteral("create_profile_thread"), create_profile_thread);
}

// The view holds a plain pointer to the model, so it is detached before the model is deleted.
// After delete_() both the view pointer and grid_items are already null, and this does nothing
// more.
WSTab::~WSTab()
{
    if (ui && ui->table_view)
        ui->table_view->setModel(nullptr);
    delete grid_items;
    grid_items = nullptr;
}

// ---------------------------------------------------------------------------
// Widgets, actions, presentation

void WSTab::_create_widgets()
{
    ui = new WSTabUI(tab_widget, bench_state, tab_id);
    QTableView* view = ui->table_view;
    view->setItemDelegate(new GridCellDelegate(view));
    // Each connection names this object as its context, so Qt drops the connections when the
    // context is destroyed. The lambdas capture a bare this, and without a context they could be
    // called after the tab is gone.
    QObject* ctx = handler_context();
    QHeaderView* header = view->horizontalHeader();
    QObject::connect(header, &QHeaderView::sectionPressed, ctx, [this](int i) { _on_table_section_pressed(i); });
    QObject::connect(header, &QHeaderView::sectionClicked, ctx, [this](int i) { _on_table_section_clicked(i); });
    QObject::connect(header, &QHeaderView::sectionEntered, ctx, [this](int i) { _on_table_section_entered(i); });
    QObject::connect(header, &QWidget::customContextMenuRequested, ctx,
                     [this](const QPoint& p) { _on_table_section_right_clicked(p); });
    QObject::connect(view->verticalScrollBar(), &QScrollBar::valueChanged, ctx,
                     [this](int v) { _on_table_vertical_scrolled(v); });
    QObject::connect(view->verticalHeader(), &QHeaderView::sectionPressed, ctx,
                     [this](int i) { _on_table_row_pressed(i); });
    QObject::connect(view, &QAbstractItemView::clicked, ctx,
                     [this](const QModelIndex& index) { _on_table_cell_clicked(index); });
    QObject::connect(view, &QWidget::customContextMenuRequested, ctx,
                     [this](const QPoint& p) { _on_table_cell_right_clicked(p); });
    // The filter actions live as long as the widget set: connected once.
    QObject::connect(ui->action_filter_hist_show_low, &QAction::triggered, ctx, [this]() { _on_filter_hist_low(); });
    QObject::connect(ui->action_filter_hist_show_high, &QAction::triggered, ctx,
                     [this]() { _on_filter_hist_high(); });
}

// Declares the commands as one table and feeds it row by row to create_action. A row places itself
// by naming a parent for the menu, the tool bar and the pop-up separately: "undo" hangs under
// "steps_main" in the menu but under "steps" in the tool bar. An empty parent leaves it without
// one in that place.
void WSTab::_create_actions()
{
    IconManager* ic = icons();
    using Opt = std::optional<QString>;
    const Opt none;
    const QString both = TabAction::LOCATION_BOTH;
    const QString main_menu = TabAction::LOCATION_MAIN_MENU;
    const QString popup = TabAction::LOCATION_POPUP;
    const Opt analyze = QStringLiteral("analyze");
    const Opt data_prep = QStringLiteral("data_prep");
    const Opt advanced_main = QStringLiteral("advanced_main");
    const Opt steps_main = QStringLiteral("steps_main");
    const Opt steps = QStringLiteral("steps");
    const Opt cell_popup = QStringLiteral("cell_popup");

    // One row per action, in the order of the tool bar, the menus and the pop-ups.
    struct Row {
        const char* name;
        const char* text;
        std::optional<QIcon> icon;
        std::function<void()> on_action;
        QString location;
        Opt menu_parent;
        Opt toolbar_parent;
        Opt popup_parent;
        const char* shortcut;
        const char* tooltip;
    };
    // Rows that serve as parents stand before the rows that name them. "advanced_main",
    // "steps_main" and "cell_popup" have no handler, since they just group others, while
    // "analyze", "data_prep" and "steps" are both a parent and a command. The parent names are
    // matched as text, so renaming a row means changing each row that refers to it.
    const Row rows[] = {
        {"analyze", "Analyze", ic->analyze_icon(), [this]() { on_analyze(); }, both, none, none, none, nullptr,
         "Statistical Analysis"},
        {"profile", "Profile", ic->profile_icon(), [this]() { on_profile(); }, both, analyze, analyze, none, nullptr,
         "Advanced Data Profiling"},
        {"graph", "Graph", ic->graph_icon(), [this]() { on_graph(); }, both, analyze, analyze, none, nullptr, nullptr},
        {"stats", "Quick Stats", ic->quick_stats_icon(), [this]() { on_quick_stats(); }, both, analyze, analyze, none,
         nullptr, "Quick Statistics"},
        {"pivot", "Quick Pivot", ic->quick_pivot_icon(), [this]() { on_quick_pivot(); }, both, analyze, analyze, none,
         nullptr, "Quick Pivot Table to groupby and summarize"},
        {"data_prep", "Prepare", ic->data_prep_icon(), [this]() { on_data_prep(); }, both, none, none, none, "Ctrl+D",
         "Data preparation and cleaning menu"},
        {"sort_column", "Sort", ic->sort_column_icon(), [this]() { on_sort_column(); }, both, data_prep, data_prep,
         none, nullptr, nullptr},
        {"sort_asc", "Sort Ascending", ic->sort_asc_icon(), [this]() { _on_sort_asc(); }, main_menu, data_prep, none,
         none, "Ctrl+Down", nullptr},
        {"sort_desc", "Sort Descending", ic->sort_desc_icon(), [this]() { _on_sort_desc(); }, main_menu, data_prep,
         none, none, "Ctrl+Up", nullptr},
        {"filter_column", "Filter", ic->filter_column_icon(), [this]() { on_filter(); }, both, data_prep, data_prep,
         none, "Ctrl+F", nullptr},
        {"toggle_visible_column", "Show / Hide", ic->toggle_visible_column_icon(),
         [this]() { on_toggle_visible_column(); }, both, data_prep, data_prep, none, nullptr, "Show / Hide Columns"},
        {"move_left_column", "Move Left", ic->move_left_column_icon(), [this]() { on_move_column_left(); }, both,
         data_prep, data_prep, none, "Ctrl+Left", "Move selected column(s) to left"},
        {"move_right_column", "Move Right", ic->move_right_column_icon(), [this]() { on_move_column_right(); }, both,
         data_prep, data_prep, none, "Ctrl+Right", "Move selected column(s) to right"},
        {"delete_column", "Delete", ic->delete_columns_icon(), [this]() { on_delete_column(); }, both, data_prep,
         data_prep, none, nullptr, "Delete selected column"},
        {"rename_column", "Rename", ic->rename_columns_icon(), [this]() { on_rename_column(); }, both, data_prep,
         data_prep, none, "Ctrl+R", nullptr},
        {"split_column", "Split", ic->split_column_icon(), [this]() { on_split_column(); }, both, data_prep, data_prep,
         none, nullptr, "Split Column using a certain character or text"},
        {"convert_column_type", "Convert", ic->convert_column_type_icon(), [this]() { on_convert_column_type(); },
         both, data_prep, data_prep, none, nullptr, "Convert Data Type"},
        {"missing", "Missing", ic->missing_icon(), [this]() { on_handle_missing(); }, both, data_prep, data_prep, none,
         nullptr, "Handle missing values"},
        {"groupby_columns", "Group By", ic->groupby_columns_icon(), [this]() { on_group_by(); }, both, data_prep,
         data_prep, none, nullptr, "Group By (Summarize)"},
        {"categorical_map", "Categorical", ic->categorical_map_icon(), [this]() { on_categorical_map(); }, both,
         data_prep, data_prep, none, nullptr, "Map categorical values to index"},
        {"one_hot", "One Hot", ic->one_hot_icon(), [this]() { on_one_hot(); }, both, data_prep, data_prep, none,
         nullptr, "One Hot Encoding for Categorical Columns"},
        {"join", "Join", ic->join_icon(), [this]() { on_join(); }, both, data_prep, data_prep, none, nullptr,
         "Join two Worksheets"},
        {"formula", "Formula", ic->formula_icon(), [this]() { on_formula(); }, both, data_prep, data_prep, none,
         "Ctrl+X", "Add a Formula"},
        {"code", "Code", ic->code_icon(), [this]() { on_code(); }, both, data_prep, data_prep, none, nullptr,
         "Write custom Python code "},
        {"xl_prep", "Excel Prep", ic->xl_prep_icon(), [this]() { on_xl_prep(); }, both, data_prep, none, none, nullptr,
         "Data preparation using Excel"},
        {"advanced_main", "Advanced", ic->analyze_icon(), nullptr, main_menu, none, none, none, nullptr, nullptr},
        {"model", "Model", ic->model_icon(), [this]() {
             // The readiness check is made here, in the menu command, before the handler is
             // entered, so a click during a run is answered with the busy message.
             if (_ws_ready_check())
                 _on_model();
         }, both, advanced_main, none, none, "Ctrl+M",
         "Create AI/ML models to predict the unknown"},
        {"predict", "Predict", ic->predict_icon(), [this]() { on_predict(); }, both, advanced_main, none, none,
         "Ctrl+P", "Predict the unknown using AI/ML models"},
        {"steps_main", "Steps", ic->analyze_icon(), nullptr, main_menu, none, none, none, nullptr, nullptr},
        {"steps", "Steps", ic->steps_icon(), [this]() { on_steps(); }, both, steps_main, none, none, nullptr, nullptr},
        {"undo", "Undo", ic->undo_icon(), [this]() { on_undo(); }, both, steps_main, steps, none, "Ctrl+Z",
         "Undo last step"},
        {"redo", "Redo", ic->redo_icon(), [this]() { on_redo(); }, both, steps_main, steps, none, "Ctrl+Y",
         "Redo last step that was undone"},
        {"activity_log", "Logs", ic->activity_log_icon(), [this]() { on_activity_log(); }, both, steps_main, none,
         none, "Ctrl+L", nullptr},
        {"export_code", "Export", ic->export_code_icon(), [this]() { on_export_code(); }, both, advanced_main, none,
         none, nullptr, "Export to Python code to run on another system"},
        {"cloud_connect", "Config", ic->cloud_connect_icon(), [this]() {
             // _on_cloud_connect_clicked makes no readiness check of its own, because it is also
             // called straight from the end of a load. The menu command therefore checks first.
             if (_ws_ready_check())
                 _on_cloud_connect_clicked();
         }, both,
         advanced_main, none, none, nullptr, "View and configure cloud node and sampling settings"},
        {"cell_popup", nullptr, std::nullopt, nullptr, popup, none, none, none, nullptr, nullptr},
        {"change_value", "Change Values", ic->change_value_icon(), [this]() { on_change_value(); }, popup, none, none,
         cell_popup, nullptr, "Change this value to a new one for ALL cells in this column"},
        {"filter_to_remove", "Filter to remove cell value", ic->filter_to_remove_icon(),
         [this]() { _on_filter_to_remove(); }, popup, none, none, cell_popup, nullptr,
         "Filter and remove all rows with this value"},
        {"filter_to_show", "Filter to keep cell value", ic->filter_to_show_icon(), [this]() { _on_filter_to_show(); },
         popup, none, none, cell_popup, nullptr, "Filter to remove other values, and only show only this value"},
        {"filter_to_show_l", "Filter to keep <", ic->filter_to_show_icon(), [this]() { _on_filter_to_show_l(); },
         popup, none, none, cell_popup, nullptr, "Filter and only show rows less than this value"},
        {"filter_to_show_le", "Filter to keep <=", ic->filter_to_show_icon(), [this]() { _on_filter_to_show_le(); },
         popup, none, none, cell_popup, nullptr, "Filter and only show rows less than or equal to this value"},
        {"filter_to_show_g", "Filter to keep >", ic->filter_to_show_icon(), [this]() { _on_filter_to_show_g(); },
         popup, none, none, cell_popup, nullptr, "Filter and only show rows greater than this value"},
        {"filter_to_show_ge", "Filter to keep >=", ic->filter_to_show_icon(), [this]() { _on_filter_to_show_ge(); },
         popup, none, none, cell_popup, nullptr, "Filter and only show rows greater than or equal to this value"},
        {"filter_in_popup", "Filter menu", ic->filter_column_icon(), [this]() { on_filter(); }, popup, none, none,
         cell_popup, nullptr, "Open filter menu"},
    };
    // Turns a null text into an empty optional, which is a different thing from an empty string.
    // The table's texts are read as Latin-1, so a character outside that set would come out
    // garbled.
    auto opt = [](const char* text) { return text ? Opt(QString::fromLatin1(text)) : Opt(); };
    for (const Row& row : rows)
        create_action(QString::fromLatin1(row.name), opt(row.text), row.icon, row.on_action, row.location,
                      opt(row.tooltip), opt(row.shortcut), row.menu_parent, row.toolbar_parent, row.popup_parent);
}

// The shared tab actions go in first, then those of this widget set. The widgets must exist by
// now, whereas remove_actions also copes with a tab that has none.
void WSTab::insert_actions()
{
    Tab::insert_actions();
    ui->insert_actions();
}

void WSTab::remove_actions()
{
    Tab::remove_actions();
    if (ui)
        ui->remove_actions();
}

TabNameRightClickActions WSTab::get_tab_name_right_click_actions()
{
    return TabNameRightClickActions{QStringList{QStringLiteral("save"), QStringLiteral("save_as")}, std::nullopt};
}

// Keeps the manager's name in step with the tab's. The constructor sets it once, and renames reach
// it through here.
void WSTab::set_tab_name(const QString& value)
{
    if (wsm)
        wsm->set_tab_name(value);
    Tab::set_tab_name(value);
}

std::optional<QIcon> WSTab::icon() const { return icons()->table_mini_icon(); }

// Null while no worksheet is loaded, so callers need a fallback: the cloud dialog starts from a
// fresh SamplingSettings in that case.
SamplingSettingsPtr WSTab::sampling_settings() const
{
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    return ws ? ws->sampling_settings() : nullptr;
}

// Label and table swap places, so that one of them is visible at a time. The table may already be
// gone, because delete_() clears its pointer.
void WSTab::show_tab_is_busy_msg(const QString& busy_msg)
{
    ui->tab_is_busy_label->setText(busy_msg);
    ui->tab_is_busy_label->show();
    if (ui->table_view)
        ui->table_view->hide();
}

void WSTab::hide_tab_is_busy_msg()
{
    ui->tab_is_busy_label->setText(QString());
    ui->tab_is_busy_label->hide();
    if (ui->table_view)
        ui->table_view->show();
}

// The single switch between busy and ready. It sets the state, enables the commands, and starts or
// ends the notice of work under way. Ready ends the notice at once; busy delays it through a
// timer, so that a run shorter than WORK_NOTICE_DELAY_MSEC shows none.
void WSTab::_set_ready(bool is_ready)
{
    state = is_ready ? TabState::READY : TabState::PROCESSING;
    // While a load runs there is nothing to command; during other work the
    // commands stay on, so that one given meanwhile is refused in words
    // (_ws_ready_check) rather than lost.
    const bool loading = !is_ready && load_thread && !load_thread->isFinished();
    // The commands go off in one case, while a load job is set and unfinished. This is why load()
    // stores its job before it calls this method: with the slot still empty, the load would be
    // taken for other work and the commands would stay on.
    set_actions_enabled(is_ready || !loading);
    ui->action_filter_hist_show_low->setEnabled(is_ready || !loading);
    ui->action_filter_hist_show_high->setEnabled(is_ready || !loading);
    if (is_ready) {
        _end_work_under_way();
        return;
    }
    if (!ui)
        return;
    if (loading) {
        // The load has its own notice, after a while; the busy cursor shows
        // at once over the tab, still blank.
        ui->setCursor(Qt::BusyCursor);
        // Returning here keeps the work notice timer from being started for a load.
        return;
    }
    if (!_work_notice_timer) {
        // Made once and reused. It is a child of the widget set, and a restart replaces the
        // running countdown, so two quick runs in a row don't show an early notice for the second
        // one.
        _work_notice_timer = new QTimer(ui);
        _work_notice_timer->setSingleShot(true);
        QObject::connect(_work_notice_timer, &QTimer::timeout, ui, [this]() { _show_work_under_way(); });
    }
    _work_notice_timer->start(WORK_NOTICE_DELAY_MSEC);
}

// Runs when the notice delay has passed, and again at intervals while an export counts its rows.
// The run may have ended or the tab closed between the timer's start and now, so both are tested
// first.
void WSTab::_show_work_under_way()
{
    if (state == TabState::READY || !ui || is_deleted())
        return;
    const QString what = busy_what.isEmpty() ? QStringLiteral("A command") : busy_what;
    // A file written block by block tells how far it has come, and is looked
    // at again while it runs.
    QString done;
    // The counts need a known total. While rows_total is 0 the notice appears without them and the
    // timer is not started again. With 500 of 2000 rows done, the text gets "(500 of 2000 rows
    // written)" and another look is scheduled.
    if (_export_running() && export_data_thread->rows_total > 0) {
        done = QStringLiteral(" (%1 of %2 rows written)")
                   .arg(NumberUtil::count_text(export_data_thread->rows_done),
                        NumberUtil::count_text(export_data_thread->rows_total));
        if (_work_notice_timer)
            _work_notice_timer->start(PROGRESS_REFRESH_MSEC);
    }
    _work_notice_text = what + QStringLiteral(" is running") + done
                        + QStringLiteral("; the worksheet takes other commands when it ends");
    // Up until the run ends: no timer takes it away meanwhile.
    statusbar()->showMessage(_work_notice_text, INT_MAX / 2);
    ui->setCursor(Qt::BusyCursor);
}

// Undoes whatever _show_work_under_way has put up, and also works when the notice never appeared:
// the text is then empty and the status bar is left alone.
void WSTab::_end_work_under_way()
{
    if (_work_notice_timer)
        _work_notice_timer->stop();
    busy_what.clear();
    if (ui)
        ui->unsetCursor();
    if (_work_notice_text.isEmpty())
        return;
    // The message is cleared just when it is still this tab's own. Another message may have
    // replaced it since, and that one has to stay. This is also why the shown text was kept in
    // _work_notice_text.
    if (statusbar() && statusbar()->currentMessage() == _work_notice_text)
        statusbar()->clearMessage();
    _work_notice_text.clear();
}

void WSTab::clear_undo_history() { undo_step_list.clear(); }

// With unsaved steps a tab named "Sales" reads "Sales*". The star is added for display and is not
// part of tab_name(), so it gets into no file or worksheet name.
QString WSTab::tab_text() const { return changed ? tab_name() + QLatin1Char('*') : tab_name(); }

// Not a hook without effect: the tab's name shows "*" while steps are not
// saved, so the "Not Saved" question at close and quit never comes unawares.
void WSTab::_mark_data_tab_name_changed() { update_tab_text(tab_text()); }

void WSTab::on_data_prep()
{
    set_main_frame_toolbar_action_visibility(false);
    show_toolbar_sub_menu(QStringLiteral("data_prep"));
}

// ---------------------------------------------------------------------------
// Open and load

bool WSTab::open(const std::optional<QVariantMap>& open_dict)
{
    if (open_dict && open_dict->contains(QStringLiteral("initial_steps")))
        initial_steps = open_dict->value(QStringLiteral("initial_steps")).value<StepList>();
    load();
    return true;
}

// Lists the given steps by name, with their full action text in the details, and asks before they
// run. Closing the box without an answer counts as No, and No is also the default button. The text
// if_not tells the user what happens on refusal.
bool WSTab::_confirm_code_from_file(const StepList& steps, const QString& file_desc, const QString& if_not)
{
    QStringList names;
    QStringList details;
    for (const StepPtr& step : steps) {
        if (!step)
            continue;
        names << QStringLiteral("- ") + step->get_friendly_name();
        // A stored query is shown as it would run, with its connection.
        if (step->reads_database())
            names << _stored_query_text(*step);
        details << step->action_text();
    }
    const auto answer = notice_box->question(
        QStringLiteral("%1 holds steps that write files, run custom code or query a database:\n\n%2\n\n"
                       "Please review them (see details). Do you want to run these steps? %3")
            .arg(file_desc, names.join(QLatin1Char('\n')), if_not),
        details.join(QStringLiteral("\n\n")), QStringLiteral("Run steps from a file?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer && *answer == QMessageBox::Yes;
}

// Starts the load in the background together with a second job that brings up the "Loading ..."
// text. _load_finished takes over at the end, and calls this method again when a file's steps were
// agreed to, so it must work on a tab that has been through it before.
void WSTab::load()
{
    state = TabState::LOADING;
    auto* loader = new LoaderThread(main_frame(), bench_state, wsm, conn_conf, node_eng_conf, nullptr,
                                    guarded_handler([this]() { _load_finished(); }), QStringLiteral("Load complete"),
                                    QStringLiteral("Load failed"));
    // The guarded handler takes no arguments, so the frame reaches it through this shared slot. It
    // is moved out again on use, so that the slot doesn't keep the first rows alive for as long as
    // the loader holds its callback.
    auto first_rows = std::make_shared<DataFramePtr>();
    auto show_first_rows = guarded_handler([this, first_rows]() {
        const DataFramePtr df = std::move(*first_rows);
        first_rows->reset();
        _show_first_rows(df);
    });
    loader->on_first_rows = [first_rows, show_first_rows](const DataFramePtr& df) {
        *first_rows = df;
        show_first_rows();
    };
    // The order matters: the job is stored, then the tab goes busy, then the job starts.
    // _set_ready recognises a load by load_thread, and a job that ended quickly would otherwise
    // find a tab that is not yet marked as busy.
    _take_job(load_thread, loader);
    _set_ready(false);
    loader->start();
    _show_node_load();

    auto* busy = new BusyNotificationThread(main_frame(), bench_state,
                                            guarded_handler([this]() { _busy_notification_check(); }),
                                            QStringLiteral("Loading ") + conn_conf->friendly_desc());
    _take_job(busy_notification_thread, busy);
    busy->start();
}

// Gives the query and its connection as text for review, or an empty string when the step's
// connection is not relational. The same text is what the settings store as approved, so a changed
// query or connection is asked about again.
QString WSTab::_stored_query_text(const Step& step)
{
    const ConnConfPtr conf = step.step_params.value(StepParam::CONN_CONF).to_conn_conf();
    const auto db = std::dynamic_pointer_cast<RelationalConnConf>(conf);
    return db ? db->review_text() : QString();
}

// Steps that read no database are never approved this way: code and file writes are put to the
// user each time a worksheet file brings them.
bool WSTab::_stored_query_approved(const Step& step)
{
    return step.reads_database() && settings_file().stored_query_approved(_stored_query_text(step));
}

void WSTab::_approve_stored_queries(const StepList& steps)
{
    for (const StepPtr& step : steps)
        if (step && step->reads_database()) {
            // An approval that could not be stored is logged and otherwise ignored. The user has
            // agreed to this run already, and the cost is being asked again the next time.
            try {
                settings_file().approve_stored_query(_stored_query_text(*step));
            } catch (...) {
                logger.warning(QStringLiteral("Could not keep the approval of a stored query"), true);
            }
        }
}

// Decides whether the worksheet must be loaded a second time because steps held back from its file
// may now run. True means that the agreed steps have been handed to the manager and the caller has
// to call load() again; false means that what was loaded stands.
bool WSTab::_reload_with_file_steps()
{
    const StepList withheld = wsm->withheld_file_steps();
    if (withheld.empty() || _file_steps_reviewed)
        return false;
    // Set before the question, so the load that follows an agreement does not ask again. Without
    // it, steps that are still withheld after the second load would lead to another question and
    // another load.
    _file_steps_reviewed = true;
    // Code or writes that a file carries run only once the user has seen
    // them and agreed; a stored query only until its connection and exact
    // text were once approved.
    StepList approved;
    // Say three steps are withheld and one is a query approved earlier. That one goes to approved
    // and two go to to_confirm. A Yes reloads with all three, a No reloads with the one, and with
    // no approved step a No keeps the worksheet as loaded.
    StepList to_confirm;
    for (const StepPtr& step : withheld)
        (step && _stored_query_approved(*step) ? approved : to_confirm).push_back(step);
    if (to_confirm.empty()) {
        wsm->set_agreed_file_steps(approved);
        return true;
    }
    if (!_confirm_code_from_file(to_confirm, QStringLiteral("The worksheet file ") + conn_conf->friendly_desc(),
                                 QStringLiteral("If not, the worksheet opens without them."))) {
        show_status_bar(QStringLiteral("The worksheet was opened without the steps that were not confirmed"));
        if (approved.empty())
            return false;
        wsm->set_agreed_file_steps(approved);
        return true;
    }
    _approve_stored_queries(to_confirm);
    // The full withheld list is passed and not the two partial ones joined, which keeps the steps
    // in their order from the file.
    wsm->set_agreed_file_steps(withheld);
    return true;
}

// Comes from the notification job some time after the load began. The load may have ended by then,
// or its first rows may be on view, and the label would hide them. The job's success_msg carries
// the text to show.
void WSTab::_busy_notification_check()
{
    if (load_thread && state != TabState::READY && busy_notification_thread && !_first_rows_shown)
        show_tab_is_busy_msg(busy_notification_thread->success_msg);
}

// Puts a preview of the file into the grid while the loader goes on reading. It is ignored when
// the load is over, the widgets are gone or a model is already in place. On a reload with agreed
// steps the preview from the first pass therefore stays.
void WSTab::_show_first_rows(const DataFramePtr& df)
{
    if (!df || !load_thread || grid_items || !ui || !ui->table_view)
        return;
    // The model gets no Qt parent, so the tab owns it through grid_items, and _drop_grid_items or
    // the destructor must delete it.
    auto* model = new LVXTM(nullptr, df);
    grid_items = model;
    // setModel creates a new selection model and leaves the old one alive, so the old one is
    // fetched beforehand and deleted afterwards.
    QItemSelectionModel* old_selection = ui->table_view->selectionModel();
    ui->table_view->setModel(model);
    delete old_selection;
    _first_rows_shown = true;
    hide_tab_is_busy_msg();
    const QString rows = NumberUtil::count_text(df->row_count());
    show_status_bar(QStringLiteral("Loading %1: the first %2 rows are shown while the rest of the file loads")
                        .arg(conn_conf->friendly_desc(), rows));
}

// Swaps the preview for the full data without the user losing their place. Scroll position,
// selected cells and current cell are noted first, because rebuilding the grid clears the
// selection and resets the view, and are then applied to the new model.
void WSTab::_replace_first_rows()
{
    QTableView* view = ui->table_view;
    const int top = view->verticalScrollBar()->value();
    const int left = view->horizontalScrollBar()->value();
    const QModelIndexList selected = view->selectionModel() ? view->selectionModel()->selectedIndexes()
                                                            : QModelIndexList{};
    const QModelIndex current = view->currentIndex();
    // Cleared before the rebuild, so that _load_finished doesn't take the full grid for a leftover
    // preview.
    _first_rows_shown = false;
    _update_data_tab_with_loaded_data();
    QAbstractItemModel* model = view->model();
    if (!model)
        return;
    // The whole frame starts with the rows shown: the same cells are picked.
    QItemSelection again;
    // The old indexes belong to a model that may be gone, so just their row and column numbers are
    // used to build new ones. A cell beyond the new size is dropped: with 50 rows in the new
    // model, a selected row 60 is passed over and row 49 is kept.
    for (const QModelIndex& index : selected)
        if (index.row() < model->rowCount() && index.column() < model->columnCount())
            again.select(model->index(index.row(), index.column()), model->index(index.row(), index.column()));
    // NoUpdate moves the current cell without touching the selection, which is set as a whole in
    // the next step.
    if (current.isValid() && current.row() < model->rowCount() && current.column() < model->columnCount())
        view->selectionModel()->setCurrentIndex(model->index(current.row(), current.column()),
                                                QItemSelectionModel::NoUpdate);
    view->selectionModel()->select(again, QItemSelectionModel::Select);
    // A scroll bar limits any value to its present range. The layout is done now so that the
    // ranges fit the full data; otherwise an old position of 400 could be cut to the range the
    // bars had before.
    view->doItemsLayout();
    view->verticalScrollBar()->setValue(top);
    view->horizontalScrollBar()->setValue(left);
}

// Takes the model away from the view before it is deleted, then leaves the deletion to the event
// loop, so that calls still on the stack in the model can finish. Calling it without a model does
// no more than clear the preview mark.
void WSTab::_drop_grid_items()
{
    _first_rows_shown = false;
    if (grid_items) {
        if (ui && ui->table_view)
            ui->table_view->setModel(nullptr);
        grid_items->delete_();
        grid_items->deleteLater();
        grid_items = nullptr;
    }
}

// Ends a load on each path: success, failure, cancellation, and success that needs a second load.
// An exception is kept until the job, the notices and the callbacks are dealt with, and is then
// thrown on; thrown earlier, it would leave the tab busy and the callbacks waiting.
void WSTab::_load_finished()
{
    std::exception_ptr error;
    bool success = false;
    bool bound = false;
    bool reload = false;
    try {
        // A cancelled load is no failure to report, and keeps nothing.
        if (!_load_cancelled)
            notify_thread_result(load_thread);
        success = load_thread->op_result.success && !_load_cancelled;
        // Asked before anything is bound to the grid, so a worksheet that is about to be loaded
        // again is not shown first without its steps, and the initial steps are not used up on it.
        reload = success && _reload_with_file_steps();
        if (success && !reload) {
            bound = true;
            if (_first_rows_shown)
                _replace_first_rows();
            else
                _update_data_tab_with_loaded_data();
            _run_initial_step_list();
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (reload && !error) {
        // Loaded again, now with the agreed steps; the tab stays busy.
        load_thread->deleteLater();
        // The slot is emptied before load() fills it with the next job. The callbacks stay
        // registered, so whoever waits for this load hears of the second one's end.
        load_thread = nullptr;
        load();
        return;
    }
    // A replay that started a run keeps the tab busy until its end.
    const bool replaying = bound && !error && state == TabState::PROCESSING;
    // Binding the data has set the state to READY, so PROCESSING at this point can only come from
    // a run started after that by the initial steps. Setting the tab ready here would let commands
    // in while those steps still run.
    if (!replaying)
        _set_ready(true);
    hide_tab_is_busy_msg();
    _end_node_load(success);
    if (load_thread) {
        // Deleted through the event loop because this handler is called on the job's behalf. The
        // null pointer also tells _show_first_rows and _run_step_finished that the load is over.
        load_thread->deleteLater();
        load_thread = nullptr;
    }
    // A load that failed after its first rows were shown keeps none of
    // them (the tab manager then closes the tab).
    _load_failed_after_first_rows = !success && _first_rows_shown;
    if (_load_failed_after_first_rows)
        _drop_grid_items();
    // With a replay under way the callbacks are left for _run_step_finished, which calls them when
    // load_thread is null and some are still waiting.
    if (!replaying)
        _notify_load_finished(success);
    if (!is_deleted())
        _check_to_load_from_original_source();
    if (error)
        std::rethrow_exception(error);
}

// Tells everyone waiting for the load how it ended, each of them once.
void WSTab::_notify_load_finished(bool success)
{
    std::vector<std::function<void(bool)>> callbacks;
    // The list is emptied before the first call. A callback that registers another or starts a new
    // load then adds to a fresh list and doesn't disturb this loop.
    callbacks.swap(load_finished_callbacks);
    for (auto& callback : callbacks)
        if (callback)
            callback(success);
}

// Binds the loaded frame to the grid. The selection is cleared afterwards, because _update_tab
// restores the columns selected earlier and newly loaded data starts with none.
void WSTab::_update_data_tab_with_loaded_data()
{
    _update_tab();
    state = TabState::READY;
    clear_selection();
    _show_node_rows();
}

// The gate at the start of a user command. It shows the busy message itself, so a caller that gets
// false just returns.
bool WSTab::_ws_ready_check()
{
    if (state != TabState::READY) {
        popup_error(_busy_text(), QString(), QStringLiteral("Busy"), QString(), true);
        return false;
    }
    return true;
}

// Names the running work when it is known: with busy_what set to "Undo of Sort", a second
// paragraph says "Undo of Sort is running.". Without it the general sentence stands alone.
QString WSTab::_busy_text() const
{
    const QString busy = QStringLiteral("Worksheet is busy..");
    return busy_what.isEmpty() ? busy : busy + QStringLiteral("\n\n") + busy_what + QStringLiteral(" is running.");
}

// ---------------------------------------------------------------------------
// Step runner

void WSTab::_run_step(const StepPtr& step, bool is_undo_redo) { _run_step_list(StepList{step}, is_undo_redo, false); }

// The common path for new steps, undo, redo, edited steps and the initial replay. It records what
// is needed to go back, marks the worksheet as changed, and then hands the steps to a local job,
// the node, or both. With reset_steps the list stands for the whole history after loading; without
// it the steps are added to the existing ones.
void WSTab::_run_step_list(const StepList& step_list, bool is_undo_redo, bool reset_steps)
{
    // Actions left over from an earlier run are dropped here. A caller that wants something done
    // on success must therefore add it after this call has returned.
    _on_step_success.clear();
    const QString described = step_list.size() == 1 && step_list.front() ? step_list.front()->get_friendly_name()
                                                                         : NumberUtil::count_text(int64_t(step_list.size())) + QStringLiteral(" steps");
    // A node-only step without a node is refused before any state changes, so the unsaved mark,
    // the redo history and the column statistics stay as they are.
    const bool has_node_only_step = wsm->has_node_only_step(step_list);
    if (has_node_only_step && !wsm->node()) {
        popup_error(QStringLiteral("This advanced step can only run on a cloud node.\nPlease start a new cloud node or "
                                   "use an existing one to run this step."),
                    QString(), QStringLiteral("Node only step"));
        return;
    }
    // Taken before the lines below change anything. The old value of changed and the old step list
    // are what _restore_unsaved_mark_when_steps_unchanged compares with, and the list is copied
    // out here because before is moved away later.
    PyRunBefore before = _py_run_before(is_undo_redo);
    _unsaved_before_run = UnsavedBefore{changed, before.step_list};
    // A new step starts a new branch, so steps undone earlier can no longer be redone on top of
    // it. Undo and redo keep the history, which they have adjusted themselves before they call
    // this.
    if (!is_undo_redo) {
        clear_undo_history();
        _undo_step_list_before_run.reset();
        _undo_status.reset();
    }
    // Set before the outcome is known. If the run leaves the steps as they were, the mark is taken
    // back at the end.
    changed = true;
    // Selected columns and column widths are saved here and restored by _update_tab once the grid
    // has been rebuilt. The cached column statistics describe the old data and are dropped.
    save_selected_columns();
    _mark_data_tab_name_changed();
    store_column_widths();
    clear_col_stats_cache();
    _hide_col_stats();

    // A worksheet whose data is on its node is what the node holds: the
    // list runs there alone and the workbench then takes the node's steps
    // and its sample of the node's frame.
    const bool node_alone = has_node_only_step || wsm->data_on_node();
    busy_what = described;
    // Without node_alone the steps run here, and a worksheet that has a node queues them there as
    // well, so both sides get the same list. With node_alone no local job is started.
    if (!node_alone) {
        logger.debug(QStringLiteral("Does not have node only step. Running local only"));
        auto* job = new StepThread(main_frame(), bench_state, wsm, step_list, reset_steps,
                                   guarded_handler([this]() { _run_step_finished(); }));
        _start_job(step_thread, job, described);
        _start_py_step_run(step_list, reset_steps, std::move(before));
    }

    if (wsm->node())
        _queue_on_node(step_list, reset_steps, node_alone);
}

// Takes the "*" off again when a run changed nothing, for example a failed step on a saved
// worksheet: the steps were load and filter before and are the same after, so changed goes back to
// false.
void WSTab::_restore_unsaved_mark_when_steps_unchanged()
{
    std::optional<UnsavedBefore> before;
    // Swapping empties the member, so each record serves one run and cannot be compared with a
    // later one.
    before.swap(_unsaved_before_run);
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    if (!before || !ws || changed == before->changed)
        return;
    // The node's steps come back as new records: compared by value.
    const StepList now = ws->step_list();
    // The form with both ends of both ranges makes lists of different length unequal instead of
    // reading past the shorter one. Two null entries count as equal.
    const bool same = std::equal(now.begin(), now.end(), before->steps.begin(), before->steps.end(),
                                 [](const StepPtr& a, const StepPtr& b) { return a && b ? *a == *b : a == b; });
    if (!same)
        return;
    changed = before->changed;
    _mark_data_tab_name_changed();
}

// Finish handler of the local step job. Its order carries meaning: the tab is made ready, the
// unsaved mark is settled, the column actions and the redo history are put right, the grid is
// rebuilt, and the outcome is reported last, when the view already shows it.
void WSTab::_run_step_finished()
{
    _set_ready(true);
    const bool stop_requested = _end_py_step_run();
    _restore_unsaved_mark_when_steps_unchanged();
    // Column-view changes that belong to a step are made only once it has
    // succeeded, before the view is rebuilt from the new frame.
    std::vector<std::function<void()>> on_success;
    on_success.swap(_on_step_success);
    const std::optional<std::vector<OPResult>> results =
        step_thread ? step_thread->op_result_list : std::nullopt;
    // Actions are paired with results by position, so they run just when the counts agree. With
    // three results and one action none runs, as it could not be told which step the action
    // belongs to. With equal counts, the action of a failed step is skipped.
    if (results && results->size() == on_success.size())
        for (std::size_t i = 0; i < on_success.size(); ++i)
            if ((*results)[i].success && on_success[i])
                on_success[i]();
    // A failed undo or redo left the worksheet's steps as they were: so is
    // the redo history.
    std::optional<StepList> undo_before;
    // Undo and redo change the redo list before they run, so a failure must bring the old list
    // back. Otherwise a failed undo of "Sort" would leave it both applied and waiting to be
    // redone.
    undo_before.swap(_undo_step_list_before_run);
    const bool all_held =
        results && std::all_of(results->begin(), results->end(), [](const OPResult& r) { return r.success; });
    if (undo_before && results && !all_held)
        undo_step_list = *undo_before;
    std::optional<QString> undo_status;
    undo_status.swap(_undo_status);
    std::exception_ptr error;
    // A failure to redraw is held back until the load callbacks have been called, then thrown on.
    // It also replaces the step's own message, since each report below is made without an error.
    try {
        _update_tab();
    } catch (...) {
        error = std::current_exception();
    }
    const OPResult* stopped = nullptr;
    if (stop_requested && results)
        for (const OPResult& r : *results)
            if (!r.success && !stopped)
                stopped = &r;
    // Stopped as asked: no error box to acknowledge, the status bar says it.
    if (!error && stopped)
        show_status_bar(stopped->msg + QStringLiteral(". The worksheet is as it was before the step."));
    else if (!error && undo_status && all_held)
        show_status_bar(*undo_status);
    else if (!error)
        _display_step_op_result(results);
    // The initial steps' replay ends the load.
    if (!load_finished_callbacks.empty() && !load_thread)
        _notify_load_finished(true);
    if (error)
        std::rethrow_exception(error);
}

// One result is reported in its own words. For several, the failures are gathered into one box, so
// ten steps with two failures give one message with two lines. No list means no report, and an
// empty list counts as success.
void WSTab::_display_step_op_result(const std::optional<std::vector<OPResult>>& op_result_list)
{
    if (!op_result_list)
        return;
    if (op_result_list->size() == 1) {
        notify_op_result(op_result_list->front());
        return;
    }
    QString details;
    for (const OPResult& op_result : *op_result_list)
        if (!op_result.success)
            details += QStringLiteral("- ") + op_result.msg + QStringLiteral("\n");
    if (!details.isEmpty())
        popup_error(QStringLiteral("Some of the steps failed. \n\nPlease see details below, or check activity log for "
                                   "additional info."),
                    details);
    else
        show_status_bar(QStringLiteral("Steps completed successfully"));
}

// Replays the steps that came with open(). They are cleared before the run, so no later load can
// replay them again. The run uses reset_steps, since the list is the whole history to rebuild.
void WSTab::_run_initial_step_list()
{
    if (!initial_steps || initial_steps->empty())
        return;
    const StepList steps = *initial_steps;
    initial_steps.reset();
    _run_step_list(steps, false, true);
}

// Rebuilds the grid from the worksheet's present frame, then restores widths and selection, which
// need the new columns to exist. Statistics are shown when exactly one column is selected again.
// The tab ends up READY even when this fails, so a drawing error doesn't lock it.
void WSTab::_update_tab()
{
    try {
        wsm->refresh_col_view_stat();
        _update_grid_items();
        restore_column_widths();
        const int count = select_previously_selected_columns();
        if (count >= 1)
            _handle_column_selection();
        if (count == 1)
            display_col_stats();
    } catch (...) {
        state = TabState::READY;
        throw;
    }
    state = TabState::READY;
}

// ---------------------------------------------------------------------------
// Undo, redo, edited steps

void WSTab::on_undo()
{
    if (!_ws_ready_check())
        return;
    const WorksheetPtr ws = wsm->ws();
    const StepList step_list = ws ? ws->step_list() : StepList{};
    // Both refusals are the user's slip, as redo's is: they are not told
    // "A system error occurred".
    if (step_list.empty()) {
        notice_box->error(QStringLiteral("No Steps found to undo."), QString(), QString(), true);
        return;
    }
    if (step_list.size() == 1 && is_load_step(step_list.front()->step_type)) {
        notice_box->error(QStringLiteral("Cannot undo first data loading step."), QString(), QString(), true);
        return;
    }
    StepList steps_to_reapply;
    for (std::size_t i = 0; i + 1 < step_list.size(); ++i)
        if (!is_load_step(step_list[i]->step_type))
            steps_to_reapply.push_back(step_list[i]);
    // The snapshot is taken before the undone step is added, because _run_step_finished puts it
    // back if the undo fails.
    _undo_step_list_before_run = undo_step_list;
    undo_step_list.push_back(step_list.back());
    save_selected_columns();
    wsm->add_log(QStringLiteral("Undo: ") + step_list.back()->get_friendly_name());
    _undo_status = QStringLiteral("Undid %1").arg(step_list.back()->get_friendly_name());
    _run_step_list(steps_to_reapply, true, true);
    // Set after the call, since _run_step_list has just named the work after the steps it
    // reapplies. Undoing the sort would otherwise be announced as a run of the filter. If no run
    // was started the tab is still READY and there is nothing to name.
    if (state != TabState::READY)
        busy_what = QStringLiteral("Undo of ") + step_list.back()->get_friendly_name();
}

// Runs the last undone step on top of the present steps, without a reset. Steps come back in
// reverse order of their undoing: after undoing sort and then filter, the first redo brings back
// the filter.
void WSTab::on_redo()
{
    if (!_ws_ready_check())
        return;
    if (undo_step_list.empty()) {
        notice_box->error(QStringLiteral("No Steps found to redo."), QString(), QString(), true);
        return;
    }
    _undo_step_list_before_run = undo_step_list;
    _undo_status.reset(); // the redone step's own message is what the worksheet shows
    const StepPtr step_to_redo = undo_step_list.back();
    undo_step_list.pop_back();
    _run_step(step_to_redo, true);
    if (state != TabState::READY)
        busy_what = QStringLiteral("Redo of ") + step_to_redo->get_friendly_name();
}

// Lets the user edit the step list. The dialog works on copies of the Step records, so cancelling
// it leaves the worksheet's own records untouched.
void WSTab::on_steps()
{
    if (!_ws_ready_check())
        return;
    const WorksheetPtr ws = wsm->ws();
    StepList copies;
    for (const StepPtr& step : ws ? ws->step_list() : StepList{})
        copies.push_back(std::make_shared<Step>(*step));
    StepsDialog dialog(main_frame(), bench_state, copies);
    if (dialog.exec() != QDialog::Accepted || !dialog.change_made)
        return;
    _on_steps_edited(dialog.arr_new_steps);
}

// Applies an edited list by running all of it again with reset_steps. Readiness is checked once
// more because a modal dialog keeps processing events, and work may have begun while it was open.
// This counts as a new change, so the redo history is cleared.
void WSTab::_on_steps_edited(const StepList& arr_new_steps)
{
    if (!_ws_ready_check())
        return;
    StepList steps_to_reapply;
    for (const StepPtr& step : arr_new_steps)
        if (step && !is_load_step(step->step_type))
            steps_to_reapply.push_back(step);
    _run_step_list(steps_to_reapply, false, true);
}

// ---------------------------------------------------------------------------
// Save and export

bool WSTab::_export_running() const { return export_data_thread && export_data_thread->isRunning(); }

// Opens the save dialog in the mode named by the text; an unknown text means a plain save. The
// work is done by _on_save_dialog_ok when the user confirms. The checks come before the dialog, so
// nobody fills it in for a worksheet that cannot be saved.
void WSTab::save(const QString& mode)
{
    const SaveMode save_mode = save_mode_from_text(mode).value_or(SaveMode::SAVE);
    if (!_ws_ready_check())
        return;
    const WorksheetPtr ws = wsm->ws();
    if (!ws || !ws->df() || !ws->holds_data()) {
        popup_error(QStringLiteral("The worksheet has no data to save: its data source was not loaded."), QString(),
                    QString(), QString(), true);
        return;
    }
    if (save_dlg) // one save dialog per tab, also while it waits for the Explore tab
        return;
    // The steps are applied on the node: said before the dialog asks anything.
    if (save_mode == SaveMode::APPLY_STEPS && !node_ready_for_node_only_command(*this))
        return;
    // The dialog gets the larger of the present and the original row count. A filter that cuts
    // 5000 rows to 200 thus still passes 5000.
    const int64_t df_row_count = ws->row_count();
    const int64_t original_df_row_count = ws->original_df() ? ws->original_df()->row_count() : 0;
    // The dialog can outlive the tab while it waits for the Explore tab: its
    // OK reaches the tab only while the tab is open.
    auto answered = std::make_shared<QPointer<SaveDialog>>();
    std::function<void()> on_ok = guarded_handler([this, answered]() {
        if (*answered)
            _on_save_dialog_ok(**answered);
    });
    auto* dialog = new SaveDialog(main_frame(), bench_state, wsm, tab_id, tab_name(), save_mode,
                                  [answered, on_ok](SaveDialog& dlg) {
                                      *answered = &dlg;
                                      on_ok();
                                  },
                                  std::max(df_row_count, original_df_row_count));
    save_dlg = dialog;
    // The dialog may be deleted while exec() runs, because closing the tab rejects it and
    // schedules its deletion. The guarded pointer turns null then, where the plain one would
    // dangle.
    QPointer<SaveDialog> guard(dialog);
    dialog->exec();
    // A dialog waiting for the Explore tab's answer lives on, hidden.
    if (guard && !guard->awaiting_explore())
        guard->deleteLater();
}

// Reads the choices out of the dialog into a plain record, so that the writing code doesn't depend
// on the dialog. Working out the destination can throw, and the message is then shown and nothing
// is written.
void WSTab::_on_save_dialog_ok(SaveDialog& dialog)
{
    SaveDialogChoice choice;
    try {
        choice.output_conn_conf = dialog.output_conn_conf();
    } catch (const std::exception& e) {
        popup_error(QString::fromStdString(e.what()), QString(), QString(), QString(), true);
        return;
    }
    choice.save_mode = dialog.save_mode;
    choice.apply_steps_mode = dialog.apply_steps_mode;
    choice.input_conn_conf = dialog.input_conn_conf();
    choice.input_eng_conf = dialog.input_eng_conf;
    choice.save_secrets = dialog.save_secrets();
    _on_save_dialog_ok(choice);
}

// Chooses between saving the worksheet, exporting its data, and applying its steps to another
// source. The worksheet is saved at once in this call, while the other two run as a job. Which of
// those two it is depends on whether an input connection is given.
void WSTab::_on_save_dialog_ok(const SaveDialogChoice& dialog)
{
    const ConnConfPtr output_conn_conf = dialog.output_conn_conf;
    if (!output_conn_conf) {
        popup_error(QStringLiteral("Please select destination to save"), QString(), QString(), QString(), true);
        return;
    }
    // Nothing is written while a load, a step run or another export runs.
    if (state != TabState::READY || _export_running()) {
        popup_error(_busy_text(), QString(), QStringLiteral("Busy"), QString(), true);
        return;
    }
    // A worksheet file must be local, so any other destination is refused here. Data exports
    // further down have no such limit.
    if (dialog.save_mode) {
        if (!std::dynamic_pointer_cast<LocalFileConnConf>(output_conn_conf)) {
            popup_error(QStringLiteral("Worksheets can only be saved to a local file.\nPlease select a local file "
                                       "as destination"),
                        QString(), QString(), QString(), true);
            return;
        }
        _save_ws(output_conn_conf, dialog.save_secrets);
        return;
    }
    const ConnConfPtr input_conn_conf = dialog.input_conn_conf;
    if (dialog.apply_steps_mode && !input_conn_conf) {
        popup_error(QStringLiteral("Please select the data source to apply the steps to"), QString(), QString(),
                    QString(), true);
        return;
    }
    EngConfPtr eng_conf;
    std::optional<StepList> step_list;
    QString success_msg;
    QString error_msg;
    QString what;
    if (!input_conn_conf) {
        what = QStringLiteral("Data export to ") + FilePathUtil::file_name(output_conn_conf->friendly_desc());
        // The name written, which a "Keep Both" answer chose.
        success_msg = QStringLiteral("Data export completed: ") + output_conn_conf->friendly_desc();
        error_msg = QStringLiteral("Could not complete Data Export");
        // The export is recorded on the worksheet as a SAVE step with its destination before the
        // job starts. Applying the steps to other data records nothing here, as it leaves this
        // worksheet's data alone.
        wsm->ws()->set_export_data_step(
            std::make_shared<Step>(StepType::SAVE, StepParams{{StepParam::CONN_CONF, StepValue(output_conn_conf)}}));
    } else {
        eng_conf = dialog.input_eng_conf;
        step_list = wsm->ws()->step_list();
        what = QStringLiteral("Applying the steps to other data");
        success_msg = QStringLiteral("Completed applying steps to a new data source and saving the result");
        error_msg = QStringLiteral("Could not apply steps to a new data source");
    }
    auto* job = new ExportDataThread(main_frame(), bench_state, wsm, output_conn_conf, input_conn_conf, eng_conf,
                                     step_list, guarded_handler([this]() { _on_export_data_finished(); }),
                                     success_msg, error_msg);
    _start_job(export_data_thread, job, what);
    // A data export shows its progress and can be stopped: a file written
    // here, or a node worksheet's data written to a node file (stopping
    // that ends the node worker that writes it).
    const bool to_node_file = wsm->node() && std::dynamic_pointer_cast<NodeFileConnConf>(output_conn_conf);
    if (!input_conn_conf && (std::dynamic_pointer_cast<LocalFileConnConf>(output_conn_conf) || to_node_file))
        if (PyStepRunStatus* strip = py_step_run_status()) {
            // The stop command can be pressed after the job has been deleted, so it holds a
            // guarded pointer. requestInterruption only sets a flag, which the job has to look at,
            // so the export ends some time after the click or may still complete.
            QPointer<ExportDataThread> running = job;
            strip->start(
                what,
                [running]() {
                    if (running)
                        running->requestInterruption();
                },
                false);
        }
}

// Writes the worksheet file. The unsaved mark is taken away just on success, so after a failed
// write the tab still shows "*".
void WSTab::_save_ws(const ConnConfPtr& conn_conf_, bool include_secrets)
{
    const OPResult op_result = wsm->save_ws(conn_conf_, include_secrets);
    if (op_result.success) {
        changed = false;
        _mark_data_tab_name_changed();
    }
    notify_op_result(op_result);
}

// Reports how an export ended: stopped, failed, or written with its row count and a note when the
// rows are a sample.
void WSTab::_on_export_data_finished()
{
    _set_ready(true);
    // Read before finish() is called, since it depends on the strip still running.
    const bool stopped = _py_step_run_status && _py_step_run_status->running() && _py_step_run_status->stop_requested();
    if (_py_step_run_status && _py_step_run_status->running())
        _py_step_run_status->finish();
    if (!export_data_thread)
        return;
    // A stop that came too late to matter is not reported as one: when the export succeeded
    // anyway, the file exists and the normal message with its row count follows.
    if (stopped && !export_data_thread->op_result.success) {
        show_status_bar(QStringLiteral("The data export was stopped; the file was not written."));
        return;
    }
    const std::optional<int64_t> rows = export_data_thread->rows_written;
    // Success without a row count falls back to the job's general message, since the text below
    // needs the number.
    if (!export_data_thread->op_result.success || !rows) {
        notify_thread_result(export_data_thread, true);
        return;
    }
    // What was written, and whether it was the whole source.
    QString msg = QStringLiteral("%1 rows written to %2.")
                      .arg(NumberUtil::count_text(*rows), export_data_thread->output_conn_conf->file_path);
    // A node's export wrote the node's rows, which it counted.
    const bool node_data = wsm && wsm->data_on_node();
    const QString note = worksheet_sample_note(wsm ? wsm->ws() : nullptr, wsm && wsm->node(), false,
                                               node_data ? wsm->node_row_count() : std::nullopt);
    if (!note.isEmpty())
        msg += QLatin1Char(' ') + note;
    notify_op_result(OPResult::make_success(msg), true, false, export_data_thread->success_msg);
}

// ---------------------------------------------------------------------------
// Activity log

void WSTab::on_activity_log()
{
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    if (!ws)
        return;
    ActivityLogDialog dialog(main_frame(), bench_state, ws->get_activity_text(false));
    if (dialog.exec() != QDialog::Accepted || !dialog.save_clicked)
        return;
    _save_activity_log();
}

// Asks for a file name and writes the log there as Markdown or plain text, depending on the name's
// ending. False covers a cancelled dialog as well as a failure; a file that could not be opened or
// written is reported to the user first.
bool WSTab::_save_activity_log()
{
    QString selected_filter = QStringLiteral("Text File (*.txt)");
    const QString path = FileDialogs::get_save_file_name(nullptr, QString(), QString(),
                                                         QStringLiteral("Text File (*.txt);;Markdown (*.md)"),
                                                         &selected_filter);
    if (path.isEmpty())
        return false;
    const QString name = QFileInfo(path).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // Takes the ending with its dot: "run.md" has the dot at 3 and gives ".md". A name such as
    // ".md", with the dot at 0, or "run.", with the dot at the end, gives none and is written as
    // plain text.
    const QString file_type = (dot > 0 && dot < name.size() - 1) ? name.mid(dot) : QString();
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    if (!ws)
        return false;
    const QString file_text = ws->get_activity_text(file_type == QLatin1String(".md"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        popup_error(QStringLiteral("Could not save activity log to ") + path, file.errorString());
        return false;
    }
    const QByteArray bytes = file_text.toUtf8();
    // Compared with the size of the UTF-8 bytes and not with the length of the text, because one
    // character can take several bytes: "é" counts as one character but two bytes.
    if (file.write(bytes) != bytes.size()) {
        popup_error(QStringLiteral("Could not save activity log to ") + path, file.errorString());
        return false;
    }
    file.close();
    show_status_bar(QStringLiteral("Saved activity log to ") + path);
    return true;
}

// ---------------------------------------------------------------------------
// Replacement on another node or sampling

ConnConfPtr WSTab::_original_conn_conf() const
{
    // For a worksheet reopened from its file, conn_conf names that file while the load step names
    // the source the data first came from. The source is preferred, and conn_conf serves when
    // there is no worksheet or no such step.
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    const ConnConfPtr load_conf = ws ? ws->load_step_conn_conf() : nullptr;
    return load_conf ? load_conf : conn_conf;
}

// Goes by the original source, so a worksheet file stored locally can still be connected when its
// data came from elsewhere.
bool WSTab::_cloud_connect_available() const { return _original_conn_conf()->conn_type() != LVXConn::LOCAL_FILE; }

// Stricter than the check above: a node file can be sampled anew on its node, but the worksheet
// cannot be moved to a different one.
bool WSTab::_cloud_connect_change_available() const
{
    const LVXConn kind = _original_conn_conf()->conn_type();
    return kind != LVXConn::LOCAL_FILE && kind != LVXConn::NODE_FILE;
}

// The steps after the load, to be replayed in a replacement tab: load, filter, sort gives filter,
// sort. There is no list when nothing follows the load or when the first step is not a LOAD.
std::optional<StepList> WSTab::_get_existing_steps() const
{
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    if (!ws)
        return std::nullopt;
    const StepList step_list = ws->step_list();
    if (step_list.size() < 2 || step_list.front()->step_type != StepType::LOAD)
        return std::nullopt;
    return StepList(step_list.begin() + 1, step_list.end());
}

// After a load, offers to fetch the data again from its original source when the tab was opened
// from something else, such as a saved worksheet file. Accepting leads to the cloud dialog, where
// node and sampling are chosen.
void WSTab::_check_to_load_from_original_source()
{
    const ConnConfPtr original = _original_conn_conf();
    // No offer for a local file's worksheet: its Yes could only lead to
    // "Cloud connect is not available for local file".
    if (!original || !conn_conf || *conn_conf == *original || !_cloud_connect_available())
        return;
    // A source whose read the user declined when the worksheet file opened
    // is not offered again: reloading would run that read unasked.
    for (const StepPtr& s : wsm->withheld_file_steps()) {
        const ConnConfPtr declined = s->step_params.value(StepParam::CONN_CONF).to_conn_conf();
        if (declined && *declined == *original)
            return;
    }
    QString message = QStringLiteral("Would you like to re-load data from its original source?\n\n")
                      + LVXConnNames::get_name(original->conn_type()) + QStringLiteral(": ")
                      + original->friendly_long_desc();
    // A query the file stores is shown as it would run until it is approved.
    const Step source(StepType::LOAD, StepParams{{StepParam::CONN_CONF, StepValue(original->clone())}});
    // A query that the user has not approved is printed in the question, and the default button
    // becomes No, so pressing Enter doesn't run it.
    const bool unseen_query = source.reads_database() && !_stored_query_approved(source);
    if (unseen_query)
        message += QStringLiteral("\n\nThe file stores this query, which would run:\n\n") + _stored_query_text(source);
    const auto answer = notice_box->question(message, QString(), QStringLiteral("Load data from its original source?"),
                                             QMessageBox::Yes | QMessageBox::No,
                                             unseen_query ? QMessageBox::No : QMessageBox::Yes);
    if (answer && *answer == QMessageBox::Yes) {
        // The approval is stored before the dialog opens, so the same query is not put to the user
        // again when it is read.
        if (unseen_query)
            _approve_stored_queries({std::make_shared<Step>(source)});
        _on_cloud_connect_clicked();
    }
}

// Asks for a node and sampling settings and requests a replacement tab when either differs from
// the present ones. An unchanged choice ends without a reload.
void WSTab::_on_cloud_connect_clicked()
{
    if (!_cloud_connect_available()) {
        notice_box->error(QStringLiteral("Cloud connect is not available for local file"));
        return;
    }
    const WebSocketClientPtr client = wsm->webs_client();
    const std::optional<int> worker_id = client ? std::optional<int>(client->worker_id()) : std::nullopt;
    // Started before the dialog opens so that the figures can arrive while it is on screen; the
    // job's handler then refreshes it through cloud_connect_dlg.
    _start_refresh_node_memory_stat_thread();
    const SamplingSettingsPtr current = sampling_settings();
    auto* dialog = new CloudConnectDialog(tab_widget, bench_state,
                                          current ? current->copy() : std::make_shared<SamplingSettings>(),
                                          wsm->node(), worker_id);
    // A worksheet without a node (one reopened from its file) is offered
    // the node chosen in the workbench.
    if (!wsm->node())
        dialog->preselect_node(bench_state->current_ready_node());
    cloud_connect_dlg = dialog;
    QPointer<CloudConnectDialog> guard(dialog);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    if (!guard || is_deleted()) // closed with its tab meanwhile
        return;
    // Releases the dialog on each way out below. It is set up after the check for a closed tab,
    // because in that case delete_() has already rejected the dialog and scheduled its deletion.
    struct Drop {
        QPointer<CloudConnectDialog>& dlg;
        ~Drop()
        {
            if (dlg)
                dlg->deleteLater();
            dlg = nullptr;
        }
    } drop{cloud_connect_dlg};
    if (!accepted)
        return;
    CloudNodePtr node_to_use = node;
    const CloudNodePtr selected_node = dialog->get_selected_node();
    if (selected_node && selected_node != wsm->node()) {
        // The first node of a worksheet without one is no change of node.
        if (wsm->node() && !_cloud_connect_change_available()) {
            notice_box->error(QStringLiteral("Can not change cloud node for a local file or node file"));
            return;
        }
        node_to_use = selected_node;
    }
    const SamplingSettingsPtr chosen = dialog->get_selected_sampling_settings();
    // When the worksheet has no settings yet, any chosen ones count as a change. Otherwise they
    // are compared by value, so confirming the same numbers reloads nothing.
    const bool sampling_changed = chosen && !(current && *current == *chosen);
    if (node_to_use == node && !sampling_changed)
        return;
    // Reached when the sampling was changed but neither the tab nor the dialog supplies a node.
    if (!node_to_use) {
        notice_box->error(QStringLiteral("Please select a cloud node to read the data from."), QString(), QString(),
                          true);
        return;
    }
    _resample(node_to_use, chosen ? chosen : current);
}

// Starts at most one such job at a time; a request made while one is running is dropped. A
// worksheet without a node has nothing to ask about.
void WSTab::_start_refresh_node_memory_stat_thread()
{
    if (!wsm->node())
        return;
    if (refresh_memory_stat_thread && refresh_memory_stat_thread->isRunning())
        return;
    // The handler is told which job ended: a newer one may hold the slot
    // by the time the ended one's handler runs.
    auto ended = std::make_shared<QPointer<RefreshMemoryStatThread>>();
    auto* job = new RefreshMemoryStatThread(tab_widget, bench_state, wsm,
                                            guarded_handler([this, ended]() { _refresh_node_memory_stat_thread_finished(*ended); }));
    *ended = job;
    _take_job(refresh_memory_stat_thread, job);
    job->start();
}

// Clears the slot just when it still holds the job that ended, so a newer job is not forgotten.
// The dialog may have been closed in the meantime, in which case the result is dropped and the job
// is still deleted.
void WSTab::_refresh_node_memory_stat_thread_finished(RefreshMemoryStatThread* job)
{
    if (!job)
        return;
    if (refresh_memory_stat_thread == job)
        refresh_memory_stat_thread = nullptr;
    if (job->has_op_result && job->op_result.success && cloud_connect_dlg)
        cloud_connect_dlg->refresh_ui();
    job->deleteLater();
}

// Does not reload this tab but signals that it should be replaced, passing the node, a changed
// copy of the source connection and the steps to replay there.
void WSTab::_resample(const CloudNodePtr& node_, const SamplingSettingsPtr& sampling_settings_)
{
    const std::optional<StepList> steps = _get_existing_steps();
    // The request carries its own copy: this tab's configuration stays as it
    // is, also when no new tab is made.
    const ConnConfPtr new_conn_conf = _original_conn_conf()->clone();
    // The two sizes go to differently named fields: the node's sample size becomes sample_size and
    // the workbench's becomes sample_size_app. Swapping them would load the wrong amount on each
    // side.
    new_conn_conf->sampling_method = sampling_settings_->sampling_technique;
    new_conn_conf->sample_size_app = sampling_settings_->sample_size_app;
    new_conn_conf->sample_size = sampling_settings_->sample_size_node;
    signals_()->on_replace_sheet_view(tab_id, tab_name(), node_, new_conn_conf, sampling_settings_->create_eng_conf(),
                                      sampling_settings_, steps.value_or(StepList{}));
}

// ---------------------------------------------------------------------------
// Closing

void WSTab::_make_clean_up_job(const QString& failure_prefix)
{
    // The job and its finish handler share ownership of the manager, so it stays alive after the
    // tab has let go of its own pointer. The handler releases its share once the outcome has been
    // logged.
    std::shared_ptr<WorksheetManager> held = wsm;
    auto* job = new CleanUpThread(main_frame(), bench_state, held);
    QPointer<CleanUpThread> job_ptr(job);
    // The finish handler belongs to the job, not to the tab: the tab is
    // usually deleted before the node answers.
    QObject::connect(job, &QThread::finished, job, [job_ptr, held, failure_prefix]() mutable {
        if (job_ptr && !job_ptr->op_result.success)
            log_manager_glbl().get_logger().warning(failure_prefix + job_ptr->op_result.msg);
        held.reset();
        if (job_ptr)
            job_ptr->deleteLater();
    });
    clean_up_thread = job;
}

// Takes the tab apart before the object itself is deleted. Dialogs go first, then the clean-up job
// is started, the grid is detached, the worksheet is released, and the base class stops the
// registered jobs at the end.
void WSTab::delete_()
{
    // A save dialog waiting for the Explore tab, or a dialog still shown,
    // goes with its tab.
    for (QDialog* dialog : {static_cast<QDialog*>(save_dlg.data()), static_cast<QDialog*>(cloud_connect_dlg.data()),
                            static_cast<QDialog*>(predict_dlg.data())}) {
        if (!dialog)
            continue;
        // Rejecting makes a running exec() return, so the code waiting behind it gets control back
        // and finds its guard empty or the tab marked as deleted.
        dialog->reject();
        dialog->deleteLater();
    }
    save_dlg = nullptr;
    cloud_connect_dlg = nullptr;
    predict_dlg = nullptr;
    // The clean-up job ends the node worker; it holds the worksheet manager
    // until it has finished and reports to the log, not to this tab, which
    // may be gone by then.
    if (!clean_up_thread && wsm)
        _make_clean_up_job(QStringLiteral("Could not clean up node after worksheet is closed. Msg: "));
    // A QThread that has finished can be started again, so both states are tested. A job that is
    // running or done is left alone, and the node is cleaned up once.
    if (clean_up_thread && !clean_up_thread->isRunning() && !clean_up_thread->isFinished())
        clean_up_thread->start();

    // The grid goes before the worksheet, because the model displays the worksheet's frame and the
    // view must not ask for cells of a frame that has been released.
    _drop_grid_items();
    // From here on the checks for table_view skip the view, in the destructor as well as in
    // handlers that still arrive.
    if (ui)
        ui->table_view = nullptr;
    // Just the worksheet is released. The manager stays, since the clean-up job and any running
    // jobs still hold it, and wsm->ws() is null for whoever asks from now on.
    if (wsm) {
        if (const WorksheetPtr ws = wsm->ws()) {
            ws->delete_();
            wsm->set_ws(nullptr);
        }
    }
    col_stats_cache_list.clear();
    // A load under way stops: nothing of it is kept.
    if (load_thread)
        load_thread->cancel();
    // Finish handlers of this tab do nothing from here on; running jobs are
    // asked to stop and keep the worksheet manager while they run.
    Tab::delete_();
}
