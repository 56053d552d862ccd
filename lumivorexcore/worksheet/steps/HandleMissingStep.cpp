/*
 * Deletes the rows with missing values in the chosen columns, or fills those values with a column
 * aggregate, a given value or a quadratic spline. handle_missing_step resolves the columns and
 * picks the technique. The fills gather SQL expressions and bound parameters in one Projection,
 * whose run() then builds the new frame in a single go. The spline is computed in memory and its
 * values are joined back by row position. Where nothing changes, the input frame itself is
 * returned with a message.
 */
#include "lumivorexcore/worksheet/steps/HandleMissingStep.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/frame/PandasFigures.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/steps/TransformSql.h"

#include <QSet>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace lumivorexcore {

namespace {

// Returns the first cell of the statement's result, or a missing value when it gives no rows; an
// engine error becomes a UserError.
CellValue query_value(const QString& sql, const std::vector<CellValue>& params)
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r = con->execute(sql, &q, params);
    if (r.error)
        throw UserError(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
    return q.row_count() > 0 ? q.value(0, 0) : CellValue{};
}

bool is_missing(const CellValue& v) { return std::holds_alternative<std::monostate>(v); }

double as_double(const CellValue& v)
{
    if (const double* d = std::get_if<double>(&v))
        return *d;
    if (const int64_t* i = std::get_if<int64_t>(&v))
        return double(*i);
    if (const uint64_t* u = std::get_if<uint64_t>(&v))
        return double(*u);
    if (const bool* b = std::get_if<bool>(&v))
        return *b ? 1.0 : 0.0;
    return std::numeric_limits<double>::quiet_NaN();
}

// The frame's columns for a SELECT over alias "s", with some replaced.
class Projection {
public:
    explicit Projection(const DataFramePtr& df) : _df(df)
    {
        for (int i = 0; i < df->column_count(); ++i)
            _exprs << QStringLiteral("s.") + df->column_sql(i);
    }
    // Gives the frame's own column even after replace(), so a new expression is built from the
    // stored values and not from an earlier replacement.
    QString x(int col) const { return QStringLiteral("s.") + _df->column_sql(col); }
    // `expr` reads column `col` alone, row by row, and no value makes it
    // fail; `row_wise` false when it reads other rows too.
    void replace(int col, const QString& expr, bool row_wise = true)
    {
        _exprs[col] = expr;
        _replaced.insert(col);
        _changed = true;
        // One expression that reads other rows turns the row by row path off for the whole
        // projection.
        _row_wise = _row_wise && row_wise;
    }
    bool changed() const { return _changed; }
    QString list() const { return _exprs.join(QStringLiteral(", ")); }
    // Numbering follows the push: the first value bound is $1, the second $2. A placeholder
    // therefore belongs to this projection's params alone.
    QString bind(const CellValue& v)
    {
        params.push_back(v);
        return QStringLiteral("$%1").arg(params.size());
    }
    // Builds the new frame. `from_extra` is SQL put after the frame's alias, such as a WHERE or a
    // JOIN; it may change which rows there are, so all columns are then written anew in row order.
    DataFramePtr run(const QString& from_extra = {}) const
    {
        if (from_extra.isEmpty()) {
            // Only the replaced columns are new (computed when read where
            // the frame allows, else stored); the others are shared with `_df`.
            QStringList sel;
            std::vector<int> layout, reads;
            for (int i = 0; i < _df->column_count(); ++i) {
                // A kept column stands as its own index, a new one as -1 minus its place in `sel`.
                // With columns 0 and 2 of three replaced, the layout is -1, 1, -2. The size must
                // be read before the append.
                layout.push_back(_replaced.contains(i) ? -sel.size() - 1 : i);
                if (_replaced.contains(i)) {
                    sel << _exprs[i];
                    reads.push_back(i);
                }
            }
            if (_row_wise)
                return transform::with_row_columns(_df, sel, params, reads, layout, _df->columns(), false);
            return _df->with_new_columns(
                QStringLiteral("SELECT %1 FROM %2 AS s").arg(sel.join(QStringLiteral(", ")), _df->table_sql()), params,
                layout, _df->columns());
        }
        const QString sql = QStringLiteral("SELECT %1 FROM %2 AS s%3 ORDER BY s.rowid")
                                .arg(list(), _df->table_sql(), from_extra);
        return DataFrame::from_query(sql, params, _df->columns());
    }

