// Group-by, save and cloud-connect dialogs driven offscreen: growing rows,
// output, recorded parameters; save modes, presets, visibility, the default
// path, file-name rules, included data, the explore hand-off and refusals;
// the cloud-connect panels, node list and "Launch New".
#include "ComboCheck.h"
#include "EnvVar.h"
#include "lumivorex/dialog_pack2/CloudConnectDialog.h"
#include "lumivorex/dialog_pack2/GroupByDialog.h"
#include "lumivorex/dialog_pack2/SaveDialog.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/source_contract/ExploreTask.h"
#include "lumivorex/ui/Ui_CloudConnectDialogBase.h"
#include "lumivorex/ui/Ui_SaveDialog.h"
#include "lumivorex/shared/LVXGenericUtil.h"
#include "lumivorex/ui/Ui_GroupByDialog.h"

#include "FakeMainWin.h"

#include "lumivorexcore/cloud/CloudInstanceTypeDef.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/node/WebSocketClient.h"
#include "lumivorexcore/worksheet/ActivityLog.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QTemporaryDir>
#include <stdexcept>

#include <QPushButton>
#include <QtTest>

using namespace lumivorexcore;

namespace {

using Items = std::vector<std::pair<QString, QStringList>>;

// The next widget after `w` in the focus chain that takes keyboard focus.
QWidget* next_focusable(QWidget* w)
{
    // The focus chain is a ring, so the walk ends when it comes back to `w`. Labels and frames sit
    // in the same chain; testing the TabFocus bit skips them and still accepts StrongFocus
    // widgets, whose policy contains that bit.
    for (QWidget* n = w->nextInFocusChain(); n && n != w; n = n->nextInFocusChain())
        if (n->focusPolicy() & Qt::TabFocus)
            return n;
    // Null means that no other widget in the ring takes the Tab key. form_defaults compares the
    // result with a real widget, so this case shows up as a failed comparison.
    return nullptr;
}

// Entries come out in list order, so comparing the result checks order and duplicates as well as
// content.
QStringList texts(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

// "SELECTED" is a column name chosen to resemble the "Select" placeholder, which catches a dialog
// that tells the placeholder by its first letters. NUMERIC leaves out "city" and "SELECTED", so
// the summary lists can be told from the group-by lists.
const QStringList ALL{"city", "year", "sales", "cost", "SELECTED"};
const QStringList NUMERIC{"year", "sales", "cost"};

// A scripted session: each action sets a chooser's text. "g<N>" is group-by
// row N, "s<N>" summary row N's column, "m<N>" its method.
using Actions = QList<QPair<QString, QString>>;

// Row 1 belongs to the form and later rows live in the dialog's arrays, which start at row 2. So
// "g1" is `groupBy1ComboBox`, while "g3" is `arr_group_by_combo.at(1)`. The row must exist
// already: a script has to fill row 2 before it can address row 3.
QComboBox* chooser(GroupByDialog& dlg, const QString& key)
{
    // Everything after the first letter is the number, so keys with two digits work too.
    const int row = key.mid(1).toInt();
    const QChar kind = key.at(0);
    if (kind == 'g')
        return row == 1 ? dlg.ui->groupBy1ComboBox : dlg.arr_group_by_combo.at(row - 2);
    if (kind == 's')
        return row == 1 ? dlg.ui->summary1ComboBox : dlg.arr_summary_combo.at(row - 2);
    // Any letter other than 'g' or 's' ends up here, so a mistyped kind is taken for a method
    // chooser.
    return row == 1 ? dlg.ui->summaryMethod1ComboBox : dlg.arr_summary_method_combo.at(row - 2);
}

// A worksheet manager with (or without) a node worker client.
std::shared_ptr<WorksheetManager> make_wsm(bool with_client)
{
    // The save dialog behaves differently with and without a client: an export without one starts
    // on the local file and shows the path field, and with one it does not. Tests pick the
    // situation through `with_client` alone.
    auto wsm = std::make_shared<WorksheetManager>();
    if (with_client) {
        auto node = std::make_shared<LocalTestCloudNode>();
        wsm->set_node_client(nullptr, std::make_shared<WebSocketClient>(nullptr, node, 7, NodeEndpoint{}, nullptr));
    }
    return wsm;
}

CloudNodePtr make_node(const QString& name, const QString& instance_id, bool ready, double memory_gb = 16)
{
    CloudNode::Args args;
    args.name = name;
    args.instance_id = instance_id;
    // For name "A" and id "i-a" this gives "A (i-a)". The node list test expects plain "A" in the
    // combo, so the description and the list entry must stay distinguishable.
    args.short_desc = name + QStringLiteral(" (") + instance_id + QLatin1Char(')');
    args.region = CloudRegionDef(QStringLiteral("aws"), QStringLiteral("us-east-1"), QStringLiteral("US East"));
    args.state = NodeState::RUNNING;
    auto type = std::make_shared<CloudInstanceTypeDef>();
    type->instance_type = QStringLiteral("m5.xlarge");
    type->cpu_cores = 4;
    type->gpu_cores = 0;
    // The memory size is the one type figure the tests vary; cloud_connect_figures divides the
    // free memory by it, zero included.
    type->memory_gb = memory_gb;
    args.instance_type_def = type;
    auto node = std::make_shared<CloudNode>(args);
    // Readiness is set apart from the state: a node built with `ready` false is still RUNNING, and
    // cloud_connect_node_list relies on such a node being left out of the list.
    node->set_ready(ready);
    return node;
}

// Reads the connection kinds stored as item data, so the checks do not depend on the entry texts.
QList<LVXConn> kinds(const QComboBox* combo)
{
    QList<LVXConn> out;
    // Entry 0 is the "Please select ..." prompt, not a connection kind, so counting starts at 1.
    // An empty combo gives an empty list.
    for (int i = 1; i < combo->count(); ++i)
        out << combo->itemData(i).value<LVXConn>();
    return out;
}

// Names come back in the order of `names`, not in the order of the form. An expected list must
// therefore follow the order of SAVE_WIDGETS, or the comparison fails even when the right widgets
// are shown.
QStringList visible_names(const QWidget* root, const QStringList& names)
{
    QStringList out;
    for (const QString& name : names) {
        // A name that matches no child is left out just like a hidden widget, so renaming a widget
        // in the form means changing SAVE_WIDGETS as well.
        const QWidget* w = root->findChild<QWidget*>(name);
        // isVisibleTo looks only at the hide flags between the widget and `root`. A widget inside
        // a hidden frame counts as hidden even if it was never hidden itself.
        if (w && w->isVisibleTo(root))
            out << name;
    }
    return out;
}

// The save dialog's widgets whose visibility depends on the mode. Every `shown` list in
// save_modes_data has to be a subsequence of this one.
const QStringList SAVE_WIDGETS{"show_advanced_options_check", "include_data_frame", "output_conn_edit",
                               "output_conn_browse_button", "input_data_label", "input_data_combo",
                               "cloud_node_label", "input_conn_summary_label", "input_conn_edit",
                               "input_conn_browse_button", "output_data_label", "output_data_combo",
                               "output_conn_summary_label", "save_secrets_check", "warning_label",
                               "include_supporting_files_combo"};

} // namespace

// Qt Test runs the private slots one after another in declaration order, with initTestCase first,
// and calls a test once for each row its `_data` slot adds. One object serves the whole run, so
// whatever a test leaves in `fx` is seen by the tests after it.
class TestDialogPack2 : public QObject {
    Q_OBJECT

private slots:
    // Save operations create their default folder in the home folder.
    void initTestCase()
    {
        // If the temporary folder could not be made, the check stops here, before HOME is pointed
        // at a path that does not exist.
        QVERIFY(home.isValid());
        // Must come before any save dialog is built, because opening one in a save mode creates
        // the default folder under the home folder. Without this the tests would write into the
        // real home of whoever runs them.
        qputenv("HOME", QFile::encodeName(home.path()));
        icons_glbl.reset_icons(); // the embedded sampling editor shows icons
    }
    void form_defaults();
    void construction();
    void every_entry_reads_in_full();
    void rows_and_output_data();
    void rows_and_output();
    void added_row_widgets();
    void empty_numeric_list();
    void ok_and_cancel();
    void recorded_step();

    // Save dialog
    void save_mode_values_data();
    void save_mode_values();
    void save_form_defaults();
    void save_preset_data();
    void save_preset();
    void save_modes_data();
    void save_modes();
    void save_default_path_data();
    void save_default_path();
    void save_file_name_rules_data();
    void save_file_name_rules();
    void save_included_data();
    void save_export_onto_existing_file_data();
    void save_export_onto_existing_file();
    void save_rows_field_is_checked_in_the_dialog();
    void save_output_conf_follows_the_kind_shown();
    void save_explore_hand_off();
    void save_explore_answer_after_close();
    void save_apply_steps_refusals();
    void save_without_explore_receiver();
    void save_secrets_are_offered_and_off();

