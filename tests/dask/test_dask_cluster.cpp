// The clusters of the node's Dask engine: a given scheduler, one that cannot
// be reached, a cluster that dies, no process left behind, and a
// LocalCluster that answers its own client alone.
#include "DaskFixture.h"
#include "lumivorexcore/dask/DaskSession.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>
#include <algorithm>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace lumivorexcore;
using P = StepParam;
using dask_test::step;

namespace {

bool all_gone(const QList<qint64>& pids, int timeout_ms = 30000)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms) {
        if (std::none_of(pids.begin(), pids.end(), process_alive))
            return true;
        QThread::msleep(50);
    }
    return false;
}

quint16 free_port()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

// A listening TCP socket of a process.
struct Listener {
    QHostAddress address;
    quint16 port = 0;
};

// The address of a /proc/net/tcp or tcp6 row: hexadecimal, each 32-bit word
// in the host's byte order (little-endian here).
QHostAddress proc_net_address(const QByteArray& hex)
{
    QByteArray bytes = QByteArray::fromHex(hex);
    for (int w = 0; w + 4 <= bytes.size(); w += 4)
        std::reverse(bytes.begin() + w, bytes.begin() + w + 4);
    if (bytes.size() == 4)
        return QHostAddress(qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(bytes.constData())));
    if (bytes.size() == 16)
        return QHostAddress(reinterpret_cast<const quint8*>(bytes.constData()));
    return QHostAddress();
}

// What another process of this computer tries on each port of the cluster
// the engine starts: a plain connection, TLS without a certificate, TLS with
// a certificate of its own (each as "plain", "anonymous", "own"). It asks the
// port who it is and, where it is answered, runs a function there (through
// the scheduler as a client, on a worker or nanny directly) that writes the
// marker file. Prints one line per port: "ANSWERED" or "REFUSED <why>".
const char* kStranger = R"PY(
import asyncio, os, ssl, sys
import cloudpickle
import dask
from distributed import Client
from distributed.core import rpc
from distributed.security import Security

mode, marker, scheduler, ports = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
dask.config.set({'distributed.comm.timeouts.connect': '3s'})
scheme = 'tcp://' if mode == 'plain' else 'tls://'
if mode == 'own':
    security = Security.temporary()
    args = security.get_connection_args('client')
elif mode == 'anonymous':
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    security = None
    args = {'ssl_context': ctx}
else:
    security = None
    args = {}

def touch():
    open(marker, 'a').close()
    return 1

async def attempt(address):
    r = rpc(address, connection_args=args, timeout=3)
    try:
        await r.identity()
    except Exception as e:
        return 'REFUSED %s' % type(e).__name__
    try:
        await r.run(function=cloudpickle.dumps(touch), args=cloudpickle.dumps(()), kwargs=cloudpickle.dumps({}))
    except Exception:
        pass
    finally:
        await r.close_rpc()
    return 'ANSWERED'

async def every_port():
    return await asyncio.gather(*[asyncio.wait_for(attempt(scheme + '127.0.0.1:' + p), 30) for p in ports])

for port, outcome in zip(ports, asyncio.run(every_port())):
    print(port, outcome, flush=True)
try:
    kw = {'security': security} if security else {}
    c = Client(scheme + scheduler.split('://')[1], timeout=3, **kw)
    c.submit(touch, pure=False).result(timeout=20)
    print('scheduler ANSWERED', flush=True)
except Exception as e:
    print('scheduler REFUSED %s' % type(e).__name__, flush=True)
)PY";

