// The model dialogs driven offscreen: the build model dialog's proposals,
// limits, target list and help; the result dialog's texts and choices; the
// search dialog's filter, results, versions and stages.
#include "lumivorex/dialog_pack2/BuildModelDialog.h"
#include "lumivorex/dialog_pack2/ModelResultDialog.h"
#include "lumivorex/dialog_pack2/SearchModelsDialog.h"
#include "lumivorex/shared/NumberFormatUtil.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/ui/Ui_build_model_dialog.h"
#include "lumivorex/ui/Ui_model_result_dialog.h"
#include "lumivorex/ui/Ui_search_models_dialog.h"

#include "FakeMainWin.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/util/OSHelper.h"
#include "lumivorexcore/worksheet/ActivityLog.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDialogButtonBox>
#include <QIntValidator>
#include <QPushButton>
#include <QTreeWidget>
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

    void result_duration_data();
    void result_duration();
    void result_scores_data();
    void result_scores();
    void result_check_rules();
    void result_path_and_help();

    void search_version_text_data();
    void search_version_text();
    void search_starts_reset_and_filters();
    void search_results_and_choice();
    void search_mlflow_button_and_help();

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


// ---------------------------------------------------------------------------
// Model result dialog

namespace {
ModelConfigPtr result_config(const QString& problem, std::optional<double> score, std::optional<double> excel_score,
                             bool logged = true)
{
    auto mc = std::make_shared<ModelConfig>();
    mc->model_name = QStringLiteral("churn");
    mc->short_model_name = QStringLiteral("churn_m");
    mc->version_name = QStringLiteral("v2");
    mc->problem_type = problem;
    mc->score = score;
    mc->excel_score = excel_score;
    mc->log_experiments = logged;
    return mc;
}
} // namespace

void TestDialogPack2Models::result_duration_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("zero") << qint64(0) << "churn model build is completed in.";
    QTest::newRow("one hour") << qint64(3600) << "churn model build is completed in 1 hours.";
    QTest::newRow("61 seconds") << qint64(61) << "churn model build is completed in 1 minutes 1 seconds.";
    QTest::newRow("59 seconds") << qint64(59) << "churn model build is completed in 59 seconds.";
    QTest::newRow("all three") << qint64(3725) << "churn model build is completed in 1 hours 2 minutes 5 seconds.";
    QTest::newRow("past a day") << qint64(90061) << "churn model build is completed in 25 hours 1 minutes 1 seconds.";
}

void TestDialogPack2Models::result_duration()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, sentence);
    ModelResultDialog dlg(fx.win.get(), fx.state.get(), result_config("REGRESSION", 2.0, std::nullopt), seconds);
    QCOMPARE(dlg.ui->modelel_summary_label->text(), sentence);
}

void TestDialogPack2Models::result_scores_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QVariant>("score");
    QTest::addColumn<QVariant>("excel_score");
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("download_offered");
    const NumberFormatUtil f;
    QTest::newRow("classification, full only")
        << "CLASSIFICATION" << QVariant(1.0) << QVariant()
        << "<b>Accuracy</b> of the model is <b>" + f.format_float(100.0) + "%</b>." << "What is Accuracy%?" << false;
    QTest::newRow("classification, both, mixed case")
        << "Classification" << QVariant(0.91234) << QVariant(0.8)
        << "<b>Accuracy</b> of the full fledged model is <b>" + f.format_float(91.23) +
               "%</b>, and the accuracy of the Excel model is <b>" + f.format_float(80.0) + "%</b>."
        << "What is Accuracy%?" << true;
    QTest::newRow("regression, excel only")
        << "REGRESSION" << QVariant() << QVariant(2.5)
        << "Mean Absolute Error (<b>MAE</b>) of the Excel model is <b>" + f.format_float(2.5) + "</b>."
        << "What is MAE?" << true;
    QTest::newRow("regression, both")
        << "REGRESSION" << QVariant(1.5) << QVariant(2.5)
        << "Mean Absolute Error (<b>MAE</b>) of the full fledged model is <b>" + f.format_float(1.5) +
               "</b>, and the MAE for the Excel model is <b>" + f.format_float(2.5) + "</b>."
        << "What is MAE?" << true;
    QTest::newRow("other type") << "CLUSTERING" << QVariant(1.5) << QVariant() << "" << "What is MAE?" << false;
}

