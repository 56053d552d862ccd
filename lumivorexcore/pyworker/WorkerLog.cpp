/*
 * Moves the worker's output from the pipe to the log file. A background thread polls the pipe and
 * drains it: a run's first bytes go straight to the file, later ones into a ring that keeps only
 * the latest. Closing a run writes the ring out, after a note if bytes were lost, and resets both
 * for the next run. The methods ending in _locked take no lock themselves; the thread, close_run()
 * and finish() hold _mutex around them, since they share the ring, the counters and the
 * descriptors.
 */
#include "lumivorexcore/pyworker/WorkerLog.h"

#include <QFile>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivorexcore {

namespace {
constexpr int kPollMs = 100;
constexpr std::size_t kReadChunk = 64 * 1024;
// A pass over the pipe reads at most this much, so that a writer faster than
// the reader cannot keep it (and the lock) for ever.
constexpr int64_t kDrainLimit = 4 * 1024 * 1024;
} // namespace

// The pipe is made non-blocking because _drain_locked() reads until nothing is left, with _mutex
// held; a blocking read would stall there and keep close_run() waiting. The thread starts last,
// when _file is already set.
WorkerLog::WorkerLog(int read_fd, const QString& path) : _fd(read_fd)
{
    ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
    _file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    _thread = std::thread([this] { _read_loop(); });
}

WorkerLog::~WorkerLog() { finish(); }

void WorkerLog::finish()
{
    // A second caller waits here until the first has finished, then finds _finished set and
    // returns without closing the descriptors again.
    std::lock_guard<std::mutex> once(_finish_mutex);
    _stop = true;
    // Joined before _mutex is taken: the thread may be waiting for that lock to drain, and holding
    // it here would deadlock.
    if (_thread.joinable())
        _thread.join();
    std::lock_guard<std::mutex> g(_mutex);
    if (_finished)
        return;
    _finished = true;
    _drain_locked();
    _close_run_locked();
    ::close(_fd);
    if (_file >= 0)
        ::close(_file);
    _file = -1;
}

void WorkerLog::close_run()
{
    std::lock_guard<std::mutex> g(_mutex);
    if (_finished)
        return;
    _drain_locked();
    _close_run_locked();
    if (_file >= 0) {
        struct stat st{};
        // The file is open with O_APPEND, so the next write after the cut lands at offset 0 and
        // leaves no hole.
        if (::fstat(_file, &st) == 0 && st.st_size > MAX_FILE_BYTES)
            (void)::ftruncate(_file, 0);
    }
}

void WorkerLog::_read_loop()
{
    while (!_stop) {
        pollfd p{_fd, POLLIN, 0};
        // The timeout lets an idle thread look at _stop about every 100 ms.
        const int r = ::poll(&p, 1, kPollMs);
        if (r < 0 && errno != EINTR)
            return;
        if (r <= 0)
            continue;
        std::lock_guard<std::mutex> g(_mutex);
        if (!_drain_locked())
            return;
    }
}

bool WorkerLog::_drain_locked()
{
    char buf[kReadChunk];
    for (int64_t got = 0; got < kDrainLimit;) {
        const ssize_t k = ::read(_fd, buf, sizeof buf);
        if (k > 0) {
            _take_locked(buf, k);
            got += k;
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        // An empty but open pipe gives EAGAIN and true; end of file (0) or another error gives
        // false, which ends the thread.
        return k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void WorkerLog::_take_locked(const char* p, int64_t n)
{
    // With 10 head bytes left and 25 arriving, 10 go to the file and 15 go on to the ring.
    if (_head_left > 0) {
        const int64_t k = std::min(n, _head_left);
        _write_locked(p, k);
        _head_left -= k;
        _head_ends_line = p[k - 1] == '\n';
        p += k;
        n -= k;
        if (n == 0)
            return;
    }
    // The ring is allocated only once a run outgrows its head, so short runs need no such memory.
    if (_tail.empty())
        _tail.resize(std::size_t(TAIL_BYTES));
    const std::size_t cap = _tail.size();
    if (std::size_t(n) >= cap) {
        // Only the last `cap` bytes can stay.
        _dropped += int64_t(_tail_used) + (n - int64_t(cap));
        p += n - int64_t(cap);
        n = int64_t(cap);
        _tail_used = 0;
        _tail_at = 0;
    }
    // Takes at most two turns: up to the ring's end, then from its start. With _tail_at 6 bytes
    // before the end and n = 10, 6 bytes are copied, then 4, and _tail_at becomes 4.
    for (int64_t done = 0; done < n;) {
        const std::size_t k = std::min(std::size_t(n - done), cap - _tail_at);
        std::copy(p + done, p + done + int64_t(k), _tail.begin() + std::ptrdiff_t(_tail_at));
        _tail_at = (_tail_at + k) % cap;
        done += int64_t(k);
    }
    const std::size_t held = _tail_used + std::size_t(n);
    if (held > cap) {
        _dropped += int64_t(held - cap);
        _tail_used = cap;
    } else {
        _tail_used = held;
    }
}

void WorkerLog::_close_run_locked()
{
    if (_tail_used > 0) {
        // The ring in order, oldest byte first.
        QByteArray tail;
        tail.reserve(int(_tail_used));
        const std::size_t cap = _tail.size();
        // Adding cap first keeps the unsigned subtraction from wrapping below zero. In a ring of 8
        // with _tail_at 3 and 5 bytes held, the oldest is at (3 + 8 - 5) % 8 = 6.
        const std::size_t start = (_tail_at + cap - _tail_used) % cap;
        for (std::size_t i = 0; i < _tail_used; ++i)
            tail.append(_tail[(start + i) % cap]);
        if (_dropped > 0) {
            // Start the kept tail at a whole line.
            const int nl = tail.indexOf('\n');
            if (nl >= 0 && nl + 1 < tail.size()) {
                _dropped += nl + 1;
                tail.remove(0, nl + 1);
            }
            const QByteArray note =
                QStringLiteral("%1[... %2 bytes of output left out here: the log keeps the first %3 MB and the "
                               "last %4 MB of each run of Python code ...]\n")
                    .arg(_head_ends_line ? QString() : QStringLiteral("\n"))
                    .arg(_dropped)
                    .arg(HEAD_BYTES / (1024 * 1024))
                    .arg(TAIL_BYTES / (1024 * 1024))
                    .toUtf8();
            _write_locked(note.constData(), note.size());
        }
        _write_locked(tail.constData(), tail.size());
    }
    _head_left = HEAD_BYTES;
    _head_ends_line = true;
    _tail_at = 0;
    _tail_used = 0;
    _dropped = 0;
    // The swap gives the memory back; clear() would keep the capacity.
    std::vector<char>().swap(_tail);
}

void WorkerLog::_write_locked(const char* p, int64_t n)
{
    // write() may take only part of the bytes, so the rest is tried again. Without an open file
    // the text is discarded, yet the pipe is still emptied.
    while (_file >= 0 && n > 0) {
        const ssize_t k = ::write(_file, p, std::size_t(n));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return; // a full disk loses log text, never the call
        p += k;
        n -= k;
    }
}

} // namespace lumivorexcore
