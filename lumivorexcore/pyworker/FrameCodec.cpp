#include "lumivorexcore/pyworker/FrameCodec.h"
#include "lumivorexcore/pyworker/AnswerBytes.h"
#include "lumivorexcore/pyworker/PyWorker.h"
#include "lumivorexcore/pyworker/SentColumnFiles.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/TextCodes.h"
#include "lumivorexcore/util/Utf8.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace lumivorexcore {

namespace {

using exchange::aligned;
using exchange::FileBytes;
using exchange::FileIn;
using exchange::HeldFile;
using exchange::io_fail;
using exchange::malformed;
using exchange::MappedFile;

std::atomic<uint64_t> g_exchange_counter{0};

enum class Wire { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, Micros, Text };

Wire wire_of(const QString& t)
{
    if (t == dtype::BOOL) return Wire::Bool;
    if (t == dtype::INT8) return Wire::I8;
    if (t == dtype::INT16) return Wire::I16;
    if (t == dtype::INT32) return Wire::I32;
    if (t == dtype::INT64) return Wire::I64;
    if (t == dtype::UINT8) return Wire::U8;
    if (t == dtype::UINT16) return Wire::U16;
    if (t == dtype::UINT32) return Wire::U32;
    if (t == dtype::UINT64) return Wire::U64;
    if (t == dtype::FLOAT32) return Wire::F32;
    if (t == dtype::FLOAT64) return Wire::F64;
    if (t == dtype::DATETIME || t == dtype::TIMEDELTA) return Wire::Micros;
    if (t == dtype::OBJECT || t == dtype::CATEGORY) return Wire::Text;
    throw LVXException(QStringLiteral("Columns of type '%1' cannot be passed to Python").arg(t));
}

int64_t item_size(Wire w)
{
    switch (w) {
    case Wire::Bool:
    case Wire::I8:
    case Wire::U8: return 1;
    case Wire::I16:
    case Wire::U16: return 2;
    case Wire::I32:
    case Wire::U32:
    case Wire::F32: return 4;
    case Wire::Text: return 0;
    default: return 8;
    }
}

// The DuckDB column kind a reply column of that type is read as.
duck::ColumnKind source_kind(const QString& t)
{
    using K = duck::ColumnKind;
    if (t == dtype::CATEGORY) return K::Enum;
    if (t == dtype::TIMEDELTA) return K::Interval;
    switch (wire_of(t)) {
    case Wire::Bool: return K::Boolean;
    case Wire::I8: return K::Int8;
    case Wire::I16: return K::Int16;
    case Wire::I32: return K::Int32;
    case Wire::I64: return K::Int64;
    case Wire::U8: return K::UInt8;
    case Wire::U16: return K::UInt16;
    case Wire::U32: return K::UInt32;
    case Wire::U64: return K::UInt64;
    case Wire::F32: return K::Float;
    case Wire::F64: return K::Double;
    case Wire::Micros: return K::Timestamp;
    default: return K::Varchar;
    }
}

// DuckDB's INTERVAL as it lies in a vector.
struct Interval {
    int32_t months;
    int32_t days;
    int64_t micros;
};

// Gathering buffers of the exchange files, kept between calls: memory new
// to the process costs a page fault per page it is first written in.
class RunBuffers {
public:
    static constexpr std::size_t BYTES = std::size_t(1) << 20;
    static std::vector<char> take()
    {
        {
            std::lock_guard<std::mutex> lock(mutex());
            if (!held().empty()) {
                std::vector<char> b = std::move(held().back());
                held().pop_back();
                return b;
            }
        }
        std::vector<char> b;
        b.reserve(BYTES);
        return b;
    }
    static void give_back(std::vector<char>&& b)
    {
        if (b.capacity() != BYTES)
            return;
        b.clear();
        std::lock_guard<std::mutex> lock(mutex());
        if (held().size() < KEPT)
            held().push_back(std::move(b));
    }

private:
    static constexpr std::size_t KEPT = 4;
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::vector<char>>& held()
    {
        static std::vector<std::vector<char>> buffers;
        return buffers;
    }
};

// A file of the exchange written with pwrite: writing through a mapping
// costs a page fault per page, which is many times slower on some machines.
// Small writes that continue one another (a column's chunks) are gathered
// into runs and written a run at a time; flush() writes what is gathered.
class FileOut {
public:
    // The file, written over when it is there, else made for the engine's
    // user only.
    explicit FileOut(const QString& path) : _path(path)
    {
        const QByteArray name = QFile::encodeName(path);
        _fd = ::open(name.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (_fd < 0 && errno == ENOENT)
            _fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (_fd < 0)
            io_fail(QStringLiteral("Cannot create the exchange file"), path);
    }
    ~FileOut()
    {
        if (_fd >= 0)
            ::close(_fd);
        for (Run& r : _runs)
            RunBuffers::give_back(std::move(r.bytes));
    }
    FileOut(const FileOut&) = delete;
    FileOut& operator=(const FileOut&) = delete;

    void write(int64_t offset, const void* bytes, int64_t size)
    {
        if (size <= 0)
            return;
        const char* p = static_cast<const char*>(bytes);
        Run* run = nullptr;
        for (Run& r : _runs)
            if (r.end() == offset)
                run = &r;
        if (!run) {
            // A write over gathered bytes must land after them.
            for (const Run& r : _runs)
                if (offset < r.end() && r.offset < offset + size) {
                    flush();
                    break;
                }
            if (size >= RUN || _runs.size() >= MAX_RUNS) {
                if (_runs.size() >= MAX_RUNS)
                    flush();
                put(offset, p, size);
                return;
            }
            _runs.push_back(Run{offset, RunBuffers::take()});
            run = &_runs.back();
        }
        run->bytes.insert(run->bytes.end(), p, p + size);
        if (int64_t(run->bytes.size()) >= RUN) {
            put(run->offset, run->bytes.data(), int64_t(run->bytes.size()));
            run->offset = run->end();
            run->bytes.clear();
        }
    }
    // The same byte `n` times.
    void fill(int64_t offset, char byte, int64_t n)
    {
        static constexpr int64_t block = 65536;
        const std::vector<char> run(std::size_t(std::min(n, block)), byte);
        for (; n > 0; n -= block, offset += block)
            write(offset, run.data(), std::min(n, block));
    }
    // Writes at once, without gathering: safe from several threads at once
    // for ranges that do not overlap one another nor what is gathered.
    void write_now(int64_t offset, const void* bytes, int64_t size) const
    {
        put(offset, static_cast<const char*>(bytes), size);
    }
    void resize(int64_t size)
    {
        flush();
        if (::ftruncate(_fd, off_t(size)) != 0)
            io_fail(QStringLiteral("Cannot write the exchange file"), _path);
    }
    void flush()
    {
        for (Run& r : _runs) {
            put(r.offset, r.bytes.data(), int64_t(r.bytes.size()));
            RunBuffers::give_back(std::move(r.bytes));
        }
        _runs.clear();
    }

private:
    static constexpr int64_t RUN = int64_t(RunBuffers::BYTES);
    static constexpr std::size_t MAX_RUNS = 64;
    struct Run {
        int64_t offset;
        std::vector<char> bytes;
        int64_t end() const { return offset + int64_t(bytes.size()); }
    };

    void put(int64_t offset, const char* p, int64_t size) const
    {
        while (size > 0) {
            const ssize_t k = ::pwrite(_fd, p, std::size_t(size), off_t(offset));
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                io_fail(QStringLiteral("Cannot write the exchange file"), _path);
            p += k;
            offset += k;
            size -= k;
        }
    }

    QString _path;
    int _fd = -1;
    std::vector<Run> _runs;
};

// Answers up to this size are read into memory (HeldFile); larger ones are
// mapped (MappedFile), where the system may drop their pages and read them
// again when memory runs short.
std::atomic<int64_t> g_held_answer_bytes{FrameCodec::DEFAULT_HELD_ANSWER_BYTES};

// NaN is a missing value in a frame.
template <class F>
void nan_missing(duck::SourceChunk& chunk, int c, const F* values, int64_t rows)
{
    for (int64_t r = 0; r < rows; ++r)
        if (std::isnan(values[r]))
            chunk.set_missing(c, r);
}

inline bool valid_at(const uint64_t* v, int64_t r) { return !v || (v[r >> 6] >> (r & 63)) & 1; }

// True when a row of [from, from + n) is missing (none is without a mask).
bool missing_in(const uint64_t* valid, int64_t from, int64_t n)
{
    if (!valid)
        return false;
    for (int64_t r = from; r < from + n; ++r)
        if (!valid_at(valid, r))
            return true;
    return false;
}

// The mask bytes (1: present) of rows [from, from + n), in `scratch`.
const char* mask_bytes(const uint64_t* valid, int64_t from, int64_t n, std::vector<char>& scratch)
{
    scratch.resize(std::size_t(n));
    for (int64_t k = 0; k < n; ++k)
        scratch[std::size_t(k)] = valid_at(valid, from + k) ? 1 : 0;
    return scratch.data();
}

// Durations as microseconds (a month 30 days, as the engine reads them),
// in `scratch`.
const int64_t* interval_micros(const Interval* iv, int64_t n, std::vector<char>& scratch)
{
    scratch.resize(std::size_t(n) * 8);
    int64_t* dst = reinterpret_cast<int64_t*>(scratch.data());
    for (int64_t k = 0; k < n; ++k)
        dst[k] = (int64_t(iv[k].months) * 30 + iv[k].days) * int64_t(86400000000) + iv[k].micros;
    return dst;
}

// The distinct texts of a text column being sent as codes, so that the
// worker makes each text once: while a column has no more distinct texts
// than a quarter of its rows read so far (or kDictTexts), it is sent as
// int32 codes (-1 missing) into its distinct texts, in order of appearance.
constexpr int64_t kDictTexts = 4096;
struct TextDict {
    // The code of text `s`, the next one when it is new.
    int32_t code_of(std::string_view s)
    {
        uint32_t c = 0;
        if (!distinct.code(s, SIZE_MAX, &c))
            throw LVXException(QStringLiteral("A text column has too many distinct texts"));
        return int32_t(c);
    }
    TextCodes distinct;           // the distinct texts by code
    std::vector<int32_t> codes;   // of the rows read so far
    QByteArray bytes;             // the texts, once all rows are read
    std::vector<int64_t> offsets; // into `bytes`
};

// One column being written into the request file.
struct ColumnOut {
    Wire wire;
    bool category = false;
    int target = 0;      // the file it goes into (FrameCodec::encode)
    int64_t data = 0;    // offset of the values (codes for a category)
    int64_t mask = 0;    // offset of the mask
    int64_t offsets = 0; // offset of the text offsets (or a text column's codes)
    bool any_missing = false;
    QByteArray text;     // text bytes, placed at the file's end once known
    QStringList categories;
    std::unique_ptr<TextDict> dict; // while a text column goes as codes
};

// Codes of a chunk of a text column sent as codes. Once it has too many
// distinct texts, its rows so far are written as offsets and bytes and it
// is sent whole from then on.
void add_codes(FileOut& f, ColumnOut& o, const duck::Chunk& ch, int c, int64_t at,
               std::vector<std::string_view>& views)
{
    TextDict& d = *o.dict;
    const uint64_t* valid = ch.validity(c);
    views.resize(std::size_t(ch.rows()));
    ch.texts(c, views.data());
    for (int64_t r = 0; r < ch.rows(); ++r)
        d.codes.push_back(valid_at(valid, r) ? d.code_of(views[std::size_t(r)]) : -1);
    const int64_t seen = at + ch.rows();
    if (int64_t(d.distinct.size()) <= std::max(kDictTexts, seen / 4))
        return;
    std::vector<int64_t> offs(d.codes.size());
    for (std::size_t r = 0; r < d.codes.size(); ++r) {
        if (d.codes[r] >= 0) {
            const std::string_view t = d.distinct.text(uint32_t(d.codes[r]));
            o.text.append(t.data(), int(t.size()));
        }
        o.text.append('\0');
        offs[r] = o.text.size();
    }
    f.write(o.offsets + 8, offs.data(), int64_t(offs.size()) * 8);
    o.dict.reset();
}

// Copies one chunk of a column into the file, from row `at` on; `scratch`
// holds the chunk's values where they need converting.
void write_chunk(FileOut& f, ColumnOut& o, const duck::Chunk& ch, int c, int64_t at, std::vector<char>& scratch,
                 std::vector<std::string_view>& views)
{
    const int64_t n = ch.rows();
    const uint64_t* valid = ch.validity(c);
    if (!o.any_missing && missing_in(valid, 0, n)) {
        // The mask is written from the first missing value on.
        f.fill(o.mask, 1, at);
        o.any_missing = true;
    }
    if (o.any_missing)
        f.write(o.mask + at, mask_bytes(valid, 0, n, scratch), n);
    const void* src = ch.data(c);
    if (o.category) {
        scratch.resize(std::size_t(n) * 4);
        int32_t* dst = reinterpret_cast<int32_t*>(scratch.data());
        const int size = duck::Connection::enum_code_size(o.categories.size());
        for (int64_t r = 0; r < n; ++r) {
            int32_t code = -1;
            if (valid_at(valid, r))
                code = size == 1 ? int32_t(static_cast<const uint8_t*>(src)[r])
                       : size == 2 ? int32_t(static_cast<const uint16_t*>(src)[r])
                                   : int32_t(static_cast<const uint32_t*>(src)[r]);
            dst[r] = code;
        }
        f.write(o.data + at * 4, dst, n * 4);
        return;
    }
    switch (o.wire) {
    case Wire::Text: {
        if (o.dict) {
            add_codes(f, o, ch, c, at, views);
            return;
        }
        scratch.resize(std::size_t(n) * 8);
        int64_t* offs = reinterpret_cast<int64_t*>(scratch.data());
        views.resize(std::size_t(n));
        ch.texts(c, views.data());
        for (int64_t r = 0; r < n; ++r) {
            if (valid_at(valid, r)) {
                const std::string_view s = views[std::size_t(r)];
                o.text.append(s.data(), int(s.size()));
            }
            o.text.append('\0');
            offs[r] = o.text.size();
        }
        f.write(o.offsets + (at + 1) * 8, offs, n * 8);
        return;
    }
    case Wire::Micros:
        if (ch.kind(c) == duck::ColumnKind::Interval) {
            f.write(o.data + at * 8, interval_micros(static_cast<const Interval*>(src), n, scratch), n * 8);
            return;
        }
        break;
    default: break;
    }
    const int64_t sz = item_size(o.wire);
    f.write(o.data + at * sz, src, n * sz);
}

// Frames of fewer rows are read in one scan, in order.
constexpr int64_t kPlacedRows = 65536;

// Fixed-width columns other than categories are written where each row
// goes as the engine's threads scan the frame, several chunks at once.
bool placed_by_position(const ColumnOut& o) { return o.wire != Wire::Text && !o.category; }

// Writes the columns `group` (placed_by_position) of frame `df` (SQL of
// each column in `sel`) into their files, each chunk at its rows'
// positions as the engine's threads scan the rows. The mask of a column
// with a missing value is written whole. False, with the files' bytes
// left undefined, when the frame's rows cannot be scanned so.
bool write_by_position(const DataFrame& df, const QStringList& sel, std::vector<ColumnOut>& cols,
                       const std::vector<int>& group, std::vector<std::unique_ptr<FileOut>>& outs)
{
    const int64_t n = df.row_count();
    QStringList picked;
    for (int c : group)
        picked << sel[c];
    std::mutex mutex;
    // The row ranges [at, at + count) of each column that hold a missing value.
    std::vector<std::vector<std::pair<int64_t, int64_t>>> missing(group.size());
    auto con = FrameStore::instance().connection();
    const OPResult r = con->scan_by_position(
        df.table_sql(), picked, n, [&](const duck::Chunk& ch, int64_t from, int64_t count, int64_t at) {
            thread_local std::vector<char> scratch;
            for (std::size_t i = 0; i < group.size(); ++i) {
                const ColumnOut& o = cols[std::size_t(group[i])];
                const FileOut& f = *outs[std::size_t(o.target)];
                const int col = int(i);
                const uint64_t* valid = ch.validity(col);
                if (missing_in(valid, from, count)) {
                    f.write_now(o.mask + at, mask_bytes(valid, from, count, scratch), count);
                    std::lock_guard<std::mutex> lock(mutex);
                    missing[i].emplace_back(at, count);
                }
                const int64_t sz = item_size(o.wire);
                if (o.wire == Wire::Micros && ch.kind(col) == duck::ColumnKind::Interval) {
                    const Interval* iv = static_cast<const Interval*>(ch.data(col)) + from;
                    f.write_now(o.data + at * 8, interval_micros(iv, count, scratch), count * 8);
                } else {
                    f.write_now(o.data + at * sz, static_cast<const char*>(ch.data(col)) + from * sz, count * sz);
                }
            }
        });
    if (r.error)
        return false;
    // The rows between the ranges holding a missing value are all present.
    for (std::size_t i = 0; i < group.size(); ++i) {
        std::vector<std::pair<int64_t, int64_t>>& ranges = missing[i];
        if (ranges.empty())
            continue;
        ColumnOut& o = cols[std::size_t(group[i])];
        o.any_missing = true;
        std::sort(ranges.begin(), ranges.end());
        FileOut& f = *outs[std::size_t(o.target)];
        int64_t next = 0;
        for (const auto& [at, count] : ranges) {
            f.fill(o.mask + next, 1, at - next);
            next = at + count;
        }
        f.fill(o.mask + next, 1, n - next);
        f.flush();
    }
    return true;
}

// One column of an answer, as its header describes it.
struct ColumnIn {
    Wire wire;
    bool timedelta = false;
    int64_t mask = -1;
    int64_t data = -1;       // values, or codes of a category
    int64_t data_size = 0;
    int64_t offsets = -1;    // text offsets
    bool ended = false;      // each text followed by a NUL its offsets count
    bool sound = false;      // texts found sound whole, not looked over again at each read
    int64_t categories = -1; // number of categories of a category
};

enum class TextFault { None, Offsets, Utf8 };

// What is wrong, if anything, with `rows` texts of an answer that offsets
// `offs` (rows + 1 of them, offs[0] <= offs[rows] within the data) cut out
// of `text` (the data from offs[0] on): offsets in order, each text followed
// by its NUL when `ended`, and the texts valid UTF-8 cut at character
// boundaries. Within valid UTF-8 as a whole, a text that starts on a
// character's first byte ends on a character's last (a NUL is a character).
TextFault text_fault(const int64_t* offs, const char* text, int64_t rows, bool ended)
{
    const int64_t cut = ended ? 1 : 0;
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t a = offs[r], b = offs[r + 1];
        if (b < a + cut || b > offs[rows] || (cut && text[b - 1 - offs[0]] != 0))
            return TextFault::Offsets;
        if (!cut && a < offs[rows] && (static_cast<unsigned char>(text[a - offs[0]]) & 0xC0) == 0x80)
            return TextFault::Utf8;
    }
    return is_valid_utf8(text, std::size_t(offs[rows] - offs[0])) ? TextFault::None : TextFault::Utf8;
}

// Rows [begin, begin + rows) of text column `ci`, read through `rd`: their
// offsets and the data from the first, into *offs and *text, and what is
// wrong with them (text_fault; not looked for in texts already found
// sound).
template <class Reader>
TextFault read_texts(const Reader& rd, const ColumnIn& ci, int64_t begin, int64_t rows, std::vector<char>& scratch,
                     std::vector<char>& bytes, const int64_t** offs, const char** text)
{
    *offs = reinterpret_cast<const int64_t*>(rd.view(ci.offsets + begin * 8, (rows + 1) * 8, scratch));
    const int64_t* o = *offs;
    if (o[0] < 0 || o[rows] < o[0] || o[rows] > ci.data_size)
        return TextFault::Offsets;
    *text = rd.view(ci.data + o[0], o[rows] - o[0], bytes);
    return ci.sound ? TextFault::None : text_fault(o, *text, rows, ci.ended);
}

// Rows [begin, begin + rows) of the answer's columns, read through `rd`
// (FileIn, MappedFile or HeldFile; `scratch` and `bytes` hold what it reads
// where it needs room, `views` a chunk's texts), into DuckDB's vectors:
// fixed-width values in bulk, texts cut out of the data by their offsets
// (offsets, codes, ranges and UTF-8 checked) and set a chunk at a time. NaN
// becomes a missing value, as in any frame.
template <class Reader>
void fill_chunk(duck::SourceChunk& chunk, const std::vector<ColumnIn>& in, const QStringList& names, const Reader& rd,
                int64_t begin, int64_t rows, std::vector<char>& scratch, std::vector<char>& bytes,
                std::vector<std::string_view>& views)
{
    for (int c = 0; c < int(in.size()); ++c) {
        const ColumnIn& ci = in[std::size_t(c)];
        const int64_t sz = item_size(ci.wire);
        if (ci.categories >= 0) {
            const int32_t* codes = reinterpret_cast<const int32_t*>(rd.view(ci.data + begin * 4, rows * 4, scratch));
            void* dst = chunk.data(c);
            const int size = duck::Connection::enum_code_size(std::max<int64_t>(ci.categories, 1));
            for (int64_t r = 0; r < rows; ++r) {
                const int32_t k = codes[r];
                if (k < -1 || k >= ci.categories)
                    throw malformed(QStringLiteral("category codes of column '%1'").arg(names[c]));
                const uint32_t v = k < 0 ? 0 : uint32_t(k);
                if (size == 1)
                    static_cast<uint8_t*>(dst)[r] = uint8_t(v);
                else if (size == 2)
                    static_cast<uint16_t*>(dst)[r] = uint16_t(v);
                else
                    static_cast<uint32_t*>(dst)[r] = v;
                if (k < 0)
                    chunk.set_missing(c, r);
            }
        } else if (ci.wire == Wire::Text) {
            const int64_t* offs = nullptr;
            const char* text = nullptr;
            if (const TextFault f = read_texts(rd, ci, begin, rows, scratch, bytes, &offs, &text); f != TextFault::None)
                throw malformed((f == TextFault::Offsets ? QStringLiteral("text offsets of column '%1'")
                                                         : QStringLiteral("texts of column '%1' that are not UTF-8"))
                                    .arg(names[c]));
            const int64_t cut = ci.ended ? 1 : 0;
            views.resize(std::size_t(rows));
            for (int64_t r = 0; r < rows; ++r)
                views[std::size_t(r)] = std::string_view(text + (offs[r] - offs[0]), std::size_t(offs[r + 1] - offs[r] - cut));
            chunk.set_texts(c, views.data(), rows);
        } else if (ci.timedelta) {
            const int64_t* micros = reinterpret_cast<const int64_t*>(rd.view(ci.data + begin * 8, rows * 8, scratch));
            Interval* iv = static_cast<Interval*>(chunk.data(c));
            for (int64_t r = 0; r < rows; ++r)
                iv[r] = {0, 0, micros[r]};
        } else {
            void* dst = chunk.data(c);
            rd.read_into(ci.data + begin * sz, dst, rows * sz);
            if (ci.wire == Wire::Bool)
                for (int64_t r = 0; r < rows; ++r)
                    static_cast<uint8_t*>(dst)[r] = static_cast<uint8_t*>(dst)[r] != 0;
            else if (ci.wire == Wire::F64)
                nan_missing(chunk, c, static_cast<const double*>(dst), rows);
            else if (ci.wire == Wire::F32)
                nan_missing(chunk, c, static_cast<const float*>(dst), rows);
        }
        if (ci.mask >= 0) {
            const char* present = rd.view(ci.mask + begin, rows, scratch);
            for (int64_t r = 0; r < rows; ++r)
                if (present[r] == 0)
                    chunk.set_missing(c, r);
        }
    }
}

// The columns `scanned` of a frame to scan together, the first group on
// the calling thread: one group for a small frame or a single column, else
// up to four of about equal bytes (texts weigh as 16 bytes a value).
std::vector<std::vector<int>> scan_groups(const std::vector<ColumnOut>& cols, const std::vector<int>& scanned, int64_t n)
{
    constexpr int64_t kParallelBytes = 4 << 20;
    constexpr std::size_t kMaxGroups = 4;
    std::vector<int64_t> weight(cols.size());
    int64_t total = 0;
    for (int c : scanned) {
        const ColumnOut& o = cols[std::size_t(c)];
        weight[std::size_t(c)] = n * (o.wire == Wire::Text && !o.category ? 16 : std::max<int64_t>(1, item_size(o.wire)));
        total += weight[std::size_t(c)];
    }
    const std::size_t count =
        total < 2 * kParallelBytes ? 1 : std::min({kMaxGroups, scanned.size(), std::size_t(total / kParallelBytes)});
    std::vector<std::vector<int>> groups(std::max<std::size_t>(count, 1));
    std::vector<int64_t> load(groups.size(), 0);
    std::vector<int> order = scanned;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return weight[std::size_t(a)] > weight[std::size_t(b)]; });
    for (int c : order) {
        const std::size_t g = std::size_t(std::min_element(load.begin(), load.end()) - load.begin());
        groups[g].push_back(c);
        load[g] += weight[std::size_t(c)];
    }
    for (std::vector<int>& g : groups)
        std::sort(g.begin(), g.end());
    return groups;
}

