// The worksheet's model commands: building a model on the worksheet's node and
// following the build, the result dialog's follow-ups (registration, the
// spreadsheet model's download, the node's tracking and notebook pages), the
// prediction into a new column and the spreadsheet model export.
#include "lumivorex/sheet_view/WSTab.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/dialog_pack2/BuildModelDialog.h"
#include "lumivorex/dialog_pack2/ModelResultDialog.h"
#include "lumivorex/dialog_pack2/PredictDialog.h"
#include "lumivorex/fast_upload/CloudNodeQuickUpload.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/ui/Ui_build_model_dialog.h"
#include "lumivorex/ui/Ui_PredictDialog.h"
#include "lumivorex/ui/Ui_model_result_dialog.h"

#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/model/ModelConfig.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/FilePathUtil.h"
#include "lumivorexcore/util/OSHelper.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDir>
#include <QFileInfo>


using namespace lumivorexcore;

namespace {

// A whole number typed in a dialog field, or none.
std::optional<qint64> whole_number(const QString& text)
{
    // Surrounding spaces are accepted, so " 12 " gives 12. Empty text, "1.5", "1,000" and numbers
    // too large for 64 bits give none. Negative numbers pass, as no range is checked here.
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}


} // namespace

// Runs the checks that need no input first, then turns the dialog's fields into a ModelConfig and
// starts the build thread. A refused field returns before the thread is created, so no half-filled
// configuration is ever sent. Progress and results arrive in _on_model_finished.
void WSTab::_on_model()
{
    if (!node) {
        // The data goes to a node first; the user starts the command again there.
        CloudNodeQuickUpload(bench_state, conn_conf, wsm, notice_box.get()).ask_for_cloud_node();
        return;
    }
    const std::optional<qint64> free_mem = node->free_mem_bytes();
    // A missing or zero figure means the free memory is not known, and no warning is given. Only a
    // real figure below the limit asks the user, with No as the default button.
    if (free_mem && *free_mem != 0 && *free_mem < AppDef::WARN_FOR_LOW_RAM) {
        const QString gb = QString::number(AppDef::WARN_FOR_LOW_RAM / Q_INT64_C(1073741824));
        const auto answer = notice_box->question(
            QStringLiteral("This cloud node has less than ") + gb +
                QStringLiteral("GB available RAM\n\nDepending on your data structure, model building might require "
                               "more memory\n\nWould you like to continue building the model?"),
            QString(), QStringLiteral("Low memory"), QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        // The answer can be empty, and an empty one also differs from Yes, so anything but a clear
        // Yes stops the command.
        if (answer != notice_box->Yes)
            return;
    }
    // The tab has a single member for its build thread, so a running build must not be replaced by
    // a new one. Checking before the dialog opens spares the user from filling it in for nothing.
    if (create_model_thread && create_model_thread->isRunning()) {
        popup_error(QStringLiteral("Model job already building. If you need to build another model in parallel "
                                   "(ideally in another cloud node) please open one more data worksheet tab and start "
                                   "a new model job"),
                    QString(), QStringLiteral("Model job is active"));
        return;
    }

    BuildModelDialog dlg(main_frame(), bench_state, wsm, tab_name());
    if (dlg.exec() != QDialog::Accepted)
        return;
    // The reference points into the dialog, which stays alive until this method returns.
    const Ui_build_model_dialog& ui = *dlg.ui;
    // The column is taken from the item's data rather than from its visible text. An entry without
    // data counts as no selection.
    const QString target = ui.target_combo->currentData().toString();
    if (target.isEmpty()) {
        popup_error(QStringLiteral("Please select target column."), QString(), QString(), QString(), true);
        return;
    }

    auto mc = std::make_shared<ModelConfig>();
    mc->target = target;
    mc->model_name = ui.model_name_edit->text();
    // An empty name is derived from the target, so "price" becomes "price prediction". The
    // experiment name further down falls back on this result.
    if (mc->model_name.isEmpty())
        mc->model_name = target + QStringLiteral(" prediction");
    mc->problem_type = ui.modeling_type_combo->currentText().toUpper();
    // A count that is not a whole number is the user's typing: it gets a box
    // that names the field and the text, where a bare conversion failure would
    // reach the handler of unhandled failures as a system error. Nothing is
    // started, logged or kept either way.
    const std::optional<qint64> samples = whole_number(ui.training_samples_edit->text());
    if (!samples) {
        popup_error(QStringLiteral("Training samples must be a whole number, not '") + ui.training_samples_edit->text() +
                    QStringLiteral("'."), QString(), QStringLiteral("Model"), QString(), true);
        return;
    }
    mc->re_sample_size = *samples;
    // Inputs that cannot make this model are refused now, in words, before
    // the build is sent.
    const WorksheetPtr input_ws = wsm->ws();
    const DataFramePtr input_df = input_ws ? input_ws->df() : nullptr;
    // Without a loaded frame there is nothing to check the configuration against, so the build
    // goes ahead without this test.
    if (input_df) {
        if (const std::optional<QString> refusal = mc->input_refusal(*input_df)) {
            popup_error(*refusal, QString(), QStringLiteral("Model"), QString(), true);
            return;
        }
    }
    const QString desc = ui.model_desc_text_edit->toPlainText();
    // An empty description is stored as none rather than as empty text, and the model limit below
    // is handled in the same way.
    mc->model_desc = desc.isEmpty() ? std::nullopt : std::optional<QString>(desc);
    mc->build_full_fledged = ui.build_full_check->isChecked();
    mc->build_for_excel = ui.build_excel_check->isChecked();
    // The row count is read only when an Excel model is wanted. Otherwise whatever stands in that
    // field is ignored and cannot stop the build.
    if (mc->build_for_excel) {
        mc->excel_rows_to_export = whole_number(ui.excel_rows_edit->text());
        if (!mc->excel_rows_to_export) {
            popup_error(QStringLiteral("Excel rows must be a whole number, not '") + ui.excel_rows_edit->text() +
                        QStringLiteral("'."), QString(), QStringLiteral("Model"), QString(), true);
            return;
        }
    }
    const QString limit = ui.limit_models_edit->text();
    mc->limit_to_models = limit.isEmpty() ? std::nullopt : std::optional<QString>(limit);
    // Name and instance id are both recorded, so the configuration itself tells which node the
    // build belongs to.
    mc->node_name = node->name;
    mc->node_instance_id = node->instance_id;
    mc->user_name = OSHelper::get_current_user_name();
    mc->log_exp_name = ui.log_exp_name_edit->text();
    // This has to come after the model name has received its own default. With both fields empty
    // and the target "price", the experiment is also called "price prediction".
    if (mc->log_exp_name.isEmpty())
        mc->log_exp_name = mc->model_name;
    mc->use_gpu = ui.use_gpu_check->isChecked();
    // The "Log Experiment with name" box is shown, checked, beside the name:
    // a build that logged the experiment after the user unchecked it would do
    // what the dialog says it will not, so the box decides.
    mc->log_experiments = ui.log_exp_check->isChecked();
    // The registry settings go on as stored; an empty text and none both mean
    // the node's own registry folder.
    mc->log_db_conn_str = core_conf_glbl().mlflow__db_conn_str();
    mc->log_artifacts_url = core_conf_glbl().mlflow__artifacts_uri();

    auto* job = new CreateModelThread(main_frame(), bench_state, wsm, mc, false,
                                      guarded_handler([this]() { _on_model_finished(); }),
                                      QStringLiteral("Started building model"),
                                      QStringLiteral("Could not build model"));
    // The member is set before the thread starts, because _on_model_finished reads the job from
    // there and does nothing when it is empty.
    _take_job(create_model_thread, job);
    job->start();

    // The build is recorded on the worksheet as its model step through set_build_model_step; it is
    // not run through _run_step as a prediction is.
    wsm->add_log(QStringLiteral("Creating model"));
    if (const WorksheetPtr ws = wsm->ws())
        ws->set_build_model_step(
            std::make_shared<Step>(StepType::MODEL_BUILD, StepParams{{StepParam::MODEL_CONF, StepValue(mc)}}));
}

// Called after the build request and again after each status check, since the same thread object
// is started anew until the build is complete. The flags on the job tell the rounds apart:
// notified_user_on_start says that the build got going, status_check that later runs only ask for
// its state.
void WSTab::_on_model_finished()
{
    // The build runs beside the worksheet's own jobs and never made the tab
    // busy, so its polls leave the tab's readiness alone.
    CreateModelThread* job = create_model_thread;
    if (!job)
        return;
    // Failures fall into three groups. Those that end the build or mean it never began return at
    // once, single connection errors are logged and the polling goes on, and too many connection
    // errors in a row give up with a message.
    if (!job->op_result.success) {
        // A lost node worker is said in plain words (a user error), once.
        const bool plain = job->op_result.is_user_error;
        if (!APIManager::is_webs_error(job->op_result) || plain) {
            // The user is told in every case here. If the build had already started and this is no
            // user error, the method carries on below, so that one failed status check does not
            // lose a build still running on the node.
            notify_thread_result(job);
            // A build that never started, or whose worker is gone, has
            // nothing to follow.
            if (!job->notified_user_on_start || plain)
                return;
        } else {
            const QString text = QStringLiteral("Web socket connection error: ") + job->op_result.msg +
                                 QLatin1Char('\n') + job->op_result.details.value_or(QString());
            // Connection errors up to and including the accepted number are only logged. The first
            // one beyond it ends the polling, while nothing here stops the build on the node.
            if (job->subsequent_webs_error_count > AppDef::MAX_SUBSEQUENT_WEBS_ERRORS_ACCEPTED) {
                logger.error(text);
                popup_error(QStringLiteral("Too many web socket connection errors occurred. Please make sure cloud "
                                           "node is healthy, reset/reboot if necessary and try again."),
                            job->op_result.msg + QLatin1Char('\n') + job->op_result.details.value_or(QString()),
                            QStringLiteral("Connection error"));
                return;
            }
            logger.info(text);
        }
    }
    const ModelConfigPtr mc = job->model_config;
    // Limits the start notice to the first successful round; later status checks find the flag set
    // and stay silent.
    if (!job->notified_user_on_start && job->op_result.success) {
        job->notified_user_on_start = true;
        QString dir = mc->model_dir;
        // The searched text is 12 characters long, which is the length replaced:
        // "/home/ubuntu/models/m" is shown as "~/models/m". Other folders are shown unchanged.
        const int home = dir.indexOf(QStringLiteral("/home/ubuntu"));
        if (home >= 0)
            dir.replace(home, 12, QStringLiteral("~"));
        popup_success(QStringLiteral("Started building '") + mc->model_name +
                      QStringLiteral("' model in Cloud Node, which can take anywhere between a few minutes to a few "
                                     "hours..\n\nIf you prefer to view the progress, please check the below folder in "
                                     "Cloud Node.\n") +
                      dir);
    }
    // Set before the restart below, so that the next run of this thread asks about the build
    // instead of requesting a second one.
    job->status_check = true;
    if (mc->state != QLatin1String(CoreDef::MODEL_STATE_COMPLETED)) {
        // Restarting the thread is what drives the polling: its end calls this method again. When
        // the node is no longer active the chain stops here with a log line and no message.
        if (job->node_is_active)
            job->start();
        else
            logger.info(QStringLiteral("No need to continue to check the model status."));
        return;
    }

    wsm->add_log(QStringLiteral("Completed creating model"));
    // A completed state can still carry errors. Those of the full model and of the Excel model are
    // gathered into one text, so the user gets a single message for both.
    QString error_details;
    if (!mc->errors.isEmpty())
        error_details = QStringLiteral("Model build error:\n") + mc->errors;
    if (!mc->excel_errors.isEmpty())
        error_details += QStringLiteral("\n\nExcel Model build error:\n") + mc->excel_errors;
    if (!error_details.isEmpty()) {
        popup_error(QStringLiteral("AI Model build failed.. Please click details button to learn more."), error_details,
                    QStringLiteral("Model error"));
        logger.error(QStringLiteral("AI Model build failed.\n") + error_details);
    }
    // One score is enough to go on: if only one of the two models failed, the error has been shown
    // above and the result dialog still opens for the other. With neither score there is no result
    // to show.
    if (!mc->score && !mc->excel_score) {
        // Covers a build that ended without a score and without an error text, which would
        // otherwise finish without a word to the user.
        if (error_details.isEmpty()) {
            logger.error(QStringLiteral("AI model build failed with no explanation.."));
            popup_error(QStringLiteral("AI Model build failed. Please try again later. \nIf the problem persists, "
                                       "restart the app and cloud node."),
                        QString(), QStringLiteral("Model error"));
        }
        return;
    }

    // The node's own measure of the build; the time since the request went
    // out also holds how long the user left the start notice open.
    const qint64 total_seconds = mc->build_seconds ? qRound64(*mc->build_seconds)
                                                   : qint64(job->start_time().secsTo(QDateTime::currentDateTime()));
    ModelResultDialog dlg(main_frame(), bench_state, mc, total_seconds);
    if (dlg.exec() != QDialog::Accepted)
        return;
    // The follow-ups read the check boxes straight from the dialog, so they have to run while it
    // still exists.
    _start_model_follow_ups(mc, *dlg.ui);
}

// The four choices are independent and may all be taken together. Registration and download each
// run on a thread of their own, while the two web pages are opened through signals and need a
// node.
void WSTab::_start_model_follow_ups(const ModelConfigPtr& mc, const Ui_model_result_dialog& ui)
{
    if (ui.mlflow_register_model_check->isChecked()) {
        auto* job = new RegisterModelThread(main_frame(), bench_state, wsm, mc,
                                            guarded_handler([this]() { _on_model_registered(); }),
                                            QStringLiteral("Registered model ") + mc->model_name,
                                            QStringLiteral("Could not register model ") + mc->model_name);
        _take_job(register_model_thread, job);
        job->start();
    }
    if (ui.download_xl_check->isChecked()) {
        // In debug mode with a local test node the "remote" files lie under this computer's own
        // home folder. The rest of the path is the same for both: models folder, short model name,
        // version.
        const bool local_home = CoreDef::DEBUG && std::dynamic_pointer_cast<LocalTestCloudNode>(wsm->node());
        const QString node_root = local_home ? QDir::homePath() : CoreDef::NODE_HOME_PATH();
        const QString remote_xl_dir = node_root + QLatin1Char('/') + QLatin1String(CoreDef::MODELS_DIR) +
                                      QLatin1Char('/') + mc->short_model_name + QLatin1Char('/') + mc->version_name;
        const QString remote_xl_path = remote_xl_dir + QLatin1Char('/') + QLatin1String(CoreDef::XL_MODEL_FILE_NAME);
        const QString local_xl_path = ui.xl_path_edit->text();
        // The tab keeps one download thread. A running one is asked to stop and waited for before
        // the member is taken over, so two downloads never overlap; the wait blocks the caller
        // until the old thread has ended.
        if (download_files_thread && download_files_thread->isRunning()) {
            download_files_thread->requestInterruption();
            download_files_thread->wait();
        }
        // The file first goes to the temporary folder. The path the user chose travels along in
        // the map under "local_xl_path", and _xl_model_download_finished reads it back under the
        // same key, so the two must stay alike.
        auto* job = new DownloadFilesThread(
            main_frame(), bench_state, wsm, QStringList{remote_xl_path}, CoreDef::TEMP_FOLDER(), remote_xl_dir, false,
            false, QVariantMap{{QStringLiteral("local_xl_path"), local_xl_path}},
            guarded_handler([this]() { _xl_model_download_finished(); }), QString(),
            QStringLiteral("Could not download Excel model ") + remote_xl_path + QStringLiteral(" from Cloud Node"));
        _take_job(download_files_thread, job);
        job->start();
    }
    if (ui.mlflow_check->isChecked() && node) {
        // The run of the full model is preferred; the Excel model's run is used when the full one
        // has no id.
        const QString run_id =
            mc->log_exp_full_final_run_id.isEmpty() ? mc->log_exp_excel_final_run_id : mc->log_exp_full_final_run_id;
        signals_()->on_open_ext_svc_web_page(
            QStringLiteral("mlflow"),
            AppDef::NODE_SERVICE_TUNNEL_URL + QStringLiteral("/#/experiments/") + mc->log_exp_id + QStringLiteral("/runs/") + run_id, node,
            node->name + QStringLiteral(" MLflow"), QStringLiteral("MLflow UI on Cloud Node ") + node->name);
    }
    if (ui.jupyter_check->isChecked() && node) {
        // The notebook lies in the folder of this model version, given here relative to the models
        // folder named in the address below.
        const QString path = mc->short_model_name + QLatin1Char('/') + mc->version_name + QLatin1Char('/') +
                             QLatin1String(CoreDef::MODEL_NOTEBOOK_NAME);
        signals_()->on_open_ext_svc_web_page(QStringLiteral("jupyter_lab"),
                                             AppDef::NODE_SERVICE_TUNNEL_URL + QStringLiteral("/doc/tree/models/") + path, node,
                                             node->name + QStringLiteral(" notebook"),
                                             QStringLiteral("Jupyter notebook on Cloud Node ") + node->name);
    }
}

// Opens the prediction dialog and leaves the actual work to _on_predict_dialog_ok. Much of the
// code deals with lifetimes, because the dialog may stay hidden after this method has returned.
void WSTab::on_predict()
{
    if (!_ws_ready_check())
        return;
    if (!node) {
        // The data goes to a node first; the user starts the command again there.
        CloudNodeQuickUpload(bench_state, conn_conf, wsm, notice_box.get()).ask_for_cloud_node();
        return;
    }
    if (predict_dlg) // one prediction dialog per tab, also while it waits for the Explore tab
        return;
    const WorksheetPtr ws = wsm->ws();
    // Without a worksheet or a loaded frame the dialog opens with an empty column list.
    const QStringList columns = ws && ws->df() ? ws->df()->columns() : QStringList();
    // The dialog can outlive the tab while it waits for the Explore tab: its
    // OK reaches the tab only while the tab is open.
    auto answered = std::make_shared<QPointer<PredictDialog>>();
    // A refused answer keeps the dialog open; so does nothing when the tab
    // has closed meanwhile.
    auto taken = std::make_shared<bool>(true);
    // The guarded callback takes no arguments and returns nothing. The dialog is therefore handed
    // in through `answered` and the verdict handed back through `taken`, both shared so that they
    // live as long as the dialog's callback.
    std::function<void()> on_ok = guarded_handler([this, answered, taken]() {
        if (*answered)
            *taken = _on_predict_dialog_ok(**answered);
    });
    // The callback given to the dialog captures the shared values but not the tab itself. The tab
    // is touched solely inside on_ok, behind the guard.
    auto* dialog = new PredictDialog(main_frame(), bench_state, wsm, tab_id, columns,
                                     [answered, taken, on_ok](PredictDialog& dlg) {
                                         *answered = &dlg;
                                         *taken = true;
                                         // The verdict is reset to true before this call, since an
                                         // earlier refusal may have left it false. If the guard
                                         // skips the handler, true remains and the dialog may
                                         // close.
                                         on_ok();
                                         return *taken;
                                     },
                                     core_conf_glbl().mlflow__db_conn_str());
    // Set before the dialog runs, so a second command during that time finds it and returns.
    predict_dlg = dialog;
    // The dialog may be destroyed while exec is running; the guarded pointer then turns null and
    // the clean-up below is skipped.
    QPointer<PredictDialog> guard(dialog);
    dialog->exec();
    // A dialog waiting for the Explore tab's answer lives on, hidden.
    if (guard && !guard->awaiting_explore())
        guard->deleteLater();
}

// Returns true when the answer was taken and the dialog may close, false when it should stay open
// for another try. The model comes either from the MLflow registry or from a loaded configuration
// file, and both ways end in a NODE_PREDICT step that is run at the end.
bool WSTab::_on_predict_dialog_ok(PredictDialog& dialog)
{
    // Here the dialog was closed to look at the registry, not to predict. That counts as a taken
    // answer, but no step is created.
    if (dialog.open_mlflow_ui) {
        _open_mlflow_ui();
        return true;
    }
    const bool mlflow = dialog.is_mlflow_location();
    const bool s3 = dialog.is_s3_location();
    StepPtr step;
    if (mlflow) {
        // A missing registry setting is passed on as empty text, because the step parameter holds
        // a plain string.
        const QString tracking_uri = core_conf_glbl().mlflow__db_conn_str().value_or(QString());
        const QStringList features = dialog.get_selected_features();
        // Columns go to the model's features as Load maps them: without them
        // nothing can run, and the user can mend that.
        if (features.isEmpty()) {
            // An empty feature list has two causes that need different advice: the model has not
            // been loaded yet, or it was loaded and names no features.
            if (!dialog.model_conf.registered)
                notice_box->omission(QStringLiteral("Press Load to read the model's features and map them to the "
                                                    "worksheet's columns, then press OK."),
                                     QStringLiteral("Model not loaded"));
            else
                notice_box->omission(QStringLiteral("The registered model names no input features, so no columns "
                                                    "can be mapped to them."),
                                     QStringLiteral("Model without features"));
            return false;
        }
        QString new_column = dialog.ui->predicted_label_name_line_edit->text();
        if (new_column.isEmpty())
            new_column = QStringLiteral("prediction");
        QString model_uri = dialog.ui->model_path_line_edit->text();
        // Quotes are dropped wherever they stand, as in a path pasted together with them. Trimming
        // comes afterwards to catch spaces that stood inside the quotes: "' models:/m/1 '" becomes
        // "models:/m/1".
        model_uri.remove(QLatin1Char('\'')).remove(QLatin1Char('"'));
        model_uri = model_uri.trimmed();
        step = std::make_shared<Step>(StepType::NODE_PREDICT,
                                      StepParams{{StepParam::NODE_MODEL_MLFLOW_TRACKING_URI, tracking_uri},
                                                 {StepParam::NODE_MODEL_MLFLOW_MODEL_URI, model_uri},
                                                 {StepParam::NEW_COLUMN_NAME, new_column},
                                                 {StepParam::COLUMN_LIST, features}});
    } else if (s3) {
        popup_error(QStringLiteral("Reading models directly from S3 is not finalized yet.\n\nIn the mean time,you can "
                                   "store models on S3 through MLflow"));
        return false;
    } else {
        // What counts is the loaded text of the configuration, not the path in the field: a path
        // that was typed but never loaded is refused here.
        if (!dialog.model_conf_data || dialog.model_conf_data->isEmpty()) {
            popup_error(QStringLiteral("No model selected"), QString(), QStringLiteral("Model error"));
            return false;
        }
        const QStringList features = dialog.get_selected_features();
        // An empty entry stands for a feature that has no column assigned. The user may go on all
        // the same, but No is the default and an unanswered question counts as No.
        if (features.contains(QString())) {
            const auto answer = notice_box->question(
                QStringLiteral("Some features are not provided and the prediction will most likely fail. \n\nContinue "
                               "predicting?"),
                QString(), QStringLiteral("Missing Feature"), QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer != notice_box->Yes)
                return false;
        }
        // The model the user loaded and saw travels in the step: the node
        // gets the file's text, never this computer's path.
        step = std::make_shared<Step>(StepType::NODE_PREDICT,
                                      StepParams{{StepParam::NODE_MODEL_CONF_PATH, dialog.ui->model_path_line_edit->text()},
                                                 {StepParam::NODE_MODEL_CONF_DATA, *dialog.model_conf_data},
                                                 {StepParam::NEW_COLUMN_NAME,
                                                  dialog.ui->predicted_label_name_line_edit->text()},
                                                 {StepParam::COLUMN_LIST, features}});
    }
    // Both kinds of model meet here; the refusals above have already returned, so the step is set.
    wsm->add_log(step->get_friendly_name());
    _run_step(step);
    return true;
}

void WSTab::_open_mlflow_ui()
{
    if (!node) {
        popup_error(QStringLiteral("A Cloud Node is needed for this feature."));
        return;
    }
    signals_()->on_open_ext_svc_web_page(QStringLiteral("mlflow"), AppDef::NODE_SERVICE_TUNNEL_URL + QStringLiteral("/#/models"), node,
                                         node->name + QStringLiteral(" MLflow"),
                                         QStringLiteral("MLflow UI on ") + node->name);
}

void WSTab::_on_model_registered()
{
    // Success and failure are both reported by the same call, which picks the text from the job.
    if (register_model_thread)
        notify_thread_result(register_model_thread);
}

// Second half of the Excel download: the file is now in the temporary folder and is moved to the
// place the user chose in the result dialog.
void WSTab::_xl_model_download_finished()
{
    DownloadFilesThread* job = download_files_thread;
    if (!job)
        return;
    if (!job->op_result.success) {
        notify_thread_result(job);
        return;
    }
    const QString temp_xl = QDir(job->client_dir.value_or(QString())).filePath(CoreDef::XL_MODEL_FILE_NAME);
    // A missing path, a folder that cannot be created and a failed move that throws all end in the
    // one handler below, which logs the trace and shows it as details.
    try {
        const QString local_xl_path =
            job->dynamic_args ? job->dynamic_args->value(QStringLiteral("local_xl_path")).toString() : QString();
        // The path comes from a free text field, so it can be empty. It is refused here, before
        // any folder is created or file moved.
        if (local_xl_path.isEmpty())
            throw LVXException(QStringLiteral("No local path was given for the Excel model"));
        // The folder part is what stands before the last separator: a bare file
        // name has none, and is refused rather than put in the working folder.
        const QString local_xl_dir = FilePathUtil::local_folder(local_xl_path);
        if (local_xl_dir.isEmpty())
            throw LVXException(QStringLiteral("The Excel model's path ") + local_xl_path +
                               QStringLiteral(" names no folder"));
        // mkpath creates missing parent folders as well and also succeeds when the folder already
        // exists, so false means a real failure.
        if (!QDir().mkpath(local_xl_dir))
            throw LVXException(QStringLiteral("Could not create the folder ") + local_xl_dir);
        move_workbook_into_place(temp_xl, local_xl_path);
        // The offer follows the move, so the file that gets opened is the one in its final place.
        _offer_to_open_workbook(QStringLiteral("Model export to ") + FilePathUtil::local_file_name(local_xl_path),
                                local_xl_path);
    } catch (const std::exception&) {
        const QString traceback = Err::get_err_traceback(std::current_exception());
        logger.error(QStringLiteral("Could not download Excel model.\n") + traceback);
        popup_error(QStringLiteral("Could not download Excel model."), traceback);
    }
}

// Starts the export through _start_job, as the code export does, and not as a side job like the
// model build. The optional arguments are passed on as they are, so an absent path or row count
// reaches the thread as absent.
void WSTab::_export_model_to_xl(const std::optional<QString>& model_conf_path, const std::optional<QString>& xl_path,
                                std::optional<qint64> num_rows)
{
    auto* job = new XLModelThread(main_frame(), bench_state, wsm, model_conf_path, xl_path, num_rows,
                                  guarded_handler([this]() { _xl_model_finished(); }),
                                  QStringLiteral("Exported model to Excel"),
                                  QStringLiteral("Could not export model to Excel"));
    _start_job(xl_model_thread, job, QStringLiteral("Export of the model to Excel"));
}

void WSTab::_xl_model_finished()
{
    XLModelThread* job = _finish_job(xl_model_thread);
    // Without a job or after a failure there is no workbook to offer, so the question is skipped.
    if (!job || !job->op_result.success)
        return;
    const QString xl_path = job->xl_path.value_or(QString());
    _offer_to_open_workbook(QStringLiteral("Model export to ") + FilePathUtil::local_file_name(xl_path), xl_path);
}

// Shared end of both ways to an Excel model, the download after a build and the direct export. The
// caller supplies the first words of the question, which continue with "is completed".
void WSTab::_offer_to_open_workbook(const QString& done_text, const QString& path)
{
    const auto answer = notice_box->question(
        done_text + QStringLiteral(" is completed.\n\nWould you like to open the file in Excel?"), QString(),
        QStringLiteral("Export completed"), QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    // The answer may hold no value, so it is tested before it is read; the file is opened only on
    // a clear Yes.
    if (answer && *answer == QMessageBox::Yes)
        OSHelper::open_file(path);
}
