// The worksheet's model commands: the build command's refusals and the
// configuration it sends, the build's follow-up after each run of its job
// (start notice, polling, errors, result dialog, the notebook page), the
// spreadsheet model's download into place, the prediction command's step and
// the model's preparation worksheet opened from the prediction dialog.
#include "TabFixture.h"
#include "TempHome.h"
#include "WhenModal.h"

#include "lumivorex/dialog_pack2/BuildModelDialog.h"
#include "lumivorex/dialog_pack2/ModelResultDialog.h"
#include "lumivorex/dialog_pack2/PredictDialog.h"
#include "lumivorex/dialog_pack2/SearchModelsDialog.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/ui/Ui_PredictDialog.h"
#include "lumivorex/ui/Ui_build_model_dialog.h"
#include "lumivorex/ui/Ui_search_models_dialog.h"
#include "lumivorex/ui/Ui_model_result_dialog.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/model/ModelConfig.h"
#include "lumivorexcore/node/NodeWorksheet.h"
#include "lumivorexcore/worksheet/ActivityLog.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"
#include "lumivorexcore/worksheet/WsFile.h"

#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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
    // With no figure given, the node keeps whatever memory stat it was constructed with; a figure
    // of 0 is still set, and the low-memory test relies on that difference.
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
    // The rows are fixed so that tests can count on them: city cycles through the texts "0", "1"
    // and "2", units runs from 0 to 29, and price runs from 0 to 7.25 in steps of 0.25 (row 29
    // gives 29 / 4). The column order matters too, because one test picks its target by position
    // in the combo box.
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
    // Tests compare whole lists, so both the number of boxes and their order count. A box titled
    // "Error" whose text is "A system error occurred:\n\nPlease select target column." comes out
    // as "Error: Please select target column.". Since either intro is cut, a test that cares which
    // one was used has to look at the raw text of the box.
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
    // A modal dialog blocks the call that opens it, but its event loop still fires timers, so the
    // answer comes from a timer polling every 5 ms. The object therefore has to exist before the
    // command under test is called, and has to live until that command returns.
    explicit ModalAnswer(std::function<void(D*)> act)
    {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this, act] {
            // Modal widgets of another type are passed over and polling goes on, so a question or
            // a different dialog shown first does not use up the answer.
            if (auto* d = qobject_cast<D*>(QApplication::activeModalWidget())) {
                // The timer stops before act runs: act may click a button that opens another modal
                // loop, and a timer still running there could hand the same dialog to act a second
                // time.
                timer.stop();
                // Set before act, so it tells that the dialog appeared, whatever act then does
                // with it.
                shown = true;
                act(d);
            }
        });
        timer.start();
    }
    QTimer timer;
    bool shown = false;
};

// The node step queue of a tab, recording what it would send instead of
// sending it.
class RecordingNodeSteps : public StepOnNodeThread {
public:
    using StepOnNodeThread::StepOnNodeThread;
    // Steps in the order they were handed over, gathered across batches. The list is never
    // cleared, so a fresh count needs a new queue object.
    StepList sent;

protected:
    // Takes the place of the real transfer. The steps are noted first and an error is returned
    // afterwards, so the run ends as a failed one and no node is needed. Tests read the recorded
    // list and not the outcome of the run.
    OPResult _send_batch(const StepList& batch, bool) override
    {
        for (const StepPtr& s : batch)
            sent.push_back(s);
        return OPResult::make_error(QStringLiteral("recorded, not sent"));
    }
};

// Makes the text of a local model file, with the features in the order given: {"u", "p"} becomes
// [{"name": "u"}, {"name": "p"}]. The order matters because the predict dialog's combo boxes, and
// so the column list of the step, follow it.
QString conf_text(const QStringList& features)
{
    QJsonArray feats;
    for (const QString& f : features)
        feats.append(QJsonObject{{"name", f}});
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"name", "units model"},
                                                       {"predicted_label_name", "units"},
                                                       {"problem_type", "REGRESSION"},
                                                       {"features", feats},
                                                       {"model", QJsonObject{{"kind", "linear"}}}})
                                 .toJson());
}

} // namespace

// Drives a real worksheet tab without a live node. Each test gets a new bench from init, builds
// its own tab on it, and then either runs a command with its dialogs answered by timers or plants
// a job object that looks finished and calls the tab's follow-up directly. Results are read from
// the recorded boxes, the tab's state and the worksheet's steps.
class TestSheetViewModel : public QObject {
    Q_OBJECT

    TempHome temp_home;
    // Declared before the tab, so that on destruction the tab goes first; it is built on the
    // bench's state.
    std::unique_ptr<TabBench> bench;
    std::unique_ptr<WSTab> tab;

    // Puts a new tab with a node and the small frame in place of any earlier one. The tab is
    // created but not opened, and no test writes none.csv: the rows come from give_frame alone.
    // The returned pointer is good only until the tab member is replaced or reset.
    WSTab* node_tab(std::optional<qint64> free_mem = std::nullopt)
    {
        auto node = test_node(free_mem);
        // The new tab is complete before the assignment destroys the old one, so pointers taken
        // from the earlier tab are dead from here on.
        tab = Tab::create<WSTab>(4, QStringLiteral("sales"), bench->state.get(),
                                 std::make_shared<LocalFileConnConf>(temp_home.dir.filePath("none.csv")), node);
        give_frame(*tab);
        return tab.get();
    }

    // A finished download of the Excel model into `client`, for `local_xl_path`.
    DownloadFilesThread* downloaded_xl_model(const QTemporaryDir& client, const QString& local_xl_path)
    {
        // The file has to carry the name the tab looks for in the client folder. It is closed when
        // this function returns, so its bytes are on disk before the caller lets the tab move it.
        QFile f(client.filePath(CoreDef::XL_MODEL_FILE_NAME));
        if (!f.open(QIODevice::WriteOnly) || f.write("new workbook") < 0)
            return nullptr;
        // The thread is never started. The wanted place of the workbook travels in the extra
        // values under local_xl_path, and the result is set by hand below, as if a run had just
        // ended. The tab must exist already, since its worksheet manager is handed over and the
        // job is hooked into it.
        auto* job = new DownloadFilesThread(bench->win.get(), bench->state.get(), tab->wsm, {"/n/x"}, client.path(),
                                            QStringLiteral("/n"), false, false,
                                            QVariantMap{{QStringLiteral("local_xl_path"), local_xl_path}});
        job->op_result = OPResult::make_success();
        tab->download_files_thread = job;
        return job;
    }

