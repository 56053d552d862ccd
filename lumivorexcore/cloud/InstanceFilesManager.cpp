/*
 * Keeps each node's local files: certificates, the key pair path, the pinned identity and an SSH
 * script. Paths are built on node_dir, which checks the uuid, so a bad uuid raises an exception
 * from the getters as well. The save methods write through write_file, while the methods that read
 * a file return an empty text when it cannot be opened. save_ssh_connection_file depends on the
 * other two: it reads the key path filed by save_certificates and points SSH to the known_hosts
 * file written by save_node_identity.
 */
#include "lumivorexcore/cloud/InstanceFilesManager.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

namespace lumivorexcore {

namespace {

const QString kRootCa = QStringLiteral("srv_rootCA.pem");
const QString kUserPem = QStringLiteral("app_user.pem");
const QString kKeyPath = QStringLiteral("key_pair_path");
const QString kKnownHosts = QStringLiteral("known_hosts");
const QString kTlsSha256 = QStringLiteral("srv_cert.sha256");
const QString kSshScript = QStringLiteral("ssh_connect.sh");

// QSaveFile collects the data in a temporary file and commit renames it over the target, so a
// failed write leaves the old content in place. commit also reports earlier write errors, which is
// why the result of write is not tested.
void write_file(const QString& path, const QByteArray& data, QFileDevice::Permissions perms)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(path, f.errorString()));
    // Set before the data is written, so that a private file does not first hold its content under
    // default rights. The call after commit sets them again on the final path; if that fails, the
    // exception is raised although the new content is already in place.
    f.setPermissions(perms);
    f.write(data);
    if (!f.commit() || !QFile::setPermissions(path, perms))
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(path, f.errorString()));
}

constexpr QFileDevice::Permissions kOwnerRw = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// A uuid names a folder: nothing that could leave the base folder.
void check_uuid(const QString& uuid)
{
    // The "+" refuses an empty uuid, which would otherwise make the node's folder the base folder
    // itself.
    static const QRegularExpression ok(QStringLiteral("^[A-Za-z0-9_-]+$"));
    if (!ok.match(uuid).hasMatch())
        throw LVXException(QStringLiteral("Not a node id: \"%1\"").arg(uuid));
}

// Quotes a text for a POSIX shell script.
QString sh_quote(const QString& s)
{
    // A single quote cannot stand inside a single-quoted shell text, so each one closes the text,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    QString out = s;
    out.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

} // namespace

InstanceFilesManager::InstanceFilesManager(QString dir)
    : base_dir(dir.isEmpty() ? QDir(CoreDef::engine_dir()).filePath(QStringLiteral("instances")) : std::move(dir))
{
}

QString InstanceFilesManager::node_dir(const QString& uuid) const
{
    check_uuid(uuid);
    return QDir(base_dir).filePath(uuid);
}

QString InstanceFilesManager::root_ca_path(const QString& uuid) const { return QDir(node_dir(uuid)).filePath(kRootCa); }
QString InstanceFilesManager::app_user_pem_path(const QString& uuid) const { return QDir(node_dir(uuid)).filePath(kUserPem); }
QString InstanceFilesManager::known_hosts_path(const QString& uuid) const { return QDir(node_dir(uuid)).filePath(kKnownHosts); }
QString InstanceFilesManager::tls_sha256_path(const QString& uuid) const { return QDir(node_dir(uuid)).filePath(kTlsSha256); }

