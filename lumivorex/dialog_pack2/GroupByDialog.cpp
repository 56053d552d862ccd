/*
 * Grows two sets of combo boxes as the user fills them and reads them back as group-by columns and
 * aggregations. The first row of each side comes from the form; later rows are created here and
 * kept in lists that hold the added rows only. A change in any column combo calls that side's
 * handler, which looks at the last added row alone. The output is worked out from the widgets at
 * each call, so no separate record of the choices has to be kept in step.
 */
#include "lumivorex/dialog_pack2/GroupByDialog.h"

#include "lumivorex/common_widgets/ComboFit.h"
#include "lumivorex/shared/LVXGenericUtil.h"
#include "lumivorex/ui/Ui_GroupByDialog.h"

namespace {
const QString SELECT_OPTIONAL = QStringLiteral("Select (optional)");
const QString SUMMARY_TOOL_TIP = QStringLiteral("Column to summarize (aggregate) \nOnly showing numeric columns");

// Every list starts with its placeholder ("Select", "Select (optional)"):
// any other entry is a column, whatever its name.
bool is_choice(const QComboBox* combo) { return combo->currentIndex() > 0; }

// Extends the column's list and stores it back, so a column picked in several rows keeps one key.
// "Price" chosen twice with different methods gives one entry with two codes in row order; the
// same method chosen twice is kept twice.
void append_agg(GroupByDialog::AggDict& agg_dict, const QString& col_name, const QString& code)
{
    QStringList codes = agg_dict.value(col_name);
    codes.append(code);
    agg_dict.insert(col_name, codes);
}
} // namespace

GroupByDialog::GroupByDialog(QWidget* parent, AppState* bench_state, const QStringList& arr_all_columns,
                             const QStringList& arr_numeric_columns)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_GroupByDialog>())
{
    ui->setupUi(this);

    change_font_size(ui->groupByHeaderLabel, 1, std::nullopt, std::nullopt, std::nullopt, 50);
    change_font_size(ui->summaryHeaderLabel, 1, std::nullopt, std::nullopt, std::nullopt, 50);
    change_font_size(ui->summaryMethod1ComboBox, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 50);

    // The parameters hide the members of the same name, hence this->. The members are needed
    // later, when added rows fill their own lists from them.
    this->arr_all_columns = arr_all_columns;
    this->arr_numeric_columns = arr_numeric_columns;

    last_group_by_id = 1;
    // addItems appends, so the placeholder keeps index 0, which is_choice relies on.
    ui->groupBy1ComboBox->addItems(arr_all_columns);
    connect(ui->groupBy1ComboBox, &QComboBox::currentTextChanged, this, [this] { _handle_group_by_combo(); });

    last_summary_id = 1;
    ui->summary1ComboBox->addItems(arr_numeric_columns);
    connect(ui->summary1ComboBox, &QComboBox::currentTextChanged, this, [this] { _handle_summary_combo(); });
    // The method list has no placeholder: the form's entries are cleared, and the first method
    // added becomes the current one.
    ui->summaryMethod1ComboBox->clear();
    ui->summaryMethod1ComboBox->addItems(LVXGenericUtil::get_aggregation_gui_options());
    // Every entry reads in full ("Mean (Average)", "Select (optional)").
    for (QComboBox* combo : {ui->groupBy1ComboBox, ui->summary1ComboBox, ui->summaryMethod1ComboBox})
        ComboFit::fit_to_items(combo);
}

GroupByDialog::~GroupByDialog() = default;

void GroupByDialog::_prepare_combo(QComboBox* combo, const QString& tool_tip)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(combo->sizePolicy().hasHeightForWidth());
    combo->setSizePolicy(policy);
    combo->setEditable(false);
    combo->setToolTip(tool_tip);
    combo->setToolTipDuration(5000);
    ComboFit::fit_to_items(combo);
}

