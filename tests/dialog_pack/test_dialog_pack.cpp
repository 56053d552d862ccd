/*
 * Drives the worksheet dialogs and their generated forms through their widgets, then compares the
 * texts, states and results they leave behind. Filter texts are checked twice: the composed words
 * must match, and the engine must keep the expected number of rows when it runs them over a small
 * sample frame. Column values come from a stub provider and message boxes are read from a
 * NoticeSeam, so a test can count both. A modal dialog blocks whoever opens it, so the code that
 * answers one is set up before the action that opens it. No dialog is carried from one test slot
 * to the next; they share only the constant column lists.
 */
#include "ComboCheck.h"
#include "WhenModal.h"
#include "FakeMainWin.h"

#include "lumivorex/dialog_pack/ActivityLogDialog.h"
#include "lumivorex/dialog_pack/CodeExportDialog.h"
#include "lumivorex/dialog_pack/FilterDialog.h"
#include "lumivorex/dialog_pack/FilterExprText.h"
#include "lumivorex/dialog_pack/PickValueDialog.h"
#include "lumivorex/dialog_pack/ProfilingDialog.h"
#include "lumivorex/dialog_pack/SortDialog.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/ui/Ui_ActivityLogDialog.h"
#include "lumivorex/ui/Ui_CodeExportDialog.h"
#include "lumivorex/ui/Ui_FilterDialog.h"
#include "lumivorex/ui/Ui_FlexEditDialog.h"
#include "lumivorex/ui/Ui_PickValuesDialog.h"
#include "lumivorex/ui/Ui_ProfilingDialog.h"
#include "lumivorex/ui/Ui_SortDialog.h"
#include "lumivorex/ui/Ui_StepsDialog.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/util/EnumText.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/steps/FilterStep.h"

#include <QApplication>
#include <QTimer>
#include <QtTest>

#include <functional>

using lumivorexcore::CellValue;
using lumivorexcore::DataFrame;
using lumivorexcore::DataFramePtr;
namespace duck = lumivorexcore::duck;

// Qt Test keeps table cells in QVariant, so CellValue has to be a known metatype before addColumn
// and QFETCH can carry it, alone or inside a std::vector. The macro must stand at global scope,
// which is why it comes before the unnamed namespace.
Q_DECLARE_METATYPE(CellValue)

namespace {

// The worksheet the filter tests compose against.
const QStringList COLUMNS = {"City", "Age", "Flag", "Day", "Score", "Cat", "First Name"};
// Runs parallel to COLUMNS: entry i is the type of column i, and quick_filter_condition looks
// types up by that index. A column added to one list needs its entry here and a cell in each row
// of sample_frame().
const QStringList TYPES = {"object", "int64", "bool", "datetime64[ns]", "float64", "category", "object"};

// The row counts in the filter tables depend on these four rows. Row 3 holds the text BLANK as its
// city while row 4 has no city at all, so col[City] == 'BLANK' and col[City] == BLANK keep one row
// each, but not the same one. The names with an apostrophe and a trailing backslash exercise the
// escaping. Row 4 still has a Flag of false, so it counts in the boolean filters.
DataFramePtr sample_frame()
{
    // Microseconds alone would be stored as a plain integer cell, so they are wrapped in
    // duck::Timestamp first.
    const auto ts = [](int y, int m, int d) { return CellValue(duck::Timestamp{lumivorexcore::timestamp_micros(y, m, d)}); };
    return DataFrame::from_rows(
        COLUMNS, TYPES,
        {
            {QString("Paris"), int64_t(42), true, ts(2021, 3, 4), 3.5, QString("a"), QString("Ann")},
            {QString("Rome"), int64_t(30), false, ts(2021, 3, 5), 1.0, QString("b"), QString("O'Brien")},
            {QString("BLANK"), int64_t(7), true, ts(2020, 1, 1), 2.0, QString("a"), QString("a\\")},
            {std::monostate{}, std::monostate{}, false, std::monostate{}, std::monostate{}, std::monostate{},
             std::monostate{}},
        });
}

// Rows the engine keeps for a filter text; throws when it cannot read it.
int64_t kept_rows(const QString& expression)
{
    using namespace lumivorexcore;
    // Goes through the same step type that a worksheet filter uses, so a composed text is proved
    // readable by the engine and not just equal to an expected string.
    const Step step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, StepValue(expression)}});
    return run_filter_step(sample_frame(), step).df->row_count();
}

// A provider that answers with fixed values and counts its calls.
struct FixedProvider {
    // Handed over in this order, unsorted, so any order seen in a dialog is the dialog's own
    // doing.
    std::vector<CellValue> values;
    // Lets a test prove that the provider was asked exactly once, or not at all when the dialog
    // refuses first.
    int calls = 0;
    QString asked_column;
    int64_t asked_limit = 0;
    UniqueValueProvider fn()
    {
        // The lambda holds this pointer, so the FixedProvider must outlive the dialog that uses it
        // and must not move. The tests get this by declaring the provider before the dialog.
        // Values are read when the call comes, not when fn() is called.
        return [this](const QString& col, int64_t limit, const UniqueValueReceiver& receiver) {
            ++calls;
            asked_column = col;
            asked_limit = limit;
            // The answer is given before the provider returns, so a dialog has its values as soon
            // as its request is over.
            receiver(values);
        };
    }
};

// Includes row 0, so the lists expected from a pick-values dialog begin with "Select All".
QStringList row_texts(QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Ticks the rows with these texts; "#n" ticks row n alone.
void tick(QListWidget* list, const QStringList& texts)
{
    // Starts at 1 to leave "Select All" alone. The "#n" form is needed where two rows read the
    // same: a missing value and the text Blank both show as "Blank", and matching by text would
    // tick both.
    for (int i = 1; i < list->count(); ++i)
        if (texts.contains(list->item(i)->text()) || texts.contains(QStringLiteral("#%1").arg(i)))
            list->item(i)->setCheckState(Qt::Checked);
}

// Gives the first error only and skips notices of other kinds; an empty result means that no error
// was recorded.
QString error_text(const NoticeSeam& seam)
{
    for (const NoticeRecord& box : seam.boxes)
        if (box.kind == NoticeKind::Error)
            return box.text;
    return {};
}

} // namespace

// Qt Test runs the private slots in the order declared here. A slot with the suffix _data is not a
// test itself: it fills the table for the slot of the same name without the suffix, which then
// runs once for each row.
class TestDialogPack : public QObject {
    Q_OBJECT

private slots:
    void forms_data();
    void forms();

    void profiling_comparison_titles_data();
    void profiling_comparison_titles();
    void profiling_typed_title_lives_while_the_item_stays();

    void filter_composition_data();
    void filter_composition();
    void filter_joining();
    void filter_conditions_read_in_full();
    void filter_preset_from_cell();
    void filter_refusals();
    void filter_ok();
    void filter_by_keyboard();
    void filter_pick_values_data();
    void filter_pick_values();
    void filter_pick_provider_failure();

    void quick_filter_condition_data();
    void quick_filter_condition();

    void pick_values_rows_data();
    void pick_values_rows();
    void pick_values_limit_data();
    void pick_values_limit();
    void pick_values_select_all();

    void sort_dialog_data();
    void sort_dialog();
    void sort_dialog_cancel();

    void activity_log_data();
    void activity_log();

    void code_export_form();
    void code_export_choices_data();
    void code_export_choices();
    void code_export_names_data();
    void code_export_names();
    void code_export_secrets_warning();
};

// --- Forms ---------------------------------------------------------------

