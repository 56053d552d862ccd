// The node's Dask engine against pandas on one worksheet: load a CSV, filter,
// formula, group by, join with a second file, sort.
//   bench_dask [rows] [big rows] [--grid-only]
//     (default 5,000,000 and 20,000,000; 0 big rows skips that part)
// 0. The grid of the `rows`-row file on the Dask engine (4-worker
//    LocalCluster) with the workbench's usual sample of 1,000,000 rows: the
//    engine's start, the load on the node (the file read and counted on the
//    cluster, its first rows moved to the node worker) and the sample
//    fetched by the workbench. Goal: load and fetch within 5 s. With
//    --grid-only the bench ends here.
// 1. `rows`: the generated pandas code (Debian's Python) against the Dask
//    engine on a local test node with a 4-worker LocalCluster; the two
//    frames are compared.
// 2. Step by step at `rows`: each step run alone on the node's Dask engine
//    (the load, then one step per run, as a user adds them; then the
//    sample fetched for the grid) beside the same step of the exported Dask
//    code run by Debian's Python on a LocalCluster of the same size, each
//    step's frame persisted and counted. Goal: each step within 1.5x of the
//    exported code, the sample within 1 s of the step's end.
// 3. `big rows` in one CSV file read by the Dask engine, with the peak
//    memory of each cluster worker next to its limit.
// A part that cannot run says why, and the parts after it run.
// The data is generated here, into a temporary folder.
#include "LocalNodeHomes.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/codegen/CodeGenerator.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/NodeWorksheet.h"
#include "lumivorexcore/util/EnumText.h"
#include "lumivorexcore/util/ProcessMemory.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QThread>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

using namespace lumivorexcore;
using P = StepParam;

namespace {

bool write_data(const QString& path, qint64 first, qint64 rows)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write("id,key,amount,score,city\n");
    QByteArray buf;
    for (qint64 i = first; i < first + rows; ++i) {
        buf += QByteArray::number(i) + "," + QByteArray::number((i * 7919) % 1000) + "," +
               QByteArray::number((i * 31) % 1000) + "," + QByteArray::number(double(i % 9973) / 8.0) + ",c" +
               QByteArray::number(i % 50) + "\n";
        if (buf.size() > (1 << 20)) {
            f.write(buf);
            buf.clear();
        }
    }
    return f.write(buf) == buf.size();
}

bool write_right(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write("key,region,weight\n");
    for (int k = 0; k < 1000; ++k)
        f.write(QByteArray::number(k) + ",r" + QByteArray::number(k % 17) + "," + QByteArray::number(k % 5 + 1) + "\n");
    return true;
}

StepPtr step(StepType kind, const StepParams& params) { return std::make_shared<Step>(kind, params); }

StepList worksheet_steps(const ConnConfPtr& right)
{
    return {step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[amount] > 100 and col[city] != c7"}}),
            step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, "value"}, {P::FORMULA_EXPRESSION, "col[amount] * col[score]"}}),
            step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"key", "city"}},
                                      {P::GROUP_BY_AGG_DICT, TextListDict{{"value", {"sum", "mean"}}, {"id", {"count"}}}}}),
            step(StepType::JOIN, {{P::CONN_CONF, right},
                                  {P::RIGHT_WS_UUID, "r"},
                                  {P::RIGHT_WS_NAME, "right"},
                                  {P::LEFT_KEY_COLUMN_NAME, "key"},
                                  {P::RIGHT_KEY_COLUMN_NAME, "key"},
                                  {P::JOIN_TECHNIQUE, "left"},
                                  {P::JOIN_SUFFIX_FOR_OVERLAP, "_r"},
                                  {P::JOIN_SUMMARY_COLUMN, false}}),
            step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"value_sum", "key"}},
                                  {P::ASCENDING_LIST, std::vector<bool>{false, true}}})};
}

// The parent of process `pid`, 0 when it cannot be read.
qint64 parent_of(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (name) state ppid ...": the name may hold spaces and brackets.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return rest.size() > 1 ? rest[1].toLongLong() : 0;
}

bool descends_from_this_process(qint64 pid)
{
    const qint64 self = QCoreApplication::applicationPid();
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        pid = parent_of(pid);
        if (pid == self)
            return true;
    }
    return false;
}

