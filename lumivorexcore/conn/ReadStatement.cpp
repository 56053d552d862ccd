#include "lumivorexcore/conn/ReadStatement.h"

#include "lumivorexcore/conn/SqlStatements.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <libpq-fe.h>

namespace lumivorexcore {
namespace read_statement {

namespace {

const char* const PREPARED_NAME = "lvx_read";

using Verdict = Checked::Verdict;

PGconn* pg_connection(const QSqlDatabase& db)
{
    const QVariant handle = db.driver()->handle();
    if (handle.isValid() && qstrcmp(handle.typeName(), "PGconn*") == 0)
        return *static_cast<PGconn* const*>(handle.constData());
    return nullptr;
}

// The server's words for a failed libpq call.
QString pg_error(PGconn* conn, const PGresult* res)
{
    const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return QString::fromUtf8(primary ? primary : PQerrorMessage(conn)).trimmed();
}

// Server functions of pg_catalog that act outside the transaction that calls
// them, so that a read-only one does not hold them back: replication slots,
// origins and WAL control, large-object file import and export, signals to
// other sessions, configuration reload and the file writers of adminpack
// (which lives in pg_catalog). dblink's functions are found by their extension,
// in whatever schema it was created.
const char* const OUTSIDE_CATALOG_FUNCTIONS[] = {
    "pg_create_physical_replication_slot", "pg_create_logical_replication_slot", "pg_drop_replication_slot",
    "pg_copy_physical_replication_slot", "pg_copy_logical_replication_slot", "pg_replication_slot_advance",
    "pg_logical_slot_get_changes", "pg_logical_slot_get_binary_changes", "pg_logical_slot_peek_changes",
    "pg_logical_slot_peek_binary_changes", "pg_logical_emit_message", "pg_sync_replication_slots",
    "pg_replication_origin_create", "pg_replication_origin_drop", "pg_replication_origin_advance",
    "pg_replication_origin_session_setup", "pg_replication_origin_session_reset", "pg_replication_origin_xact_setup",
    "pg_replication_origin_xact_reset", "pg_switch_wal", "pg_switch_xlog", "pg_create_restore_point",
    "pg_start_backup", "pg_stop_backup", "pg_backup_start", "pg_backup_stop", "pg_wal_replay_pause",
    "pg_wal_replay_resume", "pg_xlog_replay_pause", "pg_xlog_replay_resume", "pg_promote", "pg_log_standby_snapshot",
    "lo_import", "lo_export", "pg_cancel_backend", "pg_terminate_backend", "pg_reload_conf", "pg_rotate_logfile",
    "pg_rotate_logfile_old", "pg_log_backend_memory_contexts", "pg_file_write", "pg_file_rename", "pg_file_unlink",
    "pg_file_sync", "pg_logfile_rotate",
};

// The functions the prepared statement's plan may call that act outside its
// transaction (regprocedure texts): the names the plan's expressions call and
// its operators' symbols are resolved in the catalog, through operators to
// their functions and through aggregates to their support functions.
const char* const OUTSIDE_FUNCTIONS_REACHED = R"(
WITH outside AS (
    SELECT p.oid FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace
    WHERE n.nspname = 'pg_catalog' AND p.proname = ANY ($3::text[])
    UNION
    SELECT d.objid FROM pg_catalog.pg_depend d JOIN pg_catalog.pg_extension e ON e.oid = d.refobjid
    WHERE d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass
      AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass AND d.deptype = 'e' AND e.extname = 'dblink'
), named AS (
    SELECT p.oid FROM pg_catalog.pg_proc p WHERE p.proname = ANY ($1::text[])
    UNION
    SELECT o.oprcode::oid FROM pg_catalog.pg_operator o WHERE o.oprname = ANY ($2::text[])
), reached AS (
    SELECT oid FROM named
    UNION
    SELECT pg_catalog.unnest(ARRAY[a.aggtransfn::oid, a.aggfinalfn::oid, a.aggcombinefn::oid, a.aggserialfn::oid,
                                   a.aggdeserialfn::oid, a.aggmtransfn::oid, a.aggminvtransfn::oid, a.aggmfinalfn::oid])
    FROM pg_catalog.pg_aggregate a JOIN named ON a.aggfnoid = named.oid
)
SELECT DISTINCT r.oid::pg_catalog.regprocedure::text FROM reached r JOIN outside USING (oid) ORDER BY 1
)";

// The names a plan's expression text calls (the last part of a name right
// before "(", quoted or not) and its operator symbols; quoted literals are
// passed over.
void called_names(const QString& expr, QSet<QString>* calls, QSet<QString>* operators)
{
    static const QString operator_chars = QStringLiteral("+-*/<>=~!@#%^&|`?");
    auto is_name_char = [](QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$'); };
    const int n = expr.size();
    QString name; // the last name read, while only blanks and dots follow it
    for (int i = 0; i < n;) {
        const QChar c = expr.at(i);
        if (c == QLatin1Char('\'')) {
            // E'...' takes backslash escapes; '' is a quote in either.
            const bool escapes = i > 0 && (expr.at(i - 1) == QLatin1Char('E') || expr.at(i - 1) == QLatin1Char('e'));
            for (++i; i < n; ++i) {
                if (escapes && expr.at(i) == QLatin1Char('\\')) {
                    ++i;
                } else if (expr.at(i) == QLatin1Char('\'')) {
                    if (i + 1 < n && expr.at(i + 1) == QLatin1Char('\''))
                        ++i;
                    else
                        break;
                }
            }
            ++i;
            name.clear();
        } else if (c == QLatin1Char('"')) {
            QString quoted;
            for (++i; i < n; ++i) {
                if (expr.at(i) == QLatin1Char('"')) {
                    if (i + 1 < n && expr.at(i + 1) == QLatin1Char('"'))
                        ++i;
                    else
                        break;
                }
                quoted += expr.at(i);
            }
            ++i;
            name = quoted;
        } else if (is_name_char(c)) {
            const int start = i;
            while (i < n && is_name_char(expr.at(i)))
                ++i;
            name = expr.mid(start, i - start);
        } else if (operator_chars.contains(c)) {
            const int start = i;
            while (i < n && operator_chars.contains(expr.at(i)))
                ++i;
            operators->insert(expr.mid(start, i - start));
            name.clear();
        } else {
            if (c == QLatin1Char('(') && !name.isEmpty())
                calls->insert(name);
            if (c != QLatin1Char('.') && !c.isSpace())
                name.clear();
            ++i;
        }
    }
}

// Every text of an EXPLAIN (FORMAT JSON) plan, and the function names of its
// function scans.
void plan_names(const QJsonValue& v, QSet<QString>* calls, QSet<QString>* operators)
{
    if (v.isString()) {
        called_names(v.toString(), calls, operators);
    } else if (v.isArray()) {
        for (const QJsonValue& item : v.toArray())
            plan_names(item, calls, operators);
    } else if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it.key() == QLatin1String("Function Name") && it.value().isString())
                calls->insert(it.value().toString());
            plan_names(it.value(), calls, operators);
        }
    }
}

