#pragma once
// The engine's formula and custom-code services: the function catalogue, the
// evaluation of a formula on one row, the user's stored UDFs, sampling and
// running single steps (custom code included) on a frame.
#include "lumivorexcore/dataprep/LVXFunction.h"
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/fwd.h"

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace lumivorexcore {

class DataPrepC {
public:
    DataPrepC();

    // Matches of UDF calls in a formula: "UDF_NAME(" (the caller drops the
    // "(" and lower-cases the name).
    static const QRegularExpression UDF_FORMULA_REGEX;

    // The built-in catalogue.
    QList<LVXFunction> arr_f;
    // The stored UDFs as catalogue entries (category "UDF"), as of the last
    // populate_arr_udf_related().
    QList<LVXFunction> arr_udf;

    // Rebuilds arr_udf from the stored code: the entry's name is the
    // function's name upper-cased, its description the docstring without its
    // ":param" and ":return" lines, its parameters come from the signature
    // ("!" for one without a default, "*" for *args) with the ":param p:"
    // texts, and annotations give the types (int Integer, float Decimal, str
    // Text, bool Boolean, datetime DateTime, anything else Any). The code is
    // read, never run. A UDF whose code cannot be read is listed with the
    // reason as its description.
    void populate_arr_udf_related();

    // The formula's value on one 0-based row of `df`; `arr_used_udf` holds
    // the code of the UDFs the formula calls. With `warnings_as_errors` a
    // warning raised by a UDF during this evaluation fails it like an error
    // ("UserWarning: ..."); later evaluations are not affected. Throws on
    // failure.
    CellValue instant_eval(const QString& formula, const DataFramePtr& df, int64_t row,
                           const QStringList& arr_used_udf, bool warnings_as_errors = false) const;

    // A new frame of `sample_size` rows of `df` taken by `sampling_method`
    // ("TOP", "BOTTOM", "RANDOM" or "ALL", in any case; empty means "TOP").
    // No size takes every row. Throws UserError for an unknown method or a
    // negative size.
    static DataFramePtr sample(const DataFramePtr& df, const QString& sampling_method,
                               std::optional<int64_t> sample_size);
    // The frame that one step makes of `df` (custom code and formulas
    // included). Throws on failure, with the user's code error text for a
    // failure of the user's code.
    DataFramePtr run_step(const DataFramePtr& df, const Step& step) const;

    // "" when `code` defines exactly one top-level function whose name starts
    // with "udf_", else the complaint. The code is checked by Python's parser
    // in the worker; nothing of it runs. Code that does not parse throws
    // PythonError, whose text names the faulty line
    // ("SyntaxError: invalid syntax (<udf>, line 3)").
    static QString validate_udf(const QString& code);
    // The stored code of a UDF (name in either case), "" when there is none.
    static QString get_udf_code(const QString& name);
    // Stores a UDF, replacing an earlier one of that name. Throws UserError
    // for a name that is not "udf_..." or when it cannot be written.
    static void save_udf(const QString& name, const QString& code);
    // Removes a stored UDF; false when there was none.
    static bool delete_udf(const QString& name);

    // The formula builder's UDF tests run in one lasting namespace of the
    // Python worker, where definitions stay for later tests:
    // runs `code` there (throws PythonError when it fails) ...
    static void run_in_user_namespace(const QString& code);
    // ... and gives Python's str() of an expression evaluated there (throws
    // PythonError when it fails; its file is "<test>").
    static QString eval_in_user_namespace(const QString& expression);
};

} // namespace lumivorexcore
