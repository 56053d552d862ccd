/*
 * Runs one SQL statement for a read and returns its rows as a data frame, or saves a data frame as
 * a new table, through Qt's SQL drivers or, for reads, the search service's REST endpoint. A
 * driver read files itself in a process-wide map, connects, files what can stop it on its server,
 * opens a read-only transaction, has the server check the statement, then runs it and buffers the
 * rows, from which the column types are chosen. A cancel from another thread reaches the read
 * through that map: it sets the shared flag, which the read looks at between steps, and asks the
 * server to end the statement. The map's mutex guards the entries and is not held while a cancel
 * travels. A save creates its table before its transaction starts and drops it again when writing
 * fails.
 */
#include "lumivorexcore/conn/RelationalClient.h"

#include "lumivorexcore/conn/OrphanedReadKill.h"
#include "lumivorexcore/conn/ReadStatement.h"
#include "lumivorexcore/conn/SqlStatements.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <libpq-fe.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace lumivorexcore {

namespace {

// Looked at twice: driver_available counts SQL Server as reachable when this file exists, and
// _configure puts the path in the connection string.
const QString FREETDS_DRIVER_PATH = QStringLiteral("/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so");
constexpr int CONNECT_TIMEOUT_SECS = 10;
// A cancel's own connection and what it waits for; cancels are waited for
// together, as long as CANCEL_WAIT_MSECS at most.
constexpr int CANCEL_TIMEOUT_SECS = 3;
constexpr int CANCEL_WAIT_MSECS = 5000;
// How often a cancel is asked again while its read runs on (one asked just
// before the statement reached its server is not kept by it).
constexpr int CANCEL_REPEAT_MSECS = 300;
// Rows between two looks of a read at whether it was stopped.
constexpr int STOP_LOOK_ROWS = 1024;
// Holds for one exchange. A paged query starts the timer again for each page, so the whole read
// may take longer.
constexpr int HTTP_TIMEOUT_MSECS = 30000;
// In milliseconds, the unit PostgreSQL takes for this setting when none is given.
constexpr int CONNECTION_CHECK_MSECS = 2000;
// Bounds how much of the frame is pulled out at a time in a save. It is not a commit interval: the
// one transaction spans all the chunks.
constexpr int64_t WRITE_CHUNK_ROWS = 5000;

enum class Access { QT_SQL, ELASTIC, NONE };

// A kind not listed here counts as unavailable, so a new database kind needs a case both here and
// in qt_driver.
Access access_of(LVXConn kind)
{
    switch (kind) {
    case LVXConn::SQLITE:
    case LVXConn::MYSQL:
    case LVXConn::POSTGRESQL:
    case LVXConn::REDSHIFT:
    case LVXConn::MSSQL:
    case LVXConn::CUSTOM_DB: return Access::QT_SQL;
    case LVXConn::ELASTIC_SEARCH:
    case LVXConn::AWS_ELASTIC_SEARCH: return Access::ELASTIC;
    default: return Access::NONE;
    }
}

// Redshift speaks PostgreSQL's protocol and shares its driver. SQL Server and custom sources share
// the ODBC one and differ in how _configure builds their connection string.
QString qt_driver(LVXConn kind)
{
    switch (kind) {
    case LVXConn::SQLITE: return QStringLiteral("QSQLITE");
    case LVXConn::MYSQL: return QStringLiteral("QMYSQL");
    case LVXConn::POSTGRESQL:
    case LVXConn::REDSHIFT: return QStringLiteral("QPSQL");
    case LVXConn::MSSQL:
    case LVXConn::CUSTOM_DB: return QStringLiteral("QODBC");
    default: return {};
    }
}

// A message of a server or driver, with the password taken out should it
// ever be repeated there.
QString scrubbed(QString text, const RelationalConnConf& conf)
{
    const QString pw = conf.value(QStringLiteral("password"));
    // The length limit keeps an empty or very short password from matching ordinary letters of the
    // message and riddling it with stars.
    if (pw.size() >= 4)
        text.replace(pw, QStringLiteral("***"));
    return text.trimmed();
}

// Being noreturn, it can stand as the last case of a switch, as in _configure, without control
// running on into the code below.
[[noreturn]] void require_driver(LVXConn kind)
{
    throw UserError(RelationalClient::driver_missing_message(kind));
}

// An ODBC attribute value: braced when it holds characters that end or
// open a value.
QString odbc_value(const QString& v)
{
    // Outer blanks also call for braces, as they could be trimmed away otherwise. A plain value
    // such as 1433 goes out as it is.
    if (!v.contains(QLatin1Char(';')) && !v.contains(QLatin1Char('{')) && !v.contains(QLatin1Char('}'))
        && v.trimmed() == v)
        return v;
    // A closing brace inside the value is doubled, since a single one would end it: a;b} becomes
    // {a;b}}}.
    QString out = v;
    out.replace(QLatin1Char('}'), QStringLiteral("}}"));
    return QLatin1Char('{') + out + QLatin1Char('}');
}

// How a session may change the database: a read opens it read-only where the
// driver allows, a save writes (and may create an SQLite file). A cancel's
// session (a MariaDB/MySQL KILL QUERY) gives up sooner on a server that does
// not answer.
enum class SessionMode { READ, WRITE, CANCEL };

// One open connection of the calling thread, removed again when it goes.
class SqlSession {
public:
    // The configuration is kept by reference, so it must outlive the session. A failure to connect
    // throws from here, and a session that exists is therefore an open one.
    SqlSession(const RelationalConnConf& conf, SessionMode mode = SessionMode::READ) : _conf(conf)
    {
        const bool create_file = mode == SessionMode::WRITE;
        // A cancel's session counts as read-only too. The flag reaches the connect options of
        // SQLite and ODBC; the other servers get their read-only mode from begin_read.
        _read_only = mode != SessionMode::WRITE;
        _connect_timeout_secs = mode == SessionMode::CANCEL ? CANCEL_TIMEOUT_SECS : CONNECT_TIMEOUT_SECS;
        const LVXConn kind = conf.conn_type();
        if (!RelationalClient::driver_available(kind))
            require_driver(kind);
        // Qt replaces a connection when another is added under the same name, so each session
        // takes a fresh number. The counter is atomic because sessions open on several threads at
        // once.
        static QAtomicInteger<quint64> counter;
        _name = QStringLiteral("lvx_relational_%1").arg(counter.fetchAndAddRelaxed(1));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(qt_driver(kind), _name);
            _configure(db, create_file);
            if (!db.open()) {
                const QString msg = scrubbed(db.lastError().text(), conf);
                throw UserError(QStringLiteral("Could not connect to %1: %2")
                                    .arg(LVXConnNames::get_name(kind), msg.isEmpty() ? QStringLiteral("no answer") : msg));
            }
        }
    }
    ~SqlSession()
    {
        {
            // The handle sits in a scope of its own because removeDatabase wants no handle or
            // query of the connection left in use. For the same reason a query must be declared
            // after its session, to go before it. The false argument keeps the lookup from opening
            // the connection again.
            QSqlDatabase db = QSqlDatabase::database(_name, false);
            if (db.isOpen())
                db.close();
        }
        QSqlDatabase::removeDatabase(_name);
    }
    // A copy would close and remove the same named connection a second time.
    SqlSession(const SqlSession&) = delete;
    SqlSession& operator=(const SqlSession&) = delete;

    // Finds the connection by name at each call. Qt ties a connection to the thread that opened
    // it, so a session must be used and destroyed on that thread.
    QSqlDatabase db() const { return QSqlDatabase::database(_name, false); }
    QString error_text(const QSqlError& e) const { return scrubbed(e.text(), _conf); }

