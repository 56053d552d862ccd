#pragma once
#include <QString>

namespace lumivorexcore {

// The instance catalogue's record of a cloud machine type.
class CloudInstanceTypeDef {
public:
    QString cloud = QStringLiteral("aws"); // types of a cloud starting with "local" are never offered
    QString family;                       // the CloudInstanceFamily text it belongs to
    QString instance_type;                // e.g. "m5.xlarge"
    double power = 1;                     // relative power, shown as a multiple ("2x")
    int cpu_cores = 0;
    int gpu_cores = 0;     // above 0: a GPU type
    double memory_gb = 0;  // may be fractional
    int local_ssd = 0;     // GB of instance storage lost at a stop; 0 for none
    QString network;       // bandwidth text; a leading "~" means "up to"
    bool is_development = false; // offered only when development instances are asked for
};

} // namespace lumivorexcore
