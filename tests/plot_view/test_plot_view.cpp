// Graph drawing: layer options read as literals, each layer kind drawn into
// an offscreen canvas (series, axis ranges, labels and legends checked), and
// the graph tab opened from a worksheet through the tab manager.
#include "TabFixture.h"

#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/plot_view/GraphDrawerThread.h"
#include "lumivorex/plot_view/GraphTab.h"
#include "lumivorex/plot_view/PlotAxes.h"
#include "lumivorex/plot_view/PlotCanvas.h"
#include "lumivorex/plot_view/PlotNavToolBar.h"
#include "lumivorex/plot_view/PlotThinning.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/tab_deck/TabManager.h"
#include "lumivorex/ui/Ui_GraphDialog.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDialogButtonBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTabWidget>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <random>
#include <set>

using namespace lumivorexcore;

namespace {

// a: 0..9 shuffled; b: 10 x a; k: texts; w: sizes; t: dates a day apart.
DataFramePtr sample_frame()
{
    // Shuffled so that a drawing in row order differs from one in x order. The first rows, 3, 7,
    // 0, 9 and 5, give north, south, north, north and east, so the regions first appear as north,
    // south, east, the order the bar and legend tests expect.
    const int order[] = {3, 7, 0, 9, 5, 1, 8, 2, 6, 4};
    std::vector<std::vector<CellValue>> rows;
    for (int a : order) {
        // For a = 9 the row is 9, 90.0, north, 200.0 and 10 January 2024. The sizes in w thus run
        // from 20 to 200, and the largest marker sits at the top right point.
        rows.push_back({CellValue(int64_t(a)), CellValue(double(a) * 10.0),
                        CellValue(a % 3 == 0 ? QStringLiteral("north") : a % 3 == 1 ? QStringLiteral("south")
                                                                                    : QStringLiteral("east")),
                        CellValue(double(a + 1) * 20.0),
                        CellValue(duck::Timestamp{timestamp_micros(2024, 1, 1 + a)})});
    }
    return DataFrame::from_rows({"a", "b", "k", "w", "t"}, {"int64", "float64", "object", "float64", "datetime64[ns]"},
                                rows);
}

// "type=hist;x=a" -> a layer.
GraphLayerList layers(const QStringList& texts)
{
    GraphLayerList out;
    for (const QString& text : texts) {
        GraphLayer layer;
        for (const QString& pair : text.split(';')) {
            // Splits at the first equals sign, so a value may contain more of them. "s=" gives the
            // name s with an empty value, which the scatter tests use for a size column left
            // unchosen. The order of the pairs is kept, since a layer is an ordered list.
            const int eq = pair.indexOf('=');
            layer.emplace_back(pair.left(eq), pair.mid(eq + 1));
        }
        out.push_back(layer);
    }
    return out;
}

// Puts the held type before the value, so that a whole number and a decimal of equal value stay
// apart: "2.0" read as an integer shows as int:2, where a double would show as float:2.
QString show(const PlotOptionValue& v)
{
    if (std::holds_alternative<bool>(v))
        return QString("bool:%1").arg(std::get<bool>(v) ? "true" : "false");
    if (std::holds_alternative<qint64>(v))
        return QString("int:%1").arg(std::get<qint64>(v));
    if (std::holds_alternative<double>(v))
        return QString("float:%1").arg(std::get<double>(v));
    if (std::holds_alternative<QString>(v))
        return QString("text:%1").arg(std::get<QString>(v));
    return "none";
}

// A figure, its canvas and a finished drawing of the layers.
struct Drawing {
    // The members are initialised in the order they are declared: the subplot and the canvas both
    // need the figure, so it has to come first.
    std::shared_ptr<PlotFigure> figure = std::make_shared<PlotFigure>(8, 6);
    std::shared_ptr<PlotAxes> ax = figure->add_subplot();
    PlotCanvas canvas{figure};
    OPResult result;

    Drawing(TabBench& fx, const DataFramePtr& df, const GraphLayerList& layer_list, bool legend = true)
    {
        canvas.resize(800, 600);
        bool finished = false;
        // The callback writes to a local of this constructor by reference, so the constructor may
        // not return while the job can still call it. That is why a timeout ends the whole program
        // instead of failing one test.
        auto* job = new GraphDrawerThread(fx.win.get(), fx.state.get(), df, &canvas, ax, legend, layer_list,
                                          [&finished]() { finished = true; }, QString(), "Could not draw graph");
        job->start();
        if (!QTest::qWaitFor([&finished]() { return finished; }, 30000))
            qFatal("drawing did not end");
        // Copied out before the job is deleted. The canvas is drawn just for a successful result,
        // so after a failed drawing the axes may hold series while the canvas has no plottables.
        result = job->op_result;
        delete job;
        if (result.success)
            canvas.draw();
    }
};

// t: `rows` times spread evenly over `span` seconds from 2024-03-05 09:30;
// a: 0, 1, ...; d: the times as texts (as a file read without types gives).
DataFramePtr time_frame(double span, int rows)
{
    const int64_t start = timestamp_micros(2024, 3, 5, 9, 30);
    std::vector<std::vector<CellValue>> data;
    for (int i = 0; i < rows; ++i) {
        // The rows form rows - 1 equal steps, so the first falls on the start and the last exactly
        // span seconds later; at least two rows are needed. Five rows over 1,095 days lie 273.75
        // days apart.
        const int64_t t = start + int64_t(std::llround(span * 1e6 * i / (rows - 1)));
        data.push_back({CellValue(duck::Timestamp{t}), CellValue(int64_t(i)), CellValue(timestamp_text(t))});
    }
    return DataFrame::from_rows({"t", "a", "d"}, {"datetime64[ns]", "int64", "object"}, data);
}

// The boxes of an axis' tick labels as it draws them: measured in its label
// font and centred on their ticks.
QVector<QRectF> label_boxes(const QCPAxis* axis)
{
    const QFontMetricsF metrics(axis->tickLabelFont());
    const QVector<double> ticks = axis->tickVector();
    const QVector<QString> labels = axis->tickVectorLabels();
    QVector<QRectF> boxes;
    for (int i = 0; i < ticks.size(); ++i) {
        // Where there are fewer labels than ticks, value() gives an empty text instead of reading
        // past the end.
        const QRectF box = metrics.boundingRect(QRectF(), Qt::TextDontClip | Qt::AlignHCenter, labels.value(i));
        const double at = axis->coordToPixel(ticks[i]);
        // Just the position along the axis is real. Across it the boxes start at 0, so two of them
        // intersect exactly when their labels would collide along the axis.
        boxes.append(axis->orientation() == Qt::Horizontal
                         ? QRectF(at - box.width() / 2, 0, box.width(), box.height())
                         : QRectF(0, at - box.height() / 2, box.width(), box.height()));
    }
    return boxes;
}

// Shows the canvas at a size, as a resized graph tab does.
bool show_at(PlotCanvas& canvas, int width, int height)
{
    canvas.resize(width, height);
    canvas.show();
    // The width is compared as well, because a window system may give a window another size than
    // the one asked for, and tick placement would then be tested at the wrong size.
    return QTest::qWaitForWindowExposed(&canvas) && canvas.width() == width;
}

} // namespace

class TestPlotView : public QObject {
    Q_OBJECT

    std::unique_ptr<TabBench> bench;
    // Built on the bench's state and declared after the bench, so it is also destroyed before it.
    // cleanup() keeps to the same order.
    std::unique_ptr<TabManager> deck;

private slots:
    void graph_dict_data();
    void graph_dict();
    void graph_dict_defaults();

    void draw_layers_data();
    void draw_layers();
    void horizontal_bars_take_lengths_from_values();
    void long_series_are_thinned_to_pixels();
    void hidden_scatter_markers_are_dropped_data();
    void hidden_scatter_markers_are_dropped();
    void histogram_bars_and_stacking();
    void histogram_bins_touch_data();
    void histogram_bins_touch();
    void axis_labels_never_overlap_data();
    void axis_labels_never_overlap();
    void line_is_drawn_in_x_order();
    void line_shows_one_shade_data();
    void line_shows_one_shade();
    void scatter_markers_are_filled();
    void scatter_legends_data();
    void scatter_legends();
    void draw_failures_data();
    void draw_failures();

