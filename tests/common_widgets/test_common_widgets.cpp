#include "FakeMainWin.h"
#include "TempHome.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/common_widgets/DelayUITool.h"
#include "lumivorex/common_widgets/LVXDialog.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/common_widgets/LVXThread.h"
#include "lumivorex/common_widgets/Mnemonics.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/notice_box/TitleRoom.h"
#include "lumivorex/shared/AppDef.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <functional>

using namespace lumivorexcore;

Q_DECLARE_METATYPE(NoticeKind)

namespace {

// Sets the engine's debug flag while it lives.
struct DebugMode {
    explicit DebugMode(bool on) : old(CoreDef::DEBUG) { CoreDef::DEBUG = on; }
    ~DebugMode() { CoreDef::DEBUG = old; }
    bool old;
};

// A worker whose job is given by the test.
class TestWorker : public LVXThread {
public:
    using Job = std::function<void(TestWorker*)>;
    TestWorker(QObject* parent, AppState* state, Job job, std::function<void()> on_finished = nullptr,
               const QString& success = QString(), const QString& error = QString())
        : LVXThread(parent, state, std::move(on_finished), success, error), job(std::move(job))
    {
    }
    Job job;
    std::atomic<int> runs{0};
    std::atomic<bool> registered_in_run{false};

protected:
    void _run() override
    {
        ++runs;
        registered_in_run = bench_state->thread_manager->running_threads().contains(this);
        if (job)
            job(this);
        else
            LVXThread::_run();
    }
};

class TestStatusBar : public LVXStatusBar {
public:
    using LVXStatusBar::LVXStatusBar;
    using LVXStatusBar::_on_status_bar_timer;
};

// A dialog that builds its widgets in _create_widgets, first thing in its
// constructor, and notes what it found there.
class WidgetsDialog : public LVXDialog {
public:
    WidgetsDialog(QWidget* parent, AppState* state) : LVXDialog(parent, state) { _create_widgets(); }
    bool saw_parent = false, saw_state = false, created = false;

protected:
    void _create_widgets() override
    {
        created = true;
        saw_parent = parent == parentWidget();
        saw_state = bench_state != nullptr;
        (void)logger;
        new QLabel("built", this);
    }
};

qint64 msecs_until(const QDateTime& t) { return QDateTime::currentDateTime().msecsTo(t); }

} // namespace

class TestCommonWidgets : public QObject {
    Q_OBJECT
    // Nothing of the real home folder (a configuration left there) reaches the workers' logs.
    TempHome home;

private slots:
    void thread_results_data();
    void thread_results();
    void thread_registration_failure_skips_run();
    void thread_restart_resets_result();
    void thread_without_handler();
    void thread_second_passed_counts_from_construction();
    void thread_handler_dropped_when_owner_is_gone();

    void dialog_fields();
    void dialog_create_widgets_hook();
    void popup_result_data();
    void popup_result();
    void popup_op_result_data();
    void popup_op_result();
    void change_font_size_data();
    void change_font_size();
    void fix_dark_mode_data();
    void fix_dark_mode();

    void status_message_before_state_is_never_hidden();
    void status_timer_keeps_first_interval();
    void status_hides_after_letter_time();
    void status_later_message_waits_for_a_tick();
    void floating_label_geometry_data();
    void floating_label_geometry();
    void floating_label_empty_message();
    void floating_label_without_parent_falls_back();
    void floating_label_click_hides_keeps_text();
    void status_bar_path_and_clearing();

    void delay_ui_zero_handles_nothing();
    void delay_ui_idle_returns_early();
    void delay_ui_busy_ends_after_31_passes();

    void mnemonics_data();
    void mnemonics();
    void mnemonics_follow_changed_texts();
    void windows_have_room_for_their_titles();
};

// --- LVXThread ---------------------------------------------------------------

void TestCommonWidgets::thread_results_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("success_msg");
    QTest::addColumn<QString>("error_msg");
    QTest::addColumn<bool>("debug");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("details_has");
    QTest::addColumn<QString>("log_line"); // "" = nothing logged by the worker

    QTest::newRow("result left unset") << "nothing" << "Loaded" << "Load failed" << false << "success" << "Loaded"
                                       << "" << "";
    QTest::newRow("result left unknown") << "unknown" << "Loaded" << "Load failed" << false << "success" << "Loaded"
                                         << "" << "";
    QTest::newRow("failure set by the job") << "fail" << "Loaded" << "Load failed" << false << "error"
                                            << "no rows" << "" << "";
    QTest::newRow("success set by the job") << "succeed" << "Loaded" << "Load failed" << false << "success"
                                            << "done my way" << "" << "";
    QTest::newRow("exception") << "throw" << "Loaded" << "Load failed" << false << "error" << "Load failed"
                               << "disk full" << "debug: Load failed";
    QTest::newRow("exception in debug mode") << "throw" << "Loaded" << "Load failed" << true << "error"
                                             << "Load failed" << "disk full" << "error: Load failed";
    // A user's slip: logged with its cause, without a traceback.
    QTest::newRow("user error") << "throw_user" << "Loaded" << "Export failed" << false << "error"
                                << "Export failed" << "Could not write '/h/out/x.csv': No such file or directory"
                                << "info: Export failed: Could not write";
    QTest::newRow("not a std::exception") << "throw_int" << "Loaded" << "Load failed" << false << "error"
                                          << "Load failed" << "" << "debug: Load failed";
    QTest::newRow("job not implemented") << "base" << "Loaded" << "Load failed" << false << "error"
                                         << "Load failed" << "Implement thread run() code here"
                                         << "debug: Load failed";
    QTest::newRow("no texts, success") << "nothing" << QString() << QString() << false << "success" << ""
                                       << "" << "";
    // Without an error text the result takes the exception's text, so that a
    // failure is never reported with an empty message (which shows no box).
    QTest::newRow("no texts, failure") << "throw" << QString() << QString() << false << "error" << "disk full"
                                       << "disk full" << "debug: ";
}