    // Starts the transaction that a read runs in, read-only where the server
    // has such a mode (PostgreSQL and MariaDB/MySQL for the session and the
    // transaction, SQLite's query_only besides its read-only file; an ODBC
    // source is asked for read-only access when connecting and its
    // transaction is rolled back). Throws UserError when the server refuses.
    void begin_read()
    {
        QStringList statements;
        switch (_conf.conn_type()) {
        case LVXConn::POSTGRESQL:
            // The session setting comes first, so that a later transaction on this connection
            // would start read-only as well, not just the one opened by the next statement.
            statements << QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")
                       << QStringLiteral("START TRANSACTION READ ONLY");
            break;
        case LVXConn::REDSHIFT: statements << QStringLiteral("START TRANSACTION READ ONLY"); break;
        case LVXConn::MYSQL:
            statements << QStringLiteral("SET SESSION TRANSACTION READ ONLY")
                       << QStringLiteral("START TRANSACTION READ ONLY");
            break;
        case LVXConn::SQLITE: statements << QStringLiteral("PRAGMA query_only = ON"); break;
        default: {
            // A source without transactions is read all the same. The flag records whether
            // end_read has something to roll back, and the return skips the statements below,
            // which do not apply here.
            QSqlDatabase d = db();
            _odbc_transaction = d.driver()->hasFeature(QSqlDriver::Transactions) && d.transaction();
            return;
        }
        }
        if (_conf.conn_type() == LVXConn::POSTGRESQL) {
            // The server looks every few seconds whether the client is still
            // there and ends the statement of one that went away (a
            // workbench or node worker that died); servers before
            // PostgreSQL 14 do not know the setting.
            QSqlQuery q(db());
            // The outcome is left unread, as an older server refuses the setting. It must run
            // before START TRANSACTION: an error inside a PostgreSQL transaction makes the server
            // refuse what follows until a rollback.
            q.exec(QStringLiteral("SET client_connection_check_interval = %1").arg(CONNECTION_CHECK_MSECS));
        }
        for (const QString& sql : statements) {
            QSqlQuery q(db());
            if (!q.exec(sql))
                throw UserError(QStringLiteral("Could not start a read-only session on %1: %2")
                                    .arg(LVXConnNames::get_name(_conf.conn_type()), error_text(q.lastError())));
        }
        _explicit_transaction = _conf.conn_type() != LVXConn::SQLITE;
    }
    // Ends the read's transaction without keeping anything it did.
    void end_read()
    {
        // Clearing both flags makes a second call do nothing. A read that throws does not come
        // here; on PostgreSQL, Redshift and MySQL/MariaDB, closing the connection then discards
        // the open transaction.
        if (_explicit_transaction) {
            QSqlQuery q(db());
            q.exec(QStringLiteral("ROLLBACK"));
        } else if (_odbc_transaction) {
            db().rollback();
        }
        _explicit_transaction = _odbc_transaction = false;
    }

private:
    // Runs before open(), as Qt applies connect options when it opens the connection. SQLite and
    // the ODBC kinds return from their own case; the others go on to the shared host, port and
    // login settings at the end.
    void _configure(QSqlDatabase& db, bool create_file)
    {
        const RelationalConnConf& c = _conf;
        const QString host = c.value(QStringLiteral("host")).trimmed();
        const QString port = c.value(QStringLiteral("port")).trimmed();
        const QString database = c.value(QStringLiteral("database"));
        const QString user = c.value(QStringLiteral("user"));
        const QString password = c.value(QStringLiteral("password"));
        switch (c.conn_type()) {
        case LVXConn::SQLITE: {
            const QString path = c.value(QStringLiteral("db_path"));
            // isFile also turns down a directory. Saves skip the test because SQLite may create
            // the file for them.
            if (!create_file && !QFileInfo(path).isFile())
                throw UserError(QStringLiteral("The database file %1 does not exist").arg(path));
            db.setDatabaseName(path);
            // The busy timeout is in milliseconds: a file locked by another process is waited for
            // up to five seconds before the statement fails.
            db.setConnectOptions(_read_only ? QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000;QSQLITE_OPEN_READONLY")
                                            : QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
            return;
        }
        case LVXConn::MYSQL:
            // A cancel is recognised here by its timeout value, so the two constants must stay
            // different. Were both 3, an ordinary read would also get the three-second read
            // timeout and a slow query would break off. In the longer string the one argument
            // fills all three places, since each is marked %1.
            db.setConnectOptions(
                _connect_timeout_secs == CANCEL_TIMEOUT_SECS
                    ? QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1;MYSQL_OPT_READ_TIMEOUT=%1;MYSQL_OPT_WRITE_TIMEOUT=%1")
                          .arg(_connect_timeout_secs)
                    : QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=%1").arg(_connect_timeout_secs));
            break;
        case LVXConn::POSTGRESQL:
        case LVXConn::REDSHIFT:
            db.setConnectOptions(QStringLiteral("connect_timeout=%1").arg(_connect_timeout_secs));
            break;
        case LVXConn::MSSQL: {
            const QString driver = QFileInfo(FREETDS_DRIVER_PATH).exists() ? FREETDS_DRIVER_PATH : QStringLiteral("FreeTDS");
            // The four values go in with a single arg call, so a host or database name that itself
            // holds a marker such as %2 is not expanded. With host db and no port, the string has
            // SERVER=db;PORT=1433.
            QString cs = QStringLiteral("DRIVER={%1};SERVER=%2;PORT=%3;DATABASE=%4;TDS_Version=7.4;")
                             .arg(driver, odbc_value(host), odbc_value(port.isEmpty() ? QStringLiteral("1433") : port),
                                  odbc_value(database));
            // Qt's ODBC driver takes a database name containing DRIVER= as a whole connection
            // string, which is why the host and port are not set apart.
            db.setDatabaseName(cs);
            db.setUserName(user);
            db.setPassword(password);
            db.setConnectOptions(odbc_options());
            return;
        }
        case LVXConn::CUSTOM_DB:
            // The user's own connection string goes through as written, without the bracing of
            // odbc_value.
            db.setDatabaseName(c.value(QStringLiteral("odbc_connection_string")));
            db.setUserName(user);
            db.setPassword(password);
            db.setConnectOptions(odbc_options());
            return;
        default: require_driver(c.conn_type());
        }
        db.setHostName(host);
        // With no port given Qt's own unset value stays, and the driver uses the default port of
        // its server.
        if (!port.isEmpty())
            db.setPort(port.toInt());
        db.setDatabaseName(database);
        db.setUserName(user);
        db.setPassword(password);
    }

    QString odbc_options() const
    {
        QString options = QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(CONNECT_TIMEOUT_SECS);
        // A request that an ODBC driver may treat as a hint, which is why begin_read also opens a
        // transaction that is rolled back.
        if (_read_only)
            options += QStringLiteral(";SQL_ATTR_ACCESS_MODE=SQL_MODE_READ_ONLY");
        return options;
    }

    const RelationalConnConf& _conf;
    QString _name;
    int _connect_timeout_secs = CONNECT_TIMEOUT_SECS;
    bool _read_only = true;
    // At most one of these two is set, as begin_read returns from its ODBC branch before it
    // reaches the other.
    bool _explicit_transaction = false;
    bool _odbc_transaction = false;
};

// The reads running in this process, from before their connection opens:
// whether a stop was asked, and once connected what stops the statement on
// the server (PostgreSQL's cancel request, or the MariaDB/MySQL connection id
// for a KILL QUERY from a second connection).
struct RunningRead {
    LVXConn kind = LVXConn::SQLITE;
    const void* owner = nullptr; // RelationalClient::ReadOwner's
    // Shared with the read's RunningReadEntry, which can thus look at the flag between rows
    // without taking the map's mutex.
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    // Shared so that a cancel thread still holding it keeps it alive after the read has ended and
    // its entry is gone. libpq allows a cancel object to be used from a thread other than the
    // connection's.
    std::shared_ptr<PGcancel> pg_cancel;
    // Zero means that no id is known, and a cancel then has nothing to ask of the server.
    qulonglong mysql_id = 0;
    std::shared_ptr<RelationalConnConf> conf; // for the second connection
};

// The owner of the reads this thread runs (RelationalClient::ReadOwner).
thread_local const void* t_read_owner = nullptr;

// Guards the map, its entries' handles and the id counter. Being a static inside a function, it is
// built at its first use.
std::mutex& running_reads_mutex()
{
    static std::mutex m;
    return m;
}

// To be called with running_reads_mutex() held, and the lock kept for as long as a reference into
// the map is used.
std::map<quint64, RunningRead>& running_reads()
{
    static std::map<quint64, RunningRead> reads;
    return reads;
}

[[noreturn]] void throw_stopped() { throw UserError(QStringLiteral("The read was stopped")); }

// Files a read as running while it lives, from its start: a stop asked at
// any time ends it, before its statement runs (at the next look) or while it
// runs (on the server). A MariaDB/MySQL read is also ended on its server
// should this process die during it (OrphanedReadKill).
class RunningReadEntry {
public:
    explicit RunningReadEntry(const RelationalConnConf& conf)
    {
        RunningRead r;
        r.kind = conf.conn_type();
        r.owner = t_read_owner;
        // A KILL QUERY needs a second login, possibly from a thread that outlasts this read, so
        // the entry owns a clone instead of pointing at the caller's configuration. The other
        // kinds do without.
        if (r.kind == LVXConn::MYSQL)
            r.conf = std::static_pointer_cast<RelationalConnConf>(conf.clone());
        // Must come before the entry is moved into the map, which would leave r.stopped empty.
        _stopped = r.stopped;
        static quint64 next = 0;
        std::lock_guard<std::mutex> lock(running_reads_mutex());
        // Counted under the lock. Ids are not used twice, so a cancel that remembers an id cannot
        // hit a read that started later.
        _id = ++next;
        running_reads()[_id] = std::move(r);
    }
    ~RunningReadEntry()
    {
        // The missing entry is what tells cancel_matching_reads that this read is over and needs
        // no more asking.
        std::lock_guard<std::mutex> lock(running_reads_mutex());
        running_reads().erase(_id);
    }
    RunningReadEntry(const RunningReadEntry&) = delete;
    RunningReadEntry& operator=(const RunningReadEntry&) = delete;

    // Throws UserError when a stop was asked.
    void throw_if_stopped() const
    {
        // Cheap enough to call between rows: one atomic load and no lock.
        if (*_stopped)
            throw_stopped();
    }
    // Files what stops the statement of `db` on its server; throws UserError
    // when a stop was asked already.
    void attach(const RelationalConnConf& conf, const QSqlDatabase& db)
    {
        std::shared_ptr<PGcancel> pg_cancel;
        qulonglong mysql_id = 0;
        const LVXConn kind = conf.conn_type();
        if (kind == LVXConn::POSTGRESQL || kind == LVXConn::REDSHIFT) {
            // The handle is read as a PGconn pointer only after its type name matches. If it does
            // not, or libpq gives no cancel object, the read goes on and a stop takes effect at
            // its next look at the flag.
            const QVariant handle = db.driver()->handle();
            if (handle.isValid() && qstrcmp(handle.typeName(), "PGconn*") == 0)
                if (PGcancel* c = PQgetCancel(*static_cast<PGconn* const*>(handle.constData())))
                    pg_cancel.reset(c, PQfreeCancel);
        } else if (kind == LVXConn::MYSQL) {
            // Asked on the read's own connection, as it is that connection's id a KILL QUERY must
            // name. It runs before begin_read, outside the read's transaction.
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT CONNECTION_ID()")) && q.next())
                mysql_id = q.value(0).toULongLong();
            // A stop asked while the read connected ends it before the
            // watcher's connection opens.
            throw_if_stopped();
            // Without an id there is nothing to name in a kill, so the missing watch is logged and
            // the read goes on.
            if (mysql_id)
                _watch_orphaned(conf, mysql_id);
            else
                log_unwatched(QStringLiteral("the server gave no connection id"));
        }
        std::lock_guard<std::mutex> lock(running_reads_mutex());
        RunningRead& r = running_reads()[_id];
        r.pg_cancel = std::move(pg_cancel);
        r.mysql_id = mysql_id;
        // Checked under the same lock that files the handles, which leaves no gap between the two
        // threads. A cancel that came earlier has set the flag and is seen here; one that comes
        // later finds the handles and can ask the server. Unwinding frees the lock before the
        // entry's destructor takes it again.
        if (*r.stopped)
            throw_stopped();
    }

private:
    void _watch_orphaned(const RelationalConnConf& conf, qulonglong mysql_id)
    {
        try {
            // A second login is needed because the read's own connection is busy while its
            // statement runs. It opens with the short timeouts of a cancel, so an unresponsive
            // server holds up the read less.
            _killer = std::make_unique<SqlSession>(conf, SessionMode::CANCEL);
        } catch (const LVXException& e) {
            // The read goes on, without the watch.
            log_unwatched(QStringLiteral("its connection did not open (%1)").arg(QString::fromUtf8(e.what())));
            return;
        }
        _orphan_kill = std::make_unique<OrphanedReadKill>(_killer->db(), mysql_id);
        // A watch that did not start is logged and no more; the read does not depend on it.
        if (!_orphan_kill->watching())
            log_unwatched(_orphan_kill->why_not());
    }
    static void log_unwatched(const QString& why)
    {
        log_manager_glbl().get_logger().warning(
            QStringLiteral("A MariaDB/MySQL read runs unwatched (should this process die, the server runs its "
                           "statement to the end): %1")
                .arg(why));
    }

    quint64 _id = 0;
    std::shared_ptr<std::atomic<bool>> _stopped;
    std::unique_ptr<SqlSession> _killer;             // the watcher's connection: goes after it
    std::unique_ptr<OrphanedReadKill> _orphan_kill;
};

// The first word of a statement that makes or changes files other than the
// database, or runs a command, which a read-only session still runs:
// SQLite's ATTACH, DETACH and VACUUM (INTO), PostgreSQL's COPY (TO a file or
// PROGRAM). "" for any other statement.
QString writes_other_files(LVXConn kind, const QString& statement)
{
    QStringList words;
    switch (kind) {
    case LVXConn::SQLITE: words = QStringList{QStringLiteral("ATTACH"), QStringLiteral("DETACH"), QStringLiteral("VACUUM")}; break;
    case LVXConn::POSTGRESQL:
    case LVXConn::REDSHIFT: words = QStringList{QStringLiteral("COPY")}; break;
    default: return {};
    }
    // A text may have more than one reading, so several first words can come back, and one match
    // is enough to refuse. The comparison is case-sensitive and relies on the keywords arriving in
    // upper case.
    for (const QString& word : sql_statements::first_keywords(statement, kind))
        if (words.contains(word))
            return word;
    return {};
}

// True when a reading of the statement starts it with CALL: a procedure may
// end the read-only transaction (COMMIT) and write in a new one, and its
// declared data access binds nothing.
bool calls_a_procedure(LVXConn kind, const QString& statement)
{
    // Applied to whatever kind is given, not just MariaDB/MySQL.
    return sql_statements::first_keywords(statement, kind).contains(QStringLiteral("CALL"));
}

// Column names made unique as the file readers do ("a", "a.1", ...).
QStringList unique_names(const QStringList& names)
{
    QStringList out;
    QSet<QString> seen;
    for (QString n : names) {
        // Numbered by position from zero: an unnamed third column becomes "Unnamed: 2".
        if (n.isEmpty())
            n = QStringLiteral("Unnamed: %1").arg(out.size());
        QString candidate = n;
        // Tries suffixes until one is free, counting names made up earlier as taken: a, a, a.1
        // become a, a.1, a.1.1. The order is kept, so callers may pair the result with the columns
        // by index.
        for (int k = 1; seen.contains(candidate); ++k)
            candidate = QStringLiteral("%1.%2").arg(n).arg(k);
        seen.insert(candidate);
        out << candidate;
    }
    return out;
}

bool is_int_type(int t)
{
    // Bool is left out, so true/false values in a column without a declared type are not counted
    // as numbers.
    switch (t) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::ULong: return true;
    default: return false;
    }
}

bool is_float_type(int t) { return t == QMetaType::Double || t == QMetaType::Float; }

int64_t micros_of(const QDateTime& dt)
{
    // Takes the date and clock fields as they stand, without converting time zones; a caller that
    // wants UTC converts first, as elastic_cell does. The fraction comes from milliseconds: 250 ms
    // gives 250000 microseconds.
    const QDate d = dt.date();
    const QTime t = dt.time();
    return timestamp_micros(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), int64_t(t.msec()) * 1000);
}

