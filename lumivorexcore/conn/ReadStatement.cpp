#include "lumivorexcore/conn/ReadStatement.h"

#include "lumivorexcore/conn/PgGrammar.h"
#include "lumivorexcore/conn/SqlStatements.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <libpq-fe.h>
#include <optional>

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

// Volatile functions of the server's catalog ("pg_catalog.") and of
// extensions ("extension.") known to act only inside the read that calls
// them: random numbers and identifiers, clocks, sleeps, table samples,
// sizes, and the readers of locks, sequences, prepared transactions,
// recovery state, the write-ahead log's position and pg_stat_statements.
// (txid_current and pg_current_xact_id are not volatile: they run, and give
// the read a transaction id of its own, which its ROLLBACK ends.)
const char* const VOLATILE_YET_READING[] = {
    "pg_catalog.random", "pg_catalog.random_normal", "pg_catalog.gen_random_uuid", "pg_catalog.uuidv4",
    "pg_catalog.uuidv7", "pg_catalog.clock_timestamp", "pg_catalog.timeofday", "pg_catalog.pg_sleep",
    "pg_catalog.pg_sleep_for", "pg_catalog.pg_sleep_until", "pg_catalog.system", "pg_catalog.bernoulli",
    "pg_catalog.pg_relation_size", "pg_catalog.pg_table_size", "pg_catalog.pg_indexes_size",
    "pg_catalog.pg_total_relation_size", "pg_catalog.pg_database_size", "pg_catalog.pg_tablespace_size",
    "pg_catalog.pg_lock_status", "pg_catalog.pg_blocking_pids", "pg_catalog.pg_sequence_last_value",
    "pg_catalog.pg_prepared_xact", "pg_catalog.pg_is_in_recovery", "pg_catalog.pg_current_wal_lsn",
    "pgcrypto.gen_random_uuid", "pgcrypto.gen_random_bytes", "uuid-ossp.uuid_generate_v1",
    "uuid-ossp.uuid_generate_v1mc", "uuid-ossp.uuid_generate_v4", "tablefunc.normal_rand",
    "tsm_system_rows.system_rows", "tsm_system_time.system_time", "pg_stat_statements.pg_stat_statements",
    "pg_stat_statements.pg_stat_statements_info",
};

// Functions not marked volatile that run what they are given as data: SQL
// text, a relation or schema (whose views may call anything), a type to
// read a value into (whose domains check what they hold). The volatile ones
// of the kind (query_to_xml, cursor_to_xml, ts_stat, ts_rewrite with a
// query) need no naming.
const char* const RUNS_WHAT_IT_IS_GIVEN[] = {
    "pg_catalog.table_to_xml", "pg_catalog.table_to_xmlschema", "pg_catalog.table_to_xml_and_xmlschema",
    "pg_catalog.schema_to_xml", "pg_catalog.schema_to_xmlschema", "pg_catalog.schema_to_xml_and_xmlschema",
    "pg_catalog.database_to_xml", "pg_catalog.database_to_xmlschema", "pg_catalog.database_to_xml_and_xmlschema",
    "pg_catalog.pg_input_is_valid", "pg_catalog.pg_input_error_info", "pg_catalog.array_in", "pg_catalog.record_in",
    "pg_catalog.domain_in", "pg_catalog.range_in", "pg_catalog.multirange_in", "tablefunc.crosstab",
    "tablefunc.crosstab2", "tablefunc.crosstab3", "tablefunc.crosstab4", "tablefunc.connectby", "xml2.xpath_table",
};

