// Round trip of a frame between a local node worker and the workbench: the
// worker loads a generated CSV, then the frame comes back through get_df.
//   bench_node [rows]   (default 1,000,000)
#include "LocalNodeHomes.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/NodeWorksheet.h"
#include "lumivorexcore/util/ProcessMemory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

using namespace lumivorexcore;

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QCoreApplication app(argc, argv);
    const qint64 rows = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1000000;
    const LocalNodeHomes homes;
    const QTemporaryDir& home = homes.home;

    {
        QFile f(home.filePath("frame.csv"));
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        f.write("id,name,score,flag,day\n");
        QByteArray buf;
        for (qint64 i = 0; i < rows; ++i) {
            buf += QByteArray::number(i) + ",name" + QByteArray::number(i % 1000) + "," +
                   QByteArray::number(double(i % 9973) / 7.0, 'g', 17) + "," + (i % 2 ? "True" : "False") +
                   ",2024-01-" + QByteArray::number(1 + i % 28) + "\n";
            if (buf.size() > (1 << 20)) {
                f.write(buf);
                buf.clear();
            }
        }
        f.write(buf);
    }

    auto cloud = std::make_shared<CloudManager>(nullptr);
    APIManager api(cloud);
    auto node = std::make_shared<LocalTestCloudNode>();
    QElapsedTimer t;
    t.start();
    const CreateWorkerResult w = api.create_worker(node);
    if (!w.op_result.success) {
        std::fprintf(stderr, "create_worker: %s\n", qPrintable(w.op_result.msgs()));
        return 1;
    }
    std::printf("agent and worker start: %lld ms\n", t.elapsed());
    t.restart();
    const OPResult loaded = NodeWorksheet::load_on_node(api, w.webs_client,
                                                        std::make_shared<NodeFileConnConf>("frame.csv"), nullptr);
    if (!loaded.success) {
        std::fprintf(stderr, "load: %s\n", qPrintable(loaded.msgs()));
        return 1;
    }
    std::printf("load of %lld rows on the node: %lld ms\n", rows, t.elapsed());
    for (int run = 0; run < 3; ++run) {
        t.restart();
        const GetDFResult got = api.get_df(GetDFRequest(), w.webs_client);
        const qint64 ms = t.elapsed();
        if (!got.op_result.success || !got.df || got.df->row_count() != rows) {
            std::fprintf(stderr, "get_df: %s\n", qPrintable(got.op_result.msgs()));
            return 1;
        }
        std::printf("frame round trip (%lld rows x %d columns): %lld ms\n", rows, got.df->column_count(), ms);
    }
    // Where the time goes: the parquet file written and read on one side.
    const GetDFResult got = api.get_df(GetDFRequest(), w.webs_client);
    const QString parquet = homes.user.filePath("frame.parquet");
    t.restart();
    FileWriter::write_parquet(got.df, parquet);
    std::printf("  parquet write: %lld ms (%lld bytes)\n", t.elapsed(), QFile(parquet).size());
    t.restart();
    ReadSpec spec;
    spec.format = FileFormat::PARQUET;
    FileReader::read(parquet, spec);
    std::printf("  parquet read: %lld ms\n", t.elapsed());
    api.kill_worker(node, w.worker_id);
    return 0;
}
