#include "lumivorexcore/pyworker/FrameCodec.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/result/Err.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivorexcore {

namespace {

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

[[noreturn]] void io_fail(const QString& what, const QString& path)
{
    throw LVXException(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno))));
}

// DuckDB's INTERVAL as it lies in a vector.
struct Interval {
    int32_t months;
    int32_t days;
    int64_t micros;
};

int64_t aligned(int64_t n) { return (n + 63) & ~int64_t(63); }

// A file of the exchange written with pwrite: writing through a mapping
// costs a page fault per page, which is many times slower on some machines.
class FileOut {
public:
    // A new file (created for the engine's user only).
    explicit FileOut(const QString& path) : _path(path)
    {
        _fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (_fd < 0)
            io_fail(QStringLiteral("Cannot create the exchange file"), path);
    }
    ~FileOut()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    FileOut(const FileOut&) = delete;
    FileOut& operator=(const FileOut&) = delete;

    void write(int64_t offset, const void* bytes, int64_t size)
    {
        const char* p = static_cast<const char*>(bytes);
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
    // The same byte `n` times.
    void fill(int64_t offset, char byte, int64_t n)
    {
        static constexpr int64_t block = 65536;
        const std::vector<char> run(std::size_t(std::min(n, block)), byte);
        for (; n > 0; n -= block, offset += block)
            write(offset, run.data(), std::min(n, block));
    }
    void resize(int64_t size)
    {
        if (::ftruncate(_fd, off_t(size)) != 0)
            io_fail(QStringLiteral("Cannot write the exchange file"), _path);
    }

private:
    QString _path;
    int _fd = -1;
};

// A file of the exchange mapped into memory, read only.
class Mapped {
public:
    static Mapped open(const QString& path)
    {
        Mapped m;
        m._path = path;
        m._fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (m._fd < 0)
            io_fail(QStringLiteral("Cannot open the exchange file"), path);
        struct stat st {};
        if (::fstat(m._fd, &st) != 0)
            io_fail(QStringLiteral("Cannot read the exchange file"), path);
        m._size = int64_t(st.st_size);
        if (m._size > 0) {
            void* p = ::mmap(nullptr, std::size_t(m._size), PROT_READ, MAP_SHARED, m._fd, 0);
            if (p == MAP_FAILED)
                io_fail(QStringLiteral("Cannot map the exchange file"), path);
            m._base = static_cast<char*>(p);
        }
        return m;
    }
    Mapped() = default;
    Mapped(Mapped&& o) noexcept { *this = std::move(o); }
    Mapped& operator=(Mapped&& o) noexcept
    {
        std::swap(_path, o._path);
        std::swap(_fd, o._fd);
        std::swap(_base, o._base);
        std::swap(_size, o._size);
        return *this;
    }
    ~Mapped()
    {
        if (_base)
            ::munmap(_base, std::size_t(_size));
        if (_fd >= 0)
            ::close(_fd);
    }
    const char* at(int64_t offset) const { return _base + offset; }
    int64_t size() const { return _size; }

private:
    QString _path;
    int _fd = -1;
    char* _base = nullptr;
    int64_t _size = 0;
};

// One column being written into the request file.
struct ColumnOut {
    Wire wire;
    bool category = false;
    int64_t data = 0;    // offset of the values (codes for a category)
    int64_t mask = 0;    // offset of the mask
    int64_t offsets = 0; // offset of the text offsets
    bool any_missing = false;
    QByteArray text;     // text bytes, placed at the file's end once known
    QStringList categories;
};

inline bool valid_at(const uint64_t* v, int64_t r) { return !v || (v[r >> 6] >> (r & 63)) & 1; }

// Copies one chunk of a column into the file, from row `at` on; `scratch`
// holds the chunk's values where they need converting.
void write_chunk(FileOut& f, ColumnOut& o, const duck::Chunk& ch, int c, int64_t at, std::vector<char>& scratch)
{
    const int64_t n = ch.rows();
    const uint64_t* valid = ch.validity(c);
    if (valid && !o.any_missing) {
        int64_t r = 0;
        while (r < n && valid_at(valid, r))
            ++r;
        if (r < n) {
            // The mask is written from the first missing value on.
            f.fill(o.mask, 1, at);
            o.any_missing = true;
        }
    }
    if (o.any_missing) {
        scratch.resize(std::size_t(n));
        for (int64_t r = 0; r < n; ++r)
            scratch[std::size_t(r)] = valid_at(valid, r) ? 1 : 0;
        f.write(o.mask + at, scratch.data(), n);
    }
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
        scratch.resize(std::size_t(n) * 8);
        int64_t* offs = reinterpret_cast<int64_t*>(scratch.data());
        for (int64_t r = 0; r < n; ++r) {
            if (valid_at(valid, r)) {
                const std::string_view s = ch.text(c, r);
                o.text.append(s.data(), int(s.size()));
            }
            offs[r] = o.text.size();
        }
        f.write(o.offsets + (at + 1) * 8, offs, n * 8);
        return;
    }
    case Wire::Micros:
        if (ch.kind(c) == duck::ColumnKind::Interval) {
            const Interval* iv = static_cast<const Interval*>(src);
            scratch.resize(std::size_t(n) * 8);
            int64_t* dst = reinterpret_cast<int64_t*>(scratch.data());
            for (int64_t r = 0; r < n; ++r)
                dst[r] = (int64_t(iv[r].months) * 30 + iv[r].days) * int64_t(86400000000) + iv[r].micros;
            f.write(o.data + at * 8, dst, n * 8);
            return;
        }
        break;
    default: break;
    }
    const int64_t sz = item_size(o.wire);
    f.write(o.data + at * sz, src, n * sz);
}

} // namespace

