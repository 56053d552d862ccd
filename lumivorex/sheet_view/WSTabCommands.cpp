// The worksheet's data-preparation commands: each gathers the user's input,
// builds engine steps and hands them to the step runner.
#include "lumivorex/sheet_view/WSTab.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/common_widgets/MiniHist.h"
#include "lumivorex/dialog_pack/FilterDialog.h"
#include "lumivorex/dialog_pack/FilterExprText.h"
#include "lumivorex/dialog_pack/FormulaDialog.h"
#include "lumivorex/dialog_pack/JoinDialog.h"
#include "lumivorex/dialog_pack/QuickPivotDialog.h"
#include "lumivorex/dialog_pack/SortDialog.h"
#include "lumivorex/dialog_pack/StepsDialog.h"
#include "lumivorex/dialog_pack/XLPrepDialog.h"
#include "lumivorex/dialog_pack2/GroupByDialog.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/sheet_view/NodeOnlyCommand.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/ui/Ui_FilterDialog.h"
#include "lumivorex/ui/Ui_FormulaDialog.h"
#include "lumivorex/ui/Ui_QuickPivotDialog.h"
#include "lumivorex/ui/Ui_XLPrepDialog.h"
#include "lumivorex/ui/Ui_join_dialog.h"

#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/dataprep/FilterCompiler.h"
#include "lumivorexcore/util/FilePathUtil.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/util/OSHelper.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace lumivorexcore;

namespace {

using Buttons = QMessageBox::StandardButtons;

// No answer at all counts as a refusal, so a command guarded by this question stops unless the
// user really picked Yes.
bool answered_yes(const std::optional<QMessageBox::StandardButton>& answer)
{
    return answer && *answer == QMessageBox::Yes;
}

// Gives the frame the grid works on and throws LVXException when the manager, its worksheet or the
// frame is absent. Callers therefore use the result without a null test.
DataFramePtr current_df(const std::shared_ptr<WorksheetManager>& wsm)
{
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    const DataFramePtr df = ws ? ws->df() : nullptr;
    if (!df)
        throw LVXException(QStringLiteral("The worksheet holds no data"));
    return df;
}

// Looks the type up by column name in the current frame. A name the frame does not hold gives a
// negative index and throws, so dtype() is not asked for a column that does not exist.
QString column_dtype(const std::shared_ptr<WorksheetManager>& wsm, const QString& col_name)
{
    const DataFramePtr df = current_df(wsm);
    const int col = df->column_index(col_name);
    if (col < 0)
        throw LVXException(QStringLiteral("Column not found: ") + col_name);
    return df->dtype(col);
}

// The parameters are taken by value and moved into the step, so a brace list written at the call
// ends up owned by the step.
StepPtr make_step(StepType type, StepParams params) { return std::make_shared<Step>(type, std::move(params)); }

// A number in Python's float() syntax: blanks around it, a sign, digits with
// single underscores between them, a fraction, an exponent; or the words for
// infinity and not-a-number.
std::optional<double> read_python_float(const QString& text)
{
    // Underscores must stand singly between digits: "1_000.5e3" matches, "1__0" and "_1" do not. A
    // digit is needed on at least one side of the point, so "5." and ".5" pass but "." does not.
    static const QRegularExpression number(QStringLiteral(
        "^\\s*[+-]?(?:(?:\\d(?:_?\\d)*)(?:\\.(?:\\d(?:_?\\d)*)?)?|\\.\\d(?:_?\\d)*)(?:[eE][+-]?\\d(?:_?\\d)*)?\\s*$"));
    static const QRegularExpression word(QStringLiteral("^\\s*[+-]?(?:inf|infinity|nan)\\s*$"),
                                         QRegularExpression::CaseInsensitiveOption);
    // The words are tried first because the number pattern needs a digit and would reject them.
    // "-Infinity" gives negative infinity; a sign in front of "nan" makes no difference to the
    // result.
    if (word.match(text).hasMatch()) {
        const QString w = text.trimmed().toLower();
        const bool negative = w.startsWith(QLatin1Char('-'));
        if (w.contains(QLatin1String("nan")))
            return std::numeric_limits<double>::quiet_NaN();
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (!number.match(text).hasMatch())
        return std::nullopt;
    // The pattern has already vouched for the underscores, and the parser would stop at them, so
    // they are dropped here: " 1_000.5 " becomes "1000.5". The C locale keeps the point as the
    // decimal sign whatever the user's settings.
    QString plain = text.trimmed();
    plain.remove(QLatin1Char('_'));
    bool ok = false;
    const double d = QLocale::c().toDouble(plain, &ok);
    // A text can match the pattern and still be too large for a double, such as "1e999". Qt clears
    // ok on overflow, and the caller sees the text as not being a number.
    if (!ok)
        return std::nullopt;
    return d;
}

// A whole number written in decimal digits (optionally signed, single
// underscores between digits), read exactly when it fits 64 bits.
std::optional<int64_t> read_exact_integer(const QString& text)
{
    // No point or exponent is allowed here, so "12.0" and "1e3" are left to read_python_float.
    // "+1_000" matches and gives 1000.
    static const QRegularExpression whole(QStringLiteral("^\\s*[+-]?\\d(?:_?\\d)*\\s*$"));
    if (!whole.match(text).hasMatch())
        return std::nullopt;
    QString plain = text.trimmed();
    plain.remove(QLatin1Char('_'));
    bool ok = false;
    // The range test is left to toLongLong. 9223372036854775807 is accepted; one more clears ok,
    // the result is empty, and new_value_from_text goes on to the floating-point reading.
    const qlonglong v = plain.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return int64_t(v);
}

// A cell value as a step parameter; missing values are none.
StepValue step_value_of(const CellValue& v)
{
    // Missing values are sorted out first, so that a NaN or a similar marker held in one of the
    // typed alternatives below does not get into the step as a real value.
    if (is_na(v))
        return StepValue();
    if (const bool* b = std::get_if<bool>(&v))
        return StepValue(*b);
    if (const int64_t* i = std::get_if<int64_t>(&v))
        return StepValue(static_cast<long long>(*i));
    if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
        // Step integers are signed. An unsigned value up to 9223372036854775807 keeps its exact
        // digits; a larger one goes over as a double and may lose its last digits.
        if (*u <= uint64_t(std::numeric_limits<int64_t>::max()))
            return StepValue(static_cast<long long>(*u));
        return StepValue(static_cast<double>(*u));
    }
    if (const double* d = std::get_if<double>(&v))
        return StepValue(*d);
    if (const QString* s = std::get_if<QString>(&v))
        return StepValue(*s);
    // Both point-in-time types become a StepTimestamp in microseconds. A date is turned into
    // midnight of its day: days = 1 gives 1 * 86400 * 1000000 = 86400000000. The 64-bit cast comes
    // before the multiplication, which would overflow in 32 bits.
    if (const duck::Timestamp* t = std::get_if<duck::Timestamp>(&v))
        return StepValue(StepTimestamp{t->micros});
    if (const duck::Date* d = std::get_if<duck::Date>(&v))
        return StepValue(StepTimestamp{int64_t(d->days) * 86400LL * 1000000LL});
    // A duration travels as its text form, unlike timestamps and dates, which keep a number of
    // microseconds.
    if (const duck::Timedelta* t = std::get_if<duck::Timedelta>(&v))
        return StepValue(timedelta_text(t->micros));
    return StepValue();
}

// A number text of the menu entries without its thousands separators.
QString plain_number_text(QString text)
{
    // The separator is that of the current default locale. Where it is a comma, "1,234.5" becomes
    // "1234.5", which can then stand in a filter expression as one number.
    text.remove(QLocale().groupSeparator());
    return text;
}

// Category columns count as text here, next to plain object columns. new_value_from_text relies on
// this to keep typed digits as text in both.
bool is_text_dtype(const QString& dtype) { return dtype == dtype::OBJECT || dtype == dtype::CATEGORY; }

} // namespace

// ---------------------------------------------------------------------------
// Delete, rename