// The functions of the catalog or of an extension that a read may reach
// from the names it holds and that it does not run, each name once. From
// the functions called ($1), operators ($2), types and relations ($3)
// named, the catalog leads on: a function to its aggregate's support
// functions and sort operator and to the types of all its arguments and
// results (IN, OUT, INOUT, TABLE and VARIADIC: a value given to it is
// coerced to them, one it gives is read as them); an operator to its
// function and operand types; a type to its base type, element type, columns, range
// subtype and functions, casts to and from it and the CHECK constraints of
// a domain; a relation to its columns' types, its view's query and its
// read policies. Constraints, views and policies are searched for what
// their expressions name by number. A function outside pg_catalog and
// outside every extension is the user's own and not looked into, unless
// it is written in C or is internal: then it runs the code of the
// catalog's or extensions' functions of its language with its symbol
// (prosrc), whatever its name and library path, and is judged as each of
// them; one that runs none of theirs is judged as marked.
const char* const FUNCTIONS_A_READ_DOES_NOT_RUN = R"(
WITH RECURSIVE reached(kind, oid) AS (
    SELECT 'f', p.oid FROM pg_catalog.pg_proc p WHERE p.proname = ANY ($1::text[])
    UNION
    SELECT 'o', o.oid FROM pg_catalog.pg_operator o WHERE o.oprname = ANY ($2::text[])
    UNION
    SELECT 't', t.oid FROM pg_catalog.pg_type t WHERE t.typname = ANY ($3::text[])
    UNION
    SELECT 'r', c.oid FROM pg_catalog.pg_class c WHERE c.relname = ANY ($3::text[])
    UNION
    SELECT next.kind, next.oid FROM reached r CROSS JOIN LATERAL (
        SELECT 'f', f FROM pg_catalog.pg_aggregate a,
            pg_catalog.unnest(ARRAY[a.aggtransfn::oid, a.aggfinalfn::oid, a.aggcombinefn::oid, a.aggserialfn::oid,
                                    a.aggdeserialfn::oid, a.aggmtransfn::oid, a.aggminvtransfn::oid,
                                    a.aggmfinalfn::oid]) f
        WHERE r.kind = 'f' AND a.aggfnoid = r.oid
        UNION ALL
        SELECT 'o', a.aggsortop FROM pg_catalog.pg_aggregate a WHERE r.kind = 'f' AND a.aggfnoid = r.oid
        UNION ALL
        SELECT 't', t FROM pg_catalog.pg_proc p,
            pg_catalog.unnest(p.proargtypes::oid[] || COALESCE(p.proallargtypes, '{}') || p.prorettype) t
        WHERE r.kind = 'f' AND p.oid = r.oid
        UNION ALL
        SELECT 'f', o.oprcode::oid FROM pg_catalog.pg_operator o WHERE r.kind = 'o' AND o.oid = r.oid
        UNION ALL
        SELECT 't', t FROM pg_catalog.pg_operator o, pg_catalog.unnest(ARRAY[o.oprleft, o.oprright]) t
        WHERE r.kind = 'o' AND o.oid = r.oid
        UNION ALL
        SELECT 't', t FROM pg_catalog.pg_type ty, pg_catalog.unnest(ARRAY[ty.typbasetype, ty.typelem]) t
        WHERE r.kind = 't' AND ty.oid = r.oid
        UNION ALL
        SELECT 'r', ty.typrelid FROM pg_catalog.pg_type ty WHERE r.kind = 't' AND ty.oid = r.oid
        UNION ALL
        -- a multirange (PostgreSQL 14 on) leads to its range's subtype too
        SELECT 't', rg.rngsubtype FROM pg_catalog.pg_range rg
        WHERE r.kind = 't' AND (rg.rngtypid = r.oid OR (pg_catalog.to_jsonb(rg) ->> 'rngmultitypid')::oid = r.oid)
        UNION ALL
        SELECT 'f', f FROM pg_catalog.pg_range rg, pg_catalog.unnest(ARRAY[rg.rngcanonical::oid, rg.rngsubdiff::oid]) f
        WHERE r.kind = 't' AND rg.rngtypid = r.oid
        UNION ALL
        SELECT 'f', c.castfunc FROM pg_catalog.pg_cast c WHERE r.kind = 't' AND r.oid IN (c.castsource, c.casttarget)
        UNION ALL
        SELECT 't', at.atttypid FROM pg_catalog.pg_attribute at
        WHERE r.kind = 'r' AND at.attrelid = r.oid AND at.attnum > 0 AND NOT at.attisdropped
        UNION ALL
        SELECT CASE WHEN f.field IN ('opno', 'opnos', 'eqop', 'sortop') THEN 'o'
                    WHEN f.field = 'relid' THEN 'r'
                    WHEN f.field IN ('funcid', 'opfuncid', 'hashfuncid', 'negfuncid', 'aggfnoid', 'winfnoid',
                                     'tsmhandler', 'startInRangeFunc', 'endInRangeFunc') THEN 'f'
                    ELSE 't' END,
               pg_catalog.unnest(pg_catalog.string_to_array(
                   COALESCE(pg_catalog.substring(f.value, '^[0-9]+'),
                            pg_catalog.substring(f.value, '^[(]o ([0-9 ]*)[)]')), ' '))::oid
        FROM (
            SELECT con.conbin::text FROM pg_catalog.pg_constraint con WHERE r.kind = 't' AND con.contypid = r.oid
            UNION ALL
            SELECT rw.ev_action::text FROM pg_catalog.pg_rewrite rw
            WHERE r.kind = 'r' AND rw.ev_class = r.oid AND rw.ev_type = '1'
            UNION ALL
            SELECT pol.polqual::text FROM pg_catalog.pg_policy pol
            WHERE r.kind = 'r' AND pol.polrelid = r.oid AND pol.polcmd IN ('r', '*')
        ) tree(body),
        pg_catalog.unnest(pg_catalog.string_to_array(tree.body, ' :')) node_field(text),
        LATERAL (SELECT pg_catalog.split_part(node_field.text, ' ', 1),
                        pg_catalog.substr(node_field.text, pg_catalog.strpos(node_field.text, ' ') + 1)) f(field, value)
        WHERE f.field IN ('funcid', 'opfuncid', 'hashfuncid', 'negfuncid', 'aggfnoid', 'winfnoid', 'tsmhandler',
                          'startInRangeFunc', 'endInRangeFunc', 'opno', 'opnos', 'eqop', 'sortop', 'relid')
           OR pg_catalog.lower(f.field) LIKE ANY (ARRAY['%type', '%types', '%typeid', '%typid'])
    ) next(kind, oid)
    WHERE next.oid <> 0
)
SELECT DISTINCT judged.name FROM (
    SELECT p.proname, COALESCE(code.provolatile, p.provolatile),
           CASE WHEN e.oid IS NOT NULL OR p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace
                THEN pg_catalog.concat(COALESCE(e.extname, 'pg_catalog'), '.', p.proname)
                ELSE COALESCE(code.owned_name, '') END
    FROM reached r
    JOIN pg_catalog.pg_proc p ON r.kind = 'f' AND p.oid = r.oid
    LEFT JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND d.objid = p.oid
        AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass AND d.deptype = 'e'
    LEFT JOIN pg_catalog.pg_extension e ON e.oid = d.refobjid
    -- the user's own function in C or internal: the catalog's and
    -- extensions' functions that run its code
    LEFT JOIN LATERAL (
        SELECT c.provolatile, pg_catalog.concat(COALESCE(ce.extname, 'pg_catalog'), '.', c.proname)
        FROM pg_catalog.pg_proc c
        LEFT JOIN pg_catalog.pg_depend cd ON cd.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass
            AND cd.objid = c.oid AND cd.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass AND cd.deptype = 'e'
        LEFT JOIN pg_catalog.pg_extension ce ON ce.oid = cd.refobjid
        WHERE e.oid IS NULL AND p.pronamespace <> 'pg_catalog'::pg_catalog.regnamespace
          AND p.prolang IN (SELECT l.oid FROM pg_catalog.pg_language l WHERE l.lanname IN ('internal', 'c'))
          AND c.prolang = p.prolang AND c.prosrc = p.prosrc
          AND (ce.oid IS NOT NULL OR c.pronamespace = 'pg_catalog'::pg_catalog.regnamespace)
    ) code(provolatile, owned_name) ON true
    WHERE e.oid IS NOT NULL OR p.pronamespace = 'pg_catalog'::pg_catalog.regnamespace
       OR p.prolang IN (SELECT l.oid FROM pg_catalog.pg_language l WHERE l.lanname IN ('internal', 'c'))
) judged(name, provolatile, owned_name)
WHERE (judged.provolatile = 'v' AND NOT judged.owned_name = ANY ($4::text[])) OR judged.owned_name = ANY ($5::text[])
ORDER BY 1
)";

