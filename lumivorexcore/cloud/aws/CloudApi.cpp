/*
 * Offers typed calls for EC2 machines, images and key pairs, IAM users, roles and instance
 * profiles, and STS identities and sessions. Each method builds its parameters, sends them through
 * a short-lived AwsClient and picks the fields it needs out of the XML answer. Region and
 * credentials are settled once in the constructor and shared by all calls. Errors from the client
 * pass through to the caller, except where an absent instance profile is a normal result. Setting
 * up or removing users and machine roles takes several calls, whose order is up to the caller.
 */
#include "lumivorexcore/cloud/aws/CloudApi.h"

namespace lumivorexcore::aws {

namespace {

// Without tags at the path the map is empty. The lower-case "key" and "value" are EC2's spelling.
QMap<QString, QString> read_tags(const XmlNode& node, const QString& path)
{
    QMap<QString, QString> tags;
    for (const XmlNode& t : node.items(path))
        tags.insert(t.text_at(QStringLiteral("key")), t.text_at(QStringLiteral("value")));
    return tags;
}

// An element absent from the answer leaves its field empty, so a machine that is still starting
// can be read too.
Ec2Instance read_instance(const XmlNode& n)
{
    Ec2Instance i;
    i.instance_id = n.text_at(QStringLiteral("instanceId"));
    i.state = n.text_at(QStringLiteral("instanceState/name"));
    i.instance_type = n.text_at(QStringLiteral("instanceType"));
    i.image_id = n.text_at(QStringLiteral("imageId"));
    i.dns_address = n.text_at(QStringLiteral("dnsName"));
    // The address falls back from public DNS name to public IP to private IP, so it may be one
    // that is reachable only inside the network.
    if (i.dns_address.isEmpty())
        i.dns_address = n.text_at(QStringLiteral("ipAddress"));
    if (i.dns_address.isEmpty())
        i.dns_address = n.text_at(QStringLiteral("privateIpAddress"));
    const QString profile_arn = n.text_at(QStringLiteral("iamInstanceProfile/arn"));
    // The name is what follows the last slash:
    // "arn:aws:iam::123456789012:instance-profile/team/web" gives "web".
    if (!profile_arn.isEmpty())
        i.instance_profile_name = profile_arn.section(QLatin1Char('/'), -1);
    i.launch_time = QDateTime::fromString(n.text_at(QStringLiteral("launchTime")), Qt::ISODateWithMs);
    i.tags = read_tags(n, QStringLiteral("tagSet"));
    return i;
}

// The account is field 4 counted from 0, and the empty region field between the two colons counts
// as well: "arn:aws:iam::123456789012:user/ann" gives "123456789012". An empty ARN gives an empty
// account.
CallerIdentity identity_from_arn(const QString& arn, const QString& user_id)
{
    // arn:aws:iam::<account>:user/<name>
    return CallerIdentity{arn.section(QLatin1Char(':'), 4, 4), arn, user_id};
}

// The query APIs number lists from 1: "InstanceId" with i-a and i-b becomes InstanceId.1=i-a and
// InstanceId.2=i-b. An empty list adds nothing.
void add_list(Params& p, const QString& prefix, const QStringList& values)
{
    for (int i = 0; i < values.size(); ++i)
        p << qMakePair(QStringLiteral("%1.%2").arg(prefix).arg(i + 1), values.at(i));
}

} // namespace

// Credentials are resolved once, so later edits to a profile file do not reach this object. That
// happens before the region check, so when both are missing the credentials error is the one
// reported.
CloudApi::CloudApi(const CloudRegionDef& region_, const CloudAuth& auth)
    : region(region_.name), _credentials(AwsClient::resolve_credentials(auth))
{
    if (region.isEmpty())
        throw LVXException(QStringLiteral("No cloud region chosen"));
}

AwsClient CloudApi::_client(const QString& service) const { return AwsClient(service, region, _credentials); }

// Asks page by page until no token comes back. With neither filters nor ids it returns every
// machine in the region. An error on a later page discards the pages already read.
QList<Ec2Instance> CloudApi::describe_instances(const QMap<QString, QStringList>& filters, const QStringList& ids)
{
    QList<Ec2Instance> out;
    QString next;
    do {
        Params p;
        int f = 0;
        for (auto it = filters.constBegin(); it != filters.constEnd(); ++it) {
            // One number ties a filter's name to its values, as in Filter.1.Name with
            // Filter.1.Value.1 and Filter.1.Value.2. A machine must match every filter, but just
            // one value of each.
            ++f;
            p << qMakePair(QStringLiteral("Filter.%1.Name").arg(f), it.key());
            add_list(p, QStringLiteral("Filter.%1.Value").arg(f), it.value());
        }
        add_list(p, QStringLiteral("InstanceId"), ids);
        if (!next.isEmpty())
            p << qMakePair(QStringLiteral("NextToken"), next);
        const XmlNode r = _client(QStringLiteral("ec2")).call(QStringLiteral("DescribeInstances"), p);
        // EC2 groups machines by the launch request that made them; the grouping is flattened
        // here.
        for (const XmlNode& res : r.items(QStringLiteral("reservationSet")))
            for (const XmlNode& inst : res.items(QStringLiteral("instancesSet")))
                out << read_instance(inst);
        next = r.text_at(QStringLiteral("nextToken"));
    } while (!next.isEmpty());
    return out;
}

Ec2Instance CloudApi::run_instance(const RunInstanceArgs& a)
{
    // Minimum and maximum are both 1, so the request starts exactly one machine or fails.
    Params p{{QStringLiteral("ImageId"), a.image_id},
             {QStringLiteral("InstanceType"), a.instance_type},
             {QStringLiteral("MinCount"), QStringLiteral("1")},
             {QStringLiteral("MaxCount"), QStringLiteral("1")}};
    if (!a.key_name.isEmpty())
        p << qMakePair(QStringLiteral("KeyName"), a.key_name);
    // EC2 expects user data in base64; callers pass the raw bytes.
    if (!a.user_data.isEmpty())
        p << qMakePair(QStringLiteral("UserData"), QString::fromLatin1(a.user_data.toBase64()));
    // Without a size no mapping is sent and the image's own disks apply. With one, the volume is
    // deleted together with the machine.
    if (a.disk_size_gb) {
        p << qMakePair(QStringLiteral("BlockDeviceMapping.1.DeviceName"), QStringLiteral("/dev/sda1"))
          << qMakePair(QStringLiteral("BlockDeviceMapping.1.Ebs.VolumeSize"), QString::number(*a.disk_size_gb))
          << qMakePair(QStringLiteral("BlockDeviceMapping.1.Ebs.DeleteOnTermination"), QStringLiteral("true"));
    }
    if (!a.instance_profile_name.isEmpty())
        p << qMakePair(QStringLiteral("IamInstanceProfile.Name"), a.instance_profile_name);
    // Tags go into the launch request itself, so the machine never exists without them and filters
    // on tags can find it from the start.
    if (!a.tags.isEmpty()) {
        p << qMakePair(QStringLiteral("TagSpecification.1.ResourceType"), QStringLiteral("instance"));
        int i = 0;
        for (auto it = a.tags.constBegin(); it != a.tags.constEnd(); ++it) {
            ++i;
            p << qMakePair(QStringLiteral("TagSpecification.1.Tag.%1.Key").arg(i), it.key())
              << qMakePair(QStringLiteral("TagSpecification.1.Tag.%1.Value").arg(i), it.value());
        }
    }
    const XmlNode r = _client(QStringLiteral("ec2")).call(QStringLiteral("RunInstances"), p);
    // Here the machines sit directly below the root, without the reservation level of
    // DescribeInstances.
    const QList<XmlNode> items = r.items(QStringLiteral("instancesSet"));
    if (items.isEmpty())
        throw LVXException(QStringLiteral("The cloud started no machine"));
    // The machine has usually just begun to start, so its state and address may change; ask
    // describe_instances() again for the final ones.
    return read_instance(items.first());
}

// Returns once EC2 accepts the request, not when the machine is running; the same holds for
// stopping, rebooting and terminating. The answer is dropped, and a refusal arrives as an
// AwsError.
void CloudApi::start_instance(const QString& id)
{
    _client(QStringLiteral("ec2")).call(QStringLiteral("StartInstances"), {{QStringLiteral("InstanceId.1"), id}});
}

void CloudApi::stop_instance(const QString& id)
{
    _client(QStringLiteral("ec2")).call(QStringLiteral("StopInstances"), {{QStringLiteral("InstanceId.1"), id}});
}

void CloudApi::reboot_instance(const QString& id)
{
    _client(QStringLiteral("ec2")).call(QStringLiteral("RebootInstances"), {{QStringLiteral("InstanceId.1"), id}});
}

// This cannot be undone, and a disk that run_instance() mapped with a size goes too.
void CloudApi::terminate_instance(const QString& id)
{
    _client(QStringLiteral("ec2")).call(QStringLiteral("TerminateInstances"), {{QStringLiteral("InstanceId.1"), id}});
}

// True only when both the machine's own check and that of its host report "ok". By default EC2
// lists only running machines here, so one that is pending or stopped has no entry and gives
// false, not an error.
bool CloudApi::instance_status_checks_passed(const QString& instance_id)
{
    const XmlNode r = _client(QStringLiteral("ec2")).call(QStringLiteral("DescribeInstanceStatus"),
                                                          {{QStringLiteral("InstanceId.1"), instance_id}});
    for (const XmlNode& st : r.items(QStringLiteral("instanceStatusSet")))
        if (st.text_at(QStringLiteral("instanceId")) == instance_id)
            return st.text_at(QStringLiteral("instanceStatus/status")) == QLatin1String("ok") &&
                   st.text_at(QStringLiteral("systemStatus/status")) == QLatin1String("ok");
    return false;
}

// The text arrives in base64. It is empty while EC2 has no output yet, which a caller cannot tell
// from a silent machine.
QString CloudApi::get_console_output(const QString& instance_id)
{
    const XmlNode r = _client(QStringLiteral("ec2")).call(QStringLiteral("GetConsoleOutput"),
                                                          {{QStringLiteral("InstanceId"), instance_id}});
    return QString::fromUtf8(QByteArray::fromBase64(r.text_at(QStringLiteral("output")).toLatin1()));
}

QList<InstanceTemplatePtr> CloudApi::describe_templates(bool is_public)
{
    const QString kind = is_public ? QStringLiteral("public") : QStringLiteral("development");
    const XmlNode r = _client(QStringLiteral("ec2")).call(
        QStringLiteral("DescribeImages"), {{QStringLiteral("Filter.1.Name"), QStringLiteral("tag:") + CloudTags::TEMPLATE},
                                           {QStringLiteral("Filter.1.Value.1"), kind},
                                           {QStringLiteral("Filter.2.Name"), QStringLiteral("state")},
                                           {QStringLiteral("Filter.2.Value.1"), QStringLiteral("available")}});
    QList<InstanceTemplatePtr> out;
    for (const XmlNode& img : r.items(QStringLiteral("imagesSet"))) {
        const auto tags = read_tags(img, QStringLiteral("tagSet"));
        if (tags.value(QString::fromLatin1(CloudTags::TEMPLATE)) != kind)
            continue; // a cloud that ignores the filter
        auto t = std::make_shared<InstanceTemplate>();
        t->image_id = img.text_at(QStringLiteral("imageId"));
        t->name = img.text_at(QStringLiteral("name"));
        // The image name stands in only when the tag is absent; a tag that is present but empty
        // stays empty.
        t->friendly_name = tags.value(QString::fromLatin1(CloudTags::FRIENDLY_NAME), t->name);
        // "True" and "TRUE" count as well; a missing tag means no GPU.
        t->is_gpu = tags.value(QString::fromLatin1(CloudTags::IS_GPU)).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
        t->is_public = is_public;
        t->created_date = QDateTime::fromString(img.text_at(QStringLiteral("creationDate")), Qt::ISODateWithMs);
        t->min_app_version = tags.value(QString::fromLatin1(CloudTags::MIN_APP_VERSION));
        t->rec_app_version = tags.value(QString::fromLatin1(CloudTags::REC_APP_VERSION));
        out << t;
    }
    // Newest first. The stable sort keeps the cloud's order for images with equal dates.
    std::stable_sort(out.begin(), out.end(),
                     [](const InstanceTemplatePtr& a, const InstanceTemplatePtr& b) { return a->created_date > b->created_date; });
    return out;
}

// Fetches all key pairs of the region and compares the prefix here, with case. An empty prefix
// matches every name.
QStringList CloudApi::describe_key_pairs(const QString& name_prefix)
{
    const XmlNode r = _client(QStringLiteral("ec2")).call(QStringLiteral("DescribeKeyPairs"));
    QStringList out;
    for (const XmlNode& k : r.items(QStringLiteral("keySet"))) {
        const QString name = k.text_at(QStringLiteral("keyName"));
        if (name.startsWith(name_prefix))
            out << name;
    }
    return out;
}

// EC2 hands out the private key in this answer only, so the caller has to store the result at
// once.
QString CloudApi::create_key_pair(const QString& name)
{
    const XmlNode r =
        _client(QStringLiteral("ec2")).call(QStringLiteral("CreateKeyPair"), {{QStringLiteral("KeyName"), name}});
    const QString key = r.text_at(QStringLiteral("keyMaterial"));
    if (key.isEmpty())
        throw LVXException(QStringLiteral("The cloud made key pair %1 without giving its private key").arg(name));
    return key;
}

void CloudApi::delete_key_pair(const QString& name)
{
    _client(QStringLiteral("ec2")).call(QStringLiteral("DeleteKeyPair"), {{QStringLiteral("KeyName"), name}});
}

// Sent without a user name, the action describes the user whose key signed the request.
CallerIdentity CloudApi::get_user()
{
    const XmlNode r = _client(QStringLiteral("iam")).call(QStringLiteral("GetUser"));
    // IAM and STS nest their data in a "...Result" element, which EC2 does not do. The reference
    // points into r, so r must stay alive while it is used.
    const XmlNode& u = r.at(QStringLiteral("GetUserResult/User"));
    return identity_from_arn(u.text_at(QStringLiteral("Arn")), u.text_at(QStringLiteral("UserId")));
}

// A name that is already taken comes back as an AwsError with the code "EntityAlreadyExists".
CallerIdentity CloudApi::create_user(const QString& user_name, const QMap<QString, QString>& tags)
{
    Params p{{QStringLiteral("UserName"), user_name}};
    int i = 0;
    for (auto it = tags.constBegin(); it != tags.constEnd(); ++it) {
        ++i;
        // IAM writes lists with a "member" part, as in Tags.member.1.Key, unlike EC2's
        // TagSpecification form.
        p << qMakePair(QStringLiteral("Tags.member.%1.Key").arg(i), it.key())
          << qMakePair(QStringLiteral("Tags.member.%1.Value").arg(i), it.value());
    }
    const XmlNode r = _client(QStringLiteral("iam")).call(QStringLiteral("CreateUser"), p);
    const XmlNode& u = r.at(QStringLiteral("CreateUserResult/User"));
    return identity_from_arn(u.text_at(QStringLiteral("Arn")), u.text_at(QStringLiteral("UserId")));
}

void CloudApi::attach_user_policy(const QString& user_name, const QString& policy_arn)
{
    _client(QStringLiteral("iam")).call(QStringLiteral("AttachUserPolicy"),
                                        {{QStringLiteral("UserName"), user_name}, {QStringLiteral("PolicyArn"), policy_arn}});
}

void CloudApi::detach_user_policy(const QString& user_name, const QString& policy_arn)
{
    _client(QStringLiteral("iam")).call(QStringLiteral("DetachUserPolicy"),
                                        {{QStringLiteral("UserName"), user_name}, {QStringLiteral("PolicyArn"), policy_arn}});
}

// Covers managed policies attached directly to the user. Inline policies and those that come
// through a group are not in this list.
QStringList CloudApi::list_attached_user_policies(const QString& user_name)
{
    const XmlNode r = _client(QStringLiteral("iam")).call(QStringLiteral("ListAttachedUserPolicies"),
                                                          {{QStringLiteral("UserName"), user_name}});
    QStringList out;
    for (const XmlNode& m : r.items(QStringLiteral("ListAttachedUserPoliciesResult/AttachedPolicies")))
        out << m.text_at(QStringLiteral("PolicyArn"));
    return out;
}

// Returns the key id first and the secret second. IAM shows the secret only in this answer;
// list_access_keys() can later give just the id.
QPair<QString, QString> CloudApi::create_access_key(const QString& user_name)
{
    const XmlNode r = _client(QStringLiteral("iam")).call(QStringLiteral("CreateAccessKey"),
                                                          {{QStringLiteral("UserName"), user_name}});
    const XmlNode& k = r.at(QStringLiteral("CreateAccessKeyResult/AccessKey"));
    return {k.text_at(QStringLiteral("AccessKeyId")), k.text_at(QStringLiteral("SecretAccessKey"))};
}

QStringList CloudApi::list_access_keys(const QString& user_name)
{
    const XmlNode r =
        _client(QStringLiteral("iam")).call(QStringLiteral("ListAccessKeys"), {{QStringLiteral("UserName"), user_name}});
    QStringList out;
    for (const XmlNode& m : r.items(QStringLiteral("ListAccessKeysResult/AccessKeyMetadata")))
        out << m.text_at(QStringLiteral("AccessKeyId"));
    return out;
}

void CloudApi::delete_access_key(const QString& user_name, const QString& access_key_id)
{
    _client(QStringLiteral("iam")).call(QStringLiteral("DeleteAccessKey"),
                                        {{QStringLiteral("UserName"), user_name}, {QStringLiteral("AccessKeyId"), access_key_id}});
}

// IAM refuses to delete a user that still has access keys or attached policies. Use
// list_access_keys() with delete_access_key(), and list_attached_user_policies() with
// detach_user_policy(), beforehand.
void CloudApi::delete_user(const QString& user_name)
{
    _client(QStringLiteral("iam")).call(QStringLiteral("DeleteUser"), {{QStringLiteral("UserName"), user_name}});
}

// Has three outcomes: none when the profile does not exist, an empty list when it exists without a
// role, and otherwise the role names. A caller can thus tell whether to create the profile or only
// complete it.
std::optional<QStringList> CloudApi::get_instance_profile_roles(const QString& profile_name)
{
    try {
        const XmlNode r = _client(QStringLiteral("iam")).call(QStringLiteral("GetInstanceProfile"),
                                                              {{QStringLiteral("InstanceProfileName"), profile_name}});
        QStringList roles;
        for (const XmlNode& m : r.items(QStringLiteral("GetInstanceProfileResult/InstanceProfile/Roles")))
            roles << m.text_at(QStringLiteral("RoleName"));
        return roles;
    } catch (const AwsError& e) {
        // Only this code means absence. Any other refusal, such as a denied permission, is passed
        // on so that it is not taken for a missing profile.
        if (e.code == QLatin1String("NoSuchEntity"))
            return std::nullopt;
        throw;
    }
}

void CloudApi::create_machine_role(const QString& role_name)
{
    // The trust policy says who may take on the role, here EC2 machines. It grants no rights by
    // itself; those come from attach_role_policy(). The two literals join into one JSON text
    // without a break.
    const QString trust = QStringLiteral(
        R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"Service":"ec2.amazonaws.com"},)"
        R"("Action":"sts:AssumeRole"}]})");
    _client(QStringLiteral("iam")).call(QStringLiteral("CreateRole"), {{QStringLiteral("RoleName"), role_name},
                                                                      {QStringLiteral("AssumeRolePolicyDocument"), trust}});
}

