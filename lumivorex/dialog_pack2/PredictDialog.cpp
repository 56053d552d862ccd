/*
 * Lets the user choose a prediction model and map its features to worksheet columns. A registered
 * MLflow model is fetched by a background job and shown when the job's callback runs, while a
 * local .conf file is parsed and shown at once. Both routes then run in the same order: propose a
 * label name, clear the old rows, fill features_list, build the grid, preselect columns by fuzzy
 * match. The label, drop-down and help lists are parallel, one entry per feature row, so they have
 * to be filled and cleared together. OK first settles a clash of the label name with an existing
 * column and then asks on_dialog_ok, and either can keep the dialog open.
 */
#include "lumivorex/dialog_pack2/PredictDialog.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/dialog_pack2/SearchModelsDialog.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/shared/TextUtil.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/ui/Ui_PredictDialog.h"
#include "lumivorex/ui/Ui_search_models_dialog.h"

#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/model/ModelRequests.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/result/Err.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QVariant>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QUuid>

#include <vector>

using namespace lumivorexcore;

namespace {

constexpr int DIALOG_WIDTH = 600;
constexpr int COLLAPSED_HEIGHT = 180;
constexpr int EXPANDED_BASE_HEIGHT = 280;
constexpr int ROW_HEIGHT = 30;
// Features beyond this count add no height to the dialog, so it asks for at most 280 + 30 * 10 =
// 580 pixels.
constexpr int MAX_SIZED_ROWS = 10;
// A pair that scores below this is not preselected, and the feature's drop-down stays on its blank
// entry.
constexpr double MIN_MATCH_SIMILARITY = 0.6;
// Each matching pass retires one feature-column pair, so the loop ends by itself; this bounds the
// time on wide sheets, where 100 features and 200 columns already make 20000 pairs.
constexpr int MAX_MATCH_PASSES = 10000;

// A JSON value as the text a label shows: texts as they are, numbers in
// decimal.
QString json_text(const QJsonValue& v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble()) {
        // Whole numbers are shown without a fraction or exponent, so 3.0 becomes "3". For the
        // others 17 significant digits are enough to tell any two doubles apart, which is why 0.1
        // comes out as 0.10000000000000001.
        const double d = v.toDouble();
        const qint64 whole = qint64(d);
        return double(whole) == d ? QString::number(whole) : QString::number(d, 'g', 17);
    }
    // Booleans become "true" or "false"; null, lists and objects have no plain text form and give
    // an empty string.
    return v.toVariant().toString();
}

// Decodes Base64 in the MIME manner: characters outside the alphabet (line
// breaks, blanks) are skipped; broken padding or length throws.
QByteArray decode_mime_base64(const QByteArray& text)
{
    // The filtering has to come first, because the strict decoding below would stop at the first
    // line break.
    QByteArray kept;
    kept.reserve(text.size());
    for (const char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '=')
            kept.append(c);
    // The length test also refuses text whose padding was left off: "TQ==" decodes to the single
    // byte "M", while "TQ" has 2 characters and throws.
    const auto decoded = QByteArray::fromBase64Encoding(kept, QByteArray::AbortOnBase64DecodingErrors);
    if (kept.size() % 4 != 0 || decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        throw LVXException(QStringLiteral("The model's preparation worksheet is not valid Base64 text"));
    return decoded.decoded;
}

} // namespace

// ---------------------------------------------------------------------------
// Metadata job

GetModelMetaThread::GetModelMetaThread(QObject* parent, AppState* bench_state, std::shared_ptr<WorksheetManager> wsm,
                                       const std::optional<QString>& model_uri,
                                       const std::optional<QString>& mlflow_tracking_uri,
                                       std::function<void()> on_finished, const QString& success_msg,
                                       const QString& error_msg)
    : LVXThread(parent, bench_state, std::move(on_finished), success_msg, error_msg), wsm(std::move(wsm)),
      model_uri(model_uri), mlflow_tracking_uri(mlflow_tracking_uri)
{
}

