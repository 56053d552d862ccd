// Cells and windows of a frame, and the copies in memory the grid's windows read.
#include "lumivorexcore/frame/DataFrame.h"

#include "lumivorexcore/frame/DataFrameParts.h"

#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_map>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace lumivorexcore {

using duck::ColumnKind;
using duck::Connection;
using namespace frame_parts;

namespace {

// Windows of up to this many rows (the grid's) read a frame's copy in memory.
constexpr int64_t kGridRows = 10000;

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

namespace {

// The copied columns of every frame, by the table and expression that give
// their values: a frame reading the same values shares the copy.
struct CopiedColumns {
    std::mutex mutex;
    std::unordered_map<QString, std::weak_ptr<duck::CopiedColumn>> by_values;

    static CopiedColumns& instance()
    {
        static CopiedColumns copies;
        return copies;
    }
    std::shared_ptr<duck::CopiedColumn> find(const QString& key)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = by_values.find(key);
        if (it == by_values.end())
            return nullptr;
        if (auto c = it->second.lock())
            return c;
        by_values.erase(it);
        return nullptr;
    }
    void add(const QString& key, const std::shared_ptr<duck::CopiedColumn>& c)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = by_values.begin(); it != by_values.end();)
            it = it->second.expired() ? by_values.erase(it) : std::next(it);
        by_values[key] = c;
    }
};

// Bytes a copy of `rows` values of a column of type `dtype` takes at least
// (texts of few distinct values: their codes).
int64_t copy_bytes(const QString& dtype, int64_t rows)
{
    return rows * (dtype == dtype::OBJECT || dtype == dtype::CATEGORY ? 4 : 8);
}

} // namespace

OPResult DataFrame::copy_rows(const QString& columns, const Table& table, int64_t rows,
                             const std::function<bool()>& cancelled, std::vector<std::shared_ptr<duck::CopiedColumn>>* out)
{
    // Slices of a stored table are copied side by side, each by its own
    // thread and connection (one thread converts what the engine's threads
    // produce far slower than they produce it); a row source is read once.
    constexpr int64_t slice_rows_at_least = 1 << 20;
    const int threads = table.stored().outside ? 1 : std::clamp(QThread::idealThreadCount() / 2, 1, 8);
    const int slices = int(std::clamp<int64_t>(rows / slice_rows_at_least, 1, threads));
    const int64_t per = (rows + slices - 1) / slices;
    std::vector<std::vector<std::shared_ptr<duck::CopiedColumn>>> made(static_cast<std::size_t>(slices));
    std::vector<OPResult> results(static_cast<std::size_t>(slices));
    auto copy = [&](int k) {
        const int64_t first = k * per, count = std::min(per, rows - first);
        QString sql = QStringLiteral("SELECT %1 FROM %2 AS s").arg(columns, table.stored().ref);
        if (slices > 1)
            sql += QStringLiteral(" WHERE s.rowid >= %1 AND s.rowid < %2").arg(first).arg(first + count);
        try {
            auto con = FrameStore::instance().connection();
            results[std::size_t(k)] = con->copy_columns(sql, first, count, cancelled, &made[std::size_t(k)]);
        } catch (const std::exception& e) {
            results[std::size_t(k)] = OPResult::make_error(QString::fromUtf8(e.what()));
        }
    };
    std::vector<std::thread> running;
    for (int k = 1; k < slices; ++k)
        running.emplace_back(copy, k);
    copy(0);
    for (std::thread& t : running)
        t.join();
    for (const OPResult& r : results)
        if (r.error)
            return r;
    out->clear();
    for (std::size_t c = 0; c < made[0].size(); ++c) {
        std::vector<std::shared_ptr<duck::CopiedColumn>> pieces;
        for (auto& m : made)
            pieces.push_back(std::move(m[c]));
        out->push_back(duck::CopiedColumn::joined(std::move(pieces)));
    }
    return OPResult::make_success();
}

