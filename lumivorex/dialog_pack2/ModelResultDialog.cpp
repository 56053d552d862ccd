/*
 * Turns a finished model's configuration into a result message and a set of follow-up options. The
 * constructor derives the texts once from the scores, the problem type and the build time; after
 * that the handlers change only the check boxes and the path field. Delete-all excludes the
 * download, MLflow and Jupyter options, and each handler keeps this rule by clearing the opposite
 * boxes. They listen to clicked, which setChecked does not emit, so one handler's changes do not
 * set off another. Nothing is exported or deleted here; the choices stay in the widgets.
 */
#include "lumivorex/dialog_pack2/ModelResultDialog.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/shared/NumberFormatUtil.h"
#include "lumivorex/ui/Ui_model_result_dialog.h"

#include "lumivorexcore/conf/CoreDef.h"

#include <QDir>
#include <QFileInfo>
#include <QPixmap>

#include <cmath>

using namespace lumivorexcore;

namespace {
const QString CLASSIFICATION_HELP = QStringLiteral(
    "Classification Accuracy % in plain English: \n\nLet's say you make predictions today and save the results. "
    "\nAfter the real event happens, you compare the actual classes and the predicted ones. Your model estimates "
    "that 'accuracy %' times out of 100, you prediction will be correct.\n\nHigh Accuracy % = better "
    "classification model.");
const QString REGRESSION_HELP = QStringLiteral(
    "Regression MAE in plain English: \n\nLet's say you make several predictions today and save the results. "
    "\nAfter the real event happens, you compare the actual and the predicted values to get the errors (always as "
    "a positive value) in your prediction. Then you calculate the 'average' of these errors, which will give you "
    "the MAE.\n\nLow MAE = better regression model.");

// Chooses the wording by which of the scores, f for the full model and e for the Excel model, is
// present; an empty text means no score. With f "87.65" and e empty, full_a and full_b enclose the
// number. With neither, the result is empty.
QString two_sentence(const QString& f, const QString& e, const QString& both_a, const QString& both_b,
                     const QString& both_c, const QString& full_a, const QString& full_b, const QString& xl_a,
                     const QString& xl_b)
{
    if (!f.isEmpty() && !e.isEmpty())
        return both_a + f + both_b + e + both_c;
    if (!f.isEmpty())
        return full_a + f + full_b;
    if (!e.isEmpty())
        return xl_a + e + xl_b;
    return QString();
}
} // namespace

ModelResultDialog::ModelResultDialog(QWidget* parent, AppState* bench_state, ModelConfigPtr model_config,
                                     qint64 total_seconds)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_model_result_dialog>()),
      model_config(std::move(model_config)), total_seconds(total_seconds)
{
    ui->setupUi(this);
    ui->predict_now_check->hide();

    ui->header_img_label->setPixmap(QPixmap(QStringLiteral(":/rc/img/toolbar/crystal-ball.png"))
                                        .scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation));

    connect(ui->download_xl_check, &QCheckBox::clicked, this, [this] { _on_xl_check(); });
    connect(ui->mlflow_check, &QCheckBox::clicked, this, [this] { _on_mlflow_check(); });
    connect(ui->jupyter_check, &QCheckBox::clicked, this, [this] { _on_jupyter_check(); });
    connect(ui->delete_all_check, &QCheckBox::clicked, this, [this] { _on_delete_all_check(); });
    connect(ui->help_button, &QPushButton::clicked, this, [this] { _on_help_button(); });
    connect(ui->xl_path_button, &QToolButton::clicked, this, [this] { _on_xl_path_button(); });

    ui->xl_path_frame->hide();
    // The parameter of the same name was moved into the member, so the member is read here. The
    // caller must pass a non-null configuration.
    const ModelConfig& mc = *this->model_config;
    // A short name "churn" and version "v2" give a file name that starts with "churn_v2_", so
    // versions of one model get different default files.
    const QString file_name =
        mc.short_model_name + QLatin1Char('_') + mc.version_name + QLatin1Char('_') + CoreDef::XL_MODEL_FILE_NAME;
    ui->xl_path_edit->setText(QDir::toNativeSeparators(CoreDef::WORKING_DIR() + QStringLiteral("/models/excel/") +
                                                       file_name));

    ui->modelel_summary_label->setText(duration_sentence(mc.model_name, total_seconds));

    // Upper-casing makes the comparisons independent of case. A type that is neither of the two
    // leaves the score sentence and help_text empty.
    const QString problem = mc.problem_type.toUpper();
    const bool classification = problem == QLatin1String("CLASSIFICATION");
    const NumberFormatUtil formatter;
    // An absent score becomes an empty text, which both two_sentence and the download option below
    // take to mean that there is no such score.
    const auto score_text = [&](const std::optional<double>& score) {
        if (!score)
            return QString();
        double v = *score;
        // Accuracy arrives as a fraction and is shown as a percentage with two decimals: 0.87654
        // becomes 8765.4, rounds to 8765 and ends as 87.65. For other problem types the score goes
        // to the formatter unscaled.
        if (classification)
            v = std::round(v * 100.0 * 100.0) / 100.0;
        return formatter.format_float(v);
    };
    const QString f = score_text(mc.score);
    const QString e = score_text(mc.excel_score);

    // Without an Excel score the download option is hidden, and the path frame, which only that
    // option reveals, stays hidden with it.
    if (e.isEmpty())
        ui->download_xl_check->hide();
    ui->mlflow_check->setVisible(mc.log_experiments);

    QString sentence;
    if (classification) {
        ui->help_button->setText(QStringLiteral("What is Accuracy%?"));
        sentence = two_sentence(f, e, QStringLiteral("<b>Accuracy</b> of the full fledged model is <b>"),
                                QStringLiteral("%</b>, and the accuracy of the Excel model is <b>"),
                                QStringLiteral("%</b>."), QStringLiteral("<b>Accuracy</b> of the model is <b>"),
                                QStringLiteral("%</b>."), QStringLiteral("<b>Accuracy</b> of the Excel model is <b>"),
                                QStringLiteral("%</b>."));
        help_text = CLASSIFICATION_HELP;
    } else if (problem == QLatin1String("REGRESSION")) {
        ui->help_button->setText(QStringLiteral("What is MAE?"));
        sentence = two_sentence(
            f, e, QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the full fledged model is <b>"),
            QStringLiteral("</b>, and the MAE for the Excel model is <b>"), QStringLiteral("</b>."),
            QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the model is <b>"), QStringLiteral("</b>."),
            QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the Excel model is <b>"), QStringLiteral("</b>."));
        help_text = REGRESSION_HELP;
    }
    ui->model_summary_label_2->setText(sentence);
    // Resized last, once the texts and the hidden widgets have settled how much room is needed.
    adjustSize();
}

