#include "lumivorex/signal_hub/SignalRegistry.h"

#include <mutex>
#include <typeinfo>
#include <utility>

#include <QtCore/QDebug>

#if defined(__GNUG__)
#include <cxxabi.h>
#include <cstdlib>
#endif

namespace {

std::mutex& failure_hook_mutex()
{
    static std::mutex mutex;
    return mutex;
}

SignalHandlerFailureHook& failure_hook()
{
    static SignalHandlerFailureHook hook;
    return hook;
}

QString type_name(const std::type_info& type)
{
#if defined(__GNUG__)
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        QString name = QString::fromUtf8(demangled);
        std::free(demangled);
        return name;
    }
    std::free(demangled);
#endif
    return QString::fromLatin1(type.name());
}

QString describe_failure(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& exc) {
        return QStringLiteral("%1: %2").arg(type_name(typeid(exc)),
                                            QString::fromUtf8(exc.what()));
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

// Hands a handler's exception to the hook. Nothing thrown here may leave, since
// the caller sits between Qt's signal delivery and the next handler.
void report_handler_failure(const char* signal_name, const std::exception_ptr& failure) noexcept
{
    try {
        SignalHandlerFailureHook hook;
        {
            std::lock_guard<std::mutex> lock(failure_hook_mutex());
            hook = failure_hook();
        }
        if (hook) {
            hook(failure);
            return;
        }
        qCritical().noquote() << "Uncaught exception in a handler of" << signal_name << "-"
                              << describe_failure(failure);
    } catch (...) {
        try {
            qCritical().noquote() << "Could not report an exception in a handler of"
                                  << signal_name;
        } catch (...) {
        }
    }
}

void register_payload_types()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<lumivorexcore::DataFramePtr>("lumivorexcore::DataFramePtr");
        qRegisterMetaType<lumivorexcore::CloudNodePtr>("lumivorexcore::CloudNodePtr");
        qRegisterMetaType<lumivorexcore::ConnConfPtr>("lumivorexcore::ConnConfPtr");
        qRegisterMetaType<lumivorexcore::EngConfPtr>("lumivorexcore::EngConfPtr");
        qRegisterMetaType<lumivorexcore::SamplingSettingsPtr>(
            "lumivorexcore::SamplingSettingsPtr");
        qRegisterMetaType<lumivorexcore::StepList>("lumivorexcore::StepList");
        qRegisterMetaType<lumivorexcore::FileTransferDefPtr>("lumivorexcore::FileTransferDefPtr");
        qRegisterMetaType<lumivorexcore::CloudRegionDefPtr>("lumivorexcore::CloudRegionDefPtr");
        qRegisterMetaType<ExploreTaskPtr>("ExploreTaskPtr");
        qRegisterMetaType<ExploreResultPtr>("ExploreResultPtr");
        qRegisterMetaType<WSTab*>("WSTab*");
    });
}

} // namespace

void set_signal_handler_failure_hook(SignalHandlerFailureHook hook)
{
    std::lock_guard<std::mutex> lock(failure_hook_mutex());
    failure_hook() = std::move(hook);
}

SignalRegistry::SignalRegistry(QObject* parent)
    : QObject(parent)
{
    register_payload_types();
}

template <typename... Args>
void SignalRegistry::connect_guarded(void (SignalRegistry::*signal)(Args...),
                                     const char* signal_name,
                                     std::function<void(Args...)> handler,
                                     const QObject* context)
{
    if (!handler) {
        qWarning() << "Ignoring an empty handler for" << signal_name;
        return;
    }
    // Without a context the handler is bound to the registry itself.
    QObject::connect(
        this, signal, context ? context : this,
        [handler = std::move(handler), signal_name](Args... args) {
            try {
                handler(args...);
            } catch (...) {
                report_handler_failure(signal_name, std::current_exception());
            }
        },
        Qt::AutoConnection);
}

// --- connect and emit operations, in declaration order ---------------------

void SignalRegistry::connect_to_on_close_current_tab(std::function<void()> handler,
                                                     const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_close_current_tab, "on_close_current_tab",
                    std::move(handler), context);
}

void SignalRegistry::on_close_current_tab()
{
    emit _on_close_current_tab();
}