// Exchange files of finished calls, kept for the next ones: writing over
// pages a file already has costs a fraction of finding new ones.
class FilePool {
public:
    static FilePool& instance()
    {
        static FilePool pool;
        return pool;
    }
    ~FilePool()
    {
        for (const auto& [request, reply] : _free) {
            QFile::remove(request);
            QFile::remove(reply);
        }
    }
    // A request and a reply path (files of an earlier call in the engine's
    // temporary folder as it is now, or new names).
    std::pair<QString, QString> take()
    {
        const QString dir = CoreDef::TEMP_FOLDER();
        std::vector<std::pair<QString, QString>> elsewhere;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            while (!_free.empty()) {
                auto pair = _free.back();
                _free.pop_back();
                if (QFileInfo(pair.first).absolutePath() == QFileInfo(dir).absoluteFilePath())
                    return pair;
                elsewhere.push_back(pair);
            }
        }
        for (const auto& [request, reply] : elsewhere) {
            QFile::remove(request);
            QFile::remove(reply);
        }
        QDir().mkpath(dir);
        const QString base = dir + QStringLiteral("/pyx-%1-%2")
                                       .arg(QCoreApplication::applicationPid())
                                       .arg(++g_exchange_counter);
        return {base + QStringLiteral("-in"), base + QStringLiteral("-out")};
    }
    void give_back(const QString& request, const QString& reply)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_free.size() < kKept) {
                _free.emplace_back(request, reply);
                return;
            }
        }
        QFile::remove(request);
        QFile::remove(reply);
    }

