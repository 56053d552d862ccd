#include "lumivorexcore/conn/OrphanedReadKill.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumivorexcore {

namespace {

constexpr unsigned REPLY_WAIT_SECS = 5;

// A function of the client library that Qt's MySQL driver loaded.
void* client_function(const char* name)
{
    if (void* f = dlsym(RTLD_DEFAULT, name))
        return f;
    for (const char* lib : {"libmariadb.so.3", "libmysqlclient.so.21", "libmysqlclient.so.20"}) {
        if (void* h = dlopen(lib, RTLD_NOW | RTLD_NOLOAD)) {
            void* f = dlsym(h, name);
            dlclose(h);
            if (f)
                return f;
        }
    }
    return nullptr;
}

// A COM_QUERY packet of the client/server protocol: the payload's length in
// three bytes, sequence number 0, the command byte, the statement.
QByteArray query_packet(const QByteArray& statement)
{
    const int length = statement.size() + 1;
    QByteArray packet;
    packet.append(char(length & 0xff)).append(char((length >> 8) & 0xff)).append(char((length >> 16) & 0xff));
    packet.append(char(0)).append(char(0x03)).append(statement);
    return packet;
}

// Closes every descriptor of the process but `a` and `b` (a child after
// fork: async-signal-safe calls only).
void close_all_but(int a, int b, int max_fd)
{
    const int lo = a < b ? a : b, hi = a < b ? b : a;
#ifdef SYS_close_range
    bool ranged = true;
    if (lo > 0)
        ranged = syscall(SYS_close_range, 0u, unsigned(lo - 1), 0u) == 0;
    if (ranged && hi > lo + 1)
        ranged = syscall(SYS_close_range, unsigned(lo + 1), unsigned(hi - 1), 0u) == 0;
    if (ranged && syscall(SYS_close_range, unsigned(hi + 1), ~0u, 0u) == 0)
        return;
#endif
    for (int fd = 0; fd < max_fd; ++fd)
        if (fd != a && fd != b)
            ::close(fd);
}

// The child: waits for a byte from the parent (the read ended) or the end of
// the pipe (the parent died), and then sends `packet` on `sock` and waits a
// little for the server's answer.
[[noreturn]] void watch(int pipe_read, int sock, const char* packet, int packet_size, int max_fd)
{
    // The forking thread's mask would hold back the alarm below.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
        sigaction(sig, &ignore, nullptr);
    // Out of the parent's process group, so that a signal to the group
    // does not end the watcher with it.
    setsid();
    close_all_but(pipe_read, sock, max_fd);
    char c = 0;
    ssize_t n;
    do {
        n = ::read(pipe_read, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1)
        _exit(0);
    for (int sent = 0; sent < packet_size;) {
        const ssize_t w = ::write(sock, packet + sent, size_t(packet_size - sent));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            _exit(1);
        sent += int(w);
    }
    struct sigaction end {};
    end.sa_handler = SIG_DFL;
    sigaction(SIGALRM, &end, nullptr);
    alarm(REPLY_WAIT_SECS);
    char reply[64];
    do {
        n = ::read(sock, reply, sizeof reply);
    } while (n < 0 && errno == EINTR);
    _exit(0);
}

} // namespace

OrphanedReadKill::OrphanedReadKill(const QSqlDatabase& killer, qulonglong connection_id)
{
    const QVariant handle = killer.driver() ? killer.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "MYSQL*") != 0) {
        _why_not = QStringLiteral("the driver gave no MySQL connection");
        return;
    }
    void* mysql = *static_cast<void* const*>(handle.constData());
    using GetSocket = int (*)(void*);
    using SslCipher = const char* (*)(void*);
    const auto get_socket = reinterpret_cast<GetSocket>(client_function("mysql_get_socket"));
    const auto ssl_cipher = reinterpret_cast<SslCipher>(client_function("mysql_get_ssl_cipher"));
    if (!mysql || !get_socket) {
        _why_not = QStringLiteral("the client library gives no socket");
        return;
    }
    if (ssl_cipher && ssl_cipher(mysql)) {
        _why_not = QStringLiteral("the connection uses TLS");
        return;
    }
    const int sock = get_socket(mysql);
    struct stat st {};
    if (sock < 0 || fstat(sock, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        _why_not = QStringLiteral("the connection has no socket");
        return;
    }
    const QByteArray packet = query_packet("KILL QUERY " + QByteArray::number(connection_id));
    rlimit files {};
    const int max_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? int(files.rlim_cur) : 65536;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        _why_not = QStringLiteral("no pipe");
        return;
    }
    const pid_t child = fork();
    if (child == 0)
        watch(fds[0], sock, packet.constData(), packet.size(), max_fd);
    ::close(fds[0]);
    if (child < 0) {
        ::close(fds[1]);
        _why_not = QStringLiteral("no child process");
        return;
    }
    _child = child;
    _pipe_write = fds[1];
}

OrphanedReadKill::~OrphanedReadKill()
{
    if (_child <= 0)
        return;
    const char done = 1;
    ssize_t n;
    do {
        n = ::write(_pipe_write, &done, 1);
    } while (n < 0 && errno == EINTR);
    ::close(_pipe_write);
    while (waitpid(_child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace lumivorexcore
