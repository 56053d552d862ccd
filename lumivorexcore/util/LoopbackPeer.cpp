#include "lumivorexcore/util/LoopbackPeer.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace lumivorexcore {
namespace loopback_peer {

namespace {

#ifdef __linux__
// One socket's address as the kernel's tables hold it.
struct End {
    int family = AF_INET;
    quint32 words[4] = {0, 0, 0, 0}; // network order, as in struct in6_addr
    quint16 port = 0;                // host order
};

std::optional<End> end_of(const QHostAddress& address, quint16 port, bool as_ipv6)
{
    End e;
    e.port = port;
    bool v4 = false;
    const quint32 ip4 = address.toIPv4Address(&v4); // also for ::ffff:a.b.c.d
    if (!as_ipv6) {
        if (!v4)
            return std::nullopt;
        e.family = AF_INET;
        e.words[0] = htonl(ip4);
        return e;
    }
    e.family = AF_INET6;
    const Q_IPV6ADDR a = v4 ? QHostAddress(QStringLiteral("::ffff:") + QHostAddress(ip4).toString()).toIPv6Address()
                            : address.toIPv6Address();
    std::memcpy(e.words, &a, sizeof e.words);
    return e;
}

// What the kernel's socket diagnostics tell of one socket.
struct Diag {
    std::optional<uint> uid; // its owner, when it is a socket of its own
    bool absent = false;     // the kernel holds no such socket
};

// The owner of the socket whose own end is `self` and other end `other`,
// asked of the kernel's socket diagnostics (an exact look-up, not a dump).
Diag diag_uid(const End& self, const End& other)
{
    Diag out;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return out;
    struct timeval tv {2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } msg;
    std::memset(&msg, 0, sizeof msg);
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST;
    msg.head.nlmsg_seq = 1;
    msg.req.sdiag_family = quint8(self.family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0U;
    msg.req.id.idiag_sport = htons(self.port);
    msg.req.id.idiag_dport = htons(other.port);
    std::memcpy(msg.req.id.idiag_src, self.words, sizeof self.words);
    std::memcpy(msg.req.id.idiag_dst, other.words, sizeof other.words);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof msg)) {
        alignas(nlmsghdr) char buf[8192];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
        const ssize_t least = ssize_t(NLMSG_LENGTH(sizeof(inet_diag_msg)));
        if (n >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR) {
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            out.absent = e->error == -ENOENT;
        } else if (n >= least && h->nlmsg_type == SOCK_DIAG_BY_FAMILY && ssize_t(h->nlmsg_len) >= least) {
            const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            const std::size_t bytes = self.family == AF_INET ? 4 : 16;
            // Only the very socket asked for counts, and only once it is a
            // socket of its own: a connection its listener has not taken in
            // yet (SYN_RECV) is reported with uid 0.
            constexpr quint8 NEW_SYN_RECV = 12; // the kernel's TCP_NEW_SYN_RECV
            const bool request = d->idiag_state == TCP_SYN_RECV || d->idiag_state == NEW_SYN_RECV;
            if (!request && ntohs(d->id.idiag_sport) == self.port && ntohs(d->id.idiag_dport) == other.port
                && std::memcmp(d->id.idiag_src, self.words, bytes) == 0
                && std::memcmp(d->id.idiag_dst, other.words, bytes) == 0)
                out.uid = d->idiag_uid;
        }
    }
    ::close(fd);
    return out;
}

// The same look-up in /proc/net/tcp or tcp6, where the socket diagnostics
// are not to be had or tell no owner yet (a connection waiting for its
// listener is shown with the listener's owner there, whose owner its socket
// gets).
std::optional<uint> proc_uid(const End& self, const End& other)
{
    QFile f(self.family == AF_INET ? QStringLiteral("/proc/net/tcp") : QStringLiteral("/proc/net/tcp6"));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    auto text_of = [&](const End& e) {
        QByteArray hex;
        const int words = e.family == AF_INET ? 1 : 4;
        for (int i = 0; i < words; ++i) // each 32-bit word printed in host order
            hex += QByteArray::number(e.words[i], 16).rightJustified(8, '0').toUpper();
        return hex + ':' + QByteArray::number(e.port, 16).rightJustified(4, '0').toUpper();
    };
    const QByteArray local = text_of(self);
    const QByteArray remote = text_of(other);
    f.readLine(); // the column names
    while (!f.atEnd()) {
        const QList<QByteArray> cols = f.readLine().simplified().split(' ');
        if (cols.size() > 7 && cols[1] == local && cols[2] == remote) {
            bool ok = false;
            const uint uid = cols[7].toUInt(&ok);
            if (ok)
                return uid;
        }
    }
    return std::nullopt;
}
#endif

} // namespace

