/*
 * Turns one named action and its parameters into a signed POST and hands back the answer as a tree
 * of XmlNode. Credentials are settled first, from an auth record or from the INI files of a
 * profile, and stay fixed in the client. A call then encodes the parameters, signs them, waits in
 * a local event loop and parses the body. Failures split in two: AwsError carries a status and
 * code that the cloud answered with, while a plain LVXException means that no usable answer came.
 * Apart from the environment and the profile files, calls share no changeable state.
 */
#include "lumivorexcore/cloud/aws/AwsClient.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QXmlStreamReader>

#include <map>

namespace lumivorexcore::aws {

namespace {

// One shared node lets child() and at() return references even when nothing matches, so lookups
// can be chained without null checks.
const XmlNode& empty_node()
{
    static const XmlNode n;
    return n;
}

QString api_version(const QString& service)
{
    if (service == QLatin1String("ec2"))
        return QStringLiteral("2016-11-15");
    if (service == QLatin1String("iam"))
        return QStringLiteral("2010-05-08");
    if (service == QLatin1String("sts"))
        return QStringLiteral("2011-06-15");
    // An unknown service stops here, before anything is signed or sent.
    throw LVXException(QStringLiteral("Unknown cloud service: %1").arg(service));
}

// The region a service's requests are signed for: IAM is global.
QString signing_region(const QString& service, const QString& region)
{
    // The endpoint may ignore the region, but the signature may not: an IAM call made for
    // eu-west-1 is still signed for us-east-1.
    return service == QLatin1String("iam") ? QStringLiteral("us-east-1") : region;
}

QString aws_home_file(const QString& name)
{
    // Each file has its own override variable; any name other than "credentials" uses the one for
    // the config file.
    const QString env = name == QLatin1String("credentials") ? qEnvironmentVariable("AWS_SHARED_CREDENTIALS_FILE")
                                                              : qEnvironmentVariable("AWS_CONFIG_FILE");
    if (!env.isEmpty())
        return env;
    return QDir(QDir::homePath()).filePath(QStringLiteral(".aws/") + name);
}

// Sections of an INI file of the cloud's tools: name → key → value.
std::map<QString, QMap<QString, QString>> read_ini(const QString& path)
{
    // A file that cannot be opened gives an empty map, so a missing file looks the same as one
    // without profiles.
    std::map<QString, QMap<QString, QString>> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return out;
    QString section;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2).trimmed();
            // The bare lookup creates the section, so a profile without a single key still shows
            // up in profile_names().
            out[section];
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        // Only the first '=' splits the line, so a value such as a token ending in "==" stays
        // whole. A line with no key, or one ahead of the first section, is dropped. When a key
        // repeats within a section, the later value wins.
        if (eq > 0 && !section.isEmpty())
            out[section].insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return out;
}

} // namespace

const XmlNode& XmlNode::child(const QString& n) const
{
    for (const auto& c : children)
        if (c.name == n)
            return c;
    return empty_node();
}

// Follows the first child of each name and never backtracks: for "a/b", a second "a" is not tried
// when the first has no "b". An empty path gives the node itself. The reference points into this
// tree, so the tree must outlive it.
const XmlNode& XmlNode::at(const QString& path) const
{
    const XmlNode* cur = this;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        cur = &cur->child(part);
        if (cur->is_empty())
            return empty_node();
    }
    return *cur;
}

QList<XmlNode> XmlNode::items(const QString& path) const
{
    QList<XmlNode> out;
    for (const auto& c : at(path).children)
        if (c.name == QLatin1String("item") || c.name == QLatin1String("member"))
            out << c;
    return out;
}

// Searches depth first in document order, so a match nested in an early child comes before a
// direct child further on. The pointer is valid only while this tree lives unchanged.
const XmlNode* XmlNode::find(const QString& n) const
{
    for (const auto& c : children) {
        if (c.name == n)
            return &c;
        if (const XmlNode* d = c.find(n))
            return d;
    }
    return nullptr;
}

