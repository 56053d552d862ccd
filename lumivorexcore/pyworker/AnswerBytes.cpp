#include "lumivorexcore/pyworker/AnswerBytes.h"

#include "lumivorexcore/util/OSHelper.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace lumivorexcore::exchange {

LVXException malformed(const QString& why)
{
    return LVXException(QStringLiteral("The Python worker sent a malformed frame: %1").arg(why));
}

void io_fail(const QString& what, const QString& path)
{
    throw LVXException(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno))));
}

// --- FileIn --------------------------------------------------------------------

FileIn::FileIn(const QString& path) : _path(path)
{
    _fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0)
        io_fail(QStringLiteral("Cannot open the exchange file"), path);
    struct stat st {};
    if (::fstat(_fd, &st) != 0)
        io_fail(QStringLiteral("Cannot read the exchange file"), path);
    _size = int64_t(st.st_size);
}

FileIn::~FileIn()
{
    if (_fd >= 0)
        ::close(_fd);
}

void FileIn::read_into(int64_t offset, void* into, int64_t size) const
{
    if (!read(offset, into, size))
        throw malformed(QStringLiteral("buffer out of the file"));
}

const char* FileIn::view(int64_t offset, int64_t size, std::vector<char>& buf) const
{
    buf.resize(std::size_t(size));
    read_into(offset, buf.data(), size);
    return buf.data();
}

bool FileIn::read(int64_t offset, void* into, int64_t size) const
{
    char* p = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t k = ::pread(_fd, p, std::size_t(size), off_t(offset));
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            io_fail(QStringLiteral("Cannot read the exchange file"), _path);
        if (k == 0)
            return false;
        p += k;
        offset += k;
        size -= k;
    }
    return true;
}

// --- FileBytes, MappedFile -----------------------------------------------------

void FileBytes::read_into(int64_t offset, void* into, int64_t size) const
{
    std::memcpy(into, view(offset, size), std::size_t(size));
}

const char* FileBytes::view(int64_t offset, int64_t size) const
{
    if (offset < 0 || size < 0 || offset + size > _size)
        throw malformed(QStringLiteral("buffer out of the file"));
    return _at + offset;
}

MappedFile::MappedFile(const FileIn& f) : FileBytes(f.size())
{
    void* p = ::mmap(nullptr, std::size_t(_size), PROT_READ, MAP_SHARED, f.fd(), 0);
    if (p == MAP_FAILED)
        throw LVXException(QStringLiteral("Cannot map the exchange file: %1")
                               .arg(QString::fromLocal8Bit(std::strerror(errno))));
    _at = static_cast<char*>(p);
}

MappedFile::~MappedFile() { ::munmap(_at, std::size_t(_size)); }

// --- HeldFile ------------------------------------------------------------------

namespace {

// Memory for the answers read into memory: blocks of whole huge pages
// (where the system gives them, several times faster to get than small
// ones), the last few freed kept for the next answers, whose pages are then
// there already: a call that answers as the one before takes its block.
class HeldBlocks {
public:
    // Never destroyed: frames that outlive it at exit give their blocks back.
    static HeldBlocks& instance()
    {
        static HeldBlocks* const blocks = new HeldBlocks;
        return *blocks;
    }
    // A block of at least `bytes` (its size into *size); nullptr when the
    // system has no memory for it.
    char* take(std::size_t bytes, std::size_t* size)
    {
        constexpr std::size_t huge = std::size_t(2) << 20;
        *size = (std::max<std::size_t>(bytes, 1) + huge - 1) / huge * huge;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // The smallest kept block large enough, and not so large that
            // the answer's frame would hold much it does not use.
            std::size_t best = _free.size();
            for (std::size_t i = 0; i < _free.size(); ++i)
                if (_free[i].size >= *size && _free[i].size <= 2 * *size + kSlackBytes
                    && (best == _free.size() || _free[i].size < _free[best].size))
                    best = i;
            if (best < _free.size()) {
                const Block b = _free[best];
                _free.erase(_free.begin() + std::ptrdiff_t(best));
                _kept_bytes -= b.size;
                *size = b.size;
                return b.at;
            }
        }
        void* p = ::mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
#ifdef MADV_HUGEPAGE
        ::madvise(p, *size, MADV_HUGEPAGE);
#endif
        return static_cast<char*>(p);
    }
    void give(char* at, std::size_t size)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (size <= kKeptBytes) {
                _free.push_back({at, size});
                _kept_bytes += size;
                // The oldest go past the count or the bytes kept.
                while (_free.size() > kKept || _kept_bytes > kKeptBytes) {
                    const Block b = _free.front();
                    _free.erase(_free.begin());
                    _kept_bytes -= b.size;
                    ::munmap(b.at, b.size);
                }
                return;
            }
        }
        ::munmap(at, size);
    }

private:
    struct Block {
        char* at;
        std::size_t size;
    };
    static constexpr std::size_t kKept = 2;
    static constexpr std::size_t kKeptBytes = std::size_t(64) << 20;
    static constexpr std::size_t kSlackBytes = std::size_t(8) << 20;
    std::mutex _mutex;
    std::vector<Block> _free;
    std::size_t _kept_bytes = 0;
};

enum class Read { Done, Refused, Missing };

