// Reads stopped on the server: a reader that ends, a read cancelled (also
// while it connects), a worksheet closed while it reads, and the watcher of
// MariaDB reads.
#include "SqlNodeTest.h"

using namespace sql_node_test;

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
