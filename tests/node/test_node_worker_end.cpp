// Workers left behind when a worksheet loses its node worker: the replay
// ends the old worker on the agent run that started it (a stopped one too),
// never a worker of a later run that was given the same id, and the new
// worker serves the same rows.
#include "Processes.h"
#include "FrameCells.h"
#include "LocalTestNode.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/LocalNodeAgent.h"
#include "lumivorexcore/node/WebSocketClient.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <sys/types.h>
#include <thread>

using namespace lumivorexcore;

namespace {

// Kills a process at the end of a scope when it still runs: a stopped worker
// that a failed check left behind would never end.
struct KilledAtExit {
    qint64 pid;
    ~KilledAtExit()
    {
        if (pid > 0 && process_alive(pid))
            ::kill(pid_t(pid), SIGKILL);
    }
};

// The pid of a worker as the agent reports it; 0 when it does not list it.
qint64 worker_pid(APIManager& api, const CloudNodePtr& node, int worker_id)
{
    if (!api.refresh_memory_stat(node).success)
        return 0;
    return node->memory_stat()->worker_stats.value(QString::number(worker_id)).pid.value_or(0);
}

StepPtr sort_step(const QString& col, bool ascending)
{
    return std::make_shared<Step>(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{col}},
                                                             {StepParam::ASCENDING_LIST, std::vector<bool>{ascending}}});
}

StepPtr filter_step(const QString& text)
{
    return std::make_shared<Step>(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, text}});
}

// The node worksheet's whole frame, through the worksheet's node commands
// (a lost worker is replaced first); null when that fails.
DataFramePtr node_frame(WorksheetManager& wsm, APIManager& api)
{
    DataFramePtr df;
    const OPResult op = wsm.run_node_command([&](const WebSocketClientPtr& client) {
        GetDFResult got = api.get_df(GetDFRequest(), client);
        df = got.df;
        return got.op_result;
    });
    if (!op.success)
        qWarning("node frame: %s", qPrintable(op.msgs()));
    return op.success ? df : nullptr;
}

} // namespace

class TestNodeWorkerEnd : public QObject, public node_test::LocalNodeFixture {
    Q_OBJECT

    // A worksheet on the node over its data.csv, sorted there, with the
    // workbench holding the load and the sort.
    std::shared_ptr<WorksheetManager> sorted_worksheet()
    {
        auto wsm = std::make_shared<WorksheetManager>(_node, _cloud);
        auto conf = std::make_shared<NodeFileConnConf>(QStringLiteral("data.csv"));
        conf->sampling_method = QStringLiteral("All");
        if (!wsm->load(conf).success || !wsm->data_on_node())
            return nullptr;
        const StepList sort{sort_step(QStringLiteral("score"), false)};
        if (!wsm->run_step_list_on_node(sort).success)
            return nullptr;
        auto state = std::dynamic_pointer_cast<GetWSStateResponse>(
            _api->get_response(GetWSStateRequest(), wsm->webs_client()));
        if (!state || !state->op_result.success)
            return nullptr;
        wsm->update_steps(wsm->get_steps_from_dict(state->step_dict_list));
        return wsm->ws()->step_list().size() == 2 ? wsm : nullptr;
    }

