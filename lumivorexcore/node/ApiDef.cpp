/*
 * Converts requests and answers to and from JSON, ties the files they name to the node's root
 * folder, and keeps the process-wide tables that lead from a type name to a record factory and a
 * request handler. A record lists its members once, in fields(), which to_json and from_json run
 * over a JSON object to write or to read. The api_to_json and api_from_json pairs convert one
 * field type each, and a value of the wrong kind raises LVXException. NodeContext turns a data
 * source into one that can be read on the node, and confine() gives a worksheet manager the same
 * rule. The tables share one mutex, so they can be used from several threads.
 */
#include "lumivorexcore/node/ApiDef.h"

#include "lumivorexcore/model/ModelNode.h"
#include "lumivorexcore/worksheet/Step.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/RelationalConnConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/node/NodeAgentDef.h"
#include "lumivorexcore/node/NodeFileOps.h"
#include "lumivorexcore/node/S3Requests.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDir>
#include <QFileInfo>
#include <cmath>
#include <mutex>

namespace lumivorexcore {

namespace {

[[noreturn]] void wrong_kind(const char* expected)
{
    throw LVXException(QStringLiteral("Malformed message field: %1 expected").arg(QLatin1String(expected)));
}

// A key that is missing reads as undefined in Qt, so a field left out and a field sent as null are
// treated alike.
bool absent(const QJsonValue& j) { return j.isNull() || j.isUndefined(); }

struct Registry {
    std::mutex mutex;
    std::map<QString, ApiRegistry::Factory> records;
    std::map<QString, ApiHandler> handlers;
};

// A local static is built on the first call, so code that registers during static initialisation
// finds the tables ready whatever the order of the source files.
Registry& registry()
{
    static Registry r;
    return r;
}

} // namespace

QJsonValue api_to_json(const QString& v) { return v; }
void api_from_json(const QJsonValue& j, QString& v)
{
    // An absent text leaves the member as it was, so its default stands. The boolean, number and
    // OPResult readers do the same, while lists, objects, bytes and configurations are emptied.
    if (absent(j))
        return;
    if (!j.isString())
        wrong_kind("text");
    v = j.toString();
}

QJsonValue api_to_json(bool v) { return v; }
void api_from_json(const QJsonValue& j, bool& v)
{
    if (absent(j))
        return;
    if (!j.isBool())
        wrong_kind("boolean");
    v = j.toBool();
}

QJsonValue api_to_json(int v) { return v; }
void api_from_json(const QJsonValue& j, int& v)
{
    if (absent(j))
        return;
    const double d = j.toDouble(std::nan(""));
    // JSON has one number type, so whole numbers are told apart here: 3.0 gives 3, while 3.5 and
    // 3000000000 are refused. The range has to be tested before the cast, which is undefined for a
    // value that int cannot hold.
    if (!j.isDouble() || d != std::floor(d) || std::abs(d) > 2147483647.0)
        wrong_kind("integer");
    v = int(d);
}

QJsonValue api_to_json(qint64 v) { return double(v); }
void api_from_json(const QJsonValue& j, qint64& v)
{
    if (absent(j))
        return;
    const double d = j.toDouble(std::nan(""));
    // The bound is 2^53, up to which a double holds every whole number exactly. Beyond it
    // neighbours merge: 9007199254740993 would arrive as 9007199254740992.
    if (!j.isDouble() || d != std::floor(d) || std::abs(d) > 9007199254740992.0)
        wrong_kind("integer");
    v = qint64(d);
}

QJsonValue api_to_json(double v) { return v; }
void api_from_json(const QJsonValue& j, double& v)
{
    if (absent(j))
        return;
    if (!j.isDouble())
        wrong_kind("number");
    v = j.toDouble();
}

QJsonValue api_to_json(const QStringList& v) { return QJsonArray::fromStringList(v); }
void api_from_json(const QJsonValue& j, QStringList& v)
{
    // Cleared first, because the loop below appends and would otherwise add to what the list
    // already held.
    v.clear();
    if (absent(j))
        return;
    if (!j.isArray())
        wrong_kind("list of texts");
    for (const QJsonValue& e : j.toArray()) {
        if (!e.isString())
            wrong_kind("list of texts");
        v << e.toString();
    }
}

QJsonValue api_to_json(const QJsonObject& v) { return v; }
void api_from_json(const QJsonValue& j, QJsonObject& v)
{
    if (absent(j)) {
        v = {};
        return;
    }
    if (!j.isObject())
        wrong_kind("object");
    v = j.toObject();
}

QJsonValue api_to_json(const QJsonArray& v) { return v; }
void api_from_json(const QJsonValue& j, QJsonArray& v)
{
    if (absent(j)) {
        v = {};
        return;
    }
    if (!j.isArray())
        wrong_kind("list");
    v = j.toArray();
}

// JSON text cannot carry raw bytes. Base64 makes 4 characters of 3 bytes, so 3000000 bytes travel
// as 4000000 characters.
QJsonValue api_to_json(const QByteArray& v) { return QString::fromLatin1(v.toBase64()); }
void api_from_json(const QJsonValue& j, QByteArray& v)
{
    if (absent(j)) {
        v.clear();
        return;
    }
    if (!j.isString())
        wrong_kind("Base64 text");
    v = QByteArray::fromBase64(j.toString().toLatin1());
}

QJsonValue api_to_json(const OPResult& v) { return v.to_json(); }
void api_from_json(const QJsonValue& j, OPResult& v)
{
    if (absent(j))
        return;
    if (!j.isString())
        wrong_kind("result");
    v = OPResult::from_json(j.toString());
}

QJsonValue api_to_json(const ConnConfPtr& v) { return v ? QJsonValue(v->to_json(true)) : QJsonValue(); }
void api_from_json(const QJsonValue& j, ConnConfPtr& v)
{
    if (absent(j)) {
        v.reset();
        return;
    }
    if (!j.isObject())
        wrong_kind("connection");
    v = ConnConf::from_json(j.toObject());
}

QJsonValue api_to_json(const EngConfPtr& v) { return v ? QJsonValue(v->to_json()) : QJsonValue(); }
void api_from_json(const QJsonValue& j, EngConfPtr& v)
{
    if (absent(j)) {
        v.reset();
        return;
    }
    if (!j.isObject())
        wrong_kind("engine");
    v = EngConf::from_json(j.toObject());
}

// Gives code outside this source file the same error for a value that is no list. Absent values
// are refused too, so a caller that allows them has to test for them first.
void api_check_array(const QJsonValue& j)
{
    if (!j.isArray())
        wrong_kind("list");
}

QJsonObject ApiRecord::to_json() const
{
    QJsonObject body;
    ApiFields f(&body);
    // fields() only reads the members when writing.
    const_cast<ApiRecord*>(this)->fields(f);
    return body;
}

void ApiRecord::from_json(const QJsonObject& body)
{
    // Absent scalar fields keep their present value, so reading into a record that was used before
    // mixes old and new; start from a fresh one, as make_record gives.
    ApiFields f(body);
    fields(f);
}

QString NodeContext::resolve_path(const QString& node_path) const
{
    if (node_root.isEmpty())
        throw UserError(QStringLiteral("The node has no root folder"));
    if (node_path.trimmed().isEmpty())
        throw UserError(QStringLiteral("No path given"));
    return NodeFileOps(node_root).resolve(node_path);
}

ConnConfPtr NodeContext::local_conf(const ConnConfPtr& conf) const
{
    if (!conf)
        throw UserError(QStringLiteral("No data source given"));
    // A database that is not a file goes back as the same object, not a copy. For SQLite the path
    // is replaced in a clone, so the caller's configuration keeps the path it was given.
    if (RelationalConnConf::is_relational(conf->conn_type())) {
        // A database file is one of the node's files.
        if (conf->conn_type() != LVXConn::SQLITE)
            return conf;
        auto local = std::static_pointer_cast<RelationalConnConf>(conf->clone());
        local->set_value(QStringLiteral("db_path"), resolve_path(local->value(QStringLiteral("db_path"))));
        return local;
    }
    QString path;
    if (const auto* s3 = dynamic_cast<const S3ConnConf*>(conf.get()))
        path = s3_node::local_copy(*s3, *this); // an S3 key is read from its copy on the node
    else if (conf->conn_type() != LVXConn::NODE_FILE && conf->conn_type() != LVXConn::LOCAL_FILE)
        throw UserError(QStringLiteral("This data source cannot be read on the node yet"));
    else
        path = resolve_path(conf->file_path);
    auto local = std::make_shared<LocalFileConnConf>(path, conf->sampling_method, conf->sample_size);
    local->sample_size_app = conf->sample_size_app;
    local->ws_uuid = conf->ws_uuid;
    return local;
}

void NodeContext::confine(WorksheetManager& wsm) const
{
    // The functions set below may run after this context is gone, so they hold a copy by value and
    // never refer to `this`. The copy carries the root folder, the only member set here.
    NodeContext rule;
    rule.node_root = node_root;
    wsm.set_file_rule([rule](const ConnConfPtr& conf) { return rule.local_conf(conf); });
    wsm.set_node_step_runner([rule](const DataFramePtr& df, const Step& step) -> StepOutcome {
        if (step.step_type == StepType::NODE_PREDICT)
            return ModelNode::run_predict_step(rule, df, step);
        return StepExecutor::apply(df, step);
    });
}

void ApiRegistry::register_record(const QString& type_name, Factory factory)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.records[type_name] = std::move(factory);
}

