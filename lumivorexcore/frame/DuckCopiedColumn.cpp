/*
 * Copies a column out of DuckDB vectors and holds it in the smallest form its values have needed
 * so far. Impl::start picks the first form; take then receives chunks in row order from row 0 and,
 * when a chunk does not fit, rewrites the rows already held in a wider form; finish trims the
 * result. CopiedColumn wraps a filled Impl for reading, and joined puts several such pieces behind
 * one column, sharing one dictionary of texts where it can. A process-wide counter follows the
 * bytes held, so a change to an Impl already wrapped has to be subtracted before and added again
 * after.
 */
#include "lumivorexcore/frame/DuckDbPrivate.h"

#include "lumivorexcore/result/Err.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace lumivorexcore::duck {

// Bytes of one value as DuckDB lays it out in a vector, or 0 for a type not listed, such as
// VARCHAR. DECIMAL and ENUM take the width of the integer they are stored as, so `lt` must be
// their logical type: a DECIMAL(9,2) is stored as INTEGER and gives 4. The inner calls can pass
// null because an internal type is a plain integer.
std::size_t value_width(duckdb_type t, duckdb_logical_type lt)
{
    switch (t) {
    case DUCKDB_TYPE_BOOLEAN:
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_UTINYINT: return 1;
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_USMALLINT: return 2;
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DATE: return 4;
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_DOUBLE:
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_TIME: return 8;
    case DUCKDB_TYPE_INTERVAL:
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UHUGEINT: return 16;
    case DUCKDB_TYPE_DECIMAL: return value_width(duckdb_decimal_internal_type(lt), nullptr);
    case DUCKDB_TYPE_ENUM: return value_width(duckdb_enum_internal_type(lt), nullptr);
    default: return 0;
    }
}

