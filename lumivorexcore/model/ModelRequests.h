#pragma once
// Requests of the model services on a node worker: building a model and
// following the build, searching the model registry, reading a registered
// model's configuration, registering a built model, writing a spreadsheet
// model and starting the registry service.
#include "lumivorexcore/model/ModelConfig.h"
#include "lumivorexcore/node/ApiDef.h"

#include <QString>
#include <optional>
#include <vector>

namespace lumivorexcore {

// A record field holding a model configuration (null when absent).
QJsonValue api_to_json(const ModelConfigPtr& v);
void api_from_json(const QJsonValue& j, ModelConfigPtr& v);

// With `status_check` false the node starts building the model in the
// background and answers at once with its record (state "RUNNING", the
// model's folder and version); with `status_check` true it answers with the
// record's current state, found by model_config's model_dir.
class CreateModelRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(CreateModelRequest)
    ModelConfigPtr model_config;
    bool status_check = false;
    void fields(ApiFields& f) override { f("model_config", model_config)("status_check", status_check); }
};
class CreateModelResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(CreateModelResponse)
    ModelConfigPtr model_config;
    void fields(ApiFields& f) override { f("model_config", model_config); }
};

// One registered model with its latest versions (any stage, "Staging",
// "Production"). Versions and time stamps (milliseconds since 1970) are
// none when the model has no version of that kind.
class ModelSearchResult {
public:
    QString model_name;
    std::optional<qint64> latest_v;
    std::optional<qint64> latest_v_timestamp;
    std::optional<qint64> latest_staging_v;
    std::optional<qint64> latest_staging_timestamp;
    std::optional<qint64> latest_prod_v;
    std::optional<qint64> latest_prod_timestamp;
    void fields(ApiFields& f);
};
class ModelSearchResults {
public:
    std::vector<ModelSearchResult> results; // display order: by model name
};
QJsonValue api_to_json(const ModelSearchResults& v);
void api_from_json(const QJsonValue& j, ModelSearchResults& v);

// Searches the registered models. `filter_string_b64` is Base64 of a filter
// text: conditions joined by " and ", each `name`, `tag.<key>`,
// `version`, `stage` or `run_id` with "=", "!=", "like" or "ilike" and a
// quoted value ("%" and "_" are wildcards of like); empty: every model.
// `mlflow_tracking_uri` names the registry's database; empty: the node's own.
class SearchModelsRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(SearchModelsRequest)
    QString mlflow_tracking_uri;
    QString filter_string_b64;
    int max_results = 100;
    void fields(ApiFields& f) override
    {
        f("mlflow_tracking_uri", mlflow_tracking_uri)("filter_string_b64", filter_string_b64)("max_results",
                                                                                              max_results);
    }
};
class SearchModelsResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(SearchModelsResponse)
    ModelSearchResults model_search_results;
    void fields(ApiFields& f) override { f("model_search_results", model_search_results); }
};

// The configuration of a registered model or a logged run. `model_uri` is
// "models:/<name>/<version>", "models:/<name>/<stage>" ("Staging",
// "Production", "latest") or "runs:/<run id>/model".
class GetModelMetaRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(GetModelMetaRequest)
    QString mlflow_tracking_uri;
    QString model_uri;
    void fields(ApiFields& f) override { f("mlflow_tracking_uri", mlflow_tracking_uri)("model_uri", model_uri); }
};
class GetModelMetaResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(GetModelMetaResponse)
    std::optional<QString> model_config_json; // ModelConfig::to_json_text()
    std::optional<QString> prepare_ws_b64;    // Base64 of the ".ws" preparation worksheet
    void fields(ApiFields& f) override
    {
        f("model_config_json", model_config_json)("prepare_ws_b64", prepare_ws_b64);
    }
};

// Registers the built model in the folder `model_dir` (a node path) as a new
// version of the registered model of its name. Answered with OPResultResponse.
class RegisterModelRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(RegisterModelRequest)
    QString model_dir;
    void fields(ApiFields& f) override { f("model_dir", model_dir); }
};

// Moves a registered model version to a stage ("None", "Staging",
// "Production", "Archived"). Answered with OPResultResponse.
class TransitionModelStageRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(TransitionModelStageRequest)
    QString mlflow_tracking_uri;
    QString model_name;
    qint64 version = 0;
    QString stage;
    void fields(ApiFields& f) override
    {
        f("mlflow_tracking_uri", mlflow_tracking_uri)("model_name", model_name)("version", version)("stage", stage);
    }
};

// Writes the spreadsheet model of a model configuration file's text (the
// text travels, never the workbench's path) with formulas for `num_rows`
// rows; the answer names the workbook's node path.
class ExportXLModelRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(ExportXLModelRequest)
    QString model_conf_text;
    QString model_conf_name; // the file name, for the workbook's name
    std::optional<qint64> num_rows;
    void fields(ApiFields& f) override
    {
        f("model_conf_text", model_conf_text)("model_conf_name", model_conf_name)("num_rows", num_rows);
    }
};
class ExportXLModelResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(ExportXLModelResponse)
    QString node_xl_path;
    void fields(ApiFields& f) override { f("node_xl_path", node_xl_path); }
};

// Starts the node's model registry service (once per node) bound to the
// node's loopback and answers its port and the token every request to it
// must carry ("Authorization: token <token>"). The options travel as fields
// and reach the service in a configuration file only its owner can read.
class StartModelRegistryRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(StartModelRegistryRequest)
    std::optional<QString> backend_store_uri;
    std::optional<QString> default_artifact_root;
    void fields(ApiFields& f) override
    {
        f("backend_store_uri", backend_store_uri)("default_artifact_root", default_artifact_root);
    }
};
class StartModelRegistryResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(StartModelRegistryResponse)
    int port = 0;
    QString token;
    void fields(ApiFields& f) override { f("port", port)("token", token); }
};

} // namespace lumivorexcore
