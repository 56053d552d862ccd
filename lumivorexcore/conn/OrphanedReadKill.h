#pragma once
// A MariaDB/MySQL server does not notice that the client of a running
// statement has gone: the statement of a workbench or node worker that died
// without a word would run on to its end. A watcher ends it: a small program
// (lumivorex-read-watch, beside this process's binary) started with
// posix_spawn holds a second connection to the server, open and
// authenticated, and sends KILL QUERY for the read's connection over it when
// the pipe from this process closes before the read has ended (this process
// died). A read that ends kills the watcher, which sends nothing then.
#include <QString>
#include <sys/types.h>

class QSqlDatabase;

namespace lumivorexcore {

class OrphanedReadKill {
public:
    // Watches the statement of the connection `connection_id` through
    // `killer`, an open connection to the same server that nothing else uses
    // while this object lives. Without TLS only (the watcher writes the
    // command on the socket itself); `watching()` tells whether it started.
    OrphanedReadKill(const QSqlDatabase& killer, qulonglong connection_id);
    // The read ended: the watcher is ended without a word and waited for.
    ~OrphanedReadKill();
    OrphanedReadKill(const OrphanedReadKill&) = delete;
    OrphanedReadKill& operator=(const OrphanedReadKill&) = delete;

    bool watching() const { return _child > 0; }
    // Why the watch did not start; empty while it runs.
    const QString& why_not() const { return _why_not; }
    // The watcher program, beside the running binary.
    static QString program();

private:
    pid_t _child = -1;
    int _pipe_write = -1;
    QString _why_not;
};

} // namespace lumivorexcore