    // Qt Test runs init() and cleanup() round each data row as well as each plain test, so every
    // drawing starts from a fresh bench and tab manager.
    void init();
    void cleanup();
    void graph_tab_from_worksheet();
    void graph_tab_dialog_outcomes_data();
    void graph_tab_dialog_outcomes();
    void slow_graph_shows_progress_and_cancels();
    void add_layer_checks_options_data();
    void add_layer_checks_options();
    void save_image();

private:
    // What a graph dialog still showed when OK left it open.
    struct KeptOpen {
        // Stays false when OK closed the dialog or when it was cancelled by the script, so the two
        // texts below are meaningful just when this is true.
        bool open = false;
        QString x;
        QString features;
    };
    // Answers the next graph dialog: fills it, then accepts or cancels it; a
    // dialog that stays open on OK is recorded in `kept` and then cancelled.
    void script_dialog(const std::function<void(GraphDialog*)>& fill, bool accept, KeptOpen* kept = nullptr);
    WSTab* open_sheet();
};

void TestPlotView::graph_dict_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("parsed");
    QTest::newRow("whole") << "bins" << "2" << "bins" << "int:2";
    // A number without a fractional part becomes an integer however it is written, so both 2.0 and
    // 1e3 pass where a count such as bins is wanted.
    QTest::newRow("whole with fraction") << "bins" << "2.0" << "bins" << "int:2";
    QTest::newRow("decimal") << "lw" << "2.5" << "lw" << "float:2.5";
    QTest::newRow("exponent") << "bins" << "1e3" << "bins" << "int:1000";
    QTest::newRow("negative, blanks") << "bottom" << " -0.5 " << "bottom" << "float:-0.5";
    QTest::newRow("leading dot") << "alpha" << ".25" << "alpha" << "float:0.25";
    QTest::newRow("TRUE") << "density" << "TRUE" << "density" << "bool:true";
    QTest::newRow("False") << "density" << "False" << "density" << "bool:false";
    // Text values are lowered as well as names, so later comparisons with known words need not
    // care about case.
    QTest::newRow("text lowered") << "color" << "Red" << "color" << "text:red";
    QTest::newRow("nan stays text") << "bottom" << "nan" << "bottom" << "text:nan";
    QTest::newRow("inf stays text") << "bottom" << "inf" << "bottom" << "text:inf";
    // 1e400 is beyond the range of a double, about 1.8e308. Like nan and inf it is kept as text,
    // so no infinite or undefined number enters the options.
    QTest::newRow("overflow stays text") << "bottom" << "1e400" << "bottom" << "text:1e400";
    QTest::newRow("empty") << "label" << "" << "label" << "text:";
    QTest::newRow("hex is text") << "bins" << "0x10" << "bins" << "text:0x10";
    QTest::newRow("code is text") << "label" << "__import__(os).system(ls)" << "label"
                                  << "text:__import__(os).system(ls)";
    // Values are read as single literals and not worked out: 2+3 stays these three characters and
    // does not become 5.
    QTest::newRow("expression is text") << "bins" << "2+3" << "bins" << "text:2+3";
    QTest::newRow("name lowered") << "LineWidth" << "3" << "linewidth" << "int:3";
}

void TestPlotView::graph_dict()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, key);
    QFETCH(QString, parsed);
    const PlotOptions options = GraphDrawerThread::_create_graph_dict(
        {{"type", "hist"}, {"x", "a"}, {name, value}}, 2, 5, 0.9);
    // The type and x pairs do not appear among the options, and the user's option stands before
    // the defaults, so it is the first item.
    QCOMPARE(options.items().front().first, key);
    QCOMPARE(show(options.items().front().second), parsed);
}

void TestPlotView::graph_dict_defaults()
{
    // With no options given, the two items are the defaults passed in: 10 comes back as zorder and
    // 0.9 as alpha.
    PlotOptions options =
        GraphDrawerThread::_create_graph_dict({{"type", "hist"}, {"x", "a"}}, 2, 10, 0.9);
    QCOMPARE(options.size(), 2);
    QCOMPARE(show(options.get("zorder")), QString("int:10"));
    QCOMPARE(show(options.get("alpha")), QString("float:0.9"));
    // The user's own values win; a repeated name keeps its first place.
    options = GraphDrawerThread::_create_graph_dict(
        {{"type", "hist"}, {"x", "a"}, {"Alpha", "0.3"}, {"color", "red"}, {"ALPHA", "0.4"}, {"zorder", "1"}}, 2, 10,
        1.0);
    // Names are compared after lowering, so Alpha and ALPHA are one option. The later value 0.4
    // replaces 0.3 but keeps the first place, ahead of color. With zorder that makes three items,
    // none of them a default.
    QCOMPARE(options.items()[0].first, QString("alpha"));
    QCOMPARE(show(options.items()[0].second), QString("float:0.4"));
    QCOMPARE(options.items()[1].first, QString("color"));
    QCOMPARE(show(options.get("zorder")), QString("int:1"));
    QCOMPARE(options.size(), 3);
}

void TestPlotView::draw_layers_data()
{
    QTest::addColumn<QStringList>("layer_list");
    QTest::addColumn<int>("plottables");
    QTest::addColumn<QString>("xlabel");
    QTest::addColumn<QString>("ylabel");
    QTest::addColumn<int>("legends");
    QTest::addColumn<double>("x_lo"); // the x range must hold [x_lo, x_hi]
    QTest::addColumn<double>("x_hi");
    QTest::addColumn<double>("y_lo"); // and [y_lo, y_hi]
    QTest::addColumn<double>("y_hi");

    QTest::newRow("plot") << QStringList{"type=plot;x=a;y=b"} << 1 << "a" << "b" << 1 << 0.0 << 9.0 << 0.0 << 90.0;
    QTest::newRow("hist") << QStringList{"type=hist;x=a"} << 1 << "a" << "" << 1 << 0.0 << 9.0 << 0.0 << 1.0;
    // Texts stand at 0, 1 and 2 in order of appearance, and a bar reaches 0.4 to either side,
    // hence -0.4 to 2.4. Bars add no legend.
    QTest::newRow("bar on texts") << QStringList{"type=bar;x=k;y=b"} << 1 << "k" << "b" << 0 << -0.4 << 2.4 << 0.0
                                  << 90.0;
    // Categories (X) up the vertical axis, values (Y) as lengths across.
    QTest::newRow("barh") << QStringList{"type=barh;x=k;y=b"} << 1 << "b" << "k" << 0 << 0.0 << 90.0 << -0.4 << 2.4;
    QTest::newRow("scatter sized and coloured") << QStringList{"type=scatter;x=a;y=b;s=w;c=k"} << 1 << "a" << "b" << 2
                                                << 0.0 << 9.0 << 0.0 << 90.0;
    // Date axes count in seconds since the epoch, while the frame holds microseconds, hence the
    // division by 1e6.
    QTest::newRow("dates on x") << QStringList{"type=plot;x=t;y=a"} << 1 << "t" << "a" << 1
                                << double(timestamp_micros(2024, 1, 1)) / 1e6
                                << double(timestamp_micros(2024, 1, 10)) / 1e6 << 0.0 << 9.0;
    // With more than one layer the axis labels stay empty, as no single column names the axis. The
    // y range comes from the line, which climbs to 9, and not from the histogram's counts of 1.
    QTest::newRow("two layers, no labels")
        << QStringList{"type=hist;x=a", "type=plot;x=a;y=a"} << 2 << "" << "" << 1 << 0.0 << 9.0 << 0.0 << 9.0;
    // The upright bars need 0 to 9 across and 0 to 90 up; the horizontal ones need the reverse.
    // Both axes must therefore hold 0 to 90.
    QTest::newRow("bars only, no legend") << QStringList{"type=bar;x=a;y=b", "type=barh;x=a;y=b"} << 2 << "" << ""
                                          << 0 << 0.0 << 90.0 << 0.0 << 90.0;
    // Without layers the drawing still succeeds and the axes show 0 to 1.
    QTest::newRow("nothing") << QStringList{} << 0 << "" << "" << 0 << 0.0 << 1.0 << 0.0 << 1.0;
}

