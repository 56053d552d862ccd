#pragma once
#include "lumivorexcore/worksheet/StepExecutor.h"

namespace lumivorexcore {

// GROUP_BY: df.groupby(COLUMN_LIST, sort=True, dropna=True)
//   .agg(GROUP_BY_AGG_DICT).reset_index() with the column index flattened:
// the key columns first (rows in ascending key order, rows with a missing
// key left out), then one column per (column, code) in the dict's order,
// named "<column>_<code>". Codes: sum, mean, median, min, max, count, std,
// var, prod, skew, mad (see the source for each). Throws UserError for an
// empty key list or dict, an unknown column or code, a column that is not
// numeric, or a result name used twice.
StepOutcome group_by_step(const DataFramePtr& df, const Step& step);

} // namespace lumivorexcore
