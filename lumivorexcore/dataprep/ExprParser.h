#pragma once
// Recursive-descent parser of the expression languages. Precedence, lowest
// first: or, and, not, comparison (== != < <= > >=), + -, * /, unary -, then
// method calls (receiver.name(...)). Parentheses group; blanks, tabs and line
// breaks separate tokens.
#include "lumivorexcore/dataprep/ExprAst.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace lumivorexcore {

struct ExprParseOptions {
    // The real column names, so that col[...] finds names holding "]".
    QStringList columns;
    // Unquoted values: after a comparison sign, as list items and as call
    // arguments, text that is not a number, True, False, BLANK or an
    // expression is a text value running to the next blank-separated "and"
    // or "or" (or to the ")", "," or "]" that closes its group).
    bool bare_values = false;
    // NAME(...) function calls.
    bool calls = true;
    // Missing-parameter marks ___name___ (the name may hold blanks), read as
    // Blank nodes with `placeholder` set.
    bool placeholders = false;
    // Call arguments are whole conditions (IF(col[A] > 1 and col[B], ...)),
    // not only values.
    bool condition_args = false;
};

class ExprParser {
public:
    // Throws ExprParseError saying where the text stops making sense.
    static ExprNodePtr parse(const QString& text, const ExprParseOptions& options);
    // The operands, left to right, of the run of binary operators of one
    // kind that `n` ends (a and b and c: a, b, c); a run within parentheses
    // on the right is one operand. `n` alone when it is no Binary node.
    static std::vector<const ExprNode*> run_operands(const ExprNode* n);
};

} // namespace lumivorexcore
