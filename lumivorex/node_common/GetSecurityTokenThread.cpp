#include "lumivorex/node_common/GetSecurityTokenThread.h"

#include "lumivorexcore/log/LogManager.h"

#include <stdexcept>

using namespace lumivorexcore;

GetSecurityTokenThread::GetSecurityTokenThread(QObject* parent, AppState* bench_state, CloudAuth auth_,
                                               QString mfa_device_, QString mfa_token_,
                                               std::function<void()> on_finished)
    : LVXThread(parent, bench_state, std::move(on_finished)), auth(std::move(auth_)),
      mfa_device(std::move(mfa_device_)), mfa_token(std::move(mfa_token_)),
      security_token_mgr(std::make_unique<SecurityTokenManager>())
{
    if (mfa_device.isEmpty() || mfa_token.isEmpty())
        throw std::invalid_argument("an MFA device and a code are required");
}

void GetSecurityTokenThread::_run()
{
    SecurityTokenResult r = security_token_mgr->get_security_token(auth, mfa_device, mfa_token);
    token_op_result = r.op_result;
    result_security_token = r.security_token;
    op_result = r.op_result;
    logger.debug(QStringLiteral("GetSecurityTokenThread finished - op_result.success : ") +
                 (r.op_result.success ? QStringLiteral("True") : QStringLiteral("False")));
}