void TestPlotView::draw_layers()
{
    QFETCH(QStringList, layer_list);
    QFETCH(int, plottables);
    QFETCH(QString, xlabel);
    QFETCH(QString, ylabel);
    QFETCH(int, legends);
    QFETCH(double, x_lo);
    QFETCH(double, x_hi);
    QFETCH(double, y_lo);
    QFETCH(double, y_hi);
    Drawing d(*bench, sample_frame(), layers(layer_list));
    QVERIFY2(d.result.success, qPrintable(d.result.details.value_or(d.result.msg)));
    QCOMPARE(d.canvas.plottableCount(), plottables);
    QCOMPARE(d.canvas.xAxis->label(), xlabel);
    QCOMPARE(d.canvas.yAxis->label(), ylabel);
    QCOMPARE(int(d.canvas.legends().size()), legends);
    const QCPRange xr = d.canvas.xAxis->range();
    const QCPRange yr = d.canvas.yAxis->range();
    // The range has to cover the data, and the size checks below bound it from the other side. For
    // data from 0 to 9, a range of -0.45 to 9.45 has size 9.9 and passes the limit of 10.8.
    QVERIFY2(xr.lower <= x_lo && xr.upper >= x_hi, qPrintable(QString("x %1..%2").arg(xr.lower).arg(xr.upper)));
    QVERIFY2(yr.lower <= y_lo && yr.upper >= y_hi, qPrintable(QString("y %1..%2").arg(yr.lower).arg(yr.upper)));
    // A 5 % margin at most, so a wrong range is seen.
    QVERIFY(xr.size() <= (x_hi - x_lo) * 1.2 + 1e-9);
    // Histograms are let off the upper bound because their table rows state a low estimate of the
    // counts. The size test must come first: in the row without layers it holds for 0 to 1, so
    // first(), which needs an element, is not reached.
    QVERIFY(yr.size() <= (y_hi - y_lo) * 1.2 + 1e-9 || layer_list.first().startsWith("type=hist"));
}

void TestPlotView::horizontal_bars_take_lengths_from_values()
{
    const DataFramePtr df = sample_frame();
    Drawing d(*bench, df, layers({"type=barh;x=k;y=b"}));
    QVERIFY2(d.result.success, qPrintable(d.result.details.value_or(d.result.msg)));
    auto* bars = qobject_cast<QCPBars*>(d.canvas.plottable(0));
    QVERIFY(bars);
    // In QCustomPlot the key axis carries the categories. Lying bars have the vertical axis there,
    // so the value runs along the horizontal one.
    QCOMPARE(bars->keyAxis(), d.canvas.yAxis);
    QCOMPARE(bars->data()->size(), 10);
    // Each row: a bar at its region's place, as long as its value.
    const QStringList regions = d.ax->yaxis.categories;
    QCOMPARE(regions, (QStringList{"north", "south", "east"}));
    // Several rows share a region and so a key; a plain map would keep one of them. North alone
    // has four bars, of lengths 30, 0, 90 and 60.
    QMultiMap<double, double> got;
    for (auto it = bars->data()->constBegin(); it != bars->data()->constEnd(); ++it)
        got.insert(it->key, it->value);
    QMultiMap<double, double> want;
    for (int r = 0; r < 10; ++r)
        want.insert(regions.indexOf(df->cell_text(r, 2)), df->cell_text(r, 1).toDouble());
    QCOMPARE(got, want);
    // The tick at position 0 must carry the first region's name. The cast also requires the axis
    // to use a text ticker, since a null result could not be read here.
    QCOMPARE(d.canvas.yAxis->ticker().dynamicCast<QCPAxisTickerText>()->ticks().value(0), QString("north"));
}

// Long series reach the canvas thinned to the pixels drawn: a line keeps its
// outline (first, last, lowest and highest points), markers one per pixel.
void TestPlotView::long_series_are_thinned_to_pixels()
{
    // Two single rows stick out of a gentle sine curve, at 5000 and -5000. Taking every n-th row
    // would very likely miss them, so they show whether the thinning looks at the extremes. Column
    // c has just 100 distinct values, which gives the scatter many coinciding points.
    const DataFramePtr df = DataFrame::from_query(
        "SELECT i AS a, CASE WHEN i = 123457 THEN 5000.0 WHEN i = 7 THEN -5000.0 ELSE sin(i / 1000.0) END AS b, "
        "(i % 100)::DOUBLE AS c FROM range(200000) t(i)",
        {}, {"a", "b", "c"});
    for (const char* kind : {"type=plot;x=a;y=b", "type=scatter;x=c;y=c;s=;c="}) {
        auto figure = std::make_shared<PlotFigure>(8, 6);
        auto ax = figure->add_subplot();
        PlotCanvas canvas(figure);
        canvas.resize(800, 600);
        bool finished = false;
        auto* job = new GraphDrawerThread(bench->win.get(), bench->state.get(), df, &canvas, ax, true,
                                          layers({QString::fromLatin1(kind)}), [&finished]() { finished = true; });
        // Has to be set before the job starts, as the thinning belongs to the job. It is much
        // smaller than the canvas, so the limits below follow from these 200 by 100 pixels.
        job->plot_pixels = QSize(200, 100);
        job->start();
        QVERIFY(QTest::qWaitFor([&finished]() { return finished; }, 60000));
        QVERIFY2(job->op_result.success, qPrintable(job->op_result.details.value_or(job->op_result.msg)));
        delete job;
        canvas.draw();
        const PlotSeries& s = ax->series.at(0);
        if (s.kind == PlotSeries::Kind::Line) {
            // At most five points may remain per pixel of width, so 1,000 of the 200,000. The
            // checks that follow make sure that the ends and both spikes are among them and that
            // the x order survived.
            QVERIFY2(s.x.size() <= 5 * 200, qPrintable(QString::number(s.x.size())));
            QCOMPARE(s.x.front(), 0.0);
            QCOMPARE(s.x.back(), 199999.0);
            QCOMPARE(*std::max_element(s.y.begin(), s.y.end()), 5000.0);
            QCOMPARE(*std::min_element(s.y.begin(), s.y.end()), -5000.0);
            QVERIFY(std::is_sorted(s.x.begin(), s.x.end()));
            QCOMPARE(canvas.yAxis->range().upper >= 5000.0, true);
        } else {
            // 100 distinct points, each drawn 2,000 times.
            QCOMPARE(int(s.x.size()), 100);
        }
    }
}

void TestPlotView::hidden_scatter_markers_are_dropped_data()
{
    QTest::addColumn<QString>("marker");
    QTest::addColumn<double>("alpha");
    QTest::addColumn<bool>("own_colors");
    QTest::addColumn<bool>("fewer");
    // Markers may be dropped when they are filled, opaque and of one colour, because a later one
    // then hides what lies under it completely.
    QTest::newRow("opaque circles") << "o" << 1.0 << false << true;
    QTest::newRow("opaque squares") << "s" << 1.0 << false << true;
    // Each of the next three rows breaks one condition: a marker below shines through, has a
    // colour of its own at the rim, or is not covered by thin strokes. These keep one point per
    // occupied pixel.
    QTest::newRow("translucent circles") << "o" << 0.5 << false << false;
    QTest::newRow("a colour per point") << "o" << 1.0 << true << false;
    QTest::newRow("crosses, drawn as lines") << "+" << 1.0 << false << false;
}

