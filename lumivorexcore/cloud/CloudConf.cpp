/*
 * Holds cloud configuration records and picks the credentials that calls are made with. Records
 * are built from a stored map or from a local profile. A record with an MFA device looks up a
 * session token on each request for credentials, in a table shared by the whole process and keyed
 * by device, so one sign-in serves every record naming that device. One mutex guards that table;
 * another, in each record, guards the one field that can change.
 */
#include "lumivorexcore/cloud/CloudConf.h"

#include "lumivorexcore/cloud/aws/AwsClient.h"
#include "lumivorexcore/conf/CoreConf.h"

#include <map>

namespace lumivorexcore {

CloudConf::CloudConf(Args args) : _a(std::move(args)) {}

QString CloudConf::instance_profile_name() const
{
    // Returns a copy made under the lock, so a later change by another thread cannot touch what
    // the caller holds.
    std::lock_guard<std::mutex> g(_mutex);
    return _a.instance_profile_name;
}

void CloudConf::set_instance_profile_name(const QString& name)
{
    std::lock_guard<std::mutex> g(_mutex);
    _a.instance_profile_name = name;
}

CloudRegionDef CloudConf::cloud_region_def() const
{
    // A listed region counts only if it belongs to this record's cloud; a name match under another
    // cloud falls through to the definition made from the name.
    if (const auto listed = CloudRegions::find_by_name(_a.cloud_region_name); listed && listed->cloud == _a.cloud)
        return *listed;
    return CloudRegionDef(_a.cloud, _a.cloud_region_name, _a.cloud_region_name);
}

CloudAuth CloudConf::cloud_auth() const
{
    CloudAuth auth;
    // The token is fetched once and tested in the same step, so it cannot expire between a check
    // and the use. It brings its own key pair, and the profile stays empty. With no valid token
    // the long-term credentials are returned, so callers that need MFA ask needs_mfa_code() first.
    if (!_a.mfa_device.isEmpty())
        if (const auto token = CloudConfManager::get_security_token(_a.mfa_device)) {
            auth.aws_access_key_id = token->access_key_id;
            auth.aws_secret_access_key = token->secret_access_key;
            auth.aws_session_token = token->session_token;
            return auth;
        }
    return key_auth();
}

CloudAuth CloudConf::key_auth() const
{
    CloudAuth auth;
    auth.aws_access_key_id = _a.access_key;
    auth.aws_secret_access_key = _a.secret_key;
    auth.aws_profile = _a.profile;
    return auth;
}

bool CloudConf::needs_mfa_code() const
{
    // Can turn from false to true with no change to the record, once the token expires or the
    // tokens are cleared.
    return !_a.mfa_device.isEmpty() && !CloudConfManager::get_security_token(_a.mfa_device);
}

bool CloudConf::is_ready() const
{
    // Half a key pair is not enough: an access key without a secret key or a profile gives false.
    // A missing MFA token does not matter here.
    return (!_a.access_key.isEmpty() && !_a.secret_key.isEmpty()) || !_a.profile.isEmpty();
}

QVariantMap CloudConf::to_conf_dict() const
{
    // The key names must stay the same as in from_conf_dict, which reads a missing one as empty
    // text without an error.
    QVariantMap d;
    d.insert(QStringLiteral("cloud"), _a.cloud);
    d.insert(QStringLiteral("cloud_region_name"), _a.cloud_region_name);
    d.insert(QStringLiteral("account_id"), _a.account_id);
    d.insert(QStringLiteral("user_name"), _a.user_name);
    d.insert(QStringLiteral("access_key"), _a.access_key);
    d.insert(QStringLiteral("secret_key"), _a.secret_key);
    d.insert(QStringLiteral("profile"), _a.profile);
    d.insert(QStringLiteral("mfa_device"), _a.mfa_device);
    // Read through the locking getter; the other fields never change after construction and need
    // no lock.
    d.insert(QStringLiteral("instance_profile_name"), instance_profile_name());
    return d;
}

CloudConfPtr CloudConf::from_conf_dict(const QVariantMap& d)
{
    Args a;
    const QString cloud = d.value(QStringLiteral("cloud")).toString();
    // A missing or empty "cloud" keeps the default from Args, so an empty map gives an AWS record
    // that is not ready.
    if (!cloud.isEmpty())
        a.cloud = cloud;
    a.cloud_region_name = d.value(QStringLiteral("cloud_region_name")).toString();
    a.account_id = d.value(QStringLiteral("account_id")).toString();
    a.user_name = d.value(QStringLiteral("user_name")).toString();
    a.access_key = d.value(QStringLiteral("access_key")).toString();
    a.secret_key = d.value(QStringLiteral("secret_key")).toString();
    a.profile = d.value(QStringLiteral("profile")).toString();
    a.mfa_device = d.value(QStringLiteral("mfa_device")).toString();
    a.instance_profile_name = d.value(QStringLiteral("instance_profile_name")).toString();
    return std::make_shared<CloudConf>(std::move(a));
}

CloudConfManager::CloudConfManager(CoreConf* core_conf) : _core_conf(core_conf ? core_conf : &core_conf_glbl()) {}

CloudConfPtr CloudConfManager::get_default_cloud_conf() const
{
    const auto d = _core_conf->default_cloud_config();
    // Each call builds a new record: setting the instance profile name on one changes neither the
    // stored configuration nor records handed out before.
    return d ? CloudConf::from_conf_dict(*d) : nullptr;
}

QList<CloudConfPtr> CloudConfManager::get_cloud_config_list() const
{
    QList<CloudConfPtr> out;
    for (const QVariantMap& d : _core_conf->cloud_config_list())
        out << CloudConf::from_conf_dict(d);
    return out;
}

namespace {
// Security tokens of MFA sign-ins, by device: in memory only.
std::mutex g_token_mutex;
// Created on first use, so it exists even if called during static initialisation. It returns a
// reference to the shared map, so callers hold g_token_mutex for as long as they use it.
std::map<QString, SecurityToken>& tokens()
{
    static std::map<QString, SecurityToken> m;
    return m;
}
} // namespace

// A token without a valid expiration counts as expired, and so does one at the exact moment of its
// expiration.
bool SecurityToken::is_expired() const { return !expiration.isValid() || expiration <= QDateTime::currentDateTimeUtc(); }

CloudConfPtr CloudConfManager::from_profile(const QString& profile_name)
{
    const QMap<QString, QString> p = aws::AwsClient::read_profile(profile_name);
    CloudConf::Args a;
    // A profile naming no region takes the cloud tools' default region from
    // the environment; without one the record has no region.
    a.cloud_region_name = p.value(QStringLiteral("region")).trimmed();
    // The first non-blank value wins: the profile's region, then AWS_REGION, then
    // AWS_DEFAULT_REGION. With only the last set to eu-west-1, the record gets eu-west-1.
    for (const char* var : {"AWS_REGION", "AWS_DEFAULT_REGION"})
        if (a.cloud_region_name.isEmpty())
            a.cloud_region_name = qEnvironmentVariable(var).trimmed();
    // Both values must be present; they are only tested here and not copied into the record.
    const bool has_keys = !p.value(QStringLiteral("aws_access_key_id")).isEmpty() &&
                          !p.value(QStringLiteral("aws_secret_access_key")).isEmpty();
    // The record names the profile only when the profile can sign requests,
    // so that is_ready() tells whether the profile is usable.
    if (has_keys)
        a.profile = profile_name;
    return std::make_shared<CloudConf>(std::move(a));
}

QStringList CloudConfManager::list_profiles() { return aws::AwsClient::profile_names(); }

void CloudConfManager::save_security_token(const QString& mfa_device, const SecurityToken& token)
{
    // A record without a device never looks up a token, so one saved under an empty name would not
    // be used.
    if (mfa_device.isEmpty())
        return;
    std::lock_guard<std::mutex> g(g_token_mutex);
    // A newer token for the same device replaces the old one.
    tokens()[mfa_device] = token;
}

std::optional<SecurityToken> CloudConfManager::get_security_token(const QString& mfa_device)
{
    std::lock_guard<std::mutex> g(g_token_mutex);
    const auto it = tokens().find(mfa_device);
    // An expired token is treated as absent but stays in the map until it is replaced or cleared.
    if (it == tokens().end() || it->second.is_expired())
        return std::nullopt;
    return it->second;
}

void CloudConfManager::clear_security_tokens()
{
    std::lock_guard<std::mutex> g(g_token_mutex);
    // Afterwards every record that names an MFA device needs a new code.
    tokens().clear();
}

} // namespace lumivorexcore
