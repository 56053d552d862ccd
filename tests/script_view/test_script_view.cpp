// The custom code tab on real worksheets: opened by the worksheet's code
// command through the tab manager, tested in the engine's Python worker and on
// a local test node, and applied to the worksheet as a custom-code step.
#include "TabFixture.h"
#include "TempHome.h"

#include "lumivorex/common_widgets/Mnemonics.h"
#include "lumivorex/common_widgets/LVXCodeTextEdit.h"
#include "lumivorex/grid_items/LVXTM.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/script_view/CodeTab.h"
#include "lumivorex/script_view/TestCodeThread.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/tab/DeletedTab.h"
#include "lumivorex/tab_deck/TabManager.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepDef.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumivorexcore;

// QTest passes table values through QVariant, so the optional must be a registered metatype before
// addColumn() and QFETCH can carry it. The macro specialises a Qt template and therefore stands at
// global scope, outside the anonymous namespace below.
Q_DECLARE_METATYPE(std::optional<int64_t>)

namespace {

// Compared character for character, including the blank and the line break at the end. It stays in
// the console as the oldest message, so it is the last element of messages_of().
const QString FIRST_CONSOLE_TEXT = QStringLiteral("Test code result will appear here.. \n");
// Stands between a new message and the older text when the newest goes on top. messages_of()
// splits on exactly this string, so a change in the console's wording makes every message count
// here wrong.
const QString SEPARATOR = QStringLiteral("\n\n--- Previous message ---\n");
// The line a finished local test reports. It also appears with "Earlier test: " before it or with
// the printed output after it, so some checks build on it instead of comparing it alone.
const QString COMPLETED = QStringLiteral("Completed running code, displaying results in table..");

// "n,label" rows 1..rows, the label "r<n>".
QString write_csv(const QTemporaryDir& dir, const QString& name, int rows)
{
    // The file is closed, and so flushed, when f leaves scope at the return; a worksheet opened on
    // the returned path reads complete content.
    QFile f(dir.filePath(name));
    // WriteOnly truncates an existing file. Data-driven cases use the same name for each row, and
    // each run starts from a newly written file.
    f.open(QIODevice::WriteOnly);
    f.write("n,label\n");
    // Values count from 1 while model rows count from 0: row index 9999 holds n = 10000 and the
    // label "r10000".
    for (int i = 1; i <= rows; ++i)
        f.write(QByteArray::number(i) + ",r" + QByteArray::number(i) + "\n");
    return f.fileName();
}

// Gives the header texts in column order, so a comparison pins both names and order. A null model
// gives an empty list, the same result as a model without columns.
QStringList columns_of(const QAbstractItemModel* model)
{
    QStringList out;
    for (int c = 0; model && c < model->columnCount(); ++c)
        out << model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    return out;
}

QString cell(const QAbstractItemModel* model, int row, int col)
{
    // Reads the display role, so numbers are compared as the text the grid shows, for example "38"
    // and not 38.
    return model->data(model->index(row, col), Qt::DisplayRole).toString();
}

// The console text split into its messages, newest first.
QStringList messages_of(const CodeTab* tab) { return tab->console_text_edit->toPlainText().split(SEPARATOR); }

} // namespace

// Each case, and each row of a data-driven case, gets its own bench and tab manager from init();
// the temporary directories last for the whole run. Most cases open a worksheet, open its code
// tab, click a button and then read the notices, the console and the grid. A worker counts as
// finished when the QPointer to it turns null, which needs a running event loop, hence the
// qWaitFor() calls.
class TestScriptView : public QObject {
    Q_OBJECT

    TempHome temp_home;
    // Holds the generated CSV files and the flag files of the overlapping tests. It outlives
    // single cases, so a file left by one row is still there for the next.
    QTemporaryDir dir;
    // Root directory of the local test node, handed over through an environment variable in
    // initTestCase().
    QTemporaryDir node_home;
    // Declared before deck because deck works on a raw pointer to the bench's state. Members are
    // destroyed in reverse order, so deck goes first even without cleanup().
    std::unique_ptr<TabBench> bench;
    std::unique_ptr<TabManager> deck;

    // A worksheet over a generated file, opened by the tab manager and ready.
    WSTab* open_sheet(const QString& name, int rows)
    {
        // The new tab is looked up by name right after this call, so it must be registered by the
        // time the call returns; the rows may still be loading then.
        bench->state->signals_->on_open_sheet_view(write_csv(dir, name + QStringLiteral(".csv"), rows), name, false);
        auto* sheet = dynamic_cast<WSTab*>(deck->get_tab_by_name(name));
        // A missing tab skips the wait and is returned as null; a worksheet not ready within 30
        // seconds gives null too. Callers therefore need one check for both failures.
        if (sheet && !QTest::qWaitFor([sheet] { return sheet->state == TabState::READY; }, 30000))
            return nullptr;
        return sheet;
    }

    // The worksheet's "code" command, as its menu entry runs it.
    CodeTab* open_code_tab(WSTab* sheet)
    {
        // The command runs inside trigger(), so the new tab is already current on return. Callers
        // with another tab in front switch back to the worksheet first; if the command then opens
        // nothing, the worksheet stays current and the cast gives null.
        sheet->_find_action(QStringLiteral("code"))->popup_action->trigger();
        return dynamic_cast<CodeTab*>(deck->get_current_tab());
    }

    // A code tab opened by the command of a new worksheet of `rows` rows.
    CodeTab* code_tab_over(const QString& name, int rows)
    {
        WSTab* sheet = open_sheet(name, rows);
        // Null stands for a worksheet that did not open as well as for a command that opened no
        // code tab.
        return sheet ? open_code_tab(sheet) : nullptr;
    }