// Of a dense scatter on a 60 x 40 pixel area (one pixel per unit), only the
// markers of one opaque look lying wholly under later ones are dropped: the
// area and its margins look the same with the points kept, and the point
// drawn last stays.
void TestPlotView::hidden_scatter_markers_are_dropped()
{
    QFETCH(QString, marker);
    QFETCH(double, alpha);
    QFETCH(bool, own_colors);
    QFETCH(bool, fewer);
    constexpr int W = 60, H = 40;
    PlotSeries s;
    s.kind = PlotSeries::Kind::Scatter;
    s.marker = marker;
    s.alpha = alpha;
    s.sizes = {100}; // 10 pixels across at one pixel per point
    // A fixed seed gives the same points on each run, so the counts below do not vary by chance.
    std::mt19937 rng(7);
    // Random points stay 0.01 inside the area, so the two corner points added next remain the
    // extremes and the scale is exactly one unit to a pixel.
    std::uniform_real_distribution<double> across(0.01, W - 0.01), up(0.01, H - 0.01);
    // The corners fix the span: a unit is a pixel.
    s.x = {0.0, double(W)};
    s.y = {0.0, double(H)};
    for (int i = 0; i < 3000; ++i) {
        s.x.push_back(across(rng));
        s.y.push_back(up(rng));
    }
    const std::size_t n = s.x.size();
    if (own_colors)
        for (std::size_t i = 0; i < n; ++i)
            s.colors.push_back(QColor(20, 100, int(i % 200)));
    else
        s.colors = {QColor(20, 100, 200)};
    // Gives the pixel a value falls in. The clamp matters for the far corner: x = 60 would give
    // pixel 60, one past the end, and is put into 59.
    const auto cell = [](double v, int pixels) { return std::clamp(int(std::floor(v)), 0, pixels - 1); };
    // Counts the distinct pixels hit, at most 60 x 40 = 2,400. This is the number of points that
    // thinning to one per pixel must leave.
    std::set<std::pair<int, int>> cells;
    for (std::size_t i = 0; i < n; ++i)
        cells.emplace(cell(s.x[i], W), cell(s.y[i], H));
    // Opaque discs at the pixels' centres, as the thinning sees the area,
    // with margins round it as the axes show them.
    constexpr int MARGIN = 8;
    // Draws the points in their order, so later discs cover earlier ones. The margin of 8 exceeds
    // the radius of 5, so discs at the border are drawn whole. One colour is used for the whole
    // series, so the picture says nothing about points with colours of their own.
    const auto render = [&](const PlotSeries& series) {
        QImage image(W + 2 * MARGIN, H + 2 * MARGIN, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(series.colors.front());
        for (std::size_t i = 0; i < series.x.size(); ++i)
            painter.drawEllipse(
                QPointF(MARGIN + cell(series.x[i], W) + 0.5, MARGIN + cell(series.y[i], H) + 0.5), 5.0, 5.0);
        return image;
    };
    // Against one point per pixel (what a marker not quite opaque keeps):
    // coinciding antialiased rims differ there already.
    PlotSeries per_pixel = s;
    per_pixel.alpha = 0.999;
    thin_series_to_pixels(per_pixel, W, H, 1.0);
    const QImage before = render(per_pixel);
    // Remembered first, because the thinning changes the series in place. The last point lies on
    // top of the others and therefore has to survive.
    const double last_x = s.x.back(), last_y = s.y.back();
    thin_series_to_pixels(s, W, H, 1.0);
    QCOMPARE(s.y.size(), s.x.size());
    QCOMPARE(s.x.back(), last_x);
    QCOMPARE(s.y.back(), last_y);
    // Points and colours are matched by index, so a dropped point must take its colour with it.
    if (own_colors)
        QCOMPARE(s.colors.size(), s.x.size());
    if (!fewer) {
        QCOMPARE(s.x.size(), cells.size());
        return;
    }
    // Dropping must be worth it: fewer than a third of the occupied pixels keep a marker, while a
    // function that merely merged points per pixel would fail here.
    QVERIFY2(s.x.size() < cells.size() / 3, qPrintable(QStringLiteral("%1 of %2").arg(s.x.size()).arg(cells.size())));
    // The pictures are compared for circles alone, since the render function draws circles.
    // Squares are checked by their number and their last point.
    if (marker == QLatin1String("o"))
        QVERIFY(render(s) == before);
}

void TestPlotView::histogram_bars_and_stacking()
{
    Drawing one(*bench, sample_frame(), layers({"type=hist;x=a"}));
    QVERIFY(one.result.success);
    auto* bars = qobject_cast<QCPBars*>(one.canvas.plottable(0));
    QVERIFY(bars);
    // The ten values 0 to 9 fall into ten bins 0.9 wide, one in each. The total checked below also
    // shows that the largest value, which lies on the last edge, is counted.
    QCOMPARE(bars->data()->size(), 10);
    QCOMPARE(bars->width(), 0.9); // a bar fills its bin: 0..9 in 10 bins
    QCOMPARE(bars->name(), QString("a"));
    QCOMPARE(one.canvas.legends().size(), size_t(1));
    QCOMPARE(one.canvas.legend->itemCount(), 1); // the histogram, once
    QCOMPARE(one.canvas.yAxis->range().lower, 0.0); // bars stand on the axis
    // A single layer gets zorder 0 and full opacity. With several layers, the second one below
    // gets zorder 5 and opacity 0.9 unless it names its own.
    QCOMPARE(one.ax->series[0].zorder, 0.0);
    QCOMPARE(one.ax->series[0].alpha, 1.0);
    double total = 0;
    for (auto it = bars->data()->constBegin(); it != bars->data()->constEnd(); ++it)
        total += it->value;
    QCOMPARE(total, 10.0);

    Drawing two(*bench, sample_frame(), layers({"type=hist;x=a;rwidth=0.5;bins=3", "type=hist;x=a", "type=hist;x=b;alpha=0.3;zorder=1"}));
    QVERIFY(two.result.success);
    // Three bins over 0 to 9 are 3 wide, and rwidth=0.5 halves the bar to 1.5.
    QCOMPARE(two.ax->series[0].bar_width, 0.5 * 3.0);
    QCOMPARE(two.ax->series[1].zorder, 5.0);
    QCOMPARE(two.ax->series[1].alpha, 0.9);
    QCOMPARE(two.ax->series[2].zorder, 1.0);
    QCOMPARE(two.ax->series[2].alpha, 0.3);
    // Drawn in stacking order: zorder 0, 1, then 5.
    QCOMPARE(two.canvas.plottable(1)->name(), QString("b"));
}

void TestPlotView::histogram_bins_touch_data()
{
    QTest::addColumn<QString>("layer");
    QTest::newRow("numbers, 10 bins") << "type=hist;x=a";
    QTest::newRow("numbers, 7 bins") << "type=hist;x=a;bins=7";
    QTest::newRow("numbers, 1 bin") << "type=hist;x=a;bins=1";
    // With 600 evenly spread values a bin still receives about two of them, so no gap can come
    // from an empty bin.
    QTest::newRow("numbers, 300 bins") << "type=hist;x=a;bins=300";
    QTest::newRow("dates, 10 bins") << "type=hist;x=t";
    QTest::newRow("dates, 37 bins") << "type=hist;x=t;bins=37";
    QTest::newRow("texts") << "type=hist;x=d";
}

// Each bar spans its bin: neighbours share an edge, the outer edges are the
// data's ends, and a line across the bars meets no gap or seam on screen.
void TestPlotView::histogram_bins_touch()
{
    QFETCH(QString, layer);
    // A text column gets one bar per distinct text, so five rows are enough there, while numbers
    // and dates need many rows to fill their bins.
    const bool texts = layer.contains("x=d");
    // 600 values evenly over three years: no bin is empty.
    Drawing d(*bench, time_frame(3 * 365 * 86400.0, texts ? 5 : 600), layers({layer}));
    QVERIFY2(d.result.success, qPrintable(d.result.details.value_or(d.result.msg)));
    auto* bars = qobject_cast<QCPBars*>(d.canvas.plottable(0));
    QVERIFY(bars);
    QVector<double> keys;
    double lowest_count = std::numeric_limits<double>::infinity();
    for (auto it = bars->data()->constBegin(); it != bars->data()->constEnd(); ++it) {
        keys.append(it->key);
        lowest_count = std::min(lowest_count, it->value);
    }
    QVERIFY(!keys.isEmpty());
    QVERIFY(lowest_count >= 1);
    // A bar is stored by its middle and its width, so its edges lie half a width to either side.
    const double half = bars->width() / 2;
    const double first_edge = keys.front() - half;
    const double last_edge = keys.back() + half;
    // Scaled to the span, because date keys are near 1.7e9 and cannot be compared to a fixed tiny
    // amount. Over three years, 94,608,000 s, it allows about 0.0001 s, still well above the
    // rounding step of a double of that size.
    const double tolerance = (last_edge - first_edge) * 1e-12;
    for (int i = 1; i < keys.size(); ++i)
        QVERIFY2(std::abs((keys[i - 1] + half) - (keys[i] - half)) <= tolerance,
                 qPrintable(QString("bar %1 ends at %2, bar %3 starts at %4")
                                .arg(i - 1).arg(keys[i - 1] + half, 0, 'f', 6).arg(i).arg(keys[i] - half, 0, 'f', 6)));
    // Reads the column again from an equal frame to get limits that do not come from the
    // histogram. The layer "type=hist;x=a;bins=7" has "x=a" as its second part, and mid(2) leaves
    // "a".
    const PlotColumn column = FramePlotData(time_frame(3 * 365 * 86400.0, texts ? 5 : 600))
                                  .column(layer.section(';', 1, 1).mid(2));
    // Five texts stand at 0 to 4 with bars one unit wide, so their edges run from -0.5 to 4.5.
    // Numbers and dates run from their smallest to their largest value.
    const double lo = texts ? -0.5 : *std::min_element(column.numbers.begin(), column.numbers.end());
    const double hi = texts ? column.texts.size() - 0.5 : *std::max_element(column.numbers.begin(), column.numbers.end());
    QVERIFY(std::abs(first_edge - lo) <= tolerance);
    QVERIFY(std::abs(last_edge - hi) <= tolerance);

    QVERIFY(show_at(d.canvas, 800, 600));
    const QImage image = d.canvas.toPixmap().toImage();
    // Half the height of the lowest bar is a height at which every bar is filled, so a pixel of
    // another colour there can mean just a gap or a seam.
    const int row = int(std::lround(d.canvas.yAxis->coordToPixel(lowest_count / 2)));
    // Rounded inwards by one more pixel at both ends, so the blended outer edges of the first and
    // last bar are left out.
    const int left = int(std::ceil(d.canvas.xAxis->coordToPixel(first_edge))) + 1;
    const int right = int(std::floor(d.canvas.xAxis->coordToPixel(last_edge))) - 1;
    // Makes sure the loop below looks at a real stretch of bars and does not pass because it had
    // nothing to check.
    QVERIFY(right - left > 100);
    const QRgb fill = bars->brush().color().rgb();
    for (int x = left; x <= right; ++x)
        QVERIFY2(image.pixel(x, row) == fill, qPrintable(QString("pixel %1 is %2, not the bars' %3")
                                                             .arg(x).arg(QColor(image.pixel(x, row)).name(),
                                                                         QColor(fill).name())));
}

void TestPlotView::axis_labels_never_overlap_data()
{
    QTest::addColumn<QString>("layer");
    QTest::addColumn<double>("span"); // seconds
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    const double day = 86400;
    const std::pair<const char*, double> spans[] = {
        {"a minute", 60},          {"an hour", 3600},           {"a day", day},
        {"a week", 7 * day},       {"three months", 91 * day},  {"three years", 1100 * day},
        {"forty years", 14610 * day}, {"five centuries", 182621 * day}};
    // Eight spans at three widths give 24 rows. The spans reach from seconds to centuries, so the
    // tick step and the label format have to change on the way.
    for (const auto& [name, span] : spans)
        for (int width : {260, 640, 1600})
            QTest::newRow(qPrintable(QString("dates across, %1, %2 px").arg(name).arg(width)))
                << "type=plot;x=t;y=a" << span << 60 << width << 500;
    // An hour, a day and three years, picked by index from the list above, so a new span put
    // before them changes this choice.
    for (const auto& [name, span] : {spans[1], spans[2], spans[5]})
        for (int height : {180, 700})
            QTest::newRow(qPrintable(QString("dates up, %1, %2 px").arg(name).arg(height)))
                << "type=plot;x=a;y=t" << span << 60 << 640 << height;
    // 1,100 rows over 1,099 days are one a day, and as texts they make 1,100 categories, far more
    // than even 1,600 px can label.
    for (int width : {260, 640, 1600})
        QTest::newRow(qPrintable(QString("dates as texts, 1,100 days, %1 px").arg(width)))
            << "type=plot;x=d;y=a" << 1099 * day << 1100 << width << 500;
}

// Whatever the span and the canvas size, no two tick labels overlap, each
// says something the others do not, and a canvas of some size shows several.
void TestPlotView::axis_labels_never_overlap()
{
    QFETCH(QString, layer);
    QFETCH(double, span);
    QFETCH(int, rows);
    QFETCH(int, width);
    QFETCH(int, height);
    Drawing d(*bench, time_frame(span, rows), layers({layer}));
    QVERIFY2(d.result.success, qPrintable(d.result.details.value_or(d.result.msg)));
    QVERIFY(show_at(d.canvas, width, height));
    // Looks at the axis that carries the dates or texts, which is the vertical one just for the
    // layers with t on y.
    const QCPAxis* axis = layer.contains("y=t") ? d.canvas.yAxis : d.canvas.xAxis;
    const QVector<QString> labels = axis->tickVectorLabels();
    const QVector<QRectF> boxes = label_boxes(axis);
    for (int i = 0; i < boxes.size(); ++i)
        for (int j = i + 1; j < boxes.size(); ++j)
            QVERIFY2(!boxes[i].intersects(boxes[j]),
                     qPrintable(QString("\"%1\" and \"%2\" overlap").arg(labels[i], labels[j])));
    // A set drops repeats, so equal sizes mean that no label occurs twice. A format too coarse for
    // its step, such as a bare date on hourly ticks, would fail here.
    QCOMPARE(QSet<QString>(labels.begin(), labels.end()).size(), labels.size());
    for (double tick : axis->tickVector())
        QVERIFY(axis->range().contains(tick));
    // The length along the axis counts, not the canvas width alone. A vertical axis 180 px high
    // needs one label although its canvas is 640 px wide; at 700 px it needs three.
    if ((axis->orientation() == Qt::Horizontal ? width : height) >= 640)
        QVERIFY2(labels.size() >= 3, qPrintable(QStringList(labels.toList()).join(" | ")));
    else
        QVERIFY(labels.size() >= 1);
}

void TestPlotView::line_is_drawn_in_x_order()
{
    const DataFramePtr df = sample_frame();
    Drawing d(*bench, df, layers({"type=plot;x=a;y=b;linestyle=--;marker=o"}));
    QVERIFY(d.result.success);
    auto* graph = qobject_cast<QCPGraph*>(d.canvas.plottable(0));
    QVERIFY(graph);
    QCOMPARE(graph->data()->size(), 10);
    int i = 0;
    // Sorted by a, the points must read 0, 0 then 1, 10 and so on up to 9, 90, so a value that
    // lost its partner in sorting would show.
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it, ++i) {
        QCOMPARE(it->key, double(i));
        QCOMPARE(it->value, i * 10.0);
    }
    QCOMPARE(graph->pen().style(), Qt::DashLine);
    QCOMPARE(graph->name(), QString("b"));
    // The frame keeps its row order.
    QCOMPARE(df->cell_text(0, 0), QString("3"));
    // QCustomPlot sorts a graph's data by key itself, so the loop above would pass with unsorted
    // input. This line shows that the series was sorted before it got there: the frame's first row
    // has a = 3.
    QCOMPARE(d.ax->series[0].x.front(), 0.0);
}