// Keeps the open elements on a stack. For <a><b>x</b></a>, "b" is taken off at its end tag and
// moved into the children of "a"; "a" then leaves the stack empty and becomes the root. Names are
// stored without their namespace prefix.
XmlNode XmlNode::parse(const QByteArray& xml)
{
    QXmlStreamReader r(xml);
    QList<XmlNode> stack;
    XmlNode root;
    bool have_root = false;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            XmlNode n;
            n.name = r.name().toString();
            stack << n;
        } else if (r.isCharacters() && !stack.isEmpty()) {
            // The reader may deliver one text in several runs, so they are appended here and
            // trimmed only at the end tag.
            stack.last().text += r.text().toString();
        } else if (r.isEndElement() && !stack.isEmpty()) {
            XmlNode n = stack.takeLast();
            n.text = n.text.trimmed();
            if (stack.isEmpty()) {
                root = std::move(n);
                have_root = true;
            } else {
                stack.last().children << std::move(n);
            }
        }
    }
    // atEnd() also turns true on an error, so a truncated document ends the loop and is caught
    // here, as is a body with no element.
    if (r.hasError() || !have_root)
        throw LVXException(QStringLiteral("The cloud's answer is not readable XML: %1").arg(r.errorString()));
    return root;
}

// The base class is built before the members, so code_ is still intact for the message when it is
// later moved into code. With an empty code the message stands alone.
AwsError::AwsError(int status, QString code_, const QString& message)
    : LVXException(code_.isEmpty() ? message : QStringLiteral("%1: %2").arg(code_, message)), http_status(status),
      code(std::move(code_))
{
}

bool AwsError::is_access_denied() const
{
    return code == QLatin1String("AccessDenied") || code == QLatin1String("UnauthorizedOperation") ||
           code == QLatin1String("AccessDeniedException");
}

bool AwsError::is_expired_token() const
{
    // EC2 answers a request signed with an expired token as an expired request.
    return code == QLatin1String("ExpiredToken") || code == QLatin1String("ExpiredTokenException") ||
           (signed_with_session_token && code == QLatin1String("RequestExpired"));
}

AwsClient::AwsClient(QString service_, QString region_, AwsCredentials credentials)
    : service(std::move(service_)), region(std::move(region_)), _credentials(std::move(credentials))
{
}

QUrl AwsClient::endpoint(const QString& service, const QString& region)
{
    QString url = qEnvironmentVariable("LUMIVOREX_AWS_ENDPOINT_URL");
    if (url.isEmpty()) {
        if (service == QLatin1String("iam"))
            url = QStringLiteral("https://iam.amazonaws.com/");
        else
            url = QStringLiteral("https://{service}.{region}.amazonaws.com/");
    }
    url.replace(QLatin1String("{service}"), service).replace(QLatin1String("{region}"), region);
    return QUrl(url);
}

int AwsClient::timeout_secs()
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue("LUMIVOREX_AWS_TIMEOUT_SECS", &ok);
    // Unset, non-numeric, zero and negative values all fall back to 30.
    return ok && v > 0 ? v : 30;
}

QMap<QString, QString> AwsClient::read_profile(const QString& profile_name)
{
    const QString name = profile_name.isEmpty() ? QStringLiteral("default") : profile_name;
    QMap<QString, QString> out;
    const auto creds = read_ini(aws_home_file(QStringLiteral("credentials")));
    if (const auto it = creds.find(name); it != creds.end())
        out = it->second;
    const auto conf = read_ini(aws_home_file(QStringLiteral("config")));
    // The config file titles its sections "profile dev" but leaves "default" bare; the plain name
    // is tried as a second choice.
    auto it = conf.find(name == QLatin1String("default") ? name : QStringLiteral("profile ") + name);
    if (it == conf.end())
        it = conf.find(name);
    // Config only fills in keys that the credentials file did not give, so a key present in both
    // keeps the credentials value.
    if (it != conf.end())
        for (auto kv = it->second.constBegin(); kv != it->second.constEnd(); ++kv)
            if (!out.contains(kv.key()))
                out.insert(kv.key(), kv.value());
    return out;
}

QStringList AwsClient::profile_names()
{
    QStringList out;
    for (const auto& s : read_ini(aws_home_file(QStringLiteral("credentials"))))
        out << s.first;
    for (const auto& s : read_ini(aws_home_file(QStringLiteral("config")))) {
        QString n = s.first;
        // "profile " is 8 characters long, so "profile dev" is listed as "dev" and merges with a
        // "dev" from the credentials file.
        if (n.startsWith(QLatin1String("profile ")))
            n = n.mid(8).trimmed();
        out << n;
    }
    out.removeDuplicates();
    out.sort();
    return out;
}

