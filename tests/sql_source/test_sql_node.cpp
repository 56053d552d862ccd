// Databases and search services through a local test node: queries read into
// a worksheet with their types, connection tests (success, wrong password,
// unreachable server), saving a worksheet to a new table and reading it
// back, previews, kinds without a driver, validation, and secrets that never
// reach a log. PostgreSQL and MariaDB are throw-away servers on loopback.
#include "SqlNodeTest.h"
#include "../core/PandasOracle.h"

using namespace sql_node_test;

namespace {

// A search service's SQL endpoint on loopback: answers "/" and "/_sql" (two
// pages joined by a cursor), and refuses any user but "elastic".
class FakeSearchService : public QTcpServer {
public:
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The port is
    // known only afterwards, through serverPort(), and the test checks isListening() before it
    // builds the address.
    FakeSearchService() { listen(QHostAddress::LocalHost, 0); }
    // Holds only the query texts that opened a first page: requests for "/", for a further page
    // and for a cursor's close are answered before the append. So last() is the newest query as
    // the client sent it, whatever else it asked for in between.
    QStringList queries;

protected:
    // Taking the descriptor here puts each socket straight into this object's own handling, with
    // no queue of pending connections. The sockets are served by the event loop of the server's
    // thread, which is also the test's thread, so a client called from there must let events run
    // while it waits.
    void incomingConnection(qintptr fd) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(fd);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            // TCP may deliver a request in pieces, so the bytes gather per socket until the
            // request is whole. With a head of 100 bytes and a content length of 30, nothing is
            // answered before 134 bytes are there: head, the 4 bytes of the blank line, body.
            QByteArray& buf = _buffers[socket];
            buf += socket->readAll();
            const int head_end = buf.indexOf("\r\n\r\n");
            if (head_end < 0)
                return;
            const QByteArray head = buf.left(head_end);
            // Stays 0 for a request without a Content-Length header, which is then complete as
            // soon as its head is. The name is matched in lower case because header names have no
            // fixed case; 15 is the length of "content-length:", and trimmed() also takes off the
            // carriage return that split('\n') leaves.
            int length = 0;
            for (const QByteArray& line : head.split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toInt();
            if (buf.size() < head_end + 4 + length)
                return;
            const QByteArray body = buf.mid(head_end + 4, length);
            buf.clear();
            socket->write(answer(head, body));
            // One request per connection, as the reply's "Connection: close" announces.
            // disconnectFromHost() lets the bytes just written go out first, where an abort would
            // drop them.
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
        // Comes before any look at the path, so "/" needs the login as well: that is what lets a
        // connection test with a wrong password end in a 401. The whole Basic value is compared,
        // so the right user with another password is refused too.
        if (!head.contains("Authorization: Basic " + QByteArray("elastic:pw").toBase64()))
            return reply(401, R"({"error":{"reason":"unable to authenticate"}})");
        // The second word of the request line, such as "/_sql" in "POST /_sql HTTP/1.1". Only "/"
        // and the close path are compared exactly; other paths, with or without a query string, go
        // on to be answered as SQL.
        const QByteArray path = head.split(' ').value(1);
        if (path == "/")
            return reply(200, R"({"version":{"number":"8.11.0"}})");
        const QJsonObject req = QJsonDocument::fromJson(body).object();
        if (path == "/_sql/close")
            return reply(200, R"({"succeeded":true})");
        // A further page carries rows only. Its columns are those of the first page, and having no
        // cursor of its own marks it as the last. This check must precede the append to `queries`,
        // since such a request holds no query text.
        if (req.contains("cursor"))
            return reply(200, R"({"rows":[[3,null,"c",null]]})");
        queries << req.value("query").toString();
        if (queries.last().contains("missing"))
            return reply(400, R"({"error":{"reason":"Unknown index [missing]"}})");
        // The first page holds two rows and a cursor, so a client that ignores the cursor ends
        // with two rows instead of three. Nulls are spread over both pages and over the double and
        // datetime columns, while the long column has none and can stay an integer.
        return reply(200, R"({"columns":[{"name":"n","type":"long"},{"name":"x","type":"double"},)"
                          R"({"name":"s","type":"keyword"},{"name":"t","type":"datetime"}],)"
                          R"("rows":[[1,1.5,"a","2024-03-05T14:07:09.000Z"],[2,2.0,"b",null]],"cursor":"c1"})");
    }
    std::map<QTcpSocket*, QByteArray> _buffers;
};

} // namespace

