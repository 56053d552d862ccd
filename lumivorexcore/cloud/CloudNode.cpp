#include "lumivorexcore/cloud/CloudNode.h"

#include "lumivorexcore/node/LocalNodeAgent.h"

#include <QDir>
#include <QUuid>

#include <algorithm>

namespace lumivorexcore {

namespace {
QString new_uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }
} // namespace

CloudNode::CloudNode(Args a)
    : name(a.name), instance_id(a.instance_id), uuid(a.uuid.isEmpty() ? new_uuid() : a.uuid),
      short_desc(a.short_desc), region(a.region), instance_profile_name(a.instance_profile_name),
      instance_type_def(a.instance_type_def), _state(a.state), _dns_address(a.dns_address)
{
}

NodeState CloudNode::state() const
{
    std::lock_guard<std::mutex> g(_mutex);
    return _state;
}

void CloudNode::set_state(NodeState state)
{
    std::lock_guard<std::mutex> g(_mutex);
    _state = state;
}

QString CloudNode::dns_address() const
{
    std::lock_guard<std::mutex> g(_mutex);
    return _dns_address;
}

void CloudNode::set_dns_address(const QString& address)
{
    std::lock_guard<std::mutex> g(_mutex);
    _dns_address = address;
}

bool CloudNode::ready() const
{
    std::lock_guard<std::mutex> g(_mutex);
    return _ready;
}

void CloudNode::set_ready(bool ready)
{
    std::lock_guard<std::mutex> g(_mutex);
    _ready = ready;
}

QStringList CloudNode::worker_id_list() const
{
    std::lock_guard<std::mutex> g(_mutex);
    QStringList ids;
    for (const Worker& w : _workers)
        ids << w.id;
    return ids;
}

void CloudNode::set_worker_id_list(const QStringList& list)
{
    std::lock_guard<std::mutex> g(_mutex);
    QList<Worker> kept;
    QList<Worker> left = _workers;
    for (const QString& id : list) {
        const auto it = std::find_if(left.begin(), left.end(), [&id](const Worker& w) { return w.id == id; });
        if (it == left.end()) {
            kept.append({id, QString()});
        } else {
            kept.append(*it);
            left.erase(it);
        }
    }
    _workers = kept;
}

int CloudNode::workers_count() const
{
    std::lock_guard<std::mutex> g(_mutex);
    return _workers.size();
}

QList<CloudNode::Worker> CloudNode::workers() const
{
    std::lock_guard<std::mutex> g(_mutex);
    return _workers;
}

void CloudNode::add_worker(int worker_id, const QString& agent_instance)
{
    std::lock_guard<std::mutex> g(_mutex);
    _workers.append({QString::number(worker_id), agent_instance});
}

bool CloudNode::remove_worker(int worker_id, const QString& agent_instance)
{
    std::lock_guard<std::mutex> g(_mutex);
    const QString id = QString::number(worker_id);
    for (auto it = _workers.begin(); it != _workers.end(); ++it)
        if (it->id == id && (agent_instance.isEmpty() || it->agent_instance == agent_instance)) {
            _workers.erase(it);
            return true;
        }
    return false;
}

std::optional<NodeMemoryStat> CloudNode::memory_stat() const
{
    std::lock_guard<std::mutex> g(_mutex);
    return _memory_stat;
}

void CloudNode::set_memory_stat(const std::optional<NodeMemoryStat>& stat)
{
    std::lock_guard<std::mutex> g(_mutex);
    _memory_stat = stat;
}

std::optional<qint64> CloudNode::total_mem_bytes() const
{
    std::lock_guard<std::mutex> g(_mutex);
    return _memory_stat ? _memory_stat->total_mem_bytes : std::nullopt;
}

std::optional<qint64> CloudNode::free_mem_bytes() const
{
    std::lock_guard<std::mutex> g(_mutex);
    return _memory_stat ? _memory_stat->free_mem_bytes : std::nullopt;
}

WorkerStat CloudNode::get_worker_stat(const std::optional<QString>& worker_id) const
{
    std::lock_guard<std::mutex> g(_mutex);
    if (!worker_id || !_memory_stat)
        return {};
    return _memory_stat->worker_stats.value(*worker_id);
}

LocalTestCloudNode::LocalTestCloudNode(NodeState state)
    : CloudNode(Args{QStringLiteral("Local test node"), QStringLiteral("local"), QString(),
                     QStringLiteral("This machine"),
                     CloudRegionDef(QStringLiteral("local"), QStringLiteral("local"), QStringLiteral("This machine")),
                     state, QStringLiteral("127.0.0.1"), QString(), nullptr})
{
}

QString LocalTestCloudNode::notebook_root() { return LocalNodeAgent::node_home(); }

} // namespace lumivorexcore
