#pragma once
// Requests and responses exchanged with a node worker, and the registries that
// let each request kind be answered on the node.
//
// A record is a class with public fields, built by setting the fields by name.
// It lists its fields once, in `fields(ApiFields&)`, which serves both
// directions (to_json / from_json). Field types convert through the overloads
// `api_to_json(const T&)` and `api_from_json(const QJsonValue&, T&)`: the basic
// ones are below; a record type of another file (for example FileStatus) adds
// its own pair in namespace lumivorexcore, found by argument-dependent lookup.
//
// A record kind is known by its type name (the class name). Each kind is made
// known with LVX_API_RECORD(Class) in one .cpp file; a request kind gets its
// node-side answer with LVX_API_HANDLER(RequestClass, handler_function) in one
// .cpp file linked into the engine or the node agent.
//
// Wire form: a text message {"id": n, "type": type name, "body": fields,
// "binary": bool}; a response adds "op_result". When "binary" is true, the
// next binary message of the connection carries the record's `binary` bytes
// (frames as parquet, file contents).
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/result/OPResult.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace lumivorexcore {

class WorksheetManager;
class DaskWorksheet;

// --- field conversions -----------------------------------------------------
// A missing or null JSON value leaves a field at its default (none for an
// optional). A value of the wrong kind throws LVXException.
QJsonValue api_to_json(const QString& v);
void api_from_json(const QJsonValue& j, QString& v);
QJsonValue api_to_json(bool v);
void api_from_json(const QJsonValue& j, bool& v);
QJsonValue api_to_json(int v);
void api_from_json(const QJsonValue& j, int& v);
QJsonValue api_to_json(qint64 v); // as a JSON number: exact up to 2^53
void api_from_json(const QJsonValue& j, qint64& v);
QJsonValue api_to_json(double v);
void api_from_json(const QJsonValue& j, double& v);
QJsonValue api_to_json(const QStringList& v);
void api_from_json(const QJsonValue& j, QStringList& v);
QJsonValue api_to_json(const QJsonObject& v);
void api_from_json(const QJsonValue& j, QJsonObject& v);
QJsonValue api_to_json(const QJsonArray& v);
void api_from_json(const QJsonValue& j, QJsonArray& v);
QJsonValue api_to_json(const QByteArray& v); // Base64
void api_from_json(const QJsonValue& j, QByteArray& v);
QJsonValue api_to_json(const OPResult& v);
void api_from_json(const QJsonValue& j, OPResult& v);
// Connection and engine configurations in their JSON forms (secrets included:
// the connection is the node's own, authenticated by its token).
QJsonValue api_to_json(const ConnConfPtr& v);
void api_from_json(const QJsonValue& j, ConnConfPtr& v);
QJsonValue api_to_json(const EngConfPtr& v);
void api_from_json(const QJsonValue& j, EngConfPtr& v);

// Declared first, so that an optional list finds them.
template <class T> QJsonValue api_to_json(const std::vector<T>& v);
template <class T> void api_from_json(const QJsonValue& j, std::vector<T>& v);

template <class T> QJsonValue api_to_json(const std::optional<T>& v)
{
    return v ? api_to_json(*v) : QJsonValue(QJsonValue::Null);
}
template <class T> void api_from_json(const QJsonValue& j, std::optional<T>& v)
{
    if (j.isNull() || j.isUndefined()) {
        v.reset();
        return;
    }
    T t{};
    api_from_json(j, t);
    v = std::move(t);
}
template <class T> QJsonValue api_to_json(const std::vector<T>& v)
{
    QJsonArray a;
    for (const T& e : v)
        a.append(api_to_json(e));
    return a;
}
void api_check_array(const QJsonValue& j); // throws unless an array (or null)
template <class T> void api_from_json(const QJsonValue& j, std::vector<T>& v)
{
    v.clear();
    if (j.isNull() || j.isUndefined())
        return;
    api_check_array(j);
    for (const QJsonValue& e : j.toArray()) {
        T t{};
        api_from_json(e, t);
        v.push_back(std::move(t));
    }
}

// Visits the fields of a record in one direction.
class ApiFields {
public:
    explicit ApiFields(QJsonObject* write_to) : _out(write_to) {}
    explicit ApiFields(const QJsonObject& read_from) : _in(&read_from) {}
    bool writing() const { return _out != nullptr; }

    template <class T> ApiFields& operator()(const char* name, T& value)
    {
        const QString key = QString::fromLatin1(name);
        if (_out)
            _out->insert(key, api_to_json(static_cast<const T&>(value)));
        else
            api_from_json(_in->value(key), value);
        return *this;
    }

private:
    QJsonObject* _out = nullptr;
    const QJsonObject* _in = nullptr;
};

// --- records ---------------------------------------------------------------
class ApiRecord {
public:
    virtual ~ApiRecord() = default;
    // The kind's name, as registered (the class name).
    virtual QString type_name() const = 0;
    // Lists the fields; see ApiFields.
    virtual void fields(ApiFields& f) = 0;

    QJsonObject to_json() const;
    // Fills the fields from a JSON body; throws LVXException for a malformed one.
    void from_json(const QJsonObject& body);

    // Bytes that travel beside the JSON body as one binary message.
    QByteArray binary;
};

class ApiRequest : public ApiRecord {
public:
    // How long the client waits for the answer, in milliseconds. A broken
    // connection ends the wait at once whatever this says.
    virtual int timeout_ms() const { return DEFAULT_TIMEOUT_MS; }
    // Requests that change the worker's worksheet are answered one at a time,
    // in the order they arrive; while one waits or runs the worksheet is busy.
    virtual bool ordered() const { return false; }
    static constexpr int DEFAULT_TIMEOUT_MS = 120 * 1000;
    static constexpr int LONG_TIMEOUT_MS = 4 * 3600 * 1000; // step runs, loads, exports, scripts
};

class ApiResponse : public ApiRecord {
public:
    OPResult op_result;
};

using ApiRecordPtr = std::shared_ptr<ApiRecord>;
using ApiRequestPtr = std::shared_ptr<ApiRequest>;
using ApiResponsePtr = std::shared_ptr<ApiResponse>;

// The answer to a request the node could not answer with its own kind (an
// unknown request, a failed handler, a broken exchange): only op_result.
class ApiErrorResponse : public ApiResponse {
public:
    QString type_name() const override { return QStringLiteral("ApiErrorResponse"); }
    void fields(ApiFields&) override {}
};

// --- the node side ---------------------------------------------------------
// What a worker keeps beside its worksheet.
struct NodeWorkerState {
    // Ordered requests waiting or running (the worksheet is busy meanwhile).
    std::atomic<int> ordered_in_progress{0};
    std::mutex mutex; // guards the members below
    // Failed results of ordered requests whose caller had gone; handed out
    // once by GetWSStateRequest.
    QStringList async_op_issues_json_list;
    // The worksheet's source as the client named it (its load step shows it).
    ConnConfPtr client_load_conn_conf;
    // The worksheet when it runs on Dask (its engine is DASK); the worker's
    // WorksheetManager holds it otherwise.
    std::shared_ptr<DaskWorksheet> dask_ws;
};

// What a handler gets: the worker it runs in.
struct NodeContext {
    // The node's root folder (the node home); request paths stay inside it.
    QString node_root;
    // The worker's id on its node.
    int worker_id = 0;
    // The worker's worksheet manager (one per worker, made at its start).
    std::shared_ptr<WorksheetManager> wsm;
    std::shared_ptr<NodeWorkerState> worker_state;
    // The node program; "<node_program> run-child <program> <args>" runs a
    // program that ends when the worker ends. Empty: programs run directly.
    QString node_program;
    // A node path as an absolute local path below node_root, by the rule of
    // the file requests (NodeFileOps::resolve): a leading
    // CoreDef::NODE_HOME_PATH() ("/home/ubuntu") and relative paths map onto
    // the root; other absolute paths must lie below it. Throws UserError for
    // an empty path, a path with ".." parts and one whose symbolic links lead
    // outside the root. The path need not exist (its existing part is checked).
    QString resolve_path(const QString& node_path) const;
    // A node or local file configuration as the worker reads or writes it: a
    // local file at resolve_path of its path, with the same sampling. A
    // database or search service stays as it is, but an SQLite file is taken
    // at resolve_path of its path. An S3 key is first copied below the node
    // root (s3_node::local_copy) and taken there. Throws UserError for another kind of
    // source or a refused path.
    ConnConfPtr local_conf(const ConnConfPtr& conf) const;
    // Makes every file that `wsm` reads or writes for a step (a load, a
    // join's right data, a save, a worksheet file's source) go through
    // local_conf.
    void confine(WorksheetManager& wsm) const;
};

// A handler answers one request on the node. It runs on a worker thread of
// the node worker, possibly beside other handlers of the same worker; what it
// throws becomes an error response carrying the exception's text.
using ApiHandler = std::function<ApiResponsePtr(const ApiRequest& request, NodeContext& ctx)>;

class ApiRegistry {
public:
    using Factory = std::function<ApiRecordPtr()>;
    static void register_record(const QString& type_name, Factory factory);
    // A new, default record of that kind; null for an unknown kind.
    static ApiRecordPtr make_record(const QString& type_name);

    static void register_request_handler(const QString& type_name, ApiHandler handler);
    // The handler of a request kind, or an empty function.
    static ApiHandler find_handler(const QString& type_name);
};

// Adds a record kind (and, for a request, its answer) at library load.
template <class T> struct ApiRecordRegistration {
    ApiRecordRegistration() { ApiRegistry::register_record(T().type_name(), [] { return std::make_shared<T>(); }); }
};
struct ApiHandlerRegistration {
    ApiHandlerRegistration(const QString& type_name, ApiHandler handler)
    {
        ApiRegistry::register_request_handler(type_name, std::move(handler));
    }
};

// Handlers receive the base type; cast once with this.
template <class T> const T& api_cast(const ApiRequest& request) { return dynamic_cast<const T&>(request); }

#define LVX_API_CONCAT2(a, b) a##b
#define LVX_API_CONCAT(a, b) LVX_API_CONCAT2(a, b)
#define LVX_API_TYPE_NAME(Class) \
    QString type_name() const override { return QStringLiteral(#Class); }
#define LVX_API_RECORD(Class) \
    static const ::lumivorexcore::ApiRecordRegistration<Class> LVX_API_CONCAT(_lvx_api_record_, __LINE__);
#define LVX_API_HANDLER(RequestClass, function) \
    static const ::lumivorexcore::ApiHandlerRegistration LVX_API_CONCAT(_lvx_api_handler_, __LINE__)( \
        QStringLiteral(#RequestClass), function);

// --- worksheet requests ----------------------------------------------------
// Loads the worker's worksheet from a node file (or a ".ws" file). Of a
// worksheet file's steps that write files or run code, only those the user
// agreed to (`agreed_file_step_dict_list`, see
// WorksheetManager::set_agreed_file_steps) run; the answer lists the others.
class LoadWSRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(LoadWSRequest)
    ConnConfPtr conn_conf;
    EngConfPtr node_eng_conf;
    QString tab_name;
    QJsonArray agreed_file_step_dict_list;
    void fields(ApiFields& f) override
    {
        f("conn_conf", conn_conf)("node_eng_conf", node_eng_conf)("tab_name", tab_name)(
            "agreed_file_step_dict_list", agreed_file_step_dict_list);
    }
    int timeout_ms() const override { return LONG_TIMEOUT_MS; }
    bool ordered() const override { return true; }
};
class LoadWSResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(LoadWSResponse)
    // The worksheet file's steps left out for want of agreement.
    QJsonArray withheld_file_step_dict_list;
    void fields(ApiFields& f) override { f("withheld_file_step_dict_list", withheld_file_step_dict_list); }
};

// Runs steps on the worker's worksheet. Batches run one at a time in the
// order they arrive; the answer comes when the batch has run.
class RunStepsRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(RunStepsRequest)
    QJsonArray step_dict_list;
    bool reset_steps = false;
    void fields(ApiFields& f) override { f("step_dict_list", step_dict_list)("reset_steps", reset_steps); }
    int timeout_ms() const override { return LONG_TIMEOUT_MS; }
    bool ordered() const override { return true; }
};

class GetWSStateRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(GetWSStateRequest)
    void fields(ApiFields&) override {}
};
class GetWSStateResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(GetWSStateResponse)
    bool busy = false;
    QJsonArray step_dict_list;
    // Issues of runs whose caller was gone when they ended, as OPResult JSON
    // texts; each is reported once.
    std::optional<QStringList> async_op_issues_json_list;
    void fields(ApiFields& f) override
    {
        f("busy", busy)("step_dict_list", step_dict_list)("async_op_issues_json_list", async_op_issues_json_list);
    }
};

