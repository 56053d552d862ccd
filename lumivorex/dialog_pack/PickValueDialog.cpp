/*
 * Lists a column's distinct values as rows to tick, in an order that also holds for columns of
 * mixed types. The constructor shows a placeholder row and asks the provider for values; the
 * receiver stores and sorts them and rebuilds the list. Sorting goes by kind first and then by a
 * comparison made for that kind, which lets the std::get calls rely on the type they expect. A
 * click on the first row copies its tick to the rows below.
 */
#include "lumivorex/dialog_pack/PickValueDialog.h"

#include "lumivorex/shared/AppDef.h"
#include "lumivorex/ui/Ui_PickValuesDialog.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

using lumivorexcore::CellValue;
namespace duck = lumivorexcore::duck;

PickValueDialog::PickValueDialog(QWidget* parent, AppState* bench_state, UniqueValueProvider unique_value_provider,
                                 const QString& selected_column)
    : LVXDialog(parent, bench_state),
      ui(std::make_unique<Ui_PickValuesDialog>()),
      unique_value_provider(std::move(unique_value_provider)),
      selected_column(selected_column)
{
    ui->setupUi(this);
    ui->listWidget->clear();
    ui->listWidget->addItem(QStringLiteral("Calculating unique values"));
    setWindowTitle(QStringLiteral("Loading unique values for ") + selected_column + QStringLiteral(".."));
    // The member is meant here: the parameter of the same name has been moved from. An empty
    // provider is skipped, since calling an empty std::function throws; the placeholder row then
    // stays. The callback captures this, so it must not be called after the dialog is gone.
    if (this->unique_value_provider)
        this->unique_value_provider(selected_column, AppDef::MAX_UNIQUE_VALUES_TO_GET,
                                    [this](std::vector<CellValue> values) {
                                        _on_unique_value_received(std::move(values));
                                    });
}

PickValueDialog::~PickValueDialog() = default;

namespace {

// Kinds in the order in which mixed columns list them.
int kind_rank(const CellValue& v)
{
    // Tested before the types, so a value that counts as missing ranks 0 whichever type it holds.
    if (lumivorexcore::is_na(v))
        return 0;
    if (std::holds_alternative<bool>(v))
        return 1;
    // The three number types share a rank so that they interleave by value: 1, 1.5, 2 instead of
    // integers first and floats after.
    if (std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v) || std::holds_alternative<double>(v))
        return 2;
    if (std::holds_alternative<duck::Timestamp>(v) || std::holds_alternative<duck::Date>(v))
        return 3;
    if (std::holds_alternative<duck::Timedelta>(v))
        return 4;
    return 5; // text
}

// Integers compare exactly; a float against an integer compares as doubles
// unless the double is out of the integer range.
int compare_numbers(const CellValue& a, const CellValue& b)
{
    if (std::holds_alternative<int64_t>(a) && std::holds_alternative<int64_t>(b)) {
        const auto x = std::get<int64_t>(a), y = std::get<int64_t>(b);
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    if (std::holds_alternative<uint64_t>(a) && std::holds_alternative<uint64_t>(b)) {
        const auto x = std::get<uint64_t>(a), y = std::get<uint64_t>(b);
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    if (std::holds_alternative<int64_t>(a) && std::holds_alternative<uint64_t>(b)) {
        const auto x = std::get<int64_t>(a);
        // The sign is settled before the cast, because int64_t -1 would become
        // 18446744073709551615 and sort last. From 0 up the cast keeps the value.
        return x < 0 ? -1 : compare_numbers(CellValue(uint64_t(x)), b);
    }
    if (std::holds_alternative<uint64_t>(a) && std::holds_alternative<int64_t>(b))
        return -compare_numbers(b, a);
    // Reached when at least one side is a double: the integer 3 against 2.5 compares as 3.0 and
    // 2.5 and gives 1.
    const auto as_double = [](const CellValue& v) {
        return std::visit(
            [](const auto& x) -> double {
                using T = std::decay_t<decltype(x)>;
                // std::visit must compile for each type the variant can hold, hence the 0.0
                // branch; kind_rank sends only numbers here.
                if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, double>)
                    return double(x);
                else
                    return 0.0;
            },
            v);
    };
    const double x = as_double(a), y = as_double(b);
    return x < y ? -1 : (y < x ? 1 : 0);
}

int64_t time_micros(const CellValue& v)
{
    if (const auto* ts = std::get_if<duck::Timestamp>(&v))
        return ts->micros;
    // A date counts as the start of its day, so it can be compared with timestamps: day 1 gives
    // 86400000000 microseconds. The LL factors keep the product in 64 bits.
    return int64_t(std::get<duck::Date>(v).days) * 86400LL * 1000000LL;
}

} // namespace

