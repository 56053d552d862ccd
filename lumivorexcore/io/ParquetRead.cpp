#include "lumivorexcore/io/ReadSupport.h"

#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/WideParquet.h"
#include "lumivorexcore/util/Parallel.h"

#include <QDir>

#include <algorithm>
#include <functional>
#include <vector>

namespace lumivorexcore::file_read {

using duck::Connection;

namespace {

// The top-level column names stored in a parquet file, as written: DuckDB
// renames columns whose names differ only in case. Empty when unknown.
QStringList parquet_names(const DuckPath& p)
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    if (con->execute(QStringLiteral("SELECT name, num_children FROM parquet_schema(%1)").arg(p.literal()), &q).error
        || q.row_count() < 1)
        return {};
    auto children = [&](int64_t row) {
        const CellValue v = q.value(1, row);
        return std::holds_alternative<int64_t>(v) ? std::get<int64_t>(v) : 0;
    };
    // Rows list the schema depth first, the root first.
    QStringList names;
    int64_t row = 1;
    std::function<void()> skip = [&]() {
        const int64_t n = children(row++);
        for (int64_t i = 0; i < n && row < q.row_count(); ++i)
            skip();
    };
    for (int64_t i = 0; i < children(0) && row < q.row_count(); ++i) {
        names << std::get<QString>(q.value(0, row));
        skip();
    }
    return names;
}

// What the file's metadata tells of its table: about the bytes it takes in
// memory, or more (sixteen a value and the values' bytes uncompressed; -1
// when unknown), its row groups, and the bytes of each of its columns (of
// each leaf column, which are its top-level columns where none is nested).
struct TableLayout {
    int64_t bytes = -1;
    int64_t row_groups = 0;
    std::vector<int64_t> column_bytes;
};

TableLayout table_layout(const DuckPath& p)
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    TableLayout t;
    if (con->execute(QStringLiteral("SELECT CAST(sum(num_values * 16 + total_uncompressed_size) AS BIGINT), "
                                    "count(DISTINCT row_group_id) FROM parquet_metadata(%1) "
                                    "GROUP BY column_id ORDER BY column_id")
                         .arg(p.literal()),
                     &q)
            .error)
        return t;
    t.bytes = 0;
    for (int64_t row = 0; row < q.row_count(); ++row) {
        const CellValue b = q.value(0, row), g = q.value(1, row);
        const int64_t bytes = std::holds_alternative<int64_t>(b) ? std::get<int64_t>(b) : 0;
        t.column_bytes.push_back(bytes);
        t.bytes += bytes;
        if (const int64_t* n = std::get_if<int64_t>(&g))
            t.row_groups = std::max(t.row_groups, *n);
    }
    return t;
}

// The engine reads each row group of a file on one thread. A file of fewer
// row groups than threads is read in parts of its columns instead, each
// part a statement of its own on a thread of its own: at most this many
// (a frame of several tables reads them joined by position, and steps that
// add columns add tables to it)...
constexpr int MOST_PARTS = 4;
// ...of at least this many columns and about this many bytes each.
constexpr int PART_COLUMNS = 8;
constexpr int64_t PART_BYTES = int64_t(4) << 20;

// The first column of each part a file of the flat columns `cols` is read
// in, the parts of about equal work; one part where parts gain nothing. A
// text (or a date, read as its text) costs the engine about two and a half
// times a number of as many bytes to store.
std::vector<int> part_starts(const TableLayout& t, const std::vector<duck::ColumnInfo>& cols, int64_t threads)
{
    const int columns = int(cols.size());
    if (t.bytes <= 0 || t.row_groups < 1 || int(t.column_bytes.size()) != columns)
        return {0};
    const int64_t parts = std::min<int64_t>({MOST_PARTS, threads / t.row_groups, columns / PART_COLUMNS,
                                             t.bytes / PART_BYTES});
    std::vector<int64_t> work(cols.size());
    int64_t total = 0;
    for (std::size_t c = 0; c < cols.size(); ++c) {
        const bool number = cols[c].kind <= duck::ColumnKind::Double;
        total += work[c] = t.column_bytes[c] * (number ? 2 : 5);
    }
    std::vector<int> starts{0};
    int64_t so_far = 0;
    for (int c = 0; c + 1 < columns && int64_t(starts.size()) < parts; ++c) {
        so_far += work[std::size_t(c)];
        if (so_far * parts >= total * int64_t(starts.size()))
            starts.push_back(c + 1);
    }
    return starts;
}

// The frame of the columns `exprs` (named `names`) of `source`, each part
// from `starts` on read by a statement of its own at once, side by side, in
// memory.
DataFramePtr read_in_parts(const QString& source, const QStringList& exprs, const QStringList& names,
                           const std::vector<int>& starts)
{
    const int parts = int(starts.size());
    auto end_of = [&](int k) { return k + 1 < parts ? starts[std::size_t(k) + 1] : int(exprs.size()); };
    std::vector<DataFramePtr> read(std::size_t(parts), nullptr);
    const std::shared_ptr<FrameStore::Cancellable> task = FrameStore::Cancellable::current();
    run_parts(parts, [&](int k) {
        const FrameStore::Cancellable::Scope cancellable(task); // the read's, on its parts' threads
        const FrameStore::FileBacked in_memory(false);
        const int b = starts[std::size_t(k)], n = end_of(k) - b;
        read[std::size_t(k)] = DataFrame::from_query(
            QStringLiteral("SELECT %1 FROM %2").arg(exprs.mid(b, n).join(QStringLiteral(", ")), source), {},
            names.mid(b, n));
    });
    DataFramePtr df = read[0];
    for (int k = 1; k < parts; ++k) {
        std::vector<int> layout(std::size_t(end_of(k)));
        for (int c = 0; c < end_of(k); ++c)
            layout[std::size_t(c)] = c < starts[std::size_t(k)] ? c : -(c - starts[std::size_t(k)] + 1);
        df = df->with_columns_of(read[std::size_t(k)], layout, names.mid(0, end_of(k)));
    }
    return df;
}