    // Cloud-connect dialog
    void cloud_connect_without_node();
    void cloud_connect_node_list();
    void cloud_connect_figures_data();
    void cloud_connect_figures();
    void cloud_connect_launch_new();

private:
    // The main window and state shared by all tests. The cloud node list, the signal hub and the
    // last used folder persist between tests, which is why the cloud tests empty the node list
    // when they finish.
    BenchFixture fx;
    // QTemporaryDir deletes the folder with its contents when the test object is destroyed, so
    // worksheets folders made by the dialogs do not stay behind.
    QTemporaryDir home;
    // A save dialog shown offscreen (not modal).
    std::unique_ptr<SaveDialog> save_dialog(SaveMode mode, bool with_client = false, int64_t rows = 100,
                                            const QString& tab_name = QStringLiteral("sales"),
                                            std::shared_ptr<WorksheetManager> wsm = nullptr,
                                            SaveDialog::OkHandler on_ok = nullptr)
    {
        // A manager passed in wins, and `with_client` is then ignored. The 3 is the tab id; the
        // hand-off test expects the same number back in the task and in the request to display the
        // tab.
        auto dlg = std::make_unique<SaveDialog>(fx.win.get(), fx.state.get(), wsm ? wsm : make_wsm(with_client), 3,
                                                tab_name, mode, std::move(on_ok), rows);
        // The children only report isVisible() as true once the window itself is shown, and many
        // checks depend on that. show() returns at once, unlike exec(), so the test can go on
        // driving the dialog.
        dlg->show();
        return dlg;
    }
};

// Checks the bare form without GroupByDialog. What is asserted here is the state the dialog starts
// from before it fills in columns and methods.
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
    // The first group-by combo and one item before it. Added combos follow behind, which is why
    // added_row_widgets expects row 3 at index 3.
    QCOMPARE(ui.groupByLayout->count(), 2);
    QCOMPARE(ui.summary1ComboBox->toolTip(), QString("Column to summarize (aggregate) \nOnly showing numeric columns"));
    // The group-by spacer lies outside the frame; the summary one inside it.
    QCOMPARE(ui.groupByTopVerticalLayout->count(), 2);
    QVERIFY(ui.groupByTopVerticalLayout->itemAt(1)->spacerItem());
    QCOMPARE(ui.summaryTopVerticalLayout->count(), 1);
    QCOMPARE(ui.summaryFrameVerticalLayout->count(), 3);
    QVERIFY(ui.summaryFrameVerticalLayout->itemAt(2)->spacerItem());
    QCOMPARE(ui.groupBy1ComboBox->parentWidget(), static_cast<QWidget*>(ui.groupByFrame));
    // Tab goes straight from the group-by side to the summary side; the labels and frames between
    // them take no focus.
    QCOMPARE(next_focusable(ui.groupBy1ComboBox), static_cast<QWidget*>(ui.summary1ComboBox));
}

// The starting state: row 1 on each side, no added rows and no output.
void TestDialogPack2::construction()
{
    GroupByDialog dlg(fx.win.get(), fx.state.get(), ALL, NUMERIC);
    QCOMPARE(texts(dlg.ui->groupBy1ComboBox), QStringList{"Select"} + ALL);
    QCOMPARE(texts(dlg.ui->summary1ComboBox), QStringList{"Select"} + NUMERIC);
    QCOMPARE(texts(dlg.ui->summaryMethod1ComboBox), LVXGenericUtil::get_aggregation_gui_options());
    QCOMPARE(dlg.ui->summaryMethod1ComboBox->currentText(), QString("Sum"));
    QVERIFY(dlg.arr_group_by_combo.isEmpty());
    QVERIFY(dlg.arr_summary_combo.isEmpty());
    // The ids hold the number of the last row, not a count of added rows, so they begin at 1 while
    // the arrays are empty. After one row is added the id is 2 and the array size 1.
    QCOMPARE(dlg.last_group_by_id, 1);
    QCOMPARE(dlg.last_summary_id, 1);
    QVERIFY(!dlg.ui->summaryMethod1ComboBox->font().bold());
    // The header is one point larger than the body font, measured against a combo so that the
    // check holds for any default font.
    QCOMPARE(dlg.ui->groupByHeaderLabel->font().pointSize(), dlg.ui->groupBy1ComboBox->font().pointSize() + 1);
    const auto [group_by, agg] = dlg.get_dialog_output();
    QVERIFY(group_by.isEmpty());
    // Row 1 already shows the method "Sum", but a method without a column adds nothing to the
    // output.
    QVERIFY(agg.empty());
}

// The lists are as wide as their entries, the rows added later too
// ("Mean (Average)" and "Select (optional)" were cut), at two font sizes.
void TestDialogPack2::every_entry_reads_in_full()
{
    for (const int point_size : {9, 16}) {
        GroupByDialog dlg(fx.win.get(), fx.state.get(), ALL, NUMERIC);
        // The size is set before the dialog is shown and before rows are added, so both the form's
        // lists and the later ones have to work out their width from the new font.
        QFont font = dlg.font();
        font.setPointSize(point_size);
        dlg.setFont(font);
        dlg.show();
        // Widths are only final after the window has been laid out, so measuring has to wait until
        // it is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        // Choosing a column in row 1 adds row 2, which gives the keys "g2", "s2" and "m2"
        // something to point at.
        dlg.ui->groupBy1ComboBox->setCurrentText("city");
        dlg.ui->summary1ComboBox->setCurrentText("sales");
        QCOMPARE(dlg.arr_group_by_combo.size(), 1);
        QCOMPARE(dlg.arr_summary_combo.size(), 1);
        // Lets the pending layout work for the new rows run before they are measured.
        QApplication::processEvents();
        for (const QString& key : {"g1", "g2", "s1", "s2", "m1", "m2"}) {
            QComboBox* combo = chooser(dlg, key);
            // Cut entries are joined into one text behind the chooser's key. With nothing cut both
            // sides read "m1: "; on failure the message names the chooser and the entries that did
            // not fit.
            QCOMPARE(key + ": " + cut_combo_entries(combo).join(" | "), key + ": ");
            // Closes the list before the next chooser is measured, so that two popups are never
            // open together.
            combo->hidePopup();
        }
    }
}

// Expected row counts include the trailing empty row. Choosing a column in the last row adds one
// more, so N choices made in fresh rows give N + 1 rows.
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
    // Rows are never taken away: row 3 came when row 2 was filled and stays after row 2 goes back
    // to its placeholder. The output simply skips rows at the placeholder, leaving "city".
    QTest::newRow("row 2 back to placeholder")
        << Actions{{"g1", "city"}, {"g2", "year"}, {"g2", "Select (optional)"}} << 3 << 1 << QStringList{"city"}
        << Items{};
    // Only the first choice in the last row adds a row. Row 1 is no longer last when it changes to
    // "year", so the count stays at 2. Setting "Max" without a column leaves the summary empty.
    QTest::newRow("row 1 changed again adds nothing")
        << Actions{{"g1", "city"}, {"g1", "year"}, {"m1", "Max"}} << 2 << 1 << QStringList{"year"} << Items{};
    // An empty row 1 does not end the reading: "year" and "cost" in row 2 still count, with the
    // method "sum" that row 2 started with.
    QTest::newRow("row 1 back to Select") << Actions{{"g1", "city"}, {"g2", "year"}, {"g1", "Select"},
                                                     {"s1", "sales"}, {"s2", "cost"}, {"s1", "Select"}}
                                          << 3 << 3 << QStringList{"year"} << Items{{"cost", {"sum"}}};
    // Repeated group-by columns are passed on as chosen, in row order and without removing
    // duplicates.
    QTest::newRow("same column twice") << Actions{{"g1", "city"}, {"g2", "year"}, {"g3", "city"}} << 4 << 1
                                       << QStringList{"city", "year", "city"} << Items{};
    // Summary rows are gathered by column. The rows sales/Sum, cost/Sum, sales/Max, sales/Sum give
    // sales {sum, max, sum} and cost {sum}: a key keeps the place of its first row, its methods
    // keep row order, and a repeated method stays.
    QTest::newRow("one key, two methods")
        << Actions{{"s1", "sales"}, {"s2", "cost"}, {"s3", "sales"}, {"m3", "Max"}, {"s4", "sales"}} << 1 << 5
        << QStringList{} << Items{{"sales", {"sum", "max", "sum"}}, {"cost", {"sum"}}};
    // Pairs the labels in the list with the method names in the output, for example "Std. Dev"
    // with "std" and "Mean Abs. Dev." with "mad". Eight filled rows leave a ninth empty one.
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
    // The two sides do not exclude each other: a column used for grouping may also be summarised.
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
    // The order of the actions matters, since a key such as "s2" can only be resolved after the
    // action that created row 2.
    for (const auto& [key, text] : actions) {
        QComboBox* combo = chooser(dlg, key);
        // Looking up the index first makes a wrong text in the table fail loudly. setCurrentText
        // on a list that cannot be edited ignores an unknown text, and the test would go on with
        // the wrong state.
        const int index = combo->findText(text);
        QVERIFY2(index >= 0, qPrintable(key + ": " + text));
        // The change signal is delivered during this call, so a new row exists by the time the
        // next action looks for it.
        combo->setCurrentIndex(index);
    }
    QCOMPARE(dlg.last_group_by_id, group_rows);
    QCOMPARE(dlg.arr_group_by_combo.size(), group_rows - 1);
    QCOMPARE(dlg.last_summary_id, summary_rows);
    QCOMPARE(dlg.arr_summary_method_combo.size(), summary_rows - 1);
    const auto [out_group_by, out_agg] = dlg.get_dialog_output();
    QCOMPARE(out_group_by, group_by);
    // items() gives the pairs in key order, so the comparison also covers the order in which
    // columns were first chosen.
    QCOMPARE(out_agg.items(), agg);
    // Reading changes nothing.
    QCOMPARE(dlg.get_dialog_output().first, group_by);
    QCOMPARE(dlg.last_group_by_id, group_rows);
}

