// The formula builder driven offscreen on a real frame: its form, the function
// tree, the parameter grid and call builder, type warnings, live row tests,
// search, the UDF editor (with the real Python worker and UDF store) and OK.
#include "lumivorex/common_widgets/LVXCodeTextEdit.h"
#include "lumivorex/dialog_pack/FormulaDialog.h"
#include "lumivorex/dialog_pack/FormulaTestRun.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/ui/Ui_FormulaDialog.h"

#include "FakeMainWin.h"

#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/dataprep/DataPrepC.h"
#include "lumivorexcore/dataprep/UdfStore.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QWindow>
#include <QtTest>
#include <limits>

using namespace lumivorexcore;

namespace {

// The order is shared with sample_frame(), whose types and cells follow it by position. "a]b"
// holds a closing bracket and "a" is the start of it, so a column reference that ends at the first
// bracket or matches by prefix picks the wrong column and value.
const QStringList COLUMNS = {"Name", "Qty", "Price", "Flag", "Day", "a]b", "a"};

// Each call builds a new frame. The valid row numbers are 0 to 3, and the tests rely on the
// values: Qty is 3, -4, 7, 0, and the missing cells are Price in row 2 and Name and Day in row 3.
// Changing a cell here changes expected results in many tests.
DataFramePtr sample_frame()
{
    // Turns a day of March 2021 into a cell, with the timestamp counted in microseconds.
    const auto ts = [](int d) { return CellValue(duck::Timestamp{timestamp_micros(2021, 3, d)}); };
    return DataFrame::from_rows(COLUMNS, {"object", "int64", "float64", "bool", "datetime64[ns]", "object", "object"},
                                {
                                    {QString("Ann"), int64_t(3), 2.5, true, ts(4), QString("x"), QString("p")},
                                    {QString("O'Brien"), int64_t(-4), 2.0, false, ts(5), QString("y"), QString("q")},
                                    {QString("a\\b"), int64_t(7), std::monostate{}, true, ts(6), QString("z"),
                                     QString("r")},
                                    {std::monostate{}, int64_t(0), 0.5, false, std::monostate{}, QString("w"),
                                     QString("s")},
                                });
}


// Looks exactly two levels deep, so a category heading is never returned. The comparison is
// case-sensitive and the tree shows names in capitals, so callers pass "ABS", not "abs". The tree
// owns the item: the pointer is good only until the tree is filled again, as after registering or
// deleting a UDF.
QTreeWidgetItem* find_function(FormulaDialog& d, const QString& name)
{
    QTreeWidgetItem* root = d.ui->functionsTreeWidget->invisibleRootItem();
    for (int c = 0; c < root->childCount(); ++c)
        for (int f = 0; f < root->child(c)->childCount(); ++f)
            if (root->child(c)->child(f)->text(0) == name)
                return root->child(c)->child(f);
    return nullptr;
}

// Returns true only if the dialog has reacted to the selection by making this its current
// function, so a test can go straight on to the parameter boxes.
bool select_function(FormulaDialog& d, const QString& name)
{
    QTreeWidgetItem* item = find_function(d, name);
    if (!item)
        return false;
    // Cleared first because selecting an item that is already selected raises no change signal;
    // this way choosing the same function twice counts as a new choice.
    d.ui->functionsTreeWidget->clearSelection();
    item->setSelected(true);
    // There may be no current function, so that is tested before its name is read.
    return d.current_lvx_function && d.current_lvx_function->name == name;
}

// Keeps the order in which the boxes appeared. Comparing the whole list also catches a box too
// many, which a look at the last one would miss.
QStringList box_texts(const NoticeSeam& seam)
{
    QStringList out;
    for (const NoticeRecord& b : seam.boxes)
        out << b.text;
    return out;
}

// Clicks Test Run and waits until its outcome is shown.
bool run_udf(FormulaDialog& d)
{
    // This relies on the click marking the run as started before it returns; otherwise the wait
    // would end at once. While a run is going the same button means Stop, so calling this then
    // would end that run. The wait keeps the event loop turning, so the outcome can reach the
    // label.
    d.ui->runUDFPushButton->click();
    return QTest::qWaitFor([&d]() { return !d.udf_test_run->is_running(); }, 60000);
}

// Clicks Register UDF and waits until the code has run and is stored or
// refused.
bool register_udf(FormulaDialog& d)
{
    // True means only that the run is over, not that the UDF was stored: refused code returns true
    // as well. Callers look at the store, the label or the boxes. An answer to the overwrite
    // question has to be queued with seam->answer() before this call.
    d.ui->registerUDFPushButton->click();
    return QTest::qWaitFor([&d]() { return !d.udf_test_run->is_running(); }, 60000);
}

// Without an anchor the cursor is just placed. With one, the text between anchor and pos is
// selected: pos 19 and anchor 6 select the 13 characters 6 to 18. The anchor has to be set first,
// as KeepAnchor then moves only the other end.
void set_cursor(QTextEdit* edit, int pos, int anchor = -1)
{
    QTextCursor c = edit->textCursor();
    c.setPosition(anchor < 0 ? pos : anchor);
    if (anchor >= 0)
        c.setPosition(pos, QTextCursor::KeepAnchor);
    // textCursor() hands out a copy, so the edit sees the move only once the cursor is set back.
    edit->setTextCursor(c);
}

} // namespace

// Qt Test calls the private slots by name: a slot ending in _data supplies the rows for the slot
// without that ending, and init() and cleanup() run around each row. The bench lives for the whole
// run, while the seam and the dialogs are made anew for each test.
class TestDialogPackFormula : public QObject {
    Q_OBJECT

    std::unique_ptr<BenchFixture> bench;
    // Records each notice box and gives the queued answers, so no real box waits for a click.
    // Because it is new for each test, counts such as boxes.size() start from zero.
    std::unique_ptr<NoticeSeam> seam;

    // The default argument is evaluated at each call, so dialogs do not share a frame. The dialog
    // is built on the bench's window and state, so the bench must outlive it; the tests ensure
    // this by holding dialogs in local variables only.
    std::unique_ptr<FormulaDialog> make_dialog(const DataFramePtr& df = sample_frame())
    {
        return std::make_unique<FormulaDialog>(bench->win.get(), bench->state.get(), df);
    }

private slots:
    void initTestCase()
    {
        bench = std::make_unique<BenchFixture>();
        icons_glbl.reset_icons(); // as the main window does at start
    }
    // The store is emptied before a test and not after it, so UDFs left by a test that failed
    // halfway do not reach the next one. A left-over UDF would show up in the tree and break
    // construction_state(), for one.
    void init()
    {
        for (const QString& name : UdfStore::names())
            UdfStore::remove(name);
        seam = std::make_unique<NoticeSeam>();
    }
    // Dropped here so that two seams never exist together: the assignment in init() builds the new
    // seam before it destroys the one still held.
    void cleanup() { seam.reset(); }
    void cleanupTestCase() { bench.reset(); }

    // Checks the bare form as setupUi() leaves it, before FormulaDialog has changed anything. The
    // categories and function rows seen here are samples from the form; the dialog replaces them,
    // as construction_state() shows.
    void form_as_built()
    {
        // The form's widgets become children of this dialog and ui only points to them, so they
        // live exactly as long as root.
        QDialog root;
        Ui_FormulaDialog ui;
        ui.setupUi(&root);
        QCOMPARE(root.objectName(), QString("FormulaDialog"));
        QCOMPARE(root.windowTitle(), QString("Formula Builder"));
        QCOMPARE(root.size(), QSize(786, 874));
        QStringList top;
        for (int i = 0; i < ui.functionsTreeWidget->topLevelItemCount(); ++i)
            top << ui.functionsTreeWidget->topLevelItem(i)->text(0);
        QCOMPARE(top, (QStringList{"User Defined Functions", "Text", "Statistics Functions", "Recently Used", "ML",
                                   "Math", "Logic Functions", "Date Functions"}));
        // The indexes follow the list above: 1 is Text, 5 is Math and 7 is Date Functions.
        QCOMPARE(ui.functionsTreeWidget->topLevelItem(1)->childCount(), 1);
        QCOMPARE(ui.functionsTreeWidget->topLevelItem(5)->childCount(), 2);
        QCOMPARE(ui.functionsTreeWidget->topLevelItem(5)->child(1)->text(1), QString("Adds Numbers"));
        QVERIFY(!ui.functionsTreeWidget->topLevelItem(7)->icon(0).isNull());
        QCOMPARE(ui.functionsTreeWidget->headerItem()->text(0), QString("Function"));
        QCOMPARE(ui.functionsTreeWidget->headerItem()->text(1), QString("Description"));
        QVERIFY(!ui.testFunctionCheckBox->isChecked() && !ui.testFormulaCheckBox->isChecked());
        QCOMPARE(ui.testFunctionUsingRowLineEdit->text(), QString("0"));
        QCOMPARE(ui.testFormulaUsingRowLineEdit->text(), QString("0"));
        // This sample parameter box belongs to the form only. In a finished dialog the pointer is
        // null and the boxes are in arr_param_combo.
        QCOMPARE(ui.param1ComboBox->currentText(), QString("Select column or type value"));
        QCOMPARE(ui.testUDFLineEdit->text(), QString("udf_my_sine(123)"));
        QCOMPARE(ui.testUDFLineEdit->placeholderText(), QString("i.e. udf_my_sine(123)"));
        QCOMPARE(ui.udfTestResultLabel->text(), QString());
        QCOMPARE(ui.registerUDFPushButton->text(), QString(" Register UDF "));
        QCOMPARE(ui.addUDFPushButton->toolTip(), QString("Add a new User Defined Function by coding in Python"));
        QCOMPARE(ui.testFunctionResultLabel->maximumWidth(), 300);
        QCOMPARE(ui.formulaTextEdit->maximumHeight(), 120);
        // With rich text refused, formatted text pasted into the box arrives as plain characters.
        QVERIFY(!ui.formulaTextEdit->acceptRichText());
        QCOMPARE(ui.formulaTextEdit->toPlainText(), QString());
        // The tree keeps its rows in the order they are inserted.
        QVERIFY(!ui.functionsTreeWidget->isSortingEnabled());
        QCOMPARE(ui.searchLabel->text(), QString("Search :"));
    }