// The frame type of a column: the driver's type where it names one, else
// what the values hold (drivers without column types give text or values).
// A 64-bit unsigned type (BIGINT UNSIGNED): its values past the signed range
// would wrap into negative numbers as int64.
bool is_uint64_type(int t) { return t == QMetaType::ULongLong || (sizeof(long) == 8 && t == QMetaType::ULong); }

// The whole number a decimal text holds ("-12", "12.000"); empty for
// another text.
QString whole_number_text(const QString& text)
{
    // Captures the sign and digits and lets just zeros follow the point: "12.000" gives "12",
    // while "12.5" and "1e5" do not match.
    static const QRegularExpression whole(QStringLiteral("^\\s*([+-]?[0-9]+)(?:\\.0*)?\\s*$"));
    const QRegularExpressionMatch m = whole.match(text);
    return m.hasMatch() ? m.captured(1) : QString();
}

// A decimal column (the driver gives its values as text, in full) of whole
// numbers past what a double holds exactly (2^53): int64 or uint64 where
// they all fit, else text; none when a double holds every value.
std::optional<QString> wide_integer_dtype(const std::vector<std::vector<QVariant>>& rows, int col)
{
    // This is 9007199254740992. A column with "9007199254740993" becomes int64; one with
    // "18446744073709551615" becomes uint64; one with that value and "-1" fits neither and becomes
    // text.
    constexpr qlonglong exact_double = qlonglong(1) << 53;
    bool wide = false, all_int64 = true, all_uint64 = true;
    for (const auto& row : rows) {
        const QVariant& v = row[std::size_t(col)];
        if (v.isNull())
            continue;
        // A value that is no text is not a decimal given in full, so there are no further digits
        // to keep and the column stays a float.
        if (v.userType() != QMetaType::QString)
            return std::nullopt;
        const QString digits = whole_number_text(v.toString());
        // One fraction, such as "12.5", settles it: the column is no column of whole numbers and
        // becomes float64.
        if (digits.isEmpty())
            return std::nullopt;
        bool ok_signed = false, ok_unsigned = false;
        const qlonglong i = digits.toLongLong(&ok_signed);
        digits.toULongLong(&ok_unsigned);
        // A minus sign rules out uint64 whatever the conversion itself reports.
        ok_unsigned = ok_unsigned && !digits.startsWith(QLatin1Char('-'));
        all_int64 = all_int64 && ok_signed;
        all_uint64 = all_uint64 && ok_unsigned;
        // The failed conversion has to be tested first: i is then 0, which would pass for a small
        // number.
        wide = wide || !ok_signed || i > exact_double || i < -exact_double;
    }
    // Also the way out for an empty column or one of NULLs, which therefore stays float64.
    if (!wide)
        return std::nullopt;
    return all_int64 ? dtype::INT64 : all_uint64 ? dtype::UINT64 : dtype::OBJECT;
}

