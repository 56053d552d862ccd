/*
 * Decodes a Parquet file of many flat columns and a bounded number of cells into memory, and gives
 * null for a file outside the few types, encodings and codecs it knows. read_in_memory finds the
 * metadata at the file's end, file_meta parses it with Thrift and limits it, kind_of settles each
 * column's kind, and read_chunk appends the pages of each row group to one Column per schema
 * column. A row source shares the Columns, and its callback, fill, copies rows out of them. The
 * functions below read_in_memory fail through give_up, whose exception becomes null there, so
 * half-filled Columns are never handed out.
 */
#include "lumivorexcore/io/WideParquet.h"

#include "lumivorexcore/frame/DuckDb.h"
#include "lumivorexcore/util/Utf8.h"

#include <QFile>
#include <QStringList>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumivorexcore::file_read::parquet_wide {

namespace {

using duck::ColumnKind;

// Ends a read this reader does not take.
struct NotReadHere {};

// Thrown from any depth and caught in read_in_memory alone. Being noreturn, it can end a function
// that has a value to return.
[[noreturn]] void give_up() { throw NotReadHere{}; }

// The file format's numbers for what this reader decodes.
enum Physical { BOOLEAN = 0, INT32 = 1, INT64 = 2, FLOAT = 4, DOUBLE = 5, BYTE_ARRAY = 6 };
// The codes of each sign run in order of width, which kind_of relies on to compute the bits.
enum Converted { UTF8 = 0, UINT_8 = 11, UINT_16 = 12, UINT_32 = 13, UINT_64 = 14, INT_8 = 15, INT_16 = 16,
                 INT_32 = 17, INT_64 = 18 };
enum Logical { NO_LOGICAL = 0, STRING = 1, INTEGER = 10 };
enum Encoding { PLAIN = 0, PLAIN_DICTIONARY = 2, RLE = 3, RLE_DICTIONARY = 8, BYTE_STREAM_SPLIT = 9 };
enum Codec { UNCOMPRESSED = 0, SNAPPY = 1 };
enum PageType { DATA_PAGE = 0, DICTIONARY_PAGE = 2, DATA_PAGE_V2 = 3 };
// The value between them, 1, is optional: what is neither REQUIRED nor REPEATED is read as such.
constexpr int REQUIRED = 0, REPEATED = 2;

// Thrift's compact protocol, in which the metadata and page headers are
// written.
class Thrift {
public:
    // Reads from [p, end) without copying, so those bytes must stay in place while a view from
    // binary() is in use.
    Thrift(const uint8_t* p, const uint8_t* end) : _p(p), _end(end) {}
    const uint8_t* pos() const { return _p; }

    uint8_t byte()
    {
        if (_p >= _end)
            give_up();
        return *_p++;
    }
    // Seven bits a byte, lowest first, with the top bit set while more follow: AC 02 is 0x2C + (2
    // << 7) = 300. A number that has not ended after ten bytes is given up.
    uint64_t varint()
    {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const uint8_t b = byte();
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80))
                return v;
        }
        give_up();
    }
    // Signed numbers are zigzag coded, the lowest bit holding the sign: 0, 1, 2, 3 stand for 0,
    // -1, 1, -2.
    int64_t integer() // i16, i32 and i64 fields
    {
        const uint64_t v = varint();
        return int64_t(v >> 1) ^ -int64_t(v & 1);
    }
    std::string_view binary()
    {
        const uint64_t n = varint();
        // Compared as unsigned with the bytes left before the pointer moves, so a huge length
        // cannot carry it past the end.
        if (n > uint64_t(_end - _p))
            give_up();
        const std::string_view s(reinterpret_cast<const char*>(_p), n);
        _p += n;
        return s;
    }
    // A list's element type and size.
    std::pair<int, uint64_t> list()
    {
        const uint8_t h = byte();
        // The high four bits hold a size of up to 14; 15 says that the size follows as a varint.
        uint64_t n = h >> 4;
        if (n == 15)
            n = varint();
        if (n > uint64_t(_end - _p)) // every element takes a byte at least
            give_up();
        return {h & 0x0f, n};
    }
    // The fields of a struct up to its end: `field(id, type)` reads the value
    // of a field it takes and returns true; the others are skipped.
    template <class F>
    void fields(F&& field)
    {
        int64_t last = 0;
        for (;;) {
            const uint8_t h = byte();
            const int type = h & 0x0f;
            if (type == 0)
                return;
            // The high four bits are the step from the previous id, or 0 when the id is written
            // out. After field 3, the header 0x25 is field 5 of type 5.
            const int64_t id = (h >> 4) ? last + (h >> 4) : integer();
            last = id;
            // A callback must read the whole value when it returns true and none of it when it
            // returns false. Otherwise the next header is read from the wrong byte.
            if (!field(id, type))
                skip(type);
        }
    }
    void skip(int type)
    {
        // The file's contents drive this recursion, so its depth is limited. The count is not
        // restored on a throw, as the whole parse ends with it.
        if (++_depth > 64)
            give_up();
        switch (type) {
        case 1:
        case 2: break; // a field's boolean is its type
        case 3: byte(); break;
        case 4:
        case 5:
        case 6: varint(); break;
        case 7:
            if (_end - _p < 8)
                give_up();
            _p += 8;
            break;
        case 8: binary(); break;
        case 9:
        case 10: {
            const auto [t, n] = list();
            // A boolean in a struct lies in its field header, but as an element of a list, set or
            // map it takes a byte of its own, which skip would not step over.
            for (uint64_t i = 0; i < n; ++i)
                t == 1 || t == 2 ? void(byte()) : skip(t);
            break;
        }
        case 11: {
            const uint64_t n = varint();
            if (n > uint64_t(_end - _p))
                give_up();
            // An empty map ends after its size; the byte with the key and value types is there
            // only when it has entries.
            const uint8_t kv = n ? byte() : 0;
            for (uint64_t i = 0; i < n; ++i)
                for (const int t : {kv >> 4, kv & 0x0f})
                    t == 1 || t == 2 ? void(byte()) : skip(t);
            break;
        }
        // Taking no field makes fields() skip each of them up to the struct's end.
        case 12: fields([](int64_t, int) { return false; }); break;
        default: give_up();
        }
        --_depth;
    }