namespace {

// The fewest bytes that hold every integer of [lo, hi] (1 for none).
std::size_t integer_bytes(int64_t lo, int64_t hi)
{
    // An inverted range is how "no value seen yet" is expressed: lo and hi start at INT64_MAX and
    // INT64_MIN.
    if (lo > hi)
        return 1;
    // Three bytes hold -8388608 to 8388607, so a range up to 40000 takes 3 bytes, not 4.
    constexpr int64_t i24 = int64_t(1) << 23;
    return lo >= INT8_MIN && hi <= INT8_MAX     ? 1
           : lo >= INT16_MIN && hi <= INT16_MAX ? 2
           : lo >= -i24 && hi < i24             ? 3
           : lo >= INT32_MIN && hi <= INT32_MAX ? 4
                                                : 8;
}

// DuckDB gives a null mask when no row of the vector is missing. The cast is there for the C
// signature; the mask is just read.
bool present(const uint64_t* valid, int64_t i) { return !valid || duckdb_validity_row_is_valid(const_cast<uint64_t*>(valid), idx_t(i)); }

// The scales doubles are tried at, smallest first.
constexpr double SCALES[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
// Has to match the entries of SCALES, since take_doubles ends its search on it.
constexpr int SCALE_COUNT = 5;

// `x` as a whole number of 1/s in 4 bytes that reads back exactly (-0.0,
// NaN and infinities never do).
bool whole(double x, double s, int32_t* out)
{
    const double y = x * s;
    // Written as a negated <= so that NaN, for which each comparison is false, is turned away too.
    // The bound is symmetric, so INT32_MIN is never produced and a negated value still fits.
    if (!(std::fabs(y) <= double(INT32_MAX)))
        return false;
    *out = int32_t(std::nearbyint(y));
    // The product may be slightly off, so the test is on the way back: 1.005 * 1000 comes out just
    // below 1005, is rounded to 1005, and 1005 / 1000 is 1.005 again. Minus zero compares equal to
    // zero, hence the look at its sign.
    return double(*out) / s == x && !(x == 0 && std::signbit(x));
}

} // namespace

// Keeps the first min(old, new) bytes and makes added ones zero. Code that sets single bits with
// |= counts on those zeros, as it never writes a 0 bit.
void Bytes::resize(std::size_t n)
{
    if (n == _n)
        return;
    if (n == 0) {
        clear();
        return;
    }
    // A new block is zeroed by calloc (a large one by the system, as its
    // pages are first written).
    void* p = _p ? std::realloc(_p, n) : std::calloc(n, 1);
    // A failed realloc leaves the old block as it was, and _p and _n still describe it when this
    // throws.
    if (!p)
        throw std::bad_alloc();
    _p = static_cast<uint8_t*>(p);
    // realloc leaves the added bytes undefined, unlike calloc.
    if (n > _n && _n > 0)
        std::memset(_p + _n, 0, n - _n);
    _n = n;
}

void Bytes::clear()
{
    std::free(_p);
    _p = nullptr;
    _n = 0;
}

CopiedColumn::Impl::~Impl()
{
    if (logical)
        duckdb_destroy_logical_type(&logical);
}

bool CopiedColumn::Impl::is_unsigned() const
{
    return type == DUCKDB_TYPE_UTINYINT || type == DUCKDB_TYPE_USMALLINT || type == DUCKDB_TYPE_UINTEGER ||
           type == DUCKDB_TYPE_UBIGINT;
}

// Chooses the form the first chunk is taken in. The Impl owns `lt` from here on, also when false
// is returned for a type that cannot be copied, and its destructor frees it.
bool CopiedColumn::Impl::start(duckdb_type t, duckdb_logical_type lt, int64_t row_count)
{
    type = t;
    logical = lt;
    width = value_width(type, logical);
    if (type != DUCKDB_TYPE_VARCHAR && (width == 0 || kind_of(type) == ColumnKind::Other))
        return false;
    rows = row_count;
    // The empty range: the first value seen replaces both ends through min and max.
    lo = INT64_MAX;
    hi = INT64_MIN;
    integer = is_unsigned() || type == DUCKDB_TYPE_TINYINT || type == DUCKDB_TYPE_SMALLINT ||
              type == DUCKDB_TYPE_INTEGER || type == DUCKDB_TYPE_BIGINT;
    if (type == DUCKDB_TYPE_VARCHAR) {
        // Texts are coded while a dictionary stays well below the rows.
        coded = true;
        code_width = 1;
        // A quarter of the rows, within 16 and 1048576: 1000 rows allow 250 distinct texts, 40
        // rows still allow 16.
        max_codes = std::size_t(std::clamp<int64_t>(rows / 4, 16, int64_t(1) << 20));
        data.resize(std::size_t(rows));
    } else if (type == DUCKDB_TYPE_BOOLEAN) {
        bits = true;
        data.resize(std::size_t((rows + 7) / 8));
    } else if (integer) {
        sequence = true; // no values held yet
    } else if (type == DUCKDB_TYPE_DOUBLE) {
        // Doubles start as whole numbers in one byte at scale 1. A scale other than 0 marks this
        // form; take_doubles sets it to 0 when it gives the form up.
        narrow = 1;
        scale = SCALES[0];
        data.resize(std::size_t(rows) * narrow);
    } else {
        data.resize(std::size_t(rows) * width);
    }
    return true;
}

// Copies `n` rows of a vector to rows [at, at + n). Chunks must follow each other without gaps,
// because a widening step rewrites exactly the rows [0, at). Missing rows are marked before the
// values are taken, so that later steps can ask is_missing about rows already held.
void CopiedColumn::Impl::take(duckdb_vector vec, int64_t at, int64_t n)
{
    void* src = duckdb_vector_get_data(vec);
    const uint64_t* valid = duckdb_vector_get_validity(vec);
    if (valid)
        for (int64_t i = 0; i < n; ++i)
            if (!present(valid, i))
                set_missing(at + i);
    if (type == DUCKDB_TYPE_VARCHAR) {
        take_texts(static_cast<const duckdb_string_t*>(src), valid, at, n);
    } else if (integer) {
        take_integers(src, valid, at, n);
    } else if (bits) {
        const auto* b = static_cast<const bool*>(src);
        // Only set bits are written; false and missing rows keep the zero from the allocation.
        for (int64_t i = 0; i < n; ++i)
            if (b[i] && present(valid, i))
                data[std::size_t((at + i) >> 3)] |= uint8_t(1u << ((at + i) & 7));
    } else if (scale) {
        take_doubles(static_cast<const double*>(src), valid, at, n);
    } else {
        // The bytes of missing rows are copied along as they are; value looks at the missing mask
        // before it reads a cell.
        std::memcpy(data.data() + std::size_t(at) * width, src, std::size_t(n) * width);
    }
}

// Reads a value in the type's own layout, extending by sign or by zero. It serves both a DuckDB
// vector and `data` held at full width, as the two layouts are the same.
int64_t CopiedColumn::Impl::integer_at(const void* src, int64_t i) const
{
    switch (type) {
    case DUCKDB_TYPE_TINYINT: return static_cast<const int8_t*>(src)[i];
    case DUCKDB_TYPE_UTINYINT: return static_cast<const uint8_t*>(src)[i];
    case DUCKDB_TYPE_SMALLINT: return static_cast<const int16_t*>(src)[i];
    case DUCKDB_TYPE_USMALLINT: return static_cast<const uint16_t*>(src)[i];
    case DUCKDB_TYPE_INTEGER: return static_cast<const int32_t*>(src)[i];
    case DUCKDB_TYPE_UINTEGER: return static_cast<const uint32_t*>(src)[i];
    default: return static_cast<const int64_t*>(src)[i]; // BIGINT; UBIGINT checked by the caller
    }
}

// Tells whether the chunk goes on with first + r * step, in which case no value needs storing. Row
// 0 sets first and row 1 sets step: 10, 20, 30 gives first 10 and step 10, and row 3 must then be
// 40. A missing row ends the sequence, so a column held this way has none.
bool CopiedColumn::Impl::continues_sequence(const void* src, const uint64_t* valid, int64_t at, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        if (!present(valid, i) ||
            (type == DUCKDB_TYPE_UBIGINT && static_cast<const uint64_t*>(src)[i] > uint64_t(INT64_MAX)))
            return false;
        const int64_t v = integer_at(src, i), r = at + i;
        if (r == 0) {
            first = v;
            continue;
        }
        if (r == 1) {
            // A refused chunk may already have changed first or step. That can happen only if it
            // began at row 0 or 1, and end_sequence(at) then writes no row, or just row 0, where
            // step is multiplied by 0.
            if (__builtin_sub_overflow(v, first, &step))
                return false;
            continue;
        }
        // Checked arithmetic, so that the unchecked first + r * step in end_sequence cannot
        // overflow for a row accepted here.
        int64_t offset = 0, expected = 0;
        if (__builtin_mul_overflow(r, step, &offset) || __builtin_add_overflow(first, offset, &expected) ||
            expected != v)
            return false;
    }
    return true;
}

