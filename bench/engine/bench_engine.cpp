// Engine against pandas on one CSV file: load into a worksheet, sort by a
// float, a filter, a group-by with three aggregations, a left join of the
// loaded rows with a small table on the region, and random grid windows
// (and the grid's screens through its own model: random jumps, a user's scroll;
// and windows alternating between it and the frame five column steps make of it);
// then the peak memory of both processes against the file's size.
//
// bench_engine [rows] [--windows N] [--csv PATH] [--no-pandas] [--load-only] [--runs N] [--long-records]
//   rows         rows of generated data (default 5,000,000)
//   --long-records  generate records of about 200 bytes: the seven columns
//                and 13 more (ints, floats, texts, timestamps, booleans)
//   --windows    number of random 80-row windows (default 1,000)
//   --csv PATH   keep the generated file there and reuse it when it exists
//   --load-only  time the whole-file load alone: ours, DuckDB's read_csv
//                alone (into memory and into the file-backed store) and
//                pandas' read_csv, medians of --runs runs (default 3); and
//                ours on the same file with ODD_FIELDS fields DuckDB reads
//                otherwise than pandas (a quote after a blank); then the
//                peak memory (ru_maxrss) of one load of ours and of DuckDB's
//                read_csv into memory, each in a child process
//
// The CSV is written by a child run of this program (bench_engine
// --write-csv PATH ROWS [long]), so that the peak memory of the measured process
// holds the measured operations only.
#include "ColumnSteps.h"
#include "GridReads.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/util/ProcessMemory.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <algorithm>
#include <cstdio>
#include <random>
#include <sys/resource.h>
#include <utility>
#include <vector>

using namespace lumivorexcore;

