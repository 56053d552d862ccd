// Summaries of a frame: its description, value counts, pivot tables, and
// the frame without its all-missing rows or columns.
#include "lumivorexcore/frame/DataFrame.h"

#include "lumivorexcore/frame/DataFrameParts.h"
#include "lumivorexcore/frame/PandasFigures.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace lumivorexcore {

using duck::ColumnKind;
using duck::Connection;
using namespace frame_parts;

namespace {

QString agg_name(PivotAgg a)
{
    switch (a) {
    case PivotAgg::MEAN: return QStringLiteral("mean");
    case PivotAgg::SUM: return QStringLiteral("sum");
    case PivotAgg::MEDIAN: return QStringLiteral("median");
    case PivotAgg::MIN: return QStringLiteral("min");
    case PivotAgg::MAX: return QStringLiteral("max");
    case PivotAgg::STD: return QStringLiteral("std");
    case PivotAgg::VAR: return QStringLiteral("var");
    case PivotAgg::PROD: return QStringLiteral("prod");
    }
    return {};
}

// The sign pandas gives a quantile that is zero. numpy interpolates between
// the sorted values at i = floor(h) and i + 1 (h = (n - 1) q, t = h - i):
// a + (b - a) t below t = 0.5, b - (b - a) (1 - t) from it, the last value
// where i is the last position. So a zero quantile is -0.0 only at a last
// value of -0.0, or from t = 0.5 on between two -0.0; otherwise 0.0. Zeros
// of both signs are taken in the frame's order, as numpy's partition leaves
// them in short columns (in long ones its order of them may differ; a
// column whose zeros share a sign, or whose quartiles fall on values, gets
// pandas' sign whatever its length). `negative`: the values below zero; `zero_sign(k)`: whether
// the k-th zero in frame order is -0.0.
double pandas_zero_quantile(double q, int64_t n, int64_t negative, int64_t zeros,
                            const std::function<bool(int64_t)>& zero_sign)
{
    const double h = double(n - 1) * q;
    const int64_t i = int64_t(std::floor(h));
    const double t = h - double(i);
    const auto negative_zero = [&](int64_t pos) {
        return pos >= negative && pos < negative + zeros && zero_sign(pos - negative);
    };
    if (i >= n - 1)
        return negative_zero(n - 1) ? -0.0 : 0.0;
    return t >= 0.5 && negative_zero(i) && negative_zero(i + 1) ? -0.0 : 0.0;
}

// Each row's position in the frame, in the rows a description reads.
const QString POS = QStringLiteral("lvx_pos");

// Whole numbers up to this size are doubles exactly.
constexpr double kExactDoubles = 9007199254740992.0; // 2^53

// pandas' Series.std() (ddof 1) of `n` values whose squared deviations sum
// to `squares`: a float32 column's variance is float32, over a float32
// count, and so is its root.
double pandas_std(double squares, int64_t n, const QString& dt)
{
    if (n < 2)
        return std::nan("");
    if (dt == dtype::FLOAT32) {
        const float d = float(n) - 1.0f;
        return double(std::sqrt(float(squares / double(d))));
    }
    return std::sqrt(squares / (double(n) - 1.0));
}

} // namespace

