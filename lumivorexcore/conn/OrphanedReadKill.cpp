#include "lumivorexcore/conn/OrphanedReadKill.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumivorexcore {

namespace {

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

// A copy of `fd` at 10 or above, closed on exec: what the watcher's
// descriptors 0 and 3 are made from, clear of both.
int high_copy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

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
    const QByteArray program_path = QFile::encodeName(program());
    if (::access(program_path.constData(), X_OK) != 0) {
        _why_not = QStringLiteral("the watcher program %1 is missing").arg(program());
        return;
    }
    // The packet goes down the pipe before the watcher starts: the pipe
    // holds it, and this process never writes to a pipe whose reader ended.
    const QByteArray packet = query_packet("KILL QUERY " + QByteArray::number(connection_id));
    QByteArray message;
    for (int i = 0; i < 4; ++i)
        message.append(char((uint32_t(packet.size()) >> (8 * i)) & 0xff));
    message.append(packet);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        _why_not = QStringLiteral("no pipe");
        return;
    }
    const int pipe_in = high_copy(fds[0]);
    const int server = high_copy(sock);
    ::close(fds[0]);
    if (pipe_in < 0 || server < 0 || ::write(fds[1], message.constData(), size_t(message.size())) != message.size()) {
        for (int fd : {pipe_in, server, fds[1]})
            if (fd >= 0)
                ::close(fd);
        _why_not = QStringLiteral("no pipe");
        return;
    }
    // Its descriptors: the pipe, nothing, nothing, the connection; no other
    // descriptor of this process.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipe_in, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, server, 3);
    posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Out of this process's group and session, so that a signal to them
    // does not end the watcher with it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    char* const argv[] = {const_cast<char*>(program_path.constData()), nullptr};
    char* const envp[] = {nullptr};
    pid_t child = -1;
    const int rc = ::posix_spawn(&child, program_path.constData(), &fa, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_in);
    ::close(server);
    if (rc != 0) {
        ::close(fds[1]);
        _why_not = QStringLiteral("the watcher did not start: %1").arg(QString::fromLocal8Bit(std::strerror(rc)));
        return;
    }
    _child = child;
    _pipe_write = fds[1];
}

QString OrphanedReadKill::program()
{
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    return QFileInfo(self.symLinkTarget()).absolutePath() + QStringLiteral("/lumivorex-read-watch");
}

OrphanedReadKill::~OrphanedReadKill()
{
    if (_child <= 0)
        return;
    // Killed before its pipe closes, it sends nothing. (Not yet waited for,
    // the child keeps its id: the signal reaches no other process.)
    ::kill(_child, SIGKILL);
    ::close(_pipe_write);
    while (waitpid(_child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace lumivorexcore