std::vector<std::shared_ptr<duck::CopiedColumn>> DataFrame::copy_for_windows(bool start) const
{
    // A frame over several tables is copied whatever its size: its windows
    // join its tables.
    if (_parts.empty() || (_rows < kMinCopiedRows && _parts.size() < 2))
        return {};
    std::vector<std::shared_ptr<duck::CopiedColumn>> columns;
    bool make = false;
    {
        std::lock_guard<std::mutex> lock(_copy->mutex);
        columns = _copy->columns;
        if (columns.empty()) {
            // Columns other frames copied are this frame's too (a rename, a
            // selection of columns, the same table).
            for (int c = 0; c < column_count(); ++c) {
                auto copied = CopiedColumns::instance().find(column_key(c));
                if (!copied) {
                    columns.clear();
                    break;
                }
                columns.push_back(std::move(copied));
            }
            if (start) // held (and counted among those kept) once windowed
                _copy->columns = columns;
        }
        make = start && columns.empty() && !_copy->started && std::chrono::steady_clock::now() >= _copy->not_before;
        _copy->started = _copy->started || make;
    }
    if (make)
        make_window_copy();
    else if (start && !columns.empty())
        WindowCopy::keep(_copy);
    return columns;
}

QString DataFrame::column_key(int col) const
{
    const Slot& sl = _slots[std::size_t(col)];
    const Table& table = *_parts[std::size_t(sl.part)];
    return QString::number(table.stored().id) + QLatin1Char(':') + table.column_expr(sl.phys);
}

void DataFrame::make_window_copy() const
{
    // The task holds the tables while it copies, not the frame: a frame
    // dropped meanwhile (a step replaced it) cancels the copy.
    struct Wanted {
        int col;
        QString key;  // the values it holds (CopiedColumns)
        QString expr; // over the stored table aliased s
    };
    std::vector<std::vector<Wanted>> by_part(_parts.size());
    int64_t bytes = 0;
    std::vector<std::shared_ptr<duck::CopiedColumn>> columns(static_cast<std::size_t>(column_count()));
    for (int c = 0; c < column_count(); ++c) {
        const Slot& sl = _slots[std::size_t(c)];
        Wanted w{c, column_key(c), _parts[std::size_t(sl.part)]->column_expr(sl.phys)};
        if ((columns[std::size_t(c)] = CopiedColumns::instance().find(w.key)))
            continue;
        bytes += copy_bytes(_dtypes[c], _rows);
        by_part[std::size_t(sl.part)].push_back(std::move(w));
    }
    const std::weak_ptr<const DataFrame> frame = shared_from_this();
    QThreadPool::globalInstance()->start([frame, parts = _parts, by_part, columns, bytes, rows = _rows,
                                          copy = _copy]() mutable {
        auto cancelled = [&frame] { return frame.expired() || !FrameStore::alive(); };
        try {
            // A quarter of the machine's memory stays free after the copy,
            // for the work on the frames (the engine's own share is bounded
            // apart); other frames' copies are dropped first when needed.
            // The estimate counts coded texts; a copy that takes more than
            // it is given up on its way once an eighth is left.
            const int64_t physical = FrameStore::physical_memory();
            auto fits = [bytes, physical] {
                const int64_t free = FrameStore::available_memory();
                return free <= 0 || physical <= 0 || bytes <= free - physical / 4;
            };
            auto memory_short = [copy] {
                std::lock_guard<std::mutex> lock(copy->mutex);
                copy->started = false;
                copy->not_before = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            };
            if (bytes > 0 && !fits()) {
                WindowCopy::keep_only(copy);
#ifdef __GLIBC__
                ::malloc_trim(0);
#endif
                if (!fits()) {
                    log_manager_glbl().get_logger().debug(
                        QStringLiteral("Windows read the frame's tables: %1 MB free, a copy would take %2 MB")
                            .arg(FrameStore::available_memory() >> 20)
                            .arg(bytes >> 20),
                        true);
                    memory_short();
                    return;
                }
            }
            // Asked by every thread copying a slice.
            std::atomic<int> checks{0};
            std::atomic<bool> short_of_memory{false};
            auto stop = [&cancelled, &checks, &short_of_memory, physical] {
                if (cancelled())
                    return true;
                if (++checks % 256 == 0 && physical > 0) {
                    const int64_t free = FrameStore::available_memory();
                    if (free > 0 && free < physical / 8)
                        short_of_memory = true;
                }
                return short_of_memory.load();
            };
            for (std::size_t part = 0; part < parts.size(); ++part) {
                if (by_part[part].empty())
                    continue;
                if (cancelled())
                    return;
                QStringList sel{QStringLiteral("s.rowid")};
                for (const Wanted& w : by_part[part])
                    sel << w.expr;
                std::vector<std::shared_ptr<duck::CopiedColumn>> made;
                const OPResult r = copy_rows(sel.join(QStringLiteral(", ")), *parts[part], rows, stop, &made);
                if (short_of_memory) {
                    log_manager_glbl().get_logger().debug(
                        QStringLiteral("Windows read the frame's tables: memory ran short while copying it"), true);
                    memory_short();
                    return;
                }
                if (r.error) {
                    if (!cancelled())
                        log_manager_glbl().get_logger().debug(
                            QStringLiteral("Could not copy a frame for its windows: ") + r.msg +
                                (r.details ? QStringLiteral(": ") + *r.details : QString()),
                            true);
                    return;
                }
                for (std::size_t k = 0; k < made.size(); ++k) {
                    CopiedColumns::instance().add(by_part[part][k].key, made[k]);
                    columns[std::size_t(by_part[part][k].col)] = std::move(made[k]);
                }
            }
            if (cancelled())
                return;
            {
                std::lock_guard<std::mutex> lock(copy->mutex);
                copy->columns = std::move(columns);
            }
            WindowCopy::keep(copy);
            FrameStore::fit_memory_limit();
        } catch (const std::exception& e) {
            // The windows go on reading the frame's tables.
            log_manager_glbl().get_logger().debug(
                QStringLiteral("Could not copy a frame for its windows: ") + QString::fromUtf8(e.what()), true);
        }
    });
}