    // Starts a test with `code` and waits until its worker has been reported.
    static bool run_test(CodeTab* tab, const QString& code)
    {
        // Replaces whatever the editor held. The sampling method, sample size and engine are left
        // alone, so a case sets those before it calls this method.
        tab->code_text_edit->setPlainText(code);
        tab->test_button->click();
        // The click handler creates the worker before it returns, so the pointer is set here if
        // the request passed its checks. A local QPointer follows this one worker even when the
        // tab's member later points to a newer one.
        QPointer<TestCodeThread> worker = tab->test_code_thread;
        // False means either that no worker was started or that it was still there after 60
        // seconds. True says nothing about whether the code succeeded; callers read the console
        // and the notices for that.
        return worker && QTest::qWaitFor([&worker] { return worker.isNull(); }, 60000);
    }

private slots:
    void initTestCase()
    {
        // A failure here makes QTest skip all cases, which would otherwise fail one by one without
        // usable directories.
        QVERIFY(dir.isValid() && node_home.isValid());
        // The environment belongs to the process and stays set for the whole run. It is filled
        // here, before any case creates a node.
        qputenv("LUMIVOREX_NODE_HOME", QFile::encodeName(node_home.path()));
        qputenv("LUMIVOREX_NODE_EXE", LVX_NODE_EXE);
        // The node case names this file by its bare name. Its 50 rows are more than the 20 that
        // case shows in the worksheet, which tells the node's data apart from the application's.
        write_csv(node_home, QStringLiteral("data.csv"), 50);
    }

    void init()
    {
        // The bench comes first because the tab manager is built on its state.
        bench = std::make_unique<TabBench>();
        deck = std::make_unique<TabManager>(bench->state.get());
    }

    void cleanup()
    {
        // Runs after a failed check too, when a case may have returned with a test still running.
        // Tabs are closed while their manager exists, the manager goes before the state it points
        // to, and the jobs are stopped while the bench can still reach them.
        deck->close_all_tabs();
        deck.reset();
        bench->stop_all_jobs();
        bench.reset();
    }

    // The worksheet's code command opens a filled code tab, current, with its
    // menu and tool-bar actions, named after the worksheet.
    void code_command_opens_a_filled_tab()
    {
        // Collects the notices raised while it is in scope and supplies the answers to questions.
        // It is created before the tab opens so that a notice during opening is recorded as well.
        NoticeSeam seam;
        // More rows than the default sample of 10000, so the first sample really has to cut. With
        // fewer rows the row count could not tell "Top" from "All".
        CodeTab* tab = code_tab_over(QStringLiteral("sales"), 12005);
        QVERIFY(tab);
        WSTab* sheet = tab->parent_sheet_view;
        QCOMPARE(tab->tab_name(), QStringLiteral("sales_code"));
        QCOMPARE(tab->parent_sheet_view, sheet);
        QCOMPARE(bench->win->tab_holder->currentWidget(), tab->tab_widget.data());
        QCOMPARE(tab->tab_widget->objectName(), QStringLiteral("tabwidget_%1").arg(tab->tab_id));
        QVERIFY(seam.boxes.isEmpty());

        // The template is part of what the user sees and also counts as code: closing the
        // untouched tab asks a question further down.
        QCOMPARE(tab->code_text_edit->toPlainText(),
                 QStringLiteral("def some_operation(df):\n    \n    df['new_column'] = df['some_column'] * 2\n\n"
                                "    return df\n"));
        QCOMPARE(tab->console_text_edit->toPlainText(), FIRST_CONSOLE_TEXT);
        QVERIFY(tab->console_text_edit->isReadOnly());
        QCOMPARE(tab->engine_combo->count(), 2);
        QCOMPARE(tab->engine_combo->currentText(), QStringLiteral("Local (Pandas)"));
        QCOMPARE(tab->engine_combo->itemText(1), QStringLiteral("Cloud Node"));
        QStringList methods;
        for (int i = 0; i < tab->sampling_combo->count(); ++i)
            methods << tab->sampling_combo->itemText(i);
        // The comparison pins the order as well as the texts. Other cases choose a method by these
        // exact texts.
        QCOMPARE(methods, (QStringList{"Top", "Bottom", "Random", "All"}));
        QCOMPARE(tab->sampling_combo->currentText(), QStringLiteral("Top"));
        QCOMPARE(tab->sample_size_edit->text(), QStringLiteral("10000"));
        QCOMPARE(tab->rows_label->text(), QStringLiteral("rows.   Engine:"));

        // The first sample: the top 10000 rows of the worksheet, none selected.
        const QAbstractItemModel* model = tab->code_result_table_view->model();
        // The cast gives both sides the same type, which QCOMPARE requires.
        QCOMPARE(model, static_cast<QAbstractItemModel*>(tab->grid_items.get()));
        QCOMPARE(model->rowCount(), 10000);
        QCOMPARE(columns_of(model), (QStringList{"n", "label"}));
        // The last of the 10000 rows is "r10000", so the sample is the head of the file; a sample
        // from the bottom of 12005 rows would end in "r12005".
        QCOMPARE(cell(model, 9999, 1), QStringLiteral("r10000"));
        QVERIFY(!tab->code_result_table_view->selectionModel()->hasSelection());
        QCOMPARE(tab->code_result_table_view->maximumHeight(), 300);
        QCOMPARE(tab->console_text_edit->maximumHeight(), 120);
        QCOMPARE(tab->sample_size_edit->maximumWidth(), 70);

        // "Custom Code" in the menu bar with the three commands; Shift+F10 tests.
        QMenu* menu = tab->_find_action(QStringLiteral("code_menu"))->main_menu.data();
        QVERIFY(menu);
        QCOMPARE(Mnemonics::plain_text(menu->menuAction()), QStringLiteral("Custom Code"));
        // Belonging to the tab is not enough: the menu must also hang in the window's menu bar
        // while the tab is current. The check after the second tab opens is the counterpart.
        QVERIFY(bench->win->menubar->actions().contains(menu->menuAction()));
        QStringList entries;
        for (QAction* a : menu->actions())
            entries << Mnemonics::plain_text(a);
        QCOMPARE(entries, (QStringList{"Test Code", "Apply Code", "Cancel"}));
        QCOMPARE(menu->actions().front()->shortcut(), QKeySequence(QStringLiteral("Shift+F10")));

        // A second code tab of the worksheet gets the next name; closing the
        // first frees its name again.
        bench->win->tab_holder->setCurrentWidget(sheet->tab_widget.data());
        // The worksheet was made current just before, so a non-null result is a newly opened tab
        // and not the first one returned again.
        CodeTab* second = open_code_tab(sheet);
        QVERIFY(second && second != tab);
        QCOMPARE(second->tab_name(), QStringLiteral("sales_code 2"));
        // Only the current code tab's menu is in the menu bar.
        QVERIFY(!bench->win->menubar->actions().contains(menu->menuAction()));
        // The answer has to be in place before the close, because closing a tab whose editor still
        // holds the template asks for confirmation.
        seam.answer(QMessageBox::Yes);
        deck->close_tab(tab);
        // One question and no further notice: opening both code tabs raised none.
        QCOMPARE(seam.boxes.size(), 1);
        bench->win->tab_holder->setCurrentWidget(sheet->tab_widget.data());
        CodeTab* third = open_code_tab(sheet);
        QVERIFY(third);
        // The freed name is reused although "sales_code 2" is still open, so the number comes from
        // the names in use and not from a running counter.
        QCOMPARE(third->tab_name(), QStringLiteral("sales_code"));

        // A busy worksheet opens no code tab.
        bench->win->tab_holder->setCurrentWidget(sheet->tab_widget.data());
        // Counted beforehand because several tabs have been opened and closed by now; the refusal
        // is shown by an unchanged count and not by a fixed number.
        const size_t entries_before = deck->tab_list().size();
        // The state is set by hand, so the refusal does not depend on catching a real job in
        // progress. It is put back before the checks, since a failing check returns at once and
        // would leave the worksheet marked busy for cleanup().
        sheet->state = TabState::PROCESSING;
        sheet->on_code();
        sheet->state = TabState::READY;
        QCOMPARE(deck->tab_list().size(), entries_before);
        // Only the end of the text is compared, which leaves room for an introduction before the
        // reason.
        QVERIFY(seam.boxes.last().text.endsWith(QStringLiteral("Worksheet is busy..")));
        QCOMPARE(seam.boxes.last().title, QStringLiteral("Busy"));
    }

