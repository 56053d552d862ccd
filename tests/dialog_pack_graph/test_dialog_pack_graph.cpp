// The graph dialog and its form: kinds, pre-selection, what is shown for each
// kind and mode, and the layers it builds, driven through its widgets.
#include "lumivorex/dialog_pack/GraphDialog.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/ui/Ui_GraphDialog.h"

#include "ComboCheck.h"
#include "FakeMainWin.h"

#include "lumivorexcore/result/Err.h"

#include <QGridLayout>
#include <QPushButton>
#include <QtTest>

using namespace lumivorexcore;

namespace {

// The order matters: the combo boxes must list these names in exactly this sequence, and the type
// lists given to some dialogs match them by position. All five are also needed for the
// pre-selection row that passes more names than there are inputs.
const QStringList COLUMNS = {"age", "income", "region", "weight", "score"};

// Returns every item in index order, so a placeholder at index 0 is part of the result and has to
// appear in the expected list.
QStringList combo_texts(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

// A layer as "name=value" texts, in order.
QStringList flat(const GraphLayer& layer)
{
    // Nothing is trimmed or escaped: the name "alpha " with the value " 0.5" becomes "alpha =
    // 0.5". Keeping order and repeats lets one list comparison catch a missing, moved or doubled
    // entry.
    QStringList out;
    for (const auto& [name, value] : layer)
        out << name + "=" + value;
    return out;
}

// Reads the list in row order, which the tests compare with the order of the layers themselves.
QStringList list_texts(const QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Fills the inputs as a user would and presses Add Layer.
void add_through_button(GraphDialog& dlg, const QString& kind, const QString& x, const QString& y,
                        const QString& s, const QString& c, const QString& features)
{
    // setCurrentText on a non-editable combo box does nothing when no item has that text, so a
    // misspelt kind or column would silently leave the earlier choice in place.
    dlg.ui->graphTypeComboBox->setCurrentText(kind);
    // An empty argument stands for "nothing chosen" and is turned into the placeholder entry.
    // Setting it explicitly also clears whatever an earlier call or a pre-selection left behind.
    dlg.ui->xAxisComboBox->setCurrentText(x.isEmpty() ? dlg.SELECT_COLUMN : x);
    dlg.ui->yAxisComboBox->setCurrentText(y.isEmpty() ? dlg.SELECT_COLUMN : y);
    // Size and colour use the optional placeholder, a different text from the one for x and y.
    // They are set for every kind, even one that hides them, so a test can check that hidden
    // choices stay out of the layer.
    dlg.ui->sizeComboBox->setCurrentText(s.isEmpty() ? dlg.SELECT_COLUMN_OPTIONAL : s);
    dlg.ui->colorComboBox->setCurrentText(c.isEmpty() ? dlg.SELECT_COLUMN_OPTIONAL : c);
    dlg.ui->additionalFeaturesTextEdit->setPlainText(features);
    // The click runs the same path as a user's press, including the error box on a refusal.
    // Calling add_layer() directly would skip the button's connection.
    QTest::mouseClick(dlg.ui->addLayerPushButton, Qt::LeftButton);
}

} // namespace

// Qt Test runs the private slots as test functions: initTestCase() once before the others, and a
// slot with a matching "_data" slot once per row of that table. A new test only needs to be
// declared here, with its table under the same name plus "_data".
class TestDialogPackGraph : public QObject {
    Q_OBJECT

private slots:
    // The graph kinds carry icons, made once the bundle is loaded.
    void initTestCase() { icons_glbl.reset_icons(); }
    void form_cells_data();
    void form_cells();
    void form_defaults();
    void construction();
    void preselection_data();
    void preselection();
    void visibility_data();
    void visibility();
    void tab_order_follows_the_form_data();
    void tab_order_follows_the_form();
    void add_layer_data();
    void add_layer();
    void add_layer_resets_inputs();
    void delete_layer();
    void delete_without_current_row();
    void layer_text_refuses_unknown_type();

private:
    // Shared by all tests. Each GraphDialog is a local variable that is handed the raw pointers
    // held here, so it is destroyed before the window and state it refers to. Changes a test makes
    // to them would be seen by the tests that run later.
    BenchFixture fx;
};

// Rows and columns are zero-based cells of the form's grid. Labels sit in columns 0 and 4 and
// their inputs in columns 2 and 5, so moving a widget in the form means changing its row here too.
void TestDialogPackGraph::form_cells_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::newRow("style label") << "label_8" << 0 << 0;
    QTest::newRow("kind") << "graphTypeComboBox" << 0 << 2;
    QTest::newRow("x label") << "xAxisLabel" << 1 << 0;
    QTest::newRow("x") << "xAxisComboBox" << 1 << 2;
    QTest::newRow("y label") << "yAxisLabel" << 1 << 4;
    QTest::newRow("y") << "yAxisComboBox" << 1 << 5;
    QTest::newRow("size label") << "sizeLabel" << 2 << 0;
    QTest::newRow("size") << "sizeComboBox" << 2 << 2;
    QTest::newRow("colour label") << "colorLabel" << 2 << 4;
    QTest::newRow("colour") << "colorComboBox" << 2 << 5;
}

void TestDialogPackGraph::form_cells()
{
    QFETCH(QString, name);
    QFETCH(int, row);
    QFETCH(int, column);
    // The form is set up on a plain QDialog, so the cells checked are those of the form alone,
    // before any GraphDialog code can touch them.
    QDialog root;
    Ui_GraphDialog ui;
    ui.setupUi(&root);
    // The lookup is by object name and searches all descendants; a renamed widget gives null and
    // fails on the next check.
    QWidget* widget = root.findChild<QWidget*>(name);
    QVERIFY(widget);
    // indexOf() gives -1 for a widget this layout does not manage itself, which catches one that
    // was moved into a nested frame or layout.
    const int index = ui.gridLayout->indexOf(widget);
    QVERIFY(index >= 0);
    // These start values can never match an expected cell or a span of 1, so a position that was
    // not filled in cannot pass as a right one.
    int r = -1, c = -1, rs = 0, cs = 0;
    ui.gridLayout->getItemPosition(index, &r, &c, &rs, &cs);
    QCOMPARE(r, row);
    QCOMPARE(c, column);
    QCOMPARE(rs, 1);
    QCOMPARE(cs, 1);
}

// Pins what the form provides before GraphDialog fills it: the combo boxes are still empty and the
// placeholder is the short one, both of which the construction test finds changed.
void TestDialogPackGraph::form_defaults()
{
    QDialog root;
    Ui_GraphDialog ui;
    ui.setupUi(&root);
    QCOMPARE(root.objectName(), QString("GraphDialog"));
    QCOMPARE(root.windowTitle(), QString("Graph"));
    // The size has to be read before show(). With the SetFixedSize constraint the layout resizes
    // the dialog to its size hint once it is activated, and the form's own numbers would be gone.
    QCOMPARE(root.size(), QSize(439, 709));
    QCOMPARE(ui.gridLayout->sizeConstraint(), QLayout::SetFixedSize);
    QCOMPARE(combo_texts(ui.comboBox_4), QStringList{"Add New"});
    for (QComboBox* combo : {ui.graphTypeComboBox, ui.xAxisComboBox, ui.yAxisComboBox, ui.sizeComboBox,
                             ui.colorComboBox})
        QCOMPARE(combo->count(), 0);
    QCOMPARE(ui.xAxisComboBox->maximumWidth(), 300);
    // QWIDGETSIZE_MAX is Qt's value for "no maximum", so the kind box may grow freely while the x
    // box is capped at 300 pixels.
    QCOMPARE(ui.graphTypeComboBox->maximumWidth(), QWIDGETSIZE_MAX);
    QCOMPARE(ui.additionalFeaturesTextEdit->maximumHeight(), 60);
    // With rich text refused, pasted text loses its formatting and the box holds only plain
    // "feature=value" lines.
    QVERIFY(!ui.additionalFeaturesTextEdit->acceptRichText());
    QCOMPARE(ui.additionalFeaturesTextEdit->placeholderText(), QString("feature=value"));
    QVERIFY(ui.displayLegendCheckBox->isChecked());
    QVERIFY(!ui.displayAdvancedOptions->isChecked());
    QCOMPARE(ui.label_4->text(), QString("Title :"));
    QCOMPARE(ui.label_8->text(), QString("Style: "));
    QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // The button box closes the bare form's root.
    root.show();
    QTest::mouseClick(ui.buttonBox->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    QCOMPARE(root.result(), int(QDialog::Rejected));
}

void TestDialogPackGraph::construction()
{
    // One type name for each entry of COLUMNS, in the same order. Other tests pass an empty list
    // instead, so the dialog also has to open without types.
    GraphDialog dlg(fx.win.get(), fx.state.get(), "sales", COLUMNS, {"int64", "float64", "object", "float64", "int64"},
                    {});
    QCOMPARE(dlg.windowTitle(), QString("Ad-hoc graph for sales"));
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments. The comparisons below have no such comma and do without them.
    QCOMPARE(combo_texts(dlg.ui->graphTypeComboBox),
             (QStringList{"Plot", "Bar", "Horizontal Bar", "Histogram", "Scatter Plot"}));
    QCOMPARE(dlg.ui->graphTypeComboBox->currentText(), QString("Plot"));
    // The placeholder comes before the columns, so each box has six entries for five columns and
    // index 0 means that nothing is chosen.
    QCOMPARE(combo_texts(dlg.ui->xAxisComboBox), QStringList{"Select column"} + COLUMNS);
    QCOMPARE(combo_texts(dlg.ui->yAxisComboBox), QStringList{"Select column"} + COLUMNS);
    QCOMPARE(combo_texts(dlg.ui->sizeComboBox), QStringList{"Select column (optional)"} + COLUMNS);
    QCOMPARE(combo_texts(dlg.ui->colorComboBox), QStringList{"Select column (optional)"} + COLUMNS);
    QCOMPARE(dlg.ui->additionalFeaturesTextEdit->placeholderText(),
             QString("feature=value\nSample feature:\nlinestyle=--\n"));
    QVERIFY(dlg.arr_layer.empty());
    QCOMPARE(dlg.ui->layersListWidget->count(), 0);
    // Every kind reads in full in the list.
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // The names are joined instead of only being tested for emptiness, so that a failure prints
    // the entries concerned. The window must be exposed first, as the check is about how the box
    // really appears on screen.
    QCOMPARE(cut_combo_entries(dlg.ui->graphTypeComboBox).join(" "), QString());
}

void TestDialogPackGraph::tab_order_follows_the_form_data()
{
    QTest::addColumn<bool>("advanced");
    QTest::newRow("plain") << false;
    QTest::newRow("advanced options shown") << true;
}

// Tab goes through the form from top to bottom, left to right in a row, and
// from OK / Cancel at the bottom back to the top; no box holds it (Tab in
// "Additional Features" wrote a tab and went nowhere).
void TestDialogPackGraph::tab_order_follows_the_form()
{
    QFETCH(bool, advanced);
    GraphDialog dlg(fx.win.get(), fx.state.get(), "sales", COLUMNS, {"int64", "float64", "object", "float64", "int64"},
                    {});
    // A scatter plot shows y, size and colour as well as x, so the walk passes through more inputs
    // than with any other kind.
    dlg.ui->graphTypeComboBox->setCurrentText("Scatter Plot");
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // The point is near the widget's top left corner; without it the click would land at the
    // centre.
    if (advanced)
        QTest::mouseClick(dlg.ui->displayAdvancedOptions, Qt::LeftButton, {}, QPoint(5, 5));
    // Confirms that the click took effect before the walk starts, so a missed click is not
    // reported as a wrong tab order.
    QCOMPARE(dlg.ui->resampleFrame->isVisible(), advanced);
    // focusWidget() is null unless a window of the application is active, so activation has to be
    // requested and waited for before the focus is read.
    QApplication::setActiveWindow(&dlg);
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    // Tabbing starts at the top: the widget that has the focus as the
    // dialog opens.
    QWidget* start = QApplication::focusWidget();
    QVERIFY(start);
    // Holds each widget once, in the order Tab reaches it. The loop ends when the focus returns to
    // the first one.
    QList<QWidget*> cycle{start};
    // The limit stops a walk that never comes back to its start: 60 presses onto new widgets leave
    // 61 entries, which the size check below rejects.
    for (int i = 0; i < 60; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        QVERIFY(now);
        if (now == start)
            break;
        // A widget seen before that is not the start means the focus is stuck or caught in a
        // smaller loop, for example in a text box that keeps Tab for itself.
        QVERIFY2(!cycle.contains(now), qPrintable(now->objectName() + " twice"));
        cycle << now;
    }
    // The lower bound matters too: if the first widget kept the focus, the loop would end at once
    // with a single entry.
    QVERIFY(cycle.size() > 5 && cycle.size() < 60);
    // Where each stands in the form: its row (top) and its place in the row.
    auto place = [&dlg](QWidget* w) { return w->mapTo(&dlg, QPoint(0, w->height() / 2)); };
    // Becomes the index of the highest widget in the dialog. The strict comparison keeps the
    // earliest one when several are equally high.
    int top = 0;
    for (int i = 1; i < cycle.size(); ++i)
        if (place(cycle[i]).y() < place(cycle[top]).y())
            top = i;
    // Rotates the ring so that it begins at the top: with three entries and top = 2, the order
    // becomes third, first, second.
    const QList<QWidget*> order = cycle.mid(top) + cycle.mid(0, top);
    QStringList names;
    // The names serve the failure messages and the lookup below. A widget without an object name
    // is given as its class name and a colon, followed by its text if it is a button.
    for (QWidget* w : order)
        names << (w->objectName().isEmpty() ? w->metaObject()->className() + QString(":") +
                                                  (qobject_cast<QAbstractButton*>(w)
                                                       ? qobject_cast<QAbstractButton*>(w)->text()
                                                       : QString())
                                            : w->objectName());
    // Compares neighbours only. The step from the last widget back to the first is left out,
    // because that one has to go up.
    for (int i = 1; i < order.size(); ++i) {
        const QPoint a = place(order[i - 1]), b = place(order[i]);
        // Widgets in one row may differ in height, so their vertical centres are allowed 6 pixels
        // of difference. Centres at 100 and 104 are one row and must go left to right; 100 and 120
        // are two rows and must go downwards.
        const bool same_row = std::abs(a.y() - b.y()) <= 6;
        QVERIFY2(same_row ? a.x() < b.x() : a.y() < b.y(), qPrintable(names.join(" > ")));
    }
    // Holds only if the rotation changed nothing, meaning that the dialog opens with the focus on
    // its topmost tab stop.
    QVERIFY2(order.first() == start, qPrintable(names.join(" > ")));
    QVERIFY2(names.indexOf("displayAdvancedOptions") >= 0, qPrintable(names.join(" > ")));
    // The buttons of a QDialogButtonBox are its children, so the parent identifies the last stop
    // without relying on a button's name or on which of the two comes last on the platform.
    QCOMPARE(order.last()->parentWidget(), static_cast<QWidget*>(dlg.ui->buttonBox));
}

void TestDialogPackGraph::preselection_data()
{
    // Selected names are assigned by position: first to x, then y, size and colour.
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QStringList>("expected"); // x, y, size, colour
    const QString sc = "Select column";
    const QString so = "Select column (optional)";
    QTest::newRow("none") << QStringList{} << QStringList{sc, sc, so, so};
    QTest::newRow("one") << QStringList{"income"} << QStringList{"income", sc, so, so};
    QTest::newRow("two") << QStringList{"income", "age"} << QStringList{"income", "age", so, so};
    QTest::newRow("five, fifth ignored") << QStringList{"score", "age", "weight", "region", "income"}
                                         << QStringList{"score", "age", "weight", "region"};
    // An unknown name leaves its own input at the placeholder and does not shift the rest: "nope"
    // is lost for x, yet "age" still goes to y.
    QTest::newRow("unknown name") << QStringList{"nope", "age", "gone"} << QStringList{sc, "age", so, so};
}

void TestDialogPackGraph::preselection()
{
    QFETCH(QStringList, selected);
    QFETCH(QStringList, expected);
    GraphDialog dlg(fx.win.get(), fx.state.get(), "t", COLUMNS, {}, selected);
    // The kind is still "Plot" here, which hides size and colour, but a hidden combo box keeps its
    // current text and can be read all the same.
    const QStringList got = {dlg.ui->xAxisComboBox->currentText(), dlg.ui->yAxisComboBox->currentText(),
                             dlg.ui->sizeComboBox->currentText(), dlg.ui->colorComboBox->currentText()};
    QCOMPARE(got, expected);
}

void TestDialogPackGraph::visibility_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("advanced");
    QTest::addColumn<bool>("y_shown");
    QTest::addColumn<bool>("size_colour_shown");
    // Builds ten rows, every kind in both modes. Only the histogram lacks y and only the scatter
    // plot has size and colour; the mode must not change either.
    for (bool advanced : {false, true}) {
        const char* mode = advanced ? " advanced" : "";
        QTest::addRow("plot%s", mode) << "Plot" << advanced << true << false;
        QTest::addRow("bar%s", mode) << "Bar" << advanced << true << false;
        QTest::addRow("barh%s", mode) << "Horizontal Bar" << advanced << true << false;
        QTest::addRow("hist%s", mode) << "Histogram" << advanced << false << false;
        QTest::addRow("scatter%s", mode) << "Scatter Plot" << advanced << true << true;
    }
}

void TestDialogPackGraph::visibility()
{
    QFETCH(QString, kind);
    QFETCH(bool, advanced);
    QFETCH(bool, y_shown);
    QFETCH(bool, size_colour_shown);
    // All four inputs are pre-selected so that the later checks can tell a hidden choice from a
    // lost one.
    GraphDialog dlg(fx.win.get(), fx.state.get(), "t", COLUMNS, {}, {"age", "income", "weight", "region"});
    // isVisible() is true only when all parents are shown as well, so without this every check for
    // a visible widget would fail.
    dlg.show();
    // Away and back, so a kind is also reached from another one.
    dlg.ui->graphTypeComboBox->setCurrentText(kind == "Scatter Plot" ? "Histogram" : "Scatter Plot");
    // "Plot" is already current when the dialog opens, and setting it again would signal no
    // change. The detour makes its row exercise the switch as well.
    dlg.ui->graphTypeComboBox->setCurrentText(kind);
    // Taken after the kind is set, since the kind decides which inputs take up room, and before
    // the advanced options open.
    const int plain_height = dlg.height();
    if (advanced)
        QTest::mouseClick(dlg.ui->displayAdvancedOptions, Qt::LeftButton);

    QCOMPARE(dlg.ui->yAxisLabel->isVisible(), y_shown);
    QCOMPARE(dlg.ui->yAxisComboBox->isVisible(), y_shown);
    for (QWidget* w : {static_cast<QWidget*>(dlg.ui->sizeLabel), static_cast<QWidget*>(dlg.ui->sizeComboBox),
                       static_cast<QWidget*>(dlg.ui->colorLabel), static_cast<QWidget*>(dlg.ui->colorComboBox)})
        QCOMPARE(w->isVisible(), size_colour_shown);
    for (QWidget* w : {static_cast<QWidget*>(dlg.ui->xAxisComboBox), static_cast<QWidget*>(dlg.ui->graphTypeComboBox),
                       static_cast<QWidget*>(dlg.ui->label_8), static_cast<QWidget*>(dlg.ui->displayAdvancedOptions)})
        QVERIFY(w->isVisible());
    for (QWidget* w : {static_cast<QWidget*>(dlg.ui->resampleFrame),
                       static_cast<QWidget*>(dlg.ui->additionalFeaturesLabel),
                       static_cast<QWidget*>(dlg.ui->additionalFeaturesTextEdit),
                       static_cast<QWidget*>(dlg.ui->advancedAddLayerButtonsFrame),
                       static_cast<QWidget*>(dlg.ui->deleteLayerPushButton),
                       static_cast<QWidget*>(dlg.ui->layersLabel), static_cast<QWidget*>(dlg.ui->layersListWidget),
                       static_cast<QWidget*>(dlg.ui->titleFrame)})
        QCOMPARE(w->isVisible(), advanced);
    // These stay hidden for every kind and in both modes.
    for (QWidget* w : {static_cast<QWidget*>(dlg.ui->addNewGraphFrame), static_cast<QWidget*>(dlg.ui->applyPushButton),
                       static_cast<QWidget*>(dlg.ui->updateLayerPushButton)})
        QVERIFY(!w->isVisible());
    // Hidden choices keep their items.
    QCOMPARE(dlg.ui->yAxisComboBox->currentText(), QString("income"));
    QCOMPARE(dlg.ui->sizeComboBox->currentText(), QString("weight"));
    QCOMPARE(dlg.ui->colorComboBox->currentText(), QString("region"));
    if (advanced) {
        // The layout fixes the dialog to its size hint, so it grows with the advanced widgets. The
        // second click must bring back exactly the earlier height, with no empty space left
        // behind.
        QVERIFY(dlg.height() > plain_height);
        QTest::mouseClick(dlg.ui->displayAdvancedOptions, Qt::LeftButton);
        QVERIFY(!dlg.ui->layersListWidget->isVisible());
        QCOMPARE(dlg.height(), plain_height);
    }
}

// An empty x, y, s or c leaves that input at its placeholder. The last column is the list entry
// for a layer that is added, or the error message for one that is refused.
void TestDialogPackGraph::add_layer_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("x");
    QTest::addColumn<QString>("y");
    QTest::addColumn<QString>("s");
    QTest::addColumn<QString>("c");
    QTest::addColumn<QString>("features");
    QTest::addColumn<QStringList>("layer"); // empty: refused
    QTest::addColumn<QString>("text_or_error");

