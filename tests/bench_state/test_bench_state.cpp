/*
 * Checks the state object behind a main window and the registry that tracks, starts and stops its
 * threads. Each test builds its own fixture or registry and drives it with small threads that
 * either obey a stop request or ignore it for a known time. Finish callbacks and self-deletion
 * arrive through the GUI thread's event loop, so the tests choose between a plain wait, which
 * delivers nothing, and the QTRY macros or qWait, which do. Elapsed-time limits tell apart a
 * thread that stopped when asked, one that was waited out and one that was left running.
 */
#include "FakeMainWin.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/settings_center/AppConfigCenter.h"
#include "lumivorex/signal_hub/SignalRegistry.h"

#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/log/LogManager.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <functional>

using namespace lumivorexcore;

namespace {

// Runs the given work in its own thread.
class WorkThread : public QThread {
public:
    // The work receives the thread itself, so it can poll for interruption or register itself
    // without capturing a pointer that is still being built.
    explicit WorkThread(std::function<void(WorkThread*)> work, QObject* parent = nullptr)
        : QThread(parent), _work(std::move(work))
    {
    }
    using QThread::isInterruptionRequested;

protected:
    // No event loop runs here, so quit() cannot end this thread; it ends only when the work
    // returns.
    void run() override { _work(this); }

private:
    std::function<void(WorkThread*)> _work;
};

// Stops as soon as it is asked to.
std::function<void(WorkThread*)> cooperative()
{
    // Polls every 5 ms, so a stop request is normally seen within a few milliseconds, far below
    // the time limits used in the tests.
    return [](WorkThread* t) {
        while (!t->isInterruptionRequested())
            QThread::msleep(5);
    };
}

// Ignores every request to stop for the given time.
std::function<void(WorkThread*)> deaf_for(unsigned long msecs)
{
    // One uninterrupted sleep: a request made meanwhile is not looked at, and the thread still
    // ends by itself once the time is over.
    return [msecs](WorkThread*) { QThread::msleep(msecs); };
}

// Makes the finish handler callable, so a test can pass it ids that no started thread has.
class TestableThreadManager : public ThreadManager {
public:
    using ThreadManager::_thread_finished;
};

// The node's state is RUNNING, yet it does not count as ready until set_ready(true) is called; the
// ready-node tests depend on that difference.
CloudNodePtr make_node(const QString& name)
{
    return std::make_shared<CloudNode>(CloudNode::Args{name, "i-" + name, "", "", {}, NodeState::RUNNING, {}, {}, {}});
}

} // namespace

// Qt Test runs the private slots in the order declared here. kill_thread_data is not a test of its
// own but supplies the rows for kill_thread.
class TestBenchState : public QObject {
    Q_OBJECT
private slots:
    void construction_defaults();
    void tunnel_manager_keeps_theme_of_start();
    void current_ready_node_shows_only_ready_nodes();
    void current_ready_node_across_threads();
    void active_wsm_list_asks_tab_manager_at_call_time();

    void register_and_unregister();
    void registration_from_many_threads();
    void dynamic_thread_callback_runs_after_start_returns();
    void dynamic_thread_callback_can_start_another();
    void dynamic_thread_without_callback_leaves_list();
    void dynamic_thread_destroyed_before_callback();
    void thread_finished_without_or_with_unknown_id();
    void kill_thread_data();
    void kill_thread();
    void kill_thread_leaves_deaf_thread_running_and_owner_free();
    void kill_running_threads_with_nothing_running();
    void kill_running_threads_stops_cooperative_threads_first();
    void kill_running_threads_waits_for_a_slow_worker_to_end();
    void shut_down_wait_names_what_it_waits_for_and_ends();
};