    std::vector<CellValue> params;

private:
    DataFramePtr _df;
    QSet<int> _replaced;
    QStringList _exprs;
    bool _changed = false;
    bool _row_wise = true;
};

// No names means every column. A name given twice counts once, at its first place, which keeps a
// column from being filled and counted twice; an unknown name stops the step.
std::vector<int> target_columns(const DataFrame& df, const QStringList& names)
{
    std::vector<int> cols;
    if (names.isEmpty()) {
        for (int i = 0; i < df.column_count(); ++i)
            cols.push_back(i);
        return cols;
    }
    std::set<int> seen;
    for (const QString& n : names) {
        const int c = df.column_index(n);
        if (c < 0)
            throw UserError(QStringLiteral("Column '%1' not found").arg(n));
        if (seen.insert(c).second)
            cols.push_back(c);
    }
    return cols;
}

QString skipped_note(const QStringList& skipped)
{
    if (skipped.isEmpty())
        return {};
    return QStringLiteral("; columns that are not numeric were left unchanged: %1")
        .arg(skipped.join(QStringLiteral(", ")));
}

// --- delete -----------------------------------------------------------------

StepOutcome drop_rows(const DataFramePtr& df, const std::vector<int>& cols)
{
    if (cols.empty() || df->row_count() == 0)
        return {df, QStringLiteral("Deleted 0 row(s) with missing values")};
    QStringList conds;
    // Joined by AND, these drop a row as soon as one chosen column is missing in it.
    for (int c : cols)
        conds << QStringLiteral("s.%1 IS NOT NULL").arg(df->column_sql(c));
    Projection p(df);
    const DataFramePtr out = p.run(QStringLiteral(" WHERE ") + conds.join(QStringLiteral(" AND ")));
    const int64_t removed = df->row_count() - out->row_count();
    return {removed == 0 ? df : out, QStringLiteral("Deleted %1 row(s) with missing values").arg(removed)};
}

// --- average, minimum, maximum ----------------------------------------------

StepOutcome fill_with_aggregate(const DataFramePtr& df, const std::vector<int>& cols, const QString& technique)
{
    const QString what = technique == QLatin1String("average")   ? QStringLiteral("average")
                         : technique == QLatin1String("minimum") ? QStringLiteral("minimum")
                                                                 : QStringLiteral("maximum");
    Projection p(df);
    QStringList skipped;
    int64_t filled = 0;
    for (int c : cols) {
        const QString dt = df->dtype(c);
        if (!dtype::is_numeric(dt)) {
            skipped << df->column_name(c);
            continue;
        }
        const int64_t missing = df->null_count(c);
        // Also keeps the type: an integer column without gaps stays integer under "average".
        if (missing == 0)
            continue;
        const QString inner = QStringLiteral("i.") + df->column_sql(c);
        // A mean is pandas' Series.mean(), which the exported code fills
        // with: numpy's sum of the values in frame order (a sum of floats
        // depends on the order of its terms); the extremes read the rows in
        // any order.
        const QString agg = technique == QLatin1String("average")
                                ? pandas_mean_sql(inner, dt, QStringLiteral("i.rowid"))
                                : QStringLiteral("%1(%2)").arg(
                                      technique == QLatin1String("minimum") ? "min" : "max", inner);
        const QString from = technique == QLatin1String("average") ? df->table_sql() : df->unordered_sql();
        const CellValue v = query_value(QStringLiteral("SELECT %1 FROM %2 AS i").arg(agg, from), {});
        if (is_na(v))
            continue; // every value is missing, or the mean of inf and -inf is NaN: nothing to fill with
        // A mean makes an integer column float64, as it is in pandas.
        const QString out_type = technique == QLatin1String("average") && dtype::is_integer(dt)
                                     ? dtype::sql_type(dtype::FLOAT64)
                                     : dtype::sql_type(dt);
        // The inner casts give both sides of COALESCE one type. Integers 1, missing, 2 under
        // average become float64 1.0, 1.5, 2.0; under minimum they stay integers 1, 1, 2.
        p.replace(c, QStringLiteral("CAST(COALESCE(CAST(%1 AS %2), CAST(%3 AS %2)) AS %2)")
                         .arg(p.x(c), out_type, p.bind(v)));
        filled += missing;
    }
    const QString msg = QStringLiteral("Filled %1 missing value(s) with the column %2").arg(filled).arg(what) +
                        skipped_note(skipped);
    return {p.changed() ? p.run() : df, msg};
}

// --- custom -----------------------------------------------------------------

// The text as a whole number that an integer column of type `dt` holds
// ("3", "3.0" and "1e3" are whole numbers).
bool parse_whole(const QString& text, const QString& dt, CellValue* out)
{
    const bool is_unsigned = dt.startsWith(QLatin1Char('u'));
    const int bits = dt.mid(is_unsigned ? 4 : 3).toInt();
    bool ok = false;
    if (is_unsigned) {
        // Read as an integer first, since a double would round long digit strings; only a text
        // such as "3.0" or "1e3" goes through double.
        uint64_t u = text.toULongLong(&ok);
        if (!ok) {
            const double d = text.toDouble(&ok);
            // The limit 2^64 is itself excluded, as the cast below could not hold it. Writing the
            // range as a negated test also turns NaN away.
            if (!ok || !(d >= 0 && d < 18446744073709551616.0) || d != std::floor(d))
                return false;
            u = uint64_t(d);
        }
        // A 64-bit type is left out, because shifting by 64 is undefined; its range was settled by
        // the parsing. For uint8 the limit is 256, so 255 passes and 256 fails.
        if (bits < 64 && u >= (uint64_t(1) << bits))
            return false;
        *out = u;
        return true;
    }
    int64_t i = text.toLongLong(&ok);
    if (!ok) {
        const double d = text.toDouble(&ok);
        if (!ok || !(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::floor(d))
            return false;
        i = int64_t(d);
    }
    if (bits < 64 && (i < -(int64_t(1) << (bits - 1)) || i >= (int64_t(1) << (bits - 1))))
        return false;
    *out = i;
    return true;
}

StepOutcome fill_with_custom(const DataFramePtr& df, const std::vector<int>& cols, const StepValue& value)
{
    if (value.is_null())
        throw UserError(QStringLiteral("No custom value was given for the missing values"));
    // Text and category columns take this text as it was given, spaces included; the other types
    // read the trimmed form.
    const QString text = value.kind() == StepValue::Kind::TEXT ? value.to_text() : value.display_text();
    const QString trimmed = text.trimmed();
    Projection p(df);
    int64_t filled = 0;
    for (int c : cols) {
        const int64_t missing = df->null_count(c);
        // A column without gaps is passed over before the value is checked against its type, so a
        // value that would not fit it raises no error.
        if (missing == 0)
            continue;
        const QString dt = df->dtype(c);
        const QString name = df->column_name(c);
        const QString x = p.x(c);
        const QString sql_t = dtype::sql_type(dt);
        auto refuse = [&](const QString& need) {
            return UserError(QStringLiteral("The custom value '%1' cannot fill column '%2': it is not %3")
                                 .arg(text, name, need));
        };
        if (dtype::is_integer(dt)) {
            CellValue v;
            if (parse_whole(trimmed, dt, &v)) {
                p.replace(c, QStringLiteral("CAST(COALESCE(%1, CAST(%2 AS %3)) AS %3)").arg(x, p.bind(v), sql_t));
            } else {
                // A fraction, or a whole number beyond the column's type:
                // the column widens as pandas widens it, as a changed value
                // widens it (a wider integer type, else float64).
                bool ok = false;
                const double d = trimmed.toDouble(&ok);
                if (!ok)
                    throw refuse(QStringLiteral("a number"));
                CellValue whole;
                // With int8, "300" fits int64 and widen_integer picks the type, while "2.5" does
                // not parse as whole and makes the column float64.
                const QString to = parse_whole(trimmed, dtype::INT64, &whole)
                                       ? transform::widen_integer(dt, std::get<int64_t>(whole))
                                       : dtype::FLOAT64;
                const QString to_sql = dtype::sql_type(to);
                p.replace(c, QStringLiteral("CAST(COALESCE(CAST(%1 AS %2), CAST(%3 AS %2)) AS %2)")
                                 .arg(x, to_sql, to == dtype::FLOAT64 ? p.bind(d) : p.bind(whole)));
            }
        } else if (dtype::is_float(dt)) {
            bool ok = false;
            const double d = trimmed.toDouble(&ok);
            if (!ok)
                throw refuse(QStringLiteral("a number"));
            // A value beyond a float32 column's range fails here, not when read.
            query_value(QStringLiteral("SELECT CAST($1 AS %1)").arg(sql_t), {d});
            p.replace(c, QStringLiteral("CAST(COALESCE(%1, CAST(%2 AS %3)) AS %3)").arg(x, p.bind(d), sql_t));
        } else if (dt == dtype::BOOL) {
            const QString low = trimmed.toLower();
            bool b = false;
            if (low == QLatin1String("true") || low == QLatin1String("1"))
                b = true;
            else if (low != QLatin1String("false") && low != QLatin1String("0"))
                throw refuse(QStringLiteral("True or False"));
            p.replace(c, QStringLiteral("COALESCE(%1, %2)").arg(x, p.bind(b)));
        } else if (dt == dtype::DATETIME || dt == dtype::TIMEDELTA) {
            // TRY_CAST gives NULL for a text it cannot read, which turns into a refusal here; the
            // plain CAST below therefore does not fail when the column is read.
            if (is_missing(query_value(QStringLiteral("SELECT TRY_CAST($1 AS %1)").arg(sql_t), {trimmed})))
                throw refuse(dt == dtype::DATETIME ? QStringLiteral("a date and time") : QStringLiteral("a duration"));
            p.replace(c, QStringLiteral("COALESCE(%1, CAST(%2 AS %3))").arg(x, p.bind(trimmed), sql_t));
        } else if (dt == dtype::CATEGORY) {
            // A category column takes only one of its categories, as in pandas.
            const QString inner = QStringLiteral("i.") + df->column_sql(c);
            // Ends at the equals sign, so that the check can add $1 for its own statement and the
            // projection the placeholder that bind() returns.
            const QString from = QStringLiteral("%1 AS i WHERE CAST(%2 AS VARCHAR) = ").arg(df->table_sql(), inner);
            if (is_missing(query_value(QStringLiteral("SELECT %1 FROM %2$1 LIMIT 1").arg(inner, from), {text})))
                throw refuse(QStringLiteral("one of its categories"));
            // The subquery yields the matching cell itself, in the column's type, and not the
            // text. It reads other rows, hence false.
            p.replace(c, QStringLiteral("COALESCE(%1, (SELECT %2 FROM %3%4 LIMIT 1))").arg(x, inner, from, p.bind(text)),
                      false);
        } else {
            p.replace(c, QStringLiteral("COALESCE(CAST(%1 AS VARCHAR), %2)").arg(x, p.bind(text)));
        }
        filled += missing;
    }
    return {p.changed() ? p.run() : df,
            QStringLiteral("Filled %1 missing value(s) with '%2'").arg(filled).arg(text)};
}

// --- polynomial -------------------------------------------------------------

StepOutcome fill_by_interpolation(const DataFramePtr& df, const std::vector<int>& cols)
{
    struct Filled {
        int col;
        std::vector<std::pair<int64_t, double>> values; // row -> value
    };
    std::vector<Filled> fills;
    QStringList skipped;
    const int64_t rows = df->row_count();
    for (int c : cols) {
        if (!dtype::is_numeric(df->dtype(c))) {
            skipped << df->column_name(c);
            continue;
        }
        const int64_t missing = df->null_count(c);
        // A column that is missing throughout has nothing to draw a curve through; it stays as it
        // is and raises no error, unlike one with one or two values.
        if (missing == 0 || missing == rows)
            continue;
        const FrameWindow w = df->window(0, rows, {c}, false);
        std::vector<double> x, y, at;
        std::vector<int64_t> at_rows;
        for (int64_t r = 0; r < w.rows; ++r) {
            const CellValue& v = w.at(r, 0);
            if (is_missing(v)) {
                // The row number serves as x, which makes the known points strictly increasing, as
                // quadratic_spline needs.
                at.push_back(double(r));
                at_rows.push_back(r);
            } else {
                x.push_back(double(r));
                y.push_back(as_double(v));
            }
        }
        if (x.size() < 3)
            throw UserError(QStringLiteral("Polynomial interpolation of column '%1' needs at least 3 values; it has %2")
                                .arg(df->column_name(c), QString::number(x.size())));
        const std::vector<std::optional<double>> got = quadratic_spline(x, y, at);
        Filled f{c, {}};
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i] && !std::isnan(*got[i])) // an infinite value nearby gives NaN: the gap stays
                f.values.emplace_back(at_rows[i], *got[i]);
        if (!f.values.empty())
            fills.push_back(std::move(f));
    }
    int64_t filled = 0;
    // Counts the values computed, not the gaps, since gaps before the first or after the last
    // known value stay missing.
    for (const Filled& f : fills)
        filled += int64_t(f.values.size());
    const QString msg = QStringLiteral("Filled %1 missing value(s) by polynomial interpolation").arg(filled) +
                        skipped_note(skipped);
    if (fills.empty())
        return {df, msg};