void TestDialogPack::forms_data()
{
    // One row for each generated form, with the properties that forms() checks in the same way for
    // them all. What belongs to one form alone is checked in its own branch there.
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("app_modal");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("buttons");

    // The flags are turned into an int because the column is declared as int; forms() converts the
    // button box's flags in the same way before comparing.
    const int ok_cancel = int(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // Names the first and the fifth of the numbered sort rows, so a form that lost the end of the
    // series would fail.
    QTest::newRow("sort") << "SortDialog" << "Sort" << QSize(466, 279) << true
                          << QStringList{"verticalLayout", "horizontalLayout_1", "label", "columnComboBox_1",
                                         "sortOrderComboBox_1", "label_5", "columnComboBox_5", "sortOrderComboBox_5"}
                          << ok_cancel;
    QTest::newRow("filter") << "FilterDialog" << "Filter Data" << QSize(647, 256) << false
                            << QStringList{"columnNameComboBox", "filterConditionComboBox", "filterValueLineEdit",
                                           "filterValueDateTimeEdit", "pickValueToolButton", "addPushButton",
                                           "labelFilter", "filterTextEdit", "tipPushButton", "horizontalLayout_2"}
                            << ok_cancel;
    QTest::newRow("pick") << "PickValuesDialog" << "Pick Values" << QSize(333, 336) << false
                          << QStringList{"verticalLayout", "listWidget"} << ok_cancel;
    QTest::newRow("steps") << "StepsDialog" << "Steps" << QSize(986, 643) << true
                           << QStringList{"stepsListWidget", "removeStep", "removeAllSteps", "viewEditStepPushButton",
                                          "editDPPushButton", "showDPErrorsPushButton"}
                           << ok_cancel;
    // Ok and Save both have the accept role, so this form has no button that rejects.
    QTest::newRow("log") << "ActivityLogDialog" << "Activity Log" << QSize(1202, 545) << false
                         << QStringList{"verticalLayout", "activityLogsTextEdit"}
                         << int(QDialogButtonBox::Ok | QDialogButtonBox::Save);
    QTest::newRow("flex") << "FlexEditDialog" << "Dialog" << QSize(678, 384) << false
                          << QStringList{"mainPlainTextEdit", "firstPushButton", "secondPushButton"} << ok_cancel;
}

// Sets up one form on a bare QDialog and checks it without the dialog class behind it. The form's
// own branch runs first, then the checks driven by the table. The last branch takes any name not
// matched before it, so a new form needs its own branch ahead of that one.
void TestDialogPack::forms()
{
    QFETCH(QString, form);
    QFETCH(QString, title);
    QFETCH(QSize, size);
    QFETCH(bool, app_modal);
    QFETCH(QStringList, names);
    QFETCH(int, buttons);

    QDialog root;
    // The form structs are cheap holders of pointers. Only the one chosen below is set up; the
    // members of the others must not be touched.
    Ui_SortDialog sort;
    Ui_FilterDialog filter;
    Ui_PickValuesDialog pick;
    Ui_StepsDialog steps;
    Ui_ActivityLogDialog log;
    Ui_FlexEditDialog flex;
    if (form == "SortDialog") {
        sort.setupUi(&root);
        // The empty first item is the starting state and means that no order was chosen;
        // sort_dialog shows that a column with this item is sorted ascending.
        for (QComboBox* order : {sort.sortOrderComboBox_1, sort.sortOrderComboBox_5}) {
            QCOMPARE(order->count(), 3);
            QCOMPARE(order->itemText(0), QString());
            QCOMPARE(order->itemText(1), QString("Sort A to Z"));
            QCOMPARE(order->itemText(2), QString("Sort Z to A"));
            QCOMPARE(order->currentIndex(), 0);
        }
        // The form leaves the column boxes empty. SortDialog fills them with the placeholder and
        // the worksheet's columns.
        QCOMPARE(sort.columnComboBox_3->count(), 0);
        QCOMPARE(sort.columnComboBox_3->maximumWidth(), 300);
        QCOMPARE(sort.label->text(), QString("Sort by: "));
        QCOMPARE(sort.label_2->text(), QString("Then by:"));
    } else if (form == "FilterDialog") {
        filter.setupUi(&root);
        QCOMPARE(filter.filterValueDateTimeEdit->displayFormat(), QString("yyyy-MM-dd hh:mm:ss"));
        // Cell timestamps carry no time zone. With the editor in UTC the clock time shown is the
        // clock time stored; local time could shift it by the machine's offset.
        QCOMPARE(filter.filterValueDateTimeEdit->timeSpec(), Qt::UTC);
        QVERIFY(filter.filterValueDateTimeEdit->calendarPopup());
        QCOMPARE(filter.pickValueToolButton->text(), QString("..."));
        QCOMPARE(filter.pickValueToolButton->toolTip(), QString("Pick values from list"));
        // Pasted formatting must not enter the box, as its plain text is what becomes the filter
        // expression.
        QVERIFY(!filter.filterTextEdit->acceptRichText());
        QCOMPARE(filter.filterTextEdit->toPlainText(), QString());
        QCOMPARE(filter.filterConditionComboBox->maximumWidth(), 200);
        QCOMPARE(filter.labelFilter->text(), QString("Filter to show:"));
    } else if (form == "PickValuesDialog") {
        pick.setupUi(&root);
        // These two items exist in the form only. PickValueDialog replaces them, as its own row
        // lists in pick_values_rows show.
        QCOMPARE(row_texts(pick.listWidget), (QStringList{"Item 1", "Item 2"}));
        QCOMPARE(pick.listWidget->item(0)->checkState(), Qt::Checked);
        QCOMPARE(pick.listWidget->item(1)->checkState(), Qt::Unchecked);
        QVERIFY(pick.listWidget->item(1)->flags() & Qt::ItemIsUserCheckable);
        QCOMPARE(pick.listWidget->maximumWidth(), 500);
        // Setting the texts a second time must neither add rows nor leave sorting switched on,
        // since sorting would move the rows away from the indexes that the texts are assigned by.
        pick.retranslateUi(&root);
        QCOMPARE(row_texts(pick.listWidget), (QStringList{"Item 1", "Item 2"}));
        QVERIFY(!pick.listWidget->isSortingEnabled());
    } else if (form == "StepsDialog") {
        steps.setupUi(&root);
        QCOMPARE(steps.removeStep->toolTip(), QString("Removes the selected step from the Worksheet data cleaning steps"));
        QCOMPARE(steps.removeAllSteps->text(), QString("Remove all"));
        QVERIFY(steps.stepsListWidget->wordWrap());
        QCOMPARE(steps.stepsListWidget->focusPolicy(), Qt::StrongFocus);
        // Index 5 makes the button box the sixth item of the row.
        QCOMPARE(steps.horizontalLayout->indexOf(steps.buttonBox), 5);
    } else if (form == "ActivityLogDialog") {
        log.setupUi(&root);
        QVERIFY(log.activityLogsTextEdit->isReadOnly());
    } else {
        flex.setupUi(&root);
        QCOMPARE(flex.firstPushButton->text(), QString("first"));
        QCOMPARE(flex.horizontalLayout->indexOf(flex.buttonBox), 2);
        QVERIFY(!flex.mainPlainTextEdit->isReadOnly());
    }
    // From here on the checks are the same for each form and use the values of the table row.
    QCOMPARE(root.objectName(), form);
    QCOMPARE(root.windowTitle(), title);
    QCOMPARE(root.size(), size);
    QCOMPARE(root.windowModality() == Qt::ApplicationModal, app_modal);
    // Looks for QObject rather than QWidget because some of the names are layouts. The name is
    // passed as the message, so a failure says which child is missing.
    for (const QString& name : names)
        QVERIFY2(root.findChild<QObject*>(name), qPrintable(name));
    auto* box = root.findChild<QDialogButtonBox*>("buttonBox");
    QVERIFY(box);
    QCOMPARE(int(box->standardButtons()), buttons);

    // The box's buttons accept and reject the root.
    box->buttons().front()->click();
    // The expected result is derived from the role of the button that was clicked, so the check
    // does not rely on which button the box lists first.
    const bool first_accepts = box->buttonRole(box->buttons().front()) == QDialogButtonBox::AcceptRole;
    QCOMPARE(root.result(), first_accepts ? int(QDialog::Accepted) : int(QDialog::Rejected));
}

// --- Filter dialog ---------------------------------------------------------

void TestDialogPack::filter_composition_data()
{
    // The value column has two special forms: an empty value leaves the value box untouched, for
    // conditions that need none, and a leading "@" sends the rest to the date editor instead of
    // the line edit.
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("rows"); // rows the engine keeps of sample_frame(); -1: not run

    QTest::newRow("text equals") << "City" << "== Equals" << "Paris" << "col[City] == 'Paris'" << 1;
    QTest::newRow("int equals") << "Age" << "== Equals" << "42" << "col[Age] == 42" << 1;
    // Ages 42 and 30 pass, 7 fails, and the missing age fails too: an ordering comparison drops
    // missing cells.
    QTest::newRow("int greater") << "Age" << ">  Greater Than" << "29" << "col[Age] > 29" << 2;
    QTest::newRow("int less equal") << "Age" << "<= Less Than and Equal" << "30" << "col[Age] <= 30" << 2;
    // Scores are 3.5, 1.0, 2.0 and missing. Only 3.5 is dropped, so the count is 3: an inequality
    // keeps the missing cell, unlike the orderings above.
    QTest::newRow("float not equal") << "Score" << "!= Does Not Equal" << "3.5" << "col[Score] != 3.5" << 3;
    QTest::newRow("bool true") << "Flag" << "Is True" << "" << "col[Flag] == True" << 2;
    QTest::newRow("bool false") << "Flag" << "Is False" << "" << "col[Flag] == False" << 2;
    // BLANK without quotes stands for a missing cell, so this keeps row 4 and not the row whose
    // city is the text BLANK.
    QTest::newRow("is blank") << "City" << "Is Blank" << "" << "col[City] == BLANK" << 1;
    QTest::newRow("is not blank") << "City" << "Is Not Blank" << "" << "col[City] != BLANK" << 3;
    QTest::newRow("starts with") << "City" << "Starts With" << "Par" << "col[City].startswith('Par')" << 1;
    QTest::newRow("ends with") << "City" << "Ends With" << "me" << "col[City].endswith('me')" << 1;
    // The count of 1 also shows that case matters: Paris holds a small a, while BLANK holds only a
    // capital one.
    QTest::newRow("contains") << "City" << "Contains" << "a" << "col[City].contains('a')" << 1;
    // The doubled backslash belongs to C++. The filter text itself reads 'O\'Brien', with the
    // apostrophe escaped so that it does not end the quoted text.
    QTest::newRow("apostrophe") << "First Name" << "== Equals" << "O'Brien" << "col[First Name] == 'O\\'Brien'" << 1;
    // The value is the letter a and one backslash, written as two in the filter text. Left single,
    // it would escape the closing quote and the text would never end.
    QTest::newRow("backslash") << "First Name" << "== Equals" << "a\\" << "col[First Name] == 'a\\\\'" << 1;
    // In a text column the typed word is quoted like any other text and matches the row that
    // really holds it.
    QTest::newRow("BLANK typed in text column") << "City" << "== Equals" << "BLANK" << "col[City] == 'BLANK'" << 1;
    // A number column cannot hold the word, so here it stays unquoted and matches the missing age.
    // Together with the row above, this fixes the rule that the column's type decides.
    QTest::newRow("BLANK typed in number column") << "Age" << "== Equals" << "BLANK" << "col[Age] == BLANK" << 1;
    // A typed list goes into the expression just as it was typed, quotes included.
    QTest::newRow("typed text list") << "City" << "Is in List" << "['Paris', 'Rome']"
                                     << "col[City] == ['Paris', 'Rome']" << 2;
    QTest::newRow("typed int list") << "Age" << "Is not in List" << "[1, 2]" << "col[Age] != [1, 2]" << 4; // pandas keeps missing cells
    // The editor's value is quoted in the yyyy-MM-dd hh:mm:ss form. The two days in March 2021
    // pass; the 2020 day and the missing one do not.
    QTest::newRow("date editor") << "Day" << ">= Greater Than and Equal" << "@2021-03-04 00:00:00"
                                 << "col[Day] >= '2021-03-04 00:00:00'" << 2;
    // A typed category value is left without quotes. Values picked from the list are quoted
    // instead, as filter_pick_values_data shows.
    QTest::newRow("category bare") << "Cat" << "== Equals" << "a" << "col[Cat] == a" << 2;
}

void TestDialogPack::filter_composition()
{
    QFETCH(QString, column);
    QFETCH(QString, condition);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QFETCH(int, rows);

    BenchFixture f;
    NoticeSeam seam;
    FixedProvider provider;
    // The column is chosen through the constructor and the cell is missing, so the value box has
    // nothing preset that could mix with the value under test.
    FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), column, CellValue(), COLUMNS, TYPES);
    // Choosing a list condition opens the pick-values dialog at once and blocks. The answer must
    // be in place before the condition is set, or the test would hang. Rejecting it leaves the
    // value box free for the typed list.
    if (condition.contains("List"))
        when_modal<PickValueDialog>([](PickValueDialog* pick) { pick->reject(); });
    // A combo box that is not editable ignores a text it does not hold. The comparison after this
    // line therefore catches a misspelt condition, which would otherwise leave the former one in
    // force. Some texts have two blanks after the sign, as in ">  Greater Than".
    dialog.ui->filterConditionComboBox->setCurrentText(condition);
    QCOMPARE(dialog.ui->filterConditionComboBox->currentText(), condition);
    if (value.startsWith('@')) {
        // The dialog is never shown here, so isVisible() would be false for all its children.
        // isVisibleTo() asks whether the child would show if the dialog did.
        QVERIFY(dialog.ui->filterValueDateTimeEdit->isVisibleTo(&dialog));
        dialog.ui->filterValueDateTimeEdit->setDateTime(
            QDateTime::fromString(value.mid(1), "yyyy-MM-dd hh:mm:ss"));
    } else if (!value.isEmpty()) {
        dialog.ui->filterValueLineEdit->setText(value);
    }
    dialog.ui->addPushButton->click();
    QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), expected);
    // A row that composes must do so silently: even an information box fails the test.
    QVERIFY(seam.boxes.isEmpty());
    if (rows >= 0)
        QCOMPARE(kept_rows(expected), int64_t(rows));
}

