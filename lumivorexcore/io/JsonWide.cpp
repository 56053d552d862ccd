#include "lumivorexcore/io/JsonWide.h"

#include "lumivorexcore/frame/DuckDb.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/JsonKinds.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace lumivorexcore::file_read::json_wide {

namespace {

using duck::ColumnKind;

// The JSON values of one column as the engine gives them, one after
// another; row r is text[end(r - 1), end(r)).
struct RawColumn {
    std::string text;
    std::vector<uint32_t> ends;
    std::vector<char> present;

    std::string_view at(std::size_t r) const
    {
        const uint32_t begin = r == 0 ? 0 : ends[r - 1];
        return std::string_view(text).substr(begin, ends[r] - begin);
    }
};

// A column converted, kept for the row source.
struct Column {
    ColumnKind kind = ColumnKind::Varchar;
    std::vector<char> present;
    std::vector<int64_t> ints;   // Int64, UInt64 (as its bits)
    std::vector<double> numbers; // Double
    std::vector<char> bools;     // Boolean
    RawColumn text;              // Varchar: the values' text
};

// The kind of a JSON value's text, as the engine's json_type tells it.
enum class Kind { Null, Boolean, BigInt, UBigInt, Double, String, Nested, Other };

Kind kind_of(std::string_view t)
{
    if (t.empty())
        return Kind::Other;
    const char c = t.front();
    if (c == '"')
        return Kind::String;
    if (c == '{' || c == '[')
        return Kind::Nested;
    if (t == "true" || t == "false")
        return Kind::Boolean;
    if (t == "null")
        return Kind::Null;
    if (c != '-' && (c < '0' || c > '9'))
        return Kind::Other; // NaN, Infinity
    if (t.find_first_of(".eE") != std::string_view::npos)
        return Kind::Double;
    int64_t i;
    if (const auto r = std::from_chars(t.data(), t.data() + t.size(), i); r.ec == std::errc() && r.ptr == t.end())
        return Kind::BigInt;
    uint64_t u;
    if (const auto r = std::from_chars(t.data(), t.data() + t.size(), u); r.ec == std::errc() && r.ptr == t.end())
        return Kind::UBigInt;
    return Kind::Double; // a whole number beyond 64 bits
}

template <typename T>
bool number_of(std::string_view t, T* out)
{
    const auto r = std::from_chars(t.data(), t.data() + t.size(), *out);
    return r.ec == std::errc() && r.ptr == t.end();
}

void append_utf8(char32_t u, std::string* out)
{
    if (u < 0x80) {
        *out += char(u);
    } else if (u < 0x800) {
        *out += char(0xC0 | (u >> 6));
        *out += char(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        *out += char(0xE0 | (u >> 12));
        *out += char(0x80 | ((u >> 6) & 0x3F));
        *out += char(0x80 | (u & 0x3F));
    } else {
        *out += char(0xF0 | (u >> 18));
        *out += char(0x80 | ((u >> 12) & 0x3F));
        *out += char(0x80 | ((u >> 6) & 0x3F));
        *out += char(0x80 | (u & 0x3F));
    }
}

// Four hex digits at `p`.
bool hex4(const char* p, char32_t* out)
{
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= char32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= char32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= char32_t(c - 'A' + 10);
        else
            return false;
    }
    *out = v;
    return true;
}

// The text of the JSON string `t` (with its quotes) appended to `out`;
// false for an escape that is not JSON's or a lone surrogate.
bool append_string(std::string_view t, std::string* out)
{
    const char* p = t.data() + 1;
    const char* end = t.data() + t.size() - 1;
    if (t.size() < 2 || t.back() != '"')
        return false;
    while (p < end) {
        const char* slash = static_cast<const char*>(std::memchr(p, '\\', std::size_t(end - p)));
        if (!slash) {
            out->append(p, std::size_t(end - p));
            break;
        }
        out->append(p, std::size_t(slash - p));
        p = slash + 1;
        if (p >= end)
            return false;
        switch (*p++) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
            char32_t u;
            if (end - p < 4 || !hex4(p, &u))
                return false;
            p += 4;
            if (u >= 0xDC00 && u <= 0xDFFF)
                return false;
            if (u >= 0xD800 && u <= 0xDBFF) {
                char32_t low;
                if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, &low) || low < 0xDC00 || low > 0xDFFF)
                    return false;
                p += 6;
                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(u, out);
            break;
        }
        default: return false;
        }
    }
    return true;
}

