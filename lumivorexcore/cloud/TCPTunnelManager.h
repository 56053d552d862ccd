#pragma once

namespace lumivorexcore {

// Tunnels from local ports to services on cloud nodes. One per process.
class TCPTunnelManager {
public:
    explicit TCPTunnelManager(bool is_dark_mode) : is_dark_mode(is_dark_mode) {}

    // The theme found at start; a later change of theme does not reach it.
    const bool is_dark_mode;
};

} // namespace lumivorexcore
