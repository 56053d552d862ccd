#pragma once
#include "lumivorex/node_console/NodeThreads.h"
#include "lumivorex/tab/Tab.h"

#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/fwd.h"

#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CloudLaunchDialog;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QSpacerItem;
class QTreeView;
class QVBoxLayout;

namespace lumivorexcore {
class CoreConf;
class UserNodeConf;
} // namespace lumivorexcore

// The node console: the cloud nodes of one region at a time, and the node
// commands of its Cloud menu (reload, launch, start, stop, reboot, reset,
// terminate, replicate, terminal, notebook, MLflow, Airflow, node log).
//
// Every command takes the engine node of the tree's current row and runs its
// engine calls in a worker thread; finish handlers run in the GUI thread,
// report the outcome, rebuild the node list where the command changes nodes
// and emit on_cloud_nodes_changed. The default cloud configuration is asked
// for afresh by every command. A launch, start, reboot or reset that succeeds
// ends with a wait until the engine reports the node ready; so does every
// running node a refresh finds not ready (a node left running when the
// workbench last closed) that no command is busy with. A stop or terminate
// follows the node until the cloud reports it stopped or terminated.
class CloudTab : public Tab {
public:
    CloudTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
             TabState state = TabState::UNKNOWN);
    ~CloudTab() override;

    QVBoxLayout* primary_v_layout = nullptr;
    QHBoxLayout* horizontal_layout = nullptr;
    QLabel* header_label = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QLabel* region_label = nullptr;
    QComboBox* cloud_region_combo = nullptr;
    QTreeView* nodes_tree_view = nullptr;

    const APIManagerPtr api_manager;
    lumivorexcore::CoreConf& core_conf;
    lumivorexcore::UserNodeConf& user_node_conf;
    QPointer<NodeLogsThread> node_logs_thread;
    QPointer<RefreshNodesThread> refresh_nodes_thread;
    InstanceTemplatesHolder instance_templates_holder;

    // Ways out of the workbench, replaceable by tests: a program run with an
    // argument list (never through a shell; `detached` for a terminal
    // window), a page in the system browser, a file with its default
    // application.
    using RunProcess = std::function<void(const QString& program, const QStringList& arguments, bool detached)>;
    RunProcess run_process;
    std::function<void(const QUrl& url)> open_url;
    std::function<void(const QString& path)> open_file;

    // One program of the terminal command.
    struct ProcessCommand {
        QString program;
        QStringList arguments;
        bool detached = false;
        bool operator==(const ProcessCommand& o) const
        {
            return program == o.program && arguments == o.arguments && detached == o.detached;
        }
    };
    // The commands that open a terminal running the script at `script_path`
    // on the platform ("windows", "mac", "linux"); the path is always one
    // argument of its own. Empty for another platform.
    static std::vector<ProcessCommand> _terminal_commands(const QString& platform, const QString& script_path);

    lumivorexcore::CloudConfPtr _get_default_cloud_conf() const;
    bool open(const std::optional<QVariantMap>& open_dict = std::nullopt) override;
    TabNameRightClickActions get_tab_name_right_click_actions() override;
    lumivorexcore::CloudRegionDefPtr selected_cloud_region_def() const;

    // Regions and the node list.
    void _load_regions();
    void _region_changed();
    void _set_current_region(const lumivorexcore::CloudRegionDefPtr& cloud_region_def);
    // Refreshes the node list, after a new MFA code when the session needs one.
    void _refresh_nodes_async();
    RefreshNodesThread* _start_refresh_nodes_thread();
    void _on_refresh_nodes_finished();
    void _cloud_nodes_changed();
    void _refresh_nodes_tree_view();
    lumivorexcore::CloudNodePtr _get_selected_node() const;
    void _on_reload();

    // Instance templates.
    void _start_get_instance_templates_thread();
    GetInstanceTemplatesThread* _start_templates_thread_now();
    void _get_instance_templates_thread_finished(GetInstanceTemplatesThread* thread);

    // Launch and the wait until ready.
    void on_launch();
    void _launch_accepted(CloudLaunchDialog& dialog);
    void _on_launch_finished(LaunchNodeThread* launch_node_thread);
    std::optional<QString> _get_instance_profile_name() const;
    void start_wait_node_until_ready_thread(const OptRegion& region, const lumivorexcore::CloudAuth& auth,
                                            const QString& instance_id, const QString& username,
                                            const std::optional<QString>& node_name = std::nullopt,
                                            std::optional<int> initial_wait_secs = std::nullopt,
                                            bool wait_until_cloud_provider_ready = false);
    void _on_wait_for_node_after_launch_finished(WaitNodeUntilReadyThread* wait_until_ready_thread);
    // Starts the readiness check of every running node the node list holds
    // not ready that no command or wait is busy with.
    void _check_found_nodes();
    void _on_found_node_checked(WaitNodeUntilReadyThread* thread);

    // Start, reboot, reset, stop, terminate.
    void _on_start_or_reboot(bool reboot);
    void _on_start();
    void _on_reboot();
    void _on_reset();
    void _on_reset_finished(RestartNodeSvcThread* thread);
    void _on_start_node_finished(StartNodeThread* start_node_thread);
    void _on_stop();
    // Marks the node busy and makes a stop or terminate thread for it with the
    // default cloud configuration's credentials.
    template <class T>
    T* _new_take_down_thread(const lumivorexcore::CloudNodePtr& node, const QString& error_msg);
    // Makes and starts a stop or terminate thread for the node of that id;
    // null when the node is gone.
    template <class T>
    T* _start_take_down(const QString& instance_id, const QString& error_msg, std::function<void(T*)> on_finish);
    StartNodeThread* _start_start_thread(const QString& instance_id, bool reboot);
    // A start or reboot that did not run: the node is no longer busy.
    void _start_not_run(const QString& instance_id);
    void _on_stop_node_finished(StopNodeThread* stop_node_thread);
    void _on_terminate();
    void _on_terminate_node_finished(TerminateNodeThread* terminate_node_thread);
    // Empties the development instance file ("lumivorexnode_instance.txt" in
    // "lumivorex_dev/scripts" below the user's home folder) that development
    // scripts outside the workbench read; creates nothing when it is missing.
    static void _clean_dev_instance_info();

    // Logs, replication, terminal and service pages.
    void _on_node_log_finished();
    void _on_node_log();
    void _on_replicate();
    void _on_replicate_node_finished(ReplicateNodeThread* thread);
    lumivorexcore::CloudNodePtr _select_target_node_for_replication(const lumivorexcore::CloudNodePtr& source_node);
    void _on_ssh();
    void _on_notebook();
    void _on_mlflow();
    void _on_airflow();

    void _disable_launch_action();
    void _enable_launch_action();

    // Cloud sessions of a user with an MFA device (MfaSignIn). A command
    // whose configuration holds no valid session token asks for a code
    // first: `go` runs once signed in, or at once when no code is needed;
    // without a code nothing runs and `what` (when not empty) says plainly
    // what was not done.
    // `settle` (may be null) runs instead of `go` when no code was entered.
    void _after_sign_in(const QString& what, std::function<void()> go, std::function<void()> settle = nullptr);
    // In a command's finish handler: when the cloud refused the worker's
    // expired session token and the worker was not itself a run after a new
    // code, asks for a code once; signed in, `again` runs the command anew
    // (its worker, or null when nothing could start); without a code the
    // worker's failure is said plainly (a worker without an error text, whose
    // command reports no failure, stays silent). `settle` (may be null) runs
    // whenever the command will not run again. True when the failure was
    // taken over here: the handler then does nothing more.
    bool _retry_after_sign_in(LVXThread* thread, std::function<LVXThread*()> again,
                              std::function<void()> settle = nullptr);


