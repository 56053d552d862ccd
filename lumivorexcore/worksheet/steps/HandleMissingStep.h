#pragma once
// HANDLE_MISSING: fills or drops the missing values of some columns.
#include "lumivorexcore/worksheet/StepExecutor.h"

#include <optional>
#include <vector>

namespace lumivorexcore {

// Applies HANDLE_MISSING_TECHNIQUE to the COLUMN_LIST columns (an empty list:
// every column):
// - "delete": drops the rows with a missing value in any of them.
// - "average", "minimum", "maximum": fills the numeric columns with their
//   mean, smallest or largest value; other columns stay as they are.
// - "custom": fills with HANDLE_MISSING_CUSTOM_VALUE (text) converted to each
//   column's type; a text that does not convert throws UserError naming the
//   column.
// - "polynomial": a quadratic spline through the present values of each
//   numeric column, by row position, fills the gaps between them; leading and
//   trailing gaps stay missing.
StepOutcome handle_missing_step(const DataFramePtr& df, const Step& step);

// The quadratic interpolating spline through (x[i], y[i]) (x strictly
// increasing, at least 3 points) with knots at the ends and at the midpoints
// of the inner intervals, evaluated at `at`; points outside [x0, xn] give
// nothing.
std::vector<std::optional<double>> quadratic_spline(const std::vector<double>& x, const std::vector<double>& y,
                                                    const std::vector<double>& at);

} // namespace lumivorexcore
