/*
 * Fills the model form from the worksheet's data frame and keeps its dependent fields in step. The
 * constructor connects the signals first, then sets the row limits and the list of targets.
 * Picking a target proposes a model name and guesses a modeling type from the column's dtype; the
 * new name in turn rewrites the experiment name, because setText emits textChanged. Each of these
 * steps replaces whatever the user had entered in the field it sets. Without a data frame the
 * target list holds only its placeholder.
 */
#include "lumivorex/dialog_pack2/BuildModelDialog.h"

#include "lumivorex/shared/AppDef.h"
#include "lumivorex/ui/Ui_build_model_dialog.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/util/OSHelper.h"
#include "lumivorexcore/worksheet/Worksheet.h"

#include <QIntValidator>
#include <QRegularExpression>

using namespace lumivorexcore;

namespace {
// Goes from manager to worksheet to frame and yields null as soon as one of them is missing, so
// callers need a single null check.
DataFramePtr frame_of(const std::shared_ptr<WorksheetManager>& wsm)
{
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    return ws ? ws->df() : nullptr;
}
} // namespace

BuildModelDialog::BuildModelDialog(QWidget* parent, AppState* bench_state, std::shared_ptr<WorksheetManager> wsm,
                                   const QString& tab_name)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_build_model_dialog>()), wsm(std::move(wsm)),
      tab_name(tab_name)
{
    ui->setupUi(this);

    connect(ui->advanced_check, &QCheckBox::clicked, this, [this] { _on_advanced_check(); });
    connect(ui->target_combo, &QComboBox::currentTextChanged, this, [this] { _on_target_combo_changed(); });
    connect(ui->model_name_edit, &QLineEdit::textChanged, this, [this] { _on_model_name_edit_changed(); });
    for (QToolButton* button : {ui->target_help_button, ui->modeling_type_help_button, ui->limit_models_help_button,
                                ui->training_samples_help_button, ui->build_full_help_button,
                                ui->build_excel_help_button, ui->excel_rows_help_button, ui->gpu_help_button})
        connect(button, &QToolButton::clicked, this, [this, button] { _on_help_button(button); });

    // The parameter wsm was moved from in the initialiser list and hides the member in this body,
    // so this->wsm is needed; plain wsm would be empty here.
    const DataFramePtr df = frame_of(this->wsm);
    const qint64 rows = df ? df->row_count() : 0;
    const qint64 training = rows > AppDef::RECOMMENDED_TRAINING_SIZE ? AppDef::RECOMMENDED_TRAINING_SIZE : rows;
    // QIntValidator takes int bounds, so the 64-bit row count is limited to the largest int before
    // the cast, which could otherwise yield a wrong upper bound.
    ui->training_samples_edit->setValidator(
        new QIntValidator(1, int(std::min<qint64>(rows, std::numeric_limits<int>::max())), ui->training_samples_edit));
    ui->training_samples_edit->setText(QString::number(training));

    ui->excel_rows_edit->setText(QString::number(AppDef::RECOMMENDED_EXCEL_ROWS_TO_EXPORT_IN_MODEL));
    ui->excel_rows_edit->setValidator(new QIntValidator(1, CoreDef::MAX_EXCEL_ROWS, ui->excel_rows_edit));

    // Carries an invalid QVariant, which reads as an empty string; _on_target_combo_changed tells
    // the placeholder from a column by that.
    ui->target_combo->addItem(QStringLiteral("Please select"), QVariant());
    if (df) {
        for (int c = 0; c < df->columns().size(); ++c) {
            if (df->dtype(c).contains(QLatin1String("time")))
                continue; // date-time and time-span columns are no targets
            ui->target_combo->addItem(df->column_name(c), df->column_name(c));
        }
    }

    ui->advanced_frame->hide();
    adjustSize();
}

BuildModelDialog::~BuildModelDialog() = default;

// Inner capitals are lowered as well: tab "sales_data" and target "unit_PRICE" give "Sales Data
// Unit Price".
QString BuildModelDialog::propose_model_name(const QString& tab_name, const QString& target)
{
    QString joined = tab_name + QLatin1Char(' ') + target;
    joined.replace(QLatin1Char('_'), QLatin1Char(' '));
    QStringList words = joined.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    for (QString& word : words)
        word = word.left(1).toUpper() + word.mid(1).toLower();
    return words.join(QLatin1Char(' '));
}

void BuildModelDialog::_on_advanced_check()
{
    ui->advanced_frame->setVisible(ui->advanced_check->isChecked());
    adjustSize();
}

void BuildModelDialog::_on_target_combo_changed()
{
    const QString target = ui->target_combo->currentData().toString();
    if (target.isEmpty())
        return;
    ui->model_name_edit->setText(propose_model_name(tab_name, target));

    const DataFramePtr df = frame_of(wsm);
    if (!df)
        return;
    // The column is looked up by name. If it is not found, dtype stays empty and the choice falls
    // through to the count of distinct values.
    const int col = df->columns().indexOf(target);
    const QString dtype = col >= 0 ? df->dtype(col) : QString();
    QString modeling_type;
    // Text and bool columns are classes and floats are quantities. Other types, such as integers,
    // are judged by how often values repeat: with 100 rows, 79 distinct values give Classification
    // and 80 give Regression.
    if (dtype.startsWith(QLatin1String("object")) || dtype.startsWith(QLatin1String("bool")))
        modeling_type = QStringLiteral("Classification");
    else if (dtype.startsWith(QLatin1String("float")))
        modeling_type = QStringLiteral("Regression");
    else
        modeling_type = double(wsm->get_unique_values_count(target)) < double(df->row_count()) * 0.8
                            ? QStringLiteral("Classification")
                            : QStringLiteral("Regression");
    ui->modeling_type_combo->setCurrentText(modeling_type);
}

void BuildModelDialog::_on_model_name_edit_changed()
{
    ui->log_exp_name_edit->setText(ui->model_name_edit->text() + QStringLiteral(" (") +
                                   OSHelper::get_current_user_name() + QLatin1Char(')'));
}

void BuildModelDialog::_on_help_button(QToolButton* btn_clicked)
{
    // The help text is the clicked button's own tool tip, so one handler serves every button in
    // the constructor's list.
    notice_box->information(btn_clicked->toolTip(), QString(), QStringLiteral("Help"));
}
