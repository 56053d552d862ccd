// The tab manager: ids, unique names, focus change, closing into placeholders
// and the tab limit, on a main window with real tabs.
#include "TabFixture.h"

#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/node_common/CloudNodeSelect.h"
#include "lumivorex/node_console/CloudTab.h"
#include "lumivorex/source_browser/ExploreTab.h"
#include "lumivorex/source_contract/ExploreTask.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/shared/TextUtil.h"
#include "lumivorex/tab/DeletedTab.h"
#include "lumivorex/tab_deck/TabManager.h"

#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/worksheet/ActivityLog.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <optional>
#include <stdexcept>

// Runs a TabManager on a real main window and checks what a user would notice: names, focus,
// closing, limits, pasting, loading and the Explore and cloud tabs. Each test starts with a new
// bench and deck and tears them down in a fixed order. Simple tests open FocusTab objects through
// open_tab and read the shared log, while the others send the application's signals or call the
// deck's slots and look at the tab list, the tab holder and the app state. Worksheets load after
// the request returns, so those tests poll with the QTRY macros. NoticeSeam records the message
// boxes, which lets a test count them and read their text.
Q_DECLARE_METATYPE(std::optional<int>)

namespace {

// A tab that records its focus hooks in a log shared by all tabs.
class FocusTab : public TestTab {
public:
    // Hands TestTab a set-up callback that gives the tab one tool-bar action. The id is captured
    // by value, so tab 3 gets "Work 3", and the focus test finds that action as
    // toolbar_action_tab_3_toolbar__work. The log pointer is stored as it is and has to outlive
    // the tab.
    FocusTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
             QStringList* log)
        : TestTab(key, tab_id, tab_name, bench_state,
                  [tab_id](TestTab* t) {
                      t->create_action(QStringLiteral("work"), QStringLiteral("Work %1").arg(tab_id), std::nullopt,
                                       [] {}, TabAction::LOCATION_TOOLBAR);
                  }),
          log(log)
    {
    }
    // Logs before calling the base, so the log shows the order in which hooks were entered, even
    // if the base causes more of them.
    void lost_focus() override
    {
        *log << QStringLiteral("lost %1").arg(tab_id);
        TestTab::lost_focus();
    }
    // The entry is written first and on_gained runs last, so an exception from on_gained leaves
    // this method with the focus already logged and the base work done.
    void gained_focus() override
    {
        *log << QStringLiteral("gained %1").arg(tab_id);
        TestTab::gained_focus();
        // Calling an empty std::function throws, and tabs made by open_tab have no hook set.
        if (on_gained)
            on_gained();
    }
    // The entry shows when a tab is deleted relative to the focus changes that closing causes, as
    // in "lost 4", "gained 4", "delete 3".
    void delete_() override
    {
        *log << QStringLiteral("delete %1").arg(tab_id);
        TestTab::delete_();
    }
    // Not owned. It points at the log member of the test object, which cleanup leaves in place
    // while it destroys the deck and its tabs.
    QStringList* log;
    // Runs at the end of gained_focus.
    std::function<void()> on_gained;
};

} // namespace

// Qt Test runs each private slot as a test, except init, cleanup and the _data slots. A _data slot
// supplies the rows for the test of the same name, and init and cleanup run around each row, so
// rows do not see one another's tabs.
class TestTabDeck : public QObject {
    Q_OBJECT

    std::unique_ptr<TabBench> bench;
    // Built on the bench's state pointer, so it has to go before the bench. Declaring it after the
    // bench gives that order on destruction too.
    std::unique_ptr<TabManager> deck;
    // Shared by all FocusTab objects of a test. Tests clear it just before the step they examine,
    // because opening tabs writes entries as well.
    QStringList log;

    // A tab made the way the manager's creators make one.
    Tab* open_tab(const QString& name)
    {
        // The first tab of a new deck gets id 2, so three tabs opened in a row by a test have ids
        // 2, 3 and 4. Several tests rely on these numbers.
        ++deck->last_tab_id;
        // The unique name is worked out before the tab joins the deck, so the tab cannot clash
        // with itself.
        auto tab = Tab::create<FocusTab>(deck->last_tab_id, deck->_get_session_unique_tab_name(name),
                                         bench->state.get(), &log);
        // Taken before the move, which leaves the unique_ptr empty. After a close the deck lists a
        // DeletedTab under this id, so tests look the tab up by id from then on.
        Tab* raw = tab.get();
        deck->add_tab(std::move(tab));
        return raw;
    }
    // Writes the bytes unchanged, without newline translation, and returns the full path. The
    // QFile destructor flushes and closes the file before the caller can use that path. The
    // directory has to live until the load is done.
    static QString write_csv(const QTemporaryDir& dir, const QString& name, const QByteArray& text)
    {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(text);
        return f.fileName();
    }
    // Gives -1 when there is no worksheet or no data frame yet, which keeps "nothing loaded" apart
    // from a loaded table with 0 rows.
    static int64_t rows_of(WSTab* sheet)
    {
        const auto ws = sheet->wsm->ws();
        return ws && ws->df() ? ws->df()->row_count() : -1;
    }
    // Follows the deck's list and not the tab bar, so placeholders of closed tabs show up here
    // under their "_deleted" names.
    QStringList names() const
    {
        QStringList out;
        for (Tab* tab : deck->tab_list())
            out << tab->tab_name();
        return out;
    }

private slots:
    // The bench comes first because the deck's constructor takes its state. The log belongs to the
    // test object and survives between tests, so it is emptied here.
    void init()
    {
        bench = std::make_unique<TabBench>();
        deck = std::make_unique<TabManager>(bench->state.get());
        log.clear();
    }
    void cleanup()
    {
        // Worksheet jobs live under the main window: stopped before it goes,
        // as the main window's shut-down does.
        deck->close_all_tabs();
        // The deck goes while the bench's state and window still exist, since it was built on that
        // state.
        deck.reset();
        bench->stop_all_jobs();
        bench.reset();
    }

