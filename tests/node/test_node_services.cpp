// The node's web services (the model registry, the workflow scheduler) and
// the ways to them (a tunnel, the agent's pipe) reach only our own user's
// sockets: a port another local user took over after a service died gets
// neither a token nor a request, and connections another user holds open
// never keep the owner's request from being answered.
#include "LocalTestNode.h"
#include "Processes.h"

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
#include "lumivorexcore/util/LoopbackOwnerRelay.h"
#include "lumivorexcore/util/LoopbackPeer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <thread>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
//
// Run as our own user, it also stands at either end of a relay: "serve PATH
// KIND N" listens on the local socket PATH, prints "LISTENING" and takes one
// connection: KIND "reply" reads it to its end, prints "REQUEST <hex>" and
// sends back what it read and N bytes "r"; "answer" reads the request head,
// prints "REQUEST <hex>", sends it back with N bytes "r" and closes at once
// (whatever else came unread); "hold" never reads; "push" reads the request
// head, then sends up to N bytes until none has gone for 3 s and prints
// "PUSHED <n>". "client PORT KIND N" sends a whole request head (kHead):
// KIND "half-close" then ends its side and prints "REPLY <length> <sha256
// hex>" of all that came back; "send-on" prints the same while it goes on
// sending N bytes more; "push" sends up to N bytes more as "serve push"
// does; "hold" never reads.
const char* const kStranger = R"PY(
import hashlib, resource, select, socket, struct, sys, threading, time
mode, where, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
port = int(where) if where.isdigit() else 0
HEAD = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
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

def push(c, total):
    c.settimeout(3)
    chunk, sent = b"p" * 65536, 0
    try:
        while sent < total:
            sent += c.send(chunk[:total - sent])
    except OSError:
        pass
    return sent

def read_to_end(c):
    got = b""
    try:
        while True:
            data = c.recv(65536)
            if not data:
                break
            got += data
    except OSError:
        pass
    return got

if mode == "serve":
    s = socket.socket(socket.AF_UNIX)
    s.bind(where)
    s.listen(8)
    print("LISTENING", flush=True)
    c = s.accept()[0]
    kind, n = rest[0], int(rest[1])
    c.settimeout(60)
    if kind in ("reply", "answer"):
        if kind == "reply":
            got = read_to_end(c)
        else:
            got = b""
            while b"\r\n\r\n" not in got:
                got += c.recv(1)
        print("REQUEST " + got.hex(), flush=True)
        try:
            c.sendall(got + b"r" * n)
        except OSError:
            pass
        c.close()
    elif kind == "push":
        c.recv(65536)
        print("PUSHED %d" % push(c, n), flush=True)
    time.sleep(120)
elif mode == "client":
    kind, n = rest[0], int(rest[1])
    c = socket.socket()
    # Small buffers of its own: what the relay holds is what counts.
    c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    c.settimeout(60)
    c.connect(("127.0.0.1", port))
    c.sendall(HEAD)
    if kind in ("half-close", "send-on"):
        if kind == "half-close":
            c.shutdown(socket.SHUT_WR)
        else:
            threading.Thread(target=push, args=(c, n), daemon=True).start()
        got = read_to_end(c)
        print("REPLY %d %s" % (len(got), hashlib.sha256(got).hexdigest()), flush=True)
    elif kind == "push":
        print("PUSHED %d" % push(c, n), flush=True)
    time.sleep(120)
