// Loading JSON in the layouts read by column or position, and wide JSON: a
// split layout of many rows (4,200,000 rows x 20 integer columns by
// default, about 176 MB; --rows 0 leaves it out); columns layouts whose rows
// and columns both grow with the file ({"c0":{"r0":1},"c1":{"r1":1},...}:
// N rows x N columns); pandas' index layout of a frame of N rows x 5
// columns, read as 5 rows x N columns, of text with every fourth column of
// mixed kinds ({"j0":{"0":"w 0 0",...,"4":...},...}); and records of N keys
// (5 rows of text, or one row when N is past 10,000); with --late-text,
// JSON lines of 300 integer columns just under 256 MiB whose last row holds
// a text in a column of numbers (without pandas). Each file is read
// with FileReader in a child run of this program, so that its peak memory
// is its own; prints the wall and CPU seconds, the peak memory and the most
// address space of each read, or how long a refusal took, and for the
// columns layouts the time, peak and address space of a CSV export after
// the read. With --pandas, pandas' read_json
// (and to_csv) reads each file too, measured the same way.
//
// bench_json_layout [--rows N] [--pandas] [--late-text] [--index N,...] [--records N,...]
//                   [DIAGONAL_SIZES...]
// Defaults: diagonal sizes 2000, 6000, 8000, 10000 and 19000 (the last
// refused); index layouts of 2000 and 7650 columns; records of 7650,
// 16384 and 32768 keys (the last refused).
#include "MeasuredRead.h"
#include "WideJson.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/util/ProcessMemory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/resource.h>

using namespace lumivorexcore;

namespace {

bool write_split(const QString& path, int64_t rows, int columns)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray b = "{\"columns\":[";
    for (int c = 0; c < columns; ++c)
        b += (c ? ",\"c" : "\"c") + QByteArray::number(c) + '"';
    b += "],\"index\":[";
    for (int64_t r = 0; r < rows; ++r) {
        b += (r ? "," : "") + QByteArray::number(qlonglong(r));
        if (b.size() > (1 << 20))
            f.write(b), b.clear();
    }
    b += "],\"data\":[";
    for (int64_t r = 0; r < rows; ++r) {
        b += r ? ",[" : "[";
        for (int c = 0; c < columns; ++c)
            b += (c ? "," : "") + QByteArray::number(qlonglong((r * 31 + c) % 100000));
        b += ']';
        if (b.size() > (1 << 20))
            f.write(b), b.clear();
    }
    b += "]}";
    return f.write(b) == b.size();
}

bool write_diagonal(const QString& path, int n)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray b = "{";
    for (int i = 0; i < n; ++i)
        b += (i ? ",\"c" : "\"c") + QByteArray::number(i) + "\":{\"r" + QByteArray::number(i) + "\":1}";
    b += '}';
    return f.write(b) == b.size();
}

bool write_records(const QString& path, int keys)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const int rows = keys > 10000 ? 1 : 5;
    QByteArray b = "[";
    for (int r = 0; r < rows; ++r) {
        b += r ? ",{" : "{";
        for (int k = 0; k < keys; ++k)
            b += (k ? ",\"k" : "\"k") + QByteArray::number(k) + "\":" + bench::wide_cell(k, r);
        b += '}';
    }
    b += ']';
    return f.write(b) == b.size();
}

// JSON lines of 300 integer columns, just under the largest file read in
// memory (256 MiB), whose last row holds a text in a column of numbers.
bool write_late_text(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const qint64 limit = (qint64(256) << 20) - (qint64(1) << 20);
    QByteArray b;
    qint64 written = 0;
    for (int64_t r = 0;; ++r) {
        QByteArray line = "{";
        for (int c = 0; c < 300; ++c)
            line += (c ? ",\"c" : "\"c") + QByteArray::number(c) + "\":" + QByteArray::number(qlonglong((r * 31 + c) % 100000));
        line += "}\n";
        if (written + b.size() + line.size() > limit)
            break;
        b += line;
        if (b.size() > (1 << 20))
            written += f.write(b), b.clear();
    }
    b += "{\"c0\":\"late text\"}\n";
    return f.write(b) == b.size();
}

