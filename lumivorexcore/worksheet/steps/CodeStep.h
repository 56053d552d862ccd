#pragma once
// RUN_CODE: runs the user's Python function over the frame.
#include "lumivorexcore/worksheet/StepExecutor.h"

#include <QString>

namespace lumivorexcore {

// The code text of a RUN_CODE step: CODE_BLOCK itself, or, when
// CODE_BLOCK_IS_ENCODED is true, the UTF-8 text whose Base64 form it holds.
// Throws UserError for Base64 or UTF-8 that cannot be read.
QString code_step_code(const Step& step);

// Calls the function that the code defines (Step::get_method_name_in_code)
// with the frame as a pandas DataFrame in the Python worker; the frame it
// returns is the result. What the code printed goes to `printed` when given
// (when the code fails, the error text ends with it instead). Throws UserError when the code defines no usable
// function or the function returns no DataFrame, PythonError with Python's
// error text (faulty line included) when the code fails.
StepOutcome run_code_step(const DataFramePtr& df, const Step& step, QString* printed = nullptr);

} // namespace lumivorexcore
