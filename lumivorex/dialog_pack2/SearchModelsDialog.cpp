/*
 * Looks up registered models on the worksheet's cloud node in a worker thread and lets the user
 * pick one model and a version of it. A search resets the dialog, shows a placeholder row and
 * starts a SearchModelsThread; its finish comes back to the GUI thread, which fills the tree from
 * the thread's results. Selecting a row then fills the version list and reveals OK, so OK cannot
 * be pressed before a model is chosen. search_models_thread names the current search, and a finish
 * from any other thread is ignored.
 */
#include "lumivorex/dialog_pack2/SearchModelsDialog.h"

#include "lumivorex/ui/Ui_search_models_dialog.h"

#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/model/ModelRegistry.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/result/Err.h"

#include <QDateTime>
#include <QLocale>
#include <QPushButton>

using namespace lumivorexcore;

namespace {
// Set as the help button's tool tip; the help message box reads it back from there, so both show
// the same text.
const QString MLFLOW_HELP = QStringLiteral(
    "You can explore MLflow UI (User Interface) to find registered models OR experimental models that are not "
    "registered yet.\n\nOnce an ideal resource is found, please copy the URI (Uniform Resource Identifier) in one of "
    "the following formats: \n\nFor Registered models-\nmodels:/model_name/version\nSuch as  models:/My fav "
    "model/3\nOr  models:/My fav model/latest\n\nFor experiments-\nruns:/run_id/model\nSuch as  "
    "runs:/b848a61.../model\n\nTip: If you do not see a 'Register Model' button in the experiment details, chances "
    "are high the resource will not predict.");
} // namespace

SearchModelsThread::SearchModelsThread(QObject* parent, AppState* bench_state, std::shared_ptr<WorksheetManager> wsm,
                                       const std::optional<QString>& mlflow_tracking_uri,
                                       const std::optional<QString>& filter_string_b64, int max_results,
                                       std::function<void()> on_finished, const QString& success_msg,
                                       const QString& error_msg)
    : LVXThread(parent, bench_state, std::move(on_finished), success_msg, error_msg), wsm(std::move(wsm)),
      mlflow_tracking_uri(mlflow_tracking_uri), filter_string_b64(filter_string_b64), max_results(max_results)
{
}

// Throws before anything is sent when there is no worksheet or the worksheet has no API manager.
// Otherwise the outcome is left in op_result and, on success, in model_search_results.
void SearchModelsThread::_run()
{
    SearchModelsRequest request;
    request.mlflow_tracking_uri = mlflow_tracking_uri.value_or(QString());
    request.filter_string_b64 = filter_string_b64.value_or(QString());
    request.max_results = max_results;
    const std::shared_ptr<APIManager> api = wsm ? wsm->api_manager() : nullptr;
    if (!api)
        throw LVXException(QStringLiteral("The worksheet has no cloud node connection"));
    // Declared outside the lambda because run_node_command hands back only the op_result, while
    // the answer itself is needed afterwards.
    ApiResponsePtr response;
    op_result = wsm->run_node_command([&](const WebSocketClientPtr& client) {
        response = api->get_response(request, client);
        return response->op_result;
    });
    // An answer of another type leaves model_search_results unset even though op_result says
    // success; the dialog then shows it as no model found.
    if (op_result.success)
        if (auto answer = std::dynamic_pointer_cast<SearchModelsResponse>(response))
            model_search_results = answer->model_search_results;
}

SearchModelsDialog::SearchModelsDialog(QWidget* parent, AppState* bench_state, std::shared_ptr<WorksheetManager> wsm,
                                       const std::optional<QString>& mlflow_tracking_uri)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_search_models_dialog>()), wsm(std::move(wsm)),
      mlflow_tracking_uri(mlflow_tracking_uri)
{
    ui->setupUi(this);
    _reset_dialog();
    ui->results_tree->setRootIsDecorated(false);
    connect(ui->results_tree, &QTreeWidget::itemSelectionChanged, this, [this] { _on_result_tree_changed(); });
    connect(ui->open_mlflow_ui_button, &QPushButton::clicked, this, [this] { _on_open_mlflow_ui_button(); });
    connect(ui->search_button, &QPushButton::clicked, this, [this] { _on_search(); });
    connect(ui->mlflow_help_button, &QToolButton::clicked, this, [this] { _on_open_mlflow_ui_help(); });
    ui->mlflow_help_button->setToolTip(MLFLOW_HELP);
}

