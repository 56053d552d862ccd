#pragma once
#include <QString>
#include <QStringList>

namespace lumivorexcore {

// The certificates of one node, all PEM.
struct SSLPackage {
    QString srv_cert;        // the node's server certificate, signed by the node's CA
    QString srv_key;         // its private key: secret, goes to the node only
    QString ca_cert;         // the CA the node checks the user certificate against
    QString srv_root_ca_pem; // the CA the workbench checks the node against
    QString app_user_pem;    // the user certificate and its private key: secret, stays here
};

// Makes a fresh CA for one node and the node's server and user certificates
// with it. The CA's key is dropped once they are signed, so nothing else can
// be signed by it. Raises LVXException when OpenSSL fails.
class SSLSessionManager {
public:
    SSLSessionManager() = default;
    // `server_names`: the names/addresses the server certificate is valid
    // for, beside the loopback names.
    SSLPackage get_final_package(const QStringList& server_names = {});
};

} // namespace lumivorexcore
