#include "lumivorexcore/node/APIManager.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/cloud/InstanceFilesManager.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/ApiTransport.h"
#include "lumivorexcore/node/FileRequests.h"
#include "lumivorexcore/node/LocalNodeAgent.h"
#include "lumivorexcore/node/NodeAgentDef.h"
#include "lumivorexcore/result/Err.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <algorithm>
#include <map>
#include <mutex>

namespace lumivorexcore {

namespace {

OPResult webs_error(const QString& msg)
{
    return OPResult::make_error(msg, std::nullopt, OPResultErrorCode::WEBS_ERROR);
}

// The node path relative to the cut, as a relative local path; empty when it
// would leave the target folder.
QString relative_target(const QString& node_path, const QString& node_path_to_cut)
{
    QString rel = node_path;
    if (!node_path_to_cut.isEmpty()) {
        const int at = rel.indexOf(node_path_to_cut);
        if (at >= 0)
            rel.remove(at, node_path_to_cut.size());
    }
    rel.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList parts;
    for (const QString& p : rel.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (p == QLatin1String(".."))
            return {};
        if (p != QLatin1String("."))
            parts << p;
    }
    return parts.join(QLatin1Char('/'));
}

} // namespace

// Agent connections, one per node, opened again when found closed.
struct AgentLinks {
    std::mutex mutex;
    std::map<QString, std::shared_ptr<WebsConnection>> by_node;
};

namespace {

// A cloud node's agent: at its address, over TLS with the user certificate
// filed for it at launch, and only when it shows the certificate pinned
// from its console.
NodeEndpoint cloud_node_endpoint(const CloudNode& node)
{
    const QString host = node.dns_address();
    if (host.isEmpty())
        throw NodeConnectionError(QStringLiteral("Node %1 cannot be reached: it has no address (is it running?)").arg(node.name));
    InstanceFilesManager files;
    QString ca, client, pin;
    try {
        QFile ca_file(files.root_ca_path(node.uuid));
        QFile client_file(files.app_user_pem_path(node.uuid));
        if (ca_file.open(QIODevice::ReadOnly) && client_file.open(QIODevice::ReadOnly)) {
            ca = QString::fromLatin1(ca_file.readAll());
            client = QString::fromLatin1(client_file.readAll());
        }
        pin = files.node_tls_sha256(node.uuid);
    } catch (const LVXException&) {
    }
    if (ca.isEmpty() || client.isEmpty())
        throw NodeConnectionError(
            QStringLiteral("Node %1 cannot be reached: its certificates are not on this computer").arg(node.name));
    if (pin.isEmpty())
        throw NodeConnectionError(
            QStringLiteral("Node %1 cannot be reached yet: its certificate has not been read from its console").arg(node.name));
    NodeEndpoint e;
    e.host = host;
    e.port = APIManager::cloud_node_agent_port();
    e.tls_server_sha256 = pin;
    e.tls_client_pem = client;
    e.token = tls_node_token(ca);
    return e;
}

NodeEndpoint agent_endpoint(const std::shared_ptr<CloudManager>& cloud_manager, const CloudNodePtr& node)
{
    if (!node)
        throw NodeConnectionError(QStringLiteral("No node given"));
    if (!node->is_local())
        return cloud_node_endpoint(*node);
    if (!cloud_manager)
        throw NodeConnectionError(QStringLiteral("No cloud manager to start the local node"));
    return cloud_manager->local_node_agent().endpoint();
}

ApiResponsePtr agent_exchange(const std::shared_ptr<ApiTransport>& transport, AgentLinks& links,
                              const std::shared_ptr<CloudManager>& cloud_manager, const CloudNodePtr& node,
                              const ApiRequest& request)
{
    // A kept link can have closed before the request went, unseen yet (the
    // agent ended and was started again): a request it fails that way goes
    // once more, on a new link.
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<WebsConnection> conn;
        bool kept = false;
        {
            std::lock_guard<std::mutex> lock(links.mutex);
            auto& c = links.by_node[node->uuid];
            kept = c && c->connected();
            if (!kept)
                c = transport->open(agent_endpoint(cloud_manager, node));
            conn = c;
        }
        ApiResponsePtr r = conn->exchange(request);
        if (attempt > 0 || !kept || !APIManager::is_webs_error(r->op_result) || !conn->closed_by_peer())
            return r;
    }
}

} // namespace

