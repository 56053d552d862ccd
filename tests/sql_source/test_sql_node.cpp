// Databases and search services through a local test node: queries read into
// a worksheet with their types, connection tests (success, wrong password,
// unreachable server), saving a worksheet to a new table and reading it
// back, previews, kinds without a driver, validation, and secrets that never
// reach a log. PostgreSQL and MariaDB are throw-away servers on loopback.
#include "DbServers.h"
#include "FrameCells.h"
#include "LocalTestNode.h"
#include "Processes.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/OrphanedReadKill.h"
#include "lumivorexcore/conn/ReadStatement.h"
#include "lumivorexcore/conn/RelationalClient.h"
#include "lumivorexcore/conn/RelationalConnConf.h"
#include "lumivorexcore/conn/SqlStatements.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/LocalNodeAgent.h"
#include "lumivorexcore/node/NodeWorksheet.h"
#include "lumivorexcore/node/RelationalRequests.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"
#include "lumivorexcore/worksheet/WsFile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <climits>
#include <csignal>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace lumivorexcore;

namespace {

// What the fixture table reads as, in every database.
const QStringList PEOPLE = {
    "id|qty|amount|name|born",
    "int64|int64|float64|object|datetime64[ns]",
    "1|7|10.5|Ann|2020-01-02 00:00:00",
    "2||-3.25|Bo|1999-12-31 00:00:00",
    "3|0|||",
};

// A table of three rows that a read must leave as it is.
const QStringList VICTIM = {"DROP TABLE IF EXISTS victim", "CREATE TABLE victim (n INTEGER)",
                            "INSERT INTO victim VALUES (1), (2), (3)"};

// SQLite has no date type: its dates stay the text they were written as.
QStringList people_of(LVXConn kind)
{
    if (kind != LVXConn::SQLITE)
        return PEOPLE;
    return {
        "id|qty|amount|name|born",
        "int64|int64|float64|object|object",
        "1|7|10.5|Ann|2020-01-02",
        "2||-3.25|Bo|1999-12-31",
        "3|0|||",
    };
}

// A search service's SQL endpoint on loopback: answers "/" and "/_sql" (two
// pages joined by a cursor), and refuses any user but "elastic".
class FakeSearchService : public QTcpServer {
public:
    FakeSearchService() { listen(QHostAddress::LocalHost, 0); }
    QStringList queries;

protected:
    void incomingConnection(qintptr fd) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(fd);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            QByteArray& buf = _buffers[socket];
            buf += socket->readAll();
            const int head_end = buf.indexOf("\r\n\r\n");
            if (head_end < 0)
                return;
            const QByteArray head = buf.left(head_end);
            int length = 0;
            for (const QByteArray& line : head.split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toInt();
            if (buf.size() < head_end + 4 + length)
                return;
            const QByteArray body = buf.mid(head_end + 4, length);
            buf.clear();
            socket->write(answer(head, body));
            socket->disconnectFromHost();
        });
    }

private:
    QByteArray answer(const QByteArray& head, const QByteArray& body)
    {
        auto reply = [](int status, const QByteArray& json) {
            return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
                   + QByteArray::number(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
        };
        if (!head.contains("Authorization: Basic " + QByteArray("elastic:pw").toBase64()))
            return reply(401, R"({"error":{"reason":"unable to authenticate"}})");
        const QByteArray path = head.split(' ').value(1);
        if (path == "/")
            return reply(200, R"({"version":{"number":"8.11.0"}})");
        const QJsonObject req = QJsonDocument::fromJson(body).object();
        if (path == "/_sql/close")
            return reply(200, R"({"succeeded":true})");
        if (req.contains("cursor"))
            return reply(200, R"({"rows":[[3,null,"c",null]]})");
        queries << req.value("query").toString();
        if (queries.last().contains("missing"))
            return reply(400, R"({"error":{"reason":"Unknown index [missing]"}})");
        return reply(200, R"({"columns":[{"name":"n","type":"long"},{"name":"x","type":"double"},)"
                          R"({"name":"s","type":"keyword"},{"name":"t","type":"datetime"}],)"
                          R"("rows":[[1,1.5,"a","2024-03-05T14:07:09.000Z"],[2,2.0,"b",null]],"cursor":"c1"})");
    }
    std::map<QTcpSocket*, QByteArray> _buffers;
};

