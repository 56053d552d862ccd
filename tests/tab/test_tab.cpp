/*
 * Checks how a tab builds its page, its Back entry and its actions, how those entries move in and
 * out of the main window's bars, and how closing a tab deals with running threads. A test
 * typically sets up a bench with a main window and shared state, builds a tab through a factory
 * that runs a declaring callback during construction, and then compares object names, parents,
 * visibility or log records with literal lists. Because actions are wired inside that factory
 * call, wiring errors surface there and not in a later step. Objects that the tab borrows are
 * declared before it, so that they are destroyed after it. The thread tests depend on real sleep
 * times, so their time limits and sleep lengths have to be changed together.
 */
#include "TabFixture.h"

#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/common_widgets/LVXThread.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/tab/DeletedTab.h"

#include "lumivorexcore/log/LogManager.h"

#include <QElapsedTimer>
#include <QFont>
#include <QMutex>
#include <QTabWidget>
#include <QtTest>

#include <QRegularExpression>

#include <atomic>
#include <utility>

using namespace lumivorexcore;

// Qt Test stores column values as QVariant, so both optional types must be known to the meta-type
// system before addColumn and QFETCH can carry them.
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(std::optional<bool>)

namespace {

// No character occurs twice, so a cut at the wrong place shows up in a comparison. Its first 31
// characters end in "4", its last ten are "456789ABCD".
const QString LONG_NAME = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789ABCD"); // 40

// Objects given to deleteLater stay findable until their deferred delete event is handled, and
// processEvents alone may leave such events queued. They are therefore sent explicitly, and the
// second call handles whatever the deletions posted in turn.
void process_deferred_deletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Looks at the action's own visible flag, not at what is painted on screen, and keeps the order of
// the given list. Callers compare whole lists, so order counts as well as membership.
QStringList visible_names(const QList<QAction*>& actions)
{
    QStringList out;
    for (QAction* a : actions)
        if (a->isVisible())
            out << a->objectName();
    return out;
}

// Records the order in which threads were asked to stop.
struct StopLog {
    // Several threads add their names from their own run(), so appending has to be serialised.
    QMutex mutex;
    QStringList names;
    void add(const QString& name)
    {
        QMutexLocker lock(&mutex);
        names << name;
    }
};

// Runs until asked to stop; then notes its name.
class CooperativeThread : public QThread {
public:
    // The log is borrowed, not owned, and may be null; a log that is given must outlive the
    // thread, because run() writes to it at its very end.
    CooperativeThread(const QString& name, StopLog* log, QObject* parent = nullptr)
        : QThread(parent), _name(name), _log(log)
    {
    }

protected:
    // The flag is polled every 2 ms, so a stop request takes effect almost at once. The name is
    // noted before run() returns, which means that whoever has waited for the thread will find the
    // entry. The entries follow the order of the requests reliably only if each thread is waited
    // for before the next one is asked.
    void run() override
    {
        while (!isInterruptionRequested())
            QThread::msleep(2);
        if (_log)
            _log->add(_name);
    }

private:
    QString _name;
    StopLog* _log;
};

// A worker that ignores requests to stop for a while.
class DeafWorker : public LVXThread {
public:
    DeafWorker(QObject* parent, AppState* state, std::function<void()> on_finished, unsigned long msecs)
        : LVXThread(parent, state, std::move(on_finished), "done", "failed"), _msecs(msecs)
    {
    }

protected:
    // The sleep never looks at the interruption flag, so a stop request has no effect until the
    // full time has passed. Tests use this to have a thread still running while its tab is being
    // closed.
    void _run() override { QThread::msleep(_msecs); }

private:
    unsigned long _msecs;
};

// The callback runs inside this call, so on return its actions are already created, wired and
// inserted, and an exception from it reaches the caller. The tab works with the bench's state, so
// the bench must outlive it. The default id 7 reappears in the expected object names as "tab_7".
std::unique_ptr<TestTab> make_tab(TabBench& bench, int tab_id = 7, TestTab::Declare declare = nullptr,
                                  const QString& name = QStringLiteral("Sheet 1"))
{
    return Tab::create<TestTab>(tab_id, name, bench.state.get(), std::move(declare));
}

// A callable that does nothing, but still counts as a handler; passing nullptr instead would make
// create_action refuse most kinds of action.
void noop() {}

} // namespace

// Qt Test runs the private slots in the order of declaration and calls a slot once per row if
// another slot of the same name plus "_data" exists. The class has no members, so no test can
// depend on what an earlier one left behind.
class TestTab_ : public QObject {
    Q_OBJECT
private slots:
    // Construction, identity and page
    void construction_page_back_and_notice_box();
    void construction_runs_hooks_in_order_on_the_whole_kind();
    void construction_error_leaves_nothing_behind();
    void base_hooks_fail_when_called();
    void tab_name_data();
    void tab_name();
    void update_tab_text_only_for_a_shown_page();
    void change_font_size_data();
    void change_font_size();
    void back_runs_the_kinds_reset();

    // Actions
    void action_objects_by_location_data();
    void action_objects_by_location();
    void action_properties_and_handler();
    void create_action_handler_rule_data();
    void create_action_handler_rule();
    void unknown_location_is_refused();
    void parents_and_children_are_wired();
    void unattachable_children_are_logged();
    void toolbar_child_without_popup_action_fails_construction();

    // Placement and visibility
    void insert_puts_entries_before_placeholders();
    void insert_is_idempotent_and_remove_takes_out();
    void tab_without_actions_inserts_only_back();
    void sub_menu_and_back();
    void visibility_enabling_and_lookup();
    void main_frame_requests_data();
    void main_frame_requests();
    void shortcut_clash_log_data();
    void shortcut_clash_log();

    // Lifecycle and placeholder
    void base_hooks();
    void delete_stops_thread_members_in_name_order();
    void delete_lets_go_of_a_thread_that_does_not_stop();
    void finish_handler_of_a_closed_tab_never_runs_data();
    void finish_handler_of_a_closed_tab_never_runs();
    void deleted_tab();
};

// ---------------------------------------------------------------------------
// Construction

void TestTab_::construction_page_back_and_notice_box()
{
    TabBench bench;
    // Id 0 shows that zero is an ordinary id that still appears in the object names, and the
    // 40-character name shows that construction does not shorten it.
    auto tab = make_tab(bench, 0, nullptr, LONG_NAME);

    QVERIFY(tab->tab_widget);
    QCOMPARE(tab->tab_widget->objectName(), QString("tabwidget_0"));
    QCOMPARE(tab->tab_widget->parentWidget(), static_cast<QWidget*>(bench.win->tab_holder));
    // The page is a child of the tab holder but not yet one of its tabs; adding it with a label is
    // left to the caller.
    QCOMPARE(bench.win->tab_holder->indexOf(tab->tab_widget), -1);
    QCOMPARE(tab->tab_widget->contentsMargins(), QMargins(0, 0, 0, 0));
    QVERIFY(!tab->tab_widget->layout());

    QAction* back = tab->back_toolbar_action;
    QVERIFY(back);
    QCOMPARE(back->objectName(), QString("action_tab_0__back"));
    QCOMPARE(back->parent(), static_cast<QObject*>(bench.win->toolbar));
    QCOMPARE(back->text(), QString("Back"));
    QCOMPARE(back->toolTip(), QString("Return to main menu (Cmd + B)"));
    QCOMPARE(back->shortcut(), QKeySequence("Ctrl+B"));
    // Being in the tool bar and being visible are separate things: Back is inserted at once, but
    // stays hidden until a sub-menu is shown.
    QVERIFY(!back->isVisible());
    QVERIFY(bench.win->toolbar->actions().contains(back));

    QVERIFY(tab->notice_box);
    QCOMPARE(tab->notice_box->parent.data(), tab->tab_widget.data());

    QCOMPARE(tab->tab_id, 0);
    QCOMPARE(tab->tab_name(), LONG_NAME);
    QVERIFY(tab->state == TabState::UNKNOWN);
    QVERIFY(tab->is_hidden_tab);
    QVERIFY(tab->tool_tip.isEmpty());
    QVERIFY(!tab->icon());
    QCOMPARE(tab->main_frame(), static_cast<QMainWindow*>(bench.win.get()));
    QCOMPARE(tab->statusbar(), bench.win->statusbar);
    QCOMPARE(tab->signals_(), bench.state->signals_.get());

    // The two extra arguments replace the defaults checked above, an empty tool tip and the
    // UNKNOWN state.
    auto ready = Tab::create<TestTab>(1, QString("x"), bench.state.get(), nullptr, QString("tip"), TabState::READY);
    QVERIFY(ready->state == TabState::READY);
    QCOMPARE(ready->tool_tip, QString("tip"));
}

