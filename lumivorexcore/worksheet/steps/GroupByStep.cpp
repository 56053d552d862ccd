#include "lumivorexcore/worksheet/steps/GroupByStep.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/KeyCodes.h"
#include "lumivorexcore/frame/OrderedAggregates.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/steps/TransformSql.h"

#include <QSet>
#include <QStringList>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

// What each code computes over a group's values (missing values skipped),
// as pandas 1.5 does:
// - sum: 0 for a group without values; prod: 1 for one. Integer columns sum
//   and multiply into int64 (uint64 for unsigned ones), so a small integer
//   type never wraps around as it would in pandas; float columns keep their
//   type.
//   Float sums are pandas' compensated (Kahan) sums of the group's values
//   in frame order, in the column's float type; float products multiply
//   them in frame order, in that type (where a zero, an overflow and an
//   infinite value meet, the order decides between 0, inf and NaN).
// - mean: that compensated sum (of the values as float64 for integer
//   columns) divided by the count; float64 (float32 for a float32 column).
// - median: pandas' quickselect over the group's values in frame order,
//   which decides whether a zero median is 0.0 or -0.0; float64 (float32
//   for a float32 column).
// - min, max: the column's own type; missing for a group without values.
//   Texts compare by code point, as Python compares them.
// - count: int64, the number of values present; any column type.
// Columns that are not numeric take count, and min and max when their
// values have an order (texts, dates, durations, booleans).
// - std, var: divisor n - 1 (ddof 1), from pandas' Welford updates over the
//   group's values in frame order; missing below two values or with an
//   infinite one. std is float64 (the square root of the float64 variance),
//   var keeps float32 (computed in float arithmetic).
// - skew: pandas' bias-corrected sample skewness (nanskew)
//   n * sqrt(n - 1) / (n - 2) * m3 / m2^1.5 with m2, m3 numpy's sums, in
//   frame order, of the squared and cubed deviations from the mean (each
//   taken as 0 below 1e-14); missing below three values, 0 for a constant
//   group.
// - mad: the mean absolute deviation around the group's mean, both means
//   numpy's sums in frame order over their counts; a deviation that is NaN
//   (an infinite value from an infinite mean) is skipped, as pandas skips
//   it.
//   skew and mad are float64, and float32 for a float32 column where every
//   group's is a float32 in pandas (not a skew of below three values or of
//   values all alike, nor a mad of a group without values).
// A float result that is NaN (opposite infinities met) is a missing value,
// as frames hold NaN.