// Each condition of each kind of column reads in full, in the box and in its
// list, at a large font too.
void TestDialogPack::filter_conditions_read_in_full()
{
    BenchFixture f;
    FixedProvider provider;
    // The larger size matters because the width a combo box needs grows with its font, while the
    // form limits this box to 200 pixels unless the dialog adjusts it.
    for (const int point_size : {9, 16}) {
        FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), QString(), CellValue(), COLUMNS, TYPES);
        QFont font = dialog.font();
        font.setPointSize(point_size);
        dialog.setFont(font);
        dialog.show();
        // Widths are final only once the window is laid out and on screen, so measuring has to
        // wait for this.
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        for (const QString& column : COLUMNS) {
            dialog.ui->columnNameComboBox->setCurrentText(column);
            // Without this check an empty list would pass the next comparison, as it has no entry
            // that could be cut.
            QVERIFY(dialog.ui->filterConditionComboBox->count() > 0);
            // A new column brings new conditions. Pending layout work must run before the width is
            // measured, or the box would still have the size of the previous column's list.
            QApplication::processEvents();
            // Joining the entries puts the cut ones by name into the failure message, where a
            // count would say only how many there are.
            QCOMPARE(cut_combo_entries(dialog.ui->filterConditionComboBox).join(" | "), QString());
        }
    }
}

void TestDialogPack::filter_joining()
{
    BenchFixture f;
    NoticeSeam seam;
    FixedProvider provider;
    // The clicked cell fills the value box with Paris, so the first Add needs no typing.
    FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), "City", QString("Paris"), COLUMNS, TYPES);
    dialog.ui->addPushButton->click();
    QVERIFY(dialog.ui->filterValueLineEdit->text().isEmpty()); // Add empties the value box
    dialog.ui->columnNameComboBox->setCurrentText("Age");
    dialog.ui->filterConditionComboBox->setCurrentText(">  Greater Than");
    dialog.ui->filterValueLineEdit->setText("30");
    dialog.ui->addPushButton->click();
    // With no joining word at the end, Add supplies " and" and a line break. Only Paris, aged 42,
    // meets both conditions, so one row stays.
    QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString("col[City] == 'Paris' and\ncol[Age] > 30"));
    QCOMPARE(kept_rows(dialog.ui->filterTextEdit->toPlainText()), int64_t(1));

    // A typed "or" (with trailing blanks) joins with one blank, the text before kept as it is.
    dialog.ui->filterTextEdit->setPlainText("col[Age] > 40 or  ");
    dialog.ui->filterValueLineEdit->setText("8");
    // The value was typed before this condition was chosen and must survive the change from one
    // comparison to another.
    dialog.ui->filterConditionComboBox->setCurrentText("<  Less Than");
    dialog.ui->addPushButton->click();
    // The text ended in two blanks and the join adds one, hence three in a row. Ages 42 and 7
    // match, so the engine reads the uneven spacing without trouble and keeps two rows.
    QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString("col[Age] > 40 or   col[Age] < 8"));
    QCOMPARE(kept_rows(dialog.ui->filterTextEdit->toPlainText()), int64_t(2));

    // Here the joining word has no blank after it, so the one that Add inserts is what keeps "and"
    // apart from "col".
    dialog.ui->filterTextEdit->setPlainText("col[Age] > 40 and");
    // This condition takes no value, so Add works although the previous Add emptied the value box.
    dialog.ui->filterConditionComboBox->setCurrentText("Is Not Blank");
    dialog.ui->addPushButton->click();
    QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString("col[Age] > 40 and col[Age] != BLANK"));

    // "sand" is no joining word.
    QCOMPARE(FilterExprText::append_condition("col[A] == 'sand'", "col[B] == 1"),
             QString("col[A] == 'sand' and\ncol[B] == 1"));
    // None of the Adds above may have asked for anything, including the one with an empty value
    // box.
    QVERIFY(seam.boxes.isEmpty());
}

void TestDialogPack::filter_preset_from_cell()
{
    // Each block opens the dialog on another kind of clicked cell and checks the row it prepares,
    // mostly by pressing Add without touching anything else.
    BenchFixture f;
    NoticeSeam seam;
    FixedProvider provider;
    {
        FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), "Age", int64_t(42), COLUMNS, TYPES);
        QCOMPARE(dialog.ui->columnNameComboBox->currentText(), QString("Age"));
        QCOMPARE(dialog.selected_column_type, QString("int64"));
        QCOMPARE(dialog.ui->filterConditionComboBox->currentText(), QString("== Equals"));
        // A number column offers ten conditions and the boolean column below four, so the list
        // depends on the column's type.
        QCOMPARE(dialog.ui->filterConditionComboBox->count(), 10);
        QCOMPARE(dialog.ui->filterValueLineEdit->text(), QString("42"));
        QVERIFY(!dialog.ui->filterValueDateTimeEdit->isVisibleTo(&dialog));
    }
    {
        FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), "Flag", true, COLUMNS, TYPES);
        QCOMPARE(dialog.ui->filterConditionComboBox->count(), 4);
        // The boolean conditions carry their value themselves. The value box and the pick button
        // are therefore hidden, and the box is disabled as well.
        QVERIFY(!dialog.ui->filterValueLineEdit->isVisibleTo(&dialog));
        QVERIFY(!dialog.ui->pickValueToolButton->isVisibleTo(&dialog));
        QVERIFY(!dialog.ui->filterValueLineEdit->isEnabled());
        dialog.ui->addPushButton->click();
        // The clicked value picks the condition here, since there is no value box to hold it.
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString("col[Flag] == True"));
    }
    {
        // Includes a time of day, so the checks below would notice if only the date came through.
        const CellValue ts = duck::Timestamp{lumivorexcore::timestamp_micros(2021, 3, 4, 17, 5, 9)};
        FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), "Day", ts, COLUMNS, TYPES);
        QVERIFY(dialog.ui->filterValueDateTimeEdit->isVisibleTo(&dialog));
        QVERIFY(!dialog.ui->filterValueLineEdit->isVisibleTo(&dialog));
        QCOMPARE(dialog.ui->filterValueDateTimeEdit->text(), QString("2021-03-04 17:05:09"));
        dialog.ui->addPushButton->click();
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString("col[Day] == '2021-03-04 17:05:09'"));
        // The sample has this day at midnight only. Zero rows show that the time takes part in the
        // comparison; compared by day alone, one row would stay.
        QCOMPARE(kept_rows(dialog.ui->filterTextEdit->toPlainText()), int64_t(0));
        // Back to the placeholder: the top row empties and the column operations refuse.
        dialog.ui->columnNameComboBox->setCurrentIndex(0);
        // Without a column there is nothing to compare with, so the condition list is empty and
        // the plain value box replaces the date editor.
        QCOMPARE(dialog.ui->filterConditionComboBox->count(), 0);
        QVERIFY(dialog.ui->filterValueLineEdit->isVisibleTo(&dialog));
        QVERIFY(!dialog.ui->filterValueDateTimeEdit->isVisibleTo(&dialog));
    }
    {
        // An empty clicked cell arrives as the word BLANK; in a text column it is a text.
        FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), "City", QString("BLANK"), COLUMNS, TYPES);
        QCOMPARE(dialog.ui->filterValueLineEdit->text(), QString("BLANK"));
        dialog.ui->addPushButton->click();
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString("col[City] == 'BLANK'"));
    }
    {
        // A clicked text that begins with "[" is one value, not a list.
        FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), "City", QString("[draft] v2"), COLUMNS, TYPES);
        dialog.ui->addPushButton->click();
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString("col[City] == '[draft] v2'"));
        // No city has this text, so zero is right. The call still matters, because it would throw
        // if the engine took the bracket for the start of a broken list.
        QCOMPARE(kept_rows(dialog.ui->filterTextEdit->toPlainText()), int64_t(0));
    }
    QVERIFY(seam.boxes.isEmpty());
}

