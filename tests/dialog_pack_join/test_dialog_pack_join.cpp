// Join and quick-pivot dialogs driven offscreen with real worksheets' frames.
#include "lumivorex/dialog_pack/JoinDialog.h"
#include "lumivorex/dialog_pack/QuickPivotDialog.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/ui/Ui_QuickPivotDialog.h"
#include "lumivorex/ui/Ui_join_dialog.h"

#include "FakeMainWin.h"

#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QPushButton>
#include <QtTest>

using namespace lumivorexcore;

namespace {

// A frame with the given text columns and no rows.
DataFramePtr frame(const QStringList& cols)
{
    QStringList dtypes;
    for (int i = 0; i < cols.size(); ++i)
        dtypes << "object";
    return DataFrame::from_rows(cols, dtypes, {});
}

struct WsSpec {
    WsSpec(const QString& name, const QStringList& df_cols, const std::optional<QStringList>& orig_cols = {},
           int step_count = 1, bool exported = false)
        : name(name), df_cols(df_cols), orig_cols(orig_cols), step_count(step_count), exported(exported)
    {
    }
    QString name;
    QStringList df_cols;               // current frame
    std::optional<QStringList> orig_cols; // original frame, none when absent
    int step_count = 1;
    bool exported = false;
    bool on_node = false;
    bool no_ws = false;
};

std::shared_ptr<WorksheetManager> make_wsm(const WsSpec& spec)
{
    CloudNodePtr node;
    if (spec.on_node)
        node = std::make_shared<LocalTestCloudNode>();
    auto wsm = std::make_shared<WorksheetManager>(node);
    wsm->set_tab_name(spec.name);
    if (spec.no_ws)
        return wsm;
    auto ws = std::make_shared<Worksheet>(std::make_shared<ActivityLog>());
    StepList steps;
    for (int i = 0; i < spec.step_count; ++i)
        steps.push_back(std::make_shared<Step>(i == 0 ? StepType::LOAD : StepType::SORT));
    ws->publish(spec.df_cols.isEmpty() ? DataFrame::empty() : frame(spec.df_cols),
                spec.orig_cols ? frame(*spec.orig_cols) : nullptr, steps);
    if (spec.exported)
        ws->set_export_data_step(std::make_shared<Step>(StepType::SAVE));
    wsm->set_ws(ws);
    return wsm;
}

// The next widget after `w` in the focus chain that takes keyboard focus.
QWidget* next_focusable(QWidget* w)
{
    for (QWidget* n = w->nextInFocusChain(); n && n != w; n = n->nextInFocusChain())
        if (n->focusPolicy() & Qt::TabFocus)
            return n;
    return nullptr;
}

QStringList texts(QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

QString technique(const JoinDialog& dlg)
{
    const QString text = dlg.ui->join_technique_combo->currentText();
    return text.left(text.indexOf(" (")).toLower();
}

const QString EXPORT_NOTE = "Note:\nLast data export location of the right worksheet \nwill be used for the join operation.";
const QString CHANGES_NOTE = "Note: \nRight worksheet has changes made but not saved.\nThe original data will be used "
                             "for the join operation\nand changes on the right worksheet will be ignored.";

} // namespace

class TestDialogPackJoin : public QObject {
    Q_OBJECT

private slots:
    void form_defaults();
    void lists_and_title();
    void key_matching();
    void right_columns_source_data();
    void right_columns_source();
    void notes_data();
    void notes();
    void advanced_options();
    void techniques_data();
    void techniques();
    void refuses_right_without_data_data();
    void refuses_right_without_data();
    void cancel_and_escape();