private:
    const uint8_t* _p;
    const uint8_t* _end;
    int _depth = 0;
};

// The -1s and NO_LOGICAL mean that the file does not say. `name` is a view into the metadata bytes
// and is good only while they are held.
struct SchemaElement {
    int type = -1;
    int repetition = REQUIRED;
    std::string_view name;
    int64_t children = 0;
    int converted = -1;
    int logical = NO_LOGICAL;
    int int_bits = 0;
    bool int_signed = true;
};

SchemaElement schema_element(Thrift& t)
{
    SchemaElement e;
    t.fields([&](int64_t id, int type) {
        switch (id) {
        case 1: e.type = int(t.integer()); return true;
        case 3: e.repetition = int(t.integer()); return true;
        case 4: e.name = t.binary(); return true;
        case 5: e.children = t.integer(); return true;
        case 6: e.converted = int(t.integer()); return true;
        // The logical type is a union, in which the id of the field present tells the kind. That
        // id is kept even when the contents are skipped, so that kind_of can refuse kinds it does
        // not know.
        case 10:
            if (type != 12)
                give_up();
            t.fields([&](int64_t which, int) {
                e.logical = int(which);
                if (which != INTEGER)
                    return false;
                // The bit width is an i8, stored as a plain byte and not as a zigzag varint. The
                // sign is a boolean, so the field's type, 1 for true and 2 for false, is its
                // value.
                t.fields([&](int64_t f, int ft) {
                    if (f == 1 && ft == 3)
                        e.int_bits = int8_t(t.byte());
                    else if (f == 2 && (ft == 1 || ft == 2))
                        e.int_signed = ft == 1;
                    else
                        return false;
                    return true;
                });
                return true;
            });
            return true;
        default: return false;
        }
    });
    return e;
}

// The kind a column of this reader's types reads as; throws for the others.
ColumnKind kind_of(const SchemaElement& e)
{
    // Only plain leaves are taken, no groups and no repeated values. read_chunk depends on this: a
    // row has one value at most, and its definition level is a single bit.
    if (e.children != 0 || e.repetition == REPEATED)
        give_up();
    int bits = 0;
    bool is_signed = true;
    if (e.logical == INTEGER) {
        bits = e.int_bits;
        is_signed = e.int_signed;
    } else if (e.logical != NO_LOGICAL && !(e.logical == STRING && e.type == BYTE_ARRAY)) {
        give_up();
    }
    switch (e.converted) {
    case -1: break;
    case UTF8:
        if (e.type != BYTE_ARRAY)
            give_up();
        break;
    case UINT_8: case UINT_16: case UINT_32: case UINT_64:
        // Each code doubles the width of the one before: UINT_16 is 12, so its bits are 8 << (12 -
        // 11) = 16.
        bits = 8 << (e.converted - UINT_8), is_signed = false;
        break;
    case INT_8: case INT_16: case INT_32: case INT_64:
        bits = 8 << (e.converted - INT_8), is_signed = true;
        break;
    default: give_up();
    }
    // Width and sign can come from the logical type, the converted type or both. When both give
    // them they must agree, or the column is given up.
    if (e.logical == INTEGER && (bits != e.int_bits || is_signed != e.int_signed))
        give_up();
    switch (e.type) {
    case BOOLEAN:
        if (bits == 0 && e.converted == -1 && e.logical == NO_LOGICAL)
            return ColumnKind::Boolean;
        break;
    case INT32:
        // Zero bits means that no integer annotation was found, which reads as signed 32 bits.
        switch (bits) {
        case 0:
        case 32: return is_signed ? ColumnKind::Int32 : ColumnKind::UInt32;
        case 8: return is_signed ? ColumnKind::Int8 : ColumnKind::UInt8;
        case 16: return is_signed ? ColumnKind::Int16 : ColumnKind::UInt16;
        default: break;
        }
        break;
    case INT64:
        if (bits == 0 || bits == 64)
            return is_signed ? ColumnKind::Int64 : ColumnKind::UInt64;
        break;
    case FLOAT:
        if (bits == 0)
            return ColumnKind::Float;
        break;
    case DOUBLE:
        if (bits == 0)
            return ColumnKind::Double;
        break;
    case BYTE_ARRAY:
        // Bytes not marked as text are raw binary, which has no kind here.
        if (e.converted == UTF8 || e.logical == STRING)
            return ColumnKind::Varchar;
        break;
    default: break;
    }
    give_up();
}

