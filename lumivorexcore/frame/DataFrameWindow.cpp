// Cells and windows of a frame, and the copies in memory the grid's windows read.
#include "lumivorexcore/frame/DataFrame.h"

#include "lumivorexcore/frame/DataFrameParts.h"
#include "lumivorexcore/util/OSHelper.h"

#include <QThreadPool>
#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_map>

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

// Bytes a copy of `rows` values of a column takes, about: texts of few
// distinct values are held as codes, and most numbers in 4 bytes or fewer
// (integers of a narrow range, doubles of a few decimals).
int64_t copy_bytes(int64_t rows) { return rows * 4; }

} // namespace

namespace frame_parts {

CopiedColumns& CopiedColumns::instance()
{
    static CopiedColumns copies;
    return copies;
}

std::vector<std::shared_ptr<duck::CopiedColumn>> CopiedColumns::read(const std::vector<QString>& keys)
{
    std::vector<std::shared_ptr<duck::CopiedColumn>> out;
    out.reserve(keys.size());
    std::lock_guard<std::mutex> lock(_mutex);
    const uint64_t now = ++_clock;
    for (const QString& key : keys) {
        const auto it = _held.find(key);
        if (it == _held.end())
            return {};
        it->second.last_read = now;
        out.push_back(it->second.column);
    }
    return out;
}

std::vector<std::shared_ptr<duck::CopiedColumn>> CopiedColumns::peek(const std::vector<QString>& keys)
{
    std::vector<std::shared_ptr<duck::CopiedColumn>> out;
    std::lock_guard<std::mutex> lock(_mutex);
    for (const QString& key : keys) {
        const auto it = _held.find(key);
        if (it == _held.end())
            return {};
        out.push_back(it->second.column);
    }
    return out;
}

void CopiedColumns::use(const std::vector<QString>& keys)
{
    std::lock_guard<std::mutex> lock(_mutex);
    for (const QString& key : keys)
        ++_users[key];
}

void CopiedColumns::unuse(const std::vector<QString>& keys)
{
    std::vector<std::shared_ptr<duck::CopiedColumn>> released; // freed out of the lock
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const QString& key : keys) {
            const auto u = _users.find(key);
            if (u == _users.end() || --u->second > 0)
                continue;
            _users.erase(u);
            if (const auto it = _held.find(key); it != _held.end())
                release(it, &released);
        }
    }
}

std::unordered_map<QString, CopiedColumns::Held>::iterator CopiedColumns::least_recent(const std::vector<QString>& kept)
{
    auto oldest = _held.end();
    for (auto it = _held.begin(); it != _held.end(); ++it)
        if ((oldest == _held.end() || it->second.last_read < oldest->second.last_read) &&
            std::find(kept.begin(), kept.end(), it->first) == kept.end())
            oldest = it;
    return oldest;
}

void CopiedColumns::release(std::unordered_map<QString, Held>::iterator it,
                            std::vector<std::shared_ptr<duck::CopiedColumn>>* out)
{
    _bytes -= it->second.bytes;
    out->push_back(std::move(it->second.column));
    _held.erase(it);
}

bool CopiedColumns::make_room(int64_t bytes, const std::vector<QString>& kept, const std::function<bool()>& fits)
{
    if (bytes > budget())
        return false;
    for (;;) {
        std::vector<std::shared_ptr<duck::CopiedColumn>> released; // freed out of the lock
        {
            std::unique_lock<std::mutex> lock(_mutex);
            if (_bytes + bytes <= budget()) {
                lock.unlock();
                const bool room = fits(); // asked out of the lock: windows read meanwhile
                lock.lock();
                if (room)
                    return true;
            }
            const auto oldest = least_recent(kept);
            if (oldest == _held.end())
                return false;
            release(oldest, &released);
        }
        released.clear();
        FrameStore::give_back_freed_memory();
    }
}

