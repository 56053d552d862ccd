// The Explore tab and the explore round trip.
#include "lumivorex/tab_deck/TabManager.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/source_browser/ExploreTab.h"
#include "lumivorex/source_contract/ExploreTask.h"

#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QTabWidget>

using namespace lumivorexcore;

void TabManager::_display_singleton_tab(Tab* tab)
{
    const bool is_explore = tab && tab == static_cast<Tab*>(single_explore_tab);
    const bool is_console = tab && tab == _node_console_tab();
    if (!is_explore && !is_console)
        throw LVXException(QStringLiteral("Unknown singleton tab type"));
    if (tab->is_hidden_tab || tab_holder()->indexOf(tab->tab_widget.data()) < 0) {
        tab->is_hidden_tab = false;
        if (is_explore) {
            tab_holder()->insertTab(0, tab->tab_widget.data(), bench_state->icons->explore_icon(), tab->tab_name());
        } else {
            // The console stands right after the Explore tab.
            const bool explore_shown = single_explore_tab && !static_cast<Tab*>(single_explore_tab)->is_hidden_tab &&
                                       tab_holder()->indexOf(static_cast<Tab*>(single_explore_tab)->tab_widget.data()) == 0;
            tab_holder()->insertTab(explore_shown ? 1 : 0, tab->tab_widget.data(), bench_state->icons->cloud_icon(),
                                    tab->tab_name());
        }
    }
    tab_holder()->setCurrentWidget(tab->tab_widget.data());
}

void TabManager::_prepare_explore_tab(const ExploreTaskPtr& explore_task)
{
    // The node console comes first, hidden, so that its regions and node list
    // load from the first request on; one whose open failed is tried again.
    _prepare_node_console(false);
    if (single_explore_tab)
        return;
    ++last_tab_id;
    std::unique_ptr<ExploreTab> tab;
    try {
        tab = ExploreTab::make(AppDef::TAB_ID_EXPLORE, QStringLiteral("Explore"), bench_state, explore_task);
    } catch (...) {
        logger.error(QStringLiteral("Could not create the Explore tab"), true);
        return;
    }
    if (!tab->open()) {
        tab->delete_();
        return;
    }
    single_explore_tab = tab.get();
    add_tab(std::move(tab));
}

void TabManager::on_explore(const ExploreTaskPtr& explore_task, std::optional<LVXConn> default_conn_type)
{
    ExploreTaskPtr task = explore_task;
    if (!task)
        task = std::make_shared<ExploreTask>(ExploreMode::LOAD, std::nullopt, nullptr, std::nullopt, std::nullopt,
                                             std::nullopt, default_conn_type);
    // A task that borrows the tab notes how the user's own load task left it.
    if (task->mode == ExploreMode::LOAD)
        _explore_tab_before.reset();
    else if (!_explore_tab_before) {
        ExploreTabBefore before;
        if (single_explore_tab && single_explore_tab->explore_task &&
            single_explore_tab->explore_task->mode == ExploreMode::LOAD) {
            before.task = single_explore_tab->explore_task;
            before.shown = !single_explore_tab->is_hidden_tab &&
                           tab_holder()->indexOf(single_explore_tab->tab_widget.data()) >= 0;
        }
        _explore_tab_before = before;
    }
    _prepare_explore_tab(task);
    if (!single_explore_tab)
        return;
    single_explore_tab->explore_result = nullptr;
    if (single_explore_tab->explore_task != task)
        single_explore_tab->update_explore_task(task);
    _display_singleton_tab(single_explore_tab);
}

void TabManager::_on_start_explore_task(const ExploreTaskPtr& explore_task) { on_explore(explore_task); }

void TabManager::_on_explore_task_finished(const ExploreTaskPtr& explore_task, const ExploreResultPtr& explore_result)
{
    if (!explore_task || !explore_result)
        return;
    if (!explore_result->cancelled) {
        if (!explore_result->conn_conf)
            throw LVXException(QStringLiteral("An explore result without a connection configuration"));
        if (explore_task->tab_id) {
            _on_display_tab(*explore_task->tab_id);
        } else {
            const ConnConfPtr& conn_conf = explore_result->conn_conf;
            const QString tab_name = std::dynamic_pointer_cast<LocalFileConnConf>(conn_conf)
                                         ? generate_tab_name_from_file_path(conn_conf->file_path)
                                         : _get_session_unique_tab_name(conn_conf->friendly_desc());
            std::unique_ptr<WSTab> tab = create_sheet_view(conn_conf, tab_name, explore_result->node,
                                                           explore_result->eng_conf, explore_result->sampling_settings);
            // At the tab limit (told by create_sheet_view) the answer goes no
            // further: the Explore tab stays as it is and no handler runs.
            if (!tab)
                return;
            _open_and_add_sheet_view(std::move(tab), QString());
        }
    }
    std::optional<ExploreTabBefore> before;
    if (explore_task->mode != ExploreMode::LOAD)
        before.swap(_explore_tab_before);
    if (before && before->shown && before->task && single_explore_tab) {
        // Back in its place with the user's load task; the borrowing tab
        // comes back also after a cancel.
        single_explore_tab->update_explore_task(before->task);
        single_explore_tab->explore_result = nullptr;
        Tab* explore = single_explore_tab;
        if (explore_result->cancelled && explore_task->tab_id && get_current_tab() == explore)
            _on_display_tab(*explore_task->tab_id);
        // Still shown (no tab to go back to): its tool bar is the load task's.
        if (get_current_tab() == explore) {
            explore->lost_focus();
            explore->reset_toolbar_actions();
            explore->gained_focus();
        }
    } else if (single_explore_tab && (explore_result->cancelled || explore_task->mode != ExploreMode::LOAD)) {
        remove_tab(single_explore_tab);
    }
    if (explore_task->task_complete_handler)
        explore_task->task_complete_handler(explore_task, explore_result);
}
