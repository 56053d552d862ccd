#pragma once
#include <QString>
#include <QStringList>

namespace lumivorexcore {

// The certificates of one node, all PEM. The node's server key is not among
// them: the node makes its own key and certificate at first boot, so no
// secret travels in its launch package, and the workbench pins that
// certificate by the fingerprint the node shows on its console
// (NodeIdentity).
struct SSLPackage {
    QString ca_cert;         // the node's CA: the node checks the user certificate against it
    QString srv_root_ca_pem; // the same CA as filed here; the node's connection token derives from it
    QString app_user_pem;    // the user certificate and its private key: secret, stays here
};

// A key and a self-signed certificate for a node's TLS server, PEM.
struct ServerIdentity {
    QString cert_pem;
    QString key_pem; // secret: stays on the node
};

// Makes a fresh CA for one node and the workbench's user certificate with
// it. The CA's key is dropped once the certificate is signed, so nothing else
// can be signed by it. Raises LVXException when OpenSSL fails.
class SSLSessionManager {
public:
    SSLSessionManager() = default;
    SSLPackage get_final_package();
    // What a node makes for itself at first boot.
    static ServerIdentity make_server_identity();
};

} // namespace lumivorexcore
