/*
 * Joins the current worksheet with a second one by having the database engine run a generated SQL
 * statement. join_step settles the technique, the type both keys are compared in, and the names of
 * the result before it builds that statement. A left join of a large left frame whose right keys
 * are unique can reuse the left columns, with the right side either looked up on reading or stored
 * as new columns. Other joins go through one general query that numbers the rows of both sides and
 * sorts by those numbers, because SQL promises no row order by itself. In each path the selected
 * columns and the list of names must stay in the same order: left, right, then the summary.
 */
#include "lumivorexcore/worksheet/steps/JoinStep.h"

#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QSet>
#include <QStringList>

namespace lumivorexcore {

namespace {

// The name pandas gives its merge indicator column.
const QString SUMMARY_COLUMN = QStringLiteral("_merge");
// Left rows from which a left join on unique right keys shares the left columns.
constexpr int64_t kSharedLeftRows = int64_t(1) << 18;

// Gets the right side from the step's connection: an in-memory connection hands over the frame it
// already holds, while a local file is read again on each call. Other connection types throw, so
// callers get a frame or a UserError, never null.
DataFramePtr right_frame(const StepValue& value)
{
    const ConnConfPtr conf = value.to_conn_conf();
    if (!conf)
        throw UserError(QStringLiteral("The join has no data for the right worksheet"));
    if (conf->conn_type() == LVXConn::IN_MEMORY) {
        const auto* mem = static_cast<const InMemoryConnConf*>(conf.get());
        if (!mem->df)
            throw UserError(QStringLiteral("The right worksheet holds no data"));
        return mem->df;
    }
    if (conf->conn_type() == LVXConn::LOCAL_FILE) {
        const ReadResult r = FileReader::read(conf->file_path);
        if (!r.df)
            throw UserError(r.op_result.msg);
        return r.df;
    }
    throw UserError(QStringLiteral("The right worksheet's data (%1) can only be read through a cloud node")
                        .arg(conf->friendly_desc()));
}

// Kinds of key values that decide whether two columns of different dtypes can be compared. TEXT is
// also the fallback for each dtype that key_class does not recognise.
enum class KeyClass { INTEGER, FLOAT, BOOL, TEXT, DATETIME, TIMEDELTA };

KeyClass key_class(const QString& dt)
{
    if (dtype::is_integer(dt))
        return KeyClass::INTEGER;
    if (dtype::is_float(dt))
        return KeyClass::FLOAT;
    if (dt == dtype::BOOL)
        return KeyClass::BOOL;
    if (dt == dtype::DATETIME)
        return KeyClass::DATETIME;
    if (dt == dtype::TIMEDELTA)
        return KeyClass::TIMEDELTA;
    return KeyClass::TEXT;
}

// The SQL type both keys are compared in.
QString key_type(const QString& lt, const QString& rt, const QString& lname, const QString& rname)
{
    // Equal dtypes need no common type, so the code below deals with differing dtypes only.
    if (lt == rt)
        return dtype::sql_type(lt);
    const KeyClass lc = key_class(lt), rc = key_class(rt);
    auto numeric = [](KeyClass c) { return c == KeyClass::INTEGER || c == KeyClass::FLOAT || c == KeyClass::BOOL; };
    // Picks an integer type that holds both ranges: uint8 with uint32 gives UBIGINT, int8 with
    // uint32 gives BIGINT. A signed type with uint64 needs HUGEINT, since no 64-bit type holds
    // both negative numbers and the upper half of uint64.
    if (lc == KeyClass::INTEGER && rc == KeyClass::INTEGER) {
        const bool lu = lt.startsWith(QLatin1Char('u')), ru = rt.startsWith(QLatin1Char('u'));
        if (lu && ru)
            return QStringLiteral("UBIGINT");
        if (lt == dtype::UINT64 || rt == dtype::UINT64)
            return QStringLiteral("HUGEINT");
        return QStringLiteral("BIGINT");
    }
    // Integers, floats and booleans may be mixed, so a true key matches 1 and 1.0.
    if (numeric(lc) && numeric(rc))
        return QStringLiteral("DOUBLE");
    // In effect this is the case of two different text dtypes, compared as plain text: number
    // classes returned above, and BOOL, DATETIME and TIMEDELTA each stand for a single dtype,
    // already caught by the equality test at the top.
    if (lc == rc)
        return dtype::sql_type(lc == KeyClass::TEXT ? dtype::OBJECT : lt);
    throw UserError(
        QStringLiteral("Cannot join column '%1' (%2) with column '%3' (%4): their values are of different kinds")
                        .arg(lname, lt, rname, rt));
}

// True when no key value (missing included) is held by two rows of `right`,
// its keys compared as `ktype`.
bool right_keys_unique(const DataFrame& right, int rkey, const QString& ktype)
{
    // The cast belongs inside GROUP BY because values that differ in the column's own type may
    // become equal in the common one. GROUP BY puts missing keys into one group, so two of them
    // count as a repeat, in line with the IS NOT DISTINCT FROM used by the joins.
    const QString sql = QStringLiteral("SELECT count(*) FROM (SELECT 1 FROM %1 GROUP BY CAST(%2 AS %3) "
                                       "HAVING count(*) > 1)")
                            .arg(right.table_sql(), right.column_sql(rkey), ktype);
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r = con->execute(sql, &q);
    if (r.error)
        throw UserError(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
    const CellValue n = q.value(0, 0);
    const int64_t* count = std::get_if<int64_t>(&n);
    // A result that is not a 64-bit integer counts as not unique, which sends the caller to the
    // general join.
    return count && *count == 0;
}

// Right sides of up to this many rows are joined by lookups computed when read.
constexpr int64_t kLookupRows = 64;

// A left join on keys the right side holds once each, when that side has
// few rows: each right column (and the summary) is computed when read, a
// lookup of the left key among the right keys (compared as `ktype`), the
// right values written into it; nothing is stored. Null when the right
// columns have no such form (categories, durations) or too many rows.
DataFramePtr left_join_by_lookup(const DataFramePtr& left, const DataFrame& right, int lkey, int rkey,
                                 const QString& ktype, const std::vector<int>& lcols, const std::vector<int>& rcols,
                                 bool summary, const QStringList& names)
{
    // Each right row becomes one WHEN branch in every generated expression, so the size of the SQL
    // grows with this count.
    if (right.row_count() > kLookupRows)
        return nullptr;
    // Result column 0 is the key and column k + 1 is the right column rcols[k]; the loops below
    // rely on this offset.
    QStringList sel{QStringLiteral("CAST(%1 AS %2)").arg(right.column_sql(rkey), ktype)};
    for (int i : rcols) {
        if (right.dtype(i) == dtype::CATEGORY || right.dtype(i) == dtype::TIMEDELTA)
            return nullptr;
        sel << right.column_sql(i);
    }
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r =
        con->execute(QStringLiteral("SELECT %1 FROM %2 ORDER BY rowid").arg(sel.join(QStringLiteral(", ")), right.table_sql()), &q);
    if (r.error)
        throw UserError(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
    const QString key = QStringLiteral("CAST(s.%1 AS %2)").arg(left->column_sql(lkey), ktype);
    std::vector<CellValue> params;
    // Parameters are numbered from 1, so the size after push_back is the number of the value just
    // added. With two right rows and one right column, $1 and $2 are the keys and $3 and $4 the
    // values.
    QStringList matches; // per right row: the left key is its key
    for (int64_t row = 0; row < q.row_count(); ++row) {
        params.push_back(q.value(0, row));
        // IS NOT DISTINCT FROM lets a missing left key match a missing right key, where a plain =
        // would give NULL and no match.
        matches << QStringLiteral("%1 IS NOT DISTINCT FROM CAST($%2 AS %3)").arg(key).arg(params.size()).arg(ktype);
    }
    QStringList exprs;
    for (std::size_t k = 0; k < rcols.size(); ++k) {
        // Continuing the example, the cases read WHEN key is $1 THEN $3 WHEN key is $2 THEN $4.
        // There is no ELSE, so a left row without a match gets a missing value. The order of the
        // branches does not matter because at most one key can match.
        QString cases;
        for (int64_t row = 0; row < q.row_count(); ++row) {
            params.push_back(q.value(int(k) + 1, row));
            cases += QStringLiteral(" WHEN %1 THEN $%2").arg(matches[int(row)]).arg(params.size());
        }
        // An empty right side gives no WHEN branch, and CASE without one is not valid SQL, so a
        // typed NULL stands in and the column keeps its type.
        exprs << (cases.isEmpty() ? QStringLiteral("CAST(NULL AS %1)").arg(dtype::sql_type(right.dtype(rcols[k])))
                                  : QStringLiteral("CAST(CASE%1 END AS %2)").arg(cases, dtype::sql_type(right.dtype(rcols[k]))));
    }
    // The enum lists 'right_only' although a left join cannot produce it, so the summary column
    // has the same type whichever path builds it.
    if (summary)
        exprs << QStringLiteral("CAST(CASE WHEN %1 THEN 'both' ELSE 'left_only' END AS ENUM('left_only', 'right_only', 'both'))")
                     .arg(matches.isEmpty() ? QStringLiteral("false") : matches.join(QStringLiteral(" OR ")));
    // Layout entries from 0 up are left column indexes and negative ones point to new expressions,
    // shifted by one because 0 is already a left column. Left columns {0, 1} with two expressions
    // give {0, 1, -1, -2}.
    std::vector<int> layout = lcols;
    for (int k = 0; k < exprs.size(); ++k)
        layout.push_back(-(k + 1));
    return left->with_computed_columns(exprs, params, {lkey}, layout, names);
}

} // namespace

// Runs the checks first, then tries the shared-column path for large left joins, and otherwise
// builds the general query. Bad settings, missing columns, incompatible keys and name clashes all
// throw UserError before any join is run.
StepOutcome join_step(const DataFramePtr& left, const Step& step)
{
    const StepParams& p = step.step_params;
    const QString technique = p.value(StepParam::JOIN_TECHNIQUE).to_text().trimmed().toLower();
    if (technique != QLatin1String("left") && technique != QLatin1String("inner") &&
        technique != QLatin1String("outer") && technique != QLatin1String("cross"))
        throw UserError(
            QStringLiteral("Unknown join technique: '%1'").arg(p.value(StepParam::JOIN_TECHNIQUE).display_text()));
    const bool cross = technique == QLatin1String("cross");
    // An absent suffix means "_right", while one given as empty text stays empty and is rejected
    // further down, but only if names really overlap.
    const StepValue& suffix_value = p.value(StepParam::JOIN_SUFFIX_FOR_OVERLAP);
    const QString suffix = suffix_value.is_null() ? QStringLiteral("_right") : suffix_value.to_text();
    const bool summary = p.value(StepParam::JOIN_SUMMARY_COLUMN).to_bool(false);
    const DataFramePtr right = right_frame(p.value(StepParam::CONN_CONF));
    if (left->column_count() == 0 || right->column_count() == 0)
        throw UserError(QStringLiteral("Both worksheets need at least one column to be joined"));

    // These stay -1 for a cross join, which has no keys; uses of them below must be guarded by the
    // technique.
    int lkey = -1, rkey = -1;
    QString ktype;
    if (!cross) {
        const QString lname = p.value(StepParam::LEFT_KEY_COLUMN_NAME).to_text();
        const QString rname = p.value(StepParam::RIGHT_KEY_COLUMN_NAME).to_text();
        lkey = left->column_index(lname);
        if (lkey < 0)
            throw UserError(QStringLiteral("Column '%1' not found in the left worksheet").arg(lname));
        rkey = right->column_index(rname);
        if (rkey < 0)
            throw UserError(QStringLiteral("Column '%1' not found in the right worksheet").arg(rname));
        ktype = key_type(left->dtype(lkey), right->dtype(rkey), lname, rname);
    }
    if (summary && (left->columns().contains(SUMMARY_COLUMN) || right->columns().contains(SUMMARY_COLUMN)))
        throw UserError(QStringLiteral("The summary column '%1' cannot be added: a column of that name exists already")
                            .arg(SUMMARY_COLUMN));

    // Keys of one name give one column: the left one, or the right one when
    // the left side has no rows (as pandas does).
    const bool same_name = !cross && left->column_name(lkey) == right->column_name(rkey);
    // At most one of the two is set, and -1 drops nothing, since no column has that index.
    const int drop_left = same_name && left->row_count() == 0 ? lkey : -1;
    const int drop_right = same_name && drop_left < 0 ? rkey : -1;

    QStringList lnames, rnames;
    std::vector<int> lcols, rcols;
    for (int i = 0; i < left->column_count(); ++i)
        if (i != drop_left) {
            lcols.push_back(i);
            lnames << left->column_name(i);
        }
    for (int i = 0; i < right->column_count(); ++i)
        if (i != drop_right) {
            rcols.push_back(i);
            rnames << right->column_name(i);
        }
    // Built after the dropped key is left out, so a shared key name is no overlap. Joining (id,
    // amount) with (id, amount) on id gives id, amount, amount_right; left names are never
    // changed.
    const QSet<QString> left_set(lnames.begin(), lnames.end());
    QStringList overlap;
    for (QString& n : rnames)
        if (left_set.contains(n)) {
            overlap << n;
            n += suffix;
        }
    if (!overlap.isEmpty() && suffix.isEmpty())
        throw UserError(QStringLiteral("Columns of both worksheets have the same names but no suffix is given: %1")
                            .arg(overlap.join(QStringLiteral(", "))));
    QStringList names = lnames + rnames;
    if (summary)
        names << SUMMARY_COLUMN;
    // A suffixed name can hit an existing one: if the left side has amount and amount_right, the
    // right side's amount becomes a second amount_right. The summary name is part of the list, so
    // a clash with it is caught too.
    if (!overlap.isEmpty()) {
        QSet<QString> seen;
        for (const QString& n : names) {
            if (seen.contains(n))
                throw UserError(QStringLiteral("The suffix '%1' makes two columns named '%2'; please choose another suffix")
                                    .arg(suffix, n));
            seen.insert(n);
        }
    }

    // Both sides under engine-made names: lpos/rpos are row positions, lk/rk
    // the keys in their common type, l<i>/r<i> the columns.
    QStringList lsel{QStringLiteral("rowid AS lpos")}, rsel{QStringLiteral("rowid AS rpos")};
    if (!cross) {
        lsel << QStringLiteral("CAST(%1 AS %2) AS lk").arg(left->column_sql(lkey), ktype);
        rsel << QStringLiteral("CAST(%1 AS %2) AS rk").arg(right->column_sql(rkey), ktype);
    }
    // The number in l<i> and r<i> is the column's index in its own frame, not its place in lcols
    // or rcols, so a dropped column shifts nothing.
    for (int i = 0; i < left->column_count(); ++i)
        lsel << QStringLiteral("%1 AS l%2").arg(left->column_sql(i)).arg(i);
    for (int i = 0; i < right->column_count(); ++i)
        rsel << QStringLiteral("%1 AS r%2").arg(right->column_sql(i)).arg(i);

    QString with = p.value(StepParam::RIGHT_WS_NAME).to_text();
    with = with.isEmpty() ? QStringLiteral("the right worksheet") : QStringLiteral("'%1'").arg(with);
    const auto done = [&](const DataFramePtr& df) {
        return StepOutcome{df, QStringLiteral("Joined with %1 (%2): %3 row(s)")
                                   .arg(with, technique, QString::number(df->row_count()))};
    };

    // A left join on keys the right side holds once each gives every left
    // row once, in left order: the left columns of a large frame are shared
    // with it and only the right ones (and the summary) are stored. A small
    // result is stored whole, so that later column steps over columns of
    // both sides are computed when read over its one table.
    if (technique == QLatin1String("left") && left->row_count() >= kSharedLeftRows &&
        right_keys_unique(*right, rkey, ktype)) {
        if (const DataFramePtr looked_up = left_join_by_lookup(left, *right, lkey, rkey, ktype, lcols, rcols, summary, names))
            return done(looked_up);
        QStringList added;
        for (int i : rcols)
            added << QStringLiteral("r.r%1").arg(i);
        // Tests rpos rather than rk, because a matched row can have a missing key but always has a
        // position.
        if (summary)
            added << QStringLiteral("CAST(CASE WHEN r.rpos IS NULL THEN 'left_only' ELSE 'both' END "
                                    "AS ENUM('left_only', 'right_only', 'both'))");
        std::vector<int> layout = lcols;
        for (int k = 0; k < added.size(); ++k)
            layout.push_back(-(k + 1));
        // The left side supplies just its position and key, as its other columns are shared and
        // need not be read. Sorting by lpos puts the new values in the order of the left rows they
        // belong to.
        const QString sql =
            QStringLiteral("WITH l AS (SELECT rowid AS lpos, CAST(%1 AS %2) AS lk FROM %3), r AS (SELECT %4 FROM %5) "
                           "SELECT %6 FROM l LEFT JOIN r ON l.lk IS NOT DISTINCT FROM r.rk ORDER BY l.lpos")
                .arg(left->column_sql(lkey), ktype, left->table_sql(), rsel.join(QStringLiteral(", ")),
                     right->table_sql(), added.join(QStringLiteral(", ")));
        return done(left->with_new_columns(sql, {}, layout, names));
    }

    QStringList out;
    for (int i : lcols) {
        // A row found only on the right has no left key, so the single key column takes its value
        // from the right. The test is on lpos because a missing lk may be a genuine left key. With
        // an empty left frame lkey is not in lcols, and the right key column is output as it is.
        if (i == lkey && same_name && technique == QLatin1String("outer"))
            out << QStringLiteral("CASE WHEN j.lpos IS NULL THEN j.rk ELSE j.lk END");
        else
            out << QStringLiteral("j.l%1").arg(i);
    }
    for (int i : rcols)
        out << QStringLiteral("j.r%1").arg(i);
    if (summary)
        out << QStringLiteral("CAST(CASE WHEN j.lpos IS NULL THEN 'right_only' WHEN j.rpos IS NULL THEN 'left_only' "
                              "ELSE 'both' END AS ENUM('left_only', 'right_only', 'both'))");

    // The constant serves cross and left joins, whose sort order does not use grp.
    QString joined, group = QStringLiteral("0"), order;
    const QString on = QStringLiteral(" ON l.lk IS NOT DISTINCT FROM r.rk");
    if (cross) {
        joined = QStringLiteral("l CROSS JOIN r");
        order = QStringLiteral("j.lpos, j.rpos");
    } else if (technique == QLatin1String("left")) {
        joined = QStringLiteral("l LEFT JOIN r") + on;
        order = QStringLiteral("j.lpos, j.rpos NULLS FIRST");
    } else {
        // Keys in the order they first appear on the left, then the keys
        // only the right side has in the order they first appear there.
        joined = (technique == QLatin1String("inner") ? QStringLiteral("l JOIN r") : QStringLiteral("l FULL JOIN r"));
        joined += on;
        // Gives all rows of one key the position where that key first appears. Left keys b, a, b
        // give b group 0 and a group 1; in an outer join with right keys a, b, c, the unmatched c
        // gets group 2 from its right position. The result order is b, b, a, c.
        group = QStringLiteral("CASE WHEN l.lpos IS NULL THEN min(r.rpos) OVER (PARTITION BY r.rk) "
                               "ELSE min(l.lpos) OVER (PARTITION BY l.lk) END");
        // Right-only rows must be split off first, since their groups count right positions and
        // cannot be compared with groups that count left ones.
        order = QStringLiteral("j.lpos IS NULL, j.grp, j.lpos NULLS LAST, j.rpos NULLS FIRST");
    }
    const QString sql = QStringLiteral("WITH l AS (SELECT %1 FROM %2), r AS (SELECT %3 FROM %4) "
                                       "SELECT %5 FROM (SELECT *, %6 AS grp FROM %7) AS j ORDER BY %8")
                            .arg(lsel.join(QStringLiteral(", ")), left->table_sql(), rsel.join(QStringLiteral(", ")),
                                 right->table_sql(), out.join(QStringLiteral(", ")), group, joined, order);
    // The columns of out take their final names by position.
    return done(DataFrame::from_query(sql, {}, names));
}

} // namespace lumivorexcore