// Forwards connections from a loopback port to the loopback port `target`,
// each only after holding it for `hold_ms`, as a slow network or server
// would: a client's connection takes that long to open. Connections past
// the first `forward_at_most` are closed at once.
class SlowProxy {
public:
    SlowProxy(int target, int hold_ms, int forward_at_most = INT_MAX)
        : _target(target), _hold_ms(hold_ms), _forward_at_most(forward_at_most)
    {
        _listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(_listen, 16) == 0
            && ::getsockname(_listen, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        _accepting = std::thread([this] { accept_loop(); });
    }
    ~SlowProxy()
    {
        _stop = true;
        _accepting.join();
        for (std::thread& t : _pumps)
            t.join();
        ::close(_listen);
    }
    int port = 0;
    std::atomic<int> accepted{0};

private:
    void accept_loop()
    {
        while (!_stop) {
            pollfd p{_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            const int client = ::accept(_listen, nullptr, nullptr);
            if (client < 0)
                continue;
            if (++accepted > _forward_at_most) {
                ::close(client);
                continue;
            }
            _pumps.emplace_back([this, client] { pump(client); });
        }
    }
    void pump(int client)
    {
        for (int waited = 0; waited < _hold_ms && !_stop; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(quint16(_target));
        if (!_stop && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buf[16384];
            bool open = true;
            while (open && !_stop) {
                if (::poll(p, 2, 50) <= 0)
                    continue;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                    open = n > 0 && ::write(p[1 - i].fd, buf, size_t(n)) == n;
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    const int _target;
    const int _hold_ms;
    const int _forward_at_most;
    int _listen = -1;
    std::atomic<bool> _stop{false};
    std::thread _accepting;
    std::vector<std::thread> _pumps;
};

} // namespace

class TestSqlNode : public QObject, public node_test::LocalNodeFixture {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void query_into_worksheet_data();
    void query_into_worksheet();
    void connection_test_data();
    void connection_test();
    void save_to_new_table_and_read_back_data();
    void save_to_new_table_and_read_back();
    void preview_of_a_query_data();
    void preview_of_a_query();
    void kinds_without_driver_data();
    void kinds_without_driver();
    void validation_data();
    void validation();
    void sqlite_file_stays_in_node_folder();
    void json_form_keeps_password_only_with_secrets();
    void search_service_sql_endpoint();
    void password_never_reaches_a_log();
    void unsigned_64_bit_values_load_exactly_data();
    void unsigned_64_bit_values_load_exactly();
    void reads_change_nothing_data();
    void reads_change_nothing();
    void hidden_statements_and_file_writes_do_not_run_data();
    void hidden_statements_and_file_writes_do_not_run();
    void server_judges_a_read_statement_data();
    void server_judges_a_read_statement();
    void procedures_never_run_in_a_read_data();
    void procedures_never_run_in_a_read();
    void server_functions_acting_outside_a_read_do_not_run_data();
    void server_functions_acting_outside_a_read_do_not_run();
    void worksheet_file_query_needs_agreement_on_node();
    void worksheet_file_with_hidden_statements_reads_nothing();
    void export_keeps_the_source_sql_types();
    void date_column_is_a_date_in_both_databases_data();
    void date_column_is_a_date_in_both_databases();
    void kept_types_need_values_that_fit_data();
    void kept_types_need_values_that_fit();
    void ended_reader_leaves_no_statement_running_data();
    void ended_reader_leaves_no_statement_running();
    void cancelled_read_stops_on_the_server_data();
    void cancelled_read_stops_on_the_server();
    void closed_worksheet_stops_its_own_read();
    void mariadb_read_watcher_is_a_small_program();
    void unwatched_mariadb_read_is_logged_data();
    void unwatched_mariadb_read_is_logged();
    void node_load_failure_says_what_failed_once();

private:
    bool run_sql(LVXConn kind, const QStringList& statements);
    // Runs statements on the kind's test database (SQLite: the file `sqlite`)
    // outside the client; the first value of the last one's first row.
    QVariant exec_direct(LVXConn kind, const QStringList& statements, const QString& sqlite = QString());
    RelationalConnConfPtr conf_of(LVXConn kind, const QString& sql = QString()) const;
    bool seed(const QString& driver, int port);
    WebSocketClientPtr worker();
    OPResult load(const ConnConfPtr& conf, DataFramePtr* df);
    // Exports the node's worksheet to the new table `table` of the kind's
    // test database.
    OPResult save_worksheet_to(LVXConn kind, const QString& table);

    DbServers _db;
    WebSocketClientPtr _client;
};

#define REQUIRE_SERVERS() LVX_REQUIRE_DB_SERVERS(_db)

void TestSqlNode::initTestCase()
{
    QVERIFY(start_local_node());

    // An SQLite file in the node's folder.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("seed_sqlite"));
        db.setDatabaseName(_home.filePath(QStringLiteral("people.db")));
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec("CREATE TABLE people (id INTEGER, qty INTEGER, amount REAL, name TEXT, born DATE)"));
        QVERIFY(q.exec("INSERT INTO people VALUES (1, 7, 10.5, 'Ann', '2020-01-02'), (2, NULL, -3.25, 'Bo', "
                       "'1999-12-31'), (3, 0, NULL, NULL, NULL)"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("seed_sqlite"));

    if (_db.start()) {
        QVERIFY2(seed(QStringLiteral("QPSQL"), _db.pg_port), "seeding PostgreSQL");
        QVERIFY2(seed(QStringLiteral("QMYSQL"), _db.my_port), "seeding MariaDB");
    } else if (qEnvironmentVariable("CI") == QLatin1String("true")) {
        QFAIL(qPrintable("the test database servers could not be started: " + _db.error));
    }
}

void TestSqlNode::cleanupTestCase()
{
    _client.reset();
    stop_local_node();
}

bool TestSqlNode::seed(const QString& driver, int port)
{
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, QStringLiteral("seed_") + driver);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(port);
        db.setDatabaseName(QStringLiteral("lvxtest"));
        db.setUserName(_db.user);
        db.setPassword(_db.password);
        if (db.open()) {
            QSqlQuery q(db);
            const QString text = driver == QLatin1String("QMYSQL") ? QStringLiteral("VARCHAR(40)") : QStringLiteral("TEXT");
            ok = q.exec(QStringLiteral("CREATE TABLE people (id INTEGER NOT NULL, qty INTEGER, amount DECIMAL(10,2), "
                                       "name %1, born DATE)")
                            .arg(text))
                 && q.exec("INSERT INTO people VALUES (1, 7, 10.50, 'Ann', '2020-01-02'), "
                           "(2, NULL, -3.25, 'Bo', '1999-12-31'), (3, 0, NULL, NULL, NULL)");
            if (!ok)
                qWarning("%s", qPrintable(q.lastError().text()));
            db.close();
        } else {
            qWarning("%s", qPrintable(db.lastError().text()));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("seed_") + driver);
    return ok;
}

RelationalConnConfPtr TestSqlNode::conf_of(LVXConn kind, const QString& sql) const
{
    const ConnConfClass cls = ConnConfClass::of(kind);
    switch (kind) {
    case LVXConn::POSTGRESQL:
    case LVXConn::MYSQL: {
        const int port = kind == LVXConn::POSTGRESQL ? _db.pg_port : _db.my_port;
        return cls(false, sql,
                   {{"host", "127.0.0.1"}, {"port", QString::number(port)}, {"database", "lvxtest"},
                    {"user", _db.user}, {"password", _db.password}});
    }
    case LVXConn::SQLITE: return cls(false, sql, {{"db_path", "/home/ubuntu/people.db"}});
    default: return cls(true, sql);
    }
}

WebSocketClientPtr TestSqlNode::worker()
{
    if (!_client || !_client->connected()) {
        const CreateWorkerResult w = _api->create_worker(_node);
        if (!w.op_result.success)
            qWarning("create_worker: %s", qPrintable(w.op_result.msgs()));
        _client = w.webs_client;
    }
    return _client;
}

OPResult TestSqlNode::load(const ConnConfPtr& conf, DataFramePtr* df)
{
    OPResult op = NodeWorksheet::load_on_node(*_api, worker(), conf, nullptr);
    if (!op.success)
        return op;
    const GetDFResult got = _api->get_df(GetDFRequest(), worker());
    *df = got.df;
    return got.op_result;
}

OPResult TestSqlNode::save_worksheet_to(LVXConn kind, const QString& table)
{
    auto target = conf_of(kind);
    target->target_table_name = table;
    ExportDataRequest save;
    save.conn_conf = target;
    return _api->get_op_result(save, worker());
}

QVariant TestSqlNode::exec_direct(LVXConn kind, const QStringList& statements, const QString& sqlite)
{
    QVariant out;
    const QString name = QStringLiteral("direct");
    {
        const QString driver = kind == LVXConn::SQLITE ? QStringLiteral("QSQLITE")
                               : kind == LVXConn::MYSQL ? QStringLiteral("QMYSQL")
                                                        : QStringLiteral("QPSQL");
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, name);
        if (kind == LVXConn::SQLITE) {
            db.setDatabaseName(sqlite);
        } else {
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(kind == LVXConn::MYSQL ? _db.my_port : _db.pg_port);
            db.setDatabaseName(QStringLiteral("lvxtest"));
            db.setUserName(_db.user);
            db.setPassword(_db.password);
        }
        if (db.open()) {
            QSqlQuery q(db);
            for (const QString& sql : statements)
                if (!q.exec(sql))
                    qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
            if (q.isSelect() && q.next())
                out = q.value(0);
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

void TestSqlNode::reads_change_nothing_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::addColumn<QString>("sql"); // %1: a folder for files the text would make
    const std::vector<std::pair<LVXConn, const char*>> kinds{
        {LVXConn::POSTGRESQL, "PostgreSQL"}, {LVXConn::MYSQL, "MariaDB"}, {LVXConn::SQLITE, "SQLite"}};
    for (const auto& [kind, name] : kinds) {
        QTest::addRow("%s delete returning", name) << kind << "DELETE FROM victim RETURNING *";
        QTest::addRow("%s drop, then select", name) << kind << "DROP TABLE victim; SELECT 1";
        QTest::addRow("%s select, then drop", name) << kind << "SELECT 1; DROP TABLE victim;";
        QTest::addRow("%s drop alone", name) << kind << "DROP TABLE victim";
        QTest::addRow("%s update", name) << kind << "/* x */ UPDATE victim SET n = 0;";
    }
    QTest::newRow("SQLite attach") << LVXConn::SQLITE << "ATTACH '%1/attached.db' AS a";
    QTest::newRow("SQLite vacuum into") << LVXConn::SQLITE << "VACUUM INTO '%1/copy.db'";
    QTest::newRow("PostgreSQL dollar-quoted drop") << LVXConn::POSTGRESQL
                                                   << "DO $$ BEGIN EXECUTE 'DROP TABLE victim'; END $$";
}

// A preview or load runs one statement, in a session that can change
// nothing: writes, several statements and files made beside an SQLite
// database are all refused, and the table keeps its rows.
void TestSqlNode::reads_change_nothing()
{
    QFETCH(LVXConn, kind);
    QFETCH(QString, sql);
    if (kind != LVXConn::SQLITE)
        REQUIRE_SERVERS();
    QTemporaryDir dir;
    const QString sqlite = dir.filePath(QStringLiteral("victim.db"));
    exec_direct(kind, VICTIM, sqlite);
    const QStringList count{QStringLiteral("SELECT count(*) FROM victim")};
    QCOMPARE(exec_direct(kind, count, sqlite).toInt(), 3);

    RelationalConnConfPtr conf = kind == LVXConn::SQLITE
                                     ? ConnConfClass::of(kind)(false, QString(), {{"db_path", sqlite}})
                                     : conf_of(kind);
    conf->sql_query = sql.contains(QLatin1String("%1")) ? sql.arg(dir.path()) : sql;
    try {
        RelationalClient::read_query(*conf);
        QFAIL("the text was run");
    } catch (const UserError& e) {
        QVERIFY2(!QString::fromUtf8(e.what()).isEmpty(), "no reason given");
    }
    QCOMPARE(exec_direct(kind, count, sqlite).toInt(), 3);
    if (kind == LVXConn::SQLITE)
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("victim.db")});

    // A query that reads still does, with its ending semicolon.
    conf->sql_query = QStringLiteral("SELECT n FROM victim ORDER BY n; -- all of them");
    QCOMPARE(RelationalClient::read_query(*conf).df->row_count(), int64_t(3));
}

void TestSqlNode::hidden_statements_and_file_writes_do_not_run_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::addColumn<QString>("sql"); // %1: a folder the server may write to
    QTest::addColumn<bool>("several"); // statements hidden behind a first one
    const LVXConn pg = LVXConn::POSTGRESQL;
    const LVXConn my = LVXConn::MYSQL;
    // PostgreSQL ends a "--" comment at a carriage return: what follows it
    // is more statements, which end the read-only transaction and write.
    QTest::newRow("PostgreSQL comment ended by CR, delete")
        << pg << "SELECT count(*) AS n FROM victim --\r; COMMIT; SET TRANSACTION READ WRITE; DELETE FROM victim" << true;
    QTest::newRow("PostgreSQL comment ended by CR, drop")
        << pg << "SELECT count(*) AS n FROM victim --\r; COMMIT; SET TRANSACTION READ WRITE; DROP TABLE victim" << true;
    QTest::newRow("PostgreSQL comment ended by CR, replication slot")
        << pg << "SELECT 1 AS n --\r; COMMIT; SELECT pg_create_physical_replication_slot('lvx_hidden')" << true;
    QTest::newRow("PostgreSQL later statement refused") << pg << "SELECT 1 AS n --\r; DELETE FROM victim" << true;
    // COPY TO runs in a read-only transaction: never run, however
    // PostgreSQL's comments hide its start.
    QTest::newRow("PostgreSQL copy to a file") << pg << "COPY (SELECT 1) TO '%1/copied.txt'" << false;
    QTest::newRow("PostgreSQL copy to a program") << pg << "COPY (SELECT 1) TO PROGRAM 'touch %1/ran'" << false;
    QTest::newRow("PostgreSQL copy behind nested comments")
        << pg << "/* /* */ */ COPY (SELECT 1) TO '%1/copied.txt'" << false;
    QTest::newRow("PostgreSQL copy behind a CR comment") << pg << "-- x\rCOPY (SELECT 1) TO '%1/copied.txt'" << false;
    QTest::newRow("PostgreSQL copy inside DO")
        << pg << "DO $$ BEGIN EXECUTE 'COPY (SELECT 1) TO ''%1/copied.txt'''; END $$" << false;
    // SELECT ... INTO OUTFILE runs in a read-only transaction.
    QTest::newRow("MariaDB select into outfile") << my << "SELECT n FROM victim INTO OUTFILE '%1/out.txt'" << false;
    QTest::newRow("MariaDB select into dumpfile")
        << my << "SELECT n FROM victim LIMIT 1 INTO DUMPFILE '%1/dump.bin'" << false;
    QTest::newRow("MariaDB two statements") << my << "SELECT 1 AS n; DELETE FROM victim" << true;
}

// A worksheet load runs only the one statement the server itself parses,
// and never one that writes files or runs commands: the table keeps its
// rows, no file or replication slot appears and the worksheet keeps its data.
// The statement count and the server's parse each stop hidden statements
// alone too.
void TestSqlNode::hidden_statements_and_file_writes_do_not_run()
{
    QFETCH(LVXConn, kind);
    QFETCH(QString, sql);
    QFETCH(bool, several);
    REQUIRE_SERVERS();
    // The test user is PostgreSQL's superuser; on MariaDB it is given the
    // right to write files, so that only the read itself stands in the way.
    if (kind == LVXConn::MYSQL) {
        const QString name = QStringLiteral("grant_file");
        bool granted = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), name);
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(_db.my_port);
            db.setUserName(QStringLiteral("root"));
            granted = db.open() && QSqlQuery(db).exec(QStringLiteral("GRANT FILE ON *.* TO 'lvx'@'127.0.0.1'"));
        }
        QSqlDatabase::removeDatabase(name);
        QVERIFY(granted);
    }
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7777))); // the server's account writes here
    const QString text = sql.contains(QLatin1String("%1")) ? sql.arg(dir.path()) : sql;
    auto server_unchanged = [&] {
        QCOMPARE(exec_direct(kind, {QStringLiteral("SELECT count(*) FROM victim")}).toInt(), 3);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
        if (kind == LVXConn::POSTGRESQL)
            QCOMPARE(exec_direct(kind, {QStringLiteral("SELECT count(*) FROM pg_replication_slots")}).toInt(), 0);
    };

    if (kind == LVXConn::POSTGRESQL)
        exec_direct(kind, {QStringLiteral("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots")});
    // Through the node, with every guard: the worksheet keeps what it held.
    exec_direct(kind, VICTIM);
    auto sheet = [this] {
        const DataFramePtr held = _api->get_df(GetDFRequest(), worker()).df;
        return held ? held->row_count() : int64_t(0);
    };
    const int64_t held = sheet();
    DataFramePtr df;
    QVERIFY(!load(conf_of(kind, text), &df).success);
    server_unchanged();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(sheet(), held);

    // The server's parse alone.
    exec_direct(kind, VICTIM);
    QVERIFY_EXCEPTION_THROWN(RelationalClient::read_one_statement(*conf_of(kind), text), UserError);
    server_unchanged();
    if (QTest::currentTestFailed() || !several)
        return;

    // The statement count alone: the text it takes for one statement runs
    // as it is, in a read-only session.
    exec_direct(kind, VICTIM);
    try {
        const QString one = sql_statements::single(text, kind);
        const QString read_only = kind == LVXConn::POSTGRESQL
                                      ? QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")
                                      : QStringLiteral("SET SESSION TRANSACTION READ ONLY");
        exec_direct(kind, {read_only, QStringLiteral("START TRANSACTION READ ONLY"), one});
    } catch (const UserError&) {
    }
    server_unchanged();
}

