#include "lumivorex/dialog_pack/FilterDialog.h"

#include "lumivorex/common_widgets/ComboFit.h"
#include "lumivorex/common_widgets/LVXHighlighter.h"
#include "lumivorex/dialog_pack/FilterExprText.h"
#include "lumivorex/ui/Ui_FilterDialog.h"
#include "lumivorex/ui/Ui_PickValuesDialog.h"

#include <QDate>
#include <QDateTime>
#include <QKeyEvent>
#include <QPushButton>
#include <QTime>

#include <algorithm>
#include <exception>

using lumivorexcore::CellValue;

namespace {

const QStringList VALUELESS = {QStringLiteral("Is True"), QStringLiteral("Is False"), QStringLiteral("Is Blank"),
                               QStringLiteral("Is Not Blank")};

bool starts_with_any(const QString& text, const QStringList& prefixes)
{
    for (const QString& prefix : prefixes)
        if (text.startsWith(prefix))
            return true;
    return false;
}

const QStringList ORDERED_CONDITIONS = {
    QStringLiteral("== Equals"),
    QStringLiteral("!= Does Not Equal"),
    QStringLiteral(">  Greater Than"),
    QStringLiteral("<  Less Than"),
    QStringLiteral(">= Greater Than and Equal"),
    QStringLiteral("<= Less Than and Equal"),
    QStringLiteral("Is Blank"),
    QStringLiteral("Is Not Blank"),
    QStringLiteral("Is in List"),
    QStringLiteral("Is not in List"),
};

// Picked values of a category column are texts whatever they read like
// ("a, b", "[x]", "BLANK"), so they are quoted as in a text column.
QString picked_value_dtype(const QString& dtype)
{
    return dtype.startsWith(QLatin1String("category")) ? lumivorexcore::dtype::OBJECT : dtype;
}

} // namespace

FilterDialog::FilterDialog(QWidget* parent, AppState* bench_state, UniqueValueProvider unique_value_provider,
                           const QString& selected_column, const CellValue& cell_value,
                           const QStringList& column_list, const QStringList& col_type_list)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_FilterDialog>())
{
    ui->setupUi(this);
    this->unique_value_provider = std::move(unique_value_provider);
    arr_column = column_list;
    arr_type = col_type_list;
    connect(ui->tipPushButton, &QPushButton::clicked, this, &FilterDialog::_on_tip_button);
    ui->filterValueDateTimeEdit->hide();

    ui->columnNameComboBox->addItem(SELECT_COLUMN);
    ui->columnNameComboBox->addItems(arr_column);

    connect(ui->columnNameComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &FilterDialog::_on_column_name_changed);
    ComboFit::fit_to_items(ui->filterConditionComboBox);
    connect(ui->filterConditionComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &FilterDialog::_on_filter_condition_changed);
    connect(ui->pickValueToolButton, &QToolButton::clicked, this, &FilterDialog::_on_pick_value);
    connect(ui->addPushButton, &QPushButton::clicked, this, &FilterDialog::_on_add_clicked);
    connect(ui->filterValueLineEdit, &QLineEdit::textEdited, this, [this] { _given_value.reset(); });

    this->selected_column = selected_column;
    selected_column_type.clear();
    selected_cell_value = cell_value;

    if (!this->selected_column.isEmpty())
        ui->columnNameComboBox->setCurrentText(this->selected_column);
    if (!lumivorexcore::duck::is_null(cell_value)) {
        const QString text = lumivorexcore::cell_text(cell_value);
        if (!text.isEmpty()) {
            ui->filterValueLineEdit->setText(text);
            _given_value = text;
            _given_kind = Given::Cell;
        }
    }

    // OK closes only through _on_ok, which may keep the dialog open; the
    // form's own OK-to-accept connection goes.
    disconnect(ui->buttonBox, SIGNAL(accepted()), this, SLOT(accept()));
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &FilterDialog::_on_ok);
    highlighter = new LVXHighlighter(ui->filterTextEdit->document(), false);

    // Enter is OK, except on a focused button and in a value box that holds
    // a value (there it adds the condition); Tab leaves the filter box.
    ui->buttonBox->button(QDialogButtonBox::Ok)->setDefault(true);
    ui->filterTextEdit->setTabChangesFocus(true);
    ui->filterTextEdit->installEventFilter(this);
    ui->filterValueLineEdit->installEventFilter(this);
    ui->filterValueDateTimeEdit->installEventFilter(this);
}