QString column_dtype(int field_type, const std::vector<std::vector<QVariant>>& rows, int col)
{
    // Comes before the general integer test, which accepts the unsigned 64-bit types too and would
    // make them int64.
    if (is_uint64_type(field_type))
        return dtype::UINT64;
    if (is_int_type(field_type))
        return dtype::INT64;
    // A declared float is not taken at its word: its values may be decimals given as text, and
    // long whole numbers among them are kept exactly.
    if (is_float_type(field_type))
        return wide_integer_dtype(rows, col).value_or(dtype::FLOAT64);
    if (field_type == QMetaType::Bool)
        return dtype::BOOL;
    // A date alone is an object column of its ISO dates, as read_sql_query
    // gives its dates (and as a parquet date reads).
    if (field_type == QMetaType::QDate)
        return dtype::OBJECT;
    if (field_type == QMetaType::QDateTime)
        return dtype::DATETIME;
    // Reached when the declared type settles nothing, so the values decide: 1 and 2.5 give
    // float64, 1 and "x" give object, and a column without a value gives object as well, since any
    // stays false.
    bool any = false, all_int = true, all_num = true, all_uint64 = true;
    for (const auto& row : rows) {
        const QVariant& v = row[std::size_t(col)];
        if (v.isNull())
            continue;
        any = true;
        const int t = v.userType();
        all_int = all_int && is_int_type(t);
        all_uint64 = all_uint64 && is_uint64_type(t);
        all_num = all_num && (is_int_type(t) || is_float_type(t));
    }
    // Asked before all_int, which holds for such a column too.
    if (any && all_uint64)
        return dtype::UINT64;
    if (any && all_int)
        return dtype::INT64;
    if (any && all_num)
        return dtype::FLOAT64;
    return dtype::OBJECT;
}

CellValue cell_of(const QVariant& v, const QString& dt)
{
    // NULL becomes an empty cell whatever the column's type. A number or date that fails to
    // convert ends the same way further down, without an error.
    if (v.isNull() || !v.isValid())
        return CellValue{};
    // A decimal's text ("12.000") gives its whole number.
    const bool text = v.userType() == QMetaType::QString;
    // For text that is no whole number, whole_number_text gives an empty string, whose conversion
    // fails, and the cell stays empty.
    if (dt == dtype::UINT64) {
        bool ok = false;
        const qulonglong n = text ? whole_number_text(v.toString()).toULongLong(&ok) : v.toULongLong(&ok);
        return ok ? CellValue{uint64_t(n)} : CellValue{};
    }
    if (dt == dtype::INT64) {
        bool ok = false;
        const qlonglong n = text ? whole_number_text(v.toString()).toLongLong(&ok) : v.toLongLong(&ok);
        return ok ? CellValue{int64_t(n)} : CellValue{};
    }
    if (dt == dtype::FLOAT64) {
        bool ok = false;
        const double d = v.toDouble(&ok);
        // NaN is turned into an empty cell, so a missing number has one form in the frame.
        return ok && !std::isnan(d) ? CellValue{d} : CellValue{};
    }
    if (dt == dtype::BOOL)
        return CellValue{v.toBool()};
    if (dt == dtype::DATETIME) {
        // A plain date in a date-time column stands for its midnight.
        const QDateTime when = v.userType() == QMetaType::QDate ? QDateTime(v.toDate(), QTime(0, 0)) : v.toDateTime();
        return when.isValid() ? CellValue{duck::Timestamp{micros_of(when)}} : CellValue{};
    }
    // Reached for a column that became object although it holds date-times, for instance one with
    // mixed values.
    if (v.userType() == QMetaType::QDateTime)
        return CellValue{timestamp_text(micros_of(v.toDateTime()))};
    if (v.userType() == QMetaType::QDate) // a zero date (0000-00-00) is no date
        return v.toDate().isValid() ? CellValue{v.toDate().toString(Qt::ISODate)} : CellValue{};
    return CellValue{v.toString()};
}

// Which frame types a column of JSON values of the search service's types
// becomes.
QString elastic_dtype(const QString& t)
{
    static const QSet<QString> ints{"long", "integer", "short", "byte", "unsigned_long"};
    static const QSet<QString> floats{"double", "float", "half_float", "scaled_float"};
    if (ints.contains(t))
        return dtype::INT64;
    if (floats.contains(t))
        return dtype::FLOAT64;
    if (t == QLatin1String("boolean"))
        return dtype::BOOL;
    if (t == QLatin1String("datetime") || t == QLatin1String("date"))
        return dtype::DATETIME;
    // Text, keywords, nested objects and other types the sets above do not name. elastic_cell
    // turns their values into text.
    return dtype::OBJECT;
}