    void console_text_data()
    {
        // QTest calls the slot with the "_data" suffix first and then runs the matching case once
        // per row, with init() and cleanup() around each.
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("newest_at_top");
        QTest::addColumn<QString>("expected");
        // An empty message leaves the console as it was: no separator and no blank line. The next
        // row asks the same of a null QString with the other position.
        QTest::newRow("empty, top") << QString("") << true << QString("old\n");
        QTest::newRow("none, below") << QString() << false << QString("old\n");
        QTest::newRow("top") << QString("new") << true << QString("new\n\n--- Previous message ---\nold\n");
        // Below the old text there is no separator, just one line break: "old\n" + "\n" + "new"
        // gives "old\n\nnew".
        QTest::newRow("below") << QString("new") << false << QString("old\n\nnew");
        // A line break inside a message is kept and does not start a new message.
        QTest::newRow("two lines, top") << QString("a\nb") << true
                                        << QString("a\nb\n\n--- Previous message ---\nold\n");
    }
    void console_text()
    {
        QFETCH(QString, message);
        QFETCH(bool, newest_at_top);
        QFETCH(QString, expected);
        CodeTab* tab = code_tab_over(QStringLiteral("console"), 3);
        QVERIFY(tab);
        // Replaces the tab's opening text with a short known one, so the expected column can spell
        // out the whole console.
        tab->console_text_edit->setPlainText(QStringLiteral("old\n"));
        tab->add_to_console_text(message, newest_at_top);
        QCOMPARE(tab->console_text_edit->toPlainText(), expected);
    }

