#pragma once
#include <QString>

#include "lumivorexcore/cloud/NodeIdentity.h"

namespace lumivorexcore {

// The local files of each node, in one 0700 folder per node uuid under the
// engine folder: the node's root CA, the user certificate (0600), the key pair
// path, the pinned fingerprint of the node's certificate, the node's SSH host
// keys and the SSH script.
class InstanceFilesManager {
public:
    // `base_dir` defaults to "<engine folder>/instances".
    explicit InstanceFilesManager(QString base_dir = {});

    // Files the node's certificates and the path of its key pair. Raises
    // LVXException when they cannot be written.
    void save_certificates(const QString& uuid, const QString& srv_rootCA_pem, const QString& app_user_pem,
                           const QString& key_pair_full_path);
    // Writes a script that opens SSH to the node at `dns` as the node's user
    // with its key pair and only the node's own host key (saved with
    // save_host_key) accepted; returns its path. Raises LVXException when
    // the node has no key pair path filed.
    QString save_ssh_connection_file(const QString& uuid, const QString& dns);
    // Pins what the node showed of itself on its console: the fingerprint
    // of its certificate, checked on every TLS connection, and its SSH host
    // keys, the only ones the SSH script accepts. Raises LVXException when
    // a host key is malformed or the files cannot be written.
    void save_node_identity(const QString& uuid, const NodeIdentity& identity);
    // The pinned fingerprint (lower-case hex), or "" before it is read.
    QString node_tls_sha256(const QString& uuid) const;

    QString node_dir(const QString& uuid) const;
    QString root_ca_path(const QString& uuid) const;
    QString app_user_pem_path(const QString& uuid) const;
    // The filed key pair path, or "".
    QString key_pair_path(const QString& uuid) const;
    QString known_hosts_path(const QString& uuid) const;
    QString tls_sha256_path(const QString& uuid) const;
    bool has_certificates(const QString& uuid) const;

    const QString base_dir;
};

} // namespace lumivorexcore
