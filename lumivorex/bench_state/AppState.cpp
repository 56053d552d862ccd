/*
 * Fills the workbench state from the parts gathered from the main window, then builds the services
 * in order of dependence. Afterwards it answers two live queries: the worksheet managers, through
 * the stored callback, and the chosen node, through a handle shared between threads under a mutex.
 */
#include "lumivorex/bench_state/AppState.h"

#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/settings_center/AppConfigCenter.h"
#include "lumivorex/signal_hub/SignalRegistry.h"

#include "lumivorexcore/cloud/CloudNode.h"

#include <QDir>

using namespace lumivorexcore;

// Defined here because the header only forward-declares SignalRegistry and AppConfigCenter, and
// unique_ptr needs their complete types to delete them.
AppState::~AppState() = default;

AppState::AppState(const MainWinParts& parts, std::shared_ptr<SdkInteraction> sdk_interaction)
{
    main_frame = parts.main_win;
    toolbar = parts.toolbar;
    menubar = parts.menubar;
    statusbar = parts.statusbar;
    // From here on the status bar's hide timer works.
    *parts.statusbar_bench_state = this;
    tab_holder = parts.tab_holder;
    is_dark_mode = parts.is_dark_mode;
    _query_active_wsm_list = parts.query_active_wsm_list;
    shift_pressed = false;
    ctl_pressed = false;
    last_used_folder = QDir::homePath();
    icons = &icons_glbl;
    cloud_manager = std::make_shared<CloudManager>(std::move(sdk_interaction));
    set_current_ready_node(nullptr);
    signals_ = std::make_unique<SignalRegistry>();
    thread_manager = std::make_shared<ThreadManager>();
    // Needs cloud_manager built first, since it is dereferenced here for its configuration
    // manager.
    settings_center = std::make_unique<AppConfigCenter>(cloud_manager->cloud_conf_manager);
    settings_center->configure_async();
    tcp_tunnel_manager = std::make_unique<TCPTunnelManager>(is_dark_mode);
    active_conn_explorer = nullptr;
    active_tab_id = -1;
    get_explorer_selected_key = nullptr;
}

AppState::WorksheetManagerList AppState::get_active_wsm_list() const { return _query_active_wsm_list(); }

CloudNodePtr AppState::current_ready_node() const
{
    CloudNodePtr node;
    {
        // The handle is copied under the lock: a shared_ptr cannot be read
        // while another thread replaces it.
        std::lock_guard<std::mutex> g(_current_ready_node_lock);
        node = _current_ready_node;
    }
    // ready() runs after the lock is released; the local handle keeps the node alive even if
    // another thread replaces the stored one meanwhile.
    return node && node->ready() ? node : nullptr;
}

void AppState::set_current_ready_node(const CloudNodePtr& node)
{
    std::lock_guard<std::mutex> g(_current_ready_node_lock);
    _current_ready_node = node;
}