// Virtual calls made in a base class constructor do not reach the derived class. The flags checked
// here show that the hooks run on the complete object, with the derived part's own members already
// set, which is what building through Tab::create has to guarantee.
void TestTab_::construction_runs_hooks_in_order_on_the_whole_kind()
{
    TabBench bench;
    auto tab = make_tab(bench, 3, [](TestTab* t) {
        t->create_action("one", QString("One"), std::nullopt, noop, "toolbar");
        t->create_action("two", QString("Two"), std::nullopt, noop, "both");
    });
    // The order matters: widgets exist before the actions that may use them, all actions exist
    // before they are wired to their parents, and insertion into the bars comes last.
    QCOMPARE(tab->hook_log,
             QStringList({"_create_widgets", "_create_actions", "_setup_actions", "insert_actions"}));
    QVERIFY(tab->widgets_saw_empty_action_list);
    QVERIFY(tab->widgets_saw_page_and_box);
    QCOMPARE(tab->widgets_saw_kind_value, QString("set by the kind"));
    QVERIFY(tab->actions_saw_own_widget);
    QCOMPARE(tab->own_widget->parentWidget(), tab->tab_widget.data());
    // Back is not part of the list; only the two declared actions are, in the order of
    // declaration.
    QCOMPARE(static_cast<int>(tab->tab_action_list.size()), 2);
    QCOMPARE(tab->tab_action_list[0]->name, QString("one"));
    QCOMPARE(tab->tab_action_list[1]->name, QString("two"));
}

void TestTab_::construction_error_leaves_nothing_behind()
{
    TabBench bench;
    // Taken after the bench is built and before the tab, so it counts just the main window's own
    // entries.
    const int toolbar_count = bench.win->toolbar->actions().size();
    bool thrown = false;
    try {
        // "side" is not a known location, so create_action throws in the middle of construction,
        // when the page and the Back entry already exist and have to be taken down again.
        make_tab(bench, 4, [](TestTab* t) { t->create_action("bad", QString("Bad"), std::nullopt, noop, "side"); });
    } catch (const std::logic_error&) {
        thrown = true;
    }
    QVERIFY(thrown);
    // Without this, findChild could still return objects that merely wait for their deferred
    // delete, and the checks below would fail for the wrong reason.
    process_deferred_deletes();
    QVERIFY(!bench.win->findChild<QWidget*>("tabwidget_4"));
    QVERIFY(!bench.win->findChild<QAction*>("action_tab_4__back"));
    QCOMPARE(bench.win->toolbar->actions().size(), toolbar_count);
}

void TestTab_::base_hooks_fail_when_called()
{
    TabBench bench;
    auto tab = make_tab(bench);
    // The fixture calls go to the base versions of the hooks, which throw, so a kind that lacks
    // its own version fails loudly instead of silently doing nothing.
    QVERIFY_EXCEPTION_THROWN(tab->call_base_open(), std::logic_error);
    QVERIFY_EXCEPTION_THROWN(tab->call_base_create_widgets(), std::logic_error);
}

void TestTab_::tab_name_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("stored");
    const QString thirty = LONG_NAME.left(30);
    const QString thirty_one = LONG_NAME.left(31);
    QTest::newRow("short") << "Sheet" << "Sheet";
    QTest::newRow("exactly 30") << thirty << thirty;
    // A long name keeps its first 18 and last 10 characters around two dots. For 31 characters
    // this gives "abcdefghijklmnopqr..vwxyz01234", exactly 30 long; the 40-character row ends in
    // "456789ABCD" and has the same length.
    QTest::newRow("31 shortened") << thirty_one << thirty_one.left(18) + ".." + thirty_one.right(10);
    QTest::newRow("40 shortened") << LONG_NAME << LONG_NAME.left(18) + ".." + LONG_NAME.right(10);
}

void TestTab_::tab_name()
{
    QFETCH(QString, value);
    QFETCH(QString, stored);
    TabBench bench;
    auto tab = make_tab(bench, 7, nullptr, value);
    QCOMPARE(tab->tab_name(), value); // the constructor keeps the whole name
    // The setter shortens where the constructor did not, so the same value can be stored in two
    // forms depending on how it came in.
    tab->set_tab_name(value);
    QCOMPARE(tab->tab_name(), stored);
    QVERIFY(tab->tab_name().size() <= 30);
}

void TestTab_::update_tab_text_only_for_a_shown_page()
{
    TabBench bench;
    auto tab = make_tab(bench);
    auto other = make_tab(bench, 8);
    QTabWidget* holder = bench.win->tab_holder;
    // Another page is in the holder first, so a lookup that fails for the missing page cannot pass
    // unnoticed by renaming index 0.
    holder->addTab(other->tab_widget, "other");

    // The tab's page is not in the holder yet, so there is no label to change; the call must
    // neither add the page nor touch the other one's label.
    tab->update_tab_text("renamed");
    QCOMPARE(holder->count(), 1);
    QCOMPARE(holder->tabText(0), QString("other"));

    holder->addTab(tab->tab_widget, tab->tab_name());
    tab->update_tab_text("renamed");
    QCOMPARE(holder->tabText(1), QString("renamed"));
    QCOMPARE(holder->tabText(0), QString("other"));
    // Only the label in the holder changed. The tab's own name is a separate value that this call
    // leaves alone.
    QCOMPARE(tab->tab_name(), QString("Sheet 1"));
}

void TestTab_::change_font_size_data()
{
    QTest::addColumn<std::optional<double>>("increment");
    QTest::addColumn<std::optional<double>>("decrement");
    QTest::addColumn<std::optional<bool>>("bold");
    QTest::addColumn<int>("size_change");
    QTest::addColumn<bool>("expect_bold");
    using OD = std::optional<double>;
    using OB = std::optional<bool>;
    // Empty optionals mean "leave as it is": the size stays 12 and the bold flag keeps its
    // starting value of true.
    QTest::newRow("nothing") << OD() << OD() << OB() << 0 << true;
    // Both changes apply in one call: 12 + 2 - 1 = 13, a net change of 1.
    QTest::newRow("up 2 down 1") << OD(2) << OD(1) << OB() << 1 << true;
    QTest::newRow("down 1") << OD() << OD(1) << OB() << -1 << true;
    QTest::newRow("bold off") << OD() << OD() << OB(false) << 0 << false;
    // Point sizes are whole numbers here and fractions are dropped: 12 + 0.75 leaves 12, where
    // rounding would have given 13.
    QTest::newRow("fraction kept whole") << OD(0.75) << OD() << OB() << 0 << true;
}

