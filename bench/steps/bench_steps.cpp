// Column steps and the Python worker exchange beside pandas, in one run:
// - each column step (formula, rename, delete, categorical map, one-hot of a
//   4-value column, split into 2 parts, change type, fill by mean, value
//   change) on a 7-column and a 50-column frame,
//   next to the cost of computing its new columns alone and to pandas;
// - 80-row grid windows over a frame made by five column steps (right after
//   the steps, then alternating with the loaded frame's as two shown
//   worksheets), and the grid's screens (random jumps, a user's scroll)
//   through its own model;
// - a 1,000,000 x 3 frame to the worker and back (text of 1,000 distinct
//   values, every text distinct, a new text column), custom code
//   df['y'] = df['x'] * 2 end to end, a vectorised UDF;
// - the peak memory of a chain of steps (in a child process each);
// - column steps over the loaded frame and over a sort of it: time and the
//   engine memory each adds.
//
// bench_steps [rows] [--no-pandas] [--windows N] [--repeat N] [--only steps|windows|worker|chain|sorted]
//   (steps and worker figures are medians of N rounds, pandas and ours alternating; default 3)
//   (default 5,000,000 rows, every part)
// bench_steps --chain ROWS   (the child that runs the chain)
#include "ColumnSteps.h"
#include "GridReads.h"
#include "lumivorexcore/dataprep/DataPrepC.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/util/ProcessMemory.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <sys/resource.h>
#include <vector>

using namespace lumivorexcore;
using namespace bench_steps;

namespace {

constexpr int64_t WORKER_ROWS = 1000000;

QString data_sql(int64_t rows, int extra)
{
    QString sql = QStringLiteral(
        "SELECT range AS id, "
        "CASE WHEN range % 97 = 0 THEN NULL ELSE CAST((range * 7919) % 1000 AS INTEGER) END AS qty, "
        "CAST((range * 2654435761) % 1000000 AS DOUBLE) / 100.0 AS price, "
        "CAST((range * 40503) % 100000 AS DOUBLE) / 1000.0 AS ratio, "
        "'item ' || CAST((range * 31) % 100000 AS VARCHAR) AS name, "
        "CASE range % 4 WHEN 0 THEN 'north' WHEN 1 THEN 'south' WHEN 2 THEN 'east' ELSE 'west' END AS region, "
        "TIMESTAMP '2015-01-01' + to_days(CAST(range % 3650 AS INTEGER)) AS day");
    for (int k = 0; k < extra; ++k)
        sql += QStringLiteral(", range * 0.25 + %1 AS x%1").arg(k);
    return sql + QStringLiteral(" FROM range(%1)").arg(rows);
}

double time_ms(const std::function<void()>& f)
{
    QElapsedTimer t;
    t.start();
    f();
    return double(t.nsecsElapsed()) / 1e6;
}

QJsonObject run_pandas(const QStringList& args)
{
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral(BENCH_STEPS_PANDAS)} + args);
    if (!py.waitForFinished(1800000) || py.exitCode() != 0) {
        std::fprintf(stderr, "pandas run failed: %s\n", py.readAllStandardError().constData());
        return {};
    }
    return QJsonDocument::fromJson(py.readAllStandardOutput()).object();
}

Step type_step() { return Step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "qty"}, {StepParam::COLUMN_TYPE, "Decimal"}}); }
Step fill_step()
{
    return Step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, "average"},
                                           {StepParam::COLUMN_LIST, QStringList{"qty"}}});
}
Step update_step()
{
    return Step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, "region"}, {StepParam::OLD_VALUE, QString("east")},
                                          {StepParam::NEW_VALUE, QString("EAST")}});
}
Step code_step(const QString& code)
{
    return Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, code}, {StepParam::CODE_BLOCK_IS_ENCODED, false}});
}

// CPU time of the whole process (every thread) so far.
double cpu_ms()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