CellValue elastic_cell(const QJsonValue& v, const QString& dt)
{
    if (v.isNull() || v.isUndefined())
        return CellValue{};
    if (dt == dtype::INT64)
        return CellValue{int64_t(v.toDouble())};
    if (dt == dtype::FLOAT64)
        return CellValue{v.toDouble()};
    if (dt == dtype::BOOL)
        return CellValue{v.toBool()};
    if (dt == dtype::DATETIME) {
        QDateTime when = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
        if (!when.isValid())
            return CellValue{};
        // Times with an offset are filed in UTC: 12:00+02:00 is kept as 10:00.
        return CellValue{duck::Timestamp{micros_of(when.toUTC())}};
    }
    if (v.isString())
        return CellValue{v.toString()};
    // A JSON document's top level has to be an array or object, so the value is wrapped in an
    // array and the outer brackets are cut off again: [5] gives 5, and [{"a":1}] gives {"a":1}.
    return CellValue{QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1)};
}

// --- the search service's REST endpoint -----------------------------------

class ElasticHttp {
public:
    explicit ElasticHttp(const RelationalConnConf& conf) : _conf(conf)
    {
        _base = conf.value(QStringLiteral("url")).trimmed();
        // The paths passed to call() start with a slash, so a base ending in one would give
        // "//_sql".
        while (_base.endsWith(QLatin1Char('/')))
            _base.chop(1);
    }

    // The answer's JSON body; throws UserError for a failed exchange.
    QJsonObject call(const QString& path, const QJsonObject* body)
    {
        // Blocks the caller until the answer or the timeout, turning an event loop of its own
        // because the network classes need one. Other events of this thread are handled meanwhile.
        // The manager is local, so it belongs to the thread that makes the call.
        QNetworkAccessManager nam;
        QNetworkRequest req(QUrl(_base + path));
        req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        const QString user = _conf.value(QStringLiteral("user"));
        // With no user name the request goes out without an Authorization header. Otherwise it
        // carries HTTP Basic credentials: user:password in UTF-8, then base64.
        if (!user.isEmpty()) {
            const QByteArray token = (user + QLatin1Char(':') + _conf.value(QStringLiteral("password"))).toUtf8().toBase64();
            req.setRawHeader("Authorization", "Basic " + token);
        }
        // A null body makes it a GET, as in the connection test; the SQL calls pass a body and are
        // posted.
        QNetworkReply* reply = body ? nam.post(req, QJsonDocument(*body).toJson(QJsonDocument::Compact)) : nam.get(req);
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(HTTP_TIMEOUT_MSECS);
        loop.exec();
        const QString name = LVXConnNames::get_name(_conf.conn_type());
        // The loop ends on the answer or on the timer, and the reply's state tells which of the
        // two it was.
        if (!reply->isFinished()) {
            reply->abort();
            reply->deleteLater();
            throw UserError(QStringLiteral("%1 at %2 did not answer in time").arg(name, _base));
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray data = reply->readAll();
        const QString net_error = reply->error() == QNetworkReply::NoError ? QString() : reply->errorString();
        reply->deleteLater();
        const QJsonDocument doc = QJsonDocument::fromJson(data);
        // Taken before the general failure below, so that a login problem gets its own message.
        if (status == 401 || status == 403)
            throw UserError(QStringLiteral("%1 refused the user name or password (HTTP %2)").arg(name).arg(status));
        // Status 0 means that no HTTP answer came at all, for instance from a host that refused
        // the connection.
        if (status >= 400 || status == 0) {
            // The service's own reason is preferred, then Qt's network error, then the bare
            // status. A missing key gives an empty value at each step, so a body that is no JSON
            // simply leaves the reason empty.
            QString reason = doc.object().value(QStringLiteral("error")).toObject().value(QStringLiteral("reason")).toString();
            if (reason.isEmpty())
                reason = net_error.isEmpty() ? QStringLiteral("HTTP %1").arg(status) : net_error;
            throw UserError(QStringLiteral("Could not reach %1 at %2: %3").arg(name, _base, scrubbed(reason, _conf)));
        }
        // Catches a success answer that is something else, such as a web page from another service
        // at that address.
        if (!doc.isObject())
            throw UserError(QStringLiteral("%1 at %2 did not answer with JSON").arg(name, _base));
        return doc.object();
    }

    RelationalRead query(const QString& sql, int64_t max_rows)
    {
        // Asks for pages of up to 1000 rows; a larger result comes with a cursor for the next
        // page. A negative max_rows reads all pages.
        QJsonObject body{{QStringLiteral("query"), sql}, {QStringLiteral("fetch_size"), 1000}};
        QJsonObject page = call(QStringLiteral("/_sql?format=json"), &body);
        QStringList names, dtypes;
        // Read once, before the loop, because the service sends the columns with the first page
        // and later pages carry rows alone.
        for (const QJsonValue& c : page.value(QStringLiteral("columns")).toArray()) {
            names << c.toObject().value(QStringLiteral("name")).toString();
            dtypes << elastic_dtype(c.toObject().value(QStringLiteral("type")).toString());
        }
        std::vector<std::vector<CellValue>> rows;
        bool stopped = false;
        for (;;) {
            for (const QJsonValue& r : page.value(QStringLiteral("rows")).toArray()) {
                // The limit counts as hit when a further row turns up, not when the last wanted
                // one is stored. With max_rows 10, a result of exactly 10 rows is complete and
                // keeps its total; an 11th row sets stopped.
                if (max_rows >= 0 && int64_t(rows.size()) >= max_rows) {
                    stopped = true;
                    break;
                }
                const QJsonArray cells = r.toArray();
                std::vector<CellValue> row;
                // Goes by the columns, not by the row's length: a short row yields undefined
                // values, which become empty cells.
                for (int i = 0; i < dtypes.size(); ++i)
                    row.push_back(elastic_cell(cells.at(i), dtypes[i]));
                rows.push_back(std::move(row));
            }
            const QString cursor = page.value(QStringLiteral("cursor")).toString();
            if (cursor.isEmpty())
                break;
            QJsonObject next{{QStringLiteral("cursor"), cursor}};
            if (stopped) {
                // Lets the server free the cursor now instead of holding it until it expires.
                call(QStringLiteral("/_sql/close"), &next);
                break;
            }
            page = call(QStringLiteral("/_sql?format=json"), &next);
        }
        RelationalRead out;
        out.df = DataFrame::from_rows(unique_names(names), dtypes, rows);
        // The total is left unset for a cut-off read, as the rows beyond the limit were not
        // counted.
        if (!stopped)
            out.total_rows = int64_t(rows.size());
        return out;
    }

private:
    const RelationalConnConf& _conf;
    QString _base;
};

QString sql_column_type(LVXConn kind, const QString& dt)
{
    const bool my = kind == LVXConn::MYSQL;
    const bool ms = kind == LVXConn::MSSQL;
    const bool lite = kind == LVXConn::SQLITE;
    // BIGINT ends at 9223372036854775807, while this type goes up to 18446744073709551615, which
    // has 20 digits. SQLite's INTEGER is signed as well, hence text there.
    if (dt == dtype::UINT64)
        // Past BIGINT's range: an unsigned or a 20-digit decimal column.
        return my ? QStringLiteral("BIGINT UNSIGNED") : lite ? QStringLiteral("TEXT") : QStringLiteral("NUMERIC(20,0)");
    if (dtype::is_integer(dt))
        return lite ? QStringLiteral("INTEGER") : QStringLiteral("BIGINT");
    if (dtype::is_float(dt))
        return my ? QStringLiteral("DOUBLE") : ms ? QStringLiteral("FLOAT") : lite ? QStringLiteral("REAL")
                                                                             : QStringLiteral("DOUBLE PRECISION");
    // SQL Server has no BOOLEAN column type.
    if (dt == dtype::BOOL)
        return ms ? QStringLiteral("BIT") : QStringLiteral("BOOLEAN");
    // The frame holds microseconds, and a plain DATETIME in MySQL would keep whole seconds; the 6
    // asks for all six digits.
    if (dt == dtype::DATETIME)
        return my ? QStringLiteral("DATETIME(6)") : ms ? QStringLiteral("DATETIME2") : QStringLiteral("TIMESTAMP");
    // Also takes the types with no case above, whose values bind_value sends as text. NVARCHAR
    // holds Unicode on SQL Server.
    return ms ? QStringLiteral("NVARCHAR(MAX)") : QStringLiteral("TEXT");
}

QVariant bind_value(const CellValue& v)
{
    // A QVariant with a type and no value is bound as NULL.
    if (is_na(v))
        return QVariant(QVariant::String);
    if (const auto* b = std::get_if<bool>(&v))
        return QVariant(*b);
    if (const auto* i = std::get_if<int64_t>(&v))
        return QVariant(qlonglong(*i));
    if (const auto* u = std::get_if<uint64_t>(&v))
        return QVariant(qulonglong(*u));
    if (const auto* d = std::get_if<double>(&v))
        return QVariant(*d);
    if (const auto* s = std::get_if<QString>(&v))
        return QVariant(*s);
    // Sent as text, which the server reads into the column's type.
    if (const auto* t = std::get_if<duck::Timestamp>(&v))
        return QVariant(timestamp_text(t->micros));
    // The days become microseconds (1 day is 86400000000) so that the timestamp formatter can be
    // used, and the first ten characters keep the date without the time.
    if (const auto* d = std::get_if<duck::Date>(&v))
        return QVariant(timestamp_text(int64_t(d->days) * 86400LL * 1000000LL).left(10));
    if (const auto* td = std::get_if<duck::Timedelta>(&v))
        return QVariant(timedelta_text(td->micros));
    return QVariant(QVariant::String);
}

} // namespace