    // Opens a and b as ids 2 and 3, closes a, then opens another "a", which gets 4 and not the
    // freed 2.
    void ids_come_from_a_counter_that_never_goes_back()
    {
        // Without tabs the current id is -1 and the current tab is null. Callers have to handle
        // both.
        QCOMPARE(deck->get_current_tab_id(), -1);
        QVERIFY(!deck->get_current_tab());
        Tab* a = open_tab("a");
        Tab* b = open_tab("b");
        QCOMPARE(a->tab_id, 2);
        QCOMPARE(b->tab_id, 3);
        QCOMPARE(b->tab_widget->objectName(), QStringLiteral("tabwidget_3"));
        QCOMPARE(deck->get_current_tab(), b);
        // get_tab_id turns a position into an id. With two tabs, positions 0 and 1 exist, so 2 and
        // -1 both give -1.
        QCOMPARE(deck->get_tab_id(0), 2);
        QCOMPARE(deck->get_tab_id(2), -1);
        QCOMPARE(deck->get_tab_id(-1), -1);

        deck->close_tab(a);
        Tab* c = open_tab("a");
        QCOMPARE(c->tab_id, 4);
        // A closed id still resolves, to its placeholder, while an id that was never given out
        // resolves to null.
        QVERIFY(dynamic_cast<DeletedTab*>(deck->get_tab(2)));
        QVERIFY(!deck->get_tab(99));
    }

