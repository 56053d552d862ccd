#pragma once
// Memory figures from /proc.
#include <QtGlobal>
#include <optional>

namespace lvxnode {

// MemAvailable of /proc/meminfo, in bytes.
std::optional<qint64> free_mem_bytes();
// MemTotal of /proc/meminfo, in bytes.
std::optional<qint64> total_mem_bytes();
// The resident memory (VmRSS) of a process, in bytes; none when it is gone.
std::optional<qint64> process_mem_bytes(qint64 pid);

} // namespace lvxnode
