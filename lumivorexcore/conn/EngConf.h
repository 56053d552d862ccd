#pragma once
#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/fwd.h"

#include <QJsonObject>
#include <QString>

namespace lumivorexcore {

// Configuration of the processing engine a cloud node works with. Records are
// shared by pointer (EngConfPtr); two are equal when they configure the same
// engine the same way.
class EngConf {
public:
    explicit EngConf(LVXEng eng_type = LVXEng::PANDAS) : _eng_type(eng_type) {}
    virtual ~EngConf() = default;

    LVXEng eng_type() const { return _eng_type; }
    // The engine as shown to the user ("Pandas", "DASK"...).
    QString eng_type_text() const { return lvx_eng_text(_eng_type); }

    virtual EngConfPtr clone() const;

    // {"eng_type": "<LVXEng name>"}
    virtual QJsonObject to_json() const;
    // The configuration of a JSON form; throws LVXException for an unknown
    // engine.
    static EngConfPtr from_json(const QJsonObject& obj);
    // The default configuration of an engine (PandasEngConf for PANDAS).
    static EngConfPtr create(LVXEng eng_type);

    bool operator==(const EngConf& o) const;
    bool operator!=(const EngConf& o) const { return !(*this == o); }

protected:
    // Compares the fields of two configurations of the same class.
    virtual bool _equals(const EngConf& o) const;

private:
    LVXEng _eng_type;
};

// The pandas engine with its defaults.
class PandasEngConf : public EngConf {
public:
    PandasEngConf() : EngConf(LVXEng::PANDAS) {}
    EngConfPtr clone() const override;
};

// The Dask engine: the scheduler to connect to, or the LocalCluster the node
// starts on loopback when no address is given.
class DaskEngConf : public EngConf {
public:
    DaskEngConf() : EngConf(LVXEng::DASK) {}
    EngConfPtr clone() const override;

    // "tcp://host:port" of a running scheduler; empty: a LocalCluster.
    QString scheduler_address;
    // LocalCluster sizing; 0 takes the default of the machine (workers: up
    // to 4, one per core; memory: half the machine's memory shared among
    // the workers).
    int n_workers = 0;
    int threads_per_worker = 0;
    qint64 memory_limit_mb = 0;
    // Bytes of a file read as one partition; 0 takes the engine's default
    // (16 MB).
    qint64 partition_bytes = 0;

    // The engine's fields with the defaults applied.
    int effective_n_workers() const;
    int effective_threads_per_worker() const;
    qint64 effective_memory_limit_mb() const;

    QJsonObject to_json() const override;
    // Reads the fields of to_json(); absent fields keep their defaults.
    void read_json(const QJsonObject& obj);

protected:
    bool _equals(const EngConf& o) const override;
};

// Equality of two shared configurations by value; two null handles are equal.
bool same_eng_conf(const EngConfPtr& a, const EngConfPtr& b);

} // namespace lumivorexcore