void TestTab_::change_font_size()
{
    QFETCH(std::optional<double>, increment);
    QFETCH(std::optional<double>, decrement);
    QFETCH(std::optional<bool>, bold);
    QFETCH(int, size_change);
    QFETCH(bool, expect_bold);
    QWidget widget;
    QFont font = widget.font();
    // The size and weight are fixed by hand because the default font differs between platforms and
    // may not even have a point size.
    font.setPointSize(12);
    font.setBold(true);
    widget.setFont(font);

    Tab::change_font_size(&widget, increment, decrement, bold);
    QCOMPARE(widget.font().pointSize(), 12 + size_change);
    QCOMPARE(widget.font().bold(), expect_bold);
}

void TestTab_::back_runs_the_kinds_reset()
{
    TabBench bench;
    auto tab = make_tab(bench);
    // Cleared so that only the trigger below is counted, whatever ran during construction.
    tab->reset_calls = 0;
    // Back is still hidden at this point; triggering it from code reaches the handler all the
    // same.
    tab->back_toolbar_action->trigger();
    QCOMPARE(tab->reset_calls, 1);
}

// ---------------------------------------------------------------------------
// Actions

void TestTab_::action_objects_by_location_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("menu_parent");
    QTest::addColumn<QString>("toolbar_parent");
    QTest::addColumn<QString>("popup_parent");
    QTest::addColumn<QString>("toolbar_name");
    QTest::addColumn<QString>("popup_name");
    QTest::addColumn<QString>("menu_name");
    QTest::addColumn<QString>("action_parent"); // main_frame, toolbar or menubar

    // A null string stands for "not given" or "no such object". It differs from an empty string,
    // which would be passed on as a real parent name.
    const QString none;
    // Without parents, "both" creates a tool-bar action and a main menu of its own, but no pop-up
    // action.
    QTest::newRow("both") << "both" << none << none << none << "both_action_tab_7_both__x" << none
                          << "main_menu_tab_7__x" << "main_frame";
    // A menu parent turns the menu side into an entry of somebody else's menu: a pop-up action
    // appears and the own main menu is gone, while the tool-bar action stays.
    QTest::newRow("both, menu parent") << "both" << "p" << none << none << "both_action_tab_7_both__x"
                                       << "popup_both_action_tab_7_both__x" << none << "main_frame";
    // A popup parent also brings a pop-up action, but unlike a menu parent it leaves the own main
    // menu in place.
    QTest::newRow("both, popup parent") << "both" << none << none << "p" << "both_action_tab_7_both__x"
                                        << "popup_both_action_tab_7_both__x" << "main_menu_tab_7__x"
                                        << "main_frame";
    // A tool-bar parent alone creates no pop-up action. This matters later, since a drop-down is
    // filled with the pop-up actions of its children.
    QTest::newRow("both, toolbar parent") << "both" << none << "p" << none << "both_action_tab_7_both__x" << none
                                          << "main_menu_tab_7__x" << "main_frame";
    QTest::newRow("toolbar") << "toolbar" << none << none << none << "toolbar_action_tab_7_toolbar__x" << none
                             << none << "toolbar";
    QTest::newRow("toolbar, menu parent") << "toolbar" << "p" << none << none << "toolbar_action_tab_7_toolbar__x"
                                          << "popup_toolbar_action_tab_7_toolbar__x" << none << "toolbar";
    QTest::newRow("main_menu") << "main_menu" << none << none << none << none << none << "main_menu_tab_7__x"
                               << "menubar";
    QTest::newRow("main_menu, menu parent") << "main_menu" << "p" << none << none << none
                                            << "popup_action_tab_7_main_menu__x" << none << "menubar";
    // A context menu without parents has no object at all after construction; its menu is made
    // when the tab wires children to it.
    QTest::newRow("popup") << "popup" << none << none << none << none << none << none << "main_frame";
    QTest::newRow("popup, popup parent") << "popup" << none << none << "p" << none << "popup_action_tab_7_popup__x"
                                         << none << "main_frame";
}

void TestTab_::action_objects_by_location()
{
    QFETCH(QString, location);
    QFETCH(QString, menu_parent);
    QFETCH(QString, toolbar_parent);
    QFETCH(QString, popup_parent);
    QFETCH(QString, toolbar_name);
    QFETCH(QString, popup_name);
    QFETCH(QString, menu_name);
    QFETCH(QString, action_parent);
    TabBench bench;
    // Only a null string becomes an empty optional; an empty but non-null string stays a value.
    auto opt = [](const QString& s) { return s.isNull() ? std::optional<QString>() : std::optional<QString>(s); };

    // Built directly and not through a tab, so no wiring takes place and the parent "p" need not
    // exist.
    TabAction action(bench.state.get(), 7, "x", QString("X"), std::nullopt, noop, location, std::nullopt,
                     std::nullopt, opt(menu_parent), opt(toolbar_parent), opt(popup_parent));
    // The owner follows the location: the tool bar for "toolbar", the menu bar for "main_menu" and
    // the main window for "both" and "popup". The casts give the branches of the conditional one
    // common type.
    QObject* expected_parent = action_parent == "toolbar"   ? static_cast<QObject*>(bench.win->toolbar)
                               : action_parent == "menubar" ? static_cast<QObject*>(bench.win->menubar)
                                                            : static_cast<QObject*>(bench.win.get());

    // Compares presence in both directions, so an object that should not have been made fails the
    // row just as a missing one does.
    QCOMPARE(bool(action.toolbar_action), !toolbar_name.isNull());
    if (action.toolbar_action) {
        QCOMPARE(action.toolbar_action->objectName(), toolbar_name);
        QCOMPARE(action.toolbar_action->parent(), expected_parent);
        // findChild searches all descendants, so the name is found from the window whether the
        // action belongs to the window or to its tool bar.
        QCOMPARE(bench.win->findChild<QAction*>(toolbar_name), action.toolbar_action.data());
    }
    QCOMPARE(bool(action.popup_action), !popup_name.isNull());
    if (action.popup_action) {
        QCOMPARE(action.popup_action->objectName(), popup_name);
        QCOMPARE(action.popup_action->parent(), expected_parent);
    }
    QCOMPARE(bool(action.main_menu), !menu_name.isNull());
    if (action.main_menu) {
        QCOMPARE(action.main_menu->objectName(), menu_name);
        QCOMPARE(action.main_menu->parent(), static_cast<QObject*>(bench.win->menubar));
        QCOMPARE(action.main_menu->title(), QString("X"));
        QVERIFY(action.main_menu->toolTipsVisible());
        QVERIFY(action.main_menu->icon().isNull());
    }
    // A drop-down or context menu comes into being when children are attached, which a lone action
    // never goes through.
    QVERIFY(!action.popup_menu);
}