void TestCommonWidgets::thread_results()
{
    QFETCH(QString, job);
    QFETCH(QString, success_msg);
    QFETCH(QString, error_msg);
    QFETCH(bool, debug);
    QFETCH(QString, status);
    QFETCH(QString, msg);
    QFETCH(QString, details_has);
    QFETCH(QString, log_line);

    BenchFixture f;
    DebugMode mode(debug);
    TestWorker::Job work;
    if (job == "unknown")
        work = [](TestWorker* w) { w->op_result = OPResult(); };
    else if (job == "fail")
        work = [](TestWorker* w) { w->op_result = OPResult::make_error("no rows"); };
    else if (job == "succeed")
        work = [](TestWorker* w) { w->op_result = OPResult::make_success("done my way"); };
    else if (job == "throw")
        work = [](TestWorker*) { throw LVXException("disk full"); };
    else if (job == "throw_user")
        work = [](TestWorker*) { throw UserError("Could not write '/h/out/x.csv': No such file or directory"); };
    else if (job == "throw_int")
        work = [](TestWorker*) { throw 42; };
    else if (job == "nothing")
        work = [](TestWorker*) {};

    bool handler_saw_registered = true;
    int handler_calls = 0;
    TestWorker* worker = nullptr;
    worker = new TestWorker(
        f.win.get(), f.state.get(), work,
        [&] {
            ++handler_calls;
            handler_saw_registered = f.state->thread_manager->running_threads().contains(worker);
        },
        success_msg, error_msg);
    QCOMPARE(worker->op_result.status, QString("unknown"));
    LogCapture log;
    worker->start();
    QTRY_COMPARE(handler_calls, 1);
    QVERIFY(worker->registered_in_run);
    QVERIFY(!handler_saw_registered); // unregistered before the handler ran
    QCOMPARE(worker->op_result.status, status);
    QCOMPARE(worker->op_result.msg, msg);
    if (!details_has.isEmpty())
        QVERIFY2(worker->op_result.details.value_or("").contains(details_has),
                 qPrintable(worker->op_result.details.value_or("")));
    // One log line for a failure, with the error text alone and the traceback.
    QStringList worker_lines;
    for (const QString& r : log.records())
        if (!r.contains("configur") && !r.contains("Configur") && !r.contains("Applying")
            && !r.startsWith("debug: No cloud conf"))
            worker_lines << r;
    if (log_line.isEmpty()) {
        QVERIFY2(worker_lines.isEmpty(), qPrintable(worker_lines.join('\n')));
    } else {
        QCOMPARE(worker_lines.size(), 1);
        QVERIFY2(worker_lines.first().startsWith(log_line), qPrintable(worker_lines.first()));
        if (job == "throw_user")
            QVERIFY2(!worker_lines.first().contains('\n'), qPrintable(worker_lines.first()));
        if (!details_has.isEmpty())
            QVERIFY(worker_lines.first().contains(details_has));
    }
}

void TestCommonWidgets::thread_registration_failure_skips_run()
{
    BenchFixture f;
    int handler_calls = 0;
    auto* worker = new TestWorker(f.win.get(), f.state.get(), [](TestWorker*) {}, [&] { ++handler_calls; },
                                  "ok", "Could not start");
    const QDateTime built = worker->start_time();
    f.state->thread_manager.reset(); // nothing to register with
    QTest::qWait(5);
    worker->start();
    QTRY_COMPARE(handler_calls, 1);
    QCOMPARE(worker->runs.load(), 0);
    QCOMPARE(worker->op_result.status, QString("error"));
    QCOMPARE(worker->op_result.msg, QString("Could not start"));
    QCOMPARE(worker->start_time(), built);
}

