/*
 * Shows five rows of column and direction boxes and turns them into two parallel lists on OK. The
 * constructor fills the column boxes and preselects the first rows; _on_ok then reads the rows
 * back from top to bottom. arr_selected_col_name is shared by both ends: it starts as the
 * preselection and ends as the result.
 */
#include "lumivorex/dialog_pack/SortDialog.h"

#include "lumivorex/ui/Ui_SortDialog.h"

SortDialog::SortDialog(QWidget* parent, AppState* bench_state, const QStringList& arr_all_column_names,
                       const QStringList& arr_selected_col_name)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_SortDialog>())
{
    ui->setupUi(this);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &SortDialog::_on_ok);
    // The member must be set before the boxes are filled, because populate_column_combo reads it.
    this->arr_all_column_names = arr_all_column_names;
    this->arr_selected_col_name = arr_selected_col_name;

    const QList<QComboBox*> column_combos = _column_combos();
    const QList<QComboBox*> order_combos = _order_combos();
    for (QComboBox* combo : column_combos)
        populate_column_combo(combo);
    // Bounded on both sides: of seven selected columns the first five are used, and with two, rows
    // 3 to 5 stay at "Select column".
    for (int i = 0; i < arr_selected_col_name.size() && i < ROW_COUNT; ++i)
        pre_populate_combo(column_combos[i], arr_selected_col_name[i], order_combos[i]);
}

SortDialog::~SortDialog() = default;

void SortDialog::pre_populate_combo(QComboBox* column_combo, const QString& selected_col_name,
                                    QComboBox* sort_order_combo)
{
    column_combo->setCurrentText(selected_col_name);
    sort_order_combo->setCurrentText(SORT_A_TO_Z);
}

void SortDialog::populate_column_combo(QComboBox* column_combo)
{
    column_combo->addItem(SELECT_COLUMN);
    column_combo->addItems(arr_all_column_names);
}

void SortDialog::handle_column_combo(QComboBox* column_combo, QComboBox* sort_order_combo)
{
    const QString column_name = column_combo->currentText();
    if (column_name == SELECT_COLUMN)
        return;
    arr_selected_col_name.append(column_name);
    // Added together with the name, so both lists keep the same length.
    arr_asc.append(sort_order_combo->currentText() != SORT_Z_TO_A);
}

void SortDialog::_on_ok()
{
    // Drops the preselection or the result of an earlier OK, which the rows would otherwise be
    // appended to.
    arr_selected_col_name.clear();
    arr_asc.clear();
    const QList<QComboBox*> column_combos = _column_combos();
    const QList<QComboBox*> order_combos = _order_combos();
    for (int i = 0; i < ROW_COUNT; ++i)
        handle_column_combo(column_combos[i], order_combos[i]);
}

QList<QComboBox*> SortDialog::_column_combos() const
{
    return {ui->columnComboBox_1, ui->columnComboBox_2, ui->columnComboBox_3, ui->columnComboBox_4,
            ui->columnComboBox_5};
}

QList<QComboBox*> SortDialog::_order_combos() const
{
    return {ui->sortOrderComboBox_1, ui->sortOrderComboBox_2, ui->sortOrderComboBox_3, ui->sortOrderComboBox_4,
            ui->sortOrderComboBox_5};
}
