/*
 * Drives a tab's pop-up, status-bar and result-notice calls through Qt Test tables and checks what
 * they leave behind: a recorded box, the status-bar text, the hide timer and the captured log.
 * Most rows carry a call on a tab plus the expected outcome; the matching test builds a fresh
 * NoticeBench, runs the call on its tab and compares. The bench starts with an old message in the
 * status bar, so an untouched bar can be told from one that was written to. The thread tests first
 * run a small worker to its end and then hand it to the tab.
 */
#include "TabFixture.h"

#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/common_widgets/LVXThread.h"
#include "lumivorex/notice_box/NoticeSeam.h"

#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/OPResult.h"

#include <QtTest>

#include <stdexcept>

using namespace lumivorexcore;

using TabCall = std::function<void(Tab*)>;
// Qt Test passes column values through QMetaType, so both types are registered here, at global
// scope and ahead of the first addColumn or QFETCH that names them.
Q_DECLARE_METATYPE(TabCall)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Rows expect this text wherever the call under test must leave the message area alone.
const QString OLD = QStringLiteral("old message");

// The three builders differ in the status word they give the result. An omitted details argument
// stays nullopt, which is distinct from an empty string.
OPResult ok(const QString& msg, const std::optional<QString>& details = std::nullopt)
{
    return OPResult(msg, details, "success");
}
// The user-error flag is not set here, so boxes built from this result are expected to open with
// the system-error sentence; a row that wants the other wording sets is_user_error itself.
OPResult failed(const QString& msg, const std::optional<QString>& details = std::nullopt)
{
    return OPResult(msg, details, "error");
}
// A status that is neither "success" nor "error", for rows that check how such a result is routed.
OPResult unknown(const QString& msg) { return OPResult(msg, std::nullopt, "unknown"); }

// Box text expected for a failure that is not the user's own. Rows for user errors spell out "An
// error occurred:" instead, so the two openings are told apart.
QString system_error(const QString& text) { return "A system error occurred:\n\n" + text; }

// A worker that succeeds or throws.
class Worker : public LVXThread {
public:
    // The last two strings are the success and failure messages that the notice tests expect to
    // see as "Loaded" and "Could not load".
    Worker(AppState* state, bool fail) : LVXThread(nullptr, state, nullptr, "Loaded", "Could not load"), _fail(fail) {}

protected:
    void _run() override
    {
        // The text "boom" has to turn up in the box's details, while the box's main text stays at
        // the general failure message.
        if (_fail)
            throw std::runtime_error("boom");
    }

private:
    bool _fail;
};

// A worker that fails for the user's own slip.
class SlipWorker : public LVXThread {
public:
    explicit SlipWorker(AppState* state) : LVXThread(nullptr, state, nullptr, "Loaded", "Could not load") {}

protected:
    // Throwing UserError rather than a plain runtime error is what changes the expected wording
    // and moves the cause into the main text.
    void _run() override { throw UserError("There is no folder /x/out"); }
};

// Everything a test needs: log capture (made first, so that it outlives the
// bench's threads), the bench, the seam and a tab with an old status message.
struct NoticeBench {
    // Members are built in declaration order before this body runs, so the bench's state and
    // window already exist when the tab is created. In destruction the order is reversed and the
    // tab goes first.
    NoticeBench()
    {
        tab = Tab::create<TestTab>(3, QString("Sheet"), bench.state.get());
        // The qualified call goes straight to the QStatusBar version, so nothing that LVXStatusBar
        // may add to showing a message takes part in the setup.
        sb()->QStatusBar::showMessage(OLD);
        // Together with the reset below, this leaves no hide pending. A timer found active after
        // the call was therefore started by the call.
        sb()->hide_status_bar_timer.stop();
        sb()->time_to_hide.reset();
    }
    LVXStatusBar* sb() const { return bench.win->statusbar; }
    // Picks the records of one level and strips the prefix: with level "error", the record "error:
    // Bad" gives "Bad". Order is kept, so callers can compare whole lists.
    QStringList logged(const QString& level) const
    {
        QStringList out;
        for (const QString& r : log.records())
            if (r.startsWith(level + ": "))
                out << r.mid(level.size() + 2);
        return out;
    }

    // Must stay the first member: it is then destroyed last and is still there while the bench
    // shuts down.
    LogCapture log;
    TabBench bench;
    NoticeSeam seam;
    std::unique_ptr<TestTab> tab;
};

