/*
 * Parses a small UTF-8 CSV file into a frame without the engine's CSV reader, or gives null so
 * that the caller uses the engine instead. read_in_memory loads the bytes, split_records lays the
 * unquoted values in one buffer with an offset and a size for each cell, missing words are then
 * marked, and type_column picks a kind for each column. That order matters: words must be marked
 * before typing, and cells must not change after it. Cells and typed columns live in one shared
 * WideData, from which fill copies rows into the row source's chunks.
 */
#include "lumivorexcore/io/WideCsv.h"

#include "lumivorexcore/frame/DuckDb.h"
#include "lumivorexcore/io/CsvScan.h"
#include "lumivorexcore/io/CsvSyntax.h"
#include "lumivorexcore/io/CsvValue.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace lumivorexcore::csv {

namespace {

// The values of the file, unquoted, one after another; a cell is where its
// value lies in them.
struct Cells {
    // A size no stored value has, since split_records refuses once the text holds that many bytes.
    // It keeps a missing cell apart from an empty one, whose size is 0.
    static constexpr uint32_t MISSING = std::numeric_limits<uint32_t>::max();
    std::string text;
    std::vector<uint32_t> begin, size; // row by row; size MISSING: no value
    int columns = 0;
    int64_t rows = 0;

    // With 5 columns, the cell in row 2, column 3 is entry 2 * 5 + 3 = 13. Test size_at for
    // MISSING first: a missing cell's pointer leads to no value of its own.
    const char* at(int64_t row, int col) const { return text.data() + begin[std::size_t(row * columns + col)]; }
    uint32_t size_at(int64_t row, int col) const { return size[std::size_t(row * columns + col)]; }
};

// Splits `data` into records of fields as the engine's reader splits it
// (quote and escape '"'), by the syntax every pass over a file follows, or
// false when anything in it is read otherwise there or not read at all.
bool split_records(const QByteArray& data, const WideRead& rd, Cells* out)
{
    // The scan compares single bytes, so the delimiter must be one ASCII byte; the bytes of longer
    // UTF-8 characters are all 0x80 or above and are never taken for it.
    if (rd.delimiter.unicode() >= 0x80 || rd.delimiter == QLatin1Char('"') || rd.delimiter == QLatin1Char('\r')
        || rd.delimiter == QLatin1Char('\n'))
        return false;
    const char delim = char(rd.delimiter.unicode());
    const QByteArray nl = rd.new_line.toLatin1();
    const char* p = data.constData();
    const std::size_t n = std::size_t(data.size());
    // A UTF-8 byte order mark is stepped over, or it would become part of the first field.
    std::size_t i = n >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    const int columns = rd.names.size();
    out->columns = columns;
    out->text.reserve(n);
    bool header = rd.header;
    // The fields of the record being read, kept apart from `out` until the record is accepted.
    // Their text goes straight into out->text.
    std::vector<uint32_t> begin, size;
    std::size_t record_start = i, value_begin = 0;
    // A field is whatever was added to the text since the field before it ended, so two delimiters
    // in a row give an empty value, not a missing one.
    const auto end_field = [&] {
        begin.push_back(uint32_t(value_begin));
        size.push_back(uint32_t(out->text.size() - value_begin));
        value_begin = out->text.size();
    };
    enum class Next { ON, STOP, REFUSE };
    // The record that ends before `end`.
    const auto end_record = [&](std::size_t end) {
        end_field();
        const std::size_t start = record_start;
        record_start = end;
        if (end - start > std::size_t(MAX_RECORD_BYTES))
            return Next::REFUSE;
        // An empty line, or one of blanks only, is skipped or read otherwise.
        if (begin.size() == 1) {
            // In a one-column file this test meets every record, so a single blank or empty value
            // there, even a quoted one, refuses the file.
            const char* v = out->text.data() + begin[0];
            if (std::all_of(v, v + size[0], [](char c) { return c == ' ' || c == '\t'; }))
                return Next::REFUSE;
        }
        const auto fields = int(begin.size());
        const auto next = [&](Next n) {
            begin.clear();
            size.clear();
            return n;
        };
        if (header) {
            header = false;
            if (fields != columns)
                return Next::REFUSE;
            // The header's text is dropped, as the names come from rd.names. value_begin must go
            // back to 0 with it, or the next field's size would wrap around.
            out->text.resize(0);
            value_begin = 0;
            return next(Next::ON);
        }
        if (fields > columns)
            return Next::REFUSE; // the engine reports the row
        // Tested once a further record has been read: with a limit of 2, the third data record
        // stops the scan and nothing after it is looked at.
        if (rd.limit >= 0 && out->rows >= rd.limit)
            return Next::STOP;
        // The row about to be added is counted: with 1000 columns, 4194 rows make 4194000 cells
        // and are within the 4194304 allowed, while a 4195th row is refused.
        if ((out->rows + 1) * columns > WIDE_IN_MEMORY_CELLS || out->text.size() >= Cells::MISSING)
            return Next::REFUSE;
        out->begin.insert(out->begin.end(), begin.begin(), begin.end());
        out->size.insert(out->size.end(), size.begin(), size.end());
        for (int c = fields; c < columns; ++c) { // missing fields at the end are missing values
            out->begin.push_back(0);
            out->size.push_back(Cells::MISSING);
        }
        ++out->rows;
        return next(Next::ON);
    };
    Syntax<char> syntax(delim);
    for (; i < n; ++i) {
        const char c = p[i];
        switch (syntax.step(c)) {
        case Token::TEXT:
            if (c == '"')
                return false; // a quote in an unquoted field
            out->text += c;
            break;
        case Token::ESCAPED_QUOTE: out->text += '"'; break;
        case Token::LINE_BREAK: out->text += c; break;
        case Token::LF_OF_CRLF:
            if (syntax.state() != SyntaxState::QUOTED)
                return false; // a "\n" after a "\r" line end reads as a line of its own
            out->text += c;
            break;
        case Token::OPEN_QUOTE:
        case Token::QUOTE: break;
        case Token::AFTER_QUOTE: return false; // text after a closing quote
        case Token::DELIMITER: end_field(); break;
        case Token::RECORD_END: {
            // Each line end must be the one given in rd.new_line. When that is empty, the file is
            // said to have one line and a record end of any sort refuses it.
            if (nl.isEmpty() || n - i < std::size_t(nl.size())
                || std::memcmp(p + i, nl.constData(), std::size_t(nl.size())) != 0)
                return false;
            if (nl.size() == 2)
                syntax.step(p[++i]); // the "\n" of the "\r\n"
            const Next next = end_record(i + 1);
            if (next == Next::REFUSE)
                return false;
            if (next == Next::STOP)
                return !header;
            break;
        }
        }
    }
    if (syntax.state() == SyntaxState::QUOTED)
        return false; // a quote left open
    // Closes a last record that has no line end. After a final line end record_start equals n, so
    // no empty row is added.
    if (record_start < n && end_record(n) == Next::REFUSE)
        return false;
    return !header; // a file without its header is read by the engine
}

// A column's values typed, kept for the row source.
struct TypedColumn {
    // At most one of the vectors is filled, by kind, with an entry for every row, missing ones
    // included, so that fill can index it by row. Varchar fills none: its text stays in Cells.
    duck::ColumnKind kind = duck::ColumnKind::Varchar;
    std::vector<int64_t> ints;   // Int64, UInt64 (as its bits)
    std::vector<double> numbers; // Double
    std::vector<char> bools;     // Boolean
};

// Held by shared pointer in the row source's callback, which keeps the cells and columns alive
// after read_in_memory returns.
struct WideData {
    Cells cells;
    std::vector<TypedColumn> columns;
};

// Types column `c` as the engine's reader would, or false when unsure.
bool type_column(const Cells& cells, int c, TypedColumn* col)
{
    const int64_t rows = cells.rows;
    std::vector<TextValue> values(static_cast<std::size_t>(rows));
    int64_t present = 0, ints = 0, numbers = 0, bools = 0;
    bool all_int64 = true, all_uint64 = true;
    for (int64_t r = 0; r < rows; ++r) {
        // A missing cell has no say in the kind. Its row keeps a default value, which fill does
        // not copy.
        if (cells.size_at(r, c) == Cells::MISSING)
            continue;
        TextValue& v = values[std::size_t(r)];
        v = classify_text(cells.at(r, c), cells.size_at(r, c));
        if (v.kind == TextKind::Unsure)
            return false;
        ++present;
        // An integer counts as a number too, so 1 and 2.5 make a Double column, while 1 and true
        // fill neither count and stay text.
        ints += v.kind == TextKind::Int;
        numbers += v.kind == TextKind::Int || v.kind == TextKind::Number;
        bools += v.kind == TextKind::Bool;
        all_int64 = all_int64 && v.fits_int64;
        all_uint64 = all_uint64 && v.fits_uint64;
    }
    if (present == 0) {
        col->kind = rows == 0 ? duck::ColumnKind::Varchar : duck::ColumnKind::Double;
        col->numbers.assign(std::size_t(rows), 0);
        return true;
    }
    // Int64 is preferred when both fit. UInt64 needs every value to fit it, so a column that fits
    // neither as a whole goes on to the text branch.
    if (ints == present && (all_int64 || all_uint64)) {
        col->kind = all_int64 ? duck::ColumnKind::Int64 : duck::ColumnKind::UInt64;
        col->ints.resize(std::size_t(rows));
        for (int64_t r = 0; r < rows; ++r)
            col->ints[std::size_t(r)] = all_int64 ? values[std::size_t(r)].i : int64_t(values[std::size_t(r)].u);
    } else if (ints == present) {
        col->kind = duck::ColumnKind::Varchar; // integers beyond 64 bits stay text
    } else if (numbers == present) {
        col->kind = duck::ColumnKind::Double;
        col->numbers.resize(std::size_t(rows));
        for (int64_t r = 0; r < rows; ++r)
            col->numbers[std::size_t(r)] = values[std::size_t(r)].d;
    } else if (bools == present) {
        col->kind = duck::ColumnKind::Boolean;
        col->bools.resize(std::size_t(rows));
        for (int64_t r = 0; r < rows; ++r)
            col->bools[std::size_t(r)] = values[std::size_t(r)].b;
    } else {
        col->kind = duck::ColumnKind::Varchar;
    }
    return true;
}

// Copies `rows` rows, starting at row `begin` of the data, to rows 0 and up of the chunk, one
// column after another.
void fill(const WideData& data, duck::SourceChunk& chunk, int64_t begin, int64_t rows)
{
    const Cells& cells = data.cells;
    for (int c = 0; c < cells.columns; ++c) {
        const TypedColumn& col = data.columns[std::size_t(c)];
        void* out = col.kind == duck::ColumnKind::Varchar ? nullptr : chunk.data(c);
        for (int64_t r = 0; r < rows; ++r) {
            const int64_t row = begin + r;
            if (cells.size_at(row, c) == Cells::MISSING) {
                chunk.set_missing(c, r);
                continue;
            }
            switch (col.kind) {
            case duck::ColumnKind::Int64:
            case duck::ColumnKind::UInt64: static_cast<int64_t*>(out)[r] = col.ints[std::size_t(row)]; break;
            case duck::ColumnKind::Double: static_cast<double*>(out)[r] = col.numbers[std::size_t(row)]; break;
            case duck::ColumnKind::Boolean: static_cast<bool*>(out)[r] = col.bools[std::size_t(row)] != 0; break;
            default: chunk.set_text(c, r, cells.at(row, c), cells.size_at(row, c)); break;
            }
        }
    }
}

} // namespace