// Writes the rows [0, upto) of the sequence out as stored values, in the narrowest form that fits
// them. With `upto` 0 the range stays empty and the column starts as bits.
void CopiedColumn::Impl::end_sequence(int64_t upto)
{
    sequence = false;
    if (upto > 0) {
        // A sequence rises or falls steadily, so its two ends are its range: first 10, step 10 and
        // upto 3 give last 30 and the range 10 to 30.
        const int64_t last = first + (upto - 1) * step; // a value read: no overflow
        lo = std::min(first, last);
        hi = std::max(first, last);
    }
    // Level 0 means one bit a row, a level below the type's width means narrow bytes, and the
    // width itself means the type's own layout, for which both bits and narrow are off.
    const std::size_t level = level_for(lo, hi);
    bits = level == 0;
    narrow = level > 0 && level < width ? level : 0;
    data.resize(bits ? std::size_t((rows + 7) / 8) : std::size_t(rows) * level);
    for (int64_t r = 0; r < upto; ++r) {
        const int64_t v = first + r * step;
        if (bits)
            data[std::size_t(r >> 3)] |= uint8_t(v << (r & 7));
        else if (narrow)
            put_narrow(data.data(), narrow, r, v);
        else
            put_native(data.data(), r, v);
    }
}

void CopiedColumn::Impl::put_native(uint8_t* out, int64_t r, int64_t v) const
{
    // Values of an unsigned type are not negative.
    switch (width) {
    case 1: out[r] = uint8_t(v); break;
    case 2: reinterpret_cast<int16_t*>(out)[r] = int16_t(uint16_t(v)); break;
    case 4: reinterpret_cast<int32_t*>(out)[r] = int32_t(uint32_t(v)); break;
    default: reinterpret_cast<int64_t*>(out)[r] = v; break;
    }
}