namespace {

constexpr int WINDOW_ROWS = 80;
// Group-by steps run again on the filtered rows, beside the one in the chain.
constexpr int GROUP_REPEATS = 5;
constexpr uint64_t SEED = 42;
constexpr double PRICE_FLOOR = 2500.0;

// ints, floats, short texts, a category-like text, dates; missing values in
// qty, price and name.
QString data_sql(int64_t rows)
{
    return QStringLiteral(
               "SELECT range AS id, "
               "CASE WHEN range % 97 = 0 THEN NULL ELSE CAST((range * 7919) % 1000 AS INTEGER) END AS qty, "
               "CASE WHEN range % 101 = 0 THEN NULL ELSE CAST(hash(range) % 1000000 AS DOUBLE) / 100.0 END "
               "AS price, "
               "CAST(hash(range + 7) % 100000 AS DOUBLE) / 1000.0 AS ratio, "
               "CASE WHEN range % 53 = 0 THEN NULL ELSE 'item ' || CAST((range * 31) % 100000 AS VARCHAR) END "
               "AS name, "
               "CASE range % 5 WHEN 0 THEN 'north' WHEN 1 THEN 'south' WHEN 2 THEN 'east' WHEN 3 THEN 'west' "
               "ELSE 'central' END AS region, "
               "DATE '2015-01-01' + CAST(range % 3650 AS INTEGER) AS day "
               "FROM range(%1)")
        .arg(rows);
}

// The seven columns and 13 more, about 200 bytes a record.
QString long_data_sql(int64_t rows)
{
    return QStringLiteral(
               "SELECT *, "
               "CAST(hash(id + 11) % 1000000000 AS BIGINT) AS account, "
               "CAST(hash(id + 13) % 100000000 AS DOUBLE) / 1000.0 AS amount, "
               "CAST(hash(id + 17) % 1000000 AS DOUBLE) / 7.0 AS balance, "
               "'ref-' || lpad(CAST(hash(id + 19) % 100000000 AS VARCHAR), 8, '0') AS reference, "
               "TIMESTAMP '2020-01-01 00:00:00' + INTERVAL (CAST(hash(id + 23) % 100000000 AS BIGINT)) SECOND "
               "AS created, "
               "id % 3 = 0 AS active, "
               "CAST((id * 104729) % 100000 AS INTEGER) AS zip, "
               "CASE id % 4 WHEN 0 THEN 'standard' WHEN 1 THEN 'express' WHEN 2 THEN 'overnight' ELSE 'pickup' END "
               "AS shipping, "
               "CASE WHEN id % 89 = 0 THEN NULL ELSE 'note ' || CAST(hash(id + 29) % 1000000 AS VARCHAR) || "
               "' for order ' || CAST(id AS VARCHAR) END AS comment, "
               "CAST(hash(id + 31) % 10000 AS DOUBLE) / 100.0 AS discount, "
               "CAST(hash(id + 37) % 50 AS INTEGER) AS items, "
               "'user' || CAST(hash(id + 41) % 500000 AS VARCHAR) || '@example.org' AS email, "
               "CAST(hash(id + 43) % 1000000 AS DOUBLE) / 1000.0 - 500.0 AS delta "
               "FROM (%1)")
        .arg(data_sql(rows));
}

int write_csv(const QString& path, int64_t rows, bool long_records)
{
    const DataFramePtr df = DataFrame::from_query(long_records ? long_data_sql(rows) : data_sql(rows));
    const OPResult r = FileWriter::write_csv(df, path);
    if (r.error) {
        std::fprintf(stderr, "%s\n", qPrintable(r.msg));
        return 1;
    }
    return 0;
}

double ms_since(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

// CPU time of the whole process (every thread) so far.
double cpu_ms()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

long maxrss_kb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}



void check(const OPResult& r, const char* what)
{
    if (r.error) {
        std::fprintf(stderr, "%s failed: %s %s\n", what, qPrintable(r.msg), r.details ? qPrintable(*r.details) : "");
        std::exit(1);
    }
}

void check_all(const std::vector<OPResult>& rs, const char* what)
{
    for (const OPResult& r : rs)
        check(r, what);
}

void row(const char* what, double ours_ms, double pandas_ms, const char* goal = "")
{
    if (pandas_ms > 0)
        std::printf("%-34s %12.1f %12.1f %9.2fx  %s\n", what, ours_ms, pandas_ms, pandas_ms / ours_ms, goal);
    else
        std::printf("%-34s %12.1f %12s %10s  %s\n", what, ours_ms, "-", "-", goal);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

QString list_ms(const std::vector<double>& v)
{
    QStringList out;
    for (double x : v)
        out << QString::number(x, 'f', 0);
    return out.join(QLatin1Char(' '));
}

// The few fields of the odd-fields file.
constexpr int ODD_FIELDS = 5;

// A copy of `csv` at `odd` whose text field (the fifth) of ODD_FIELDS rows
// spread over the file is written after a blank and quoted: pandas reads
// the blank and the quotes as part of the value, DuckDB would not.
bool write_odd_fields(const QString& csv, const QString& odd)
{
    QFile in(csv), out(odd);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const qint64 size = in.size();
    const QByteArray header = in.readLine();
    const int columns = header.count(',') + 1;
    if (out.write(header) != header.size())
        return false;
    int done = 0;
    while (!in.atEnd()) {
        QByteArray line = in.readLine();
        if (done < ODD_FIELDS && in.pos() >= size / (ODD_FIELDS + 1) * (done + 1)) {
            QList<QByteArray> fields = line.split(',');
            if (fields.size() == columns && !fields[4].isEmpty()) {
                fields[4] = " \"" + fields[4] + "\"";
                line = fields.join(',');
                ++done;
            }
        }
        if (out.write(line) != line.size())
            return false;
    }
    return done == ODD_FIELDS;
}

// One load of `csv` in this process, ours or DuckDB's read_csv into memory:
// prints its time (ms), the process's peak memory (KiB) and CPU time (ms).
int peak_read(const QString& which, const QString& csv)
{
    FrameStore::instance();
    QElapsedTimer t;
    t.start();
    if (which == QLatin1String("ours")) {
        WorksheetManager mgr;
        check(mgr.load(std::make_shared<LocalFileConnConf>(csv, QStringLiteral("ALL"))), "load");
    } else {
        DataFramePtr ref = DataFrame::from_query(QStringLiteral("SELECT * FROM read_csv($1)"), {csv});
    }
    std::printf("%.1f %ld %.0f\n", ms_since(t), maxrss_kb(), cpu_ms());
    return 0;
}

// The peak memory (MiB) and CPU time (ms) of one read in a child process
// (peak_read); zeros when the child failed.
std::pair<double, double> child_peak(const QString& which, const QString& csv)
{
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--peak-read"), which, csv});
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        return {0, 0};
    const QList<QByteArray> out = p.readAllStandardOutput().trimmed().split(' ');
    if (out.size() != 3)
        return {0, 0};
    return {out[1].toDouble() / 1024, out[2].toDouble()};
}

// The whole-file load alone, `runs` times: ours (WorksheetManager::load),
// DuckDB's read_csv with its own detection into a table in memory and into
// the file-backed store, and into that store with pandas' kinds of types
// (dates stay text), in turn, then pandas' read_csv in a child process.
// The peak memory is taken after the process's first load, made first.
int load_only(const QString& csv, double csv_mb, int runs, bool with_pandas)
{
    std::vector<double> ours, ours_odd, duck_memory, duck_file, duck_kinds, pandas;
    long first_load_kb = 0;
    QElapsedTimer t;
    const QString odd = csv + QStringLiteral(".odd.csv");
    if (!write_odd_fields(csv, odd)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(odd));
        return 1;
    }
    for (int run = 0; run < runs; ++run) {
        {
            WorksheetManager mgr;
            t.start();
            check(mgr.load(std::make_shared<LocalFileConnConf>(csv, QStringLiteral("ALL"))), "load");
            ours.push_back(ms_since(t));
            if (run == 0) {
                first_load_kb = maxrss_kb();
                std::printf("loaded: %lld rows, types %s\n", (long long)mgr.ws()->df()->row_count(),
                            qPrintable(mgr.ws()->df()->dtypes().join(QStringLiteral(", "))));
            }
        }
        {
            WorksheetManager mgr;
            t.start();
            check(mgr.load(std::make_shared<LocalFileConnConf>(odd, QStringLiteral("ALL"))), "load");
            ours_odd.push_back(ms_since(t));
        }
        {
            t.start();
            DataFramePtr ref = DataFrame::from_query(QStringLiteral("SELECT * FROM read_csv($1)"), {csv});
            duck_memory.push_back(ms_since(t));
        }
        {
            const FrameStore::FileBacked file_backed;
            t.start();
            DataFramePtr ref = DataFrame::from_query(QStringLiteral("SELECT * FROM read_csv($1)"), {csv});
            duck_file.push_back(ms_since(t));
        }
        {
            const FrameStore::FileBacked file_backed;
            t.start();
            DataFramePtr ref = DataFrame::from_query(
                QStringLiteral("SELECT * FROM read_csv($1, auto_type_candidates=['BOOLEAN', 'BIGINT', 'DOUBLE', "
                               "'VARCHAR'])"),
                {csv});
            duck_kinds.push_back(ms_since(t));
        }
        if (with_pandas) {
            QProcess p;
            p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(BENCH_ENGINE_PANDAS), csv, QStringLiteral("0"),
                                                         QStringLiteral("0"), QString::number(SEED), QStringLiteral("load")});
            if (!p.waitForFinished(-1) || p.exitCode() != 0) {
                std::printf("pandas: not run (%s)\n", p.readAllStandardError().trimmed().right(300).constData());
                with_pandas = false;
            } else {
                const QJsonObject pd =
                    QJsonDocument::fromJson(p.readAllStandardOutput().trimmed().split('\n').last()).object();
                pandas.push_back(pd.value(QLatin1String("load_s")).toDouble() * 1000.0);
            }
            // The memory this process gave back while pandas ran is taken
            // again by an untimed load, so that the next timed read starts,
            // like the ones after it, right after a read of the same file.
            WorksheetManager warm;
            check(warm.load(std::make_shared<LocalFileConnConf>(csv, QStringLiteral("ALL"))), "load");
        }
        std::fflush(stdout);
    }
    const double o = median(ours), dm = median(duck_memory), df = median(duck_file), dk = median(duck_kinds);
    std::printf("\nwhole-file load, medians of %d runs (ms)\n", runs);
    std::printf("%-42s %10.1f   runs: %s\n", "ours (WorksheetManager::load)", o, qPrintable(list_ms(ours)));
    const double oo = median(ours_odd);
    std::printf("%-42s %10.1f   runs: %s   this/ours %.2fx\n",
                qPrintable(QStringLiteral("ours, %1 fields quoted after a blank").arg(ODD_FIELDS)), oo,
                qPrintable(list_ms(ours_odd)), oo / o);
    std::printf("%-42s %10.1f   runs: %s   ours/this %.2fx\n", "DuckDB read_csv alone, into memory", dm,
                qPrintable(list_ms(duck_memory)), o / dm);
    std::printf("%-42s %10.1f   runs: %s   ours/this %.2fx\n", "DuckDB read_csv alone, into the file store", df,
                qPrintable(list_ms(duck_file)), o / df);
    std::printf("%-42s %10.1f   runs: %s   ours/this %.2fx\n", "  the same, dates kept as text (as pandas)", dk,
                qPrintable(list_ms(duck_kinds)), o / dk);
    if (!pandas.empty()) {
        const double p = median(pandas);
        std::printf("%-42s %10.1f   runs: %s   this/ours %.2fx\n", "pandas read_csv", p, qPrintable(list_ms(pandas)),
                    p / o);
    }
    std::printf("peak memory after the first load (ru_maxrss): %.0f MiB; CSV %.1f MiB\n",
                double(first_load_kb) / 1024, csv_mb);
    std::vector<double> ours_peak, duck_peak, ours_cpu, duck_cpu;
    for (int run = 0; run < runs; ++run) {
        const auto o = child_peak(QStringLiteral("ours"), csv);
        const auto d = child_peak(QStringLiteral("duck"), csv);
        ours_peak.push_back(o.first);
        ours_cpu.push_back(o.second);
        duck_peak.push_back(d.first);
        duck_cpu.push_back(d.second);
    }
    std::printf("one load in a child, medians of %d: peak memory (MiB) ours %.0f (%s), DuckDB read_csv into "
                "memory %.0f (%s), ours/CSV %.2fx; CPU time (ms) ours %.0f, DuckDB %.0f\n",
                runs, median(ours_peak), qPrintable(list_ms(ours_peak)), median(duck_peak),
                qPrintable(list_ms(duck_peak)), median(ours_peak) / csv_mb, median(ours_cpu), median(duck_cpu));
    QFile::remove(odd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("--write-csv"))
        return write_csv(args.value(1), args.value(2).toLongLong(), args.value(3) == QLatin1String("long"));
    if (args.value(0) == QLatin1String("--peak-read"))
        return peak_read(args.value(1), args.value(2));

    const bool with_pandas = !args.removeAll(QStringLiteral("--no-pandas"));
    const bool only_load = args.removeAll(QStringLiteral("--load-only"));
    const bool long_records = args.removeAll(QStringLiteral("--long-records"));
    int runs = 3;
    int windows = 1000;
    QString csv;
    for (int i = 0; i < args.size();) {
        if (args[i] == QLatin1String("--windows") && i + 1 < args.size()) {
            windows = args[i + 1].toInt();
            args.erase(args.begin() + i, args.begin() + i + 2);
        } else if (args[i] == QLatin1String("--runs") && i + 1 < args.size()) {
            runs = std::max(1, args[i + 1].toInt());
            args.erase(args.begin() + i, args.begin() + i + 2);
        } else if (args[i] == QLatin1String("--csv") && i + 1 < args.size()) {
            csv = args[i + 1];
            args.erase(args.begin() + i, args.begin() + i + 2);
        } else {
            ++i;
        }
    }
    const int64_t rows = args.value(0, QStringLiteral("5000000")).toLongLong();
    if (rows < WINDOW_ROWS || windows < 1) {
        std::fprintf(stderr,
                     "usage: bench_engine [rows >= %d] [--windows N] [--csv PATH] [--no-pandas] [--load-only] "
                     "[--runs N] [--long-records]\n",
                     WINDOW_ROWS);
        return 2;
    }

    QTemporaryDir tmp;
    if (csv.isEmpty())
        csv = tmp.filePath(QStringLiteral("bench_engine.csv"));
    QElapsedTimer t;
    if (!QFileInfo::exists(csv)) {
        t.start();
        QProcess gen;
        gen.setProcessChannelMode(QProcess::ForwardedChannels);
        gen.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--write-csv"), csv, QString::number(rows),
                   long_records ? QStringLiteral("long") : QStringLiteral("narrow")});
        if (!gen.waitForFinished(-1) || gen.exitCode() != 0) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(csv));
            return 1;
        }
        std::printf("CSV generated in DuckDB, written by FileWriter in %.1f s\n", ms_since(t) / 1000);
    }
    const double csv_mb = double(QFileInfo(csv).size()) / (1024.0 * 1024.0);
    std::printf("bench_engine: %lld rows, CSV %.1f MiB (%s), %d windows of %d rows\n", (long long)rows, csv_mb,
                qPrintable(csv), windows, WINDOW_ROWS);
    if (only_load)
        return load_only(csv, csv_mb, runs, with_pandas);

    // --- ours -------------------------------------------------------------
    WorksheetManager mgr;
    t.start();
    check(mgr.load(std::make_shared<LocalFileConnConf>(csv, QStringLiteral("ALL"))), "load");
    const double load_ms = ms_since(t);
    const long load_kb = maxrss_kb();
    const DataFramePtr loaded = mgr.ws()->df();
    std::printf("loaded: %lld rows, types %s\n", (long long)loaded->row_count(),
                qPrintable(loaded->dtypes().join(QStringLiteral(", "))));

    t.start();
    check_all(mgr.run_step_list({std::make_shared<Step>(
                  StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{QStringLiteral("price")}},
                                             {StepParam::ASCENDING_LIST, std::vector<bool>{true}}})}),
              "sort");
    const double sort_ms = ms_since(t);
    const long sort_kb = maxrss_kb();

    // The filter and the group-by: as steps when the executor runs them,
    // else the same work as SQL over the sorted frame.
    const bool as_steps =
        StepExecutor::is_frame_step(StepType::RUN_FILTER) && StepExecutor::is_frame_step(StepType::GROUP_BY);
    double filter_ms = 0, group_ms = 0;
    std::vector<double> group_again_ms;
    long filter_kb = 0, group_kb = 0;
    int64_t filter_rows = 0, group_rows = 0;
    if (as_steps) {
        t.start();
        check_all(mgr.run_step_list({std::make_shared<Step>(
                      StepType::RUN_FILTER,
                      StepParams{{StepParam::FILTER_EXPRESSION, QStringLiteral("col[price] > %1").arg(PRICE_FLOOR)}})}),
                  "filter step");
        filter_ms = ms_since(t);
        filter_rows = mgr.ws()->df()->row_count();
        filter_kb = maxrss_kb();
        const DataFramePtr filtered = mgr.ws()->df();
        const Step group_by(StepType::GROUP_BY,
                            StepParams{{StepParam::COLUMN_LIST, QStringList{QStringLiteral("region")}},
                                       {StepParam::GROUP_BY_AGG_DICT,
                                        TextListDict{{QStringLiteral("price"), {QStringLiteral("sum"), QStringLiteral("mean")}},
                                                     {QStringLiteral("qty"), {QStringLiteral("max")}}}}});
        t.start();
        check_all(mgr.run_step_list({std::make_shared<Step>(group_by)}), "group-by step");
        group_ms = ms_since(t);
        group_rows = mgr.ws()->df()->row_count();
        group_kb = maxrss_kb();
        // The same step again on the same rows: one step's time varies with
        // what else the machine does. (Each from the memory the chain's
        // step started from, so that they do not raise the peak.)
        for (int i = 0; i < GROUP_REPEATS; ++i) {
            FrameStore::give_back_freed_memory();
            t.start();
            const StepOutcome again = StepExecutor::apply(filtered, group_by);
            group_again_ms.push_back(ms_since(t));
            if (again.df->row_count() != group_rows)
                std::printf("the group-by step gave %lld rows again, not %lld\n", (long long)again.df->row_count(),
                            (long long)group_rows);
        }
    } else {
        // The worksheet holds the sorted frame until the next step replaces
        // it; the bench keeps no frame of its own past its use.
        const DataFramePtr sorted = mgr.ws()->df();
        const int price = sorted->column_index(QStringLiteral("price"));
        const int qty = sorted->column_index(QStringLiteral("qty"));
        const int region = sorted->column_index(QStringLiteral("region"));
        QStringList all;
        for (int i = 0; i < sorted->column_count(); ++i)
            all << sorted->column_sql(i);
        t.start();
        const DataFramePtr filtered = DataFrame::from_query(
            QStringLiteral("SELECT %1 FROM %2 WHERE %3 > $1")
                .arg(all.join(QStringLiteral(", ")), sorted->table_sql(), sorted->column_sql(price)),
            {PRICE_FLOOR}, sorted->columns());
        filter_ms = ms_since(t);
        filter_rows = filtered->row_count();
        filter_kb = maxrss_kb();
        t.start();
        const DataFramePtr grouped = DataFrame::from_query(
            QStringLiteral("SELECT %1, sum(%2), avg(%2), max(%3) FROM %4 GROUP BY %1 ORDER BY %1")
                .arg(filtered->column_sql(region), filtered->column_sql(price), filtered->column_sql(qty),
                     filtered->table_sql()),
            {},
            {QStringLiteral("region"), QStringLiteral("price_sum"), QStringLiteral("price_mean"),
             QStringLiteral("qty_max")});
        group_ms = ms_since(t);
        group_rows = grouped->row_count();
        group_kb = maxrss_kb();
    }


    // Left join of every loaded row with a small table keyed by region.
    const DataFramePtr regions = DataFrame::from_rows(
        {QStringLiteral("region"), QStringLiteral("region_code"), QStringLiteral("zone")},
        {QStringLiteral("object"), QStringLiteral("int64"), QStringLiteral("object")},
        {{QStringLiteral("north"), int64_t(1), QStringLiteral("n")},
         {QStringLiteral("south"), int64_t(2), QStringLiteral("s")},
         {QStringLiteral("east"), int64_t(3), QStringLiteral("e")},
         {QStringLiteral("west"), int64_t(4), QStringLiteral("w")},
         {QStringLiteral("central"), int64_t(5), QStringLiteral("c")}});
    t.start();
    StepOutcome joined = StepExecutor::apply(
        loaded, Step(StepType::JOIN, StepParams{{StepParam::CONN_CONF, std::make_shared<InMemoryConnConf>(regions)},
                                                {StepParam::JOIN_TECHNIQUE, QStringLiteral("left")},
                                                {StepParam::LEFT_KEY_COLUMN_NAME, QStringLiteral("region")},
                                                {StepParam::RIGHT_KEY_COLUMN_NAME, QStringLiteral("region")}}));
    const double join_ms = ms_since(t);
    const int64_t join_rows = joined.df->row_count();
    joined.df.reset();

    const long chain_kb = maxrss_kb();

    // The first window starts the copy in memory that later windows read;
    // the grid's windows are timed once it is ready.
    t.start();
    loaded->window(0, WINDOW_ROWS);
    const double first_window_ms = ms_since(t);
    t.start();
    // The copy is made on the global pool; a frame too small for one gets
    // none, and the windows are read from its table.
    QThreadPool::globalInstance()->waitForDone(600000);
    const double positioned_ms = ms_since(t);
    const bool positioned = loaded->windows_by_position();

    std::mt19937_64 rng(SEED);
    std::uniform_int_distribution<int64_t> pick(0, loaded->row_count() - WINDOW_ROWS);
    std::vector<double> win_ms;
    int64_t cells = 0;
    double win_cpu_ms = 0;
    for (int i = 0; i < windows; ++i) {
        const int64_t b = pick(rng);
        const double cpu = cpu_ms();
        t.start();
        const FrameWindow w = loaded->window(b, b + WINDOW_ROWS);
        win_ms.push_back(ms_since(t));
        win_cpu_ms += cpu_ms() - cpu;
        cells += int64_t(w.cells.size());
    }
    double win_total_ms = 0;
    for (double ms : win_ms)
        win_total_ms += ms;
    std::sort(win_ms.begin(), win_ms.end());
    const double win_median = win_ms[win_ms.size() / 2];
    const double win_p95 = win_ms[std::min(win_ms.size() - 1, std::size_t(double(win_ms.size()) * 0.95))];
    if (cells != int64_t(windows) * WINDOW_ROWS * loaded->column_count())
        std::printf("warning: windows read %lld cells\n", (long long)cells);

    // Two worksheets side by side: windows alternating between the loaded
    // frame and the one five column steps make of it, once each has been
    // shown (its first window read, the work that started waited for).
    const DataFramePtr stepped = bench_steps::chain(loaded, 5);
    stepped->window(0, WINDOW_ROWS);
    QThreadPool::globalInstance()->waitForDone(600000);
    std::vector<double> alt_ms;
    double alt_cpu_ms = 0;
    for (int i = 0; i < windows; ++i) {
        const int64_t b = pick(rng);
        for (const DataFramePtr& df : {loaded, stepped}) {
            const double cpu = cpu_ms();
            t.start();
            const FrameWindow w = df->window(b, b + WINDOW_ROWS);
            alt_ms.push_back(ms_since(t));
            alt_cpu_ms += cpu_ms() - cpu;
            if (int64_t(w.cells.size()) != int64_t(WINDOW_ROWS) * df->column_count())
                std::printf("warning: an alternating window read %lld cells\n", (long long)w.cells.size());
        }
    }
    const int stepped_columns = stepped->column_count();
    std::sort(alt_ms.begin(), alt_ms.end());
    const double alt_median = alt_ms[alt_ms.size() / 2];
    const double alt_p95 = alt_ms[std::min(alt_ms.size() - 1, std::size_t(double(alt_ms.size()) * 0.95))];
    const long our_kb = maxrss_kb();

    // The grid's screens, before the references below drop frames of their
    // own (the engine gives their memory back in the background).
    std::printf("\ngrid screens of %d rows through the grid's model (%d screens each, %d ms apart; goal: median <= "
                "0.3 ms, p95 <= 2 ms, CPU <= 1 ms)\n",
                grid_reads::SCREEN_ROWS, windows, grid_reads::FRAME_MS);
    grid_reads::print_header();
    grid_reads::measure("loaded", loaded, windows, SEED);

    // References, after the peak is taken: DuckDB's own CSV reader, a bare
    // ORDER BY and a bare GROUP BY of the filtered rows (its float sums
    // and means not compensated), to show what the load, the sort step and
    // the group-by step add.
    t.start();
    DataFramePtr ref = DataFrame::from_query(QStringLiteral("SELECT * FROM read_csv($1)"), {csv});
    const double raw_load_ms = ms_since(t);
    ref.reset();
    t.start();
    ref = DataFrame::from_query(
        QStringLiteral("SELECT * FROM %1 ORDER BY %2 NULLS LAST")
            .arg(loaded->table_sql(), loaded->column_sql(loaded->column_index(QStringLiteral("price")))));
    const double raw_sort_ms = ms_since(t);
    ref.reset();
    t.start();
    {
        const QString price = loaded->column_sql(loaded->column_index(QStringLiteral("price")));
        ref = DataFrame::from_query(
            QStringLiteral("SELECT %1, sum(%2), avg(%2), max(%3) FROM %4 WHERE %2 > $1 GROUP BY %1 ORDER BY %1")
                .arg(loaded->column_sql(loaded->column_index(QStringLiteral("region"))), price,
                     loaded->column_sql(loaded->column_index(QStringLiteral("qty"))), loaded->table_sql()),
            {PRICE_FLOOR},
            {QStringLiteral("region"), QStringLiteral("price_sum"), QStringLiteral("price_mean"),
             QStringLiteral("qty_max")});
    }
    const double raw_group_ms = ms_since(t);
    ref.reset();

    // --- pandas -----------------------------------------------------------
    QJsonObject pd;
    if (with_pandas) {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(BENCH_ENGINE_PANDAS), csv, QString::number(windows), QString::number(WINDOW_ROWS),
                 QString::number(SEED)});
        if (!p.waitForFinished(-1) || p.exitCode() != 0)
            std::printf("pandas: not run (%s)\n", p.readAllStandardError().trimmed().right(300).constData());
        else
            pd = QJsonDocument::fromJson(p.readAllStandardOutput().trimmed().split('\n').last()).object();
    }
    const auto pd_ms = [&](const char* key) { return pd.value(QLatin1String(key)).toDouble() * 1000.0; };

    std::printf("\nfilter and group-by ran %s\n",
                as_steps ? "as RUN_FILTER and GROUP_BY steps (run_step_list)"
                         : "as SQL through DataFrame::from_query (no GROUP_BY/RUN_FILTER step in StepExecutor yet)");
    if (!pd.isEmpty())
        std::printf("pandas %s; rows: filter %lld (pandas %lld), group-by %lld (pandas %lld), join %lld (pandas %lld)\n",
                    qPrintable(pd.value(QLatin1String("pandas")).toString()), (long long)filter_rows,
                    (long long)pd.value(QLatin1String("filter_rows")).toDouble(), (long long)group_rows,
                    (long long)pd.value(QLatin1String("groupby_rows")).toDouble(), (long long)join_rows,
                    (long long)pd.value(QLatin1String("join_rows")).toDouble());
    std::printf("\n%-34s %12s %12s %10s  %s\n", "operation", "ours ms", "pandas ms", "pandas/us", "goal");
    row("load CSV (all rows)", load_ms, pd_ms("load_s"), ">= 3x");
    row("sort by price", sort_ms, pd_ms("sort_s"), ">= 4x");
    row("  ref: DuckDB read_csv alone", raw_load_ms, pd_ms("load_s"));
    row("  ref: SQL ORDER BY alone", raw_sort_ms, pd_ms("sort_s"));
    row("filter price > 2500", filter_ms, pd_ms("filter_s"), ">= 2x");
    row("group-by region (sum, mean, max)", group_ms, pd_ms("groupby_s"), ">= 5x");
    if (!group_again_ms.empty())
        row("  the same, median of 5 more", median(group_again_ms), pd_ms("groupby_again_s"));
    row("  ref: SQL GROUP BY alone", raw_group_ms, pd_ms("groupby_s"));
    row("left join on region (5 keys)", join_ms, pd_ms("join_s"), ">= 3x");
    if (pd.isEmpty()) {
        std::printf("%-34s %12.3f %12s %10s  <= 0.3 ms\n", "window of 80 rows, median", win_median, "-", "-");
        std::printf("%-34s %12.3f %12s %10s  <= 2 ms\n", "window of 80 rows, p95", win_p95, "-", "-");
    } else {
        const double pd_median = pd.value(QLatin1String("window_median_ms")).toDouble();
        std::printf("%-34s %12.3f %12.3f %9.2fx  <= 0.3 ms\n", "window of 80 rows, median", win_median, pd_median,
                    pd_median / win_median);
        std::printf("%-34s %12.3f %12.3f %10s  <= 2 ms\n", "window of 80 rows, p95", win_p95,
                    pd.value(QLatin1String("window_p95_ms")).toDouble(), "");
    }
    // The engine's threads share a window's work: its CPU time (all
    // threads) against its wall time shows how many cores it keeps busy.
    std::printf("%-34s %12.3f %12s %10s  <= 1 ms (%.2f cores)\n", "window of 80 rows, CPU (mean)",
                win_cpu_ms / windows, "-", "-", win_total_ms > 0 ? win_cpu_ms / win_total_ms : 0.0);
    std::printf("%-34s %12.3f %12s %10s  <= 0.3 ms\n", "  two frames alternating, median", alt_median, "-", "-");
    std::printf("%-34s %12.3f %12s %10s  <= 2 ms\n", "  two frames alternating, p95", alt_p95, "-", "-");
    std::printf("%-34s %12.3f %12s %10s  <= 1 ms\n", "  two frames alternating, CPU", alt_cpu_ms / double(alt_ms.size()),
                "-", "-");
    std::printf("(two frames: the loaded one and the one five column steps make of it, %d columns, a window of each "
                "in turn)\n",
                stepped_columns);
    std::printf("first window %.1f ms; windows read from the copy in memory %s %.0f ms later\n", first_window_ms,
                positioned ? "from" : "not yet", positioned_ms);
    const double our_mb = double(our_kb) / 1024.0;
    const double pd_mb = pd.value(QLatin1String("maxrss_kb")).toDouble() / 1024.0;
    // The goal by the file's size: what the engine's CSV read and its sort
    // hold beside the frame weighs most at 5M rows (measured 2.45-2.55x).
    const double peak_goal = rows <= 5'000'000 ? 2.6 : rows <= 20'000'000 ? 2.1 : 2.0;
    std::printf("\npeak memory (ru_maxrss): ours %.0f MiB = %.2fx the CSV (goal <= %.1fx)", our_mb, our_mb / csv_mb,
                peak_goal);
    if (!pd.isEmpty())
        std::printf(", pandas %.0f MiB = %.2fx the CSV", pd_mb, pd_mb / csv_mb);
    std::printf("; CSV %.1f MiB\n", csv_mb);
    std::printf("our peak after load %.0f MiB, after sort %.0f MiB, after filter %.0f MiB, after group-by %.0f MiB, "
                "after the chain (load to join) %.0f MiB = %.2fx the CSV, at the end %.0f MiB\n",
                double(load_kb) / 1024, double(sort_kb) / 1024, double(filter_kb) / 1024, double(group_kb) / 1024,
                double(chain_kb) / 1024, double(chain_kb) / 1024 / csv_mb, our_mb);
    return 0;
}
