#pragma once
#include <QString>

namespace lumivorexcore {

// The instance catalogue's record of a cloud machine type.
class CloudInstanceTypeDef {
public:
    QString instance_type; // e.g. "m5.xlarge"
    int cpu_cores = 0;
    int gpu_cores = 0;
    double memory_gb = 0; // may be fractional
};

} // namespace lumivorexcore