DataFramePtr DataFrame::describe() const
{
    if (column_count() == 0)
        throw UserError(QStringLiteral("Cannot describe a DataFrame without columns"));
    std::vector<int> numeric;
    for (int i = 0; i < column_count(); ++i)
        if (dtype::is_numeric(_dtypes[i]))
            numeric.push_back(i);
    if (_order && numeric.empty())
        return stored_whole()->describe();
    auto con = FrameStore::instance().connection();

    if (!numeric.empty()) {
        // Statistics of the rows in any order (a sorted frame's input rows),
        // each with its position for the sums.
        const DataFrame& src = sql_columns();
        const PositionedRows positioned = positioned_rows();
        const QString& from = positioned.sql;
        static const char* labels[] = {"count", "mean", "std", "min", "25%", "50%", "75%", "max"};
        // First the counts, means, bounds and each column's mean as its
        // variance takes it; then the squared deviations from that mean and
        // the values the quartiles lie between.
        const auto dt_is_f32 = [this](int c) { return _dtypes[c] == dtype::FLOAT32; };
        QStringList first;
        for (std::size_t k = 0; k < numeric.size(); ++k) {
            const QString col = src.column_sql(numeric[k]);
            const QString x = QStringLiteral("CAST(%1 AS DOUBLE)").arg(col);
            first << QStringLiteral("CAST(count(%1) AS DOUBLE)").arg(col)
                  << pandas_mean_sql(col, _dtypes[numeric[k]], POS)
                  << (dt_is_f32(numeric[k]) ? float32_variance_mean_sql(col, POS) : QStringLiteral("NULL"))
                  << QStringLiteral("min(%1)").arg(x) << QStringLiteral("max(%1)").arg(x);
        }
        duck::QueryResult q;
        run(*con, QStringLiteral("SELECT %1 FROM %2").arg(first.join(QStringLiteral(", ")), from), &q);
        constexpr int kFirst = 5;
        const auto figure = [&q](std::size_t k, int i) {
            const CellValue v = q.value(int(k) * kFirst + i, 0);
            const double* x = std::get_if<double>(&v);
            return x ? *x : std::nan("");
        };
        // Integers past 2^53, which pandas' float64 values round (and its
        // spread with them), have their spread exactly.
        std::vector<bool> exact_std(numeric.size(), false);
        for (std::size_t k = 0; k < numeric.size(); ++k)
            exact_std[k] = dtype::is_integer(_dtypes[numeric[k]]) &&
                           !(std::fabs(figure(k, 3)) <= kExactDoubles && std::fabs(figure(k, 4)) <= kExactDoubles);
        QStringList second, second_outer;
        std::vector<CellValue> params;
        for (std::size_t k = 0; k < numeric.size(); ++k) {
            const QString col = src.column_sql(numeric[k]);
            const int64_t n = int64_t(figure(k, 0));
            const QString s = QStringLiteral("s%1").arg(k);
            if (exact_std[k]) {
                second << column_sample_std_sql(col, _dtypes[numeric[k]], from) + QStringLiteral(" AS %1_sq").arg(s);
            } else {
                // (Other columns' variances take their mean.)
                params.push_back(figure(k, dt_is_f32(numeric[k]) ? 2 : 1));
                second << pandas_squared_deviations_sql(col, _dtypes[numeric[k]],
                                                        QStringLiteral("$%1").arg(params.size()), POS)
                              + QStringLiteral(" AS %1_sq").arg(s);
            }
            second_outer << s + QStringLiteral("_sq");
            if (n == 0)
                continue;
            // Each quartile between the two values around it.
            QStringList places;
            std::vector<QuantileSpan> spans;
            for (double qu : {0.25, 0.5, 0.75}) {
                spans.push_back(quantile_span(qu, n));
                places << quantile_place_sql(spans.back().below, n) << quantile_place_sql(spans.back().above, n);
            }
            second << QStringLiteral("quantile_disc(%1, [%2]) AS %3_at").arg(col, places.join(QStringLiteral(", ")), s);
            for (int i = 0; i < 3; ++i)
                second_outer << numpy_lerp_sql(QStringLiteral("%1_at[%2]").arg(s).arg(2 * i + 1),
                                               QStringLiteral("%1_at[%2]").arg(s).arg(2 * i + 2), spans[i].t,
                                               _dtypes[numeric[k]]);
        }
        duck::QueryResult sq;
        run(*con,
            QStringLiteral("SELECT %1 FROM (SELECT %2 FROM %3)")
                .arg(second_outer.join(QStringLiteral(", ")), second.join(QStringLiteral(", ")), from),
            &sq, params);
        QStringList names{QStringLiteral("index")}, dtypes{dtype::OBJECT};
        for (int c : numeric) {
            names << _names[c];
            dtypes << dtype::FLOAT64;
        }
        std::vector<std::vector<CellValue>> rows;
        for (int s = 0; s < 8; ++s)
            rows.push_back({QString::fromLatin1(labels[s])});
        // (An all-missing column counts 0 values; the rest is missing.)
        const auto or_missing = [](double v) { return std::isnan(v) ? CellValue{} : CellValue{v}; };
        int at = 0; // the column of `sq` read next
        for (std::size_t k = 0; k < numeric.size(); ++k) {
            const QString& dt = _dtypes[numeric[k]];
            const double n = figure(k, 0);
            // (The squared deviations' sum, or an exact spread itself.)
            const CellValue spread = sq.value(at++, 0);
            const double* sum = std::get_if<double>(&spread);
            rows[0].push_back(n);
            rows[1].push_back(or_missing(figure(k, 1)));
            rows[2].push_back(!sum        ? CellValue{}
                              : exact_std[k] ? or_missing(*sum)
                                             : or_missing(pandas_std(*sum, int64_t(n), dt)));
            rows[3].push_back(or_missing(figure(k, 3)));
            // (pandas rounds a float32 column's quartiles to float32 where
            // some of its values are missing.)
            const bool round_to_float = dt == dtype::FLOAT32 && n < double(row_count());
            for (int i = 0; i < 3; ++i) {
                const CellValue quartile = n > 0 ? sq.value(at++, 0) : CellValue{};
                const double* v = std::get_if<double>(&quartile);
                rows[4 + i].push_back(!v ? CellValue{} : or_missing(round_to_float ? double(float(*v)) : *v));
            }
            rows[7].push_back(or_missing(figure(k, 4)));
        }
        // Zero quartiles take pandas' sign, from the zeros around them.
        for (std::size_t k = 0; k < numeric.size(); ++k) {
            const int col = int(k) + 1;
            const bool zero_quartile = std::any_of(rows.begin() + 4, rows.begin() + 7, [col](const auto& row) {
                const double* x = std::get_if<double>(&row[std::size_t(col)]);
                return x && *x == 0;
            });
            if (!zero_quartile)
                continue;
            const QString x = QStringLiteral("CAST(%1 AS DOUBLE)").arg(column_sql(numeric[k]));
            duck::QueryResult counts;
            run(*con, QStringLiteral("SELECT count(*) FILTER (WHERE %1 < 0), count(*) FILTER (WHERE %1 = 0) FROM %2")
                          .arg(x, table_sql()),
                &counts);
            const int64_t negative = std::get<int64_t>(counts.value(0, 0));
            const int64_t zeros = std::get<int64_t>(counts.value(1, 0));
            const int64_t n = int64_t(std::get<double>(rows[0][std::size_t(col)]));
            // The signs of the zeros the quartiles may lie between, by their
            // place among the zeros in frame order (atan2(-0.0, -1) is -pi).
            static const double quartiles[] = {0.25, 0.5, 0.75};
            QStringList places;
            for (double qu : quartiles) {
                const int64_t i = int64_t(std::floor(double(n - 1) * qu));
                for (int64_t pos : {i, i + 1, n - 1})
                    if (pos >= negative && pos < negative + zeros)
                        places << QString::number(pos - negative);
            }
            QHash<int64_t, bool> signs;
            if (!places.isEmpty()) {
                duck::QueryResult found;
                run(*con, QStringLiteral("SELECT z, negative FROM (SELECT row_number() OVER (ORDER BY rowid) - 1 AS z, "
                                         "atan2(%1, -1.0) < 0 AS negative FROM %2 WHERE %1 = 0) WHERE z IN (%3)")
                              .arg(x, table_sql(), places.join(QLatin1Char(','))),
                    &found);
                for (int64_t r = 0; r < found.row_count(); ++r)
                    signs.insert(std::get<int64_t>(found.value(0, r)), std::get<bool>(found.value(1, r)));
            }
            for (int r = 4; r < 7; ++r) {
                double* v = std::get_if<double>(&rows[std::size_t(r)][std::size_t(col)]);
                if (v && *v == 0)
                    *v = pandas_zero_quantile(quartiles[r - 4], n, negative, zeros,
                                              [&signs](int64_t z) { return signs.value(z, false); });
            }
        }
        return from_rows(names, dtypes, rows);
    }

    // No numeric column: count, unique, top and freq of every column.
    QStringList names{QStringLiteral("index")}, dtypes{dtype::OBJECT};
    std::vector<std::vector<CellValue>> rows{{QStringLiteral("count")}, {QStringLiteral("unique")},
                                             {QStringLiteral("top")}, {QStringLiteral("freq")}};
    for (int c = 0; c < column_count(); ++c) {
        names << _names[c];
        dtypes << dtype::OBJECT;
        const QString x = column_sql(c);
        duck::QueryResult q;
        run(*con, QStringLiteral("SELECT count(%1), count(DISTINCT %1) FROM %2").arg(x, table_sql()), &q);
        const int64_t count = std::get<int64_t>(q.value(0, 0));
        rows[0].push_back(QString::number(count));
        rows[1].push_back(QString::number(std::get<int64_t>(q.value(1, 0))));
        const DataFramePtr top = value_counts(c, 1);
        if (top->row_count() == 1) {
            rows[2].push_back(lumivorexcore::cell_text(top->value(0, 0), _dtypes[c]));
            rows[3].push_back(QString::number(std::get<int64_t>(top->value(0, 1))));
        } else {
            rows[2].push_back(std::monostate{});
            rows[3].push_back(std::monostate{});
        }
    }
    return from_rows(names, dtypes, rows);
}