// Turns the enum into the word used in the tables. A kind other than the two named becomes
// "other", which no row expects, so the comparison fails.
QString kind_name(NoticeKind kind)
{
    switch (kind) {
    case NoticeKind::Error: return "error";
    case NoticeKind::Success: return "success";
    default: return "other";
    }
}

// Compares the one box shown (or none) with the expectation.
void check_box(const NoticeBench& nb, const QString& kind, const QString& title, const QString& text,
               const QString& details)
{
    // With "none" only the absence of a box is checked; title, text and details of the row are
    // ignored.
    if (kind == "none") {
        QCOMPARE(nb.seam.boxes.size(), 0);
        return;
    }
    // Also guards the next line: QCOMPARE returns from this function on a mismatch, so first() is
    // not reached on an empty list.
    QCOMPARE(nb.seam.boxes.size(), 1);
    const NoticeRecord& box = nb.seam.boxes.first();
    QCOMPARE(kind_name(box.kind), kind);
    QCOMPARE(box.title, title);
    QCOMPARE(box.text, text);
    QCOMPARE(box.detailed_text, details);
    QCOMPARE(box.parent.data(), nb.tab->tab_widget.data()); // opens on the tab's page
}

// A table of calls on a tab and what each leaves: the box ("none" for no box),
// its text and details, the status-bar message and the logged errors.
void add_result_call_columns()
{
    QTest::addColumn<TabCall>("call");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("errors");
}

// Runs the row's call on a fresh tab and checks what it left.
void check_result_call()
{
    // QFETCH looks columns up by name in the current row, so this helper works for any test whose
    // data function called add_result_call_columns().
    QFETCH(TabCall, call);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QString, details);
    QFETCH(QString, status);
    QFETCH(QStringList, errors);
    NoticeBench nb;
    call(nb.tab.get());
    // The tables have no title column: rows that force a pop-up still expect the default title,
    // even when they pass an intro.
    check_box(nb, kind, kind == "error" ? "Error" : "Success", text, details);
    // A failed check inside check_box() returns only from that helper, so the status and log
    // comparisons still run.
    QCOMPARE(nb.sb()->currentMessage(), status);
    QCOMPARE(nb.logged("error"), errors);
}

} // namespace

// Qt Test runs the private slots as tests. A slot named x_data fills the table for x, which then
// runs once per row; the last two tests have no table and run once.
class TestTabNotices : public QObject {
    Q_OBJECT
private slots:
    void popups_data();
    void popups();
    void status_bar_data();
    void status_bar();
    void status_bar_warning_logs_data();
    void status_bar_warning_logs();
    void notify_op_result_data();
    void notify_op_result();
    void notify_op_result_list_data();
    void notify_op_result_list();
    void notify_thread_result_data();
    void notify_thread_result();
    void notify_thread_result_of_a_slip();
    void notify_thread_result_needs_a_thread();
};

// ---------------------------------------------------------------------------
// Boxes

