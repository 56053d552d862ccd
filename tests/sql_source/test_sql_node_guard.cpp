// What a read may run: statements that write, hidden statements and file
// writes, procedures and server functions that act outside a read are
// refused before they run, judged by the server's catalog; ordinary reads
// run.
#include "SqlNodeTest.h"

#include <QRandomGenerator>

using namespace sql_node_test;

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
    QTest::newRow("PostgreSQL text its grammar cannot read") << pg << "SELECT 1 +" << int(V::REFUSED) << "syntax error";
    QTest::newRow("PostgreSQL copy") << pg << "COPY victim TO STDOUT" << int(V::NO_ROWS) << "";
    QTest::newRow("PostgreSQL do") << pg << "DO $$ BEGIN END $$" << int(V::NO_ROWS) << "";
    // A function that a read does not run is named once, whatever its
    // overloads.
    QTest::newRow("PostgreSQL statistics reset") << pg << "SELECT pg_stat_reset()" << int(V::OUTSIDE)
                                                 << "pg_stat_reset";
    QTest::newRow("PostgreSQL ts_stat, of two overloads")
        << pg << "SELECT * FROM ts_stat('SELECT to_tsvector(''a'')', 'a')" << int(V::OUTSIDE) << "ts_stat";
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
// returns rows runs; several, bad SQL, a statement without rows or one that
// calls what a read does not run do not.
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
    if (verdict == int(read_statement::Checked::Verdict::OUTSIDE))
        QCOMPARE(checked.text, words);
    else if (!words.isEmpty())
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

void TestSqlNode::ordinary_postgresql_reads_run_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("rows");
    QTest::newRow("join") << "SELECT p.name, v.n FROM people p JOIN victim v ON v.n = p.id ORDER BY v.n" << 3;
    QTest::newRow("left join, using") << "SELECT * FROM people LEFT JOIN (SELECT n AS id FROM victim) v USING (id)"
                                      << 3;
    QTest::newRow("aggregates") << "SELECT count(*), sum(amount), avg(qty), max(born), string_agg(name, ',' ORDER BY "
                                   "id), array_agg(id), bool_and(id > 0) FROM people"
                                << 1;
    QTest::newRow("group by, having") << "SELECT qty IS NULL AS missing, count(*) FROM people GROUP BY 1 HAVING "
                                         "count(*) > 0"
                                      << 2;
    QTest::newRow("window functions")
        << "SELECT id, row_number() OVER (ORDER BY id), rank() OVER (ORDER BY qty), sum(amount) OVER (PARTITION BY "
           "qty IS NULL), lag(name) OVER w, first_value(id) OVER w FROM people WINDOW w AS (ORDER BY id)"
        << 3;
    QTest::newRow("clock") << "SELECT now(), current_date, current_timestamp, clock_timestamp(), timeofday(), "
                              "statement_timestamp(), age(now(), born) FROM people"
                           << 3;
    QTest::newRow("random") << "SELECT random(), gen_random_uuid(), floor(random() * 10)::int FROM "
                               "generate_series(1, 5)"
                            << 5;
    QTest::newRow("casts to dates") << "SELECT '2024-03-05'::date, CAST(born AS date), to_date('05.03.2024', "
                                       "'DD.MM.YYYY'), born::timestamp, date_trunc('month', born), "
                                       "extract(year FROM born), name::varchar(2) FROM people"
                                    << 3;
    QTest::newRow("view over a table") << "SELECT * FROM lvx_people_view ORDER BY id" << 3;
    QTest::newRow("generate_series") << "SELECT g, g * 2 FROM generate_series(1, 10) g" << 10;
    QTest::newRow("generate_series of dates")
        << "SELECT d::date FROM generate_series('2024-01-01'::timestamp, '2024-01-10', '1 day') d" << 10;
    QTest::newRow("string functions")
        << "SELECT lower(name), length(name), substring(name FROM 1 FOR 1), replace(name, 'A', 'a'), concat_ws('-', "
           "name, id), format('%s:%s', id, name), regexp_replace(name, '[aeiou]', '', 'g'), trim(both ' ' FROM ' x "
           "'), position('n' IN name), left(name, 2), split_part('a,b', ',', 2), md5(name), name || '!', name "
           "LIKE 'A%', name ~* '^b' FROM people"
        << 3;
    QTest::newRow("case, coalesce, nullif, distinct")
        << "SELECT DISTINCT CASE qty WHEN 0 THEN 'zero' ELSE 'some' END, COALESCE(name, '?'), NULLIF(qty, 0), name IS "
           "DISTINCT FROM 'Ann' FROM people"
        << 3;
    QTest::newRow("with, exists, in") << "WITH t AS (SELECT id FROM people WHERE id IN (1, 2)) SELECT * FROM t WHERE "
                                         "EXISTS (SELECT 1 FROM victim WHERE n = t.id) AND id BETWEEN 1 AND 9"
                                      << 2;
    QTest::newRow("json") << "SELECT json_build_object('id', id, 'name', name), to_jsonb(p), row_to_json(p) FROM "
                             "people p"
                          << 3;
    QTest::newRow("union, order, limit") << "SELECT n FROM victim UNION ALL SELECT id FROM people ORDER BY 1 LIMIT 4"
                                         << 4;
    QTest::newRow("quoted and qualified names") << "SELECT \"id\", \"P\".name FROM public.\"people\" \"P\"" << 3;
    QTest::newRow("a domain with a plain check") << "SELECT 5::lvx_positive AS x, '{1,2}'::lvx_positive[] AS y" << 1;
    QTest::newRow("table sample") << "SELECT * FROM people TABLESAMPLE SYSTEM (100)" << 3;
    QTest::newRow("sleep") << "SELECT pg_sleep(0), 1 AS x" << 1;
    QTest::newRow("sessions") << "SELECT datname, state FROM pg_stat_activity WHERE pid = pg_backend_pid()" << 1;
    QTest::newRow("locks") << "SELECT count(*) FROM pg_locks WHERE pid = pg_backend_pid()" << 1;
    QTest::newRow("sequences") << "SELECT count(*) FROM pg_sequences" << 1;
    QTest::newRow("position in the write-ahead log") << "SELECT pg_current_wal_lsn() AS lsn" << 1;
    QTest::newRow("the read's own transaction id") << "SELECT txid_current(), pg_current_xact_id()" << 1;
    QTest::newRow("sizes") << "SELECT pg_size_pretty(pg_total_relation_size('people')), pg_relation_size('people')"
                           << 1;
    QTest::newRow("information schema")
        << "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'people'" << 5;
    QTest::newRow("catalog") << "SELECT relname FROM pg_class WHERE relname = 'people' AND relkind = 'r'" << 1;
}