DataFramePtr DataFrame::value_counts(int col, int64_t limit) const
{
    if (_order)
        return stored_whole()->value_counts(col, limit);
    const QString x = column_sql(col);
    return from_query(QStringLiteral("SELECT %1 AS \"value\", count(*) AS \"count\" FROM %2 WHERE %1 IS NOT NULL "
                                     "GROUP BY %1 ORDER BY count(*) DESC, min(rowid) LIMIT %3")
                          .arg(x, table_sql(), QString::number(std::max<int64_t>(limit, 0))));
}

DataFramePtr DataFrame::pivot_table(const QString& value_column, const QStringList& index_columns,
                                    const std::optional<QString>& column_label, PivotAgg agg) const
{
    if (_order)
        return stored_whole()->pivot_table(value_column, index_columns, column_label, agg);
    auto find = [this](const QString& name) {
        const int c = column_index(name);
        if (c < 0)
            throw UserError(QStringLiteral("No column named '%1'").arg(name));
        return c;
    };
    if (index_columns.isEmpty())
        throw UserError(QStringLiteral("A pivot table needs at least one column to group by"));
    const int vcol = find(value_column);
    std::vector<int> keys;
    for (const QString& k : index_columns)
        keys.push_back(find(k));
    const int lcol = column_label ? find(*column_label) : -1;

    const QString vt = _dtypes[vcol];
    const QString v = column_sql(vcol);
    const bool numeric = dtype::is_numeric(vt) || vt == dtype::BOOL;
    if (!numeric && agg != PivotAgg::MIN && agg != PivotAgg::MAX)
        throw UserError(QStringLiteral("Cannot compute the %1 of column '%2' of type %3")
                            .arg(agg_name(agg), value_column, vt));
    const QString dbl = QStringLiteral("CAST(%1 AS DOUBLE)").arg(v);
    const bool is_int = dtype::is_integer(vt) || vt == dtype::BOOL;
    const QString int_type = vt.startsWith(QLatin1String("uint")) ? QStringLiteral("UBIGINT") : QStringLiteral("BIGINT");
    // Float sums and means add each group's values in frame order (the
    // rowid), compensated as pandas does; medians are pandas' selection
    // over them.
    const QString kahan = vt == dtype::FLOAT32 ? QStringLiteral("lvx_kahan_sum32(%1, rowid)").arg(v)
                                               : QStringLiteral("lvx_kahan_sum(%1, rowid)").arg(dbl);
    QString expr;
    switch (agg) {
    case PivotAgg::MEAN:
        expr = vt == dtype::FLOAT32 ? QStringLiteral("CAST(%1 / CAST(count(%2) AS FLOAT) AS FLOAT)").arg(kahan, v)
                                    : QStringLiteral("%1 / CAST(count(%2) AS DOUBLE)").arg(kahan, v);
        break;
    case PivotAgg::MEDIAN: expr = QStringLiteral("lvx_group_median(%1, rowid)").arg(dbl); break;
    // (pandas' Welford updates over each group's values in frame order.)
    case PivotAgg::STD: expr = QStringLiteral("sqrt(lvx_group_var(%1, rowid))").arg(dbl); break;
    case PivotAgg::VAR:
        expr = vt == dtype::FLOAT32 ? QStringLiteral("CAST(lvx_group_var32(%1, rowid) AS DOUBLE)").arg(v)
                                    : QStringLiteral("lvx_group_var(%1, rowid)").arg(dbl);
        break;
    case PivotAgg::MIN: expr = QStringLiteral("min(%1)").arg(v); break;
    case PivotAgg::MAX: expr = QStringLiteral("max(%1)").arg(v); break;
    case PivotAgg::SUM:
        // A group of missing values sums to 0.
        if (is_int)
            expr = QStringLiteral("CAST(COALESCE(sum(CAST(%1 AS HUGEINT)), 0) AS %2)").arg(v, int_type);
        else
            expr = QStringLiteral("CAST(COALESCE(%1, 0) AS %2)")
                       .arg(kahan, vt == dtype::FLOAT32 ? QStringLiteral("FLOAT") : QStringLiteral("DOUBLE"));
        break;
    case PivotAgg::PROD:
        // ... and multiplies to 1; floats are multiplied in frame order, in
        // their own type, as pandas multiplies them.
        if (is_int)
            expr = QStringLiteral("CAST(COALESCE(product(%1), 1) AS %2)").arg(dbl, int_type);
        else
            expr = QStringLiteral("CAST(COALESCE(%1, 1) AS DOUBLE)")
                       .arg(vt == dtype::FLOAT32 ? QStringLiteral("lvx_group_prod32(%1, rowid)").arg(v)
                                                 : QStringLiteral("lvx_group_prod(%1, rowid)").arg(dbl));
        break;
    }

    // A NaN (opposite infinities met) is a missing value: pandas leaves out
    // the groups whose value is NaN.
    const bool float32_result = vt == dtype::FLOAT32 && (agg == PivotAgg::MEAN || agg == PivotAgg::SUM ||
                                                          agg == PivotAgg::MIN || agg == PivotAgg::MAX);
    const bool float_result = dtype::is_float(vt) || (numeric && (agg == PivotAgg::MEAN || agg == PivotAgg::MEDIAN ||
                                                                  agg == PivotAgg::STD || agg == PivotAgg::VAR));
    expr = nan_as_missing_sql(expr, float32_result ? 32 : float_result ? 64 : 0);

    // The engine refuses an integer total beyond 64 bits (pandas would wrap
    // around).
    auto aggregate = [&](const QString& sql, const QStringList& names) {
        try {
            return from_query(sql, {}, names);
        } catch (const UserError& e) {
            if (!is_int || (agg != PivotAgg::SUM && agg != PivotAgg::PROD) || !is_integer_overflow(e))
                throw;
            throw UserError(QStringLiteral("The %1 of a group of column '%2' is too large for a 64-bit whole number")
                                .arg(agg_name(agg), value_column));
        }
    };
    // -0.0 and 0.0 group together, named as pandas names them: by the zero
    // met first in the whole key or label column. (The engine's ORDER BY
    // writes a sorted column's -0.0 as 0.0, so float keys are sorted by an
    // expression of them.)
    auto first_seen = [this](int c, const QString& x, const QString& row) {
        return dtype::is_float(_dtypes[c]) ? QStringLiteral("arg_min(%1, %2)").arg(x, row) : x;
    };
    auto sort_key = [this](int c, const QString& x) {
        return dtype::is_float(_dtypes[c]) ? QStringLiteral("(%1 + 0.0)").arg(x) : x;
    };
    QStringList key_sql, key_alias, not_null, group_select, order;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        key_sql << first_zero_key_sql(column_sql(keys[i]), _dtypes[keys[i]], table_sql());
        key_alias << qid(QStringLiteral("k%1").arg(i));
        not_null << column_sql(keys[i]) + QStringLiteral(" IS NOT NULL");
        group_select << first_seen(keys[i], key_sql.back(), QStringLiteral("rowid")) + QStringLiteral(" AS ") +
                            key_alias.back();
        order << sort_key(keys[i], key_alias.back());
    }
    const QString keys_grouped = key_sql.join(QStringLiteral(", "));

    if (lcol < 0) {
        const QString sql =
            QStringLiteral("SELECT * FROM (SELECT %1, %2 AS val FROM %3 WHERE %4 GROUP BY %5) "
                           "WHERE val IS NOT NULL ORDER BY %6")
                .arg(group_select.join(QStringLiteral(", ")), expr, table_sql(),
                     not_null.join(QStringLiteral(" AND ")), keys_grouped, order.join(QStringLiteral(", ")));
        return aggregate(sql, QStringList(index_columns) << value_column);
    }

    // With a label column: aggregate per keys and label, then spread the
    // labels over columns in ascending order.
    not_null << column_sql(lcol) + QStringLiteral(" IS NOT NULL");
    const QString label = first_zero_key_sql(column_sql(lcol), _dtypes[lcol], table_sql());
    const QString grouped_sql =
        QStringLiteral("SELECT *, dense_rank() OVER (ORDER BY lab) AS lab_no FROM (SELECT %1, %2 AS lab, %3 AS lab_name, "
                       "min(rowid) AS first_row, %4 AS val FROM %5 WHERE %6 GROUP BY %7, %2) WHERE val IS NOT NULL")
            .arg(group_select.join(QStringLiteral(", ")), label, first_seen(lcol, label, QStringLiteral("rowid")), expr,
                 table_sql(),
                 not_null.join(QStringLiteral(" AND ")), keys_grouped);
    QStringList gnames;
    for (int i = 0; i < key_alias.size(); ++i)
        gnames << QStringLiteral("k%1").arg(i);
    gnames << QStringLiteral("lab") << QStringLiteral("lab_name") << QStringLiteral("first_row") << QStringLiteral("val")
           << QStringLiteral("lab_no");
    const DataFramePtr grouped = aggregate(grouped_sql, gnames);
    const int nk = int(keys.size());
    const QString lab_name = grouped->column_sql(nk + 1), first_row = grouped->column_sql(nk + 2),
                  val = grouped->column_sql(nk + 3), lab_no = grouped->column_sql(nk + 4);
    QStringList gkeys;
    for (int i = 0; i < nk; ++i)
        gkeys << grouped->column_sql(i);

    auto con = FrameStore::instance().connection();
    duck::QueryResult labels;
    run(*con,
        QStringLiteral("SELECT arg_min(%1, %2), %3 FROM %4 GROUP BY %3 ORDER BY %3")
            .arg(lab_name, first_row, lab_no, grouped->table_sql()),
        &labels);
    QStringList names = index_columns;
    QStringList select, grouped_order;
    for (int i = 0; i < nk; ++i) {
        select << first_seen(keys[std::size_t(i)], gkeys[i], first_row);
        grouped_order << sort_key(keys[std::size_t(i)], gkeys[i]);
    }
    for (int64_t r = 0; r < labels.row_count(); ++r) {
        names << lumivorexcore::cell_text(labels.value(0, r), _dtypes[lcol]);
        select << QStringLiteral("max(%1) FILTER (WHERE %2 = %3)").arg(val, lab_no).arg(r + 1);
    }
    const QString sql = QStringLiteral("SELECT %1 FROM %2 GROUP BY %3 ORDER BY %4")
                            .arg(select.join(QStringLiteral(", ")), grouped->table_sql(), gkeys.join(QStringLiteral(", ")),
                                 grouped_order.join(QStringLiteral(", ")));
    return from_query(sql, {}, names);
}