void TestTab_::action_properties_and_handler()
{
    TabBench bench;
    int calls = 0;
    const QIcon icon = bench.state->icons->back_icon();
    // "both" with a menu parent is the combination that yields a tool-bar action and a pop-up
    // action together, so one object can show which properties go to which.
    TabAction full(bench.state.get(), 7, "sort", QString("Sort"), icon, [&calls] { ++calls; }, "both",
                   QString("Sort rows"), QString("Ctrl+D"), QString("data"));
    QCOMPARE(full.toolbar_action->text(), QString("Sort"));
    QCOMPARE(full.popup_action->text(), QString("Sort"));
    QVERIFY(!full.toolbar_action->icon().isNull());
    QVERIFY(!full.popup_action->icon().isNull());
    QCOMPARE(full.toolbar_action->toolTip(), QString("Sort rows"));
    QCOMPARE(full.popup_action->toolTip(), QString("Sort rows"));
    QCOMPARE(full.popup_action->shortcut(), QKeySequence("Ctrl+D"));
    // The key is bound on the pop-up action alone. If two enabled actions in one window carried
    // the same key, Qt would treat it as ambiguous and trigger neither.
    QVERIFY(full.toolbar_action->shortcut().isEmpty());
    // Both actions lead to the same handler, once per trigger: the count goes to 1 here and to 2
    // below.
    full.toolbar_action->trigger();
    QCOMPARE(calls, 1);
    full.popup_action->trigger();
    QCOMPARE(calls, 2);

    // A shortcut without a pop-up action binds no key; empty texts are none.
    TabAction bare(bench.state.get(), 7, "plain", std::nullopt, std::nullopt, noop, "both", QString(""),
                   QString("Ctrl+E"));
    QVERIFY(bare.toolbar_action->shortcut().isEmpty());
    // The text of the shortcut is kept in the object although no key was bound, so it remains
    // available to code that compares shortcuts.
    QVERIFY(bare.shortcut == std::optional<QString>("Ctrl+E"));
    QCOMPARE(bare.toolbar_action->text(), QString(""));
    QCOMPARE(bare.main_menu->title(), QString(""));
    QCOMPARE(bare.toolbar_action->toolTip(), QString("")); // Qt's default tool tip is the (empty) text

    // The popup parent is given so that there is a pop-up action to look at; without it, this
    // location creates none.
    TabAction empty_shortcut(bench.state.get(), 7, "e", QString("E"), QIcon(), noop, "popup", std::nullopt,
                             QString(""), std::nullopt, std::nullopt, QString("ctx"));
    QVERIFY(empty_shortcut.popup_action->shortcut().isEmpty());
    QVERIFY(empty_shortcut.popup_action->icon().isNull()); // an empty icon is set too
}

void TestTab_::create_action_handler_rule_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("menu_parent");
    QTest::addColumn<QString>("popup_parent");
    QTest::addColumn<bool>("allowed");
    const QString none;
    // A missing handler is accepted for "main_menu" and "popup" as long as there is no menu
    // parent; such entries serve to open a menu. A popup parent alone does not forbid it, while
    // tool-bar buttons always need something to run.
    QTest::newRow("main_menu") << "main_menu" << none << none << true;
    QTest::newRow("popup") << "popup" << none << none << true;
    QTest::newRow("popup with popup parent") << "popup" << none << "ctx" << true;
    QTest::newRow("both") << "both" << none << none << false;
    QTest::newRow("toolbar") << "toolbar" << none << none << false;
    QTest::newRow("main_menu with menu parent") << "main_menu" << "m" << none << false;
    QTest::newRow("popup with menu parent") << "popup" << "m" << none << false;
}

void TestTab_::create_action_handler_rule()
{
    QFETCH(QString, location);
    QFETCH(QString, menu_parent);
    QFETCH(QString, popup_parent);
    QFETCH(bool, allowed);
    TabBench bench;
    auto tab = make_tab(bench);
    auto opt = [](const QString& s) { return s.isNull() ? std::optional<QString>() : std::optional<QString>(s); };
    QString error;
    try {
        // nullptr becomes an empty std::function, which is how an action without a handler is
        // declared.
        tab->create_action("n", QString("N"), std::nullopt, nullptr, location, std::nullopt, std::nullopt,
                           opt(menu_parent), std::nullopt, opt(popup_parent));
    } catch (const std::logic_error& e) {
        error = QString::fromUtf8(e.what());
    }
    QCOMPARE(error.isEmpty(), allowed);
    // A refused action must not be left in the list, so that the list holds complete actions only.
    QCOMPARE(static_cast<int>(tab->tab_action_list.size()), allowed ? 1 : 0);
    // Among the allowed rows only the one with a popup parent has a pop-up action; triggering it
    // shows that no empty function was connected, as calling one would throw.
    if (!allowed)
        QCOMPARE(error, QString("No event handler provided for action. Only main menu and parent popup actions "
                                "with no parents can have no event handler"));
    else if (tab->tab_action_list[0]->popup_action)
        tab->tab_action_list[0]->popup_action->trigger(); // nothing connected, nothing called
}

void TestTab_::unknown_location_is_refused()
{
    TabBench bench;
    // The match is case-sensitive, so "Both" is as unknown as any other word.
    QVERIFY_EXCEPTION_THROWN(TabAction(bench.state.get(), 7, "x", QString("X"), std::nullopt, noop, "Both"),
                             std::logic_error);
}

void TestTab_::parents_and_children_are_wired()
{
    LogCapture log; // before the bench: it must outlive the bench's logging threads
    TabBench bench;
    // The wiring step runs after all declarations, so children may name parents that come later.
    // The tree built here has "data_prep" as parent in the main menu and in the tool bar, and
    // "ctx" as a context menu with two entries.
    auto tab = make_tab(bench, 7, [](TestTab* t) {
        // A child before its parent: every action is declared before wiring.
        t->create_action("sort_asc", QString("Ascending"), std::nullopt, noop, "main_menu", std::nullopt,
                         QString("Ctrl+Up"), QString("data_prep"));
        t->create_action("data_prep", QString("Data prep"), std::nullopt, noop, "both");
        // With both a menu parent and a tool-bar parent, the single pop-up action of this child is
        // shown in two menus at once, which Qt allows for an action.
        t->create_action("sort_col", QString("Sort"), std::nullopt, noop, "both", std::nullopt, std::nullopt,
                         QString("data_prep"), QString("data_prep"));
        t->create_action("ctx", std::nullopt, std::nullopt, nullptr, "popup");
        t->create_action("ctx_copy", QString("Copy"), std::nullopt, noop, "popup", std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, QString("ctx"));
        t->create_action("ctx_paste", QString("Paste"), std::nullopt, noop, "popup", std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, QString("ctx"));
    });
    // Parents that cannot be found are logged and not thrown, so the log has to be looked at to
    // know that every child was attached. Its full text is printed on failure.
    QVERIFY2(log.records().filter("error:").isEmpty(), qPrintable(log.text()));

    TabAction* data_prep = tab->_find_action("data_prep");
    TabAction* sort_asc = tab->_find_action("sort_asc");
    TabAction* sort_col = tab->_find_action("sort_col");
    TabAction* ctx = tab->_find_action("ctx");

    // Main menu of the parent: the children's pop-up actions in declaration order.
    QCOMPARE(data_prep->main_menu->actions(),
             QList<QAction*>({sort_asc->popup_action.data(), sort_col->popup_action.data()}));
    // Drop-down of the tool-bar parent, set as the button's menu.
    QVERIFY(data_prep->popup_menu);
    QCOMPARE(data_prep->popup_menu->objectName(), QString("popup_tab_7__data_prep"));
    QCOMPARE(data_prep->popup_menu->parent(), static_cast<QObject*>(bench.win->toolbar));
    QCOMPARE(data_prep->toolbar_action->menu(), data_prep->popup_menu.data());
    // "sort_asc" is missing here because it named a menu parent but no tool-bar parent.
    QCOMPARE(data_prep->popup_menu->actions(), QList<QAction*>({sort_col->popup_action.data()}));
    // A tool-bar child exists as a button, but starts hidden; it is reached through the parent's
    // drop-down or its sub-menu.
    QVERIFY(!sort_col->toolbar_action->isVisible());
    QVERIFY(data_prep->toolbar_action->isVisible());
    // Context menu of the "popup" parent, given to no action.
    QVERIFY(ctx->popup_menu);
    QCOMPARE(ctx->popup_menu->objectName(), QString("popup_tab_7__ctx"));
    QCOMPARE(ctx->popup_menu->parent(), static_cast<QObject*>(bench.win.get()));
    QVERIFY(!ctx->toolbar_action && !ctx->popup_action && !ctx->main_menu);
    QCOMPARE(ctx->popup_menu->actions().size(), 2);
    QCOMPARE(ctx->popup_menu->actions()[0]->objectName(), QString("popup_action_tab_7_popup__ctx_copy"));
    QVERIFY(ctx->popup_menu->toolTipsVisible());
}

