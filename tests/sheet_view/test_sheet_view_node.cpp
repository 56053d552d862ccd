// A worksheet tab on a local test node: every step list also goes to the
// node's copy of the worksheet through the tab's node step queue.
#include "TabFixture.h"

#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/sheet_view/WSTab.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/NodeWorksheet.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace lumivorexcore;

class TestSheetViewNode : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    std::shared_ptr<CloudManager> cloud;
    std::shared_ptr<APIManager> api;
    CloudNodePtr node;

    static QStringList kinds(const StepList& steps)
    {
        QStringList out;
        for (const StepPtr& s : steps)
            out << s->get_friendly_name();
        return out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(home.path()));
        qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
        cloud = std::make_shared<CloudManager>(nullptr);
        api = std::make_shared<APIManager>(cloud);
        node = std::make_shared<LocalTestCloudNode>();
        cloud->append_node(node);
        QFile f(home.filePath(QStringLiteral("data.csv")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("A,B\n");
        for (int i = 0; i < 2000; ++i)
            f.write(QByteArray::number(2000 - i) + "," + QByteArray::number(i % 7) + "\n");
    }
    void cleanupTestCase()
    {
        api.reset();
        cloud.reset();
    }

    void steps_queued_during_a_run_reach_the_node_in_order()
    {
        TabBench bench;
        NoticeSeam seam;
        auto tab = Tab::create<WSTab>(4, QStringLiteral("n"), bench.state.get(),
                                      std::make_shared<LocalFileConnConf>(home.filePath(QStringLiteral("data.csv"))),
                                      node);
        QCOMPARE(tab->wsm->node(), node);
        tab->open();
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY && !tab->load_thread; }, 20000));
        // The node's copy of the worksheet, on a worker of its own.
        CreateWorkerResult worker = api->create_worker(node);
        QVERIFY2(worker.op_result.success, qPrintable(worker.op_result.msg));
        QVERIFY(NodeWorksheet::load_on_node(*api, worker.webs_client,
                                            std::make_shared<NodeFileConnConf>(QStringLiteral("data.csv")), nullptr)
                    .success);
        tab->wsm->set_node_client(api, worker.webs_client);

        const StepList runs = {
            std::make_shared<Step>(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, StepValue(QStringList{"A"})},
                                                              {StepParam::ASCENDING_LIST, StepValue(std::vector<bool>{true})}}),
            std::make_shared<Step>(StepType::RUN_FILTER,
                                   StepParams{{StepParam::FILTER_EXPRESSION, StepValue(QStringLiteral("col[B] > 2"))}}),
            std::make_shared<Step>(StepType::RENAME_COLUMN,
                                   StepParams{{StepParam::FROM_COLUMN_NAME, StepValue(QStringLiteral("B"))},
                                              {StepParam::TO_COLUMN_NAME, StepValue(QStringLiteral("B2"))}}),
        };
        // Each run starts as soon as the local run before it has ended; the
        // node may still be busy with an earlier batch.
        for (const StepPtr& step : runs) {
            tab->_run_step(step);
            QVERIFY(tab->step_node_thread);
            QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY; }, 20000));
        }
        QVERIFY(QTest::qWaitFor([&]() { return !tab->step_node_thread->is_run_outstanding(); }, 30000));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));

        auto state = std::dynamic_pointer_cast<GetWSStateResponse>(
            api->get_response(GetWSStateRequest(), worker.webs_client));
        QVERIFY(state);
        const StepList node_steps = Step::from_dict_list(state->step_dict_list);
        QCOMPARE(kinds(node_steps).mid(node_steps.size() - 3), kinds(runs));
        QCOMPARE(kinds(tab->wsm->ws()->step_list()).mid(1), kinds(runs));

        // A node-only step runs on the node alone; when the node refuses it
        // the tab is usable again, with an error and no state or frame fetch.
        QPointer<StepThread> last_local = tab->step_thread;
        tab->_run_step(std::make_shared<Step>(StepType::NODE_PREDICT));
        QCOMPARE(tab->state, TabState::PROCESSING);
        QCOMPARE(tab->step_thread, last_local);
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY; }, 30000));
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.front().kind, NoticeKind::Error);
        QVERIFY2(seam.boxes.front().text.contains(QStringLiteral("NODE_PREDICT")), qPrintable(seam.boxes.front().text));
        QVERIFY(!tab->get_ws_state_thread);

        // Closing ends the worksheet's node worker.
        QPointer<CleanUpThread> clean_up;
        tab->delete_();
        clean_up = tab->clean_up_thread;
        tab.reset();
        QVERIFY(QTest::qWaitFor([&]() { return !clean_up || clean_up->isFinished(); }, 20000));
        QVERIFY(QTest::qWaitFor(
            [&]() {
                for (QThread* job : bench.win->findChildren<QThread*>())
                    if (job->isRunning())
                        return false;
                return bench.state->thread_manager->running_threads().isEmpty();
            },
            20000));
        QCoreApplication::processEvents();
        ApiResponsePtr gone;
        try {
            gone = api->get_response(GetWSStateRequest(), worker.webs_client);
        } catch (const std::exception&) {
        }
        QVERIFY(!gone || !gone->op_result.success);
    }
};

QTEST_MAIN(TestSheetViewNode)
#include "test_sheet_view_node.moc"
