#pragma once
// Small helpers of the tests that run a local node agent.
#include "lumivorexcore/worksheet/Step.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QStringList>

#include <sys/types.h>

namespace node_test {

// Live (not yet reaped) child processes of `parent`: the node agent's workers.
inline QList<pid_t> live_child_pids(pid_t parent)
{
    QList<pid_t> out;
    if (parent <= 0)
        return out;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t pid = pid_t(entry.toInt(&numeric));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!numeric || !stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": the command may hold spaces.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest[0] != "Z" && rest[1].toLongLong() == parent)
            out << pid;
    }
    return out;
}

// The steps' friendly names, in order.
inline QStringList step_kinds(const lumivorexcore::StepList& steps)
{
    QStringList out;
    for (const lumivorexcore::StepPtr& s : steps)
        out << s->get_friendly_name();
    return out;
}

} // namespace node_test
