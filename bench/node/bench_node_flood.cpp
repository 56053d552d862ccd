// The owner's request to the node's model registry, workflow scheduler and
// notebook (when installed), straight to their ports, and to the registry
// through a workbench tunnel: quiet, and while a local user floods that port
// with connections reset at once (SO_LINGER 0), half-sent requests held
// open, or both, at each rate given. The flood runs as uid 65534 when the
// bench runs as root, and as our own uid either way. Each row shows the
// quiet figure beside the flooded one.
//   bench_node_flood [seconds per flood] [connections a second, comma-separated]   (5, 200,1000)
#include "LocalNodeHomes.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/model/ModelRequests.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/NodeServices.h"
#include "lumivorexcore/tunnel/TCPTunnelManager.h"
#include "lumivorexcore/util/ProcessMemory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace lumivorexcore;

namespace {

// "PORT SECONDS RATE RESETS HALF": RATE times a second a connection reset at
// once (RESETS 1) and one sending half a request head, held (HALF 1).
const char* const kFlood = R"PY(
import resource, socket, struct, sys, time
port, seconds, rate, resets, half = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4] == "1", sys.argv[5] == "1"
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held, made = [], 0
print("STARTED", flush=True)
end = next_at = time.time()
end += seconds
while time.time() < end:
    try:
        if resets:
            c = socket.create_connection(("127.0.0.1", port), timeout=1)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
            made += 1
        if half:
            c = socket.create_connection(("127.0.0.1", port), timeout=1)
            c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            held.append(c)
            made += 1
    except OSError:
        pass
    next_at += 1.0 / rate
    time.sleep(max(0.0, next_at - time.time()))
print("MADE %d" % made, flush=True)
)PY";

// One place the owner asks.
struct Target {
    QByteArray name;
    int port;
    QByteArray headers;
    QByteArray path;
};

// Milliseconds until the whole answer of one request arrived; -1 when no
// "200" came within 30 s.
double ask(const Target& target)
{
    QElapsedTimer t;
    t.start();
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(target.port));
    if (!s.waitForConnected(30000))
        return -1;
    s.write("GET " + target.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + target.headers + "\r\n");
    QByteArray reply;
    while (t.elapsed() < 30000 && s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(30000))
        reply += s.readAll();
    reply += s.readAll();
    return reply.startsWith("HTTP/1.1 200") ? double(t.nsecsElapsed()) / 1e6 : -1;
}

struct Figures {
    double median = 0, max = 0;
    int failed = 0, count = 0;
};

Figures figures(std::vector<double> ms)
{
    Figures f;
    f.count = int(ms.size());
    f.failed = int(std::count(ms.begin(), ms.end(), -1.0));
    ms.erase(std::remove(ms.begin(), ms.end(), -1.0), ms.end());
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        f.median = ms[ms.size() / 2];
        f.max = ms.back();
    }
    return f;
}

// The owner's requests, one every 100 ms (after the answer) for `seconds`,
// at least 3.
Figures owner_times(const Target& target, double seconds)
{
    std::vector<double> ms;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < seconds * 1000 || ms.size() < 3) {
        ms.push_back(ask(target));
        QThread::msleep(100);
    }
    return figures(ms);
}