long maxrss_kb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(double(v.size()) * p))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Figures of one part, taken several times; printed as medians.
struct Figures {
    std::vector<QString> order;
    std::map<QString, std::vector<double>> ms;
    void add(const QString& key, double v)
    {
        if (v < 0)
            return;
        if (!ms.count(key))
            order.push_back(key);
        ms[key].push_back(v);
    }
    double at(const QString& key) const
    {
        const auto it = ms.find(key);
        return it == ms.end() ? -1 : median(it->second);
    }
};

void print_row(const char* what, double ours, double pandas, double alone = -1)
{
    std::printf("  %-28s %10.1f ms", what, ours);
    if (alone >= 0)
        std::printf("   new columns alone %8.1f ms (%4.1fx)", alone, ours / std::max(alone, 0.001));
    if (pandas > 0)
        std::printf("   pandas %8.1f ms (%5.2fx)", pandas, ours / pandas);
    std::printf("\n");
}

// One round of the column steps: ours, the new columns alone and pandas'
// figures of the same round (pandas runs first, then ours).
void column_steps_round(const DataFramePtr& df, int64_t rows, int extra, bool pandas, Figures* f)
{
    const QString t = df->table_sql();
    auto col = [&](const char* n) { return df->column_sql(df->column_index(QString::fromLatin1(n))); };
    if (pandas) {
        const QJsonObject pd = run_pandas({QStringLiteral("steps"), QString::number(rows), QString::number(extra)});
        for (auto it = pd.begin(); it != pd.end(); ++it)
            if (it.value().isDouble())
                f->add(QStringLiteral("pandas ") + it.key(), it.value().toDouble());
    }
    auto alone = [&](const char* key, const QString& select) {
        f->add(QStringLiteral("alone ") + QLatin1String(key),
               time_ms([&] { DataFrame::from_query(QStringLiteral("SELECT %1 FROM %2").arg(select, t)); }));
    };
    auto ours = [&](const char* key, const Step& step) {
        DataFramePtr out;
        f->add(QStringLiteral("ours ") + QLatin1String(key), time_ms([&] { out = StepExecutor::apply(df, step).df; }));
    };
    ours("formula", formula_step("y", "col[price] * 2"));
    alone("formula", col("price") + QStringLiteral(" * 2"));
    ours("rename", rename_step());
    ours("delete", delete_step("ratio"));
    ours("categorical_map", catmap_step());
    alone("categorical_map", QStringLiteral("CAST(CASE WHEN %1 IS NULL THEN -1 ELSE enum_code(CAST(%1 AS "
                                            "ENUM('east', 'north', 'south', 'west'))) END AS TINYINT)")
                                 .arg(col("region")));
    ours("one_hot", onehot_step());
    QStringList hot;
    for (const char* v : {"east", "north", "south", "west"})
        hot << QStringLiteral("CAST(%1 = '%2' AS UTINYINT)").arg(col("region"), QLatin1String(v));
    alone("one_hot", hot.join(QStringLiteral(", ")));
    ours("split", split_step());
    alone("split", QStringLiteral("string_split(%1, ' ')[1], string_split(%1, ' ')[2]").arg(col("name")));
    ours("change_type", type_step());
    alone("change_type", QStringLiteral("CAST(%1 AS DOUBLE)").arg(col("qty")));
    ours("fill_mean", fill_step());
    alone("fill_mean", QStringLiteral("COALESCE(CAST(%1 AS DOUBLE), (SELECT avg(CAST(%1 AS DOUBLE)) FROM %2))").arg(col("qty"), t));
    ours("value_update", update_step());
    alone("value_update", QStringLiteral("CASE WHEN %1 = 'east' THEN 'EAST' ELSE %1 END").arg(col("region")));
}

