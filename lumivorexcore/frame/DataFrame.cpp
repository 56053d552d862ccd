#include "lumivorexcore/frame/DataFrame.h"

#include "lumivorexcore/frame/DataFrameParts.h"

#include <QHash>
#include <QSet>
#include <QThreadPool>
#include <algorithm>
#include <cmath>
#include <optional>

namespace lumivorexcore {

using duck::ColumnKind;
using duck::Connection;
using namespace frame_parts;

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

QStringList reset_index_names(int levels, const QStringList& columns)
{
    QStringList out;
    if (levels == 1 && !columns.contains(QStringLiteral("index")))
        out << QStringLiteral("index");
    else
        for (int i = 0; i < levels; ++i)
            out << QStringLiteral("level_%1").arg(i);
    for (QString& name : out)
        for (int n = 1; columns.contains(name); ++n)
            name = QStringLiteral("%1.%2").arg(name.section(QLatin1Char('.'), 0, 0)).arg(n);
    return out;
}

QString FrameWindow::text(int64_t row, int col) const
{
    const QString& t = kind == Kind::Generic ? column_dtypes[col] : element_dtype;
    return cell_text(at(row, col), t);
}

namespace {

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

} // namespace

DataFrame::DataFrame(Token, std::vector<std::shared_ptr<Table>> parts, std::vector<Slot> where, QStringList names,
                     QStringList dtypes, int64_t rows)
    : _parts(std::move(parts)), _slots(std::move(where)), _names(std::move(names)), _dtypes(std::move(dtypes)),
      _rows(rows)
{
    _copy = std::make_shared<WindowCopy>();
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
    if (_order)
        return stored_whole()->with_new_columns(new_sql, params, layout, names);
    const bool any_new = std::any_of(layout.begin(), layout.end(), [](int l) { return l < 0; });
    return with_columns_of(any_new ? from_query(new_sql, params) : nullptr, layout, names);
}

DataFramePtr DataFrame::with_cells_set(DataFramePtr&& made, const std::vector<int>& cols, const QStringList& exprs,
                                       const QString& rows, const std::vector<CellValue>& params)
{
    // Only a frame that alone holds its one stored table, never read by a
    // window, may change it: no other frame or copy sees its rows.
    if (!made || made.use_count() != 1 || made->_order || made->_parts.size() != 1 || int(cols.size()) != exprs.size())
        return nullptr;
    const std::shared_ptr<Table>& part = made->_parts[0];
    if (part.use_count() != 1 || part->outside || made->_copy.use_count() != 1)
        return nullptr;
    // Columns computed when read stay so: the cells go into the stored table
    // under them, in columns it passes on unread by their expressions.
    for (int c : cols)
        if (c < 0 || c >= made->column_count()
            || (part->computed() && !part->passes_alone(made->_slots[std::size_t(c)].phys)))
            return nullptr;
    {
        std::lock_guard<std::mutex> lock(made->_copy->mutex);
        if (made->_copy->started || made->_copy->used)
            return nullptr;
    }
    const Table& table = part->stored();
    QStringList sets;
    for (std::size_t i = 0; i < cols.size(); ++i)
        sets << QStringLiteral("%1 = %2").arg(made->column_sql(cols[i]), exprs[int(i)]);
    FrameStore& store = FrameStore::instance();
    store.forget_statements(table.ref); // also those reading the columns computed over it
    auto con = store.connection();
    run(*con, QStringLiteral("UPDATE %1 AS s SET %2 WHERE %3").arg(table.ref, sets.join(QStringLiteral(", ")), rows),
        nullptr, params);
    return std::move(made);
}

DataFramePtr DataFrame::with_columns_of(const DataFramePtr& added_in, const std::vector<int>& layout,
                                        const QStringList& names) const
{
    if (_order)
        return stored_whole()->with_columns_of(added_in, layout, names);
    const DataFramePtr added = added_in && added_in->_order ? added_in->stored_whole() : added_in;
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
} // namespace

std::optional<QString> frame_parts::with_literals(const QString& expr, const std::vector<CellValue>& params)
{
    return rewrite(expr, {}, params);
}

std::optional<QString> frame_parts::with_literals(const QString& expr, const QHash<QString, QString>& names,
                                                  const std::vector<CellValue>& params)
{
    return rewrite(expr, names, params);
}

namespace {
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
    if (_order)
        return order_with_computed_columns(exprs, params, reads, layout, names, may_fail, checks);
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
    // Making many rows freed the engine's working memory: given back before
    // the next step adds its own.
    if (rows >= kGiveBackRows)
        FrameStore::give_back_freed_memory_soon();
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

QString DataFrame::table_sql() const { return _order ? stored_whole()->table_sql() : _from; }

QString DataFrame::column_sql(int col) const
{
    if (col < 0 || col >= column_count())
        throw LVXException(QStringLiteral("No column %1 in a frame of %2 columns").arg(col).arg(column_count()));
    if (_order)
        return qid(phys_name(col)); // as stored whole (a table of one part), without storing it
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

// --- derived frames --------------------------------------------------------

DataFramePtr DataFrame::rows_where(const QString& condition) const
{
    if (_order)
        return stored_whole()->rows_where(condition);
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
    if (_order)
        return rows_at(QStringLiteral("rowid < %1").arg(keep));
    return rows_where(QStringLiteral("rowid < %1").arg(keep));
}

DataFramePtr DataFrame::tail(int64_t n) const
{
    const int64_t keep = n >= 0 ? std::min(n, _rows) : std::max<int64_t>(0, _rows + n);
    if (keep == _rows)
        return std::const_pointer_cast<DataFrame>(shared_from_this());
    if (_order)
        return rows_at(QStringLiteral("rowid >= %1").arg(_rows - keep));
    return rows_where(QStringLiteral("rowid >= %1").arg(_rows - keep));
}

DataFramePtr DataFrame::select_columns(const std::vector<int>& cols) const
{
    if (_order)
        return over_order(_order->base->select_columns(cols), _order->positions, _order->held, _order->held_condition);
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
    if (_order)
        return over_order(_order->base->with_column_names(names), _order->positions, _order->held, _order->held_condition);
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
    if (_order)
        return stored_whole()->sample(method, n, seed);
    // A seeded hash orders the rows; the first n of that order are kept, in
    // frame order.
    return from_query(QStringLiteral("SELECT %1 FROM %2 WHERE rowid IN (SELECT rowid FROM %2 ORDER BY "
                                     "hash(rowid, CAST($1 AS UBIGINT)), rowid LIMIT %3) ORDER BY rowid")
                          .arg(select_list(false), table_sql(), QString::number(n)),
                      {seed}, _names);
}

} // namespace lumivorexcore