void TestDialogPack2::added_row_widgets()
{
    GroupByDialog dlg(fx.win.get(), fx.state.get(), ALL, NUMERIC);
    dlg.ui->groupBy1ComboBox->setCurrentText("city");
    // at(0) is row 2, which exists because the line before filled row 1. Filling it creates row 3.
    dlg.arr_group_by_combo.at(0)->setCurrentText("year");
    dlg.ui->summary1ComboBox->setCurrentText("sales");
    dlg.arr_summary_combo.at(0)->setCurrentText("cost");

    // Added widgets carry their row number in the object name, so they can be found without going
    // through the dialog's arrays.
    QComboBox* g2 = dlg.findChild<QComboBox*>("group_by_combo_2");
    QComboBox* g3 = dlg.findChild<QComboBox*>("group_by_combo_3");
    QVERIFY(g2 && g3);
    QCOMPARE(g2->parentWidget(), static_cast<QWidget*>(dlg.ui->groupByFrame));
    QCOMPARE(dlg.ui->groupByLayout->indexOf(g3), 3);
    QCOMPARE(texts(g3), QStringList{"Select (optional)"} + ALL);
    // The tooltip counts the rows above: row N says N - 1, so row 2 reads "previous 1 columns" and
    // row 3 "previous 2 columns". The wording has no singular form.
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
        // Grid rows count from 0 and dialog rows from 1, so summary row 2 sits in grid row 1. The
        // column chooser is at column 0 and its method beside it at column 1.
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
    // at(1) was the method of row 3, the last row. A column chosen there would have made the id 4,
    // while a method leaves it at 3.
    QCOMPARE(dlg.last_summary_id, 3);
}

// A table without numeric columns can still be grouped. The summary list holds just its
// placeholder, and the group-by side grows and reports as usual.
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
    // Goes through a real mouse event, so the button, the button box and the dialog's accept slot
    // are tested together.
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
    // The rows become sales/Sum, cost/Mean, sales/Max. Gathered by column that is sales {sum, max}
    // followed by cost {mean}, although cost was chosen between the two sales rows.
    dlg.ui->groupBy1ComboBox->setCurrentText("city");
    dlg.ui->summary1ComboBox->setCurrentText("sales");
    dlg.arr_summary_combo.at(0)->setCurrentText("cost");
    dlg.arr_summary_method_combo.at(0)->setCurrentText("Mean (Average)");
    dlg.arr_summary_combo.at(1)->setCurrentText("sales");
    dlg.arr_summary_method_combo.at(1)->setCurrentText("Max");
    const auto [group_by, agg] = dlg.get_dialog_output();
    Step step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, group_by}, {StepParam::GROUP_BY_AGG_DICT, agg}});
    // Comparing after to_dict and from_dict shows what a saved worksheet would give back. A
    // serialised form that sorted its keys would put cost before sales and fail below.
    const Step back = Step::from_dict(step.to_dict());
    QCOMPARE(back.step_params.value(StepParam::COLUMN_LIST).to_text_list(), QStringList({"city"}));
    QCOMPARE(back.step_params.value(StepParam::GROUP_BY_AGG_DICT).to_text_list_dict().items(),
             (Items{{"sales", {"sum", "max"}}, {"cost", {"mean"}}}));
}

// ---------------------------------------------------------------------------
// Save dialog

void TestDialogPack2::save_mode_values_data()
{
    // The valid numbers are 0 to 3, and the save dialog stores the same numbers as item data of
    // its operation list. Changing one would break both save_preset and this table.
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("member"); // -1: refused
    QTest::newRow("save") << 0 << int(SaveMode::SAVE);
    QTest::newRow("save as") << 1 << int(SaveMode::SAVE_AS);
    QTest::newRow("export") << 2 << int(SaveMode::EXPORT_DATA);
    QTest::newRow("apply steps") << 3 << int(SaveMode::APPLY_STEPS);
    QTest::newRow("past the end") << 4 << -1;
    QTest::newRow("seven") << 7 << -1;
    QTest::newRow("no entry") << -1 << -1;
}

void TestDialogPack2::save_mode_values()
{
    QFETCH(int, value);
    QFETCH(int, member);
    if (member >= 0) {
        QCOMPARE(int(save_mode_from_value(value)), member);
        // Sends the mode through its text form and back, so each mode needs a text that no other
        // mode uses.
        QCOMPARE(save_mode_from_text(save_mode_text(save_mode_from_value(value))), save_mode_from_value(value));
        return;
    }
    // Caught by hand because the message is compared as well: value 7 must read "7 is not a valid
    // save mode". QFAIL is reached if no exception came.
    try {
        save_mode_from_value(value);
        QFAIL("accepted");
    } catch (const std::invalid_argument& e) {
        QCOMPARE(QString::fromStdString(e.what()), QStringLiteral("%1 is not a valid save mode").arg(value));
    }
}

void TestDialogPack2::save_form_defaults()
{
    QDialog root;
    Ui_SaveDialog ui;
    ui.setupUi(&root);
    QCOMPARE(root.objectName(), QString("SaveDialog"));
    QCOMPARE(root.windowTitle(), QString("Save"));
    QCOMPARE(root.minimumSize(), QSize(500, 0));
    // The form leaves the operation list empty; SaveDialog fills in the four operations, which
    // save_preset checks.
    QCOMPARE(ui.operation_combo->count(), 0);
    // These texts are matched letter for letter, and save_included_data selects entries by the
    // same texts, so a change in the form has to be made in both places.
    QCOMPARE(texts(ui.include_data_sampling_combo),
             QStringList({"Include All", "Include Top", "Include Bottom", "Do not incude data"}));
    QCOMPARE(ui.include_data_sampling_combo->currentIndex(), 0);
    QCOMPARE(texts(ui.input_data_combo), QStringList{"Please select source"});
    QCOMPARE(texts(ui.output_data_combo), QStringList{"Please select destination"});
    QCOMPARE(ui.include_data_rows_edit->maximumWidth(), 70);
    // The bare form has the box ticked. SaveDialog clears it, and save_secrets_are_offered_and_off
    // holds it to that, so the form's default never reaches the user.
    QVERIFY(ui.save_secrets_check->isChecked());
    QCOMPARE(ui.output_conn_edit->placeholderText(), QString("Please type file path to save or click ... to select"));
    QCOMPARE(ui.input_conn_edit->placeholderText(), QString("Please type file path to open or click ... to select"));
    QCOMPARE(ui.input_conn_summary_label->parentWidget(), ui.input_conn_frame);
    QCOMPARE(ui.verticalLayout->contentsMargins().left(), 15);
    // OK accepts, Cancel rejects.
    root.show();
    // Works on the bare form, so the link from the button box to accept() belongs to the form and
    // not to SaveDialog.
    ui.buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(root.result(), int(QDialog::Accepted));
}