    // The new values travel as a frame of (row, value per column) joined on
    // the row position.
    QStringList names{QStringLiteral("row")}, types{dtype::INT64};
    std::map<int64_t, std::vector<CellValue>> by_row;
    for (std::size_t k = 0; k < fills.size(); ++k) {
        names << QStringLiteral("v%1").arg(k);
        types << dtype::FLOAT64;
        for (const auto& [r, v] : fills[k].values) {
            // The first column to reach a row makes it, with empty cells for the others. If v0
            // fills row 4 and v1 rows 4 and 7, row 7 has an empty v0, which leaves that column
            // missing there.
            std::vector<CellValue>& row = by_row[r];
            if (row.empty())
                row.assign(fills.size() + 1, CellValue{});
            row[0] = r;
            row[k + 1] = v;
        }
    }
    std::vector<std::vector<CellValue>> table;
    table.reserve(by_row.size());
    for (auto& e : by_row)
        table.push_back(std::move(e.second));
    const DataFramePtr values = DataFrame::from_rows(names, types, table);

    Projection p(df);
    for (std::size_t k = 0; k < fills.size(); ++k) {
        const int c = fills[k].col;
        // Interpolated values are fractions in general, so an integer column becomes float64; a
        // float column keeps its width.
        const QString out_type = dtype::sql_type(dtype::is_float(df->dtype(c)) ? df->dtype(c) : dtype::FLOAT64);
        // n is the alias of the join below, so this expression works only through run(join).
        // Column 0 of `values` is the row number, hence k + 1.
        p.replace(c, QStringLiteral("CAST(COALESCE(CAST(%1 AS DOUBLE), n.%2) AS %3)")
                         .arg(p.x(c), values->column_sql(int(k) + 1), out_type));
    }
    // LEFT JOIN keeps the rows without a new value, and by_row holds each row number once, so no
    // row is doubled.
    const QString join = QStringLiteral(" LEFT JOIN %1 AS n ON s.rowid = n.%2").arg(values->table_sql(), values->column_sql(0));
    return {p.run(join),
            msg};
}

} // namespace

