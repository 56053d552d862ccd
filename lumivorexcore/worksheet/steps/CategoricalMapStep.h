#pragma once
#include "lumivorexcore/worksheet/StepExecutor.h"

namespace lumivorexcore {

// CATEGORICAL_MAP: df[col + "_" + COLUMN_SUFFIX] =
// df[col].astype("category").cat.codes: the code of each value in the
// ascending order of the distinct values (a category column keeps its own
// categories), -1 for a missing value, as int8 (int16, int32, int64 for
// more categories, like pandas). The new column follows the others, or
// replaces a column of that name in its place.
StepOutcome categorical_map_step(const DataFramePtr& df, const Step& step);

} // namespace lumivorexcore