// Uses one dialog and one seam throughout, so the notices add up and are checked by their
// position. Nothing may be composed or fetched along the way.
void TestDialogPack::filter_refusals()
{
    BenchFixture f;
    NoticeSeam seam;
    FixedProvider provider;
    // An empty column name selects the placeholder instead of failing.
    FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), "", CellValue(), COLUMNS, TYPES);
    QCOMPARE(dialog.ui->columnNameComboBox->currentText(), QString("Select column"));
    QCOMPARE(dialog.ui->filterConditionComboBox->count(), 0);
    QVERIFY(dialog.ui->filterValueLineEdit->isVisibleTo(&dialog));
    QVERIFY(!dialog.ui->filterValueDateTimeEdit->isVisibleTo(&dialog));

    dialog.ui->addPushButton->click();
    // The missing column stops the pick before any list is opened, so this test needs no answer to
    // a modal dialog.
    dialog.ui->pickValueToolButton->click();
    dialog.ui->columnNameComboBox->setCurrentText("Age");
    dialog.ui->addPushButton->click(); // no value
    // Each thing still to give is asked for in plain words, not as an error.
    QCOMPARE(seam.boxes.size(), 3);
    QCOMPARE(seam.boxes[0].text, QString("Please select a column to filter."));
    QCOMPARE(seam.boxes[1].text, QString("Please select a column to pick values."));
    QCOMPARE(seam.boxes[2].text, QString("Please enter values to filter on,\nor select them using the ... button."));
    for (const NoticeRecord& box : seam.boxes)
        QCOMPARE(box.kind, NoticeKind::Information);
    QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString());
    // A refused pick must not reach the provider, as a real one may have to search a whole column.
    QCOMPARE(provider.calls, 0);

    dialog.ui->tipPushButton->click();
    QCOMPARE(seam.boxes.size(), 4);
    QCOMPARE(seam.boxes[3].kind, NoticeKind::Information);
    // Only the opening and one example of the tips are compared, so the rest of the text can
    // change freely.
    QVERIFY(seam.boxes[3].text.startsWith("Filter Tips:\nYou can use the top section to add filters\n\n"));
    QVERIFY(seam.boxes[3].text.contains("(col[A] > col[B] or col[C] == 1) and col[D] < 2 \n\n"));
}

// Covers what OK does with an empty filter box, a filled one and an incomplete top row, and what
// Cancel leaves. Each block has its own seam and dialog, so a notice counted in one cannot come
// from another.
void TestDialogPack::filter_ok()
{
    BenchFixture f;
    FixedProvider provider;
    {
        // An empty box takes the composed row.
        NoticeSeam seam;
        FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), "Age", int64_t(7), COLUMNS, TYPES);
        // Add was never pressed, so OK has to compose the condition itself before it accepts.
        dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString("col[Age] == 7"));
    }
    {
        // Text in the box wins over the top row.
        NoticeSeam seam;
        FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), "Age", int64_t(7), COLUMNS, TYPES);
        // The top row is complete at this point, with Age and 7 preset. It must be neither
        // appended to the typed text nor put in its place.
        dialog.ui->filterTextEdit->setPlainText("col[Score] > 1");
        dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString("col[Score] > 1"));
    }
    {
        // An incomplete row: still accepted, nothing composed, the error shown.
        NoticeSeam seam;
        FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), "", CellValue(), COLUMNS, TYPES);
        dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        // Accepting in spite of the notice means that a caller must expect an accepted dialog with
        // an empty filter text.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString());
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].kind, NoticeKind::Information);
        QCOMPARE(seam.boxes[0].text, QString("Please select a column to filter."));
    }
    {
        NoticeSeam seam;
        FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), "Age", int64_t(7), COLUMNS, TYPES);
        dialog.ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        // Cancel must not compose the preset row, although that row is complete.
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString());
    }
}

// The dialog is finished with the keyboard alone: Enter in the value box adds
// the condition, Tab leaves the filter box without typing in it, Enter is OK.
void TestDialogPack::filter_by_keyboard()
{
    BenchFixture f;
    FixedProvider provider;
    {
        NoticeSeam seam;
        FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), "Age", CellValue(), COLUMNS, TYPES);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Keyboard focus exists only in an active window, and the test reads
        // QApplication::focusWidget() further down.
        dialog.activateWindow();
        dialog.ui->filterValueLineEdit->setFocus();
        QTest::keyClicks(dialog.ui->filterValueLineEdit, "30");
        // In many dialogs Return presses the default button wherever the focus is. Here the first
        // Return may only add, so the dialog has to be open still, as is checked below.
        QTest::keyClick(dialog.ui->filterValueLineEdit, Qt::Key_Return);
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString("col[Age] == 30"));
        QVERIFY(dialog.isVisible());
        // The second Return goes to whatever has the focus after the Add, as it would for a user.
        // A null result would mean that Add left the focus nowhere.
        QWidget* focused = QApplication::focusWidget();
        QVERIFY(focused);
        QTest::keyClick(focused, Qt::Key_Return);
        // A notice here would mean that Return pressed Add again, with the value box already
        // emptied.
        QVERIFY(seam.boxes.isEmpty());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(kept_rows(dialog.ui->filterTextEdit->toPlainText()), int64_t(1));
    }
    {
        // Add clicked by the keyboard, then Enter: OK, not a second Add on the emptied box.
        NoticeSeam seam;
        FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), "Age", int64_t(42), COLUMNS, TYPES);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.activateWindow();
        dialog.ui->addPushButton->setFocus();
        // Space presses the focused button without passing through the default-button handling
        // that Return has.
        QTest::keyClick(dialog.ui->addPushButton, Qt::Key_Space);
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString("col[Age] == 42"));
        // If the focus stayed where Return means Add, this would ask for a value and leave the
        // dialog open; the checks below catch both.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QVERIFY(seam.boxes.isEmpty());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString("col[Age] == 42"));
    }
    // Tab must leave the filter box both plain and with Ctrl. A text editor may treat the two
    // differently, so each gets a dialog of its own.
    for (const auto modifiers : {Qt::NoModifier, Qt::ControlModifier}) {
        NoticeSeam seam;
        FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), "Age", CellValue(), COLUMNS, TYPES);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.activateWindow();
        dialog.ui->filterTextEdit->setFocus();
        QTest::keyClicks(dialog.ui->filterTextEdit, "col[Score] > 1");
        QTest::keyClick(dialog.ui->filterTextEdit, Qt::Key_Tab, modifiers);
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString("col[Score] > 1"));
        QVERIFY(QApplication::focusWidget() != dialog.ui->filterTextEdit);
        dialog.ui->filterTextEdit->setFocus();
        // Return in this box accepts the dialog and must not break the line, so the text is
        // compared once more afterwards.
        QTest::keyClick(dialog.ui->filterTextEdit, Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), QString("col[Score] > 1"));
        // Scores 3.5 and 2.0 are above 1. The score of exactly 1.0 and the missing one are not.
        QCOMPARE(kept_rows(dialog.ui->filterTextEdit->toPlainText()), int64_t(2));
        QVERIFY(seam.boxes.isEmpty());
    }
}

void TestDialogPack::filter_pick_values_data()
{
    // ticked lists the rows to tick, value_box is what the dialog then writes in the value box,
    // and expected is what Add makes of it. Box and expression are checked apart because a single
    // picked text is quoted only in the expression.
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QStringList>("ticked");
    QTest::addColumn<QString>("value_box");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("rows");

    QTest::newRow("text list") << "City" << "Is in List" << QStringList{"Paris", "Rome"} << "['Paris', 'Rome']"
                               << "col[City] == ['Paris', 'Rome']" << 2;
    // Of the ages 42, 30, 7 and missing, the two listed ones go; 7 and the missing cell stay.
    QTest::newRow("int not in list") << "Age" << "Is not in List" << QStringList{"30", "42"} << "[30, 42]"
                                     << "col[Age] != [30, 42]" << 2;
    // One ticked value is written as a plain value and not as a list of one. Add then quotes and
    // escapes it. Zero rows stay because this is a first name in the sample, not a city.
    QTest::newRow("single text unquoted in box") << "City" << "Is in List" << QStringList{"O'Brien"} << "O'Brien"
                                                 << "col[City] == 'O\\'Brien'" << 0;
    // Ticked with the later day first, yet written with the earlier day first: the order of the
    // list rows counts, not the order of ticking.
    QTest::newRow("date list") << "Day" << "Is in List" << QStringList{"2021-03-04 00:00:00", "2020-01-01 00:00:00"}
                               << "['2020-01-01 00:00:00', '2021-03-04 00:00:00']"
                               << "col[Day] == ['2020-01-01 00:00:00', '2021-03-04 00:00:00']" << 2;
    // Nothing is composed in this case and the test returns before it would ask the engine, so the
    // row count is a filler.
    QTest::newRow("nothing ticked") << "City" << "Is in List" << QStringList{} << "" << "" << -1;
    // Row 1 is the missing value's "Blank" row; City also holds the text Blank (row 2).
    QTest::newRow("blank alone, text") << "City" << "Is in List" << QStringList{"#1"} << "BLANK"
                                       << "col[City] == BLANK" << 1;
    QTest::newRow("blank alone, number") << "Age" << "Is in List" << QStringList{"#1"} << "BLANK"
                                         << "col[Age] == BLANK" << 1;
    // Three rows have a day. Excluding BLANK alone drops just the missing one, although an
    // inequality with a real value keeps missing cells.
    QTest::newRow("blank alone, date not in list") << "Day" << "Is not in List" << QStringList{"#1"} << "BLANK"
                                                   << "col[Day] != BLANK" << 3;
    // BLANK stands without quotes among the quoted texts, so one list can ask for missing cells
    // and for values: Paris, Rome and the missing city make three.
    QTest::newRow("blank with texts") << "City" << "Is in List" << QStringList{"#1", "Paris", "Rome"}
                                      << "[BLANK, 'Paris', 'Rome']" << "col[City] == [BLANK, 'Paris', 'Rome']" << 3;
    // A missing value with a single number is already a list of two, so the brackets appear.
    QTest::newRow("blank with one number") << "Age" << "Is in List" << QStringList{"#1", "42"} << "[BLANK, 42]"
                                           << "col[Age] == [BLANK, 42]" << 2;
    QTest::newRow("blank with numbers not in list") << "Age" << "Is not in List" << QStringList{"#1", "30"}
                                                    << "[BLANK, 30]" << "col[Age] != [BLANK, 30]" << 2;
    // Begins like a list but is one picked value, so Add must quote it whole. Telling the two
    // apart takes more than a look at the first character.
    QTest::newRow("single text beginning with a bracket")
        << "City" << "Is in List" << QStringList{"[draft] v2"} << "[draft] v2" << "col[City] == '[draft] v2'" << 0;
    // The comma inside the first value shows why categories are quoted in a list: without quotes
    // it would split into two entries. Only the category a is in the sample, twice.
    QTest::newRow("category list quoted") << "Cat" << "Is in List" << QStringList{"Smith, John", "a"}
                                          << "['Smith, John', 'a']" << "col[Cat] == ['Smith, John', 'a']" << 2;
    // A single picked category is quoted as well. Left bare, [x] would look like a list in the
    // expression.
    QTest::newRow("category single quoted") << "Cat" << "Is in List" << QStringList{"[x]"} << "[x]"
                                            << "col[Cat] == '[x]'" << 0;
    // Reads the same as the missing value's row in the list, but stands for real text. The value
    // box tells them apart by case: Blank here, BLANK for the missing value.
    QTest::newRow("the text Blank is a value") << "City" << "Is in List" << QStringList{"#2"} << "Blank"
                                               << "col[City] == 'Blank'" << 0;
}