// The sockets `pid` listens on: the rows of its /proc/<pid>/net/tcp and tcp6
// in the listening state whose inode is one of the process's open sockets.
QList<Listener> listening_sockets(qint64 pid)
{
    QSet<QByteArray> inodes;
    const QString fd_dir = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fd_dir).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        char target[256];
        const ssize_t n = ::readlink(QFile::encodeName(fd_dir + "/" + fd).constData(), target, sizeof(target) - 1);
        const QByteArray link(target, n > 0 ? int(n) : 0);
        if (link.startsWith("socket:["))
            inodes.insert(link.mid(8, link.size() - 9));
    }
    QList<Listener> out;
    for (const char* table : {"tcp", "tcp6"}) {
        QFile f(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(QLatin1String(table)));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> rows = f.readAll().split('\n');
        for (int i = 1; i < rows.size(); ++i) {
            const QList<QByteArray> fields = rows[i].simplified().split(' ');
            if (fields.size() < 10 || fields[3] != "0A" || !inodes.contains(fields[9]))
                continue;
            const QList<QByteArray> local = fields[1].split(':');
            out.append({proc_net_address(local.value(0)), quint16(local.value(1).toUInt(nullptr, 16))});
        }
    }
    return out;
}

// A LocalCluster of two workers of one thread and 512 MB each.
DaskEngConf two_small_workers()
{
    DaskEngConf conf;
    conf.n_workers = 2;
    conf.threads_per_worker = 1;
    conf.memory_limit_mb = 512;
    return conf;
}

// The processes of a cluster a test starts, killed when the test ends.
struct ClusterProcesses {
    QList<QProcess*> list;
    ~ClusterProcesses()
    {
        for (QProcess* p : list) {
            p->kill();
            p->waitForFinished(10000);
            delete p;
        }
    }
};
} // namespace

class TestDaskCluster : public DaskFixture {
    Q_OBJECT

private slots:
    void initTestCase() { init_node(); }
    void cleanupTestCase();

    void given_scheduler_is_used();
    void unreachable_scheduler();
    void cluster_death_keeps_last_good_frame();
    void cluster_dying_mid_run_keeps_last_good_frame_data();
    void cluster_dying_mid_run_keeps_last_good_frame();
    void local_cluster_ends_with_worker();
    void stop_ends_every_process();
    void local_cluster_listens_on_loopback_only();
    void local_cluster_refuses_strangers_data();
    void local_cluster_refuses_strangers();

private:
    // dask-scheduler and two dask-worker processes on loopback.
    QString start_cluster(QList<QProcess*>* processes, QStringList* worker_addresses);
    // "big-<rows>.csv" (its name): `rows` rows, so steps on it take a
    // while; written once.
    QString write_big_file(int rows);

    // The cluster the strangers try, shared by their rows.
    std::unique_ptr<DaskSession> _guarded;
    QJsonObject _guarded_info;
};

void TestDaskCluster::cleanupTestCase()
{
    _guarded.reset();
    stop_local_node();
}

QString TestDaskCluster::start_cluster(QList<QProcess*>* processes, QStringList* worker_addresses)
{
    const QString scheduler = QStringLiteral("tcp://127.0.0.1:%1").arg(free_port());
    auto start = [&](const QString& program, const QStringList& args) {
        auto* p = new QProcess(this);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->setStandardOutputFile(QProcess::nullDevice());
        p->start(program, args);
        processes->append(p);
        return p->waitForStarted(10000);
    };
    if (!start("/usr/bin/dask-scheduler", {"--host", "127.0.0.1", "--port", scheduler.section(':', -1),
                                           "--no-dashboard", "--no-show"}))
        return {};
    for (int i = 0; i < 2; ++i) {
        const QString address = QStringLiteral("tcp://127.0.0.1:%1").arg(free_port());
        worker_addresses->append(address);
        if (!start("/usr/bin/dask-worker", {scheduler, "--host", "127.0.0.1", "--worker-port", address.section(':', -1),
                                            "--nthreads", "1", "--no-nanny", "--no-dashboard", "--memory-limit", "512MB"}))
            return {};
    }
    // Ready when the scheduler lists both workers.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 60000) {
        QProcess probe;
        probe.start("/usr/bin/python3", {"-c", "import sys\nfrom distributed import Client\n"
                                               "c = Client(sys.argv[1], timeout=5)\nprint(len(c.scheduler_info()['workers']))\n",
                                         scheduler});
        if (probe.waitForFinished(30000) && probe.readAllStandardOutput().trimmed() == "2")
            return scheduler;
        QThread::msleep(300);
    }
    return {};
}

