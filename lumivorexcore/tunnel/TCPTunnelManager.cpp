#include "lumivorexcore/tunnel/TCPTunnelManager.h"

#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/model/ModelRequests.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/NodeServices.h"
#include "lumivorexcore/node/NodeSocketSetup.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/tunnel/AgentPipe.h"
#include "lumivorexcore/tunnel/TunnelGate.h"
#include "lumivorexcore/util/LoopbackPeer.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace lumivorexcore {

namespace {

struct Tunnel {
    QString instance_id;
    int remote_port = 0; // the service's port on the node
    int local_port = 0;
    QTcpServer* server = nullptr; // lives on the forwarding thread
    std::shared_ptr<TunnelGate> gate; // none for a tunnel open to any local client
};

// Pipes one accepted connection to the remote end, both ways. The upstream
// socket is a child of the accepted one, and the accepted one a child of its
// server, so closing a tunnel's server ends its connections. When one side
// closes, what it sent is still delivered: the pair goes only once the
// upstream socket has flushed and closed. With `connect_at_once` false the
// upstream connection is made only once the filter lets bytes through, and
// a connection whose bytes have not passed it within
// kFirstRequestTimeoutMs is closed. Nothing goes upstream unless our own
// user's socket answers there: a port another local user took over from a
// service that died never gets the token.
constexpr int kFirstRequestTimeoutMs = 120 * 1000;

void forward_connection(QTcpSocket* in, const QString& host, int port, const UpstreamFilter& upstream,
                        bool connect_at_once)
{
    auto* out = new QTcpSocket(in);
    auto held = std::make_shared<QByteArray>(); // for the service, until it is connected
    auto started = std::make_shared<bool>(false);
    auto start = [out, host, port, started] {
        *started = true;
        out->connectToHost(host, static_cast<quint16>(port));
    };
    QObject::connect(in, &QTcpSocket::readyRead, out, [in, out, upstream, held, started, start] {
        const QByteArray bytes = upstream(in, in->readAll());
        if (out->state() == QAbstractSocket::ConnectedState) {
            out->write(bytes);
            return;
        }
        *held += bytes;
        if (!held->isEmpty() && !*started)
            start();
    });
    QObject::connect(out, &QTcpSocket::connected, in, [in, out, upstream, held] {
        if (!loopback_peer::is_own(*out)) {
            held->clear();
            log_manager_glbl().get_logger().warning(
                QStringLiteral("Tunnel to port %1 closed: another user's program listens there")
                    .arg(QString::number(out->peerPort())));
            out->abort();
            in->abort();
            return;
        }
        if (in->bytesAvailable() > 0)
            *held += upstream(in, in->readAll());
        out->write(*held);
        held->clear();
        if (in->state() != QAbstractSocket::ConnectedState)
            out->disconnectFromHost();
    });
    QObject::connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
    QObject::connect(in, &QTcpSocket::disconnected, in, [in, out, upstream, held, started, start] {
        if (!*started && in->bytesAvailable() > 0) // what came with the close
            *held += upstream(in, in->readAll());
        if (!*started && !held->isEmpty()) {
            start(); // the connected handler forwards it and closes
            return;
        }
        if (out->state() == QAbstractSocket::ConnectedState) {
            if (in->bytesAvailable() > 0)
                out->write(upstream(in, in->readAll()));
            out->disconnectFromHost(); // its disconnection ends the pair
        } else if (out->state() == QAbstractSocket::UnconnectedState) {
            in->deleteLater();
        }
        // Still connecting: the connected handler forwards the rest and closes.
    });
    QObject::connect(out, &QTcpSocket::disconnected, in, [in, out] {
        if (out->bytesAvailable() > 0)
            in->write(out->readAll());
        if (in->state() == QAbstractSocket::UnconnectedState)
            in->deleteLater();
        else
            in->disconnectFromHost();
    });
    QObject::connect(out, &QAbstractSocket::errorOccurred, in, [in](QAbstractSocket::SocketError err) {
        if (err == QAbstractSocket::RemoteHostClosedError)
            return;
        if (in->state() == QAbstractSocket::UnconnectedState)
            in->deleteLater();
        else
            in->disconnectFromHost();
    });
    if (connect_at_once) {
        start();
        return;
    }
    QTimer::singleShot(kFirstRequestTimeoutMs, in, [in, started] {
        if (!*started)
            in->abort();
    });
}

} // namespace

