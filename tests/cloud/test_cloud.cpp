// The engine's cloud layer against the fake cloud on loopback: the request
// signature (also checked by the cloud's own CLI against the same fake),
// credentials from typed keys and local profiles, MFA session tokens, cloud
// users, key pairs, node certificates and files, and the node life cycle on
// machines that are node agents of this host; a node's services (which
// listen on the node's loopback) reached through its agent's connection.
#include "FakeAws.h"
#include "TunnelSignIn.h"

#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/CloudInstances.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/cloud/InstanceFilesManager.h"
#include "lumivorexcore/cloud/InstanceTemplate.h"
#include "lumivorexcore/cloud/KeyPairManager.h"
#include "lumivorexcore/cloud/NodeIdentity.h"
#include "lumivorexcore/cloud/SSLSessionManager.h"
#include "lumivorexcore/cloud/SecurityTokenManager.h"
#include "lumivorexcore/cloud/UserManager.h"
#include "lumivorexcore/cloud/aws/AwsClient.h"
#include "lumivorexcore/cloud/aws/CloudApi.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/UserNodeConf.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/FileRequests.h"
#include "lumivorexcore/node/NodeServices.h"
#include "lumivorexcore/node/NodeSocketSetup.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/tunnel/AgentPipe.h"
#include "lumivorexcore/tunnel/TCPTunnelManager.h"

#include <QDir>
#include <QDirIterator>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

using namespace lumivorexcore;

namespace {

const QString kAccount = QStringLiteral("123456789012");
const QString kAdminKey = QStringLiteral("AKIAADMIN0000000");
const QString kAdminSecret = QStringLiteral("admin+secret/0123456789abcdefghij");
const QString kPlainKey = QStringLiteral("AKIAPLAIN0000000");
const QString kPlainSecret = QStringLiteral("plain-secret-0123456789abcdefghij");
const QString kMfa = QStringLiteral("arn:aws:iam::123456789012:mfa/admin");
const QString kMfaCode = QStringLiteral("246810");

QJsonObject fake_state()
{
    auto image = [](const char* id, const char* name, const char* date, const char* kind, bool gpu) {
        return QJsonObject{{"image_id", id},
                           {"name", name},
                           {"creation_date", date},
                           {"tags", QJsonObject{{"lvx:template", kind},
                                                {"lvx:friendly_name", QStringLiteral("Friendly %1").arg(name)},
                                                {"lvx:is_gpu", gpu ? "true" : "false"},
                                                {"lvx:min_app_version", "1.0.0"},
                                                {"lvx:rec_app_version", "1.2.0"}}}};
    };
    return QJsonObject{
        {"account_id", kAccount},
        {"users", QJsonArray{QJsonObject{{"name", "admin"},
                                         {"access_key", kAdminKey},
                                         {"secret_key", kAdminSecret},
                                         {"admin", true},
                                         {"mfa_serial", kMfa},
                                         {"mfa_code", kMfaCode}},
                             QJsonObject{{"name", "plain"}, {"access_key", kPlainKey}, {"secret_key", kPlainSecret}}}},
        {"images", QJsonArray{image("ami-old", "node-old", "2026-01-01T00:00:00.000Z", "public", false),
                              image("ami-new", "node-new", "2026-06-01T00:00:00.000Z", "public", false),
                              image("ami-gpu", "node-gpu", "2026-03-01T00:00:00.000Z", "public", true),
                              image("ami-dev", "node-dev", "2026-07-01T00:00:00.000Z", "development", false)}}};
}

AWSCloudAuth keys(const QString& id, const QString& secret)
{
    AWSCloudAuth a;
    a.aws_access_key_id = id;
    a.aws_secret_access_key = secret;
    return a;
}

AWSCloudAuth admin() { return keys(kAdminKey, kAdminSecret); }

CloudRegionDef region() { return *CloudRegions::find_by_name(QStringLiteral("eu-west-1")); }

void write_text(const QString& path, const QString& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
}

QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The file's POSIX mode bits.
int mode(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// Checks a certificate with OpenSSL's own command: "OK" or its complaint.
QString openssl_verify(const QString& ca_pem, const QString& cert_pem, const QStringList& extra)
{
    QTemporaryDir dir;
    write_text(dir.filePath(QStringLiteral("ca.pem")), ca_pem);
    write_text(dir.filePath(QStringLiteral("cert.pem")), cert_pem);
    QProcess p;
    p.start(QStringLiteral("openssl"), QStringList{QStringLiteral("verify"), QStringLiteral("-CAfile"),
                                                   dir.filePath(QStringLiteral("ca.pem"))} +
                                           extra + QStringList{dir.filePath(QStringLiteral("cert.pem"))});
    p.waitForFinished(20000);
    return p.exitCode() == 0 ? QStringLiteral("OK") : QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

// Launches a node as the console does: with its launch package, and its
// certificates and key pair filed here.
LaunchNodeResult launch_with_package(APIManager& api, CloudManager& cm, const QString& name, const QString& keys_dir)
{
    const KeyPairInfo kp = KeyPairManager(keys_dir).get_latest_key_pair_name_and_path(region(), admin(), QStringLiteral("admin"));
    const SSLPackage ssl = SSLSessionManager().get_final_package();
    CloudInstanceConfig::Args a;
    a.launch_instance_settings = CloudInstanceConfig::make_launch_settings(ssl.ca_cert, user_node_conf_glbl().get_conf_text());
    a.key_pair_name = kp.key_pair_name;
    a.name = name;
    a.instance_template = cm.list_current_instance_templates(region(), admin(), true).first();
    auto config = std::make_shared<CloudInstanceConfig>(a);
    InstanceFilesManager().save_certificates(config->uuid, ssl.srv_root_ca_pem, ssl.app_user_pem, kp.key_file_path);
    return api.launch_node(region(), admin(), CloudInstances::find(QStringLiteral("m5.large")), config, QStringLiteral("admin"));
}

// What came back on one local connection: the bytes, and whether it ended.
struct Received {
    QByteArray bytes;
    bool ended = false;
    int status() const
    {
        const int eol = bytes.indexOf("\r\n");
        return eol < 0 ? 0 : bytes.left(eol).split(' ').value(1).toInt();
    }
    QByteArray body() const
    {
        const int end = bytes.indexOf("\r\n\r\n");
        return end < 0 ? QByteArray() : bytes.mid(end + 4);
    }
};

// Sends `request` on a new connection to the loopback port and collects the
// answer until the peer closes (or `done` holds); the event loop runs
// meanwhile, so services in this thread answer.
Received exchange(int port, const QByteArray& request, int timeout_ms = 60000,
                  std::function<bool(const QByteArray&)> done = {})
{
    QTcpSocket s;
    Received r;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!QTest::qWaitFor([&s] { return s.state() == QAbstractSocket::ConnectedState; }, 5000))
        return r;
    s.write(request);
    QTest::qWaitFor(
        [&] {
            r.bytes += s.readAll();
            return s.state() == QAbstractSocket::UnconnectedState || (done && done(r.bytes));
        },
        timeout_ms);
    r.bytes += s.readAll();
    r.ended = s.state() == QAbstractSocket::UnconnectedState;
    return r;
}

QByteArray get(const QByteArray& target, const QByteArray& extra = {})
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}

// A workflow file as code export writes it, with `n` tasks in a chain.
void write_chain_workflow(const QString& node_root, const QString& dag_id, int n)
{
    QString code = QStringLiteral("import datetime\nfrom airflow import DAG\nfrom airflow.operators.python import "
                                  "PythonOperator\n\nwith DAG(dag_id='%1', start_date=datetime.datetime(2024, 1, 1), "
                                  "schedule=None) as dag:\n")
                       .arg(dag_id);
    QStringList vars;
    for (int i = 0; i < n; ++i) {
        code += QStringLiteral("    t_%1 = PythonOperator(task_id='step_%1', python_callable=print)\n").arg(i);
        vars << QStringLiteral("t_%1").arg(i);
    }
    code += QStringLiteral("    ") + vars.join(QStringLiteral(" >> ")) + QLatin1Char('\n');
    write_text(node_root + QStringLiteral("/generated_code/") + dag_id + QLatin1Char('/') + dag_id +
                   QStringLiteral("_dag.py"),
               code);
}

// A stand-in service on loopback: answers every HTTP request with its body
// (and the request's head in "X-Head"), and after a request for an upgrade
// answers "101 Switching Protocols" and echoes every byte as it comes. It
// keeps every head it received.
class EchoService : public QTcpServer {
public:
    EchoService()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                auto buf = std::make_shared<QByteArray>();
                auto raw = std::make_shared<bool>(false);
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                connect(s, &QTcpSocket::readyRead, s, [this, s, buf, raw] {
                    if (*raw) {
                        s->write(s->readAll());
                        return;
                    }
                    buf->append(s->readAll());
                    const int end = buf->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    const QByteArray head = buf->left(end);
                    if (head.toLower().contains("\r\nupgrade: websocket")) {
                        heads << head;
                        *raw = true;
                        s->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
                        s->write(buf->mid(end + 4));
                        buf->clear();
                        return;
                    }
                    qint64 length = 0;
                    for (const QByteArray& line : head.split('\n'))
                        if (line.toLower().startsWith("content-length:"))
                            length = line.mid(15).trimmed().toLongLong();
                    if (buf->size() < end + 4 + length)
                        return;
                    heads << head;
                    const QByteArray body = buf->mid(end + 4, int(length));
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
                             "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    s->disconnectFromHost();
                });
            }
        });
        listen(QHostAddress::LocalHost, 0);
    }
    QList<QByteArray> heads;
};