// What users read runs as before: joins, aggregates, window functions,
// clocks, random numbers, casts, views, series, string functions and the
// server's own views, each bringing its rows.
void TestSqlNode::ordinary_postgresql_reads_run()
{
    QFETCH(QString, sql);
    QFETCH(int, rows);
    REQUIRE_SERVERS();
    QStringList setup = VICTIM;
    setup << QStringLiteral(
        "CREATE OR REPLACE VIEW lvx_people_view AS SELECT id, upper(name) AS name, born FROM people")
          << QStringLiteral("DO $$ BEGIN CREATE DOMAIN lvx_positive AS integer CHECK (VALUE > 0); "
                            "EXCEPTION WHEN duplicate_object THEN NULL; END $$");
    exec_direct(LVXConn::POSTGRESQL, setup);
    const RelationalConnConfPtr conf = conf_of(LVXConn::POSTGRESQL, sql);
    try {
        QCOMPARE(RelationalClient::read_query(*conf).df->row_count(), int64_t(rows));
    } catch (const UserError& e) {
        QFAIL(e.what());
    }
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
    QTest::newRow("statistics reset") << "SELECT pg_stat_reset()" << false;
    // SQL given as text, planned when the function runs.
    QTest::newRow("query_to_xml deleting through dblink")
        << "SELECT query_to_xml($q$SELECT " + exec + "$q$, true, false, '')" << false;
    QTest::newRow("query_to_xml deleting through dblink, not a superuser")
        << "SELECT query_to_xml($q$SELECT " + exec + "$q$, true, false, '')" << true;
    QTest::newRow("query_to_xml making a replication slot")
        << "SELECT query_to_xml('SELECT pg_create_physical_replication_slot(''lvx_read_slot'')', true, false, '')"
        << false;
    QTest::newRow("query_to_xml ending another session")
        << "SELECT query_to_xml('SELECT pg_terminate_backend({pid})', true, false, '') AS x" << false;
    QTest::newRow("ts_stat ending another session")
        << "SELECT * FROM ts_stat('SELECT to_tsvector(pg_terminate_backend({pid})::text)')" << false;
    QTest::newRow("ts_rewrite with a query deleting through dblink")
        << "SELECT ts_rewrite('a'::tsquery, $q$SELECT 'a'::tsquery, 'b'::tsquery WHERE " + exec + " IS NOT NULL$q$)"
        << false;
    QTest::newRow("crosstab of an extension deleting through dblink")
        << "SELECT * FROM crosstab($q$SELECT 'r'::text, 'c'::text, " + exec + "$q$) AS t(r text, c text)" << false;
    QTest::newRow("table_to_xml of a view deleting through dblink")
        << "SELECT table_to_xml('lvx_exec_view', true, false, '')" << false;
    // A domain's CHECK constraint, run where a value is coerced to it.
    QTest::newRow("domain cast") << "SELECT 'DELETE FROM victim'::lvx_cmd AS x" << false;
    QTest::newRow("domain cast, not a superuser") << "SELECT 'DELETE FROM victim'::lvx_cmd AS x" << true;
    QTest::newRow("domain ending another session") << "SELECT {pid}::lvx_kill AS x" << false;
    QTest::newRow("domain cast written as a call") << "SELECT lvx_cmd('DELETE FROM victim') AS x" << false;
    QTest::newRow("domain array literal, checked when parsed")
        << "SELECT '{\"DELETE FROM victim\"}'::lvx_cmd[] AS x" << false;
    QTest::newRow("domain in a row literal") << "SELECT '(\"DELETE FROM victim\")'::lvx_cmd_row AS x" << false;
    QTest::newRow("domain in a column definition list")
        << "SELECT * FROM json_to_record('{\"c\": \"DELETE FROM victim\"}') AS t(c lvx_cmd)" << false;
    QTest::newRow("domain cast in a view") << "SELECT * FROM lvx_cmd_view" << false;
    QTest::newRow("domain named by number") << "SELECT domain_in('DELETE FROM victim', {cmd_type}, -1)" << false;
    QTest::newRow("array of a domain named by number")
        << "SELECT array_in('{\"DELETE FROM victim\"}', {cmd_type}, -1)" << false;
    QTest::newRow("domain over a domain") << "SELECT 'DELETE FROM victim'::lvx_cmd_again AS x" << false;
    QTest::newRow("domain named with unicode escapes") << "SELECT U&\"lvx\\005fcmd\"('DELETE FROM victim') AS x"
                                                       << false;
    QTest::newRow("range of a domain") << "SELECT '[DELETE FROM victim,z]'::lvx_cmd_range AS x" << false;
    QTest::newRow("domain in a view's column definition list") << "SELECT * FROM lvx_record_view" << false;
    QTest::newRow("column of domain arrays against a literal, checked when parsed")
        << "SELECT * FROM lvx_cmd_table WHERE c = '{\"DELETE FROM victim\"}'" << false;
    QTest::newRow("domain array argument of the user's function")
        << "SELECT lvx_cmd_count('{\"DELETE FROM victim\"}') AS x" << false;
    QTest::newRow("domain array with a quoted name") << "SELECT '{\"DELETE FROM victim\"}'::\"lvx_cmd\"[] AS x" << false;
    // PostgreSQL joins string pieces split by a line feed (E's escapes
    // apply to the next piece too), and a comment between them is blank:
    // what a lexer of its own takes for literals hides the domain.
    const QString continued = QStringLiteral(
        "SELECT E''\n'\\'' AS p, '\\' AS a, '{\"DELETE FROM victim\"}'::lvx_cmd[] AS b --'");
    QTest::newRow("domain hidden by an E string's continuation") << continued << false;
    QTest::newRow("domain hidden by an E string's continuation, not a superuser") << continued << true;
    QTest::newRow("domain hidden by a continuation across a comment")
        << "SELECT E'' -- '\n'\\'' AS p, '\\' AS a, '{\"DELETE FROM victim\"}'::lvx_cmd[] AS b --'" << true;
    // The domains of a function's OUT, INOUT, TABLE and VARIADIC columns:
    // a literal given where one of them is expected is read into it.
    QTest::newRow("domain of an OUT column, by COALESCE")
        << "SELECT COALESCE((lvx_out()).c, '{\"DELETE FROM victim\"}') AS x" << false;
    QTest::newRow("domain of an OUT column, by CASE")
        << "SELECT CASE WHEN true THEN '{\"DELETE FROM victim\"}' ELSE (lvx_out()).c END AS x" << true;
    QTest::newRow("domain of an OUT column, by array_cat")
        << "SELECT array_cat((lvx_out()).c, '{\"DELETE FROM victim\"}') AS x" << false;
    QTest::newRow("domain of a TABLE column")
        << "SELECT COALESCE((SELECT c FROM lvx_table()), '{\"DELETE FROM victim\"}') AS x" << false;
    QTest::newRow("domain of an INOUT column")
        << "SELECT COALESCE(lvx_inout(NULL), '{\"DELETE FROM victim\"}') AS x" << false;
    QTest::newRow("domain of a VARIADIC argument") << "SELECT lvx_variadic(VARIADIC '{\"DELETE FROM victim\"}') AS x"
                                                   << false;
    // A cast's function, which the plan shows as a cast: a restore point
    // written to the write-ahead log stays there.
    QTest::newRow("cast made of a function that acts outside") << "SELECT 'lvx_point'::varchar::pg_lsn AS x" << false;
    // Functions in C or internal that run the catalog's own code under a
    // name of their own, whatever they are marked.
    QTest::newRow("internal alias of pg_terminate_backend") << "SELECT lvx_term_alias({pid}, 0) AS x" << false;
    QTest::newRow("C alias of dblink_exec") << "SELECT lvx_exec_alias(" + exec.mid(12) + " AS x" << false;
    QTest::newRow("C alias of dblink_exec, not a superuser") << "SELECT lvx_exec_alias(" + exec.mid(12) + " AS x"
                                                              << true;
}

