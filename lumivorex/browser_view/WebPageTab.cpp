/*
 * Shows a page in an embedded view or passes it to the system browser, a choice fixed at
 * construction by web_browser_enabled. Either way the URL goes through address_to_open first, so
 * the address handed out may differ from the one kept in web_url; one that differs reaches the
 * browser inside a short-lived private HTML page. The first finished load swaps the loading label
 * for the view, and back, forward and reload check that label before acting. With the engine,
 * _create_widgets has to run before display_web_page, which otherwise finds no view.
 */
#include "lumivorex/browser_view/WebPageTab.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/browser_view/WebEngineSetup.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/tab/TabAction.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/tunnel/TunnelGate.h"

#include <QAction>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

#ifdef LUMIVOREX_HAVE_WEBENGINE
#include "lumivorex/browser_view/WebEnginePage.h"

#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#endif

bool WebPageTab::web_engine_available()
{
#ifdef LUMIVOREX_HAVE_WEBENGINE
    // An empty variable counts as unset; any other value, even 0, turns the engine off.
    return qEnvironmentVariableIsEmpty("LUMIVOREX_NO_WEB_ENGINE");
#else
    return false;
#endif
}

std::function<void(const QString&)>& WebPageTab::external_browser_opener()
{
    // One opener for the whole process. While it is empty, open_in_external_browser uses the real
    // launchers; assigning an empty function brings them back.
    static std::function<void(const QString&)> opener;
    return opener;
}

bool WebPageTab::open_in_external_browser(const QString& url)
{
    if (external_browser_opener()) {
        external_browser_opener()(url);
        return true;
    }
    // On Linux the desktop's opener (xdg-open) hands the address to the
    // user's browser, which opens it in a new tab.
#if defined(Q_OS_LINUX)
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    // True here means that xdg-open was started, not that a page appeared: the process is detached
    // and its result is not read.
    if (!opener.isEmpty())
        return QProcess::startDetached(opener, {url});
#endif
    // An existing absolute path such as /tmp/a.html becomes a file URL; everything else, a
    // relative path included, is parsed as a URL.
    return QDesktopServices::openUrl(QFileInfo(url).isAbsolute() && QFileInfo::exists(url) ? QUrl::fromLocalFile(url)
                                                                                           : QUrl(url));
}

QString WebPageTab::handoff_folder()
{
    return lumivorexcore::CoreDef::engine_dir() + QStringLiteral("/browser_handoff");
}

QString WebPageTab::write_handoff_page(const QString& address)
{
    const QString folder = handoff_folder();
    // A symbolic link is refused before the folder is made or used, so no page is written to
    // wherever the link points.
    if (QFileInfo(folder).isSymLink() || !lumivorexcore::CoreDef::make_private_folder(folder))
        return {};
    // Pages whose address has expired go.
    const QDateTime expired =
        QDateTime::currentDateTimeUtc().addMSecs(-lumivorexcore::TunnelGate::TICKET_LIFETIME_MS);
    // Sweeps up pages whose removal timer never fired because the process ended first. The name
    // filter leaves other files in the folder alone.
    for (const QFileInfo& old : QDir(folder).entryInfoList({QStringLiteral("open-*.html")}, QDir::Files | QDir::System))
        if (old.lastModified().toUTC() < expired)
            QFile::remove(old.absoluteFilePath());
    // A fresh UUID, written as 32 hex digits, gives each page its own name, so two tabs opening at
    // once do not share a file.
    const QString path = QDir(folder).filePath(QStringLiteral("open-%1.html").arg(QUuid::createUuid().toString(QUuid::Id128)));
    // Escaped because it is placed inside two double-quoted attributes, where a raw quote would
    // end the value early; the browser undoes the escaping when it reads the page.
    const QByteArray to = address.toHtmlEscaped().toUtf8();
    // The refresh leads on at once, the link is for a browser that does not follow it, and the
    // referrer rule keeps this page's own location from being sent along.
    const QByteArray page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                            "<meta name=\"referrer\" content=\"no-referrer\">"
                            "<meta http-equiv=\"refresh\" content=\"0;url=" + to + "\"><title>Opening the page</title>"
                            "</head>\n<body><p>Opening the page. If it does not open, <a href=\"" + to +
                            "\">follow this link</a>.</p></body></html>\n";
    QFile f(path);
    // The order of these conditions matters: NewOnly makes the open fail if the name is already
    // taken, and the permissions are narrowed before the address is written. A short write or a
    // failed flush counts as a failure too.
    if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || f.write(page) != page.size() ||
        !f.flush()) {
        f.remove();
        return {};
    }
    f.close();
    // The timer belongs to the application object and not to a tab, so the page is removed even
    // when the tab has closed meanwhile. Without an application object, the sweep of a later call
    // removes it.
    if (QCoreApplication::instance())
        QTimer::singleShot(int(lumivorexcore::TunnelGate::TICKET_LIFETIME_MS), QCoreApplication::instance(),
                           [path] { QFile::remove(path); });
    return path;
}

