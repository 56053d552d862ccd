#pragma once
// RUN_FILTER: keeps the rows for which FILTER_EXPRESSION holds.
#include "lumivorexcore/worksheet/StepExecutor.h"

namespace lumivorexcore {

// The rows of `df` for which the step's filter expression holds, in frame
// order. Throws ExprParseError or UserError for an expression that cannot
// be read or does not fit the frame.
StepOutcome run_filter_step(const DataFramePtr& df, const Step& step);

} // namespace lumivorexcore