elif mode == "ask":
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        c.sendall(b"GET " + rest[0].encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    except OSError:
        pass
    print("ANSWER " + read_to_end(c).hex(), flush=True)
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
    // The next line the program prints (empty when it prints none in time);
    // this thread's events (a relay of the test's own) go on meanwhile.
    QByteArray line(int timeout_ms = 20000)
    {
        static_cast<void>(QTest::qWaitFor(
            [this] { return _process.canReadLine() || _process.state() == QProcess::NotRunning; }, timeout_ms));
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

// The pids of this test's own services: the node program of this build run
// as "<program> `mode` --config <file>" with the options file below the
// test's node home `home`, its path holding `conf_part`. Nobody else's
// process matches, whatever its command line holds.
QList<qint64> own_services(const QString& home, const QByteArray& mode, const QByteArray& conf_part)
{
    QList<QByteArray> homes{QFile::encodeName(QDir(home).absolutePath()) + '/'};
    const QString canonical = QFileInfo(home).canonicalFilePath();
    if (!canonical.isEmpty())
        homes << QFile::encodeName(canonical) + '/';
    QList<qint64> out;
    for (qint64 pid : running_pids()) {
        QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (pid == QCoreApplication::applicationPid() || !f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> argv = f.readAll().split('\0');
        if (argv.size() != 5 || argv[0] != LVX_NODE_EXE || argv[1] != mode || argv[2] != "--config" ||
            !argv[3].contains(conf_part))
            continue;
        if (std::any_of(homes.begin(), homes.end(), [&](const QByteArray& h) { return argv[3].startsWith(h); }))
            out << pid;
    }
    return out;
}

// Kills the processes; true when there were some and all are gone.
bool kill_hard(const QList<qint64>& pids)
{
    for (qint64 pid : pids)
        ::kill(pid_t(pid), SIGKILL);
    bool gone = true;
    for (qint64 pid : pids)
        gone = wait_gone(pid, 60000) && gone;
    return gone && !pids.isEmpty();
}

// One request as the tunnel sends it; the whole answer, once the service
// has closed the connection (or `timeout_ms` has passed: a loaded machine
// may take seconds to answer).
QByteArray request(int port, const QByteArray& headers, int timeout_ms = 30000, const QByteArray& path = "/")
{
    QElapsedTimer t;
    t.start();
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!s.waitForConnected(timeout_ms))
        return QByteArray();
    s.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
    QByteArray reply;
    while (s.state() == QAbstractSocket::ConnectedState && t.elapsed() < timeout_ms) {
        s.waitForReadyRead(int(std::max<qint64>(1, timeout_ms - t.elapsed())));
        reply += s.readAll();
    }
    return reply + s.readAll();
}

// The request head the program above sends as a client.
const QByteArray kHead = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// What the kernel may buffer on a relayed connection at most, both socket
// pairs and both ways: its largest TCP and socket buffers.
qint64 kernel_buffers()
{
    qint64 sum = 0;
    for (const char* path : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem",
                             "/proc/sys/net/core/rmem_max", "/proc/sys/net/core/wmem_max"}) {
        QFile f(QString::fromLatin1(path));
        if (f.open(QIODevice::ReadOnly))
            sum += f.readAll().simplified().split(' ').last().toLongLong();
    }
    return sum;
}

// The rows of the three services: the name a worker asks for, a page its
// owner's request gets, how the node program runs it and part of its
// options file's path (own_services).
void add_service_rows()
{
    QTest::addColumn<QString>("svc");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("mode");      // how the node program runs it
    QTest::addColumn<QByteArray>("conf_part"); // part of its options file's path
    QTest::newRow("model registry") << "mlflow" << QByteArray("/") << QByteArray("model-registry") << QByteArray();
    QTest::newRow("workflow scheduler") << "airflow" << QByteArray("/") << QByteArray("node-service")
                                        << QByteArray("/services/workflow/service.conf");
    QTest::newRow("notebook") << "jupyter_lab" << QByteArray("/api/status") << QByteArray("node-service")
                              << QByteArray("/services/notebook/service.conf");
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
    void idle_connections_are_closed_data();
    void idle_connections_are_closed();
    void service_lives_while_a_worker_uses_it_data();
    void service_lives_while_a_worker_uses_it();
    void simultaneous_asks_start_one_service_data();
    void simultaneous_asks_start_one_service();
    void own_flood_never_resets_a_whole_request();
    void relay_carries_the_whole_answer_data();
    void relay_carries_the_whole_answer();
    void relay_holds_a_bounded_amount_data();
    void relay_holds_a_bounded_amount();
    void unidentified_peer_is_nobodys_data();
    void unidentified_peer_is_nobodys();

private:
    struct Started {
        int port = 0;
        QString token;
        QString message;
        bool ok = false;
    };
    // Starts the service, or finds it, through `client`'s worker (the
    // test's own one when none).
    Started start(const QString& svc, WebSocketClientPtr client = nullptr);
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

TestNodeServices::Started TestNodeServices::start(const QString& svc, WebSocketClientPtr client)
{
    if (!client)
        client = worker();
    Started out;
    if (svc == QLatin1String("mlflow")) {
        StartModelRegistryRequest r;
        const auto a = std::dynamic_pointer_cast<StartModelRegistryResponse>(_api->get_response(r, client));
        if (a)
            out = Started{a->port, a->token, a->op_result.msg, a->op_result.success};
    } else {
        StartNodeServiceRequest r;
        r.svc_name = svc;
        const auto a = std::dynamic_pointer_cast<StartNodeServiceResponse>(_api->get_response(r, client));
        if (a)
            out = Started{a->port, a->token, a->op_result.msg, a->op_result.success};
    }
    return out;
}

void TestNodeServices::dead_service_port_taken_by_another_user_data()
{
    QTest::addColumn<QString>("svc");
    QTest::addColumn<QByteArray>("mode");      // how the node program runs it
    QTest::addColumn<QByteArray>("conf_part"); // part of its options file's path
    QTest::newRow("model registry") << "mlflow" << QByteArray("model-registry") << QByteArray();
    QTest::newRow("workflow scheduler") << "airflow" << QByteArray("node-service")
                                        << QByteArray("/services/workflow/service.conf");
}

// The service is killed (its port file stays) and another user listens on
// its port: starting it again gives a service of ours, and neither the
// answer nor a request through a tunnel to the old port hands the stranger
// a token.
void TestNodeServices::dead_service_port_taken_by_another_user()
{
    QFETCH(QString, svc);
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, conf_part);
    if (::geteuid() != 0)
        QSKIP("another local user is tried when the tests run as root");
    const Started first = start(svc);
    QVERIFY2(first.ok, qPrintable(first.message));
    QVERIFY(kill_hard(own_services(_home.path(), mode, conf_part)));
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
    QVERIFY(kill_hard(own_services(_home.path(), "node-service", "/services/workflow/service.conf")));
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
    Stranger flood({"flood", QString::number(s.port), "200", "5"});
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

void TestNodeServices::idle_connections_are_closed_data()
{
    QTest::addColumn<QString>("svc");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("cap");
    QTest::newRow("model registry") << "mlflow" << QByteArray("/") << LoopbackHttpService::MAX_WAITING_CONNECTIONS;
    QTest::newRow("workflow scheduler") << "airflow" << QByteArray("/") << LoopbackHttpService::MAX_WAITING_CONNECTIONS;
    QTest::newRow("notebook") << "jupyter_lab" << QByteArray("/api/status")
                              << LoopbackOwnerRelay::MAX_WAITING_CONNECTIONS;
}

// Our own connections that never finish their request head are closed
// after the time-out, and past the cap the oldest waiting one goes at once:
// its first bytes do not take a connection out of the count.
void TestNodeServices::idle_connections_are_closed()
{
    QFETCH(QString, svc);
    QFETCH(QByteArray, path);
    QFETCH(int, cap);
    if (svc == QLatin1String("jupyter_lab") && node_services::notebook_program().isEmpty())
        QSKIP("jupyter-notebook is not installed");
    const Started s = start(svc);
    QVERIFY2(s.ok, qPrintable(s.message));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    auto open_count = [&held] {
        return int(std::count_if(held.begin(), held.end(), [](const std::unique_ptr<QTcpSocket>& h) {
            return h->state() == QAbstractSocket::ConnectedState;
        }));
    };
    for (int i = 0; i <= cap; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QHostAddress::LocalHost, quint16(s.port));
        QVERIFY(held.back()->waitForConnected(30000));
        held.back()->write("GET / HTTP/1.1\r\nHost: x\r\n");
        QVERIFY(held.back()->waitForBytesWritten(30000));
    }
    // One past the cap: the oldest is closed, the rest kept.
    QVERIFY(held.front()->state() == QAbstractSocket::UnconnectedState || held.front()->waitForDisconnected(30000));
    QTest::qWait(300);
    QCOMPARE(open_count(), cap);
    QCOMPARE(held.back()->state(), QAbstractSocket::ConnectedState);
    // The rest go by the time-out, unanswered.
    QTRY_COMPARE_WITH_TIMEOUT(open_count(), 0, 40000);
    for (const std::unique_ptr<QTcpSocket>& h : held)
        QCOMPARE(h->readAll(), QByteArray());
    const QByteArray reply = request(s.port, auth_of(s.token), 30000, path);
    QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.left(200).constData());
}