void SignalRegistry::connect_to_on_display_tab(std::function<void(int)> handler,
                                               const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_display_tab, "on_display_tab", std::move(handler),
                    context);
}

void SignalRegistry::on_display_tab(int tab_id)
{
    emit _on_display_tab(tab_id);
}

void SignalRegistry::connect_to_on_remove_tab(std::function<void(int)> handler,
                                              const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_remove_tab, "on_remove_tab", std::move(handler),
                    context);
}

void SignalRegistry::on_remove_tab(int tab_id)
{
    emit _on_remove_tab(tab_id);
}

void SignalRegistry::connect_to_on_main_frame_toggle_toolbar_action_visibility(
    std::function<void(bool)> handler, const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_main_frame_toggle_toolbar_action_visibility,
                    "on_main_frame_toggle_toolbar_action_visibility", std::move(handler),
                    context);
}

void SignalRegistry::on_main_frame_toggle_toolbar_action_visibility(bool is_visible)
{
    emit _on_main_frame_toggle_toolbar_action_visibility(is_visible);
}

void SignalRegistry::connect_to_on_main_frame_toggle_toolbar_open_action_visibility(
    std::function<void(bool)> handler, const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_main_frame_toggle_toolbar_open_action_visibility,
                    "on_main_frame_toggle_toolbar_open_action_visibility", std::move(handler),
                    context);
}

void SignalRegistry::on_main_frame_toggle_toolbar_open_action_visibility(bool is_visible)
{
    emit _on_main_frame_toggle_toolbar_open_action_visibility(is_visible);
}

void SignalRegistry::connect_to_on_main_frame_toggle_toolbar_cloud_action_visibility(
    std::function<void(bool)> handler, const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_main_frame_toggle_toolbar_cloud_action_visibility,
                    "on_main_frame_toggle_toolbar_cloud_action_visibility", std::move(handler),
                    context);
}

void SignalRegistry::on_main_frame_toggle_toolbar_cloud_action_visibility(bool is_visible)
{
    emit _on_main_frame_toggle_toolbar_cloud_action_visibility(is_visible);
}

void SignalRegistry::connect_to_on_main_frame_toggle_toolbar_settings_action_visibility(
    std::function<void(bool)> handler, const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_main_frame_toggle_toolbar_settings_action_visibility,
                    "on_main_frame_toggle_toolbar_settings_action_visibility",
                    std::move(handler), context);
}

void SignalRegistry::on_main_frame_toggle_toolbar_settings_action_visibility(bool is_visible)
{
    emit _on_main_frame_toggle_toolbar_settings_action_visibility(is_visible);
}

void SignalRegistry::connect_to_on_file_transfer_request(
    std::function<void(const lumivorexcore::FileTransferDefPtr&)> handler,
    const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_file_transfer_request, "on_file_transfer_request",
                    std::move(handler), context);
}

void SignalRegistry::on_file_transfer_request(
    const lumivorexcore::FileTransferDefPtr& file_transfer_def)
{
    emit _on_file_transfer_request(file_transfer_def);
}

void SignalRegistry::connect_to_on_file_transfer_done(
    std::function<void(const lumivorexcore::FileTransferDefPtr&)> handler, const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_file_transfer_done, "on_file_transfer_done", std::move(handler), context);
}

void SignalRegistry::on_file_transfer_done(const lumivorexcore::FileTransferDefPtr& file_transfer_def)
{
    emit _on_file_transfer_done(file_transfer_def);
}

void SignalRegistry::connect_to_on_start_explore_task(
    std::function<void(const ExploreTaskPtr&)> handler, const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_start_explore_task, "on_start_explore_task",
                    std::move(handler), context);
}

void SignalRegistry::on_start_explore_task(const ExploreTaskPtr& explore_task)
{
    emit _on_start_explore_task(explore_task);
}

bool SignalRegistry::has_explore_task_receiver() const
{
    return receivers(SIGNAL(_on_start_explore_task(ExploreTaskPtr))) > 0;
}

void SignalRegistry::connect_to_on_explore_task_finished(
    std::function<void(const ExploreTaskPtr&, const ExploreResultPtr&)> handler,
    const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_explore_task_finished, "on_explore_task_finished",
                    std::move(handler), context);
}

void SignalRegistry::on_explore_task_finished(const ExploreTaskPtr& explore_task,
                                              const ExploreResultPtr& explore_result)
{
    emit _on_explore_task_finished(explore_task, explore_result);
}

