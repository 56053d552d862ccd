#pragma once
// The cloud user dialog's workers: the credential check and the user creation.
// Each stores the default cloud configuration on success and leaves its
// outcome in op_result; neither logs a secret.
#include "lumivorex/common_widgets/LVXThread.h"

#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/UserManager.h"

#include <functional>
#include <memory>

// Makes the UserManager a worker uses (tests hand in another).
using UserManagerFactory = std::function<std::unique_ptr<lumivorexcore::UserManager>()>;

class CreateUserThread : public LVXThread {
    Q_OBJECT
public:
    CreateUserThread(QObject* parent, AppState* bench_state, lumivorexcore::CloudRegionDef region,
                     lumivorexcore::CloudAuth cloud_auth, QString username, QString email, bool is_lvx_admin = false,
                     std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                     const QString& error_msg = QString());

    const lumivorexcore::CloudRegionDef region;
    const lumivorexcore::CloudAuth cloud_auth;
    const QString username;
    const QString email;
    const bool is_lvx_admin;
    UserManagerFactory user_manager_factory;

protected:
    // Creates the user and its access key and stores the configuration. When
    // the key cannot be made, the user just created is removed again, so that
    // another try can create it afresh; the result says exactly what was left.
    void _run() override;
};

class SaveUserInfoThread : public LVXThread {
    Q_OBJECT
public:
    SaveUserInfoThread(QObject* parent, AppState* bench_state, lumivorexcore::CloudRegionDef region,
                       lumivorexcore::CloudAuth cloud_auth, QString mfa_device = QString(),
                       std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                       const QString& error_msg = QString());

    const lumivorexcore::CloudRegionDef region;
    const lumivorexcore::CloudAuth cloud_auth;
    const QString mfa_device;
    UserManagerFactory user_manager_factory;

protected:
    void _run() override;
};