DataFramePtr read_in_memory(const WideRead& rd)
{
    QFile f(rd.path);
    // The size limit is 16 bytes for each allowed cell, 64 MiB in all. It bounds what readAll
    // loads and keeps the text offsets well within 32 bits.
    if (rd.names.isEmpty() || !f.open(QIODevice::ReadOnly) || f.size() > WIDE_IN_MEMORY_CELLS * 16)
        return nullptr;
    const QByteArray bytes = f.readAll();
    auto data = std::make_shared<WideData>();
    if (!split_records(bytes, rd, &data->cells))
        return nullptr;
    Cells& cells = data->cells;
    // Missing words are missing, quoted or not.
    std::vector<QByteArray> words;
    for (const QString& w : rd.missing_words)
        words.push_back(w.toUtf8());
    // Whole values are compared byte for byte, so case and blanks count. Marking a cell changes
    // its size alone; the text stays in the buffer.
    for (std::size_t k = 0; k < cells.size.size(); ++k) {
        const uint32_t n = cells.size[k];
        if (n == Cells::MISSING)
            continue;
        const char* v = cells.text.data() + cells.begin[k];
        for (const QByteArray& w : words)
            if (uint32_t(w.size()) == n && std::memcmp(v, w.constData(), n) == 0) {
                cells.size[k] = Cells::MISSING;
                break;
            }
    }
    data->columns.resize(std::size_t(cells.columns));
    std::vector<duck::SourceColumn> kinds;
    for (int c = 0; c < cells.columns; ++c) {
        // One unsure column gives the whole file back to the engine.
        if (!type_column(cells, c, &data->columns[std::size_t(c)]))
            return nullptr;
        kinds.push_back({data->columns[std::size_t(c)].kind});
    }
    const int64_t rows = cells.rows;
    auto source = std::make_shared<duck::RowSource>(
        std::move(kinds), rows,
        [data](duck::SourceChunk& chunk, int64_t begin, int64_t n) { fill(*data, chunk, begin, n); }, true);
    return DataFrame::over_source(std::move(source), rd.names, rows);
}

} // namespace lumivorexcore::csv
