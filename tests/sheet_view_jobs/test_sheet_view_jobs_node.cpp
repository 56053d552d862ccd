// The worksheet's node jobs: the step queue's rules with a recording sender,
// then every node job against a real local node agent on loopback.
#include "JobsFixture.h"
#include "../core/PandasOracle.h"
#include "NodeTestUtil.h"

#include "lumivorex/sheet_view_jobs/WSThreads.h"

#include "lumivorexcore/cloud/CloudInstanceTypeDef.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/XlsxWriter.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/LocalNodeAgent.h"
#include "lumivorexcore/node/WebSocketClient.h"
#include "lumivorexcore/node/NodeWorksheet.h"
#include "lumivorexcore/node/WorkflowSchedulerService.h"

#include <QProcess>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>

using namespace lumivorexcore;
using namespace jobs_test;

namespace {

// Records the batches instead of sending them; each send waits for a
// permit, so the test decides when a batch "arrives".
class RecordingStepOnNodeThread : public StepOnNodeThread {
public:
    using StepOnNodeThread::StepOnNodeThread;

    // One recorded send. A step that is not a rename still adds an entry to the list, so its
    // length is the number of steps sent. The node test relies on this when it expects 3 entries
    // for a rename, a sort and a delete.
    struct Batch {
        QStringList steps; // the renamed-to names of the rename steps
        bool reset;
    };
    // Guards the append to the list while sends run on the job's thread. The tests read the list
    // without it, but only once the finish handler has been counted and no send is under way.
    QMutex batches_mutex;
    QList<Batch> batches;
    // Released once per send, after its batch is recorded. A test that acquires it knows the batch
    // has left the queue and that whatever it queues next belongs to a later one.
    QSemaphore entered;
    // One permit lets one send go on. A test that releases exactly as many as it expects also
    // bounds the run: one send too many would block here and the wait for the handler would fail.
    QSemaphore permits;
    bool forward = false;     // send to the node after recording
    // Indexed by the position in the whole recorded list, which is not cleared between runs of the
    // same job. The second run of a job therefore goes on with the next index instead of starting
    // again at 0.
    QList<bool> outcomes;     // result of each send in order; success when missing
    // Compared with the same running index as the outcomes. The default of -1 matches no send, and
    // a match takes precedence over both forwarding and the outcomes.
    int throw_at = -1;        // the send that raises

protected:
    // Takes the place of the real call and runs away from the test's thread, which is why it can
    // block on a semaphore while the test goes on queueing. Its result, or its exception, reaches
    // the job's run loop as the node's would.
    OPResult _send_batch(const StepList& batch, bool reset) override
    {
        Batch b{{}, reset};
        for (const StepPtr& s : batch)
            b.steps << s->step_params.value(StepParam::TO_COLUMN_NAME).to_text();
        int index;
        {
            // Reading the size and appending happen under one lock, so the index is exactly the
            // position of this batch in the list.
            QMutexLocker lock(&batches_mutex);
            index = batches.size();
            batches << b;
        }
        // The order matters. The batch must be recorded before the test is told of the send, and
        // the test must be told before this thread blocks, because the tests release the permit
        // only after they have seen the send begin.
        entered.release();
        permits.acquire();
        // Raises after the permit is taken, so a test can queue more steps while the doomed send
        // is still under way and then check that they outlive it.
        if (index == throw_at)
            throw LVXException(QStringLiteral("connection lost"));
        if (forward)
            return StepOnNodeThread::_send_batch(batch, reset);
        const bool ok = index < outcomes.size() ? outcomes[index] : true;
        return ok ? OPResult::make_success(QStringLiteral("batch %1").arg(index))
                  : OPResult::make_error(QStringLiteral("batch %1 failed").arg(index));
    }
};

// Builds one rename step per name, each from the same column "x". No worksheet is behind these
// steps, so the column need not exist; the new name only serves to tell the steps apart in the
// recorded batches.
StepList renames(const QStringList& to)
{
    StepList out;
    for (const QString& name : to)
        out.push_back(rename_step(QStringLiteral("x"), name));
    return out;
}

} // namespace