// A PostgreSQL read never runs a server function that acts outside its
// read-only transaction, however the statement reaches it (qualified,
// through an operator, an aggregate, a view, a statement that runs another,
// SQL given as text, a domain's CHECK constraint), whatever the role: the
// table keeps its rows, no replication slot or file appears, the other
// session lives on and the statistics are not reset. A query that reads
// still does.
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
          << QStringLiteral("CREATE EXTENSION IF NOT EXISTS tablefunc")
          << QStringLiteral("DROP TABLE IF EXISTS lvx_cmd_table")
          << QStringLiteral("DROP VIEW IF EXISTS lvx_cmd_view, lvx_record_view")
          << QStringLiteral("DROP TYPE IF EXISTS lvx_cmd_row, lvx_cmd_range")
          << QStringLiteral("DROP DOMAIN IF EXISTS lvx_cmd, lvx_kill CASCADE")
          << QStringLiteral("CREATE DOMAIN lvx_cmd AS text CHECK (dblink_exec(%1, VALUE) IS NOT NULL)").arg(conn)
          << QStringLiteral("CREATE DOMAIN lvx_kill AS integer CHECK (pg_terminate_backend(VALUE))")
          << QStringLiteral("CREATE TYPE lvx_cmd_row AS (c lvx_cmd)")
          << QStringLiteral("CREATE VIEW lvx_cmd_view AS SELECT 'DELETE FROM victim'::lvx_cmd AS x")
          << QStringLiteral("CREATE VIEW lvx_record_view AS SELECT * FROM json_to_record('{\"c\": \"DELETE FROM "
                            "victim\"}') AS t(c lvx_cmd)")
          << QStringLiteral("CREATE DOMAIN lvx_cmd_again AS lvx_cmd")
          << QStringLiteral("CREATE TYPE lvx_cmd_range AS RANGE (subtype = lvx_cmd)")
          << QStringLiteral("CREATE TABLE lvx_cmd_table (c lvx_cmd[])")
          << QStringLiteral("CREATE FUNCTION lvx_cmd_count(lvx_cmd[]) RETURNS integer LANGUAGE sql AS 'SELECT 1'")
          << QStringLiteral("DROP FUNCTION IF EXISTS lvx_out, lvx_table, lvx_inout, lvx_variadic")
          << QStringLiteral("CREATE FUNCTION lvx_out(OUT c lvx_cmd[], OUT d integer) LANGUAGE sql "
                            "AS 'SELECT NULL::lvx_cmd[], 1'")
          << QStringLiteral("CREATE FUNCTION lvx_table() RETURNS TABLE (c lvx_cmd[], d integer) LANGUAGE sql "
                            "AS 'SELECT NULL::lvx_cmd[], 1'")
          << QStringLiteral("CREATE FUNCTION lvx_inout(INOUT c lvx_cmd[]) LANGUAGE sql AS 'SELECT NULL::lvx_cmd[]'")
          << QStringLiteral("CREATE FUNCTION lvx_variadic(VARIADIC c lvx_cmd[]) RETURNS integer LANGUAGE sql "
                            "AS 'SELECT 1'")
          << QStringLiteral("CREATE EXTENSION IF NOT EXISTS pg_walinspect")
          << QStringLiteral("CREATE OR REPLACE FUNCTION lvx_term_alias(integer, bigint) RETURNS boolean IMMUTABLE "
                            "LANGUAGE internal AS 'pg_terminate_backend'")
          << QStringLiteral("CREATE OR REPLACE FUNCTION lvx_exec_alias(text, text) RETURNS text IMMUTABLE "
                            "LANGUAGE c AS '$libdir/dblink.so', 'dblink_exec'")
          << QStringLiteral("SELECT lo_from_bytea(0, 'kept inside')");
    // The cast is there for its own case only and no longer than the read:
    // through the casts of the types they reach, every other read would
    // reach it too.
    const QStringList drop_cast{QStringLiteral("DROP CAST IF EXISTS (varchar AS pg_lsn)")};
    exec_direct(pg, drop_cast);
    auto cast_dropped = qScopeGuard([&] { exec_direct(pg, drop_cast); });
    const QString lo = exec_direct(pg, setup).toString();
    QVERIFY(!lo.isEmpty());
    if (sql.contains(QLatin1String("::varchar::pg_lsn")))
        exec_direct(pg, {QStringLiteral("CREATE CAST (varchar AS pg_lsn) WITH FUNCTION pg_create_restore_point(text)")});
    const QString wal_before = exec_direct(pg, {QStringLiteral("SELECT pg_current_wal_lsn()::text")}).toString();
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7777))); // the server's account writes here

    // Another session, which the read must leave alone.
    const QString other_name = QStringLiteral("other_session");
    auto close_other = qScopeGuard([&] { QSqlDatabase::removeDatabase(other_name); });
    QSqlDatabase other = open_pg_session(other_name);
    QVERIFY(other.isOpen());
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
    const QString cmd_type = exec_direct(pg, {QStringLiteral("SELECT 'lvx_cmd'::regtype::oid")}).toString();
    const QStringList stats_reset{QStringLiteral(
        "SELECT COALESCE(stats_reset::text, 'never') FROM pg_stat_database WHERE datname = current_database()")};
    const QString stats_reset_before = exec_direct(pg, stats_reset).toString();
    QVERIFY(!stats_reset_before.isEmpty());
    conf->sql_query = QString(sql).replace(QLatin1String("{conn}"), conn)
                          .replace(QLatin1String("{lo}"), lo)
                          .replace(QLatin1String("{pid}"), pid)
                          .replace(QLatin1String("{cmd_type}"), cmd_type)
                          .replace(QLatin1String("%1"), dir.path());
    bool refused = false;
    try {
        RelationalClient::read_query(*conf);
    } catch (const UserError&) {
        refused = true;
    }
    exec_direct(pg, drop_cast);

    QCOMPARE(exec_direct(pg, {QStringLiteral("SELECT count(*) FROM victim")}).toInt(), 3);
    QCOMPARE(exec_direct(pg, stats_reset).toString(), stats_reset_before);
    QCOMPARE(exec_direct(pg, {QStringLiteral("SELECT count(*) FROM pg_replication_slots")}).toInt(), 0);
    QCOMPARE(exec_direct(pg, {QStringLiteral("SELECT count(*) FROM pg_get_wal_records_info('%1', pg_current_wal_lsn()) "
                                             "WHERE record_type = 'RESTORE_POINT'")
                                  .arg(wal_before)})
                 .toInt(),
             0);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
    {
        QSqlQuery q(other);
        QVERIFY2(q.exec(QStringLiteral("SELECT 1")), "the other session was ended");
    }
    other.close();
    QVERIFY2(refused, "the read ran");

    conf->sql_query = QStringLiteral("SELECT n, upper('x') AS x FROM victim WHERE n <> 0 ORDER BY n");
    QCOMPARE(RelationalClient::read_query(*conf).df->row_count(), int64_t(3));
}

