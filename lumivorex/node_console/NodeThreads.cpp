/*
 * Carries the node console's start, stop, terminate, launch, wait, log, copy and service
 * operations out as blocking engine calls made from _run. Constructors move their arguments into
 * const fields, so _run works with what was fixed when the thread object was made. Launch, logs,
 * replication and service restart copy the engine's result into op_result, while take-down and
 * template listing raise LVXException for failures found here. Stop and terminate share one
 * sequence in NodeTakeDownThread and differ in the request sent and the state awaited.
 * InstanceTemplatesHolder is no thread: it keeps template lists by region name.
 */
#include "lumivorex/node_console/NodeThreads.h"

#include "lumivorex/bench_state/AppState.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/result/Err.h"

using namespace lumivorexcore;

namespace {
// The engine takes a region always; none stands for "no region chosen".
CloudRegionDef region_or_empty(const OptRegion& region) { return region.value_or(CloudRegionDef()); }
} // namespace

// A region of none is kept as given and becomes a default CloudRegionDef only when _run calls the
// engine. The by-value arguments are moved from in the initialiser list, so code added to the body
// must read the fields, not the parameters with a trailing underscore.
StartNodeThread::StartNodeThread(QObject* parent, AppState* bench_state_, APIManagerPtr api_manager_,
                                 OptRegion region_, CloudAuth cloud_auth_, QString instance_id_, QString user_name_,
                                 std::optional<QString> node_name_, bool wait_until_cloud_provider_ready_,
                                 bool reboot_, std::function<void()> on_finished, const QString& success_msg,
                                 const QString& error_msg)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg, error_msg),
      api_manager(std::move(api_manager_)), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      instance_id(std::move(instance_id_)), username(std::move(user_name_)), node_name(std::move(node_name_)),
      wait_until_cloud_provider_ready(wait_until_cloud_provider_ready_), reboot(reboot_)
{
}

// The refresh must come second: made earlier, it would list the node as it was before the request.
// An exception from start_node leaves _run at once, and the list is then not refreshed.
void StartNodeThread::_run()
{
    api_manager->start_node(region_or_empty(region), cloud_auth, instance_id, wait_until_cloud_provider_ready, reboot);
    api_manager->cloud_manager()->refresh_node_list(region_or_empty(region), cloud_auth, username);
}

// Both subclasses inherit this constructor through their using declarations. A field added to one
// of them would need a default initialiser or a constructor of its own.
NodeTakeDownThread::NodeTakeDownThread(QObject* parent, AppState* bench_state_, APIManagerPtr api_manager_,
                                       OptRegion region_, CloudAuth cloud_auth_, QString instance_id_,
                                       QString username_, std::function<void()> on_finished,
                                       const QString& success_msg, const QString& error_msg)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg, error_msg),
      api_manager(std::move(api_manager_)), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      instance_id(std::move(instance_id_)), username(std::move(username_))
{
}

// Fixes the order for both kinds of take-down; _take_down is the one step a subclass supplies. It
// must return only after the follow is over, because the refresh comes right behind it. If it
// throws, the refresh is skipped; if the follow is cut short by an interruption, it returns
// normally and the refresh still runs.
void NodeTakeDownThread::_run()
{
    // The tunnels are closed before the node is asked to go down, so this side ends them instead
    // of having them break when the node goes away.
    bench_state->tcp_tunnel_manager->disconnect_all_tcp_tunnels(instance_id);
    _take_down();
    api_manager->cloud_manager()->refresh_node_list(region_or_empty(region), cloud_auth, username);
}

// Has three endings. If the wait succeeds it returns. If the wait fails after an interruption was
// requested it also returns, since a cancelled wait is no timeout; the flag is asked again here
// because a false result alone does not tell the two apart. Otherwise it throws: for node n1 and
// state "stopped" the text starts "The cloud did not report node n1 stopped in time".
void NodeTakeDownThread::_follow_until(const QString& state)
{
    // The cloud reports "stopping" or "shutting-down" first: the node is
    // followed until its state settles, so the console shows where it ends.
    if (!api_manager->wait_for_node_state(region_or_empty(region), cloud_auth, instance_id, state,
                                          [this] { return isInterruptionRequested(); }) &&
        !isInterruptionRequested())
        throw LVXException(QStringLiteral("The cloud did not report node %1 %2 in time; Reload shows its state")
                               .arg(instance_id, state));
}

// The awaited state must be the one a stop settles in. Waiting for the passing "stopping" would
// end the follow too early and refresh the list with a node still on its way down.
void StopNodeThread::_take_down()
{
    api_manager->stop_node(region_or_empty(region), cloud_auth, instance_id);
    _follow_until(QStringLiteral("stopped"));
}

