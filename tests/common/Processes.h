#pragma once
// The processes of this machine as tests look at them, through /proc.
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QMap>
#include <QThread>

namespace processes {

// A process that exists and has not ended: a zombie counts as gone (it has
// ended and waits for its parent).
inline bool process_alive(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = f.readAll();
    const int close = stat.lastIndexOf(')');
    return close > 0 && stat.mid(close + 2, 1) != "Z";
}

// Waits until the process is gone; false when it still runs after the time.
inline bool wait_gone(qint64 pid, int timeout_ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (process_alive(pid)) {
        if (t.elapsed() > timeout_ms)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// The parent of a process; -1 when it is gone.
inline qint64 parent_pid(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
}

// The pids of the processes that run now.
inline QList<qint64> running_pids()
{
    QList<qint64> out;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        if (ok && process_alive(pid))
            out << pid;
    }
    return out;
}

// Running processes whose command line is exactly `cmdline` (NUL-separated).
inline int count_processes(const QByteArray& cmdline)
{
    int n = 0;
    for (qint64 pid : running_pids()) {
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (f.open(QIODevice::ReadOnly) && f.readAll() == cmdline + QByteArray(1, '\0'))
            ++n;
    }
    return n;
}

// Every living descendant of `pid`.
inline QList<qint64> descendants(qint64 pid)
{
    QMap<qint64, QList<qint64>> children;
    for (qint64 p : running_pids())
        children[parent_pid(p)] << p;
    QList<qint64> out;
    QList<qint64> todo{pid};
    while (!todo.isEmpty())
        for (qint64 c : children.value(todo.takeFirst())) {
            out << c;
            todo << c;
        }
    return out;
}

} // namespace processes

using namespace processes;