// Sends one request through the worksheet's node connection and leaves the outcome in op_result,
// model_conf and prepare_ws_binary. The dialog reads these fields from its finish callback, so
// they are not to be touched by the GUI before then.
void GetModelMetaThread::_run()
{
    GetModelMetaRequest request;
    request.mlflow_tracking_uri = mlflow_tracking_uri.value_or(QString());
    request.model_uri = model_uri.value_or(QString());
    const std::shared_ptr<APIManager> api = wsm ? wsm->api_manager() : nullptr;
    if (!api)
        throw LVXException(QStringLiteral("The worksheet has no cloud node connection"));
    ApiResponsePtr response;
    // The command yields only an op_result, so the typed answer is carried out of the lambda
    // through the captured response.
    op_result = wsm->run_node_command([&](const WebSocketClientPtr& client) {
        response = api->get_response(request, client);
        return response->op_result;
    });
    // On failure the model fields stay unset and the dialog shows op_result instead.
    if (!op_result.success)
        return;
    // The cast gives null for an answer of another type, which is told apart here from a request
    // that failed.
    const auto answer = std::dynamic_pointer_cast<GetModelMetaResponse>(response);
    if (!answer)
        throw LVXException(QStringLiteral("The node answered the model request with another kind of answer"));
    // Without a configuration the job still counts as successful and model_conf stays null;
    // _display_mlflow_model turns that into an error message.
    if (answer->model_config_json && !answer->model_config_json->isEmpty())
        model_conf = ModelConfig::from_json(*answer->model_config_json);
    // Still Base64 at this point; it is decoded only when the user opens the worksheet.
    if (answer->prepare_ws_b64)
        prepare_ws_binary = answer->prepare_ws_b64->toUtf8();
}

// The dialog sets one of the two pointers and nulls the other, so at most one list applies. For a
// registered model this is the configuration's own list, whereas the grid rows are read from the
// model signature; _resize_dialog uses it just for its row count.
QStringList PredictModelConf::features_list() const
{
    if (registered)
        return registered->features_list;
    if (local)
        return local->features_list;
    return {};
}

// ---------------------------------------------------------------------------
// Construction, OK and Cancel

PredictDialog::PredictDialog(QWidget* parent, AppState* bench_state, std::shared_ptr<WorksheetManager> wsm,
                             int parent_tab_id, const QStringList& arr_all_columns, DialogOk on_dialog_ok,
                             const std::optional<QString>& mlflow_tracking_uri)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_PredictDialog>()), wsm(std::move(wsm)),
      parent_tab_id(parent_tab_id), arr_all_columns(arr_all_columns), on_dialog_ok(std::move(on_dialog_ok)),
      mlflow_tracking_uri(mlflow_tracking_uri)
{
    ui->setupUi(this);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, [this] { _on_ok(); });
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, [this] { _on_cancel(); });
    ui->model_details_frame->hide();
    _resize_dialog();
    connect(ui->model_location_combo, &QComboBox::currentTextChanged, this,
            [this] { _model_location_combo_changed(); });
    // The signal reports changes only, so the entry selected at start needs this call to get its
    // label and placeholder.
    _model_location_combo_changed();
    connect(ui->load_model_button, &QPushButton::clicked, this, [this] { _load_model_details(); });
    connect(ui->pick_model_path_tool_button, &QToolButton::clicked, this, [this] { _pick_model_path(); });
    connect(ui->open_model_ws_button, &QPushButton::clicked, this, [this] { _on_open_model_ws(); });
    ui->open_model_ws_button->hide();

    // The form's template row only shows the layout at design time.
    for (QWidget* w : {static_cast<QWidget*>(ui->temp_field_name_label), static_cast<QWidget*>(ui->temp_param_combo),
                       static_cast<QWidget*>(ui->temp_field_help)})
        if (w)
            w->hide();
    // The template widgets also leave the grid, since _display_features places its own rows from
    // row 0 on. They still belong to their parent widget, which deletes them.
    for (QWidget* w : {static_cast<QWidget*>(ui->temp_field_name_label), static_cast<QWidget*>(ui->temp_param_combo),
                       static_cast<QWidget*>(ui->temp_field_help)})
        if (w)
            ui->params_grid_layout->removeWidget(w);

    // Both policies are reusable templates: _display_features adjusts their height-for-width flag
    // for each widget and then assigns them, and the widget keeps its own copy.
    h_expanding_size_policy = QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    h_expanding_size_policy.setHorizontalStretch(0);
    h_expanding_size_policy.setVerticalStretch(0);
    fixed_size_policy = QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fixed_size_policy.setHorizontalStretch(0);
    fixed_size_policy.setVerticalStretch(0);
}

PredictDialog::~PredictDialog()
{
    // A finished job only held this dialog's data; a running one ends on its
    // own under the parent window.
    if (get_model_meta_thread && get_model_meta_thread->isFinished())
        get_model_meta_thread->deleteLater();
}

// Adds the suffix even if the plain name is free, so callers test for a clash first. With the
// columns "price" and "price_predicted", the name "price" gives "price_predicted_2"; numbering
// starts at 2 because the unnumbered name counts as the first. The comparison is case-sensitive.
QString PredictDialog::free_column_name(const QString& name, const QStringList& columns)
{
    const QString base = name + QStringLiteral("_predicted");
    QString candidate = base;
    for (int n = 2; columns.contains(candidate); ++n)
        candidate = base + QLatin1Char('_') + QString::number(n);
    return candidate;
}

