/*
 * Fills the form of a join and keeps its choices in step with one another. The constructor splits
 * the worksheets by tab name: the one named like the dialog's own gives the left key columns, the
 * others become choices for the right side. Choosing a right worksheet refills the right key
 * column list, and choosing a left column moves the right key to the same name. Column entries and
 * tab names carry item data while "Please Select" carries none, so an invalid QVariant means that
 * nothing is chosen.
 */
#include "lumivorex/dialog_pack/JoinDialog.h"

#include "lumivorex/ui/Ui_join_dialog.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

namespace {
const QString PLEASE_SELECT = QStringLiteral("Please Select");

QStringList frame_columns(const lumivorexcore::DataFramePtr& df)
{
    return df ? df->columns() : QStringList();
}
} // namespace

JoinDialog::JoinDialog(QWidget* parent, AppState* bench_state, const QString& tab_name,
                       const WorksheetManagerList& wsm_list, const std::optional<QString>& selected_col_name)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_join_dialog>())
{
    ui->setupUi(this);
    this->wsm_list = wsm_list;
    this->tab_name = tab_name;

    setWindowTitle(QStringLiteral("Join ") + tab_name + QStringLiteral(" with another worksheet"));
    ui->left_ws_label->setText(tab_name);

    ui->left_col_combo->clear();
    ui->left_col_combo->addItem(PLEASE_SELECT);
    ui->right_ws_combo->clear();
    ui->right_ws_combo->addItem(PLEASE_SELECT);

    // A left worksheet with a node sets this flag, which _right_worksheet_changed reads to decide
    // whether a note is due.
    left_wsm_is_on_node = false;
    for (const auto& wsm : this->wsm_list) {
        if (!wsm)
            continue;
        if (wsm->tab_name() == tab_name) {
            if (wsm->node())
                left_wsm_is_on_node = true;
            const auto ws = wsm->ws();
            for (const QString& label : frame_columns(ws ? ws->df() : nullptr))
                ui->left_col_combo->addItem(label, label);
        } else {
            ui->right_ws_combo->addItem(wsm->tab_name(), wsm->tab_name());
        }
    }

    // Connected after the combos are filled, so that filling them runs no handler, and before the
    // preselection below, so that this one does reach _left_column_changed.
    connect(ui->left_col_combo, &QComboBox::currentTextChanged, this, [this] { _left_column_changed(); });
    connect(ui->right_ws_combo, &QComboBox::currentTextChanged, this, [this] { _right_worksheet_changed(); });

    if (selected_col_name)
        ui->left_col_combo->setCurrentText(*selected_col_name);

    connect(ui->advanced_options_check, &QCheckBox::clicked, this, [this] { _show_hide_advanced_options(); });
    // The signal clicked comes from the user's clicks, not from setting up the form, so the first
    // state has to be applied by hand.
    _show_hide_advanced_options();

    ui->notes_label->setText(QString());
    adjustSize();
}

// Defined here, where Ui_join_dialog is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
JoinDialog::~JoinDialog() = default;

void JoinDialog::_show_hide_advanced_options()
{
    const bool v = ui->advanced_options_check->isChecked();
    ui->join_technique_label->setVisible(v);
    ui->join_technique_combo->setVisible(v);
    ui->suffix_label->setVisible(v);
    ui->suffix_edit->setVisible(v);
    ui->add_summary_check->setVisible(v);
    adjustSize();
}

void JoinDialog::_left_column_changed()
{
    // Two invalid QVariants compare equal, so going back to "Please Select" on the left resets the
    // right side too. A name that the right side lacks leaves its choice as it was.
    const QVariant left = ui->left_col_combo->currentData();
    for (int i = 0; i < ui->right_col_combo->count(); ++i) {
        if (ui->right_col_combo->itemData(i) == left) {
            ui->right_col_combo->setCurrentIndex(i);
            break;
        }
    }
}

QStringList JoinDialog::_right_column_labels(const lumivorexcore::WorksheetManager& wsm, bool warn) const
{
    const auto ws = wsm.ws();
    if (!ws)
        return {};
    // The join reads the right worksheet's original data, wherever it runs.
    const auto state = ws->snapshot();
    // The original frame wins even when the worksheet has a newer one: with original columns a, b
    // and current columns a, b, c, the result is a, b. The current frame is the fallback.
    if (state.original_df)
        return frame_columns(state.original_df);
    if (warn)
        logger.warning(QStringLiteral("Joining to a ws in UI and original_df is None?"));
    return frame_columns(state.df);
}

void JoinDialog::_right_worksheet_changed()
{
    ui->right_col_combo->clear();
    ui->right_col_combo->addItem(PLEASE_SELECT);
    ui->notes_label->setText(QString());

    const QVariant r = ui->right_ws_combo->currentData();
    if (!r.isValid())
        return;

    for (const auto& wsm : wsm_list) {
        if (!wsm || wsm->tab_name() != r.toString())
            continue;
        const auto ws = wsm->ws();
        if (left_wsm_is_on_node && ws) {
            // An export step takes precedence over unsaved changes, so one note at most is shown
            // per worksheet. Without an export, a list of one step gives no note and a list of two
            // does.
            if (ws->export_data_step()) {
                ui->notes_label->setText(
                    QStringLiteral("Note:\nLast data export location of the right worksheet \nwill be used for the "
                                   "join operation."));
            } else if (ws->step_list().size() >= 2) {
                ui->notes_label->setText(QStringLiteral(
                    "Note: \nRight worksheet has changes made but not saved.\nThe original data will be used for "
                    "the join operation\nand changes on the right worksheet will be ignored."));
            }
        }
        const QString left_text = ui->left_col_combo->currentText();
        for (const QString& label : _right_column_labels(*wsm, true)) {
            ui->right_col_combo->addItem(label, label);
            // Preselects the column named like the left key: with "id" chosen on the left, a right
            // column "id" becomes current as soon as it is added.
            if (label == left_text)
                ui->right_col_combo->setCurrentText(label);
        }
    }
    adjustSize();
}

void JoinDialog::accept()
{
    const QVariant r = ui->right_ws_combo->currentData();
    // With no right worksheet chosen the check is skipped and the dialog accepts, so the caller
    // has to handle a combo without item data.
    if (r.isValid()) {
        bool has_data = false;
        for (const auto& wsm : wsm_list) {
            // Asks the worksheet again instead of counting combo entries, because its data may
            // have changed since it was chosen. Passing false keeps this check from logging the
            // warning a second time.
            if (wsm && wsm->tab_name() == r.toString() && !_right_column_labels(*wsm, false).isEmpty()) {
                has_data = true;
                break;
            }
        }
        if (!has_data) {
            notice_box->error(QStringLiteral("The right worksheet \"%1\" has no data to join.\n\nPlease wait "
                                             "until it has loaded, or choose another worksheet.")
                                  .arg(r.toString()),
                              QString(), QString(), true);
            // Returning before LVXDialog::accept keeps the dialog open with its choices intact.
            return;
        }
    }
    LVXDialog::accept();
}