FrameCodec::FrameCodec()
{
    const QString dir = CoreDef::TEMP_FOLDER();
    QDir().mkpath(dir);
    const QString base = dir + QStringLiteral("/pyx-%1-%2")
                                   .arg(QCoreApplication::applicationPid())
                                   .arg(++g_exchange_counter);
    _request = base + QStringLiteral("-in");
    _reply = base + QStringLiteral("-out");
}

FrameCodec::~FrameCodec()
{
    QFile::remove(_request);
    QFile::remove(_reply);
}

QJsonObject FrameCodec::encode(const DataFramePtr& df)
{
    _sent = df;
    const int64_t n = df ? df->row_count() : 0;
    const int nc = df ? df->column_count() : 0;
    QJsonObject meta{{QStringLiteral("rows"), double(n)}, {QStringLiteral("reply"), _reply}};
    if (nc == 0) {
        meta.insert(QStringLiteral("columns"), QJsonArray());
        return meta;
    }
    QFile::remove(_request);
    // Fixed-size parts first; the mask space is only written (and so only
    // takes room) when a column has a missing value.
    std::vector<ColumnOut> cols(static_cast<std::size_t>(nc));
    int64_t size = 0;
    QStringList sel;
    for (int c = 0; c < nc; ++c) {
        ColumnOut& o = cols[std::size_t(c)];
        o.wire = wire_of(df->dtype(c));
        o.category = df->dtype(c) == dtype::CATEGORY;
        o.data = size;
        if (o.category)
            size = aligned(size + 4 * n);
        else if (o.wire == Wire::Text) {
            o.offsets = size;
            size = aligned(size + 8 * (n + 1));
        } else
            size = aligned(size + item_size(o.wire) * n);
        o.mask = size;
        size = aligned(size + n);
        sel << df->column_sql(c);
    }
    // The new file reads as zeros where nothing is written: the first text
    // offset of each text column, and the masks of columns without missing values.
    FileOut f(_request);
    f.resize(std::max<int64_t>(size, 1));
    std::vector<char> scratch;
    // A scan of the frame keeps frame order (the store preserves insertion order).
    int64_t at = 0;
    std::vector<QStringList> enums;
    auto con = FrameStore::instance().connection();
    const OPResult r = con->stream(
        QStringLiteral("SELECT %1 FROM %2").arg(sel.join(QStringLiteral(", ")), df->table_sql()), {},
        [&](const duck::Chunk& ch) {
            if (at + ch.rows() > n)
                throw LVXException(QStringLiteral("The frame has more rows than it says"));
            if (at == 0)
                for (int c = 0; c < nc; ++c)
                    cols[std::size_t(c)].categories = enums[std::size_t(c)];
            for (int c = 0; c < nc; ++c)
                write_chunk(f, cols[std::size_t(c)], ch, c, at, scratch);
            at += ch.rows();
        },
        &enums);
    if (r.error)
        throw LVXException(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
    if (at != n)
        throw LVXException(QStringLiteral("Rows %1 to %2 of the frame could not be read").arg(at).arg(n));
    if (n == 0)
        for (int c = 0; c < nc; ++c)
            if (cols[std::size_t(c)].category)
                cols[std::size_t(c)].categories = enums.empty() ? QStringList() : enums[std::size_t(c)];
    // The text bytes go at the end, now that their sizes are known.
    int64_t end = size;
    for (ColumnOut& o : cols)
        if (o.wire == Wire::Text && !o.category)
            end = aligned(end + o.text.size());
    f.resize(std::max<int64_t>(end, 1));

    QJsonArray buffers, columns;
    auto add = [&](int64_t offset, int64_t bytes) {
        buffers.append(QJsonArray{double(offset), double(bytes)});
        return buffers.size() - 1;
    };
    int64_t text_at = size;
    for (int c = 0; c < nc; ++c) {
        ColumnOut& o = cols[std::size_t(c)];
        QJsonObject col{{QStringLiteral("name"), df->column_name(c)}, {QStringLiteral("dtype"), df->dtype(c)}};
        if (o.category) {
            col.insert(QStringLiteral("codes"), add(o.data, 4 * n));
            col.insert(QStringLiteral("categories"), QJsonArray::fromStringList(o.categories));
        } else if (o.wire == Wire::Text) {
            f.write(text_at, o.text.constData(), o.text.size());
            col.insert(QStringLiteral("data"), add(text_at, o.text.size()));
            col.insert(QStringLiteral("offsets"), add(o.offsets, 8 * (n + 1)));
            text_at = aligned(text_at + o.text.size());
            o.text = QByteArray();
        } else {
            col.insert(QStringLiteral("data"), add(o.data, item_size(o.wire) * n));
        }
        if (o.any_missing)
            col.insert(QStringLiteral("mask"), add(o.mask, n));
        columns.append(col);
    }
    meta.insert(QStringLiteral("file"), _request);
    meta.insert(QStringLiteral("buffers"), buffers);
    meta.insert(QStringLiteral("columns"), columns);
    return meta;
}

DataFramePtr FrameCodec::decode(const QJsonObject& meta)
{
    auto bad = [](const QString& why) {
        return LVXException(QStringLiteral("The Python worker sent a malformed frame: %1").arg(why));
    };
    const double rows_d = meta.value(QStringLiteral("rows")).toDouble(-1);
    if (rows_d < 0 || rows_d > double(INT32_MAX))
        throw bad(QStringLiteral("row count"));
    const int64_t n = int64_t(rows_d);
    const QJsonArray columns = meta.value(QStringLiteral("columns")).toArray();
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
            throw bad(QStringLiteral("column '%1' is not a column that was sent").arg(all_names.back()));
        layout.push_back(k);
    }
    if (appended.size() < columns.size()) {
        DataFramePtr added = appended.isEmpty() ? nullptr : append_columns(meta, appended, n);
        return _sent->with_columns_of(added, layout, all_names);
    }
    return append_columns(meta, columns, n);
}

