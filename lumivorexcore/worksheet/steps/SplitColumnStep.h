#pragma once
#include "lumivorexcore/worksheet/StepExecutor.h"

namespace lumivorexcore {

// SPLIT_COLUMN: splits the text of COLUMN_NAME on the literal SPLIT_USING
// wherever it occurs (NUMBER_OF_SPLITS -1: no limit), as
// df.join(df[col].str.split(delim, n=-1, expand=True, regex=False)) does:
// the column stays, and k new text columns named "0".."k-1" follow the
// others, k being the largest number of parts of any value. Shorter values
// leave their last columns missing; a missing value gives missing parts.
// Throws UserError for an empty delimiter, a limit, a column that does not
// hold text, or a new name that is already taken (as pandas' join does).
StepOutcome split_column_step(const DataFramePtr& df, const Step& step);

} // namespace lumivorexcore
