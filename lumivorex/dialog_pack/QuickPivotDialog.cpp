#include "lumivorex/dialog_pack/QuickPivotDialog.h"

#include "lumivorex/ui/Ui_QuickPivotDialog.h"

namespace {
// Makes current the first column entry (after the placeholder) whose text is
// exactly `name`; otherwise the current entry stays.
void select_name(QComboBox* combo, const QString& name)
{
    for (int i = 1; i < combo->count(); ++i) {
        if (combo->itemText(i) == name) {
            combo->setCurrentIndex(i);
            return;
        }
    }
}
} // namespace

QuickPivotDialog::QuickPivotDialog(QWidget* parent, AppState* bench_state, const QStringList& arr_all_columns,
                                   const QStringList& arr_numeric_columns, const QStringList& arr_selected_columns)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_QuickPivotDialog>())
{
    ui->setupUi(this);

    const int n = arr_selected_columns.size();
    // Each list with the number of selected columns that makes it take the
    // selected column at that position.
    const struct {
        QComboBox* combo;
        int min_selected;
        int position;
    } level_list[] = {
        {ui->groupByL1ComboBox, 1, 0}, {ui->groupByL2ComboBox, 3, 1}, {ui->groupByL3ComboBox, 4, 2},
        {ui->groupByL4ComboBox, 5, 3}, {ui->groupByL5ComboBox, 6, 4}, {ui->columnLabelComboBox, 7, 5},
    };
    for (const auto& level : level_list) {
        level.combo->addItems(arr_all_columns);
        if (n >= level.min_selected)
            select_name(level.combo, arr_selected_columns.at(level.position));
    }

    ui->summaryColumnComboBox->addItems(arr_numeric_columns);
    if (n >= 2 && arr_numeric_columns.contains(arr_selected_columns.last()))
        select_name(ui->summaryColumnComboBox, arr_selected_columns.last());
}

QuickPivotDialog::~QuickPivotDialog() = default;