protected:
    void _create_actions() override;
    void _create_widgets() override;

private:
    void _create_ui_elements();
    void _connect_to_global_signals();
    void _on_cloud_configuration_ready();
    void _create_event_handlers();
    // Marks the node busy before its running state changes: not ready (and,
    // with `clear_workers`, no workers), then tells the application.
    void _mark_node_busy(const lumivorexcore::CloudNodePtr& node, bool clear_workers);
    // Whether the engine also waits for the cloud vendor's readiness.
    bool _wait_until_cloud_vendor_ready(int gpu_cores) const;
    // Starts a fire-and-forget worker whose finish handler runs only while
    // the tab is open.
    template <class T>
    void _start_dynamic(T* thread, std::function<void(T*)> on_finish);
    void _open_ext_svc_page(const QString& refusal, const QString& ext_svc_name, const QString& path,
                            const QString& tab_suffix, const QString& tool_tip_prefix);
    void _start_wait_thread(WaitNodeUntilReadyThread* thread, bool found_at_refresh);
    // Instance ids of the nodes a command or a readiness wait of this console
    // is busy with.
    QSet<QString> _busy_instance_ids;
    // The "Launching ..." notice while it is open: the node's ready notice
    // takes its place instead of opening over it.
    QPointer<QWidget> _launch_notice;
    bool _launch_notice_open = false;
};
