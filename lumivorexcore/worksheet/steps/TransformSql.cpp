/*
 * Builds SQL text and runs small queries for the steps that reshape a frame. The query helpers go
 * through one function that turns a database error into a UserError, so callers handle results
 * only. The text helpers return expressions for a later statement, though astype_text_expr may
 * first query the column to choose a common form.
 */
#include "lumivorexcore/worksheet/steps/TransformSql.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/result/Err.h"

namespace lumivorexcore {
namespace transform {

DataFramePtr with_row_columns(const DataFramePtr& df, const QStringList& exprs, const std::vector<CellValue>& params,
                              const std::vector<int>& reads, const std::vector<int>& layout, const QStringList& names,
                              bool may_fail)
{
    // A null result means the frame cannot compute these columns when read; the same expressions
    // are then selected from the table, under the alias `s` they are written for.
    if (DataFramePtr out = df->with_computed_columns(exprs, params, reads, layout, names, may_fail))
        return out;
    return df->with_new_columns(
        QStringLiteral("SELECT %1 FROM %2 AS s").arg(exprs.join(QStringLiteral(", ")), df->table_sql()), params, layout,
        names);
}

int column_of(const DataFrame& df, const QString& name)
{
    const int c = df.column_index(name);
    if (c < 0)
        throw UserError(QStringLiteral("Column %1 not found").arg(quoted(name)));
    return c;
}

namespace {

duck::QueryResult run_query(const QString& sql, const std::vector<CellValue>& params)
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r = con->execute(sql, &q, params);
    if (r.error)
        throw UserError(r.msg + (r.details && !r.details->isEmpty() ? QStringLiteral(": ") + *r.details : QString()));
    return q;
}

} // namespace

std::vector<CellValue> query_column(const QString& sql, const std::vector<CellValue>& params)
{
    const duck::QueryResult q = run_query(sql, params);
    std::vector<CellValue> out;
    out.reserve(std::size_t(q.row_count()));
    for (int64_t r = 0; r < q.row_count(); ++r)
        out.push_back(q.value(0, r));
    return out;
}

CellValue query_scalar(const QString& sql, const std::vector<CellValue>& params)
{
    const duck::QueryResult q = run_query(sql, params);
    // An aggregate such as max() over an empty table still gives one row with NULL; this covers
    // queries that give no row at all.
    if (q.row_count() == 0)
        return std::monostate{};
    return q.value(0, 0);
}

namespace {

// The text of the durations `x`: "1 days 02:03:04[.ffffff]" and
// "-1 days +23:59:59" as timedelta_text writes them, or "30 days" when
// `whole_days` (every value is a whole number of days).
QString duration_text_sql(const QString& x, bool whole_days)
{
    const QString us = QStringLiteral("epoch_us(%1)").arg(x);
    // The SQL remainder keeps the sign of its left side, so a day is added and the remainder taken
    // again to land in 0..86399999999. For -1 second: -1000000 becomes 86399000000 (23:59:59), and
    // the day count is (-1000000 - 86399000000) // 86400000000 = -1, giving "-1 days +23:59:59".
    const QString rest = QStringLiteral("((%1 % 86400000000 + 86400000000) % 86400000000)").arg(us);
    const QString days = QStringLiteral("CAST((%1 - %2) // 86400000000 AS VARCHAR)").arg(us, rest);
    if (whole_days)
        return QStringLiteral("(%1 || ' days')").arg(days);
    const QString clock = QStringLiteral("make_timestamp(%1)").arg(rest);
    return QStringLiteral("(%1 || ' days ' || CASE WHEN %2 < 0 THEN '+' ELSE '' END || strftime(%3, '%H:%M:%S') || "
                          "CASE WHEN %4 % 1000000 <> 0 THEN strftime(%3, '.%f') ELSE '' END)")
        .arg(days, us, clock, rest);
}

} // namespace

QString python_text_expr(const QString& dt, const QString& x)
{
    // NULL is tested first, since a NULL condition would otherwise fall through to 'False'.
    if (dt == dtype::BOOL)
        return QStringLiteral("CASE WHEN %1 IS NULL THEN NULL WHEN %1 THEN 'True' ELSE 'False' END").arg(x);
    if (dt == dtype::DATETIME)
        return QStringLiteral("CASE WHEN %1 IS NULL THEN NULL WHEN epoch_us(%1) % 1000000 = 0 "
                              "THEN strftime(%1, '%Y-%m-%d %H:%M:%S') ELSE strftime(%1, '%Y-%m-%d %H:%M:%S.%f') END")
            .arg(x);
    if (dt == dtype::TIMEDELTA)
        return duration_text_sql(x, false);
    // Integers print exactly and doubles in their shortest round-trip form,
    // as Python does.
    return QStringLiteral("CAST(%1 AS VARCHAR)").arg(x);
}

namespace {

struct IntType {
    bool is_signed;
    int bits;
};

bool int_type(const QString& t, IntType* out)
{
    if (!dtype::is_integer(t))
        return false;
    // The bit count follows "uint" or "int": "uint16" is cut after 4 characters, "int8" after 3.
    const bool is_unsigned = t.startsWith(QLatin1Char('u'));
    *out = {!is_unsigned, t.mid(is_unsigned ? 4 : 3).toInt()};
    return true;
}

QString int_type_name(IntType t) { return QStringLiteral("%1int%2").arg(t.is_signed ? "" : "u").arg(t.bits); }

bool fits(IntType t, int64_t v)
{
    // 64 bits are answered before the shift, which would not fit an int64_t. For int8 the limit is
    // 128, so -128 to 127 fit.
    if (t.is_signed) {
        if (t.bits == 64)
            return true;
        const int64_t lim = int64_t(1) << (t.bits - 1);
        return v >= -lim && v < lim;
    }
    if (v < 0)
        return false;
    return t.bits == 64 || v < (int64_t(1) << t.bits);
}

} // namespace

QString widen_integer(const QString& dt, int64_t v)
{
    IntType t{};
    if (!int_type(dt, &t))
        return dtype::FLOAT64;
    if (fits(t, v))
        return dt;
    // A negative value makes an unsigned type signed, and the signed type needs twice the bits to
    // keep the old range: uint8 with -1 gives int16, uint8 with 300 gives uint16. uint64 with -1
    // would need 128 bits, so no candidate is left and the result is float64.
    const bool want_signed = t.is_signed || v < 0;
    const int min_bits = t.is_signed || v >= 0 ? t.bits : t.bits * 2;
    for (int bits : {16, 32, 64}) {
        if (bits < min_bits)
            continue;
        const IntType w{want_signed, bits};
        if (fits(w, v))
            return int_type_name(w);
    }
    return dtype::FLOAT64;
}

QString astype_text_expr(const DataFrame& df, int col, const QString& alias)
{
    const QString dt = df.dtype(col);
    const QString x = alias.isEmpty() ? df.column_sql(col) : alias + QLatin1Char('.') + df.column_sql(col);
    if (dt != dtype::DATETIME && dt != dtype::TIMEDELTA)
        return python_text_expr(dt, x);
    // The query must use the same alias as `x`, or the column reference would not resolve.
    const QString from = alias.isEmpty() ? df.unordered_sql() : df.unordered_sql() + QStringLiteral(" AS ") + alias;
    const TimeForm form = time_form_of(dt, query_scalar(QStringLiteral("SELECT %1 FROM %2").arg(time_form_sql(dt, x), from)));
    if (dt == dtype::TIMEDELTA)
        return duration_text_sql(x, form == TimeForm::DAYS);
    return timestamp_form_sql(x, form);
}

QString quoted(const QString& name) { return QStringLiteral("'%1'").arg(name); }

} // namespace transform
} // namespace lumivorexcore