    QTest::newRow("hist ignores y") << "Histogram" << "age" << "" << "" << "" << ""
                                    << QStringList{"type=hist", "x=age"} << "Histogram (X: age)";
    // A scatter layer always carries "s" and "c", empty when not chosen, and its text shows the
    // empty ones as "None". The other kinds have no such entries.
    QTest::newRow("scatter without size and colour")
        << "Scatter Plot" << "age" << "income" << "" << "" << ""
        << QStringList{"type=scatter", "x=age", "y=income", "s=", "c="}
        << "Scatter Plot (X: age, Y: income, Size: None, Color: None)";
    QTest::newRow("scatter example")
        << "Scatter Plot" << "age" << "income" << "" << "region" << "alpha=0.5\nmarker='o'"
        << QStringList{"type=scatter", "x=age", "y=income", "s=", "c=region", "alpha=0.5", "marker=o"}
        << "Scatter Plot (X: age, Y: income, Size: None, Color: region, alpha: 0.5, marker: o)";
    QTest::newRow("plot with features") << "Plot" << "age" << "income" << "" << "" << "linestyle=--"
                                        << QStringList{"type=plot", "x=age", "y=income", "linestyle=--"}
                                        << "Plot (X: age, Y: income, linestyle: --)";
    // Size and colour are really selected in the hidden boxes here, and still must not reach the
    // layer.
    QTest::newRow("bar never sizes") << "Bar" << "region" << "income" << "weight" << "score" << ""
                                     << QStringList{"type=bar", "x=region", "y=income"}
                                     << "Bar (X: region, Y: income)";
    QTest::newRow("barh") << "Horizontal Bar" << "income" << "region" << "" << "" << ""
                          << QStringList{"type=barh", "x=income", "y=region"}
                          << "Horizontal Bar (X: income, Y: region)";
    // Both kinds of quote are dropped wherever they stand, not only around the value.
    QTest::newRow("quotes removed everywhere") << "Histogram" << "age" << "" << "" << "" << "label='Total \"sales\"'"
                                               << QStringList{"type=hist", "x=age", "label=Total sales"}
                                               << "Histogram (X: age, label: Total sales)";
    // The line is split at "=" without trimming, giving "alpha " and " 0.5". The text puts ": "
    // between them, hence the blank before the colon and two after it. An empty name or an empty
    // value is accepted.
    QTest::newRow("blanks kept, empty lines skipped")
        << "Histogram" << "age" << "" << "" << "" << "\nalpha = 0.5\n\n=5\nsize=\n"
        << QStringList{"type=hist", "x=age", "alpha = 0.5", "=5", "size="}
        << "Histogram (X: age, alpha :  0.5, : 5, size: )";
    // A layer is an ordered list of pairs and not a map, so a feature named "x" is appended and
    // does not replace the chosen column.
    QTest::newRow("repeated fixed name") << "Histogram" << "age" << "" << "" << "" << "x=other"
                                         << QStringList{"type=hist", "x=age", "x=other"}
                                         << "Histogram (X: age, x: other)";
    QTest::newRow("no x") << "Histogram" << "" << "" << "" << "" << "" << QStringList{}
                          << "Please select a column for X Axis.";
    QTest::newRow("no y") << "Bar" << "age" << "" << "" << "" << "" << QStringList{}
                          << "Please select a column for Y Axis.";
    QTest::newRow("x checked before y") << "Plot" << "" << "" << "" << "" << "" << QStringList{}
                                        << "Please select a column for X Axis.";
    // One bad line refuses the whole layer, including the valid "ok=1" before it. Only the first
    // bad line is reported: "color" is wrong too but is not named.
    QTest::newRow("two equals signs") << "Plot" << "age" << "income" << "" << "" << "ok=1\na=b=c\ncolor"
                                      << QStringList{}
                                      << "Please use feature_name=some_value format\nfor the below feature.\na=b=c";
    QTest::newRow("no equals sign") << "Plot" << "age" << "income" << "" << "" << "color" << QStringList{}
                                    << "Please use feature_name=some_value format\nfor the below feature.\ncolor";
    // A line of blanks is not an empty line: it is not skipped but refused for having no equals
    // sign, and the message repeats its three blanks.
    QTest::newRow("blank line") << "Plot" << "age" << "income" << "" << "" << "   " << QStringList{}
                                << "Please use feature_name=some_value format\nfor the below feature.\n   ";
}

