#include "lumivorexcore/tunnel/TCPTunnelManager.h"

#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <mutex>
#include <vector>

namespace lumivorexcore {

namespace {

struct Tunnel {
    QString instance_id;
    QString remote_host;
    int remote_port = 0;
    int local_port = 0;
    QTcpServer* server = nullptr; // lives on the forwarding thread
};

// Pipes one accepted connection to the remote end, both ways. The upstream
// socket is a child of the accepted one, and the accepted one a child of its
// server, so closing a tunnel's server ends its connections. When one side
// closes, what it sent is still delivered: the pair goes only once the
// upstream socket has flushed and closed.
void forward_connection(QTcpSocket* in, const QString& host, int port)
{
    auto* out = new QTcpSocket(in);
    QObject::connect(in, &QTcpSocket::readyRead, out, [in, out] {
        if (out->state() == QAbstractSocket::ConnectedState)
            out->write(in->readAll());
    });
    QObject::connect(out, &QTcpSocket::connected, in, [in, out] {
        if (in->bytesAvailable() > 0)
            out->write(in->readAll());
        if (in->state() != QAbstractSocket::ConnectedState)
            out->disconnectFromHost();
    });
    QObject::connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
    QObject::connect(in, &QTcpSocket::disconnected, in, [in, out] {
        if (out->state() == QAbstractSocket::ConnectedState) {
            if (in->bytesAvailable() > 0)
                out->write(in->readAll());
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
    out->connectToHost(host, static_cast<quint16>(port));
}

} // namespace

struct TCPTunnelManager::Impl {
    QThread thread;
    QObject* ctx = nullptr; // context of the forwarding thread
    mutable std::mutex mutex;
    std::vector<Tunnel> tunnels; // guarded by mutex; servers touched on the thread only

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
                                       int local_port)
{
    if (remote_port <= 0 || remote_port > 65535 || local_port < 0 || local_port > 65535)
        throw LVXException(QStringLiteral("Invalid tunnel ports %1 -> %2.").arg(local_port).arg(remote_port));
    // A plain forward carries the service's traffic as it is: only to this
    // machine. Remote nodes are reached over SSH.
    const QHostAddress remote_addr(remote_host);
    if (remote_host != QLatin1String("localhost") && !remote_addr.isLoopback())
        throw LVXException(
            QStringLiteral("A plain tunnel can only lead to this machine, not to %1.").arg(remote_host));
    int opened = 0;
    QString error;
    _impl->run_on_thread([&] {
        auto* server = new QTcpServer(_impl->ctx);
        if (!server->listen(QHostAddress::LocalHost, static_cast<quint16>(local_port))) {
            error = server->errorString();
            delete server;
            return;
        }
        QObject::connect(server, &QTcpServer::newConnection, server, [server, remote_host, remote_port] {
            while (QTcpSocket* in = server->nextPendingConnection())
                forward_connection(in, remote_host, remote_port);
        });
        opened = server->serverPort();
        std::lock_guard<std::mutex> lock(_impl->mutex);
        _impl->tunnels.push_back(Tunnel{instance_id, remote_host, remote_port, opened, server});
    });
    if (opened == 0)
        throw LVXException(QStringLiteral("Could not open a tunnel on local port %1: %2").arg(local_port).arg(error));
    log_manager_glbl().get_logger().debug(QStringLiteral("Tunnel 127.0.0.1:%1 -> %2:%3 opened")
                                              .arg(opened)
                                              .arg(remote_host)
                                              .arg(remote_port));
    return opened;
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

int TCPTunnelManager::tunnel_count() const
{
    std::lock_guard<std::mutex> lock(_impl->mutex);
    return static_cast<int>(_impl->tunnels.size());
}

} // namespace lumivorexcore
