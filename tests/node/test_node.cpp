// The node agent on loopback, driven through the node client: tokens,
// workers, worksheets on the node, concurrency, dead workers, clean-up.
#include "Processes.h"
#include "FrameCells.h"
#include "LocalTestNode.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/ApiTransport.h"
#include "lumivorexcore/node/ApiWire.h"
#include "lumivorexcore/node/FileRequests.h"
#include "lumivorexcore/node/LocalNodeAgent.h"
#include "lumivorexcore/node/NodeAgentDef.h"
#include "lumivorexcore/node/NodeWorksheet.h"
#include "lumivorexcore/worksheet/DataProfile.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"
#include "lumivorexcore/worksheet/WsFile.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>
#include <QWebSocket>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

using namespace lumivorexcore;

namespace {

using node_test::worker_pids;

// The text is handed over unparsed, so a bad column name shows up when the step runs, not here;
// worksheet_on_node_equals_local uses that for its failing step.
StepPtr filter_step(const QString& text)
{
    return std::make_shared<Step>(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, text}});
}

// The two lists are parallel, one direction per column. Both hold one entry here, so {"name"} goes
// with {false} for a descending sort.
StepPtr sort_step(const QString& col, bool ascending)
{
    return std::make_shared<Step>(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{col}},
                                                             {StepParam::ASCENDING_LIST, std::vector<bool>{ascending}}});
}

} // namespace

// Qt Test runs the private slots in the order they are declared here, and a slot whose name ends
// in _data supplies the rows for the slot of the same name. The tests share the fixture's home
// folder, client and node, so files, audit lines and a running agent carry over from one test to
// the next. Tests that stop, kill or restart the agent come late in the list and rely on the next
// use of the node starting a new agent; keep that in mind before moving a slot.
class TestNode : public QObject, public node_test::LocalNodeFixture {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void resolve_path_data();
    void resolve_path();
    void token_data();
    void token();
    void request_before_token_is_refused();
    void message_before_token_is_limited_data();
    void message_before_token_is_limited();
    void large_message_after_token();
    void worksheet_on_node_equals_local();
    void batches_run_in_arrival_order();
    void one_client_from_two_threads();
    void killed_worker_gives_webs_error_data();
    void killed_worker_gives_webs_error();
    void kill_workers_ends_processes();
    void run_script();
    void export_download_and_test_code();
    void download_stops_while_the_node_does_not_answer();
    void data_profile_is_built_on_the_node();
    void step_paths_stay_in_node_folder_data();
    void step_paths_stay_in_node_folder();
    void worksheet_file_steps_need_agreement_data();
    void worksheet_file_steps_need_agreement();
    void logs_and_memory();
    void restart_node_svc_and_listing();
    void agent_leaves_no_orphans();
    void an_ending_agent_keeps_a_newer_agents_state_file();
    void ended_workers_folders_are_removed_and_idle_workers_end();
    void hung_worker_of_a_killed_agent_is_ended_by_the_next();

private:
    CreateWorkerResult new_worker();
    void write_csv(const QString& name, int rows);
    // Writes `bytes` to the node's home folder under `name`; false when the
    // file cannot be opened.
    bool write_home_file(const QString& name, const QByteArray& bytes);
};

// data.csv with its 50 rows is the common input of the later tests. Their expected counts (50
// unfiltered, 20 for id below 20, 10 for id below 10) rest on it, so a test that overwrites it
// would break others.
void TestNode::initTestCase()
{
    QVERIFY(start_local_node());
    write_csv(QStringLiteral("data.csv"), 50);
}

void TestNode::cleanupTestCase()
{
    stop_local_node(); // stops the agent
}

// The content depends on the row number alone, so each run gives the same file. A QVERIFY in this
// helper marks the test as failed but returns from the helper only, so the caller carries on.
void TestNode::write_csv(const QString& name, int rows)
{
    QFile f(_home.filePath(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("id,name,score,group\n");
    for (int i = 0; i < rows; ++i) {
        // Rows 3, 10, 17 and so on get an empty score, which gives the filter tests blanks to keep
        // or drop. The rest lie between 0 and 25 in quarter steps: row 1 gives 37 / 4 = 9.25, row
        // 4 gives 148 % 101 = 47 and so 11.75.
        const QByteArray score = i % 7 == 3 ? QByteArray() : QByteArray::number((i * 37) % 101 / 4.0);
        f.write(QByteArray::number(i) + ",n" + QByteArray::number(i % 13) + "," + score + ",g" +
                QByteArray::number(i % 3) + "\n");
    }
}

// An existing file of that name is replaced. The folder must already exist, which is why callers
// with a subfolder run mkpath first.
bool TestNode::write_home_file(const QString& name, const QByteArray& bytes)
{
    QFile f(_home.filePath(name));
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // A short write counts as a failure too, so a caller's QVERIFY stops the test before a
    // truncated script or data file reaches the node.
    return f.write(bytes) == bytes.size();
}

// A failed result is still returned, with its messages printed as a warning. Callers must check
// op_result.success before they touch webs_client or worker_id.
CreateWorkerResult TestNode::new_worker()
{
    CreateWorkerResult w = _api->create_worker(_node);
    if (!w.op_result.success)
        qWarning("create_worker: %s", qPrintable(w.op_result.msgs()));
    return w;
}

// Each row is one path as a client might send it. The refused rows cover the separate ways out of
// the root: dot-dot parts, absolute paths, a sibling that shares the root's name as a prefix, and
// symbolic links.
void TestNode::resolve_path_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected"); // relative to the root; "!" = refused
    QTest::newRow("node home prefix") << "/home/ubuntu/uploads/a.csv" << "uploads/a.csv";
    QTest::newRow("node home itself") << "/home/ubuntu" << "";
    QTest::newRow("relative") << "data.csv" << "data.csv";
    QTest::newRow("absolute inside") << "@ROOT@/data.csv" << "data.csv";
    QTest::newRow("dot dot out") << "../secret" << "!";
    QTest::newRow("dot dot via home") << "/home/ubuntu/../../etc/passwd" << "!";
    // This path would end inside the root, yet it is expected to be refused: any dot-dot part is
    // enough, wherever the path leads.
    QTest::newRow("dot dot that stays") << "sub/../data.csv" << "!";
    QTest::newRow("absolute outside") << "/etc/passwd" << "!";
    // With a root of /tmp/x/root this becomes /tmp/x/root-other/x. A bare string prefix comparison
    // would take it for a path inside, so the check has to respect the folder boundary.
    QTest::newRow("sibling with root prefix") << "@ROOT@-other/x" << "!";
    QTest::newRow("link out") << "out_link/passwd" << "!";
    // The target does not exist, so it cannot be canonicalised as a whole. The link in the part
    // that does exist still has to be noticed, or a new file could be created outside through it.
    QTest::newRow("link out, file missing") << "out_link/new/file" << "!";
    // A link that stays inside is accepted, and the expected result keeps the link's name instead
    // of turning it into sub/a.
    QTest::newRow("link in") << "in_link/a" << "in_link/a";
    QTest::newRow("empty") << "" << "!";
}

void TestNode::resolve_path()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    // The temporary folder may itself be reached through a link. The canonical form keeps that
    // link out of the comparison, so the expected strings match whatever the system's temporary
    // path looks like.
    const QString root = QFileInfo(dir.path()).canonicalFilePath() + "/root";
    QVERIFY(QDir().mkpath(root + "/sub"));
    QVERIFY(QFile::link("/etc", root + "/out_link"));
    QVERIFY(QFile::link(root + "/sub", root + "/in_link"));
    NodeContext ctx;
    ctx.node_root = root;
    // The root is known only at run time, so the data rows carry a marker that is replaced here.
    // Rows without the marker pass through unchanged.
    path.replace("@ROOT@", root);
    if (expected == "!") {
        // The exception type matters: any other exception, or a returned path, fails the row.
        QVERIFY_EXCEPTION_THROWN(ctx.resolve_path(path), UserError);
    } else {
        // The node home itself maps to the root without a trailing slash, so the empty expectation
        // needs its own case; root + "/" would not compare equal.
        QCOMPARE(ctx.resolve_path(path), expected.isEmpty() ? root : root + "/" + expected);
    }
}

