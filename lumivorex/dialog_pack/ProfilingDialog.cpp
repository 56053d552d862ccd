/*
 * Prepares the form for a profile of one worksheet, optionally compared with one of its steps. The
 * combo's text decides whether a comparison is on, and its index gives the step number; the
 * handler keeps that number and the comparison title in line with each change.
 */
#include "lumivorex/dialog_pack/ProfilingDialog.h"

#include "lumivorex/ui/Ui_ProfilingDialog.h"

ProfilingDialog::ProfilingDialog(QWidget* parent, AppState* bench_state, const QString& tab_name,
                                 const QStringList& step_names_to_compare_list)
    : LVXDialog(parent, bench_state),
      ui(std::make_unique<Ui_ProfilingDialog>()),
      step_names_to_compare_list(step_names_to_compare_list)
{
    ui->setupUi(this);
    ui->operation_label->setText(QStringLiteral("Create an advanced profile for %1").arg(tab_name));
    ui->title_edit->setText(tab_name);
    // Off at the start, because the handler that enables them runs only once the combo's text
    // changes.
    ui->comparison_title_label->setEnabled(false);
    ui->comparison_title_edit->setEnabled(false);
    if (step_names_to_compare_list.isEmpty()) {
        ui->compare_to_combo->addItem(QStringLiteral("No steps to compare with.."));
    } else {
        int counter = 1;
        for (const QString& name : step_names_to_compare_list)
            ui->compare_to_combo->addItem(QStringLiteral("Step %1) %2").arg(counter++).arg(name));
    }
    connect(ui->compare_to_combo, &QComboBox::currentTextChanged, this,
            [this](const QString&) { _compare_to_combo_changed(); });
}

ProfilingDialog::~ProfilingDialog() = default;

void ProfilingDialog::_compare_to_combo_changed()
{
    // Entries made from steps begin with "Step", while "No steps to compare with.." does not and
    // so switches the comparison off.
    const bool is_step = ui->compare_to_combo->currentText().toLower().startsWith(QStringLiteral("step"));
    ui->comparison_title_label->setEnabled(is_step);
    ui->comparison_title_edit->setEnabled(is_step);
    if (!is_step) {
        compare_with_step_no.reset();
        ui->comparison_title_edit->setText(QString());
        return;
    }
    // Index 1 gives step 0, titled "Original data"; index 3 gives step 2, titled "Step 3".
    compare_with_step_no = ui->compare_to_combo->currentIndex() - 1;
    ui->comparison_title_edit->setText(*compare_with_step_no == 0
                                           ? QStringLiteral("Original data")
                                           : QStringLiteral("Step %1").arg(*compare_with_step_no + 1));
}