void WSTab::on_delete_column()
{
    if (!_ws_ready_check())
        return;
    // One step carries the whole selection, so the columns go together in a single run. An empty
    // selection ends the command without a message.
    const QStringList columns = get_selected_columns();
    if (columns.isEmpty())
        return;
    _run_step(make_step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, StepValue(columns)}}));
}

// Asks for a new name for one selected column after the other and returns two lists of equal
// length, where entry i of the first becomes entry i of the second. A cancelled or unchanged
// prompt skips that column and goes on with the next, so both lists may come back empty.
std::pair<QStringList, QStringList> WSTab::_get_old_and_new_rename_col_names()
{
    QStringList old_names;
    QStringList new_names;
    const QStringList selected = get_selected_columns();
    // These are the names before any renaming, and the list is not updated in the loop. With
    // columns a and b both selected, renaming a to b is refused even if b is about to get another
    // name. Two equal new names are not noticed here; on_rename_column looks for those.
    QStringList names_in_use;
    for (const ColViewStatPtr& rec : wsm->ws()->col_view_stat_list())
        names_in_use << rec->col_name;
    for (const QString& col : selected) {
        bool ok = false;
        const QString text = InputDialogs::get_text(main_frame(), QStringLiteral("Rename Column"),
                                                    QStringLiteral("New Column Name:"), QLineEdit::Normal, col, &ok);
        if (!ok || text == col)
            continue;
        if (names_in_use.contains(text)) {
            notice_box->error(QStringLiteral("Column name ") + text + QStringLiteral(" already exists."), QString(),
                              QString(), true);
            continue;
        }
        old_names << col;
        new_names << text;
    }
    return {old_names, new_names};
}

void WSTab::on_rename_column()
{
    if (!_ws_ready_check())
        return;
    if (get_selected_columns().isEmpty())
        return;
    const auto [old_names, new_names] = _get_old_and_new_rename_col_names();
    if (old_names.isEmpty())
        return;
    // Each pair of new names is compared, since the prompts check only against existing columns.
    // If a and b were both given the name "total", the command ends here, before a step has been
    // built, and neither column is renamed.
    for (int i = 0; i < new_names.size(); ++i)
        for (int j = i + 1; j < new_names.size(); ++j)
            if (new_names[i] == new_names[j]) {
                popup_error(QStringLiteral("Some new columns have the same name '") + new_names[i] +
                                QStringLiteral("'"),
                            QString(), QString(), QString(), true);
                return;
            }
    StepList steps;
    std::vector<std::function<void()>> on_success;
    for (int i = 0; i < old_names.size(); ++i) {
        // The names are copied into locals because the callback below holds them by value: it runs
        // after this method has returned and its lists are gone.
        const QString from = old_names[i];
        const QString to = new_names[i];
        steps.push_back(make_step(StepType::RENAME_COLUMN,
                                  {{StepParam::FROM_COLUMN_NAME, StepValue(from)}, {StepParam::TO_COLUMN_NAME, StepValue(to)}}));
        // The column keeps its place, width and selection under its new name.
        on_success.push_back([this, from, to]() {
            // The worksheet is fetched when the callback runs and not captured, so the callback
            // works on whatever the tab holds at that moment and does nothing if the worksheet is
            // gone.
            const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
            if (ws)
                for (const ColViewStatPtr& rec : ws->col_view_stat_list())
                    if (rec->col_name == from) {
                        rec->col_name = to;
                        break;
                    }
            // The remembered selection order stores plain names, so it has to be renamed together
            // with the column record. Otherwise it would go on naming a column that is gone.
            for (QString& name : arr_prev_selected_columns_ordered)
                if (name == from)
                    name = to;
        });
    }
    // The steps are handed over before the state is read, because the state then tells whether a
    // run is under way. If none is, the callbacks are dropped, and the column records keep the
    // names that still match the data.
    _run_step_list(steps);
    // A run under way (locally or on the node) takes the follow-ups.
    if (state == TabState::PROCESSING)
        _on_step_success = std::move(on_success);
}

// ---------------------------------------------------------------------------
// Type change, split, one-hot, categorical map

void WSTab::on_convert_column_type()
{
    if (!_ws_ready_check())
        return;
    const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The order of these entries is tied to the index numbers chosen below, and the text in front
    // of " (" is what goes into the step. The date entry shows the current time as its example.
    const QStringList data_types{QStringLiteral("Text (ABC)"), QStringLiteral("Integer (123)"),
                                 QStringLiteral("Decimal (123.45)"), QStringLiteral("Date Time (%1)").arg(now),
                                 QStringLiteral("Boolean (True/False)")};
    const QStringList selected = get_selected_columns(false);
    if (selected.isEmpty()) {
        notice_box->error(QStringLiteral("Please select column(s) to change data type."), QString(), QString(), true);
        return;
    }
    QStringList col_to_change_list;
    QStringList new_type_list;
    for (const QString& col : selected) {
        const QString dt = column_dtype(wsm, col);
        // Preselects the entry that matches the present type. Types without a branch of their own,
        // such as a category column, stay at 0 and are offered Text first.
        int index = 0;
        if (dt == QLatin1String("object"))
            index = 0;
        else if (dt.startsWith(QLatin1String("int")) || dt.startsWith(QLatin1String("uint")))
            index = 1;
        else if (dt.startsWith(QLatin1String("float")))
            index = 2;
        else if (dt.startsWith(QLatin1String("datetime")))
            index = 3;
        else if (dt == QLatin1String("bool"))
            index = 4;
        bool ok = false;
        const QString item = InputDialogs::get_item(main_frame(), QStringLiteral("Convert Data Type"),
                                                    QStringLiteral("[") + col + QStringLiteral("] new data type:"),
                                                    data_types, index, false, &ok);
        // Cancelling skips this one column. The others are still asked about, and those confirmed
        // are changed together.
        if (!ok)
            continue;
        col_to_change_list << col;
        // Cuts the example off the label, blank included. In "Integer (123)" the bracket is at
        // index 8, so the first 7 characters, "Integer", are kept.
        new_type_list << item.left(item.indexOf(QLatin1Char('(')) - 1);
    }
    if (col_to_change_list.isEmpty())
        return;
    StepList steps;
    for (int i = 0; i < col_to_change_list.size(); ++i)
        steps.push_back(make_step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, StepValue(col_to_change_list[i])},
                                                                 {StepParam::COLUMN_TYPE, StepValue(new_type_list[i])}}));
    _run_step_list(steps);
}

// Returns the single selected column, or reports the problem itself and returns nothing, so
// callers just stop. The purpose completes the sentence: "split" gives "Please select only one
// column to split."
std::optional<QString> WSTab::_one_selected_column(const QString& purpose)
{
    const QStringList selected = get_selected_columns(false);
    if (selected.size() == 1)
        return selected.front();
    const QString text = selected.isEmpty() ? QStringLiteral("Please select a column to %1.")
                                            : QStringLiteral("Please select only one column to %1.");
    notice_box->error(text.arg(purpose), QString(), QString(), true);
    return std::nullopt;
}

void WSTab::on_split_column()
{
    if (!_ws_ready_check())
        return;
    const std::optional<QString> selected = _one_selected_column(QStringLiteral("split"));
    if (!selected)
        return;
    const QString column_name = *selected;
    // The user may type a longer text as well as one character, and it goes into the step exactly
    // as entered, blanks included. A comma is offered as the start value.
    bool ok = false;
    const QString split_using = InputDialogs::get_text(
        main_frame(), QStringLiteral("Split ") + column_name,
        QStringLiteral("Please enter a delimiter character, \nor text to use while splitting the column:"),
        QLineEdit::Normal, QStringLiteral(","), &ok);
    if (!ok)
        return;
    _run_step(make_step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, StepValue(column_name)},
                                                 {StepParam::SPLIT_USING, StepValue(split_using)},
                                                 {StepParam::NUMBER_OF_SPLITS, StepValue(-1)}}));
}