// A field left at -1 was absent from the file. read_chunk refuses a chunk lacking any of them but
// dictionary_offset, as a chunk need not have a dictionary.
struct ChunkMeta {
    int type = -1;
    int codec = -1;
    int64_t values = -1;
    int64_t compressed_size = -1;
    int64_t data_offset = -1;
    int64_t dictionary_offset = -1;
};

struct RowGroup {
    // In the order of the schema's columns; read_in_memory matches them by position.
    std::vector<ChunkMeta> chunks;
    int64_t rows = -1;
};

struct FileMeta {
    std::vector<SchemaElement> schema;
    int64_t rows = -1;
    std::vector<RowGroup> groups;
};

ChunkMeta column_chunk(Thrift& t)
{
    ChunkMeta m;
    t.fields([&](int64_t id, int) {
        if (id == 1 || id == 8 || id == 9) // a path to another file; encrypted columns
            give_up();
        if (id != 3)
            return false;
        t.fields([&](int64_t f, int) {
            switch (f) {
            case 1: m.type = int(t.integer()); return true;
            case 4: m.codec = int(t.integer()); return true;
            case 5: m.values = t.integer(); return true;
            case 7: m.compressed_size = t.integer(); return true;
            case 9: m.data_offset = t.integer(); return true;
            case 11: m.dictionary_offset = t.integer(); return true;
            default: return false;
            }
        });
        return true;
    });
    return m;
}

// The file's metadata; throws once the schema shows a file this reader does
// not take, before reading the row groups.
FileMeta file_meta(Thrift& t)
{
    FileMeta meta;
    t.fields([&](int64_t id, int) {
        switch (id) {
        case 2: {
            const auto [type, n] = t.list();
            // The list counts the root as well, hence the one more than the number of columns.
            if (type != 12 || n < uint64_t(WIDE_COLUMNS) + 1)
                give_up();
            for (uint64_t i = 0; i < n; ++i)
                meta.schema.push_back(schema_element(t));
            // The root must have all the other elements as its children. With kind_of refusing
            // elements that have children, this leaves a flat table.
            if (meta.schema[0].children != int64_t(n) - 1)
                give_up();
            return true;
        }
        case 3: {
            meta.rows = t.integer();
            // The schema must come first: without it `columns` is -1 and the read is given up
            // before the division. Dividing the limit, rather than multiplying rows by columns,
            // keeps the test from overflowing.
            const int64_t columns = int64_t(meta.schema.size()) - 1;
            if (columns < WIDE_COLUMNS || meta.rows < 0 || meta.rows > MAX_CELLS / columns)
                give_up();
            return true;
        }
        case 4: {
            const auto [type, n] = t.list();
            if (type != 12)
                give_up();
            for (uint64_t i = 0; i < n; ++i) {
                RowGroup g;
                t.fields([&](int64_t f, int) {
                    if (f == 1) {
                        const auto [ct, cn] = t.list();
                        if (ct != 12)
                            give_up();
                        for (uint64_t k = 0; k < cn; ++k)
                            g.chunks.push_back(column_chunk(t));
                        return true;
                    }
                    if (f == 3) {
                        g.rows = t.integer();
                        return true;
                    }
                    return false;
                });
                meta.groups.push_back(std::move(g));
            }
            return true;
        }
        case 8: give_up(); // an encrypted file
        default: return false;
        }
    });
    // The struct may end without these fields, and the caller takes schema.size() - 1 as the
    // number of columns.
    if (meta.schema.empty() || meta.rows < 0)
        give_up();
    return meta;
}