void TestNode::token_data()
{
    QTest::addColumn<QString>("token_change");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("the node's token") << "" << true;
    QTest::newRow("wrong token") << "other" << false;
    QTest::newRow("prefix of the token") << "prefix" << false;
    QTest::newRow("token and more") << "longer" << false;
}

// The accepted row proves the token by a full exchange, not just by an open connection. The other
// rows expect open() to throw, and then read the audit log through the fixture's own client, whose
// token is valid.
void TestNode::token()
{
    QFETCH(QString, token_change);
    QFETCH(bool, accepted);
    NodeEndpoint e = _cloud->local_node_agent().endpoint();
    // The replacement has the same length as the real token, so this row tests the content; the
    // next two test a length one character short and one character long.
    if (token_change == "other")
        e.token = QString(e.token.size(), QLatin1Char('0'));
    else if (token_change == "prefix")
        e.token.chop(1);
    else if (token_change == "longer")
        e.token += "0";
    // A transport of its own keeps the altered endpoint away from the connections that _api holds.
    auto transport = std::make_shared<ApiTransport>();
    if (accepted) {
        auto conn = transport->open(e);
        QVERIFY(conn->connected());
        const ApiResponsePtr r = conn->exchange(MemoryStatRequest());
        QVERIFY2(r->op_result.success, qPrintable(r->op_result.msgs()));
        QVERIFY(std::dynamic_pointer_cast<MemoryStatResponse>(r));
    } else {
        try {
            transport->open(e);
            QFAIL("a wrong token was accepted");
        } catch (const NodeConnectionError& err) {
            QVERIFY2(QString::fromUtf8(err.what()).contains("refused"), err.what());
        }
        // The refusal is audited, never with a token in it.
        const ViewLogsResult logs = _api->view_logs(_node);
        QVERIFY(logs.op_result.success);
        QVERIFY(logs.audit_log_text.contains("refused: wrong or missing token"));
        // The endpoint is asked again for its token, since the one in the local copy was altered
        // above.
        QVERIFY(!logs.audit_log_text.contains(_cloud->local_node_agent().endpoint().token));
    }
}

// This talks to the agent over a bare web socket, because the client classes send the token by
// themselves and could not produce a request without one.
void TestNode::request_before_token_is_refused()
{
    const NodeEndpoint e = _cloud->local_node_agent().endpoint();
    QWebSocket socket;
    // The spies are attached before the socket opens, so a close or an answer that comes early is
    // still counted.
    QSignalSpy closed(&socket, &QWebSocket::disconnected);
    QSignalSpy texts(&socket, &QWebSocket::textMessageReceived);
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(e.port)));
    QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);
    MemoryStatRequest request;
    socket.sendTextMessage(QString::fromUtf8(api_wire::encode(1, request)));
    // The QTRY macros run the event loop while they wait. The socket lives in this thread and
    // needs that loop to send the request and to see the close.
    QTRY_COMPARE(closed.count(), 1);
    QCOMPARE(int(socket.closeCode()), api_wire::REFUSED_CLOSE_CODE);
    QCOMPARE(texts.count(), 0); // nothing answered
}

// Before its token a peer may send only a small message: a larger one, or a
// binary one, closes the connection (the size without reading the payload).
void TestNode::message_before_token_is_limited_data()
{
    // The four columns are what is sent (kind and size), the close code expected in return, and a
    // piece of the audit line the attempt must leave.
    QTest::addColumn<bool>("binary");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("close_code");
    QTest::addColumn<QString>("audit");
    // The margin puts the message clearly over the limit whether the agent compares with "greater"
    // or "greater or equal".
    const int above = int(api_wire::MAX_MESSAGE_BEFORE_AUTH) + 1024;
    const QString too_large = "a message larger than";
    QTest::newRow("text above the limit") << false << above << int(QWebSocketProtocol::CloseCodeTooMuchData) << too_large;
    QTest::newRow("binary above the limit") << true << above << int(QWebSocketProtocol::CloseCodeTooMuchData) << too_large;
    // At 16 bytes the size is no reason to close, so this row isolates the rule that a binary
    // message cannot stand for a token.
    QTest::newRow("small binary") << true << 16 << api_wire::REFUSED_CLOSE_CODE << "refused: wrong or missing token";
}

void TestNode::message_before_token_is_limited()
{
    QFETCH(bool, binary);
    QFETCH(int, size);
    QFETCH(int, close_code);
    QFETCH(QString, audit);
    const NodeEndpoint e = _cloud->local_node_agent().endpoint();
    QWebSocket socket;
    QSignalSpy closed(&socket, &QWebSocket::disconnected);
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(e.port)));
    QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);
    // The audit log is shared with the earlier tests, and those have already written refusals with
    // the same words. Counting before and after, and expecting one more, ties the line to this
    // connection.
    const int audited_before = _api->view_logs(_node).audit_log_text.count(audit);
    if (binary)
        socket.sendBinaryMessage(QByteArray(size, 'x'));
    else
        socket.sendTextMessage(QString(size, QLatin1Char('x')));
    // Well before the agent's wait for a token runs out.
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, api_wire::AUTH_TIMEOUT_MS / 2);
    QCOMPARE(int(socket.closeCode()), close_code);
    // The audit line may be written a moment after the peer sees the close, so the log is read
    // repeatedly until the count has risen by one.
    QTRY_COMPARE(_api->view_logs(_node).audit_log_text.count(audit), audited_before + 1);
}

// Once the token is accepted, messages far above the small limit are served.
void TestNode::large_message_after_token()
{
    const NodeEndpoint e = _cloud->local_node_agent().endpoint();
    QWebSocket socket;
    QSignalSpy texts(&socket, &QWebSocket::textMessageReceived);
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(e.port)));
    QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);
    // The token goes as a small JSON text of its own, and one text comes back for it. The large
    // request must wait for that answer, because until then the small limit applies.
    socket.sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{{"type", api_wire::AUTH}, {"token", e.token}})
                                                 .toJson(QJsonDocument::Compact)));
    QTRY_COMPARE(texts.count(), 1);
    // Encoding and decoding a real request gives a valid object to add to. The extra key makes the
    // message more than eight times the limit while the request stays an ordinary memory query,
    // and the test expects the unknown key to do no harm.
    QJsonObject request = api_wire::decode(api_wire::encode(7, MemoryStatRequest()));
    request.insert("padding", QString(int(api_wire::MAX_MESSAGE_BEFORE_AUTH) * 8, QLatin1Char('x')));
    socket.sendTextMessage(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    QTRY_COMPARE(texts.count(), 2);
    // Each spy entry is the argument list of one signal: at(1) is the second text received, after
    // the answer to the token, and at(0) is its payload. The id 7 sent with the request has to
    // come back in it.
    const QJsonObject answer = api_wire::decode(texts.at(1).at(0).toString().toUtf8());
    QCOMPARE(answer.value("id").toInt(), 7);
    QCOMPARE(answer.value("type").toString(), QStringLiteral("MemoryStatResponse"));
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
}

