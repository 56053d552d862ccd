#include "lumivorexcore/io/CsvTyped.h"

#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/frame/NumberFunctions.h"
#include "lumivorexcore/io/CsvValue.h"
#include "lumivorexcore/result/Err.h"

#include <algorithm>
#include <string_view>

namespace lumivorexcore::file_read {

namespace {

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

} // namespace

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

CsvHead read_csv_head(const DuckPath& dpath, const CsvPlan& plan)
{
    const FrameStore::FileBacked in_memory(false);
    QStringList raw_names;
    for (int i = 0; i < plan.names.size(); ++i)
        raw_names << QStringLiteral("c%1").arg(i);
    // One scanning thread: the parallel scanner reads ahead a buffer per
    // thread, far more than these rows. But for the few long records of a
    // head of fewer rows DuckDB's one scanning thread held about twice what
    // the parallel ones did (266 records of 30 KB: 111 MB against 69 MB);
    // those are read on one when the parallel scanner refuses the file.
    CsvPlan one = plan;
    one.parallel = plan.parallel && plan.head_rows < CsvPlan::HEAD_ROWS;
    CsvHead head;
    head.asked = plan.head_rows;
    for (int attempt = 0; attempt < 2 && !head.rows; ++attempt) {
        try {
            head.rows = ordered_frame(
                QStringLiteral("SELECT * FROM %1 LIMIT %2").arg(csv_source(dpath, one), QString::number(head.asked)),
                raw_names, false);
        } catch (const UserError& e) {
            if (!drop_parallel_scanner(one, QString::fromUtf8(e.what())))
                return head;
        }
    }
    if (head.rows && head.rows->row_count() == head.asked) {
        std::vector<int> all(static_cast<std::size_t>(head.rows->column_count()));
        for (std::size_t i = 0; i < all.size(); ++i)
            all[i] = int(i);
        head.stats = csv_value_stats(head.rows, all, -1);
    }
    return head;
}

namespace {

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

// The missing-value words `file` (a look over the whole file) finds that a
// read compared as `seen` told did not.
QStringList words_missed(const FileLook& seen, const FileLook& file)
{
    QStringList missed;
    if (!seen.na_fields)
        return missed; // every word was compared
    for (const QString& w : file.na_fields ? *file.na_fields : na_words())
        if (!w.isEmpty() && !seen.na_fields->contains(w))
            missed << w;
    return missed;
}

// `read` (just made, held by the caller alone) with the values `words` of
// its text columns `cols` missing, set in its own table; null when they
// cannot be set there.
DataFramePtr with_words_missing(DataFramePtr&& read, const std::vector<int>& cols, const QStringList& words)
{
    if (cols.empty())
        return std::move(read);
    QStringList listed, exprs, any;
    for (const QString& w : words)
        listed << qlit(w);
    const QString in = QStringLiteral(" IN (%1)").arg(listed.join(QStringLiteral(", ")));
    for (int c : cols) {
        const QString v = QStringLiteral("s.") + read->column_sql(c);
        exprs << QStringLiteral("CASE WHEN %1%2 THEN NULL ELSE %1 END").arg(v, in);
        any << v + in;
    }
    return DataFrame::with_cells_set(std::move(read), cols, exprs, any.join(QStringLiteral(" OR ")), {});
}

} // namespace

DataFramePtr read_csv_typed(const DuckPath& dpath, CsvPlan& plan, int64_t limit, const FileLook& assumed,
                            const std::function<FileLook()>& look, CsvHead head,
                            const FirstRowsReceiver& on_first_rows)
{
    if (!head.rows)
        return nullptr;
    if (head.whole_file())
        return type_csv_columns(head.rows, plan.names);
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
    bool number_columns = false;
    for (int i = 0; i < n && !number_columns; ++i) {
        const int64_t* s = &st[std::size_t(i) * 6];
        number_columns = s[0] > 0 && s[1] < s[0] && s[2] == s[0];
    }
    std::vector<int> text_cols;
    for (int i = 0; i < n; ++i) {
        const int64_t* s = &st[std::size_t(i) * 6];
        if (!(s[1] == s[0] || s[2] == s[0] || s[3] == s[0]))
            text_cols.push_back(i);
    }
    std::vector<char> as_date(std::size_t(n), 0);
    const std::vector<char> dates = date_text_columns(head.rows, text_cols);
    std::vector<int> plain_text_cols; // text columns stored as text
    for (std::size_t k = 0; k < text_cols.size(); ++k) {
        as_date[std::size_t(text_cols[k])] = dates[k];
        if (!dates[k])
            plain_text_cols.push_back(text_cols[k]);
    }
    head = {};
    // The read starts on the look at the file's start; once it is over, the
    // look over the whole file tells whether that was all.
    FileLook seen = assumed;
    bool told = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const bool direct_numbers = number_columns && !seen.underscore;
        plan.na_fields = seen.na_fields;
        QStringList select, types;
        for (int i = 0; i < n; ++i) {
            const int64_t* s = &st[std::size_t(i) * 6];
            const QString c = QStringLiteral("c%1").arg(i);
            const QString bad = QStringLiteral("error('column %1 breaks its type')").arg(i);
            const int64_t present = s[0];
            types << (direct_numbers && s[1] < present && s[2] == present ? QStringLiteral("DOUBLE")
                                                                           : QStringLiteral("VARCHAR"));
            // DuckDB's casts skip the blanks around a value themselves; what
            // is infinite or not a number may have been a word pandas does not
            // read as a number. One function a column checks and converts its
            // values: a CASE of a test would have DuckDB split and sort rows.
            if (types.last() == QLatin1String("DOUBLE"))
                select << QStringLiteral("lvx_finite(%1)").arg(c);
            else if (s[1] == present && s[4] == 0)
                select << QStringLiteral("lvx_int64(%1)").arg(c);
            else if (s[1] == present)
                select << QStringLiteral("CASE WHEN %1 IS NULL OR %2 THEN CAST(%1 AS UBIGINT) ELSE %3 END")
                              .arg(c, int_test(c), bad);
            else if (s[2] == present)
                select << QStringLiteral("CASE WHEN %1 IS NULL OR %2 THEN CAST(%1 AS DOUBLE) ELSE %3 END")
                              .arg(c, number_test(c), bad);
            else if (s[3] == present)
                select << QStringLiteral("CASE WHEN %1 IS NULL THEN NULL WHEN lower(%1) = 'true' THEN true "
                                         "WHEN lower(%1) = 'false' THEN false ELSE %2 END")
                              .arg(c, bad);
            else if (as_date[std::size_t(i)])
                select << QStringLiteral("lvx_iso_date(%1)").arg(c);
            else
                select << c; // text: no later value can change that
        }
        const QString sql = QStringLiteral("SELECT %1 FROM %2").arg(select.join(QStringLiteral(", ")),
                                                                    csv_source(dpath, plan, types))
                            + rows_clause(limit);
        DataFramePtr read;
        QString message;
        try {
            // Every column is of a kind frames store (or a date read back as
            // text), and no number is NaN.
            const FrameStore::OneThread one(plan.one_thread && limit < 0);
            read = ordered_frame(sql, plan.names, true);
        } catch (const UserError& e) {
            message = QString::fromUtf8(e.what());
        }
        if (!told) {
            told = true;
            const FileLook file = look();
            const QStringList missed = plan.names.size() == 1 ? QStringList() : words_missed(seen, file);
            const bool numbers_misread = direct_numbers && file.underscore;
            seen = file;
            plan.na_fields = file.na_fields;
            // Missing-value words the read did not compare break the type of
            // any column but text: read again, unless only text took them.
            if (numbers_misread || (!missed.isEmpty() && !read)) {
                read.reset();
                continue;
            }
            if (!missed.isEmpty()) {
                read = with_words_missing(std::move(read), plain_text_cols, missed);
                if (!read)
                    continue;
            }
        }
        if (read)
            return dates_read_as_text(read, as_date);
        if (message.contains(QLatin1String(duck::ISO_DATE_ERROR))
            && std::find(as_date.begin(), as_date.end(), 1) != as_date.end())
            std::fill(as_date.begin(), as_date.end(), 0);
        else if (!drop_parallel_scanner(plan, message))
            return nullptr;
    }
    return nullptr;
}

bool small_wide_csv(const csv::Sample& sample, QChar delimiter, int64_t file_size)
{
    const csv::Sample parsed = csv::reparse(sample, delimiter, false);
    const int64_t columns = parsed.records.isEmpty() ? 0 : parsed.records.first().size();
    return columns >= WIDE_COLUMNS && file_size <= columns * CsvHead::HEAD_ROWS;
}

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

} // namespace lumivorexcore::file_read