void column_steps(int64_t rows, int extra, bool pandas, int repeat)
{
    const DataFramePtr df = DataFrame::from_query(data_sql(rows, extra));
    Figures f;
    for (int i = 0; i < repeat; ++i)
        column_steps_round(df, rows, extra, pandas, &f);
    std::printf("\nColumn steps, %lld rows x %d columns (medians of %d rounds, pandas and ours alternating)\n",
                (long long)rows, df->column_count(), repeat);
    const std::pair<const char*, const char*> rows_shown[] = {
        {"formula price * 2", "formula"}, {"rename", "rename"}, {"delete", "delete"},
        {"categorical map", "categorical_map"}, {"one-hot (4 values)", "one_hot"}, {"split into 2 parts", "split"},
        {"change type int32 to float", "change_type"}, {"fill missing by mean", "fill_mean"},
        {"value change (text)", "value_update"}};
    for (const auto& [label, key] : rows_shown) {
        const QString k = QLatin1String(key);
        print_row(label, f.at(QStringLiteral("ours ") + k), f.at(QStringLiteral("pandas ") + k),
                  f.at(QStringLiteral("alone ") + k));
        if (f.at(QStringLiteral("pandas ") + k + QStringLiteral("_alone")) >= 0)
            std::printf("  %-28s %10s      pandas computing the column alone %8.1f ms\n", "", "",
                        f.at(QStringLiteral("pandas ") + k + QStringLiteral("_alone")));
    }
}

// The engine's memory in use (its tables and buffers), in MiB.
double engine_mib()
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    con->execute(QStringLiteral("SELECT sum(memory_usage_bytes) FROM duckdb_memory()"), &q);
    const CellValue v = q.row_count() > 0 ? q.value(0, 0) : CellValue{};
    if (const double* d = std::get_if<double>(&v))
        return *d / 1048576.0;
    if (const int64_t* i = std::get_if<int64_t>(&v))
        return double(*i) / 1048576.0;
    return 0;
}

// Each column step over the loaded frame and over a sort of it (a sort of
// its own for each step, held as the history holds it): the step's time
// and the engine memory it adds while its result is held (medians of
// `repeat` rounds).
void steps_after_sort(int64_t rows, int repeat)
{
    const DataFramePtr loaded = DataFrame::from_query(data_sql(rows, 0));
    const Step sort(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{QStringLiteral("price")}},
                                               {StepParam::ASCENDING_LIST, std::vector<bool>{true}}});
    const std::pair<const char*, Step> steps[] = {
        {"formula price * 2", formula_step("y", "col[price] * 2")}, {"categorical map", catmap_step()},
        {"one-hot (4 values)", onehot_step()},   {"split into 2 parts", split_step()},
        {"change type int32 to float", type_step()}, {"value change (text)", update_step()}};
    std::printf("\nColumn steps over the loaded frame and after a sort, %lld rows (medians of %d; goal: after a sort as "
                "on the loaded frame)\n",
                (long long)rows, repeat);
    std::printf("  %-28s %12s %12s %12s %12s %8s\n", "step", "loaded ms", "loaded +MiB", "sorted ms", "sorted +MiB",
                "ratio");
    for (const auto& [label, step] : steps) {
        std::vector<double> ms[2], mib[2];
        for (int r = 0; r < repeat; ++r)
            for (int k = 0; k < 2; ++k) {
                const DataFramePtr in = k == 0 ? loaded : StepExecutor::apply(loaded, sort).df;
                const double before = engine_mib();
                DataFramePtr out;
                ms[k].push_back(time_ms([&] { out = StepExecutor::apply(in, step).df; }));
                mib[k].push_back(engine_mib() - before);
            }
        std::printf("  %-28s %12.1f %12.1f %12.1f %12.1f %7.1fx\n", label, median(ms[0]), median(mib[0]), median(ms[1]),
                    median(mib[1]), median(ms[1]) / std::max(median(ms[0]), 0.001));
    }
}