    // A trailing number counts as a counter if a blank stands before it. "Sheet 9" becomes "Sheet
    // 10", but "Q1-2021" has no blank before its digits and becomes "Q1-2021 2".
    void increment_tab_name_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("next");
        QTest::newRow("plain") << "Sheet" << "Sheet 2";
        QTest::newRow("numbered") << "Sheet 2" << "Sheet 3";
        QTest::newRow("carry") << "Sheet 9" << "Sheet 10";
        QTest::newRow("year") << "Sales 2023" << "Sales 2024";
        // The digits are read as a number, so the zeros are lost: 007 plus one gives 8, not 008.
        QTest::newRow("leading zeros") << "Sheet 007" << "Sheet 8";
        QTest::newRow("two words") << "Q1 report" << "Q1 report 2";
        QTest::newRow("suffix after number") << "Sheet 2_code" << "Sheet 2_code 2";
        QTest::newRow("no blank") << "Q1-2021" << "Q1-2021 2";
        // The name's own blank stays and " 2" is appended, which leaves two blanks in a row.
        QTest::newRow("trailing blank") << "Sheet " << "Sheet  2";
        // This number is too large for a signed 64-bit integer, so a conversion to a machine
        // integer would overflow or fail here.
        QTest::newRow("long nines") << "x 99999999999999999999" << "x 100000000000000000000";
        // Superscript two has a digit value in Unicode but is not a decimal digit, so the name
        // counts as one without a number.
        QTest::newRow("superscript is no number") << QString::fromUtf8("x \u00b2") << QString::fromUtf8("x \u00b2 2");
    }
    void increment_tab_name()
    {
        QFETCH(QString, name);
        QFETCH(QString, next);
        QCOMPARE(TabManager::_increment_tab_name(name), next);
    }

    // Each row follows the path from file name to tab name: cut the folder, cut the last
    // extension, shorten what is too long, then count up until no tab in the deck has the name.
    void unique_names_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("local"); // a path of this computer, else of a node
        QTest::newRow("free") << QStringList{} << "/data/sales.csv" << "sales" << true;
        QTest::newRow("taken") << QStringList{"sales"} << "/data/sales.csv" << "sales 2" << true;
        QTest::newRow("taken twice") << QStringList{"sales", "sales 2"} << "sales.csv" << "sales 3" << true;
        // The year is taken for a counter, so the second tab is "Sales 2024" and not "Sales 2023
        // 2".
        QTest::newRow("number counts up") << QStringList{"Sales 2023"} << "Sales 2023.csv" << "Sales 2024" << true;
        QTest::newRow("leading zeros") << QStringList{"Sheet 007"} << "Sheet 007.csv" << "Sheet 8" << true;
        // Names are compared with case, so "explore" is free although "Explore" is open.
        QTest::newRow("case counts") << QStringList{"Explore"} << "explore.csv" << "explore" << true;
        // In a local path the backslash is part of the file name. The next row has a path on a
        // node, where it separates folders, and this is what the local flag decides.
        QTest::newRow("backslash in a local name") << QStringList{} << "/data/left\\right.csv" << "left\\right" << true;
        QTest::newRow("windows path on a node") << QStringList{} << "C:\\data\\sales.csv" << "sales" << false;
        QTest::newRow("node path") << QStringList{} << "/home/ubuntu/sales.csv" << "sales" << false;
        QTest::newRow("two extensions") << QStringList{} << "/tmp/archive.tar.gz" << "archive.tar" << true;
        // The leading dot does not start an extension. Cutting there would leave an empty name.
        QTest::newRow("hidden file") << QStringList{} << "/tmp/.profile" << ".profile" << true;
        QTest::newRow("trailing dot") << QStringList{} << "/tmp/name." << "name" << true;
        // A path that ends in a slash has no file name, so the default "Sheet" is used. That name
        // is taken in this row, hence "Sheet 2".
        QTest::newRow("folder") << QStringList{"Sheet"} << "/tmp/dir/" << "Sheet 2" << true;
        QTest::newRow("thirty kept") << QStringList{} << "abcdefghijklmnopqrstuvwxyz0123.csv"
                                     << "abcdefghijklmnopqrstuvwxyz0123" << true;
        // One character over the limit of 30. The first 18 characters, two dots and the last 10
        // are kept, which makes 30 again.
        QTest::newRow("thirty-one shortened") << QStringList{} << "abcdefghijklmnopqrstuvwxyz01234.csv"
                                              << "abcdefghijklmnopqr..vwxyz01234" << true;
    }
    // The existing names go through open_tab, which makes names unique itself, so a row has to
    // list names that come out unchanged, such as "sales" and then "sales 2".
    void unique_names()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QFETCH(bool, local);
        for (const QString& name : existing)
            open_tab(name);
        QCOMPARE(deck->generate_tab_name_from_file_path(path, local), expected);
    }

    // A status message without a time of its own stays 90 ms a character,
    // characters counted as code points, shown by the deck or by a tab.
    void status_time_counts_characters()
    {
        // The emoji lies outside the Basic Multilingual Plane and takes two UTF-16 units. Counting
        // code points gives 9 x 90 = 810 ms, while counting QString units would give 900 ms and
        // break the upper bound below.
        const QString msg = QStringLiteral("Saved \U0001F600 \u2713"); // 9 characters, 10 UTF-16 units
        QCOMPARE(msg.size(), 10);
        const qint64 expected = 9 * AppDef::STATUS_DISPLAY_LETTER_PER_MSEC;
        LVXStatusBar* bar = bench->win->statusbar;
        // Measures the time left until the bar hides its message, or gives -1 when no hide time is
        // set, which fails the range check.
        auto shown_for = [bar] { return bar->time_to_hide ? QDateTime::currentDateTime().msecsTo(*bar->time_to_hide) : -1; };
        deck->show_status_bar(msg);
        const qint64 by_deck = shown_for();
        // Some time passes between showing and measuring, so up to 60 ms may be missing. More than
        // the full time is not accepted.
        QVERIFY2(by_deck > expected - 60 && by_deck <= expected, qPrintable(QString::number(by_deck)));
        // Clears the deck's message, so the second reading can come only from the one the tab
        // shows.
        bar->clear_messages_and_hide();
        open_tab("status")->show_status_bar(msg);
        const qint64 by_tab = shown_for();
        QVERIFY2(by_tab > expected - 60 && by_tab <= expected, qPrintable(QString::number(by_tab)));
        QCOMPARE(TextUtil::status_display_msecs(msg), int(expected));
        // A time given by the caller replaces the computed one.
        QCOMPARE(TextUtil::status_display_msecs(msg, 250), 250);
    }

    void empty_names_default_to_sheet()
    {
        // Asking for a name does not reserve it: the first tab opened below still gets plain
        // "Sheet".
        QCOMPARE(deck->_get_session_unique_tab_name(QString()), QStringLiteral("Sheet"));
        open_tab(QString());
        open_tab(QString());
        open_tab(QString());
        QCOMPARE(names(), (QStringList{"Sheet", "Sheet 2", "Sheet 3"}));
    }

    // The limit of 30 characters also holds for a name with a counter. The counter has to sit in
    // the kept tail, or both tabs would be shortened to the same text.
    void long_names_stay_unique_after_shortening()
    {
        const QString forty = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789ABCD");
        Tab* first = open_tab(forty);
        Tab* second = open_tab(forty);
        QCOMPARE(first->tab_name(), QStringLiteral("abcdefghijklmnopqr..456789ABCD"));
        // With " 2" at the end, the last ten characters are "6789ABCD 2", so two more characters
        // of the original are dropped to make room.
        QCOMPARE(second->tab_name(), QStringLiteral("abcdefghijklmnopqr..6789ABCD 2"));
        QCOMPARE(bench->win->tab_holder->tabText(1), second->tab_name());
    }

    void closed_names_are_free_again()
    {
        Tab* data = open_tab("data");
        deck->close_tab(data);
        // The placeholder carries the old name with "_deleted" added, and this is what frees
        // "data" for the next tab.
        QCOMPARE(names(), QStringList{"data_deleted"});
        open_tab("data");
        // Placeholders still take part in the name check, so a tab that asks for "data_deleted"
        // gets a counter.
        open_tab("data_deleted");
        QCOMPARE(names(), (QStringList{"data_deleted", "data", "data_deleted 2"}));
    }

    void focus_change_swaps_actions_and_clears_the_status_bar()
    {
        Tab* a = open_tab("a");
        Tab* b = open_tab("b");
        // Opening a tab makes it current, so b, with id 3, is active here and only its action
        // stands in the tool bar.
        QCOMPARE(bench->state->active_tab_id, b->tab_id);
        QVERIFY(bench->toolbar_names().contains(QStringLiteral("toolbar_action_tab_3_toolbar__work")));
        QVERIFY(!bench->toolbar_names().contains(QStringLiteral("toolbar_action_tab_2_toolbar__work")));

        bench->win->statusbar->showMessage(QStringLiteral("old news"), 5000);
        log.clear();
        // Changes the page through the tab widget, not through the deck, so the deck has to react
        // to the widget's own change of current page.
        bench->win->tab_holder->setCurrentIndex(0);
        // The old tab loses the focus before the new one gains it. With the order reversed, the
        // leaving tab could undo what the arriving one had set up.
        QCOMPARE(log, (QStringList{"lost 3", "gained 2"}));
        QVERIFY(bench->win->statusbar->currentMessage().isEmpty());
        // The deck remembers the tab that was left, and it keeps its own active id in step with
        // the one in the app state.
        QCOMPARE(deck->previous_tab_id, b->tab_id);
        QCOMPARE(deck->active_tab_id, a->tab_id);
        QCOMPARE(bench->state->active_tab_id, a->tab_id);
        const QStringList toolbar = bench->toolbar_names();
        QVERIFY(toolbar.contains(QStringLiteral("toolbar_action_tab_2_toolbar__work")));
        QVERIFY(!toolbar.contains(QStringLiteral("toolbar_action_tab_3_toolbar__work")));
        // The tab's actions stand right before the placeholder.
        QCOMPARE(toolbar.indexOf(QStringLiteral("toolbar_action_tab_2_toolbar__work")) + 1,
                 toolbar.indexOf(QStringLiteral("action_placeholder_for_tabs")));
    }

    void closing_leaves_a_placeholder_in_place()
    {
        Tab* a = open_tab("a");
        Tab* b = open_tab("b");
        open_tab("c");
        // Both key flags are set so that the checks below can tell that closing a tab resets them.
        bench->state->shift_pressed = true;
        bench->state->ctl_pressed = true;
        const size_t before = deck->tab_list().size();
        log.clear();
        // With a null tab the id decides which one closes. b is not the current tab here, so this
        // also covers closing a tab in the background.
        deck->close_tab(nullptr, b->tab_id);
        QCOMPARE(deck->tab_list().size(), before);
        // The placeholder takes b's position in the list and keeps its id, so the entries after it
        // do not move.
        Tab* placeholder = deck->tab_list()[1];
        QVERIFY(dynamic_cast<DeletedTab*>(placeholder));
        QCOMPARE(placeholder->tab_id, 3);
        QCOMPARE(placeholder->tab_name(), QStringLiteral("b_deleted"));
        QCOMPARE(placeholder->state, TabState::DELETED);
        // Removing a page left of the current one moves the current index: the
        // same tab loses and regains the focus.
        QCOMPARE(log, (QStringList{"lost 4", "gained 4", "delete 3"}));
        // The page is gone from the tab bar, while the list still has three entries.
        QCOMPARE(bench->win->tab_holder->count(), 2);
        QVERIFY(!bench->state->shift_pressed);
        QVERIFY(!bench->state->ctl_pressed);
        QVERIFY(!deck->get_tab_by_name(QStringLiteral("b")));

        // An index that names no page closes the current tab.
        deck->close_tab(nullptr, -1, 7);
        // c was current and is now a placeholder too. Closing changes an entry but does not
        // shorten the list.
        QCOMPARE(deck->tab_list().size(), before);
        QCOMPARE(names(), (QStringList{"a", "b_deleted", "c_deleted"}));

        // Closing the last page shows the tool bar again.
        bench->win->toolbar->hide();
        deck->close_tab(a);
        QCOMPARE(bench->win->tab_holder->count(), 0);
        QCOMPARE(deck->active_tab_id, -1);
        // isVisibleTo asks whether the tool bar would show if its window did, so the answer does
        // not depend on the test window being on screen.
        QVERIFY(bench->win->toolbar->isVisibleTo(bench->win.get()));
        // Without any page left, closing the current tab does nothing and adds no placeholder.
        deck->close_tab();
        QCOMPARE(deck->tab_list().size(), before);
    }

    void remove_and_display_by_signal()
    {
        Tab* a = open_tab("a");
        Tab* b = open_tab("b");
        // Removing by signal takes the page away but keeps the tab: it is marked hidden, can still
        // be found by name and is no longer current.
        bench->state->signals_->on_remove_tab(b->tab_id);
        QVERIFY(b->is_hidden_tab);
        QCOMPARE(deck->get_current_tab(), a);
        QCOMPARE(deck->get_tab_by_name(QStringLiteral("b")), b);
        bench->state->signals_->on_display_tab(b->tab_id); // hidden: nothing to show
        QCOMPARE(deck->get_current_tab(), a);
        // A hidden tab that is added again gets its page back and becomes current. The list stays
        // at two entries, so the deck recognises the tab it already has.
        deck->add_tab(std::unique_ptr<Tab>(b));
        QCOMPARE(deck->tab_list().size(), size_t(2));
        QCOMPARE(deck->get_current_tab(), b);
        bench->state->signals_->on_close_current_tab();
        QVERIFY(dynamic_cast<DeletedTab*>(deck->get_tab(3)));
    }

    // Closed tabs leave placeholders in the list, so the list's length cannot serve as the limit.
    // With a limit of 100, the first loop leaves 105 entries and the limit is still not reached.
    void the_limit_counts_live_tabs_only()
    {
        NoticeSeam seam;
        // A long session: many tabs opened and closed.
        for (int i = 0; i < AppDef::MAX_OPEN_WS + 5; ++i)
            deck->close_tab(open_tab("t"));
        QVERIFY(deck->tab_list().size() > size_t(AppDef::MAX_OPEN_WS));
        // This check shows the message itself when the limit is reached, which is why the recorded
        // boxes are examined after it.
        QVERIFY(!deck->_tab_limit_reached());
        QVERIFY(seam.boxes.isEmpty());

        for (int i = deck->live_tab_count(); i < AppDef::MAX_OPEN_WS; ++i)
            open_tab("live");
        QVERIFY(deck->_tab_limit_reached());
        // One box, from the call just above. open_tab adds tabs directly and does not ask about
        // the limit.
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY(seam.boxes[0].text.endsWith(QStringLiteral("You can have a maximum of 100 number of worksheets.")));
    }

    void paste_opens_tab_separated_text_as_a_worksheet()
    {
        // Takes the default name, so the pasted worksheet has to become "Sheet 2".
        open_tab("Sheet");
        // Both data lines end in a tab, which makes a third column named "empty" that has no
        // values.
        QApplication::clipboard()->setText(QStringLiteral("city\tsales\tempty\nLyon\t3\t\nOsaka\t5\t\n"));
        deck->on_paste();
        // The worksheet tab is current as soon as on_paste returns. Its data follows, hence the
        // polling for READY.
        auto* sheet = deck->get_current_sheet_view();
        QVERIFY(sheet);
        QCOMPARE(sheet->tab_name(), QStringLiteral("Sheet 2"));
        QTRY_COMPARE(sheet->state, TabState::READY);
        const auto df = sheet->wsm->ws()->df();
        QCOMPARE(df->row_count(), int64_t(2));
        QCOMPARE(df->columns(), (QStringList{"city", "sales"})); // the all-missing column is dropped
        QStringList log_texts;
        for (const auto& entry : sheet->wsm->ws()->activity_log()->entries())
            log_texts << entry.text;
        QVERIFY(log_texts.contains(QStringLiteral("Pasted from clipboard")));

        // A header alone, or empty text, opens nothing.
        const size_t before = deck->tab_list().size();
        // Text without any data row must not leave a tab or a placeholder behind, so the length of
        // the list is compared.
        QApplication::clipboard()->setText(QStringLiteral("city\tsales\n"));
        deck->on_paste();
        QApplication::clipboard()->setText(QString());
        deck->on_paste();
        QCOMPARE(deck->tab_list().size(), before);
    }

    // With the Explore tab current, Paste is the Explore tab's: tab-separated
    // text on the clipboard opens no worksheet.
    void paste_in_the_explore_tab_is_the_explore_tab_s()
    {
        NoticeSeam seam;
        deck->on_explore();
        ExploreTab* explore = deck->single_explore_tab;
        QVERIFY(explore);
        QCOMPARE(deck->get_current_tab(), static_cast<Tab*>(explore));
        // Both counts are taken after the Explore tab has opened, so what they measure is the
        // paste alone.
        const size_t before = deck->tab_list().size();
        const int boxes = seam.boxes.size();
        QApplication::clipboard()->setText(QStringLiteral("city\tsales\nLyon\t3\nOsaka\t5\n"));
        deck->on_paste();
        QCOMPARE(deck->tab_list().size(), before);
        QVERIFY(!deck->get_current_sheet_view());
        QCOMPARE(deck->get_current_tab(), static_cast<Tab*>(explore));
        // Nothing was copied in it: the Explore tab says so.
        QCOMPARE(seam.boxes.size(), boxes + 1);

        // Elsewhere the same text opens a worksheet.
        open_tab("other");
        deck->on_paste();
        QVERIFY(deck->get_current_sheet_view());
        QCOMPARE(seam.boxes.size(), boxes + 1);
    }

    void a_file_opened_to_be_deleted_goes_after_the_load()
    {
        QTemporaryDir dir;
        const QString path = write_csv(dir, QStringLiteral("prepare.csv"), "a,b\n1,2\n3,4\n5,6\n");
        // The last argument asks for the file to be deleted once it has been loaded.
        bench->state->signals_->on_open_sheet_view(path, QStringLiteral("prepared"), true);
        auto* sheet = deck->get_current_sheet_view();
        QVERIFY(sheet);
        QCOMPARE(sheet->tab_name(), QStringLiteral("prepared"));
        // The signal returns before the load has touched the file. Deleting it at this point would
        // leave the load nothing to read.
        QVERIFY(QFile::exists(path)); // the load has not read it yet
        QTRY_COMPARE(sheet->state, TabState::READY);
        QCOMPARE(rows_of(sheet), int64_t(3));
        // The deletion may come a little after the tab turns READY, so this polls as well.
        QTRY_VERIFY(!QFile::exists(path));
    }

    // A file that fails after its first rows were shown: the error, then
    // the tab closes; so does one that fails at once.
    void a_file_failing_after_its_first_rows_closes_its_tab()
    {
        NoticeSeam seam;
        QTemporaryDir dir;
        QByteArray text = "a,b\n";
        for (int i = 0; i < 30000; ++i)
            text += i == 25000 ? QByteArray("1,2,3\n") : QByteArray::number(i) + ",x\n";
        bench->state->signals_->on_open_sheet_view(write_csv(dir, QStringLiteral("late.csv"), text));
        auto* late = deck->get_current_sheet_view();
        QVERIFY(late);
        // The id is copied because the tab is replaced by a placeholder when the load fails, and
        // the pointer must not be used after that.
        const int late_id = late->tab_id;
        // Reading this many rows can take longer than the macro's default wait, hence 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(dynamic_cast<DeletedTab*>(deck->get_tab(late_id)), 20000);
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY2(seam.boxes.front().text.contains(QStringLiteral("line 25002 has 3 fields, but the header has 2")),
                 qPrintable(seam.boxes.front().text));

    }

    // A load that fails before any row was shown (a bad file, a folder, a
    // broken link) shows its error and leaves no worksheet tab: nothing to
    // prepare or export, no "not saved?" question.
    void a_file_failing_at_once_closes_its_tab_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("bad rows") << "bad";
        QTest::newRow("folder") << "folder";
        QTest::newRow("broken link") << "link";
    }
    void a_file_failing_at_once_closes_its_tab()
    {
        QFETCH(QString, kind);
        NoticeSeam seam;
        QTemporaryDir dir;
        QString path;
        if (kind == "bad") {
            path = write_csv(dir, QStringLiteral("early.csv"), "a,b\n1,2\n3,4,5\n");
        } else if (kind == "folder") {
            // The folder's name ends in .csv like a file's, so the failure has to come from trying
            // to read it.
            path = dir.filePath(QStringLiteral("folder.csv"));
            QVERIFY(QDir().mkdir(path));
        } else {
            path = dir.filePath(QStringLiteral("gone.csv"));
            // Creates a link at path whose target does not exist. The directory entry is there,
            // but opening it fails.
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("nothing.csv")), path));
        }
        bench->state->signals_->on_open_sheet_view(path);
        auto* early = deck->get_current_sheet_view();
        QVERIFY(early);
        // Kept for the lookup after the close, when the worksheet tab has given way to its
        // placeholder.
        const int id = early->tab_id;
        QTRY_VERIFY(dynamic_cast<DeletedTab*>(deck->get_tab(id)));
        QCOMPARE(seam.boxes.size(), 1);
        // The user's mistake, not a system error.
        QVERIFY2(seam.boxes.front().text.startsWith("An error occurred:"), qPrintable(seam.boxes.front().text));
        QVERIFY(!deck->get_current_sheet_view());
        for (const NoticeRecord& box : seam.boxes)
            QVERIFY2(!box.text.contains("not saved"), qPrintable(box.text));
    }

    void a_replacement_waits_until_it_is_ready()
    {
        NoticeSeam seam;
        QTemporaryDir dir;
        const QString path = write_csv(dir, QStringLiteral("sales.csv"), "a,b\n1,2\n3,4\n");
        // With a tab on each side the worksheet stands at index 1, so a replacement that was
        // merely appended would fail the position check.
        open_tab("first");
        bench->state->signals_->on_open_sheet_view(path);
        open_tab("last");
        auto* old = dynamic_cast<WSTab*>(deck->get_tab_by_name(QStringLiteral("sales")));
        QVERIFY(old);
        QTRY_COMPARE(old->state, TabState::READY);
        const int old_id = old->tab_id;
        // The old worksheet is made current, so the test can see that the replacement takes over
        // the focus along with the place.
        bench->win->tab_holder->setCurrentWidget(old->tab_widget.data());

        // Asks for the same name the old worksheet still has while the new one loads.
        bench->state->signals_->on_replace_sheet_view(old_id, QStringLiteral("sales"), nullptr,
                                                      std::make_shared<lumivorexcore::LocalFileConnConf>(path));
        // Until the new worksheet has loaded the old one stays in place.
        QCOMPARE(deck->get_tab(old_id), old);
        QCOMPARE(deck->get_current_tab(), old);
        // The old tab becomes a placeholder only after the new one has loaded, so this is also the
        // wait for the load.
        QTRY_VERIFY(dynamic_cast<DeletedTab*>(deck->get_tab(old_id)));
        auto* replacement = deck->get_current_sheet_view();
        QVERIFY(replacement && replacement->tab_id != old_id);
        // The replacement takes the name over unchanged. The ordinary rule for a taken name would
        // have made it "sales 2".
        QCOMPARE(replacement->tab_name(), QStringLiteral("sales"));
        QCOMPARE(bench->win->tab_holder->indexOf(replacement->tab_widget.data()), 1);
        QCOMPARE(replacement->state, TabState::READY);
        QCOMPARE(rows_of(replacement), int64_t(2));
        QVERIFY(seam.boxes.isEmpty());

        // A replacement whose data does not load leaves the worksheet as it
        // was and says so.
        const int current_id = replacement->tab_id;
        // A failed replacement must not leave even a placeholder, so the number of entries has to
        // stay the same.
        const size_t entries = deck->tab_list().size();
        bench->state->signals_->on_replace_sheet_view(
            current_id, QStringLiteral("sales"), nullptr,
            std::make_shared<lumivorexcore::LocalFileConnConf>(dir.filePath(QStringLiteral("gone.csv"))));
        QTRY_VERIFY(!seam.boxes.isEmpty());
        // The last box is checked because the load's own error may be shown before the message
        // about the worksheet.
        QTRY_VERIFY(seam.boxes.last().text.contains(QStringLiteral("stays as it was")));
        QCOMPARE(deck->get_tab(current_id), replacement);
        QCOMPARE(deck->get_current_tab(), replacement);
        QCOMPARE(deck->tab_list().size(), entries);
        QCOMPARE(rows_of(replacement), int64_t(2));
    }

    // The status bar's statistics line (Count, Sum, Std Dev) describes the
    // shown worksheet's selection: it goes with a switch of tabs, comes back
    // with the tab, and a worksheet working in the background leaves it be.
    void statistics_line_follows_the_shown_tab()
    {
        NoticeSeam seam;
        QTemporaryDir dir;
        bench->state->signals_->on_open_sheet_view(
            write_csv(dir, QStringLiteral("north.csv"), "region,units\nn1,3\nn2,5\nn3,4\n"));
        bench->state->signals_->on_open_sheet_view(
            write_csv(dir, QStringLiteral("south.csv"), "region,units\ns1,10\ns2,20\n"));
        auto* north = dynamic_cast<WSTab*>(deck->get_tab_by_name(QStringLiteral("north")));
        auto* south = dynamic_cast<WSTab*>(deck->get_tab_by_name(QStringLiteral("south")));
        QVERIFY(north && south);
        QTRY_COMPARE(north->state, TabState::READY);
        QTRY_COMPARE(south->state, TabState::READY);
        QLabel* line = bench->win->statusbar->floating_status_label;
        // Emits the header's press and click signals by hand for section 1, the units column, as a
        // mouse click on it would.
        auto select_units = [](WSTab* t) {
            QHeaderView* header = t->ui->table_view->horizontalHeader();
            emit header->sectionPressed(1);
            emit header->sectionClicked(1);
        };
        QTabWidget* holder = bench->win->tab_holder;

        holder->setCurrentWidget(north->tab_widget.data());
        select_units(north);
        // The statistics arrive some time after the click. North's units are 3, 5 and 4, so Count
        // is 3 and Sum is 12.
        QTRY_VERIFY(line->text().contains(QStringLiteral("Count: 3")));
        const QString north_line = line->text();
        QVERIFY(north_line.contains(QStringLiteral("Sum: 12")));

        // South has nothing selected: no statistics.
        holder->setCurrentWidget(south->tab_widget.data());
        // Compared without waiting: the line has to be empty as soon as the tab has changed, or it
        // would describe a table that is not shown.
        QCOMPARE(line->text(), QString());
        select_units(south);
        QTRY_VERIFY(line->text().contains(QStringLiteral("Sum: 30")));

        // Back on north: its own selection's statistics again.
        holder->setCurrentWidget(north->tab_widget.data());
        // The old text has to be back at once and unchanged, without a new click on the header.
        QCOMPARE(line->text(), north_line);

        // A run in the hidden south leaves north's line as it is.
        south->_run_step(std::make_shared<lumivorexcore::Step>(
            lumivorexcore::StepType::RUN_FILTER,
            lumivorexcore::StepParams{{lumivorexcore::StepParam::FILTER_EXPRESSION,
                                       lumivorexcore::StepValue(QStringLiteral("col[units] > 10"))}}));
        QTRY_COMPARE(south->state, TabState::READY);
        // Waits until no thread is running, so a late result from south has had its chance to
        // overwrite the line before it is compared.
        QTRY_VERIFY(bench->state->thread_manager->running_threads().isEmpty());
        QCOMPARE(line->text(), north_line);
        holder->setCurrentWidget(south->tab_widget.data());
        // The filter keeps the row with 20 and drops the one with 10. The selection survives the
        // run, so south now shows Count 1 and Sum 20.
        QTRY_VERIFY(line->text().contains(QStringLiteral("Count: 1")));
        QVERIFY(line->text().contains(QStringLiteral("Sum: 20")));
    }

    // The node chooser is prepared after the new tab gained focus, and a
    // failure in a tab's hooks skips it: one error box, the new id kept.
    void node_chooser_comes_after_the_tab_hooks()
    {
        NoticeSeam seam;
        ++deck->last_tab_id;
        // Built by hand and not with open_tab, because on_gained has to be set before add_tab
        // moves the tab into the deck and gives it the focus.
        auto first = Tab::create<FocusTab>(deck->last_tab_id, QStringLiteral("first"), bench->state.get(), &log);
        // Holds the answer from the first time the tab gains focus. Empty means the hook has not
        // run, which differs from false, "no chooser yet".
        std::optional<bool> chooser_at_gain;
        first->on_gained = [&] {
            if (!chooser_at_gain)
                chooser_at_gain = bool(deck->single_cloud_node_select);
        };
        deck->add_tab(std::move(first));
        QCOMPARE(chooser_at_gain, std::optional<bool>(false));
        QVERIFY(deck->single_cloud_node_select);
        QVERIFY(seam.boxes.isEmpty());

        // The Explore tab shows the chooser; a tab that fails on focus leaves
        // it as it was.
        deck->on_explore();
        QVERIFY(deck->single_cloud_node_select_action->isVisible());
        ++deck->last_tab_id;
        auto failing = Tab::create<FocusTab>(deck->last_tab_id, QStringLiteral("failing"), bench->state.get(), &log);
        // Throws at the end of gained_focus, after the tab has been added and has become current.
        failing->on_gained = [] { throw std::runtime_error("focus hook failed"); };
        const int failing_id = failing->tab_id;
        FocusTab* failing_tab = failing.get();
        deck->add_tab(std::move(failing));
        // The new id stays active after the failure, in the deck and in the app state, so the two
        // still agree with the page shown.
        QCOMPARE(deck->active_tab_id, failing_id);
        QCOMPARE(bench->state->active_tab_id, failing_id);
        // Handling stops at the exception, before the step that would have hidden the chooser for
        // an ordinary tab.
        QVERIFY(deck->single_cloud_node_select_action->isVisible());
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY2(seam.boxes[0].text.contains(QStringLiteral("Could not handle tab change")),
                 qPrintable(seam.boxes[0].text));
        // The closing at clean-up runs with no scripted boxes.
        failing_tab->on_gained = nullptr;
    }

    // A node console missing while the Explore tab exists (its open failed)
    // is made, hidden, on the next Explore request.
    void explore_request_makes_a_missing_node_console()
    {
        ++deck->last_tab_id;
        // Builds the Explore tab directly, since on_explore would make the node console with it
        // and the missing console could not be set up.
        auto explore = ExploreTab::make(AppDef::TAB_ID_EXPLORE, QStringLiteral("Explore"), bench->state.get(),
                                        std::make_shared<ExploreTask>(ExploreMode::LOAD));
        QVERIFY(explore->open());
        // The deck's pointer is set before add_tab, as the deck knows its Explore tab through this
        // member.
        deck->single_explore_tab = explore.get();
        explore->is_hidden_tab = true;
        deck->add_tab(std::move(explore));
        QVERIFY(!deck->single_node_console);
        const int ids_before = deck->last_tab_id;

        deck->on_explore();
        QVERIFY(deck->single_node_console);
        QVERIFY(deck->single_node_console->is_hidden_tab);
        // An index of -1 means that the console has no page in the tab bar. It exists but is not
        // shown.
        QCOMPARE(bench->win->tab_holder->indexOf(deck->single_node_console->tab_widget), -1);
        QCOMPARE(deck->get_current_tab(), static_cast<Tab*>(deck->single_explore_tab));
        // Making the console moves the id counter by one. The second request below leaves it
        // alone, which shows that no second console was made.
        QCOMPARE(deck->last_tab_id, ids_before + 1);
        // Made once.
        CloudTab* console = deck->single_node_console;
        deck->on_explore();
        QCOMPARE(deck->single_node_console, console);
        QCOMPARE(deck->last_tab_id, ids_before + 1);
    }

    // A singleton handed to add_tab stands at its own place, current, with
    // its tool tip, as every tab has.
    void singletons_added_at_their_places()
    {
        // The console goes in first and stands at index 0. The Explore tab then takes index 0 and
        // pushes it to 1, so the places do not depend on the order of adding.
        deck->on_cloud();
        CloudTab* console = deck->single_node_console;
        QVERIFY(console);
        QCOMPARE(bench->win->tab_holder->indexOf(console->tab_widget), 0);
        ++deck->last_tab_id;
        auto explore = ExploreTab::make(AppDef::TAB_ID_EXPLORE, QStringLiteral("Explore"), bench->state.get(),
                                        std::make_shared<ExploreTask>(ExploreMode::LOAD));
        QVERIFY(explore->open());
        // Set before the tab is added, as add_tab puts the text on the page.
        explore->tool_tip = QStringLiteral("Browse the data sources");
        ExploreTab* shown = explore.get();
        deck->single_explore_tab = shown;
        deck->add_tab(std::move(explore));
        QCOMPARE(bench->win->tab_holder->indexOf(shown->tab_widget), 0);
        QCOMPARE(bench->win->tab_holder->indexOf(console->tab_widget), 1);
        QCOMPARE(bench->win->tab_holder->tabToolTip(0), QStringLiteral("Browse the data sources"));
        QCOMPARE(deck->get_current_tab(), static_cast<Tab*>(shown));
        QVERIFY(!shown->is_hidden_tab);
    }

    // At the tab limit an answer that would open a worksheet ends with the
    // limit message: the Explore tab stays current and shown, no handler runs.
    void explore_answer_at_the_tab_limit_data()
    {
        // The mode travels as an int and is cast back in the test, so the enum needs no metatype
        // declaration.
        QTest::addColumn<int>("mode");
        QTest::newRow("load") << int(ExploreMode::LOAD);
        QTest::newRow("save without a tab") << int(ExploreMode::SAVE);
        QTest::newRow("path without a tab") << int(ExploreMode::SELECT_PATH);
    }
    void explore_answer_at_the_tab_limit()
    {
        QFETCH(int, mode);
        NoticeSeam seam;
        QTemporaryDir dir;
        const QString csv = write_csv(dir, QStringLiteral("sales.csv"), "a,b\n1,2\n");
        // The Explore tab cancels an unanswered task when it goes at clean-up.
        auto handled = std::make_shared<int>(0);
        // The task names no tab, so its answer would have to open a new worksheet. The counter is
        // captured as a shared pointer by value because the handler may still run at clean-up,
        // after the test's locals are gone.
        auto task = std::make_shared<ExploreTask>(ExploreMode(mode), std::nullopt,
                                                  [handled](const ExploreTaskPtr&, const ExploreResultPtr&) {
                                                      ++*handled;
                                                  });
        deck->on_explore();
        for (int i = deck->live_tab_count(); i < AppDef::MAX_OPEN_WS; ++i)
            open_tab("live");
        // Showing the existing Explore tab works at the limit, because it opens no further tab.
        deck->on_explore(task);
        QCOMPARE(deck->get_current_tab(), static_cast<Tab*>(deck->single_explore_tab));
        const size_t tabs_before = deck->tab_list().size();
        // Drops what was recorded during the set-up, so the count below belongs to the answer
        // alone.
        seam.boxes.clear();

        deck->_on_explore_task_finished(
            task, std::make_shared<ExploreResult>(std::make_shared<lumivorexcore::LocalFileConnConf>(csv)));
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY(seam.boxes[0].text.endsWith(QStringLiteral("You can have a maximum of 100 number of worksheets.")));
        // The handler must not run when the answer was refused, or the caller would go on as if a
        // worksheet had opened.
        QCOMPARE(*handled, 0);
        QCOMPARE(deck->tab_list().size(), tabs_before);
        QVERIFY(!deck->single_explore_tab->is_hidden_tab);
        QCOMPARE(bench->win->tab_holder->indexOf(deck->single_explore_tab->tab_widget), 0);
        QCOMPARE(deck->get_current_tab(), static_cast<Tab*>(deck->single_explore_tab));
    }

    // Asking for a tab that does not exist gives a pair of empty members. Callers have to test
    // both before use.
    void right_click_actions_of_a_missing_tab_are_none()
    {
        const TabNameRightClickActions pair = deck->get_get_tab_name_right_click_actions(5);
        QVERIFY(!pair.main_win_actions);
        QVERIFY(!pair.tab_actions);
    }

    // The node console is made hidden with the Explore tab and only hidden
    // when closed; the tool-bar node chooser shows while the Explore tab is
    // current, follows node changes and asks for new nodes there.
    void cloud_console_and_node_chooser()
    {
        NoticeSeam seam;
        // Opens the Explore tab, which also makes the console, without giving the console a page.
        deck->on_explore();
        CloudTab* console = deck->single_node_console;
        QVERIFY(console);
        QCOMPARE(console->tab_id, AppDef::TAB_ID_CLOUD);
        QCOMPARE(console->tab_name(), QStringLiteral("Cloud Nodes"));
        QCOMPARE(console->state, TabState::READY);
        QVERIFY(console->is_hidden_tab);
        QCOMPARE(bench->win->tab_holder->indexOf(console->tab_widget), -1);
        QVERIFY(!console->tab_widget->isVisibleTo(bench->win.get()));
        QVERIFY(deck->single_cloud_node_select);
        QCOMPARE(bench->win->toolbar->actions().last(), deck->single_cloud_node_select_action.data());
        QVERIFY(deck->single_cloud_node_select_action->isVisible());

        deck->on_cloud();
        QCOMPARE(deck->get_current_tab(), static_cast<Tab*>(console));
        // The Explore tab keeps index 0, so the console appears at 1.
        QCOMPARE(bench->win->tab_holder->indexOf(console->tab_widget), 1);
        QVERIFY(console->tab_widget->isVisibleTo(bench->win.get()));
        QVERIFY(!deck->single_cloud_node_select_action->isVisible());
        // Unlike an ordinary tab, the console gets no placeholder: the same object stays, marked
        // hidden, and on_cloud can show it again. The Explore tab becomes current, which brings
        // the chooser back.
        deck->close_tab(console);
        QCOMPARE(deck->single_node_console, console);
        QVERIFY(console->is_hidden_tab);
        QVERIFY(!console->is_deleted());
        QVERIFY(deck->single_cloud_node_select_action->isVisible());

        // A node change reaches the chooser.
        lumivorexcore::CloudNode::Args args;
        args.name = QStringLiteral("ready one");
        args.instance_id = QStringLiteral("i-1");
        auto node = std::make_shared<lumivorexcore::CloudNode>(args);
        node->set_ready(true);
        bench->state->cloud_manager->set_node_list({node});
        // The list is set on the manager first, because the signal carries no nodes and the
        // chooser has to find the new ones there.
        bench->state->signals_->on_cloud_nodes_changed();
        QCOMPARE(deck->single_cloud_node_select->cloud_node_combobox->currentText(), QStringLiteral("ready one"));
        QCOMPARE(bench->state->current_ready_node(), node);

        // "Create New" shows the console and starts a launch there (which,
        // without a cloud account, offers the settings).
        seam.answer(QMessageBox::No);
        // The one node is entry 0 and "Create New" is entry 1. The answer to the box is queued
        // beforehand, since the box opens within this call.
        deck->single_cloud_node_select->cloud_node_combobox->setCurrentIndex(1);
        QCOMPARE(deck->get_current_tab(), static_cast<Tab*>(console));
        QCOMPARE(seam.boxes.last().title, QStringLiteral("Cloud setup"));
    }

    // A task that borrows the Explore tab (a destination to pick) hands it
    // back as it found it: shown in its place with the user's own load task,
    // or out of the tab bar when it was not shown.
    void borrowed_explore_tab_comes_back_data()
    {
        QTest::addColumn<bool>("shown_before");
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("shown, destination picked") << true << false;
        QTest::newRow("shown, cancelled") << true << true;
        QTest::newRow("hidden, destination picked") << false << false;
        QTest::newRow("hidden, cancelled") << false << true;
    }
    void borrowed_explore_tab_comes_back()
    {
        QFETCH(bool, shown_before);
        QFETCH(bool, cancelled);
        NoticeSeam seam;
        QTabWidget* holder = bench->win->tab_holder;
        deck->on_explore();
        ExploreTab* explore = deck->single_explore_tab;
        QVERIFY(explore);
        // Holds the user's own task, so the test can check at the end that the same object came
        // back and not just a similar one.
        const ExploreTaskPtr own = explore->explore_task;
        QCOMPARE(own->mode, ExploreMode::LOAD);
        // Opening this tab takes the focus from the Explore tab but leaves its page in the bar.
        // The "hidden" rows then close it as well.
        Tab* sheet = open_tab("sheet");
        if (!shown_before)
            deck->close_tab(explore);
        QCOMPARE(holder->indexOf(explore->tab_widget) >= 0, shown_before);

        bool answered = false;
        // The task names the sheet's id, and this is how the deck knows which tab to return to
        // once it is answered.
        auto task = std::make_shared<ExploreTask>(
            ExploreMode::SAVE, sheet->tab_id,
            [&answered](const ExploreTaskPtr&, const ExploreResultPtr&) { answered = true; }, std::nullopt,
            std::nullopt, std::nullopt, lumivorexcore::LVXConn::LOCAL_FILE, QStringLiteral("Select"));
        bench->state->signals_->on_start_explore_task(task);
        QCOMPARE(deck->get_current_tab(), static_cast<Tab*>(explore));
        // The borrowed tab now works on the new task, so its own load task has to be kept
        // elsewhere until the end.
        QCOMPARE(explore->explore_task, task);
        const ExploreResultPtr result =
            cancelled ? ExploreResult::make_cancelled()
                      : std::make_shared<ExploreResult>(
                            std::make_shared<lumivorexcore::LocalFileConnConf>(QStringLiteral("/tmp/out.csv")));
        // The result is set on the tab and then sent with the signal, in place of a user picking a
        // destination.
        explore->explore_result = result;
        bench->state->signals_->on_explore_task_finished(task, result);
        // A cancelled task is answered too. The handler gets a result in both cases and has to
        // tell them apart.
        QVERIFY(answered);
        QCOMPARE(deck->get_current_tab(), sheet);
        // The page is back at index 0 if it was shown before, and otherwise it is out of the bar
        // again.
        QCOMPARE(holder->indexOf(explore->tab_widget), shown_before ? 0 : -1);
        QCOMPARE(explore->is_hidden_tab, !shown_before);
        if (shown_before)
            QCOMPARE(explore->explore_task, own);
    }

    void status_time_rule_data()
    {
        QTest::addColumn<QString>("msg");
        // This column type works in QFETCH because std::optional<int> is declared as a metatype at
        // the top.
        QTest::addColumn<std::optional<int>>("timeout");
        QTest::addColumn<int>("expected");
        QTest::newRow("none") << "0123456789" << std::optional<int>() << 900;
        QTest::newRow("given") << "0123456789" << std::optional<int>(5000) << 5000;
        // Zero and negative times count as no time given, so ten characters again get 10 x 90 =
        // 900 ms.
        QTest::newRow("zero") << "0123456789" << std::optional<int>(0) << 900;
        QTest::newRow("negative") << "0123456789" << std::optional<int>(-1) << 900;
        // The text has 27 characters, blanks included, and 27 x 90 = 2430 ms.
        QTest::newRow("settings saved") << "Successfully saved settings" << std::optional<int>() << 2430;
    }
    void status_time_rule()
    {
        QFETCH(QString, msg);
        QFETCH(std::optional<int>, timeout);
        QFETCH(int, expected);
        // The clock is read before and after the call, so the hide time has to lie between the two
        // readings plus the expected time. This needs no tolerance, however slow the machine.
        const QDateTime before = QDateTime::currentDateTime();
        deck->show_status_bar(msg, timeout);
        const QDateTime after = QDateTime::currentDateTime();
        LVXStatusBar* bar = bench->win->statusbar;
        QCOMPARE(bar->currentMessage(), msg);
        QVERIFY(bar->time_to_hide.has_value());
        QVERIFY(*bar->time_to_hide >= before.addMSecs(expected));
        QVERIFY(*bar->time_to_hide <= after.addMSecs(expected));
    }
};

// Supplies main with the application object that widgets and the clipboard need. The moc output is
// included after it because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TestTabDeck)
#include "test_tab_deck.moc"