// Proposes a name that does not clash, so the question in _label_name_accepted comes up only if
// the user then types the name of an existing column.
void PredictDialog::_set_label_name(const QString& name)
{
    ui->predicted_label_name_line_edit->setText(arr_all_columns.contains(name) ? free_column_name(name, arr_all_columns)
                                                                              : name);
}

// Returns true if OK may go on: the name is empty, is new, or the user agreed to replace the
// column. An empty name is let through without a question and reaches on_dialog_ok as it is.
bool PredictDialog::_label_name_accepted()
{
    const QString name = ui->predicted_label_name_line_edit->text();
    if (name.isEmpty() || !arr_all_columns.contains(name))
        return true;
    const QString free_name = free_column_name(name, arr_all_columns);
    QMessageBox box(QMessageBox::Question, QStringLiteral("Column already there"),
                    QStringLiteral("The worksheet already has a column named \"%1\".\n\nReplace its values with the "
                                   "predictions, or keep it and name the predictions \"%2\"?")
                        .arg(name, free_name),
                    QMessageBox::Yes | QMessageBox::Save, this);
    // Yes and Save serve only as button identities here; the user sees the texts set on them.
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Replace"));
    box.button(QMessageBox::Save)->setText(QStringLiteral("Keep"));
    // Enter and Escape both lead to Keep, so existing values are replaced only on an explicit
    // click.
    box.setDefaultButton(QMessageBox::Save);
    box.setEscapeButton(QMessageBox::Save);
    NoticeSeam::exec_box(box, NoticeKind::Question);
    // Testing for Yes alone means that a box closed without a clicked button also counts as Keep.
    if (box.standardButton(box.clickedButton()) == QMessageBox::Yes)
        return true;
    // Kept: the dialog stays open with the free name, for the user to confirm.
    ui->predicted_label_name_line_edit->setText(free_name);
    ui->predicted_label_name_line_edit->setFocus();
    ui->predicted_label_name_line_edit->selectAll();
    return false;
}

// Reached from the OK button and also from _pick_model_path when the user asks for the MLflow UI.
// The name question comes first, so on_dialog_ok sees only a settled name.
void PredictDialog::_on_ok()
{
    if (!_label_name_accepted())
        return;
    // The callback gets the dialog while it is still open and can refuse by returning false;
    // without a callback the dialog simply closes as accepted.
    if (on_dialog_ok && !on_dialog_ok(*this))
        return;
    accept();
}

void PredictDialog::_on_cancel() { reject(); }

// ---------------------------------------------------------------------------
// Location switch and panel upkeep

bool PredictDialog::is_mlflow_location() const
{
    // The location is recognised by a word in the entry's visible text, so renaming the entries
    // changes the behaviour. An entry with neither "mlflow" nor "s3" in it is treated as a local
    // path.
    return ui->model_location_combo->currentText().toLower().contains(QLatin1String("mlflow"));
}

bool PredictDialog::is_s3_location() const
{
    return ui->model_location_combo->currentText().toLower().contains(QLatin1String("s3"));
}

void PredictDialog::_model_location_combo_changed()
{
    const bool mlflow = is_mlflow_location();
    const bool s3 = is_s3_location();
    // A path or URI entered for one kind of location has no meaning for another, so it is dropped
    // together with the rows of the model shown.
    ui->model_path_line_edit->setText(QString());
    _clean_model_details_widgets();
    // Has to be hidden before the resize, which picks the collapsed height by looking at the
    // frame's visibility.
    ui->model_details_frame->setVisible(false);
    _resize_dialog();
    if (mlflow) {
        ui->model_path_label->setText(QStringLiteral("Model URI:"));
        ui->model_path_line_edit->setPlaceholderText(QStringLiteral("Model or run URI. You can click [...] to search"));
    } else if (s3) {
        ui->model_path_label->setText(QStringLiteral("Model path:"));
        ui->model_path_line_edit->setPlaceholderText(QStringLiteral("Please enter S3 path"));
    } else {
        ui->model_path_label->setText(QStringLiteral("Model path:"));
        ui->model_path_line_edit->setPlaceholderText(QStringLiteral("Please enter model path on your computer"));
    }
}

void PredictDialog::_resize_dialog()
{
    // The layout's minimum follows what is shown now; the dialog never gets
    // smaller than its widgets need.
    if (layout())
        layout()->activate();
    // isVisible() is also false while the dialog itself is not on screen, as in the constructor,
    // so the collapsed size applies then even if the frame is not hidden.
    if (model_conf && ui->model_details_frame->isVisible()) {
        // Four features give 280 + 30 * 4 = 400 pixels, and twelve are counted as ten.
        const int rows = std::min(int(model_conf.features_list().size()), MAX_SIZED_ROWS);
        resize(DIALOG_WIDTH, EXPANDED_BASE_HEIGHT + ROW_HEIGHT * rows);
    } else {
        resize(DIALOG_WIDTH, COLLAPSED_HEIGHT);
    }
}

