#pragma once
// The node agent of the local test node: a `lumivorex-node` process on this
// machine, listening on loopback. Started on first use, stopped (with its
// workers) when this object goes or stop() is called.
#include "lumivorexcore/node/NodeEndpoint.h"

#include <QString>
#include <mutex>
#include <sys/types.h>

namespace lumivorexcore {

class LocalNodeAgent {
public:
    LocalNodeAgent() = default;
    ~LocalNodeAgent();
    LocalNodeAgent(const LocalNodeAgent&) = delete;
    LocalNodeAgent& operator=(const LocalNodeAgent&) = delete;

    // The local node's home folder: $LUMIVOREX_NODE_HOME when set, otherwise
    // the user's home folder.
    static QString node_home();
    // The agent program: $LUMIVOREX_NODE_EXE when set, otherwise
    // "lumivorex-node" beside the running program.
    static QString agent_program();
    // The folder of the agent's state file and logs.
    static QString state_dir();

    // The running agent's endpoint; starts the agent when none runs. Raises
    // NodeConnectionError when it cannot be started.
    NodeEndpoint endpoint();
    // Ends the agent and its workers; waits for them.
    void stop();
    // The agent's process id, 0 when none runs.
    pid_t pid() const;

private:
    NodeEndpoint _start();
    bool _alive();
    void _stop_locked();

    mutable std::mutex _mutex;
    pid_t _pid = 0;
    NodeEndpoint _endpoint;
};

} // namespace lumivorexcore
