#include "lumivorexcore/frame/DataFrame.h"

#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QHash>
#include <QSet>
#include <QThreadPool>
#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>

namespace lumivorexcore {

using duck::ColumnKind;
using duck::Connection;

// --- helpers ---------------------------------------------------------------

QStringList dedup_column_names(const QStringList& in)
{
    QStringList names = in;
    QList<int> unnamed;
    for (int i = 0; i < names.size(); ++i)
        if (names[i].isEmpty()) {
            names[i] = QStringLiteral("Unnamed: %1").arg(i);
            unnamed << i;
        }
    // Named columns keep their names first; then the unnamed ones.
    QList<int> order;
    for (int i = 0; i < names.size(); ++i)
        if (!unnamed.contains(i))
            order << i;
    order << unnamed;
    QHash<QString, int> counts;
    for (int i : order) {
        QString col = names[i];
        const QString old = col;
        int cur = counts.value(col, 0);
        if (cur > 0) {
            while (cur > 0) {
                counts[old] = cur + 1;
                col = QStringLiteral("%1.%2").arg(old).arg(cur);
                if (names.contains(col))
                    ++cur;
                else
                    cur = counts.value(col, 0);
            }
        }
        names[i] = col;
        counts[col] = cur + 1;
    }
    return names;
}

QString FrameWindow::text(int64_t row, int col) const
{
    const QString& t = kind == Kind::Generic ? column_dtypes[col] : element_dtype;
    return cell_text(at(row, col), t);
}

namespace {

QString phys_name(int i) { return QStringLiteral("c%1").arg(i); }
QString qid(const QString& s) { return Connection::quote_identifier(s); }

QString dtype_of(ColumnKind k)
{
    switch (k) {
    case ColumnKind::Boolean: return dtype::BOOL;
    case ColumnKind::Int8: return dtype::INT8;
    case ColumnKind::Int16: return dtype::INT16;
    case ColumnKind::Int32: return dtype::INT32;
    case ColumnKind::Int64: return dtype::INT64;
    case ColumnKind::UInt8: return dtype::UINT8;
    case ColumnKind::UInt16: return dtype::UINT16;
    case ColumnKind::UInt32: return dtype::UINT32;
    case ColumnKind::UInt64: return dtype::UINT64;
    case ColumnKind::Float: return dtype::FLOAT32;
    case ColumnKind::Double: return dtype::FLOAT64;
    case ColumnKind::Timestamp: return dtype::DATETIME;
    case ColumnKind::Interval: return dtype::TIMEDELTA;
    case ColumnKind::Enum: return dtype::CATEGORY;
    default: return dtype::OBJECT;
    }
}

// The expression that stores a result column of kind `k` in a frame table.
QString normalise(ColumnKind k, const QString& x)
{
    switch (k) {
    case ColumnKind::Date:
    case ColumnKind::TimestampS:
    case ColumnKind::TimestampMs:
    case ColumnKind::TimestampNs:
    case ColumnKind::TimestampTz: return QStringLiteral("CAST(%1 AS TIMESTAMP)").arg(x);
    case ColumnKind::Decimal:
    case ColumnKind::HugeInt:
    case ColumnKind::UHugeInt: return QStringLiteral("CAST(%1 AS DOUBLE)").arg(x);
    // NaN is stored as missing; the expression is read once.
    case ColumnKind::Double: return QStringLiteral("lvx_nan_null(%1)").arg(x);
    case ColumnKind::Float: return QStringLiteral("CASE WHEN isnan(%1) THEN NULL ELSE %1 END").arg(x);
    case ColumnKind::Time:
    case ColumnKind::Other:
    case ColumnKind::Varchar: return k == ColumnKind::Varchar ? x : QStringLiteral("CAST(%1 AS VARCHAR)").arg(x);
    default: return x;
    }
}

[[noreturn]] void fail(const OPResult& r, const QString& what)
{
    QString text = what;
    if (r.details && !r.details->isEmpty())
        text += QStringLiteral(": ") + *r.details;
    throw UserError(text);
}

void run(Connection& con, const QString& sql, duck::QueryResult* out = nullptr,
         const std::vector<CellValue>& params = {})
{
    const OPResult r = con.execute(sql, out, params);
    if (r.error)
        fail(r, r.msg);
}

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

QString agg_name(PivotAgg a)
{
    switch (a) {
    case PivotAgg::MEAN: return QStringLiteral("mean");
    case PivotAgg::SUM: return QStringLiteral("sum");
    case PivotAgg::MEDIAN: return QStringLiteral("median");
    case PivotAgg::MIN: return QStringLiteral("min");
    case PivotAgg::MAX: return QStringLiteral("max");
    case PivotAgg::STD: return QStringLiteral("std");
    case PivotAgg::VAR: return QStringLiteral("var");
    case PivotAgg::PROD: return QStringLiteral("prod");
    }
    return {};
}

} // namespace

// --- the table -------------------------------------------------------------

namespace {
// Marks `copy` as read last among the copies of its kind; the copies that no
// longer are among the four read last are given back, to be dropped.
template <class Copy>
std::vector<std::shared_ptr<Copy>> read_last(const std::shared_ptr<Copy>& copy)
{
    static std::mutex recent_mutex;
    static std::deque<std::weak_ptr<Copy>> recent; // most recent first
    constexpr std::size_t kept = 4;
    std::vector<std::shared_ptr<Copy>> evicted;
    std::lock_guard<std::mutex> lock(recent_mutex);
    if (!recent.empty() && recent.front().lock() == copy)
        return evicted;
    for (auto it = recent.begin(); it != recent.end();) {
        const auto other = it->lock();
        it = !other || other == copy ? recent.erase(it) : it + 1;
    }
    recent.push_front(copy);
    for (; recent.size() > kept; recent.pop_back())
        if (auto old = recent.back().lock())
            evicted.push_back(std::move(old));
    return evicted;
}
} // namespace

// The copy of a stored table that windows read by position: its rows in
// table order, the position first (pos_column_name()), then every column the table
// holds under its own name.
struct DataFrame::PosCopy {
    std::mutex mutex;
    bool started = false;         // being made, or made
    uint64_t generation = 0;      // changes when the table's columns do
    std::shared_ptr<Table> table; // null until ready

    // Forgets the copy (the table lost columns): the next window makes it
    // again.
    void reset()
    {
        std::shared_ptr<Table> old;
        std::lock_guard<std::mutex> lock(mutex);
        ++generation;
        old = std::move(table);
        table.reset();
        started = false;
    }