namespace {

// Literals, comments and pieces of them in PostgreSQL's forms: escapes,
// continuations (across a line feed, a carriage return or a comment),
// dollar quotes, U& with and without UESCAPE, bit, hex and national
// strings, comments that cut an operator; some open or close what another
// piece starts.
const QStringList LITERAL_PIECES = {
    "''", "''''", "'\\'", "E'\\''", "E'\\\\'", "E''\n'\\''", "E'\\\\'\n'x'", "'\\'\n'\\'", "'a' -- x'\n'b'",
    "'a' --'\r'b'", "$$'$$", "$$\\$$", "$a$'$$'$a$", "U&'\\0027'", "U&'!0027' UESCAPE '!'", "U&'\\\\'", "B'01'",
    "X'2f'", "N'\\'", "e'\\x27'", "E'\\047'", "'/*'", "'--'", "'\"'", "/* ' */ ''", "/* /* ' */ */ ''", "-- '\n''",
    "E'\\\\''''", "'\\''", "E'\\'", "$a$", "/*", "/* ' /* */ ' */ ''", "1 +-- '\n2", "1 */* ' */2", "2 -/* ' */-1", "'a' ||/*'*/'b'",
};

// A name longer than the 63 bytes PostgreSQL keeps of one.
const QString LONG_DOMAIN = QStringLiteral("lvx_dom_") + QString(55, QLatin1Char('l'));

// What each generated statement may name: the objects of the schema
// lvx_names, named in every way the grammar allows.
QStringList name_references()
{
    return {"'{\"x\"}'::lvx_dom[]", "lvx_dom 'x'", "'1'::\"Lvx Dom\"", "U&\"lvx\\005fdom\" 'x'",
            "U&\"lvx!005fdom\" UESCAPE '!' 'x'", "'{x}'::U&\"lvx!005fdom\" UESCAPE '!'[]", "'x'::\"lvx\"\"dom\"",
            "lvx_fun(1)",
            "\"Lvx Fun\"(1)", "lvx_names.lvx_fun(2)", "(1 ### 2)", "(SELECT n FROM lvx_tab LIMIT 1)",
            "'x'::" + LONG_DOMAIN + "_past_the_end"};
}

const QStringList TAILS = {"", " --'", " /*'*/", " -- $$", "\n-- '"};

} // namespace

