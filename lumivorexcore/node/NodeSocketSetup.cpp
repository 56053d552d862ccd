/*
 * Turns an endpoint into a socket address and, when it carries a client PEM, TLS settings, then
 * ties handshake and token to the SHA-256 of the peer's certificate. The constructor fixes
 * address, settings and pin; apply() must precede opening, as it installs the certificate error
 * handler. After connecting, present_token() repeats the digest check before it writes anything.
 */
#include "lumivorexcore/node/NodeSocketSetup.h"

#include "lumivorexcore/cloud/NodeIdentity.h"

#include "lumivorexcore/node/ApiWire.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslKey>
#include <QWebSocket>

namespace lumivorexcore {

NodeSocketSetup::NodeSocketSetup(const NodeEndpoint& endpoint)
{
    if (!endpoint.is_valid())
        throw NodeConnectionError(QStringLiteral("The node's address is not known"));
    _pin = NodeIdentity::normalized(endpoint.tls_server_sha256);
    if (!endpoint.tls_client_pem.isEmpty()) {
        const QList<QSslCertificate> own = QSslCertificate::fromData(endpoint.tls_client_pem.toLatin1());
        const QSslKey key(endpoint.tls_client_pem.toLatin1(), QSsl::Ec);
        // The one PEM text must yield both a certificate and an EC key; a key of another algorithm
        // reads as null and is refused.
        if (_pin.isEmpty() || own.isEmpty() || key.isNull())
            throw NodeConnectionError(QStringLiteral("The node's certificates are not usable"));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates({});
        tls.setLocalCertificate(own.first());
        tls.setPrivateKey(key);
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        tls.setProtocol(QSsl::TlsV1_2OrLater);
        _tls = tls;
    }
    _url.setScheme(_tls ? QStringLiteral("wss") : QStringLiteral("ws"));
    _url.setHost(endpoint.host);
    _url.setPort(endpoint.port);
    _url.setPath(QStringLiteral("/"));
}

void NodeSocketSetup::apply(QWebSocket* socket) const
{
    if (!_tls)
        return;
    socket->setSslConfiguration(*_tls);
    // No authority is trusted, so every chain is reported; it is accepted
    // only for the pinned certificate.
    const NodeSocketSetup setup = *this;
    // The handler keeps its own copy, so this object may be gone by the time of the handshake.
    QObject::connect(socket, &QWebSocket::sslErrors, socket, [socket, setup](const QList<QSslError>&) {
        if (setup.peer_is_pinned(socket))
            socket->ignoreSslErrors();
    });
}

bool NodeSocketSetup::peer_is_pinned(const QWebSocket* socket) const
{
    // A pin without TLS settings does not pass here: a plain socket has no peer certificate, so
    // the check below gives false.
    if (!_tls && _pin.isEmpty())
        return true;
    const QSslCertificate peer = socket->sslConfiguration().peerCertificate();
    return !_pin.isEmpty() && !peer.isNull() &&
           QString::fromLatin1(peer.digest(QCryptographicHash::Sha256).toHex()) == _pin;
}

bool NodeSocketSetup::present_token(QWebSocket* socket, const QString& token) const
{
    if (!peer_is_pinned(socket))
        return false;
    socket->sendTextMessage(api_wire::control_message(api_wire::AUTH, {{QStringLiteral("token"), token}}));
    return true;
}

} // namespace lumivorexcore
