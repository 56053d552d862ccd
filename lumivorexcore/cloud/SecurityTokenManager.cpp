/*
 * Exchanges an MFA code for temporary credentials and turns standard exceptions from the cloud
 * call into a failed result, so callers look at op_result instead of catching.
 */
#include "lumivorexcore/cloud/SecurityTokenManager.h"

#include "lumivorexcore/cloud/CloudRegions.h"
#include "lumivorexcore/cloud/aws/CloudApi.h"

namespace lumivorexcore {

SecurityTokenResult SecurityTokenManager::get_security_token(const CloudAuth& auth, const QString& mfa_device,
                                                             const QString& mfa_token)
{
    // Tested before the cloud is contacted, so a blank field costs no request.
    if (mfa_device.isEmpty() || mfa_token.isEmpty())
        return {OPResult::make_error(QStringLiteral("An MFA device and a code are needed for a security token")),
                std::nullopt};
    try {
        // The token service answers in every region; the first listed one serves.
        aws::CloudApi api(CloudRegions::region_list().first(), auth);
        const aws::SessionCredentials c = api.get_session_token(mfa_device, mfa_token);
        // The expiry is kept in UTC, so the time in the message ends in "Z" and does not depend on
        // the local zone.
        SecurityToken token{c.access_key_id, c.secret_access_key, c.session_token, c.expiration.toUTC()};
        return {OPResult::make_success(QStringLiteral("Security token received; valid until %1")
                                           .arg(token.expiration.toString(Qt::ISODate))),
                token};
    } catch (const aws::AwsError& e) {
        // This handler can tell a refused access from other failures, so it has to stay ahead of
        // the general one, which sets no error code.
        return {OPResult::make_error(QString::fromUtf8(e.what()), std::nullopt,
                                     e.is_access_denied() ? OPResultErrorCode::ACCESS_DENIED : OPResultErrorCode::NONE),
                std::nullopt};
    } catch (const std::exception& e) {
        return {OPResult::make_error(QString::fromUtf8(e.what())), std::nullopt};
    }
}

} // namespace lumivorexcore
