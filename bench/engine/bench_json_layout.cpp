// Loading JSON in the layouts read by column or position: a split layout of
// many rows (4,200,000 rows x 20 integer columns by default, about 176 MB),
// and columns layouts whose rows and columns both grow with the file
// ({"c0":{"r0":1},"c1":{"r1":1},...}: N rows x N columns). Each file is
// read with FileReader in a child run of this program, so that its peak
// memory is its own; prints the wall and CPU seconds and the peak memory of
// each read, or how long a refusal took. With --pandas, pandas' read_json
// reads each file too, measured the same way.
//
// bench_json_layout [--rows N] [--pandas] [DIAGONAL_SIZES...]
// Default diagonal sizes: 2000, 5400 and 19000 (about 118 KB and 418 KB
// for the two larger).
#include "MeasuredRead.h"
#include "lumivorexcore/io/FileReader.h"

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

int read_one(const QString& path)
{
    const bench::MeasuredRead m = bench::measured_read(path);
    const ReadResult& r = m.result;
    if (r.op_result.error)
        std::printf("  ours:   refused in %.2f s wall, %.2f s CPU, %.0f MB peak: %s\n", m.wall_seconds, m.cpu_seconds,
                    m.peak_mb, qPrintable(r.op_result.msg));
    else
        std::printf("  ours:   %lld rows x %d columns: %.2f s wall, %.2f s CPU, %.0f MB peak\n",
                    static_cast<long long>(r.df->row_count()), r.df->column_count(), m.wall_seconds, m.cpu_seconds,
                    m.peak_mb);
    std::fflush(stdout);
    return 0;
}

const char* PANDAS = R"PY(
import resource, sys, time, pandas as pd
t, c = time.time(), time.process_time()
try:
    df = pd.read_json(sys.argv[1], orient=sys.argv[2] or None)
    what = '%d rows x %d columns' % df.shape
except Exception as e:
    what = 'refused (%s)' % type(e).__name__
print('  pandas: %s: %.2f s wall, %.2f s CPU, %.0f MB peak' % (what, time.time() - t, time.process_time() - c,
      resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
)PY";

void measure(const QString& self, const QString& path, const QString& orient, bool pandas)
{
    std::printf("%s (%.1f MB)\n", qPrintable(QFileInfo(path).fileName()), double(QFileInfo(path).size()) / 1e6);
    std::fflush(stdout);
    QProcess::execute(self, {QStringLiteral("--read"), path});
    if (pandas)
        QProcess::execute(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromLatin1(PANDAS), path, orient});
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args[0] == QLatin1String("--read"))
        return read_one(args[1]);
    int64_t rows = 4'200'000;
    bool pandas = false;
    QList<int> sizes;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--rows") && i + 1 < args.size())
            rows = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--pandas"))
            pandas = true;
        else
            sizes << args[i].toInt();
    }
    if (sizes.isEmpty())
        sizes = {2000, 5400, 19000};
    QTemporaryDir dir;
    const QString split = dir.filePath(QStringLiteral("split-%1x20.json").arg(rows));
    if (!write_split(split, rows, 20))
        return 1;
    measure(app.applicationFilePath(), split, QStringLiteral("split"), pandas);
    QFile::remove(split);
    for (const int n : sizes) {
        const QString path = dir.filePath(QStringLiteral("diagonal-%1.json").arg(n));
        if (!write_diagonal(path, n))
            return 1;
        measure(app.applicationFilePath(), path, QString(), pandas);
    }
    return 0;
}