bool WebPageTab::_open_in_external_browser_for(const QString& url)
{
    // An unchanged address holds no secret and is handed over directly; a changed one goes through
    // the private page.
    const QString address = address_to_open(url);
    // A secret address is handed over in a page only this user can read.
    const QString handed = address == url ? url : write_handoff_page(address);
    if (handed.isEmpty()) {
        popup_error(QStringLiteral("Could not hand the page to your browser: %1 cannot be written")
                        .arg(handoff_folder()));
        return false;
    }
    if (!open_in_external_browser(handed)) {
        // Shows what was handed over, so for a one-time address the user reads the path of the
        // private page and not the address itself.
        popup_error(QStringLiteral("No web browser could be started on this computer to open the page. Open this "
                                   "in a web browser yourself:\n%1")
                        .arg(handed),
                    QString(), QStringLiteral("No web browser"), QString(), true);
        return false;
    }
    return true;
}

// Reads the engine's availability once: a later change of the environment affects only tabs built
// afterwards.
WebPageTab::WebPageTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
                       const std::optional<QString>& web_url, const QString& tool_tip, TabState state)
    : Tab(key, tab_id, tab_name, bench_state, tool_tip, state),
      web_browser_enabled(web_engine_available()),
      web_url(web_url)
{
}

WebPageTab::~WebPageTab() = default;

QString WebPageTab::page_name() const { return QStringLiteral("Page"); }

QString WebPageTab::loading_msg() const { return QStringLiteral("Loading.."); }

QString WebPageTab::address_to_open(const QString& url) const { return url; }

std::optional<QIcon> WebPageTab::icon() const { return icons()->browser_icon(); }

void WebPageTab::_create_widgets()
{
    label_working = new QLabel(tab_widget);
    label_working->setObjectName(QStringLiteral("labelLoading_%1").arg(tab_id));
    label_working->setAlignment(Qt::AlignCenter);
    label_working->setText(loading_msg());
    vbox_layout = new QVBoxLayout;
    vbox_layout->setContentsMargins(0, 0, 0, 0);
    vbox_layout->addWidget(label_working);
    tab_widget->setLayout(vbox_layout);
    // Without the engine the label is all the tab contains, and web_view and page stay null.
    if (!web_browser_enabled)
        return;
#ifdef LUMIVOREX_HAVE_WEBENGINE
    // Static, so the warning is logged once per process and not again for each tab.
    static bool sandbox_said = false;
    if (web_engine_setup::sandbox_off_for_root() && !sandbox_said) {
        sandbox_said = true;
        logger.warning(QStringLiteral("The workbench runs as root: web pages are shown without the web engine's "
                                      "sandbox"));
    }
    web_view = new QWebEngineView(tab_widget);
    web_view->hide();
    // The view is the page's parent, so the page is destroyed with the view and the page pointer
    // then turns null by itself.
    page = new WebEnginePage(web_view);
    page->setVisible(false);
    // Local pages (a profile on disk) may not read other local files.
    page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    web_view->setPage(page);
    // The success flag is ignored: a failed load also ends the loading state, so the label does
    // not stay forever.
    QObject::connect(web_view.data(), &QWebEngineView::loadFinished, handler_context(),
                     [this](bool) { _load_completed(); });
    QObject::connect(page->profile(), &QWebEngineProfile::downloadRequested, handler_context(),
                     [this](QWebEngineDownloadItem* download) { on_download_requested(download); });
    vbox_layout->addWidget(web_view);
#else
    logger.error(QStringLiteral("Not browser enabled"));
#endif
}

