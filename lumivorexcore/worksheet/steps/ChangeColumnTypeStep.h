#pragma once
#include "lumivorexcore/worksheet/StepExecutor.h"

namespace lumivorexcore {

// CHANGE_COLUMN_TYPE: converts COLUMN_NAME to COLUMN_TYPE ("Text",
// "Integer", "Decimal", "Date Time" or "Boolean") in place. Missing values
// stay missing. What happens to a value that does not convert depends on the
// type (see the source); a failed conversion throws UserError and leaves the
// frame as it was.
StepOutcome change_column_type_step(const DataFramePtr& df, const Step& step);

} // namespace lumivorexcore