// `items` as a PostgreSQL array literal of texts.
QByteArray text_array(const QStringList& items)
{
    QStringList quoted;
    for (QString item : items) {
        item.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        quoted << QLatin1Char('"') + item + QLatin1Char('"');
    }
    return (QLatin1Char('{') + quoted.join(QLatin1Char(',')) + QLatin1Char('}')).toUtf8();
}

// Whether the statement prepared as PREPARED_NAME may call a server function
// that acts outside its transaction, as the server plans it: the plan's
// expressions name the functions, operators and aggregates the server
// resolved the statement's calls to (views and rules expanded), and the
// catalog tells which of them are or run such a function. A statement
// without a plan (a utility statement) runs only when it is a SHOW.
Checked check_postgresql_functions(PGconn* conn, const QString& sql)
{
    const QByteArray explain = QByteArray("EXPLAIN (VERBOSE, FORMAT JSON) EXECUTE ") + PREPARED_NAME;
    PGresult* res = PQexec(conn, explain.constData());
    const bool explained = res && PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1;
    const QString explain_error = explained ? QString() : pg_error(conn, res);
    const QByteArray plan = explained ? QByteArray(PQgetvalue(res, 0, 0)) : QByteArray();
    PQclear(res);
    if (!explained)
        return {Verdict::REFUSED, explain_error};
    const QJsonDocument doc = QJsonDocument::fromJson(plan);
    const QJsonObject top = doc.array().at(0).toObject();
    if (!top.contains(QLatin1String("Plan"))) {
        if (sql_statements::first_keywords(sql, LVXConn::POSTGRESQL) == QStringList{QStringLiteral("SHOW")})
            return {Verdict::RUN, {}};
        return {Verdict::OUTSIDE, QStringLiteral("a statement other than a query or SHOW")};
    }
    QSet<QString> calls, operators;
    plan_names(top, &calls, &operators);
    QStringList outside;
    for (const char* name : OUTSIDE_CATALOG_FUNCTIONS)
        outside << QString::fromLatin1(name);
    const QByteArray calls_param = text_array(calls.values());
    const QByteArray operators_param = text_array(operators.values());
    const QByteArray outside_param = text_array(outside);
    const char* values[] = {calls_param.constData(), operators_param.constData(), outside_param.constData()};
    res = PQexecParams(conn, OUTSIDE_FUNCTIONS_REACHED, 3, nullptr, values, nullptr, nullptr, 0);
    const bool looked_up = res && PQresultStatus(res) == PGRES_TUPLES_OK;
    QStringList reached;
    for (int r = 0; looked_up && r < PQntuples(res); ++r)
        reached << QString::fromUtf8(PQgetvalue(res, r, 0));
    const QString lookup_error = looked_up ? QString() : pg_error(conn, res);
    PQclear(res);
    if (!looked_up)
        return {Verdict::REFUSED, lookup_error};
    if (!reached.isEmpty())
        return {Verdict::OUTSIDE, reached.join(QStringLiteral(", "))};
    return {Verdict::RUN, {}};
}

