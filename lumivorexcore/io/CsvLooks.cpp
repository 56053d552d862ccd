// The looks over a whole CSV file beside its pass: the first control byte
// single-byte text does not hold, the code of single-byte text and its copy
// in UTF-8, and the words a file holds.
#include "lumivorexcore/io/CsvScan.h"
#include "lumivorexcore/io/CsvScanParts.h"

#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/OSHelper.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <array>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace lumivorexcore::csv {

using namespace parts;

namespace {

// Which bytes are control bytes that single-byte text does not hold: those
// below 0x20 but a tab, a line end, a form feed and 0x1A (the SSE2 paths
// below compare with the same bytes).
const bool* control_bytes()
{
    static const auto table = [] {
        std::array<bool, 256> t{};
        for (int b = 0; b < 0x20; ++b)
            t[std::size_t(b)] = b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1A;
        return t;
    }();
    return table.data();
}

// The line feeds among the `n` bytes at `u` when they hold no "\r" nor a
// byte below 0x20 that single-byte text does not hold (`control`); else -1.
int64_t plain_line_feeds(const unsigned char* u, int64_t n, const bool* control)
{
    int64_t feeds = 0, i = 0;
#ifdef __SSE2__
    const __m128i top = _mm_set1_epi8(0x1F), tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'),
                  ff = _mm_set1_epi8('\f'), eof = _mm_set1_epi8(0x1A);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, top), v);
        const __m128i is_lf = _mm_cmpeq_epi8(v, lf);
        const __m128i fine = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), is_lf),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, ff), _mm_cmpeq_epi8(v, eof)));
        if (_mm_movemask_epi8(_mm_andnot_si128(fine, low)) != 0)
            return -1;
        feeds += __builtin_popcount(unsigned(_mm_movemask_epi8(is_lf)));
    }
#endif
    for (; i < n; ++i) {
        if (control[u[i]] || u[i] == '\r')
            return -1;
        feeds += u[i] == '\n';
    }
    return feeds;
}

} // namespace

ControlByte first_control_byte(const QString& path, int64_t max_bytes)
{
    QFile f(path);
    open_to_read(f);
    const bool* control = control_bytes();
    // Each part counts its line ends ("\r\n" as one: a "\n" after a "\r"
    // that ends the part before is counted there) up to its first control
    // byte, and all of them.
    struct Part {
        int64_t lines_before_control = 0, lines = 0;
        int control = -1;
    };
    const int64_t size = max_bytes < 0 ? f.size() : std::min<int64_t>(f.size(), max_bytes);
    const int parts = size < PARALLEL_COPY_FROM ? 1 : look_parts();
    const int64_t part_bytes = (size + parts - 1) / parts;
    std::vector<Part> found(static_cast<std::size_t>(parts));
    run_parts(parts, [&](int k) {
        const int64_t from = k * part_bytes, to = std::min(size, (k + 1) * part_bytes);
        std::vector<char> buf(static_cast<std::size_t>(std::min<int64_t>(LOOK_BLOCK, std::max<int64_t>(1, to - from))));
        Part& part = found[std::size_t(k)];
        bool after_cr = false;
        if (from > 0 && from < size) {
            char before = 0;
            after_cr = read_at(f.handle(), path, &before, 1, from - 1) == 1 && before == '\r';
        }
        for (int64_t at = from; at < to;) {
            const int64_t got = read_at(f.handle(), path, buf.data(), std::min<int64_t>(int64_t(buf.size()), to - at), at);
            if (got == 0)
                break;
            const auto* u = reinterpret_cast<const unsigned char*>(buf.data());
            const int64_t feeds = part.control < 0 ? plain_line_feeds(u, got, control) : -1;
            if (feeds >= 0) {
                // No "\r" but perhaps the one before the block.
                part.lines += feeds - (after_cr && u[0] == '\n');
                after_cr = false;
                at += got;
                continue;
            }
            for (int64_t i = 0; i < got; ++i) {
                const auto b = u[i];
                if (control[b] && part.control < 0) {
                    part.control = b;
                    part.lines_before_control = part.lines;
                }
                part.lines += b == '\r' || (b == '\n' && !after_cr);
                after_cr = b == '\r';
            }
            at += got;
        }
    });
    int64_t line = 1;
    for (const Part& part : found) {
        if (part.control >= 0)
            return {static_cast<unsigned char>(part.control), line + part.lines_before_control};
        line += part.lines;
    }
    return {};
}