std::optional<uint> uid_of_peer(const QAbstractSocket& socket)
{
    if (socket.state() != QAbstractSocket::ConnectedState)
        return std::nullopt;
    return uid_of_peer(socket.peerAddress(), socket.peerPort(), socket.localAddress(), socket.localPort());
}

std::optional<uint> uid_of_peer(const QHostAddress& peer, quint16 peer_port, const QHostAddress& local,
                                quint16 local_port)
{
#ifdef __linux__
    // A connection whose other end is already gone has no peer address.
    if (peer.isNull() || peer_port == 0)
        return std::nullopt;
    // The other end is looked up as the kernel keeps it: its own address is
    // our peer's, its other end ours; an IPv4 connection may be held by an
    // IPv6 socket as a mapped address. The kernel's tables are read only
    // where its diagnostics cannot tell: one look-up each, never a wait.
    bool absent = true;
    std::optional<End> ends[2][2];
    for (const bool as_ipv6 : {false, true}) {
        ends[as_ipv6][0] = end_of(peer, peer_port, as_ipv6);
        ends[as_ipv6][1] = end_of(local, local_port, as_ipv6);
        if (!ends[as_ipv6][0] || !ends[as_ipv6][1])
            continue;
        const Diag d = diag_uid(*ends[as_ipv6][0], *ends[as_ipv6][1]);
        if (d.uid)
            return d.uid;
        absent = absent && d.absent;
    }
    if (absent)
        return std::nullopt;
    for (const bool as_ipv6 : {false, true})
        if (ends[as_ipv6][0] && ends[as_ipv6][1])
            if (const std::optional<uint> uid = proc_uid(*ends[as_ipv6][0], *ends[as_ipv6][1]))
                return uid;
#else
    Q_UNUSED(peer)
    Q_UNUSED(peer_port)
    Q_UNUSED(local)
    Q_UNUSED(local_port)
#endif
    return std::nullopt;
}

bool is_own(const QAbstractSocket& socket)
{
#ifdef __linux__
    const std::optional<uint> uid = uid_of_peer(socket);
    return uid && *uid == uint(::geteuid());
#else
    Q_UNUSED(socket)
    return true;
#endif
}

bool is_own_descriptor(qintptr descriptor)
{
#ifdef __linux__
    sockaddr_storage peer {}, local {};
    socklen_t peer_size = sizeof peer, local_size = sizeof local;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
        ::getsockname(int(descriptor), reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
        return false; // its other end is gone
    auto port_of = [](const sockaddr_storage& a) {
        return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(a).sin_port);
    };
    if (peer.ss_family != local.ss_family || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
        return false;
    const std::optional<uint> uid =
        uid_of_peer(QHostAddress(reinterpret_cast<const sockaddr*>(&peer)), port_of(peer),
                    QHostAddress(reinterpret_cast<const sockaddr*>(&local)), port_of(local));
    return uid && *uid == uint(::geteuid());
#else
    Q_UNUSED(descriptor)
    return true;
#endif
}

bool listen_loopback(QTcpServer& server, quint16 port)
{
    if (!server.listen(QHostAddress::LocalHost, port))
        return false;
#ifdef __linux__
    // Listening again only sets the queue's length (at most the system's
    // somaxconn).
    ::listen(int(server.socketDescriptor()), 4096);
#endif
    return true;
}

void take_own_connections(QTcpServer& server, const std::function<void(QTcpSocket*)>& take)
{
    while (QTcpSocket* s = server.nextPendingConnection()) {
        if (!is_own(*s)) {
            s->abort();
            s->deleteLater();
            continue;
        }
        take(s);
    }
}

bool own_service_listens(int port, int timeout_ms)
{
    if (port <= 0 || port > 65535)
        return false;
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(port));
    return probe.waitForConnected(timeout_ms) && is_own(probe);
}

} // namespace loopback_peer
} // namespace lumivorexcore
