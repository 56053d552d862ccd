// The local-file explorer's two costs that a user waits for: listing a folder
// of many files until its first rows are painted, and the preview of a large
// CSV file (the first 1,000 rows and an estimate of the total). The folder is
// listed twice: in one shot (read whole, then shown) and streamed as the
// explorer lists it (the first entries shown while the rest is read). The
// preview is timed beside the whole-file load of the same file (all rows into
// a worksheet) and beside DuckDB's own read_csv of it alone and pandas'
// read_csv, at each size: the median of several previews, and apart the
// first one of the process. The engine's store starts opening in the
// background at the start, as the Explore tab does when it is built.
//
// bench_explore [files] [rows[,rows...]] [--dir PATH] [--runs N]
//   files       files in the listed folder (default 100,000)
//   rows        rows of each previewed CSV file (default 1,000,000,5,000,000)
//   --dir PATH  where the generated folder and files go (default a temporary folder)
//   --runs N    previews timed per file (default 7)
// Runs offscreen (QT_QPA_PLATFORM=offscreen) or under a display.
#include "lumivorex/disk_source/LocalListingThread.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/source_contract/CloudNodeExplorer.h"
#include "lumivorex/tree_items/LVXDirectoryTreeModel.h"

#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/LocalFile.h"
#include "lumivorexcore/io/LocalFileMetaTree.h"
#include "lumivorexcore/util/ProcessMemory.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTreeView>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

using namespace lumivorexcore;

