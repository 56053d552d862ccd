#pragma once
// The local test node of the tests that talk to a node agent. The includer's
// build defines LVX_NODE_EXE, the path of the agent program it made.
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/node/APIManager.h"

#include <QFile>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace node_test {

// Node agents started from now on keep their files in `home` and run the
// agent program of this build.
inline void use_node_home(const QString& home)
{
    qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(home));
    qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
}

// Worker pids of the node by worker id, from the agent's memory figures.
inline QMap<QString, qint64> worker_pids(lumivorexcore::APIManager& api, const lumivorexcore::CloudNodePtr& node)
{
    QMap<QString, qint64> out;
    if (!api.refresh_memory_stat(node).success)
        return out;
    const auto stat = node->memory_stat();
    for (auto it = stat->worker_stats.begin(); it != stat->worker_stats.end(); ++it)
        out.insert(it.key(), it.value().pid.value_or(0));
    return out;
}

// A home folder of its own and a cloud holding a local test node; the
// cloud starts the node's agent on loopback at the first request and stops
// it, with its workers, when the cloud goes. A test class takes it as a
// base beside QObject: start_local_node() in initTestCase,
// stop_local_node() in cleanupTestCase.
class LocalNodeFixture {
protected:
    // False when the home folder could not be made. `home` is the path the
    // agent is given for the folder (its canonical form, say), the folder's
    // own path when empty.
    bool start_local_node(const QString& home = QString())
    {
        if (!_home.isValid())
            return false;
        use_node_home(home.isEmpty() ? _home.path() : home);
        _cloud = std::make_shared<lumivorexcore::CloudManager>(nullptr);
        _api = std::make_shared<lumivorexcore::APIManager>(_cloud);
        _node = std::make_shared<lumivorexcore::LocalTestCloudNode>();
        _cloud->append_node(_node);
        return true;
    }

    // Stops the agent and its workers.
    void stop_local_node()
    {
        _api.reset();
        _cloud.reset();
    }

    QTemporaryDir _home;
    std::shared_ptr<lumivorexcore::CloudManager> _cloud;
    std::shared_ptr<lumivorexcore::APIManager> _api;
    lumivorexcore::CloudNodePtr _node;
};

} // namespace node_test