void WSTab::on_one_hot()
{
    if (!_ws_ready_check())
        return;
    const std::optional<QString> selected = _one_selected_column(QStringLiteral("create one hot encoding"));
    if (!selected)
        return;
    const QString col = *selected;
    // The number of distinct values is the number of columns the step would add, so it is checked
    // before the prefix is asked for. The question appears only above the limit; a count equal to
    // it goes straight on.
    const int64_t count = wsm->get_unique_values_count(col);
    if (count > AppDef::ASK_USER_TO_ONE_HOT_IF_UNIQUE_VALUE_MORE_THAN) {
        const auto answer = notice_box->question(
            QStringLiteral("Selected column ") + col + QStringLiteral(" has ") + QString::number(count) +
                QStringLiteral(" unique values.\nA new column will be created for each unique value. \n\nDo you want "
                               "to continue?"),
            QString(), QStringLiteral("Many Unique Values"), Buttons(QMessageBox::Yes | QMessageBox::No),
            QMessageBox::No);
        if (!answered_yes(answer))
            return;
    }
    // The column's own name is offered as the prefix, so pressing OK at once ties the new columns
    // to the one they came from.
    bool ok = false;
    const QString prefix =
        InputDialogs::get_text(main_frame(), QStringLiteral("One Hot Encoding for ") + col,
                               QStringLiteral("Please enter a prefix for new column names:"), QLineEdit::Normal, col, &ok);
    if (!ok)
        return;
    _run_step(make_step(StepType::ONE_HOT,
                        {{StepParam::COLUMN_NAME, StepValue(col)}, {StepParam::COLUMN_PREFIX, StepValue(prefix)}}));
}

void WSTab::on_categorical_map()
{
    if (!_ws_ready_check())
        return;
    const std::optional<QString> selected = _one_selected_column(QStringLiteral("create categorical mapping"));
    if (!selected)
        return;
    const QString col = *selected;
    // Only the exact type "object" passes without a question, so numbers, dates and existing
    // category columns all ask first. Both this question and the one about many values default to
    // No, and either of them can end the command.
    if (column_dtype(wsm, col) != QLatin1String("object")) {
        const auto answer = notice_box->question(
            QStringLiteral("Categorical mapping is usually done on Text columns. \n\nDo you want to continue?"),
            QString(), QStringLiteral("Categorical mapping for non-text?"),
            Buttons(QMessageBox::Yes | QMessageBox::No), QMessageBox::No);
        if (!answered_yes(answer))
            return;
    }
    // Uses the same limit as the one-hot command, though the message does not speak of new
    // columns: the mapping asks for one suffix, for a single new column name.
    const int64_t count = wsm->get_unique_values_count(col);
    if (count > AppDef::ASK_USER_TO_ONE_HOT_IF_UNIQUE_VALUE_MORE_THAN) {
        const auto answer = notice_box->question(QStringLiteral("Selected column ") + col + QStringLiteral(" has ") +
                                                     QString::number(count) +
                                                     QStringLiteral(" unique values. \n\nDo you want to continue?"),
                                                 QString(), QStringLiteral("Many Unique Values"),
                                                 Buttons(QMessageBox::Yes | QMessageBox::No), QMessageBox::No);
        if (!answered_yes(answer))
            return;
    }
    bool ok = false;
    const QString suffix = InputDialogs::get_text(main_frame(), QStringLiteral("Categorical Map for ") + col,
                                                  QStringLiteral("Please enter a suffix for new column name:"),
                                                  QLineEdit::Normal, QStringLiteral("category"), &ok);
    if (!ok)
        return;
    _run_step(make_step(StepType::CATEGORICAL_MAP,
                        {{StepParam::COLUMN_NAME, StepValue(col)}, {StepParam::COLUMN_SUFFIX, StepValue(suffix)}}));
}

// ---------------------------------------------------------------------------
// Missing values

void WSTab::on_handle_missing()
{
    if (!_ws_ready_check())
        return;
    const QStringList selected = get_selected_columns(false);
    // "delete" is the starting value and also what the branch without a selection uses, as that
    // branch does not set the technique. The custom value stays none unless the custom technique
    // is chosen.
    QString technique = QStringLiteral("delete");
    StepValue custom_value;
    const Buttons yes_no(QMessageBox::Yes | QMessageBox::No);
    // With no column selected, two Yes answers are needed: one to cover all columns and one to
    // delete rows, the sole technique offered there. The step then gets an empty column list,
    // which stands for the whole sheet.
    if (selected.isEmpty()) {
        if (!answered_yes(notice_box->question(
                QStringLiteral("No column selected. \n\nWould you like to handle missing values for all columns?"),
                QString(), QStringLiteral("Handle missing for all columns?"), yes_no, QMessageBox::Yes)))
            return;
        if (!answered_yes(notice_box->question(QStringLiteral("Would you like to delete all rows that has missing values?"),
                                               QString(), QStringLiteral("Delete missing?"), yes_no,
                                               QMessageBox::Yes))) {
            notice_box->information(QStringLiteral("Since no technique is selected missing values will not be "
                                                   "handled.\nPlease select individual columns and try again"),
                                    QString(), QStringLiteral("No method selected"));
            return;
        }
    } else {
        // The wording of these entries matters to the code: the loop below finds the technique by
        // a word inside the label. A reworded entry must keep its word and must not contain one of
        // the others.
        const QStringList items{QStringLiteral("Delete rows with missing values"),
                                QStringLiteral("Replace missing values with column average"),
                                QStringLiteral("Replace missing values with column minimum"),
                                QStringLiteral("Replace missing values with column maximum"),
                                QStringLiteral("Replace missing values with a custom value"),
                                QStringLiteral("Polynomial interpolation (needs to be sorted in natural order)")};
        bool ok = false;
        const QString item = InputDialogs::get_item(main_frame(), QStringLiteral("Handle missing values"),
                                                    QStringLiteral("Please select technique:"), items, 0, false, &ok);
        const QString lower = item.toLower();
        // The first word found in the label wins. "Replace missing values with column average"
        // holds none of the words but "average", so the technique becomes "average".
        for (const char* word : {"delete", "average", "minimum", "maximum", "polynomial", "custom"})
            if (lower.contains(QLatin1String(word))) {
                technique = QString::fromLatin1(word);
                break;
            }
        // ok is tested first so that a cancelled list does not open a second prompt. That prompt
        // writes to the same flag, so the single test after it catches a cancel in either place.
        // The value goes into the step as text, whatever the column type.
        if (ok && technique == QLatin1String("custom")) {
            const QString text = InputDialogs::get_text(
                main_frame(), QStringLiteral("Handle missing values"),
                QStringLiteral("Please enter a custom value to replace missing values with:"), QLineEdit::Normal,
                QStringLiteral("0"), &ok);
            custom_value = StepValue(text);
        }
        if (!ok)
            return;
    }
    _run_step(make_step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, StepValue(technique)},
                                                   {StepParam::COLUMN_LIST, StepValue(selected)},
                                                   {StepParam::HANDLE_MISSING_CUSTOM_VALUE, custom_value}}));
}

// ---------------------------------------------------------------------------
// Join

namespace {

// Where the worksheet's data can be read again: the target of its last data
// export, else the source of its load step; empty when it has neither.
StepValue recorded_conn_value(const WorksheetPtr& ws)
{
    // The export target is preferred because it was written later than the load source was read. A
    // sheet without either gives an empty text, which holds_value below does not accept as a
    // source.
    if (const StepPtr exported = ws->export_data_step())
        return exported->step_params.value(StepParam::CONN_CONF);
    for (const StepPtr& step : ws->step_list())
        if (step && step->step_type == StepType::LOAD)
            return step->step_params.value(StepParam::CONN_CONF);
    return StepValue(QString());
}

// Null and empty text both mean that nothing was recorded. Values of other kinds count as present
// without a look at their content.
bool holds_value(const StepValue& v) { return !v.is_null() && !(v.kind() == StepValue::Kind::TEXT && v.to_text().isEmpty()); }

} // namespace

