// Loading a wide parquet file beside its CSV twin: a frame of few rows and
// many float64 columns (by default 64 rows x 6,832 columns, the shape of a
// gene expression table of 64 cell lines) is written as CSV, and by the
// engine as parquet from that CSV. Each file is read with FileReader in a
// child run of this program, so that its peak memory is its own, --runs
// times alternating; prints the medians of wall seconds and peak memory of
// each format and the parquet's ratio to the CSV beside the goal (1.5x).
//
// bench_parquet_wide [--rows N] [--columns N] [--runs N] [--dir DIR]
// With --dir the files are written into DIR and kept there (wide.csv,
// wide.parquet), for other builds to read the same files.
#include "MeasuredRead.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/util/ProcessMemory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

using namespace lumivorexcore;

namespace {

constexpr double GOAL = 1.5;

bool write_csv(const QString& path, int rows, int columns)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray line;
    for (int c = 0; c < columns; ++c)
        line += (c ? ",g" : "g") + QByteArray::number(c + 1);
    f.write(line + '\n');
    std::mt19937_64 gen(85);
    std::normal_distribution<double> value(0.0, 1.0);
    for (int r = 0; r < rows; ++r) {
        line.clear();
        for (int c = 0; c < columns; ++c) {
            if (c)
                line += ',';
            line += QByteArray::number(value(gen), 'g', 17);
        }
        f.write(line + '\n');
    }
    return true;
}

bool write_parquet(const QString& csv, const QString& parquet)
{
    auto con = FrameStore::instance().connection();
    const OPResult r =
        con->execute(QStringLiteral("COPY (SELECT * FROM read_csv(%1, header=true)) TO %2 (FORMAT parquet)")
                         .arg(duck::Connection::quote_literal(csv), duck::Connection::quote_literal(parquet)));
    if (r.error)
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(parquet), qPrintable(r.msg));
    return !r.error;
}

// One read in this process; prints "wall peak_mb rows columns" or the refusal.
int read_one(const QString& path)
{
    const bench::MeasuredRead m = bench::measured_read(path);
    if (m.result.op_result.error) {
        std::printf("refused: %s\n", qPrintable(m.result.op_result.msg));
        return 1;
    }
    std::printf("%.4f %.1f %lld %d\n", m.wall_seconds, m.peak_mb, static_cast<long long>(m.result.df->row_count()),
                m.result.df->column_count());
    return 0;
}

struct Figures {
    std::vector<double> wall, peak;
};

bool measure(const QString& self, const QString& path, Figures* out)
{
    QProcess child;
    child.start(self, {QStringLiteral("--read"), path});
    if (!child.waitForFinished(-1) || child.exitCode() != 0) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(path), child.readAllStandardOutput().constData());
        return false;
    }
    const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
    if (f.size() != 4)
        return false;
    out->wall.push_back(f[0].toDouble());
    out->peak.push_back(f[1].toDouble());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args[0] == QLatin1String("--read"))
        return read_one(args[1]);
    if (args.size() == 3 && args[0] == QLatin1String("--write-parquet"))
        return write_parquet(args[1], args[2]) ? 0 : 1;
    int rows = 64, columns = 6832, runs = 3;
    QString keep;
    for (int i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == QLatin1String("--rows") && has_value)
            rows = args[++i].toInt();
        else if (args[i] == QLatin1String("--columns") && has_value)
            columns = args[++i].toInt();
        else if (args[i] == QLatin1String("--runs") && has_value)
            runs = args[++i].toInt();
        else if (args[i] == QLatin1String("--dir") && has_value)
            keep = args[++i];
        else
            rows = 0;
    }
    if (rows < 1 || columns < 1 || runs < 1) {
        std::fprintf(stderr, "usage: bench_parquet_wide [--rows N] [--columns N] [--runs N] [--dir DIR]\n");
        return 2;
    }
    QTemporaryDir tmp;
    if (!keep.isEmpty() && !QDir().mkpath(keep)) {
        std::fprintf(stderr, "cannot make %s\n", qPrintable(keep));
        return 1;
    }
    const QDir dir(keep.isEmpty() ? tmp.path() : keep);
    const QString csv = dir.filePath(QStringLiteral("wide.csv")), parquet = dir.filePath(QStringLiteral("wide.parquet"));
    // The engine writes the parquet in a child run: a child's peak memory
    // counts what its parent held when it started it.
    if (!write_csv(csv, rows, columns)
        || QProcess::execute(app.applicationFilePath(), {QStringLiteral("--write-parquet"), csv, parquet}) != 0)
        return 1;
    std::printf("%d rows x %d float64 columns: CSV %.1f MB, parquet %.1f MB; medians of %d reads each\n", rows,
                columns, double(QFileInfo(csv).size()) / 1e6, double(QFileInfo(parquet).size()) / 1e6, runs);
    std::fflush(stdout);
    Figures of_csv, of_parquet;
    for (int i = 0; i < runs; ++i)
        if (!measure(app.applicationFilePath(), parquet, &of_parquet) || !measure(app.applicationFilePath(), csv, &of_csv))
            return 1;
    const double pw = bench::median(of_parquet.wall), pp = bench::median(of_parquet.peak);
    const double cw = bench::median(of_csv.wall), cp = bench::median(of_csv.peak);
    std::printf("  parquet: %7.3f s wall, %6.0f MB peak\n", pw, pp);
    std::printf("  CSV:     %7.3f s wall, %6.0f MB peak\n", cw, cp);
    std::printf("  parquet / CSV: time %.2fx, memory %.2fx (goal <= %.1fx)\n", pw / cw, pp / cp, GOAL);
    return 0;
}
