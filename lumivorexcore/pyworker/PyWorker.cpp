#include "lumivorexcore/pyworker/PyWorker.h"
#include "lumivorexcore/pyworker/AnswerBytes.h"
#include "lumivorexcore/pyworker/FrameCodec.h"

#include "lumivorexcore/pyworker/WorkerLog.h"

#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lumivorexcore {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxHeader = 64u * 1024u * 1024u;
constexpr int kPollSliceMs = 100;
std::atomic<int> g_started{0};
std::atomic<bool> g_memory_answers{true};

// Seconds the supervisor has to end the worker's processes when asked.
constexpr int kStopGraceSecs = 3;

// Keeps a write to a pipe whose reader has gone from raising SIGPIPE in this
// thread: the signal is blocked for the guard's lifetime and a pending one
// it caused is taken away before the mask is restored.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&_set);
        sigaddset(&_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        _was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &_set, &_old);
    }
    ~SigpipeGuard()
    {
        if (!_was_pending) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec zero{0, 0};
                sigtimedwait(&_set, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &_old, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t _set{};
    sigset_t _old{};
    bool _was_pending = false;
};

enum class WaitEnd { Ready, TimedOut, Interrupted };

// Whether a call must end now: its deadline has passed, or the calling
// QThread is asked to stop. Ready while it may go on.
WaitEnd call_end(Clock::time_point deadline)
{
    QThread* t = QThread::currentThread();
    if (t && t->isInterruptionRequested())
        return WaitEnd::Interrupted;
    return Clock::now() >= deadline ? WaitEnd::TimedOut : WaitEnd::Ready;
}

// Waits until `fd` is ready for `events`, the deadline passes, or the
// calling QThread is asked to stop.
WaitEnd wait_fd(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const WaitEnd end = call_end(deadline);
        if (end != WaitEnd::Ready)
            return end;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, int(std::clamp<long long>(left, 1, kPollSliceMs)));
        if (r > 0)
            return WaitEnd::Ready;
        if (r < 0 && errno != EINTR)
            return WaitEnd::Ready; // let the read or write report the failure
    }
}

QByteArray resource_text(const QString& name)
{
    QFile f(QStringLiteral(":/lumivorexcore/pyworker/") + name);
    if (!f.open(QIODevice::ReadOnly))
        throw LVXException(QStringLiteral("The Python worker module is missing from the engine library"));
    return f.readAll();
}

