// Cells and windows of a frame, and the copies windows read by position.
#include "lumivorexcore/frame/DataFrame.h"

#include "lumivorexcore/frame/DataFrameParts.h"

#include <QThreadPool>
#include <algorithm>
#include <optional>

namespace lumivorexcore {

using duck::ColumnKind;
using duck::Connection;
using namespace frame_parts;

namespace {

// Converts a cell to the element type of a Uniform or CommonNumeric window.
CellValue to_element(const CellValue& v, const QString& element)
{
    if (is_na(v))
        return std::monostate{};
    if (dtype::is_float(element)) {
        if (const int64_t* i = std::get_if<int64_t>(&v))
            return double(*i);
        if (const uint64_t* u = std::get_if<uint64_t>(&v))
            return double(*u);
    }
    return v;
}

} // namespace

DataFramePtr DataFrame::compacted() const
{
    return from_query(QStringLiteral("SELECT %1 FROM %2").arg(select_list(false), table_sql()), {}, _names);
}

std::shared_ptr<DataFrame::Table> DataFrame::whole_for_windows() const
{
    if (!_whole)
        return nullptr;
    std::shared_ptr<Table> table;
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(_whole->mutex);
        table = _whole->table;
        start = !table && !_whole->started;
        _whole->started = true;
    }
    if (table) {
        WholeCopy::keep(_whole);
        return table;
    }
    if (!start)
        return nullptr;
    // The task holds the frame (and so its tables) only while it copies.
    const std::weak_ptr<const DataFrame> frame = shared_from_this();
    QThreadPool::globalInstance()->start([frame] {
        const auto self = frame.lock();
        if (!self || !FrameStore::alive())
            return;
        try {
            bool file_backed = false;
            for (const auto& part : self->_parts)
                file_backed = file_backed || FrameStore::instance().is_file_backed(part->stored().ref);
            const std::shared_ptr<Table> whole =
                make_positioned(self->select_list(false), self->_from, file_backed);
            whole->set_columns(self->column_count());
            {
                std::lock_guard<std::mutex> lock(self->_whole->mutex);
                self->_whole->table = whole;
            }
            WholeCopy::keep(self->_whole);
        } catch (const std::exception& e) {
            // The windows go on reading the frame's own tables.
            log_manager_glbl().get_logger().debug(
                QStringLiteral("Could not copy a frame for its windows: ") + QString::fromUtf8(e.what()), true);
        }
    });
    return nullptr;
}

std::shared_ptr<DataFrame::Table> DataFrame::make_positioned(const QString& columns, const QString& from,
                                                             bool file_backed)
{
    FrameStore& store = FrameStore::instance();
    const FrameStore::FileBacked scope(file_backed);
    const QString name = store.new_table_name();
    auto table = std::make_shared<Table>(name, store.new_table_ref(name));
    table->positioned = true;
    auto con = store.connection();
    // A scan keeps table order and gives each row's rowid, its position.
    run(*con, QStringLiteral("CREATE TABLE %1 AS SELECT rowid AS %2, %3 FROM %4")
                  .arg(table->ref, qid(pos_column_name()), columns, from));
    return table;
}

std::shared_ptr<DataFrame::Table> DataFrame::positioned_for_windows(std::size_t part) const
{
    const Table& stored = _parts[part]->stored();
    if (stored.positioned || stored.outside || _rows < kMinPositionedRows)
        return nullptr;
    const std::shared_ptr<PosCopy> copy = stored.pos_copy;
    std::shared_ptr<Table> table;
    bool start = false;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(copy->mutex);
        table = copy->table;
        start = !table && !copy->started;
        copy->started = true;
        generation = copy->generation;
    }
    if (table) {
        PosCopy::keep(copy);
        return table;
    }
    if (!start)
        return nullptr;
    // The task holds the frame (and so the table) only while it copies.
    const std::weak_ptr<const DataFrame> frame = shared_from_this();
    const std::weak_ptr<PosCopy> weak_copy = copy;
    QThreadPool::globalInstance()->start([frame, weak_copy, part, generation] {
        const auto self = frame.lock();
        const auto copy = weak_copy.lock();
        if (!copy)
            return;
        if (!self || !FrameStore::alive()) {
            std::lock_guard<std::mutex> lock(copy->mutex);
            if (copy->generation == generation)
                copy->started = false; // made when windowed again
            return;
        }
        try {
            const Table& from = self->_parts[part]->stored();
            std::shared_ptr<Table> made =
                make_positioned(QStringLiteral("*"), from.ref, FrameStore::instance().is_file_backed(from.ref));
            {
                std::lock_guard<std::mutex> lock(copy->mutex);
                if (copy->generation == generation)
                    copy->table = std::move(made);
            }
            made.reset(); // outside the lock: a copy made stale is dropped
            PosCopy::keep(copy);
        } catch (const std::exception& e) {
            // The windows go on reading the table itself.
            log_manager_glbl().get_logger().debug(
                QStringLiteral("Could not copy a table for its windows: ") + QString::fromUtf8(e.what()), true);
        }
    });
    return nullptr;
}