SearchModelsDialog::~SearchModelsDialog() = default;

// Brings the dialog back to the state without a choice. Clearing the tree can itself report a
// selection change, which _on_result_tree_changed ignores because nothing is selected any more.
// model_search_result_list is left alone here; the next successful search replaces it.
void SearchModelsDialog::_reset_dialog()
{
    selected_model.reset();
    ui->results_tree->clear();
    ui->buttonBox->button(QDialogButtonBox::Ok)->hide();
    ui->v_to_use_label->hide();
    ui->v_to_use_combo->clear();
    ui->v_to_use_combo->hide();
}

void SearchModelsDialog::_on_search()
{
    // A running search is superseded: its finish is no longer shown.
    _reset_dialog();
    // This row is a placeholder until the finish. Selecting it matches no search result, so OK
    // stays hidden.
    new QTreeWidgetItem(ui->results_tree, QStringList{QStringLiteral("Searching models.."), QString(), QString(),
                                                      QString()});
    ui->results_tree->resizeColumnToContents(0);
    // The typed text becomes a filter expression and travels as Base64 of its UTF-8 bytes. An
    // empty expression is sent as an empty string, not as encoded text.
    const QString words = ModelRegistry::name_search_filter(ui->model_name_edit->text());
    const QString filter = words.isEmpty() ? QString() : QString::fromLatin1(words.toUtf8().toBase64());
    // The thread belongs to the dialog's parent when there is one, so a dialog that is destroyed
    // during a search does not take the running thread with it.
    auto* job = new SearchModelsThread(parent ? static_cast<QObject*>(parent.data()) : this, bench_state, wsm,
                                       mlflow_tracking_uri, filter);
    QPointer<SearchModelsDialog> self(this);
    QPointer<SearchModelsThread> guard(job);
    // Must be connected before the deleteLater below: both are delivered in the GUI thread in the
    // order of connection, so the results are read while the job still exists.
    connect(job, &QThread::finished, this, [self, guard] {
        if (self && guard)
            self->_search_finished(guard.data());
    });
    connect(job, &QThread::finished, job, &QObject::deleteLater);
    // Set before the start, so that the finish finds its own job here. Overwriting the pointer
    // does not stop an earlier search, it only makes _search_finished turn that one away.
    search_models_thread = job;
    job->start();
}

void SearchModelsDialog::_on_open_mlflow_ui_button()
{
    // Set before accept(), which ends the modal run; the flag is what tells the caller this was
    // not an OK on a model.
    open_mlflow_ui = true;
    accept();
}

void SearchModelsDialog::_on_open_mlflow_ui_help()
{
    notice_box->information(ui->mlflow_help_button->toolTip(), QString(), QStringLiteral("MLflow UI"));
}

// Builds one version cell. Version 0 counts as no version, and a time stamp that is missing, not
// positive or unusable costs only the date: version 3 then reads " 3  ".
QString SearchModelsDialog::_get_version_str(const std::optional<qint64>& version,
                                             const std::optional<qint64>& version_timestamp) const
{
    if (!version || *version == 0)
        return QString();
    QString text = QLatin1Char(' ') + QString::number(*version) + QStringLiteral("  ");
    if (!version_timestamp || *version_timestamp <= 0)
        return text;
    const QString ts = QString::number(*version_timestamp);
    bool ok = false;
    // A decimal point goes in after the tenth digit, whatever the unit: 1700000000123 becomes
    // 1700000000.123 seconds, and 1700000000 stays as it is.
    const double seconds =
        (ts.left(10) + (ts.size() > 10 ? QLatin1Char('.') + ts.mid(10) : QString())).toDouble(&ok);
    const QDateTime when = ok ? QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000.0)) : QDateTime();
    if (!when.isValid()) {
        logger.error(QStringLiteral("Cannot convert to version string"), true);
        return text;
    }
    // Compared in local time. A value of fewer than ten digits is read as seconds and falls before
    // 2015, so it shows no date.
    const QDateTime earliest(QDate(2015, 1, 1), QTime(0, 0));
    if (when >= earliest && when <= QDateTime::currentDateTime())
        text += QLatin1Char('(') + QLocale().toString(when, QStringLiteral("MMM dd yyyy HH:mm")) +
                QStringLiteral(") ");
    return text;
}

