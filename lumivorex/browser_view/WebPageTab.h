#pragma once
#include "lumivorex/tab/Tab.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QUrl;
class QVBoxLayout;
class QWebEngineDownloadItem;
class QWebEngineView;
class WebEnginePage;

// A tab that shows one web page in the embedded web engine, or hands it to
// the system web browser when the workbench was built without the engine (or
// LUMIVOREX_NO_WEB_ENGINE is set in the environment).
//
// The page shows a loading label (loading_msg) until the view's first load
// has finished. Its actions (back, forward, reload, open in browser) live in a
// web menu titled page_name, and exist only with the web engine.
//
// Pages run with the engine's shared default profile, with one difference
// from its defaults: local pages (file URLs) may not read other file URLs.
// A download is answered by the tab whose page asked for it, with one save
// dialog.
//
// Kinds override icon, page_name and loading_msg (read once, while the tab is
// built) and open. GUI thread only.
class WebPageTab : public Tab {
public:
    ~WebPageTab() override;

    const bool web_browser_enabled;
    std::optional<QString> web_url;
    std::optional<QString> download_file_path;
    QLabel* label_working = nullptr;
    QVBoxLayout* vbox_layout = nullptr;
    // Exist only with the web engine; web_view goes with delete_().
    QPointer<QWebEngineView> web_view;
    QPointer<WebEnginePage> page;

    // True when pages are shown in the embedded web engine.
    static bool web_engine_available();

    // Hands the URL (or a local file's path) to the system web browser
    // (xdg-open on Linux when it is on the PATH). Tests may replace the
    // opener: it gets what the browser's launcher would. False when no
    // browser's launcher could be started.
    static bool open_in_external_browser(const QString& url);
    static std::function<void(const QString& url)>& external_browser_opener();
    // An address that lets its holder in (a tunnel's one-time address) goes
    // on no command line, which every local user can read: the browser is
    // handed a page that leads on to it, a new file only the user can read
    // (0600) in handoff_folder() (0700), removed once the address has
    // expired. Answers the page's path; empty when it cannot be written.
    static QString write_handoff_page(const QString& address);
    static QString handoff_folder();

    // Shows the URL in the view; without the web engine opens it in the
    // system web browser, says so ("Opening in your browser") and, unless
    // called from open, asks for the tab to be taken out of the tab holder.
    void display_web_page(const QString& url, bool called_from_open = false);

    bool open(const std::optional<QVariantMap>& open_dict = std::nullopt) override;
    TabNameRightClickActions get_tab_name_right_click_actions() override;
    void delete_() override;
    // Hides the main tool bar: the tab's actions are in its web menu.
    void gained_focus() override;
    std::optional<QIcon> icon() const override;

    virtual QString page_name() const;
    virtual QString loading_msg() const;
    // The address the view or the system browser is given for `url`: the URL
    // itself, or for a page behind a node service tunnel a one-time address
    // that lets the browser in (web_url and the tab keep `url`). An address
    // other than `url` is such a secret: the system browser gets it through
    // write_handoff_page.
    virtual QString address_to_open(const QString& url) const;

    void _load_completed();
    void on_download_requested(QWebEngineDownloadItem* download);
    void _download_finished();
    void _on_back();
    void _on_forward();
    void _on_reload();
    void _on_open_in_browser();

protected:
    // Opens `url` (as address_to_open gives it) in the system web browser;
    // false, said in an error box, when it could not be handed over or no
    // browser could be started.
    bool _open_in_external_browser_for(const QString& url);

    WebPageTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
               const std::optional<QString>& web_url = std::nullopt, const QString& tool_tip = QString(),
               TabState state = TabState::UNKNOWN);

    void _create_widgets() override;
    void _create_actions() override;
};
