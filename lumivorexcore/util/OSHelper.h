#pragma once
#include <QString>

#include <sys/types.h>

namespace lumivorexcore {

struct OSHelper {
    static bool is_windows();
    static bool is_mac();
    static bool is_linux();
    // Opens a file with the system's default application. Throws
    // LVXException when the file is missing or no opener could be started.
    static void open_file(const QString& path);
    static QString get_current_user_name();
    // Waits up to `timeout_ms` for the child process `pid` to end and reaps
    // it; true when it has ended (or is no child of this process).
    static bool wait_child_exit(pid_t pid, int timeout_ms);
    // The cores this process may run on (its CPU affinity: taskset, a
    // container's cpuset), where QThread::idealThreadCount() counts the
    // machine's; at least 1.
    static int usable_cores();
};

} // namespace lumivorexcore