// The preset turns on 50000 rows. A table of exactly 50000 is included whole; at 50001 the choice
// becomes "Include Top" with 50000 rows, and the advanced options open so that the user sees that
// data is left out.
void TestDialogPack2::save_preset_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("rows_text");
    QTest::addColumn<bool>("advanced");
    QTest::newRow("none") << qint64(0) << "Include All" << "0" << false;
    QTest::newRow("at the limit") << qint64(50000) << "Include All" << "50000" << false;
    QTest::newRow("one above") << qint64(50001) << "Include Top" << "50000" << true;
    QTest::newRow("far above") << qint64(100000) << "Include Top" << "50000" << true;
}

void TestDialogPack2::save_preset()
{
    QFETCH(qint64, rows);
    QFETCH(QString, choice);
    QFETCH(QString, rows_text);
    QFETCH(bool, advanced);
    auto dlg = save_dialog(SaveMode::SAVE, false, rows);
    QCOMPARE(dlg->ui->include_data_sampling_combo->currentText(), choice);
    QCOMPARE(dlg->ui->include_data_rows_edit->text(), rows_text);
    QCOMPARE(dlg->ui->show_advanced_options_check->isChecked(), advanced);
    QCOMPARE(dlg->ui->include_data_frame->isVisible(), advanced);
    QCOMPARE(texts(dlg->ui->operation_combo),
             QStringList({"Save Worksheet", "Save Worksheet As", "Export Data", "Apply Steps to another Data Source"}));
    // Index and stored mode value are equal for every entry. Other tests depend on it when they
    // pass int(SaveMode) to setCurrentIndex.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(dlg->ui->operation_combo->itemData(i).toInt(), i);
}

void TestDialogPack2::save_modes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("client");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<int>("boxes");
    // What both save modes show with a small table: the check box for the advanced options and the
    // path field with its button, but not the frame behind the check box.
    const QStringList save{"show_advanced_options_check", "output_conn_edit", "output_conn_browse_button"};
    QTest::newRow("save") << int(SaveMode::SAVE) << false << "Save Worksheet" << save << 0;
    QTest::newRow("save as") << int(SaveMode::SAVE_AS) << false << "Save Worksheet" << save << 0;
    // Without a node the local-file destination is preselected.
    QTest::newRow("export, local")
        << int(SaveMode::EXPORT_DATA) << false << "Export Data"
        << QStringList{"output_conn_edit", "output_conn_browse_button", "output_data_label", "output_data_combo"} << 0;
    // With a node, no destination is preselected, so the path field stays hidden until a kind is
    // chosen.
    QTest::newRow("export, node") << int(SaveMode::EXPORT_DATA) << true << "Export Data"
                                  << QStringList{"output_data_label", "output_data_combo"} << 0;
    QTest::newRow("apply steps, node")
        << int(SaveMode::APPLY_STEPS) << true << "Apply Steps"
        << QStringList{"input_data_label", "input_data_combo", "cloud_node_label", "output_data_label",
                       "output_data_combo"}
        << 0;
    // Opened in this mode without a node: the command said so before, the
    // dialog shows no box of its own before it shows.
    QTest::newRow("apply steps, local")
        << int(SaveMode::APPLY_STEPS) << false << "Apply Steps"
        << QStringList{"input_data_label", "input_data_combo", "cloud_node_label", "output_data_label",
                       "output_data_combo"}
        << 0;
}

void TestDialogPack2::save_modes()
{
    QFETCH(int, mode);
    QFETCH(bool, client);
    QFETCH(QString, title);
    QFETCH(QStringList, shown);
    QFETCH(int, boxes);
    // Has to exist before the dialog, so that a box raised while the dialog is being built is
    // recorded too and does not wait for a click.
    NoticeSeam seam;
    auto dlg = save_dialog(SaveMode(mode), client);
    QCOMPARE(dlg->windowTitle(), title);
    QCOMPARE(dlg->ui->operation_combo->currentIndex(), mode);
    // The three flags exclude each other; as each is 0 or 1, a sum of 1 means that exactly one is
    // set.
    QCOMPARE(int(dlg->save_mode) + int(dlg->export_data_mode) + int(dlg->apply_steps_mode), 1);
    // SAVE (0) and SAVE_AS (1) share the `save_mode` flag; only the operation list tells them
    // apart.
    QCOMPARE(dlg->save_mode, mode <= 1);
    QCOMPARE(visible_names(dlg.get(), SAVE_WIDGETS), shown);
    QCOMPARE(seam.boxes.size(), boxes);
    if (boxes)
        QCOMPARE(seam.boxes.front().text,
                 QStringLiteral("An error occurred:\n\nSelected destination is not supported for Local Files\nPlease "
                                "upload data to a cloud node and try again"));
    // Apply steps lists no local files; IN_MEMORY is never listed; both lists
    // hold the same kinds.
    const QList<LVXConn> listed = kinds(dlg->ui->output_data_combo);
    QCOMPARE(kinds(dlg->ui->input_data_combo), listed);
    QVERIFY(!listed.contains(LVXConn::IN_MEMORY));
    QCOMPARE(listed.contains(LVXConn::LOCAL_FILE), mode != int(SaveMode::APPLY_STEPS));
    QVERIFY(listed.contains(LVXConn::S3));
}

// Each row gives a tab name and the file name the dialog should propose. The suffix is appended
// without looking at the name, so a tab called "sales.ws" gives "sales.ws.ws".
void TestDialogPack2::save_default_path_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("tab_name");
    QTest::addColumn<QString>("file_name"); // empty: no default
    // The per-user folder: $LUMIVOREX_HOME when set (a folder of its own
    // under the test's home), else ~/lumivorex.
    QTest::addColumn<bool>("own_home");
    QTest::newRow("save") << int(SaveMode::SAVE) << "sales" << "sales.ws" << false;
    QTest::newRow("save as") << int(SaveMode::SAVE_AS) << "sales.ws" << "sales.ws.ws" << false;
    QTest::newRow("save as in LUMIVOREX_HOME") << int(SaveMode::SAVE_AS) << "sales" << "sales.ws" << true;
    QTest::newRow("export") << int(SaveMode::EXPORT_DATA) << "sales" << "" << false;
    // Names that would leave the folder, or name a hidden file, are made safe.
    QTest::newRow("parent folder") << int(SaveMode::SAVE) << "../../etc/x" << "___.._etc_x.ws" << false;
    QTest::newRow("separator") << int(SaveMode::SAVE) << "a/b\\c" << "a_b_c.ws" << false;
    QTest::newRow("dots only") << int(SaveMode::SAVE) << ".." << "__.ws" << false;
    // A tab without a name falls back to "worksheet", so the proposal is never a bare ".ws".
    QTest::newRow("empty") << int(SaveMode::SAVE) << "" << "worksheet.ws" << false;
}

void TestDialogPack2::save_default_path()
{
    QFETCH(int, mode);
    QFETCH(QString, tab_name);
    QFETCH(QString, file_name);
    QFETCH(bool, own_home);
    const QString folder = QDir(home.path()).filePath(own_home ? QStringLiteral("own place") : QStringLiteral("lumivorex"));
    EnvVar user_home("LUMIVOREX_HOME", own_home ? QFile::encodeName(folder) : QByteArray());
    // Removes what an earlier row left behind. Otherwise the check that the dialog created the
    // folder, or that an export did not, would only see the old one.
    QDir(folder).removeRecursively();
    auto dlg = save_dialog(SaveMode(mode), false, 10, tab_name);
    if (file_name.isEmpty()) {
        QCOMPARE(dlg->ui->output_conn_edit->text(), QString());
        // An export proposes no path and must not create the per-user folder either.
        QVERIFY(!QFileInfo::exists(folder));
        return;
    }
    const QString path = dlg->ui->output_conn_edit->text();
    QCOMPARE(path, QDir(folder).filePath(file_name));
    QCOMPARE(QFileInfo(path).absolutePath(), folder);
    // The folder is made while the dialog opens, before the user has pressed OK.
    QVERIFY(QFileInfo(folder).isDir());
    // The result names that file, with the included-data choice.
    const ConnConfPtr out = dlg->output_conn_conf();
    QVERIFY(out);
    QCOMPARE(out->conn_type(), LVXConn::LOCAL_FILE);
    QCOMPARE(out->file_path, path);
    QCOMPARE(out->sampling_method, QString("ALL"));
    // The table was opened with 10 rows, below the preset limit, so the result says "ALL" with a
    // size of 10.
    QCOMPARE(out->sample_size, std::optional<int64_t>(10));
}