// The worksheet's current frame; it travels as parquet in `binary`.
class GetDFRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(GetDFRequest)
    void fields(ApiFields&) override {}
    int timeout_ms() const override { return LONG_TIMEOUT_MS; }
};
class GetDFResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(GetDFResponse)
    QStringList columns;
    QStringList dtypes;
    qint64 row_count = 0; // the rows in `binary`
    // The rows of the whole frame when `binary` holds the sample of its
    // first rows (a worksheet on the Dask engine).
    std::optional<qint64> total_row_count;
    void fields(ApiFields& f) override
    {
        f("columns", columns)("dtypes", dtypes)("row_count", row_count)("total_row_count", total_row_count);
    }
};

// Statistics and a histogram of one column of the worksheet's current frame,
// computed where the frame is (the Dask cluster for a Dask worksheet): see
// DaskSession::stats for `stats`. Waits for step runs sent before it.
class GetColStatsRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(GetColStatsRequest)
    QString column_name;
    int bins = 10;
    void fields(ApiFields& f) override { f("column_name", column_name)("bins", bins); }
    int timeout_ms() const override { return LONG_TIMEOUT_MS; }
    bool ordered() const override { return true; }
};
class GetColStatsResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(GetColStatsResponse)
    QJsonObject stats;
    void fields(ApiFields& f) override { f("stats", stats); }
};