QByteArray random_bytes(int n)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator gen(42);
    for (char& c : b)
        c = char(gen.bounded(256));
    return b;
}

// Every file below `root` that holds `secret`.
QStringList files_holding(const QString& root, const QByteArray& secret)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.size() < 16 * 1024 * 1024 && f.open(QIODevice::ReadOnly) && f.readAll().contains(secret))
            out << f.fileName();
    }
    return out;
}

class NoQuestions : public SdkInteraction {
public:
    bool yes_no_question(const QString&, bool default_yes) override { return default_yes; }
};

} // namespace

class TestCloud : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeAws> fake;
    // The node whose services the tunnel cases use, launched once.
    std::shared_ptr<CloudManager> services_cm;
    std::unique_ptr<APIManager> services_api;
    std::unique_ptr<TCPTunnelManager> tunnels;
    CloudNodePtr services_nd;
    QTemporaryDir services_keys;

    CloudNodePtr services_node()
    {
        if (services_nd)
            return services_nd;
        services_cm = std::make_shared<CloudManager>(std::make_shared<NoQuestions>());
        services_api = std::make_unique<APIManager>(services_cm);
        tunnels = std::make_unique<TCPTunnelManager>(false);
        const LaunchNodeResult launched =
            launch_with_package(*services_api, *services_cm, QStringLiteral("Services node"), services_keys.path());
        if (!launched.op_result.success || !services_api->wait_until_node_to_be_ready(
                                               region(), admin(), launched.node->instance_id, QStringLiteral("admin")))
            return nullptr;
        services_nd = launched.node;
        return services_nd;
    }

    // Writes (0: removes) the port a service of the node publishes.
    void publish_port(const CloudNodePtr& node, const QString& kind, int port)
    {
        const QString file = node_services::state_dir(fake->machine_dir(node->instance_id) + QStringLiteral("/home"), kind) +
                             QStringLiteral("/service.port");
        if (port == 0)
            QFile::remove(file);
        else
            write_text(file, QString::number(port));
    }