namespace {

// The bytes from 0x80 on among the `n` at `u`, whether one is from 0x80 to
// 0x9F, and whether one is a control byte single-byte text does not hold
// (control_bytes); `quotes` counts their double quotes.
int64_t count_high(const unsigned char* u, int64_t n, bool& c1, bool& control, int64_t& quotes)
{
    int64_t high = 0, i = 0;
#ifdef __SSE2__
    const __m128i top3 = _mm_set1_epi8(char(0xE0)), c1_top = _mm_set1_epi8(char(0x80));
    const __m128i low_top = _mm_set1_epi8(0x1F), tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'),
                  cr = _mm_set1_epi8('\r'), ff = _mm_set1_epi8('\f'), eof = _mm_set1_epi8(0x1A),
                  quote = _mm_set1_epi8('"');
    int c1_mask = 0, control_mask = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
        quotes += __builtin_popcount(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))));
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, low_top), v);
        if (_mm_movemask_epi8(low) != 0) {
            const __m128i fine = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                                              _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_or_si128(_mm_cmpeq_epi8(v, ff),
                                                                                               _mm_cmpeq_epi8(v, eof))));
            control_mask |= _mm_movemask_epi8(_mm_andnot_si128(fine, low));
        }
        const int m = _mm_movemask_epi8(v);
        if (m == 0)
            continue;
        high += __builtin_popcount(unsigned(m));
        c1_mask |= _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top3), c1_top));
    }
    c1 = c1 || c1_mask != 0;
    control = control || control_mask != 0;
#endif
    const bool* controls = control_bytes();
    for (; i < n; ++i) {
        high += u[i] >> 7;
        c1 = c1 || (u[i] & 0xE0) == 0x80;
        control = control || controls[u[i]];
        quotes += u[i] == '"';
    }
    return high;
}

// The ASCII bytes that start the `n` at `u`.
int64_t ascii_run(const unsigned char* u, int64_t n)
{
    int64_t i = 0;
#ifdef __SSE2__
    for (; i + 16 <= n; i += 16) {
        const int m = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i)));
        if (m != 0)
            return i + __builtin_ctz(unsigned(m));
    }
#endif
    while (i < n && u[i] < 0x80)
        ++i;
    return i;
}

// The bytes of the file a part of the look at single bytes or of their
// copy in UTF-8 reads at a time: they stay in the core's cache on their way
// (a look over 256 MB in blocks of 1 MB took 40 ms, in blocks of 256 KB 30).
constexpr int64_t COPY_BLOCK = int64_t(256) << 10;

// The bytes of the copy in UTF-8 by `table` of the part.
int64_t copy_bytes(const SingleByteLook::Part& part, const SingleByteUtf8& table)
{
    int64_t n = (part.to - part.from) + part.high; // two bytes each from 0x80 on
    for (int b = 0; b < 32; ++b)
        n += part.c1[b] * (table.of[0x80 + b].size - 2);
    return n;
}

// Adds to `part` what the `n` bytes at `u` of it hold; `control` is set
// when a control byte single-byte text does not hold is among them. Whether
// one is from 0x80 to 0x9F.
bool look_at_block(SingleByteLook::Part& part, const unsigned char* u, int64_t n, char& control)
{
    bool c1 = false, held = false;
    part.high += count_high(u, n, c1, held, part.quotes);
    control = control || held;
    if (c1)
        for (int64_t i = 0; i < n; ++i)
            if ((u[i] & 0xE0) == 0x80)
                ++part.c1[u[i] - 0x80];
    return c1;
}

// The parts of `look` after an odd number of quotes, one flag per part.
std::vector<char> odd_quotes_before(const SingleByteLook& look)
{
    std::vector<char> odd(look.parts.size(), 0);
    for (std::size_t k = 1; k < look.parts.size(); ++k)
        odd[k] = char(odd[k - 1] != (look.parts[k - 1].quotes % 2 == 1));
    return odd;
}

