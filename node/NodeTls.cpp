#include "node/NodeTls.h"

#include "lumivorexcore/node/NodeEndpoint.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslKey>

namespace lvxnode {

std::optional<NodeTls> load_node_tls(const QString& user_data_path, QString* error)
{
    QFile f(user_data_path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(user_data_path);
        return std::nullopt;
    }
    const QJsonObject files =
        QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("lvx_launch_package")).toObject();
    const QByteArray crt = files.value(QStringLiteral("srv.crt")).toString().toLatin1();
    const QByteArray key = files.value(QStringLiteral("srv.key")).toString().toLatin1();
    const QByteArray ca = files.value(QStringLiteral("app_ca.crt")).toString().toLatin1();
    const QSslCertificate cert(crt);
    const QSslKey private_key(key, QSsl::Ec);
    const QList<QSslCertificate> cas = QSslCertificate::fromData(ca);
    if (cert.isNull() || private_key.isNull() || cas.isEmpty()) {
        *error = QStringLiteral("the launch package has no usable certificate, key and CA");
        return std::nullopt;
    }
    NodeTls tls;
    tls.config = QSslConfiguration::defaultConfiguration();
    tls.config.setLocalCertificate(cert);
    tls.config.setPrivateKey(private_key);
    tls.config.setCaCertificates(cas);
    tls.config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.config.setProtocol(QSsl::TlsV1_2OrLater);
    tls.token = lumivorexcore::tls_node_token(QString::fromLatin1(ca));
    return tls;
}

} // namespace lvxnode
