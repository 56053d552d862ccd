// Frames held as an order over another frame's rows (a sort, the rows a
// filter keeps of it): one position per row instead of a copy of the rows.
#include "lumivorexcore/frame/DataFrame.h"

#include "lumivorexcore/frame/DataFrameParts.h"
#include "lumivorexcore/frame/QueryPlan.h"

#include <limits>

namespace lumivorexcore {

using namespace frame_parts;

namespace {

// Rows from which a sort's result is held as an order: below, storing the
// rows costs little, and the order's windows would read its base's tables.
constexpr int64_t kMinOrderedRows = kMinCopiedRows;

const QStringList kPositionName{QStringLiteral("position")};

} // namespace

DataFramePtr DataFrame::over_order(const DataFramePtr& base, DataFramePtr positions, std::shared_ptr<Table> held)
{
    auto order = std::make_shared<Order>();
    order->base = base;
    order->every_row = positions->row_count() == base->row_count();
    if (!order->every_row)
        order->held = std::move(held);
    order->positions = std::move(positions);
    auto df = std::make_shared<DataFrame>(Token{}, std::vector<std::shared_ptr<Table>>{}, std::vector<Slot>{},
                                          base->_names, base->_dtypes, order->positions->row_count());
    df->_order = std::move(order);
    return df;
}

DataFramePtr DataFrame::order_base() const { return _order ? _order->base : nullptr; }

const DataFrame& DataFrame::sql_columns() const { return _order ? *_order->base : *this; }

DataFramePtr DataFrame::stored_whole() const
{
    if (!_order)
        return nullptr;
    std::lock_guard<std::mutex> lock(_order->mutex);
    if (!_order->stored) {
        const DataFrame& base = *_order->base;
        QStringList cols;
        for (int i = 0; i < column_count(); ++i)
            cols << QStringLiteral("b.") + base.column_sql(i);
        _order->stored = from_query(QStringLiteral("SELECT %1 FROM %2 AS p JOIN %3 AS b ON b.rowid = p.lvx_src "
                                                   "ORDER BY p.lvx_pos")
                                        .arg(cols.join(QStringLiteral(", ")), _order->positions_sql(), base.table_sql()),
                                    {}, _names);
    }
    return _order->stored;
}

DataFramePtr DataFrame::sorted(const QStringList& terms) const
{
    const QString order_by = (QStringList(terms) << QString()).join(QStringLiteral(", "));
    if (_order) {
        // The base's rows this frame holds, ordered by their values, equal
        // ones in this frame's order.
        const DataFramePtr positions =
            from_query(QStringLiteral("SELECT p.lvx_src FROM %1 AS p JOIN %2 AS b ON b.rowid = p.lvx_src "
                                      "ORDER BY %3p.lvx_pos")
                           .arg(_order->positions_sql(), _order->base->table_sql(), order_by),
                       {}, kPositionName);
        return over_order(_order->base, positions, _order->held);
    }
    if (_rows < kMinOrderedRows || column_count() == 0)
        return from_query(QStringLiteral("SELECT %1 FROM %2 ORDER BY %3rowid").arg(select_list(false), table_sql(), order_by),
                          {}, _names);
    const DataFramePtr positions = from_query(
        QStringLiteral("SELECT rowid FROM %1 ORDER BY %2rowid").arg(table_sql(), order_by), {}, kPositionName);
    return over_order(std::const_pointer_cast<DataFrame>(shared_from_this()), positions);
}

DataFramePtr DataFrame::kept_rows(const QString& condition, const std::vector<CellValue>& params) const
{
    if (column_count() == 0)
        return std::const_pointer_cast<DataFrame>(shared_from_this());
    DataFramePtr out;
    if (_order && _order->base->row_count() <= std::numeric_limits<int32_t>::max()) {
        // The base rows kept, marked in a bit string (one bit per base
        // row), then the positions of those this frame holds, in its order.
        const DataFrame& base = *_order->base;
        FrameStore& store = FrameStore::instance();
        const QString name = store.new_table_name();
        auto held = std::make_shared<Table>(name, store.new_table_ref(name));
        QString from = base.table_sql() + QStringLiteral(" AS o");
        QString where = QStringLiteral("(%1)").arg(condition);
        if (_order->held) {
            from += QStringLiteral(", %1 AS m").arg(_order->held->ref);
            where = Order::held_sql(QStringLiteral("o.rowid")) + QStringLiteral(" AND ") + where;
        }
        {
            auto con = store.connection();
            run(*con,
                QStringLiteral("CREATE TABLE %1 AS SELECT bitstring_agg(o.rowid, 0, %2) AS bits FROM %3 WHERE %4")
                    .arg(held->ref, QString::number(base.row_count() - 1), from, where),
                nullptr, params);
        }
        QString sql = QStringLiteral("SELECT p.lvx_src FROM %1 AS p, %2 AS m WHERE %3")
                          .arg(_order->positions_sql(), held->ref, Order::held_sql(QStringLiteral("p.lvx_src")));
        if (!keeps_row_order(sql))
            sql += QStringLiteral(" ORDER BY p.lvx_pos");
        const DataFramePtr positions = from_query(sql, {}, kPositionName);
        if (positions->row_count() == _rows)
            return std::const_pointer_cast<DataFrame>(shared_from_this());
        out = over_order(_order->base, positions, held);
        // Few rows kept: stored whole, the order given back.
        return out->row_count() < kMinOrderedRows ? out->stored_whole() : out;
    }
    if (_order)
        return stored_whole()->kept_rows(condition, params);
    QStringList cols;
    for (int i = 0; i < column_count(); ++i)
        cols << QStringLiteral("o.") + column_sql(i);
    // A plan of scans, filters and projections keeps the table's order; one
    // the planner makes otherwise (a list of values becomes a join, say)
    // sorts the kept rows back into it.
    QString sql = QStringLiteral("SELECT %1 FROM %2 AS o WHERE %3").arg(cols.join(QStringLiteral(", ")), table_sql(), condition);
    if (!keeps_row_order(sql, params))
        sql += QStringLiteral(" ORDER BY o.rowid");
    out = from_query(sql, params, _names);
    // Every row kept: the frame itself, its copy given back at once.
    return out->row_count() == _rows ? std::const_pointer_cast<DataFrame>(shared_from_this()) : out;
}

QString DataFrame::any_order_sql() const
{
    if (!_order)
        return table_sql();
    if (_order->every_row)
        return _order->base->table_sql();
    return QStringLiteral("(SELECT o.* FROM %1 AS o, %2 AS m WHERE %3)")
        .arg(_order->base->table_sql(), _order->held->ref, Order::held_sql(QStringLiteral("o.rowid")));
}

} // namespace lumivorexcore