// The engine connects to the scheduler the configuration names, and the
// frame's partitions are held by that scheduler's workers.
void TestDaskCluster::given_scheduler_is_used()
{
    ClusterProcesses processes;
    QStringList workers;
    const QString scheduler = start_cluster(&processes.list, &workers);
    QVERIFY(!scheduler.isEmpty());
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    auto conf = local_cluster_conf();
    conf->scheduler_address = scheduler;
    QVERIFY2(load_dask(w.webs_client, conf).success, "load on the given scheduler");
    const OPResult op = NodeWorksheet::run_step_list_on_node(
        *_api, w.webs_client,
        {step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"amount"}}, {P::ASCENDING_LIST, std::vector<bool>{true}}})},
        false);
    QVERIFY2(op.success, qPrintable(op.msgs()));
    // No LocalCluster: the engine's process has no worker processes.
    const qint64 pid = worker_pid(w.worker_id);
    for (qint64 d : descendants(pid)) {
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(d));
        QVERIFY(cmd.open(QIODevice::ReadOnly));
        QVERIFY2(!cmd.readAll().contains("multiprocessing"), "a local Dask worker runs");
    }
    // Asked independently: both workers hold parts of the worksheet's frame.
    QProcess probe;
    probe.start("/usr/bin/python3", {"-c", "import json, sys\nfrom distributed import Client\n"
                                           "c = Client(sys.argv[1], timeout=5)\n"
                                           "print(json.dumps({w: len(k) for w, k in c.has_what().items()}))\n",
                                     scheduler});
    QVERIFY(probe.waitForFinished(60000));
    const QJsonObject held = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
    workers.sort(); // the keys of a JSON object come sorted
    QCOMPARE(held.keys(), workers);
    for (const QString& wa : workers)
        QVERIFY2(held[wa].toInt() > 0, qPrintable(wa));
    QVERIFY(_api->kill_worker(_node, w.worker_id).success);
}

void TestDaskCluster::unreachable_scheduler()
{
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    auto conf = local_cluster_conf();
    conf->scheduler_address = QStringLiteral("tcp://127.0.0.1:%1").arg(free_port());
    const OPResult op = load_dask(w.webs_client, conf);
    QVERIFY(op.error);
    QVERIFY2(op.msg.startsWith("The Dask scheduler at " + conf->scheduler_address + " cannot be reached"),
             qPrintable(op.msg));
    QVERIFY(descendants(worker_pid(w.worker_id)).isEmpty());
    QVERIFY(_api->kill_worker(_node, w.worker_id).success);
}

// The cluster goes: a clear error, and the worksheet keeps its last good
// frame and steps.
void TestDaskCluster::cluster_death_keeps_last_good_frame()
{
    ClusterProcesses processes;
    QStringList workers;
    const QString scheduler = start_cluster(&processes.list, &workers);
    QVERIFY(!scheduler.isEmpty());
    const QString big = write_big_file(300000);
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    auto conf = local_cluster_conf();
    conf->scheduler_address = scheduler;
    conf->partition_bytes = 256 * 1024;
    auto source = std::make_shared<NodeFileConnConf>("/home/ubuntu/" + big);
    source->sample_size_app = 500;
    QVERIFY(NodeWorksheet::load_on_node(*_api, w.webs_client, source, conf).success);
    const StepList good = {step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[grp] < 5"}})};
    QVERIFY(NodeWorksheet::run_step_list_on_node(*_api, w.webs_client, good, false).success);
    const GetDFResult before = _api->get_df(GetDFRequest(), w.webs_client);
    QVERIFY(before.op_result.success);

    // The scheduler and its workers go; the next steps cannot run.
    for (QProcess* p : processes.list)
        p->kill();
    const OPResult op = NodeWorksheet::run_step_list_on_node(
        *_api, w.webs_client,
        {step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"name", "score"}}, {P::ASCENDING_LIST, std::vector<bool>{true, false}}})},
        false);
    QVERIFY(op.error);
    QVERIFY2(op.msg.contains("Dask"), qPrintable(op.msg));
    QVERIFY2(!op.msg.contains("Traceback"), qPrintable(op.msg));

    const GetDFResult after = _api->get_df(GetDFRequest(), w.webs_client);
    QVERIFY(after.op_result.success);
    QCOMPARE(after.df->row_count(), before.df->row_count());
    QCOMPARE(all_cells(after.df), all_cells(before.df));
    auto state = std::dynamic_pointer_cast<GetWSStateResponse>(_api->get_response(GetWSStateRequest(), w.webs_client));
    QCOMPARE(state->step_dict_list.size(), 2);
    QVERIFY(_api->kill_worker(_node, w.worker_id).success);
}