// Each wrong parent is met with a log entry while the tab is still built. The positions in the
// list are used below: "mm" is entry 0 and the two "dup" actions are entries 7 and 8.
void TestTab_::unattachable_children_are_logged()
{
    LogCapture log; // before the bench: it must outlive the bench's logging threads
    TabBench bench;
    auto tab = make_tab(bench, 7, [](TestTab* t) {
        t->create_action("mm", QString("Menu"), std::nullopt, nullptr, "main_menu");
        t->create_action("pp", QString("Pop"), std::nullopt, nullptr, "popup");
        t->create_action("tb", QString("Tool"), std::nullopt, noop, "toolbar");
        // Tool-bar child of a main_menu parent.
        t->create_action("c1", QString("C1"), std::nullopt, noop, "toolbar", std::nullopt, std::nullopt,
                         QString("x"), QString("mm"));
        // Pop-up child of a non-popup parent.
        t->create_action("c2", QString("C2"), std::nullopt, noop, "popup", std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, QString("tb"));
        // Menu child of an action that has a menu parent itself.
        t->create_action("c3", QString("C3"), std::nullopt, noop, "main_menu", std::nullopt, std::nullopt,
                         QString("mm"));
        // "c3" has a pop-up action but no main menu of its own, because it has a menu parent; "c4"
        // therefore has nothing to be attached to.
        t->create_action("c4", QString("C4"), std::nullopt, noop, "main_menu", std::nullopt, std::nullopt,
                         QString("c3"));
        // Same name twice: the first qualifying one is the parent.
        t->create_action("dup", QString("Dup 1"), std::nullopt, noop, "toolbar");
        t->create_action("dup", QString("Dup 2"), std::nullopt, noop, "toolbar");
        // The menu parent "x" matches no action; it is named so that "c5" gets the pop-up action
        // that the drop-down of "dup" needs.
        t->create_action("c5", QString("C5"), std::nullopt, noop, "toolbar", std::nullopt, std::nullopt,
                         QString("x"), QString("dup"));
    });
    const QStringList errors = log.records().filter("error:");
    QVERIFY2(errors.contains("error: Could not find popup for parent toolbar menu. Parent: mm"),
             qPrintable(log.text()));
    QVERIFY(errors.contains("error: Could not find popup for parent popup menu. Parent: tb"));
    QVERIFY(errors.contains("error: Could not find parent main menu. parent_name: c3. tab_action.name: c4"));
    // Exactly three, so the unknown menu parent "x" of the two tool-bar children is not reported,
    // and no child is reported twice.
    QCOMPARE(errors.size(), 3);
    // A child that could not be attached leaves no empty menu behind on the parent it named.
    QVERIFY(!tab->_find_action("mm")->popup_menu);
    QVERIFY(!tab->_find_action("tb")->popup_menu);
    QCOMPARE(tab->_find_action("mm")->main_menu->actions().size(), 1); // c3 only
    QVERIFY(tab->_find_action("dup")->text == std::optional<QString>("Dup 1"));
    QVERIFY(tab->_find_action("dup")->popup_menu);
    // Entry 8 is the second "dup"; the lookup stopped at the first one, so this one got no
    // drop-down.
    QVERIFY(!tab->tab_action_list[8]->popup_menu);
}

void TestTab_::toolbar_child_without_popup_action_fails_construction()
{
    TabBench bench;
    QString error;
    try {
        make_tab(bench, 7, [](TestTab* t) {
            t->create_action("p", QString("P"), std::nullopt, noop, "toolbar");
            // With just a tool-bar parent the action has no pop-up action, and the drop-down has
            // nothing to show for it. Unlike a parent that does not fit, this ends the
            // construction with an exception.
            t->create_action("orphan", QString("O"), std::nullopt, noop, "toolbar", std::nullopt, std::nullopt,
                             std::nullopt, QString("p"));
        });
    } catch (const std::logic_error& e) {
        error = QString::fromUtf8(e.what());
    }
    // If nothing is thrown, the text stays empty and this comparison fails, so no separate flag is
    // needed.
    QCOMPARE(error, QString("orphan doesn't have popup_action"));
}

// ---------------------------------------------------------------------------
// Placement and visibility

namespace {
// A small tree shared by several tests. It adds three tool-bar actions besides Back ("open",
// "data_prep", "sort") and two main menus ("data_prep", "view"); "zoom" and "sort" appear in menus
// only as children, and "ctx" adds nothing to either bar.
void declare_standard(TestTab* t)
{
    t->create_action("open", QString("Open"), std::nullopt, noop, "toolbar");
    t->create_action("data_prep", QString("Data"), std::nullopt, noop, "both");
    t->create_action("view", QString("View"), std::nullopt, nullptr, "main_menu");
    t->create_action("sort", QString("Sort"), std::nullopt, noop, "both", std::nullopt, std::nullopt,
                     QString("data_prep"), QString("data_prep"));
    t->create_action("zoom", QString("Zoom"), std::nullopt, noop, "main_menu", std::nullopt, std::nullopt,
                     QString("view"));
    t->create_action("ctx", std::nullopt, std::nullopt, nullptr, "popup");
}

const QStringList MAIN_HEAD = {"action_main_open",    "action_main_save",  "action_main_close",
                               "toolbar_separator_file", "action_main_explore", "action_main_cloud",
                               "toolbar_separator_cloud"};
// The tail starts with the placeholder, which marks the place: a tab's entries go directly before
// it and therefore after everything in the head.
const QStringList MAIN_TAIL = {"action_placeholder_for_tabs", "toolbar_separator_tabs", "action_main_settings",
                               "action_main_help", "action_main_about"};

// Back comes first, then the tab's actions in declaration order. "sort" is included although it is
// hidden, because the list is about membership and not visibility.
QStringList standard_toolbar(int id)
{
    return MAIN_HEAD
           + QStringList{QString("action_tab_%1__back").arg(id), QString("toolbar_action_tab_%1_toolbar__open").arg(id),
                         QString("both_action_tab_%1_both__data_prep").arg(id),
                         QString("both_action_tab_%1_both__sort").arg(id)}
           + MAIN_TAIL;
}

// Only actions that own a main menu appear here. "sort" and "zoom" have menu parents, so they sit
// inside other menus.
QStringList standard_menubar(int id)
{
    return {"menu_file", QString("main_menu_tab_%1__data_prep").arg(id), QString("main_menu_tab_%1__view").arg(id),
            "menu_placeholder_for_tabs", "menu_help"};
}
} // namespace

void TestTab_::insert_puts_entries_before_placeholders()
{
    TabBench bench;
    auto tab = make_tab(bench, 5, declare_standard);
    QCOMPARE(bench.toolbar_names(), standard_toolbar(5));
    QCOMPARE(bench.menubar_names(), standard_menubar(5));
    // Child entries stay inside their parents' menus.
    QCOMPARE(tab->_find_action("view")->main_menu->actions().size(), 1);
}