void WSTab::on_join()
{
    if (!_ws_ready_check())
        return;
    // The list is fetched once and kept, since the dialog offers its entries and the chosen name
    // is later looked up in the same list. It is fetched again further down only to see whether
    // the chosen sheet is still open.
    JoinDialog::WorksheetManagerList wsm_list;
    try {
        wsm_list = bench_state->get_active_wsm_list();
    } catch (const LVXException& e) {
        popup_error(QString::fromUtf8(e.what()), QString(), QString(), QString(), true);
        return;
    }
    // The list is expected to include this worksheet, so a join needs a second entry.
    if (wsm_list.size() < 2) {
        popup_error(QStringLiteral("Please open another worksheet to join with."), QString(), QString(), QString(),
                    true);
        return;
    }
    // The first selected column is passed to the dialog as a suggestion; further selected columns
    // play no part in the join.
    const QStringList selected = get_selected_columns(false);
    std::optional<QString> selected_col_name;
    if (!selected.isEmpty())
        selected_col_name = selected.front();

    QString join_technique;
    QString left_key_col_name;
    QString right_key_col_name;
    QString suffix_for_overlap;
    bool summary_column = false;
    QVariant right_ws_data;
    {
        // The dialog lives only inside this block. Its choices are copied into the variables above
        // first, so it is gone before the questions and error pop-ups below appear.
        JoinDialog dialog(main_frame(), bench_state, tab_name(), wsm_list, selected_col_name);
        if (dialog.exec() != QDialog::Accepted)
            return;
        const QString technique_text = dialog.ui->join_technique_combo->currentText();
        // Keeps the part in front of " (" in lower case, so a label starting "Cross (" gives
        // "cross". A label without a bracket is kept whole, because indexOf returns -1 and
        // left(-1) returns the full text.
        join_technique = technique_text.left(technique_text.indexOf(QStringLiteral(" ("))).toLower();
        left_key_col_name = dialog.ui->left_col_combo->currentData().toString();
        right_key_col_name = dialog.ui->right_col_combo->currentData().toString();
        right_ws_data = dialog.ui->right_ws_combo->currentData();
        suffix_for_overlap = dialog.ui->suffix_edit->text();
        summary_column = dialog.ui->add_summary_check->isChecked();
    }
    // The technique decides whether key columns are needed. A cross join pairs every left row with
    // every right row and has no keys, so the two checks below let it pass with none.
    const bool cross = join_technique == QLatin1String("cross");
    if (left_key_col_name.isEmpty() && !cross) {
        popup_error(QStringLiteral("Please select left worksheet column to join on"), QString(), QString(), QString(),
                    true);
        return;
    }
    if (right_key_col_name.isEmpty() && !cross) {
        popup_error(QStringLiteral("Please select right worksheet column to join on"), QString(), QString(), QString(),
                    true);
        return;
    }
    // Columns that occur on both sides need something to tell them apart, so an empty field falls
    // back to a fixed suffix.
    if (suffix_for_overlap.isEmpty())
        suffix_for_overlap = QStringLiteral("_right");
    // The dialog may still hold column choices made for another technique. They are cleared so
    // that the step does not carry keys a cross join has no use for. The question defaults to No
    // because the result grows fast: 10000 rows on each side give 100000000.
    if (cross) {
        left_key_col_name.clear();
        right_key_col_name.clear();
        if (!answered_yes(notice_box->question(
                QStringLiteral("Cross (Cartesian) join is rarely used and will result in \nleft worksheet X right "
                               "worksheet number of rows, and quite often it will be too big to fit in memory\n\n"
                               "Would you like to continue with cross join operation?"),
                QString(), QStringLiteral("Cross Join?"), Buttons(QMessageBox::Yes | QMessageBox::No),
                QMessageBox::No)))
            return;
    }

    // The right worksheet, looked up in the list the dialog offered.
    std::shared_ptr<WorksheetManager> right_wsm;
    // The dialog returns a tab name, which is matched against the list it was given. The first
    // manager of that name is taken; no valid choice and no match both end in the message below.
    if (right_ws_data.isValid())
        for (const auto& candidate : wsm_list)
            if (candidate && candidate->tab_name() == right_ws_data.toString()) {
                right_wsm = candidate;
                break;
            }
    if (!right_wsm) {
        popup_error(QStringLiteral("Please select the right worksheet to join with."), QString(), QString(), QString(),
                    true);
        return;
    }
    const QString right_ws_name = right_wsm->tab_name();
    // It may have been closed while the dialog was open.
    bool still_open = false;
    // Compares the manager itself and not its name, so another tab opened under the same name does
    // not count. If the list cannot be fetched, still_open stays false and the sheet is treated as
    // closed.
    try {
        for (const auto& open_wsm : bench_state->get_active_wsm_list())
            still_open = still_open || open_wsm == right_wsm;
    } catch (const LVXException&) {
    }
    const WorksheetPtr right_ws = right_wsm->ws();
    if (!still_open || !right_ws) {
        popup_error(QStringLiteral("The right worksheet \"%1\" is no longer open.").arg(right_ws_name), QString(),
                    QString(), QString(), true);
        return;
    }
    const QString right_ws_uuid = right_ws->ws_uuid();
    // Stays null when the sheet has no recorded source, which is reported separately below from a
    // source that is recorded but cannot be turned into a connection.
    ConnConfPtr right_conn_conf;
    try {
        const StepValue recorded = recorded_conn_value(right_ws);
        if (holds_value(recorded))
            right_conn_conf = ConnConfFactory::create_or_get(recorded);
    } catch (const LVXException& e) {
        popup_error(QStringLiteral("The data source of the right worksheet \"%1\" cannot be read.").arg(right_ws_name),
                    QString::fromUtf8(e.what()), QString(), QString(), true);
        return;
    }
    if (!right_conn_conf) {
        popup_error(QStringLiteral("The right worksheet \"%1\" has no data source to join with.").arg(right_ws_name),
                    QString(), QString(), QString(), true);
        return;
    }
    // A join runs in one place, and that place must be able to read both sources. The next two
    // tests turn away the mixed cases, each with its own message, so past them both sheets are
    // read in the workbench or neither is.
    const bool left_in_workbench = is_read_in_workbench(conn_conf->conn_type());
    const bool right_in_workbench = is_read_in_workbench(right_conn_conf->conn_type());
    if (!left_in_workbench && right_in_workbench) {
        popup_error(QStringLiteral("Since Left worksheet is loaded using a Cloud Node, Right worksheet also needs to "
                                   "be read using Cloud Node.\n\nPlease consider temporarily uploading the file to a "
                                   "cloud location. Such as: Node file, S3 etc."),
                    QString(), QString(), QString(), true);
        return;
    }
    if (left_in_workbench && !right_in_workbench) {
        popup_error(QStringLiteral("Since Right worksheet is loaded using a Cloud Node, left worksheet also needs to "
                                   "be read using Cloud Node.\n\nPlease consider temporarily uploading it to a "
                                   "cloud location. Such as: Node file, S3 etc."),
                    QString(), QString(), QString(), true);
        return;
    }
    if (right_conn_conf->conn_type() == LVXConn::LOCAL_FILE) {
        // The right worksheet's original data, without its own steps: what a
        // node reads from the same recorded source. An in-memory source
        // already holds that data and is used as it is.
        const DataFramePtr right_df = right_ws->original_df() ? right_ws->original_df() : right_ws->df();
        if (!right_df) {
            popup_error(QStringLiteral("The right worksheet \"%1\" has no data loaded yet.").arg(right_ws_name),
                        QString(), QString(), QString(), true);
            return;
        }
        // The frame takes the place of the file in the connection, so the join works on data
        // already in memory. The recorded worksheet identifier is carried over to the new
        // connection.
        right_conn_conf = std::make_shared<InMemoryConnConf>(right_df, right_conn_conf->ws_uuid);
    }

    // The step describes the right side completely: where its data comes from, its identifier and
    // its name at this moment. Renaming that tab later does not change what is written here.
    const StepPtr step = make_step(StepType::JOIN, {{StepParam::CONN_CONF, StepValue(right_conn_conf)},
                                                    {StepParam::RIGHT_WS_UUID, StepValue(right_ws_uuid)},
                                                    {StepParam::RIGHT_WS_NAME, StepValue(right_ws_name)},
                                                    {StepParam::LEFT_KEY_COLUMN_NAME, StepValue(left_key_col_name)},
                                                    {StepParam::RIGHT_KEY_COLUMN_NAME, StepValue(right_key_col_name)},
                                                    {StepParam::JOIN_TECHNIQUE, StepValue(join_technique)},
                                                    {StepParam::JOIN_SUFFIX_FOR_OVERLAP, StepValue(suffix_for_overlap)},
                                                    {StepParam::JOIN_SUMMARY_COLUMN, StepValue(summary_column)}});
    // Added after the step is built and only when the tab has a node configuration, so a step made
    // without one does not hold the parameter at all. It has to be set before the step is handed
    // to the runner.
    if (node_eng_conf)
        step->step_params.set(StepParam::NODE_ENG_CONF, StepValue(node_eng_conf));
    _run_step(step);
    // Shown once the step has been handed over. It announces the start and says nothing about how
    // the join ends.
    show_status_bar(QStringLiteral("Starting join ") + wsm->tab_name() + QStringLiteral(" with ") + right_ws_name);
}

