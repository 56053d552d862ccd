// The model dialogs driven offscreen: the build model dialog's proposals,
// limits, target list and help.
#include "lumivorex/dialog_pack2/BuildModelDialog.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/ui/Ui_build_model_dialog.h"

#include "FakeMainWin.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/util/OSHelper.h"
#include "lumivorexcore/worksheet/ActivityLog.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QIntValidator>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumivorexcore;

namespace {

// A column of a generated frame: name, type and the value of row r.
struct Col {
    QString name;
    QString dtype;
    std::function<CellValue(int64_t)> value;
};

std::shared_ptr<WorksheetManager> make_wsm(const QList<Col>& cols, int64_t rows, const QString& tab = "sales")
{
    QStringList names, dtypes;
    for (const Col& c : cols) {
        names << c.name;
        dtypes << c.dtype;
    }
    auto wsm = std::make_shared<WorksheetManager>();
    wsm->set_tab_name(tab);
    auto ws = std::make_shared<Worksheet>(std::make_shared<ActivityLog>());
    ws->publish(DataFrame::from_row_source(names, dtypes, rows,
                                           [&cols](int64_t r, std::vector<CellValue>* row) {
                                               for (int c = 0; c < cols.size(); ++c)
                                                   (*row)[size_t(c)] = cols.at(c).value(r);
                                           }),
                nullptr, {});
    wsm->set_ws(ws);
    return wsm;
}

Col int_col(const QString& name, int64_t distinct = 1000000)
{
    return {name, "int64", [distinct](int64_t r) { return CellValue(int64_t(r % distinct)); }};
}

QStringList items(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i) + '=' + combo->itemData(i).toString();
    return out;
}

} // namespace

class TestDialogPack2Models : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        qputenv("HOME", QFile::encodeName(home.path()));
    }

    void build_training_rows_data();
    void build_training_rows();
    void build_target_list();
    void build_model_name_data();
    void build_model_name();
    void build_modeling_type_data();
    void build_modeling_type();
    void build_placeholder_keeps_values();
    void build_experiment_name_follows();
    void build_advanced_options();
    void build_help_buttons_data();
    void build_help_buttons();

private:
    BenchFixture fx;
    QTemporaryDir home;

    std::unique_ptr<BuildModelDialog> build_dialog(std::shared_ptr<WorksheetManager> wsm,
                                                   const QString& tab = QStringLiteral("sales"))
    {
        auto dlg = std::make_unique<BuildModelDialog>(fx.win.get(), fx.state.get(), std::move(wsm), tab);
        dlg->show();
        return dlg;
    }
};

void TestDialogPack2Models::build_training_rows_data()
{
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<QString>("shown");
    QTest::newRow("more than recommended") << qint64(200000) << "100000";
    QTest::newRow("fewer") << qint64(5000) << "5000";
    QTest::newRow("exactly recommended") << qint64(100000) << "100000";
}

void TestDialogPack2Models::build_training_rows()
{
    QFETCH(qint64, rows);
    QFETCH(QString, shown);
    auto dlg = build_dialog(make_wsm({int_col("n")}, rows));
    QCOMPARE(dlg->ui->training_samples_edit->text(), shown);
    auto* v = qobject_cast<const QIntValidator*>(dlg->ui->training_samples_edit->validator());
    QVERIFY(v);
    QCOMPARE(v->bottom(), 1);
    QCOMPARE(qint64(v->top()), rows);
    // The spreadsheet row count is independent of the data.
    QCOMPARE(dlg->ui->excel_rows_edit->text(), QStringLiteral("100"));
    auto* xl = qobject_cast<const QIntValidator*>(dlg->ui->excel_rows_edit->validator());
    QVERIFY(xl);
    QCOMPARE(xl->bottom(), 1);
    QCOMPARE(xl->top(), CoreDef::MAX_EXCEL_ROWS);
}

void TestDialogPack2Models::build_target_list()
{
    const Col when{"when", "datetime64[ns]", [](int64_t) { return CellValue(duck::Timestamp{0}); }};
    const Col span{"span", "timedelta64[ns]", [](int64_t) { return CellValue(duck::Timedelta{0}); }};
    const Col city{"city", "object", [](int64_t r) { return CellValue(QString::number(r % 3)); }};
    auto dlg = build_dialog(make_wsm({city, when, int_col("units"), span}, 10));
    QCOMPARE(items(dlg->ui->target_combo), (QStringList{"Please select=", "city=city", "units=units"}));
    QCOMPARE(dlg->ui->target_combo->currentIndex(), 0);
    QVERIFY(!dlg->ui->target_combo->currentData().isValid());
    QCOMPARE(dlg->ui->model_name_edit->text(), QString());
    QCOMPARE(dlg->ui->log_exp_name_edit->text(), QString());

    auto only_time = build_dialog(make_wsm({when, span}, 3));
    QCOMPARE(items(only_time->ui->target_combo), QStringList{"Please select="});
    auto no_columns = build_dialog(std::make_shared<WorksheetManager>());
    QCOMPARE(items(no_columns->ui->target_combo), QStringList{"Please select="});
    QVERIFY(!no_columns->ui->advanced_frame->isVisible());
}

void TestDialogPack2Models::build_model_name_data()
{
    QTest::addColumn<QString>("tab");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("name");
    QTest::newRow("underscores") << "sales_q1" << "unit_price" << "Sales Q1 Unit Price";
    QTest::newRow("lower after first") << "MyData" << "isActive" << "Mydata Isactive";
    QTest::newRow("doubled and blanks") << "t" << "  net__value " << "T Net Value";
}

