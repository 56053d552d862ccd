// Loading wide CSV files: for each column count, a file of that many columns
// (integers, floats, booleans and text in turn) and a few rows is read with
// FileReader, each in a child run of this program so that its peak memory is
// its own. Prints the wall and CPU seconds and the peak memory of each read.
//
// bench_csv_wide [--rows N] COLUMNS...
// Default: 4096, 8192 and 16384 columns (the most a file may have), of one
// row and of 100 rows.
#include "MeasuredRead.h"
#include "lumivorexcore/io/FileReader.h"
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

bool write_wide_csv(const QString& path, int columns, int rows)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray line;
    for (int c = 0; c < columns; ++c)
        line += (c ? ",col" : "col") + QByteArray::number(c);
    f.write(line + '\n');
    for (int r = 0; r < rows; ++r) {
        line.clear();
        for (int c = 0; c < columns; ++c) {
            if (c)
                line += ',';
            switch (c % 4) {
            case 0: line += QByteArray::number(r * 7 + c); break;
            case 1: line += QByteArray::number(r) + ".25"; break;
            case 2: line += r % 2 ? "True" : "False"; break;
            default: line += "t" + QByteArray::number(r); break;
            }
        }
        f.write(line + '\n');
    }
    return true;
}

// One read in this process: prints its size, wall and CPU seconds and peak
// memory, or how long a refusal took and its message.
int read_one(const QString& path)
{
    const bench::MeasuredRead m = bench::measured_read(path);
    const ReadResult& r = m.result;
    if (r.op_result.error) { // a refusal is measured too
        std::printf("refused in %.2f s wall, %.2f s CPU: %s\n", m.wall_seconds, m.cpu_seconds,
                    qPrintable(r.op_result.msg));
        std::fflush(stdout);
        return 0;
    }
    std::printf("%8d columns x %lld rows: %7.2f s wall, %7.2f s CPU, %6.0f MB peak\n", r.df->column_count(),
                static_cast<long long>(r.df->row_count()), m.wall_seconds, m.cpu_seconds, m.peak_mb);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("--read"))
        return read_one(args.value(1));
    QList<int> row_counts{1, 100};
    const int at = args.indexOf(QStringLiteral("--rows"));
    if (at >= 0 && at + 1 < args.size()) {
        row_counts = {args[at + 1].toInt()};
        args.erase(args.begin() + at, args.begin() + at + 2);
    }
    if (args.isEmpty())
        args = QStringList{QStringLiteral("4096"), QStringLiteral("8192"), QStringLiteral("16384")};
    QTemporaryDir tmp;
    for (const int rows : row_counts) {
        for (const QString& a : args) {
            const int columns = a.toInt();
            if (columns < 1 || rows < 1) {
                std::fprintf(stderr, "usage: bench_csv_wide [--rows N] COLUMNS...\n");
                return 2;
            }
            const QString path = tmp.filePath(QStringLiteral("wide%1.csv").arg(columns));
            if (!write_wide_csv(path, columns, rows)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return 1;
            }
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(app.applicationFilePath(), {QStringLiteral("--read"), path});
            if (!child.waitForFinished(-1) || child.exitCode() != 0)
                return 1;
            QFile::remove(path);
        }
    }
    return 0;
}
