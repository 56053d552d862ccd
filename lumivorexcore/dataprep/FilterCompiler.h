#pragma once
// Turns a filter expression into an SQL condition over a frame. Columns are
// named by DataFrame::column_sql() and values are bound as $n parameters, so
// no text of the expression or of the data becomes SQL.
//
// Meaning, as pandas' boolean masks have it:
// - a comparison with a missing cell is false, except != which is true;
// - == BLANK keeps the missing cells, != BLANK the others; ordering against
//   BLANK is an error;
// - == [a, b] is "is in" and != [a, b] "is not in" (BLANK in a list matches
//   missing cells);
// - values of another kind than the column's never equal it (== false,
//   != true) and cannot be ordered against it (an error); a category column
//   compares by text and has no order; a date column reads a quoted text as
//   a date and time;
// - .startswith(), .endswith() and .contains() match literally, and are
//   false for missing cells;
// - and, or and not work on plain true/false rows (not turns a missing
//   cell's false into true); x / 0 is plus or minus infinity.
#include "lumivorexcore/dataprep/ExprAst.h"
#include "lumivorexcore/frame/FrameValue.h"

#include <QString>
#include <vector>

namespace lumivorexcore {

class DataFrame;

struct FilterSql {
    // A boolean SQL expression for a WHERE clause: true for the rows kept
    // (for the others false or, where only a missing result tells, NULL).
    QString condition;
    std::vector<CellValue> params;  // the values of $1, $2, ...
};

class FilterCompiler {
public:
    // `alias` prefixes every column (e.g. "o." for "FROM <table> AS o").
    // Throws ExprParseError for text that cannot be read and UserError for
    // an expression that does not fit the frame.
    static FilterSql compile(const QString& expression, const DataFrame& df, const QString& alias = {});
};

} // namespace lumivorexcore