void SignalRegistry::connect_to_on_cloud_nodes_changed(std::function<void()> handler,
                                                       const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_cloud_nodes_changed, "on_cloud_nodes_changed",
                    std::move(handler), context);
}

void SignalRegistry::on_cloud_nodes_changed()
{
    emit _on_cloud_nodes_changed();
}

void SignalRegistry::connect_to_on_create_plot_view(std::function<void(WSTab*)> handler,
                                                    const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_create_plot_view, "on_create_plot_view",
                    std::move(handler), context);
}

void SignalRegistry::on_create_plot_view(WSTab* parent_sheet_view)
{
    emit _on_create_plot_view(parent_sheet_view);
}

void SignalRegistry::connect_to_on_create_script_view(std::function<void(WSTab*)> handler,
                                                      const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_create_script_view, "on_create_script_view",
                    std::move(handler), context);
}

void SignalRegistry::on_create_script_view(WSTab* parent_sheet_view)
{
    emit _on_create_script_view(parent_sheet_view);
}

void SignalRegistry::connect_to_on_apply_code(
    std::function<void(int, int, const QString&)> handler, const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_apply_code, "on_apply_code", std::move(handler),
                    context);
}

void SignalRegistry::on_apply_code(int sheet_view_id, int script_view_id,
                                   const QString& custom_code)
{
    emit _on_apply_code(sheet_view_id, script_view_id, custom_code);
}

void SignalRegistry::connect_to_on_create_profile_view(
    std::function<void(const lumivorexcore::CloudNodePtr&, const QString&, const QString&)>
        handler,
    const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_create_profile_view, "on_create_profile_view",
                    std::move(handler), context);
}

void SignalRegistry::on_create_profile_view(const lumivorexcore::CloudNodePtr& cloud_node,
                                            const QString& profile_name,
                                            const QString& profile_uuid)
{
    emit _on_create_profile_view(cloud_node, profile_name, profile_uuid);
}

void SignalRegistry::connect_to_on_display_in_memory_conn(
    std::function<void(const lumivorexcore::DataFramePtr&, const QString&, const QString&)>
        handler,
    const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_display_in_memory_conn, "on_display_in_memory_conn",
                    std::move(handler), context);
}

void SignalRegistry::on_display_in_memory_conn(const lumivorexcore::DataFramePtr& df,
                                               const QString& tab_name,
                                               const QString& activity_log)
{
    emit _on_display_in_memory_conn(df, tab_name, activity_log);
}

void SignalRegistry::connect_to_on_create_new_node(std::function<void()> handler,
                                                   const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_create_new_node, "on_create_new_node",
                    std::move(handler), context);
}

void SignalRegistry::on_create_new_node()
{
    emit _on_create_new_node();
}

void SignalRegistry::connect_to_on_selected_cloud_node_changed(std::function<void()> handler,
                                                               const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_selected_cloud_node_changed,
                    "on_selected_cloud_node_changed", std::move(handler), context);
}

void SignalRegistry::on_selected_cloud_node_changed()
{
    emit _on_selected_cloud_node_changed();
}

void SignalRegistry::connect_to_on_open_web_page(
    std::function<void(const QString&, const QString&)> handler, const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_open_web_page, "on_open_web_page", std::move(handler),
                    context);
}

void SignalRegistry::on_open_web_page(const QString& tab_name, const QString& web_url)
{
    emit _on_open_web_page(tab_name, web_url);
}

void SignalRegistry::connect_to_on_open_help(std::function<void(bool)> handler,
                                             const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_open_help, "on_open_help", std::move(handler),
                    context);
}

void SignalRegistry::on_open_help(bool use_development_server)
{
    emit _on_open_help(use_development_server);
}

void SignalRegistry::connect_to_on_open_ext_svc_web_page(
    std::function<void(const QString&, const QString&, const lumivorexcore::CloudNodePtr&,
                       const QString&, const QString&)>
        handler,
    const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_open_ext_svc_web_page, "on_open_ext_svc_web_page",
                    std::move(handler), context);
}

