#pragma once
// The cloud calls the engine makes, over AwsClient: machines, images and key
// pairs (EC2), users and access keys (IAM), caller identity and session
// tokens (STS). Every call blocks and raises AwsError / LVXException.
#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/InstanceTemplate.h"
#include "lumivorexcore/cloud/aws/AwsClient.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>

namespace lumivorexcore::aws {

// Tags the engine puts on its machines and reads on its images.
struct CloudTags {
    static constexpr const char* NAME = "Name";
    static constexpr const char* USER = "lvx:user";
    static constexpr const char* UUID = "lvx:uuid";
    static constexpr const char* TEMPLATE = "lvx:template"; // "public" or "development"
    static constexpr const char* FRIENDLY_NAME = "lvx:friendly_name";
    static constexpr const char* IS_GPU = "lvx:is_gpu";
    static constexpr const char* MIN_APP_VERSION = "lvx:min_app_version";
    static constexpr const char* REC_APP_VERSION = "lvx:rec_app_version";
};

struct Ec2Instance {
    QString instance_id;
    QString state; // the cloud's state name ("running", ...)
    QString instance_type;
    QString image_id;
    QString dns_address; // public DNS name, else public IP, else private IP
    QString instance_profile_name;
    QDateTime launch_time;
    QMap<QString, QString> tags;
};

struct RunInstanceArgs {
    QString image_id;
    QString instance_type;
    QString key_name;
    QByteArray user_data; // sent Base64-encoded
    std::optional<int> disk_size_gb;
    QString instance_profile_name;
    QMap<QString, QString> tags;
};

struct SessionCredentials {
    QString access_key_id;
    QString secret_access_key;
    QString session_token;
    QDateTime expiration;
};

struct CallerIdentity {
    QString account;
    QString arn;
    QString user_id;
};

class CloudApi {
public:
    // Credentials resolved from the auth record (typed keys or profile).
    CloudApi(const CloudRegionDef& region, const CloudAuth& auth);

    // EC2
    QList<Ec2Instance> describe_instances(const QMap<QString, QStringList>& filters = {},
                                          const QStringList& instance_ids = {});
    Ec2Instance run_instance(const RunInstanceArgs& args);
    void start_instance(const QString& instance_id);
    void stop_instance(const QString& instance_id);
    void reboot_instance(const QString& instance_id);
    void terminate_instance(const QString& instance_id);
    // Whether the cloud's own status checks of the running machine (the
    // machine's and the hosting system's) have both passed.
    bool instance_status_checks_passed(const QString& instance_id);
    // The machine's console output as the cloud keeps it (its latest part),
    // decoded; "" while it has none.
    QString get_console_output(const QString& instance_id);
    QList<InstanceTemplatePtr> describe_templates(bool is_public);
    // Names of the key pairs the cloud holds, filtered by name prefix.
    QStringList describe_key_pairs(const QString& name_prefix);
    // Makes a key pair and returns its private key (PEM). Secret.
    QString create_key_pair(const QString& name);
    void delete_key_pair(const QString& name);

    // IAM
    CallerIdentity get_user(); // the calling user (account from its ARN)
    CallerIdentity create_user(const QString& user_name, const QMap<QString, QString>& tags);
    void attach_user_policy(const QString& user_name, const QString& policy_arn);
    void detach_user_policy(const QString& user_name, const QString& policy_arn);
    QStringList list_attached_user_policies(const QString& user_name);
    // A new access key of the user: (key id, secret).
    QPair<QString, QString> create_access_key(const QString& user_name);
    QStringList list_access_keys(const QString& user_name);
    void delete_access_key(const QString& user_name, const QString& access_key_id);
    void delete_user(const QString& user_name);
    // The role names of an instance profile; none when there is no profile
    // of that name.
    std::optional<QStringList> get_instance_profile_roles(const QString& profile_name);
    // A role that machines of the compute service may take on.
    void create_machine_role(const QString& role_name);
    void attach_role_policy(const QString& role_name, const QString& policy_arn);
    void create_instance_profile(const QString& profile_name);
    void add_role_to_instance_profile(const QString& profile_name, const QString& role_name);

    // STS
    CallerIdentity get_caller_identity();
    SessionCredentials get_session_token(const QString& serial_number, const QString& token_code,
                                         int duration_secs = 43200);

    const QString region;

private:
    AwsClient _client(const QString& service) const;
    AwsCredentials _credentials;
};

} // namespace lumivorexcore::aws
