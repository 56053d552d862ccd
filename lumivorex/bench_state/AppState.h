#pragma once
#include "lumivorex/bench_state/ThreadManager.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/SdkInteraction.h"
#include "lumivorexcore/cloud/TCPTunnelManager.h"
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/result/Err.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QMenuBar;
class QTabWidget;
class QToolBar;
class AppConfigCenter;
class IconManager;
class IExploreConnections;
class LVXStatusBar;
class SignalRegistry;

// The one state object of the workbench. The main window builds it right after
// its own widgets and hands it to every tab, dialog, explorer and worker thread.
// It owns the application-wide services (cloud manager, signal hub, thread
// registry, configuration centre, tunnel manager) and starts the first
// configuration pass. Fields are written in the GUI thread; worker threads read
// thread_manager, cloud_manager, tcp_tunnel_manager (fixed after construction)
// and current_ready_node (guarded).
// Not a QObject; exactly one exists, living as long as the main window.
class AppState {
public:
    using WorksheetManagerList = std::vector<std::shared_ptr<lumivorexcore::WorksheetManager>>;

    // `main_win` is the main window: a QMainWindow carrying the fields toolbar,
    // menubar, statusbar (an LVXStatusBar), tab_holder and is_dark_mode, and,
    // from when it exists, tab_deck (its tab manager).
    template <class MainWin>
    AppState(MainWin* main_win, std::shared_ptr<lumivorexcore::SdkInteraction> sdk_interaction);
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The worksheet managers of the open worksheet tabs, in tab order, as the
    // main window's tab manager gives them at the moment of the call. Throws
    // LVXException before the tab manager exists.
    WorksheetManagerList get_active_wsm_list() const;

    // The chosen node while it is ready; none otherwise. The stored node is
    // kept when it is not ready and shows again once it is.
    lumivorexcore::CloudNodePtr current_ready_node() const;
    void set_current_ready_node(const lumivorexcore::CloudNodePtr& node);

    QMainWindow* main_frame = nullptr;
    QToolBar* toolbar = nullptr;
    QMenuBar* menubar = nullptr;
    LVXStatusBar* statusbar = nullptr;
    QTabWidget* tab_holder = nullptr;
    bool is_dark_mode = false;
    bool shift_pressed = false;
    bool ctl_pressed = false;
    QString last_used_folder;
    IconManager* icons = nullptr;
    std::shared_ptr<lumivorexcore::CloudManager> cloud_manager;
    // The signal hub. (`signals` itself is a Qt keyword macro.)
    std::unique_ptr<SignalRegistry> signals_;
    // Shared so that a worker still ending after the state is gone can tell.
    std::shared_ptr<ThreadManager> thread_manager;
    std::unique_ptr<AppConfigCenter> settings_center;
    std::unique_ptr<lumivorexcore::TCPTunnelManager> tcp_tunnel_manager;
    IExploreConnections* active_conn_explorer = nullptr;
    int active_tab_id = -1;
    std::function<QString()> get_explorer_selected_key;

private:
    // What the state reads of the main window, gathered by the constructor.
    struct MainWinParts {
        QMainWindow* main_win;
        QToolBar* toolbar;
        QMenuBar* menubar;
        LVXStatusBar* statusbar;
        AppState** statusbar_bench_state; // the status bar's bench_state field
        QTabWidget* tab_holder;
        bool is_dark_mode;
        std::function<WorksheetManagerList()> query_active_wsm_list;
    };
    template <class MainWin>
    static MainWinParts _parts_of(MainWin* main_win);
    AppState(const MainWinParts& parts, std::shared_ptr<lumivorexcore::SdkInteraction> sdk_interaction);

    lumivorexcore::CloudNodePtr _current_ready_node;
    mutable std::mutex _current_ready_node_lock;
    std::function<WorksheetManagerList()> _query_active_wsm_list;
};

template <class MainWin>
AppState::AppState(MainWin* main_win, std::shared_ptr<lumivorexcore::SdkInteraction> sdk_interaction)
    : AppState(_parts_of(main_win), std::move(sdk_interaction))
{
}

template <class MainWin>
AppState::MainWinParts AppState::_parts_of(MainWin* main_win)
{
    // The tab manager is made after the state, so it is read at each call.
    QPointer<QMainWindow> guard(main_win);
    auto query = [main_win, guard]() -> WorksheetManagerList {
        if (!guard || !main_win->tab_deck)
            throw lumivorexcore::LVXException(QStringLiteral("The tab manager does not exist yet"));
        return main_win->tab_deck->get_active_wsm_list();
    };
    return MainWinParts{main_win,
                        main_win->toolbar,
                        main_win->menubar,
                        main_win->statusbar,
                        &main_win->statusbar->bench_state,
                        main_win->tab_holder,
                        main_win->is_dark_mode,
                        std::move(query)};
}