// Empties the grid so that new rows can start again at index 0. The widgets are only hidden and
// taken out of the layout; they stay children of the details frame and are deleted with it.
void PredictDialog::_clean_model_details_widgets()
{
    try {
        ui->open_model_ws_button->hide();
        const int n = feature_label_list.size();
        for (int i = 0; i < n; ++i) {
            QLabel* label = feature_label_list.at(i);
            label->setText(QString());
            label->hide();
            // The label list sets the number of rows, so a shorter drop-down list means the lists
            // no longer run in step. The exception goes no further than the handler below, which
            // logs it.
            if (i >= feature_combo_list.size())
                throw LVXException(QStringLiteral("Feature row %1 has no column drop-down").arg(i));
            QComboBox* combo = feature_combo_list.at(i);
            combo->clear();
            combo->hide();
            // Rows without a help text hold a null entry, so the pointer is tested before each
            // use.
            QLabel* help = i < feature_help_label_list.size() ? feature_help_label_list.at(i) : nullptr;
            if (help) {
                help->setText(QString());
                help->hide();
            }
            try {
                ui->params_grid_layout->removeWidget(label);
                ui->params_grid_layout->removeWidget(combo);
                if (help)
                    ui->params_grid_layout->removeWidget(help);
            } catch (const std::exception&) {
                logger.error(QStringLiteral("Could not remove feature widgets"), true);
            }
        }
    } catch (const std::exception&) {
        logger.error(QStringLiteral("Could not clear dynamic items for model"), true);
    }
    // Done outside the try block so that the lists end up empty after an error too; leftover
    // entries would shift the index of each row added later.
    feature_label_list.clear();
    feature_combo_list.clear();
    feature_help_label_list.clear();
}

// ---------------------------------------------------------------------------
// Model path choice

void PredictDialog::_pick_model_path()
{
    if (is_mlflow_location()) {
        SearchModelsDialog search(parent, bench_state, wsm, mlflow_tracking_uri);
        if (!search.exec())
            return;
        if (search.open_mlflow_ui) {
            // Set before _on_ok so that on_dialog_ok can see that the user wants the MLflow UI
            // rather than a prediction.
            open_mlflow_ui = true;
            _on_ok();
            return;
        }
        // Model "churn" with version "3" gives "models:/churn/3". Unlike a local file, the model
        // is not loaded here; the user still has to press the load button.
        const QString version = search.ui->v_to_use_combo->currentText();
        if (search.selected_model && !search.selected_model->isEmpty() && !version.isEmpty())
            ui->model_path_line_edit->setText(QStringLiteral("models:/") + *search.selected_model +
                                              QLatin1Char('/') + version);
        return;
    }
    if (is_s3_location()) {
        _resize_dialog();
        SignalRegistry* hub = bench_state ? bench_state->signals_.get() : nullptr;
        if (!hub || !hub->has_explore_task_receiver()) {
            // Nobody would answer: hiding would lose the dialog.
            notice_box->error(QStringLiteral("The Explore tab is not available to select this location"), QString(),
                              QString(), true);
            return;
        }
        // The answer may arrive after the dialog has been destroyed, so the handler holds a
        // guarded pointer and then does nothing.
        QPointer<PredictDialog> self(this);
        auto handler = [self](const ExploreTaskPtr& task, const ExploreResultPtr& result) {
            if (self)
                self->_explore_task_complete(task, result);
        };
        auto task = std::make_shared<ExploreTask>(ExploreMode::SELECT_PATH, parent_tab_id, handler,
                                                  QStringList{QStringLiteral("conf")}, ConnTypeList{LVXConn::S3},
                                                  std::nullopt, LVXConn::S3, QStringLiteral("Select model"),
                                                  QStringLiteral("AI/ML model configuration"));
        // Marks a task as being out. If this dialog is already running inside
        // _explore_task_complete, hide() ends that run, and the flag keeps it from deleting the
        // dialog that the next answer needs.
        _awaiting_explore = true;
        // Code reached through this signal could destroy the dialog, hence the check of self
        // before hide().
        hub->on_start_explore_task(task);
        if (self)
            hide(); // ends the caller's modal run; the answer shows the dialog again
        return;
    }
    const QStringList files =
        FileDialogs::get_open_file_names(this, QStringLiteral("Open File"), last_used_folder.value_or(QString()),
                                         QStringLiteral("AI/ML model configuration file (*.conf)"));
    // A cancelled choice leaves the path and the model shown as they were.
    if (files.isEmpty()) {
        _resize_dialog();
        return;
    }
    const QString path = files.first();
    ui->model_path_line_edit->setText(path);
    _load_model_details();
    // Qt paths use '/', but the platform's own separator is accepted as well, and the later of the
    // two wins. "C:/models/a.conf" gives "C:/models"; a bare file name gives an empty folder.
    const int sep = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QDir::separator()));
    last_used_folder = sep >= 0 ? path.left(sep) : QString();
}

