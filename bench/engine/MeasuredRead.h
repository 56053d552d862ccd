#pragma once
// One file read in this process, measured: wall and CPU seconds and the
// process's peak memory. For benches that read each file in a child of
// their own, so that the peak is that read's.
#include "lumivorexcore/io/FileReader.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <algorithm>
#include <vector>

#include <sys/resource.h>

namespace bench {

struct MeasuredRead {
    lumivorexcore::ReadResult result;
    double wall_seconds = 0;
    double cpu_seconds = 0;
    double peak_mb = 0;
};

// The most address space this process has held so far (VmPeak), in MB; 0
// when the system does not say.
inline double address_space_peak_mb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmPeak:"))
            return line.mid(7).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// The median of `v` (of its middle two when even); 0 when empty.
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline MeasuredRead measured_read(const QString& path)
{
    QElapsedTimer t;
    t.start();
    MeasuredRead m;
    m.result = lumivorexcore::FileReader::read(path);
    m.wall_seconds = double(t.nsecsElapsed()) / 1e9;
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    m.cpu_seconds =
        double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    m.peak_mb = double(u.ru_maxrss) / 1024.0;
    return m;
}

} // namespace bench
