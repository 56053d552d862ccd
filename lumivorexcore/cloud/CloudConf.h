#pragma once
#include "lumivorexcore/cloud/CloudRegions.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>
#include <mutex>
#include <optional>

namespace lumivorexcore {

class CoreConf;

// Credentials for the cloud's API. Never logged or shown.
struct AWSCloudAuth {
    QString aws_access_key_id;
    QString aws_secret_access_key;
    QString aws_session_token;
    QString aws_profile;
};
using CloudAuth = AWSCloudAuth;

// Temporary credentials issued for an MFA sign-in. Secret: never logged or
// shown; kept in memory only.
struct SecurityToken {
    QString access_key_id;
    QString secret_access_key;
    QString session_token;
    QDateTime expiration; // UTC
    bool is_expired() const;
};

// One cloud configuration: the account, the user, the credentials and the
// region. Shared between threads: every field but instance_profile_name is
// fixed at construction, and instance_profile_name is guarded.
class CloudConf {
public:
    struct Args {
        QString cloud = QString::fromLatin1(CloudRegions::AWS);
        QString cloud_region_name;
        QString account_id;
        QString user_name;
        QString access_key;
        QString secret_key;
        QString profile;
        QString mfa_device;
        QString instance_profile_name;
    };
    explicit CloudConf(Args args);
    CloudConf(const CloudConf&) = delete;
    CloudConf& operator=(const CloudConf&) = delete;

    const QString& cloud() const { return _a.cloud; }
    const QString& cloud_region_name() const { return _a.cloud_region_name; }
    const QString& account_id() const { return _a.account_id; }
    const QString& user_name() const { return _a.user_name; }
    const QString& access_key() const { return _a.access_key; }
    // The whole key, in memory only; never written into a configuration file.
    const QString& secret_key() const { return _a.secret_key; }
    const QString& profile() const { return _a.profile; }
    const QString& mfa_device() const { return _a.mfa_device; }

    QString instance_profile_name() const;
    void set_instance_profile_name(const QString& name);

    // The listed region of cloud_region_name, or a definition made from the
    // name alone when the region is not listed.
    CloudRegionDef cloud_region_def() const;
    // The credentials to call the cloud with: the typed keys or the profile;
    // with an MFA device, the security token saved for it while it is valid.
    CloudAuth cloud_auth() const;
    // The long-term credentials alone (the typed keys or the profile), never
    // a session token: what a new MFA sign-in is asked with.
    CloudAuth key_auth() const;
    // The configuration names an MFA device and holds no valid session token
    // for it: calls need a new code first.
    bool needs_mfa_code() const;
    // Requests can be signed: a key pair or a named profile. The region is
    // the caller's to check (a profile may name none).
    bool is_ready() const;

    // The stored form; "secret_key" is part of it (the engine configuration
    // keeps it out of its file).
    QVariantMap to_conf_dict() const;
    static std::shared_ptr<CloudConf> from_conf_dict(const QVariantMap& d);

private:
    Args _a;
    mutable std::mutex _mutex;
};

using CloudConfPtr = std::shared_ptr<CloudConf>;

// The cloud configurations stored in the engine configuration.
class CloudConfManager {
public:
    // `core_conf` must outlive the manager; by default the engine's own.
    explicit CloudConfManager(CoreConf* core_conf = nullptr);

    // The configuration at the stored default index, or none.
    CloudConfPtr get_default_cloud_conf() const;
    // Every stored configuration in stored order; empty when none is stored.
    QList<CloudConfPtr> get_cloud_config_list() const;
    static CloudConfPtr from_conf_dict(const QVariantMap& d) { return CloudConf::from_conf_dict(d); }
    // A configuration made from a local cloud profile (~/.aws/config and
    // ~/.aws/credentials): its region (when it names none, $AWS_REGION or
    // $AWS_DEFAULT_REGION, else none) and, when the profile holds them, its
    // keys; not ready when the profile has no credentials. The credentials
    // stay in the profile: the record names it.
    static CloudConfPtr from_profile(const QString& profile_name);
    // The profiles named in ~/.aws/config and ~/.aws/credentials, sorted.
    static QStringList list_profiles();

    // Keeps the token of an MFA sign-in in memory for the configurations that
    // name that device; cloud_auth() then carries it until it expires.
    static void save_security_token(const QString& mfa_device, const SecurityToken& token);
    // The valid token saved for that device, or none.
    static std::optional<SecurityToken> get_security_token(const QString& mfa_device);
    static void clear_security_tokens();

    CoreConf& core_conf() const { return *_core_conf; }

private:
    CoreConf* _core_conf;
};

using CloudConfManagerPtr = std::shared_ptr<CloudConfManager>;

} // namespace lumivorexcore