void TestTab_::insert_is_idempotent_and_remove_takes_out()
{
    TabBench bench;
    auto a = make_tab(bench, 1, declare_standard);
    // Construction has already inserted the entries, so this is the second time; inserting an
    // action that a widget already holds moves it instead of adding it again.
    a->insert_actions();
    QCOMPARE(bench.toolbar_names(), standard_toolbar(1));
    QCOMPARE(bench.menubar_names(), standard_menubar(1));

    // A second tab built without becoming current: both sets are there.
    auto b = make_tab(bench, 2, declare_standard);
    a->insert_actions(); // moves a's entries behind b's, never duplicates
    // Four per tab: Back, "open", "data_prep" and "sort". With a doubled entry, tab 1 would have
    // more.
    QCOMPARE(bench.toolbar_names().filter("tab_1").size(), 4);
    QCOMPARE(bench.toolbar_names().filter("tab_2").size(), 4);
    QCOMPARE(bench.menubar_names().filter("tab_1").size(), 2);

    // The tab manager's focus change: everything out, the current tab in.
    a->remove_actions();
    b->remove_actions();
    QCOMPARE(bench.toolbar_names(), MAIN_HEAD + MAIN_TAIL);
    QCOMPARE(bench.menubar_names(), QStringList({"menu_file", "menu_placeholder_for_tabs", "menu_help"}));
    b->remove_actions(); // not there: no change
    QCOMPARE(bench.toolbar_names(), MAIN_HEAD + MAIN_TAIL);
    // The menu child stays inside its parent menu.
    QCOMPARE(a->_find_action("view")->main_menu->actions().size(), 1);

    // Removal took the entries out of the bars without destroying them, so inserting them again
    // gives the full standard order.
    b->insert_actions();
    QCOMPARE(bench.toolbar_names(), standard_toolbar(2));
    QCOMPARE(bench.menubar_names(), standard_menubar(2));
}

void TestTab_::tab_without_actions_inserts_only_back()
{
    TabBench bench;
    auto tab = make_tab(bench, 9);
    QCOMPARE(bench.toolbar_names(), MAIN_HEAD + QStringList{"action_tab_9__back"} + MAIN_TAIL);
    QCOMPARE(bench.menubar_names(), QStringList({"menu_file", "menu_placeholder_for_tabs", "menu_help"}));
}

void TestTab_::sub_menu_and_back()
{
    TabBench bench;
    auto tab = make_tab(bench, 5, [](TestTab* t) {
        declare_standard(t);
        t->create_action("analyze", QString("Analyze"), std::nullopt, noop, "toolbar");
        // The tool-bar parent makes this a child of "analyze"; the menu parent gives it the pop-up
        // action without which construction would fail.
        t->create_action("stats", QString("Stats"), std::nullopt, noop, "toolbar", std::nullopt, std::nullopt,
                         QString("analyze"), QString("analyze"));
        t->create_action("pivot", QString("Pivot"), std::nullopt, noop, "toolbar", std::nullopt, std::nullopt,
                         QString("analyze"), QString("analyze"));
        t->create_action("empty_parent", QString("E"), std::nullopt, noop, "toolbar", std::nullopt, std::nullopt,
                         std::nullopt, QString(""));
    });
    // What the top level shows: "sort", "stats" and "pivot" are missing as children of other
    // buttons, and Back is missing because there is nothing to return from.
    const QStringList top = {"toolbar_action_tab_5_toolbar__open", "both_action_tab_5_both__data_prep",
                             "toolbar_action_tab_5_toolbar__analyze", "toolbar_action_tab_5_toolbar__empty_parent"};
    const QStringList main_entries = {"action_main_open", "action_main_save", "action_main_close",
                                      "toolbar_separator_file", "action_main_explore", "action_main_cloud",
                                      "toolbar_separator_cloud", "toolbar_separator_tabs", "action_main_settings",
                                      "action_main_help", "action_main_about"};
    // Evaluated anew at each call, so each comparison sees the current state; the filter keeps
    // this tab's entries, including Back.
    auto tab_visible = [&] { return visible_names(bench.win->toolbar->actions()).filter("tab_5"); };

    tab->reset_toolbar_actions();
    QCOMPARE(tab_visible(), top); // an empty tool-bar parent counts as none

    // Opening a sub-menu changes the tab's own entries, while the main window's entries are hidden
    // by this separate call.
    tab->set_main_frame_toolbar_action_visibility(false);
    tab->show_toolbar_sub_menu("analyze");
    QCOMPARE(tab_visible(), QStringList({"action_tab_5__back", "toolbar_action_tab_5_toolbar__stats",
                                         "toolbar_action_tab_5_toolbar__pivot"}));
    QVERIFY(visible_names(bench.win->toolbar->actions()).filter("action_main").isEmpty());

    // No child names this parent, so all of the tab's actions are hidden and Back is the sole way
    // to the top level.
    tab->show_toolbar_sub_menu("no_such_parent");
    QCOMPARE(tab_visible(), QStringList({"action_tab_5__back"}));

    // Back undoes both steps: the tab's top-level buttons return, and so do the main window's
    // entries hidden above.
    tab->back_toolbar_action->trigger();
    QCOMPARE(tab_visible(), top);
    QCOMPARE(visible_names(bench.win->toolbar->actions()).filter(QRegularExpression("^(action_main|toolbar_sep)")),
             main_entries);
}

void TestTab_::visibility_enabling_and_lookup()
{
    TabBench bench;
    auto tab = make_tab(bench, 5, declare_standard);
    TabAction* sort = tab->_find_action("sort");
    TabAction* zoom = tab->_find_action("zoom");
    TabAction* data_prep = tab->_find_action("data_prep");

    // This switches every action regardless of parents, whereas the reset used by Back shows
    // top-level buttons only.
    tab->change_actions_visibility(true);
    QVERIFY(sort->toolbar_action->isVisible()); // children appear beside their parents
    tab->change_actions_visibility(false);
    QVERIFY(!data_prep->toolbar_action->isVisible());
    QVERIFY(!zoom->popup_action->isVisible());
    // Main menus are not affected by the switch; just the tool-bar and pop-up actions were hidden.
    QVERIFY(data_prep->main_menu->menuAction()->isVisible());
    Tab::_change_action_visibility(tab->_find_action("open"), true);
    QVERIFY(tab->_find_action("open")->toolbar_action->isVisible());
    // The lookup returns null for an unknown name, and the call accepts null, so callers need not
    // test the result first.
    Tab::_change_action_visibility(tab->_find_action("missing"), true); // no action, nothing happens
    QVERIFY(!tab->_find_action("missing"));

    // Qt reads a hidden action as disabled: enabling is checked on shown ones.
    tab->change_actions_visibility(true);
    // Makes "sort" and Back visible for certain, as a hidden action would read as disabled and
    // prove nothing.
    tab->show_toolbar_sub_menu("data_prep");
    tab->set_actions_enabled(false);
    QVERIFY(!sort->toolbar_action->isEnabled());
    QVERIFY(!sort->popup_action->isEnabled());
    QVERIFY(!zoom->popup_action->isEnabled());
    // Back and the menus' own entries stay usable while the actions are disabled, so the user can
    // still leave a sub-menu and open the menus.
    QVERIFY(tab->back_toolbar_action->isEnabled());
    QVERIFY(data_prep->main_menu->menuAction()->isEnabled());
    QVERIFY(tab->_find_action("view")->main_menu->menuAction()->isEnabled());
    tab->set_actions_enabled(true);
    QVERIFY(zoom->popup_action->isEnabled());
}

void TestTab_::main_frame_requests_data()
{
    // The number selects one of four calls in the test below: 0 for all entries, 1 for the open
    // group, 2 for the cloud group and 3 for the settings group.
    QTest::addColumn<int>("request");
    QTest::addColumn<QStringList>("changed");
    QTest::newRow("all") << 0
                         << QStringList{"action_main_open",      "action_main_save",        "action_main_close",
                                        "toolbar_separator_file", "action_main_explore",     "action_main_cloud",
                                        "toolbar_separator_cloud", "toolbar_separator_tabs", "action_main_settings",
                                        "action_main_help",       "action_main_about"};
    // "action_main_save" is not in this group; among these rows only "all" changes it.
    QTest::newRow("open") << 1 << QStringList{"action_main_open", "action_main_close", "toolbar_separator_file"};
    QTest::newRow("cloud") << 2 << QStringList{"action_main_explore", "action_main_cloud", "toolbar_separator_cloud"};
    QTest::newRow("settings") << 3
                              << QStringList{"toolbar_separator_tabs", "action_main_settings", "action_main_help",
                                             "action_main_about"};
}

