// The node's web services (the model registry, the workflow scheduler) and
// the ways to them (a tunnel, the agent's pipe) reach only our own user's
// sockets: a port another local user took over after a service died gets
// neither a token nor a request, and connections another user holds open
// never keep the owner's request from being answered.
#include "LocalTestNode.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/model/ModelRegistryService.h"
#include "lumivorexcore/model/ModelRequests.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/LocalNodeAgent.h"
#include "lumivorexcore/node/NodeServices.h"
#include "lumivorexcore/node/NodeSocketSetup.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/tunnel/AgentPipe.h"
#include "lumivorexcore/tunnel/TCPTunnelManager.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <sys/resource.h>
#include <memory>
#include <unistd.h>

using namespace lumivorexcore;

namespace {

// A program of another local user (uid 65534): "listen PORT SECONDS" takes
// over the port and prints what each connection sent ("GOT <hex>");
// "flood PORT COUNT SECONDS" opens COUNT connections that send half a
// request head, prints "OPEN <n>", holds them and prints how many the server
// closed ("CLOSED <n>"); "resets PORT SECONDS RATE HALF" prints "STARTED",
// then RATE times a second opens a connection and resets it at once
// (SO_LINGER 0), with HALF 1 also opening one that sends half a request
// head and is held, and at the end prints "RESET <n> HELD <m> CLOSED <k>"
// (k of the m held ones the server closed); "ask PORT PATH" sends a whole
// GET request for PATH and prints "ANSWER <hex>" of what came back before
// the server closed the connection (or 5 s passed).
const char* const kStranger = R"PY(
import resource, select, socket, struct, sys, time
mode, port, rest = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
if mode == "listen":
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(64)
    print("LISTENING", flush=True)
    end = time.time() + float(rest[0])
    conns = []
    while time.time() < end:
        r, _, _ = select.select([s] + conns, [], [], 0.2)
        for c in r:
            if c is s:
                conns.append(s.accept()[0])
                continue
            data = c.recv(65536)
            if data:
                print("GOT " + data.hex(), flush=True)
            else:
                conns.remove(c)
    sys.exit(0)

def closed_of(conns):
    closed = 0
    for c in conns:
        c.setblocking(False)
        try:
            closed += c.recv(1) == b""
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    return closed

def half_sent():
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    return c

if mode == "ask":
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    got = b""
    try:
        c.sendall(b"GET " + rest[0].encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        while True:
            data = c.recv(65536)
            if not data:
                break
            got += data
    except OSError:
        pass
    print("ANSWER " + got.hex(), flush=True)
elif mode == "resets":
    seconds, rate, half = float(rest[0]), float(rest[1]), rest[2] == "1"
    held, resets = [], 0
    print("STARTED", flush=True)
    end = next_at = time.time()
    end += seconds
    while time.time() < end:
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=1)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
            resets += 1
            if half:
                held.append(half_sent())
        except OSError:
            pass
        next_at += 1.0 / rate
        time.sleep(max(0.0, next_at - time.time()))
    time.sleep(0.5)
    print("RESET %d HELD %d CLOSED %d" % (resets, len(held), closed_of(held)), flush=True)
else:
    count, seconds = int(rest[0]), float(rest[1])
    conns = []
    for i in range(count):
        try:
            conns.append(half_sent())
        except OSError:
            break
    print("OPEN %d" % len(conns), flush=True)
    time.sleep(seconds)
    print("CLOSED %d" % closed_of(conns), flush=True)
)PY";

// The program above, as another user or (`other_user` false) as our own.
class Stranger {
public:
    explicit Stranger(const QStringList& args, bool other_user = true)
    {
        _process.setWorkingDirectory(QStringLiteral("/"));
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QStringList python{"/usr/bin/python3", "-c", kStranger};
        if (other_user)
            _process.start(QStringLiteral("/usr/bin/setpriv"),
                           QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + python + args);
        else
            _process.start(python.front(), python.mid(1) + args);
    }
    ~Stranger()
    {
        _process.kill();
        _process.waitForFinished(5000);
    }
    // The next line the program prints (empty when it prints none in time).
    QByteArray line(int timeout_ms = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (!_process.canReadLine() && t.elapsed() < timeout_ms)
            _process.waitForReadyRead(200);
        return _process.readLine().trimmed();
    }
    // All it received, once it has ended.
    QByteArray received(int timeout_ms = 60000)
    {
        _process.waitForFinished(timeout_ms);
        QByteArray all;
        for (const QByteArray& l : _process.readAllStandardOutput().split('\n'))
            if (l.startsWith("GOT "))
                all += QByteArray::fromHex(l.mid(4));
        return all;
    }

private:
    QProcess _process;
};

