#pragma once
// The node agent: starts and ends worker processes (this program in worker
// mode) and answers the node-wide requests: workers, memory, logs, restarts.
// Clients talk to a worker on the worker's own socket; the agent tells them
// its port. Every worker presents the same token, which the agent hands it on
// its standard input. Connections may also ask for a pipe to one of the
// node's services (the notebook server, the model registry, the workflow
// scheduler), which listen on the node's loopback.
#include "node/NodeServer.h"

#include <QList>
#include <QObject>
#include <QString>
#include <map>

class QProcess;

namespace lvxnode {

class NodeAgent : public QObject {
    Q_OBJECT
public:
    NodeAgent(QString program, QString node_root, QString state_dir, QString token, QObject* parent = nullptr);
    ~NodeAgent() override;

    // Listens on `host` (loopback by default; its workers then listen there
    // too) and `port` (0: one the system picks).
    bool listen(const QString& host = {}, quint16 port = 0);
    // Serves TLS; its workers are started with the same launch package and
    // the node's TLS folder.
    void enable_tls(const QSslConfiguration& config, const QString& user_data_path, const QString& tls_dir);
    quint16 port() const { return _server->port(); }
    QString error_string() const { return _server->error_string(); }
    // Ends every worker and waits for it.
    void stop_all_workers();
    // Appends a line to the audit log.
    void audit(const QString& line);

    // The folder of a worker's own files (its engine folder, its log).
    QString worker_dir(int worker_id) const;
    // Removes the folders of workers that have ended (left by an agent that
    // was killed): a worker's process, and every process it started, holds
    // a lock on WORKER_LOCK_FILE in its folder for as long as it runs, and a
    // folder whose lock is held is kept. New workers are numbered past the
    // folders kept. Called once, before the first worker starts. A worker
    // of a folder kept that still runs a while later (a worker whose agent is
    // gone ends by itself unless it hangs) is ended: the processes of this
    // program that hold its lock are killed.
    void remove_ended_workers_folders();
    // The lock file in a worker's folder.
    static constexpr const char* WORKER_LOCK_FILE = ".worker.lock";

private:
    void _dispatch(const ApiRequestPtr& request, const NodeServer::Reply& reply);
    void _create_worker(const NodeServer::Reply& reply);
    void _end_worker(int worker_id);
    void _end_orphaned_workers();

    const QString _program;
    const QString _node_root;
    const QString _state_dir;
    const QString _token;
    // A random text made at start: a worker id names one of this run's
    // workers only together with it (an agent started again numbers its
    // workers afresh).
    const QString _instance;
    NodeServer* _server = nullptr;
    QString _listen_host;
    QString _user_data_path;
    QString _tls_dir;
    int _next_worker_id = 1;
    std::map<int, QProcess*> _workers;
    // Folders of workers left running by an earlier agent.
    QList<int> _orphaned_worker_ids;
};

} // namespace lvxnode