// The same steps run twice on the same file, once through the node and once in a WorksheetManager
// in this process, and the cells must agree. The local run is the reference, so no expected values
// are written down here.
void TestNode::worksheet_on_node_equals_local()
{
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    QVERIFY(w.webs_client->connected());
    QVERIFY(_node->worker_id_list().contains(QString::number(w.worker_id)));

    // The node reads "/home/ubuntu/data.csv" from its home folder.
    auto node_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data.csv"));
    OPResult op = NodeWorksheet::load_on_node(*_api, w.webs_client, node_conf, nullptr);
    QVERIFY2(op.success, qPrintable(op.msgs()));
    // Both halves of the filter matter for the data: row 0 with score 0 is dropped, row 1 with
    // 9.25 is kept, and row 3 is kept through the BLANK part although it has no number to compare.
    const StepList steps = {filter_step("col[score] > 5 or col[score] == BLANK"), sort_step("name", false)};
    op = NodeWorksheet::run_step_list_on_node(*_api, w.webs_client, steps, false);
    QVERIFY2(op.success, qPrintable(op.msgs()));

    WorksheetManager local;
    // This reads the very file the node serves, by its real path in the home folder.
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(_home.filePath("data.csv"))).success);
    for (const OPResult& r : local.run_step_list(steps))
        QVERIFY(r.success);

    const ApiResponsePtr state = _api->get_response(GetWSStateRequest(), w.webs_client);
    auto ws_state = std::dynamic_pointer_cast<GetWSStateResponse>(state);
    QVERIFY(ws_state);
    QVERIFY(ws_state->op_result.success);
    QVERIFY(!ws_state->busy);
    QVERIFY(!ws_state->async_op_issues_json_list);
    // The steps come back as the client named them: the load step keeps the
    // node path.
    const StepList node_steps = local.get_steps_from_dict(ws_state->step_dict_list);
    // Three steps: the load, which the node records as a step of its own, followed by the filter
    // and the sort.
    QCOMPARE(int(node_steps.size()), 3);
    QCOMPARE(node_steps[0]->step_type, StepType::LOAD);
    // The connection is compared as JSON, by content, since the decoded step holds a different
    // object from the one sent.
    QCOMPARE(node_steps[0]->step_params.value(StepParam::CONN_CONF).to_json(),
             StepValue(node_conf).to_json());
    QCOMPARE(*node_steps[1], *steps[0]);
    QCOMPARE(*node_steps[2], *steps[1]);

    const GetDFResult got = _api->get_df(GetDFRequest(), w.webs_client);
    QVERIFY2(got.op_result.success, qPrintable(got.op_result.msgs()));
    QVERIFY(got.df);
    QCOMPARE(all_cells(got.df), all_cells(local.ws()->df()));

    // A failing step: its result comes back; the frame stays.
    op = NodeWorksheet::run_step_list_on_node(*_api, w.webs_client, {filter_step("col[nope] > 1")}, false);
    QVERIFY(op.error);
    // A step that fails is an answer from a living worker. The client tells it apart from a lost
    // connection, and the requests that follow use the same connection.
    QVERIFY(!APIManager::is_webs_error(op));
    QCOMPARE(all_cells(_api->get_df(GetDFRequest(), w.webs_client).df), all_cells(local.ws()->df()));

    // Loading a file outside the node's folder is refused.
    op = NodeWorksheet::load_on_node(*_api, w.webs_client, std::make_shared<NodeFileConnConf>("/home/ubuntu/../x.csv"),
                                     nullptr);
    QVERIFY(op.error);
    QVERIFY2(op.msgs().contains("is refused: it holds \"..\""), qPrintable(op.msgs()));
    QVERIFY(_api->kill_worker(_node, w.worker_id).success);
}

void TestNode::batches_run_in_arrival_order()
{
    // With 100000 rows a sort lasts long enough for the state requests below to catch the worker
    // at work; the 50 rows of data.csv could be done before the first of them.
    write_csv(QStringLiteral("big.csv"), 100000);
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    QVERIFY(NodeWorksheet::load_on_node(*_api, w.webs_client, std::make_shared<NodeFileConnConf>("big.csv"), nullptr)
                .success);
    // Batches sent from three threads while the first runs: answered in the
    // order they arrived, and the state reads busy meanwhile.
    const QStringList order = {"score", "name", "id"};
    // The vector has its full size before the threads start. Each thread writes its own element
    // and nothing reallocates, so no lock is needed.
    std::vector<OPResult> results(order.size());
    std::vector<std::thread> threads;
    for (int i = 0; i < order.size(); ++i) {
        // The index is captured by value because the loop goes on changing i while the thread
        // runs; the rest is captured by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, i] {
            results[i] = NodeWorksheet::run_step_list_on_node(*_api, w.webs_client, {sort_step(order[i], i % 2 == 0)},
                                                              false);
        });
        // The pause is what fixes the order of arrival. Started back to back, the threads could
        // send in any order and the comparison with the order list would mean nothing.
        QThread::msleep(30);
    }
    bool seen_busy = false;
    for (int i = 0; i < 50 && !seen_busy; ++i) {
        // These requests share the connection with the running batches, so they also show that a
        // state query is answered while a batch is still at work. The loop ends at the first busy
        // answer or after 50 tries.
        auto s = std::dynamic_pointer_cast<GetWSStateResponse>(_api->get_response(GetWSStateRequest(), w.webs_client));
        QVERIFY(s);
        seen_busy = s->busy;
    }
    // The results belong to the threads until they are joined, so they are read after this loop.
    for (auto& t : threads)
        t.join();
    for (const OPResult& r : results)
        QVERIFY2(r.success, qPrintable(r.msgs()));
    QVERIFY(seen_busy);
    auto s = std::dynamic_pointer_cast<GetWSStateResponse>(_api->get_response(GetWSStateRequest(), w.webs_client));
    QVERIFY(!s->busy);
    const StepList steps = Step::from_dict_list(s->step_dict_list);
    // The load and the three sorts. The loop below therefore looks at steps[i + 1]: order[0],
    // "score", must be steps[1].
    QCOMPARE(int(steps.size()), 4);
    for (int i = 0; i < order.size(); ++i)
        QCOMPARE(steps[i + 1]->step_params.value(StepParam::COLUMN_LIST).to_json(), StepValue(QStringList{order[i]}).to_json());
    QVERIFY(_api->kill_worker(_node, w.worker_id).success);
}

// Three threads use one client at once, two fetching frames and one asking for the state, 40
// exchanges in total. If an answer went to the wrong caller, the cast would give null or the frame
// would have the wrong row count.
void TestNode::one_client_from_two_threads()
{
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    QVERIFY(NodeWorksheet::load_on_node(*_api, w.webs_client, std::make_shared<NodeFileConnConf>("/home/ubuntu/data.csv"),
                                        nullptr)
                .success);
    // The threads count failures instead of using QVERIFY, which would return from the lambda
    // only. The total is checked after the joins, in the test's own thread.
    std::atomic<int> failures{0};
    auto frames = [&] {
        for (int i = 0; i < 10; ++i) {
            const GetDFResult r = _api->get_df(GetDFRequest(), w.webs_client);
            if (!r.op_result.success || !r.df || r.df->row_count() != 50)
                ++failures;
        }
    };
    auto states = [&] {
        for (int i = 0; i < 20; ++i) {
            auto s = std::dynamic_pointer_cast<GetWSStateResponse>(_api->get_response(GetWSStateRequest(), w.webs_client));
            // The load is the one step this worksheet has, so a state with another count of steps
            // is wrong.
            if (!s || !s->op_result.success || s->step_dict_list.size() != 1)
                ++failures;
        }
    };
    std::thread a(frames), b(states), c(frames);
    a.join();
    b.join();
    c.join();
    QCOMPARE(failures.load(), 0);
    QVERIFY(_api->kill_worker(_node, w.worker_id).success);
}

void TestNode::killed_worker_gives_webs_error_data()
{
    QTest::addColumn<bool>("during_exchange");
    QTest::newRow("between exchanges") << false;
    QTest::newRow("during an exchange") << true;
}

