#pragma once
// How a client's web socket reaches a node's agent or worker: the address
// and, for a cloud node, TLS with the user certificate presented, no
// certificate authority trusted and the peer accepted only when it shows the
// certificate pinned for the node. The token goes only to a pinned peer.
#include "lumivorexcore/node/NodeEndpoint.h"

#include <QSslConfiguration>
#include <QUrl>
#include <optional>

class QWebSocket;

namespace lumivorexcore {

class NodeSocketSetup {
public:
    // Raises NodeConnectionError when the endpoint is not valid or its
    // certificates are not usable.
    explicit NodeSocketSetup(const NodeEndpoint& endpoint);

    const QUrl& url() const { return _url; }
    bool is_tls() const { return _tls.has_value(); }
    // Gives a new socket the TLS settings; call before opening it.
    void apply(QWebSocket* socket) const;
    // True for a plain (local) endpoint, else when the connected socket's
    // peer showed the pinned certificate.
    bool peer_is_pinned(const QWebSocket* socket) const;
    // Once connected: sends the token (the connection's first message) when
    // the peer is pinned and returns true; returns false, sending nothing,
    // otherwise.
    bool present_token(QWebSocket* socket, const QString& token) const;

private:
    QUrl _url;
    std::optional<QSslConfiguration> _tls;
    QString _pin;
};

} // namespace lumivorexcore