QString InstanceFilesManager::node_tls_sha256(const QString& uuid) const
{
    QFile f(tls_sha256_path(uuid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Turns the stored line, which ends in a newline, back into bare hex digits that can be
    // compared with NodeIdentity::certificate_sha256.
    return NodeIdentity::normalized(QString::fromLatin1(f.readAll()));
}

QString InstanceFilesManager::key_pair_path(const QString& uuid) const
{
    QFile f(QDir(node_dir(uuid)).filePath(kKeyPath));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).trimmed();
}

bool InstanceFilesManager::has_certificates(const QString& uuid) const
{
    // Tests presence, not content.
    return QFile::exists(root_ca_path(uuid)) && QFile::exists(app_user_pem_path(uuid));
}

void InstanceFilesManager::save_certificates(const QString& uuid, const QString& srv_rootCA_pem,
                                             const QString& app_user_pem, const QString& key_pair_full_path)
{
    // node_dir comes first so that a bad uuid raises before a folder is made; the base folder is
    // then made before the node's folder inside it.
    const QString dir = node_dir(uuid);
    if (!CoreDef::make_private_folder(base_dir) || !CoreDef::make_private_folder(dir))
        throw LVXException(QStringLiteral("Cannot make the folder %1").arg(dir));
    write_file(QDir(dir).filePath(kRootCa), srv_rootCA_pem.toUtf8(), kOwnerRw | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    write_file(QDir(dir).filePath(kUserPem), app_user_pem.toUtf8(), kOwnerRw);
    // The path is filed, not the key itself, so the script stops working when the key file is
    // moved.
    write_file(QDir(dir).filePath(kKeyPath), key_pair_full_path.toUtf8(), kOwnerRw);
}

void InstanceFilesManager::save_node_identity(const QString& uuid, const NodeIdentity& identity)
{
    static const QRegularExpression hex64(QStringLiteral("^[0-9a-f]{64}$"));
    static const QRegularExpression key_ok(QStringLiteral("^(ssh-[a-z0-9-]+|ecdsa-sha2-[a-z0-9-]+) [A-Za-z0-9+/]+=*$"));
    // Normalized before the check, so a fingerprint with colons and capitals passes when 64 hex
    // digits remain; this form is also the one written.
    const QString fingerprint = NodeIdentity::normalized(identity.tls_sha256);
    if (!hex64.match(fingerprint).hasMatch())
        throw LVXException(QStringLiteral("Not a certificate fingerprint: \"%1\"").arg(identity.tls_sha256));
    // One line per key; the host pattern "*" is safe because this file is
    // handed to SSH for this node only.
    QByteArray known_hosts;
    // The keys are all checked before the first file is written, so one malformed key leaves an
    // earlier identity as it was. An empty list passes and gives an empty known_hosts file, with
    // which the SSH script accepts no host.
    for (const QString& key : identity.ssh_host_keys) {
        if (!key_ok.match(key).hasMatch())
            throw LVXException(QStringLiteral("Not an SSH host key: \"%1\"").arg(key.left(40)));
        known_hosts += "* " + key.toLatin1() + '\n';
    }
    const QString dir = node_dir(uuid);
    if (!CoreDef::make_private_folder(base_dir) || !CoreDef::make_private_folder(dir))
        throw LVXException(QStringLiteral("Cannot make the folder %1").arg(dir));
    write_file(known_hosts_path(uuid), known_hosts, kOwnerRw);
    write_file(tls_sha256_path(uuid), fingerprint.toLatin1() + '\n', kOwnerRw);
}

QString InstanceFilesManager::save_ssh_connection_file(const QString& uuid, const QString& dns)
{
    // Empty both when no path was filed and when the filed one is blank, so save_certificates has
    // to run first.
    const QString key = key_pair_path(uuid);
    if (key.isEmpty())
        throw LVXException(QStringLiteral("No key pair is filed for this node"));
    static const QRegularExpression host_ok(QStringLiteral("^[A-Za-z0-9.:-]+$"));
    if (!host_ok.match(dns).hasMatch())
        throw LVXException(QStringLiteral("Not a node address: \"%1\"").arg(dns));
    // The three-argument arg fills the places in one pass, so a "%2" inside a path is not taken
    // for a placeholder. The global file is set to /dev/null to keep system-wide host keys out,
    // and "$@" passes on the script's own arguments, such as a remote command.
    const QString script = QStringLiteral(
                               "#!/bin/sh\n"
                               "# Opens SSH to the node; only the node's own host key is accepted.\n"
                               "exec ssh -i %1 -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes "
                               "-o UserKnownHostsFile=%2 -o GlobalKnownHostsFile=/dev/null ubuntu@%3 \"$@\"\n")
                               .arg(sh_quote(key), sh_quote(known_hosts_path(uuid)), dns);
    const QString path = QDir(node_dir(uuid)).filePath(kSshScript);
    // Replaces an earlier script, so a node with a new address needs a new call.
    write_file(path, script.toUtf8(), kOwnerRw | QFileDevice::ExeOwner);
    return path;
}

} // namespace lumivorexcore