// Finds the n coefficients that make a quadratic B-spline pass through the n points, then sums the
// three basis functions that matter at each asked position. x must be strictly increasing, or the
// divisions meet zero widths. Results are empty outside the range of x, and for fewer than three
// points or unequal lengths. For points (0, 0), (1, 1), (3, 9) the value at 2 is 4.
std::vector<std::optional<double>> quadratic_spline(const std::vector<double>& x, const std::vector<double>& y,
                                                    const std::vector<double>& at)
{
    const std::size_t n = x.size();
    std::vector<std::optional<double>> out(at.size());
    if (n < 3 || y.size() != n)
        return out;
    // Knots: both ends three times, the midpoints of the inner intervals once.
    std::vector<double> t(3, x.front());
    // n coefficients of degree 2 take n + 3 knots: x = 0, 1, 2, 3 gives 0, 0, 0, 1.5, 3, 3, 3.
    for (std::size_t j = 1; j + 2 < n; ++j)
        t.push_back((x[j] + x[j + 1]) / 2);
    t.insert(t.end(), 3, x.back());

    // The knot interval l (2 <= l <= n-1) holding v, and the three B-splines
    // B(l-2), B(l-1), B(l) there (Cox-de Boor).
    auto basis = [&](double v, double N[3]) {
        // Searching from index 3 up to index n keeps l between 2 and n - 1, so that v at the last
        // point falls into the last real interval and not among the repeated end knots.
        const std::size_t l = std::size_t(std::upper_bound(t.begin() + 3, t.begin() + long(n), v) - t.begin()) - 1;
        double left[3] = {0, 0, 0}, right[3] = {0, 0, 0};
        N[0] = 1;
        for (int j = 1; j <= 2; ++j) {
            left[j] = v - t[l + 1 - std::size_t(j)];
            right[j] = t[l + std::size_t(j)] - v;
            double saved = 0;
            // Raises the degree by one in place; `saved` carries the share of the next function.
            // At v = 2 with knots 0, 0, 0, 3, 3, 3 the values go from 1 to 1/3, 2/3 and then 1/9,
            // 4/9, 4/9, which sum to 1.
            for (int r = 0; r < j; ++r) {
                const double tmp = N[r] / (right[r + 1] + left[j - r]);
                N[r] = saved + right[r + 1] * tmp;
                saved = left[j - r] * tmp;
            }
            N[j] = saved;
        }
        return l;
    };

    // The collocation matrix at the data sites is tridiagonal and totally
    // positive: Thomas' algorithm needs no pivoting.
    std::vector<double> a(n, 0), b(n, 0), c(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        double N[3];
        const std::size_t l = basis(x[i], N);
        // Row i has values in columns i - 1, i and i + 1. At the two end points one of the three
        // columns lies two away from i, where the function is 0, so leaving it out loses nothing.
        for (std::size_t r = 0; r < 3; ++r) {
            const std::size_t col = l - 2 + r;
            if (col + 1 == i)
                a[i] = N[r];
            else if (col == i)
                b[i] = N[r];
            else if (col == i + 1)
                c[i] = N[r];
        }
    }
    std::vector<double> cp(n), dp(n), coef(n);
    cp[0] = c[0] / b[0];
    dp[0] = y[0] / b[0];
    for (std::size_t i = 1; i < n; ++i) {
        // Forward elimination: m is the pivot left once the previous row has removed a[i]. Each
        // step reads cp and dp of the row before, so the rows must go upwards.
        const double m = b[i] - a[i] * cp[i - 1];
        cp[i] = c[i] / m;
        dp[i] = (y[i] - a[i] * dp[i - 1]) / m;
    }
    coef[n - 1] = dp[n - 1];
    // Back substitution from n - 2 down to 0; the test comes before the decrement, so the body
    // never sees a wrapped unsigned index.
    for (std::size_t i = n - 1; i-- > 0;)
        coef[i] = dp[i] - cp[i] * coef[i + 1];

    for (std::size_t k = 0; k < at.size(); ++k) {
        const double v = at[k];
        // Negated so that a NaN position is also left empty.
        if (!(v >= x.front() && v <= x.back()))
            continue;
        double N[3];
        const std::size_t l = basis(v, N);
        out[k] = N[0] * coef[l - 2] + N[1] * coef[l - 1] + N[2] * coef[l];
    }
    return out;
}

