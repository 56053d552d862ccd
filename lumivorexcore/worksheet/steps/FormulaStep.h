#pragma once
// RUN_FORMULA: adds the column NEW_COLUMN_NAME computed by
// FORMULA_EXPRESSION, with the user-defined functions whose code
// UDF_DEF_CODE_LIST holds; an existing column of that name is replaced in
// place.
#include "lumivorexcore/worksheet/StepExecutor.h"

namespace lumivorexcore {

// Throws FormulaError (a UserError) for an empty formula or column name and
// for a formula that cannot be read or evaluated over `df`.
StepOutcome run_formula_step(const DataFramePtr& df, const Step& step);

} // namespace lumivorexcore
