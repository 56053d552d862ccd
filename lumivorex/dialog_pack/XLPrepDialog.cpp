/*
 * Lets the user choose between exporting the worksheet to a workbook and importing a prepared one,
 * and collects the choice without reading or writing the workbook itself. Both button handlers set
 * file_name and operation just before accept(), so a cancelled file picker leaves the dialog open
 * and the result untouched. The sampling box and the row count field depend on each other: a
 * change of technique can fill, lock or unlock the field, and an export with too many rows changes
 * both.
 */
#include "lumivorex/dialog_pack/XLPrepDialog.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/ui/Ui_XLPrepDialog.h"

#include "lumivorexcore/conf/CoreDef.h"

#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>

using lumivorexcore::CoreDef;

const QString XLPrepDialog::ERR_EXCEL_MAX_ROWS_ERR =
    QStringLiteral("Excel doesn't support more than %1 rows in a single sheet. \n\nPlease select a sampling "
                   "technique and number of rows to export")
        .arg(CoreDef::MAX_EXCEL_ROWS);

const QString XLPrepDialog::NODE_NEEDED_NOTE =
    QStringLiteral("Importing a prepared workbook needs the worksheet's data on a cloud node, and this worksheet has "
                   "none: export works now, but upload the data to a node (or launch one) before you import.");

XLPrepDialog::XLPrepDialog(QWidget* parent, AppState* bench_state, const QString& tab_name_, qint64 row_count_,
                           bool has_webs_client_)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_XLPrepDialog>())
{
    ui->setupUi(this);
    for (QWidget* heading : {static_cast<QWidget*>(ui->label_10), static_cast<QWidget*>(ui->label_5),
                             static_cast<QWidget*>(ui->label_9)})
        change_font_size(heading, 1, std::nullopt, std::nullopt, std::nullopt, QFont::Normal);
    setWindowTitle(QStringLiteral("Prepare Data with Excel"));
    adjustSize();
    row_count = row_count_;
    // Stays empty unless a handler accepts the dialog, so a dismissed dialog can be told from an
    // export or import.
    operation.clear();
    tab_name = tab_name_;
    file_name.clear();
    sampling_technique = QStringLiteral("ALL");
    has_webs_client = has_webs_client_;
    const QString padding =
        QStringLiteral("padding-left: 10px; padding-right: 10px; padding-top: 5px; padding-bottom:5px;");
    ui->exportPushButton->setStyleSheet(padding);
    ui->importPushButton->setStyleSheet(padding);
    // Room for the digits of row_count and two more: 12000 rows give the width of "1200000".
    ui->numberofRowsLineEdit->setMaximumWidth(QFontMetrics(ui->numberofRowsLineEdit->font())
                                                  .horizontalAdvance(QString::number(row_count) + QStringLiteral("00")));
    if (!has_webs_client) {
        // Said before the user exports and edits a workbook, not only at Import.
        auto* note = new QLabel(NODE_NEEDED_NOTE, this);
        note->setObjectName(QStringLiteral("node_needed_label"));
        note->setWordWrap(true);
        ui->verticalLayout_7->insertWidget(0, note);
        ui->importPushButton->setToolTip(NODE_NEEDED_NOTE);
        // Sized a second time because the note was added after the first call.
        adjustSize();
    }
    connect(ui->exportPushButton, &QPushButton::clicked, this, &XLPrepDialog::_on_export);
    connect(ui->importPushButton, &QPushButton::clicked, this, &XLPrepDialog::_on_import);
    ui->samplingTechniqueComboBox->addItem(icons->sampling_top_icon(), QStringLiteral("Top"));
    ui->samplingTechniqueComboBox->addItem(icons->sampling_random_icon(), QStringLiteral("Random"));
    ui->samplingTechniqueComboBox->addItem(icons->sampling_bottom_icon(), QStringLiteral("Bottom"));
    // Connected after the entries are added, so filling the box does not run the handler and
    // sampling_technique keeps "ALL".
    connect(ui->samplingTechniqueComboBox, &QComboBox::currentTextChanged, this,
            &XLPrepDialog::_sampling_technique_text_changed);
    // A small worksheet is offered whole: the field shows its full count and is locked. A larger
    // one starts with the default sample size.
    if (row_count <= AppDef::EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT) {
        ui->numberofRowsLineEdit->setText(QString::number(row_count));
        ui->numberofRowsLineEdit->setEnabled(false);
    } else {
        ui->samplingTechniqueComboBox->setCurrentText(QStringLiteral("Top"));
        ui->numberofRowsLineEdit->setText(QString::number(AppDef::EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT));
    }
}

XLPrepDialog::~XLPrepDialog() = default;

