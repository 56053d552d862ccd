// Runs that fail, on a real worksheet tab: a failed step leaves the unsaved
// mark as it was; a local test node whose agent is killed during a step or
// between steps is said to be lost in plain words within seconds, the tab stays
// usable with the steps it had, and the next step loads the worksheet on the
// restarted agent and replays its steps there.
#include "LocalTestNode.h"
#include "NodeTestUtil.h"
#include "TabFixture.h"

#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/model/ModelConfig.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/LocalNodeAgent.h"
#include "lumivorexcore/node/WebSocketClient.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace lumivorexcore;

namespace {

// COLUMN_LIST and ASCENDING_LIST are matching lists, one flag for each column, so the single
// column here goes with a single flag.
StepPtr sort_step(const QString& col, bool ascending)
{
    return std::make_shared<Step>(StepType::SORT,
                                  StepParams{{StepParam::COLUMN_LIST, StepValue(QStringList{col})},
                                             {StepParam::ASCENDING_LIST, StepValue(std::vector<bool>{ascending})}});
}
StepPtr rename_step(const QString& from, const QString& to)
{
    return std::make_shared<Step>(StepType::RENAME_COLUMN, StepParams{{StepParam::FROM_COLUMN_NAME, StepValue(from)},
                                                                      {StepParam::TO_COLUMN_NAME, StepValue(to)}});
}
StepPtr filter_step(const QString& expression)
{
    return std::make_shared<Step>(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, StepValue(expression)}});
}

} // namespace

using node_test::step_kinds;

// The tests share only the home directory and the CSV files that initTestCase() writes there;
// bench, notice seam, node and tabs are made anew in each run. A test opens a tab, starts a step,
// lets wait_settled() drain the threads, checks, and ends with close_and_wait(). The bench is
// declared before its tabs, so it outlives them even when a failed check returns early.
class TestSheetViewNodeLost : public QObject {
    Q_OBJECT

    QTemporaryDir home;

    // A worksheet tab over the node's "big.csv" (all its rows on the node),
    // or over the local file "big.csv".
    std::unique_ptr<WSTab> make_tab(TabBench& bench, bool on_node, const EngConfPtr& engine = nullptr)
    {
        std::unique_ptr<WSTab> tab;
        if (on_node) {
            // Each call appends a node of its own to the bench, so two tabs made this way would
            // not share a node.
            auto node = std::make_shared<LocalTestCloudNode>();
            bench.state->cloud_manager->append_node(node);
            auto conf = std::make_shared<NodeFileConnConf>(QStringLiteral("big.csv"));
            conf->sampling_method = QStringLiteral("All");
            tab = Tab::create<WSTab>(4, QStringLiteral("n"), bench.state.get(), conf, node, engine);
        } else {
            // The engine argument is not used for a local file; it counts only together with
            // on_node.
            tab = Tab::create<WSTab>(4, QStringLiteral("n"), bench.state.get(),
                                     std::make_shared<LocalFileConnConf>(home.filePath(QStringLiteral("big.csv"))));
        }
        bench.show_tab_page(*tab, QStringLiteral("n"));
        tab->open();
        // READY alone is not enough: the load thread must be gone too, or a step could start while
        // loading is still being wound up. After 60 seconds the result is null, which callers must
        // check before using the tab.
        if (!QTest::qWaitFor([&] { return tab->state == TabState::READY && !tab->load_thread; }, 60000))
            return nullptr;
        return tab;
    }

    // Waits until the tab is usable and no run of it is left on its way.
    static bool wait_settled(WSTab& tab, int timeout_ms = 60000)
    {
        // Waiting this way keeps the event loop turning, so signals queued by the threads still
        // reach the tab. The condition can hold at once, so call this only after the step has been
        // started.
        return QTest::qWaitFor(
            [&] {
                // A thread pointer may be null when that kind of work has not run yet, so each is
                // tested before use. The node's part of a step is asked about separately, since it
                // can still be outstanding when the workbench's part is done.
                return tab.state == TabState::READY && !(tab.step_thread && tab.step_thread->isRunning()) &&
                       !(tab.step_node_thread && tab.step_node_thread->is_run_outstanding()) &&
                       !(tab.get_ws_state_thread && tab.get_ws_state_thread->isRunning()) &&
                       !(tab.get_df_thread && tab.get_df_thread->isRunning());
            },
            timeout_ms);
    }

