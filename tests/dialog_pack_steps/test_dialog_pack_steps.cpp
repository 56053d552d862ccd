// The steps dialog with its step editor, the flexible edit dialog, the Excel
// preparation dialog, the about box and the welcome box, driven offscreen.
#include "FakeMainWin.h"

#include "lumivorex/dialog_pack/AboutDialog.h"
#include "lumivorex/dialog_pack/FlexEditDialog.h"
#include "lumivorex/dialog_pack/StepsDialog.h"
#include "lumivorex/dialog_pack/WelcomeDialog.h"
#include "lumivorex/dialog_pack/XLPrepDialog.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/settings_file/AppConf.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/ui/Ui_FlexEditDialog.h"
#include "lumivorex/ui/Ui_StepsDialog.h"
#include "lumivorex/ui/Ui_WelcomeDialog.h"
#include "lumivorex/ui/Ui_XLPrepDialog.h"
#include "lumivorex/ui/Ui_about_dialog.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/worksheet/DpCommands.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/XlPrep.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>

using namespace lumivorexcore;

namespace {

// Runs `act` on the next modal FlexEditDialog titled `title` once it shows.
void when_editor(const QString& title, std::function<void(FlexEditDialog*)> act)
{
    // Opening an editor runs a nested event loop inside the click that opens it, so the test
    // cannot act on the editor after that click returns. Arm this helper before the click: the
    // timer polls every 5 ms from within the nested loop and acts as soon as the editor is up.
    auto* timer = new QTimer;
    timer->setInterval(5);
    // `timer`, `title` and `act` are captured by value because this function has returned long
    // before the timer fires. What `act` itself captures by reference stays valid as long as the
    // caller's click is still blocked in the editor.
    QObject::connect(timer, &QTimer::timeout, [timer, title, act] {
        // The cast gives null both when no modal widget is active and when the active one is of
        // another class; either way the timer tries again. The title is compared as well because
        // an editor and the UDF view it opens are both FlexEditDialog.
        auto* dialog = qobject_cast<FlexEditDialog*>(QApplication::activeModalWidget());
        if (dialog && dialog->windowTitle() == title) {
            // The timer stops before `act` runs, since `act` may open a further modal dialog whose
            // event loop would let it fire again. deleteLater is needed rather than delete because
            // this code runs inside the timer's own signal, in a lambda that the timer's
            // connection owns.
            timer->stop();
            timer->deleteLater();
            act(dialog);
        }
    });
    timer->start();
}

// QDialogButtonBox::button returns null for a button the box does not have, so ask only for one
// the editor shows. The UDF view, for instance, has Close alone.
void press(FlexEditDialog* dialog, QDialogButtonBox::StandardButton button)
{
    dialog->ui->buttonBox->button(button)->click();
}

// Every call makes a new object. That matters to positions(), which tells steps apart by pointer
// and not by content.
StepPtr load_step()
{
    return std::make_shared<Step>(StepType::LOAD, StepParams{});
}

// A rename step standing for the letter `name`.
StepPtr named_step(const QString& name)
{
    // The letter becomes the old column name and the letter with "2" the new one: "A" gives a
    // rename from A to A2.
    return std::make_shared<Step>(StepType::RENAME_COLUMN,
                                  StepParams{{StepParam::FROM_COLUMN_NAME, StepValue(name)},
                                             {StepParam::TO_COLUMN_NAME, StepValue(name + QStringLiteral("2"))}});
}

StepPtr filter_step(const QString& expression)
{
    return std::make_shared<Step>(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, StepValue(expression)}});
}

StepPtr code_step(const QString& code, bool encoded = true)
{
    // With `encoded` the block is stored as Base64 of its UTF-8 bytes, so "y = 1" becomes
    // "eSA9IDE="; without it the text is stored as it is. The second parameter records which form
    // was used, and both must agree for the editor to show the right text.
    return std::make_shared<Step>(
        StepType::RUN_CODE,
        StepParams{{StepParam::CODE_BLOCK, StepValue(encoded ? QString::fromLatin1(code.toUtf8().toBase64()) : code)},
                   {StepParam::CODE_BLOCK_IS_ENCODED, StepValue(encoded)}});
}

// "L" a load step, any other letter a named step.
StepList steps_of(const QString& letters)
{
    // One letter makes one step in the same order, so a letter's index is also its row in the
    // dialog: in "LABCD" the load step is row 0 and C is row 3.
    StepList out;
    for (const QChar c : letters)
        out.push_back(c == QLatin1Char('L') ? load_step() : named_step(QString(c)));
    return out;
}

// The letters of `result` as positions in `original`.
QList<int> positions(const StepList& original, const StepList& result)
{
    // Steps are matched by shared pointer, which works because the dialog keeps the caller's step
    // objects. For "LABCD" with rows 1 and 3 removed the answer is 0, 2, 4. A step that is not in
    // `original` shows up as original.size(), an index no expected list holds.
    QList<int> out;
    for (const StepPtr& s : result)
        out << int(std::find(original.begin(), original.end(), s) - original.begin());
    return out;
}

// The dialog keeps its row ids in a std::vector, while the data tables hold QList<int>; the
// conversion lets QCOMPARE set one against the other.
QList<int> to_list(const std::vector<int>& v) { return QList<int>(v.begin(), v.end()); }

bool looks_removed(QListWidgetItem* item)
{
    // Both marks are required, so a row struck out in another colour, or turned green by an edit,
    // does not count as removed.
    return item->font().strikeOut() && item->foreground().color() == QColor(QStringLiteral("red"));
}

QStringList errors(const NoticeSeam& seam)
{
    // Only the texts of error boxes are gathered, in the order they were raised. Questions and
    // other kinds are left out, so a test that cares about those must look at seam.boxes itself.
    QStringList out;
    for (const NoticeRecord& box : seam.boxes)
        if (box.kind == NoticeKind::Error)
            out << box.text;
    return out;
}

} // namespace

// Qt Test runs each private slot as one test. A slot whose name ends in _data fills a table first,
// and the slot without that ending then runs once per row, reading the columns by name with
// QFETCH. Column names and types must therefore match in both. Each test builds its own fixture
// and dialogs, so no test needs another to have run.
class TestDialogPackSteps : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { icons_glbl.reset_icons(); } // as the main window does at start

    void steps_rows_and_edit_button_data();
    void steps_rows_and_edit_button();
    void remove_step_data();
    void remove_step();
    void remove_all_data();
    void remove_all();
    void remove_all_on_no_steps();
    void edit_filter_and_formula_data();
    void edit_filter_and_formula();
    void formula_udf_view();
    void edit_code_non_ascii_round_trip_data();
    void edit_code_non_ascii_round_trip();
    void data_prep_review();
    void data_prep_spread_changes();

    void flex_edit_defaults();
    void about_shows_version();
    void welcome_writes_choice_per_user_data();
    void welcome_writes_choice_per_user();

    void xl_prep_start_selection_data();
    void xl_prep_start_selection();
    void xl_prep_export_data();
    void xl_prep_export();
    void xl_prep_import_needs_node();
    void xl_prep_import_picks_one_file();
};

// --- Steps dialog ------------------------------------------------------------

