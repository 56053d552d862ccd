// The tool-bar node chooser and the shut-down clean-up of node workers, on
// engine node records and the local test node.
#include "FakeMainWin.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/node_common/CloudNodeSelect.h"
#include "lumivorex/node_common/NodeCleanUp.h"
#include "lumivorex/signal_hub/SignalRegistry.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"

#include <QComboBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

using namespace lumivorexcore;

namespace {

// Readiness is set apart from the state, so a node can be RUNNING and still not ready, which is
// the case the chooser and the clean-up must skip. No uuid is given here;
// same_names_told_apart_by_uuid relies on two nodes of one name getting different ones.
CloudNodePtr make_node(const QString& name, bool ready, const QStringList& workers = {})
{
    CloudNode::Args args;
    args.name = name;
    args.instance_id = QStringLiteral("i-") + name;
    args.state = NodeState::RUNNING;
    auto node = std::make_shared<CloudNode>(args);
    node->set_ready(ready);
    node->set_worker_id_list(workers);
    return node;
}

// Restores the process-wide flag on leaving the scope, also after a failed check, so that later
// tests do not get the local test node in their lists.
struct DebugMode {
    explicit DebugMode(bool on) : old(CoreDef::DEBUG) { CoreDef::DEBUG = on; }
    ~DebugMode() { CoreDef::DEBUG = old; }
    bool old;
};

} // namespace

class TestNodeCommon : public QObject {
    Q_OBJECT

    std::unique_ptr<BenchFixture> bench;
    // Declared after the bench, so it would also be destroyed before it if cleanup() had not reset
    // both.
    std::unique_ptr<CloudNodeSelect> chooser;
    // Counts the change signals since the last reset. Tests set it to 0 before the step they
    // measure.
    int changed = 0;
    int create_new = 0;

    std::shared_ptr<CloudManager> cloud() const { return bench->state->cloud_manager; }
    QStringList entries() const
    {
        QStringList out;
        for (int i = 0; i < chooser->cloud_node_combobox->count(); ++i)
            out << chooser->cloud_node_combobox->itemText(i);
        return out;
    }

private slots:
    void initTestCase()
    {
        // Set once before the first test, so that the variable is in place when
        // clean_up_kills_local_workers starts real workers.
        qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
    }

    void init()
    {
        // The bench comes first, as the chooser is built on its window, cloud manager and state.
        // The counters are connected after that, so signals sent while the chooser is being built
        // are not counted.
        bench = std::make_unique<BenchFixture>();
        chooser = std::make_unique<CloudNodeSelect>(bench->win.get(), cloud(), bench->state.get());
        changed = create_new = 0;
        bench->state->signals_->connect_to_on_selected_cloud_node_changed([this] { ++changed; }, chooser.get());
        bench->state->signals_->connect_to_on_create_new_node([this] { ++create_new; }, chooser.get());
    }

    void cleanup()
    {
        // The chooser goes while the window and state it was built on still exist; the reverse
        // order would leave it with dangling pointers.
        chooser.reset();
        bench.reset();
    }