private:
    static constexpr std::size_t kKept = 4;
    std::mutex _mutex;
    std::vector<std::pair<QString, QString>> _free;
};

} // namespace

FrameCodec::FrameCodec()
{
    std::tie(_request, _reply) = FilePool::instance().take();
}

FrameCodec::~FrameCodec()
{
    // A request file the worker may still have mapped (the user's code kept
    // its arrays), or a reply not read to its end, is not written over.
    if (!_request_released)
        QFile::remove(_request);
    if (!_reply_read)
        QFile::remove(_reply);
    FilePool::instance().give_back(_request, _reply);
    let_go_of_kept();
}

void FrameCodec::let_go_of_kept()
{
    if (!_request_released)
        for (const std::shared_ptr<const KeptColumn>& k : _kept)
            k->left_mapped();
    _kept.clear();
}

QJsonObject FrameCodec::encode(const DataFramePtr& df)
{
    _sent = df;
    let_go_of_kept();
    const int64_t n = df ? df->row_count() : 0;
    const int nc = df ? df->column_count() : 0;
    QJsonObject meta{{QStringLiteral("rows"), double(n)}, {QStringLiteral("reply"), _reply}};
    if (nc == 0) {
        meta.insert(QStringLiteral("columns"), QJsonArray());
        return meta;
    }
    // Each column is sent from the file kept for its values, or written into
    // a file of its own to be kept, or into this call's request file
    // (target 0). Fixed-size parts come first in each file; the mask space is
    // only written (and so only takes room) when a column has a missing value.
    SentColumnFiles& kept_files = SentColumnFiles::instance();
    kept_files.drop_gone();
    struct Target {
        QString path;
        int64_t size = 0;                    // end of the fixed-size parts
        std::shared_ptr<KeptColumn> kept;    // the column it holds, when kept
    };
    std::vector<Target> targets{Target{_request, 0, nullptr}};
    std::vector<ColumnOut> cols(static_cast<std::size_t>(nc));
    std::vector<std::shared_ptr<const KeptColumn>> found(static_cast<std::size_t>(nc));
    std::vector<DataFrame::ColumnIdentity> ids(static_cast<std::size_t>(nc));
    std::vector<int> scanned;
    QStringList sel;
    for (int c = 0; c < nc; ++c) {
        sel << df->column_sql(c);
        const QString dt = df->dtype(c);
        ColumnOut& o = cols[std::size_t(c)];
        o.wire = wire_of(dt);
        o.category = dt == dtype::CATEGORY;
        ids[std::size_t(c)] = df->column_identity(c);
        if (!ids[std::size_t(c)].key.isEmpty()
            && (found[std::size_t(c)] = kept_files.find(ids[std::size_t(c)], dt, n)))
            continue;
        scanned.push_back(c);
        const int64_t fixed = (o.category ? 4 * n : o.wire == Wire::Text ? 8 * (n + 1) : item_size(o.wire) * n) + n;
        if (std::shared_ptr<KeptColumn> k = kept_files.make(ids[std::size_t(c)], dt, n, fixed)) {
            o.target = int(targets.size());
            targets.push_back(Target{k->path, 0, std::move(k)});
        }
        int64_t& size = targets[std::size_t(o.target)].size;
        o.data = size;
        if (o.category)
            size = aligned(size + 4 * n);
        else if (o.wire == Wire::Text) {
            o.offsets = size;
            size = aligned(size + 8 * (n + 1));
            o.dict = std::make_unique<TextDict>();
            o.dict->codes.reserve(std::size_t(n)); // grown, its pages would be found again at each step
        } else
            size = aligned(size + item_size(o.wire) * n);
        o.mask = size;
        size = aligned(size + n);
    }
    // Every byte a buffer covers is written (a request file of an earlier
    // call may hold anything); the masks of columns without missing values
    // are no buffers. The files are made here, before the threads open them.
    std::vector<std::unique_ptr<FileOut>> files(targets.size());
    auto file_of = [&](std::vector<std::unique_ptr<FileOut>>& outs, int t) -> FileOut& {
        if (!outs[std::size_t(t)])
            outs[std::size_t(t)] = std::make_unique<FileOut>(targets[std::size_t(t)].path);
        return *outs[std::size_t(t)];
    };
    for (int c : scanned) {
        const ColumnOut& o = cols[std::size_t(c)];
        FileOut& f = file_of(files, o.target);
        if (o.wire == Wire::Text && !o.category)
            f.write(o.offsets, "\0\0\0\0\0\0\0\0", 8);
    }
    // The fixed-width columns of a large frame are written where their rows
    // go as the engine's threads scan them (write_by_position), with nothing
    // buffered in between. The others need the rows in frame order (texts
    // lie end to end): a scan keeps frame order (the store preserves
    // insertion order), and under OFFSET it runs as one pipeline on its
    // thread: rows handed over in order from parallel scans took twice as
    // long and more when the engine's threads had been idle. Such columns of
    // a large frame are scanned as a few groups at once, each on a thread of
    // its own writing its columns' parts of the files.
    std::vector<int> placed, ordered;
    for (int c : scanned)
        (n >= kPlacedRows && placed_by_position(cols[std::size_t(c)]) ? placed : ordered).push_back(c);
    const std::vector<std::vector<int>> groups = scan_groups(cols, ordered, n);
    std::vector<QStringList> enums(static_cast<std::size_t>(nc));
    auto scan = [&](const std::vector<int>& group, std::vector<std::unique_ptr<FileOut>>& outs) {
        if (group.empty())
            return;
        QStringList picked;
        for (int c : group)
            picked << sel[c];
        int64_t at = 0;
        std::vector<char> scratch;
        std::vector<std::string_view> views;
        std::vector<QStringList> got;
        auto con = FrameStore::instance().connection();
        const OPResult r = con->stream(
            QStringLiteral("SELECT %1 FROM %2 OFFSET 0").arg(picked.join(QStringLiteral(", ")), df->table_sql()), {},
            [&](const duck::Chunk& ch) {
                if (at + ch.rows() > n)
                    throw LVXException(QStringLiteral("The frame has more rows than it says"));
                if (at == 0)
                    for (std::size_t i = 0; i < group.size(); ++i)
                        cols[std::size_t(group[i])].categories = got[i];
                for (std::size_t i = 0; i < group.size(); ++i) {
                    ColumnOut& o = cols[std::size_t(group[i])];
                    write_chunk(file_of(outs, o.target), o, ch, int(i), at, scratch, views);
                }
                at += ch.rows();
            },
            &got);
        if (r.error)
            throw LVXException(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
        if (at != n)
            throw LVXException(QStringLiteral("Rows %1 to %2 of the frame could not be read").arg(at).arg(n));
        for (std::size_t i = 0; i < group.size() && i < got.size(); ++i)
            enums[std::size_t(group[i])] = got[i];
        for (std::unique_ptr<FileOut>& out : outs)
            if (out)
                out->flush();
    };
    std::vector<std::exception_ptr> failed(groups.size() + 1); // the last: the scan by position
    bool placed_written = placed.empty();
    {
        // Threads of their own scan the ordered groups while this one runs
        // the scan by position, when there is one.
        const std::size_t own = placed.empty() ? 1 : 0;
        std::vector<std::thread> threads;
        for (std::size_t g = own; g < groups.size(); ++g) {
            if (groups[g].empty())
                continue;
            threads.emplace_back([&, g] {
                try {
                    std::vector<std::unique_ptr<FileOut>> outs(targets.size());
                    scan(groups[g], outs);
                } catch (...) {
                    failed[g] = std::current_exception();
                }
            });
        }
        try {
            if (own)
                scan(groups[0], files);
            else
                placed_written = write_by_position(*df, sel, cols, placed, files);
        } catch (...) {
            failed[own ? 0 : groups.size()] = std::current_exception();
        }
        for (std::thread& t : threads)
            t.join();
    }
    for (const std::exception_ptr& e : failed)
        if (e)
            std::rethrow_exception(e);
    if (!placed_written) {
        // Rows whose positions do not cover the frame are read in order.
        for (int c : placed)
            cols[std::size_t(c)].any_missing = false;
        scan(placed, files);
    }
    if (n == 0)
        for (int c : scanned)
            if (cols[std::size_t(c)].category)
                cols[std::size_t(c)].categories = enums[std::size_t(c)];
    // The text bytes go at the end of their files, now that their sizes are
    // known (and the distinct texts with their offsets, for a column sent as
    // codes).
    std::vector<int64_t> end(targets.size());
    for (std::size_t t = 0; t < targets.size(); ++t)
        end[t] = targets[t].size;
    for (int c : scanned) {
        ColumnOut& o = cols[std::size_t(c)];
        if (o.wire != Wire::Text || o.category)
            continue;
        int64_t& e = end[std::size_t(o.target)];
        if (TextDict* d = o.dict.get()) {
            d->offsets.reserve(d->distinct.size() + 1);
            d->offsets.push_back(0);
            for (uint32_t code = 0; code < d->distinct.size(); ++code) {
                const std::string_view t = d->distinct.text(code);
                d->bytes.append(t.data(), int(t.size()));
                d->bytes.append('\0');
                d->offsets.push_back(d->bytes.size());
            }
            e = aligned(aligned(e + d->bytes.size()) + 8 * int64_t(d->offsets.size()));
        } else {
            e = aligned(e + o.text.size());
        }
    }
    for (std::size_t t = 0; t < targets.size(); ++t)
        if (files[t])
            files[t]->resize(std::max<int64_t>(end[t], 1));

    // The header: each buffer a byte range of one of the files.
    QJsonArray paths, buffers, columns;
    QHash<QString, int> file_number;
    auto add = [&](const QString& path, int64_t offset, int64_t bytes) {
        auto it = file_number.find(path);
        if (it == file_number.end()) {
            it = file_number.insert(path, paths.size());
            paths.append(path);
        }
        buffers.append(QJsonArray{double(offset), double(bytes), it.value()});
        return buffers.size() - 1;
    };
    std::vector<int64_t> text_at(targets.size());
    for (std::size_t t = 0; t < targets.size(); ++t)
        text_at[t] = targets[t].size;
    for (int c = 0; c < nc; ++c) {
        QJsonObject col{{QStringLiteral("name"), df->column_name(c)}, {QStringLiteral("dtype"), df->dtype(c)}};
        if (const std::shared_ptr<const KeptColumn>& k = found[std::size_t(c)]) {
            for (auto it = k->description.begin(); it != k->description.end(); ++it)
                col.insert(it.key(), it.value());
            for (const auto& [key, range] : k->buffers)
                col.insert(key, add(k->path, range.first, range.second));
            columns.append(col);
            _kept.push_back(k);
            continue;
        }
        ColumnOut& o = cols[std::size_t(c)];
        Target& target = targets[std::size_t(o.target)];
        FileOut& f = *files[std::size_t(o.target)];
        int64_t& at = text_at[std::size_t(o.target)];
        // What a kept column is sent with from now on.
        QJsonObject description;
        std::vector<std::pair<QString, std::pair<int64_t, int64_t>>> ranges;
        auto buffer = [&](const QString& key, int64_t offset, int64_t bytes) {
            ranges.push_back({key, {offset, bytes}});
            col.insert(key, add(target.path, offset, bytes));
        };
        auto describe = [&](const QString& key, const QJsonValue& v) {
            description.insert(key, v);
            col.insert(key, v);
        };
        if (o.category) {
            buffer(QStringLiteral("codes"), o.data, 4 * n);
            describe(QStringLiteral("categories"), QJsonArray::fromStringList(o.categories));
        } else if (TextDict* d = o.dict.get()) {
            f.write(o.offsets, d->codes.data(), 4 * n);
            buffer(QStringLiteral("codes"), o.offsets, 4 * n);
            f.write(at, d->bytes.constData(), d->bytes.size());
            buffer(QStringLiteral("data"), at, d->bytes.size());
            at = aligned(at + d->bytes.size());
            const int64_t m = int64_t(d->offsets.size());
            f.write(at, d->offsets.data(), 8 * m);
            buffer(QStringLiteral("offsets"), at, 8 * m);
            at = aligned(at + 8 * m);
            describe(QStringLiteral("ended"), true);
            o.dict.reset();
        } else if (o.wire == Wire::Text) {
            f.write(at, o.text.constData(), o.text.size());
            buffer(QStringLiteral("data"), at, o.text.size());
            buffer(QStringLiteral("offsets"), o.offsets, 8 * (n + 1));
            describe(QStringLiteral("ended"), true);
            at = aligned(at + o.text.size());
            o.text = QByteArray();
        } else {
            buffer(QStringLiteral("data"), o.data, item_size(o.wire) * n);
        }
        if (o.any_missing)
            buffer(QStringLiteral("mask"), o.mask, n);
        columns.append(col);
        if (target.kept) {
            target.kept->description = description;
            target.kept->buffers = std::move(ranges);
            target.kept->bytes = std::max<int64_t>(end[std::size_t(o.target)], 1);
        }
    }
    for (std::unique_ptr<FileOut>& f : files)
        if (f)
            f->flush();
    // The new files are complete: they are kept for later calls (this one
    // holds them until it ends, kept or not).
    for (int c : scanned)
        if (const int t = cols[std::size_t(c)].target; t > 0) {
            _kept.push_back(targets[std::size_t(t)].kept);
            kept_files.keep(ids[std::size_t(c)], targets[std::size_t(t)].kept);
        }
    meta.insert(QStringLiteral("files"), paths);
    meta.insert(QStringLiteral("buffers"), buffers);
    meta.insert(QStringLiteral("columns"), columns);
    return meta;
}

void FrameCodec::set_held_answer_bytes(int64_t bytes) { g_held_answer_bytes = bytes; }

int64_t FrameCodec::held_answer_bytes() { return g_held_answer_bytes.load(); }

DataFramePtr FrameCodec::decode(const QJsonObject& meta, Keep keep) { return decode(meta, nullptr, keep); }

DataFramePtr FrameCodec::decode(const PyMessage& reply, Keep keep)
{
    return decode(reply.header.value(QStringLiteral("frame")).toObject(), reply.frame_bytes, keep);
}

DataFramePtr FrameCodec::decode(const QJsonObject& meta, const std::shared_ptr<const FileBytes>& bytes, Keep keep)
{
    const double rows_d = meta.value(QStringLiteral("rows")).toDouble(-1);
    if (rows_d < 0 || rows_d > double(INT32_MAX))
        throw malformed(QStringLiteral("row count"));
    const int64_t n = int64_t(rows_d);
    // The worker no longer maps the request file: it may be written over.
    _request_released = meta.value(QStringLiteral("released")).toBool();
    const QJsonArray columns = meta.value(QStringLiteral("columns")).toArray();
    _reply_read = columns.isEmpty();
    if (columns.isEmpty())
        return DataFrame::empty();
    // Columns the worker left as they were sent are shared with the frame
    // sent; only the others are appended.
    std::vector<int> layout;
    QStringList all_names;
    QJsonArray appended;
    for (const QJsonValue& v : columns) {
        const QJsonObject col = v.toObject();
        all_names << col.value(QStringLiteral("name")).toString();
        const QJsonValue same = col.value(QStringLiteral("same"));
        if (same.isUndefined()) {
            layout.push_back(-1 - appended.size());
            appended.append(col);
            continue;
        }
        const int k = same.toInt(-1);
        if (!_sent || n != _sent->row_count() || k < 0 || k >= _sent->column_count()
            || same.toDouble(-1) != double(k) || col.value(QStringLiteral("dtype")).toString() != _sent->dtype(k))
            throw malformed(QStringLiteral("column '%1' is not a column that was sent").arg(all_names.back()));
        layout.push_back(k);
    }
    if (appended.size() < columns.size()) {
        DataFramePtr added = appended.isEmpty() ? nullptr : append_columns(meta, appended, n, keep, bytes);
        _reply_read = true;
        return _sent->with_columns_of(added, layout, all_names);
    }
    DataFramePtr out = append_columns(meta, columns, n, keep, bytes);
    _reply_read = true;
    return out;
}

DataFramePtr FrameCodec::append_columns(const QJsonObject& meta, const QJsonArray& columns, int64_t n, Keep keep,
                                        const std::shared_ptr<const FileBytes>& bytes)
{
    // The bytes the answer brought, or only the reply file this call named.
    std::unique_ptr<FileIn> file;
    if (!bytes) {
        if (meta.value(QStringLiteral("file")).toString() != _reply)
            throw malformed(QStringLiteral("file"));
        file = std::make_unique<FileIn>(_reply);
    } else if (meta.contains(QStringLiteral("file"))) {
        throw malformed(QStringLiteral("file"));
    }
    const int64_t answer_size = bytes ? bytes->size() : file->size();
    const QJsonArray buffers = meta.value(QStringLiteral("buffers")).toArray();
    // The offset of a column's buffer, or -1 when it has none.
    auto buffer = [&](const QJsonObject& col, const QString& key, int64_t size, int64_t* got = nullptr) -> int64_t {
        const QJsonValue v = col.value(key);
        if (v.isUndefined() || v.isNull())
            return -1;
        const int i = v.toInt(-1);
        if (i < 0 || i >= buffers.size())
            throw malformed(QStringLiteral("buffer index"));
        const QJsonArray range = buffers[i].toArray();
        const double off = range.at(0).toDouble(-1), len = range.at(1).toDouble(-1);
        if (range.size() != 2 || off < 0 || len < 0 || off + len > double(answer_size))
            throw malformed(QStringLiteral("buffer out of the file"));
        if (size >= 0 && int64_t(len) != size)
            throw malformed(QStringLiteral("buffer size of column '%1'").arg(col.value(QStringLiteral("name")).toString()));
        if (got)
            *got = int64_t(len);
        return int64_t(off);
    };

    const int nc = columns.size();
    auto names = std::make_shared<QStringList>();
    auto in = std::make_shared<std::vector<ColumnIn>>();
    std::vector<duck::SourceColumn> kinds;
    bool in_place = keep == Keep::InPlace && n > 0;
    for (int c = 0; c < nc; ++c) {
        const QJsonObject col = columns[c].toObject();
        const QString name = col.value(QStringLiteral("name")).toString();
        const QString dt = col.value(QStringLiteral("dtype")).toString();
        ColumnIn ci;
        try {
            ci.wire = wire_of(dt);
        } catch (const LVXException&) {
            throw malformed(QStringLiteral("column '%1' has the unknown type '%2'").arg(name, dt));
        }
        *names << name;
        ci.timedelta = dt == dtype::TIMEDELTA;
        ci.mask = buffer(col, QStringLiteral("mask"), n);
        duck::SourceColumn kind{source_kind(dt)};
        if (dt == dtype::CATEGORY) {
            // Codes into the sorted categories, -1 for a missing value.
            ci.data = buffer(col, QStringLiteral("codes"), n * 4);
            const QJsonArray cats = col.value(QStringLiteral("categories")).toArray();
            for (const QJsonValue& v : cats) {
                if (!v.isString())
                    throw malformed(QStringLiteral("categories of column '%1'").arg(name));
                kind.enum_values << v.toString();
            }
            ci.categories = kind.enum_values.size();
            if (kind.enum_values.removeDuplicates() != 0)
                throw malformed(QStringLiteral("categories of column '%1'").arg(name));
            // An enum needs a value even when every row is missing.
            if (kind.enum_values.isEmpty())
                kind.enum_values << QString();
        } else {
            ci.data = buffer(col, QStringLiteral("data"), ci.wire == Wire::Text ? -1 : n * item_size(ci.wire),
                             &ci.data_size);
        }
        if (ci.data < 0)
            throw malformed(QStringLiteral("column '%1' has no data").arg(name));
        if (ci.wire == Wire::Text && dt != dtype::CATEGORY) {
            ci.offsets = buffer(col, QStringLiteral("offsets"), (n + 1) * 8);
            if (ci.offsets < 0)
                throw malformed(QStringLiteral("column '%1' has no offsets").arg(name));
            ci.ended = col.value(QStringLiteral("ended")).toBool(false);
        }
        in_place = in_place && ci.categories < 0;
        in->push_back(ci);
        kinds.push_back(kind);
    }

    if (in_place) {
        // Nothing in fixed-width columns can be wrong beyond their sizes,
        // checked above, and text columns are checked whole here: the new
        // frame reads them whenever it is read, from memory, or, for a large
        // answer, from the file, which leaves the folder now (its pages stay
        // until the last frame using them goes). Texts that are not sound are
        // read below, which says what is wrong with them.
        std::shared_ptr<const FileBytes> held = bytes;
        const bool mapped = !bytes && file->size() > g_held_answer_bytes.load();
        if (mapped)
            held = std::make_shared<const MappedFile>(*file);
        else if (!bytes)
            held = std::make_shared<const HeldFile>(*file);
        // Texts found sound here are not looked over again at each read.
        in_place = std::all_of(in->begin(), in->end(), [&](const ColumnIn& ci) {
            std::vector<char> none;
            const int64_t* offs = nullptr;
            const char* text = nullptr;
            return ci.wire != Wire::Text || read_texts(*held, ci, 0, n, none, none, &offs, &text) == TextFault::None;
        });
        if (in_place) {
            for (ColumnIn& ci : *in)
                ci.sound = ci.wire == Wire::Text;
            if (mapped)
                QFile::remove(_reply);
            auto source = std::make_shared<duck::RowSource>(
                kinds, n,
                [held, in, names](duck::SourceChunk& chunk, int64_t begin, int64_t rows) {
                    std::vector<char> none;
                    std::vector<std::string_view> views;
                    fill_chunk(chunk, *in, *names, *held, begin, rows, none, none, views);
                },
                true);
            return DataFrame::over_source(std::move(source), *names, n);
        }
    }

    // DuckDB reads the columns straight out of the file a block at a time
    // into the new table: fixed-width values in bulk, texts cut out of the
    // data by their offsets. NaN becomes a missing value as in any frame,
    // so the rows are stored as they come.
    std::vector<char> scratch, room;
    std::vector<std::string_view> views;
    duck::RowSource source(kinds, n, [&](duck::SourceChunk& chunk, int64_t begin, int64_t rows) {
        if (bytes)
            fill_chunk(chunk, *in, *names, *bytes, begin, rows, scratch, room, views);
        else
            fill_chunk(chunk, *in, *names, *file, begin, rows, scratch, room, views);
    });
    try {
        return DataFrame::from_frame_kinds(QStringLiteral("SELECT * FROM %1").arg(source.table_sql()), *names);
    } catch (...) {
        // What the reading found wrong, rather than DuckDB's account of it.
        if (const std::exception_ptr e = source.failure())
            std::rethrow_exception(e);
        throw;
    }
}

} // namespace lumivorexcore