// Ends the worker's process tree through its supervisor, which kills every
// process the worker started and then exits; returns the supervisor's wait
// status. A supervisor that does not answer is killed with its process group.
int end_worker_tree(pid_t pid)
{
    int status = 0;
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(kStopGraceSecs);
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return status;
        if (Clock::now() > deadline)
            break;
        ::usleep(5000);
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Outcome of an I/O step of a call.
struct CallAbort {
    WaitEnd why;
};

struct DeadPipe {};

class Channel {
public:
    Channel(int to, int from, Clock::time_point deadline) : _to(to), _from(from), _deadline(deadline) {}

    void write_all(const char* p, std::size_t n)
    {
        SigpipeGuard guard;
        while (n > 0) {
            const ssize_t k = ::write(_to, p, n);
            if (k > 0) {
                p += k;
                n -= std::size_t(k);
                continue;
            }
            if (k < 0 && errno == EINTR)
                continue;
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const WaitEnd w = wait_fd(_to, POLLOUT, _deadline);
                if (w != WaitEnd::Ready)
                    throw CallAbort{w};
                continue;
            }
            throw DeadPipe{};
        }
    }

    void read_all(char* p, std::size_t n)
    {
        while (n > 0) {
            const ssize_t k = ::read(_from, p, n);
            if (k > 0) {
                p += k;
                n -= std::size_t(k);
                continue;
            }
            if (k == 0)
                throw DeadPipe{};
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                const WaitEnd w = wait_fd(_from, POLLIN, _deadline);
                if (w != WaitEnd::Ready)
                    throw CallAbort{w};
                continue;
            }
            throw DeadPipe{};
        }
    }

    template <class T>
    static void put_le(char* out, T v)
    {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out[i] = char((uint64_t(v) >> (8 * i)) & 0xff);
    }

    template <class T>
    static void append_le(QByteArray& out, T v)
    {
        char b[sizeof(T)];
        put_le(b, v);
        out.append(b, int(sizeof(T)));
    }

    template <class T>
    void write_le(T v)
    {
        char b[sizeof(T)];
        put_le(b, v);
        write_all(b, sizeof(T));
    }

    template <class T>
    T read_le()
    {
        unsigned char b[sizeof(T)];
        read_all(reinterpret_cast<char*>(b), sizeof(T));
        uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v |= uint64_t(b[i]) << (8 * i);
        return T(v);
    }

    void send(const PyMessage& m)
    {
        // The header and the buffer count go in one write: the worker wakes
        // once for them.
        const QByteArray header = QJsonDocument(m.header).toJson(QJsonDocument::Compact);
        QByteArray head;
        head.reserve(header.size() + 8);
        append_le<uint32_t>(head, uint32_t(header.size()));
        head.append(header);
        append_le<uint32_t>(head, uint32_t(m.buffers.size()));
        write_all(head.constData(), std::size_t(head.size()));
        for (const QByteArray& b : m.buffers) {
            write_le<uint64_t>(uint64_t(b.size()));
            write_all(b.constData(), std::size_t(b.size()));
        }
    }

    PyMessage receive()
    {
        PyMessage m;
        const uint32_t hlen = read_le<uint32_t>();
        if (hlen > kMaxHeader)
            throw LVXException(QStringLiteral("The Python worker sent a malformed answer"));
        QByteArray header(int(hlen), Qt::Uninitialized);
        read_all(header.data(), hlen);
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(header, &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject())
            throw LVXException(QStringLiteral("The Python worker sent a malformed answer"));
        m.header = doc.object();
        const uint32_t count = read_le<uint32_t>();
        if (count > 1u << 20)
            throw LVXException(QStringLiteral("The Python worker sent a malformed answer"));
        m.buffers.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t len = read_le<uint64_t>();
            if (len > uint64_t(INT_MAX) - 64)
                throw LVXException(QStringLiteral("The result of the Python code is too large"));
            QByteArray b(int(len), Qt::Uninitialized);
            read_all(b.data(), std::size_t(len));
            m.buffers.push_back(std::move(b));
        }
        return m;
    }

    Clock::time_point deadline() const { return _deadline; }

private:
    int _to;
    int _from;
    Clock::time_point _deadline;
};

// The parent process of `pid`, or -1.
int64_t parent_of(int64_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // "pid (name) state ppid ...": the name may hold anything but its end.
    const QByteArray stat = f.read(4096);
    const int end = stat.lastIndexOf(')');
    const QList<QByteArray> fields = stat.mid(end + 1).simplified().split(' ');
    bool ok = false;
    const int64_t ppid = end > 0 && fields.size() > 1 ? fields[1].toLongLong(&ok) : -1;
    return ok ? ppid : -1;
}

// An address in the worker's JSON, or 0 when it is not one.
uint64_t address_of(const QJsonValue& v)
{
    const double d = v.toDouble(-1);
    return d > 0 && d < 9007199254740992.0 && d == double(uint64_t(d)) ? uint64_t(d) : 0;
}

// The process the worker's answers can be read out of, or null: the worker
// says where a text the engine made up lies in its memory, and the engine
// reads it there. The process must be the supervisor's child (looked at once
// it is held by its pidfd, so that it is that child that is read).
std::shared_ptr<const exchange::ProcessMemory> probe_answer_memory(Channel& ch, int64_t supervisor)
{
    const QByteArray text =
        QByteArrayLiteral("lvx-probe-") + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    PyMessage ping;
    ping.header.insert(QStringLiteral("op"), QStringLiteral("ping"));
    ping.header.insert(QStringLiteral("probe"), QString::fromLatin1(text));
    ch.send(ping);
    const QJsonObject h = ch.receive().header;
    const int64_t pid = int64_t(address_of(h.value(QStringLiteral("pid"))));
    const uint64_t at = address_of(h.value(QStringLiteral("probe_address")));
    if (pid <= 0 || pid > INT_MAX || at == 0)
        return nullptr;
    std::shared_ptr<const exchange::ProcessMemory> process = exchange::ProcessMemory::open(pid_t(pid));
    if (!process || parent_of(pid) != supervisor || !exchange::can_read_memory_of(*process, at, text))
        return nullptr;
    return process;
}

