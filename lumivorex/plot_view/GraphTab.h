#pragma once
#include "lumivorex/dialog_pack/GraphDialog.h"
#include "lumivorex/tab/Tab.h"

#include "lumivorexcore/fwd.h"

#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

class GraphDrawerThread;
class PlotAxes;
class PlotCanvas;
class PlotFigure;
class PlotNavToolBar;
class QVBoxLayout;

// A tab showing one figure drawn from a worksheet's frame with the layers the
// user composes in GraphDialog. open() runs the dialog, whose layers are
// checked as they are added, and draws in the drawing thread; the finish
// handler renders the figure. A graph that cannot be drawn leaves no tab. While the tab is current its
// navigation tool bar stands in the main window's tool-bar area and the main
// tool bar's Settings, Help and About entries are hidden. The frame is a
// snapshot shared with the worksheet and only read. GUI thread only.
class GraphTab : public Tab {
public:
    GraphTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
             lumivorexcore::DataFramePtr df, const QString& parent_tab_name, const QStringList& column_list,
             const QStringList& type_list, const QStringList& selected_col_list, const QString& tool_tip = QString(),
             TabState state = TabState::UNKNOWN);
    ~GraphTab() override;

    // Runs the dialog; false when it was cancelled or the graph could not be
    // made (the user was told), so the tab is to be thrown away.
    bool open(const std::optional<QVariantMap>& open_dict = std::nullopt) override;
    void delete_() override;
    void gained_focus() override;
    void lost_focus() override;
    std::optional<QIcon> icon() const override;

    const lumivorexcore::DataFramePtr df;
    const QString parent_tab_name;
    const QStringList column_list;
    const QStringList type_list;
    const QStringList selected_col_list;
    bool display_legend = true;
    GraphLayerList layer_struct;
    QString graph_title;

    QPointer<QVBoxLayout> vbox_layout;
    std::shared_ptr<PlotFigure> figure;
    QPointer<PlotCanvas> figure_canvas;
    QPointer<PlotNavToolBar> nav_toolbar;
    std::shared_ptr<PlotAxes> ax;
    QPointer<GraphDrawerThread> graph_drawer_thread;

    void _draw_graph();
    void _draw_graph_finished();
    // Draws the layers and waits, the events going on, until the drawing
    // ends; false after the reason of a failure was shown, or when the user
    // cancelled the drawing in its progress box.
    bool _draw_graph_and_wait();

protected:
    void _create_widgets() override;
    void _create_actions() override;

private:
    // True once open() put the navigation tool bar in the main window.
    bool _toolbar_added = false;
    // Set while _draw_graph_and_wait waits: ends the wait.
    std::function<void()> _on_drawing_ended;
};
