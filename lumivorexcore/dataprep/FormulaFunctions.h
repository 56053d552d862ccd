#pragma once
// Inner part of the formula engine: the value kinds a formula expression
// gives, and how each built-in function turns into SQL. Used by
// FunctionCatalog.cpp (the functions) and FormulaEngine.cpp (the compiler).
#include "lumivorexcore/dataprep/LVXFunction.h"
#include "lumivorexcore/frame/FrameValue.h"

#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace lumivorexcore {
namespace formula {

// The kind of value of an expression; Null is a missing value of no kind.
enum class FType { Null, Int, Float, Bool, Text, Date, Dur };

// The formula type name of a kind ("Integer", "Decimal", ...).
QString type_name(FType t);
// The SQL type that holds a kind.
QString sql_type(FType t);
// The kind of a frame column type.
FType type_of_dtype(const QString& dt);
// Numbers: integers, decimals and booleans (True counts as 1).
inline bool is_number(FType t) { return t == FType::Int || t == FType::Float || t == FType::Bool; }

// A compiled expression.
struct FVal {
    QString sql;
    FType type = FType::Null;
    QString source;          // the formula text it came from, for messages
    bool is_literal = false; // a number or text written in the formula
    CellValue literal;       // its value
    // Of an Int, what numpy takes it for: uint64 (a column of that type or a
    // literal past int64), or signed (a column of a signed type, a negative
    // literal); a literal of 0 to 2^63-1 is neither.
    bool u64 = false;
    bool signed_int = false;
};

// numpy works a uint64 and a signed integer out in float64: the kind two
// numbers meet as (an arithmetic operator, a comparison).
FType meeting_type(const FVal& a, const FVal& b);

// What a function's SQL builder may ask of the compiler.
class Emitter {
public:
    virtual ~Emitter() = default;
    // A placeholder bound to `v`, cast to `type`.
    virtual QString bind(const CellValue& v, FType type) = 0;
    // The value of the SQL aggregate `aggregate` (over argument expressions)
    // computed over the whole frame; none where it cannot be (an argument
    // calling a user-defined function).
    virtual std::optional<CellValue> whole_frame_value(const QString& aggregate) = 0;
    // `lost` holds on the rows where a date the call makes lies outside
    // pandas' range, and so is missing: the step says how many there are.
    virtual void dates_out_of_range(const QString& lost) = 0;
};

// The SQL of a call of a row function, its arguments checked against the
// catalogue entry's parameter types.
using RowImpl = std::function<FVal(std::vector<FVal>& args, Emitter& e)>;

// A statistics function: the query over `from` (a FROM clause of the
// frame's table as s, whose rows are the whole column, s.rowid each row's
// position in the frame) giving its one value, and the kind of that value.
// `scalar` gives the value of another statement over those rows, for a
// query that depends on one (a count).
using ScalarOf = std::function<CellValue(const QString& sql)>;
struct AggImpl {
    std::function<QString(const std::vector<FVal>& args, const QString& from, const ScalarOf& scalar)> query;
    std::function<FType(const std::vector<FVal>& args)> type;
};

struct FunctionImpl {
    const LVXFunction* meta = nullptr;
    RowImpl row; // set for row functions
    AggImpl agg; // set for statistics functions
    // Set for row functions whose SQL never fails and reads every argument
    // on every row (none under a condition): true for the arguments given.
    std::function<bool(const std::vector<FVal>& args)> total;
    bool is_aggregate() const { return bool(agg.query); }
};

// The implementation of a built-in function (upper-case name), or null.
const FunctionImpl* function_impl(const QString& name);

// The error a formula raises: a Python-style type name ("TypeError",
// "ValueError"...) and a message.
[[noreturn]] void fail(const QString& type, const QString& msg);

// The common kind of two values that one result holds (IF, IF_BLANK): the
// same kind, a decimal for an integer and a decimal, the other kind for a
// missing value; throws TypeError otherwise, naming `what`.
FType common_type(const FVal& a, const FVal& b, const QString& what);
// A decimal SQL value with NaN (an undefined result: 0 / 0, the root of a
// negative number) made missing, so that comparisons and IS_BLANK see a
// missing value. The value's SQL is written once (nullif() would repeat it,
// and nested formulas would grow exponentially).
QString nan_to_missing(const QString& sql);
// The SQL of a value cast to a kind.
QString cast_to(const FVal& v, FType t);

} // namespace formula
} // namespace lumivorexcore