void CloudApi::attach_role_policy(const QString& role_name, const QString& policy_arn)
{
    _client(QStringLiteral("iam")).call(QStringLiteral("AttachRolePolicy"),
                                        {{QStringLiteral("RoleName"), role_name}, {QStringLiteral("PolicyArn"), policy_arn}});
}

// A new profile holds no role and gives its machines no rights until
// add_role_to_instance_profile() has run.
void CloudApi::create_instance_profile(const QString& profile_name)
{
    _client(QStringLiteral("iam")).call(QStringLiteral("CreateInstanceProfile"),
                                        {{QStringLiteral("InstanceProfileName"), profile_name}});
}

// Profile and role must both exist by now. IAM allows one role in a profile, so adding another is
// refused.
void CloudApi::add_role_to_instance_profile(const QString& profile_name, const QString& role_name)
{
    _client(QStringLiteral("iam")).call(QStringLiteral("AddRoleToInstanceProfile"),
                                        {{QStringLiteral("InstanceProfileName"), profile_name},
                                         {QStringLiteral("RoleName"), role_name}});
}

// Takes the account from its own field, not from the ARN. STS answers this for any valid
// credentials, while get_user() needs an IAM permission.
CallerIdentity CloudApi::get_caller_identity()
{
    const XmlNode r = _client(QStringLiteral("sts")).call(QStringLiteral("GetCallerIdentity"));
    const XmlNode& c = r.at(QStringLiteral("GetCallerIdentityResult"));
    return CallerIdentity{c.text_at(QStringLiteral("Account")), c.text_at(QStringLiteral("Arn")),
                          c.text_at(QStringLiteral("UserId"))};
}

