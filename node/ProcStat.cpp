/*
 * Looks up one named figure in a /proc text file and returns it in bytes, or nothing when the file
 * cannot be opened or holds no readable figure.
 */
#include "node/ProcStat.h"

#include <QFile>
#include <QString>

namespace lvxnode {

namespace {
// The kB figure of a "Name:   123 kB" line of a /proc file.
std::optional<qint64> read_kb_field(const QString& path, const QByteArray& name)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray& line : f.readAll().split('\n')) {
        // The colon makes the whole name match, not just the start of a longer one.
        if (!line.startsWith(name + ':'))
            continue;
        // "VmRSS:   1234 kB" leaves "1234 kB", so 1234 * 1024 = 1263616 is returned.
        const QList<QByteArray> parts = line.mid(name.size() + 1).simplified().split(' ');
        bool ok = false;
        const qint64 kb = parts.value(0).toLongLong(&ok);
        if (ok)
            return kb * 1024;
    }
    return std::nullopt;
}
} // namespace

std::optional<qint64> free_mem_bytes() { return read_kb_field(QStringLiteral("/proc/meminfo"), "MemAvailable"); }

std::optional<qint64> total_mem_bytes() { return read_kb_field(QStringLiteral("/proc/meminfo"), "MemTotal"); }

std::optional<qint64> process_mem_bytes(qint64 pid)
{
    if (pid <= 0)
        return std::nullopt;
    return read_kb_field(QStringLiteral("/proc/%1/status").arg(pid), "VmRSS");
}

} // namespace lvxnode
