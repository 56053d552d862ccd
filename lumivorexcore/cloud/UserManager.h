#pragma once
#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/result/OPResult.h"

#include <QString>
#include <optional>

namespace lumivorexcore {

// A user of the cloud account.
struct CloudUser {
    QString username;
    QString account_id;
    QString arn;
    QString user_id;
};

struct CloudUserResult {
    std::optional<CloudUser> user; // none on failure
    OPResult op_result;
};

struct CloudUserAuthResult {
    AWSCloudAuth auth; // empty on failure
    OPResult op_result;
};

// The cloud account's users and their roles. Every call blocks; call it from a
// worker thread. Failures come back in the OPResult; ACCESS_DENIED when the
// credentials may not read or change the account's users.
class UserManager {
public:
    UserManager() = default;
    virtual ~UserManager() = default;

    // The name of the instance profile that the user's nodes run with
    // ("lvx-node-<user>", whose role may use the account's storage), found,
    // or created or completed when it is missing or has no role; none when
    // the credentials may not read or make instance profiles. Throws
    // LVXException when the cloud cannot be asked.
    virtual std::optional<QString> get_my_instance_profile(const CloudRegionDef& cloud_region_def,
                                                           const CloudAuth& cloud_auth);

    // The user the credentials belong to, with the account id.
    virtual CloudUserResult who_am_i(const CloudRegionDef& region, const CloudAuth& auth);
    // Creates a user of the application in the account (tagged with the
    // e-mail; an administrator of the application when is_lvx_admin). A name
    // that is taken is an error saying so; nothing is changed then.
    virtual CloudUserResult create_lvx_user(const CloudRegionDef& region, const CloudAuth& auth,
                                            const QString& username, const QString& email, bool is_lvx_admin);
    // Creates an access key for that user. On failure nothing is left behind.
    virtual CloudUserAuthResult create_user_auth(const CloudRegionDef& region, const CloudAuth& auth,
                                                 const QString& user_name);
    // Removes a user created by create_lvx_user (its keys and policies first).
    virtual OPResult delete_lvx_user(const CloudRegionDef& region, const CloudAuth& auth, const QString& user_name);
};

} // namespace lumivorexcore