void TestSqlNode::server_judges_a_read_statement_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("words"); // part of the server's words when refused
    using V = read_statement::Checked::Verdict;
    const LVXConn pg = LVXConn::POSTGRESQL;
    const LVXConn my = LVXConn::MYSQL;
    QTest::newRow("PostgreSQL select") << pg << "SELECT n FROM victim" << int(V::RUN) << "";
    QTest::newRow("PostgreSQL show") << pg << "SHOW server_version" << int(V::RUN) << "";
    QTest::newRow("PostgreSQL trailing semicolon and comment") << pg << "SELECT 1; -- done" << int(V::RUN) << "";
    QTest::newRow("PostgreSQL comment ended by CR") << pg << "SELECT 1 --\r; DELETE FROM victim" << int(V::REFUSED)
                                                    << "multiple commands";
    QTest::newRow("PostgreSQL two statements") << pg << "SELECT 1; DELETE FROM victim" << int(V::REFUSED)
                                               << "multiple commands";
    QTest::newRow("PostgreSQL bad SQL") << pg << "SELECT * FROM no_such_table" << int(V::REFUSED) << "no_such_table";
    QTest::newRow("PostgreSQL copy") << pg << "COPY victim TO STDOUT" << int(V::NO_ROWS) << "";
    QTest::newRow("PostgreSQL do") << pg << "DO $$ BEGIN END $$" << int(V::NO_ROWS) << "";
    QTest::newRow("MariaDB select") << my << "SELECT n FROM victim" << int(V::RUN) << "";
    QTest::newRow("MariaDB two statements") << my << "SELECT 1; DELETE FROM victim" << int(V::REFUSED) << "SQL syntax";
    QTest::newRow("MariaDB into a variable") << my << "SELECT 1 INTO @x" << int(V::NO_ROWS) << "";
    // A CALL shows no rows when prepared, though its procedure returns
    // some when it runs; a CALL that a versioned comment hides from the
    // server is a comment to it.
    QTest::newRow("MariaDB call of a procedure that returns rows") << my << "CALL lvx_rows()" << int(V::NO_ROWS) << "";
    QTest::newRow("MariaDB call behind a versioned comment") << my << "/*!99999 CALL lvx_rows() */ SELECT 1"
                                                             << int(V::RUN) << "";
}

// The server parses a read's text without running it: one statement that
// returns rows runs; several, bad SQL or a statement without rows do not.
void TestSqlNode::server_judges_a_read_statement()
{
    QFETCH(LVXConn, kind);
    QFETCH(QString, sql);
    QFETCH(int, verdict);
    QFETCH(QString, words);
    REQUIRE_SERVERS();
    QStringList setup = VICTIM;
    if (kind == LVXConn::MYSQL)
        setup << QStringLiteral("DROP PROCEDURE IF EXISTS lvx_rows")
              << QStringLiteral("CREATE PROCEDURE lvx_rows() SELECT n FROM victim ORDER BY n");
    exec_direct(kind, setup);
    const QString name = QStringLiteral("judged");
    read_statement::Checked checked;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(kind == LVXConn::MYSQL ? QStringLiteral("QMYSQL") : QStringLiteral("QPSQL"),
                                                    name);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(kind == LVXConn::MYSQL ? _db.my_port : _db.pg_port);
        db.setDatabaseName(QStringLiteral("lvxtest"));
        db.setUserName(_db.user);
        db.setPassword(_db.password);
        QVERIFY(db.open());
        checked = read_statement::check(db, kind, sql);
        if (checked.verdict == read_statement::Checked::Verdict::RUN) {
            // The returned text runs the statement judged.
            QSqlQuery q(db);
            QVERIFY2(q.exec(checked.text), qPrintable(q.lastError().text()));
            QVERIFY(q.isSelect() && q.next());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    QCOMPARE(int(checked.verdict), verdict);
    if (!words.isEmpty())
        QVERIFY2(checked.text.contains(words), qPrintable(checked.text));
    QCOMPARE(exec_direct(kind, {QStringLiteral("SELECT count(*) FROM victim")}).toInt(), 3);
}

void TestSqlNode::procedures_never_run_in_a_read_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("way"); // "read", "node", "ws file"; "server" or "keywords" for one guard alone
    const QString commit_and_write = QStringLiteral(
        "SELECT 1 AS x; COMMIT; START TRANSACTION READ WRITE; DELETE FROM victim WHERE n = 2; COMMIT;");
    const QString session_write = QStringLiteral(
        "COMMIT; SET SESSION TRANSACTION READ WRITE; DELETE FROM victim WHERE n = 2; COMMIT;");
    const QString declared_reads = QStringLiteral("SELECT n FROM victim ORDER BY n;");
    for (const char* way : {"read", "node", "ws file"}) {
        QTest::addRow("commit, new transaction, delete; %s", way) << commit_and_write << "CALL victim_proc()" << way;
        QTest::addRow("commit, session read-write, delete; %s", way) << session_write << "CALL victim_proc()" << way;
    }
    QTest::newRow("rows only") << declared_reads << "CALL victim_proc()" << "read";
    QTest::newRow("behind an executable comment") << commit_and_write << "/*! CALL victim_proc() */" << "read";
    QTest::newRow("lower case, after a comment") << commit_and_write << "/* x */ call victim_proc();" << "node";
    // Each guard alone: the server's judgement without the keyword guard,
    // the keyword guard with the text run as it is in a read-only session.
    QTest::newRow("plain; server check alone") << commit_and_write << "CALL victim_proc()" << "server";
    QTest::newRow("lower case, after a comment; server check alone")
        << commit_and_write << "/* x */ call victim_proc()" << "server";
    QTest::newRow("plain; keyword guard alone") << commit_and_write << "CALL victim_proc()" << "keywords";
    QTest::newRow("lower case, after a comment; keyword guard alone")
        << commit_and_write << "/* x */ call victim_proc();" << "keywords";
    QTest::newRow("after a line comment; keyword guard alone")
        << commit_and_write << "-- x\nCALL victim_proc()" << "keywords";
    QTest::newRow("behind an executable comment; keyword guard alone")
        << commit_and_write << "/*! CALL victim_proc() */" << "keywords";
}

