#pragma once
// The column steps the benches run over their generated frames (columns
// price, ratio, name "item N", region of a few values), and the chain of
// them whose frames the benches window and measure.
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"

namespace bench_steps {

using namespace lumivorexcore;

inline Step formula_step(const QString& name, const QString& formula, const QStringList& udfs = {})
{
    return Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, name},
                                        {StepParam::FORMULA_EXPRESSION, formula},
                                        {StepParam::UDF_DEF_CODE_LIST, udfs}});
}
inline Step rename_step() { return Step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, "ratio"}, {StepParam::TO_COLUMN_NAME, "share"}}); }
inline Step delete_step(const QString& c) { return Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{c}}}); }
inline Step catmap_step() { return Step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, "region"}, {StepParam::COLUMN_SUFFIX, "code"}}); }
inline Step onehot_step() { return Step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, "region"}, {StepParam::COLUMN_PREFIX, "region"}}); }
inline Step split_step()
{
    return Step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, "name"}, {StepParam::SPLIT_USING, " "},
                                         {StepParam::NUMBER_OF_SPLITS, -1}});
}

// The first `steps` (up to 6) of: a formula, a categorical map, a one-hot,
// a split, a rename, a delete.
inline DataFramePtr chain(DataFramePtr df, int steps)
{
    const Step all[] = {formula_step("y", "col[price] * 2"), catmap_step(), onehot_step(), split_step(),
                        rename_step(), delete_step("share")};
    for (int i = 0; i < steps; ++i)
        df = StepExecutor::apply(df, all[i]).df;
    return df;
}

} // namespace bench_steps
