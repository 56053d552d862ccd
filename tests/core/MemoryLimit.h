#pragma once
// Limits how much more memory (address space) this process may take while
// it lives: an allocation past the limit fails instead of taking the
// machine's memory.
#include <QFile>
#include <sys/resource.h>

class MemoryLimit {
public:
    explicit MemoryLimit(rlim_t extra_bytes)
    {
        if (::getrlimit(RLIMIT_AS, &_before) != 0)
            return;
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return;
        rlim_t used = 0;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmSize:"))
                used = rlim_t(line.mid(7).trimmed().split(' ').first().toULongLong()) * 1024;
        if (used == 0)
            return;
        rlimit limited = _before;
        limited.rlim_cur = used + extra_bytes;
        if (_before.rlim_max != RLIM_INFINITY && limited.rlim_cur > _before.rlim_max)
            return;
        _ok = ::setrlimit(RLIMIT_AS, &limited) == 0;
    }
    ~MemoryLimit()
    {
        if (_ok)
            ::setrlimit(RLIMIT_AS, &_before);
    }
    MemoryLimit(const MemoryLimit&) = delete;
    MemoryLimit& operator=(const MemoryLimit&) = delete;
    bool ok() const { return _ok; }

private:
    rlimit _before{};
    bool _ok = false;
};