// A MariaDB CALL never runs in a read: a procedure can commit the read-only
// transaction and write in the next one. Through the client, a node load or
// an agreed load step of a worksheet file, the table keeps its rows and no
// data arrives.
void TestSqlNode::procedures_never_run_in_a_read()
{
    QFETCH(QString, body);
    QFETCH(QString, call);
    QFETCH(QString, way);
    REQUIRE_SERVERS();
    QStringList setup = VICTIM;
    setup << QStringLiteral("DROP PROCEDURE IF EXISTS victim_proc")
          << QStringLiteral("CREATE PROCEDURE victim_proc() READS SQL DATA BEGIN %1 END").arg(body);
    exec_direct(LVXConn::MYSQL, setup);
    const QStringList count{QStringLiteral("SELECT count(*) FROM victim")};
    QCOMPARE(exec_direct(LVXConn::MYSQL, count).toInt(), 3);
    const auto conf = conf_of(LVXConn::MYSQL, call);
    if (way == QLatin1String("read")) {
        QVERIFY_EXCEPTION_THROWN(RelationalClient::read_query(*conf), UserError);
    } else if (way == QLatin1String("server")) {
        QVERIFY_EXCEPTION_THROWN(RelationalClient::read_one_statement(*conf, call), UserError);
    } else if (way == QLatin1String("keywords")) {
        const QString one = sql_statements::single(call, LVXConn::MYSQL);
        // The statement after it waits for all that the procedure does.
        if (RelationalClient::keyword_refusal(LVXConn::MYSQL, one).isEmpty())
            exec_direct(LVXConn::MYSQL, {QStringLiteral("SET SESSION TRANSACTION READ ONLY"),
                                         QStringLiteral("START TRANSACTION READ ONLY"), one, QStringLiteral("SELECT 1")});
    } else if (way == QLatin1String("node")) {
        DataFramePtr df;
        QVERIFY(!load(conf, &df).success);
    } else {
        const StepPtr load_step =
            std::make_shared<Step>(StepType::LOAD, StepParams{{StepParam::CONN_CONF, StepValue(conf)}});
        WsFileData data;
        data.step_list = {load_step};
        WsFile::write(_home.filePath(QStringLiteral("call.ws")), data);
        const auto ws_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/call.ws"));
        StepList withheld;
        NodeWorksheet::load_on_node(*_api, worker(), ws_conf, nullptr, {}, {load_step}, &withheld);
        QVERIFY(withheld.empty());
        QCOMPARE(_api->get_df(GetDFRequest(), worker()).df->row_count(), int64_t(0));
    }
    QCOMPARE(exec_direct(LVXConn::MYSQL, {QStringLiteral("SELECT group_concat(n ORDER BY n) FROM victim")}).toString(),
             QStringLiteral("1,2,3"));
}

// A worksheet file on the node whose load reads a database runs its query
// only when the client agreed to that step.
void TestSqlNode::worksheet_file_query_needs_agreement_on_node()
{
    const StepPtr load_step = std::make_shared<Step>(
        StepType::LOAD, StepParams{{StepParam::CONN_CONF,
                                    StepValue(conf_of(LVXConn::SQLITE, QStringLiteral("select * from people")))}});
    QVERIFY(load_step->acts_beyond_data());
    WsFileData data;
    data.step_list = {load_step};
    WsFile::write(_home.filePath(QStringLiteral("query.ws")), data);
    const auto ws_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/query.ws"));

    StepList withheld;
    const OPResult refused = NodeWorksheet::load_on_node(*_api, worker(), ws_conf, nullptr, {}, {}, &withheld);
    QVERIFY2(refused.msgs().contains(QStringLiteral("not agreed to")), qPrintable(refused.msgs()));
    QCOMPARE(int(withheld.size()), 1);
    QVERIFY(*withheld.front() == *load_step);
    QCOMPARE(_api->get_df(GetDFRequest(), worker()).df->row_count(), int64_t(0));

    const OPResult agreed = NodeWorksheet::load_on_node(*_api, worker(), ws_conf, nullptr, {}, {load_step}, &withheld);
    QVERIFY2(agreed.success, qPrintable(agreed.msgs()));
    QVERIFY(withheld.empty());
    QCOMPARE(all_cells(_api->get_df(GetDFRequest(), worker()).df), people_of(LVXConn::SQLITE));
}

// A worksheet file whose agreed load step hides statements behind a
// comment that PostgreSQL ends at a carriage return: the worksheet opens
// with its steps only, saying why, and the table keeps its rows.
void TestSqlNode::worksheet_file_with_hidden_statements_reads_nothing()
{
    REQUIRE_SERVERS();
    exec_direct(LVXConn::POSTGRESQL, VICTIM);
    const StepPtr load_step = std::make_shared<Step>(
        StepType::LOAD,
        StepParams{{StepParam::CONN_CONF,
                    StepValue(conf_of(LVXConn::POSTGRESQL,
                                      QStringLiteral("SELECT count(*) AS n FROM victim --\r; COMMIT; SET TRANSACTION "
                                                     "READ WRITE; DELETE FROM victim")))}});
    WsFileData data;
    data.step_list = {load_step};
    WsFile::write(_home.filePath(QStringLiteral("hidden.ws")), data);
    const auto ws_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/hidden.ws"));

    StepList withheld;
    const OPResult op = NodeWorksheet::load_on_node(*_api, worker(), ws_conf, nullptr, {}, {load_step}, &withheld);
    QCOMPARE(exec_direct(LVXConn::POSTGRESQL, {QStringLiteral("SELECT count(*) FROM victim")}).toInt(), 3);
    QVERIFY2(withheld.empty(), qPrintable(op.msgs()));
    QCOMPARE(_api->get_df(GetDFRequest(), worker()).df->row_count(), int64_t(0));
}

void TestSqlNode::query_into_worksheet_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::newRow("PostgreSQL") << LVXConn::POSTGRESQL;
    QTest::newRow("MariaDB") << LVXConn::MYSQL;
    QTest::newRow("SQLite") << LVXConn::SQLITE;
}

void TestSqlNode::query_into_worksheet()
{
    QFETCH(LVXConn, kind);
    if (kind != LVXConn::SQLITE)
        REQUIRE_SERVERS();
    DataFramePtr df;
    const OPResult op = load(conf_of(kind, QStringLiteral("select * from people order by id")), &df);
    QVERIFY2(op.success, qPrintable(op.msgs()));
    QVERIFY(df);
    QCOMPARE(all_cells(df), people_of(kind));

    // A sample of the rows, as the load's sampling asks.
    auto top = conf_of(kind, QStringLiteral("select id from people order by id"));
    top->sampling_method = QStringLiteral("Top");
    top->sample_size = 2;
    QVERIFY(load(top, &df).success);
    QCOMPARE(all_cells(df), QStringList({"id", "int64", "1", "2"}));

    // A query the server refuses: its message, and the worksheet kept.
    const OPResult bad = load(conf_of(kind, QStringLiteral("select * from no_such_table")), &df);
    QVERIFY(!bad.success);
    QVERIFY2(bad.msgs().contains(QStringLiteral("no_such_table")), qPrintable(bad.msgs()));
    QCOMPARE(all_cells(_api->get_df(GetDFRequest(), worker()).df), QStringList({"id", "int64", "1", "2"}));
}

void TestSqlNode::connection_test_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::addColumn<QString>("change"); // "", "password", "port"
    QTest::addColumn<QString>("expected"); // "" = success, else part of the message
    for (const auto& [kind, name] : {std::pair{LVXConn::POSTGRESQL, "PostgreSQL"}, std::pair{LVXConn::MYSQL, "MySQL"}}) {
        QTest::addRow("%s connects", name) << kind << "" << "";
        QTest::addRow("%s wrong password", name) << kind << "password" << QStringLiteral("Could not connect to %1").arg(name);
        QTest::addRow("%s unreachable", name) << kind << "port" << QStringLiteral("Could not connect to %1").arg(name);
    }
}

void TestSqlNode::connection_test()
{
    QFETCH(LVXConn, kind);
    QFETCH(QString, change);
    QFETCH(QString, expected);
    REQUIRE_SERVERS();
    auto conf = conf_of(kind);
    if (change == QLatin1String("password"))
        conf->set_value("password", "not-the-password");
    if (change == QLatin1String("port"))
        conf->set_value("port", QString::number(DbServers::free_port()));
    TestRelationalConnRequest request;
    request.conn_conf = conf;
    const OPResult op = _api->get_op_result(request, worker());
    if (expected.isEmpty()) {
        QVERIFY2(op.success, qPrintable(op.msgs()));
        return;
    }
    QVERIFY(!op.success);
    QVERIFY2(op.msg.startsWith(expected), qPrintable(op.msg));
    if (change == QLatin1String("password"))
        QVERIFY2(op.msg.contains(QStringLiteral("denied")) || op.msg.contains(QStringLiteral("authentication")),
                 qPrintable(op.msg));
    if (change == QLatin1String("port"))
        QVERIFY2(op.msg.contains(QStringLiteral("127.0.0.1")) || op.msg.contains(QStringLiteral("refused"))
                     || op.msg.contains(QStringLiteral("Can't connect")),
                 qPrintable(op.msg));
}

void TestSqlNode::save_to_new_table_and_read_back_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::newRow("PostgreSQL") << LVXConn::POSTGRESQL;
    QTest::newRow("MariaDB") << LVXConn::MYSQL;
    QTest::newRow("SQLite") << LVXConn::SQLITE;
}

void TestSqlNode::save_to_new_table_and_read_back()
{
    QFETCH(LVXConn, kind);
    if (kind != LVXConn::SQLITE)
        REQUIRE_SERVERS();
    DataFramePtr df;
    QVERIFY(load(conf_of(kind, QStringLiteral("select * from people order by id")), &df).success);

    // A name with a quote and a blank stays one identifier.
    const QString table = kind == LVXConn::MYSQL ? QStringLiteral("saved` people") : QStringLiteral("saved\" people");
    auto target = conf_of(kind);
    target->target_table_name = table;
    ExportDataRequest save;
    save.conn_conf = target;
    OPResult op = _api->get_op_result(save, worker());
    QVERIFY2(op.success, qPrintable(op.msgs()));

    const QString quoted = RelationalClient::quote_identifier(kind, table);
    DataFramePtr back;
    QVERIFY(load(conf_of(kind, QStringLiteral("select * from %1 order by id").arg(quoted)), &back).success);
    QCOMPARE(all_cells(back), people_of(kind));

    // The table exists now: a second save is refused and changes nothing.
    op = _api->get_op_result(save, worker());
    QVERIFY(!op.success);
    QVERIFY2(op.msg.contains(QStringLiteral("Could not create the table")), qPrintable(op.msg));
    QVERIFY(load(conf_of(kind, QStringLiteral("select count(*) as n from %1").arg(quoted)), &back).success);
    QCOMPARE(back->cell_text(0, 0), QStringLiteral("3"));
}

void TestSqlNode::preview_of_a_query_data()
{
    QTest::addColumn<int>("sample_size");
    QTest::addColumn<QString>("csv");
    QTest::addColumn<int>("total_rows"); // -1: the answer gives no figures
    QTest::newRow("cut at the sample size") << 2 << "id,name\n1,Ann\n2,Bo\n" << -1;
    QTest::newRow("every row read") << 1000 << "id,name\n1,Ann\n2,Bo\n3,\n" << 3;
}

