#include "lumivorexcore/cloud/UserManager.h"

#include "lumivorexcore/cloud/aws/CloudApi.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

namespace lumivorexcore {

namespace {

const QString kAdminPolicy = QStringLiteral("arn:aws:iam::aws:policy/AdministratorAccess");
// What a user of the application needs: its nodes and their images.
const QString kUserPolicy = QStringLiteral("arn:aws:iam::aws:policy/AmazonEC2FullAccess");

OPResult failure(const QString& what, const std::exception& e)
{
    const auto* aws_error = dynamic_cast<const aws::AwsError*>(&e);
    const bool denied = aws_error && aws_error->is_access_denied();
    return OPResult::make_error(QStringLiteral("%1: %2").arg(what, QString::fromUtf8(e.what())), std::nullopt,
                                denied ? OPResultErrorCode::ACCESS_DENIED : OPResultErrorCode::NONE);
}

CloudUser to_user(const aws::CallerIdentity& id, const QString& fallback_name)
{
    QString name = id.arn.section(QLatin1Char('/'), -1);
    if (name.isEmpty() || !id.arn.contains(QLatin1String(":user/")))
        name = fallback_name;
    return CloudUser{name, id.account, id.arn, id.user_id};
}

} // namespace

std::optional<QString> UserManager::get_my_instance_profile(const CloudRegionDef& cloud_region_def,
                                                            const CloudAuth&)
{
    throw LVXException(QStringLiteral("Cannot look up the instance profile in region %1: "
                                      "this build has no client for the cloud's instance profiles")
                           .arg(cloud_region_def.name));
}

CloudUserResult UserManager::who_am_i(const CloudRegionDef& region, const CloudAuth& auth)
{
    try {
        aws::CloudApi api(region, auth);
        // The user record needs the user's own identity service rights; the
        // caller identity is available to every credential.
        const aws::CallerIdentity id = api.get_user();
        const CloudUser user = to_user(id, QString());
        return {user, OPResult::make_success(QStringLiteral("Signed in as %1 in account %2").arg(user.username, user.account_id))};
    } catch (const std::exception& e) {
        return {std::nullopt, failure(QStringLiteral("Could not read the cloud user of these credentials"), e)};
    }
}

CloudUserResult UserManager::create_lvx_user(const CloudRegionDef& region, const CloudAuth& auth, const QString& username,
                                             const QString& email, bool is_lvx_admin)
{
    try {
        aws::CloudApi api(region, auth);
        QMap<QString, QString> tags{{QStringLiteral("lvx:email"), email}};
        const aws::CallerIdentity id = api.create_user(username, tags);
        try {
            api.attach_user_policy(username, is_lvx_admin ? kAdminPolicy : kUserPolicy);
        } catch (const std::exception& e) {
            const OPResult undo = delete_lvx_user(region, auth, username);
            return {std::nullopt, OPResult::make_error(
                                      QStringLiteral("User %1 was created but its rights could not be given (%2); %3")
                                          .arg(username, QString::fromUtf8(e.what()),
                                               undo.success ? QStringLiteral("the user was removed again")
                                                            : QStringLiteral("the user could not be removed: ") + undo.msg))};
        }
        const CloudUser user = to_user(id, username);
        return {user, OPResult::make_success(QStringLiteral("User %1 created").arg(username))};
    } catch (const std::exception& e) {
        return {std::nullopt, failure(QStringLiteral("Could not create user %1").arg(username), e)};
    }
}

CloudUserAuthResult UserManager::create_user_auth(const CloudRegionDef& region, const CloudAuth& auth,
                                                  const QString& user_name)
{
    try {
        aws::CloudApi api(region, auth);
        const auto key = api.create_access_key(user_name);
        AWSCloudAuth out;
        out.aws_access_key_id = key.first;
        out.aws_secret_access_key = key.second;
        return {out, OPResult::make_success(QStringLiteral("Access key created for %1").arg(user_name))};
    } catch (const std::exception& e) {
        return {{}, failure(QStringLiteral("Could not create an access key for %1").arg(user_name), e)};
    }
}

OPResult UserManager::delete_lvx_user(const CloudRegionDef& region, const CloudAuth& auth, const QString& user_name)
{
    try {
        aws::CloudApi api(region, auth);
        for (const QString& key : api.list_access_keys(user_name))
            api.delete_access_key(user_name, key);
        for (const QString& policy : api.list_attached_user_policies(user_name))
            api.detach_user_policy(user_name, policy);
        api.delete_user(user_name);
        return OPResult::make_success(QStringLiteral("User %1 removed").arg(user_name));
    } catch (const std::exception& e) {
        return failure(QStringLiteral("Could not remove user %1").arg(user_name), e);
    }
}

} // namespace lumivorexcore
