#include "lumivorexcore/cloud/CloudManager.h"

#include "lumivorexcore/cloud/CloudInstances.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/cloud/aws/CloudApi.h"
#include "lumivorexcore/node/LocalNodeAgent.h"

namespace lumivorexcore {

CloudManager::CloudManager(std::shared_ptr<SdkInteraction> sdk_interaction_, CoreConf* core_conf)
    : sdk_interaction(std::move(sdk_interaction_)), cloud_conf_manager(std::make_shared<CloudConfManager>(core_conf)),
      _local_node_agent(std::make_unique<LocalNodeAgent>())
{
}

CloudManager::~CloudManager() = default;

LocalNodeAgent& CloudManager::local_node_agent() { return *_local_node_agent; }

QList<CloudNodePtr> CloudManager::node_list() const
{
    std::lock_guard<std::mutex> g(_node_list_mutex);
    return _node_list;
}

void CloudManager::set_node_list(const QList<CloudNodePtr>& list)
{
    std::lock_guard<std::mutex> g(_node_list_mutex);
    _node_list = list;
}

void CloudManager::append_node(const CloudNodePtr& node)
{
    if (!node)
        return;
    std::lock_guard<std::mutex> g(_node_list_mutex);
    if (node->is_local())
        for (const auto& n : _node_list)
            if (n->is_local())
                return;
    _node_list << node;
}

CloudNodePtr CloudManager::find_node_by_uuid(const std::optional<QString>& uuid) const
{
    if (!uuid || uuid->isEmpty())
        return nullptr;
    for (const auto& n : node_list())
        if (n->uuid == *uuid)
            return n;
    return nullptr;
}

CloudNodePtr CloudManager::find_node_by_instance_id(const QString& instance_id) const
{
    if (instance_id.isEmpty())
        return nullptr;
    for (const auto& n : node_list())
        if (n->instance_id == instance_id)
            return n;
    return nullptr;
}

CloudNodePtr CloudManager::get_ready_node_next_in_line() const
{
    for (const auto& n : node_list())
        if (n->ready())
            return n;
    return nullptr;
}

CloudNodePtr CloudManager::node_from_cloud(const aws::Ec2Instance& inst, const CloudRegionDef& region)
{
    const QString uuid = inst.tags.value(QString::fromLatin1(aws::CloudTags::UUID));
    CloudNodePtr node = find_node_by_instance_id(inst.instance_id);
    if (!node) {
        CloudNode::Args a;
        a.name = inst.tags.value(QString::fromLatin1(aws::CloudTags::NAME), inst.instance_id);
        a.instance_id = inst.instance_id;
        a.uuid = uuid.isEmpty() ? inst.instance_id : uuid;
        a.short_desc = inst.instance_type;
        a.region = region;
        a.instance_profile_name = inst.instance_profile_name;
        a.instance_type_def = CloudInstances::find(inst.instance_type);
        if (!a.instance_type_def) {
            a.instance_type_def = std::make_shared<CloudInstanceTypeDef>();
            a.instance_type_def->instance_type = inst.instance_type;
        }
        node = std::make_shared<CloudNode>(std::move(a));
    }
    const NodeState state = NodeState::from_text(inst.state);
    node->set_state(state);
    node->set_dns_address(inst.dns_address);
    if (state != NodeState::RUNNING) {
        node->set_ready(false);
        node->set_worker_id_list({});
    }
    return node;
}

void CloudManager::refresh_node_list(const CloudRegionDef& region, const CloudAuth& auth, const QString& username)
{
    aws::CloudApi api(region, auth);
    QMap<QString, QStringList> filters{
        {QStringLiteral("instance-state-name"),
         {QStringLiteral("pending"), QStringLiteral("running"), QStringLiteral("stopping"), QStringLiteral("stopped"),
          QStringLiteral("shutting-down")}}};
    if (!username.isEmpty())
        filters.insert(QStringLiteral("tag:") + aws::CloudTags::USER, {username});
    const QList<aws::Ec2Instance> found = api.describe_instances(filters);
    QList<CloudNodePtr> list;
    for (const auto& inst : found)
        list << node_from_cloud(inst, region);
    for (const auto& n : node_list())
        if (n->is_local())
            list << n;
    set_node_list(list);
}

QList<InstanceTemplatePtr> CloudManager::list_current_instance_templates(const CloudRegionDef& region,
                                                                         const CloudAuth& auth, bool is_public)
{
    aws::CloudApi api(region, auth);
    return api.describe_templates(is_public);
}

} // namespace lumivorexcore
