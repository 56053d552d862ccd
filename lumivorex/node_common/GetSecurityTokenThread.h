#pragma once
// Fetches the security token of an MFA sign-in in a worker thread. The code
// and the token are never logged.
#include "lumivorex/common_widgets/LVXThread.h"

#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/SecurityTokenManager.h"

#include <memory>
#include <optional>

class GetSecurityTokenThread : public LVXThread {
    Q_OBJECT
public:
    // `auth` must be set and `mfa_device` and `mfa_token` non-empty.
    GetSecurityTokenThread(QObject* parent, AppState* bench_state, lumivorexcore::CloudAuth auth, QString mfa_device,
                           QString mfa_token, std::function<void()> on_finished = nullptr);

    const lumivorexcore::CloudAuth auth;
    const QString mfa_device;
    const QString mfa_token;
    // None until the work has run.
    std::optional<lumivorexcore::OPResult> token_op_result;
    std::optional<lumivorexcore::SecurityToken> result_security_token;
    std::unique_ptr<lumivorexcore::SecurityTokenManager> security_token_mgr;

protected:
    void _run() override;
};
