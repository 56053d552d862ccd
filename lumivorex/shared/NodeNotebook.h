#pragma once
// The notebook server's address of a node file.
#include "lumivorexcore/fwd.h"

#include <QString>

struct NodeNotebook {
    NodeNotebook() = delete;

    // The path the node's notebook server knows `node_path` by: relative to
    // the node's home (CoreDef::NODE_HOME_PATH) when it lies there; on a
    // local test node, a path below this computer's home is taken from that
    // home, with "/" separators.
    static QString server_path(QString node_path, const lumivorexcore::CloudNodePtr& node);
    // Its page through the node's tunnel (AppDef::NODE_SERVICE_TUNNEL_URL,
    // "{port}" left for the notebook tab): the classic notebook ("doc"), or
    // the lab without `simple_mode`. Characters that would change the
    // address ('#', '?', '%', blanks) are escaped.
    static QString url(const QString& node_path, const lumivorexcore::CloudNodePtr& node, bool simple_mode = true);
};
