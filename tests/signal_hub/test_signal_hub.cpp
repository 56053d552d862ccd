/*
 * Checks that SignalRegistry carries its signals from the emit operations to the connected
 * handlers, both within a thread and from another one. A table built once pairs a connect member,
 * an emit call and the expected payload as text; the meta-object check and the delivery check both
 * read it, so its first part must keep the order of declaration. The other tests use a registry of
 * their own for handler order, nesting, record lifetime and failures. What handlers throw is
 * collected by a hook that init() installs and cleanup() removes.
 */
#include <QtTest/QtTest>

#include <memory>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "lumivorex/signal_hub/SignalRegistry.h"

using namespace lumivorexcore;

namespace {

// The records are opaque here: a handle is a distinct address owned by its own
// control block, which is all the registry may rely on.
template <typename T>
std::shared_ptr<T> make_handle()
{
    // The handle shares the control block of a one-byte allocation but has the type the registry
    // expects. No T is ever built or destroyed, so T may stay incomplete, and the pointer may be
    // compared but not dereferenced. Handles alive at the same time have different addresses.
    auto owner = std::make_shared<char>();
    return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

// Gives the same address at each call, so the value sent and the value expected agree. It points
// at a single byte and must not be dereferenced.
WSTab* fake_sheet_view()
{
    static char storage;
    return reinterpret_cast<WSTab*>(&storage);
}

// --- textual form of a payload, so mismatches show which argument differs ---

QString describe(int value) { return QString::number(value); }
// Without its own overload a bool would be promoted to int and shown as 0 or 1.
QString describe(bool value) { return value ? "true" : "false"; }
// The quotes keep an empty text visible in a list. A null QString and an empty one both come out
// as two quotes, so the checks do not tell them apart.
QString describe(const QString& value) { return '"' + value + '"'; }
QString describe(const void* ptr)
{
    return ptr ? QStringLiteral("@%1").arg(quintptr(ptr), 0, 16) : QStringLiteral("null");
}
// Records are shown by address, so a copy with equal contents would still count as a mismatch.
template <typename T>
QString describe(const std::shared_ptr<T>& ptr)
{
    return describe(static_cast<const void*>(ptr.get()));
}
QString describe(WSTab* ptr) { return describe(static_cast<const void*>(ptr)); }
// Shows the steps in their order, each by address; an empty list becomes [].
QString describe(const StepList& steps)
{
    QStringList parts;
    for (const auto& step : steps)
        parts << describe(step);
    return '[' + parts.join(',') + ']';
}

// Has to stand below the describe() overloads: for built-in types such as int a template finds
// only the functions declared before it.
template <typename... Args>
QStringList describe_all(const Args&... args)
{
    // Braces evaluate the calls from left to right, so the texts keep the order of the arguments.
    // Without arguments the list is empty.
    return QStringList{describe(args)...};
}

// What a recording handler saw: the number of calls, the arguments of the latest call as text, and
// the thread it ran on.
struct Received {
    int calls = 0;
    QStringList payload;
    QThread* thread = nullptr;
};

// One row: connect a recording handler, emit, and the payload expected to arrive.
struct SignalCase {
    QByteArray signal; // emit operation
    // The number of arguments the handler takes, also where the emit call leaves some to their
    // defaults.
    int arity = 0;
    // The signals differ in their handler types. Hiding connect and emit behind these two uniform
    // callables lets all cases share one table.
    std::function<void(SignalRegistry&, Received*)> connect;
    std::function<void(SignalRegistry&)> send;
    QStringList expected;
};

// Args is deduced from the connect member alone, since decay_t blocks deduction from the tuple. A
// handler argument such as const QString& is therefore held in the tuple as a plain QString, and
// the braced lists in the table convert to the right types.
template <typename... Args>
SignalCase make_case(const char* signal,
                     void (SignalRegistry::*connect)(std::function<void(Args...)>, const QObject*),
                     std::function<void(SignalRegistry&)> send,
                     std::tuple<std::decay_t<Args>...> expected)
{
    SignalCase c;
    c.signal = signal;
    c.arity = int(sizeof...(Args));
    // The handler keeps the bare pointer, so the Received object must live as long as the registry
    // can still call it.
    c.connect = [connect](SignalRegistry& registry, Received* received) {
        (registry.*connect)(
            [received](Args... args) {
                ++received->calls;
                received->payload = describe_all(args...);
                // Taken inside the handler, to show later where the delivery ran and not where the
                // emit was made.
                received->thread = QThread::currentThread();
            },
            nullptr);
    };
    c.send = std::move(send);
    // The expected values go through the same describe_all() as the received ones, so both lists
    // are written alike and can be compared as text.
    c.expected = std::apply([](const auto&... v) { return describe_all(v...); }, expected);
    return c;
}

// One handle of each record type, shared by the cases.
struct Payloads {
    DataFramePtr df = make_handle<DataFrame>();
    CloudNodePtr node = make_handle<CloudNode>();
    ConnConfPtr conn = make_handle<ConnConf>();
    EngConfPtr eng = make_handle<EngConf>();
    SamplingSettingsPtr sampling = make_handle<SamplingSettings>();
    // Two different steps, so that a lost or swapped element changes the text.
    StepList steps{make_handle<Step>(), make_handle<Step>()};
    FileTransferDefPtr transfer = make_handle<FileTransferDef>();
    CloudRegionDefPtr region = make_handle<CloudRegionDef>();
    ExploreTaskPtr task = make_handle<ExploreTask>();
    ExploreResultPtr result = make_handle<ExploreResult>();
};

// Made at first use and kept to the end of the program. The expected texts contain addresses, so
// the records sent later must be the very ones described when the table was built.
const Payloads& payloads()
{
    static const Payloads p;
    return p;
}

using R = SignalRegistry;

// Every signal once with all its arguments, in declaration order, then the emit
// operations called without their defaulted trailing arguments.
const std::vector<SignalCase>& signal_cases()
{
    // The lambda runs once, at the first call. Tests refer to cases by their index in this vector,
    // so the order of the rows matters.
    static const std::vector<SignalCase> cases = [] {
        // The emit lambdas capture p by value, which copies the handles but not the records, so
        // the addresses stay the same.
        const Payloads& p = payloads();
        // Three different texts, so that two strings passed in the wrong order do not go
        // unnoticed.
        const QString s1 = "first text", s2 = "second text", s3 = "third text";
        return std::vector<SignalCase>{
            make_case("on_close_current_tab", &R::connect_to_on_close_current_tab,
                      [](R& r) { r.on_close_current_tab(); }, {}),
            make_case("on_display_tab", &R::connect_to_on_display_tab,
                      [](R& r) { r.on_display_tab(7); }, {7}),
            make_case("on_remove_tab", &R::connect_to_on_remove_tab,
                      [](R& r) { r.on_remove_tab(-3); }, {-3}),
            make_case("on_main_frame_toggle_toolbar_action_visibility",
                      &R::connect_to_on_main_frame_toggle_toolbar_action_visibility,
                      [](R& r) { r.on_main_frame_toggle_toolbar_action_visibility(false); },
                      {false}),
            make_case("on_main_frame_toggle_toolbar_open_action_visibility",
                      &R::connect_to_on_main_frame_toggle_toolbar_open_action_visibility,
                      [](R& r) { r.on_main_frame_toggle_toolbar_open_action_visibility(true); },
                      {true}),
            make_case("on_main_frame_toggle_toolbar_cloud_action_visibility",
                      &R::connect_to_on_main_frame_toggle_toolbar_cloud_action_visibility,
                      [](R& r) { r.on_main_frame_toggle_toolbar_cloud_action_visibility(false); },
                      {false}),
            make_case("on_main_frame_toggle_toolbar_settings_action_visibility",
                      &R::connect_to_on_main_frame_toggle_toolbar_settings_action_visibility,
                      [](R& r) { r.on_main_frame_toggle_toolbar_settings_action_visibility(true); },
                      {true}),
            make_case("on_file_transfer_request", &R::connect_to_on_file_transfer_request,
                      [p](R& r) { r.on_file_transfer_request(p.transfer); }, {p.transfer}),
            make_case("on_file_transfer_done", &R::connect_to_on_file_transfer_done,
                      [p](R& r) { r.on_file_transfer_done(p.transfer); }, {p.transfer}),
            make_case("on_start_explore_task", &R::connect_to_on_start_explore_task,
                      [p](R& r) { r.on_start_explore_task(p.task); }, {p.task}),
            make_case("on_explore_task_finished", &R::connect_to_on_explore_task_finished,
                      [p](R& r) { r.on_explore_task_finished(p.task, p.result); },
                      {p.task, p.result}),
            make_case("on_cloud_nodes_changed", &R::connect_to_on_cloud_nodes_changed,
                      [](R& r) { r.on_cloud_nodes_changed(); }, {}),
            make_case("on_create_plot_view", &R::connect_to_on_create_plot_view,
                      [](R& r) { r.on_create_plot_view(fake_sheet_view()); },
                      {fake_sheet_view()}),
            make_case("on_create_script_view", &R::connect_to_on_create_script_view,
                      [](R& r) { r.on_create_script_view(fake_sheet_view()); },
                      {fake_sheet_view()}),
            make_case("on_apply_code", &R::connect_to_on_apply_code,
                      [s1](R& r) { r.on_apply_code(4, 9, s1); }, {4, 9, s1}),
            make_case("on_create_profile_view", &R::connect_to_on_create_profile_view,
                      [p, s1, s2](R& r) { r.on_create_profile_view(p.node, s1, s2); },
                      {p.node, s1, s2}),
            make_case("on_display_in_memory_conn", &R::connect_to_on_display_in_memory_conn,
                      [p, s1, s2](R& r) { r.on_display_in_memory_conn(p.df, s1, s2); },
                      {p.df, s1, s2}),
            make_case("on_create_new_node", &R::connect_to_on_create_new_node,
                      [](R& r) { r.on_create_new_node(); }, {}),
            make_case("on_selected_cloud_node_changed",
                      &R::connect_to_on_selected_cloud_node_changed,
                      [](R& r) { r.on_selected_cloud_node_changed(); }, {}),
            make_case("on_open_web_page", &R::connect_to_on_open_web_page,
                      [s1, s2](R& r) { r.on_open_web_page(s1, s2); }, {s1, s2}),
            make_case("on_open_help", &R::connect_to_on_open_help,
                      [](R& r) { r.on_open_help(true); }, {true}),
            make_case("on_open_ext_svc_web_page", &R::connect_to_on_open_ext_svc_web_page,
                      [p, s1, s2, s3](R& r) {
                          // The last argument is given here; the later row for the same signal
                          // leaves it out and expects an empty text.
                          r.on_open_ext_svc_web_page(s1, s2, p.node, s3, "tip");
                      },
                      {s1, s2, p.node, s3, QString("tip")}),
            make_case("on_quick_load", &R::connect_to_on_quick_load,
                      [](R& r) { r.on_quick_load(); }, {}),
            make_case("on_open_sheet_view", &R::connect_to_on_open_sheet_view,
                      [s1, s2](R& r) { r.on_open_sheet_view(s1, s2, true); }, {s1, s2, true}),
            make_case("on_replace_sheet_view", &R::connect_on_replace_sheet_view,
                      [p, s1](R& r) {
                          // All seven arguments are given. The later row stops after the
                          // connection and expects two null records and an empty step list.
                          r.on_replace_sheet_view(12, s1, p.node, p.conn, p.eng, p.sampling,
                                                  p.steps);
                      },
                      {12, s1, p.node, p.conn, p.eng, p.sampling, p.steps}),
            make_case("on_open_sheet_view_from_node",
                      &R::connect_to_on_open_sheet_view_from_node,
                      [p, s1, s2](R& r) { r.on_open_sheet_view_from_node(p.node, s1, s2, true); },
                      {p.node, s1, s2, true}),
            make_case("on_cloud_configuration_ready", &R::connect_to_on_cloud_configuration_ready,
                      [](R& r) { r.on_cloud_configuration_ready(); }, {}),
            make_case("on_explore_select_key", &R::connect_to_on_explore_select_key,
                      [s1](R& r) { r.on_explore_select_key(s1); }, {s1}),
            make_case("on_cloud_set_current_region", &R::connect_to_on_cloud_set_current_region,
                      [p](R& r) { r.on_cloud_set_current_region(p.region); }, {p.region}),
            make_case("on_show_status_bar", &R::connect_to_on_show_status_bar,
                      [s1](R& r) { r.on_show_status_bar(s1, 5000); }, {s1, 5000}),
            make_case("on_settings", &R::connect_to_on_settings, [](R& r) { r.on_settings(); },
                      {}),

            // Defaults of the emit operations.
            make_case("on_start_explore_task", &R::connect_to_on_start_explore_task,
                      [](R& r) { r.on_start_explore_task(); }, {ExploreTaskPtr()}),
            make_case("on_display_in_memory_conn", &R::connect_to_on_display_in_memory_conn,
                      [p, s1](R& r) { r.on_display_in_memory_conn(p.df, s1); },
                      {p.df, s1, QString()}),
            make_case("on_open_help", &R::connect_to_on_open_help,
                      [](R& r) { r.on_open_help(); }, {false}),
            make_case("on_open_ext_svc_web_page", &R::connect_to_on_open_ext_svc_web_page,
                      [p, s1, s2, s3](R& r) { r.on_open_ext_svc_web_page(s1, s2, p.node, s3); },
                      {s1, s2, p.node, s3, QString()}),
            make_case("on_open_sheet_view", &R::connect_to_on_open_sheet_view,
                      [s1](R& r) { r.on_open_sheet_view(s1); }, {s1, QString(), false}),
            make_case("on_replace_sheet_view", &R::connect_on_replace_sheet_view,
                      [p, s1](R& r) { r.on_replace_sheet_view(12, s1, p.node, p.conn); },
                      {12, s1, p.node, p.conn, EngConfPtr(), SamplingSettingsPtr(),
                       StepList()}),
            make_case("on_open_sheet_view_from_node",
                      &R::connect_to_on_open_sheet_view_from_node,
                      [p, s1](R& r) { r.on_open_sheet_view_from_node(p.node, s1); },
                      {p.node, s1, QString(), false}),
            make_case("on_show_status_bar", &R::connect_to_on_show_status_bar,
                      [s1](R& r) { r.on_show_status_bar(s1); }, {s1, -1}),
        };
    }();
    // The table has 39 rows: 31 with all arguments, then 8 that leave out defaulted ones.
    return cases;
}

// Marks the border in the table: rows 0 to 30 match the declared signals, rows from 31 on repeat
// some of them with defaults. A new signal needs its full row in the place where it is declared,
// before the defaults, and this number raised by one.
constexpr int signal_count = 31;

// The signals are private: code outside the registry can reach the emit
// operations but cannot name a signal, so cannot emit or connect it directly.
template <typename T, typename = void>
struct names_settings_signal : std::false_type {};
// Chosen only if the address of the member can be formed. Access rules count during substitution,
// so for a private member this version drops out quietly and the general one, false, remains.
template <typename T>
struct names_settings_signal<T, std::void_t<decltype(&T::_on_settings)>> : std::true_type {};
template <typename T, typename = void>
struct names_replace_signal : std::false_type {};
// The same test on a signal with many arguments. A name that does not exist gives false as well,
// so these traits have to follow when a signal is renamed.
template <typename T>
struct names_replace_signal<T, std::void_t<decltype(&T::_on_replace_sheet_view)>>
    : std::true_type {};
template <typename T, typename = void>
struct names_settings_emit : std::false_type {};
// The counterpart for a public member. It must come out true, which shows that the false results
// are not just the technique failing to find anything.
template <typename T>
struct names_settings_emit<T, std::void_t<decltype(&T::on_settings)>> : std::true_type {};

static_assert(names_settings_emit<SignalRegistry>::value, "emit operations are public");
static_assert(!names_settings_signal<SignalRegistry>::value, "signals are private");
static_assert(!names_replace_signal<SignalRegistry>::value, "signals are private");

// Throws the stored exception again, the only way to learn its type, and turns it into text: a
// standard exception gives its message, an int such as 5 gives "int 5". The pointer must not be
// null, as rethrowing a null one is undefined.
QString failure_text(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& exc) {
        return QString::fromUtf8(exc.what());
    } catch (int code) {
        return QStringLiteral("int %1").arg(code);
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

} // namespace

class TestSignalHub : public QObject {
    Q_OBJECT

private:
    // Filled by the hook without a lock, which relies on handlers, and so their failures, running
    // on the test's own thread.
    std::vector<std::exception_ptr> failures;

private slots:
    void init()
    {
        failures.clear();
        // Replaces whatever hook an earlier test has set. It captures this object, so it must not
        // stay installed once the tests are over.
        set_signal_handler_failure_hook(
            [this](std::exception_ptr failure) { failures.push_back(failure); });
    }

    // An empty hook takes the recording one out again, or the one a test has put in its place.
    void cleanup() { set_signal_handler_failure_hook({}); }

    // The meta-object declares the thirty-one signals in order, each with its
    // arguments' types known to the meta-type system.
    void declares_thirty_one_signals_in_order()
    {
        SignalRegistry registry;
        const QMetaObject* mo = registry.metaObject();

        QList<QByteArray> declared;
        QMap<QByteArray, int> arity;
        // Starting at methodOffset() leaves out what QObject itself declares, such as destroyed()
        // and deleteLater().
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
            const QMetaMethod method = mo->method(i);
            // A slot or invokable method added to the registry would fail here, as would a signal
            // without the leading underscore.
            QCOMPARE(method.methodType(), QMetaMethod::Signal);
            QVERIFY2(method.name().startsWith('_'), method.name().constData());
            // The underscore is cut off, so that _on_settings in the meta-object matches
            // "on_settings" in the table.
            declared << method.name().mid(1);
            arity[method.name().mid(1)] = method.parameterCount();
            // A queued delivery copies the arguments by their meta-types, so an unknown type could
            // not be sent from another thread.
            for (int arg = 0; arg < method.parameterCount(); ++arg)
                QVERIFY2(method.parameterType(arg) != QMetaType::UnknownType,
                         method.methodSignature().constData());
        }

        QList<QByteArray> expected;
        // Only the first 31 rows are compared by name and order, since the rows behind them repeat
        // signals.
        for (int i = 0; i < signal_count; ++i)
            expected << signal_cases()[size_t(i)].signal;
        QCOMPARE(declared, expected);
        // This covers the default rows too: on_open_sheet_view called with one argument still
        // delivers three.
        for (const SignalCase& c : signal_cases())
            QCOMPARE(arity.value(c.signal), c.arity);
    }

    void delivers_payload_data()
    {
        // A row carries only the position in signal_cases(), so SignalCase need not be known to
        // the meta-type system.
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("queued");
        const auto& cases = signal_cases();
        for (size_t i = 0; i < cases.size(); ++i) {
            const char* kind = int(i) < signal_count ? "all arguments" : "defaults";
            // Each case runs twice, which makes 78 rows out of 39 cases.
            for (bool queued : {false, true}) {
                QTest::addRow("%s, %s, %s", cases[i].signal.constData(), kind,
                              queued ? "from another thread" : "same thread")
                    << int(i) << queued;
            }
        }
    }

    // Each connect and emit pair carries its payload: values as given, records
    // as the very objects the emitter passed. An emit from another thread is
    // queued to the receiver's thread with the same payload.
    void delivers_payload()
    {
        QFETCH(int, index);
        QFETCH(bool, queued);
        const SignalCase& c = signal_cases()[size_t(index)];

        // A new registry for each row, so the recording handler is the only one connected.
        SignalRegistry registry;
        Received received;
        c.connect(registry, &received);

        if (queued) {
            // The emitter runs in a plain thread without an event loop; it only posts the call to
            // the receiver's thread.
            std::thread emitter([&] { c.send(registry); });
            // After the join the emit has surely returned. A count still at 0 then shows that the
            // handler did not run inside the emitting thread.
            emitter.join();
            QCOMPARE(received.calls, 0);
            // Spins the event loop of this thread, which is what makes the posted call arrive.
            QTRY_COMPARE(received.calls, 1);
        } else {
            // On the receiver's own thread the handler has already run when the emit returns, so
            // no waiting is needed.
            c.send(registry);
            QCOMPARE(received.calls, 1);
        }
        QCOMPARE(received.payload, c.expected);
        // Holds for both ways of sending: the handler runs on the test's thread even if the emit
        // came from another.
        QCOMPARE(received.thread, QThread::currentThread());
        QVERIFY(failures.empty());
    }

    // The receiver shares the emitter's record: no copy is made, and a queued
    // delivery keeps the record alive until the last handler lets it go.
    void shares_records_with_receivers_data()
    {
        QTest::addColumn<bool>("queued");
        QTest::newRow("same thread") << false;
        QTest::newRow("from another thread") << true;
    }

    void shares_records_with_receivers()
    {
        QFETCH(bool, queued);
        SignalRegistry registry;

        // New handles rather than those of payloads(): the static set would hold the records to
        // the end of the program, and the expiry checks at the end could never succeed.
        auto node = make_handle<CloudNode>();
        auto conn = make_handle<ConnConf>();
        StepList steps{make_handle<Step>()};
        // Weak pointers watch the records without keeping them alive.
        std::weak_ptr<CloudNode> watch_node = node;
        std::weak_ptr<Step> watch_step = steps.front();
        // Raw addresses are noted now, because the emitter gives up its own handles before they
        // are compared.
        CloudNode* node_address = node.get();
        Step* step_address = steps.front().get();

        std::vector<CloudNodePtr> held_nodes;
        StepList held_steps;
        // Two receivers, to show that both get the same record and not one copy each.
        for (int receiver = 0; receiver < 2; ++receiver) {
            registry.connect_on_replace_sheet_view(
                [&](int, const QString&, const CloudNodePtr& n, const ConnConfPtr&,
                    const EngConfPtr&, const SamplingSettingsPtr&, const StepList& s) {
                    // The arguments arrive as references, so each handler copies the handle to
                    // hold on to the record after it returns.
                    held_nodes.push_back(n);
                    held_steps.insert(held_steps.end(), s.begin(), s.end());
                });
        }

        if (queued) {
            std::thread emitter([&] {
                registry.on_replace_sheet_view(1, "t", node, conn, nullptr, nullptr, steps);
                // Drops the emitter's handles while the delivery is still waiting in the queue.
                // From here until the handlers run, only the queued arguments keep node and step
                // alive.
                node.reset();
                steps.clear();
            });
            emitter.join();
            QTRY_COMPARE(held_nodes.size(), size_t(2));
        } else {
            registry.on_replace_sheet_view(1, "t", node, conn, nullptr, nullptr, steps);
            node.reset();
            steps.clear();
            QCOMPARE(held_nodes.size(), size_t(2));
        }

        for (const auto& held : held_nodes)
            QCOMPARE(held.get(), node_address);
        // Each receiver adds the one step it was sent, so two receivers make two entries with the
        // same address.
        QCOMPARE(held_steps.size(), size_t(2));
        for (const auto& held : held_steps)
            QCOMPARE(held.get(), step_address);
        QVERIFY(!watch_node.expired());
        QVERIFY(!watch_step.expired());

        // With the receivers' handles gone the records must end at once, which shows that the
        // registry keeps no reference of its own after a delivery.
        held_nodes.clear();
        held_steps.clear();
        QVERIFY(watch_node.expired());
        QVERIFY(watch_step.expired());
    }

    // Handlers run inside the emit in connection order; one connected twice runs
    // twice; an emit made before a handler connects is not kept for it.
    void runs_handlers_in_connection_order()
    {
        SignalRegistry registry;
        QStringList calls;

        // Emitted before anything is connected; no entry with a 1 may turn up in the lists below.
        registry.on_display_tab(1);

        // Given a name so that the same handler can be connected twice.
        auto first = [&](int id) { calls << QStringLiteral("first %1").arg(id); };
        QObject context;
        registry.connect_to_on_display_tab(first);
        // This one has a context object and the others have none; that must make no difference to
        // the order.
        registry.connect_to_on_display_tab(
            [&](int id) { calls << QStringLiteral("second %1").arg(id); }, &context);
        registry.connect_to_on_display_tab(first);
        registry.connect_to_on_display_tab(
            [&](int id) { calls << QStringLiteral("third %1").arg(id); });

        registry.on_display_tab(2);
        QCOMPARE(calls, QStringList({"first 2", "second 2", "first 2", "third 2"}));

        calls.clear();
        // A second emit gives the same four calls, so connections stay in place after use.
        registry.on_display_tab(3);
        QCOMPARE(calls, QStringList({"first 3", "second 3", "first 3", "third 3"}));
    }

    // An emit inside a handler runs its own handlers before the outer handler
    // goes on; of two requests emitted in turn the later one is handled last.
    void nested_emit_runs_at_once()
    {
        SignalRegistry registry;
        QStringList calls;

        // Emits another signal between its two entries, so anything handled by that inner emit has
        // to show up between begin and end.
        registry.connect_to_on_cloud_nodes_changed([&] {
            calls << "nodes changed: begin";
            registry.on_selected_cloud_node_changed();
            calls << "nodes changed: end";
        });
        registry.connect_to_on_selected_cloud_node_changed([&] { calls << "S3 explorer"; });
        registry.connect_to_on_selected_cloud_node_changed([&] { calls << "node-file explorer"; });
        // Connected last to the outer signal: it must wait until the first handler, with the whole
        // nested emit in it, has finished.
        registry.connect_to_on_cloud_nodes_changed([&] { calls << "nodes changed: second"; });

        registry.on_cloud_nodes_changed();
        QCOMPARE(calls, QStringList({"nodes changed: begin", "S3 explorer",
                                     "node-file explorer", "nodes changed: end",
                                     "nodes changed: second"}));
    }

    // A handler whose context object has been destroyed is no longer called;
    // the other handlers of the signal still are.
    void drops_handler_with_its_context()
    {
        SignalRegistry registry;
        QStringList calls;
        auto context = std::make_unique<QObject>();

        registry.connect_to_on_show_status_bar(
            [&](const QString& msg, int) { calls << "ended receiver " + msg; }, context.get());
        registry.connect_to_on_show_status_bar(
            [&](const QString& msg, int) { calls << "lasting receiver " + msg; });

        registry.on_show_status_bar("a");
        // Destroying the context ends the connection made with it. Message "a" reached both
        // handlers, "b" reaches only the one without a context.
        context.reset();
        registry.on_show_status_bar("b");

        QCOMPARE(calls,
                 QStringList({"ended receiver a", "lasting receiver a", "lasting receiver b"}));
    }

    void isolates_throwing_handler_data()
    {
        QTest::addColumn<bool>("queued");
        QTest::newRow("same thread") << false;
        QTest::newRow("from another thread") << true;
    }

    // A throwing handler goes to the failure hook, not to the emitter nor the
    // event loop, and the handlers after it still run.
    void isolates_throwing_handler()
    {
        QFETCH(bool, queued);
        SignalRegistry registry;
        QStringList calls;

        // Five handlers on one signal, of which the second and the fourth throw. The other three
        // show that each failure stops only the handler it came from.
        registry.connect_to_on_apply_code([&](int, int, const QString&) { calls << "before"; });
        registry.connect_to_on_apply_code([&](int, int, const QString& code) {
            calls << "std exception";
            // The code text becomes the message, so the hook's copy can be recognised as "bad
            // code".
            throw std::runtime_error(code.toStdString());
        });
        registry.connect_to_on_apply_code([&](int, int, const QString&) { calls << "middle"; });
        registry.connect_to_on_apply_code([&](int id, int, const QString&) {
            calls << "other exception";
            // Throws a plain int, to cover exceptions that do not derive from std::exception.
            throw id;
        });
        registry.connect_to_on_apply_code([&](int, int, const QString&) { calls << "after"; });

        if (queued) {
            std::thread emitter([&] { registry.on_apply_code(5, 6, "bad code"); });
            emitter.join();
            // Waits for all five handlers, including those queued behind the ones that throw.
            QTRY_COMPARE(calls.size(), 5);
        } else {
            // Called directly, an exception that got through would leave the emit here and end the
            // test.
            registry.on_apply_code(5, 6, "bad code");
        }

        QCOMPARE(calls, QStringList({"before", "std exception", "middle", "other exception",
                                     "after"}));
        // One failure for each throwing handler, in the order they ran: the message first, then
        // the id 5.
        QCOMPARE(failures.size(), size_t(2));
        QCOMPARE(failure_text(failures[0]), QStringLiteral("bad code"));
        QCOMPARE(failure_text(failures[1]), QStringLiteral("int 5"));

        // The registry stays usable after a failure.
        calls.clear();
        // The list of failures is not cleared, so two more on top of the first two make 4. This
        // second emit is made on the test's own thread in both rows.
        registry.on_apply_code(1, 2, "again");
        QCOMPARE(calls.size(), 5);
        QCOMPARE(failures.size(), size_t(4));
    }

    // Without a hook a failure is logged; a hook that fails itself is reported
    // and its failure does not escape either.
    void reports_failure_without_usable_hook()
    {
        SignalRegistry registry;
        int after = 0;
        registry.connect_to_on_settings([] { throw std::logic_error("settings broke"); });
        // Counts the emits that get past the failing handler, once for each of the two parts
        // below.
        registry.connect_to_on_settings([&] { ++after; });

        // Takes out the recording hook that init() installed, so the failure has nowhere to go but
        // the log.
        set_signal_handler_failure_hook({});
        // The expected message must be announced before the emit. The test also fails if it never
        // comes, so this checks that signal name, exception type and text are logged.
        QTest::ignoreMessage(
            QtCriticalMsg,
            QRegularExpression("on_settings.*std::logic_error: settings broke"));
        registry.on_settings();
        QCOMPARE(after, 1);

        // Now the hook itself throws. The second message must name the signal again, and the
        // handler behind must still run, taking the count to 2.
        set_signal_handler_failure_hook(
            [](std::exception_ptr) { throw std::runtime_error("hook broke"); });
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("Could not report.*on_settings"));
        registry.on_settings();
        QCOMPARE(after, 2);
    }

    // An empty callable is refused at connection instead of failing at every emit.
    void ignores_empty_handler()
    {
        SignalRegistry registry;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("empty handler.*on_quick_load"));
        // An empty std::function has the right type, so the compiler accepts it and the check has
        // to happen at run time.
        registry.connect_to_on_quick_load(std::function<void()>());
        // Had the empty callable been connected, calling it would throw std::bad_function_call and
        // leave an entry in failures.
        registry.on_quick_load();
        QVERIFY(failures.empty());
    }
};

// No widgets are used, so a QCoreApplication is enough; its event loop serves the queued
// deliveries.
QTEST_GUILESS_MAIN(TestSignalHub)
#include "test_signal_hub.moc"
