#include "lumivorexcore/worksheet/steps/FilterStep.h"

#include "lumivorexcore/dataprep/FilterCompiler.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/QueryPlan.h"
#include "lumivorexcore/util/NumberUtil.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QStringList>

namespace lumivorexcore {

StepOutcome run_filter_step(const DataFramePtr& df, const Step& step)
{
    const QString text = step.step_params.value(StepParam::FILTER_EXPRESSION).to_text();
    const FilterSql filter = FilterCompiler::compile(text, *df, QStringLiteral("o."));
    if (df->column_count() == 0)
        return {df, QStringLiteral("Kept 0 of 0 rows")};
    QStringList cols;
    for (int i = 0; i < df->column_count(); ++i)
        cols << QStringLiteral("o.") + df->column_sql(i);
    // A plan of scans, filters and projections keeps the table's order; one
    // the planner makes otherwise (a list of values becomes a join, say)
    // sorts the kept rows back into it.
    QString sql = QStringLiteral("SELECT %1 FROM %2 AS o WHERE %3")
                      .arg(cols.join(QStringLiteral(", ")), df->table_sql(), filter.condition);
    if (!keeps_row_order(sql, filter.params))
        sql += QStringLiteral(" ORDER BY o.rowid");
    DataFramePtr out = DataFrame::from_query(sql, filter.params, df->columns());
    // Every row kept: the frame itself, its copy given back at once.
    if (out->row_count() == df->row_count())
        out = df;
    return {out, QStringLiteral("Kept %1 of %2 rows").arg(NumberUtil::count_text(out->row_count()), NumberUtil::count_text(df->row_count()))};
}

} // namespace lumivorexcore