// Settles what `look` tells of its parts: whether they hold a byte from
// 0x80 to 0x9F, a control byte (`control`: one flag per part), and the code.
void settle_code(SingleByteLook& look, const std::vector<char>& control)
{
    bool held = false, undefined = false;
    for (int b = 0; b < 32; ++b)
        for (const SingleByteLook::Part& part : look.parts)
            if (part.c1[b] > 0) {
                held = true;
                undefined = undefined || windows_1252_char(uchar(0x80 + b)) == 0;
            }
    look.c1 = held;
    look.control = std::find(control.begin(), control.end(), 1) != control.end();
    look.code = held && !undefined ? InvalidBytes::WINDOWS_1252 : InvalidBytes::LATIN1;
}

} // namespace

SingleByteLook look_at_single_bytes(const QString& path, int64_t max_bytes)
{
    QFile in(path);
    open_to_read(in);
    const int64_t size = max_bytes < 0 ? in.size() : std::min<int64_t>(in.size(), max_bytes);
    const int parts = size < PARALLEL_COPY_FROM ? 1 : look_parts();
    const int64_t part_bytes = (size + parts - 1) / parts;
    SingleByteLook look;
    look.parts.resize(static_cast<std::size_t>(parts));
    std::vector<char> control(static_cast<std::size_t>(parts), 0);
    run_parts(parts, [&](int k) {
        SingleByteLook::Part& part = look.parts[std::size_t(k)];
        part.from = std::min(size, k * part_bytes);
        part.to = std::min(size, (k + 1) * part_bytes);
        std::vector<char> buf(static_cast<std::size_t>(COPY_BLOCK));
        const auto* u = reinterpret_cast<const unsigned char*>(buf.data());
        for (int64_t at = part.from; at < part.to;) {
            const int64_t got = read_at(in.handle(), path, buf.data(), std::min(COPY_BLOCK, part.to - at), at);
            if (got == 0)
                break;
            look_at_block(part, u, got, control[std::size_t(k)]);
            at += got;
        }
    });
    settle_code(look, control);
    return look;
}