// ---------------------------------------------------------------------------
// Sort

void WSTab::_on_sort_asc() { on_quick_sort(true); }

void WSTab::_on_sort_desc() { on_quick_sort(false); }

void WSTab::on_quick_sort(bool is_ascending) { on_sort_column(true, is_ascending); }

// Serves both the two quick-sort commands and the sort dialog. The quick form takes the selected
// columns with one direction for all of them; the other form uses the selection just to fill the
// dialog, where each column gets its own direction. Both end in _run_sort.
void WSTab::on_sort_column(bool quick_sort, bool quick_sort_is_ascending)
{
    if (!_ws_ready_check())
        return;
    const QStringList selected = get_selected_columns(false);
    // Applies before the two forms part, so it also limits how many columns the dialog can start
    // with.
    if (selected.size() > 5) {
        notice_box->error(QStringLiteral("Please select 5 or less columns to sort."), QString(), QString(), true);
        return;
    }
    if (quick_sort) {
        // A quick sort of nothing would drop the earlier sort and show no
        // change: the user is told to pick the columns instead.
        if (selected.isEmpty()) {
            notice_box->error(QStringLiteral("Please select column(s) to sort."), QString(), QString(), true);
            return;
        }
        // The two lists must have the same length, entry for entry. Three selected columns sorted
        // upwards give {true, true, true}.
        _run_sort(selected, std::vector<bool>(std::size_t(selected.size()), quick_sort_is_ascending));
        return;
    }
    SortDialog dialog(main_frame(), bench_state, current_df(wsm)->columns(), selected);
    if (dialog.exec() != QDialog::Accepted)
        return;
    _run_sort(dialog.arr_selected_col_name, std::vector<bool>(dialog.arr_asc.begin(), dialog.arr_asc.end()));
}

// Without an earlier sort the new one is simply added as a step. With one, the recorded steps are
// rebuilt without it and run again, so at most one sort is left and it stands last.
void WSTab::_run_sort(const QStringList& columns_to_sort_list, const std::vector<bool>& asc_list)
{
    const StepPtr sort_step = make_step(StepType::SORT, {{StepParam::COLUMN_LIST, StepValue(columns_to_sort_list)},
                                                         {StepParam::ASCENDING_LIST, StepValue(asc_list)}});
    const WorksheetPtr ws = wsm->ws();
    const StepList recorded = ws ? ws->step_list() : StepList{};
    const bool has_prev_sort_step = std::any_of(recorded.begin(), recorded.end(),
                                                [](const StepPtr& s) { return s && s->step_type == StepType::SORT; });
    if (!has_prev_sort_step) {
        _run_step(sort_step);
        return;
    }
    // The earlier sorts go; the other steps run again from the loaded data,
    // so the grid shows exactly what the recorded steps give.
    StepList new_step_list;
    // Load steps are left out because the rerun starts from data that is already loaded. From
    // load, filter, sort by a, formula and a new sort by b, the list becomes filter, formula, sort
    // by b.
    for (const StepPtr& s : recorded)
        if (s && s->step_type != StepType::SORT && !is_load_step(s->step_type))
            new_step_list.push_back(s);
    new_step_list.push_back(sort_step);
    _run_step_list(new_step_list, false, true);
}

// ---------------------------------------------------------------------------
// Clicked cell, value change

std::pair<std::optional<QString>, CellValue> WSTab::_get_selected_cell_info() const
{
    // An index of -1 means that no cell is marked as clicked. Here and in the other failing cases
    // the column name comes back empty, and callers test that name and not the value, since a
    // clicked cell may itself be missing.
    if (table_cell_click_row_index < 0 || table_cell_click_column_index < 0)
        return {std::nullopt, CellValue()};
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    const DataFramePtr df = ws ? ws->df() : nullptr;
    if (!df)
        return {std::nullopt, CellValue()};
    const ColViewStatList list = ws->col_view_stat_list();
    // The click is a position on screen, while the place in this list is the column's place in the
    // frame. If the third record has view_index 0, a click in the first visible column reads frame
    // column 2. The row number is used for the frame unchanged.
    for (std::size_t p = 0; p < list.size(); ++p)
        if (list[p]->view_index == table_cell_click_column_index) {
            // The click was stored earlier, and the frame may have shrunk since, for instance
            // after a filter. A position outside it gives the empty result instead of a read past
            // the end.
            if (int(p) >= df->column_count() || table_cell_click_row_index >= df->row_count())
                return {std::nullopt, CellValue()};
            return {df->column_name(int(p)), df->value(table_cell_click_row_index, int(p))};
        }
    return {std::nullopt, CellValue()};
}

// Turns typed text into a step value, guided by the column type. The order matters: empty text
// means missing, text columns keep what was typed, boolean words come next, then exact integers,
// then decimals. What fits none of these stays text.
StepValue WSTab::new_value_from_text(const QString& text, const QString& dtype)
{
    if (text.isEmpty())
        return StepValue();
    // A text column takes the text as typed: "007" stays "007".
    if (is_text_dtype(dtype))
        return StepValue(text);
    // A boolean column reads its own True and False as booleans, so that the
    // column stays boolean (the offered text of its cells included).
    if (dtype == dtype::BOOL) {
        // " TRUE " becomes the boolean true. Other entries in a boolean column go on to the number
        // rules, so "1" becomes the integer 1.
        const QString word = text.trimmed().toLower();
        if (word == QLatin1String("true") || word == QLatin1String("false"))
            return StepValue(word == QLatin1String("true"));
    }
    // Whole numbers are read exactly, also beyond 2^53.
    if (const std::optional<int64_t> whole = read_exact_integer(text))
        return StepValue(static_cast<long long>(*whole));
    // Words such as "nan" and "inf" are readable as numbers, but they are kept as the text the
    // user typed, as is everything that is not a number.
    const std::optional<double> d = read_python_float(text);
    if (!d || !std::isfinite(*d))
        return StepValue(text);
    // A decimal notation with a whole value is stored as an integer: "1e3" and "1000.0" both give
    // 1000, while "2.5" stays a decimal. The bound lies just under the largest 64-bit integer,
    // about 9.223e18, so the cast cannot overflow.
    if (*d == std::floor(*d) && std::fabs(*d) < 9.2e18)
        return StepValue(static_cast<long long>(*d));
    return StepValue(*d);
}

void WSTab::on_change_value()
{
    if (!_ws_ready_check())
        return;
    // The value is read before the prompt opens and is used afterwards as the old value. The step
    // replaces by value, so other rows in the column that hold the same value change as well.
    const auto [col_name, value] = _get_selected_cell_info();
    if (!col_name)
        return;
    const QString dt = column_dtype(wsm, *col_name);
    // A missing cell is offered as empty text, and empty text is read back as missing by
    // new_value_from_text. The two directions agree for a cell without a value.
    const QString default_text = is_na(value) ? QString() : cell_text(value, dt);
    // The click is used up as soon as the cell has been read. This happens before the prompt, so a
    // cancelled change needs a new click too.
    table_cell_click_row_index = table_cell_click_column_index = -1;
    bool ok = false;
    const QString text = InputDialogs::get_text(
        main_frame(), QStringLiteral("Change value for ") + *col_name,
        QStringLiteral("ALL rows with the current value for this column \nwill be replaced with the new one. \n\nPlease "
                       "enter new value:"),
        QLineEdit::Normal, default_text, &ok);
    if (!ok)
        return;
    _run_step(make_step(StepType::UPDATE_VALUES, {{StepParam::COLUMN_NAME, StepValue(*col_name)},
                                                  {StepParam::OLD_VALUE, step_value_of(value)},
                                                  {StepParam::NEW_VALUE, new_value_from_text(text, dt)}}));
}