void TestDialogPackSteps::steps_rows_and_edit_button_data()
{
    // The integer stands for a step kind because the test builds the step itself. Filter and code
    // steps can be opened in the editor, a rename step cannot.
    QTest::addColumn<int>("last_kind"); // 0 rename, 1 filter, 2 code
    QTest::addColumn<bool>("enabled");
    QTest::newRow("rename") << 0 << false;
    QTest::newRow("filter") << 1 << true;
    QTest::newRow("code") << 2 << true;
}

void TestDialogPackSteps::steps_rows_and_edit_button()
{
    QFETCH(int, last_kind);
    QFETCH(bool, enabled);
    BenchFixture f;
    // Eleven letters and one more step make twelve rows, enough to reach a two-digit row number.
    StepList steps = steps_of(QStringLiteral("LABCDEFGHIJ"));
    steps.push_back(last_kind == 0 ? named_step("Z") : last_kind == 1 ? filter_step("x > 1") : code_step("y = 1"));
    StepsDialog dialog(f.win.get(), f.state.get(), steps);
    QListWidget* list = dialog.ui->stepsListWidget;
    QCOMPARE(list->count(), 12);
    QCOMPARE(list->item(0)->text(), QStringLiteral("1) ") + steps[0]->get_friendly_name());
    QCOMPARE(list->item(11)->text(), QStringLiteral("12) ") + steps[11]->get_friendly_name());
    // The dialog starts on its last row, which is why the kind of the last step decides whether
    // the edit button is enabled here.
    QCOMPARE(list->currentRow(), 11);
    QVERIFY(list->item(11)->isSelected());
    QCOMPARE(dialog.selected_step_id, 11);
    QCOMPARE(dialog.ui->viewEditStepPushButton->isEnabled(), enabled);
    QCOMPARE(list->font().family(), QStringLiteral("Courier New"));
    QVERIFY(!dialog.change_made);
    // The dialog is never shown in this test, so isVisible would be false for all its children.
    // isHidden tells instead whether a widget was hidden explicitly.
    QVERIFY(dialog.ui->editDPPushButton->isHidden());
    QVERIFY(dialog.ui->showDPErrorsPushButton->isHidden());
    QVERIFY(!dialog.ui->removeAllSteps->isHidden());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Steps"));
    // The shared list: the dialog's steps are the caller's objects.
    QCOMPARE(dialog.arr_new_steps, steps);

    // Row 1 is a rename step in every data row, so the button must end up disabled even where it
    // began enabled.
    list->setCurrentRow(1);
    QCOMPARE(dialog.selected_step_id, 1);
    QVERIFY(!dialog.ui->viewEditStepPushButton->isEnabled());
}

void TestDialogPackSteps::remove_step_data()
{
    QTest::addColumn<QString>("letters");
    // Removed rows stay in the list with a mark, so these numbers are the original rows throughout
    // and need no shifting after each removal.
    QTest::addColumn<QList<int>>("removals"); // rows selected and removed, in order; -1 clears the selection
    QTest::addColumn<QList<int>>("removed");
    QTest::addColumn<QList<int>>("result");
    QTest::addColumn<QStringList>("messages");

    // Removing rows 1 and 3 of "LABCD" takes out A and C and leaves L, B and D, which are
    // positions 0, 2 and 4.
    QTest::newRow("load first, 1 and 3") << "LABCD" << QList<int>{1, 3} << QList<int>{1, 3} << QList<int>{0, 2, 4}
                                         << QStringList{};
    // Row 0 is protected only when it holds a load step; here it is a rename and goes like any
    // other.
    QTest::newRow("no load, row 0") << "ABC" << QList<int>{0} << QList<int>{0} << QList<int>{1, 2} << QStringList{};
    // The rows are removed as 3, then 0, yet the ids are expected as 0, 3: the dialog keeps them
    // in ascending order, not in the order of the clicks.
    QTest::newRow("no load, 3 then 0") << "ABCDE" << QList<int>{3, 0} << QList<int>{0, 3} << QList<int>{1, 2, 4}
                                       << QStringList{};
    QTest::newRow("seven, 4 5 1") << "LABCDEF" << QList<int>{4, 5, 1} << QList<int>{1, 4, 5}
                                  << QList<int>{0, 2, 3, 6} << QStringList{};
    // The second click falls on a row that is already marked. Its id must be stored once only, and
    // the mark must stay.
    QTest::newRow("same row twice") << "LABC" << QList<int>{2, 2} << QList<int>{2} << QList<int>{0, 1, 3}
                                    << QStringList{};
    // The refusal leaves the marks and the resulting steps alone, and change_made stays false
    // because no row was removed.
    QTest::newRow("load step refused") << "LAB" << QList<int>{0} << QList<int>{} << QList<int>{0, 1, 2}
                                       << QStringList{"An error occurred:\n\nCannot remove data loading step."};
    QTest::newRow("nothing selected") << "LAB" << QList<int>{-1} << QList<int>{} << QList<int>{0, 1, 2}
                                      << QStringList{"An error occurred:\n\nPlease select a step to remove."};
}

void TestDialogPackSteps::remove_step()
{
    QFETCH(QString, letters);
    QFETCH(QList<int>, removals);
    QFETCH(QList<int>, removed);
    QFETCH(QList<int>, result);
    QFETCH(QStringList, messages);

    // Declared before the dialog, the seam is also destroyed after it. It records the message
    // boxes the clicks below raise, which errors() reads at the end.
    NoticeSeam seam;
    BenchFixture f;
    const StepList steps = steps_of(letters);
    StepsDialog dialog(f.win.get(), f.state.get(), steps);
    QListWidget* list = dialog.ui->stepsListWidget;
    for (int row : removals) {
        // Clearing the selection does not move the current row, so this case shows that removal
        // goes by the selection.
        if (row < 0)
            list->clearSelection();
        else
            list->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
        dialog.ui->removeStep->click();
        // The marks are checked right after the click only for removals expected to succeed; a
        // refused row 0 is covered by the loop at the end.
        if (row >= 0 && removed.contains(row)) {
            QVERIFY(looks_removed(list->item(row)));
            QVERIFY(!list->item(row)->isSelected());
            // After a removal the selection moves on to the next row: removing row 1 leaves row 2
            // current and selected. The last row has no successor, so nothing is asked of the
            // selection there beyond the removed row having lost it.
            if (row + 1 < list->count()) {
                QCOMPARE(list->currentRow(), row + 1);
                QVERIFY(list->item(row + 1)->isSelected());
            }
        }
    }
    // Three views of the same state have to agree: the removed ids, the steps that remain, and the
    // marks on the rows. The expected steps are the original ones minus the removed ids, still in
    // their original order.
    QCOMPARE(to_list(dialog.arr_removed_step_id), removed);
    QCOMPARE(positions(steps, dialog.arr_new_steps), result);
    QCOMPARE(dialog.change_made, !removed.isEmpty());
    QCOMPARE(errors(seam), messages);
    for (int i = 0; i < list->count(); ++i)
        QCOMPARE(looks_removed(list->item(i)), removed.contains(i));
}

