#pragma once
#include "lumivorex/shared/NumberFormatUtil.h"

#include <QtCharts/QAbstractBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class AppState;

// The bar chart of the mini histogram: one bar per histogram value, vertical
// bars from three values on, horizontal ones below. A press on a bar runs the
// click handler, which reads current_series_pos, series and bin_edges; moving
// the pointer over a bar shows its range (or value), count and share of all
// samples in a tool tip.
//
// With three values or more bin_edges holds the n + 1 bar edges; with fewer it
// holds value labels: bar 0 shows element 0, bar i > 0 element i + 1.
// current_series_pos is the bar under the last press or pointer movement: a bar
// index from 0 to n - 1, or -1 / n for a point before / past the bars.
// GUI thread only.
class MiniHistChartView : public QtCharts::QChartView {
    Q_OBJECT

public:
    using ClickHandler = std::function<void()>;

    // Takes ownership of `chart`. The dark look (no background) is chosen once,
    // from bench_state's is_dark_mode; without a state the chart is light.
    MiniHistChartView(QtCharts::QChart* chart, QWidget* parent, ClickHandler on_lvx_click_handler,
                      AppState* bench_state = nullptr);

    // The bar under current_series_pos while it is one of the chart's bars
    // (none for a point before or past them): its index, the number of
    // bin_edges and whether the bars are vertical (three values or more).
    struct PressedBar {
        int pos = 0;
        int edge_count = 0;
        bool bar_graph = false;
    };
    std::optional<PressedBar> pressed_bar() const;
    // The bin_edges element that the pressed bar's low (or high) quick filter
    // compares with; none off the bars.
    std::optional<double> filter_edge(bool low) const;

    // The owner sets the view's margins.
    using QtCharts::QChartView::setViewportMargins;

    // Replaces the bars (and series) with those of `hist_values`. Edges of
    // a column of integers (`of_integers`) beyond 2^53 show in tool tips as
    // the digits their doubles hold, marked "\u2248".
    void update_chart(const std::vector<int64_t>& hist_values, const std::vector<double>& bin_edges,
                      int64_t hist_val_total_count, double avg_val, double std_val, bool of_integers = false);

    std::vector<double> bin_edges{-1};
    std::vector<int64_t> hist_values{-1};
    int64_t hist_val_total_count = -1;
    double avg_val = -1.0;
    double std_val = -1.0;
    bool of_integers = false;
    ClickHandler on_lvx_click_handler;
    AppState* bench_state = nullptr;
    int current_series_pos = 0;
    // Owned by `series`, which the chart owns.
    QtCharts::QBarSet* bar_set = nullptr;
    QtCharts::QAbstractBarSeries* series = nullptr;
    NumberFormatUtil lvx_number_format_util;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    // Stores and returns the index of the bar under `pos` (view coordinates).
    int _bar_at(const QPoint& pos);
    QString _tool_tip_text(int i) const;
};