void TestDialogPackGraph::add_layer()
{
    QFETCH(QString, kind);
    QFETCH(QString, x);
    QFETCH(QString, y);
    QFETCH(QString, s);
    QFETCH(QString, c);
    QFETCH(QString, features);
    QFETCH(QStringList, layer);
    QFETCH(QString, text_or_error);
    // Collects the message boxes raised during the test, so that their number, kind and text can
    // be checked afterwards.
    NoticeSeam seam;
    GraphDialog dlg(fx.win.get(), fx.state.get(), "t", COLUMNS, {}, {});
    dlg.show();
    QTest::mouseClick(dlg.ui->displayAdvancedOptions, Qt::LeftButton);
    add_through_button(dlg, kind, x, y, s, c, features);
    // An empty expected layer marks a refusal, which must leave both the stored layers and the
    // visible list untouched and raise exactly one box.
    if (layer.isEmpty()) {
        QVERIFY(dlg.arr_layer.empty());
        QCOMPARE(dlg.ui->layersListWidget->count(), 0);
        QCOMPARE(seam.boxes.size(), 1);
        // Every refusal is the user's error box.
        QCOMPARE(seam.boxes[0].kind, NoticeKind::Error);
        QCOMPARE(seam.boxes[0].title, QStringLiteral("Error"));
        QCOMPARE(seam.boxes[0].text, QStringLiteral("An error occurred:\n\n") + text_or_error);
        // Every input keeps what was typed.
        QCOMPARE(dlg.ui->additionalFeaturesTextEdit->toPlainText(), features);
        QCOMPARE(dlg.ui->xAxisComboBox->currentText(), x.isEmpty() ? dlg.SELECT_COLUMN : x);
        return;
    }
    // The condition inside the message guards the index, because the message may be evaluated even
    // when the check passes and the list is empty.
    QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes[0].text));
    // The cast gives both sides the same type, which QCOMPARE needs.
    QCOMPARE(int(dlg.arr_layer.size()), 1);
    QCOMPARE(flat(dlg.arr_layer[0]), layer);
    QCOMPARE(list_texts(dlg.ui->layersListWidget), QStringList{text_or_error});
}

