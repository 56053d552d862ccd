#include "lumivorexcore/conn/ReadStatement.h"

#include "lumivorexcore/conn/SqlStatements.h"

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

// The extended protocol's Parse takes exactly one statement ("cannot insert
// multiple commands into a prepared statement"), and Describe tells whether
// it returns rows (COPY, DO and the like return none).
Checked check_postgresql(const QSqlDatabase& db, const QString& sql)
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
    case LVXConn::REDSHIFT: return check_postgresql(db, sql);
    case LVXConn::MYSQL: return check_mysql(db, sql);
    default: return {Verdict::RUN, sql};
    }
}

} // namespace read_statement
} // namespace lumivorexcore
