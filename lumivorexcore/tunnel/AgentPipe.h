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

class QObject;
class QTcpSocket;
class QWebSocket;

namespace lumivorexcore {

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
    // (with `auth_header` put into every HTTP request, see HttpAuthInjector),
    // each side's close passed on after what it sent. When the pipe cannot
    // be opened the local client gets a "502 Bad Gateway" answer naming the
    // reason. The pair is deleted once both sides are closed.
    static void forward(QTcpSocket* in, const NodeSocketSetup& setup, const QString& token, const QString& svc_name,
                        const QByteArray& auth_header);

    // Opens a pipe and closes it again; blocks (an event loop of its own).
    // Raises LVXException with the reason when the agent does not grant it.
    static void check(const NodeSocketSetup& setup, const QString& token, const QString& svc_name,
                      int timeout_ms = TIMEOUT_MS);

    static constexpr int TIMEOUT_MS = 15 * 1000;
};

// What passes from a client to a service: with `auth_header` ("Name: value")
// each HTTP request carries that header line (HttpAuthInjector), else the
// bytes as they are.
std::function<QByteArray(const QByteArray&)> make_upstream_filter(const QByteArray& auth_header);

} // namespace lumivorexcore