struct TCPTunnelManager::Impl {
    QThread thread;
    QObject* ctx = nullptr; // context of the forwarding thread
    mutable std::mutex mutex;
    std::vector<Tunnel> tunnels; // guarded by mutex; servers touched on the thread only
    // The worker kept on each node to start its services, by instance id;
    // guarded by service_mutex. start_mutex makes service starts one at a time.
    std::mutex service_mutex;
    std::mutex start_mutex;
    std::map<QString, WebSocketClientPtr> service_workers;
    // The workers pages asked through, by instance id, kept with the node's
    // tunnels (each one a user of the service it asked for); guarded by
    // service_mutex.
    std::multimap<QString, WebSocketClientPtr> page_workers;

    // Listens on 127.0.0.1:`local_port` (any free port when 0), hands each
    // accepted connection to `forward` on the forwarding thread and files
    // the tunnel; returns the port. Throws LVXException when it cannot listen.
    int listen(const QString& instance_id, int remote_port, int local_port, const std::shared_ptr<TunnelGate>& gate,
               std::function<void(QTcpSocket*)> forward)
    {
        int opened = 0;
        QString error;
        run_on_thread([&] {
            auto* server = new QTcpServer(ctx);
            if (!loopback_peer::listen_loopback(*server, static_cast<quint16>(local_port))) {
                error = server->errorString();
                delete server;
                return;
            }
            // Another user's program gets no connection to hold.
            QObject::connect(server, &QTcpServer::newConnection, server,
                             [server, forward] { loopback_peer::take_own_connections(*server, forward); });
            opened = server->serverPort();
            if (gate)
                gate->set_port(opened); // before the first connection is taken
            std::lock_guard<std::mutex> lock(mutex);
            tunnels.push_back(Tunnel{instance_id, remote_port, opened, server, gate});
        });
        if (opened == 0)
            throw LVXException(
                QStringLiteral("Could not open a tunnel on local port %1: %2").arg(QString::number(local_port), error));
        return opened;
    }

    // Runs `fn` on the forwarding thread and waits for it.
    template <typename Fn>
    void run_on_thread(Fn&& fn)
    {
        if (QThread::currentThread() == &thread)
            fn();
        else
            QMetaObject::invokeMethod(ctx, std::forward<Fn>(fn), Qt::BlockingQueuedConnection);
    }
};

TCPTunnelManager::TCPTunnelManager(bool is_dark_mode)
    : is_dark_mode(is_dark_mode), _impl(std::make_unique<Impl>())
{
    _impl->thread.setObjectName(QStringLiteral("tcp_tunnels"));
    _impl->ctx = new QObject;
    _impl->ctx->moveToThread(&_impl->thread);
    _impl->thread.start();
}

TCPTunnelManager::~TCPTunnelManager()
{
    disconnect_all_tcp_tunnels();
    _impl->thread.quit();
    _impl->thread.wait();
    delete _impl->ctx;
}

int TCPTunnelManager::get_default_port(const QString& svc_name)
{
    if (svc_name == QLatin1String("jupyter_lab"))
        return 48888;
    if (svc_name == QLatin1String("mlflow"))
        return 45000;
    if (svc_name == QLatin1String("airflow"))
        return 48080;
    throw LVXException(QStringLiteral("Unknown node service '%1'.").arg(svc_name));
}

int TCPTunnelManager::start_tcp_tunnel(const QString& instance_id, const QString& remote_host, int remote_port,
                                       int local_port, const QByteArray& auth_header, TunnelAccess access)
{
    if (remote_port <= 0 || remote_port > 65535 || local_port < 0 || local_port > 65535)
        throw LVXException(QStringLiteral("Invalid tunnel ports %1 -> %2.").arg(local_port).arg(remote_port));
    // A plain forward carries the service's traffic as it is: only to this
    // machine. Remote nodes are reached through their agent.
    const QHostAddress remote_addr(remote_host);
    if (remote_host != QLatin1String("localhost") && !remote_addr.isLoopback())
        throw LVXException(
            QStringLiteral("A plain tunnel can only lead to this machine, not to %1.").arg(remote_host));
    const auto gate = access == TunnelAccess::WORKBENCH_PAGES ? std::make_shared<TunnelGate>() : nullptr;
    const int opened = _impl->listen(instance_id, remote_port, local_port, gate,
                                     [remote_host, remote_port, auth_header, gate](QTcpSocket* in) {
                                         forward_connection(in, remote_host, remote_port,
                                                            make_upstream_filter(auth_header, gate), !gate);
                                     });
    log_manager_glbl().get_logger().debug(QStringLiteral("Tunnel 127.0.0.1:%1 -> %2:%3 opened")
                                              .arg(QString::number(opened), remote_host,
                                                   QString::number(remote_port)));
    return opened;
}