private slots:
    void initTestCase()
    {
        qputenv("LUMIVOREX_NODE_READY_TIMEOUT_SECS", "60");
        fake = std::make_unique<FakeAws>(fake_state());
        QVERIFY2(fake->started(), qPrintable(fake->error()));
    }
    void cleanupTestCase()
    {
        tunnels.reset();
        services_api.reset();
        fake.reset();
    }
    void init()
    {
        CloudConfManager::clear_security_tokens();
        QDir(fake->home() + QStringLiteral("/.aws")).removeRecursively();
    }

    // A published example of the signature: IAM ListUsers, 2015-08-30.
    void signature_matches_published_example()
    {
        const QDateTime t = QDateTime(QDate(2015, 8, 30), QTime(12, 36, 0), Qt::UTC);
        aws::HeaderList headers{{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                                {"Host", "iam.amazonaws.com"},
                                {"X-Amz-Date", "20150830T123600Z"}};
        const QByteArray canon =
            aws::canonical_request("GET", "/", "Action=ListUsers&Version=2010-05-08", headers, QByteArray());
        const QByteArray sts = aws::string_to_sign(canon, t, QStringLiteral("us-east-1"), QStringLiteral("iam"));
        QCOMPARE(aws::signature(QStringLiteral("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"), sts, t,
                                QStringLiteral("us-east-1"), QStringLiteral("iam")),
                 QByteArray("5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"));
        QCOMPARE(aws::uri_encode("a b/c~d*"), QByteArray("a%20b%2Fc~d%2A"));
    }

    // The cloud's own CLI and this client speak to the same fake: its
    // signature check and answers are those of the real wire format.
    void cloud_cli_and_client_agree_on_the_wire_format()
    {
        if (!QFile::exists(QStringLiteral("/usr/bin/aws")))
            QSKIP("the cloud CLI (awscli) is not installed");
        QProcess cli;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("AWS_ACCESS_KEY_ID"), kPlainKey);
        env.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), kPlainSecret);
        env.insert(QStringLiteral("AWS_DEFAULT_REGION"), QStringLiteral("eu-west-1"));
        env.insert(QStringLiteral("HOME"), fake->home());
        cli.setProcessEnvironment(env);
        const QStringList base{QStringLiteral("--endpoint-url"), fake->endpoint(), QStringLiteral("--output"),
                               QStringLiteral("json")};
        cli.start(QStringLiteral("/usr/bin/aws"), base + QStringList{QStringLiteral("sts"), QStringLiteral("get-caller-identity")});
        QVERIFY(cli.waitForFinished(120000));
        QCOMPARE(cli.exitCode(), 0);
        const QJsonObject who = QJsonDocument::fromJson(cli.readAllStandardOutput()).object();
        QCOMPARE(who.value("Account").toString(), kAccount);

        cli.start(QStringLiteral("/usr/bin/aws"),
                  base + QStringList{QStringLiteral("ec2"), QStringLiteral("describe-images"), QStringLiteral("--filters"),
                                     QStringLiteral("Name=tag:lvx:template,Values=public")});
        QVERIFY(cli.waitForFinished(120000));
        QCOMPARE(cli.exitCode(), 0);
        QStringList cli_ids;
        for (const auto& v : QJsonDocument::fromJson(cli.readAllStandardOutput()).object().value("Images").toArray())
            cli_ids << v.toObject().value("ImageId").toString();
        cli_ids.sort();

        aws::CloudApi api(region(), keys(kPlainKey, kPlainSecret));
        QCOMPARE(api.get_caller_identity().account, kAccount);
        QStringList ours;
        for (const auto& t : api.describe_templates(true))
            ours << t->image_id;
        ours.sort();
        QCOMPARE(ours, cli_ids);

        // A wrong secret is refused for the CLI and for this client alike.
        env.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), QStringLiteral("not-the-secret"));
        cli.setProcessEnvironment(env);
        cli.start(QStringLiteral("/usr/bin/aws"), base + QStringList{QStringLiteral("ec2"), QStringLiteral("describe-instances")});
        QVERIFY(cli.waitForFinished(120000));
        QVERIFY(cli.exitCode() != 0);
        QVERIFY(cli.readAllStandardError().contains("SignatureDoesNotMatch"));
    }

    void refused_requests_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("code");
        QTest::newRow("wrong secret") << kPlainKey << QStringLiteral("wrong") << QStringLiteral("SignatureDoesNotMatch");
        QTest::newRow("unknown key") << QStringLiteral("AKIANOBODY000000") << kPlainSecret << QStringLiteral("InvalidClientTokenId");
    }
    void refused_requests()
    {
        QFETCH(QString, key);
        QFETCH(QString, secret);
        QFETCH(QString, code);
        aws::CloudApi api(region(), keys(key, secret));
        try {
            api.describe_instances();
            QFAIL("the fake accepted a bad request");
        } catch (const aws::AwsError& e) {
            QCOMPARE(e.code, code);
        }
    }

    void unreachable_cloud_is_a_clear_error()
    {
        const QByteArray saved = qgetenv("LUMIVOREX_AWS_ENDPOINT_URL");
        qputenv("LUMIVOREX_AWS_ENDPOINT_URL", "http://127.0.0.1:1/");
        UserManager users;
        const CloudUserResult r = users.who_am_i(region(), admin());
        qputenv("LUMIVOREX_AWS_ENDPOINT_URL", saved);
        QVERIFY(r.op_result.error);
        QVERIFY2(r.op_result.msg.contains(QStringLiteral("Cannot reach the cloud")), qPrintable(r.op_result.msg));
    }

    void profiles_from_the_users_aws_files()
    {
        write_text(fake->home() + QStringLiteral("/.aws/credentials"),
                   QStringLiteral("[default]\naws_access_key_id = %1\naws_secret_access_key = %2\n"
                                  "[empty]\n").arg(kPlainKey, kPlainSecret));
        write_text(fake->home() + QStringLiteral("/.aws/config"),
                   QStringLiteral("[default]\nregion = eu-west-1\n[profile empty]\nregion = us-east-2\n"
                                  "[profile other]\nregion = eu-west-2\n"));
        QCOMPARE(CloudConfManager::list_profiles(),
                 (QStringList{QStringLiteral("default"), QStringLiteral("empty"), QStringLiteral("other")}));

        const CloudConfPtr conf = CloudConfManager::from_profile(QStringLiteral("default"));
        QVERIFY(conf->is_ready());
        QCOMPARE(conf->cloud_region_name(), QStringLiteral("eu-west-1"));
        QCOMPARE(conf->cloud_auth().aws_profile, QStringLiteral("default"));
        QVERIFY(conf->cloud_auth().aws_secret_access_key.isEmpty()); // stays in the profile
        UserManager users;
        const CloudUserResult who = users.who_am_i(region(), conf->cloud_auth());
        QVERIFY2(who.op_result.success, qPrintable(who.op_result.msg));
        QCOMPARE(who.user->username, QStringLiteral("plain"));
        QCOMPARE(who.user->account_id, kAccount);

        // A profile naming no region takes the region of the environment, as
        // the cloud's tools do; without one it has none, and it can still
        // sign requests.
        write_text(fake->home() + QStringLiteral("/.aws/credentials"),
                   QStringLiteral("[default]\naws_access_key_id = %1\naws_secret_access_key = %2\n"
                                  "[empty]\n[keys-only]\naws_access_key_id = %1\naws_secret_access_key = %2\n")
                       .arg(kPlainKey, kPlainSecret));
        const QByteArray saved_region = qgetenv("AWS_REGION"), saved_default = qgetenv("AWS_DEFAULT_REGION");
        qunsetenv("AWS_REGION");
        qunsetenv("AWS_DEFAULT_REGION");
        const CloudConfPtr no_region = CloudConfManager::from_profile(QStringLiteral("keys-only"));
        qputenv("AWS_DEFAULT_REGION", "eu-west-2");
        const CloudConfPtr env_region = CloudConfManager::from_profile(QStringLiteral("keys-only"));
        const CloudConfPtr own_region = CloudConfManager::from_profile(QStringLiteral("default"));
        qputenv("AWS_REGION", saved_region);
        qputenv("AWS_DEFAULT_REGION", saved_default);
        if (saved_region.isNull())
            qunsetenv("AWS_REGION");
        if (saved_default.isNull())
            qunsetenv("AWS_DEFAULT_REGION");
        QCOMPARE(no_region->cloud_region_name(), QString());
        QVERIFY(no_region->is_ready());
        QCOMPARE(env_region->cloud_region_name(), QStringLiteral("eu-west-2"));
        QCOMPARE(own_region->cloud_region_name(), QStringLiteral("eu-west-1"));

        // A profile without credentials is not ready: nothing can be signed with it.
        QVERIFY(!CloudConfManager::from_profile(QStringLiteral("empty"))->is_ready());
        QVERIFY(!CloudConfManager::from_profile(QStringLiteral("other"))->is_ready());
        QVERIFY(!CloudConfManager::from_profile(QStringLiteral("missing"))->is_ready());
    }

    void mfa_session_token()
    {
        SecurityTokenManager mgr;
        const SecurityTokenResult wrong = mgr.get_security_token(admin(), kMfa, QStringLiteral("000000"));
        QVERIFY(wrong.op_result.error);
        QVERIFY(!wrong.security_token);
        QVERIFY(wrong.op_result.msg.contains(QStringLiteral("MultiFactorAuthentication")));

        LogCapture log;
        const SecurityTokenResult ok = mgr.get_security_token(admin(), kMfa, kMfaCode);
        QVERIFY2(ok.op_result.success, qPrintable(ok.op_result.msg));
        QVERIFY(ok.security_token && !ok.security_token->is_expired());
        CloudConfManager::save_security_token(kMfa, *ok.security_token);

        CloudConf::Args a;
        a.cloud_region_name = QStringLiteral("eu-west-1");
        a.access_key = kAdminKey;
        a.secret_key = kAdminSecret;
        a.mfa_device = kMfa;
        const CloudConf conf(a);
        const CloudAuth auth = conf.cloud_auth();
        QCOMPARE(auth.aws_session_token, ok.security_token->session_token);
        aws::CloudApi api(region(), auth);
        QCOMPARE(api.get_caller_identity().account, kAccount);
        for (const QString& secret : {ok.security_token->secret_access_key, ok.security_token->session_token, kMfaCode})
            QVERIFY(!log.text().contains(secret));

        // An expired token is refused by the cloud.
        fake->control(QStringLiteral("expire-tokens"));
        try {
            aws::CloudApi(region(), auth).describe_instances();
            QFAIL("an expired token was accepted");
        } catch (const aws::AwsError& e) {
            QCOMPARE(e.code, QStringLiteral("ExpiredToken"));
        }
    }

    void who_am_i_and_user_creation()
    {
        UserManager users;
        const CloudUserResult me = users.who_am_i(region(), admin());
        QVERIFY(me.op_result.success);
        QCOMPARE(me.user->username, QStringLiteral("admin"));

        LogCapture log;
        const CloudUserResult created = users.create_lvx_user(region(), admin(), QStringLiteral("carol"),
                                                              QStringLiteral("carol@example.com"), true);
        QVERIFY2(created.op_result.success, qPrintable(created.op_result.msg));
        QCOMPARE(created.user->account_id, kAccount);
        const CloudUserAuthResult key = users.create_user_auth(region(), admin(), QStringLiteral("carol"));
        QVERIFY2(key.op_result.success, qPrintable(key.op_result.msg));
        QVERIFY(!log.text().contains(key.auth.aws_secret_access_key));
        // The new key works.
        const CloudUserResult carol = users.who_am_i(region(), key.auth);
        QVERIFY(carol.op_result.success);
        QCOMPARE(carol.user->username, QStringLiteral("carol"));

        // A taken name is an error that says so.
        const CloudUserResult again = users.create_lvx_user(region(), admin(), QStringLiteral("carol"), {}, false);
        QVERIFY(again.op_result.error);
        QVERIFY(again.op_result.msg.contains(QStringLiteral("EntityAlreadyExists")));

        // A user without the rights is told so with ACCESS_DENIED.
        const CloudUserResult denied =
            users.create_lvx_user(region(), keys(kPlainKey, kPlainSecret), QStringLiteral("dave"), {}, false);
        QCOMPARE(denied.op_result.error_code, OPResultErrorCode::ACCESS_DENIED);

        // Removal takes the keys and policies first.
        QVERIFY(users.delete_lvx_user(region(), admin(), QStringLiteral("carol")).success);
        QVERIFY(users.who_am_i(region(), key.auth).op_result.error);
    }

    void key_pairs_are_private_and_reused()
    {
        QTemporaryDir dir;
        KeyPairManager mgr(dir.filePath(QStringLiteral("keys")));
        const KeyPairInfo first = mgr.get_latest_key_pair_name_and_path(region(), admin(), QStringLiteral("admin"));
        QVERIFY(first.created);
        QVERIFY(first.key_pair_name.startsWith(QStringLiteral("lvx-admin-eu-west-1-")));
        QCOMPARE(mode(first.key_file_path), 0600);
        QCOMPARE(mode(mgr.key_pairs_dir), 0700);
        const KeyPairInfo second = mgr.get_latest_key_pair_name_and_path(region(), admin(), QStringLiteral("admin"));
        QVERIFY(!second.created);
        QCOMPARE(second.key_pair_name, first.key_pair_name);
        // A pair whose private key is not here is not used.
        QFile::remove(first.key_file_path);
        const KeyPairInfo third = mgr.get_latest_key_pair_name_and_path(region(), admin(), QStringLiteral("admin"));
        QVERIFY(third.created);
        QVERIFY(third.key_pair_name != first.key_pair_name);
    }

    void node_certificates_chain_to_the_nodes_own_ca()
    {
        SSLSessionManager mgr;
        const SSLPackage p = mgr.get_final_package();
        const QSslCertificate ca(p.ca_cert.toLatin1());
        const auto user_certs = QSslCertificate::fromData(p.app_user_pem.toLatin1());
        QVERIFY(!ca.isNull());
        QCOMPARE(user_certs.size(), 1);
        QCOMPARE(p.srv_root_ca_pem, p.ca_cert);
        QCOMPARE(openssl_verify(p.ca_cert, p.app_user_pem, {QStringLiteral("-purpose"), QStringLiteral("sslclient")}),
                 QStringLiteral("OK"));
        // The user certificate is no server certificate.
        QVERIFY(openssl_verify(p.ca_cert, p.app_user_pem, {QStringLiteral("-purpose"), QStringLiteral("sslserver")}) !=
                QStringLiteral("OK"));
        QVERIFY(p.app_user_pem.contains(QLatin1String("PRIVATE KEY")));
        QVERIFY(!p.ca_cert.contains(QLatin1String("PRIVATE KEY")));
        // Every package has a CA of its own.
        const SSLPackage other = mgr.get_final_package();
        QVERIFY(openssl_verify(other.ca_cert, p.app_user_pem, {}) != QStringLiteral("OK"));

        // What a node makes for itself: a server certificate and its key.
        const ServerIdentity srv = SSLSessionManager::make_server_identity();
        QCOMPARE(openssl_verify(srv.cert_pem, srv.cert_pem, {QStringLiteral("-purpose"), QStringLiteral("sslserver")}),
                 QStringLiteral("OK"));
        QVERIFY(!QSslKey(srv.key_pem.toLatin1(), QSsl::Ec).isNull());
        QCOMPARE(NodeIdentity::certificate_sha256(srv.cert_pem.toLatin1()),
                 QString::fromLatin1(QSslCertificate(srv.cert_pem.toLatin1()).digest(QCryptographicHash::Sha256).toHex()));
        QVERIFY(SSLSessionManager::make_server_identity().cert_pem != srv.cert_pem);
    }

    // What the node prints on its console between its markers, as the
    // cloud's console output gives it back.
    void node_identity_from_console_data()
    {
        QTest::addColumn<QString>("console");
        QTest::addColumn<QString>("fingerprint"); // "" none yet, "!" refused
        QTest::addColumn<int>("host_keys");
        const QString fp(64, QLatin1Char('a'));
        const QString other(64, QLatin1Char('b'));
        const QString key = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample");
        const QString block = NodeIdentity{fp, {key, QStringLiteral("ecdsa-sha2-nistp256 AAAAE2Vj")}}.to_console_text();
        QTest::newRow("nothing printed yet") << QStringLiteral("[    0.000] Linux version\n") << QString() << 0;
        QTest::newRow("one block") << QStringLiteral("boot\n") + block + QStringLiteral("login:") << fp << 2;
        QTest::newRow("cut off before its end") << block.left(block.size() - 10) << QString() << 0;
        QTest::newRow("carriage returns and other lines inside")
            << QString(block).replace(QStringLiteral("\n"), QStringLiteral("\r\n"))
                   .replace(key, QStringLiteral("[   3.2] eth0: link up\r\n") + key)
            << fp << 2;
        QTest::newRow("printed at every boot") << block + QStringLiteral("reboot\n") + block << fp << 2;
        QTest::newRow("upper case with colons")
            << QStringLiteral("%1\ntls-sha256 %2\n%3\n")
                   .arg(QLatin1String(NodeIdentity::BEGIN_MARKER),
                        QString(fp.toUpper()).replace(QRegularExpression(QStringLiteral("(..)(?!$)")), QStringLiteral("\\1:")),
                        QLatin1String(NodeIdentity::END_MARKER))
            << fp << 0;
        QTest::newRow("two identities") << block + NodeIdentity{other, {key}}.to_console_text() << QStringLiteral("!") << 0;
        QTest::newRow("malformed fingerprint") << NodeIdentity{QStringLiteral("abc"), {}}.to_console_text()
                                               << QStringLiteral("!") << 0;
    }
    void node_identity_from_console()
    {
        QFETCH(QString, console);
        QFETCH(QString, fingerprint);
        QFETCH(int, host_keys);
        if (fingerprint == QLatin1String("!")) {
            QVERIFY_EXCEPTION_THROWN(NodeIdentity::from_console_output(console), LVXException);
            return;
        }
        const std::optional<NodeIdentity> id = NodeIdentity::from_console_output(console);
        QCOMPARE(bool(id), !fingerprint.isEmpty());
        if (id) {
            QCOMPARE(id->tls_sha256, fingerprint);
            QCOMPARE(id->ssh_host_keys.size(), host_keys);
        }
    }

    void instance_files()
    {
        QTemporaryDir dir;
        InstanceFilesManager files(dir.filePath(QStringLiteral("instances")));
        const QString uuid = QStringLiteral("0f0e-11");
        const QString key_path = dir.filePath(QStringLiteral("my keys/it's.pem"));
        files.save_certificates(uuid, QStringLiteral("CA"), QStringLiteral("USER+KEY"), key_path);
        QVERIFY(files.has_certificates(uuid));
        QCOMPARE(mode(files.app_user_pem_path(uuid)), 0600);
        QCOMPARE(mode(files.node_dir(uuid)), 0700);
        QCOMPARE(files.key_pair_path(uuid), key_path);
        QVERIFY(files.node_tls_sha256(uuid).isEmpty());
        files.save_node_identity(uuid, NodeIdentity{QString(64, QLatin1Char('c')),
                                                    {QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample")}});
        QCOMPARE(files.node_tls_sha256(uuid), QString(64, QLatin1Char('c')));
        QCOMPARE(mode(files.known_hosts_path(uuid)), 0600);
        // A host key that could smuggle options or more lines into the
        // known-hosts file is refused, and nothing is written.
        for (const QString& bad : {QStringLiteral("ssh-ed25519 AAAA\n* ssh-rsa BBBB"),
                                   QStringLiteral("cert-authority ssh-ed25519 AAAA"), QStringLiteral("ssh-ed25519")})
            QVERIFY_EXCEPTION_THROWN(files.save_node_identity(uuid, NodeIdentity{QString(64, QLatin1Char('d')), {bad}}),
                                     LVXException);
        QCOMPARE(files.node_tls_sha256(uuid), QString(64, QLatin1Char('c')));
        const QString script = files.save_ssh_connection_file(uuid, QStringLiteral("127.0.0.9"));
        QFile f(script);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        QVERIFY(text.contains(QStringLiteral("StrictHostKeyChecking=yes")));
        QVERIFY(text.contains(QStringLiteral("UserKnownHostsFile='%1'").arg(files.known_hosts_path(uuid))));
        QVERIFY(text.contains(QStringLiteral("'%1'").arg(QString(key_path).replace("'", "'\\''"))));
        // The script parses: the shell sees the key path as one word.
        QProcess sh;
        sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-n"), script});
        QVERIFY(sh.waitForFinished(10000));
        QCOMPARE(sh.exitCode(), 0);

        QVERIFY_EXCEPTION_THROWN(files.save_ssh_connection_file(uuid, QStringLiteral("host; rm -rf ~")), LVXException);
        QVERIFY_EXCEPTION_THROWN(files.node_dir(QStringLiteral("../escape")), LVXException);
    }

    void templates_newest_first()
    {
        auto cm = std::make_shared<CloudManager>(std::make_shared<NoQuestions>());
        const auto pub = cm->list_current_instance_templates(region(), admin(), true);
        QStringList ids;
        for (const auto& t : pub)
            ids << t->image_id;
        QCOMPARE(ids, (QStringList{QStringLiteral("ami-new"), QStringLiteral("ami-gpu"), QStringLiteral("ami-old")}));
        QVERIFY(pub.at(1)->is_gpu);
        QCOMPARE(pub.at(0)->friendly_name, QStringLiteral("Friendly node-new"));
        QCOMPARE(pub.at(0)->rec_app_version, QStringLiteral("1.2.0"));
        const auto dev = cm->list_current_instance_templates(region(), admin(), false);
        QCOMPARE(dev.size(), 1);
        QCOMPARE(dev.first()->image_id, QStringLiteral("ami-dev"));
    }

    void catalogue_filters()
    {
        QStringList general;
        for (const auto& t : CloudInstances::filter(CloudInstanceFamily::GENERAL_PURPOSE, QStringLiteral("eu-west-1"), false))
            general << t->instance_type;
        QVERIFY(general.contains(QStringLiteral("m5.large")));
        QVERIFY(!general.contains(QStringLiteral("t3.micro")));
        QVERIFY(CloudInstances::filter(CloudInstanceFamily::GENERAL_PURPOSE, QStringLiteral("eu-west-1"), true).size() >
                general.size());
        for (const auto& t : CloudInstances::filter(CloudInstanceFamily::GPU, QStringLiteral("sa-east-1"), true))
            QVERIFY(t->gpu_cores > 0 && !t->instance_type.startsWith(QStringLiteral("p3.")));
        QCOMPARE(CloudInstanceFamily::to_list().size(), 4);
    }

    // The node settings of the launch package: -1 and 0 are "off", less is refused.
    void auto_shut_down_minutes_data()
    {
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QString>("text");
        QTest::newRow("minutes") << 45 << QStringLiteral("auto_shut_down_minutes = 45");
        QTest::newRow("off") << -1 << QStringLiteral("auto_shut_down_minutes = off");
        QTest::newRow("zero") << 0 << QStringLiteral("auto_shut_down_minutes = off");
        QTest::newRow("refused") << -5 << QString();
    }
    void auto_shut_down_minutes()
    {
        QFETCH(int, minutes);
        QFETCH(QString, text);
        UserNodeConf conf;
        conf.set_user_settings__auto_shut_down_minutes(30);
        if (text.isEmpty()) {
            QVERIFY_EXCEPTION_THROWN(conf.set_user_settings__auto_shut_down_minutes(minutes), std::invalid_argument);
            QCOMPARE(conf.user_settings__auto_shut_down_minutes(), 30);
            return;
        }
        conf.set_user_settings__auto_shut_down_minutes(minutes);
        QVERIFY(conf.get_conf_text().contains(text));
    }

    // Launch, wait, list, stop, start, reboot and terminate a node whose
    // machine is a node agent of this host.
    void node_life_cycle()
    {
        auto cm = std::make_shared<CloudManager>(std::make_shared<NoQuestions>());
        APIManager api(cm);
        LogCapture log;
        const auto templates = cm->list_current_instance_templates(region(), admin(), true);
        QTemporaryDir keys_dir;
        const KeyPairInfo kp = KeyPairManager(keys_dir.path()).get_latest_key_pair_name_and_path(region(), admin(), QStringLiteral("admin"));
        const SSLPackage ssl = SSLSessionManager().get_final_package();
        CloudInstanceConfig::Args a;
        a.launch_instance_settings =
            CloudInstanceConfig::make_launch_settings(ssl.ca_cert, user_node_conf_glbl().get_conf_text());
        a.disk_size = 120;
        a.key_pair_name = kp.key_pair_name;
        a.name = QStringLiteral("Node 5");
        a.instance_template = templates.first();
        auto config = std::make_shared<CloudInstanceConfig>(a);
        // The node's certificates are filed here, as the launch does.
        InstanceFilesManager().save_certificates(config->uuid, ssl.srv_root_ca_pem, ssl.app_user_pem, kp.key_file_path);
        const LaunchNodeResult launched = api.launch_node(region(), admin(), CloudInstances::find(QStringLiteral("m5.large")),
                                                          config, QStringLiteral("admin"), false);
        QVERIFY2(launched.op_result.success, qPrintable(launched.op_result.msg));
        QCOMPARE(launched.node->name, QStringLiteral("Node 5"));
        QCOMPARE(launched.node->uuid, config->uuid);
        QCOMPARE(cm->find_node_by_instance_id(launched.node->instance_id), launched.node);
        const QString id = launched.node->instance_id;

        // The instance's user data, as the cloud received it, holds no secret.
        const QByteArray user_data = QByteArray::fromBase64(fake->control(QStringLiteral("state"))
                                                                 .value("instances").toObject()
                                                                 .value(id).toObject()
                                                                 .value("user_data_b64").toString().toLatin1());
        QVERIFY(user_data.contains("BEGIN CERTIFICATE"));
        QVERIFY(!user_data.contains("PRIVATE KEY"));
        QVERIFY(!user_data.contains(ssl.app_user_pem.section(QLatin1String("-----BEGIN PRIVATE KEY-----"), 1).left(40).toLatin1()));

        QVERIFY(api.wait_until_node_to_be_ready(region(), admin(), id, QStringLiteral("admin")));
        QVERIFY(launched.node->ready());
        QCOMPARE(launched.node->state(), NodeState(NodeState::RUNNING));

        // The node's certificate and SSH host key are pinned from what the
        // node printed on its console.
        InstanceFilesManager files;
        const QString machine = fake->machine_dir(id);
        QCOMPARE(files.node_tls_sha256(config->uuid),
                 NodeIdentity::certificate_sha256(read_file(machine + QStringLiteral("/agent/tls/srv.crt"))));
        const QString host_key = QString::fromLatin1(read_file(machine + QStringLiteral("/ssh/ssh_host_ed25519_key.pub")))
                                     .section(QLatin1Char(' '), 0, 1);
        QVERIFY(host_key.startsWith(QStringLiteral("ssh-ed25519 AAAA")));
        QCOMPARE(QString::fromLatin1(read_file(files.known_hosts_path(config->uuid))),
                 QStringLiteral("* ") + host_key + QLatin1Char('\n'));
        QVERIFY(QString::fromLatin1(read_file(files.save_ssh_connection_file(config->uuid, launched.node->dns_address())))
                    .contains(files.known_hosts_path(config->uuid)));

        // A worker on the node, over TLS with the filed certificates.
        const CreateWorkerResult worker = api.create_worker(launched.node);
        QVERIFY2(worker.op_result.success, qPrintable(worker.op_result.msg));
        const ViewLogsResult logs = api.view_logs(launched.node, 0);
        QVERIFY2(logs.op_result.success, qPrintable(logs.op_result.msg));
        QVERIFY(logs.audit_log_text.contains(QStringLiteral("Agent started")));
        QVERIFY(api.kill_worker(launched.node, worker.worker_id).success);

        // Without the user certificate the node refuses the connection; a
        // client with another node's certificates cannot connect either.
        {
            const SSLPackage foreign = SSLSessionManager().get_final_package();
            InstanceFilesManager().save_certificates(config->uuid, foreign.srv_root_ca_pem, foreign.app_user_pem,
                                                     kp.key_file_path);
            APIManager stranger(cm);
            QVERIFY(!stranger.refresh_memory_stat(launched.node).success);
            InstanceFilesManager().save_certificates(config->uuid, ssl.srv_root_ca_pem, ssl.app_user_pem, kp.key_file_path);
            QVERIFY(stranger.refresh_memory_stat(launched.node).success);
        }

        // A node that does not show the pinned certificate is refused.
        {
            const QString pinned = files.node_tls_sha256(config->uuid);
            QFile pin_file(files.tls_sha256_path(config->uuid));
            QVERIFY(pin_file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            pin_file.write(QByteArray(64, 'e'));
            pin_file.close();
            APIManager stranger(cm);
            const OPResult refused = stranger.refresh_memory_stat(launched.node);
            QVERIFY(!refused.success);
            QVERIFY2(refused.msg.contains(QStringLiteral("certificate")), qPrintable(refused.msg));
            QVERIFY(pin_file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            pin_file.write(pinned.toLatin1());
            pin_file.close();
            QVERIFY(stranger.refresh_memory_stat(launched.node).success);
        }

        // A fresh manager finds the node in the cloud's list.
        auto cm2 = std::make_shared<CloudManager>(std::make_shared<NoQuestions>());
        cm2->refresh_node_list(region(), admin(), QStringLiteral("admin"));
        QCOMPARE(cm2->node_list().size(), 1);
        QCOMPARE(cm2->node_list().first()->name, QStringLiteral("Node 5"));
        QCOMPARE(cm2->node_list().first()->uuid, config->uuid);
        QCOMPARE(cm2->node_list().first()->instance_type_def->instance_type, QStringLiteral("m5.large"));
        cm2->refresh_node_list(region(), admin(), QStringLiteral("someone-else"));
        QVERIFY(cm2->node_list().isEmpty());

        api.stop_node(region(), admin(), id);
        QVERIFY(!launched.node->ready());
        QTRY_VERIFY_WITH_TIMEOUT((cm->refresh_node_list(region(), admin(), QStringLiteral("admin")),
                                  launched.node->state() == NodeState::STOPPED), 20000);
        api.start_node(region(), admin(), id, true, false);
        QCOMPARE(launched.node->state(), NodeState(NodeState::RUNNING));
        QVERIFY(api.wait_until_node_to_be_ready(region(), admin(), id, QStringLiteral("admin"), 0.0));
        api.start_node(region(), admin(), id, false, true); // reboot
        QVERIFY(!launched.node->ready());
        QVERIFY(api.wait_until_node_to_be_ready(region(), admin(), id, QStringLiteral("admin"), 0.0));

        // Another machine at the node's address, with a key of its own (here:
        // the node made a new one), does not get ready: its certificate is
        // not the pinned one.
        QVERIFY(QDir(machine + QStringLiteral("/agent/tls")).removeRecursively());
        api.start_node(region(), admin(), id, false, true);
        qputenv("LUMIVOREX_NODE_READY_TIMEOUT_SECS", "5");
        const bool impostor_ready = api.wait_until_node_to_be_ready(region(), admin(), id, QStringLiteral("admin"), 0.0);
        qputenv("LUMIVOREX_NODE_READY_TIMEOUT_SECS", "60");
        QVERIFY(!impostor_ready);
        QVERIFY(!launched.node->ready());
        QVERIFY(NodeIdentity::certificate_sha256(read_file(machine + QStringLiteral("/agent/tls/srv.crt"))) !=
                files.node_tls_sha256(config->uuid));

        api.terminate_node(region(), admin(), id);
        QVERIFY(!api.wait_until_node_to_be_ready(region(), admin(), id, QStringLiteral("admin")));
        QTRY_VERIFY_WITH_TIMEOUT((cm->refresh_node_list(region(), admin(), QStringLiteral("admin")),
                                  cm->node_list().isEmpty()), 20000);

        // The user key never went into a log line.
        QVERIFY(!log.text().contains(ssl.app_user_pem.section(QLatin1String("-----BEGIN PRIVATE KEY-----"), 1).left(40)));
    }

    // The user files of one node are copied to another; a file of the same
    // path on the target is replaced; a private folder stays private.
    void replicate_between_two_nodes()
    {
        auto cm = std::make_shared<CloudManager>(std::make_shared<NoQuestions>());
        APIManager api(cm);
        const auto templates = cm->list_current_instance_templates(region(), admin(), true);
        QTemporaryDir keys_dir;
        auto launch = [&](const QString& name) -> CloudNodePtr {
            const LaunchNodeResult r = launch_with_package(api, *cm, name, keys_dir.path());
            return r.op_result.success ? r.node : nullptr;
        };
        const CloudNodePtr source = launch(QStringLiteral("Source"));
        const CloudNodePtr target = launch(QStringLiteral("Target"));
        QVERIFY(source && target);
        QVERIFY(api.wait_until_node_to_be_ready(region(), admin(), source->instance_id, QStringLiteral("admin")));
        QVERIFY(api.wait_until_node_to_be_ready(region(), admin(), target->instance_id, QStringLiteral("admin")));

        auto write = [&](const CloudNodePtr& node, const QString& path, const QByteArray& data,
                         std::optional<std::vector<int>> folder_modes = std::nullopt) {
            const CreateWorkerResult w = api.create_worker(node);
            QVERIFY(w.op_result.success);
            WriteFileChunkRequest req;
            req.node_path = path;
            req.is_last = true;
            req.binary = data;
            req.folder_modes = folder_modes;
            QVERIFY(api.get_op_result(req, w.webs_client).success);
            api.kill_worker(node, w.worker_id);
        };
        write(source, QStringLiteral("/home/ubuntu/data/a.csv"), "x,y\n1,2\n");
        write(target, QStringLiteral("/home/ubuntu/data/a.csv"), "old");
        write(source, QStringLiteral("/home/ubuntu/keys/deep/id"), "secret", std::vector<int>{0700, 0700});
        const OPResult r = api.replicate_node(source, target);
        QVERIFY2(r.success, qPrintable(r.msgs()));
        const CreateWorkerResult w = api.create_worker(target);
        GetFileStatusRequest status;
        status.node_path_list = QStringList{"/home/ubuntu/keys", "/home/ubuntu/keys/deep"};
        const auto folders = std::dynamic_pointer_cast<GetFileStatusResponse>(api.get_response(status, w.webs_client));
        QVERIFY(folders && folders->op_result.success && folders->file_status_list.size() == 2);
        for (const FileStatus& s : folders->file_status_list)
            QCOMPARE(s.file_mode, 0700);
        ReadFileChunkRequest read;
        read.node_path = QStringLiteral("/home/ubuntu/data/a.csv");
        const ApiResponsePtr got = api.get_response(read, w.webs_client);
        QVERIFY(got->op_result.success);
        QCOMPARE(got->binary, QByteArray("x,y\n1,2\n"));
        api.kill_worker(target, w.worker_id);
        QVERIFY(api.replicate_node(source, source).error);
        api.terminate_node(region(), admin(), source->instance_id);
        api.terminate_node(region(), admin(), target->instance_id);
    }

    // The instance profile of the user's nodes is made once, with a role the
    // machines may take on, and found afterwards; credentials without the
    // rights get none.
    void instance_profile_found_or_made()
    {
        UserManager users;
        QCOMPARE(users.get_my_instance_profile(region(), admin()), std::optional<QString>(QStringLiteral("lvx-node-admin")));
        QCOMPARE(users.get_my_instance_profile(region(), admin()), std::optional<QString>(QStringLiteral("lvx-node-admin")));
        const QJsonObject state = fake->control(QStringLiteral("state"));
        QCOMPARE(state.value("instance_profiles").toObject().value("lvx-node-admin").toArray(),
                 QJsonArray{QStringLiteral("lvx-node-admin")});
        const QJsonObject role = state.value("roles").toObject().value("lvx-node-admin").toObject();
        QCOMPARE(role.value("trust").toObject().value("Statement").toArray().first().toObject()
                     .value("Principal").toObject().value("Service").toString(),
                 QStringLiteral("ec2.amazonaws.com"));
        QCOMPARE(role.value("policies").toArray().size(), 1);
        int made = 0;
        for (const auto& entry : state.value("log").toArray())
            made += entry.toObject().value("action").toString() == QLatin1String("CreateInstanceProfile");
        QCOMPARE(made, 1);

        const std::optional<QString> denied = users.get_my_instance_profile(region(), keys(kPlainKey, kPlainSecret));
        QVERIFY(!denied || denied->isEmpty());

        const QByteArray saved = qgetenv("LUMIVOREX_AWS_ENDPOINT_URL");
        qputenv("LUMIVOREX_AWS_ENDPOINT_URL", "http://127.0.0.1:1/");
        QVERIFY_EXCEPTION_THROWN(users.get_my_instance_profile(region(), admin()), LVXException);
        qputenv("LUMIVOREX_AWS_ENDPOINT_URL", saved);
    }

    // Waiting for the cloud's own status checks only when asked to.
    void wait_for_the_cloud_vendor_only_when_asked()
    {
        auto cm = std::make_shared<CloudManager>(std::make_shared<NoQuestions>());
        APIManager api(cm);
        QTemporaryDir keys_dir;
        const LaunchNodeResult launched = launch_with_package(api, *cm, QStringLiteral("Checked"), keys_dir.path());
        QVERIFY2(launched.op_result.success, qPrintable(launched.op_result.msg));
        const QString id = launched.node->instance_id;
        fake->control(QStringLiteral("checks-pending"));
        QVERIFY(api.wait_until_node_to_be_ready(region(), admin(), id, QStringLiteral("admin"), std::nullopt, false));
        qputenv("LUMIVOREX_NODE_READY_TIMEOUT_SECS", "4");
        const bool ready_while_checks_pending =
            api.wait_until_node_to_be_ready(region(), admin(), id, QStringLiteral("admin"), std::nullopt, true);
        qputenv("LUMIVOREX_NODE_READY_TIMEOUT_SECS", "60");
        QVERIFY(!ready_while_checks_pending);
        QVERIFY(!launched.node->ready());
        fake->control(QStringLiteral("checks-pending"), "off");
        QVERIFY(api.wait_until_node_to_be_ready(region(), admin(), id, QStringLiteral("admin"), std::nullopt, true));
        QVERIFY(launched.node->ready());
        api.terminate_node(region(), admin(), id);
    }

    // A node whose agent never answers is not ready: the wait ends false.
    // The pages of a cloud node's services through tunnels carried by its
    // agent: the workflow scheduler (a large graph page among them), the
    // model registry and, where jupyter-notebook is installed, the notebook
    // server with its token put in by the tunnel.
    void node_service_pages_data()
    {
        QTest::addColumn<QString>("svc");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("workflow list") << "airflow" << QByteArray("/") << 200 << QByteArray("long_flow");
        QTest::newRow("workflow api") << "airflow" << QByteArray("/api/v1/dags/long_flow") << 200
                                      << QByteArray("\"dag_id\":\"long_flow\"");
        QTest::newRow("workflow unknown") << "airflow" << QByteArray("/api/v1/dags/other") << 404 << QByteArray();
        QTest::newRow("workflow graph") << "airflow" << QByteArray("/dags/long_flow/graph") << 200
                                        << QByteArray("step_2999");
        QTest::newRow("registry") << "mlflow" << QByteArray("/") << 200 << QByteArray("Model registry");
        QTest::newRow("notebook") << "jupyter_lab" << QByteArray("/api/contents") << 200
                                  << QByteArray("generated_code");
        QTest::newRow("notebook paths") << "jupyter_lab" << QByteArray("/lab") << 302 << QByteArray();
    }
    void node_service_pages()
    {
        QFETCH(QString, svc);
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QByteArray, expected);
        if (svc == QLatin1String("jupyter_lab") && node_services::notebook_program().isEmpty())
            QSKIP("jupyter-notebook is not installed (scripts/packages.txt installs it)");
        const CloudNodePtr node = services_node();
        QVERIFY(node);
        write_chain_workflow(fake->machine_dir(node->instance_id) + QStringLiteral("/home"), QStringLiteral("long_flow"),
                             3000);
        LogCapture log;
        const std::optional<int> port =
            tunnels->get_or_start_known_service(svc, node, *services_api, false, true, std::nullopt);
        QVERIFY(port && *port > 0);
        QCOMPARE(exchange(*port, get(target)).status(), 403); // only for the workbench's pages
        // A notebook server that is still starting on a loaded machine may
        // close the first connections unanswered: up to three tries.
        Received r;
        for (int attempt = 0; attempt < 3 && r.status() == 0; ++attempt) {
            if (attempt > 0)
                QTest::qWait(2000);
            r = exchange(*port, get(target, tunnel_test::sign_in(*tunnels, *port)));
        }
        QVERIFY(r.ended);
        QCOMPARE(r.status(), status);
        QVERIFY2(r.body().contains(expected), r.bytes.left(300).constData());
        if (target.endsWith("/graph"))
            QVERIFY2(r.body().size() > 500 * 1000, QByteArray::number(r.body().size()).constData());
        if (status == 302) // to the notebook server's own page, signed in by the tunnel's token
            QVERIFY2(r.bytes.contains("\r\nLocation: /tree"), r.bytes.left(300).constData());
        // The same service again: the same tunnel.
        QCOMPARE(tunnels->get_or_start_known_service(svc, node, *services_api, false, true, std::nullopt), port);
        if (svc == QLatin1String("jupyter_lab")) {
            // The token reached the server through the pipe only.
            const QString dir = node_services::state_dir(fake->machine_dir(node->instance_id) + QStringLiteral("/home"),
                                                         QStringLiteral("notebook"));
            const QByteArray token =
                QJsonDocument::fromJson(read_file(dir + QStringLiteral("/service.conf"))).object().value("token").toString().toUtf8();
            QVERIFY(token.size() >= 32);
            QVERIFY(!log.text().contains(QString::fromLatin1(token)));
            QStringList leaks = files_holding(fake->machine_dir(node->instance_id), token);
            leaks.removeAll(dir + QStringLiteral("/service.conf"));
            for (const QString& f : leaks)
                QVERIFY2(f.startsWith(dir + QStringLiteral("/runtime/")), qPrintable(f));
            QVERIFY(files_holding(QString::fromLocal8Bit(qgetenv("LUMIVOREX_HOME")), token).isEmpty());
        }
    }

    // Bytes both ways through the agent's pipe, with a stand-in in place of
    // the node's workflow scheduler: a large upload echoed back, the access
    // header put into the request in place of the client's own, a web socket
    // upgrade after which bytes pass unchanged both ways; the header's token
    // in no log of the workbench or the node.
    void bytes_both_ways_through_the_agent()
    {
        const CloudNodePtr node = services_node();
        QVERIFY(node);
        EchoService service;
        QVERIFY(service.isListening());
        publish_port(node, QStringLiteral("workflow"), service.serverPort());
        const QByteArray secret = "Authorization: token 7f3c9e1a5b2d4c6e8f0a1b3c5d7e9f2a";
        LogCapture log;
        const int port = tunnels->start_agent_tunnel(node->instance_id, services_api->agent_endpoint(node),
                                                     QStringLiteral("airflow"), service.serverPort(), 0, secret);
        const QByteArray cookie = tunnel_test::sign_in(*tunnels, port);

        const QByteArray body = random_bytes(6 * 1024 * 1024);
        const Received up = exchange(port,
                                     "POST /upload HTTP/1.1\r\nHost: x\r\nAuthorization: token forged\r\n" + cookie +
                                     "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body,
                                     120000);
        QVERIFY(up.ended);
        QCOMPARE(up.status(), 200);
        QVERIFY2(up.body() == body, QByteArray::number(up.body().size()).constData());
        QCOMPARE(service.heads.size(), 1);
        QVERIFY(service.heads[0].contains("\r\n" + secret + "\r\n"));
        QVERIFY(!service.heads[0].contains("forged"));
        QVERIFY(!service.heads[0].contains("lvx_tunnel_"));

        // After the upgrade, even bytes that look like a request pass as they are.
        const QByteArray frames = "GET /x HTTP/1.1\r\nAuthorization: token mine\r\n\r\n" + random_bytes(300 * 1000);
        const QByteArray upgrade = "GET /socket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                                   cookie + "\r\n";
        const QByteArray answer_head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        const Received ws = exchange(port, upgrade + frames, 60000, [&](const QByteArray& got) {
            return got.size() >= answer_head.size() + frames.size();
        });
        QVERIFY(ws.bytes.startsWith(answer_head));
        QVERIFY(ws.bytes.mid(answer_head.size()) == frames);
        QCOMPARE(service.heads.size(), 2);
        QVERIFY(service.heads[1].contains("\r\n" + secret + "\r\n"));

        QVERIFY(!log.text().contains(QString::fromLatin1(secret.mid(21))));
        QVERIFY(files_holding(fake->machine_dir(node->instance_id), secret.mid(21)).isEmpty());
        QVERIFY(files_holding(QString::fromLocal8Bit(qgetenv("LUMIVOREX_HOME")), secret.mid(21)).isEmpty());
        tunnels->disconnect_all_tcp_tunnels(node->instance_id);
        publish_port(node, QStringLiteral("workflow"), 0);
    }

    // A tunnel to a cloud node's service lets in only the workbench's own
    // pages: without the secret, with a wrong one, from another origin
    // (HTTP and web socket) the client gets 403, no pipe opens and nothing
    // reaches the service; signed in as the web view is, it passes.
    void agent_tunnel_refuses_foreign_clients()
    {
        const CloudNodePtr node = services_node();
        QVERIFY(node);
        EchoService service;
        publish_port(node, QStringLiteral("workflow"), service.serverPort());
        const int port = tunnels->start_agent_tunnel(node->instance_id, services_api->agent_endpoint(node),
                                                     QStringLiteral("airflow"), service.serverPort(), 0,
                                                     "Authorization: token T");
        const QByteArray cookie = tunnel_test::sign_in(*tunnels, port);
        QVERIFY(!cookie.isEmpty());
        const QByteArray ws = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        const QByteArray own = "Origin: http://127.0.0.1:" + QByteArray::number(port) + "\r\n";
        const QList<QByteArray> refused{
            get("/api/v1/dags"),
            get("/", "Cookie: lvx_tunnel_" + QByteArray::number(port) + "=" + QByteArray(64, 'f') + "\r\n"),
            "POST /api HTTP/1.1\r\nHost: x\r\n" + cookie + "Origin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}",
            "GET /socket HTTP/1.1\r\nHost: x\r\n" + ws + own + "\r\n",
            "GET /socket HTTP/1.1\r\nHost: x\r\n" + ws + cookie + "Origin: http://evil.example\r\n\r\n"};
        for (const QByteArray& request : refused) {
            const Received r = exchange(port, request, 30000);
            QVERIFY(r.ended);
            QCOMPARE(r.status(), 403);
            QVERIFY(!r.bytes.toLower().contains("access-control-allow"));
        }
        QVERIFY(service.heads.isEmpty());
        const Received ok = exchange(port, get("/x", cookie + own), 30000);
        QCOMPARE(ok.status(), 200);
        QCOMPARE(service.heads.size(), 1);
        QVERIFY(service.heads[0].contains("\r\nAuthorization: token T"));
        QVERIFY(!service.heads[0].contains("lvx_tunnel_"));
        tunnels->disconnect_all_tcp_tunnels(node->instance_id);
        publish_port(node, QStringLiteral("workflow"), 0);
    }

    // What the agent refuses: a service it does not know, one that does not
    // run, a client whose pin does not match the node's certificate. Each is
    // a clear error at once, and a connection through such a tunnel gets a
    // "502" answer and ends.
    void refused_pipes_data()
    {
        QTest::addColumn<QString>("svc");
        QTest::addColumn<bool>("wrong_pin");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unknown service") << "ssh" << false << "Unknown node service 'ssh'";
        QTest::newRow("host and port") << "10.0.0.1:22" << false << "Unknown node service";
        QTest::newRow("not running") << "airflow" << false << "is not running";
        QTest::newRow("wrong certificate") << "airflow" << true << "certificate";
    }
    void refused_pipes()
    {
        QFETCH(QString, svc);
        QFETCH(bool, wrong_pin);
        QFETCH(QString, reason);
        const CloudNodePtr node = services_node();
        QVERIFY(node);
        publish_port(node, QStringLiteral("workflow"), 0);
        NodeEndpoint agent = services_api->agent_endpoint(node);
        if (wrong_pin)
            agent.tls_server_sha256 = QString(64, QLatin1Char('e'));
        try {
            AgentPipe::check(NodeSocketSetup(agent), agent.token, svc);
            QFAIL("the pipe was granted");
        } catch (const LVXException& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(reason), e.what());
        }
        const int port = tunnels->start_agent_tunnel(node->instance_id, agent, svc, 1, 0);
        const Received r = exchange(port, get("/", tunnel_test::sign_in(*tunnels, port)), 30000);
        QVERIFY(r.ended);
        QCOMPARE(r.status(), 502);
        QVERIFY2(r.body().contains(reason.toUtf8()), r.bytes.constData());
        tunnels->disconnect_all_tcp_tunnels(node->instance_id);
    }

    // An agent that dies while a connection runs through it ends the local
    // connection; the next connection gets a "502" answer, and asking for
    // the service again is a clear error. Last: the node's agent is gone.
    void agent_killed_mid_connection()
    {
        const CloudNodePtr node = services_node();
        QVERIFY(node);
        EchoService service;
        publish_port(node, QStringLiteral("workflow"), service.serverPort());
        const int port = tunnels->start_agent_tunnel(node->instance_id, services_api->agent_endpoint(node),
                                                     QStringLiteral("airflow"), service.serverPort());
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, quint16(port));
        QVERIFY(s.waitForConnected(5000));
        const QByteArray cookie = tunnel_test::sign_in(*tunnels, port);
        s.write("GET /socket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + cookie + "\r\nping");
        QByteArray got;
        QVERIFY(QTest::qWaitFor([&] { return (got += s.readAll()).endsWith("ping"); }, 30000));
        const qint64 pid = qint64(QJsonDocument::fromJson(read_file(fake->machine_dir(node->instance_id) +
                                                                    QStringLiteral("/agent/agent.json")))
                                      .object()
                                      .value("pid")
                                      .toDouble());
        QVERIFY(pid > 1);
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QVERIFY(QTest::qWaitFor([&] { return s.state() == QAbstractSocket::UnconnectedState; }, 30000));
        const Received after = exchange(port, get("/", cookie), 30000);
        QVERIFY(after.ended);
        QCOMPARE(after.status(), 502);
        try {
            tunnels->get_or_start_known_service(QStringLiteral("airflow"), node, *services_api, false, true,
                                                std::nullopt);
            QFAIL("a service of a node without its agent was tunnelled to");
        } catch (const std::exception& e) {
            QVERIFY(QByteArray(e.what()).size() > 0);
        }
        tunnels->disconnect_all_tcp_tunnels();
        services_api.reset();
    }

    void node_that_never_gets_ready()
    {
        qputenv("LUMIVOREX_NODE_READY_TIMEOUT_SECS", "4");
        fake->control(QStringLiteral("never-ready"));
        auto cm = std::make_shared<CloudManager>(std::make_shared<NoQuestions>());
        APIManager api(cm);
        const auto templates = cm->list_current_instance_templates(region(), admin(), true);
        CloudInstanceConfig::Args a;
        a.name = QStringLiteral("Stuck");
        a.instance_template = templates.first();
        const LaunchNodeResult launched = api.launch_node(region(), admin(), CloudInstances::find(QStringLiteral("m5.large")),
                                                          std::make_shared<CloudInstanceConfig>(a), QStringLiteral("admin"));
        QVERIFY(launched.op_result.success);
        QVERIFY(!api.wait_until_node_to_be_ready(region(), admin(), launched.node->instance_id, QStringLiteral("admin")));
        QVERIFY(!launched.node->ready());
        api.terminate_node(region(), admin(), launched.node->instance_id);
        qputenv("LUMIVOREX_NODE_READY_TIMEOUT_SECS", "60");
    }
};

QTEST_MAIN(TestCloud)
#include "test_cloud.moc"