void TestCommonWidgets::thread_restart_resets_result()
{
    BenchFixture f;
    int handler_calls = 0;
    std::atomic<int> round{0};
    auto* worker = new TestWorker(
        f.win.get(), f.state.get(),
        [&](TestWorker*) {
            if (++round == 1)
                throw LVXException("first run fails");
        },
        [&] { ++handler_calls; }, "Second run ok", "First run failed");
    worker->start();
    QTRY_COMPARE(handler_calls, 1);
    QCOMPARE(worker->op_result.status, QString("error"));
    const QDateTime first_start = worker->start_time();
    QTest::qWait(20);
    worker->start();
    QTRY_COMPARE(handler_calls, 2);
    QCOMPARE(worker->runs.load(), 2);
    QVERIFY(worker->registered_in_run);
    // The second run reports its own outcome, not the first run's failure.
    QCOMPARE(worker->op_result.status, QString("success"));
    QCOMPARE(worker->op_result.msg, QString("Second run ok"));
    QVERIFY(worker->start_time() > first_start);
    QVERIFY(f.state->thread_manager->running_threads().isEmpty());
}

void TestCommonWidgets::thread_without_handler()
{
    BenchFixture f;
    auto* worker = new TestWorker(f.win.get(), f.state.get(), [](TestWorker*) { QThread::msleep(10); });
    worker->start();
    QTRY_VERIFY(worker->isFinished());
    QTRY_VERIFY(f.state->thread_manager->running_threads().isEmpty());
    QCOMPARE(worker->op_result.status, QString("success"));
}

void TestCommonWidgets::thread_second_passed_counts_from_construction()
{
    BenchFixture f;
    TestWorker worker(nullptr, f.state.get(), [](TestWorker*) {});
    QTest::qWait(60);
    const double before_start = worker.second_passed();
    QVERIFY2(before_start >= 0.05 && before_start < 5, qPrintable(QString::number(before_start)));
    worker.start();
    QVERIFY(worker.wait(5000));
    QVERIFY(worker.second_passed() < before_start); // restamped by the run
    QCoreApplication::processEvents();
}

void TestCommonWidgets::thread_handler_dropped_when_owner_is_gone()
{
    BenchFixture f;
    auto* owner = new QObject;
    int handler_calls = 0;
    auto* worker = new TestWorker(owner, f.state.get(), [](TestWorker*) { QThread::msleep(400); },
                                  [&] { ++handler_calls; });
    QPointer<QThread> watch(worker);
    worker->start();
    QTRY_VERIFY(worker->runs.load() == 1);
    f.state->thread_manager->kill_thread(worker); // the owner is closing
    QVERIFY(!watch.isNull());
    delete owner;
    QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), 5000);
    QCOMPARE(handler_calls, 0); // nothing calls back into the closed owner
}

// --- LVXDialog ---------------------------------------------------------------

void TestCommonWidgets::dialog_fields()
{
    BenchFixture f;
    NoticeSeam seam;
    LVXDialog dialog(f.win.get(), f.state.get());
    QCOMPARE(dialog.parent.data(), static_cast<QWidget*>(f.win.get()));
    QCOMPARE(dialog.parentWidget(), static_cast<QWidget*>(f.win.get()));
    QCOMPARE(dialog.bench_state, f.state.get());
    QCOMPARE(dialog.icons, &icons_glbl);
    QVERIFY(dialog.notice_box);
    dialog.popup_success("saved");
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().parent.data(), static_cast<QWidget*>(&dialog)); // boxes are the dialog's children
}

void TestCommonWidgets::dialog_create_widgets_hook()
{
    BenchFixture f;
    WidgetsDialog dialog(f.win.get(), f.state.get());
    QVERIFY(dialog.created);
    QVERIFY(dialog.saw_parent);
    QVERIFY(dialog.saw_state);
    QVERIFY(dialog.findChild<QLabel*>());
}

void TestCommonWidgets::popup_result_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("intro");
    QTest::addColumn<bool>("user_error");
    QTest::addColumn<int>("boxes");
    QTest::addColumn<NoticeKind>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("box_title");

    const QString sys = "A system error occurred:\n\n", usr = "An error occurred:\n\n";
    QTest::newRow("success, nothing else") << true << "" << "" << "" << "" << false << 1 << NoticeKind::Success << ""
                                           << "Success";
    QTest::newRow("failure, nothing else") << false << "" << "" << "" << "" << false << 0 << NoticeKind::Error << ""
                                           << "";
    QTest::newRow("intro only") << true << "" << "" << "" << "Upload" << false << 1 << NoticeKind::Success
                                << "Upload" << "Success";
    QTest::newRow("message only") << true << "3 files" << "" << "" << "" << false << 1 << NoticeKind::Success
                                  << "3 files" << "Success";
    QTest::newRow("intro and message") << true << "3 files" << "" << "Sent" << "Upload" << false << 1
                                       << NoticeKind::Success << "Upload\n\n3 files" << "Sent";
    QTest::newRow("system failure") << false << "timeout" << "trace" << "" << "Upload" << false << 1
                                    << NoticeKind::Error << sys + "Upload\n\ntimeout" << "Error";
    QTest::newRow("user failure") << false << "bad name" << "" << "" << "Rename" << true << 1 << NoticeKind::Error
                                  << usr + "Rename\n\nbad name" << "Error";
    QTest::newRow("failure with title") << false << "x" << "" << "Oops" << "" << false << 1 << NoticeKind::Error
                                        << sys + "x" << "Oops";
    QTest::newRow("failure, intro only") << false << "" << "" << "" << "Failed" << false << 1 << NoticeKind::Error
                                         << sys + "Failed" << "Error";
}