void TestDialogPack::filter_pick_values()
{
    QFETCH(QString, column);
    QFETCH(QString, condition);
    QFETCH(QStringList, ticked);
    QFETCH(QString, value_box);
    QFETCH(QString, expected);
    QFETCH(int, rows);

    BenchFixture f;
    NoticeSeam seam;
    FixedProvider provider;
    const auto ts = [](int y, int m, int d) { return CellValue(duck::Timestamp{lumivorexcore::timestamp_micros(y, m, d)}); };
    // The values are given unsorted with the missing one not in front, so the expected row
    // positions hold only if the dialog sorts them and moves the missing one to the top.
    if (column == "City")
        provider.values = {QString("Rome"), QString("[draft] v2"), QString("O'Brien"), QString("Blank"),
                           QString("Paris"), CellValue()};
    else if (column == "Age")
        provider.values = {int64_t(42), int64_t(7), CellValue(), int64_t(30)};
    else if (column == "Cat")
        provider.values = {QString("a"), QString("Smith, John"), QString("b"), QString("[x]")};
    else
        provider.values = {ts(2021, 3, 4), CellValue(), ts(2020, 1, 1)};

    FilterDialog dialog(f.win.get(), f.state.get(), provider.fn(), column, CellValue(), COLUMNS, TYPES);
    QStringList shown;
    // Must come before the condition is set below, since that call does not return until the
    // pick-values dialog is closed. For the same reason the lambda may capture locals by
    // reference.
    when_modal<PickValueDialog>([&](PickValueDialog* pick) {
        // The rows are copied while the dialog is open, because its widgets may be gone by the
        // time they are checked.
        shown = row_texts(pick->ui->listWidget);
        tick(pick->ui->listWidget, ticked);
        pick->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    });
    dialog.ui->filterConditionComboBox->setCurrentText(condition); // opens the pick-values dialog at once
    // One pick means one request. The limit checked with it is the same number at which
    // pick_values_limit expects the notice.
    QCOMPARE(provider.calls, 1);
    QCOMPARE(provider.asked_column, column);
    QCOMPARE(provider.asked_limit, int64_t(50000));
    // Stays empty if the pick-values dialog never opened, and front() on an empty list is
    // undefined, so this has to be checked first.
    QVERIFY(!shown.isEmpty());
    QCOMPARE(shown.front(), QString("Select All"));
    QCOMPARE(dialog.ui->filterValueLineEdit->text(), value_box);
    // For the Day column this means that the date editor has given way to the line edit, since an
    // editor for one date cannot hold a list or BLANK. With nothing ticked there is no such change
    // to check.
    if (!ticked.isEmpty()) {
        QVERIFY(dialog.ui->filterValueLineEdit->isVisibleTo(&dialog));
        QVERIFY(!dialog.ui->filterValueDateTimeEdit->isVisibleTo(&dialog));
    }
    dialog.ui->addPushButton->click();
    if (expected.isEmpty()) {
        // Picking nothing is no error; Add merely asks for a value, as it does for any empty box.
        QVERIFY(error_text(seam).isEmpty());
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].text, QString("Please enter values to filter on,\nor select them using the ... button."));
        return;
    }
    QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), expected);
    QCOMPARE(kept_rows(expected), int64_t(rows));
    if (value_box == "BLANK" && column == "City") {
        // The word typed by hand is a text again.
        QTest::keyClicks(dialog.ui->filterValueLineEdit, "BLANK");
        dialog.ui->addPushButton->click();
        QCOMPARE(dialog.ui->filterTextEdit->toPlainText(), expected + " and\ncol[City] == 'BLANK'");
    }
}

void TestDialogPack::filter_pick_provider_failure()
{
    BenchFixture f;
    NoticeSeam seam;
    // Fails in the middle of the dialog's request. The exception has to be caught inside the
    // dialog code, as Qt does not support exceptions that leave a slot.
    UniqueValueProvider failing = [](const QString&, int64_t, const UniqueValueReceiver&) {
        throw lumivorexcore::UserError("Column City is gone");
    };
    FilterDialog dialog(f.win.get(), f.state.get(), failing, "City", QString("Paris"), COLUMNS, TYPES);
    dialog.ui->pickValueToolButton->click();
    QVERIFY(error_text(seam).contains("Column City is gone"));
    // A failed pick leaves the former value in place, so the user loses nothing.
    QCOMPARE(dialog.ui->filterValueLineEdit->text(), QString("Paris"));
    // A half-built pick-values dialog left open would keep the rest of the program blocked.
    QVERIFY(!QApplication::activeModalWidget());
}

// --- Quick filter text -------------------------------------------------------

void TestDialogPack::quick_filter_condition_data()
{
    // These texts are built straight from a cell, with no dialog between. The value is a CellValue
    // because its kind matters: a missing cell and the text BLANK must give different expressions.
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("op");
    QTest::addColumn<CellValue>("value");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("rows");

    QTest::newRow("text") << "City" << "==" << CellValue(QString("Paris")) << "col[City] == 'Paris'" << 1;
    // The cell really holds this text, so it is quoted. Compare the next row, where a missing cell
    // gives the bare word.
    QTest::newRow("text holding BLANK stays text") << "City" << "==" << CellValue(QString("BLANK"))
                                                   << "col[City] == 'BLANK'" << 1;
    QTest::newRow("missing text") << "City" << "==" << CellValue() << "col[City] == BLANK" << 1;
    QTest::newRow("missing number removed") << "Age" << "!=" << CellValue() << "col[Age] != BLANK" << 3;
    // Three rows stay: Ann, the name ending in a backslash and the missing name, which an
    // inequality keeps.
    QTest::newRow("apostrophe") << "First Name" << "!=" << CellValue(QString("O'Brien"))
                                << "col[First Name] != 'O\\'Brien'" << 3;
    QTest::newRow("integer") << "Age" << ">=" << CellValue(int64_t(30)) << "col[Age] >= 30" << 2;
    // A whole number in a float column keeps its ".0". Only the score of 1.0 is below it; the 2.0
    // in the sample is equal and falls out.
    QTest::newRow("whole float") << "Score" << "<" << CellValue(2.0) << "col[Score] < 2.0" << 1;
    // Two rows have a Flag of false, and one of them is the row whose other cells are all missing.
    QTest::newRow("bool") << "Flag" << "==" << CellValue(false) << "col[Flag] == False" << 2;
    QTest::newRow("timestamp") << "Day" << "=="
                               << CellValue(duck::Timestamp{lumivorexcore::timestamp_micros(2021, 3, 4)})
                               << "col[Day] == '2021-03-04 00:00:00'" << 1;
    QTest::newRow("category bare") << "Cat" << "==" << CellValue(QString("a")) << "col[Cat] == a" << 2;
}

void TestDialogPack::quick_filter_condition()
{
    QFETCH(QString, column);
    QFETCH(QString, op);
    QFETCH(CellValue, value);
    QFETCH(QString, expected);
    QFETCH(int, rows);
    // indexOf gives -1 for a name that is not in COLUMNS, and the lookup would then be out of
    // range, so the table may use only those columns.
    const QString dtype = TYPES[COLUMNS.indexOf(column)];
    const QString text = FilterExprText::cell_condition(column, op, value, dtype);
    QCOMPARE(text, expected);
    if (rows >= 0)
        QCOMPARE(kept_rows(text), int64_t(rows));
}

// --- Pick values -------------------------------------------------------------

void TestDialogPack::pick_values_rows_data()
{
    QTest::addColumn<std::vector<CellValue>>("values");
    QTest::addColumn<QStringList>("rows");

    // Sorted as text, 10 would come before 2. The values have to be sorted before they are turned
    // into row texts.
    QTest::newRow("numbers by value") << std::vector<CellValue>{int64_t(10), int64_t(2), int64_t(1)}
                                      << QStringList{"Select All", "1", "2", "10"};
    // Missing values are not merged: two in the input make two rows. Capital B comes before small
    // b, so the order of texts is case-sensitive.
    QTest::newRow("blanks on top") << std::vector<CellValue>{QString("b"), CellValue(), QString("B"), CellValue()}
                                   << QStringList{"Select All", "Blank", "Blank", "B", "b"};
    // NaN is a float value in C++ but counts as missing here, so it is shown as Blank on top and
    // cannot upset the sorting with comparisons that are never true.
    QTest::newRow("nan is blank") << std::vector<CellValue>{2.5, std::nan(""), 1.0}
                                  << QStringList{"Select All", "Blank", "1.0", "2.5"};
    // The fraction is shown only where there is one: 500 microseconds become .000500, while the
    // whole second has no decimals.
    QTest::newRow("timestamps") << std::vector<CellValue>{duck::Timestamp{lumivorexcore::timestamp_micros(2021, 3, 4, 17, 5)},
                                                          duck::Timestamp{lumivorexcore::timestamp_micros(2020, 1, 1, 0, 0, 0, 500)}}
                                << QStringList{"Select All", "2020-01-01 00:00:00.000500", "2021-03-04 17:05:00"};
    // No values is not an error: the list keeps its "Select All" row and no notice appears.
    QTest::newRow("empty") << std::vector<CellValue>{} << QStringList{"Select All"};
}