// Brings the dialog back after the user has chosen a location in the Explore tab. The caller's
// modal run ended with hide(), so this method runs the dialog itself and afterwards schedules its
// deletion. A dialog that can take this route therefore has to be created with new and not on the
// stack.
void PredictDialog::_explore_task_complete(const ExploreTaskPtr& /*explore_task*/,
                                           const ExploreResultPtr& explore_result)
{
    QPointer<PredictDialog> self(this);
    _awaiting_explore = false;
    // The user was sent to another tab for the choice, so the dialog's own tab comes to the front
    // first; self is tested afterwards because the switch runs other code.
    if (bench_state && bench_state->signals_)
        bench_state->signals_->on_display_tab(parent_tab_id);
    if (!self)
        return;
    // A cancelled or empty result keeps the path that was there, and the dialog still opens again.
    if (explore_result && !explore_result->cancelled && explore_result->conn_conf)
        ui->model_path_line_edit->setText(explore_result->conn_conf->file_path);
    // Blocks until this run ends. The dialog may be gone by then, which is why self is tested
    // again before any member is read.
    exec();
    // The run ended for good (OK, Cancel, closed) unless another task is out.
    if (self && !_awaiting_explore)
        deleteLater();
}

// ---------------------------------------------------------------------------
// Registered-model metadata

void PredictDialog::_load_mlflow_model_meta()
{
    const QString model_uri = ui->model_path_line_edit->text().trimmed();
    if (model_uri.isEmpty()) {
        popup_error(QStringLiteral("Please provide an MLflow model URI like one of the below, or click [...] to "
                                   "search.\n\nmodels:/ model name / model version\nruns:/ run id /model"),
                    QString(), QString(), QString(), true);
        return;
    }
    // Keeps a second job from being started while one is running; _get_model_meta_finished enables
    // the button again.
    ui->load_model_button->setEnabled(false);
    QPointer<PredictDialog> self(this);
    // With a parent window as its owner, the job can outlive the dialog, and the guarded pointer
    // turns a late callback into a no-op.
    auto* job = new GetModelMetaThread(parent ? static_cast<QObject*>(parent.data()) : this, bench_state, wsm,
                                       model_uri, core_conf_glbl().mlflow__db_conn_str(), [self] {
                                           if (self)
                                               self->_get_model_meta_finished();
                                       });
    // The previous job only held the data of the model it fetched.
    if (get_model_meta_thread && get_model_meta_thread->isFinished())
        get_model_meta_thread->deleteLater();
    // Stored before start(), because the callback looks the job up through this member.
    get_model_meta_thread = job;
    job->start();
}

void PredictDialog::_get_model_meta_finished()
{
    // Comes before the result is looked at, so the user can try again whatever the outcome.
    ui->load_model_button->setEnabled(true);
    if (!get_model_meta_thread)
        return;
    if (get_model_meta_thread->op_result.success)
        _display_mlflow_model();
    else
        popup_op_result(get_model_meta_thread->op_result);
}