void TestDialogPack2Models::result_scores()
{
    QFETCH(QString, problem);
    QFETCH(QVariant, score);
    QFETCH(QVariant, excel_score);
    QFETCH(QString, sentence);
    QFETCH(QString, caption);
    QFETCH(bool, download_offered);
    const auto opt = [](const QVariant& v) { return v.isValid() ? std::optional<double>(v.toDouble()) : std::nullopt; };
    ModelResultDialog dlg(fx.win.get(), fx.state.get(), result_config(problem, opt(score), opt(excel_score)), 10);
    dlg.show();
    QCOMPARE(dlg.ui->model_summary_label_2->text(), sentence);
    QCOMPARE(dlg.ui->help_button->text(), caption);
    QCOMPARE(dlg.ui->download_xl_check->isVisible(), download_offered);
    QVERIFY(!dlg.ui->predict_now_check->isVisible());
    QVERIFY(!dlg.ui->xl_path_frame->isVisible());
    QVERIFY(!dlg.ui->header_img_label->pixmap()->isNull());
    QCOMPARE(dlg.ui->xl_path_edit->text(),
             QDir::toNativeSeparators(CoreDef::WORKING_DIR() + "/models/excel/churn_m_v2_" +
                                      CoreDef::XL_MODEL_FILE_NAME));
    if (problem == "CLUSTERING")
        QVERIFY(dlg.help_text.isEmpty());
}

void TestDialogPack2Models::result_check_rules()
{
    ModelResultDialog dlg(fx.win.get(), fx.state.get(), result_config("REGRESSION", 1.0, 2.0, false), 10);
    dlg.show();
    QVERIFY(!dlg.ui->mlflow_check->isVisible());
    QVERIFY(dlg.ui->mlflow_register_model_check->isVisible());
    // Make the tracking choice reachable for the rules.
    dlg.ui->mlflow_check->show();
    dlg.ui->download_xl_check->click();
    QVERIFY(dlg.ui->xl_path_frame->isVisible());
    const int open_height = dlg.height();
    dlg.ui->mlflow_check->click();
    dlg.ui->jupyter_check->click();
    dlg.ui->mlflow_register_model_check->click();
    dlg.ui->delete_all_check->click();
    QVERIFY(dlg.ui->delete_all_check->isChecked());
    QVERIFY(!dlg.ui->download_xl_check->isChecked());
    QVERIFY(!dlg.ui->mlflow_check->isChecked());
    QVERIFY(!dlg.ui->jupyter_check->isChecked());
    QVERIFY(dlg.ui->mlflow_register_model_check->isChecked());
    QVERIFY(!dlg.ui->xl_path_frame->isVisible());
    QVERIFY(dlg.height() <= open_height);
    // The latest click wins.
    dlg.ui->download_xl_check->click();
    QVERIFY(!dlg.ui->delete_all_check->isChecked());
    QVERIFY(dlg.ui->xl_path_frame->isVisible());
    dlg.ui->delete_all_check->click();
    dlg.ui->jupyter_check->click();
    QVERIFY(!dlg.ui->delete_all_check->isChecked());
}

void TestDialogPack2Models::result_path_and_help()
{
    ModelResultDialog dlg(fx.win.get(), fx.state.get(), result_config("REGRESSION", 1.0, 2.0), 10);
    dlg.show();
    fx.state->last_used_folder = home.path();
    const QString chosen = home.filePath(QStringLiteral("out/sub/model.xlsx"));
    NoticeSeam seam;
    seam.answer_dialog(chosen);
    dlg.ui->xl_path_button->click();
    QCOMPARE(seam.dialogs.size(), 1);
    QCOMPARE(seam.dialogs.first().title, QStringLiteral("Save Excel File"));
    QCOMPARE(seam.dialogs.first().dir, QDir(home.path()).filePath(QStringLiteral("model.xlsx")));
    QCOMPARE(seam.dialogs.first().filter, QStringLiteral("Excel (*.xlsx)"));
    QCOMPARE(dlg.ui->xl_path_edit->text(), chosen);
    QCOMPARE(fx.state->last_used_folder, home.filePath(QStringLiteral("out/sub")));
    // A cancelled choice changes nothing.
    dlg.ui->xl_path_button->click();
    QCOMPARE(dlg.ui->xl_path_edit->text(), chosen);
    QCOMPARE(fx.state->last_used_folder, home.filePath(QStringLiteral("out/sub")));

    dlg.ui->help_button->click();
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().title, QStringLiteral("Help"));
    QVERIFY(seam.boxes.first().text.startsWith(QStringLiteral("Regression MAE in plain English: \n\n")));
}