namespace {

[[noreturn]] void cannot_write(const QString& dest, int error)
{
    throw LVXException(
        QStringLiteral("Cannot write %1: %2").arg(dest, QString::fromLocal8Bit(std::strerror(error))));
}

// Makes the file `fd` `bytes` long, ready to be written through a mapping:
// on a file system with its blocks reserved, so that no write into the
// mapping fails for want of space (such a write kills the process); a file
// in memory alone (a memfd) takes its pages as they are written. False when
// the file system reserves no blocks; throws LVXException when it has too
// few.
bool reserve(int fd, const QString& dest, int64_t bytes)
{
#ifdef __linux__
    if (bytes == 0)
        return false;
    if (::fcntl(fd, F_GET_SEALS) >= 0) {
        if (::ftruncate(fd, off_t(bytes)) != 0)
            cannot_write(dest, errno);
        return true;
    }
    for (;;) {
        if (::fallocate(fd, 0, 0, off_t(bytes)) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EOPNOTSUPP || errno == ENOSYS)
            return false;
        cannot_write(dest, errno);
    }
#else
    (void)fd;
    (void)dest;
    (void)bytes;
    return false;
#endif
}

// Writes the `n` bytes at `p` at `at` in the open file `fd` (at `dest`).
void put_at(int fd, const QString& dest, const char* p, int64_t n, int64_t at)
{
    for (int64_t done = 0; done < n;) {
        const ssize_t w = ::pwrite(fd, p + done, std::size_t(n - done), off_t(at + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            cannot_write(dest, errno);
        done += w;
    }
}

// Writes at `o` the UTF-8 by `table` of the `n` bytes at `u` (3 * n bytes
// at most); the bytes written.
int64_t to_utf8(const unsigned char* u, int64_t n, char* o, const SingleByteUtf8& table)
{
    char* const start = o;
    for (int64_t i = 0; i < n;) {
        const int64_t run = ascii_run(u + i, n - i);
        std::memcpy(o, u + i, std::size_t(run));
        o += run;
        i += run;
        for (; i < n && u[i] >= 0x80; ++i) {
            const SingleByteUtf8::Sequence& seq = table.of[u[i]];
            std::memcpy(o, seq.bytes, 3);
            o += seq.size;
        }
    }
    return o - start;
}

// Writes a part of a copy, in order, from its place in the file `fd`: into
// a window of the file mapped in memory when `mapped` (writes from many
// threads into one file wait for each other in the kernel, stores into a
// mapping do not), else with pwrite. The window moves on as it fills, so
// the process holds little of the copy mapped at once.
class PartWriter {
public:
    PartWriter(int fd, const QString& dest, int64_t at, bool mapped, int64_t window)
        : _fd(fd), _dest(dest), _at(at), _mapped(mapped), _window_bytes(window)
    {
    }
    ~PartWriter() { unmap(); }
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    void write(const char* p, int64_t n)
    {
        if (!_mapped) {
            put(p, n);
            return;
        }
        while (n > 0) {
            if (_at < _from || _at >= _to)
                map_window();
            const int64_t here = std::min(n, _to - _at);
            std::memcpy(_window + (_at - _from), p, std::size_t(here));
            p += here;
            n -= here;
            _at += here;
        }
    }

private:
    void put(const char* p, int64_t n)
    {
        put_at(_fd, _dest, p, n, _at);
        _at += n;
    }

    void map_window()
    {
        unmap();
        const int64_t page = int64_t(::sysconf(_SC_PAGESIZE));
        _from = _at / page * page;
        void* m = ::mmap(nullptr, std::size_t(_window_bytes), PROT_WRITE, MAP_SHARED, _fd, off_t(_from));
        if (m == MAP_FAILED)
            cannot_write(_dest, errno);
        _window = static_cast<char*>(m);
        _to = _from + _window_bytes;
    }

    void unmap()
    {
        if (_window)
            ::munmap(_window, std::size_t(_window_bytes));
        _window = nullptr;
        _from = _to = 0;
    }

    const int _fd;
    const QString& _dest;
    int64_t _at;
    const bool _mapped;
    const int64_t _window_bytes;
    char* _window = nullptr;
    int64_t _from = 0, _to = 0; // the bytes of the file the window holds
};

} // namespace

void write_single_byte_copy(const QString& path, const QString& dest, const SingleByteLook& look, InvalidBytes invalid,
                            int64_t window_bytes)
{
    static const int64_t page = int64_t(::sysconf(_SC_PAGESIZE));
    window_bytes = std::max(page, window_bytes / page * page);
    QFile in(path), out(dest);
    open_to_read(in);
    // Read and write: a file is mapped for writing so alone.
    if (!out.open(QIODevice::ReadWrite | QIODevice::Truncate))
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(dest, out.errorString()));
    static const SingleByteUtf8 latin1(false), windows_1252(true);
    const SingleByteUtf8& table = invalid == InvalidBytes::WINDOWS_1252 ? windows_1252 : latin1;
    std::vector<int64_t> place(look.parts.size() + 1, 0);
    for (std::size_t k = 0; k < look.parts.size(); ++k)
        place[k + 1] = place[k] + copy_bytes(look.parts[k], table);
    const bool mapped = look.parts.size() > 1 && reserve(out.handle(), dest, place.back());
    run_parts(int(look.parts.size()), [&](int k) {
        const SingleByteLook::Part& part = look.parts[std::size_t(k)];
        std::vector<char> raw(static_cast<std::size_t>(COPY_BLOCK)), text(static_cast<std::size_t>(3 * COPY_BLOCK));
        const auto* u = reinterpret_cast<const unsigned char*>(raw.data());
        PartWriter writer(out.handle(), dest, place[std::size_t(k)], mapped, window_bytes);
        for (int64_t at = part.from; at < part.to;) {
            const int64_t got = read_at(in.handle(), path, raw.data(), std::min(COPY_BLOCK, part.to - at), at);
            if (got == 0)
                break;
            writer.write(text.data(), to_utf8(u, got, text.data(), table));
            at += got;
        }
    });
}

namespace {

// Finds record starts: the byte just past a line end ("\n", or "\r" before
// another byte) outside quoted fields, at `not_before` or later.
struct RecordStarts {
    bool odd = false;      // within a quoted field
    bool after_cr = false; // the byte before was a "\r" outside quoted fields
    int64_t not_before = 0;