// The slots share one local node, so each test gives back the workers it makes where a later
// comparison of the worker list could notice them. A slot whose name ends in _data fills the table
// for the slot of the same name, which then runs once per row.
class TestSheetViewJobsNode : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<BenchFixture> fx;
    QTemporaryDir home;
    std::shared_ptr<CloudManager> cloud;
    APIManagerPtr api;
    CloudNodePtr node;

    QObject* parent() const { return fx->win.get(); }
    AppState* state() const { return fx->state.get(); }

    // Writes rows that are the same on each run. Row 3 is "3,n757,2.5": 3 * 7919 = 23757 leaves
    // 757, and 3 * 37 = 111 leaves 10, a quarter of which is 2.5. Names repeat after 1000 rows and
    // scores after 101, so sorts of longer files meet many ties. With 100000 rows the largest
    // product is still below the int limit.
    void write_csv(const QString& name, int rows)
    {
        QFile f(home.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("id,name,score\n");
        for (int i = 0; i < rows; ++i)
            f.write(QByteArray::number(i) + ",n" + QByteArray::number((i * 7919) % 1000) + "," +
                    QByteArray::number((i * 37) % 101 / 4.0) + "\n");
    }

    // The data export of `wsm` to the local file `out`, run to its end.
    struct LocalExport {
        // Stays false when the wait ran out, in which case the other two members say nothing about
        // a completed export. Callers check it first.
        bool finished = false;
        OPResult result;
        std::optional<int64_t> rows_written;
    };
    // Runs the export job on the worksheet's own data, with no other source, engine or step list.
    // The job lives only in this call, so its outcome is copied out before it is destroyed.
    LocalExport export_to_local(const WorksheetManagerPtr& wsm, const QString& out)
    {
        FinishCounter done;
        ExportDataThread job(parent(), state(), wsm, std::make_shared<LocalFileConnConf>(out), nullptr, nullptr,
                             std::nullopt, done.handler(), QStringLiteral("Data export completed"),
                             QStringLiteral("Could not complete Data Export"));
        job.start();
        LocalExport e;
        e.finished = done.wait(1, 120000);
        e.result = job.op_result;
        e.rows_written = job.rows_written;
        return e;
    }

    // A worksheet loaded locally and on a fresh worker of the local node.
    WorksheetManagerPtr node_wsm(const QString& file)
    {
        // The two loads are independent: the workbench reads the file by its full path, the worker
        // by its bare name, which the node resolves below its home folder. Null stands for a
        // failure at any stage, so callers check it before use. A caller also ends the worker it
        // was given.
        auto wsm = std::make_shared<WorksheetManager>(node, cloud);
        if (!wsm->load(csv_conf(home.filePath(file))).success)
            return nullptr;
        CreateWorkerResult w = api->create_worker(node);
        if (!w.op_result.success)
            return nullptr;
        if (!NodeWorksheet::load_on_node(*api, w.webs_client, std::make_shared<NodeFileConnConf>(file), nullptr).success)
            return nullptr;
        // Attached last, when the worker already holds the file. From here on the jobs that are
        // given this manager reach that worker through its client.
        wsm->set_node_client(api, w.webs_client);
        return wsm;
    }

    // Asks the worker for its state once, without waiting for it to become idle. The cast yields
    // null when the reply is not a state response, so the polling loops test the pointer before
    // they read the busy flag.
    std::shared_ptr<GetWSStateResponse> node_state(const WorksheetManagerPtr& wsm)
    {
        return std::dynamic_pointer_cast<GetWSStateResponse>(api->get_response(GetWSStateRequest(), wsm->webs_client()));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        // Both variables are set before the cloud manager and the node exist, so an agent started
        // later finds them in place. The home is the temporary folder the CSV files are written
        // to, which lets a test name a file for the node and open the same file directly.
        qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(home.path()));
        qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
        fx = std::make_unique<BenchFixture>();
        cloud = std::make_shared<CloudManager>(nullptr);
        api = std::make_shared<APIManager>(cloud);
        node = std::make_shared<LocalTestCloudNode>();
        cloud->append_node(node);
        write_csv("data.csv", 50);
        // Large enough that a sort on the node takes noticeable time, which the tests of busy
        // workers and of queued steps build on.
        write_csv("big.csv", 100000);
    }
    void cleanupTestCase()
    {
        // Taken down in the reverse of the order they were built: the window and state go first,
        // then the API manager that was made from the cloud manager, then the cloud manager
        // itself.
        fx.reset();
        api.reset();
        cloud.reset(); // stops the agent and its workers
    }

    // --- the queue's rules ---------------------------------------------------

    // Requests queued while a batch travels leave together, in order, with
    // one call; a reset queued meanwhile drops what waited and survives a
    // later request without one.
    void queue_batches_requests_made_during_a_send()
    {
        // The two lists run in parallel: entry i holds the steps of request i and its reset flag.
        // Each row describes what arrives while the first batch, "a", is held in its send.
        QFETCH(QList<QStringList>, during);
        QFETCH(QList<bool>, during_reset);
        QFETCH(QStringList, second_batch);
        QFETCH(bool, second_reset);

        FinishCounter done;
        // The worksheet is null because nothing reaches a node here: the recording sender answers
        // by itself as long as forwarding is off.
        RecordingStepOnNodeThread job(parent(), state(), nullptr, done.handler(), {},
                                      QStringLiteral("Could not run steps on cloud node"));
        job.queue_steps(renames({"a"}), false, false);
        job.start_run();
        QVERIFY(job.is_run_outstanding());
        // Without this wait the requests below could be queued before "a" was taken, and
        // everything would leave as one batch.
        QVERIFY(job.entered.tryAcquire(1, 5000));
        for (int i = 0; i < during.size(); ++i)
            job.queue_steps(renames(during[i]), during_reset[i], false);
        job.start_run(); // outstanding: does nothing
        // One permit for "a" and one for the single batch that should follow. If the waiting
        // requests left one by one, the third send would find no permit and the run would not end.
        job.permits.release(2);
        QVERIFY(done.wait());
        // The handler having fired does not make the job free. The run counts as outstanding until
        // the owner calls end_run, which also hands over what the run has to report, such as steps
        // still waiting or a sent node-only step.
        QVERIFY(job.is_run_outstanding()); // until the handler ends it
        const StepOnNodeThread::RunEnd end = job.end_run();
        QVERIFY(!job.is_run_outstanding());
        QVERIFY(!end.has_pending);
        QCOMPARE(job.batches.size(), 2);
        QCOMPARE(job.batches[0].steps, QStringList{"a"});
        QCOMPARE(job.batches[1].steps, second_batch);
        QCOMPARE(job.batches[1].reset, second_reset);
        // The flag travels with the batch it was queued for and is cleared once taken, or a later
        // plain request would wipe the node's steps too.
        QVERIFY(!job.reset_steps);
        QVERIFY(job.op_result.success);
    }
    void queue_batches_requests_made_during_a_send_data()
    {
        QTest::addColumn<QList<QStringList>>("during");
        QTest::addColumn<QList<bool>>("during_reset");
        QTest::addColumn<QStringList>("second_batch");
        QTest::addColumn<bool>("second_reset");
        QTest::newRow("two requests, one batch") << QList<QStringList>{{"b"}, {"c", "d"}} << QList<bool>{false, false}
                                                 << QStringList{"b", "c", "d"} << false;
        QTest::newRow("reset drops the waiting steps") << QList<QStringList>{{"b"}, {"r"}} << QList<bool>{false, true}
                                                       << QStringList{"r"} << true;
        // The reset belongs to "r", but "s" joins the same batch before it leaves. The batch then
        // holds both steps and still resets, since a plain request must not undo a reset that is
        // waiting.
        QTest::newRow("reset survives a later request") << QList<QStringList>{{"r"}, {"s"}} << QList<bool>{true, false}
                                                        << QStringList{"r", "s"} << true;
        // One request with an empty list and the reset flag. It still makes a call, because
        // clearing the steps is work in itself; an empty request without the flag makes none, as
        // the next test shows.
        QTest::newRow("reset to no steps") << QList<QStringList>{{}} << QList<bool>{true} << QStringList{} << true;
    }

    void queue_empty_request_sends_nothing()
    {
        // No permit is released in this test, so a send made by mistake would block and fail the
        // wait. The run must still end and call its handler although it had nothing to do.
        FinishCounter done;
        RecordingStepOnNodeThread job(parent(), state(), nullptr, done.handler());
        job.queue_steps({}, false, false);
        job.start_run();
        QVERIFY(done.wait());
        job.end_run();
        QVERIFY(job.batches.isEmpty());
    }

    // The node-only mark goes with the batch that holds its steps and is
    // reported once; a mark queued behind a running batch is not lost.
    void queue_node_only_mark()
    {
        FinishCounter done;
        RecordingStepOnNodeThread job(parent(), state(), nullptr, done.handler());
        job.queue_steps(renames({"a"}), false, false);
        job.start_run();
        QVERIFY(job.entered.tryAcquire(1, 5000));
        job.queue_steps(renames({"predict"}), false, true);
        job.queue_steps(renames({"c"}), false, false); // a later plain request keeps the mark
        // Two permits, for "a" and for the batch in which "predict" and "c" leave together.
        job.permits.release(2);
        QVERIFY(done.wait());
        StepOnNodeThread::RunEnd end = job.end_run();
        QVERIFY(end.sent_node_only_step);
        QCOMPARE(job.batches.size(), 2);

        // A second run of the same job, with a plain step. The mark was reported by the first
        // end_run and must not show up again.
        job.queue_steps(renames({"d"}), false, false);
        job.start_run();
        job.permits.release(1);
        // The counter adds up over the life of the test: the first run brought it to 1, so waiting
        // for 2 waits for the end of the second run.
        QVERIFY(done.wait(2));
        end = job.end_run();
        QVERIFY(!end.sent_node_only_step);
    }

    // A raising send ends the run with the job's error; steps queued behind
    // it stay for the next run. A failed batch is not hidden by a later one.
    void queue_failures()
    {
        FinishCounter done;
        RecordingStepOnNodeThread job(parent(), state(), nullptr, done.handler(), {},
                                      QStringLiteral("Could not run steps on cloud node"));
        job.throw_at = 0;
        job.queue_steps(renames({"a"}), false, false);
        job.start_run();
        QVERIFY(job.entered.tryAcquire(1, 5000));
        // Queued while the first send is held and about to raise. The exception ends the run
        // before this step is taken, so end_run reports it as pending and the owner has to start
        // another run for it.
        job.queue_steps(renames({"b"}), false, false);
        job.permits.release(1);
        QVERIFY(done.wait());
        QVERIFY(job.op_result.error);
        // The user sees the text given to the constructor and not the exception's own "connection
        // lost".
        QCOMPARE(job.op_result.msg, QStringLiteral("Could not run steps on cloud node"));
        StepOnNodeThread::RunEnd end = job.end_run();
        QVERIFY(end.has_pending);

        job.throw_at = -1;
        // Entry 0 stands for the send that raised in the first run and is not read again. "b" is
        // recorded at index 1 and fails, "c" at index 2 and succeeds.
        job.outcomes = {true, false, true};
        job.start_run(); // sends "b" (batch 1, failed)
        QVERIFY(job.entered.tryAcquire(1, 5000));
        job.queue_steps(renames({"c"}), false, false);
        job.permits.release(2);
        QVERIFY(done.wait(2));
        job.end_run();
        QCOMPARE(job.batches.size(), 3);
        // A failed send, unlike a raising one, does not stop the loop: "c" is still sent. The
        // result keeps the failure of "b", because the success of the last batch alone would hide
        // that a step did not run.
        QVERIFY(job.op_result.error);
        QCOMPARE(job.op_result.msg, QStringLiteral("batch 1 failed"));
    }

    // --- against the local node ---------------------------------------------

    // Steps queued during a run go out in one batch in order; the node's
    // state and frame are then fetched back and equal the local run.
    void node_steps_state_and_frame()
    {
        const WorksheetManagerPtr wsm = node_wsm("big.csv");
        QVERIFY(wsm);
        FinishCounter done;
        RecordingStepOnNodeThread job(parent(), state(), wsm, done.handler(), {},
                                      QStringLiteral("Could not run steps on cloud node"));
        job.forward = true;
        // Far more permits than sends, so the recorder never holds a batch here. The sort of
        // 100000 rows keeps the first send busy while the next two requests are queued, and that
        // is what puts them in one batch.
        job.permits.release(100);
        const StepList first{sort_step("score", false)};
        const StepList second{rename_step("name", "label")};
        const StepList third{sort_step("label", true), delete_step({"id"})};
        job.queue_steps(first, false, false);
        job.start_run();
        QVERIFY(job.entered.tryAcquire(1, 5000));
        job.queue_steps(second, false, false);
        job.queue_steps(third, false, true);
        QVERIFY(done.wait(1, 60000));
        QVERIFY2(job.op_result.success, qPrintable(job.op_result.msgs()));
        const StepOnNodeThread::RunEnd end = job.end_run();
        QVERIFY(end.sent_node_only_step);
        QCOMPARE(job.batches.size(), 2);
        // The rename from the second request and the sort and the delete from the third.
        QCOMPARE(job.batches[1].steps.size(), 3);

        FinishCounter state_done;
        GetWSStateThread state_job(parent(), state(), wsm, true, state_done.handler(), {},
                                   QStringLiteral("Could not get worksheet state from cloud node"));
        state_job.start();
        QVERIFY(state_done.wait(1, 60000));
        QVERIFY2(state_job.op_result.success, qPrintable(state_job.op_result.msgs()));
        // The value is optional: empty would mean that no state was obtained, while false says
        // that the worker answered and was idle.
        QCOMPARE(state_job.node_ws_is_busy, std::optional<bool>(false));
        QVERIFY(state_job.async_op_issue_list.empty());
        const StepList steps = wsm->ws()->step_list();
        // The load, which the worker recorded itself, then one step from the first request, one
        // from the second and two from the third.
        QCOMPARE(int(steps.size()), 5);
        QCOMPARE(steps[0]->step_type, StepType::LOAD);
        // Compares the steps by value, since the ones in the worksheet were rebuilt from the
        // node's reply and are other objects than those that were sent.
        QCOMPARE(*steps[1], *first[0]);
        QCOMPARE(*steps[2], *second[0]);
        QCOMPARE(*steps[3], *third[0]);
        QCOMPARE(*steps[4], *third[1]);

        FinishCounter df_done;
        GetDFThread df_job(parent(), state(), wsm, df_done.handler(), {},
                           QStringLiteral("Could not load data frame from cloud node"));
        df_job.start();
        QVERIFY(df_done.wait(1, 60000));
        QVERIFY2(df_job.op_result.success, qPrintable(df_job.op_result.msgs()));
        // The reference: a manager without a node loads the same file and runs the same four
        // steps, so any difference below comes from the way over the node.
        WorksheetManager local;
        QVERIFY(local.load(csv_conf(home.filePath("big.csv"))).success);
        StepList all = first;
        all.insert(all.end(), second.begin(), second.end());
        all.insert(all.end(), third.begin(), third.end());
        for (const OPResult& r : local.run_step_list(all))
            QVERIFY(r.success);
        const DataFramePtr got = wsm->ws()->df();
        const DataFramePtr want = local.ws()->df();
        QCOMPARE(got->columns(), want->columns());
        QCOMPARE(got->row_count(), want->row_count());
        // The first two rows both have the label n0, which occurs 100 times with 100 different
        // scores. If ties keep the order of the score sort they read 25 and 24.75, so an engine
        // that breaks ties in another way is caught here and not just a wrong sort key.
        for (int64_t r : {int64_t(0), int64_t(1), got->row_count() / 2, got->row_count() - 1})
            for (int c = 0; c < got->column_count(); ++c)
                QCOMPARE(got->cell_text(r, c), want->cell_text(r, c));
        QVERIFY(api->kill_worker(node, wsm->webs_client()->worker_id()).success);
    }

    // A node that stays busy longer than the setting: the wait ends with a
    // time-out failure instead of polling for ever.
    void ws_state_wait_times_out()
    {
        const WorksheetManagerPtr wsm = node_wsm("big.csv");
        QVERIFY(wsm);
        // Busy for longer than the wait, however fast the machine: a sort, then code that sleeps.
        StepList many{sort_step("name", true),
                      std::make_shared<Step>(StepType::RUN_CODE,
                                             StepParams{{StepParam::CODE_BLOCK,
                                                         StepValue(QStringLiteral("import time\ndef f(df):\n"
                                                                                  "    time.sleep(4)\n    return df\n"))}})};
        // The call lasts until the worker has run the steps, so it needs a thread of its own for
        // the test to look at the worker meanwhile. The thread uses the local step list and
        // worksheet by reference and must be joined while they exist.
        std::thread busy([&] { NodeWorksheet::run_step_list_on_node(*api, wsm->webs_client(), many, false); });
        bool seen_busy = false;
        // The thread may not have reached the worker yet, so the state is polled until it shows
        // busy, with 10 ms between tries. Starting the job earlier could find an idle worker and
        // end at once without a time-out.
        for (int i = 0; i < 100 && !seen_busy; ++i) {
            auto s = node_state(wsm);
            seen_busy = s && s->busy;
            if (!seen_busy)
                QThread::msleep(10);
        }
        QVERIFY(seen_busy);
        FinishCounter done;
        GetWSStateThread job(parent(), state(), wsm, true, done.handler(), {},
                             QStringLiteral("Could not get worksheet state from cloud node"));
        // One second against a code step that sleeps for four: the limit is reached well before
        // the worker can become idle.
        job.wait_timeout_sec = 1;
        job.start();
        QVERIFY(done.wait(1, 30000));
        // The steps are allowed to end before anything else is asked of the worker. The job's
        // result is already fixed at this point and does not change with the worker.
        busy.join();
        QVERIFY(job.timed_out);
        QVERIFY(job.op_result.error);
        QCOMPARE(job.op_result.error_code, OPResultErrorCode::TIMEOUT);
        QCOMPARE(job.op_result.msg,
                 QStringLiteral("The cloud node's worksheet was still busy after 1 second; stopped waiting for it"));
        // The last state seen is kept after the time-out, so the caller can tell a busy node from
        // one that gave no answer.
        QCOMPARE(job.node_ws_is_busy, std::optional<bool>(true));
        QVERIFY(api->kill_worker(node, wsm->webs_client()->worker_id()).success);
    }

    // A node that goes away (its agent killed, or a worker that hangs) is
    // noticed within seconds and said in plain words, without a trace; the
    // workbench keeps the worksheet's steps, and the next step loads the
    // worksheet on a new worker (the local agent starts again) and replays
    // them there before it runs.
    void lost_node_is_said_plainly_and_the_worksheet_replayed_data()
    {
        QTest::addColumn<bool>("hang");
        QTest::addColumn<bool>("during_step");
        QTest::newRow("agent killed during a step") << false << true;
        QTest::newRow("agent killed between steps") << false << false;
        // The hung worker is a case of its own because a stopped process keeps its socket open. No
        // closed connection tells the workbench of it, only the missing answers.
        QTest::newRow("worker hung during a step") << true << true;
    }
    void lost_node_is_said_plainly_and_the_worksheet_replayed()
    {
        QFETCH(bool, hang);
        QFETCH(bool, during_step);
        // Set before the worksheet is loaded and its connection opened, and taken away again at
        // the end so that the later tests run with the usual value. The short interval is what
        // lets the loss show within the few seconds allowed below.
        qputenv("LUMIVOREX_NODE_HEARTBEAT_MS", "250");
        auto wsm = std::make_shared<WorksheetManager>(node, cloud);
        QVERIFY(wsm->load(std::make_shared<NodeFileConnConf>(QStringLiteral("big.csv"))).success);
        const WebSocketClientPtr first_client = wsm->webs_client();
        QVERIFY(first_client && wsm->data_on_node());
        const StepList sort{sort_step("score", false)};
        QVERIFY(wsm->run_step_list_on_node(sort).success);
        // Copies the node's step list, the load and the sort, into the workbench's worksheet. This
        // copy is what survives the loss of the worker and what the replay is made from.
        wsm->update_steps(wsm->get_steps_from_dict(node_state(wsm)->step_dict_list));
        QCOMPARE(int(wsm->ws()->step_list().size()), 2);

        // The agent's pid and its children are noted while it is alive: the kill needs the first,
        // the later check for a new agent compares with it, and the children could not be listed
        // from a dead parent.
        const pid_t agent = cloud->local_node_agent().pid();
        const QList<pid_t> workers = node_test::live_child_pids(agent);
        QVERIFY(!workers.isEmpty());
        // The two ways to lose the node. SIGSTOP freezes each worker but leaves the agent running,
        // so the agent can start another worker; SIGKILL takes the agent itself, so a new agent
        // has to be started.
        auto disrupt = [&] {
            if (hang) {
                for (pid_t w : workers)
                    ::kill(w, SIGSTOP);
            } else {
                ::kill(agent, SIGKILL);
            }
        };
        if (during_step) {
            // Busy however fast the machine: a sort, then code that sleeps.
            StepList many{sort_step("name", true),
                          std::make_shared<Step>(StepType::RUN_CODE,
                                                 StepParams{{StepParam::CODE_BLOCK,
                                                             StepValue(QStringLiteral("import time\ndef f(df):\n"
                                                                                      "    time.sleep(4)\n    return df\n"))}})};
            FinishCounter done;
            StepOnNodeThread job(parent(), state(), wsm, done.handler(), {},
                                 QStringLiteral("Could not run steps on cloud node"));
            job.queue_steps(many, false, true);
            job.start_run();
            bool busy = false;
            for (int i = 0; i < 200 && !busy; ++i) {
                auto s = node_state(wsm);
                busy = s && s->busy;
                if (!busy)
                    QThread::msleep(10);
            }
            // The node must be in the middle of the steps when it is struck. Otherwise the job
            // might already have ended well and there would be no loss to report.
            QVERIFY(busy);
            QElapsedTimer since;
            since.start();
            disrupt();
            QVERIFY(done.wait(1, 30000));
            job.end_run();
            // Measured from the disruption to the end of the run. It shows that the job gives up
            // on the lost connection and does not sit out the much longer limit of the wait above.
            QVERIFY2(since.elapsed() < 6000, qPrintable(QString::number(since.elapsed())));
            QVERIFY(job.op_result.error);
            QVERIFY(job.op_result.is_user_error);
            QVERIFY2(job.op_result.msg.startsWith(
                         QStringLiteral("The connection to cloud node Local test node was lost (")),
                     qPrintable(job.op_result.msg));
            QVERIFY(job.op_result.msg.contains(QStringLiteral("The next step loads the worksheet there again and replays its steps.")));
            QVERIFY(!job.op_result.details.value_or(QString()).contains(QStringLiteral("Traceback")));
            // Set by the failed run, and the condition under which the next step loads the
            // worksheet again. It is false once more after that step has succeeded.
            QVERIFY(wsm->node_worker_is_lost());
        } else {
            disrupt();
            // No job is running to report the loss here, so the client has to notice it alone.
            // qWaitFor keeps the event loop going while it waits, which a plain sleep would not.
            QVERIFY(QTest::qWaitFor([&] { return !first_client->connected(); }, 10000));
        }
        // The workbench still holds the load and the sort.
        QCOMPARE(int(wsm->ws()->step_list().size()), 2);

        const StepList rename{rename_step("name", "label")};
        // This one call has to load the file on a new worker, replay the sort and then run the
        // rename. The caller asks for nothing but the rename.
        const OPResult next = wsm->run_step_list_on_node(rename);
        QVERIFY2(next.success, qPrintable(next.msgs()));
        QVERIFY(!wsm->node_worker_is_lost());
        const WebSocketClientPtr second_client = wsm->webs_client();
        QVERIFY(second_client && second_client != first_client);
        QVERIFY(node->worker_id_list().contains(QString::number(second_client->worker_id())));
        if (hang) // the same agent numbers on: the lost worker's id is gone from the list
            QVERIFY(!node->worker_id_list().contains(QString::number(first_client->worker_id())));
        if (!hang)
            QVERIFY(cloud->local_node_agent().pid() != agent);
        const auto replayed = node_state(wsm);
        QVERIFY(replayed);
        const StepList node_steps = wsm->get_steps_from_dict(replayed->step_dict_list);
        // The load, the replayed sort and the rename. The second sort and the sleeping code of the
        // interrupted run are not among them: they never reached the workbench's list, which still
        // held 2 steps after the loss.
        QCOMPARE(int(node_steps.size()), 3);
        QCOMPARE(*node_steps[1], *sort[0]);
        QCOMPARE(*node_steps[2], *rename[0]);
        QVERIFY2(wsm->fetch_node_df().success, "fetch");
        QCOMPARE(wsm->ws()->df()->columns(), (QStringList{"id", "label", "score"}));
        // The count leaves out the load, which is done by loading and not by replay, and the
        // rename, which ran afterwards. Only the sort is left, hence 1.
        QVERIFY(wsm->ws()->get_activity_text(false).contains(
            QStringLiteral("Loaded the worksheet again on cloud node Local test node and replayed its 1 steps")));
        if (hang) // a stopped worker cannot end by itself
            for (pid_t w : workers)
                ::kill(w, SIGKILL);
        QVERIFY(api->kill_worker(node, second_client->worker_id()).success);
        qunsetenv("LUMIVOREX_NODE_HEARTBEAT_MS");
    }

    void ws_state_without_worker_fails()
    {
        // This manager knows the node but has loaded nothing, so it has no worker to ask. The job
        // must fail with its own text at once and leave the busy value empty, not report the
        // worksheet as idle.
        auto wsm = std::make_shared<WorksheetManager>(node, cloud);
        FinishCounter done;
        GetWSStateThread job(parent(), state(), wsm, true, done.handler(), {},
                             QStringLiteral("Could not get worksheet state from cloud node"));
        job.start();
        QVERIFY(done.wait());
        QVERIFY(job.op_result.error);
        QCOMPARE(job.op_result.msg, QStringLiteral("Could not get worksheet state from cloud node"));
        QVERIFY(!job.node_ws_is_busy);
    }

    void memory_stat_and_clean_up()
    {
        const WorksheetManagerPtr wsm = node_wsm("data.csv");
        QVERIFY(wsm);
        // Kept as text before the clean-up, both because the node lists its workers as strings and
        // because the manager may no longer have a client to ask afterwards.
        const QString worker = QString::number(wsm->webs_client()->worker_id());
        QVERIFY(node->worker_id_list().contains(worker));

        FinishCounter mem_done;
        RefreshMemoryStatThread mem(parent(), state(), wsm, mem_done.handler());
        mem.start();
        QVERIFY(mem_done.wait());
        QVERIFY(mem.has_op_result);
        QVERIFY2(mem.op_result.success, qPrintable(mem.op_result.msgs()));
        // The job leaves the figures on the shared node object, so the test reads them there and
        // not from the job.
        QVERIFY(node->memory_stat());

        FinishCounter clean_done;
        CleanUpThread clean(parent(), state(), wsm, clean_done.handler());
        clean.start();
        QVERIFY(clean_done.wait());
        QVERIFY2(clean.op_result.success, qPrintable(clean.op_result.msgs()));
        QVERIFY(!node->worker_id_list().contains(worker));
    }

    void memory_stat_and_clean_up_without_worker()
    {
        auto wsm = std::make_shared<WorksheetManager>(node, cloud);
        FinishCounter done;
        RefreshMemoryStatThread mem(parent(), state(), wsm, done.handler());
        CleanUpThread clean(parent(), state(), wsm, done.handler());
        mem.start();
        clean.start();
        // Both jobs report to the same counter, so it takes two calls for both to be done. Without
        // a worker the memory job ends without any result to show, while the clean-up succeeds
        // because there is nothing to end.
        QVERIFY(done.wait(2));
        QVERIFY(!mem.has_op_result);
        QVERIFY(clean.op_result.success);
    }

    void export_to_node_file()
    {
        const WorksheetManagerPtr wsm = node_wsm("data.csv");
        QVERIFY(wsm);
        // No source in the request: the node writes its worker's own
        // worksheet, with the rows the save dialog chose.
        auto top = std::make_shared<NodeFileConnConf>("exported_top.csv");
        // The sampling is set on the target here, so it limits what is written: 7 of the
        // worksheet's 50 rows. The plain target has no such setting and gets all 50.
        top->sampling_method = QStringLiteral("Top");
        top->sample_size = 7;
        const struct { ConnConfPtr target; QString file; int64_t rows; } cases[] = {
            {std::make_shared<NodeFileConnConf>("exported.csv"), "exported.csv", 50},
            {top, "exported_top.csv", 7},
        };
        for (const auto& c : cases) {
            FinishCounter done;
            ExportDataThread job(parent(), state(), wsm, c.target, nullptr, nullptr, std::nullopt, done.handler(),
                                 QStringLiteral("Data export completed"), QStringLiteral("Could not complete Data Export"));
            job.start();
            QVERIFY(done.wait(1, 60000));
            QVERIFY2(job.op_result.success, qPrintable(job.op_result.msgs()));
            // A separate manager reads the file back from the node's home folder, so the row count
            // comes from what was written and not from the job's own account.
            WorksheetManager check;
            QVERIFY(check.load(csv_conf(home.filePath(c.file))).success);
            QCOMPARE(check.ws()->row_count(), c.rows);
        }
        QVERIFY(api->kill_worker(node, wsm->webs_client()->worker_id()).success);
    }

    // Stop on the export of a worksheet on Dask, as its strip's Stop button
    // asks: the cluster stops before its next partition and removes the
    // file it was writing; the target is not written.
    void stopped_dask_export_leaves_no_file()
    {
        auto wsm = std::make_shared<WorksheetManager>(node, cloud);
        QVERIFY(wsm->load(csv_conf(home.filePath("data.csv"))).success);
        CreateWorkerResult w = api->create_worker(node);
        QVERIFY2(w.op_result.success, qPrintable(w.op_result.msgs()));
        auto dask = std::make_shared<DaskEngConf>();
        dask->n_workers = 2;
        dask->threads_per_worker = 1;
        dask->memory_limit_mb = 512;
        // Small partitions matter for the stop: the cluster looks at the request between
        // partitions, so many short ones give it many chances to end early while the file is still
        // incomplete.
        dask->partition_bytes = 8 * 1024; // hundreds of partitions of big.csv
        const OPResult loaded =
            NodeWorksheet::load_on_node(*api, w.webs_client, std::make_shared<NodeFileConnConf>("big.csv"), dask);
        QVERIFY2(loaded.success, qPrintable(loaded.msgs()));
        wsm->set_node_client(api, w.webs_client);

        const QDir folder(home.filePath("stopped"));
        // Hidden files are listed too, since a partly written file may carry a name that the
        // default listing leaves out. The folder need not exist yet; the list is then simply empty
        // and the wait goes on.
        const auto partial_files = [&folder] { return folder.entryList({"*.partial"}, QDir::Hidden | QDir::Files); };
        FinishCounter done;
        ExportDataThread job(parent(), state(), wsm, std::make_shared<NodeFileConnConf>("stopped/out.csv"), nullptr,
                             nullptr, std::nullopt, done.handler(), QStringLiteral("Data export completed"),
                             QStringLiteral("Could not complete Data Export"));
        job.start();
        // Stopped once the cluster writes the file.
        QVERIFY(QTest::qWaitFor([&] { return !partial_files().isEmpty() || job.isFinished(); }, 120000));
        // Tells a missed chance apart from a broken stop. If the job is already over, the checks
        // below would prove nothing about interruption.
        QVERIFY2(!job.isFinished(), "the export ended before it could be stopped");
        QElapsedTimer stopping;
        stopping.start();
        // Only raises a flag on the job's thread. The job has to notice it and pass the stop on to
        // the cluster, which is why the test still waits for the handler.
        job.requestInterruption();
        QVERIFY(done.wait(1, 60000));
        qInfo("the stopped export ended after %lld ms", stopping.elapsed());
        QVERIFY(!job.op_result.success);
        QVERIFY(!QFile::exists(folder.filePath("out.csv")));
        QVERIFY2(partial_files().isEmpty(), qPrintable(partial_files().join(", ")));
        // A bound no busy machine reaches.
        QVERIFY2(stopping.elapsed() < 30000, qPrintable(QString::number(stopping.elapsed())));
    }

    // A worksheet whose data is on the node holds a sample in its grid; an
    // export to a local file writes every row of the node's frame, as the
    // steps left it, and says the count the node wrote. The node's copy
    // and the download's are gone afterwards.
    void export_of_node_data_to_local_file_writes_every_row_data()
    {
        QTest::addColumn<bool>("dask");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("duckdb csv") << false << "csv";
        QTest::newRow("duckdb xlsx") << false << "xlsx";
        QTest::newRow("dask csv") << true << "csv";
        QTest::newRow("dask json") << true << "json";
    }
    void export_of_node_data_to_local_file_writes_every_row()
    {
        QFETCH(bool, dask);
        QFETCH(QString, suffix);
        if (!oracle::available())
            QSKIP("pandas is not installed");
        write_csv("mid.csv", 3000);
        // The node reads every row; the workbench 500 of them.
        auto source = std::make_shared<NodeFileConnConf>(QStringLiteral("mid.csv"));
        // Both settings give the node all 3000 rows: Dask is told to read all of them, the other
        // engine takes the first 5000, more than the file has. The separate workbench limit of 500
        // is what makes the grid a sample.
        source->sampling_method = dask ? QStringLiteral("All") : QStringLiteral("Top");
        source->sample_size = 5000;
        source->sample_size_app = 500;
        EngConfPtr engine = EngConf::create(LVXEng::PANDAS);
        if (dask) {
            auto cluster = std::make_shared<DaskEngConf>();
            cluster->n_workers = 1;
            cluster->threads_per_worker = 1;
            cluster->memory_limit_mb = 512;
            // The file is more than 30000 bytes long, so it does not fit one partition of this
            // size. The export then has to join pieces in the right order under a single header.
            cluster->partition_bytes = 20000;
            engine = cluster;
        }
        auto wsm = std::make_shared<WorksheetManager>(node, cloud);
        const OPResult loaded = wsm->load(source, engine);
        QVERIFY2(loaded.success, qPrintable(loaded.msgs()));
        QVERIFY(wsm->data_on_node());
        QVERIFY(wsm->run_step_list_on_node({sort_step("score", false)}).success);
        QVERIFY(wsm->fetch_node_df().success);
        // Makes sure the premise holds: with only 500 rows in the workbench, an export written
        // from the grid could not pass the check for 3000.
        QCOMPARE(wsm->ws()->df()->row_count(), int64_t(500));

        QTemporaryDir out_dir;
        const QString out = out_dir.filePath(QStringLiteral("all.") + suffix);
        const LocalExport job = export_to_local(wsm, out);
        QVERIFY(job.finished);
        QVERIFY2(job.result.success, qPrintable(job.result.msgs()));
        QCOMPARE(job.rows_written, std::optional<int64_t>(3000));

        // pandas reads the file: every row of the source, sorted as the step
        // sorted them.
        const QString read = suffix == QLatin1String("csv")    ? QStringLiteral("pd.read_csv(sys.argv[1])")
                             : suffix == QLatin1String("xlsx") ? QStringLiteral("pd.read_excel(sys.argv[1])")
                                                               : QStringLiteral("pd.read_json(sys.argv[1])");
        // The content and the order are checked apart. Both frames are put in order of id before
        // they are compared, because 101 different scores over 3000 rows leave many ties whose
        // order is open. The sort is then checked on the file as written, where equal neighbours
        // still count as decreasing.
        const QJsonObject checked = oracle::run(
            QStringLiteral("import json, sys, pandas as pd\n"
                           "got = %1\n"
                           "src = pd.read_csv(sys.argv[2])\n"
                           "by_id = lambda d: d.sort_values('id').reset_index(drop=True)[['id', 'name', 'score']]\n"
                           "print(json.dumps({'rows': len(got), 'same': bool(by_id(got).equals(by_id(src))),\n"
                           "                  'sorted': bool(got['score'].is_monotonic_decreasing)}))\n")
                .arg(read),
            {out, home.filePath(QStringLiteral("mid.csv"))});
        QCOMPARE(checked.value(QStringLiteral("rows")).toInt(), 3000);
        QVERIFY(checked.value(QStringLiteral("same")).toBool());
        QVERIFY(checked.value(QStringLiteral("sorted")).toBool());

        // Lists hidden files as well, so a leftover partial download next to the result would fail
        // the comparison.
        QCOMPARE(QDir(out_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(out).fileName()});
        const QDir exports(home.filePath(QStringLiteral(".lumivorex/exports")));
        QVERIFY2(exports.entryList(QDir::Files | QDir::Hidden).isEmpty(),
                 qPrintable(exports.entryList(QDir::Files | QDir::Hidden).join(QLatin1Char(' '))));
        wsm->end_node_worker();
    }

    // A Dask worksheet's workbook is built here from the rows its node sends
    // as parquet: a node without a parquet library refuses it in the words
    // of the Excel export, as the user's slip (not "A system error").
    void dask_workbook_without_parquet_is_said_as_the_excel_exports()
    {
        QProcess probe;
        // The outcome to expect depends on the machine: only if this interpreter can import the
        // library must the workbook succeed. An interpreter that is missing, hangs or crashes
        // counts as one without it.
        probe.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral("import pyarrow")});
        const bool parquet = probe.waitForFinished(60000) && probe.exitStatus() == QProcess::NormalExit &&
                             probe.exitCode() == 0;
        write_csv("dask_book.csv", 300);
        auto source = std::make_shared<NodeFileConnConf>(QStringLiteral("dask_book.csv"));
        source->sampling_method = QStringLiteral("All");
        source->sample_size_app = 50;
        auto cluster = std::make_shared<DaskEngConf>();
        cluster->n_workers = 1;
        cluster->threads_per_worker = 1;
        cluster->memory_limit_mb = 512;
        auto wsm = std::make_shared<WorksheetManager>(node, cloud);
        const OPResult loaded = wsm->load(source, cluster);
        QVERIFY2(loaded.success, qPrintable(loaded.msgs()));
        QVERIFY(wsm->data_on_node());
        QTemporaryDir out_dir;
        const QString out = out_dir.filePath(QStringLiteral("book.xlsx"));
        const LocalExport job = export_to_local(wsm, out);
        QVERIFY(job.finished);
        if (parquet) {
            QVERIFY2(job.result.success, qPrintable(job.result.msgs()));
            // All 300 rows, although the workbench holds only 50 of them: the rows come from the
            // node and not from the grid.
            QCOMPARE(job.rows_written, std::optional<int64_t>(300));
        } else {
            QVERIFY(job.result.error);
            QVERIFY(job.result.is_user_error);
            QVERIFY2(job.result.msg.startsWith(QStringLiteral("The Excel export could not be made")),
                     qPrintable(job.result.msg));
            QVERIFY(!QFile::exists(out));
        }
        wsm->end_node_worker();
    }

    // A workbook of more rows than a sheet holds is refused as the user's
    // slip before the node writes any, since the node's count is known: the
    // refusal comes also with the node's worker gone.
    void too_many_node_rows_for_a_workbook_are_refused_first()
    {
        QFile f(home.filePath(QStringLiteral("tall.csv")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QByteArray text("n\n");
        // Exactly one row over the limit, the smallest count that must be refused. A larger file
        // would not show whether the limit itself is compared correctly.
        const int rows = int(XlsxWriter::MAX_DATA_ROWS) + 1;
        // A row takes at most 4 bytes, three digits and the line end, so the buffer is never
        // enlarged while more than a million rows are added.
        text.reserve(rows * 8);
        for (int i = 0; i < rows; ++i)
            text += QByteArray::number(i % 1000) + '\n';
        f.write(text);
        f.close();
        auto source = std::make_shared<NodeFileConnConf>(QStringLiteral("tall.csv"));
        source->sampling_method = QStringLiteral("All");
        source->sample_size_app = 500;
        auto wsm = std::make_shared<WorksheetManager>(node, cloud);
        const OPResult loaded = wsm->load(source, EngConf::create(LVXEng::PANDAS));
        QVERIFY2(loaded.success, qPrintable(loaded.msgs()));
        QVERIFY(wsm->data_on_node());
        QCOMPARE(wsm->node_row_count(), std::optional<int64_t>(rows));
        // The worker is ended on purpose before the export. A refusal that needed the node would
        // now fail in some other way or start a new worker, so only the count kept from the load
        // can give the right answer.
        QVERIFY(api->kill_worker(node, wsm->webs_client()->worker_id()).success);
        // Taken after the kill, so that any worker started by the export would stand out in the
        // comparison at the end.
        const QStringList workers_before = node->worker_id_list();

        QTemporaryDir out_dir;
        const QString out = out_dir.filePath(QStringLiteral("all.xlsx"));
        const LocalExport job = export_to_local(wsm, out);
        QVERIFY(job.finished);
        QVERIFY(job.result.error);
        QVERIFY(job.result.is_user_error);
        // The refusal may be in the message or in its details, so both are searched together.
        const QString said = job.result.msgs() + job.result.details.value_or(QString());
        QVERIFY2(said.contains(XlsxWriter::row_limit_refusal(rows)), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("more than the")), qPrintable(said));
        QVERIFY(!QFile::exists(out));
        QVERIFY(QDir(out_dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
        // No node work: no worker was started again to write the rows.
        QCOMPARE(node->worker_id_list(), workers_before);
        wsm->end_node_worker();
    }

    // One request per engine to the worksheet's node: the node writes the
    // files below its root and answers node paths; a failing engine leaves
    // the other's files and turns the result into a partial success.
    void export_code()
    {
        const WorksheetManagerPtr wsm = node_wsm("data.csv");
        QVERIFY(wsm);
        wsm->set_tab_name("Data Set");
        FinishCounter done;
        // Two things are tried at once. "COBOL" is an engine the node does not know, which makes
        // one of the two requests fail. The star in the name is dropped, so the folder and the
        // files are called "exp1".
        ExportCodeThread job(parent(), state(), {wsm}, {"PANDAS", "COBOL"}, {"JUPYTER", "PYTHON_LIB"}, "exp*1",
                             QString(), true, false, false, done.handler(), QStringLiteral("Code export completed"),
                             QStringLiteral("Could not export code"));
        QVERIFY(!job.has_airflow_export);
        job.start();
        QVERIFY(done.wait(1, 60000));
        QVERIFY2(job.op_result.success, qPrintable(job.op_result.msgs()));
        const QString folder = "/home/ubuntu/generated_code/exp1/";
        // The job's list keeps the node's own form of the paths, below /home/ubuntu, while the
        // message checked next shows the real place on this computer. The tab name "Data Set" has
        // become data_set in the file names.
        QCOMPARE(job.result_file_list,
                 (QStringList{folder + "exp1_data_set_pandas.ipynb", folder + "exp1_data_set_pandas.py"}));
        // The message names where this local node wrote them.
        const QString written = QDir::cleanPath(home.path()) + "/generated_code/exp1/";
        QVERIFY2(job.op_result.msg.startsWith("Exported code saved in node : \n" + written + "exp1_data_set_pandas.ipynb\n" +
                                              written + "exp1_data_set_pandas.py\n"),
                 qPrintable(job.op_result.msg));
        QVERIFY(job.op_result.msg.endsWith("\nSome parts of exporting the code failed"));
        QVERIFY2(job.errors.contains("Unknown engine COBOL"), qPrintable(job.errors));
        QVERIFY(QFile::exists(home.filePath("generated_code/exp1/exp1_data_set_pandas.py")));
        QVERIFY(!job.generated_code_on_multiple_nodes);
        // No credentials were asked for: the settings carry none.
        const QJsonObject settings = job._get_instance_settings();
        QVERIFY(settings.contains("region_name"));
        // QJsonObject returns its keys in alphabetical order, so the expected list is sorted and
        // also proves that nothing else is included.
        QCOMPARE(settings.keys(), (QStringList{"disk_size", "instance_type", "region_name", "user_name"}));
        // Follows the same choice as the job: the disk size comes from the GPU default only if the
        // instance type is known and has GPU cores, otherwise from the CPU default.
        const bool gpu = wsm->node()->instance_type_def && wsm->node()->instance_type_def->gpu_cores > 0;
        QCOMPARE(settings.value("disk_size").toInt(), gpu ? core_conf_glbl().cloud__default_gpu_node_disk_size()
                                                          : core_conf_glbl().cloud__default_cpu_node_disk_size());
        QVERIFY(!settings.contains("access_key_id"));
        QVERIFY(!settings.contains("secret_access_key"));

        FinishCounter failed;
        // No engine at all means no request and no file, so this is a full failure with the job's
        // error text, unlike the partial success above.
        ExportCodeThread none(parent(), state(), {wsm}, {}, {"JUPYTER"}, "exp1", QString(), true, false, false,
                              failed.handler(), QStringLiteral("Code export completed"),
                              QStringLiteral("Could not export code"));
        none.start();
        QVERIFY(failed.wait(1, 60000));
        QVERIFY(none.op_result.error);
        QCOMPARE(none.op_result.msg, QStringLiteral("Could not export code"));

        // Every formula function has a code form: a worksheet using LEFT
        // exports (it was once refused).
        FinishCounter stepped;
        // Runs the formula on the worker first, because the code export builds on the steps that
        // the node holds. The step is marked as node-only and passed on by the recorder, which has
        // permits to spare.
        RecordingStepOnNodeThread step_job(parent(), state(), wsm, stepped.handler(), {},
                                           QStringLiteral("Could not run steps on cloud node"));
        step_job.forward = true;
        step_job.permits.release(10);
        step_job.queue_steps(StepList{std::make_shared<Step>(
                                 StepType::RUN_FORMULA,
                                 StepParams{{StepParam::NEW_COLUMN_NAME, StepValue(QStringLiteral("initial"))},
                                            {StepParam::FORMULA_EXPRESSION, StepValue(QStringLiteral("LEFT(col[name], 1)"))}})},
                             false, true);
        step_job.start_run();
        QVERIFY(stepped.wait(1, 60000));
        QVERIFY2(step_job.op_result.success, qPrintable(step_job.op_result.msgs()));
        step_job.end_run();
        FinishCounter exported;
        ExportCodeThread left(parent(), state(), {wsm}, {"PANDAS"}, {"JUPYTER"}, "exp2", QString(), true, false, false,
                              exported.handler(), QStringLiteral("Code export completed"),
                              QStringLiteral("Could not export code"));
        left.start();
        QVERIFY(exported.wait(1, 60000));
        QVERIFY2(left.op_result.success, qPrintable(left.op_result.msgs() + left.errors));
        // The text for a full success has no blank before the colon, the one for a partial success
        // above does. The two are compared as they stand.
        QVERIFY2(left.op_result.msg.startsWith("Exported code saved in node: \n"), qPrintable(left.op_result.msg));
        QVERIFY(api->kill_worker(node, wsm->webs_client()->worker_id()).success);
    }

    // A data export to this computer does not go into the code: the code
    // export that follows it writes its files for every engine. An export to
    // a node file stays the code's output.
    void export_code_after_a_data_export()
    {
        const WorksheetManagerPtr wsm = node_wsm("data.csv");
        QVERIFY(wsm);
        wsm->set_tab_name("After");
        // `file`: the export's name; `module`: its notebook's name before the engine.
        const struct { ConnConfPtr target; QString file; bool written_by_code; QString module; } cases[] = {
            {std::make_shared<LocalFileConnConf>(QDir::homePath() + "/out/after.csv"), "after", false, "after"},
            {std::make_shared<LocalFileConnConf>("/tmp/elsewhere/after.csv"), "after2", false, "after2_after"},
            {std::make_shared<NodeFileConnConf>("/home/ubuntu/out_on_node.csv"), "after3", true, "after3_after"},
        };
        for (const auto& c : cases) {
            // Puts the export step on the worksheet directly. No data is exported, so the two
            // local targets need not exist or be writable; the code export sees only the step and
            // where it points.
            wsm->ws()->set_export_data_step(
                std::make_shared<Step>(StepType::SAVE, StepParams{{StepParam::CONN_CONF, StepValue(c.target)}}));
            FinishCounter done;
            ExportCodeThread job(parent(), state(), {wsm}, {"PANDAS", "DASK"}, {"JUPYTER", "AIRFLOW"}, c.file,
                                 QString(), true, false, false, done.handler(), QStringLiteral("Code export completed"),
                                 QStringLiteral("Could not export code"));
            job.start();
            QVERIFY(done.wait(1, 60000));
            QVERIFY2(job.op_result.success && job.errors.isEmpty(), qPrintable(job.op_result.msgs() + job.errors));
            for (const QString& engine : {QStringLiteral("pandas"), QStringLiteral("dask")}) {
                QFile code(home.filePath(QStringLiteral("generated_code/%1/%2_%3.ipynb").arg(c.file, c.module, engine)));
                QVERIFY2(code.open(QIODevice::ReadOnly), qPrintable(code.fileName()));
                // The name searched for belongs to the third target alone. The first two cases
                // therefore show that the code holds no trace of it, the third that an output on
                // the node does stay in the code, for both engines.
                QCOMPARE(code.readAll().contains("out_on_node.csv"), c.written_by_code);
            }
        }
        QVERIFY(api->kill_worker(node, wsm->webs_client()->worker_id()).success);
    }

    // Asked to look first, an export whose name the node already holds
    // writes nothing and names the folder and the first free name; each
    // engine's workflow gets its own file, listed once.
    void export_code_under_a_name_already_there()
    {
        const WorksheetManagerPtr wsm = node_wsm("data.csv");
        QVERIFY(wsm);
        wsm->set_tab_name("Data Set");
        // Runs one export to its end and returns the job itself, so the caller can read the
        // several results it leaves. A wait that runs out is only logged here, since QVERIFY
        // cannot return from a lambda that has a value to give.
        auto run = [&](const QString& name, bool check) {
            FinishCounter done;
            auto job = std::make_unique<ExportCodeThread>(
                parent(), state(), std::vector<WorksheetManagerPtr>{wsm}, QStringList{"PANDAS", "DASK"},
                QStringList{"AIRFLOW"}, name, QString(), true, false, false, done.handler(),
                QStringLiteral("Code export completed"), QStringLiteral("Could not export code"));
            job->check_existing = check;
            job->start();
            if (!done.wait(1, 60000))
                qWarning() << "export did not end";
            return job;
        };
        const QString folder = "/home/ubuntu/generated_code/twice/";
        const auto first = run("twice", true);
        QVERIFY2(first->op_result.success, qPrintable(first->op_result.msgs() + first->errors));
        QVERIFY(first->existing_export_folder.isEmpty());
        // The files come engine by engine, each with the worksheet's module before the workflow.
        // The engine is part of the workflow's name, or the second one would overwrite the first.
        QCOMPARE(first->result_file_list,
                 (QStringList{folder + "twice_data_set_pandas.py", folder + "twice_pandas_dag.py",
                              folder + "twice_data_set_dask.py", folder + "twice_dask_dag.py"}));
        QCOMPARE(first->op_result.msg.count("twice_pandas_dag.py"), 1);
        QCOMPARE(first->op_result.msg.count("twice_dask_dag.py"), 1);
        const QString dag = home.filePath("generated_code/twice/twice_pandas_dag.py");
        QFile::remove(dag);
        // Replaces the workflow with an empty file as a marker: a size of 0 later proves that
        // nothing was written, and a size above 0 that it was.
        QVERIFY(QFile(dag).open(QIODevice::WriteOnly));

        const auto second = run("twice", true);
        // Finding the name taken is not an error. The result is a success with an empty file list,
        // and the caller has to look at the folder name to learn that nothing was exported.
        QVERIFY(second->op_result.success);
        // Named where this local node keeps it.
        QCOMPARE(second->existing_export_folder, QDir::cleanPath(home.path()) + "/generated_code/twice");
        QCOMPARE(second->free_export_name, QString("twice_1"));
        QVERIFY(second->result_file_list.isEmpty());
        QCOMPARE(QFileInfo(dag).size(), 0); // left as it was

        QVERIFY(QDir(home.path()).mkpath("generated_code/twice_1"));
        // With "twice" and now "twice_1" both present, the search for a free name must go on to
        // the next number and not always offer the first.
        QCOMPARE(run("twice", true)->free_export_name, QString("twice_2"));
        // Told to replace (no look first): written again.
        const auto replaced = run("twice", false);
        QVERIFY(replaced->op_result.success);
        QVERIFY(QFileInfo(dag).size() > 0);
        QVERIFY(api->kill_worker(node, wsm->webs_client()->worker_id()).success);
    }

    // Two worksheets whose tab names make one code name, exported together:
    // each writes its own library, and the workflow runs both.
    void export_code_of_two_worksheets_with_one_code_name()
    {
        const WorksheetManagerPtr joined = node_wsm("data.csv");
        const WorksheetManagerPtr joining = node_wsm("data.csv");
        QVERIFY(joined && joining);
        joined->set_tab_name("Sales 1");
        joining->set_tab_name("sales-1");
        const std::vector<WorksheetManagerPtr> both{joined, joining};
        // "Sales 1" and "sales-1" both turn into sales_1. The first in the list keeps it and the
        // second gets the suffix _2, so the order of the worksheets decides which is which. The
        // workflow text passed below has to use these names.
        QCOMPARE(ExportCodeThread::code_names(both), (QStringList{"sales_1", "sales_1_2"}));
        FinishCounter done;
        ExportCodeThread job(parent(), state(), both, {"PANDAS"}, {"AIRFLOW", "PYTHON_LIB"}, "q1",
                             "sales_1 >> sales_1_2", true, false, false, done.handler(),
                             QStringLiteral("Code export completed"), QStringLiteral("Could not export code"));
        job.start();
        QVERIFY(done.wait(1, 60000));
        QVERIFY2(job.op_result.success && job.errors.isEmpty(), qPrintable(job.op_result.msgs() + job.errors));
        const QDir folder(home.filePath("generated_code/q1"));
        // Sorted by name: sales_1_2 comes before sales_1_pandas because the digit 2 sorts before
        // the letter p.
        QCOMPARE(folder.entryList({"*.py"}, QDir::Files, QDir::Name),
                 (QStringList{"q1_pandas_dag.py", "q1_sales_1_2_pandas.py", "q1_sales_1_pandas.py"}));
        // The scheduler sees two tasks, the joined one first.
        const std::optional<WorkflowInfo> flow = WorkflowSchedulerService::parse_workflow_file(folder.filePath("q1_pandas_dag.py"));
        QVERIFY(flow);
        QCOMPARE(flow->task_ids, (QStringList{"sales_1", "sales_1_2"}));
        QCOMPARE(flow->edges, (QList<QPair<QString, QString>>{{"sales_1", "sales_1_2"}}));
        for (const WorksheetManagerPtr& wsm : both)
            QVERIFY(api->kill_worker(node, wsm->webs_client()->worker_id()).success);
    }

    // Apply steps runs on a fresh worker that is gone afterwards.
    void apply_steps_on_fresh_worker()
    {
        const WorksheetManagerPtr wsm = node_wsm("data.csv");
        QVERIFY(wsm);
        const QStringList workers_before = node->worker_id_list();
        FinishCounter done;
        // Giving a source and a step list turns the export job into one that loads the source,
        // runs the steps and writes the result. The worksheet only lends its node; its own worker
        // is not the one used, as the list of workers below must be the same before and after.
        ExportDataThread job(parent(), state(), wsm, std::make_shared<NodeFileConnConf>("applied.csv"),
                             std::make_shared<NodeFileConnConf>("data.csv"), nullptr,
                             StepList{rename_step("name", "label"), delete_step({"id"})}, done.handler(),
                             QStringLiteral("Completed applying steps to a new data source and saving the result"),
                             QStringLiteral("Could not apply steps to a new data source"));
        job.start();
        QVERIFY(done.wait(1, 60000));
        QVERIFY2(job.op_result.success, qPrintable(job.op_result.msgs()));
        QCOMPARE(node->worker_id_list(), workers_before);
        WorksheetManager check;
        QVERIFY(check.load(csv_conf(home.filePath("applied.csv"))).success);
        // The id is deleted and the name renamed, which leaves two columns, and all 50 rows of the
        // source are there.
        QCOMPARE(check.ws()->df()->columns(), (QStringList{"label", "score"}));
        QCOMPARE(check.ws()->row_count(), int64_t(50));

        FinishCounter refused;
        // A source without a step list is refused. The message is the job's general text, the
        // reason is in the details, and no worker is left behind by the attempt.
        ExportDataThread no_steps(parent(), state(), wsm, std::make_shared<NodeFileConnConf>("x.csv"),
                                  std::make_shared<NodeFileConnConf>("data.csv"), nullptr, std::nullopt,
                                  refused.handler(), {}, QStringLiteral("Could not apply steps to a new data source"));
        no_steps.start();
        QVERIFY(refused.wait());
        QVERIFY(no_steps.op_result.error);
        QCOMPARE(no_steps.op_result.details.value_or(""), QStringLiteral("Step list is required for Apply Steps operation"));
        QCOMPARE(node->worker_id_list(), workers_before);
        QVERIFY(api->kill_worker(node, wsm->webs_client()->worker_id()).success);
    }
};

// Supplies main() with an application object and runs the slots. The include that follows is
// needed because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestSheetViewJobsNode)
#include "test_sheet_view_jobs_node.moc"