// Unpacks one Snappy block into `out`, replacing what it held. `size` is the length the page
// header leads to; the block's own length and the bytes produced must both equal it.
void snappy(const uint8_t* p, const uint8_t* end, std::size_t size, std::string* out)
{
    Thrift t(p, end); // the length's varint is written the same way
    if (t.varint() != size)
        give_up();
    p = t.pos();
    // No tag yields more than 64 bytes from its 3: a larger size is
    // not this page's, and is not allocated.
    if (size / 32 > std::size_t(end - p))
        give_up();
    out->resize(size);
    char* o = out->data();
    std::size_t at = 0;
    while (p < end) {
        const uint8_t tag = *p++;
        std::size_t n = 0, offset = 0;
        const auto little = [&](int bytes) {
            if (end - p < bytes)
                give_up();
            std::size_t v = 0;
            for (int i = 0; i < bytes; ++i)
                v |= std::size_t(p[i]) << (8 * i);
            p += bytes;
            return v;
        };
        switch (tag & 3) {
        case 0:
            // Literal bytes. The tag holds their number less one, up to 59; 60 to 63 say that it
            // follows in 1 to 4 bytes. Tag 0xF0 gives 60, so 60 - 59 = 1 byte is read for it.
            n = tag >> 2;
            if (n >= 60)
                n = little(int(n) - 59);
            ++n;
            if (n > std::size_t(end - p) || n > size - at)
                give_up();
            std::memcpy(o + at, p, n);
            p += n, at += n;
            continue;
        case 1:
            // A short copy of 4 to 11 bytes from at most 2047 back; the upper three bits of the
            // offset are in the tag.
            n = 4 + ((tag >> 2) & 7);
            offset = (std::size_t(tag >> 5) << 8) | little(1);
            break;
        case 2:
            n = (tag >> 2) + 1;
            offset = little(2);
            break;
        default:
            n = (tag >> 2) + 1;
            offset = little(4);
            break;
        }
        // A copy must start within the bytes already written and end within `size`. Offset 0 would
        // read the byte about to be written.
        if (offset == 0 || offset > at || n > size - at)
            give_up();
        // With offset 1 and n 5 the last byte is repeated five times, each step reading what the
        // one before wrote. memcpy needs separate ranges and cannot do this.
        for (std::size_t i = 0; i < n; ++i, ++at) // copies may overlap what they write
            o[at] = o[at - offset];
    }
    if (at != size)
        give_up();
}

// `count` values of `bits` bits (at most 32) in the run-length and
// bit-packed hybrid encoding, from [p, end); returns where they end.
const uint8_t* hybrid(const uint8_t* p, const uint8_t* end, int bits, int64_t count, uint32_t* out)
{
    // For dictionary indices the width is a byte from the page, so it can be anything up to 255.
    if (bits < 0 || bits > 32)
        give_up();
    const uint64_t mask = bits == 32 ? 0xffffffffu : (uint64_t(1) << bits) - 1;
    int64_t got = 0;
    while (got < count) {
        Thrift t(p, end);
        const uint64_t header = t.varint();
        p = t.pos();
        const uint64_t n = header >> 1;
        if (n == 0)
            give_up();
        if (header & 1) { // groups of 8 bit-packed values
            // A group of 8 values takes `bits` bytes. At width 0 it takes none, and max keeps the
            // division valid.
            if (n > uint64_t(end - p) / std::max(bits, 1))
                give_up();
            const uint64_t bytes = n * uint64_t(bits);
            // Groups are whole, so 10 values come as two groups of 8. The loop stops at `count`
            // and drops the last 6, while p still moves past both groups.
            for (uint64_t i = 0; i < n * 8 && got < count; ++i) {
                // A value can start at any bit and touch up to five bytes, hence the 64-bit word.
                // At width 3, value 2 starts at bit 6, takes bytes 0 and 1 and is shifted right by
                // 6.
                const uint64_t bit = i * uint64_t(bits);
                uint64_t v = 0;
                for (uint64_t b = bit / 8; b <= (bit + bits - 1) / 8 && bits > 0; ++b)
                    v |= uint64_t(p[b]) << (8 * (b - bit / 8));
                out[got++] = uint32_t((v >> (bit % 8)) & mask);
            }
            p += bytes;
        } else { // a run of one value
            // The run's value is stored in whole bytes: none at width 0, one for 1 to 8 bits, two
            // for 9 to 16.
            const int bytes = (bits + 7) / 8;
            if (end - p < bytes)
                give_up();
            uint64_t v = 0;
            for (int i = 0; i < bytes; ++i)
                v |= uint64_t(p[i]) << (8 * i);
            p += bytes;
            for (uint64_t i = 0; i < n && got < count; ++i)
                out[got++] = uint32_t(v & mask);
        }
    }
    return p;
}