// Random 80-row windows of the loaded frame and of the frames a sort, a
// filter and five column steps make of it. The first window of a frame is
// timed alone, then the background work it started (copies for later
// windows) is waited for, as while a user looks at the first screen.
void windows_by_frame(const DataFramePtr& loaded, int count)
{
    const Step sort(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{QStringLiteral("price")}},
                                               {StepParam::ASCENDING_LIST, std::vector<bool>{true}}});
    const Step filter(StepType::RUN_FILTER,
                      StepParams{{StepParam::FILTER_EXPRESSION, QStringLiteral("col[price] > 2500")}});
    const std::vector<std::pair<const char*, DataFramePtr>> frames{
        {"loaded", loaded},
        {"after a sort", StepExecutor::apply(loaded, sort).df},
        {"after a filter", StepExecutor::apply(loaded, filter).df},
        {"after five column steps", chain(loaded, 5)}};
    std::printf("\nGrid windows of 80 rows (%d random windows each; goal: median <= 0.3 ms, p95 <= 2 ms, CPU <= 1 ms)\n",
                count);
    std::printf("  %-26s %12s %10s %12s %10s %10s %10s\n", "frame", "rows", "first ms", "ready ms", "median", "p95",
                "CPU ms");
    for (const auto& [name, df] : frames) {
        std::mt19937_64 rng(7);
        std::uniform_int_distribution<int64_t> pick(0, std::max<int64_t>(0, df->row_count() - 80));
        const double first = time_ms([&] { df->window(0, 80); });
        const double ready = time_ms([] { QThreadPool::globalInstance()->waitForDone(); });
        std::vector<double> ms;
        const double cpu = cpu_ms();
        for (int i = 0; i < count; ++i) {
            const int64_t b = pick(rng);
            ms.push_back(time_ms([&] { df->window(b, b + 80); }));
        }
        const double per = (cpu_ms() - cpu) / std::max(count, 1);
        std::printf("  %-26s %12lld %10.2f %12.1f %10.3f %10.3f %10.3f\n", name, (long long)df->row_count(), first,
                    ready, median(ms), percentile(ms, 0.95), per);
    }
    std::printf("\nGrid screens of %d rows through the grid's model (%d screens each, %d ms apart; the same goal)\n",
                grid_reads::SCREEN_ROWS, count, grid_reads::FRAME_MS);
    grid_reads::print_header();
    for (const auto& [name, df] : frames)
        grid_reads::measure(name, df, count, 7);
}

void windows(int64_t rows, int count)
{
    const DataFramePtr loaded = DataFrame::from_query(data_sql(rows, 0));
    windows_by_frame(loaded, count);
    const DataFramePtr df = chain(loaded, 5);
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int64_t> pick(0, std::max<int64_t>(0, df->row_count() - 80));
    // The new frame's windows right after its steps, as a user opening its
    // worksheet reads them: until its copy in memory is ready (the copy's
    // own work runs meanwhile) from its input's copy, computing its new
    // columns over the window's rows, or from its tables; then from the copy.
    std::vector<double> ms, before;
    QElapsedTimer ready;
    ready.start();
    double ready_ms = -1;
    for (int i = 0; i < count; ++i) {
        const int64_t b = pick(rng);
        const bool whole = df->windows_by_position();
        if (whole && ready_ms < 0)
            ready_ms = double(ready.nsecsElapsed()) / 1e6;
        (whole ? ms : before).push_back(time_ms([&] { df->window(b, b + 80); }));
    }
    std::printf("\nGrid windows of 80 rows over a frame made by five column steps (%d columns, %d tables), %d windows "
                "right after the steps\n",
                df->column_count(), df->stored_tables(), count);
    for (auto* v : {&before, &ms}) {
        if (v->empty())
            continue;
        std::sort(v->begin(), v->end());
        std::printf("  %s: %zu windows, median %.3f ms, p95 %.3f ms\n",
                    v == &ms ? "from the frame's copy in memory" : "before the copy is ready", v->size(), (*v)[v->size() / 2],
                    (*v)[std::size_t(v->size() * 0.95)]);
    }
    QThreadPool::globalInstance()->waitForDone();
    if (ready_ms < 0)
        ready_ms = double(ready.nsecsElapsed()) / 1e6;
    std::printf("  copy in memory ready after %.1f ms\n", ready_ms);
    // Two worksheets open side by side, each shown once: windows alternate
    // between the loaded frame (one stored table) and the frame of five
    // steps. The engine's threads share the work of a window: its CPU time
    // (all threads) shows that work apart from the machine's load.
    std::vector<double> stored, chained;
    double stored_cpu = 0, chained_cpu = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t b = pick(rng);
        double c = cpu_ms();
        stored.push_back(time_ms([&] { loaded->window(b, b + 80); }));
        stored_cpu += cpu_ms() - c;
        c = cpu_ms();
        chained.push_back(time_ms([&] { df->window(b, b + 80); }));
        chained_cpu += cpu_ms() - c;
    }
    std::printf("\nGrid windows of 80 rows, alternating between two shown worksheets: the loaded frame (%d columns, "
                "stored) median %.3f ms, p95 %.3f ms (CPU %.3f ms a window); after five column steps (%d columns) "
                "median %.3f ms, p95 %.3f ms (CPU %.3f ms); goal: p95 <= 2 ms, CPU <= 1 ms a window\n",
                loaded->column_count(), median(stored), percentile(stored, 0.95), stored_cpu / std::max(count, 1),
                df->column_count(), median(chained), percentile(chained, 0.95), chained_cpu / std::max(count, 1));
}

