/*
 * Creates, stores and compares the settings of a processing engine. from_json finds the engine by
 * name, lets create choose the class, and then has a Dask configuration read its extra fields. For
 * Dask, 0 in the worker, thread and memory fields means "choose for this machine"; the effective_
 * methods work out the number when asked, so JSON and equality deal with the stored 0.
 */
#include "lumivorexcore/conn/EngConf.h"

#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/OSHelper.h"


#include <algorithm>
#include <typeinfo>
#include <unistd.h>

namespace lumivorexcore {

EngConfPtr EngConf::clone() const
{
    return std::make_shared<EngConf>(*this);
}

QJsonObject EngConf::to_json() const
{
    QJsonObject obj;
    obj.insert(QStringLiteral("eng_type"), enum_name(_eng_type));
    return obj;
}

EngConfPtr EngConf::from_json(const QJsonObject& obj)
{
    const QString name = obj.value(QStringLiteral("eng_type")).toString();
    const auto eng = enum_from_name<LVXEng>(name);
    if (!eng)
        throw LVXException(QStringLiteral("Unknown engine type '%1'").arg(name));
    EngConfPtr conf = create(*eng);
    // Only Dask has more to read; for the other engines the cast gives null and the type alone is
    // enough.
    if (auto dask = std::dynamic_pointer_cast<DaskEngConf>(conf))
        dask->read_json(obj);
    return conf;
}

EngConfPtr EngConf::create(LVXEng eng_type)
{
    if (eng_type == LVXEng::PANDAS)
        return std::make_shared<PandasEngConf>();
    if (eng_type == LVXEng::DASK)
        return std::make_shared<DaskEngConf>();
    // Engines without a class of their own use the base class, which keeps the type it is given.
    return std::make_shared<EngConf>(eng_type);
}

bool EngConf::operator==(const EngConf& o) const
{
    // The order matters: _equals casts to its own class and may run only after typeid has matched.
    return typeid(*this) == typeid(o) && _eng_type == o._eng_type && _equals(o);
}

bool EngConf::_equals(const EngConf&) const
{
    return true;
}

EngConfPtr PandasEngConf::clone() const
{
    return std::make_shared<PandasEngConf>(*this);
}

EngConfPtr DaskEngConf::clone() const
{
    return std::make_shared<DaskEngConf>(*this);
}

int DaskEngConf::effective_n_workers() const
{
    // With 16 usable cores this gives 4 workers, with 2 it gives 2.
    return n_workers > 0 ? n_workers : std::clamp(OSHelper::usable_cores(), 1, 4);
}

int DaskEngConf::effective_threads_per_worker() const
{
    if (threads_per_worker > 0)
        return threads_per_worker;
    // With 16 cores and 4 workers each gets 4 threads. With 4 cores and 8 workers the division
    // gives 0, which is raised to 1.
    return std::max(1, OSHelper::usable_cores() / effective_n_workers());
}

qint64 DaskEngConf::effective_memory_limit_mb() const
{
    if (memory_limit_mb > 0)
        return memory_limit_mb;
    // Both factors are widened before multiplying, so the byte count does not overflow where long
    // has 32 bits.
    const qint64 total = qint64(::sysconf(_SC_PHYS_PAGES)) * qint64(::sysconf(_SC_PAGE_SIZE));
    // Half of the memory is split among the workers: 16 GiB and 4 workers give 2048 MB each. The
    // floor of 256 also covers a failed sysconf call, which returns -1.
    return std::max<qint64>(256, total / 2 / effective_n_workers() / (1024 * 1024));
}

QJsonObject DaskEngConf::to_json() const
{
    QJsonObject obj = EngConf::to_json();
    obj.insert(QStringLiteral("scheduler_address"), scheduler_address);
    obj.insert(QStringLiteral("n_workers"), n_workers);
    obj.insert(QStringLiteral("threads_per_worker"), threads_per_worker);
    obj.insert(QStringLiteral("memory_limit_mb"), double(memory_limit_mb));
    obj.insert(QStringLiteral("partition_bytes"), double(partition_bytes));
    return obj;
}

// Missing or non-numeric values read as 0 and negative ones are raised to 0.
void DaskEngConf::read_json(const QJsonObject& obj)
{
    scheduler_address = obj.value(QStringLiteral("scheduler_address")).toString().trimmed();
    n_workers = std::max(0, obj.value(QStringLiteral("n_workers")).toInt());
    threads_per_worker = std::max(0, obj.value(QStringLiteral("threads_per_worker")).toInt());
    memory_limit_mb = std::max<qint64>(0, qint64(obj.value(QStringLiteral("memory_limit_mb")).toDouble()));
    partition_bytes = std::max<qint64>(0, qint64(obj.value(QStringLiteral("partition_bytes")).toDouble()));
}

bool DaskEngConf::_equals(const EngConf& o) const
{
    const auto& d = static_cast<const DaskEngConf&>(o);
    // Compares stored values, so n_workers 0 and 4 differ even on a machine where 0 leads to 4
    // workers.
    return scheduler_address == d.scheduler_address && n_workers == d.n_workers &&
           threads_per_worker == d.threads_per_worker && memory_limit_mb == d.memory_limit_mb &&
           partition_bytes == d.partition_bytes;
}

bool same_eng_conf(const EngConfPtr& a, const EngConfPtr& b)
{
    if (!a || !b)
        return !a && !b;
    return *a == *b;
}

} // namespace lumivorexcore