int TCPTunnelManager::start_agent_tunnel(const QString& instance_id, const NodeEndpoint& agent,
                                         const QString& svc_name, int remote_port, int local_port,
                                         const QByteArray& auth_header, TunnelAccess access)
{
    if (remote_port <= 0 || remote_port > 65535 || local_port < 0 || local_port > 65535)
        throw LVXException(QStringLiteral("Invalid tunnel ports %1 -> %2.").arg(local_port).arg(remote_port));
    const NodeSocketSetup setup(agent);
    const QString token = agent.token;
    const auto gate = access == TunnelAccess::WORKBENCH_PAGES ? std::make_shared<TunnelGate>() : nullptr;
    const int opened = _impl->listen(instance_id, remote_port, local_port, gate,
                                     [setup, token, svc_name, auth_header, gate](QTcpSocket* in) {
                                         AgentPipe::forward(in, setup, token, svc_name,
                                                            make_upstream_filter(auth_header, gate));
                                     });
    log_manager_glbl().get_logger().debug(QStringLiteral("Tunnel 127.0.0.1:%1 -> service %2 of the node at %3 opened")
                                              .arg(QString::number(opened), svc_name, agent.host));
    return opened;
}

QString TCPTunnelManager::entry_url(int local_port, const QString& target) const
{
    std::shared_ptr<TunnelGate> gate;
    {
        std::lock_guard<std::mutex> lock(_impl->mutex);
        for (const Tunnel& t : _impl->tunnels)
            if (t.local_port == local_port)
                gate = t.gate;
    }
    if (!gate)
        throw LVXException(QStringLiteral("No tunnel for the workbench's pages is open on local port %1.").arg(local_port));
    return gate->entry_url(target);
}

std::optional<int> TCPTunnelManager::find_tcp_tunnel(const QString& instance_id, int remote_port) const
{
    std::lock_guard<std::mutex> lock(_impl->mutex);
    for (const Tunnel& t : _impl->tunnels)
        if (t.instance_id == instance_id && t.remote_port == remote_port)
            return t.local_port;
    return std::nullopt;
}