// The suffix of the picked file decides the operation. ".csv" and ".xlsx" turn a save into an
// export; ".parquet" does so too, but is then refused with a box and its path is not written.
// Picked from an export, the same ".parquet" is accepted.
void TestDialogPack2::save_file_name_rules_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QString>("box_title");
    QTest::newRow("ws stays a save") << int(SaveMode::SAVE) << "/tmp/a.ws" << "Save Worksheet" << true << "";
    QTest::newRow("csv becomes an export") << int(SaveMode::SAVE) << "/tmp/a.csv" << "Export Data" << true << "";
    QTest::newRow("xlsx becomes an export") << int(SaveMode::SAVE_AS) << "/tmp/a.xlsx" << "Export Data" << true << "";
    QTest::newRow("parquet refused in a save")
        << int(SaveMode::SAVE) << "/tmp/a.parquet" << "Export Data" << false << "Cloud node needed";
    QTest::newRow("parquet taken in an export") << int(SaveMode::EXPORT_DATA) << "/tmp/a.parquet" << "Export Data"
                                                << true << "";
}

void TestDialogPack2::save_file_name_rules()
{
    QFETCH(int, mode);
    QFETCH(QString, name);
    QFETCH(QString, operation);
    QFETCH(bool, written);
    QFETCH(QString, box_title);
    NoticeSeam seam;
    auto dlg = save_dialog(SaveMode(mode));
    // Read before the click, because picking a data file can switch the dialog from saving to
    // exporting, while the filter checks are about the mode in which the file dialog opened.
    const bool exporting = dlg->export_data_mode;
    // The answer is queued first; the click runs the file dialog and comes back only after it has
    // been answered.
    seam.answer_dialog(name);
    dlg->ui->output_conn_browse_button->click();
    QCOMPARE(seam.dialogs.size(), 1);
    QCOMPARE(seam.dialogs.front().title, QString("Save File"));
    // An export offers data types only; saving offers the worksheet file first.
    const QString first_type = seam.dialogs.front().filter.section(QStringLiteral(";;"), 0, 0);
    QCOMPARE(first_type.contains(QStringLiteral("*.ws")), !exporting);
    QCOMPARE(seam.dialogs.front().filter.contains(QStringLiteral("*.ws")), !exporting);
    QCOMPARE(dlg->ui->operation_combo->currentText(), operation);
    QCOMPARE(dlg->ui->output_conn_edit->text(), written ? name : QString());
    // The folder is remembered for every row, including the one whose file was refused.
    QCOMPARE(fx.state->last_used_folder, QString("/tmp"));
    if (box_title.isEmpty()) {
        QVERIFY(seam.boxes.isEmpty());
    } else {
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.front().title, box_title);
    }
    // Also true of rows that began as a save: the switch selects the local file as destination, so
    // the path field stays in view with the name in it.
    if (operation == QLatin1String("Export Data")) {
        QVERIFY(dlg->export_data_mode);
        QCOMPARE(dlg->ui->output_data_combo->currentData().value<LVXConn>(), LVXConn::LOCAL_FILE);
        QVERIFY(dlg->ui->output_conn_edit->isVisible());
    }
    if (written) {
        // The export writes every row; a worksheet file keeps the choice.
        const ConnConfPtr out = dlg->output_conn_conf();
        QCOMPARE(out->file_path, name);
        QCOMPARE(out->sampling_method, QString("ALL"));
    }
    // A cancelled file dialog changes nothing.
    const QString before = dlg->ui->output_conn_edit->text();
    // The one queued answer has been used up, so this second browse gets no file and stands for a
    // cancel.
    dlg->ui->output_conn_browse_button->click();
    QCOMPARE(dlg->ui->output_conn_edit->text(), before);
}

// An answer of 0 is QMessageBox::NoButton and leaves the question to its default button. Keep Both
// takes the first free number: with "ws_sales.csv" and "ws_sales (1).csv" present, the export goes
// to "ws_sales (2).csv".
void TestDialogPack2::save_export_onto_existing_file_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("there");  // files in the folder before OK
    QTest::addColumn<int>("answer");         // QMessageBox::StandardButton; NoButton: the default
    QTest::addColumn<int>("questions");
    QTest::addColumn<QString>("written_to"); // the file the export goes to; empty: the dialog stays open
    const QStringList one{"ws_sales.csv"};
    QTest::newRow("no file there") << int(SaveMode::EXPORT_DATA) << QStringList{} << 0 << 0 << "ws_sales.csv";
    QTest::newRow("default keeps both") << int(SaveMode::EXPORT_DATA) << one << 0 << 1 << "ws_sales (1).csv";
    QTest::newRow("keep both, (1) taken")
        << int(SaveMode::EXPORT_DATA) << QStringList{"ws_sales.csv", "ws_sales (1).csv"} << int(QMessageBox::Save) << 1
        << "ws_sales (2).csv";
    QTest::newRow("replace") << int(SaveMode::EXPORT_DATA) << one << int(QMessageBox::Yes) << 1 << "ws_sales.csv";
    QTest::newRow("skip") << int(SaveMode::EXPORT_DATA) << one << int(QMessageBox::No) << 1 << "";
    // Saving the worksheet file again is what Save is for.
    QTest::newRow("save, not an export") << int(SaveMode::SAVE) << QStringList{"ws_sales.ws"} << 0 << 0
                                         << "ws_sales.ws";
}

// An export onto a local file that is already there asks first, as a
// transfer does: Replace, Keep Both (beside it, under a free name), Skip.
void TestDialogPack2::save_export_onto_existing_file()
{
    QFETCH(int, mode);
    QFETCH(QStringList, there);
    QFETCH(int, answer);
    QFETCH(int, questions);
    QFETCH(QString, written_to);
    // A new folder for each row, so files from one case cannot change which name is free in the
    // next.
    QTemporaryDir folder;
    for (const QString& name : there) {
        QFile f(folder.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("region\nEurope\n");
    }
    NoticeSeam seam;
    // Nothing is queued for 0, so the box takes its default, which the table expects to behave as
    // Keep Both.
    if (answer)
        seam.answer(QMessageBox::StandardButton(answer));
    QStringList outputs;
    // The handler runs on an accepted OK and notes the path at that moment. That shows whether
    // Keep Both had already changed the name when the caller asked for it.
    auto dlg = save_dialog(SaveMode(mode), false, 100, QStringLiteral("sales"), nullptr,
                           [&outputs](SaveDialog& d) { outputs << d.output_conn_conf()->file_path; });
    const QString target = folder.filePath(mode == int(SaveMode::SAVE) ? "ws_sales.ws" : "ws_sales.csv");
    seam.answer_dialog(target);
    dlg->ui->output_conn_browse_button->click();
    QCOMPARE(dlg->ui->output_conn_edit->text(), target);
    dlg->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(seam.boxes.size(), questions);
    if (questions) {
        const NoticeRecord& box = seam.boxes.front();
        QCOMPARE(box.kind, NoticeKind::Question);
        QCOMPARE(box.title, QStringLiteral("File already there"));
        // The question has to name both the file and its folder, written with the platform's own
        // separators.
        QVERIFY2(box.text.contains("ws_sales.csv") && box.text.contains(QDir::toNativeSeparators(folder.path())),
                 qPrintable(box.text));
        QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::Save | QMessageBox::No);
        QCOMPARE(box.default_button, QMessageBox::Save);
    }
    QCOMPARE(outputs, written_to.isEmpty() ? QStringList() : QStringList{folder.filePath(written_to)});
    // Skip means neither a handler call nor a closed dialog, so the user can pick another name.
    // All other answers close it.
    QCOMPARE(dlg->isVisible(), written_to.isEmpty());
    // Nothing that was there is touched by the dialog.
    for (const QString& name : there) {
        QFile f(folder.filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Holds for Replace as well: the dialog only settles the path, and writing the file is
        // left to the caller.
        QCOMPARE(f.readAll(), QByteArray("region\nEurope\n"));
    }
}

void TestDialogPack2::save_included_data()
{
    NoticeSeam seam;
    // With 100000 rows the dialog opens on "Include Top" with the advanced options showing, so the
    // fields checked below are visible from the start.
    auto dlg = save_dialog(SaveMode::SAVE, false, 100000);
    QVERIFY(dlg->ui->include_data_frame->isVisible());
    struct Case {
        const char* choice;
        const char* rows;
        const char* method;
        bool rows_shown;
        bool warning;
    };
    // The cases run in this order on one dialog. "Include Top" is where it started, so it comes
    // last and every step is a real change. Leaving the data out is expressed as method "ALL" with
    // size 0, not as a method of its own.
    const Case cases[] = {{"Include All", "100000", "ALL", true, false},
                          {"Include Bottom", "50000", "BOTTOM", true, false},
                          {"Do not incude data", "0", "ALL", false, true},
                          {"Include Top", "50000", "TOP", true, false}};
    for (const Case& c : cases) {
        dlg->ui->include_data_sampling_combo->setCurrentText(QString::fromLatin1(c.choice));
        // Choosing an entry refills the row field: the full 100000 for all, the limit of 50000 for
        // top or bottom, and 0 for none.
        QCOMPARE(dlg->ui->include_data_rows_edit->text(), QString::fromLatin1(c.rows));
        QCOMPARE(dlg->ui->include_data_rows_edit->isVisible(), c.rows_shown);
        QCOMPARE(dlg->ui->include_data_rows_label->isVisible(), c.rows_shown);
        QCOMPARE(dlg->ui->warning_label->isVisible(), c.warning);
        if (c.warning)
            QVERIFY(dlg->ui->warning_label->text().startsWith(
                QStringLiteral("Warning: If you do not include any data and loose access")));
        const ConnConfPtr out = dlg->output_conn_conf();
        QCOMPARE(out->sampling_method, QString::fromLatin1(c.method));
        QCOMPARE(out->sample_size, std::optional<int64_t>(QByteArray(c.rows).toLongLong()));
    }
    // A click on the advanced options hides the frame and the warning line.
    dlg->ui->include_data_sampling_combo->setCurrentText(QStringLiteral("Do not incude data"));
    dlg->ui->show_advanced_options_check->click();
    QVERIFY(!dlg->ui->include_data_frame->isVisible());
    QVERIFY(!dlg->ui->warning_label->isVisible());
}

void TestDialogPack2::save_rows_field_is_checked_in_the_dialog()
{
    NoticeSeam seam;
    int ok_calls = 0;
    auto dlg = save_dialog(SaveMode::SAVE, false, 100, QStringLiteral("sales"), nullptr,
                           [&ok_calls](SaveDialog&) { ++ok_calls; });
    dlg->ui->output_conn_edit->setText(QStringLiteral("/tmp/a.ws"));
    // Letters cannot be typed.
    dlg->ui->include_data_rows_edit->clear();
    // Typed keys pass through the field's input check, so "12ab" leaves "12". setText goes round
    // that check, which is how the test gets "x1" into the field below.
    QTest::keyClicks(dlg->ui->include_data_rows_edit, QStringLiteral("12ab"));
    QCOMPARE(dlg->ui->include_data_rows_edit->text(), QString("12"));
    // A text that is no count (set by program) is refused on OK: the dialog
    // stays open and the worksheet is not called.
    dlg->ui->include_data_rows_edit->setText(QStringLiteral("x1"));
    // output_conn_conf throws for text that is not a number. The OK handling has to catch that,
    // show the box and keep the dialog open, since the exception must not escape into Qt's event
    // handling.
    QVERIFY_EXCEPTION_THROWN(dlg->output_conn_conf(), std::invalid_argument);
    dlg->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(ok_calls, 0);
    QVERIFY(dlg->isVisible());
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.front().text, QStringLiteral("An error occurred:\n\nPlease enter the number of rows to include "
                                                     "as a whole number"));
    // After a refusal the same dialog is still usable: corrected to 25, OK goes through and the
    // handler is called exactly once.
    dlg->ui->include_data_rows_edit->setText(QStringLiteral("25"));
    dlg->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(ok_calls, 1);
    QCOMPARE(dlg->result(), int(QDialog::Accepted));
    // Cancel never calls the worksheet.
    auto cancelled = save_dialog(SaveMode::SAVE, false, 100, QStringLiteral("sales"), nullptr,
                                 [&ok_calls](SaveDialog&) { ++ok_calls; });
    cancelled->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
    QCOMPARE(ok_calls, 1);
}