// Starts building the data profile of the worksheet's current frame (with
// `compare_to_original`, beside the frame as loaded) as the file
// <node home>/CONFIG_DIR/DATA_PROFILE_DIR/<profile_uuid>.html. Answered as
// soon as the build has started; the file appears, complete, when it is
// done. Waits for step runs sent before it, so it sees their result.
class CreateProfileRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(CreateProfileRequest)
    QString profile_uuid;
    QString profile_title;
    bool compare_to_original = false;
    void fields(ApiFields& f) override
    {
        f("profile_uuid", profile_uuid)("profile_title", profile_title)("compare_to_original", compare_to_original);
    }
    bool ordered() const override { return true; }
};

// Reads a source on the node, applies steps and writes the result to a target
// on the node (".parquet" exports are node-only).
class ExportDataRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(ExportDataRequest)
    ConnConfPtr source_conn_conf;
    ConnConfPtr conn_conf;
    EngConfPtr eng_conf;
    QJsonArray step_dict_list;
    void fields(ApiFields& f) override
    {
        f("source_conn_conf", source_conn_conf)("conn_conf", conn_conf)("eng_conf", eng_conf)(
            "step_dict_list", step_dict_list);
    }
    int timeout_ms() const override { return LONG_TIMEOUT_MS; }
};
// The answer to an export to a node file: the rows the file holds, as the
// writer counted them.
class ExportDataResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(ExportDataResponse)
    std::optional<qint64> rows_written;
    void fields(ApiFields& f) override { f("rows_written", rows_written); }
};