DataFramePtr FrameCodec::append_columns(const QJsonObject& meta, const QJsonArray& columns, int64_t n) const
{
    auto bad = [](const QString& why) {
        return LVXException(QStringLiteral("The Python worker sent a malformed frame: %1").arg(why));
    };
    // Only the reply file this call named is read.
    if (meta.value(QStringLiteral("file")).toString() != _reply)
        throw bad(QStringLiteral("file"));
    const Mapped f = Mapped::open(_reply);
    const QJsonArray buffers = meta.value(QStringLiteral("buffers")).toArray();
    auto buffer = [&](const QJsonObject& col, const QString& key, int64_t size, int64_t* got = nullptr) -> const char* {
        const QJsonValue v = col.value(key);
        if (v.isUndefined() || v.isNull())
            return nullptr;
        const int i = v.toInt(-1);
        if (i < 0 || i >= buffers.size())
            throw bad(QStringLiteral("buffer index"));
        const QJsonArray range = buffers[i].toArray();
        const double off = range.at(0).toDouble(-1), len = range.at(1).toDouble(-1);
        if (range.size() != 2 || off < 0 || len < 0 || off + len > double(f.size()))
            throw bad(QStringLiteral("buffer out of the file"));
        if (size >= 0 && int64_t(len) != size)
            throw bad(QStringLiteral("buffer size of column '%1'").arg(col.value(QStringLiteral("name")).toString()));
        if (got)
            *got = int64_t(len);
        // An empty file (a frame without rows) is not mapped.
        alignas(8) static const char nothing[8] = {};
        return f.size() > 0 ? f.at(int64_t(off)) : nothing;
    };

    const int nc = columns.size();
    QStringList names, dtypes;
    struct ColumnIn {
        Wire wire;
        bool timedelta;
        const char* mask;
        const char* data;
        int64_t data_size;
        const int64_t* offsets;
    };
    std::vector<ColumnIn> in;
    for (int c = 0; c < nc; ++c) {
        const QJsonObject col = columns[c].toObject();
        const QString name = col.value(QStringLiteral("name")).toString();
        const QString dt = col.value(QStringLiteral("dtype")).toString();
        Wire wire;
        try {
            wire = wire_of(dt);
        } catch (const LVXException&) {
            throw bad(QStringLiteral("column '%1' has the unknown type '%2'").arg(name, dt));
        }
        names << name;
        dtypes << dt;
        ColumnIn ci{wire, dt == dtype::TIMEDELTA, buffer(col, QStringLiteral("mask"), n), nullptr, 0, nullptr};
        ci.data = buffer(col, QStringLiteral("data"), wire == Wire::Text ? -1 : n * item_size(wire), &ci.data_size);
        if (!ci.data)
            throw bad(QStringLiteral("column '%1' has no data").arg(name));
        if (wire == Wire::Text) {
            const char* o = buffer(col, QStringLiteral("offsets"), (n + 1) * 8);
            if (!o || reinterpret_cast<uintptr_t>(o) % 8 != 0)
                throw bad(QStringLiteral("column '%1' has no offsets").arg(name));
            ci.offsets = reinterpret_cast<const int64_t*>(o);
        }
        in.push_back(ci);
    }

    // Appended a chunk at a time: fixed-width values are copied in bulk,
    // texts cut out of the data by their offsets.
    return DataFrame::from_appender(names, dtypes, [&](duck::Connection&, duck::Appender& app) {
        duck::AppendChunk chunk(app);
        const int64_t cap = duck::AppendChunk::capacity();
        for (int64_t begin = 0; begin < n; begin += cap) {
            const int64_t rows = std::min(cap, n - begin);
            for (int c = 0; c < nc; ++c) {
                const ColumnIn& ci = in[std::size_t(c)];
                const int64_t sz = item_size(ci.wire);
                void* dst = ci.wire == Wire::Text ? nullptr : chunk.data(c);
                switch (ci.wire) {
                case Wire::Bool:
                    for (int64_t r = 0; r < rows; ++r)
                        static_cast<bool*>(dst)[r] = ci.data[begin + r] != 0;
                    break;
                case Wire::F32:
                case Wire::F64:
                    std::memcpy(dst, ci.data + begin * sz, std::size_t(rows * sz));
                    // NaN is a missing value in a frame.
                    for (int64_t r = 0; r < rows; ++r)
                        if (ci.wire == Wire::F32 ? std::isnan(static_cast<float*>(dst)[r])
                                                 : std::isnan(static_cast<double*>(dst)[r]))
                            chunk.set_missing(c, r);
                    break;
                case Wire::Micros:
                    if (ci.timedelta) {
                        Interval* iv = static_cast<Interval*>(dst);
                        for (int64_t r = 0; r < rows; ++r) {
                            int64_t v;
                            std::memcpy(&v, ci.data + (begin + r) * 8, 8);
                            iv[r] = {0, 0, v};
                        }
                    } else {
                        std::memcpy(dst, ci.data + begin * 8, std::size_t(rows * 8));
                    }
                    break;
                case Wire::Text:
                    for (int64_t r = 0; r < rows; ++r) {
                        const int64_t a = ci.offsets[begin + r], b = ci.offsets[begin + r + 1];
                        if (a < 0 || b < a || b > ci.data_size)
                            throw bad(QStringLiteral("text offsets of column '%1'").arg(names[c]));
                        chunk.set_text(c, r, ci.data + a, std::size_t(b - a));
                    }
                    break;
                default: std::memcpy(dst, ci.data + begin * sz, std::size_t(rows * sz)); break;
                }
                if (ci.mask)
                    for (int64_t r = 0; r < rows; ++r)
                        if (ci.mask[begin + r] == 0)
                            chunk.set_missing(c, r);
            }
            const OPResult r = app.append_chunk(chunk, rows);
            if (r.error)
                throw LVXException(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
        }
    });
}

} // namespace lumivorexcore