void TestTab_::main_frame_requests()
{
    QFETCH(int, request);
    QFETCH(QStringList, changed);
    TabBench bench;
    auto tab = make_tab(bench, 5, declare_standard);
    auto call = [&](bool v) {
        switch (request) {
        case 0: tab->set_main_frame_toolbar_action_visibility(v); break;
        case 1: tab->set_main_frame_toolbar_open_action_visibility(v); break;
        case 2: tab->set_main_frame_toolbar_cloud_action_visibility(v); break;
        default: tab->set_main_frame_toolbar_settings_action_visibility(v); break;
        }
    };
    // The starting point; comparing against it keeps the test independent of entries that are
    // hidden from the outset.
    const QStringList before = visible_names(bench.win->toolbar->actions());
    call(false);
    QStringList hidden;
    // Collected in tool-bar order, so the expected lists have to name their entries in that order
    // as well.
    for (const QString& n : before)
        if (!visible_names(bench.win->toolbar->actions()).contains(n))
            hidden << n;
    QCOMPARE(hidden, changed);
    call(true);
    // Showing must restore exactly the earlier list, without revealing anything that was hidden
    // before, such as the tab's child buttons.
    QCOMPARE(visible_names(bench.win->toolbar->actions()), before);
}

void TestTab_::shortcut_clash_log_data()
{
    QTest::addColumn<bool>("debug");
    QTest::addColumn<QString>("name_b");
    QTest::addColumn<QString>("shortcut_b");
    QTest::addColumn<QStringList>("expected");
    // Each action is compared with the others in turn, so one clash is logged twice, once from
    // either side.
    const QStringList both = {"error: a and b actions share the same shortcut Ctrl+K",
                              "error: b and a actions share the same shortcut Ctrl+K"};
    QTest::newRow("clash") << true << "b" << "Ctrl+K" << both;
    QTest::newRow("debug off") << false << "b" << "Ctrl+K" << QStringList();
    // Actions with the same name count as the same action in this check, so they do not clash.
    QTest::newRow("same name") << true << "a" << "Ctrl+K" << QStringList();
    // The texts are compared as written. Qt itself would read both spellings as the same key, but
    // this check does not report them.
    QTest::newRow("case differs") << true << "b" << "ctrl+k" << QStringList();
    QTest::newRow("different") << true << "b" << "Ctrl+J" << QStringList();
}

void TestTab_::shortcut_clash_log()
{
    QFETCH(bool, debug);
    QFETCH(QString, name_b);
    QFETCH(QString, shortcut_b);
    QFETCH(QStringList, expected);
    // Has to be set before the tab is built, because the clashes are logged during construction.
    DebugMode mode(debug);
    LogCapture log;
    TabBench bench;
    auto tab = make_tab(bench, 5, [&](TestTab* t) {
        t->create_action("m", QString("M"), std::nullopt, nullptr, "main_menu");
        t->create_action("a", QString("A"), std::nullopt, noop, "main_menu", std::nullopt, QString("Ctrl+K"),
                         QString("m"));
        t->create_action(name_b, QString("B"), std::nullopt, noop, "main_menu", std::nullopt, shortcut_b,
                         QString("m"));
    });
    QCOMPARE(log.records().filter("share the same shortcut"), expected);
}

// ---------------------------------------------------------------------------
// Lifecycle and placeholder

void TestTab_::base_hooks()
{
    TabBench bench;
    auto tab = make_tab(bench, 5, declare_standard);
    // Kept for comparison: the base versions of these calls must return normally and leave the
    // tool bar as it is.
    const QStringList toolbar = bench.toolbar_names();
    tab->save();
    tab->save("save_as");
    tab->copy();
    tab->paste();
    tab->lost_focus();
    QCOMPARE(bench.toolbar_names(), toolbar);
    const TabNameRightClickActions pair = tab->get_tab_name_right_click_actions();
    QVERIFY(!pair.main_win_actions);
    QVERIFY(!pair.tab_actions);

    // isVisible() on a widget is true only if its parents are shown too, so the checks below also
    // rely on the bench's window being on screen.
    bench.win->toolbar->setVisible(false);
    QVERIFY(!bench.win->toolbar->isVisible());
    tab->gained_focus();
    QVERIFY(bench.win->toolbar->isVisible());
    tab->gained_focus();
    QVERIFY(bench.win->toolbar->isVisible());
}

void TestTab_::delete_stops_thread_members_in_name_order()
{
    TabBench bench;
    // The child gives "ctx" a context menu, so that the checks after closing have one to look at.
    auto tab = make_tab(bench, 5, [](TestTab* t) {
        declare_standard(t);
        t->create_action("c1", QString("C1"), std::nullopt, noop, "popup", std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, QString("ctx"));
    });
    // Declared before the keeper, which owns the threads, so the log is destroyed after them.
    StopLog stop_log;
    QObject keeper;
    // Created and assigned as b before a, so the expected order a, b can come from the names alone
    // and not from the order of creation.
    auto* b = new CooperativeThread("b_thread", &stop_log, &keeper);
    auto* a = new CooperativeThread("a_thread", &stop_log, &keeper);
    auto* worker = new CooperativeThread("worker", &stop_log, &keeper);
    auto* load = new CooperativeThread("load_Thread", &stop_log, &keeper);
    auto* not_a_thread = new QObject(&keeper);
    tab->b_thread = b;
    tab->a_thread = a;
    tab->worker = worker;
    tab->load_Thread = load;
    // The name ends in "_thread" but the object is no QThread; it must be passed over and the
    // member left set.
    tab->object_thread = not_a_thread;
    for (QThread* t : {static_cast<QThread*>(b), static_cast<QThread*>(a), static_cast<QThread*>(worker),
                       static_cast<QThread*>(load)})
        t->start();
    // Registered by hand, because a plain QThread does not do so itself; closing the tab must take
    // it off the manager's list again.
    bench.state->thread_manager->register_thread(a);

    tab->delete_();

    QVERIFY(a->isFinished() && b->isFinished());
    // The log is read without its lock: both writers have finished, and the other two write only
    // after they are asked to stop at the end.
    QCOMPARE(stop_log.names, QStringList({"a_thread", "b_thread"}));
    QVERIFY(!bench.state->thread_manager->running_threads().contains(a));
    // Other names and other letter cases are not stopped.
    QVERIFY(worker->isRunning());
    QVERIFY(load->isRunning());
    QVERIFY(tab->worker && tab->load_Thread && tab->object_thread);
    QVERIFY(!tab->a_thread && !tab->b_thread); // released by the tab
    QVERIFY(tab->is_deleted());

    for (const auto& action : tab->tab_action_list) {
        // Depending on the location an action has only some of these objects, so null pointers are
        // skipped.
        for (QObject* o : {static_cast<QObject*>(action->toolbar_action.data()),
                           static_cast<QObject*>(action->popup_action.data())})
            if (o)
                QVERIFY(!static_cast<QAction*>(o)->isVisible());
        if (action->main_menu)
            QVERIFY(!action->main_menu->isVisible());
        if (action->popup_menu)
            QVERIFY(!action->popup_menu->isVisible());
    }
    QVERIFY(tab->_find_action("ctx")->popup_menu);
    // Actions are hidden, not removed; the page stays.
    QCOMPARE(bench.toolbar_names(), standard_toolbar(5));
    // Closing a tab stops its work but keeps its page; that goes when the tab object itself is
    // destroyed.
    QVERIFY(tab->tab_widget);

    QElapsedTimer timer;
    timer.start();
    // A second call has to be harmless. The limit of 50 ms shows that it does not wait for
    // anything, not even for the two threads still running.
    tab->delete_(); // nothing left to stop
    QVERIFY(timer.elapsed() < 50);

    // Qt aborts the program if a QThread object is destroyed while running, so both must have
    // ended before the keeper deletes them.
    for (QThread* t : {static_cast<QThread*>(worker), static_cast<QThread*>(load)}) {
        t->requestInterruption();
        QVERIFY(t->wait(2000));
    }
}

