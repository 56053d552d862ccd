#pragma once
// The histogram of a numeric column, as numpy.histogram(values, bins) draws
// it: equal bars from the smallest to the largest value present, a column of
// one distinct value v spanning v - 0.5 .. v + 0.5, the last bar keeping its
// upper edge; integers that all round to one double go to their bars by
// exact arithmetic (one such value to the bar a single value fills). The column statistics and the data profile both draw it.
#include "lumivorexcore/fwd.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace lumivorexcore {

struct ColumnHistogram {
    static constexpr int BINS = 10;

    std::vector<double> edges;   // one more than the bars, ascending; empty when there is none
    std::vector<int64_t> counts; // values in each bar
    QString none_reason;         // why there is none; empty when there is one

    // The histogram of column `col` of `df`, whose smallest and largest
    // values present are `min` and `max`. An infinite bound gives none (as
    // numpy refuses an infinite range), with the reason. Throws UserError
    // when the query fails.
    static ColumnHistogram of(const DataFrame& df, int col, double min, double max, int bins = BINS);
};

} // namespace lumivorexcore
