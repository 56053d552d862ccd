#pragma once
// The workbench's switchboard of application-wide requests and notifications.
//
// Every signal is private: only the registry's emit operations emit it and
// receivers attach only through the connect operations. A handler is any
// callable taking the signal's arguments; an optional context object ties it to
// that object's thread and lifetime (the handler is dropped when the context is
// destroyed). Without a context the handler lives as long as the registry.
//
// Handlers of a signal run in connection order inside the emit when emitter and
// receiver share a thread, and are queued to the receiver's thread otherwise.
// An exception thrown by a handler never reaches the emitter nor the event loop:
// it goes to the handler-failure hook and the remaining handlers still run.
//
// Text, integers and flags travel by value; engine records, data frames, explore
// tasks and results travel as shared handles, so every receiver gets the very
// object the emitter passed.
#include <exception>
#include <functional>
#include <memory>

#include <QtCore/QMetaType>
#include <QtCore/QObject>
#include <QtCore/QString>

#include "lumivorexcore/fwd.h"

class ExploreTask;   // a request to the Explore tab
class ExploreResult; // the Explore tab's answer to an ExploreTask
class WSTab;         // the worksheet tab a derived tab is made from

using ExploreTaskPtr = std::shared_ptr<ExploreTask>;
using ExploreResultPtr = std::shared_ptr<ExploreResult>;

// Receives every exception that escapes a signal handler. The hook runs in the
// handler's thread, right after the failing handler and before the next one.
using SignalHandlerFailureHook = std::function<void(std::exception_ptr)>;

// Installs the process-wide hook; an empty hook restores the default, which
// logs the failure as a critical message.
void set_signal_handler_failure_hook(SignalHandlerFailureHook hook);

class SignalRegistry : public QObject {
    Q_OBJECT

public:
    explicit SignalRegistry(QObject* parent = nullptr);

    // Tab requests
    void connect_to_on_close_current_tab(std::function<void()> handler,
                                         const QObject* context = nullptr);
    void on_close_current_tab();

    void connect_to_on_display_tab(std::function<void(int)> handler,
                                   const QObject* context = nullptr);
    void on_display_tab(int tab_id);

    void connect_to_on_remove_tab(std::function<void(int)> handler,
                                  const QObject* context = nullptr);
    void on_remove_tab(int tab_id);

    // Main window tool bar
    void connect_to_on_main_frame_toggle_toolbar_action_visibility(
        std::function<void(bool)> handler, const QObject* context = nullptr);
    void on_main_frame_toggle_toolbar_action_visibility(bool is_visible);

    void connect_to_on_main_frame_toggle_toolbar_open_action_visibility(
        std::function<void(bool)> handler, const QObject* context = nullptr);
    void on_main_frame_toggle_toolbar_open_action_visibility(bool is_visible);

    void connect_to_on_main_frame_toggle_toolbar_cloud_action_visibility(
        std::function<void(bool)> handler, const QObject* context = nullptr);
    void on_main_frame_toggle_toolbar_cloud_action_visibility(bool is_visible);

    void connect_to_on_main_frame_toggle_toolbar_settings_action_visibility(
        std::function<void(bool)> handler, const QObject* context = nullptr);
    void on_main_frame_toggle_toolbar_settings_action_visibility(bool is_visible);

    // File transfer
    void connect_to_on_file_transfer_request(
        std::function<void(const lumivorexcore::FileTransferDefPtr&)> handler,
        const QObject* context = nullptr);
    void on_file_transfer_request(const lumivorexcore::FileTransferDefPtr& file_transfer_def);
    // A transfer that has put all its files into its target.
    void connect_to_on_file_transfer_done(std::function<void(const lumivorexcore::FileTransferDefPtr&)> handler,
                                          const QObject* context = nullptr);
    void on_file_transfer_done(const lumivorexcore::FileTransferDefPtr& file_transfer_def);

    // Explore tasks
    void connect_to_on_start_explore_task(std::function<void(const ExploreTaskPtr&)> handler,
                                          const QObject* context = nullptr);
    void on_start_explore_task(const ExploreTaskPtr& explore_task = nullptr);
    // True while a handler of on_start_explore_task is connected: someone
    // (the Explore tab, through the tab manager) will answer a task.
    bool has_explore_task_receiver() const;

    void connect_to_on_explore_task_finished(
        std::function<void(const ExploreTaskPtr&, const ExploreResultPtr&)> handler,
        const QObject* context = nullptr);
    void on_explore_task_finished(const ExploreTaskPtr& explore_task,
                                  const ExploreResultPtr& explore_result);

    // Cloud nodes
    void connect_to_on_cloud_nodes_changed(std::function<void()> handler,
                                           const QObject* context = nullptr);
    void on_cloud_nodes_changed();

