/*
 * Puts a node on this machine with a CSV file of 600 computed rows in its home, then starts
 * workers on it and loads files into them on a small Dask cluster. init_node comes first, since
 * the other helpers write to the home or talk to the node it starts. A failed check marks the
 * running test as failed but returns only from the helper it stands in.
 */
#pragma once
// The fixture of the node's Dask engine tests: a local test node whose home
// holds the rows most cases load, and the requests those cases make of it.
#include "Processes.h"
#include "FrameCells.h"
#include "LocalTestNode.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/node/NodeWorksheet.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QFile>
#include <QObject>
#include <QTest>

#include <memory>

namespace dask_test {

inline lumivorexcore::StepPtr step(lumivorexcore::StepType kind, const lumivorexcore::StepParams& params)
{
    return std::make_shared<lumivorexcore::Step>(kind, params);
}

} // namespace dask_test

// QObject stays the first base, which moc asks of a class with several bases.
class DaskFixture : public QObject, public node_test::LocalNodeFixture {
protected:
    using CreateWorkerResult = lumivorexcore::CreateWorkerResult;
    using OPResult = lumivorexcore::OPResult;

    // The node and its "data.csv": several partitions of a few hundred rows,
    // with missing values, repeated keys and texts.
    void init_node()
    {
        QVERIFY(start_local_node());
        QByteArray data = "id,name,score,grp,amount\n";
        for (int i = 0; i < 600; ++i) {
            // Row 1 is 1,n7,9.25,5,3. Scores are quarters from 0 to 25, blank where i % 7 is 3 (86
            // rows); names are blank where i % 11 is 5 (55 rows). Tests work out counts and sums
            // from these formulas, so both change together.
            const QByteArray score = i % 7 == 3 ? QByteArray() : QByteArray::number((i * 37) % 101 / 4.0);
            const QByteArray name = i % 11 == 5 ? QByteArray() : "n" + QByteArray::number((i * 7) % 13);
            data += QByteArray::number(i) + "," + name + "," + score + "," + QByteArray::number((i * 5) % 9) + "," +
                    QByteArray::number((i * 13) % 50 - 10) + "\n";
        }
        write_file("data.csv", data);
    }

    void write_file(const QString& name, const QByteArray& text)
    {
        QFile f(_home.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(text), qint64(text.size()));
    }

    CreateWorkerResult new_worker()
    {
        CreateWorkerResult w = _api->create_worker(_node);
        if (!w.op_result.success)
            qWarning("create_worker: %s", qPrintable(w.op_result.msgs()));
        return w;
    }

    // Makes a new object on every call, so a test can change partition_bytes without touching
    // another test's load.
    std::shared_ptr<lumivorexcore::DaskEngConf> local_cluster_conf() const
    {
        auto conf = std::make_shared<lumivorexcore::DaskEngConf>();
        conf->n_workers = 2;
        conf->threads_per_worker = 1;
        conf->memory_limit_mb = 512;
        conf->partition_bytes = 2500; // about ten partitions of data.csv
        return conf;
    }

    OPResult load_dask(const lumivorexcore::WebSocketClientPtr& client, const lumivorexcore::EngConfPtr& conf,
                       const QString& file = "data.csv", const QString& sampling = "ALL", int64_t size = 0)
    {
        auto source = std::make_shared<lumivorexcore::NodeFileConnConf>("/home/ubuntu/" + file);
        source->sampling_method = sampling;
        source->sample_size = size;
        source->sample_size_app = 100000; // the whole frame comes back
        return lumivorexcore::NodeWorksheet::load_on_node(*_api, client, source, conf);
    }

    // 0 stands for no answer: the refresh failed, the worker is not listed, or it has no pid.
    qint64 worker_pid(int worker_id)
    {
        if (!_api->refresh_memory_stat(_node).success)
            return 0;
        const auto stat = _node->memory_stat();
        const auto it = stat->worker_stats.find(QString::number(worker_id));
        return it == stat->worker_stats.end() ? 0 : it.value().pid.value_or(0);
    }
};
