#include "lumivorexcore/cloud/UserManager.h"

#include "lumivorexcore/result/Err.h"

namespace lumivorexcore {

std::optional<QString> UserManager::get_my_instance_profile(const CloudRegionDef& cloud_region_def,
                                                            const CloudAuth&)
{
    throw LVXException(QStringLiteral("Cannot look up the instance profile in region %1: "
                                      "this build has no client for the cloud's identity service")
                           .arg(cloud_region_def.name));
}

} // namespace lumivorexcore