// ---------------------------------------------------------------------------
// Quick filters

QString WSTab::filter_value_text(const CellValue& value, const QString& dtype)
{
    // The result is placed directly into a filter expression. A number such as 5 stays bare, and
    // values of a quoted type get quotes.
    const QString text = FilterExprText::value_text(value, dtype);
    // A text cell that reads BLANK is quoted like any other text: written bare
    // it would be the missing-value word, and the filter would keep the empty
    // cells instead of the clicked value. Only an empty cell gives bare BLANK.
    return !is_na(value) && FilterExprText::is_quoted_type(dtype) ? FilterExprText::quote_text(text) : text;
}

// Builds a filter from one of two sources: a column and a ready-made value, as the histogram
// commands pass them, or the clicked cell when no column is given. A given value is written into
// the expression as it is, so the caller must supply it in filter syntax.
void WSTab::_quick_filter(const QString& op, const std::optional<QString>& col_name_to_use,
                          const std::optional<QString>& value_to_use)
{
    // The step runner starts a step whatever else runs, and the cell's value
    // is read from the frame: a pop-up opened before a run began may be
    // answered while it runs, so the filter checks, as every command does.
    if (!col_name_to_use && !_ws_ready_check())
        return;
    QString expression;
    if (col_name_to_use) {
        expression = QStringLiteral("col[") + *col_name_to_use + QStringLiteral("] ") + op + QStringLiteral(" ") +
                     value_to_use.value_or(QString());
    } else {
        const auto [col_name, value] = _get_selected_cell_info();
        if (!col_name)
            return;
        const QString dt = column_dtype(wsm, *col_name);
        expression = QStringLiteral("col[") + *col_name + QStringLiteral("] ") + op + QStringLiteral(" ") +
                     filter_value_text(value, dt);
    }
    // Clears the click now that its value is part of the expression, so a later command does not
    // act on a cell position from before the filter.
    table_cell_click_row_index = table_cell_click_column_index = -1;
    _run_step(make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, StepValue(expression)}}));
}

// A filter states which rows stay. Removing a value therefore means keeping the rows that differ
// from it, while the commands below pass the comparison as the user sees it.
void WSTab::_on_filter_to_remove() { _quick_filter(QStringLiteral("!=")); }
void WSTab::_on_filter_to_show() { _quick_filter(QStringLiteral("==")); }
void WSTab::_on_filter_to_show_l() { _quick_filter(QStringLiteral("<")); }
void WSTab::_on_filter_to_show_le() { _quick_filter(QStringLiteral("<=")); }
void WSTab::_on_filter_to_show_g() { _quick_filter(QStringLiteral(">")); }
void WSTab::_on_filter_to_show_ge() { _quick_filter(QStringLiteral(">=")); }

// ---------------------------------------------------------------------------
// Quick filters of the mini histogram

std::optional<double> WSTab::_hist_filter_edge(bool low) const
{
    // The same bar and edge that the bar click put into the menu entries.
    const MiniHistChartView* view = ui && ui->mini_hist ? ui->mini_hist->lvx_stats_chart_view : nullptr;
    // Either the panel, the histogram or its chart may be absent. The callers then fall back on
    // the number shown in the menu entry.
    if (!view)
        return std::nullopt;
    return view->filter_edge(low);
}

void WSTab::_on_filter_hist_low()
{
    if (!_ws_ready_check())
        return;
    // The edge is preferred as a number because the menu text is made for reading and may contain
    // thousands separators. python_float_repr writes it in a form the filter can read; the menu
    // text first has its separators removed.
    const std::optional<double> edge = _hist_filter_edge(true);
    _quick_filter(ui->mini_hist_filter_action_low_op, last_hist_col_name,
                  edge ? python_float_repr(*edge) : plain_number_text(ui->mini_hist_filter_action_low_val));
}

void WSTab::_on_filter_hist_high()
{
    if (!_ws_ready_check())
        return;
    const std::optional<double> edge = _hist_filter_edge(false);
    _quick_filter(ui->mini_hist_filter_action_high_op, last_hist_col_name,
                  edge ? python_float_repr(*edge) : plain_number_text(ui->mini_hist_filter_action_high_val));
}

// ---------------------------------------------------------------------------
// Analysis

void WSTab::on_analyze() { show_toolbar_sub_menu(QStringLiteral("analyze")); }

void WSTab::on_graph()
{
    if (!_ws_ready_check())
        return;
    signals_()->on_create_plot_view(this);
}

void WSTab::on_quick_stats()
{
    if (!_ws_ready_check())
        return;
    // The work is done on a thread and the frame comes back through the job object. The handler is
    // attached when the job is built, so it is in place before _start_job sets the thread going.
    auto* job = new QuickStatThread(main_frame(), bench_state, wsm, guarded_handler([this]() { _quick_stat_finished(); }),
                                    QStringLiteral("Quick stat generated"),
                                    QStringLiteral("Could not generate quick stat"));
    _start_job(quick_stat_thread, job, QStringLiteral("Quick stat"));
}

void WSTab::_quick_stat_finished()
{
    // Fetches the job from its slot, which may be empty by then. A table is shown only if the run
    // succeeded and left a frame; the pivot handler below follows the same pattern.
    QuickStatThread* job = _finish_job(quick_stat_thread);
    if (job && job->op_result.success && job->quick_stat_df)
        signals_()->on_display_in_memory_conn(job->quick_stat_df, tab_name() + QStringLiteral(" stats"));
}

void WSTab::on_profile()
{
    if (!_ws_ready_check())
        return;
    // The profile is built on the node: said before the question below.
    if (!node_ready_for_node_only_command(*this))
        return;
    bool has_changes = false;
    bool comparison_recommended = false;
    const WorksheetPtr ws = wsm->ws();
    // Loading and saving leave the data as it was, so any other step counts as a change. Filters
    // and value updates also mark the comparison as recommended, since they drop rows or overwrite
    // values.
    for (const StepPtr& step : ws ? ws->step_list() : StepList{}) {
        if (!step)
            continue;
        if (step->step_type != StepType::LOAD && step->step_type != StepType::SAVE)
            has_changes = true;
        if (step->step_type == StepType::RUN_FILTER || step->step_type == StepType::UPDATE_VALUES)
            comparison_recommended = true;
    }
    bool compare_to_original = false;
    if (has_changes) {
        const QString msg =
            QStringLiteral("Would you like to compare the current data with the original state while creating the "
                           "profile? ") +
            (comparison_recommended ? QStringLiteral(" (recommended)") : QString());
        // The answer only sets an option here. No, or no answer, leaves the comparison out, and
        // the profile is still created.
        compare_to_original = notice_box->question(msg, QString(), QStringLiteral("Compare to Original?"),
                                                   QMessageBox::Yes | QMessageBox::No,
                                                   QMessageBox::Yes) == QMessageBox::Yes;
    }
    auto* job = new CreateProfileThread(main_frame(), bench_state, wsm, tab_name(),
                                        tab_name() + QStringLiteral(" Profile"), compare_to_original, nullptr,
                                        QStringLiteral("Started creating advanced profile generated"),
                                        QStringLiteral("Could not generate advanced profile"));
    // Each job reports its own outcome, also when a newer one took the slot.
    QPointer<CreateProfileThread> guard(job);
    QObject::connect(job, &QThread::finished, handler_context(), guarded_handler([this, guard]() {
                         if (guard)
                             _start_creating_profile_thread_finished(guard.data());
                     }));
    // The signal is connected and the slot filled before the thread starts, so even a job that
    // ends at once finds its handler ready.
    _take_job(create_profile_thread, job);
    job->start();
}