void worker(bool pandas, int repeat)
{
    DataPrepC dpc;
    const DataFramePtr num = DataFrame::from_query(
        QStringLiteral("SELECT range AS id, range * 0.5 AS x, CAST(range % 1000 AS INTEGER) AS z FROM range(%1)")
            .arg(WORKER_ROWS));
    const DataFramePtr txt = DataFrame::from_query(
        QStringLiteral("SELECT range AS id, range * 0.5 AS x, 'name ' || (range % 1000) AS t FROM range(%1)")
            .arg(WORKER_ROWS));
    const DataFramePtr unique = DataFrame::from_query(
        QStringLiteral("SELECT range AS id, range * 0.5 AS x, 'name ' || range AS t FROM range(%1)").arg(WORKER_ROWS));
    // The worker's start and pandas' import stay outside the measurements.
    dpc.run_step(num->head(10), code_step("def f(df):\n    return df\n"));
    Figures f;
    for (int i = 0; i < repeat; ++i) {
        if (pandas) {
            const QJsonObject pd = run_pandas({QStringLiteral("udf"), QString::number(WORKER_ROWS)});
            for (auto it = pd.begin(); it != pd.end(); ++it)
                if (it.value().isDouble())
                    f.add(QStringLiteral("pandas ") + it.key(), it.value().toDouble());
        }
        DataFramePtr out;
        f.add(QStringLiteral("num"), time_ms([&] { out = dpc.run_step(num, code_step("def same(df):\n    return df\n")); }));
        f.add(QStringLiteral("txt"), time_ms([&] { out = dpc.run_step(txt, code_step("def same(df):\n    return df\n")); }));
        f.add(QStringLiteral("txt_unique"),
              time_ms([&] { out = dpc.run_step(unique, code_step("def same(df):\n    return df\n")); }));
        f.add(QStringLiteral("txt_changed"), time_ms([&] {
                  out = dpc.run_step(txt, code_step("def f(df):\n    df['u'] = df['t'] + '!'\n    return df\n"));
              }));
        f.add(QStringLiteral("custom_code_y"), time_ms([&] {
                  out = dpc.run_step(num, code_step("def f(df):\n    df['y'] = df['x'] * 2\n    return df\n"));
              }));
        f.add(QStringLiteral("udf_vectorised"), time_ms([&] {
                  out = dpc.run_step(num, formula_step("y", "UDF_TWICE(col[x])",
                                                       {"def udf_twice(v: float) -> float:\n    return v * 2\n"}));
              }));
        // Frames sent for the first time: their columns read from the frame store.
        const DataFramePtr fresh = DataFrame::from_query(num->select_sql());
        f.add(QStringLiteral("udf_new_frame"), time_ms([&] {
                  out = dpc.run_step(fresh, formula_step("y", "UDF_TWICE(col[x])",
                                                         {"def udf_twice(v: float) -> float:\n    return v * 2\n"}));
              }));
        const DataFramePtr fresh_code = DataFrame::from_query(num->select_sql());
        f.add(QStringLiteral("code_new_frame"), time_ms([&] {
                  out = dpc.run_step(fresh_code, code_step("def f(df):\n    df['y'] = df['x'] * 2\n    return df\n"));
              }));
    }
    std::printf("\nPython worker, %lld rows (medians of %d rounds, pandas and ours alternating)\n",
                (long long)WORKER_ROWS, repeat);
    print_row("round trip int64,float64,int32", f.at(QStringLiteral("num")), -1);
    print_row("round trip int64,float64,text", f.at(QStringLiteral("txt")), -1);
    print_row("  same, all texts distinct", f.at(QStringLiteral("txt_unique")), -1);
    // The first call sends the frames' columns from the frame store; the
    // later ones from the files kept for them.
    for (const auto& [label, key] : {std::pair<const char*, const char*>{"  new column t + '!'", "txt_changed"},
                                     {"custom code y = x * 2", "custom_code_y"},
                                     {"vectorised UDF in a formula", "udf_vectorised"}}) {
        const QString k = QLatin1String(key);
        print_row(label, f.at(k), f.at(QStringLiteral("pandas ") + k));
        const double warm = f.at(QStringLiteral("pandas ") + k + QStringLiteral("_warm"));
        if (warm > 0)
            std::printf("  %-28s %10s      pandas again %8.1f ms (%5.2fx)\n", "", "", warm, f.at(k) / warm);
    }
    std::printf("  (goal: within 2x pandas' first run of the operation in its process; \"again\": the median of\n"
                "   five runs after it, on memory pandas has used before; ours: a frame sent before, its columns\n"
                "   sent from the files kept for them)\n");
    print_row("same UDF, frame sent first", f.at(QStringLiteral("udf_new_frame")),
              f.at(QStringLiteral("pandas udf_vectorised")));
    print_row("same code, frame sent first", f.at(QStringLiteral("code_new_frame")),
              f.at(QStringLiteral("pandas custom_code_y")));
}

