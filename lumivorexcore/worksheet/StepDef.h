#pragma once
// Kinds of data-preparation step and the keys of their parameters.
#include "lumivorexcore/util/EnumText.h"

#include <QMetaType>

namespace lumivorexcore {

enum class StepType {
    DELETE_COLUMNS,
    RENAME_COLUMN,
    RUN_FILTER,
    CHANGE_COLUMN_TYPE,
    SORT,
    ONE_HOT,
    CATEGORICAL_MAP,
    SPLIT_COLUMN,
    GROUP_BY,
    UPDATE_VALUES,
    RUN_FORMULA,
    HANDLE_MISSING,
    JOIN,
    RUN_CODE,
    SAVE,
    MODEL_BUILD,
    NODE_PREDICT,
    LOAD,
};

// True for the kinds that load a worksheet's data.
bool is_load_step(StepType kind);

enum class StepParam {
    CONN_CONF,
    NODE_ENG_CONF,
    COLUMN_LIST,
    COLUMN_NAME,
    COLUMN_TYPE,
    COLUMN_PREFIX,
    COLUMN_SUFFIX,
    FROM_COLUMN_NAME,
    TO_COLUMN_NAME,
    NEW_COLUMN_NAME,
    FILTER_EXPRESSION,
    ASCENDING_LIST,
    SPLIT_USING,
    NUMBER_OF_SPLITS,
    GROUP_BY_AGG_DICT,
    OLD_VALUE,
    NEW_VALUE,
    FORMULA_EXPRESSION,
    UDF_DEF_CODE_LIST,
    HANDLE_MISSING_TECHNIQUE,
    HANDLE_MISSING_CUSTOM_VALUE,
    RIGHT_WS_UUID,
    RIGHT_WS_NAME,
    LEFT_KEY_COLUMN_NAME,
    RIGHT_KEY_COLUMN_NAME,
    JOIN_TECHNIQUE,
    JOIN_SUFFIX_FOR_OVERLAP,
    JOIN_SUMMARY_COLUMN,
    CODE_BLOCK,
    CODE_BLOCK_IS_ENCODED,
    MODEL_CONF,
    NODE_MODEL_MLFLOW_TRACKING_URI,
    NODE_MODEL_MLFLOW_MODEL_URI,
    NODE_MODEL_CONF_PATH,
    // The text of the model configuration file NODE_MODEL_CONF_PATH names;
    // the node reads the model from it, never from a path of the workbench.
    NODE_MODEL_CONF_DATA,
    // One-hot steps of worksheet files saved before indicator columns were
    // named as pandas names them: whole numbers of a column with missing
    // values named "q_7" (pandas, reading them as floats: "q_7.0").
    ONE_HOT_WHOLE_NUMBER_NAMES,
};

template <>
struct EnumTable<StepType> {
    static const char* type_name() { return "StepType"; }
    static const std::vector<std::pair<StepType, const char*>>& entries();
};

template <>
struct EnumTable<StepParam> {
    static const char* type_name() { return "StepParam"; }
    static const std::vector<std::pair<StepParam, const char*>>& entries();
};

} // namespace lumivorexcore

Q_DECLARE_METATYPE(lumivorexcore::StepType)
Q_DECLARE_METATYPE(lumivorexcore::StepParam)
