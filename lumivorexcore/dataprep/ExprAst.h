#pragma once
// Syntax tree of the expression languages (filters and formulas): column
// references, values, lists, operators and function or method calls.
#include "lumivorexcore/result/Err.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

namespace lumivorexcore {

struct ExprNode;
using ExprNodePtr = std::shared_ptr<const ExprNode>;

struct ExprNode {
    enum class Kind {
        Number, // `text` as written; `is_int` with `int_value`, `is_uint` with `uint_value`
                // (2^63 to 2^64-1, kept as numpy keeps them), else `num_value`
        Text,   // `text` the value (escapes resolved); `bare` when written without quotes
        Bool,   // True / False
        Blank,  // BLANK: a missing value
        Column, // col[NAME]; `text` the name
        List,   // [a, b, ...]; `args` the items
        Unary,  // `text` "not" or "-"; `args[0]` the operand
        Binary, // `text` the operator ("or", "and", "==", "+", ...); `args` the two operands
        Call,   // NAME(args); `text` the name
        Method, // receiver.NAME(args); `text` the name, `args[0]` the receiver, then the arguments
    };

    Kind kind = Kind::Blank;
    int pos = 0; // first character in the source text
    int end = 0; // one past the last character
    QString text;
    bool bare = false;
    bool is_int = false;
    int64_t int_value = 0;
    bool is_uint = false;
    uint64_t uint_value = 0;
    double num_value = 0;
    bool bool_value = false;
    // A Blank written as a missing-parameter mark (___name___); `text` the
    // name between the marks.
    bool placeholder = false;
    std::vector<ExprNodePtr> args;
};

// Text that cannot be read: says where (0-based `pos`, 1-based `line` and
// `column`) and what was expected.
class ExprParseError : public UserError {
public:
    ExprParseError(const QString& what, int pos, int line, int column);
    int pos() const { return _pos; }
    int line() const { return _line; }
    int column() const { return _column; }
    const QString& problem() const { return _what; }

private:
    QString _what;
    int _pos;
    int _line;
    int _column;
};

} // namespace lumivorexcore