QString TestDaskCluster::write_big_file(int rows)
{
    const QString name = QStringLiteral("big-%1.csv").arg(rows);
    if (QFileInfo::exists(_home.filePath(name)))
        return name;
    QByteArray big = "id,name,score,grp,amount\n";
    for (int i = 0; i < rows; ++i)
        big += QByteArray::number(i) + ",n" + QByteArray::number(i % 97) + "," + QByteArray::number(i % 1000 / 7.0) +
               "," + QByteArray::number(i % 9) + "," + QByteArray::number((i * 13) % 50) + "\n";
    write_file(name, big);
    return name;
}

void TestDaskCluster::cluster_dying_mid_run_keeps_last_good_frame_data()
{
    QTest::addColumn<bool>("given_scheduler");
    QTest::newRow("given scheduler and its workers") << true;
    QTest::newRow("local cluster and the engine") << false;
}

// The cluster dies while a long step runs: a clear error, the worksheet
// keeps its last good frame and steps, and the next run either says the
// scheduler cannot be reached or, on a LocalCluster, starts one again and
// rebuilds the frame from the recorded steps.
void TestDaskCluster::cluster_dying_mid_run_keeps_last_good_frame()
{
    QFETCH(bool, given_scheduler);
    ClusterProcesses processes;
    QStringList workers;
    auto conf = local_cluster_conf();
    conf->partition_bytes = 64 * 1024; // a few hundred partitions: the sort runs for a while
    if (given_scheduler) {
        conf->scheduler_address = start_cluster(&processes.list, &workers);
        QVERIFY(!conf->scheduler_address.isEmpty());
    }
    const QString big = write_big_file(600000);
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    auto source = std::make_shared<NodeFileConnConf>("/home/ubuntu/" + big);
    source->sample_size_app = 200;
    QVERIFY(NodeWorksheet::load_on_node(*_api, w.webs_client, source, conf).success);
    const StepPtr filter = step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[grp] < 5"}});
    QVERIFY(NodeWorksheet::run_step_list_on_node(*_api, w.webs_client, {filter}, false).success);
    auto before = std::dynamic_pointer_cast<GetDFResponse>(_api->get_response(GetDFRequest(), w.webs_client));
    QVERIFY(before && before->op_result.success);
    const QStringList before_cells = all_cells(_api->get_df(GetDFRequest(), w.webs_client).df);

    const StepPtr sort = step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"name", "score"}},
                                               {P::ASCENDING_LIST, std::vector<bool>{true, false}}});
    OPResult op;
    std::thread run([&] { op = NodeWorksheet::run_step_list_on_node(*_api, w.webs_client, {sort}, false); });
    auto join = qScopeGuard([&] { run.join(); });
    // Killed once the node has been running the step for a moment.
    QElapsedTimer t;
    t.start();
    bool busy = false;
    while (!busy && t.elapsed() < 30000) {
        auto state = std::dynamic_pointer_cast<GetWSStateResponse>(_api->get_response(GetWSStateRequest(), w.webs_client));
        busy = state && state->busy;
        QThread::msleep(50);
    }
    QVERIFY(busy);
    QThread::msleep(1500);
    if (given_scheduler) {
        for (QProcess* p : processes.list)
            p->kill();
    } else {
        const QList<qint64> engine = descendants(worker_pid(w.worker_id));
        QVERIFY(!engine.isEmpty());
        for (qint64 pid : engine)
            ::kill(pid_t(pid), SIGKILL);
    }
    join.dismiss();
    run.join();
    QVERIFY2(op.error, "the run ended before the cluster was killed");
    QVERIFY2(op.msg.contains("Dask"), qPrintable(op.msg));
    QVERIFY2(!op.msg.contains("Traceback"), qPrintable(op.msg));

    auto after = std::dynamic_pointer_cast<GetDFResponse>(_api->get_response(GetDFRequest(), w.webs_client));
    QVERIFY(after && after->op_result.success);
    QCOMPARE(after->total_row_count, before->total_row_count);
    QCOMPARE(all_cells(_api->get_df(GetDFRequest(), w.webs_client).df), before_cells);
    auto state = std::dynamic_pointer_cast<GetWSStateResponse>(_api->get_response(GetWSStateRequest(), w.webs_client));
    QCOMPARE(state->step_dict_list.size(), 2);

    op = NodeWorksheet::run_step_list_on_node(*_api, w.webs_client, {sort}, false);
    if (given_scheduler) {
        QVERIFY(op.error);
        QVERIFY2(op.msg.contains("The Dask scheduler at " + conf->scheduler_address + " cannot be reached"),
                 qPrintable(op.msg));
        QCOMPARE(all_cells(_api->get_df(GetDFRequest(), w.webs_client).df), before_cells);
    } else {
        QVERIFY2(op.success, qPrintable(op.msgs()));
        WorksheetManager local;
        QVERIFY(local.load(std::make_shared<LocalFileConnConf>(_home.filePath(big))).success);
        for (const OPResult& r : local.run_step_list({filter, sort}))
            QVERIFY2(r.success, qPrintable(r.msgs()));
        auto rebuilt = std::dynamic_pointer_cast<GetDFResponse>(_api->get_response(GetDFRequest(), w.webs_client));
        QVERIFY(rebuilt && rebuilt->op_result.success);
        QCOMPARE(rebuilt->total_row_count.value_or(-1), local.ws()->df()->row_count());
        QCOMPARE(all_cells(_api->get_df(GetDFRequest(), w.webs_client).df), all_cells(local.ws()->df()->head(200)));
        state = std::dynamic_pointer_cast<GetWSStateResponse>(_api->get_response(GetWSStateRequest(), w.webs_client));
        QCOMPARE(state->step_dict_list.size(), 3);
    }
    QVERIFY(_api->kill_worker(_node, w.worker_id).success);
}

