// The tab manager's web page tabs: plain pages, node service pages and the
// documentation.
#include "lumivorex/tab_deck/TabManager.h"

#include "lumivorex/browser_view/ExtSvcTab.h"
#include "lumivorex/browser_view/HelpTab.h"
#include "lumivorex/browser_view/WebPageTab.h"
#include "lumivorex/shared/AppDef.h"

#include <QTabWidget>

using namespace lumivorexcore;

namespace {

// A plain web page tab (the base class's constructor is protected).
class PlainWebPageTab : public WebPageTab {
public:
    // Callers of Tab::create leave the key out: create supplies it as the first argument, so it
    // must stay first here.
    PlainWebPageTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
                    const QString& web_url)
        : WebPageTab(key, tab_id, tab_name, bench_state, web_url)
    {
    }
};

} // namespace

// Opens the tab: shown and current on success, deleted unshown otherwise.
static void open_web_tab(TabManager& manager, std::unique_ptr<Tab> tab)
{
    // Taken before the move: the unique pointer is empty afterwards, while the page is still
    // needed to make it current.
    Tab* raw = tab.get();
    if (!raw->open()) {
        raw->delete_();
        Tab::destroy_later(std::move(tab));
        return;
    }
    // The page has to be in the tab holder before setCurrentWidget can select it.
    manager.add_tab(std::move(tab));
    manager.tab_holder()->setCurrentWidget(raw->tab_widget.data());
}

void TabManager::_on_open_web_page(const QString& tab_name, const QString& web_url)
{
    ++last_tab_id;
    if (_tab_limit_reached())
        return;
    open_web_tab(*this, Tab::create<PlainWebPageTab>(last_tab_id, _get_session_unique_tab_name(tab_name), bench_state,
                                                     web_url));
}

// Same course as a plain page, but ExtSvcTab takes the service name, address and node ahead of the
// tab id, so the argument order differs.
void TabManager::_on_open_ext_svc_web_page(const QString& ext_svc_name, const QString& local_url,
                                           const CloudNodePtr& node, const QString& tab_name, const QString& tool_tip)
{
    ++last_tab_id;
    if (_tab_limit_reached())
        return;
    open_web_tab(*this, Tab::create<ExtSvcTab>(ext_svc_name, local_url, node, last_tab_id,
                                               _get_session_unique_tab_name(tab_name), bench_state, tool_tip));
}

// Keeps to one documentation tab: if a tab of that name exists it is brought to the front, and
// use_development_server then has no effect.
void TabManager::_on_open_help(bool use_development_server)
{
    if (Tab* docs = get_tab_by_name(AppDef::HELP_TAB_NAME)) {
        if (docs->tab_widget)
            tab_holder()->setCurrentWidget(docs->tab_widget.data());
        return;
    }
    // The name is passed as it is, not through _get_session_unique_tab_name, because the lookup
    // above finds the tab by exactly this name.
    ++last_tab_id;
    open_web_tab(*this, Tab::create<HelpTab>(last_tab_id, AppDef::HELP_TAB_NAME, bench_state,
                                             QStringLiteral("Lumivorex AI documentation"), TabState::UNKNOWN,
                                             use_development_server));
}