void TestDialogPackGraph::add_layer_resets_inputs()
{
    NoticeSeam seam;
    GraphDialog dlg(fx.win.get(), fx.state.get(), "t", COLUMNS, {}, {});
    add_through_button(dlg, "Scatter Plot", "age", "income", "weight", "region", "alpha=0.3");
    // The second layer leaves size and colour unset, so its text would show any value carried over
    // from the first.
    add_through_button(dlg, "Scatter Plot", "score", "age", "", "", "");
    QVERIFY(seam.boxes.isEmpty());
    QCOMPARE(int(dlg.arr_layer.size()), 2);
    QCOMPARE(list_texts(dlg.ui->layersListWidget).last(),
             QString("Scatter Plot (X: score, Y: age, Size: None, Color: None)"));
    // After a successful add the columns and features are cleared, but the kind stays, so several
    // layers of one kind can be added in a row.
    QCOMPARE(dlg.ui->xAxisComboBox->currentText(), QString("Select column"));
    QCOMPARE(dlg.ui->yAxisComboBox->currentText(), QString("Select column"));
    QCOMPARE(dlg.ui->sizeComboBox->currentText(), QString("Select column (optional)"));
    QCOMPARE(dlg.ui->colorComboBox->currentText(), QString("Select column (optional)"));
    QVERIFY(dlg.ui->additionalFeaturesTextEdit->toPlainText().isEmpty());
    QCOMPARE(dlg.ui->graphTypeComboBox->currentText(), QString("Scatter Plot"));
    // The caller's add after an accepted dialog with nothing chosen adds nothing.
    dlg.add_layer();
    // With x back at its placeholder the call is refused: the two layers remain and one box
    // appears.
    QCOMPARE(int(dlg.arr_layer.size()), 2);
    QCOMPARE(seam.boxes.size(), 1);
}

