#pragma once
// Evaluation of formulas over frames: one row at a time for the formula
// builder's live tests (instant_eval) and over a whole frame for the
// RUN_FORMULA step (apply_formula). Both compile the formula into one SQL
// expression over the frame's engine-made column names with the values
// bound, so instant_eval on row i equals row i of apply_formula's column.
//
// Calls of user-defined functions (UDF_...) are handed to the process-wide
// UdfCaller (the Python worker).
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/result/Err.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <memory>

namespace lumivorexcore {

// A formula that cannot be evaluated: `error_type` names the kind of
// problem the way Python does ("SyntaxError", "TypeError", "ValueError",
// "NameError", "KeyError", "IndexError", "OverflowError",
// "MissingParameterError", or the Python error a UDF raised); what() is
// the message for the user.
class FormulaError : public UserError {
public:
    FormulaError(const QString& error_type, const QString& msg) : UserError(msg), _type(error_type) {}
    const QString& error_type() const { return _type; }

private:
    QString _type;
};

// The error type name to show before a failed evaluation's message:
// FormulaError's error_type, "SyntaxError" for text that cannot be read,
// else the exception's type name.
QString formula_error_type(const std::exception_ptr& e);

// One user-defined function: its Python code and the function name it defines.
struct UdfDef {
    QString name; // the Python function name, e.g. "udf_double"
    QString code;
    // A warning the function raises fails the call like an error (for this
    // call only; nothing process-wide changes).
    bool warnings_as_errors = false;
};

// The UDFs defined by code texts (UDF_DEF_CODE_LIST); the name is read from
// the `def udf_...(` line. Texts without such a line are left out.
QList<UdfDef> udf_defs_from_code_list(const QStringList& code_list);

class UdfCaller {
public:
    virtual ~UdfCaller() = default;
    // Calls `udf` over aligned argument columns (one frame column per
    // argument, constants broadcast); returns a one-column frame of the same
    // row count. Throws UserError/LVXException with the Python error text.
    virtual DataFramePtr call_udf(const UdfDef& udf, const DataFramePtr& args) = 0;
};

// The process-wide UDF caller; null until the Python worker registers one.
void set_udf_caller(std::shared_ptr<UdfCaller> caller);
std::shared_ptr<UdfCaller> udf_caller();

// The formula's value on one 0-based row of `df`. Throws UserError (or
// ExprParseError) with a message naming the error type on failure.
CellValue instant_eval(const QString& formula, const DataFramePtr& df, int64_t row,
                       const QList<UdfDef>& arr_used_udf);

// Throws FormulaError (as apply_formula would) for a formula that cannot run
// over `df`: a syntax error, an unknown function or column, a wrong argument
// count or type, a missing parameter. Runs nothing: no statistics, no UDF.
void check_formula(const QString& formula, const DataFramePtr& df, const QList<UdfDef>& udfs);

// `df` with the formula's column added as `new_column_name` (replacing an
// existing column of that name in place). Throws UserError on failure.
// With `dates_out_of_range`, sets it to the number of rows where a date the
// formula makes (DATE, ADD_DAYS) lies outside pandas' range and is missing.
DataFramePtr apply_formula(const DataFramePtr& df, const QString& new_column_name, const QString& formula,
                           const QList<UdfDef>& udfs, int64_t* dates_out_of_range = nullptr);

} // namespace lumivorexcore