// `items` as a PostgreSQL array literal of texts.
QByteArray text_array(const QSet<QString>& items)
{
    QStringList quoted;
    for (QString item : items) {
        item.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        quoted << QLatin1Char('"') + item + QLatin1Char('"');
    }
    return (QLatin1Char('{') + quoted.join(QLatin1Char(',')) + QLatin1Char('}')).toUtf8();
}

template <std::size_t N> QSet<QString> set_of(const char* const (&names)[N])
{
    QSet<QString> out;
    for (const char* name : names)
        out.insert(QString::fromLatin1(name));
    return out;
}

// The one judgement of what a read may call: the functions of the catalog
// and of extensions that `names` may reach, as the server resolves them,
// each not volatile or on VOLATILE_YET_READING, and none on
// RUNS_WHAT_IT_IS_GIVEN. NULLIF, IS DISTINCT FROM and a CASE on a value
// compare with "=" without writing it.
Checked judge_functions(PGconn* conn, sql_statements::Names names)
{
    for (const char* word : {"nullif", "distinct", "case"})
        if (names.words.contains(QLatin1String(word)))
            names.operators.insert(QStringLiteral("="));
    const QByteArray params[] = {text_array(names.calls), text_array(names.operators), text_array(names.words),
                                 text_array(set_of(VOLATILE_YET_READING)), text_array(set_of(RUNS_WHAT_IT_IS_GIVEN))};
    const char* values[] = {params[0].constData(), params[1].constData(), params[2].constData(), params[3].constData(),
                            params[4].constData()};
    PGresult* res = PQexecParams(conn, FUNCTIONS_A_READ_DOES_NOT_RUN, 5, nullptr, values, nullptr, nullptr, 0);
    const bool looked_up = res && PQresultStatus(res) == PGRES_TUPLES_OK;
    QStringList refused;
    for (int r = 0; looked_up && r < PQntuples(res); ++r)
        refused << QString::fromUtf8(PQgetvalue(res, r, 0));
    const QString lookup_error = looked_up ? QString() : pg_error(conn, res);
    PQclear(res);
    if (!looked_up)
        return {Verdict::REFUSED, lookup_error};
    if (!refused.isEmpty())
        return {Verdict::OUTSIDE, refused.join(QStringLiteral(", "))};
    return {Verdict::RUN, {}};
}