// The answer counts the query's rows only when the preview read all of them.
void TestSqlNode::preview_of_a_query()
{
    QFETCH(int, sample_size);
    QFETCH(QString, csv);
    QFETCH(int, total_rows);
    PreviewRequest request;
    request.conn_conf = conf_of(LVXConn::SQLITE, QStringLiteral("select id, name from people order by id"));
    request.conn_conf->sample_size = sample_size;
    const auto response = std::dynamic_pointer_cast<PreviewResponse>(_api->get_response(request, worker()));
    QVERIFY(response);
    QVERIFY2(response->op_result.success, qPrintable(response->op_result.msgs()));
    QCOMPARE(response->csv_str, csv);
    QCOMPARE(response->selection_stats.has_value(), total_rows >= 0);
    if (response->selection_stats) {
        QCOMPARE(response->selection_stats->total_rows, int64_t(total_rows));
        QCOMPARE(response->selection_stats->sample_rows, int64_t(total_rows));
    }
}

void TestSqlNode::kinds_without_driver_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::addColumn<QString>("name");
    QTest::newRow("Oracle") << LVXConn::ORACLE << "Oracle";
    QTest::newRow("Snowflake") << LVXConn::SNOWFLAKE << "Snowflake";
    QTest::newRow("Hive") << LVXConn::HIVE_HADOOP << "Hive (Hadoop)";
    QTest::newRow("Athena") << LVXConn::ATHENA << "Amazon Athena";
}

void TestSqlNode::kinds_without_driver()
{
    QFETCH(LVXConn, kind);
    QFETCH(QString, name);
    QVERIFY(!RelationalClient::driver_available(kind));
    // A complete form is valid; the node answers that there is no driver.
    ConnFieldValues values;
    for (const ConnFieldDesc& f : ConnConfClass::of(kind).fields())
        values.emplace_back(f.name, f.name == QLatin1String("port") ? QStringLiteral("1000") : QStringLiteral("x"));
    auto conf = ConnConfClass::of(kind)(false, QStringLiteral("select 1"), values);
    const QString expected = name + QStringLiteral(" is not available on this system: its driver is not installed.");
    TestRelationalConnRequest request;
    request.conn_conf = conf;
    const OPResult test = _api->get_op_result(request, worker());
    QVERIFY(!test.success);
    QCOMPARE(test.msg, expected);
    DataFramePtr df;
    const OPResult read = load(conf, &df);
    QVERIFY(!read.success);
    QVERIFY2(read.msgs().contains(expected), qPrintable(read.msgs()));
}

void TestSqlNode::validation_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::addColumn<QStringList>("values"); // name=value pairs
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("error");
    const QStringList server{"host=h", "port=5432", "database=d", "user=u"};
    QTest::newRow("complete") << LVXConn::POSTGRESQL << server << "" << "";
    QTest::newRow("required missing") << LVXConn::POSTGRESQL << QStringList{"host=h", "port=1", "user=u"} << "database"
                                      << "A value is required";
    QTest::newRow("blank only") << LVXConn::MYSQL << QStringList{"host=  ", "database=d", "user=u"} << "host"
                                << "A value is required";
    QTest::newRow("optional port empty") << LVXConn::MYSQL << QStringList{"host=h", "database=d", "user=u"} << ""
                                         << "";
    QTest::newRow("port not a number") << LVXConn::MSSQL << QStringList{"host=h", "port=14x3", "database=d", "user=u"}
                                       << "port" << "'14x3' is not a port number (1 to 65535)";
    QTest::newRow("port too large") << LVXConn::REDSHIFT << QStringList{"host=h", "port=70000", "database=d", "user=u"}
                                    << "port" << "'70000' is not a port number (1 to 65535)";
    QTest::newRow("search url") << LVXConn::ELASTIC_SEARCH << QStringList{"url=ftp://x"} << "url"
                                << "'ftp://x' is not an http or https address";
    QTest::newRow("sqlite file") << LVXConn::SQLITE << QStringList{} << "db_path" << "A value is required";
}

void TestSqlNode::validation()
{
    QFETCH(LVXConn, kind);
    QFETCH(QStringList, values);
    QFETCH(QString, field);
    QFETCH(QString, error);
    ConnFieldValues pairs;
    for (const QString& v : values)
        pairs.emplace_back(v.section('=', 0, 0), v.section('=', 1));
    const auto conf = ConnConfClass::of(kind)(true, QString(), pairs);
    const ConnConfValidation v = conf->validate(false);
    QCOMPARE(v.field_name, field);
    QCOMPARE(v.error, error);
    if (!error.isEmpty())
        QVERIFY_EXCEPTION_THROWN(ConnConfClass::of(kind)(false, QString(), pairs), UserError);
}

void TestSqlNode::sqlite_file_stays_in_node_folder()
{
    QTemporaryDir outside;
    const QString path = outside.filePath(QStringLiteral("other.db"));
    QFile::copy(_home.filePath(QStringLiteral("people.db")), path);
    auto conf = ConnConfClass::of(LVXConn::SQLITE)(false, QStringLiteral("select * from people"), {{"db_path", path}});
    DataFramePtr df;
    const OPResult op = load(conf, &df);
    QVERIFY(!op.success);
    TestRelationalConnRequest request;
    request.conn_conf = conf;
    QVERIFY(!_api->get_op_result(request, worker()).success);
    // A missing file is not created.
    conf->set_value("db_path", "/home/ubuntu/missing.db");
    const OPResult missing = _api->get_op_result(request, worker());
    QVERIFY(!missing.success);
    QVERIFY2(missing.msg.contains(QStringLiteral("does not exist")), qPrintable(missing.msg));
    QVERIFY(!QFile::exists(_home.filePath(QStringLiteral("missing.db"))));
}

void TestSqlNode::json_form_keeps_password_only_with_secrets()
{
    auto conf = ConnConfClass::of(LVXConn::POSTGRESQL)(true, QStringLiteral("select 1"),
                                                       {{"host", "h"}, {"user", "u"}, {"password", "s3cret-pw"}});
    conf->target_table_name = QStringLiteral("t1");
    const QJsonObject with = conf->to_json(true);
    QCOMPARE(with.value("password").toString(), QStringLiteral("s3cret-pw"));
    QVERIFY(!conf->to_json(false).contains("password"));
    QVERIFY(conf->has_secrets());
    const ConnConfPtr back = ConnConf::from_json(with);
    QVERIFY(*back == *conf);
    QCOMPARE(std::static_pointer_cast<RelationalConnConf>(back)->target_table_name, QStringLiteral("t1"));
    QCOMPARE(std::static_pointer_cast<RelationalConnConf>(back)->sql_query, QStringLiteral("select 1"));
}

void TestSqlNode::search_service_sql_endpoint()
{
    FakeSearchService service;
    QVERIFY(service.isListening());
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(service.serverPort());
    auto conf = ConnConfClass::of(LVXConn::ELASTIC_SEARCH)(
        false, QStringLiteral("SELECT  * \nFROM \"idx\"  "), {{"url", url}, {"user", "elastic"}, {"password", "pw"}});
    const OPResult ok = RelationalClient::test_connection(*conf);
    QVERIFY2(ok.success, qPrintable(ok.msgs()));
    QCOMPARE(ok.msg, QStringLiteral("Connected to Elasticsearch 8.11.0"));

    // Both pages, typed by the service's column types.
    RelationalRead read = RelationalClient::read_query(*conf);
    QCOMPARE(service.queries.last(), conf->sql_query.trimmed());
    QCOMPARE(all_cells(read.df), QStringList({"n|x|s|t", "int64|float64|object|datetime64[ns]",
                                              "1|1.5|a|2024-03-05 14:07:09", "2|2.0|b|", "3||c|"}));
    QCOMPARE(read.total_rows, std::optional<int64_t>(3));
    // A row limit stops at the first page.
    read = RelationalClient::read_query(*conf, 1);
    QCOMPARE(read.df->row_count(), int64_t(1));
    QVERIFY(!read.total_rows);

    conf->sql_query = QStringLiteral("SELECT * FROM missing");
    QVERIFY_EXCEPTION_THROWN(RelationalClient::read_query(*conf), UserError);
    conf->set_value("password", "wrong");
    const OPResult refused = RelationalClient::test_connection(*conf);
    QVERIFY(!refused.success);
    QCOMPARE(refused.msg, QStringLiteral("Elasticsearch refused the user name or password (HTTP 401)"));
    // Saving to a search service is refused.
    QVERIFY_EXCEPTION_THROWN(RelationalClient::write_table(*conf, *read.df, QStringLiteral("t")), UserError);
}

void TestSqlNode::password_never_reaches_a_log()
{
    // A password no other text holds, sent in a test, a failed load and a
    // preview (debug logging on, so that the node logs all it can).
    const QString secret = QStringLiteral("Unique-Pw-7f3a9c");
    const QByteArray secret_bytes = secret.toUtf8();
    auto conf = ConnConfClass::of(LVXConn::POSTGRESQL)(
        false, QStringLiteral("select 1"),
        {{"host", "127.0.0.1"}, {"port", QString::number(DbServers::free_port())}, {"database", "d"},
         {"user", "u"}, {"password", secret}});
    TestRelationalConnRequest request;
    request.conn_conf = conf;
    QVERIFY(!_api->get_op_result(request, worker()).success);
    DataFramePtr df;
    QVERIFY(!load(conf, &df).success);
    PreviewRequest preview;
    preview.conn_conf = conf;
    _api->get_response(preview, worker());
    _api->kill_worker(_node, _client->worker_id());
    _client.reset();

    QStringList checked;
    for (const QString& root : {CoreDef::engine_dir(), _home.path()}) {
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            checked << path;
            QVERIFY2(!f.readAll().contains(secret_bytes), qPrintable(path));
        }
    }
    QVERIFY2(std::any_of(checked.begin(), checked.end(), [](const QString& p) { return p.endsWith(".log"); }),
             qPrintable(checked.join(", ")));
}