void TCPTunnelManager::disconnect_all_tcp_tunnels(const std::optional<QString>& instance_id)
{
    {
        std::lock_guard<std::mutex> lock(_impl->service_mutex);
        if (instance_id) {
            _impl->service_workers.erase(*instance_id);
            _impl->page_workers.erase(*instance_id);
        } else {
            _impl->service_workers.clear();
            _impl->page_workers.clear();
        }
    }
    _impl->run_on_thread([&] {
        std::vector<QTcpServer*> doomed;
        {
            std::lock_guard<std::mutex> lock(_impl->mutex);
            auto& v = _impl->tunnels;
            for (auto it = v.begin(); it != v.end();) {
                if (!instance_id || it->instance_id == *instance_id) {
                    doomed.push_back(it->server);
                    it = v.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (QTcpServer* s : doomed) {
            s->close();
            delete s; // its accepted connections and their upstream sockets go with it
        }
    });
}

std::pair<std::optional<QString>, std::optional<QString>> TCPTunnelManager::parse_registry_args(
    const std::optional<QString>& additional_start_args)
{
    std::optional<QString> store;
    std::optional<QString> artifacts;
    if (!additional_start_args)
        return {store, artifacts};
    const QString args = *additional_start_args;
    // The value runs to the next option (or the end); a value may hold blanks.
    auto value_of = [&args](const QString& option) -> std::optional<QString> {
        const int at = args.indexOf(option);
        if (at < 0)
            return std::nullopt;
        const int from = at + option.size();
        const int next = args.indexOf(QStringLiteral(" --"), from);
        const QString v = args.mid(from, next < 0 ? -1 : next - from).trimmed();
        return v.isEmpty() ? std::nullopt : std::optional<QString>(v);
    };
    store = value_of(QStringLiteral(" --backend-store-uri "));
    artifacts = value_of(QStringLiteral(" --default-artifact-root "));
    return {store, artifacts};
}

std::optional<int> TCPTunnelManager::get_or_start_known_service(const QString& svc_name, const CloudNodePtr& node,
                                                                APIManager& api_manager,
                                                                bool auto_start_after_failure,
                                                                bool singleton_service_per_node,
                                                                const std::optional<QString>& additional_start_args,
                                                                bool page_user)
{
    if (!node)
        throw LVXException(QStringLiteral("No cloud node given for the service %1").arg(svc_name));
    std::lock_guard<std::mutex> start_lock(_impl->start_mutex);
    int remote_port = 0;
    QString token;
    // The answer to a start request; NodeConnectionError when the worker's
    // connection is gone (none could be made, or it broke off the exchange).
    auto answer_of = [&](const ApiRequest& request, const WebSocketClientPtr& client) {
        const ApiResponsePtr answer = api_manager.get_response(request, client);
        if (answer && APIManager::is_webs_error(answer->op_result) && !client->connected())
            throw NodeConnectionError(answer->op_result.msg);
        return answer;
    };
    // The kept worker that failed is not asked again (a page's own goes
    // with its connection).
    auto forget_worker = [&] {
        if (page_user)
            return;
        std::lock_guard<std::mutex> lock(_impl->service_mutex);
        _impl->service_workers.erase(node->instance_id);
    };
    int failed_starts = 0;
    bool replaced_lost_worker = false;
    for (;;) {
        WebSocketClientPtr client;
        if (!page_user) {
            std::lock_guard<std::mutex> lock(_impl->service_mutex);
            client = _impl->service_workers[node->instance_id];
        }
        const bool kept_worker = client != nullptr;
        try {
            if (!client) {
                CreateWorkerResult worker = api_manager.create_worker(node);
                if (!worker.op_result.success) {
                    if (APIManager::is_webs_error(worker.op_result))
                        throw NodeConnectionError(worker.op_result.msg);
                    throw LVXException(worker.op_result.msg);
                }
                client = worker.webs_client;
                if (!page_user) {
                    std::lock_guard<std::mutex> lock(_impl->service_mutex);
                    _impl->service_workers[node->instance_id] = client;
                }
            }
            if (svc_name == QLatin1String("mlflow")) {
                StartModelRegistryRequest request;
                std::tie(request.backend_store_uri, request.default_artifact_root) =
                    parse_registry_args(additional_start_args);
                const auto response = std::dynamic_pointer_cast<StartModelRegistryResponse>(answer_of(request, client));
                if (!response)
                    throw LVXException(QStringLiteral("The node gave no answer about the model registry"));
                if (!response->op_result.success)
                    throw LVXException(response->op_result.msg);
                remote_port = response->port;
                token = response->token;
            } else {
                StartNodeServiceRequest request;
                request.svc_name = svc_name;
                const auto response = std::dynamic_pointer_cast<StartNodeServiceResponse>(answer_of(request, client));
                if (!response)
                    throw LVXException(QStringLiteral("The node gave no answer about the service %1").arg(svc_name));
                if (!response->op_result.success)
                    throw LVXException(response->op_result.msg);
                remote_port = response->port;
                token = response->token;
            }
            if (page_user) {
                std::lock_guard<std::mutex> lock(_impl->service_mutex);
                _impl->page_workers.emplace(node->instance_id, client);
            }
            break;
        } catch (const NodeConnectionError& e) {
            forget_worker();
            // The kept worker was lost with its connection (the node's agent
            // ended or started again): a new worker takes the request on,
            // once, whatever auto_start_after_failure says.
            if (kept_worker && !replaced_lost_worker) {
                replaced_lost_worker = true;
                log_manager_glbl().get_logger().info(
                    QStringLiteral("The worker for the services of cloud node %1 was lost (%2); starting another")
                        .arg(node->name, QString::fromUtf8(e.what())));
                continue;
            }
            throw UserError(QStringLiteral("Cloud node %1 does not answer (%2). Once it is ready again (Cloud Nodes "
                                           "tab), try again.")
                                .arg(node->name, QString::fromUtf8(e.what())));
        } catch (const std::exception&) {
            forget_worker();
            if (!auto_start_after_failure || ++failed_starts > 1)
                throw;
        }
    }
    if (remote_port <= 0)
        return std::nullopt;
    // Every request through the tunnel carries the service's token.
    const QByteArray auth_header = token.isEmpty() ? QByteArray() : "Authorization: token " + token.toUtf8();
    // A local test node's service is forwarded to directly; a remote node's
    // listens on that node's loopback, so each connection goes through the
    // node's agent.
    std::function<int(int)> open_tunnel = [&](int local_port) {
        return start_tcp_tunnel(node->instance_id, QStringLiteral("127.0.0.1"), remote_port, local_port, auth_header);
    };
    if (!node->is_local()) {
        // One pipe is opened here first, so that a refusal (a service the
        // agent does not run, a certificate that is not the pinned one, an
        // agent gone) shows now.
        const NodeEndpoint agent = api_manager.agent_endpoint(node);
        AgentPipe::check(NodeSocketSetup(agent), agent.token, svc_name);
        open_tunnel = [&, agent](int local_port) {
            return start_agent_tunnel(node->instance_id, agent, svc_name, remote_port, local_port, auth_header);
        };
    }
    if (singleton_service_per_node)
        if (const std::optional<int> open = find_tcp_tunnel(node->instance_id, remote_port))
            return open;
    try {
        return open_tunnel(get_default_port(svc_name));
    } catch (const LVXException&) {
        // The default port is taken (or the service has none): any free port.
        return open_tunnel(0);
    }
}

int TCPTunnelManager::tunnel_count() const
{
    std::lock_guard<std::mutex> lock(_impl->mutex);
    return static_cast<int>(_impl->tunnels.size());
}

} // namespace lumivorexcore