void WebPageTab::_create_actions()
{
    if (!web_browser_enabled)
        return;
    const QString menu = QStringLiteral("web_menu");
    // The four actions below refer to this entry by its name; it has no handler of its own.
    create_action(menu, page_name(), icons()->cloud_icon(), nullptr, TabAction::LOCATION_MAIN_MENU);
    create_action(QStringLiteral("back"), QStringLiteral("Back"), icons()->undo_icon(), [this]() { _on_back(); },
                  TabAction::LOCATION_BOTH, QStringLiteral("Go to previous page"), std::nullopt, menu);
    create_action(QStringLiteral("forward"), QStringLiteral("Forward"), icons()->redo_icon(),
                  [this]() { _on_forward(); }, TabAction::LOCATION_BOTH, QStringLiteral("Go to next page"),
                  std::nullopt, menu);
    create_action(QStringLiteral("reload"), QStringLiteral("Reload"), icons()->reload_icon(),
                  [this]() { _on_reload(); }, TabAction::LOCATION_BOTH, QStringLiteral("Reload current page"),
                  QStringLiteral("Ctrl+R"), menu);
    create_action(QStringLiteral("open_in_browser"), QStringLiteral("Open in browser"), icons()->browser_icon(),
                  [this]() { _on_open_in_browser(); }, TabAction::LOCATION_BOTH,
                  QStringLiteral("Open current web page in browser"), std::nullopt, menu);
}

// The actions come in the order of tab_action_list, not of the names below. Without the engine
// _create_actions makes none of them, so the list has no web actions.
TabNameRightClickActions WebPageTab::get_tab_name_right_click_actions()
{
    static const QStringList names{QStringLiteral("back"), QStringLiteral("forward"), QStringLiteral("reload"),
                                   QStringLiteral("open_in_browser")};
    QList<QAction*> actions;
    for (const auto& tab_action : tab_action_list)
        if (names.contains(tab_action->name) && tab_action->popup_action)
            actions << tab_action->popup_action;
    return TabNameRightClickActions{std::nullopt, actions};
}

void WebPageTab::display_web_page(const QString& url, bool called_from_open)
{
    if (web_browser_enabled) {
#ifdef LUMIVOREX_HAVE_WEBENGINE
        // Before _create_widgets and after delete_ there is no view, and the call is dropped.
        if (!web_view)
            return;
        // Keeps the plain URL, so a later open asks address_to_open again instead of reusing an
        // address that may have expired.
        web_url = url;
        web_view->setUrl(QUrl(address_to_open(url)));
        web_view->page()->setBackgroundColor(Qt::transparent);
        if (vbox_layout->indexOf(web_view) < 0)
            vbox_layout->addWidget(web_view);
        web_view->show();
#endif
        return;
    }
    // On failure the user has already seen an error box, and the tab stays.
    if (!_open_in_external_browser_for(url))
        return;
    popup_success(QStringLiteral("Opening in your browser"));
    if (called_from_open)
        return;
    signals_()->on_remove_tab(tab_id);
}