QMap<qint64, qint64> dask_worker_rss_kb()
{
    QMap<qint64, qint64> out;
    for (const QString& name : QDir("/proc").entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        if (!ok)
            continue;
        // The LocalCluster's worker processes (spawned by multiprocessing;
        // its resource tracker is none of them).
        QFile cmd("/proc/" + name + "/cmdline");
        if (!cmd.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = cmd.readAll();
        if (!line.contains("spawn_main") && !line.contains("forkserver"))
            continue;
        // This bench's own cluster, not one another program runs.
        if (!descends_from_this_process(pid))
            continue;
        QFile status("/proc/" + name + "/status");
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                out.insert(pid, line.mid(6).trimmed().split(' ').first().toLongLong());
    }
    return out;
}

QStringList row_texts(const DataFramePtr& df)
{
    QStringList rows;
    for (int64_t r = 0; r < df->row_count(); ++r) {
        QStringList row;
        for (int c = 0; c < df->column_count(); ++c)
            row << df->cell_text(r, c);
        rows << row.join('|');
    }
    return rows;
}

bool same_row(const QString& a, const QString& b)
{
    const QStringList x = a.split('|'), y = b.split('|');
    if (x.size() != y.size())
        return false;
    for (int i = 0; i < x.size(); ++i) {
        bool ox = false, oy = false;
        const double dx = x[i].toDouble(&ox), dy = y[i].toDouble(&oy);
        if (x[i] != y[i] && !(ox && oy && std::fabs(dx - dy) <= 1e-9 * std::max(1.0, std::fabs(dx))))
            return false;
    }
    return true;
}

// "in order", "as sets of rows" (rows the sort keys tie on may come in
// another order) or "no". Names, types and cells equal; numbers to 1e-9
// relative (sums over partitions add in another order).
const char* frames_equal(const DataFramePtr& a, const DataFramePtr& b)
{
    if (!a || !b || a->columns() != b->columns() || a->dtypes() != b->dtypes() || a->row_count() != b->row_count())
        return "no";
    QStringList x = row_texts(a), y = row_texts(b);
    int first_apart = -1;
    for (int i = 0; i < x.size() && first_apart < 0; ++i)
        if (!same_row(x[i], y[i]))
            first_apart = i;
    if (first_apart < 0)
        return "in order";
    std::printf("  rows apart from row %d:\n  %s\n  %s\n", first_apart, qPrintable(x[first_apart]),
                qPrintable(y[first_apart]));
    x.sort();
    y.sort();
    for (int i = 0; i < x.size(); ++i)
        if (!same_row(x[i], y[i]))
            return "no";
    return "as sets of rows";
}

struct NodeRun {
    double start_ms = 0; // the engine's start (a LocalCluster's), before the load
    double load_ms = 0;
    double steps_ms = 0;
    DataFramePtr df;
    qint64 rows = 0;
};

NodeRun run_on_node(APIManager& api, const CloudNodePtr& node, const QString& file, const EngConfPtr& conf,
                    const StepList& steps)
{
    NodeRun out;
    const CreateWorkerResult w = api.create_worker(node);
    if (!w.op_result.success)
        throw UserError(w.op_result.msgs());
    QElapsedTimer t;
    t.start();
    if (conf->eng_type() == LVXEng::DASK) {
        // The engine starts with a small load and is kept for the next one.
        OPResult started = NodeWorksheet::load_on_node(api, w.webs_client, std::make_shared<NodeFileConnConf>("right.csv"), conf);
        if (!started.success)
            throw UserError(started.msgs());
        out.start_ms = t.elapsed();
    }
    // The node's usual sample, which holds the grouped frame whole.
    auto source = std::make_shared<NodeFileConnConf>(file);
    source->sample_size_app = 10000;
    t.restart();
    OPResult op = NodeWorksheet::load_on_node(api, w.webs_client, source, conf);
    out.load_ms = t.elapsed();
    if (!op.success)
        throw UserError(op.msgs());
    t.restart();
    op = NodeWorksheet::run_step_list_on_node(api, w.webs_client, steps, false);
    out.steps_ms = t.elapsed();
    if (!op.success)
        throw UserError(op.msgs());
    const GetDFResult got = api.get_df(GetDFRequest(), w.webs_client);
    if (!got.op_result.success)
        throw UserError(got.op_result.msgs());
    out.df = got.df;
    out.rows = got.total_row_count.value_or(got.df->row_count());
    api.kill_worker(node, w.worker_id);
    return out;
}

// The exported Dask code, step by step: the library module's build() names
// each step's call; each is run on its own and its frame persisted and
// counted on a LocalCluster like the node's. Prints one JSON object of
// milliseconds: "load", then "1", "2", ... by step.
const char* const EXPORTED_STEPS = R"(import importlib, json, logging, re, sys, time
sys.path.insert(0, sys.argv[1])
from distributed import Client, LocalCluster, wait
m = importlib.import_module(sys.argv[2])
calls = re.findall(r"if first_step <= (\d+):\n +(.*)\n", open(m.__file__).read())
if __name__ == '__main__':
    cluster = LocalCluster(n_workers=4, threads_per_worker=2, memory_limit='2048MB', processes=True,
                           dashboard_address=None, silence_logs=logging.ERROR)
    client = Client(cluster)
    out = {}
    def timed(name, f):
        t = time.perf_counter()
        df = client.persist(f())
        wait(df)
        rows = len(df)
        out[name] = (time.perf_counter() - t) * 1000
        return df, rows
    df, rows = timed('load', m.load_source)
    for number, call in calls:
        ns = dict(vars(m))
        ns['df'] = df
        df, rows = timed(number, lambda: (exec(call, ns), ns['df'])[1])
    out['rows'] = rows
    print(json.dumps(out))
    client.close()
    cluster.close()
)";