AwsCredentials AwsClient::resolve_credentials(const CloudAuth& auth)
{
    // Keys are taken as a set from one source. If the record lacks either half of the pair,
    // everything in it, session token included, is replaced by the profile's values.
    AwsCredentials c{auth.aws_access_key_id, auth.aws_secret_access_key, auth.aws_session_token};
    if (c.is_complete())
        return c;
    if (!auth.aws_profile.isEmpty()) {
        const auto p = read_profile(auth.aws_profile);
        c = AwsCredentials{p.value(QStringLiteral("aws_access_key_id")), p.value(QStringLiteral("aws_secret_access_key")),
                           p.value(QStringLiteral("aws_session_token"))};
        if (c.is_complete())
            return c;
        throw LVXException(
            QStringLiteral("The cloud profile \"%1\" has no access key and secret key").arg(auth.aws_profile));
    }
    throw LVXException(QStringLiteral("No cloud credentials: enter an access key and a secret key or choose a profile"));
}

XmlNode AwsClient::call(const QString& action, const Params& params) const
{
    Params all = params;
    all << qMakePair(QStringLiteral("Action"), action) << qMakePair(QStringLiteral("Version"), api_version(service));
    // These exact bytes are both hashed for the signature and sent as the body, so they must not
    // be encoded again in between.
    const QByteArray body = canonical_query(all);
    const QUrl url = endpoint(service, region);
    if (!url.isValid() || url.host().isEmpty())
        throw LVXException(QStringLiteral("The cloud endpoint is not a valid address: %1").arg(url.toString()));

    QByteArray host = url.host().toUtf8();
    if (url.port() > 0)
        host += ':' + QByteArray::number(url.port());
    HeaderList headers{{"host", host}, {"content-type", "application/x-www-form-urlencoded; charset=utf-8"}};
    const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    // The query argument is empty because the parameters travel in the body.
    sign_request("POST", path.isEmpty() ? "/" : path, {}, headers, body, signing_region(service, region), service,
                 _credentials, QDateTime::currentDateTimeUtc());

    QNetworkAccessManager nam;
    QNetworkRequest req(url);
    // Qt writes the Host header itself from the URL; it was in the list only to be signed.
    for (const auto& h : headers)
        if (h.first != "host")
            req.setRawHeader(h.first, h.second);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QNetworkReply* reply = nam.post(req, body);
    // Connecting after post() loses nothing, as finished is delivered through the event loop,
    // which is not yet running.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeout_secs() * 1000);
    loop.exec();
    // Either signal ends the loop; an unfinished reply means that the timer fired first.
    if (!reply->isFinished()) {
        reply->abort();
        reply->deleteLater();
        throw LVXException(QStringLiteral("The cloud did not answer %1 within %2 seconds").arg(action).arg(timeout_secs()));
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray answer = reply->readAll();
    const QString net_error = reply->errorString();
    // Qt also reports HTTP refusals as network errors, so the status decides: it is 0 only when no
    // HTTP answer arrived, and a 403 goes on to be parsed.
    const bool transport_failed = status == 0;
    reply->deleteLater();
    if (transport_failed)
        throw LVXException(QStringLiteral("Cannot reach the cloud at %1: %2").arg(url.host(), net_error));

    XmlNode root;
    try {
        root = XmlNode::parse(answer);
    } catch (const LVXException&) {
        // A refusal with an unreadable body, such as a proxy's HTML page, still becomes an
        // AwsError, with an empty code that matches none of its checks.
        if (status >= 400)
            throw AwsError(status, QString(), QStringLiteral("The cloud refused %1 (HTTP %2)").arg(action).arg(status));
        throw;
    }
    // EC2 wraps errors in "Response" and IAM and STS in "ErrorResponse", at different depths,
    // hence the search by name with find(). A successful root is named after its action, for
    // example "RunInstancesResponse".
    if (status >= 400 || root.name == QLatin1String("ErrorResponse") || root.name == QLatin1String("Response")) {
        const XmlNode* code = root.find(QStringLiteral("Code"));
        const XmlNode* msg = root.find(QStringLiteral("Message"));
        AwsError e(status, code ? code->text : QString(),
                   msg ? msg->text : QStringLiteral("The cloud refused %1 (HTTP %2)").arg(action).arg(status));
        // is_expired_token() needs this to tell a "RequestExpired" caused by a session token from
        // one for long-term keys.
        e.signed_with_session_token = !_credentials.session_token.isEmpty();
        throw e;
    }
    return root;
}

} // namespace lumivorexcore::aws
