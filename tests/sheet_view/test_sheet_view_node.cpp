// A worksheet tab on a local test node: its load starts the worksheet's node
// worker, reads the data there and fetches the frame back; every step list
// runs on the node's copy of the worksheet through the tab's node step queue
// and the workbench then takes the node's steps and sample; closing the tab
// ends the worker process.
#include "Processes.h"
#include "SheetViewNodeFixture.h"

#include "lumivorex/dialog_pack/JoinDialog.h"
#include "lumivorex/dialog_pack2/CloudConnectDialog.h"
#include "lumivorex/dialog_pack2/SaveDialog.h"
#include "lumivorex/source_contract/ExploreTask.h"
#include "lumivorex/ui/Ui_CloudConnectDialogBase.h"
#include "lumivorex/ui/Ui_join_dialog.h"
#include "lumivorex/ui/Ui_SaveDialog.h"
#include "lumivorex/sheet_view_ui/NodeRunStatus.h"
#include "lumivorex/sheet_view_ui/PyStepRunStatus.h"
#include "lumivorexcore/worksheet/DataProfile.h"
#include "lumivorexcore/worksheet/WsFile.h"

#include <QLocale>
#include <QScopeGuard>
#include <QTcpServer>
#include <QRegularExpression>
#include <QSet>
#include <csignal>

namespace {

// Live (not yet reaped) child processes of `parent`: the node agent's workers.
int live_children(pid_t parent) { return int(node_test::live_child_pids(parent).size()); }

QStringList kinds(const StepList& steps) { return node_test::step_kinds(steps); }

} // namespace

class TestSheetViewNode : public SheetViewNodeFixture {
    Q_OBJECT

private slots:
    void initTestCase() { init_test_case(); }

