// lumivorex-read-watch: the watcher of one MariaDB/MySQL read (see
// OrphanedReadKill.h). Started with its standard input the read end of a pipe
// from the reading process and descriptor 3 an authenticated connection to
// the server that nothing else uses. It first reads from the pipe the packet
// to send (a 4-byte little-endian length, then the packet), then waits: the
// pipe ending (the reading process died) has it send the packet on the
// connection and wait a little for the server's answer; anything else on the
// pipe ends it quietly, and the reading process kills it when the read ends.
// Plain system calls only: it stays a few pages.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <unistd.h>

namespace {

constexpr int kPipe = 0;
constexpr int kServer = 3;
constexpr unsigned kReplyWaitSecs = 5;
constexpr uint32_t kPacketMax = 4096;

// Reads exactly `n` bytes; false when the pipe ends first.
bool read_exactly(int fd, unsigned char* into, uint32_t n)
{
    while (n > 0) {
        const ssize_t k = ::read(fd, into, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        into += k;
        n -= uint32_t(k);
    }
    return true;
}

} // namespace

int main()
{
    // A signal to the reading process's group or session does not end the
    // watch (it runs in a session of its own too).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    const int ignored[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};
    for (int sig : ignored)
        sigaction(sig, &ignore, nullptr);

    unsigned char head[4];
    if (!read_exactly(kPipe, head, 4))
        return 1;
    const uint32_t size = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    static unsigned char packet[kPacketMax];
    if (size == 0 || size > kPacketMax || !read_exactly(kPipe, packet, size))
        return 1;

    unsigned char c = 0;
    ssize_t n;
    do {
        n = ::read(kPipe, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return 0;

    for (uint32_t sent = 0; sent < size;) {
        const ssize_t w = ::write(kServer, packet + sent, size - sent);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return 1;
        sent += uint32_t(w);
    }
    struct sigaction end {};
    end.sa_handler = SIG_DFL;
    sigaction(SIGALRM, &end, nullptr);
    alarm(kReplyWaitSecs);
    unsigned char reply[64];
    do {
        n = ::read(kServer, reply, sizeof reply);
    } while (n < 0 && errno == EINTR);
    return 0;
}
