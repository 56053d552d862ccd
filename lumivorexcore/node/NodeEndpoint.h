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
    // A cloud node speaks TLS: the node must present the certificate of this
    // SHA-256 fingerprint (hex, pinned from the node's console), and the
    // client presents its user certificate and key (PEM; secret). Empty for
    // the local node.
    QString tls_server_sha256;
    QString tls_client_pem;
    bool is_valid() const { return !host.isEmpty() && port != 0 && !token.isEmpty(); }
};

// The connection token of a TLS node, derived from the node's CA (PEM).
QString tls_node_token(const QString& ca_pem);

// No connection could be made to a node or a worker.
class NodeConnectionError : public LVXException {
public:
    using LVXException::LVXException;
};

} // namespace lumivorexcore
