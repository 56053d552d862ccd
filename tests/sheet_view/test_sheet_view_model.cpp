// The worksheet's model commands: the build command's refusals and the
// configuration it sends, the build's follow-up after each run of its job
// (start notice, polling, errors, result dialog), the spreadsheet model's
// download into place and the spreadsheet model export.
#include "TabFixture.h"
#include "TempHome.h"

#include "lumivorex/dialog_pack2/BuildModelDialog.h"
#include "lumivorex/dialog_pack2/ModelResultDialog.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/ui/Ui_build_model_dialog.h"
#include "lumivorex/ui/Ui_model_result_dialog.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/model/ModelConfig.h"
#include "lumivorexcore/worksheet/ActivityLog.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace lumivorexcore;

namespace {

// A node whose figures the test sets.
std::shared_ptr<LocalTestCloudNode> test_node(std::optional<qint64> free_mem)
{
    auto node = std::make_shared<LocalTestCloudNode>();
    if (free_mem) {
        NodeMemoryStat stat;
        stat.free_mem_bytes = *free_mem;
        node->set_memory_stat(stat);
    }
    return node;
}

// Gives the tab's worksheet a small frame: a text, a whole-number and a float
// column over 30 rows.
void give_frame(WSTab& tab)
{
    auto ws = std::make_shared<Worksheet>(std::make_shared<ActivityLog>());
    ws->publish(DataFrame::from_row_source({"city", "units", "price"}, {"object", "int64", "float64"}, 30,
                                           [](int64_t r, std::vector<CellValue>* row) {
                                               (*row)[0] = QString::number(r % 3);
                                               (*row)[1] = int64_t(r);
                                               (*row)[2] = double(r) / 4;
                                           }),
                nullptr, {});
    tab.wsm->set_ws(ws);
}

// The boxes as "title: message", without the intro an error box puts first.
QStringList texts(const NoticeSeam& seam)
{
    QStringList out;
    for (const NoticeRecord& b : seam.boxes) {
        QString text = b.text;
        for (const char* intro : {"A system error occurred:\n\n", "An error occurred:\n\n"})
            if (text.startsWith(QLatin1String(intro)))
                text = text.mid(int(qstrlen(intro)));
        out << b.title + ": " + text;
    }
    return out;
}

// Answers the next modal dialog of type D shown while it lives.
template <class D>
struct ModalAnswer {
    explicit ModalAnswer(std::function<void(D*)> act)
    {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this, act] {
            if (auto* d = qobject_cast<D*>(QApplication::activeModalWidget())) {
                timer.stop();
                shown = true;
                act(d);
            }
        });
        timer.start();
    }
    QTimer timer;
    bool shown = false;
};

} // namespace

class TestSheetViewModel : public QObject {
    Q_OBJECT

    TempHome temp_home;
    std::unique_ptr<TabBench> bench;
    std::unique_ptr<WSTab> tab;

    WSTab* node_tab(std::optional<qint64> free_mem = std::nullopt)
    {
        auto node = test_node(free_mem);
        tab = Tab::create<WSTab>(4, QStringLiteral("sales"), bench->state.get(),
                                 std::make_shared<LocalFileConnConf>(temp_home.dir.filePath("none.csv")), node);
        give_frame(*tab);
        return tab.get();
    }

    // A build job as its run left it, not started.
    CreateModelThread* finished_job(bool success, const QString& state, bool notified = false)
    {
        auto mc = std::make_shared<ModelConfig>();
        mc->model_name = QStringLiteral("Churn");
        mc->problem_type = QStringLiteral("CLASSIFICATION");
        mc->model_dir = QStringLiteral("/home/ubuntu/models/churn/v1/home/ubuntu");
        mc->short_model_name = QStringLiteral("churn");
        mc->version_name = QStringLiteral("v1");
        mc->state = state;
        auto* job = new CreateModelThread(bench->win.get(), bench->state.get(), tab->wsm, mc, false);
        job->op_result = success ? OPResult::make_success() : OPResult::make_error(QStringLiteral("node refused"));
        job->notified_user_on_start = notified;
        job->node_is_active = false; // a restart would reach out to a node
        tab->create_model_thread = job;
        return job;
    }

private slots:
    void init() { bench = std::make_unique<TabBench>(); }
    void cleanup()
    {
        tab.reset();
        QVERIFY(bench->wait_all_jobs());
        bench.reset();
    }