    // Marks `copy` as read last; only the copies of the tables read last
    // are kept.
    static void keep(const std::shared_ptr<PosCopy>& copy)
    {
        for (const auto& old : read_last(copy))
            old->reset();
    }
};

namespace {
// The position column of a table that stores it.
const QString& pos_column_name()
{
    static const QString name = QStringLiteral("lvx_pos");
    return name;
}
// Rows from which a frame's windows are read from a copy by position.
constexpr int64_t kMinPositionedRows = 1 << 18;
} // namespace

struct DataFrame::Table {
    QString name;
    QString ref; // the table in SQL, with its database when not the default one
    explicit Table(QString n, QString r = {}) : name(std::move(n)), ref(r.isEmpty() ? qid(name) : std::move(r)) {}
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
            cols << column_expr(p) + QStringLiteral(" AS ") + qid(phys_name(p));
        ref = QStringLiteral("(SELECT %1 FROM %2 AS s)").arg(cols.join(QStringLiteral(", ")), stored().ref);
    }
    // Column `phys` as an expression over the stored table aliased `s`.
    QString column_expr(int phys) const
    {
        if (!source)
            return QStringLiteral("s.") + qid(phys_name(phys));
        if (phys < passed)
            return source->column_expr(phys);
        return QStringLiteral("(%1)").arg(_exprs[phys - passed]);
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
    // True when each row's position is stored as column pos_column_name().
    bool positioned = false;
    // The copy windows read by position (stored tables only).
    const std::shared_ptr<PosCopy> pos_copy = std::make_shared<PosCopy>();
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
                    drop << qid(phys_name(int(i)));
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
            pos_copy->reset(); // its memory back too; made again when windowed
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
    std::shared_ptr<Table> source; // for computed columns only
    std::vector<int> source_cols;  // the columns of `source` they read
    int passed = 0;                // columns of `source` read through this table
    QStringList _exprs;            // of the computed columns, over the stored table
    mutable std::mutex _mutex;
    std::vector<int> _users;    // per column; empty until the columns are known
    std::vector<bool> _dropped;
};

namespace {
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
// Tables a frame may be spread over before it is stored whole again.
constexpr std::size_t kMaxTables = 8;
// The name of a column of part `part` in a frame's table_sql().
QString slot_name(int part, int phys)
{
    return part == 0 ? phys_name(phys) : QStringLiteral("p%1_c%2").arg(part).arg(phys);
}
} // namespace

// The whole copy of a frame over several tables that window() reads.
struct DataFrame::WholeCopy {
    std::mutex mutex;
    bool started = false;         // being made, or made
    std::shared_ptr<Table> table; // frame column i is its column c<i>