    void pivot_form_defaults();
    void pivot_preselection_data();
    void pivot_preselection();

private:
    BenchFixture fx;
};

void TestDialogPackJoin::form_defaults()
{
    QDialog root;
    Ui_join_dialog ui;
    ui.setupUi(&root);
    QCOMPARE(root.objectName(), QString("join_dialog"));
    QCOMPARE(root.windowTitle(), QString("Join"));
    QCOMPARE(root.minimumSize(), QSize(350, 0));
    QCOMPARE(texts(ui.join_technique_combo),
             QStringList({"Left (Default)", "Inner (Intersection)", "Outer (Union)", "Cross (Cartesian)"}));
    QCOMPARE(ui.join_technique_combo->currentIndex(), 0);
    QCOMPARE(ui.left_col_combo->count(), 0);
    QCOMPARE(ui.right_ws_combo->count(), 0);
    QCOMPARE(ui.right_col_combo->count(), 0);
    QCOMPARE(ui.suffix_edit->text(), QString("_right"));
    QVERIFY(!ui.advanced_options_check->isChecked());
    QVERIFY(!ui.add_summary_check->isChecked());
    QCOMPARE(ui.notes_label->text(), QString("[notes]"));
    QCOMPARE(ui.left_ws_label->text(), QString("Left Worksheet"));
    // The two check boxes occupy column 0 alone.
    QCOMPARE(ui.gridLayout->itemAtPosition(4, 0)->widget(), ui.advanced_options_check);
    QVERIFY(!ui.gridLayout->itemAtPosition(4, 1));
    QVERIFY(!ui.gridLayout->itemAtPosition(7, 1));
    // Tab follows the form's rows: left column, right worksheet, right
    // column, then the advanced options.
    QCOMPARE(next_focusable(ui.left_col_combo), static_cast<QWidget*>(ui.right_ws_combo));
    QCOMPARE(next_focusable(ui.right_ws_combo), static_cast<QWidget*>(ui.right_col_combo));
    QCOMPARE(next_focusable(ui.right_col_combo), static_cast<QWidget*>(ui.advanced_options_check));
    QCOMPARE(next_focusable(ui.suffix_edit), static_cast<QWidget*>(ui.add_summary_check));
}

void TestDialogPackJoin::lists_and_title()
{
    // Three worksheets, the left one second in the list.
    JoinDialog::WorksheetManagerList list{make_wsm({"first", {"a"}}), make_wsm({"left", {"id", "x"}}),
                                          make_wsm({"third", {"id"}})};
    JoinDialog dlg(fx.win.get(), fx.state.get(), "left", list);
    QCOMPARE(dlg.windowTitle(), QString("Join left with another worksheet"));
    QCOMPARE(dlg.ui->left_ws_label->text(), QString("left"));
    QCOMPARE(texts(dlg.ui->left_col_combo), QStringList({"Please Select", "id", "x"}));
    QCOMPARE(texts(dlg.ui->right_ws_combo), QStringList({"Please Select", "first", "third"}));
    QCOMPARE(dlg.ui->right_ws_combo->itemData(2).toString(), QString("third"));
    QVERIFY(!dlg.ui->right_ws_combo->itemData(0).isValid());
    QCOMPARE(dlg.ui->right_col_combo->count(), 0);
    QCOMPARE(dlg.ui->notes_label->text(), QString());
    QVERIFY(!dlg.left_wsm_is_on_node);

    // Only the left worksheet: nothing to pick on the right.
    JoinDialog alone(fx.win.get(), fx.state.get(), "left", {make_wsm({"left", {"id"}})});
    QCOMPARE(texts(alone.ui->right_ws_combo), QStringList({"Please Select"}));
    QCOMPARE(alone.ui->right_col_combo->count(), 0);

    // Picking a worksheet and then "Please Select" again empties the right columns.
    dlg.ui->right_ws_combo->setCurrentIndex(2);
    QCOMPARE(texts(dlg.ui->right_col_combo), QStringList({"Please Select", "id"}));
    dlg.ui->right_ws_combo->setCurrentIndex(0);
    QCOMPARE(texts(dlg.ui->right_col_combo), QStringList({"Please Select"}));
    QVERIFY(!dlg.ui->right_col_combo->currentData().isValid());
}

void TestDialogPackJoin::key_matching()
{
    JoinDialog::WorksheetManagerList list{make_wsm({"left", {"P", "Q", "only_left"}}),
                                          make_wsm({"right", {"Q", "P", "R"}})};
    JoinDialog dlg(fx.win.get(), fx.state.get(), "left", list, QString("P"));
    QCOMPARE(dlg.ui->left_col_combo->currentData().toString(), QString("P"));

    // Picking the right worksheet selects its column of the same name.
    dlg.ui->right_ws_combo->setCurrentText("right");
    QCOMPARE(texts(dlg.ui->right_col_combo), QStringList({"Please Select", "Q", "P", "R"}));
    QCOMPARE(dlg.ui->right_col_combo->currentData().toString(), QString("P"));

    // A left column the right lacks leaves the right selection alone.
    dlg.ui->left_col_combo->setCurrentText("only_left");
    QCOMPARE(dlg.ui->right_col_combo->currentData().toString(), QString("P"));
    // One it has: the right follows.
    dlg.ui->left_col_combo->setCurrentText("Q");
    QCOMPARE(dlg.ui->right_col_combo->currentData().toString(), QString("Q"));
    // Back to "Please Select": so is the right.
    dlg.ui->left_col_combo->setCurrentIndex(0);
    QVERIFY(!dlg.ui->right_col_combo->currentData().isValid());

    // An unknown preselected name leaves "Please Select".
    JoinDialog unknown(fx.win.get(), fx.state.get(), "left", list, QString("nope"));
    QCOMPARE(unknown.ui->left_col_combo->currentIndex(), 0);
    QVERIFY(!unknown.ui->left_col_combo->currentData().isValid());
}

void TestDialogPackJoin::right_columns_source_data()
{
    QTest::addColumn<bool>("left_on_node");
    QTest::addColumn<bool>("has_original");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("warned");
    // The join reads the right worksheet's original data, in the workbench
    // as on a node: the columns its steps added are not offered.
    QTest::newRow("local") << false << true << QStringList({"Please Select", "k"}) << false;
    QTest::newRow("local, no original") << false << false << QStringList({"Please Select", "k", "added"}) << true;
    QTest::newRow("node") << true << true << QStringList({"Please Select", "k"}) << false;
    QTest::newRow("node, no original") << true << false << QStringList({"Please Select", "k", "added"}) << true;
}

void TestDialogPackJoin::right_columns_source()
{
    QFETCH(bool, left_on_node);
    QFETCH(bool, has_original);
    QFETCH(QStringList, expected);
    QFETCH(bool, warned);
    WsSpec right{"right", {"k", "added"}};
    if (has_original)
        right.orig_cols = QStringList{"k"};
    right.step_count = 2;
    WsSpec left{"left", {"k"}};
    left.on_node = left_on_node;
    LogCapture log;
    JoinDialog dlg(fx.win.get(), fx.state.get(), "left", {make_wsm(left), make_wsm(right)});
    QCOMPARE(dlg.left_wsm_is_on_node, left_on_node);
    dlg.ui->right_ws_combo->setCurrentText("right");
    QCOMPARE(texts(dlg.ui->right_col_combo), expected);
    QCOMPARE(dlg.ui->right_col_combo->currentData().toString(), QString());
    QCOMPARE(log.text().contains("warning: Joining to a ws in UI and original_df is None?"), warned);
}

void TestDialogPackJoin::notes_data()
{
    QTest::addColumn<bool>("left_on_node");
    QTest::addColumn<bool>("exported");
    QTest::addColumn<int>("step_count");
    QTest::addColumn<QString>("note");
    QTest::newRow("local, exported") << false << true << 3 << QString();
    QTest::newRow("local, changed") << false << false << 3 << QString();
    QTest::newRow("node, exported") << true << true << 3 << EXPORT_NOTE;
    QTest::newRow("node, changed") << true << false << 2 << CHANGES_NOTE;
    QTest::newRow("node, one step") << true << false << 1 << QString();
}

void TestDialogPackJoin::notes()
{
    QFETCH(bool, left_on_node);
    QFETCH(bool, exported);
    QFETCH(int, step_count);
    QFETCH(QString, note);
    WsSpec left{"left", {"k"}};
    left.on_node = left_on_node;
    WsSpec right{"right", {"k"}, QStringList{"k"}, step_count, exported};
    JoinDialog dlg(fx.win.get(), fx.state.get(), "left", {make_wsm(left), make_wsm(right)});
    dlg.ui->right_ws_combo->setCurrentText("right");
    QCOMPARE(dlg.ui->notes_label->text(), note);
    dlg.ui->right_ws_combo->setCurrentIndex(0);
    QCOMPARE(dlg.ui->notes_label->text(), QString());
}

void TestDialogPackJoin::advanced_options()
{
    JoinDialog dlg(fx.win.get(), fx.state.get(), "left", {make_wsm({"left", {"k"}}), make_wsm({"right", {"k"}})});
    dlg.show();
    QWidget* advanced[] = {dlg.ui->join_technique_label, dlg.ui->join_technique_combo, dlg.ui->suffix_label,
                           dlg.ui->suffix_edit, dlg.ui->add_summary_check};
    for (QWidget* w : advanced)
        QVERIFY(!w->isVisible());
    const int closed_height = dlg.height();
    QTest::mouseClick(dlg.ui->advanced_options_check, Qt::LeftButton);
    for (QWidget* w : advanced)
        QVERIFY(w->isVisible());
    QVERIFY(dlg.height() > closed_height);
    dlg.ui->suffix_edit->setText("_r");
    dlg.ui->add_summary_check->setChecked(true);
    QTest::mouseClick(dlg.ui->advanced_options_check, Qt::LeftButton);
    for (QWidget* w : advanced)
        QVERIFY(!w->isVisible());
    // Hidden values are kept.
    QCOMPARE(dlg.ui->suffix_edit->text(), QString("_r"));
    QVERIFY(dlg.ui->add_summary_check->isChecked());
}

void TestDialogPackJoin::techniques_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("word");
    QTest::newRow("left") << 0 << "left";
    QTest::newRow("inner") << 1 << "inner";
    QTest::newRow("outer") << 2 << "outer";
    QTest::newRow("cross") << 3 << "cross";
}

