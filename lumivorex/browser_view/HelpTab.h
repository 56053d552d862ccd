#pragma once
#include "lumivorex/browser_view/WebPageTab.h"

// The workbench's documentation in a web page tab named "Docs": the
// documentation site (DOCS_SITE_URL, a build setting) or, in development
// mode, the development server on the loopback port 8000, which DocsServer
// provides with the help pages shipped with the workbench when nothing else
// serves that port yet. The address is chosen once, at construction.
class HelpTab : public WebPageTab {
public:
    HelpTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
            const QString& tool_tip = QString(), TabState state = TabState::UNKNOWN,
            bool use_development_server = false);

    static QString docs_site_url();
    static QString development_server_url();

    std::optional<QIcon> icon() const override;
    QString page_name() const override;
    QString loading_msg() const override;
};