// Answers false only without the engine, whether or not the browser started. A tab with no URL yet
// answers true and stays empty until display_web_page is called.
bool WebPageTab::open(const std::optional<QVariantMap>&)
{
    if (!web_url || web_url->isEmpty())
        return true;
    if (web_browser_enabled) {
        display_web_page(*web_url, true);
        return true;
    }
    _open_in_external_browser_for(*web_url);
    return false;
}

// Runs after later loads as well, when hiding the label and taking it out of the layout change
// nothing more.
void WebPageTab::_load_completed()
{
    label_working->hide();
    vbox_layout->removeWidget(label_working);
#ifdef LUMIVOREX_HAVE_WEBENGINE
    if (web_view)
        web_view->setVisible(true);
    if (page)
        page->setVisible(true);
#endif
}

void WebPageTab::on_download_requested(QWebEngineDownloadItem* download)
{
    if (!web_browser_enabled || !download)
        return;
#ifdef LUMIVOREX_HAVE_WEBENGINE
    // Every web page tab hears the shared profile's requests: only the tab
    // whose page asked answers, so one download shows one dialog.
    if (!page || download->page() != page.data())
        return;
    const QString old_path = QDir(download->downloadDirectory()).filePath(download->downloadFileName());
    QObject::connect(download, &QWebEngineDownloadItem::finished, handler_context(), [this]() { _download_finished(); });
    // The filter follows the last suffix of the proposed name: report.pdf gives *.pdf and a.tar.gz
    // gives *.gz.
    const QString suffix = QFileInfo(old_path).suffix();
    download_file_path = FileDialogs::get_save_file_name(page->view(), QStringLiteral("Save File"), old_path,
                                                         QStringLiteral("*.") + suffix);
    // An empty path means the dialog was cancelled; the request is then left unaccepted, so
    // nothing is downloaded.
    if (download_file_path->isEmpty())
        return;
    const QFileInfo target(*download_file_path);
    // The engine takes a new folder and name only before accept, so both are set first.
    download->setDownloadDirectory(target.absolutePath());
    download->setDownloadFileName(target.fileName());
    download->accept();
    show_status_bar(QStringLiteral("Downloading ") + target.fileName());
#endif
}

void WebPageTab::_download_finished()
{
    show_status_bar(QStringLiteral("Finished downloading ") + download_file_path.value_or(QString()));
}

void WebPageTab::delete_()
{
    Tab::delete_();
#ifdef LUMIVOREX_HAVE_WEBENGINE
    if (!web_view)
        return;
    // The cache belongs to the shared profile, so it is emptied for the other web page tabs too.
    web_view->page()->profile()->clearHttpCache();
    web_view->hide();
    web_view->deleteLater();
    // The view is destroyed only when the event loop gets to it; clearing the pointer now makes
    // the other methods treat it as gone at once.
    web_view.clear();
#endif
}

void WebPageTab::gained_focus()
{
    if (toolbar())
        toolbar()->hide();
}

// Does nothing while the loading label is visible, so the view's history is left alone until the
// first load has finished. Forward and reload follow the same rule.
void WebPageTab::_on_back()
{
#ifdef LUMIVOREX_HAVE_WEBENGINE
    if (!label_working->isVisible() && web_view)
        web_view->back();
#endif
}

void WebPageTab::_on_forward()
{
#ifdef LUMIVOREX_HAVE_WEBENGINE
    if (!label_working->isVisible() && web_view)
        web_view->forward();
#endif
}

void WebPageTab::_on_reload()
{
#ifdef LUMIVOREX_HAVE_WEBENGINE
    if (!label_working->isVisible() && web_view)
        web_view->reload();
#endif
}

void WebPageTab::_on_open_in_browser()
{
    // Until the first load has finished the tab's own URL is used; afterwards it is the page the
    // user has navigated to, which may be another one.
    QString url = web_url.value_or(QString());
#ifdef LUMIVOREX_HAVE_WEBENGINE
    if (!label_working->isVisible() && web_view)
        url = web_view->url().toString();
#endif
    _open_in_external_browser_for(url);
}
