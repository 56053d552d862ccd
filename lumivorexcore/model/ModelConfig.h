#pragma once
// The configuration of a model build and, once the node has answered, the
// record of the built model. The workbench fills the build options; the node's
// copy adds the build's state, scores, folder and registry ids. A record is
// never changed once handed on: a newer state arrives as a new record.
#include "lumivorexcore/worksheet/StepValue.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace lumivorexcore {

class DataFrame;
class ModelConfig;
using ModelConfigPtr = std::shared_ptr<ModelConfig>;

class ModelConfig : public StepRecord {
public:
    // --- build options (set by the workbench) ---
    QString model_name;
    std::optional<QString> model_desc;
    QString target;
    qint64 re_sample_size = 100000;
    QString problem_type; // "CLASSIFICATION" or "REGRESSION"
    // Short model codes separated by commas ("lr,dt"); none: every available one.
    std::optional<QString> limit_to_models;
    bool use_gpu = false;
    QString user_name;
    QString node_name;
    QString node_instance_id;
    bool build_full_fledged = true;
    bool build_for_excel = true;
    std::optional<qint64> excel_rows_to_export;
    bool log_experiments = true;
    QString log_exp_name;
    std::optional<QString> log_db_conn_str;
    std::optional<QString> log_artifacts_url;

    // --- the node's record of the build ---
    QString state;                    // "" before the node took it; CoreDef::MODEL_STATE_COMPLETED at the end
    std::optional<double> score;      // accuracy (0..1) or MAE of the full model
    std::optional<double> excel_score; // the same for the spreadsheet model
    QString short_model_name;         // the model's folder name on the node
    QString version_name;             // the version folder name ("v1", "v2", ...)
    QString model_dir;                // node path of the version folder
    QString errors;                   // build errors of the full model, "" when none
    QString excel_errors;             // build errors of the spreadsheet model, "" when none
    std::optional<double> build_seconds; // how long the node's build took, once completed
    QString log_exp_id;               // experiment id in the registry
    QString log_exp_full_final_run_id;
    QString log_exp_excel_final_run_id;
    QString best_model_code;          // the model code that scored best ("lr", "rf", ...)
    QString excel_model_kind;         // "linear", "logistic" or "tree"
    // {"inputs": "<JSON text of [{name, type}, ...]>", "outputs": "<JSON text>"}
    QString model_signature_json;
    QStringList features_list;
    QStringList features_help_list;

    QString record_type() const override { return QStringLiteral("ModelConfig"); }
    QJsonObject to_json() const override;
    QString display_text() const override { return model_name; }

    // A record from its JSON object; unknown members are ignored, members of
    // the wrong kind throw LVXException.
    static ModelConfigPtr from_json_object(const QJsonObject& obj);
    // A record from a JSON text (ModelConfig.from_json); throws LVXException
    // for a text that is not a JSON object.
    static ModelConfigPtr from_json(const QString& json_text);
    QString to_json_text() const;

    // The feature names of model_signature_json's "inputs", in order; empty
    // when it holds none.
    QStringList signature_input_names() const;

    // Why a model of these options cannot be built from `df`, in words for
    // the user (no rows, no target column, no other column to learn from, a
    // regression target that does not hold numbers); none when it can.
    std::optional<QString> input_refusal(const DataFrame& df) const;
};

} // namespace lumivorexcore