// A column read, kept for the row source.
struct Column {
    // A row adds one entry to `present` and either `width` bytes to `data` or, for Varchar, an
    // entry to `ends`. fill finds values by row number, so leaving one out would shift all later
    // rows.
    ColumnKind kind = ColumnKind::Double;
    int physical = -1;
    int width = 8;                 // bytes of a value in `data`
    std::vector<char> present;
    std::vector<char> data;        // fixed-width values, `width` bytes a row
    std::string text;              // Varchar: row r is text[ends[r - 1], ends[r])
    std::vector<uint32_t> ends;
    int64_t rows = 0;

    // Serves both sorts of column: `width` is 0 for text, and fill does not read `ends` for the
    // others. The bytes added are zeros that only hold the row's place.
    void add_missing()
    {
        present.push_back(0);
        data.resize(data.size() + std::size_t(width));
        ends.push_back(uint32_t(text.size()));
        ++rows;
    }
    // A value of the column's physical type: 4 or 8 bytes, or a boolean byte.
    void add_fixed(const uint8_t* v)
    {
        char out[8] = {};
        bool has = true;
        switch (physical) {
        case BOOLEAN: out[0] = *v ? 1 : 0; break;
        case INT32: {
            int32_t x;
            std::memcpy(&x, v, 4);
            // Parquet stores 8- and 16-bit integers in 32 bits. A value outside its declared width
            // is given up rather than cut. Cast to unsigned, a negative number becomes a large one
            // and fails the same upper limit.
            switch (kind) {
            case ColumnKind::Int8:
                if (x < INT8_MIN || x > INT8_MAX)
                    give_up();
                out[0] = char(int8_t(x));
                break;
            case ColumnKind::UInt8:
                if (uint32_t(x) > UINT8_MAX)
                    give_up();
                out[0] = char(uint8_t(x));
                break;
            case ColumnKind::Int16:
            case ColumnKind::UInt16: {
                if (kind == ColumnKind::Int16 ? x < INT16_MIN || x > INT16_MAX : uint32_t(x) > UINT16_MAX)
                    give_up();
                const uint16_t y = uint16_t(x);
                std::memcpy(out, &y, 2);
                break;
            }
            default: std::memcpy(out, v, 4); break;
            }
            break;
        }
        case FLOAT: {
            float x;
            std::memcpy(&x, v, 4);
            // A NaN reads as a missing value, here and for doubles below. Its bytes are still
            // added to hold the row's place.
            has = !std::isnan(x);
            std::memcpy(out, v, 4);
            break;
        }
        case DOUBLE: {
            double x;
            std::memcpy(&x, v, 8);
            has = !std::isnan(x);
            std::memcpy(out, v, 8);
            break;
        }
        default: std::memcpy(out, v, 8); break; // INT64
        }
        present.push_back(has);
        data.insert(data.end(), out, out + width);
        ++rows;
    }
    void add_text(std::string_view s)
    {
        // `ends` holds 32-bit offsets, so the text of one column over all row groups must stay
        // within their range.
        if (!is_valid_utf8(s.data(), s.size()) || text.size() + s.size() > std::numeric_limits<uint32_t>::max())
            give_up();
        text.append(s);
        present.push_back(1);
        ends.push_back(uint32_t(text.size()));
        ++rows;
    }
};

// fill copies this many bytes a row straight into the chunk's buffer, so each width must be that
// of the kind's own values there. Varchar's 0 keeps `data` empty.
int width_of(ColumnKind k)
{
    switch (k) {
    case ColumnKind::Boolean:
    case ColumnKind::Int8:
    case ColumnKind::UInt8: return 1;
    case ColumnKind::Int16:
    case ColumnKind::UInt16: return 2;
    case ColumnKind::Int32:
    case ColumnKind::UInt32:
    case ColumnKind::Float: return 4;
    case ColumnKind::Varchar: return 0;
    default: return 8;
    }
}

