/*
 * Runs a graph tab from the dialog to the drawn figure and its clean-up. open() asks for the
 * layers, starts a GraphDrawerThread and waits in a local event loop until the thread ends or the
 * user cancels. The worker fills the shared axes; the finish handler then renders them on the
 * canvas and wakes the waiting loop through _on_drawing_ended. The navigation tool bar belongs to
 * the main window, so it is added after a success, shown and hidden with the tab's focus, and
 * deleted by hand.
 */
#include "lumivorex/plot_view/GraphTab.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/plot_view/GraphDrawerThread.h"
#include "lumivorex/plot_view/PlotAxes.h"
#include "lumivorex/plot_view/PlotCanvas.h"
#include "lumivorex/plot_view/PlotNavToolBar.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/ui/Ui_GraphDialog.h"

#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QMainWindow>
#include <QProgressDialog>
#include <QVBoxLayout>

using lumivorexcore::Err;

namespace {
// An upper limit for the message; it is cleared as soon as the wait is over.
constexpr int DRAWING_STATUS_MSECS = 60000;
// A drawing that ends sooner shows no progress box.
constexpr int PROGRESS_DELAY_MSECS = 400;
}

GraphTab::GraphTab(const ConstructionKey& key, int tab_id_, const QString& tab_name_, AppState* bench_state_,
                   lumivorexcore::DataFramePtr df_, const QString& parent_tab_name_, const QStringList& column_list_,
                   const QStringList& type_list_, const QStringList& selected_col_list_, const QString& tool_tip_,
                   TabState state_)
    : Tab(key, tab_id_, tab_name_, bench_state_, tool_tip_, state_), df(std::move(df_)),
      parent_tab_name(parent_tab_name_), column_list(column_list_), type_list(type_list_),
      selected_col_list(selected_col_list_)
{
    _register_thread_member(QStringLiteral("graph_drawer_thread"), graph_drawer_thread);
}

GraphTab::~GraphTab()
{
    // delete_() may have deleted the tool bar before; the guarded pointer is then null and nothing
    // is deleted twice.
    if (nav_toolbar)
        delete nav_toolbar.data();
}

void GraphTab::_create_actions() {}

void GraphTab::_create_widgets()
{
    // Style and settings are put in place before the figure and its axes are made below.
    if (bench_state->is_dark_mode)
        PlotStyle::use(QStringLiteral("dark_background"));
    PlotStyle::set_rc(QStringLiteral("agg.path.chunksize"), qint64(AppDef::GRAPH_RENDER_CHUNK_SIZE));

    // The base's page already is a plain widget in the tab holder with no
    // margins, named after the tab id: the figure goes on it.
    vbox_layout = new QVBoxLayout(tab_widget);
    vbox_layout->setContentsMargins(0, 0, 0, 0);
    figure = std::make_shared<PlotFigure>(AppDef::GRAPH_FIG_SIZE_WIDTH, AppDef::GRAPH_FIG_SIZE_HEIGHT);
    figure_canvas = new PlotCanvas(figure, tab_widget);
    vbox_layout->addWidget(figure_canvas);
    // Its parent is the main window and not the tab's page, so it does not go away with the page.
    nav_toolbar = new PlotNavToolBar(figure_canvas, main_frame());
    nav_toolbar->setVisible(false);
    ax = figure->add_subplot();
}

std::optional<QIcon> GraphTab::icon() const { return icons()->graph_icon(); }

// Returns false when the dialog is dismissed, has no layers, or the drawing fails or is cancelled;
// exceptions are logged and shown here and do not reach the caller.
bool GraphTab::open(const std::optional<QVariantMap>& open_dict)
{
    Q_UNUSED(open_dict);
    try {
        GraphDialog dialog(main_frame(), bench_state, parent_tab_name, column_list, type_list, selected_col_list);
        // Lets the dialog test its layers against the columns before it is accepted. The lambda
        // holds the frame itself, not the tab.
        dialog.layer_check = [frame = df](const GraphLayerList& layers) {
            return GraphDrawerThread::check_layers(frame, layers);
        };
        if (dialog.exec() != QDialog::Accepted || dialog.arr_layer.empty())
            return false;
        display_legend = dialog.ui->displayLegendCheckBox->isChecked();
        graph_title = dialog.ui->titleLineEdit->text();
        ax->set_title(graph_title);
        layer_struct = dialog.arr_layer;
        if (!_draw_graph_and_wait())
            return false;
        // Reached only after a successful drawing. The flag tells gained_focus() that the tool bar
        // may be shown.
        main_frame()->addToolBar(nav_toolbar);
        _toolbar_added = true;
        set_main_frame_toolbar_settings_action_visibility(false);
        return true;
    } catch (...) {
        const QString details = Err::get_err_traceback();
        logger.error(QStringLiteral("Could not create graph"), true);
        popup_error(QStringLiteral("Could not create graph"), details);
        return false;
    }
}

void GraphTab::_draw_graph()
{
    auto* job = new GraphDrawerThread(main_frame(), bench_state, df, figure_canvas, ax, display_legend, layer_struct,
                                      guarded_handler([this]() { _draw_graph_finished(); }), QString(),
                                      QStringLiteral("Could not draw graph"));
    // Stored before start(), because the finish handler and the Cancel button find the job through
    // this member.
    graph_drawer_thread = job;
    job->start();
    state = TabState::PROCESSING;
}

