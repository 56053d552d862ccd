// A worksheet tab on a local test node in the work done beside the
// workbench: the Excel Prep round trip through the user's spreadsheet
// program (its edits come back as reviewed steps, in the workbench and on
// the node), and the models built, registered, searched and predicted with
// on the node through their dialogs.
#include "SheetViewNodeFixture.h"

#include "lumivorex/dialog_pack/StepsDialog.h"
#include "lumivorex/dialog_pack/XLPrepDialog.h"
#include "lumivorex/dialog_pack2/BuildModelDialog.h"
#include "lumivorex/dialog_pack2/ModelResultDialog.h"
#include "lumivorex/dialog_pack2/PredictDialog.h"
#include "lumivorex/dialog_pack2/SearchModelsDialog.h"
#include "lumivorex/ui/Ui_PredictDialog.h"
#include "lumivorex/ui/Ui_build_model_dialog.h"
#include "lumivorex/ui/Ui_model_result_dialog.h"
#include "lumivorex/ui/Ui_search_models_dialog.h"
#include "lumivorex/ui/Ui_StepsDialog.h"
#include "lumivorex/ui/Ui_XLPrepDialog.h"
#include "lumivorexcore/model/ModelConfig.h"
#include "lumivorexcore/model/ModelRequests.h"

#include <csignal>

#include <QCheckBox>
#include <QPointer>
#include <QScopeGuard>
#include <QTreeWidget>
#include <QProcess>

namespace {

// One cell of column B changed from 3 to 31, the other 3s left alone.
const char* const ONE_CELL_EDIT = R"(
import sys, openpyxl
path = sys.argv[1]
wb = openpyxl.load_workbook(path)
ws = wb.worksheets[0]
for r in range(2, ws.max_row + 1):
    c = ws.cell(row=r, column=2)
    if c.value == 3:
        c.value = 31
        break
wb.save(path)
)";

// The user's spreadsheet program, played by openpyxl: renames column B to
// "Group" and turns every 3 in it into 30, then saves the workbook in place.
const char* const SPREADSHEET_EDIT = R"(
import sys, openpyxl
path = sys.argv[1]
wb = openpyxl.load_workbook(path)
ws = wb.worksheets[0]
ws.cell(row=1, column=2).value = "Group"
for r in range(2, ws.max_row + 1):
    c = ws.cell(row=r, column=2)
    if c.value == 3:
        c.value = 30
wb.save(path)
)";

// Renames column B to "Group" and copies it, named "Copy", into column C.
const char* const RENAME_AND_COPY_EDIT = R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
ws.cell(row=1, column=2).value = 'Group'
for r in range(1, ws.max_row + 1):
    ws.cell(row=r, column=3).value = ws.cell(row=r, column=2).value
ws.cell(row=1, column=3).value = 'Copy'
wb.save(sys.argv[1])
)";

} // namespace

class TestSheetViewNodeXl : public SheetViewNodeFixture {
    Q_OBJECT

    // Exports the tab's sample to `workbook` through the Excel Prep dialog,
    // declining to open it afterwards; true once the export has ended and
    // its question is recorded. `shown` gets the dialog's sampling choice
    // and rows count as it showed them ("<choice>/<rows>").
    static bool export_workbook(NoticeSeam& seam, WSTab& tab, const QString& workbook, QString* shown = nullptr)
    {
        when_modal<XLPrepDialog>([&](XLPrepDialog* d) {
            if (shown)
                *shown = d->ui->samplingTechniqueComboBox->currentText() + QLatin1Char('/') +
                         d->ui->numberofRowsLineEdit->text();
            seam.answer_dialog(workbook);
            d->ui->exportPushButton->click();
        });
        seam.answer(QMessageBox::No);
        tab.on_xl_prep();
        return QTest::qWaitFor([&]() { return tab.state == TabState::READY && tab.xl_export_thread &&
                                              tab.xl_export_thread->isFinished(); },
                               30000) &&
               QTest::qWaitFor([&]() { return !seam.boxes.isEmpty(); }, 10000);
    }
    // Imports `workbook` through the Excel Prep dialog the next on_xl_prep()
    // opens; `renamed`, when given, answers which column a renamed one is.
    static void import_on_next_prep(NoticeSeam& seam, const QString& workbook, const QString& renamed = QString())
    {
        when_modal<XLPrepDialog>([&seam, workbook, renamed](XLPrepDialog* d) {
            seam.answer_dialog(QStringList{workbook});
            if (!renamed.isNull())
                seam.answer_dialog(renamed);
            d->ui->importPushButton->click();
        });
    }
    // Runs `script` (openpyxl standing in for a spreadsheet program) on the
    // workbook; its error output when it fails, else an empty text.
    static QString edit_workbook(const char* script, const QString& workbook)
    {
        QProcess edit;
        edit.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromLatin1(script), workbook});
        if (!edit.waitForFinished(60000))
            return QStringLiteral("the edit did not end");
        return edit.exitCode() == 0 ? QString() : QString::fromLocal8Bit(edit.readAllStandardError());
    }

