#pragma once
#include "lumivorexcore/worksheet/StepExecutor.h"

namespace lumivorexcore {

// ONE_HOT: pd.get_dummies(df, columns=[col], prefix=COLUMN_PREFIX): the
// column goes, and one uint8 column per distinct value follows the others,
// named prefix + "_" + the value's text, in ascending value order; 1 where
// the row holds that value, else 0 (a missing value gives a row of zeros).
// Throws UserError when a new name is already taken.
StepOutcome one_hot_step(const DataFramePtr& df, const Step& step);

} // namespace lumivorexcore