void TestDialogPackSteps::remove_all_data()
{
    QTest::addColumn<QString>("letters");
    QTest::addColumn<QList<int>>("removed");
    QTest::addColumn<QList<int>>("result");
    QTest::newRow("load first") << "LABC" << QList<int>{1, 2, 3} << QList<int>{0};
    QTest::newRow("no load") << "ABC" << QList<int>{0, 1, 2} << QList<int>{};
    // A load step is spared only in the first row. Here it sits in row 2, so all four rows are
    // removed and no step is left.
    QTest::newRow("load in the third row") << "ABLC" << QList<int>{0, 1, 2, 3} << QList<int>{};
    // The one row is a load step in first place, so there is nothing to mark, and the result still
    // holds it.
    QTest::newRow("load alone") << "L" << QList<int>{} << QList<int>{0};
}

void TestDialogPackSteps::remove_all()
{
    QFETCH(QString, letters);
    QFETCH(QList<int>, removed);
    QFETCH(QList<int>, result);
    BenchFixture f;
    const StepList steps = steps_of(letters);
    StepsDialog dialog(f.win.get(), f.state.get(), steps);
    QListWidget* list = dialog.ui->stepsListWidget;
    // One row is removed by hand first, so that removing all has to cope with an existing mark:
    // "LABC" must give 1, 2, 3 and not a second 1. The list "L" has no row 1 and skips this.
    if (list->count() > 1) {
        list->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
        dialog.ui->removeStep->click();
    }
    // Twice, and after a single removal: the same marks, each once.
    dialog.ui->removeAllSteps->click();
    dialog.ui->removeAllSteps->click();
    QCOMPARE(to_list(dialog.arr_removed_step_id), removed);
    QCOMPARE(positions(steps, dialog.arr_new_steps), result);
    // This holds for "L" as well, where no row was removed: pressing the button counts as a change
    // in itself.
    QVERIFY(dialog.change_made);
    // The rows stay, with their old numbers and names; only arr_new_steps gets shorter.
    QCOMPARE(list->count(), steps.size());
    for (int i = 0; i < list->count(); ++i) {
        QCOMPARE(looks_removed(list->item(i)), removed.contains(i));
        QCOMPARE(list->item(i)->text(), QStringLiteral("%1) %2").arg(i + 1).arg(steps[i]->get_friendly_name()));
    }
}

void TestDialogPackSteps::remove_all_on_no_steps()
{
    // The resulting list is built from an empty step list without reading a
    // first step that is not there.
    BenchFixture f;
    StepsDialog dialog(f.win.get(), f.state.get(), StepList{});
    // With no rows there is nothing to select, and -1 stands for that. Code that uses
    // selected_step_id as an index has to rule it out first.
    QCOMPARE(dialog.selected_step_id, -1);
    // The edit button is enabled even with an empty list, so its handler must itself cope with
    // there being no step.
    QVERIFY(dialog.ui->viewEditStepPushButton->isEnabled());
    dialog.ui->viewEditStepPushButton->click(); // nothing to edit: no editor opens
    QVERIFY(!QApplication::activeModalWidget());
    dialog.ui->removeAllSteps->click();
    // As with a load step alone, the click marks the dialog as changed although the resulting list
    // is the same as before.
    QVERIFY(dialog.change_made);
    QVERIFY(dialog.arr_new_steps.empty());
    QCOMPARE(dialog.ui->stepsListWidget->count(), 0);
}

void TestDialogPackSteps::edit_filter_and_formula_data()
{
    QTest::addColumn<bool>("formula");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("changed");
    QTest::newRow("filter changed") << false << "[Age] > 40" << true;
    // The new text is compared exactly, without trimming: one trailing blank makes "[Age] > 30 " a
    // change, and the blank is stored.
    QTest::newRow("filter one blank added") << false << "[Age] > 30 " << true;
    QTest::newRow("filter unchanged") << false << "[Age] > 30" << false;
    QTest::newRow("formula changed") << true << "[A] * 3" << true;
    QTest::newRow("formula unchanged") << true << "[A] * 2" << false;
}