    void worksheet_on_node_starts_and_ends_its_worker()
    {
        TabBench bench;
        NoticeSeam seam;
        auto node = std::make_shared<LocalTestCloudNode>();
        auto tab = node_tab(bench, node, 4, QStringLiteral("n"));
        QVERIFY(!tab->wsm->webs_client());
        tab->open();
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY && !tab->load_thread; }, 30000));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));

        // The load started the worksheet's own worker.
        const WebSocketClientPtr client = tab->wsm->webs_client();
        QVERIFY(client);
        QVERIFY(tab->wsm->api_manager());
        const QString worker_id = QString::number(client->worker_id());
        QCOMPARE(node->worker_id_list(), QStringList{worker_id});
        QCOMPARE(live_children(agent_pid(bench)), 1);

        // The frame came back from the node: its first 400 rows, and the load
        // step names the node file.
        const WorksheetPtr ws = tab->wsm->ws();
        QCOMPARE(ws->df()->row_count(), int64_t(400));
        QCOMPARE(ws->df()->columns(), (QStringList{"A", "B"}));
        QCOMPARE(ws->df()->cell_text(0, 0), QStringLiteral("2000"));
        QCOMPARE(ws->df()->cell_text(399, 0), QStringLiteral("1601"));
        QCOMPARE(ws->load_step_conn_conf()->conn_type(), LVXConn::NODE_FILE);
        APIManager api(bench.state->cloud_manager);
        QCOMPARE(api.get_df(GetDFRequest(), client).df->row_count(), int64_t(1500));

        const StepList runs = {
            std::make_shared<Step>(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, StepValue(QStringList{"A"})},
                                                              {StepParam::ASCENDING_LIST, StepValue(std::vector<bool>{true})}}),
            std::make_shared<Step>(StepType::RUN_FILTER,
                                   StepParams{{StepParam::FILTER_EXPRESSION, StepValue(QStringLiteral("col[B] > 2"))}}),
            std::make_shared<Step>(StepType::RENAME_COLUMN,
                                   StepParams{{StepParam::FROM_COLUMN_NAME, StepValue(QStringLiteral("B"))},
                                              {StepParam::TO_COLUMN_NAME, StepValue(QStringLiteral("B2"))}}),
        };
        // Each run goes to the node alone; the tab is busy until the
        // workbench has the node's steps and frame.
        for (const StepPtr& step : runs) {
            tab->_run_step(step);
            QVERIFY(tab->step_node_thread);
            QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY; }, 20000));
        }
        QVERIFY(QTest::qWaitFor([&]() { return !tab->step_node_thread->is_run_outstanding(); }, 30000));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));

        // The node's copy took the same steps on its own rows.
        auto state = std::dynamic_pointer_cast<GetWSStateResponse>(api.get_response(GetWSStateRequest(), client));
        QVERIFY(state);
        const StepList node_steps = Step::from_dict_list(state->step_dict_list);
        QCOMPARE(kinds(node_steps), QStringList{kinds(ws->step_list()).front()} + kinds(runs));
        QCOMPARE(kinds(tab->wsm->ws()->step_list()).mid(1), kinds(runs));
        int64_t node_rows = 0;
        for (int i = 0; i < 1500; ++i)
            node_rows += i % 7 > 2;
        const DataFramePtr node_df = api.get_df(GetDFRequest(), client).df;
        QVERIFY(node_df);
        QCOMPARE(node_df->columns(), (QStringList{"A", "B2"}));
        QCOMPARE(node_df->row_count(), node_rows);
        QCOMPARE(node_df->cell_text(0, 0), QStringLiteral("503")); // smallest A with B > 2
        // The workbench holds its 400 rows of the node's result.
        QCOMPARE(tab->wsm->ws()->df()->row_count(), int64_t(400));
        QCOMPARE(tab->wsm->ws()->df()->cell_text(0, 0), QStringLiteral("503"));
        QCOMPARE(tab->wsm->ws()->df()->columns(), node_df->columns());

        // A node-only step runs on the node alone; when the node refuses it (a
        // prediction naming no model) the tab is usable again, with an error
        // and no frame fetch (the node kept nothing of the run).
        QPointer<GetDFThread> last_df = tab->get_df_thread;
        QPointer<StepThread> last_local = tab->step_thread;
        tab->_run_step(std::make_shared<Step>(StepType::NODE_PREDICT));
        QCOMPARE(tab->state, TabState::PROCESSING);
        QCOMPARE(tab->step_thread, last_local);
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY; }, 30000));
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.front().kind, NoticeKind::Error);
        QVERIFY2(seam.boxes.front().text.contains(QStringLiteral("names no model")), qPrintable(seam.boxes.front().text));
        QCOMPARE(tab->get_df_thread, last_df);
        QCOMPARE(kinds(tab->wsm->ws()->step_list()).mid(1), kinds(runs));

        // Closing ends the worker: its id leaves the node and its process ends.
        const pid_t agent = agent_pid(bench);
        QVERIFY(close_and_wait(bench, tab));
        QVERIFY(!node->worker_id_list().contains(worker_id));
        QVERIFY(QTest::qWaitFor([&]() { return live_children(agent) == 0; }, 10000));
        ApiResponsePtr gone;
        try {
            gone = api.get_response(GetWSStateRequest(), client);
        } catch (const std::exception&) {
        }
        QVERIFY(!gone || !gone->op_result.success);
    }

    // Apply a worksheet's steps to a second file on the node through the
    // save dialog: the input and the output are chosen in the Explore tab
    // (answered here), the node runs the steps on the new source and writes
    // the result; the worksheet's own steps and frame stay as they were.
    void apply_steps_to_a_second_node_file()
    {
        TabBench bench;
        NoticeSeam seam;
        QFile second(home.filePath(QStringLiteral("second.csv")));
        QVERIFY(second.open(QIODevice::WriteOnly));
        second.write("A,B\n");
        for (int i = 0; i < 30; ++i)
            second.write(QByteArray::number(i) + "," + QByteArray::number(i % 5) + "\n");
        second.close();
        QFile::remove(home.filePath(QStringLiteral("applied.csv")));

        auto node = std::make_shared<LocalTestCloudNode>();
        auto tab = node_tab(bench, node, 9, QStringLiteral("apply"));
        tab->open();
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY && !tab->load_thread; }, 30000));
        tab->_run_step(std::make_shared<Step>(
            StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, StepValue(QStringLiteral("col[B] > 2"))}}));
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY; }, 20000));
        QVERIFY(QTest::qWaitFor([&]() { return !tab->step_node_thread->is_run_outstanding(); }, 30000));
        const StepList steps_before = tab->wsm->ws()->step_list();
        const int64_t rows_before = tab->wsm->ws()->df()->row_count();

        // The tab manager's part: the Explore tab takes each task.
        QObject receiver;
        QList<ExploreTaskPtr> tasks;
        bench.state->signals_->connect_to_on_start_explore_task([&tasks](const ExploreTaskPtr& t) { tasks << t; },
                                                                &receiver);
        auto pick = [&tab](bool input) {
            QTimer::singleShot(0, [&tab, input] {
                SaveDialog* dlg = tab->save_dlg;
                if (dlg)
                    SaveDialog::_set_combo_selected_data(input ? dlg->ui->input_data_combo : dlg->ui->output_data_combo,
                                                         LVXConn::NODE_FILE);
            });
        };
        pick(true);
        tab->save(QStringLiteral("apply_steps"));
        QCOMPARE(tasks.size(), 1);
        QVERIFY(tab->save_dlg && tab->save_dlg->awaiting_explore());
        QCOMPARE(tasks[0]->tag, QStringLiteral("input"));
        // The input answer shows the dialog again; the user then picks the
        // output, which goes to the Explore tab too.
        pick(false);
        const EngConfPtr eng = EngConf::create(LVXEng::PANDAS);
        tasks[0]->task_complete_handler(
            tasks[0], std::make_shared<ExploreResult>(std::make_shared<NodeFileConnConf>(QStringLiteral("second.csv")),
                                                      node, eng));
        QCOMPARE(tasks.size(), 2);
        QCOMPARE(tasks[1]->tag, QStringLiteral("output"));
        QString node_line;
        QTimer::singleShot(0, [&] {
            SaveDialog* dlg = tab->save_dlg;
            node_line = dlg->ui->cloud_node_label->text();
            dlg->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        tasks[1]->task_complete_handler(
            tasks[1], std::make_shared<ExploreResult>(std::make_shared<NodeFileConnConf>(QStringLiteral("applied.csv")),
                                                      node, eng));
        QCOMPARE(node_line, node->short_desc + QStringLiteral(" Cloud Node and Pandas engine will be used to apply steps."));
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY && !seam.boxes.isEmpty(); }, 60000));
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY2(seam.boxes.front().kind == NoticeKind::Success, qPrintable(seam.boxes.front().text));
        QVERIFY(seam.boxes.front().text.contains(
            QStringLiteral("Completed applying steps to a new data source and saving the result")));

        // The result: the second file's rows with B > 2.
        QFile applied(home.filePath(QStringLiteral("applied.csv")));
        QVERIFY(applied.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = applied.readAll().trimmed().split('\n');
        QCOMPARE(lines.front(), QByteArray("A,B"));
        QCOMPARE(lines.size() - 1, 12); // i % 5 in {3, 4} for i < 30
        QCOMPARE(lines.at(1), QByteArray("3,3"));
        QCOMPARE(kinds(tab->wsm->ws()->step_list()), kinds(steps_before));
        QCOMPARE(tab->wsm->ws()->df()->row_count(), rows_before);
        QVERIFY(!tab->wsm->ws()->export_data_step());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!tab->save_dlg);
        QVERIFY(close_and_wait(bench, tab));
    }

    // Export Data of a node worksheet to a node file shows its progress and
    // a Stop, as an export here does. Stopped while the node cannot answer
    // (its worker frozen), it ends at once without an error box, the node
    // worker that was writing ends, and the target is never left partial
    // (the node replaces it only once complete); the worksheet's next export
    // runs on a new worker and writes the file whole.
    void node_export_can_be_stopped()
    {
        TabBench bench;
        NoticeSeam seam;
        auto tab = ready_node_tab(bench, 14, QStringLiteral("export stop"));
        QVERIFY(tab);
        bench.show_tab_page(*tab, QStringLiteral("export stop"));
        APIManager api(bench.state->cloud_manager);
        QVERIFY(api.refresh_memory_stat(tab->node).success);
        const qint64 pid =
            tab->node->memory_stat()->worker_stats.value(QString::number(tab->wsm->webs_client()->worker_id())).pid.value_or(0);
        QVERIFY(pid > 0);
        SaveDialogChoice choice;
        choice.save_mode = false;
        choice.output_conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("stopped.csv"));

        QVERIFY(::kill(pid_t(pid), SIGSTOP) == 0);
        auto resume = qScopeGuard([pid] { ::kill(pid_t(pid), SIGCONT); });
        tab->_on_save_dialog_ok(choice);
        PyStepRunStatus* strip = tab->py_step_run_status();
        QVERIFY(strip && strip->running());
        QVERIFY(strip->isVisible());
        QVERIFY(strip->stop_button->isVisible());
        QVERIFY2(strip->label->text().contains(QStringLiteral("stopped.csv")), qPrintable(strip->label->text()));
        QTest::qWait(200);
        strip->stop_button->click();
        QVERIFY(QTest::qWaitFor([&] { return tab->state == TabState::READY; }, 5000));
        QVERIFY(!strip->running());
        QVERIFY(seam.boxes.isEmpty());
        resume.dismiss();
        ::kill(pid_t(pid), SIGCONT);
        QVERIFY(wait_gone(pid, 30000));
        QFile stopped(home.filePath(QStringLiteral("stopped.csv")));
        if (stopped.open(QIODevice::ReadOnly))
            QCOMPARE(stopped.readAll().trimmed().split('\n').size() - 1, 1500);

        choice.output_conn_conf = std::make_shared<NodeFileConnConf>(QStringLiteral("written.csv"));
        tab->_on_save_dialog_ok(choice);
        QVERIFY(QTest::qWaitFor([&] { return tab->state == TabState::READY && !seam.boxes.isEmpty(); }, 60000));
        QVERIFY2(seam.boxes.last().kind == NoticeKind::Success, qPrintable(seam.boxes.last().text));
        QFile written(home.filePath(QStringLiteral("written.csv")));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll().trimmed().split('\n').size() - 1, 1500); // the node's rows
        QVERIFY(close_and_wait(bench, tab));
    }

    // "Config" on a worksheet over a node file: the dialog shows the node and
    // the worker; another node is refused (the file lives on this node);
    // other sampling asks for the worksheet's replacement on the same node.
    void config_on_a_node_file()
    {
        TabBench bench;
        NoticeSeam seam;
        auto node = std::make_shared<LocalTestCloudNode>();
        auto tab = node_tab(bench, node, 11, QStringLiteral("cfg"));
        tab->open();
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY && !tab->load_thread; }, 30000));
        node->set_ready(true);
        CloudNode::Args args;
        args.name = QStringLiteral("Other node");
        args.instance_id = QStringLiteral("i-other");
        args.state = NodeState::RUNNING;
        auto other = std::make_shared<CloudNode>(args);
        other->set_ready(true);
        bench.state->cloud_manager->append_node(other);
        QObject receiver;
        QList<std::pair<int, SamplingSettingsPtr>> replaced;
        bench.state->signals_->connect_on_replace_sheet_view(
            [&replaced](int id, const QString&, const CloudNodePtr&, const ConnConfPtr&, const EngConfPtr&,
                        const SamplingSettingsPtr& sampling, const StepList&) { replaced.push_back({id, sampling}); },
            &receiver);
        auto answer = [&tab](const std::function<void(CloudConnectDialog&)>& act) {
            QTimer::singleShot(0, [&tab, act] {
                if (CloudConnectDialog* dlg = tab->cloud_connect_dlg) {
                    act(*dlg);
                    dlg->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
                }
            });
        };
        QString worker_shown;
        answer([&](CloudConnectDialog& dlg) {
            worker_shown = dlg.ui->worker_id_value_label->text();
            QCOMPARE(dlg.get_selected_node(), CloudNodePtr(node));
            QCOMPARE(dlg.ui->cloud_nodes_combo->currentText(), QStringLiteral("Local test node - current"));
            const int other_index = dlg.ui->cloud_nodes_combo->findData(QVariant::fromValue(CloudNodePtr(other)));
            dlg.ui->cloud_nodes_combo->setCurrentIndex(other_index);
        });
        tab->_on_cloud_connect_clicked();
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(worker_shown, QString::number(tab->wsm->webs_client()->worker_id()));
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY(seam.boxes.front().text.endsWith(QStringLiteral("Can not change cloud node for a local file or node file")));
        QVERIFY(replaced.isEmpty());
        QVERIFY(!tab->cloud_connect_dlg);

        answer([](CloudConnectDialog& dlg) { dlg.get_selected_sampling_settings()->sampling_technique = "Bottom"; });
        tab->_on_cloud_connect_clicked();
        QCOMPARE(replaced.size(), 1);
        QCOMPARE(replaced.front().first, 11);
        QCOMPARE(replaced.front().second->sampling_technique, QStringLiteral("Bottom"));
        QVERIFY(tab->sampling_settings()->sampling_technique != QStringLiteral("Bottom")); // the tab's own stays
        QVERIFY(close_and_wait(bench, tab));
    }

    // Cloud Connect asks for the node's memory statistics each time it opens:
    // when a refresh has ended but its end is handled only after a second one
    // started, the ended one goes and the running one stays in its place,
    // never deleted under its thread.
    void memory_refresh_ended_while_another_runs()
    {
        TabBench bench;
        NoticeSeam seam;
        auto tab = ready_node_tab(bench, 15, QStringLiteral("refresh twice"));
        QVERIFY(tab);
        tab->_start_refresh_node_memory_stat_thread();
        QPointer<RefreshMemoryStatThread> first = tab->refresh_memory_stat_thread;
        QVERIFY(first);
        QVERIFY(first->wait(30000)); // ended, its end not handled yet
        // The next refresh holds the place by the time the first one's end is
        // handled (not started here, so that it stays until looked at).
        QPointer<RefreshMemoryStatThread> second = new RefreshMemoryStatThread(tab->tab_widget.data(), bench.state.get(), tab->wsm);
        tab->refresh_memory_stat_thread = second;
        QVERIFY(QTest::qWaitFor([&] { return !first; }, 5000));
        QTest::qWait(50);
        QVERIFY(second);
        QCOMPARE(tab->refresh_memory_stat_thread.data(), second.data());
        delete second.data();
        QVERIFY(close_and_wait(bench, tab));
    }

    // A run marked node-only goes to the node alone; once it succeeded the
    // tab fetches the node's worksheet state, then its frame, and shows it.
    void node_only_run_fetches_state_and_frame_back()
    {
        TabBench bench;
        NoticeSeam seam;
        auto node = std::make_shared<LocalTestCloudNode>();
        auto tab = node_tab(bench, node, 7, QStringLiteral("o"));
        tab->open();
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY && !tab->load_thread; }, 30000));
        QCOMPARE(tab->wsm->ws()->df()->row_count(), int64_t(400));

        // A plain step first: the worksheet's data is on the node, so it too
        // runs there alone and comes back.
        const StepPtr sort = std::make_shared<Step>(
            StepType::SORT, StepParams{{StepParam::COLUMN_LIST, StepValue(QStringList{"A"})},
                                       {StepParam::ASCENDING_LIST, StepValue(std::vector<bool>{true})}});
        tab->_run_step(sort);
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY; }, 20000));
        QVERIFY(QTest::qWaitFor([&]() { return !tab->step_node_thread->is_run_outstanding(); }, 30000));
        QVERIFY(!tab->step_thread);
        QVERIFY(tab->get_df_thread);

        // Then a list marked node-only, sent the way the runner sends one.
        const StepPtr rename = std::make_shared<Step>(
            StepType::RENAME_COLUMN, StepParams{{StepParam::FROM_COLUMN_NAME, StepValue(QStringLiteral("B"))},
                                                {StepParam::TO_COLUMN_NAME, StepValue(QStringLiteral("B2"))}});
        QPointer<StepThread> last_local = tab->step_thread;
        tab->step_node_thread->queue_steps(StepList{rename}, false, true);
        tab->_set_ready(false);
        tab->step_node_thread->start_run();
        QVERIFY(QTest::qWaitFor(
            [&]() {
                return tab->state == TabState::READY && tab->get_df_thread && tab->get_df_thread->isFinished() &&
                       !tab->step_node_thread->is_run_outstanding();
            },
            30000));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        QCOMPARE(tab->step_thread, last_local); // nothing ran locally

        // The workbench now holds the node's state and its sample of the
        // node's frame: the first 400 of the 1,500 rows the node read, sorted
        // and renamed there.
        const WorksheetPtr ws = tab->wsm->ws();
        QCOMPARE(kinds(ws->step_list()).mid(1), kinds({sort, rename}));
        QCOMPARE(ws->df()->row_count(), int64_t(400));
        QCOMPARE(tab->wsm->node_row_count(), std::optional<int64_t>(1500));
        QCOMPARE(ws->df()->columns(), (QStringList{"A", "B2"}));
        QCOMPARE(ws->df()->cell_text(0, 0), QStringLiteral("501"));
        QCOMPARE(ws->df()->cell_text(399, 0), QStringLiteral("900"));
        QVERIFY(ws->get_activity_text(false).contains(QStringLiteral("Finished running step on cloud node")));
        // The grid shows that frame with the renamed column.
        QCOMPARE(tab->ui->table_view->model()->rowCount(), 400);
        QCOMPARE(tab->ui->table_view->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("B2"));
        QVERIFY(close_and_wait(bench, tab));
    }

    void node_worksheet_is_what_its_node_holds_data()
    {
        QTest::addColumn<bool>("dask");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("kept");
        // Dask refuses the whole batch; the pandas engine keeps the steps
        // before the failing one.
        QTest::newRow("dask") << true << "failed on Dask" << QStringList{};
        QTest::newRow("pandas") << false << "Could not run step" << QStringList{"Rename column: B -> B2"};
    }
    // A worksheet whose data is on its node runs every step list there
    // alone: while the node works the tab is busy and the strip under the
    // grid says so; then the workbench holds the node's steps and a sample of
    // the node's frame, and says which rows. A list the node refuses (a join
    // of keys whose values are of different kinds; a filter on a missing column)
    // leaves the workbench with what the node kept, and the node's reason.
    void node_worksheet_is_what_its_node_holds()
    {
        QFETCH(bool, dask);
        QFETCH(QString, reason);
        QFETCH(QStringList, kept);
        QVERIFY(write_home_file(QStringLiteral("right.csv"), "k,label\nx1,x\ny2,y\n"));

        TabBench bench;
        NoticeSeam seam;
        auto node = std::make_shared<LocalTestCloudNode>();
        bench.state->cloud_manager->append_node(node);
        auto conf = std::make_shared<NodeFileConnConf>(QStringLiteral("data.csv"));
        conf->sampling_method = QStringLiteral("Top");
        conf->sample_size = 1500;
        conf->sample_size_app = 400;
        EngConfPtr engine = EngConf::create(LVXEng::PANDAS);
        if (dask) {
            auto cluster = std::make_shared<DaskEngConf>();
            cluster->n_workers = 1;
            cluster->threads_per_worker = 1;
            cluster->memory_limit_mb = 512;
            cluster->partition_bytes = 4000;
            engine = cluster;
        }
        auto tab = Tab::create<WSTab>(12, QStringLiteral("held"), bench.state.get(), conf, node, engine);
        tab->open();
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY && !tab->load_thread; }, 60000));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        NodeRunStatus* strip = tab->node_run_status();
        QVERIFY(strip);
        QCOMPARE(strip->label->text(), QStringLiteral("The grid shows a sample of 400 rows of the node's 1500 rows."));

        // A filter: busy, with the run and its time in the strip; nothing
        // runs in the workbench.
        tab->_run_step(std::make_shared<Step>(
            StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, StepValue(QStringLiteral("col[B] > 2"))}}));
        QCOMPARE(tab->state, TabState::PROCESSING);
        QVERIFY(!strip->isHidden());
        QVERIFY(!strip->busy_bar->isHidden());
        QVERIFY2(strip->label->text().startsWith(QStringLiteral("Running \"Filter: col[B] > 2\" on the cloud node (%1)")
                                                     .arg(lvx_eng_text(engine->eng_type()))),
                 qPrintable(strip->label->text()));
        QVERIFY2(strip->label->text().contains(QStringLiteral(" s elapsed")), qPrintable(strip->label->text()));
        QVERIFY(!tab->step_thread);
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY; }, 60000));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        int64_t node_rows = 0;
        for (int i = 0; i < 1500; ++i)
            node_rows += i % 7 > 2;
        APIManager api(bench.state->cloud_manager);
        const WebSocketClientPtr client = tab->wsm->webs_client();
        auto node_state = [&]() {
            auto state = std::dynamic_pointer_cast<GetWSStateResponse>(api.get_response(GetWSStateRequest(), client));
            return state ? Step::from_dict_list(state->step_dict_list) : StepList{};
        };
        QCOMPARE(kinds(tab->wsm->ws()->step_list()), kinds(node_state()));
        QCOMPARE(tab->wsm->ws()->df()->row_count(), int64_t(400));
        QCOMPARE(tab->wsm->ws()->df()->cell_text(0, 1), QStringLiteral("3")); // every row has B > 2
        QCOMPARE(tab->wsm->node_row_count(), std::optional<int64_t>(node_rows));
        QVERIFY(strip->busy_bar->isHidden());
        QCOMPARE(strip->label->text(), QStringLiteral("The grid shows a sample of 400 rows of the node's %1 rows.")
                                           .arg(QLocale(QLocale::English).toString(qlonglong(node_rows))));

        // A list the node refuses.
        const StepPtr rename = std::make_shared<Step>(
            StepType::RENAME_COLUMN, StepParams{{StepParam::FROM_COLUMN_NAME, StepValue(QStringLiteral("B"))},
                                                {StepParam::TO_COLUMN_NAME, StepValue(QStringLiteral("B2"))}});
        const StepPtr refused =
            dask ? std::make_shared<Step>(
                       StepType::JOIN,
                       StepParams{{StepParam::CONN_CONF, StepValue(ConnConfPtr(std::make_shared<NodeFileConnConf>(
                                                                  QStringLiteral("right.csv"))))},
                                  {StepParam::RIGHT_WS_UUID, StepValue(QStringLiteral("r"))},
                                  {StepParam::RIGHT_WS_NAME, StepValue(QStringLiteral("right"))},
                                  {StepParam::LEFT_KEY_COLUMN_NAME, StepValue(QStringLiteral("A"))},
                                  {StepParam::RIGHT_KEY_COLUMN_NAME, StepValue(QStringLiteral("k"))},
                                  {StepParam::JOIN_TECHNIQUE, StepValue(QStringLiteral("left"))},
                                  {StepParam::JOIN_SUFFIX_FOR_OVERLAP, StepValue(QStringLiteral("_r"))},
                                  {StepParam::JOIN_SUMMARY_COLUMN, StepValue(false)}})
                 : std::make_shared<Step>(StepType::RUN_FILTER,
                                          StepParams{{StepParam::FILTER_EXPRESSION, StepValue(QStringLiteral("col[Z] > 2"))}});
        const QStringList before = kinds(tab->wsm->ws()->step_list());
        tab->_run_step_list(StepList{rename, refused});
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY; }, 60000));
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.front().kind, NoticeKind::Error);
        const QString shown = seam.boxes.front().text + seam.boxes.front().informative_text +
                              seam.boxes.front().detailed_text;
        QVERIFY2(shown.contains(reason), qPrintable(shown));
        // The workbench holds the node's steps and its frame.
        QCOMPARE(kinds(tab->wsm->ws()->step_list()), before + kept);
        QCOMPARE(kinds(tab->wsm->ws()->step_list()), kinds(node_state()));
        const DataFramePtr node_df = api.get_df(GetDFRequest(), client).df;
        QVERIFY(node_df);
        QCOMPARE(tab->wsm->ws()->df()->columns(), node_df->columns());
        QCOMPARE(tab->ui->table_view->model()->headerData(1, Qt::Horizontal).toString(),
                 kept.isEmpty() ? QStringLiteral("B") : QStringLiteral("B2"));
        QVERIFY(close_and_wait(bench, tab));
    }

    // Two worksheets on one node, joined: the join runs on the node and the
    // workbench shows the joined sample; both sides record the join.
    void join_of_two_worksheets_on_one_node()
    {
        QVERIFY(write_home_file(QStringLiteral("sales.csv"),
                                "order_id,product_id,qty\n1,10,2\n2,20,1\n3,10,5\n4,30,7\n"));
        QVERIFY(write_home_file(QStringLiteral("products.csv"), "product_id,name\n10,apple\n20,pear\n"));

        TabBench bench;
        NoticeSeam seam;
        auto node = std::make_shared<LocalTestCloudNode>();
        bench.state->cloud_manager->append_node(node);
        auto left = Tab::create<WSTab>(13, QStringLiteral("sales"), bench.state.get(),
                                       std::make_shared<NodeFileConnConf>(QStringLiteral("sales.csv")), node);
        auto right = Tab::create<WSTab>(14, QStringLiteral("products"), bench.state.get(),
                                        std::make_shared<NodeFileConnConf>(QStringLiteral("products.csv")), node);
        left->open();
        right->open();
        QVERIFY(QTest::qWaitFor(
            [&]() {
                return left->state == TabState::READY && !left->load_thread && right->state == TabState::READY &&
                       !right->load_thread;
            },
            30000));
        FakeTabManager deck;
        deck.wsm_list = {left->wsm, right->wsm};
        bench.win->tab_deck = &deck;

        when_modal<JoinDialog>([](JoinDialog* dialog) {
            dialog->ui->right_ws_combo->setCurrentText(QStringLiteral("products"));
            dialog->ui->left_col_combo->setCurrentText(QStringLiteral("product_id"));
            dialog->ui->right_col_combo->setCurrentText(QStringLiteral("product_id"));
            dialog->accept();
        });
        left->on_join();
        QVERIFY(QTest::qWaitFor([&]() { return left->state == TabState::READY; }, 30000));
        bench.win->tab_deck = nullptr;
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        const WorksheetPtr ws = left->wsm->ws();
        QCOMPARE(ws->step_list().back()->step_type, StepType::JOIN);
        QCOMPARE(ws->df()->columns(), (QStringList{"order_id", "product_id", "qty", "name"}));
        QCOMPARE(ws->df()->row_count(), int64_t(4));
        QCOMPARE(ws->df()->cell_text(0, 3), QStringLiteral("apple"));
        QCOMPARE(left->ui->table_view->model()->columnCount() >= 4, true);
        APIManager api(bench.state->cloud_manager);
        const DataFramePtr node_df = api.get_df(GetDFRequest(), left->wsm->webs_client()).df;
        QVERIFY(node_df);
        QCOMPARE(node_df->columns(), ws->df()->columns());
        QVERIFY(close_and_wait(bench, left));
        QVERIFY(close_and_wait(bench, right));
    }

    void load_failure_on_node_is_shown_data()
    {
        QTest::addColumn<bool>("local_node");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("error");
        QTest::newRow("node out of reach") << false << "data.csv" << "cannot be reached";
        QTest::newRow("file missing on the node") << true << "missing.csv" << "missing.csv";
        QTest::newRow("path outside the node") << true << "../outside.csv" << "outside";
    }
    void load_failure_on_node_is_shown()
    {
        QFETCH(bool, local_node);
        QFETCH(QString, file);
        QFETCH(QString, error);
        TabBench bench;
        NoticeSeam seam;
        CloudNodePtr node = local_node ? CloudNodePtr(std::make_shared<LocalTestCloudNode>())
                                       : std::make_shared<CloudNode>(CloudNode::Args{QStringLiteral("far"), {}, {}, {},
                                                                                     {}, NodeState::RUNNING, {}, {}, {}});
        auto tab = Tab::create<WSTab>(5, QStringLiteral("f"), bench.state.get(),
                                      std::make_shared<NodeFileConnConf>(file), node);
        tab->open();
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY && !tab->load_thread; }, 30000));
        QCOMPARE(seam.boxes.size(), 1);
        const QString shown = seam.boxes.front().text + seam.boxes.front().informative_text;
        QVERIFY2(shown.contains(QStringLiteral("Could not load")), qPrintable(shown));
        QVERIFY2(shown.contains(error), qPrintable(shown));
        const DataFramePtr df = tab->wsm->ws()->df();
        QVERIFY(!df || df->column_count() == 0);
        // A worker that was started goes with the tab.
        QCOMPARE(bool(tab->wsm->webs_client()), local_node);
        const pid_t agent = agent_pid(bench);
        QVERIFY(close_and_wait(bench, tab));
        QVERIFY(node->worker_id_list().isEmpty());
        QVERIFY(QTest::qWaitFor([&]() { return live_children(agent) == 0; }, 10000));
    }

    void worksheet_file_on_node_saves_only_when_confirmed_data()
    {
        QTest::addColumn<bool>("agreed");
        QTest::newRow("declined") << false;
        QTest::newRow("agreed") << true;
    }
    // A worksheet file on the node: the tab shows its save step and the
    // node writes only once the user has agreed.
    void worksheet_file_on_node_saves_only_when_confirmed()
    {
        QFETCH(bool, agreed);
        const QString target = home.filePath(QStringLiteral("from_ws.csv"));
        QFile::remove(target);
        WsFileData data;
        data.step_list = {
            std::make_shared<Step>(StepType::LOAD, StepParams{{StepParam::CONN_CONF,
                                                               StepValue(std::make_shared<NodeFileConnConf>(
                                                                   QStringLiteral("/home/ubuntu/data.csv")))}}),
            std::make_shared<Step>(StepType::SAVE, StepParams{{StepParam::CONN_CONF,
                                                               StepValue(std::make_shared<NodeFileConnConf>(
                                                                   QStringLiteral("/home/ubuntu/from_ws.csv")))}}),
        };
        WsFile::write(home.filePath(QStringLiteral("saving.ws")), data);

        TabBench bench;
        NoticeSeam seam;
        auto node = std::make_shared<LocalTestCloudNode>();
        bench.state->cloud_manager->append_node(node);
        auto tab = Tab::create<WSTab>(4, QStringLiteral("n"), bench.state.get(),
                                      std::make_shared<NodeFileConnConf>(QStringLiteral("saving.ws")), node);
        seam.answer(agreed ? QMessageBox::Yes : QMessageBox::No);
        tab->open();
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY && !tab->load_thread; }, 60000));
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.front().kind, NoticeKind::Question);
        QVERIFY2(seam.boxes.front().text.contains(QStringLiteral("/home/ubuntu/from_ws.csv")),
                 qPrintable(seam.boxes.front().text));
        QCOMPARE(QFile::exists(target), agreed);
        QCOMPARE(tab->wsm->ws()->df()->row_count(), int64_t(2000));
        QVERIFY(close_and_wait(bench, tab));
    }

    void reload_offer_after_a_load_data()
    {
        QTest::addColumn<bool>("node_source");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("dialog_expected");
        QTest::newRow("local source: no offer") << false << int(QMessageBox::Yes) << false;
        QTest::newRow("node source, No") << true << int(QMessageBox::No) << false;
        QTest::newRow("node source, Yes opens Config") << true << int(QMessageBox::Yes) << true;
    }
    // A worksheet file whose load step read another source than the file the
    // tab was opened on: after the load (here a failed one: the node file is
    // not on this computer) the tab offers to reload from that source through
    // "Config". A local source gets no offer, since "Config" cannot serve it.
    void reload_offer_after_a_load()
    {
        QFETCH(bool, node_source);
        QFETCH(int, answer);
        QFETCH(bool, dialog_expected);
        const QString csv = home.filePath(QStringLiteral("data.csv"));
        ConnConfPtr source;
        if (node_source)
            source = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data.csv"));
        else
            source = std::make_shared<LocalFileConnConf>(csv);
        WsFileData data;
        data.step_list = {std::make_shared<Step>(StepType::LOAD,
                                                 StepParams{{StepParam::CONN_CONF, StepValue(source)}})};
        const QString ws_path = home.filePath(QStringLiteral("reload.ws"));
        WsFile::write(ws_path, data);

        TabBench bench;
        NoticeSeam seam;
        seam.answer(QMessageBox::StandardButton(answer));
        bool dialog_shown = false;
        auto tab = Tab::create<WSTab>(6, QStringLiteral("r"), bench.state.get(),
                                      std::make_shared<LocalFileConnConf>(ws_path), nullptr);
        WSTab* watched = tab.get();
        bool polling = true;
        std::function<void()> close_dialog;
        close_dialog = [&] {
            if (!polling)
                return;
            if (watched->cloud_connect_dlg) {
                dialog_shown = true;
                watched->cloud_connect_dlg->reject();
            }
            QTimer::singleShot(20, close_dialog);
        };
        QTimer::singleShot(20, close_dialog);
        tab->open();
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY && !tab->load_thread; }, 60000));
        QTest::qWait(100);
        polling = false;
        QList<NoticeRecord> offers;
        for (const NoticeRecord& box : seam.boxes)
            if (box.title == QStringLiteral("Load data from its original source?"))
                offers << box;
        QCOMPARE(offers.size(), node_source ? 1 : 0);
        if (node_source) {
            QCOMPARE(offers.front().kind, NoticeKind::Question);
            QCOMPARE(offers.front().default_button, QMessageBox::Yes);
            QVERIFY2(offers.front().text.startsWith(
                         QStringLiteral("Would you like to re-load data from its original source?\n\n")),
                     qPrintable(offers.front().text));
            QVERIFY2(offers.front().text.contains(QStringLiteral("data.csv")), qPrintable(offers.front().text));
        }
        QCOMPARE(dialog_shown, dialog_expected);
        QVERIFY(!tab->cloud_connect_dlg);
        QVERIFY(close_and_wait(bench, tab));
    }

    // A node worksheet's file reopened on this computer has no node: Yes to
    // the re-load offer shows the node chosen in the workbench (not "Please
    // select"), and OK reads the original source there, as a first node and
    // no change of node.
    void reopened_node_file_reloads_on_the_chosen_node()
    {
        const auto source = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/data.csv"));
        WsFileData data;
        data.step_list = {std::make_shared<Step>(StepType::LOAD, StepParams{{StepParam::CONN_CONF, StepValue(source)}})};
        const QString ws_path = home.filePath(QStringLiteral("reopened.ws"));
        WsFile::write(ws_path, data);

        TabBench bench;
        NoticeSeam seam;
        seam.answer(QMessageBox::Yes);
        auto node = std::make_shared<LocalTestCloudNode>();
        node->set_ready(true);
        bench.state->cloud_manager->append_node(node);
        bench.state->set_current_ready_node(node);
        QObject receiver;
        QList<std::pair<CloudNodePtr, ConnConfPtr>> replaced;
        bench.state->signals_->connect_on_replace_sheet_view(
            [&replaced](int, const QString&, const CloudNodePtr& n, const ConnConfPtr& c, const EngConfPtr&,
                        const SamplingSettingsPtr&, const StepList&) { replaced.push_back({n, c}); },
            &receiver);
        auto tab = Tab::create<WSTab>(6, QStringLiteral("r"), bench.state.get(),
                                      std::make_shared<LocalFileConnConf>(ws_path), nullptr);
        WSTab* watched = tab.get();
        QString shown;
        CloudNodePtr chosen;
        bool polling = true;
        std::function<void()> answer_dialog;
        answer_dialog = [&] {
            if (!polling)
                return;
            if (CloudConnectDialog* dlg = watched->cloud_connect_dlg; dlg && dlg->isVisible() && shown.isNull()) {
                shown = dlg->ui->cloud_nodes_combo->currentText();
                chosen = dlg->get_selected_node();
                dlg->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            }
            QTimer::singleShot(20, answer_dialog);
        };
        QTimer::singleShot(20, answer_dialog);
        tab->open();
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY && !tab->load_thread && !shown.isNull(); },
                                60000));
        QTest::qWait(100);
        polling = false;
        QCOMPARE(shown, QStringLiteral("Local test node"));
        QCOMPARE(chosen, CloudNodePtr(node));
        for (const NoticeRecord& box : seam.boxes)
            QVERIFY2(!box.text.contains(QStringLiteral("Can not change cloud node"))
                         && !box.text.contains(QStringLiteral("Please select a cloud node")),
                     qPrintable(box.text));
        QCOMPARE(replaced.size(), 1);
        QCOMPARE(replaced.front().first, CloudNodePtr(node));
        QVERIFY(std::dynamic_pointer_cast<NodeFileConnConf>(replaced.front().second));
        QCOMPARE(replaced.front().second->file_path, source->file_path);
        QVERIFY(close_and_wait(bench, tab));
    }

    // The profile command: the comparison question when steps changed the
    // data ("(recommended)" after a filter), the job on the node, the log
    // line and the request for a profile tab; the profile appears on the node.
    void profile_command_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("question");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("compared");
        const QString ask = QStringLiteral(
            "Would you like to compare the current data with the original state while creating the profile? ");
        QTest::newRow("load only: not asked") << "" << "" << int(QMessageBox::NoButton) << false;
        QTest::newRow("filter: recommended, yes") << "filter" << ask + " (recommended)" << int(QMessageBox::Yes) << true;
        QTest::newRow("sort: asked, no") << "sort" << ask << int(QMessageBox::No) << false;
    }
    void profile_command()
    {
        QFETCH(QString, step);
        QFETCH(QString, question);
        QFETCH(int, answer);
        QFETCH(bool, compared);
        TabBench bench;
        NoticeSeam seam;
        auto node = std::make_shared<LocalTestCloudNode>();
        auto tab = node_tab(bench, node, 7, QStringLiteral("sales"));
        tab->open();
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY && !tab->load_thread; }, 30000));
        if (step == "filter")
            tab->_run_step(std::make_shared<Step>(
                StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, StepValue(QStringLiteral("col[B] > 2"))}}));
        else if (step == "sort")
            tab->_run_step(std::make_shared<Step>(
                StepType::SORT, StepParams{{StepParam::COLUMN_LIST, StepValue(QStringList{"A"})},
                                           {StepParam::ASCENDING_LIST, StepValue(std::vector<bool>{true})}}));
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY; }, 20000));
        QVERIFY(QTest::qWaitFor(
            [&]() { return !tab->step_node_thread || !tab->step_node_thread->is_run_outstanding(); }, 30000));
        seam.boxes.clear();

        QList<QVariantList> requests;
        bench.state->signals_->connect_to_on_create_profile_view(
            [&](const CloudNodePtr& n, const QString& name, const QString& id) { requests << QVariantList{n == node, name, id}; },
            bench.win.get());
        if (answer != int(QMessageBox::NoButton))
            seam.answer(QMessageBox::StandardButton(answer));
        tab->on_profile();
        if (question.isEmpty()) {
            QVERIFY(seam.boxes.isEmpty());
        } else {
            QCOMPARE(seam.boxes.size(), 1);
            QCOMPARE(seam.boxes[0].title, QString("Compare to Original?"));
            QCOMPARE(seam.boxes[0].text, question);
            QCOMPARE(seam.boxes[0].default_button, QMessageBox::Yes);
        }
        QVERIFY(tab->create_profile_thread);
        QCOMPARE(tab->create_profile_thread->profile_title.value_or(QString()), QString("sales Profile"));
        QCOMPARE(tab->create_profile_thread->compare_to_original, compared);
        QTRY_COMPARE_WITH_TIMEOUT(requests.size(), 1, 30000);
        QCOMPARE(requests[0][0].toBool(), true);
        QCOMPARE(requests[0][1].toString(), QString("sales profile"));
        const QString id = requests[0][2].toString();
        QVERIFY(DataProfile::is_profile_uuid(id));
        QVERIFY(tab->wsm->ws()->activity_log()->text(false).contains("Creating sales profile"));

        const QString path = DataProfile::profile_dir(home.path()) + "/" + id + ".html";
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > 0, 30000);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(f.readAll());
        QVERIFY(html.contains("<h1>sales Profile</h1>"));
        QCOMPARE(html.contains("compared with Original data"), compared);
        QVERIFY(close_and_wait(bench, tab));
    }

    // A Dask worksheet holds a sample of the node's frame: after the load and
    // after each step the strip under the grid names the rows the grid holds
    // and the node's own count of the frame's rows, and nothing else; so does
    // the activity log's entry of the load.
    void dask_worksheet_names_its_rows_once()
    {
        TabBench bench;
        NoticeSeam seam;
        auto node = std::make_shared<LocalTestCloudNode>();
        bench.state->cloud_manager->append_node(node);
        auto conf = std::make_shared<NodeFileConnConf>(QStringLiteral("data.csv"));
        conf->sampling_method = QStringLiteral("All");
        conf->sample_size_app = 400;
        auto cluster = std::make_shared<DaskEngConf>();
        cluster->n_workers = 1;
        cluster->threads_per_worker = 1;
        cluster->memory_limit_mb = 512;
        cluster->partition_bytes = 4000;
        auto tab = Tab::create<WSTab>(15, QStringLiteral("rows"), bench.state.get(), conf, node, cluster);
        tab->open();
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY && !tab->load_thread; }, 60000));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        APIManager api(bench.state->cloud_manager);
        const WebSocketClientPtr client = tab->wsm->webs_client();
        // The counts a text names.
        auto counts = [](const QString& text) {
            QSet<qint64> out;
            QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("\\d[\\d,]*")).globalMatch(text);
            while (it.hasNext())
                out << it.next().captured(0).remove(QLatin1Char(',')).toLongLong();
            return out;
        };
        // The node's count (asked of the worker serving the worksheet), the
        // grid's rows, the strip and a column's statistics agree.
        auto check_on = [&](const WebSocketClientPtr& worker, const QString& after) {
            const GetDFResult held = api.get_df(GetDFRequest(), worker);
            QVERIFY2(held.op_result.success && held.total_row_count, qPrintable(after));
            const qint64 node_rows = *held.total_row_count;
            QCOMPARE(tab->wsm->ws()->df()->row_count(), int64_t(400));
            QCOMPARE(tab->wsm->node_row_count(), std::optional<int64_t>(node_rows));
            const QString shown = tab->node_run_status()->label->text();
            QVERIFY2(counts(shown) == (QSet<qint64>{400, node_rows}), qPrintable(after + ": " + shown));
            // A column's statistics count the node's rows, not the sample's.
            const ColStatsPtr stats = tab->wsm->get_col_stats(QStringLiteral("A"));
            QVERIFY2(stats && stats->stats.value(QStringLiteral("count")) == double(node_rows), qPrintable(after));
        };
        auto check = [&](const QString& after) { check_on(client, after); };
        check(QStringLiteral("the load"));
        QString load_entry;
        for (const QString& line : tab->wsm->ws()->get_activity_text(false).split(QLatin1Char('\n')))
            if (line.contains(QStringLiteral("data.csv")) && load_entry.isEmpty())
                load_entry = line;
        QVERIFY2(counts(load_entry).contains(2000) && counts(load_entry).contains(400), qPrintable(load_entry));

        const StepList runs = {
            std::make_shared<Step>(StepType::RUN_FILTER,
                                   StepParams{{StepParam::FILTER_EXPRESSION, StepValue(QStringLiteral("col[B] > 1"))}}),
            std::make_shared<Step>(StepType::RUN_FORMULA,
                                   StepParams{{StepParam::NEW_COLUMN_NAME, StepValue(QStringLiteral("C"))},
                                              {StepParam::FORMULA_EXPRESSION, StepValue(QStringLiteral("col[A] * 2"))}}),
            std::make_shared<Step>(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, StepValue(QStringList{"A"})},
                                                              {StepParam::ASCENDING_LIST, StepValue(std::vector<bool>{true})}}),
        };
        auto settled = [&]() {
            return QTest::qWaitFor(
                [&]() {
                    return tab->state == TabState::READY && !tab->step_node_thread->is_run_outstanding() &&
                           !(tab->get_ws_state_thread && tab->get_ws_state_thread->isRunning()) &&
                           !(tab->get_df_thread && tab->get_df_thread->isRunning());
                },
                60000);
        };
        for (const StepPtr& step : runs) {
            tab->_run_step(step);
            QVERIFY(settled());
            QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
            check(step->get_friendly_name());
        }
        // Export Data to a local file writes every row of the node's frame,
        // not the grid's sample, and the box states the count written.
        {
            QTemporaryDir out_dir;
            const QString out = out_dir.filePath(QStringLiteral("all.csv"));
            SaveDialogChoice choice;
            choice.save_mode = false;
            choice.output_conn_conf = std::make_shared<LocalFileConnConf>(out);
            tab->_on_save_dialog_ok(choice);
            QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY && !seam.boxes.isEmpty(); }, 60000));
            QCOMPARE(seam.boxes.size(), 1);
            const QString text = seam.boxes.front().text;
            QVERIFY2(seam.boxes.front().kind == NoticeKind::Success, qPrintable(text));
            const int64_t node_rows = tab->wsm->node_row_count().value_or(-1);
            QVERIFY(node_rows > 400);
            const QRegularExpressionMatch stated = QRegularExpression(QStringLiteral("([\\d,]+) rows written")).match(text);
            QVERIFY2(stated.hasMatch() && stated.captured(1).remove(QLatin1Char(',')).toLongLong() == node_rows,
                     qPrintable(text));
            QVERIFY2(!counts(text).contains(400), qPrintable(text));
            QFile written(out);
            QVERIFY(written.open(QIODevice::ReadOnly));
            QCOMPARE(written.readAll().count('\n'), int(node_rows) + 1);
            seam.boxes.clear();
        }
        // An undo runs the steps again from the load.
        tab->on_undo();
        QVERIFY(settled());
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        check(QStringLiteral("the undo"));

        // The node's agent goes with its worker and cluster. The next run
        // loads the worksheet on a new worker and replays its steps, on Dask
        // again; a list that Dask then refuses changes nothing, and the node's
        // count stays the replayed frame's, not the load's.
        const pid_t agent = agent_pid(bench);
        QVERIFY(agent > 0);
        ::kill(agent, SIGKILL);
        QVERIFY(QTest::qWaitFor([&]() { return !client->connected(); }, 10000));
        QVERIFY(write_home_file(QStringLiteral("right.csv"), "k,label\nx1,x\ny2,y\n"));
        const StepPtr refused = std::make_shared<Step>(
            StepType::JOIN,
            StepParams{{StepParam::CONN_CONF,
                        StepValue(ConnConfPtr(std::make_shared<NodeFileConnConf>(QStringLiteral("right.csv"))))},
                       {StepParam::RIGHT_WS_UUID, StepValue(QStringLiteral("r"))},
                       {StepParam::RIGHT_WS_NAME, StepValue(QStringLiteral("right"))},
                       {StepParam::LEFT_KEY_COLUMN_NAME, StepValue(QStringLiteral("A"))},
                       {StepParam::RIGHT_KEY_COLUMN_NAME, StepValue(QStringLiteral("k"))},
                       {StepParam::JOIN_TECHNIQUE, StepValue(QStringLiteral("left"))},
                       {StepParam::JOIN_SUFFIX_FOR_OVERLAP, StepValue(QStringLiteral("_r"))},
                       {StepParam::JOIN_SUMMARY_COLUMN, StepValue(false)}});
        tab->_run_step(refused);
        QVERIFY(settled());
        QVERIFY(tab->wsm->webs_client() != client);
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.front().kind, NoticeKind::Error);
        seam.boxes.clear();
        const WebSocketClientPtr replayed = tab->wsm->webs_client();
        auto check_replayed = [&](const QString& after) { check_on(replayed, after); };
        check_replayed(QStringLiteral("the replay"));
        QString replay_entry;
        for (const QString& line : tab->wsm->ws()->get_activity_text(false).split(QLatin1Char('\n')))
            if (line.contains(QStringLiteral("Loaded the worksheet again")))
                replay_entry = line;
        const qint64 replayed_rows = *api.get_df(GetDFRequest(), replayed).total_row_count;
        QVERIFY2(counts(replay_entry).contains(replayed_rows) && counts(replay_entry).contains(400),
                 qPrintable(replay_entry));

        tab->_run_step(std::make_shared<Step>(
            StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, StepValue(QStringLiteral("col[B] < 4"))}}));
        QVERIFY(settled());
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        check_replayed(QStringLiteral("a step after the replay"));
        QVERIFY(close_and_wait(bench, tab));
    }

    // A load on the node shows under the grid what loads, on which engine,
    // and its time so far, counted as it runs, with a Cancel. Cancel ends
    // the node's worker (and the engine it runs) at once: the load ends
    // without a worksheet and without an error. (The scheduler here
    // accepts connections and never answers, so the load would wait.)
    void node_load_shows_its_time_and_cancels()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        TabBench bench;
        NoticeSeam seam;
        auto node = std::make_shared<LocalTestCloudNode>();
        bench.state->cloud_manager->append_node(node);
        auto cluster = std::make_shared<DaskEngConf>();
        cluster->scheduler_address = QStringLiteral("tcp://127.0.0.1:%1").arg(silent.serverPort());
        auto tab = Tab::create<WSTab>(14, QStringLiteral("slow"), bench.state.get(),
                                      std::make_shared<NodeFileConnConf>(QStringLiteral("data.csv")), node, cluster);
        std::optional<bool> loaded;
        tab->load_finished_callbacks.push_back([&](bool ready) { loaded = ready; });
        tab->open();
        NodeRunStatus* strip = tab->node_run_status();
        QVERIFY(strip);
        QVERIFY(!strip->isHidden());
        QVERIFY(!strip->busy_bar->isHidden());
        const QString first = strip->label->text();
        QVERIFY2(first.contains(QStringLiteral("data.csv")) && first.contains(lvx_eng_text(LVXEng::DASK)),
                 qPrintable(first));
        QVERIFY(!strip->cancel_button->isHidden());
        QVERIFY(strip->cancel_button->isEnabled());
        // The time goes on while the node works.
        QVERIFY(QTest::qWaitFor([&]() { return strip->label->text() != first; }, 5000));
        QVERIFY(QTest::qWaitFor([&]() { return !node->worker_id_list().isEmpty(); }, 30000));
        QVERIFY(tab->load_thread && !loaded);

        strip->cancel_button->click();
        QVERIFY(!strip->cancel_button->isEnabled());
        QVERIFY(QTest::qWaitFor([&]() { return loaded.has_value(); }, 8000));
        QCOMPARE(*loaded, false);
        QVERIFY(!tab->load_thread);
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        QVERIFY(node->worker_id_list().isEmpty());
        QVERIFY(QTest::qWaitFor([&]() { return live_children(agent_pid(bench)) == 0; }, 10000));
        QVERIFY(strip->isHidden());
        QVERIFY(close_and_wait(bench, tab));
    }
    void closing_during_a_node_load_leaves_no_worker()
    {
        TabBench bench;
        NoticeSeam seam;
        auto node = std::make_shared<LocalTestCloudNode>();
        auto tab = Tab::create<WSTab>(6, QStringLiteral("c"), bench.state.get(),
                                      std::make_shared<NodeFileConnConf>(QStringLiteral("data.csv")), node);
        tab->open();
        QVERIFY(tab->load_thread);
        QVERIFY(close_and_wait(bench, tab));
        // Whether the close came before the worker started or while the node
        // read the data, no worker is left and nothing was shown.
        QVERIFY(node->worker_id_list().isEmpty());
        QVERIFY(QTest::qWaitFor([&]() { return live_children(agent_pid(bench)) == 0; }, 10000));
        QVERIFY(seam.boxes.isEmpty());
    }
};

QTEST_MAIN(TestSheetViewNode)
#include "test_sheet_view_node.moc"