// The worker is a process on this machine, so it can be killed by its pid behind the agent's back.
// Both rows must end in a web-socket error; they differ in whether a request was waiting at that
// moment.
void TestNode::killed_worker_gives_webs_error()
{
    QFETCH(bool, during_exchange);
    // The odd duration serves as a mark: the process is later found by its command line, and
    // another sleep on the machine is unlikely to carry the same number.
    QVERIFY(write_home_file("slow.sh", "sleep 61.25\n"));

    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    // A worker that is not listed gives 0 here. The check below must stop that, since kill with
    // pid 0 would signal this test's whole process group.
    const qint64 pid = worker_pids(*_api, _node).value(QString::number(w.worker_id));
    QVERIFY(pid > 0);
    QElapsedTimer t;
    OPResult op;
    if (during_exchange) {
        std::atomic<bool> script_seen{false};
        // The request below blocks this thread until the worker dies, so the kill has to come from
        // another one. It waits up to 500 times 10 ms for the script to appear and kills in any
        // case, so the request cannot hang for want of it.
        std::thread killer([pid, &script_seen] {
            for (int i = 0; i < 500 && !script_seen; ++i) {
                // The arguments are separated by a NUL byte, hence the explicit length 11 (5 + 1 +
                // 5); without it the array would end after "sleep". The literal is in two pieces
                // because "\0" directly followed by 61 would be read as the octal escape \061, the
                // character "1".
                script_seen = count_processes(QByteArray("sleep\0" "61.25", 11)) == 1;
                QThread::msleep(10);
            }
            ::kill(pid_t(pid), SIGKILL);
        });
        t.start();
        RunScriptRequest slow;
        slow.script_path = "slow.sh";
        op = _api->get_op_result(slow, w.webs_client);
        killer.join();
        // This confirms that the kill fell into the running exchange. Without it the row could
        // pass with a worker that died before its script began.
        QVERIFY(script_seen);
    } else {
        ::kill(pid_t(pid), SIGKILL);
        // Waiting for the process to be gone makes sure the next request meets a dead worker and
        // not one about to die.
        QVERIFY(wait_gone(pid));
        t.start();
        op = _api->get_op_result(GetWSStateRequest(), w.webs_client);
        // The two calls report the same loss differently: get_op_result turns it into an OPResult,
        // while get_response throws.
        QVERIFY_EXCEPTION_THROWN(_api->get_response(GetWSStateRequest(), w.webs_client), NodeConnectionError);
    }
    QVERIFY(op.error);
    QVERIFY2(APIManager::is_webs_error(op), qPrintable(op.msgs()));
    // The script would sleep for more than 61 seconds, so a result within 10 shows that the client
    // learned of the death from the connection and did not wait the script out.
    QVERIFY2(t.elapsed() < 10000, "the failure took too long to show");
    QVERIFY(!w.webs_client->connected());
    // The script the worker ran ended with it.
    QTRY_COMPARE(count_processes(QByteArray("sleep\0" "61.25", 11)), 0);
    // The agent noticed: the worker is no longer listed.
    QTRY_VERIFY(!worker_pids(*_api, _node).contains(QString::number(w.worker_id)));
}

// Three workers are ended by one call, and the effect is checked in three places: the processes,
// the client's own list of ids, and the list the agent gives.
void TestNode::kill_workers_ends_processes()
{
    QList<int> ids;
    for (int i = 0; i < 3; ++i) {
        const CreateWorkerResult w = new_worker();
        QVERIFY(w.op_result.success);
        ids << w.worker_id;
    }
    // The pids are collected first, since an ended worker is no longer listed and could not be
    // looked up afterwards.
    const QMap<QString, qint64> pids = worker_pids(*_api, _node);
    for (int id : ids) {
        // value() gives 0 for an id that is missing, so this also proves that the agent lists the
        // worker.
        QVERIFY(pids.value(QString::number(id)) > 0);
        QVERIFY(process_alive(pids.value(QString::number(id))));
    }
    QVERIFY(_api->kill_workers(_node, ids).success);
    for (int id : ids) {
        QVERIFY(wait_gone(pids.value(QString::number(id))));
        QVERIFY(!_node->worker_id_list().contains(QString::number(id)));
    }
    const QMap<QString, qint64> left = worker_pids(*_api, _node);
    for (int id : ids)
        QVERIFY(!left.contains(QString::number(id)));
    // Ending an unknown worker is an error, not a web-socket error.
    const OPResult again = _api->kill_worker(_node, ids.first());
    QVERIFY(again.error);
    QVERIFY(!APIManager::is_webs_error(again));
}

// One worker runs the cases in turn, so each failure also shows that the worker survives it and
// takes the next request.
void TestNode::run_script()
{
    QVERIFY(QDir(_home.path()).mkpath("scripts"));
    // The script writes made.txt under a relative name. The check at the end finds it in scripts,
    // which shows that a script runs in its own folder and not in the worker's.
    QVERIFY(write_home_file("scripts/ok.sh", "echo made > made.txt\necho done\n"));
    QVERIFY(write_home_file("scripts/bad.sh", "echo failing >&2\nexit 3\n"));

    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    // The message part tells the refusals apart, so a case cannot pass by failing for another
    // reason, such as "not found" where "is refused" is meant.
    struct Case {
        const char* path;
        bool sudo;
        bool success;
        const char* msg_part;
    };
    const Case cases[] = {
        {"/home/ubuntu/scripts/ok.sh", false, true, "ran"},
        {"scripts/bad.sh", false, false, "exit code 3"},
        {"scripts/ok.sh", true, false, "administrator"},
        {"/home/ubuntu/../../bin/true", false, false, "is refused"},
        {"/bin/true", false, false, "outside the node's home folder"},
        {"scripts/none.sh", false, false, "not found"},
    };
    for (const Case& c : cases) {
        RunScriptRequest r;
        r.script_path = c.path;
        r.run_as_sudo = c.sudo;
        const OPResult op = _api->get_op_result(r, w.webs_client);
        QVERIFY2(op.success == c.success, c.path);
        QVERIFY2(op.msgs().contains(c.msg_part), qPrintable(op.msgs()));
    }
    QVERIFY(QFile::exists(_home.filePath("scripts/made.txt")));
    QVERIFY(_api->kill_worker(_node, w.worker_id).success);
}

// A download whose node stops answering (its worker frozen) ends as soon as
// its caller asks it to stop, not when the connection is given up; the file
// it was writing is not left behind, and the connection serves the next
// download once the worker answers again.
void TestNode::download_stops_while_the_node_does_not_answer()
{
    CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    QByteArray bytes(3 * 1024 * 1024, 'x');
    QVERIFY(write_home_file("frozen.bin", bytes));
    QTemporaryDir target;
    const qint64 pid = worker_pids(*_api, _node).value(QString::number(w.worker_id));
    QVERIFY(pid > 0);
    // A stopped process keeps its sockets open, so the client sees silence and not a closed
    // connection. That is the state this test needs; a kill would end the download with an error.
    QVERIFY(::kill(pid_t(pid), SIGSTOP) == 0);
    // A failed check returns from the test at once. The guard then lets the worker run again, so
    // it does not stay frozen for the tests that follow.
    auto resume = qScopeGuard([pid] { ::kill(pid_t(pid), SIGCONT); });

    std::atomic<bool> stop{false};
    std::atomic<int> outcome{0}; // 1: stopped, 2: another failure, 3: no failure
    // The download blocks, so it runs in its own thread and reports through the atomic. A QVERIFY
    // there would leave the lambda only, and an exception that escaped a thread would end the
    // whole program.
    std::thread download([&] {
        try {
            // The callback is how the caller asks for the stop. It returns false until the test
            // sets the flag, and the download has to consult it while it waits for the node.
            _api->download_files({"/home/ubuntu/frozen.bin"}, target.path(), "/home/ubuntu/", false, false,
                                 w.webs_client, [&stop] { return stop.load(); });
            outcome = 3;
        } catch (const DownloadStopped&) {
            outcome = 1;
        } catch (...) {
            outcome = 2;
        }
    });
    QTest::qWait(300);
    QCOMPARE(outcome.load(), 0); // the frozen worker holds it
    stop = true;
    // The limit of 3 seconds leaves time for the callback to be consulted. On a timeout the worker
    // is resumed so that the join below cannot wait for ever, and the failure is reported after
    // it.
    const bool ended = QTest::qWaitFor([&] { return outcome.load() != 0; }, 3000);
    if (!ended)
        ::kill(pid_t(pid), SIGCONT); // let the thread end before it is joined
    download.join();
    QVERIFY(ended);
    QCOMPARE(outcome.load(), 1);
    QVERIFY(!QFile::exists(target.filePath("frozen.bin")));

    // From here on the test resumes the worker itself and checks that the signal was sent, so the
    // guard is no longer wanted.
    resume.dismiss();
    QVERIFY(::kill(pid_t(pid), SIGCONT) == 0);
    // The same client is used on purpose: a stopped download must leave its connection usable,
    // with no late block of the first one mixed into the second.
    _api->download_files({"/home/ubuntu/frozen.bin"}, target.path(), "/home/ubuntu/", false, false, w.webs_client);
    QFile got(target.filePath("frozen.bin"));
    QVERIFY(got.open(QIODevice::ReadOnly));
    QVERIFY(got.readAll() == bytes);
}