FilterDialog::~FilterDialog() = default;

QStringList FilterDialog::condition_list(const QString& dtype)
{
    if (dtype.startsWith(QLatin1String("bool")))
        return VALUELESS;
    if (dtype.startsWith(QLatin1String("object")))
        return {QStringLiteral("== Equals"),     QStringLiteral("!= Does Not Equal"), QStringLiteral("Starts With"),
                QStringLiteral("Ends With"),     QStringLiteral("Contains"),          QStringLiteral("Is Blank"),
                QStringLiteral("Is Not Blank"),  QStringLiteral("Is in List"),        QStringLiteral("Is not in List")};
    return ORDERED_CONDITIONS; // dates, numbers, categories and the rest
}

FilterDialog::Operator FilterDialog::operator_text(const QString& condition)
{
    static const std::vector<std::pair<QString, Operator>> table = {
        {QStringLiteral("=="), {QStringLiteral(" == "), false}},
        {QStringLiteral("!="), {QStringLiteral(" != "), false}},
        {QStringLiteral(">="), {QStringLiteral(" >= "), false}},
        {QStringLiteral("<="), {QStringLiteral(" <= "), false}},
        {QStringLiteral(">"), {QStringLiteral(" > "), false}},
        {QStringLiteral("<"), {QStringLiteral(" < "), false}},
        {QStringLiteral("Is True"), {QStringLiteral(" == True"), false}},
        {QStringLiteral("Is False"), {QStringLiteral(" == False"), false}},
        {QStringLiteral("Is Blank"), {QStringLiteral(" == BLANK"), false}},
        {QStringLiteral("Is Not Blank"), {QStringLiteral(" != BLANK"), false}},
        {QStringLiteral("Is in List"), {QStringLiteral(" == "), false}},
        {QStringLiteral("Is not in List"), {QStringLiteral(" != "), false}},
        {QStringLiteral("Starts With"), {QStringLiteral(".startswith("), true}},
        {QStringLiteral("Ends With"), {QStringLiteral(".endswith("), true}},
        {QStringLiteral("Contains"), {QStringLiteral(".contains("), true}},
    };
    for (const auto& [prefix, op] : table)
        if (condition.startsWith(prefix))
            return op;
    return {condition, false};
}

bool FilterDialog::needs_value(const QString& condition)
{
    return !starts_with_any(condition, VALUELESS);
}

void FilterDialog::_on_tip_button()
{
    notice_box->information(QStringLiteral(
        "Filter Tips:\nYou can use the top section to add filters\n\nOr, you can manually type in the filter box  \n\n"
        "Complex filters can be created with\n( ) and or not * / - +   such as:\n\n"
        "(col[A] > col[B] or col[C] == 1) and col[D] < 2 \n\n2 * col[A] < col[B] / 3\n\nnot col[A] < 1\n\n"));
}

