#pragma once
// Inside the DuckDB layer only (DuckDb.cpp, DuckCopiedColumn.cpp, DuckRowSet.cpp, OrderedAggregates.cpp,
// DuckPositionedScan.cpp, NumberFunctions.cpp, KeyCodes.cpp): the reads of DuckDB's
// vectors, scalar functions' loops and the layout of a copied column.
#include "lumivorexcore/frame/DuckDb.h"
#include "lumivorexcore/util/TextCodes.h"

#include <duckdb.h>

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumivorexcore::duck {

ColumnKind kind_of(duckdb_type t);

// Registers the scalar function `name` of `params` giving `result` with
// `con`; a volatile one is called for each row, never folded away.
void add_scalar_function(duckdb_connection con, const char* name, std::initializer_list<DUCKDB_TYPE> params,
                         DUCKDB_TYPE result, duckdb_scalar_function_t fn, bool is_volatile = false);

// Live objects a statement names by number (a row set, a row source, a
// running scan): the number finds the object while it lives, so a stale or
// made-up number finds none. Numbers are never given twice.
template <typename T>
class Registry {
public:
    // Holds `item` (not owned) under a new number, which it returns.
    int64_t add(const std::shared_ptr<T>& item)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const int64_t token = ++_last;
        _items[token] = item;
        return token;
    }
    void remove(int64_t token)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _items.erase(token);
    }
    std::shared_ptr<T> find(int64_t token) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _items.find(token);
        return it == _items.end() ? nullptr : it->second.lock();
    }

private:
    mutable std::mutex _mutex;
    std::unordered_map<int64_t, std::weak_ptr<T>> _items;
    int64_t _last = 0;
};

// Registers lvx_row_in() (RowSet) and lvx_place_of() (PositionMap) with a
// new connection.
void register_row_set_function(duckdb_connection con);
// Registers lvx_put_rows() (Connection::scan_by_position) with a new connection.
void register_positioned_scan_function(duckdb_connection con);
// Connection::scan_by_position on `con`.
OPResult scan_by_position(duckdb_connection con, const QString& table, const QStringList& columns, int64_t rows,
                          const std::function<void(const Chunk&, int64_t, int64_t, int64_t)>& each);

// Runs `f` on the values of the first two input vectors (of A and B
// values): f(a, b, out) gives false for a NULL result. NULL in either gives
// NULL.
template <typename A, typename B, typename Out, typename F>
void map_pairs(duckdb_data_chunk input, duckdb_vector output, F f)
{
    const idx_t n = duckdb_data_chunk_get_size(input);
    duckdb_vector va = duckdb_data_chunk_get_vector(input, 0), vb = duckdb_data_chunk_get_vector(input, 1);
    const A* a = static_cast<const A*>(duckdb_vector_get_data(va));
    const B* b = static_cast<const B*>(duckdb_vector_get_data(vb));
    const uint64_t* a_valid = duckdb_vector_get_validity(va);
    const uint64_t* b_valid = duckdb_vector_get_validity(vb);
    Out* out = static_cast<Out*>(duckdb_vector_get_data(output));
    duckdb_vector_ensure_validity_writable(output);
    uint64_t* out_valid = duckdb_vector_get_validity(output);
    for (idx_t i = 0; i < n; ++i) {
        const bool known = (!a_valid || duckdb_validity_row_is_valid(const_cast<uint64_t*>(a_valid), i)) &&
                           (!b_valid || duckdb_validity_row_is_valid(const_cast<uint64_t*>(b_valid), i));
        if (known && f(a[i], b[i], out[i]))
            duckdb_validity_set_row_valid(out_valid, i);
        else
            duckdb_validity_set_row_invalid(out_valid, i);
    }
}

// Row `i` of a result vector of type `t` holding `data` (present).
Value cell(duckdb_type t, duckdb_logical_type logical, void* data, idx_t i);

// Bytes of one value of a fixed-width column type; 0 for Varchar and the
// types this layer cannot read.
std::size_t value_width(duckdb_type t, duckdb_logical_type lt);

// The bytes of a DuckDB string: up to 12 lie in the string itself, longer
// ones elsewhere (read inline: a call a value costs more than the read).
inline std::string_view view_of(const duckdb_string_t& s)
{
    const uint32_t n = s.value.inlined.length;
    return {n <= 12 ? s.value.inlined.inlined : s.value.pointer.ptr, std::size_t(n)};
}