// Plain values of a physical type, one after another.
class PlainValues {
public:
    PlainValues(int physical, const uint8_t* p, const uint8_t* end) : _physical(physical), _p(p), _end(end) {}
    // The next fixed-width value (a boolean as one byte).
    const uint8_t* fixed()
    {
        // Booleans are packed eight to a byte, lowest bit first. The pointer given back is to
        // _bool, which the next call overwrites; for other types it points into the page itself.
        if (_physical == BOOLEAN) {
            if (_p >= _end)
                give_up();
            _bool = (*_p >> _bit) & 1;
            if (++_bit == 8)
                _bit = 0, ++_p;
            return &_bool;
        }
        const int w = _physical == INT32 || _physical == FLOAT ? 4 : 8;
        if (_end - _p < w)
            give_up();
        const uint8_t* v = _p;
        _p += w;
        return v;
    }
    std::string_view text()
    {
        // A 4-byte length, then the bytes. The view is good only as long as the page's buffer.
        if (_end - _p < 4)
            give_up();
        uint32_t n;
        std::memcpy(&n, _p, 4);
        _p += 4;
        if (n > uint64_t(_end - _p))
            give_up();
        const std::string_view s(reinterpret_cast<const char*>(_p), n);
        _p += n;
        return s;
    }

private:
    int _physical;
    const uint8_t* _p;
    const uint8_t* _end;
    int _bit = 0;
    uint8_t _bool = 0;
};