struct StepTimes {
    QStringList names;
    std::vector<double> node_ms;   // load, then each step
    std::vector<double> sample_ms; // the sample fetched after each
    qint64 rows = 0;
};

StepTimes steps_on_node(APIManager& api, const CloudNodePtr& node, const QString& file,
                        const std::shared_ptr<DaskEngConf>& conf, const StepList& steps)
{
    StepTimes out;
    const CreateWorkerResult w = api.create_worker(node);
    if (!w.op_result.success)
        throw UserError(w.op_result.msgs());
    OPResult started = NodeWorksheet::load_on_node(api, w.webs_client, std::make_shared<NodeFileConnConf>("right.csv"), conf);
    if (!started.success)
        throw UserError(started.msgs());
    auto source = std::make_shared<NodeFileConnConf>(file);
    source->sample_size_app = 10000;
    QElapsedTimer t;
    auto sample = [&] {
        t.restart();
        const GetDFResult got = api.get_df(GetDFRequest(), w.webs_client);
        if (!got.op_result.success)
            throw UserError(got.op_result.msgs());
        out.sample_ms.push_back(double(t.nsecsElapsed()) / 1e6);
        out.rows = got.total_row_count.value_or(got.df->row_count());
    };
    t.start();
    OPResult op = NodeWorksheet::load_on_node(api, w.webs_client, source, conf);
    out.node_ms.push_back(double(t.nsecsElapsed()) / 1e6);
    if (!op.success)
        throw UserError(op.msgs());
    out.names << QStringLiteral("load");
    sample();
    for (const StepPtr& s : steps) {
        t.restart();
        op = NodeWorksheet::run_step_list_on_node(api, w.webs_client, {s}, false);
        out.node_ms.push_back(double(t.nsecsElapsed()) / 1e6);
        if (!op.success)
            throw UserError(op.msgs());
        out.names << enum_name(s->step_type).toLower();
        sample();
    }
    api.kill_worker(node, w.worker_id);
    return out;
}

struct GridTimes {
    double start_ms = 0;
    double load_ms = 0;
    double fetch_ms = 0;
    double workbench_ms = 0; // the workbench's whole load, on a new worker
    qint64 sample_rows = 0;
    qint64 rows = 0;
};