void TestCommonWidgets::popup_result()
{
    QFETCH(bool, success);
    QFETCH(QString, msg);
    QFETCH(QString, details);
    QFETCH(QString, title);
    QFETCH(QString, intro);
    QFETCH(bool, user_error);
    QFETCH(int, boxes);
    QFETCH(NoticeKind, kind);
    QFETCH(QString, text);
    QFETCH(QString, box_title);

    BenchFixture f;
    NoticeSeam seam;
    LVXDialog dialog(f.win.get(), f.state.get());
    if (success && !user_error)
        dialog.popup_success(msg, details, title, intro);
    else if (!success)
        dialog.popup_error(msg, details, title, intro, user_error);
    QCOMPARE(seam.boxes.size(), boxes);
    // The generic form gives the same.
    dialog.popup_result(success, msg, details, title, intro, user_error);
    QCOMPARE(seam.boxes.size(), boxes * 2);
    for (const NoticeRecord& box : seam.boxes) {
        QCOMPARE(box.kind, kind);
        QCOMPARE(box.text, text);
        QCOMPARE(box.title, box_title);
        QCOMPARE(box.detailed_text, details);
    }
}

void TestCommonWidgets::popup_op_result_data()
{
    QTest::addColumn<QString>("result"); // none, success, error
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("intro");
    QTest::addColumn<int>("boxes");
    QTest::addColumn<NoticeKind>("kind");
    QTest::addColumn<QString>("text");

    const QString sys = "A system error occurred:\n\n";
    QTest::newRow("no result") << "none" << "" << "" << "Intro" << 0 << NoticeKind::Error << "";
    QTest::newRow("failure without texts") << "error" << "" << "" << "" << 0 << NoticeKind::Error << "";
    QTest::newRow("success without texts") << "success" << "" << "" << "" << 0 << NoticeKind::Success << "";
    QTest::newRow("failure with details only") << "error" << "" << "trace" << "" << 0 << NoticeKind::Error << "";
    QTest::newRow("failure, details and intro") << "error" << "" << "trace" << "Saving" << 1 << NoticeKind::Error
                                                << sys + "Saving";
    QTest::newRow("success with details only") << "success" << "" << "log" << "" << 1 << NoticeKind::Success << "";
    QTest::newRow("failure with message") << "error" << "denied" << "" << "" << 1 << NoticeKind::Error
                                          << sys + "denied";
    QTest::newRow("unknown reads as success") << "unknown" << "hm" << "" << "" << 1 << NoticeKind::Success << "hm";
}

void TestCommonWidgets::popup_op_result()
{
    QFETCH(QString, result);
    QFETCH(QString, msg);
    QFETCH(QString, details);
    QFETCH(QString, intro);
    QFETCH(int, boxes);
    QFETCH(NoticeKind, kind);
    QFETCH(QString, text);

    BenchFixture f;
    NoticeSeam seam;
    LVXDialog dialog(f.win.get(), f.state.get());
    std::optional<OPResult> op;
    const std::optional<QString> d = details.isEmpty() ? std::nullopt : std::optional<QString>(details);
    if (result == "success")
        op = OPResult(msg, d, "success");
    else if (result == "error")
        op = OPResult::make_error(msg, d);
    else if (result == "unknown")
        op = OPResult(msg, d, "unknown");
    dialog.popup_op_result(op, intro);
    QCOMPARE(seam.boxes.size(), boxes);
    if (boxes) {
        QCOMPARE(seam.boxes.first().kind, kind);
        QCOMPARE(seam.boxes.first().text, text);
        QCOMPARE(seam.boxes.first().detailed_text, details);
        QCOMPARE(seam.boxes.first().title, kind == NoticeKind::Error ? QString("Error") : QString("Success"));
    }
}