void TestDialogPackSteps::edit_filter_and_formula()
{
    QFETCH(bool, formula);
    QFETCH(QString, typed);
    QFETCH(bool, changed);
    BenchFixture f;
    // The formula and the filter share one test because they differ only in the step type, the
    // parameter that holds the text and the title of the editor.
    const StepParam key = formula ? StepParam::FORMULA_EXPRESSION : StepParam::FILTER_EXPRESSION;
    const StepPtr edited =
        formula ? std::make_shared<Step>(StepType::RUN_FORMULA,
                                         StepParams{{StepParam::NEW_COLUMN_NAME, StepValue("B")},
                                                    {StepParam::FORMULA_EXPRESSION, StepValue("[A] * 2")}})
                : filter_step("[Age] > 30");
    // The step under test is in row 2, with a row after it that is removed first. This shows that
    // an edit leaves earlier removals in place.
    const StepList steps{load_step(), named_step("A"), edited, named_step("C")};
    StepsDialog dialog(f.win.get(), f.state.get(), steps);
    dialog.ui->stepsListWidget->setCurrentRow(3, QItemSelectionModel::ClearAndSelect);
    dialog.ui->removeStep->click(); // a removal before the edit
    dialog.ui->stepsListWidget->setCurrentRow(2, QItemSelectionModel::ClearAndSelect);
    QVERIFY(dialog.ui->viewEditStepPushButton->isEnabled());
    const QString title = formula ? QStringLiteral("Edit Formula Step") : QStringLiteral("Edit Filter Step");
    // The checks inside the callback run only if the editor opens. Without this flag a click that
    // opened nothing would pass them unnoticed.
    bool seen = false;
    when_editor(title, [&](FlexEditDialog* editor) {
        seen = true;
        QCOMPARE(editor->size(), QSize(600, 400));
        // Neither step carries a UDF_DEF_CODE_LIST parameter. The editor offers its extra button
        // only when that parameter is present.
        QVERIFY(editor->ui->firstPushButton->isHidden()); // no UDF list
        QVERIFY(editor->ui->secondPushButton->isHidden());
        QCOMPARE(editor->ui->mainPlainTextEdit->toPlainText(), formula ? QString("[A] * 2") : QString("[Age] > 30"));
        QCOMPARE(editor->ui->mainPlainTextEdit->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
        editor->ui->mainPlainTextEdit->setPlainText(typed);
        press(editor, QDialogButtonBox::Ok);
    });
    // This call returns only after the callback has pressed a button in the editor, so what
    // follows sees the finished edit.
    dialog.ui->viewEditStepPushButton->click();
    QVERIFY(seen);
    // `edited` is the very object the dialog holds, and the dialog writes the new text into it
    // directly, so the result can be read here without asking the dialog for its steps.
    QCOMPARE(edited->step_params.value(key).to_text(), changed ? typed : (formula ? "[A] * 2" : "[Age] > 30"));
    QListWidgetItem* row = dialog.ui->stepsListWidget->item(2);
    QCOMPARE(row->foreground().color() == QColor(QStringLiteral("green")), changed);
    QCOMPARE(row->text(), QStringLiteral("3) ") + edited->get_friendly_name());
    // An accepted change takes the selection off the row, where the green colour can then be seen;
    // accepting the same text keeps the row selected. In both cases the row stays current.
    QCOMPARE(row->isSelected(), !changed);
    QCOMPARE(dialog.ui->stepsListWidget->currentRow(), 2);
    QVERIFY(dialog.change_made); // from the removal
    // Row 3 is still left out after the edit, and the edited step keeps its place as position 2.
    QCOMPARE(positions(steps, dialog.arr_new_steps), (QList<int>{0, 1, 2}));
    if (changed) {
        // The row is current but not selected: a removal asks for a selection.
        NoticeSeam seam;
        dialog.ui->removeStep->click();
        QCOMPARE(errors(seam), QStringList{"An error occurred:\n\nPlease select a step to remove."});
    }

    // Cancel writes nothing.
    const QString before = edited->step_params.value(key).to_text();
    // The value to keep is the typed text in the rows that changed it and the first text in the
    // others. "[Z] = 1" differs from both, so a write on Cancel would show.
    when_editor(title, [](FlexEditDialog* editor) {
        editor->ui->mainPlainTextEdit->setPlainText(QStringLiteral("[Z] = 1"));
        press(editor, QDialogButtonBox::Cancel);
    });
    dialog.ui->viewEditStepPushButton->click();
    QCOMPARE(edited->step_params.value(key).to_text(), before);
}

void TestDialogPackSteps::formula_udf_view()
{
    BenchFixture f;
    // Two definitions, one of them with a docstring and several lines, so that joining them has
    // line breaks and quotes to preserve.
    const QString udf1 = QStringLiteral("def twice(x):\n    return x * 2");
    const QString udf2 = QStringLiteral("def say(s):\n    \"\"\"Says it.\"\"\"\n    return s + '!'");
    const StepPtr with_udf = std::make_shared<Step>(
        StepType::RUN_FORMULA, StepParams{{StepParam::NEW_COLUMN_NAME, StepValue("B")},
                                          {StepParam::FORMULA_EXPRESSION, StepValue("twice([A])")},
                                          {StepParam::UDF_DEF_CODE_LIST, StepValue(QStringList{udf1, udf2})}});
    // The parameter is present but its list is empty. The UDF button must still show, and the view
    // it opens is then blank.
    const StepPtr empty_udf = std::make_shared<Step>(
        StepType::RUN_FORMULA, StepParams{{StepParam::NEW_COLUMN_NAME, StepValue("C")},
                                          {StepParam::FORMULA_EXPRESSION, StepValue("[A]")},
                                          {StepParam::UDF_DEF_CODE_LIST, StepValue(QStringList{})}});
    StepsDialog dialog(f.win.get(), f.state.get(), StepList{load_step(), with_udf, empty_udf});

    struct Case {
        int row;
        QString expected_view;
    };
    // Each definition is followed by a blank line, the last one included, so two definitions end
    // in "\n\n" as well. An empty list gives an empty string, not a lone separator.
    for (const Case& c : {Case{1, udf1 + "\n\n" + udf2 + "\n\n"}, Case{2, QString()}}) {
        dialog.ui->stepsListWidget->setCurrentRow(c.row, QItemSelectionModel::ClearAndSelect);
        bool viewed = false;
        // Two editors are nested here. The outer callback arms a second one for the UDF view and
        // then clicks; that click blocks until the inner callback closes the view, and only then
        // does the outer callback cancel the editor. The differing titles keep each callback on
        // its own dialog.
        when_editor(QStringLiteral("Edit Formula Step"), [&](FlexEditDialog* editor) {
            QVERIFY(!editor->ui->firstPushButton->isHidden());
            QCOMPARE(editor->ui->firstPushButton->text(), QStringLiteral("View UDF code"));
            when_editor(QStringLiteral("User Defined Function (UDF) code"), [&](FlexEditDialog* view) {
                viewed = true;
                QCOMPARE(view->ui->mainPlainTextEdit->toPlainText(), c.expected_view);
                QVERIFY(view->ui->mainPlainTextEdit->isReadOnly());
                QCOMPARE(view->ui->mainPlainTextEdit->wordWrapMode(), QTextOption::NoWrap);
                // Both sides are cast to int so that the whole set of buttons is compared: Close
                // must be the only one, as the view has nothing to accept.
                QCOMPARE(int(view->ui->buttonBox->standardButtons()), int(QDialogButtonBox::Close));
                QVERIFY(view->ui->firstPushButton->isHidden() && view->ui->secondPushButton->isHidden());
                QCOMPARE(view->size(), QSize(600, 400));
                view->ui->buttonBox->button(QDialogButtonBox::Close)->click();
            });
            editor->ui->firstPushButton->click();
            press(editor, QDialogButtonBox::Cancel);
        });
        dialog.ui->viewEditStepPushButton->click();
        QVERIFY(viewed);
        // The second pass also shows that udf_codes is built afresh for each step: after the empty
        // list it must be empty, not still hold the two functions from the first pass.
        QCOMPARE(dialog.udf_codes, c.expected_view);
    }
    // Viewing the functions and cancelling the editor is no edit, however often it is done.
    QVERIFY(!dialog.change_made);
}

void TestDialogPackSteps::edit_code_non_ascii_round_trip_data()
{
    QTest::addColumn<bool>("encoded");
    QTest::newRow("Base64") << true;
    QTest::newRow("plain") << false;
}

void TestDialogPackSteps::edit_code_non_ascii_round_trip()
{
    QFETCH(bool, encoded);
    BenchFixture f;
    // The text holds "✓", which Latin-1 cannot represent, beside umlauts and "ß", which would turn
    // into two characters each if their UTF-8 bytes were read as Latin-1. It survives only if it
    // is treated as UTF-8 on the way in and out.
    const QString code = QStringLiteral("df['städte'] = df['x'].map(lambda v: '✓ ' + str(v))  # Grüße");
    const StepPtr step = code_step(code, encoded);
    // Taken before the first edit, so that an accepted but unchanged text can be compared with the
    // stored form itself, Base64 or plain.
    const StepValue stored = step->step_params.value(StepParam::CODE_BLOCK);
    StepsDialog dialog(f.win.get(), f.state.get(), StepList{load_step(), step});
    QVERIFY(dialog.ui->viewEditStepPushButton->isEnabled());

    // Accepted unchanged: nothing written, the row keeps its look.
    when_editor(QStringLiteral("Edit Code Step"), [&](FlexEditDialog* editor) {
        // The editor shows readable code in both data rows; whether it is stored as Base64 must
        // not be visible to the user.
        QCOMPARE(editor->ui->mainPlainTextEdit->toPlainText(), code);
        // Code is not wrapped, unlike filters and formulas, so each line on screen is a line of
        // the code.
        QCOMPARE(editor->ui->mainPlainTextEdit->wordWrapMode(), QTextOption::NoWrap);
        press(editor, QDialogButtonBox::Ok);
    });
    dialog.ui->viewEditStepPushButton->click();
    QCOMPARE(step->step_params.value(StepParam::CODE_BLOCK), stored);
    QVERIFY(!dialog.change_made);
    QVERIFY(dialog.ui->stepsListWidget->item(1)->isSelected());

    const QString updated = code + QStringLiteral("\nprint('naïve € ok')");
    when_editor(QStringLiteral("Edit Code Step"), [&](FlexEditDialog* editor) {
        editor->ui->mainPlainTextEdit->setPlainText(updated);
        press(editor, QDialogButtonBox::Ok);
    });
    dialog.ui->viewEditStepPushButton->click();
    // An edit keeps the storage form of the step: a Base64 step is encoded again and a plain one
    // stays plain. The flag is checked next, since text and flag that disagree would make the step
    // unreadable.
    const QString expected = encoded ? QString::fromLatin1(updated.toUtf8().toBase64()) : updated;
    QCOMPARE(step->step_params.value(StepParam::CODE_BLOCK).to_text(), expected);
    QCOMPARE(step->step_params.value(StepParam::CODE_BLOCK_IS_ENCODED).to_bool(), encoded);
    QCOMPARE(dialog.ui->stepsListWidget->item(1)->foreground().color(), QColor(QStringLiteral("green")));
    QVERIFY(dialog.change_made);

    // Opened again, the new text with the same characters.
    bool seen = false;
    // Reading the text back through the editor closes the circle: what the dialog has just written
    // must be something it can decode itself.
    when_editor(QStringLiteral("Edit Code Step"), [&](FlexEditDialog* editor) {
        seen = true;
        QCOMPARE(editor->ui->mainPlainTextEdit->toPlainText(), updated);
        press(editor, QDialogButtonBox::Cancel);
    });
    dialog.ui->viewEditStepPushButton->click();
    QVERIFY(seen);
}

void TestDialogPackSteps::data_prep_review()
{
    NoticeSeam seam;
    BenchFixture f;
    // These steps are passed in too, but the list must come from the text. Both have two steps, so
    // the count alone proves nothing; the SORT type at index 1 tells them apart.
    const StepList own = steps_of(QStringLiteral("LA"));
    const QString text = QStringLiteral("RENAME_COLUMN FROM_COLUMN_NAME=\"a\" TO_COLUMN_NAME=\"b\"\nBAD\n"
                                        "SORT COLUMN_LIST=[\"b\"] ASCENDING_LIST=[true]\n");
    const QString import_warning = QStringLiteral("Column 'extra' was added in the workbook.");
    StepsDialog dialog(f.win.get(), f.state.get(), own, QStringLiteral("sales"), text, import_warning);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Detected Data Prep steps for sales"));
    QVERIFY(dialog.change_made); // derived steps count as a change
    QCOMPARE(dialog.arr_original_steps.size(), std::size_t(2));
    QCOMPARE(dialog.arr_new_steps, dialog.arr_original_steps);
    QCOMPARE(dialog.arr_original_steps[1]->step_type, StepType::SORT);
    QCOMPARE(dialog.ui->stepsListWidget->count(), 2);
    // The import's warning and the text's errors, both, shown in the dialog.
    QCOMPARE(dialog.dp_errors, import_warning + QStringLiteral("\nLine 2: unknown command \"BAD\"; line skipped."));
    QVERIFY(!dialog.ui->showDPErrorsPushButton->isHidden());
    QVERIFY(!dialog.dp_errors_view->isHidden());
    QCOMPARE(dialog.dp_errors_view->toPlainText(), dialog.dp_errors);
    // The buttons are the reverse of the plain steps dialog: here the text can be edited, and
    // removing all steps is not offered.
    QVERIFY(dialog.ui->removeAllSteps->isHidden());
    QVERIFY(!dialog.ui->editDPPushButton->isHidden());

    // A first step that is not a load step can be removed.
    dialog.ui->stepsListWidget->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
    // Row 0 is the rename step, so the sort step is the one that remains.
    dialog.ui->removeStep->click();
    QCOMPARE(dialog.arr_new_steps.size(), std::size_t(1));
    QCOMPARE(dialog.arr_new_steps.front()->step_type, StepType::SORT);

    // The errors box shows the engine's text; what is typed there is dropped.
    seam.answer_dialog(QStringLiteral("typed"));
    dialog.ui->showDPErrorsPushButton->click();
    QCOMPARE(seam.dialogs.size(), 1);
    QCOMPARE(seam.dialogs[0].title, QStringLiteral("Excel Data Prep Errors"));
    QCOMPARE(seam.dialogs[0].label, QStringLiteral("Following errors happened while processing changes:"));
    QCOMPARE(seam.dialogs[0].initial.toString(), dialog.dp_errors);

    // A cancelled manual edit changes nothing.
    dialog.ui->editDPPushButton->click();
    QCOMPARE(seam.dialogs.size(), 2);
    QCOMPARE(seam.dialogs[1].title, QStringLiteral("Excel Data Prep"));
    QCOMPARE(seam.dialogs[1].initial.toString(), text);
    QCOMPARE(dialog.dp_content, text);
    // The removal mark from before is still there: a cancelled edit does not derive the steps
    // again.
    QCOMPARE(to_list(dialog.arr_removed_step_id), QList<int>{0});

    // An accepted edit derives everything again: marks go, errors go, the
    // import's warning stays.
    const QString fixed = QStringLiteral("SORT COLUMN_LIST=[\"b\"] ASCENDING_LIST=[false]\n");
    seam.answer_dialog(fixed);
    dialog.ui->editDPPushButton->click();
    QCOMPARE(dialog.dp_content, fixed);
    QCOMPARE(dialog.ui->stepsListWidget->count(), 1);
    // Removed ids are row numbers of the old list and would point at the wrong steps in a new one,
    // so they have to be cleared along with it.
    QVERIFY(dialog.arr_removed_step_id.empty());
    QCOMPARE(dialog.arr_new_steps.size(), std::size_t(1));
    QCOMPARE(dialog.dp_errors, import_warning);
    QCOMPARE(dialog.dp_errors_view->toPlainText(), import_warning);
    QVERIFY(!looks_removed(dialog.ui->stepsListWidget->item(0)));

    // An edit to no steps at all leaves an empty, still changed, list.
    seam.answer_dialog(QStringLiteral("# nothing"));
    dialog.ui->editDPPushButton->click();
    QVERIFY(dialog.arr_new_steps.empty());
    QVERIFY(dialog.change_made);
    // The list has just become empty while a row was chosen earlier, so the handler must check the
    // row against the present steps.
    dialog.ui->viewEditStepPushButton->click(); // no step at the old row: nothing opens
    QVERIFY(!QApplication::activeModalWidget());

    // An empty name leaves the title ending in a blank. The text is the valid one and no warning
    // is passed, so there is nothing to report.
    StepsDialog unnamed(f.win.get(), f.state.get(), own, QString(), fixed);
    QCOMPARE(unnamed.windowTitle(), QStringLiteral("Detected Data Prep steps for "));
    // Without warnings or errors neither the button nor the text shows.
    QVERIFY(unnamed.ui->showDPErrorsPushButton->isHidden());
    QVERIFY(unnamed.dp_errors_view->isHidden());
}

// A value change that reaches rows the user did not edit is left out until
// its box is checked; the other steps run as detected.
void TestDialogPackSteps::data_prep_spread_changes()
{
    NoticeSeam seam;
    BenchFixture f;
    auto update = [](const QString& column, const QString& from, const QString& to) {
        return std::make_shared<Step>(StepType::UPDATE_VALUES,
                                      StepParams{{StepParam::COLUMN_NAME, StepValue(column)},
                                                 {StepParam::OLD_VALUE, StepValue(from)},
                                                 {StepParam::NEW_VALUE, StepValue(to)}});
    };
    const StepList detected{update("region", "Asia Pacific", "Oceania"), update("order", "100001", "x"),
                            update("qty", "10", "11")};
    // The dialog receives the steps as text, as it would from an import. The positions below are
    // therefore taken against the dialog's own arr_original_steps and not against `detected`.
    const QString text = DpCommands::to_text(detected);
    // Rows 0 and 2 have an entry here and row 1 has none. Each entry gets one checkbox in this
    // order, so box 0 belongs to "region" and box 1 to "qty".
    std::vector<xl_prep::SpreadChange> spread{
        {detected[0], "region", "Asia Pacific", "Oceania", 1, 1520},
        {detected[2], "qty", "10", "11", 1, 428},
    };
    const QString warning = QStringLiteral("Column 'region': Asia Pacific was changed to Oceania in some rows only");
    StepsDialog dialog(f.win.get(), f.state.get(), steps_of("L"), QStringLiteral("sales"), text, warning, spread);
    // The dialog has to be shown here because isVisible, used below, is true only for children of
    // a visible window.
    dialog.show();
    QCOMPARE(int(dialog.spread_checks.size()), 2);
    QCOMPARE(dialog.dp_errors, warning);
    QVERIFY(dialog.dp_errors_view->isVisible());
    const QCheckBox* region = dialog.findChild<QCheckBox*>("spread_check_0");
    QVERIFY(region && region->isVisible() && !region->isChecked());
    QVERIFY2(region->text().contains("1520") && region->text().contains("Oceania"), qPrintable(region->text()));
    // Both boxes start unchecked, so rows 0 and 2 are left out and only row 1 runs. Left-out rows
    // are set in italics and kept apart from the removed ones.
    QCOMPARE(to_list(dialog.arr_left_out_step_id), (QList<int>{0, 2}));
    QCOMPARE(positions(dialog.arr_original_steps, dialog.arr_new_steps), QList<int>{1});
    QVERIFY(dialog.ui->stepsListWidget->item(0)->font().italic());
    QVERIFY(!dialog.ui->stepsListWidget->item(1)->font().italic());

    // Kept: the step is back, in its place.
    dialog.spread_checks[1]->setChecked(true);
    QCOMPARE(positions(dialog.arr_original_steps, dialog.arr_new_steps), (QList<int>{1, 2}));
    QVERIFY(!dialog.ui->stepsListWidget->item(2)->font().italic());
    dialog.spread_checks[1]->setChecked(false);
    QCOMPARE(positions(dialog.arr_original_steps, dialog.arr_new_steps), QList<int>{1});

    // The text edited by hand: the choices still hold for the steps derived again.
    seam.answer_dialog(DpCommands::to_text({detected[2], detected[0]}));
    dialog.ui->editDPPushButton->click();
    QCOMPARE(dialog.arr_original_steps.size(), std::size_t(2));
    QVERIFY(dialog.arr_new_steps.empty());
    // Box 0 still means "region", which has moved to row 1, so position 1 comes back. A choice
    // follows its change, not the row number it had before.
    dialog.spread_checks[0]->setChecked(true);
    QCOMPARE(positions(dialog.arr_original_steps, dialog.arr_new_steps), QList<int>{1});
}

// --- Flexible edit, about, welcome --------------------------------------------

void TestDialogPackSteps::flex_edit_defaults()
{
    BenchFixture f;
    // Built with the default arguments, as is `dialog` below. This one is kept aside for the modal
    // run at the end.
    FlexEditDialog bare(f.win.get(), f.state.get());
    QPlainTextEdit plain;
    // The expected size is measured from a fresh text field, since the default font differs
    // between platforms. With a base of 9 points the editor must have 14.
    const QFont base = plain.font();
    FlexEditDialog dialog(f.win.get(), f.state.get());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Dialog"));
    QCOMPARE(dialog.ui->mainPlainTextEdit->toPlainText(), QString());
    QVERIFY(!dialog.ui->firstPushButton->isHidden() && !dialog.ui->secondPushButton->isHidden());
    QCOMPARE(dialog.ui->mainPlainTextEdit->font().pointSize(), base.pointSize() + 5);
    // The size is fixed when the dialog is built; a longer text must not enlarge or shrink it.
    dialog.ui->mainPlainTextEdit->setPlainText(QStringLiteral("a much longer text"));
    QCOMPARE(dialog.ui->mainPlainTextEdit->font().pointSize(), base.pointSize() + 5);
    dialog.ui->firstPushButton->click(); // connected to nothing
    // Rejected is zero, which is also the result of a dialog that was never closed, so this shows
    // that the click did not accept it.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // exec blocks, so the Escape key has to be arranged beforehand. The title to wait for is the
    // default one, "Dialog".
    when_editor(QStringLiteral("Dialog"), [](FlexEditDialog* d) { QTest::keyClick(d, Qt::Key_Escape); });
    QCOMPARE(bare.exec(), int(QDialog::Rejected));
}

void TestDialogPackSteps::about_shows_version()
{
    BenchFixture f;
    AboutDialog dialog(f.win.get(), f.state.get());
    QCOMPARE(dialog.ui->header_label->text(), QStringLiteral("Lumivorex AI version ") + AppDef::APP_VERSION);
    // The version is written out here on purpose of comparison with the constant, so a change of
    // APP_VERSION has to be made in this line too.
    QCOMPARE(AppDef::APP_VERSION, QStringLiteral("22.7.0"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("About Lumivorex AI"));
    const QPixmap logo = dialog.ui->header_img_label->pixmap(Qt::ReturnByValue);
    // The logo is checked only where the image can be loaded; the label is then expected to hold a
    // scaled copy.
    if (!QPixmap(AboutDialog::LOGO_PATH).isNull()) {
        QVERIFY(!logo.isNull());
        // The image must fit a square of 50 pixels and fill it in at least one direction: one of
        // 200 by 100 scaled in proportion becomes 50 by 25.
        QVERIFY(logo.width() <= 50 && logo.height() <= 50);
        QVERIFY(logo.width() == 50 || logo.height() == 50);
    }
    QVERIFY(dialog.ui->summary_label->openExternalLinks());
    dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

void TestDialogPackSteps::welcome_writes_choice_per_user_data()
{
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("ok"); // false: Escape
    QTest::addColumn<bool>("written");
    // The choice is stored only when the box is checked and the dialog is accepted; each of the
    // other rows lacks one of the two.
    QTest::newRow("ok, checked") << true << true << true;
    QTest::newRow("ok, unchecked") << false << true << false;
    QTest::newRow("escape, checked") << true << false << false;
}

void TestDialogPackSteps::welcome_writes_choice_per_user()
{
    QFETCH(bool, checked);
    QFETCH(bool, ok);
    QFETCH(bool, written);
    // The setting belongs in the user's directory. The second path is the same file name beside
    // the executable, which must not exist before or after.
    const QString user_conf = QDir(CoreDef::user_home()).filePath(QStringLiteral("app.conf"));
    const QString beside_binary = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("app.conf"));
    // An earlier data row may have written the file. Without this, the rows that expect no file
    // would find the old one.
    QFile::remove(user_conf);
    QVERIFY(!QFile::exists(beside_binary));

    BenchFixture f;
    WelcomeDialog dialog(f.win.get(), f.state.get());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Welcome"));
    // A label of its own gives the platform's base font, so the test can ask for four points more
    // instead of a fixed size.
    QLabel plain;
    QCOMPARE(dialog.ui->welcome_label->font().pointSize(), plain.font().pointSize() + 4);
    // Both texts show whole with the fonts in use; the positions stay the form's.
    for (QWidget* w : {static_cast<QWidget*>(dialog.ui->welcome_label),
                       static_cast<QWidget*>(dialog.ui->do_not_show_again_checkbox)}) {
        // The size hint is what the text needs with the current font, so a smaller widget would
        // cut the text off.
        QVERIFY(w->width() >= w->sizeHint().width());
        QVERIFY(w->height() >= w->sizeHint().height());
    }
    QCOMPARE(dialog.ui->do_not_show_again_checkbox->pos(), QPoint(30, 360));
    QCOMPARE(WelcomeDialog(f.win.get(), f.state.get(), QStringLiteral("Hello")).windowTitle(), QStringLiteral("Hello"));
    dialog.ui->do_not_show_again_checkbox->setChecked(checked);
    if (ok)
        dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    else
        dialog.reject();
    // QDialog answers the Escape key by calling reject, so the direct call stands for the key.
    QCOMPARE(dialog.result(), ok ? int(QDialog::Accepted) : int(QDialog::Rejected));
    QCOMPARE(QFile::exists(user_conf), written);
    QVERIFY(!QFile::exists(beside_binary));
    if (written) {
        QFile file(user_conf);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY(text.contains(QStringLiteral("[general]")));
        QVERIFY(text.contains(QStringLiteral("display_welcome_dialog = False")));
        // The value is read back through AppConf, so that writer and reader agree on section, key
        // and spelling. The optional must hold false; an empty one would mean the key was not
        // found.
        QCOMPARE(AppConf().display_welcome_dialog(), std::optional<bool>(false));
    }
}

// --- Excel preparation dialog ---------------------------------------------------

void TestDialogPackSteps::xl_prep_start_selection_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<QString>("combo");
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("field_enabled");
    QTest::addColumn<QString>("technique");
    // Up to 1,000 rows the dialog offers to save all and locks the field at the row count. From
    // 1,001 on it starts with the top 1,000 and lets the user change the number.
    QTest::newRow("0 rows") << qint64(0) << "Save All" << "0" << false << "ALL";
    QTest::newRow("1,000 rows") << qint64(1000) << "Save All" << "1000" << false << "ALL";
    QTest::newRow("1,001 rows") << qint64(1001) << "Top" << "1000" << true << "TOP";
}

void TestDialogPackSteps::xl_prep_start_selection()
{
    QFETCH(qint64, rows);
    QFETCH(QString, combo);
    QFETCH(QString, field);
    QFETCH(bool, field_enabled);
    QFETCH(QString, technique);
    BenchFixture f;
    XLPrepDialog dialog(f.win.get(), f.state.get(), QStringLiteral("sales"), rows, false);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Prepare Data with Excel"));
    QComboBox* box = dialog.ui->samplingTechniqueComboBox;
    QCOMPARE(box->count(), 4);
    QCOMPARE(box->itemText(1), QStringLiteral("Top"));
    QCOMPARE(box->itemText(2), QStringLiteral("Random"));
    QCOMPARE(box->itemText(3), QStringLiteral("Bottom"));
    QCOMPARE(box->currentText(), combo);
    QCOMPARE(dialog.ui->numberofRowsLineEdit->text(), field);
    QCOMPARE(dialog.ui->numberofRowsLineEdit->isEnabled(), field_enabled);
    // The dialog keeps its own upper-case word for the technique, apart from the text in the combo
    // box: "Save All" is "ALL" and "Bottom" is "BOTTOM".
    QCOMPARE(dialog.sampling_technique, technique);
    QVERIFY(dialog.operation.isEmpty() && dialog.file_name.isEmpty());

    // Other techniques enable the field and keep its text; "Save All" puts
    // the row count back.
    dialog.ui->numberofRowsLineEdit->setText(QStringLiteral("7"));
    box->setCurrentText(QStringLiteral("Bottom"));
    QCOMPARE(dialog.sampling_technique, QStringLiteral("BOTTOM"));
    QVERIFY(dialog.ui->numberofRowsLineEdit->isEnabled());
    QCOMPARE(dialog.ui->numberofRowsLineEdit->text(), QStringLiteral("7"));
    box->setCurrentText(QStringLiteral("Save All"));
    QCOMPARE(dialog.ui->numberofRowsLineEdit->text(), QString::number(rows));
    QVERIFY(!dialog.ui->numberofRowsLineEdit->isEnabled());
}

void TestDialogPackSteps::xl_prep_export_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<QString>("combo");  // chosen before typing
    QTest::addColumn<QString>("typed");  // "-" keeps the field
    QTest::addColumn<QString>("answer"); // save dialog's answer; "" cancels
    QTest::addColumn<int>("limit_errors");
    QTest::addColumn<bool>("save_dialog");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("technique");
    QTest::addColumn<QString>("field");

    const qint64 max = CoreDef::MAX_EXCEL_ROWS;
    QTest::newRow("top 1,000 of 1,001") << qint64(1001) << "-" << "-" << "/tmp/out/s.xlsx" << 0 << true << "export"
                                        << "TOP" << "1000";
    QTest::newRow("0 rows") << qint64(0) << "-" << "-" << "/tmp/out/s.xlsx" << 0 << true << "export" << "ALL" << "0";
    // Asking for 80 of 50 rows is no error: the dialog turns it into all 50 and exports.
    QTest::newRow("more than the rows") << qint64(50) << "Top" << "80" << "/tmp/out/s.xlsx" << 0 << true << "export"
                                        << "ALL" << "50";
    // Cancelling the save dialog leaves the operation and the file name empty and the dialog
    // unaccepted, while the technique and the field keep their values.
    QTest::newRow("save dialog cancelled") << qint64(50) << "-" << "-" << "" << 0 << true << "" << "ALL" << "50";
    // A count equal to the limit is already refused. One error is raised, the dialog falls back to
    // a random 1,000 rows, and the export then goes through with these.
    QTest::newRow("all of the limit") << max << "Save All" << "-" << "/tmp/out/s.xlsx" << 1 << true << "export"
                                      << "RANDOM" << "1000";
    // The typed count is above both the limit and the row count. Two errors appear and no save
    // dialog opens; the fallback to 1,000 random rows is set, but exporting it takes another
    // click.
    QTest::newRow("above the limit, above the rows") << max + 5 << "Top" << QString::number(max + 9)
                                                     << "/tmp/out/s.xlsx" << 2 << false << "" << "RANDOM" << "1000";
}