bool TestSqlNode::run_sql(LVXConn kind, const QStringList& statements)
{
    const QString driver = kind == LVXConn::MYSQL ? QStringLiteral("QMYSQL") : QStringLiteral("QPSQL");
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, QStringLiteral("run_sql"));
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(kind == LVXConn::MYSQL ? _db.my_port : _db.pg_port);
        db.setDatabaseName(QStringLiteral("lvxtest"));
        db.setUserName(_db.user);
        db.setPassword(_db.password);
        ok = db.open();
        QSqlQuery q(db);
        for (const QString& statement : statements)
            if (ok && !q.exec(statement)) {
                qWarning("%s", qPrintable(q.lastError().text()));
                ok = false;
            }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("run_sql"));
    return ok;
}

void TestSqlNode::unsigned_64_bit_values_load_exactly_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::addColumn<QString>("type");
    QTest::newRow("MariaDB BIGINT UNSIGNED") << LVXConn::MYSQL << "BIGINT UNSIGNED";
    QTest::newRow("PostgreSQL NUMERIC(20,0)") << LVXConn::POSTGRESQL << "NUMERIC(20,0)";
}

// Unsigned 64-bit values past the signed range load exactly, as uint64 (never
// wrapped negative or rounded), on the node and in the workbench's own read,
// and a table saved from them holds them again.
void TestSqlNode::unsigned_64_bit_values_load_exactly()
{
    QFETCH(LVXConn, kind);
    QFETCH(QString, type);
    REQUIRE_SERVERS();
    QVERIFY(run_sql(kind, {QStringLiteral("DROP TABLE IF EXISTS big_ids"), QStringLiteral("DROP TABLE IF EXISTS big_copy"),
                           QStringLiteral("CREATE TABLE big_ids (n INTEGER, id %1)").arg(type),
                           QStringLiteral("INSERT INTO big_ids VALUES (1, 18446744073709551001), "
                                          "(2, 9223372036854775808), (3, 0), (4, NULL)")}));
    const QStringList expected = {"n|id", "int64|uint64", "1|18446744073709551001", "2|9223372036854775808", "3|0",
                                  "4|"};
    const QString sql = QStringLiteral("select n, id from big_ids order by n");
    DataFramePtr df;
    const OPResult op = load(conf_of(kind, sql), &df);
    QVERIFY2(op.success, qPrintable(op.msgs()));
    QCOMPARE(all_cells(df), expected);
    QCOMPARE(all_cells(RelationalClient::read_query(*conf_of(kind, sql)).df), expected);

    const OPResult saved = save_worksheet_to(kind, QStringLiteral("big_copy"));
    QVERIFY2(saved.success, qPrintable(saved.msgs()));
    DataFramePtr back;
    QVERIFY(load(conf_of(kind, QStringLiteral("select n, id from big_copy order by n")), &back).success);
    QCOMPARE(all_cells(back), expected);
}

QTEST_GUILESS_MAIN(TestSqlNode)
#include "test_sql_node.moc"

// A PostgreSQL table's numeric(12,2), date, timestamptz and timestamp columns,
// loaded into a worksheet and exported to a new table: the new table's columns
// have the same types, and its rows the same values (the zoned times the same
// instants).
void TestSqlNode::export_keeps_the_source_sql_types()
{
    REQUIRE_SERVERS();
    const LVXConn pg = LVXConn::POSTGRESQL;
    exec_direct(pg, {QStringLiteral("DROP TABLE IF EXISTS typed"), QStringLiteral("DROP TABLE IF EXISTS typed_copy"),
                     QStringLiteral("CREATE TABLE typed (id bigint, price numeric(12,2), day date, at_zone timestamptz, "
                                    "at_local timestamp)"),
                     QStringLiteral("INSERT INTO typed VALUES "
                                    "(1, 1234567890.12, '2026-03-01', '2026-03-01 10:30:00+02', '2026-03-01 10:30:00'), "
                                    "(2, -0.50, '1999-12-31', '1999-12-31 23:59:59.5-05', '1999-12-31 23:59:59.25'), "
                                    "(3, NULL, NULL, NULL, NULL)")});
    DataFramePtr df;
    const OPResult loaded = load(conf_of(pg, QStringLiteral("select * from typed order by id")), &df);
    QVERIFY2(loaded.success, qPrintable(loaded.msgs()));
    const OPResult saved = save_worksheet_to(pg, QStringLiteral("typed_copy"));
    QVERIFY2(saved.success, qPrintable(saved.msgs()));

    const QString types = QStringLiteral(
        "SELECT string_agg(column_name || ' ' || data_type || coalesce('(' || numeric_precision || ',' || "
        "numeric_scale || ')', ''), ', ' ORDER BY ordinal_position) FROM information_schema.columns "
        "WHERE table_name = '%1'");
    const QString source_types = exec_direct(pg, {types.arg(QStringLiteral("typed"))}).toString();
    QCOMPARE(source_types, QStringLiteral("id bigint(64,0), price numeric(12,2), day date, "
                                          "at_zone timestamp with time zone, at_local timestamp without time zone"));
    QCOMPARE(exec_direct(pg, {types.arg(QStringLiteral("typed_copy"))}).toString(), source_types);
    // Equal rows both ways, nulls included.
    for (const char* sql : {"SELECT count(*) FROM (SELECT * FROM typed EXCEPT SELECT * FROM typed_copy) d",
                            "SELECT count(*) FROM (SELECT * FROM typed_copy EXCEPT SELECT * FROM typed) d"})
        QCOMPARE(exec_direct(pg, {QString::fromLatin1(sql)}).toInt(), 0);
    QCOMPARE(exec_direct(pg, {QStringLiteral("SELECT count(*) FROM typed_copy")}).toInt(), 3);
    exec_direct(pg, {QStringLiteral("DROP TABLE typed"), QStringLiteral("DROP TABLE typed_copy")});
}

void TestSqlNode::date_column_is_a_date_in_both_databases_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::newRow("PostgreSQL") << LVXConn::POSTGRESQL;
    QTest::newRow("MariaDB") << LVXConn::MYSQL;
}

// A DATE column reads the same from either database, read here or on the
// node: a date-time at midnight with its date kept as the column's type, so
// a table saved from the worksheet has a DATE column with the same days.
void TestSqlNode::date_column_is_a_date_in_both_databases()
{
    QFETCH(LVXConn, kind);
    REQUIRE_SERVERS();
    const QString sql = QStringLiteral("select id, born from people order by id");
    const QStringList cells = {"id|born", "int64|datetime64[ns]", "1|2020-01-02 00:00:00", "2|1999-12-31 00:00:00",
                               "3|"};
    const RelationalRead here = RelationalClient::read_query(*conf_of(kind, sql));
    QCOMPARE(all_cells(here.df), cells);
    QCOMPARE(here.source_types.value(QStringLiteral("born")).kind, SqlSourceType::Kind::DATE);
    QVERIFY(!here.source_types.contains(QStringLiteral("id")));

    DataFramePtr df;
    const OPResult loaded = load(conf_of(kind, sql), &df);
    QVERIFY2(loaded.success, qPrintable(loaded.msgs()));
    QCOMPARE(all_cells(df), cells);
    exec_direct(kind, {QStringLiteral("DROP TABLE IF EXISTS born_copy")});
    const OPResult saved = save_worksheet_to(kind, QStringLiteral("born_copy"));
    QVERIFY2(saved.success, qPrintable(saved.msgs()));
    QCOMPARE(exec_direct(kind, {QStringLiteral("SELECT data_type FROM information_schema.columns WHERE table_name = "
                                               "'born_copy' AND column_name = 'born'")})
                 .toString()
                 .toLower(),
             QStringLiteral("date"));
    QCOMPARE(exec_direct(kind, {QStringLiteral("SELECT count(*) FROM born_copy b JOIN people p ON p.id = b.id "
                                               "AND p.born = b.born")})
                 .toInt(),
             2);
    exec_direct(kind, {QStringLiteral("DROP TABLE born_copy")});
}

void TestSqlNode::kept_types_need_values_that_fit_data()
{
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<QString>("value"); // as the frame holds it
    QTest::addColumn<int>("kind");      // SqlSourceType::Kind
    QTest::addColumn<QString>("created");
    using K = SqlSourceType::Kind;
    const QString f = dtype::FLOAT64, t = dtype::DATETIME;
    QTest::newRow("numeric fits") << f << "-12.5" << int(K::NUMERIC) << "numeric";
    QTest::newRow("numeric, a digit past the scale") << f << "1.234" << int(K::NUMERIC) << "double precision";
    QTest::newRow("numeric, too many whole digits") << f << "10000000000" << int(K::NUMERIC) << "double precision";
    QTest::newRow("numeric for text") << dtype::OBJECT << "1.5" << int(K::NUMERIC) << "text";
    QTest::newRow("date fits") << t << "2024-02-29 00:00:00" << int(K::DATE) << "date";
    QTest::newRow("date with a time of day") << t << "2024-02-29 06:00:00" << int(K::DATE)
                                             << "timestamp without time zone";
    QTest::newRow("timestamptz") << t << "2024-02-29 06:00:00" << int(K::TIMESTAMPTZ) << "timestamp with time zone";
    QTest::newRow("timestamptz for text") << dtype::OBJECT << "x" << int(K::TIMESTAMPTZ) << "text";
}

