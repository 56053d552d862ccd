// The cloud life cycle of nodes: launch, start, stop, terminate and the wait
// until a node is ready.
#include "lumivorexcore/node/APIManager.h"

#include "lumivorexcore/cloud/CloudInstanceTypeDef.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/cloud/InstanceFilesManager.h"
#include "lumivorexcore/cloud/InstanceTemplate.h"
#include "lumivorexcore/cloud/NodeIdentity.h"
#include "lumivorexcore/cloud/aws/CloudApi.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/FileRequests.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/transfer/FolderModes.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTcpSocket>
#include <QThread>

namespace lumivorexcore {

namespace {

// Milliseconds between two polls of the cloud. A deadline can be overrun by about this much plus
// the time one round's requests take.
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
    // A terminated machine that is not listed stays out of the list, so asking about a node that
    // is gone does not bring it back. The caller still gets a node object for it.
    if (!cm->find_node_by_instance_id(inst.instance_id) && inst.state != QLatin1String("terminated"))
        cm->append_node(node);
    return node;
}

// Polls until the machine is in `state` or the deadline passes (or `stop`
// says so); false then.
bool wait_for_state(aws::CloudApi& api, const std::shared_ptr<CloudManager>& cm, const CloudRegionDef& region,
                    const QString& instance_id, const QString& state, QDeadlineTimer deadline,
                    const std::function<bool()>& stop = nullptr)
{
    // The cloud is asked at least once, even when the deadline has already passed, and each report
    // reaches the node list before it is judged. The wanted state is compared first: a wait for
    // "terminated" ends with true there, while the same report ends a wait for "running" with
    // false at once, not at the deadline.
    for (;;) {
        const aws::Ec2Instance inst = describe_one(api, instance_id);
        note(cm, inst, region);
        if (inst.state == state)
            return true;
        if (inst.state == QLatin1String("terminated") || deadline.hasExpired() || (stop && stop()))
            return false;
        QThread::msleep(kPollMs);
    }
}

// Whether the node's agent accepts connections at its address.
bool agent_answers(const QString& host)
{
    if (host.isEmpty())
        return false;
    // Only a TCP connection is tried, with nothing sent, as a quick test before the costlier steps
    // of the wait. waitForConnected needs no event loop, so this works in a plain worker thread;
    // it can add up to 3 seconds to a polling round.
    QTcpSocket socket;
    socket.connectToHost(host, APIManager::cloud_node_agent_port());
    const bool ok = socket.waitForConnected(3000);
    socket.abort();
    return ok;
}

// Whether the node's certificates were filed here at its launch: then the
// node is ready only once it answers over TLS with the certificate pinned
// from its console.
bool has_certificates(const CloudNode& node)
{
    try {
        return InstanceFilesManager().has_certificates(node.uuid);
    } catch (const LVXException&) {
        return false;
    }
}

// Pins the node's certificate and SSH host keys from what the node printed on
// its console, once. False while the console shows them not yet. Raises
// LVXException when the console shows something that cannot be trusted.
bool pin_node_identity(aws::CloudApi& api, const CloudNode& node)
{
    InstanceFilesManager files;
    // A stored fingerprint ends the matter without asking for the console, so later console output
    // does not replace what was pinned first, and the call is cheap to repeat in each polling
    // round.
    if (!files.node_tls_sha256(node.uuid).isEmpty())
        return true;
    const std::optional<NodeIdentity> identity = NodeIdentity::from_console_output(api.get_console_output(node.instance_id));
    // No identity in the text yet is not an error: the caller polls again. An exception from
    // reading it passes through and ends the wait.
    if (!identity)
        return false;
    files.save_node_identity(node.uuid, *identity);
    log_manager_glbl().get_logger().info(
        QStringLiteral("Node %1 shows certificate %2 and %3 SSH host keys; pinned")
            .arg(node.instance_id, identity->tls_sha256)
            .arg(identity->ssh_host_keys.size()));
    return true;
}

// The launch package as the node reads it from its user data.
QByteArray launch_user_data(const CloudInstanceConfig& config)
{
    // Gives one compact JSON object, such as {"lvx_launch_package":{"a":"b"},"uuid":"u"}.
    // launch_node puts the same uuid into the machine's tags, so both have to come from the same
    // configuration.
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
    // The variable is read on each call. Text that is no whole number, 0 and values above 65535
    // give the default: "9443" gives 9443, "70000" gives 8443. The range is tested before the
    // cast, which would turn 70000 into 4464.
    bool ok = false;
    const uint port = qEnvironmentVariable("LUMIVOREX_NODE_AGENT_PORT").toUInt(&ok);
    return ok && port > 0 && port < 65536 ? quint16(port) : quint16(8443);
}

double APIManager::node_ready_timeout_secs()
{
    // Unset, unreadable, zero and negative values give 600. Fractions count: the callers multiply
    // by 1000, so "0.5" becomes a deadline of 500 ms.
    bool ok = false;
    const double v = qEnvironmentVariable("LUMIVOREX_NODE_READY_TIMEOUT_SECS").toDouble(&ok);
    return ok && v > 0 ? v : 600.0;
}

void APIManager::start_node(const CloudRegionDef& region, const AWSCloudAuth& auth, const QString& instance_id,
                            bool wait_until_cloud_provider_ready, bool reboot)
{
    aws::CloudApi api(region, auth);
    // A node that is not listed is started all the same. Ready is taken away before the request
    // goes out, so the list does not show a booting node as ready, and nothing here gives it back:
    // wait_until_node_to_be_ready does that.
    if (const CloudNodePtr node = _cloud_manager->find_node_by_instance_id(instance_id)) {
        node->set_ready(false);
        // A reboot ends the worker processes, so their ids would point at nothing. A plain start
        // leaves the list alone.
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
    // Records the state right after the request, which may still be a passing one such as
    // "stopping"; wait_for_node_state follows the node to "stopped".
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

bool APIManager::wait_for_node_state(const CloudRegionDef& region, const AWSCloudAuth& auth,
                                     const QString& instance_id, const QString& state,
                                     const std::function<bool()>& stop)
{
    aws::CloudApi api(region, auth);
    return wait_for_state(api, _cloud_manager, region, instance_id, state,
                          QDeadlineTimer(qint64(node_ready_timeout_secs() * 1000)), stop);
}

LaunchNodeResult APIManager::launch_node(const CloudRegionDef& region, const AWSCloudAuth& auth,
                                         const std::shared_ptr<CloudInstanceTypeDef>& instance_type_def,
                                         const std::shared_ptr<CloudInstanceConfig>& instance_config,
                                         const QString& username, bool wait_until_cloud_provider_ready)
{
    LaunchNodeResult result;
    // The work runs inside the try, so a missing argument, a refused request or a failed wait
    // comes back as an error in op_result and not as an exception.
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
        // The machine exists from here on, so it is noted before the wait can fail. When that wait
        // runs out or raises, the result holds both an error and the node.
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
                                             std::optional<double> initial_wait_secs,
                                             bool wait_until_cloud_provider_ready)
{
    // The deadline is set after this pause, so the two add up: an initial wait of 30 with the
    // default time-out can block for about 630 seconds.
    if (initial_wait_secs && *initial_wait_secs > 0)
        QThread::msleep(static_cast<unsigned long>(*initial_wait_secs * 1000));
    aws::CloudApi api(region, auth);
    const QDeadlineTimer deadline(qint64(node_ready_timeout_secs() * 1000));
    for (;;) {
        const aws::Ec2Instance inst = describe_one(api, instance_id);
        const CloudNodePtr node = note(_cloud_manager, inst, region);
        // None of these states leads to ready by itself, so the loop ends without using up the
        // deadline. "pending" and "stopping" go on being polled.
        if (inst.state == QLatin1String("terminated") || inst.state == QLatin1String("shutting-down") ||
            inst.state == QLatin1String("stopped"))
            break;
        // Each step is asked only once the one before it holds.
        const bool ready = inst.state == QLatin1String("running") &&
                           (!wait_until_cloud_provider_ready || api.instance_status_checks_passed(instance_id)) &&
                           agent_answers(inst.dns_address) &&
                           (!has_certificates(*node) ||
                            (pin_node_identity(api, *node) && refresh_memory_stat(node).success));
        if (ready) {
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

namespace {

// The node's answer of the expected kind; a failure it reports is raised.
template <class R> std::shared_ptr<R> answer_of(APIManager& api, const ApiRequest& request, const WebSocketClientPtr& client)
{
    // The op_result is judged before the type, so an ApiErrorResponse raises with its own message
    // and not as an answer of the wrong kind. A NodeConnectionError from get_response passes
    // through unchanged.
    const ApiResponsePtr resp = api.get_response(request, client);
    if (!resp || !resp->op_result.success)
        throw LVXException(resp ? resp->op_result.msg : QStringLiteral("The node did not answer %1").arg(request.type_name()));
    auto typed = std::dynamic_pointer_cast<R>(resp);
    if (!typed)
        throw LVXException(QStringLiteral("The node answered %1 with %2").arg(request.type_name(), resp->type_name()));
    return typed;
}

} // namespace

OPResult APIManager::replicate_node(const CloudNodePtr& source_node, const CloudNodePtr& target_node)
{
    // The uuids are compared as well as the pointers, because two objects can stand for the same
    // node, and a copy would then replace the files it is reading.
    if (!source_node || !target_node || source_node == target_node || source_node->uuid == target_node->uuid)
        return OPResult::make_error(QStringLiteral("Replication needs two different nodes"));
    CreateWorkerResult source = create_worker(source_node);
    if (!source.op_result.success)
        return source.op_result;
    CreateWorkerResult target = create_worker(target_node);
    OPResult result;
    int copied = 0;
    try {
        // Raised inside the try, not returned, so that the source worker, which is already
        // running, is still ended below.
        if (!target.op_result.success)
            throw LVXException(target.op_result.msg);
        const QString home = CoreDef::NODE_HOME_PATH();
        GetFileStatusRequest list;
        list.node_path_list = QStringList{home};
        list.recursive = true;
        const auto files = answer_of<GetFileStatusResponse>(*this, list, source.webs_client);
        // The folders made on the target keep the source's bits, each asked once.
        QMap<QString, int> folder_modes;
        // An answer that is not exactly one folder is stored as -1, so that path is not asked
        // again either. A failed request raises and stores nothing.
        const auto mode_of = [&](const QString& folder) {
            if (!folder_modes.contains(folder)) {
                GetFileStatusRequest one;
                one.node_path_list = QStringList{folder};
                const auto st = answer_of<GetFileStatusResponse>(*this, one, source.webs_client);
                folder_modes.insert(folder, st->file_status_list.size() == 1 && st->file_status_list.front().is_dir
                                                ? st->file_status_list.front().file_mode
                                                : -1);
            }
            return folder_modes.value(folder);
        };
        for (const FileStatus& fs : files->file_status_list) {
            if (fs.is_dir)
                continue;
            qint64 offset = 0;
            for (;;) {
                ReadFileChunkRequest read;
                read.node_path = fs.file_path;
                read.offset = offset;
                const auto piece = answer_of<ReadFileChunkResponse>(*this, read, source.webs_client);
                // The size comes from each piece and not from the list, so a file that changes
                // length during the copy is still followed to its end. With a size of 10 and
                // pieces of 4 the offsets are 0, 4 and 8, and 8 + 2 >= 10 marks the last. An empty
                // file gives one empty piece that is last at once, so it is still written. The
                // test for an empty piece keeps the loop from running on when nothing more comes.
                const bool last = offset + piece->binary.size() >= piece->file_size || piece->binary.isEmpty();
                WriteFileChunkRequest write;
                write.node_path = fs.file_path; // the same path on the target: a file there is replaced
                write.offset = offset;
                write.is_last = last;
                // The modification time goes with the last piece only, because a later write would
                // move it again.
                if (last)
                    write.file_epoch = double(piece->file_epoch);
                if (fs.file_mode >= 0)
                    write.file_mode = fs.file_mode;
                // The first write to a file is the one that needs its folders to exist, so only
                // that piece carries their modes.
                if (offset == 0)
                    write.folder_modes = source_folder_modes(fs.file_path, fs.file_path, home, mode_of);
                write.binary = piece->binary;
                answer_of<OPResultResponse>(*this, write, target.webs_client);
                offset += piece->binary.size();
                if (last)
                    break;
            }
            // Counted after the target has confirmed the last piece, so the error text below
            // counts whole files only. Files copied before a failure stay on the target.
            ++copied;
        }
        result = OPResult::make_success(
            QStringLiteral("%1 files copied from %2 to %3").arg(copied).arg(source_node->name, target_node->name));
    } catch (const std::exception& e) {
        result = OPResult::make_error(QStringLiteral("Replication from %1 to %2 stopped after %3 files")
                                          .arg(source_node->name, target_node->name, QString::number(copied)),
                                      QString::fromUtf8(e.what()));
        result.add_msg(QString::fromUtf8(e.what()));
    }
    // Reached after success and failure alike, since the catch only fills the result. The target's
    // worker is ended only if it was started, and what these calls return does not change the
    // result.
    kill_worker(source_node, source.worker_id);
    if (target.op_result.success)
        kill_worker(target_node, target.worker_id);
    return result;
}

} // namespace lumivorexcore