bool CopiedColumns::add(const std::vector<QString>& keys, std::vector<std::shared_ptr<duck::CopiedColumn>> columns,
                        const std::vector<QString>& kept)
{
    std::vector<std::shared_ptr<duck::CopiedColumn>> released; // freed out of the lock
    std::lock_guard<std::mutex> lock(_mutex);
    int64_t bytes = 0;
    for (const auto& c : columns)
        bytes += int64_t(c->bytes());
    while (_bytes + bytes > budget()) {
        const auto oldest = least_recent(kept);
        if (oldest == _held.end())
            return false;
        release(oldest, &released);
    }
    const uint64_t now = ++_clock;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        // Values no windowed frame reads any more (it went meanwhile).
        if (!_users.count(keys[k]) || _held.count(keys[k]))
            continue;
        const int64_t b = int64_t(columns[k]->bytes());
        _held[keys[k]] = Held{std::move(columns[k]), now, b};
        _bytes += b;
    }
    return true;
}

int64_t CopiedColumns::bytes()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _bytes;
}

int64_t CopiedColumns::budget()
{
    if (const int64_t set = _budget.load(); set >= 0)
        return set;
    const int64_t share = FrameStore::engine_share();
    return share > 0 ? share / 2 : INT64_MAX;
}

void CopiedColumns::set_budget(int64_t bytes)
{
    std::vector<std::shared_ptr<duck::CopiedColumn>> released;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _budget = bytes;
        for (auto oldest = least_recent({}); _bytes > budget() && oldest != _held.end(); oldest = least_recent({}))
            release(oldest, &released);
    }
    released.clear();
    FrameStore::fit_memory_limit();
}

} // namespace frame_parts

int64_t DataFrame::window_copy_budget() { return CopiedColumns::instance().budget(); }

void DataFrame::set_window_copy_budget(int64_t bytes) { CopiedColumns::instance().set_budget(bytes); }

int64_t DataFrame::window_copy_bytes() { return CopiedColumns::instance().bytes(); }