// Checks that a stored answer is returned only while its own kind is selected, on the output side
// and on the input side.
void TestDialogPack2::save_output_conf_follows_the_kind_shown()
{
    auto dlg = save_dialog(SaveMode::EXPORT_DATA, true);
    // An answer stored for S3 counts only while S3 is the kind shown.
    auto s3 = std::make_shared<S3ConnConf>();
    s3->s3_bucket = QStringLiteral("b");
    dlg->_output_conn_conf = s3;
    // Stops the list's change signal, so selecting S3 sets the entry without starting an explore
    // task. It stays blocked until the end of the test.
    QSignalBlocker block(dlg->ui->output_data_combo); // no hand-off in this test
    SaveDialog::_set_combo_selected_data(dlg->ui->output_data_combo, LVXConn::S3);
    // Compares pointers: the stored object itself is returned, not a copy.
    QCOMPARE(dlg->output_conn_conf(), ConnConfPtr(s3));
    SaveDialog::_set_combo_selected_data(dlg->ui->output_data_combo, LVXConn::POSTGRESQL);
    QCOMPARE(dlg->output_conn_conf(), ConnConfPtr());
    // The input side likewise; the prompt entry is no input, a typed path
    // is one only on the local-file entry.
    dlg->_input_conn_conf = s3;
    QSignalBlocker block_in(dlg->ui->input_data_combo);
    dlg->ui->input_conn_edit->setText(QStringLiteral("data.csv"));
    // The stored S3 answer and the typed path are both present here, yet the prompt entry yields
    // neither. Only the entry shown decides which one counts.
    QCOMPARE(dlg->input_conn_conf(), ConnConfPtr());
    SaveDialog::_set_combo_selected_data(dlg->ui->input_data_combo, LVXConn::MYSQL);
    QCOMPARE(dlg->input_conn_conf(), ConnConfPtr());
    SaveDialog::_set_combo_selected_data(dlg->ui->input_data_combo, LVXConn::LOCAL_FILE);
    QCOMPARE(dlg->input_conn_conf()->file_path, QString("data.csv"));
}

