#pragma once
// The tables that hold frames' columns and the copies windows read, shared
// by the units of DataFrame only.
#include "lumivorexcore/frame/DataFrame.h"

#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QHash>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace lumivorexcore {

namespace frame_parts {

inline QString phys_name(int i) { return QStringLiteral("c%1").arg(i); }
inline QString qid(const QString& s) { return duck::Connection::quote_identifier(s); }

[[noreturn]] inline void fail(const OPResult& r, const QString& what)
{
    QString text = what;
    if (r.details && !r.details->isEmpty())
        text += QStringLiteral(": ") + *r.details;
    throw UserError(text);
}

inline void run(duck::Connection& con, const QString& sql, duck::QueryResult* out = nullptr,
                const std::vector<CellValue>& params = {})
{
    const OPResult r = con.execute(sql, out, params);
    if (r.error)
        fail(r, r.msg);
}

// Rows from which the windows of a frame stored in one table are read from
// its copy in memory.
constexpr int64_t kMinCopiedRows = 1 << 18;

// The (table, column) pairs some slot reads, each once.
template <class Slots>
std::vector<std::pair<int, int>> used_columns(const Slots& where)
{
    std::vector<std::pair<int, int>> used;
    for (const auto& sl : where)
        used.emplace_back(sl.part, sl.phys);
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    return used;
}
// `expr` with each $n outside quoted text written as the literal of
// params[n - 1]; nothing when a parameter's kind has no literal.
std::optional<QString> with_literals(const QString& expr, const std::vector<CellValue>& params);
// The same with each s.<column> among `names` (quoted column names) written
// as its value there.
std::optional<QString> with_literals(const QString& expr, const QHash<QString, QString>& names,
                                     const std::vector<CellValue>& params);

// Rows from which making a table gives the engine's freed memory back.
constexpr int64_t kGiveBackRows = 1 << 20;

// Tables a frame may be spread over before it is stored whole again.
constexpr std::size_t kMaxTables = 8;
// The name of a column of part `part` in a frame's table_sql().
inline QString slot_name(int part, int phys)
{
    return part == 0 ? phys_name(phys) : QStringLiteral("p%1_c%2").arg(part).arg(phys);
}

} // namespace frame_parts