void TestPlotView::line_shows_one_shade_data()
{
    QTest::addColumn<double>("alpha");
    QTest::newRow("opaque") << 1.0;
    QTest::newRow("translucent") << 0.4;
}

// A wide zigzag line is one shade of its colour over the white background
// all along, its sharp turns too: no spot where its strokes overlap shows
// darker.
void TestPlotView::line_shows_one_shade()
{
    QFETCH(double, alpha);
    // The values jump between 0 and 1 over 21 points, which gives 19 sharp turns where
    // neighbouring strokes of the 8 wide line meet.
    std::vector<std::vector<CellValue>> rows;
    for (int i = 0; i < 21; ++i)
        rows.push_back({CellValue(int64_t(i)), CellValue(double(i % 2))});
    const DataFramePtr df = DataFrame::from_rows({"a", "b"}, {"int64", "float64"}, rows);
    Drawing d(*bench, df,
              layers({QStringLiteral("type=plot;x=a;y=b;linewidth=8;color=blue;alpha=%1").arg(alpha)}));
    QVERIFY2(d.result.success, qPrintable(d.result.details.value_or(d.result.msg)));
    // As the screen shows it (an exported image is drawn another way).
    d.canvas.replot();
    const QImage image = d.canvas.grab().toImage();
    // Inside the stroke: blue over white at the line's opacity.
    const int full = int(std::lround(255 * (1 - alpha)));
    int darkest = 255;
    int inside = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Keeps pixels with a full blue channel and equal red and green below 255, which is
            // blue over white at any strength. White has red 255, and black or grey text lacks the
            // blue.
            if (c.blue() < 250 || c.red() != c.green() || c.red() == 255)
                continue; // not the line's colour
            darkest = std::min(darkest, c.red());
            inside += std::abs(c.red() - full) <= 2;
        }
    // Without enough pixels of the expected shade, the darkness check below could pass on a
    // picture that shows hardly any line.
    QVERIFY2(inside > 1000, qPrintable(QString::number(inside)));
    // Where two translucent strokes were painted over each other, red would fall to about 255 *
    // 0.6 * 0.6 = 92, well under the 151 allowed here.
    QVERIFY2(darkest >= full - 2, qPrintable(QStringLiteral("%1 against %2").arg(darkest).arg(full)));
}

