/*
 * Starts, lists and ends worker processes on a node at the request of clients. The server hands
 * each request to _dispatch; a create request is answered later, once the new process has printed
 * its port or has failed. _workers maps numbers to running processes and is shared by the ending,
 * memory and shutdown paths. A lock file in each worker's folder, held by the worker itself, shows
 * a later agent whether the folder is still in use. remove_ended_workers_folders must therefore
 * run before the first worker is created, or live workers would count as left over and be killed.
 */
#include "node/NodeAgent.h"

#include "node/ProcStat.h"

#include "lumivorexcore/log/LogFiles.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/NodeAgentDef.h"
#include "lumivorexcore/node/NodeServices.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <utility>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace lvxnode {

using namespace lumivorexcore;

namespace {
constexpr int WORKER_START_TIMEOUT_MS = 30000;
// _end_worker can wait this long twice for one worker: after the polite signal and again after the
// kill.
constexpr int WORKER_STOP_TIMEOUT_MS = 3000;
constexpr qint64 MAX_LOG_TEXT_BYTES = 1024 * 1024;
// A worker whose agent is gone ends by itself within this time (it looks
// for its parent every 300 ms and grants its work 2 s), unless it hangs.
constexpr int ORPHANED_WORKER_GRACE_MS = 3500;
// What a worker prints before its port: "LVX_WORKER_PORT 4321" and a newline announce port 4321.
const QByteArray PORT_LINE = "LVX_WORKER_PORT ";

QString read_tail(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Only the last 1 MiB of a longer file is read, so the text may begin in the middle of a line
    // or character. A file that cannot be opened gives an empty text.
    if (f.size() > MAX_LOG_TEXT_BYTES)
        f.seek(f.size() - MAX_LOG_TEXT_BYTES);
    return QString::fromUtf8(f.readAll());
}

template <class T> std::shared_ptr<T> ok(std::shared_ptr<T> r)
{
    r->op_result = OPResult::make_success();
    return r;
}

// The processes of this program (`program`, its real path) that hold
// `lock_path` open: a worker and what it started, found by process and never
// by a worker number that another agent may have given again.
QList<pid_t> lock_holders(const QString& lock_path, const QString& program)
{
    QList<pid_t> out;
    const QString lock = QFileInfo(lock_path).canonicalFilePath();
    const QString exe = QFileInfo(program).canonicalFilePath();
    // An unresolved path is empty, and so is the real path of a process whose exe link cannot be
    // read; going on with an empty `exe` would match such processes.
    if (lock.isEmpty() || exe.isEmpty())
        return out;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : pids) {
        bool number = false;
        const pid_t pid = pid_t(name.toInt(&number));
        // The agent skips itself, as it runs the same program and could hold the lock file open.
        if (!number || pid <= 1 || pid == ::getpid())
            continue;
        const QString proc = QStringLiteral("/proc/") + name;
        if (QFileInfo(proc + QStringLiteral("/exe")).canonicalFilePath() != exe)
            continue;
        const QStringList fds =
            QDir(proc + QStringLiteral("/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& fd : fds) {
            char target[4096];
            const QByteArray link = QFile::encodeName(proc + QStringLiteral("/fd/") + fd);
            const ssize_t n = ::readlink(link.constData(), target, sizeof(target) - 1);
            // readlink writes no terminator, so the returned length bounds the text. One matching
            // descriptor is enough, and leaving the loop lists each process once.
            if (n > 0 && QFile::decodeName(QByteArray(target, int(n))) == lock) {
                out << pid;
                break;
            }
        }
    }
    return out;
}

// 128 random bits in hex: tells this run of the agent from any other.
QString new_agent_instance()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex());
}

ApiResponsePtr error_response(const QString& msg)
{
    auto r = std::make_shared<ApiErrorResponse>();
    r->op_result = OPResult::make_error(msg);
    return r;
}
} // namespace

NodeAgent::NodeAgent(QString program, QString node_root, QString state_dir, QString token, QObject* parent)
    : QObject(parent), _program(std::move(program)), _node_root(std::move(node_root)),
      _state_dir(std::move(state_dir)), _token(std::move(token)), _instance(new_agent_instance())
{
    _server = new NodeServer(
        _token, [this](const ApiRequestPtr& request, const NodeServer::Reply& reply) { _dispatch(request, reply); },
        [this](const QString& line) { audit(line); }, this);
    // A client reaches the node's services (which listen on the node's
    // loopback) through a pipe the agent opens to the port a service
    // published; only the names of the node's own services lead anywhere.
    _server->set_service_port([this](const QString& svc_name, QString* error) {
        return node_services::published_port(_node_root, svc_name, error);
    });
}

// Waits for each worker to end, so destruction can block for several seconds when workers hang.
NodeAgent::~NodeAgent() { stop_all_workers(); }