bool RelationalClient::driver_available(LVXConn kind)
{
    switch (access_of(kind)) {
    case Access::ELASTIC: return true;
    case Access::NONE: return false;
    case Access::QT_SQL: break;
    }
    // Asks whether Qt has the driver plugin. For a custom source that is the whole test: the ODBC
    // driver its string names shows up on connecting.
    if (!QSqlDatabase::isDriverAvailable(qt_driver(kind)))
        return false;
    // Qt's ODBC plugin alone does not reach SQL Server; the FreeTDS library has to be there too.
    if (kind == LVXConn::MSSQL)
        return QFileInfo(FREETDS_DRIVER_PATH).exists();
    return true;
}

QString RelationalClient::driver_missing_message(LVXConn kind)
{
    return QStringLiteral("%1 is not available on this system: its driver is not installed.")
        .arg(LVXConnNames::get_name(kind));
}

// Reports a failure as a result instead of throwing, at least for this program's own exceptions,
// and takes the password out of their text once more.
OPResult RelationalClient::test_connection(const RelationalConnConf& conf)
{
    const QString name = LVXConnNames::get_name(conf.conn_type());
    try {
        const ConnConfValidation v = conf.validate(false);
        if (!v.is_valid())
            return OPResult::make_error(QStringLiteral("%1: %2").arg(v.field_name, v.error));
        if (access_of(conf.conn_type()) == Access::ELASTIC) {
            ElasticHttp http(conf);
            // The service's root path answers with its version. An answer without one still counts
            // as connected and gives the shorter message.
            const QJsonObject info = http.call(QStringLiteral("/"), nullptr);
            const QString version =
                info.value(QStringLiteral("version")).toObject().value(QStringLiteral("number")).toString();
            return OPResult::make_success(version.isEmpty() ? QStringLiteral("Connected to %1").arg(name)
                                                            : QStringLiteral("Connected to %1 %2").arg(name, version));
        }
        SqlSession session(conf);
        QSqlQuery q(session.db());
        // Shows that the session can run a statement, beyond having logged in.
        if (!q.exec(QStringLiteral("SELECT 1")))
            return OPResult::make_error(QStringLiteral("Connected to %1, but a first query failed: %2")
                                            .arg(name, session.error_text(q.lastError())));
        return OPResult::make_success(QStringLiteral("Connected to %1").arg(name));
    } catch (const LVXException& e) {
        return OPResult::make_error(scrubbed(QString::fromUtf8(e.what()), conf));
    }
}

RelationalRead RelationalClient::read_query(const RelationalConnConf& conf, int64_t max_rows)
{
    const ConnConfValidation v = conf.validate(false);
    if (!v.is_valid())
        throw UserError(QStringLiteral("%1: %2").arg(v.field_name, v.error));
    // One statement only, run where it can change nothing. Counting the
    // statements here gives the plainer message; the server's own parse
    // (read_statement::check) decides what runs.
    const QString sql = sql_statements::single(conf.sql_query, conf.conn_type());
    // Judged from the text alone, before a connection opens, so a refused query does not reach the
    // server.
    const QString refusal = keyword_refusal(conf.conn_type(), sql);
    if (!refusal.isEmpty())
        throw UserError(refusal);
    return read_one_statement(conf, sql, max_rows);
}

QString RelationalClient::keyword_refusal(LVXConn kind, const QString& statement)
{
    // An empty result lets the statement go on; otherwise the text is the message for the user.
    // File-writing words are looked for first, as they have a message of their own.
    const QString file_writer = writes_other_files(kind, statement);
    if (!file_writer.isEmpty())
        return QStringLiteral("The query was not run: %1 statements write files or run commands, and a query only "
                              "reads rows")
            .arg(file_writer);
    if (calls_a_procedure(kind, statement))
        return QStringLiteral("The query was not run: CALL runs a stored procedure, which may write, and a read runs "
                              "only a statement that returns rows");
    return {};
}

