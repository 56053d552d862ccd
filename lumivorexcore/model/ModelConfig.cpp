/*
 * Converts a model build's configuration to and from JSON and checks whether a data frame suits
 * it. One field list, model_fields, serves both directions: to_json runs it over an output object,
 * from_json_object over an input object, and the text variants wrap these two. The same JSON form
 * is what the node stores beside a built model and sends to the Python worker. The class is also
 * registered with StepRecord under its type name, so that a record can be rebuilt from a JSON
 * object.
 */
#include "lumivorexcore/model/ModelConfig.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/result/Err.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace lumivorexcore {

namespace {

// Lists the record's members once for both directions.
void model_fields(ApiFields& f, ModelConfig& c)
{
    // The quoted names are the keys in stored records, so renaming one cuts the field off from
    // records already written. A member missing from this list is neither saved nor restored.
    f("model_name", c.model_name)("model_desc", c.model_desc)("target", c.target)("re_sample_size",
                                                                                    c.re_sample_size);
    f("problem_type", c.problem_type)("limit_to_models", c.limit_to_models)("use_gpu", c.use_gpu);
    f("user_name", c.user_name)("node_name", c.node_name)("node_instance_id", c.node_instance_id);
    f("build_full_fledged", c.build_full_fledged)("build_for_excel", c.build_for_excel)(
        "excel_rows_to_export", c.excel_rows_to_export);
    f("log_experiments", c.log_experiments)("log_exp_name", c.log_exp_name)("log_db_conn_str", c.log_db_conn_str)(
        "log_artifacts_url", c.log_artifacts_url);
    f("state", c.state)("score", c.score)("excel_score", c.excel_score)("short_model_name", c.short_model_name);
    f("version_name", c.version_name)("model_dir", c.model_dir)("errors", c.errors)("excel_errors", c.excel_errors);
    f("log_exp_id", c.log_exp_id)("log_exp_full_final_run_id", c.log_exp_full_final_run_id)(
        "log_exp_excel_final_run_id", c.log_exp_excel_final_run_id);
    f("best_model_code", c.best_model_code)("excel_model_kind", c.excel_model_kind)(
        "model_signature_json", c.model_signature_json);
    f("features_list", c.features_list)("features_help_list", c.features_help_list);
    f("build_seconds", c.build_seconds);
}

// Initialising this constant performs the registration once, when the library's statics are set
// up. The type name must stay equal to what record_type() returns.
const bool registered = [] {
    StepRecord::register_type(QStringLiteral("ModelConfig"),
                              [](const QJsonObject& obj) -> StepRecordPtr { return ModelConfig::from_json_object(obj); });
    return true;
}();

} // namespace

QJsonObject ModelConfig::to_json() const
{
    QJsonObject out;
    ApiFields f(&out);
    // model_fields takes a changeable reference because the reading direction fills the record,
    // hence the cast in this const method.
    model_fields(f, const_cast<ModelConfig&>(*this));
    return out;
}

ModelConfigPtr ModelConfig::from_json_object(const QJsonObject& obj)
{
    (void)registered;
    auto c = std::make_shared<ModelConfig>();
    ApiFields f(obj);
    model_fields(f, *c);
    return c;
}

ModelConfigPtr ModelConfig::from_json(const QString& json_text)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json_text.toUtf8(), &err);
    // Text can be valid JSON and still be refused: "[1, 2]" parses without an error but is an
    // array.
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw LVXException(QStringLiteral("The model configuration is not a JSON object: %1").arg(err.errorString()));
    return from_json_object(doc.object());
}

QString ModelConfig::to_json_text() const
{
    return QString::fromUtf8(QJsonDocument(to_json()).toJson(QJsonDocument::Compact));
}

QStringList ModelConfig::signature_input_names() const
{
    // Unreadable signature text parses to an empty document and so to an empty list; nothing is
    // thrown.
    QStringList names;
    const QJsonObject sig = QJsonDocument::fromJson(model_signature_json.toUtf8()).object();
    const QJsonValue inputs = sig.value(QStringLiteral("inputs"));
    // "inputs" may be JSON text inside the JSON or a plain array. For {"inputs": "[{\"name\":
    // \"age\"}]"} the inner text is parsed a second time and the result is one name, "age".
    const QJsonArray list = inputs.isString() ? QJsonDocument::fromJson(inputs.toString().toUtf8()).array()
                                              : inputs.toArray();
    for (const QJsonValue& v : list)
        names << v.toObject().value(QStringLiteral("name")).toString();
    return names;
}

std::optional<QString> ModelConfig::input_refusal(const DataFrame& df) const
{
    // The checks run from the most basic to the most specific, and the first one that fails
    // supplies the message. The dtype lookup further down relies on col being a valid index, so
    // the target check must stay ahead of it.
    const int col = df.column_index(target);
    if (target.isEmpty() || col < 0)
        return QStringLiteral("The target column '%1' is not in the data.").arg(target);
    if (df.row_count() == 0)
        return QStringLiteral("The data has no rows: a model needs rows to learn from.");
    if (df.column_count() < 2)
        return QStringLiteral("The data has no column besides the target '%1' to learn from.").arg(target);
    const QString dt = df.dtype(col);
    // Only regression restricts the target's type; for classification a column of any dtype
    // passes.
    if (problem_type.toUpper() == QLatin1String("REGRESSION") && !dtype::is_numeric(dt)) {
        const QString holds = dt == dtype::DATETIME    ? QStringLiteral("dates")
                              : dt == dtype::TIMEDELTA ? QStringLiteral("durations")
                              : dt == dtype::BOOL      ? QStringLiteral("true/false values")
                                                       : QStringLiteral("text");
        return QStringLiteral("A regression model predicts a number, but the target column '%1' holds %2. Choose a "
                              "numeric target, or build a classification model.")
            .arg(target, holds);
    }
    return std::nullopt;
}

} // namespace lumivorexcore