bool GraphTab::_draw_graph_and_wait()
{
    // The window stays responsive while the data is read and thinned in the
    // drawing thread; the tab is shown only once there is a graph in it.
    QEventLoop waiting;
    // quit() has no effect on a loop that is not running yet, so this flag records an end that
    // comes before exec() and the wait is then skipped.
    bool ended = false;
    // The handler refers to local variables, so it must be reset before this method returns.
    _on_drawing_ended = [&waiting, &ended]() {
        ended = true;
        waiting.quit();
    };
    show_status_bar(QStringLiteral("Drawing the graph..."), DRAWING_STATUS_MSECS);
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    // A drawing that takes a while shows a busy box whose Cancel gives up
    // the graph: the worker is asked to stop and the tab is not made.
    QProgressDialog progress(QStringLiteral("Drawing the graph..."), QStringLiteral("Cancel"), 0, 0, main_frame());
    progress.setWindowTitle(QStringLiteral("Graph"));
    progress.setWindowModality(Qt::WindowModal);
    // A range of 0 to 0 makes the box a busy indicator. Reset and close are left to this method,
    // which hides the box itself.
    progress.setAutoReset(false);
    progress.setAutoClose(false);
    progress.setMinimumDuration(PROGRESS_DELAY_MSECS);
    progress.setValue(0); // starts the delay
    bool cancelled = false;
    // With the loop as context object, the connection ends when the loop is destroyed.
    QObject::connect(&progress, &QProgressDialog::canceled, &waiting, [this, &waiting, &cancelled]() {
        cancelled = true;
        if (graph_drawer_thread)
            graph_drawer_thread->requestInterruption();
        waiting.quit();
    });
    _draw_graph();
    if (!ended)
        waiting.exec();
    // hide() is used because closing a QProgressDialog emits canceled.
    progress.hide();
    QGuiApplication::restoreOverrideCursor();
    // After a cancel the worker may end later; with no handler set, its result goes through
    // notify_thread_result() and does not touch the destroyed loop.
    _on_drawing_ended = nullptr;
    if (LVXStatusBar* bar = statusbar())
        bar->clearMessage();
    const GraphDrawerThread* job = graph_drawer_thread;
    // A cancel counts only if the drawing had not ended; if both happened, the job's own result
    // decides.
    if (cancelled && !ended) {
        show_status_bar(QStringLiteral("Graph cancelled"));
        return false;
    }
    if (job && job->op_result.success)
        return true;
    // The general text covers a job that is gone or that left no reason.
    const QString reason = job && !job->failure_reason.isEmpty() ? job->failure_reason
                                                                 : QStringLiteral("the drawing did not finish");
    popup_error(QStringLiteral("Could not draw graph: %1").arg(reason), QString(), QString(), QString(), true);
    return false;
}

void GraphTab::_draw_graph_finished()
{
    GraphDrawerThread* job = graph_drawer_thread;
    if (job && job->op_result.success && figure_canvas) {
        // Rendering happens here and not in the worker, since widgets may be used in the GUI
        // thread only.
        figure_canvas->draw();
        figure_canvas->setVisible(true);
    }
    state = TabState::READY;
    // While open() waits, it reports the failure itself; otherwise the result is reported here, so
    // the user is told once.
    if (_on_drawing_ended)
        _on_drawing_ended();
    else if (job)
        notify_thread_result(job);
}

void GraphTab::gained_focus()
{
    Tab::gained_focus();
    set_main_frame_toolbar_settings_action_visibility(false);
    // A tool bar that never went into the tool-bar area stays hidden: there
    // is nothing drawn to navigate.
    if (nav_toolbar && _toolbar_added)
        nav_toolbar->setVisible(true);
}

void GraphTab::lost_focus()
{
    set_main_frame_toolbar_settings_action_visibility(true);
    if (nav_toolbar)
        nav_toolbar->setVisible(false);
}

void GraphTab::delete_()
{
    // Copied before the base class clean-up, so the job can still be examined after it.
    const QPointer<GraphDrawerThread> job = graph_drawer_thread;
    Tab::delete_();
    // A job that has ended is released here; one still running deletes itself
    // when it ends and keeps the axes it draws into alive until then.
    const bool still_drawing = job && job->isRunning();
    if (job && !still_drawing)
        job->deleteLater();
    try {
        if (nav_toolbar) {
            if (QMainWindow* win = main_frame())
                win->removeToolBar(nav_toolbar);
            // removeToolBar() takes the bar out of the window's layout but does not delete it.
            delete nav_toolbar.data();
        }
        if (ax) {
            // A running worker still writes into these axes, so they are not cleared under it;
            // only this tab's reference is dropped.
            if (!still_drawing)
                ax->clear();
            ax.reset();
        }
        if (figure_canvas)
            figure_canvas->close();
        // With the pointer null, _draw_graph_finished() skips the rendering.
        figure_canvas = nullptr;
    } catch (...) {
        logger.debug(QStringLiteral("Could not clear graph"), true);
    }
}