    // Marks `copy` as read last. Only the copies of the frames read last
    // (the grids showing them) are kept: an older one is dropped, and made
    // again when its frame is windowed again.
    static void keep(const std::shared_ptr<WholeCopy>& copy)
    {
        std::vector<std::shared_ptr<Table>> dropped; // dropped out of the locks
        for (const auto& old : read_last(copy)) {
            std::lock_guard<std::mutex> lock(old->mutex);
            dropped.push_back(std::move(old->table));
            old->table.reset();
            old->started = false;
        }
    }
};

DataFrame::DataFrame(Token, std::vector<std::shared_ptr<Table>> parts, std::vector<Slot> where, QStringList names,
                     QStringList dtypes, int64_t rows)
    : _parts(std::move(parts)), _slots(std::move(where)), _names(std::move(names)), _dtypes(std::move(dtypes)),
      _rows(rows)
{
    if (_parts.size() > 1)
        _whole = std::make_shared<WholeCopy>();
    for (const auto& [part, phys] : used_columns(_slots))
        _parts[std::size_t(part)]->use(phys);
    if (_parts.size() == 1) {
        _from = _parts[0]->ref;
    } else if (_parts.size() > 1) {
        // The tables hold the same number of rows in frame order: joined by
        // position, they read as one table.
        QStringList cols{QStringLiteral("t0.rowid AS rowid")}, tables;
        QSet<QPair<int, int>> seen;
        for (const Slot& sl : _slots) {
            if (seen.contains({sl.part, sl.phys}))
                continue;
            seen.insert({sl.part, sl.phys});
            cols << QStringLiteral("t%1.%2 AS %3").arg(sl.part).arg(qid(phys_name(sl.phys)), qid(slot_name(sl.part, sl.phys)));
        }
        for (std::size_t i = 0; i < _parts.size(); ++i)
            tables << QStringLiteral("%1 AS t%2").arg(_parts[i]->ref, QString::number(i));
        _from = QStringLiteral("(SELECT %1 FROM %2)")
                    .arg(cols.join(QStringLiteral(", ")), tables.join(QStringLiteral(" POSITIONAL JOIN ")));
    }
}

DataFramePtr DataFrame::make(const std::vector<std::shared_ptr<Table>>& parts, std::vector<Slot> where,
                             QStringList names, QStringList dtypes, int64_t rows)
{
    // Only the tables some column uses are kept, in their order.
    std::vector<int> renumber(parts.size(), -1);
    for (const Slot& sl : where)
        renumber[std::size_t(sl.part)] = 0;
    std::vector<std::shared_ptr<Table>> used;
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (renumber[i] == 0) {
            renumber[i] = int(used.size());
            used.push_back(parts[i]);
        }
    for (Slot& sl : where)
        sl.part = renumber[std::size_t(sl.part)];
    return std::make_shared<DataFrame>(Token{}, std::move(used), std::move(where), std::move(names), std::move(dtypes),
                                       rows);
}

DataFramePtr DataFrame::with_new_columns(const QString& new_sql, const std::vector<CellValue>& params,
                                         const std::vector<int>& layout, const QStringList& names) const
{
    const bool any_new = std::any_of(layout.begin(), layout.end(), [](int l) { return l < 0; });
    return with_columns_of(any_new ? from_query(new_sql, params) : nullptr, layout, names);
}

DataFramePtr DataFrame::with_columns_of(const DataFramePtr& added, const std::vector<int>& layout,
                                        const QStringList& names) const
{
    if (int(layout.size()) != names.size())
        throw LVXException(QStringLiteral("%1 column names given for %2 columns").arg(names.size()).arg(layout.size()));
    bool any_new = false;
    for (int l : layout) {
        if (l >= column_count())
            throw LVXException(QStringLiteral("No column %1 in a frame of %2 columns").arg(l).arg(column_count()));
        any_new = any_new || l < 0;
    }
    if (any_new && !added)
        throw LVXException(QStringLiteral("No frame given for the new columns"));
    std::vector<std::shared_ptr<Table>> parts = _parts;
    if (any_new) {
        if (_parts.empty())
            return added->select_columns([&] {
                std::vector<int> cols;
                for (int l : layout)
                    cols.push_back(-l - 1);
                return cols;
            }())->with_column_names(names);
        if (added->row_count() != _rows || added->_parts.size() != 1)
            throw UserError(QStringLiteral("The new columns have %1 rows for a frame of %2 rows")
                                .arg(added->row_count())
                                .arg(_rows));
        parts.push_back(added->_parts[0]);
    }
    std::vector<Slot> where;
    QStringList dtypes;
    for (int l : layout) {
        if (l >= 0) {
            where.push_back(_slots[std::size_t(l)]);
            dtypes << _dtypes[l];
        } else {
            const int k = -l - 1;
            if (k >= added->column_count())
                throw LVXException(QStringLiteral("No new column %1 of %2").arg(k).arg(added->column_count()));
            where.push_back({int(parts.size()) - 1, added->_slots[std::size_t(k)].phys});
            dtypes << added->_dtypes[k];
        }
    }
    DataFramePtr out = make(parts, std::move(where), names, dtypes, _rows);
    return out->_parts.size() > kMaxTables ? out->compacted() : out;
}

namespace {
// The typed SQL literal of a value, or nothing for kinds bound only as
// parameters (durations and the like).
std::optional<QString> sql_literal(const CellValue& v)
{
    const auto typed = [](const QString& text, const char* type) {
        return QStringLiteral("CAST(%1 AS %2)").arg(Connection::quote_literal(text), QLatin1String(type));
    };
    if (std::holds_alternative<std::monostate>(v))
        return QStringLiteral("NULL");
    if (const bool* b = std::get_if<bool>(&v))
        return *b ? QStringLiteral("true") : QStringLiteral("false");
    if (const int64_t* i = std::get_if<int64_t>(&v))
        return typed(QString::number(*i), "BIGINT");
    if (const uint64_t* u = std::get_if<uint64_t>(&v))
        return typed(QString::number(*u), "UBIGINT");
    if (const double* d = std::get_if<double>(&v)) {
        // 17 digits give the same double back; the engine reads inf and nan.
        const QString text = std::isnan(*d)   ? QStringLiteral("nan")
                             : std::isinf(*d) ? (*d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf"))
                                              : QString::number(*d, 'g', 17);
        return typed(text, "DOUBLE");
    }
    if (const QString* t = std::get_if<QString>(&v))
        return typed(*t, "VARCHAR");
    if (const duck::Timestamp* ts = std::get_if<duck::Timestamp>(&v))
        return QStringLiteral("make_timestamp(%1)").arg(typed(QString::number(ts->micros), "BIGINT"));
    return std::nullopt;
}

// `expr` with each s."<name>" in `names` replaced by its expression and each
// $n written as its literal (text in quotes left as it is); nothing when a
// parameter has no literal.
std::optional<QString> rewrite(const QString& expr, const QHash<QString, QString>& names,
                               const std::vector<CellValue>& params)
{
    QString out;
    const int n = expr.size();
    // The end of the quoted text starting at `i` (quotes doubled inside).
    auto quoted_end = [&](int i) {
        const QChar q = expr[i];
        for (++i; i < n; ++i)
            if (expr[i] == q) {
                if (i + 1 < n && expr[i + 1] == q)
                    ++i;
                else
                    return i + 1;
            }
        return n;
    };
    auto word_char = [](QChar ch) { return ch.isLetterOrNumber() || ch == QLatin1Char('_'); };
    for (int i = 0; i < n;) {
        const QChar ch = expr[i];
        if (ch == QLatin1Char('\'') || ch == QLatin1Char('"')) {
            const int e = quoted_end(i);
            out += expr.midRef(i, e - i);
            i = e;
        } else if (ch == QLatin1Char('s') && i + 2 < n && expr[i + 1] == QLatin1Char('.') && expr[i + 2] == QLatin1Char('"') &&
                   (i == 0 || !word_char(expr[i - 1]))) {
            const int e = quoted_end(i + 2);
            const QString name = expr.mid(i + 2, e - i - 2);
            out += names.value(name, QStringLiteral("s.") + name);
            i = e;
        } else if (ch == QLatin1Char('$') && i + 1 < n && expr[i + 1].isDigit()) {
            int e = i + 1;
            while (e < n && expr[e].isDigit())
                ++e;
            const int k = expr.midRef(i + 1, e - i - 1).toInt();
            const std::optional<QString> lit =
                k >= 1 && k <= int(params.size()) ? sql_literal(params[std::size_t(k - 1)]) : std::nullopt;
            if (!lit)
                return std::nullopt;
            out += *lit;
            i = e;
        } else {
            out += ch;
            ++i;
        }
    }
    return out;
}
// Computed tables over one another before the frame is stored whole again.
constexpr int kMaxComputedDepth = 16;
// Length of a computed column's expression (the columns it reads written
// out as their own expressions) beyond which the frame is stored whole.
constexpr int kMaxExpressionLength = 20000;
} // namespace

DataFramePtr DataFrame::with_computed_columns(const QStringList& exprs, const std::vector<CellValue>& params,
                                             const std::vector<int>& reads, const std::vector<int>& layout,
                                             const QStringList& names, bool may_fail,
                                             const QStringList& checks) const
{
    if (int(layout.size()) != names.size())
        throw LVXException(QStringLiteral("%1 column names given for %2 columns").arg(names.size()).arg(layout.size()));
    if (_parts.empty() || exprs.isEmpty())
        return nullptr;
    std::vector<const Table*> read_tables;
    for (int c : reads) {
        if (c < 0 || c >= column_count())
            throw LVXException(QStringLiteral("No column %1 in a frame of %2 columns").arg(c).arg(column_count()));
        read_tables.push_back(_parts[std::size_t(_slots[std::size_t(c)].part)].get());
    }
    // The new columns are computed over one of the frame's tables that is,
    // or is computed over, every table read: the last such one, so that the
    // computed tables of a chain of steps stay one chain.
    std::shared_ptr<Table> from;
    for (const auto& part : _parts)
        if (std::all_of(read_tables.begin(), read_tables.end(), [&](const Table* t) { return part->extends(t); }))
            from = part;
    if (!from)
        return nullptr;
    // Every column of a table keeps its number in the tables computed over
    // it; a column read is written as its expression over the stored table.
    QHash<QString, QString> renamed;
    std::vector<int> phys;
    for (int c : reads) {
        const Slot& sl = _slots[std::size_t(c)];
        renamed.insert(qid(slot_name(sl.part, sl.phys)), from->column_expr(sl.phys));
        phys.push_back(sl.phys);
    }
    std::sort(phys.begin(), phys.end());
    phys.erase(std::unique(phys.begin(), phys.end()), phys.end());
    QStringList plain;
    bool too_long = false;
    for (const QString& e : exprs) {
        const std::optional<QString> x = rewrite(e, renamed, params);
        if (!x)
            return nullptr;
        plain << QStringLiteral("(%1)").arg(*x);
        too_long = too_long || x->size() > kMaxExpressionLength;
    }
    const QString source = from->stored().ref + QStringLiteral(" AS s");
    auto con = FrameStore::instance().connection();
    std::vector<duck::ColumnInfo> kinds;
    OPResult r = con->describe(QStringLiteral("SELECT %1 FROM %2").arg(plain.join(QStringLiteral(", ")), source), &kinds);
    if (r.error)
        fail(r, QStringLiteral("The query could not be prepared"));
    const int first = from->columns();
    QStringList stored_exprs, probes, new_cols, dtypes_new;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const QString p = qid(phys_name(first + int(i)));
        stored_exprs << normalise(kinds[i].kind, plain[int(i)]);
        probes << QStringLiteral("max(hash(%1))").arg(p);
        new_cols << p;
    }
    auto computed = std::make_shared<Table>(from, std::move(phys), stored_exprs);
    const QString select = computed->ref;
    r = con->describe(QStringLiteral("SELECT %1 FROM %2").arg(new_cols.join(QStringLiteral(", ")), select), &kinds);
    if (r.error)
        fail(r, QStringLiteral("The query could not be prepared"));
    for (const auto& k : kinds)
        dtypes_new << dtype_of(k.kind);
    // Every value (or every part that may fail) computed once, kept nowhere:
    // a failing row fails the step.
    if (may_fail) {
        QStringList parts_sql;
        for (const QString& e : checks) {
            const std::optional<QString> x = rewrite(e, renamed, params);
            if (!x) {
                parts_sql.clear();
                break;
            }
            parts_sql << QStringLiteral("max(hash(%1))").arg(*x);
        }
        const QString sql = parts_sql.isEmpty()
                                ? QStringLiteral("SELECT %1 FROM %2").arg(probes.join(QStringLiteral(", ")), select)
                                : QStringLiteral("SELECT %1 FROM %2").arg(parts_sql.join(QStringLiteral(", ")), source);
        duck::QueryResult q;
        r = con->execute(sql, &q);
        if (r.error)
            fail(r, QStringLiteral("The query failed"));
    }

