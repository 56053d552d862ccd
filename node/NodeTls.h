#pragma once
// A cloud node's TLS. The node's launch package (its user data) holds the CA
// that signed the workbench's user certificate; the node's server key and
// certificate are its own, made at first boot and kept in its TLS folder.
// The agent and its workers accept only TLS connections whose client
// presents a certificate of that CA.
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <optional>

namespace lvxnode {

struct NodeTls {
    QSslConfiguration config;
    // The connection token of a TLS node: derived from its CA, known to the
    // workbench that holds the node's root CA. The client certificate is the
    // secret; the token only keeps the protocol's first message.
    QString token;
    // The SHA-256 fingerprint of the node's own certificate, lower-case hex.
    QString cert_sha256;
};

// Reads the launch package and the node's own key and certificate from
// `tls_dir`; with `create`, makes them there (key 0600) when absent. None
// with `error` set when something is unreadable or incomplete. The key is
// never logged.
std::optional<NodeTls> load_node_tls(const QString& user_data_path, const QString& tls_dir, bool create,
                                     QString* error);

// The SSH host public keys ("<type> <base64>") of the "ssh_host_*_key.pub"
// files in `dir`, sorted by file name.
QStringList read_ssh_host_keys(const QString& dir);

} // namespace lvxnode
