#pragma once
// The bytes of the Python worker's answers, as the engine reads them: out of
// the reply file (read with pread, read whole into memory, or mapped), or
// out of the worker's own memory, where the worker left the buffers of an
// answer that the engine copies straight into its own (no file written).
// Internal to the worker's exchange (FrameCodec, PyWorker).
#include "lumivorexcore/result/Err.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace lumivorexcore::exchange {

// The end of `n` bytes rounded up to 64: where the next buffer of an
// exchange file (or of an answer copied out of the worker) starts.
constexpr int64_t aligned(int64_t n) { return (n + 63) & ~int64_t(63); }

// "The Python worker sent a malformed frame: <why>".
LVXException malformed(const QString& why);
// "<what> <path>: <the system's error>" for the last failed call.
[[noreturn]] void io_fail(const QString& what, const QString& path);

// A file of the exchange read with pread: a mapping would cost a page fault
// per page, and a file cut short under it would end the process.
class FileIn {
public:
    explicit FileIn(const QString& path);
    ~FileIn();
    FileIn(const FileIn&) = delete;
    FileIn& operator=(const FileIn&) = delete;

    int64_t size() const { return _size; }
    int fd() const { return _fd; }
    // Exactly `size` bytes from `offset` into `into`, or into `buf` for
    // view(); a file ending first is a malformed answer.
    void read_into(int64_t offset, void* into, int64_t size) const;
    const char* view(int64_t offset, int64_t size, std::vector<char>& buf) const;

private:
    // Exactly `size` bytes from `offset`; false when the file ends first.
    bool read(int64_t offset, void* into, int64_t size) const;

    QString _path;
    int _fd = -1;
    int64_t _size = 0;
};

// The bytes of an answer in this process's memory, which frames read their
// columns from whenever they are read. A range out of them is a malformed
// answer.
class FileBytes {
public:
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    virtual ~FileBytes() = default;

    int64_t size() const { return _size; }
    void read_into(int64_t offset, void* into, int64_t size) const;
    const char* view(int64_t offset, int64_t size, std::vector<char>&) const { return view(offset, size); }

protected:
    explicit FileBytes(int64_t size) : _size(size) {}
    const char* view(int64_t offset, int64_t size) const;
    char* _at = nullptr;
    const int64_t _size;
};

// An answer file mapped whole, read-only. The caller removes its name once
// mapped, so that nothing can cut it short under the mapping.
class MappedFile : public FileBytes {
public:
    explicit MappedFile(const FileIn& f);
    ~MappedFile() override;
};

// A process whose memory the engine reads, held by a pidfd besides its id:
// a copy out of it counts only when, once done, the process opened is still
// there (its id then named it all along, never a process that took the id
// over after it ended).
class ProcessMemory {
public:
    // Null where the system gives no pidfd for `pid`.
    static std::shared_ptr<const ProcessMemory> open(pid_t pid);
    ~ProcessMemory();
    ProcessMemory(const ProcessMemory&) = delete;
    ProcessMemory& operator=(const ProcessMemory&) = delete;

    pid_t pid() const { return _pid; }
    // Whether the process opened has not ended.
    bool lives() const;

private:
    ProcessMemory(pid_t pid, int pidfd) : _pid(pid), _pidfd(pidfd) {}
    pid_t _pid;
    int _pidfd;
};

class HeldFile;

// How a copy out of a process's memory ended: copied; refused (the system
// does not let this process read that memory, the process ended, or no
// thread could start to copy); a range the process does not have; or given
// up by the caller while it ran.
enum class CopyEnd { Done, Refused, Missing, GivenUp };

// Copies the ranges [address, address + size) of `from`'s memory into
// *into, laid one after the other at 64-byte aligned offsets (into
// *offsets) as in an answer file. Threads of the copy's own do it (the
// system may keep a read waiting as long as the process likes, on a range
// registered with userfaultfd): `give_up` is asked every few milliseconds
// while they copy, and once it says true the copy is left to them, which
// return when the process ends (the caller's to end). A size out of range
// is a malformed answer.
CopyEnd copy_out_of(const std::shared_ptr<const ProcessMemory>& from,
                    const std::vector<std::pair<uint64_t, int64_t>>& ranges, const std::function<bool()>& give_up,
                    std::shared_ptr<const HeldFile>* into, std::vector<int64_t>* offsets);

// An answer read whole into memory of the engine's own (blocks of whole
// huge pages, the last few freed kept for the next answers, whose pages are
// then there already): the reply file can then take the next call's answer
// over its pages (writing new pages costs several times more).
class HeldFile : public FileBytes {
public:
    // The whole file.
    explicit HeldFile(const FileIn& f);
    ~HeldFile() override;

private:
    friend CopyEnd copy_out_of(const std::shared_ptr<const ProcessMemory>&,
                               const std::vector<std::pair<uint64_t, int64_t>>&, const std::function<bool()>&,
                               std::shared_ptr<const HeldFile>*, std::vector<int64_t>*);
    explicit HeldFile(int64_t size);
    std::size_t _mapped = 0;
};

// Whether this process may read `process`'s memory: `expected` is what
// lies at `address` there. False where the system does not allow it.
bool can_read_memory_of(const ProcessMemory& process, uint64_t address, const QByteArray& expected);

} // namespace lumivorexcore::exchange
