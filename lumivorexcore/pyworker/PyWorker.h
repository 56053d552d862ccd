#pragma once
// The Python worker: a separate /usr/bin/python3 process running the engine's
// worker module, which runs the user's code (custom-code steps, UDFs). The
// engine talks to it over its standard input and output with length-prefixed
// messages: a JSON header and binary buffers (frames travel column by column,
// see FrameCodec.h). User code can hang or crash: a call that runs past its
// time limit, or whose thread is asked to stop, ends the process; the next
// call starts a new one.
#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace lumivorexcore {

// One message to or from the worker.
struct PyMessage {
    QJsonObject header;
    std::vector<QByteArray> buffers;
};

class PyWorker {
public:
    PyWorker();
    ~PyWorker();
    PyWorker(const PyWorker&) = delete;
    PyWorker& operator=(const PyWorker&) = delete;

    // Sends `request` ({"op": ..., ...}) and waits for the answer. The process
    // is started first when it does not run (first use, or it ended).
    // `time_limit_secs` <= 0 takes core_conf_glbl().python__call_time_limit_secs().
    // Throws PythonError when the user's code fails (Python's error text),
    // UserError when the call runs out of time or its thread is interrupted
    // (the process is then ended), LVXException when the worker cannot start
    // or stops unexpectedly. Use one worker from one thread at a time.
    PyMessage call(const PyMessage& request, int time_limit_secs = 0);

    // True while the process runs.
    bool is_running();
    // Process id, or 0 when not running.
    int64_t pid() const { return _pid.load(); }
    // Ends the process (safe from any thread).
    void stop();

    // The interpreter the worker runs on.
    static QString python_executable() { return QStringLiteral("/usr/bin/python3"); }
    // The text of the worker module, built into the engine library.
    static QByteArray module_source();
    // Number of worker processes started so far in this process.
    static int started_count();

private:
    void _start();
    void _reap();
    [[noreturn]] void _fail_dead(const QString& during);

    std::atomic<int64_t> _pid{0};
    int _to_child = -1;   // the worker's standard input
    int _from_child = -1; // the worker's standard output
    std::mutex _stop_mutex;
};

// A few workers shared by the engine's threads: a call takes an idle worker
// (starting one when fewer than the limit run), so a long custom-code step
// does not hold up a formula evaluated in another thread.
class PyWorkerPool {
public:
    static PyWorkerPool& instance();
    ~PyWorkerPool();

    // Runs one request on a worker of the pool (see PyWorker::call).
    PyMessage call(const PyMessage& request, int time_limit_secs = 0);
    // Runs one request on the worker that keeps the user's namespace: the
    // definitions made there stay for later calls while that process lives.
    PyMessage call_in_user_namespace(const PyMessage& request, int time_limit_secs = 0);
    // Ends every idle worker.
    void stop_idle();

    static constexpr int MAX_WORKERS = 4;
    static constexpr int MAX_IDLE = 2;

private:
    PyWorkerPool() = default;
    std::unique_ptr<PyWorker> _acquire();
    void _release(std::unique_ptr<PyWorker> w);

    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<std::unique_ptr<PyWorker>> _idle;
    int _busy = 0;

    std::mutex _user_mutex;
    std::unique_ptr<PyWorker> _user_worker;
};

} // namespace lumivorexcore