// A block of bytes from malloc, resized by realloc and zeroed as it grows:
// a large block grows where it lies (the system maps pages to it), so
// values widened in place need no second block beside the first.
class Bytes {
public:
    Bytes() = default;
    ~Bytes() { std::free(_p); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    uint8_t* data() { return _p; }
    const uint8_t* data() const { return _p; }
    std::size_t size() const { return _n; }
    uint8_t& operator[](std::size_t i) { return _p[i]; }
    uint8_t operator[](std::size_t i) const { return _p[i]; }
    // Throws std::bad_alloc.
    void resize(std::size_t n);
    void clear();

private:
    uint8_t* _p = nullptr;
    std::size_t _n = 0;
};

// The fewest bytes (1 to 4) of the codes of a dictionary of `size` texts.
inline std::size_t code_bytes(std::size_t size)
{
    return size <= (std::size_t(1) << 8) ? 1 : size <= (std::size_t(1) << 16) ? 2 : size <= (std::size_t(1) << 24) ? 3 : 4;
}

// Whole numbers of 1 to 4 bytes, little-endian (3 bytes: the low three of
// an int32's), at row r of `data`: codes unsigned, the others signed.
inline uint32_t get_code(const uint8_t* data, std::size_t w, int64_t r)
{
    switch (w) {
    case 1: return data[r];
    case 2: return reinterpret_cast<const uint16_t*>(data)[r];
    case 3: {
        const uint8_t* p = data + std::size_t(r) * 3;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }
    default: return reinterpret_cast<const uint32_t*>(data)[r];
    }
}
inline int64_t get_narrow(const uint8_t* data, std::size_t w, int64_t r)
{
    switch (w) {
    case 1: return reinterpret_cast<const int8_t*>(data)[r];
    case 2: return reinterpret_cast<const int16_t*>(data)[r];
    case 3: {
        const int64_t v = get_code(data, 3, r);
        return v >= (int64_t(1) << 23) ? v - (int64_t(1) << 24) : v;
    }
    default: return reinterpret_cast<const int32_t*>(data)[r];
    }
}
inline void put_code(uint8_t* data, std::size_t w, int64_t r, uint32_t c)
{
    switch (w) {
    case 1: data[r] = uint8_t(c); break;
    case 2: reinterpret_cast<uint16_t*>(data)[r] = uint16_t(c); break;
    case 3: {
        uint8_t* p = data + std::size_t(r) * 3;
        p[0] = uint8_t(c);
        p[1] = uint8_t(c >> 8);
        p[2] = uint8_t(c >> 16);
        break;
    }
    default: reinterpret_cast<uint32_t*>(data)[r] = c; break;
    }
}
inline void put_narrow(uint8_t* data, std::size_t w, int64_t r, int64_t v) { put_code(data, w, r, uint32_t(v)); }

// A column's values in row order. Integers, doubles and text codes are held
// from the first chunk on in the fewest bytes the values so far allow, and
// widened in place only when a later value needs it: a copy never holds its
// values at their full width first, nor two widths side by side. Integers
// in step take no bytes, booleans and integers of 0 and 1 a bit.
struct CopiedColumn::Impl {
    duckdb_type type = DUCKDB_TYPE_INVALID;
    duckdb_logical_type logical = nullptr; // for Enum and Decimal columns, else null
    std::size_t width = 0;                 // bytes of a value of the type; 0 for Varchar
    int64_t rows = 0;
    Bytes data; // fixed-width values (or a coded text's codes) in row order
    bool integer = false; // an integer type: held as a sequence, bits, narrowed or at its width
    // Integers (or doubles, with `scale`) held in fewer bytes (1 to 4) than
    // their type's: that width, else 0. While it is not 0, later values are
    // held so too, the column widened when one does not fit.
    std::size_t narrow = 0;
    // Doubles that are all whole numbers of a power of ten's parts (cents,
    // say) held as those whole numbers in `narrow` bytes: that power, else 0.
    double scale = 0;
    // Booleans, or integers all 0 or 1, held as bits (bit r%8 of byte r/8).
    bool bits = false;
    // Integers that step by a constant from row to row (row numbers, say):
    // held as the first and the step alone, while every value so far does.
    bool sequence = false;
    int64_t first = 0, step = 0;
    // While copying: the range of the values held.
    int64_t lo = 0, hi = 0;
    // Varchar: the rows in blocks, each block's texts back to back...
    static constexpr int64_t block_rows = 65536;
    struct Block {
        std::vector<uint32_t> ends; // end of each row's bytes
        std::string bytes;
    };
    std::vector<Block> blocks;
    // ...or, for texts of few distinct values, each row's code (code_width
    // bytes, in `data`) into the texts of `codes`, found while copying; up
    // to kQStringTexts texts as QStrings in `dictionary` once made (a piece
    // to be joined leaves that to the joined column).
    static constexpr std::size_t kQStringTexts = 65536;
    bool coded = false;
    std::size_t code_width = 1;
    std::vector<QString> dictionary;
    TextCodes codes;
    std::size_t max_codes = 0;
    std::vector<uint64_t> missing; // bit r set: row r missing; empty while none is
    // A joined column: its pieces, all but the last of piece_rows rows.
    std::vector<std::shared_ptr<CopiedColumn>> pieces;
    int64_t piece_rows = 0;