// A kept type is used only while the column's values fit it; otherwise the
// frame type's own column type.
void TestSqlNode::kept_types_need_values_that_fit()
{
    QFETCH(QString, dtype);
    QFETCH(QString, value);
    QFETCH(int, kind);
    QFETCH(QString, created);
    REQUIRE_SERVERS();
    const LVXConn pg = LVXConn::POSTGRESQL;
    CellValue cell{value};
    if (dtype == dtype::FLOAT64)
        cell = CellValue{value.toDouble()};
    else if (dtype == dtype::DATETIME) {
        const QDateTime when = QDateTime::fromString(value, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        cell = CellValue{duck::Timestamp{timestamp_micros(when.date().year(), when.date().month(), when.date().day(),
                                                          when.time().hour())}};
    }
    const DataFramePtr df = DataFrame::from_rows({"v"}, {dtype}, {{cell}, {CellValue{}}});
    SqlSourceType t;
    t.kind = SqlSourceType::Kind(kind);
    t.precision = 12;
    t.scale = 2;
    exec_direct(pg, {QStringLiteral("DROP TABLE IF EXISTS kept")});
    RelationalClient::write_table(*conf_of(pg), *df, QStringLiteral("kept"), {{QStringLiteral("v"), t}});
    QCOMPARE(exec_direct(pg, {QStringLiteral("SELECT data_type FROM information_schema.columns WHERE table_name = "
                                             "'kept'")})
                 .toString(),
             created);
    QCOMPARE(exec_direct(pg, {QStringLiteral("SELECT count(*) FROM kept WHERE v IS NOT NULL")}).toInt(), 1);
    exec_direct(pg, {QStringLiteral("DROP TABLE kept")});
}

namespace {
// A MariaDB statement that runs for hours and never looks whether its
// client is still there (SLEEP does).
const char* const MARIADB_LONG_COUNT = "SELECT count(*) FROM seq_1_to_1000000000 a, seq_1_to_1000 b";

// The number of reads that the server is running: of the hour-long sleep,
// or for MariaDB of the statement starting with `start`.
QString running_reads_query(LVXConn kind, const QString& start = QStringLiteral("SELECT SLEEP(3600)"))
{
    return kind == LVXConn::POSTGRESQL
               ? QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                                "query = 'EXECUTE lvx_read'")
               : QStringLiteral("SELECT count(*) FROM information_schema.processlist WHERE command = 'Query' AND "
                                "info LIKE '%1%'")
                     .arg(start);
}
} // namespace

void TestSqlNode::ended_reader_leaves_no_statement_running_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::addColumn<bool>("killed"); // SIGKILL, else the agent ends the worker
    QTest::newRow("PostgreSQL, worker ended") << LVXConn::POSTGRESQL << false;
    QTest::newRow("PostgreSQL, worker killed") << LVXConn::POSTGRESQL << true;
    QTest::newRow("MariaDB, worker ended") << LVXConn::MYSQL << false;
    QTest::newRow("MariaDB, worker killed") << LVXConn::MYSQL << true;
}

// A long read whose node worker ends (as Stop, closing its tab or leaving
// the workbench end it) or dies does not run on: the server's statement
// and its transaction end within seconds.
void TestSqlNode::ended_reader_leaves_no_statement_running()
{
    QFETCH(LVXConn, kind);
    QFETCH(bool, killed);
    REQUIRE_SERVERS();
    const CreateWorkerResult w = _api->create_worker(_node);
    QVERIFY2(w.op_result.success, qPrintable(w.op_result.msgs()));
    const bool pg = kind == LVXConn::POSTGRESQL;
    // A killed worker tells its server nothing; the statement must not be
    // one that notices by itself.
    const QString sleep = pg       ? QStringLiteral("SELECT pg_sleep(3600)")
                          : killed ? QString::fromLatin1(MARIADB_LONG_COUNT)
                                   : QStringLiteral("SELECT SLEEP(3600)");
    const QString running = running_reads_query(kind, sleep);
    std::thread reader([&] { NodeWorksheet::load_on_node(*_api, w.webs_client, conf_of(kind, sleep), nullptr); });
    auto join = qScopeGuard([&] {
        _api->kill_worker(_node, w.worker_id);
        reader.join();
    });
    QElapsedTimer t;
    t.start();
    while (exec_direct(kind, {running}).toInt() == 0 && t.elapsed() < 20000)
        QThread::msleep(200);
    QCOMPARE(exec_direct(kind, {running}).toInt(), 1);
    if (killed) {
        QVERIFY(_api->refresh_memory_stat(_node).success);
        const qint64 pid = _node->memory_stat()->worker_stats.value(QString::number(w.worker_id)).pid.value_or(0);
        QVERIFY(pid > 0);
        QVERIFY(::kill(pid_t(pid), SIGKILL) == 0);
    } else {
        _api->kill_worker(_node, w.worker_id);
    }
    t.restart();
    while (exec_direct(kind, {running}).toInt() != 0 && t.elapsed() < 15000)
        QThread::msleep(200);
    QCOMPARE(exec_direct(kind, {running}).toInt(), 0);
}

void TestSqlNode::cancelled_read_stops_on_the_server_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::addColumn<bool>("connecting"); // cancelled while its connection opens (a slow server)
    QTest::newRow("PostgreSQL") << LVXConn::POSTGRESQL << false;
    QTest::newRow("MariaDB") << LVXConn::MYSQL << false;
    QTest::newRow("PostgreSQL, while connecting") << LVXConn::POSTGRESQL << true;
    QTest::newRow("MariaDB, while connecting") << LVXConn::MYSQL << true;
}

// Cancelling the running reads stops each one's statement on its server
// (PostgreSQL's cancel request, MariaDB's KILL QUERY): the read fails at
// once and the server runs nothing for it any more. A read cancelled while
// it still connects never runs its statement.
void TestSqlNode::cancelled_read_stops_on_the_server()
{
    QFETCH(LVXConn, kind);
    QFETCH(bool, connecting);
    REQUIRE_SERVERS();
    const bool pg = kind == LVXConn::POSTGRESQL;
    const QString running = running_reads_query(kind);
    const auto conf =
        conf_of(kind, pg ? QStringLiteral("SELECT pg_sleep(3600)") : QStringLiteral("SELECT SLEEP(3600)"));
    std::optional<SlowProxy> proxy;
    if (connecting) {
        proxy.emplace(pg ? _db.pg_port : _db.my_port, 1500);
        QVERIFY(proxy->port > 0);
        conf->set_value(QStringLiteral("port"), QString::number(proxy->port));
    }
    std::atomic<bool> failed{false};
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        try {
            RelationalClient::read_query(*conf);
        } catch (const UserError&) {
            failed = true;
        }
        ended = true;
    });
    auto join = qScopeGuard([&] {
        while (!ended) {
            RelationalClient::cancel_running_reads();
            QThread::msleep(200);
        }
        reader.join();
    });
    QElapsedTimer t;
    t.start();
    if (connecting) {
        while (proxy->accepted == 0 && t.elapsed() < 10000)
            QThread::msleep(10);
        QVERIFY(proxy->accepted > 0);
    } else {
        while (exec_direct(kind, {running}).toInt() == 0 && t.elapsed() < 20000)
            QThread::msleep(100);
        QCOMPARE(exec_direct(kind, {running}).toInt(), 1);
    }
    QCOMPARE(RelationalClient::cancel_running_reads(), 1);
    t.restart();
    while (!ended && t.elapsed() < 10000)
        QThread::msleep(50);
    QVERIFY(ended);
    QVERIFY(failed);
    QCOMPARE(exec_direct(kind, {running}).toInt(), 0);
    // Stopped while connecting, the read opened no other connection (a
    // MariaDB read's watcher would have opened its own).
    if (connecting)
        QCOMPARE(proxy->accepted.load(), 1);
}

// A worksheet closed while it loads from PostgreSQL stops its statement on
// the server; the load of another worksheet goes on.
void TestSqlNode::closed_worksheet_stops_its_own_read()
{
    REQUIRE_SERVERS();
    const QString running = running_reads_query(LVXConn::POSTGRESQL);
    const auto conf = conf_of(LVXConn::POSTGRESQL, QStringLiteral("SELECT pg_sleep(3600)"));
    WorksheetManager closed, other;
    std::atomic<bool> closed_failed{false}, closed_ended{false}, other_ended{false};
    std::thread closed_load([&] {
        closed_failed = closed.load(conf, nullptr).error;
        closed_ended = true;
    });
    std::thread other_load([&] {
        other.load(conf, nullptr);
        other_ended = true;
    });
    auto join = qScopeGuard([&] {
        while (!closed_ended || !other_ended) {
            RelationalClient::cancel_running_reads();
            QThread::msleep(200);
        }
        closed_load.join();
        other_load.join();
    });
    QElapsedTimer t;
    t.start();
    while (exec_direct(LVXConn::POSTGRESQL, {running}).toInt() < 2 && t.elapsed() < 20000)
        QThread::msleep(100);
    QCOMPARE(exec_direct(LVXConn::POSTGRESQL, {running}).toInt(), 2);
    QCOMPARE(closed.cancel_database_reads(), 1);
    t.restart();
    while (!closed_ended && t.elapsed() < 10000)
        QThread::msleep(50);
    QVERIFY(closed_ended);
    QVERIFY(closed_failed);
    QCOMPARE(exec_direct(LVXConn::POSTGRESQL, {running}).toInt(), 1);
    QVERIFY(!other_ended);
    QCOMPARE(other.cancel_database_reads(), 1);
    t.restart();
    while (!other_ended && t.elapsed() < 10000)
        QThread::msleep(50);
    QVERIFY(other_ended);
    QCOMPARE(exec_direct(LVXConn::POSTGRESQL, {running}).toInt(), 0);
}