void PredictDialog::_display_mlflow_model()
{
    GetModelMetaThread* job = get_model_meta_thread;
    // Setting the registered side also drops a local configuration loaded earlier, so
    // features_list() cannot return the old one.
    model_conf = PredictModelConf{job ? job->model_conf : nullptr, nullptr};
    const ModelConfigPtr conf = model_conf.registered;
    // A successful request does not guarantee a usable model: a null configuration and one without
    // a name are both reported as not loaded.
    if (!conf || conf->model_name.isEmpty()) {
        notice_box->error(QStringLiteral("Could not load AI model metadata from Mlflow."));
        return;
    }
    ui->model_name_label->setText(conf->model_name);
    ui->model_description_label->setText(conf->model_desc.value_or(QString()));
    _set_label_name(conf->target);
    _clean_model_details_widgets();
    features_list = QStringList();
    features_help_list = QStringList();
    // The signature is JSON inside JSON: "inputs" holds a text that is itself a list, so it is
    // parsed twice. The value "[{\"name\": \"age\", \"type\": \"long\"}]" yields the feature
    // "age". Text that is not a JSON object at all throws out of this method, whereas trouble with
    // the inputs is only logged.
    if (!conf->model_signature_json.isEmpty()) {
        QJsonParseError err{};
        const QJsonDocument signature = QJsonDocument::fromJson(conf->model_signature_json.toUtf8(), &err);
        if (err.error != QJsonParseError::NoError || !signature.isObject())
            throw LVXException(QStringLiteral("The model signature is not a JSON object: ") +
                               (err.error != QJsonParseError::NoError ? err.errorString()
                                                                      : QStringLiteral("not an object")));
        try {
            const QJsonValue inputs_text = signature.object().value(QStringLiteral("inputs"));
            if (!inputs_text.isString())
                throw LVXException(QStringLiteral("The model signature has no inputs"));
            const QJsonDocument inputs = QJsonDocument::fromJson(inputs_text.toString().toUtf8(), &err);
            if (err.error != QJsonParseError::NoError || !inputs.isArray())
                throw LVXException(QStringLiteral("The model signature's inputs are not a JSON list"));
            for (const QJsonValue& input : inputs.array()) {
                // An entry that is not an object converts to an empty one and so fails the name
                // test below.
                const QJsonObject obj = input.toObject();
                if (!obj.contains(QStringLiteral("name")))
                    throw LVXException(QStringLiteral("A model input has no name"));
                // The name is added before the type is tested, so an input without a type still
                // gets its row. Reading stops there, and the features collected up to that point
                // are shown.
                features_list << json_text(obj.value(QStringLiteral("name")));
                if (!obj.contains(QStringLiteral("type")))
                    throw LVXException(QStringLiteral("The model input %1 has no type").arg(features_list.last()));
            }
        } catch (const std::exception&) {
            logger.debug(QStringLiteral("Could not read model signature"), true);
        }
    }
    // Has to follow _clean_model_details_widgets, which hides this button.
    if (job && job->prepare_ws_binary && !job->prepare_ws_binary->isEmpty())
        ui->open_model_ws_button->setVisible(true);
    _display_features();
    ui->model_details_frame->setVisible(true);
    // Comes last because it selects entries in the drop-downs that _display_features has just
    // created.
    _fuzzy_match_features();
}

// ---------------------------------------------------------------------------
// Model loading and local model display

void PredictDialog::_load_model_details()
{
    // This route only starts a job and returns; the details appear later through
    // _get_model_meta_finished. The code below works on a local file and is finished when the
    // method returns.
    if (is_mlflow_location()) {
        _load_mlflow_model_meta();
        return;
    }
    if (is_s3_location())
        throw LVXException(QStringLiteral("Reading model metadata from S3 is not implemented yet"));
    const QString model_path = ui->model_path_line_edit->text();
    if (model_path.isEmpty() || !QFileInfo::exists(model_path)) {
        _resize_dialog();
        notice_box->error(QStringLiteral("File doesn't exist. \n") + model_path, QString(), QString(), true);
        return;
    }
    if (!model_path.toLower().endsWith(QLatin1String(".conf"))) {
        _resize_dialog();
        notice_box->error(QStringLiteral("Please select a model configuration (.conf) file."), QString(), QString(),
                          true);
        return;
    }
    const QString read_path = ui->model_path_line_edit->text();
    QFile f(read_path);
    // A folder whose name ends in ".conf" passes both checks above, so it is turned away here with
    // a message of its own.
    if (QFileInfo(read_path).isDir() || !f.open(QIODevice::ReadOnly | QIODevice::Text))
        throw LVXException(QStringLiteral("Could not read %1: %2")
                               .arg(read_path, QFileInfo(read_path).isDir() ? QStringLiteral("it is a folder")
                                                                             : f.errorString()));
    model_conf_data = QString::fromUtf8(f.readAll());
    f.close();
    // Nulls the registered side, so the feature count follows the local file from now on.
    model_conf = PredictModelConf{nullptr, std::make_shared<ModelConfParser>(ui->model_path_line_edit->text(),
                                                                             *model_conf_data)};
    _display_model();
}

// Needs model_conf.local to be set, as _load_model_details does just before the call.
void PredictDialog::_display_model()
{
    const ModelConfParser& conf = *model_conf.local;
    const QString model_conf_error = conf.verify_model_conf();
    // The frame is shown only for a configuration that verifies, and this has to precede the
    // resize, which chooses between the two heights by it.
    ui->model_details_frame->setVisible(model_conf_error.isEmpty());
    _resize_dialog();
    if (!model_conf_error.isEmpty()) {
        notice_box->error(QStringLiteral("Could not parse model .conf file. \n") + model_conf_error +
                          QLatin1Char('.'));
        return;
    }
    ui->model_name_label->setText(conf.name);
    QString description_text = conf.desc;
    if (!conf.contact.isEmpty())
        description_text += QStringLiteral("\nContact: ") + conf.contact;
    ui->model_description_label->setText(description_text);
    _set_label_name(conf.predicted_label_name);
    // Removes the rows of the previous model; without it the new widgets would be appended behind
    // the old ones and the row indexes would no longer match features_list.
    _clean_model_details_widgets();
    features_list = conf.features_list;
    features_help_list = conf.features_help_list;
    _display_features();
    _fuzzy_match_features();
}