// The service's port and token, started through the worker; 0 when it
// could not start.
std::pair<int, QString> start_service(APIManager& api, const WebSocketClientPtr& worker, const QString& svc)
{
    if (svc == QLatin1String("mlflow")) {
        StartModelRegistryRequest r;
        const auto a = std::dynamic_pointer_cast<StartModelRegistryResponse>(api.get_response(r, worker));
        if (a && a->op_result.success)
            return {a->port, a->token};
        std::fprintf(stderr, "%s: %s\n", qPrintable(svc), a ? qPrintable(a->op_result.msgs()) : "no answer");
        return {0, QString()};
    }
    StartNodeServiceRequest r;
    r.svc_name = svc;
    const auto a = std::dynamic_pointer_cast<StartNodeServiceResponse>(api.get_response(r, worker));
    if (a && a->op_result.success)
        return {a->port, a->token};
    std::fprintf(stderr, "%s: %s\n", qPrintable(svc), a ? qPrintable(a->op_result.msgs()) : "no answer");
    return {0, QString()};
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? QByteArray(argv[1]).toDouble() : 5;
    std::vector<int> rates;
    for (const QByteArray& r : QByteArray(argc > 2 ? argv[2] : "200,1000").split(','))
        if (r.toInt() > 0)
            rates.push_back(r.toInt());
    struct rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const LocalNodeHomes homes;

    auto cloud = std::make_shared<CloudManager>(nullptr);
    APIManager api(cloud);
    auto node = std::make_shared<LocalTestCloudNode>();
    const CreateWorkerResult w = api.create_worker(node);
    if (!w.op_result.success) {
        std::fprintf(stderr, "create_worker: %s\n", qPrintable(w.op_result.msgs()));
        return 1;
    }
    const auto registry = start_service(api, w.webs_client, QStringLiteral("mlflow"));
    if (registry.first == 0)
        return 1;
    auto auth = [](const QString& token) { return "Authorization: token " + token.toUtf8(); };
    TCPTunnelManager tunnels(false);
    const int tunnel = tunnels.start_tcp_tunnel(QStringLiteral("node"), QStringLiteral("127.0.0.1"), registry.first, 0,
                                                auth(registry.second), TunnelAccess::ANY_LOCAL_CLIENT);
    std::vector<Target> targets{{"registry", registry.first, auth(registry.second) + "\r\n", "/"}};
    const auto scheduler = start_service(api, w.webs_client, QStringLiteral("airflow"));
    if (scheduler.first > 0)
        targets.push_back({"scheduler", scheduler.first, auth(scheduler.second) + "\r\n", "/"});
    if (!node_services::notebook_program().isEmpty()) {
        const auto notebook = start_service(api, w.webs_client, QStringLiteral("jupyter_lab"));
        if (notebook.first > 0)
            targets.push_back({"notebook relay", notebook.first, auth(notebook.second) + "\r\n", "/api/status"});
    }
    targets.push_back({"tunnel", tunnel, QByteArray(), "/"});
    struct Kind {
        const char* name;
        bool resets, half;
    };
    const Kind kinds[] = {{"resets", true, false}, {"half-sent", false, true}, {"both", true, true}};
    std::vector<bool> users{false};
    if (::geteuid() == 0)
        users.insert(users.begin(), true);

    std::printf("owner's request, ms (median / max, one every 100 ms after the last answer), quiet and while a "
                "flood of connections of each kind runs for %.0f s\n\n",
                seconds);
    std::printf("| path | flood | from | connections/s | quiet median | quiet max | median | max | failed | flood "
                "connections |\n");
    std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Target& target : targets) {
        const Figures quiet = owner_times(target, 2);
        std::printf("| %s | none (quiet) | - | 0 | %.2f | %.2f | %.2f | %.2f | %d/%d | 0 |\n", target.name.constData(),
                    quiet.median, quiet.max, quiet.median, quiet.max, quiet.failed, quiet.count);
        std::fflush(stdout);
        for (const int rate : rates)
            for (const Kind& kind : kinds)
                for (const bool other : users) {
                    QProcess flood;
                    flood.setWorkingDirectory(QStringLiteral("/"));
                    flood.setProcessChannelMode(QProcess::ForwardedErrorChannel);
                    const QStringList python{"/usr/bin/python3", "-c", kFlood, QString::number(target.port),
                                             QString::number(seconds), QString::number(rate),
                                             kind.resets ? "1" : "0", kind.half ? "1" : "0"};
                    if (other)
                        flood.start(QStringLiteral("/usr/bin/setpriv"),
                                    QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + python);
                    else
                        flood.start(python.front(), python.mid(1));
                    flood.waitForReadyRead(10000);
                    flood.readLine();
                    QThread::msleep(500); // the flood under way
                    const Figures f = owner_times(target, seconds - 1);
                    flood.waitForFinished(int(seconds * 1000) + 60000);
                    const QByteArray made = flood.readAll().trimmed();
                    std::printf("| %s | %s | %s | %d | %.2f | %.2f | %.2f | %.2f | %d/%d | %s |\n",
                                target.name.constData(), kind.name, other ? "uid 65534" : "own uid", rate,
                                quiet.median, quiet.max, f.median, f.max, f.failed, f.count,
                                made.startsWith("MADE ") ? made.mid(5).constData() : "?");
                    std::fflush(stdout);
                }
    }
    api.kill_worker(node, w.worker_id);
    return 0;
}