// ---------------------------------------------------------------------------
// Model search dialog

namespace {
ModelSearchResult found_model(const QString& name, std::optional<qint64> latest, std::optional<qint64> staging,
                              std::optional<qint64> prod)
{
    ModelSearchResult r;
    r.model_name = name;
    r.latest_v = latest;
    r.latest_staging_v = staging;
    r.latest_prod_v = prod;
    return r;
}
QStringList row_texts(const QTreeWidgetItem* item)
{
    return {item->text(0), item->text(1), item->text(2), item->text(3)};
}
} // namespace

void TestDialogPack2Models::search_version_text_data()
{
    QTest::addColumn<QVariant>("version");
    QTest::addColumn<QString>("timestamp");
    QTest::addColumn<QString>("text");
    const QDateTime when(QDate(2022, 4, 15), QTime(5, 20));
    const QString secs = QString::number(when.toSecsSinceEpoch());
    const QString dated = " 3  (" + QLocale().toString(when, "MMM dd yyyy HH:mm") + ") ";
    QTest::newRow("no version") << QVariant() << secs << "";
    QTest::newRow("no time stamp") << QVariant(7) << "" << " 7  ";
    QTest::newRow("seconds") << QVariant(3) << secs << dated;
    QTest::newRow("milliseconds") << QVariant(3) << secs + "000" << dated;
    QTest::newRow("microseconds") << QVariant(3) << secs + "000000" << dated;
    QTest::newRow("before 2015") << QVariant(3) << "1300000000000" << " 3  ";
    QTest::newRow("in the future") << QVariant(3) << QString::number(QDateTime::currentSecsSinceEpoch() + 86400)
                                   << " 3  ";
    QTest::newRow("two decimal points") << QVariant(3) << secs + ".5" << " 3  ";
}

void TestDialogPack2Models::search_version_text()
{
    QFETCH(QVariant, version);
    QFETCH(QString, timestamp);
    QFETCH(QString, text);
    SearchModelsDialog dlg(fx.win.get(), fx.state.get(), std::make_shared<WorksheetManager>());
    const std::optional<qint64> v = version.isValid() ? std::optional<qint64>(version.toLongLong()) : std::nullopt;
    const std::optional<QString> ts = timestamp.isEmpty() ? std::nullopt : std::optional<QString>(timestamp);
    QCOMPARE(dlg._get_version_str(v, ts), text);
}

void TestDialogPack2Models::search_starts_reset_and_filters()
{
    SearchModelsDialog dlg(fx.win.get(), fx.state.get(), std::make_shared<WorksheetManager>());
    dlg.show();
    QCOMPARE(dlg.ui->results_tree->topLevelItemCount(), 0);
    QVERIFY(!dlg.ui->buttonBox->button(QDialogButtonBox::Ok)->isVisible());
    QVERIFY(!dlg.ui->v_to_use_combo->isVisible());
    QVERIFY(!dlg.ui->v_to_use_label->isVisible());
    QVERIFY(!dlg.ui->results_tree->rootIsDecorated());
    NoticeSeam seam;
    for (const QString& name : {QString(), QStringLiteral("  "), QStringLiteral("Prévision")}) {
        dlg.ui->model_name_edit->setText(name);
        QTest::keyClick(dlg.ui->model_name_edit, Qt::Key_Return);
        QPointer<SearchModelsThread> job = dlg.search_models_thread;
        QVERIFY(job);
        QCOMPARE(job->filter_string_b64.value_or("<none>"),
                 name.isEmpty() ? QString() : QString::fromLatin1(name.toUtf8().toBase64()));
        QCOMPARE(job->max_results, 100);
        QCOMPARE(row_texts(dlg.ui->results_tree->topLevelItem(0)), (QStringList{"Searching models..", "", "", ""}));
        // Without a node connection the search fails and says so.
        QVERIFY(QTest::qWaitFor([&] { return !dlg.search_models_thread; }, 10000));
        QCOMPARE(dlg.ui->results_tree->topLevelItemCount(), 0);
    }
    QCOMPARE(seam.boxes.size(), 3);
    QVERIFY2(seam.boxes.first().text.contains(QStringLiteral("Could not search model..")), qPrintable(seam.boxes.first().text));
}