void TestDialogPack::pick_values_rows()
{
    QFETCH(std::vector<CellValue>, values);
    QFETCH(QStringList, rows);
    BenchFixture f;
    NoticeSeam seam;
    FixedProvider provider;
    provider.values = values;
    PickValueDialog dialog(f.win.get(), f.state.get(), provider.fn(), "Col");
    // The values are fetched while the dialog is being built, so the list is complete before it is
    // first shown.
    QCOMPARE(provider.calls, 1);
    QCOMPARE(row_texts(dialog.ui->listWidget), rows);
    // The title counts what the provider gave, missing values included and "Select All" not.
    QCOMPARE(dialog.windowTitle(), QString("col[Col] (%1 unique values)").arg(values.size()));
    // Row 0 is part of the loop, so "Select All" starts unticked with the same flags as the
    // values. The flags are compared as a whole, so an extra one such as editable or draggable
    // fails.
    for (int i = 0; i < dialog.ui->listWidget->count(); ++i) {
        QListWidgetItem* item = dialog.ui->listWidget->item(i);
        QCOMPARE(item->checkState(), Qt::Unchecked);
        QCOMPARE(item->flags(), Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    }
    QVERIFY(seam.boxes.isEmpty());
}

void TestDialogPack::pick_values_limit_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("notice");
    // The two rows lie on either side of the boundary. Reaching the limit is enough for the
    // notice, because a full answer may have been cut short.
    QTest::newRow("49999") << 49999 << false;
    QTest::newRow("50000") << 50000 << true;
}

void TestDialogPack::pick_values_limit()
{
    QFETCH(int, count);
    QFETCH(bool, notice);
    BenchFixture f;
    NoticeSeam seam;
    FixedProvider provider;
    // Filled downwards from count to 1, so the first and last rows are right only if the whole
    // list was sorted.
    for (int i = count; i > 0; --i)
        provider.values.push_back(int64_t(i));
    PickValueDialog dialog(f.win.get(), f.state.get(), provider.fn(), "Id");
    // One row more than the values, for "Select All"; this also puts the largest value at index
    // count.
    QCOMPARE(dialog.ui->listWidget->count(), count + 1);
    QCOMPARE(dialog.ui->listWidget->item(1)->text(), QString("1"));
    QCOMPARE(dialog.ui->listWidget->item(count)->text(), QString::number(count));
    QCOMPARE(seam.boxes.size(), notice ? 1 : 0);
    if (notice) {
        QCOMPARE(seam.boxes[0].kind, NoticeKind::Error);
        QCOMPARE(seam.boxes[0].text,
                 QString("A system error occurred:\n\nId column has many unique values.\nOnly displaying first 50000."));
    }
}

void TestDialogPack::pick_values_select_all()
{
    BenchFixture f;
    NoticeSeam seam;
    FixedProvider provider;
    provider.values = {QString("x"), QString("y"), QString("z")};
    PickValueDialog dialog(f.win.get(), f.state.get(), provider.fn(), "C");
    QListWidget* list = dialog.ui->listWidget;
    // The clicks below need real row positions, and visualItemRect() gives those only for a list
    // that has been laid out.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Half a row's height from the left edge lands inside the check box, taking the box to be
    // about as wide as the row is high. A click there toggles the row, while a click further right
    // lands on its text.
    const auto check_rect = [list](int row) {
        const QRect r = list->visualItemRect(list->item(row));
        return QPoint(r.left() + r.height() / 2, r.center().y()); // the check box sits at the left
    };
    const auto states = [list] {
        QList<Qt::CheckState> out;
        // Leaves out "Select All", whose own state is compared separately because it can differ
        // from the rows.
        for (int i = 1; i < list->count(); ++i)
            out << list->item(i)->checkState();
        return out;
    };
    using L = QList<Qt::CheckState>;

    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, check_rect(0));
    QCOMPARE(list->item(0)->checkState(), Qt::Checked);
    QCOMPARE(states(), (L{Qt::Checked, Qt::Checked, Qt::Checked}));

    // Rows changed one by one are reset by a click on the "Select All" text.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, check_rect(2));
    QCOMPARE(states(), (L{Qt::Checked, Qt::Unchecked, Qt::Checked}));
    const QRect text_rect = list->visualItemRect(list->item(0));
    // Row 0 is ticked already and stays so. A click on its text therefore does not toggle it but
    // applies its present state to the rows again, which ticks the one just cleared.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(text_rect.right() - 5, text_rect.center().y()));
    QCOMPARE(list->item(0)->checkState(), Qt::Checked);
    QCOMPARE(states(), (L{Qt::Checked, Qt::Checked, Qt::Checked}));

    // A click on the check box does toggle, and the rows follow it down to unticked.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, check_rect(0));
    QCOMPARE(states(), (L{Qt::Unchecked, Qt::Unchecked, Qt::Unchecked}));

    // Ticking every value leaves "Select All" as it was.
    for (int row = 1; row <= 3; ++row)
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, check_rect(row));
    QCOMPARE(states(), (L{Qt::Checked, Qt::Checked, Qt::Checked}));
    // The link runs one way: "Select All" sets the rows, but the rows never set it.
    QCOMPARE(list->item(0)->checkState(), Qt::Unchecked);
}

// --- Sort dialog ---------------------------------------------------------------

void TestDialogPack::sort_dialog_data()
{
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QStringList>("changes"); // "row:column:order"; "-" keeps, "" is the empty item
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<bool>>("asc");

    QTest::newRow("preset") << QStringList{"A", "B"} << QStringList{} << QStringList{"A", "B"}
                            << QList<bool>{true, true};
    QTest::newRow("row 2 descending") << QStringList{"A", "B"} << QStringList{"2:-:Sort Z to A"}
                                      << QStringList{"A", "B"} << QList<bool>{true, false};
    // Row 1 is cleared and row 2 still holds B, so the keys are B and C with no gap where row 1
    // was. Each order moves up with its column: B ascending, C descending.
    QTest::newRow("rows close up") << QStringList{"A", "B"}
                                   << QStringList{"1:Select column:-", "3:C:Sort Z to A"} << QStringList{"B", "C"}
                                   << QList<bool>{true, false};
    // Row 2 alone is used and its order is left empty, so the single key is C, ascending.
    QTest::newRow("empty order is ascending") << QStringList{} << QStringList{"2:C:"} << QStringList{"C"}
                                              << QList<bool>{true};
    // The same column in two rows is kept twice, each time with its own order. Nothing removes
    // duplicates here.
    QTest::newRow("column twice") << QStringList{} << QStringList{"1:D:Sort Z to A", "4:D:Sort A to Z"}
                                  << QStringList{"D", "D"} << QList<bool>{false, true};
    QTest::newRow("nothing chosen") << QStringList{} << QStringList{} << QStringList{} << QList<bool>{};
    // Six columns are selected but the dialog has five rows, so F is left out. The change to row 5
    // checks that the last row is read too.
    QTest::newRow("five keys") << QStringList{"A", "B", "C", "D", "E", "F"} << QStringList{"5:-:Sort Z to A"}
                               << QStringList{"A", "B", "C", "D", "E"}
                               << QList<bool>{true, true, true, true, false};
    // A name that is not in the worksheet leaves its column box on the placeholder, so it gives no
    // key although its order box is preset.
    QTest::newRow("unknown name") << QStringList{"Z"} << QStringList{} << QStringList{} << QList<bool>{};
    // "#6" picks by position, as the text alone would find the placeholder first. A column with
    // the placeholder's name counts as not chosen.
    QTest::newRow("column named like the placeholder") << QStringList{} << QStringList{"1:#6:Sort A to Z"}
                                                       << QStringList{} << QList<bool>{};
}

void TestDialogPack::sort_dialog()
{
    QFETCH(QStringList, selected);
    QFETCH(QStringList, changes);
    QFETCH(QStringList, names);
    QFETCH(QList<bool>, asc);

    BenchFixture f;
    // The last column is named exactly like the placeholder, so that text appears twice in each
    // column box.
    const QStringList columns = {"A", "B", "C", "D", "E", "F", "Select column"};
    SortDialog dialog(f.win.get(), f.state.get(), columns, selected);
    QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
    const QList<QComboBox*> col = {dialog.ui->columnComboBox_1, dialog.ui->columnComboBox_2,
                                   dialog.ui->columnComboBox_3, dialog.ui->columnComboBox_4,
                                   dialog.ui->columnComboBox_5};
    const QList<QComboBox*> ord = {dialog.ui->sortOrderComboBox_1, dialog.ui->sortOrderComboBox_2,
                                   dialog.ui->sortOrderComboBox_3, dialog.ui->sortOrderComboBox_4,
                                   dialog.ui->sortOrderComboBox_5};
    for (int i = 0; i < 5; ++i) {
        // One more than the columns, for the placeholder at index 0. Column i of the worksheet is
        // therefore item i + 1.
        QCOMPARE(col[i]->count(), columns.size() + 1);
        QCOMPARE(col[i]->itemText(0), QString("Select column"));
        const bool preset = i < selected.size();
        // The order is preset by the position in the selection alone, even where the name itself
        // is unknown.
        QCOMPARE(ord[i]->currentText(), preset ? QString("Sort A to Z") : QString());
        if (preset && columns.contains(selected[i]))
            QCOMPARE(col[i]->currentText(), selected[i]);
        else
            QCOMPARE(col[i]->currentIndex(), 0);
    }
    for (const QString& change : changes) {
        // An empty last part is kept by split(), so "2:C:" gives three parts and its empty order
        // selects the empty item. A "-" skips the box altogether.
        const QStringList parts = change.split(':');
        const int row = parts[0].toInt() - 1;
        // The + 1 steps over the placeholder: "#6" selects item 7, which is the last column.
        if (parts[1].startsWith('#'))
            col[row]->setCurrentIndex(parts[1].mid(1).toInt() + 1);
        else if (parts[1] != "-")
            col[row]->setCurrentText(parts[1]);
        if (parts[2] != "-")
            ord[row]->setCurrentText(parts[2]);
    }
    dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.arr_selected_col_name, names);
    QCOMPARE(dialog.arr_asc, asc);
}