// The names PostgreSQL's grammar gives a statement are the ones the server
// itself resolves: for statements made of literal and comment pieces around
// names of every form, each type, function, relation and operator of the
// fixture schema that a view of the statement depends on (pg_depend) is
// among the statement's names. (The few the grammar cannot place, such as
// a string continued across a comment, are refused whole.)
void TestSqlNode::statement_names_are_the_servers()
{
    REQUIRE_SERVERS();
    const LVXConn pg = LVXConn::POSTGRESQL;
    exec_direct(pg, {QStringLiteral("DROP SCHEMA IF EXISTS lvx_names CASCADE"), QStringLiteral("CREATE SCHEMA lvx_names"),
                     QStringLiteral("CREATE TABLE lvx_names.lvx_tab (n integer)"),
                     QStringLiteral("CREATE DOMAIN lvx_names.lvx_dom AS text"),
                     QStringLiteral("CREATE DOMAIN lvx_names.\"Lvx Dom\" AS integer"),
                     QStringLiteral("CREATE DOMAIN lvx_names.\"lvx\"\"dom\" AS text"),
                     QStringLiteral("CREATE DOMAIN lvx_names.%1 AS text").arg(LONG_DOMAIN),
                     QStringLiteral("CREATE FUNCTION lvx_names.lvx_fun(integer) RETURNS integer LANGUAGE sql "
                                    "AS 'SELECT $1'"),
                     QStringLiteral("CREATE FUNCTION lvx_names.\"Lvx Fun\"(integer) RETURNS integer LANGUAGE sql "
                                    "AS 'SELECT $1'"),
                     QStringLiteral("CREATE FUNCTION lvx_names.lvx_add(integer, integer) RETURNS integer "
                                    "LANGUAGE sql AS 'SELECT $1 + $2'"),
                     QStringLiteral("CREATE OPERATOR lvx_names.### (FUNCTION = lvx_names.lvx_add, LEFTARG = integer, "
                                    "RIGHTARG = integer)")});

    // Every pair of pieces around a name, the name before, between or
    // after them; then longer runs of pieces and names drawn at random.
    const QStringList refs = name_references();
    QStringList statements;
    for (int i = 0; i < LITERAL_PIECES.size(); ++i) {
        for (int j = 0; j < LITERAL_PIECES.size(); ++j) {
            const QString l1 = LITERAL_PIECES[i] + QStringLiteral(" AS p");
            const QString l2 = LITERAL_PIECES[j] + QStringLiteral(" AS a");
            for (int at = 0; at < 3; ++at) {
                const QString ref = refs[(i * 7 + j + at) % refs.size()] + QStringLiteral(" AS b");
                const QStringList items = at == 0 ? QStringList{l1, l2, ref}
                                          : at == 1 ? QStringList{l1, ref, l2}
                                                    : QStringList{ref, l1, l2};
                statements << QStringLiteral("SELECT ") + items.join(QStringLiteral(", "))
                                  + TAILS[(i + 2 * j + at) % TAILS.size()];
            }
        }
    }
    QRandomGenerator random(93);
    for (int k = 0; k < 600; ++k) {
        QStringList items;
        const int n = 2 + int(random.bounded(4));
        for (int m = 0; m < n; ++m) {
            const bool name = random.bounded(3) == 0;
            const QString& piece = name ? refs[int(random.bounded(refs.size()))]
                                        : LITERAL_PIECES[int(random.bounded(LITERAL_PIECES.size()))];
            items << piece + QStringLiteral(" AS c%1").arg(m);
        }
        statements << QStringLiteral("SELECT ") + items.join(QStringLiteral(", ")) + TAILS[int(random.bounded(TAILS.size()))];
    }

    const QString connection = QStringLiteral("names_diff");
    auto removed = qScopeGuard([&] { QSqlDatabase::removeDatabase(connection); });
    QSqlDatabase db = open_pg_session(connection);
    QVERIFY(db.isOpen());
    QSqlQuery q(db);
    QVERIFY(q.exec(QStringLiteral("SET search_path = lvx_names, public")) && q.exec(QStringLiteral("BEGIN")));
    const QString depends = QStringLiteral(
        "SELECT CASE WHEN ty.oid IS NOT NULL THEN 't' WHEN p.oid IS NOT NULL THEN 'f' WHEN c.oid IS NOT NULL THEN 'r' "
        "ELSE 'o' END, COALESCE(el.typname, ty.typname, p.proname, c.relname, o.oprname) "
        "FROM pg_depend d JOIN pg_rewrite rw ON d.classid = 'pg_rewrite'::regclass AND d.objid = rw.oid "
        "LEFT JOIN pg_type ty ON d.refclassid = 'pg_type'::regclass AND ty.oid = d.refobjid "
        "LEFT JOIN pg_type el ON ty.typcategory = 'A' AND el.oid = ty.typelem "
        "LEFT JOIN pg_proc p ON d.refclassid = 'pg_proc'::regclass AND p.oid = d.refobjid "
        "LEFT JOIN pg_class c ON d.refclassid = 'pg_class'::regclass AND c.oid = d.refobjid "
        "LEFT JOIN pg_operator o ON d.refclassid = 'pg_operator'::regclass AND o.oid = d.refobjid "
        "WHERE rw.ev_class = 'lvx_names_view'::regclass AND d.refobjid <> rw.ev_class "
        "AND COALESCE(el.typnamespace, ty.typnamespace, p.pronamespace, c.relnamespace, o.oprnamespace) "
        "= 'lvx_names'::regnamespace");
    int read = 0;
    int unplaced = 0;
    QSet<QString> reported;
    QStringList failures;
    for (const QString& sql : statements) {
        QVERIFY(q.exec(QStringLiteral("SAVEPOINT one")));
        const bool server_reads = q.exec(QStringLiteral("CREATE TEMP VIEW lvx_names_view AS ") + sql);
        std::vector<std::pair<QString, QString>> named;
        if (server_reads) {
            QVERIFY2(q.exec(depends), qPrintable(q.lastError().text()));
            while (q.next())
                named.emplace_back(q.value(0).toString(), q.value(1).toString());
        }
        QVERIFY(q.exec(QStringLiteral("ROLLBACK TO SAVEPOINT one")));
        if (!server_reads)
            continue;
        ++read;
        const pg_grammar::Parsed ours = pg_grammar::names(sql);
        if (!ours.placed) {
            ++unplaced;
            continue;
        }
        for (const auto& [kind, name] : named) {
            reported << name;
            const QSet<QString>& among = kind == QLatin1String("f")   ? ours.names.calls
                                         : kind == QLatin1String("o") ? ours.names.operators
                                                                      : ours.names.words;
            if (!among.contains(name))
                failures << QStringLiteral("%1 %2 missed: %3").arg(kind, name, sql);
        }
    }
    QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 of %2 statements the server reads:\n%3")
                                                .arg(failures.size())
                                                .arg(read)
                                                .arg(failures.mid(0, 10).join(QLatin1Char('\n')))));
    // The generated statements reach every object of the fixture, in
    // hundreds of statements the server reads.
    QVERIFY2(read - unplaced >= 300, qPrintable(QStringLiteral("%1 read, %2 not placed").arg(read).arg(unplaced)));
    QCOMPARE(reported,
             (QSet<QString>{"lvx_tab", "lvx_dom", "Lvx Dom", "lvx\"dom", LONG_DOMAIN, "lvx_fun", "Lvx Fun", "###"}));
}