// The extended protocol's Parse takes exactly one statement ("cannot insert
// multiple commands into a prepared statement"), and Describe tells whether
// it returns rows (COPY, DO and the like return none).
Checked check_postgresql(const QSqlDatabase& db, LVXConn kind, const QString& sql)
{
    PGconn* conn = pg_connection(db);
    if (!conn)
        return {Verdict::REFUSED, QStringLiteral("the PostgreSQL driver gave no connection to prepare the query on")};
    const QByteArray text = sql.toUtf8(); // Qt's driver sets the client encoding to UTF-8
    PGresult* res = PQprepare(conn, PREPARED_NAME, text.constData(), 0, nullptr);
    const bool prepared = res && PQresultStatus(res) == PGRES_COMMAND_OK;
    const QString prepare_error = prepared ? QString() : pg_error(conn, res);
    PQclear(res);
    if (!prepared)
        return {Verdict::REFUSED, prepare_error};
    res = PQdescribePrepared(conn, PREPARED_NAME);
    const bool described = res && PQresultStatus(res) == PGRES_COMMAND_OK;
    const QString describe_error = described ? QString() : pg_error(conn, res);
    const int columns = described ? PQnfields(res) : 0;
    PQclear(res);
    if (!described)
        return {Verdict::REFUSED, describe_error};
    if (columns == 0)
        return {Verdict::NO_ROWS, {}};
    if (kind == LVXConn::POSTGRESQL) {
        const Checked functions = check_postgresql_functions(conn, sql);
        if (functions.verdict != Verdict::RUN)
            return functions;
    }
    return {Verdict::RUN, QStringLiteral("EXECUTE %1").arg(QLatin1String(PREPARED_NAME))};
}

// A server-side prepared statement (Qt's driver prepares with
// mysql_stmt_prepare) takes one statement, and has result metadata only when
// it returns rows (SELECT ... INTO OUTFILE has none). A CALL has none when
// prepared, and never runs: a procedure may commit the read-only transaction
// and write in the next one, whatever data access it declares.
Checked check_mysql(const QSqlDatabase& db, const QString& sql)
{
    QSqlQuery q(db);
    if (!q.prepare(sql)) {
        const QSqlError e = q.lastError();
        return {Verdict::REFUSED, e.databaseText().isEmpty() ? e.text() : e.databaseText()};
    }
    if (!q.isSelect())
        return {Verdict::NO_ROWS, {}};
    return {Verdict::RUN, sql};
}

} // namespace

Checked check(const QSqlDatabase& db, LVXConn kind, const QString& sql)
{
    switch (kind) {
    case LVXConn::POSTGRESQL:
    case LVXConn::REDSHIFT: return check_postgresql(db, kind, sql);
    case LVXConn::MYSQL: return check_mysql(db, sql);
    default: return {Verdict::RUN, sql};
    }
}

} // namespace read_statement
} // namespace lumivorexcore