enum class AnswerCopy { None, Copied, Refused };

// Copies the frame an answer left in the worker's memory (its "memory"
// ranges) into the engine's, for reply.frame_bytes; the frame's buffers
// then say where each lies in those bytes. None when the answer has none;
// Refused when the system no longer lets the engine read that memory (the
// worker is then to write the answer into its file). The copy ends with the
// call (CallAbort): its deadline, or a stop asked for. Throws LVXException
// when the ranges are malformed or not there.
AnswerCopy copy_answer_out(PyMessage& reply, const std::shared_ptr<const exchange::ProcessMemory>& process,
                           int64_t limit, Clock::time_point deadline)
{
    QJsonObject frame = reply.header.value(QStringLiteral("frame")).toObject();
    const QJsonValue memory = frame.value(QStringLiteral("memory"));
    if (memory.isUndefined())
        return AnswerCopy::None;
    std::vector<std::pair<uint64_t, int64_t>> ranges;
    int64_t total = 0;
    for (const QJsonValue& v : memory.toArray()) {
        const QJsonArray r = v.toArray();
        const double size = r.at(1).toDouble(-1);
        const uint64_t at = address_of(r.at(0));
        // The size is held to the limit (and below 2^63) before it is made
        // an integer.
        if (r.size() != 2 || !(size >= 0 && size < 9223372036854775808.0 && size <= double(limit))
            || size != double(int64_t(size))
            || (size > 0 && at == 0) || (total += int64_t(size)) > limit)
            throw exchange::malformed(QStringLiteral("memory"));
        ranges.emplace_back(at, int64_t(size));
    }
    WaitEnd why = WaitEnd::Ready;
    const auto give_up = [&] { return (why = call_end(deadline)) != WaitEnd::Ready; };
    std::vector<int64_t> offsets;
    std::shared_ptr<const exchange::HeldFile> held;
    switch (exchange::copy_out_of(process, ranges, give_up, &held, &offsets)) {
    case exchange::CopyEnd::Done: reply.frame_bytes = std::move(held); break;
    case exchange::CopyEnd::Refused: return AnswerCopy::Refused;
    case exchange::CopyEnd::Missing: throw exchange::malformed(QStringLiteral("buffer out of the worker's memory"));
    case exchange::CopyEnd::GivenUp: throw CallAbort{why};
    }
    QJsonArray buffers;
    for (std::size_t i = 0; i < ranges.size(); ++i)
        buffers.append(QJsonArray{double(offsets[i]), double(ranges[i].second)});
    frame.remove(QStringLiteral("memory"));
    frame.insert(QStringLiteral("buffers"), buffers);
    reply.header.insert(QStringLiteral("frame"), frame);
    return AnswerCopy::Copied;
}