void TestCommonWidgets::change_font_size_data()
{
    QTest::addColumn<int>("increment");  // -1: not given
    QTest::addColumn<int>("decrement");  // -1: not given
    QTest::addColumn<int>("bold");       // -1: not given
    QTest::addColumn<QString>("family"); // null: not given
    QTest::addColumn<int>("weight");     // -1: not given
    QTest::addColumn<int>("italic");     // -1: not given
    QTest::addColumn<int>("point_delta");
    QTest::addColumn<int>("expected_weight"); // -1: unchanged
    QTest::addColumn<bool>("expected_italic");

    QTest::newRow("nothing") << -1 << -1 << -1 << QString() << -1 << -1 << 0 << -1 << true;
    QTest::newRow("up 2, down 1") << 2 << 1 << -1 << QString() << -1 << -1 << 1 << -1 << true;
    QTest::newRow("zero increment applies") << 0 << -1 << -1 << QString() << -1 << -1 << 0 << -1 << true;
    QTest::newRow("weight then bold") << -1 << -1 << 1 << QString() << int(QFont::Light) << -1 << 0
                                      << int(QFont::Bold) << true;
    QTest::newRow("bold false beats weight") << -1 << -1 << 0 << QString() << int(QFont::Black) << -1 << 0
                                             << int(QFont::Normal) << true;
    QTest::newRow("weight alone") << -1 << -1 << -1 << QString() << int(QFont::DemiBold) << -1 << 0
                                  << int(QFont::DemiBold) << true;
    QTest::newRow("italic off") << -1 << -1 << -1 << QString() << -1 << 0 << 0 << -1 << false;
    QTest::newRow("family and size") << 1 << -1 << -1 << "Courier New" << -1 << -1 << 1 << -1 << true;
}

void TestCommonWidgets::change_font_size()
{
    QFETCH(int, increment);
    QFETCH(int, decrement);
    QFETCH(int, bold);
    QFETCH(QString, family);
    QFETCH(int, weight);
    QFETCH(int, italic);
    QFETCH(int, point_delta);
    QFETCH(int, expected_weight);
    QFETCH(bool, expected_italic);

    QLabel label("text");
    QFont start("Sans");
    start.setPointSize(10);
    start.setItalic(true);
    label.setFont(start);
    const auto opt = [](int v) { return v < 0 ? std::nullopt : std::optional<int>(v); };
    LVXDialog::change_font_size(&label, opt(increment), opt(decrement),
                                bold < 0 ? std::nullopt : std::optional<bool>(bold == 1),
                                family.isNull() ? std::nullopt : std::optional<QString>(family), opt(weight),
                                italic < 0 ? std::nullopt : std::optional<bool>(italic == 1));
    const QFont font = label.font();
    QCOMPARE(font.pointSize(), 10 + point_delta);
    QCOMPARE(font.weight(), expected_weight < 0 ? start.weight() : expected_weight);
    QCOMPARE(font.italic(), expected_italic);
    QCOMPARE(font.family(), family.isNull() ? start.family() : family);
}

void TestCommonWidgets::fix_dark_mode_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("with_combo");
    QTest::addColumn<bool>("debug");
    QTest::addColumn<QString>("style");
    QTest::addColumn<bool>("logged");
    QTest::newRow("light keeps style") << false << true << true << "color: red;" << false;
    QTest::newRow("light without combo") << false << false << true << "" << false;
    QTest::newRow("dark sets white") << true << true << false << "color: white;" << false;
    QTest::newRow("dark without combo, debug") << true << false << true << "" << true;
    QTest::newRow("dark without combo, quiet") << true << false << false << "" << false;
}

void TestCommonWidgets::fix_dark_mode()
{
    QFETCH(bool, dark);
    QFETCH(bool, with_combo);
    QFETCH(bool, debug);
    QFETCH(QString, style);
    QFETCH(bool, logged);
    BenchFixture f(dark);
    DebugMode mode(debug);
    LVXDialog dialog(f.win.get(), f.state.get());
    QComboBox combo;
    combo.setStyleSheet("color: red;");
    LogCapture log;
    dialog.fix_dark_mode(with_combo ? &combo : nullptr);
    if (with_combo)
        QCOMPARE(combo.styleSheet(), style);
    QCOMPARE(log.text().contains("error: Could not change stylesheet for dark mode"), logged);
}

// --- LVXStatusBar ------------------------------------------------------------

void TestCommonWidgets::status_message_before_state_is_never_hidden()
{
    FakeMainWin win; // no state yet
    LVXStatusBar* bar = win.statusbar;
    bar->showMessage("Loading", 50);
    QVERIFY(!bar->isHidden());
    QVERIFY(!bar->hide_status_bar_timer.isActive());
    QVERIFY(!bar->time_to_hide);
    QTest::qWait(200);
    QVERIFY(!bar->isHidden()); // Qt removed its text, the bar stays
    QCOMPARE(bar->currentMessage(), QString());
    // Once the state is there, the next message arms the hide time.
    BenchFixture f;
    bar->bench_state = f.state.get();
    bar->showMessage("Loaded", 50);
    QVERIFY(bar->hide_status_bar_timer.isActive());
    QTRY_VERIFY(bar->isHidden());
}

