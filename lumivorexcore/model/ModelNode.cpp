/*
 * Builds, registers, finds, exports and applies models on the node. A create request stores a
 * running record in a new version folder and queues run_build, which lets a Python worker fit the
 * models, writes the spreadsheet and the registry runs, and then replaces the record with a
 * completed one. The record file in that folder is how the build thread reports back: callers
 * repeat the request with status_check set to read it. Registering needs the completed record and
 * a logged run. A prediction step takes its model either from a configuration carried in the step
 * or from the registry, and hands it to a pooled worker.
 */
#include "lumivorexcore/model/ModelNode.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/model/ExcelModel.h"
#include "lumivorexcore/model/ModelConfParser.h"
#include "lumivorexcore/model/ModelRegistry.h"
#include "lumivorexcore/model/ModelRequests.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/NodeFileOps.h"
#include "lumivorexcore/node/NodeServices.h"
#include "lumivorexcore/pyworker/FrameCodec.h"
#include "lumivorexcore/pyworker/PyWorker.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/JsonUtil.h"
#include "lumivorexcore/util/LoopbackPeer.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include "lumivorexcore/model/ModelRegistryService.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QThread>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThreadPool>
#include <QUuid>

namespace lumivorexcore {

namespace {

// These names are relative to a version folder and are shared by the code that builds a model and
// the code that later loads it. Changing one hides the files of models already built.
const QString kRecordFile = QStringLiteral("model_config.json");
const QString kConfFile = QStringLiteral("model.conf");
const QString kModelFile = QStringLiteral("model/model.joblib");
const QString kPrepareWs = QStringLiteral("prepare.ws");
// Marks a record whose build is queued or under way. handle_register_model accepts only the
// completed state, so this one keeps a half-built model out of the registry.
const QString kRunning = QStringLiteral("RUNNING");
// 12 * 3600 = 43200 seconds, passed to the worker call that does the fitting.
constexpr int kBuildTimeLimitSecs = 12 * 3600;
constexpr qint64 kDefaultXlRows = 100;
constexpr int64_t kPrepareWsRows = 100;

// Sets the outcome on the response that was passed in and returns the same object, so fields
// filled earlier stay in place. The template keeps the concrete response type.
template <class T> std::shared_ptr<T> with_result(std::shared_ptr<T> r, OPResult op)
{
    r->op_result = std::move(op);
    return r;
}

ApiResponsePtr op_response(OPResult op)
{
    return with_result(std::make_shared<OPResultResponse>(), std::move(op));
}

// At most two builds run at once; further ones wait in the pool's queue. The pool is created on
// first use and is not deleted, so no QThreadPool destructor waits for a long build when the
// program ends.
QThreadPool& build_pool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

// QSaveFile writes to a temporary file and puts it in place on commit. A status check that reads
// the record while run_build stores it therefore sees the old content or the new, not a part of
// it.
void write_text(const QString& path, const QByteArray& bytes)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) < 0 || !f.commit())
        throw UserError(QStringLiteral("Cannot write %1").arg(path));
}

void write_record(const QString& local_dir, const ModelConfig& c)
{
    write_text(QDir(local_dir).filePath(kRecordFile), QJsonDocument(c.to_json()).toJson());
}

// The record file is the proof that a folder holds a model: without it the caller gets a UserError
// naming the folder.
ModelConfigPtr read_record(const QString& local_dir)
{
    QFile f(QDir(local_dir).filePath(kRecordFile));
    if (!f.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("No model was built in %1").arg(local_dir));
    return ModelConfig::from_json(QString::fromUtf8(f.readAll()));
}

// A call into the model module of a Python worker.
QJsonObject model_call(PyWorker* worker, QJsonObject header, const DataFramePtr& df, DataFramePtr* out_df,
                       int time_limit_secs = 0)
{
    PyMessage req;
    header.insert(QStringLiteral("op"), QStringLiteral("run_module"));
    header.insert(QStringLiteral("module"), QStringLiteral("lvx_model"));
    // The Python source travels with the request, so the worker needs no installed copy of the
    // module and runs the one that belongs to this library.
    header.insert(QStringLiteral("source"), ModelNode::module_source());
    // One codec object serves the whole exchange: it encodes the frame for the request and decodes
    // the frame of the reply, so it has to live until the reply has been read.
    FrameCodec exchange;
    header.insert(QStringLiteral("frame"), exchange.encode(df));
    req.header = header;
    // A null worker means that a worker of the shared pool takes the call. Builds pass their own
    // worker, predictions pass null.
    const PyMessage reply =
        worker ? worker->call(req, time_limit_secs) : PyWorkerPool::instance().call(req, time_limit_secs);
    // A caller with no use for a returned frame passes null, as the build does, and gets only the
    // reply's header.
    if (out_df)
        *out_df = exchange.decode(reply);
    return reply.header;
}