void TestTabNotices::popups_data()
{
    QTest::addColumn<TabCall>("call");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("details");

    // The lambda is wrapped in TabCall because the stream operator takes the exact type it is
    // given, and a bare lambda would not match the column's type. The final true marks the error
    // as the user's, which drops the word "system" from the text.
    QTest::newRow("user error") << TabCall([](Tab* t) { t->popup_error("Bad input", {}, {}, {}, true); })
                                << "error" << "Error" << "An error occurred:\n\nBad input" << "";
    QTest::newRow("system error") << TabCall([](Tab* t) { t->popup_error("Disk gone"); }) << "error" << "Error"
                                  << system_error("Disk gone") << "";
    QTest::newRow("error with details and title")
        << TabCall([](Tab* t) { t->popup_error("Disk gone", "Traceback", "Save"); }) << "error" << "Save"
        << system_error("Disk gone") << "Traceback";
    QTest::newRow("success with title") << TabCall([](Tab* t) { t->popup_success("Saved", {}, "Save"); })
                                        << "success" << "Save" << "Saved" << "";
    QTest::newRow("success without title") << TabCall([](Tab* t) { t->popup_success("Saved", "more"); })
                                           << "success" << "Success" << "Saved" << "more";
    // Intro and message are joined by a blank line: "I" and "M" give "I\n\nM".
    QTest::newRow("intro and message") << TabCall([](Tab* t) { t->popup_result(true, "M", {}, {}, "I"); })
                                       << "success" << "Success" << "I\n\nM" << "";
    // An intro that repeats the message is not shown twice, so the text is "I" and not "I\n\nI".
    QTest::newRow("intro equal to message") << TabCall([](Tab* t) { t->popup_result(false, "I", {}, {}, "I"); })
                                            << "error" << "Error" << system_error("I") << "";
    QTest::newRow("intro only") << TabCall([](Tab* t) { t->popup_success(QString(), {}, {}, "I"); }) << "success"
                                << "Success" << "I" << "";
    // Success and failure differ when there is nothing to say: a failure opens no box, while the
    // next row's success opens one with an empty text.
    QTest::newRow("failure without texts") << TabCall([](Tab* t) { t->popup_result(false); }) << "none" << ""
                                           << "" << "";
    QTest::newRow("success without texts") << TabCall([](Tab* t) { t->popup_result(true); }) << "success"
                                           << "Success" << "" << "";

    QTest::newRow("op result: none") << TabCall([](Tab* t) { t->popup_op_result(std::nullopt, "I"); }) << "none"
                                     << "" << "" << "";
    QTest::newRow("op result: empty texts") << TabCall([](Tab* t) { t->popup_op_result(failed("")); }) << "none"
                                            << "" << "" << "";
    // Details alone do not open an error box, yet they do open a success box, as the row "success
    // with details only" shows.
    QTest::newRow("op result: failure with details only")
        << TabCall([](Tab* t) { t->popup_op_result(failed("", QString("tb"))); }) << "none" << "" << "" << "";
    QTest::newRow("op result: failure")
        << TabCall([](Tab* t) { t->popup_op_result(failed("Bad", QString("tb"))); }) << "error" << "Error"
        << system_error("Bad") << "tb";
    QTest::newRow("op result: a user's mistake")
        << TabCall([](Tab* t) {
               OPResult r = failed("No such column");
               r.is_user_error = true;
               t->popup_op_result(r);
           })
        << "error" << "Error" << "An error occurred:\n\nNo such column" << "";
    // The opening sentence stands before the intro, and the result's message follows after a
    // further blank line.
    QTest::newRow("op result: failure with intro")
        << TabCall([](Tab* t) { t->popup_op_result(failed("Bad"), "Could not save."); }) << "error" << "Error"
        << system_error("Could not save.\n\nBad") << "";
    QTest::newRow("op result: success with details only")
        << TabCall([](Tab* t) { t->popup_op_result(ok("", QString("log"))); }) << "success" << "Success" << ""
        << "log";
    // A result that is not a failure is shown as a success, even if its status is not "success"
    // either.
    QTest::newRow("op result: neither success nor failure")
        << TabCall([](Tab* t) { t->popup_op_result(unknown("Hm")); }) << "success" << "Success" << "Hm" << "";
}

void TestTabNotices::popups()
{
    QFETCH(TabCall, call);
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, details);
    NoticeBench nb;
    call(nb.tab.get());
    check_box(nb, kind, title, text, details);
    // Pop-up calls must not touch the status bar, whichever box they open.
    QCOMPARE(nb.sb()->currentMessage(), OLD);
}

// ---------------------------------------------------------------------------
// Status bar

