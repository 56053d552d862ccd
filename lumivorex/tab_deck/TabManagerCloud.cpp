// The cloud node console and the tool-bar node chooser.
#include "lumivorex/tab_deck/TabManager.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/node_common/CloudNodeSelect.h"
#include "lumivorex/node_console/CloudTab.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/source_browser/ExploreTab.h"

#include <QAction>
#include <QTabWidget>
#include <QToolBar>

Tab* TabManager::_node_console_tab() const { return single_node_console; }

// Runs its body until one open() succeeds: a failed open leaves single_node_console null, so the
// next call tries again.
void TabManager::_prepare_node_console(bool show_immediately)
{
    if (single_node_console)
        return;
    // The console's own id is fixed, yet the counter still moves on: from its initial 1 to 2 if
    // nothing has raised it before.
    ++last_tab_id;
    std::unique_ptr<CloudTab> tab =
        Tab::create<CloudTab>(AppDef::TAB_ID_CLOUD, QStringLiteral("Cloud Nodes"), bench_state, TabState::READY);
    if (!tab->open()) {
        tab->delete_();
        return;
    }
    // Taken before the move, which empties `tab`; the registry owns the console and this pointer
    // only observes it.
    single_node_console = tab.get();
    add_tab(std::move(tab));
    // add_tab shows the page by default, so a hidden start means closing it again straight away.
    if (!show_immediately)
        close_tab(single_node_console);
}

void TabManager::on_cloud()
{
    _prepare_node_console(true);
    // Still null when the console could not be opened; _display_singleton_tab would throw on null.
    if (single_node_console)
        _display_singleton_tab(single_node_console);
}

void TabManager::_on_create_new_node()
{
    on_cloud();
    if (single_node_console)
        single_node_console->on_launch();
}

void TabManager::_prepare_cloud_node_select_tool_bar()
{
    if (single_cloud_node_select)
        return;
    // The chooser needs the cloud manager alone: the state's own, with no
    // node client of the manager's made just to hand it over.
    single_cloud_node_select = new CloudNodeSelect(main_frame(), bench_state->cloud_manager, bench_state);
    // A tool bar shows and hides an added widget through its action, hence the action is kept.
    single_cloud_node_select_action = bench_state->toolbar->addWidget(single_cloud_node_select);
    single_cloud_node_select->refresh_cloud_nodes();
}

void TabManager::_prepare_cloud_node_select_tool_bar_visibility()
{
    if (!single_cloud_node_select_action)
        return;
    Tab* current = get_current_tab();
    // Without the first test, no current tab and no Explore tab would compare equal as nulls and
    // show the chooser.
    single_cloud_node_select_action->setVisible(current && current == static_cast<Tab*>(single_explore_tab));
}

void TabManager::_on_cloud_nodes_changed()
{
    // A change before the chooser exists needs no note, as its creation refreshes the list.
    if (single_cloud_node_select)
        single_cloud_node_select->refresh_cloud_nodes();
}
