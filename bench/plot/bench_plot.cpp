// Graphs of a large frame: the time the drawing thread takes (reading the
// columns, drawing the layer, thinning to the screen's pixels) and the time
// the GUI thread is then held by rendering the canvas (PlotCanvas::draw and
// a replot), for a line and a scatter plot, with and without the thinning.
//
// bench_plot [rows] (default 1,000,000)
#include "lumivorex/plot_view/GraphDrawerThread.h"
#include "lumivorex/plot_view/PlotAxes.h"
#include "lumivorex/plot_view/PlotCanvas.h"
#include "lumivorex/plot_view/PlotThinning.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/util/ProcessMemory.h"

#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>

using namespace lumivorexcore;

namespace {

GraphLayer layer(const QString& kind, const QString& x, const QString& y)
{
    GraphLayer out{{"type", kind}, {"x", x}, {"y", y}};
    if (kind == QLatin1String("scatter")) {
        out.emplace_back("s", "");
        out.emplace_back("c", "");
    }
    return out;
}

void run(const DataFramePtr& df, const QString& name, const GraphLayer& graph, bool thin)
{
    auto figure = std::make_shared<PlotFigure>(8, 6);
    std::shared_ptr<PlotAxes> ax = figure->add_subplot();
    PlotCanvas canvas(figure);
    canvas.resize(1200, 800);
    canvas.show();
    QApplication::processEvents();

    QElapsedTimer timer;
    timer.start();
    GraphDrawerThread::draw_layers(*ax, FramePlotData(df), {graph}, true);
    const QSize pixels(1600, 1000);
    if (thin)
        for (PlotSeries& s : ax->series)
            thin_series_to_pixels(s, pixels.width(), pixels.height());
    const double drawing_ms = double(timer.nsecsElapsed()) / 1e6;
    const std::size_t points = ax->series.empty() ? 0 : ax->series.front().x.size();

    timer.restart();
    canvas.draw();
    canvas.replot(QCustomPlot::rpImmediateRefresh);
    const double gui_ms = double(timer.nsecsElapsed()) / 1e6;
    std::printf("%-8s %-10s drawing thread %9.1f ms   GUI thread %9.1f ms%s   points rendered %9zu\n",
                qPrintable(name), thin ? "thinned" : "unthinned", drawing_ms, gui_ms,
                thin ? " (goal <= 100 ms)" : "                 ", points);
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QApplication app(argc, argv);
    const long long rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
    std::printf("bench_plot: %lld rows, thinned to 1600 x 1000 pixels\n", rows);
    const DataFramePtr df = DataFrame::from_query(
        QStringLiteral("SELECT i::DOUBLE AS x, sin(i / 5000.0) + random() * 0.1 AS y, random() * 1000 AS r "
                       "FROM range(%1) t(i)")
            .arg(rows),
        {}, {"x", "y", "r"});
    for (bool thin : {false, true}) {
        run(df, "line", layer("plot", "x", "y"), thin);
        run(df, "scatter", layer("scatter", "r", "y"), thin);
    }
    return 0;
}
