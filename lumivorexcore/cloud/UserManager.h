#pragma once
#include "lumivorexcore/cloud/CloudConf.h"

#include <QString>
#include <optional>

namespace lumivorexcore {

// The cloud account's users and their roles. Every call blocks; call it from a
// worker thread.
class UserManager {
public:
    UserManager() = default;
    virtual ~UserManager() = default;

    // The name of the instance profile that the account's nodes run with,
    // found or created; none or empty when there is none. Throws LVXException
    // when the cloud cannot be asked.
    virtual std::optional<QString> get_my_instance_profile(const CloudRegionDef& cloud_region_def,
                                                           const CloudAuth& cloud_auth);
};

} // namespace lumivorexcore
