#pragma once
#include <QString>

#include <memory>
#include <optional>

namespace lumivorexcore {

// Tunnels from local loopback ports to services on cloud nodes. One per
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
    int start_tcp_tunnel(const QString& instance_id, const QString& remote_host, int remote_port,
                         int local_port = 0);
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