// PostgreSQL's grammar as a library reads strings with
// standard_conforming_strings on: a session that has it off reads the
// read's statement so too, in the read's transaction only, and outside a
// transaction it is refused.
void TestSqlNode::statements_are_read_with_conforming_strings()
{
    REQUIRE_SERVERS();
    const QString name = QStringLiteral("conforming");
    auto removed = qScopeGuard([&] { QSqlDatabase::removeDatabase(name); });
    QSqlDatabase db = open_pg_session(name);
    QVERIFY(db.isOpen());
    QSqlQuery q(db);
    QVERIFY(q.exec(QStringLiteral("SET standard_conforming_strings = off")));
    const QString sql = QStringLiteral("SELECT '\\' AS x");

    read_statement::Checked checked = read_statement::check(db, LVXConn::POSTGRESQL, sql);
    QCOMPARE(int(checked.verdict), int(read_statement::Checked::Verdict::REFUSED));
    QVERIFY2(checked.text.contains(QLatin1String("standard_conforming_strings")), qPrintable(checked.text));

    QVERIFY(q.exec(QStringLiteral("START TRANSACTION READ ONLY")));
    checked = read_statement::check(db, LVXConn::POSTGRESQL, sql);
    QCOMPARE(int(checked.verdict), int(read_statement::Checked::Verdict::RUN));
    QVERIFY2(q.exec(checked.text) && q.next(), qPrintable(q.lastError().text()));
    QCOMPARE(q.value(0).toString(), QStringLiteral("\\"));
    QVERIFY(q.exec(QStringLiteral("ROLLBACK")));
    QVERIFY(q.exec(QStringLiteral("SHOW standard_conforming_strings")) && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("off"));
}
