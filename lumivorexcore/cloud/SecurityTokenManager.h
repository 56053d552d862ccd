#pragma once
#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/result/OPResult.h"

#include <optional>

namespace lumivorexcore {

struct SecurityTokenResult {
    OPResult op_result;
    std::optional<SecurityToken> security_token; // none on failure
};

// Turns an MFA code into temporary credentials (the cloud's session token
// service). Blocks; call it from a worker thread.
class SecurityTokenManager {
public:
    SecurityTokenManager() = default;
    virtual ~SecurityTokenManager() = default;
    // `mfa_device` is the device's serial number or ARN, `mfa_token` the code
    // it shows. Failures (refused code, unreachable cloud) come back in the
    // result, whose msg says why; the code and the token are never logged.
    virtual SecurityTokenResult get_security_token(const CloudAuth& auth, const QString& mfa_device,
                                                   const QString& mfa_token);
};

} // namespace lumivorexcore