void TestDialogPack2Models::search_results_and_choice()
{
    SearchModelsDialog dlg(fx.win.get(), fx.state.get(), std::make_shared<WorksheetManager>());
    dlg.show();
    auto* job = new SearchModelsThread(&dlg, fx.state.get(), dlg.wsm);
    job->op_result = OPResult::make_success();
    job->model_search_results = ModelSearchResults{{found_model("churn", 4, 3, 2), found_model("sales", 1, {}, {}),
                                                    found_model("fraud", {}, {}, 5), found_model("none", {}, {}, {})}};
    dlg.search_models_thread = job;
    // A superseded search's finish is ignored.
    auto* old = new SearchModelsThread(&dlg, fx.state.get(), dlg.wsm);
    dlg._search_finished(old);
    QCOMPARE(dlg.ui->results_tree->topLevelItemCount(), 0);
    dlg._search_finished(job);
    QVERIFY(!dlg.search_models_thread);
    QCOMPARE(dlg.ui->results_tree->topLevelItemCount(), 4);
    QCOMPARE(row_texts(dlg.ui->results_tree->topLevelItem(1)), (QStringList{"sales  ", " 1  ", "", ""}));
    QCOMPARE(dlg.ui->v_to_use_label->text(), QStringLiteral("Please select a model, or"));
    QVERIFY(dlg.ui->v_to_use_label->isVisible());
    QVERIFY(!dlg.ui->v_to_use_combo->isVisible());

    const auto pick = [&](int row) {
        dlg.ui->results_tree->clearSelection();
        dlg.ui->results_tree->topLevelItem(row)->setSelected(true);
        QStringList out;
        for (int i = 0; i < dlg.ui->v_to_use_combo->count(); ++i)
            out << dlg.ui->v_to_use_combo->itemText(i);
        return out << "=" + dlg.ui->v_to_use_combo->currentText();
    };
    QCOMPARE(pick(0), (QStringList{"production", "staging", "latest", "=latest"}));
    QCOMPARE(dlg.selected_model.value_or(QString()), QStringLiteral("churn"));
    QVERIFY(dlg.ui->buttonBox->button(QDialogButtonBox::Ok)->isVisible());
    QCOMPARE(dlg.ui->v_to_use_label->text(), QStringLiteral("Version to use:"));
    QCOMPARE(pick(1), (QStringList{"latest", "=latest"}));
    QCOMPARE(pick(2), (QStringList{"production", "=production"}));
    QCOMPARE(pick(3), (QStringList{"="}));

    // An empty answer shows one row saying so.
    auto* empty = new SearchModelsThread(&dlg, fx.state.get(), dlg.wsm);
    empty->op_result = OPResult::make_success();
    empty->model_search_results = ModelSearchResults{};
    dlg.search_models_thread = empty;
    dlg._search_finished(empty);
    QCOMPARE(dlg.ui->results_tree->topLevelItemCount(), 1);
    QCOMPARE(row_texts(dlg.ui->results_tree->topLevelItem(0)), (QStringList{"No model found..  ", "", "", ""}));
    QVERIFY(!dlg.ui->v_to_use_label->isVisible());
    QVERIFY(!dlg.selected_model);
}

void TestDialogPack2Models::search_mlflow_button_and_help()
{
    SearchModelsDialog dlg(fx.win.get(), fx.state.get(), std::make_shared<WorksheetManager>());
    dlg.show();
    NoticeSeam seam;
    dlg.ui->mlflow_help_button->click();
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().title, QStringLiteral("MLflow UI"));
    QCOMPARE(seam.boxes.first().text, dlg.ui->mlflow_help_button->toolTip());
    QVERIFY(seam.boxes.first().text.contains(QStringLiteral("\nSuch as  models:/My fav model/3\n")));
    dlg.ui->open_mlflow_ui_button->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QVERIFY(dlg.open_mlflow_ui);
    QVERIFY(!dlg.selected_model);
}

QTEST_MAIN(TestDialogPack2Models)
#include "test_dialog_pack2_models.moc"
