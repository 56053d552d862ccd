#include "lumivorexcore/worksheet/steps/FilterStep.h"

#include "lumivorexcore/dataprep/FilterCompiler.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/util/NumberUtil.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QStringList>

namespace lumivorexcore {

StepOutcome run_filter_step(const DataFramePtr& df, const Step& step)
{
    const QString text = step.step_params.value(StepParam::FILTER_EXPRESSION).to_text();
    // Compiled over the columns the kept rows are chosen by (a sorted
    // frame's base, whose rows it holds).
    const FilterSql filter = FilterCompiler::compile(text, df->sql_columns(), QStringLiteral("o."));
    if (df->column_count() == 0)
        return {df, QStringLiteral("Kept 0 of 0 rows")};
    const DataFramePtr out = df->kept_rows(filter.condition, filter.params);
    return {out, QStringLiteral("Kept %1 of %2 rows").arg(NumberUtil::count_text(out->row_count()), NumberUtil::count_text(df->row_count()))};
}

} // namespace lumivorexcore