ModelResultDialog::~ModelResultDialog() = default;

// Parts equal to 0 are left out. The unit is singular for 1 ("1 hour"), as
// English has it, and a build of under a second still names a duration
// ("0 seconds") rather than ending the sentence at "completed in.".
QString ModelResultDialog::duration_sentence(const QString& model_name, qint64 total_seconds)
{
    // Integer division splits the time in two steps: 3725 seconds are 62 minutes and 5 seconds,
    // then 1 hour and 2 minutes, which reads "1 hour 2 minutes 5 seconds".
    qint64 minutes = total_seconds / 60;
    const qint64 seconds = total_seconds % 60;
    const qint64 hours = minutes / 60;
    minutes %= 60;
    // Each part brings its own leading blank, so parts can be left out without stray separators
    // and the full stop follows the last one directly.
    const auto count = [](qint64 n, const char* unit) {
        return QStringLiteral(" %1 %2%3").arg(n).arg(QLatin1String(unit)).arg(n == 1 ? QString() : QStringLiteral("s"));
    };
    QString text = model_name + QStringLiteral(" model build is completed in");
    if (hours > 0)
        text += count(hours, "hour");
    if (minutes > 0)
        text += count(minutes, "minute");
    // Exactly 3600 ends as "1 hour" with no seconds. A negative total passes neither test above,
    // and its remainder is raised to 0, so it reads "0 seconds" as well.
    if (seconds > 0 || total_seconds <= 0)
        text += count(std::max<qint64>(seconds, 0), "second");
    return text + QLatin1Char('.');
}

// Also called directly by _on_delete_all_check, so it works from the box's state and does not
// assume a click. Unticking the download hides the path but leaves delete-all as it is.
void ModelResultDialog::_on_xl_check()
{
    ui->xl_path_frame->setVisible(ui->download_xl_check->isChecked());
    adjustSize();
    if (ui->download_xl_check->isChecked())
        ui->delete_all_check->setChecked(false);
}

// Ticking clears delete-all only; the download and Jupyter options may stay ticked beside this
// one.
void ModelResultDialog::_on_mlflow_check()
{
    if (ui->mlflow_check->isChecked())
        ui->delete_all_check->setChecked(false);
}

void ModelResultDialog::_on_jupyter_check()
{
    if (ui->jupyter_check->isChecked())
        ui->delete_all_check->setChecked(false);
}

// Unticking restores nothing: options cleared by an earlier tick stay cleared.
void ModelResultDialog::_on_delete_all_check()
{
    if (!ui->delete_all_check->isChecked())
        return;
    ui->download_xl_check->setChecked(false);
    // setChecked emits no clicked signal, so the handler is called by hand to hide the path frame.
    // The download box must be cleared before this call; were it still ticked, the handler would
    // untick delete-all again.
    _on_xl_check();
    ui->mlflow_check->setChecked(false);
    ui->jupyter_check->setChecked(false);
}

void ModelResultDialog::_on_xl_path_button()
{
    // Starts in the last used folder with a fixed name, not with the path now in the field. This
    // needs a non-null bench_state.
    const QString start = QDir(bench_state->last_used_folder).filePath(QStringLiteral("model.xlsx"));
    const QString file_name = FileDialogs::get_save_file_name(this, QStringLiteral("Save Excel File"), start,
                                                             QStringLiteral("Excel (*.xlsx)"));
    // An empty name means the user cancelled; the path field and the remembered folder then stay
    // unchanged.
    if (file_name.isEmpty())
        return;
    // Stored in the application state and not in the dialog, so the folder outlives this window.
    bench_state->last_used_folder = QFileInfo(file_name).absolutePath();
    ui->xl_path_edit->setText(file_name);
}

void ModelResultDialog::_on_help_button()
{
    notice_box->information(help_text, QString(), QStringLiteral("Help"));
}