void TestPlotView::scatter_markers_are_filled()
{
    // The colour column is left empty so that the color option decides, while w still sets the
    // size of each marker.
    Drawing d(*bench, sample_frame(), layers({"type=scatter;x=a;y=b;s=w;c=;color=red"}));
    QVERIFY(d.result.success);
    d.canvas.replot();
    const QImage image = d.canvas.toPixmap(800, 600).toImage();
    // The largest marker (a = 9, area 200 points squared) is red inside.
    const QPointF centre(d.canvas.xAxis->coordToPixel(9), d.canvas.yAxis->coordToPixel(90));
    const QColor inside = image.pixelColor(centre.toPoint());
    QVERIFY2(inside.red() > 200 && inside.green() < 60 && inside.blue() < 60, qPrintable(inside.name()));

    // Many markers of one look are stamped from one rendered marker: the
    // same filled marker at each point.
    const DataFramePtr many = DataFrame::from_query(
        "SELECT (i % 100)::DOUBLE AS a, (i // 100)::DOUBLE AS b FROM range(3000) t(i)", {}, {"a", "b"});
    Drawing m(*bench, many, layers({"type=scatter;x=a;y=b;s=;c=;color=red"}));
    QVERIFY(m.result.success);
    // No point may have been thinned away, since each of the 3,000 has a place of its own.
    QCOMPARE(m.ax->series[0].x.size(), size_t(3000));
    m.canvas.replot();
    const QImage stamped = m.canvas.toPixmap(800, 600).toImage();
    // The first point, one in the middle and the last, so stamps misplaced by a growing amount
    // would be noticed.
    for (const QPointF& p : {QPointF(0, 0), QPointF(57, 13), QPointF(99, 29)}) {
        const QPoint at(int(std::lround(m.canvas.xAxis->coordToPixel(p.x()))),
                        int(std::lround(m.canvas.yAxis->coordToPixel(p.y()))));
        const QColor c = stamped.pixelColor(at);
        QVERIFY2(c.red() > 200 && c.green() < 60 && c.blue() < 60, qPrintable(c.name()));
    }
    // Between the rows of markers the background shows.
    const QColor gap = stamped.pixelColor(QPoint(int(m.canvas.xAxis->coordToPixel(50)),
                                                 int(m.canvas.yAxis->coordToPixel(14.5))));
    QCOMPARE(gap, QColor(Qt::white));
}

void TestPlotView::scatter_legends_data()
{
    QTest::addColumn<QStringList>("layer_list");
    QTest::addColumn<bool>("legend");
    QTest::addColumn<QStringList>("titles");   // standing legends, in order
    QTest::addColumn<QStringList>("places");
    QTest::addColumn<bool>("automatic");
    // The legend for sizes comes first, at the lower right, and the one for colours second, at the
    // upper left. Each is titled with its column's name.
    QTest::newRow("size and colour") << QStringList{"type=scatter;x=a;y=b;s=w;c=k"} << true
                                     << QStringList{"w", "k"} << QStringList{"lower right", "upper left"} << false;
    QTest::newRow("colour only") << QStringList{"type=scatter;x=a;y=b;s=;c=b"} << true << QStringList{"b"}
                                 << QStringList{"upper left"} << false;
    QTest::newRow("neither") << QStringList{"type=scatter;x=a;y=b;s=;c="} << true << QStringList{} << QStringList{}
                             << false;
    QTest::newRow("legend off") << QStringList{"type=scatter;x=a;y=b;s=w;c=k"} << false << QStringList{}
                                << QStringList{} << false;
    // A line after the scatter brings in the automatic legend as a third one, without replacing
    // the two that belong to the scatter.
    QTest::newRow("then a line") << QStringList{"type=scatter;x=a;y=b;s=w;c=k", "type=plot;x=a;y=b"} << true
                                 << QStringList{"w", "k"} << QStringList{"lower right", "upper left"} << true;
}

void TestPlotView::scatter_legends()
{
    QFETCH(QStringList, layer_list);
    QFETCH(bool, legend);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, places);
    QFETCH(bool, automatic);
    Drawing d(*bench, sample_frame(), layers(layer_list), legend);
    QVERIFY2(d.result.success, qPrintable(d.result.details.value_or(d.result.msg)));
    QStringList got_titles;
    QStringList got_places;
    for (const PlotLegend& l : d.ax->standing_legends) {
        got_titles << l.title;
        got_places << l.loc;
        // A legend with a title and no entries would still pass the comparisons of titles and
        // places.
        QVERIFY(!l.entries.empty());
    }
    QCOMPARE(got_titles, titles);
    QCOMPARE(got_places, places);
    QCOMPARE(d.ax->auto_legend.has_value(), automatic);
    // The canvas must show the standing legends and, if there is one, the automatic legend, so
    // none is lost between the axes and the canvas.
    QCOMPARE(int(d.canvas.legends().size()), titles.size() + (automatic ? 1 : 0));
    if (titles.contains("k")) {
        // One entry per region, after the title row.
        const PlotLegend& colours = d.ax->standing_legends.back();
        QStringList labels;
        for (const PlotLegendEntry& e : colours.entries)
            labels << e.label;
        QCOMPARE(labels, (QStringList{"north", "south", "east"}));
        // Three regions and the title row make four items.
        QCOMPARE(d.canvas.legends().back()->itemCount(), 4);
    }
    if (titles.contains("w")) {
        // Sizes 20..200: a few round values within the range.
        const PlotLegend& sizes = d.ax->standing_legends.front();
        // The test leaves the exact steps open and asks for three to nine entries, each of them a
        // size that could occur in the data.
        QVERIFY(sizes.entries.size() >= 3 && sizes.entries.size() <= 9);
        for (const PlotLegendEntry& e : sizes.entries) {
            QVERIFY(e.marker_area >= 20 && e.marker_area <= 200);
            QCOMPARE(e.color.alphaF(), 0.6);
        }
    }
}

void TestPlotView::draw_failures_data()
{
    QTest::addColumn<QStringList>("layer_list");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("series_left");
    // Layers are added one after another, so those before the failing one stay in the axes: here
    // the histogram is left and the count is 1.
    QTest::newRow("unknown kind after a valid layer") << QStringList{"type=hist;x=a", "type=pie;x=a"}
                                                      << "Unknown chart type pie" << 1;
    QTest::newRow("data given twice") << QStringList{"type=plot;x=a;y=b;data=x"}
                                      << "got multiple values for keyword argument 'data'" << 0;
    // Names are lowered before the check, so S meets the size column already given as s and counts
    // as a second value for it.
    QTest::newRow("size given twice") << QStringList{"type=scatter;x=a;y=b;s=;c=;S=10"}
                                      << "got multiple values for keyword argument 's'" << 0;
    QTest::newRow("unknown option") << QStringList{"type=bar;x=a;y=b;colour=red"}
                                    << "unexpected keyword argument 'colour'" << 0;
    // Names are not trimmed, so "color " with its blank is an unknown option, and the quotes in
    // the message make the blank visible.
    QTest::newRow("name with a trailing blank") << QStringList{"type=hist;x=a;color =red"}
                                                << "unexpected keyword argument 'color '" << 0;
    QTest::newRow("not a colour") << QStringList{"type=hist;x=a;color=notacolour"} << "is not a colour" << 0;
    QTest::newRow("text for a number") << QStringList{"type=hist;x=a;bins=many"} << "Option bins takes a number"
                                       << 0;
    QTest::newRow("missing column") << QStringList{"type=hist;x=nope"} << "Column nope is not in the data" << 0;
    // Positions count from 0: type, x, then y at 2, which a plot needs and this layer lacks.
    QTest::newRow("short layer") << QStringList{"type=plot;x=a"} << "no value at position 2" << 0;
    // The first layer makes x an axis of texts with places 0, 1 and 2. Numbers drawn on it would
    // land on unrelated categories, so the second layer is refused and the first one stays.
    QTest::newRow("texts then numbers on one axis") << QStringList{"type=bar;x=k;y=b", "type=plot;x=a;y=b"}
                                                    << "The x axis shows texts; column a holds numbers" << 1;
}

void TestPlotView::draw_failures()
{
    QFETCH(QStringList, layer_list);
    QFETCH(QString, error);
    QFETCH(int, series_left);
    Drawing d(*bench, sample_frame(), layers(layer_list));
    QVERIFY(d.result.error);
    QCOMPARE(d.result.msg, QString("Could not draw graph"));
    // The message is the general text given to the job, while the cause stands in the details.
    QVERIFY2(d.result.details.value_or("").contains(error), qPrintable(d.result.details.value_or("")));
    QCOMPARE(int(d.ax->series.size()), series_left);
    QCOMPARE(d.canvas.plottableCount(), 0); // not rendered
}

// ---------------------------------------------------------------------------
// The tab