// Runs a shell script that lies below the node root. `run_as_sudo` is
// refused on the local node (it would run as root on the user's machine).
// With `trusted_installer` (a driver installer) the script must be a regular
// file owned by root that neither its group nor others can write.
class RunScriptRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(RunScriptRequest)
    QString script_path;
    bool run_as_sudo = false;
    bool wait_for_end = true;
    bool trusted_installer = false;
    void fields(ApiFields& f) override
    {
        f("script_path", script_path)("run_as_sudo", run_as_sudo)("wait_for_end", wait_for_end)(
            "trusted_installer", trusted_installer);
    }
    int timeout_ms() const override { return LONG_TIMEOUT_MS; }
};

// Runs a code block on a sample of the worksheet's frame.
class TestCodeRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(TestCodeRequest)
    QString sampling_method;
    std::optional<qint64> sample_size; // none: every row
    QString code_block_encoded;         // Base64 of the UTF-8 code
    void fields(ApiFields& f) override
    {
        f("sampling_method", sampling_method)("sample_size", sample_size)("code_block_encoded", code_block_encoded);
    }
    int timeout_ms() const override { return LONG_TIMEOUT_MS; }
};
class TestCodeResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(TestCodeResponse)
    QString test_result_csv_b; // Base64 of the UTF-8 CSV, header row first
    // What the code printed (the worker keeps up to 64 KB); absent from an
    // older node's answer, then empty. A failed test's error text ends with
    // it instead.
    QString printed_output;
    void fields(ApiFields& f) override
    {
        f("test_result_csv_b", test_result_csv_b)("printed_output", printed_output);
    }
};

