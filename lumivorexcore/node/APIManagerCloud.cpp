// The cloud life cycle of nodes: launch, start, stop, terminate and the wait
// until a node is ready.
#include "lumivorexcore/node/APIManager.h"

#include "lumivorexcore/cloud/CloudInstanceTypeDef.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/cloud/InstanceFilesManager.h"
#include "lumivorexcore/cloud/InstanceTemplate.h"
#include "lumivorexcore/cloud/aws/CloudApi.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QThread>

namespace lumivorexcore {

namespace {

constexpr int kPollMs = 1000;

aws::Ec2Instance describe_one(aws::CloudApi& api, const QString& instance_id)
{
    const QList<aws::Ec2Instance> found = api.describe_instances({}, {instance_id});
    if (found.isEmpty())
        throw LVXException(QStringLiteral("The cloud does not know node %1").arg(instance_id));
    return found.first();
}

// Records what the cloud reports of the machine in the node list.
CloudNodePtr note(const std::shared_ptr<CloudManager>& cm, const aws::Ec2Instance& inst, const CloudRegionDef& region)
{
    CloudNodePtr node = cm->node_from_cloud(inst, region);
    if (!cm->find_node_by_instance_id(inst.instance_id) && inst.state != QLatin1String("terminated"))
        cm->append_node(node);
    return node;
}

// Polls until the machine is in `state` or the deadline passes; false then.
bool wait_for_state(aws::CloudApi& api, const std::shared_ptr<CloudManager>& cm, const CloudRegionDef& region,
                    const QString& instance_id, const QString& state, QDeadlineTimer deadline)
{
    for (;;) {
        const aws::Ec2Instance inst = describe_one(api, instance_id);
        note(cm, inst, region);
        if (inst.state == state)
            return true;
        if (inst.state == QLatin1String("terminated") || deadline.hasExpired())
            return false;
        QThread::msleep(kPollMs);
    }
}

// Whether the node's agent accepts connections at its address.
bool agent_answers(const QString& host)
{
    if (host.isEmpty())
        return false;
    QTcpSocket socket;
    socket.connectToHost(host, APIManager::cloud_node_agent_port());
    const bool ok = socket.waitForConnected(3000);
    socket.abort();
    return ok;
}

// Whether the node's certificates were filed here at its launch: then the
// node is ready only once it answers over TLS with its own CA's certificate.
bool has_certificates(const CloudNode& node)
{
    try {
        return InstanceFilesManager().has_certificates(node.uuid);
    } catch (const LVXException&) {
        return false;
    }
}

// The launch package as the node reads it from its user data.
QByteArray launch_user_data(const CloudInstanceConfig& config)
{
    QJsonObject files;
    for (const auto& entry : config.launch_instance_settings)
        files.insert(entry.first, entry.second);
    QJsonObject o;
    o.insert(QStringLiteral("lvx_launch_package"), files);
    o.insert(QStringLiteral("uuid"), config.uuid);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

quint16 APIManager::cloud_node_agent_port()
{
    bool ok = false;
    const uint port = qEnvironmentVariable("LUMIVOREX_NODE_AGENT_PORT").toUInt(&ok);
    return ok && port > 0 && port < 65536 ? quint16(port) : quint16(8443);
}

double APIManager::node_ready_timeout_secs()
{
    bool ok = false;
    const double v = qEnvironmentVariable("LUMIVOREX_NODE_READY_TIMEOUT_SECS").toDouble(&ok);
    return ok && v > 0 ? v : 600.0;
}

void APIManager::start_node(const CloudRegionDef& region, const AWSCloudAuth& auth, const QString& instance_id,
                            bool wait_until_cloud_provider_ready, bool reboot)
{
    aws::CloudApi api(region, auth);
    if (const CloudNodePtr node = _cloud_manager->find_node_by_instance_id(instance_id)) {
        node->set_ready(false);
        if (reboot)
            node->set_worker_id_list({});
    }
    if (reboot)
        api.reboot_instance(instance_id);
    else
        api.start_instance(instance_id);
    log_manager_glbl().get_logger().info(
        QStringLiteral("%1 node %2").arg(reboot ? QStringLiteral("Rebooting") : QStringLiteral("Starting"), instance_id));
    if (wait_until_cloud_provider_ready) {
        if (!wait_for_state(api, _cloud_manager, region, instance_id, QStringLiteral("running"),
                            QDeadlineTimer(qint64(node_ready_timeout_secs() * 1000))))
            throw LVXException(QStringLiteral("Node %1 did not start").arg(instance_id));
    } else {
        note(_cloud_manager, describe_one(api, instance_id), region);
    }
}

void APIManager::stop_node(const CloudRegionDef& region, const AWSCloudAuth& auth, const QString& instance_id)
{
    aws::CloudApi api(region, auth);
    if (const CloudNodePtr node = _cloud_manager->find_node_by_instance_id(instance_id)) {
        node->set_ready(false);
        node->set_worker_id_list({});
    }
    api.stop_instance(instance_id);
    log_manager_glbl().get_logger().info(QStringLiteral("Stopping node %1").arg(instance_id));
    note(_cloud_manager, describe_one(api, instance_id), region);
}

void APIManager::terminate_node(const CloudRegionDef& region, const AWSCloudAuth& auth, const QString& instance_id)
{
    aws::CloudApi api(region, auth);
    if (const CloudNodePtr node = _cloud_manager->find_node_by_instance_id(instance_id)) {
        node->set_ready(false);
        node->set_worker_id_list({});
    }
    api.terminate_instance(instance_id);
    log_manager_glbl().get_logger().info(QStringLiteral("Terminating node %1").arg(instance_id));
    const aws::Ec2Instance inst = describe_one(api, instance_id);
    note(_cloud_manager, inst, region);
}

LaunchNodeResult APIManager::launch_node(const CloudRegionDef& region, const AWSCloudAuth& auth,
                                         const std::shared_ptr<CloudInstanceTypeDef>& instance_type_def,
                                         const std::shared_ptr<CloudInstanceConfig>& instance_config,
                                         const QString& username, bool wait_until_cloud_provider_ready)
{
    LaunchNodeResult result;
    try {
        if (!instance_type_def || !instance_config || !instance_config->instance_template)
            throw LVXException(QStringLiteral("A launch needs an instance type, a template and a configuration"));
        aws::CloudApi api(region, auth);
        aws::RunInstanceArgs a;
        a.image_id = instance_config->instance_template->image_id;
        a.instance_type = instance_type_def->instance_type;
        a.key_name = instance_config->key_pair_name;
        a.user_data = launch_user_data(*instance_config);
        a.disk_size_gb = instance_config->disk_size;
        a.instance_profile_name = instance_config->instance_profile_name.value_or(QString());
        a.tags = {{QString::fromLatin1(aws::CloudTags::NAME), instance_config->name},
                  {QString::fromLatin1(aws::CloudTags::USER), username},
                  {QString::fromLatin1(aws::CloudTags::UUID), instance_config->uuid}};
        // What is logged names the node, never the launch package.
        log_manager_glbl().get_logger().info(QStringLiteral("Launching node \"%1\" (%2, template %3) in %4")
                                                 .arg(instance_config->name, a.instance_type, a.image_id, region.name));
        const aws::Ec2Instance inst = api.run_instance(a);
        result.node = note(_cloud_manager, inst, region);
        if (wait_until_cloud_provider_ready &&
            !wait_for_state(api, _cloud_manager, region, inst.instance_id, QStringLiteral("running"),
                            QDeadlineTimer(qint64(node_ready_timeout_secs() * 1000)))) {
            result.op_result = OPResult::make_error(
                QStringLiteral("Node \"%1\" was launched but the cloud did not report it running").arg(instance_config->name));
            return result;
        }
        result.op_result = OPResult::make_success(QStringLiteral("Node \"%1\" launched").arg(instance_config->name));
    } catch (const std::exception& e) {
        result.op_result = OPResult::make_error(QString::fromUtf8(e.what()));
    }
    return result;
}

bool APIManager::wait_until_node_to_be_ready(const CloudRegionDef& region, const AWSCloudAuth& auth,
                                             const QString& instance_id, const QString&,
                                             std::optional<double> initial_wait_secs, bool)
{
    if (initial_wait_secs && *initial_wait_secs > 0)
        QThread::msleep(static_cast<unsigned long>(*initial_wait_secs * 1000));
    aws::CloudApi api(region, auth);
    const QDeadlineTimer deadline(qint64(node_ready_timeout_secs() * 1000));
    for (;;) {
        const aws::Ec2Instance inst = describe_one(api, instance_id);
        const CloudNodePtr node = note(_cloud_manager, inst, region);
        if (inst.state == QLatin1String("terminated") || inst.state == QLatin1String("shutting-down") ||
            inst.state == QLatin1String("stopped"))
            break;
        if (inst.state == QLatin1String("running") && agent_answers(inst.dns_address) &&
            (!has_certificates(*node) || refresh_memory_stat(node).success)) {
            node->set_ready(true);
            log_manager_glbl().get_logger().info(QStringLiteral("Node %1 is ready").arg(instance_id));
            return true;
        }
        if (deadline.hasExpired())
            break;
        QThread::msleep(kPollMs);
    }
    if (const CloudNodePtr node = _cloud_manager->find_node_by_instance_id(instance_id))
        node->set_ready(false);
    log_manager_glbl().get_logger().info(QStringLiteral("Node %1 did not get ready").arg(instance_id));
    return false;
}

OPResult APIManager::replicate_node(const CloudNodePtr&, const CloudNodePtr&)
{
    return OPResult::make_error(QStringLiteral("Node replication is not available in this build"));
}

} // namespace lumivorexcore