// The load message's note on columns of times the file states in UTC.
QString utc_note(const QStringList& names)
{
    constexpr int SHOWN = 5;
    QStringList shown;
    for (int i = 0; i < names.size() && i < SHOWN; ++i)
        shown << QStringLiteral("'%1'").arg(names[i]);
    if (names.size() > SHOWN)
        shown << QStringLiteral("and %1 more").arg(names.size() - SHOWN);
    return QStringLiteral("The file gives the times of %1 in UTC: they are held as UTC times, without their zone.")
        .arg(shown.join(QStringLiteral(", ")));
}

} // namespace

// Dates are read as pandas reads them, an object column of dates, held as
// their ISO text ("1182-05-03"), which no datetime64[ns] column could hold
// beyond 1677 to 2262; times in UTC (a TIMESTAMP adjusted to UTC) as their
// UTC times, the same instants pandas' datetime64[ns, UTC] holds: the frame
// holds no zones, and the load message names those columns.
Loaded load_parquet(const QString& path, const ReadSpec& spec)
{
    if (DataFramePtr df = parquet_wide::read_in_memory(path)) {
        Loaded l;
        l.total_rows = df->row_count();
        l.df = df->sample(spec.method, spec.sample_size, spec.seed);
        return l;
    }
    const DuckPath p(path);
    // Stored in memory as a CSV file of its table's size would be.
    const TableLayout layout = table_layout(p);
    const bool in_file = layout.bytes < 0 || !read_into_memory(layout.bytes);
    const FrameStore::FileBacked file_backed(in_file);
    const QString file = QStringLiteral("read_parquet(%1, hive_partitioning=false)").arg(p.literal());
    QString source = file;
    QStringList names = parquet_names(p);
    std::vector<duck::ColumnInfo> cols;
    auto con = FrameStore::instance().connection();
    const bool described = !con->describe(QStringLiteral("SELECT * FROM %1").arg(source), &cols).error;
    if (names.isEmpty() || !described || int(cols.size()) != names.size())
        names.clear();
    else
        names = dedup_column_names(names);
    QStringList exprs, in_utc;
    bool dates = false;
    for (std::size_t i = 0; described && i < cols.size(); ++i) {
        const QString id = duck::Connection::quote_identifier(cols[i].name);
        const bool date = cols[i].kind == duck::ColumnKind::Date;
        dates = dates || date;
        exprs << (date ? QStringLiteral("CAST(%1 AS VARCHAR) AS %1").arg(id) : id);
        if (cols[i].kind == duck::ColumnKind::TimestampTz)
            in_utc << (names.isEmpty() ? cols[i].name : names[int(i)]);
    }
    if (dates)
        source = QStringLiteral("(SELECT %1 FROM %2)").arg(exprs.join(QStringLiteral(", ")), source);
    // (A read of the first rows alone, or into the store's file, is left to
    // the engine whole.)
    const bool top = spec.method == SamplingMethod::TOP && spec.sample_size >= 0;
    const std::vector<int> starts = top || in_file || names.isEmpty()
                                        ? std::vector<int>{0}
                                        : part_starts(layout, cols, FrameStore::engine_threads());
    Loaded l;
    if (starts.size() > 1) {
        try {
            l.df = read_in_parts(file, exprs, names, starts);
        } catch (const UserError& e) {
            throw read_failure(path, QStringLiteral("parquet"), e);
        }
        l.total_rows = l.df->row_count();
        l.df = l.df->sample(spec.method, spec.sample_size, spec.seed);
    } else {
        l = load_with(source, path, spec, QStringLiteral("parquet"), names);
    }
    if (!in_utc.isEmpty())
        l.note = utc_note(in_utc);
    return l;
}

} // namespace lumivorexcore::file_read

namespace lumivorexcore {

QStringList FileReader::parquet_geometry_columns(const QString& path)
{
    using namespace file_read;
    const DuckPath p(path);
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r = con->execute(
        QStringLiteral("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_parquet(%1, "
                       "hive_partitioning=false))")
            .arg(p.literal()),
        &q);
    if (r.error)
        throw UserError(QStringLiteral("Could not read the file '%1' as parquet: %2")
                            .arg(QDir::toNativeSeparators(path), first_line(r.details.value_or(r.msg))));
    // DuckDB renames columns whose names differ only in case: the file's own
    // names stand at the same places.
    const QStringList names = parquet_names(p);
    QStringList out;
    for (int64_t row = 0; row < q.row_count(); ++row) {
        const CellValue type = q.value(1, row);
        if (!std::holds_alternative<QString>(type) || !std::get<QString>(type).startsWith(QLatin1String("GEOMETRY")))
            continue;
        out << (names.size() == q.row_count() ? names[int(row)] : std::get<QString>(q.value(0, row)));
    }
    return out;
}

} // namespace lumivorexcore