    static bool close_and_wait(TabBench& bench, std::unique_ptr<WSTab>& tab)
    {
        // delete_() has to come before reset(), as it needs the live tab. Afterwards the caller's
        // pointer is null, and the result tells whether the bench's jobs ended within 30 seconds.
        tab->delete_();
        tab.reset();
        return bench.wait_all_jobs(30000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        // Qt Test runs initTestCase() once before the other test functions, so the home is in
        // place before the first node is made.
        node_test::use_node_home(home.path());
        QFile f(home.filePath(QStringLiteral("big.csv")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QByteArray text("A,B\n");
        for (int i = 0; i < 300000; ++i) {
            // 7919 shares no factor with 300000, so column A holds every number from 0 to 299999
            // exactly once, out of order: row 1 gives 7919, row 38 gives 300922 % 300000 = 922.
            // The product passes 2^31 near the last rows, hence the 64-bit arithmetic.
            text.append(QByteArray::number((qint64(i) * 7919) % 300000));
            text.append(',');
            text.append(QByteArray::number(i % 7));
            text.append('\n');
        }
        QCOMPARE(f.write(text), qint64(text.size()));
        QFile small(home.filePath(QStringLiteral("small.csv")));
        QVERIFY(small.open(QIODevice::WriteOnly));
        QByteArray rows("A,B,label\n");
        // The label depends on A alone: remainders 19 to 36 give "yes". Over 200 rows that makes 5
        // * 18 = 90 "yes" and 110 "no", so a classifier has both classes and a rule to learn.
        for (int i = 0; i < 200; ++i)
            rows += QByteArray::number(i % 37) + ',' + QByteArray::number(i % 7) + ',' + (i % 37 > 18 ? "yes" : "no") + '\n';
        QCOMPARE(small.write(rows), qint64(rows.size()));
    }

    // A step that fails adds nothing: the tab's unsaved mark stays as it was;
    // a step that holds sets it.
    void failed_step_leaves_the_unsaved_mark_data()
    {
        QTest::addColumn<bool>("on_node");
        QTest::addColumn<bool>("dask");
        QTest::newRow("local") << false << false;
        QTest::newRow("on the node") << true << false;
        QTest::newRow("on the node's Dask engine") << true << true;
    }
    void failed_step_leaves_the_unsaved_mark()
    {
        QFETCH(bool, on_node);
        QFETCH(bool, dask);
        TabBench bench;
        NoticeSeam seam;
        // Stays null unless the Dask row is running, and make_tab() then passes null on.
        EngConfPtr engine;
        if (dask) {
            auto cluster = std::make_shared<DaskEngConf>();
            cluster->n_workers = 1;
            cluster->threads_per_worker = 1;
            cluster->memory_limit_mb = 512;
            engine = cluster;
        }
        auto tab = make_tab(bench, on_node, engine);
        QVERIFY(tab);
        QVERIFY(!tab->changed);
        // big.csv has only the columns A and B, so this filter must fail.
        tab->_run_step(filter_step(QStringLiteral("col[missing] > 1")));
        QVERIFY(wait_settled(*tab));
        QVERIFY(!seam.boxes.isEmpty());
        QCOMPARE(seam.boxes.last().kind, NoticeKind::Error);
        QVERIFY(!tab->changed);
        QCOMPARE(bench.win->tab_holder->tabText(0), QStringLiteral("n"));
        // The same tab then takes a valid step, which shows that the failure did not block it and
        // that the star in the title does appear when a step holds.
        tab->_run_step(rename_step(QStringLiteral("B"), QStringLiteral("B2")));
        QVERIFY(wait_settled(*tab));
        QVERIFY(tab->changed);
        QCOMPARE(bench.win->tab_holder->tabText(0), QStringLiteral("n*"));
        QVERIFY(close_and_wait(bench, tab));
    }

    // The node's agent is killed during a long step, or between two steps.
    void lost_node_is_said_plainly_and_replayed_data()
    {
        QTest::addColumn<bool>("during_step");
        QTest::newRow("during a step") << true;
        QTest::newRow("between steps") << false;
    }
    // Both data rows meet again at the rename step: whichever way the agent was lost, the recovery
    // has to pass the same checks.
    void lost_node_is_said_plainly_and_replayed()
    {
        QFETCH(bool, during_step);
        TabBench bench;
        NoticeSeam seam;
        auto tab = make_tab(bench, true);
        QVERIFY(tab);
        QVERIFY(tab->wsm->data_on_node());
        // Holding this pointer keeps the old client alive, so a new client cannot get the same
        // address and the later comparison is meaningful.
        const WebSocketClientPtr first = tab->wsm->webs_client();
        const pid_t agent = bench.state->cloud_manager->local_node_agent().pid();
        // kill() with 0 or a negative number signals a whole group of processes, possibly this
        // test's own, so the pid must be positive before it is used.
        QVERIFY(agent > 0);
        const QStringList steps_before = step_kinds(tab->wsm->ws()->step_list());
        const int64_t rows_before = tab->wsm->ws()->df()->row_count();

        if (during_step) {
            // Busy however fast the machine: a sort, then code that sleeps.
            const StepList many{sort_step(QStringLiteral("A"), false),
                                std::make_shared<Step>(StepType::RUN_CODE,
                                                       StepParams{{StepParam::CODE_BLOCK,
                                                                   StepValue(QStringLiteral(
                                                                       "import time\ndef f(df):\n"
                                                                       "    time.sleep(4)\n    return df\n"))}})};
            tab->_run_step_list(many);
            // The state is already PROCESSING when the call returns, without the event loop having
            // run.
            QCOMPARE(tab->state, TabState::PROCESSING);
            APIManager api(bench.state->cloud_manager);
            bool busy = false;
            // The kill must land while the worker is at work, so the worker is asked until it says
            // it is busy, at most 500 times with 10 ms pauses in which the tab's own events run.
            for (int i = 0; i < 500 && !busy; ++i) {
                auto s = std::dynamic_pointer_cast<GetWSStateResponse>(api.get_response(GetWSStateRequest(), first));
                // The cast gives null for any other kind of response, which counts as not busy.
                busy = s && s->busy;
                if (!busy)
                    QTest::qWait(10);
            }
            QVERIFY(busy);
            QElapsedTimer since;
            since.start();
            ::kill(agent, SIGKILL);
            QVERIFY(wait_settled(*tab));
            // wait_settled() would allow 60 seconds; this tighter limit is what proves that the
            // loss is noticed quickly.
            QVERIFY2(since.elapsed() < 8000, qPrintable(QString::number(since.elapsed())));
            QCOMPARE(seam.boxes.size(), 1);
            // This refers into seam.boxes, so the list may be cleared only after the last use of
            // box.
            const NoticeRecord& box = seam.boxes.front();
            QCOMPARE(box.kind, NoticeKind::Error);
            // All three texts are joined so that a native error hidden in the details is found
            // too.
            const QString all = box.text + box.informative_text + box.detailed_text;
            QVERIFY2(box.text.contains(QStringLiteral("The connection to cloud node Local test node was lost")),
                     qPrintable(all));
            QVERIFY2(box.text.contains(QStringLiteral("The next step loads the worksheet there again and replays its steps.")), qPrintable(all));
            for (const char* native : {"A system error occurred", "Traceback", "libc", "libQt5Core"})
                QVERIFY2(!all.contains(QLatin1String(native)), qPrintable(all));
            // The workbench kept what it had: no step was added, nothing to save.
            QCOMPARE(step_kinds(tab->wsm->ws()->step_list()), steps_before);
            QVERIFY(!tab->changed);
            // Emptied so that the check after the next step sees only that step's notices.
            seam.boxes.clear();
        } else {
            ::kill(agent, SIGKILL);
            // The signal returns before the client notices the broken connection. Without this
            // wait the rename could be sent over the dead connection and turn this case into a
            // loss during a step.
            QVERIFY(QTest::qWaitFor([&] { return !first->connected(); }, 10000));
        }

        // The next step starts the agent again, loads the worksheet on a new
        // worker, replays its steps, then runs.
        const StepPtr rename = rename_step(QStringLiteral("B"), QStringLiteral("B2"));
        tab->_run_step(rename);
        QVERIFY(wait_settled(*tab));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        QVERIFY(bench.state->cloud_manager->local_node_agent().pid() != agent);
        QVERIFY(tab->wsm->webs_client() != first);
        // The replay must not enter steps twice: the list is the old one plus the rename.
        QCOMPARE(step_kinds(tab->wsm->ws()->step_list()), steps_before + step_kinds({rename}));
        QCOMPARE(tab->ui->table_view->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("B2"));
        QCOMPARE(tab->wsm->ws()->df()->row_count(), rows_before);
        // The node again holds the whole file, whereas rows_before counts the rows of the
        // workbench's own frame.
        QCOMPARE(tab->wsm->node_row_count(), std::optional<int64_t>(300000));
        QVERIFY(tab->wsm->ws()->get_activity_text(false).contains(
            QStringLiteral("Loaded the worksheet again on cloud node Local test node")));
        QVERIFY(close_and_wait(bench, tab));
    }

    // Two worksheets on the node when its agent is killed: a step on one
    // replays it; a model build on the other then replays that one too and
    // starts, with no trace of a native failure.
    void other_node_commands_replay_after_a_lost_node()
    {
        TabBench bench;
        NoticeSeam seam;
        auto node = std::make_shared<LocalTestCloudNode>();
        node->set_ready(true);
        bench.state->cloud_manager->append_node(node);
        // Unlike make_tab(), this puts both tabs on the one node. The failure path names the
        // pointer type because a lambda's returns must all have the same type.
        auto open = [&](int id) {
            auto conf = std::make_shared<NodeFileConnConf>(QStringLiteral("small.csv"));
            conf->sampling_method = QStringLiteral("All");
            auto tab = Tab::create<WSTab>(id, QStringLiteral("s%1").arg(id), bench.state.get(), conf, node);
            bench.show_tab_page(*tab, tab->tab_name());
            tab->open();
            if (!QTest::qWaitFor([&] { return tab->state == TabState::READY && !tab->load_thread; }, 60000))
                return std::unique_ptr<WSTab>();
            return tab;
        };
        auto stepped = open(4);
        auto modelled = open(5);
        QVERIFY(stepped && modelled);
        const WebSocketClientPtr stepped_first = stepped->wsm->webs_client();
        const WebSocketClientPtr modelled_first = modelled->wsm->webs_client();
        const pid_t agent = bench.state->cloud_manager->local_node_agent().pid();
        ::kill(agent, SIGKILL);
        // One kill cuts both connections, and both clients must know it before the step is run.
        QVERIFY(QTest::qWaitFor([&] { return !stepped_first->connected() && !modelled_first->connected(); }, 10000));

        stepped->_run_step(rename_step(QStringLiteral("B"), QStringLiteral("B2")));
        QVERIFY(wait_settled(*stepped));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));

        auto mc = std::make_shared<ModelConfig>();
        mc->model_name = QStringLiteral("after loss");
        mc->target = QStringLiteral("label");
        mc->problem_type = QStringLiteral("CLASSIFICATION");
        mc->limit_to_models = QStringLiteral("lr");
        mc->node_name = node->name;
        mc->node_instance_id = node->instance_id;
        mc->log_exp_name = mc->model_name;
        // The parent and the flag are declared before the job, so the job on the stack is
        // destroyed first: the parent never tries to delete it, and the callback's reference stays
        // valid.
        QObject parent;
        bool finished = false;
        CreateModelThread job(&parent, bench.state.get(), modelled->wsm, mc, false, [&finished] { finished = true; },
                              QStringLiteral("Started building model"), QStringLiteral("Could not build model"));
        job.start();
        QVERIFY(QTest::qWaitFor([&] { return finished; }, 120000));
        const QString all = job.op_result.msg + job.op_result.details.value_or(QString());
        QVERIFY2(job.op_result.success, qPrintable(all));
        QVERIFY(job.model_config && !job.model_config->model_dir.isEmpty());
        // The step on the other tab renewed only that tab's client; this worksheet gets its new
        // one through the model build.
        QVERIFY(modelled->wsm->webs_client() != modelled_first);
        QVERIFY(modelled->wsm->webs_client()->connected());
        QVERIFY(modelled->wsm->ws()->get_activity_text(false).contains(
            QStringLiteral("Loaded the worksheet again on cloud node Local test node")));
        QVERIFY(close_and_wait(bench, stepped));
        QVERIFY(close_and_wait(bench, modelled));
    }
};

// Supplies main(). The .moc include after it is needed because the Q_OBJECT class is defined in a
// source file and not in a header.
QTEST_MAIN(TestSheetViewNodeLost)
#include "test_sheet_view_node_lost.moc"
