// Group-by dialog driven offscreen: growing rows, output, recorded parameters.
#include "lumivorex/dialog_pack2/GroupByDialog.h"
#include "lumivorex/shared/LVXGenericUtil.h"
#include "lumivorex/ui/Ui_GroupByDialog.h"

#include "FakeMainWin.h"

#include "lumivorexcore/worksheet/Step.h"

#include <QPushButton>
#include <QtTest>

using namespace lumivorexcore;

namespace {

using Items = std::vector<std::pair<QString, QStringList>>;

// The next widget after `w` in the focus chain that takes keyboard focus.
QWidget* next_focusable(QWidget* w)
{
    for (QWidget* n = w->nextInFocusChain(); n && n != w; n = n->nextInFocusChain())
        if (n->focusPolicy() & Qt::TabFocus)
            return n;
    return nullptr;
}

QStringList texts(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

const QStringList ALL{"city", "year", "sales", "cost", "SELECTED"};
const QStringList NUMERIC{"year", "sales", "cost"};

// A scripted session: each action sets a chooser's text. "g<N>" is group-by
// row N, "s<N>" summary row N's column, "m<N>" its method.
using Actions = QList<QPair<QString, QString>>;

QComboBox* chooser(GroupByDialog& dlg, const QString& key)
{
    const int row = key.mid(1).toInt();
    const QChar kind = key.at(0);
    if (kind == 'g')
        return row == 1 ? dlg.ui->groupBy1ComboBox : dlg.arr_group_by_combo.at(row - 2);
    if (kind == 's')
        return row == 1 ? dlg.ui->summary1ComboBox : dlg.arr_summary_combo.at(row - 2);
    return row == 1 ? dlg.ui->summaryMethod1ComboBox : dlg.arr_summary_method_combo.at(row - 2);
}

} // namespace

class TestDialogPack2 : public QObject {
    Q_OBJECT

private slots:
    void form_defaults();
    void construction();
    void rows_and_output_data();
    void rows_and_output();
    void added_row_widgets();
    void empty_numeric_list();
    void ok_and_cancel();
    void recorded_step();

private:
    BenchFixture fx;
};

void TestDialogPack2::form_defaults()
{
    QDialog root;
    Ui_GroupByDialog ui;
    ui.setupUi(&root);
    QCOMPARE(root.objectName(), QString("GroupByDialog"));
    QCOMPARE(root.windowTitle(), QString("Group By & Summarize"));
    QCOMPARE(texts(ui.groupBy1ComboBox), QStringList({"Select"}));
    QCOMPARE(texts(ui.summary1ComboBox), QStringList({"Select"}));
    QCOMPARE(texts(ui.summaryMethod1ComboBox), QStringList({"Sum"}));
    QCOMPARE(ui.summaryGridLayout->rowCount(), 1);
    QCOMPARE(ui.groupByLayout->count(), 2);
    QCOMPARE(ui.summary1ComboBox->toolTip(), QString("Column to summarize (aggregate) \nOnly showing numeric columns"));
    // The group-by spacer lies outside the frame; the summary one inside it.
    QCOMPARE(ui.groupByTopVerticalLayout->count(), 2);
    QVERIFY(ui.groupByTopVerticalLayout->itemAt(1)->spacerItem());
    QCOMPARE(ui.summaryTopVerticalLayout->count(), 1);
    QCOMPARE(ui.summaryFrameVerticalLayout->count(), 3);
    QVERIFY(ui.summaryFrameVerticalLayout->itemAt(2)->spacerItem());
    QCOMPARE(ui.groupBy1ComboBox->parentWidget(), static_cast<QWidget*>(ui.groupByFrame));
    QCOMPARE(next_focusable(ui.groupBy1ComboBox), static_cast<QWidget*>(ui.summary1ComboBox));
}

void TestDialogPack2::construction()
{
    GroupByDialog dlg(fx.win.get(), fx.state.get(), ALL, NUMERIC);
    QCOMPARE(texts(dlg.ui->groupBy1ComboBox), QStringList{"Select"} + ALL);
    QCOMPARE(texts(dlg.ui->summary1ComboBox), QStringList{"Select"} + NUMERIC);
    QCOMPARE(texts(dlg.ui->summaryMethod1ComboBox), LVXGenericUtil::get_aggregation_gui_options());
    QCOMPARE(dlg.ui->summaryMethod1ComboBox->currentText(), QString("Sum"));
    QVERIFY(dlg.arr_group_by_combo.isEmpty());
    QVERIFY(dlg.arr_summary_combo.isEmpty());
    QCOMPARE(dlg.last_group_by_id, 1);
    QCOMPARE(dlg.last_summary_id, 1);
    QVERIFY(!dlg.ui->summaryMethod1ComboBox->font().bold());
    QCOMPARE(dlg.ui->groupByHeaderLabel->font().pointSize(), dlg.ui->groupBy1ComboBox->font().pointSize() + 1);
    const auto [group_by, agg] = dlg.get_dialog_output();
    QVERIFY(group_by.isEmpty());
    QVERIFY(agg.empty());
}

void TestDialogPack2::rows_and_output_data()
{
    QTest::addColumn<Actions>("actions");
    QTest::addColumn<int>("group_rows");
    QTest::addColumn<int>("summary_rows");
    QTest::addColumn<QStringList>("group_by");
    QTest::addColumn<Items>("agg");

    QTest::newRow("row 1 each") << Actions{{"g1", "city"}, {"s1", "sales"}, {"m1", "Max"}} << 2 << 2
                                << QStringList{"city"} << Items{{"sales", {"max"}}};
    QTest::newRow("row 2 adds row 3") << Actions{{"g1", "city"}, {"g2", "year"}, {"s1", "sales"}, {"s2", "cost"},
                                                 {"m2", "Mean (Average)"}}
                                      << 3 << 3 << QStringList{"city", "year"}
                                      << Items{{"sales", {"sum"}}, {"cost", {"mean"}}};
    QTest::newRow("row 2 back to placeholder")
        << Actions{{"g1", "city"}, {"g2", "year"}, {"g2", "Select (optional)"}} << 3 << 1 << QStringList{"city"}
        << Items{};
    QTest::newRow("row 1 changed again adds nothing")
        << Actions{{"g1", "city"}, {"g1", "year"}, {"m1", "Max"}} << 2 << 1 << QStringList{"year"} << Items{};
    QTest::newRow("row 1 back to Select") << Actions{{"g1", "city"}, {"g2", "year"}, {"g1", "Select"},
                                                     {"s1", "sales"}, {"s2", "cost"}, {"s1", "Select"}}
                                          << 3 << 3 << QStringList{"year"} << Items{{"cost", {"sum"}}};
    QTest::newRow("same column twice") << Actions{{"g1", "city"}, {"g2", "year"}, {"g3", "city"}} << 4 << 1
                                       << QStringList{"city", "year", "city"} << Items{};
    QTest::newRow("one key, two methods")
        << Actions{{"s1", "sales"}, {"s2", "cost"}, {"s3", "sales"}, {"m3", "Max"}, {"s4", "sales"}} << 1 << 5
        << QStringList{} << Items{{"sales", {"sum", "max", "sum"}}, {"cost", {"sum"}}};
    QTest::newRow("all eleven methods") << Actions{{"s1", "sales"}, {"m1", "Std. Dev"}, {"s2", "sales"},
                                                   {"m2", "Variance"}, {"s3", "sales"}, {"m3", "Mean Abs. Dev."},
                                                   {"s4", "cost"}, {"m4", "Count"}, {"s5", "cost"}, {"m5", "Skew"},
                                                   {"s6", "cost"}, {"m6", "Product"}, {"s7", "year"},
                                                   {"m7", "Median"}, {"s8", "year"}, {"m8", "Min"}}
                                        << 1 << 9 << QStringList{}
                                        << Items{{"sales", {"std", "var", "mad"}},
                                                 {"cost", {"count", "skew", "prod"}},
                                                 {"year", {"median", "min"}}};
    // Only the placeholder is no choice: a column whose name begins with
    // "select" is grouped and summarised like any other.
    QTest::newRow("select-like name") << Actions{{"g1", "SELECTED"}, {"g2", "SELECTED"}} << 3 << 1
                                      << QStringList{"SELECTED", "SELECTED"} << Items{};
    QTest::newRow("grouped and summarised") << Actions{{"g1", "year"}, {"s1", "year"}} << 2 << 2
                                            << QStringList{"year"} << Items{{"year", {"sum"}}};
}

void TestDialogPack2::rows_and_output()
{
    QFETCH(Actions, actions);
    QFETCH(int, group_rows);
    QFETCH(int, summary_rows);
    QFETCH(QStringList, group_by);
    QFETCH(Items, agg);
    GroupByDialog dlg(fx.win.get(), fx.state.get(), ALL, NUMERIC);
    for (const auto& [key, text] : actions) {
        QComboBox* combo = chooser(dlg, key);
        const int index = combo->findText(text);
        QVERIFY2(index >= 0, qPrintable(key + ": " + text));
        combo->setCurrentIndex(index);
    }
    QCOMPARE(dlg.last_group_by_id, group_rows);
    QCOMPARE(dlg.arr_group_by_combo.size(), group_rows - 1);
    QCOMPARE(dlg.last_summary_id, summary_rows);
    QCOMPARE(dlg.arr_summary_method_combo.size(), summary_rows - 1);
    const auto [out_group_by, out_agg] = dlg.get_dialog_output();
    QCOMPARE(out_group_by, group_by);
    QCOMPARE(out_agg.items(), agg);
    // Reading changes nothing.
    QCOMPARE(dlg.get_dialog_output().first, group_by);
    QCOMPARE(dlg.last_group_by_id, group_rows);
}

void TestDialogPack2::added_row_widgets()
{
    GroupByDialog dlg(fx.win.get(), fx.state.get(), ALL, NUMERIC);
    dlg.ui->groupBy1ComboBox->setCurrentText("city");
    dlg.arr_group_by_combo.at(0)->setCurrentText("year");
    dlg.ui->summary1ComboBox->setCurrentText("sales");
    dlg.arr_summary_combo.at(0)->setCurrentText("cost");

    QComboBox* g2 = dlg.findChild<QComboBox*>("group_by_combo_2");
    QComboBox* g3 = dlg.findChild<QComboBox*>("group_by_combo_3");
    QVERIFY(g2 && g3);
    QCOMPARE(g2->parentWidget(), static_cast<QWidget*>(dlg.ui->groupByFrame));
    QCOMPARE(dlg.ui->groupByLayout->indexOf(g3), 3);
    QCOMPARE(texts(g3), QStringList{"Select (optional)"} + ALL);
    QCOMPARE(g2->toolTip(), QString("Group by this column, after grouping by with the previous 1 columns"));
    QCOMPARE(g3->toolTip(), QString("Group by this column, after grouping by with the previous 2 columns"));
    QCOMPARE(g2->toolTipDuration(), 5000);
    QVERIFY(!g2->isEditable());
    QCOMPARE(g2->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(g2->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    for (int n = 2; n <= 3; ++n) {
        QComboBox* s = dlg.findChild<QComboBox*>(QString("summary_combo_%1").arg(n));
        QComboBox* m = dlg.findChild<QComboBox*>(QString("summary_method_combo_%1").arg(n));
        QVERIFY(s && m);
        QCOMPARE(s->parentWidget(), static_cast<QWidget*>(dlg.ui->summaryFrame));
        int row, col, rs, cs;
        dlg.ui->summaryGridLayout->getItemPosition(dlg.ui->summaryGridLayout->indexOf(s), &row, &col, &rs, &cs);
        QCOMPARE(row, n - 1);
        QCOMPARE(col, 0);
        dlg.ui->summaryGridLayout->getItemPosition(dlg.ui->summaryGridLayout->indexOf(m), &row, &col, &rs, &cs);
        QCOMPARE(row, n - 1);
        QCOMPARE(col, 1);
        QCOMPARE(texts(s), QStringList{"Select (optional)"} + NUMERIC);
        QCOMPARE(texts(m), LVXGenericUtil::get_aggregation_gui_options());
        QCOMPARE(m->currentText(), QString("Sum"));
        QCOMPARE(s->toolTip(), QString("Column to summarize (aggregate) \nOnly showing numeric columns"));
        QCOMPARE(m->toolTip(), QString("Summary (aggregation) method"));
    }
    // A method change never adds a row.
    dlg.arr_summary_method_combo.at(1)->setCurrentText("Max");
    QCOMPARE(dlg.last_summary_id, 3);
}

void TestDialogPack2::empty_numeric_list()
{
    GroupByDialog dlg(fx.win.get(), fx.state.get(), ALL, {});
    QCOMPARE(texts(dlg.ui->summary1ComboBox), QStringList({"Select"}));
    dlg.ui->groupBy1ComboBox->setCurrentText("city");
    QCOMPARE(texts(dlg.arr_group_by_combo.at(0)), QStringList{"Select (optional)"} + ALL);
    const auto [group_by, agg] = dlg.get_dialog_output();
    QCOMPARE(group_by, QStringList({"city"}));
    QVERIFY(agg.empty());
}

void TestDialogPack2::ok_and_cancel()
{
    GroupByDialog accepted(fx.win.get(), fx.state.get(), ALL, NUMERIC);
    accepted.show();
    QTest::mouseClick(accepted.ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    QCOMPARE(accepted.result(), int(QDialog::Accepted));
    GroupByDialog cancelled(fx.win.get(), fx.state.get(), ALL, NUMERIC);
    cancelled.show();
    QTest::keyClick(&cancelled, Qt::Key_Escape);
    QCOMPARE(cancelled.result(), int(QDialog::Rejected));
}

void TestDialogPack2::recorded_step()
{
    // The output goes unchanged into a GROUP_BY step and survives its
    // serialised form, key order included.
    GroupByDialog dlg(fx.win.get(), fx.state.get(), ALL, NUMERIC);
    dlg.ui->groupBy1ComboBox->setCurrentText("city");
    dlg.ui->summary1ComboBox->setCurrentText("sales");
    dlg.arr_summary_combo.at(0)->setCurrentText("cost");
    dlg.arr_summary_method_combo.at(0)->setCurrentText("Mean (Average)");
    dlg.arr_summary_combo.at(1)->setCurrentText("sales");
    dlg.arr_summary_method_combo.at(1)->setCurrentText("Max");
    const auto [group_by, agg] = dlg.get_dialog_output();
    Step step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, group_by}, {StepParam::GROUP_BY_AGG_DICT, agg}});
    const Step back = Step::from_dict(step.to_dict());
    QCOMPARE(back.step_params.value(StepParam::COLUMN_LIST).to_text_list(), QStringList({"city"}));
    QCOMPARE(back.step_params.value(StepParam::GROUP_BY_AGG_DICT).to_text_list_dict().items(),
             (Items{{"sales", {"sum", "max"}}, {"cost", {"mean"}}}));
}

QTEST_MAIN(TestDialogPack2)
#include "test_dialog_pack2.moc"
