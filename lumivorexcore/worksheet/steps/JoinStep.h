#pragma once
// JOIN: merges the frame (the left side) with another worksheet's data.
#include "lumivorexcore/worksheet/StepExecutor.h"

namespace lumivorexcore {

// pandas' merge(right, how=JOIN_TECHNIQUE, left_on=LEFT_KEY_COLUMN_NAME,
// right_on=RIGHT_KEY_COLUMN_NAME, suffixes=("", JOIN_SUFFIX_FOR_OVERLAP),
// indicator=JOIN_SUMMARY_COLUMN):
// - The right side is CONN_CONF: an in-memory frame or a local file.
// - "left", "inner", "outer" match rows whose keys are equal; missing keys
//   match each other. "cross" pairs every left row with every right row and
//   ignores the keys.
// - Rows: "left" and "cross" in left order (matches in right order); "inner"
//   and "outer" grouped by key in the order the keys first appear in the
//   left frame, then ("outer") the right-only keys in right order.
// - Columns: the left ones, then the right ones; when both keys have the same
//   name only one key column stays. Right columns whose names the left side
//   also has take the suffix. The summary column "_merge" (a category of
//   "left_only", "right_only", "both") comes last.
// Throws UserError for unknown techniques, missing or incompatible key
// columns, overlapping names without a suffix, a suffix that makes two
// columns of one name, an existing "_merge" column with the summary, and a
// right side that cannot be read here.
StepOutcome join_step(const DataFramePtr& left, const Step& step);

} // namespace lumivorexcore