// Takes the highest number plus one instead of counting folders, so a deleted version does not
// lead to a name in use: v1 and v3 give v4. Numbers are compared as integers, so v9 and v10 give
// v11. Folders such as "v2_old" do not match the pattern, and an empty root gives v1.
QString next_version(const QString& model_root)
{
    int highest = 0;
    static const QRegularExpression v_re(QStringLiteral("^v([0-9]+)$"));
    for (const QString& d : QDir(model_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QRegularExpressionMatch m = v_re.match(d);
        if (m.hasMatch())
            highest = std::max(highest, m.captured(1).toInt());
    }
    return QStringLiteral("v%1").arg(highest + 1);
}

// A missing, null or text value becomes "no score", which stays distinct from a real score of 0.
// run_build decides by this whether a final run is logged.
std::optional<double> opt_double(const QJsonValue& v)
{
    if (v.isDouble())
        return v.toDouble();
    return std::nullopt;
}

// The registry folder a tracking URI names, taken by the node's rule for
// paths like every other path of a request or step: a folder named outside
// the node's home is refused (UserError).
QString registry_root(const std::optional<QString>& uri, const QString& node_root)
{
    const QString root = ModelRegistry::root_from_uri(uri, node_root);
    if (uri.value_or(QString()).trimmed().isEmpty())
        return root; // the node's own registry
    return NodeFileOps(node_root).resolve(root);
}

// Makes a new registry object for each use, so the handlers and the build thread do not share one.
ModelRegistry registry_for(const std::optional<QString>& uri, const QString& node_root)
{
    return ModelRegistry(registry_root(uri, node_root));
}

// The whole build, on a pool thread: Python fits and scores, then the
// registry, the spreadsheet model and the final record.
void run_build(ModelConfig record, DataFramePtr df, QString local_dir, QString node_root)
{
    // The arguments are copies owned by this thread. This start time serves as the start of each
    // logged run and as the base of build_seconds.
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    QStringList errors;
    try {
        // The build gets a worker of its own, since a fit may last for hours and would otherwise
        // occupy one of the pool that predictions use.
        PyWorker worker;
        QJsonObject header{{"action", "build"},
                           {"config", record.to_json()},
                           {"out_dir", local_dir},
                           {"notebook_name", QLatin1String(CoreDef::MODEL_NOTEBOOK_NAME)}};
        const QJsonObject out = model_call(&worker, header, df, nullptr, kBuildTimeLimitSecs);
        // The worker's part ends with its reply; the rest is done here, so its process need not
        // stay up meanwhile.
        worker.stop();
        // Errors reported by Python do not end the build: whatever was fitted is still stored and
        // logged, and the texts are joined into the record at the end.
        if (!out.value("errors").toString().isEmpty())
            errors << out.value("errors").toString();
        record.excel_errors = out.value("excel_errors").toString();
        record.score = opt_double(out.value("score"));
        record.excel_score = opt_double(out.value("excel_score"));
        record.best_model_code = out.value("best_code").toString();
        record.features_list = JsonUtil::to_text_list(out.value("features"), QStringLiteral("features"));
        // The help list must have one entry per feature, so it is rebuilt to the length of the
        // list just received, with empty texts.
        record.features_help_list.clear();
        for (int i = 0; i < record.features_list.size(); ++i)
            record.features_help_list << QString();
        record.model_signature_json =
            QString::fromUtf8(QJsonDocument(out.value("signature").toObject()).toJson(QJsonDocument::Compact));
        // The worker's reply holds this member only when there is a spreadsheet model to write.
        if (out.contains("excel_conf")) {
            const QJsonObject conf = out.value("excel_conf").toObject();
            record.excel_model_kind = conf.value("model").toObject().value("kind").toString();
            // The spreadsheet has a try block of its own so that a failure here does not cost the
            // full model its registry entries. The error goes to excel_errors, and clearing the
            // score keeps the Excel run below from being logged.
            try {
                write_text(QDir(local_dir).filePath(kConfFile), QJsonDocument(conf).toJson());
                ExcelModel::write(conf, QDir(local_dir).filePath(CoreDef::XL_MODEL_FILE_NAME),
                                  record.excel_rows_to_export.value_or(kDefaultXlRows),
                                  out.value("excel_sample").toObject());
            } catch (const std::exception& e) {
                record.excel_errors = QString::fromUtf8(e.what());
                record.excel_score.reset();
            }
        }
        if (record.log_experiments) {
            ModelRegistry reg = registry_for(record.log_db_conn_str, node_root);
            // An empty experiment name falls back to the model's name, so builds of the same model
            // are gathered in one experiment.
            record.log_exp_id =
                reg.get_or_create_experiment(record.log_exp_name.isEmpty() ? record.model_name : record.log_exp_name);
            // Each result the worker reports becomes a run holding parameters and a score but no
            // artifact folder. Only the final runs below point to files that can be loaded.
            for (const QJsonValue& rv : out.value("results").toArray()) {
                const QJsonObject r = rv.toObject();
                ModelRegistry::Run run;
                run.experiment_id = record.log_exp_id;
                run.name = r.value("name").toString();
                run.status = QStringLiteral("FINISHED");
                run.start_ms = started;
                run.end_ms = QDateTime::currentMSecsSinceEpoch();
                run.params = r.value("params").toObject();
                // The metric follows the problem type: mean absolute error, where lower is better,
                // or accuracy, where higher is better. The final runs use the same names, so they
                // can be compared with these.
                run.metrics = {{record.problem_type == QLatin1String("REGRESSION") ? "mae" : "accuracy",
                                r.value("score")}};
                run.tags = {{"model_code", r.value("code")}};
                reg.log_run(run);
            }
            const QString metric = record.problem_type == QLatin1String("REGRESSION") ? QStringLiteral("mae")
                                                                                     : QStringLiteral("accuracy");
            const QString model_file = QDir(local_dir).filePath(kModelFile);
            // Both a score and the model file are needed, because the run promises a loadable
            // model. A build for Excel alone skips this step and leaves the full run id empty.
            if (record.score && QFileInfo(model_file).isFile()) {
                ModelRegistry::Run run;
                run.experiment_id = record.log_exp_id;
                run.name = record.model_name;
                run.status = QStringLiteral("FINISHED");
                run.start_ms = started;
                run.end_ms = QDateTime::currentMSecsSinceEpoch();
                run.metrics = {{metric, *record.score}};
                run.tags = {{"model_code", record.best_model_code}, {"kind", "full"}};
                run.artifact_dir = local_dir;
                // The checksum recorded here is what predict_model later compares with the file
                // before the model is used.
                run.model_sha256 = ModelNode::file_sha256(model_file);
                record.log_exp_full_final_run_id = reg.log_run(run);
            }
            // This run carries no checksum. predict_model therefore passes over the pickled file
            // for it and uses the model.conf in the same folder.
            if (record.excel_score) {
                ModelRegistry::Run run;
                run.experiment_id = record.log_exp_id;
                run.name = record.model_name + QStringLiteral(" (Excel)");
                run.status = QStringLiteral("FINISHED");
                run.start_ms = started;
                run.end_ms = QDateTime::currentMSecsSinceEpoch();
                run.metrics = {{metric, *record.excel_score}};
                run.tags = {{"kind", "excel"}, {"excel_model_kind", record.excel_model_kind}};
                run.artifact_dir = local_dir;
                record.log_exp_excel_final_run_id = reg.log_run(run);
            }
        }
    } catch (const std::exception& e) {
        // A failure at any step lands here. What was put in the record before it, such as scores
        // and features, is kept and stored along with the error.
        errors << QString::fromUtf8(e.what());
    }
    record.errors = errors.join(QLatin1Char('\n'));
    record.build_seconds = double(QDateTime::currentMSecsSinceEpoch() - started) / 1000.0;
    // Completed means finished, not successful: the state is set after a failed build too, so that
    // pollers stop waiting. Success has to be read from errors and excel_errors.
    record.state = QString::fromLatin1(CoreDef::MODEL_STATE_COMPLETED);
    try {
        // No exception may leave a function run on a pool thread, so a failed write is logged
        // instead of thrown.
        write_record(local_dir, record);
    } catch (const std::exception& e) {
        log_manager_glbl().get_logger().error(QStringLiteral("Could not store the model record: %1").arg(e.what()));
    }
}

// Serves two requests in one. With status_check it only reads a stored record; otherwise it checks
// the options, prepares the version folder and queues the build, and it returns without waiting
// for the fit.
ApiResponsePtr handle_create_model(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<CreateModelRequest>(request);
    auto response = std::make_shared<CreateModelResponse>();
    if (!r.model_config)
        return with_result(response, OPResult::make_error(QStringLiteral("The request holds no model configuration")));
    // Only model_dir of the sent configuration matters here. The answer is the record as last
    // written, whatever its state.
    if (r.status_check) {
        response->model_config = read_record(ctx.resolve_path(r.model_config->model_dir));
        return with_result(response, OPResult::make_success());
    }
    // The frame is taken now and its shared pointer goes along with the build, which keeps it
    // alive even if another worksheet is loaded meanwhile.
    const WorksheetPtr ws = ctx.wsm->ws();
    const DataFramePtr df = ws ? ws->df() : nullptr;
    if (!df)
        return with_result(response, OPResult::make_error(QStringLiteral("The node has no worksheet loaded")));
    ModelConfig record = *r.model_config;
    // The comparison is exact, so "regression" in lower case is refused here. run_build relies on
    // it when it compares with "REGRESSION" to choose the metric.
    if (record.problem_type != QLatin1String("CLASSIFICATION") && record.problem_type != QLatin1String("REGRESSION"))
        return with_result(response, OPResult::make_error(
                                         QStringLiteral("Unknown modeling type: %1").arg(record.problem_type)));
    if (const std::optional<QString> refusal = record.input_refusal(*df)) {
        return with_result(response, OPResult::make_user_error(*refusal));
    }
    if (!record.build_full_fledged && !record.build_for_excel)
        return with_result(response,
                           OPResult::make_error(QStringLiteral("Choose a full-featured model, an Excel model or both")));
    // Called only for the exception it may throw; the returned path is dropped. Otherwise a bad
    // store would come to light only after the whole fit.
    if (record.log_experiments)
        ModelRegistry::root_from_uri(record.log_db_conn_str, ctx.node_root); // refuses an unknown store now
    record.short_model_name = ModelNode::short_model_name(record.model_name);
    // Two forms of each path are in use: the node path, which goes into the record and to the
    // client, and the local path from resolve_path, which file operations need.
    const QString model_node_root =
        CoreDef::NODE_HOME_PATH() + QStringLiteral("/%1/%2").arg(CoreDef::MODELS_DIR, record.short_model_name);
    const QString local_model_root = ctx.resolve_path(model_node_root);
    QDir().mkpath(local_model_root);
    // The number is read from the folders that exist, and creating the new folder below is what
    // claims it.
    record.version_name = next_version(local_model_root);
    record.model_dir = model_node_root + QLatin1Char('/') + record.version_name;
    const QString local_dir = ctx.resolve_path(record.model_dir);
    if (!QDir().mkpath(local_dir))
        return with_result(response, OPResult::make_error(QStringLiteral("Could not create %1").arg(record.model_dir)));
    record.state = kRunning;
    // A client may send back the configuration of an earlier build, so old error texts are cleared
    // before the record is stored.
    record.errors.clear();
    record.excel_errors.clear();
    // The record must be on disk before the build is queued: a status check may arrive while the
    // build still waits for a free thread, and the final write has to come after this one.
    write_record(local_dir, record);
    // The worksheet the model is built from, with its first rows, for the
    // prediction dialog's "Open Model Worksheet"; secrets are left out.
    auto prepare_ws = std::make_shared<LocalFileConnConf>(QDir(local_dir).filePath(kPrepareWs));
    prepare_ws->sampling_method = QStringLiteral("Top");
    prepare_ws->sample_size = kPrepareWsRows;
    // The worksheet is an extra for the dialog, so a failure to save it is logged and the build
    // goes on.
    const OPResult saved = ctx.wsm->save_ws(prepare_ws);
    if (!saved.success)
        log_manager_glbl().get_logger().error(QStringLiteral("Could not keep the model's worksheet: ") + saved.msg);
    // Copied out of ctx because the task outlives this call; the lambda captures values only.
    const QString node_root = ctx.node_root;
    build_pool().start([record, df, local_dir, node_root] { run_build(record, df, local_dir, node_root); });
    // The response gets its own copy in the running state. Later changes by the build do not reach
    // it, so the client has to ask again, using the model_dir found here.
    response->model_config = std::make_shared<ModelConfig>(record);
    return with_result(response, OPResult::make_success(QStringLiteral("Started building %1").arg(record.model_name)));
}

ApiResponsePtr handle_register_model(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<RegisterModelRequest>(request);
    const QString local_dir = ctx.resolve_path(r.model_dir);
    const ModelConfigPtr record = read_record(local_dir);
    if (record->state != QLatin1String(CoreDef::MODEL_STATE_COMPLETED))
        return op_response(OPResult::make_error(QStringLiteral("The model %1 is still being built").arg(record->model_name)));
    // The full model's run is preferred, and the Excel run is used when there is no full one. Both
    // ids are empty when the build was made without logging or ended before a final run was
    // logged.
    const QString run_id = !record->log_exp_full_final_run_id.isEmpty() ? record->log_exp_full_final_run_id
                                                                        : record->log_exp_excel_final_run_id;
    if (run_id.isEmpty())
        return op_response(OPResult::make_error(QStringLiteral("The model %1 has no logged model to register")
                                                    .arg(record->model_name)));
    ModelRegistry reg = registry_for(record->log_db_conn_str, ctx.node_root);
    // The record's JSON goes in with the version; handle_get_model_meta looks for such a text on
    // the version before it turns to the record file.
    const ModelRegistry::Version v = reg.register_version(record->model_name, run_id, local_dir, record->to_json_text());
    return op_response(
        OPResult::make_success(QStringLiteral("Registered model %1 version %2").arg(v.name, QString::number(v.version))));
}

ApiResponsePtr handle_search_models(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<SearchModelsRequest>(request);
    // With this flag a decoding error yields a null array instead of bytes with the bad characters
    // skipped.
    const QByteArray filter =
        QByteArray::fromBase64(r.filter_string_b64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    auto response = std::make_shared<SearchModelsResponse>();
    // A null result alone is not an error, as an empty filter may decode to one too. Only
    // non-empty text that decodes to null is refused; an empty filter is passed on to the search.
    if (filter.isNull() && !r.filter_string_b64.isEmpty())
        return with_result(response, OPResult::make_error(QStringLiteral("The search filter is not valid Base64")));
    response->model_search_results =
        registry_for(r.mlflow_tracking_uri, ctx.node_root).search(QString::fromUtf8(filter), r.max_results);
    return with_result(response, OPResult::make_success(
                                     QStringLiteral("%1 model(s) found").arg(response->model_search_results.results.size())));
}

ApiResponsePtr handle_transition_stage(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<TransitionModelStageRequest>(request);
    // The success message is built only after this call returns, so an exception from the registry
    // leaves no false confirmation.
    registry_for(r.mlflow_tracking_uri, ctx.node_root).transition_stage(r.model_name, r.version, r.stage);
    return op_response(OPResult::make_success(
        QStringLiteral("Model %1 version %2 is now in %3").arg(r.model_name, QString::number(r.version), r.stage)));
}

ApiResponsePtr handle_get_model_meta(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<GetModelMetaRequest>(request);
    auto response = std::make_shared<GetModelMetaResponse>();
    const std::optional<ModelRegistry::Version> v =
        registry_for(r.mlflow_tracking_uri, ctx.node_root).resolve(r.model_uri);
    if (!v) {
        // A mistyped or unknown model URI is the user's slip.
        return with_result(response,
                           OPResult::make_user_error(QStringLiteral("No model found for %1").arg(r.model_uri)));
    }
    // The configuration kept with the version comes first and the record file in its folder
    // second. If neither exists the field stays unset and the request still succeeds.
    if (!v->model_config_json.isEmpty())
        response->model_config_json = v->model_config_json;
    else if (QFileInfo(QDir(v->source_dir).filePath(kRecordFile)).isFile())
        response->model_config_json = read_record(v->source_dir)->to_json_text();
    // The worksheet is optional, and a model without one is still answered. Base64 lets the file's
    // bytes travel in a text field.
    QFile ws_file(QDir(v->source_dir).filePath(kPrepareWs));
    if (ws_file.open(QIODevice::ReadOnly))
        response->prepare_ws_b64 = QString::fromLatin1(ws_file.readAll().toBase64());
    return with_result(response, OPResult::make_success());
}

ApiResponsePtr handle_export_xl_model(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<ExportXLModelRequest>(request);
    auto response = std::make_shared<ExportXLModelResponse>();
    const ModelConfParser conf(r.model_conf_name, r.model_conf_text);
    const QString problem = conf.verify_model_conf();
    if (!problem.isEmpty())
        return with_result(response, OPResult::make_error(problem));
    // Only the last suffix is dropped and other characters become underscores: "My model.v2.conf"
    // gives "My model.v2" and then "My_model.v2".
    QString base = QFileInfo(r.model_conf_name).completeBaseName();
    base.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")), QStringLiteral("_"));
    // A file named just ".conf" has an empty base name and falls back to "model"; so does a base
    // with a leading dot, which would make a hidden file on Unix systems.
    if (base.isEmpty() || base.startsWith(QLatin1Char('.')))
        base = QStringLiteral("model");
    // Each export gets a folder with a fresh UUID (32 hex digits), so exports of the same name do
    // not overwrite each other and the file can keep a readable name.
    const QString node_dir = CoreDef::NODE_HOME_PATH() +
                             QStringLiteral("/%1/xl_exports/%2").arg(CoreDef::MODELS_DIR,
                                                                     QUuid::createUuid().toString(QUuid::Id128));
    const QString local_dir = ctx.resolve_path(node_dir);
    if (!QDir().mkpath(local_dir))
        return with_result(response, OPResult::make_error(QStringLiteral("Could not create %1").arg(node_dir)));
    const QString name = base + QStringLiteral(".xlsx");
    // Unlike the build, an export has no sample values from the worker to pass. The row count
    // falls back to 100.
    ExcelModel::write(conf.conf, QDir(local_dir).filePath(name), r.num_rows.value_or(kDefaultXlRows));
    response->node_xl_path = node_dir + QLatin1Char('/') + name;
    return with_result(response, OPResult::make_success(QStringLiteral("Wrote the Excel model %1").arg(name)));
}

// The registry service runs as "<node program> model-registry --config
// <file>": its options, a database password among them, and its access
// token travel in a file only the owner reads, never on a command line.
ApiResponsePtr handle_start_registry(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<StartModelRegistryRequest>(request);
    auto response = std::make_shared<StartModelRegistryResponse>();
    // The resolved folder identifies the service: the start lock, the port file and the settings
    // file are all derived from it.
    const QString root = registry_root(r.backend_store_uri, ctx.node_root);
    ModelRegistry reg(root); // makes the folder
    if (!node_services::use_service(root))
        return with_result(response, OPResult::make_error(QStringLiteral("The model registry is still ending")));
    // The lock object lives until the function returns, so it also covers the wait for the port. A
    // second request meanwhile gets an error instead of starting another process.
    const node_services::ServiceStartLock starting(root);
    if (!starting.held())
        return with_result(response, OPResult::make_error(QStringLiteral("The model registry is still being started")));
    const QString port_file = ModelRegistryService::port_file(root);
    {
        QFile f(port_file);
        if (f.open(QIODevice::ReadOnly)) {
            // Empty or malformed content turns into 0.
            const int port = f.readAll().trimmed().toInt();
            // The registry's token goes out only while our own registry
            // listens there: the port file outlives a registry that died,
            // and another local user may have taken its port since.
            QFile conf(ModelRegistryService::config_file(root));
            // If no service of ours listens on the port, or the settings cannot be read, control
            // falls through to a fresh start.
            if (loopback_peer::own_service_listens(port) && conf.open(QIODevice::ReadOnly)) {
                response->port = port;
                response->token =
                    QJsonDocument::fromJson(conf.readAll()).object().value(QStringLiteral("token")).toString();
                node_services::publish_registry_port(ctx.node_root, port);
                return with_result(response, OPResult::make_success(QStringLiteral("The model registry runs")));
            }
        }
    }
    // The old port file has to go before the start, as the waiting loop below takes any positive
    // port in that file for the new process's answer.
    QFile::remove(port_file);
    if (ctx.node_program.isEmpty())
        return with_result(response, OPResult::make_error(QStringLiteral("The node cannot start services")));
    // Each start gets a new token. It is stored in the settings file, where the branch above finds
    // it for later requests while the service runs.
    const QString token = node_services::new_token();
    QJsonObject conf{{"registry_root", root}, {"token", token}};
    if (r.backend_store_uri)
        conf.insert("backend_store_uri", *r.backend_store_uri);
    if (r.default_artifact_root)
        conf.insert("default_artifact_root", *r.default_artifact_root);
    const QString conf_path = ModelRegistryService::config_file(root);
    {
        // Made empty and narrowed to its owner before the options go in.
        QFile::remove(conf_path);
        // NewOnly makes the open fail if the file exists again, so the options go only into a file
        // made here. The flush brings out write errors before the service is started, and the
        // block's end closes the file.
        QFile f(conf_path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
            !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
            f.write(QJsonDocument(conf).toJson()) < 0 || !f.flush())
            return with_result(response, OPResult::make_error(QStringLiteral("Cannot write the registry's settings")));
    }
    qint64 pid = 0;
    // Started detached, the service is not tied to the lifetime of the node's process. It runs
    // with the registry folder as its working directory.
    if (!QProcess::startDetached(ctx.node_program, {QStringLiteral("model-registry"), QStringLiteral("--config"), conf_path},
                                 root, &pid))
        return with_result(response, OPResult::make_error(QStringLiteral("Could not start the model registry")));
    // 150 rounds of 100 ms give the service about 15 seconds to write its port.
    for (int waited = 0; waited < 150; ++waited) {
        QFile f(port_file);
        if (f.open(QIODevice::ReadOnly)) {
            const int port = f.readAll().trimmed().toInt();
            // The file may be seen before its content is there; it then reads as 0 and the loop
            // goes on.
            if (port > 0) {
                response->port = port;
                response->token = token;
                node_services::publish_registry_port(ctx.node_root, port);
                return with_result(response, OPResult::make_success(QStringLiteral("Started the model registry")));
            }
        }
        QThread::msleep(100);
    }
    return with_result(response, OPResult::make_error(QStringLiteral("The model registry did not start")));
}

} // namespace

// Turns a model name into a folder name of a-z, 0-9 and underscores, so it cannot bring a path
// separator into the model's path. "Credit Risk (v2)!" becomes "credit_risk_v2_" in the loop and
// "credit_risk_v2" after trimming. Different names can meet: "Credit Risk" and "credit-risk" share
// a folder and its version numbers.
QString ModelNode::short_model_name(const QString& model_name)
{
    QString s;
    for (const QChar c : model_name.toLower()) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            s += c;
        else if (!s.endsWith(QLatin1Char('_')))
            s += QLatin1Char('_');
    }
    while (s.startsWith(QLatin1Char('_')))
        s.remove(0, 1);
    while (s.endsWith(QLatin1Char('_')))
        s.chop(1);
    return s.isEmpty() ? QStringLiteral("model") : s.left(80);
}

