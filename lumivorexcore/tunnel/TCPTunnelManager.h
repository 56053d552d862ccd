#pragma once
#include "lumivorexcore/fwd.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace lumivorexcore {

class APIManager;
struct NodeEndpoint;

// Who may use a tunnel. WORKBENCH_PAGES: only pages the workbench opened
// through the tunnel's one-time address (entry_url), from the tunnel's own
// origin (TunnelGate); others get "403 Forbidden" and reach nothing.
// ANY_LOCAL_CLIENT: every local process, bytes as they are.
enum class TunnelAccess { WORKBENCH_PAGES, ANY_LOCAL_CLIENT };

// Tunnels from local loopback ports to services on cloud nodes: a local
// node's over plain TCP, a remote node's through the node's agent. One per
// process; usable from any thread. The forwarding runs on a thread the
// manager owns and ends when the manager is destroyed.
class TCPTunnelManager {
public:
    explicit TCPTunnelManager(bool is_dark_mode);
    ~TCPTunnelManager();
    TCPTunnelManager(const TCPTunnelManager&) = delete;
    TCPTunnelManager& operator=(const TCPTunnelManager&) = delete;

    // The theme found at start; a later change of theme does not reach it.
    const bool is_dark_mode;

    // The local port a known service ("jupyter_lab", "mlflow", "airflow") is
    // tunnelled to by default. Throws LVXException for an unknown service.
    static int get_default_port(const QString& svc_name);

    // Forwards connections to 127.0.0.1:`local_port` (any free port when 0)
    // to `remote_host`:`remote_port` and returns the local port. The tunnel
    // is kept under the node's `instance_id`. The remote end must be on this
    // machine (the local node): traffic is forwarded as it is. Throws
    // LVXException for another host or when the local port cannot be opened.
    // With `auth_header` ("Name: value") every HTTP request through the
    // tunnel carries that header line in place of the client's own: how a
    // service's access token reaches it without showing in any address.
    // `access` says who may use it (the service's header is put in after the
    // gate has taken its secret out).
    int start_tcp_tunnel(const QString& instance_id, const QString& remote_host, int remote_port,
                         int local_port = 0, const QByteArray& auth_header = QByteArray(),
                         TunnelAccess access = TunnelAccess::WORKBENCH_PAGES);

    // Forwards connections to 127.0.0.1:`local_port` (any free port when 0)
    // to the known service `svc_name` of the node whose agent is `agent`:
    // each connection opens a pipe through the agent (TLS with the pinned
    // certificate and the user certificate, the token), which connects it
    // to the service it runs on the node's loopback. `remote_port` (the
    // service's port on the node) only files the tunnel for
    // find_tcp_tunnel. `auth_header` as for start_tcp_tunnel; it travels
    // inside the pipe only; `access` as for start_tcp_tunnel (a pipe is
    // opened only for a request the gate lets through). Throws LVXException
    // when the local port cannot be opened or the agent's certificates are
    // not usable.
    int start_agent_tunnel(const QString& instance_id, const NodeEndpoint& agent, const QString& svc_name,
                           int remote_port, int local_port = 0, const QByteArray& auth_header = QByteArray(),
                           TunnelAccess access = TunnelAccess::WORKBENCH_PAGES);

    // A one-time address of the tunnel on `local_port` (one for the
    // workbench's pages) that lets the browser that opens it in and leads it
    // to `target` (path, query and fragment on the tunnel). Good for one use
    // within TunnelGate::TICKET_LIFETIME_MS. Throws LVXException when no such
    // tunnel is open there.
    QString entry_url(int local_port, const QString& target) const;

    // Makes a known service of the node ("jupyter_lab": the notebook server,
    // "mlflow": the model registry pages, "airflow": the workflow scheduler)
    // reachable on a loopback port, for the workbench's pages only (they
    // open it through entry_url), and returns that port. A worker of the
    // node, kept for the node's services, asks the node to start the service
    // (the node keeps one per service and answers a running one's port);
    // with `singleton_service_per_node` an open tunnel to it is reused. The
    // tunnel takes the service's default local port when that is free.
    // `additional_start_args` only reach the model registry
    // (" --backend-store-uri X", " --default-artifact-root Y"). With
    // `auto_start_after_failure` a failed start is tried once more with a
    // new worker. A kept worker whose connection is gone (the node's agent
    // ended or started again) is replaced by a new one and the request goes
    // on, whatever that flag says. A local node's service is reached over a
    // plain tunnel, a cloud node's through its agent (start_agent_tunnel),
    // checked with one pipe before the port is returned. Blocks; call it from
    // a worker thread. Throws UserError (plain words) when the node does not
    // answer, LVXException when it refuses.
    // With `page_user`, a new worker asks instead of the kept one, and is
    // kept with the node's tunnels until they are disconnected: the node
    // counts it as a user of the service, which then lives while any such
    // worker runs, whatever becomes of the kept worker or another page's.
    std::optional<int> get_or_start_known_service(const QString& svc_name, const CloudNodePtr& node,
                                                  APIManager& api_manager, bool auto_start_after_failure,
                                                  bool singleton_service_per_node,
                                                  const std::optional<QString>& additional_start_args,
                                                  bool page_user = false);
    // The registry's start options as given to get_or_start_known_service:
    // the values after " --backend-store-uri " and " --default-artifact-root ".
    static std::pair<std::optional<QString>, std::optional<QString>> parse_registry_args(
        const std::optional<QString>& additional_start_args);
    // The local port of an open tunnel of that node to `remote_port`.
    std::optional<int> find_tcp_tunnel(const QString& instance_id, int remote_port) const;
    // Closes every tunnel, or only those of one node, with their connections.
    void disconnect_all_tcp_tunnels(const std::optional<QString>& instance_id = std::nullopt);
    int tunnel_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace lumivorexcore