void TestBenchState::construction_defaults()
{
    // Must come before the fixture: the messages checked at the end come from work that the
    // state's construction starts.
    LogCapture log;
    BenchFixture f;
    AppState& s = *f.state;
    QCOMPARE(s.main_frame, static_cast<QMainWindow*>(f.win.get()));
    QCOMPARE(s.toolbar, f.win->toolbar);
    QCOMPARE(s.menubar, f.win->menubar);
    QCOMPARE(s.statusbar, f.win->statusbar);
    // The link goes both ways: the state holds the window's status bar, and the status bar points
    // back to the state.
    QCOMPARE(f.win->statusbar->bench_state, &s);
    QCOMPARE(s.tab_holder, f.win->tab_holder);
    QCOMPARE(s.is_dark_mode, false);
    QVERIFY(!s.shift_pressed);
    QVERIFY(!s.ctl_pressed);
    QCOMPARE(s.last_used_folder, QDir::homePath());
    QCOMPARE(s.icons, &icons_glbl);
    QVERIFY(!s.current_ready_node());
    QCOMPARE(s.active_tab_id, -1);
    QVERIFY(!s.active_conn_explorer);
    QVERIFY(!s.get_explorer_selected_key);
    QVERIFY(s.signals_);
    QVERIFY(s.thread_manager);
    QVERIFY(s.thread_manager->running_threads().isEmpty());
    QVERIFY(s.cloud_manager);
    QCOMPARE(s.cloud_manager->sdk_interaction.get(), static_cast<SdkInteraction*>(f.sdk.get()));
    QVERIFY(s.settings_center);
    // Both managers must hold the same configuration object, not two equal ones, so that a change
    // made through one is seen by the other.
    QCOMPARE(s.settings_center->cloud_conf_manager, s.cloud_manager->cloud_conf_manager);
    // The first configuration pass was started and runs on its own.
    QTRY_VERIFY2(log.text().contains("debug: Starting to configure..."), qPrintable(log.text()));
    QTRY_VERIFY(log.text().contains("Configuring instance profile settings"));
}

void TestBenchState::tunnel_manager_keeps_theme_of_start()
{
    BenchFixture dark(true);
    QVERIFY(dark.state->is_dark_mode);
    QVERIFY(dark.state->tcp_tunnel_manager->is_dark_mode);
    // Only the state's flag changes here; the tunnel manager took its value at construction and
    // must not follow.
    dark.state->is_dark_mode = false;
    QVERIFY(dark.state->tcp_tunnel_manager->is_dark_mode);
    BenchFixture light(false);
    QVERIFY(!light.state->tcp_tunnel_manager->is_dark_mode);
}

void TestBenchState::current_ready_node_shows_only_ready_nodes()
{
    BenchFixture f;
    AppState& s = *f.state;
    const CloudNodePtr node = make_node("a");
    // Setting and reading are separate: the setter stores a node that is not ready, and the getter
    // checks readiness at each read. That is why the same node appears and disappears below
    // without being set again.
    s.set_current_ready_node(node);
    QVERIFY(!s.current_ready_node()); // stored, not ready
    node->set_ready(true);
    QCOMPARE(s.current_ready_node(), node); // no new set needed
    s.set_current_ready_node(node);
    QCOMPARE(s.current_ready_node(), node);
    node->set_ready(false);
    QVERIFY(!s.current_ready_node());
    node->set_ready(true);
    QCOMPARE(s.current_ready_node(), node); // the stored node was kept
    s.set_current_ready_node(nullptr);
    QVERIFY(!s.current_ready_node());
    const CloudNodePtr other = make_node("b");
    other->set_ready(true);
    s.set_current_ready_node(other);
    QCOMPARE(s.current_ready_node(), other);
}

// Four readers race with one writer on the shared node pointer. A read may give null, a or b; any
// other value would mean a torn or stale pointer.
void TestBenchState::current_ready_node_across_threads()
{
    BenchFixture f;
    AppState& s = *f.state;
    const CloudNodePtr a = make_node("a"), b = make_node("b");
    a->set_ready(true);
    b->set_ready(true);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, reads{0};
    std::vector<std::unique_ptr<WorkThread>> readers;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(std::make_unique<WorkThread>([&](WorkThread*) {
            while (!stop) {
                const CloudNodePtr n = s.current_ready_node();
                if (n && n != a && n != b)
                    ++wrong;
                ++reads;
            }
        }));
        readers.back()->start();
    }
    // Cycles through the three legal values: i = 0 clears the node, 1 sets a, 2 sets b, 3 clears
    // it again. The last pass, i = 19999, leaves a in place.
    for (int i = 0; i < 20000; ++i)
        s.set_current_ready_node(i % 3 == 0 ? nullptr : (i % 3 == 1 ? a : b));
    // The writer may finish before the readers have got going, so the test insists on a fair
    // number of reads before it stops them.
    QTRY_VERIFY(reads.load() > 1000);
    stop = true;
    // The readers capture this function's locals by reference, so they have to end before it
    // returns.
    for (auto& t : readers)
        QVERIFY(t->wait(5000));
    QCOMPARE(wrong.load(), 0);
}