void GroupByDialog::_add_group_by_combo()
{
    // The form's own row counts as 1, so the first added row is number 2 and sits at index 0 of
    // arr_group_by_combo.
    const int n = ++last_group_by_id;
    auto* combo = new QComboBox(ui->groupByFrame);
    combo->setObjectName(QStringLiteral("group_by_combo_%1").arg(n));
    fix_dark_mode(combo);
    _prepare_combo(combo,
                   QStringLiteral("Group by this column, after grouping by with the previous %1 columns").arg(n - 1));
    combo->addItem(SELECT_OPTIONAL);
    combo->addItems(arr_all_columns);
    // Connected only once the items are in. The first addItem changes the current text; with the
    // handler attached and this combo not yet listed, that would add another row, and so on
    // without end.
    connect(combo, &QComboBox::currentTextChanged, this, [this] { _handle_group_by_combo(); });
    arr_group_by_combo.append(combo);
    ui->groupByLayout->addWidget(combo);
}

// Adds a column combo and its method combo as a pair. Both lists must grow together, because
// get_dialog_output matches them by index.
void GroupByDialog::_add_summary_combos()
{
    const int n = ++last_summary_id;
    auto* combo = new QComboBox(ui->summaryFrame);
    combo->setObjectName(QStringLiteral("summary_combo_%1").arg(n));
    fix_dark_mode(combo);
    _prepare_combo(combo, SUMMARY_TOOL_TIP);
    combo->addItem(SELECT_OPTIONAL);
    combo->addItems(arr_numeric_columns);
    connect(combo, &QComboBox::currentTextChanged, this, [this] { _handle_summary_combo(); });
    arr_summary_combo.append(combo);

    auto* method_combo = new QComboBox(ui->summaryFrame);
    fix_dark_mode(method_combo);
    method_combo->setObjectName(QStringLiteral("summary_method_combo_%1").arg(n));
    _prepare_combo(method_combo, QStringLiteral("Summary (aggregation) method"));
    method_combo->addItems(LVXGenericUtil::get_aggregation_gui_options());
    arr_summary_method_combo.append(method_combo);

    // Grid rows count from 0, so pair number 2 goes into row 1, with the column on the left and
    // its method beside it.
    ui->summaryGridLayout->addWidget(combo, n - 1, 0, 1, 1);
    ui->summaryGridLayout->addWidget(method_combo, n - 1, 1, 1, 1);
}

// A choice in row 1 adds row 2, and a choice in row 2 adds row 3. Changing row 1 again then adds
// nothing, as row 3 is still at its placeholder. The empty test must come first, since last()
// needs a non-empty list.
void GroupByDialog::_handle_group_by_combo()
{
    if (arr_group_by_combo.isEmpty() || is_choice(arr_group_by_combo.last()))
        _add_group_by_combo();
}

// Only the column combos are connected to this, so changing a method adds no row.
void GroupByDialog::_handle_summary_combo()
{
    if (arr_summary_combo.isEmpty() || is_choice(arr_summary_combo.last()))
        _add_summary_combos();
}

// Placeholder rows may stand anywhere between chosen ones. A column picked in two group-by rows
// appears twice in the list, and with no choice at all both parts are empty.
std::pair<QStringList, GroupByDialog::AggDict> GroupByDialog::get_dialog_output() const
{
    QStringList group_by_list;
    if (is_choice(ui->groupBy1ComboBox))
        group_by_list.append(ui->groupBy1ComboBox->currentText());
    for (const QComboBox* combo : arr_group_by_combo) {
        if (is_choice(combo))
            group_by_list.append(combo->currentText());
    }

    AggDict agg_dict;
    if (is_choice(ui->summary1ComboBox))
        append_agg(agg_dict, ui->summary1ComboBox->currentText(),
                   LVXGenericUtil::aggregation_gui_to_code_text(ui->summaryMethod1ComboBox->currentText()));
    for (int i = 0; i < arr_summary_combo.size(); ++i) {
        if (is_choice(arr_summary_combo.at(i)))
            append_agg(agg_dict, arr_summary_combo.at(i)->currentText(),
                       LVXGenericUtil::aggregation_gui_to_code_text(arr_summary_method_combo.at(i)->currentText()));
    }
    return {group_by_list, agg_dict};
}
