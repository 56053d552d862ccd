#pragma once
// A cloud node's TLS: the launch package the node received in its user data
// (its server certificate and key, and the CA that signed the user
// certificate). The agent and its workers then accept only TLS connections
// whose client presents a certificate of that CA.
#include <QSslConfiguration>
#include <QString>
#include <optional>

namespace lvxnode {

struct NodeTls {
    QSslConfiguration config;
    // The connection token of a TLS node: derived from its CA, known to the
    // workbench that holds the node's root CA. The client certificate is the
    // secret; the token only keeps the protocol's first message.
    QString token;
};

// Reads the launch package; none with `error` set when it is unreadable or
// incomplete. The key is never logged.
std::optional<NodeTls> load_node_tls(const QString& user_data_path, QString* error);

} // namespace lvxnode
