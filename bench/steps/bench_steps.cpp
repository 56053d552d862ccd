// Column steps and the Python worker exchange beside pandas, in one run:
// - each column step (formula, rename, delete, categorical map, one-hot of a
//   4-value column, split into 2 parts) on a 7-column and a 50-column frame,
//   next to the cost of computing its new columns alone and to pandas;
// - 80-row grid windows over a frame made by five column steps;
// - a 1,000,000 x 3 frame to the worker and back, custom code
//   df['y'] = df['x'] * 2 end to end, a vectorised UDF;
// - the peak memory of a chain of steps (in a child process each).
//
// bench_steps [rows] [--no-pandas] [--windows N] [--only steps|windows|worker|chain]
//   (default 5,000,000 rows, every part)
// bench_steps --chain ROWS   (the child that runs the chain)
#include "lumivorexcore/dataprep/DataPrepC.h"
#include "lumivorexcore/frame/DataFrame.h"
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
#include <random>
#include <sys/resource.h>
#include <vector>

using namespace lumivorexcore;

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

Step formula_step(const QString& name, const QString& formula, const QStringList& udfs = {})
{
    return Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, name},
                                        {StepParam::FORMULA_EXPRESSION, formula},
                                        {StepParam::UDF_DEF_CODE_LIST, udfs}});
}
Step rename_step() { return Step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, "ratio"}, {StepParam::TO_COLUMN_NAME, "share"}}); }
Step delete_step(const QString& c) { return Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{c}}}); }
Step catmap_step() { return Step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "region"}, {StepParam::COLUMN_SUFFIX, "code"}}); }
Step onehot_step() { return Step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "region"}, {StepParam::COLUMN_PREFIX, "region"}}); }
Step split_step()
{
    return Step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "name"}, {StepParam::SPLIT_USING, " "},
                                         {StepParam::NUMBER_OF_SPLITS, -1}});
}
Step code_step(const QString& code)
{
    return Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, code}, {StepParam::CODE_BLOCK_IS_ENCODED, false}});
}

// The step chain whose peak memory is measured (also the frame of the
// window measurement, without the last two steps).
DataFramePtr chain(DataFramePtr df, int steps)
{
    const Step all[] = {formula_step("y", "col[price] * 2"), catmap_step(), onehot_step(), split_step(),
                        rename_step(), delete_step("share")};
    for (int i = 0; i < steps; ++i)
        df = StepExecutor::apply(df, all[i]).df;
    return df;
}

long maxrss_kb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void print_row(const char* what, double ours, double pandas, double alone = -1)
{
    std::printf("  %-28s %10.1f ms", what, ours);
    if (alone >= 0)
        std::printf("   new columns alone %8.1f ms (%4.1fx)", alone, ours / std::max(alone, 0.001));
    if (pandas > 0)
        std::printf("   pandas %8.1f ms (%5.2fx)", pandas, ours / pandas);
    std::printf("\n");
}

void column_steps(int64_t rows, int extra, bool pandas)
{
    const DataFramePtr df = DataFrame::from_query(data_sql(rows, extra));
    const QString t = df->table_sql();
    auto col = [&](const char* n) { return df->column_sql(df->column_index(QString::fromLatin1(n))); };
    std::printf("\nColumn steps, %lld rows x %d columns\n", (long long)rows, df->column_count());
    const QJsonObject pd = pandas ? run_pandas({QStringLiteral("steps"), QString::number(rows), QString::number(extra)})
                                  : QJsonObject();
    auto p = [&](const char* k) { return pd.value(QLatin1String(k)).toDouble(-1); };
    auto alone = [&](const QString& select) {
        return time_ms([&] { DataFrame::from_query(QStringLiteral("SELECT %1 FROM %2").arg(select, t)); });
    };
    DataFramePtr out;
    double ms = time_ms([&] { out = StepExecutor::apply(df, formula_step("y", "col[price] * 2")).df; });
    print_row("formula price * 2", ms, p("formula"), alone(col("price") + QStringLiteral(" * 2")));
    std::printf("  %-28s %10s      pandas computing the column alone %8.1f ms\n", "", "", p("formula_alone"));
    ms = time_ms([&] { out = StepExecutor::apply(df, rename_step()).df; });
    print_row("rename", ms, p("rename"));
    ms = time_ms([&] { out = StepExecutor::apply(df, delete_step("ratio")).df; });
    print_row("delete", ms, p("delete"));
    ms = time_ms([&] { out = StepExecutor::apply(df, catmap_step()).df; });
    print_row("categorical map", ms, p("categorical_map"),
              alone(QStringLiteral("CAST(dense_rank() OVER (ORDER BY %1) - 1 AS TINYINT)").arg(col("region"))));
    ms = time_ms([&] { out = StepExecutor::apply(df, onehot_step()).df; });
    QStringList hot;
    for (const char* v : {"east", "north", "south", "west"})
        hot << QStringLiteral("CAST(%1 = '%2' AS UTINYINT)").arg(col("region"), QLatin1String(v));
    print_row("one-hot (4 values)", ms, p("one_hot"), alone(hot.join(QStringLiteral(", "))));
    ms = time_ms([&] { out = StepExecutor::apply(df, split_step()).df; });
    print_row("split into 2 parts", ms, p("split"),
              alone(QStringLiteral("string_split(%1, ' ')[1], string_split(%1, ' ')[2]").arg(col("name"))));
}