// Expects one statement that keyword_refusal has let through, as read_query arranges; neither test
// is repeated here. The server's check still follows for the driver kinds.
RelationalRead RelationalClient::read_one_statement(const RelationalConnConf& conf, const QString& sql,
                                                    int64_t max_rows)
{
    // Returns before the read is filed as running, so the cancel functions neither stop nor count
    // a read of the search service.
    if (access_of(conf.conn_type()) == Access::ELASTIC)
        return ElasticHttp(conf).query(sql, max_rows);
    // The order of these steps matters. Filing comes first, so a stop asked while connecting is
    // kept; attaching needs the open connection; the transaction must be read-only before the
    // server's check and the statement run in it.
    RunningReadEntry running(conf);
    SqlSession session(conf);
    running.attach(conf, session.db());
    session.begin_read();
    // Uses the connection that will run the statement, because a PostgreSQL statement prepared by
    // the check exists on that connection alone.
    const read_statement::Checked checked = read_statement::check(session.db(), conf.conn_type(), sql);
    switch (checked.verdict) {
    case read_statement::Checked::Verdict::REFUSED:
        throw UserError(QStringLiteral("The query failed: %1").arg(scrubbed(checked.text, conf)));
    case read_statement::Checked::Verdict::NO_ROWS:
        throw UserError(QStringLiteral("The query was not run: it returns no rows, and only a query that returns rows "
                                       "can be read"));
    case read_statement::Checked::Verdict::OUTSIDE:
        throw UserError(QStringLiteral("The query was not run: it may call %1, and a read runs only server "
                                       "functions that change nothing (those not marked volatile, and random, clock "
                                       "and sleep functions)")
                            .arg(checked.text));
    case read_statement::Checked::Verdict::RUN: break;
    }
    // The last look before the statement starts, for a stop asked during the server's check.
    running.throw_if_stopped();
    QSqlQuery q(session.db());
    // Keeps Qt from caching rows that are collected in raw anyway. It has to be set before exec to
    // take effect.
    q.setForwardOnly(true);
    // Decimals come as their full text: a whole number past a double's
    // precision is kept exactly (see column_dtype).
    q.setNumericalPrecisionPolicy(QSql::HighPrecision);
    // Runs the text the check returned, not sql: for PostgreSQL it is what runs the statement
    // prepared there.
    if (!q.exec(checked.text))
        throw UserError(QStringLiteral("The query failed: %1").arg(session.error_text(q.lastError())));
    if (!q.isSelect())
        throw UserError(QStringLiteral("The query gave no rows: only a query that returns rows can be read"));
    // A copy, still good after the query is finished; the column types and source types further
    // down are taken from it.
    const QSqlRecord rec = q.record();
    QStringList names;
    std::vector<int> field_types;
    for (int i = 0; i < rec.count(); ++i) {
        names << rec.fieldName(i);
        field_types.push_back(rec.field(i).type());
    }
    // The rows are held as the driver gave them until the last is in, since a column's type can
    // depend on its values.
    std::vector<std::vector<QVariant>> raw;
    bool stopped = false;
    while (q.next()) {
        // Set by the first row past the limit, so a result of exactly max_rows rows still counts
        // as complete.
        if (max_rows >= 0 && int64_t(raw.size()) >= max_rows) {
            stopped = true;
            break;
        }
        // Looks at row 0, 1024, 2048 and so on, which bounds how far a stopped read runs on while
        // rows keep coming.
        if (raw.size() % STOP_LOOK_ROWS == 0)
            running.throw_if_stopped();
        std::vector<QVariant> row;
        row.reserve(std::size_t(rec.count()));
        for (int i = 0; i < rec.count(); ++i)
            row.push_back(q.value(i));
        raw.push_back(std::move(row));
    }
    // Comes before the error check on purpose: a statement cancelled on its server ends the loop
    // with a driver error, and the user should read that the read was stopped instead.
    running.throw_if_stopped();
    // next() returns false at the end of the rows and on an error alike, and the error is what
    // tells a full result from a broken one.
    if (q.lastError().isValid() && q.lastError().type() != QSqlError::NoError)
        throw UserError(QStringLiteral("Reading the rows failed: %1").arg(session.error_text(q.lastError())));
    // Results past the first (a procedure's, an ODBC source's batch) are not
    // read, but an error among them fails the read.
    while (q.nextResult()) {
    }
    if (q.lastError().isValid() && q.lastError().type() != QSqlError::NoError)
        throw UserError(QStringLiteral("The query failed: %1").arg(session.error_text(q.lastError())));
    // Releases the result before the ROLLBACK, which some servers do not accept while rows are
    // still open.
    q.finish();
    session.end_read();
    QStringList dtypes;
    // Done after the transaction has ended, so the server is not kept waiting while the values are
    // looked through.
    for (int i = 0; i < rec.count(); ++i)
        dtypes << column_dtype(field_types[std::size_t(i)], raw, i);
    RelationalRead out;
    const QStringList frame_names = unique_names(names);
    for (int i = 0; i < rec.count(); ++i) {
        const SqlSourceType t = sql_source_types::of_field(conf.conn_type(), rec.field(i));
        // Filed under the frame's unique name, not the server's, so two source columns both called
        // a keep separate entries.
        if (t.kind != SqlSourceType::Kind::NONE)
            out.source_types.insert(frame_names[i], t);
    }
    // The callback reads raw by reference and fills the given row in place, so it counts on a slot
    // for each column being there.
    out.df = DataFrame::from_row_source(frame_names, dtypes, int64_t(raw.size()),
                                        [&](int64_t r, std::vector<CellValue>* row) {
                                            const auto& src = raw[std::size_t(r)];
                                            for (int i = 0; i < dtypes.size(); ++i)
                                                (*row)[std::size_t(i)] = cell_of(src[std::size_t(i)], dtypes[i]);
                                        });
    // Left unset when the limit cut the read short, as the full count is then unknown.
    if (!stopped)
        out.total_rows = int64_t(raw.size());
    return out;
}

// Reads started on this thread while the object lives belong to the owner. The former owner comes
// back at the end, so such scopes can be nested, provided each ends on the thread it began on.
RelationalClient::ReadOwner::ReadOwner(const void* owner) : _previous(t_read_owner) { t_read_owner = owner; }

RelationalClient::ReadOwner::~ReadOwner() { t_read_owner = _previous; }

int RelationalClient::cancel_running_reads() { return cancel_matching_reads(nullptr); }

// Null means every read to cancel_matching_reads, so a missing owner is turned away here and stops
// nothing.
int RelationalClient::cancel_reads_of(const void* owner) { return owner ? cancel_matching_reads(owner) : 0; }

int RelationalClient::cancel_matching_reads(const void* owner)
{
    // What stops one read's statement on its server.
    struct Target {
        // Holds shared ownership, so the request can be sent after the map is unlocked, even when
        // the read ends in between.
        std::shared_ptr<PGcancel> pg_cancel;
        qulonglong mysql_id = 0;
        std::shared_ptr<RelationalConnConf> conf;
    };
    // The cancels of one round, each on its own thread (a MariaDB/MySQL
    // cancel opens a connection), waited for together until the deadline.
    struct Round {
        // Owned jointly by the waiting caller and its threads. A thread that outlasts the deadline
        // still finds the mutex and counter alive.
        std::mutex m;
        std::condition_variable done;
        int left = 0;
    };
    auto send = [](const Target& t) {
        if (t.pg_cancel) {
            // The outcome and error text go unused: a cancel that failed is asked again in the
            // next round while the read lasts.
            char error[256];
            PQcancel(t.pg_cancel.get(), error, int(sizeof error));
        } else if (t.mysql_id && t.conf) {
            try {
                // Opens a fresh login for each try, with the three-second timeouts of a cancel. If
                // it fails, the exception ends here, as it must not leave a detached thread.
                SqlSession other(*t.conf, SessionMode::CANCEL);
                QSqlQuery kill(other.db());
                kill.exec(QStringLiteral("KILL QUERY %1").arg(t.mysql_id));
            } catch (const LVXException&) {
            }
        }
    };
    // Measured on the steady clock, so a change of the system time neither shortens nor stretches
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CANCEL_WAIT_MSECS);
    std::set<quint64> ids;
    {
        std::lock_guard<std::mutex> lock(running_reads_mutex());
        // Flags the reads running at this moment and remembers their ids. One that starts later is
        // left alone, even under the same owner.
        for (auto& [id, r] : running_reads()) {
            if (owner && r.owner != owner)
                continue;
            *r.stopped = true;
            ids.insert(id);
        }
    }
    // Taken before the loop removes ended reads from the set. It counts the reads asked to stop,
    // not those seen to have stopped.
    const int asked = int(ids.size());
    // A read not yet connected stops at its next look; one whose statement
    // runs is asked on its server, again while it goes on.
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<Target> targets;
        {
            // The lock is held just to collect the targets. Were it held while cancels are sent, a
            // read that ended could not remove its entry.
            std::lock_guard<std::mutex> lock(running_reads_mutex());
            for (auto it = ids.begin(); it != ids.end();) {
                const auto found = running_reads().find(*it);
                if (found == running_reads().end()) {
                    // The read has ended by itself or through an earlier round; erase gives the
                    // next position, so the loop does not advance again.
                    it = ids.erase(it);
                    continue;
                }
                // A read that is still connecting has no handle yet. It stays in the set and is
                // looked at again if there is another round.
                if (found->second.pg_cancel || found->second.mysql_id)
                    targets.push_back({found->second.pg_cancel, found->second.mysql_id, found->second.conf});
                ++it;
            }
        }
        // Nothing is left to ask of a server. Reads still connecting have their flag set and throw
        // in attach.
        if (targets.empty())
            break;
        auto round = std::make_shared<Round>();
        // Set before the first thread starts, so a quick one cannot bring the count to zero too
        // early.
        round->left = int(targets.size());
        // The target and send are copied into the thread, since the vector goes at the end of this
        // round while a slow cancel may still run.
        for (const Target& t : targets)
            std::thread([round, t, send] {
                send(t);
                std::lock_guard<std::mutex> lock(round->m);
                --round->left;
                round->done.notify_all();
            }).detach();
        {
            std::unique_lock<std::mutex> lock(round->m);
            // Wakes when the last cancel has returned or the deadline is reached. The condition is
            // tested under the lock, so an early finish is not missed.
            round->done.wait_until(lock, deadline, [&] { return round->left == 0; });
        }
        // Pauses between rounds, but not past the deadline. With cancels that return in about 20
        // ms, a round takes some 320 ms, so a stubborn read is asked about fifteen times in five
        // seconds.
        std::this_thread::sleep_until(
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(CANCEL_REPEAT_MSECS)));
    }
    return asked;
}