    ~Impl();
    // Ready to take `rows` values of a result column of `type`; false for a
    // type that cannot be copied.
    bool start(duckdb_type t, duckdb_logical_type lt, int64_t row_count);
    // Rows [at, at + n) from a result vector.
    void take(duckdb_vector vec, int64_t at, int64_t n);
    // After the last row.
    void finish();
    // A coded column's texts as QStrings, read from then on (up to
    // kQStringTexts of them; more stay UTF-8, made a QString as read).
    void make_dictionary();
    QString coded_text(uint32_t code) const;
    // Bytes this column holds itself (a joined one: not its pieces').
    std::size_t own_bytes() const;

    void set_missing(int64_t row)
    {
        if (missing.empty())
            missing.assign(std::size_t((rows + 63) / 64), 0);
        missing[std::size_t(row / 64)] |= uint64_t(1) << (row % 64);
    }
    bool is_missing(int64_t row) const { return !missing.empty() && (missing[std::size_t(row / 64)] >> (row % 64)) & 1; }
    // The code of row r of a coded column (0 for all when no bytes are
    // held: a column of one text).
    uint32_t code_at(int64_t r) const { return data.size() ? get_code(data.data(), code_width, r) : 0; }
    // A narrowed integer or double, as the column's own type reads.
    Value narrowed(int64_t r) const;
    // Bytes of one held value (0 for bits, a sequence and texts in blocks).
    std::size_t held_width() const
    {
        return bits || sequence ? 0 : narrow ? narrow : width ? width : coded && data.size() ? code_width : 0;
    }
    bool bit_at(int64_t r) const { return (data[std::size_t(r >> 3)] >> (r & 7)) & 1; }
    // A bit held, as the column's type reads it.
    Value bit_value(int64_t r) const
    {
        if (integer)
            return integer_value(bit_at(r));
        return bit_at(r);
    }
    Value sequence_at(int64_t r) const { return integer_value(first + r * step); }
    // A held integer as the column's type reads it (UBIGINT values held are
    // within the signed range).
    Value integer_value(int64_t v) const
    {
        if (type == DUCKDB_TYPE_UBIGINT)
            return uint64_t(v);
        return v;
    }

private:
    void take_integers(const void* src, const uint64_t* valid, int64_t at, int64_t n);
    // Whether rows [at, at + n) go on stepping as the rows before did.
    bool continues_sequence(const void* src, const uint64_t* valid, int64_t at, int64_t n);
    // Rows [0, upto) of the sequence held as values.
    void end_sequence(int64_t upto);
    void put_native(uint8_t* out, int64_t r, int64_t v) const; // in the type's own layout
    void take_doubles(const double* src, const uint64_t* valid, int64_t at, int64_t n);
    void take_texts(const duckdb_string_t* src, const uint64_t* valid, int64_t at, int64_t n);
    bool is_unsigned() const;
    int64_t integer_at(const void* src, int64_t i) const; // a value of the type's own width
    // How integers are held: 0 bits, else the bytes of a value (the type's
    // width when not narrowed).
    std::size_t integer_level() const { return bits ? 0 : narrow ? narrow : width; }
    // The level that holds every integer of [lo, hi].
    std::size_t level_for(int64_t lo, int64_t hi) const;
    int64_t held_integer(int64_t r) const; // row r of [0, rows held) at the level held
    // Rows [0, upto) held again, in place, at a level above the one held.
    void widen_integers(std::size_t level, int64_t upto);
    void widen_codes(std::size_t w, int64_t upto);
    void append_text(int64_t row, const char* bytes, std::size_t size);
    void stop_coding(int64_t upto);
};

} // namespace lumivorexcore::duck
