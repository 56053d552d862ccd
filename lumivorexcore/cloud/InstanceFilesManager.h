#pragma once
#include <QString>

namespace lumivorexcore {

// The local files of each node, in one 0700 folder per node uuid under the
// engine folder: the node's root CA, the user certificate (0600), the key pair
// path, the node's SSH host key and the SSH script.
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
    // Files the node's SSH host public key ("ssh-ed25519 AAAA...").
    void save_host_key(const QString& uuid, const QString& host_public_key);

    QString node_dir(const QString& uuid) const;
    QString root_ca_path(const QString& uuid) const;
    QString app_user_pem_path(const QString& uuid) const;
    // The filed key pair path, or "".
    QString key_pair_path(const QString& uuid) const;
    QString known_hosts_path(const QString& uuid) const;
    bool has_certificates(const QString& uuid) const;

    const QString base_dir;
};

} // namespace lumivorexcore