    // The same steps on the local copy of the node's file.
    QStringList local_cells(const StepList& steps)
    {
        WorksheetManager local;
        if (!local.load(std::make_shared<LocalFileConnConf>(_home.filePath(QStringLiteral("data.csv")))).success)
            return {};
        for (const OPResult& r : local.run_step_list(steps))
            if (!r.success)
                return {};
        return all_cells(local.ws()->df());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(start_local_node());
        // A connection to a worker that does not answer is found lost in
        // about a second.
        qputenv("LUMIVOREX_NODE_HEARTBEAT_MS", "250");
        QFile f(_home.filePath(QStringLiteral("data.csv")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QByteArray text("id,name,score\n");
        for (int i = 0; i < 3000; ++i)
            text += QByteArray::number(i) + ",n" + QByteArray::number(i % 17) + ',' +
                    QByteArray::number((i * 7919) % 1000) + '\n';
        QCOMPARE(f.write(text), qint64(text.size()));
        f.close();
    }

    void cleanupTestCase()
    {
        stop_local_node(); // stops the agent
    }

    // The worksheet's worker is lost while it still runs, stopped or not:
    // after the replay its process is gone, and the new worker holds the
    // same rows and runs the next steps.
    void lost_worker_is_ended_at_the_replay_data()
    {
        QTest::addColumn<bool>("stop_worker");
        QTest::addColumn<bool>("kill_agent");
        QTest::addColumn<bool>("busy"); // stopped while it runs a script
        QTest::newRow("worker stopped, agent running") << true << false << false;
        QTest::newRow("worker stopped during a script, agent running") << true << false << true;
        QTest::newRow("worker running, its connection broken") << false << false << false;
        QTest::newRow("worker stopped, agent killed") << true << true << false;
    }
    void lost_worker_is_ended_at_the_replay()
    {
        QFETCH(bool, stop_worker);
        QFETCH(bool, kill_agent);
        QFETCH(bool, busy);
        const auto wsm = sorted_worksheet();
        QVERIFY(wsm);
        const WebSocketClientPtr first = wsm->webs_client();
        const qint64 old_pid = worker_pid(*_api, _node, first->worker_id());
        const pid_t agent = _cloud->local_node_agent().pid();
        QVERIFY(old_pid > 0 && agent > 0);
        const KilledAtExit left_behind{old_pid};
        const DataFramePtr before = node_frame(*wsm, *_api);
        QVERIFY(before);
        const QStringList cells_before = all_cells(before);
        QCOMPARE(before->row_count(), int64_t(3000));

        const QByteArray script_cmd("sleep\0" "41.25", 11);
        if (busy) {
            // A worker that holds on to its work does not end when asked.
            QFile script(_home.filePath(QStringLiteral("slow.sh")));
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("sleep 41.25\n");
            script.close();
            OPResult script_result;
            std::thread runner([&] {
                script_result = wsm->run_node_command(
                    [&](const WebSocketClientPtr& client) {
                        RunScriptRequest slow;
                        slow.script_path = QStringLiteral("slow.sh");
                        return _api->get_op_result(slow, client);
                    },
                    false);
            });
            const bool started = QTest::qWaitFor([&] { return count_processes(script_cmd) == 1; }, 10000);
            ::kill(pid_t(old_pid), SIGSTOP);
            runner.join();
            QVERIFY(started);
            QVERIFY(script_result.error);
        } else if (stop_worker) {
            ::kill(pid_t(old_pid), SIGSTOP);
        }
        if (kill_agent) {
            ::kill(agent, SIGKILL);
            QVERIFY(wait_gone(agent, 5000));
        }
        if (stop_worker && !busy) {
            // A command finds the worker not answering, as the workbench's do.
            const OPResult lost = wsm->run_node_command(
                [&](const WebSocketClientPtr& client) { return _api->get_op_result(GetWSStateRequest(), client); },
                false);
            QVERIFY(lost.error);
        } else if (!stop_worker) {
            // The network dropped during a command; the worker did not notice.
            first->close();
            wsm->node_worker_lost(QStringLiteral("the network dropped"));
        }
        QVERIFY(wsm->node_worker_is_lost());
        QVERIFY(process_alive(old_pid));

        // The replay: the same rows as before, on a new worker.
        const DataFramePtr replayed = node_frame(*wsm, *_api);
        QVERIFY(replayed);
        QCOMPARE(all_cells(replayed), cells_before);
        const WebSocketClientPtr second = wsm->webs_client();
        QVERIFY(second && second != first);
        QCOMPARE(_cloud->local_node_agent().pid() != agent, kill_agent);
        // The old worker is gone: ended by its agent at the replay, or, its
        // agent gone, by the agent started after it.
        QVERIFY2(wait_gone(old_pid, kill_agent ? 15000 : 1000), "the lost worker still runs");
        QTRY_COMPARE(count_processes(script_cmd), 0); // what it ran went with it
        const qint64 new_pid = worker_pid(*_api, _node, second->worker_id());
        QVERIFY(new_pid > 0 && new_pid != old_pid);
        QVERIFY(_node->worker_id_list().contains(QString::number(second->worker_id())));
        if (!kill_agent)
            QVERIFY(!_node->worker_id_list().contains(QString::number(first->worker_id())));

        // The new worker runs the next step.
        const StepPtr filter = filter_step(QStringLiteral("col[score] > 500"));
        const OPResult stepped = wsm->run_step_list_on_node({filter});
        QVERIFY2(stepped.success, qPrintable(stepped.msgs()));
        const DataFramePtr after = node_frame(*wsm, *_api);
        QVERIFY(after);
        QCOMPARE(all_cells(after), local_cells({sort_step(QStringLiteral("score"), false), filter}));
        QVERIFY(after->row_count() > 0 && after->row_count() < 3000);
        QVERIFY(process_alive(new_pid));

        const std::optional<OPResult> ended = wsm->end_node_worker();
        QVERIFY(ended && ended->success);
        QVERIFY(wait_gone(new_pid, 5000));
    }

    // The agent ends (a crash) while the workbench keeps its link to it: the
    // next request, sent at once, reaches the agent started after it.
    void request_after_the_agent_ended_reaches_the_next_run_data()
    {
        QTest::addColumn<bool>("create");
        QTest::newRow("memory figures") << false;
        QTest::newRow("a new worker") << true;
    }
    void request_after_the_agent_ended_reaches_the_next_run()
    {
        QFETCH(bool, create);
        QVERIFY(_api->refresh_memory_stat(_node).success); // the link is kept
        const pid_t agent = _cloud->local_node_agent().pid();
        QVERIFY(agent > 0);
        ::kill(agent, SIGKILL);
        QElapsedTimer t;
        t.start();
        while (process_alive(agent) && t.elapsed() < 5000) {
        } // no sleep: the request goes before the link's close is seen
        QVERIFY(!process_alive(agent));
        if (create) {
            const CreateWorkerResult made = _api->create_worker(_node);
            QVERIFY2(made.op_result.success, qPrintable(made.op_result.msgs()));
            const qint64 pid = worker_pid(*_api, _node, made.worker_id);
            QVERIFY(pid > 0);
            QVERIFY(_api->kill_worker(_node, made.worker_id, made.agent_instance).success);
            QVERIFY(wait_gone(pid, 5000));
        } else {
            const OPResult stat = _api->refresh_memory_stat(_node);
            QVERIFY2(stat.success, qPrintable(stat.msgs()));
        }
        const pid_t next = _cloud->local_node_agent().pid();
        QVERIFY(next > 0 && next != agent);
    }

    // The agent was started again and gave the old worker's id to another
    // worker: neither the replay, nor the worksheet's close, nor a kill
    // naming the earlier run ends that worker or drops it from the list.
    void worker_of_a_later_agent_run_is_not_ended_data()
    {
        QTest::addColumn<bool>("close");
        QTest::newRow("the worksheet replayed") << false;
        QTest::newRow("the worksheet closed") << true;
    }
    void worker_of_a_later_agent_run_is_not_ended()
    {
        QFETCH(bool, close);
        _cloud->local_node_agent().stop(); // a fresh run numbers from the start
        const auto wsm = sorted_worksheet();
        QVERIFY(wsm);
        const WebSocketClientPtr first = wsm->webs_client();
        QVERIFY(!first->agent_instance().isEmpty());
        const QString id = QString::number(first->worker_id());
        const qint64 old_pid = worker_pid(*_api, _node, first->worker_id());
        const pid_t agent = _cloud->local_node_agent().pid();
        QVERIFY(old_pid > 0 && agent > 0);
        const QStringList cells_before = all_cells(node_frame(*wsm, *_api));
        ::kill(pid_t(old_pid), SIGKILL);
        ::kill(agent, SIGKILL);
        QVERIFY(wait_gone(old_pid, 5000) && wait_gone(agent, 5000));
        QVERIFY(QTest::qWaitFor([&] { return !first->connected(); }, 5000));

        // Another client's worker on the new agent, numbered as the lost one.
        const CreateWorkerResult stranger = _api->create_worker(_node);
        QVERIFY2(stranger.op_result.success, qPrintable(stranger.op_result.msgs()));
        QCOMPARE(stranger.worker_id, first->worker_id());
        QVERIFY(!stranger.agent_instance.isEmpty() && stranger.agent_instance != first->agent_instance());
        const qint64 stranger_pid = worker_pid(*_api, _node, stranger.worker_id);
        QVERIFY(stranger_pid > 0);
        QCOMPARE(_node->worker_id_list().count(id), 2);

        qint64 replayed_pid = 0;
        if (close) {
            const std::optional<OPResult> ended = wsm->end_node_worker();
            QVERIFY(ended && ended->error);
            QVERIFY(!APIManager::is_webs_error(*ended));
        } else {
            const DataFramePtr replayed = node_frame(*wsm, *_api);
            QVERIFY(replayed);
            QCOMPARE(all_cells(replayed), cells_before);
            QVERIFY(wsm->webs_client()->worker_id() != stranger.worker_id);
            replayed_pid = worker_pid(*_api, _node, wsm->webs_client()->worker_id());
            QVERIFY(replayed_pid > 0);
        }
        QTest::qWait(300);
        QVERIFY(process_alive(stranger_pid));
        QVERIFY(_api->get_op_result(GetWSStateRequest(), stranger.webs_client).success);
        QCOMPARE(_node->worker_id_list().count(id), 1); // the stranger's

        // Asked directly, with the earlier run named: refused, nothing ends.
        const OPResult refused = _api->kill_worker(_node, first->worker_id(), first->agent_instance());
        QVERIFY(refused.error);
        QVERIFY(!APIManager::is_webs_error(refused));
        QTest::qWait(300);
        QVERIFY(process_alive(stranger_pid));
        QCOMPARE(_node->worker_id_list().count(id), 1);

        // Its own run named, the worker ends; a request that names no run (a
        // client of an earlier version) ends a worker by its id.
        QVERIFY(_api->kill_worker(_node, stranger.worker_id, stranger.agent_instance).success);
        QVERIFY(wait_gone(stranger_pid, 5000));
        QVERIFY(!_node->worker_id_list().contains(id));
        if (replayed_pid > 0) {
            QVERIFY(_api->kill_worker(_node, wsm->webs_client()->worker_id()).success);
            QVERIFY(wait_gone(replayed_pid, 5000));
        }
    }

    // The workbench's clean-up at its end, after the agent was started again:
    // each listed worker is ended on the run that started it, so the worker
    // another workbench was given an earlier run's id on the new run lives.
    void clean_up_ends_workers_on_their_own_agent_run()
    {
        _cloud->local_node_agent().stop(); // a fresh run numbers from the start
        const CreateWorkerResult lost = _api->create_worker(_node);
        QVERIFY2(lost.op_result.success, qPrintable(lost.op_result.msgs()));
        const qint64 lost_pid = worker_pid(*_api, _node, lost.worker_id);
        const pid_t agent = _cloud->local_node_agent().pid();
        QVERIFY(lost_pid > 0 && agent > 0);
        ::kill(pid_t(lost_pid), SIGKILL);
        ::kill(agent, SIGKILL);
        QVERIFY(wait_gone(lost_pid, 5000) && wait_gone(agent, 5000));

        // Another workbench's node record: its worker takes the lost one's id.
        const CloudNodePtr other = std::make_shared<LocalTestCloudNode>();
        const CreateWorkerResult theirs = _api->create_worker(other);
        QVERIFY2(theirs.op_result.success, qPrintable(theirs.op_result.msgs()));
        QCOMPARE(theirs.worker_id, lost.worker_id);
        const qint64 their_pid = worker_pid(*_api, other, theirs.worker_id);
        QVERIFY(their_pid > 0);
        const KilledAtExit their_end{their_pid};
        const CreateWorkerResult ours = _api->create_worker(_node);
        QVERIFY2(ours.op_result.success, qPrintable(ours.op_result.msgs()));
        const qint64 our_pid = worker_pid(*_api, _node, ours.worker_id);
        QVERIFY(our_pid > 0);
        QCOMPARE(_node->worker_id_list().count(QString::number(lost.worker_id)), 1);
        QVERIFY(_node->worker_id_list().contains(QString::number(ours.worker_id)));

        QVERIFY(_api->kill_workers(_node, _node->worker_id_list()).success);
        QVERIFY(wait_gone(our_pid, 5000));
        QTest::qWait(300);
        QVERIFY(process_alive(their_pid));
        QVERIFY(_api->get_op_result(GetWSStateRequest(), theirs.webs_client).success);
        QVERIFY(_node->worker_id_list().isEmpty());
        QVERIFY(_api->kill_worker(other, theirs.worker_id, theirs.agent_instance).success);
        QVERIFY(wait_gone(their_pid, 5000));
    }
};

QTEST_GUILESS_MAIN(TestNodeWorkerEnd)
#include "test_node_worker_end.moc"