QList<int> sizes_of(const QString& list)
{
    QList<int> out;
    for (const QString& n : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
        out << n.toInt();
    return out;
}

// Reads `path`; then, when `csv` is given, writes the frame there as CSV.
int read_one(const QString& path, const QString& csv)
{
    const bench::MeasuredRead m = bench::measured_read(path);
    const ReadResult& r = m.result;
    if (r.op_result.error)
        std::printf("  ours:   refused in %.2f s wall, %.2f s CPU, %.0f MB peak: %s\n", m.wall_seconds, m.cpu_seconds,
                    m.peak_mb, qPrintable(r.op_result.msg));
    else
        std::printf("  ours:   %lld rows x %d columns: %.2f s wall, %.2f s CPU, %.0f MB peak, %.0f MB of address "
                    "space at most\n",
                    static_cast<long long>(r.df->row_count()), r.df->column_count(), m.wall_seconds, m.cpu_seconds,
                    m.peak_mb, bench::address_space_peak_mb());
    if (!r.op_result.error && !csv.isEmpty()) {
        QElapsedTimer t;
        t.start();
        const OPResult w = FileWriter::write_csv(r.df, csv);
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        const double resident = double(u.ru_maxrss) / 1024.0, address = bench::address_space_peak_mb();
        std::printf("  ours:   CSV export %s: %.2f s wall, %.0f MB peak (of the read and export), %.0f MB of "
                    "address space at most (%.2fx the peak; goal <= 2x)\n",
                    w.error ? qPrintable(QStringLiteral("failed (%1)").arg(w.msg)) : "written",
                    double(t.nsecsElapsed()) / 1e9, resident, address, address / resident);
        QFile::remove(csv);
    }
    std::fflush(stdout);
    return 0;
}

const char* PANDAS = R"PY(
import os, resource, sys, time, pandas as pd
t, c = time.time(), time.process_time()
try:
    df = pd.read_json(sys.argv[1], orient=sys.argv[2] or None)
    what = '%d rows x %d columns' % df.shape
except Exception as e:
    what = 'refused (%s)' % type(e).__name__
print('  pandas: %s: %.2f s wall, %.2f s CPU, %.0f MB peak' % (what, time.time() - t, time.process_time() - c,
      resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
if len(sys.argv) > 3 and what[0] != 'r':
    t = time.time()
    df.to_csv(sys.argv[3], index=False)
    print('  pandas: CSV export written: %.2f s wall, %.0f MB peak (of the read and export)' % (time.time() - t,
          resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
    os.remove(sys.argv[3])
)PY";

// Reads `path` here and, with `pandas`, in pandas; each then writes it to
// `csv` when given.
void measure(const QString& self, const QString& path, const QString& orient, bool pandas, const QString& csv = {})
{
    std::printf("%s (%.1f MB)\n", qPrintable(QFileInfo(path).fileName()), double(QFileInfo(path).size()) / 1e6);
    std::fflush(stdout);
    QProcess::execute(self, QStringList{QStringLiteral("--read"), path} + (csv.isEmpty() ? QStringList() : QStringList{csv}));
    if (pandas)
        QProcess::execute(QStringLiteral("/usr/bin/python3"),
                          QStringList{QStringLiteral("-c"), QString::fromLatin1(PANDAS), path, orient}
                              + (csv.isEmpty() ? QStringList() : QStringList{csv}));
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if ((args.size() == 2 || args.size() == 3) && args[0] == QLatin1String("--read"))
        return read_one(args[1], args.value(2));
    int64_t rows = 4'200'000;
    bool pandas = false, late_text = false;
    QList<int> sizes, index = {2000, 7650}, records = {7650, 16384, 32768};
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--rows") && i + 1 < args.size())
            rows = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--pandas"))
            pandas = true;
        else if (args[i] == QLatin1String("--late-text"))
            late_text = true;
        else if (args[i] == QLatin1String("--index") && i + 1 < args.size())
            index = sizes_of(args[++i]);
        else if (args[i] == QLatin1String("--records") && i + 1 < args.size())
            records = sizes_of(args[++i]);
        else
            sizes << args[i].toInt();
    }
    if (sizes.isEmpty())
        sizes = {2000, 6000, 8000, 10000, 19000};
    QTemporaryDir dir;
    if (rows > 0) {
        const QString split = dir.filePath(QStringLiteral("split-%1x20.json").arg(rows));
        if (!write_split(split, rows, 20))
            return 1;
        measure(app.applicationFilePath(), split, QStringLiteral("split"), pandas);
        QFile::remove(split);
    }
    if (late_text) {
        const QString late = dir.filePath(QStringLiteral("late-text-300.jsonl"));
        if (!write_late_text(late))
            return 1;
        measure(app.applicationFilePath(), late, QString(), false);
        QFile::remove(late);
    }
    // The columns layouts are written to CSV after their read.
    const auto each = [&](const QList<int>& ns, const char* name, bool (*write)(const QString&, int)) {
        for (const int n : ns) {
            const QString path = dir.filePath(QStringLiteral("%1-%2.json").arg(QLatin1String(name)).arg(n));
            if (!write(path, n))
                return false;
            measure(app.applicationFilePath(), path, QString(), pandas,
                    write == write_diagonal ? dir.filePath(QStringLiteral("export.csv")) : QString());
            QFile::remove(path);
        }
        return true;
    };
    return each(sizes, "diagonal", write_diagonal) && each(index, "index", bench::write_index)
                   && each(records, "records", write_records)
               ? 0
               : 1;
}
