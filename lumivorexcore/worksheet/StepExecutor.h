#pragma once
// Runs the data steps of a worksheet on a frame. Every step compiles to SQL
// over the frame's table: columns are named by DataFrame::column_sql() and
// values are bound as parameters, so no text from a step or from the data
// changes what a statement does.
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/worksheet/StepDef.h"

#include <QString>

namespace lumivorexcore {

struct StepOutcome {
    DataFramePtr df; // the new frame (may be the input frame when nothing changed)
    QString msg;     // what the step did, for the step's result
};

class StepExecutor {
public:
    // Kinds apply() runs: every data step but the node-only ones.
    static bool is_frame_step(StepType kind);
    // Kinds that only a cloud node runs: MODEL_BUILD, NODE_PREDICT.
    static bool is_node_only(StepType kind);

    // Applies a frame step to `df` and returns the new frame:
    // - DELETE_COLUMNS: drops the COLUMN_LIST columns (all must exist).
    // - RENAME_COLUMN: FROM_COLUMN_NAME becomes TO_COLUMN_NAME (which may be
    //   empty but may not name another existing column).
    // - SORT: pandas' stable sort_values on COLUMN_LIST with ASCENDING_LIST
    //   (missing or empty: all ascending), missing values last in either
    //   direction.
    // - UPDATE_VALUES: every cell of COLUMN_NAME equal to OLD_VALUE (none
    //   matches missing cells) becomes NEW_VALUE, converted to the column's
    //   type when it fits; otherwise the column widens as pandas' loc
    //   assignment does (a wider integer, float64, or object holding the
    //   Python text of every value).
    // - RUN_FILTER, CHANGE_COLUMN_TYPE, SPLIT_COLUMN, ONE_HOT, CATEGORICAL_MAP,
    //   GROUP_BY, HANDLE_MISSING, JOIN, RUN_FORMULA, RUN_CODE: see
    //   worksheet/steps/ (RUN_CODE and UDFs in formulas run in the Python
    //   worker, pyworker/).
    // Throws UserError for a step that does not fit the frame, and for any
    // other kind: "... steps are not supported yet".
    static StepOutcome apply(const DataFramePtr& df, const Step& step);
};

} // namespace lumivorexcore