DataFramePtr DataFrame::drop_all_missing_rows() const
{
    if (_order)
        return stored_whole()->drop_all_missing_rows();
    if (column_count() == 0 || _rows == 0)
        return std::const_pointer_cast<DataFrame>(shared_from_this());
    QStringList all_null;
    for (int i = 0; i < column_count(); ++i)
        all_null << column_sql(i) + QStringLiteral(" IS NULL");
    return rows_where(QStringLiteral("NOT (%1)").arg(all_null.join(QStringLiteral(" AND "))));
}

DataFramePtr DataFrame::drop_all_missing_columns() const
{
    if (_order)
        return stored_whole()->drop_all_missing_columns();
    if (column_count() == 0)
        return std::const_pointer_cast<DataFrame>(shared_from_this());
    QStringList counts;
    for (int i = 0; i < column_count(); ++i)
        counts << QStringLiteral("count(%1)").arg(column_sql(i));
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    run(*con, QStringLiteral("SELECT %1 FROM %2").arg(counts.join(QStringLiteral(", ")), table_sql()), &q);
    std::vector<int> keep;
    for (int i = 0; i < column_count(); ++i)
        if (std::get<int64_t>(q.value(i, 0)) > 0)
            keep.push_back(i);
    if (int(keep.size()) == column_count())
        return std::const_pointer_cast<DataFrame>(shared_from_this());
    return select_columns(keep);
}

} // namespace lumivorexcore