void TestNodeServices::service_lives_while_a_worker_uses_it_data()
{
    add_service_rows();
}

// Worker A starts the service and worker B is handed the same one. When A
// ends (its client gone past the grace time), B's requests are still
// answered; once B has ended too, the service ends.
void TestNodeServices::service_lives_while_a_worker_uses_it()
{
    QFETCH(QString, svc);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, conf_part);
    if (svc == QLatin1String("jupyter_lab") && node_services::notebook_program().isEmpty())
        QSKIP("jupyter-notebook is not installed");
    // The workers of the next agent end this soon after their client goes.
    qputenv("LUMIVOREX_NODE_CLIENT_GRACE_MS", "1500");
    _client.reset();
    _cloud->local_node_agent().stop();
    const auto restore = qScopeGuard([this] {
        qunsetenv("LUMIVOREX_NODE_CLIENT_GRACE_MS");
        _client.reset();
        _cloud->local_node_agent().stop();
    });
    const CreateWorkerResult a = _api->create_worker(_node);
    const CreateWorkerResult b = _api->create_worker(_node);
    QVERIFY(a.op_result.success && b.op_result.success);
    const Started by_a = start(svc, a.webs_client);
    QVERIFY2(by_a.ok, qPrintable(by_a.message));
    const Started by_b = start(svc, b.webs_client);
    QVERIFY2(by_b.ok, qPrintable(by_b.message));
    QCOMPARE(by_b.port, by_a.port);
    QCOMPARE(by_b.token, by_a.token);
    const QList<qint64> service = own_services(_home.path(), mode, conf_part);
    QVERIFY(!service.isEmpty());
    const QMap<QString, qint64> pids = node_test::worker_pids(*_api, _node);
    const qint64 a_pid = pids.value(QString::number(a.worker_id));
    const qint64 b_pid = pids.value(QString::number(b.worker_id));
    QVERIFY(a_pid > 0 && b_pid > 0);

    a.webs_client->close();
    QVERIFY(wait_gone(a_pid, 60000));
    // B's requests, for some seconds (the service looks at its users each
    // second).
    for (int i = 0; i < 6; ++i) {
        QTest::qWait(500);
        const QByteArray reply = request(by_b.port, auth_of(by_b.token), 30000, path);
        QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.left(200).constData());
    }
    const Started again = start(svc, b.webs_client);
    QVERIFY2(again.ok, qPrintable(again.message));
    QCOMPARE(again.port, by_a.port);

    // Nobody uses it any more.
    b.webs_client->close();
    QVERIFY(wait_gone(b_pid, 60000));
    for (qint64 pid : service)
        QVERIFY(wait_gone(pid, 60000));
    QVERIFY(!loopback_peer::own_service_listens(by_a.port));
}