void TestDialogPack2::save_explore_hand_off()
{
    NoticeSeam seam;
    SignalRegistry& hub = *fx.state->signals_;
    QObject receiver;
    ExploreTaskPtr task;
    hub.connect_to_on_start_explore_task([&task](const ExploreTaskPtr& t) { task = t; }, &receiver);
    QList<int> displayed;
    hub.connect_to_on_display_tab([&displayed](int id) { displayed << id; }, &receiver);

    int ok_calls = 0;
    ConnConfPtr written_to;
    // Created with new because the dialog deletes itself after a run that ends without a pending
    // task. A stack object would be destroyed twice.
    auto* dlg = new SaveDialog(fx.win.get(), fx.state.get(), make_wsm(true), 3, QStringLiteral("sales"),
                               SaveMode::EXPORT_DATA, [&](SaveDialog& d) {
                                   ++ok_calls;
                                   written_to = d.output_conn_conf();
                               },
                               100);
    // The guard becomes null when the dialog is deleted, so the test can check for that without
    // touching the old pointer.
    QPointer<SaveDialog> guard(dlg);
    // The user picks a file on the node: the task goes out and the dialog hides.
    QTimer::singleShot(0, [dlg] { SaveDialog::_set_combo_selected_data(dlg->ui->output_data_combo, LVXConn::NODE_FILE); });
    dlg->exec();
    QVERIFY(task);
    QVERIFY(!dlg->isVisible());
    QVERIFY(dlg->awaiting_explore());
    QCOMPARE(task->mode, ExploreMode::SAVE);
    QCOMPARE(task->tab_id, std::optional<int>(3));
    QCOMPARE(task->default_conn_type, std::optional<LVXConn>(LVXConn::NODE_FILE));
    QCOMPARE(task->ok_button_text, QString("Select output"));
    QCOMPARE(task->toolbar_title, QString("Select output destination"));
    QCOMPARE(task->tag, QString("output"));
    // The task leaves both lists of kinds unset, so the dialog puts no restriction on what may be
    // picked.
    QVERIFY(!task->enabled_conn_type_list && !task->disabled_conn_type_list);

    // A cancelled answer shows the dialog again as it was.
    bool shown_again = false;
    // Queued before the handler is called, because the handler shows the dialog again and does not
    // return until it is closed. Without this timer the test would hang there.
    QTimer::singleShot(0, [&] {
        shown_again = dlg->isVisible();
        QCOMPARE(dlg->ui->output_conn_edit->text(), QString());
        dlg->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
    });
    // The last argument marks the answer as cancelled; the four nulls before it carry no result.
    task->task_complete_handler(task, std::make_shared<ExploreResult>(nullptr, nullptr, nullptr, nullptr, true));
    QVERIFY(shown_again);
    QCOMPARE(displayed, QList<int>{3});
    QCOMPARE(ok_calls, 0);
    // Deferred deletion normally waits for an event loop, and none is running here, so the pending
    // delete events are delivered by hand before the guard is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!guard); // its last run ended without a task

    // Again, answered: the node file is stored and shown, and OK hands it on.
    task.reset();
    dlg = new SaveDialog(fx.win.get(), fx.state.get(), make_wsm(true), 3, QStringLiteral("sales"),
                         SaveMode::EXPORT_DATA, [&](SaveDialog& d) {
                             ++ok_calls;
                             written_to = d.output_conn_conf();
                         },
                         100);
    guard = dlg;
    QTimer::singleShot(0, [dlg] { SaveDialog::_set_combo_selected_data(dlg->ui->output_data_combo, LVXConn::NODE_FILE); });
    dlg->exec();
    QVERIFY(task);
    auto answer = std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/out.csv"));
    auto node = make_node(QStringLiteral("Node A"), QStringLiteral("i-a"), true);
    QString edit_text;
    QTimer::singleShot(0, [&] {
        // The text is read inside the resumed run, before OK closes and deletes the dialog.
        edit_text = dlg->ui->output_conn_edit->text();
        dlg->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    });
    task->task_complete_handler(task, std::make_shared<ExploreResult>(answer, node, EngConf::create(LVXEng::PANDAS)));
    QCOMPARE(edit_text, answer->friendly_desc());
    QCOMPARE(ok_calls, 1);
    QCOMPARE(written_to, ConnConfPtr(answer));
    // One request to display tab 3 for each answer, the cancelled one included: the user is
    // brought back to the worksheet either way.
    QCOMPARE(displayed, (QList<int>{3, 3}));
    QCOMPARE(seam.boxes.size(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!guard);
}

void TestDialogPack2::save_explore_answer_after_close()
{
    NoticeSeam seam;
    SignalRegistry& hub = *fx.state->signals_;
    QObject receiver;
    ExploreTaskPtr task;
    hub.connect_to_on_start_explore_task([&task](const ExploreTaskPtr& t) { task = t; }, &receiver);
    int displayed = 0;
    hub.connect_to_on_display_tab([&displayed](int) { ++displayed; }, &receiver);
    int ok_calls = 0;
    auto* dlg = new SaveDialog(fx.win.get(), fx.state.get(), make_wsm(true), 3, QStringLiteral("sales"),
                               SaveMode::APPLY_STEPS, [&](SaveDialog&) { ++ok_calls; }, 100);
    // Uses the input side, so the tag, button text and title of the task are covered for "input"
    // as they are for "output" in the hand-off test.
    QTimer::singleShot(0, [dlg] { SaveDialog::_set_combo_selected_data(dlg->ui->input_data_combo, LVXConn::S3); });
    dlg->exec();
    QVERIFY(task);
    QCOMPARE(task->tag, QString("input"));
    QCOMPARE(task->ok_button_text, QString("Select input"));
    QCOMPARE(task->toolbar_title, QString("Select input data"));
    // The worksheet tab closes the waiting dialog with it; the answer then
    // finds nothing to show.
    dlg->reject();
    delete dlg;
    // The task outlives the dialog, so its handler has to notice that the dialog is gone before
    // using it. Neither the tab nor the OK handler may be called.
    task->task_complete_handler(task, std::make_shared<ExploreResult>(std::make_shared<S3ConnConf>()));
    QCOMPARE(displayed, 0);
    QCOMPARE(ok_calls, 0);
    // Also rules out that the late answer built a new save dialog.
    for (QWidget* w : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<SaveDialog*>(w));
}

void TestDialogPack2::save_apply_steps_refusals()
{
    // Without a node worker: opened in this mode, no box stands alone before
    // the dialog shows (the command has said it); the dialog's note says why
    // local files are not offered as a source; a kind that needs a node is
    // refused without a hand-off; choosing the mode in the shown dialog says
    // it at once.
    NoticeSeam seam;
    ExploreTaskPtr task;
    QObject receiver;
    // Connected only to show that no task goes out. With a receiver present, a missing task is due
    // to the refusal and not to the lack of someone to answer.
    fx.state->signals_->connect_to_on_start_explore_task([&task](const ExploreTaskPtr& t) { task = t; }, &receiver);
    auto dlg = save_dialog(SaveMode::APPLY_STEPS, false);
    QCOMPARE(seam.boxes.size(), 0);
    QVERIFY(dlg->apply_steps_mode);
    QCOMPARE(dlg->ui->operation_combo->currentText(), QString("Apply Steps to another Data Source"));
    QVERIFY(dlg->ui->cloud_node_label->isVisible());
    QVERIFY2(dlg->ui->cloud_node_label->text().contains(QStringLiteral("files on this computer are not offered")),
             qPrintable(dlg->ui->cloud_node_label->text()));
    // This time the change signal is not blocked, so the choice runs the dialog's own check, which
    // refuses with a box and starts no task.
    SaveDialog::_set_combo_selected_data(dlg->ui->input_data_combo, LVXConn::S3);
    QCOMPARE(seam.boxes.size(), 1);
    QVERIFY(seam.boxes.front().text.contains(QStringLiteral("Please upload data to a cloud node")));
    auto other = save_dialog(SaveMode::EXPORT_DATA, false);
    other->ui->operation_combo->setCurrentIndex(int(SaveMode::APPLY_STEPS));
    QCOMPARE(seam.boxes.size(), 2);
    QCOMPARE(seam.boxes.back().text, seam.boxes.front().text);
    // The box belongs to the dialog in which the mode was changed, so with two dialogs open it
    // appears over the right one.
    QCOMPARE(seam.boxes.back().parent.data(), static_cast<QWidget*>(other.get()));
    QVERIFY(!task);
    QVERIFY(dlg->isVisible());
    QVERIFY(dlg->ui->input_conn_summary_label->isVisible());
    QCOMPARE(dlg->ui->input_conn_summary_label->text(), QString("Please click ... to select"));
    // No input: the result carries none, so the worksheet refuses the run.
    QCOMPARE(dlg->input_conn_conf(), ConnConfPtr());
}

void TestDialogPack2::save_without_explore_receiver()
{
    // Nobody answers explore tasks (no Explore tab): the dialog does not hide
    // itself for good, it says why and stays.
    NoticeSeam seam;
    // Earlier tests connected receivers to this same hub. The check holds because those
    // connections ended with their local receiver objects; one left behind would make the dialog
    // hide and wait for an answer.
    QVERIFY(!fx.state->signals_->has_explore_task_receiver());
    auto dlg = save_dialog(SaveMode::EXPORT_DATA, true);
    SaveDialog::_set_combo_selected_data(dlg->ui->output_data_combo, LVXConn::S3);
    QVERIFY(dlg->isVisible());
    // With no one to answer, the dialog must not mark itself as waiting, since nothing would ever
    // bring it back.
    QVERIFY(!dlg->awaiting_explore());
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.front().text,
             QStringLiteral("An error occurred:\n\nThe Explore tab is not available to select this location"));
}

void TestDialogPack2::save_secrets_are_offered_and_off()
{
    auto wsm = make_wsm(false);
    auto ws = std::make_shared<Worksheet>(std::make_shared<ActivityLog>());
    auto s3 = std::make_shared<S3ConnConf>(QStringLiteral("us-east-1"), QString(), std::nullopt, QStringLiteral("AK"),
                                           QStringLiteral("secret-key"), QString(), QStringLiteral("b"),
                                           QStringList{"k.csv"});
    // The credentials sit in the worksheet's export step, so holds_secrets has to look into the
    // recorded steps and not just at the data source.
    ws->set_export_data_step(std::make_shared<Step>(StepType::SAVE, StepParams{{StepParam::CONN_CONF, StepValue(s3)}}));
    wsm->set_ws(ws);
    QVERIFY(wsm->holds_secrets());
    auto dlg = save_dialog(SaveMode::SAVE, false, 10, QStringLiteral("s"), wsm);
    QVERIFY(dlg->ui->save_secrets_check->isVisible());
    QVERIFY(!dlg->ui->save_secrets_check->isChecked());
    QVERIFY(!dlg->save_secrets());
    dlg->ui->save_secrets_check->setChecked(true);
    QVERIFY(dlg->save_secrets());
    // The box was ticked just before, and the switch to an export hides it. save_secrets() must
    // then say no whatever the hidden box holds.
    dlg->ui->operation_combo->setCurrentIndex(int(SaveMode::EXPORT_DATA));
    QVERIFY(!dlg->ui->save_secrets_check->isVisible());
    QVERIFY(!dlg->save_secrets());
    // A worksheet without secrets is never asked.
    auto plain = save_dialog(SaveMode::SAVE);
    QVERIFY(!plain->ui->save_secrets_check->isVisible());
}

// ---------------------------------------------------------------------------
// Cloud-connect dialog