void TestDialogPackSteps::xl_prep_export()
{
    QFETCH(qint64, rows);
    QFETCH(QString, combo);
    QFETCH(QString, typed);
    QFETCH(QString, answer);
    QFETCH(int, limit_errors);
    QFETCH(bool, save_dialog);
    QFETCH(QString, operation);
    QFETCH(QString, technique);
    QFETCH(QString, field);

    NoticeSeam seam;
    BenchFixture f;
    f.state->last_used_folder = QStringLiteral("/data/work");
    XLPrepDialog dialog(f.win.get(), f.state.get(), QStringLiteral("sales"), rows, false);
    if (combo != "-")
        dialog.ui->samplingTechniqueComboBox->setCurrentText(combo);
    if (typed != "-")
        dialog.ui->numberofRowsLineEdit->setText(typed);
    // An empty answer is not queued at all, since a dialog without an answer is one the user
    // cancelled.
    if (!answer.isEmpty())
        seam.answer_dialog(answer);
    dialog.ui->exportPushButton->click();

    QCOMPARE(errors(seam).size(), limit_errors);
    // This runs over every box and not just the errors, so a notice of any other kind or text also
    // fails the test.
    for (const NoticeRecord& box : seam.boxes)
        QCOMPARE(box.text, QStringLiteral("A system error occurred:\n\n") + XLPrepDialog::ERR_EXCEL_MAX_ROWS_ERR);
    QCOMPARE(seam.dialogs.size(), save_dialog ? 1 : 0);
    if (save_dialog) {
        QCOMPARE(seam.dialogs[0].kind, DialogKind::SaveFile);
        QCOMPARE(seam.dialogs[0].title, QStringLiteral("Excel for Data Prep"));
        // The suggested file is the worksheet's name in the last used folder, joined with the
        // platform's separator.
        QCOMPARE(seam.dialogs[0].dir, QStringLiteral("/data/work") + QDir::separator() + QStringLiteral("sales.xlsx"));
        QCOMPARE(seam.dialogs[0].filter, QStringLiteral("Excel (*.xlsx)"));
    }
    QCOMPARE(dialog.operation, operation);
    QCOMPARE(dialog.file_name, operation.isEmpty() ? QString() : answer);
    // Rejected also covers a dialog that is still open, which is the state after a cancelled save
    // or a refused count.
    QCOMPARE(dialog.result(), operation.isEmpty() ? int(QDialog::Rejected) : int(QDialog::Accepted));
    QCOMPARE(dialog.sampling_technique, technique);
    QCOMPARE(dialog.ui->numberofRowsLineEdit->text(), field);
    // Although the file goes to another folder, an export does not change the remembered one; a
    // successful import does.
    QCOMPARE(f.state->last_used_folder, QStringLiteral("/data/work"));
    QVERIFY(XLPrepDialog::ERR_EXCEL_MAX_ROWS_ERR.startsWith(
        QStringLiteral("Excel doesn't support more than 1048576 rows in a single sheet. \n\n")));

    // A field that is no number is refused as the user's error.
    for (const QString& bad : {QStringLiteral("abc"), QString()}) {
        NoticeSeam again;
        // With 2,000 rows the dialog starts on "Top" with the field enabled, so the text typed
        // there is really used for the count.
        XLPrepDialog other(f.win.get(), f.state.get(), QStringLiteral("sales"), 2000, false);
        other.ui->numberofRowsLineEdit->setText(bad);
        other.ui->exportPushButton->click();
        QCOMPARE(errors(again), QStringList{"An error occurred:\n\nPlease enter a number for rows."});
        // The number is checked before a file name is asked for.
        QVERIFY(again.dialogs.isEmpty());
        QVERIFY(other.operation.isEmpty());
    }
}