void TestTabNotices::status_bar_data()
{
    QTest::addColumn<TabCall>("call");
    QTest::addColumn<QString>("message");  // Qt message area afterwards
    QTest::addColumn<QString>("floating"); // floating label afterwards
    QTest::addColumn<int>("msecs");        // hide time armed, -1 for none

    // Without a given time the message stays for 90 ms per character: 5 × 90 = 450. The next two
    // rows show that 0 and -1 fall back to the same sum, while a positive time is used as it is.
    QTest::newRow("5 letters") << TabCall([](Tab* t) { t->show_status_bar("Saved"); }) << "Saved" << "" << 450;
    QTest::newRow("time 0") << TabCall([](Tab* t) { t->show_status_bar("Saved", 0); }) << "Saved" << "" << 450;
    QTest::newRow("time -1") << TabCall([](Tab* t) { t->show_status_bar("Saved", -1); }) << "Saved" << "" << 450;
    QTest::newRow("time 3000") << TabCall([](Tab* t) { t->show_status_bar("Saved", 3000); }) << "Saved" << ""
                               << 3000;
    // 20 × 90 = 1800, so a longer text goes on lengthening the time.
    QTest::newRow("20 letters, no cap") << TabCall([](Tab* t) { t->show_status_bar(QString(20, 'x')); })
                                        << QString(20, 'x') << "" << 1800;
    // The emoji is one code point but two UTF-16 units. Counting code points gives 4 × 90 = 360;
    // QString::size() would count 5 and give 450.
    QTest::newRow("code points, not UTF-16 units")
        << TabCall([](Tab* t) { t->show_status_bar(QString::fromUtf8("ok \xF0\x9F\x98\x80")); })
        << QString::fromUtf8("ok \xF0\x9F\x98\x80") << "" << 360;
    QTest::newRow("empty text clears") << TabCall([](Tab* t) { t->show_status_bar(""); }) << "" << "" << -1;
    // The second method writes to the floating label and leaves the message area at its old text,
    // with the same rule for the time.
    QTest::newRow("floating label") << TabCall([](Tab* t) { t->show_status_bar2("Saved"); }) << OLD << "Saved"
                                    << 450;
    QTest::newRow("floating label, time 700") << TabCall([](Tab* t) { t->show_status_bar2("Saved", 700); }) << OLD
                                              << "Saved" << 700;

    QTest::newRow("op result") << TabCall([](Tab* t) { t->show_status_bar_op_result(ok("Done")); }) << "Done" << ""
                               << 360;
    // Here the intro is joined by a full stop and a space, not by a blank line. The time follows
    // the joined text: "Load. Done" has 10 characters, so 900.
    QTest::newRow("op result with intro")
        << TabCall([](Tab* t) { t->show_status_bar_op_result(ok("Done"), std::nullopt, "Load"); }) << "Load. Done"
        << "" << 900;
    QTest::newRow("op result, intro equal to message")
        << TabCall([](Tab* t) { t->show_status_bar_op_result(ok("Done"), std::nullopt, "Done"); }) << "Done" << ""
        << 360;
    QTest::newRow("op result without message, intro")
        << TabCall([](Tab* t) { t->show_status_bar_op_result(ok(""), std::nullopt, "Load"); }) << "Load" << ""
        << 360;
    // A successful result without any text does not clear the bar, unlike show_status_bar(""),
    // which does.
    QTest::newRow("op result without any text")
        << TabCall([](Tab* t) { t->show_status_bar_op_result(ok("")); }) << OLD << "" << -1;
    // With no result, the time and intro passed alongside have no effect.
    QTest::newRow("op result none") << TabCall([](Tab* t) { t->show_status_bar_op_result(std::nullopt, 10, "I"); })
                                    << OLD << "" << -1;
    QTest::newRow("failed op result shown alike")
        << TabCall([](Tab* t) { t->show_status_bar_op_result(failed("Oops")); }) << "Oops" << "" << 360;
    QTest::newRow("op result with time")
        << TabCall([](Tab* t) { t->show_status_bar_op_result(ok("Done"), 5000); }) << "Done" << "" << 5000;
    // The added prefix counts towards the time: "Warning: disk low" has 17 characters and 17 × 90
    // = 1530.
    QTest::newRow("warning") << TabCall([](Tab* t) { t->show_status_bar_warning("disk low"); })
                             << "Warning: disk low" << "" << 1530;
}

void TestTabNotices::status_bar()
{
    QFETCH(TabCall, call);
    QFETCH(QString, message);
    QFETCH(QString, floating);
    QFETCH(int, msecs);
    NoticeBench nb;
    // The clock is read on both sides of the call, because the exact moment at which the hide time
    // was computed is unknown; it must lie between before + msecs and after + msecs.
    const QDateTime before = QDateTime::currentDateTime();
    call(nb.tab.get());
    const QDateTime after = QDateTime::currentDateTime();

    QCOMPARE(nb.sb()->currentMessage(), message);
    QCOMPARE(nb.sb()->floating_status_label->text(), floating);
    // A row with -1 expects the timer to be idle, and the block below is then skipped.
    QCOMPARE(nb.sb()->hide_status_bar_timer.isActive(), msecs >= 0);
    if (msecs >= 0) {
        QCOMPARE(nb.sb()->hide_status_bar_timer.interval(), msecs);
        QVERIFY(nb.sb()->time_to_hide);
        QVERIFY(*nb.sb()->time_to_hide >= before.addMSecs(msecs));
        QVERIFY(*nb.sb()->time_to_hide <= after.addMSecs(msecs));
        // The widget that must be visible depends on the channel: the floating label if the row
        // expects text there, otherwise the status bar itself.
        QVERIFY(floating.isEmpty() ? nb.sb()->isVisible() : nb.sb()->floating_status_label->isVisible());
    }
    QCOMPARE(nb.seam.boxes.size(), 0);
}