    // The tab's node step queue, recording the steps it is handed.
    RecordingNodeSteps* record_node_steps()
    {
        // The finish callback leads back into the tab, so the tab's own end-of-run work still
        // happens after a recorded run. It holds a plain pointer: the tab must outlive the run,
        // which predict() sees to by waiting.
        WSTab* t = tab.get();
        auto* rec = new RecordingNodeSteps(bench->win.get(), bench->state.get(), tab->wsm,
                                           [t] { t->_run_step_node_finished(); });
        tab->step_node_thread = rec;
        return rec;
    }

    // Runs the predict command with the dialog answered by `act`; returns the
    // steps the tab handed to its node (waits for the run to end).
    StepList predict(std::function<void(PredictDialog*)> act, NoticeSeam& seam)
    {
        // The recorder has to be in place before the command runs, or the steps would go to the
        // tab's own queue. Each call installs a new one, so a second predict() in the same test
        // starts with an empty list.
        RecordingNodeSteps* rec = record_node_steps();
        ModalAnswer<PredictDialog> answer([act](PredictDialog* d) { act(d); });
        tab->on_predict();
        // Read directly after the command returns, which works because the dialog runs its loop
        // inside on_predict. An empty list can thus mean that no dialog came, that the wait ran
        // out, or that nothing was sent; tests that expect none also look at other effects.
        if (!answer.shown)
            return {};
        // Both conditions are needed: the thread can have ended before its finish callback has
        // made the tab ready again. Waiting this way keeps events flowing, so that callback can be
        // delivered. The limit is ten seconds.
        if (!QTest::qWaitFor([&] { return !rec->isRunning() && tab->state == TabState::READY; }, 10000))
            return {};
        // The seam is not read here; taking it as a parameter means the caller's one is alive
        // while the command shows its boxes.
        Q_UNUSED(seam);
        return rec->sent;
    }

    // A build job as its run left it, not started.
    CreateModelThread* finished_job(bool success, const QString& state, bool notified = false)
    {
        // The parameters pick the case: success sets the result of the run, state is what the node
        // reported, and notified tells whether the start notice has already been shown. No score,
        // errors or build time are filled in; tests that need them replace the config afterwards.
        auto mc = std::make_shared<ModelConfig>();
        mc->model_name = QStringLiteral("Churn");
        mc->problem_type = QStringLiteral("CLASSIFICATION");
        // Holds "/home/ubuntu" at both ends on purpose, so a test can tell whether shortening
        // touches only the first one.
        mc->model_dir = QStringLiteral("/home/ubuntu/models/churn/v1/home/ubuntu");
        mc->short_model_name = QStringLiteral("churn");
        mc->version_name = QStringLiteral("v1");
        mc->state = state;
        auto* job = new CreateModelThread(bench->win.get(), bench->state.get(), tab->wsm, mc, false);
        job->op_result = success ? OPResult::make_success() : OPResult::make_error(QStringLiteral("node refused"));
        job->notified_user_on_start = notified;
        job->node_is_active = false; // a restart would reach out to a node
        // Hooked in as the tab's current build, which is where _on_model_finished looks for it.
        // The returned pointer lets the test change the job before that call.
        tab->create_model_thread = job;
        return job;
    }

private slots:
    // Qt Test calls init and cleanup around each data row as well as each plain test, so no tab,
    // box or job is carried from one row to the next.
    void init() { bench = std::make_unique<TabBench>(); }
    void cleanup()
    {
        // The order matters: the tab goes while the state and window it was built on still exist,
        // then running jobs are waited for, and only then does the bench that keeps track of them
        // go.
        tab.reset();
        QVERIFY(bench->wait_all_jobs());
        bench.reset();
    }

    // Qt Test finds these slots by name and runs them in the order declared. A slot ending in
    // _data fills the table for the slot of the same name without that ending, so the two have to
    // be renamed together.
    void model_without_node_offers_quick_upload();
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
    void model_result_names_the_node_build_time();
    void model_bad_inputs_refused_before_start_data();
    void model_bad_inputs_refused_before_start();
    void mlflow_page_needs_a_node();
    void xl_download_moves_into_place_data();
    void xl_download_moves_into_place();
    void xl_download_without_a_folder_fails();
    void notebook_page_follows_the_result_dialog();
    void predict_needs_ready_worksheet_on_node();
    void predict_registry_step_data();
    void predict_registry_step();
    void predict_local_step_data();
    void predict_local_step();
    void predict_refusals_on_ok_data();
    void predict_refusals_on_ok();
    void predict_registry_page_instead();
    void preparation_worksheet_code_steps_need_consent_data();
    void preparation_worksheet_code_steps_need_consent();
};

// A tab created without the node argument gets the offer to bring the data to a node instead of
// the build dialog. Declining it must leave no job behind.
void TestSheetViewModel::model_without_node_offers_quick_upload()
{
    tab = Tab::create<WSTab>(4, QStringLiteral("sales"), bench->state.get(),
                             std::make_shared<LocalFileConnConf>(temp_home.dir.filePath("none.csv")));
    give_frame(*tab);
    NoticeSeam seam;
    seam.answer(QMessageBox::No);
    // Not expected to be used. It is armed so that a dialog shown by mistake is closed and
    // reported through shown, where otherwise the test would hang.
    ModalAnswer<BuildModelDialog> answer([](BuildModelDialog* d) { d->reject(); });
    tab->_on_model();
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().kind, NoticeKind::Question);
    QCOMPARE(seam.boxes.first().title, QStringLiteral("Cloud node needed"));
    QVERIFY(seam.boxes.first().text.startsWith(QStringLiteral("You need a cloud node for this operation.")));
    QVERIFY(!answer.shown);
    QVERIFY(!tab->create_model_thread);
}

// The limit is 4 * 1024^3 = 4294967296 bytes and the comparison is strict: exactly that much
// passes, one byte less brings the question. A figure of 0 counts as not reported and must not be
// taken for an empty machine.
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
    // In every row the build is given up, either by the default No or by rejecting the dialog.
    // What differs is how far the command gets, so shown tells whether the memory check let it
    // through.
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
    // Holds for both branches: neither a refused question nor a cancelled dialog may leave a job.
    QVERIFY(!tab->create_model_thread);
}

// The dialog is accepted untouched, with the target box still on its placeholder. The command has
// to notice this itself after the dialog closes.
void TestSheetViewModel::model_placeholder_target_is_refused()
{
    node_tab();
    NoticeSeam seam;
    ModalAnswer<BuildModelDialog> answer([](BuildModelDialog* d) { d->accept(); });
    tab->_on_model();
    QCOMPARE(texts(seam), QStringList{"Error: Please select target column."});
    QVERIFY(seam.boxes.first().kind == NoticeKind::Error);
    QVERIFY(!tab->create_model_thread);
    // The refusal has to come before the worksheet is changed; a build step left here would
    // describe a model that was never requested.
    QVERIFY(!tab->wsm->ws()->build_model_step());
}