void windows(int64_t rows, int count)
{
    const DataFramePtr df = chain(DataFrame::from_query(data_sql(rows, 0)), 5);
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int64_t> pick(0, std::max<int64_t>(0, df->row_count() - 80));
    std::vector<double> ms, before;
    QElapsedTimer ready;
    ready.start();
    double ready_ms = -1;
    for (int i = 0; i < count; ++i) {
        const int64_t b = pick(rng);
        const bool whole = df->window_tables() == 1;
        if (whole && ready_ms < 0)
            ready_ms = double(ready.nsecsElapsed()) / 1e6;
        (whole ? ms : before).push_back(time_ms([&] { df->window(b, b + 80); }));
    }
    std::printf("\nGrid windows of 80 rows over a frame made by five column steps (%d columns, %d tables), %d windows\n",
                df->column_count(), df->stored_tables(), count);
    for (auto* v : {&before, &ms}) {
        if (v->empty())
            continue;
        std::sort(v->begin(), v->end());
        std::printf("  %s: %zu windows, median %.3f ms, p95 %.3f ms\n",
                    v == &ms ? "from the whole copy" : "joining its tables", v->size(), (*v)[v->size() / 2],
                    (*v)[std::size_t(v->size() * 0.95)]);
    }
    if (ready_ms < 0) {
        QThreadPool::globalInstance()->waitForDone();
        ready_ms = double(ready.nsecsElapsed()) / 1e6;
        ms.clear();
        for (int i = 0; i < count; ++i) {
            const int64_t b = pick(rng);
            ms.push_back(time_ms([&] { df->window(b, b + 80); }));
        }
        std::sort(ms.begin(), ms.end());
        std::printf("  then from the whole copy: %zu windows, median %.3f ms, p95 %.3f ms\n", ms.size(),
                    ms[ms.size() / 2], ms[std::size_t(ms.size() * 0.95)]);
    }
    std::printf("  whole copy ready after %.1f ms\n", ready_ms);
}

void worker(bool pandas)
{
    DataPrepC dpc;
    const DataFramePtr num = DataFrame::from_query(
        QStringLiteral("SELECT range AS id, range * 0.5 AS x, CAST(range % 1000 AS INTEGER) AS z FROM range(%1)")
            .arg(WORKER_ROWS));
    const DataFramePtr txt = DataFrame::from_query(
        QStringLiteral("SELECT range AS id, range * 0.5 AS x, 'name ' || (range % 1000) AS t FROM range(%1)")
            .arg(WORKER_ROWS));
    // The worker's start and pandas' import stay outside the measurements.
    dpc.run_step(num->head(10), code_step("def f(df):\n    return df\n"));
    const QJsonObject pd = pandas ? run_pandas({QStringLiteral("udf"), QString::number(WORKER_ROWS)}) : QJsonObject();
    auto p = [&](const char* k) { return pd.value(QLatin1String(k)).toDouble(-1); };
    std::printf("\nPython worker, %lld rows\n", (long long)WORKER_ROWS);
    DataFramePtr out;
    double ms = time_ms([&] { out = dpc.run_step(num, code_step("def same(df):\n    return df\n")); });
    print_row("round trip int64,float64,int32", ms, -1);
    ms = time_ms([&] { out = dpc.run_step(txt, code_step("def same(df):\n    return df\n")); });
    print_row("round trip int64,float64,text", ms, -1);
    ms = time_ms([&] { out = dpc.run_step(num, code_step("def f(df):\n    df['y'] = df['x'] * 2\n    return df\n")); });
    print_row("custom code y = x * 2", ms, p("custom_code_y"));
    ms = time_ms([&] {
        out = dpc.run_step(num, formula_step("y", "UDF_TWICE(col[x])",
                                             {"def udf_twice(v: float) -> float:\n    return v * 2\n"}));
    });
    print_row("vectorised UDF in a formula", ms, p("udf_vectorised"));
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
    QString only;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--no-pandas"))
            pandas = false;
        else if (args[i] == QLatin1String("--windows"))
            count = args.value(++i).toInt();
        else if (args[i] == QLatin1String("--only"))
            only = args.value(++i);
        else
            rows = args[i].toLongLong();
    }
    auto part = [&](const char* name) { return only.isEmpty() || only == QLatin1String(name); };
    if (part("steps")) {
        column_steps(rows, 0, pandas);
        column_steps(rows, 43, pandas);
    }
    if (part("windows"))
        windows(rows, count);
    if (part("worker"))
        worker(pandas);
    if (part("chain"))
        chain_memory(rows, pandas);
    return 0;
}