    // The first record start among the `n` bytes at `u`, which stand at `at`
    // in the file; -1 when none.
    int64_t find(const unsigned char* u, int64_t n, int64_t at)
    {
        for (int64_t i = 0; i < n; ++i) {
            const unsigned char c = u[i];
            if (after_cr) {
                after_cr = false;
                if (c != '\n' && at + i >= not_before)
                    return at + i;
            }
            if (c == '"')
                odd = !odd;
            else if (!odd && c == '\n' && at + i + 1 >= not_before)
                return at + i + 1;
            else if (!odd && c == '\r')
                after_cr = true;
        }
        return -1;
    }
};

// The first record start (RecordStarts) from `from` to `to` in the open
// file `fd`, by the count of its quotes (`odd`: an odd number of them
// before `from`), at `not_before` or later; -1 when none.
int64_t record_start(int fd, const QString& path, int64_t from, int64_t to, bool odd, int64_t not_before)
{
    std::vector<char> buf(static_cast<std::size_t>(COPY_BLOCK));
    RecordStarts starts{odd, false, not_before};
    for (int64_t at = from; at < to;) {
        const int64_t got = read_at(fd, path, buf.data(), std::min(COPY_BLOCK, to - at), at);
        if (got == 0)
            break;
        const int64_t found = starts.find(reinterpret_cast<const unsigned char*>(buf.data()), got, at);
        if (found >= 0)
            return found;
        at += got;
    }
    return -1;
}

// Opens the file of a part of a copy (`out`, named) anew, `prologue` written
// first; the bytes written.
int64_t open_part_file(QFile& out, const std::vector<char>& prologue)
{
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(out.fileName(), out.errorString()));
    put_at(out.handle(), out.fileName(), prologue.data(), int64_t(prologue.size()), 0);
    return int64_t(prologue.size());
}

} // namespace

SingleByteParts write_single_byte_parts(const QString& path, const std::vector<QString>& dests,
                                       const SingleByteLook& look, InvalidBytes invalid, int64_t prologue_bytes)
{
    if (dests.size() < look.parts.size())
        throw LVXException(QStringLiteral("Too few files for the parts of a copy of %1").arg(path));
    QFile in(path);
    open_to_read(in);
    static const SingleByteUtf8 latin1(false), windows_1252(true);
    const SingleByteUtf8& table = invalid == InvalidBytes::WINDOWS_1252 ? windows_1252 : latin1;
    const int64_t size = look.parts.empty() ? 0 : look.parts.back().to;
    // Where each part's records start: the first past the prologue.
    std::vector<int64_t> starts(look.parts.size(), -1);
    if (!starts.empty())
        starts[0] = 0;
    const std::vector<char> odd_before = odd_quotes_before(look);
    run_parts(int(look.parts.size()), [&](int k) {
        if (k == 0)
            return;
        const SingleByteLook::Part& part = look.parts[std::size_t(k)];
        const int64_t at = record_start(in.handle(), path, part.from, part.to, odd_before[std::size_t(k)], prologue_bytes + 1);
        if (at > 0 && at < size)
            starts[std::size_t(k)] = at;
    });
    starts.erase(std::remove(starts.begin(), starts.end(), -1), starts.end());
    // The prologue in UTF-8, before the records of every part but the first.
    std::vector<char> prologue;
    if (starts.size() > 1 && prologue_bytes > 0) {
        std::vector<char> raw(static_cast<std::size_t>(prologue_bytes));
        const int64_t got = read_at(in.handle(), path, raw.data(), prologue_bytes, 0);
        prologue.resize(static_cast<std::size_t>(3 * got));
        prologue.resize(std::size_t(
            to_utf8(reinterpret_cast<const unsigned char*>(raw.data()), got, prologue.data(), table)));
    }
    run_parts(int(starts.size()), [&](int m) {
        const QString& dest = dests[std::size_t(m)];
        QFile out(dest);
        int64_t written = open_part_file(out, m > 0 ? prologue : std::vector<char>());
        const int64_t to = std::size_t(m) + 1 < starts.size() ? starts[std::size_t(m) + 1] : size;
        std::vector<char> raw(static_cast<std::size_t>(COPY_BLOCK)), text(static_cast<std::size_t>(3 * COPY_BLOCK));
        const auto* u = reinterpret_cast<const unsigned char*>(raw.data());
        for (int64_t at = starts[std::size_t(m)]; at < to;) {
            const int64_t got = read_at(in.handle(), path, raw.data(), std::min(COPY_BLOCK, to - at), at);
            if (got == 0)
                break;
            const int64_t n = to_utf8(u, got, text.data(), table);
            put_at(out.handle(), dest, text.data(), n, written);
            written += n;
            at += got;
        }
    });
    return {int(starts.size()), int64_t(prologue.size())};
}