void TestNode::data_profile_is_built_on_the_node()
{
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    QVERIFY(NodeWorksheet::load_on_node(*_api, w.webs_client, std::make_shared<NodeFileConnConf>("data.csv"), nullptr)
                .success);
    // Ids run from 0 to 49, so this leaves 20 rows. The report is later searched for 20 beside 50.
    QVERIFY(NodeWorksheet::run_step_list_on_node(*_api, w.webs_client, {filter_step("col[id] < 20")}, false).success);

    // An id that is not a UUID never names a file.
    CreateProfileRequest bad;
    // The id becomes part of a file name on the node. This one would climb out of the profile
    // folder, so it has to be rejected by its form before a path is made from it.
    bad.profile_uuid = "../../escape";
    const OPResult refused = _api->get_op_result(bad, w.webs_client);
    QVERIFY(refused.error);
    QVERIFY(refused.msgs().contains("Not a profile id"));

    // The answer comes at once; the file appears whole under the id's name.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    CreateProfileRequest request;
    request.profile_uuid = id;
    request.profile_title = "data Profile";
    request.compare_to_original = true;
    const OPResult op = _api->get_op_result(request, w.webs_client);
    QVERIFY2(op.success, qPrintable(op.msgs()));
    // The test opens the report by its real path, while the status request below names the same
    // file by its node path.
    const QString path = DataProfile::profile_dir(_home.path()) + "/" + id + ".html";
    // The request is answered before the report is finished, so the test polls for up to 30
    // seconds. Because the file appears whole, a size above zero is enough to read it.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > 0, 30000);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(f.readAll());
    QVERIFY(html.contains("<h1>data Profile</h1>"));
    QVERIFY(html.contains("compared with Original data"));
    // The filtered frame beside the data as loaded.
    QVERIFY(html.contains("<tr><td>Rows</td><td>20</td><td>50</td></tr>"));

    // The status request the profile tab polls with finds it by its node path.
    GetFileStatusRequest status;
    status.node_path_list = QStringList{DataProfile::profile_dir(CoreDef::NODE_HOME_PATH()) + "/" + id + ".html"};
    const auto answer = std::dynamic_pointer_cast<GetFileStatusResponse>(_api->get_response(status, w.webs_client));
    QVERIFY(answer);
    QCOMPARE(int(answer->file_status_list.size()), 1);
    QCOMPARE(answer->file_status_list[0].file_size, int64_t(QFileInfo(path).size()));
    _api->kill_worker(_node, w.worker_id);
}

void TestNode::export_download_and_test_code()
{
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    auto source = std::make_shared<NodeFileConnConf>("/home/ubuntu/data.csv");
    QVERIFY(NodeWorksheet::load_on_node(*_api, w.webs_client, source, nullptr).success);
    const StepList steps = {filter_step("col[id] < 10")};

    // Export: the source read afresh on the node, the steps applied, the
    // result written below the node's folder; the worker's worksheet stays.
    ExportDataRequest exp;
    exp.source_conn_conf = source;
    // The folder out has not been created by the test, so the export must make it; the space in
    // the name checks that the path is not split or escaped on its way.
    exp.conn_conf = std::make_shared<NodeFileConnConf>("/home/ubuntu/out/part one.parquet");
    exp.step_dict_list = Step::to_dict_list(steps);
    OPResult op = _api->get_op_result(exp, w.webs_client);
    QVERIFY2(op.success, qPrintable(op.msgs()));
    QVERIFY(QFile::exists(_home.filePath("out/part one.parquet")));
    QCOMPARE(_api->get_df(GetDFRequest(), w.webs_client).df->row_count(), int64_t(50));
    // The source and the steps are unchanged, so the target path is the one thing left that can
    // cause the error.
    exp.conn_conf = std::make_shared<NodeFileConnConf>("/home/ubuntu/../escape.parquet");
    QVERIFY(_api->get_op_result(exp, w.webs_client).error);

    // Download: files land under the client folder minus the cut, byte for byte.
    QVERIFY(QDir(_home.path()).mkpath("dl/sub"));
    // The 17 extra bytes make the last block a partial one for any usual block size, and the size
    // is large enough to need more than one message if files are sent in parts.
    QByteArray big(5 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char((i * 131) % 251);
    QVERIFY(write_home_file("dl/sub/big.bin", big));
    QVERIFY(write_home_file("dl/small.txt", "hello"));
    QTemporaryDir target;
    // The third argument is the part cut from the node path: /home/ubuntu/dl/sub/big.bin lands as
    // dl/sub/big.bin under the target folder.
    _api->download_files({"/home/ubuntu/dl"}, target.path(), "/home/ubuntu/", true, false, w.webs_client);
    QFile got(target.filePath("dl/sub/big.bin"));
    QVERIFY(got.open(QIODevice::ReadOnly));
    QVERIFY(got.readAll() == big);
    QFile got_small(target.filePath("dl/small.txt"));
    QVERIFY(got_small.open(QIODevice::ReadOnly));
    QCOMPARE(got_small.readAll(), QByteArray("hello"));
    // The copy keeps the node file's time to the millisecond, so a download
    // that skips unmodified files leaves it alone.
    const QDateTime node_time = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    auto set_time = [&node_time](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        // Opening for reading and writing keeps the content, so empty bytes change the time alone.
        // The flush has to come before setFileTime, or the buffered bytes would be written at
        // close and move the time again.
        return f.open(QIODevice::ReadWrite) && (bytes.isEmpty() || f.write(bytes) == bytes.size()) && f.flush() &&
               f.setFileTime(node_time, QFileDevice::FileModificationTime);
    };
    QVERIFY(set_time(_home.filePath("dl/small.txt"), {}));
    _api->download_files({"/home/ubuntu/dl/small.txt"}, target.path(), "/home/ubuntu/", false, false, w.webs_client);
    QCOMPARE(QFileInfo(target.filePath("dl/small.txt")).lastModified(), node_time);
    // HELLO has the same length as hello and gets the same time, so by size and time the copy
    // looks unmodified. If it were fetched again the lower-case text would return, which is how
    // the test sees that it was skipped.
    QVERIFY(set_time(target.filePath("dl/small.txt"), "HELLO"));
    _api->download_files({"/home/ubuntu/dl/small.txt"}, target.path(), "/home/ubuntu/", false, true, w.webs_client);
    // Closing and opening again makes the file read from its start and not from its old position
    // or buffer.
    got_small.close();
    QVERIFY(got_small.open(QIODevice::ReadOnly));
    QCOMPARE(got_small.readAll(), QByteArray("HELLO"));
    // A path that matches nothing raises an exception; a silent return would look like a finished
    // download.
    QVERIFY_EXCEPTION_THROWN(_api->download_files({"/home/ubuntu/nothing-here"}, target.path(), "", false, false,
                                                  w.webs_client),
                             LVXException);

    // Code test on a sample of the node's frame.
    TestCodeRequest code;
    // The top five rows are ids 0 to 4. The answer is then a header and five lines, and the last
    // one starts with 4 and ends with its double, 8.
    code.sampling_method = "TOP";
    code.sample_size = 5;
    // Code and result both travel as Base64, so line breaks and quotes in them need no further
    // care; the result is decoded the same way below.
    code.code_block_encoded = QString::fromLatin1(
        QByteArray("def double_id(df):\n    df['id2'] = df['id'] * 2\n    return df\n").toBase64());
    auto answer = std::dynamic_pointer_cast<TestCodeResponse>(_api->get_response(code, w.webs_client));
    QVERIFY(answer);
    QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.msgs()));
    const QStringList lines =
        QString::fromUtf8(QByteArray::fromBase64(answer->test_result_csv_b.toLatin1())).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], QString("id,name,score,group,id2"));
    QVERIFY2(lines[5].startsWith("4,") && lines[5].endsWith(",8"), qPrintable(lines[5]));
    QVERIFY(_api->kill_worker(_node, w.worker_id).success);
}