void TestCommonWidgets::status_timer_keeps_first_interval()
{
    BenchFixture f;
    QMainWindow win;
    TestStatusBar bar(&win);
    bar.hide();
    bar.bench_state = f.state.get();
    bar.showMessage("first", 2000);
    QVERIFY(!bar.isHidden());
    QVERIFY(bar.hide_status_bar_timer.isActive());
    QVERIFY(!bar.hide_status_bar_timer.isSingleShot());
    QCOMPARE(bar.hide_status_bar_timer.interval(), 2000);
    QVERIFY(qAbs(msecs_until(*bar.time_to_hide) - 2000) < 300);
    bar.showMessage2("second", 5000, false);
    QCOMPARE(bar.hide_status_bar_timer.interval(), 2000); // interval and phase stay
    QVERIFY(qAbs(msecs_until(*bar.time_to_hide) - 5000) < 300);
    // An empty message changes nothing of the timing.
    const QDateTime hide_at = *bar.time_to_hide;
    bar.showMessage("", 100);
    bar.showMessage2("", 100, false);
    QCOMPARE(*bar.time_to_hide, hide_at);
    QVERIFY(!bar.isHidden());

    bar._on_status_bar_timer(); // a tick before the hide time
    QVERIFY(!bar.isHidden());
    QVERIFY(bar.hide_status_bar_timer.isActive());
    // A resize empties and hides at once; the timer runs on to its hide time.
    bar.clear_messages_and_hide();
    QVERIFY(bar.isHidden());
    QVERIFY(bar.hide_status_bar_timer.isActive());
    bar.showMessage("third", 100);
    bar.time_to_hide = QDateTime::currentDateTime().addMSecs(-1);
    bar._on_status_bar_timer();
    QVERIFY(bar.isHidden());
    QVERIFY(!bar.has_messages());
    QVERIFY(!bar.hide_status_bar_timer.isActive());
}

void TestCommonWidgets::status_hides_after_letter_time()
{
    BenchFixture f;
    LVXStatusBar* bar = f.win->statusbar;
    const QString msg = "Saved!";
    // What every caller passes when it has no time of its own: 90 ms per letter.
    const int msecs = AppDef::STATUS_DISPLAY_LETTER_PER_MSEC * msg.size();
    QCOMPARE(msecs, 540);
    QElapsedTimer clock;
    clock.start();
    bar->showMessage(msg, msecs);
    QTest::qWait(300);
    QVERIFY(clock.elapsed() < 500 ? !bar->isHidden() : true);
    QTRY_VERIFY_WITH_TIMEOUT(bar->isHidden(), 3000);
    QVERIFY(clock.elapsed() >= 500);
    QVERIFY(!bar->hide_status_bar_timer.isActive());
}

void TestCommonWidgets::status_later_message_waits_for_a_tick()
{
    BenchFixture f;
    LVXStatusBar* bar = f.win->statusbar;
    QElapsedTimer clock;
    clock.start();
    bar->showMessage("short", 400); // ticks every 400 ms from now
    QTest::qWait(300);
    bar->showMessage2("longer", 1000, false); // hide time about 1300 ms
    QVERIFY(bar->time_to_hide);
    const QDateTime hide_time = *bar->time_to_hide;
    // The running timer keeps its 400 ms tick: the message goes at the first
    // tick after its hide time, not at a timer of its own.
    QVERIFY(bar->hide_status_bar_timer.isActive());
    QCOMPARE(bar->hide_status_bar_timer.interval(), 400);
    while (!bar->isHidden() && clock.elapsed() < 4000)
        QTest::qWait(10);
    const qint64 hidden_at = clock.elapsed();
    QVERIFY(bar->isHidden());
    QVERIFY(QDateTime::currentDateTime() >= hide_time); // never before the hide time
    QVERIFY2(hidden_at < 2500, qPrintable(QString::number(hidden_at)));
}

void TestCommonWidgets::floating_label_geometry_data()
{
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QString>("message");
    QTest::newRow("default window") << QSize(1456, 791) << "Mean: 12.5 | Std: 3.2 | Missing: 0";
    QTest::newRow("one letter") << QSize(800, 600) << "x";
    QTest::newRow("narrow window, long text") << QSize(200, 150)
                                              << "A long statistics line that is wider than the window";
}

void TestCommonWidgets::floating_label_geometry()
{
    QFETCH(QSize, window);
    QFETCH(QString, message);
    BenchFixture f;
    f.win->resize(window);
    LVXStatusBar* bar = f.win->statusbar;
    QPalette pal = bar->palette();
    pal.setColor(QPalette::Window, QColor(10, 20, 30));
    bar->setPalette(pal);

    bar->showMessage2(message, 3000);
    LVXFloatingLabel* label = bar->floating_status_label;
    QCOMPARE(label->parentWidget(), static_cast<QWidget*>(f.win.get()));
    const QFontMetrics fm(label->font());
    const int w = fm.horizontalAdvance(message), h = fm.height();
    const QSize win_size = f.win->geometry().size();
    QCOMPARE(win_size, window);
    QCOMPARE(label->geometry(), QRect(window.width() - w - 38, window.height() - h - 10, w + 10, h + 5));
    QCOMPARE(label->geometry().right() + 1, window.width() - 28);
    QCOMPARE(label->geometry().bottom() + 1, window.height() - 5);
    QCOMPARE(label->text(), message);
    QCOMPARE(label->styleSheet(), QString("background-color: rgb(10, 20, 30)"));
    QCOMPARE(label->alignment(), Qt::AlignRight | Qt::AlignBottom);
    QVERIFY(label->isVisibleTo(f.win.get()));
    QVERIFY(bar->isHidden()); // the floating path does not show the bar
    QCOMPARE(bar->status_label->text(), QString());
    QVERIFY(bar->time_to_hide);
    QVERIFY(bar->has_messages());
}