// Each technique's function returns both frame and message. The technique is compared trimmed and
// in lower case, so " Average" works; the columns are resolved first, so an unknown column is
// reported before an unknown technique.
StepOutcome handle_missing_step(const DataFramePtr& df, const Step& step)
{
    const StepParams& p = step.step_params;
    const QString technique = p.value(StepParam::HANDLE_MISSING_TECHNIQUE).to_text().trimmed().toLower();
    const std::vector<int> cols = target_columns(*df, p.value(StepParam::COLUMN_LIST).to_text_list());
    if (technique == QLatin1String("delete"))
        return drop_rows(df, cols);
    if (technique == QLatin1String("average") || technique == QLatin1String("minimum") ||
        technique == QLatin1String("maximum"))
        return fill_with_aggregate(df, cols, technique);
    if (technique == QLatin1String("custom"))
        return fill_with_custom(df, cols, p.value(StepParam::HANDLE_MISSING_CUSTOM_VALUE));
    if (technique == QLatin1String("polynomial"))
        return fill_by_interpolation(df, cols);
    // An empty technique ends here too; the message shows the value as given, before trimming.
    throw UserError(QStringLiteral("Unknown way of handling missing values: '%1'")
                        .arg(p.value(StepParam::HANDLE_MISSING_TECHNIQUE).display_text()));
}

} // namespace lumivorexcore