    void sample_size_text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<int64_t>>("expected");
        // Blanks around the number are dropped, while a blank inside it, as in "10 000", makes the
        // text invalid.
        QTest::newRow("blanks around") << " 250 " << std::optional<int64_t>(250);
        QTest::newRow("leading zero") << "0250" << std::optional<int64_t>(250);
        // The parser accepts signs and does not judge the range; negative numbers and zero come
        // back as they are.
        QTest::newRow("negative") << "-3" << std::optional<int64_t>(-3);
        QTest::newRow("plus") << "+7" << std::optional<int64_t>(7);
        QTest::newRow("zero") << "0" << std::optional<int64_t>(0);
        QTest::newRow("decimal") << "12.5" << std::optional<int64_t>();
        QTest::newRow("exponent") << "1e3" << std::optional<int64_t>();
        QTest::newRow("inner blank") << "10 000" << std::optional<int64_t>();
        // No digits means no value. An empty optional is different from 0, which is a valid result
        // in the row "zero".
        QTest::newRow("empty") << "" << std::optional<int64_t>();
        QTest::newRow("sign alone") << "-" << std::optional<int64_t>();
        QTest::newRow("letters") << "ten" << std::optional<int64_t>();
    }
    void sample_size_text()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<int64_t>, expected);
        // The parser is static and needs no tab, so these rows run without a worksheet or a
        // worker.
        QCOMPARE(CodeTab::parse_sample_size(text), expected);
    }

    void test_started_line_data()
    {
        QTest::addColumn<bool>("is_local");
        // Passed separately because QDateTime resolves no finer than milliseconds.
        QTest::addColumn<int>("micros");
        QTest::addColumn<QString>("expected");
        // Microseconds are padded to six digits: 123 becomes ".000123". For 0, in the next row,
        // the fraction and its point are left out.
        QTest::newRow("local") << true << 123
                               << "Started testing code locally using Pandas at 2026-01-31 14:05:09.000123\n\n";
        QTest::newRow("cloud, whole second") << false << 0
                                             << "Started testing code in cloud using Pandas at 2026-01-31 14:05:09\n\n";
    }
    void test_started_line()
    {
        QFETCH(bool, is_local);
        QFETCH(int, micros);
        QFETCH(QString, expected);
        // A fixed time makes the whole line comparable. The cases that click the button can check
        // only the beginning of the line, because the real time varies.
        const QDateTime at(QDate(2026, 1, 31), QTime(14, 5, 9));
        QCOMPARE(CodeTab::test_started_message(is_local, QStringLiteral("Pandas"), at, micros), expected);
    }

    // What a test request checks before it starts a worker, and what it hands
    // the worker when it starts one.
    void test_request_checks_data()
    {
        QTest::addColumn<QString>("sampling");
        QTest::addColumn<QString>("size_text");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("error"); // empty: the test starts
        QTest::addColumn<std::optional<int64_t>>("size");
        // The smallest code that passes: one function whose name does not start with an
        // underscore. The next constant differs in just that name.
        const QString valid = QStringLiteral("def f(df):\n    return df\n");
        const QString private_only = QStringLiteral("def _f(df):\n    return df\n");
        const QString size_error = QStringLiteral("Please enter an integer for sample size");
        const QString no_function = QStringLiteral(
            "Please have at least one data processing function defined which doesn't start with underscore (_). "
            "Such as:\n\ndef some_function(df):\n    # some operation on your DataFrame\n    return df");
        // With "All" the size field is not looked at, so "letters" raises no error and the worker
        // gets no size.
        QTest::newRow("all ignores the size") << "All" << "letters" << valid << "" << std::optional<int64_t>();
        QTest::newRow("top, empty size") << "Top" << "" << valid << size_error << std::optional<int64_t>();
        // Both the size and the code are wrong here, and the size error is the one shown: the size
        // is checked before the code.
        QTest::newRow("bad size before no function")
            << "Bottom" << "1e3" << private_only << size_error << std::optional<int64_t>();
        // "x" would be a bad size for another method; with "All" the request goes on to the check
        // of the code and fails there.
        QTest::newRow("all, no function") << "All" << "x" << private_only << no_function << std::optional<int64_t>();
        QTest::newRow("random, blanks") << "Random" << " 2 " << valid << "" << std::optional<int64_t>(2);
    }
    void test_request_checks()
    {
        QFETCH(QString, sampling);
        QFETCH(QString, size_text);
        QFETCH(QString, code);
        QFETCH(QString, error);
        QFETCH(std::optional<int64_t>, size);
        NoticeSeam seam;
        CodeTab* tab = code_tab_over(QStringLiteral("checks"), 5);
        QVERIFY(tab);
        tab->sampling_combo->setCurrentText(sampling);
        tab->sample_size_edit->setText(size_text);
        tab->code_text_edit->setPlainText(code);
        // The checks run inside the click, so a refusal and its notice can be read at once,
        // without waiting.
        tab->test_button->click();
        if (!error.isEmpty()) {
            QCOMPARE(seam.boxes.size(), 1);
            QCOMPARE(seam.boxes.front().kind, NoticeKind::Error);
            QVERIFY2(seam.boxes.front().text.endsWith(error), qPrintable(seam.boxes.front().text));
            // A refused request leaves nothing behind: no worker, and no "Started testing" line in
            // the console.
            QVERIFY(!tab->test_code_thread);
            QCOMPARE(tab->console_text_edit->toPlainText(), FIRST_CONSOLE_TEXT);
            return;
        }
        // Taken right after the click. No event loop runs between here and the field checks, so
        // they read the worker's inputs before its end can be handled.
        QPointer<TestCodeThread> worker = tab->test_code_thread;
        QVERIFY(worker);
        // The worker gets the method in upper case: the combo's "Top" arrives as "TOP".
        QCOMPARE(*worker->sampling_method, sampling.toUpper());
        QCOMPARE(worker->sample_size, size);
        QVERIFY(worker->test_local);
        // The code is handed over exactly as typed, including the final line break.
        QCOMPARE(worker->code_block, std::optional<QString>(code));
        QVERIFY(messages_of(tab).front().startsWith(QStringLiteral("Started testing code locally using Pandas at ")));
        QVERIFY(messages_of(tab).front().endsWith(QStringLiteral("\n\n")));
        QVERIFY(QTest::qWaitFor([&worker] { return worker.isNull(); }, 60000));
        // Without a size the whole worksheet of 5 rows comes back; with "Random" and " 2 " it is 2
        // rows.
        QCOMPARE(tab->grid_items->rowCount(), int(size.value_or(5)));
        QVERIFY(seam.boxes.isEmpty());
    }

    // A local test runs the code in the Python worker on the chosen sample;
    // the console reads newest first down to the tab's first text.
    void local_test_shows_its_frame_newest_message_first()
    {
        NoticeSeam seam;
        CodeTab* tab = code_tab_over(QStringLiteral("local"), 40);
        QVERIFY(tab);
        WSTab* sheet = tab->parent_sheet_view;
        tab->sampling_combo->setCurrentText(QStringLiteral("Bottom"));
        tab->sample_size_edit->setText(QStringLiteral("3"));
        // Selects a row of the first sample, so the check at the end shows that a new frame clears
        // the selection and not merely that none was made.
        tab->code_result_table_view->selectRow(0);
        // One print stands at module level and one in the function, so both the loading of the
        // code and its call are covered. The non-ASCII names and values check that text survives
        // the way to the worker and back.
        QVERIFY(run_test(tab, QStringLiteral("print('loaded')\n"
                                             "def größer(df):\n    df['twice'] = df['n'] * 2\n"
                                             "    print('rows', len(df))\n"
                                             "    df['größe'] = 'ü'\n    return df\n")));
        // The message argument of QVERIFY2 may be evaluated even when the check passes, and
        // front() on an empty list is invalid; hence the condition around it.
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        const QStringList messages = messages_of(tab);
        // The result, the announcement and the first text. Printed output is part of the result
        // message and does not form a fourth.
        QCOMPARE(messages.size(), 3);
        // What the code printed follows the result line.
        QCOMPARE(messages[0], COMPLETED + QStringLiteral("\n\nPrinted:\nloaded\nrows 3\n"));
        QVERIFY(messages[1].startsWith(QStringLiteral("Started testing code locally using Pandas at ")));
        QCOMPARE(messages[2], FIRST_CONSOLE_TEXT);

        const QAbstractItemModel* model = tab->code_result_table_view->model();
        QCOMPARE(columns_of(model), (QStringList{"n", "label", "twice", "größe"}));
        QCOMPARE(model->rowCount(), 3);
        // The bottom 3 of 40 rows are n = 38, 39 and 40, so the first cell is "38" and the doubled
        // value in the last row is "80".
        QCOMPARE(cell(model, 0, 0), QStringLiteral("38"));
        QCOMPARE(cell(model, 2, 2), QStringLiteral("80"));
        QCOMPARE(cell(model, 2, 3), QStringLiteral("ü"));
        QVERIFY(!tab->code_result_table_view->selectionModel()->hasSelection());
        // The worksheet itself is untouched.
        QCOMPARE(sheet->wsm->ws()->df()->columns(), (QStringList{"n", "label"}));
    }

    // A running test shows it is busy and Cancel is its Stop: the test ends
    // at once, the console says so in a line, no notice, the tab stays. A test
    // that runs out of time says so in a line too.
    void running_test_is_stopped_by_cancel()
    {
        NoticeSeam seam;
        CodeTab* tab = code_tab_over(QStringLiteral("endless"), 4);
        QVERIFY(tab);
        const size_t tabs = deck->tab_list().size();
        // A loop that cannot end by itself: the worker can disappear only because it was stopped.
        tab->code_text_edit->setPlainText(QStringLiteral("def f(df):\n    while True:\n        pass\n"));
        tab->test_button->click();
        QPointer<TestCodeThread> worker = tab->test_code_thread;
        QVERIFY(worker);
        QCOMPARE(tab->cancel_button->text(), QStringLiteral("Stop"));
        QCOMPARE(tab->test_button->text(), QStringLiteral("Testing..."));
        // Gives the worker time to reach the loop, so that Stop meets running code and not a
        // worker that is still starting. The event loop keeps running meanwhile, and the next line
        // confirms that the test has not ended.
        QTest::qWait(1500);
        QVERIFY(worker);
        QElapsedTimer timer;
        timer.start();
        tab->cancel_button->click();
        QVERIFY(QTest::qWaitFor([&worker] { return worker.isNull(); }, 10000));
        QVERIFY(timer.elapsed() < 10000);
        QCOMPARE(deck->tab_list().size(), tabs); // not closed
        QCOMPARE(deck->get_current_tab(), static_cast<Tab*>(tab));
        const QString top = messages_of(tab).front();
        // The number of seconds varies, so a pattern is used. It is anchored at both ends, so an
        // added traceback or printed text would fail it.
        QVERIFY2(QRegularExpression(QStringLiteral("^Could not test code\nStopped after \\d+ s at your request$"))
                     .match(top)
                     .hasMatch(),
                 qPrintable(top));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        // Both buttons must return to their idle texts; Cancel closes the tab again from here on.
        QCOMPARE(tab->cancel_button->text(), QStringLiteral("Cancel"));
        QCOMPARE(tab->test_button->text(), QStringLiteral("Test Code"));

        // The limit is global to the process. It is restored before the first check, because a
        // failing check leaves the function at once and the following cases would then run with a
        // limit of one second; that is why the outcome is kept in a variable.
        const int saved = core_conf_glbl().python__call_time_limit_secs();
        core_conf_glbl().set_python__call_time_limit_secs(1);
        const bool ended = run_test(tab, QStringLiteral("def f(df):\n    while True:\n        pass\n"));
        core_conf_glbl().set_python__call_time_limit_secs(saved);
        QVERIFY(ended);
        QCOMPARE(messages_of(tab).front(),
                 QStringLiteral("Could not test code\nStopped after 1 s: the function did not return"));
        // Running out of time raises a notice, unlike a stop the user asked for, so this is the
        // first one in the case.
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY(!seam.boxes.front().text.contains(QStringLiteral("Traceback")));
    }

    // Code that fails: the console shows "Could not test code" with Python's
    // text naming the faulty line and what the code printed before, a notice
    // reports it, and the grid is emptied: an earlier test's columns are no
    // result of this one.
    void failing_code_names_its_line_and_empties_the_grid()
    {
        NoticeSeam seam;
        CodeTab* tab = code_tab_over(QStringLiteral("failing"), 4);
        QVERIFY(tab);
        // A successful test first, so that the grid holds a column that the failing test has to
        // remove.
        QVERIFY(run_test(tab, QStringLiteral("def f(df):\n    df['extra'] = 1\n    return df\n")));
        QCOMPARE(columns_of(tab->code_result_table_view->model()), (QStringList{"n", "label", "extra"}));
        QVERIFY(run_test(tab, QStringLiteral("def f(df):\n    print('about to fail')\n"
                                             "    return df['missing_column']\n")));
        const QString top = messages_of(tab).front();
        QVERIFY2(top.startsWith(QStringLiteral("Could not test code\n")), qPrintable(top));
        QVERIFY2(top.contains(QStringLiteral("KeyError")) && top.contains(QStringLiteral("line 3)")), qPrintable(top));
        // Output printed before the failure is kept under its own heading, different from the
        // "Printed:" of a successful test.
        QVERIFY2(top.contains(QStringLiteral("Printed before the error:\nabout to fail")), qPrintable(top));
        QCOMPARE(columns_of(tab->code_result_table_view->model()), QStringList());
        QCOMPARE(tab->code_result_table_view->model()->rowCount(), 0);
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.front().kind, NoticeKind::Error);
        QVERIFY(seam.boxes.front().text.contains(QStringLiteral("Could not test code")));

        // A syntax error names its line too.
        QVERIFY(run_test(tab, QStringLiteral("def f(df):\n    return df +\n")));
        QVERIFY2(messages_of(tab).front().contains(QStringLiteral("line 2)")),
                 qPrintable(messages_of(tab).front()));
        QCOMPARE(columns_of(tab->code_result_table_view->model()), QStringList());
    }

    // Two overlapping tests: each finish reports the worker that finished,
    // and only the newer test's frame reaches the grid, whichever ends first.
    void overlapping_tests_report_their_own_worker_data()
    {
        QTest::addColumn<bool>("earlier_ends_first");
        QTest::newRow("earlier test ends first") << true;
        QTest::newRow("newer test ends first") << false;
    }
    void overlapping_tests_report_their_own_worker()
    {
        QFETCH(bool, earlier_ends_first);
        NoticeSeam seam;
        CodeTab* tab = code_tab_over(QStringLiteral("overlap"), 6);
        QVERIFY(tab);
        // Each test waits for its own flag file, so the test decides the order.
        auto waiting_code = [this](const QString& flag, const QString& column) {
            // The two-argument arg() fills both places in one pass, so a percent sign in the
            // directory's path is not taken for a placeholder.
            return QStringLiteral("import os, time\ndef f(df):\n    while not os.path.exists(%1):\n"
                                  "        time.sleep(0.02)\n    df['%2'] = 1\n    return df\n")
                .arg(QStringLiteral("'") + dir.filePath(flag) + QStringLiteral("'"), column);
        };
        // Creating the empty file is the signal; the waiting code checks only that it exists. The
        // result says whether the file could be created.
        auto release = [this](const QString& flag) {
            QFile f(dir.filePath(flag));
            return f.open(QIODevice::WriteOnly);
        };
        // The row's value is part of the file name (1 or 0) because both rows share one directory.
        // With equal names, the flags left by the first row would release the second row's tests
        // at once.
        const QString earlier_flag = QStringLiteral("earlier_%1.flag").arg(earlier_ends_first);
        const QString newer_flag = QStringLiteral("newer_%1.flag").arg(earlier_ends_first);
        tab->code_text_edit->setPlainText(waiting_code(earlier_flag, QStringLiteral("from_earlier")));
        tab->test_button->click();
        // Must be read before the second click, which puts the newer worker in the tab's member.
        QPointer<TestCodeThread> earlier = tab->test_code_thread;
        tab->code_text_edit->setPlainText(waiting_code(newer_flag, QStringLiteral("from_newer")));
        // A second click while a test is running starts another worker; it neither waits for the
        // first nor stops it.
        tab->test_button->click();
        QPointer<TestCodeThread> newer = tab->test_code_thread;
        QVERIFY(earlier && newer && earlier != newer);

        const QStringList sample_columns{"n", "label"};
        const QStringList newer_columns{"n", "label", "from_newer"};
        if (earlier_ends_first) {
            QVERIFY(release(earlier_flag));
            QVERIFY(QTest::qWaitFor([&earlier] { return earlier.isNull(); }, 60000));
            // Still waiting for its own flag, so what follows is the state between the two
            // finishes.
            QVERIFY(newer && newer->isRunning());
            QCOMPARE(messages_of(tab).front(), QStringLiteral("Earlier test: ") + COMPLETED);
            // The earlier frame is dropped even though no newer result has arrived: the grid still
            // shows the sample from the opening of the tab.
            QCOMPARE(columns_of(tab->code_result_table_view->model()), sample_columns);
            QVERIFY(release(newer_flag));
            QVERIFY(QTest::qWaitFor([&newer] { return newer.isNull(); }, 60000));
            QCOMPARE(messages_of(tab).front(), COMPLETED);
        } else {
            QVERIFY(release(newer_flag));
            QVERIFY(QTest::qWaitFor([&newer] { return newer.isNull(); }, 60000));
            QCOMPARE(messages_of(tab).front(), COMPLETED);
            // Checked here and again after the earlier test ends, which shows that the late frame
            // does not replace the newer one.
            QCOMPARE(columns_of(tab->code_result_table_view->model()), newer_columns);
            QVERIFY(release(earlier_flag));
            QVERIFY(QTest::qWaitFor([&earlier] { return earlier.isNull(); }, 60000));
            QCOMPARE(messages_of(tab).front(), QStringLiteral("Earlier test: ") + COMPLETED);
        }
        QCOMPARE(columns_of(tab->code_result_table_view->model()), newer_columns);
        // Two announcements, two results, the first text.
        QCOMPARE(messages_of(tab).size(), 5);
        QVERIFY(seam.boxes.isEmpty());
    }

    // Apply: the worksheet runs the code as one custom-code step (the code in
    // Base64), becomes current and changes its frame; the code tab leaves the
    // tab holder but stays registered; undo takes the step back.
    void apply_adds_a_custom_code_step_that_undo_takes_back()
    {
        NoticeSeam seam;
        CodeTab* tab = code_tab_over(QStringLiteral("apply"), 5);
        QVERIFY(tab);
        WSTab* sheet = tab->parent_sheet_view;
        const QString code = QStringLiteral("def add_größe(df):\n    df['größe'] = df['n'] + 100\n    return df\n");
        tab->code_text_edit->setPlainText(code);
        const size_t entries = deck->tab_list().size();

        // A busy worksheet refuses the code; the code tab stays as it was.
        sheet->state = TabState::PROCESSING;
        tab->apply_button->click();
        sheet->state = TabState::READY;
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY(seam.boxes.front().text.endsWith(QStringLiteral("Worksheet is busy..")));
        QCOMPARE(bench->win->tab_holder->currentWidget(), tab->tab_widget.data());
        // The refused code added no step; the one present is the loading of the file.
        QCOMPARE(sheet->wsm->ws()->step_list().size(), size_t(1));
        // Cleared so that the empty list checked below speaks for the second click alone.
        seam.boxes.clear();

        tab->apply_button->click();
        // Checked straight after the click, before any waiting: the switch to the worksheet does
        // not depend on the step being finished.
        QCOMPARE(bench->win->tab_holder->currentWidget(), sheet->tab_widget.data());
        QCOMPARE(bench->win->tab_holder->indexOf(tab->tab_widget.data()), -1);
        QCOMPARE(deck->tab_list().size(), entries);
        // Hidden is not closed: the same object is still found under its id, whereas a closed tab
        // is replaced by a DeletedTab.
        QCOMPARE(deck->get_tab(tab->tab_id), static_cast<Tab*>(tab));
        QVERIFY(tab->is_hidden_tab);
        QVERIFY(QTest::qWaitFor([sheet] { return sheet->state == TabState::READY; }, 60000));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));

        // Taken after the worksheet is ready again, since the step runs as a job that the click
        // only starts.
        const WorksheetPtr ws = sheet->wsm->ws();
        QCOMPARE(ws->df()->columns(), (QStringList{"n", "label", "größe"}));
        // Row index 4 holds n = 5, so the new third column shows 5 + 100 = 105.
        QCOMPARE(ws->df()->cell_text(4, 2), QStringLiteral("105"));
        const StepPtr step = ws->step_list().back();
        QCOMPARE(step->step_type, StepType::RUN_CODE);
        // Tells the reader of the step that the code block is Base64 and must be decoded. The flag
        // and the text belong together; one without the other would make the step unreadable.
        QVERIFY(step->step_params.value(StepParam::CODE_BLOCK_IS_ENCODED).to_bool());
        // Encoded from the UTF-8 bytes, so the umlauts in the function and column names survive.
        QCOMPARE(step->step_params.value(StepParam::CODE_BLOCK).to_text(), QString::fromLatin1(code.toUtf8().toBase64()));

        sheet->on_undo();
        QVERIFY(QTest::qWaitFor([sheet] { return sheet->state == TabState::READY; }, 60000));
        // The worksheet is read again through its manager, so the check holds whether undo changes
        // the object or puts another in its place.
        QCOMPARE(sheet->wsm->ws()->df()->columns(), (QStringList{"n", "label"}));
        QCOMPARE(sheet->wsm->ws()->step_list().back()->step_type, StepType::LOAD);
    }

    // Cancel asks before a tab holding code closes; No keeps it as it was.
    void cancel_asks_while_the_editor_holds_code()
    {
        NoticeSeam seam;
        CodeTab* tab = code_tab_over(QStringLiteral("cancel"), 3);
        QVERIFY(tab);
        // Kept as a number because the tab is replaced by a placeholder when it closes, and its
        // pointer must not be used after that.
        const int id = tab->tab_id;
        seam.answer(QMessageBox::No);
        tab->cancel_button->click();
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.front().title, QStringLiteral("Not Applied"));
        QCOMPARE(seam.boxes.front().text,
                 QStringLiteral("Your code is not applied to the worksheet.\nDo you want to close it?"));
        QCOMPARE(seam.boxes.front().default_button, QMessageBox::Yes);
        QCOMPARE(deck->get_tab(id), static_cast<Tab*>(tab));
        // Nothing was typed: the untouched template is enough to make the tab ask.
        QCOMPARE(tab->code_text_edit->toPlainText(), CodeTab::CODE_TEMPLATE);

        // An emptied editor closes without a question.
        tab->code_text_edit->clear();
        // Goes through the tool-bar action, while the first attempt used the button, so both ways
        // to cancel are covered.
        tab->_find_action(QStringLiteral("cancel"))->toolbar_action->trigger();
        QCOMPARE(seam.boxes.size(), 1);
        // The id stays valid after the close and leads to a placeholder whose name is the old one
        // with "_deleted" added.
        auto* placeholder = dynamic_cast<DeletedTab*>(deck->get_tab(id));
        QVERIFY(placeholder);
        QCOMPARE(placeholder->tab_name(), QStringLiteral("cancel_code_deleted"));
    }

    // A code tab whose worksheet was closed tests nothing and applies nothing.
    void closed_worksheet_refuses_test_and_apply()
    {
        NoticeSeam seam;
        WSTab* sheet = open_sheet(QStringLiteral("gone"), 3);
        QVERIFY(sheet);
        // Saved before the close, after which the worksheet's pointer must not be followed.
        const int sheet_id = sheet->tab_id;
        CodeTab* tab = open_code_tab(sheet);
        QVERIFY(tab);
        deck->close_tab(sheet);
        // Deletes objects queued with deleteLater() now. Without it the worksheet could still
        // exist for a while, and the checks below would run against a tab that is only about to
        // go.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(dynamic_cast<DeletedTab*>(deck->get_tab(sheet_id)));
        QVERIFY(!tab->parent_sheet_view_is_open());

        const QString console = tab->console_text_edit->toPlainText();
        tab->test_button->click();
        // The template would pass the check for a function, so the missing worker is due to the
        // closed worksheet. The unchanged console shows that no test was announced either.
        QVERIFY(!tab->test_code_thread);
        QCOMPARE(tab->console_text_edit->toPlainText(), console);
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY(seam.boxes.front().text.contains(QStringLiteral("worksheet of this code tab is closed")));

        // Apply says so as the user's slip, not as a system error, and the
        // code stays in its tab.
        tab->code_text_edit->setPlainText(QStringLiteral("def f(df):\n    return df\n"));
        tab->apply_button->click();
        QCOMPARE(seam.boxes.size(), 2);
        QCOMPARE(seam.boxes.last().kind, NoticeKind::Error);
        QVERIFY2(seam.boxes.last().text.startsWith(QStringLiteral("An error occurred:")), qPrintable(seam.boxes.last().text));
        QVERIFY(seam.boxes.last().text.contains(QStringLiteral("The code was not applied: its worksheet is closed.")));
        // A successful apply takes the tab out of the holder; a refused one must leave it there,
        // since the editor holds the only copy of the code.
        QVERIFY(bench->win->tab_holder->indexOf(tab->tab_widget.data()) >= 0);
        QCOMPARE(tab->code_text_edit->toPlainText(), QStringLiteral("def f(df):\n    return df\n"));
    }

    // The node's answer: strict Base64 and UTF-8, then CSV with a header.
    void node_answer_csv_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("error"); // empty: read
        auto b64 = [](const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); };
        QTest::newRow("csv") << b64("a,b\n1,x\n2,y\n") << "";
        QTest::newRow("empty text") << b64("") << "holds no CSV data";
        // The comma and the dollar sign are outside the Base64 alphabet. Strict decoding reports
        // them, where a lenient decoder would skip them and return other bytes.
        QTest::newRow("not base64") << "a,b$$" << "not Base64";
        // The Base64 is valid here, so the error comes from the second stage: the bytes 0xFF and
        // 0xFE occur in no UTF-8 text.
        QTest::newRow("not utf-8") << b64("a,b\n1,\xff\xfe\n") << "not UTF-8";
    }
    void node_answer_csv()
    {
        QFETCH(QString, answer);
        QFETCH(QString, error);
        try {
            const DataFramePtr df = TestCodeThread::read_result_csv(answer);
            // Reached without an exception, so a row that expects an error has to fail here.
            QVERIFY2(error.isEmpty(), "read an answer that should fail");
            QCOMPARE(df->columns(), (QStringList{"a", "b"}));
            QCOMPARE(df->row_count(), int64_t(2));
            QCOMPARE(df->cell_text(1, 1), QStringLiteral("y"));
        } catch (const UserError& e) {
            // An error in the good row fails on the first half, a wrong reason on the second. An
            // exception of another type is not caught here and fails the case.
            QVERIFY2(!error.isEmpty() && QString::fromUtf8(e.what()).contains(error), e.what());
        }
    }

    // On a local test node: the code goes to the worksheet's node worker, the
    // frame and the outcome come back; a failure there names its line.
    void node_test_runs_on_the_worksheets_node()
    {
        NoticeSeam seam;
        auto node = std::make_shared<LocalTestCloudNode>();
        bench->state->cloud_manager->append_node(node);
        // The name is relative to the node's home directory, where initTestCase() wrote the file.
        auto conf = std::make_shared<NodeFileConnConf>(QStringLiteral("data.csv"));
        conf->sampling_method = QStringLiteral("Top");
        // The two sizes differ on purpose for the checks below: the node holds 50 rows and the
        // application shows 20.
        conf->sample_size = 50;
        conf->sample_size_app = 20;
        // The tab is built here and not by the manager, so the counter is advanced by hand to give
        // it an id that no other tab has.
        ++deck->last_tab_id;
        std::unique_ptr<WSTab> owned = Tab::create<WSTab>(deck->last_tab_id, QStringLiteral("remote"),
                                                          bench->state.get(), conf, node);
        // The plain pointer is taken before ownership moves to the manager, after which the
        // unique_ptr is empty.
        WSTab* sheet = owned.get();
        sheet->open();
        deck->add_tab(std::move(owned));
        // Waits for the load thread as well as the state, so that loading is fully over before the
        // code tab asks the worksheet for data.
        QVERIFY(QTest::qWaitFor([sheet] { return sheet->state == TabState::READY && !sheet->load_thread; }, 60000));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        QVERIFY(sheet->wsm->webs_client());
        CodeTab* tab = open_code_tab(sheet);
        QVERIFY(tab);
        QCOMPARE(tab->grid_items->rowCount(), 20); // the workbench's rows

        tab->engine_combo->setCurrentText(QStringLiteral("Cloud Node"));
        tab->sampling_combo->setCurrentText(QStringLiteral("All"));
        // The filter n > 45 tells where the code ran: on the node's 50 rows it keeps 46 to 50,
        // while on the 20 rows in the application it would keep none.
        QVERIFY(run_test(tab, QStringLiteral("def f(df):\n    df['note'] = 'née'\n    return df[df['n'] > 45]\n")));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        // The node's success carries no message: the announcement stays on top.
        QVERIFY(messages_of(tab).front().startsWith(QStringLiteral("Started testing code in cloud using Pandas at ")));
        // The node's rows: all 50 it loaded, of which 46..50 pass.
        const QAbstractItemModel* model = tab->code_result_table_view->model();
        QCOMPARE(columns_of(model), (QStringList{"n", "label", "note"}));
        QCOMPARE(model->rowCount(), 5);
        QCOMPARE(cell(model, 4, 0), QStringLiteral("50"));
        QCOMPARE(cell(model, 0, 2), QStringLiteral("née"));

        // What the code printed on the node comes back as from a local test,
        // up to 64 KB.
        QVERIFY(run_test(tab, QStringLiteral("print('loaded')\n"
                                             "def f(df):\n    print('rows', len(df))\n    return df\n")));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        // A node test without a result line shows its printed text as a message of its own,
        // without the completion line a local test puts first. The 50 confirms that "All" means
        // the node's rows.
        QCOMPARE(messages_of(tab).front(), QStringLiteral("Printed:\nloaded\nrows 50\n"));
        QVERIFY(run_test(tab, QStringLiteral("def f(df):\n    print('é' * 70000)\n    return df\n")));
        const QString cut = messages_of(tab).front();
        // The limit counts characters here: 64 * 1024 = 65536 of the 70000 are kept, although each
        // takes two bytes in UTF-8.
        const QString kept = QStringLiteral("Printed:\n") + QString(64 * 1024, QChar(0xe9));
        // On a mismatch just the last 80 characters are printed, enough to see the cut without 64
        // KB of output.
        QVERIFY2(cut == kept + QStringLiteral("\n[... more in the worker's log]\n"), qPrintable(cut.right(80)));
        QCOMPARE(tab->code_result_table_view->model()->rowCount(), 50);

        QVERIFY(run_test(tab, QStringLiteral("def f(df):\n\n    return df['nowhere']\n")));
        const QString top = messages_of(tab).front();
        QVERIFY2(top.startsWith(QStringLiteral("Could not test code\n")) && top.contains(QStringLiteral("line 3)")),
                 qPrintable(top));
        QCOMPARE(columns_of(tab->code_result_table_view->model()), QStringList());
        // The one notice of the whole case comes from this failure; the long output was cut
        // without raising any.
        QCOMPARE(seam.boxes.size(), 1);
    }

    // A worksheet without a node: a cloud test fails with the reason.
    void cloud_test_without_a_node_says_why()
    {
        NoticeSeam seam;
        CodeTab* tab = code_tab_over(QStringLiteral("nonode"), 3);
        QVERIFY(tab);
        tab->engine_combo->setCurrentText(QStringLiteral("Cloud Node"));
        // The request passes the checks and a worker starts, since run_test() would return false
        // otherwise. The missing node is reported as a failed test and not as a refused request.
        QVERIFY(run_test(tab, QStringLiteral("def f(df):\n    return df\n")));
        QVERIFY2(messages_of(tab).front().startsWith(QStringLiteral("Could not test code\n")),
                 qPrintable(messages_of(tab).front()));
        QVERIFY(messages_of(tab).front().contains(QStringLiteral("not connected to a cloud node")));
        QCOMPARE(seam.boxes.size(), 1);
    }
};

// Creates the application object and runs the private slots in the order of their declaration. The
// class has Q_OBJECT in a source file, so the generated moc code has to be included after it.
QTEST_MAIN(TestScriptView)
#include "test_script_view.moc"