    // Worksheet-derived tabs
    void connect_to_on_create_plot_view(std::function<void(WSTab*)> handler,
                                        const QObject* context = nullptr);
    void on_create_plot_view(WSTab* parent_sheet_view);

    void connect_to_on_create_script_view(std::function<void(WSTab*)> handler,
                                          const QObject* context = nullptr);
    void on_create_script_view(WSTab* parent_sheet_view);

    void connect_to_on_apply_code(std::function<void(int, int, const QString&)> handler,
                                  const QObject* context = nullptr);
    void on_apply_code(int sheet_view_id, int script_view_id, const QString& custom_code);

    void connect_to_on_create_profile_view(
        std::function<void(const lumivorexcore::CloudNodePtr&, const QString&, const QString&)>
            handler,
        const QObject* context = nullptr);
    void on_create_profile_view(const lumivorexcore::CloudNodePtr& cloud_node,
                                const QString& profile_name, const QString& profile_uuid);

    // Worksheet over an in-memory frame
    void connect_to_on_display_in_memory_conn(
        std::function<void(const lumivorexcore::DataFramePtr&, const QString&, const QString&)>
            handler,
        const QObject* context = nullptr);
    void on_display_in_memory_conn(const lumivorexcore::DataFramePtr& df, const QString& tab_name,
                                   const QString& activity_log = QString());

    // Cloud nodes
    void connect_to_on_create_new_node(std::function<void()> handler,
                                       const QObject* context = nullptr);
    void on_create_new_node();

    void connect_to_on_selected_cloud_node_changed(std::function<void()> handler,
                                                   const QObject* context = nullptr);
    void on_selected_cloud_node_changed();

    // Page tabs
    void connect_to_on_open_web_page(std::function<void(const QString&, const QString&)> handler,
                                     const QObject* context = nullptr);
    void on_open_web_page(const QString& tab_name, const QString& web_url);

    void connect_to_on_open_help(std::function<void(bool)> handler,
                                 const QObject* context = nullptr);
    void on_open_help(bool use_development_server = false);

    void connect_to_on_open_ext_svc_web_page(
        std::function<void(const QString&, const QString&, const lumivorexcore::CloudNodePtr&,
                           const QString&, const QString&)>
            handler,
        const QObject* context = nullptr);
    void on_open_ext_svc_web_page(const QString& ext_svc_name, const QString& local_url,
                                  const lumivorexcore::CloudNodePtr& node, const QString& tab_name,
                                  const QString& tool_tip = QString());

    // Explorer events
    void connect_to_on_quick_load(std::function<void()> handler,
                                  const QObject* context = nullptr);
    void on_quick_load();

    // Worksheet tabs
    void connect_to_on_open_sheet_view(
        std::function<void(const QString&, const QString&, bool)> handler,
        const QObject* context = nullptr);
    void on_open_sheet_view(const QString& file_path, const QString& tab_name = QString(),
                            bool delete_after_open = false);

    // The one connect operation without "to_".
    void connect_on_replace_sheet_view(
        std::function<void(int, const QString&, const lumivorexcore::CloudNodePtr&,
                           const lumivorexcore::ConnConfPtr&, const lumivorexcore::EngConfPtr&,
                           const lumivorexcore::SamplingSettingsPtr&,
                           const lumivorexcore::StepList&)>
            handler,
        const QObject* context = nullptr);
    // Null engine configuration or sampling settings, and an empty step list,
    // stand for "none".
    void on_replace_sheet_view(
        int current_tab_id, const QString& tab_name, const lumivorexcore::CloudNodePtr& node,
        const lumivorexcore::ConnConfPtr& conn_conf,
        const lumivorexcore::EngConfPtr& eng_conf = nullptr,
        const lumivorexcore::SamplingSettingsPtr& sampling_settings = nullptr,
        const lumivorexcore::StepList& initial_steps = {});

    void connect_to_on_open_sheet_view_from_node(
        std::function<void(const lumivorexcore::CloudNodePtr&, const QString&, const QString&,
                           bool)>
            handler,
        const QObject* context = nullptr);
    void on_open_sheet_view_from_node(const lumivorexcore::CloudNodePtr& node,
                                      const QString& file_path, const QString& tab_name = QString(),
                                      bool delete_after_open = false);

    // Cloud configuration
    void connect_to_on_cloud_configuration_ready(std::function<void()> handler,
                                                 const QObject* context = nullptr);
    void on_cloud_configuration_ready();

    // Explorer events
    void connect_to_on_explore_select_key(std::function<void(const QString&)> handler,
                                          const QObject* context = nullptr);
    void on_explore_select_key(const QString& key);

    // Cloud region
    void connect_to_on_cloud_set_current_region(
        std::function<void(const lumivorexcore::CloudRegionDefPtr&)> handler,
        const QObject* context = nullptr);
    void on_cloud_set_current_region(const lumivorexcore::CloudRegionDefPtr& cloud_region_def);