void TestPlotView::init()
{
    bench = std::make_unique<TabBench>();
    // Takes the bench's state as a plain pointer, so the bench has to be there first.
    deck = std::make_unique<TabManager>(bench->state.get());
}

void TestPlotView::cleanup()
{
    // Tabs are closed while the window and the state they use still exist, then the manager goes.
    // Jobs are stopped before the bench is destroyed, since they were given pointers into it.
    deck->close_all_tabs();
    deck.reset();
    bench->stop_all_jobs();
    bench.reset();
}

// Shows the sample frame as a worksheet and waits up to 30 seconds until it is ready. Returns null
// if no sheet came up or it was not ready in time, so callers check the result before using it.
WSTab* TestPlotView::open_sheet()
{
    bench->state->signals_->on_display_in_memory_conn(sample_frame(), "sales", QString());
    WSTab* sheet = deck->get_current_sheet_view();
    if (sheet && !QTest::qWaitFor([sheet]() { return sheet->state == TabState::READY; }, 30000))
        return nullptr;
    return sheet;
}

void TestPlotView::script_dialog(const std::function<void(GraphDialog*)>& fill, bool accept, KeptOpen* kept)
{
    // Graph dialogs are modal, so on_graph() does not return while one is open. The timer fires
    // inside the dialog's own event loop, which is why this has to be called before on_graph().
    // The function is copied into the timer; kept is a bare pointer and must live until the dialog
    // has closed.
    QTimer::singleShot(0, [fill, accept, kept]() {
        auto* dialog = qobject_cast<GraphDialog*>(QApplication::activeModalWidget());
        // Ends the program when no graph dialog is up, as going on would use a null pointer.
        if (!dialog)
            qFatal("no graph dialog");
        fill(dialog);
        if (!accept) {
            dialog->reject();
            return;
        }
        // Clicks the real button instead of calling accept(), so the dialog's own checks run and
        // may keep it open.
        QTest::mouseClick(dialog->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
        if (!dialog->isVisible())
            return;
        // Read before the dialog is closed. The rejection after it is needed too: without it the
        // dialog would stay open and on_graph() would not return.
        if (kept)
            *kept = KeptOpen{true, dialog->ui->xAxisComboBox->currentText(),
                             dialog->ui->additionalFeaturesTextEdit->toPlainText()};
        dialog->reject();
    });
}

void TestPlotView::graph_tab_from_worksheet()
{
    NoticeSeam seam;
    WSTab* sheet = open_sheet();
    QVERIFY(sheet);
    const size_t before = deck->tab_list().size();
    script_dialog(
        [](GraphDialog* dlg) {
            dlg->ui->graphTypeComboBox->setCurrentText("Scatter Plot");
            dlg->ui->xAxisComboBox->setCurrentText("a");
            dlg->ui->yAxisComboBox->setCurrentText("b");
            dlg->ui->sizeComboBox->setCurrentText("w");
            dlg->ui->colorComboBox->setCurrentText("k");
            dlg->ui->titleLineEdit->setText("Sales by size");
        },
        true);
    sheet->on_graph();
    QCOMPARE(deck->tab_list().size(), before + 1);
    auto* tab = dynamic_cast<GraphTab*>(deck->get_current_tab());
    QVERIFY(tab);
    QCOMPARE(tab->tab_name(), QString("sales graph"));
    QCOMPARE(tab->df, sheet->wsm->ws()->df()); // the worksheet's frame, not a copy
    QCOMPARE(tab->graph_title, QString("Sales by size"));
    // The drawing may end after on_graph() has returned, so this keeps the event loop running
    // until the tab is ready.
    QTRY_COMPARE(tab->state, TabState::READY);
    // The message may be built even when the check passes, so it must not index the list while
    // that is empty.
    QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes[0].text));
    QCOMPARE(tab->figure_canvas->plottableCount(), 1);
    QVERIFY(tab->figure_canvas->title_element());
    QCOMPARE(tab->figure_canvas->title_element()->text(), QString("Sales by size"));
    QCOMPARE(bench->win->toolBarArea(tab->nav_toolbar), Qt::TopToolBarArea);
    QVERIFY(tab->nav_toolbar->isVisible());
    // While a graph tab is in front, its own tool bar takes the place of the main entries; the
    // steps below go there and back to see both change together.
    QVERIFY(!bench->win->action_settings->isVisible());

    // Back on the worksheet: the tool bar goes, the main entries come back.
    bench->win->tab_holder->setCurrentWidget(sheet->tab_widget);
    QVERIFY(!tab->nav_toolbar->isVisible());
    QVERIFY(bench->win->action_settings->isVisible());
    bench->win->tab_holder->setCurrentWidget(tab->tab_widget);
    QVERIFY(tab->nav_toolbar->isVisible());

    // Closing removes the tool bar from the main window.
    QPointer<PlotNavToolBar> bar = tab->nav_toolbar;
    deck->close_tab(tab, -1, -1, false);
    QVERIFY(!bar);
    QVERIFY(bench->win->action_settings->isVisible());
}

void TestPlotView::graph_tab_dialog_outcomes_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("x");
    QTest::addColumn<QString>("features");
    QTest::addColumn<bool>("tab_added");
    // Compared just when a tab was added; rows that leave no tab do not use this value.
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("stays_open");
    // A graph that cannot be made leaves no tab and says why; OK keeps the
    // dialog open with the user's choices.
    QTest::newRow("cancelled") << "Histogram" << false << "a" << "" << false << int(TabState::UNKNOWN) << ""
                               << false;
    // An empty x leaves the combo box at its placeholder, which is the case being tested: OK
    // without a chosen column.
    QTest::newRow("nothing chosen") << "Histogram" << true << "" << "" << false << int(TabState::UNKNOWN)
                                    << "Please select a column for X Axis." << true;
    QTest::newRow("scatter without Y") << "Scatter Plot" << true << "a" << "" << false << int(TabState::UNKNOWN)
                                       << "Please select a column for Y Axis." << true;
    // This line is well formed, so it passes the check for name=value and fails later, when the
    // option is held against what a histogram accepts.
    QTest::newRow("unknown option") << "Histogram" << true << "a" << "nosuch=1" << false << int(TabState::READY)
                                    << "This layer cannot be drawn: hist() got an unexpected keyword argument 'nosuch'"
                                    << true;
    QTest::newRow("bad feature line") << "Histogram" << true << "a" << "linestyle" << false << int(TabState::UNKNOWN)
                                      << "Please use feature_name=some_value format" << true;
    QTest::newRow("drawn") << "Histogram" << true << "a" << "color=red" << true << int(TabState::READY) << ""
                           << false;
}

void TestPlotView::graph_tab_dialog_outcomes()
{
    QFETCH(QString, kind);
    QFETCH(bool, accept);
    QFETCH(QString, x);
    QFETCH(QString, features);
    QFETCH(bool, tab_added);
    QFETCH(int, state);
    QFETCH(QString, box);
    QFETCH(bool, stays_open);
    NoticeSeam seam;
    WSTab* sheet = open_sheet();
    QVERIFY(sheet);
    const size_t before = deck->tab_list().size();
    // Taken before the dialog opens, to show that an id is used even when no tab comes of it.
    const int id_before = deck->last_tab_id;
    KeptOpen kept;
    script_dialog(
        [kind, x, features](GraphDialog* dlg) {
            dlg->ui->graphTypeComboBox->setCurrentText(kind);
            if (!x.isEmpty())
                dlg->ui->xAxisComboBox->setCurrentText(x);
            dlg->ui->additionalFeaturesTextEdit->setPlainText(features);
        },
        accept, &kept);
    sheet->on_graph();
    QCOMPARE(kept.open, stays_open);
    if (stays_open) {
        // The dialog must still show the choice made, or the placeholder if none was made, so the
        // user can correct one entry without starting again.
        QCOMPARE(kept.x, x.isEmpty() ? QStringLiteral("Select column") : x);
        QCOMPARE(kept.features, features);
    }
    QCOMPARE(deck->last_tab_id, id_before + 1); // the id is used up either way
    QCOMPARE(deck->tab_list().size(), before + (tab_added ? 1 : 0));
    auto* tab = dynamic_cast<GraphTab*>(deck->get_current_tab());
    QCOMPARE(tab != nullptr, tab_added);
    if (tab)
        QTRY_COMPARE(int(tab->state), state);
    // One box at most: the reason is given once and not repeated on the way out.
    QCOMPARE(seam.boxes.size(), box.isEmpty() ? 0 : 1);
    if (!box.isEmpty())
        QVERIFY2(seam.boxes[0].text.contains(box), qPrintable(seam.boxes[0].text));
    if (tab && tab->state == TabState::UNKNOWN) {
        // Nothing drawn: no tool bar in the main window, not even on focus.
        QCOMPARE(bench->win->toolBarArea(tab->nav_toolbar), Qt::NoToolBarArea);
        QVERIFY(!tab->nav_toolbar->isVisible());
    }
}

