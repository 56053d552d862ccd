#include "lumivorexcore/io/ReadSupport.h"

#include "lumivorexcore/frame/FrameStore.h"

#include <functional>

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

} // namespace

Loaded load_parquet(const QString& path, const ReadSpec& spec)
{
    const DuckPath p(path);
    const QString source = QStringLiteral("read_parquet(%1, hive_partitioning=false)").arg(p.literal());
    QStringList names = parquet_names(p);
    std::vector<duck::ColumnInfo> cols;
    auto con = FrameStore::instance().connection();
    if (names.isEmpty() || con->describe(QStringLiteral("SELECT * FROM %1").arg(source), &cols).error
        || int(cols.size()) != names.size())
        names.clear();
    else
        names = dedup_column_names(names);
    return load_with(source, path, spec, QStringLiteral("parquet"), names);
}

} // namespace lumivorexcore::file_read