// Has the worker write the answer it left in its memory into the reply file
// the request named, and makes the reply's frame read from that file.
void resend_answer_in_file(Channel& ch, PyMessage& reply)
{
    PyMessage ask;
    ask.header.insert(QStringLiteral("op"), QStringLiteral("answer_to_file"));
    ch.send(ask);
    const QJsonObject h = ch.receive().header;
    if (!h.value(QStringLiteral("ok")).toBool())
        throw LVXException(h.value(QStringLiteral("message")).toString());
    QJsonObject frame = reply.header.value(QStringLiteral("frame")).toObject();
    frame.remove(QStringLiteral("memory"));
    frame.insert(QStringLiteral("file"), h.value(QStringLiteral("file")));
    frame.insert(QStringLiteral("buffers"), h.value(QStringLiteral("buffers")));
    reply.header.insert(QStringLiteral("frame"), frame);
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

// --- PyWorker ----------------------------------------------------------------

PyWorker::PyWorker() = default;

PyWorker::~PyWorker() { stop(); }

QByteArray PyWorker::module_source()
{
    return resource_text(QStringLiteral("lvx_pyworker.py")) + "\n\n" + udf_answer_source();
}

QByteArray PyWorker::udf_answer_source() { return resource_text(QStringLiteral("lvx_udf_answer.py")); }

QString PyWorker::log_path()
{
    const QString dir = CoreDef::engine_dir();
    QDir().mkpath(dir);
    return QDir(dir).filePath(QStringLiteral("pyworker.log"));
}

int PyWorker::started_count() { return g_started.load(); }

void PyWorker::allow_answers_from_memory(bool allowed) { g_memory_answers = allowed; }

bool PyWorker::is_running()
{
    _reap();
    return _pid.load() > 0;
}

void PyWorker::_reap()
{
    const int64_t pid = _pid.load();
    if (pid <= 0)
        return;
    int status = 0;
    if (::waitpid(pid_t(pid), &status, WNOHANG) == pid_t(pid)) {
        std::shared_ptr<WorkerLog> log;
        {
            std::lock_guard<std::mutex> g(_stop_mutex);
            _pid = 0;
            log = _release_locked();
        }
        if (log)
            log->finish();
    }
}

std::shared_ptr<WorkerLog> PyWorker::_release_locked()
{
    close_fd(_to_child);
    close_fd(_from_child);
    return std::move(_log);
}

void PyWorker::stop()
{
    std::shared_ptr<WorkerLog> log;
    {
        std::lock_guard<std::mutex> g(_stop_mutex);
        const int64_t pid = _pid.exchange(0);
        if (pid > 0)
            end_worker_tree(pid_t(pid));
        log = _release_locked();
    }
    if (log)
        log->finish();
}

void PyWorker::_start(int memory_limit_mb)
{
    stop();
    const QByteArray source = module_source();
    const QByteArray supervisor = resource_text(QStringLiteral("lvx_supervisor.py"));
    // Requests, answers, and what the worker prints.
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int log_pipe[2] = {-1, -1};
    const auto close_pipes = [&] {
        for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &log_pipe[0], &log_pipe[1]})
            close_fd(*fd);
    };
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(log_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        close_pipes();
        throw LVXException(QStringLiteral("Cannot start the Python worker: %1").arg(QString::fromLocal8Bit(std::strerror(e))));
    }

    const QByteArray python = python_executable().toLocal8Bit();
    const QString log_file = log_path(); // makes the engine folder, the worker's working folder
    const QByteArray work_dir = QFile::encodeName(CoreDef::engine_dir());

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, log_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, work_dir.constData());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    QByteArray supervisor_text = supervisor;
    QByteArray limit_bytes = QByteArray::number(qint64(memory_limit_mb) * 1024 * 1024);
    std::vector<char*> argv{const_cast<char*>(python.constData()), const_cast<char*>("-c"), supervisor_text.data(),
                            limit_bytes.data(), nullptr};
    std::vector<QByteArray> env_store{QByteArrayLiteral("PYTHONDONTWRITEBYTECODE=1"),
                                      QByteArrayLiteral("PYTHONIOENCODING=utf-8")};
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "PYTHONDONTWRITEBYTECODE=", 24) != 0 && std::strncmp(*e, "PYTHONIOENCODING=", 17) != 0)
            envp.push_back(*e);
    }
    for (QByteArray& b : env_store)
        envp.push_back(b.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, python.constData(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(log_pipe[1]);
    if (rc != 0) {
        close_pipes();
        throw LVXException(QStringLiteral("Cannot start the Python worker (%1): %2")
                               .arg(python_executable(), QString::fromLocal8Bit(std::strerror(rc))));
    }
    {
        std::lock_guard<std::mutex> g(_stop_mutex);
        _pid = pid;
        _to_child = in_pipe[1];
        _from_child = out_pipe[0];
        _log = std::make_shared<WorkerLog>(log_pipe[0], log_file);
        _memory_limit_mb = memory_limit_mb;
        _answers = g_memory_answers ? Answers::Unknown : Answers::InFiles;
        _code_memory.reset();
    }
    ::fcntl(_to_child, F_SETFL, ::fcntl(_to_child, F_GETFL) | O_NONBLOCK);
    ::fcntl(_from_child, F_SETFL, ::fcntl(_from_child, F_GETFL) | O_NONBLOCK);
    ++g_started;
    log_manager_glbl().get_logger().debug(QStringLiteral("Started the Python worker, process %1").arg(pid));

    // Hand over the module; the worker compiles it while the first request is sent.
    Channel ch(_to_child, _from_child, Clock::now() + std::chrono::seconds(30));
    try {
        ch.write_le<uint32_t>(uint32_t(source.size()));
        ch.write_all(source.constData(), std::size_t(source.size()));
    } catch (const CallAbort&) {
        stop();
        throw LVXException(QStringLiteral("The Python worker did not start"));
    } catch (const DeadPipe&) {
        _fail_dead(QStringLiteral("while starting"));
    }
}

void PyWorker::_fail_dead(const QString& during)
{
    QString how;
    const int64_t pid = _pid.exchange(0);
    if (pid > 0) {
        int status = 0;
        // The pipe closed: the worker has ended and its supervisor, having
        // ended what the worker left, exits too (it gives the worker's status).
        pid_t r = 0;
        for (int i = 0; i < 50; ++i) {
            r = ::waitpid(pid_t(pid), &status, WNOHANG);
            if (r != 0)
                break;
            ::usleep(20000);
        }
        if (r == 0) {
            status = end_worker_tree(pid_t(pid));
            r = pid_t(pid);
        }
        if (r > 0 && WIFEXITED(status))
            how = QStringLiteral(" (exit code %1)").arg(WEXITSTATUS(status));
        else if (r > 0 && WIFSIGNALED(status))
            how = QStringLiteral(" (signal %1)").arg(WTERMSIG(status));
    }
    std::shared_ptr<WorkerLog> log;
    {
        std::lock_guard<std::mutex> g(_stop_mutex);
        log = _release_locked();
    }
    if (log)
        log->finish();
    throw LVXException(QStringLiteral("The Python worker stopped unexpectedly %1%2; see %3")
                           .arg(during, how, log_path()));
}

PyMessage PyWorker::call(const PyMessage& request, int time_limit_secs)
{
    if (time_limit_secs <= 0)
        time_limit_secs = core_conf_glbl().python__call_time_limit_secs();
    const int memory_limit_mb = core_conf_glbl().python__memory_limit_mb();
    if (is_running() && _memory_limit_mb != memory_limit_mb)
        stop();
    if (!is_running())
        _start(memory_limit_mb);
    std::shared_ptr<WorkerLog> log;
    {
        std::lock_guard<std::mutex> g(_stop_mutex);
        log = _log;
    }
    // The call's output gets its own head and tail in the log.
    if (log)
        log->close_run();
    const Clock::time_point call_start = Clock::now();
    Channel ch(_to_child, _from_child, call_start + std::chrono::seconds(time_limit_secs));
    PyMessage reply;
    try {
        if (_answers == Answers::Unknown) {
            _code_memory = probe_answer_memory(ch, _pid.load());
            _answers = _code_memory ? Answers::FromMemory : Answers::InFiles;
        }
        // Frames up to the size answers are held in memory may stay in the
        // worker's memory until the engine has copied them.
        const int64_t limit = FrameCodec::held_answer_bytes();
        if (_answers == Answers::FromMemory) {
            PyMessage asked = request;
            asked.header.insert(QStringLiteral("answer_memory_bytes"), double(limit));
            ch.send(asked);
        } else {
            ch.send(request);
        }
        reply = ch.receive();
        const AnswerCopy copied = _answers == Answers::FromMemory
                                      ? copy_answer_out(reply, _code_memory, limit, ch.deadline())
                                      : AnswerCopy::None;
        if (copied == AnswerCopy::Copied) {
            // The worker may now let go of them (no answer to this).
            try {
                PyMessage done;
                done.header.insert(QStringLiteral("op"), QStringLiteral("answer_read"));
                ch.send(done);
            } catch (const DeadPipe&) {
                // The answer is read: the next call finds the worker gone.
            }
        } else if (copied == AnswerCopy::Refused) {
            // This worker's memory can no longer be read: it writes its
            // answers into their files from now on.
            _answers = Answers::InFiles;
            _code_memory.reset();
            resend_answer_in_file(ch, reply);
        }
        if (log)
            log->close_run();
    } catch (const CallAbort& a) {
        // How long the code ran until the stop was asked for; ending the worker takes more.
        const int ran_secs =
            int(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - call_start).count());
        stop();
        if (a.why == WaitEnd::Interrupted)
            throw PyCallStopped(QStringLiteral("The Python code was cancelled"), false, ran_secs);
        throw PyCallStopped(QStringLiteral("The Python code did not finish within the time limit of %1 seconds and "
                                           "was stopped")
                                .arg(time_limit_secs),
                            true, time_limit_secs);
    } catch (const DeadPipe&) {
        _fail_dead(QStringLiteral("while running the code"));
    } catch (const LVXException&) {
        stop(); // the stream is out of step: start afresh next time
        throw;
    }
    const QJsonObject& h = reply.header;
    if (!h.value(QStringLiteral("ok")).toBool()) {
        QString msg = h.value(QStringLiteral("message")).toString();
        if (h.value(QStringLiteral("error_type")).toString() == QLatin1String("MemoryError"))
            msg = QStringLiteral("Out of memory: the Python code needed more than the %1 MB a Python worker may use\n%2")
                      .arg(_memory_limit_mb)
                      .arg(msg);
        if (h.value(QStringLiteral("user")).toBool()) {
            const QJsonValue line = h.value(QStringLiteral("line"));
            throw PythonError(msg, h.value(QStringLiteral("error_type")).toString(),
                              line.isDouble() ? line.toInt() : -1);
        }
        throw LVXException(msg.isEmpty() ? QStringLiteral("The Python worker failed") : msg);
    }
    return reply;
}