RelationalRead RelationalClient::read_sampled(const RelationalConnConf& conf)
{
    // No method, or no usable sample size, means the whole result.
    const SamplingMethod method = conf.sampling().value_or(SamplingMethod::ALL);
    const int64_t n = conf.sample_size.value_or(-1);
    if (method == SamplingMethod::ALL || n < 0)
        return read_query(conf);
    // Needs no rows past the first n, so the limit ends the read early instead of sampling
    // afterwards.
    if (method == SamplingMethod::TOP)
        return read_query(conf, n);
    // The other methods pick from the full result, so it is read first. Only the frame is
    // replaced, and total_rows still gives the size of the full result.
    RelationalRead all = read_query(conf);
    all.df = all.df->sample(method, n);
    return all;
}

QString RelationalClient::quote_identifier(LVXConn kind, const QString& name)
{
    // MySQL quotes names with backticks, the others here with the standard double quotes. The
    // quote character inside a name is doubled, so a`b becomes `a``b` and cannot end the name
    // early.
    if (kind == LVXConn::MYSQL) {
        QString n = name;
        n.replace(QLatin1Char('`'), QStringLiteral("``"));
        return QLatin1Char('`') + n + QLatin1Char('`');
    }
    QString n = name;
    n.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + n + QLatin1Char('"');
}

void RelationalClient::write_table(const RelationalConnConf& conf, const DataFrame& df, const QString& table,
                                   const SqlSourceTypes& source_types)
{
    const LVXConn kind = conf.conn_type();
    const QString name = LVXConnNames::get_name(kind);
    // Turned away before validation and before a session opens, with a message that says why
    // rather than that a driver is missing.
    if (access_of(kind) == Access::ELASTIC)
        throw UserError(QStringLiteral("Saving to %1 is not supported: it is read with SQL queries only").arg(name));
    if (access_of(kind) == Access::NONE)
        require_driver(kind);
    const ConnConfValidation v = conf.validate(false);
    if (!v.is_valid())
        throw UserError(QStringLiteral("%1: %2").arg(v.field_name, v.error));
    const QString t = table.trimmed();
    if (t.isEmpty())
        throw UserError(QStringLiteral("No destination table name was given"));
    if (df.column_count() == 0)
        throw UserError(QStringLiteral("The worksheet has no columns to save"));
    // "schema.table" names a table of a schema; any other text is one name.
    const int dot = t.indexOf(QLatin1Char('.'));
    // Needs exactly one dot with text on both sides: sales.orders becomes two quoted names, while
    // .orders and a.b.c are each quoted as one.
    const QString target = dot > 0 && dot < t.size() - 1 && t.count(QLatin1Char('.')) == 1
                               ? quote_identifier(kind, t.left(dot)) + QLatin1Char('.') + quote_identifier(kind, t.mid(dot + 1))
                               : quote_identifier(kind, t);

    SqlSession session(conf, SessionMode::WRITE);
    QSqlDatabase db = session.db();
    QStringList defs, marks;
    std::vector<SqlSourceType> bind_as;
    for (int c = 0; c < df.column_count(); ++c) {
        // Gives the column's type and the form its values are bound in, from the source types
        // where they apply. An empty type leaves the choice to sql_column_type.
        const sql_source_types::ColumnWrite w = sql_source_types::column_write(kind, df, c, source_types);
        defs << quote_identifier(kind, df.column_name(c)) + QLatin1Char(' ') +
                    (w.sql_type.isEmpty() ? sql_column_type(kind, df.dtype(c)) : w.sql_type);
        bind_as.push_back(w.as);
        marks << QStringLiteral("?");
    }
    QSqlQuery create(db);
    // There is no IF NOT EXISTS, so an existing table makes this fail and keeps its rows. Failing
    // here must not drop anything, as the table would not be this save's own.
    if (!create.exec(QStringLiteral("CREATE TABLE %1 (%2)").arg(target, defs.join(QStringLiteral(", ")))))
        throw UserError(QStringLiteral("Could not create the table %1: %2").arg(t, session.error_text(create.lastError())));

    // The table is ours from here: when a row cannot be written, it goes
    // again, so a failed save leaves the database as it was.
    auto drop_ours = [&] {
        QSqlQuery drop(db);
        drop.exec(QStringLiteral("DROP TABLE %1").arg(target));
    };
    // Begins after the table was created, so a rollback takes back the rows and drop_ours still
    // has to remove the table.
    const bool tx = db.driver()->hasFeature(QSqlDriver::Transactions) && db.transaction();
    QSqlQuery insert(db);
    if (!insert.prepare(QStringLiteral("INSERT INTO %1 VALUES (%2)").arg(target, marks.join(QStringLiteral(", "))))) {
        // The message is taken first, before the rollback and the drop run on the same connection.
        const QString err = session.error_text(insert.lastError());
        // The rollback has to precede the drop: PostgreSQL refuses further statements in a
        // transaction that has failed.
        if (tx)
            db.rollback();
        drop_ours();
        throw UserError(QStringLiteral("Could not write to the table %1: %2").arg(t, err));
    }
    // With 12000 rows the windows are 0 to 5000, 5000 to 10000 and 10000 to 12000. A frame without
    // rows skips the loop and leaves an empty table.
    for (int64_t begin = 0; begin < df.row_count(); begin += WRITE_CHUNK_ROWS) {
        const int64_t end = std::min(df.row_count(), begin + WRITE_CHUNK_ROWS);
        std::vector<FrameWindow> cols;
        // One window per column, hence the fixed column 0 in the at() call below.
        for (int c = 0; c < df.column_count(); ++c)
            cols.push_back(df.window(begin, end, {c}, false));
        for (int64_t r = 0; r < end - begin; ++r) {
            for (int c = 0; c < df.column_count(); ++c) {
                const CellValue& v = cols[std::size_t(c)].at(r, 0);
                // No value here means that the column needs no special form for this cell, and
                // bind_value sends it in the general way.
                const std::optional<QVariant> kept = sql_source_types::bind_as(bind_as[std::size_t(c)], v);
                insert.bindValue(c, kept ? *kept : bind_value(v));
            }
            if (!insert.exec()) {
                const QString err = session.error_text(insert.lastError());
                if (tx)
                    db.rollback();
                drop_ours();
                // r counts within the window, so the row is named by its place in the frame, from
                // one: begin 5000 and r 2 give row 5003.
                throw UserError(QStringLiteral("Could not write row %1 to the table %2: %3").arg(begin + r + 1).arg(t, err));
            }
        }
    }
    // The server may report a failure as late as the commit, so it gets the same rollback and drop
    // as a failed row.
    if (tx && !db.commit()) {
        const QString err = session.error_text(db.lastError());
        db.rollback();
        drop_ours();
        throw UserError(QStringLiteral("Could not save the table %1: %2").arg(t, err));
    }
}

} // namespace lumivorexcore