void TestTabNotices::status_bar_warning_logs_data()
{
    QTest::addColumn<std::optional<QString>>("details");
    QTest::addColumn<bool>("log");
    QTest::addColumn<QStringList>("expected");
    // The logged text lacks the "Warning: " prefix that the bar shows, and details are appended
    // after a space.
    QTest::newRow("no details") << std::optional<QString>() << true << QStringList{"disk low"};
    QTest::newRow("details") << std::optional<QString>("at /tmp") << true << QStringList{"disk low at /tmp"};
    // Switching the log off suppresses only the record; the test still expects the message in the
    // bar.
    QTest::newRow("no log") << std::optional<QString>("at /tmp") << false << QStringList();
}

void TestTabNotices::status_bar_warning_logs()
{
    QFETCH(std::optional<QString>, details);
    QFETCH(bool, log);
    QFETCH(QStringList, expected);
    NoticeBench nb;
    nb.tab->show_status_bar_warning("disk low", details, log);
    QCOMPARE(nb.sb()->currentMessage(), QString("Warning: disk low"));
    QCOMPARE(nb.logged("warning"), expected);
}

// ---------------------------------------------------------------------------
// Operation-result notices

void TestTabNotices::notify_op_result_data()
{
    add_result_call_columns();

    // A typed empty list is needed for the stream operator, which could not deduce a type from
    // bare braces.
    const QStringList none;
    // Forcing both channels and giving an intro still produces nothing when there is no result.
    QTest::newRow("no result") << TabCall([](Tab* t) { t->notify_op_result(std::nullopt, true, true, "I"); })
                               << "none" << "" << "" << OLD << none;
    QTest::newRow("success") << TabCall([](Tab* t) { t->notify_op_result(ok("Saved")); }) << "none" << "" << ""
                             << "Saved" << none;
    QTest::newRow("success without message") << TabCall([](Tab* t) { t->notify_op_result(ok("")); }) << "none"
                                             << "" << "" << OLD << none;
    // An unforced failure goes to a box and to the log, where message and details are joined by a
    // line break: "Bad\ntb". The old status message stays.
    QTest::newRow("failure") << TabCall([](Tab* t) { t->notify_op_result(failed("Bad", QString("tb"))); })
                             << "error" << system_error("Bad") << "tb" << OLD << QStringList{"Bad\ntb"};
    QTest::newRow("failure without details") << TabCall([](Tab* t) { t->notify_op_result(failed("Bad")); })
                                             << "error" << system_error("Bad") << "" << OLD
                                             << QStringList{"Bad"};
    // Without a message no box opens, but the details still reach the log, with no leading line
    // break.
    QTest::newRow("failure without message")
        << TabCall([](Tab* t) { t->notify_op_result(OPResult(QString(), QString("tb"), "error")); }) << "none" << ""
        << "" << OLD << QStringList{"tb"};
    // Forcing the status bar moves the failure out of the box but does not stop the logging. The
    // log has "Bad" without the intro.
    QTest::newRow("failure forced to status bar")
        << TabCall([](Tab* t) { t->notify_op_result(failed("Bad"), false, true, "Load"); }) << "none" << "" << ""
        << "Load. Bad" << QStringList{"Bad"};
    QTest::newRow("success forced to pop-up")
        << TabCall([](Tab* t) { t->notify_op_result(ok("Saved"), true, false, "Save"); }) << "success"
        << "Save\n\nSaved" << "" << OLD << none;
    QTest::newRow("both forced: pop-up wins")
        << TabCall([](Tab* t) { t->notify_op_result(ok("Saved"), true, true, "Save"); }) << "success"
        << "Save\n\nSaved" << "" << OLD << none;
    // An intro is used only when a channel is forced. This row and the next pass "Save" with both
    // flags off and expect it to be left out.
    QTest::newRow("intro unforced, success")
        << TabCall([](Tab* t) { t->notify_op_result(ok("Saved"), false, false, "Save"); }) << "none" << "" << ""
        << "Saved" << none;
    QTest::newRow("intro unforced, failure")
        << TabCall([](Tab* t) { t->notify_op_result(failed("Bad"), false, false, "Save"); }) << "error"
        << system_error("Bad") << "" << OLD << QStringList{"Bad"};
    // Without a forced channel, a result of this kind goes to a box instead of the status bar, and
    // nothing is logged as an error.
    QTest::newRow("neither success nor failure")
        << TabCall([](Tab* t) { t->notify_op_result(unknown("Hm")); }) << "success" << "Hm" << "" << OLD << none;
}