// The value `t` as text, as pandas shows it in a column of mixed kinds; false
// when it cannot be read. `*missing` for null.
bool append_text(std::string_view t, std::string* out, bool* missing)
{
    switch (kind_of(t)) {
    case Kind::Null: *missing = true; return true;
    case Kind::String: return append_string(t, out);
    case Kind::Boolean: out->append(t == "true" ? "True" : "False"); return true;
    default: out->append(t); return true;
    }
}

// What a column of the kinds `seen` (bits of Kind, at least one but Null)
// is read as, by the kinds of its values.
Target by_kinds(unsigned seen)
{
    // The kinds by the engine's names for them (json_type()).
    static const std::pair<Kind, const char*> names[] = {{Kind::Boolean, "BOOLEAN"}, {Kind::BigInt, "BIGINT"},
                                                         {Kind::UBigInt, "UBIGINT"}, {Kind::Double, "DOUBLE"},
                                                         {Kind::String, "VARCHAR"}, {Kind::Nested, "OBJECT"},
                                                         {Kind::Other, "OTHER"}};
    QStringList kinds;
    for (const auto& [k, name] : names)
        if (seen & (1u << unsigned(k)))
            kinds << QLatin1String(name);
    const QString dtype = json_kinds::dtype_of(kinds);
    if (dtype == QLatin1String("bool"))
        return Target::Boolean;
    if (dtype == QLatin1String("int64"))
        return Target::Int64;
    if (dtype == QLatin1String("float64"))
        return Target::Double;
    return Target::Text;
}

// Column `raw` converted as `target` says into `out`; false when a value
// is not of the target.
bool convert(const RawColumn& raw, Target target, Column* out)
{
    const std::size_t rows = raw.present.size();
    if (target == Target::ByKinds) {
        unsigned seen = 0;
        for (std::size_t r = 0; r < rows; ++r)
            if (raw.present[r])
                seen |= 1u << unsigned(kind_of(raw.at(r)));
        seen &= ~(1u << unsigned(Kind::Null));
        if (seen == 0) {
            out->kind = ColumnKind::Double; // no values: float64, as pandas makes it
            out->present.assign(rows, 0);
            out->numbers.assign(rows, 0);
            return true;
        }
        target = by_kinds(seen);
    }
    out->present = raw.present;
    const auto each = [&](auto take) {
        for (std::size_t r = 0; r < rows; ++r) {
            if (!raw.present[r])
                continue;
            const std::string_view t = raw.at(r);
            if (t == "null")
                out->present[r] = 0;
            else if (!take(r, t))
                return false;
        }
        return true;
    };
    switch (target) {
    case Target::Int64:
    case Target::UInt64: {
        out->kind = target == Target::Int64 ? ColumnKind::Int64 : ColumnKind::UInt64;
        out->ints.assign(rows, 0);
        return each([&](std::size_t r, std::string_view t) {
            if (target == Target::Int64)
                return kind_of(t) == Kind::BigInt && number_of(t, &out->ints[r]);
            uint64_t u;
            if (!number_of(t, &u))
                return false;
            out->ints[r] = int64_t(u);
            return true;
        });
    }
    case Target::Double: {
        out->kind = ColumnKind::Double;
        out->numbers.assign(rows, 0);
        return each([&](std::size_t r, std::string_view t) {
            const Kind k = kind_of(t);
            return (k == Kind::BigInt || k == Kind::UBigInt || k == Kind::Double) && number_of(t, &out->numbers[r])
                   && std::isfinite(out->numbers[r]);
        });
    }
    case Target::Boolean: {
        out->kind = ColumnKind::Boolean;
        out->bools.assign(rows, 0);
        return each([&](std::size_t r, std::string_view t) {
            out->bools[r] = t == "true";
            return kind_of(t) == Kind::Boolean;
        });
    }
    case Target::TextOrNone:
        if (std::find(out->present.begin(), out->present.end(), 1) == out->present.end()) {
            out->kind = ColumnKind::Double;
            out->numbers.assign(rows, 0);
            return true;
        }
        [[fallthrough]];
    default: {
        out->kind = ColumnKind::Varchar;
        RawColumn& text = out->text;
        text.ends.assign(rows, 0);
        for (std::size_t r = 0; r < rows; ++r) {
            if (raw.present[r]) {
                const std::string_view t = raw.at(r);
                bool missing = false;
                if (target == Target::Strings ? kind_of(t) != Kind::String || !append_string(t, &text.text)
                                              : !append_text(t, &text.text, &missing))
                    return false;
                if (missing)
                    out->present[r] = 0;
            }
            if (text.text.size() > std::numeric_limits<uint32_t>::max())
                return false;
            text.ends[r] = uint32_t(text.text.size());
        }
        return true;
    }
    }
}

