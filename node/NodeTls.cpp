/*
 * Builds a node's TLS settings from its launch package and from a key and certificate kept on
 * disk, and lists SSH host keys. load_node_tls() reads the CA, has make_identity() write a key and
 * certificate if asked to and no certificate is there, then reads both from disk, so a first start
 * and a later one take the same path. Its failures come back as an empty result with a text.
 */
#include "node/NodeTls.h"

#include "lumivorexcore/cloud/NodeIdentity.h"
#include "lumivorexcore/cloud/SSLSessionManager.h"
#include "lumivorexcore/node/NodeEndpoint.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslKey>

namespace lvxnode {

namespace {

const QString kKey = QStringLiteral("srv.key");
const QString kCert = QStringLiteral("srv.crt");

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool write_private(const QString& path, const QByteArray& data)
{
    const auto perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // Narrowed before any byte is written. The result of write() is not needed: after a failed
    // write commit() returns false and the file at path stays as it was.
    f.setPermissions(perms);
    f.write(data);
    return f.commit() && QFile::setPermissions(path, perms);
}

// Makes the node's key and certificate: the key first, so that a
// certificate never exists without its key.
bool make_identity(const QString& tls_dir, QString* error)
{
    if (!QDir().mkpath(tls_dir) ||
        !QFile::setPermissions(tls_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        *error = QStringLiteral("cannot make %1").arg(tls_dir);
        return false;
    }
    try {
        const lumivorexcore::ServerIdentity id = lumivorexcore::SSLSessionManager::make_server_identity();
        // If the certificate cannot be written, the key stays behind alone. The next call with
        // create finds no certificate and makes a new pair over it.
        if (!write_private(QDir(tls_dir).filePath(kKey), id.key_pem.toLatin1()) ||
            !write_private(QDir(tls_dir).filePath(kCert), id.cert_pem.toLatin1())) {
            *error = QStringLiteral("cannot write the node's key and certificate in %1").arg(tls_dir);
            return false;
        }
    } catch (const std::exception& e) {
        *error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

} // namespace

std::optional<NodeTls> load_node_tls(const QString& user_data_path, const QString& tls_dir, bool create,
                                     QString* error)
{
    QFile f(user_data_path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(user_data_path);
        return std::nullopt;
    }
    const QJsonObject files =
        QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("lvx_launch_package")).toObject();
    const QByteArray ca = files.value(QStringLiteral("app_ca.crt")).toString().toLatin1();
    const QList<QSslCertificate> cas = QSslCertificate::fromData(ca);
    if (cas.isEmpty()) {
        *error = QStringLiteral("the launch package has no usable CA");
        return std::nullopt;
    }
    if (create && !QFile::exists(QDir(tls_dir).filePath(kCert)) && !make_identity(tls_dir, error))
        return std::nullopt;
    const QByteArray crt = read_all(QDir(tls_dir).filePath(kCert));
    const QSslCertificate cert(crt);
    // Read as an elliptic-curve key: a key of another kind comes out null and is reported just
    // below.
    const QSslKey private_key(read_all(QDir(tls_dir).filePath(kKey)), QSsl::Ec);
    if (cert.isNull() || private_key.isNull()) {
        *error = QStringLiteral("no usable key and certificate in %1").arg(tls_dir);
        return std::nullopt;
    }
    NodeTls tls;
    tls.config = QSslConfiguration::defaultConfiguration();
    tls.config.setLocalCertificate(cert);
    tls.config.setPrivateKey(private_key);
    // Replaces the default CA list instead of adding to it, so a client certificate signed by some
    // public CA does not pass. VerifyPeer on a server makes the client present one.
    tls.config.setCaCertificates(cas);
    tls.config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.config.setProtocol(QSsl::TlsV1_2OrLater);
    tls.token = lumivorexcore::tls_node_token(QString::fromLatin1(ca));
    tls.cert_sha256 = lumivorexcore::NodeIdentity::certificate_sha256(crt);
    return tls;
}

QStringList read_ssh_host_keys(const QString& dir)
{
    QStringList keys;
    const QStringList names =
        QDir(dir).entryList({QStringLiteral("ssh_host_*_key.pub")}, QDir::Files | QDir::Readable, QDir::Name);
    for (const QString& name : names) {
        // A line of type, key and comment gives three parts, of which the first two are kept. An
        // unreadable file gives one empty part and is skipped.
        const QStringList parts = QString::fromLatin1(read_all(QDir(dir).filePath(name))).simplified().split(QLatin1Char(' '));
        if (parts.size() >= 2)
            keys << parts.at(0) + QLatin1Char(' ') + parts.at(1);
    }
    return keys;
}

} // namespace lvxnode