// Trades the long-term keys and a current MFA code for temporary keys. The session token belongs
// with the new key pair, and requests signed with the pair alone are refused.
SessionCredentials CloudApi::get_session_token(const QString& serial_number, const QString& token_code, int duration_secs)
{
    const XmlNode r = _client(QStringLiteral("sts")).call(
        QStringLiteral("GetSessionToken"), {{QStringLiteral("SerialNumber"), serial_number},
                                            {QStringLiteral("TokenCode"), token_code},
                                            {QStringLiteral("DurationSeconds"), QString::number(duration_secs)}});
    const XmlNode& c = r.at(QStringLiteral("GetSessionTokenResult/Credentials"));
    SessionCredentials s{c.text_at(QStringLiteral("AccessKeyId")), c.text_at(QStringLiteral("SecretAccessKey")),
                         c.text_at(QStringLiteral("SessionToken")),
                         QDateTime::fromString(c.text_at(QStringLiteral("Expiration")), Qt::ISODateWithMs)};
    // Any of the three missing makes the session unusable, so it fails here and not at the first
    // call made with it. The expiry is not checked: if absent, it is an invalid QDateTime.
    if (s.access_key_id.isEmpty() || s.secret_access_key.isEmpty() || s.session_token.isEmpty())
        throw LVXException(QStringLiteral("The cloud's session token answer is incomplete"));
    return s;
}

} // namespace lumivorexcore::aws
