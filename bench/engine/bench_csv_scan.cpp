// The whole-file pass of the CSV reader alone (csv::scan_file) over one
// file, and the rewrite of it for DuckDB (csv::write_normalised_copy):
// medians of several runs, in MB/s.
//
// bench_csv_scan PATH [--mb N] [--runs N] [--scan-only]
//   PATH      the file; written first when missing (N MB of rows of numbers,
//             dates, plain and quoted texts, some of several lines)
//   --mb      size of the written file (default 1,024)
//   --runs    runs of each (default 5)
//   --scan-only  the pass alone
#include "lumivorexcore/io/CsvScan.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace lumivorexcore;

namespace {

bool write_file(const QString& path, int64_t bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block;
    f.write("id,name,price,day,note\n");
    for (int64_t i = 0, written = 0; written < bytes; ++i) {
        block += QByteArray::number(qlonglong(i)) + ",item " + QByteArray::number(qlonglong(i % 100000)) + ','
                 + QByteArray::number(double(i % 1000000) / 100.0) + ",2015-01-" + QByteArray::number(int(10 + i % 18))
                 + (i % 10 == 0 ? ",\"a \"\"quoted\"\", note\"\n" : i % 1000 == 1 ? ",\"two\nlines\"\n" : ",plain note\n");
        if (block.size() > (1 << 20)) {
            if (f.write(block) != block.size())
                return false;
            written += block.size();
            block.clear();
        }
    }
    return f.write(block) == block.size();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: bench_csv_scan PATH [--mb N] [--runs N]\n");
        return 2;
    }
    const QString path = args[1];
    int64_t mb = 1024;
    int runs = 5;
    const bool scan_only = args.contains(QStringLiteral("--scan-only"));
    for (int i = 2; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--mb"))
            mb = args[++i].toLongLong();
        else if (args[i] == QLatin1String("--runs"))
            runs = args[++i].toInt();
    }
    if (!QFileInfo::exists(path) && !write_file(path, mb << 20)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return 1;
    }
    const double size_mb = double(QFileInfo(path).size()) / double(1 << 20);
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("copy.csv"));
    std::vector<double> scan_ms, rewrite_ms;
    int64_t records = 0;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer t;
        t.start();
        const csv::FileScan s = csv::scan_file(path, QLatin1Char(','), -1, 5);
        scan_ms.push_back(double(t.nsecsElapsed()) / 1e6);
        records = s.wide_record_line + s.blank_lines; // kept live
        if (scan_only)
            continue;
        t.start();
        csv::write_normalised_copy(path, copy, QLatin1Char(','));
        rewrite_ms.push_back(double(t.nsecsElapsed()) / 1e6);
        QFile::remove(copy);
    }
    const double s = median(scan_ms), r = median(rewrite_ms);
    std::printf("file %.0f MB (%lld)\n", size_mb, (long long)records);
    std::printf("scan_file               %9.1f ms  %7.0f MB/s\n", s, size_mb / s * 1000);
    if (!scan_only)
        std::printf("write_normalised_copy   %9.1f ms  %7.0f MB/s\n", r, size_mb / r * 1000);
    return 0;
}