void TestDialogPack2Models::build_model_name()
{
    QFETCH(QString, tab);
    QFETCH(QString, target);
    QFETCH(QString, name);
    auto dlg = build_dialog(make_wsm({int_col("a"), int_col(target)}, 10, tab), tab);
    dlg->ui->target_combo->setCurrentIndex(2);
    QCOMPARE(dlg->ui->model_name_edit->text(), name);
    QCOMPARE(dlg->ui->log_exp_name_edit->text(), name + " (" + OSHelper::get_current_user_name() + ")");
}

void TestDialogPack2Models::build_modeling_type_data()
{
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<int>("distinct"); // over 100 rows
    QTest::addColumn<QString>("type");
    QTest::newRow("whole numbers, 79 distinct") << "int64" << 79 << "Classification";
    QTest::newRow("whole numbers, 80 distinct") << "int64" << 80 << "Regression";
    QTest::newRow("floats, 2 distinct") << "float64" << 2 << "Regression";
    QTest::newRow("text, 100 distinct") << "object" << 100 << "Classification";
    QTest::newRow("booleans") << "bool" << 2 << "Classification";
}

void TestDialogPack2Models::build_modeling_type()
{
    QFETCH(QString, dtype);
    QFETCH(int, distinct);
    QFETCH(QString, type);
    const Col target{"target", dtype, [dtype, distinct](int64_t r) -> CellValue {
                         const int64_t k = r % distinct;
                         if (dtype == "float64")
                             return double(k) + 0.5;
                         if (dtype == "object")
                             return QString::number(k);
                         if (dtype == "bool")
                             return k == 0;
                         return k;
                     }};
    auto dlg = build_dialog(make_wsm({target}, 100));
    // Start from the other type, so the proposal shows.
    dlg->ui->modeling_type_combo->setCurrentText(type == "Regression" ? "Classification" : "Regression");
    dlg->ui->target_combo->setCurrentIndex(1);
    QCOMPARE(dlg->ui->modeling_type_combo->currentText(), type);
}

void TestDialogPack2Models::build_placeholder_keeps_values()
{
    auto dlg = build_dialog(make_wsm({int_col("price", 100)}, 100), "shop");
    dlg->ui->target_combo->setCurrentIndex(1);
    QCOMPARE(dlg->ui->model_name_edit->text(), QStringLiteral("Shop Price"));
    QCOMPARE(dlg->ui->modeling_type_combo->currentText(), QStringLiteral("Regression"));
    const QString exp = dlg->ui->log_exp_name_edit->text();
    dlg->ui->target_combo->setCurrentIndex(0);
    QCOMPARE(dlg->ui->model_name_edit->text(), QStringLiteral("Shop Price"));
    QCOMPARE(dlg->ui->log_exp_name_edit->text(), exp);
    QCOMPARE(dlg->ui->modeling_type_combo->currentText(), QStringLiteral("Regression"));
}

void TestDialogPack2Models::build_experiment_name_follows()
{
    auto dlg = build_dialog(make_wsm({int_col("price")}, 10));
    const QString user = OSHelper::get_current_user_name();
    dlg->ui->model_name_edit->setText(QStringLiteral("Churn"));
    QCOMPARE(dlg->ui->log_exp_name_edit->text(), "Churn (" + user + ")");
    dlg->ui->log_exp_name_edit->setText(QStringLiteral("my experiment"));
    QTest::keyClick(dlg->ui->model_name_edit, Qt::Key_S);
    QCOMPARE(dlg->ui->log_exp_name_edit->text(), "Churns (" + user + ")");
    dlg->ui->model_name_edit->clear();
    QCOMPARE(dlg->ui->log_exp_name_edit->text(), " (" + user + ")");
}

void TestDialogPack2Models::build_advanced_options()
{
    auto dlg = build_dialog(make_wsm({int_col("price")}, 10));
    QVERIFY(!dlg->ui->advanced_frame->isVisible());
    QVERIFY(!dlg->ui->advanced_check->isChecked());
    const int closed = dlg->height();
    dlg->ui->advanced_check->click();
    QVERIFY(dlg->ui->advanced_frame->isVisible());
    QVERIFY(dlg->height() > closed);
    dlg->ui->advanced_check->click();
    QVERIFY(!dlg->ui->advanced_frame->isVisible());
    QCOMPARE(dlg->height(), closed);
}

void TestDialogPack2Models::build_help_buttons_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("starts");
    QTest::newRow("target") << "target_help_button" << "Target (objective) is the column";
    QTest::newRow("experiment") << "excel_rows_help_button"
                                << "Logs the experiment in an Mlflow database under the specified name.";
    QTest::newRow("training") << "training_samples_help_button" << "Number of rows to use for model training";
    QTest::newRow("gpu") << "gpu_help_button" << "Will use GPUs if your cloud node has them.";
}

void TestDialogPack2Models::build_help_buttons()
{
    QFETCH(QString, button);
    QFETCH(QString, starts);
    auto dlg = build_dialog(make_wsm({int_col("price")}, 10));
    dlg->ui->advanced_check->click();
    NoticeSeam seam;
    dlg->findChild<QToolButton*>(button)->click();
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().kind, NoticeKind::Information);
    QCOMPARE(seam.boxes.first().title, QStringLiteral("Help"));
    QVERIFY2(seam.boxes.first().text.startsWith(starts), qPrintable(seam.boxes.first().text));
    QCOMPARE(seam.boxes.first().text, dlg->findChild<QToolButton*>(button)->toolTip());
}

QTEST_MAIN(TestDialogPack2Models)
#include "test_dialog_pack2_models.moc"