void TestCommonWidgets::floating_label_empty_message()
{
    BenchFixture f;
    f.win->resize(800, 600);
    LVXStatusBar* bar = f.win->statusbar;
    bar->showMessage2("", 1000);
    LVXFloatingLabel* label = bar->floating_status_label;
    QVERIFY(label->isVisibleTo(f.win.get()));
    QCOMPARE(label->width(), 10);
    QCOMPARE(label->height(), QFontMetrics(label->font()).height() + 5);
    QVERIFY(!bar->time_to_hide);
    QVERIFY(!bar->hide_status_bar_timer.isActive());
    QVERIFY(!bar->has_messages());
}

void TestCommonWidgets::floating_label_without_parent_falls_back()
{
    BenchFixture f;
    DebugMode mode(true);
    LVXStatusBar bar(nullptr);
    bar.hide();
    bar.bench_state = f.state.get();
    LogCapture log;
    bar.showMessage2("Column stats", 1000);
    QCOMPARE(bar.status_label->text(), QString("Column stats"));
    QVERIFY(!bar.isHidden());
    QVERIFY(bar.floating_status_label->isHidden());
    QCOMPARE(bar.floating_status_label->text(), QString());
    QVERIFY(bar.time_to_hide);
    QVERIFY(log.text().contains("debug: Could not display floating status label"));
}

void TestCommonWidgets::floating_label_click_hides_keeps_text()
{
    BenchFixture f;
    f.win->resize(800, 600);
    f.win->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.win.get()));
    LVXStatusBar* bar = f.win->statusbar;
    bar->showMessage2("Unique: 42", 5000);
    LVXFloatingLabel* label = bar->floating_status_label;
    QVERIFY(label->isVisible());
    QTest::mouseClick(label, Qt::LeftButton);
    QVERIFY(!label->isVisible());
    QCOMPARE(label->text(), QString("Unique: 42"));
    QVERIFY(bar->has_messages());
}

void TestCommonWidgets::status_bar_path_and_clearing()
{
    BenchFixture f;
    f.win->resize(800, 600);
    f.win->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.win.get()));
    LVXStatusBar* bar = f.win->statusbar;
    // An empty message on a hidden bar leaves it hidden.
    bar->showMessage("", 1000);
    QVERIFY(bar->isHidden());
    bar->showMessage2("", 1000, false);
    QVERIFY(bar->isHidden());
    QVERIFY(!bar->hide_status_bar_timer.isActive());

    bar->showMessage2("Rows: 10", 5000, false);
    QCOMPARE(bar->status_label->text(), QString("Rows: 10"));
    QVERIFY(!bar->isHidden());
    bar->showMessage2("", 5000, false); // empties the label, the bar stays
    QCOMPARE(bar->status_label->text(), QString());
    QVERIFY(!bar->isHidden());

    // Qt's temporary message hides the bar's own label while it shows.
    bar->showMessage("Working", 5000);
    bar->showMessage2("Rows: 20", 5000, false);
    QCOMPARE(bar->status_label->text(), QString("Rows: 20"));
    QVERIFY(bar->status_label->isHidden());

    // The floating label stays while a bar message comes and goes.
    bar->showMessage2("float", 5000);
    bar->showMessage("bar", 5000);
    QVERIFY(bar->floating_status_label->isVisibleTo(f.win.get()));

    bar->clearMessage();
    QVERIFY(!bar->isHidden()); // visible and empty until the hide tick
    QCOMPARE(bar->currentMessage(), QString());
    QCOMPARE(bar->status_label->text(), QString());
    QVERIFY(bar->has_messages()); // the floating label still holds text

    bar->clear_messages_and_hide();
    QVERIFY(bar->isHidden());
    QVERIFY(bar->floating_status_label->isHidden());
    QVERIFY(!bar->has_messages());
}

// --- DelayUITool -------------------------------------------------------------

void TestCommonWidgets::delay_ui_zero_handles_nothing()
{
    bool delivered = false;
    QTimer::singleShot(0, this, [&] { delivered = true; });
    DelayUITool::delay_ui(0);
    DelayUITool::delay_ui(0.0004);
    QVERIFY(!delivered);
    QTRY_VERIFY(delivered);
}

