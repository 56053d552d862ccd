// The cloud node console: its actions and menus, the region box, the node
// commands' messages, and the commands that act on the local test node for
// real (service reset, logs, terminal, replication, service pages).
#include "TabFixture.h"

#include "lumivorex/common_widgets/Mnemonics.h"
#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/node_console/CloudTab.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/tree_items/LVXCloudNodeTreeModel.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/cloud/CloudRegions.h"
#include "lumivorexcore/cloud/InstanceFilesManager.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QThread>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <sched.h>

using namespace lumivorexcore;

namespace {

// The instance id is the name with "i-" in front, so "src" becomes "i-src". Rows are found by that
// id, so names within one node list must differ.
CloudNodePtr make_node(const QString& name, bool ready, NodeState state = NodeState::RUNNING)
{
    CloudNode::Args args;
    args.name = name;
    args.instance_id = QStringLiteral("i-") + name;
    args.state = state;
    args.dns_address = QStringLiteral("node.example");
    auto node = std::make_shared<CloudNode>(args);
    // Readiness is set apart from the state: a node can be RUNNING and still not ready, which is
    // the case the refusal checks rely on.
    node->set_ready(ready);
    return node;
}


} // namespace

// Qt Test runs init() and cleanup() around every test function and around every row of a
// data-driven one, so each case gets a new bench and tab. Only node_home and the environment set
// in initTestCase() last for the whole run.
class TestNodeConsole : public QObject {
    Q_OBJECT

    QTemporaryDir node_home;
    // Declared before the tab, which is built on a raw pointer to this bench's state. Members are
    // destroyed in reverse order, so the tab goes first.
    std::unique_ptr<TabBench> bench;
    std::unique_ptr<CloudTab> tab;
    // Counts the cloud-nodes-changed signals since init(); tests use it to tell a command that
    // touched a node from one that was refused.
    int nodes_changed = 0;

    std::shared_ptr<CloudManager> cloud() const { return bench->state->cloud_manager; }

    // Shows the engine's node list and makes the row of `node` current.
    void select(const CloudNodePtr& node)
    {
        // The view has to be rebuilt first, since the tests replace the manager's node list just
        // before they call this.
        tab->_refresh_nodes_tree_view();
        QAbstractItemModel* model = tab->nodes_tree_view->model();
        // The loop does not stop at a match. If no row matches, the current index stays as it was
        // and the comparison below reports it.
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, LVXCloudNodeTreeModel::COLUMN_INDEX_INSTANCE_ID).data().toString() ==
                node->instance_id)
                tab->nodes_tree_view->setCurrentIndex(model->index(row, 0));
        // A failed QCOMPARE returns from this helper only: the test is marked failed, yet the
        // calling test function carries on with the wrong selection.
        QCOMPARE(tab->_get_selected_node(), node);
    }
    QString status() const { return bench->win->statusbar->currentMessage(); }

