// A worksheet tab on a big CSV file: the time from open() to a grid that
// shows data and to the whole file loaded, beside pandas' read_csv of the
// same file, then a scroll to the middle and a screenshot of the main window.
//
// "Open to visible grid": from open() until the tab's grid is shown with a
// model that answers its first window of rows (the file's first rows, while
// the rest may still be loading) and has painted once. "Whole file loaded":
// from open() until the tab is ready with the whole frame in its grid (the
// time a user waits before commands work). Each timed open runs in a fresh
// child process (the first load of a process is what a user waits for),
// alternating with pandas and with a child that times the engine's load
// alone (WorksheetManager::load: its first rows and its end); medians are
// printed.
//
// bench_sheet_view [rows] [--csv PATH] [--json COLUMNS] [--shot PNG] [--no-pandas] [--repeat N]
//   rows        rows of generated data (default 1,000,000)
//   --csv PATH  keep the generated file there and reuse it when it exists
//   --json COLUMNS  a JSON file of 5 rows x COLUMNS columns instead (pandas'
//               to_json of a wide frame; read_json beside it), at PATH when
//               --csv gives one
//   --shot PNG  where the screenshot of the first open goes (default /tmp/wstab_1m.png)
//   --repeat N  timed rounds (default 1)
// Run it under a display (xvfb-run -a) to get a picture.
#include "TabFixture.h"
#include "WideJson.h"

#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"

#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/util/ProcessMemory.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace lumivorexcore;

namespace {

QString data_sql(int64_t rows)
{
    return QStringLiteral(
               "SELECT range AS id, "
               "CASE WHEN range % 97 = 0 THEN NULL ELSE CAST((range * 7919) % 1000 AS INTEGER) END AS qty, "
               "CAST(hash(range) % 1000000 AS DOUBLE) / 100.0 AS price, "
               "'item ' || CAST((range * 31) % 100000 AS VARCHAR) AS name, "
               "CASE range % 5 WHEN 0 THEN 'north' WHEN 1 THEN 'south' WHEN 2 THEN 'east' WHEN 3 THEN 'west' "
               "ELSE 'central' END AS region, "
               "DATE '2015-01-01' + CAST(range % 3650 AS INTEGER) AS day "
               "FROM range(%1)")
        .arg(rows);
}

// pandas' read_csv of the file, or read_json of a .json file, in seconds.
double pandas_read_sec(const QString& path)
{
    const QString read = path.endsWith(QLatin1String(".json")) ? QStringLiteral("read_json") : QStringLiteral("read_csv");
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"),
              QStringLiteral("import sys, time, pandas\nt = time.perf_counter()\npandas.%1(sys.argv[1])\n"
                             "print(time.perf_counter() - t)")
                  .arg(read),
              path});
    if (!py.waitForFinished(600000) || py.exitCode() != 0)
        return -1;
    return QString::fromUtf8(py.readAllStandardOutput()).trimmed().toDouble();
}

// Runs this program again with `args`; the numbers it prints after `keys`
// (-1 for each when it fails or a key is missing).
std::vector<double> child_secs(const QStringList& args, const QStringList& keys)
{
    std::vector<double> out(std::size_t(keys.size()), -1);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), args);
    if (!child.waitForFinished(600000) || child.exitCode() != 0)
        return out;
    const QString text = QString::fromUtf8(child.readAllStandardOutput());
    std::fputs(qPrintable(text), stdout);
    for (const QString& line : text.split(QLatin1Char('\n')))
        for (int k = 0; k < keys.size(); ++k)
            if (line.startsWith(keys[k]))
                out[std::size_t(k)] = line.mid(keys[k].size()).section(QLatin1Char(' '), 0, 0).toDouble();
    return out;
}