void TestNode::step_paths_stay_in_node_folder_data()
{
    QTest::addColumn<QString>("request"); // "run": RunStepsRequest, "export": ExportDataRequest
    QTest::addColumn<QString>("kind");    // the step: "load", "join" or "save"
    QTest::addColumn<QString>("path");    // @OUT@: a folder outside the node's
    QTest::addColumn<bool>("allowed");
    // Each outside row has its reason in the step's own path. The allowed rows show that the check
    // does not simply refuse every save or join.
    QTest::newRow("run: save outside") << "run" << "save" << "@OUT@/written.csv" << false;
    QTest::newRow("run: save through ..") << "run" << "save" << "@OUT@/sub/../written.csv" << false;
    QTest::newRow("run: save in the node home") << "run" << "save" << "/home/ubuntu/written.csv" << true;
    QTest::newRow("run: load outside") << "run" << "load" << "@OUT@/secret.csv" << false;
    QTest::newRow("run: join outside") << "run" << "join" << "@OUT@/secret.csv" << false;
    QTest::newRow("run: join in the node home") << "run" << "join" << "/home/ubuntu/data.csv" << true;
    QTest::newRow("export: save outside") << "export" << "save" << "@OUT@/written.csv" << false;
    QTest::newRow("export: join outside") << "export" << "join" << "@OUT@/secret.csv" << false;
}

// Files named in steps are held to the node's folder as file requests are.
void TestNode::step_paths_stay_in_node_folder()
{
    QFETCH(QString, request);
    QFETCH(QString, kind);
    QFETCH(QString, path);
    QFETCH(bool, allowed);
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    {
        QFile secret(outside.filePath("secret.csv"));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("id,secret\n1,hidden\n");
    }
    path.replace("@OUT@", outside.path());
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    auto source = std::make_shared<NodeFileConnConf>("/home/ubuntu/data.csv");
    QVERIFY(NodeWorksheet::load_on_node(*_api, w.webs_client, source, nullptr).success);

    // A step names a file as the workbench's own files are named.
    const ConnConfPtr conf = std::make_shared<LocalFileConnConf>(path);
    StepPtr step;
    if (kind == "save")
        step = std::make_shared<Step>(StepType::SAVE, StepParams{{StepParam::CONN_CONF, StepValue(conf)}});
    else if (kind == "load")
        step = std::make_shared<Step>(StepType::LOAD, StepParams{{StepParam::CONN_CONF, StepValue(conf)}});
    else
        step = std::make_shared<Step>(StepType::JOIN, StepParams{{StepParam::CONN_CONF, StepValue(conf)},
                                                                 {StepParam::LEFT_KEY_COLUMN_NAME, "id"},
                                                                 {StepParam::RIGHT_KEY_COLUMN_NAME, "id"},
                                                                 {StepParam::JOIN_TECHNIQUE, "left"}});
    OPResult op;
    if (request == "run") {
        op = NodeWorksheet::run_step_list_on_node(*_api, w.webs_client, {step}, false);
    } else {
        ExportDataRequest exp;
        exp.source_conn_conf = source;
        // Source and target lie in the node's folder, so of the three paths in the request only
        // the one in the step can be refused.
        exp.conn_conf = std::make_shared<NodeFileConnConf>("/home/ubuntu/exported.csv");
        exp.step_dict_list = Step::to_dict_list({step});
        op = _api->get_op_result(exp, w.webs_client);
    }
    if (allowed) {
        QVERIFY2(op.success, qPrintable(op.msgs()));
        // remove() returns false when the file is missing, so it proves that the save happened and
        // cleans up in one go.
        if (kind == "save")
            QVERIFY(QFile::remove(_home.filePath("written.csv")));
    } else {
        QVERIFY(op.error);
        // Two wordings are possible: an absolute path outside gives the first, a path with dot-dot
        // parts the second.
        QVERIFY2(op.msgs().contains("outside the node's home folder") || op.msgs().contains("is refused"),
                 qPrintable(op.msgs()));
        QVERIFY(!QFile::exists(outside.filePath("written.csv")));
        // Nothing of the outside file reached the worksheet.
        const GetDFResult got = _api->get_df(GetDFRequest(), w.webs_client);
        QVERIFY(got.df);
        // The column name secret exists in the outside file alone, so its absence shows that
        // neither the load nor the join took effect.
        QVERIFY(!got.df->columns().contains("secret"));
    }
    QVERIFY(_api->kill_worker(_node, w.worker_id).success);
}

void TestNode::worksheet_file_steps_need_agreement_data()
{
    QTest::addColumn<bool>("agreed");
    QTest::newRow("no agreement") << false;
    QTest::newRow("agreed") << true;
}

// A worksheet file on the node runs its saves and code only with the
// client's agreement; without it the file opens without them and the answer
// lists them.
void TestNode::worksheet_file_steps_need_agreement()
{
    QFETCH(bool, agreed);
    // The rows share one home folder. A file left by an earlier run of this test would make the
    // check for its absence fail.
    QFile::remove(_home.filePath("from_file.csv"));
    const StepPtr save = std::make_shared<Step>(
        StepType::SAVE,
        StepParams{{StepParam::CONN_CONF, StepValue(std::make_shared<NodeFileConnConf>("/home/ubuntu/from_file.csv"))}});
    const StepPtr code = std::make_shared<Step>(
        StepType::RUN_CODE, StepParams{{StepParam::CODE_BLOCK, QString("def f(df):\n    return df.head(3)\n")}});
    // The four steps are told apart by the row count: the filter leaves 10 of 50 rows, and the
    // code cuts these to 3. So 3 means the code ran and 10 means it did not.
    WsFileData data;
    data.step_list = {std::make_shared<Step>(StepType::LOAD,
                                             StepParams{{StepParam::CONN_CONF,
                                                         StepValue(std::make_shared<LocalFileConnConf>("data.csv"))}}),
                      filter_step("col[id] < 10"), save, code};
    WsFile::write(_home.filePath("acting.ws"), data);

    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    StepList withheld;
    // Agreement is given by passing the very steps that may run, not by a flag. The last argument
    // receives the steps that were left out.
    const OPResult op = NodeWorksheet::load_on_node(*_api, w.webs_client,
                                                    std::make_shared<NodeFileConnConf>("/home/ubuntu/acting.ws"),
                                                    nullptr, {}, agreed ? StepList{save, code} : StepList{}, &withheld);
    // Opening succeeds in both rows; leaving steps out is told through the message and the
    // withheld list, not as an error.
    QVERIFY2(op.success, qPrintable(op.msgs()));
    const GetDFResult got = _api->get_df(GetDFRequest(), w.webs_client);
    QVERIFY(got.df);
    if (agreed) {
        QVERIFY(withheld.empty());
        QVERIFY(QFile::exists(_home.filePath("from_file.csv")));
        QCOMPARE(got.df->row_count(), int64_t(3));
    } else {
        QCOMPARE(int(withheld.size()), 2);
        // The withheld steps come back whole and in the order of the file, which lets a client
        // show them before it asks for agreement.
        QCOMPARE(*withheld[0], *save);
        QCOMPARE(*withheld[1], *code);
        QVERIFY2(op.msg.contains("left out"), qPrintable(op.msg));
        QVERIFY(!QFile::exists(_home.filePath("from_file.csv")));
        QCOMPARE(got.df->row_count(), int64_t(10));
    }
    QVERIFY(_api->kill_worker(_node, w.worker_id).success);
}

