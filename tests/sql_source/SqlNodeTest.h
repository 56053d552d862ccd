// The fixture of the database tests through a local test node: throw-away
// PostgreSQL and MariaDB servers, an SQLite file in the node's folder, the
// tables they are seeded with and a proxy that holds connections back. The
// tests are split by what they check: reads into worksheets, exports and
// types (test_sql_node.cpp), what a read may run (test_sql_node_guard.cpp),
// and reads stopped on the server (test_sql_node_stops.cpp).
#pragma once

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
#include "lumivorexcore/conn/PgGrammar.h"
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

namespace sql_node_test {


// What the fixture table reads as, in every database: a date as its ISO
// text, as pandas' read_sql_query gives dates (objects).
inline const QStringList PEOPLE = {
    "id|qty|amount|name|born",
    "int64|int64|float64|object|object",
    "1|7|10.5|Ann|2020-01-02",
    "2||-3.25|Bo|1999-12-31",
    "3|0|||",
};

// A table of three rows that a read must leave as it is.
inline const QStringList VICTIM = {"DROP TABLE IF EXISTS victim", "CREATE TABLE victim (n INTEGER)",
                            "INSERT INTO victim VALUES (1), (2), (3)"};

// SQLite has no date type: its dates stay the text they were written as,
// which is how the other databases' dates read.
inline QStringList people_of(LVXConn) { return PEOPLE; }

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

} // namespace sql_node_test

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
    void ordinary_postgresql_reads_run_data();
    void ordinary_postgresql_reads_run();
    void statement_names_are_the_servers();
    void statements_are_read_with_conforming_strings();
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
    // A session of the test user on the PostgreSQL test database, opened
    // (or not) under the connection name `name`, which the caller removes.
    QSqlDatabase open_pg_session(const QString& name) const;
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