void NodeAgent::enable_tls(const QSslConfiguration& config, const QString& user_data_path, const QString& tls_dir)
{
    // The two paths are only kept here; they reach workers as start arguments, so workers started
    // before this call do not get them.
    _server->enable_tls(config);
    _user_data_path = user_data_path;
    _tls_dir = tls_dir;
}

bool NodeAgent::listen(const QString& host, quint16 port)
{
    // Kept because each worker is told to listen on the same host.
    _listen_host = host;
    return _server->listen(host, port);
}

QString NodeAgent::worker_dir(int worker_id) const { return _state_dir + QStringLiteral("/worker-%1").arg(worker_id); }

namespace {
// Opens (creating it) the lock file of a worker's folder; -1 when it cannot.
// With `inherited` the descriptor passes to the processes started next.
int open_worker_lock(const QString& dir, bool inherited)
{
    const QByteArray path = QFile::encodeName(dir + QLatin1Char('/') + QLatin1String(NodeAgent::WORKER_LOCK_FILE));
    // O_NOFOLLOW makes the open fail when the lock file is a symbolic link. Without O_CLOEXEC the
    // descriptor survives exec, which is how a worker comes to hold it.
    return ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | (inherited ? 0 : O_CLOEXEC), 0600);
}
} // namespace

void NodeAgent::remove_ended_workers_folders()
{
    const QStringList names =
        QDir(_state_dir).entryList({QStringLiteral("worker-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : names) {
        bool number = false;
        const int id = name.mid(7).toInt(&number);
        // The name must be exactly what worker_dir would build: "worker-07" parses as 7 but is not
        // the folder of worker 7, so it is left alone.
        if (!number || id <= 0 || name != QStringLiteral("worker-%1").arg(id))
            continue;
        const QString dir = worker_dir(id);
        const int fd = open_worker_lock(dir, false);
        // The lock belongs to the open file, not to the process that took it, so it stays held
        // while a worker or a child that inherited the descriptor lives, even after its agent is
        // gone. Getting it means that nobody uses the folder.
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // In use (or not to be judged): kept, and its number not reused.
            if (fd >= 0)
                ::close(fd);
            // With folder 5 kept, the next worker gets at least 6.
            _next_worker_id = std::max(_next_worker_id, id + 1);
            audit(QStringLiteral("Folder of worker %1 kept: a process still uses it").arg(id));
            _orphaned_worker_ids << id;
            continue;
        }
        // The lock is held until the removal is over, so another agent cannot take the folder for
        // an ended one halfway through.
        const bool removed = QDir(dir).removeRecursively();
        ::close(fd);
        audit(removed ? QStringLiteral("Folder of ended worker %1 removed").arg(id)
                      : QStringLiteral("Folder of ended worker %1 could not be removed whole").arg(id));
        // What remains of the folder must not become the home of a new worker.
        if (!removed)
            _next_worker_id = std::max(_next_worker_id, id + 1);
    }
    // Workers of an earlier agent that have not ended by themselves hang
    // (stopped, or deadlocked): no client reaches them and no agent lists
    // them, so they are ended here.
    if (!_orphaned_worker_ids.isEmpty())
        QTimer::singleShot(ORPHANED_WORKER_GRACE_MS, this, [this] { _end_orphaned_workers(); });
}

void NodeAgent::_end_orphaned_workers()
{
    // The list is emptied as it is taken, so a second call finds nothing to end.
    for (const int id : std::exchange(_orphaned_worker_ids, {})) {
        const QString lock = worker_dir(id) + QLatin1Char('/') + QLatin1String(WORKER_LOCK_FILE);
        // Holders are looked up only now, after the grace time: a worker that has ended meanwhile
        // has none. SIGKILL also ends a stopped process, which would not act on SIGTERM until it
        // ran again.
        for (const pid_t pid : lock_holders(lock, _program))
            if (::kill(pid, SIGKILL) == 0)
                audit(QStringLiteral("Worker %1 of an earlier agent still ran after it: ended (pid %2)").arg(id).arg(pid));
    }
}

// The file is opened anew for each line and times are in UTC. A line that cannot be written is
// dropped without an error, so auditing never stops the work it describes.
void NodeAgent::audit(const QString& line)
{
    log_files::make_owner_only_file(_state_dir + QStringLiteral("/audit.log"));
    QFile f(_state_dir + QStringLiteral("/audit.log"));
    if (f.open(QIODevice::Append | QIODevice::Text))
        f.write((QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + QLatin1Char(' ') + line + QLatin1Char('\n')).toUtf8());
}

void NodeAgent::_dispatch(const ApiRequestPtr& request, const NodeServer::Reply& reply)
{
    const QString type = request->type_name();
    if (type == QLatin1String("CreateWorkerRequest")) {
        _create_worker(reply);
    } else if (auto kill = std::dynamic_pointer_cast<KillWorkersRequest>(request)) {
        QStringList asked;
        for (int id : kill->worker_id_list)
            asked << QString::number(id);
        // Ids another run of the agent gave may now be other workers': none
        // is ended.
        if (kill->agent_instance && *kill->agent_instance != _instance) {
            audit(QStringLiteral("Ending worker %1 refused: numbered by another run of the agent")
                      .arg(asked.join(QStringLiteral(", "))));
            reply(error_response(QStringLiteral("Worker %1 was started by an earlier run of the node's agent, which "
                                                "has since started again: no worker was ended")
                                     .arg(asked.join(QStringLiteral(", ")))));
            return;
        }
        QStringList unknown;
        // Known workers are ended even when others in the list are unknown: for 3 and 9 with only
        // 3 running, 3 ends and the error names 9. A number given twice is unknown the second
        // time.
        for (int id : kill->worker_id_list) {
            if (_workers.count(id))
                _end_worker(id);
            else
                unknown << QString::number(id);
        }
        if (unknown.isEmpty())
            reply(ok(std::make_shared<OPResultResponse>()));
        else
            reply(error_response(QStringLiteral("No such worker: %1").arg(unknown.join(QStringLiteral(", ")))));
    } else if (type == QLatin1String("MemoryStatRequest")) {
        auto r = std::make_shared<MemoryStatResponse>();
        r->free_mem_bytes = free_mem_bytes();
        r->total_mem_bytes = total_mem_bytes();
        for (const auto& [id, process] : _workers) {
            QJsonObject o;
            const qint64 pid = process->processId();
            o.insert(QStringLiteral("pid"), double(pid));
            // When the memory of a process cannot be read, the key is left out and the pid still
            // reported.
            if (auto mem = process_mem_bytes(pid))
                o.insert(QStringLiteral("mem_bytes"), double(*mem));
            r->worker_stats.insert(QString::number(id), o);
        }
        reply(ok(r));
    } else if (auto logs = std::dynamic_pointer_cast<ViewLogsRequest>(request)) {
        auto r = std::make_shared<ViewLogsResponse>();
        // Worker 0 stands for the agent itself. Other numbers need only an existing folder, not a
        // running process, so the log of an ended worker can be read until its folder is removed.
        const QString home = logs->worker_id == 0 ? _state_dir + QStringLiteral("/agent") : worker_dir(logs->worker_id);
        if (logs->worker_id < 0 || (logs->worker_id > 0 && !QDir(home).exists())) {
            reply(error_response(QStringLiteral("No such worker: %1").arg(logs->worker_id)));
            return;
        }
        r->core_log_text = read_tail(home + QStringLiteral("/.lumivorex/logs/lumivorex.log"));
        r->audit_log_text = read_tail(_state_dir + QStringLiteral("/audit.log"));
        reply(ok(r));
    } else if (auto restart = std::dynamic_pointer_cast<RestartNodeSvcRequest>(request)) {
        audit(QStringLiteral("Service restart asked: %1").arg(restart->reason.left(500)));
        stop_all_workers();
        reply(ok(std::make_shared<OPResultResponse>()));
    } else {
        reply(error_response(QStringLiteral("The node agent cannot answer %1").arg(type)));
    }
}

// Starts a process and returns without waiting for it. The handlers below share `answered`, so the
// first outcome (port read, early end, failed start or timeout) decides the reply and later ones
// change nothing.
void NodeAgent::_create_worker(const NodeServer::Reply& reply)
{
    // The number is used up even if the start fails, so a later worker never shares this folder.
    const int id = _next_worker_id++;
    const QString dir = worker_dir(id);
    log_files::make_owner_only_folder(dir);
    // The worker's lock, taken here and handed to it as an inherited
    // descriptor: no moment passes in which a live worker's folder looks
    // ended to another agent.
    const int lock = open_worker_lock(dir, true);
    if (lock >= 0)
        ::flock(lock, LOCK_EX | LOCK_NB);
    auto* process = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Gives the worker a home of its own; ViewLogsRequest looks for its log under this folder.
    env.insert(QStringLiteral("LUMIVOREX_HOME"), dir);
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(_node_root);
    log_files::make_owner_only_file(dir + QStringLiteral("/stderr.log"));
    process->setStandardErrorFile(dir + QStringLiteral("/stderr.log"), QIODevice::Append);
    auto answered = std::make_shared<bool>(false);
    auto buffer = std::make_shared<QByteArray>();
    // Disconnecting comes before the kill, so that the end it causes does not run the finished
    // handler. The object is deleted later because this can run inside one of its own signals.
    auto fail = [this, id, process, reply, answered](const QString& msg) {
        if (*answered)
            return;
        *answered = true;
        audit(QStringLiteral("Worker %1 could not start: %2").arg(id).arg(msg));
        _workers.erase(id);
        process->disconnect(this);
        process->kill();
        process->waitForFinished(WORKER_STOP_TIMEOUT_MS);
        process->deleteLater();
        reply(error_response(QStringLiteral("Could not start a worker: %1").arg(msg)));
    };
    connect(process, &QProcess::readyReadStandardOutput, this, [this, id, process, reply, answered, buffer] {
        // Output is read even after the reply, so that it does not pile up in the process object.
        const QByteArray out = process->readAllStandardOutput();
        if (*answered)
            return; // later output is not ours to keep
        buffer->append(out);
        const int at = buffer->indexOf(PORT_LINE);
        // Output can arrive in pieces, so it is collected until a newline follows the prefix:
        // "LVX_WORKER_PO" and then "RT 4321" with a newline still give 4321.
        const int end = at < 0 ? -1 : buffer->indexOf('\n', at);
        if (end < 0)
            return;
        bool number = false;
        const int port = buffer->mid(at + PORT_LINE.size(), end - at - PORT_LINE.size()).trimmed().toInt(&number);
        // A port line without a number gives no reply here; the request then fails when the
        // process ends or the start timeout passes.
        if (!number)
            return;
        *answered = true;
        audit(QStringLiteral("Worker %1 started (pid %2)").arg(id).arg(process->processId()));
        auto r = std::make_shared<CreateWorkerResponse>();
        r->worker_id = id;
        r->port = port;
        r->agent_instance = _instance;
        r->op_result = OPResult::make_success();
        reply(r);
    });
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this, id, process, fail](int code, QProcess::ExitStatus) {
                // Before the port is known, this call replies and removes the worker, so the test
                // below finds nothing. Afterwards it returns at once, and the block below does the
                // cleaning up.
                fail(QStringLiteral("it ended with code %1").arg(code));
                if (_workers.count(id) && _workers[id] == process) {
                    audit(QStringLiteral("Worker %1 ended (code %2)").arg(id).arg(code));
                    _workers.erase(id);
                    process->deleteLater();
                }
            });
    connect(process, &QProcess::errorOccurred, this, [fail, process](QProcess::ProcessError e) {
        // A process that never started emits no finished signal. Other errors are left to the
        // finished handler or the timeout, to avoid reporting one end twice.
        if (e == QProcess::FailedToStart)
            fail(process->errorString());
    });
    // The process is the timer's context, so deleting it cancels the timer; for a worker that has
    // answered, fail() does nothing.
    QTimer::singleShot(WORKER_START_TIMEOUT_MS, process, [fail] { fail(QStringLiteral("it did not start in time")); });
    // Entered before start(), so that a failure reported during the start finds an entry to erase.
    _workers[id] = process;
    QStringList args{QStringLiteral("worker"), QStringLiteral("--id"), QString::number(id),
                     QStringLiteral("--root"), _node_root, QStringLiteral("--parent-pid"),
                     QString::number(QCoreApplication::applicationPid())};
    if (!_listen_host.isEmpty())
        args << QStringLiteral("--listen") << _listen_host;
    if (!_user_data_path.isEmpty())
        args << QStringLiteral("--user-data") << _user_data_path << QStringLiteral("--tls-dir") << _tls_dir;
    // Must come before the lock is closed: the child inherits the same open file, and with it the
    // lock, which then outlives the agent's own descriptor.
    process->start(_program, args);
    if (lock >= 0)
        ::close(lock); // the worker holds it now
    // The token goes through the pipe, never the command line.
    process->write(_token.toUtf8() + '\n');
    // Takes effect once the token is written; the worker then sees the end of its input.
    process->closeWriteChannel();
}

void NodeAgent::_end_worker(int worker_id)
{
    auto it = _workers.find(worker_id);
    if (it == _workers.end())
        return;
    QProcess* process = it->second;
    // Erased and disconnected first, so that the finished handler does not audit and delete the
    // same worker a second time.
    _workers.erase(it);
    process->disconnect(this);
    process->terminate();
    // A stopped worker takes the signal only once it runs again; one that
    // still does not end (hung) is killed below.
    if (const qint64 pid = process->processId(); pid > 0)
        ::kill(pid_t(pid), SIGCONT);
    if (!process->waitForFinished(WORKER_STOP_TIMEOUT_MS)) {
        process->kill();
        process->waitForFinished(WORKER_STOP_TIMEOUT_MS);
    }
    audit(QStringLiteral("Worker %1 ended").arg(worker_id));
    process->deleteLater();
}

void NodeAgent::stop_all_workers()
{
    // The numbers are copied because _end_worker erases from _workers, which would invalidate the
    // iterator of a loop over the map.
    std::vector<int> ids;
    for (const auto& [id, p] : _workers)
        ids.push_back(id);
    for (int id : ids)
        _end_worker(id);
}

} // namespace lvxnode
