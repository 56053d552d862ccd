/*
 * Runs a Python child process and talks to it over one socket, one JSON object per line in each
 * direction. Public requests build a JSON object and pass it to _call(), which sends it, reads up
 * to the next newline and turns a refusal into a UserError. _call_mutex is held for a whole
 * request, while _proc_mutex covers only short looks at the process fields, so interrupt() and
 * stop() can reach a runner that is busy. Where both are held, _call_mutex is taken first. start()
 * has to succeed before other requests do, and a runner that dies is reaped by the call that
 * notices it.
 */
#include "lumivorexcore/dask/DaskSession.h"

#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/pyworker/FrameCodec.h"
#include "lumivorexcore/pyworker/PyWorker.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/OSHelper.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumivorexcore {

namespace {

void close_fd(int& fd)
{
    // Resetting to -1 makes a second close of the same variable do nothing, which _reap_locked()
    // relies on when it runs twice for one failure.
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

DaskSession::DaskSession(QString node_program) : _node_program(std::move(node_program)) {}

DaskSession::~DaskSession() { stop(); }

QByteArray DaskSession::runner_source()
{
    // The script is read from the Qt resources compiled into the library, so no separate script
    // file has to be installed.
    QFile f(QStringLiteral(":/lumivorexcore/dask/lvx_dask_runner.py"));
    if (!f.open(QIODevice::ReadOnly))
        throw LVXException(QStringLiteral("The Dask runner is missing from the engine library"));
    return f.readAll();
}

void DaskSession::_spawn()
{
    const QByteArray source = runner_source();
    // execv() does no PATH search, so whichever program ends up first in the list must be given as
    // a path.
    const QByteArray python = QFile::encodeName(PyWorker::python_executable());
    const QByteArray node = QFile::encodeName(_node_program);
    std::vector<QByteArray> args;
    // With a node program the command is "node run-child python -c source", otherwise just "python
    // -c source".
    if (!node.isEmpty())
        args = {node, QByteArray("run-child")};
    args.insert(args.end(), {python, QByteArray("-c"), source});
    // argv only points into the byte arrays held by args, so args must stay alive and unchanged
    // until execv(). Both are built before fork(), which leaves the child nothing to allocate.
    std::vector<char*> argv;
    for (QByteArray& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // A socket pair, not pipes: a write to a runner that has gone fails
    // with an error instead of raising SIGPIPE.
    int sv[2] = {-1, -1};
    // Close-on-exec keeps both ends out of other programs this process starts; a stray copy would
    // hide the end of file from the reader. The copies dup2() makes in the child do not carry the
    // flag, so they survive execv().
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        throw LVXException(QStringLiteral("Could not start the Dask engine: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    const pid_t pid = ::fork();
    if (pid < 0) {
        close_fd(sv[0]);
        close_fd(sv[1]);
        throw LVXException(QStringLiteral("Could not start the Dask engine: %1").arg(QString::fromLocal8Bit(strerror(errno))));
    }
    // The child uses its socket end as both standard input and output. If execv() fails it leaves
    // with _exit(), which skips the parent's exit handlers, and the parent learns of it only when
    // _call() reads end of file. Both processes call setpgid(), because either may run first and
    // kill(-pid) needs the group to exist.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(sv[1], 0);
        ::dup2(sv[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(sv[1]);
    _fd = sv[0];
    // Bytes left over from an earlier runner must not be taken for the first answer of this one.
    _pending.clear();
    _pid = pid;
}

// The caller must hold _proc_mutex. The socket is closed first so that a runner waiting for input
// sees end of file and can leave by itself; SIGTERM and then SIGKILL go to the process group only
// if it does not. Calling it again once _pid is 0 does nothing.
void DaskSession::_reap_locked()
{
    const pid_t pid = pid_t(_pid.load());
    close_fd(_fd);
    if (pid > 0) {
        if (!OSHelper::wait_child_exit(pid, 100)) {
            ::kill(-pid, SIGTERM);
            if (!OSHelper::wait_child_exit(pid, 5000)) {
                ::kill(-pid, SIGKILL);
                OSHelper::wait_child_exit(pid, 5000);
            }
        }
    }
    _pid = 0;
}

// The caller must hold _call_mutex, which also protects _pending here, and must not hold
// _proc_mutex. The descriptor is copied under _proc_mutex and the lock is then released, because
// the read can last as long as the request and interrupt() and stop() need that lock.
QJsonObject DaskSession::_call(const QJsonObject& request)
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(_proc_mutex);
        if (_pid.load() <= 0)
            throw UserError(QStringLiteral("The Dask engine is not running"));
        fd = _fd;
    }
    const QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
    const bool sent = _send_line(fd, line);
    int nl = -1;
    char buf[65536];
    // Reads until _pending holds a full line. A failed send skips the loop and leaves nl at -1, so
    // it ends in the same reaping as an end of file or a read error.
    while (sent && (nl = _pending.indexOf('\n')) < 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        _pending.append(buf, int(n));
    }
    if (nl < 0) {
        std::lock_guard<std::mutex> lock(_proc_mutex);
        _reap_locked();
        throw UserError(QStringLiteral("The Dask engine stopped unexpectedly: its process ended"));
    }
    // With _pending holding {"ok":true} followed by a newline and {"o, nl is 11: the answer is the
    // first 11 bytes, 12 are removed, and the 3 bytes of the next line stay for the next call.
    const QByteArray answer = _pending.left(nl);
    _pending.remove(0, nl + 1);
    const QJsonObject obj = QJsonDocument::fromJson(answer).object();
    // A line that is not a JSON object parses to an empty one, so it also lands here and gives the
    // "no answer" text. Without "lost" the runner is kept and can take another request.
    if (!obj.value(QStringLiteral("ok")).toBool()) {
        const QString msg = obj.value(QStringLiteral("message")).toString();
        if (obj.value(QStringLiteral("lost")).toBool()) {
            // The cluster is gone and the runner ends with it.
            std::lock_guard<std::mutex> lock(_proc_mutex);
            _reap_locked();
        }
        throw UserError(msg.isEmpty() ? QStringLiteral("The Dask engine gave no answer") : msg);
    }
    return obj;
}

QJsonObject DaskSession::start(const DaskEngConf& conf)
{
    std::lock_guard<std::mutex> call(_call_mutex);
    {
        // A runner still present is ended before the new one is spawned, since _spawn() overwrites
        // _fd and _pid.
        std::lock_guard<std::mutex> lock(_proc_mutex);
        if (_pid.load() > 0)
            _reap_locked();
        _spawn();
    }
    QJsonObject request;
    request.insert(QStringLiteral("op"), QStringLiteral("start"));
    request.insert(QStringLiteral("scheduler"), conf.scheduler_address);
    request.insert(QStringLiteral("n_workers"), conf.effective_n_workers());
    request.insert(QStringLiteral("threads_per_worker"), conf.effective_threads_per_worker());
    // Multiplying as double avoids integer overflow: 4096 MB becomes 4294967296 bytes, already
    // past 32 bits.
    request.insert(QStringLiteral("memory_limit"), double(conf.effective_memory_limit_mb()) * 1024 * 1024);
    try {
        return _call(request);
    } catch (...) {
        // A runner that could not connect is of no use, so is_running() must turn false. _call()
        // may have reaped it already, in which case this does nothing.
        std::lock_guard<std::mutex> lock(_proc_mutex);
        _reap_locked();
        throw;
    }
}

DaskFrameInfo DaskSession::run(const QString& code, int first_step, bool from_current, qint64 partition_bytes,
                               int64_t sample_rows)
{
    std::lock_guard<std::mutex> call(_call_mutex);
    QJsonObject request;
    request.insert(QStringLiteral("op"), QStringLiteral("run"));
    request.insert(QStringLiteral("code"), code);
    request.insert(QStringLiteral("first_step"), first_step);
    request.insert(QStringLiteral("from_current"), from_current);
    request.insert(QStringLiteral("blocksize"), double(partition_bytes));
    request.insert(QStringLiteral("sample_rows"), double(sample_rows));
    // The sample comes column by column through a file of the engine's
    // temporary folder, read in bulk into the new frame's table.
    FrameCodec codec;
    // The same codec object names where the reply goes and later decodes it, so it has to live
    // across the call.
    request.insert(QStringLiteral("reply"), codec.encode(nullptr).value(QStringLiteral("reply")));
    const QJsonObject answer = _call(request);
    DaskFrameInfo info;
    info.row_count = int64_t(answer.value(QStringLiteral("rows")).toDouble());
    info.npartitions = answer.value(QStringLiteral("npartitions")).toInt();
    try {
        info.sample = codec.decode(answer.value(QStringLiteral("frame")).toObject());
    } catch (const LVXException& e) {
        throw UserError(QStringLiteral("The Dask engine sent a sample the workbench cannot read: %1")
                            .arg(QString::fromUtf8(e.what())));
    }
    return info;
}

QJsonObject DaskSession::stats(const QString& column, int bins)
{
    std::lock_guard<std::mutex> call(_call_mutex);
    QJsonObject request;
    request.insert(QStringLiteral("op"), QStringLiteral("stats"));
    request.insert(QStringLiteral("column"), column);
    request.insert(QStringLiteral("bins"), bins);
    QJsonObject answer = _call(request);
    // "ok" belongs to the line protocol; callers get only the data.
    answer.remove(QStringLiteral("ok"));
    return answer;
}

int64_t DaskSession::export_frame(const QString& path, const QString& format, const QString& sampling_method,
                                  int64_t sample_size)
{
    std::lock_guard<std::mutex> call(_call_mutex);
    QJsonObject request;
    request.insert(QStringLiteral("op"), QStringLiteral("export"));
    request.insert(QStringLiteral("path"), path);
    request.insert(QStringLiteral("format"), format);
    request.insert(QStringLiteral("method"), sampling_method);
    request.insert(QStringLiteral("size"), double(sample_size));
    return int64_t(_call(request).value(QStringLiteral("rows")).toDouble());
}

QJsonObject DaskSession::info()
{
    std::lock_guard<std::mutex> call(_call_mutex);
    QJsonObject answer = _call(QJsonObject{{QStringLiteral("op"), QStringLiteral("info")}});
    answer.remove(QStringLiteral("ok"));
    return answer;
}

bool DaskSession::_send_line(int fd, const QByteArray& line)
{
    // interrupt() can send while _call() is still sending a long request, and send() may take only
    // part of a line. Without this lock the two lines could mix. interrupt() takes it while
    // holding _proc_mutex, so never lock _proc_mutex inside it.
    std::lock_guard<std::mutex> lock(_send_mutex);
    qint64 written = 0;
    while (written < line.size()) {
        const ssize_t n = ::send(fd, line.constData() + written, size_t(line.size() - written), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

void DaskSession::interrupt()
{
    // Not answered: the runner reads it beside the request it answers.
    std::lock_guard<std::mutex> lock(_proc_mutex);
    if (_pid.load() > 0)
        _send_line(_fd, QByteArrayLiteral("{\"op\": \"stop\"}\n"));
}

void DaskSession::stop()
{
    // A runner between requests closes its cluster itself; one busy with a
    // request is ended at once.
    std::unique_lock<std::mutex> call(_call_mutex, std::try_to_lock);
    std::lock_guard<std::mutex> lock(_proc_mutex);
    const pid_t pid = pid_t(_pid.load());
    if (pid <= 0)
        return;
    // Returns without waiting, so is_running() can still be true for a moment afterwards.
    if (!call.owns_lock()) {
        // The busy call sees the runner end and reaps it.
        ::kill(-pid, SIGTERM);
        return;
    }
    {
        const QByteArray line("{\"op\": \"close\"}\n");
        // Sent directly, since holding both _call_mutex and _proc_mutex already keeps other
        // senders out. A partial send counts as a failure and goes straight to _reap_locked().
        if (::send(_fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL) == line.size()) {
            ::shutdown(_fd, SHUT_WR);
            OSHelper::wait_child_exit(pid, 20000);
        }
    }
    _reap_locked();
}

} // namespace lumivorexcore