void TestSqlNode::initTestCase()
{
    // Must come first: the SQLite file below goes into the folder of the node started here.
    QVERIFY(start_local_node());

    // An SQLite file in the node's folder.
    {
        // The inner block makes the connection and its query go out of scope before
        // removeDatabase(). Qt warns about a connection still in use, and its queries stop
        // working, when a handle outlives the removal. The other helpers here use blocks for the
        // same reason.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("seed_sqlite"));
        db.setDatabaseName(_home.filePath(QStringLiteral("people.db")));
        QVERIFY(db.open());
        QSqlQuery q(db);
        // The same three rows as seed() writes to the servers, and what PEOPLE lists. The second
        // and third rows put a null in each column but id, and qty 0 beside a null amount shows
        // that zero and null are kept apart.
        QVERIFY(q.exec("CREATE TABLE people (id INTEGER, qty INTEGER, amount REAL, name TEXT, born DATE)"));
        QVERIFY(q.exec("INSERT INTO people VALUES (1, 7, 10.5, 'Ann', '2020-01-02'), (2, NULL, -3.25, 'Bo', "
                       "'1999-12-31'), (3, 0, NULL, NULL, NULL)"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("seed_sqlite"));

    // Without CI a failed start does not end the run here, because the SQLite and search service
    // tests need no server. Each test that does need one meets REQUIRE_SERVERS() and skips or
    // fails there.
    if (_db.start()) {
        QVERIFY2(seed(QStringLiteral("QPSQL"), _db.pg_port), "seeding PostgreSQL");
        QVERIFY2(seed(QStringLiteral("QMYSQL"), _db.my_port), "seeding MariaDB");
    } else if (qEnvironmentVariable("CI") == QLatin1String("true")) {
        QFAIL(qPrintable("the test database servers could not be started: " + _db.error));
    }
}

void TestSqlNode::cleanupTestCase()
{
    // The fixture lets go of its worker connection before the node behind it is stopped.
    _client.reset();
    stop_local_node();
}

bool TestSqlNode::seed(const QString& driver, int port)
{
    // Stays false when the connection cannot be opened. The database's own message goes out as a
    // warning, since the caller's QVERIFY2 only knows which server was being seeded.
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
            // The one difference between the two servers' tables is the type of the name column.
            // DECIMAL(10,2) is used on both and must read as float64, so 10.50 comes back as 10.5.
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
    // The class object builds the settings. Its first argument says whether unfinished values are
    // accepted: with false, values that do not validate throw UserError, as validation() checks.
    // The default case has no values to give and therefore passes true.
    const ConnConfClass cls = ConnConfClass::of(kind);
    switch (kind) {
    case LVXConn::POSTGRESQL:
    case LVXConn::MYSQL: {
        const int port = kind == LVXConn::POSTGRESQL ? _db.pg_port : _db.my_port;
        return cls(false, sql,
                   {{"host", "127.0.0.1"}, {"port", QString::number(port)}, {"database", "lvxtest"},
                    {"user", _db.user}, {"password", _db.password}});
    }
    // The path as the node sees it: /home/ubuntu stands for the folder _home on this machine,
    // where initTestCase() wrote people.db.
    case LVXConn::SQLITE: return cls(false, sql, {{"db_path", "/home/ubuntu/people.db"}});
    default: return cls(true, sql);
    }
}

WebSocketClientPtr TestSqlNode::worker()
{
    // One worker serves the tests until its connection is gone, and then the next call makes a new
    // one. Sharing matters within a test: a load and the export or get_df after it must reach the
    // same worker, because the worksheet lives there. A failed creation is only a warning here.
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
    // Loading fills the worksheet on the node, and a second request fetches its cells. When the
    // load is refused, `*df` is left as it was, so a caller that wants to know the worksheet's
    // state after a failure has to ask the node again.
    OPResult op = NodeWorksheet::load_on_node(*_api, worker(), conf, nullptr);
    if (!op.success)
        return op;
    const GetDFResult got = _api->get_df(GetDFRequest(), worker());
    *df = got.df;
    return got.op_result;
}

OPResult TestSqlNode::save_worksheet_to(LVXConn kind, const QString& table)
{
    // The target is a fresh configuration with no query: what gets exported is the worksheet that
    // the last successful load() left on the worker, so a load must come before this.
    auto target = conf_of(kind);
    target->target_table_name = table;
    ExportDataRequest save;
    save.conn_conf = target;
    return _api->get_op_result(save, worker());
}

QSqlDatabase TestSqlNode::open_pg_session(const QString& name) const
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(QStringLiteral("127.0.0.1"));
    db.setPort(_db.pg_port);
    db.setDatabaseName(QStringLiteral("lvxtest"));
    db.setUserName(_db.user);
    db.setPassword(_db.password);
    // The result is not reported here; the caller asks the returned handle. That handle shares the
    // named connection, so it and any query on it must be gone before the caller removes the name.
    db.open();
    return db;
}

QVariant TestSqlNode::exec_direct(LVXConn kind, const QStringList& statements, const QString& sqlite)
{
    // Stays an invalid QVariant when the connection does not open, when the last statement gives
    // no rows or when it is not a select. Its toInt() is then 0 and its toString() empty.
    QVariant out;
    const QString name = QStringLiteral("direct");
    {
        // Kinds other than SQLite and MYSQL go to the PostgreSQL server.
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
            // A failing statement is logged and the next one still runs, unlike in run_sql(),
            // which stops at the first failure and returns false. The one query object is reused,
            // so after the loop it holds the last statement's result.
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
    // The table has three rows, so a size of 2 must cut one off: ids 1 and 2 remain, below the
    // lines with the column's name and type.
    top->sampling_method = QStringLiteral("Top");
    top->sample_size = 2;
    QVERIFY(load(top, &df).success);
    QCOMPARE(all_cells(df), QStringList({"id", "int64", "1", "2"}));

    // A query the server refuses: its message, and the worksheet kept.
    const OPResult bad = load(conf_of(kind, QStringLiteral("select * from no_such_table")), &df);
    QVERIFY(!bad.success);
    QVERIFY2(bad.msgs().contains(QStringLiteral("no_such_table")), qPrintable(bad.msgs()));
    // Asked from the node anew, since load() does not touch `df` when it fails and comparing that
    // would prove nothing. The cells must still be those of the "Top" load above.
    QCOMPARE(all_cells(_api->get_df(GetDFRequest(), worker()).df), QStringList({"id", "int64", "1", "2"}));
}

void TestSqlNode::connection_test_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::addColumn<QString>("change"); // "", "password", "port"
    QTest::addColumn<QString>("expected"); // "" = success, else part of the message
    // The second name is MySQL although the server is MariaDB: the messages name the connection
    // kind, and the expected texts are built from this name.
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
    // A port that was free a moment ago, so nothing should be listening and the connection is
    // refused at once instead of running into a timeout.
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
    // After the common start the message carries the driver's own words, which differ: MariaDB
    // says that access was denied, PostgreSQL that the password authentication failed. Either word
    // shows that the reason got through.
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
    // The name is handed over bare, without quoting. It contains the very character its database
    // quotes identifiers with, so an export that pasted it between quotes unchanged would end the
    // identifier early.
    auto target = conf_of(kind);
    target->target_table_name = table;
    ExportDataRequest save;
    save.conn_conf = target;
    OPResult op = _api->get_op_result(save, worker());
    QVERIFY2(op.success, qPrintable(op.msgs()));

    // The read-back can find the table only if the export created it under exactly this name, so
    // the comparison below checks the quoting of both sides along with the rows.
    const QString quoted = RelationalClient::quote_identifier(kind, table);
    DataFramePtr back;
    QVERIFY(load(conf_of(kind, QStringLiteral("select * from %1 order by id").arg(quoted)), &back).success);
    QCOMPARE(all_cells(back), people_of(kind));

    // The table exists now: a second save is refused and changes nothing.
    op = _api->get_op_result(save, worker());
    QVERIFY(!op.success);
    QVERIFY2(op.msg.contains(QStringLiteral("Could not create the table")), qPrintable(op.msg));
    // A refused save that had still appended its rows would give 6 here instead of 3.
    QVERIFY(load(conf_of(kind, QStringLiteral("select count(*) as n from %1").arg(quoted)), &back).success);
    QCOMPARE(back->cell_text(0, 0), QStringLiteral("3"));
}

void TestSqlNode::preview_of_a_query_data()
{
    QTest::addColumn<int>("sample_size");
    QTest::addColumn<QString>("csv");
    QTest::addColumn<int>("total_rows"); // -1: the answer gives no figures
    // The table has three rows. A size of 2 cuts the preview, so the true total is unknown and the
    // figures must be absent; a size of 1000 reads to the end and may state 3. The null name of
    // the last row is written as an empty field.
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
    // A response of another type, or none, gives a null pointer here and fails the next check, so
    // the fields below are read only from a real preview answer.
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
    // The rows rest on these drivers being absent from the machine that runs the test. Where one
    // is installed, its row stops here.
    QVERIFY(!RelationalClient::driver_available(kind));
    // A complete form is valid; the node answers that there is no driver.
    ConnFieldValues values;
    // Gives every field the kind lists a value, so building the settings with false does not throw
    // and the request gets as far as the node. Only the port needs a real number from 1 to 65535;
    // "x" does for the others.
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
    // The load may put its own words around the reason, so the text is searched for there, while
    // the connection test must answer with exactly this sentence.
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
    // A complete set for a server kind. The rows below each leave out or spoil one value: blanks
    // alone count as no value, a missing port is accepted for MYSQL, and a port must be digits
    // only and at most 65535, so 70000 fails.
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
    // Built as unfinished, so wrong values are taken in and validate(false) can name the field and
    // the reason. A complete form gives two empty texts. The same pairs built with false must
    // throw wherever an error was reported.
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
    // A true copy of a database that loads from inside the folder, so the refusals below come from
    // where the file lies and not from what it holds.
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
    // SQLite by default creates a missing file when it opens one, so an error message alone would
    // not show that the path was checked before opening.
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
    // The reader returns the general type, hence the casts below. The table name and the query are
    // compared on their own as well, so the test does not depend on which fields the equality
    // covers.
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
    // Only the ends of the query are trimmed. The double blank and the line break inside it must
    // arrive unchanged, as they could be part of a quoted text in another query.
    QCOMPARE(service.queries.last(), conf->sql_query.trimmed());
    QCOMPARE(all_cells(read.df), QStringList({"n|x|s|t", "int64|float64|object|datetime64[ns]",
                                              "1|1.5|a|2024-03-05 14:07:09", "2|2.0|b|", "3||c|"}));
    // The total is known because both pages were read: two rows, then one. In the read below, the
    // limit of 1 lies under the first page's two rows, so reading stops early and no total is
    // given.
    QCOMPARE(read.total_rows, std::optional<int64_t>(3));
    // A row limit stops at the first page.
    read = RelationalClient::read_query(*conf, 1);
    QCOMPARE(read.df->row_count(), int64_t(1));
    QVERIFY(!read.total_rows);

    conf->sql_query = QStringLiteral("SELECT * FROM missing");
    QVERIFY_EXCEPTION_THROWN(RelationalClient::read_query(*conf), UserError);
    // The user stays "elastic", so it is the password alone that brings the 401.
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
    // Nothing should listen on the chosen port, so this test and the load must fail, which sends
    // the settings through the error paths where a message could quote them. The preview's outcome
    // does not matter, only what it leaves on disk.
    QVERIFY(!_api->get_op_result(request, worker()).success);
    DataFramePtr df;
    QVERIFY(!load(conf, &df).success);
    PreviewRequest preview;
    preview.conn_conf = conf;
    _api->get_response(preview, worker());
    // The worker is told to end before the files are searched. With _client empty, the next
    // worker() call makes a new one for the tests that follow.
    _api->kill_worker(_node, _client->worker_id());
    _client.reset();

    QStringList checked;
    for (const QString& root : {CoreDef::engine_dir(), _home.path()}) {
        // Hidden files have to be asked for, since the iterator leaves them out by default. Both
        // sides are searched: the workbench's own folder and the node's home. Files that cannot be
        // opened are passed over and not counted as checked.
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
    // Without a log among the files read, the search above would pass while having looked at
    // nothing that matters.
    QVERIFY2(std::any_of(checked.begin(), checked.end(), [](const QString& p) { return p.endsWith(".log"); }),
             qPrintable(checked.join(", ")));
}

bool TestSqlNode::run_sql(LVXConn kind, const QStringList& statements)
{
    const QString driver = kind == LVXConn::MYSQL ? QStringLiteral("QMYSQL") : QStringLiteral("QPSQL");
    // Becomes the result of open(), and then guards each statement: after the first failure the
    // rest are not run, so a test never goes on with half of its tables set up.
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
    // The first value is 615 below 2^64: read as signed it would become -615, and a double would
    // round it to 2^64. The second is 2^63, the first value past the signed range; a double holds
    // it exactly, so only the first one shows rounding. The null must not turn the column into
    // floats.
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

    // Exports the worksheet of the load above. The read_query() call in between ran in this
    // process and did not go through the worker.
    const OPResult saved = save_worksheet_to(kind, QStringLiteral("big_copy"));
    QVERIFY2(saved.success, qPrintable(saved.msgs()));
    DataFramePtr back;
    QVERIFY(load(conf_of(kind, QStringLiteral("select n, id from big_copy order by n")), &back).success);
    QCOMPARE(all_cells(back), expected);
}

// A PostgreSQL table's numeric(12,2), date, timestamptz and timestamp columns,
// loaded into a worksheet and exported to a new table: the new table's columns
// have the same types, and its rows the same values (the zoned times the same
// instants).
void TestSqlNode::export_keeps_the_source_sql_types()
{
    REQUIRE_SERVERS();
    const LVXConn pg = LVXConn::POSTGRESQL;
    // The zoned times use offsets that differ from each other: 10:30 at +02 is 08:30 UTC, and
    // 23:59:59.5 at -05 falls on the next day in UTC. Losing the offset would therefore shift the
    // instants. The halves and quarters of a second show that fractions survive, and the third row
    // has nulls in all columns but id.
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

    // Joins the columns into one text in table order. For types without a precision, the bracket
    // part is null as a whole, because joining with null gives null, and coalesce makes it empty:
    // "day date", but "price numeric(12,2)".
    const QString types = QStringLiteral(
        "SELECT string_agg(column_name || ' ' || data_type || coalesce('(' || numeric_precision || ',' || "
        "numeric_scale || ')', ''), ', ' ORDER BY ordinal_position) FROM information_schema.columns "
        "WHERE table_name = '%1'");
    // Checked against a written-out text before the copy is compared with it. Otherwise two empty
    // answers would count as equal types.
    const QString source_types = exec_direct(pg, {types.arg(QStringLiteral("typed"))}).toString();
    QCOMPARE(source_types, QStringLiteral("id bigint(64,0), price numeric(12,2), day date, "
                                          "at_zone timestamp with time zone, at_local timestamp without time zone"));
    QCOMPARE(exec_direct(pg, {types.arg(QStringLiteral("typed_copy"))}).toString(), source_types);
    // Equal rows both ways, nulls included.
    for (const char* sql : {"SELECT count(*) FROM (SELECT * FROM typed EXCEPT SELECT * FROM typed_copy) d",
                            "SELECT count(*) FROM (SELECT * FROM typed_copy EXCEPT SELECT * FROM typed) d"})
        QCOMPARE(exec_direct(pg, {QString::fromLatin1(sql)}).toInt(), 0);
    // EXCEPT compares distinct rows, so rows saved twice would leave both differences at 0. The
    // count rules that out, and an empty or missing copy too.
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
// node: an object column of its ISO dates (as pandas' read_sql_query gives
// date objects), its date kept as the column's type, so a table saved from
// the worksheet has a DATE column with the same days.
void TestSqlNode::date_column_is_a_date_in_both_databases()
{
    QFETCH(LVXConn, kind);
    REQUIRE_SERVERS();
    const QString sql = QStringLiteral("select id, born from people order by id");
    const QStringList cells = {"id|born", "int64|object", "1|2020-01-02", "2|1999-12-31", "3|"};
    const RelationalRead here = RelationalClient::read_query(*conf_of(kind, sql));
    QCOMPARE(all_cells(here.df), cells);
    // The frame holds the dates as objects, which does not tell a date from a text. The source
    // type kept beside the frame is what lets a later export create a DATE column.
    QCOMPARE(here.source_types.value(QStringLiteral("born")).kind, SqlSourceType::Kind::DATE);
    // pandas' read_sql_query of the same query: the same cells and types.
    if (oracle::available()) {
        const bool my = kind == LVXConn::MYSQL;
        // The connection values and the query travel as arguments and not inside the Python text,
        // so the quote and braces in the password need no escaping. Only the keyword for the
        // database name differs between the two Python drivers and is filled in for %1.
        const QJsonObject theirs = oracle::frame(
            QStringLiteral("pd.read_sql_query(sys.argv[5], __import__(sys.argv[1]).connect(host='127.0.0.1', "
                           "port=int(sys.argv[2]), user=sys.argv[3], password=sys.argv[4], %1='lvxtest'))")
                .arg(my ? "database" : "dbname"),
            {my ? "pymysql" : "psycopg2", QString::number(my ? _db.my_port : _db.pg_port), _db.user, _db.password,
             sql});
        oracle::compare(here.df, theirs);
    }
    QVERIFY(!here.source_types.contains(QStringLiteral("id")));

    DataFramePtr df;
    const OPResult loaded = load(conf_of(kind, sql), &df);
    QVERIFY2(loaded.success, qPrintable(loaded.msgs()));
    QCOMPARE(all_cells(df), cells);
    // A save refuses a table that already exists, so an earlier copy has to go first.
    exec_direct(kind, {QStringLiteral("DROP TABLE IF EXISTS born_copy")});
    const OPResult saved = save_worksheet_to(kind, QStringLiteral("born_copy"));
    QVERIFY2(saved.success, qPrintable(saved.msgs()));
    QCOMPARE(exec_direct(kind, {QStringLiteral("SELECT data_type FROM information_schema.columns WHERE table_name = "
                                               "'born_copy' AND column_name = 'born'")})
                 .toString()
                 .toLower(),
             QStringLiteral("date"));
    // The database itself compares the days, with no conversion on this side. The third person has
    // no date, and null never equals null in a join, so 2 of the 3 rows match.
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
    // The test keeps numeric(12,2), which leaves ten digits before the point. -12.5 fits; 1.234
    // has a third decimal and 10000000000 has eleven whole digits, so both fall back to double
    // precision. A datetime fits a date only at midnight, as its time of day would be lost.
    const QString f = dtype::FLOAT64, t = dtype::DATETIME;
    QTest::newRow("numeric fits") << f << "-12.5" << int(K::NUMERIC) << "numeric";
    QTest::newRow("numeric, a digit past the scale") << f << "1.234" << int(K::NUMERIC) << "double precision";
    QTest::newRow("numeric, too many whole digits") << f << "10000000000" << int(K::NUMERIC) << "double precision";
    QTest::newRow("numeric for text") << dtype::OBJECT << "1.5" << int(K::NUMERIC) << "text";
    QTest::newRow("date fits") << t << "2024-02-29 00:00:00" << int(K::DATE) << "date";
    QTest::newRow("date as its ISO text fits") << dtype::OBJECT << "2024-02-29" << int(K::DATE) << "date";
    QTest::newRow("date for other text") << dtype::OBJECT << "29.02.2024" << int(K::DATE) << "text";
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
    // Text is the starting case, used as it is for object columns; the two branches below replace
    // it with a number or a timestamp, so that the frame holds a value of its declared type.
    CellValue cell{value};
    if (dtype == dtype::FLOAT64)
        cell = CellValue{value.toDouble()};
    else if (dtype == dtype::DATETIME) {
        // Only the hour of the time is passed on below, so a row's value has to fall on a full
        // hour.
        const QDateTime when = QDateTime::fromString(value, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        cell = CellValue{duck::Timestamp{timestamp_micros(when.date().year(), when.date().month(), when.date().day(),
                                                          when.time().hour())}};
    }
    // The second row is a null: it must not stop the kept type from being used, and it must stay
    // null, which the count of 1 at the end confirms.
    const DataFramePtr df = DataFrame::from_rows({"v"}, {dtype}, {{cell}, {CellValue{}}});
    SqlSourceType t;
    // The kind travels through the test table as an int and is turned back here. Precision and
    // scale are set for each row, though the expected types show them mattering for the numeric
    // ones.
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

// A load on the node that the node refuses says once what failed, then why;
// the table is untouched.
void TestSqlNode::node_load_failure_says_what_failed_once()
{
    REQUIRE_SERVERS();
    exec_direct(LVXConn::POSTGRESQL, VICTIM);
    // The statement begins as a plain read and hides a DELETE behind the semicolon. Had the second
    // part run, the count at the end would be 0 instead of 3.
    const auto conf = conf_of(LVXConn::POSTGRESQL, QStringLiteral("SELECT * FROM victim; DELETE FROM victim"));
    WorksheetManager wsm(_node, _cloud);
    const OPResult r = wsm.load(conf, EngConf::create(LVXEng::PANDAS));
    QVERIFY(r.error);
    const QString what = QStringLiteral("Could not load %1").arg(conf->friendly_long_desc());
    QVERIFY2(r.msg.startsWith(what + QStringLiteral(": ")), qPrintable(r.msg));
    // Guards against two layers each adding the same opening, as in "Could not load X: Could not
    // load X: reason", which would count 2.
    QCOMPARE(r.msg.count(what), 1);
    QCOMPARE(exec_direct(LVXConn::POSTGRESQL, {QStringLiteral("SELECT count(*) FROM victim")}).toInt(), 3);
    // This manager loaded through its own path and not through worker(), so the worker it used is
    // ended here.
    wsm.end_node_worker();
}

// Runs the tests with a QCoreApplication, so no display is needed, while the event loop that the
// sockets and processes rely on is available.
QTEST_GUILESS_MAIN(TestSqlNode)