void TestNodeServices::simultaneous_asks_start_one_service_data()
{
    add_service_rows();
}

// Two workers ask at the same moment for a service that does not run: one
// service starts, and both are handed it.
void TestNodeServices::simultaneous_asks_start_one_service()
{
    QFETCH(QString, svc);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, conf_part);
    if (svc == QLatin1String("jupyter_lab") && node_services::notebook_program().isEmpty())
        QSKIP("jupyter-notebook is not installed");
    kill_hard(own_services(_home.path(), mode, conf_part)); // none of ours runs
    QVERIFY(own_services(_home.path(), mode, conf_part).isEmpty());
    const CreateWorkerResult a = _api->create_worker(_node);
    const CreateWorkerResult b = _api->create_worker(_node);
    QVERIFY(a.op_result.success && b.op_result.success);
    const auto close_workers = qScopeGuard([&] {
        a.webs_client->close();
        b.webs_client->close();
    });
    Started by_a, by_b;
    std::thread ask_a([&] { by_a = start(svc, a.webs_client); });
    std::thread ask_b([&] { by_b = start(svc, b.webs_client); });
    ask_a.join();
    ask_b.join();
    QVERIFY2(by_a.ok, qPrintable(by_a.message));
    QVERIFY2(by_b.ok, qPrintable(by_b.message));
    QCOMPARE(by_b.port, by_a.port);
    QCOMPARE(by_b.token, by_a.token);
    QCOMPARE(own_services(_home.path(), mode, conf_part).size(), 1);
    const QByteArray reply = request(by_a.port, auth_of(by_a.token), 30000, path);
    QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.left(200).constData());
}