void TestDialogPackGraph::delete_layer()
{
    NoticeSeam seam;
    GraphDialog dlg(fx.win.get(), fx.state.get(), "t", COLUMNS, {}, {});
    add_through_button(dlg, "Histogram", "age", "", "", "", "");
    add_through_button(dlg, "Histogram", "income", "", "", "", "");
    add_through_button(dlg, "Histogram", "score", "", "", "", "");
    add_through_button(dlg, "Histogram", "score", "", "", "", "");
    // Row 1 is the "income" layer. The row in the list and the index in arr_layer must stay in
    // step, so both are checked after the deletion.
    dlg.ui->layersListWidget->setCurrentRow(1);
    QTest::mouseClick(dlg.ui->deleteLayerPushButton, Qt::LeftButton);
    QCOMPARE(list_texts(dlg.ui->layersListWidget),
             (QStringList{"Histogram (X: age)", "Histogram (X: score)", "Histogram (X: score)"}));
    QCOMPARE(flat(dlg.arr_layer[1]), (QStringList{"type=hist", "x=score"}));
    // Of two equal layers the second goes; the first stays in its place.
    dlg.ui->layersListWidget->setCurrentRow(2);
    QTest::mouseClick(dlg.ui->deleteLayerPushButton, Qt::LeftButton);
    QCOMPARE(list_texts(dlg.ui->layersListWidget), (QStringList{"Histogram (X: age)", "Histogram (X: score)"}));
    QCOMPARE(int(dlg.arr_layer.size()), 2);
    QVERIFY(seam.boxes.isEmpty());
}

