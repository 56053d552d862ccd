#pragma once
// The node side of the model services: builds run in a Python worker of
// their own in the background and keep their record in the version folder
// (<node home>/models/<short name>/<version>/model_config.json) beside the
// model, the worksheet it was built from with its first rows (prepare.ws),
// the run's data (train.csv, test.csv) and a notebook that loads them
// (CoreDef::MODEL_NOTEBOOK_NAME); the answers to the model requests;
// NODE_PREDICT steps.
#include "lumivorexcore/model/ModelConfig.h"
#include "lumivorexcore/worksheet/StepExecutor.h"

#include <QJsonObject>
#include <QString>

namespace lumivorexcore {

struct NodeContext;
class Step;

class ModelNode {
public:
    // The folder-friendly form of a model name: lower-case letters, digits
    // and "_" ("model" when nothing is left).
    static QString short_model_name(const QString& model_name);

    // Runs a NODE_PREDICT step on the node: the model comes from the
    // configuration text the step carries (NODE_MODEL_CONF_DATA) or from the
    // node's model registry (NODE_MODEL_MLFLOW_MODEL_URI); COLUMN_LIST maps
    // the model's features, in order, to columns; the prediction becomes
    // the column NEW_COLUMN_NAME ("prediction" when empty). A registered
    // model's file is loaded only when it lies in the registered folder below
    // the node root and its SHA-256 is the one recorded when it was built.
    static StepOutcome run_predict_step(const NodeContext& ctx, const DataFramePtr& df, const Step& step);

    // The model a NODE_PREDICT step uses, by the rules above: {"what": the
    // model's name or URI, "conf": a spreadsheet model's settings} or
    // {"what", "model_path": the registry's model file, "model_sha256": its
    // recorded SHA-256, and for a registered version its "name" and
    // "version"}. Throws UserError when there is none to use.
    static QJsonObject predict_model(const NodeContext& ctx, const Step& step);

    // The Python module that builds and applies models (predict_source()
    // first: the module calls its functions).
    static QString module_source();
    // The Python functions that apply a built model to a pandas frame, which
    // exported code shares with the node.
    static QString predict_source();
    // SHA-256 of a file in hex; "" when it cannot be read.
    static QString file_sha256(const QString& path);
};

} // namespace lumivorexcore