// The awaited state has to match the request sent: "terminated" here, "stopped" in StopNodeThread.
// A state the request does not lead to would keep the follow waiting until it throws.
void TerminateNodeThread::_take_down()
{
    api_manager->terminate_node(region_or_empty(region), cloud_auth, instance_id);
    _follow_until(QStringLiteral("terminated"));
}

// The field node is not set here. It keeps its default until _run fills it, so it is meant to be
// read after the thread has finished.
LaunchNodeThread::LaunchNodeThread(QObject* parent, AppState* bench_state_, APIManagerPtr api_manager_,
                                   OptRegion region_, CloudAuth cloud_auth_, CloudInstanceTypeDefPtr instance_type_def_,
                                   CloudInstanceConfigPtr instance_config_, QString username_,
                                   bool wait_until_cloud_provider_ready_, std::function<void()> on_finished,
                                   const QString& success_msg, const QString& error_msg)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg, error_msg),
      api_manager(std::move(api_manager_)), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      instance_type_def(std::move(instance_type_def_)), instance_config(std::move(instance_config_)),
      username(std::move(username_)), wait_until_cloud_provider_ready(wait_until_cloud_provider_ready_)
{
}

// A launch counts as successful only with both a good result and a node. Success with a null node
// is turned into an error, so a finish handler that sees success can use node. A failure reported
// by the engine keeps its own message.
void LaunchNodeThread::_run()
{
    LaunchNodeResult result = api_manager->launch_node(region_or_empty(region), cloud_auth, instance_type_def,
                                                       instance_config, username, wait_until_cloud_provider_ready);
    node = result.node;
    op_result = result.op_result;
    if (op_result.success && !node)
        op_result = OPResult::make_error(QStringLiteral("The cloud did not report the launched node"));
}

WaitNodeUntilReadyThread::WaitNodeUntilReadyThread(QObject* parent, AppState* bench_state_, APIManagerPtr api_manager_,
                                                   OptRegion region_, CloudAuth cloud_auth_, QString instance_id_,
                                                   QString username_, std::optional<QString> node_name_,
                                                   std::optional<int> initial_wait_secs_,
                                                   bool wait_until_cloud_provider_ready_,
                                                   std::function<void()> on_finished, const QString& success_msg,
                                                   const QString& error_msg)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg, error_msg),
      api_manager(std::move(api_manager_)), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      instance_id(std::move(instance_id_)), username(std::move(username_)), node_name(std::move(node_name_)),
      initial_wait_secs(initial_wait_secs_), wait_until_cloud_provider_ready(wait_until_cloud_provider_ready_)
{
}

// The waiting itself is the engine's; this method turns its yes or no into a result. On true,
// op_result is left untouched. On false it becomes an error ending in the node's name, or ending
// after the colon when node_name is none.
void WaitNodeUntilReadyThread::_run()
{
    // Widens whole seconds to double while keeping none apart from zero: 30 becomes 30.0, 0
    // becomes a present 0.0, and none stays none.
    const std::optional<double> initial_wait =
        initial_wait_secs ? std::optional<double>(*initial_wait_secs) : std::nullopt;
    const bool ready = api_manager->wait_until_node_to_be_ready(region_or_empty(region), cloud_auth, instance_id,
                                                                username, initial_wait, wait_until_cloud_provider_ready);
    // A node that did not get ready is a failure the user must see, not a
    // success with a sad text.
    if (!ready)
        op_result = OPResult::make_error(QStringLiteral("Cloud node did not get ready, please try again: ") +
                                         node_name.value_or(QString()));
}

// Takes no APIManager, because _run reaches the cloud through the cloud_manager of bench_state.
GetInstanceTemplatesThread::GetInstanceTemplatesThread(QObject* parent, AppState* bench_state_, OptRegion region_,
                                                       CloudAuth cloud_auth_, bool is_public_,
                                                       std::function<void()> on_finished, const QString& success_msg,
                                                       const QString& error_msg)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg, error_msg), region(std::move(region_)),
      cloud_auth(std::move(cloud_auth_)), is_public(is_public_)
{
}

void GetInstanceTemplatesThread::_run()
{
    // Threads that use region_or_empty pass an empty region on; this one stops instead. The lines
    // below read region->name and *region without a further check, and reading an empty optional
    // is undefined behaviour.
    if (!region)
        throw LVXException(QStringLiteral("No cloud region is selected"));
    logger.debug(QStringLiteral("Started CloudManager GetInstanceTemplatesThread. region : ") + region->name);
    // Assigned only once the listing has returned. After a throw it stays none, which a finish
    // handler can tell from a region whose list is empty.
    instance_templates = bench_state->cloud_manager->list_current_instance_templates(*region, cloud_auth, is_public);
    logger.debug(QStringLiteral("Finished CloudManager GetInstanceTemplatesThread. region : %1. Loaded templates: %2")
                     .arg(region->name)
                     .arg(instance_templates->size()));
}

