/*
 * Draws the bars and turns pointer positions into bar numbers, tool tips and filter values.
 * update_chart stores a copy of the data and builds a new series whose type, vertical or
 * horizontal, decides how pressed_bar and filter_edge read bin_edges. Both mouse handlers find
 * their bar through _bar_at, which leaves it in current_series_pos; pressed_bar and filter_edge
 * work from that stored position, so a later pointer movement can change their answer.
 */
#include "lumivorex/common_widgets/MiniHistChartView.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/shared/AppDef.h"

#include <QtCharts/QBarSeries>
#include <QtCharts/QHorizontalBarSeries>

#include <QColor>
#include <QGraphicsLayout>
#include <QMouseEvent>
#include <QToolTip>

#include <cmath>
#include <cstdio>

using namespace QtCharts;

namespace {

const QString BAR_SET_LABEL = QStringLiteral("LVXBarSet");

// 100 * count / total rounded to one decimal (exact halves to even), in the
// shortest general form: "12.5", "100", "0", "33.3".
QString share_text(int64_t count, int64_t total)
{
    const double share = total != 0 ? 100.0 * double(count) / double(total) : 0.0;
    if (!std::isfinite(share))
        return QString::number(share);
    // printf rounds the exact binary value, ties to even.
    char buffer[400];
    // The largest finite double has 309 digits before the point, so the buffer is long enough. 1
    // of 16 is 6.25, an exact tie, and gives "6.2"; 1 of 3000 gives "0.0", which the last line
    // shortens to "0".
    std::snprintf(buffer, sizeof(buffer), "%.1f", share);
    return QString::number(std::strtod(buffer, nullptr), 'g', 6);
}

} // namespace

