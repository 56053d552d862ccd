#pragma once
// The Python worker's log: what user code prints and Python's own complaints
// reach the engine through a pipe and are appended to the log file here. Code
// that prints without end cannot fill the disk: of each run (one call, or what
// arrives between calls) the file gets the first HEAD_BYTES as they come and,
// when the run ends, its last TAIL_BYTES after a note of how much was left out
// in between. A background thread reads the pipe so the worker never blocks on
// a full pipe.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace lumivorexcore {

class WorkerLog {
public:
    static constexpr int64_t HEAD_BYTES = 1024 * 1024;
    static constexpr int64_t TAIL_BYTES = 1024 * 1024;
    // The file is started afresh at a run's start once it is larger than this.
    static constexpr int64_t MAX_FILE_BYTES = 16 * 1024 * 1024;

    // Takes over `read_fd`, the read end of the pipe the worker writes its
    // output to, and appends to the file at `path` (created owner-only).
    WorkerLog(int read_fd, const QString& path);
    // finish()
    ~WorkerLog();
    WorkerLog(const WorkerLog&) = delete;
    WorkerLog& operator=(const WorkerLog&) = delete;

    // Ends the current run: reads what the pipe holds, writes the run's kept
    // tail (and the note of what was left out), and starts a new run with its
    // own head and tail. Called at the start and at the end of every call: the
    // worker has flushed its output before it answers, so a call's output all
    // belongs to its run.
    void close_run();
    // Reads what is left (the worker has ended, or is given up on), closes the
    // run and stops reading. Idempotent; safe from any thread.
    void finish();

private:
    void _read_loop();
    // Reads what the pipe holds now (up to a bound); false once the pipe is
    // closed.
    bool _drain_locked();
    void _take_locked(const char* p, int64_t n);
    void _close_run_locked();
    void _write_locked(const char* p, int64_t n);

    int _fd;
    int _file = -1;
    std::mutex _mutex;
    std::mutex _finish_mutex;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    bool _finished = false;

    int64_t _head_left = HEAD_BYTES;
    bool _head_ends_line = true;
    // Ring of the run's latest output once its head is written.
    std::vector<char> _tail;
    std::size_t _tail_at = 0;   // next write position in the ring
    std::size_t _tail_used = 0; // bytes held (up to TAIL_BYTES)
    int64_t _dropped = 0;       // bytes of this run pushed out of the ring
};

} // namespace lumivorexcore