// An empty name stands for one the user left blank: the expected name is then made from the target
// column, so "units" gives "units prediction". An invalid QVariant and one holding an empty text
// are different cases, a setting that is absent and one stored as empty.
void TestSheetViewModel::model_config_from_the_dialog_data()
{
    QTest::addColumn<bool>("log_exp");
    QTest::addColumn<bool>("excel");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected_name");
    QTest::addColumn<QVariant>("registry"); // mlflow__db_conn_str; invalid: none stored
    QTest::newRow("defaults") << true << true << "" << "units prediction" << QVariant();
    QTest::newRow("no logging, no excel") << false << false << "Units Model" << "Units Model" << QVariant();
    QTest::newRow("empty registry text") << true << false << "" << "units prediction" << QVariant(QString(""));
}

void TestSheetViewModel::model_config_from_the_dialog()
{
    QFETCH(bool, log_exp);
    QFETCH(bool, excel);
    QFETCH(QString, name);
    QFETCH(QString, expected_name);
    QFETCH(QVariant, registry);
    // The configuration is global and outlives a row, so each row either writes both settings or
    // removes both. Leaving them alone would let one row's values decide the next one's result.
    if (registry.isValid()) {
        core_conf_glbl().set_mlflow__db_conn_str(registry.toString());
        core_conf_glbl().set_mlflow__artifacts_uri(registry.toString());
    } else {
        core_conf_glbl().config.remove_option(QStringLiteral("mlflow"), QStringLiteral("db_conn_str"));
        core_conf_glbl().config.remove_option(QStringLiteral("mlflow"), QStringLiteral("artifacts_uri"));
    }
    node_tab();
    NoticeSeam seam;
    ModalAnswer<BuildModelDialog> answer([&](BuildModelDialog* d) {
        // Position 0 is the placeholder, so the frame's columns start at 1: city is 1, units is 2
        // and price is 3.
        d->ui->target_combo->setCurrentIndex(2); // units
        d->ui->model_name_edit->setText(name);
        // Left blank, the experiment name takes over the model name, including one that was itself
        // made from the target; the checks below expect the same text for both.
        d->ui->log_exp_name_edit->clear();
        d->ui->modeling_type_combo->setCurrentText(QStringLiteral("Regression"));
        d->ui->training_samples_edit->setText(QStringLiteral("25"));
        // Typed in every row, even when the Excel model is switched off, to show that the number
        // is dropped in that case.
        d->ui->excel_rows_edit->setText(QStringLiteral("7"));
        d->ui->build_excel_check->setChecked(excel);
        d->ui->log_exp_check->setChecked(log_exp);
        d->ui->use_gpu_check->setChecked(false);
        d->accept();
    });
    tab->_on_model();
    // The job exists as soon as the command returns. The checks that follow read the config from
    // the worksheet's build step, where it is recorded as a parameter.
    QVERIFY(tab->create_model_thread);
    const StepPtr step = tab->wsm->ws()->build_model_step();
    QVERIFY(step);
    QCOMPARE(step->step_type, StepType::MODEL_BUILD);
    // The parameter is held as a general record, so the cast gives null if something other than a
    // model config was stored; the next check catches that.
    auto mc = std::dynamic_pointer_cast<const ModelConfig>(step->step_params.value(StepParam::MODEL_CONF).to_record());
    QVERIFY(mc);
    QCOMPARE(mc->target, QStringLiteral("units"));
    QCOMPARE(mc->model_name, expected_name);
    QCOMPARE(mc->log_exp_name, expected_name);
    QCOMPARE(mc->problem_type, QStringLiteral("REGRESSION"));
    QCOMPARE(mc->re_sample_size, qint64(25));
    QCOMPARE(mc->log_experiments, log_exp);
    QCOMPARE(mc->build_for_excel, excel);
    // The row count goes on only together with the Excel option: 7 when it is ticked, no value at
    // all when it is not, rather than 0.
    QCOMPARE(mc->excel_rows_to_export, excel ? std::optional<qint64>(7) : std::nullopt);
    // Optional fields the user did not fill in stay without a value, which is not the same as an
    // empty text or list.
    QVERIFY(!mc->model_desc);
    QVERIFY(!mc->limit_to_models);
    QVERIFY(!mc->use_gpu);
    QCOMPARE(mc->node_name, tab->node->name);
    // The registry settings go on as stored, an empty text included.
    const std::optional<QString> stored = registry.isValid() ? std::optional<QString>(registry.toString()) : std::nullopt;
    // In the row with an empty registry text the config must hold an empty text; in the rows
    // without a setting it must hold no value.
    QCOMPARE(mc->log_db_conn_str, stored);
    QCOMPARE(mc->log_artifacts_url, stored);
    // A second build while the first one runs is refused.
    if (tab->create_model_thread->isRunning()) {
        // The newer seam receives the boxes of the second attempt alone. The whole check depends
        // on the job still running, since with nothing listening it may already have ended.
        NoticeSeam again;
        // The dialog answer above has been used up, so the refusal has to come before a second
        // dialog opens; nobody would close that one.
        tab->_on_model();
        QVERIFY(!again.boxes.isEmpty());
    }
    // The thread is told to stop and waited for here, so it is no longer running when cleanup
    // takes the tab apart.
    tab->create_model_thread->requestInterruption();
    tab->create_model_thread->wait();
}

// A request the node refused ends with an error result and an empty state. The user gets that one
// error and no word of a build having started, the notice flag stays unset, and the job is not run
// again to poll.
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
    // Two runs of the same job are played out. The first call shows the notice and sets
    // notified_user_on_start; the second finds the flag set and stays silent, which leaves one box
    // in total.
    CreateModelThread* job = finished_job(true, QStringLiteral("RUNNING"));
    tab->_on_model_finished();
    tab->_on_model_finished();
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().kind, NoticeKind::Success);
    QVERIFY(seam.boxes.first().text.startsWith(QStringLiteral("Started building 'Churn' model in Cloud Node")));
    // Only the first "/home/ubuntu" is shortened.
    QVERIFY(seam.boxes.first().text.endsWith(QStringLiteral("\n~/models/churn/v1/home/ubuntu")));
    // Besides the flag, the job is switched to status_check, so its next runs ask how the build is
    // going and do not request it again.
    QVERIFY(job->notified_user_on_start);
    QVERIFY(job->status_check);
}