OPResult DataFrame::copy_rows(const QString& columns, const Table& table, int64_t rows,
                             const std::function<bool()>& cancelled, std::vector<std::shared_ptr<duck::CopiedColumn>>* out)
{
    // Slices of a stored table are copied side by side, each by its own
    // thread and connection (one thread converts what the engine's threads
    // produce far slower than they produce it); a row source is read once.
    // A slice is read a row group at a time, each by a statement of its own
    // that the engine scans as one task: a statement over many row groups
    // has the engine's threads share it, each holding memory for its part.
    constexpr int64_t slice_rows_at_least = 1 << 20;
    constexpr int64_t block_rows = 122880; // the engine's row group
    const bool outside = table.stored().outside != nullptr;
    const int threads = outside ? 1 : std::clamp(OSHelper::usable_cores() / 2, 1, 8);
    const int slices = int(std::clamp<int64_t>(rows / slice_rows_at_least, 1, threads));
    const int64_t per = (rows + slices - 1) / slices;
    std::vector<std::vector<std::shared_ptr<duck::CopiedColumn>>> made(static_cast<std::size_t>(slices));
    std::vector<OPResult> results(static_cast<std::size_t>(slices));
    auto copy = [&](int k) {
        const int64_t first = k * per, count = std::min(per, rows - first);
        const QString sql = QStringLiteral("SELECT %1 FROM %2 AS s").arg(columns, table.stored().ref);
        std::vector<QString> sqls;
        if (outside) {
            sqls.push_back(sql);
        } else {
            for (int64_t b = first; b < first + count;) {
                const int64_t e = std::min((b / block_rows + 1) * block_rows, first + count);
                sqls.push_back(sql + QStringLiteral(" WHERE s.rowid >= %1 AND s.rowid < %2").arg(b).arg(e));
                b = e;
            }
        }
        try {
            auto con = FrameStore::instance().connection();
            results[std::size_t(k)] = con->copy_columns(sqls, first, count, cancelled, &made[std::size_t(k)]);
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
    CopiedColumns& copies = CopiedColumns::instance();
    std::vector<std::shared_ptr<duck::CopiedColumn>> columns;
    bool make = false;
    {
        std::lock_guard<std::mutex> lock(_copy->mutex);
        if (_copy->keys.empty())
            for (int c = 0; c < column_count(); ++c)
                _copy->keys.push_back(column_key(c));
        if (!start)
            return copies.peek(_copy->keys);
        if (!_copy->used) {
            copies.use(_copy->keys);
            _copy->used = true;
        }
        // Columns other frames copied are this frame's too (a rename, a
        // selection of columns, the same table).
        columns = copies.read(_copy->keys);
        make = columns.empty() && !_copy->started && std::chrono::steady_clock::now() >= _copy->not_before;
        _copy->started = _copy->started || make;
    }
    if (make)
        make_window_copy();
    return columns;
}

QString DataFrame::column_key(int col) const
{
    const Slot& sl = _slots[std::size_t(col)];
    const Table& table = *_parts[std::size_t(sl.part)];
    return QString::number(table.stored().id) + QLatin1Char(':') + table.column_expr(sl.phys);
}

DataFrame::ColumnIdentity DataFrame::column_identity(int col) const
{
    if (col < 0 || col >= column_count())
        return {};
    if (_order) {
        // The base's column through the positions: both name the values.
        const ColumnIdentity positions = _order->positions->column_identity(0);
        const ColumnIdentity base = _order->base->column_identity(col);
        if (positions.key.isEmpty() || base.key.isEmpty())
            return {};
        return {QStringLiteral("order ") + positions.key + QLatin1Char(' ') + base.key, std::shared_ptr<const void>(_order)};
    }
    if (_parts.empty())
        return {};
    return {column_key(col), std::shared_ptr<const void>(_parts[std::size_t(_slots[std::size_t(col)].part)])};
}

void DataFrame::make_window_copy() const
{
    // The task holds the tables while it copies, not the frame: a frame
    // dropped meanwhile (a step replaced it) cancels the copy.
    struct Wanted {
        QString key;  // the values it holds (CopiedColumns)
        QString expr; // over the stored table aliased s
    };
    std::vector<std::vector<Wanted>> by_part(_parts.size());
    int64_t bytes = 0;
    std::vector<QString> keys;
    {
        std::lock_guard<std::mutex> lock(_copy->mutex);
        keys = _copy->keys;
    }
    for (int c = 0; c < column_count(); ++c) {
        const Slot& sl = _slots[std::size_t(c)];
        Wanted w{keys[std::size_t(c)], _parts[std::size_t(sl.part)]->column_expr(sl.phys)};
        if (!CopiedColumns::instance().peek({w.key}).empty())
            continue;
        // A column read twice is copied once.
        auto& wanted = by_part[std::size_t(sl.part)];
        if (std::any_of(wanted.begin(), wanted.end(), [&](const Wanted& o) { return o.key == w.key; }))
            continue;
        bytes += copy_bytes(_rows);
        wanted.push_back(std::move(w));
    }
    const std::weak_ptr<const DataFrame> frame = shared_from_this();
    QThreadPool::globalInstance()->start([frame, parts = _parts, by_part, keys, bytes, rows = _rows,
                                          copy = _copy]() mutable {
        auto cancelled = [&frame] { return frame.expired() || !FrameStore::alive(); };
        // The next window missing a column starts a copy again, unless
        // memory was short.
        struct Done {
            std::shared_ptr<WindowCopy> copy;
            bool memory_short = false;
            ~Done()
            {
                std::lock_guard<std::mutex> lock(copy->mutex);
                copy->started = false;
                if (memory_short)
                    copy->not_before = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            }
        } done{copy};
        CopiedColumns& copies = CopiedColumns::instance();
        try {
            // The copies stay within their budget, and a quarter of the
            // machine's memory stays free after the copy, for the work on
            // the frames (the engine's own share is bounded apart): the
            // columns other frames read least recently are released first
            // when needed. The estimate counts coded texts; a copy that
            // takes more than it is given up on its way once an eighth is
            // left.
            const int64_t physical = FrameStore::physical_memory();
            auto fits = [bytes, physical] {
                const int64_t free = FrameStore::available_memory();
                return free <= 0 || physical <= 0 || bytes <= free - physical / 4;
            };
            if (bytes > 0) {
                FrameStore::give_back_freed_memory();
                if (!copies.make_room(bytes, keys, fits)) {
                    log_manager_glbl().get_logger().debug(
                        QStringLiteral("Windows read the frame's tables: %1 MB free, %2 MB of copies kept, a copy "
                                       "would take %3 MB")
                            .arg(FrameStore::available_memory() >> 20)
                            .arg(copies.bytes() >> 20)
                            .arg(bytes >> 20),
                        true);
                    done.memory_short = true;
                    FrameStore::fit_memory_limit();
                    return;
                }
            }
            // Asked by every thread copying a slice.
            std::atomic<int> checks{0};
            std::atomic<bool> short_of_memory{false};
            auto stop = [&cancelled, &checks, &short_of_memory, physical] {
                if (cancelled())
                    return true;
                // Asked a chunk at a time: every 128 chunks (a quarter of a
                // million rows) the memory the engine's threads freed while
                // reading for the copy is given back, not left to pile up
                // until it ends.
                const int check = ++checks;
                if (check % 128 == 0)
                    FrameStore::give_back_freed_memory_soon();
                if (check % 256 == 0 && physical > 0) {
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
                std::vector<QString> made_keys;
                for (const Wanted& w : by_part[part]) {
                    sel << w.expr;
                    made_keys.push_back(w.key);
                }
                std::vector<std::shared_ptr<duck::CopiedColumn>> made;
                const OPResult r = copy_rows(sel.join(QStringLiteral(", ")), *parts[part], rows, stop, &made);
                if (short_of_memory) {
                    log_manager_glbl().get_logger().debug(
                        QStringLiteral("Windows read the frame's tables: memory ran short while copying it"), true);
                    done.memory_short = true;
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
                if (cancelled())
                    return;
                if (!copies.add(made_keys, std::move(made), keys)) {
                    log_manager_glbl().get_logger().debug(
                        QStringLiteral("Windows read the frame's tables: its copy would take more than the %1 MB "
                                       "given to copies")
                            .arg(copies.budget() >> 20),
                        true);
                    done.memory_short = true;
                    FrameStore::fit_memory_limit();
                    return;
                }
            }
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
            std::vector<std::shared_ptr<WindowCopy::Source>> done; // freed out of the lock
            {
                std::lock_guard<std::mutex> lock(_copy->mutex);
                done.swap(_copy->sources);
            }
            for (int i = 0; i < ncol; ++i) {
                const duck::CopiedColumn& c = *copied[std::size_t(w.columns[std::size_t(i)])];
                CellValue* cell = &w.cells[std::size_t(i)];
                for (int64_t r = begin; r < end; ++r, cell += ncol)
                    *cell = convert ? to_element(c.value(r), w.element_dtype) : c.value(r);
            }
            return w;
        }
        // Right after a step, its input's columns are copied already: the
        // window reads them, and computes its new columns over its own rows
        // (a read of the tables scans every rowid).
        if (window_from_copied_sources(&w, begin, end))
            return w;
    }
    // Columns read from a row source as it gives them are filled here: a
    // statement would scan the source from its first row, in chunks of its
    // every column, on any of the engine's threads.
    if (_parts.size() == 1 && _parts[0]->outside) {
        const duck::RowSource& source = *_parts[0]->outside;
        duck::QueryResult q;
        for (int64_t at = begin; at < end; at += duck::RowSource::chunk_capacity()) {
            const int64_t n = std::min(end - at, duck::RowSource::chunk_capacity());
            source.read(at, n, &q);
            for (int i = 0; i < ncol; ++i) {
                std::vector<CellValue> values = q.column(_slots[std::size_t(w.columns[std::size_t(i)])].phys);
                CellValue* cell = &w.cells[std::size_t(at - begin) * std::size_t(ncol) + std::size_t(i)];
                for (int64_t r = 0; r < n; ++r, cell += ncol)
                    *cell = convert ? to_element(values[std::size_t(r)], w.element_dtype)
                                    : std::move(values[std::size_t(r)]);
            }
        }
        return w;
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

namespace {

// Kinds a row source gives exactly as a stored column holds them.
bool source_kind(duck::ColumnKind k)
{
    switch (k) {
    case ColumnKind::Boolean:
    case ColumnKind::Int8:
    case ColumnKind::Int16:
    case ColumnKind::Int32:
    case ColumnKind::Int64:
    case ColumnKind::UInt8:
    case ColumnKind::UInt16:
    case ColumnKind::UInt32:
    case ColumnKind::UInt64:
    case ColumnKind::Float:
    case ColumnKind::Double:
    case ColumnKind::Varchar:
    case ColumnKind::Timestamp: return true;
    default: return false;
    }
}

template <class T>
void put(duck::SourceChunk& chunk, int col, int64_t row, T v)
{
    static_cast<T*>(chunk.data(col))[row] = v;
}

// Writes value `v` of a column of kind `k` (source_kind) into its row.
void put_value(duck::SourceChunk& chunk, int col, int64_t row, duck::ColumnKind k, const CellValue& v)
{
    if (is_na(v)) {
        chunk.set_missing(col, row);
        return;
    }
    int64_t i = 0;
    if (const int64_t* s = std::get_if<int64_t>(&v))
        i = *s;
    else if (const uint64_t* u = std::get_if<uint64_t>(&v))
        i = int64_t(*u);
    switch (k) {
    case ColumnKind::Boolean: put(chunk, col, row, std::get<bool>(v)); break;
    case ColumnKind::Int8: put(chunk, col, row, int8_t(i)); break;
    case ColumnKind::Int16: put(chunk, col, row, int16_t(i)); break;
    case ColumnKind::Int32: put(chunk, col, row, int32_t(i)); break;
    case ColumnKind::Int64: put(chunk, col, row, i); break;
    case ColumnKind::UInt8: put(chunk, col, row, uint8_t(i)); break;
    case ColumnKind::UInt16: put(chunk, col, row, uint16_t(i)); break;
    case ColumnKind::UInt32: put(chunk, col, row, uint32_t(i)); break;
    case ColumnKind::UInt64: put(chunk, col, row, uint64_t(i)); break;
    case ColumnKind::Float: put(chunk, col, row, float(std::get<double>(v))); break;
    case ColumnKind::Double: put(chunk, col, row, std::get<double>(v)); break;
    case ColumnKind::Timestamp: put(chunk, col, row, std::get<duck::Timestamp>(v).micros); break;
    case ColumnKind::Varchar: {
        const QByteArray utf8 = std::get<QString>(v).toUtf8();
        chunk.set_text(col, row, utf8.constData(), std::size_t(utf8.size()));
        break;
    }
    default: throw LVXException(QStringLiteral("A copied column of this type cannot be read as a table"));
    }
}

} // namespace

bool DataFrame::window_from_copied_sources(FrameWindow* w, int64_t begin, int64_t end) const
{
    CopiedColumns& copies = CopiedColumns::instance();
    auto copy_of = [&](const Table& stored, int phys) -> std::shared_ptr<duck::CopiedColumn> {
        const QString key = QString::number(stored.id) + QLatin1Char(':') + stored.column_expr(phys);
        const auto held = copies.peek({key});
        return held.empty() ? nullptr : held[0];
    };
    // The source over the copies of the stored columns that the frame's
    // computed columns over `stored` read, made on the first call; null
    // unless they are all held, of kinds a source gives as stored.
    auto source_over = [&](const Table& stored) -> std::shared_ptr<WindowCopy::Source> {
        {
            std::lock_guard<std::mutex> lock(_copy->mutex);
            for (const auto& s : _copy->sources)
                if (s->stored_id == stored.id)
                    return s;
        }
        std::vector<std::shared_ptr<duck::CopiedColumn>> columns; // by stored column, null where not read
        for (const Slot& sl : _slots) {
            const Table& part = *_parts[std::size_t(sl.part)];
            if (&part.stored() != &stored || sl.phys < part.passed_columns())
                continue;
            std::vector<int> reads;
            part.stored_reads(sl.phys, &reads);
            for (int p : reads) {
                if (std::size_t(p) >= columns.size())
                    columns.resize(std::size_t(p) + 1);
                if (columns[std::size_t(p)])
                    continue;
                auto c = copy_of(stored, p);
                if (!c || !source_kind(c->kind()))
                    return nullptr;
                columns[std::size_t(p)] = std::move(c);
            }
        }
        // The source's column k stands for stored column c<k>, as the
        // expressions name it; columns they do not read are missing.
        std::vector<duck::SourceColumn> kinds;
        for (const auto& c : columns)
            kinds.push_back(duck::SourceColumn{c ? c->kind() : ColumnKind::Boolean});
        auto made = std::make_shared<WindowCopy::Source>();
        made->stored_id = stored.id;
        made->rows = std::make_unique<duck::RowSource>(
            kinds, _rows,
            [columns](duck::SourceChunk& chunk, int64_t first, int64_t n) {
                for (std::size_t k = 0; k < columns.size(); ++k) {
                    const duck::CopiedColumn* c = columns[k].get();
                    for (int64_t r = 0; r < n; ++r) {
                        if (c)
                            put_value(chunk, int(k), r, c->kind(), c->value(first + r));
                        else
                            chunk.set_missing(int(k), r);
                    }
                }
            },
            false, true);
        std::lock_guard<std::mutex> lock(_copy->mutex);
        for (const auto& s : _copy->sources)
            if (s->stored_id == stored.id)
                return s;
        _copy->sources.push_back(made);
        return made;
    };

    // The computed window columns over each stored table.
    struct Over {
        const Table* stored = nullptr;
        QStringList exprs;
        std::vector<int> at; // window column of each expression
    };
    std::vector<Over> overs;
    std::vector<std::pair<int, std::shared_ptr<duck::CopiedColumn>>> plain; // window column, its copy
    const int ncol = int(w->columns.size());
    for (int i = 0; i < ncol; ++i) {
        const Slot& sl = _slots[std::size_t(w->columns[std::size_t(i)])];
        const Table& part = *_parts[std::size_t(sl.part)];
        const Table& stored = part.stored();
        if (stored.outside)
            return false;
        if (sl.phys < part.passed_columns()) {
            auto c = copy_of(stored, sl.phys);
            if (!c)
                return false;
            plain.emplace_back(i, std::move(c));
            continue;
        }
        // Computed over the source's rows, which carry no position.
        const QString expr = part.column_expr(sl.phys);
        if (expr.contains(QLatin1String("rowid")))
            return false;
        auto over = std::find_if(overs.begin(), overs.end(), [&](const Over& o) { return o.stored == &stored; });
        if (over == overs.end()) {
            overs.push_back(Over{&stored, {}, {}});
            over = overs.end() - 1;
        }
        over->exprs << expr;
        over->at.push_back(i);
    }
    std::vector<std::shared_ptr<WindowCopy::Source>> sources;
    for (const Over& o : overs) {
        sources.push_back(source_over(*o.stored));
        if (!sources.back())
            return false;
    }
    const bool convert = w->kind == FrameWindow::Kind::CommonNumeric;
    // Every statement runs before a cell is placed: a failure leaves them.
    std::vector<std::vector<std::vector<CellValue>>> computed;
    for (std::size_t g = 0; g < overs.size(); ++g) {
        const Over& o = overs[g];
        QStringList sel;
        for (int k = 0; k < o.exprs.size(); ++k)
            sel << o.exprs[k] + QStringLiteral(" AS w") + QString::number(k); // an expression may hold any text
        const QString sql = QStringLiteral("SELECT ") + sel.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") +
                            sources[g]->rows->table_sql() + QStringLiteral(" AS s");
        auto con = FrameStore::instance().connection();
        duck::QueryResult q;
        const OPResult res = con->execute_range(sql, &q, begin, end);
        if (res.error)
            fail(res, res.msg);
        if (q.row_count() != end - begin)
            throw LVXException(QStringLiteral("Rows %1 to %2 of the frame could not be read").arg(begin).arg(end));
        std::vector<std::vector<CellValue>> values;
        for (int k = 0; k < o.exprs.size(); ++k)
            values.push_back(q.column(k));
        computed.push_back(std::move(values));
    }
    for (std::size_t g = 0; g < overs.size(); ++g)
        for (std::size_t k = 0; k < overs[g].at.size(); ++k) {
            CellValue* cell = &w->cells[std::size_t(overs[g].at[k])];
            for (CellValue& v : computed[g][k]) {
                *cell = convert ? to_element(v, w->element_dtype) : std::move(v);
                cell += ncol;
            }
        }
    for (const auto& [i, c] : plain) {
        CellValue* cell = &w->cells[std::size_t(i)];
        for (int64_t r = begin; r < end; ++r, cell += ncol)
            *cell = convert ? to_element(c->value(r), w->element_dtype) : c->value(r);
    }
    return true;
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
