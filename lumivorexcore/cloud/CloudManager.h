#pragma once
#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/InstanceTemplate.h"
#include "lumivorexcore/cloud/SdkInteraction.h"
#include "lumivorexcore/fwd.h"

#include <QList>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

namespace lumivorexcore {

namespace aws {
struct Ec2Instance;
}

// The cloud side of the engine: the known nodes and the cloud configurations.
// One per process. The node list is read and changed from several threads and
// guarded; the nodes themselves are shared, never copied.
class LocalNodeAgent;

class CloudManager {
public:
    // `core_conf` defaults to the engine's own configuration.
    explicit CloudManager(std::shared_ptr<SdkInteraction> sdk_interaction, CoreConf* core_conf = nullptr);
    // Stops the local node's agent and its workers.
    ~CloudManager();
    CloudManager(const CloudManager&) = delete;
    CloudManager& operator=(const CloudManager&) = delete;

    // How the engine asks the user; usable from any thread.
    const std::shared_ptr<SdkInteraction> sdk_interaction;
    const CloudConfManagerPtr cloud_conf_manager;

    // A snapshot of the known nodes, in order.
    QList<CloudNodePtr> node_list() const;
    void set_node_list(const QList<CloudNodePtr>& list);
    // Appends a node. A local test node is listed once: appending one while
    // one is listed changes nothing.
    void append_node(const CloudNodePtr& node);

    // The listed node with that uuid; none for an unknown or missing key.
    CloudNodePtr find_node_by_uuid(const std::optional<QString>& uuid) const;
    // The listed node with that instance id, or none.
    CloudNodePtr find_node_by_instance_id(const QString& instance_id) const;
    // The first listed node that is ready, or none.
    CloudNodePtr get_ready_node_next_in_line() const;

    // Refills the node list with the user's nodes in the region, as the
    // cloud lists them (terminated ones left out); a listed node keeps its
    // object, readiness and workers. Local test nodes stay. Raises
    // LVXException when the cloud cannot be asked; the list is then unchanged.
    void refresh_node_list(const CloudRegionDef& region, const CloudAuth& auth, const QString& username);
    // The instance templates of the region, newest first: the public ones, or
    // the development ones when is_public is false. Raises LVXException when
    // the cloud cannot be asked.
    QList<InstanceTemplatePtr> list_current_instance_templates(const CloudRegionDef& region, const CloudAuth& auth,
                                                               bool is_public = true);

    // The listed node of that machine, updated with what the cloud reports
    // (state, address; a node that is not running is not ready), or a new
    // node made from it (not yet listed).
    CloudNodePtr node_from_cloud(const aws::Ec2Instance& inst, const CloudRegionDef& region);

    // The node agent of the local test nodes (one for all of them), started
    // on first use and stopped with this manager.
    LocalNodeAgent& local_node_agent();

private:
    mutable std::mutex _node_list_mutex;
    QList<CloudNodePtr> _node_list;
    std::unique_ptr<LocalNodeAgent> _local_node_agent;
};

using CloudManagerPtr = std::shared_ptr<CloudManager>;

} // namespace lumivorexcore