void TestBenchState::active_wsm_list_asks_tab_manager_at_call_time()
{
    BenchFixture f;
    // The window has no tab manager yet, and asking must throw rather than return an empty list.
    QVERIFY_EXCEPTION_THROWN(f.state->get_active_wsm_list(), LVXException);
    FakeTabManager deck;
    f.win->tab_deck = &deck;
    QVERIFY(f.state->get_active_wsm_list().empty());
    // Two handles that are only compared, never used.
    static int first_tag = 0, second_tag = 0;
    // The handle holds the address of an int under another type. The empty deleter keeps
    // shared_ptr from deleting that static variable, and nothing may dereference the pointer.
    const auto handle = [](int* tag) {
        return std::shared_ptr<WorksheetManager>(reinterpret_cast<WorksheetManager*>(tag), [](WorksheetManager*) {});
    };
    deck.wsm_list = {handle(&first_tag), handle(&second_tag)};
    const auto list = f.state->get_active_wsm_list();
    QCOMPARE(int(list.size()), 2);
    QCOMPARE(list[0], deck.wsm_list[0]);
    QCOMPARE(list[1], deck.wsm_list[1]);
    // One call for the empty list and one for the two entries: the list is not cached, and the
    // attempt that threw never reached this deck.
    QCOMPARE(deck.calls, 2);
}

void TestBenchState::register_and_unregister()
{
    ThreadManager registry;
    // These threads are never started; registration works on the pointers alone, and an idle
    // QThread may be destroyed on the stack.
    WorkThread a(cooperative()), b(cooperative());
    registry.unregister_thread(&a); // not there: nothing happens
    registry.register_thread(&a);
    registry.register_thread(&b);
    registry.register_thread(&a);
    QCOMPARE(registry.running_threads(), (QList<QThread*>{&a, &b, &a}));
    // Duplicates are kept, and one call removes only the first match: a, b, a becomes b, a. A
    // thread registered twice therefore needs two calls to leave the list.
    registry.unregister_thread(&a);
    QCOMPARE(registry.running_threads(), (QList<QThread*>{&b, &a}));
    registry.unregister_thread(nullptr);
    QCOMPARE(registry.running_threads().size(), 2);
    {
        // Destroyed at the end of this block while still registered, which leaves an entry behind
        // with no thread.
        WorkThread gone(cooperative());
        registry.register_thread(&gone);
        QCOMPARE(registry.running_threads().size(), 3);
    }
    // An entry whose thread was destroyed is never handed out.
    QCOMPARE(registry.running_threads(), (QList<QThread*>{&b, &a}));
    registry.kill_running_threads(); // skips it too; nothing runs
}

// Workers append while the GUI thread reads and removes, so the list needs its own locking. Every
// registration has to be matched by exactly one removal.
void TestBenchState::registration_from_many_threads()
{
    ThreadManager registry;
    constexpr int kThreads = 8, kRounds = 300;
    std::vector<std::unique_ptr<WorkThread>> workers;
    std::atomic<int> left{kThreads};
    for (int i = 0; i < kThreads; ++i) {
        workers.push_back(std::make_unique<WorkThread>([&](WorkThread* self) {
            for (int r = 0; r < kRounds; ++r)
                registry.register_thread(self);
            // Counted down only after the worker's last registration, so zero means that nothing
            // more will be added.
            --left;
        }));
    }
    for (auto& w : workers)
        w->start();
    // The GUI thread removes while the workers add.
    int removed = 0;
    // The order of the two conditions matters: once left has been read as 0, an empty list is
    // final. Checked the other way round, a worker could add its last entries between the two
    // reads and the loop would end too early.
    while (left > 0 || !registry.running_threads().isEmpty()) {
        for (auto& w : workers)
            if (registry.running_threads().contains(w.get())) {
                // Takes out one entry per worker and pass, though the same worker may be listed
                // many times; 8 workers with 300 rounds each need 2400 removals.
                registry.unregister_thread(w.get());
                ++removed;
            }
    }
    for (auto& w : workers)
        QVERIFY(w->wait(5000));
    QCOMPARE(removed, kThreads * kRounds); // no registration was lost
}

