// CSV files with fields DuckDB reads otherwise than pandas (a quote after a
// blank that starts the field), beside the same files without the blank:
// each file read with FileReader in a child run of this program, so that its
// peak memory is its own; for the file of many rows, then a sort and a filter
// of its text column (medians of several runs), which read the mended column.
//
// bench_csv_odd [--rows N] [--odd N] [--big N] [--big-mb X] [--runs N]
//   --rows    rows of the file of many rows (default 3,000,000)
//   --odd     its odd fields, spread over it (default 256)
//   --big     odd fields of the file of large fields (default 20)
//   --big-mb  megabytes of each of those (default 3.5)
//   --runs    runs of the sort and the filter (default 3)
#include "MeasuredRead.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/util/ProcessMemory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace lumivorexcore;

namespace {

// Rows of an id, a name, a price and a note; `odd` of the notes spread over
// them quoted after a blank when `blank`, else quoted as usual.
bool write_rows(const QString& path, int64_t rows, int64_t odd, bool blank)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block = "id,name,price,note\n";
    const int64_t every = std::max<int64_t>(1, rows / std::max<int64_t>(1, odd));
    for (int64_t i = 0; i < rows; ++i) {
        block += QByteArray::number(qlonglong(i)) + ",item " + QByteArray::number(qlonglong(i % 1000)) + ','
                 + QByteArray::number(double(i % 100000) / 4.0) + ',';
        if (i % every == every / 2 && i / every < odd)
            block += (blank ? " \"" : "\"") + QByteArray("odd note ") + QByteArray::number(qlonglong(i)) + "\"\n";
        else
            block += "note " + QByteArray::number(qlonglong(i % 5000)) + '\n';
        if (block.size() > (1 << 20)) {
            if (f.write(block) != block.size())
                return false;
            block.clear();
        }
    }
    return f.write(block) == block.size();
}

// `count` rows whose text is a field of `bytes`, quoted after a blank when
// `blank`, else quoted as usual.
bool write_large_fields(const QString& path, int count, int64_t bytes, bool blank)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write("id,text\n");
    for (int i = 0; i < count; ++i) {
        QByteArray field(int(bytes), 'a' + char(i % 26));
        const QByteArray row = QByteArray::number(i) + ',' + (blank ? " \"" : "\"") + field + "\"\n";
        if (f.write(row) != row.size())
            return false;
    }
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One read in this process, and with `ops` a sort and a filter of its last
// column: prints the seconds and the peak memory.
int read_one(const QString& path, bool ops, int runs)
{
    const bench::MeasuredRead m = bench::measured_read(path);
    const ReadResult& r = m.result;
    if (r.op_result.error) {
        std::printf("refused: %s\n", qPrintable(r.op_result.msg));
        return 1;
    }
    double sort_s = 0, filter_s = 0;
    if (ops) {
        const DataFramePtr& df = r.df;
        const int col = df->column_count() - 1;
        const QString x = df->sql_columns().column_sql(col);
        std::vector<double> sorts, filters;
        for (int i = 0; i < runs; ++i) {
            QElapsedTimer t;
            t.start();
            const DataFramePtr sorted = df->sorted({x + QStringLiteral(" DESC NULLS LAST")});
            sorted->window(0, 50);
            sorts.push_back(double(t.nsecsElapsed()) / 1e9);
            t.restart();
            const DataFramePtr kept = df->kept_rows(QStringLiteral("o.%1 LIKE '%%odd%%'").arg(x), {});
            kept->window(0, 50);
            filters.push_back(double(t.nsecsElapsed()) / 1e9);
        }
        sort_s = median(sorts);
        filter_s = median(filters);
    }
    std::printf("%.3f %.3f %.0f %.3f %.3f\n", m.wall_seconds, m.cpu_seconds, m.peak_mb, sort_s, filter_s);
    return 0;
}

// Reads `path` in a child; prints a row of the table.
bool measure(const QString& label, const QString& path, bool ops, int runs)
{
    QProcess child;
    QStringList args{QStringLiteral("--child"), path, QString::number(runs)};
    if (ops)
        args << QStringLiteral("--ops");
    child.start(QCoreApplication::applicationFilePath(), args);
    if (!child.waitForFinished(-1) || child.exitCode() != 0) {
        std::printf("%-34s failed: %s\n", qPrintable(label), child.readAllStandardOutput().constData());
        return false;
    }
    const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
    if (f.size() != 5)
        return false;
    std::printf("%-34s %9.2f %9.2f %9.0f", qPrintable(label), f[0].toDouble(), f[1].toDouble(), f[2].toDouble());
    if (ops)
        std::printf(" %9.3f %9.3f", f[3].toDouble(), f[4].toDouble());
    std::printf("\n");
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == QLatin1String("--child"))
        return read_one(args[2], args.contains(QStringLiteral("--ops")), args[3].toInt());
    int64_t rows = 3'000'000, odd = 256;
    int big = 20, runs = 3;
    double big_mb = 3.5;
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--rows"))
            rows = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--odd"))
            odd = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--big"))
            big = args[++i].toInt();
        else if (args[i] == QLatin1String("--big-mb"))
            big_mb = args[++i].toDouble();
        else if (args[i] == QLatin1String("--runs"))
            runs = args[++i].toInt();
    }
    QTemporaryDir dir;
    const QString odd_rows = dir.filePath(QStringLiteral("odd_rows.csv")), plain_rows = dir.filePath(QStringLiteral("plain_rows.csv"));
    const QString odd_big = dir.filePath(QStringLiteral("odd_big.csv")), plain_big = dir.filePath(QStringLiteral("plain_big.csv"));
    const int64_t big_bytes = int64_t(big_mb * double(1 << 20));
    if (!write_rows(odd_rows, rows, odd, true) || !write_rows(plain_rows, rows, odd, false)
        || !write_large_fields(odd_big, big, big_bytes, true) || !write_large_fields(plain_big, big, big_bytes, false)) {
        std::fprintf(stderr, "could not write the files\n");
        return 1;
    }
    std::printf("%-34s %9s %9s %9s %9s %9s\n", "file", "load s", "CPU s", "peak MB", "sort s", "filter s");
    bool ok = measure(QStringLiteral("%1 rows, %2 odd fields").arg(rows).arg(odd), odd_rows, true, runs);
    ok = measure(QStringLiteral("%1 rows, plain").arg(rows), plain_rows, true, runs) && ok;
    ok = measure(QStringLiteral("%1 odd fields of %2 MB").arg(big).arg(big_mb), odd_big, false, runs) && ok;
    ok = measure(QStringLiteral("%1 fields of %2 MB, plain").arg(big).arg(big_mb), plain_big, false, runs) && ok;
    return ok ? 0 : 1;
}