MiniHistChartView::MiniHistChartView(QChart* chart_, QWidget* parent, ClickHandler on_lvx_click_handler_,
                                     AppState* bench_state_)
    : QChartView(chart_, parent), on_lvx_click_handler(std::move(on_lvx_click_handler_)), bench_state(bench_state_)
{
    setToolTipDuration(AppDef::M_HIST_TOOL_TIP_DURATION);

    QChart* c = chart();
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    c->setSizePolicy(policy);
    c->setMaximumSize(AppDef::M_HIST_MAX_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    c->setMinimumSize(AppDef::M_HIST_MIN_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);

    c->setAnimationOptions(QChart::AllAnimations);
    c->legend()->hide();

    if (bench_state && bench_state->is_dark_mode) {
        c->setBackgroundVisible(false);
        c->setBackgroundBrush(QColor(QStringLiteral("transparent")));
    } else {
        c->setBackgroundVisible(true);
        c->setBackgroundBrush(QColor(QStringLiteral("White")));
    }

    c->setMargins(QMargins(0, 0, 0, 0));
    c->setContentsMargins(0, 0, 0, 0);
    c->setWindowFrameMargins(0, 0, 0, 0);
    c->layout()->setContentsMargins(0, 0, 0, 0);

    // An empty series is added at once, so that the first update_chart has one to remove and
    // pressed_bar has a type to test.
    bar_set = new QBarSet(BAR_SET_LABEL);
    series = new QBarSeries();
    series->append(bar_set);
    c->addSeries(series);
}

void MiniHistChartView::update_chart(const std::vector<int64_t>& hist_values_, const std::vector<double>& bin_edges_,
                                     int64_t hist_val_total_count_, double avg_val_, double std_val_, bool of_integers_)
{
    of_integers = of_integers_;
    hist_values = hist_values_;
    bin_edges = bin_edges_;
    hist_val_total_count = hist_val_total_count_;
    avg_val = avg_val_;
    std_val = std_val_;

    QChart* c = chart();
    // removeSeries hands ownership back to the caller, so without the delete below each update
    // would leak a series.
    c->removeSeries(series);
    delete series; // with its bar set

    bar_set = new QBarSet(BAR_SET_LABEL);
    for (int64_t value : hist_values)
        bar_set->append(qreal(value));

    if (hist_values.size() >= 3)
        series = new QBarSeries();
    else
        series = new QHorizontalBarSeries();

    c->setMaximumSize(AppDef::M_HIST_MAX_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    series->append(bar_set);
    c->addSeries(series);
}

std::optional<MiniHistChartView::PressedBar> MiniHistChartView::pressed_bar() const
{
    const int p = current_series_pos;
    const int n = static_cast<int>(bin_edges.size());
    const bool bar_graph = qobject_cast<QtCharts::QBarSeries*>(series) != nullptr;
    // Eleven edges make ten vertical bars; horizontal bars number two from three elements on,
    // otherwise one. The stored position is checked against the present edges because an update
    // may have left fewer bars since it was set.
    const int bar_count = bar_graph ? n - 1 : (n >= 3 ? 2 : 1);
    if (p < 0 || p >= bar_count || n < 2)
        return std::nullopt;
    return PressedBar{p, n, bar_graph};
}

std::optional<double> MiniHistChartView::filter_edge(bool low) const
{
    const std::optional<PressedBar> bar = pressed_bar();
    if (!bar)
        return std::nullopt;
    const int p = bar->pos;
    std::size_t i = 0;
    // An outermost vertical bar gives its inner edge whichever side is asked for. With eleven
    // edges, bar 0 gives element 1, bar 9 element 9, and bar 4 element 4 for low or 5 for high. Of
    // two horizontal bars, bar 1 gives element 2.
    if (!bar->bar_graph)
        i = p == 0 ? 0 : std::size_t(p) + 1;
    else if (p == 0)
        i = 1;
    else if (p + 2 == bar->edge_count)
        i = std::size_t(p);
    else
        i = low ? std::size_t(p) : std::size_t(p) + 1;
    if (i >= bin_edges.size())
        return std::nullopt;
    return bin_edges[i];
}

int MiniHistChartView::_bar_at(const QPoint& pos)
{
    const QPointF value = chart()->mapToValue(QPointF(pos));
    // Bars stand at the whole coordinates 0, 1, 2... of the category axis.
    const double coord = series->type() == QAbstractSeries::SeriesTypeBar ? value.x() : value.y();
    const int n = int(hist_values.size());
    // Anything before the first bar counts as -1, anything past the last as n,
    // so the index always fits an int and names a bar only when in range.
    int index = -1;
    if (std::isfinite(coord)) {
        // 2.4 names bar 2, and -0.4 rounds to negative zero, which still passes the test against 0
        // and names bar 0; -0.6 rounds to -1 and stays before the bars.
        const double nearest = std::nearbyint(coord); // halves to even
        if (nearest >= double(n))
            index = n;
        else if (nearest >= 0.0)
            index = int(nearest);
    }
    // Stored even off the bars, so that pressed_bar then reports none instead of the last bar
    // touched.
    current_series_pos = index;
    return index;
}

QString MiniHistChartView::_tool_tip_text(int i) const
{
    const auto& fmt = lvx_number_format_util;
    const size_t at = size_t(i);
    const QString count = fmt.format_number(QVariant::fromValue<qint64>(hist_values.at(at)));
    const QString share = share_text(hist_values.at(at), hist_val_total_count);

    if (hist_values.size() >= 3) {
        // The last bar alone includes its upper edge: with ten bars and eleven edges, i = 9 gives
        // 9 + 2 = 11 and so the "at most" sign.
        const QString upper_sign =
            size_t(i) + 2 == bin_edges.size() ? QStringLiteral("&le;") : QStringLiteral("&lt;");
        return QStringLiteral("<b>&ge;") + fmt.format_figure(bin_edges.at(at), of_integers)
               + QStringLiteral("</b> to <b>") + upper_sign + fmt.format_figure(bin_edges.at(at + 1), of_integers)
               + QStringLiteral("</b> <br><b>") + count
               + QStringLiteral("</b> samples, <b>") + share + QStringLiteral("%</b> ");
    }
    const double label = i == 0 ? bin_edges.at(0) : bin_edges.at(at + 1);
    return QStringLiteral("<b>") + fmt.format_figure(label, of_integers) + QStringLiteral("</b> has <b>") + count
           + QStringLiteral("</b> samples <b>") + share + QStringLiteral("%</b>");
}

void MiniHistChartView::mousePressEvent(QMouseEvent* event)
{
    // Without a handler the press ends before _bar_at runs, so the stored position stays as it
    // was.
    if (!on_lvx_click_handler)
        return;
    const int i = _bar_at(event->pos());
    if (i < 0 || i + 1 > int(hist_values.size()))
        return;
    on_lvx_click_handler();
}

void MiniHistChartView::mouseMoveEvent(QMouseEvent* event)
{
    const int i = _bar_at(event->pos());
    if (i < 0 || i + 1 > int(hist_values.size())) {
        // Clears the stored text as well as the visible tip, so that a later hover does not bring
        // back the last bar's figures from this widget.
        setToolTip(QString());
        QToolTip::hideText();
        return;
    }
    const QString text = _tool_tip_text(i);
    QToolTip::showText(mapToGlobal(event->pos()), text);
    setToolTip(text);
    chart()->setToolTip(text);
}
