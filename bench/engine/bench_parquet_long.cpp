// Loading a wide-and-long parquet file, and exporting it as CSV, beside the
// engine doing the same on its own: a table of laboratory results (by
// default 83,652 rows x 116 columns: 66 texts of codes, names and labels,
// 40 float64 with some missing, 10 dates) is written as parquet by the
// engine, or PATH is read. Each step runs in a child run of this program,
// --runs times, the four alternating:
//   ours:        FileReader::read
//   ours + CSV:  FileReader::read, then FileWriter::write_csv
//   engine:      CREATE TABLE AS SELECT * FROM read_parquet(...)
//   engine + CSV: that, then COPY of the table TO a CSV file
// on the store's connection (its threads and memory as the workbench sets
// them). Prints the medians and our ratio to the engine's beside the goal.
//
// bench_parquet_long [PATH] [--rows N] [--runs N]
//   PATH   a parquet file to read instead (kept)
#include "MeasuredRead.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/util/ProcessMemory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace lumivorexcore;

namespace {

constexpr double GOAL = 1.2;

// A table of lab results shaped as the analysis datasets of a trial are:
// one row per subject, test and visit.
bool write_parquet(const QString& path, int64_t rows)
{
    QStringList cols;
    const char* words[] = {"ALT", "AST", "Alanine Aminotransferase (U/L)", "CHEMISTRY", "NORMAL", "HIGH", "Baseline",
                           "WEEK 2", "Placebo", "Xanomeline High Dose", "CDISCPILOT01", "SITE 701", "Y", "N", ""};
    constexpr int WORDS = int(sizeof(words) / sizeof(words[0]));
    QString list;
    for (int i = 0; i < WORDS; ++i)
        list += (i ? QStringLiteral(", '") : QStringLiteral("'")) + QString::fromLatin1(words[i]) + QLatin1Char('\'');
    for (int c = 0; c < 66; ++c) {
        if (c == 0)
            cols << QStringLiteral("'CDISCPILOT01-01-' || (701 + i % 17) || '-' || lpad(CAST(i // 300 AS VARCHAR), 4, '0') AS USUBJID");
        else
            cols << QStringLiteral("CASE WHEN (i * %1) % 97 = 0 THEN NULL ELSE ([%2])[1 + (i * %3 + %1) % %4] END AS C%1")
                        .arg(c)
                        .arg(list)
                        .arg(2 * c + 1)
                        .arg(WORDS);
    }
    for (int c = 0; c < 40; ++c)
        cols << QStringLiteral("CASE WHEN (i + %1) % 23 = 0 THEN NULL ELSE round(((i * 7919 + %1 * 104729) % 100000) / %2, %3) END AS N%1")
                    .arg(c)
                    .arg(c % 3 == 0 ? 1.0 : 37.0)
                    .arg(c % 4 + 1);
    for (int c = 0; c < 10; ++c)
        cols << QStringLiteral("DATE '2013-01-01' + CAST((i * %1) % 900 AS INTEGER) AS D%2").arg(c + 3).arg(c);
    auto con = FrameStore::instance().connection();
    const OPResult r = con->execute(QStringLiteral("COPY (SELECT %1 FROM range(%2) t(i)) TO %3 (FORMAT parquet)")
                                        .arg(cols.join(QStringLiteral(", ")))
                                        .arg(rows)
                                        .arg(duck::Connection::quote_literal(path)));
    if (r.error)
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(r.details.value_or(r.msg)));
    return !r.error;
}

// One step in this process; prints its wall seconds.
int run_step(const QString& step, const QString& path, const QString& csv)
{
    QElapsedTimer t;
    t.start();
    if (step.startsWith(QLatin1String("ours"))) {
        const ReadResult r = FileReader::read(path);
        if (r.op_result.error) {
            std::fprintf(stderr, "read failed: %s\n", qPrintable(r.op_result.msg));
            return 1;
        }
        if (step == QLatin1String("ours+csv")) {
            const OPResult w = FileWriter::write_csv(r.df, csv);
            if (w.error) {
                std::fprintf(stderr, "export failed: %s\n", qPrintable(w.msg));
                return 1;
            }
        }
    } else {
        auto con = FrameStore::instance().connection();
        OPResult r = con->execute(QStringLiteral("CREATE TABLE t AS SELECT * FROM read_parquet(%1)")
                                      .arg(duck::Connection::quote_literal(path)));
        if (!r.error && step == QLatin1String("engine+csv"))
            r = con->execute(QStringLiteral("COPY t TO %1 (FORMAT csv, HEADER)").arg(duck::Connection::quote_literal(csv)));
        if (r.error) {
            std::fprintf(stderr, "engine failed: %s\n", qPrintable(r.details.value_or(r.msg)));
            return 1;
        }
    }
    std::printf("%.4f\n", double(t.nsecsElapsed()) / 1e9);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 4 && args[0] == QLatin1String("--step"))
        return run_step(args[1], args[2], args[3]);
    if (args.size() == 3 && args[0] == QLatin1String("--write"))
        return write_parquet(args[1], args[2].toLongLong()) ? 0 : 1;
    int64_t rows = 83652;
    int runs = 3;
    QString path;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--rows") && i + 1 < args.size())
            rows = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--runs") && i + 1 < args.size())
            runs = args[++i].toInt();
        else if (!args[i].startsWith(QLatin1String("--")))
            path = args[i];
    }
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("export.csv"));
    if (path.isEmpty()) {
        path = dir.filePath(QStringLiteral("long.parquet"));
        // Written in a child, so that the steps' children start alike.
        if (QProcess::execute(app.applicationFilePath(), {QStringLiteral("--write"), path, QString::number(rows)}) != 0)
            return 1;
    }
    std::printf("%s: %.1f MB; medians of %d runs, the steps alternating\n", qPrintable(QFileInfo(path).fileName()),
                double(QFileInfo(path).size()) / 1e6, runs);
    const QStringList steps{QStringLiteral("ours"), QStringLiteral("engine"), QStringLiteral("ours+csv"),
                            QStringLiteral("engine+csv")};
    std::vector<std::vector<double>> seconds(std::size_t(steps.size()));
    for (int run = 0; run < runs; ++run)
        for (int s = 0; s < steps.size(); ++s) {
            QProcess child;
            child.start(app.applicationFilePath(), {QStringLiteral("--step"), steps[s], path, csv});
            if (!child.waitForFinished(-1) || child.exitCode() != 0) {
                std::fprintf(stderr, "%s: %s\n", qPrintable(steps[s]), child.readAllStandardError().constData());
                return 1;
            }
            seconds[std::size_t(s)].push_back(child.readAllStandardOutput().trimmed().toDouble());
        }
    const double load = bench::median(seconds[0]), engine = bench::median(seconds[1]);
    const double exported = bench::median(seconds[2]), engine_exported = bench::median(seconds[3]);
    std::printf("  load:         ours %7.3f s, engine's read %7.3f s: %.2fx (goal <= %.1fx)\n", load, engine,
                load / engine, GOAL);
    std::printf("  load + CSV:   ours %7.3f s, engine's read + COPY %7.3f s: %.2fx (goal <= %.1fx)\n", exported,
                engine_exported, exported / engine_exported, GOAL);
    return 0;
}
