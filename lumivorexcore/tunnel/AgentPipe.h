#pragma once
// A connection to one of a cloud node's services (which listen on the node's
// loopback) carried through the node's agent: a web socket to the agent,
// opened like every request to it (pinned TLS, the user certificate, the
// token), that asks for the service by name and then carries the service
// connection's bytes both ways.
#include "lumivorexcore/node/NodeSocketSetup.h"

#include <QByteArray>
#include <QString>
#include <functional>

#include <memory>

class QObject;
class QTcpSocket;
class QWebSocket;

namespace lumivorexcore {

class TunnelGate;

// What passes from a client (`in`) to a service: the bytes to send on for
// the bytes the client sent. What the tunnel answers itself (a refusal) is
// written to the client, which is then closed.
using UpstreamFilter = std::function<QByteArray(QTcpSocket* in, const QByteArray& data)>;

// With `auth_header` ("Name: value") each HTTP request carries that header
// line; with `gate` each request head must pass the gate (HttpAuthInjector);
// without either the bytes as they are.
UpstreamFilter make_upstream_filter(const QByteArray& auth_header, std::shared_ptr<TunnelGate> gate);

class AgentPipe {
public:
    struct Handlers {
        std::function<void()> granted;                  // the agent connected the service
        std::function<void(const QByteArray&)> data;    // bytes from the service
        // Once, when the pipe ends: `why` is empty after a pipe that was
        // granted, else the reason it never was (refused, unreachable,
        // wrong certificate, no answer in time).
        std::function<void(const QString& why)> ended;
    };

    // Opens the pipe on the calling thread's event loop; the socket is a
    // child of `parent`. Send with sendBinaryMessage once granted, end with
    // close().
    static QWebSocket* open(QObject* parent, const NodeSocketSetup& setup, const QString& token,
                            const QString& svc_name, Handlers handlers, int timeout_ms = TIMEOUT_MS);

    // Pipes an accepted local connection to the service: bytes both ways
    // (passed through `upstream`, see make_upstream_filter), each side's
    // close passed on after what it sent. The pipe opens only once the
    // filter lets the first bytes through. When the pipe cannot be opened
    // the local client gets a "502 Bad Gateway" answer naming the reason.
    // The pair is deleted once both sides are closed.
    static void forward(QTcpSocket* in, const NodeSocketSetup& setup, const QString& token, const QString& svc_name,
                        const UpstreamFilter& upstream);

    // Opens a pipe and closes it again; blocks (an event loop of its own).
    // Raises LVXException with the reason when the agent does not grant it.
    static void check(const NodeSocketSetup& setup, const QString& token, const QString& svc_name,
                      int timeout_ms = TIMEOUT_MS);

    static constexpr int TIMEOUT_MS = 15 * 1000;
};

} // namespace lumivorexcore