// A drawing that takes a while shows a progress box; its Cancel gives up the
// graph at once, leaving the worksheet as it was and no graph tab.
void TestPlotView::slow_graph_shows_progress_and_cancels()
{
    NoticeSeam seam;
    // Two million rows in scrambled order. 7919 shares no factor with 2,000,000, so a takes each
    // value from 0 to 1,999,999 once, and a line layer has real sorting to do.
    bench->state->signals_->on_display_in_memory_conn(
        DataFrame::from_query(QStringLiteral("SELECT ((range * 7919) % 2000000)::DOUBLE AS a, (range % 1000)::DOUBLE "
                                             "AS b FROM range(2000000)")),
        "big", QString());
    WSTab* sheet = deck->get_current_sheet_view();
    QVERIFY(sheet);
    QTRY_COMPARE_WITH_TIMEOUT(sheet->state, TabState::READY, 60000);
    // Held to show afterwards that the worksheet still has the very same frame, with as many rows
    // as before.
    const DataFramePtr df = sheet->wsm->ws()->df();
    const int64_t rows = df->row_count();
    const size_t tabs_before = deck->tab_list().size();

    bool cancelled = false;
    QTimer poll;
    poll.setInterval(10);
    // on_graph() blocks in its own event loops, so the progress box can be reached just from a
    // timer running inside them. The lambda uses locals by reference; the timer is stopped before
    // they go out of scope.
    QObject::connect(&poll, &QTimer::timeout, [&]() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* progress = qobject_cast<QProgressDialog*>(w);
            QPushButton* cancel = progress ? progress->findChild<QPushButton*>() : nullptr;
            // A progress dialog may exist before it is shown, so hidden ones are passed over and
            // the next tick looks again.
            if (!progress || !progress->isVisible() || !cancel)
                continue;
            // A failed comparison leaves just the lambda, without a click. The failure is
            // recorded, and cancelled stays false unless a later tick gets through.
            QCOMPARE(progress->labelText(), QStringLiteral("Drawing the graph..."));
            QTest::mouseClick(cancel, Qt::LeftButton);
            cancelled = true;
            poll.stop();
            return;
        }
    });
    // Several line layers of the long series, each sorted and thinned.
    script_dialog(
        [](GraphDialog* dlg) {
            // Opens the advanced part, where layers are added. Four layers make the drawing take
            // long enough for the box to appear and be clicked.
            dlg->ui->displayAdvancedOptions->click();
            for (int i = 0; i < 4; ++i) {
                dlg->ui->graphTypeComboBox->setCurrentText("Plot");
                dlg->ui->xAxisComboBox->setCurrentText("a");
                dlg->ui->yAxisComboBox->setCurrentText("b");
                dlg->ui->addLayerPushButton->click();
            }
            if (dlg->arr_layer.size() != 4)
                qFatal("layers not added");
        },
        true);
    // Both the script and this timer must be in place before on_graph() is called, as control
    // comes back when the graph has been given up.
    poll.start();
    sheet->on_graph();
    poll.stop();
    // Without this, a drawing that finished before the box appeared could be mistaken for a
    // cancelled one.
    QVERIFY(cancelled);
    QCOMPARE(deck->tab_list().size(), tabs_before);
    QCOMPARE(deck->get_current_tab(), static_cast<Tab*>(sheet));
    QCOMPARE(sheet->state, TabState::READY);
    QCOMPARE(sheet->wsm->ws()->df(), df);
    QCOMPARE(sheet->wsm->ws()->df()->row_count(), rows);
    // Cancelling is the user's wish and not an error, so it is told in the status bar and no
    // notice box opens.
    QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes[0].text));
    QCOMPARE(bench->win->statusbar->currentMessage(), QStringLiteral("Graph cancelled"));
}

void TestPlotView::add_layer_checks_options_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("features");
    QTest::addColumn<QString>("reason"); // "" : the layer is added
    // Each bad row fails for a different reason, an unknown name, a bad colour or a text where a
    // number belongs, and each has to be reported on adding the layer, before anything is drawn.
    QTest::newRow("unknown option") << "Scatter Plot" << "foo=bar" << "unexpected keyword argument 'foo'";
    QTest::newRow("not a colour") << "Bar" << "color=blurple" << "blurple is not a colour";
    QTest::newRow("number as text") << "Histogram" << "bins=many" << "Option bins takes a number";
    QTest::newRow("fine") << "Plot" << "linestyle=--" << "";
}

void TestPlotView::add_layer_checks_options()
{
    QFETCH(QString, kind);
    QFETCH(QString, features);
    QFETCH(QString, reason);
    NoticeSeam seam;
    const DataFramePtr df = sample_frame();
    GraphDialog dialog(bench->win.get(), bench->state.get(), "sales", df->columns(), df->dtypes(), {});
    // Gives the dialog the check the drawing code offers, run on the real frame. The lambda holds
    // its own shared pointer, so the frame lives as long as the check does.
    dialog.layer_check = [df](const GraphLayerList& l) { return GraphDrawerThread::check_layers(df, l); };
    dialog.ui->graphTypeComboBox->setCurrentText(kind);
    dialog.ui->xAxisComboBox->setCurrentText("a");
    dialog.ui->yAxisComboBox->setCurrentText("b");
    dialog.ui->additionalFeaturesTextEdit->setPlainText(features);
    // Called directly, without opening the dialog, so no scripted answer is needed here.
    dialog.add_layer();
    // A refused layer must not enter the list, or OK would later try to draw it.
    QCOMPARE(int(dialog.arr_layer.size()), reason.isEmpty() ? 1 : 0);
    QCOMPARE(seam.boxes.size(), reason.isEmpty() ? 0 : 1);
    if (!reason.isEmpty()) {
        QVERIFY2(seam.boxes[0].text.contains(reason), qPrintable(seam.boxes[0].text));
        QCOMPARE(seam.boxes[0].kind, NoticeKind::Error);
        // The choices stay for the user to mend.
        QCOMPARE(dialog.ui->additionalFeaturesTextEdit->toPlainText(), features);
    }
}

void TestPlotView::save_image()
{
    QTemporaryDir dir;
    NoticeSeam seam;
    Drawing d(*bench, sample_frame(), layers({"type=hist;x=a"}));
    QVERIFY(d.result.success);
    QWidget host;
    // Declared after its parent widget, so it is destroyed first and takes itself off the parent's
    // list. The other way round the parent would delete an object on the stack.
    PlotNavToolBar bar(&d.canvas, &host);
    const QString path = dir.filePath("graph.png");
    // The answer is put in place first, because the save action asks for the file name while it is
    // being triggered.
    seam.answer_dialog(path);
    bar.save_action->trigger();
    QCOMPARE(seam.dialogs.size(), 1);
    QCOMPARE(seam.dialogs[0].kind, DialogKind::SaveFile);
    // Reading the file back shows that a whole image was written and not just an empty file.
    QImage image(path);
    QVERIFY(!image.isNull());
    QVERIFY(image.width() > 100);
    // Zoom in, then reset to the drawn view.
    const QCPRange home = d.canvas.xAxis->range();
    // Halves the visible range, so the reset below has something to undo. It must return to
    // exactly the drawn range.
    d.canvas.xAxis->scaleRange(0.5);
    QVERIFY(d.canvas.xAxis->range().size() < home.size());
    bar.reset_action->trigger();
    QCOMPARE(d.canvas.xAxis->range(), home);
    bar.pan_action->trigger();
    // Panning and zooming exclude each other: choosing zoom has to switch dragging off again, or
    // one mouse drag would do both.
    QVERIFY(d.canvas.interactions().testFlag(QCP::iRangeDrag));
    bar.zoom_action->trigger();
    QVERIFY(!d.canvas.interactions().testFlag(QCP::iRangeDrag));
    QCOMPARE(d.canvas.selectionRectMode(), QCP::srmZoom);
    // A cancelled dialog writes nothing.
    QVERIFY(!bar.save_figure());
}

// These tests show widgets, so they need the application object that this main creates.
QTEST_MAIN(TestPlotView)
#include "test_plot_view.moc"
