/*
 * Replaces one column by a 0/1 column for each distinct value it holds. A query first lists the
 * values in ascending order; each value then gets a name and a CASE expression with the value as a
 * bound parameter. The layout list tells with_row_columns how kept and new columns follow each
 * other. A name clash throws before the new frame is built.
 */
#include "lumivorexcore/worksheet/steps/OneHotStep.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/steps/TransformSql.h"

#include <QSet>
#include <QStringList>

namespace lumivorexcore {

StepOutcome one_hot_step(const DataFramePtr& df, const Step& step)
{
    const QString col = step.step_params.value(StepParam::COLUMN_NAME).to_text();
    const QString prefix = step.step_params.value(StepParam::COLUMN_PREFIX).to_text();
    const int c = transform::column_of(*df, col);
    const QString dt = df->dtype(c);
    if (dt == dtype::TIMEDELTA)
        throw UserError(QStringLiteral("Column %1 holds durations and cannot be one-hot encoded")
                            .arg(transform::quoted(col)));
    // Category values compare by their text; the enum's order is the
    // categories' (ascending) order.
    const QString own = QStringLiteral("s.") + df->column_sql(c);
    const QString x = dt == dtype::CATEGORY ? QStringLiteral("CAST(%1 AS VARCHAR)").arg(own) : own;
    // The value and its order key are selected as a pair because for categories they differ: text
    // is compared, enum position sorts. Missing values are left out, so they get no column of
    // their own.
    const std::vector<CellValue> values = transform::query_column(
        QStringLiteral("SELECT v FROM (SELECT DISTINCT %1 AS v, %2 AS o FROM %3 AS s WHERE %2 IS NOT NULL) ORDER BY o")
            .arg(x, own, df->unordered_sql()));

    // Only the indicator columns are new; the others are shared with `df`.
    QStringList names;
    QStringList sel;
    std::vector<int> layout;
    for (int i = 0; i < df->column_count(); ++i) {
        if (i == c)
            continue;
        names << df->column_name(i);
        layout.push_back(i);
    }
    // The encoded column's own name is not in this set, so an indicator may reuse it. The set
    // grows with each new name, so two values with the same text clash as well.
    QSet<QString> taken(names.begin(), names.end());
    // pandas holds whole numbers with missing values as floats and names
    // their indicators so ("q_7.0"); files of earlier versions keep "q_7".
    const QString name_type = dt == dtype::CATEGORY ? dtype::OBJECT : dt;
    const bool as_float = dtype::is_integer(dt) && df->null_count(c) > 0 &&
                          !step.step_params.value(StepParam::ONE_HOT_WHOLE_NUMBER_NAMES).to_bool();
    auto value_text = [&](const CellValue& v) {
        if (as_float) {
            if (const auto* i = std::get_if<int64_t>(&v))
                return cell_text(CellValue(double(*i)), dtype::FLOAT64);
            if (const auto* u = std::get_if<uint64_t>(&v))
                return cell_text(CellValue(double(*u)), dtype::FLOAT64);
        }
        // A category's values were read as text above, so they are named as OBJECT text and not
        // under the category dtype.
        return cell_text(v, name_type);
    };
    transform::Binder b;
    for (const CellValue& v : values) {
        const QString name = prefix + QLatin1Char('_') + value_text(v);
        if (taken.contains(name))
            throw UserError(QStringLiteral("One-hot encoding makes a column %1, but the worksheet already has one; "
                                           "choose another prefix")
                                .arg(transform::quoted(name)));
        taken.insert(name);
        names << name;
        // An entry >= 0 keeps that column of `df`; -1, -2, ... stand for the first, second, ...
        // expression. It must be pushed before `sel` grows: with an empty `sel` it gives -1.
        layout.push_back(-sel.size() - 1);
        // For a missing value the comparison is NULL, which falls to ELSE and gives 0.
        sel << QStringLiteral("CAST(CASE WHEN %1 = %2 THEN 1 ELSE 0 END AS UTINYINT)").arg(x, b.bind(v));
    }
    // A comparison fails on no value.
    return {transform::with_row_columns(df, sel, b.params(), {c}, layout, names, false),
            QStringLiteral("One-hot encoded column %1 into %2 column(s)")
                .arg(transform::quoted(col), QString::number(values.size()))};
}

} // namespace lumivorexcore