// ---------------------------------------------------------------------------
// Feature mapping grid

namespace {
constexpr int MAX_FEATURES_IN_VIEW = 8;
} // namespace

// Builds one grid row per feature: name in column 0, drop-down in column 1, help in column 2.
// Entry i of each widget list belongs to features_list[i], and the matching and
// get_selected_features rely on that. It only appends, so the lists must be empty on entry.
void PredictDialog::_display_features()
{
    QWidget* frame = ui->model_details_frame;
    const int n = features_list.size();
    for (int i = 0; i < n; ++i) {
        const QString feature = features_list.at(i);
        // The help list may be shorter than the feature list, and it is empty for a registered
        // model.
        const QString help = i < features_help_list.size() ? features_help_list.at(i) : QString();

        auto* feature_label = new QLabel(frame);
        feature_label->setObjectName(QStringLiteral("feature_label_%1").arg(i));
        fixed_size_policy.setHeightForWidth(feature_label->sizePolicy().hasHeightForWidth());
        feature_label->setSizePolicy(fixed_size_policy);
        feature_label->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
        feature_label->setText(feature + QStringLiteral(" : "));
        feature_label->setToolTip(help);
        feature_label_list.append(feature_label);
        ui->params_grid_layout->addWidget(feature_label, i, 0, 1, 1, Qt::AlignRight | Qt::AlignVCenter);

        auto* feature_combo = new QComboBox(frame);
        feature_combo->setObjectName(QStringLiteral("feature_combo_%1").arg(i));
        fix_dark_mode(feature_combo);
        // The blank first entry is what a new drop-down shows, and it stands for a feature with no
        // column assigned.
        feature_combo->addItem(QString());
        feature_combo->addItems(arr_all_columns);
        fixed_size_policy.setHeightForWidth(feature_combo->sizePolicy().hasHeightForWidth());
        feature_combo->setSizePolicy(fixed_size_policy);
        feature_combo_list.append(feature_combo);
        ui->params_grid_layout->addWidget(feature_combo, i, 1, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);

        if (help.isEmpty()) {
            // The null keeps the help list in step with the other two, so index i still means row
            // i.
            feature_help_label_list.append(nullptr);
            continue;
        }
        auto* field_help_label = new QLabel(frame);
        field_help_label->setObjectName(QStringLiteral("field_help_label_%1").arg(i));
        h_expanding_size_policy.setHeightForWidth(field_help_label->sizePolicy().hasHeightForWidth());
        field_help_label->setSizePolicy(h_expanding_size_policy);
        field_help_label->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
        field_help_label->setText(help);
        field_help_label->setWordWrap(true);
        feature_help_label_list.append(field_help_label);
        ui->params_grid_layout->addWidget(field_help_label, i, 2, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);
    }
    // Up to eight features in view before the list scrolls.
    const int in_view = std::min(n, MAX_FEATURES_IN_VIEW);
    int height = 0;
    if (in_view > 0) {
        // A layout without a spacing of its own can report -1, which counts as 0 here. With
        // drop-downs 24 high and a spacing of 6, three features need 3 * 30 = 90 pixels plus
        // margins and frame. With no features there is no first drop-down to measure, and the
        // height stays 0.
        const int row = feature_combo_list.front()->sizeHint().height() +
                        std::max(0, ui->params_grid_layout->verticalSpacing());
        const QMargins m = ui->param_scroll_widget_contents->layout()->contentsMargins();
        height = in_view * row + m.top() + m.bottom() + 2 * ui->params_scroll_area->frameWidth();
    }
    ui->params_scroll_area->setMinimumHeight(height);
}

// ---------------------------------------------------------------------------
// Feature-to-column matching