namespace {

// A CSV file of `rows` rows: an id, an integer, a number and a text.
void write_csv(const QString& path, int64_t rows)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("id,qty,price,region\n");
    QByteArray chunk;
    for (int64_t r = 0; r < rows; ++r) {
        chunk += QByteArray::number(qlonglong(r)) + ',' + QByteArray::number(qlonglong((r * 7919) % 1000)) + ','
                 + QByteArray::number(double(r % 100000) / 100.0) + ",north\n";
        if (chunk.size() > (1 << 20)) {
            f.write(chunk);
            chunk.clear();
        }
    }
    f.write(chunk);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times `runs` previews of the CSV file at `csv` (the first `first` of the
// process apart) and one whole-file load of it.
void time_preview_and_load(const QString& csv, int64_t rows, int runs, bool first)
{
    QElapsedTimer t;
    FileReadStats stats;
    double first_sec = -1;
    std::vector<double> secs;
    for (int i = 0; i < runs + (first ? 1 : 0); ++i) {
        t.start();
        stats = LocalFile().get_file_read_stats(csv);
        const double sec = t.nsecsElapsed() / 1e9;
        if (first && i == 0)
            first_sec = sec;
        else
            secs.push_back(sec);
    }
    std::printf("preview of a %lld-row CSV (%.0f MB): %.3f s (median of %d, %.3f to %.3f s), %lld preview rows, "
                "~%lld rows estimated\n",
                static_cast<long long>(rows), stats.file_size / 1e6, median(secs), runs,
                *std::min_element(secs.begin(), secs.end()), *std::max_element(secs.begin(), secs.end()),
                static_cast<long long>(stats.preview_df ? stats.preview_df->row_count() : 0),
                static_cast<long long>(stats.estimated_rows));
    if (first_sec >= 0)
        std::printf("  the process's first preview (the store opening in the background since the start): %.3f s\n", first_sec);
    stats = {};
    WorksheetManager mgr;
    t.start();
    const OPResult r = mgr.load(std::make_shared<LocalFileConnConf>(csv, QStringLiteral("ALL")));
    const double load_sec = t.nsecsElapsed() / 1e9;
    if (r.error) {
        std::printf("  whole-file load failed: %s\n", qPrintable(r.msg));
        return;
    }
    std::printf("  whole-file load of the same file: %.3f s (%lld rows); the preview takes %.1f%% of it\n", load_sec,
                static_cast<long long>(mgr.ws()->df()->row_count()), 100.0 * median(secs) / load_sec);
    t.start();
    DataFramePtr ref = DataFrame::from_query(QStringLiteral("SELECT * FROM read_csv($1)"), {csv});
    const double duck_sec = t.nsecsElapsed() / 1e9;
    ref.reset();
    std::printf("  DuckDB's read_csv of it alone (into memory): %.3f s; ours/DuckDB %.2fx\n", duck_sec,
                load_sec / duck_sec);
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"),
              QStringLiteral("import sys, time, pandas\nt = time.perf_counter()\npandas.read_csv(sys.argv[1])\n"
                             "print(time.perf_counter() - t)"),
              csv});
    bool ok = false;
    const double pandas_sec =
        py.waitForFinished(-1) && py.exitCode() == 0 ? py.readAllStandardOutput().trimmed().toDouble(&ok) : 0;
    if (ok)
        std::printf("  pandas' read_csv of it: %.3f s; pandas/ours %.2fx\n", pandas_sec, pandas_sec / load_sec);
    else
        std::printf("  pandas' read_csv: not run (%s)\n", py.readAllStandardError().trimmed().right(200).constData());
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QApplication app(argc, argv);
    icons_glbl.reset_icons();
    FrameStore::open_in_background();
    int files = 100000;
    std::vector<int64_t> sizes{1000000, 5000000};
    int runs = 7;
    QString dir;
    const QStringList args = app.arguments();
    int positional = 0;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--dir") && i + 1 < args.size()) {
            dir = args[++i];
        } else if (args[i] == QLatin1String("--runs") && i + 1 < args.size()) {
            runs = std::max(1, args[++i].toInt());
        } else if (positional++ == 0) {
            files = args[i].toInt();
        } else {
            sizes.clear();
            for (const QString& n : args[i].split(QLatin1Char(','), Qt::SkipEmptyParts))
                sizes.push_back(n.toLongLong());
        }
    }
    QTemporaryDir tmp;
    if (dir.isEmpty())
        dir = tmp.path();

    const QString folder = QDir(dir).filePath(QStringLiteral("many_files"));
    if (!QFileInfo::exists(folder)) {
        QDir().mkpath(folder);
        for (int i = 0; i < files; ++i) {
            QFile f(QDir(folder).filePath(QStringLiteral("file_%1.csv").arg(i, 6, 10, QLatin1Char('0'))));
            f.open(QIODevice::WriteOnly);
        }
    }
    // One shot: the whole folder is read, then all rows are built and shown.
    {
        QTreeView view;
        view.resize(1000, 700);
        view.show();
        QElapsedTimer t;
        t.start();
        LocalFileMetaTree lister(1);
        auto listing = lister.get_tree(folder);
        const double list_sec = t.nsecsElapsed() / 1e9;
        auto elements = CloudNodeExplorer::_convert_to_tree_element_list(std::move(listing));
        const double convert_sec = t.nsecsElapsed() / 1e9;
        auto model = std::make_unique<LVXDirectoryTreeModel>(elements);
        view.setModel(model.get());
        for (int c = 0; c < 3; ++c)
            view.resizeColumnToContents(c);
        QApplication::processEvents();
        const double shown_sec = t.nsecsElapsed() / 1e9;
        std::printf("one shot, folder of %d files: listed %.3f s, elements %.3f s, rows painted %.3f s (rows %d)\n",
                    files, list_sec, convert_sec, shown_sec, model->rowCount());
        view.setModel(nullptr);
    }
    // Streamed, as the explorer lists: a worker reads the names, then hands
    // over the entries in growing batches; the first batch makes the model,
    // the others are appended.
    {
        QTreeView view;
        view.resize(1000, 700);
        view.show();
        QElapsedTimer t;
        t.start();
        std::unique_ptr<LVXDirectoryTreeModel> model;
        double first_sec = 0;
        std::atomic<qint64> first_read_ns{0};
        int batches = 0;
        QEventLoop loop;
        auto install = [&](std::vector<LVXDirectoryTreeElementPtr> batch, bool last) {
            ++batches;
            if (!model) {
                model = std::make_unique<LVXDirectoryTreeModel>(std::move(batch));
                view.setModel(model.get());
                for (int c = 0; c < 3; ++c)
                    view.resizeColumnToContents(c);
                QApplication::processEvents();
                first_sec = t.nsecsElapsed() / 1e9;
            } else {
                model->add_root_elements(batch);
            }
            if (last)
                loop.quit();
        };
        QThread* worker = QThread::create([&]() {
            const auto sink = [&](std::vector<ObjectStorageMeta>&& batch, bool last) {
                if (first_read_ns == 0)
                    first_read_ns = t.nsecsElapsed();
                auto elements = CloudNodeExplorer::_convert_to_tree_element_list(std::move(batch));
                QMetaObject::invokeMethod(
                    &view, [&install, elements, last]() mutable { install(std::move(elements), last); },
                    Qt::QueuedConnection);
                return true;
            };
            LocalFileMetaTree(1).stream_tree(folder, LocalListingThread::FIRST_BATCH, sink);
        });
        worker->start();
        loop.exec();
        QApplication::processEvents();
        const double all_sec = t.nsecsElapsed() / 1e9;
        worker->wait();
        delete worker;
        std::printf("streamed, folder of %d files: first batch read %.3f s, first rows painted %.3f s, all %d rows "
                    "in %.3f s (%d batches)\n",
                    files, first_read_ns / 1e9, first_sec, model->rowCount(), all_sec, batches);
        view.setModel(nullptr);
    }

    for (std::size_t k = 0; k < sizes.size(); ++k) {
        const QString csv = QDir(dir).filePath(QStringLiteral("big_%1.csv").arg(sizes[k]));
        if (!QFileInfo::exists(csv))
            write_csv(csv, sizes[k]);
        time_preview_and_load(csv, sizes[k], runs, k == 0);
    }
    return 0;
}
