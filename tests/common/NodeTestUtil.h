#pragma once
// Small helpers of the tests that run a local node agent.
#include "Processes.h"

#include "lumivorexcore/worksheet/Step.h"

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
    for (qint64 pid : processes::running_pids())
        if (processes::parent_pid(pid) == parent)
            out << pid_t(pid);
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