void TestSheetViewModel::model_finished_leaves_readiness_alone()
{
    // Polling repeats in the background for as long as the build lasts, so the follow-up must
    // neither free a tab that another job holds nor block a ready one. Both directions are tried.
    node_tab();
    NoticeSeam seam;
    // Marked as already notified, so that the calls below go straight to the polling branch and
    // show no start notice.
    finished_job(true, QStringLiteral("RUNNING"), true);
    // Another job of the worksheet holds it busy while the build is polled.
    tab->_set_ready(false);
    tab->_on_model_finished();
    QCOMPARE(tab->state, TabState::PROCESSING);
    tab->_set_ready(true);
    tab->_on_model_finished();
    QCOMPARE(tab->state, TabState::READY);
}

// Two things decide the outcome independently. Error text of either kind brings the box that
// points to the details; a score brings the result dialog, errors or not. With neither errors nor
// score there is nothing to show, and the message asks the user to try again.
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
    // The config is copied, changed and put back as a new object, here and in the later tests that
    // need a score. The job then holds the record as the node would have completed it.
    auto mc = std::make_shared<ModelConfig>(*job->model_config);
    mc->errors = errors;
    mc->excel_errors = excel_errors;
    // Left unset where the row has no score; the missing value, not a low one, is what keeps the
    // result dialog away.
    if (scored)
        mc->score = 0.9;
    job->model_config = mc;
    // Ticks an action and then cancels, so the last check can show that the tick alone starts no
    // registration. In rows without a result dialog this is never called.
    ModalAnswer<ModelResultDialog> answer([&](ModelResultDialog* d) {
        d->ui->mlflow_register_model_check->setChecked(true);
        d->reject(); // nothing ticked starts when the dialog is cancelled
    });
    tab->_on_model_finished();
    QCOMPARE(texts(seam), boxes);
    // The details put the model's own errors first and the Excel part after them. The row that
    // reaches this check has no model errors, so the text begins directly with the separating
    // blank lines and the Excel heading.
    if (!excel_errors.isEmpty())
        QVERIFY(seam.boxes.first().detailed_text.startsWith(QStringLiteral("\n\nExcel Model build error:\n")));
    QCOMPARE(answer.shown, dialog);
    QVERIFY(!tab->register_model_thread);
}

// An empty refusal text means the build must start. Text as a target is refused only for
// regression: the same column "city" is accepted for classification. The empty frame uses a
// numeric target, so the missing rows are the sole reason left.
void TestSheetViewModel::model_bad_inputs_refused_before_start_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("text target for regression")
        << 30 << "city" << "Regression"
        << "A regression model predicts a number, but the target column 'city' holds text. Choose a numeric target, "
           "or build a classification model.";
    QTest::newRow("empty frame") << 0 << "units" << "Regression"
                                 << "The data has no rows: a model needs rows to learn from.";
    QTest::newRow("text target for classification") << 30 << "city" << "Classification" << "";
    QTest::newRow("numeric target for regression") << 30 << "price" << "Regression" << "";
}

// Inputs that cannot make the model are refused before anything is sent,
// with the reason, as the user's error (not a system error).
void TestSheetViewModel::model_bad_inputs_refused_before_start()
{
    QFETCH(int, rows);
    QFETCH(QString, target);
    QFETCH(QString, kind);
    QFETCH(QString, refusal);
    node_tab();
    // The row number serves only as a switch: 0 replaces the frame with one that has the same
    // columns but no rows, and any other value keeps the 30 rows from node_tab. The columns have
    // to stay, or the target could not be picked in the dialog.
    if (rows == 0) {
        auto ws = std::make_shared<Worksheet>(std::make_shared<ActivityLog>());
        ws->publish(DataFrame::from_row_source({"city", "units", "price"}, {"object", "int64", "float64"}, 0,
                                               [](int64_t, std::vector<CellValue>*) {}),
                    nullptr, {});
        tab->wsm->set_ws(ws);
    }
    NoticeSeam seam;
    ModalAnswer<BuildModelDialog> answer([&](BuildModelDialog* d) {
        // Looks the column up by the item's data, so the test does not depend on its position or
        // on the text displayed. An unknown name would give -1 and deselect the box.
        d->ui->target_combo->setCurrentIndex(d->ui->target_combo->findData(target));
        d->ui->modeling_type_combo->setCurrentText(kind);
        d->ui->use_gpu_check->setChecked(false);
        d->accept();
    });
    tab->_on_model();
    QVERIFY(answer.shown);
    if (refusal.isEmpty()) {
        // For accepted inputs it is enough that the job exists. It is left as it is, and cleanup
        // waits for the bench's jobs.
        QVERIFY(tab->create_model_thread);
        return;
    }
    QCOMPARE(texts(seam), QStringList{"Model: " + refusal});
    // texts() cuts both intros, so the raw text is checked here for the milder one, which marks a
    // mistake in the input and not a failure of the system.
    QVERIFY(seam.boxes.first().text.startsWith(QStringLiteral("An error occurred:\n\n")));
    QVERIFY(!tab->create_model_thread);
    // As with the placeholder target, a refusal must leave no build step in the worksheet.
    QVERIFY(!tab->wsm->ws()->build_model_step());
}

// The result names how long the node built the model, not how long ago the
// request went out (the start notice may have stayed open meanwhile).
void TestSheetViewModel::model_result_names_the_node_build_time()
{
    // Two times are planted that cannot be confused: the request went out 88 seconds ago, while
    // the node reports 13.2 seconds of building. The summary has to say 13, so reading the wrong
    // one shows at once.
    node_tab();
    NoticeSeam seam;
    CreateModelThread* job = finished_job(true, QLatin1String(CoreDef::MODEL_STATE_COMPLETED), true);
    job->set_start_time(QDateTime::currentDateTime().addSecs(-88));
    auto mc = std::make_shared<ModelConfig>(*job->model_config);
    mc->score = 0.9;
    mc->build_seconds = 13.2;
    job->model_config = mc;
    QString summary;
    ModalAnswer<ModelResultDialog> answer([&](ModelResultDialog* d) {
        // Copied while the dialog is open, because the label may be gone once the command returns.
        summary = d->ui->modelel_summary_label->text();
        d->reject();
    });
    // The dialog appears because a score is set; build_seconds alone would not bring it up.
    tab->_on_model_finished();
    QVERIFY(answer.shown);
    QCOMPARE(summary, QStringLiteral("Churn model build is completed in 13 seconds."));
    // The node's record carries the time through JSON.
    QCOMPARE(ModelConfig::from_json(mc->to_json_text())->build_seconds, std::optional<double>(13.2));
}