void PredictDialog::_fuzzy_match_features()
{
    // Pairs features and columns greedily, best score first, each used at most once. With A-x 0.9,
    // B-x 0.85, A-y 0.8 and B-y 0.7, the passes take A-x, skip B-x and A-y because one side is
    // already taken, and then take B-y.
    try {
        const int n_features = features_list.size();
        const int n_columns = arr_all_columns.size();
        std::vector<double> similarity_matrix(size_t(n_features) * size_t(n_columns));
        // The matrix is stored row by row in one vector: with 5 columns, feature 2 and column 3
        // are at index 2 * 5 + 3 = 13.
        const auto cell = [&](int i, int j) -> double& { return similarity_matrix[size_t(i) * size_t(n_columns) + size_t(j)]; };
        std::vector<bool> feature_has_match_list;
        for (int i = 0; i < n_features; ++i) {
            // Both sides are compared in lower case, so "Age" and "AGE" count as the same text.
            const QString feature = features_list.at(i).toLower();
            feature_has_match_list.push_back(false);
            for (int j = 0; j < n_columns; ++j)
                cell(i, j) = TextUtil::fuzzy_search(feature, arr_all_columns.at(j).toLower());
        }
        std::vector<bool> column_has_match_list(size_t(n_columns), false);
        const auto all_matched = [](const std::vector<bool>& flags) {
            return std::all_of(flags.begin(), flags.end(), [](bool b) { return b; });
        };

        int infinity_loop_breaker = 0;
        for (;;) {
            double max_similarity = 0;
            int potential_match_feature_index = -1;
            int potential_match_column_index = -1;
            for (int i = 0; i < n_features; ++i)
                for (int j = 0; j < n_columns; ++j)
                    if (cell(i, j) > max_similarity) {
                        max_similarity = cell(i, j);
                        potential_match_feature_index = i;
                        potential_match_column_index = j;
                    }
            // The index stays -1 if there are no features or columns, or if no score left is above
            // 0.
            if (potential_match_feature_index < 0 || max_similarity < MIN_MATCH_SIMILARITY)
                break;
            const int i = potential_match_feature_index;
            const int j = potential_match_column_index;
            // Retires the pair whether or not it gets used; otherwise the next pass would find the
            // same maximum again.
            cell(i, j) = -1;
            if (!feature_has_match_list[size_t(i)] && !column_has_match_list[size_t(j)]) {
                if (i >= feature_combo_list.size())
                    throw LVXException(QStringLiteral("Feature %1 has no column drop-down").arg(features_list.at(i)));
                feature_combo_list.at(i)->setCurrentText(arr_all_columns.at(j));
                feature_has_match_list[size_t(i)] = true;
                column_has_match_list[size_t(j)] = true;
            }
            // Once either side is used up, no further pair can be formed.
            if (all_matched(feature_has_match_list) || all_matched(column_has_match_list))
                break;
            if (++infinity_loop_breaker > MAX_MATCH_PASSES)
                break;
        }
    } catch (...) {
        // The match is only a suggestion, so a failure is logged and the user can still choose the
        // columns by hand.
        logger.error(QStringLiteral("Fuzzy matching features failed"), true);
    }
}

// Returns one text per feature row in the order of features_list, with an empty text for a feature
// left without a column.
QStringList PredictDialog::get_selected_features() const
{
    QStringList out;
    for (const QComboBox* combo : feature_combo_list)
        out << combo->currentText();
    return out;
}

// ---------------------------------------------------------------------------
// Model preparation worksheet

void PredictDialog::_on_open_model_ws()
{
    // The worksheet comes from the job that last fetched a model, so the job object has to be kept
    // after it has finished.
    GetModelMetaThread* job = get_model_meta_thread;
    if (!job || !job->prepare_ws_binary || job->prepare_ws_binary->isEmpty()) {
        popup_error(QStringLiteral("Could not retrieve worksheet"));
        return;
    }
    const QString temp_folder = CoreDef::TEMP_FOLDER();
    if (!QDir().mkpath(temp_folder))
        throw LVXException(QStringLiteral("Could not create the folder ") + temp_folder);
    // A new random name for each click keeps a second opening from overwriting a file that an
    // earlier view may still use.
    const QString temp_ws_path =
        QDir(temp_folder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".ws"));
    QFile f(temp_ws_path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw LVXException(QStringLiteral("Could not create %1: %2").arg(temp_ws_path, f.errorString()));
    const QByteArray bytes = decode_mime_base64(*job->prepare_ws_binary);
    if (f.write(bytes) != bytes.size())
        throw LVXException(QStringLiteral("Could not write %1: %2").arg(temp_ws_path, f.errorString()));
    // Closing flushes the buffered bytes, so the sheet view finds the complete file under the path
    // it is given.
    f.close();
    // The model's name is needed for the title: a model called "churn" opens as "prepare churn".
    if (!job->model_conf)
        throw LVXException(QStringLiteral("The model's configuration is missing"));
    bench_state->signals_->on_open_sheet_view(temp_ws_path, QStringLiteral("prepare ") + job->model_conf->model_name,
                                              true);
}