struct DataFrame::Table {
    QString name;
    QString ref; // the table in SQL, with its database when not the default one
    explicit Table(QString n, QString r = {}) : name(std::move(n)), ref(r.isEmpty() ? frame_parts::qid(name) : std::move(r)) {}
    // Columns read from a row source (see over_source) instead of stored.
    explicit Table(std::shared_ptr<duck::RowSource> rows) : ref(rows->table_sql()), outside(std::move(rows)) {}
    // Columns computed when read over `from`: every column of `from` under
    // its own name, then the computed columns c<from columns>,
    // c<from columns + 1>... given by `exprs` (over from's stored table
    // aliased `s`), which read the columns `reads` of `from`. The table is
    // one projection of the stored table, however long the chain: a read
    // plans one SELECT, not a subquery per step.
    Table(const std::shared_ptr<Table>& from, std::vector<int> reads, QStringList exprs)
        : depth(from->depth + 1), source(from), source_cols(std::move(reads)), passed(from->columns()),
          _exprs(std::move(exprs))
    {
        for (int p : source_cols)
            source->use(p);
        set_columns(passed + int(_exprs.size()));
        // A row source gives its rowid as a column of its own.
        QStringList cols{QStringLiteral("s.rowid AS rowid"),
                         stored().outside ? QStringLiteral("s.* EXCLUDE (rowid)") : QStringLiteral("s.*")};
        for (int p = stored().passed_columns(); p < passed + int(_exprs.size()); ++p)
            cols << column_expr(p) + QStringLiteral(" AS ") + frame_parts::qid(frame_parts::phys_name(p));
        ref = QStringLiteral("(SELECT %1 FROM %2 AS s)").arg(cols.join(QStringLiteral(", ")), stored().ref);
    }
    // Column `phys` as an expression over the stored table aliased `s`.
    QString column_expr(int phys) const
    {
        if (!source)
            return QStringLiteral("s.") + frame_parts::qid(frame_parts::phys_name(phys));
        if (phys < passed)
            return source->column_expr(phys);
        return QStringLiteral("(%1)").arg(_exprs[phys - passed]);
    }
    // Whether column `phys` is a column of the stored table this one is
    // computed over directly, passed on as it stands and read by none of
    // its expressions, the stored table being read through this one alone:
    // a change of it there changes this table's column alone.
    bool passes_alone(int phys) const
    {
        return source && !source->computed() && !source->outside && source.use_count() == 1 && phys < passed
               && std::find(source_cols.begin(), source_cols.end(), phys) == source_cols.end();
    }
    // Appends the columns of the stored table that column `phys` may read
    // (for a computed one, all its step's expressions read).
    void stored_reads(int phys, std::vector<int>* out) const
    {
        if (!source)
            out->push_back(phys);
        else if (phys < passed)
            source->stored_reads(phys, out);
        else
            for (int p : source_cols)
                source->stored_reads(p, out);
    }
    // Columns of the stored table (for a stored table: all of them).
    int passed_columns() const { return source ? source->passed_columns() : columns(); }
    bool computed() const { return bool(source); }
    // The stored table whose columns a computed one reads (itself when stored).
    const Table& stored() const { return source ? source->stored() : *this; }
    // True when this table is `other` or computed over it.
    bool extends(const Table* other) const { return this == other || (source && source->extends(other)); }
    int columns() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return int(_users.size());
    }
    int depth = 0; // computed tables between this one and its stored one
    const std::shared_ptr<duck::RowSource> outside; // the source of columns not stored
    // Unique in the process: with a column's expression, names the values
    // of a copied column (tables never change their rows).
    const uint64_t id = next_id();
    // Frames reading each column. A column no frame reads any more while
    // others are still read (a parent dropped after a delete step, say) is
    // dropped from the table, giving its memory back; the other columns keep
    // their names and rows.
    void set_columns(int n)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _users.resize(std::size_t(n), 0);
        _dropped.resize(std::size_t(n), false);
    }
    void use(int phys)
    {
        if (phys < passed) { // a column of the table this one is computed over
            source->use(phys);
            return;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        if (std::size_t(phys) < _users.size())
            ++_users[std::size_t(phys)];
    }
    void release(const std::vector<int>& phys_in)
    {
        std::vector<int> phys, theirs;
        for (int p : phys_in)
            (p < passed ? theirs : phys).push_back(p);
        if (!theirs.empty())
            source->release(theirs);
        QStringList drop;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            bool read = false;
            for (int p : phys)
                if (std::size_t(p) < _users.size())
                    --_users[std::size_t(p)];
            for (int u : _users)
                read = read || u > 0;
            if (!read)
                return; // the whole table goes with its last holder
            for (std::size_t i = 0; i < _users.size(); ++i)
                if (_users[i] <= 0 && !_dropped[i]) {
                    _dropped[i] = true;
                    drop << frame_parts::qid(frame_parts::phys_name(int(i)));
                }
        }
        if (drop.isEmpty() || computed() || outside || !FrameStore::alive())
            return;
        try {
            const FrameStore::Cancellable::Scope cleanup(nullptr); // also in a cancelled task
            FrameStore& store = FrameStore::instance();
            store.forget_statements(ref);
            auto con = store.connection();
            for (const QString& col : drop)
                con->execute(QStringLiteral("ALTER TABLE %1 DROP COLUMN %2").arg(ref, col));
        } catch (...) {
            log_manager_glbl().get_logger().debug(QStringLiteral("Could not drop unused columns of ") + name, true);
        }
    }

    ~Table()
    {
        // Nothing stored: only the statements reading it are forgotten.
        if (outside || computed()) {
            if (FrameStore::alive())
                FrameStore::instance().forget_statements(ref);
            if (source)
                source->release(source_cols);
            return;
        }
        if (!FrameStore::alive())
            return;
        try {
            const FrameStore::Cancellable::Scope cleanup(nullptr); // also in a cancelled task
            FrameStore& store = FrameStore::instance();
            store.forget_statements(ref);
            {
                auto con = store.connection();
                con->execute(QStringLiteral("DROP TABLE IF EXISTS %1").arg(ref));
            }
            if (store.is_file_backed(ref))
                store.reclaim_file_space();
        } catch (...) {
            log_manager_glbl().get_logger().debug(QStringLiteral("Could not drop frame table ") + name, true);
        }
    }

private:
    static uint64_t next_id()
    {
        static std::atomic<uint64_t> last{0};
        return ++last;
    }
    std::shared_ptr<Table> source; // for computed columns only
    std::vector<int> source_cols;  // the columns of `source` they read
    int passed = 0;                // columns of `source` read through this table
    QStringList _exprs;            // of the computed columns, over the stored table
    mutable std::mutex _mutex;
    std::vector<int> _users;    // per column; empty until the columns are known
    std::vector<bool> _dropped;
};

// A frame held as an order over another: row i of the frame is row
// positions[i] of `base`.
struct DataFrame::Order {
    DataFramePtr base;      // stored in tables, never itself held as an order
    DataFramePtr positions; // one integer column, a row per frame row
    bool every_row = false; // positions are a permutation of base's rows
    // Else the base rows held, by blocks of kHeldBlock rows: a table of
    // (blk, bits), bit k of `bits` set when row blk * kHeldBlock + k is held
    // (a block holding none is left out).
    std::shared_ptr<Table> held;
    // And, when known, the condition over base aliased `o` that holds for
    // them alone (read in its place: a scan, not a join).
    QString held_condition;
    std::mutex mutex;
    DataFramePtr stored; // the rows stored whole, once made