    void model_without_node_is_refused();
    void model_low_memory_question_data();
    void model_low_memory_question();
    void model_placeholder_target_is_refused();
    void model_config_from_the_dialog_data();
    void model_config_from_the_dialog();
    void model_finished_failed_start_has_no_start_notice();
    void model_finished_start_notice_once();
    void model_finished_leaves_readiness_alone();
    void model_finished_errors_and_scores_data();
    void model_finished_errors_and_scores();
    void mlflow_page_needs_a_node();
    void xl_download_moves_into_place_data();
    void xl_download_moves_into_place();
};

void TestSheetViewModel::model_without_node_is_refused()
{
    tab = Tab::create<WSTab>(4, QStringLiteral("sales"), bench->state.get(),
                             std::make_shared<LocalFileConnConf>(temp_home.dir.filePath("none.csv")));
    give_frame(*tab);
    NoticeSeam seam;
    ModalAnswer<BuildModelDialog> answer([](BuildModelDialog* d) { d->reject(); });
    tab->_on_model();
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().title, QStringLiteral("Cloud node needed"));
    QVERIFY(!answer.shown);
    QVERIFY(!tab->create_model_thread);
}

void TestSheetViewModel::model_low_memory_question_data()
{
    QTest::addColumn<qint64>("free_mem");
    QTest::addColumn<bool>("asked");
    QTest::newRow("exactly 4 GiB") << Q_INT64_C(4294967296) << false;
    QTest::newRow("one byte less") << Q_INT64_C(4294967295) << true;
    QTest::newRow("not reported") << Q_INT64_C(0) << false;
}

void TestSheetViewModel::model_low_memory_question()
{
    QFETCH(qint64, free_mem);
    QFETCH(bool, asked);
    node_tab(free_mem);
    NoticeSeam seam; // the question takes its default answer, No
    ModalAnswer<BuildModelDialog> answer([](BuildModelDialog* d) { d->reject(); });
    tab->_on_model();
    if (asked) {
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.first().title, QStringLiteral("Low memory"));
        QVERIFY(seam.boxes.first().text.startsWith(QStringLiteral("This cloud node has less than 4GB available RAM")));
        QCOMPARE(seam.boxes.first().default_button, QMessageBox::No);
        QVERIFY(!answer.shown);
    } else {
        QVERIFY(seam.boxes.isEmpty());
        QVERIFY(answer.shown);
    }
    QVERIFY(!tab->create_model_thread);
}

void TestSheetViewModel::model_placeholder_target_is_refused()
{
    node_tab();
    NoticeSeam seam;
    ModalAnswer<BuildModelDialog> answer([](BuildModelDialog* d) { d->accept(); });
    tab->_on_model();
    QCOMPARE(texts(seam), QStringList{"Error: Please select target column."});
    QVERIFY(seam.boxes.first().kind == NoticeKind::Error);
    QVERIFY(!tab->create_model_thread);
    QVERIFY(!tab->wsm->ws()->build_model_step());
}

void TestSheetViewModel::model_config_from_the_dialog_data()
{
    QTest::addColumn<bool>("log_exp");
    QTest::addColumn<bool>("excel");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected_name");
    QTest::newRow("defaults") << true << true << "" << "units prediction";
    QTest::newRow("no logging, no excel") << false << false << "Units Model" << "Units Model";
}

