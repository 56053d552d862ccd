/*
 * Handles the identity side of the cloud account: whose credentials are in use, users with their
 * rights and access keys, and the instance profile for a user's nodes. The methods that work on
 * users catch standard exceptions and return a failed OPResult. get_my_instance_profile lets
 * errors through instead, except for a refused access during its profile steps, which gives no
 * profile. create_lvx_user relies on delete_lvx_user to undo a user whose rights could not be
 * given.
 */
#include "lumivorexcore/cloud/UserManager.h"

#include "lumivorexcore/cloud/aws/CloudApi.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

namespace lumivorexcore {

namespace {

const QString kAdminPolicy = QStringLiteral("arn:aws:iam::aws:policy/AdministratorAccess");
// What a user of the application needs: its nodes and their images.
const QString kUserPolicy = QStringLiteral("arn:aws:iam::aws:policy/AmazonEC2FullAccess");

// What a node's own role may do without the user's keys: the account's storage.
const QString kNodePolicy = QStringLiteral("arn:aws:iam::aws:policy/AmazonS3FullAccess");

// The instance profile (and role) of a user's nodes: "lvx-node-<user>", in
// the characters the identity service allows, at most 64 of them.
QString instance_profile_name_for(const QString& username)
{
    // The prefix takes 9 of the 64 characters, which leaves 55 for the user name: "ann lee" gives
    // "lvx-node-ann-lee".
    QString name = QStringLiteral("lvx-node-") + username;
    // isLetterOrNumber also accepts letters such as "é", so the limit of 128 is what keeps the
    // name to ASCII.
    for (QChar& c : name)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && !QStringLiteral("+=,.@_-").contains(c))
            c = QLatin1Char('-');
    return name.left(64);
}

OPResult failure(const QString& what, const std::exception& e)
{
    // Another kind of exception gives a null pointer here and so the code NONE; a refused access
    // is the one case told apart.
    const auto* aws_error = dynamic_cast<const aws::AwsError*>(&e);
    const bool denied = aws_error && aws_error->is_access_denied();
    return OPResult::make_error(QStringLiteral("%1: %2").arg(what, QString::fromUtf8(e.what())), std::nullopt,
                                denied ? OPResultErrorCode::ACCESS_DENIED : OPResultErrorCode::NONE);
}

CloudUser to_user(const aws::CallerIdentity& id, const QString& fallback_name)
{
    // The last part of the ARN is the name, so a path before it drops out: "...:user/team/ann"
    // gives "ann". In an ARN without ":user/", such as that of a role session, the last part is
    // not a user name and the fallback is taken.
    QString name = id.arn.section(QLatin1Char('/'), -1);
    if (name.isEmpty() || !id.arn.contains(QLatin1String(":user/")))
        name = fallback_name;
    return CloudUser{name, id.account, id.arn, id.user_id};
}

} // namespace

std::optional<QString> UserManager::get_my_instance_profile(const CloudRegionDef& cloud_region_def,
                                                            const CloudAuth& cloud_auth)
{
    aws::CloudApi api(cloud_region_def, cloud_auth);
    // Stands outside the try block, so a failure to read the identity is raised even when it is a
    // refused access.
    const CloudUser me = to_user(api.get_caller_identity(), QStringLiteral("user"));
    const QString name = instance_profile_name_for(me.username);
    try {
        // No value means that the profile does not exist, an empty list that it has no role yet.
        // The steps below start from what is already there, so a call that stopped halfway can be
        // completed by the next one.
        std::optional<QStringList> roles = api.get_instance_profile_roles(name);
        if (!roles) {
            api.create_instance_profile(name);
            roles = QStringList();
        }
        if (!roles->contains(name)) {
            try {
                api.create_machine_role(name);
            } catch (const aws::AwsError& e) {
                // The role may be left over from a call that failed before adding it to the
                // profile; it is then used as it is.
                if (e.code != QLatin1String("EntityAlreadyExists"))
                    throw;
            }
            api.attach_role_policy(name, kNodePolicy);
            // Must come after the policy: a role found in the profile skips this whole block, so
            // one added first would stay without its policy if attaching failed.
            api.add_role_to_instance_profile(name, name);
        }
        return name;
    } catch (const aws::AwsError& e) {
        // A refused access is an expected outcome here and means no profile; other cloud errors go
        // on to the caller.
        if (!e.is_access_denied())
            throw;
        log_manager_glbl().get_logger().debug(
            QStringLiteral("These credentials may not read or make instance profiles: %1").arg(QString::fromUtf8(e.what())));
        return std::nullopt;
    }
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
        // From here on the user exists and must be removed if a step fails. A failed create_user
        // goes to the outer handler, which removes nothing.
        try {
            api.attach_user_policy(username, is_lvx_admin ? kAdminPolicy : kUserPolicy);
        } catch (const std::exception& e) {
            // delete_lvx_user returns its failure instead of raising it, so the message can give
            // both the first error and the outcome of the removal.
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
        // The pair holds the key id and then the secret. The cloud shows the secret in this reply
        // only, so a caller that loses the result needs a new key.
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
        // The cloud refuses to delete a user that still has access keys or attached policies, so
        // both go first. A failure stops the removal halfway; the lists are read anew each time,
        // so another call goes on with what is left.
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