bool PickValueDialog::natural_less(const CellValue& a, const CellValue& b)
{
    const int ra = kind_rank(a), rb = kind_rank(b);
    if (ra != rb)
        return ra < rb;
    switch (ra) {
    case 1:
        return !std::get<bool>(a) && std::get<bool>(b);
    case 2:
        return compare_numbers(a, b) < 0;
    case 3:
        return time_micros(a) < time_micros(b);
    case 4:
        return std::get<duck::Timedelta>(a).micros < std::get<duck::Timedelta>(b).micros;
    // Rank 5 is the catch-all, so get_if is used: std::get would throw on anything but a QString.
    case 5: {
        const QString* x = std::get_if<QString>(&a);
        const QString* y = std::get_if<QString>(&b);
        return x && y && *x < *y; // QString orders by UTF-16 code unit
    }
    // Missing values are equal to one another, as the strict ordering needed by std::stable_sort
    // demands.
    default:
        return false;
    }
}

QString PickValueDialog::value_text(const CellValue& value)
{
    if (lumivorexcore::is_na(value))
        return BLANK_ROW;
    if (const auto* i = std::get_if<int64_t>(&value))
        return QString::number(*i);
    if (const auto* u = std::get_if<uint64_t>(&value))
        return QString::number(*u);
    if (const auto* ts = std::get_if<duck::Timestamp>(&value))
        return lumivorexcore::timestamp_text(ts->micros);
    return lumivorexcore::cell_text(value);
}

QListWidgetItem* PickValueDialog::_new_row(const QString& text)
{
    // Created without a parent; the list widget takes ownership when the row is added or inserted,
    // so each caller must hand it over.
    auto* item = new QListWidgetItem;
    item->setText(text);
    item->setCheckState(Qt::Unchecked);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    return item;
}

void PickValueDialog::_on_unique_value_received(std::vector<CellValue> values)
{
    unique_values = std::move(values);
    const auto count = int64_t(unique_values.size());
    setWindowTitle(QStringLiteral("col[") + selected_column + QStringLiteral("] (") + QString::number(count) +
                   QStringLiteral(" unique values)"));
    // Missing values have the lowest rank and come first, which matches their place in the list.
    // For "b", missing, "a" the rows are Select All, Blank, a, b, so row n shows unique_values[n -
    // 1].
    std::stable_sort(unique_values.begin(), unique_values.end(), &PickValueDialog::natural_less);

    ui->listWidget->clear();
    ui->listWidget->addItem(_new_row(SELECT_ALL));
    // UniqueConnection keeps a second delivery of values from connecting the slot twice. It works
    // with a member function pointer, not with a lambda.
    connect(ui->listWidget, &QListWidget::itemClicked, this, &PickValueDialog::_on_list_widget_clicked,
            Qt::UniqueConnection);
    // Holds back repainting while rows are added, which matters for long lists; it must be
    // switched on again below.
    ui->listWidget->setUpdatesEnabled(false);
    for (const CellValue& value : unique_values) {
        if (lumivorexcore::is_na(value))
            ui->listWidget->insertItem(1, _new_row(BLANK_ROW));
        else
            ui->listWidget->addItem(_new_row(value_text(value)));
    }
    ui->listWidget->setUpdatesEnabled(true);

    // The provider stops at the limit, so reaching it exactly already counts as many values.
    if (count >= AppDef::MAX_UNIQUE_VALUES_TO_GET)
        notice_box->error(selected_column + QStringLiteral(" column has many unique values.\nOnly displaying first ") +
                          QString::number(AppDef::MAX_UNIQUE_VALUES_TO_GET) + QStringLiteral("."));
}

void PickValueDialog::_on_list_widget_clicked(QListWidgetItem* item)
{
    if (item->text() != SELECT_ALL)
        return;
    // The state is read after the click has taken effect. Setting the other rows emits no
    // itemClicked, so this does not call itself; row 0 is left out as the source.
    const Qt::CheckState state = item->checkState();
    for (int row = 1; row < ui->listWidget->count(); ++row)
        ui->listWidget->item(row)->setCheckState(state);
}