void TestSheetViewModel::mlflow_page_needs_a_node()
{
    // The command is tried first without a node and then with one, while one listener collects the
    // requests of both attempts.
    QStringList requests;
    bench->state->signals_->connect_to_on_open_ext_svc_web_page(
        [&](const QString& svc, const QString& url, const CloudNodePtr& n, const QString& name, const QString& tip) {
            requests << svc + " " + url + " " + (n ? n->name : QString()) + " " + name + " " + tip;
        });
    tab = Tab::create<WSTab>(4, QStringLiteral("sales"), bench->state.get(),
                             std::make_shared<LocalFileConnConf>(temp_home.dir.filePath("none.csv")));
    {
        // The inner scope ends this seam before the second attempt, so the error box belongs to
        // the tab without a node only.
        NoticeSeam seam;
        tab->_open_mlflow_ui();
        QCOMPARE(texts(seam), QStringList{"Error: A Cloud Node is needed for this feature."});
    }
    QVERIFY(requests.isEmpty());
    node_tab();
    tab->_open_mlflow_ui();
    // The request may arrive through the event loop, so the comparison is retried until it holds
    // or times out. The port is still a placeholder in the address at this point: the request
    // carries the literal text "{port}".
    QTRY_COMPARE(requests.size(), 1);
    const QString name = tab->node->name;
    QCOMPARE(requests.first(), "mlflow http://127.0.0.1:{port}/#/models " + name + " " + name + " MLflow MLflow UI on " +
                                   name);
}

// The sub folder "a/b" does not exist beforehand, so the move has to create both levels. In the
// other row the target is already a workbook, which a plain rename might not overwrite.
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
    // The tab has to come before the download job, which is built on the tab's worksheet manager.
    node_tab();
    QTemporaryDir client;
    QTemporaryDir target_root;
    const QString downloaded = client.filePath(CoreDef::XL_MODEL_FILE_NAME);
    const QString target = QDir(target_root.filePath(sub_folder)).filePath(QStringLiteral("churn.xlsx"));
    if (existing) {
        // Old content that differs from the download lets the later comparison tell a real
        // replacement from a file that was merely left in place.
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("old workbook");
    }
    DownloadFilesThread* job = downloaded_xl_model(client, target);
    QVERIFY(job);
    NoticeSeam seam;
    // The question's default is Yes, which would try to open the workbook, so No has to be set
    // explicitly.
    seam.answer(QMessageBox::No);
    tab->_xl_model_download_finished();
    QCOMPARE(texts(seam), QStringList{"Export completed: Model export to churn.xlsx is completed.\n\nWould you like to "
                                      "open the file in Excel?"});
    QCOMPARE(seam.boxes.first().default_button, QMessageBox::Yes);
    QFile f(target);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("new workbook"));
    // A move, not a copy: the file in the client folder must be gone, and no half-written ".part"
    // file may stay beside the target.
    QVERIFY(!QFile::exists(downloaded));
    QVERIFY(!QFile::exists(target + QStringLiteral(".part")));

    // A failed download touches nothing and asks nothing.
    job->op_result = OPResult::make_error(QStringLiteral("no route"));
    // A separate seam counts only the boxes of this second call, so the export question from the
    // first one does not interfere.
    NoticeSeam failed;
    tab->_xl_model_download_finished();
    QCOMPARE(failed.boxes.size(), 1);
    QCOMPARE(failed.boxes.first().kind, NoticeKind::Error);
    // The workbook put in place by the successful call must survive the failed one.
    QVERIFY(QFile::exists(target));
}

// A bare file name has no folder part: the download is refused with the
// error box, nothing lands in the working folder, the copy stays put.
void TestSheetViewModel::xl_download_without_a_folder_fails()
{
    node_tab();
    QTemporaryDir client;
    QTemporaryDir work;
    const QString downloaded = client.filePath(CoreDef::XL_MODEL_FILE_NAME);
    QVERIFY(downloaded_xl_model(client, QStringLiteral("churn.xlsx")));
    // The working folder is switched to an empty one for the call. If the bare name were taken as
    // relative to it, the workbook would turn up there and be seen by the listing below.
    const QString cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    NoticeSeam seam;
    tab->_xl_model_download_finished();
    // Put back before any check, since a failing check leaves the function at once and later tests
    // would then run in a folder that no longer exists.
    QDir::setCurrent(cwd);
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().kind, NoticeKind::Error);
    QVERIFY(seam.boxes.first().text.endsWith(QStringLiteral("Could not download Excel model.")));
    // The box itself stays general; the actual reason, a path that names no folder, is found in
    // the details.
    QVERIFY(seam.boxes.first().detailed_text.contains(QStringLiteral("names no folder")));
    QVERIFY(QDir(work.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    // The downloaded copy has to survive the refusal, because it is the only one there is.
    QVERIFY(QFile::exists(downloaded));
}

void TestSheetViewModel::notebook_page_follows_the_result_dialog()
{
    node_tab();
    QStringList requests;
    // The listener refers to a local list, so it is tied to this object: when the test returns,
    // the object goes and the connection goes with it, while the bench lives on until cleanup.
    QObject context;
    bench->state->signals_->connect_to_on_open_ext_svc_web_page(
        [&](const QString& svc, const QString& url, const CloudNodePtr& n, const QString& name, const QString& tip) {
            requests << svc + " " + url + " " + (n ? n->name : QString()) + " | " + name + " | " + tip;
        },
        &context);
    NoticeSeam seam;
    CreateModelThread* job = finished_job(true, QLatin1String(CoreDef::MODEL_STATE_COMPLETED), true);
    auto mc = std::make_shared<ModelConfig>(*job->model_config);
    // Needed for the result dialog to appear at all.
    mc->score = 0.9;
    job->model_config = mc;
    ModalAnswer<ModelResultDialog> answer([](ModelResultDialog* d) {
        // Clicked, not merely set, so that whatever the dialog connects to a click runs as it
        // would for a user.
        d->ui->jupyter_check->click();
        d->accept();
    });
    tab->_on_model_finished();
    QVERIFY(answer.shown);
    const QString name = tab->node->name;
    // The request is there as soon as the follow-up returns, so no retry is needed. The address
    // carries the path models/churn/v1 and the notebook's name, and neither of the two
    // "/home/ubuntu" parts of the model folder appears in it.
    QCOMPARE(requests, QStringList{"jupyter_lab http://127.0.0.1:{port}/doc/tree/models/churn/v1/model.ipynb " + name +
                                   " | " + name + " notebook | Jupyter notebook on Cloud Node " + name});
}

void TestSheetViewModel::predict_needs_ready_worksheet_on_node()
{
    {
        // The tab has a node here, so the busy state is the only thing that can stop the command.
        node_tab();
        tab->_set_ready(false);
        NoticeSeam seam;
        ModalAnswer<PredictDialog> answer([](PredictDialog* d) { d->reject(); });
        tab->on_predict();
        QCOMPARE(texts(seam), QStringList{"Busy: Worksheet is busy.."});
        QVERIFY(!answer.shown);
    }
    tab = Tab::create<WSTab>(4, QStringLiteral("sales"), bench->state.get(),
                             std::make_shared<LocalFileConnConf>(temp_home.dir.filePath("none.csv")));
    give_frame(*tab);
    // Made ready so that the refusal below comes from the missing node and not from the busy
    // check.
    tab->_set_ready(true);
    // Even Yes does not go on to the dialog within the same call: the offer replaces the command,
    // which has to be given again later. Either way no step is added to the worksheet.
    for (const auto reply : {QMessageBox::No, QMessageBox::Yes}) {
        NoticeSeam seam;
        seam.answer(reply);
        ModalAnswer<PredictDialog> answer([](PredictDialog* d) { d->reject(); });
        tab->on_predict();
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.first().title, QStringLiteral("Cloud node needed"));
        QVERIFY(!answer.shown);
        QVERIFY(tab->wsm->ws()->step_list().empty());
    }
}