void join_single_byte_parts(const std::vector<QString>& parts, int64_t prologue, const QString& dest)
{
    QFile out(dest);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(dest, out.errorString()));
    std::vector<char> buf(static_cast<std::size_t>(COPY_BLOCK));
    int64_t written_bytes = 0;
    for (std::size_t m = 0; m < parts.size(); ++m) {
        QFile in(parts[m]);
        open_to_read(in);
        for (int64_t at = m > 0 ? prologue : 0;;) {
            const int64_t got = read_at(in.handle(), in.fileName(), buf.data(), COPY_BLOCK, at);
            if (got == 0)
                break;
            put_at(out.handle(), dest, buf.data(), got, written_bytes);
            written_bytes += got;
            at += got;
        }
    }
}

namespace {

// Whether the `n` bytes at `u`, from a place in a file whose quotes before
// it are not counted, more likely start within a quoted field: of the two
// ways to pair their quotes, the one that has fewer of them close right
// before a letter or a digit, or open right after one.
bool starts_quoted(const unsigned char* u, int64_t n)
{
    const auto word = [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
    };
    int64_t faults[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
        bool in = side == 1;
        for (int64_t i = 0; i < n; ++i) {
            if (u[i] != '"')
                continue;
            if (!in) {
                faults[side] += i > 0 && word(u[i - 1]);
                in = true;
            } else if (i + 1 < n && u[i + 1] == '"') {
                ++i; // a quote doubled within the field
            } else {
                faults[side] += i + 1 < n && word(u[i + 1]);
                in = false;
            }
        }
    }
    return faults[1] < faults[0];
}

// Whether the `n` bytes at `u` hold a byte from 0x80 to 0x9F (`c1`), and one
// of those Windows-1252 has no character for (`undefined`).
void find_c1(const unsigned char* u, int64_t n, bool& c1, bool& undefined)
{
    for (int64_t i = 0; i < n; ++i)
        if ((u[i] & 0xE0) == 0x80) {
            c1 = true;
            undefined = undefined || windows_1252_char(u[i]) == 0;
        }
}

} // namespace

