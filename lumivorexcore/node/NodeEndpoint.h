#pragma once
#include "lumivorexcore/result/Err.h"

#include <QString>

namespace lumivorexcore {

// Where a node agent listens and the secret its connections present. The
// token is never logged or shown.
struct NodeEndpoint {
    QString host;
    quint16 port = 0;
    QString token;
    bool is_valid() const { return !host.isEmpty() && port != 0 && !token.isEmpty(); }
};

// No connection could be made to a node or a worker.
class NodeConnectionError : public LVXException {
public:
    using LVXException::LVXException;
};

} // namespace lumivorexcore