void TestTab_::delete_lets_go_of_a_thread_that_does_not_stop()
{
    TabBench bench;
    auto tab = make_tab(bench);
    // QPointer turns null when the object is deleted, which is how the test sees the thread's end
    // without owning it.
    QPointer<QThread> deaf = new DeafWorker(tab->tab_widget, bench.state.get(), nullptr, 400);
    tab->a_thread = deaf.data();
    deaf->start();
    // Waits until the thread is on the manager's list; otherwise its absence after closing would
    // prove nothing.
    QTRY_VERIFY(bench.state->thread_manager->running_threads().contains(deaf.data()));

    QElapsedTimer timer;
    timer.start();
    tab->delete_();
    // The worker sleeps for 400 ms, so returning in under 350 ms means that the call gave up
    // waiting instead of blocking until the thread had ended.
    QVERIFY(timer.elapsed() < 350);
    QVERIFY(!tab->a_thread);
    // Both the tab and the manager have dropped the thread although it is still asleep, so neither
    // holds a pointer that its self-deletion would leave dangling.
    QVERIFY(!bench.state->thread_manager->running_threads().contains(deaf.data()));

    // Ends on its own, then deletes itself.
    QTRY_VERIFY_WITH_TIMEOUT(deaf.isNull(), 3000);
}

void TestTab_::finish_handler_of_a_closed_tab_never_runs_data()
{
    QTest::addColumn<bool>("delete_tab");
    QTest::addColumn<bool>("destroy_tab");
    QTest::addColumn<bool>("handler_runs");
    QTest::newRow("open tab") << false << false << true;
    QTest::newRow("deleted") << true << false << false;
    QTest::newRow("deleted and destroyed") << true << true << false;
    // The guard must hold even if the tab is destroyed without being closed first.
    QTest::newRow("destroyed without delete") << false << true << false;
}

void TestTab_::finish_handler_of_a_closed_tab_never_runs()
{
    QFETCH(bool, delete_tab);
    QFETCH(bool, destroy_tab);
    QFETCH(bool, handler_runs);
    TabBench bench;
    auto tab = make_tab(bench);
    // The counter is shared with the handler, so it stays alive as long as any copy of the handler
    // does, and it is atomic so that it may be raised from any thread.
    auto runs = std::make_shared<std::atomic<int>>(0);
    // A plain pointer that does not keep the tab alive. After destruction it dangles, so the guard
    // around the handler is all that stops it from being used.
    TestTab* raw = tab.get();
    // The handler touches the tab, as real finish handlers do.
    auto handler = tab->guarded_handler([raw, runs] {
        ++*runs;
        raw->show_status_bar("finished");
    });
    // Parented to the page: the real thread's Qt parent outlives neither the
    // delete nor the destruction.
    QPointer<QThread> thread = new DeafWorker(tab->tab_widget, bench.state.get(), handler, 300);
    tab->a_thread = thread.data();
    thread->start();
    QTRY_VERIFY(thread->isRunning());

    if (delete_tab)
        tab->delete_();
    // Ownership moves away here, so from now on the tab may be reached neither through this
    // variable nor through the plain pointer.
    if (destroy_tab)
        Tab::destroy_later(std::move(tab));
    // Lets events posted by closing or destroying the tab be handled before the thread finishes.
    QCoreApplication::processEvents();

    if (handler_runs) {
        QTRY_COMPARE_WITH_TIMEOUT(runs->load(), 1, 3000);
        QCOMPARE(bench.win->statusbar->currentMessage(), QString("finished"));
        QVERIFY(thread->wait(1000));
    } else {
        // The thread ends after the tab is closed, was let go by the tab and
        // deletes itself once its finish events have been handled.
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 3000);
        // Leaves a little more time for a late call to arrive; without it, a handler that was
        // still queued could be missed.
        QTest::qWait(50);
        QCOMPARE(runs->load(), 0);
    }
}

void TestTab_::deleted_tab()
{
    TabBench bench;
    const QString name = QStringLiteral("Sheet 7_deleted");
    auto tab = Tab::create<DeletedTab>(7, name, bench.state.get());
    QVERIFY(tab->state == TabState::DELETED);
    QCOMPARE(tab->tab_id, 7);
    QCOMPARE(tab->tab_name(), name);
    QVERIFY(tab->tab_action_list.empty());
    QVERIFY(tab->is_hidden_tab);
    QVERIFY(tab->tool_tip.isEmpty());
    // The base version of open throws, so the placeholder has its own, which reports success with
    // or without arguments and allows it to be treated like a normal tab.
    QVERIFY(tab->open());
    QVERIFY(tab->open(QVariantMap{{"initial_steps", QVariantList()}}));
    QCOMPARE(tab->tab_widget->objectName(), QString("tabwidget_7"));
    QVERIFY(tab->notice_box);
    QCOMPARE(bench.toolbar_names(), MAIN_HEAD + QStringList{"action_tab_7__back"} + MAIN_TAIL);
    QVERIFY(!tab->back_toolbar_action->isVisible());
    // The placeholder answers the focus change like any tab.
    tab->remove_actions();
    QCOMPARE(bench.toolbar_names(), MAIN_HEAD + MAIN_TAIL);
    // Has to work on a placeholder too, which has neither actions nor threads.
    tab->delete_();

    // Replacing a closed tab keeps the list's length and the others' places.
    std::vector<std::unique_ptr<Tab>> tab_list;
    tab_list.push_back(make_tab(bench, 1));
    tab_list.push_back(make_tab(bench, 2, nullptr, "Data"));
    tab_list.push_back(make_tab(bench, 3));
    // The list entry is about to be replaced, so a plain pointer is kept; it may be used only
    // until the old tab is handed over for destruction.
    Tab* closed = tab_list[1].get();
    closed->remove_actions();
    closed->delete_();
    // The id and name are read while the closed tab still exists. For a moment two pages are
    // called "tabwidget_2", the old one and the placeholder's.
    auto placeholder = Tab::create<DeletedTab>(closed->tab_id, closed->tab_name() + "_deleted", bench.state.get());
    // The exchange fills the slot and returns the old tab in one step, so the list never holds an
    // empty entry and no index shifts.
    Tab::destroy_later(std::exchange(tab_list[1], std::move(placeholder)));
    process_deferred_deletes();
    QCoreApplication::processEvents();
    QCOMPARE(static_cast<int>(tab_list.size()), 3);
    QCOMPARE(tab_list[1]->tab_id, 2);
    QCOMPARE(tab_list[1]->tab_name(), QString("Data_deleted"));
    QVERIFY(tab_list[1]->state == TabState::DELETED);
    QCOMPARE(tab_list[2]->tab_id, 3);
    // The closed tab's page and actions are gone with it; the placeholder's remain.
    QCOMPARE(bench.win->findChildren<QWidget*>("tabwidget_2").size(), 1);
}

// Supplies a main() that sets up the application object widgets need and runs the slots. The
// generated file is included below it because the class with Q_OBJECT is defined in a source file
// and not in a header.
QTEST_MAIN(TestTab_)
#include "test_tab.moc"