// Bytes a row needs for values in [l, h], or 0 if one bit is enough. The cap matters for unsigned
// types: 200 in a UTINYINT asks for 2 signed bytes, is capped at the width of 1, and is then held
// in the type's own unsigned layout.
std::size_t CopiedColumn::Impl::level_for(int64_t l, int64_t h) const
{
    if (l > h || (l >= 0 && h <= 1))
        return 0;
    return std::min(integer_bytes(l, h), width);
}

// Reads by the form that bits and narrow currently describe, so a rewrite must leave both
// unchanged until its last row is read.
int64_t CopiedColumn::Impl::held_integer(int64_t r) const
{
    if (bits)
        return bit_at(r);
    if (narrow)
        return get_narrow(data.data(), narrow, r);
    return integer_at(data.data(), r);
}

// Takes a chunk of integers in three steps: try to extend the sequence, find the range with this
// chunk included, then widen if needed and store. The range is found first so that the held rows
// are rewritten at most once for a chunk.
void CopiedColumn::Impl::take_integers(const void* src, const uint64_t* valid, int64_t at, int64_t n)
{
    if (sequence) {
        if (continues_sequence(src, valid, at, n))
            return;
        end_sequence(at);
    }
    // Worked on as copies, starting from the range held, so the form chosen suits old and new
    // values alike.
    int64_t clo = lo, chi = hi;
    bool beyond = false; // an unsigned value above the signed range keeps the full width
    for (int64_t i = 0; i < n && !beyond; ++i) {
        if (!present(valid, i))
            continue;
        if (type == DUCKDB_TYPE_UBIGINT && static_cast<const uint64_t*>(src)[i] > uint64_t(INT64_MAX)) {
            beyond = true;
            break;
        }
        const int64_t v = integer_at(src, i);
        clo = std::min(clo, v);
        chi = std::max(chi, v);
    }
    // With 10 to 30 held in an INTEGER column as one byte each, a chunk containing 300 needs 2
    // bytes and the rows before `at` are widened first. The form never becomes narrower again.
    const std::size_t need = beyond ? width : level_for(clo, chi);
    if (need > integer_level())
        widen_integers(need, at);
    lo = clo;
    hi = chi;
    uint8_t* out = data.data();
    if (!narrow && !bits) {
        std::memcpy(out + std::size_t(at) * width, src, std::size_t(n) * width);
        return;
    }
    // Missing rows are stored as 0, since the source may hold anything there and they were left
    // out of the range.
    for (int64_t i = 0; i < n; ++i) {
        const int64_t v = present(valid, i) ? integer_at(src, i) : 0;
        if (bits)
            out[std::size_t((at + i) >> 3)] |= uint8_t(v << ((at + i) & 7));
        else
            put_narrow(out, narrow, at + i, v);
    }
}

void CopiedColumn::Impl::widen_integers(std::size_t level, int64_t upto)
{
    // From the last row back: row r's new place starts at or after its old
    // one, and ends before no row below r still to be read.
    const std::size_t w = level < width ? level : width;
    // Grown before the loop, as old and new places share this one buffer. From 1 byte to 2, row 5
    // moves from byte 5 to bytes 10 and 11, while rows 0 to 4 still lie in bytes 0 to 4.
    data.resize(std::max(data.size(), std::size_t(rows) * w));
    uint8_t* out = data.data();
    for (int64_t r = upto - 1; r >= 0; --r) {
        const int64_t v = held_integer(r);
        if (w < width)
            put_narrow(out, w, r, v);
        else
            put_native(out, r, v);
    }
    // Set after the loop because held_integer reads the old form through these two.
    bits = false;
    narrow = w < width ? w : 0;
}