void TestBenchState::dynamic_thread_callback_runs_after_start_returns()
{
    ThreadManager registry;
    auto* t = new WorkThread([](WorkThread*) {}, this);
    QThread* received = nullptr;
    bool listed_at_callback = true;
    int calls = 0;
    // The callback looks at the list from inside, to show that the entry is removed before the
    // callback is called.
    registry.start_dynamic_thread(t, [&](QThread* finished) {
        ++calls;
        received = finished;
        listed_at_callback = registry.dynamic_threads().contains(finished);
    });
    // Blocks without running the event loop, so the thread has ended but its finish handling is
    // still queued. The next two checks need exactly this moment.
    QVERIFY(t->wait(5000));
    QCOMPARE(registry.dynamic_threads(), QList<QThread*>{t}); // in the list until its finish handling
    QCOMPARE(calls, 0);                                       // never inside the call, even for a thread done at once
    QTRY_COMPARE(calls, 1);
    QCOMPARE(received, static_cast<QThread*>(t));
    QVERIFY(!listed_at_callback);
    QVERIFY(registry.dynamic_threads().isEmpty());
    // Gives a second, unwanted delivery time to arrive before the count is checked again.
    QTest::qWait(50);
    QCOMPARE(calls, 1);
    delete t;
}

void TestBenchState::dynamic_thread_callback_can_start_another()
{
    ThreadManager registry;
    auto* first = new WorkThread(deaf_for(20), this);
    auto* second = new WorkThread(deaf_for(20), this);
    QList<QThread*> order;
    registry.start_dynamic_thread(first, [&](QThread* t) {
        order << t;
        // Starts a thread while the registry is still handling the first one's end, so the list
        // must stand being changed from inside a callback.
        registry.start_dynamic_thread(second, [&](QThread* t2) { order << t2; });
    });
    QTRY_COMPARE(order.size(), 2);
    QCOMPARE(order, (QList<QThread*>{first, second}));
    QVERIFY(registry.dynamic_threads().isEmpty());
}

void TestBenchState::dynamic_thread_without_callback_leaves_list()
{
    ThreadManager registry;
    auto* t = new WorkThread(deaf_for(10), this);
    // A null callback is allowed; the entry must still be removed when the thread ends.
    registry.start_dynamic_thread(t, nullptr);
    QCOMPARE(registry.dynamic_threads(), QList<QThread*>{t});
    QTRY_VERIFY(registry.dynamic_threads().isEmpty());
}

void TestBenchState::dynamic_thread_destroyed_before_callback()
{
    ThreadManager registry;
    // Has no parent because the test deletes it itself.
    auto* t = new WorkThread([](WorkThread*) {});
    int calls = 0;
    registry.start_dynamic_thread(t, [&](QThread*) { ++calls; });
    // The thread must have ended before it is deleted, since Qt aborts the process when a running
    // QThread is destroyed. No events are handled here, so the callback is still pending.
    QVERIFY(t->wait(5000));
    delete t; // before the finish handling reached the event loop
    // Runs the event loop so that a leftover delivery would show up as a call with a dangling
    // pointer.
    QTest::qWait(50);
    QCOMPARE(calls, 0);
    QVERIFY(registry.dynamic_threads().isEmpty());
}

void TestBenchState::thread_finished_without_or_with_unknown_id()
{
    TestableThreadManager registry;
    auto* a = new WorkThread(cooperative(), this);
    auto* b = new WorkThread(cooperative(), this);
    int calls = 0;
    registry.start_dynamic_thread(a, [&](QThread*) { ++calls; });
    registry.start_dynamic_thread(b, [&](QThread*) { ++calls; });
    {
        // Each capture covers one block, so the records compared hold only the messages of that
        // block's calls.
        LogCapture log;
        // A missing id and an id of 0 are treated alike: one debug message each, and no entry
        // touched.
        registry._thread_finished();
        registry._thread_finished(0);
        QCOMPARE(log.records(), (QStringList{"debug: thread_id cannot be located in tab._thread_finished()",
                                             "debug: thread_id cannot be located in tab._thread_finished()"}));
    }
    {
        LogCapture log;
        // An id that is not zero but belongs to no listed thread is ignored without a message.
        registry._thread_finished(quintptr(0x1234));
        QVERIFY(log.records().isEmpty());
    }
    QCOMPARE(registry.dynamic_threads(), (QList<QThread*>{a, b}));
    QCOMPARE(calls, 0);
    // Both threads now end in the normal way, and each callback still runs once: the bad ids above
    // did not disturb the bookkeeping.
    a->requestInterruption();
    b->requestInterruption();
    QTRY_COMPARE(calls, 2);
}

