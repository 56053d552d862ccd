#include "lumivorexcore/cloud/CloudManager.h"

#include "lumivorexcore/cloud/CloudNode.h"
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

} // namespace lumivorexcore
