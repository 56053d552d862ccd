#pragma once
// View state of a worksheet's columns and the statistics of one column.
#include <QMap>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <vector>

namespace lumivorexcore {

// How one frame column is shown in the grid. Entry i of a worksheet's list
// describes frame column i; over a list the view_index values are 0..n-1,
// each once. The workbench edits the fields of an entry in place (GUI
// thread); a refresh makes new entries.
struct ColViewStat {
    // Width of a column that has never been shown.
    static constexpr int DEFAULT_WIDTH = 100;

    QString col_name;
    int view_index = 0;     // grid column in which the frame column is shown
    bool is_selected = false;
    int select_order = -1;  // click order while selected, -1 otherwise
    bool is_hidden = false;
    int width = DEFAULT_WIDTH; // pixels, when the column was last visible

    bool operator==(const ColViewStat& o) const
    {
        return col_name == o.col_name && view_index == o.view_index && is_selected == o.is_selected &&
               select_order == o.select_order && is_hidden == o.is_hidden && width == o.width;
    }
    bool operator!=(const ColViewStat& o) const { return !(*this == o); }
};

using ColViewStatPtr = std::shared_ptr<ColViewStat>;
using ColViewStatList = std::vector<ColViewStatPtr>;

// Statistics of one numeric column: a histogram of ten equal bars over the
// values present (numpy.histogram's rule: the last bar includes its upper
// edge; a column of one distinct value v spans v - 0.5 .. v + 0.5) and
// pandas' describe() figures. A column holding an infinite value has the
// figures and no histogram.
struct ColStats {
    QString col_name;
    std::vector<int64_t> hist_values; // count of values in each bar; empty without a histogram
    std::vector<double> bin_edges;    // one more than the bars, ascending
    QString no_histogram;             // why there is no histogram; empty when there is one
    // "count", "mean", "std", "min", "25%", "50%", "75%", "max"; std is NaN
    // for a single value.
    QMap<QString, double> stats;
    // The least and greatest values of an integer column as it holds them
    // (exact beyond 2^53, where "min" and "max" are rounded); invalid for
    // other columns and where only the figures are known.
    QVariant min_value, max_value;
    // Of such a column beyond 2^53, the quartiles ("25%", "50%", "75%")
    // that land on a row, as that row holds them.
    QMap<QString, QVariant> exact_quartiles;
    // The exact sum of an integer column in decimal digits; empty for other
    // columns and where only the figures are known.
    QString exact_sum;
};

using ColStatsPtr = std::shared_ptr<const ColStats>;

} // namespace lumivorexcore
