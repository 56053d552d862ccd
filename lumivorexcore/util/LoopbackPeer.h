#pragma once
// Who is at the other end of a TCP connection on this machine. Every local
// user can listen on a free loopback port and connect to any, so a port number
// alone never tells one of our own services (or clients) from another user's
// program: the kernel's socket table does, by the user id owning each socket.
#include <QtGlobal>
#include <optional>

class QAbstractSocket;
class QHostAddress;

namespace lumivorexcore {
namespace loopback_peer {

// The user id owning the other end of the connected socket when that end is
// a socket of this machine; none when it is not (or cannot be told).
std::optional<uint> uid_of_peer(const QAbstractSocket& socket);

// The same for a connection given by its two ends (`peer` the other one).
std::optional<uint> uid_of_peer(const QHostAddress& peer, quint16 peer_port, const QHostAddress& local,
                                quint16 local_port);

// True when the other end is a socket of this process's effective user.
bool is_own(const QAbstractSocket& socket);

// True when a connection to 127.0.0.1:`port` is answered by a socket of this
// process's effective user within `timeout_ms`: a port that another user has
// taken over (say, after our service died) is never ours.
bool own_service_listens(int port, int timeout_ms = 2000);

} // namespace loopback_peer
} // namespace lumivorexcore
