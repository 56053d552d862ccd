#pragma once
// The node console's worker threads: one per long node operation. Each runs
// its blocking engine calls in _run and leaves what its finish handler reads
// in its own fields and in op_result.
#include "lumivorex/common_widgets/LVXThread.h"

#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/CloudInstances.h"
#include "lumivorexcore/cloud/CloudRegions.h"
#include "lumivorexcore/cloud/InstanceTemplate.h"
#include "lumivorexcore/fwd.h"

#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace lumivorexcore {
class APIManager;
}

using APIManagerPtr = std::shared_ptr<lumivorexcore::APIManager>;
// A region, or none when no region is chosen.
using OptRegion = std::optional<lumivorexcore::CloudRegionDef>;

// Starts a stopped node or reboots a running one, then refreshes the node
// list of the region.
class StartNodeThread : public LVXThread {
    Q_OBJECT
public:
    StartNodeThread(QObject* parent, AppState* bench_state, APIManagerPtr api_manager, OptRegion region,
                    lumivorexcore::CloudAuth cloud_auth, QString instance_id, QString user_name,
                    std::optional<QString> node_name = std::nullopt, bool wait_until_cloud_provider_ready = false,
                    bool reboot = false, std::function<void()> on_finished = nullptr,
                    const QString& success_msg = QString(), const QString& error_msg = QString());
    const APIManagerPtr api_manager;
    const OptRegion region;
    const lumivorexcore::CloudAuth cloud_auth;
    const QString instance_id;
    const QString username; // the cloud user, handed to the node list refresh
    const std::optional<QString> node_name;
    const bool wait_until_cloud_provider_ready;
    const bool reboot;

protected:
    void _run() override;
};

// Closes the node's local tunnels, takes the node down (see the subclasses)
// and follows it until the cloud reports it stopped or terminated, then
// refreshes the node list.
class NodeTakeDownThread : public LVXThread {
    Q_OBJECT
public:
    NodeTakeDownThread(QObject* parent, AppState* bench_state, APIManagerPtr api_manager, OptRegion region,
                       lumivorexcore::CloudAuth cloud_auth, QString instance_id, QString username,
                       std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                       const QString& error_msg = QString());
    const APIManagerPtr api_manager;
    const OptRegion region;
    const lumivorexcore::CloudAuth cloud_auth;
    const QString instance_id;
    const QString username;

protected:
    void _run() override;
    virtual void _take_down() = 0;
    // Waits until the cloud reports the node in `state`; raises LVXException
    // when it does not within the node wait's time.
    void _follow_until(const QString& state);
};

// Stops the node.
class StopNodeThread : public NodeTakeDownThread {
    Q_OBJECT
public:
    using NodeTakeDownThread::NodeTakeDownThread;

protected:
    void _take_down() override;
};

// Terminates the node.
class TerminateNodeThread : public NodeTakeDownThread {
    Q_OBJECT
public:
    using NodeTakeDownThread::NodeTakeDownThread;

protected:
    void _take_down() override;
};

// Launches a new node; leaves it in `node`.
class LaunchNodeThread : public LVXThread {
    Q_OBJECT
public:
    LaunchNodeThread(QObject* parent, AppState* bench_state, APIManagerPtr api_manager, OptRegion region,
                     lumivorexcore::CloudAuth cloud_auth, lumivorexcore::CloudInstanceTypeDefPtr instance_type_def,
                     lumivorexcore::CloudInstanceConfigPtr instance_config, QString username,
                     bool wait_until_cloud_provider_ready = false, std::function<void()> on_finished = nullptr,
                     const QString& success_msg = QString(), const QString& error_msg = QString());
    const APIManagerPtr api_manager;
    const OptRegion region;
    const lumivorexcore::CloudAuth cloud_auth;
    const lumivorexcore::CloudInstanceTypeDefPtr instance_type_def;
    const lumivorexcore::CloudInstanceConfigPtr instance_config;
    const QString username;
    const bool wait_until_cloud_provider_ready;
    lumivorexcore::CloudNodePtr node;

protected:
    void _run() override;
};