// One row for each state a thread can be in when it is killed; "none" leaves the pointer null.
void TestBenchState::kill_thread_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("no thread") << "none";
    QTest::newRow("already ended") << "ended";
    QTest::newRow("cooperative worker") << "cooperative";
    QTest::newRow("event loop thread") << "event_loop";
}

void TestBenchState::kill_thread()
{
    QFETCH(QString, kind);
    ThreadManager registry;
    QObject owner;
    QThread* t = nullptr;
    if (kind == "ended") {
        t = new WorkThread([](WorkThread*) {}, &owner);
        t->start();
        QVERIFY(t->wait(5000));
    } else if (kind == "cooperative") {
        t = new WorkThread(cooperative(), &owner);
        t->start();
    } else if (kind == "event_loop") {
        // A plain QThread sits in its event loop and never looks at the interruption flag, so it
        // ends only if kill_thread also calls for the loop to quit.
        t = new QThread(&owner); // runs its event loop until quit
        t->start();
    }
    if (t)
        registry.register_thread(t);
    // Puts a null entry in the list for every row, so kill_thread has to cope with one whichever
    // thread it is given.
    registry.register_thread(nullptr);
    QElapsedTimer clock;
    clock.start();
    registry.kill_thread(t);
    QVERIFY(clock.elapsed() < 1000);
    if (t) {
        QVERIFY(!t->isRunning());
        QCOMPARE(t->parent(), &owner); // stopped in time: nothing handed over
        QVERIFY(!registry.running_threads().contains(t));
    }
}

// A thread that does not stop in time is neither terminated nor waited for to the end. It is cut
// loose from its owner and deletes itself later.
void TestBenchState::kill_thread_leaves_deaf_thread_running_and_owner_free()
{
    ThreadManager registry;
    auto* owner = new QObject;
    auto* t = new WorkThread(deaf_for(400), owner);
    QPointer<QThread> watch(t);
    int finished_seen = 0;
    connect(t, &QThread::finished, this, [&] { ++finished_seen; });
    t->start();
    registry.register_thread(t);
    QElapsedTimer clock;
    clock.start();
    registry.kill_thread(t);
    // The limit lies below the thread's 400 ms sleep, so waiting for its end would fail here.
    QVERIFY(clock.elapsed() < 350); // waited about 100 ms, not until the end
    QVERIFY(registry.running_threads().isEmpty());
    // Not terminated: it runs on, no longer owned by its creator.
    QVERIFY(t->isRunning());
    QVERIFY(!t->parent());
    // Deleting a QObject deletes its children; had the thread kept its parent, this would destroy
    // it while running and abort the process.
    delete owner; // the owner may go away while the thread still runs
    // The self-deletion needs the event loop, which this macro runs while it polls; the QPointer
    // turns null once the object is gone.
    QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), 5000); // it deletes itself once done
    QCOMPARE(finished_seen, 1);                      // it ended normally
}

void TestBenchState::kill_running_threads_with_nothing_running()
{
    ThreadManager registry;
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    // With empty lists there is nothing to wait for, so the call logs its one line and returns at
    // once.
    registry.kill_running_threads();
    QCOMPARE(log.records(), QStringList{"debug: Killing active threads"});
    QVERIFY(clock.elapsed() < 100);
}

void TestBenchState::kill_running_threads_stops_cooperative_threads_first()
{
    ThreadManager registry;
    // A worker that registers itself, as every worker does, and was started as
    // a dynamic thread: it stands in both lists.
    auto* both = new WorkThread(
        [&registry](WorkThread* self) {
            // Registers from inside the running thread, so the entry appears some time after the
            // start, not with it.
            registry.register_thread(self);
            while (!self->isInterruptionRequested())
                QThread::msleep(5);
        },
        this);
    registry.start_dynamic_thread(both, nullptr);
    auto* loop = new QThread(this);
    loop->start();
    registry.register_thread(loop);
    // Waits for the worker's own registration; killing earlier could miss the entry and test one
    // list only.
    QTRY_COMPARE(registry.running_threads().size(), 2);

    QElapsedTimer clock;
    clock.start();
    // Has to reach both kinds of thread, the worker that polls for interruption and the one that
    // must be told to quit its loop, and must cope with a thread that stands in both lists.
    registry.kill_running_threads();
    QVERIFY2(clock.elapsed() < 900, "cooperative threads were waited out or terminated");
    QVERIFY(!both->isRunning());
    QVERIFY(!loop->isRunning());
    // The lists keep their entries at quit.
    QCOMPARE(registry.running_threads().size(), 2);
    QCOMPARE(registry.dynamic_threads(), QList<QThread*>{both});
}