bool DataFrame::windows_by_position() const
{
    if (_whole) {
        std::lock_guard<std::mutex> lock(_whole->mutex);
        return bool(_whole->table);
    }
    for (const auto& part : _parts) {
        const Table& stored = part->stored();
        if (stored.positioned)
            continue;
        if (stored.outside || _rows < kMinPositionedRows)
            return false;
        std::lock_guard<std::mutex> lock(stored.pos_copy->mutex);
        if (!stored.pos_copy->table)
            return false;
    }
    return true;
}

int DataFrame::window_tables() const
{
    if (_whole) {
        std::lock_guard<std::mutex> lock(_whole->mutex);
        if (_whole->table)
            return 1;
    }
    return int(_parts.size());
}

// --- cells -----------------------------------------------------------------

CellValue DataFrame::value(int64_t row, int col) const
{
    const int64_t r = row < 0 ? row + _rows : row;
    const int c = col < 0 ? col + column_count() : col;
    if (r < 0 || r >= _rows || c < 0 || c >= column_count())
        throw LVXException(QStringLiteral("Position (%1, %2) is out of bounds for a frame of shape (%3, %4)")
                               .arg(row)
                               .arg(col)
                               .arg(_rows)
                               .arg(column_count()));
    // Read from the column's own table.
    const Slot& sl = _slots[std::size_t(c)];
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult res = con->execute_cached(
        QStringLiteral("SELECT %1 FROM %2 WHERE rowid = $1").arg(qid(phys_name(sl.phys)), _parts[std::size_t(sl.part)]->ref),
        &q, {r});
    if (res.error)
        fail(res, res.msg);
    if (q.row_count() != 1)
        throw LVXException(QStringLiteral("Row %1 of the frame could not be read").arg(r));
    return q.value(0, 0);
}

QString DataFrame::cell_text(int64_t row, int col) const
{
    const int c = col < 0 ? col + column_count() : col;
    const CellValue v = value(row, col);
    return lumivorexcore::cell_text(v, _dtypes.value(c));
}

