#pragma once
// A worker process: one worksheet (an engine WorksheetManager) answering the
// requests registered with ApiRegistry. Requests that change the worksheet
// run one at a time in arrival order; the others run beside them, so the
// state can be asked while steps run.
#include "node/NodeServer.h"

#include "lumivorexcore/node/ApiDef.h"

#include <QThreadPool>
#include <QTimer>
#include <memory>

namespace lvxnode {

class NodeWorker : public QObject {
    Q_OBJECT
public:
    // How long a worker runs without a client connected (none since it
    // started, or the last one closed) before it ends: its client has gone.
    // Long enough for a client to connect again after its network dropped.
    static constexpr int CLIENT_GRACE_MS = 10 * 60 * 1000;

    NodeWorker(int worker_id, const QString& node_root, const QString& token, int client_grace_ms = CLIENT_GRACE_MS,
               QObject* parent = nullptr);
    ~NodeWorker() override;

    bool listen(const QString& host = {});
    void enable_tls(const QSslConfiguration& config) { _server->enable_tls(config); }
    quint16 port() const { return _server->port(); }
    QString error_string() const { return _server->error_string(); }

private:
    void _dispatch(const ApiRequestPtr& request, const NodeServer::Reply& reply);

    lumivorexcore::NodeContext _ctx;
    QThreadPool _ordered_pool; // one thread: arrival order
    QThreadPool _pool;
    NodeServer* _server = nullptr;
    QTimer* _no_client = nullptr; // runs while no client is connected
};

} // namespace lvxnode