void TestDialogPack2::cloud_connect_without_node()
{
    // The manager is shared by all tests, so the list is set explicitly instead of relying on what
    // ran before.
    fx.state->cloud_manager->set_node_list({});
    CloudConnectDialog dlg(fx.win.get(), fx.state.get(), std::make_shared<SamplingSettings>());
    dlg.show();
    QVERIFY(!dlg.ui->cloud_node_group_box->isVisible());
    QVERIFY(!dlg.ui->cloud_node_status_group_box->isVisible());
    QVERIFY(!dlg.ui->worker_status_group_box->isVisible());
    // The two fixed entries frame the node list, the prompt first and "Launch New" last, and
    // remain when there are no nodes.
    QCOMPARE(texts(dlg.ui->cloud_nodes_combo), QStringList({"Please select", "Launch New"}));
    QCOMPARE(dlg.ui->cloud_nodes_combo->currentIndex(), 0);
    QCOMPARE(dlg.get_selected_node(), CloudNodePtr());
    QCOMPARE(dlg.ui->sampling_settings_vertical_layout->count(), 1);
    QCOMPARE(CloudConnectDialog::PLEASE_SELECT, QString("PLEASE_SELECT"));
    QCOMPARE(CloudConnectDialog::LAUNCH_NEW, QString("LAUNCH_NEW"));
    // OK is accepted with nothing chosen. The caller then gets a null node and has to be ready for
    // it.
    dlg.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
}

void TestDialogPack2::cloud_connect_node_list()
{
    const CloudNodePtr a = make_node(QStringLiteral("A"), QStringLiteral("i-a"), true);
    const CloudNodePtr b = make_node(QStringLiteral("B"), QStringLiteral("i-b"), false);
    const CloudNodePtr c = make_node(QStringLiteral("C"), QStringLiteral("i-c"), true);
    fx.state->cloud_manager->set_node_list({a, b, c});
    // `c` is the worksheet's present node and 5 its worker. The node is preselected and marked " -
    // current" in the list, and the panels describe it.
    CloudConnectDialog dlg(fx.win.get(), fx.state.get(), std::make_shared<SamplingSettings>(), c, 5);
    QCOMPARE(texts(dlg.ui->cloud_nodes_combo), QStringList({"Please select", "A", "C - current", "Launch New"}));
    // Index 2 and not 3, because B is not ready and has no entry: the prompt is 0, A is 1 and C is
    // 2.
    QCOMPARE(dlg.ui->cloud_nodes_combo->currentIndex(), 2);
    QCOMPARE(dlg.get_selected_node(), c); // the very object of the node list
    dlg.ui->cloud_nodes_combo->setCurrentIndex(1);
    QCOMPARE(dlg.get_selected_node(), a);
    QCOMPARE(dlg.ui->cloud_node_name_value_label->text(), QString("C")); // panels keep the worksheet's node
    QCOMPARE(dlg.ui->worker_id_value_label->text(), QString("5"));
    // A node that is not ready is not offered, and not preselected.
    CloudConnectDialog not_ready(fx.win.get(), fx.state.get(), std::make_shared<SamplingSettings>(), b);
    QCOMPARE(not_ready.ui->cloud_nodes_combo->currentIndex(), 0);
    QCOMPARE(not_ready.ui->cloud_node_name_value_label->text(), QString("B"));
    // No worker id was passed, so the panel shows "None" instead of a number.
    QCOMPARE(not_ready.ui->worker_id_value_label->text(), QString("None"));
    fx.state->cloud_manager->set_node_list({});
}

void TestDialogPack2::cloud_connect_figures_data()
{
    QTest::addColumn<double>("memory_gb");
    QTest::addColumn<qint64>("free_bytes");
    QTest::addColumn<QString>("free_text");
    QTest::addColumn<QString>("percentage");
    QTest::addColumn<qint64>("reported_total"); // 0: the agent says none
    const qint64 gib = qint64(1) << 30;
    // The two figures round differently. 1073741823 bytes are below 1 GB, so the text uses MB and
    // rounds up to "1024 MB"; the share of 2 GB is 49.99... percent and is cut down to "49".
    QTest::newRow("one byte short of half") << 2.0 << (gib - 1) << "1024 MB" << "49" << qint64(0);
    // Zero bytes give an empty text but still a percentage of "0".
    QTest::newRow("none free") << 2.0 << qint64(0) << "" << "0" << qint64(0);
    QTest::newRow("all free") << 1.0 << gib << "1 GB" << "100" << qint64(0);
    // A type without a memory size gives no percentage (and no crash).
    QTest::newRow("no memory size") << 0.0 << gib << "1 GB" << "" << qint64(0);
    // The machine's own total, as its agent reports it, counts; never past 100.
    QTest::newRow("reported total") << 2.0 << gib << "1 GB" << "25" << 4 * gib;
    // 2 GB free on a 1 GB type would be 200 percent and is held at 100.
    QTest::newRow("more free than the type") << 1.0 << 2 * gib << "2 GB" << "100" << qint64(0);
}

void TestDialogPack2::cloud_connect_figures()
{
    QFETCH(double, memory_gb);
    QFETCH(qint64, free_bytes);
    QFETCH(QString, free_text);
    QFETCH(QString, percentage);
    QFETCH(qint64, reported_total);
    const CloudNodePtr node = make_node(QStringLiteral("N"), QStringLiteral("i-n"), true, memory_gb);
    fx.state->cloud_manager->set_node_list({node});
    CloudConnectDialog dlg(fx.win.get(), fx.state.get(), std::make_shared<SamplingSettings>(), node, 9);
    // Before the statistics arrive only the fixed figures are shown.
    QCOMPARE(dlg.ui->cpu_value_label->text(), QString("4"));
    QCOMPARE(dlg.ui->total_memory_value_label->text(), QString::number(memory_gb) + QStringLiteral(" GB"));
    QCOMPARE(dlg.ui->region_name_value_label->text(), QString("us-east-1"));
    QCOMPARE(dlg.ui->instance_type_value_label->text(), QString("m5.xlarge"));
    // Empty rather than "0": the panel does not present a figure that has not been reported yet.
    QCOMPARE(dlg.ui->free_memory_value_label->text(), QString());
    QCOMPARE(dlg.ui->workers_value_label->text(), QString());
    NodeMemoryStat stat;
    stat.free_mem_bytes = free_bytes;
    // Zero in the table means the total is left unset in the statistics, so the type's memory size
    // is used instead.
    if (reported_total > 0)
        stat.total_mem_bytes = reported_total;
    // Statistics are keyed by the worker id as text. "9" matches the id given to the dialog, which
    // is how it finds process 4321 and its 2048 bytes, shown as "2 KB".
    stat.worker_stats.insert(QStringLiteral("9"), WorkerStat{4321, 2048});
    node->set_memory_stat(stat);
    // The labels are checked after an explicit refresh, which reads the statistics that were just
    // stored in the node.
    dlg.refresh_ui();
    QCOMPARE(dlg.ui->free_memory_value_label->text(), free_text);
    QCOMPARE(dlg.ui->free_memory_percentage_value_label->text(), percentage);
    QCOMPARE(dlg.ui->workers_value_label->text(), QString("0"));
    QCOMPARE(dlg.ui->process_id_value_label->text(), QString("4321"));
    QCOMPARE(dlg.ui->worker_memory_value_label->text(), QString("2 KB"));
    fx.state->cloud_manager->set_node_list({});
}

void TestDialogPack2::cloud_connect_launch_new()
{
    fx.state->cloud_manager->set_node_list({make_node(QStringLiteral("A"), QStringLiteral("i-a"), true)});
    QObject receiver;
    int launches = 0;
    // -1 is neither Accepted nor Rejected, so the check below cannot pass unless the handler
    // really ran and read the dialog's result.
    int result_at_launch = -1;
    CloudConnectDialog dlg(fx.win.get(), fx.state.get(), std::make_shared<SamplingSettings>());
    fx.state->signals_->connect_to_on_create_new_node(
        [&] {
            ++launches;
            result_at_launch = dlg.result();
        },
        &receiver);
    // Runs inside exec(). Choosing "Launch New" has to close the dialog by itself, as nothing else
    // in the test would end exec().
    QTimer::singleShot(0, [&dlg] { dlg.ui->cloud_nodes_combo->setCurrentText(QStringLiteral("Launch New")); });
    QCOMPARE(dlg.exec(), int(QDialog::Rejected));
    QCOMPARE(launches, 1);
    QCOMPARE(result_at_launch, int(QDialog::Rejected)); // rejected before the request
    // "Launch New" is still the selected entry, but it stands for no node, so the result is null.
    QCOMPARE(dlg.get_selected_node(), CloudNodePtr());
    fx.state->cloud_manager->set_node_list({});
}

// Creates the application object, runs the test slots and returns the number of failures as the
// exit code. The .moc include after it is needed because the Q_OBJECT class is defined in a source
// file and not in a header.
QTEST_MAIN(TestDialogPack2)
#include "test_dialog_pack2.moc"
