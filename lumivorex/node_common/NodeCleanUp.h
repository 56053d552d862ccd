#pragma once
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/result/OPResult.h"

#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace lumivorexcore {
class CloudManager;
class Logger;
} // namespace lumivorexcore

// Kills, at shut-down, the engine workers that the ready cloud nodes still
// list, one node after another. The shut-down's notice window says which
// node it waits for and, in words, each node whose workers may be left
// running; failures are logged too.
//
// The whole clean-up has a time-out: quitting never waits longer than
// `time_out` for nodes that do not answer. A kill that is still running when
// the time is up is left to end on its own (it keeps what it uses alive) and
// reported like a failed one; nodes not reached by then are reported too.
class NodeCleanUp {
public:
    static constexpr std::chrono::milliseconds DEFAULT_TIME_OUT{10000};

    // One node's kill. It runs on a thread of its own and may outlive the
    // clean-up, so it holds what it uses; it may block and may raise.
    using KillWorkers = std::function<lumivorexcore::OPResult(const lumivorexcore::CloudNodePtr& node,
                                                              const QStringList& worker_id_list)>;

    // Without `kill_workers`, each node gets a new node client on the cloud
    // manager, whose kill_workers is called.
    explicit NodeCleanUp(std::shared_ptr<lumivorexcore::CloudManager> cloud_manager,
                         std::chrono::milliseconds time_out = DEFAULT_TIME_OUT, KillWorkers kill_workers = nullptr);

    lumivorexcore::Logger& logger;
    const std::shared_ptr<lumivorexcore::CloudManager> cloud_manager;
    const std::chrono::milliseconds time_out;

    // The names of the nodes whose workers may be left running.
    QStringList clean_up_workers();

private:
    KillWorkers _kill_workers;
};