namespace lumivorexcore {

namespace {

using transform::quoted;

const QString POS = QStringLiteral("p"); // each row's position in the frame

const QStringList CODES = {QStringLiteral("sum"), QStringLiteral("mean"), QStringLiteral("median"),
                           QStringLiteral("min"), QStringLiteral("max"),  QStringLiteral("count"),
                           QStringLiteral("std"), QStringLiteral("var"),  QStringLiteral("prod"),
                           QStringLiteral("skew"), QStringLiteral("mad")};

bool is_unsigned(const QString& dt) { return dt.startsWith(QLatin1String("uint")); }

// Whether `code` summarizes a column of the non-numeric type `dt`: count
// does for every type; min and max for ordered values (texts, dates,
// durations, booleans), not for categories, which pandas orders only when
// they are declared ordered.
bool summarizes_any_type(const QString& code, const QString& dt)
{
    if (code == QLatin1String("count"))
        return true;
    if (code == QLatin1String("min") || code == QLatin1String("max"))
        return dt != dtype::CATEGORY;
    return false;
}

// Whether `code` over a numeric column of type `dt` reads the group's
// values in row order.
bool reads_row_order(const QString& code, const QString& dt)
{
    if (code == QLatin1String("sum") || code == QLatin1String("prod"))
        return dtype::is_float(dt);
    return code == QLatin1String("mean") || code == QLatin1String("median") || code == QLatin1String("std") ||
           code == QLatin1String("var") || code == QLatin1String("skew") || code == QLatin1String("mad");
}

// Whether `code` over a column of type `dt` reads the rows' frame positions
// themselves: no value is left at a base position for it.
bool reads_frame_positions(const QString& code, const QString& dt)
{
    return code == QLatin1String("median") || code == QLatin1String("std") || code == QLatin1String("var") ||
           code == QLatin1String("skew") || code == QLatin1String("mad") ||
           (code == QLatin1String("prod") && dtype::is_float(dt));
}

// Whether `code` of a column of type `dt` is a compensated sum (a float
// sum, or a mean).
bool is_compensated(const QString& code, const QString& dt)
{
    return dtype::is_numeric(dt) &&
           (code == QLatin1String("mean") || (code == QLatin1String("sum") && dtype::is_float(dt)));
}

// The value a compensated sum adds: the column's own for float32, else as
// double.
QString summed_value(const QString& dt, const QString& v)
{
    return dt == dtype::FLOAT32 ? v : QStringLiteral("CAST(%1 AS DOUBLE)").arg(v);
}

// The aggregate of value column `v` (row position `pos`) for `code`; a
// compensated sum is `kahan` (the group's values added in row order,
// pandas' way), beside `count`, the count of its values.
QString agg_expr(const QString& code, const QString& dt, const QString& v, const QString& pos,
                 QString kahan = QString(), QString count = QString())
{
    const bool f32 = dt == dtype::FLOAT32;
    const bool is_int = dtype::is_integer(dt);
    const QString d = QStringLiteral("CAST(%1 AS DOUBLE)").arg(v);
    auto keep_float = [&](const QString& e) { return f32 ? QStringLiteral("CAST(%1 AS FLOAT)").arg(e) : e; };
    const QString int_type = is_unsigned(dt) ? QStringLiteral("UBIGINT") : QStringLiteral("BIGINT");
    // Float sums and means add the group's values in row order, pandas'
    // compensated way; integer sums are exact.
    if (kahan.isEmpty())
        kahan = QStringLiteral("%1(%2, %3)")
                    .arg(f32 ? QStringLiteral("lvx_kahan_sum32") : QStringLiteral("lvx_kahan_sum"), summed_value(dt, v),
                         pos);
    if (count.isEmpty())
        count = QStringLiteral("count(%1)").arg(v);
    if (code == QLatin1String("sum"))
        return is_int ? QStringLiteral("CAST(COALESCE(sum(%1), 0) AS %2)").arg(v, int_type)
                      : QStringLiteral("COALESCE(%1, 0)").arg(kahan);
    if (code == QLatin1String("prod"))
        return is_int ? QStringLiteral("CAST(COALESCE(product(%1), 1) AS %2)").arg(d, int_type)
                      : QStringLiteral("COALESCE(%1(%2, %3), CAST(1 AS %4))")
                            .arg(f32 ? QStringLiteral("lvx_group_prod32") : QStringLiteral("lvx_group_prod"),
                                 summed_value(dt, v), pos, f32 ? QStringLiteral("FLOAT") : QStringLiteral("DOUBLE"));
    if (code == QLatin1String("mean"))
        return f32 ? QStringLiteral("CAST(%1 / CAST(%2 AS FLOAT) AS FLOAT)").arg(kahan, count)
                   : QStringLiteral("%1 / CAST(%2 AS DOUBLE)").arg(kahan, count);
    if (code == QLatin1String("median"))
        return keep_float(QStringLiteral("lvx_group_median(%1, %2)").arg(d, pos));
    if (code == QLatin1String("min") || code == QLatin1String("max"))
        return QStringLiteral("CAST(%1(%2) AS %3)").arg(code, v, dtype::sql_type(dt));
    if (code == QLatin1String("count"))
        return QStringLiteral("count(%1)").arg(v);
    if (code == QLatin1String("std"))
        return QStringLiteral("sqrt(lvx_group_var(%1, %2))").arg(d, pos);
    if (code == QLatin1String("var"))
        return f32 ? QStringLiteral("lvx_group_var32(%1, %2)").arg(v, pos)
                   : QStringLiteral("lvx_group_var(%1, %2)").arg(d, pos);
    // skew and mad: pandas' own over each group's values in row order,
    // which holds its missing ones (NaN) too, where its sums add them as 0.
    const QString name =
        (code == QLatin1String("mad") ? QStringLiteral("lvx_group_mad") : QStringLiteral("lvx_group_skew")) +
        (f32 ? QStringLiteral("32") : QString());
    return f32 ? QStringLiteral("%1(COALESCE(%2, CAST('NaN' AS FLOAT)), %3)").arg(name, v, pos)
               : QStringLiteral("%1(COALESCE(%2, CAST('NaN' AS DOUBLE)), %3)").arg(name, d, pos);
}

// The float type of the result of `code` over a column of type `dt`: 32 or
// 64 bits, 0 for a result that is not a float.
int float_result_bits(const QString& code, const QString& dt)
{
    if (!dtype::is_numeric(dt) || code == QLatin1String("count"))
        return 0;
    const bool f32 = dt == dtype::FLOAT32;
    if (code == QLatin1String("sum") || code == QLatin1String("prod") || code == QLatin1String("min") ||
        code == QLatin1String("max"))
        return dtype::is_float(dt) ? (f32 ? 32 : 64) : 0;
    if (code == QLatin1String("mean") || code == QLatin1String("median") || code == QLatin1String("var") ||
        code == QLatin1String("skew") || code == QLatin1String("mad"))
        return f32 ? 32 : 64;
    return 64; // std
}

// The grouping's result without its columns past the first `visible`: the
// flags of float32 column float_kept[k] in column visible + k, which stays
// float32 where they hold for every group and is a float64 column else.
DataFramePtr float_columns_as_pandas(const DataFramePtr& out, int visible, const std::vector<int>& float_kept)
{
    QStringList every;
    for (std::size_t k = 0; k < float_kept.size(); ++k)
        every << QStringLiteral("bool_and(%1)").arg(out->column_sql(visible + int(k)));
    const DataFramePtr kept = DataFrame::from_query(
        QStringLiteral("SELECT %1 FROM %2").arg(every.join(QStringLiteral(", ")), out->table_sql()));
    QStringList columns;
    for (int c = 0; c < visible; ++c)
        columns << out->column_sql(c);
    for (std::size_t k = 0; k < float_kept.size(); ++k) {
        const CellValue all = kept->value(0, int(k));
        if (!(std::holds_alternative<bool>(all) && std::get<bool>(all)))
            columns[float_kept[k]] = QStringLiteral("CAST(%1 AS DOUBLE)").arg(columns[float_kept[k]]);
    }
    return DataFrame::from_frame_kinds(
        QStringLiteral("SELECT %1 FROM %2 ORDER BY rowid").arg(columns.join(QStringLiteral(", ")), out->table_sql()),
        out->columns().mid(0, visible));
}

} // namespace

StepOutcome group_by_step(const DataFramePtr& df, const Step& step)
{
    const QStringList key_names = step.step_params.value(StepParam::COLUMN_LIST).to_text_list();
    const TextListDict aggs = step.step_params.value(StepParam::GROUP_BY_AGG_DICT).to_text_list_dict();
    if (key_names.isEmpty())
        throw UserError(QStringLiteral("Please select one or more columns to group by."));
    if (aggs.empty())
        throw UserError(QStringLiteral("Please select one or more columns to summarize (aggregate)."));

    // A column chosen twice to group by groups once.
    std::vector<int> keys;
    QStringList names;
    for (const QString& k : key_names) {
        const int c = transform::column_of(*df, k);
        if (std::find(keys.begin(), keys.end(), c) != keys.end())
            continue;
        keys.push_back(c);
        names << k;
    }
    QSet<QString> taken(names.begin(), names.end());

    // -0.0 and 0.0 form one group, which pandas names, in every group, by
    // the zero it meets first in the whole key column: float keys read the
    // rows' positions. Other groupings read the rows in any order (a sorted
    // frame's base rows, not stored again).
    bool first_seen = false;
    for (int k : keys)
        first_seen = first_seen || dtype::is_float(df->dtype(k));
    // Sums and products of floats, means, medians, deviations and variances
    // read each row's position: pandas meets a group's values in frame order.
    bool positions = false, frame_positions = false;
    for (const auto& [col, code_list] : aggs.items()) {
        const QString dt = df->dtype(transform::column_of(*df, col));
        if (!dtype::is_numeric(dt))
            continue;
        for (const QString& code : code_list) {
            positions = positions || reads_row_order(code, dt);
            frame_positions = frame_positions || reads_frame_positions(code, dt);
        }
    }
    const DataFrame& src = first_seen ? *df : df->sql_columns();
    // The frame's own table only where a float key reads it: a frame kept
    // as a condition or an order over its base is not stored for it.
    const QString table = first_seen ? df->table_sql() : QString();
    // Rows in any order, with their positions where an aggregate reads them:
    // an order's base rows by their base positions and the frame's order of
    // those, where only sums and means read them (each value left at its
    // base position, read in frame order), else by frame positions.
    const bool base_order = positions && !first_seen && df->order_base() && !frame_positions;
    DataFrame::BaseRows base_rows;
    DataFrame::PositionedRows positioned{df->any_order_sql(), nullptr};
    if (base_order)
        base_rows = df->base_rows_in_order();
    else if (positions && !first_seen)
        positioned = df->positioned_rows();
    const QString& from = first_seen ? table : base_order ? base_rows.sql : positioned.sql;
    const int64_t slot_rows = base_order ? df->order_base()->row_count() : df->row_count();
    const int64_t order_rows = base_order ? df->row_count() : 0;

    // (The slots hold the order alone: it goes once they have read it.)
    const std::shared_ptr<duck::PendingOrder> pending = std::move(base_rows.order);
    // The grouping's statements. Text keys are grouped by a code of each
    // text (`codes`, one per text key) where given, written as their texts
    // and sorted by them; else by the texts themselves.
    struct Statements {
        QStringList names;      // of the result's columns
        QString first_sql;      // the statement tried first
        QStringList sorting;    // the aggregates of one statement, each group sorted
        std::function<QString(const QStringList&, const QString&)> sql; // of aggregates over rows
        QStringList int_totals; // integer columns summed or multiplied
        // Columns past the first `visible`, each the flags of whether a
        // float32 column (float_kept, by index) stays float32 in every group.
        int visible = 0;
        std::vector<int> float_kept;
        std::vector<std::unique_ptr<duck::PositionSlots>> spots;
    };
    auto statements = [&](const std::vector<std::unique_ptr<duck::KeyCodes>>& codes) {
        Statements st;
        st.names = names;
        QSet<QString> taken_here = taken;
        QStringList inner; // key and value columns of the filtered rows
        if (positions)
            inner << QStringLiteral("%1 AS %2").arg(first_seen ? QStringLiteral("rowid") : QStringLiteral("lvx_pos"), POS);
        QStringList key_refs;  // k0, k1, ...
        QStringList order_by;  // the keys' values, to sort the groups by
        QStringList not_null;
        // (The engine's ORDER BY writes a sorted column's -0.0 as 0.0: float
        // keys are written from an aggregate of their group's one value.)
        QStringList outer;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const QString x = src.column_sql(keys[i]);
            const QString k = QStringLiteral("k%1").arg(i);
            const duck::KeyCodes* coded = i < codes.size() ? codes[i].get() : nullptr;
            inner << QStringLiteral("%1 AS %2").arg(coded ? coded->code_sql(x) : first_zero_key_sql(x, df->dtype(keys[i]), table), k);
            key_refs << k;
            order_by << (coded ? coded->text_sql(k) : k);
            outer << (dtype::is_float(df->dtype(keys[i])) ? QStringLiteral("any_value(%1)").arg(k) : order_by.last());
            not_null << QStringLiteral("%1 IS NOT NULL").arg(x);
        }
        // The values of compensated sums are left in slots at their rows'
        // positions (one set per value column), summed in order once every
        // group is known: the engine's threads meet the rows in no order,
        // and a state that kept its own values would cost an allocation for
        // nearly every row where groups are small. The grouping statement
        // numbers its groups, and a statement over its rows in order gives
        // their sums (`slotted` below). Should the slots fail so, each
        // group's values are sorted instead (`sorting`).
        st.sorting = outer; // one statement, each group sorted
        QStringList grouped; // the grouping statement of slotted rows
        QStringList slotted; // and the statement over it
        for (std::size_t i = 0; i < keys.size(); ++i) {
            grouped << QStringLiteral("%1 AS g%2").arg(outer[int(i)]).arg(i);
            slotted << QStringLiteral("g%1").arg(i);
        }
        int j = 0;
        int a = 0; // aggregates the grouping statement gives as they are
        std::vector<std::pair<int, QString>> flags; // float32 columns' (float_kept)
        for (const auto& [col, code_list] : aggs.items()) {
            const int c = transform::column_of(*df, col);
            const QString dt = df->dtype(c);
            const bool numeric = dtype::is_numeric(dt);
            const QString v = QStringLiteral("v%1").arg(j);
            inner << QStringLiteral("%1 AS %2").arg(src.column_sql(c), v);
            if (dtype::is_integer(dt) &&
                (code_list.contains(QLatin1String("sum")) || code_list.contains(QLatin1String("prod"))))
                st.int_totals << quoted(col);
            // (pandas gives a float32 column's skews and mean absolute
            // deviations as float32 only where no group gives a double.)
            const auto float_flag = [&](const QString& code, const QString& expr) {
                if (code == QLatin1String("skew"))
                    return QStringLiteral("lvx_group_skew32_kept(COALESCE(%1, CAST('NaN' AS FLOAT)), %2) = 1")
                        .arg(v, POS);
                return QStringLiteral("(%1) IS NOT NULL").arg(expr);
            };
            QSet<QString> seen; // the same code twice gives one column
            const duck::PositionSlots* col_slots = nullptr;
            for (const QString& code : code_list) {
                if (!CODES.contains(code))
                    throw UserError(QStringLiteral("Unknown aggregation '%1' for column %2").arg(code, quoted(col)));
                if (!numeric && !summarizes_any_type(code, dt))
                    throw UserError(
                        QStringLiteral("Column %1 is not numeric and cannot be summarized with '%2'%3")
                            .arg(quoted(col), code,
                                 dt == dtype::CATEGORY ? QStringLiteral("; count is possible")
                                                       : QStringLiteral("; count, min and max are possible")));
                if (seen.contains(code))
                    continue;
                seen.insert(code);
                const QString name = col + QLatin1Char('_') + code;
                if (taken_here.contains(name))
                    throw UserError(
                        QStringLiteral("The group-by result would have two columns named %1").arg(quoted(name)));
                taken_here.insert(name);
                st.names << name;
                const QString expr = agg_expr(code, dt, v, POS);
                const int bits = float_result_bits(code, dt);
                st.sorting << nan_as_missing_sql(expr, bits);
                if (dt == dtype::FLOAT32 && (code == QLatin1String("skew") || code == QLatin1String("mad")))
                    flags.push_back({int(st.names.size()) - 1, float_flag(code, expr)});
                if (!is_compensated(code, dt)) {
                    grouped << QStringLiteral("%1 AS a%2").arg(expr).arg(a);
                    slotted << nan_as_missing_sql(QStringLiteral("a%1").arg(a++), bits);
                    continue;
                }
                const bool f32 = dt == dtype::FLOAT32;
                if (!col_slots) {
                    col_slots = st.spots
                                    .emplace_back(std::make_unique<duck::PositionSlots>(slot_rows, pending, order_rows))
                                    .get();
                    grouped << QStringLiteral("%1 AS h%2").arg(col_slots->group_sql(summed_value(dt, v), POS, f32)).arg(j)
                            << QStringLiteral("count(%1) AS n%2").arg(v).arg(j);
                }
                slotted << nan_as_missing_sql(agg_expr(code, dt, v, POS,
                                                  col_slots->sum_sql(QStringLiteral("h%1").arg(j), f32),
                                                  QStringLiteral("n%1").arg(j)),
                                         bits);
            }
            ++j;
        }
        st.visible = int(st.names.size());
        for (const auto& [column, flag] : flags) {
            QString hidden = QStringLiteral("lvx_kept_%1").arg(column);
            while (taken_here.contains(hidden))
                hidden += QLatin1Char('_');
            taken_here.insert(hidden);
            st.names << hidden;
            st.float_kept.push_back(column);
            st.sorting << flag;
            grouped << QStringLiteral("%1 AS a%2").arg(flag).arg(a);
            slotted << QStringLiteral("a%1").arg(a++);
        }
        st.sql = [inner, not_null, groups = key_refs.join(QStringLiteral(", ")),
                  order = order_by.join(QStringLiteral(", "))](const QStringList& aggregates, const QString& rows) {
            return QStringLiteral("SELECT %1 FROM (SELECT %2 FROM %3 WHERE %4) GROUP BY %5 ORDER BY %6")
                .arg(aggregates.join(QStringLiteral(", ")), inner.join(QStringLiteral(", ")), rows,
                     not_null.join(QStringLiteral(" AND ")), groups, order);
        };
        // (The sums are asked for over the grouping's rows in order: its
        // ORDER BY has met every group first.)
        st.first_sql = st.spots.empty() ? st.sql(st.sorting, from)
                                        : QStringLiteral("SELECT %1 FROM (%2)")
                                              .arg(slotted.join(QStringLiteral(", ")), st.sql(grouped, from));
        return st;
    };
    // Text keys are coded while they have few texts.
    std::vector<std::unique_ptr<duck::KeyCodes>> codes;
    for (int k : keys)
        codes.push_back(df->dtype(k) == dtype::OBJECT ? std::make_unique<duck::KeyCodes>() : nullptr);
    const bool any_coded = std::any_of(codes.begin(), codes.end(), [](const auto& c) { return c != nullptr; });
    Statements st = statements(codes);
    DataFramePtr out;
    try {
        try {
            try {
                out = DataFrame::from_frame_kinds(st.first_sql, st.names);
            } catch (const UserError& e) {
                if (!any_coded || !duck::KeyCodes::is_too_many(QString::fromUtf8(e.what())))
                    throw;
                // Keys of many texts are grouped by their texts.
                st.spots.clear();
                codes.clear();
                st = statements(codes);
                out = DataFrame::from_frame_kinds(st.first_sql, st.names);
            }
        } catch (const UserError& e) {
            // (What stopped the read of the order stopped the statement.)
            if (pending)
                pending->rethrow_failure();
            if (st.spots.empty() || !duck::PositionSlots::is_unsettled(QString::fromUtf8(e.what())))
                throw;
            // (Sorting each group reads frame positions.)
            if (base_order)
                positioned = df->positioned_rows();
            out = DataFrame::from_frame_kinds(st.sql(st.sorting, base_order ? positioned.sql : from), st.names);
        }
    } catch (const UserError& e) {
        // The engine refuses an integer total beyond 64 bits (pandas would
        // wrap around).
        if (st.int_totals.isEmpty() || !DataFrame::is_integer_overflow(e))
            throw;
        throw UserError(QStringLiteral("The sum or product of a group of column(s) %1 is too large for a 64-bit whole "
                                       "number; change the column's type to Decimal first")
                            .arg(st.int_totals.join(QStringLiteral(", "))));
    }
    if (!st.float_kept.empty())
        out = float_columns_as_pandas(out, st.visible, st.float_kept);
    return {out, QStringLiteral("Grouped by %1 into %2 group(s)")
                     .arg(names.mid(0, int(keys.size())).join(QStringLiteral(", ")), QString::number(out->row_count()))};
}

} // namespace lumivorexcore