// Stores doubles as whole numbers over a common scale while each value reads back exactly. For
// example, 3 and 250 are held at scale 1 and a chunk brings 0.5: scale 10 fits, the held values
// become 30 and 2500, and 0.5 is stored as 5. The scale only grows; if none fits, the column turns
// to plain doubles for good.
void CopiedColumn::Impl::take_doubles(const double* src, const uint64_t* valid, int64_t at, int64_t n)
{
    int k = 0;
    while (k < SCALE_COUNT && SCALES[k] != scale)
        ++k;
    // The smallest scale from the one held on at which this chunk's values
    // are whole and the values held still fit in 4 bytes.
    const int64_t held = lo > hi ? 0 : std::max(std::llabs(lo), std::llabs(hi));
    for (; k < SCALE_COUNT; ++k) {
        const double s = SCALES[k];
        const int64_t ratio = int64_t(s / scale);
        // Larger scales would overflow the held values still more, so the search ends here instead
        // of going on.
        if (held > int64_t(INT32_MAX) / ratio)
            break;
        int64_t clo = lo > hi ? INT64_MAX : lo * ratio, chi = lo > hi ? INT64_MIN : hi * ratio;
        int32_t w = 0;
        int64_t i = 0;
        for (; i < n; ++i) {
            if (!present(valid, i))
                continue;
            if (!whole(src[i], s, &w))
                break;
            clo = std::min(clo, int64_t(w));
            chi = std::max(chi, int64_t(w));
        }
        // Some value was not whole at this scale; try the next one.
        if (i < n)
            continue;
        const std::size_t need = std::max(narrow, integer_bytes(clo, chi)); // 4 at most: each fits an int32
        // A larger scale changes the stored numbers even where their width stays the same, so
        // either reason calls for a rewrite.
        if (ratio > 1 || need > narrow) {
            // Exact: the held value times the ratio over the larger scale is
            // the same quotient. In place from the last row back, as
            // widen_integers does.
            data.resize(std::max(data.size(), std::size_t(rows) * need));
            for (int64_t r = at - 1; r >= 0; --r)
                put_narrow(data.data(), need, r, get_narrow(data.data(), narrow, r) * ratio);
            narrow = need;
            scale = s;
        }
        // The range is kept in units of the current scale, which is why it was multiplied by ratio
        // above.
        lo = clo;
        hi = chi;
        for (i = 0; i < n; ++i)
            put_narrow(data.data(), narrow, at + i, present(valid, i) && whole(src[i], s, &w) ? w : 0);
        return;
    }
    // Not whole at any scale: every value as the double it is from here on.
    data.resize(std::max(data.size(), std::size_t(rows) * sizeof(double)));
    // Doubles are at least twice as wide as the narrow values, so going from the last row back is
    // again what keeps unread rows intact.
    auto* out = reinterpret_cast<double*>(data.data());
    for (int64_t r = at - 1; r >= 0; --r) {
        const double v = double(get_narrow(data.data(), narrow, r)) / scale;
        out[r] = is_missing(r) ? 0.0 : v;
    }
    std::memcpy(out + at, src, std::size_t(n) * sizeof(double));
    // With both at 0, take copies later chunks directly and value reads the cells as ordinary
    // doubles.
    narrow = 0;
    scale = 0;
}

void CopiedColumn::Impl::widen_codes(std::size_t w, int64_t upto)
{
    // In place from the last row back, as widen_integers does.
    data.resize(std::max(data.size(), std::size_t(rows) * w));
    for (int64_t r = upto - 1; r >= 0; --r)
        put_code(data.data(), w, r, code_at(r));
    code_width = w;
}

// Stores each text as a code into `codes` until a text is refused for exceeding max_codes, then as
// bytes in blocks. The switch can come in the middle of a chunk.
void CopiedColumn::Impl::take_texts(const duckdb_string_t* src, const uint64_t* valid, int64_t at, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        const int64_t row = at + i;
        const bool here = present(valid, i);
        const std::string_view text = here ? view_of(src[i]) : std::string_view();
        if (coded) {
            uint32_t c = 0;
            // Code 0 is also the code of a real text; the missing mask tells the two apart.
            if (!here) {
                put_code(data.data(), code_width, row, 0);
                continue;
            }
            if (codes.code(text, max_codes, &c)) {
                // Only rows before this one are held, so widening stops at `row`, and the new code
                // is then written at the new width.
                if (const std::size_t w = code_bytes(std::size_t(c) + 1); w > code_width)
                    widen_codes(w, row);
                put_code(data.data(), code_width, row, c);
                continue;
            }
            // Moves the earlier rows first, as append_text needs rows in order; this row follows
            // below.
            stop_coding(row);
        }
        append_text(row, text.data(), text.size());
    }
}