// The pids of running processes whose command line holds `part`.
QList<qint64> processes_with(const QByteArray& part)
{
    QList<qint64> out;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 n = pid.toLongLong(&ok);
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (ok && n != QCoreApplication::applicationPid() && f.open(QIODevice::ReadOnly) && f.readAll().contains(part))
            out << n;
    }
    return out;
}

bool kill_hard(const QList<qint64>& pids)
{
    for (qint64 pid : pids)
        ::kill(pid_t(pid), SIGKILL);
    QElapsedTimer t;
    t.start();
    for (qint64 pid : pids)
        while (QFile::exists(QStringLiteral("/proc/%1/cmdline").arg(pid)) && t.elapsed() < 5000) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z "))
                break;
            QThread::msleep(20);
        }
    return !pids.isEmpty();
}

// One request as the tunnel sends it; the whole answer.
QByteArray request(int port, const QByteArray& headers, int timeout_ms = 5000, const QByteArray& path = "/")
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!s.waitForConnected(timeout_ms))
        return QByteArray();
    s.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    QByteArray reply;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms && s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(500))
        reply += s.readAll();
    return reply + s.readAll();
}

constexpr int FILE_LIMIT = 1024;

QByteArray auth_of(const QString& token) { return "Authorization: token " + token.toUtf8() + "\r\n"; }

} // namespace

class TestNodeServices : public QObject, public node_test::LocalNodeFixture {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void dead_service_port_taken_by_another_user_data();
    void dead_service_port_taken_by_another_user();
    void pipe_to_a_port_taken_by_another_user();
    void another_users_connections_never_starve_the_owner();
    void another_user_gets_nothing_from_a_service_data();
    void another_user_gets_nothing_from_a_service();
    void reset_connections_never_stall_the_owner_data();
    void reset_connections_never_stall_the_owner();
    void idle_connections_are_closed();

private:
    struct Started {
        int port = 0;
        QString token;
        QString message;
        bool ok = false;
    };
    Started start(const QString& svc);
    WebSocketClientPtr worker();

    bool _limited = false; // the node's processes inherit FILE_LIMIT
    WebSocketClientPtr _client;
};

void TestNodeServices::initTestCase()
{
    // The node's processes may have FILE_LIMIT files open (the soft limit
    // they inherit), fewer than another user's program may hold.
    struct rlimit files;
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &files) == 0);
    _limited = files.rlim_max == RLIM_INFINITY || files.rlim_max > rlim_t(FILE_LIMIT) + 1000;
    if (_limited) {
        files.rlim_cur = FILE_LIMIT;
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &files) == 0);
    }
    QVERIFY(start_local_node());
}

void TestNodeServices::cleanupTestCase()
{
    _client.reset();
    stop_local_node();
}

WebSocketClientPtr TestNodeServices::worker()
{
    if (!_client || !_client->connected())
        _client = _api->create_worker(_node).webs_client;
    return _client;
}

TestNodeServices::Started TestNodeServices::start(const QString& svc)
{
    Started out;
    if (svc == QLatin1String("mlflow")) {
        StartModelRegistryRequest r;
        const auto a = std::dynamic_pointer_cast<StartModelRegistryResponse>(_api->get_response(r, worker()));
        if (a)
            out = Started{a->port, a->token, a->op_result.msg, a->op_result.success};
    } else {
        StartNodeServiceRequest r;
        r.svc_name = svc;
        const auto a = std::dynamic_pointer_cast<StartNodeServiceResponse>(_api->get_response(r, worker()));
        if (a)
            out = Started{a->port, a->token, a->op_result.msg, a->op_result.success};
    }
    return out;
}

void TestNodeServices::dead_service_port_taken_by_another_user_data()
{
    QTest::addColumn<QString>("svc");
    QTest::addColumn<QByteArray>("cmdline"); // part of the service's command line
    QTest::newRow("model registry") << "mlflow" << QByteArray("model-registry");
    QTest::newRow("workflow scheduler") << "airflow" << QByteArray("services/workflow/service.conf");
}

