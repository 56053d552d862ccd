#pragma once
// The Python worker: a separate /usr/bin/python3 process running the engine's
// worker module, which runs the user's code (custom-code steps, UDFs). The
// engine talks to it over its standard input and output with length-prefixed
// messages: a JSON header and binary buffers (frames travel column by column,
// see FrameCodec.h). Where the system lets the engine read the worker's
// memory (process_vm_readv; tried once each process starts), the frame of an
// answer up to the held size is copied straight out of it, else the worker
// writes it into the reply file; a copy the system refuses later (the code
// made its process unreadable) has the worker write that answer, and every
// later one, into the file. User code can hang or crash: a call that runs
// past its time limit, or whose thread is asked to stop, ends the process
// (the copy of its answer too); the next call starts a new one.
//
// The process the engine starts is a small supervisor (lvx_supervisor.py):
// it runs the worker module in a child under the configured memory limit and,
// as the subreaper of everything that child starts, ends the whole tree when
// the worker ends or is stopped, so no process the user's code started (even
// one that detached itself) outlives the worker or keeps its pipes open. What
// the worker prints goes to its log through WorkerLog, capped per call.
#include "lumivorexcore/result/Err.h"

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

class WorkerLog;

// A call that ended before the user's code returned: it ran past its time
// limit (`timed_out`, `seconds` the limit) or its thread was asked to stop
// (`seconds` how long it ran). The worker process was ended.
class PyCallStopped : public UserError {
public:
    PyCallStopped(const QString& text, bool timed_out_, int seconds_)
        : UserError(text), timed_out(timed_out_), seconds(seconds_)
    {
    }
    bool timed_out;
    // How long the code ran until it was stopped; -1 when it was stopped
    // before it started (waiting for a worker).
    int seconds;
};

namespace exchange {
class FileBytes;
class ProcessMemory;
}

// One message to or from the worker.
struct PyMessage {
    QJsonObject header;
    std::vector<QByteArray> buffers;
    // An answer's frame (header "frame") that the worker left in its memory,
    // copied into the engine's: what FrameCodec::decode reads it from.
    std::shared_ptr<const exchange::FileBytes> frame_bytes;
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
    // Throws PythonError when the user's code fails (Python's error text; when
    // it ran out of memory, the text says so first), PyCallStopped when the
    // call runs out of time or its thread is interrupted (the process is then
    // ended), LVXException when the worker cannot start or stops unexpectedly
    // (reported as soon as it has stopped). The process runs under
    // core_conf_glbl().python__memory_limit_mb(); one started under another
    // limit is restarted first. Use one worker from one thread at a time.
    PyMessage call(const PyMessage& request, int time_limit_secs = 0);

    // True while the process runs.
    bool is_running();
    // Process id of the supervisor (the parent of the process that runs the
    // code), or 0 when not running.
    int64_t pid() const { return _pid.load(); }
    // Ends the worker and every process it started (safe from any thread).
    void stop();

    // The interpreter the worker runs on.
    static QString python_executable() { return QStringLiteral("/usr/bin/python3"); }
    // The text of the worker module, built into the engine library.
    static QByteArray module_source();
    // Where a user-defined function's answer over whole columns goes, as
    // pandas places it (Python defining _lvx_udf_answer): part of the worker
    // module and of exported code alike.
    static QByteArray udf_answer_source();
    // The log file of the workers (what user code prints).
    static QString log_path();
    // Number of worker processes started so far in this process.
    static int started_count();
    // Whether the frames of this worker's answers are copied out of its
    // memory (where the system lets this process read it; else the worker
    // writes them into the reply files). Known once the process has started.
    bool answers_from_memory() const { return _answers == Answers::FromMemory; }
    // Whether workers started from now on may answer from their memory
    // (true unless set; false has them write every answer into its file).
    static void allow_answers_from_memory(bool allowed);

private:
    enum class Answers { Unknown, FromMemory, InFiles };

    void _start(int memory_limit_mb);
    void _reap();
    // Closes the pipes and hands back the log to finish (under _stop_mutex).
    std::shared_ptr<WorkerLog> _release_locked();
    [[noreturn]] void _fail_dead(const QString& during);

    std::atomic<int64_t> _pid{0};
    int _to_child = -1;   // the worker's standard input
    int _from_child = -1; // the worker's standard output
    std::shared_ptr<WorkerLog> _log;
    int _memory_limit_mb = 0; // the limit the running process started under
    // How the running process answers with frames, and the process (the
    // supervisor's child) the engine reads answers from.
    Answers _answers = Answers::Unknown;
    std::shared_ptr<const exchange::ProcessMemory> _code_memory;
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