// The values of one column chunk (the column's part of a row group)
// appended to `col`.
void read_chunk(const uint8_t* file, int64_t file_size, const ChunkMeta& m, bool optional, int64_t rows, Column* col)
{
    // Values are decoded by the schema's physical type, so the chunk must state the same one.
    // Missing values are counted too, which makes the count equal the group's rows in a flat
    // column.
    if (m.type != col->physical || m.values != rows || (m.codec != UNCOMPRESSED && m.codec != SNAPPY))
        give_up();
    // A dictionary page comes before the data pages, and compressed_size then counts from it.
    int64_t start = m.data_offset;
    if (m.dictionary_offset > 0 && m.dictionary_offset < m.data_offset)
        start = m.dictionary_offset;
    // The first 4 bytes of the file are its opening mark, so no page starts there. The size is
    // tested against what is left after `start` before a pointer is formed from it.
    if (start < 4 || m.compressed_size < 0 || m.compressed_size > file_size - start)
        give_up();
    const uint8_t* p = file + start;
    const uint8_t* const end = p + m.compressed_size;
    // The dictionary's entries point into dictionary_bytes, or into the mapped file when the page
    // is not compressed, so that buffer must not change for the rest of the chunk. page_bytes is
    // reused by each data page.
    std::string dictionary_bytes, page_bytes;
    std::vector<const uint8_t*> dictionary_fixed;
    std::vector<std::string_view> dictionary_text;
    bool has_dictionary = false;
    std::vector<uint32_t> defs, indices;
    int64_t done = 0;
    while (done < rows) {
        Thrift t(p, end);
        int type = -1, encoding = -1, def_encoding = RLE;
        int64_t size = -1, stored = -1, values = -1, def_bytes = -1, rep_bytes = -1;
        bool compressed = true;
        t.fields([&](int64_t id, int) {
            switch (id) {
            case 1: type = int(t.integer()); return true;
            case 2: size = t.integer(); return true;
            case 3: stored = t.integer(); return true;
            // The headers of a data page, a dictionary page and a version 2 data page. They number
            // their fields differently: the encoding is field 2 in the first two and field 4 in
            // the last.
            case 5:
            case 7:
            case 8:
                t.fields([&](int64_t f, int ft) {
                    if (f == 1)
                        values = t.integer();
                    else if ((id == 8 && f == 4) || (id != 8 && f == 2))
                        encoding = int(t.integer());
                    else if (id == 5 && f == 3)
                        def_encoding = int(t.integer());
                    else if (id == 8 && f == 5)
                        def_bytes = t.integer();
                    else if (id == 8 && f == 6)
                        rep_bytes = t.integer();
                    else if (id == 8 && f == 7 && (ft == 1 || ft == 2))
                        compressed = ft == 1;
                    else
                        return false;
                    return true;
                });
                return true;
            default: return false;
            }
        });
        p = t.pos();
        // `stored` is the page's size in the file, `size` its size once unpacked. The limit on
        // `values` holds for dictionaries too, so one with more entries than rows left is given
        // up. Version 2 pages must have no repetition levels, as no column here repeats.
        if (stored < 0 || size < 0 || stored > end - p || values < 0 || values > rows - done
            || (type == DATA_PAGE_V2 && (def_bytes < 0 || rep_bytes != 0 || def_bytes > stored || def_bytes > size)))
            give_up();
        const uint8_t* body = p;
        // p is already at the next page's header while this page is decoded from `body`.
        p += stored;
        if (type == DICTIONARY_PAGE) {
            // A second dictionary would overwrite dictionary_bytes under the entries that point
            // into it.
            if (has_dictionary || (encoding != PLAIN && encoding != PLAIN_DICTIONARY))
                give_up();
            const uint8_t* d = body;
            const uint8_t* dend = body + stored;
            if (m.codec == SNAPPY) {
                snappy(body, body + stored, std::size_t(size), &dictionary_bytes);
                d = reinterpret_cast<const uint8_t*>(dictionary_bytes.data());
                dend = d + dictionary_bytes.size();
            }
            PlainValues plain(col->physical, d, dend);
            // Entries are kept as pointers and views, not copies. Booleans are given up because
            // fixed() returns the same one-byte buffer for each of them.
            for (int64_t i = 0; i < values; ++i) {
                if (col->physical == BYTE_ARRAY)
                    dictionary_text.push_back(plain.text());
                else if (col->physical == BOOLEAN)
                    give_up();
                else
                    dictionary_fixed.push_back(plain.fixed());
            }
            has_dictionary = true;
            continue;
        }
        if (type != DATA_PAGE && type != DATA_PAGE_V2)
            give_up();
        // The levels, then the values.
        const uint8_t* v = body;
        const uint8_t* vend = body + stored;
        // 1 means present. A REQUIRED column has no levels in its pages and keeps this for every
        // row.
        defs.assign(std::size_t(values), 1);
        // Version 2 pages keep the levels outside the compression and give their length in the
        // header, so only the `size - def_bytes` bytes of values are unpacked.
        if (type == DATA_PAGE_V2) {
            if (optional)
                hybrid(body, body + def_bytes, 1, values, defs.data());
            else if (def_bytes != 0)
                give_up();
            v = body + def_bytes;
            if (m.codec == SNAPPY && compressed) {
                snappy(v, vend, std::size_t(size - def_bytes), &page_bytes);
                v = reinterpret_cast<const uint8_t*>(page_bytes.data());
                vend = v + page_bytes.size();
            }
        } else {
            // Here the levels are compressed together with the values, so unpacking comes first.
            // The levels then start with their own 4-byte length.
            if (m.codec == SNAPPY) {
                snappy(body, body + stored, std::size_t(size), &page_bytes);
                v = reinterpret_cast<const uint8_t*>(page_bytes.data());
                vend = v + page_bytes.size();
            }
            if (optional) {
                if (def_encoding != RLE || vend - v < 4)
                    give_up();
                uint32_t n;
                std::memcpy(&n, v, 4);
                if (n > uint64_t(vend - v - 4))
                    give_up();
                hybrid(v + 4, v + 4 + n, 1, values, defs.data());
                v += 4 + n;
            }
        }
        // Pages store no value for a missing row, so this count, not `values`, is how many the
        // dictionary and byte-split encodings hold.
        int64_t present = 0;
        for (const uint32_t d : defs)
            present += d;
        if (encoding == PLAIN) {
            PlainValues plain(col->physical, v, vend);
            for (const uint32_t d : defs) {
                if (!d)
                    col->add_missing();
                else if (col->physical == BYTE_ARRAY)
                    col->add_text(plain.text());
                else
                    col->add_fixed(plain.fixed());
            }
        } else if (encoding == PLAIN_DICTIONARY || encoding == RLE_DICTIONARY) {
            if (!has_dictionary || vend - v < 1)
                give_up();
            indices.assign(std::size_t(present), 0);
            // The first byte is the width of an index in bits; the indices follow in the hybrid
            // encoding.
            hybrid(v + 1, vend, *v, present, indices.data());
            const std::size_t entries = col->physical == BYTE_ARRAY ? dictionary_text.size() : dictionary_fixed.size();
            std::size_t k = 0;
            for (const uint32_t d : defs) {
                if (!d) {
                    col->add_missing();
                    continue;
                }
                // k moves on present rows only. The index is tested first, since its width can
                // hold numbers beyond the last entry.
                const uint32_t i = indices[k++];
                if (i >= entries)
                    give_up();
                if (col->physical == BYTE_ARRAY)
                    col->add_text(dictionary_text[i]);
                else
                    col->add_fixed(dictionary_fixed[i]);
            }
        } else if (encoding == BYTE_STREAM_SPLIT && col->physical != BOOLEAN && col->physical != BYTE_ARRAY) {
            // Byte k of value i is at k * present + i.
            const int w = col->physical == INT32 || col->physical == FLOAT ? 4 : 8;
            if ((vend - v) / w < present)
                give_up();
            int64_t i = 0;
            uint8_t value[8];
            for (const uint32_t d : defs) {
                if (!d) {
                    col->add_missing();
                    continue;
                }
                // With three present floats, value 1 is gathered from bytes 1, 4, 7 and 10.
                for (int k = 0; k < w; ++k)
                    value[k] = v[k * present + i];
                col->add_fixed(value);
                ++i;
            }
        } else {
            give_up();
        }
        // Counts rows, missing ones included. Dictionary pages skip this and add nothing.
        done += values;
    }
}

