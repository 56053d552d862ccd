#include "lumivorex/node_user_dialog/CloudUserThreads.h"

#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/log/LogManager.h"

using namespace lumivorexcore;

namespace {

UserManagerFactory default_factory()
{
    return [] { return std::make_unique<UserManager>(); };
}

// The printable form of a user record in the debug lines.
QString printable(const CloudUser& u)
{
    return QStringLiteral("CloudUser(username=%1, account_id=%2)").arg(u.username, u.account_id);
}

} // namespace

CreateUserThread::CreateUserThread(QObject* parent, AppState* bench_state, CloudRegionDef region_, CloudAuth cloud_auth_,
                                   QString username_, QString email_, bool is_lvx_admin_,
                                   std::function<void()> on_finished, const QString& success_msg,
                                   const QString& error_msg)
    : LVXThread(parent, bench_state, std::move(on_finished), success_msg, error_msg), region(std::move(region_)),
      cloud_auth(std::move(cloud_auth_)), username(std::move(username_)), email(std::move(email_)),
      is_lvx_admin(is_lvx_admin_), user_manager_factory(default_factory())
{
}

void CreateUserThread::_run()
{
    logger.debug(QStringLiteral("Running CreateUserThread"));
    const std::unique_ptr<UserManager> users = user_manager_factory();
    const CloudUserResult created = users->create_lvx_user(region, cloud_auth, username, email, is_lvx_admin);
    op_result = created.op_result;
    if (!op_result.success)
        return;
    const CloudUserAuthResult key = users->create_user_auth(region, cloud_auth, username);
    op_result = key.op_result;
    if (!op_result.success || !created.user) {
        // A user without a key is of no use and would block the next try
        // under the same name: remove it, and say what happened.
        const OPResult undo = users->delete_lvx_user(region, cloud_auth, username);
        OPResult r = OPResult::make_error(key.op_result.msg.isEmpty()
                                              ? QStringLiteral("No access key could be created for user %1").arg(username)
                                              : key.op_result.msg,
                                          key.op_result.details, key.op_result.error_code);
        r.add_msg(undo.success ? QStringLiteral("User %1 was removed again; nothing was stored.").arg(username)
                               : QStringLiteral("User %1 was created but could not be removed again (%2); remove it "
                                                "in the cloud console before trying again with this name.")
                                     .arg(username, undo.msg));
        op_result = r;
        return;
    }
    logger.debug(QStringLiteral("User Created- ") + printable(*created.user));
    CloudConf::Args a;
    a.cloud = region.cloud;
    a.cloud_region_name = region.name;
    a.account_id = created.user->account_id;
    a.user_name = created.user->username;
    a.access_key = key.auth.aws_access_key_id;
    a.secret_key = key.auth.aws_secret_access_key;
    core_conf_glbl().add_cloud_config_as_default(CloudConf(a).to_conf_dict());
    logger.debug(QStringLiteral("User saved to config : ") + printable(*created.user));
}

SaveUserInfoThread::SaveUserInfoThread(QObject* parent, AppState* bench_state, CloudRegionDef region_,
                                       CloudAuth cloud_auth_, QString mfa_device_, std::function<void()> on_finished,
                                       const QString& success_msg, const QString& error_msg)
    : LVXThread(parent, bench_state, std::move(on_finished), success_msg, error_msg), region(std::move(region_)),
      cloud_auth(std::move(cloud_auth_)), mfa_device(std::move(mfa_device_)), user_manager_factory(default_factory())
{
}

void SaveUserInfoThread::_run()
{
    logger.debug(QStringLiteral("Starting to set user info to config "));
    const std::unique_ptr<UserManager> users = user_manager_factory();
    const CloudUserResult who = users->who_am_i(region, cloud_auth);
    op_result = who.op_result;
    if (!op_result.success || !who.user)
        return;
    CloudConf::Args a;
    a.cloud = region.cloud;
    a.cloud_region_name = region.name;
    a.account_id = who.user->account_id;
    a.user_name = who.user->username;
    if (cloud_auth.aws_profile.isEmpty()) {
        a.access_key = cloud_auth.aws_access_key_id;
        a.secret_key = cloud_auth.aws_secret_access_key;
    }
    a.profile = cloud_auth.aws_profile;
    a.mfa_device = mfa_device;
    core_conf_glbl().add_cloud_config_as_default(CloudConf(a).to_conf_dict());
    logger.debug(QStringLiteral("User saved to config : ") + printable(*who.user));
}