void TestCommonWidgets::delay_ui_idle_returns_early()
{
    bool delivered = false;
    QTimer::singleShot(0, this, [&] { delivered = true; });
    QElapsedTimer clock;
    clock.start();
    DelayUITool::delay_ui(5);
    QVERIFY(delivered); // the thread's events were handled during the wait
    QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
}

void TestCommonWidgets::delay_ui_busy_ends_after_31_passes()
{
    QTimer busy;
    int ticks = 0;
    connect(&busy, &QTimer::timeout, this, [&] { ++ticks; });
    busy.start(0);
    QElapsedTimer clock;
    clock.start();
    DelayUITool::delay_ui(10);
    const qint64 took = clock.elapsed();
    busy.stop();
    QVERIFY(ticks > 31);
    QVERIFY2(took >= 2800 && took < 6000, qPrintable(QString::number(took)));
}

void TestCommonWidgets::mnemonics_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("given");
    QTest::addColumn<QStringList>("plain");
    QTest::newRow("word starts first") << QStringList{"File", "Filter", "Save As", "Save"}
                                       << QStringList{"&File", "F&ilter", "&Save As", "S&ave"}
                                       << QStringList{"File", "Filter", "Save As", "Save"};
    QTest::newRow("a letter set by hand is kept and taken")
        << QStringList{"Open", "&Other"} << QStringList{"O&pen", "&Other"} << QStringList{"Open", "Other"};
    QTest::newRow("the most entries get a letter")
        << QStringList{"ab", "a", "b"} << QStringList{"&ab", "a", "&b"} << QStringList{"ab", "a", "b"};
    QTest::newRow("an earlier entry moves so a later one gets a letter") << QStringList{"ab", "a"} << QStringList{"a&b", "&a"} << QStringList{"ab", "a"};
    QTest::newRow("ampersands in the text stay text")
        << QStringList{"Fish && Chips", "F"} << QStringList{"Fish && &Chips", "&F"}
        << QStringList{"Fish & Chips", "F"};
    QTest::newRow("no letter left") << QStringList{"x", "x", "-"} << QStringList{"&x", "x", "-"}
                                    << QStringList{"x", "x", "-"};
}

void TestCommonWidgets::mnemonics()
{
    QFETCH(QStringList, texts);
    QFETCH(QStringList, given);
    QFETCH(QStringList, plain);
    QMenu menu;
    for (const QString& text : texts)
        menu.addAction(text);
    menu.addSeparator();
    Mnemonics::give(menu.actions());
    QStringList got;
    QStringList got_plain;
    for (QAction* a : menu.actions()) {
        if (a->isSeparator())
            continue;
        got << a->text();
        got_plain << Mnemonics::plain_text(a);
    }
    QCOMPARE(got, given);
    QCOMPARE(got_plain, plain);
    // Giving again changes nothing.
    Mnemonics::give(menu.actions());
    got.clear();
    for (QAction* a : menu.actions()) {
        if (!a->isSeparator())
            got << a->text();
    }
    QCOMPARE(got, given);
}

// A text set after the letters were given is the new plain text; a menu of
// a row that was taken away frees its letter.
void TestCommonWidgets::mnemonics_follow_changed_texts()
{
    QMenuBar bar;
    QMenu* first = bar.addMenu(QStringLiteral("Docs"));
    QMenu* second = bar.addMenu(QStringLiteral("Data"));
    first->addAction(QStringLiteral("Reload"));
    Mnemonics::give(&bar);
    QCOMPARE(first->title(), QStringLiteral("&Docs"));
    QCOMPARE(second->title(), QStringLiteral("D&ata"));
    QCOMPARE(first->actions().front()->text(), QStringLiteral("&Reload"));
    first->setTitle(QStringLiteral("Notes"));
    bar.removeAction(first->menuAction());
    Mnemonics::give(&bar);
    QCOMPARE(second->title(), QStringLiteral("&Data"));
    bar.insertAction(second->menuAction(), first->menuAction());
    Mnemonics::give(&bar);
    QCOMPARE(first->title(), QStringLiteral("&Notes"));
    QCOMPARE(Mnemonics::plain_text(first->menuAction()), QStringLiteral("Notes"));
}

// A dialog and a message box are wide enough for their whole titles, so no
// window manager cuts them.
void TestCommonWidgets::windows_have_room_for_their_titles()
{
    BenchFixture f;
    LVXDialog dialog(f.win.get(), f.state.get());
    dialog.setWindowTitle(QStringLiteral("Join web_page with another worksheet of the same node"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(TitleRoom::width_for(&dialog) > 300);
    QVERIFY2(dialog.width() >= TitleRoom::width_for(&dialog), qPrintable(QString::number(dialog.width())));

    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Cloud node ready for your worksheets"));
    box.setText(QStringLiteral("Ready."));
    TitleRoom::keep(&box);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QVERIFY2(box.width() >= TitleRoom::width_for(&box), qPrintable(QString::number(box.width())));
    box.close();
}

QTEST_MAIN(TestCommonWidgets)
#include "test_common_widgets.moc"