void WSTab::_start_creating_profile_thread_finished(CreateProfileThread* job)
{
    // Works from the job it is given and leaves the slot alone. The user is told the outcome
    // first; then success or failure goes into the worksheet's log, and on success the profile
    // view is opened by its identifier.
    notify_thread_result(job);
    if (job->op_result.success) {
        wsm->add_log(QStringLiteral("Creating ") + tab_name() + QStringLiteral(" profile"));
        signals_()->on_create_profile_view(node, tab_name() + QStringLiteral(" profile"), job->profile_uuid);
    } else {
        wsm->add_log_err(QStringLiteral("Could not create ") + tab_name() + QStringLiteral(" profile"));
    }
}

void WSTab::on_quick_pivot()
{
    if (!_ws_ready_check())
        return;
    const QStringList arr_selected_columns = get_selected_columns(false);
    const DataFramePtr df = current_df(wsm);
    const QStringList arr_all_columns = df->columns();
    const QStringList arr_numeric_columns = _numeric_columns(*df);
    QuickPivotDialog dialog(main_frame(), bench_state, arr_all_columns, arr_numeric_columns, arr_selected_columns);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Entry 0 of each list is its "Select" placeholder; a column named
    // "Selected" is a choice like any other.
    const auto chosen = [](const QComboBox* box) -> std::optional<QString> {
        // Index 0 is the placeholder and -1 is an empty box, so both count as no choice. Testing
        // the position and not the text keeps the placeholder apart from a column of the same
        // name.
        if (box->currentIndex() <= 0)
            return std::nullopt;
        return box->currentText();
    };
    const std::optional<QString> value_column = chosen(dialog.ui->summaryColumnComboBox);
    if (!value_column) {
        popup_error(QStringLiteral("Please select summary column to calculate the summary for"), QString(), QString(),
                    QString(), true);
        return;
    }
    // The column label is optional and is passed on empty if not chosen. The summary column and
    // the first group level are required.
    const std::optional<QString> column_name = chosen(dialog.ui->columnLabelComboBox);
    const QString summary_method = dialog.ui->summaryMethodComboBox->currentText();
    const std::optional<QString> levels[] = {
        chosen(dialog.ui->groupByL1ComboBox), chosen(dialog.ui->groupByL2ComboBox), chosen(dialog.ui->groupByL3ComboBox),
        chosen(dialog.ui->groupByL4ComboBox), chosen(dialog.ui->groupByL5ComboBox)};
    if (!levels[0]) {
        popup_error(QStringLiteral("Please select at least one column to group by"), QString(), QString(), QString(),
                    true);
        return;
    }
    QStringList arr_index_col_name;
    // Gaps after the first level are closed up and the order is kept: with region at level 1,
    // nothing at level 2 and year at level 3, the list is region, year.
    for (const std::optional<QString>& level : levels)
        if (level)
            arr_index_col_name << *level;
    auto* job = new QuickPivotThread(main_frame(), bench_state, wsm, *value_column, arr_index_col_name, column_name,
                                     summary_method, guarded_handler([this]() { _quick_pivot_finished(); }),
                                     QStringLiteral("Quick pivot generated"),
                                     QStringLiteral("Could not generate quick pivot"));
    _start_job(quick_pivot_thread, job, QStringLiteral("Quick pivot"));
}

void WSTab::_quick_pivot_finished()
{
    QuickPivotThread* job = _finish_job(quick_pivot_thread);
    if (job && job->op_result.success && job->quick_pivot_df)
        signals_()->on_display_in_memory_conn(job->quick_pivot_df, tab_name() + QStringLiteral(" pivot"),
                                              job->quick_pivot_summary.value_or(QString()));
}

// ---------------------------------------------------------------------------
// Filter dialog

void WSTab::unique_value_provider(const QString& col_name, int64_t rows_to_return,
                                  const std::function<void(std::vector<CellValue>)>& unique_value_receiver)
{
    // The values are fetched and handed over in the same call, so the receiver has run by the time
    // this returns.
    std::vector<CellValue> values = wsm->get_unique_values(col_name, rows_to_return);
    unique_value_receiver(std::move(values));
}

void WSTab::on_filter()
{
    if (!_ws_ready_check())
        return;
    const QStringList selected = get_selected_columns(false);
    QString column;
    CellValue value;
    // A clicked cell fills in both column and value, but only while no column is selected. With a
    // selection, the first selected record gives the column and the value stays missing.
    if (selected.isEmpty() && table_cell_click_column_index > -1) {
        const auto [col_name, cell] = _get_selected_cell_info();
        column = col_name.value_or(QString());
        // An empty cell is offered as the word BLANK, which the filter language uses for a missing
        // value.
        value = is_na(cell) ? CellValue(QStringLiteral("BLANK")) : cell;
    } else {
        for (const ColViewStatPtr& rec : wsm->ws()->col_view_stat_list())
            if (rec->is_selected) {
                column = rec->col_name;
                break;
            }
    }
    const DataFramePtr df = current_df(wsm);
    // The dialog gets its distinct values through the callback, which it may call for any column
    // while it is open. The callback uses this tab, which is fine because the dialog does not
    // outlive this call.
    FilterDialog dialog(
        main_frame(), bench_state,
        [this](const QString& col_name, int64_t limit, const UniqueValueReceiver& receiver) {
            unique_value_provider(col_name, limit, receiver);
        },
        column, value, df->columns(), df->dtypes());
    // The filter is read over the frame the step will filter, as the step
    // reads it.
    dialog.check = [df](const QString& filter_text) {
        // Compiles the text just to see whether it can be read, and drops the result. An empty
        // return means the filter is accepted; otherwise the compiler's message is shown to the
        // user. The frame is captured as a shared pointer, so it stays alive as long as the check
        // does.
        try {
            FilterCompiler::compile(filter_text, df->sql_columns(), QStringLiteral("o."));
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    };
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString text = dialog.ui->filterTextEdit->toPlainText();
    if (text.isEmpty())
        return;
    _run_step(make_step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, StepValue(text)}}));
}

// ---------------------------------------------------------------------------
// Group by

void WSTab::on_formula()
{
    if (!_ws_ready_check())
        return;
    FormulaDialog dialog(main_frame(), bench_state, current_df(wsm));
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString new_column_name = dialog.ui->newColumnNameLineEdit->text();
    const QString formula_text = dialog.get_formula_text();
    const QStringList arr_used_udf = dialog.arr_used_udf;
    StepParams params = {{StepParam::NEW_COLUMN_NAME, StepValue(new_column_name)},
                         {StepParam::FORMULA_EXPRESSION, StepValue(formula_text)}};
    // The parameter is set only if the formula uses such functions. A plain formula gives a step
    // with just the column name and the expression.
    if (!arr_used_udf.isEmpty())
        params.set(StepParam::UDF_DEF_CODE_LIST, StepValue(arr_used_udf));
    _run_step(make_step(StepType::RUN_FORMULA, params));
}

void WSTab::on_group_by()
{
    if (!_ws_ready_check())
        return;
    const DataFramePtr df = current_df(wsm);
    const QStringList arr_all_columns = df->columns();
    const QStringList arr_numeric_columns = _numeric_columns(*df);
    GroupByDialog dialog(main_frame(), bench_state, arr_all_columns, arr_numeric_columns);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const auto [group_by_list, agg_dict] = dialog.get_dialog_output();
    // Both parts are required: at least one column to group by and at least one summary. Either
    // message ends the command, and the dialog has to be opened again.
    if (group_by_list.isEmpty()) {
        notice_box->error(QStringLiteral("Please select one or more columns to group by."), QString(), QString(), true);
        return;
    }
    if (agg_dict.size() == 0) {
        notice_box->error(QStringLiteral("Please select one or more columns to summarize (aggregate)."), QString(),
                          QString(), true);
        return;
    }
    _run_step(make_step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, StepValue(group_by_list)},
                                             {StepParam::GROUP_BY_AGG_DICT, StepValue(agg_dict)}}));
    // A run under way (locally or on the node) takes the follow-ups.
    if (state == TabState::PROCESSING)
        _on_step_success = {[this]() {
            if (wsm && wsm->ws())
                wsm->reset_col_view_stat_list();
            arr_prev_selected_columns_ordered.clear();
        }};
}

