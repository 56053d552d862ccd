#include "lumivorexcore/io/ReadSupport.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/frame/NumberFunctions.h"
#include "lumivorexcore/io/CsvScan.h"
#include "lumivorexcore/io/CsvValue.h"
#include "lumivorexcore/io/WideCsv.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>

namespace lumivorexcore::file_read {

using duck::Connection;

namespace {

// The sentence of a DuckDB CSV error that says what is wrong: the last line
// after the quoted original line (which may itself span lines) and before
// the list of possible fixes or of the reader's options.
QString csv_reason(const QString& duck_msg)
{
    const QStringList lines = duck_msg.split(QLatin1Char('\n'));
    int first = 0;
    while (first < lines.size() && !lines[first].startsWith(QLatin1String("Original Line:")))
        ++first;
    if (first == lines.size())
        return {};
    int end = first + 1;
    while (end < lines.size() && !lines[end].startsWith(QLatin1String("Possible fixes"))
           && !lines[end].startsWith(QLatin1String("  file = ")))
        ++end;
    for (int i = end - 1; i > first; --i) {
        const QString l = lines[i].trimmed();
        if (!l.isEmpty())
            return l;
    }
    return {};
}

// pandas' default words for a missing value.
const QStringList& na_words()
{
    static const QStringList words{"",     "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN",
                                   "-nan", "1.#IND", "1.#QNAN", "<NA>", "N/A",     "NA",       "NULL",
                                   "NaN",  "n/a",  "nan",     "null"};
    return words;
}

// --- CSV ---------------------------------------------------------------------

struct CsvPlan {
    QChar delimiter;
    bool header = true;
    int skip_lines = 0;     // blank lines before the first record
    QStringList names;      // column names, made unique
    bool latin1 = false;
    bool parallel = true;
    QString new_line;       // the file's line end ("\r\n", "\n" or "\r"); empty: none found
};

// Turns the parallel scanner of `plan` off when DuckDB refused it for the
// file (`message`, its error), so that the read can run again; false when
// the failure was another.
bool drop_parallel_scanner(CsvPlan& plan, const QString& message)
{
    if (!plan.parallel || !message.contains(QLatin1String("parallel scanner does not support")))
        return false;
    plan.parallel = false;
    return true;
}

// The file as DuckDB reads it: columns c0, c1... as text, or in `types`
// (one SQL type per column) when given.
QString csv_source(const DuckPath& path, const CsvPlan& plan, const QStringList& types = {})
{
    // In a file of one column DuckDB reads a blank line as an empty value, a
    // missing one when "" is a missing word. Left out of the words, "" makes
    // DuckDB skip blank lines; an empty value (a quoted "") is made missing
    // afterwards.
    const bool single = plan.names.size() == 1;
    QStringList nulls, columns;
    for (const QString& w : na_words())
        if (!single || !w.isEmpty())
            nulls << qlit(w);
    for (int i = 0; i < plan.names.size(); ++i)
        columns << QStringLiteral("%1: %2").arg(qlit(QStringLiteral("c%1").arg(i)),
                                                qlit(types.isEmpty() ? QStringLiteral("VARCHAR") : types.value(i)));
    // Every scanning thread reads ahead a buffer, which must hold a whole
    // record (DuckDB's longest is 2 MiB). Buffers smaller than DuckDB's
    // default cut the memory and time of a read; below 8 MiB the batches of
    // rows get too small for DuckDB to store the table compressed.
    const QString source =
        QStringLiteral("read_csv(%1, delim=%2, quote='\"', escape='\"', header=%3, skip=%4, auto_detect=false, "
                       "null_padding=true, nullstr=[%5], columns={%6}, encoding=%7, "
                       "parallel=%8, buffer_size=8388608, hive_partitioning=false)")
            .arg(path.literal(), qlit(plan.delimiter), plan.header ? QStringLiteral("true") : QStringLiteral("false"),
                 QString::number(plan.skip_lines), nulls.join(QStringLiteral(", ")), columns.join(QStringLiteral(", ")),
                 plan.latin1 ? QStringLiteral("'latin-1'") : QStringLiteral("'utf-8'"),
                 plan.parallel ? QStringLiteral("true") : QStringLiteral("false"));
    // The line end is said outright: DuckDB takes it from the first line
    // break it meets, one inside a quoted header included, and then read no
    // rows of a file of CRLF line ends.
    QString read = source;
    if (!plan.new_line.isEmpty()) {
        QString escaped = plan.new_line;
        escaped.replace(QLatin1Char('\r'), QLatin1String("\\r")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
        read.insert(read.size() - 1, QStringLiteral(", new_line='") + escaped + QLatin1Char('\''));
    }
    // A typed column takes no "": such a value fails the typed read, and the
    // file is then read as text.
    if (single && (types.isEmpty() || types.first() == QLatin1String("VARCHAR")))
        return QStringLiteral("(SELECT nullif(c0, '') AS c0 FROM %1)").arg(read);
    return read;
}

// True, in SQL, when the text `c` is an integer as pandas reads one: digits
// with an optional sign, blanks around.
QString int_test(const QString& c) { return QStringLiteral("lvx_is_int(%1)").arg(c); }

// True, in SQL, when the text `c` is a number as pandas reads one: what
// DuckDB casts to a double, blanks around it allowed, but no "_" (DuckDB takes
// "1_000") and nothing infinite or not a number but pandas' words for
// infinity (DuckDB also takes "NAN", " inf" and "1e999"). The words are a
// pattern, not an IN list: DuckDB plans a list of five or more constants as
// a join, and a statement holding a join fills its table out of row order.
QString number_test(const QString& c)
{
    const QString d = QStringLiteral("TRY_CAST(trim(%1, ' \t') AS DOUBLE)").arg(c);
    return QStringLiteral("(%1 IS NOT NULL AND strpos(%2, '_') = 0 AND (isfinite(%1) OR regexp_full_match(%2, "
                          "'[+-]?inf(inity)?', 'i')))")
        .arg(d, c);
}

// The six counts of csv_value_stats over the text values `c`.
QStringList csv_value_counts(const QString& c)
{
    const QString t = QStringLiteral("trim(%1, ' \t')").arg(c);
    // DuckDB's casts take a few forms pandas does not ("1_000", and "1.5" as
    // an integer): the integer test is a pattern. The cast counts matter
    // only when every value passed the integer test.
    return {QStringLiteral("count(%1)").arg(c),
            QStringLiteral("count(*) FILTER (WHERE %1)").arg(int_test(c)),
            QStringLiteral("count(*) FILTER (WHERE %1)").arg(number_test(c)),
            QStringLiteral("count(*) FILTER (WHERE lower(%1) IN ('true', 'false'))").arg(c),
            QStringLiteral("count(%1) - count(TRY_CAST(%2 AS BIGINT))").arg(c, t),
            QStringLiteral("count(%1) - count(TRY_CAST(%2 AS UBIGINT))").arg(c, t)};
}

// The counts of csv_value_stats of the text values `columns` (SQL over
// `from`) in one statement: the values of all columns as rows of one column,
// counted by column; its cost follows the number of values.
std::vector<int64_t> unpivot_value_stats(const QStringList& columns, const QString& from)
{
    QStringList picked, keys;
    for (int k = 0; k < columns.size(); ++k) {
        keys << QStringLiteral("k%1").arg(k);
        picked << columns[k] + QStringLiteral(" AS ") + keys.last();
    }
    const QString sql = QStringLiteral("SELECT CAST(substr(k, 2) AS BIGINT) AS k, %1 FROM (UNPIVOT (SELECT %2 FROM "
                                       "%3) ON %4 INTO NAME k VALUE v) GROUP BY k")
                            .arg(csv_value_counts(QStringLiteral("v")).join(QStringLiteral(", ")),
                                 picked.join(QStringLiteral(", ")), from, keys.join(QStringLiteral(", ")));
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r = con->execute(sql, &q);
    if (r.error)
        throw LVXException(QStringLiteral("Cannot infer the column types: ") + r.details.value_or(r.msg));
    // A column without values has no group: all its counts are 0.
    std::vector<int64_t> out(std::size_t(columns.size()) * 6, 0);
    for (int64_t row = 0; row < q.row_count(); ++row) {
        const std::size_t k = std::size_t(std::get<int64_t>(q.value(0, row)));
        for (int j = 0; j < 6; ++j)
            out[k * 6 + std::size_t(j)] = std::get<int64_t>(q.value(j + 1, row));
    }
    return out;
}

// Hands each value of the text columns `cols` of `frame`, over the rows
// `where` keeps, to `take(k, value)`, k being the column's position in
// `cols`; missing values are skipped. A column is read no further once
// `take` gives false for it. Per column: true when it is text and `take`
// took every value; all false when the statement fails.
std::vector<char> take_text_values(const DataFramePtr& frame, const std::vector<int>& cols, const QString& where,
                                   const std::function<bool(std::size_t, std::string_view)>& take)
{
    std::vector<char> taken(cols.size(), 1);
    if (cols.empty())
        return taken;
    QStringList picked;
    for (int c : cols)
        picked << frame->column_sql(c);
    auto con = FrameStore::instance().connection();
    const OPResult r = con->stream(
        QStringLiteral("SELECT %1 FROM %2%3").arg(picked.join(QStringLiteral(", ")), frame->table_sql(), where), {},
        [&](const duck::Chunk& chunk) {
            for (int k = 0; k < chunk.column_count(); ++k) {
                char& ok = taken[std::size_t(k)];
                ok = ok && chunk.kind(k) == duck::ColumnKind::Varchar;
                const uint64_t* valid = chunk.validity(k);
                for (int64_t row = 0; row < chunk.rows() && ok; ++row)
                    if (!valid || ((valid[row >> 6] >> (row & 63)) & 1))
                        ok = take(std::size_t(k), chunk.text(k, row));
            }
        });
    if (r.error)
        std::fill(taken.begin(), taken.end(), 0);
    return taken;
}

// The counts of csv_value_stats of the text columns `cols` of `raw` over the
// rows `where` keeps, counted value by value here; the two cast counts are
// exact when every value is an integer, as their readers need. `unsure`
// gets the positions in `cols` of the columns left to the engine: not text,
// or holding a value the engine's casts read in a way of their own.
std::vector<int64_t> counted_value_stats(const DataFramePtr& raw, const std::vector<int>& cols, const QString& where,
                                         std::vector<int>* unsure)
{
    std::vector<int64_t> out(cols.size() * 6, 0);
    const std::vector<char> sure = take_text_values(raw, cols, where, [&](std::size_t k, std::string_view v) {
        const csv::TextValue t = csv::classify_text(v.data(), v.size());
        const bool integer = t.kind == csv::TextKind::Int;
        int64_t* s = &out[k * 6];
        ++s[0];
        s[1] += integer;
        s[2] += integer || t.kind == csv::TextKind::Number;
        s[3] += t.kind == csv::TextKind::Bool;
        s[4] += !(integer && t.fits_int64);
        s[5] += !(integer && t.fits_uint64);
        return t.kind != csv::TextKind::Unsure;
    });
    unsure->clear();
    for (std::size_t k = 0; k < cols.size(); ++k)
        if (!sure[k])
            unsure->push_back(int(k));
    return out;
}

// Counts, for text columns of `raw`, what their values look like: present,
// integer, number, boolean, beyond int64, beyond uint64 (six per column).
std::vector<int64_t> csv_value_stats(const DataFramePtr& raw, const std::vector<int>& cols, int64_t first_rows)
{
    std::vector<int64_t> out;
    out.reserve(cols.size() * 6);
    const QString where = first_rows >= 0 ? QStringLiteral(" WHERE rowid < %1").arg(first_rows) : QString();
    // Up to some rows, counted here; the columns left unsure in one statement.
    constexpr int64_t UNPIVOT_ROWS = 20000;
    const int64_t rows = first_rows >= 0 ? std::min(first_rows, raw->row_count()) : raw->row_count();
    if (rows <= UNPIVOT_ROWS && !cols.empty()) {
        std::vector<int> unsure;
        out = counted_value_stats(raw, cols, where, &unsure);
        if (unsure.empty())
            return out;
        QStringList picked;
        for (int k : unsure)
            picked << raw->column_sql(cols[std::size_t(k)]);
        const std::vector<int64_t> engine = unpivot_value_stats(picked, raw->table_sql() + where);
        for (std::size_t j = 0; j < unsure.size(); ++j)
            std::copy(engine.begin() + std::ptrdiff_t(j * 6), engine.begin() + std::ptrdiff_t(j * 6 + 6),
                      out.begin() + std::ptrdiff_t(std::size_t(unsure[j]) * 6));
        return out;
    }
    // Over many rows, a few columns per statement: DuckDB's cost of one
    // statement with thousands of filtered aggregates grows far faster than
    // their number (800 columns in one statement: 7 GB and most of a minute).
    constexpr std::size_t BATCH = 16;
    auto con = FrameStore::instance().connection();
    for (std::size_t first = 0; first < cols.size(); first += BATCH) {
        QStringList stats;
        for (std::size_t k = first; k < std::min(cols.size(), first + BATCH); ++k)
            stats << csv_value_counts(raw->column_sql(cols[k]));
        duck::QueryResult q;
        const QString sql =
            QStringLiteral("SELECT %1 FROM %2%3").arg(stats.join(QStringLiteral(", ")), raw->table_sql(), where);
        const OPResult r = con->execute(sql, &q);
        if (r.error)
            throw LVXException(QStringLiteral("Cannot infer the column types: ") + r.details.value_or(r.msg));
        for (int k = 0; k < q.column_count(); ++k)
            out.push_back(std::get<int64_t>(q.value(k, 0)));
    }
    return out;
}

// The SQL of the text columns `cols` (over `rows` rows) typed by their value
// counts `st` (csv_value_stats of every column): int64, uint64, float64, bool
// or object as pandas would infer it.
QStringList typed_columns(const QStringList& cols, const std::vector<int64_t>& st, int64_t rows)
{
    QStringList exprs;
    for (int i = 0; i < cols.size(); ++i) {
        const int64_t* s = &st[std::size_t(i) * 6];
        const QString& c = cols[i];
        const QString t = QStringLiteral("trim(%1, ' \t')").arg(c);
        const int64_t present = s[0];
        QString e;
        if (present == 0)
            e = rows == 0 ? c : QStringLiteral("CAST(NULL AS DOUBLE)");
        else if (s[1] == present && s[4] == 0)
            e = QStringLiteral("CAST(%1 AS BIGINT)").arg(t);
        else if (s[1] == present && s[5] == 0)
            e = QStringLiteral("CAST(%1 AS UBIGINT)").arg(t);
        else if (s[1] == present)
            e = c; // integers beyond 64 bits stay text, as in pandas
        else if (s[2] == present)
            e = QStringLiteral("CAST(%1 AS DOUBLE)").arg(t);
        else if (s[3] == present)
            e = QStringLiteral("lower(%1) = 'true'").arg(c);
        else
            e = c;
        exprs << e;
    }
    return exprs;
}

// The frame of `select_list` over `from`. Every column is of a kind frames
// store, and no number is NaN (pandas' NaN words are missing, other
// spellings text): stored as they come. The NaN test from_query wraps around
// each float64 column made DuckDB's optimiser compare those columns
// pairwise: a file of 16,384 columns took 20 s.
DataFramePtr typed_frame(const QStringList& select_list, const QString& from, const QStringList& names)
{
    return ordered_frame(QStringLiteral("SELECT %1 FROM %2").arg(select_list.join(QStringLiteral(", ")), from), names,
                         true);
}

// The frame of the text columns of `raw` typed by their value counts `st`.
DataFramePtr typed_from_text(const DataFramePtr& raw, const std::vector<int64_t>& st, const QStringList& names)
{
    QStringList cols;
    for (int i = 0; i < raw->column_count(); ++i)
        cols << raw->column_sql(i);
    return typed_frame(typed_columns(cols, st, raw->row_count()), raw->table_sql(), names);
}

// Builds the typed frame from the text columns of `raw`: each column becomes
// int64, uint64, float64, bool or object as pandas would infer it.
DataFramePtr type_csv_columns(const DataFramePtr& raw, const QStringList& names)
{
    const int n = raw->column_count();
    std::vector<int> all(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        all[std::size_t(i)] = i;
    // The first rows settle most text columns; only columns that still look
    // numeric or boolean are checked over every row.
    constexpr int64_t FIRST = 10000;
    std::vector<int64_t> st = csv_value_stats(raw, all, raw->row_count() > FIRST ? FIRST : -1);
    if (raw->row_count() > FIRST) {
        std::vector<int> open;
        for (int i = 0; i < n; ++i) {
            const int64_t* s = &st[std::size_t(i) * 6];
            if (s[0] == 0 || s[1] == s[0] || s[2] == s[0] || s[3] == s[0])
                open.push_back(i);
        }
        const std::vector<int64_t> full = csv_value_stats(raw, open, -1);
        for (std::size_t k = 0; k < open.size(); ++k)
            std::copy(full.begin() + std::ptrdiff_t(k * 6), full.begin() + std::ptrdiff_t(k * 6 + 6),
                      st.begin() + std::ptrdiff_t(std::size_t(open[k]) * 6));
    }
    return typed_from_text(raw, st, names);
}

// The first rows of a CSV file as text, and their value counts when there
// are HEAD_ROWS of them; null rows when the read fails. They are kept in
// memory: they are dropped once the types are settled.
struct CsvHead {
    static constexpr int64_t HEAD_ROWS = 20000;
    DataFramePtr rows;
    std::vector<int64_t> stats; // csv_value_stats of every column
};

CsvHead read_csv_head(const DuckPath& dpath, const CsvPlan& plan)
{
    const FrameStore::FileBacked in_memory(false);
    QStringList raw_names;
    for (int i = 0; i < plan.names.size(); ++i)
        raw_names << QStringLiteral("c%1").arg(i);
    // One scanning thread: the parallel scanner reads ahead a buffer per
    // thread, far more than these rows.
    CsvPlan one = plan;
    one.parallel = false;
    CsvHead head;
    try {
        head.rows = ordered_frame(
            QStringLiteral("SELECT * FROM %1 LIMIT %2").arg(csv_source(dpath, one), QString::number(CsvHead::HEAD_ROWS)),
            raw_names, false);
    } catch (const UserError&) {
        return head;
    }
    if (head.rows && head.rows->row_count() == CsvHead::HEAD_ROWS) {
        std::vector<int> all(static_cast<std::size_t>(head.rows->column_count()));
        for (std::size_t i = 0; i < all.size(); ++i)
            all[i] = int(i);
        head.stats = csv_value_stats(head.rows, all, -1);
    }
    return head;
}

// Which of the text columns `cols` of `rows` hold values, every one of them a
// date as the engine writes dates (duck::iso_date_days): such a column can
// be stored as dates and read back as the very same text.
std::vector<char> date_text_columns(const DataFramePtr& rows, const std::vector<int>& cols)
{
    std::vector<char> seen(cols.size(), 0);
    std::vector<char> dates = take_text_values(rows, cols, QString(), [&](std::size_t k, std::string_view v) {
        seen[k] = 1;
        int32_t days = 0;
        return duck::iso_date_days(v.data(), v.size(), &days);
    });
    for (std::size_t k = 0; k < cols.size(); ++k)
        dates[k] = dates[k] && seen[k];
    return dates;
}

// `stored` with its columns `as_date` (stored as dates by lvx_iso_date)
// read as the text they were read from, computed when read; null when they
// cannot be.
DataFramePtr dates_read_as_text(const DataFramePtr& stored, const std::vector<char>& as_date)
{
    QStringList exprs;
    std::vector<int> reads, layout;
    for (int i = 0; i < stored->column_count(); ++i) {
        if (as_date[std::size_t(i)]) {
            exprs << QStringLiteral("CAST(s.%1 AS VARCHAR)").arg(stored->column_sql(i));
            reads.push_back(i);
            layout.push_back(-exprs.size());
        } else {
            layout.push_back(i);
        }
    }
    if (exprs.isEmpty())
        return stored;
    return stored->with_computed_columns(exprs, {}, reads, layout, stored->columns(), false);
}

// The fast read of a CSV file: the column types are settled on its first
// rows (`head`) with the same rules as type_csv_columns, then the whole file
// is read once straight into them, each value checked on the way against the
// rule that gave its column's type (an integer column takes only optionally
// signed digits, a number column no "_", a boolean column only "true"/"false"
// in any case; a number column of a file without "_" is read as numbers). A
// value that breaks its column's rule ends the read: the caller then types
// the columns over all values. A text column whose first rows are all dates
// as the engine writes them ("2015-01-31") is stored as dates, which DuckDB
// stores far faster than text, and read back as that very text; a later
// value of another form has the file read again with such columns stored as
// text. Null when the fast read does not apply (a small file or sample, a
// column whose type the first rows leave open) or fails. `has_underscore()`:
// the file holds a "_", asked after the first rows have gone over.
// `plan.parallel` is turned off when DuckDB's parallel scanner cannot read
// the file.
DataFramePtr read_csv_typed(const DuckPath& dpath, CsvPlan& plan, int64_t limit,
                            const std::function<bool()>& has_underscore, CsvHead head,
                            const FirstRowsReceiver& on_first_rows)
{
    if (!head.rows)
        return nullptr;
    if (head.rows->row_count() < CsvHead::HEAD_ROWS)
        return type_csv_columns(head.rows, plan.names); // the whole file
    const int n = head.rows->column_count();
    const std::vector<int64_t> st = std::move(head.stats);
    for (int i = 0; i < n; ++i) {
        const int64_t* s = &st[std::size_t(i) * 6];
        if (s[0] == 0 || (s[1] == s[0] && s[4] != 0 && s[5] != 0))
            return nullptr; // type open: missing so far, or integers beyond 64 bits
    }
    if (on_first_rows) {
        // The first rows typed as the read below types them, while it runs.
        DataFramePtr first;
        try {
            const FrameStore::FileBacked in_memory(false);
            first = typed_from_text(head.rows, st, plan.names);
        } catch (const UserError&) {
        }
        if (first)
            on_first_rows(first);
    }
    // DuckDB reads numbers as pandas does but for "_" between digits: a file
    // without "_" has its number columns read as numbers directly.
    bool direct_numbers = false;
    for (int i = 0; i < n && !direct_numbers; ++i) {
        const int64_t* s = &st[std::size_t(i) * 6];
        direct_numbers = s[0] > 0 && s[1] < s[0] && s[2] == s[0];
    }
    direct_numbers = direct_numbers && !has_underscore();
    QStringList exprs, types;
    std::vector<int> text_cols;
    for (int i = 0; i < n; ++i) {
        const int64_t* s = &st[std::size_t(i) * 6];
        const QString c = QStringLiteral("c%1").arg(i);
        const QString bad = QStringLiteral("error('column %1 breaks its type')").arg(i);
        const int64_t present = s[0];
        types << (direct_numbers && s[1] < present && s[2] == present ? QStringLiteral("DOUBLE")
                                                                       : QStringLiteral("VARCHAR"));
        // DuckDB's casts skip the blanks around a value themselves; what
        // is infinite or not a number may have been a word pandas does not
        // read as a number.
        if (types.last() == QLatin1String("DOUBLE"))
            exprs << QStringLiteral("CASE WHEN %1 IS NULL OR isfinite(%1) THEN %1 ELSE %2 END").arg(c, bad);
        else if (s[1] == present)
            exprs << QStringLiteral("CASE WHEN %1 IS NULL OR %2 THEN CAST(%1 AS %3) ELSE %4 END")
                         .arg(c, int_test(c), s[4] == 0 ? QStringLiteral("BIGINT") : QStringLiteral("UBIGINT"), bad);
        else if (s[2] == present)
            exprs << QStringLiteral("CASE WHEN %1 IS NULL OR %2 THEN CAST(%1 AS DOUBLE) ELSE %3 END")
                         .arg(c, number_test(c), bad);
        else if (s[3] == present)
            exprs << QStringLiteral("CASE WHEN %1 IS NULL THEN NULL WHEN lower(%1) = 'true' THEN true "
                                    "WHEN lower(%1) = 'false' THEN false ELSE %2 END")
                         .arg(c, bad);
        else {
            exprs << c; // text: no later value can change that
            text_cols.push_back(i);
        }
    }
    std::vector<char> as_date(std::size_t(n), 0);
    const std::vector<char> dates = date_text_columns(head.rows, text_cols);
    for (std::size_t k = 0; k < text_cols.size(); ++k)
        as_date[std::size_t(text_cols[k])] = dates[k];
    head = {};
    for (int attempt = 0; attempt < 3; ++attempt) {
        QStringList select = exprs;
        for (int i = 0; i < n; ++i)
            if (as_date[std::size_t(i)])
                select[i] = QStringLiteral("lvx_iso_date(%1)").arg(exprs[i]);
        QString sql =
            QStringLiteral("SELECT %1 FROM %2").arg(select.join(QStringLiteral(", ")), csv_source(dpath, plan, types));
        if (limit >= 0)
            sql += QStringLiteral(" LIMIT %1").arg(limit);
        try {
            // Every column is of a kind frames store (or a date read back as
            // text), and no number is NaN.
            return dates_read_as_text(ordered_frame(sql, plan.names, true), as_date);
        } catch (const UserError& e) {
            const QString message = QString::fromUtf8(e.what());
            if (message.contains(QLatin1String(duck::ISO_DATE_ERROR))
                && std::find(as_date.begin(), as_date.end(), 1) != as_date.end())
                std::fill(as_date.begin(), as_date.end(), 0);
            else if (!drop_parallel_scanner(plan, message))
                return nullptr;
        }
    }
    return nullptr;
}

// A file of at least this many columns is wide: storing a table costs
// DuckDB far more per column than per value when rows are few.
constexpr int WIDE_COLUMNS = 1000;

// Whether the file is wide and small enough to be read by read_wide_csv:
// it has WIDE_COLUMNS or more, and it cannot hold many more than
// CsvHead::HEAD_ROWS rows of them (each row takes a byte per column).
bool small_wide_csv(const csv::Sample& sample, QChar delimiter, int64_t file_size)
{
    const csv::Sample parsed = csv::reparse(sample, delimiter, false);
    const int64_t columns = parsed.records.isEmpty() ? 0 : parsed.records.first().size();
    return columns >= WIDE_COLUMNS && file_size <= columns * CsvHead::HEAD_ROWS;
}

// The read of a wide file of few rows (its first `limit` when not negative):
// the values are counted and typed straight from the file, which is stored
// once, typed, as type_csv_columns would type a table of its text. Null when
// the file holds more than CsvHead::HEAD_ROWS rows (after `limit`) or the
// read fails: the caller then reads it the usual way, which reports the
// fault. `plan.parallel` is turned off when DuckDB's parallel scanner cannot
// read the file.
DataFramePtr read_wide_csv(const DuckPath& dpath, CsvPlan& plan, int64_t limit)
{
    const int n = plan.names.size();
    const int64_t most = limit >= 0 && limit <= CsvHead::HEAD_ROWS ? limit : CsvHead::HEAD_ROWS + 1;
    QStringList cols;
    for (int i = 0; i < n; ++i)
        cols << QStringLiteral("c%1").arg(i);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const QString source = csv_source(dpath, plan);
        try {
            // One more column, never missing, counts the rows.
            std::vector<int64_t> st = unpivot_value_stats(
                cols + QStringList{QStringLiteral("''")},
                QStringLiteral("(SELECT * FROM %1 LIMIT %2)").arg(source, QString::number(most)));
            const int64_t rows = st[std::size_t(n) * 6];
            if (rows > CsvHead::HEAD_ROWS)
                return nullptr;
            st.resize(std::size_t(n) * 6);
            return typed_frame(typed_columns(cols, st, rows),
                               limit < 0 ? source
                                         : QStringLiteral("(SELECT * FROM %1 LIMIT %2)").arg(source, QString::number(limit)),
                               plan.names);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const OrderNotKept&) {
            throw;
        } catch (const std::exception& e) {
            if (!drop_parallel_scanner(plan, QString::fromUtf8(e.what())))
                return nullptr;
        }
    }
    return nullptr;
}

// What went wrong in a CSV read of fields split on `delimiter`, in the
// user's terms.
ReadError csv_error(const QString& path, const QString& duck_msg, QChar delimiter)
{
    static const QRegularExpression line_re(QStringLiteral("CSV Error on Line: (\\d+)"));
    static const QRegularExpression cols_re(QStringLiteral("Expected Number of Columns: (\\d+) Found: (\\d+)"));
    const auto lm = line_re.match(duck_msg);
    const auto cm = cols_re.match(duck_msg);
    const QString name = QDir::toNativeSeparators(path);
    if (cm.hasMatch()) {
        QString where;
        if (lm.hasMatch()) {
            const int64_t line = csv::physical_line_of_record(path, lm.captured(1).toLongLong(), delimiter);
            where = QStringLiteral("line %1 ").arg(line);
        } else {
            where = QStringLiteral("a line ");
        }
        // DuckDB stops counting one field past the columns: the true count
        // is the scan's (prepare_csv_source), which reports such a row first.
        return {QStringLiteral("Could not read the file '%1': %2has more fields than the file's %3 columns.")
                    .arg(name, where, cm.captured(1)),
                duck_msg};
    }
    if (duck_msg.contains(QLatin1String("not latin-1 encoded"), Qt::CaseInsensitive))
        return {not_text_message(path), duck_msg};
    const QString reason = csv_reason(duck_msg);
    if (lm.hasMatch() && !reason.isEmpty()) {
        QString r = reason;
        r[0] = r[0].toLower();
        if (r.endsWith(QLatin1Char('.')))
            r.chop(1);
        const int64_t line = csv::physical_line_of_record(path, lm.captured(1).toLongLong(), delimiter);
        return {QStringLiteral("Could not read the file '%1': line %2: %3.").arg(name, QString::number(line), r), duck_msg};
    }
    return {QStringLiteral("Could not read the file '%1': %2").arg(name, first_line(duck_msg)), duck_msg};
}

// A quick look at a text file larger than this reads its start only.
constexpr int64_t ESTIMATE_ABOVE_BYTES = int64_t(64) << 20;
// A whole CSV file of this size or less is stored in memory, where DuckDB
// stores it in about two thirds of the time it takes to write it compressed
// to the store's database file (1,000,000 rows, 50 MB: 0.20 s against
// 0.33 s) at no higher peak.
constexpr int64_t IN_MEMORY_BYTES = int64_t(64) << 20;
// A larger file is stored in memory too while memory is free for this many
// times its size (its table, the read's buffers and the work on the frame
// after), else in the store's file.
constexpr int64_t FREE_MEMORY_PER_BYTE = 4;

// The memory the system can give without swapping (MemAvailable), in bytes;
// 0 when unknown.
int64_t available_memory()
{
    QFile f(QStringLiteral("/proc/meminfo"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').first().toLongLong() * 1024;
    return 0;
}

// Whether the whole of a CSV file of `bytes` is read into a table in memory
// rather than the store's file.
bool read_into_memory(int64_t bytes)
{
    return bytes <= IN_MEMORY_BYTES || bytes * FREE_MEMORY_PER_BYTE <= available_memory();
}

// What the file holds that its read must know of before DuckDB reads it:
// a cleaned copy to read in its place when it has lines of blanks or bytes
// that are not UTF-8 among UTF-8 text, and a note on its encoding for the
// load message. Throws UserError for a file no read can take.
struct CsvSource {
    QString path;     // the file DuckDB reads
    bool latin1 = false;
    bool has_underscore = false;
    bool rewritten = false; // `cleaned` holds other text than the file
    QString note;     // for the load message; empty when there is nothing to say
    std::unique_ptr<QTemporaryFile> cleaned;
};

// The fields the rows of a file hold, settled as pandas settles them on its
// first records (`parsed`, split on the file's delimiter).
struct CsvShape {
    bool header = true;
    int first_fields = 0;  // fields of the first record
    int index_columns = 0; // leading fields of every row that pandas makes the index

    int fields() const { return first_fields + index_columns; }
    // What sets the number of fields, for messages.
    QString limit_text() const
    {
        const QString n = QString::number(fields());
        if (!header)
            return QStringLiteral("the first line has %1").arg(n);
        if (index_columns > 0)
            return QStringLiteral("the first row after the header has %1").arg(n);
        return QStringLiteral("the header has %1").arg(n);
    }
};

CsvShape csv_shape(const csv::Sample& parsed, const ReadSpec& spec)
{
    CsvShape shape;
    if (parsed.records.isEmpty())
        return shape;
    const QStringList& first = parsed.records.first();
    switch (spec.csv.header) {
    case CsvHeader::YES: shape.header = true; break;
    case CsvHeader::NO: shape.header = false; break;
    case CsvHeader::DETECT: shape.header = !csv::looks_like_data(first); break;
    }
    shape.first_fields = first.size();
    if (shape.header && parsed.records.size() > 1)
        shape.index_columns = std::max(0, int(parsed.records[1].size()) - shape.first_fields);
    return shape;
}

// Looks at the file (its first `max_bytes` when not negative). `copy`: DuckDB
// reads a copy of those bytes, cleaned or not, so that it sees nothing past
// them.
CsvSource prepare_csv_source(const QString& path, QChar delimiter, const CsvShape& shape, int64_t max_bytes,
                             bool copy = false)
{
    const QString name = QDir::toNativeSeparators(path);
    const csv::FileScan scan = csv::scan_file(path, delimiter, max_bytes, shape.fields());
    if (scan.long_record_line > 0)
        throw UserError(QStringLiteral("Could not read the file '%1': the row starting on line %2 is longer than %3 MB, "
                                       "the most a row may hold.")
                            .arg(name, QString::number(scan.long_record_line),
                                 QString::number(csv::MAX_RECORD_BYTES >> 20)));
    // DuckDB drops empty fields past the last column; pandas refuses them as
    // it refuses others.
    if (scan.wide_record_line > 0 && (scan.open_quote_line == 0 || scan.wide_record_line < scan.open_quote_line))
        throw UserError(QStringLiteral("Could not read the file '%1': line %2 has %3 fields, but %4.")
                            .arg(name, QString::number(scan.wide_record_line),
                                 QString::number(scan.wide_record_fields), shape.limit_text()));
    if (scan.open_quote_line > 0)
        throw UserError(QStringLiteral("Could not read the file '%1': line %2: unterminated quote (the quoted value "
                                       "that starts there is never closed).")
                            .arg(name, QString::number(scan.open_quote_line)));
    CsvSource out;
    out.path = path;
    out.has_underscore = scan.underscore;
    // What DuckDB would split otherwise than pandas is rewritten in a form it
    // splits the same (write_normalised_copy), and that text is looked at as
    // the file. Without NULs the rewrite changes only quotes and line ends:
    // which bytes are UTF-8 and which lines blank, and on which lines, stay
    // as the scan found them.
    const bool normalise = scan.requote_line > 0 || scan.nul || scan.mixed_line_ends;
    const csv::FileScan text = normalise && scan.nul ? csv::scan_normalised(path, delimiter, max_bytes) : scan;
    // Only a file without one valid multi-byte UTF-8 sequence is Latin-1, or
    // Windows-1252 when it holds one of that code's own characters (0x80 to
    // 0x9F, control characters in Latin-1); elsewhere a byte that is not
    // UTF-8 is a fault of its own.
    const bool invalid = text.invalid_utf8_line > 0;
    const bool single_byte = invalid && !text.multibyte_utf8;
    const bool windows_1252 = single_byte && text.windows_1252;
    if (windows_1252 && text.not_windows_1252)
        throw UserError(not_text_message(path));
    out.latin1 = single_byte && !windows_1252;
    const bool replace = invalid && text.multibyte_utf8;
    if (out.latin1)
        out.note = QStringLiteral("The file is not UTF-8: it was read as Latin-1.");
    else if (windows_1252)
        out.note = QStringLiteral("The file is not UTF-8: it was read as Windows-1252.");
    else if (replace)
        out.note = QStringLiteral("Line %1 of the file holds bytes that are not UTF-8: they were read as \uFFFD.")
                       .arg(text.invalid_utf8_line);
    // One copy at most, rewritten and cleaned at once.
    const bool clean = replace || windows_1252 || text.blank_lines > 0;
    out.rewritten = clean || normalise;
    if (out.rewritten || copy) {
        out.cleaned = read_copy(QStringLiteral("csv-XXXXXX.csv"));
        const csv::InvalidBytes bytes = replace        ? csv::InvalidBytes::REPLACE
                                        : windows_1252 ? csv::InvalidBytes::WINDOWS_1252
                                                       : csv::InvalidBytes::KEEP;
        csv::write_cleaned_copy(path, out.cleaned->fileName(), delimiter, bytes, max_bytes, normalise);
        out.path = out.cleaned->fileName();
    }
    return out;
}

// The read of the text in `sample`: its delimiter, header, column names and
// leading blank lines. Throws UserError for an empty file or one of too many
// columns.
CsvPlan make_csv_plan(const QString& path, const csv::Sample& sample, QChar delimiter, bool latin1,
                      const ReadSpec& spec)
{
    if (sample.records.isEmpty())
        throw UserError(empty_file_message(path));
    CsvPlan plan;
    plan.latin1 = latin1;
    plan.delimiter = delimiter;
    const csv::Sample parsed = csv::reparse(sample, plan.delimiter, false);
    const QStringList first = parsed.records.first();
    const CsvShape shape = csv_shape(parsed, spec);
    if (shape.fields() > FileReader::MAX_CSV_COLUMNS)
        throw UserError(QStringLiteral("Could not read the file '%1': it has %2 columns, more than the %3 a file may "
                                       "have.")
                            .arg(QDir::toNativeSeparators(path), QString::number(shape.fields()),
                                 QString::number(FileReader::MAX_CSV_COLUMNS)));
    plan.skip_lines = parsed.leading_blank_lines;
    plan.new_line = parsed.new_line;
    plan.header = shape.header;
    if (plan.header) {
        // The fields pandas makes the index lead, named as its reset_index()
        // names them.
        QStringList index;
        if (shape.index_columns == 1 && !first.contains(QStringLiteral("index")))
            index << QStringLiteral("index");
        else
            for (int i = 0; i < shape.index_columns; ++i)
                index << QStringLiteral("level_%1").arg(i);
        plan.names = dedup_column_names(index + first);
    } else {
        for (int i = 0; i < first.size(); ++i)
            plan.names << QString::number(i);
    }
    return plan;
}

} // namespace

Loaded load_csv(const QString& path, const ReadSpec& spec, int64_t file_size)
{
    // The engine's store opens (once per process) while the file's start is
    // looked at.
    std::future<void> store_ready = std::async(std::launch::async, []() { FrameStore::instance(); });
    csv::Sample sample = csv::read_sample(path);
    if (sample.binary)
        throw UserError(not_text_message(path));
    const bool top = spec.method == SamplingMethod::TOP && spec.sample_size >= 0;
    // A quick look at the first rows (a TOP read that takes an estimate of
    // the total) reads only the file's start: when a sample of the start
    // holds the rows asked for and a header, the look takes those records
    // alone (their encoding, their blank lines), DuckDB reads a copy of them,
    // and the total is estimated from the sample's bytes per record. Rows too
    // long for a sample to hold that many: a file past ESTIMATE_ABOVE_BYTES
    // is looked at over its first ESTIMATE_ABOVE_BYTES and estimated, a
    // smaller one read and counted whole.
    const int64_t head_records = spec.sample_size + 1;
    if (top && !sample.complete && !spec.exact_total_rows && sample.record_count < head_records)
        sample = csv::read_sample(path, head_records);
    const bool quick = top && !sample.complete && !spec.exact_total_rows;
    const int64_t head_bytes = quick && sample.record_count >= head_records ? csv::records_end(sample, head_records) : -1;
    const bool estimate = quick && (head_bytes >= 0 || file_size > ESTIMATE_ABOVE_BYTES);
    const int64_t scan_bytes = head_bytes >= 0 ? head_bytes : estimate ? ESTIMATE_ABOVE_BYTES : -1;
    const csv::Sample file_start = sample; // `sample` may become the cleaned text's
    QChar delimiter = spec.csv.delimiter.isEmpty() ? csv::detect_delimiter(sample) : spec.csv.delimiter.at(0);
    // The pass over the whole file runs beside the read of the first rows,
    // which takes the file as it stands. When the pass finds that DuckDB
    // must read a cleaned copy or Latin-1, or the first read fails, the plan
    // and the first rows are made again afterwards; a fault the pass finds is
    // reported first, as the pass would have been first alone.
    const CsvShape shape = csv_shape(csv::reparse(sample, delimiter, false), spec);
    std::future<CsvSource> scan = std::async(std::launch::async, [&path, delimiter, shape, scan_bytes, head_bytes]() {
        return prepare_csv_source(path, delimiter, shape, scan_bytes, head_bytes >= 0);
    });
    const bool wide = small_wide_csv(sample, delimiter, file_size);
    const bool wants_head = !(top && spec.sample_size <= CsvHead::HEAD_ROWS) && !wide;
    // For a read of the whole file beside the pass: whether numbers can be
    // read as numbers (no "_" between digits) is known long before the pass
    // ends.
    std::future<bool> underscore;
    if (wants_head && head_bytes < 0)
        underscore = std::async(std::launch::async,
                                [&path, scan_bytes]() { return csv::file_holds(path, '_', scan_bytes); });
    std::unique_ptr<DuckPath> dpath;
    std::optional<CsvPlan> early_plan;
    CsvHead head;
    try {
        dpath = std::make_unique<DuckPath>(path);
        store_ready.get();
        early_plan = make_csv_plan(path, sample, delimiter, false, spec);
        if (wants_head)
            head = read_csv_head(*dpath, *early_plan);
    } catch (const OrderNotKept&) {
        throw;
    } catch (...) {
        early_plan.reset();
        head = {};
    }
    // The first rows go over once, from whichever read comes first.
    const FirstRowsReceiver wanted = spec.method == SamplingMethod::ALL || top ? spec.on_first_rows : nullptr;
    bool first_rows_given = false;
    const FirstRowsReceiver first_rows = [&](const DataFramePtr& df) {
        if (wanted && !first_rows_given)
            wanted(df);
        first_rows_given = true;
    };
    const bool stored_in_file = head_bytes < 0 && !read_into_memory(file_size);
    // Asked once the first rows have gone over.
    std::optional<bool> underscore_found;
    const auto has_underscore = [&]() {
        if (!underscore_found) {
            try {
                underscore_found = underscore.get();
            } catch (const std::exception&) {
                underscore_found = true;
            }
        }
        return *underscore_found;
    };
    // The whole file is read while the pass runs, as the file stands. The
    // read is dropped when the pass finds that DuckDB must read a cleaned
    // copy or Latin-1, and a fault the pass finds is reported before its own.
    DataFramePtr early;
    const bool read_early = underscore.valid() && early_plan && head.rows;
    if (read_early) {
        try {
            const FrameStore::FileBacked file_backed(stored_in_file);
            early = read_csv_typed(*dpath, *early_plan, top ? spec.sample_size : -1, has_underscore,
                                   std::move(head), wanted ? first_rows : nullptr);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const OrderNotKept&) {
            throw;
        } catch (const std::exception&) {
            early.reset();
        }
        head = {};
    }
    const CsvSource source = scan.get();
    // The file as it stands is what DuckDB reads.
    const bool plan_kept = early_plan && !source.cleaned && !source.latin1;
    CsvPlan plan;
    if (plan_kept) {
        plan = *early_plan;
    } else {
        early.reset();
        head = {};
        if (source.cleaned) {
            if (source.rewritten)
                sample = csv::read_sample(source.path); // the text as DuckDB reads it
            dpath = std::make_unique<DuckPath>(source.path);
        } else if (!dpath) {
            dpath = std::make_unique<DuckPath>(path);
        }
        plan = make_csv_plan(path, sample, delimiter, source.latin1, spec);
        if (wants_head)
            head = read_csv_head(*dpath, plan);
    }
    // A copy of the start is read on one thread: the parallel scanner would
    // read ahead a buffer per thread, far more than those records.
    if (head_bytes >= 0)
        plan.parallel = false;

    // A small file, and the few rows of a file's start, stay in memory.
    const FrameStore::FileBacked file_backed(stored_in_file);
    Loaded out;
    out.note = source.note;
    if (wide && !plan.latin1 && plan.skip_lines == 0) {
        const csv::WideRead in_memory{source.cleaned ? source.path : path,
                                      plan.delimiter,
                                      plan.header,
                                      plan.names,
                                      plan.new_line,
                                      top ? spec.sample_size : -1,
                                      na_words()};
        out.df = csv::read_in_memory(in_memory);
    }
    if (wide && !out.df)
        out.df = read_wide_csv(*dpath, plan, top ? spec.sample_size : -1);
    if (read_early && plan_kept)
        out.df = std::move(early); // null: a value broke its column's type, or the read failed
    else if (wants_head)
        out.df = read_csv_typed(*dpath, plan, top ? spec.sample_size : -1,
                                [&source]() { return source.has_underscore; }, std::move(head),
                                wanted && !first_rows_given ? first_rows : nullptr);
    DataFramePtr raw;
    QString last_error;
    for (int attempt = 0; attempt < 2 && !raw && !out.df; ++attempt) {
        QStringList raw_names;
        for (int i = 0; i < plan.names.size(); ++i)
            raw_names << QStringLiteral("c%1").arg(i);
        QString sql = QStringLiteral("SELECT * FROM %1").arg(csv_source(*dpath, plan));
        if (top)
            sql += QStringLiteral(" LIMIT %1").arg(spec.sample_size);
        try {
            raw = ordered_frame(sql, raw_names, false);
        } catch (const UserError& e) {
            last_error = QString::fromUtf8(e.what());
            if (drop_parallel_scanner(plan, last_error))
                continue;
            break;
        }
    }
    if (!out.df) {
        if (!raw) {
            const ReadError err = csv_error(path, last_error, plan.delimiter);
            throw UserError(err.msg + QStringLiteral("\n\n") + err.details);
        }
        out.df = type_csv_columns(raw, plan.names);
        raw.reset();
    }
    if (!top) {
        out.total_rows = out.df->row_count();
        out.df = out.df->sample(spec.method, spec.sample_size, spec.seed);
        return out;
    }
    if (estimate) {
        const int64_t records = csv::reparse(file_start, plan.delimiter).record_count;
        const double per_record = double(file_start.bytes) / double(std::max<int64_t>(1, records));
        out.total_rows = int64_t(double(file_size) / per_record) - (plan.header ? 1 : 0);
    } else {
        auto con = FrameStore::instance().connection();
        OPResult r;
        for (int attempt = 0; attempt < 2; ++attempt) {
            out.total_rows =
                count_of(*con, QStringLiteral("SELECT count(*) FROM %1").arg(csv_source(*dpath, plan)), &r);
            if (!r.error || !drop_parallel_scanner(plan, r.details.value_or(r.msg)))
                break;
        }
        if (r.error) {
            const ReadError err = csv_error(path, r.details.value_or(r.msg), plan.delimiter);
            throw UserError(err.msg + QStringLiteral("\n\n") + err.details);
        }
    }
    return out;
}

} // namespace lumivorexcore::file_read