    // The rowid of a table of `rows` rows, in 4 bytes where they fit (half
    // what a sort by it holds).
    static QString rowid_sql(int64_t rows)
    {
        return rows <= std::numeric_limits<int32_t>::max() ? QStringLiteral("CAST(rowid AS INTEGER)")
                                                            : QStringLiteral("rowid");
    }
    // The positions as a table of (lvx_pos, lvx_src): the frame row and
    // its base row.
    QString positions_sql() const
    {
        return QStringLiteral("(SELECT %1 AS lvx_pos, %2 AS lvx_src FROM %3)")
            .arg(rowid_sql(positions->row_count()), positions->column_sql(0), positions->table_sql());
    }
    // Short bit strings, read at the cost of a hash lookup per row (a long
    // one would be copied for each block of rows read).
    static constexpr int kHeldBlock = 65536;
    // The join of `held` (aliased m) and the condition, after it, that base
    // row `rowid` (an SQL expression) is held.
    static QString held_join(const QString& held, const QString& rowid)
    {
        return QStringLiteral(" JOIN %1 AS m ON (%2) // %3 = m.blk").arg(held, rowid).arg(kHeldBlock);
    }
    static QString held_where(const QString& rowid)
    {
        return QStringLiteral("get_bit(m.bits, CAST((%1) % %2 AS INTEGER)) = 1").arg(rowid).arg(kHeldBlock);
    }
};

namespace frame_parts {

// The copied columns of every frame, by the table and expression that give
// their values (frames reading the same values share them), held within
// one budget of bytes (DataFrame::window_copy_budget()). A column is held
// while some windowed frame reads it (use()); the columns read least
// recently give way to a frame's new copy.
class CopiedColumns {
public:
    static CopiedColumns& instance();

    // The columns of `keys`, marked as read now; empty unless all are held.
    std::vector<std::shared_ptr<duck::CopiedColumn>> read(const std::vector<QString>& keys);
    // The same without marking them.
    std::vector<std::shared_ptr<duck::CopiedColumn>> peek(const std::vector<QString>& keys);
    // A windowed frame reads `keys`; unuse() when it is gone, which releases
    // the columns no other windowed frame reads.
    void use(const std::vector<QString>& keys);
    void unuse(const std::vector<QString>& keys);
    // Releases the columns read least recently, none of `kept`, until
    // `bytes` more fit within the budget and `fits()` answers true. False,
    // releasing none, for more bytes than the budget; false too when
    // releasing all but `kept` does not do.
    bool make_room(int64_t bytes, const std::vector<QString>& kept, const std::function<bool()>& fits);
    // Holds `columns` as those of `keys` (which a windowed frame reads),
    // read now, releasing the ones read least recently but the frame's
    // (`kept`) to stay within the budget; false, holding none of them, when
    // they do not fit.
    bool add(const std::vector<QString>& keys, std::vector<std::shared_ptr<duck::CopiedColumn>> columns,
             const std::vector<QString>& kept);

    int64_t bytes();
    int64_t budget();
    void set_budget(int64_t bytes);

private:
    struct Held {
        std::shared_ptr<duck::CopiedColumn> column;
        uint64_t last_read = 0;
        int64_t bytes = 0;
    };
    // The least recently read of the held columns not among `kept`; end() when none.
    std::unordered_map<QString, Held>::iterator least_recent(const std::vector<QString>& kept);
    void release(std::unordered_map<QString, Held>::iterator it, std::vector<std::shared_ptr<duck::CopiedColumn>>* out);

    std::mutex _mutex;
    std::unordered_map<QString, Held> _held;
    std::unordered_map<QString, int> _users; // windowed frames reading each key
    uint64_t _clock = 0;
    int64_t _bytes = 0;
    std::atomic<int64_t> _budget{-1}; // negative: the default
};

} // namespace frame_parts

// What a frame's short windows read of the copied columns: the keys of its
// columns, once windowed, and whether a copy of those missing is under way.
struct DataFrame::WindowCopy {
    ~WindowCopy()
    {
        if (used)
            frame_parts::CopiedColumns::instance().unuse(keys);
        FrameStore::fit_memory_limit();
    }
    std::mutex mutex;
    bool started = false; // being made
    // Not made again before then (memory was short).
    std::chrono::steady_clock::time_point not_before{};
    std::vector<QString> keys; // column_key() of each column; empty until asked
    bool used = false;         // windowed: keys counted among those read (CopiedColumns::use)
    // A ranged row source over the copies of the stored columns that the
    // frame's computed columns read from one stored table: until the frame's
    // own copy is ready, windows compute those columns over it. The
    // statements reading it are forgotten with it.
    struct Source {
        uint64_t stored_id = 0;
        std::unique_ptr<duck::RowSource> rows;
        ~Source()
        {
            if (rows && FrameStore::alive())
                FrameStore::instance().forget_statements(rows->table_sql());
        }
    };
    std::vector<std::shared_ptr<Source>> sources; // dropped once the copy is ready
};

} // namespace lumivorexcore