// ---------------------------------------------------------------------------
// Excel preparation

namespace {


} // namespace

void WSTab::on_xl_prep()
{
    if (!_ws_ready_check())
        return;
    const bool has_webs_client = wsm->webs_client() != nullptr;
    const WorksheetPtr ws = wsm->ws();
    XLPrepDialog dialog(main_frame(), bench_state, tab_name(), ws ? ws->row_count() : 0, has_webs_client);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The dialog only collects the choice; the work is started from here. Exporting and reading a
    // workbook run as jobs on a thread, while a data prep file is read on the spot and goes
    // straight to _handle_dp_file.
    const QString file_name = dialog.file_name;
    if (dialog.operation == QLatin1String("export")) {
        // The dialog accepts an export only when the field holds a number.
        const int64_t sample_size = dialog.ui->numberofRowsLineEdit->text().trimmed().toLongLong();
        auto* job = new XLExportThread(main_frame(), bench_state, wsm, file_name, dialog.sampling_technique,
                                       sample_size, guarded_handler([this]() { _xl_export_finished(); }),
                                       QStringLiteral("Excel export completed"),
                                       QStringLiteral("Could not export to Excel"));
        _start_job(xl_export_thread, job, QStringLiteral("Excel export"));
    } else if (dialog.operation == QLatin1String("import")) {
        if (file_name.endsWith(QLatin1String(".xlsx"))) {
            auto* job = new XLImportThread(main_frame(), bench_state, wsm, file_name,
                                           guarded_handler([this]() { _xl_import_finished(); }),
                                           QStringLiteral("Excel Prep completed"),
                                           QStringLiteral("Could not import from Excel"));
            _start_job(xl_import_thread, job, QStringLiteral("Excel import"));
        } else if (file_name.endsWith(QLatin1String(".dp"))) {
            QFile file(file_name);
            if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
                popup_error(QStringLiteral("Could not read the data prep file %1: %2").arg(file_name, file.errorString()),
                            QString(), QString(), QString(), true);
                return;
            }
            const QString dp_content = QString::fromUtf8(file.readAll());
            file.close();
            // An empty file is passed over without opening the steps dialog.
            if (!dp_content.isEmpty())
                _handle_dp_file(dp_content, QString(), QStringLiteral("The data prep file ") + file_name);
        }
    }
    // Reached after a job was started or a data prep file was dealt with, whatever the user
    // decided there. A file that could not be opened returns earlier and leaves the remembered
    // folder alone.
    bench_state->last_used_folder = FilePathUtil::local_folder(file_name);
}

void WSTab::_xl_export_finished()
{
    // The offer to open the workbook is made only after a successful export, using the path stored
    // in the job, not one remembered by the tab.
    XLExportThread* job = _finish_job(xl_export_thread);
    if (!job || !job->op_result.success)
        return;
    _offer_to_open_workbook(QStringLiteral("Export to ") + FilePathUtil::local_file_name(job->export_file_path),
                            job->export_file_path);
}

void WSTab::_xl_import_finished()
{
    // The tab is made ready first, because the prompts and the follow-up job below need it to be
    // idle. The result is reported branch by branch: a failure, open questions, no changes, or
    // steps to look at.
    _set_ready(true);
    XLImportThread* job = xl_import_thread;
    if (!job)
        return;
    if (!job->op_result.success) {
        notify_thread_result(job);
        return;
    }
    if (!job->questions.empty()) {
        // A column match the content does not settle: the user says which
        // new column a gone one became, then the workbook is read again.
        QHash<QString, QString> answers = job->answers;
        const QString deleted = QStringLiteral("(none: it was deleted)");
        for (const xl_prep::Question& q : job->questions) {
            bool ok = false;
            const QString choice = InputDialogs::get_item(
                main_frame(), QStringLiteral("Renamed column?"),
                QStringLiteral("Column '%1' is not in the workbook any more. Which column is it now?").arg(q.gone),
                q.candidates + QStringList{deleted}, 0, false, &ok);
            // Cancelling one question gives up the whole import. The answers collected so far are
            // dropped and no new job starts.
            if (!ok) {
                show_status_bar(QStringLiteral("Excel Prep import cancelled"));
                return;
            }
            // An empty name stands for a deleted column. The label shown in the list must not be
            // stored, as it would look like the name of a new column.
            answers.insert(q.gone, choice == deleted ? QString() : choice);
        }
        auto* again = new XLImportThread(main_frame(), bench_state, wsm, job->import_file_path,
                                         guarded_handler([this]() { _xl_import_finished(); }),
                                         QStringLiteral("Excel Prep completed"),
                                         QStringLiteral("Could not import from Excel"));
        // The answers have to be in place before the job starts, since the thread works with them
        // while it reads the workbook.
        again->answers = answers;
        _start_job(xl_import_thread, again, QStringLiteral("Excel import"));
        return;
    }
    // A successful run without any text means that the workbook matches the worksheet, so there
    // are no steps to offer.
    const QString dp_content = job->dp_content.value_or(QString());
    if (dp_content.isEmpty()) {
        show_status_bar(QStringLiteral("No changes were found in %1").arg(FilePathUtil::local_file_name(job->import_file_path)));
        return;
    }
    _handle_dp_file(dp_content, job->dp_err_warning.value_or(QString()),
                    QStringLiteral("The workbook ") + job->import_file_path, job->spread_changes);
}

// Common end of both import routes. The dialog shows the steps found in the text next to the
// recorded ones, and the steps the user keeps are run as one list. file_desc names the source in
// the confirmation question.
void WSTab::_handle_dp_file(const QString& dp_content, const QString& dp_error_and_warning, const QString& file_desc,
                            std::vector<xl_prep::SpreadChange> spread_changes)
{
    const WorksheetPtr ws = wsm->ws();
    StepsDialog dialog(main_frame(), bench_state, ws ? ws->step_list() : StepList{}, tab_name(), dp_content,
                       dp_error_and_warning, std::move(spread_changes));
    if (dialog.exec() != QDialog::Accepted || !dialog.change_made)
        return;
    // Accepting the dialog with an empty list is told apart from cancelling it: the user gets a
    // message that nothing was changed.
    if (dialog.arr_new_steps.empty()) {
        show_status_bar(QStringLiteral("None of the detected steps was kept: the worksheet is unchanged"));
        return;
    }
    // The text came from a file: code and file writes in it run only once
    // the user has seen them and agreed.
    StepList beyond_data;
    // Collects the steps that do more than change the data, so that the question can show exactly
    // those. Steps that only work on the data need no further consent.
    for (const StepPtr& step : dialog.arr_new_steps)
        if (step && step->acts_beyond_data())
            beyond_data.push_back(step);
    // A refusal stops the whole list, harmless steps included, because later steps may build on
    // the results of the refused ones.
    if (!beyond_data.empty()
        && !_confirm_code_from_file(beyond_data,
                                    file_desc.isEmpty() ? QStringLiteral("The data prep text") : file_desc,
                                    QStringLiteral("If not, none of the detected steps run."))) {
        show_status_bar(QStringLiteral("The detected steps were not run"));
        return;
    }
    _run_step_list(dialog.arr_new_steps, false, false);
}

// ---------------------------------------------------------------------------
// Custom code

void WSTab::on_code()
{
    if (!_ws_ready_check())
        return;
    signals_()->on_create_script_view(this);
}

void WSTab::apply_custom_code(const QString& custom_code)
{
    StepParams params;
    // The code is stored as Base64 of its UTF-8 bytes, so line breaks, quotes and non-Latin
    // letters travel as plain ASCII: x=1 becomes eD0x. The flag set next tells the reader of the
    // step to decode it, so the two parameters belong together.
    params.set(StepParam::CODE_BLOCK, QString::fromLatin1(custom_code.toUtf8().toBase64()));
    params.set(StepParam::CODE_BLOCK_IS_ENCODED, true);
    _run_step(std::make_shared<Step>(StepType::RUN_CODE, params));
}
