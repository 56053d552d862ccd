#include "lumivorexcore/worksheet/steps/ChangeColumnTypeStep.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/steps/TransformSql.h"

#include <QStringList>

// Each target type follows the pandas conversion a user of that type would
// expect, with missing values kept missing throughout (our columns hold
// missing values of every type):
// - "Text": astype(str): str() of every value ("3.0", "True"), except that
//   timestamps and durations take one form for the whole column
//   ("2020-01-31" when every time is midnight, "30 days" when every
//   duration is whole days), and a missing value stays missing rather than
//   becoming the text "nan".
// - "Integer": astype("Int64"): whole floats, booleans (0/1) and texts that
//   spell a whole number (blanks around it allowed, as int() allows) convert;
//   a float with a fraction, an infinity, other text, a value beyond int64,
//   a date or a duration fails the step.
// - "Decimal": astype("float64"): numbers, booleans and texts that float()
//   reads ("2.5", "1e3", "1_000", "inf", "nan" which becomes missing) convert; other
//   text, dates and durations fail the step.
// - "Boolean": astype("boolean"): numbers 0 and 1 convert, any other number
//   fails; texts are read as pandas reads Boolean text ("True", "TRUE",
//   "true", "1", "1.0" and "False", "FALSE", "false", "0", "0.0"), any
//   other text fails. Dates and durations fail.
// - "Date Time": to_datetime(errors="coerce"), each text read on its own
//   in the forms text_to_datetime_sql lists ("2021-03-04", "20210304",
//   "2021-03", "03/04/2021", "4 Mar 2021", "March 4 2021 10:20"...; an ISO
//   time with a zone, "2021-03-04T10:20:30Z", as its time in UTC); any
//   other text becomes missing, and the step's message says how many
//   values did. Numbers and booleans fail the step (pandas would read them
//   as nanoseconds since 1970, which is never what a user means).