// Derives sampling_technique from the entry's text, then adjusts the row count field to it.
void XLPrepDialog::_sampling_technique_text_changed()
{
    const QString text = ui->samplingTechniqueComboBox->currentText().toUpper();
    const QList<QPair<QString, QString>> techniques = {{QStringLiteral("AL"), QStringLiteral("ALL")},
                                                       {QStringLiteral("TOP"), QStringLiteral("TOP")},
                                                       {QStringLiteral("RANDOM"), QStringLiteral("RANDOM")},
                                                       {QStringLiteral("BOTTOM"), QStringLiteral("BOTTOM")}};
    // The first mark found in the upper-cased text wins: "Save All" becomes "SAVE ALL", contains
    // "AL" and gives "ALL", while "Random" and "Bottom" match just their own marks. A text without
    // a mark keeps the previous technique.
    for (const auto& [mark, technique] : techniques)
        if (text.contains(mark)) {
            sampling_technique = technique;
            break;
        }
    if (sampling_technique == QLatin1String("ALL")) {
        if (row_count < CoreDef::MAX_EXCEL_ROWS) {
            ui->numberofRowsLineEdit->setText(QString::number(row_count));
            ui->numberofRowsLineEdit->setEnabled(false);
        } else {
            notice_box->error(ERR_EXCEL_MAX_ROWS_ERR);
            // Changing the entry runs this method again from within, which sets the technique to
            // "RANDOM" and unlocks the field; the sample size is filled in after that.
            ui->samplingTechniqueComboBox->setCurrentText(QStringLiteral("Random"));
            ui->numberofRowsLineEdit->setText(QString::number(AppDef::EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT));
        }
    } else {
        ui->numberofRowsLineEdit->setEnabled(true);
    }
}

// Checks the row count, asks for the target file and accepts. The steps run from cheap to final: a
// failed check or a cancelled picker returns with the dialog still open.
void XLPrepDialog::_on_export()
{
    bool ok = false;
    qint64 rows = ui->numberofRowsLineEdit->text().trimmed().toLongLong(&ok);
    // Reached for an empty field as well as for text such as "12a".
    if (!ok) {
        notice_box->error(QStringLiteral("Please enter a number for rows."), QString(), QString(), true);
        return;
    }
    // Asking for more rows than exist means the whole worksheet: 900 typed for 500 rows becomes
    // 500. This comes before the Excel limit, so the limit is tested against the real count.
    if (rows > row_count) {
        ui->numberofRowsLineEdit->setText(QString::number(row_count));
        ui->samplingTechniqueComboBox->setCurrentText(QStringLiteral("Save All"));
        rows = row_count;
    }
    if (rows > CoreDef::MAX_EXCEL_ROWS) {
        notice_box->error(ERR_EXCEL_MAX_ROWS_ERR);
        ui->samplingTechniqueComboBox->setCurrentText(QStringLiteral("Random"));
        ui->numberofRowsLineEdit->setText(QString::number(AppDef::EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT));
        // Returns instead of exporting the fallback sample, so the user sees the new settings and
        // presses Export again.
        return;
    }
    const QString chosen = FileDialogs::get_save_file_name(
        this, QStringLiteral("Excel for Data Prep"),
        bench_state->last_used_folder + QDir::separator() + tab_name + QStringLiteral(".xlsx"),
        QStringLiteral("Excel (*.xlsx)"));
    if (chosen.isEmpty())
        return;
    file_name = chosen;
    operation = QStringLiteral("export");
    accept();
}

// Accepts with one chosen workbook or .dp file; without a node it offers to launch one instead and
// never opens the file picker.
void XLPrepDialog::_on_import()
{
    if (!has_webs_client) {
        const auto answer = notice_box->question(
            QStringLiteral("You need a cloud node in ready state for this operation.\n\nWould you like to launch a "
                           "new cloud node?"),
            QString(), QStringLiteral("Cloud node needed"), QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        // The answer is tested before it is read, so having none counts as No and the dialog stays
        // open.
        if (answer && *answer == QMessageBox::Yes) {
            // Closes before the signal starts the node launch; operation is still empty, so no
            // import is reported.
            close();
            bench_state->signals_->on_create_new_node();
        }
        return;
    }
    const QStringList chosen =
        FileDialogs::get_open_file_names(this, QStringLiteral("Open Excel or Lumivorex AI Data Prep File"),
                                         bench_state->last_used_folder,
                                         QStringLiteral("Excel or Lumivorex AI Data Prep files (*.xlsx *.dp)"));
    // The picker can return several names; none or more than one leaves the dialog open without a
    // message.
    if (chosen.size() != 1)
        return;
    file_name = chosen.front();
    // Remembers the folder, which later pickers of this dialog start from.
    bench_state->last_used_folder = QFileInfo(file_name).absolutePath();
    operation = QStringLiteral("import");
    accept();
}