// Must be called once for each row, in order from row 0, missing rows included with an empty text.
// A text's place in its block comes from its row number, so a skipped row would shift those after
// it.
void CopiedColumn::Impl::append_text(int64_t row, const char* bytes, std::size_t size)
{
    if (row % block_rows == 0) {
        blocks.emplace_back();
        blocks.back().ends.reserve(std::size_t(std::min<int64_t>(block_rows, rows - row)));
    }
    Block& b = blocks.back();
    // Ends are 32-bit offsets within a block, which limits one block's bytes, not the whole
    // column's.
    if (b.bytes.size() + size > UINT32_MAX)
        throw LVXException(QStringLiteral("A column's texts are too long to copy"));
    b.bytes.append(bytes, size);
    // An entry is where its text ends and the next begins: "ab", "" and "cde" give 2, 2 and 5.
    b.ends.push_back(uint32_t(b.bytes.size()));
}

void CopiedColumn::Impl::stop_coding(int64_t upto)
{
    // Too many distinct texts: rows [0, upto) are put into blocks and the
    // rest is copied so too.
    for (int64_t r = 0; r < upto; ++r) {
        // The missing mask is asked first because a missing row's code 0 would give it another
        // row's text.
        const std::string_view t = is_missing(r) ? std::string_view() : codes.text(code_at(r));
        append_text(r, t.data(), t.size());
    }
    data.clear();
    codes.clear();
    coded = false;
}

void CopiedColumn::Impl::finish()
{
    for (Block& b : blocks)
        b.bytes.shrink_to_fit();
    if (coded)
        codes.keep_texts_only();
    // One text (or none): every row present holds code 0, kept as no bytes.
    if (coded && codes.size() <= 1)
        data.clear();
}

void CopiedColumn::Impl::make_dictionary()
{
    // A filled dictionary means the work is done, so a second call changes nothing.
    if (!coded || !dictionary.empty())
        return;
    // Many texts stay as UTF-8 bytes: each QString would hold several
    // times their bytes, and a window reads few of them.
    if (codes.size() > kQStringTexts) {
        codes.keep_texts_only();
        return;
    }
    dictionary.reserve(codes.size());
    for (uint32_t c = 0; c < codes.size(); ++c) {
        const std::string_view t = codes.text(c);
        dictionary.push_back(QString::fromUtf8(t.data(), int(t.size())));
    }
    codes.clear();
}

// The texts are in one place or the other: make_dictionary clears `codes` once it has filled
// `dictionary`.
QString CopiedColumn::Impl::coded_text(uint32_t code) const
{
    if (!dictionary.empty())
        return dictionary[code];
    const std::string_view t = codes.text(code);
    return QString::fromUtf8(t.data(), int(t.size()));
}

// The joined pieces are left out here, as each counts itself; bytes adds them for a full total.
std::size_t CopiedColumn::Impl::own_bytes() const
{
    std::size_t n = data.size() + missing.capacity() * sizeof(uint64_t) + sizeof(Impl) + codes.bytes_held();
    for (const QString& t : dictionary)
        n += sizeof(QString) + 32 + std::size_t(t.size()) * 2;
    for (const Block& b : blocks)
        n += b.ends.capacity() * sizeof(uint32_t) + b.bytes.capacity() + sizeof(Block);
    return n;
}

Value CopiedColumn::Impl::narrowed(int64_t r) const
{
    if (scale)
        return double(get_narrow(data.data(), narrow, r)) / scale;
    return integer_value(get_narrow(data.data(), narrow, r));
}

namespace {
// Sum of own_bytes over the living columns. The destructor subtracts what own_bytes says at that
// time, so a change made in between without adjusting this sum would leave it wrong for good.
std::atomic<int64_t> g_copied_bytes{0};
} // namespace