void TestTabNotices::notify_op_result()
{
    check_result_call();
}

namespace {
// Results m1..mN, all succeeded unless listed; the last carries details.
QList<OPResult> results(int count, QList<int> failed_list = {}, bool with_messages = true)
{
    QList<OPResult> out;
    for (int i = 1; i <= count; ++i) {
        const QString msg = with_messages ? QString("m%1").arg(i) : QString();
        const std::optional<QString> details = i == count ? std::optional<QString>("d") : std::nullopt;
        out << (failed_list.contains(i) ? failed(msg, details) : ok(msg, details));
    }
    return out;
}
// Builds the merged form of messages from..to, both included: lines(4, 5) is "- m4\n- m5\n". The
// line break after the last entry is part of the expected text.
QString lines(int from, int to)
{
    QString out;
    for (int i = from; i <= to; ++i)
        out += QString("- m%1\n").arg(i);
    return out;
}
} // namespace

void TestTabNotices::notify_op_result_list_data()
{
    add_result_call_columns();
    const QStringList none;

    QTest::newRow("empty") << TabCall([](Tab* t) { t->notify_op_result_list({}, true); }) << "none" << "" << ""
                           << OLD << none;
    QTest::newRow("one, as notify_op_result")
        << TabCall([](Tab* t) { t->notify_op_result_list({failed("Bad")}, false, true, "Load"); }) << "none" << ""
        << "" << "Load. Bad" << QStringList{"Bad"};
    // Two results are not merged: the success goes to the status bar and the failure to a box, and
    // neither replaces the other.
    QTest::newRow("two: each on its own")
        << TabCall([](Tab* t) { t->notify_op_result_list({ok("A"), failed("B")}); }) << "error" << system_error("B")
        << "" << "A" << QStringList{"B"};
    // From the merged list, only the first three messages appear in the status bar; the remaining
    // two and the details "d" are left out there.
    QTest::newRow("five succeeded") << TabCall([](Tab* t) { t->notify_op_result_list(results(5)); }) << "none" << ""
                                    << "" << lines(1, 3) << none;
    // In a box the first three messages form the text, and the rest go to the details, followed by
    // the last result's own "d".
    QTest::newRow("five succeeded, forced pop-up")
        << TabCall([](Tab* t) { t->notify_op_result_list(results(5), true); }) << "success" << lines(1, 3)
        << lines(4, 5) + "d\n" << OLD << none;
    // One failure turns the whole merged notice into an error. The log joins text and details with
    // a line break, and as the text already ends in one, a blank line separates "- m3" from "-
    // m4".
    QTest::newRow("fourth failed: one merged error")
        << TabCall([](Tab* t) { t->notify_op_result_list(results(5, {4})); }) << "error" << system_error(lines(1, 3))
        << lines(4, 5) + "d\n" << OLD << QStringList{lines(1, 3) + "\n" + lines(4, 5) + "d\n"};
    QTest::newRow("only the fourth has a message: nothing")
        << TabCall([](Tab* t) {
               QList<OPResult> list = results(4, {4}, false);
               // Replaces the whole entry, so the details "d" that results() gave the last one are
               // gone as well and "m4" is the list's only text.
               list[3] = failed("m4");
               t->notify_op_result_list(list);
           })
        << "none" << "" << "" << OLD << none;
    // Reading stops after 21 results, so the failure at 25 goes unseen and the box is a success.
    // The details end at "- m21" and lack the "d" of the thirtieth.
    QTest::newRow("thirty, 25th failed: 21 read")
        << TabCall([](Tab* t) { t->notify_op_result_list(results(30, {25}), true); }) << "success" << lines(1, 3)
        << lines(4, 21) << OLD << none;
}

void TestTabNotices::notify_op_result_list()
{
    check_result_call();
}