    std::vector<std::shared_ptr<Table>> parts = _parts;
    parts.push_back(computed);
    const int at = int(parts.size()) - 1;
    std::vector<Slot> where;
    QStringList dtypes;
    for (int l : layout) {
        if (l >= column_count())
            throw LVXException(QStringLiteral("No column %1 in a frame of %2 columns").arg(l).arg(column_count()));
        if (l >= 0) {
            // A column of a table the new one is computed over is read
            // through it: a chain of such steps reads as one table.
            Slot sl = _slots[std::size_t(l)];
            if (computed->extends(_parts[std::size_t(sl.part)].get()))
                sl.part = at;
            where.push_back(sl);
            dtypes << _dtypes[l];
        } else {
            const int k = -l - 1;
            if (k >= int(kinds.size()))
                throw LVXException(QStringLiteral("No new column %1 of %2").arg(k).arg(kinds.size()));
            where.push_back({at, first + k});
            dtypes << dtypes_new[k];
        }
    }
    DataFramePtr made = make(parts, std::move(where), names, dtypes, _rows);
    return made->_parts.size() > kMaxTables || computed->depth > kMaxComputedDepth || too_long ? made->compacted()
                                                                                                 : made;
}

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

DataFrame::~DataFrame()
{
    std::vector<std::vector<int>> released(_parts.size());
    for (const auto& [part, phys] : used_columns(_slots))
        released[std::size_t(part)].push_back(phys);
    for (std::size_t i = 0; i < _parts.size(); ++i)
        _parts[i]->release(released[i]);
}

DataFramePtr DataFrame::empty()
{
    return std::make_shared<DataFrame>(Token{}, std::vector<std::shared_ptr<Table>>{}, std::vector<Slot>{}, QStringList{},
                                       QStringList{}, 0);
}

DataFramePtr DataFrame::over_source(std::shared_ptr<duck::RowSource> source, const QStringList& names, int64_t rows)
{
    if (!source)
        throw LVXException(QStringLiteral("No row source given"));
    return make_from_table(std::make_shared<Table>(std::move(source)), names, rows);
}

DataFramePtr DataFrame::make_from_table(const QString& table, const QStringList& names, int64_t rows)
{
    return make_from_table(std::make_shared<Table>(table), names, rows);
}

DataFramePtr DataFrame::make_from_table(const std::shared_ptr<Table>& holder, const QStringList& names, int64_t rows)
{
    const QString table = holder->ref;
    auto con = FrameStore::instance().connection();
    std::vector<duck::ColumnInfo> cols;
    if (holder->outside) {
        // A row source says its kinds; binding thousands of its columns to
        // ask would take longer than making them.
        for (const ColumnKind k : holder->outside->kinds())
            cols.push_back({QString(), k});
    } else {
        const OPResult r = con->describe(QStringLiteral("SELECT * FROM %1").arg(table), &cols);
        if (r.error)
            fail(r, QStringLiteral("Cannot read the new frame"));
    }
    if (names.size() != int(cols.size()))
        throw LVXException(QStringLiteral("%1 column names given for %2 columns").arg(names.size()).arg(cols.size()));
    if (rows < 0) {
        duck::QueryResult q;
        run(*con, QStringLiteral("SELECT count(*) FROM %1").arg(table), &q);
        rows = std::get<int64_t>(q.value(0, 0));
    }
    std::vector<Slot> where;
    QStringList dtypes;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        where.push_back({0, int(i)});
        dtypes << dtype_of(cols[i].kind);
    }
    holder->set_columns(int(cols.size()));
    return std::make_shared<DataFrame>(Token{}, std::vector<std::shared_ptr<Table>>{holder}, std::move(where), names,
                                       dtypes, rows);
}

