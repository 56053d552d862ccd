// Grid reads on a large frame: after a jump to a random row, the time to
// answer every visible cell of one screen (display text and alignment, as a
// table view asks), with the frame shown in a real QTableView. The same jumps
// are timed in pandas (slice to one array, then the display rule per cell)
// when /usr/bin/python3 has pandas.
//
// bench_grid [rows] [positions] [--no-pandas]
#include "lumivorex/grid_items/LVXTM.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/resources/resources_rc.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/util/ProcessMemory.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScrollBar>
#include <QTableView>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

using namespace lumivorexcore;

namespace {

constexpr int SCREEN_ROWS = 40;

struct Stats {
    double median_ms = 0;
    double p95_ms = 0;
    double mean_ms = 0;
};

Stats stats_of(std::vector<double> ms)
{
    Stats s;
    if (ms.empty())
        return s;
    std::sort(ms.begin(), ms.end());
    s.median_ms = ms[ms.size() / 2];
    s.p95_ms = ms[std::min(ms.size() - 1, std::size_t(double(ms.size()) * 0.95))];
    double sum = 0;
    for (double v : ms)
        sum += v;
    s.mean_ms = sum / double(ms.size());
    return s;
}

void print(const char* what, const Stats& s)
{
    std::printf("%-44s median %8.3f ms   p95 %8.3f ms   mean %8.3f ms\n", what, s.median_ms, s.p95_ms, s.mean_ms);
}

// Scrolls the view to each position and times `screen` there.
std::vector<double> time_screens(QTableView& view, const std::vector<int>& tops, const std::function<void(int)>& screen)
{
    std::vector<double> ms;
    ms.reserve(tops.size());
    QElapsedTimer t;
    for (int top : tops) {
        view.verticalScrollBar()->setValue(top); // one step per row
        t.start();
        screen(top);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return ms;
}

// Every visible cell of one screen: display text and alignment.
void read_screen(const LVXTM& model, int top, int columns, qint64* sink)
{
    for (int r = top; r < top + SCREEN_ROWS; ++r)
        for (int c = 0; c < columns; ++c) {
            const QModelIndex idx = model.index(r, c);
            *sink += model.data(idx, Qt::DisplayRole).toString().size();
            *sink += model.data(idx, Qt::TextAlignmentRole).toInt();
        }
}

const char* PANDAS = R"PY(
import json, sys, time, numpy as np, pandas as pd
n, positions, screen = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
r = np.arange(n, dtype=np.int64)
t0 = time.perf_counter()
df = pd.DataFrame({"id": r, "i32": (r % 1000).astype(np.int32), "f64": r * 0.001,
                   "f32": ((r % 1000) / 8.0).astype(np.float32),
                   "txt": "row " + pd.Series(r).astype(str),
                   "ts": pd.Timestamp("2020-01-01") + pd.to_timedelta(r, unit="s")})
build = time.perf_counter() - t0
def fmt(v):
    if v is None or pd.isna(v): return ""
    if isinstance(v, float): return ("%.3f" % v).rstrip("0").rstrip(".")
    if isinstance(v, bool): return "True" if v else "False"
    if isinstance(v, int): return v
    return str(v)
rng = np.random.default_rng(42)
tops = rng.integers(0, n - screen, positions)
ms = []
for top in tops:
    t = time.perf_counter()
    b = max(top - 5, 0); e = min(top + 75, n)
    arr = df.iloc[b:e].values
    for i in range(top - b, top - b + screen):
        for c in range(arr.shape[1]):
            fmt(arr[i, c])
    ms.append((time.perf_counter() - t) * 1000)
ms.sort()
print(json.dumps({"build_s": build, "median_ms": ms[len(ms) // 2],
                  "p95_ms": ms[min(len(ms) - 1, int(len(ms) * 0.95))], "mean_ms": sum(ms) / len(ms)}))
)PY";

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    lvx_init_resources();
    icons_glbl.reset_icons();

    QStringList args = app.arguments().mid(1);
    const bool with_pandas = !args.removeAll(QStringLiteral("--no-pandas"));
    const int64_t rows = args.value(0, QStringLiteral("10000000")).toLongLong();
    const int positions = args.value(1, QStringLiteral("1000")).toInt();
    std::printf("bench_grid: %lld rows, %d random positions, %d visible rows per screen\n", (long long)rows,
                positions, SCREEN_ROWS);

    QElapsedTimer t;
    t.start();
    const DataFramePtr df = DataFrame::from_query(
        QStringLiteral("SELECT range AS id, (range % 1000)::INTEGER AS i32, range * 0.001 AS f64, "
                       "((range % 1000) / 8.0)::FLOAT AS f32, 'row ' || range AS txt, "
                       "TIMESTAMP '2020-01-01' + to_seconds(range) AS ts FROM range(%1)")
            .arg(rows));
    std::printf("frame built in DuckDB:                       %8.1f ms (%d columns: %s)\n",
                double(t.nsecsElapsed()) / 1e6, df->column_count(), qPrintable(df->dtypes().join(", ")));

    // A plain frame, as the code tab and the preview show it.
    t.start();
    LVXTM model(nullptr, df);
    std::printf("model built (first window read):             %8.3f ms\n", double(t.nsecsElapsed()) / 1e6);

    // The same frame in a worksheet: view state read at every cell, a sort step.
    const auto ws = std::make_shared<Worksheet>(nullptr);
    ws->set_df(df);
    ColViewStatList view_state;
    for (int i = 0; i < df->column_count(); ++i) {
        auto e = std::make_shared<ColViewStat>();
        e->col_name = df->column_name(i);
        e->view_index = df->column_count() - 1 - i;
        view_state.push_back(e);
    }
    ws->set_col_view_stat_list(view_state);
    ws->set_step_list({std::make_shared<Step>(
        StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{QStringLiteral("f64")}},
                                   {StepParam::ASCENDING_LIST, std::vector<bool>{false}}})});
    LVXTM ws_model(ws);

    QTableView view;
    view.setModel(&model);
    view.resize(1400, view.horizontalHeader()->height() + SCREEN_ROWS * view.verticalHeader()->defaultSectionSize() +
                          2 * view.frameWidth());
    view.show();
    QApplication::processEvents();

    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int64_t> pick(0, std::max<int64_t>(0, rows - SCREEN_ROWS));
    std::vector<int> tops;
    for (int i = 0; i < positions; ++i)
        tops.push_back(int(pick(rng)));

    qint64 sink = 0;
    std::vector<double> cell_ms;
    const int columns = model.columnCount();
    const Stats plain = stats_of(time_screens(view, tops, [&](int top) { read_screen(model, top, columns, &sink); }));

    // The same screens read twice in a row: the second read comes from the
    // window, so it times the per-cell work alone.
    const Stats cells_only = stats_of(time_screens(view, tops, [&](int top) {
        read_screen(model, top, columns, &sink);
        QElapsedTimer inner;
        inner.start();
        read_screen(model, top, columns, &sink);
        cell_ms.push_back(double(inner.nsecsElapsed()) / 1e6);
    }));
    (void)cells_only;

    view.setModel(&ws_model);
    const Stats with_ws =
        stats_of(time_screens(view, tops, [&](int top) { read_screen(ws_model, top, columns, &sink); }));

    // What a user sees: the view paints the screen (every role Qt asks for,
    // headers with icons and sort markers).
    const Stats painted = stats_of(time_screens(view, tops, [&](int) { view.viewport()->repaint(); }));

    // Scrolling as a user does: screen after screen down from a random row,
    // then a jump to the end and screens up from there, with the time of a
    // painted frame (16 ms) between screens.
    view.setModel(&model);
    std::vector<int> paged;
    for (int top = tops.front(), i = 0; i < positions; ++i, top += SCREEN_ROWS)
        paged.push_back(std::min<int>(top, int(rows) - SCREEN_ROWS));
    for (int top = int(rows) - SCREEN_ROWS, i = 0; i < positions; ++i, top -= SCREEN_ROWS)
        paged.push_back(std::max(0, top));
    std::vector<double> paged_ms;
    for (int top : paged) {
        QThread::msleep(16);
        const std::vector<double> one = time_screens(view, {top}, [&](int at) { read_screen(model, at, columns, &sink); });
        paged_ms.push_back(one.front());
    }
    const Stats scrolled = stats_of(paged_ms);

    std::printf("per visible screen (%d rows x %d columns, display + alignment):\n", SCREEN_ROWS, columns);
    print("  frame, screens down then up from the end", scrolled);
    print("  frame", plain);
    print("  frame, window already read (cells only)", stats_of(cell_ms));
    print("  worksheet (view state, sort step)", with_ws);
    print("  worksheet, full viewport repaint", painted);

    if (with_pandas) {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"), QString::fromLatin1(PANDAS), QString::number(rows), QString::number(positions),
                 QString::number(SCREEN_ROWS)});
        if (!p.waitForFinished(30 * 60 * 1000) || p.exitCode() != 0) {
            std::printf("pandas: not run (%s)\n", p.readAllStandardError().trimmed().right(200).constData());
        } else {
            const QJsonObject o =
                QJsonDocument::fromJson(p.readAllStandardOutput().trimmed().split('\n').last()).object();
            const Stats pd{o["median_ms"].toDouble(), o["p95_ms"].toDouble(), o["mean_ms"].toDouble()};
            std::printf("pandas, same frame built in %.1f s:\n", o["build_s"].toDouble());
            print("  pandas (iloc slice .values + display rule)", pd);
            std::printf("ratio frame/pandas: median %.2f, p95 %.2f\n", plain.median_ms / pd.median_ms,
                        plain.p95_ms / pd.p95_ms);
        }
    }
    return sink == 42 ? 1 : 0; // keeps the reads from being optimised away
}