// The service is killed (its port file stays) and another user listens on
// its port: starting it again gives a service of ours, and neither the
// answer nor a request through a tunnel to the old port hands the stranger
// a token.
void TestNodeServices::dead_service_port_taken_by_another_user()
{
    QFETCH(QString, svc);
    QFETCH(QByteArray, cmdline);
    if (::geteuid() != 0)
        QSKIP("another local user is tried when the tests run as root");
    const Started first = start(svc);
    QVERIFY2(first.ok, qPrintable(first.message));
    QVERIFY(kill_hard(processes_with(cmdline)));
    Stranger stranger({"listen", QString::number(first.port), "8"});
    QCOMPARE(stranger.line(), QByteArray("LISTENING"));

    const Started again = start(svc);
    // A tunnel to the old port, as the workbench opens one.
    TCPTunnelManager tunnels(false);
    const int local = tunnels.start_tcp_tunnel(QStringLiteral("node"), QStringLiteral("127.0.0.1"), first.port, 0,
                                               auth_of(first.token).trimmed(), TunnelAccess::ANY_LOCAL_CLIENT);
    const QByteArray through_tunnel = request(local, QByteArray(), 3000);
    const QByteArray got = stranger.received();
    QVERIFY2(!got.contains(first.token.toUtf8()), got.constData());
    QVERIFY2(!got.contains("Authorization"), got.constData());
    QVERIFY2(!got.contains(again.token.toUtf8()) || again.token.isEmpty(), got.constData());
    QVERIFY(!through_tunnel.startsWith("HTTP/1.1 200"));
    // The new service is ours and answers its token.
    QVERIFY2(again.ok, qPrintable(again.message));
    QVERIFY(again.port != first.port);
    QVERIFY(again.token != first.token);
    QVERIFY(request(again.port, auth_of(again.token)).startsWith("HTTP/1.1 200"));
}

// The agent's pipe to a published port that another user took over opens
// nothing: the stranger receives no byte of the client's.
void TestNodeServices::pipe_to_a_port_taken_by_another_user()
{
    if (::geteuid() != 0)
        QSKIP("another local user is tried when the tests run as root");
    const Started first = start(QStringLiteral("airflow"));
    QVERIFY2(first.ok, qPrintable(first.message));
    QVERIFY(kill_hard(processes_with("services/workflow/service.conf")));
    Stranger stranger({"listen", QString::number(first.port), "6"});
    QCOMPARE(stranger.line(), QByteArray("LISTENING"));
    const NodeEndpoint agent = _api->agent_endpoint(_node);
    QVERIFY_EXCEPTION_THROWN(AgentPipe::check(NodeSocketSetup(agent), agent.token, QStringLiteral("airflow"), 5000),
                             LVXException);
    TCPTunnelManager tunnels(false);
    const int local = tunnels.start_agent_tunnel(QStringLiteral("node"), agent, QStringLiteral("airflow"), first.port,
                                                 0, auth_of(first.token).trimmed(), TunnelAccess::ANY_LOCAL_CLIENT);
    request(local, QByteArray(), 3000);
    const QByteArray got = stranger.received();
    QVERIFY2(got.isEmpty(), got.constData());
}

// Another user holds many half-sent requests open on the registry's port:
// the owner's request with its token is still answered at once, and the
// stranger's connections are closed.
void TestNodeServices::another_users_connections_never_starve_the_owner()
{
    if (::geteuid() != 0)
        QSKIP("another local user is tried when the tests run as root");
    if (!_limited)
        QSKIP("the hard limit on open files leaves no room above the node's limit");
    const Started reg = start(QStringLiteral("mlflow"));
    QVERIFY2(reg.ok, qPrintable(reg.message));
    // More connections than the service's process may have files open.
    Stranger flood({"flood", QString::number(reg.port), QString::number(FILE_LIMIT + 200), "8"});
    const QByteArray opened = flood.line(120000);
    QVERIFY2(opened.startsWith("OPEN "), opened.constData());
    QVERIFY2(opened.mid(5).toInt() > FILE_LIMIT, opened.constData());
    QVERIFY(request(reg.port, auth_of(reg.token), 5000).startsWith("HTTP/1.1 200"));
    const QByteArray closed = flood.line(60000);
    QCOMPARE(closed, "CLOSED " + opened.mid(5));
}

void TestNodeServices::another_user_gets_nothing_from_a_service_data()
{
    QTest::addColumn<QString>("svc");
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("notebook") << "jupyter_lab" << QByteArray("/api/status");
    QTest::newRow("model registry") << "mlflow" << QByteArray("/");
    QTest::newRow("workflow scheduler") << "airflow" << QByteArray("/");
}