DataFramePtr DataFrame::from_query(const QString& select_sql, const std::vector<CellValue>& params,
                                   const QStringList& names)
{
    return create(select_sql, params, names, false);
}

DataFramePtr DataFrame::from_frame_kinds(const QString& select_sql, const QStringList& names)
{
    return create(select_sql, {}, names, true);
}

DataFramePtr DataFrame::create(const QString& select_sql, const std::vector<CellValue>& params,
                               const QStringList& names_in, bool normalised)
{
    auto con = FrameStore::instance().connection();
    std::vector<duck::ColumnInfo> cols;
    OPResult r;
    QStringList names = names_in;
    // Columns of frame kinds under given names are stored as they come: the
    // table made tells their kinds (and whether the names fit), and the
    // statement, costly to bind when wide, is bound once.
    const bool look_first = !normalised || names_in.isEmpty();
    if (look_first) {
        r = con->describe(select_sql, &cols, params);
        if (r.error)
            fail(r, QStringLiteral("The query could not be prepared"));
        if (names.isEmpty()) {
            for (const auto& c : cols)
                names << c.name;
            names = dedup_column_names(names);
        } else if (names.size() != int(cols.size())) {
            throw LVXException(
                QStringLiteral("%1 column names given for %2 columns").arg(names.size()).arg(cols.size()));
        }
        if (cols.empty())
            return empty();
    }
    const int count = look_first ? int(cols.size()) : names.size();
    QStringList aliases, exprs;
    for (int i = 0; i < count; ++i) {
        const QString p = qid(phys_name(i));
        aliases << p;
        exprs << (normalised ? QStringLiteral("q.") + p : normalise(cols[std::size_t(i)].kind, QStringLiteral("q.") + p))
                     + QStringLiteral(" AS ") + p;
    }
    FrameStore& store = FrameStore::instance();
    const QString table = store.new_table_name();
    auto holder = std::make_shared<Table>(table, store.new_table_ref(table));
    const QString ctas = QStringLiteral("CREATE TABLE %1 AS SELECT %2 FROM (%3) AS q(%4)")
                             .arg(holder->ref, exprs.join(QStringLiteral(", ")), select_sql,
                                  aliases.join(QStringLiteral(", ")));
    duck::QueryResult q;
    r = con->execute(ctas, &q, params);
    if (r.error)
        fail(r, QStringLiteral("The query failed"));
    // CREATE TABLE AS answers with the number of rows it inserted.
    int64_t rows = -1;
    if (q.row_count() == 1 && q.column_count() == 1) {
        const CellValue v = q.value(0, 0);
        if (const int64_t* n = std::get_if<int64_t>(&v))
            rows = *n;
    }
    return make_from_table(holder, names, rows);
}

bool DataFrame::is_integer_overflow(const std::exception& e)
{
    return QString::fromUtf8(e.what()).contains(QLatin1String("out of range for the destination type"));
}

DataFramePtr DataFrame::from_rows(const QStringList& names, const QStringList& dtypes,
                                  const std::vector<std::vector<CellValue>>& rows)
{
    return from_row_source(names, dtypes, int64_t(rows.size()),
                           [&rows](int64_t r, std::vector<CellValue>* row) { *row = rows[std::size_t(r)]; });
}

DataFramePtr DataFrame::from_row_source(const QStringList& names, const QStringList& dtypes, int64_t row_count,
                                        const std::function<void(int64_t, std::vector<CellValue>*)>& make_row)
{
    return from_appender(names, dtypes, [&](duck::Connection&, duck::Appender& app) {
        std::vector<CellValue> row;
        for (int64_t i = 0; i < row_count; ++i) {
            row.assign(std::size_t(names.size()), CellValue{});
            make_row(i, &row);
            const OPResult r = app.append_row(row);
            if (r.error)
                fail(r, r.msg);
        }
    });
}

DataFramePtr DataFrame::from_appender(const QStringList& names, const QStringList& dtypes,
                                      const std::function<void(duck::Connection&, duck::Appender&)>& fill)
{
    if (names.size() != dtypes.size())
        throw LVXException(QStringLiteral("%1 column names given for %2 types").arg(names.size()).arg(dtypes.size()));
    if (names.isEmpty())
        return empty();
    QStringList defs;
    for (int i = 0; i < dtypes.size(); ++i) {
        const QString t = dtype::sql_type(dtypes[i]);
        if (t.isEmpty())
            throw LVXException(QStringLiteral("Unknown column type '%1'").arg(dtypes[i]));
        defs << qid(phys_name(i)) + QLatin1Char(' ') + t;
    }
    FrameStore& store = FrameStore::instance();
    const QString staging = store.new_table_name();
    auto holder = std::make_shared<Table>(staging);
    int64_t rows = 0;
    {
        auto con = store.connection();
        run(*con, QStringLiteral("CREATE TABLE %1 (%2)").arg(qid(staging), defs.join(QStringLiteral(", "))));
        duck::Appender app(*con, staging);
        fill(*con, app);
        const OPResult r = app.close();
        if (r.error)
            fail(r, r.msg);
        duck::QueryResult q;
        run(*con, QStringLiteral("SELECT count(*) FROM %1").arg(qid(staging)), &q);
        rows = std::get<int64_t>(q.value(0, 0));
    }
    if (!dtypes.contains(dtype::CATEGORY))
        return make_from_table(holder, names, rows);
    // Category columns become enums of their sorted distinct values.
    auto con = store.connection();
    QStringList exprs;
    for (int i = 0; i < dtypes.size(); ++i) {
        const QString p = qid(phys_name(i));
        if (dtypes[i] != dtype::CATEGORY) {
            exprs << p;
            continue;
        }
        duck::QueryResult q;
        run(*con, QStringLiteral("SELECT DISTINCT %1 FROM %2 WHERE %1 IS NOT NULL ORDER BY 1").arg(p, qid(staging)), &q);
        QStringList members;
        for (int64_t r = 0; r < q.row_count(); ++r)
            members << Connection::quote_literal(std::get<QString>(q.value(0, r)));
        if (members.isEmpty())
            members << Connection::quote_literal(QString());
        exprs << QStringLiteral("CAST(%1 AS ENUM(%2)) AS %1").arg(p, members.join(QStringLiteral(", ")));
    }
    const QString table = store.new_table_name();
    run(*con, QStringLiteral("CREATE TABLE %1 AS SELECT %2 FROM %3")
                  .arg(qid(table), exprs.join(QStringLiteral(", ")), qid(staging)));
    return make_from_table(table, names, rows);
}