void fill(const std::vector<Column>& columns, duck::SourceChunk& chunk, int64_t begin, int64_t rows)
{
    for (int c = 0; c < int(columns.size()); ++c) {
        const Column& col = columns[std::size_t(c)];
        void* out = col.kind == ColumnKind::Varchar ? nullptr : chunk.data(c);
        for (int64_t r = 0; r < rows; ++r) {
            const std::size_t row = std::size_t(begin + r);
            if (!col.present[row]) {
                chunk.set_missing(c, r);
                continue;
            }
            switch (col.kind) {
            case ColumnKind::Int64:
            case ColumnKind::UInt64: static_cast<int64_t*>(out)[r] = col.ints[row]; break;
            case ColumnKind::Double: static_cast<double*>(out)[r] = col.numbers[row]; break;
            case ColumnKind::Boolean: static_cast<bool*>(out)[r] = col.bools[row] != 0; break;
            default: {
                const std::string_view t = col.text.at(row);
                chunk.set_text(c, r, t.data(), t.size());
                break;
            }
            }
        }
    }
}

// Ends the statement when its rows cannot be read here.
struct NotReadHere {};

} // namespace

struct RawRows {
    QString file;
    QStringList engine_names;
    std::vector<RawColumn> columns;
    int64_t rows = 0;
};