// The watcher of a MariaDB read is a small program of its own, not a copy of
// the reading process: a few MB, no password on its command line or in its
// environment; it ends with the read.
void TestSqlNode::mariadb_read_watcher_is_a_small_program()
{
    REQUIRE_SERVERS();
    const QString running = running_reads_query(LVXConn::MYSQL);
    const auto conf = conf_of(LVXConn::MYSQL, QStringLiteral("SELECT SLEEP(3600)"));
    const QList<qint64> children_before = descendants(::getpid());
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        try {
            RelationalClient::read_query(*conf);
        } catch (const UserError&) {
        }
        ended = true;
    });
    auto join = qScopeGuard([&] {
        while (!ended) {
            RelationalClient::cancel_running_reads();
            QThread::msleep(200);
        }
        reader.join();
    });
    QElapsedTimer t;
    t.start();
    while (exec_direct(LVXConn::MYSQL, {running}).toInt() == 0 && t.elapsed() < 20000)
        QThread::msleep(100);
    QCOMPARE(exec_direct(LVXConn::MYSQL, {running}).toInt(), 1);

    QList<qint64> watchers;
    for (qint64 pid : descendants(::getpid()))
        if (!children_before.contains(pid))
            watchers << pid;
    QCOMPARE(watchers.size(), 1);
    const qint64 watcher = watchers.first();
    const QString proc = QStringLiteral("/proc/%1/").arg(watcher);
    QCOMPARE(QFileInfo(proc + "exe").symLinkTarget(), OrphanedReadKill::program());
    QFile status(proc + "status");
    QVERIFY(status.open(QIODevice::ReadOnly));
    qint64 rss_kb = -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            rss_kb = line.mid(6).trimmed().split(' ').value(0).toLongLong();
    QVERIFY2(rss_kb > 0 && rss_kb < 4 * 1024, qPrintable(QString::number(rss_kb)));
    for (const char* shown : {"cmdline", "environ"}) {
        QFile f(proc + shown);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(!f.readAll().contains(_db.password.toUtf8()));
    }

    QCOMPARE(RelationalClient::cancel_running_reads(), 1);
    t.restart();
    while (!ended && t.elapsed() < 10000)
        QThread::msleep(50);
    QVERIFY(ended);
    QVERIFY(!process_alive(watcher));
    QCOMPARE(exec_direct(LVXConn::MYSQL, {running}).toInt(), 0);
}

void TestSqlNode::unwatched_mariadb_read_is_logged_data()
{
    QTest::addColumn<bool>("watcher_refused"); // the server takes no second connection
    QTest::newRow("watched") << false;
    QTest::newRow("the watcher's connection refused") << true;
}

// A MariaDB read whose watcher cannot start still reads, and the log gets a
// warning for it; a watched read logs none.
void TestSqlNode::unwatched_mariadb_read_is_logged()
{
    QFETCH(bool, watcher_refused);
    REQUIRE_SERVERS();
    SlowProxy proxy(_db.my_port, 0, watcher_refused ? 1 : INT_MAX);
    QVERIFY(proxy.port > 0);
    const auto conf = conf_of(LVXConn::MYSQL, QStringLiteral("SELECT id, name FROM people ORDER BY id"));
    conf->set_value(QStringLiteral("port"), QString::number(proxy.port));
    const LogCapture log;
    const RelationalRead read = RelationalClient::read_query(*conf);
    QCOMPARE(all_cells(read.df).mid(2), QStringList({"1|Ann", "2|Bo", "3|"}));
    QCOMPARE(proxy.accepted.load(), 2);
    QCOMPARE(log.records().filter(QRegularExpression("^warning: ")).size(), watcher_refused ? 1 : 0);
}

// A load on the node that the node refuses says once what failed, then why;
// the table is untouched.
void TestSqlNode::node_load_failure_says_what_failed_once()
{
    REQUIRE_SERVERS();
    exec_direct(LVXConn::POSTGRESQL, VICTIM);
    const auto conf = conf_of(LVXConn::POSTGRESQL, QStringLiteral("SELECT * FROM victim; DELETE FROM victim"));
    WorksheetManager wsm(_node, _cloud);
    const OPResult r = wsm.load(conf, EngConf::create(LVXEng::PANDAS));
    QVERIFY(r.error);
    const QString what = QStringLiteral("Could not load %1").arg(conf->friendly_long_desc());
    QVERIFY2(r.msg.startsWith(what + QStringLiteral(": ")), qPrintable(r.msg));
    QCOMPARE(r.msg.count(what), 1);
    QCOMPARE(exec_direct(LVXConn::POSTGRESQL, {QStringLiteral("SELECT count(*) FROM victim")}).toInt(), 3);
    wsm.end_node_worker();
}

void TestSqlNode::server_functions_acting_outside_a_read_do_not_run_data()
{
    QTest::addColumn<QString>("sql"); // {conn}: a dblink connection string; {lo}, {pid}; %1: a folder
    QTest::addColumn<bool>("plain_role");
    const QString exec = QStringLiteral("dblink_exec({conn}, 'DELETE FROM victim')");
    QTest::newRow("dblink_exec") << "SELECT " + exec << false;
    QTest::newRow("dblink_exec, not a superuser") << "SELECT " + exec << true;
    QTest::newRow("dblink returning") << "SELECT * FROM dblink({conn}, 'DELETE FROM victim RETURNING n') AS t(n integer)"
                                      << false;
    QTest::newRow("dblink_exec qualified and quoted")
        << "SELECT \"public\".\"dblink_exec\"({conn}, 'DELETE FROM victim') AS done" << false;
    QTest::newRow("dblink_exec behind an operator") << "SELECT {conn} ### 'DELETE FROM victim'" << false;
    QTest::newRow("dblink_exec behind an aggregate")
        << "SELECT lvx_exec_agg(q) FROM (VALUES ('DELETE FROM victim')) v(q)" << false;
    QTest::newRow("dblink_exec in a view") << "SELECT * FROM lvx_exec_view" << false;
    QTest::newRow("dblink_exec under EXPLAIN ANALYZE") << "EXPLAIN ANALYZE SELECT " + exec << false;
    QTest::newRow("replication slot") << "SELECT pg_create_physical_replication_slot('lvx_read_slot')" << false;
    QTest::newRow("large object export") << "SELECT lo_export({lo}, '%1/exported.bin')" << false;
    QTest::newRow("another session ended") << "SELECT pg_terminate_backend({pid})" << false;
}

// A PostgreSQL read never runs a server function that acts outside its
// read-only transaction, however the statement reaches it (qualified,
// through an operator, an aggregate, a view or a statement that runs
// another), whatever the role: the table
// keeps its rows, no replication slot or file appears and the other session
// lives on. A query that reads still does.
void TestSqlNode::server_functions_acting_outside_a_read_do_not_run()
{
    QFETCH(QString, sql);
    QFETCH(bool, plain_role);
    REQUIRE_SERVERS();
    const LVXConn pg = LVXConn::POSTGRESQL;
    // dblink's sessions log in as a role that may delete the table's rows:
    // the read's own transaction is what must not let it.
    const QString conn = QStringLiteral("'host=127.0.0.1 port=%1 dbname=lvxtest user=lvx_plain password=plain-pw'")
                             .arg(_db.pg_port);
    QStringList setup = VICTIM;
    setup << QStringLiteral("CREATE EXTENSION IF NOT EXISTS dblink")
          << QStringLiteral("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots")
          << QStringLiteral("DROP OPERATOR IF EXISTS ### (text, text)")
          << QStringLiteral("CREATE OPERATOR ### (FUNCTION = dblink_exec, LEFTARG = text, RIGHTARG = text)")
          << QStringLiteral("DROP AGGREGATE IF EXISTS lvx_exec_agg(text)")
          << QStringLiteral("CREATE AGGREGATE lvx_exec_agg(text) (SFUNC = dblink_exec, STYPE = text, INITCOND = %1)")
                 .arg(conn)
          << QStringLiteral("CREATE OR REPLACE VIEW lvx_exec_view AS SELECT dblink_exec(%1, 'DELETE FROM victim') AS r")
                 .arg(conn)
          << QStringLiteral("DO $$ BEGIN CREATE ROLE lvx_plain LOGIN PASSWORD 'plain-pw'; "
                            "EXCEPTION WHEN duplicate_object THEN NULL; END $$")
          << QStringLiteral("GRANT SELECT, DELETE ON victim TO lvx_plain")
          << QStringLiteral("SELECT lo_from_bytea(0, 'kept inside')");
    const QString lo = exec_direct(pg, setup).toString();
    QVERIFY(!lo.isEmpty());
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7777))); // the server's account writes here

    // Another session, which the read must leave alone.
    const QString other_name = QStringLiteral("other_session");
    auto close_other = qScopeGuard([&] { QSqlDatabase::removeDatabase(other_name); });
    QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), other_name);
    other.setHostName(QStringLiteral("127.0.0.1"));
    other.setPort(_db.pg_port);
    other.setDatabaseName(QStringLiteral("lvxtest"));
    other.setUserName(_db.user);
    other.setPassword(_db.password);
    QVERIFY(other.open());
    QString pid;
    {
        QSqlQuery q(other);
        QVERIFY(q.exec(QStringLiteral("SELECT pg_backend_pid()")) && q.next());
        pid = q.value(0).toString();
    }

    RelationalConnConfPtr conf = conf_of(pg);
    if (plain_role) {
        conf = ConnConfClass::of(pg)(false, QString(),
                                     {{"host", "127.0.0.1"}, {"port", QString::number(_db.pg_port)},
                                      {"database", "lvxtest"}, {"user", "lvx_plain"}, {"password", "plain-pw"}});
    }
    conf->sql_query = QString(sql).replace(QLatin1String("{conn}"), conn)
                          .replace(QLatin1String("{lo}"), lo)
                          .replace(QLatin1String("{pid}"), pid)
                          .replace(QLatin1String("%1"), dir.path());
    QVERIFY_EXCEPTION_THROWN(RelationalClient::read_query(*conf), UserError);

    QCOMPARE(exec_direct(pg, {QStringLiteral("SELECT count(*) FROM victim")}).toInt(), 3);
    QCOMPARE(exec_direct(pg, {QStringLiteral("SELECT count(*) FROM pg_replication_slots")}).toInt(), 0);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
    {
        QSqlQuery q(other);
        QVERIFY2(q.exec(QStringLiteral("SELECT 1")), "the other session was ended");
    }
    other.close();

    conf->sql_query = QStringLiteral("SELECT n, upper('x') AS x FROM victim WHERE n <> 0 ORDER BY n");
    QCOMPARE(RelationalClient::read_query(*conf).df->row_count(), int64_t(3));
}
