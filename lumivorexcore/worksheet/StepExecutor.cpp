/*
 * Applies one recorded step to a data frame and returns the resulting frame with a short message
 * for the user. The dispatcher picks a handler by the step's kind; deleting, renaming, sorting and
 * updating values are done here, the other kinds in functions of their own. Handlers look up the
 * columns by name first and throw UserError for what the user can correct. Updating values is the
 * largest part: it plans a condition and a new value as SQL, with the values bound as parameters,
 * counts the matching rows and only then builds the new column.
 */
#include "lumivorexcore/worksheet/StepExecutor.h"
#include "lumivorexcore/worksheet/steps/TransformSql.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/EnumText.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/steps/HandleMissingStep.h"
#include "lumivorexcore/worksheet/steps/JoinStep.h"
#include "lumivorexcore/worksheet/steps/CategoricalMapStep.h"
#include "lumivorexcore/worksheet/steps/ChangeColumnTypeStep.h"
#include "lumivorexcore/worksheet/steps/GroupByStep.h"
#include "lumivorexcore/worksheet/steps/OneHotStep.h"
#include "lumivorexcore/worksheet/steps/SplitColumnStep.h"
#include "lumivorexcore/worksheet/steps/FilterStep.h"
#include "lumivorexcore/worksheet/steps/FormulaStep.h"
#include "lumivorexcore/worksheet/steps/CodeStep.h"
#include "lumivorexcore/pyworker/PyUdfCaller.h"

#include <QStringList>
#include <cmath>
#include <limits>