void SignalRegistry::on_open_ext_svc_web_page(const QString& ext_svc_name,
                                              const QString& local_url,
                                              const lumivorexcore::CloudNodePtr& node,
                                              const QString& tab_name, const QString& tool_tip)
{
    emit _on_open_ext_svc_web_page(ext_svc_name, local_url, node, tab_name, tool_tip);
}

void SignalRegistry::connect_to_on_quick_load(std::function<void()> handler,
                                              const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_quick_load, "on_quick_load", std::move(handler),
                    context);
}

void SignalRegistry::on_quick_load()
{
    emit _on_quick_load();
}

void SignalRegistry::connect_to_on_open_sheet_view(
    std::function<void(const QString&, const QString&, bool)> handler, const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_open_sheet_view, "on_open_sheet_view",
                    std::move(handler), context);
}

void SignalRegistry::on_open_sheet_view(const QString& file_path, const QString& tab_name,
                                        bool delete_after_open)
{
    emit _on_open_sheet_view(file_path, tab_name, delete_after_open);
}

void SignalRegistry::connect_on_replace_sheet_view(
    std::function<void(int, const QString&, const lumivorexcore::CloudNodePtr&,
                       const lumivorexcore::ConnConfPtr&, const lumivorexcore::EngConfPtr&,
                       const lumivorexcore::SamplingSettingsPtr&,
                       const lumivorexcore::StepList&)>
        handler,
    const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_replace_sheet_view, "on_replace_sheet_view",
                    std::move(handler), context);
}

void SignalRegistry::on_replace_sheet_view(
    int current_tab_id, const QString& tab_name, const lumivorexcore::CloudNodePtr& node,
    const lumivorexcore::ConnConfPtr& conn_conf, const lumivorexcore::EngConfPtr& eng_conf,
    const lumivorexcore::SamplingSettingsPtr& sampling_settings,
    const lumivorexcore::StepList& initial_steps)
{
    emit _on_replace_sheet_view(current_tab_id, tab_name, node, conn_conf, eng_conf,
                                sampling_settings, initial_steps);
}

void SignalRegistry::connect_to_on_open_sheet_view_from_node(
    std::function<void(const lumivorexcore::CloudNodePtr&, const QString&, const QString&, bool)>
        handler,
    const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_open_sheet_view_from_node,
                    "on_open_sheet_view_from_node", std::move(handler), context);
}

void SignalRegistry::on_open_sheet_view_from_node(const lumivorexcore::CloudNodePtr& node,
                                                  const QString& file_path,
                                                  const QString& tab_name,
                                                  bool delete_after_open)
{
    emit _on_open_sheet_view_from_node(node, file_path, tab_name, delete_after_open);
}

void SignalRegistry::connect_to_on_cloud_configuration_ready(std::function<void()> handler,
                                                             const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_cloud_configuration_ready,
                    "on_cloud_configuration_ready", std::move(handler), context);
}

void SignalRegistry::on_cloud_configuration_ready()
{
    emit _on_cloud_configuration_ready();
}

void SignalRegistry::connect_to_on_explore_select_key(
    std::function<void(const QString&)> handler, const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_explore_select_key, "on_explore_select_key",
                    std::move(handler), context);
}

void SignalRegistry::on_explore_select_key(const QString& key)
{
    emit _on_explore_select_key(key);
}

void SignalRegistry::connect_to_on_cloud_set_current_region(
    std::function<void(const lumivorexcore::CloudRegionDefPtr&)> handler,
    const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_cloud_set_current_region, "on_cloud_set_current_region",
                    std::move(handler), context);
}

void SignalRegistry::on_cloud_set_current_region(
    const lumivorexcore::CloudRegionDefPtr& cloud_region_def)
{
    emit _on_cloud_set_current_region(cloud_region_def);
}

void SignalRegistry::connect_to_on_show_status_bar(
    std::function<void(const QString&, int)> handler, const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_show_status_bar, "on_show_status_bar",
                    std::move(handler), context);
}

void SignalRegistry::on_show_status_bar(const QString& msg, int timeout_msec)
{
    emit _on_show_status_bar(msg, timeout_msec);
}

void SignalRegistry::connect_to_on_settings(std::function<void()> handler,
                                            const QObject* context)
{
    connect_guarded(&SignalRegistry::_on_settings, "on_settings", std::move(handler), context);
}

void SignalRegistry::on_settings()
{
    emit _on_settings();
}