void TestDialogPackJoin::techniques()
{
    QFETCH(int, index);
    QFETCH(QString, word);
    NoticeSeam seam;
    JoinDialog dlg(fx.win.get(), fx.state.get(), "left",
                   {make_wsm({"left", {"id", "v"}}), make_wsm({"right", {"v", "id"}})}, QString("id"));
    dlg.ui->right_ws_combo->setCurrentText("right");
    dlg.ui->join_technique_combo->setCurrentIndex(index);
    dlg.show();
    QTest::mouseClick(dlg.ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QVERIFY(seam.boxes.isEmpty());
    QCOMPARE(technique(dlg), word);
    QCOMPARE(dlg.ui->left_col_combo->currentData().toString(), QString("id"));
    QCOMPARE(dlg.ui->right_col_combo->currentData().toString(), QString("id"));
    QCOMPARE(dlg.ui->right_ws_combo->currentData().toString(), QString("right"));
    QCOMPARE(dlg.ui->suffix_edit->text(), QString("_right"));
    QVERIFY(!dlg.ui->add_summary_check->isChecked());
}

void TestDialogPackJoin::refuses_right_without_data_data()
{
    QTest::addColumn<bool>("no_ws");
    QTest::newRow("never loaded") << true;
    QTest::newRow("empty frame") << false;
}

void TestDialogPackJoin::refuses_right_without_data()
{
    QFETCH(bool, no_ws);
    NoticeSeam seam;
    WsSpec empty{"loading", {}};
    empty.no_ws = no_ws;
    JoinDialog dlg(fx.win.get(), fx.state.get(), "left",
                   {make_wsm({"left", {"id"}}), make_wsm(empty), make_wsm({"right", {"id"}})});
    dlg.ui->right_ws_combo->setCurrentText("loading");
    QCOMPARE(texts(dlg.ui->right_col_combo), QStringList({"Please Select"}));
    dlg.show();
    QTest::mouseClick(dlg.ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    // Refused: the dialog stays open with its choices.
    QVERIFY(dlg.isVisible());
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes[0].kind, NoticeKind::Error);
    QCOMPARE(seam.boxes[0].text, QString("An error occurred:\n\nThe right worksheet \"loading\" has no data to "
                                         "join.\n\nPlease wait until it has loaded, or choose another worksheet."));
    QCOMPARE(dlg.ui->right_ws_combo->currentText(), QString("loading"));

    // Another worksheet is accepted; so is no right worksheet at all (the
    // join command reports the missing choice).
    dlg.ui->right_ws_combo->setCurrentText("right");
    QTest::mouseClick(dlg.ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(seam.boxes.size(), 1);

    JoinDialog none(fx.win.get(), fx.state.get(), "left", {make_wsm({"left", {"id"}}), make_wsm(empty)});
    none.show();
    QTest::mouseClick(none.ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    QCOMPARE(none.result(), int(QDialog::Accepted));
    QVERIFY(!none.ui->left_col_combo->currentData().isValid());
    QVERIFY(!none.ui->right_ws_combo->currentData().isValid());
    QVERIFY(!none.ui->right_col_combo->currentData().isValid());
    QCOMPARE(seam.boxes.size(), 1);
}

void TestDialogPackJoin::cancel_and_escape()
{
    NoticeSeam seam;
    JoinDialog dlg(fx.win.get(), fx.state.get(), "left", {make_wsm({"left", {"id"}}), make_wsm({"right", {"id"}})});
    dlg.show();
    QTest::mouseClick(dlg.ui->buttonBox->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QuickPivotDialog pivot(fx.win.get(), fx.state.get(), {"a"}, {"a"}, {});
    pivot.show();
    QTest::keyClick(&pivot, Qt::Key_Escape);
    QCOMPARE(pivot.result(), int(QDialog::Rejected));
    QVERIFY(!pivot.isVisible());
    QVERIFY(seam.boxes.isEmpty());
}

void TestDialogPackJoin::pivot_form_defaults()
{
    QDialog root;
    Ui_QuickPivotDialog ui;
    ui.setupUi(&root);
    QCOMPARE(root.objectName(), QString("QuickPivotDialog"));
    QCOMPARE(root.windowTitle(), QString("Quick Pivot"));
    QCOMPARE(texts(ui.summaryMethodComboBox), QStringList({"Average", "Sum", "Median", "Min", "Max", "Std. Dev.",
                                                           "Variance", "Product"}));
    QCOMPARE(texts(ui.groupByL1ComboBox), QStringList({"Select"}));
    QCOMPARE(texts(ui.summaryColumnComboBox), QStringList({"Select"}));
    for (QComboBox* c : {ui.groupByL2ComboBox, ui.groupByL3ComboBox, ui.groupByL4ComboBox, ui.groupByL5ComboBox,
                         ui.columnLabelComboBox})
        QCOMPARE(texts(c), QStringList({"Select (optional)"}));
    QVERIFY(ui.groupByL1ComboBox->font().bold());
    QVERIFY(ui.summaryColumnComboBox->font().bold());
    QVERIFY(!ui.label_2->font().bold());
    QCOMPARE(ui.label_2->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    for (int c = 0; c < 3; ++c)
        QVERIFY(!ui.gridLayout->itemAtPosition(5, c));
    QVERIFY(!ui.gridLayout->itemAtPosition(2, 1));
    QCOMPARE(ui.gridLayout->itemAtPosition(7, 2)->alignment(), Qt::AlignHCenter);
    // Tab goes down the group-by levels, then through the other section;
    // the buttons follow the last list.
    QCOMPARE(next_focusable(ui.groupByL1ComboBox), static_cast<QWidget*>(ui.groupByL2ComboBox));
    QCOMPARE(next_focusable(ui.groupByL5ComboBox), static_cast<QWidget*>(ui.columnLabelComboBox));
    QCOMPARE(next_focusable(ui.summaryMethodComboBox)->parentWidget(), static_cast<QWidget*>(ui.buttonBox));
}

void TestDialogPackJoin::pivot_preselection_data()
{
    QTest::addColumn<QStringList>("selected");
    // Expected current texts: L1..L5, column label, summary column.
    QTest::addColumn<QStringList>("expected");
    const QString opt = "Select (optional)";
    QTest::newRow("none") << QStringList{} << QStringList{"Select", opt, opt, opt, opt, opt, "Select"};
    QTest::newRow("one numeric") << QStringList{"n1"} << QStringList{"n1", opt, opt, opt, opt, opt, "Select"};
    QTest::newRow("two, last numeric") << QStringList{"t1", "n1"}
                                       << QStringList{"t1", opt, opt, opt, opt, opt, "n1"};
    QTest::newRow("two, last text") << QStringList{"n1", "t1"}
                                    << QStringList{"n1", opt, opt, opt, opt, opt, "Select"};
    QTest::newRow("seven") << QStringList{"t1", "t2", "t3", "t4", "t5", "t6", "n1"}
                           << QStringList{"t1", "t2", "t3", "t4", "t5", "t6", "n1"};
    QTest::newRow("nine") << QStringList{"t1", "t2", "t3", "t4", "t5", "t6", "t7", "n1", "n2"}
                          << QStringList{"t1", "t2", "t3", "t4", "t5", "t6", "n2"};
    // A column named like the placeholder is chosen as itself, not the
    // placeholder (which the caller reads as no choice).
    QTest::newRow("placeholder name") << QStringList{"Select", "n1"}
                                      << QStringList{"Select", opt, opt, opt, opt, opt, "n1"};
}

void TestDialogPackJoin::pivot_preselection()
{
    QFETCH(QStringList, selected);
    QFETCH(QStringList, expected);
    const QStringList all{"t1", "t2", "t3", "t4", "t5", "t6", "t7", "n1", "n2", "Select"};
    const QStringList numeric{"n1", "n2"};
    QuickPivotDialog dlg(fx.win.get(), fx.state.get(), all, numeric, selected);
    QCOMPARE(texts(dlg.ui->groupByL3ComboBox), QStringList{"Select (optional)"} + all);
    QCOMPARE(texts(dlg.ui->summaryColumnComboBox), QStringList{"Select"} + numeric);
    QCOMPARE(dlg.ui->summaryMethodComboBox->currentText(), QString("Average"));
    const QStringList current{dlg.ui->groupByL1ComboBox->currentText(), dlg.ui->groupByL2ComboBox->currentText(),
                              dlg.ui->groupByL3ComboBox->currentText(), dlg.ui->groupByL4ComboBox->currentText(),
                              dlg.ui->groupByL5ComboBox->currentText(), dlg.ui->columnLabelComboBox->currentText(),
                              dlg.ui->summaryColumnComboBox->currentText()};
    QCOMPARE(current, expected);
    if (selected.value(0) == "Select")
        QCOMPARE(dlg.ui->groupByL1ComboBox->currentIndex(), all.indexOf("Select") + 1);
    dlg.show();
    QTest::mouseClick(dlg.ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
}

QTEST_MAIN(TestDialogPackJoin)
#include "test_dialog_pack_join.moc"