void SearchModelsDialog::_search_finished(SearchModelsThread* job)
{
    if (job != search_models_thread)
        return; // superseded by a newer search
    // Clears search_models_thread on every way out below, the early returns included, so no
    // finished job stays current.
    struct Drop {
        QPointer<SearchModelsThread>& slot;
        ~Drop() { slot = nullptr; }
    } drop{search_models_thread};
    // Removes the placeholder row before either an error or results are shown.
    _reset_dialog();
    if (!job->op_result.success) {
        popup_op_result(job->op_result, QStringLiteral("Could not search model.."));
        return;
    }
    model_search_result_list =
        job->model_search_results ? std::optional(job->model_search_results->results) : std::nullopt;
    // No answer and an empty answer are treated alike.
    if (!model_search_result_list || model_search_result_list->empty()) {
        new QTreeWidgetItem(ui->results_tree,
                            QStringList{QStringLiteral("No model found..  "), QString(), QString(), QString()});
        ui->results_tree->resizeColumnToContents(0);
        return;
    }
    // The columns are name, latest, staging and production. The two spaces after the name are
    // padding that _on_result_tree_changed trims off again.
    for (const ModelSearchResult& r : *model_search_result_list)
        new QTreeWidgetItem(ui->results_tree,
                            QStringList{r.model_name + QStringLiteral("  "),
                                        _get_version_str(r.latest_v, r.latest_v_timestamp),
                                        _get_version_str(r.latest_staging_v, r.latest_staging_timestamp),
                                        _get_version_str(r.latest_prod_v, r.latest_prod_timestamp)});
    ui->v_to_use_label->setText(QStringLiteral("Please select a model, or"));
    ui->v_to_use_label->show();
    for (int c = 0; c < ui->results_tree->columnCount(); ++c)
        ui->results_tree->resizeColumnToContents(c);
}

void SearchModelsDialog::_on_result_tree_changed()
{
    const QList<QTreeWidgetItem*> selected = ui->results_tree->selectedItems();
    if (selected.size() != 1)
        return;
    // Trimming undoes the padding of the name cell, so the text can be compared with the model
    // names.
    selected_model = selected.first()->text(0).trimmed();
    ui->v_to_use_combo->clear();
    if (!model_search_result_list) {
        logger.error(QStringLiteral("Could not select tree model\nThere are no search results"));
        return;
    }
    const ModelSearchResult* found = nullptr;
    for (const ModelSearchResult& r : *model_search_result_list)
        if (r.model_name == *selected_model) {
            found = &r;
            break;
        }
    if (!found)
        return;
    // Only stages that have a version are offered. QComboBox makes the first item added current,
    // so without a latest version production is preselected, or staging when there is no
    // production.
    if (found->latest_prod_v)
        ui->v_to_use_combo->addItem(QStringLiteral("production"));
    if (found->latest_staging_v)
        ui->v_to_use_combo->addItem(QStringLiteral("staging"));
    // Added last but made current: with staging and latest present the list reads staging, latest
    // and starts on latest.
    if (found->latest_v) {
        ui->v_to_use_combo->addItem(QStringLiteral("latest"));
        ui->v_to_use_combo->setCurrentText(QStringLiteral("latest"));
    }
    ui->v_to_use_label->setText(QStringLiteral("Version to use:"));
    ui->v_to_use_label->show();
    ui->v_to_use_combo->show();
    ui->buttonBox->button(QDialogButtonBox::Ok)->show();
}