private slots:
    // Runs once before the first init(), so both variables are in place before any bench or node
    // exists. The directory is a member and therefore outlives every test that uses it.
    void initTestCase()
    {
        QVERIFY(node_home.isValid());
        qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(node_home.path()));
        qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
    }

    void init()
    {
        bench = std::make_unique<TabBench>();
        tab = Tab::create<CloudTab>(1, QStringLiteral("Cloud Nodes"), bench->state.get(), TabState::READY);
        bench->show_tab_page(*tab, QStringLiteral("Cloud Nodes"));
        // By default a started program or an opened page fails the test. A test that expects one
        // puts its own recorder in place of the hook before it issues the command.
        tab->run_process = [](const QString&, const QStringList&, bool) { QFAIL("no program may run"); };
        tab->open_url = [](const QUrl&) { QFAIL("no page may open"); };
        nodes_changed = 0;
        // Connected last, so signals sent while the bench and the tab are being built are not
        // counted.
        bench->state->signals_->connect_to_on_cloud_nodes_changed([this] { ++nodes_changed; }, bench->win.get());
    }

    // The order matters: the jobs finish first, the results they posted are then delivered while
    // the tab still exists, the tab closes next, and the bench whose state it uses goes last.
    void cleanup()
    {
        QVERIFY(bench->wait_all_jobs(60000));
        QCoreApplication::processEvents();
        close_test_tab(tab);
        bench.reset();
    }

    void actions_and_menus()
    {
        QCOMPARE(tab->state, TabState::READY);
        QStringList names, texts;
        for (const auto& a : tab->tab_action_list) {
            names << a->name;
            texts << a->text.value_or(QString());
        }
        // The names are what _find_action() is called with throughout the tests, so a renamed
        // action breaks those lookups too.
        QCOMPARE(names, (QStringList{"cloud_menu", "reload", "launch", "start", "stop", "reboot", "reset",
                                     "terminate", "replicate", "ssh", "notebook", "mlflow", "airflow", "node_log"}));
        QCOMPARE(texts, (QStringList{"Cloud", "Reload", "Launch New", "Start", "Stop", "Reboot", "Reset", "Terminate",
                                     "Replicate", "Terminal", "Notebook", "MLflow", "Airflow", "Node Log"}));
        QMenu* menu = tab->tab_action_list.front()->main_menu;
        QVERIFY(menu);
        QStringList entries;
        for (QAction* a : menu->actions())
            entries << Mnemonics::plain_text(a);
        // The first action is the menu itself, so mid(1) drops "Cloud" and the menu has to list
        // the other 13 texts in the same order.
        QCOMPARE(entries, texts.mid(1));
        QCOMPARE(tab->_find_action("reset")->popup_action->toolTip(),
                 QStringLiteral("Reset the Lumivorex AI Service on selected Cloud Node (faster than reboot)"));
        QVERIFY(tab->_find_action("stop")->toolbar_action);
        const TabNameRightClickActions context = tab->get_tab_name_right_click_actions();
        QVERIFY(!context.main_win_actions);
        QCOMPARE(context.tab_actions->size(), 2);
        QCOMPARE(Mnemonics::plain_text(context.tab_actions->at(0)), QStringLiteral("Reload"));
        QCOMPARE(Mnemonics::plain_text(context.tab_actions->at(1)), QStringLiteral("Launch New"));
        // Only the tool-bar button of the launch is disabled during a load.
        tab->_disable_launch_action();
        QVERIFY(!tab->_find_action("launch")->toolbar_action->isEnabled());
        QVERIFY(tab->_find_action("launch")->popup_action->isEnabled());
        tab->_enable_launch_action();
        QVERIFY(tab->_find_action("launch")->toolbar_action->isEnabled());
    }

    void opens_without_cloud_configuration()
    {
        // Opening succeeds without a configuration; what stays away is the region choice and, with
        // it, the thread that loads nodes.
        QVERIFY(tab->open());
        QCOMPARE(tab->cloud_region_combo->currentIndex(), 0);
        QCOMPARE(tab->cloud_region_combo->currentText(), QStringLiteral("Please select"));
        QVERIFY(!tab->selected_cloud_region_def());
        QVERIFY(!tab->refresh_nodes_thread);
        // Entry 0 is the "Please select" placeholder, so a region at position n of the list sits
        // at combo index n + 1, and the first one is at index 1.
        QCOMPARE(tab->cloud_region_combo->count(), CloudRegions::region_list().size() + 1);
        const CloudRegionDef first = CloudRegions::region_list().first();
        // The space after the closing bracket belongs to the item text.
        QCOMPARE(tab->cloud_region_combo->itemText(1), first.long_name + "  [" + first.name + "] ");
        // A reload with no region chosen must not start the loading thread either.
        tab->_on_reload();
        QVERIFY(!tab->refresh_nodes_thread);

        int settings = 0;
        bench->state->signals_->connect_to_on_settings([&settings] { ++settings; }, bench->win.get());
        NoticeSeam seam;
        // Answers are queued before the command, because the box is asked and answered inside the
        // call; the checks follow directly after it.
        seam.answer(QMessageBox::Yes);
        tab->on_launch();
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].title, QStringLiteral("Cloud setup"));
        QVERIFY(seam.boxes[0].text.endsWith("Would you like to open cloud settings to activate?"));
        QCOMPARE(settings, 1);
    }

    // What each node command says when no node is selected.
    void no_selection_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        // The kind travels as an int, so the enum is cast here and again where the box is
        // compared.
        const int info = int(NoticeKind::Information), error = int(NoticeKind::Error);
        QTest::newRow("start") << "start" << info << "Cloud node is not selected, please select a cloud node to start.";
        QTest::newRow("reboot") << "reboot" << info
                                << "Cloud node is not selected, please select a cloud node to reboot.";
        QTest::newRow("reset") << "reset" << info << "Cloud node is not selected, please select a cloud node to reset";
        QTest::newRow("stop") << "stop" << info << "Cloud node is not selected, please select a cloud node to stop.";
        QTest::newRow("terminate") << "terminate" << info
                                   << "Cloud node is not selected, please select a node to terminate.";
        QTest::newRow("replicate") << "replicate" << info
                                   << "Cloud node is not selected, please select a cloud node to replicate";
        QTest::newRow("ssh") << "ssh" << info << "Node is not selected, please select a node to use ssh connection.";
        // From here on the service pages and the log report an error, where the commands above
        // only give information.
        QTest::newRow("notebook") << "notebook" << error
                                  << "Please select a cloud node which is ready to use Jupyter Notebook";
        QTest::newRow("mlflow") << "mlflow" << error << "Please select a cloud node which is ready to use MLflow";
        QTest::newRow("airflow") << "airflow" << error << "Please select a cloud node which is ready to use Airflow";
        QTest::newRow("node_log") << "node_log" << error
                                  << "Cloud node is not selected, please select a cloud node to view its log.";
    }
    void no_selection()
    {
        QFETCH(QString, action);
        QFETCH(int, kind);
        QFETCH(QString, text);
        NoticeSeam seam;
        // Triggering the menu action instead of calling the slot also checks that the action is
        // wired to its command.
        tab->_find_action(action)->popup_action->trigger();
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(int(seam.boxes[0].kind), kind);
        // Only containment is checked, so a row may leave out the end of the message, such as a
        // closing full stop.
        QVERIFY2(seam.boxes[0].text.contains(text), qPrintable(seam.boxes[0].text));
        // A refused command leaves no trace: no worker in the registry and no change signal.
        QVERIFY(bench->state->thread_manager->dynamic_threads().isEmpty());
        QCOMPARE(nodes_changed, 0);
    }

    // The service restart of a reset runs in a worker: when the command
    // returns, the node is marked and the restart is still under way in the
    // thread registry rather than done in the GUI thread.
    void reset_restarts_service_in_worker()
    {
        auto node = std::make_shared<LocalTestCloudNode>();
        node->set_ready(true);
        cloud()->set_node_list({node});
        select(node);
        NoticeSeam seam;
        tab->_on_reset();
        QVERIFY(!node->ready());
        // One signal for marking the node not ready. The next one is expected from the worker and
        // is awaited at the end of the test.
        QCOMPARE(nodes_changed, 1);
        QCOMPARE(status(), QStringLiteral("Resetting cloud node service .."));
        QCOMPARE(bench->state->thread_manager->dynamic_threads().size(), 1);
        QVERIFY(seam.boxes.isEmpty());
        // A node that is not ready is refused.
        tab->_on_reset();
        // The first reset cleared the readiness, so this one is turned down with the only box
        // shown so far.
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].text,
                 QStringLiteral("Cloud node is not in ready state. Please wait until it is ready or reboot instead"));
        // Waiting runs the event loop, which lets the worker's result arrive. The test asks for at
        // least 2 signals, so further ones do no harm.
        QTRY_VERIFY_WITH_TIMEOUT(nodes_changed >= 2, 60000);
    }

    // The local test node's row shows this computer's processors and memory.
    // The cores shown are the ones this process may run on: under taskset or
    // a container's cpuset they are fewer than the machine has. The test
    // keeps itself to part of its cores while the row is made.
    void local_node_row_shows_this_computer()
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        QVERIFY(::sched_getaffinity(0, sizeof(allowed), &allowed) == 0);
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        // Half of the allowed cores, rounded down but never none: 8 gives 4, 5 gives 2, and 1
        // gives max(1, 0) = 1.
        const int keep = std::max(1, CPU_COUNT(&allowed) / 2);
        // Takes the lowest allowed core numbers, which need not be contiguous: with {2, 3, 6, 7}
        // allowed and keep = 2, the new set is {2, 3}.
        for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < keep; ++c)
            if (CPU_ISSET(c, &allowed)) {
                CPU_SET(c, &fewer);
                ++kept;
            }
        QVERIFY(::sched_setaffinity(0, sizeof(fewer), &fewer) == 0);
        // A failed check or a skip returns early from the test, so the old mask is put back by a
        // guard; otherwise later tests would run on fewer cores.
        const auto restore = qScopeGuard([&allowed] { ::sched_setaffinity(0, sizeof(allowed), &allowed); });

        // Created only after the mask is narrowed, so that the core count is read under the
        // smaller set.
        auto node = std::make_shared<LocalTestCloudNode>();
        cloud()->set_node_list({node});
        select(node);
        QAbstractItemModel* model = tab->nodes_tree_view->model();
        const auto text = [model](int column) { return model->index(0, column).data().toString(); };
        QCOMPARE(text(LVXCloudNodeTreeModel::COLUMN_INDEX_CPU_CORES).toInt(), keep);
        QFile meminfo(QStringLiteral("/proc/meminfo"));
        // The core count is already checked at this point; a skip leaves out only the memory
        // columns.
        if (!meminfo.exists())
            QSKIP("no /proc/meminfo here");
        const QString total = text(LVXCloudNodeTreeModel::COLUMN_INDEX_TOTAL_MEM);
        const QString free = text(LVXCloudNodeTreeModel::COLUMN_INDEX_FREE_MEM);
        // The total must begin with a non-zero digit, while the free amount only has to contain
        // one: "0.5" would pass as free but not as total.
        QVERIFY2(QRegularExpression(QStringLiteral("^[1-9]")).match(total).hasMatch(), qPrintable(total));
        QVERIFY2(QRegularExpression(QStringLiteral("[1-9]")).match(free).hasMatch(), qPrintable(free));
        // toInt() yields 0 for text that is not a plain number, so a value such as "45%" would
        // fail the range check as well.
        const int percent = text(LVXCloudNodeTreeModel::COLUMN_INDEX_FREE_MEM_PERCENTAGE).toInt();
        QVERIFY(percent > 0 && percent <= 100);
    }

    void node_log_read_and_saved()
    {
        auto node = std::make_shared<LocalTestCloudNode>();
        cloud()->set_node_list({node});
        select(node);
        NoticeSeam seam;
        // A selected node that is not ready gets another message than no selection at all.
        tab->_on_node_log();
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY2(seam.boxes[0].text.contains("Please select a cloud node which is in ready state to view its logs."), qPrintable(seam.boxes[0].text));
        node->set_ready(true);
        select(node);

        QString shown_log;
        // The log appears in a modal dialog, which this function cannot reach while it is open.
        // The timer polls every 50 ms for it, records its text and presses Save.
        auto* timer = new QTimer(bench->win.get());
        timer->setInterval(50);
        QObject::connect(timer, &QTimer::timeout, [timer, &shown_log]() {
            QWidget* dialog = QApplication::activeModalWidget();
            if (!dialog)
                return;
            // Stopped before the click, since saving may run the event loop again and the timer
            // would otherwise fire a second time.
            timer->stop();
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Cloud node Log"));
            shown_log = dialog->findChild<QTextEdit*>()->toPlainText();
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
        });
        timer->start();
        QTemporaryDir out;
        const QString path = out.filePath("node.log");
        // Answers the file dialog that follows Save with a path in the temporary directory.
        seam.answer_dialog(path);
        QString opened;
        tab->open_file = [&opened](const QString& p) { opened = p; };
        tab->_on_node_log();
        QVERIFY(tab->node_logs_thread);
        // A second request while the first runs is refused.
        tab->_on_node_log();
        QVERIFY(seam.boxes.last().text.endsWith("View log is busy.\nAlready working on reading node logs.."));
        // The log dialog can open only once the event loop runs, so the timer does its work during
        // this wait. The cleared thread pointer marks the end of the whole sequence.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->node_logs_thread, 60000);
        QVERIFY2(shown_log.startsWith("Audit Log:\n"), qPrintable(shown_log.left(200)));
        QVERIFY(shown_log.contains("\nCore Log:\n"));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The file must hold exactly the text that the dialog showed, with nothing added or
        // converted.
        QCOMPARE(QString::fromUtf8(saved.readAll()), shown_log);
        QCOMPARE(opened, path);
        QCOMPARE(seam.boxes.last().text, "Cloud node log saved to " + path + "\n\nOpening file.");
        QCOMPARE(seam.dialogs.last().filter, QStringLiteral("Log File (*.log)"));
    }

    // The terminal's programs get the script's path as one argument of its
    // own, whatever characters it holds.
    void terminal_commands_data()
    {
        // The count is the number of programs to run in turn; an unknown platform gives an empty
        // list.
        QTest::addColumn<QString>("platform");
        QTest::addColumn<int>("count");
        QTest::newRow("linux") << "linux" << 2;
        QTest::newRow("mac") << "mac" << 2;
        QTest::newRow("windows") << "windows" << 1;
        QTest::newRow("other") << "beos" << 0;
    }
    void terminal_commands()
    {
        QFETCH(QString, platform);
        QFETCH(int, count);
        // The space, the quote and the semicolons would break the path apart if it were pasted
        // into a shell line, which makes such a mistake visible.
        const QString hostile = QStringLiteral("/tmp/a b/x'; touch /tmp/owned; '.sh");
        const auto commands = CloudTab::_terminal_commands(platform, hostile);
        QCOMPARE(int(commands.size()), count);
        for (const auto& c : commands) {
            QCOMPARE(c.arguments.last(), hostile);
            QCOMPARE(c.arguments.count(hostile), 1);
            // Every argument but the last is searched for a piece of the path, which also finds a
            // partial or quoted copy that count() would miss.
            for (const QString& arg : c.arguments.mid(0, c.arguments.size() - 1))
                QVERIFY(!arg.contains("touch"));
        }
    }

    void terminal_opens_script()
    {
        // The node is stopped and not ready, yet the terminal still opens: this command does not
        // depend on readiness.
        auto node = make_node("term", false, NodeState::STOPPED);
        cloud()->set_node_list({node});
        select(node);
        QTemporaryDir keys;
        const QString key = keys.filePath("key.pem");
        QFile k(key);
        QVERIFY(k.open(QIODevice::WriteOnly));
        k.write("key");
        k.close();
        // The key is stored under the node's uuid before the command runs, so that the connection
        // has certificates to find.
        InstanceFilesManager().save_certificates(node->uuid, "root", "user", key);
        QList<CloudTab::ProcessCommand> ran;
        tab->run_process = [&ran](const QString& p, const QStringList& a, bool d) { ran << CloudTab::ProcessCommand{p, a, d}; };
        tab->_on_ssh();
        QCOMPARE(ran.size(), 2);
        const QString script = ran.last().arguments.last();
        QVERIFY(QFileInfo::exists(script));
        // The script is made executable first, and not detached; the terminal that runs it comes
        // second and is detached.
        QCOMPARE(ran[0], (CloudTab::ProcessCommand{"chmod", {"+x", script}, false}));
        QCOMPARE(ran[1].program, QStringLiteral("gnome-terminal"));
        QVERIFY(ran[1].detached);
        QCOMPARE(status(), QStringLiteral("Opening terminal for node term"));
    }

    void service_pages_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("svc");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("tab_name");
        QTest::addColumn<QString>("tool_tip");
        // The address is compared with {port} still in it: the tab hands the template on and does
        // not fill in a port itself.
        QTest::newRow("notebook") << "notebook" << "jupyter_lab" << "http://127.0.0.1:{port}/lab" << "N notebook"
                                  << "jupyter notebook on N";
        QTest::newRow("mlflow") << "mlflow" << "mlflow" << "http://127.0.0.1:{port}" << "N MLflow" << "MLflow UI on N";
        QTest::newRow("airflow") << "airflow" << "airflow" << "http://127.0.0.1:{port}" << "N Airflow"
                                 << "Airflow UI on N";
    }
    void service_pages()
    {
        QFETCH(QString, action);
        auto node = make_node("N", true);
        cloud()->set_node_list({node});
        select(node);
        QStringList got;
        CloudNodePtr got_node;
        bench->state->signals_->connect_to_on_open_ext_svc_web_page(
            [&](const QString& svc, const QString& url, const CloudNodePtr& n, const QString& name, const QString& tip) {
                got = QStringList{svc, url, name, tip};
                got_node = n;
            },
            bench->win.get());
        tab->_find_action(action)->popup_action->trigger();
        QFETCH(QString, svc);
        QFETCH(QString, url);
        QFETCH(QString, tab_name);
        QFETCH(QString, tool_tip);
        QCOMPARE(got, (QStringList{svc, url, tab_name, tool_tip}));
        QCOMPARE(got_node, node);
        // A node that is not ready is refused.
        node->set_ready(false);
        // Cleared so that a page signal sent for the refused request would show up.
        got.clear();
        NoticeSeam seam;
        tab->_find_action(action)->popup_action->trigger();
        QVERIFY(got.isEmpty());
        QCOMPARE(seam.boxes.size(), 1);
    }

    // Replication replaces files on the target: the user confirms it first.
    void replication_asks_before_overwriting()
    {
        auto source = make_node("src", true);
        auto waiting = make_node("waiting", false);
        auto target = make_node("dst", true);
        cloud()->set_node_list({source, waiting, target});
        select(source);
        NoticeSeam seam;
        // Two answers are queued for one command: the choice of the target, then the reply to the
        // overwrite question.
        seam.answer_dialog(QStringLiteral("dst (i-dst)"));
        seam.answer(QMessageBox::No);
        tab->_on_replicate();
        QCOMPARE(seam.dialogs.size(), 1);
        QCOMPARE(seam.dialogs[0].title, QStringLiteral("Select target cloud node for replication"));
        // Only one of the three nodes is offered: the source cannot be its own target, and
        // "waiting" is not ready.
        QCOMPARE(seam.dialogs[0].items, QStringList{"dst (i-dst)"});
        QCOMPARE(seam.dialogs[0].label, QStringLiteral("Source Cloud Node : src \nTarget Cloud Node : "));
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY(seam.boxes[0].text.contains("overwritten"));
        // With No as the default button, pressing Enter by habit does not overwrite anything.
        QCOMPARE(seam.boxes[0].default_button, QMessageBox::No);
        QVERIFY(bench->state->thread_manager->dynamic_threads().isEmpty());
        QVERIFY(status().isEmpty());

        // Yes starts it and its outcome is reported once.
        seam.answer_dialog(QStringLiteral("dst (i-dst)"));
        seam.answer(QMessageBox::Yes);
        tab->_on_replicate();
        QCOMPARE(status(), QStringLiteral("Replicating ..."));
        // One box remains from the declined attempt, and this run adds the confirmation and the
        // outcome: 1 + 2 = 3.
        QTRY_COMPARE_WITH_TIMEOUT(seam.boxes.size(), 3, 60000);

        // A node that is not running offers the guide instead.
        auto stopped = make_node("stopped", false, NodeState::STOPPED);
        cloud()->set_node_list({stopped, target});
        select(stopped);
        QUrl opened;
        tab->open_url = [&opened](const QUrl& url) { opened = url; };
        seam.answer(QMessageBox::Yes);
        tab->_on_replicate();
        QCOMPARE(seam.boxes.last().title, QStringLiteral("Cloud node is not running"));
        QVERIFY(opened.toString().endsWith("/AWSEC2/latest/UserGuide/ebs-attaching-volume.html"));
    }

    // Start or reboot without a cloud configuration: refused, and the node
    // keeps its readiness and workers.
    void start_or_reboot_without_cloud_configuration_leaves_the_node_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("reboot") << "reboot";
        QTest::newRow("start") << "start";
    }
    void start_or_reboot_without_cloud_configuration_leaves_the_node()
    {
        QFETCH(QString, action);
        auto node = make_node("kept", true);
        // Readiness and the worker list are given values here so that the checks below can notice
        // if a refused command cleared them.
        node->set_worker_id_list({"1"});
        cloud()->set_node_list({node});
        select(node);
        NoticeSeam seam;
        tab->_find_action(action)->popup_action->trigger();
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].kind, NoticeKind::Error);
        QVERIFY(node->ready());
        QCOMPARE(node->worker_id_list(), QStringList{"1"});
        QCOMPARE(nodes_changed, 0);
        QVERIFY(bench->state->thread_manager->dynamic_threads().isEmpty());
    }

    void terminate_asks_and_marks()
    {
        auto node = make_node("gone", true);
        node->set_worker_id_list({"1"});
        cloud()->set_node_list({node});
        select(node);
        NoticeSeam seam;
        seam.answer(QMessageBox::No);
        tab->_on_terminate();
        QCOMPARE(seam.boxes[0].text, QStringLiteral("[ You will lose the data stored on this cloud node ]\n\nName: gone\n"
                                                    "Instance-id: i-gone\n\nWould you like to terminate this cloud node?"));
        QVERIFY(node->ready());
        QCOMPARE(nodes_changed, 0);
        // The state changes on the node itself without a refresh of the rows, so the command has
        // to look at the node's present state. A terminated node counts as not selected and no
        // confirmation is asked.
        node->set_state(NodeState::TERMINATED);
        tab->_on_terminate();
        QCOMPARE(seam.boxes.last().text, QStringLiteral("Cloud node is not selected, please select a node to terminate."));
    }

    // Stop and terminate empty the development instance file below the home
    // folder, whatever the outcome of their thread; a missing file stays missing.
    void stop_and_terminate_empty_the_dev_instance_file()
    {
        QTemporaryDir home;
        const QByteArray old_home = qgetenv("HOME");
        // The file is looked up below HOME, so a temporary folder stands in for the user's own
        // until the old value is put back at the end.
        qputenv("HOME", QFile::encodeName(home.path()));
        const QString dir = QDir(home.path()).filePath(QStringLiteral("lumivorex_dev/scripts"));
        const QString file = QDir(dir).filePath(QStringLiteral("lumivorexnode_instance.txt"));
        QVERIFY(QDir().mkpath(dir));
        auto node = make_node("dev", true);
        cloud()->set_node_list({node});
        NoticeSeam seam;
        // Both commands go through the same steps by member pointer; only terminate asks for
        // confirmation and needs an answer queued.
        for (void (CloudTab::*command)() : {&CloudTab::_on_stop, &CloudTab::_on_terminate}) {
            if (command == &CloudTab::_on_terminate)
                seam.answer(QMessageBox::Yes);
            // Written anew in each round, so a size of 0 afterwards is the work of the command
            // under test and not of the one before.
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("i-0123 node.example\n");
            f.close();
            select(node);
            (tab.get()->*command)();
            QVERIFY(QFileInfo::exists(file));
            // Checked before the jobs are awaited: the file is emptied by the time the command
            // returns, not by its worker.
            QCOMPARE(QFileInfo(file).size(), 0);
            // The worker of this round has to end before the next command acts on the same node.
            QVERIFY(bench->wait_all_jobs(60000));
        }
        QVERIFY(QFile::remove(file));
        // Called directly with the file gone: emptying must not create it, although its folder
        // exists.
        CloudTab::_clean_dev_instance_info();
        QVERIFY(!QFileInfo::exists(file));
        qputenv("HOME", old_home);
    }
};

// Provides main() with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestNodeConsole)
#include "test_node_console.moc"