// Our own program floods the relay with half-sent requests while the relay
// is busy (its thread held): the owner's request, sent whole just before,
// is taken in with far more than MAX_WAITING_CONNECTIONS after it, and is
// still carried to the service and answered.
void TestNodeServices::own_flood_never_resets_a_whole_request()
{
    QTemporaryDir dir(QDir(QDir::tempPath()).filePath(QStringLiteral("lvx-relay-XXXXXX")));
    QVERIFY(dir.isValid());
    const QString socket_path = dir.filePath(QStringLiteral("s"));
    Stranger service({"serve", socket_path, "answer", "16"}, false);
    QCOMPARE(service.line(), QByteArray("LISTENING"));
    QThread relay_thread;
    relay_thread.start();
    QObject in_relay_thread;
    in_relay_thread.moveToThread(&relay_thread);
    std::unique_ptr<LoopbackOwnerRelay> relay;
    QMetaObject::invokeMethod(
        &in_relay_thread, [&] { relay = std::make_unique<LoopbackOwnerRelay>(socket_path); },
        Qt::BlockingQueuedConnection);
    QSemaphore busy;
    bool held = false;
    const auto end_relay = qScopeGuard([&] {
        if (held)
            busy.release();
        QMetaObject::invokeMethod(&in_relay_thread, [&] { relay.reset(); }, Qt::BlockingQueuedConnection);
        relay_thread.quit();
        relay_thread.wait();
    });
    quint16 port = 0;
    QMetaObject::invokeMethod(
        &in_relay_thread, [&] { port = relay->listen() ? relay->port() : 0; }, Qt::BlockingQueuedConnection);
    QVERIFY(port > 0);

    held = true;
    QMetaObject::invokeMethod(&in_relay_thread, [&busy] { busy.acquire(); });
    QTcpSocket owner;
    owner.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(owner.waitForConnected(30000));
    owner.write(kHead);
    QVERIFY(owner.waitForBytesWritten(30000));
    const int flood_size = 3 * LoopbackOwnerRelay::MAX_WAITING_CONNECTIONS;
    Stranger flood({"flood", QString::number(port), QString::number(flood_size), "30"}, false);
    QCOMPARE(flood.line(60000), "OPEN " + QByteArray::number(flood_size));
    busy.release();
    held = false;

    QCOMPARE(service.line(60000), "REQUEST " + kHead.toHex());
    QByteArray reply;
    while (owner.state() == QAbstractSocket::ConnectedState && owner.waitForReadyRead(30000))
        reply += owner.readAll();
    reply += owner.readAll();
    QCOMPARE(reply, kHead + QByteArray(16, 'r'));
}

void TestNodeServices::relay_carries_the_whole_answer_data()
{
    QTest::addColumn<QString>("service_kind");
    QTest::addColumn<QString>("client_kind");
    QTest::newRow("client half-closes") << "reply" << "half-close";
    QTest::newRow("service closes while the client sends on") << "answer" << "send-on";
}

// Through the relay, the client gets the service's whole answer (far more
// than the relay holds): when it ends its request with a half-close (which
// the service is told of), and when the service closes after its answer
// while the client still sends.
void TestNodeServices::relay_carries_the_whole_answer()
{
    QFETCH(QString, service_kind);
    QFETCH(QString, client_kind);
    constexpr int reply_bytes = 4 << 20;
    QTemporaryDir dir(QDir(QDir::tempPath()).filePath(QStringLiteral("lvx-relay-XXXXXX")));
    QVERIFY(dir.isValid());
    const QString socket_path = dir.filePath(QStringLiteral("s"));
    Stranger service({"serve", socket_path, service_kind, QString::number(reply_bytes)}, false);
    QCOMPARE(service.line(), QByteArray("LISTENING"));
    LoopbackOwnerRelay relay(socket_path);
    QVERIFY(relay.listen());
    Stranger client({"client", QString::number(relay.port()), client_kind, QString::number(64 << 20)}, false);
    QCOMPARE(service.line(60000), "REQUEST " + kHead.toHex());
    const QByteArray sent = kHead + QByteArray(reply_bytes, 'r');
    QCOMPARE(client.line(60000), "REPLY " + QByteArray::number(sent.size()) + ' ' +
                                     QCryptographicHash::hash(sent, QCryptographicHash::Sha256).toHex());
}