// A joined column counts what it holds itself; its pieces count theirs.
CopiedColumn::CopiedColumn(std::unique_ptr<Impl> d) : _d(std::move(d)) { g_copied_bytes += int64_t(_d->own_bytes()); }

CopiedColumn::~CopiedColumn() { g_copied_bytes -= int64_t(_d->own_bytes()); }

int64_t CopiedColumn::bytes_held() { return g_copied_bytes.load(); }

ColumnKind CopiedColumn::kind() const { return kind_of(_d->type); }

int64_t CopiedColumn::rows() const { return _d->rows; }

std::size_t CopiedColumn::bytes() const
{
    std::size_t n = _d->own_bytes();
    for (const auto& p : _d->pieces)
        n += p->bytes();
    return n;
}

// Reads one cell, missing rows as monostate, and throws for a row out of range. The forms are
// tested from special to general: narrow and bits columns have a width too, so testing width first
// would read their bytes in the wrong layout.
Value CopiedColumn::value(int64_t row) const
{
    if (row < 0 || row >= _d->rows)
        throw LVXException(QStringLiteral("Row %1 is not among the %2 rows of a copied column").arg(row).arg(_d->rows));
    if (!_d->pieces.empty()) {
        // Pieces are equally long except perhaps the last, so a division finds the right one: with
        // 1000 rows a piece, row 2345 is row 345 of piece 2.
        const int64_t k = row / _d->piece_rows;
        const Impl& piece = *_d->pieces[std::size_t(k)]->_d;
        if (!_d->coded)
            return _d->pieces[std::size_t(k)]->value(row - k * _d->piece_rows);
        // Coded pieces: their codes into the joined column's dictionary.
        const int64_t r = row - k * _d->piece_rows;
        if (piece.is_missing(r))
            return std::monostate{};
        return _d->coded_text(piece.code_at(r));
    }
    if (_d->is_missing(row))
        return std::monostate{};
    if (_d->sequence)
        return _d->sequence_at(row);
    if (_d->narrow)
        return _d->narrowed(row);
    if (_d->bits)
        return _d->bit_value(row);
    if (_d->width)
        return cell(_d->type, _d->logical, _d->data.data(), idx_t(row));
    if (_d->coded)
        return _d->coded_text(_d->code_at(row));
    // Reached by texts that are no longer coded; VARCHAR has width 0 and so passes the test above.
    const Impl::Block& b = _d->blocks[std::size_t(row / Impl::block_rows)];
    const std::size_t i = std::size_t(row % Impl::block_rows);
    const uint32_t begin = i == 0 ? 0 : b.ends[i - 1];
    return QString::fromUtf8(b.bytes.data() + begin, int(b.ends[i] - begin));
}

// Asks the processor to load the memory that value would read for this row. It is just a hint, so
// a row out of range is ignored rather than reported.
void CopiedColumn::prefetch(int64_t row) const
{
    if (row < 0 || row >= _d->rows)
        return;
    const Impl* d = _d.get();
    if (!d->pieces.empty()) {
        const int64_t k = row / d->piece_rows;
        d = d->pieces[std::size_t(k)]->_d.get();
        // `d` already points to the piece here, so the piece length has to come from the joined
        // column.
        row -= k * _d->piece_rows;
    }
    if (!d->missing.empty())
        __builtin_prefetch(&d->missing[std::size_t(row / 64)]);
    const std::size_t width = d->held_width();
    if (d->sequence)
        return;
    if (d->bits)
        __builtin_prefetch(d->data.data() + std::size_t(row >> 3));
    else if (width)
        __builtin_prefetch(d->data.data() + std::size_t(row) * width);
    else if (!d->coded)
        __builtin_prefetch(&d->blocks[std::size_t(row / Impl::block_rows)].ends[std::size_t(row % Impl::block_rows)]);
}