// --- PyWorkerPool --------------------------------------------------------------

PyWorkerPool& PyWorkerPool::instance()
{
    static PyWorkerPool pool;
    return pool;
}

PyWorkerPool::~PyWorkerPool()
{
    stop_idle();
    std::lock_guard<std::mutex> g(_user_mutex);
    _user_worker.reset();
}

std::unique_ptr<PyWorker> PyWorkerPool::_acquire()
{
    std::unique_lock<std::mutex> l(_mutex);
    for (;;) {
        if (!_idle.empty()) {
            std::unique_ptr<PyWorker> w = std::move(_idle.back());
            _idle.pop_back();
            ++_busy;
            return w;
        }
        if (_busy < MAX_WORKERS) {
            ++_busy;
            return std::make_unique<PyWorker>();
        }
        _cv.wait_for(l, std::chrono::milliseconds(kPollSliceMs));
        QThread* t = QThread::currentThread();
        if (t && t->isInterruptionRequested())
            throw PyCallStopped(QStringLiteral("The Python code was cancelled"), false, -1);
    }
}

void PyWorkerPool::_release(std::unique_ptr<PyWorker> w)
{
    {
        std::lock_guard<std::mutex> g(_mutex);
        --_busy;
        if (w && int(_idle.size()) < MAX_IDLE && w->is_running()) {
            _idle.push_back(std::move(w));
            w = nullptr;
        }
    }
    _cv.notify_one();
    // `w`, when still held, ends its process here, outside the lock.
}

PyMessage PyWorkerPool::call(const PyMessage& request, int time_limit_secs)
{
    std::unique_ptr<PyWorker> w = _acquire();
    try {
        PyMessage reply = w->call(request, time_limit_secs);
        _release(std::move(w));
        return reply;
    } catch (...) {
        _release(std::move(w));
        throw;
    }
}

PyMessage PyWorkerPool::call_in_user_namespace(const PyMessage& request, int time_limit_secs)
{
    std::lock_guard<std::mutex> g(_user_mutex);
    if (!_user_worker)
        _user_worker = std::make_unique<PyWorker>();
    return _user_worker->call(request, time_limit_secs);
}

void PyWorkerPool::stop_idle()
{
    std::vector<std::unique_ptr<PyWorker>> idle;
    {
        std::lock_guard<std::mutex> g(_mutex);
        idle.swap(_idle);
    }
    idle.clear();
}

} // namespace lumivorexcore
