/*
 * Picks the documentation address while the base class is being constructed and hands it to
 * WebPageTab, which does the loading and showing.
 */
#include "lumivorex/browser_view/HelpTab.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/browser_view/DocsServer.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/shared/AppDef.h"

#ifndef LUMIVOREX_DOCS_SITE_URL
// Used when the build defines no address of its own.
#define LUMIVOREX_DOCS_SITE_URL "https://docs.lumivorex.ai/"
#endif

namespace {
QString chosen_url(bool use_development_server)
{
    if (!use_development_server)
        return HelpTab::docs_site_url();
    // Asked for before the address is handed on, since the tab may load it as soon as it opens.
    DocsServer::ensure_running();
    return HelpTab::development_server_url();
}
} // namespace

HelpTab::HelpTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
                 const QString& tool_tip, TabState state, bool use_development_server)
    : WebPageTab(key, tab_id, tab_name, bench_state, chosen_url(use_development_server), tool_tip, state)
{
}

QString HelpTab::docs_site_url() { return QStringLiteral(LUMIVOREX_DOCS_SITE_URL); }

QString HelpTab::development_server_url()
{
    return QStringLiteral("http://127.0.0.1:%1").arg(DocsServer::DEVELOPMENT_PORT);
}

std::optional<QIcon> HelpTab::icon() const { return icons()->help_icon(); }

QString HelpTab::page_name() const { return AppDef::HELP_TAB_NAME; }

// Empty, so the label WebPageTab shows until the first load finishes carries no text.
QString HelpTab::loading_msg() const { return QString(); }