GridTimes grid_on_dask(APIManager& api, const std::shared_ptr<CloudManager>& cloud, const CloudNodePtr& node,
                       const QString& file,
                       const std::shared_ptr<DaskEngConf>& conf)
{
    GridTimes out;
    const CreateWorkerResult w = api.create_worker(node);
    if (!w.op_result.success)
        throw UserError(w.op_result.msgs());
    QElapsedTimer t;
    t.start();
    OPResult op = NodeWorksheet::load_on_node(api, w.webs_client, std::make_shared<NodeFileConnConf>("right.csv"), conf);
    if (!op.success)
        throw UserError(op.msgs());
    out.start_ms = double(t.nsecsElapsed()) / 1e6;
    auto source = std::make_shared<NodeFileConnConf>(file);
    source->sample_size_app = 1000000;
    t.restart();
    op = NodeWorksheet::load_on_node(api, w.webs_client, source, conf);
    out.load_ms = double(t.nsecsElapsed()) / 1e6;
    if (!op.success)
        throw UserError(op.msgs());
    t.restart();
    const GetDFResult got = api.get_df(GetDFRequest(), w.webs_client);
    out.fetch_ms = double(t.nsecsElapsed()) / 1e6;
    if (!got.op_result.success)
        throw UserError(got.op_result.msgs());
    out.sample_rows = got.df->row_count();
    out.rows = got.total_row_count.value_or(-1);
    api.kill_worker(node, w.worker_id);

    // As a worksheet tab loads it: a worker of its own, the engine's start,
    // the load and the sample in the worksheet.
    WorksheetManager wsm(node, cloud);
    t.restart();
    const OPResult loaded = wsm.load(source, conf);
    out.workbench_ms = double(t.nsecsElapsed()) / 1e6;
    if (!loaded.success)
        throw UserError(loaded.msgs());
    wsm.end_node_worker();
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool grid_only = args.removeAll(QStringLiteral("--grid-only")) > 0;
    const qint64 rows = args.size() > 0 ? args[0].toLongLong() : 5000000;
    const qint64 big_rows = args.size() > 1 ? args[1].toLongLong() : 20000000;
    const LocalNodeHomes homes;
    const QTemporaryDir& home = homes.home;
    if (!write_data(home.filePath("data.csv"), 0, rows) || !write_right(home.filePath("right.csv")))
        return 1;
    std::printf("%lld rows, %.0f MB\n", rows, QFileInfo(home.filePath("data.csv")).size() / 1e6);

    // A part that cannot run says why; the parts after it still run.
    auto part = [](const char* what, const std::function<void()>& run) {
        try {
            run();
        } catch (const std::exception& e) {
            std::printf("%s: not run: %s\n", what, e.what());
        }
    };
    auto dask_conf = [] {
        auto conf = std::make_shared<DaskEngConf>();
        conf->n_workers = 4;
        conf->threads_per_worker = 2;
        conf->memory_limit_mb = 2048;
        return conf;
    };

    part("grid on the DASK engine", [&] {
        auto cloud = std::make_shared<CloudManager>(nullptr);
        APIManager api(cloud);
        auto node = std::make_shared<LocalTestCloudNode>();
        cloud->append_node(node);
        const GridTimes g = grid_on_dask(api, cloud, node, "data.csv", dask_conf());
        std::printf("grid on the DASK engine (goal: load and fetch <= 5000 ms)\n"
                    "  cluster start %8.0f ms\n  load          %8.0f ms (%lld rows on the node)\n"
                    "  fetch         %8.0f ms (sample of %lld rows)\n  load + fetch  %8.0f ms\n"
                    "  a worksheet's whole load (new worker, cluster start included) %8.0f ms\n",
                    g.start_ms, g.load_ms, g.rows, g.fetch_ms, g.sample_rows, g.load_ms + g.fetch_ms,
                    g.workbench_ms);
    });
    if (grid_only)
        return 0;

    // pandas running the generated pandas code.
    codegen::CodeGenRequest g;
    g.engine = QStringLiteral("PANDAS");
    g.template_list = QStringList{QStringLiteral("PYTHON_LIB")};
    g.worksheet_name = QStringLiteral("bench");
    g.export_name = QStringLiteral("bench");
    g.step_list = {step(StepType::LOAD, {{P::CONN_CONF, ConnConfPtr(std::make_shared<LocalFileConnConf>(home.filePath("data.csv")))}})};
    for (const StepPtr& s : worksheet_steps(std::make_shared<LocalFileConnConf>(home.filePath("right.csv"))))
        g.step_list.push_back(s);
    double pandas_ms = -1;
    part("pandas (generated code)", [&] {
        codegen::CodeGenerator::generate(g, home.filePath("code"));
        const QString module = codegen::CodeGenerator::library_module(g.export_name, g.worksheet_name, g.engine);
        QProcess py;
        py.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        py.start("/usr/bin/python3", {"-c", "import importlib, sys, time\nsys.path.insert(0, sys.argv[1])\n"
                                             "m = importlib.import_module(sys.argv[2])\n"
                                             "t = time.perf_counter()\ndf = m.run()\n"
                                             "print('%.3f %d' % ((time.perf_counter() - t) * 1000, len(df)))\n",
                                       home.filePath("code"), module});
        py.waitForFinished(-1);
        const QStringList out = QString::fromUtf8(py.readAllStandardOutput()).simplified().split(' ');
        if (py.exitStatus() != QProcess::NormalExit || py.exitCode() != 0 || out.size() != 2)
            throw std::runtime_error(qPrintable(QStringLiteral("the code of module %1 ended with exit code %2")
                                                    .arg(module)
                                                    .arg(py.exitCode())));
        pandas_ms = out[0].toDouble();
        std::printf("pandas (generated code): %.0f ms, %s rows\n", pandas_ms, qPrintable(out[1]));
    });

    auto cloud = std::make_shared<CloudManager>(nullptr);
    APIManager api(cloud);
    auto node = std::make_shared<LocalTestCloudNode>();
    const StepList steps = worksheet_steps(std::make_shared<NodeFileConnConf>("right.csv"));

    part("the steps on the node", [&] {
        const NodeRun core = run_on_node(api, node, "data.csv", std::make_shared<PandasEngConf>(), steps);
        std::printf("node, PANDAS engine (DuckDB core): load %.0f ms, steps %.0f ms, %lld rows\n", core.load_ms,
                    core.steps_ms, core.rows);
        const NodeRun on_dask = run_on_node(api, node, "data.csv", dask_conf(), steps);
        std::printf("node, DASK engine (LocalCluster, 4 workers): cluster start %.0f ms, load %.0f ms, "
                    "steps %.0f ms, %lld rows\n",
                    on_dask.start_ms, on_dask.load_ms, on_dask.steps_ms, on_dask.rows);
        std::printf("frames equal: %s\n", frames_equal(core.df, on_dask.df));
        if (pandas_ms > 0)
            std::printf("DASK / pandas: %.2f (load and steps), %.2f (cluster start included)\n",
                        (on_dask.load_ms + on_dask.steps_ms) / pandas_ms,
                        (on_dask.start_ms + on_dask.load_ms + on_dask.steps_ms) / pandas_ms);
    });

    part("step by step", [&] {
        // The same steps, one at a time, beside the exported Dask code.
        codegen::CodeGenRequest dg = g;
        dg.engine = QStringLiteral("DASK");
        dg.export_name = QStringLiteral("bench_steps");
        codegen::CodeGenerator::generate(dg, home.filePath("dask_code"));
        const QString module = codegen::CodeGenerator::library_module(dg.export_name, dg.worksheet_name, dg.engine);
        QProcess dpy;
        dpy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        dpy.start("/usr/bin/python3", {"-c", EXPORTED_STEPS, home.filePath("dask_code"), module});
        dpy.waitForFinished(-1);
        const QJsonObject exported = QJsonDocument::fromJson(dpy.readAllStandardOutput()).object();
        if (exported.isEmpty())
            std::printf("step by step: the exported Dask code (module %s) ended with exit code %d; the node's "
                        "figures alone\n",
                        qPrintable(module), dpy.exitCode());
        const StepTimes on_node = steps_on_node(api, node, "data.csv", dask_conf(), steps);
        std::printf("\nstep by step (DASK engine on the node, against the exported Dask code on a 4-worker "
                    "LocalCluster; goal <= 1.5x, sample <= 1000 ms)\n");
        for (int i = 0; i < on_node.names.size(); ++i) {
            const double code_ms = exported.value(i == 0 ? QStringLiteral("load") : QString::number(i)).toDouble(-1);
            std::printf("  %-10s node %8.0f ms   exported code %8.0f ms (%5.2fx)   sample %6.0f ms\n",
                        qPrintable(on_node.names[i]), on_node.node_ms[std::size_t(i)], code_ms,
                        code_ms > 0 ? on_node.node_ms[std::size_t(i)] / code_ms : -1.0,
                        on_node.sample_ms[std::size_t(i)]);
        }
        std::printf("  rows: node %lld, exported code %lld\n", on_node.rows,
                    qint64(exported.value(QStringLiteral("rows")).toDouble(-1)));
    });

    if (big_rows > 0)
        part("the large file", [&] {
            // One file: the Dask engine reads the file a load names, not a
            // pattern of files.
            if (!write_data(home.filePath(QStringLiteral("big.csv")), 0, big_rows))
                throw std::runtime_error("the large file could not be written");
            std::printf("%lld rows, %.0f MB\n", big_rows, QFileInfo(home.filePath("big.csv")).size() / 1e6);
            const auto big = dask_conf();
            std::atomic<bool> done{false};
            QMap<qint64, qint64> peak;
            std::thread watch([&] {
                while (!done) {
                    const QMap<qint64, qint64> now = dask_worker_rss_kb();
                    for (auto it = now.begin(); it != now.end(); ++it)
                        peak[it.key()] = std::max(peak.value(it.key()), it.value());
                    QThread::msleep(100);
                }
            });
            NodeRun r;
            try {
                r = run_on_node(api, node, "big.csv", big, steps);
            } catch (...) {
                done = true;
                watch.join();
                throw;
            }
            done = true;
            watch.join();
            std::printf("node, DASK engine, %lld rows: cluster start %.0f ms, load %.0f ms, steps %.0f ms, %lld rows\n",
                        big_rows, r.start_ms, r.load_ms, r.steps_ms, r.rows);
            for (auto it = peak.begin(); it != peak.end(); ++it)
                std::printf("  worker process %lld: peak %.0f MB of its %lld MB limit\n", it.key(), it.value() / 1024.0,
                            big->memory_limit_mb);
        });
    return 0;
}