// Copies `size` bytes at `address` of process `pid` into `into`.
Read read_process(pid_t pid, uint64_t address, char* into, int64_t size)
{
    while (size > 0) {
        const iovec local{into, std::size_t(size)};
        const iovec remote{reinterpret_cast<void*>(uintptr_t(address)), std::size_t(size)};
        const ssize_t k = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && (errno == EPERM || errno == ESRCH))
            return Read::Refused;
        if (k <= 0)
            return Read::Missing;
        into += k;
        address += uint64_t(k);
        size -= k;
    }
    return Read::Done;
}

} // namespace

HeldFile::HeldFile(int64_t size) : FileBytes(size)
{
    _at = HeldBlocks::instance().take(std::size_t(_size), &_mapped);
    if (!_at)
        throw LVXException(QStringLiteral("Not enough memory for the answer of the Python worker (%1 bytes)").arg(_size));
}

// (A constructor that delegates has its object destroyed when it throws.)
HeldFile::HeldFile(const FileIn& f) : HeldFile(f.size()) { f.read_into(0, _at, _size); }

namespace {

int64_t laid_out_size(const std::vector<std::pair<uint64_t, int64_t>>& ranges)
{
    int64_t at = 0;
    for (const auto& [address, size] : ranges) {
        if (size < 0 || size > (int64_t(1) << 50) - at)
            throw malformed(QStringLiteral("buffer size"));
        at = aligned(at + size);
    }
    return at;
}

} // namespace

namespace {

// What the threads of a copy share, kept by the last of them to end: a
// copy given up leaves them writing into `held` until the process ends.
struct CopyJob {
    struct Piece {
        uint64_t address;
        char* into;
        int64_t size;
    };
    std::shared_ptr<const ProcessMemory> from;
    std::unique_ptr<HeldFile> held;
    std::vector<Piece> pieces;
    std::atomic<std::size_t> next{0};
    std::atomic<int> worst{int(Read::Done)};
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;

    void run()
    {
        for (std::size_t i = next++; i < pieces.size() && worst.load() == int(Read::Done); i = next++) {
            const Read r = read_process(from->pid(), pieces[i].address, pieces[i].into, pieces[i].size);
            int seen = worst.load();
            while (int(r) > seen && !worst.compare_exchange_weak(seen, int(r))) {
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        ended.notify_all();
    }
};

} // namespace

CopyEnd copy_out_of(const std::shared_ptr<const ProcessMemory>& from,
                    const std::vector<std::pair<uint64_t, int64_t>>& ranges, const std::function<bool()>& give_up,
                    std::shared_ptr<const HeldFile>* into, std::vector<int64_t>* offsets)
{
    // Pieces of kPiece bytes or less, copied by up to four threads: the
    // system copies a page at a time, and several threads copy a large
    // answer in a fraction of the time one takes.
    constexpr int64_t kPiece = int64_t(2) << 20;
    constexpr auto kLookEvery = std::chrono::milliseconds(20);
    auto job = std::make_shared<CopyJob>();
    job->from = from;
    job->held.reset(new HeldFile(laid_out_size(ranges)));
    offsets->clear();
    int64_t at = 0;
    for (const auto& [address, size] : ranges) {
        offsets->push_back(at);
        for (int64_t done = 0; done < size; done += kPiece)
            job->pieces.push_back({address + uint64_t(done), job->held->_at + at + done, std::min(kPiece, size - done)});
        at = aligned(at + size);
    }
    const std::size_t threads_at_most = std::size_t(std::clamp(OSHelper::usable_cores(), 1, 4));
    const std::size_t threads = std::min(threads_at_most, job->pieces.size());
    std::unique_lock<std::mutex> lock(job->mutex);
    for (std::size_t t = 0; t < threads; ++t) {
        try {
            std::thread([job] { job->run(); }).detach();
            ++job->running;
        } catch (const std::system_error&) {
            // No more threads: those there are copy the rest.
            break;
        }
    }
    if (threads > 0 && job->running == 0)
        return CopyEnd::Refused;
    while (job->running > 0) {
        if (job->ended.wait_for(lock, kLookEvery, [&] { return job->running == 0; }))
            break;
        lock.unlock();
        const bool gave_up = give_up();
        lock.lock();
        if (gave_up && job->running > 0)
            return CopyEnd::GivenUp;
    }
    const Read worst = Read(job->worst.load());
    if (worst == Read::Missing)
        return CopyEnd::Missing;
    if (worst == Read::Refused || !from->lives())
        return CopyEnd::Refused;
    *into = std::shared_ptr<const HeldFile>(job->held.release());
    return CopyEnd::Done;
}

HeldFile::~HeldFile() { HeldBlocks::instance().give(_at, _mapped); }

bool can_read_memory_of(const ProcessMemory& process, uint64_t address, const QByteArray& expected)
{
    QByteArray got(expected.size(), Qt::Uninitialized);
    return read_process(process.pid(), address, got.data(), got.size()) == Read::Done && got == expected
           && process.lives();
}

// --- ProcessMemory -------------------------------------------------------------

std::shared_ptr<const ProcessMemory> ProcessMemory::open(pid_t pid)
{
#ifdef SYS_pidfd_open
    const int fd = pid > 0 ? int(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return std::shared_ptr<const ProcessMemory>(new ProcessMemory(pid, fd));
    }
#endif
    return nullptr;
}

ProcessMemory::~ProcessMemory() { ::close(_pidfd); }

bool ProcessMemory::lives() const
{
    // A pidfd reads as ready once its process has ended.
    pollfd p{_pidfd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

} // namespace lumivorexcore::exchange
