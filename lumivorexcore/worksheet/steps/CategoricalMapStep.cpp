#include "lumivorexcore/worksheet/steps/CategoricalMapStep.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/DuckDb.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/steps/TransformSql.h"

#include <QStringList>

namespace lumivorexcore {

namespace {

// pandas' smallest code type for n categories.
QString code_type(int64_t n)
{
    if (n < 127)
        return QStringLiteral("TINYINT");
    if (n < 32767)
        return QStringLiteral("SMALLINT");
    if (n < 2147483647)
        return QStringLiteral("INTEGER");
    return QStringLiteral("BIGINT");
}

// Distinct texts coded through an enum cast; more are ranked.
constexpr int64_t kMaxEnumValues = 10000;

} // namespace

StepOutcome categorical_map_step(const DataFramePtr& df, const Step& step)
{
    const QString col = step.step_params.value(StepParam::COLUMN_NAME).to_text();
    const QString suffix = step.step_params.value(StepParam::COLUMN_SUFFIX).to_text();
    const int c = transform::column_of(*df, col);
    const QString dt = df->dtype(c);
    const QString x = QStringLiteral("s.") + df->column_sql(c);
    // The values and their number, read in any order.
    const QString values_from = df->unordered_sql() + QStringLiteral(" AS s");
    const QString new_name = col + QLatin1Char('_') + suffix;

    QString code;
    int64_t n = 0;
    bool ranked = dt != dtype::CATEGORY;
    if (!ranked) {
        // The enum lists the categories in their order.
        const CellValue len = transform::query_scalar(
            QStringLiteral("SELECT len(enum_range(%1)) FROM %2 LIMIT 1").arg(x, values_from));
        if (const int64_t* v = std::get_if<int64_t>(&len))
            n = *v;
        code = QStringLiteral("enum_code(%1)").arg(x);
    } else if (dt == dtype::OBJECT) {
        // Texts of a few distinct values are coded by a cast to an enum of
        // those values in sorted order: one plain scan, in frame order,
        // instead of ranking and sorting every row.
        const std::vector<CellValue> values = transform::query_column(
            QStringLiteral("SELECT DISTINCT %1 FROM %2 WHERE %1 IS NOT NULL ORDER BY %1 LIMIT %3")
                .arg(x, values_from, QString::number(kMaxEnumValues + 1)));
        if (!values.empty() && int64_t(values.size()) <= kMaxEnumValues) {
            QStringList literals;
            for (const CellValue& v : values)
                literals << duck::Connection::quote_literal(std::get<QString>(v));
            n = int64_t(values.size());
            code = QStringLiteral("enum_code(CAST(%1 AS ENUM(%2)))").arg(x, literals.join(QStringLiteral(", ")));
            ranked = false;
        }
    }
    if (code.isEmpty()) {
        const CellValue cnt = transform::query_scalar(
            QStringLiteral("SELECT count(DISTINCT %1) FROM %2").arg(x, values_from));
        if (const int64_t* v = std::get_if<int64_t>(&cnt))
            n = *v;
        code = QStringLiteral("dense_rank() OVER (PARTITION BY %1 IS NULL ORDER BY %1) - 1").arg(x);
    }
    const QString expr = QStringLiteral("CAST(CASE WHEN %1 IS NULL THEN -1 ELSE %2 END AS %3)").arg(x, code, code_type(n));

    // Only the code column is new; the others are shared with `df`.
    QStringList names = df->columns();
    std::vector<int> layout;
    for (int i = 0; i < df->column_count(); ++i)
        layout.push_back(i);
    const int existing = df->column_index(new_name);
    if (existing >= 0) {
        layout[std::size_t(existing)] = -1;
    } else {
        names << new_name;
        layout.push_back(-1);
    }
    const QString message =
        QStringLiteral("Mapped column %1 to codes in column %2").arg(transform::quoted(col), transform::quoted(new_name));
    if (!ranked)
        // A category's code fails on no value; a text's cast to the enum of
        // the frame's texts fails on any other text.
        return {transform::with_row_columns(df, {expr}, {}, {c}, layout, names, dt != dtype::CATEGORY), message};
    // A ranking gives its rows in any order: they are put back in frame order.
    const QString sql =
        QStringLiteral("SELECT lvx_code FROM (SELECT s.rowid AS lvx_row, %1 AS lvx_code FROM %2) ORDER BY lvx_row")
            .arg(expr, df->table_sql() + QStringLiteral(" AS s"));
    return {df->with_new_columns(sql, {}, layout, names), message};
}

} // namespace lumivorexcore
