#pragma once
// Calls of user-defined functions in formulas, run by the Python worker.
#include "lumivorexcore/dataprep/FormulaEngine.h"

namespace lumivorexcore {

class PyUdfCaller : public UdfCaller {
public:
    // The function is called once with whole columns (pandas Series) when it
    // takes them and gives back a column of the same length; otherwise once
    // per row with plain Python values (a missing value is NaN in a float
    // column, as pandas passes it, and None otherwise).
    DataFramePtr call_udf(const UdfDef& udf, const DataFramePtr& args) override;
};

// Makes a PyUdfCaller the formula engine's UDF caller, once. Starts no
// process: the worker starts at the first UDF call.
void install_python_udf_caller();

} // namespace lumivorexcore