APIManager::APIManager(std::shared_ptr<CloudManager> cloud_manager)
    : _cloud_manager(std::move(cloud_manager)), _transport(std::make_shared<ApiTransport>()),
      _agent_links(std::make_shared<AgentLinks>())
{
}

APIManager::~APIManager() = default;

NodeEndpoint APIManager::agent_endpoint(const CloudNodePtr& node) const
{
    return lumivorexcore::agent_endpoint(_cloud_manager, node);
}

ApiResponsePtr APIManager::_agent_exchange(const CloudNodePtr& node, const ApiRequest& request)
{
    return agent_exchange(_transport, *_agent_links, _cloud_manager, node, request);
}

CreateWorkerResult APIManager::create_worker(const CloudNodePtr& node)
{
    CreateWorkerResult result;
    try {
        const ApiResponsePtr r = _agent_exchange(node, CreateWorkerRequest());
        auto created = std::dynamic_pointer_cast<CreateWorkerResponse>(r);
        if (!r->op_result.success || !created) {
            result.op_result = r->op_result.error ? r->op_result
                                                  : OPResult::make_error(QStringLiteral("Could not create a worker"));
            return result;
        }
        NodeEndpoint endpoint = agent_endpoint(node);
        endpoint.port = quint16(created->port);
        auto client = std::make_shared<WebSocketClient>(
            _transport, node, created->worker_id, endpoint,
            [transport = _transport, links = _agent_links, cm = _cloud_manager, node](const ApiRequest& request) {
                return agent_exchange(transport, *links, cm, node, request);
            },
            created->agent_instance);
        client->open(); // connects now, so that a failure shows here
        node->add_worker(created->worker_id, created->agent_instance);
        result.webs_client = client;
        result.worker_id = created->worker_id;
        result.agent_instance = created->agent_instance;
        result.op_result = OPResult::make_success(QStringLiteral("Worker %1 created").arg(created->worker_id));
    } catch (const NodeConnectionError& e) {
        result.op_result = webs_error(QStringLiteral("Could not create a worker: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        result.op_result = OPResult::from_exception(QStringLiteral("Could not create a worker"));
    }
    return result;
}

OPResult APIManager::kill_worker(const CloudNodePtr& node, int worker_id, const QString& agent_instance)
{
    return kill_workers(node, QList<int>{worker_id}, agent_instance);
}

OPResult APIManager::kill_workers(const CloudNodePtr& node, const QStringList& worker_id_list)
{
    if (!node)
        return OPResult::make_error(QStringLiteral("No node given"));
    // Each listed worker is ended on the agent run that started it: ids of an
    // earlier run may now be other workers' on a later one.
    QList<CloudNode::Worker> listed = node->workers();
    QList<QPair<QString, QList<int>>> by_run; // agent run, its ids
    for (const QString& s : worker_id_list) {
        bool ok = false;
        const int id = s.toInt(&ok);
        if (!ok)
            return OPResult::make_error(QStringLiteral("Invalid worker id: %1").arg(s));
        QString run;
        const auto it = std::find_if(listed.begin(), listed.end(), [&s](const CloudNode::Worker& w) { return w.id == s; });
        if (it != listed.end()) {
            run = it->agent_instance;
            listed.erase(it);
        }
        auto group = std::find_if(by_run.begin(), by_run.end(), [&run](const auto& g) { return g.first == run; });
        if (group == by_run.end())
            by_run.append({run, QList<int>{id}});
        else
            group->second << id;
    }
    OPResult out = OPResult::make_success(QStringLiteral("Workers ended"));
    for (const auto& [run, ids] : by_run) {
        const OPResult r = kill_workers(node, ids, run);
        if (r.error && !run.isEmpty() && !is_webs_error(r)) {
            // Refused: started by an earlier run of the agent, which ended
            // with it (a later run ends what it left hanging).
            for (int id : ids)
                node->remove_worker(id, run);
            continue;
        }
        if (r.error)
            return r;
        out = r;
    }
    return out;
}

OPResult APIManager::kill_workers(const CloudNodePtr& node, const QList<int>& worker_id_list,
                                  const QString& agent_instance)
{
    if (!node)
        return OPResult::make_error(QStringLiteral("No node given"));
    KillWorkersRequest request;
    request.worker_id_list.assign(worker_id_list.begin(), worker_id_list.end());
    if (!agent_instance.isEmpty())
        request.agent_instance = agent_instance;
    OPResult op;
    try {
        op = _agent_exchange(node, request)->op_result;
    } catch (const NodeConnectionError& e) {
        op = webs_error(QStringLiteral("Could not end the workers: %1").arg(QString::fromUtf8(e.what())));
    }
    if (op.success)
        for (int id : worker_id_list)
            while (node->remove_worker(id, agent_instance)) {
            }
    return op;
}

ApiResponsePtr APIManager::get_response(const ApiRequest& request, const WebSocketClientPtr& webs_client)
{
    if (!webs_client)
        throw NodeConnectionError(QStringLiteral("No worker connection"));
    return webs_client->exchange(request);
}

OPResult APIManager::get_op_result(const ApiRequest& request, const WebSocketClientPtr& webs_client)
{
    try {
        return get_response(request, webs_client)->op_result;
    } catch (const NodeConnectionError& e) {
        return webs_error(QString::fromUtf8(e.what()));
    }
}

GetDFResult APIManager::get_df(const GetDFRequest& request, const WebSocketClientPtr& webs_client)
{
    GetDFResult result;
    ApiResponsePtr r;
    try {
        r = get_response(request, webs_client);
    } catch (const NodeConnectionError& e) {
        result.op_result = webs_error(QString::fromUtf8(e.what()));
        return result;
    }
    result.op_result = r->op_result;
    auto df_response = std::dynamic_pointer_cast<GetDFResponse>(r);
    if (!r->op_result.success || !df_response)
        return result;
    result.total_row_count = df_response->total_row_count;
    if (df_response->columns.isEmpty()) {
        result.df = DataFrame::empty();
        return result;
    }
    const QString temp_dir = CoreDef::TEMP_FOLDER();
    QDir().mkpath(temp_dir);
    QTemporaryFile file(temp_dir + QStringLiteral("/node_frame_XXXXXX.parquet"));
    if (!file.open() || file.write(df_response->binary) != df_response->binary.size() || !file.flush()) {
        result.op_result = OPResult::make_error(QStringLiteral("Could not store the node's frame in %1").arg(temp_dir));
        return result;
    }
    file.close();
    ReadSpec spec;
    spec.format = FileFormat::PARQUET;
    ReadResult read = FileReader::read(file.fileName(), spec);
    if (!read.df) {
        result.op_result = read.op_result;
        return result;
    }
    if (read.df->column_count() != df_response->columns.size() || read.df->row_count() != df_response->row_count) {
        result.op_result = OPResult::make_error(QStringLiteral("The node's frame arrived incomplete"));
        return result;
    }
    result.df = read.df->with_column_names(df_response->columns);
    return result;
}

void APIManager::download_files(const QStringList& node_path_list, const QString& client_dir_path,
                                const QString& node_path_to_cut, bool recursive, bool skip_unmodified_files,
                                const WebSocketClientPtr& webs_client, const std::function<bool()>& stop)
{
    if (!webs_client)
        throw NodeConnectionError(QStringLiteral("No worker connection"));
    const auto check_stop = [&stop] {
        if (stop && stop())
            throw DownloadStopped(QStringLiteral("The download was stopped"));
    };
    // An answer cut short by `stop` is a CANCELLED error.
    const auto ask = [&](const ApiRequest& request) {
        check_stop();
        ApiResponsePtr answer = webs_client->exchange(request, stop);
        check_stop();
        return answer;
    };
    GetFileStatusRequest status_request;
    status_request.node_path_list = node_path_list;
    status_request.recursive = recursive;
    const ApiResponsePtr r = ask(status_request);
    if (!r->op_result.success)
        throw LVXException(r->op_result.msgs());
    auto status = std::dynamic_pointer_cast<GetFileStatusResponse>(r);
    if (!status)
        throw LVXException(QStringLiteral("Unexpected answer to the file status request"));
    const QString target_root = QDir::cleanPath(QDir(client_dir_path).absolutePath());
    for (const FileStatus& fs : status->file_status_list) {
        if (fs.is_dir)
            continue;
        const QString rel = relative_target(fs.file_path, node_path_to_cut);
        if (rel.isEmpty())
            throw UserError(QStringLiteral("The node file %1 would land outside %2").arg(fs.file_path, client_dir_path));
        const QString local = target_root + QLatin1Char('/') + rel;
        const QFileInfo existing(local);
        if (skip_unmodified_files && existing.isFile() && existing.size() == fs.file_size &&
            existing.lastModified().toMSecsSinceEpoch() >= qRound64(fs.file_epoch * 1000.0))
            continue;
        if (!QDir().mkpath(QFileInfo(local).absolutePath()))
            throw UserError(QStringLiteral("Could not create the folder of %1").arg(local));
        QSaveFile out(local);
        if (!out.open(QIODevice::WriteOnly))
            throw UserError(QStringLiteral("Could not write %1: %2").arg(local, out.errorString()));
        qint64 offset = 0;
        while (true) {
            ReadFileChunkRequest chunk;
            chunk.node_path = fs.file_path;
            chunk.offset = offset;
            const ApiResponsePtr cr = ask(chunk);
            if (!cr->op_result.success)
                throw LVXException(cr->op_result.msgs());
            auto c = std::dynamic_pointer_cast<ReadFileChunkResponse>(cr);
            if (!c)
                throw LVXException(QStringLiteral("Unexpected answer to the file read request"));
            if (out.write(c->binary) != c->binary.size())
                throw UserError(QStringLiteral("Could not write %1: %2").arg(local, out.errorString()));
            offset += c->binary.size();
            if (c->binary.isEmpty() || offset >= c->file_size)
                break;
        }
        if (!out.commit())
            throw UserError(QStringLiteral("Could not write %1: %2").arg(local, out.errorString()));
        // The listed time to the millisecond, so that the skip test above
        // finds the file current next time.
        if (fs.file_epoch > 0) {
            QFile f(local);
            if (f.open(QIODevice::ReadWrite))
                f.setFileTime(QDateTime::fromMSecsSinceEpoch(qRound64(fs.file_epoch * 1000.0), Qt::UTC),
                              QFileDevice::FileModificationTime);
        }
    }
}

bool APIManager::is_webs_error(const OPResult& op_result)
{
    return op_result.error && op_result.error_code == OPResultErrorCode::WEBS_ERROR;
}

OPResult APIManager::restart_node_svc(const CloudNodePtr& node, const QString& reason)
{
    if (!node)
        return OPResult::make_error(QStringLiteral("No node given"));
    try {
        RestartNodeSvcRequest request;
        request.reason = reason;
        OPResult op = _agent_exchange(node, request)->op_result;
        if (op.success) {
            node->set_worker_id_list({});
            if (node->is_local() && _cloud_manager) {
                // The local agent is ours to start again.
                {
                    std::lock_guard<std::mutex> lock(_agent_links->mutex);
                    _agent_links->by_node.erase(node->uuid);
                }
                _cloud_manager->local_node_agent().stop();
                _cloud_manager->local_node_agent().endpoint();
            }
        }
        return op;
    } catch (const NodeConnectionError& e) {
        return webs_error(QStringLiteral("Could not restart the node's service: %1").arg(QString::fromUtf8(e.what())));
    }
}

ViewLogsResult APIManager::view_logs(const CloudNodePtr& node, int worker_id)
{
    ViewLogsResult result;
    if (!node) {
        result.op_result = OPResult::make_error(QStringLiteral("No node given"));
        return result;
    }
    try {
        ViewLogsRequest request;
        request.worker_id = worker_id;
        const ApiResponsePtr r = _agent_exchange(node, request);
        result.op_result = r->op_result;
        if (auto logs = std::dynamic_pointer_cast<ViewLogsResponse>(r)) {
            result.core_log_text = logs->core_log_text;
            result.audit_log_text = logs->audit_log_text;
        }
    } catch (const NodeConnectionError& e) {
        result.op_result = webs_error(QStringLiteral("Could not read the node's logs: %1").arg(QString::fromUtf8(e.what())));
    }
    return result;
}

OPResult APIManager::refresh_memory_stat(const CloudNodePtr& node)
{
    if (!node)
        return OPResult::make_error(QStringLiteral("No node given"));
    try {
        const ApiResponsePtr r = _agent_exchange(node, MemoryStatRequest());
        if (auto stat = std::dynamic_pointer_cast<MemoryStatResponse>(r); stat && r->op_result.success)
            apply_memory_stat(node, *stat);
        return r->op_result;
    } catch (const NodeConnectionError& e) {
        return webs_error(QStringLiteral("Could not reach the node: %1").arg(QString::fromUtf8(e.what())));
    }
}

} // namespace lumivorexcore