// The results are written on OK only. After Cancel the names are still the ones passed in, without
// the C chosen meanwhile, and the orders were never filled.
void TestDialogPack::sort_dialog_cancel()
{
    BenchFixture f;
    SortDialog dialog(f.win.get(), f.state.get(), {"A", "B", "C"}, {"A", "B"});
    dialog.ui->columnComboBox_3->setCurrentText("C");
    dialog.ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(dialog.arr_selected_col_name, (QStringList{"A", "B"}));
    QVERIFY(dialog.arr_asc.isEmpty());
}

// --- Activity log ----------------------------------------------------------------

void TestDialogPack::activity_log_data()
{
    // how names the way the dialog is closed. Ok and Save give the same result code, so
    // save_clicked is the only thing that tells a caller which of them it was.
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("saved");
    QTest::newRow("ok") << "ok" << int(QDialog::Accepted) << false;
    QTest::newRow("save") << "save" << int(QDialog::Accepted) << true;
    QTest::newRow("escape") << "escape" << int(QDialog::Rejected) << false;
}

void TestDialogPack::activity_log()
{
    QFETCH(QString, how);
    QFETCH(int, result);
    QFETCH(bool, saved);
    BenchFixture f;
    // Holds HTML tags, an ampersand and Markdown stars. It comes back unchanged only if the log is
    // set as plain text.
    const QString log = "<b>step</b> & *done*\n2 rows";
    ActivityLogDialog dialog(f.win.get(), f.state.get(), log);
    QCOMPARE(dialog.windowTitle(), QString("Activity Log"));
    QCOMPARE(dialog.ui->activityLogsTextEdit->toPlainText(), log);
    QVERIFY(dialog.ui->activityLogsTextEdit->isReadOnly());
    QCOMPARE(dialog.ui->activityLogsTextEdit->font().family(), QString("Courier New"));
    // Measured against a fresh QTextEdit because the default size depends on the platform, so a
    // fixed number would fail on some machines.
    QCOMPARE(dialog.ui->activityLogsTextEdit->font().pointSize(), QTextEdit().font().pointSize() + 1);
    QVERIFY(!dialog.save_clicked);

    int code = -1;
    // exec() blocks until the dialog closes, so the closing action is queued first. A timer of
    // zero fires as soon as the event loop inside exec() runs.
    QTimer::singleShot(0, &dialog, [&] {
        if (how == "ok")
            dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        else if (how == "save")
            dialog.ui->buttonBox->button(QDialogButtonBox::Save)->click();
        else
            QTest::keyClick(&dialog, Qt::Key_Escape);
    });
    code = dialog.exec();
    QCOMPARE(code, result);
    QCOMPARE(dialog.save_clicked, saved);

    // The title is an optional argument. The first dialog shows the default, this one a given
    // title, here with an empty log.
    ActivityLogDialog node_log(f.win.get(), f.state.get(), QString(), "Cloud node Log");
    QCOMPARE(node_log.windowTitle(), QString("Cloud node Log"));
    QCOMPARE(node_log.ui->activityLogsTextEdit->toPlainText(), QString());
}

// Each choice of the combo, in order, and the state it leaves: the comparison
// controls enabled, the step number (-1 for none) and the comparison title.
void TestDialogPack::profiling_comparison_titles_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QList<int>>("choices");
    QTest::addColumn<QList<int>>("step_nos");
    QTest::addColumn<QStringList>("titles");

    const QStringList abc{"a", "b", "c"};
    const QStringList abc_items{"Do not compare", "Step 1) a", "Step 2) b", "Step 3) c"};
    // The step number counts from zero and is the combo index less one: item 1 gives 0. Step 0 has
    // the title "Original data" where the others are named by their number.
    QTest::newRow("first step is the original data")
        << abc << abc_items << QList<int>{1} << QList<int>{0} << QStringList{"Original data"};
    // Item 3 gives number 2 and the title "Step 3". Going back to item 0 has to clear both again,
    // not just disable the controls.
    QTest::newRow("third step, then no comparison")
        << abc << abc_items << QList<int>{3, 0} << QList<int>{2, -1} << QStringList{"Step 3", ""};
    QTest::newRow("steps one after the other")
        << abc << abc_items << QList<int>{2, 1, 3} << QList<int>{1, 0, 2}
        << QStringList{"Step 2", "Original data", "Step 3"};
    // The second item is only a message, but it can be chosen. It must behave like no comparison,
    // so an index above zero is not enough to mean a step.
    QTest::newRow("no steps")
        << QStringList{} << QStringList{"Do not compare", "No steps to compare with.."} << QList<int>{1, 0}
        << QList<int>{-1, -1} << QStringList{"", ""};
    QTest::newRow("number names in their text form")
        << QStringList{"7", "3.5"} << QStringList{"Do not compare", "Step 1) 7", "Step 2) 3.5"} << QList<int>{2}
        << QList<int>{1} << QStringList{"Step 2"};
}

void TestDialogPack::profiling_comparison_titles()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, items);
    QFETCH(QList<int>, choices);
    QFETCH(QList<int>, step_nos);
    QFETCH(QStringList, titles);

    BenchFixture f;
    ProfilingDialog dialog(f.win.get(), f.state.get(), "sales", steps);
    QCOMPARE(dialog.ui->operation_label->text(), QString("Create an advanced profile for sales"));
    QCOMPARE(dialog.ui->title_edit->text(), QString("sales"));
    QStringList shown;
    for (int i = 0; i < dialog.ui->compare_to_combo->count(); ++i)
        shown << dialog.ui->compare_to_combo->itemText(i);
    QCOMPARE(shown, items);
    // Built with no comparison.
    QCOMPARE(dialog.ui->compare_to_combo->currentIndex(), 0);
    QVERIFY(!dialog.ui->comparison_title_label->isEnabled());
    QVERIFY(!dialog.ui->comparison_title_edit->isEnabled());
    // Absence is an empty optional and not a number, because 0 is a real step.
    QVERIFY(!dialog.compare_with_step_no.has_value());

    // The same dialog goes through the choices one after the other, so each starts from the state
    // the previous one left, and anything not reset shows up.
    for (int i = 0; i < choices.size(); ++i) {
        dialog.ui->compare_to_combo->setCurrentIndex(choices[i]);
        const bool is_step = step_nos[i] >= 0;
        QCOMPARE(dialog.ui->comparison_title_label->isEnabled(), is_step);
        QCOMPARE(dialog.ui->comparison_title_edit->isEnabled(), is_step);
        // The table uses -1 for an empty optional, which no real step number can be.
        QCOMPARE(dialog.compare_with_step_no.value_or(-1), step_nos[i]);
        QCOMPARE(dialog.ui->comparison_title_edit->text(), titles[i]);
    }
}

void TestDialogPack::profiling_typed_title_lives_while_the_item_stays()
{
    BenchFixture f;
    ProfilingDialog dialog(f.win.get(), f.state.get(), "sales", {"a", "b"});
    dialog.ui->compare_to_combo->setCurrentIndex(2);
    dialog.ui->comparison_title_edit->setText("after the filter");
    dialog.ui->title_edit->setText("my profile");
    // Qt sends no index change when the index stays the same, so the title is not written again
    // and the typed text survives.
    dialog.ui->compare_to_combo->setCurrentIndex(2); // the same item: no change
    QCOMPARE(dialog.ui->comparison_title_edit->text(), QString("after the filter"));
    dialog.ui->compare_to_combo->setCurrentIndex(1);
    // A different item does replace the typed comparison title. The main title belongs to no item
    // and is left as typed.
    QCOMPARE(dialog.ui->comparison_title_edit->text(), QString("Original data"));
    QCOMPARE(dialog.ui->title_edit->text(), QString("my profile"));
    // Ok accepts with the fields as they stand.
    dialog.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(dialog.compare_with_step_no.value_or(-1), 0);
}


// --- Code export ------------------------------------------------------------

void TestDialogPack::code_export_form()
{
    QDialog root;
    Ui_CodeExportDialog form;
    form.setupUi(&root);
    QCOMPARE(root.objectName(), QString("CodeExportDialog"));
    QCOMPARE(root.windowTitle(), QString("Code Export"));
    QCOMPARE(root.size(), QSize(546, 512));
    // The checked boxes are collected and compared as one list, so an extra tick fails as well as
    // a missing one. The result has one from each group: a platform and a kind of template.
    QList<QCheckBox*> checked;
    for (QCheckBox* box : {form.pandasCheckBox, form.daskCheckBox, form.rapidsCheckBox, form.rapidsMultiCheckBox,
                           form.sparkCheckBox, form.jupyterCheckBox, form.pythonLibCheckBox, form.airflowCheckBox})
        if (box->isChecked())
            checked << box;
    QCOMPARE(checked, (QList<QCheckBox*>{form.pandasCheckBox, form.jupyterCheckBox}));
    QVERIFY(form.view_exported_code_check->isChecked());
    // Files that hold connections or credentials are written only on request.
    QVERIFY(!form.save_conn_to_file_check->isChecked());
    QVERIFY(!form.save_cloud_credentials_check->isChecked());
    QCOMPARE(form.save_conn_to_file_check->text(), QString("Save data connections in separate file(s)"));
    QCOMPARE(form.save_cloud_credentials_check->text(), QString("Include cloud credentials in exported code"));
    QCOMPARE(form.rapidsMultiCheckBox->text(), QString("RAPIDS+DASK (multi-GPU)"));
    // The platforms are known by their logos alone.
    for (QPushButton* b : {form.pandasPushButton, form.daskPushButton, form.rapidsPushButton, form.sparkPushButton}) {
        QCOMPARE(b->text(), QString());
        QVERIFY2(!b->icon().isNull(), qPrintable(b->objectName()));
    }
    QCOMPARE(form.pythonLibPushButton->text(), QString("  Python Library "));
    QCOMPARE(form.airflowPushButton->text(), QString("  Airflow "));
    const QString tip = "One self-sufficient Python Library will be created for each data platform";
    QCOMPARE(form.airflowPushButton->toolTip(), tip);
    QCOMPARE(form.pythonLibPushButton->toolTip(), tip);
    QCOMPARE(form.jupyterPushButton->toolTip(), QString());
    QCOMPARE(form.export_name_edit->text(), QString());
    QCOMPARE(form.gridLayout_2->itemAtPosition(2, 0)->alignment(), Qt::AlignHCenter);
    QCOMPARE(form.gridLayout_2->itemAtPosition(3, 0)->alignment(), Qt::Alignment());
    QCOMPARE(form.gridLayout_2->itemAtPosition(6, 1)->widget(), form.rapidsMultiCheckBox);
    QCOMPARE(form.gridLayout_3->itemAtPosition(5, 1)->widget(), form.airflowPushButton);
    QVERIFY(!form.gridLayout_3->itemAtPosition(3, 0));
    QCOMPARE(form.gridLayout->itemAtPosition(1, 0)->widget(), form.export_name_label);
    QCOMPARE(form.pandasPushButton->iconSize(), QSize(130, 40));
    // The button box, then the top frame, are raised to the top of the
    // dialog's stacking order.
    QList<QWidget*> stacked;
    // children() lists siblings in stacking order with the topmost last. The cast drops the
    // layouts, which are children of the dialog as well but have no place in the stack.
    for (QObject* child : root.children())
        if (auto* w = qobject_cast<QWidget*>(child))
            stacked << w;
    QCOMPARE(stacked.mid(stacked.size() - 2), (QList<QWidget*>{form.buttonBox, form.frame_3}));
}

