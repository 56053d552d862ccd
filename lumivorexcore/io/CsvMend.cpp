#include "lumivorexcore/io/CsvMend.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/io/CsvSyntax.h"
#include "lumivorexcore/io/CsvValue.h"
#include "lumivorexcore/result/Err.h"

#include <QFile>

#include <map>
#include <optional>
#include <string>

namespace lumivorexcore::file_read {

namespace {

// A field of a record as pandas reads it.
struct Field {
    std::string value;
    bool odd = false; // a quote after the blanks that start it, or text after its closing quote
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
    char buf[65536];
    for (;;) {
        const qint64 got = f.read(buf, sizeof buf);
        if (got < 0)
            throw LVXException(QStringLiteral("Cannot read %1: %2").arg(f.fileName(), f.errorString()));
        if (got == 0)
            return fields;
        for (qint64 i = 0; i < got; ++i) {
            const char c = buf[i];
            Field& field = fields.back();
            const SyntaxState before = syntax.state();
            const Token t = syntax.step(c);
            field.quotes += c == '"';
            switch (t) {
            case Token::TEXT:
                field.odd = field.odd || (c == '"' && before == SyntaxState::UNQUOTED && leading_blanks);
                leading_blanks = leading_blanks && (c == ' ' || c == '\t') && c != delimiter;
                field.value += c;
                break;
            case Token::AFTER_QUOTE:
                field.odd = true;
                field.value += c;
                break;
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

// One mended cell: its row and its value, missing when absent.
struct Mend {
    int64_t row = 0;
    std::optional<std::string> value;
};

// The SQL of column `col` of `read` (aliased s) with `mends` in place; empty
// when they change its type. Such fields hold a quote (DuckDB refuses text
// after a closing quote): a text column alone takes them as they are, while
// a column of numbers or booleans becomes text, its values as written, which
// only its text gives.
QString mended_column(const DataFramePtr& read, int col, const std::vector<Mend>& mends)
{
    if (read->dtype(col) != dtype::OBJECT)
        return {};
    QStringList cases;
    for (const Mend& m : mends) {
        // A value that is not text may be what kept the column from being
        // of numbers or booleans.
        if (!m.value || csv::classify_text(m.value->data(), m.value->size()).kind != csv::TextKind::Text)
            return {};
        cases << QStringLiteral("WHEN %1 THEN %2").arg(m.row).arg(qlit(QString::fromStdString(*m.value)));
    }
    return QStringLiteral("CASE s.rowid %1 ELSE s.%2 END").arg(cases.join(QLatin1Char(' ')), read->column_sql(col));
}

} // namespace

DataFramePtr mend_odd_records(const DataFramePtr& read, const QString& path, const CsvPlan& plan,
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
            const bool missing = na_words().contains(QString::fromStdString(field.value));
            by_column[int(k)].push_back({row, missing ? std::nullopt : std::optional<std::string>(field.value)});
        }
    }
    if (by_column.empty())
        return read;
    QStringList exprs;
    std::vector<int> reads, layout;
    for (int c = 0; c < read->column_count(); ++c)
        layout.push_back(c);
    for (const auto& [col, mends] : by_column) {
        const QString e = mended_column(read, col, mends);
        if (e.isEmpty())
            return nullptr;
        exprs << e;
        reads.push_back(col);
        layout[std::size_t(col)] = -int(exprs.size());
    }
    return read->with_computed_columns(exprs, {}, reads, layout, read->columns(), false);
}

} // namespace lumivorexcore::file_read