// Writes code that reproduces the worker's worksheet for one engine and the
// chosen templates (see codegen/CodeGenerator.h) into a folder of the node
// named after the export; the answer lists the files as node paths.
class GenerateCodeRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(GenerateCodeRequest)
    QString engine;                   // LVXEng name
    QStringList template_list;        // "JUPYTER", "PYTHON_LIB", "AIRFLOW"
    QString worksheet_name;           // code-friendly name
    QString app_user_name;
    QJsonObject params;               // instance settings (access keys only when asked for)
    QString export_name;
    QJsonObject export_data_step_dict; // empty: none
    QJsonObject build_model_step_dict; // empty: none
    QString dag_flow;
    bool save_conn_in_files = false;
    bool save_cloud_credentials = false;
    void fields(ApiFields& f) override
    {
        f("engine", engine)("template_list", template_list)("worksheet_name", worksheet_name)(
            "app_user_name", app_user_name)("params", params)("export_name", export_name)(
            "export_data_step_dict", export_data_step_dict)("build_model_step_dict", build_model_step_dict)(
            "dag_flow", dag_flow)("save_conn_in_files", save_conn_in_files)("save_cloud_credentials",
                                                                              save_cloud_credentials);
    }
};
class GenerateCodeResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(GenerateCodeResponse)
    QStringList generated_file_paths;
    void fields(ApiFields& f) override { f("generated_file_paths", generated_file_paths); }
};

// A piece of a node file, for downloads: at most `max_length` bytes from
// `offset`, in `binary`.
class ReadFileChunkRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(ReadFileChunkRequest)
    QString node_path;
    qint64 offset = 0;
    qint64 max_length = 4 * 1024 * 1024;
    void fields(ApiFields& f) override { f("node_path", node_path)("offset", offset)("max_length", max_length); }
};
class ReadFileChunkResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(ReadFileChunkResponse)
    qint64 file_size = 0;
    qint64 file_epoch = 0; // modification time, seconds
    void fields(ApiFields& f) override { f("file_size", file_size)("file_epoch", file_epoch); }
};

// The plain answer of requests that report only their op_result.
class OPResultResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(OPResultResponse)
    void fields(ApiFields&) override {}
};

} // namespace lumivorexcore