void TestDialogPackSteps::xl_prep_import_needs_node()
{
    NoticeSeam seam;
    BenchFixture f;
    int launches = 0;
    // The dialog launches nothing itself but announces the wish through the signal registry, so
    // counting the calls is enough to see it.
    f.state->signals_->connect_to_on_create_new_node([&launches] { ++launches; });
    XLPrepDialog dialog(f.win.get(), f.state.get(), QStringLiteral("sales"), 10, false);
    dialog.show();
    // Said when the dialog opens, before any workbook is exported and edited.
    auto* note = dialog.findChild<QLabel*>(QStringLiteral("node_needed_label"));
    QVERIFY(note && note->isVisible());
    QCOMPARE(note->text(), XLPrepDialog::NODE_NEEDED_NOTE);
    QCOMPARE(dialog.ui->importPushButton->toolTip(), XLPrepDialog::NODE_NEEDED_NOTE);
    // A worksheet on a node gets no note.
    XLPrepDialog on_node(f.win.get(), f.state.get(), QStringLiteral("sales"), 10, true);
    QVERIFY(!on_node.findChild<QLabel*>(QStringLiteral("node_needed_label")));
    // No leaves everything as it was: the dialog stays open, no file is asked for and no node is
    // requested.
    seam.answer(QMessageBox::No);
    dialog.ui->importPushButton->click();
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes[0].kind, NoticeKind::Question);
    QCOMPARE(seam.boxes[0].title, QStringLiteral("Cloud node needed"));
    QCOMPARE(seam.boxes[0].text, QStringLiteral("You need a cloud node in ready state for this operation.\n\nWould you "
                                                "like to launch a new cloud node?"));
    QCOMPARE(seam.boxes[0].default_button, QMessageBox::Yes);
    QVERIFY(seam.dialogs.isEmpty());
    QVERIFY(dialog.isVisible());
    QCOMPARE(launches, 0);

    // Yes closes the dialog as rejected with an empty operation, so the caller does not go on to
    // import; only the request for a node goes out, and exactly once.
    seam.answer(QMessageBox::Yes);
    dialog.ui->importPushButton->click();
    QVERIFY(seam.dialogs.isEmpty());
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(dialog.operation.isEmpty());
    QCOMPARE(launches, 1);
}