void TestNode::logs_and_memory()
{
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    // This request leaves the line "GetWSStateRequest answered" in the worker's log, which is
    // looked for after the worker has ended.
    QVERIFY(_api->get_op_result(GetWSStateRequest(), w.webs_client).success);
    QVERIFY(w.webs_client->refresh_memory_stat().success);
    // The figures are optional until a refresh has filled them in. value_or(0) turns a missing one
    // into a failed check.
    QVERIFY(_node->free_mem_bytes().value_or(0) > 0);
    // The machine's whole memory comes with it: the free share is of that.
    QVERIFY(_node->total_mem_bytes().value_or(0) >= _node->free_mem_bytes().value_or(0));
    const WorkerStat stat = _node->get_worker_stat(QString::number(w.worker_id));
    // The lower bound of 1 MiB is far below what a running worker needs; it catches a figure of
    // zero or one given in the wrong unit.
    QVERIFY(stat.pid.value_or(0) > 0);
    QVERIFY(stat.mem_bytes.value_or(0) > 1024 * 1024);

    // A worker's log stays readable after it has ended.
    QVERIFY(_api->kill_worker(_node, w.worker_id).success);
    const ViewLogsResult logs = _api->view_logs(_node, w.worker_id);
    QVERIFY2(logs.op_result.success, qPrintable(logs.op_result.msgs()));
    QVERIFY2(logs.core_log_text.contains("GetWSStateRequest answered"), qPrintable(logs.core_log_text));
    QVERIFY(logs.audit_log_text.contains(QStringLiteral("Worker %1 started").arg(w.worker_id)));
    // The log is read straight after kill_worker returns and without a retry, so the ending must
    // be recorded by then.
    QVERIFY(logs.audit_log_text.contains(QStringLiteral("Worker %1 ended").arg(w.worker_id)));
    // An id that was never given out must lead to an error, not to an empty log that looks like a
    // quiet worker.
    QVERIFY(_api->view_logs(_node, 9999).op_result.error);
}

void TestNode::restart_node_svc_and_listing()
{
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    // Both pids are taken before the restart, because afterwards the same calls describe the new
    // agent.
    const qint64 worker_pid = worker_pids(*_api, _node).value(QString::number(w.worker_id));
    const qint64 agent_pid = _cloud->local_node_agent().pid();
    const OPResult op = _api->restart_node_svc(_node, "maintenance");
    QVERIFY2(op.success, qPrintable(op.msgs()));
    QVERIFY(wait_gone(worker_pid));
    QVERIFY(_node->worker_id_list().isEmpty());
    QVERIFY(_cloud->local_node_agent().pid() != agent_pid);
    // This is read from the agent that runs after the restart, so the audit log has to outlive the
    // agent that wrote the line.
    QVERIFY(_api->view_logs(_node).audit_log_text.contains("Service restart asked: maintenance"));
    const CreateWorkerResult again = new_worker();
    QVERIFY(again.op_result.success);
    QVERIFY(_api->kill_worker(_node, again.worker_id).success);

    // The debug node chooser appends a new local node at every refresh: the
    // list keeps one.
    _cloud->append_node(std::make_shared<LocalTestCloudNode>());
    _cloud->append_node(std::make_shared<LocalTestCloudNode>());
    int local = 0;
    for (const CloudNodePtr& n : _cloud->node_list())
        local += n->is_local() ? 1 : 0;
    QCOMPARE(local, 1);
}