void FilterDialog::_on_column_name_changed()
{
    ui->filterConditionComboBox->clear();
    ui->filterValueLineEdit->clear();
    _given_value.reset();
    ui->filterValueDateTimeEdit->clear();
    ui->filterValueLineEdit->setEnabled(true);
    ui->filterValueDateTimeEdit->setEnabled(true);
    ui->filterValueLineEdit->show();
    ui->filterValueDateTimeEdit->hide();
    ui->pickValueToolButton->show();
    ui->pickValueToolButton->setEnabled(true);

    if (ui->columnNameComboBox->currentText() == SELECT_COLUMN)
        return;
    selected_column = ui->columnNameComboBox->currentText();
    const int type_index = ui->columnNameComboBox->currentIndex() - 1;
    selected_column_type = (type_index >= 0 && type_index < arr_type.size()) ? arr_type[type_index] : QString();

    ui->filterConditionComboBox->addItems(condition_list(selected_column_type));

    if (selected_column_type.startsWith(QLatin1String("bool"))) {
        ui->filterValueLineEdit->hide();
        ui->pickValueToolButton->hide();
    } else if (selected_column_type.startsWith(QLatin1String("date"))) {
        ui->filterValueLineEdit->hide();
        ui->filterValueDateTimeEdit->show();
        if (const auto* ts = std::get_if<lumivorexcore::duck::Timestamp>(&selected_cell_value)) {
            // The editor works in UTC, so the cell's wall-clock time shows unchanged.
            const qint64 msecs = ts->micros >= 0 ? ts->micros / 1000 : -((-ts->micros + 999) / 1000);
            ui->filterValueDateTimeEdit->setDateTime(QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC));
        } else {
            ui->filterValueDateTimeEdit->setDate(QDate::currentDate());
            ui->filterValueDateTimeEdit->setTime(QTime::currentTime());
        }
    }
}

void FilterDialog::_on_filter_condition_changed()
{
    ui->filterValueLineEdit->setEnabled(true);
    ui->filterValueDateTimeEdit->setEnabled(true);
    ui->pickValueToolButton->setEnabled(true);
    const QString condition = ui->filterConditionComboBox->currentText();
    if (!needs_value(condition)) {
        ui->filterValueLineEdit->setEnabled(false);
        ui->filterValueLineEdit->clear();
        ui->filterValueDateTimeEdit->setEnabled(false);
        ui->pickValueToolButton->setEnabled(false);
    }
    if (condition.startsWith(QLatin1String("Is in List")) || condition.startsWith(QLatin1String("Is not in List")))
        _on_pick_value();
}

void FilterDialog::_on_pick_value()
{
    if (ui->columnNameComboBox->currentText() == SELECT_COLUMN) {
        notice_box->omission(QStringLiteral("Please select a column to pick values."));
        return;
    }
    QStringList selected_values;
    bool blank_ticked = false;
    {
        std::unique_ptr<PickValueDialog> dialog;
        try {
            dialog = std::make_unique<PickValueDialog>(this, bench_state, unique_value_provider, selected_column);
        } catch (const std::exception& e) {
            // The pick ends without a change; the filter dialog stays as it was.
            notice_box->error(QString::fromUtf8(e.what()));
            return;
        }
        if (!dialog->exec())
            return;
        // The rows of missing values stand right below "Select All", one per
        // missing value received; a text "Blank" further down is a value.
        const auto blank_rows = std::count_if(dialog->unique_values.begin(), dialog->unique_values.end(),
                                              [](const CellValue& v) { return lumivorexcore::is_na(v); });
        QListWidget* list = dialog->ui->listWidget;
        for (int row = 1; row < list->count(); ++row) {
            if (list->item(row)->checkState() != Qt::Checked)
                continue;
            if (row <= blank_rows)
                blank_ticked = true;
            else
                selected_values << list->item(row)->text();
        }
    }
    if (selected_values.isEmpty() && !blank_ticked)
        return;
    QString value;
    if (selected_values.isEmpty())
        value = FilterExprText::BLANK;
    else if (selected_values.size() == 1 && !blank_ticked)
        value = selected_values.front();
    else {
        // A list holds BLANK bare, so that it keeps the missing cells too.
        value = FilterExprText::list_value(selected_values, picked_value_dtype(selected_column_type));
        if (blank_ticked)
            value.insert(1, FilterExprText::BLANK + QStringLiteral(", "));
    }
    _given_value = value;
    _given_kind = blank_ticked || selected_values.size() > 1 ? Given::Written : Given::Picked;
    ui->filterValueDateTimeEdit->hide();
    ui->filterValueLineEdit->show();
    ui->filterValueLineEdit->setText(value);
}