// The names an EXPLAIN (VERBOSE, FORMAT JSON) plan holds: those in its
// expressions, and the function and relation names of its scans as they
// stand.
void plan_names(const QJsonValue& v, sql_statements::Names* names)
{
    if (v.isString()) {
        const sql_statements::Names in = sql_statements::names(v.toString(), LVXConn::POSTGRESQL);
        names->calls += in.calls;
        names->words += in.words;
        names->operators += in.operators;
    } else if (v.isArray()) {
        for (const QJsonValue& item : v.toArray())
            plan_names(item, names);
    } else if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it.key() == QLatin1String("Function Name") && it.value().isString())
                names->calls.insert(it.value().toString());
            if (it.key() == QLatin1String("Relation Name") && it.value().isString())
                names->words.insert(it.value().toString());
            plan_names(it.value(), names);
        }
    }
}

// What the server makes of the statement prepared as PREPARED_NAME: its
// plan names the functions, operators and aggregates the server resolved
// its calls to (views expanded, policies added), judged as the text was. A
// statement without a plan (a utility statement) runs only when it is a
// SHOW.
Checked check_postgresql_plan(PGconn* conn, const QString& sql)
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
    sql_statements::Names names;
    plan_names(top, &names);
    return judge_functions(conn, names);
}

// The catalog look-ups are estimated far above what they cost, and the
// server would compile them (JIT) for longer than they run: JIT is off while
// the statement is judged in its transaction, then as it was.
class JitOffWhileJudging {
public:
    explicit JitOffWhileJudging(PGconn* conn) : _conn(conn)
    {
        if (PQtransactionStatus(conn) != PQTRANS_INTRANS)
            return;
        PGresult* res = PQexec(conn, "SELECT setting FROM pg_catalog.pg_settings WHERE name = 'jit'");
        if (res && PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1 && !PQgetisnull(res, 0, 0))
            _was = PQgetvalue(res, 0, 0);
        PQclear(res);
        if (!_was.isEmpty())
            PQclear(PQexec(conn, "SET LOCAL jit = off"));
    }
    ~JitOffWhileJudging()
    {
        if (_was.isEmpty())
            return;
        const char* values[] = {_was.constData()};
        PQclear(PQexecParams(_conn, "SELECT pg_catalog.set_config('jit', $1, true)", 1, nullptr, values, nullptr,
                             nullptr, 0));
    }

private:
    PGconn* _conn;
    QByteArray _was;
};