// The LocalCluster's processes are gone once the worker has ended.
void TestDaskCluster::local_cluster_ends_with_worker()
{
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    QVERIFY(load_dask(w.webs_client, local_cluster_conf()).success);
    const QList<qint64> processes = descendants(worker_pid(w.worker_id));
    // The runner and the cluster's worker processes at least.
    QVERIFY2(processes.size() >= 3, qPrintable(QString::number(processes.size())));
    QVERIFY(_api->kill_worker(_node, w.worker_id).success);
    QVERIFY(all_gone(processes));
}

// Stopping the engine in the process ends the runner and its cluster.
void TestDaskCluster::stop_ends_every_process()
{
    DaskSession session;
    const DaskEngConf conf = two_small_workers();
    const QJsonObject info = session.start(conf);
    QCOMPARE(info["workers"].toObject().size(), 2);
    const QList<qint64> processes = QList<qint64>{session.pid()} + descendants(session.pid());
    QVERIFY(processes.size() >= 3);
    session.stop();
    QVERIFY(!session.is_running());
    QVERIFY(all_gone(processes));
    QVERIFY_EXCEPTION_THROWN(session.info(), UserError);
}

// Every socket of the cluster the engine starts listens on loopback only,
// and none answers HTTP (the scheduler's and the workers' web pages would
// show logs, call stacks and local paths).
void TestDaskCluster::local_cluster_listens_on_loopback_only()
{
    DaskSession session;
    const DaskEngConf conf = two_small_workers();
    QCOMPARE(session.start(conf)["workers"].toObject().size(), 2);
    auto stop = qScopeGuard([&session] { session.stop(); });
    QList<Listener> sockets;
    for (qint64 pid : QList<qint64>{session.pid()} + descendants(session.pid()))
        sockets += listening_sockets(pid);
    // The scheduler and each worker at least.
    QVERIFY2(sockets.size() >= 3, qPrintable(QString::number(sockets.size())));
    for (const Listener& l : sockets)
        QVERIFY2(l.address.isLoopback(), qPrintable(l.address.toString() + ":" + QString::number(l.port)));
    // Asked for a page, no port answers as a web server does.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (const Listener& l : sockets) {
        clients.push_back(std::make_unique<QTcpSocket>());
        clients.back()->connectToHost(l.address, l.port);
        QVERIFY(clients.back()->waitForConnected(5000));
        clients.back()->write("GET /info/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    QTest::qWait(1500);
    for (size_t i = 0; i < clients.size(); ++i) {
        const QByteArray got = clients[i]->readAll();
        QVERIFY2(!got.startsWith("HTTP/"), qPrintable(QString::number(sockets[int(i)].port) + ": " + got.left(80)));
    }
}

void TestDaskCluster::local_cluster_refuses_strangers_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("as_other_user");
    QTest::newRow("plain connection") << "plain" << false;
    QTest::newRow("TLS without a certificate") << "anonymous" << false;
    QTest::newRow("TLS with a certificate of its own") << "own" << false;
    QTest::newRow("another user, plain connection") << "plain" << true;
    QTest::newRow("another user, certificate of its own") << "own" << true;
}