namespace {

QString model_resource(const QString& name)
{
    QFile f(QStringLiteral(":/lumivorexcore/model/") + name);
    if (!f.open(QIODevice::ReadOnly))
        throw LVXException(QStringLiteral("The model module %1 is missing from the engine library").arg(name));
    return QString::fromUtf8(f.readAll());
}

} // namespace

QString ModelNode::module_source()
{
    // The prediction source comes first because Python runs the text from top to bottom and the
    // build module can then use what it defines. The joined text is made once and kept for later
    // calls.
    static const QString source =
        predict_source() + QStringLiteral("\n\n") + model_resource(QStringLiteral("lvx_model.py"));
    return source;
}

QString ModelNode::predict_source()
{
    static const QString source = model_resource(QStringLiteral("lvx_predict.py"));
    return source;
}

// Feeds the file to the hash through the device instead of loading it whole. An empty result means
// the file could not be read; predict_model treats that as a mismatch with the recorded checksum.
QString ModelNode::file_sha256(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (!h.addData(&f))
        return QString();
    return QString::fromLatin1(h.result().toHex());
}

// Finds the model of a prediction step and returns it in one of two forms: "conf" with a portable
// configuration, or "model_path" with "model_sha256" for a pickled model. "what" names the model
// for the step's message. Every failure is thrown as a UserError.
QJsonObject ModelNode::predict_model(const NodeContext& ctx, const Step& step)
{
    const StepParams& p = step.step_params;
    const QString conf_text = p.value(StepParam::NODE_MODEL_CONF_DATA).to_text();
    const QString uri = p.value(StepParam::NODE_MODEL_MLFLOW_MODEL_URI).to_text().trimmed();
    // A configuration carried in the step wins over a model URI, and the registry is then not
    // consulted.
    if (!conf_text.isEmpty()) {
        const ModelConfParser conf(p.value(StepParam::NODE_MODEL_CONF_PATH).to_text(), conf_text);
        const QString problem = conf.verify_model_conf();
        if (!problem.isEmpty())
            throw UserError(problem);
        return {{"what", conf.name}, {"conf", conf.conf}};
    }
    if (uri.isEmpty())
        throw UserError(QStringLiteral("The prediction names no model"));
    const ModelRegistry reg = registry_for(p.value(StepParam::NODE_MODEL_MLFLOW_TRACKING_URI).to_text(), ctx.node_root);
    const std::optional<ModelRegistry::Version> v = reg.resolve(uri);
    if (!v)
        throw UserError(QStringLiteral("No model found for %1").arg(uri));
    // Canonical paths have links and ".." resolved and are empty for a folder that does not exist,
    // so both are tested for that. The added slash matters: "/data/node2/m" begins with
    // "/data/node" but does not lie inside it.
    const QString root = QDir::cleanPath(QFileInfo(ctx.node_root).canonicalFilePath());
    const QString dir = QDir::cleanPath(QFileInfo(v->source_dir).canonicalFilePath());
    if (dir.isEmpty() || root.isEmpty() || !dir.startsWith(root + QLatin1Char('/')))
        throw UserError(QStringLiteral("The model of %1 is not kept on this node").arg(uri));
    const QString model_file = QDir(dir).filePath(kModelFile);
    const std::optional<ModelRegistry::Run> run = reg.get_run(v->run_id);
    // The pickled file is used only when the run recorded a checksum and the file exists. In other
    // cases the portable configuration is tried.
    if (run && !run->model_sha256.isEmpty() && QFileInfo(model_file).isFile()) {
        // A mismatch ends the prediction; it does not fall back to model.conf.
        if (file_sha256(model_file) != run->model_sha256)
            throw UserError(QStringLiteral("The model file of %1 differs from the one the registry recorded; it "
                                           "is not loaded")
                                .arg(uri));
        // The checksum goes along with the path, because the file is read again later by another
        // process.
        QJsonObject found{{"what", uri}, {"model_path", model_file}, {"model_sha256", run->model_sha256}};
        if (v->version > 0) {
            found.insert("name", v->name);
            found.insert("version", double(v->version));
        }
        return found;
    }
    // Reached for a run without a checksum, such as the Excel run of a build, or when the pickled
    // file is gone.
    if (QFileInfo(QDir(dir).filePath(kConfFile)).isFile()) {
        QFile f(QDir(dir).filePath(kConfFile));
        if (!f.open(QIODevice::ReadOnly))
            throw UserError(QStringLiteral("Cannot read the model of %1").arg(uri));
        return {{"what", uri}, {"conf", QJsonDocument::fromJson(f.readAll()).object()}};
    }
    throw UserError(QStringLiteral("The registry holds no usable model for %1").arg(uri));
}