void TestSheetViewModel::model_config_from_the_dialog()
{
    QFETCH(bool, log_exp);
    QFETCH(bool, excel);
    QFETCH(QString, name);
    QFETCH(QString, expected_name);
    node_tab();
    NoticeSeam seam;
    ModalAnswer<BuildModelDialog> answer([&](BuildModelDialog* d) {
        d->ui->target_combo->setCurrentIndex(2); // units
        d->ui->model_name_edit->setText(name);
        d->ui->log_exp_name_edit->clear();
        d->ui->modeling_type_combo->setCurrentText(QStringLiteral("Regression"));
        d->ui->training_samples_edit->setText(QStringLiteral("25"));
        d->ui->excel_rows_edit->setText(QStringLiteral("7"));
        d->ui->build_excel_check->setChecked(excel);
        d->ui->log_exp_check->setChecked(log_exp);
        d->ui->use_gpu_check->setChecked(false);
        d->accept();
    });
    tab->_on_model();
    QVERIFY(tab->create_model_thread);
    const StepPtr step = tab->wsm->ws()->build_model_step();
    QVERIFY(step);
    QCOMPARE(step->step_type, StepType::MODEL_BUILD);
    auto mc = std::dynamic_pointer_cast<const ModelConfig>(step->step_params.value(StepParam::MODEL_CONF).to_record());
    QVERIFY(mc);
    QCOMPARE(mc->target, QStringLiteral("units"));
    QCOMPARE(mc->model_name, expected_name);
    QCOMPARE(mc->log_exp_name, expected_name);
    QCOMPARE(mc->problem_type, QStringLiteral("REGRESSION"));
    QCOMPARE(mc->re_sample_size, qint64(25));
    QCOMPARE(mc->log_experiments, log_exp);
    QCOMPARE(mc->build_for_excel, excel);
    QCOMPARE(mc->excel_rows_to_export, excel ? std::optional<qint64>(7) : std::nullopt);
    QVERIFY(!mc->model_desc);
    QVERIFY(!mc->limit_to_models);
    QVERIFY(!mc->use_gpu);
    QCOMPARE(mc->node_name, tab->node->name);
    // A second build while the first one runs is refused.
    if (tab->create_model_thread->isRunning()) {
        NoticeSeam again;
        tab->_on_model();
        QVERIFY(!again.boxes.isEmpty());
    }
    tab->create_model_thread->requestInterruption();
    tab->create_model_thread->wait();
}

void TestSheetViewModel::model_finished_failed_start_has_no_start_notice()
{
    node_tab();
    NoticeSeam seam;
    CreateModelThread* job = finished_job(false, QString());
    tab->_on_model_finished();
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().kind, NoticeKind::Error);
    QVERIFY(!texts(seam).join('\n').contains(QStringLiteral("Started building")));
    QVERIFY(!job->notified_user_on_start);
    QVERIFY(!job->isRunning());
}

void TestSheetViewModel::model_finished_start_notice_once()
{
    node_tab();
    NoticeSeam seam;
    CreateModelThread* job = finished_job(true, QStringLiteral("RUNNING"));
    tab->_on_model_finished();
    tab->_on_model_finished();
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().kind, NoticeKind::Success);
    QVERIFY(seam.boxes.first().text.startsWith(QStringLiteral("Started building 'Churn' model in Cloud Node")));
    // Only the first "/home/ubuntu" is shortened.
    QVERIFY(seam.boxes.first().text.endsWith(QStringLiteral("\n~/models/churn/v1/home/ubuntu")));
    QVERIFY(job->notified_user_on_start);
    QVERIFY(job->status_check);
}

void TestSheetViewModel::model_finished_leaves_readiness_alone()
{
    node_tab();
    NoticeSeam seam;
    finished_job(true, QStringLiteral("RUNNING"), true);
    // Another job of the worksheet holds it busy while the build is polled.
    tab->_set_ready(false);
    tab->_on_model_finished();
    QCOMPARE(tab->state, TabState::PROCESSING);
    tab->_set_ready(true);
    tab->_on_model_finished();
    QCOMPARE(tab->state, TabState::READY);
}

void TestSheetViewModel::model_finished_errors_and_scores_data()
{
    QTest::addColumn<QString>("errors");
    QTest::addColumn<QString>("excel_errors");
    QTest::addColumn<bool>("scored");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<bool>("dialog");
    const QString failed = QStringLiteral("Model error: AI Model build failed.. Please click details button to learn more.");
    QTest::newRow("clean with score") << "" << "" << true << QStringList{} << true;
    QTest::newRow("errors with score") << "bad" << "" << true << QStringList{failed} << true;
    QTest::newRow("errors, no score") << "bad" << "" << false << QStringList{failed} << false;
    QTest::newRow("no errors, no score")
        << "" << "" << false
        << QStringList{"Model error: AI Model build failed. Please try again later. \nIf the problem persists, restart "
                       "the app and cloud node."}
        << false;
    QTest::newRow("excel errors only") << "" << "xl bad" << true << QStringList{failed} << true;
}

