// A worksheet tab on a big CSV file: the time from open() to a grid that
// shows data, beside pandas' read_csv of the same file, then a scroll to the
// middle and a screenshot of the main window.
//
// The grid is visible when the tab is ready, its grid model answers the first
// window of rows and the grid has painted once. Each timed open runs in a
// fresh child process (the first load of a process is what a user waits
// for), alternating with pandas and with a child that times the engine's load
// alone (WorksheetManager::load); medians are printed.
//
// bench_sheet_view [rows] [--csv PATH] [--shot PNG] [--no-pandas] [--repeat N]
//   rows        rows of generated data (default 1,000,000)
//   --csv PATH  keep the generated file there and reuse it when it exists
//   --shot PNG  where the screenshot of the first open goes (default /tmp/wstab_1m.png)
//   --repeat N  timed rounds (default 1)
// Run it under a display (xvfb-run -a) to get a picture.
#include "TabFixture.h"

#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"

#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileWriter.h"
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

double pandas_read_csv_sec(const QString& path)
{
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"),
              QStringLiteral("import sys, time, pandas\nt = time.perf_counter()\npandas.read_csv(sys.argv[1])\n"
                             "print(time.perf_counter() - t)"),
              path});
    if (!py.waitForFinished(600000) || py.exitCode() != 0)
        return -1;
    return QString::fromUtf8(py.readAllStandardOutput()).trimmed().toDouble();
}

// Runs this program again with `args`; the number it prints after `key`, or
// -1 when it fails.
double child_sec(const QStringList& args, const QString& key)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), args);
    if (!child.waitForFinished(600000) || child.exitCode() != 0)
        return -1;
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    std::fputs(qPrintable(out), stdout);
    for (const QString& line : out.split(QLatin1Char('\n')))
        if (line.startsWith(key))
            return line.mid(key.size()).section(QLatin1Char(' '), 0, 0).toDouble();
    return -1;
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
    const OPResult r = wsm.load(std::make_shared<LocalFileConnConf>(csv));
    const double sec = timer.nsecsElapsed() / 1e9;
    if (!r.success) {
        std::fprintf(stderr, "the load failed: %s\n", qPrintable(r.msg));
        return 1;
    }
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
    const bool ready = QTest::qWaitFor(
        [&]() { return tab->state == TabState::READY && view->isVisible() && view->model() && view->model()->rowCount() > 0; },
        600000);
    view->viewport()->repaint();
    const double load_sec = timer.nsecsElapsed() / 1e9;
    if (!ready) {
        std::fprintf(stderr, "the worksheet did not become ready\n");
        return 1;
    }
    std::printf("rows shown: %d\n", view->model()->rowCount());
    std::printf("open to visible grid: %.3f s\n", load_sec);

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
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int64_t rows = 1000000;
    QString csv;
    QString shot = QStringLiteral("/tmp/wstab_1m.png");
    bool pandas = true;
    int repeat = 1;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--csv") && i + 1 < args.size())
            csv = args[++i];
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
        csv = tmp.filePath(QStringLiteral("bench.csv"));
    if (!QFileInfo::exists(csv)) {
        const OPResult written = FileWriter::write_csv(DataFrame::from_query(data_sql(rows)), csv);
        if (!written.success) {
            std::fprintf(stderr, "could not write %s: %s\n", qPrintable(csv), qPrintable(written.msg));
            return 1;
        }
    }
    std::printf("file: %s (%.1f MB)\n", qPrintable(csv), QFileInfo(csv).size() / 1e6);

    std::vector<double> grid, engine, pd;
    for (int round = 0; round < repeat; ++round) {
        grid.push_back(child_sec({QStringLiteral("--open-once"), csv, round == 0 ? shot : QStringLiteral("-")},
                                 QStringLiteral("open to visible grid: ")));
        engine.push_back(child_sec({QStringLiteral("--engine-once"), csv}, QStringLiteral("engine load: ")));
        if (pandas) {
            pd.push_back(pandas_read_csv_sec(csv));
            std::printf("pandas read_csv: %.3f s\n", pd.back());
        }
        std::fflush(stdout);
    }
    const double g = median(grid), e = median(engine);
    std::printf("medians of %d: open to visible grid %.3f s, engine load %.3f s", repeat, g, e);
    if (pandas) {
        const double p = median(pd);
        std::printf(", pandas read_csv %.3f s (pandas/grid %.2fx, pandas/engine %.2fx)", p, g > 0 ? p / g : 0.0,
                    e > 0 ? p / e : 0.0);
    }
    std::printf("\n");
    return g > 0 && e > 0 ? 0 : 1;
}