void TestNodeServices::relay_holds_a_bounded_amount_data()
{
    QTest::addColumn<QString>("service_kind");
    QTest::addColumn<QString>("client_kind");
    QTest::newRow("client to service") << "hold" << "push";
    QTest::newRow("service to client") << "push" << "hold";
}

// One side sends far more than the other reads: the relay takes no more
// than its own bound beyond what the kernel buffers, and the sender waits.
void TestNodeServices::relay_holds_a_bounded_amount()
{
    QFETCH(QString, service_kind);
    QFETCH(QString, client_kind);
    const qint64 bound = kernel_buffers() + LoopbackOwnerRelay::MAX_BUFFERED_BYTES + (1 << 20);
    const QString total = QString::number(2 * bound);
    QTemporaryDir dir(QDir(QDir::tempPath()).filePath(QStringLiteral("lvx-relay-XXXXXX")));
    QVERIFY(dir.isValid());
    const QString socket_path = dir.filePath(QStringLiteral("s"));
    Stranger service({"serve", socket_path, service_kind, total}, false);
    QCOMPARE(service.line(), QByteArray("LISTENING"));
    LoopbackOwnerRelay relay(socket_path);
    QVERIFY(relay.listen());
    Stranger client({"client", QString::number(relay.port()), client_kind, total}, false);
    const QByteArray pushed = (service_kind == QLatin1String("push") ? service : client).line(120000);
    QVERIFY2(pushed.startsWith("PUSHED "), pushed.constData());
    const qint64 n = pushed.mid(7).toLongLong();
    QVERIFY2(n > 0 && n <= bound, qPrintable(QStringLiteral("%1 of %2 bytes taken, bound %3").arg(n).arg(total).arg(bound)));
}

void TestNodeServices::unidentified_peer_is_nobodys_data()
{
    QTest::addColumn<QString>("end"); // what the client did before it was taken in
    QTest::addColumn<bool>("by_descriptor");
    QTest::addColumn<bool>("own");
    for (const bool by_descriptor : {false, true}) {
        const char* way = by_descriptor ? "descriptor" : "socket";
        QTest::addRow("%s, still open", way) << "open" << by_descriptor << true;
        QTest::addRow("%s, reset", way) << "reset" << by_descriptor << false;
    }
}

// A connection whose other end cannot be told (reset before it was taken
// in, so that no peer address is left) is nobody's, never ours: the
// services close it unanswered as another user's.
void TestNodeServices::unidentified_peer_is_nobodys()
{
    QFETCH(QString, end);
    QFETCH(bool, by_descriptor);
    QFETCH(bool, own);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(client >= 0);
    auto close_client = qScopeGuard([&client] {
        if (client >= 0)
            ::close(client);
    });
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.serverPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    QCOMPARE(::send(client, "GET", 3, 0), ssize_t(3));
    if (end == QLatin1String("reset")) {
        const linger abrupt {1, 0};
        QCOMPARE(::setsockopt(client, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt), 0);
        ::close(client);
        client = -1;
        QThread::msleep(100); // its last packets on their way (the server takes nothing in meanwhile)
    }
    if (by_descriptor) {
        int taken = -1;
        QVERIFY(QTest::qWaitFor(
            [&] { return (taken = ::accept4(int(server.socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC)) >= 0; },
            30000));
        QCOMPARE(loopback_peer::is_own_descriptor(taken), own);
        ::close(taken);
    } else {
        QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(30000));
        std::unique_ptr<QTcpSocket> taken(server.nextPendingConnection());
        QVERIFY(taken);
        QCOMPARE(loopback_peer::is_own(*taken), own);
    }
}

QTEST_GUILESS_MAIN(TestNodeServices)
#include "test_node_services.moc"
