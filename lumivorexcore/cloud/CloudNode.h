#pragma once
#include "lumivorexcore/cloud/CloudRegions.h"
#include "lumivorexcore/cloud/NodeState.h"
#include "lumivorexcore/fwd.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>
#include <optional>

namespace lumivorexcore {

class CloudInstanceTypeDef; // the instance catalogue's record of a machine type

// What a node reports of one of its workers.
struct WorkerStat {
    std::optional<qint64> pid;
    std::optional<qint64> mem_bytes;
};

// A node's memory figures, as last fetched from it.
struct NodeMemoryStat {
    std::optional<qint64> free_mem_bytes;
    std::optional<qint64> total_mem_bytes; // the whole memory of the machine, as its agent reports it
    QMap<QString, WorkerStat> worker_stats; // by worker id
};

// A cloud node. The engine's nodes are shared by handle and never copied. The
// identity fields are fixed at construction; everything that changes while the
// node is in use (state, address, readiness, workers, memory figures) is
// guarded, since the GUI thread and engine threads use a node at once.
class CloudNode {
public:
    struct Args {
        QString name;
        QString instance_id;
        QString uuid; // a new one when empty
        QString short_desc;
        CloudRegionDef region;
        NodeState state = NodeState::PENDING;
        QString dns_address;
        QString instance_profile_name;
        std::shared_ptr<CloudInstanceTypeDef> instance_type_def;
    };
    explicit CloudNode(Args args);
    virtual ~CloudNode() = default;
    CloudNode(const CloudNode&) = delete;
    CloudNode& operator=(const CloudNode&) = delete;

    const QString name;
    const QString instance_id;
    const QString uuid;
    const QString short_desc;
    const CloudRegionDef region;
    const QString instance_profile_name;
    const std::shared_ptr<CloudInstanceTypeDef> instance_type_def;

    NodeState state() const;
    void set_state(NodeState state);
    QString dns_address() const;
    void set_dns_address(const QString& address);

    // Whether the node answers and can take work.
    bool ready() const;
    void set_ready(bool ready);

    // The ids of the workers this workbench started on the node. A list set
    // keeps the agent run of each id it keeps (see workers()).
    QStringList worker_id_list() const;
    void set_worker_id_list(const QStringList& list);
    int workers_count() const;
    // The listed workers with the run of the node's agent that started each
    // (empty when not known), in list order. An agent started again numbers
    // its workers afresh, so one id may stand for workers of two runs.
    struct Worker {
        QString id;
        QString agent_instance;
    };
    QList<Worker> workers() const;
    void add_worker(int worker_id, const QString& agent_instance);
    // Forgets one listed worker of that id started by `agent_instance` (by any
    // run when empty); false when none is listed.
    bool remove_worker(int worker_id, const QString& agent_instance);

    // None until fetched.
    std::optional<NodeMemoryStat> memory_stat() const;
    void set_memory_stat(const std::optional<NodeMemoryStat>& stat);
    // None (or 0) when the node did not report it.
    std::optional<qint64> free_mem_bytes() const;
    std::optional<qint64> total_mem_bytes() const;
    // The figures of one worker; both none for an unknown or missing id.
    WorkerStat get_worker_stat(const std::optional<QString>& worker_id) const;

    // True for a node agent on this machine.
    virtual bool is_local() const { return false; }

private:
    mutable std::mutex _mutex;
    NodeState _state;
    QString _dns_address;
    bool _ready = false;
    QList<Worker> _workers;
    std::optional<NodeMemoryStat> _memory_stat;
};

// A node agent on this machine, reached over loopback: how node features run
// without a cloud account.
class LocalTestCloudNode : public CloudNode {
public:
    explicit LocalTestCloudNode(NodeState state = NodeState::RUNNING);
    bool is_local() const override { return true; }
    // The node's home, where its notebooks start: the user's home folder
    // ($LUMIVOREX_NODE_HOME when set). Node paths under "/home/ubuntu" map
    // onto it.
    static QString notebook_root();
};

} // namespace lumivorexcore