namespace lumivorexcore {

namespace {

// Turns a negative lookup into an error for the user, so callers can use the result as an index
// without testing it.
int column_of(const DataFrame& df, const QString& name)
{
    const int c = df.column_index(name);
    if (c < 0)
        throw UserError(QStringLiteral("Column '%1' not found").arg(name));
    return c;
}

int64_t scalar_count(const QString& sql, const std::vector<CellValue>& params)
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r = con->execute(sql, &q, params);
    if (r.error)
        throw UserError(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
    const CellValue v = q.value(0, 0);
    // Expects a query whose first cell is a count. A cell of any other type reads as 0, so a sum
    // or a double put through here would silently look like no rows.
    if (const int64_t* n = std::get_if<int64_t>(&v))
        return *n;
    return 0;
}

// --- DELETE_COLUMNS, RENAME_COLUMN ----------------------------------------

StepOutcome delete_columns(const DataFramePtr& df, const Step& step)
{
    const QStringList names = step.step_params.value(StepParam::COLUMN_LIST).to_text_list();
    // Columns are marked first and collected afterwards, so the rest keep their order and a name
    // listed twice does no harm to the selection. An unknown name throws before a new frame is
    // made.
    std::vector<bool> drop(std::size_t(df->column_count()), false);
    for (const QString& n : names)
        drop[std::size_t(column_of(*df, n))] = true;
    std::vector<int> keep;
    for (int i = 0; i < df->column_count(); ++i)
        if (!drop[std::size_t(i)])
            keep.push_back(i);
    return {df->select_columns(keep), QStringLiteral("Deleted %1 column(s)").arg(names.size())};
}

StepOutcome rename_column(const DataFramePtr& df, const Step& step)
{
    const QString from = step.step_params.value(StepParam::FROM_COLUMN_NAME).to_text();
    const QString to = step.step_params.value(StepParam::TO_COLUMN_NAME).to_text();
    const int c = column_of(*df, from);
    // Has to come before the test for an existing name, because the column would find itself and
    // the step would be refused.
    if (from == to)
        return {df, QStringLiteral("Column '%1' keeps its name").arg(from)};
    if (df->column_index(to) >= 0)
        throw UserError(QStringLiteral("A column named '%1' already exists").arg(to));
    QStringList names = df->columns();
    names[c] = to;
    return {df->with_column_names(names), QStringLiteral("Renamed column '%1' to '%2'").arg(from, to)};
}

// --- SORT ------------------------------------------------------------------

StepOutcome sort(const DataFramePtr& df, const Step& step)
{
    const QStringList cols = step.step_params.value(StepParam::COLUMN_LIST).to_text_list();
    std::vector<bool> asc = step.step_params.value(StepParam::ASCENDING_LIST).to_bool_list();
    // No directions at all means ascending throughout. Any other difference in length is refused,
    // since two columns with one direction leave open which of them it belongs to.
    if (asc.empty())
        asc.assign(std::size_t(cols.size()), true);
    if (asc.size() != std::size_t(cols.size()))
        throw UserError(QStringLiteral("The sort names %1 column(s) but %2 direction(s)").arg(cols.size()).arg(asc.size()));
    if (cols.isEmpty() || df->column_count() == 0)
        return {df, QStringLiteral("Nothing to sort")};
    QStringList keys;
    for (int i = 0; i < cols.size(); ++i) {
        const int c = column_of(*df, cols[i]);
        // The engine gives back a selected column that is also a sort key
        // from the key, which holds -0.0 as 0.0: a float column is ordered
        // by a value of its own (x + 0 orders as x does), so its values are
        // the ones selected.
        const QString x = df->sql_columns().column_sql(c);
        const QString key = dtype::is_float(df->dtype(c)) ? QStringLiteral("(%1 + 0)").arg(x) : x;
        // The place of missing values is spelled out for both directions, so they end up at the
        // bottom of a descending sort as well.
        keys << key + (asc[std::size_t(i)] ? QStringLiteral(" ASC NULLS LAST") : QStringLiteral(" DESC NULLS LAST"));
    }
    // Equal rows keep their order: a stable sort.
    return {df->sorted(keys), QStringLiteral("Sorted by %1").arg(cols.join(QStringLiteral(", ")))};
}

// --- UPDATE_VALUES ----------------------------------------------------------

// Python's str() of a parameter value.
QString python_text(const StepValue& v)
{
    // Lists, connections and other kinds that are no single value end in the error below. So does
    // a missing value, which is why callers deal with NONE before they ask for text.
    switch (v.kind()) {
    case StepValue::Kind::BOOL: return v.to_bool() ? QStringLiteral("True") : QStringLiteral("False");
    case StepValue::Kind::INT: return QString::number(v.to_int());
    case StepValue::Kind::DOUBLE: return python_float_repr(v.to_double());
    case StepValue::Kind::TEXT: return v.to_text();
    case StepValue::Kind::TIMESTAMP: return timestamp_text(v.get_if<StepTimestamp>()->micros);
    default: break;
    }
    throw UserError(QStringLiteral("A value of this kind cannot be put into a cell: %1").arg(v.display_text()));
}

bool is_whole_int64(double d)
{
    // The lower bound is included because -2^63 is exact as a double. The upper one is excluded:
    // 2^63 does not fit in int64, and the largest int64, 2^63 - 1, would itself round up to it.
    // The test for finite values is needed as infinity equals its own floor. A value that passes
    // can be cast without overflow.
    return std::isfinite(d) && d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

// Works in two phases. The constructor turns the old value into a condition and the new one into
// an expression, and run() counts and builds. A new value the column cannot take therefore throws
// even when no cell would match. An object serves one update, as its parameter list only grows.
class ValueUpdate {
public:
    ValueUpdate(const DataFramePtr& df, const Step& step) : _df(df)
    {
        const StepParams& p = step.step_params;
        _col_name = p.value(StepParam::COLUMN_NAME).to_text();
        _col = column_of(*df, _col_name);
        _dt = df->dtype(_col);
        // The queries in run() call the table "s", and the condition and both arms of the CASE
        // refer to the column through that name.
        _x = QStringLiteral("s.") + df->column_sql(_col);
        // The order of these steps matters. The condition binds first, so its places are the
        // leading ones, and the copy is taken before the new value adds more, which the count
        // query does not name. For an int64 column, old 5 and new 7, the condition uses $1 with
        // [5], the new value becomes $2, and the update runs with [5, 7].
        _match = match_expr(p.value(StepParam::OLD_VALUE));
        _match_params = _params;
        plan_new_value(p.value(StepParam::NEW_VALUE));
    }

    StepOutcome run()
    {
        // A condition that is literally "false" needs no query.
        const int64_t n = _match == QLatin1String("false")
                              ? 0
                              : scalar_count(QStringLiteral("SELECT count(*) FROM %1 AS s WHERE %2")
                                                 .arg(_df->unordered_sql(), _match),
                                             _match_params);
        // The same frame goes back, so a value that would have widened the column does not change
        // its type when nothing matched.
        if (n == 0)
            return {_df, QStringLiteral("No value of column '%1' matched").arg(_col_name)};
        // Where the cell is missing, a comparison yields NULL, which CASE treats as not true, so
        // missing cells keep their state unless the condition asks for them.
        const QString expr = QStringLiteral("CASE WHEN %1 THEN %2 ELSE %3 END").arg(_match, _new_expr, _else_expr);
        // The updated column is computed when read where the frame allows
        // (a category value is found by a query over the column: stored);
        // the others are shared with `_df`. Every new value was converted
        // once when planned, so no row makes the expression fail.
        std::vector<int> layout;
        // -1 marks the place of the new column; the other entries are positions in the old frame,
        // so the column stays where it was.
        for (int i = 0; i < _df->column_count(); ++i)
            layout.push_back(i == _col ? -1 : i);
        const QString done = QStringLiteral("Updated %1 value(s) of column '%2'").arg(n).arg(_col_name);
        if (_dt != dtype::CATEGORY)
            return {transform::with_row_columns(_df, {expr}, _params, {_col}, layout, _df->columns(), false), done};
        const QString sql = QStringLiteral("SELECT %1 FROM %2 AS s").arg(expr, _df->table_sql());
        return {_df->with_new_columns(sql, _params, layout, _df->columns()), done};
    }

private:
    QString bind(const CellValue& v)
    {
        // The place is numbered by the position in the list, so every call uses up a number. Bind
        // a value only when the returned text goes into the SQL, or the query and its parameters
        // no longer agree.
        _params.push_back(v);
        return QStringLiteral("$%1").arg(_params.size());
    }

    // Returns the SQL condition for the cells to replace, or the bare word "false", which run()
    // recognizes, when a value of this kind cannot equal any cell of the column.
    QString match_expr(const StepValue& old)
    {
        using K = StepValue::Kind;
        const K k = old.kind();
        // NaN stands for a missing value here. IS NULL is needed because a comparison with NULL is
        // never true.
        if (k == K::NONE || (k == K::DOUBLE && std::isnan(old.to_double())))
            return QStringLiteral("%1 IS NULL").arg(_x);
        const bool is_int = dtype::is_integer(_dt);
        if (is_int || dtype::is_float(_dt)) {
            // HUGEINT holds both the int64 and the uint64 range, so large integers compare
            // exactly. As doubles, 9007199254740993 and 9007199254740992 would be the same.
            if (k == K::INT)
                return is_int ? QStringLiteral("CAST(%1 AS HUGEINT) = CAST(%2 AS HUGEINT)").arg(_x, bind(old.to_int()))
                              : QStringLiteral("%1 = CAST(%2 AS DOUBLE)").arg(_x, bind(old.to_int()));
            // True and False count as 1 and 0, as in Python. An old value of 2.5 is compared as it
            // is and so matches no integer.
            if (k == K::DOUBLE || k == K::BOOL)
                return QStringLiteral("CAST(%1 AS DOUBLE) = %2")
                    .arg(_x, bind(k == K::BOOL ? (old.to_bool() ? 1.0 : 0.0) : old.to_double()));
            return QStringLiteral("false");
        }
        if (_dt == dtype::BOOL) {
            if (k == K::BOOL)
                return QStringLiteral("%1 = %2").arg(_x, bind(old.to_bool()));
            if (k == K::INT || k == K::DOUBLE) {
                const double d = old.to_double();
                // Only 1 and 0 have a counterpart in a column of truth values; 2 matches nothing
                // and does not count as true.
                if (d == 1.0 || d == 0.0)
                    return QStringLiteral("%1 = %2").arg(_x, bind(d == 1.0));
            }
            return QStringLiteral("false");
        }
        if (_dt == dtype::DATETIME) {
            if (k == K::TIMESTAMP)
                return QStringLiteral("%1 = %2").arg(_x, bind(duck::Timestamp{old.get_if<StepTimestamp>()->micros}));
            // Text that is no timestamp becomes NULL and matches no row; a plain CAST would make
            // the whole query fail.
            if (k == K::TEXT)
                return QStringLiteral("%1 = TRY_CAST(%2 AS TIMESTAMP)").arg(_x, bind(old.to_text()));
            return QStringLiteral("false");
        }
        // In a duration column only missing cells can be matched, which the test at the top has
        // already dealt with.
        if (_dt == dtype::TIMEDELTA)
            return QStringLiteral("false");
        // Text and category columns compare with the value's Python text.
        return QStringLiteral("CAST(%1 AS VARCHAR) = %2").arg(_x, bind(python_text(old)));
    }

    // Keeps the column's type with `sql_value` as the new cells.
    void keep(const QString& sql_value)
    {
        // The cast gives the new value the column's own type, so both arms of the CASE agree and
        // the old cells pass through untouched.
        _new_expr = QStringLiteral("CAST(%1 AS %2)").arg(sql_value, dtype::sql_type(_dt));
        _else_expr = _x;
    }

    // Changes the type of the whole column, not just of the matched cells: the old cells are cast
    // as well, or rewritten as Python text when the target is the object type.
    void widen(const QString& to, const QString& sql_value)
    {
        const QString sql = dtype::sql_type(to);
        _new_expr = QStringLiteral("CAST(%1 AS %2)").arg(sql_value, sql);
        _else_expr = to == dtype::OBJECT ? transform::python_text_expr(_dt, _x) : QStringLiteral("CAST(%1 AS %2)").arg(_x, sql);
    }

    void to_object(const StepValue& v) { widen(dtype::OBJECT, bind(python_text(v))); }

    // Fills in the two arms of the CASE, going by the column's type and then by the kind of value.
    // The type is kept where the value fits; otherwise the column is widened, turned into text or
    // the step is refused.
    void plan_new_value(const StepValue& v)
    {
        using K = StepValue::Kind;
        const K k = v.kind();
        // NULL fits every type, so clearing cells never changes the column, and it works for
        // durations and categories too.
        if (k == K::NONE || (k == K::DOUBLE && std::isnan(v.to_double()))) {
            _new_expr = QStringLiteral("NULL");
            _else_expr = _x;
            return;
        }
        if (k != K::BOOL && k != K::INT && k != K::DOUBLE && k != K::TEXT && k != K::TIMESTAMP)
            python_text(v); // throws: not a cell value
        if (dtype::is_integer(_dt)) {
            // A whole double counts as an integer: 3.0 goes into an integer column as 3, while 2.5
            // takes the next branch and turns the column into float64. The range test comes before
            // the cast to int64_t, which would be undefined for a larger value.
            if (k == K::INT || (k == K::DOUBLE && is_whole_int64(v.to_double()))) {
                const int64_t n = k == K::INT ? v.to_int() : int64_t(v.to_double());
                const QString to = transform::widen_integer(_dt, n);
                if (to == _dt)
                    keep(bind(n));
                else if (to == dtype::FLOAT64)
                    widen(to, bind(double(n)));
                else
                    widen(to, bind(n));
            } else if (k == K::DOUBLE) {
                widen(dtype::FLOAT64, bind(v.to_double()));
            } else {
                to_object(v);
            }
            return;
        }
        if (dtype::is_float(_dt)) {
            if (k == K::INT || k == K::DOUBLE) {
                const double d = k == K::INT ? double(v.to_int()) : v.to_double();
                // A float32 column keeps its type only for values it holds exactly.
                if (_dt == dtype::FLOAT64 || double(float(d)) == d)
                    keep(bind(d));
                else
                    widen(dtype::FLOAT64, bind(d));
            } else {
                to_object(v);
            }
            return;
        }
        // Stricter than the matching above: 1 finds True cells as an old value, but as a new value
        // it turns the column into text.
        if (_dt == dtype::BOOL) {
            if (k == K::BOOL)
                keep(bind(v.to_bool()));
            else
                to_object(v);
            return;
        }
        if (_dt == dtype::DATETIME) {
            if (k == K::TIMESTAMP) {
                keep(bind(duck::Timestamp{v.get_if<StepTimestamp>()->micros}));
                return;
            }
            // A trial run on the value alone: count() skips the NULL of a failed TRY_CAST, so 1
            // means the text is a timestamp. The plain CAST below can then not fail in the middle
            // of the update.
            if (k == K::TEXT &&
                scalar_count(QStringLiteral("SELECT count(TRY_CAST($1 AS TIMESTAMP))"), {v.to_text()}) == 1) {
                keep(QStringLiteral("CAST(%1 AS TIMESTAMP)").arg(bind(v.to_text())));
                return;
            }
            to_object(v);
            return;
        }
        if (_dt == dtype::CATEGORY) {
            // A category column takes only one of its values (as pandas).
            const QString text = python_text(v);
            // The inner query reads the same table as the outer one, so it needs an alias of its
            // own to keep the two columns apart.
            const QString inner = QStringLiteral("i.") + _df->column_sql(_col);
            // Selects a value from the column itself, which already has the category's type,
            // instead of casting the text. LIMIT 1 is needed because a value usually stands in
            // many rows and a scalar subquery may give only one.
            const QString probe = QStringLiteral("(SELECT %1 FROM %2 AS i WHERE CAST(%1 AS VARCHAR) = %3 LIMIT 1)")
                                      .arg(inner, _df->table_sql(), bind(text));
            // Checked up front because the probe would give NULL for an unknown value and the
            // update would empty the matched cells. This query has its own $1, separate from the
            // parameters of the update.
            if (scalar_count(QStringLiteral("SELECT count(*) FROM %1 AS i WHERE CAST(%2 AS VARCHAR) = $1")
                                 .arg(_df->table_sql(), inner),
                             {text}) == 0)
                throw UserError(QStringLiteral("'%1' is not a category of column '%2'").arg(text, _col_name));
            _new_expr = probe;
            _else_expr = _x;
            return;
        }
        if (_dt == dtype::TIMEDELTA)
            throw UserError(QStringLiteral("Column '%1' holds durations and cannot take the value '%2'")
                                .arg(_col_name, python_text(v)));
        // Text columns take the value's Python text: "007" stays "007", a
        // whole number keeps every digit.
        keep(bind(python_text(v)));
    }

    DataFramePtr _df;
    QString _col_name;
    int _col = 0;
    QString _dt;
    // The column as SQL names it in the queries, with the alias "s" in front.
    QString _x;
    QString _match;
    // The two arms of the CASE, for matched cells and for the others. They are set together and
    // must be of one type.
    QString _new_expr;
    QString _else_expr;
    std::vector<CellValue> _params;       // $1.. of the update
    std::vector<CellValue> _match_params; // the leading ones the match uses
};

} // namespace

// Holds the same kinds that apply() hands to a handler. A new kind has to be added in both places,
// or the answer here and what apply() does will differ.
bool StepExecutor::is_frame_step(StepType kind)
{
    switch (kind) {
    case StepType::DELETE_COLUMNS:
    case StepType::RENAME_COLUMN:
    case StepType::SORT:
    case StepType::CHANGE_COLUMN_TYPE:
    case StepType::SPLIT_COLUMN:
    case StepType::ONE_HOT:
    case StepType::CATEGORICAL_MAP:
    case StepType::GROUP_BY:
    case StepType::HANDLE_MISSING:
    case StepType::JOIN:
    case StepType::RUN_FILTER:
    case StepType::RUN_FORMULA:
    case StepType::RUN_CODE:
    case StepType::UPDATE_VALUES: return true;
    default: return false;
    }
}

bool StepExecutor::is_node_only(StepType kind)
{
    return kind == StepType::MODEL_BUILD || kind == StepType::NODE_PREDICT;
}

// Returns the frame after the step, which can be the given one when nothing changed. Throws
// UserError without a frame or for a kind that has no handler.
StepOutcome StepExecutor::apply(const DataFramePtr& df, const Step& step)
{
    if (!df)
        throw UserError(QStringLiteral("The worksheet holds no data"));
    switch (step.step_type) {
    case StepType::DELETE_COLUMNS: return delete_columns(df, step);
    case StepType::RENAME_COLUMN: return rename_column(df, step);
    case StepType::SORT: return sort(df, step);
    case StepType::UPDATE_VALUES: return ValueUpdate(df, step).run();
    case StepType::HANDLE_MISSING: return handle_missing_step(df, step);
    case StepType::JOIN: return join_step(df, step);
    case StepType::CHANGE_COLUMN_TYPE: return change_column_type_step(df, step);
    case StepType::SPLIT_COLUMN: return split_column_step(df, step);
    case StepType::ONE_HOT: return one_hot_step(df, step);
    case StepType::CATEGORICAL_MAP: return categorical_map_step(df, step);
    case StepType::GROUP_BY: return group_by_step(df, step);
    case StepType::RUN_FILTER: return run_filter_step(df, step);
    case StepType::RUN_FORMULA:
        // Called ahead of each formula, as its expression may use the user's Python functions. It
        // runs once per formula step, so it has to bear being repeated.
        install_python_udf_caller();
        return run_formula_step(df, step);
    case StepType::RUN_CODE: return run_code_step(df, step);
    default: break;
    }
    // Kinds that belong on a node get a message saying so; LOAD and SAVE fall through to the
    // general one.
    if (is_node_only(step.step_type))
        throw UserError(QStringLiteral("%1 steps can only run on a cloud node").arg(enum_name(step.step_type)));
    throw UserError(QStringLiteral("%1 steps are not supported yet").arg(enum_name(step.step_type)));
}

} // namespace lumivorexcore