double median(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The engine's load of the file alone, in seconds.
int engine_once(const QString& csv)
{
    WorksheetManager wsm;
    QElapsedTimer timer;
    timer.start();
    double first_sec = -1;
    const OPResult r = wsm.load(std::make_shared<LocalFileConnConf>(csv), nullptr,
                                [&](const DataFramePtr&) { first_sec = timer.nsecsElapsed() / 1e9; });
    const double sec = timer.nsecsElapsed() / 1e9;
    if (!r.success) {
        std::fprintf(stderr, "the load failed: %s\n", qPrintable(r.msg));
        return 1;
    }
    std::printf("engine first rows: %.3f s\n", first_sec);
    std::printf("engine load: %.3f s\n", sec);
    return 0;
}

// Opens the file in a worksheet tab and waits for its grid, then scrolls and
// takes the screenshot when `shot` is given.
int open_once(const QString& csv, const QString& shot)
{
    TabBench bench;
    bench.win->setCentralWidget(bench.win->tab_holder);
    bench.win->resize(1400, 800);
    auto tab = Tab::create<WSTab>(4, QFileInfo(csv).baseName(), bench.state.get(),
                                  std::make_shared<LocalFileConnConf>(csv));
    bench.win->tab_holder->addTab(tab->tab_widget, tab->tab_name());
    bench.win->tab_holder->setCurrentWidget(tab->tab_widget);

    QElapsedTimer timer;
    timer.start();
    tab->open();
    QTableView* view = tab->ui->table_view;
    const bool shown = QTest::qWaitFor(
        [&]() { return view->isVisible() && view->model() && view->model()->rowCount() > 0; }, 600000);
    view->viewport()->repaint();
    const double shown_sec = timer.nsecsElapsed() / 1e9;
    const int first_rows = shown ? view->model()->rowCount() : 0;
    const bool ready = shown && QTest::qWaitFor(
        [&]() { return tab->state == TabState::READY && !tab->load_thread && view->model()
                       && view->model()->rowCount() > 0; },
        600000);
    view->viewport()->repaint();
    const double load_sec = timer.nsecsElapsed() / 1e9;
    if (!ready) {
        std::fprintf(stderr, "the worksheet did not become ready\n");
        return 1;
    }
    std::printf("rows first shown: %d\n", first_rows);
    std::printf("rows shown: %d\n", view->model()->rowCount());
    std::printf("open to visible grid: %.3f s\n", shown_sec);
    std::printf("whole file loaded: %.3f s\n", load_sec);

    if (!shot.isEmpty()) {
        // Scroll to the middle and a little further, as a user would.
        timer.restart();
        view->verticalScrollBar()->setValue(view->model()->rowCount() / 2);
        QCoreApplication::processEvents();
        view->verticalScrollBar()->setValue(view->model()->rowCount() / 2 + 37);
        QCoreApplication::processEvents();
        view->viewport()->repaint();
        std::printf("scroll to the middle: %.3f s\n", timer.nsecsElapsed() / 1e9);
        QTest::qWait(200);
        if (!bench.win->grab().save(shot))
            std::fprintf(stderr, "could not save %s\n", qPrintable(shot));
        else
            std::printf("screenshot: %s\n", qPrintable(shot));
    }
    tab->delete_();
    tab.reset();
    for (QThread* job : bench.win->findChildren<QThread*>())
        job->wait(20000);
    QCoreApplication::processEvents();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int64_t rows = 1000000;
    QString csv;
    QString shot = QStringLiteral("/tmp/wstab_1m.png");
    bool pandas = true;
    int repeat = 1;
    int json_columns = 0;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--csv") && i + 1 < args.size())
            csv = args[++i];
        else if (args[i] == QLatin1String("--json") && i + 1 < args.size())
            json_columns = args[++i].toInt();
        else if (args[i] == QLatin1String("--shot") && i + 1 < args.size())
            shot = args[++i];
        else if (args[i] == QLatin1String("--no-pandas"))
            pandas = false;
        else if (args[i] == QLatin1String("--repeat") && i + 1 < args.size())
            repeat = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--open-once") && i + 2 < args.size())
            return open_once(args[i + 1], args[i + 2] == QLatin1String("-") ? QString() : args[i + 2]);
        else if (args[i] == QLatin1String("--engine-once") && i + 1 < args.size())
            return engine_once(args[i + 1]);
        else
            rows = args[i].toLongLong();
    }
    QTemporaryDir tmp;
    if (csv.isEmpty())
        csv = tmp.filePath(json_columns > 0 ? QStringLiteral("bench.json") : QStringLiteral("bench.csv"));
    if (json_columns > 0 && !QFileInfo::exists(csv)) {
        if (!bench::write_index(csv, json_columns)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(csv));
            return 1;
        }
    } else if (!QFileInfo::exists(csv)) {
        const OPResult written = FileWriter::write_csv(DataFrame::from_query(data_sql(rows)), csv);
        if (!written.success) {
            std::fprintf(stderr, "could not write %s: %s\n", qPrintable(csv), qPrintable(written.msg));
            return 1;
        }
    }
    std::printf("file: %s (%.1f MB)\n", qPrintable(csv), QFileInfo(csv).size() / 1e6);

    std::vector<double> grid, whole, engine_first, engine, pd;
    for (int round = 0; round < repeat; ++round) {
        const std::vector<double> opened =
            child_secs({QStringLiteral("--open-once"), csv, round == 0 ? shot : QStringLiteral("-")},
                       {QStringLiteral("open to visible grid: "), QStringLiteral("whole file loaded: ")});
        grid.push_back(opened[0]);
        whole.push_back(opened[1]);
        const std::vector<double> loaded = child_secs(
            {QStringLiteral("--engine-once"), csv}, {QStringLiteral("engine first rows: "), QStringLiteral("engine load: ")});
        engine_first.push_back(loaded[0]);
        engine.push_back(loaded[1]);
        if (pandas) {
            pd.push_back(pandas_read_sec(csv));
            std::printf("pandas %s: %.3f s\n", json_columns > 0 ? "read_json" : "read_csv", pd.back());
        }
        std::fflush(stdout);
    }
    const double g = median(grid), w = median(whole), ef = median(engine_first), e = median(engine);
    std::printf("medians of %d: open to visible grid %.3f s, whole file loaded %.3f s, engine first rows %.3f s, "
                "engine load %.3f s",
                repeat, g, w, ef, e);
    if (pandas) {
        const double p = median(pd);
        std::printf(", pandas %s %.3f s (pandas/grid %.2fx, pandas/whole %.2fx, pandas/engine %.2fx)",
                    json_columns > 0 ? "read_json" : "read_csv", p, g > 0 ? p / g : 0.0, w > 0 ? p / w : 0.0,
                    e > 0 ? p / e : 0.0);
        if (json_columns > 0)
            std::printf("; open to visible grid / pandas read_json %.2fx (goal <= 2x)", p > 0 ? g / p : 0.0);
    }
    std::printf("\n");
    return g > 0 && w > 0 && e > 0 ? 0 : 1;
}