    // Main window status bar; a time of zero or less lets the main window derive
    // it from the message's length.
    void connect_to_on_show_status_bar(std::function<void(const QString&, int)> handler,
                                       const QObject* context = nullptr);
    void on_show_status_bar(const QString& msg, int timeout_msec = -1);

    // Settings dialog
    void connect_to_on_settings(std::function<void()> handler, const QObject* context = nullptr);
    void on_settings();

private:
    template <typename... Args>
    void connect_guarded(void (SignalRegistry::*signal)(Args...), const char* signal_name,
                         std::function<void(Args...)> handler, const QObject* context);

    Q_SIGNAL void _on_close_current_tab();
    Q_SIGNAL void _on_display_tab(int tab_id);
    Q_SIGNAL void _on_remove_tab(int tab_id);
    Q_SIGNAL void _on_main_frame_toggle_toolbar_action_visibility(bool is_visible);
    Q_SIGNAL void _on_main_frame_toggle_toolbar_open_action_visibility(bool is_visible);
    Q_SIGNAL void _on_main_frame_toggle_toolbar_cloud_action_visibility(bool is_visible);
    Q_SIGNAL void _on_main_frame_toggle_toolbar_settings_action_visibility(bool is_visible);
    Q_SIGNAL void _on_file_transfer_request(
        const lumivorexcore::FileTransferDefPtr& file_transfer_def);
    Q_SIGNAL void _on_file_transfer_done(const lumivorexcore::FileTransferDefPtr& file_transfer_def);
    Q_SIGNAL void _on_start_explore_task(const ExploreTaskPtr& explore_task);
    Q_SIGNAL void _on_explore_task_finished(const ExploreTaskPtr& explore_task,
                                            const ExploreResultPtr& explore_result);
    Q_SIGNAL void _on_cloud_nodes_changed();
    Q_SIGNAL void _on_create_plot_view(WSTab* parent_sheet_view);
    Q_SIGNAL void _on_create_script_view(WSTab* parent_sheet_view);
    Q_SIGNAL void _on_apply_code(int sheet_view_id, int script_view_id,
                                 const QString& custom_code);
    Q_SIGNAL void _on_create_profile_view(const lumivorexcore::CloudNodePtr& cloud_node,
                                          const QString& profile_name,
                                          const QString& profile_uuid);
    Q_SIGNAL void _on_display_in_memory_conn(const lumivorexcore::DataFramePtr& df,
                                             const QString& tab_name,
                                             const QString& activity_log);
    Q_SIGNAL void _on_create_new_node();
    Q_SIGNAL void _on_selected_cloud_node_changed();
    Q_SIGNAL void _on_open_web_page(const QString& tab_name, const QString& web_url);
    Q_SIGNAL void _on_open_help(bool use_development_server);
    Q_SIGNAL void _on_open_ext_svc_web_page(const QString& ext_svc_name,
                                            const QString& local_url,
                                            const lumivorexcore::CloudNodePtr& node,
                                            const QString& tab_name, const QString& tool_tip);
    Q_SIGNAL void _on_quick_load();
    Q_SIGNAL void _on_open_sheet_view(const QString& file_path, const QString& tab_name,
                                      bool delete_after_open);
    Q_SIGNAL void _on_replace_sheet_view(
        int current_tab_id, const QString& tab_name, const lumivorexcore::CloudNodePtr& node,
        const lumivorexcore::ConnConfPtr& conn_conf, const lumivorexcore::EngConfPtr& eng_conf,
        const lumivorexcore::SamplingSettingsPtr& sampling_settings,
        const lumivorexcore::StepList& initial_steps);
    Q_SIGNAL void _on_open_sheet_view_from_node(const lumivorexcore::CloudNodePtr& node,
                                                const QString& file_path,
                                                const QString& tab_name, bool delete_after_open);
    Q_SIGNAL void _on_cloud_configuration_ready();
    Q_SIGNAL void _on_explore_select_key(const QString& key);
    Q_SIGNAL void _on_cloud_set_current_region(
        const lumivorexcore::CloudRegionDefPtr& cloud_region_def);
    Q_SIGNAL void _on_show_status_bar(const QString& msg, int timeout_msec);
    Q_SIGNAL void _on_settings();
};

// Workbench payload types (the engine handles are declared in lumivorexcore/fwd.h),
// so that deliveries to receivers in other threads can be queued.
Q_DECLARE_METATYPE(ExploreTaskPtr)
Q_DECLARE_METATYPE(ExploreResultPtr)
Q_DECLARE_OPAQUE_POINTER(WSTab*)
Q_DECLARE_METATYPE(WSTab*)