void TestDialogPackGraph::delete_without_current_row()
{
    NoticeSeam seam;
    GraphDialog dlg(fx.win.get(), fx.state.get(), "t", COLUMNS, {}, {});
    add_through_button(dlg, "Histogram", "age", "", "", "", "");
    // Adding an item to a QListWidget does not make it current, so there is a layer in the list
    // but none is selected for deletion.
    QTest::mouseClick(dlg.ui->deleteLayerPushButton, Qt::LeftButton);
    QCOMPARE(int(dlg.arr_layer.size()), 1);
    QCOMPARE(seam.boxes.size(), 1);
    // Only the end of the text is compared, which leaves any introduction before the sentence
    // open.
    QVERIFY(seam.boxes[0].text.endsWith("Please select a layer to delete."));
}

void TestDialogPackGraph::layer_text_refuses_unknown_type()
{
    // The type comes out as the name shown in the kind box, x and y as capitals, and further pairs
    // follow under their own names in the order given.
    QCOMPARE(GraphDialog::layer_text({{"type", "bar"}, {"x", "a"}, {"y", "b"}, {"width", "2"}}),
             QString("Bar (X: a, Y: b, width: 2)"));
    try {
        // A type without a display name must raise an error rather than produce a text. If the
        // call returns, QFAIL reports that and leaves the function.
        GraphDialog::layer_text({{"type", "pie"}, {"x", "a"}});
        QFAIL("no error");
    } catch (const LVXException& e) {
        QCOMPARE(QString::fromUtf8(e.what()), QString("Unknown chart type pie"));
    }
}

// Creates the application object before the test object, so the fixture can build widgets in its
// constructor. The include after it is needed because a class with Q_OBJECT is defined in this
// source file and not in a header.
QTEST_MAIN(TestDialogPackGraph)
#include "test_dialog_pack_graph.moc"