// PostgreSQL's parser as a library reads strings with
// standard_conforming_strings on ("\" is a character outside E'...'); the
// server is made to read the statement so too, for the transaction, or the
// statement is refused where that cannot be done outside one.
Checked read_strings_as_the_grammar(PGconn* conn)
{
    auto conforming = [conn] {
        const char* value = PQparameterStatus(conn, "standard_conforming_strings");
        return value && qstrcmp(value, "on") == 0;
    };
    if (conforming())
        return {Verdict::RUN, {}};
    if (PQtransactionStatus(conn) == PQTRANS_INTRANS)
        PQclear(PQexec(conn, "SET LOCAL standard_conforming_strings = on"));
    if (conforming())
        return {Verdict::RUN, {}};
    return {Verdict::REFUSED, QStringLiteral("the session reads strings with standard_conforming_strings off")};
}

// The names of the statement as PostgreSQL's grammar places them; a text
// that is not one statement of it is refused.
Checked judge_statement_names(PGconn* conn, const QString& sql)
{
    const Checked strings = read_strings_as_the_grammar(conn);
    if (strings.verdict != Verdict::RUN)
        return strings;
    const pg_grammar::Parsed parsed = pg_grammar::names(sql);
    if (!parsed.placed)
        return {Verdict::REFUSED, parsed.error};
    return judge_functions(conn, parsed.names);
}

// The extended protocol's Parse takes exactly one statement ("cannot insert
// multiple commands into a prepared statement"), and Describe tells whether
// it returns rows (COPY, DO and the like return none). Parsing reads the
// literals into their types, and an array or row of a domain checks the
// domain's constraints then: what the text names is judged before.
Checked check_postgresql(const QSqlDatabase& db, LVXConn kind, const QString& sql)
{
    PGconn* conn = pg_connection(db);
    if (!conn)
        return {Verdict::REFUSED, QStringLiteral("the PostgreSQL driver gave no connection to prepare the query on")};
    std::optional<JitOffWhileJudging> jit_off;
    if (kind == LVXConn::POSTGRESQL) {
        jit_off.emplace(conn);
        const Checked named = judge_statement_names(conn, sql);
        if (named.verdict != Verdict::RUN)
            return named;
    }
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
        const Checked functions = check_postgresql_plan(conn, sql);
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
