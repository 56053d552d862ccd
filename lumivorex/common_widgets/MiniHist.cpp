/*
 * Lays out a bar chart between two grids of labels and fills them from one histogram and its
 * statistics. update_stats first shortens the histogram where its samples sit only in the outer
 * bars or only in the sixth, hands the result to the chart view, then picks a label layout by the
 * number of bars left. That layout is a list of six pairs, which _update_bucket_labels writes by
 * position into the labels made once in the constructor.
 */
#include "lumivorex/common_widgets/MiniHist.h"

#include "lumivorex/shared/AppDef.h"

#include "lumivorexcore/result/Err.h"

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include <QFontMetrics>
#include <algorithm>
#include <array>

using lumivorexcore::LVXException;

MiniHist::MiniHist(QWidget* parent, MiniHistChartView::ClickHandler on_lvx_click_handler, AppState* bench_state_)
    : QWidget(parent)
{
    QFont label_font;
    if (label_font.pointSize() > 0) // a font sized in pixels is kept as it is
        label_font.setPointSize(label_font.pointSize() - 1);

    // Has to be set before the chart view is built below, which is handed this member and picks
    // its dark or light background from it.
    bench_state = bench_state_;

    horizontalLayout = new QHBoxLayout(this);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setContentsMargins(0, 0, 0, 0);

    QSizePolicy label_policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    label_policy.setHorizontalStretch(0);
    label_policy.setVerticalStretch(0);
    label_policy.setHeightForWidth(false);

    // Three rows of a name label and a value label: "<side>1Label",
    // "<side>1ValueLabel", ... "<side>3ValueLabel".
    auto make_grid = [&](const QString& name, const QString& side, QLabel** labels[6]) {
        auto* grid = new QGridLayout();
        grid->setObjectName(name);
        grid->setSizeConstraint(QLayout::SetFixedSize);
        // Even numbers are captions, odd ones values, two to a row: i = 3 gives row 1, column 1
        // and, on the left, the name "left2ValueLabel".
        for (int i = 0; i < 6; ++i) {
            auto* label = new QLabel(this);
            *labels[i] = label;
            label->setObjectName(side + QString::number(i / 2 + 1) +
                                 (i % 2 ? QStringLiteral("ValueLabel") : QStringLiteral("Label")));
            label->setSizePolicy(label_policy);
            label->setFont(label_font);
            grid->addWidget(label, i / 2, i % 2, 1, 1);
        }
        return grid;
    };

    // Holds the addresses of the member pointers, so that make_grid can store its new labels in
    // them. The position in the array alone decides a label's place and name.
    QLabel** left[6] = {&left1Label, &left1ValueLabel, &left2Label, &left2ValueLabel, &left3Label, &left3ValueLabel};
    gridLayoutLeft = make_grid(QStringLiteral("gridLayoutLeft"), QStringLiteral("left"), left);
    horizontalLayout->addLayout(gridLayoutLeft);

    lvx_stats_chart_view = new MiniHistChartView(new QtCharts::QChart(), this, std::move(on_lvx_click_handler),
                                                 bench_state);
    lvx_stats_chart_view->setMaximumSize(AppDef::M_HIST_MAX_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    lvx_stats_chart_view->setMinimumSize(AppDef::M_HIST_MIN_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    lvx_stats_chart_view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    lvx_stats_chart_view->setRenderHint(QPainter::Antialiasing);
    lvx_stats_chart_view->setViewportMargins(0, 0, 0, 0);
    lvx_stats_chart_view->setContentsMargins(0, 0, 0, 0);
    horizontalLayout->addWidget(lvx_stats_chart_view);

    QLabel** right[6] = {&right1Label, &right1ValueLabel, &right2Label,
                         &right2ValueLabel, &right3Label, &right3ValueLabel};
    gridLayoutRight = make_grid(QStringLiteral("gridLayoutRight"), QStringLiteral("right"), right);
    horizontalLayout->addLayout(gridLayoutRight);
}

void MiniHist::update_stats(std::vector<int64_t> hist_values, std::vector<double> bin_edges,
                            int64_t hist_val_total_count, const QVariant& min_val, const QVariant& p25_val,
                            const QVariant& p50_val, const QVariant& p75_val, const QVariant& max_val, double avg_val,
                            double std_val, bool of_integers)
{
    if (hist_values.empty())
        throw LVXException(QStringLiteral("The histogram has no values"));

    // Every value in the first or the last bar: show just those two.
    if (hist_values.front() + hist_values.back() == hist_val_total_count) {
        if (bin_edges.size() < 2)
            throw LVXException(QStringLiteral("The histogram has too few edges"));
        // Counts {7, 0, 0, 3} with a total of 10 and edges {1, 2, 3, 4, 5} become {7, 3} and {1,
        // 2, 5}. The chart labels bar 1 with element 2, so the last edge must end up third.
        hist_values = {hist_values.front(), hist_values.back()};
        bin_edges = {bin_edges[0], bin_edges[1], bin_edges.back()};
    } else if (hist_values.size() >= 6 && hist_values[5] == hist_val_total_count) {
        // Every value in the sixth bar (a single distinct value): show that bar.
        if (bin_edges.size() < 7)
            throw LVXException(QStringLiteral("The histogram has too few edges"));
        // Element 0 is now the sixth bar's lower edge: with ten bars from 6.5 to 7.5 that is 7.
        // With exactly six bars the test above applies instead, since the sixth is also the last.
        hist_values = {hist_values[5]};
        bin_edges = {bin_edges[5], bin_edges[6]};
    }

    lvx_stats_chart_view->update_chart(hist_values, bin_edges, hist_val_total_count, avg_val, std_val, of_integers);

    const QString blank = QStringLiteral(" ");
    const size_t count = hist_values.size();
    QVector<LabelAndValue> labels;
    if (count > 2) {
        labels = {{QStringLiteral("Min"), min_val},
                  {QStringLiteral("25%"), p25_val},
                  {QStringLiteral("50%"), p50_val},
                  {QStringLiteral("75%"), p75_val},
                  {QStringLiteral("Max"), max_val}};
        // The mean among the quartiles, so both columns read in rising order.
        int avg_pos = 4;
        // A mean equal to a quartile goes after it, and one that is not a number fails each test
        // and stays at 4. With quartiles 2, 5 and 9 and a mean of 5 the position is 3: Min, 25%,
        // 50% on the left, Avg, 75%, Max on the right.
        if (avg_val < p25_val.toDouble())
            avg_pos = 1;
        else if (avg_val < p50_val.toDouble())
            avg_pos = 2;
        else if (avg_val < p75_val.toDouble())
            avg_pos = 3;
        labels.insert(avg_pos, {QStringLiteral("Avg"), avg_val});
    } else if (count == 2) {
        if (bin_edges.size() < 3)
            throw LVXException(QStringLiteral("The histogram has too few edges"));
        // The outer edges are the least and greatest values: shown as given.
        auto bound = [](const QVariant& value, double edge) {
            // Keeps an integer exact where the edge is only its rounded double: 9007199254740993
            // converts to 9007199254740992.0, equals that edge, and is shown with its own digits.
            return value.toDouble() == edge ? value : QVariant(edge);
        };
        // The greatest value goes in the top left row and the least in the bottom one, because
        // horizontal bars stack upwards from bar 0.
        labels = {{blank, bound(max_val, bin_edges[2])},
                  {blank, blank},
                  {blank, bound(min_val, bin_edges[0])},
                  {blank, QString()},
                  {QStringLiteral("Avg"), avg_val},
                  {blank, blank}};
    } else {
        if (bin_edges.empty())
            throw LVXException(QStringLiteral("The histogram has too few edges"));
        // One value: as given where it is one; else integers that round to
        // one double, shown as that double.
        const QVariant one = min_val == max_val ? min_val : QVariant(bin_edges[0]);
        labels = {{blank, blank}, {QString(), one},    {blank, blank},
                  {blank, blank}, {blank, blank}, {blank, blank}};
    }

    // With two bars the middle left row is hidden, leaving the greatest and least values beside
    // their bars. The other layouts must show it again, since the labels are reused; a single
    // value stands in that very row.
    const bool middle_left_visible = count != 2;
    left2Label->setVisible(middle_left_visible);
    left2ValueLabel->setVisible(middle_left_visible);

    const int width = count > 2 ? AppDef::M_HIST_WITH_LABELS_MAX_WIDTH
                                : int(AppDef::M_HIST_WITH_LABELS_MAX_WIDTH / 1.25);
    // _update_bucket_labels reads this flag, so it has to be set before the call.
    _of_integers = of_integers;
    _update_bucket_labels(labels, width);
    setMaximumSize(width, AppDef::M_HIST_MIN_MAX_HEIGHT);
}

void MiniHist::set_chart_animation(bool /*animated*/) {}

void MiniHist::_update_bucket_labels(const QVector<LabelAndValue>& arr_label_and_value, int width)
{
    // Each side's share of the width beside the narrowest chart: its widest
    // caption, the spacing, and the room left for a value.
    const QFontMetrics metrics(left1ValueLabel->font());
    int caption = 0;
    for (const LabelAndValue& item : arr_label_and_value)
        caption = std::max(caption, metrics.horizontalAdvance(item.first));
    const int spacing = std::max(0, gridLayoutLeft->horizontalSpacing()) + std::max(0, horizontalLayout->spacing());
    // With a width of 500, a chart minimum of 200, a caption of 30 and a spacing of 10, the room
    // is 300 / 2 - 30 - 10 = 110 pixels. The lower limit keeps space for a digit and the ellipsis
    // when the captions leave less.
    const int room = std::max(metrics.horizontalAdvance(QStringLiteral("0...")),
                              (width - AppDef::M_HIST_MIN_WIDTH) / 2 - caption - spacing);
    const std::array<std::pair<QLabel*, QLabel*>, 6> pairs{{{left1Label, left1ValueLabel},
                                                            {left2Label, left2ValueLabel},
                                                            {left3Label, left3ValueLabel},
                                                            {right1Label, right1ValueLabel},
                                                            {right2Label, right2ValueLabel},
                                                            {right3Label, right3ValueLabel}}};
    for (size_t i = 0; i < pairs.size(); ++i) {
        const LabelAndValue& item = arr_label_and_value.at(int(i));
        pairs[i].first->setText(item.first);
        const QVariant& value = item.second;
        const QString text = value.userType() == QMetaType::Double || value.userType() == QMetaType::Float
                                 ? lvx_number_format_util.format_figure(value, _of_integers)
                                 : value.toString();
        // A value too wide is cut after the digits that fit, with an
        // ellipsis, never shown as another number; the tool tip holds it.
        const QString shown = metrics.elidedText(text, Qt::ElideRight, room);
        pairs[i].second->setText(shown);
        // Cleared when the whole text fits, or the tool tip of an earlier column would remain.
        pairs[i].second->setToolTip(shown == text ? QString() : text);
    }
}
