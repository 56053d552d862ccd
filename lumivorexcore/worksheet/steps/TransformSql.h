#pragma once
// Shared pieces of the reshaping steps (type change, split, one-hot,
// categorical map, group-by): column lookup, parameter binding and small
// queries over the frame store.
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/fwd.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace lumivorexcore {
namespace transform {

// Position of the column named `name`; throws UserError when there is none.
int column_of(const DataFrame& df, const QString& name);

// Collects the values a statement binds and hands out their placeholders.
class Binder {
public:
    QString bind(const CellValue& v)
    {
        _params.push_back(v);
        return QStringLiteral("$%1").arg(_params.size());
    }
    const std::vector<CellValue>& params() const { return _params; }

private:
    std::vector<CellValue> _params;
};

// `df` with the new columns `exprs` (row-wise SQL over df's table aliased
// `s`, reading the columns `reads`, placeholders bound to `params`), placed
// as with_new_columns' `layout` says under `names`: computed when read where
// the frame can do so, else stored. `may_fail` false says that no row can
// make the expressions fail (the step has checked every value), so they are
// not evaluated over every row first.
DataFramePtr with_row_columns(const DataFramePtr& df, const QStringList& exprs, const std::vector<CellValue>& params,
                              const std::vector<int>& reads, const std::vector<int>& layout, const QStringList& names,
                              bool may_fail = true);

// Runs a query; every row of the first column. Throws UserError on failure.
std::vector<CellValue> query_column(const QString& sql, const std::vector<CellValue>& params = {});
// The first cell of a query, or a missing value when it gives no rows.
CellValue query_scalar(const QString& sql, const std::vector<CellValue>& params = {});

// The Python text of a column's values (str() of each value, missing kept
// missing) as an SQL expression over `x`, for a column of type `dt`.
QString python_text_expr(const QString& dt, const QString& x);
// pandas' astype(str) of column `col` as an SQL expression (missing kept
// missing): python_text_expr, except that timestamps and durations take
// the one form pandas chooses for the whole column (see TimeForm). With
// `alias` the column is read as <alias>.<column_sql()>.
QString astype_text_expr(const DataFrame& df, int col, const QString& alias = {});

// numpy's promotion of an integer column of type `dt` that must take the
// whole number `v`: `dt` itself when it holds v, else the smallest wider
// integer type that does, else "float64".
QString widen_integer(const QString& dt, int64_t v);

// A column name fit for a message.
QString quoted(const QString& name);

} // namespace transform
} // namespace lumivorexcore