ApiRecordPtr ApiRegistry::make_record(const QString& type_name)
{
    Factory f;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.records.find(type_name);
        if (it == r.records.end())
            return nullptr;
        // The factory is copied under the lock and called after it is released. std::mutex is not
        // recursive, so a factory that used the registry itself would otherwise block for ever.
        f = it->second;
    }
    return f();
}

void ApiRegistry::register_request_handler(const QString& type_name, ApiHandler handler)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.handlers[type_name] = std::move(handler);
}

ApiHandler ApiRegistry::find_handler(const QString& type_name)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.handlers.find(type_name);
    // An unknown name gives an empty handler, not an exception, so the caller has to test it
    // before the call.
    return it == r.handlers.end() ? ApiHandler() : it->second;
}

LVX_API_RECORD(ApiErrorResponse)
LVX_API_RECORD(OPResultResponse)
LVX_API_RECORD(LoadWSRequest)
LVX_API_RECORD(LoadWSResponse)
LVX_API_RECORD(RunStepsRequest)
LVX_API_RECORD(GetWSStateRequest)
LVX_API_RECORD(GetWSStateResponse)
LVX_API_RECORD(GetDFRequest)
LVX_API_RECORD(GetDFResponse)
LVX_API_RECORD(ExportDataRequest)
LVX_API_RECORD(ExportDataResponse)
LVX_API_RECORD(CreateProfileRequest)
LVX_API_RECORD(RunScriptRequest)
LVX_API_RECORD(TestCodeRequest)
LVX_API_RECORD(TestCodeResponse)
LVX_API_RECORD(ReadFileChunkRequest)
LVX_API_RECORD(ReadFileChunkResponse)
LVX_API_RECORD(GenerateCodeRequest)
LVX_API_RECORD(GenerateCodeResponse)
LVX_API_RECORD(GetColStatsRequest)
LVX_API_RECORD(GetColStatsResponse)

} // namespace lumivorexcore

namespace lumivorexcore {
LVX_API_RECORD(CreateWorkerRequest)
LVX_API_RECORD(CreateWorkerResponse)
LVX_API_RECORD(KillWorkersRequest)
LVX_API_RECORD(MemoryStatRequest)
LVX_API_RECORD(MemoryStatResponse)
LVX_API_RECORD(ViewLogsRequest)
LVX_API_RECORD(ViewLogsResponse)
LVX_API_RECORD(RestartNodeSvcRequest)
} // namespace lumivorexcore