// The cases differ in how the typed texts are cleaned. An empty column name becomes "prediction",
// but one of two blanks is kept. In the address the outer blanks and both kinds of quotes go while
// inner blanks stay: " 'models:/my \"churn\"/production' " is sent as "models:/my
// churn/production". An empty mapping entry means that no column was chosen for the feature.
void TestSheetViewModel::predict_registry_step_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("new_column");
    QTest::addColumn<QStringList>("mapping"); // the columns chosen for the features a and b
    QTest::addColumn<QString>("sent_uri");
    QTest::addColumn<QString>("sent_column");
    QTest::newRow("empty name") << "models:/churn/1" << "" << QStringList{"city", "units"} << "models:/churn/1"
                                << "prediction";
    QTest::newRow("blanks stay") << "models:/churn/1" << "  " << QStringList{"city", "units"} << "models:/churn/1"
                                 << "  ";
    QTest::newRow("quotes and blanks") << " 'models:/my \"churn\"/production' " << "p" << QStringList{"units", "city"}
                                       << "models:/my churn/production" << "p";
    QTest::newRow("unmapped, no question") << "runs:/abc/model" << "p" << QStringList{"", "price"}
                                           << "runs:/abc/model" << "p";
}

void TestSheetViewModel::predict_registry_step()
{
    QFETCH(QString, path);
    QFETCH(QString, new_column);
    QFETCH(QStringList, mapping);
    QFETCH(QString, sent_uri);
    QFETCH(QString, sent_column);
    node_tab();
    tab->_set_ready(true);
    NoticeSeam seam;
    QStringList columns_offered;
    const StepList sent = predict(
        [&](PredictDialog* d) {
            columns_offered = d->arr_all_columns;
            d->ui->model_path_line_edit->setText(path);
            // Sets the features by hand in place of loading a registered model. The list has to be
            // filled before _display_features, which makes the combo boxes from it, one for each
            // feature and in the same order.
            d->features_list = QStringList{"a", "b"};
            d->_display_features();
            for (int i = 0; i < 2; ++i)
                d->feature_combo_list[i]->setCurrentText(mapping[i]);
            d->ui->predicted_label_name_line_edit->setText(new_column);
            // Pressing the button and not calling accept() takes the path through the dialog's own
            // checks, which are part of what is tested.
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        },
        seam);
    QCOMPARE(columns_offered, (QStringList{"city", "units", "price"}));
    QCOMPARE(int(sent.size()), 1);
    const Step& step = *sent.front();
    QCOMPARE(step.step_type, StepType::NODE_PREDICT);
    QCOMPARE(step.step_params.value(StepParam::NODE_MODEL_MLFLOW_MODEL_URI).to_text(), sent_uri);
    // The tracking address comes from the configuration and not from the dialog; a setting that is
    // absent is sent as an empty text.
    QCOMPARE(step.step_params.value(StepParam::NODE_MODEL_MLFLOW_TRACKING_URI).to_text(),
             core_conf_glbl().mlflow__db_conn_str().value_or(QString()));
    QCOMPARE(step.step_params.value(StepParam::NEW_COLUMN_NAME).to_text(), sent_column);
    // The columns follow the order of the features a and b and not that of the frame, so {"units",
    // "city"} stays as it is. An empty entry keeps its place, so the later ones still match their
    // features.
    QCOMPARE(step.step_params.value(StepParam::COLUMN_LIST).to_text_list(), mapping);
    // A step names its model either by registry address or by local file. The other key must be
    // absent altogether, and the local test checks the reverse.
    QVERIFY(!step.step_params.contains(StepParam::NODE_MODEL_CONF_PATH));
    // No question about the unmapped feature.
    for (const NoticeRecord& b : seam.boxes)
        QVERIFY(b.kind != NoticeKind::Question);
}

// Unlike a registered model, a local one brings a question when a feature has no column. It is
// asked once, even with two missing. The row with all features mapped would answer No, so a
// question asked there by mistake would stop the step from being recorded.
void TestSheetViewModel::predict_local_step_data()
{
    QTest::addColumn<QStringList>("mapping");
    QTest::addColumn<int>("reply"); // to the missing-feature question
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("recorded");
    QTest::newRow("all mapped") << QStringList{"units", "price"} << int(QMessageBox::No) << false << true;
    QTest::newRow("two unmapped, Yes") << QStringList{"", ""} << int(QMessageBox::Yes) << true << true;
    QTest::newRow("one unmapped, No") << QStringList{"units", ""} << int(QMessageBox::No) << true << false;
}

