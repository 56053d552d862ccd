// Frames held as an order over another frame's rows (a sort, the rows a
// filter keeps of it): one position per row instead of a copy of the rows.
#include "lumivorexcore/frame/DataFrame.h"

#include "lumivorexcore/frame/DataFrameParts.h"
#include "lumivorexcore/frame/OrderedAggregates.h"
#include "lumivorexcore/frame/QueryPlan.h"
#include "lumivorexcore/util/LargePages.h"

namespace lumivorexcore {

using namespace frame_parts;

namespace {

// Rows from which a sort's result is held as an order: below, storing the
// rows costs little, and the order's windows would read its base's tables.
constexpr int64_t kMinOrderedRows = kMinCopiedRows;

const QStringList kPositionName{QStringLiteral("position")};

// The rows of `held`, a table of (blk, bits) of blocks of `block` rows (a
// multiple of 8), of a base of `rows` rows, marked in memory.
std::unique_ptr<duck::RowSet> held_row_set(const QString& held, int64_t rows, int64_t block)
{
    std::vector<uint64_t> bits(std::size_t((rows + 63) / 64), 0);
    auto con = FrameStore::instance().connection();
    // A BIT of n bits read as a BLOB: zeros to a whole byte first, then
    // bit 0 to n - 1, each byte's highest first.
    const OPResult r = con->stream(
        QStringLiteral("SELECT CAST(blk AS BIGINT), CAST(bits AS BLOB) FROM %1").arg(held), {},
        [&](const duck::Chunk& chunk) {
            const auto* blk = static_cast<const int64_t*>(chunk.data(0));
            for (int64_t i = 0; i < chunk.rows(); ++i) {
                const std::string_view b = chunk.text(1, i);
                if (blk[i] < 0 || blk[i] * block >= rows || b.size() != std::size_t(block / 8))
                    throw LVXException(QStringLiteral("The rows held by an order do not fit its base"));
                const int64_t first = blk[i] * block;
                for (std::size_t j = 0; j < b.size(); ++j) {
                    const auto byte = uint8_t(b[j]);
                    for (int k = 0; k < 8 && byte; ++k) {
                        const int64_t row = first + int64_t(j) * 8 + k;
                        if ((byte >> (7 - k)) & 1 && row < rows)
                            bits[std::size_t(row >> 6)] |= uint64_t(1) << (row & 63);
                    }
                }
            }
        });
    if (r.error)
        fail(r, r.msg);
    return std::make_unique<duck::RowSet>(std::move(bits), rows);
}

} // namespace

DataFramePtr DataFrame::over_order(const DataFramePtr& base, DataFramePtr positions, std::shared_ptr<Table> held,
                                   QString held_condition)
{
    auto order = std::make_shared<Order>();
    order->base = base;
    order->every_row = positions->row_count() == base->row_count();
    if (!order->every_row) {
        order->held = std::move(held);
        order->held_condition = std::move(held_condition);
    }
    order->positions = std::move(positions);
    auto df = std::make_shared<DataFrame>(Token{}, std::vector<std::shared_ptr<Table>>{}, std::vector<Slot>{},
                                          base->_names, base->_dtypes, order->positions->row_count());
    df->_order = std::move(order);
    return df;
}

std::shared_ptr<DataFrame::Table> DataFrame::held_rows(const QString& rowid, const QString& from,
                                                     const std::vector<CellValue>& params)
{
    FrameStore& store = FrameStore::instance();
    const QString name = store.new_table_name();
    auto held = std::make_shared<Table>(name, store.new_table_ref(name));
    auto con = store.connection();
    run(*con,
        QStringLiteral("CREATE TABLE %1 AS SELECT (%2) // %3 AS blk, bitstring_agg(CAST((%2) % %3 AS INTEGER), 0, %4) AS "
                       "bits FROM %5 GROUP BY 1")
            .arg(held->ref, rowid)
            .arg(Order::kHeldBlock)
            .arg(Order::kHeldBlock - 1)
            .arg(from),
        nullptr, params);
    return held;
}

std::shared_ptr<DataFrame::Table> DataFrame::held_rows(const DataFrame& positions)
{
    return held_rows(QStringLiteral("s.") + positions.column_sql(0), positions.table_sql() + QStringLiteral(" AS s"), {});
}

DataFramePtr DataFrame::rows_at(const QString& rowid_condition) const
{
    // The positions of those rows, and the base rows they hold.
    const DataFramePtr positions = _order->positions->rows_where(rowid_condition);
    if (positions->row_count() < kMinOrderedRows)
        return over_order(_order->base, positions)->stored_whole();
    return over_order(_order->base, positions, held_rows(*positions));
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

DataFramePtr DataFrame::order_with_computed_columns(const QStringList& exprs, const std::vector<CellValue>& params,
                                                   const std::vector<int>& reads, const std::vector<int>& layout,
                                                   const QStringList& names, bool may_fail,
                                                   const QStringList& checks) const
{
    // A base row not held may make an expression fail where no held row
    // does: then only the rows stored whole are computed.
    if (may_fail && !_order->every_row)
        return nullptr;
    // This frame's columns are its base's, in the same places: the
    // expressions read them from the base, row by row, and the positions
    // still index the base with the new columns.
    const DataFrame& base = *_order->base;
    QHash<QString, QString> renamed;
    for (int c : reads) {
        if (c < 0 || c >= column_count())
            throw LVXException(QStringLiteral("No column %1 in a frame of %2 columns").arg(c).arg(column_count()));
        renamed.insert(column_sql(c), QStringLiteral("s.") + base.column_sql(c));
    }
    auto over_base = [&](const QStringList& list, QStringList* out) {
        for (const QString& e : list) {
            const std::optional<QString> x = with_literals(e, renamed, params);
            if (!x)
                return false;
            *out << *x;
        }
        return true;
    };
    QStringList base_exprs, base_checks;
    if (!over_base(exprs, &base_exprs))
        return nullptr;
    if (!over_base(checks, &base_checks))
        base_checks.clear();
    const DataFramePtr extended = base.with_computed_columns(base_exprs, {}, reads, layout, names, may_fail, base_checks);
    if (!extended)
        return nullptr;
    // The base's columns may be read under other names now (held_condition
    // names them): the held rows are known by their marks alone.
    return over_order(extended, _order->positions, _order->held);
}

DataFramePtr DataFrame::sorted(const QStringList& terms) const
{
    if (terms.isEmpty() || column_count() == 0)
        return std::const_pointer_cast<DataFrame>(shared_from_this());
    const QString order_by = (QStringList(terms) << QString()).join(QStringLiteral(", "));
    if (_order) {
        // The base's rows this frame holds, ordered by their values, equal
        // ones in this frame's order.
        const DataFramePtr positions =
            from_query(QStringLiteral("SELECT p.lvx_src FROM %1 AS p JOIN %2 AS b ON b.rowid = p.lvx_src "
                                      "ORDER BY %3p.lvx_pos")
                           .arg(_order->positions_sql(), _order->base->table_sql(), order_by),
                       {}, kPositionName);
        return over_order(_order->base, positions, _order->held, _order->held_condition);
    }
    if (_rows < kMinOrderedRows)
        return from_query(QStringLiteral("SELECT %1 FROM %2 ORDER BY %3rowid").arg(select_list(false), table_sql(), order_by),
                          {}, _names);
    // The sort orders by the selected position, in 4 bytes where they fit.
    const DataFramePtr positions =
        from_query(QStringLiteral("SELECT %1 AS lvx_src FROM %2 ORDER BY %3lvx_src")
                       .arg(Order::rowid_sql(_rows), table_sql(), order_by),
                   {}, kPositionName);
    return over_order(std::const_pointer_cast<DataFrame>(shared_from_this()), positions);
}

DataFramePtr DataFrame::kept_rows(const QString& condition, const std::vector<CellValue>& params) const
{
    if (column_count() == 0)
        return std::const_pointer_cast<DataFrame>(shared_from_this());
    DataFramePtr out;
    if (_order) {
        // The base rows kept, marked by blocks for the reads in any order,
        // and the positions of those this frame holds, in its order.
        const DataFrame& base = *_order->base;
        QString from = base.table_sql() + QStringLiteral(" AS o");
        QString where = QStringLiteral("(%1)").arg(condition);
        // The rows held before: by their condition (a scan), else by their
        // marks (a join), made from the positions when there are none.
        if (!_order->held_condition.isEmpty()) {
            where = _order->held_condition + QStringLiteral(" AND ") + where;
        } else if (!_order->every_row) {
            const std::shared_ptr<Table> held_before = _order->held ? _order->held : held_rows(*_order->positions);
            from += Order::held_join(held_before->ref, QStringLiteral("o.rowid"));
            where = Order::held_where(QStringLiteral("o.rowid")) + QStringLiteral(" AND ") + where;
        }
        const QString kept_sql = from + QStringLiteral(" WHERE ") + where;
        const auto held = held_rows(QStringLiteral("o.rowid"), kept_sql, params);
        // The positions of the rows held, in their order: a filter of their
        // scan by the marks in memory (a join with the held table would
        // need a sort of the positions it keeps).
        const std::unique_ptr<duck::RowSet> marks = held_row_set(held->ref, base.row_count(), Order::kHeldBlock);
        QString sql = QStringLiteral("SELECT p.lvx_src FROM %1 AS p WHERE %2")
                          .arg(_order->positions_sql(), marks->test_sql(QStringLiteral("p.lvx_src")));
        if (!keeps_row_order(sql))
            sql += QStringLiteral(" ORDER BY p.lvx_pos");
        const DataFramePtr positions = from_query(sql, {}, kPositionName);
        if (positions->row_count() == _rows)
            return std::const_pointer_cast<DataFrame>(shared_from_this());
        // The rows held from here meet the condition (and the one before).
        QString held_condition;
        if (const std::optional<QString> c = with_literals(condition, params);
            c && (_order->every_row || !_order->held_condition.isEmpty()))
            held_condition = _order->every_row ? QStringLiteral("(%1)").arg(*c)
                                               : QStringLiteral("%1 AND (%2)").arg(_order->held_condition, *c);
        out = over_order(_order->base, positions, held, held_condition);
        // Few rows kept: stored whole, the order given back.
        return out->row_count() < kMinOrderedRows ? out->stored_whole() : out;
    }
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

QString DataFrame::unordered_sql() const
{
    if (!_order)
        return table_sql();
    if (column_count() == 0)
        return any_order_sql();
    QStringList cols;
    for (int i = 0; i < column_count(); ++i)
        cols << QStringLiteral("u.%1 AS %2").arg(_order->base->column_sql(i), column_sql(i));
    return QStringLiteral("(SELECT %1 FROM %2 AS u)").arg(cols.join(QStringLiteral(", ")), any_order_sql());
}

QString DataFrame::any_order_sql() const
{
    if (!_order)
        return table_sql();
    if (_order->every_row)
        return _order->base->table_sql();
    if (!_order->held_condition.isEmpty())
        return QStringLiteral("(SELECT o.* FROM %1 AS o WHERE %2)").arg(_order->base->table_sql(), _order->held_condition);
    if (!_order->held)
        return QStringLiteral("(SELECT o.* FROM %1 AS p JOIN %2 AS o ON o.rowid = p.lvx_src)")
            .arg(_order->positions_sql(), _order->base->table_sql());
    return QStringLiteral("(SELECT o.* FROM %1 AS o%2 WHERE %3)")
        .arg(_order->base->table_sql(), Order::held_join(_order->held->ref, QStringLiteral("o.rowid")),
             Order::held_where(QStringLiteral("o.rowid")));
}

DataFrame::BaseRows DataFrame::base_rows_in_order() const
{
    if (!_order)
        return {positioned_rows().sql, {}};
    BaseRows out;
    // (The positions are read while the caller's statement starts: it reads
    // them only once it has met every row.)
    out.order = std::make_shared<duck::PendingOrder>(
        [positions = _order->positions, rows = _rows, cancellable = FrameStore::Cancellable::current()]() {
            const FrameStore::Cancellable::Scope scope(cancellable);
            auto con = FrameStore::instance().connection();
            // (The pages are first written by the engine's threads, and
            // given back at once when the reader is done.)
            std::shared_ptr<int64_t[]> order = shared_pages<int64_t>(std::size_t(std::max<int64_t>(rows, 1)));
            // (The engine's threads copy the positions, each frame row once.)
            const OPResult r = con->scan_by_position(
                positions->table_sql(), {QStringLiteral("CAST(%1 AS BIGINT)").arg(positions->column_sql(0))}, rows,
                [&order](const duck::Chunk& chunk, int64_t from, int64_t count, int64_t first) {
                    const auto* src = static_cast<const int64_t*>(chunk.data(0)) + from;
                    std::copy(src, src + count, order.get() + first);
                });
            if (r.error)
                fail(r, r.msg);
            return order;
        });
    const QString base = _order->base->table_sql();
    if (_order->every_row)
        out.sql = QStringLiteral("(SELECT rowid AS lvx_pos, * FROM %1)").arg(base);
    else if (!_order->held_condition.isEmpty())
        out.sql = QStringLiteral("(SELECT o.rowid AS lvx_pos, o.* FROM %1 AS o WHERE %2)").arg(base, _order->held_condition);
    else if (_order->held)
        out.sql = QStringLiteral("(SELECT o.rowid AS lvx_pos, o.* FROM %1 AS o%2 WHERE %3)")
                      .arg(base, Order::held_join(_order->held->ref, QStringLiteral("o.rowid")),
                           Order::held_where(QStringLiteral("o.rowid")));
    else
        out.sql = QStringLiteral("(SELECT p.lvx_src AS lvx_pos, o.* FROM %1 AS p JOIN %2 AS o ON o.rowid = p.lvx_src)")
                      .arg(_order->positions_sql(), base);
    return out;
}

DataFrame::PositionedRows DataFrame::positioned_rows() const
{
    if (!_order)
        return {QStringLiteral("(SELECT rowid AS lvx_pos, * FROM %1)").arg(table_sql()), nullptr};
    // The base rows read in a scan, each given its position from memory:
    // a join with the positions would build a hash table of every row.
    // (The engine's threads scan the positions, each frame row once.)
    std::vector<int64_t> at(std::size_t(_order->base->row_count()), -1);
    auto con = FrameStore::instance().connection();
    const OPResult r = con->scan_by_position(
        _order->positions->table_sql(),
        {QStringLiteral("CAST(%1 AS BIGINT)").arg(_order->positions->column_sql(0))}, _order->positions->row_count(),
        [&at](const duck::Chunk& chunk, int64_t from, int64_t count, int64_t first) {
            const auto* src = static_cast<const int64_t*>(chunk.data(0)) + from;
            for (int64_t i = 0; i < count; ++i) {
                if (src[i] < 0 || src[i] >= int64_t(at.size()))
                    throw LVXException(QStringLiteral("An order's position lies outside its base"));
                at[std::size_t(src[i])] = first + i;
            }
        });
    if (r.error)
        fail(r, r.msg);
    auto places = std::make_shared<duck::PositionMap>(std::move(at));
    const QString sql = QStringLiteral("(SELECT * FROM (SELECT %1 AS lvx_pos, * FROM %2) WHERE lvx_pos IS NOT NULL)")
                            .arg(places->lookup_sql(QStringLiteral("rowid")), _order->base->table_sql());
    return {sql, places};
}

} // namespace lumivorexcore
