#pragma once
// A blocking client of the cloud's query APIs (EC2, IAM, STS): form-encoded
// POST requests signed with Signature V4, XML answers. Usable from any thread
// (each call runs its own event loop); never logs a secret.
#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/aws/AwsSigV4.h"
#include "lumivorexcore/result/Err.h"

#include <QList>
#include <QMap>
#include <QStringList>
#include <QPair>
#include <QString>
#include <QUrl>

namespace lumivorexcore::aws {

// One element of an XML answer.
struct XmlNode {
    QString name; // local name
    QString text; // the element's own text, trimmed
    QList<XmlNode> children;

    // The first child of that name (empty node when none).
    const XmlNode& child(const QString& name) const;
    // The first descendant along "a/b/c" (empty node when none).
    const XmlNode& at(const QString& path) const;
    QString text_at(const QString& path) const { return at(path).text; }
    // The children named "item" or "member" of the element at `path`.
    QList<XmlNode> items(const QString& path) const;
    // The first element of that name anywhere below, or none.
    const XmlNode* find(const QString& name) const;
    bool is_empty() const { return name.isEmpty(); }

    static XmlNode parse(const QByteArray& xml); // throws LVXException when malformed
};

// A failure the cloud answered with.
class AwsError : public LVXException {
public:
    AwsError(int http_status, QString code, const QString& message);
    const int http_status;
    const QString code; // e.g. "AuthFailure", "AccessDenied", "EntityAlreadyExists"
    // The refused request was signed with a session token.
    bool signed_with_session_token = false;
    bool is_access_denied() const;
    // The session token the request was signed with has run out: a new one
    // (for an MFA sign-in, a new code) is needed.
    bool is_expired_token() const;
};

using Params = QList<QPair<QString, QString>>;

class AwsClient {
public:
    // `service`: "ec2", "iam" or "sts".
    AwsClient(QString service, QString region, AwsCredentials credentials);

    // Calls one action and returns the answer's root element. Raises AwsError
    // for an error answer and LVXException when the cloud cannot be reached.
    XmlNode call(const QString& action, const Params& params = {}) const;

    // The endpoint of a service in a region: $LUMIVOREX_AWS_ENDPOINT_URL when
    // set (it may hold "{service}" and "{region}"), otherwise the cloud's own.
    static QUrl endpoint(const QString& service, const QString& region);
    // The credentials of an auth record: its keys (and session token), else
    // the keys of its named profile in ~/.aws/credentials (or ~/.aws/config).
    // Raises LVXException when neither gives a complete key pair.
    static AwsCredentials resolve_credentials(const CloudAuth& auth);
    // The values of a profile: section "[name]" of ~/.aws/credentials and
    // "[profile name]" (or "[default]") of ~/.aws/config, the former first.
    static QMap<QString, QString> read_profile(const QString& profile_name);
    // The profiles named in both files, sorted, without repeats.
    static QStringList profile_names();
    // Seconds a call may take: 30, or $LUMIVOREX_AWS_TIMEOUT_SECS.
    static int timeout_secs();

    const QString service;
    const QString region;

private:
    AwsCredentials _credentials;
};

} // namespace lumivorexcore::aws