NodeLogsThread::NodeLogsThread(QObject* parent, AppState* bench_state_, APIManagerPtr api_manager_, CloudNodePtr node_,
                               std::function<void()> on_finished, const QString& success_msg,
                               const QString& error_msg)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg, error_msg),
      api_manager(std::move(api_manager_)), node(std::move(node_))
{
}

// Both branches fill node_logs, so a finish handler has a text to show whether or not the logs
// could be read. It stays none if view_logs throws.
void NodeLogsThread::_run()
{
    ViewLogsResult logs = api_manager->view_logs(node, 0);
    op_result = logs.op_result;
    if (op_result.success) {
        // The pattern is two characters, a backslash and the letter n, not a line break. Log text
        // that holds a\nb in this escaped form on one line comes out as a and b on two lines; real
        // line breaks stay as they are.
        const QString line_break_text = QStringLiteral("\\n");
        logs.core_log_text.replace(line_break_text, QStringLiteral("\n"));
        logs.audit_log_text.replace(line_break_text, QStringLiteral("\n"));
        node_logs = QStringLiteral("Audit Log:\n") + logs.audit_log_text + QStringLiteral("\nCore Log:\n") +
                    logs.core_log_text;
    } else {
        // The details are optional. Without them the text ends after the two line breaks that
        // follow the message.
        node_logs = QStringLiteral("Could not view cloud node logs. Message:\n") + op_result.msg +
                    QStringLiteral("\n\n") + op_result.details.value_or(QString());
    }
}

RefreshNodesThread::RefreshNodesThread(QObject* parent, AppState* bench_state_, APIManagerPtr api_manager_,
                                       OptRegion region_, CloudAuth cloud_auth_, QString username_,
                                       std::function<void()> on_finished, const QString& success_msg,
                                       const QString& error_msg)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg, error_msg),
      api_manager(std::move(api_manager_)), region(std::move(region_)), cloud_auth(std::move(cloud_auth_)),
      username(std::move(username_))
{
}

// This is the same refresh that the start and take-down threads end with, run on its own. The list
// is not kept in this object.
void RefreshNodesThread::_run()
{
    api_manager->cloud_manager()->refresh_node_list(region_or_empty(region), cloud_auth, username);
}

// Source and target have the same type, so the compiler accepts them swapped, and the copy would
// then run in the other direction. Keep the order source, target here and in the call below.
ReplicateNodeThread::ReplicateNodeThread(QObject* parent, AppState* bench_state_, APIManagerPtr api_manager_,
                                         CloudNodePtr source_node_, CloudNodePtr target_node_,
                                         std::function<void()> on_finished, const QString& success_msg,
                                         const QString& error_msg)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg, error_msg),
      api_manager(std::move(api_manager_)), source_node(std::move(source_node_)), target_node(std::move(target_node_))
{
}

// The engine's result is handed on whole, so a failure it reports reaches the finish handler
// through op_result and not as an exception.
void ReplicateNodeThread::_run() { op_result = api_manager->replicate_node(source_node, target_node); }

RestartNodeSvcThread::RestartNodeSvcThread(QObject* parent, AppState* bench_state_, APIManagerPtr api_manager_,
                                           CloudNodePtr node_, QString reason_, std::function<void()> on_finished,
                                           const QString& success_msg, const QString& error_msg)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg, error_msg),
      api_manager(std::move(api_manager_)), node(std::move(node_)), reason(std::move(reason_))
{
}

void RestartNodeSvcThread::_run() { op_result = api_manager->restart_node_svc(node, reason); }

// The name alone is the key, so a second add for the same region replaces the earlier list: three
// templates followed by one leave one. An empty list is stored too and counts as added.
void InstanceTemplatesHolder::add(const CloudRegionDef& region, const QList<InstanceTemplatePtr>& instance_templates)
{
    _holder[region.name] = instance_templates;
}

std::optional<QList<InstanceTemplatePtr>> InstanceTemplatesHolder::get(const OptRegion& region) const
{
    if (!region)
        return std::nullopt;
    // Looking up with find keeps "never added" apart from "added but empty". The operator[] of a
    // const QMap gives a default value, which would make both look like an empty list.
    auto it = _holder.find(region->name);
    if (it == _holder.end())
        return std::nullopt;
    // The caller gets its own QList, which shares its data until one side is changed, so the copy
    // is cheap and changing it leaves the stored list alone.
    return *it;
}
