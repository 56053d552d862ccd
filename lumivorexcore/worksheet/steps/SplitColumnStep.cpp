#include "lumivorexcore/worksheet/steps/SplitColumnStep.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/steps/TransformSql.h"

#include <QStringList>

namespace lumivorexcore {

StepOutcome split_column_step(const DataFramePtr& df, const Step& step)
{
    const StepParams& p = step.step_params;
    const QString col = p.value(StepParam::COLUMN_NAME).to_text();
    const QString delim = p.value(StepParam::SPLIT_USING).to_text();
    const int c = transform::column_of(*df, col);
    if (delim.isEmpty())
        throw UserError(QStringLiteral("Please give a character or text to split column %1 on")
                            .arg(transform::quoted(col)));
    // At most this many splits from the left, the rest of the text staying
    // in the last part; -1 and 0 both mean "no limit" to pandas.
    const int64_t limit = p.value(StepParam::NUMBER_OF_SPLITS).to_int(-1);
    const QString dt = df->dtype(c);
    if (dt != dtype::OBJECT && dt != dtype::CATEGORY)
        throw UserError(QStringLiteral("Column %1 does not hold text and cannot be split").arg(transform::quoted(col)));

    transform::Binder b;
    const QString d = b.bind(delim);
    QString parts = QStringLiteral("string_split(CAST(s.%1 AS VARCHAR), %2)").arg(df->column_sql(c), d);
    if (limit > 0)
        parts = QStringLiteral("CASE WHEN len(%1) > %2 + 1 THEN list_append(%1[1:%2], array_to_string(%1[%2 + 1:], %3)) "
                               "ELSE %1 END")
                    .arg(parts, QString::number(limit), d);
    int64_t k = 0;
    if (df->row_count() > 0) {
        k = 1; // all values missing: one missing part, as pandas gives
        const CellValue most = transform::query_scalar(
            QStringLiteral("SELECT max(len(%1)) FROM %2 AS s").arg(parts, df->unordered_sql()), b.params());
        if (const int64_t* n = std::get_if<int64_t>(&most))
            k = std::max<int64_t>(1, *n);
    }

    // Only the parts are new; the other columns are shared with `df`.
    QStringList names = df->columns();
    QStringList sel;
    std::vector<int> layout;
    for (int i = 0; i < df->column_count(); ++i)
        layout.push_back(i);
    for (int64_t i = 0; i < k; ++i) {
        const QString name = QString::number(i);
        if (names.contains(name))
            throw UserError(QStringLiteral("The split makes a column %1, but the worksheet already has one; "
                                           "rename that column first")
                                .arg(transform::quoted(name)));
        names << name;
        layout.push_back(-int(i) - 1);
        sel << QStringLiteral("(%1)[%2]").arg(parts).arg(i + 1);
    }
    // Splitting a text fails on no value (a part it lacks is missing).
    return {transform::with_row_columns(df, sel, b.params(), {c}, layout, names, false),
            QStringLiteral("Split column %1 into %2 column(s)").arg(transform::quoted(col), QString::number(k))};
}

} // namespace lumivorexcore