namespace {

// Columns a statement reads at once: the engine holds a vector of each
// column for every chunk it reads, whatever its rows.
constexpr int COLUMNS_A_READ = 1024;

// How a slice's statement is read.
enum class SliceRead { Done, NotHere, Failed };

// The rows of `source` as JSON text, read a slice of its columns at a time;
// null when they cannot be read here.
//
// Working out a file's columns from the usual sample of its records costs
// the engine about as much as a slice's read: each slice's statement first
// works them out from the first record alone, which names every column
// when the rows are a layout's copy (its first line names them all). A
// slice whose columns that record does not give is read again with the
// usual sample, as are the slices after it.
RawRowsPtr read_raw(const QString& source, const QStringList& engine_names)
{
    const std::size_t n = std::size_t(engine_names.size());
    auto out = std::make_shared<RawRows>();
    out->engine_names = engine_names;
    out->columns.resize(n);
    auto con = FrameStore::instance().connection();
    // (A source that sets its own sample is read as it stands.)
    const QString first_record = source.endsWith(QLatin1Char(')')) && !source.contains(QLatin1String("sample_size="))
                                     ? source.chopped(1) + QStringLiteral(", sample_size=1)")
                                     : QString();
    bool quick = !first_record.isEmpty();
    // Reads columns [first, last) of `from`; Failed leaves them empty.
    const auto read_slice = [&](const QString& from, std::size_t first, std::size_t last) {
        QStringList ids;
        for (std::size_t c = first; c < last; ++c)
            ids << duck::Connection::quote_identifier(engine_names[int(c)]);
        int64_t rows = 0;
        bool named = true;
        OPResult r;
        try {
            r = con->stream(QStringLiteral("SELECT %1 FROM %2").arg(ids.join(QLatin1Char(',')), from), {},
                            [&](const duck::Chunk& chunk) {
                if (rows == 0) {
                    named = std::size_t(chunk.column_count()) == last - first;
                    for (std::size_t c = first; c < last && named; ++c)
                        named = chunk.name(int(c - first)) == engine_names[int(c)]
                                && chunk.kind(int(c - first)) == ColumnKind::Varchar;
                    if (!named)
                        throw NotReadHere{};
                }
                rows += chunk.rows();
                if (rows * int64_t(n) > MAX_CELLS)
                    throw NotReadHere{};
                for (std::size_t c = first; c < last; ++c) {
                    RawColumn& col = out->columns[c];
                    const int at = int(c - first);
                    const uint64_t* valid = chunk.validity(at);
                    for (int64_t row = 0; row < chunk.rows(); ++row) {
                        const bool has = !valid || ((valid[row >> 6] >> (row & 63)) & 1);
                        col.present.push_back(has);
                        if (has)
                            col.text.append(chunk.text(at, row));
                        if (col.text.size() > std::numeric_limits<uint32_t>::max())
                            throw NotReadHere{};
                        col.ends.push_back(uint32_t(col.text.size()));
                    }
                }
            });
        } catch (const NotReadHere&) {
            if (named)
                return SliceRead::NotHere;
            r = OPResult::make_error(QStringLiteral("Columns of other names or kinds"));
        }
        if (r.error || rows == 0 || (first > 0 && rows != out->rows)) {
            for (std::size_t c = first; c < last; ++c)
                out->columns[c] = {};
            return SliceRead::Failed;
        }
        out->rows = rows;
        // The engine's allocator keeps what a slice's read freed, and the
        // next slice's read takes more beside it: given back after each
        // slice, the reads' peak is one slice's, not all of them together.
        FrameStore::give_back_freed_memory();
        return SliceRead::Done;
    };
    for (std::size_t first = 0; first < n; first += COLUMNS_A_READ) {
        const std::size_t last = std::min(n, first + COLUMNS_A_READ);
        SliceRead got = SliceRead::Failed;
        if (quick) {
            got = read_slice(first_record, first, last);
            quick = got != SliceRead::Failed;
        }
        if (got == SliceRead::Failed)
            got = read_slice(source, first, last);
        if (got != SliceRead::Done)
            return nullptr;
    }
    return out;
}

} // namespace

DataFramePtr read_in_memory(const QString& source_sql, const QStringList& engine_names,
                            const std::vector<Target>& targets, const QStringList& names, const QString& file,
                            RawRowsPtr* kept)
{
    const std::size_t n = targets.size();
    if (n == 0 || int(n) != names.size() || int(n) != engine_names.size())
        return nullptr;
    RawRowsPtr raw;
    if (kept && *kept && (*kept)->file == file && (*kept)->engine_names == engine_names)
        raw = std::move(*kept);
    else
        raw = read_raw(source_sql, engine_names);
    if (kept)
        kept->reset();
    if (!raw)
        return nullptr;
    raw->file = file;
    auto columns = std::make_shared<std::vector<Column>>(n);
    std::vector<duck::SourceColumn> kinds;
    for (std::size_t c = 0; c < n; ++c) {
        if (!convert(raw->columns[c], targets[c], &(*columns)[c])) {
            if (kept)
                *kept = std::move(raw);
            return nullptr;
        }
        // Without a second try, each column's text goes once converted.
        if (!kept)
            raw->columns[c] = {};
        kinds.push_back({(*columns)[c].kind});
    }
    const int64_t rows = raw->rows;
    raw.reset();
    auto source_rows = std::make_shared<duck::RowSource>(
        std::move(kinds), rows,
        [columns](duck::SourceChunk& chunk, int64_t begin, int64_t count) { fill(*columns, chunk, begin, count); },
        true);
    return DataFrame::over_source(std::move(source_rows), names, rows);
}

} // namespace lumivorexcore::file_read::json_wide