void TestBenchState::kill_running_threads_waits_for_a_slow_worker_to_end()
{
    ThreadManager registry;
    // Set only after the long sleep, so it stays false if the thread is cut off before its end.
    std::atomic<bool> done{false};
    // Like every worker's run: one long call that does not look at the
    // request to stop, inside a catch-all. Terminating it would abort the
    // process ("exception not rethrown").
    auto* slow = new WorkThread(
        [&](WorkThread*) {
            try {
                QThread::msleep(1500);
                done = true;
            } catch (...) {
            }
        },
        this);
    slow->start();
    registry.register_thread(slow);
    auto* fine = new WorkThread(cooperative(), this);
    fine->start();
    registry.register_thread(fine);
    QElapsedTimer clock;
    clock.start();
    registry.kill_running_threads();
    // The sleep lasts 1500 ms, so a return before 1000 ms would mean that the slow thread was
    // given up.
    QVERIFY(clock.elapsed() >= 1000);
    QVERIFY(!slow->isRunning());
    QVERIFY(!fine->isRunning());
    QVERIFY(done); // it ran to its end
}

// A thread that never looks at the request to stop (a call hung on a node,
// say) holds the shut-down only for the bound: the wait names it on screen,
// then leaves it running, detached from its owner, to delete itself when it
// ends.
void TestBenchState::shut_down_wait_names_what_it_waits_for_and_ends()
{
    // Starts with no permits, so acquire() blocks until the test releases one; the thread's end is
    // in the test's hands and not a matter of timing.
    QSemaphore release;
    auto* owner = new QObject(this);
    auto* hung = new WorkThread([&release](WorkThread*) { release.acquire(); }, owner);
    hung->setObjectName(QStringLiteral("hung download"));
    auto* fine = new WorkThread(cooperative(), owner);
    hung->start();
    fine->start();
    // Only this thread is asked to stop. A request to the other would change nothing, as it is
    // blocked in acquire().
    fine->requestInterruption();
    QPointer<QThread> watch(hung);

    // What the notice window said when it was shown.
    struct NoticeWatch : QObject {
        QStringList shown;
        // Notes the label's text at the moment it is shown, since the notice may be gone by the
        // time the wait returns. Returning false lets every event go on to its receiver.
        bool eventFilter(QObject* o, QEvent* e) override
        {
            if (e->type() == QEvent::Show && o->objectName() == QLatin1String("thread_wait_notice"))
                if (auto* label = qobject_cast<QLabel*>(o))
                    shown << label->text();
            return false;
        }
    } notices;
    qApp->installEventFilter(&notices);
    LogCapture log;
    // The bound is 300 ms for a thread that cannot end before the release below, so the call has
    // to come back with that thread in its result. The one that ended is left out.
    const QList<QThread*> left =
        ThreadManager::wait_until_ended({QPointer<QThread>(hung), QPointer<QThread>(fine)}, 300,
                                        log_manager_glbl().get_logger());
    // The filter is a local object, so it is taken off as soon as the wait is over.
    qApp->removeEventFilter(&notices);

    QCOMPARE(left, QList<QThread*>{hung});
    QVERIFY(hung->isRunning());
    QVERIFY(!fine->isRunning());
    QCOMPARE(hung->parent(), nullptr);
    // Exactly one notice for the whole wait, not one for each thread or each round of polling.
    QCOMPARE(notices.shown.size(), 1);
    QVERIFY2(notices.shown[0].contains(QStringLiteral("hung download")), qPrintable(notices.shown[0]));
    QVERIFY(log.text().contains(QStringLiteral("hung download")));
    delete owner; // the owner goes away while the thread still runs
    // Comes after the owner's deletion, so the thread is certain to be still running when its
    // former owner goes away.
    release.release();
    QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), 5000); // it deletes itself once done
}

// Supplies main() with the application object that the event loop and the widgets need. The moc
// file is included below because the test class, with its Q_OBJECT, is declared in a source file
// and not in a header.
QTEST_MAIN(TestBenchState)
#include "test_bench_state.moc"