bool DataFrame::windows_by_position() const
{
    if (_order)
        return _order->positions->windows_by_position() && _order->base->windows_by_position();
    return !copy_for_windows(false).empty();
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
    if (_order)
        return window(r, r + 1, {c}, false).cells.at(0);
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
    const int ncol = int(w.columns.size());
    w.rows = end - begin;
    w.cells.assign(std::size_t(w.rows) * std::size_t(ncol), CellValue{});
    if (_order)
        return order_window(std::move(w), begin, end);
    const bool convert = w.kind == FrameWindow::Kind::CommonNumeric;
    // The grid's windows read the frame's copy in memory once it is ready.
    if (w.rows <= kGridRows) {
        const std::vector<std::shared_ptr<duck::CopiedColumn>> copied = copy_for_windows(true);
        if (!copied.empty()) {
            for (int i = 0; i < ncol; ++i) {
                const duck::CopiedColumn& c = *copied[std::size_t(w.columns[std::size_t(i)])];
                CellValue* cell = &w.cells[std::size_t(i)];
                for (int64_t r = begin; r < end; ++r, cell += ncol)
                    *cell = convert ? to_element(c.value(r), w.element_dtype) : c.value(r);
            }
            return w;
        }
    }
    // Else one statement: the rowid range of each table holding some of the
    // columns, side by side, kept prepared per frame and connection; the
    // rowids read along place the values. The engine plans a statement with
    // parameters again on every run: cheap for stored columns, but most of a
    // window's cost once it computes columns. A window computing columns
    // takes its range from the connection's window range instead (no
    // parameters: planned once); one of stored columns alone binds it
    // (measured: the range's extra join then costs more than the planning it
    // saves).
    struct Group {
        std::vector<int> at; // window column of each value read
        int first = 0;       // its first result column; its rowid follows its values
    };
    std::vector<Group> groups;
    QStringList parts_sql;
    bool computes = false;
    int result_col = 0;
    std::vector<QString> selects, froms;
    for (std::size_t part = 0; part < _parts.size(); ++part) {
        Group g;
        QStringList sel;
        for (int i = 0; i < ncol; ++i) {
            const Slot& sl = _slots[std::size_t(w.columns[std::size_t(i)])];
            if (std::size_t(sl.part) != part)
                continue;
            // Computed columns are read as their expressions over the
            // stored table: the statement plans no subquery. (An expression
            // may hold any text: it takes no part in arg().)
            sel << _parts[part]->column_expr(sl.phys) + QStringLiteral(" AS w%1_%2").arg(part).arg(sel.size());
            computes = computes || sl.phys >= _parts[part]->passed_columns();
            g.at.push_back(i);
        }
        if (g.at.empty())
            continue;
        sel << QStringLiteral("s.rowid AS w%1_r").arg(part);
        selects.push_back(sel.join(QStringLiteral(", ")));
        froms.push_back(_parts[part]->stored().ref);
        g.first = result_col;
        result_col += int(g.at.size()) + 1;
        groups.push_back(std::move(g));
    }
    const bool use_range = computes;
    for (std::size_t k = 0; k < selects.size(); ++k) {
        const QString range = use_range ? QStringLiteral(", %1 AS w WHERE s.rowid >= w.range_begin AND s.rowid < w.range_end")
                                              .arg(Connection::window_range_sql())
                                        : QStringLiteral(" WHERE s.rowid >= $1 AND s.rowid < $2");
        parts_sql << QStringLiteral("(SELECT ") + selects[k] + QStringLiteral(" FROM ") + froms[k] +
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

FrameWindow DataFrame::order_window(FrameWindow w, int64_t begin, int64_t end) const
{
    const int ncol = int(w.columns.size());
    const bool convert = w.kind == FrameWindow::Kind::CommonNumeric;
    auto place = [&](int64_t r, int i, CellValue v) {
        w.cells[std::size_t(r - begin) * std::size_t(ncol) + std::size_t(i)] =
            convert ? to_element(v, w.element_dtype) : std::move(v);
    };
    // The grid's windows read the copies of the positions and of the base.
    if (w.rows <= kGridRows) {
        const auto positions = _order->positions->copy_for_windows(true);
        const auto columns = _order->base->copy_for_windows(true);
        if (!positions.empty() && !columns.empty()) {
            std::vector<int64_t> src(std::size_t(w.rows));
            for (int64_t r = begin; r < end; ++r) {
                const duck::Value at = positions[0]->value(r);
                const int64_t* s = std::get_if<int64_t>(&at);
                if (!s)
                    throw LVXException(QStringLiteral("Row %1 of the frame could not be read").arg(r));
                src[std::size_t(r - begin)] = *s;
            }
            // The rows lie anywhere in the base's columns: each column's
            // reads are asked for together, then made.
            for (int i = 0; i < ncol; ++i) {
                const duck::CopiedColumn& c = *columns[std::size_t(w.columns[std::size_t(i)])];
                for (const int64_t s : src)
                    c.prefetch(s);
                for (int64_t r = begin; r < end; ++r)
                    place(r, i, c.value(src[std::size_t(r - begin)]));
            }
            return w;
        }
    }
    const DataFrame& base = *_order->base;
    QStringList sel;
    for (int c : w.columns)
        sel << QStringLiteral("b.") + base.column_sql(c);
    sel << QStringLiteral("p.lvx_pos");
    const QString sql = QStringLiteral("SELECT %1 FROM (SELECT rowid AS lvx_pos, %2 AS lvx_src FROM %3 WHERE rowid >= $1 "
                                       "AND rowid < $2) AS p JOIN %4 AS b ON b.rowid = p.lvx_src")
                            .arg(sel.join(QStringLiteral(", ")), _order->positions->column_sql(0),
                                 _order->positions->table_sql(), base.table_sql());
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult res = con->execute_cached(sql, &q, {begin, end});
    if (res.error)
        fail(res, res.msg);
    if (q.row_count() != w.rows)
        throw LVXException(QStringLiteral("Rows %1 to %2 of the frame could not be read").arg(begin).arg(end));
    const std::vector<CellValue> at = q.column(ncol);
    for (int i = 0; i < ncol; ++i) {
        std::vector<CellValue> values = q.column(i);
        for (int64_t k = 0; k < w.rows; ++k) {
            const int64_t* r = std::get_if<int64_t>(&at[std::size_t(k)]);
            if (!r || *r < begin || *r >= end)
                throw LVXException(QStringLiteral("Rows %1 to %2 of the frame could not be read").arg(begin).arg(end));
            place(*r, i, std::move(values[std::size_t(k)]));
        }
    }
    return w;
}

int64_t DataFrame::null_count(int col) const
{
    const QString c = sql_columns().column_sql(col);
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    run(*con, QStringLiteral("SELECT count(*) - count(%1) FROM %2").arg(c, any_order_sql()), &q);
    return std::get<int64_t>(q.value(0, 0));
}

} // namespace lumivorexcore