// Only the engine's own client gets an answer from the cluster it starts: a
// process without its credentials (another local user among them) reaches
// no port and runs nothing, while the engine keeps working.
void TestDaskCluster::local_cluster_refuses_strangers()
{
    QFETCH(QString, mode);
    QFETCH(bool, as_other_user);
    if (as_other_user && ::geteuid() != 0)
        QSKIP("another local user is tried when the tests run as root");
    // One cluster for every row: no stranger changes it (each row checks
    // that it still answers its own client).
    if (!_guarded || !_guarded->is_running()) {
        _guarded = std::make_unique<DaskSession>();
        _guarded_info = _guarded->start(two_small_workers());
    }
    DaskSession& session = *_guarded;
    const QJsonObject info = _guarded_info;
    QCOMPARE(info["workers"].toObject().size(), 2);
    QStringList ports;
    for (qint64 pid : QList<qint64>{session.pid()} + descendants(session.pid()))
        for (const Listener& l : listening_sockets(pid))
            ports << QString::number(l.port);
    // The scheduler, each worker and each nanny.
    QVERIFY2(ports.size() >= 5, qPrintable(ports.join(' ')));
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString marker = scratch.filePath("ran");
    QStringList args{"/usr/bin/python3", "-c", kStranger, mode, marker, info["scheduler"].toString()};
    args += ports;
    if (as_other_user)
        args = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + args;
    QProcess stranger;
    stranger.setWorkingDirectory("/");
    stranger.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    stranger.start(as_other_user ? "/usr/bin/setpriv" : args.takeFirst(), args);
    QVERIFY(stranger.waitForFinished(240000));
    const QStringList lines = QString::fromUtf8(stranger.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), ports.size() + 1);
    for (const QString& line : lines)
        QVERIFY2(line.section(' ', 1, 1) == "REFUSED", qPrintable(line));
    QVERIFY(!QFile::exists(marker));
    // The engine's own client still reaches its cluster.
    QCOMPARE(session.info()["workers"].toObject().size(), 2);
}

QTEST_GUILESS_MAIN(TestDaskCluster)
#include "test_dask_cluster.moc"