private slots:
    void initTestCase() { init_test_case(); }

    // The Excel preparation round trip on a worksheet with a node worker:
    // export the sample to a workbook, edit it as a spreadsheet program
    // would (openpyxl stands in for it), import it, review the detected
    // steps in the steps dialog's data-prep mode and run them, in the
    // workbench and on the node.
    void excel_round_trip()
    {
        TabBench bench;
        NoticeSeam seam;
        QTemporaryDir out;
        const QString workbook = out.filePath(QStringLiteral("xl.xlsx"));
        auto tab = ready_node_tab(bench, 12, QStringLiteral("xl"));
        QVERIFY(tab);
        bench.state->last_used_folder = out.path();

        // Export: 400 rows, all of them; the question afterwards is declined.
        QString shown;
        QVERIFY(export_workbook(seam, *tab, workbook, &shown));
        QCOMPARE(shown, QStringLiteral("Save All/400"));
        QCOMPARE(seam.boxes.last().title, QStringLiteral("Export completed"));
        QCOMPARE(seam.boxes.last().text,
                 QStringLiteral("Export to xl.xlsx is completed.\n\nWould you like to open the file in Excel?"));
        QCOMPARE(bench.state->last_used_folder, out.path());
        QVERIFY(QFile::exists(workbook));

        const QString edit_error = edit_workbook(SPREADSHEET_EDIT, workbook);
        QVERIFY2(edit_error.isEmpty(), qPrintable(edit_error));

        // Import: the detected steps are reviewed, then run.
        seam.boxes.clear();
        QStringList reviewed;
        import_on_next_prep(seam, workbook);
        when_modal<StepsDialog>([&](StepsDialog* d) {
            reviewed << d->windowTitle();
            for (int i = 0; i < d->ui->stepsListWidget->count(); ++i)
                reviewed << d->ui->stepsListWidget->item(i)->text();
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        tab->on_xl_prep();
        QVERIFY(QTest::qWaitFor([&]() { return !reviewed.isEmpty(); }, 30000));
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY
                                               && !(tab->step_thread && tab->step_thread->isRunning()); }, 30000));
        QVERIFY(QTest::qWaitFor([&]() { return tab->step_node_thread && !tab->step_node_thread->is_run_outstanding(); },
                                30000));
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.front().text));
        QCOMPARE(reviewed.value(0), QStringLiteral("Detected Data Prep steps for xl"));
        QCOMPARE(reviewed.size(), 3); // the title and two steps: the rename and the value change
        QVERIFY2(reviewed[1].startsWith(QStringLiteral("1) ")), qPrintable(reviewed[1]));

        // The worksheet: the load, then the detected steps after it.
        const StepList steps = tab->wsm->ws()->step_list();
        QCOMPARE(steps.size(), std::size_t(3));
        QCOMPARE(steps[1]->step_type, StepType::RENAME_COLUMN);
        QCOMPARE(steps[2]->step_type, StepType::UPDATE_VALUES);
        auto check = [](const DataFramePtr& df, int64_t rows) {
            QVERIFY(df);
            QCOMPARE(df->columns(), (QStringList{"A", "Group"}));
            QCOMPARE(df->row_count(), rows);
            int thirties = 0;
            for (int64_t r = 0; r < rows; ++r) {
                const QString v = df->cell_text(r, 1);
                QVERIFY2(v != QStringLiteral("3"), qPrintable(QString::number(r)));
                thirties += v == QStringLiteral("30");
            }
            int64_t expected = 0;
            for (int64_t i = 0; i < rows; ++i)
                expected += i % 7 == 3;
            QCOMPARE(int64_t(thirties), expected);
        };
        check(tab->wsm->ws()->df(), 400);
        APIManager api(bench.state->cloud_manager);
        check(api.get_df(GetDFRequest(), tab->wsm->webs_client()).df, 1500);
        QVERIFY(close_and_wait(bench, tab));
    }
    // One cell edited where the value is held by many rows: the import
    // says so in the dialog and leaves the change out unless it is kept.
    void excel_import_leaves_out_a_change_beyond_the_edit()
    {
        TabBench bench;
        NoticeSeam seam;
        QTemporaryDir out;
        const QString workbook = out.filePath(QStringLiteral("one.xlsx"));
        auto tab = ready_node_tab(bench, 13, QStringLiteral("one"));
        QVERIFY(tab);
        const QString before = tab->wsm->ws()->df()->cell_text(3, 1);
        QCOMPARE(before, QStringLiteral("3"));
        QVERIFY(export_workbook(seam, *tab, workbook));
        const QString edit_error = edit_workbook(ONE_CELL_EDIT, workbook);
        QVERIFY2(edit_error.isEmpty(), qPrintable(edit_error));

        // Rows 0..399 of B hold i % 7: 57 of them hold 3, one was edited.
        for (const bool keep : {false, true}) {
            seam.boxes.clear();
            QString shown_warning;
            QString box_text;
            import_on_next_prep(seam, workbook);
            when_modal<StepsDialog>([&](StepsDialog* d) {
                shown_warning = d->dp_errors_view && d->dp_errors_view->isVisible() ? d->dp_errors_view->toPlainText()
                                                                                     : QString();
                const auto* box = d->findChild<QCheckBox*>(QStringLiteral("spread_check_0"));
                box_text = box && box->isVisible() && !box->isChecked() ? box->text() : QString();
                if (keep && !d->spread_checks.empty())
                    d->spread_checks.front()->setChecked(true);
                d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            });
            tab->on_xl_prep();
            QVERIFY(QTest::qWaitFor([&]() { return !box_text.isNull() || !shown_warning.isNull(); }, 30000));
            QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY
                                                   && !(tab->step_thread && tab->step_thread->isRunning())
                                                   && (!tab->step_node_thread
                                                       || !tab->step_node_thread->is_run_outstanding()); },
                                    30000));
            QVERIFY2(shown_warning.contains(QStringLiteral("56 more row(s) than the 1 edited")), qPrintable(shown_warning));
            QVERIFY2(box_text.contains(QStringLiteral("56 other row(s) of the workbook hold 3")), qPrintable(box_text));
            const StepList steps = tab->wsm->ws()->step_list();
            QCOMPARE(steps.size(), std::size_t(keep ? 2 : 1));
            QCOMPARE(tab->wsm->ws()->df()->cell_text(3, 1), keep ? QStringLiteral("31") : before);
        }
        QVERIFY(close_and_wait(bench, tab));
    }
    // A renamed column with a copy beside it: the content does not settle
    // which new column is the renamed one, so the import asks (an item
    // dialog), then reads the steps with the answer.
    void excel_import_asks_when_columns_are_alike()
    {
        TabBench bench;
        NoticeSeam seam;
        QTemporaryDir out;
        const QString workbook = out.filePath(QStringLiteral("alike.xlsx"));
        auto tab = ready_node_tab(bench, 12, QStringLiteral("xl"));
        QVERIFY(tab);
        bench.state->last_used_folder = out.path();
        QVERIFY(export_workbook(seam, *tab, workbook));
        const QString original = tab->wsm->ws()->df()->column_name(1);

        const QString edit_error = edit_workbook(RENAME_AND_COPY_EDIT, workbook);
        QVERIFY2(edit_error.isEmpty(), qPrintable(edit_error));

        seam.boxes.clear();
        QStringList reviewed;
        import_on_next_prep(seam, workbook, QStringLiteral("Group")); // which column is it now?
        when_modal<StepsDialog>([&](StepsDialog* d) {
            for (int i = 0; i < d->ui->stepsListWidget->count(); ++i)
                reviewed << d->ui->stepsListWidget->item(i)->text();
            d->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
        });
        tab->on_xl_prep();
        QVERIFY(QTest::qWaitFor([&]() { return !reviewed.isEmpty(); }, 30000));
        QVERIFY(QTest::qWaitFor([&]() { return tab->state == TabState::READY; }, 30000));
        const DialogRecord& asked = seam.dialogs.last();
        QCOMPARE(asked.kind, DialogKind::Item);
        QCOMPARE(asked.title, QStringLiteral("Renamed column?"));
        QCOMPARE(asked.items, (QStringList{"Group", "Copy", "(none: it was deleted)"}));
        QVERIFY2(asked.label.contains(original), qPrintable(asked.label));
        QCOMPARE(reviewed.size(), 1);
        QVERIFY2(reviewed[0].contains(original) && reviewed[0].contains("Group"), qPrintable(reviewed[0]));
        QVERIFY(close_and_wait(bench, tab));
    }
    // The model workflow as a user drives it on a local node: a classification
    // and a regression model built through the build dialog, the result
    // dialog's follow-ups (registration, the Excel model's download, the
    // notebook page), the registry searched by filter with its versions and
    // stages, a prediction into a new column through the prediction dialog
    // with its features matched to differently named columns, and a
    // prediction and an Excel export from the model's configuration file.
    // The Excel model asked for again while the first download hangs (the
    // node's worker frozen): the window is not held until the node is given
    // up, the first download stops at once and leaves nothing, and the
    // second puts the workbook in place once the worker answers again.
    void second_xl_download_stops_the_first()
    {
        TabBench bench;
        NoticeSeam seam;
        seam.answer(QMessageBox::No); // do not open the workbook
        auto tab = ready_node_tab(bench, 31, QStringLiteral("data.csv"));
        QVERIFY(tab);
        const QByteArray workbook(2 * 1024 * 1024, 'w');
        QVERIFY(QDir(home.path()).mkpath(QStringLiteral("models/churn/v1")));
        QVERIFY(write_home_file(QStringLiteral("models/churn/v1/") + CoreDef::XL_MODEL_FILE_NAME, workbook));
        APIManager api(bench.state->cloud_manager);
        QVERIFY(api.refresh_memory_stat(tab->node).success);
        const auto stat = tab->node->memory_stat();
        QVERIFY(stat);
        const qint64 pid =
            stat->worker_stats.value(QString::number(tab->wsm->webs_client()->worker_id())).pid.value_or(0);
        QVERIFY(pid > 0);

        QTemporaryDir client;
        // The result dialog of a completed build, answered with the
        // download ticked and `path` as the workbook's place.
        auto ask_for_workbook = [&](const QString& path) {
            auto mc = std::make_shared<ModelConfig>();
            mc->model_name = QStringLiteral("Churn");
            mc->short_model_name = QStringLiteral("churn");
            mc->version_name = QStringLiteral("v1");
            mc->problem_type = QStringLiteral("CLASSIFICATION");
            mc->state = QLatin1String(CoreDef::MODEL_STATE_COMPLETED);
            mc->score = 0.9;
            auto* job = new CreateModelThread(bench.win.get(), bench.state.get(), tab->wsm, mc, false);
            job->op_result = OPResult::make_success();
            job->notified_user_on_start = true;
            job->node_is_active = false;
            tab->create_model_thread = job;
            when_modal<ModelResultDialog>([path](ModelResultDialog* d) {
                if (!d->ui->download_xl_check->isChecked())
                    d->ui->download_xl_check->click();
                d->ui->xl_path_edit->setText(path);
                d->accept();
            });
            tab->_on_model_finished();
        };
        QVERIFY(::kill(pid_t(pid), SIGSTOP) == 0);
        auto resume = qScopeGuard([pid] { ::kill(pid_t(pid), SIGCONT); });
        ask_for_workbook(client.filePath(QStringLiteral("first.xlsx")));
        QPointer<DownloadFilesThread> first = tab->download_files_thread;
        QVERIFY(first);
        QTest::qWait(300);
        QVERIFY(first->isRunning()); // held by the frozen worker

        ask_for_workbook(client.filePath(QStringLiteral("second.xlsx")));
        QVERIFY(first);
        QVERIFY(first->isFinished());
        QCOMPARE(first->op_result.error_code, OPResultErrorCode::CANCELLED);
        QVERIFY(tab->download_files_thread && tab->download_files_thread != first);

        resume.dismiss();
        QVERIFY(::kill(pid_t(pid), SIGCONT) == 0);
        QVERIFY(QTest::qWaitFor([&] { return !seam.boxes.isEmpty(); }, 30000));
        QFile got(client.filePath(QStringLiteral("second.xlsx")));
        QVERIFY(got.open(QIODevice::ReadOnly));
        QVERIFY(got.readAll() == workbook);
        QVERIFY(!QFile::exists(client.filePath(QStringLiteral("first.xlsx"))));
        QTest::qWait(200); // a finish of the stopped download would show its box now
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.first().kind, NoticeKind::Question);
        QVERIFY(close_and_wait(bench, tab));
    }

    void models_built_registered_searched_and_predicted()
    {
        TabBench bench;
        NoticeSeam seam;
        for (int i = 0; i < 6; ++i)
            seam.answer(QMessageBox::No); // never open a workbook in a spreadsheet program
        QTemporaryDir client;
        auto node = std::make_shared<LocalTestCloudNode>();
        NodeMemoryStat plenty;
        plenty.free_mem_bytes = Q_INT64_C(64) << 30;
        node->set_memory_stat(plenty);
        node->set_ready(true);
        bench.state->cloud_manager->append_node(node);
        QStringList pages;
        QObject context;
        bench.state->signals_->connect_to_on_open_ext_svc_web_page(
            [&pages](const QString& svc, const QString& url, const CloudNodePtr&, const QString&, const QString&) {
                pages << svc + " " + url;
            },
            &context);
        auto write = [this](const QString& name, const QByteArray& text) {
            QFile f(home.filePath(name));
            return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
        };
        QByteArray train = "x1,x2,color,label\n";
        QByteArray amounts = "x1,x2,color,amount\n";
        QByteArray fresh = "X1,x_2,Colour\n";
        const char* colors[] = {"red", "green", "blue"};
        for (int i = 0; i < 300; ++i) {
            const double x1 = (i * 37) % 100 / 10.0;
            const double x2 = (i * 53) % 70 / 10.0;
            const bool red = (i * 7) % 3 == 0;
            const QByteArray row = QByteArray::number(x1) + "," + QByteArray::number(x2) + "," + colors[(i * 7) % 3] + ",";
            train += row + (x1 + x2 + (red ? 3 : 0) > 9 ? "yes" : "no") + "\n";
            amounts += row + QByteArray::number(3 * x1 - 2 * x2 + (red ? 5 : 0)) + "\n";
            if (i < 40)
                fresh += QByteArray::number(x1) + "," + QByteArray::number(x2) + "," + colors[(i * 7) % 3] + "\n";
        }
        QVERIFY(write("train.csv", train) && write("amounts.csv", amounts) && write("fresh.csv", fresh));
        auto open_tab = [&](const QString& file, int id) {
            auto conf = std::make_shared<NodeFileConnConf>(file);
            conf->sampling_method = QStringLiteral("All");
            auto tab = Tab::create<WSTab>(id, file, bench.state.get(), conf, node);
            tab->open();
            if (!QTest::qWaitFor([&] { return tab->state == TabState::READY && !tab->load_thread; }, 30000))
                return std::unique_ptr<WSTab>();
            return tab;
        };

        // Builds through the dialogs; returns the built record.
        auto build = [&](WSTab* tab, const QString& target, const QString& type, const QString& name) {
            when_modal<BuildModelDialog>([=](BuildModelDialog* d) {
                d->ui->target_combo->setCurrentIndex(d->ui->target_combo->findData(target));
                d->ui->model_name_edit->setText(name);
                d->ui->modeling_type_combo->setCurrentText(type);
                d->ui->limit_models_edit->setText(QStringLiteral("lr,dt"));
                d->ui->excel_rows_edit->setText(QStringLiteral("30"));
                d->accept();
            });
            bool result_seen = false;
            const QString xl_path = client.filePath(name + ".xlsx");
            when_modal<ModelResultDialog>([&result_seen, xl_path](ModelResultDialog* d) {
                d->ui->mlflow_register_model_check->click();
                d->ui->download_xl_check->click();
                d->ui->xl_path_edit->setText(xl_path);
                d->ui->jupyter_check->click();
                result_seen = true;
                d->accept();
            });
            tab->_on_model();
            if (!tab->create_model_thread)
                return ModelConfigPtr();
            tab->create_model_thread->check_if_completed_sec = 1;
            if (!QTest::qWaitFor([&] { return result_seen; }, 180000)) {
                if (tab->create_model_thread)
                    qWarning("state %s running %d active %d", qPrintable(tab->create_model_thread->model_config->state),
                             int(tab->create_model_thread->isRunning()), int(tab->create_model_thread->node_is_active));
                return ModelConfigPtr();
            }
            const bool follow_ups_done = QTest::qWaitFor(
                [&] {
                    return tab->register_model_thread && tab->register_model_thread->isFinished() &&
                           tab->download_files_thread && tab->download_files_thread->isFinished() &&
                           QFileInfo(xl_path).isFile();
                },
                60000);
            return follow_ups_done ? tab->create_model_thread->model_config : ModelConfigPtr();
        };

        auto classes_tab = open_tab(QStringLiteral("train.csv"), 21);
        QVERIFY(classes_tab);
        const ModelConfigPtr churn = build(classes_tab.get(), "label", "Classification", "Churn GUI");
        auto all_boxes = [&seam] {
            QStringList out;
            for (const NoticeRecord& b : seam.boxes)
                out << b.title + ": " + b.text + " " + b.detailed_text;
            return out.join("\n");
        };
        QVERIFY2(churn, qPrintable(all_boxes()));
        QVERIFY(churn->score && *churn->score >= 0.8);
        auto amounts_tab = open_tab(QStringLiteral("amounts.csv"), 23);
        QVERIFY(amounts_tab);
        const ModelConfigPtr amount = build(amounts_tab.get(), "amount", "Regression", "Amount GUI");
        QVERIFY(amount);
        QVERIFY(amount->score && *amount->score < 2.0);
        QVERIFY(pages.contains("jupyter_lab http://127.0.0.1:{port}/doc/tree/models/" + churn->short_model_name + "/" +
                               churn->version_name + "/" + CoreDef::MODEL_NOTEBOOK_NAME));
        QVERIFY(QFileInfo(home.filePath("models/" + churn->short_model_name + "/" + churn->version_name + "/" +
                                        CoreDef::MODEL_NOTEBOOK_NAME))
                    .isFile());
        // A second version of the classification model, moved to production.
        APIManager api(bench.state->cloud_manager);
        {
            RegisterModelRequest again;
            again.model_dir = churn->model_dir;
            QVERIFY(api.get_op_result(again, classes_tab->wsm->webs_client()).success);
            TransitionModelStageRequest stage;
            stage.model_name = churn->model_name;
            stage.version = 2;
            stage.stage = QStringLiteral("Production");
            QVERIFY(api.get_op_result(stage, classes_tab->wsm->webs_client()).success);
        }

        // The prediction dialog on new rows whose columns are named otherwise.
        auto fresh_tab = open_tab(QStringLiteral("fresh.csv"), 22);
        QVERIFY(fresh_tab);
        QStringList found_rows, versions, matched;
        bool searched = false, loaded = false;
        when_modal<PredictDialog>([&](PredictDialog* d) {
            when_modal<SearchModelsDialog>([&](SearchModelsDialog* s) {
                s->ui->model_name_edit->setText(QStringLiteral("GUI")); // typed words search names
                s->ui->search_button->click();
                searched = QTest::qWaitFor(
                    [s] { return !s->search_models_thread && s->ui->results_tree->topLevelItemCount() == 2; }, 30000);
                for (int i = 0; i < s->ui->results_tree->topLevelItemCount(); ++i) {
                    const QTreeWidgetItem* item = s->ui->results_tree->topLevelItem(i);
                    found_rows << item->text(0).trimmed() + "|" + item->text(1).trimmed().section(' ', 0, 0) + "|" +
                                      item->text(3).trimmed().section(' ', 0, 0);
                }
                s->ui->results_tree->setCurrentItem(s->ui->results_tree->topLevelItem(1)); // Churn GUI
                for (int i = 0; i < s->ui->v_to_use_combo->count(); ++i)
                    versions << s->ui->v_to_use_combo->itemText(i);
                s->ui->v_to_use_combo->setCurrentText(QStringLiteral("production"));
                s->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            });
            d->_pick_model_path();
            d->ui->load_model_button->click();
            loaded = QTest::qWaitFor(
                [d] { return d->ui->load_model_button->isEnabled() && !d->feature_combo_list.isEmpty(); }, 30000);
            matched = d->get_selected_features();
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        fresh_tab->on_predict();
        QVERIFY(searched);
        QVERIFY(loaded);
        QCOMPARE(found_rows, (QStringList{"Amount GUI|1|", "Churn GUI|2|2"}));
        QCOMPARE(versions, (QStringList{"production", "latest"}));
        QCOMPARE(matched, (QStringList{"X1", "x_2", "Colour"}));
        QVERIFY(QTest::qWaitFor([&] { return fresh_tab->state == TabState::READY && fresh_tab->wsm->ws()->df()->columns().contains("label"); },
                                60000));
        {
            const DataFramePtr df = fresh_tab->wsm->ws()->df();
            int right = 0;
            for (int64_t r = 0; r < df->row_count(); ++r) {
                const double x1 = df->cell_text(r, 0).toDouble(), x2 = df->cell_text(r, 1).toDouble();
                const bool red = df->cell_text(r, 2) == QStringLiteral("red");
                right += df->cell_text(r, 3) == (x1 + x2 + (red ? 3 : 0) > 9 ? QStringLiteral("yes") : QStringLiteral("no"));
            }
            QVERIFY2(right >= 32, qPrintable(QString::number(right)));
        }

        // The regression's Excel model as a configuration file on this computer:
        // a prediction through the dialog, and an Excel export of it.
        const QString conf_path = client.filePath("amount.conf");
        QVERIFY(QFile::copy(home.filePath("models/" + amount->short_model_name + "/" + amount->version_name + "/model.conf"),
                            conf_path));
        when_modal<PredictDialog>([&](PredictDialog* d) {
            d->ui->model_location_combo->setCurrentIndex(1);
            d->ui->model_path_line_edit->setText(conf_path);
            d->ui->load_model_button->click();
            matched = d->get_selected_features();
            d->ui->predicted_label_name_line_edit->setText(QStringLiteral("amount guess"));
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        fresh_tab->on_predict();
        QCOMPARE(matched, (QStringList{"X1", "x_2", "Colour"}));
        QVERIFY(QTest::qWaitFor([&] { return fresh_tab->state == TabState::READY &&
                                             fresh_tab->wsm->ws()->df()->columns().contains("amount guess"); },
                                60000));
        const QString xl_export = client.filePath("amount_export.xlsx");
        fresh_tab->_export_model_to_xl(conf_path, xl_export, 20);
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(xl_export).size() > 0 && fresh_tab->state == TabState::READY; },
                                60000));

        // The worksheet's code, generated on the node, predicts what the node
        // predicted with both models: the registered version at its stage and
        // the configuration file's.
        GenerateCodeRequest gen;
        gen.engine = QStringLiteral("PANDAS");
        gen.template_list = QStringList{QStringLiteral("PYTHON_LIB")};
        gen.worksheet_name = QStringLiteral("fresh");
        gen.export_name = QStringLiteral("predicted");
        const auto generated =
            std::dynamic_pointer_cast<GenerateCodeResponse>(api.get_response(gen, fresh_tab->wsm->webs_client()));
        QVERIFY2(generated && generated->op_result.success, generated ? qPrintable(generated->op_result.msgs()) : "");
        QCOMPARE(generated->generated_file_paths.size(), 1);
        const QFileInfo library(
            home.filePath(QDir(CoreDef::NODE_HOME_PATH()).relativeFilePath(generated->generated_file_paths[0])));
        QProcess python;
        python.setWorkingDirectory(library.path());
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import importlib, sys\nsys.path.insert(0, '.')\ndf = importlib.import_module(sys.argv[1]).run()\n"
                                     "print('\\n'.join('%s|%r' % (a, b) for a, b in zip(df['label'], df['amount guess'])))"),
                      library.completeBaseName()});
        QVERIFY(python.waitForFinished(120000));
        const QStringList lines = QString::fromUtf8(python.readAllStandardOutput()).trimmed().split(QLatin1Char('\n'));
        const DataFramePtr predicted = fresh_tab->wsm->ws()->df();
        QVERIFY2(lines.size() == predicted->row_count(), python.readAllStandardError().constData());
        const int label = int(predicted->columns().indexOf(QStringLiteral("label")));
        const int guess = int(predicted->columns().indexOf(QStringLiteral("amount guess")));
        for (int r = 0; r < lines.size(); ++r) {
            QCOMPARE(lines[r].section(QLatin1Char('|'), 0, 0), predicted->cell_text(r, label));
            QVERIFY(std::abs(lines[r].section(QLatin1Char('|'), 1).toDouble() - predicted->cell_text(r, guess).toDouble()) < 1e-6);
        }
        QVERIFY(close_and_wait(bench, fresh_tab));
        QVERIFY(close_and_wait(bench, classes_tab));
        QVERIFY(close_and_wait(bench, amounts_tab));
    }
};

QTEST_MAIN(TestSheetViewNodeXl)
#include "test_sheet_view_node_xl.moc"