// Two agents started one after the other in one state folder: the older one
// ending must not remove the file through which the newer one is found.
void TestNode::an_ending_agent_keeps_a_newer_agents_state_file()
{
    LocalNodeAgent older;
    LocalNodeAgent newer;
    // The order of these two calls decides which agent is the older one and whose entry the state
    // file ends up with.
    QVERIFY(older.endpoint().is_valid());
    QVERIFY(newer.endpoint().is_valid());
    QVERIFY(older.pid() != newer.pid());
    older.stop();
    QFile f(LocalNodeAgent::state_dir() + QStringLiteral("/agent.json"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    // JSON numbers are read as doubles, which hold a pid exactly. Finding the file is not enough:
    // it must name the newer agent, or the next client would look for a process that has ended.
    QCOMPARE(qint64(QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("pid")).toDouble()),
             qint64(newer.pid()));
    newer.stop();
}

void TestNode::agent_leaves_no_orphans()
{
    // Stopped by its owner: the agent and its workers end.
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    const qint64 agent_pid = _cloud->local_node_agent().pid();
    const qint64 worker_pid = worker_pids(*_api, _node).value(QString::number(w.worker_id));
    QVERIFY(agent_pid > 0 && worker_pid > 0);
    _cloud->local_node_agent().stop();
    // stop() is expected to return once the agent has ended, so no wait is used here. Its workers
    // may take a moment longer, hence the wait below.
    QVERIFY(!process_alive(agent_pid));
    QVERIFY(wait_gone(worker_pid));
    // The next use starts a new agent; the old worker is gone for good.
    QVERIFY(APIManager::is_webs_error(_api->get_op_result(GetWSStateRequest(), w.webs_client)));
    const CreateWorkerResult w2 = new_worker();
    QVERIFY(w2.op_result.success);
    const qint64 agent2 = _cloud->local_node_agent().pid();
    QVERIFY(agent2 != agent_pid);

    // An agent killed outright while a worker runs a script: the worker
    // notices and ends, and the script with it.
    const qint64 worker2 = worker_pids(*_api, _node).value(QString::number(w2.worker_id));
    QVERIFY(worker2 > 0);
    // The duration differs from the one in killed_worker_gives_webs_error, so the two tests cannot
    // count each other's processes.
    QVERIFY(write_home_file("slower.sh", "sleep 62.25\n"));
    OPResult script_result;
    // The script request blocks until the connection breaks, so it runs beside the test, which
    // needs its own thread to find the script and kill the agent.
    std::thread runner([&] {
        RunScriptRequest r;
        r.script_path = "slower.sh";
        script_result = _api->get_op_result(r, w2.webs_client);
    });
    const QByteArray sleep_cmd("sleep\0" "62.25", 11);
    // The agent is killed only when the script is known to run. Otherwise the worker could end
    // while idle and the script's end would not be tested.
    QTRY_COMPARE(count_processes(sleep_cmd), 1);
    ::kill(pid_t(agent2), SIGKILL);
    QVERIFY(wait_gone(worker2));
    runner.join();
    QVERIFY(APIManager::is_webs_error(script_result));
    QTRY_COMPARE(count_processes(sleep_cmd), 0);
}

// After kill -9 of an agent and its worker, the new agent numbered workers
// from 1 and the old worker's folder (its engine's spill files) stayed for
// good; workers whose client had gone stayed alive. The new agent removes
// the folders of ended workers, never one a running process holds, and a
// worker without a client ends after its grace time.
void TestNode::ended_workers_folders_are_removed_and_idle_workers_end()
{
    const QString state = LocalNodeAgent::state_dir();
    // The grace time of the workers of the next agent.
    qputenv("LUMIVOREX_NODE_CLIENT_GRACE_MS", "3000");
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    QVERIFY(_api->get_op_result(GetWSStateRequest(), w.webs_client).success);
    const QString old_dir = state + QStringLiteral("/worker-%1").arg(w.worker_id);
    const QString spill = QStringLiteral("/.lumivorex/tmp/duckdb-4189");
    // A nested folder makes the old worker's folder non-empty, so the new agent has to remove
    // whole trees.
    QVERIFY(QDir().mkpath(old_dir + spill));
    // A folder left before worker folders were locked, and one whose lock a
    // running process holds (this one, standing in for a live worker).
    QVERIFY(QDir().mkpath(state + QStringLiteral("/worker-911") + spill));
    QVERIFY(QDir().mkpath(state + QStringLiteral("/worker-912") + spill));
    // O_CLOEXEC matters here: a flock belongs to the open file, and a process started from this
    // one would inherit the descriptor and keep the lock alive after the close below.
    const int held = ::open(QFile::encodeName(state + QStringLiteral("/worker-912/.worker.lock")).constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(held >= 0);
    // LOCK_NB makes a conflict fail at once instead of blocking the test for ever.
    QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);

    const qint64 agent_pid = _cloud->local_node_agent().pid();
    const qint64 worker_pid = worker_pids(*_api, _node).value(QString::number(w.worker_id));
    QVERIFY(agent_pid > 0 && worker_pid > 0);
    ::kill(pid_t(worker_pid), SIGKILL);
    ::kill(pid_t(agent_pid), SIGKILL);
    // SIGKILL leaves neither process a chance to tidy up. Both must be gone before the next use,
    // so that a new agent is started and the old folder's lock is free.
    QVERIFY(wait_gone(worker_pid));
    QVERIFY(wait_gone(agent_pid));
    // The folder has to survive the kills; otherwise its absence later would say nothing about the
    // new agent.
    QVERIFY(QFileInfo::exists(old_dir + spill));

    const CreateWorkerResult connected = new_worker(); // a new agent
    QVERIFY(connected.op_result.success);
    QVERIFY(_cloud->local_node_agent().pid() != agent_pid);
    // The folders of the killed worker and of 911, which has no lock, must be gone by the time the
    // first worker is created; 912 has its lock held and must stay, content included.
    QVERIFY(!QFileInfo::exists(old_dir));
    QVERIFY(!QFileInfo::exists(state + QStringLiteral("/worker-911")));
    QVERIFY(QFileInfo::exists(state + QStringLiteral("/worker-912") + spill));
    QVERIFY(connected.worker_id > 912); // a folder in use is never shared
    // A running worker holds its own folder's lock.
    const int probe = ::open(
        QFile::encodeName(state + QStringLiteral("/worker-%1/.worker.lock").arg(connected.worker_id)).constData(),
        O_RDWR | O_CLOEXEC);
    QVERIFY(probe >= 0);
    QVERIFY(::flock(probe, LOCK_EX | LOCK_NB) != 0);
    ::close(probe);
    ::close(held);
    QVERIFY(QDir(state + QStringLiteral("/worker-912")).removeRecursively());

    // A worker whose client has gone ends after the grace time; one whose
    // client stays connected keeps running.
    QVERIFY(_api->get_op_result(GetWSStateRequest(), connected.webs_client).success);

    // Logs are their owner's only: the workers', the audit trail.
    auto mode = [](const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    const QString worker_home = state + QStringLiteral("/worker-%1").arg(connected.worker_id);
    QCOMPARE(mode(worker_home + QStringLiteral("/.lumivorex/logs")), 0700);
    QCOMPARE(mode(worker_home + QStringLiteral("/.lumivorex/logs/lumivorex.log")), 0600);
    QCOMPARE(mode(worker_home), 0700);
    QCOMPARE(mode(worker_home + QStringLiteral("/stderr.log")), 0600);
    QCOMPARE(mode(state + QStringLiteral("/audit.log")), 0600);

    // This worker gets no request at all, so the test also covers a worker whose client was hardly
    // used.
    const CreateWorkerResult unused = new_worker();
    QVERIFY(unused.op_result.success);
    const QMap<QString, qint64> pids = worker_pids(*_api, _node);
    const qint64 unused_pid = pids.value(QString::number(unused.worker_id));
    const qint64 connected_pid = pids.value(QString::number(connected.worker_id));
    QVERIFY(unused_pid > 0 && connected_pid > 0);
    unused.webs_client->close(); // its client goes (if it ever connected)
    // The grace time is 3 seconds; 15 leave room for the worker to notice and shut down on a busy
    // machine.
    QVERIFY(wait_gone(unused_pid, 15000));
    // The connected worker has been idle for as long as the other one took to end, so an open
    // connection, and not recent work, is what keeps a worker alive.
    QVERIFY(process_alive(connected_pid));
    QVERIFY(_api->get_op_result(GetWSStateRequest(), connected.webs_client).success);
    connected.webs_client->close();
    QVERIFY(wait_gone(connected_pid, 15000));
    QTRY_VERIFY(!worker_pids(*_api, _node).contains(QString::number(connected.worker_id)));
    // The variable goes first and the agent second, so the next test's agent starts with the usual
    // grace time and its workers do not end early.
    qunsetenv("LUMIVOREX_NODE_CLIENT_GRACE_MS");
    _cloud->local_node_agent().stop();
}

// A worker stopped (or deadlocked) when its agent is killed cannot notice
// that its agent is gone: the next agent ends it, found by the process that
// holds its folder's lock, and leaves its own workers and other processes
// holding such a lock alone.
void TestNode::hung_worker_of_a_killed_agent_is_ended_by_the_next()
{
    const QString state = LocalNodeAgent::state_dir();
    const CreateWorkerResult hung = new_worker();
    QVERIFY(hung.op_result.success);
    const qint64 agent_pid = _cloud->local_node_agent().pid();
    const qint64 hung_pid = worker_pids(*_api, _node).value(QString::number(hung.worker_id));
    QVERIFY(agent_pid > 0 && hung_pid > 0);
    // This test process holds another folder's lock, as a process of
    // another program might.
    QVERIFY(QDir().mkpath(state + QStringLiteral("/worker-913")));
    const int held = ::open(QFile::encodeName(state + QStringLiteral("/worker-913/.worker.lock")).constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
    ::kill(pid_t(hung_pid), SIGSTOP);
    ::kill(pid_t(agent_pid), SIGKILL);
    QVERIFY(wait_gone(agent_pid));
    // The wait gives an ordinary worker time to react to the loss of its agent; the one here must
    // still be there afterwards.
    QTest::qWait(3000);
    QVERIFY(process_alive(hung_pid)); // it cannot end by itself

    const CreateWorkerResult fresh = new_worker(); // a new agent
    QVERIFY(fresh.op_result.success);
    QVERIFY(_cloud->local_node_agent().pid() != agent_pid);
    // The hung worker's folder was locked when the new agent chose a number, so the new one must
    // be higher and not start again from 1.
    QVERIFY(fresh.worker_id > hung.worker_id); // its folder was still in use
    QVERIFY(wait_gone(hung_pid, 15000));
    // The new agent's worker and this process are untouched.
    QVERIFY(_api->get_op_result(GetWSStateRequest(), fresh.webs_client).success);
    // The folder is still in place, and that this line runs at all shows that the test process was
    // not ended as a lock holder.
    QVERIFY(QFileInfo::exists(state + QStringLiteral("/worker-913")));
    ::close(held);
    QVERIFY(QDir(state + QStringLiteral("/worker-913")).removeRecursively());
    _cloud->local_node_agent().stop();
}

// The guiless main provides an event loop without needing a display, which the web sockets and the
// QTRY macros rely on. The include below it is needed because a class with Q_OBJECT is defined in
// this source file.
QTEST_GUILESS_MAIN(TestNode)
#include "test_node.moc"