void TestSheetViewModel::predict_local_step()
{
    QFETCH(QStringList, mapping);
    QFETCH(int, reply);
    QFETCH(bool, asked);
    QFETCH(bool, recorded);
    node_tab();
    tab->_set_ready(true);
    const QString conf_path = temp_home.dir.filePath("units.conf");
    // Kept in a variable because the file is overwritten while the dialog is open; this text is
    // what must still reach the node.
    const QString loaded = conf_text({"u", "p"});
    {
        QFile f(conf_path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(loaded.toUtf8());
    }
    NoticeSeam seam;
    seam.answer(QMessageBox::StandardButton(reply));
    bool stayed_open = false;
    const StepList sent = predict(
        [&](PredictDialog* d) {
            // Position 1 is the local file; 0 is the registry and 2 is S3, as the refusal rows
            // further down use them.
            d->ui->model_location_combo->setCurrentIndex(1);
            d->ui->model_path_line_edit->setText(conf_path);
            // Reads the file and creates the combo boxes for its two features, so it has to come
            // before the mapping is chosen.
            d->_load_model_details();
            for (int i = 0; i < 2; ++i)
                d->feature_combo_list[i]->setCurrentText(mapping[i]);
            d->ui->predicted_label_name_line_edit->clear();
            // The file changes after it was loaded: what was seen is used.
            QFile f(conf_path);
            if (f.open(QIODevice::WriteOnly))
                f.write("changed");
            // The added blanks must not make the dialog take this for a different file that has
            // not been loaded, and the step keeps the path just as typed.
            d->ui->model_path_line_edit->setText(" " + conf_path + " ");
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            // No to the question: the dialog stays for the mapping to be mended.
            stayed_open = d->isVisible();
            // The modal loop would otherwise keep running and on_predict would not return.
            if (stayed_open)
                d->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
        },
        seam);
    // The dialog is still open after OK exactly in the case where nothing is recorded, so a
    // refused question never loses the user's mapping.
    QCOMPARE(stayed_open, !recorded);
    QStringList questions;
    for (const NoticeRecord& b : seam.boxes)
        if (b.kind == NoticeKind::Question)
            questions << b.title + ": " + b.text;
    QCOMPARE(questions, asked ? QStringList{"Missing Feature: Some features are not provided and the prediction will "
                                            "most likely fail. \n\nContinue predicting?"}
                              : QStringList{});
    // Continuing is the risky choice, so No has to be the preselected button.
    if (asked)
        QCOMPARE(seam.boxes.first().default_button, QMessageBox::No);
    if (!recorded) {
        QVERIFY(sent.empty());
        return;
    }
    QCOMPARE(int(sent.size()), 1);
    const Step& step = *sent.front();
    QCOMPARE(step.step_params.value(StepParam::NODE_MODEL_CONF_PATH).to_text(), " " + conf_path + " ");
    // The blank name is passed on as it is here, whereas a registry step fills in "prediction".
    QCOMPARE(step.step_params.value(StepParam::NEW_COLUMN_NAME).to_text(), QString());
    QCOMPARE(step.step_params.value(StepParam::COLUMN_LIST).to_text_list(), mapping);
    QVERIFY(!step.step_params.contains(StepParam::NODE_MODEL_MLFLOW_MODEL_URI));
    // What reaches the node: the text the user loaded, and the file's name only.
    const StepPtr travels = NodeWorksheet::step_for_node(sent.front());
    // The copy made for the node replaces the local path by the bare file name and adds the loaded
    // text, not the "changed" that is now in the file.
    QCOMPARE(travels->step_params.value(StepParam::NODE_MODEL_CONF_DATA).to_text(), loaded);
    QCOMPARE(travels->step_params.value(StepParam::NODE_MODEL_CONF_PATH).to_text(), QStringLiteral("units.conf"));
    // Looks through the whole serialized step, so the user's folder is noticed in whichever
    // parameter it might turn up.
    QVERIFY(!QJsonDocument(travels->to_dict()).toJson().contains(temp_home.dir.path().toUtf8()));
}

// One row for each place a model can come from, each with something missing that stops OK: S3 as a
// whole, a file that was never loaded, and a registered model that was never loaded.
void TestSheetViewModel::predict_refusals_on_ok_data()
{
    QTest::addColumn<int>("location");
    QTest::addColumn<QString>("box");
    QTest::newRow("S3") << 2
                        << "Error: Reading models directly from S3 is not finalized yet.\n\nIn the mean time,you can "
                           "store models on S3 through MLflow";
    QTest::newRow("no file loaded") << 1 << "Model error: No model selected";
    // A registered model picked but not loaded: its features are not mapped.
    QTest::newRow("registered model not loaded")
        << 0 << "Model not loaded: Press Load to read the model's features and map them to the worksheet's columns, "
                "then press OK.";
}

void TestSheetViewModel::predict_refusals_on_ok()
{
    QFETCH(int, location);
    QFETCH(QString, box);
    node_tab();
    tab->_set_ready(true);
    // Noted beforehand, since a refused prediction must not mark the worksheet as changed;
    // comparing avoids assuming what a new tab starts with.
    const bool changed_before = tab->changed;
    NoticeSeam seam;
    // The refusal leaves the dialog open with the user's pick; then Cancel.
    bool open_after_ok = false;
    // Starts with a value no row uses, so the comparison fails if the dialog was never reached.
    int location_after_ok = -1;
    QString path_after_ok;
    const StepList sent = predict(
        [&](PredictDialog* d) {
            d->ui->model_location_combo->setCurrentIndex(location);
            const QString path = location == 0 ? QStringLiteral("models:/churn/1") : QStringLiteral("m/churn.conf");
            d->ui->model_path_line_edit->setText(path);
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            // Read while the dialog is still up. Both parts are needed: the dialog has to be
            // visible and must not have been accepted.
            open_after_ok = d->isVisible() && d->result() != QDialog::Accepted;
            location_after_ok = d->ui->model_location_combo->currentIndex();
            path_after_ok = d->ui->model_path_line_edit->text();
            d->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
        },
        seam);
    QVERIFY(open_after_ok);
    QCOMPARE(location_after_ok, location);
    QCOMPARE(path_after_ok, location == 0 ? QStringLiteral("models:/churn/1") : QStringLiteral("m/churn.conf"));
    QCOMPARE(texts(seam), QStringList{box});
    // A choice the user can mend is said plainly, without an error heading.
    QCOMPARE(seam.boxes.first().text.startsWith(QStringLiteral("A system error occurred:")), location != 0);
    // The registered model not yet loaded is a step the user can still take, so it comes as
    // information; the other two rows are errors.
    QCOMPARE(seam.boxes.first().kind, location == 0 ? NoticeKind::Information : NoticeKind::Error);
    QVERIFY(sent.empty());
    QCOMPARE(tab->changed, changed_before);
    // The tab may either drop the dialog or keep it hidden; both are accepted, as long as it is no
    // longer on screen.
    QVERIFY(!tab->predict_dlg || !tab->predict_dlg->isVisible());
}

void TestSheetViewModel::predict_registry_page_instead()
{
    node_tab();
    tab->_set_ready(true);
    QStringList requests;
    QObject context;
    bench->state->signals_->connect_to_on_open_ext_svc_web_page(
        [&](const QString& svc, const QString& url, const CloudNodePtr&, const QString&, const QString&) {
            requests << svc + " " + url;
        },
        &context);
    NoticeSeam seam;
    const StepList sent = predict(
        [](PredictDialog* d) {
            // Armed before the call, because _pick_model_path opens the search dialog on top of
            // the predict dialog and blocks. Nothing here closes the predict dialog, so the click
            // on the page button has to end both for on_predict to return.
            when_modal<SearchModelsDialog>([](SearchModelsDialog* s) { s->ui->open_mlflow_ui_button->click(); });
            d->_pick_model_path();
        },
        seam);
    // Leaving for the registry page counts as giving up the prediction: no step may have been
    // handed over.
    QVERIFY(sent.empty());
    QTRY_COMPARE(requests, QStringList{"mlflow http://127.0.0.1:{port}/#/models"});
    // Cancel records nothing either.
    const StepList cancelled = predict([](PredictDialog* d) { d->ui->buttonBox->button(QDialogButtonBox::Cancel)->click(); },
                                       seam);
    QVERIFY(cancelled.empty());
}

// NoButton stands for no scripted answer, so the seam takes the box's default. That row therefore
// also proves that the default keeps the code from running.
void TestSheetViewModel::preparation_worksheet_code_steps_need_consent_data()
{
    QTest::addColumn<int>("reply");
    QTest::addColumn<bool>("code_step_kept");
    QTest::newRow("No (the default)") << int(QMessageBox::NoButton) << false;
    QTest::newRow("Yes") << int(QMessageBox::Yes) << true;
}

void TestSheetViewModel::preparation_worksheet_code_steps_need_consent()
{
    QFETCH(int, reply);
    QFETCH(bool, code_step_kept);
    node_tab();
    // The node's preparation worksheet: data, a filter and a code step.
    WsFileData data;
    data.ws_uuid = QStringLiteral("prep");
    data.tab_name = QStringLiteral("sales");
    data.df = tab->wsm->ws()->df();
    data.original_df = data.df;
    // The code is stored as plain text, and the flag in the step says so. Its first line is looked
    // for later in the details of the question.
    const QString code = QStringLiteral("def add_one(df):\n    df['units'] = df['units'] + 1\n    return df\n");
    // The filter comes along so that there is a harmless step to keep: refusing the code must drop
    // that step alone and not the whole list.
    data.step_list = {
        std::make_shared<Step>(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, QStringLiteral("col[units] > 2")}}),
        std::make_shared<Step>(StepType::RUN_CODE, StepParams{{StepParam::CODE_BLOCK, code},
                                                              {StepParam::CODE_BLOCK_IS_ENCODED, false}})};
    const QString ws_file = temp_home.dir.filePath("prepare.ws");
    WsFile::write(ws_file, data);
    QFile f(ws_file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The thread that fetches the model's data holds the worksheet file in this form, so the file
    // is written, read back and encoded here.
    const QByteArray b64 = f.readAll().toBase64();

    // The tab manager's answer to the request: a worksheet tab on the file,
    // which goes once the worksheet has read it.
    std::unique_ptr<WSTab> opened;
    QString opened_name;
    QObject context;
    bench->state->signals_->connect_to_on_open_sheet_view(
        [&](const QString& path, const QString& name, bool delete_after) {
            opened_name = name;
            opened = Tab::create<WSTab>(9, name, bench->state.get(), std::make_shared<LocalFileConnConf>(path));
            WSTab* t = opened.get();
            // Removing the file has to wait until it has been read. The callback is added before
            // open(), so that even a quick load finds it.
            if (delete_after)
                t->load_finished_callbacks.push_back([path](bool) { QFile::remove(path); });
            t->open();
        },
        &context);
    // Built directly and never shown; only its command to open the preparation worksheet is
    // called.
    PredictDialog dlg(bench->win.get(), bench->state.get(), tab->wsm, tab->tab_id, {"units"}, nullptr);
    // Not started: the config, the encoded worksheet and the successful result are filled in
    // below, as a finished fetch would leave them.
    auto* job = new GetModelMetaThread(bench->win.get(), bench->state.get(), tab->wsm, QStringLiteral("models:/m/1"));
    auto mc = std::make_shared<ModelConfig>();
    mc->model_name = QStringLiteral("units model");
    job->model_conf = mc;
    job->prepare_ws_binary = b64;
    job->op_result = OPResult::make_success();
    dlg.get_model_meta_thread = job;
    NoticeSeam seam;
    // Only the Yes row sets an answer; the other leaves the choice to the default button.
    if (reply != int(QMessageBox::NoButton))
        seam.answer(QMessageBox::StandardButton(reply));
    dlg._on_open_model_ws();
    // The request is handled within the call, so the tab exists already, although its load still
    // runs in the background.
    QVERIFY(opened);
    QCOMPARE(opened_name, QStringLiteral("prepare units model"));
    // READY alone is not enough, since the load thread has to be released too before the steps are
    // read. Waiting up to 20 seconds also lets the question be asked and answered during the load.
    QVERIFY(QTest::qWaitFor([&] { return opened->state == TabState::READY && !opened->load_thread; }, 20000));
    QStringList questions;
    for (const NoticeRecord& b : seam.boxes)
        if (b.kind == NoticeKind::Question)
            questions << b.title;
    // One question for the whole file, and none for the filter step, which runs no code.
    QCOMPARE(questions, QStringList{"Run steps from a file?"});
    for (const NoticeRecord& b : seam.boxes)
        if (b.kind == NoticeKind::Question) {
            // The user is shown the code itself before deciding, and an unread confirmation means
            // No.
            QCOMPARE(b.default_button, QMessageBox::No);
            QVERIFY(b.detailed_text.contains(QStringLiteral("def add_one(df):")));
        }
    QStringList kinds_text;
    for (const StepPtr& s : opened->wsm->ws()->step_list())
        kinds_text << s->get_friendly_name();
    // The answer decides on the code step only; the check on the list of names below makes sure
    // that something of the preparation is left after a No.
    bool has_code = false;
    for (const StepPtr& s : opened->wsm->ws()->step_list())
        has_code = has_code || s->step_type == StepType::RUN_CODE;
    QCOMPARE(has_code, code_step_kept);
    QVERIFY2(!kinds_text.isEmpty(), "the filter step is kept either way");
    // The copy the dialog made for the new tab has to disappear after loading. The callback may
    // run slightly later, so the folder is looked at repeatedly until it holds no worksheet file.
    QTRY_VERIFY(QDir(CoreDef::TEMP_FOLDER()).entryList({"*.ws"}, QDir::Files).isEmpty());
    opened->delete_();
}

// Supplies main() with an application object and runs the slots. The class is defined in this
// source file and uses Q_OBJECT, so the generated moc code has to be included after it.
QTEST_MAIN(TestSheetViewModel)
#include "test_sheet_view_model.moc"
