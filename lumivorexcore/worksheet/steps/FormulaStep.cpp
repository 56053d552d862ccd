/*
 * Runs the formula step: it reads the column name, the formula and the user-defined function codes
 * from the step's parameters, hands the evaluation to apply_formula and words the outcome message
 * from what came back.
 */
#include "lumivorexcore/worksheet/steps/FormulaStep.h"

#include "lumivorexcore/dataprep/FormulaEngine.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/worksheet/Step.h"

namespace lumivorexcore {

StepOutcome run_formula_step(const DataFramePtr& df, const Step& step)
{
    const StepParams& p = step.step_params;
    const QString name = p.value(StepParam::NEW_COLUMN_NAME).to_text();
    const QString formula = p.value(StepParam::FORMULA_EXPRESSION).to_text();
    const QList<UdfDef> udfs = udf_defs_from_code_list(p.value(StepParam::UDF_DEF_CODE_LIST).to_text_list());
    // Asked of the input frame, since the result holds the column either way.
    const bool existed = df->column_index(name) >= 0;
    int64_t out_of_range = 0;
    const DataFramePtr out = apply_formula(df, name, formula, udfs, &out_of_range);
    QString msg = existed ? QStringLiteral("Replaced column '%1' with the formula result").arg(name)
                          : QStringLiteral("Added column '%1' from the formula").arg(name);
    // A count of zero leaves the message without the note.
    if (out_of_range > 0)
        msg += QStringLiteral("; on %1 row(s) a date fell outside the dates pandas holds (1677-09-21 to "
                              "2262-04-11) and was taken as missing")
                   .arg(out_of_range);
    return {out, msg};
}

} // namespace lumivorexcore