// Makes one column of pieces in row order. They must share a type and have equal, nonzero row
// counts, though the last may be shorter, because value finds a piece by division. Pass the vector
// by moving it: a copy leaves each piece with a second owner, and the dictionary steps are then
// skipped.
std::shared_ptr<CopiedColumn> CopiedColumn::joined(std::vector<std::shared_ptr<CopiedColumn>> pieces)
{
    if (pieces.empty())
        throw LVXException(QStringLiteral("A column needs one piece at least"));
    if (pieces.size() == 1) {
        give_dictionary(pieces.front());
        return pieces.front();
    }
    auto d = std::make_unique<Impl>();
    // The type is enough here, as cells are decoded by the pieces with their own logical types.
    d->type = pieces.front()->_d->type;
    d->piece_rows = pieces.front()->rows();
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const CopiedColumn& p = *pieces[k];
        if (p._d->type != d->type || (k + 1 < pieces.size() && p.rows() != d->piece_rows) || p.rows() > d->piece_rows ||
            p.rows() == 0)
            throw LVXException(QStringLiteral("The pieces of a copied column do not fit together"));
        d->rows += p.rows();
    }
    d->pieces = std::move(pieces);
    share_dictionary(*d);
    // No shared dictionary was made, so each piece that is coded gets its own.
    if (!d->coded)
        for (auto& p : d->pieces)
            give_dictionary(p);
    // The constructor counts the joined column's bytes, so its dictionary must be complete by now.
    return std::shared_ptr<CopiedColumn>(new CopiedColumn(std::move(d)));
}

void CopiedColumn::give_dictionary(const std::shared_ptr<CopiedColumn>& column)
{
    Impl& d = *column->_d;
    // Another owner could be reading the column, so it is changed only while this pointer is the
    // sole one.
    if (column.use_count() != 1 || !d.coded || !d.pieces.empty() || !d.dictionary.empty())
        return;
    g_copied_bytes -= int64_t(d.own_bytes());
    d.make_dictionary();
    g_copied_bytes += int64_t(d.own_bytes());
}

// Either converts every piece or, if one is unsuitable, returns before changing anything and
// leaves joined.coded false. Afterwards the pieces hold no texts of their own, and their codes
// have meaning only through the joined column.
void CopiedColumn::share_dictionary(Impl& joined)
{
    // Texts of few distinct values repeat in every piece: the joined column
    // holds them once, the pieces' codes are made codes into it.
    for (const auto& p : joined.pieces)
        if (!p->_d->coded || !p->_d->pieces.empty() || p.use_count() != 1 || !p->_d->dictionary.empty())
            return;
    TextCodes all;
    std::vector<std::vector<uint32_t>> recode(joined.pieces.size());
    // recode[k][c] is the joined code of piece k's code c. It is complete before a piece is
    // changed, since the final code width depends on the number of texts in all pieces.
    for (std::size_t k = 0; k < joined.pieces.size(); ++k) {
        const Impl& piece = *joined.pieces[k]->_d;
        recode[k].resize(piece.codes.size());
        for (uint32_t c = 0; c < piece.codes.size(); ++c)
            all.code(piece.codes.text(c), SIZE_MAX, &recode[k][c]);
    }
    const std::size_t width = code_bytes(all.size());
    for (std::size_t k = 0; k < joined.pieces.size(); ++k) {
        Impl& piece = *joined.pieces[k]->_d;
        g_copied_bytes -= int64_t(piece.own_bytes());
        piece.codes.clear();
        if (all.size() <= 1) {
            // One text in all pieces: code 0, held as no bytes.
            piece.data.clear();
            g_copied_bytes += int64_t(piece.own_bytes());
            continue;
        }
        // In place from the last row back (the joined codes are at least as
        // wide as a piece's), as widen_codes does.
        piece.data.resize(std::max(piece.data.size(), std::size_t(piece.rows) * width));
        // A piece of one text may have had its data dropped by finish; the resize then brings
        // zeros, which read as its code 0.
        for (int64_t r = piece.rows - 1; r >= 0; --r) {
            // A piece with no text present has an empty recode table, so a missing row must not be
            // looked up in it.
            const uint32_t c = piece.is_missing(r) ? 0 : recode[k][piece.code_at(r)];
            put_code(piece.data.data(), width, r, c);
        }
        // code_at reads with the old width during the loop, so the new one is set after it.
        piece.code_width = width;
        g_copied_bytes += int64_t(piece.own_bytes());
    }
    joined.codes = std::move(all);
    joined.coded = true;
    joined.code_width = width;
    joined.make_dictionary();
}

} // namespace lumivorexcore::duck