void TestTabNotices::notify_thread_result_data()
{
    QTest::addColumn<bool>("fail");
    QTest::addColumn<bool>("force_popup");
    QTest::addColumn<bool>("force_status_bar");
    QTest::addColumn<QString>("intro");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("status");

    // No row has a details column, since the text made from an exception is checked in the test by
    // content instead.
    QTest::newRow("success") << false << false << false << "" << "none" << "" << "Loaded";
    // The worker's message must not appear twice when the caller gives no intro, whether in the
    // box or, in the next row, in the status bar.
    QTest::newRow("success, forced pop-up: text once") << false << true << false << "" << "success" << "Loaded"
                                                        << OLD;
    QTest::newRow("success, forced status bar: text once") << false << false << true << "" << "none" << ""
                                                            << "Loaded";
    // A caller's own intro precedes the worker's message on the forced channel, giving
    // "Custom\n\nLoaded".
    QTest::newRow("success, own intro on forced channel") << false << true << false << "Custom" << "success"
                                                           << "Custom\n\nLoaded" << OLD;
    QTest::newRow("failure") << true << false << false << "" << "error" << system_error("Could not load") << OLD;
    QTest::newRow("failure, forced status bar") << true << false << true << "" << "none" << "" << "Could not load";
}

void TestTabNotices::notify_thread_result()
{
    QFETCH(bool, fail);
    QFETCH(bool, force_popup);
    QFETCH(bool, force_status_bar);
    QFETCH(QString, intro);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QString, status);
    NoticeBench nb;
    // Declared after the bench, so the worker is destroyed before the state it was given.
    Worker worker(nb.bench.state.get(), fail);
    worker.start();
    // The result may be read only after the thread has ended. A worker still running after five
    // seconds fails the test here.
    QVERIFY(worker.wait(5000));
    // wait() blocks this thread, so events posted to it meanwhile are still queued; they are
    // handled now, before the notice is asked for.
    QCoreApplication::processEvents();

    nb.tab->notify_thread_result(&worker, force_popup, force_status_bar, intro);
    // Returns on a mismatch, so the first() calls below run only when a box exists.
    QCOMPARE(nb.seam.boxes.size(), kind == "none" ? 0 : 1);
    if (kind != "none") {
        QCOMPARE(kind_name(nb.seam.boxes.first().kind), kind);
        QCOMPARE(nb.seam.boxes.first().text, text);
        const QString details = nb.seam.boxes.first().detailed_text;
        // Only part of the details is compared, so text around the exception's message does not
        // matter.
        if (fail)
            QVERIFY2(details.contains("boom"), qPrintable(details));
    }
    QCOMPARE(nb.sb()->currentMessage(), status);
    // A failure is logged exactly once, also when it is forced to the status bar.
    QCOMPARE(nb.logged("error").size(), fail ? 1 : 0);
    if (fail)
        QVERIFY(nb.logged("error").first().startsWith("Could not load\n"));
}

// A user's slip shows its cause in the box's own text, not behind its
// details.
void TestTabNotices::notify_thread_result_of_a_slip()
{
    NoticeBench nb;
    SlipWorker worker(nb.bench.state.get());
    worker.start();
    QVERIFY(worker.wait(5000));
    QCoreApplication::processEvents();
    nb.tab->notify_thread_result(&worker);
    QCOMPARE(nb.seam.boxes.size(), 1);
    const NoticeRecord& box = nb.seam.boxes.first();
    QCOMPARE(box.kind, NoticeKind::Error);
    // The worker's general message comes first and the cause follows after a blank line, under the
    // opening used for user errors.
    QCOMPARE(box.text, QString("An error occurred:\n\nCould not load\n\nThere is no folder /x/out"));
    QVERIFY2(!box.detailed_text.contains("There is no folder"), qPrintable(box.detailed_text));
    // Showing the cause in the main text does not move it out of the result: op_result still
    // carries it as details after the notice.
    QCOMPARE(worker.op_result.details.value_or(QString()), QString("There is no folder /x/out"));
}

void TestTabNotices::notify_thread_result_needs_a_thread()
{
    NoticeBench nb;
    // Calling without a thread is refused with an exception instead of being ignored, unlike the
    // calls that are given no result.
    QVERIFY_EXCEPTION_THROWN(nb.tab->notify_thread_result(), std::invalid_argument);
}

// Supplies main() and the application object that the widgets need. The .moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestTabNotices)
#include "test_tab_notices.moc"