// Another user's request gets no byte back and their half-sent requests are
// closed at once, while the owner's request with the token is answered.
void TestNodeServices::another_user_gets_nothing_from_a_service()
{
    QFETCH(QString, svc);
    QFETCH(QByteArray, path);
    if (::geteuid() != 0)
        QSKIP("another local user is tried when the tests run as root");
    if (svc == QLatin1String("jupyter_lab") && node_services::notebook_program().isEmpty())
        QSKIP("jupyter-notebook is not installed");
    const Started s = start(svc);
    QVERIFY2(s.ok, qPrintable(s.message));
    Stranger ask({"ask", QString::number(s.port), QString::fromLatin1(path)});
    QCOMPARE(ask.line(), QByteArray("ANSWER")); // nothing came back
    Stranger flood({"flood", QString::number(s.port), "200", "2"});
    const QByteArray opened = flood.line();
    QVERIFY2(opened.startsWith("OPEN "), opened.constData());
    QCOMPARE(flood.line(), "CLOSED " + opened.mid(5));
    const QByteArray reply = request(s.port, auth_of(s.token), 5000, path);
    QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.left(200).constData());
}

void TestNodeServices::reset_connections_never_stall_the_owner_data()
{
    QTest::addColumn<bool>("through_tunnel");
    QTest::addColumn<bool>("other_user");
    QTest::addColumn<bool>("half_sent"); // half-sent requests held besides
    QTest::newRow("registry, another user's resets") << false << true << false;
    QTest::newRow("registry, another user's resets and half-sent requests") << false << true << true;
    QTest::newRow("registry, our own uid's resets") << false << false << false;
    QTest::newRow("tunnel, another user's resets and half-sent requests") << true << true << true;
    QTest::newRow("tunnel, our own uid's resets and half-sent requests") << true << false << true;
}

// Connections reset as soon as they are made (their peer is gone by the
// time they are taken in), a few hundred a second, on the registry's port or
// a tunnel's: the owner's request with its token is still answered, and
// another user's half-sent requests are closed.
void TestNodeServices::reset_connections_never_stall_the_owner()
{
    QFETCH(bool, through_tunnel);
    QFETCH(bool, other_user);
    QFETCH(bool, half_sent);
    if (other_user && ::geteuid() != 0)
        QSKIP("another local user is tried when the tests run as root");
    const Started reg = start(QStringLiteral("mlflow"));
    QVERIFY2(reg.ok, qPrintable(reg.message));
    TCPTunnelManager tunnels(false);
    int port = reg.port;
    QByteArray headers = auth_of(reg.token);
    if (through_tunnel) {
        port = tunnels.start_tcp_tunnel(QStringLiteral("node"), QStringLiteral("127.0.0.1"), reg.port, 0,
                                        headers.trimmed(), TunnelAccess::ANY_LOCAL_CLIENT);
        headers.clear(); // the tunnel adds the token
    }
    Stranger flood({"resets", QString::number(port), "2.5", "150", half_sent ? "1" : "0"}, other_user);
    QCOMPARE(flood.line(), QByteArray("STARTED"));
    QThread::msleep(700);
    const QByteArray answer = request(port, headers, 5000);
    QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.left(200).constData());
    const QList<QByteArray> end = flood.line(30000).split(' ');
    QCOMPARE(end.size(), 6);
    QVERIFY2(end[1].toInt() > 200, end[1].constData()); // resets made
    if (half_sent && other_user)
        QCOMPARE(end[5], end[3]);
}

// Our own connections that never finish their request are closed after the
// time-out, and past the cap the oldest waiting one goes at once.
void TestNodeServices::idle_connections_are_closed()
{
    const Started reg = start(QStringLiteral("mlflow"));
    QVERIFY2(reg.ok, qPrintable(reg.message));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i <= LoopbackHttpService::MAX_WAITING_CONNECTIONS; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QHostAddress::LocalHost, quint16(reg.port));
        QVERIFY(held.back()->waitForConnected(5000));
        held.back()->write("GET / HTTP/1.1\r\nHost: x\r\n");
        QVERIFY(held.back()->waitForBytesWritten(5000));
    }
    // One past the cap: the oldest is closed, the newest kept.
    QVERIFY(held.front()->state() == QAbstractSocket::UnconnectedState || held.front()->waitForDisconnected(5000));
    QCOMPARE(held.back()->state(), QAbstractSocket::ConnectedState);
    // The newest goes by the time-out, unanswered.
    QVERIFY(held.back()->waitForDisconnected(20000));
    QCOMPARE(held.back()->readAll(), QByteArray());
    QVERIFY(request(reg.port, auth_of(reg.token)).startsWith("HTTP/1.1 200"));
}

QTEST_GUILESS_MAIN(TestNodeServices)
#include "test_node_services.moc"