void TestDialogPack::code_export_choices_data()
{
    // clicks holds the object names to press in order, and the prefix "key:" presses one with the
    // space bar. The boxes start as the form sets them, with pandas and Jupyter ticked.
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<QStringList>("engines_chosen");
    QTest::addColumn<QStringList>("templates");
    QTest::newRow("initial") << QStringList{} << QStringList{"PANDAS"} << QStringList{"JUPYTER"};
    QTest::newRow("dask box") << QStringList{"daskCheckBox"} << QStringList{"DASK"} << QStringList{"JUPYTER"};
    // The box is ticked already, so a plain check box would turn off here. The group must keep one
    // entry, so it stays ticked.
    QTest::newRow("pandas again") << QStringList{"pandasCheckBox"} << QStringList{"PANDAS"} << QStringList{"JUPYTER"};
    QTest::newRow("spark button") << QStringList{"sparkPushButton"} << QStringList{"SPARK"} << QStringList{"JUPYTER"};
    // Choosing by button is not a toggle: the second press leaves the platform chosen.
    QTest::newRow("button twice") << QStringList{"sparkPushButton", "sparkPushButton"} << QStringList{"SPARK"}
                                  << QStringList{"JUPYTER"};
    QTest::newRow("box after button") << QStringList{"rapidsPushButton", "rapidsCheckBox"} << QStringList{"RAPIDS"}
                                      << QStringList{"JUPYTER"};
    QTest::newRow("multi-GPU") << QStringList{"rapidsPushButton", "rapidsMultiCheckBox"}
                               << QStringList{"RAPIDS_MULTI"} << QStringList{"JUPYTER"};
    // Gives two templates although only one box is ticked: the Airflow export includes the Python
    // library.
    QTest::newRow("airflow") << QStringList{"airflowCheckBox"} << QStringList{"PANDAS"}
                             << QStringList{"AIRFLOW", "PYTHON_LIB"};
    QTest::newRow("airflow button") << QStringList{"daskPushButton", "airflowPushButton"} << QStringList{"DASK"}
                                    << QStringList{"AIRFLOW", "PYTHON_LIB"};
    // Moving from Airflow to the library drops AIRFLOW and leaves the library that both have in
    // common.
    QTest::newRow("library") << QStringList{"airflowPushButton", "pythonLibPushButton"} << QStringList{"PANDAS"}
                             << QStringList{"PYTHON_LIB"};
    QTest::newRow("notebook again") << QStringList{"jupyterCheckBox", "jupyterPushButton"} << QStringList{"PANDAS"}
                                    << QStringList{"JUPYTER"};
    // Space on a focused check box would normally toggle it, so pressing it twice shows that the
    // rule holds for the keyboard too.
    QTest::newRow("keyboard") << QStringList{"key:sparkCheckBox", "key:sparkCheckBox", "key:pythonLibCheckBox"}
                              << QStringList{"SPARK"} << QStringList{"PYTHON_LIB"};
}

// Any click in a group, by mouse or keyboard, on a box or its button, leaves
// that entry the only one checked in its group; the other group keeps its
// choice.
void TestDialogPack::code_export_choices()
{
    QFETCH(QStringList, clicks);
    QFETCH(QStringList, engines_chosen);
    QFETCH(QStringList, templates);
    BenchFixture f;
    CodeExportDialog dialog(f.win.get(), f.state.get(), "Sales 2021", "sales_2021");
    QCOMPARE(dialog.windowTitle(), QString("Export Code for Sales 2021"));
    QCOMPARE(dialog.ui->export_name_edit->text(), QString("sales_2021"));
    dialog.show();
    for (const QString& click : clicks) {
        const bool key = click.startsWith("key:");
        // QAbstractButton is the common base of the check boxes and the push buttons, so one
        // lookup serves both.
        auto* button = dialog.findChild<QAbstractButton*>(key ? click.mid(4) : click);
        QVERIFY2(button, qPrintable(click));
        if (key) {
            button->setFocus();
            QTest::keyClick(button, Qt::Key_Space);
        } else {
            QTest::mouseClick(button, Qt::LeftButton);
        }
        // Counted after each click rather than at the end, so a state with none or two ticked on
        // the way fails as well.
        int platforms = 0, kinds = 0;
        for (QCheckBox* box : {dialog.ui->pandasCheckBox, dialog.ui->daskCheckBox, dialog.ui->rapidsCheckBox,
                               dialog.ui->rapidsMultiCheckBox, dialog.ui->sparkCheckBox})
            platforms += box->isChecked();
        for (QCheckBox* box : {dialog.ui->jupyterCheckBox, dialog.ui->pythonLibCheckBox, dialog.ui->airflowCheckBox})
            kinds += box->isChecked();
        QCOMPARE(platforms, 1);
        QCOMPARE(kinds, 1);
    }
    QStringList engines;
    for (const lumivorexcore::LVXEng e : dialog.engine_list())
        engines << lumivorexcore::enum_name(e);
    QCOMPARE(engines, engines_chosen);
    QCOMPARE(dialog.template_list(), templates);
    // The headings are a point larger than the dialog's text, in normal weight.
    for (QLabel* heading : {dialog.ui->data_platform_label, dialog.ui->code_template_label}) {
        QVERIFY(heading->font().pointSizeF() > dialog.font().pointSizeF());
        QCOMPARE(heading->font().weight(), int(QFont::Normal));
    }
    // Names are matched exactly: "pandas" in small letters and the unknown "NOTEBOOK" are refused
    // with an exception and not ignored.
    QVERIFY_EXCEPTION_THROWN(dialog._handle_data_engine_selection("pandas"), lumivorexcore::LVXException);
    QVERIFY_EXCEPTION_THROWN(dialog._handle_data_template_selection("NOTEBOOK"), lumivorexcore::LVXException);
}

void TestDialogPack::code_export_names_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("name");
    QTest::newRow("as given") << "sales" << "sales";
    // Stars are removed, not replaced; the next row shows that this leaves no gap where the star
    // was.
    QTest::newRow("star") << "sales*" << "sales";
    QTest::newRow("inner star") << "sales*2021" << "sales2021";
    // Once the stars are gone nothing is left, so the name falls back just as it does for an
    // emptied box.
    QTest::newRow("only stars") << "**" << "sheet_1";
    QTest::newRow("emptied") << "" << "sheet_1";
    // The dots and slashes each become an underscore: two dots and a slash make three, then x, one
    // more for the second slash, and y. No path separator is left in the name.
    QTest::newRow("path") << "../x/y" << "___x_y";
    QTest::newRow("blank") << "q1 sales" << "q1_sales";
    // A Python module name cannot begin with a digit, so a prefix is put in front.
    QTest::newRow("digit first") << "2021" << "export_2021";
}

// The name becomes a file and module name; nothing left means the
// worksheet's own code name.
void TestDialogPack::code_export_names()
{
    QFETCH(QString, typed);
    QFETCH(QString, name);
    BenchFixture f;
    CodeExportDialog dialog(f.win.get(), f.state.get(), "Sheet 1", "sheet_1");
    dialog.ui->export_name_edit->setText(typed);
    // The argument is the fallback name and is used only when the typed text leaves nothing.
    QCOMPARE(dialog.export_name("sheet_1"), name);
}

void TestDialogPack::code_export_secrets_warning()
{
    BenchFixture f;
    CodeExportDialog dialog(f.win.get(), f.state.get(), "Sheet 1", "sheet_1");
    // isVisible() is true only inside a shown window, so without this the checks for a visible
    // label could not pass.
    dialog.show();
    QVERIFY(!dialog.ui->secrets_warning_label->isVisible());
    QTest::mouseClick(dialog.ui->save_cloud_credentials_check, Qt::LeftButton);
    QVERIFY(dialog.ui->secrets_warning_label->isVisible());
    // Cleared before the other box is tried, so the last check proves that saving connections
    // brings up the warning by itself.
    QTest::mouseClick(dialog.ui->save_cloud_credentials_check, Qt::LeftButton);
    QVERIFY(!dialog.ui->secrets_warning_label->isVisible());
    QTest::mouseClick(dialog.ui->save_conn_to_file_check, Qt::LeftButton);
    QVERIFY(dialog.ui->secrets_warning_label->isVisible());
}

// Supplies main() with a QApplication, which widgets need. The include after it brings in the code
// moc generates for the class, as a Q_OBJECT class defined in a .cpp file has no header for it to
// be built from.
QTEST_MAIN(TestDialogPack)
#include "test_dialog_pack.moc"