bool FilterDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return LVXDialog::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (watched == ui->filterTextEdit) {
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            // Ctrl+Tab as well: a tab is never part of a filter.
            const bool back = key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier);
            focusNextPrevChild(!back);
            return true;
        }
        if (enter && !(key->modifiers() & Qt::ShiftModifier)) {
            ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            return true;
        }
        return false;
    }
    if (enter && (watched == ui->filterValueLineEdit || watched == ui->filterValueDateTimeEdit)) {
        const bool has_value = watched == ui->filterValueDateTimeEdit || !ui->filterValueLineEdit->text().isEmpty();
        if (!has_value)
            return false; // the default button, OK
        if (_on_add())
            ui->buttonBox->button(QDialogButtonBox::Ok)->setFocus(Qt::TabFocusReason);
        return true;
    }
    return LVXDialog::eventFilter(watched, event);
}

void FilterDialog::_on_add_clicked()
{
    // Focus goes on to OK, so that Enter next finishes the dialog.
    if (_on_add())
        ui->buttonBox->button(QDialogButtonBox::Ok)->setFocus(Qt::TabFocusReason);
}

bool FilterDialog::_on_add()
{
    if (ui->columnNameComboBox->currentText() == SELECT_COLUMN) {
        notice_box->omission(QStringLiteral("Please select a column to filter."));
        return false;
    }
    const QString condition = ui->filterConditionComboBox->currentText();
    const bool need_filter_value = needs_value(condition);
    QString filter_value;
    // A value typed as "[...]" is a list; a given value is one value whatever
    // its text, and a given list or BLANK is written already.
    std::optional<Given> given;
    if (need_filter_value) {
        if (selected_column_type.startsWith(QLatin1String("date")) && ui->filterValueDateTimeEdit->isVisibleTo(this)) {
            filter_value = ui->filterValueDateTimeEdit->text();
        } else {
            filter_value = ui->filterValueLineEdit->text();
            if (_given_value && filter_value == *_given_value)
                given = _given_kind;
            ui->filterValueLineEdit->clear();
            _given_value.reset();
        }
        if (filter_value.isEmpty()) {
            notice_box->omission(QStringLiteral("Please enter values to filter on,\nor select them using the ... button."));
            return false;
        }
    }
    const QString column_name = FilterExprText::column_ref(ui->columnNameComboBox->currentText());
    const QString filter_text = FilterExprText::append_condition(ui->filterTextEdit->toPlainText(), column_name);
    const Operator op = operator_text(condition);
    const QString value_dtype = given == Given::Picked ? picked_value_dtype(selected_column_type) : selected_column_type;
    if (need_filter_value && FilterExprText::is_quoted_type(value_dtype) && given != Given::Written &&
        (given || !filter_value.startsWith(QLatin1Char('['))))
        filter_value = FilterExprText::quote_text(filter_value);
    QString final_filter = filter_text + op.text + filter_value;
    if (op.closing_bracket)
        final_filter += QLatin1Char(')');
    ui->filterTextEdit->setPlainText(final_filter);
    return true;
}

void FilterDialog::_on_ok()
{
    if (ui->filterTextEdit->toPlainText().isEmpty())
        _on_add();
    const QString text = ui->filterTextEdit->toPlainText();
    // A filter that cannot run is refused here, as the formula builder does:
    // the dialog stays open with what was written.
    if (check && !text.isEmpty()) {
        const QString why = check(text);
        if (!why.isEmpty()) {
            notice_box->error(QStringLiteral("The filter cannot run:\n%1").arg(why), QString(),
                              QStringLiteral("Filter error"), true);
            ui->filterTextEdit->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    accept();
}