FrameWindow DataFrame::window(int64_t begin, int64_t end, const std::vector<int>& cols_in, bool common_type) const
{
    FrameWindow w;
    if (cols_in.empty())
        for (int i = 0; i < column_count(); ++i)
            w.columns.push_back(i);
    else
        w.columns = cols_in;
    for (int c : w.columns) {
        if (c < 0 || c >= column_count())
            throw LVXException(QStringLiteral("No column %1 in a frame of %2 columns").arg(c).arg(column_count()));
        w.column_dtypes << _dtypes[c];
    }
    begin = std::clamp<int64_t>(begin, 0, _rows);
    end = std::clamp<int64_t>(end, begin, _rows);
    w.first_row = begin;

    // The common element type, as pandas interleaves the columns.
    QStringList distinct = w.column_dtypes;
    distinct.removeDuplicates();
    bool all_numeric = !distinct.isEmpty();
    for (const QString& t : distinct)
        all_numeric = all_numeric && dtype::is_numeric(t);
    if (!common_type) {
        // Generic: each cell as its own column gives it.
    } else if (distinct.size() == 1 && distinct[0] != dtype::OBJECT && distinct[0] != dtype::CATEGORY) {
        w.kind = FrameWindow::Kind::Uniform;
        w.element_dtype = distinct[0];
    } else if (all_numeric) {
        w.kind = FrameWindow::Kind::CommonNumeric;
        w.element_dtype = dtype::common_numeric(distinct);
    }
    if (end == begin || w.columns.empty()) {
        w.rows = w.columns.empty() ? end - begin : 0;
        return w;
    }
    // The grid reads windows at every scroll step: each table holding some
    // of the columns is read by rowid range, by a statement kept prepared per
    // frame and connection; the rowids read along place the values. The
    // engine plans a statement with parameters again on every run: cheap for
    // stored columns, but most of a window's cost once it computes columns.
    // A window computing columns takes its range from the connection's
    // window range instead (no parameters: planned once); one of stored
    // columns alone binds it (measured: the range's extra join then costs
    // more than the planning it saves).
    const int ncol = int(w.columns.size());
    w.rows = end - begin;
    w.cells.assign(std::size_t(w.rows) * std::size_t(ncol), CellValue{});
    const bool convert = w.kind == FrameWindow::Kind::CommonNumeric;
    // One statement: the rowid range of each table holding some of the
    // columns, side by side. Each table's values are placed by its own rowid.
    struct Group {
        std::vector<int> at; // window column of each value read
        int first = 0;       // its first result column; its rowid follows its values
    };
    // A frame over several tables is read by the grid from its whole copy
    // once ready; long reads (exports, whole columns) join its tables.
    constexpr int64_t grid_rows = 10000;
    const std::shared_ptr<Table> whole = w.rows <= grid_rows ? whole_for_windows() : nullptr;
    std::vector<std::shared_ptr<Table>> tables = whole ? std::vector<std::shared_ptr<Table>>{whole} : _parts;
    auto slot_of = [&](int col) { return whole ? Slot{0, col} : _slots[std::size_t(col)]; };
    struct Read {
        QString select; // its select list
        QString from;   // the stored table (or its positioned copy)
        QString pos;    // the expression of a row's position there
    };
    std::vector<Group> groups;
    std::vector<Read> reads;
    std::vector<std::shared_ptr<Table>> copies; // held while read
    int result_col = 0;
    bool computes = false;
    for (std::size_t part = 0; part < tables.size(); ++part) {
        Group g;
        QStringList sel;
        for (int i = 0; i < ncol; ++i) {
            const Slot sl = slot_of(w.columns[std::size_t(i)]);
            if (std::size_t(sl.part) != part)
                continue;
            // Computed columns are read as their expressions over the
            // stored table: the statement plans no subquery. (An expression
            // may hold any text: it takes no part in arg().)
            sel << tables[part]->column_expr(sl.phys) + QStringLiteral(" AS w%1_%2").arg(part).arg(sel.size());
            computes = computes || sl.phys >= tables[part]->passed_columns();
            g.at.push_back(i);
        }
        if (g.at.empty())
            continue;
        const Table& stored = tables[part]->stored();
        Read read{QString(), stored.ref, QStringLiteral("s.rowid")};
        if (stored.positioned) {
            read.pos = QStringLiteral("s.") + qid(pos_column_name());
        } else if (!whole && !_whole) {
            if (auto copy = w.rows <= grid_rows ? positioned_for_windows(part) : nullptr) {
                read.from = copy->ref;
                read.pos = QStringLiteral("s.") + qid(pos_column_name());
                copies.push_back(std::move(copy));
            }
        }
        sel << read.pos + QStringLiteral(" AS w%1_r").arg(part);
        read.select = sel.join(QStringLiteral(", "));
        g.first = result_col;
        result_col += int(g.at.size()) + 1;
        reads.push_back(std::move(read));
        groups.push_back(std::move(g));
    }
    // A range on a stored position is found by the row groups' min/max only
    // when bound as parameters; the window range's join reads them all.
    const bool by_rowid =
        std::any_of(reads.begin(), reads.end(), [](const Read& r) { return r.pos == QLatin1String("s.rowid"); });
    const bool use_range = computes && by_rowid;
    QStringList parts_sql;
    for (const Read& read : reads) {
        const QString range =
            use_range ? QStringLiteral(", %1 AS w WHERE %2 >= w.range_begin AND %2 < w.range_end")
                           .arg(Connection::window_range_sql(), read.pos)
                     : QStringLiteral(" WHERE %1 >= $1 AND %1 < $2").arg(read.pos);
        parts_sql << QStringLiteral("(SELECT ") + read.select + QStringLiteral(" FROM ") + read.from +
                         QStringLiteral(" AS s") + range + QLatin1Char(')');
    }
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const QString sql = parts_sql.size() == 1 ? parts_sql[0].mid(1, parts_sql[0].size() - 2)
                                              : QStringLiteral("SELECT * FROM %1").arg(parts_sql.join(QStringLiteral(" POSITIONAL JOIN ")));
    const OPResult res = use_range ? con->execute_range(sql, &q, begin, end) : con->execute_cached(sql, &q, {begin, end});
    if (res.error)
        fail(res, res.msg);
    if (q.row_count() != w.rows)
        throw LVXException(QStringLiteral("Rows %1 to %2 of the frame could not be read").arg(begin).arg(end));
    // Read a column at a time, each value moved into its place.
    for (const Group& g : groups) {
        const int nsel = int(g.at.size());
        const std::vector<CellValue> ids = q.column(g.first + nsel);
        std::vector<std::vector<CellValue>> values;
        for (int k = 0; k < nsel; ++k)
            values.push_back(q.column(g.first + k));
        for (int64_t r = 0; r < w.rows; ++r) {
            const int64_t* pos = std::get_if<int64_t>(&ids[std::size_t(r)]);
            if (!pos || *pos < begin || *pos >= end)
                throw LVXException(QStringLiteral("Rows %1 to %2 of the frame could not be read").arg(begin).arg(end));
            CellValue* row = &w.cells[std::size_t(*pos - begin) * std::size_t(ncol)];
            for (int k = 0; k < nsel; ++k) {
                CellValue& v = values[std::size_t(k)][std::size_t(r)];
                row[g.at[std::size_t(k)]] = convert ? to_element(v, w.element_dtype) : std::move(v);
            }
        }
    }
    return w;
}

int64_t DataFrame::null_count(int col) const
{
    const QString c = column_sql(col);
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    run(*con, QStringLiteral("SELECT count(*) - count(%1) FROM %2").arg(c, table_sql()), &q);
    return std::get<int64_t>(q.value(0, 0));
}

} // namespace lumivorexcore
