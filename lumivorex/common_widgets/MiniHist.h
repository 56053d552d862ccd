#pragma once
#include "lumivorex/common_widgets/MiniHistChartView.h"
#include "lumivorex/shared/NumberFormatUtil.h"

#include <QPair>
#include <QVariant>
#include <QVector>
#include <QWidget>

#include <cstdint>
#include <vector>

class AppState;
class QGridLayout;
class QHBoxLayout;
class QLabel;

// The statistics strip of one numeric column in the worksheet tool bar: a
// small bar chart between two grids of three caption/value label pairs
// (minimum, quartiles, maximum and mean). GUI thread only.
class MiniHist : public QWidget {
    Q_OBJECT

public:
    // A caption and its value: a double (formatted compactly), or anything
    // else, written as its plain text.
    using LabelAndValue = QPair<QString, QVariant>;

    explicit MiniHist(QWidget* parent, MiniHistChartView::ClickHandler on_lvx_click_handler = nullptr,
                      AppState* bench_state = nullptr);

    // Shows one column's histogram and statistics. A histogram whose values all
    // lie in its first and last bars is shown as those two bars, one whose
    // values all lie in its sixth bar as that one bar; the labels take the
    // layout of the bars that remain. Throws lumivorexcore::LVXException for an
    // empty histogram or too few edges; the labels and the size then keep what
    // they showed (the chart may already show the new bars). The least and
    // greatest values and the quartiles are shown as given: an integer
    // exactly, a double compactly, or, for a column of integers
    // (`of_integers`), a double beyond 2^53 as the digits it holds marked
    // "\u2248"; a value wider than its share of the width is cut after the
    // digits that fit with an ellipsis, whole in its tool tip.
    void update_stats(std::vector<int64_t> hist_values, std::vector<double> bin_edges, int64_t hist_val_total_count,
                      const QVariant& min_val, const QVariant& p25_val, const QVariant& p50_val,
                      const QVariant& p75_val, const QVariant& max_val, double avg_val, double std_val,
                      bool of_integers = false);

    // Has no effect: the chart's animation stays as the chart view sets it.
    void set_chart_animation(bool animated);

    AppState* bench_state = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QGridLayout* gridLayoutLeft = nullptr;
    QLabel* left1Label = nullptr;
    QLabel* left1ValueLabel = nullptr;
    QLabel* left2Label = nullptr;
    QLabel* left2ValueLabel = nullptr;
    QLabel* left3Label = nullptr;
    QLabel* left3ValueLabel = nullptr;
    MiniHistChartView* lvx_stats_chart_view = nullptr;
    QGridLayout* gridLayoutRight = nullptr;
    QLabel* right1Label = nullptr;
    QLabel* right1ValueLabel = nullptr;
    QLabel* right2Label = nullptr;
    QLabel* right2ValueLabel = nullptr;
    QLabel* right3Label = nullptr;
    QLabel* right3ValueLabel = nullptr;
    NumberFormatUtil lvx_number_format_util{true};

private:
    // Writes six pairs into the six label pairs: left top to bottom, then
    // right top to bottom, each value cut to what the widget's `width`
    // leaves it.
    void _update_bucket_labels(const QVector<LabelAndValue>& arr_label_and_value, int width);

    bool _of_integers = false; // of the figures shown
};