// --- columns ---------------------------------------------------------------

QString DataFrame::column_name(int col) const
{
    if (col < 0 || col >= column_count())
        throw LVXException(QStringLiteral("No column %1 in a frame of %2 columns").arg(col).arg(column_count()));
    return _names[col];
}

int DataFrame::column_index(const QString& name) const { return _names.indexOf(name); }

QString DataFrame::dtype(int col) const
{
    if (col < 0 || col >= column_count())
        throw LVXException(QStringLiteral("No column %1 in a frame of %2 columns").arg(col).arg(column_count()));
    return _dtypes[col];
}

QString DataFrame::table_sql() const { return _from; }

QString DataFrame::column_sql(int col) const
{
    if (col < 0 || col >= column_count())
        throw LVXException(QStringLiteral("No column %1 in a frame of %2 columns").arg(col).arg(column_count()));
    const Slot& sl = _slots[std::size_t(col)];
    return qid(slot_name(sl.part, sl.phys));
}

QString DataFrame::select_list(bool with_names) const
{
    QStringList parts;
    for (int i = 0; i < column_count(); ++i)
        parts << column_sql(i) + QStringLiteral(" AS ") + qid(with_names ? _names[i] : phys_name(i));
    return parts.join(QStringLiteral(", "));
}

QString DataFrame::select_sql() const
{
    if (column_count() == 0)
        return QStringLiteral("SELECT 1 WHERE false");
    return QStringLiteral("SELECT %1 FROM %2").arg(select_list(true), table_sql());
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
    for (const Group& g : groups) {
        const int nsel = int(g.at.size());
        for (int64_t r = 0; r < w.rows; ++r) {
            const CellValue id = q.value(g.first + nsel, r);
            const int64_t* pos = std::get_if<int64_t>(&id);
            if (!pos || *pos < begin || *pos >= end)
                throw LVXException(QStringLiteral("Rows %1 to %2 of the frame could not be read").arg(begin).arg(end));
            CellValue* row = &w.cells[std::size_t(*pos - begin) * std::size_t(ncol)];
            for (int k = 0; k < nsel; ++k)
                row[g.at[std::size_t(k)]] =
                    convert ? to_element(q.value(g.first + k, r), w.element_dtype) : q.value(g.first + k, r);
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

// --- derived frames --------------------------------------------------------

DataFramePtr DataFrame::rows_where(const QString& condition) const
{
    if (column_count() == 0)
        return empty();
    // A filtered scan keeps table order (the store preserves insertion order).
    return from_query(QStringLiteral("SELECT %1 FROM %2 WHERE %3")
                          .arg(select_list(false), table_sql(), condition),
                      {}, _names);
}

DataFramePtr DataFrame::head(int64_t n) const
{
    const int64_t keep = n >= 0 ? std::min(n, _rows) : std::max<int64_t>(0, _rows + n);
    if (keep == _rows)
        return std::const_pointer_cast<DataFrame>(shared_from_this());
    return rows_where(QStringLiteral("rowid < %1").arg(keep));
}

DataFramePtr DataFrame::tail(int64_t n) const
{
    const int64_t keep = n >= 0 ? std::min(n, _rows) : std::max<int64_t>(0, _rows + n);
    if (keep == _rows)
        return std::const_pointer_cast<DataFrame>(shared_from_this());
    return rows_where(QStringLiteral("rowid >= %1").arg(_rows - keep));
}

DataFramePtr DataFrame::select_columns(const std::vector<int>& cols) const
{
    std::vector<Slot> where;
    QStringList names, dtypes;
    for (int c : cols) {
        if (c < 0 || c >= column_count())
            throw LVXException(QStringLiteral("No column %1 in a frame of %2 columns").arg(c).arg(column_count()));
        where.push_back(_slots[std::size_t(c)]);
        names << _names[c];
        dtypes << _dtypes[c];
    }
    return make(_parts, std::move(where), names, dtypes, _rows);
}

DataFramePtr DataFrame::select_columns(const QStringList& names) const
{
    std::vector<int> cols;
    for (const QString& n : names) {
        const int c = column_index(n);
        if (c < 0)
            throw UserError(QStringLiteral("No column named '%1'").arg(n));
        cols.push_back(c);
    }
    return select_columns(cols);
}

DataFramePtr DataFrame::with_column_names(const QStringList& names) const
{
    if (names.size() != column_count())
        throw LVXException(QStringLiteral("%1 column names given for %2 columns").arg(names.size()).arg(column_count()));
    return std::make_shared<DataFrame>(Token{}, _parts, _slots, names, _dtypes, _rows);
}

DataFramePtr DataFrame::sample(SamplingMethod method, int64_t n, uint64_t seed) const
{
    if (method == SamplingMethod::ALL || n < 0 || n >= _rows)
        return std::const_pointer_cast<DataFrame>(shared_from_this());
    switch (method) {
    case SamplingMethod::TOP: return head(n);
    case SamplingMethod::BOTTOM: return tail(n);
    default: break;
    }
    if (column_count() == 0)
        return empty();
    // A seeded hash orders the rows; the first n of that order are kept, in
    // frame order.
    return from_query(QStringLiteral("SELECT %1 FROM %2 WHERE rowid IN (SELECT rowid FROM %2 ORDER BY "
                                     "hash(rowid, CAST($1 AS UBIGINT)), rowid LIMIT %3) ORDER BY rowid")
                          .arg(select_list(false), table_sql(), QString::number(n)),
                      {seed}, _names);
}

DataFramePtr DataFrame::describe() const
{
    if (column_count() == 0)
        throw UserError(QStringLiteral("Cannot describe a DataFrame without columns"));
    std::vector<int> numeric;
    for (int i = 0; i < column_count(); ++i)
        if (dtype::is_numeric(_dtypes[i]))
            numeric.push_back(i);
    auto con = FrameStore::instance().connection();

    if (!numeric.empty()) {
        static const char* labels[] = {"count", "mean", "std", "min", "25%", "50%", "75%", "max"};
        // One pass: the three quartiles come from one sort of each column.
        QStringList inner, outer;
        for (std::size_t k = 0; k < numeric.size(); ++k) {
            const QString x = QStringLiteral("CAST(%1 AS DOUBLE)").arg(column_sql(numeric[k]));
            const QString q = QStringLiteral("q%1").arg(k);
            inner << QStringLiteral("CAST(count(%1) AS DOUBLE) AS %2_n").arg(x, q)
                  << QStringLiteral("avg(%1) AS %2_mean").arg(x, q)
                  << column_sample_std_sql(column_sql(numeric[k]), _dtypes[numeric[k]], table_sql()) +
                         QStringLiteral(" AS %1_std").arg(q)
                  << QStringLiteral("min(%1) AS %2_min").arg(x, q) << QStringLiteral("max(%1) AS %2_max").arg(x, q)
                  << QStringLiteral("quantile_cont(%1, [0.25, 0.5, 0.75]) AS %2_qs").arg(x, q);
            outer << q + QStringLiteral("_n") << q + QStringLiteral("_mean") << q + QStringLiteral("_std")
                  << q + QStringLiteral("_min") << q + QStringLiteral("_qs[1]") << q + QStringLiteral("_qs[2]")
                  << q + QStringLiteral("_qs[3]") << q + QStringLiteral("_max");
        }
        duck::QueryResult q;
        run(*con, QStringLiteral("SELECT %1 FROM (SELECT %2 FROM %3)")
                      .arg(outer.join(QStringLiteral(", ")), inner.join(QStringLiteral(", ")), table_sql()),
            &q);
        QStringList names{QStringLiteral("index")}, dtypes{dtype::OBJECT};
        for (int c : numeric) {
            names << _names[c];
            dtypes << dtype::FLOAT64;
        }
        std::vector<std::vector<CellValue>> rows;
        for (int s = 0; s < 8; ++s) {
            std::vector<CellValue> row{QString::fromLatin1(labels[s])};
            for (std::size_t k = 0; k < numeric.size(); ++k) {
                CellValue v = q.value(int(k) * 8 + s, 0);
                // An all-missing column counts 0 values; the rest is missing.
                row.push_back(v);
            }
            rows.push_back(std::move(row));
        }
        return from_rows(names, dtypes, rows);
    }

    // No numeric column: count, unique, top and freq of every column.
    QStringList names{QStringLiteral("index")}, dtypes{dtype::OBJECT};
    std::vector<std::vector<CellValue>> rows{{QStringLiteral("count")}, {QStringLiteral("unique")},
                                             {QStringLiteral("top")}, {QStringLiteral("freq")}};
    for (int c = 0; c < column_count(); ++c) {
        names << _names[c];
        dtypes << dtype::OBJECT;
        const QString x = column_sql(c);
        duck::QueryResult q;
        run(*con, QStringLiteral("SELECT count(%1), count(DISTINCT %1) FROM %2").arg(x, table_sql()), &q);
        const int64_t count = std::get<int64_t>(q.value(0, 0));
        rows[0].push_back(QString::number(count));
        rows[1].push_back(QString::number(std::get<int64_t>(q.value(1, 0))));
        const DataFramePtr top = value_counts(c, 1);
        if (top->row_count() == 1) {
            rows[2].push_back(lumivorexcore::cell_text(top->value(0, 0), _dtypes[c]));
            rows[3].push_back(QString::number(std::get<int64_t>(top->value(0, 1))));
        } else {
            rows[2].push_back(std::monostate{});
            rows[3].push_back(std::monostate{});
        }
    }
    return from_rows(names, dtypes, rows);
}

DataFramePtr DataFrame::value_counts(int col, int64_t limit) const
{
    const QString x = column_sql(col);
    return from_query(QStringLiteral("SELECT %1 AS \"value\", count(*) AS \"count\" FROM %2 WHERE %1 IS NOT NULL "
                                     "GROUP BY %1 ORDER BY count(*) DESC, min(rowid) LIMIT %3")
                          .arg(x, table_sql(), QString::number(std::max<int64_t>(limit, 0))));
}

DataFramePtr DataFrame::pivot_table(const QString& value_column, const QStringList& index_columns,
                                    const std::optional<QString>& column_label, PivotAgg agg) const
{
    auto find = [this](const QString& name) {
        const int c = column_index(name);
        if (c < 0)
            throw UserError(QStringLiteral("No column named '%1'").arg(name));
        return c;
    };
    if (index_columns.isEmpty())
        throw UserError(QStringLiteral("A pivot table needs at least one column to group by"));
    const int vcol = find(value_column);
    std::vector<int> keys;
    for (const QString& k : index_columns)
        keys.push_back(find(k));
    const int lcol = column_label ? find(*column_label) : -1;

    const QString vt = _dtypes[vcol];
    const QString v = column_sql(vcol);
    const bool numeric = dtype::is_numeric(vt) || vt == dtype::BOOL;
    if (!numeric && agg != PivotAgg::MIN && agg != PivotAgg::MAX)
        throw UserError(QStringLiteral("Cannot compute the %1 of column '%2' of type %3")
                            .arg(agg_name(agg), value_column, vt));
    const QString dbl = QStringLiteral("CAST(%1 AS DOUBLE)").arg(v);
    const bool is_int = dtype::is_integer(vt) || vt == dtype::BOOL;
    const QString int_type = vt.startsWith(QLatin1String("uint")) ? QStringLiteral("UBIGINT") : QStringLiteral("BIGINT");
    QString expr;
    switch (agg) {
    case PivotAgg::MEAN: expr = QStringLiteral("avg(%1)").arg(dbl); break;
    case PivotAgg::MEDIAN: expr = QStringLiteral("quantile_cont(%1, 0.5)").arg(dbl); break;
    case PivotAgg::STD: expr = sample_std_sql(dbl); break;
    case PivotAgg::VAR: expr = sample_std_sql(dbl, true); break;
    case PivotAgg::MIN: expr = QStringLiteral("min(%1)").arg(v); break;
    case PivotAgg::MAX: expr = QStringLiteral("max(%1)").arg(v); break;
    case PivotAgg::SUM:
        // A group of missing values sums to 0.
        if (is_int)
            expr = QStringLiteral("CAST(COALESCE(sum(CAST(%1 AS HUGEINT)), 0) AS %2)").arg(v, int_type);
        else
            expr = QStringLiteral("CAST(COALESCE(sum(%1), 0) AS %2)")
                       .arg(v, vt == dtype::FLOAT32 ? QStringLiteral("FLOAT") : QStringLiteral("DOUBLE"));
        break;
    case PivotAgg::PROD:
        // ... and multiplies to 1.
        expr = QStringLiteral("CAST(COALESCE(product(%1), 1) AS %2)")
                   .arg(dbl, is_int ? int_type : QStringLiteral("DOUBLE"));
        break;
    }

    // The engine refuses an integer total beyond 64 bits (pandas would wrap
    // around).
    auto aggregate = [&](const QString& sql, const QStringList& names) {
        try {
            return from_query(sql, {}, names);
        } catch (const UserError& e) {
            if (!is_int || (agg != PivotAgg::SUM && agg != PivotAgg::PROD) || !is_integer_overflow(e))
                throw;
            throw UserError(QStringLiteral("The %1 of a group of column '%2' is too large for a 64-bit whole number")
                                .arg(agg_name(agg), value_column));
        }
    };
    // -0.0 and 0.0 group together, named as pandas names them: by the value
    // met first. (The engine's ORDER BY writes a sorted column's -0.0 as
    // 0.0, so float keys are sorted by an expression of them.)
    auto first_seen = [this](int c, const QString& x, const QString& row) {
        return dtype::is_float(_dtypes[c]) ? QStringLiteral("arg_min(%1, %2)").arg(x, row) : x;
    };
    auto sort_key = [this](int c, const QString& x) {
        return dtype::is_float(_dtypes[c]) ? QStringLiteral("(%1 + 0.0)").arg(x) : x;
    };
    QStringList key_sql, key_alias, not_null, group_select, order;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        key_sql << column_sql(keys[i]);
        key_alias << qid(QStringLiteral("k%1").arg(i));
        not_null << column_sql(keys[i]) + QStringLiteral(" IS NOT NULL");
        group_select << first_seen(keys[i], key_sql.back(), QStringLiteral("rowid")) + QStringLiteral(" AS ") +
                            key_alias.back();
        order << sort_key(keys[i], key_alias.back());
    }
    const QString keys_grouped = key_sql.join(QStringLiteral(", "));

    if (lcol < 0) {
        const QString sql =
            QStringLiteral("SELECT * FROM (SELECT %1, %2 AS val FROM %3 WHERE %4 GROUP BY %5) "
                           "WHERE val IS NOT NULL ORDER BY %6")
                .arg(group_select.join(QStringLiteral(", ")), expr, table_sql(),
                     not_null.join(QStringLiteral(" AND ")), keys_grouped, order.join(QStringLiteral(", ")));
        return aggregate(sql, QStringList(index_columns) << value_column);
    }

    // With a label column: aggregate per keys and label, then spread the
    // labels over columns in ascending order.
    not_null << column_sql(lcol) + QStringLiteral(" IS NOT NULL");
    const QString grouped_sql =
        QStringLiteral("SELECT *, dense_rank() OVER (ORDER BY lab) AS lab_no FROM (SELECT %1, %2 AS lab, %3 AS lab_name, "
                       "min(rowid) AS first_row, %4 AS val FROM %5 WHERE %6 GROUP BY %7, %2) WHERE val IS NOT NULL")
            .arg(group_select.join(QStringLiteral(", ")), column_sql(lcol),
                 first_seen(lcol, column_sql(lcol), QStringLiteral("rowid")), expr, table_sql(),
                 not_null.join(QStringLiteral(" AND ")), keys_grouped);
    QStringList gnames;
    for (int i = 0; i < key_alias.size(); ++i)
        gnames << QStringLiteral("k%1").arg(i);
    gnames << QStringLiteral("lab") << QStringLiteral("lab_name") << QStringLiteral("first_row") << QStringLiteral("val")
           << QStringLiteral("lab_no");
    const DataFramePtr grouped = aggregate(grouped_sql, gnames);
    const int nk = int(keys.size());
    const QString lab_name = grouped->column_sql(nk + 1), first_row = grouped->column_sql(nk + 2),
                  val = grouped->column_sql(nk + 3), lab_no = grouped->column_sql(nk + 4);
    QStringList gkeys;
    for (int i = 0; i < nk; ++i)
        gkeys << grouped->column_sql(i);

    auto con = FrameStore::instance().connection();
    duck::QueryResult labels;
    run(*con,
        QStringLiteral("SELECT arg_min(%1, %2), %3 FROM %4 GROUP BY %3 ORDER BY %3")
            .arg(lab_name, first_row, lab_no, grouped->table_sql()),
        &labels);
    QStringList names = index_columns;
    QStringList select, grouped_order;
    for (int i = 0; i < nk; ++i) {
        select << first_seen(keys[std::size_t(i)], gkeys[i], first_row);
        grouped_order << sort_key(keys[std::size_t(i)], gkeys[i]);
    }
    for (int64_t r = 0; r < labels.row_count(); ++r) {
        names << lumivorexcore::cell_text(labels.value(0, r), _dtypes[lcol]);
        select << QStringLiteral("max(%1) FILTER (WHERE %2 = %3)").arg(val, lab_no).arg(r + 1);
    }
    const QString sql = QStringLiteral("SELECT %1 FROM %2 GROUP BY %3 ORDER BY %4")
                            .arg(select.join(QStringLiteral(", ")), grouped->table_sql(), gkeys.join(QStringLiteral(", ")),
                                 grouped_order.join(QStringLiteral(", ")));
    return from_query(sql, {}, names);
}

DataFramePtr DataFrame::drop_all_missing_rows() const
{
    if (column_count() == 0 || _rows == 0)
        return std::const_pointer_cast<DataFrame>(shared_from_this());
    QStringList all_null;
    for (int i = 0; i < column_count(); ++i)
        all_null << column_sql(i) + QStringLiteral(" IS NULL");
    return rows_where(QStringLiteral("NOT (%1)").arg(all_null.join(QStringLiteral(" AND "))));
}

DataFramePtr DataFrame::drop_all_missing_columns() const
{
    if (column_count() == 0)
        return std::const_pointer_cast<DataFrame>(shared_from_this());
    QStringList counts;
    for (int i = 0; i < column_count(); ++i)
        counts << QStringLiteral("count(%1)").arg(column_sql(i));
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    run(*con, QStringLiteral("SELECT %1 FROM %2").arg(counts.join(QStringLiteral(", ")), table_sql()), &q);
    std::vector<int> keep;
    for (int i = 0; i < column_count(); ++i)
        if (std::get<int64_t>(q.value(i, 0)) > 0)
            keep.push_back(i);
    if (int(keep.size()) == column_count())
        return std::const_pointer_cast<DataFrame>(shared_from_this());
    return select_columns(keep);
}

} // namespace lumivorexcore