    // Checks what the constructor leaves before the user does anything. init() has emptied the UDF
    // store, so the last category must be empty too.
    void construction_state()
    {
        auto d = make_dialog();
        QStringList top;
        QTreeWidget* tree = d->ui->functionsTreeWidget;
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            top << tree->topLevelItem(i)->text(0);
            QVERIFY(!tree->topLevelItem(i)->isExpanded());
            QVERIFY(!tree->topLevelItem(i)->icon(0).isNull());
        }
        // The order matters below: index 5 is the UDF category, so the loop over 0 to 4 covers
        // exactly the built-in ones.
        QCOMPARE(top, (QStringList{"MATH", "TEXT", "STATISTICS", "DATE TIME", "LOGIC", "USER DEFINED (UDF)"}));
        QCOMPARE(tree->topLevelItem(5)->childCount(), 0);
        int functions = 0;
        for (int i = 0; i < 5; ++i) {
            QVERIFY(tree->topLevelItem(i)->childCount() > 0);
            for (int f = 0; f < tree->topLevelItem(i)->childCount(); ++f, ++functions) {
                const QString name = tree->topLevelItem(i)->child(f)->text(0);
                // Tests find functions by exact text, which works only while the tree shows names
                // in capitals.
                QCOMPARE(name, name.toUpper());
                // A line feed would make a tree row taller than one line, so descriptions must
                // come in folded.
                QVERIFY(!tree->topLevelItem(i)->child(f)->text(1).contains('\n'));
            }
        }
        // The five categories together must show as many functions as the engine lists. A function
        // whose category is not among them would be left out of the tree and make this count too
        // small.
        QCOMPARE(functions, d->dpc->arr_f.size());
        QVERIFY(tree->selectedItems().isEmpty());
        QVERIFY(!d->current_lvx_function);
        // The dialog is never shown here, so isVisible() would be false for every widget.
        // isHidden() tells whether the widget itself was hidden.
        QVERIFY(d->ui->addFunctionGroupBox->isHidden());
        QVERIFY(d->ui->udfGroupBox->isHidden());
        QVERIFY(d->ui->editUDFPushButton->isHidden() && d->ui->deleteUDFPushButton->isHidden());
        QVERIFY(d->ui->testFunctionDetailsFrame->isHidden() && d->ui->testFormulaFrame->isHidden());
        QVERIFY(d->ui->paramErrorLabel->isHidden());
        // A single blank, not an empty text, is the idle value of the result labels; the live
        // tests compare with it again.
        QCOMPARE(d->ui->testFormulaResultLabel->text(), QString(" "));
        QCOMPARE(d->ui->udfTestResultLabel->text(), FormulaDialog::UDF_HELP_TEXT);
        QCOMPARE(d->arr_column, COLUMNS);
        QCOMPARE(d->row_count, int64_t(4));
        QCOMPARE(d->udf_code_text_edit->objectName(), QString("code_text_edit"));
        // The row boxes are only as wide as two digits, measured in the box's own font, so the
        // check holds whatever font the machine uses.
        const int width = QFontMetrics(d->ui->testFunctionUsingRowLineEdit->font()).horizontalAdvance("40");
        QCOMPARE(d->ui->testFunctionUsingRowLineEdit->maximumWidth(), width);
        QCOMPARE(d->ui->testFormulaUsingRowLineEdit->maximumWidth(), width);
        // The constructor removes the form's sample parameter row and clears its pointer, so code
        // must not count on this member after construction.
        QVERIFY(!d->ui->param1ComboBox);
        QVERIFY(seam->boxes.isEmpty());
    }

    // A stored UDF is listed under its category with its docstring's line
    // feeds folded; the details keep them.
    void udf_listed_with_folded_description()
    {
        // Saved before the dialog is made, since the tree is filled during construction. The
        // description is the docstring up to the first :param line, with the indentation taken
        // off, and the int annotation is shown as "Integer".
        UdfStore::save("udf_twice", "def udf_twice(x: int) -> int:\n    \"\"\"\n    Doubles x\n    twice over\n"
                                    "    :param x: the number\n    \"\"\"\n    return 2 * x\n");
        auto d = make_dialog();
        QTreeWidgetItem* udfs = d->cat_udf_tree_item;
        QCOMPARE(udfs->childCount(), 1);
        QCOMPARE(udfs->child(0)->text(0), QString("UDF_TWICE"));
        // The line feed between the two docstring lines has become two blanks.
        QCOMPARE(udfs->child(0)->text(1), QString("Doubles x  twice over"));
        QVERIFY(select_function(*d, "UDF_TWICE"));
        QVERIFY(d->ui->functionDescriptionLabel->text().startsWith("Doubles x\ntwice over  \nReturn Type: Integer"));
        // Only a UDF can be edited or deleted, so the two buttons must appear with it and go again
        // when a built-in function such as ABS is chosen.
        QVERIFY(!d->ui->editUDFPushButton->isHidden() && !d->ui->deleteUDFPushButton->isHidden());
        QVERIFY(select_function(*d, "ABS"));
        QVERIFY(d->ui->editUDFPushButton->isHidden() && d->ui->deleteUDFPushButton->isHidden());
    }

    void details_text_data()
    {
        // The marks in front of a parameter name are read from the left, first a star for
        // repeatable and then an exclamation mark for required. "*!n" loses both and becomes
        // "n[1..n]" without "(optional)". In "!*n" the star does not come first, so only the
        // exclamation mark is taken off and the name shown is "*n".
        QTest::addColumn<QString>("spec");
        QTest::addColumn<QString>("line");
        QTest::newRow("optional") << "n" << "n: (optional) the n (Integer)\n";
        QTest::newRow("required") << "!n" << "n: the n (Integer)\n";
        QTest::newRow("repeatable") << "*n" << "n[1..n]: (optional) the n (Integer)\n";
        QTest::newRow("repeatable required") << "*!n" << "n[1..n]: the n (Integer)\n";
        QTest::newRow("required then star") << "!*n" << "*n: the n (Integer)\n";
    }
    void details_text()
    {
        QFETCH(QString, spec);
        QFETCH(QString, line);
        // One made-up function with a single parameter; the row's spec is the only thing that
        // varies, so a wrong line points to the handling of the marks.
        LVXFunction f{"F", "MATH", "Line one\nline two", "Decimal", "", {{spec, "Integer", "the n"}}};
        QCOMPARE(FormulaDialog::get_function_details(f),
                 "Line one\nline two  \nReturn Type: Decimal\n\nParameters:\n" + line);
        // Without parameters the text ends in "None" with no line feed, while each parameter line
        // ends in one.
        f.arr_param.clear();
        QCOMPARE(FormulaDialog::get_function_details(f), QString("Line one\nline two  \nReturn Type: Decimal\n\n"
                                                                 "Parameters:\nNone"));
    }

    // Follows the parameter grid through three states: a function with fixed parameters, one whose
    // last row can repeat, and a category heading, which has no parameters at all.
    void grid_rows_for_a_function()
    {
        auto d = make_dialog();
        QVERIFY(select_function(*d, "ROUND"));
        QVERIFY(!d->ui->addFunctionGroupBox->isHidden());
        QCOMPARE(d->ui->addFunctionGroupBox->title(), QString("ROUND"));
        QCOMPARE(d->arr_param_combo.size(), 2);
        QCOMPARE(d->arr_param_label[0]->text(), QString("number :"));
        // The hints are placeholders; the boxes start empty.
        QCOMPARE(d->arr_param_combo[0]->currentText(), QString());
        QCOMPARE(d->arr_param_combo[1]->currentText(), QString());
        QCOMPARE(d->arr_param_combo[0]->lineEdit()->placeholderText(), FormulaDialog::SELECT_OR_TYPE);
        QCOMPARE(d->arr_param_combo[1]->lineEdit()->placeholderText(), FormulaDialog::SELECT_OR_TYPE_OPTIONAL);
        QCOMPARE(d->arr_param_combo[1]->objectName(), QString("param_combo_1"));
        int row, col, rs, cs;
        QGridLayout* grid = d->ui->addFunctionGridLayout;
        grid->getItemPosition(grid->indexOf(d->ui->addFunctionButtonFrame), &row, &col, &rs, &cs);
        QCOMPARE(row, 4);
        // A repeatable parameter grows a row when its newest row gets a value.
        QVERIFY(select_function(*d, "CONCAT"));
        QCOMPARE(d->arr_param_combo.size(), 1);
        QCOMPARE(d->arr_param_label[0]->text(), QString("text 1 :"));
        d->arr_param_combo[0]->setCurrentText("N");
        QCOMPARE(d->arr_param_combo.size(), 2);
        // Row 0 is no longer the newest row, so a further change in it must not add another.
        // Without that rule each typed letter would grow the grid.
        d->arr_param_combo[0]->setCurrentText("Na");
        QCOMPARE(d->arr_param_combo.size(), 2);
        QCOMPARE(d->arr_param_label[1]->text(), QString("text 2 :"));
        // The grown row is optional: left empty, it is left out.
        QCOMPARE(d->arr_param_combo[1]->lineEdit()->placeholderText(), FormulaDialog::SELECT_OR_TYPE_OPTIONAL);
        // "Na" is only the beginning of the column "Name", so it is written as quoted text. The
        // second box is empty and is left out, yet the call still counts as complete.
        QCOMPARE(d->build_function(), std::make_tuple(QString("CONCAT('Na')"), true, QString("CONCAT_Na")));
        // The grown row keeps the raw name of the parameter with both marks, although it is
        // treated as optional itself. The marks alone therefore do not tell whether a given row
        // must be filled.
        QCOMPARE(d->arr_param_combo[1]->property("Dynamic_Param_Name").toString(), QString("*!text"));
        grid->getItemPosition(grid->indexOf(d->ui->addFunctionButtonFrame), &row, &col, &rs, &cs);
        QCOMPARE(row, 5);
        // A category heading hides the group and keeps the current function.
        d->ui->functionsTreeWidget->clearSelection();
        // A hidden editor does not mean there is no current function, so code must not take
        // current_lvx_function as a sign that the editor is open.
        d->cat_math_tree_item->setSelected(true);
        QVERIFY(d->ui->addFunctionGroupBox->isHidden());
        QCOMPARE(d->current_lvx_function->name, QString("CONCAT"));
    }

    // Each typed or chosen value is written so that the engine reads back
    // the value meant.
    void value_text_data()
    {
        // Each row gives what the user enters, the formula text it must become, and the value the
        // engine must then find in row 0 of the sample frame.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("read_back");
        QTest::newRow("column") << "Name" << "col[Name]" << "Ann";
        QTest::newRow("column holding ]") << "a]b" << "col[a]b]" << "x";
        QTest::newRow("column that starts another") << "a" << "col[a]" << "p";
        QTest::newRow("integer") << "12" << "12" << "12";
        QTest::newRow("negative decimal") << "-3.5" << "-3.5" << "-3.5";
        QTest::newRow("leading point") << ".5" << ".5" << "0.5";
        // The text is kept as typed because the engine reads it as a double negation: minus minus
        // 5 is 5.
        QTest::newRow("double minus") << "--5" << "--5" << "5";
        QTest::newRow("exponent") << "1e3" << "1e3" << "1000.0";
        QTest::newRow("plus sign") << "+5" << "+5" << "5";
        // Digits and points alone do not make a number; what cannot be read as one is quoted as
        // text.
        QTest::newRow("two points") << "1.2.3" << "'1.2.3'" << "1.2.3";
        // The blank belongs to the value, so this is the text " 7" and not the number 7.
        QTest::newRow("leading blank") << " 7" << "' 7'" << " 7";
        // Written with a capital first letter whatever the user typed, since that is how the
        // formula language spells it.
        QTest::newRow("true") << "TRUE" << "True" << "True";
        QTest::newRow("false") << "false" << "False" << "False";
        QTest::newRow("minus true is text") << "-true" << "'-true'" << "-true";
        // An apostrophe would end the literal early, so it gets a backslash. For the same reason a
        // backslash in the text is doubled in the next row.
        QTest::newRow("apostrophe") << "O'Brien" << "'O\\'Brien'" << "O'Brien";
        QTest::newRow("backslash") << "a\\b" << "'a\\\\b'" << "a\\b";
        QTest::newRow("quoted literal") << "'hi'" << "'hi'" << "hi";
        QTest::newRow("double-quoted literal") << "\"hi\"" << "\"hi\"" << "hi";
        // An opening quote without its partner does not make a literal. The whole entry, quote
        // included, is taken as text and the quote is escaped.
        QTest::newRow("unclosed quote") << "'hi" << "'\\'hi'" << "'hi";
        // It begins with a quote and holds a complete literal, but it does not end with a quote,
        // so passing it through as it stands would give a broken formula.
        QTest::newRow("quote then more") << "'a' + 'b" << "'\\'a\\' + \\'b'" << "'a' + 'b";
        // A minus sign with no digits is text, not a number.
        QTest::newRow("lone hyphen") << "-" << "'-'" << "-";
    }
    // Checks the round trip: the written form is compared first and then evaluated by the real
    // engine. The second step catches an escaping rule that looks right but is read differently,
    // for example 'O\'Brien' has to come back as O'Brien.
    void value_text()
    {
        QFETCH(QString, typed);
        QFETCH(QString, written);
        QFETCH(QString, read_back);
        QCOMPARE(FormulaDialog::param_value_text(typed, COLUMNS), written);
        DataPrepC dpc;
        // Row 0 and an empty list of UDF code; column entries therefore read Ann, x and p.
        QCOMPARE(cell_text(dpc.instant_eval(written, sample_frame(), 0, {})), read_back);
    }

    // Integers show alike whether their type is signed or not.
    void unsigned_integers_shown_as_integers()
    {
        auto d = make_dialog();
        for (const int64_t n : {int64_t(0), int64_t(7), int64_t(1234), int64_t(1234567)})
            QCOMPARE(d->get_val_formatted(CellValue(uint64_t(n))), d->get_val_formatted(CellValue(n)));
        // The largest unsigned value, 18446744073709551615, is beyond the signed maximum of
        // 9223372036854775807. A formatter that went through int64_t would show -1, so the
        // expected text is made from the unsigned value.
        QCOMPARE(d->get_val_formatted(CellValue(std::numeric_limits<uint64_t>::max())),
                 d->lvx_number_format_util.format_number(QVariant::fromValue(std::numeric_limits<quint64>::max())));
    }

    // Walks one formula through the ways a call can be added, namely into an empty box, into a
    // mark, at the end and over a selection, while the proposed column name grows alongside. Each
    // step starts from the text the step before left, so the order cannot be changed.
    void call_builder()
    {
        auto d = make_dialog();
        QVERIFY(select_function(*d, "ROUND"));
        d->arr_param_combo[0]->setCurrentText("Price");
        d->arr_param_combo[1]->setCurrentText("1");
        // build_function() gives three things: the call text, whether all required parameters are
        // filled, and a proposed column name made from the function and its values.
        QCOMPARE(d->build_function(), std::make_tuple(QString("ROUND(col[Price], 1)"), true, QString("ROUND_Price_1")));
        // A missing required parameter is marked; an optional one left out.
        d->arr_param_combo[0]->setCurrentText(QString());
        d->arr_param_combo[1]->setCurrentText(QString());
        QCOMPARE(d->build_function(), std::make_tuple(QString("ROUND(___number___)"), false, QString("ROUND")));
        // An incomplete call may still be added. The mark ___number___ holds the place, and the
        // name is made from the one value given, hence ROUND_1.
        d->arr_param_combo[1]->setCurrentText("1");
        d->ui->addFunctionPushButton->click();
        QCOMPARE(d->ui->formulaTextEdit->toPlainText(), QString("ROUND(___number___, 1)"));
        QCOMPARE(d->ui->newColumnNameLineEdit->text(), QString("ROUND_1"));
        QVERIFY(d->ui->addFunctionGroupBox->isHidden());
        // Nested into the mark at the cursor.
        set_cursor(d->ui->formulaTextEdit, 10);
        QVERIFY(select_function(*d, "ABS"));
        d->arr_param_combo[0]->setCurrentText("Qty");
        d->ui->addFunctionPushButton->click();
        QCOMPARE(d->ui->formulaTextEdit->toPlainText(), QString("ROUND(ABS(col[Qty]), 1)"));
        QCOMPARE(d->ui->newColumnNameLineEdit->text(), QString("ROUND_1_ABS_Qty"));
        // At the end: joined; over a selection: replaces it.
        set_cursor(d->ui->formulaTextEdit, d->ui->formulaTextEdit->toPlainText().size());
        QVERIFY(select_function(*d, "UPPER"));
        d->arr_param_combo[0]->setCurrentText("O'Brien");
        d->ui->addFunctionPushButton->click();
        QCOMPARE(d->ui->formulaTextEdit->toPlainText(), QString("ROUND(ABS(col[Qty]), 1) + \nUPPER('O\\'Brien')"));
        // The apostrophe is escaped in the formula but dropped from the column name.
        QCOMPARE(d->ui->newColumnNameLineEdit->text(), QString("ROUND_1_ABS_Qty_UPPER_OBrien"));
        // The selection runs from 6 up to 19, which is the inner call only, so the brackets of
        // ROUND stay balanced after the replacement.
        set_cursor(d->ui->formulaTextEdit, 19, 6); // "ABS(col[Qty])"
        QVERIFY(select_function(*d, "SQRT"));
        d->arr_param_combo[0]->setCurrentText("4");
        d->ui->addFunctionPushButton->click();
        QCOMPARE(d->ui->formulaTextEdit->toPlainText(), QString("ROUND(SQRT(4), 1) + \nUPPER('O\\'Brien')"));
        // The line feed is there for display only; the text handed on to the caller is one line.
        QCOMPARE(d->get_formula_text(), QString("ROUND(SQRT(4), 1) + UPPER('O\\'Brien')"));
        // The grown name is cut to 50 characters.
        QCOMPARE(d->ui->newColumnNameLineEdit->text(), QString("ROUND_1_ABS_Qty_UPPER_OBrien_SQRT_4"));
        QVERIFY(select_function(*d, "UPPER"));
        d->arr_param_combo[0]->setCurrentText(QString(30, 'w'));
        d->ui->addFunctionPushButton->click();
        QCOMPARE(d->ui->newColumnNameLineEdit->text(), QString("ROUND_1_ABS_Qty_UPPER_OBrien_SQRT_4_UPPER_wwwwwwww"));
        // Once the user has edited the name, it stays.
        QTest::keyClick(d->ui->newColumnNameLineEdit, Qt::Key_Backspace);
        QVERIFY(select_function(*d, "ABS"));
        d->arr_param_combo[0]->setCurrentText("Qty");
        d->ui->addFunctionPushButton->click();
        QCOMPARE(d->ui->newColumnNameLineEdit->text(), QString("ROUND_1_ABS_Qty_UPPER_OBrien_SQRT_4_UPPER_wwwwwww"));
        QVERIFY(seam->boxes.isEmpty());
    }

    // A parameter box lists the columns whose type fits; typing into an
    // empty box gives just what was typed; a warning keeps its room, so the
    // boxes below do not move.
    void parameter_boxes()
    {
        // The dialog has to be shown here, as positions are worth comparing only once the layout
        // has been carried out.
        auto d = make_dialog();
        d->show();
        // Room for the whole editor, as on a large screen.
        d->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        d->resize(900, 900);
        QVERIFY(select_function(*d, "ROUND"));
        auto items = [](QComboBox* c) {
            QStringList out;
            for (int i = 0; i < c->count(); ++i)
                out << c->itemText(i);
            return out;
        };
        // The first parameter of ROUND takes integers and decimals, the second only integers, so
        // Price is missing from its list.
        QCOMPARE(items(d->arr_param_combo[0]), (QStringList{"Qty", "Price"}));
        QCOMPARE(items(d->arr_param_combo[1]), QStringList{"Qty"});
        QVERIFY(select_function(*d, "UPPER"));
        // Only the object columns are offered for text; Flag and Day are left out.
        QCOMPARE(items(d->arr_param_combo[0]), (QStringList{"Name", "a]b", "a"}));
        QVERIFY(select_function(*d, "ROUND"));
        // Typed letter by letter to catch a completion or a left-over hint that would add to the
        // entry. A typed column name must be treated just like a chosen one, so "Price" becomes
        // col[Price].
        QTest::keyClicks(d->arr_param_combo[0]->lineEdit(), "Price");
        QTest::keyClicks(d->arr_param_combo[1]->lineEdit(), "1");
        QCOMPARE(d->arr_param_combo[1]->currentText(), QString("1"));
        QCOMPARE(std::get<0>(d->build_function()), QString("ROUND(col[Price], 1)"));
        QVERIFY(d->ui->paramErrorLabel->isHidden());
        // Pending layout work has to finish before a position is measured, or the old geometry
        // would be compared with itself.
        QApplication::processEvents();
        const int y = d->ui->addFunctionButtonFrame->mapTo(d.get(), QPoint(0, 0)).y();
        const int formula_y = d->ui->finalFormulaGroupBox->mapTo(d.get(), QPoint(0, 0)).y();
        // 1.5 is a decimal where an integer is expected, so the warning appears; 2 takes it away
        // again. The boxes below must stay at the same height in both states.
        d->arr_param_combo[1]->setCurrentText("1.5");
        QVERIFY(!d->ui->paramErrorLabel->isHidden());
        QApplication::processEvents();
        QCOMPARE(d->ui->addFunctionButtonFrame->mapTo(d.get(), QPoint(0, 0)).y(), y);
        QCOMPARE(d->ui->finalFormulaGroupBox->mapTo(d.get(), QPoint(0, 0)).y(), formula_y);
        d->arr_param_combo[1]->setCurrentText("2");
        QVERIFY(d->ui->paramErrorLabel->isHidden());
        QApplication::processEvents();
        QCOMPARE(d->ui->finalFormulaGroupBox->mapTo(d.get(), QPoint(0, 0)).y(), formula_y);
        d->hide();
    }

    // The fourth column is the type named in the warning. The rows for ROUND use its second
    // parameter, which takes integers only, and the rows for UPPER its text parameter.
    void type_warnings_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<int>("param");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("provided"); // empty: no warning
        QTest::newRow("int to integer") << "ROUND" << 1 << "12" << "";
        QTest::newRow("blanks around int") << "ROUND" << 1 << " 7 " << "";
        // The way a number is written decides its type: with a point or an exponent it is a
        // decimal, even when its value is whole.
        QTest::newRow("12.0 is decimal") << "ROUND" << 1 << "12.0" << "Decimal";
        QTest::newRow("1e3 is decimal") << "ROUND" << 1 << "1e3" << "Decimal";
        // Twenty digits are more than a signed 64-bit integer can hold, whose maximum has
        // nineteen, so the value counts as a decimal.
        QTest::newRow("huge int is decimal") << "ROUND" << 1 << "12345678901234567891" << "Decimal";
        QTest::newRow("TRUE is boolean") << "ROUND" << 1 << "TRUE" << "Boolean";
        QTest::newRow("word is text") << "ROUND" << 1 << "abc" << "Text";
        // For a column the frame's type may follow in brackets. The bool column further down is
        // named plainly as "Boolean".
        QTest::newRow("float column") << "ROUND" << 1 << "Price" << "Decimal (float64)";
        QTest::newRow("int column") << "ROUND" << 1 << "Qty" << "";
        // A text parameter accepts typed words that look like a truth value or a date, but not a
        // typed number. A column is judged by its real type, so the bool column Flag does raise a
        // warning.
        QTest::newRow("text takes true") << "UPPER" << 0 << "true" << "";
        QTest::newRow("text takes a date") << "UPPER" << 0 << "2021-03-04" << "";
        QTest::newRow("text refuses a number") << "UPPER" << 0 << "12" << "Integer";
        QTest::newRow("bool column to text") << "UPPER" << 0 << "Flag" << "Boolean";
        QTest::newRow("date column to text") << "UPPER" << 0 << "Day" << "Date Time (datetime64[ns])";
    }
    void type_warnings()
    {
        QFETCH(QString, function);
        QFETCH(int, param);
        QFETCH(QString, value);
        QFETCH(QString, provided);
        auto d = make_dialog();
        QVERIFY(select_function(*d, function));
        d->arr_param_combo[param]->setCurrentText(value);
        if (provided.isEmpty()) {
            QVERIFY(d->ui->paramErrorLabel->isHidden());
            return;
        }
        QVERIFY(!d->ui->paramErrorLabel->isHidden());
        // The name and the accepted types are read from the properties of the box itself, so the
        // message is compared with the parameter that was actually changed.
        const QString name = d->arr_param_combo[param]->property("Param_Name").toString();
        const QString types = d->arr_param_combo[param]->property("Param_Type").toString();
        QCOMPARE(d->ui->paramErrorLabel->text(),
                 QString("Potential parameter type error: \n Parameter [%1] expects [%2] data type(s) but was provided "
                         "[%3] \n Function might fail")
                     .arg(name, types, provided));
    }

    // Each change of a value or of the row number evaluates the call again, with no button to
    // press. The row stays as set when another function is chosen, which the last part relies on.
    void live_function_test()
    {
        auto d = make_dialog();
        QVERIFY(select_function(*d, "ABS"));
        d->arr_param_combo[0]->setCurrentText("Qty");
        d->ui->testFunctionCheckBox->click();
        QCOMPARE(d->ui->testFunctionCheckBox->text(), QString("Test using row #"));
        // Each parameter has its own label with the value it has in the tested row. In row 1 that
        // label shows -4 while the result of ABS is 4.
        QVERIFY(!d->ui->testFunctionDetailsFrame->isHidden() && !d->arr_param_test_label[0]->isHidden());
        QCOMPARE(d->ui->testFunctionResultLabel->text(), QString("ABS(col[Qty]) = 3"));
        QCOMPARE(d->arr_param_test_label[0]->text(), QString("3"));
        d->ui->nextRowTestFuncToolButton->click();
        QCOMPARE(d->ui->testFunctionUsingRowLineEdit->text(), QString("1"));
        QCOMPARE(d->ui->testFunctionResultLabel->text(), QString("ABS(col[Qty]) = 4"));
        QCOMPARE(d->arr_param_test_label[0]->text(), QString("-4"));
        // The frame has four rows, so 3 is the last one and Next must stay there, just as Previous
        // stays at 0 below.
        d->ui->testFunctionUsingRowLineEdit->setText("3");
        d->ui->nextRowTestFuncToolButton->click();
        QCOMPARE(d->ui->testFunctionUsingRowLineEdit->text(), QString("3"));
        d->ui->testFunctionUsingRowLineEdit->setText("0");
        d->ui->prevRowTestFuncToolButton->click();
        QCOMPARE(d->ui->testFunctionUsingRowLineEdit->text(), QString("0"));
        // Row problems are shown in the result label, with no error box.
        d->ui->testFunctionUsingRowLineEdit->setText("");
        QCOMPARE(d->ui->testFunctionResultLabel->text(), QString("Enter a row number from 0 to 3"));
        d->ui->testFunctionUsingRowLineEdit->setText("abc");
        QCOMPARE(d->ui->testFunctionResultLabel->text(), QString("'abc' is not a row number. Enter a row number from 0 to 3"));
        QCOMPARE(d->ui->testFunctionUsingRowLineEdit->text(), QString("abc"));
        // There is no number to step from, so the entry is left for the user to correct.
        d->ui->prevRowTestFuncToolButton->click();
        QCOMPARE(d->ui->testFunctionUsingRowLineEdit->text(), QString("abc"));
        // This is a number, so it is evaluated, and the engine's own complaint appears below the
        // call. The parameter label is emptied so that it does not show the value of an earlier
        // row.
        d->ui->testFunctionUsingRowLineEdit->setText("50");
        QVERIFY2(d->ui->testFunctionResultLabel->text().startsWith("ABS(col[Qty]) =\n ")
                     && d->ui->testFunctionResultLabel->text().contains("out of range"),
                 qPrintable(d->ui->testFunctionResultLabel->text()));
        QCOMPARE(d->arr_param_test_label[0]->text(), QString());
        // Previous steps down by one even from outside the frame, from 50 to 49, and does not jump
        // to the last row.
        d->ui->prevRowTestFuncToolButton->click();
        QCOMPARE(d->ui->testFunctionUsingRowLineEdit->text(), QString("49"));
        QVERIFY(seam->boxes.isEmpty());
        // A missing value and a required parameter left unset.
        d->ui->testFunctionUsingRowLineEdit->setText("2");
        QVERIFY(select_function(*d, "ROUND"));
        QCOMPARE(d->ui->testFunctionResultLabel->text(), QString(" "));
        d->arr_param_combo[0]->setCurrentText("Price");
        QCOMPARE(d->ui->testFunctionResultLabel->text(), QString("ROUND(col[Price]) = "));
        d->arr_param_combo[0]->setCurrentText(QString());
        QVERIFY(d->ui->testFunctionResultLabel->text().startsWith("ROUND(___number___) =\n "));
        d->ui->testFunctionCheckBox->click();
        QVERIFY(d->ui->testFunctionDetailsFrame->isHidden() && d->ui->testFunctionResultLabel->isHidden());
        QCOMPARE(d->ui->testFunctionCheckBox->text(), QString("Test"));
    }

    // The same live test for the whole formula, evaluated whenever the text or the row changes.
    // Problems appear in the label only, since a box at each unfinished keystroke would make
    // typing impossible.
    void live_formula_test()
    {
        auto d = make_dialog();
        d->ui->testFormulaCheckBox->click();
        QCOMPARE(d->ui->testFormulaResultLabel->text(), QString(" "));
        // The line feed inside the formula must not end it: 3 in row 0 times 2 gives 6, and -4 in
        // row 1 gives -8.
        d->ui->formulaTextEdit->setPlainText("col[Qty] *\n 2");
        QCOMPARE(d->ui->testFormulaResultLabel->text(), QString(" = 6"));
        d->ui->nextRowTestFormulaToolButton->click();
        QCOMPARE(d->ui->testFormulaResultLabel->text(), QString(" = -8"));
        d->ui->formulaTextEdit->setPlainText("col[Price] +");
        QVERIFY2(d->ui->testFormulaResultLabel->text().startsWith("SyntaxError: "),
                 qPrintable(d->ui->testFormulaResultLabel->text()));
        d->ui->formulaTextEdit->setPlainText("col[Price] / 2");
        // The test is still on row 1, where Price is 2.0, so half of it is 1.
        QCOMPARE(d->ui->testFormulaResultLabel->text(), QString(" = 1"));
        d->ui->testFormulaUsingRowLineEdit->setText("x1");
        QCOMPARE(d->ui->testFormulaResultLabel->text(), QString("'x1' is not a row number. Enter a row number from 0 to 3"));
        // A negative row counts from the end: -1 is row 3, where Price is 0.5, and half of that is
        // 0.25.
        d->ui->testFormulaUsingRowLineEdit->setText("-1");
        QCOMPARE(d->ui->testFormulaResultLabel->text(), QString(" = 0.25"));
        // Blanks and line feeds alone count as no formula, so the label goes back to its idle
        // blank and shows no syntax error.
        d->ui->formulaTextEdit->setPlainText(" \n ");
        QCOMPARE(d->ui->testFormulaResultLabel->text(), QString(" "));
        QVERIFY(seam->boxes.isEmpty());
    }

    void search_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("selected"); // empty: nothing selected
        QTest::newRow("name word") << "round" << "ROUND";
        QTest::newRow("name misspelt") << "rond" << "ROUND";
        QTest::newRow("description word") << "distance" << "ABS";
        QTest::newRow("no match") << "qqqqzz" << "";
    }
    // UPPER is selected beforehand so that each row also shows what becomes of an earlier choice:
    // short input keeps it, a search without a match clears it.
    void search()
    {
        QFETCH(QString, typed);
        QFETCH(QString, selected);
        auto d = make_dialog();
        QVERIFY(select_function(*d, "UPPER"));
        d->ui->searchLineEdit->setText(typed.left(2));
        QCOMPARE(d->ui->functionsTreeWidget->selectedItems().size(), 1); // two letters change nothing
        d->ui->searchLineEdit->setText(typed);
        const QList<QTreeWidgetItem*> items = d->ui->functionsTreeWidget->selectedItems();
        if (selected.isEmpty()) {
            QVERIFY(items.isEmpty());
            return;
        }
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0]->text(0), selected);
        QVERIFY(items[0]->parent()->isExpanded());
        // A hit goes the same way as a click in the tree, so the function also becomes current and
        // its editor opens.
        QCOMPARE(d->current_lvx_function->name, selected);
        QVERIFY(!d->ui->addFunctionGroupBox->isHidden());
    }

    // Scores against a tree of made-up rows: key "abcdefg" (or "abcde").
    void search_thresholds_data()
    {
        // The scores in the notes below agree with twice the shared leading letters divided by
        // both lengths together. "abcde" and "ABX" share 2 letters of 5 + 3, giving 4 / 8 = 0.5;
        // "abcdefg" and "abcdx" share 4 of 7 + 5, giving 8 / 12 = 0.667. Letter case does not
        // count.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("rows"); // "name|description" in the second category
        QTest::addColumn<int>("selected");     // row of the second category, -1: none
        // 0.5 * 1.2 is not above 0.6: the description wins.
        QTest::newRow("name 0.5, description 0.6") << "abcde" << QStringList{"ABX|zz", "QQ|abcxy"} << 1;
        // 0.571 is below 0.6, but 0.571 * 1.2 is above 0.667.
        QTest::newRow("name 0.57, description 0.67") << "abcdefg" << QStringList{"QQ|abcdx", "ABCDXXX|zz"} << 1;
        QTest::newRow("name 0.67 alone") << "abcde" << QStringList{"ABCDXYZ|zz"} << 0;
        // The scores are 4 / 10 = 0.4 and 6 / 14 = 0.43. Even with the factor 1.2 neither comes
        // near 0.6.
        QTest::newRow("both below 0.6") << "abcdefg" << QStringList{"ABX|abx", "QQ|abcxyzw"} << -1;
        // A name that contains the key as a word counts as exact, so the first row wins although
        // the second is the key itself.
        QTest::newRow("first exact name wins") << "abcde" << QStringList{"X ABCDE|zz", "ABCDE|zz"} << 0;
    }
    void search_thresholds()
    {
        QFETCH(QString, key);
        QFETCH(QStringList, rows);
        QFETCH(int, selected);
        auto d = make_dialog();
        QTreeWidget* tree = d->ui->functionsTreeWidget;
        // This deletes the dialog's own category items, so members such as cat_math_tree_item must
        // not be used in the rest of this test.
        tree->clear();
        auto* first = new QTreeWidgetItem(tree, QStringList{"ONE"});
        new QTreeWidgetItem(first, QStringList{"ZZZZ", "zzzz"});
        auto* second = new QTreeWidgetItem(tree, QStringList{"TWO"});
        for (const QString& row : rows)
            new QTreeWidgetItem(second, row.split('|'));
        auto* third = new QTreeWidgetItem(tree, QStringList{"THREE"});
        new QTreeWidgetItem(third, QStringList{"YYYY", "yyyy"});
        // The outer categories are opened and a row is selected first, so that the search has
        // something to collapse and to clear. Otherwise the checks below would hold even if it did
        // nothing.
        first->setExpanded(true);
        third->setExpanded(true);
        first->child(0)->setSelected(true);
        d->ui->searchLineEdit->setText(key);
        const QList<QTreeWidgetItem*> items = tree->selectedItems();
        QVERIFY(!first->isExpanded());
        if (selected < 0) {
            QVERIFY(items.isEmpty());
            QVERIFY(!third->isExpanded());
            return;
        }
        QCOMPARE(items, QList<QTreeWidgetItem*>{second->child(selected)});
        QVERIFY(second->isExpanded());
        QCOMPARE(tree->currentItem(), second->child(selected));
        // An exact name ends the walk before the later categories.
        QCOMPARE(third->isExpanded(), key == QLatin1String("abcde") && rows.first().startsWith("X ABCDE"));
    }

    // Takes one UDF through its whole life: test, register, refused overwrite, refused name, edit
    // and delete. Each part needs the store as the one before left it.
    void udf_editor()
    {
        auto d = make_dialog();
        d->ui->addUDFPushButton->click();
        QVERIFY(!d->ui->udfGroupBox->isHidden());
        // The editor takes the place of the tree, the search and the formula. OK is hidden too, so
        // the dialog cannot be accepted while code is being written.
        QVERIFY(d->ui->functionsTreeWidget->isHidden() && d->ui->okPushButton->isHidden()
                && d->ui->finalFormulaGroupBox->isHidden() && d->ui->searchFrame->isHidden());
        QVERIFY(!d->ui->cancelPushButton->isHidden());
        QCOMPARE(d->udf_code_text_edit->toPlainText(), FormulaDialog::UDF_TEMPLATE);
        d->ui->testUDFLineEdit->setText("udf_my_sine(0)");
        QVERIFY(run_udf(*d));
        QCOMPARE(d->ui->udfTestResultLabel->text(), QString("0.0"));
        d->ui->testUDFLineEdit->setText("");
        QVERIFY(run_udf(*d));
        QCOMPARE(d->ui->udfTestResultLabel->text(), QString("Error: Please enter the name of your udf and the "
                                                            "parameters to test with. \nSuch as: udf_abc(123)"));
        // An assignment has no value to show. The message must blame the test line and not the
        // UDF, whose code is in order.
        d->ui->testUDFLineEdit->setText("x = 1");
        QVERIFY(run_udf(*d));
        QVERIFY(d->ui->udfTestResultLabel->text().startsWith("Error in your test code: \n"));
        QVERIFY(DataPrepC::get_udf_code("udf_my_sine").isEmpty()); // Test Run stores nothing

        // Registering closes the editor and lists the UDF at once in capitals, while the store
        // keeps it under its own name in small letters with the code unchanged.
        QVERIFY(register_udf(*d));
        QCOMPARE(box_texts(*seam), QStringList{"UDF_MY_SINE() has been saved."});
        QCOMPARE(seam->boxes[0].title, QString("UDF Saved"));
        QCOMPARE(DataPrepC::get_udf_code("udf_my_sine"), FormulaDialog::UDF_TEMPLATE);
        QVERIFY(d->ui->udfGroupBox->isHidden() && !d->ui->functionsTreeWidget->isHidden());
        QVERIFY(find_function(*d, "UDF_MY_SINE"));

        // A new UDF under a stored name asks first; No stores nothing.
        d->ui->addUDFPushButton->click();
        d->udf_code_text_edit->setPlainText("def udf_my_sine(x):\n    return 1\n");
        // Queued before the click, because the question comes up while register_udf() is still
        // waiting.
        seam->answer(QMessageBox::No);
        QVERIFY(register_udf(*d));
        QCOMPARE(seam->boxes.last().title, QString("Overwrite UDF?"));
        QCOMPARE(seam->boxes.last().text, QString("UDF_MY_SINE already exists.\nWould you like to overwrite?"));
        QCOMPARE(DataPrepC::get_udf_code("udf_my_sine"), FormulaDialog::UDF_TEMPLATE);
        // After No the editor stays open with the typed code, so nothing the user wrote is lost.
        QVERIFY(!d->ui->udfGroupBox->isHidden());
        // Capital letters are refused.
        d->udf_code_text_edit->setPlainText("def udf_MySine(x):\n    return 1\n");
        QVERIFY(register_udf(*d));
        // The suggestion is the refused name in small letters, so udf_MySine gives udf_mysine.
        QCOMPARE(d->ui->udfTestResultLabel->text(), QString("UDF name must bu all small letters. E.g. udf_mysine"));
        d->ui->ignoreUDFPushButton->click();
        QVERIFY(d->ui->udfGroupBox->isHidden());

        // Edit loads the stored code.
        QVERIFY(select_function(*d, "UDF_MY_SINE"));
        d->ui->editUDFPushButton->click();
        QVERIFY(!d->ui->udfGroupBox->isHidden());
        // The text abandoned with Ignore must not come back: Edit loads what is in the store.
        QCOMPARE(d->udf_code_text_edit->toPlainText(), FormulaDialog::UDF_TEMPLATE);
        d->ui->ignoreUDFPushButton->click();

        // Delete: the UDF leaves the tree, and a formula calling it is refused.
        QVERIFY(select_function(*d, "UDF_MY_SINE"));
        // Deleting shows two boxes, the question and then the confirmation. The count taken here
        // finds the question again after both have appeared.
        const int before = int(seam->boxes.size());
        seam->answer(QMessageBox::Yes);
        d->ui->deleteUDFPushButton->click();
        QCOMPARE(seam->boxes[before].text,
                 QString("Are you sure that you want to delete the below User Defined Function?\nUDF_MY_SINE."));
        QCOMPARE(seam->boxes.last().text, QString("UDF UDF_MY_SINE() has been deleted"));
        QVERIFY(!find_function(*d, "UDF_MY_SINE"));
        // The current function has to be cleared with its tree row, or the dialog could go on
        // building calls to a UDF that no longer exists.
        QVERIFY(!d->current_lvx_function);
        QVERIFY(d->ui->deleteUDFPushButton->isHidden() && d->ui->addFunctionGroupBox->isHidden());
        d->ui->formulaTextEdit->setPlainText("UDF_MY_SINE(col[Qty])");
        // A column name is given so that a missing name cannot be the reason for the refusal.
        d->ui->newColumnNameLineEdit->setText("s");
        d->ui->okPushButton->click();
        // Rejected is also the result of a dialog that has not been closed yet, so this shows only
        // that OK did not accept. The same holds for the later checks of this kind.
        QCOMPARE(d->result(), int(QDialog::Rejected));
        QCOMPARE(seam->boxes.last().text, QString("An error occurred:\n\nThe formula calls UDF_MY_SINE(), which is "
                                                  "not a stored User Defined Function (it may have been deleted)."));
    }

    // Code is validated before anything of it runs; a runtime error marks
    // its line.
    void udf_code_checked_before_it_runs_data()
    {
        // Each code begins with a line that creates a marker file. If anything ran before the
        // checks, the file would exist, even where the mistake comes further down.
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("label_start");
        QTest::addColumn<int>("selected_line"); // -1: nothing selected
        QTest::newRow("two functions") << "open(%1, 'w').close()\ndef udf_a(x):\n    return x\ndef udf_b(x):\n    return x\n"
                                       << "Error: Define exactly one function" << -1;
        QTest::newRow("no udf_ name") << "open(%1, 'w').close()\ndef twice(x):\n    return x\n"
                                      << "Error: The function name must start with udf_" << -1;
        QTest::newRow("syntax error") << "open(%1, 'w').close()\ndef udf_a(x):\n    return x +\n"
                                      << "SyntaxError: " << 3;
    }
    void udf_code_checked_before_it_runs()
    {
        QFETCH(QString, code);
        QFETCH(QString, label_start);
        QFETCH(int, selected_line);
        QTemporaryDir dir;
        const QString marker = dir.filePath("ran");
        const QString text = code.arg("'" + marker + "'");
        auto d = make_dialog();
        d->ui->addUDFPushButton->click();
        d->udf_code_text_edit->setPlainText(text);
        // Test Run and Register must refuse the same code in the same way, so both go through
        // identical checks.
        for (QPushButton* button : {d->ui->runUDFPushButton, d->ui->registerUDFPushButton}) {
            // Takes away the selection left by the first button; without this the second could
            // pass on an old mark.
            d->udf_code_text_edit->moveCursor(QTextCursor::Start);
            button->click();
            QVERIFY(QTest::qWaitFor([&d]() { return !d->udf_test_run->is_running(); }, 60000));
            QVERIFY2(d->ui->udfTestResultLabel->text().startsWith(label_start),
                     qPrintable(d->ui->udfTestResultLabel->text()));
            QVERIFY(!QFile::exists(marker));
            const QTextCursor c = d->udf_code_text_edit->textCursor();
            if (selected_line < 0) {
                QVERIFY(!c.hasSelection());
            } else {
                // Lines are counted from 1 and the list from 0. Only the line itself is selected,
                // without its line break.
                QCOMPARE(c.selectedText(), text.split('\n').value(selected_line - 1));
            }
        }
        QVERIFY(UdfStore::names().isEmpty());
        QVERIFY(!d->ui->udfGroupBox->isHidden());
    }

    void udf_runtime_error_marks_its_line()
    {
        auto d = make_dialog();
        d->ui->addUDFPushButton->click();
        const QString code = "import math\nx = 1 / 0\ndef udf_a(v):\n    return v";
        d->udf_code_text_edit->setPlainText(code);
        QVERIFY(run_udf(*d));
        QVERIFY2(d->ui->udfTestResultLabel->text().startsWith("ZeroDivisionError"),
                 qPrintable(d->ui->udfTestResultLabel->text()));
        QCOMPARE(d->udf_code_text_edit->textCursor().selectedText(), QString("x = 1 / 0"));
        // An error on the last line selects to the end of the text.
        const QString last = "def udf_a(v):\n    return v\nraise ValueError('no')";
        d->udf_code_text_edit->setPlainText(last);
        QVERIFY(run_udf(*d));
        QCOMPARE(d->udf_code_text_edit->textCursor().selectedText(), QString("raise ValueError('no')"));
    }

    // Code that never ends is stopped by the worker's time limit and reported
    // in one line, without the engine's call stack.
    void udf_code_runs_under_the_time_limit()
    {
        // The limit is a setting shared by the whole program, so the old value is kept and put
        // back. Two seconds keep the test short and give the "2 s" in the expected message.
        const int saved = core_conf_glbl().python__call_time_limit_secs();
        core_conf_glbl().set_python__call_time_limit_secs(2);
        auto d = make_dialog();
        d->ui->addUDFPushButton->click();
        // The loop stands outside the function, so neither the definition nor the test call is
        // ever reached. The limit has to cover loading the code as well.
        d->udf_code_text_edit->setPlainText("while True:\n    pass\ndef udf_a(v):\n    return v\n");
        QElapsedTimer timer;
        timer.start();
        QVERIFY(run_udf(*d));
        core_conf_glbl().set_python__call_time_limit_secs(saved);
        QVERIFY(timer.elapsed() < 60000);
        QCOMPARE(d->ui->udfTestResultLabel->text(), QString("Stopped after 2 s: the function did not return"));
        // The worker serves the next test run.
        d->udf_code_text_edit->setPlainText(FormulaDialog::UDF_TEMPLATE);
        d->ui->testUDFLineEdit->setText("udf_my_sine(0)");
        QVERIFY(run_udf(*d));
        QCOMPARE(d->ui->udfTestResultLabel->text(), QString("0.0"));
    }

    // Test Run runs off the GUI thread: the dialog stays responsive with a
    // busy sign, and Stop ends the endless function at once.
    void udf_test_run_can_be_stopped()
    {
        auto d = make_dialog();
        d->ui->addUDFPushButton->click();
        // The button turns into Stop during a run, so its own text is kept to check that it comes
        // back.
        const QString idle_text = d->ui->runUDFPushButton->text();
        // Here the loop is inside the function, so loading succeeds and it is the test call that
        // never returns.
        d->udf_code_text_edit->setPlainText("def udf_spin(v):\n    while True:\n        pass\n");
        d->ui->testUDFLineEdit->setText("udf_spin(1)");
        QElapsedTimer timer;
        timer.start();
        d->ui->runUDFPushButton->click();
        QVERIFY2(timer.elapsed() < 5000, "the click waited for the code");
        QCOMPARE(d->ui->udfTestResultLabel->text(), FormulaTestRun::RUNNING_TEXT);
        QCOMPARE(d->ui->runUDFPushButton->text(), FormulaTestRun::STOP_TEXT);
        QCOMPARE(d->cursor().shape(), Qt::BusyCursor);
        // Waiting this way keeps the event loop turning. The run must still be going afterwards,
        // which shows that it ends through Stop and not by itself.
        QTest::qWait(1500); // events go on meanwhile
        QVERIFY(d->udf_test_run->is_running());
        timer.restart();
        d->ui->runUDFPushButton->click(); // Stop
        QTRY_VERIFY_WITH_TIMEOUT(!d->udf_test_run->is_running(), 10000);
        QVERIFY(timer.elapsed() < 10000);
        // The number of seconds depends on the machine, so only the form of the message is
        // checked. Its ending tells a stop by the user from one by the time limit.
        QVERIFY2(QRegularExpression("^Stopped after \\d+ s at your request$")
                     .match(d->ui->udfTestResultLabel->text())
                     .hasMatch(),
                 qPrintable(d->ui->udfTestResultLabel->text()));
        QCOMPARE(d->ui->runUDFPushButton->text(), idle_text);
        QCOMPARE(d->cursor().shape(), Qt::ArrowCursor);
        // The next run works.
        d->udf_code_text_edit->setPlainText(FormulaDialog::UDF_TEMPLATE);
        d->ui->testUDFLineEdit->setText("udf_my_sine(0)");
        QVERIFY(run_udf(*d));
        QCOMPARE(d->ui->udfTestResultLabel->text(), QString("0.0"));

        // Register runs the code too, off the GUI thread: endless top-level
        // code is stopped the same way and nothing is stored.
        d->udf_code_text_edit->setPlainText("while True:\n    pass\ndef udf_a(v):\n    return v\n");
        d->ui->registerUDFPushButton->click();
        QCOMPARE(d->ui->udfTestResultLabel->text(), FormulaTestRun::RUNNING_TEXT);
        QTest::qWait(500);
        // The run button serves as Stop for a registration too, although another button started
        // it.
        d->ui->runUDFPushButton->click(); // Stop
        QTRY_VERIFY_WITH_TIMEOUT(!d->udf_test_run->is_running(), 10000);
        QVERIFY2(d->ui->udfTestResultLabel->text().startsWith("Stopped after "),
                 qPrintable(d->ui->udfTestResultLabel->text()));
        QVERIFY(UdfStore::names().isEmpty());
        QVERIFY(!d->ui->udfGroupBox->isHidden());
    }

    // A long Python traceback scrolls inside the dialog, which never grows
    // past the screen; the message leads in one line.
    void udf_failure_reads_in_one_line_and_scrolls()
    {
        auto d = make_dialog();
        d->show();
        d->ui->addUDFPushButton->click();
        d->udf_code_text_edit->setPlainText("def udf_long(n):\n    raise ValueError('\\n'.join(map(str, range(n))))\n");
        d->ui->testUDFLineEdit->setText("udf_long(80)");
        QVERIFY(run_udf(*d));
        const QString text = d->ui->udfTestResultLabel->text();
        const QStringList lines = text.split('\n');
        QVERIFY2(lines.size() > 80, qPrintable(text)); // Python's text and traceback are there
        QCOMPARE(lines.value(0), QString("Error in your test code: "));
        QVERIFY2(lines.value(1).startsWith("ValueError: 0"), qPrintable(lines.value(1)));
        QVERIFY2(text.contains("Traceback") && text.contains("line 2, in udf_long"), qPrintable(text));
        QVERIFY(!text.contains(".cpp") && !text.contains("lumivorexcore::"));
        // A scroll area puts its content inside a viewport, so the area itself is two levels above
        // the label.
        auto* scroll = qobject_cast<QScrollArea*>(d->ui->udfTestResultLabel->parentWidget()->parentWidget());
        QVERIFY(scroll);
        QVERIFY(scroll->maximumHeight() <= 240);
        QApplication::processEvents();
        const QRect screen = d->screen()->availableGeometry();
        QVERIFY2(d->height() <= screen.height(), qPrintable(QString::number(d->height())));
    }

    // A formula calling an endless UDF is tested off the GUI thread and can
    // be stopped; a formula without UDFs is tested at once.
    void formula_test_with_an_endless_udf_stops()
    {
        // The UDF has to be in the store before the dialog is made, as the functions are listed at
        // construction.
        DataPrepC::save_udf("udf_spin", "def udf_spin(x):\n    while True:\n        pass\n");
        auto d = make_dialog();
        d->ui->testFormulaCheckBox->click();
        d->ui->formulaTextEdit->setPlainText("UDF_SPIN(col[Qty])");
        QCOMPARE(d->ui->testFormulaResultLabel->text(), FormulaTestRun::RUNNING_TEXT);
        QVERIFY(d->formula_test_run->is_running());
        QTest::qWait(500);
        // The Stop button is not part of the form, so it is found by its text. The dialog is not
        // shown, hence isVisibleTo(), which asks whether the button would be visible if the dialog
        // were; this also passes over buttons in hidden groups.
        QPushButton* stop = nullptr;
        for (QPushButton* b : d->findChildren<QPushButton*>())
            if (b->text() == FormulaTestRun::STOP_TEXT && b->isVisibleTo(d.get()))
                stop = b;
        QVERIFY(stop);
        stop->click();
        QTRY_VERIFY_WITH_TIMEOUT(!d->formula_test_run->is_running(), 10000);
        QVERIFY2(d->ui->testFormulaResultLabel->text().startsWith("Stopped after "),
                 qPrintable(d->ui->testFormulaResultLabel->text()));
        QVERIFY(!stop->isVisibleTo(d.get()));
        // A new formula replaces a running test, whose outcome is dropped.
        d->ui->formulaTextEdit->setPlainText("UDF_SPIN(col[Qty])");
        QVERIFY(d->formula_test_run->is_running());
        // A formula without UDFs is evaluated on the spot, so the old run is already given up and
        // 3 * 2 = 6 is shown when this call returns.
        d->ui->formulaTextEdit->setPlainText("col[Qty] * 2");
        QVERIFY(!d->formula_test_run->is_running());
        QCOMPARE(d->ui->testFormulaResultLabel->text(), QString(" = 6"));
        // Leaves time for a late outcome of the dropped run to arrive. It must not overwrite the
        // newer result.
        QTest::qWait(500);
        QCOMPARE(d->ui->testFormulaResultLabel->text(), QString(" = 6"));
    }

    // A UDF's warning fails the live test that raised it, and only that one.
    void warnings_fail_one_evaluation()
    {
        const QString code = "import warnings\ndef udf_warn(x):\n    warnings.warn('careful')\n    return x * 2\n";
        DataPrepC::save_udf("udf_warn", code);
        auto d = make_dialog();
        d->ui->testFormulaCheckBox->click();
        d->ui->formulaTextEdit->setPlainText("UDF_WARN(col[Qty])");
        QVERIFY(QTest::qWaitFor([&d]() { return !d->formula_test_run->is_running(); }, 60000));
        QVERIFY2(d->ui->testFormulaResultLabel->text().startsWith("UserWarning: "),
                 qPrintable(d->ui->testFormulaResultLabel->text()));
        QVERIFY(d->ui->testFormulaResultLabel->text().contains("careful"));
        // The live test also collects the code of the UDFs that the formula calls, which is what a
        // step needs to run it later.
        QCOMPARE(d->arr_used_udf, QStringList{code});
        // The same call in a step (no warning filter) gives its values.
        const Step step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, StepValue("w")},
                                                {StepParam::FORMULA_EXPRESSION, StepValue("UDF_WARN(col[Qty])")},
                                                {StepParam::UDF_DEF_CODE_LIST, StepValue(QStringList{code})}});
        const DataFramePtr out = d->dpc->run_step(sample_frame(), step);
        QCOMPARE(out->cell_text(1, out->column_index("w")), QString("-8"));
        // A direct evaluation after the failed live test gives 3 * 2 = 6, so treating warnings as
        // errors has not stayed switched on in the engine.
        QCOMPARE(cell_text(d->dpc->instant_eval("UDF_WARN(col[Qty])", sample_frame(), 0, {code})), QString("6"));
    }

    // Follows OK through its questions in turn. The seam is shared by the dialogs made here, so
    // its boxes add up, and the later checks look at the last one.
    void ok_checks()
    {
        auto d = make_dialog();
        d->ui->okPushButton->click();
        QCOMPARE(box_texts(*seam), QStringList{"An error occurred:\n\nThere is no formula to add.\nPlease add "
                                               "functions to build the formula ortype one inside the final formula "
                                               "text box."});
        // An empty box takes the call being built.
        QVERIFY(select_function(*d, "ROUND"));
        d->arr_param_combo[0]->setCurrentText("Price");
        // Emptied with setText(), which does not count as an edit by the user, so the dialog may
        // still write the name it proposes.
        d->ui->newColumnNameLineEdit->setText("");
        d->ui->okPushButton->click();
        QCOMPARE(d->ui->formulaTextEdit->toPlainText(), QString("ROUND(col[Price])"));
        // The proposed name was written, so OK went on to accept.
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(seam->boxes.size(), 1);

        auto e = make_dialog();
        e->ui->formulaTextEdit->setPlainText("ROUND(___number___)");
        e->ui->okPushButton->click();
        QCOMPARE(seam->boxes.last().text, QString("An error occurred:\n\nPlease enter a new column name for the formula."));
        // This name is also an existing column, so two questions could come up. The one about the
        // missing parameter comes first, and No ends OK before the overwrite is asked.
        e->ui->newColumnNameLineEdit->setText("Qty");
        // A missing parameter asks whether to run the formula as it is: No
        // keeps the dialog open as it was.
        seam->answer(QMessageBox::No);
        e->ui->okPushButton->click();
        const NoticeRecord missing = seam->boxes.last();
        QCOMPARE(missing.kind, NoticeKind::Question);
        QCOMPARE(missing.title, QString("Required parameter is missing"));
        QVERIFY(missing.text.startsWith("Looks like a required parameter is missing.Your formula will probably fail."
                                        "\n\nYou can do one of the following to replace the missing parameter(s) "
                                        "shown between ___\n\n1) Manually type a fixed value"));
        QVERIFY(missing.text.endsWith("\n\nWould you like to try running the formula as-is anyways?"));
        QCOMPARE(e->result(), int(QDialog::Rejected));
        QCOMPARE(e->ui->formulaTextEdit->toPlainText(), QString("ROUND(___number___)"));
        // Yes (the default) runs it as it is: a mark inside a text literal is
        // a formula like any other.
        e->ui->formulaTextEdit->setPlainText("col[Name] + '___'");
        e->ui->newColumnNameLineEdit->setText("marked");
        e->ui->okPushButton->click();
        QCOMPARE(seam->boxes.last().title, QString("Required parameter is missing"));
        QCOMPARE(e->result(), int(QDialog::Accepted));
        QCOMPARE(e->get_formula_text(), QString("col[Name] + '___'"));
        e = make_dialog();
        e->ui->newColumnNameLineEdit->setText("Qty");
        e->ui->formulaTextEdit->setPlainText("ROUND(col[Price])");
        seam->answer(QMessageBox::No);
        e->ui->okPushButton->click();
        QCOMPARE(seam->boxes.last().title, QString("Overwrite column"));
        QCOMPARE(seam->boxes.last().text, QString("Qty column already exists. Overwrite with formula result?"));
        QCOMPARE(e->result(), int(QDialog::Rejected));
        // No has changed nothing in the dialog, so a second OK asks the same question again, and
        // Yes then accepts.
        seam->answer(QMessageBox::Yes);
        e->ui->okPushButton->click();
        QCOMPARE(e->result(), int(QDialog::Accepted));
        // A formula that calls no UDF must hand on no UDF code.
        QVERIFY(e->arr_used_udf.isEmpty());
    }

    // The builder is finished by keyboard: Tab leaves the formula box without
    // typing into it, Enter in the name presses OK; the dialog, its frame
    // and its buttons lie on the screen, with the function editor open too.
    void keyboard_finishes_the_formula()
    {
        auto d = make_dialog();
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        const QRect screen = d->screen()->availableGeometry();
        // The second pass opens the function editor, which needs the most height and is the
        // likeliest to push the buttons off the screen.
        for (bool editor : {false, true}) {
            if (editor)
                QVERIFY(select_function(*d, "ROUND"));
            QApplication::processEvents();
            // geometry() leaves out the title bar and borders, so they are added to see whether
            // the whole window fits. Without a native window there are none to add.
            const QMargins frame = d->windowHandle() ? d->windowHandle()->frameMargins() : QMargins();
            const QRect outer = d->geometry().marginsAdded(frame);
            QVERIFY2(screen.contains(outer), qPrintable(QStringLiteral("%1,%2 %3x%4 on %5x%6")
                                                              .arg(outer.x())
                                                              .arg(outer.y())
                                                              .arg(outer.width())
                                                              .arg(outer.height())
                                                              .arg(screen.width())
                                                              .arg(screen.height())));
            for (QWidget* w : {static_cast<QWidget*>(d->ui->okPushButton), static_cast<QWidget*>(d->ui->cancelPushButton),
                               static_cast<QWidget*>(d->ui->addUDFPushButton),
                               static_cast<QWidget*>(d->ui->newColumnNameLineEdit),
                               static_cast<QWidget*>(d->ui->formulaTextEdit)}) {
                const QRect r(w->mapToGlobal(QPoint(0, 0)), w->size());
                // The height is checked as well, because a layout short of room may squeeze a
                // widget until it is still visible but can no longer be read.
                QVERIFY2(w->isVisible() && screen.contains(r) && r.height() >= w->minimumSizeHint().height(),
                         qPrintable(w->objectName()));
            }
        }
        d->ui->formulaTextEdit->setPlainText("ROUND(col[Price])");
        d->ui->formulaTextEdit->setFocus();
        QTest::keyClick(d->ui->formulaTextEdit, Qt::Key_Tab);
        QCOMPARE(d->ui->formulaTextEdit->toPlainText(), QString("ROUND(col[Price])"));
        QVERIFY(!d->ui->formulaTextEdit->hasFocus());
        d->ui->newColumnNameLineEdit->setFocus();
        d->ui->newColumnNameLineEdit->setText("Rounded");
        // ROUND is still open in the editor with its parameter unset. The formula box is not
        // empty, so OK takes its text and ignores the unfinished call.
        QTest::keyClick(d->ui->newColumnNameLineEdit, Qt::Key_Return);
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(d->get_formula_text(), QString("ROUND(col[Price])"));
    }

    // OK checks that the formula can run: a mistake keeps the dialog open with
    // what was typed and its reason, shown as the user's error.
    void ok_refuses_a_formula_that_cannot_run_data()
    {
        // The reason is only a part of the expected message; for most rows it is just the kind of
        // error, as the engine words the rest.
        QTest::addColumn<QString>("formula");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unknown function") << "FOO(col[Price])" << "NameError: There is no function named FOO";
        QTest::newRow("unknown column") << "ABS(col[Prize])" << "Column 'Prize' not found";
        QTest::newRow("syntax") << "col[Price] +" << "SyntaxError: ";
        QTest::newRow("wrong type") << "UPPER(col[Qty])" << "TypeError: ";
        QTest::newRow("too many arguments") << "ABS(col[Qty], 1, 2)" << "TypeError: ";
        // The mean belongs to a whole column, so this fails when the statistics for the text
        // column are prepared, not in a single row.
        QTest::newRow("statistics not computed") << "MEAN(col[Name])" << "TypeError: ";
    }
    void ok_refuses_a_formula_that_cannot_run()
    {
        QFETCH(QString, formula);
        QFETCH(QString, reason);
        auto d = make_dialog();
        d->ui->formulaTextEdit->setPlainText(formula);
        d->ui->newColumnNameLineEdit->setText("x");
        d->ui->okPushButton->click();
        QCOMPARE(d->result(), int(QDialog::Rejected));
        QCOMPARE(d->ui->formulaTextEdit->toPlainText(), formula);
        // Exactly one box: a refusal must not be followed by further questions about the same
        // formula.
        QCOMPARE(seam->boxes.size(), 1);
        QCOMPARE(seam->boxes[0].title, QString("Formula error"));
        const QString text = seam->boxes[0].text;
        QVERIFY2(text.startsWith("An error occurred:\n\nThe formula cannot run:\n") && text.contains(reason),
                 qPrintable(text));
        // Mended, it is accepted.
        d->ui->formulaTextEdit->setPlainText("ABS(col[Qty]) + MEAN(col[Price])");
        d->ui->okPushButton->click();
        QCOMPARE(d->result(), int(QDialog::Accepted));
    }

    void help_url_data()
    {
        // Only file, http and https addresses may be opened. The letter case of the scheme does
        // not matter, and an address without a scheme is refused even if it looks like a path.
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("file") << "file:///tmp/help/ABS.html" << true;
        QTest::newRow("https") << "https://example.org/abs" << true;
        QTest::newRow("http upper case") << "HTTP://example.org/abs" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("ftp") << "ftp://example.org/abs" << false;
        QTest::newRow("no scheme") << "/tmp/help/ABS.html" << false;
        QTest::newRow("command") << "mailto:x@example.org" << false;
    }
    void help_url()
    {
        QFETCH(QString, url);
        QFETCH(bool, opened);
        QCOMPARE(FormulaDialog::is_openable_help_url(QUrl(url)), opened);
        QList<QUrl> asked;
        const auto saved = FormulaDialog::help_url_opener;
        // The opener is shared by all dialogs and is replaced here, so the test starts no browser
        // and can count what would have been opened.
        FormulaDialog::help_url_opener = [&asked](const QUrl& u) {
            asked << u;
            return true;
        };
        auto d = make_dialog();
        QVERIFY(select_function(*d, "ABS"));
        QVERIFY(QUrl(d->current_lvx_function->help_url).isLocalFile());
        // The function's own help is a local file, which would be opened, so the address is
        // replaced to let each row reach the check through a real double click.
        d->current_lvx_function->help_url = url;
        QTest::mouseDClick(d->ui->functionDescriptionLabel, Qt::LeftButton);
        // Put back before the counts are compared, since a failed comparison leaves the function
        // at once. The replacement refers to the local list asked and must not be called after
        // that is gone.
        FormulaDialog::help_url_opener = saved;
        QCOMPARE(asked.size(), opened ? 1 : 0);
        // A refused address must not be dropped silently: the user gets exactly one box.
        QCOMPARE(seam->boxes.size(), opened ? 0 : 1);
    }
};

// Creates the application object and runs the slots of the class. The include after it is needed
// because a class with Q_OBJECT that is defined in a .cpp file gets its generated code only this
// way.
QTEST_MAIN(TestDialogPackFormula)
#include "test_dialog_pack_formula.moc"