namespace lumivorexcore {

namespace {

using transform::quoted;


struct Plan {
    QString expr;    // the converted value
    bool may_fail = false; // a value present but converting to missing fails the step
    bool coerces = false;  // such values become missing instead
};

// Digits as Python's int() and float() read them: a "_" may stand between
// two digits ("1_000").
const QString PY_DIGITS = QStringLiteral("[0-9](_?[0-9])*");

bool is_text_like(const QString& dt) { return dt == dtype::OBJECT || dt == dtype::CATEGORY; }

[[noreturn]] void refuse(const QString& col, const QString& dt, const QString& type)
{
    throw UserError(QStringLiteral("Column %1 of type %2 cannot be converted to %3").arg(quoted(col), dt, type));
}

Plan plan_for(const QString& type, const DataFrame& df, int c, const QString& col, const QString& dt, const QString& x)
{
    const QString s = QStringLiteral("CAST(%1 AS VARCHAR)").arg(x);
    // Blanks that Python's int() and float() ignore around a number.
    const QString trimmed = QStringLiteral("trim(%1, %2)").arg(s, duck::Connection::quote_literal(python_whitespace(true)));
    if (type == QLatin1String("Text"))
        return {transform::astype_text_expr(df, c, QStringLiteral("s")), false, false};
    if (type == QLatin1String("Integer")) {
        if (dtype::is_integer(dt) || dt == dtype::BOOL)
            return {QStringLiteral("TRY_CAST(%1 AS BIGINT)").arg(x), true, false};
        if (dtype::is_float(dt))
            return {QStringLiteral("CASE WHEN isfinite(%1) AND %1 = trunc(%1) THEN TRY_CAST(%1 AS BIGINT) END").arg(x),
                    true, false};
        if (is_text_like(dt))
            return {QStringLiteral("CASE WHEN regexp_full_match(%1, '[+-]?%2') THEN TRY_CAST(replace(ltrim(%1, '+'), '_', '') AS "
                                   "BIGINT) END")
                        .arg(trimmed, PY_DIGITS),
                    true, false};
        refuse(col, dt, type);
    }
    if (type == QLatin1String("Decimal")) {
        if (dtype::is_numeric(dt) || dt == dtype::BOOL)
            return {QStringLiteral("CAST(%1 AS DOUBLE)").arg(x), true, false};
        if (is_text_like(dt))
            return {QStringLiteral("CASE WHEN regexp_full_match(%1, '[+-]?(%2\\.?(%2)?|\\.%2)([eE][+-]?%2)?"
                                   "|[+-]?(?i:inf|infinity|nan)') THEN TRY_CAST(replace(%1, '_', '') AS DOUBLE) END")
                        .arg(trimmed, PY_DIGITS),
                    true, false};
        refuse(col, dt, type);
    }
    if (type == QLatin1String("Boolean")) {
        if (dt == dtype::BOOL)
            return {x, false, false};
        if (dtype::is_numeric(dt))
            return {QStringLiteral("CASE WHEN %1 = 0 THEN false WHEN %1 = 1 THEN true END").arg(x), true, false};
        if (is_text_like(dt))
            return {QStringLiteral("CASE WHEN %1 IN ('True', 'TRUE', 'true', '1', '1.0') THEN true "
                                   "WHEN %1 IN ('False', 'FALSE', 'false', '0', '0.0') THEN false END")
                        .arg(s),
                    true, false};
        refuse(col, dt, type);
    }
    if (type == QLatin1String("Date Time")) {
        if (dt == dtype::DATETIME)
            return {x, false, false};
        if (is_text_like(dt))
            return {text_to_datetime_sql(s), false, true};
        refuse(col, dt, type);
    }
    throw UserError(QStringLiteral("Unknown data type '%1': use Text, Integer, Decimal, Date Time or Boolean").arg(type));
}

} // namespace

StepOutcome change_column_type_step(const DataFramePtr& df, const Step& step)
{
    const QString col = step.step_params.value(StepParam::COLUMN_NAME).to_text();
    const QString type = step.step_params.value(StepParam::COLUMN_TYPE).to_text();
    const int c = transform::column_of(*df, col);
    const QString dt = df->dtype(c);
    const QString x = QStringLiteral("s.") + df->column_sql(c);
    const Plan plan = plan_for(type, *df, c, col, dt, x);
    const QString from = df->unordered_sql() + QStringLiteral(" AS s");

    // A conversion never fails when read: a value that does not convert
    // becomes missing there, so every value is checked here, once (the
    // first in frame order named when there is one).
    const QString lost = QStringLiteral("%1 IS NOT NULL AND (%2) IS NULL").arg(x, plan.expr);
    int64_t coerced = 0;
    if (plan.may_fail) {
        CellValue bad = transform::query_scalar(QStringLiteral("SELECT true FROM %1 WHERE %2 LIMIT 1").arg(from, lost));
        if (!is_na(bad))
            bad = transform::query_scalar(QStringLiteral("SELECT %1 FROM %2 AS s WHERE %3 ORDER BY s.rowid LIMIT 1")
                                              .arg(transform::python_text_expr(dt, x), df->table_sql(), lost));
        if (const QString* text = std::get_if<QString>(&bad))
            throw UserError(QStringLiteral("Column %1 cannot be converted to %2: the value '%3' does not convert")
                                .arg(quoted(col), type, *text));
    } else if (plan.coerces) {
        const CellValue n = transform::query_scalar(QStringLiteral("SELECT count(*) FROM %1 WHERE %2").arg(from, lost));
        if (const int64_t* v = std::get_if<int64_t>(&n))
            coerced = *v;
    }

    // The converted column is computed when read where the frame allows;
    // the others are shared with `df`.
    std::vector<int> layout;
    for (int i = 0; i < df->column_count(); ++i)
        layout.push_back(i == c ? -1 : i);
    QString msg = QStringLiteral("Changed the type of column %1 to %2").arg(quoted(col), type);
    if (coerced > 0)
        msg += QStringLiteral("; %1 value(s) could not be read and are now missing").arg(coerced);
    return {transform::with_row_columns(df, {plan.expr}, {}, {c}, layout, df->columns(), false), msg};
}

} // namespace lumivorexcore