int chain_child(int64_t rows)
{
    const DataFramePtr df = chain(DataFrame::from_query(data_sql(rows, 0)), 6);
    std::printf("%ld %d\n", maxrss_kb(), df->column_count());
    return 0;
}

void chain_memory(int64_t rows, bool pandas)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--chain"), QString::number(rows)});
    child.waitForFinished(1800000);
    const QStringList out = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char(' '));
    std::printf("\nPeak memory of the step chain (load, formula, categorical map, one-hot, split, rename, delete)\n");
    std::printf("  ours   %8.0f MB\n", out.value(0).toDouble() / 1024.0);
    if (pandas)
        std::printf("  pandas %8.0f MB\n",
                    run_pandas({QStringLiteral("chain"), QString::number(rows)}).value(QLatin1String("maxrss_kb")).toDouble() /
                        1024.0);
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    if (qEnvironmentVariableIsEmpty("LUMIVOREX_HOME"))
        qputenv("LUMIVOREX_HOME", home.path().toLocal8Bit());
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--chain"))
        return chain_child(args.value(2).toLongLong());
    int64_t rows = 5000000;
    bool pandas = true;
    int count = 1000;
    int repeat = 3;
    QString only;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--no-pandas"))
            pandas = false;
        else if (args[i] == QLatin1String("--windows"))
            count = args.value(++i).toInt();
        else if (args[i] == QLatin1String("--repeat"))
            repeat = std::max(1, args.value(++i).toInt());
        else if (args[i] == QLatin1String("--only"))
            only = args.value(++i);
        else
            rows = args[i].toLongLong();
    }
    auto part = [&](const char* name) { return only.isEmpty() || only == QLatin1String(name); };
    if (part("steps")) {
        column_steps(rows, 0, pandas, repeat);
        column_steps(rows, 43, pandas, repeat);
    }
    if (part("windows"))
        windows(rows, count);
    if (part("worker"))
        worker(pandas, repeat);
    if (part("chain"))
        chain_memory(rows, pandas);
    if (part("sorted"))
        steps_after_sort(rows, repeat);
    return 0;
}
