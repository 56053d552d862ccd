#pragma once
// Web services of a node besides the model registry: the notebook server
// ("jupyter_lab", the Debian jupyter-notebook) and the workflow scheduler
// ("airflow", WorkflowSchedulerService). A worker starts them on request as
// "<node program> node-service --config <file>"; each binds to the node's
// loopback, answers only requests that carry its token, keeps one instance
// per node and lives while any worker it was handed to runs.
#include "lumivorexcore/node/ApiDef.h"

#include <QByteArray>
#include <QString>

#include <memory>

class QTimer;

namespace lumivorexcore {

// Starts the service (or finds it running) and answers its loopback port
// and the token every request must carry ("Authorization: token <token>").
class StartNodeServiceRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(StartNodeServiceRequest)
    QString svc_name;
    void fields(ApiFields& f) override { f("svc_name", svc_name); }
};
class StartNodeServiceResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(StartNodeServiceResponse)
    int port = 0;
    QString token;
    void fields(ApiFields& f) override { f("port", port)("token", token); }
};

namespace node_services {

// A new service access token: 256 random bits, hexadecimal.
QString new_token();
// "notebook" for "jupyter_lab", "workflow" for "airflow", else empty.
QString service_kind(const QString& svc_name);
// The service's folder below the node root: its port file ("service.port"),
// its start options ("service.conf", owner only) and its files.
QString state_dir(const QString& node_root, const QString& kind);
// The notebook server's program, or empty when it is not installed.
QString notebook_program();
// The notebook server's extension that maps the addresses the workbench
// opens onto the server's own pages: "/lab" and "/doc" to the file list,
// "/lab/tree/<path>" and "/doc/tree/<path>" to the folder's list, the
// notebook's page or the file's editor; <path> is relative to the node home
// or a full path inside it. Written as <module name>.py.
QByteArray notebook_extension_source();
QString notebook_extension_module();

// The loopback port a running service of the node has published:
// "jupyter_lab" and "airflow" as their services wrote it, "mlflow" the model
// registry a worker of the node started or found last. 0 with `error` set
// for another name or a service that is not running.
int published_port(const QString& node_root, const QString& svc_name, QString* error);
// Records the model registry's port as the node's "mlflow" service.
void publish_registry_port(const QString& node_root, int port);

// Counts this process as a user of the service whose files are in `dir` (a
// node service's state folder, a model registry's root) for as long as it
// runs: a shared lock on the folder's "service.users", never passed on to
// the programs it starts. Taken before the service is looked for or
// started. Waits while that service is ending; false when it still is after
// `timeout_ms`.
bool use_service(const QString& dir, int timeout_ms = 20000);

// Held while a worker looks for the service whose files are in `dir` and
// starts it when none runs: a worker asking for it at the same time waits,
// then finds the one the first started instead of starting another. An
// exclusive lock on the folder's "service.start", never passed on to the
// programs it starts; not held when it still was another's after
// `timeout_ms`.
class ServiceStartLock {
public:
    explicit ServiceStartLock(const QString& dir, int timeout_ms = 120000);
    ~ServiceStartLock();
    ServiceStartLock(const ServiceStartLock&) = delete;
    ServiceStartLock& operator=(const ServiceStartLock&) = delete;
    bool held() const { return _fd >= 0; }

private:
    int _fd = -1;
};

// In a service's process: quits the application once no process uses the
// service in `dir` (looked at each second). From then until this goes, a
// worker asking for the service waits, then finds it gone and starts one.
class ServiceUsersWatch {
public:
    explicit ServiceUsersWatch(const QString& dir);
    ~ServiceUsersWatch();
    ServiceUsersWatch(const ServiceUsersWatch&) = delete;
    ServiceUsersWatch& operator=(const ServiceUsersWatch&) = delete;

private:
    int _fd = -1;
    std::unique_ptr<QTimer> _timer;
};

// Runs the service described by the options file while any worker uses it;
// the exit code of the node program's "node-service" mode.
int run_service(const QString& conf_path);

} // namespace node_services

} // namespace lumivorexcore