void TestSheetViewModel::model_finished_errors_and_scores()
{
    QFETCH(QString, errors);
    QFETCH(QString, excel_errors);
    QFETCH(bool, scored);
    QFETCH(QStringList, boxes);
    QFETCH(bool, dialog);
    node_tab();
    NoticeSeam seam;
    CreateModelThread* job = finished_job(true, QLatin1String(CoreDef::MODEL_STATE_COMPLETED), true);
    auto mc = std::make_shared<ModelConfig>(*job->model_config);
    mc->errors = errors;
    mc->excel_errors = excel_errors;
    if (scored)
        mc->score = 0.9;
    job->model_config = mc;
    ModalAnswer<ModelResultDialog> answer([&](ModelResultDialog* d) {
        d->ui->mlflow_register_model_check->setChecked(true);
        d->reject(); // nothing ticked starts when the dialog is cancelled
    });
    tab->_on_model_finished();
    QCOMPARE(texts(seam), boxes);
    if (!excel_errors.isEmpty())
        QVERIFY(seam.boxes.first().detailed_text.startsWith(QStringLiteral("\n\nExcel Model build error:\n")));
    QCOMPARE(answer.shown, dialog);
    QVERIFY(!tab->register_model_thread);
}

void TestSheetViewModel::mlflow_page_needs_a_node()
{
    QStringList requests;
    bench->state->signals_->connect_to_on_open_ext_svc_web_page(
        [&](const QString& svc, const QString& url, const CloudNodePtr& n, const QString& name, const QString& tip) {
            requests << svc + " " + url + " " + (n ? n->name : QString()) + " " + name + " " + tip;
        });
    tab = Tab::create<WSTab>(4, QStringLiteral("sales"), bench->state.get(),
                             std::make_shared<LocalFileConnConf>(temp_home.dir.filePath("none.csv")));
    {
        NoticeSeam seam;
        tab->_open_mlflow_ui();
        QCOMPARE(texts(seam), QStringList{"Error: A Cloud Node is needed for this feature."});
    }
    QVERIFY(requests.isEmpty());
    node_tab();
    tab->_open_mlflow_ui();
    QTRY_COMPARE(requests.size(), 1);
    const QString name = tab->node->name;
    QCOMPARE(requests.first(), "mlflow http://127.0.0.1:{port}/#/models " + name + " " + name + " MLflow MLflow UI on " +
                                   name);
}

void TestSheetViewModel::xl_download_moves_into_place_data()
{
    QTest::addColumn<bool>("existing");
    QTest::addColumn<QString>("sub_folder");
    QTest::newRow("new file in a new folder") << false << "a/b";
    QTest::newRow("replaces an existing workbook") << true << "";
}

void TestSheetViewModel::xl_download_moves_into_place()
{
    QFETCH(bool, existing);
    QFETCH(QString, sub_folder);
    node_tab();
    QTemporaryDir client;
    QTemporaryDir target_root;
    const QString downloaded = client.filePath(CoreDef::XL_MODEL_FILE_NAME);
    {
        QFile f(downloaded);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("new workbook");
    }
    const QString target = QDir(target_root.filePath(sub_folder)).filePath(QStringLiteral("churn.xlsx"));
    if (existing) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("old workbook");
    }
    auto* job = new DownloadFilesThread(bench->win.get(), bench->state.get(), tab->wsm, {"/n/x"}, client.path(),
                                        QStringLiteral("/n"), false, false,
                                        QVariantMap{{QStringLiteral("local_xl_path"), target}});
    job->op_result = OPResult::make_success();
    tab->download_files_thread = job;
    NoticeSeam seam;
    seam.answer(QMessageBox::No);
    tab->_xl_model_download_finished();
    QCOMPARE(texts(seam), QStringList{"Export completed: Model export to churn.xlsx is completed.\n\nWould you like to "
                                      "open the file in Excel?"});
    QCOMPARE(seam.boxes.first().default_button, QMessageBox::Yes);
    QFile f(target);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("new workbook"));
    QVERIFY(!QFile::exists(downloaded));
    QVERIFY(!QFile::exists(target + QStringLiteral(".part")));

    // A failed download touches nothing and asks nothing.
    job->op_result = OPResult::make_error(QStringLiteral("no route"));
    NoticeSeam failed;
    tab->_xl_model_download_finished();
    QCOMPARE(failed.boxes.size(), 1);
    QCOMPARE(failed.boxes.first().kind, NoticeKind::Error);
    QVERIFY(QFile::exists(target));
}

QTEST_MAIN(TestSheetViewModel)
#include "test_sheet_view_model.moc"
