#include "lumivorexcore/io/CsvMend.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/io/CsvSyntax.h"
#include "lumivorexcore/io/CsvValue.h"
#include "lumivorexcore/result/Err.h"

#include <QFile>

#include <algorithm>
#include <map>
#include <string>

namespace lumivorexcore::file_read {

namespace {

// A field of a record as pandas reads it.
struct Field {
    std::string value;
    bool odd = false; // one DuckDB reads otherwise (csv::makes_field_odd)
    int quotes = 0;   // quotes among its bytes
};

// The fields of the record that starts at byte `offset` of `f`, split on
// `delimiter`.
std::vector<Field> read_record(QFile& f, int64_t offset, char delimiter)
{
    if (!f.seek(offset))
        throw LVXException(QStringLiteral("Cannot read %1: %2").arg(f.fileName(), f.errorString()));
    using csv::SyntaxState;
    using csv::Token;
    csv::Syntax<char> syntax(delimiter);
    std::vector<Field> fields(1);
    bool leading_blanks = true; // the field so far holds blanks alone
    // Bytes that are text to a quoted field, and to an unquoted one, and
    // change nothing but its value: they go over in runs.
    bool quoted_plain[256], unquoted_plain[256];
    for (int b = 0; b < 256; ++b) {
        quoted_plain[b] = b != '"' && b != '\n' && b != '\r';
        unquoted_plain[b] = quoted_plain[b] && b != static_cast<unsigned char>(delimiter);
    }
    char buf[65536];
    for (;;) {
        const qint64 got = f.read(buf, sizeof buf);
        if (got < 0)
            throw LVXException(QStringLiteral("Cannot read %1: %2").arg(f.fileName(), f.errorString()));
        if (got == 0)
            return fields;
        for (qint64 i = 0; i < got; ++i) {
            const SyntaxState state = syntax.state();
            if (state == SyntaxState::QUOTED || (state == SyntaxState::UNQUOTED && !leading_blanks)) {
                const bool* plain = state == SyntaxState::QUOTED ? quoted_plain : unquoted_plain;
                qint64 j = i;
                while (j < got && plain[static_cast<unsigned char>(buf[j])])
                    ++j;
                if (j > i) {
                    fields.back().value.append(buf + i, std::size_t(j - i));
                    syntax.skipped(buf[j - 1]);
                    i = j - 1;
                    continue;
                }
            }
            const char c = buf[i];
            Field& field = fields.back();
            const SyntaxState before = syntax.state();
            const Token t = syntax.step(c);
            field.quotes += c == '"';
            field.odd = field.odd || csv::makes_field_odd(before, t, c, [&] { return leading_blanks; });
            switch (t) {
            case Token::TEXT:
                leading_blanks = leading_blanks && csv::is_blank(c, delimiter);
                field.value += c;
                break;
            case Token::AFTER_QUOTE:
            case Token::ESCAPED_QUOTE:
            case Token::LINE_BREAK: field.value += c; break;
            case Token::LF_OF_CRLF:
                if (syntax.state() == SyntaxState::QUOTED)
                    field.value += c;
                break;
            case Token::OPEN_QUOTE:
            case Token::QUOTE: leading_blanks = false; break;
            case Token::DELIMITER:
                fields.emplace_back();
                leading_blanks = true;
                break;
            case Token::RECORD_END: return fields;
            }
        }
    }
}

// One mended cell: its row and its value.
struct Mend {
    int64_t row = 0;
    QString value;
    bool text = false; // a value a column of numbers or booleans does not take, not a missing one
};

// The mends a search over the rows of a mended column ends in a CASE of.
constexpr std::size_t MENDS_PER_CASE = 8;

// Column `column` (an SQL expression over the frame's table aliased s) with
// mends[lo, hi) (in ascending rows) in place, their values bound to
// `params`: a search over the rows, so that a row takes a few comparisons
// however many the mends.
QString mended_expr(const QString& column, const std::vector<Mend>& mends, std::size_t lo, std::size_t hi,
                    std::vector<CellValue>* params)
{
    if (hi - lo <= MENDS_PER_CASE) {
        QString e = QStringLiteral("CASE s.rowid");
        for (std::size_t k = lo; k < hi; ++k) {
            params->push_back(mends[k].value);
            e += QStringLiteral(" WHEN %1 THEN $%2").arg(mends[k].row).arg(params->size());
        }
        return e + QStringLiteral(" ELSE ") + column + QStringLiteral(" END");
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    const QString below = mended_expr(column, mends, lo, mid, params);
    return QStringLiteral("CASE WHEN s.rowid < %1 THEN %2 ELSE %3 END")
        .arg(QString::number(mends[mid].row), below, mended_expr(column, mends, mid, hi, params));
}

// Whether `mends` can go into column `col` of `read` as they are. Such
// fields hold a quote (DuckDB refuses text after a closing quote): a text
// column alone takes them as they are, while a column of numbers or
// booleans becomes text, its values as written, which only its text gives.
bool mendable(const DataFramePtr& read, int col, const std::vector<Mend>& mends)
{
    if (read->dtype(col) != dtype::OBJECT)
        return false;
    // A value that is not text (a missing one included) may be what kept
    // the column from being of numbers or booleans.
    return std::all_of(mends.begin(), mends.end(), [](const Mend& m) { return m.text; });
}

} // namespace

DataFramePtr mend_odd_records(DataFramePtr&& read, const QString& path, const CsvPlan& plan,
                              const std::vector<csv::OddRecord>& odd, int64_t records, int64_t limit)
{
    const int64_t header = plan.header ? 1 : 0;
    int64_t rows = std::max<int64_t>(records - header, 0);
    if (limit >= 0)
        rows = std::min(rows, limit);
    if (!read || read->row_count() != rows)
        return nullptr;
    // The records are split here byte by byte: a delimiter of several bytes
    // takes the rewritten copy.
    if (plan.delimiter.unicode() >= 0x80)
        return nullptr;
    const char delimiter = char(plan.delimiter.unicode());
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw LVXException(QStringLiteral("Cannot open %1: %2").arg(path, f.errorString()));
    std::map<int, std::vector<Mend>> by_column;
    int64_t value_bytes = 0;
    for (const csv::OddRecord& r : odd) {
        const int64_t row = r.record - header;
        if (row < 0 || row >= rows)
            continue; // the header: the names are read as pandas reads them
        const std::vector<Field> fields = read_record(f, r.offset, delimiter);
        for (std::size_t k = 0; k < fields.size(); ++k) {
            const Field& field = fields[k];
            if (!field.odd)
                continue;
            // An odd number of quotes may have DuckDB read on past the
            // field's end: the rows may not be the records.
            if (field.quotes % 2 != 0 || int(k) >= read->column_count())
                return nullptr;
            value_bytes += int64_t(field.value.size());
            if (value_bytes > MAX_MENDED_BYTES)
                return nullptr;
            QString value = QString::fromStdString(field.value);
            const bool text = !na_words().contains(value)
                              && csv::classify_text(field.value.data(), field.value.size()).kind == csv::TextKind::Text;
            by_column[int(k)].push_back({row, std::move(value), text});
        }
    }
    if (by_column.empty())
        return read;
    // The mended values are stored once: in the read's own table where it
    // holds them, else in a table of the frame's columns made once.
    QStringList exprs, rows_mended;
    std::vector<CellValue> params;
    std::vector<int> cols;
    for (auto& [col, mends] : by_column) {
        if (!mendable(read, col, mends))
            return nullptr;
        exprs << mended_expr(QStringLiteral("s.") + read->column_sql(col), mends, 0, mends.size(), &params);
        for (const Mend& m : mends)
            rows_mended << QString::number(m.row);
        mends.clear();
        cols.push_back(col);
    }
    rows_mended.removeDuplicates();
    const QString rows_sql = QStringLiteral("s.rowid IN (%1)").arg(rows_mended.join(QStringLiteral(", ")));
    if (DataFramePtr set = DataFrame::with_cells_set(std::move(read), cols, exprs, rows_sql, params))
        return set;
    QStringList select;
    for (int c = 0; c < read->column_count(); ++c) {
        const auto at = std::find(cols.begin(), cols.end(), c);
        select << (at == cols.end() ? QStringLiteral("s.") + read->column_sql(c) : exprs[int(at - cols.begin())]);
    }
    return DataFrame::from_query(
        QStringLiteral("SELECT %1 FROM %2 AS s").arg(select.join(QStringLiteral(", ")), read->table_sql()), params,
        read->columns());
}

} // namespace lumivorexcore::file_read
