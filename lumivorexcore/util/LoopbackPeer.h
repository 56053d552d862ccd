#pragma once
// Who is at the other end of a TCP connection on this machine. Every local
// user can listen on a free loopback port and connect to any, so a port number
// alone never tells one of our own services (or clients) from another user's
// program: the kernel's socket table does, by the user id owning each socket.
#include <QtGlobal>
#include <functional>
#include <optional>

class QAbstractSocket;
class QHostAddress;
class QTcpServer;
class QTcpSocket;

namespace lumivorexcore {
namespace loopback_peer {

// The user id owning the other end of the connected socket when that end is
// a socket of this machine; none when it is not, is gone already (no peer
// address) or cannot be told. One look-up in the kernel's tables, never a
// wait: it may run where connections are accepted.
std::optional<uint> uid_of_peer(const QAbstractSocket& socket);

// The same for a connection given by its two ends (`peer` the other one).
std::optional<uint> uid_of_peer(const QHostAddress& peer, quint16 peer_port, const QHostAddress& local,
                                quint16 local_port);

// True when the other end is a socket of this process's effective user; a
// connection whose other end cannot be told is nobody's.
bool is_own(const QAbstractSocket& socket);
// The same for a connected socket given by its descriptor.
bool is_own_descriptor(qintptr descriptor);

// Listens on 127.0.0.1:`port` (any free port for 0) with room for bursts in
// the kernel's queue of connections not yet taken in (Qt's own 50 fill within
// milliseconds under a flood, and a connection turned away there waits a
// second for its retry). False when it cannot listen.
bool listen_loopback(QTcpServer& server, quint16 port);

// Takes in every connection waiting on `server`: each of our own user's
// programs goes to `take`, any other (another user's, or one whose other end
// is gone) is closed unanswered at once. For the server's newConnection.
void take_own_connections(QTcpServer& server, const std::function<void(QTcpSocket*)>& take);

// True when a connection to 127.0.0.1:`port` is answered by a socket of this
// process's effective user within `timeout_ms`: a port that another user has
// taken over (say, after our service died) is never ours.
bool own_service_listens(int port, int timeout_ms = 2000);

} // namespace loopback_peer
} // namespace lumivorexcore