    void chooser_widgets()
    {
        QCOMPARE(chooser->cloud_node_label->text(), QStringLiteral("Cloud Node"));
        QCOMPARE(chooser->findChild<QComboBox*>("cloud_node_combobox"), chooser->cloud_node_combobox);
        // Even the two marker entries are absent until the first refresh.
        QCOMPARE(chooser->cloud_node_combobox->count(), 0);
        QCOMPARE(chooser->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(changed, 0);
    }

    // The outcome table of a refresh: entries, current node, stored node and
    // the number of change signals.
    void refresh_keeps_or_takes_next()
    {
        // C is not ready and must not be listed. The signal counts below follow one pattern: a
        // refresh that moves to another node signals twice, while one that keeps its node, or
        // finds none, signals once.
        auto a = make_node("A", true), b = make_node("B", true), c = make_node("C", false);
        cloud()->set_node_list({a, b, c});
        chooser->refresh_cloud_nodes();
        QCOMPARE(entries(), (QStringList{"Please select", "Create New", "A", "B"}));
        QCOMPARE(chooser->cloud_node_combobox->currentText(), QStringLiteral("A"));
        QCOMPARE(bench->state->current_ready_node(), a);
        QCOMPARE(changed, 2);

        // A is still ready, B now listed first: A stays, one signal.
        changed = 0;
        // The order is reversed so that keeping A differs from simply taking the first ready node,
        // which would now be B.
        cloud()->set_node_list({b, a});
        chooser->refresh_cloud_nodes();
        QCOMPARE(chooser->cloud_node_combobox->currentText(), QStringLiteral("A"));
        QCOMPARE(bench->state->current_ready_node(), a);
        QCOMPARE(changed, 1);

        // A no longer ready: B is taken.
        changed = 0;
        // Only the flag of the node changes and the list is not set again, so the refresh has to
        // read readiness afresh from the nodes.
        a->set_ready(false);
        chooser->refresh_cloud_nodes();
        QCOMPARE(entries(), (QStringList{"Please select", "Create New", "B"}));
        QCOMPARE(chooser->cloud_node_combobox->currentText(), QStringLiteral("B"));
        QCOMPARE(bench->state->current_ready_node(), b);
        QCOMPARE(changed, 2);

        // No ready node left: the markers only, nothing stored.
        changed = 0;
        b->set_ready(false);
        chooser->refresh_cloud_nodes();
        QCOMPARE(entries(), (QStringList{"Please select", "Create New"}));
        QCOMPARE(chooser->cloud_node_combobox->currentIndex(), 0);
        QCOMPARE(changed, 1);
        // The stored node must be cleared too, or the rest of the program would go on using B,
        // which is no longer ready.
        QVERIFY(!bench->state->current_ready_node());
    }

    void user_picks()
    {
        auto a = make_node("A", true), b = make_node("B", true);
        cloud()->set_node_list({a, b});
        chooser->refresh_cloud_nodes();
        changed = 0;
        // Indexes 0 and 1 are the markers, so A is at 2 and B at 3.
        chooser->cloud_node_combobox->setCurrentIndex(3);
        QCOMPARE(bench->state->current_ready_node(), b);
        QCOMPARE(changed, 1);

        changed = 0;
        // Picking "Create New" sends its own signal and no change signal. The stored node stays B
        // although the combo no longer shows it, so the two may differ until the next refresh.
        chooser->cloud_node_combobox->setCurrentIndex(1);
        QCOMPARE(create_new, 1);
        QCOMPARE(changed, 0);
        QCOMPARE(chooser->cloud_node_combobox->currentText(), QStringLiteral("Create New"));
        QCOMPARE(bench->state->current_ready_node(), b);

        // After "Create New" the next refresh takes the engine's node in line.
        chooser->refresh_cloud_nodes();
        // A is taken and not B, though B was still stored: what the combo shows decides whether a
        // node is kept, and a marker is no node.
        QCOMPARE(chooser->cloud_node_combobox->currentText(), QStringLiteral("A"));

        changed = 0;
        // "Please select" is inert as well: no signal is sent and the stored node stays A.
        chooser->cloud_node_combobox->setCurrentIndex(0);
        QCOMPARE(changed, 0);
        QCOMPARE(bench->state->current_ready_node(), a);
    }

    void same_names_told_apart_by_uuid()
    {
        auto a1 = make_node("twin", true), a2 = make_node("twin", true);
        cloud()->set_node_list({a1, a2});
        chooser->refresh_cloud_nodes();
        QCOMPARE(entries().count(QStringLiteral("twin")), 2);
        // Index 3 is the second twin. A lookup by name would find a1 first and fail the next
        // check.
        chooser->cloud_node_combobox->setCurrentIndex(3);
        QCOMPARE(bench->state->current_ready_node(), a2);
    }

    // Debug mode lists one local test node, after the other nodes, however
    // often the chooser is refreshed.
    void debug_mode_local_node_once()
    {
        DebugMode debug(true);
        auto a = make_node("A", true);
        cloud()->set_node_list({a});
        // A single refresh would not show a duplicate; three would leave three local nodes if the
        // chooser did not check for an existing one.
        for (int i = 0; i < 3; ++i)
            chooser->refresh_cloud_nodes();
        int local_nodes = 0;
        for (const CloudNodePtr& node : cloud()->node_list())
            local_nodes += node->is_local() ? 1 : 0;
        QCOMPARE(local_nodes, 1);
        // Two markers, A and the local node make four entries, so the local node is at index 3.
        QCOMPARE(chooser->cloud_node_combobox->count(), 4);
        const CloudNodePtr local = cloud()->node_list().last();
        QVERIFY(local->ready());
        QCOMPARE(chooser->cloud_node_combobox->itemText(3), local->name);
        // The item data carries the uuid, which is what lets equal names be told apart.
        QCOMPARE(chooser->cloud_node_combobox->itemData(3).toString(), local->uuid);
    }

    // -----------------------------------------------------------------------
    // Clean-up at shut-down

    void clean_up_skips_and_reports()
    {
        // One node per case: alpha is refused, idle has no workers, busy has one but is not ready,
        // bad throws, and last succeeds. As last comes after both failures, it also shows that a
        // failure does not stop the loop.
        auto alpha = make_node("alpha", true, {"1", "2", "3"});
        auto idle = make_node("idle", true);
        auto busy = make_node("busy", false, {"7"});
        auto bad = make_node("bad", true, {"4"});
        auto last = make_node("last", true, {"5"});
        cloud()->set_node_list({alpha, idle, busy, bad, last});
        QList<QPair<QString, QStringList>> calls;
        // The passed function stands in for the real kill. It can record into a local by reference
        // because it returns at once, well within the time-out; in clean_up_has_a_time_out the
        // kill outlives the call and has to share ownership of its data.
        NodeCleanUp clean_up(cloud(), NodeCleanUp::DEFAULT_TIME_OUT,
                             [&calls](const CloudNodePtr& node, const QStringList& ids) {
                                 calls << qMakePair(node->name, ids);
                                 if (node->name == "alpha")
                                     return OPResult::make_error(QStringLiteral("refused"));
                                 if (node->name == "bad")
                                     throw std::runtime_error("connection broke");
                                 return OPResult::make_success(QString());
                             });
        LogCapture log;
        clean_up.clean_up_workers();
        QCOMPARE(calls.size(), 3);
        QCOMPARE(calls[0], qMakePair(QStringLiteral("alpha"), QStringList{"1", "2", "3"}));
        QCOMPARE(calls[1].first, QStringLiteral("bad"));
        QCOMPARE(calls[2].first, QStringLiteral("last"));
        const QStringList records = log.records();
        QVERIFY(records.contains("debug: Killing 3 workers of alpha"));
        QVERIFY(records.contains("info: Could not kill workers of alpha. Consider resetting cloud node"));
        // The text of the exception is part of this record, so it is matched by its start and by
        // the message instead of as a whole.
        QVERIFY(std::any_of(records.begin(), records.end(), [](const QString& r) {
            return r.startsWith("info: Could not kill workers of bad. Consider resetting cloud node") &&
                   r.contains("connection broke");
        }));
        // The full stop after "last" matters: the failure message has "of last." while the debug
        // line about killing its worker ends without one and is allowed.
        QVERIFY(!log.text().contains("of idle") && !log.text().contains("of busy") && !log.text().contains("of last."));
        // The flags and lists stay as they were.
        QVERIFY(alpha->ready() && !busy->ready());
        // The refused workers stay on the list, as the clean-up itself does not touch it.
        QCOMPARE(alpha->worker_id_list(), (QStringList{"1", "2", "3"}));
    }

    // A node that never answers does not hold up the quit: the clean-up ends
    // at its time-out and says which nodes it could not clean. Without the
    // time-out this test would wait for ever on the first node.
    void clean_up_has_a_time_out()
    {
        auto silent = make_node("silent", true, {"1"});
        auto later = make_node("later", true, {"2"});
        cloud()->set_node_list({silent, later});
        // The blocked kill is still running when clean_up_workers returns. Gate, flag and counter
        // are therefore held by shared pointers that the function copies, so they live as long as
        // their last user.
        auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto released = std::make_shared<std::atomic<bool>>(false);
        auto kills = std::make_shared<std::atomic<int>>(0);
        NodeCleanUp clean_up(cloud(), std::chrono::milliseconds(300),
                             [gate, released, kills](const CloudNodePtr&, const QStringList&) {
                                 ++*kills;
                                 std::unique_lock<std::mutex> lock(gate->first);
                                 // The predicate covers spurious wake-ups, and also a release that
                                 // comes before the wait begins.
                                 gate->second.wait(lock, [&] { return released->load(); });
                                 return OPResult::make_success(QString());
                             });
        LogCapture log;
        clean_up.clean_up_workers();
        // Only the first node was tried. The second was never reached, yet it must be reported as
        // well, because its workers were not ended either.
        QCOMPARE(kills->load(), 1);
        QVERIFY(log.text().contains("Could not kill workers of silent. Consider resetting cloud node"));
        QVERIFY(log.text().contains("Could not kill workers of later. Consider resetting cloud node"));
        {
            // The flag is set under the mutex of the waiter. Otherwise the change and the notify
            // could fall between its test of the flag and its going to sleep, and it would never
            // wake.
            std::lock_guard<std::mutex> lock(gate->first);
            released->store(true);
        }
        gate->second.notify_all();
    }

    // The workers of a ready local test node are really ended.
    void clean_up_kills_local_workers()
    {
        // Declared first and so removed last, after the API manager and the node that may still
        // use the folder.
        QTemporaryDir home;
        qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(home.path()));
        auto node = std::make_shared<LocalTestCloudNode>();
        // Without this the clean-up would skip the node and the workers would stay.
        node->set_ready(true);
        cloud()->set_node_list({node});
        APIManager api(cloud());
        CreateWorkerResult w1 = api.create_worker(node);
        CreateWorkerResult w2 = api.create_worker(node);
        QVERIFY2(w1.op_result.success && w2.op_result.success, qPrintable(w1.op_result.msgs()));
        // Creating a worker enters it in the node's list, which is what the clean-up reads to know
        // whom to end.
        QCOMPARE(node->worker_id_list().size(), 2);
        NodeCleanUp(cloud()).clean_up_workers();
        QVERIFY(node->worker_id_list().isEmpty());
        // The killed worker no longer answers.
        QVERIFY(!api.get_op_result(GetWSStateRequest(), w1.webs_client).success);
    }
};

QTEST_MAIN(TestNodeCommon)
#include "test_node_common.moc"