void TestDialogPackSteps::xl_prep_import_picks_one_file()
{
    NoticeSeam seam;
    BenchFixture f;
    f.state->last_used_folder = QStringLiteral("/data/work");
    XLPrepDialog dialog(f.win.get(), f.state.get(), QStringLiteral("sales"), 10, true);
    // The file dialog can return several files, but an import takes exactly one. With two the
    // dialog stays as it was, and the last used folder is kept.
    seam.answer_dialog(QStringList{"/data/a.xlsx", "/data/b.dp"});
    dialog.ui->importPushButton->click();
    QCOMPARE(seam.dialogs.size(), 1);
    QCOMPARE(seam.dialogs[0].kind, DialogKind::OpenFiles);
    QCOMPARE(seam.dialogs[0].title, QStringLiteral("Open Excel or Lumivorex AI Data Prep File"));
    QCOMPARE(seam.dialogs[0].dir, QStringLiteral("/data/work"));
    QCOMPARE(seam.dialogs[0].filter, QStringLiteral("Excel or Lumivorex AI Data Prep files (*.xlsx *.dp)"));
    QVERIFY(dialog.operation.isEmpty());
    QCOMPARE(f.state->last_used_folder, QStringLiteral("/data/work"));

    // A single file is accepted on the same dialog after the failed attempt. The remembered folder
    // becomes the file's own, "/data/in", ready for the next file dialog.
    seam.answer_dialog(QStringList{"/data/in/edited.xlsx"});
    dialog.ui->importPushButton->click();
    QCOMPARE(dialog.operation, QStringLiteral("import"));
    QCOMPARE(dialog.file_name, QStringLiteral("/data/in/edited.xlsx"));
    QCOMPARE(f.state->last_used_folder, QStringLiteral("/data/in"));
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

// The macro supplies main with a QApplication, which the widgets need. The moc file is included
// below it because a class with Q_OBJECT defined in a source file needs its generated code in the
// same unit.
QTEST_MAIN(TestDialogPackSteps)
#include "test_dialog_pack_steps.moc"