void fill(const std::vector<Column>& columns, duck::SourceChunk& chunk, int64_t begin, int64_t rows)
{
    for (int c = 0; c < int(columns.size()); ++c) {
        const Column& col = columns[std::size_t(c)];
        // The block takes in the bytes of missing rows as well, zeros or a NaN; set_missing then
        // marks those rows one by one.
        if (col.kind != ColumnKind::Varchar)
            std::memcpy(chunk.data(c), col.data.data() + std::size_t(begin) * std::size_t(col.width),
                        std::size_t(rows) * std::size_t(col.width));
        for (int64_t r = 0; r < rows; ++r) {
            const std::size_t row = std::size_t(begin + r);
            if (!col.present[row])
                chunk.set_missing(c, r);
            else if (col.kind == ColumnKind::Varchar) {
                // A text starts where the row before it ended. For "ab", a missing row and "c" the
                // ends are 2, 2 and 3, so row 2 is [2, 3).
                const uint32_t from = row == 0 ? 0 : col.ends[row - 1];
                chunk.set_text(c, r, col.text.data() + from, col.ends[row] - from);
            }
        }
    }
}

} // namespace

DataFramePtr read_in_memory(const QString& path)
{
    QFile f(path);
    const qint64 size = f.size();
    // The opening mark, the metadata's length and the closing mark take 4 bytes each, so a shorter
    // file cannot be Parquet.
    if (!f.open(QIODevice::ReadOnly) || size < 12)
        return nullptr;
    try {
        // The file ends with its metadata, the metadata's length and "PAR1".
        if (!f.seek(size - 8))
            return nullptr;
        const QByteArray tail = f.read(8);
        if (tail.size() != 8 || !tail.endsWith("PAR1"))
            return nullptr;
        uint32_t meta_size;
        std::memcpy(&meta_size, tail.constData(), 4);
        // The metadata must fit between the opening 4 bytes and the last 8, which also keeps the
        // seek inside the file.
        if (qint64(meta_size) > size - 12 || !f.seek(size - 8 - meta_size))
            return nullptr;
        const QByteArray meta_bytes = f.read(meta_size);
        if (meta_bytes.size() != qint64(meta_size))
            return nullptr;
        const auto* mb = reinterpret_cast<const uint8_t*>(meta_bytes.constData());
        Thrift t(mb, mb + meta_bytes.size());
        const FileMeta meta = file_meta(t);
        const std::size_t n = meta.schema.size() - 1;
        auto columns = std::make_shared<std::vector<Column>>(n);
        QStringList names;
        std::vector<duck::SourceColumn> kinds;
        for (std::size_t c = 0; c < n; ++c) {
            // Element 0 is the root, so column c is element c + 1.
            const SchemaElement& e = meta.schema[c + 1];
            Column& col = (*columns)[c];
            col.kind = kind_of(e);
            col.physical = e.type;
            col.width = width_of(col.kind);
            names << QString::fromUtf8(e.name.data(), int(e.name.size()));
            kinds.push_back({col.kind});
        }
        // Mapped only once every column's kind has been accepted, so a file refused for its schema
        // has had nothing but its end read.
        uchar* const file = f.map(0, size);
        if (!file)
            return nullptr;
        // Unmaps on every way out, give_up's exception included. Declared after `f`, it is
        // destroyed while the file object still exists. The Columns hold copies, so nothing points
        // into the mapping afterwards.
        const std::unique_ptr<uchar, std::function<void(uchar*)>> mapped(file, [&f](uchar* m) { f.unmap(m); });
        int64_t rows = 0;
        for (const RowGroup& g : meta.groups) {
            // Groups are appended in file order, which keeps the rows in theirs. Comparing with
            // the rows still due, rather than adding first, keeps the sum from overflowing.
            if (g.chunks.size() != n || g.rows < 0 || g.rows > meta.rows - rows)
                give_up();
            for (std::size_t c = 0; c < n; ++c)
                read_chunk(file, size, g.chunks[c], meta.schema[c + 1].repetition != REQUIRED, g.rows, &(*columns)[c]);
            rows += g.rows;
        }
        if (rows != meta.rows)
            return nullptr;
        // The callback shares ownership of the Columns, so they live on after this function
        // returns.
        auto source = std::make_shared<duck::RowSource>(
            std::move(kinds), rows,
            [columns](duck::SourceChunk& chunk, int64_t begin, int64_t count) { fill(*columns, chunk, begin, count); },
            true);
        return DataFrame::over_source(std::move(source), dedup_column_names(names), rows);
    } catch (const NotReadHere&) {
        return nullptr;
    }
}

} // namespace lumivorexcore::file_read::parquet_wide