// Waits, after an optional initial pause, until a node is ready. A node that
// does not get ready ends the wait with an error result.
class WaitNodeUntilReadyThread : public LVXThread {
    Q_OBJECT
public:
    WaitNodeUntilReadyThread(QObject* parent, AppState* bench_state, APIManagerPtr api_manager, OptRegion region,
                             lumivorexcore::CloudAuth cloud_auth, QString instance_id, QString username,
                             std::optional<QString> node_name = std::nullopt,
                             std::optional<int> initial_wait_secs = std::nullopt,
                             bool wait_until_cloud_provider_ready = false, std::function<void()> on_finished = nullptr,
                             const QString& success_msg = QString(), const QString& error_msg = QString());
    const APIManagerPtr api_manager;
    const OptRegion region;
    const lumivorexcore::CloudAuth cloud_auth;
    const QString instance_id;
    const QString username;
    const std::optional<QString> node_name;
    const std::optional<int> initial_wait_secs;
    const bool wait_until_cloud_provider_ready;

protected:
    void _run() override;
};

// Lists the current instance templates of a region.
class GetInstanceTemplatesThread : public LVXThread {
    Q_OBJECT
public:
    GetInstanceTemplatesThread(QObject* parent, AppState* bench_state, OptRegion region,
                               lumivorexcore::CloudAuth cloud_auth, bool is_public = true,
                               std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                               const QString& error_msg = QString());
    const OptRegion region;
    const lumivorexcore::CloudAuth cloud_auth;
    const bool is_public;
    std::optional<QList<lumivorexcore::InstanceTemplatePtr>> instance_templates;

protected:
    void _run() override;
};

// Reads a node's core and audit logs into one text.
class NodeLogsThread : public LVXThread {
    Q_OBJECT
public:
    NodeLogsThread(QObject* parent, AppState* bench_state, APIManagerPtr api_manager, lumivorexcore::CloudNodePtr node,
                   std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                   const QString& error_msg = QString());
    const APIManagerPtr api_manager;
    const lumivorexcore::CloudNodePtr node;
    std::optional<QString> node_logs;

protected:
    void _run() override;
};

// Refreshes the engine's node list of a region.
class RefreshNodesThread : public LVXThread {
    Q_OBJECT
public:
    RefreshNodesThread(QObject* parent, AppState* bench_state, APIManagerPtr api_manager, OptRegion region,
                       lumivorexcore::CloudAuth cloud_auth, QString username,
                       std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                       const QString& error_msg = QString());
    const APIManagerPtr api_manager;
    const OptRegion region;
    const lumivorexcore::CloudAuth cloud_auth;
    const QString username;

protected:
    void _run() override;
};

// Copies a node's user files to another node.
class ReplicateNodeThread : public LVXThread {
    Q_OBJECT
public:
    ReplicateNodeThread(QObject* parent, AppState* bench_state, APIManagerPtr api_manager,
                        lumivorexcore::CloudNodePtr source_node, lumivorexcore::CloudNodePtr target_node,
                        std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                        const QString& error_msg = QString());
    const APIManagerPtr api_manager;
    const lumivorexcore::CloudNodePtr source_node;
    const lumivorexcore::CloudNodePtr target_node;

protected:
    void _run() override;
};

// Restarts the node agent's service, off the GUI thread.
class RestartNodeSvcThread : public LVXThread {
    Q_OBJECT
public:
    RestartNodeSvcThread(QObject* parent, AppState* bench_state, APIManagerPtr api_manager,
                         lumivorexcore::CloudNodePtr node, QString reason, std::function<void()> on_finished = nullptr,
                         const QString& success_msg = QString(), const QString& error_msg = QString());
    const APIManagerPtr api_manager;
    const lumivorexcore::CloudNodePtr node;
    const QString reason;

protected:
    void _run() override;
};

// Instance-template lists per region, keyed by the region's name.
class InstanceTemplatesHolder {
public:
    void add(const lumivorexcore::CloudRegionDef& region,
             const QList<lumivorexcore::InstanceTemplatePtr>& instance_templates);
    // None for no region or a region never added.
    std::optional<QList<lumivorexcore::InstanceTemplatePtr>> get(const OptRegion& region) const;

private:
    QMap<QString, QList<lumivorexcore::InstanceTemplatePtr>> _holder;
};