// Applies a model to the frame and returns the frame sent back by the worker along with a message
// for the step. An empty column name becomes "prediction".
StepOutcome ModelNode::run_predict_step(const NodeContext& ctx, const DataFramePtr& df, const Step& step)
{
    const StepParams& p = step.step_params;
    QString new_column = p.value(StepParam::NEW_COLUMN_NAME).to_text();
    if (new_column.isEmpty())
        new_column = QStringLiteral("prediction");
    QJsonObject header{{"action", "predict"},
                       {"new_column", new_column},
                       {"mapping", QJsonArray::fromStringList(p.value(StepParam::COLUMN_LIST).to_text_list())}};
    // The model is settled before a worker is called, so a wrong URI or configuration fails
    // without sending the frame.
    const QJsonObject model = predict_model(ctx, step);
    if (model.contains(QStringLiteral("conf")))
        header.insert("model_conf", model.value(QStringLiteral("conf")));
    else {
        // The worker checks the bytes it loads against the recorded checksum.
        header.insert("model_path", model.value(QStringLiteral("model_path")));
        header.insert("model_sha256", model.value(QStringLiteral("model_sha256")));
    }
    DataFramePtr out;
    model_call(nullptr, header, df, &out);
    return {out, QStringLiteral("Predicted %1 with %2").arg(new_column, model.value(QStringLiteral("what")).toString())};
}

// Ties each request type to its handler. The handler casts the request to the type named here, so
// the two must agree.
LVX_API_HANDLER(CreateModelRequest, handle_create_model)
LVX_API_HANDLER(RegisterModelRequest, handle_register_model)
LVX_API_HANDLER(SearchModelsRequest, handle_search_models)
LVX_API_HANDLER(TransitionModelStageRequest, handle_transition_stage)
LVX_API_HANDLER(GetModelMetaRequest, handle_get_model_meta)
LVX_API_HANDLER(ExportXLModelRequest, handle_export_xl_model)
LVX_API_HANDLER(StartModelRegistryRequest, handle_start_registry)

} // namespace lumivorexcore