SingleByteCopy copy_single_byte_parts(const QString& path, const std::vector<QString>& dests, int64_t prologue_bytes,
                                      const WordsLook* words)
{
    QFile in(path);
    open_to_read(in);
    const int64_t size = in.size();
    const int parts = size < PARALLEL_COPY_FROM ? 1 : look_parts();
    if (dests.size() < std::size_t(parts))
        throw LVXException(QStringLiteral("Too few files for the parts of a copy of %1").arg(path));
    const int64_t part_bytes = (size + parts - 1) / parts;
    SingleByteCopy copy;
    const auto in_two_passes = [&](bool looked) {
        if (!looked)
            copy.look = look_at_single_bytes(path);
        copy.parts = write_single_byte_parts(path, dests, copy.look, copy.look.code, prologue_bytes);
        return copy;
    };
    if (parts < 2 || prologue_bytes >= part_bytes)
        return in_two_passes(false);
    static const SingleByteUtf8 latin1(false), windows_1252(true);
    // The prologue in UTF-8, the same in either code; else the two passes.
    std::vector<char> prologue;
    if (prologue_bytes > 0) {
        std::vector<char> raw(static_cast<std::size_t>(prologue_bytes));
        const int64_t got = read_at(in.handle(), path, raw.data(), prologue_bytes, 0);
        const auto* u = reinterpret_cast<const unsigned char*>(raw.data());
        bool c1 = false, undefined = false;
        find_c1(u, got, c1, undefined);
        if (c1)
            return in_two_passes(false);
        prologue.resize(static_cast<std::size_t>(3 * got));
        prologue.resize(std::size_t(to_utf8(u, got, prologue.data(), latin1)));
    }
    const int64_t not_before = prologue_bytes + 1;
    constexpr int64_t TAIL_BLOCK = 4096;              // the reads past a part's end, for its last record
    constexpr int64_t SIDE_BYTES = int64_t(64) << 10; // the bytes that tell the side of quotes a part starts on

    // What a part's file holds.
    struct Written {
        bool looked = false;    // all its bytes read
        bool odd = false;       // the side of quotes taken at the part's start: within a quoted field
        int64_t start = -1;     // where its records start; -1: none in the part
        int64_t end = -1;       // where they end; -1: no record start up to the next part's end
        bool by_1252 = false;   // a byte from 0x80 to 0x9F converted by Windows-1252
        bool undefined = false; // a byte Windows-1252 has no character for, from which on it is Latin-1
    };
    // Writes part k's file: the prologue but in the first, then its records
    // from its first record start, on the side of quotes `side` tells (1:
    // within a quoted field, 0: outside, -1: as its first bytes tell), to the
    // first record start from the next part on (the file's end for the last
    // part), in `fixed`, else in Windows-1252 up to a byte that code has no
    // character for and in Latin-1 from there. With `look`, looks at the
    // part's bytes as look_at_single_bytes does, and for `words` with
    // `found`.
    const auto write_part = [&](int k, int side, const SingleByteUtf8* fixed, SingleByteLook::Part* look,
                                char& control, WordsLook::Found* found) {
        Written out;
        if (k == 0)
            out.start = 0;
        const int64_t from = std::min(size, k * part_bytes), to = std::min(size, (k + 1) * part_bytes);
        const int64_t limit = std::min(size, (k + 2) * part_bytes);
        if (look) {
            look->from = from;
            look->to = to;
        }
        const QString& dest = dests[std::size_t(k)];
        QFile file(dest);
        int64_t written = open_part_file(file, k > 0 ? prologue : std::vector<char>());
        const SingleByteUtf8* table = fixed ? fixed : &windows_1252;
        RecordStarts starts{false, false, not_before};
        int64_t quotes = 0; // of the records copied before `to`, without `look`
        bool in_tail = false;
        // Blocks looked at for words are read with the byte before them and
        // the margin after.
        const int64_t margin = found ? words->margin() : 0;
        std::vector<char> raw(static_cast<std::size_t>(COPY_BLOCK + 1 + margin)),
            text(static_cast<std::size_t>(3 * COPY_BLOCK));
        out.looked = true;
        for (int64_t at = from; at < limit;) {
            if (at >= to && !in_tail) {
                if (out.start < 0 || k + 1 == parts)
                    break;
                in_tail = true;
                const bool odd = look ? out.odd != (look->quotes % 2 == 1) : quotes % 2 == 1;
                starts = RecordStarts{odd, false, not_before};
            }
            const int64_t want = in_tail ? std::min(TAIL_BLOCK, limit - at) : std::min(COPY_BLOCK, to - at);
            const int64_t lead = found && !in_tail && at > 0 ? 1 : 0;
            const int64_t read = read_at(in.handle(), path, raw.data(),
                                         std::min(size, at + want + (in_tail ? 0 : margin)) - (at - lead), at - lead);
            const int64_t got = std::min(want, read - lead);
            if (got <= 0) {
                out.looked = in_tail; // the file ended before its size
                break;
            }
            const auto* u = reinterpret_cast<const unsigned char*>(raw.data()) + lead;
            if (found && !in_tail)
                words->look(*found, u - lead, at - lead, read, at, want, size);
            const bool block_c1 = in_tail || (look && look_at_block(*look, u, got, control));
            if (!in_tail && out.start < 0) {
                if (at == from)
                    starts.odd = out.odd = side < 0 ? starts_quoted(u, std::min(got, SIDE_BYTES)) : side == 1;
                out.start = starts.find(u, got, at);
                if (out.start < 0) {
                    at += got;
                    continue;
                }
            }
            const int64_t copy_from = std::max(at, out.start);
            int64_t copy_to = at + got;
            if (in_tail) {
                const int64_t next = starts.find(u, got, at);
                if (next >= 0)
                    copy_to = out.end = next;
            }
            const unsigned char* p = u + (copy_from - at);
            const int64_t n = copy_to - copy_from;
            if (!look && !in_tail) {
                bool c1 = false, held = false;
                count_high(p, n, c1, held, quotes);
            }
            if (!fixed && block_c1) {
                bool c1 = false, undefined = false;
                find_c1(p, n, c1, undefined);
                if (undefined && !out.undefined) {
                    out.undefined = true;
                    table = &latin1;
                }
                out.by_1252 = out.by_1252 || (c1 && table == &windows_1252);
            }
            const int64_t bytes = to_utf8(p, n, text.data(), *table);
            put_at(file.handle(), dest, text.data(), bytes, written);
            written += bytes;
            at += got;
            if (out.end >= 0)
                break;
        }
        if (k + 1 == parts && out.start >= 0 && out.start < size)
            out.end = size;
        return out;
    };

    copy.look.parts.resize(std::size_t(parts));
    std::vector<Written> files(static_cast<std::size_t>(parts));
    std::vector<char> control(std::size_t(parts), 0);
    std::vector<WordsLook::Found> found(std::size_t(parts), words ? words->found() : WordsLook::Found{});
    run_parts(parts, [&](int k) {
        files[std::size_t(k)] = write_part(k, -1, nullptr, &copy.look.parts[std::size_t(k)], control[std::size_t(k)],
                                           words ? &found[std::size_t(k)] : nullptr);
    });
    settle_code(copy.look, control);
    if (words && std::all_of(files.begin(), files.end(), [](const Written& w) { return w.looked; }))
        copy.words = words->result(found);
    // The parts that took the wrong side of quotes (by the count of the
    // quotes before them) or converted in another code than the whole
    // file's are written again, at once.
    const SingleByteUtf8& table = copy.look.code == InvalidBytes::WINDOWS_1252 ? windows_1252 : latin1;
    const std::vector<char> odd_before = odd_quotes_before(copy.look);
    std::vector<int> again;
    for (int k = 0; k < parts; ++k) {
        const Written& w = files[std::size_t(k)];
        if (w.odd != (odd_before[std::size_t(k)] == 1)
            || (copy.look.code == InvalidBytes::WINDOWS_1252 ? w.undefined : w.by_1252))
            again.push_back(k);
    }
    if (!again.empty())
        run_parts(int(again.size()), [&](int m) {
            const int k = again[std::size_t(m)];
            char unused = 0;
            files[std::size_t(k)] = write_part(k, odd_before[std::size_t(k)], &table, nullptr, unused, nullptr);
        });
    // Each part's records start where the one before it ends.
    for (int k = 1; k < parts; ++k) {
        const int64_t start = files[std::size_t(k) - 1].end;
        if (start < 0 || start >= size || files[std::size_t(k)].start != start)
            return in_two_passes(true); // a part without a record start goes with the one before it
    }
    copy.parts = {parts, int64_t(prologue.size())};
    return copy;
}

void write_single_byte_copy(const QString& path, const QString& dest, InvalidBytes invalid, int64_t max_bytes)
{
    write_single_byte_copy(path, dest, look_at_single_bytes(path, max_bytes), invalid);
}

} // namespace lumivorexcore::csv
