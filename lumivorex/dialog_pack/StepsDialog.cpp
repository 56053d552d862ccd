/*
 * Lists the steps of a worksheet, records which are removed, left out or edited, and rebuilds
 * arr_new_steps after such a change. A row's index is also its step's index in arr_original_steps,
 * so a removed step stays in the list, struck through, instead of being taken out. In data-prep
 * mode the steps are derived from dp_content, at construction and after an accepted edit of that
 * text; this replaces the step list, drops the removal marks and applies the check boxes again.
 * Text edits go straight into the Step objects that both lists share.
 */
#include "lumivorex/dialog_pack/StepsDialog.h"

#include "lumivorex/common_widgets/LVXHighlighter.h"
#include "lumivorex/common_widgets/LVXPythonHighlighter.h"
#include "lumivorex/dialog_pack/FlexEditDialog.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/ui/Ui_FlexEditDialog.h"
#include "lumivorex/ui/Ui_StepsDialog.h"

#include "lumivorexcore/util/NumberUtil.h"
#include "lumivorexcore/worksheet/DpCommands.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"
#include "lumivorexcore/worksheet/steps/CodeStep.h"

#include <QCheckBox>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <algorithm>

using namespace lumivorexcore;

namespace {

// A text input dialog with a multi-line plain-text editor.
void set_up_text_input(QInputDialog& input, const QString& title, const QString& label, const QString& text,
                       const QSize& size)
{
    input.setWindowTitle(title);
    input.setInputMode(QInputDialog::TextInput);
    input.setLabelText(label);
    input.setTextValue(text);
    input.resize(size);
    input.setOption(QInputDialog::UsePlainTextEditForTextInput);
}

} // namespace

StepsDialog::StepsDialog(QWidget* parent, AppState* bench_state, StepList arr_original_steps_,
                         const QString& tab_name, const QString& dp_content_, const QString& dp_error_and_warning,
                         std::vector<xl_prep::SpreadChange> spread_changes_)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_StepsDialog>()),
      spread_changes(std::move(spread_changes_)), _import_warnings(dp_error_and_warning.trimmed())
{
    ui->setupUi(this);
    arr_original_steps = std::move(arr_original_steps_);
    // Copies the list, not the steps: both lists point to the same Step objects, so a text edit
    // shows in both.
    arr_new_steps = arr_original_steps;
    dp_content = dp_content_;
    // A starting value: in data-prep mode _update_steps_from_dp builds it anew from
    // _import_warnings and the latest errors, which is why the warnings are kept separately.
    dp_errors = dp_error_and_warning;
    change_font_size(ui->stepsListWidget, 2, std::nullopt, std::nullopt, QStringLiteral("Courier New"));
    connect(ui->removeStep, &QPushButton::clicked, this, &StepsDialog::_on_remove_step);
    ui->showDPErrorsPushButton->hide();
    if (dp_content.isEmpty()) {
        connect(ui->removeAllSteps, &QPushButton::clicked, this, &StepsDialog::_on_remove_all_steps);
        ui->editDPPushButton->hide();
        _display_steps();
    } else {
        setWindowTitle(QStringLiteral("Detected Data Prep steps for %1").arg(tab_name));
        connect(ui->editDPPushButton, &QPushButton::clicked, this, &StepsDialog::_on_edit_dp);
        ui->removeAllSteps->hide();
        connect(ui->showDPErrorsPushButton, &QPushButton::clicked, this, &StepsDialog::_on_show_dp_errors);
        dp_errors_view = new QPlainTextEdit(this);
        dp_errors_view->setObjectName(QStringLiteral("dp_errors_view"));
        dp_errors_view->setReadOnly(true);
        dp_errors_view->setMaximumHeight(110);
        ui->verticalLayout->insertWidget(1, dp_errors_view);
        // The check boxes must exist before the steps are derived, because _update_steps_from_dp
        // ends up in _apply_spread_choices, which reads the boxes and their step texts.
        _add_spread_checks();
        _update_steps_from_dp();
    }
    connect(ui->viewEditStepPushButton, &QPushButton::clicked, this, &StepsDialog::_on_view_edit);
    // Connected after the first filling of the list, so selected_step_id is still unset here and
    // is set by hand below.
    connect(ui->stepsListWidget, &QListWidget::currentItemChanged, this,
            &StepsDialog::_on_steps_list_current_item_changed);
    ui->stepsListWidget->clearSelection();
    // The last step: 2 for three steps, -1 for an empty list.
    selected_step_id = int(arr_original_steps.size()) - 1;
    ui->stepsListWidget->setCurrentRow(selected_step_id, QItemSelectionModel::Select);
    // Called directly because the last row is already current from _display_steps; selecting it
    // again changes no current item and so does not run the handler that would do this.
    _enable_disable_edit_button();
}

StepsDialog::~StepsDialog() = default;

// Gives "1) name" for step 0; step_id must be a valid index. The leading number is read back by
// _on_steps_list_current_item_changed, so the two must change together. The name is filled in
// last, so a "%1" inside it is not taken for a place marker.
QString StepsDialog::_get_step_text(int step_id) const
{
    return QStringLiteral("%1) %2").arg(step_id + 1).arg(arr_original_steps[std::size_t(step_id)]->get_friendly_name());
}

void StepsDialog::_display_steps()
{
    ui->stepsListWidget->clear();
    QListWidgetItem* last = nullptr;
    for (int i = 0; i < int(arr_original_steps.size()); ++i) {
        last = new QListWidgetItem(_get_step_text(i));
        ui->stepsListWidget->addItem(last);
    }
    if (last)
        ui->stepsListWidget->setCurrentItem(last);
}

void StepsDialog::_on_steps_list_current_item_changed(QListWidgetItem* current, QListWidgetItem*)
{
    // Without a current item the previous selected_step_id stays, so its users check the range
    // themselves.
    if (!current)
        return;
    const QString text = current->text();
    // Takes the number before the first ")": "12) name" gives 11. A ")" later in the name, or in
    // the "left out" suffix, does not matter.
    selected_step_id = text.left(text.indexOf(QLatin1Char(')'))).toInt() - 1;
    _enable_disable_edit_button();
}

void StepsDialog::_enable_disable_edit_button()
{
    if (selected_step_id < 0 || selected_step_id >= int(arr_original_steps.size()))
        return;
    const StepType kind = arr_original_steps[std::size_t(selected_step_id)]->step_type;
    ui->viewEditStepPushButton->setEnabled(kind == StepType::RUN_FILTER || kind == StepType::RUN_FORMULA
                                           || kind == StepType::RUN_CODE);
}

// Strikes the row out and records its step id; it does not touch arr_new_steps, so callers run
// _update_new_steps afterwards.
void StepsDialog::_mark_removed(QListWidgetItem* item, int step_id)
{
    QFont font = item->font();
    font.setStrikeOut(true);
    item->setFont(font);
    item->setForeground(QColor(QStringLiteral("red")));
    item->setSelected(false);
    // Removing the same row twice records it once. Sorting after the insert keeps the ids
    // ascending: removing 4 and then 1 gives 1, 4.
    if (std::find(arr_removed_step_id.begin(), arr_removed_step_id.end(), step_id) == arr_removed_step_id.end()) {
        arr_removed_step_id.push_back(step_id);
        std::sort(arr_removed_step_id.begin(), arr_removed_step_id.end());
    }
}

void StepsDialog::_on_remove_step()
{
    const QList<QListWidgetItem*> selected = ui->stepsListWidget->selectedItems();
    if (selected.isEmpty()) {
        notice_box->error(QStringLiteral("Please select a step to remove."), QString(), QString(), true);
        return;
    }
    const int row = ui->stepsListWidget->currentRow();
    // _update_new_steps keeps a leading load step in any case; refusing here avoids a struck-out
    // row for a step that is kept.
    if (row == 0 && !arr_original_steps.empty() && is_load_step(arr_original_steps.front()->step_type)) {
        notice_box->error(QStringLiteral("Cannot remove data loading step."), QString(), QString(), true);
        return;
    }
    if (row < 0)
        return;
    _mark_removed(selected.front(), row);
    // Moves on to the following row, whose change handler updates selected_step_id, so repeated
    // clicks work down the list: after removing row 2, row 3 is selected.
    if (selected_step_id < int(arr_original_steps.size()))
        ui->stepsListWidget->setCurrentRow(selected_step_id + 1, QItemSelectionModel::Select);
    change_made = true;
    _update_new_steps();
}

// Rebuilds the result from arr_original_steps and the two id lists, so the original order holds
// and repeated calls do no harm. With a load step at 0, steps 1 to 4, step 2 removed and step 4
// left out, the result is steps 0, 1 and 3.
void StepsDialog::_update_new_steps()
{
    arr_new_steps.clear();
    std::size_t start = 0;
    // A leading load step is added without looking at the id lists.
    if (!arr_original_steps.empty() && is_load_step(arr_original_steps.front()->step_type)) {
        arr_new_steps.push_back(arr_original_steps.front());
        start = 1;
    }
    auto listed = [](const std::vector<int>& ids, std::size_t i) {
        return std::find(ids.begin(), ids.end(), int(i)) != ids.end();
    };
    for (std::size_t i = start; i < arr_original_steps.size(); ++i)
        if (!listed(arr_removed_step_id, i) && !listed(arr_left_out_step_id, i))
            arr_new_steps.push_back(arr_original_steps[i]);
}

// Makes one unchecked box per spread change and notes the command text of its step. spread_checks
// and _spread_texts are filled in step, so index c means the same change in both.
void StepsDialog::_add_spread_checks()
{
    int at = 2; // below the list and the warnings
    for (const xl_prep::SpreadChange& change : spread_changes) {
        // A change without a step still gets an entry, which keeps the two lists aligned.
        _spread_texts << (change.step ? DpCommands::to_text({change.step}).trimmed() : QString());
        // The markers are filled by one arg() call, so a "%2" inside a cell value stays as it is;
        // chained calls would replace it.
        auto* check = new QCheckBox(
            QStringLiteral("Also change %1 to %2 where you did not edit column '%3': %4 other row(s) of the "
                           "workbook hold %1")
                .arg(change.old_text, change.new_text, change.column,
                     NumberUtil::count_text(change.other_rows)),
            this);
        check->setObjectName(QStringLiteral("spread_check_%1").arg(spread_checks.size()));
        check->setToolTip(QStringLiteral("Unchecked, this value change is left out; the %1 row(s) you changed "
                                         "to %2 keep their old value too.")
                              .arg(NumberUtil::count_text(change.edited_rows),
                                   change.new_text));
        ui->verticalLayout->insertWidget(at++, check);
        connect(check, &QCheckBox::toggled, this, [this] { _apply_spread_choices(); });
        spread_checks.push_back(check);
    }
}

// Finds the steps of unchecked changes by comparing command texts, since the steps derived from
// dp_content are not the objects stored in spread_changes. A hand edit that alters a step's
// command text ends the match, and the step is then kept whatever its box says.
void StepsDialog::_apply_spread_choices()
{
    arr_left_out_step_id.clear();
    for (int i = 0; i < int(arr_original_steps.size()); ++i) {
        const QString text = DpCommands::to_text({arr_original_steps[std::size_t(i)]}).trimmed();
        bool left_out = false;
        // One unchecked change with this text is enough: if two changes have the same text, both
        // boxes must be checked to keep the step.
        for (int c = 0; c < _spread_texts.size() && !left_out; ++c)
            left_out = !spread_checks[std::size_t(c)]->isChecked() && text == _spread_texts[c];
        QListWidgetItem* item = ui->stepsListWidget->item(i);
        if (left_out)
            arr_left_out_step_id.push_back(i);
        // The id is already recorded, so a missing row loses its styling but not the effect on
        // arr_new_steps.
        if (!item)
            continue;
        QFont font = item->font();
        font.setItalic(left_out);
        item->setFont(font);
        // Built from the step again rather than from the current row text, so checking the box
        // takes the suffix away and repeated calls do not add it twice.
        item->setText(_get_step_text(i) + (left_out ? QStringLiteral("   (left out: see below)") : QString()));
        // Removed rows keep their red; for the others an empty QVariant brings back the default
        // colour.
        if (std::find(arr_removed_step_id.begin(), arr_removed_step_id.end(), i) == arr_removed_step_id.end())
            item->setData(Qt::ForegroundRole, left_out ? QVariant(QColor(Qt::gray)) : QVariant());
    }
    _update_new_steps();
}

// Reads the text of the selected step, shows it in a modal editor and writes it back if it was
// accepted and differs.
void StepsDialog::_on_view_edit()
{
    // Needed although the button exists: _enable_disable_edit_button leaves it as it was when the
    // id is out of range, for instance after an edit of dp_content that yields no steps.
    if (selected_step_id < 0 || selected_step_id >= int(arr_original_steps.size()))
        return;
    const StepPtr step = arr_original_steps[std::size_t(selected_step_id)];
    const StepType kind = step->step_type;
    if (kind != StepType::RUN_FILTER && kind != StepType::RUN_FORMULA && kind != StepType::RUN_CODE)
        return;

    // The text to edit; a step without it fails here, before anything is shown.
    QString statement;
    StepParam key = StepParam::FILTER_EXPRESSION;
    if (kind == StepType::RUN_FILTER) {
        statement = step->step_params.at(key).to_text();
    } else if (kind == StepType::RUN_FORMULA) {
        key = StepParam::FORMULA_EXPRESSION;
        statement = step->step_params.at(key).to_text();
    } else {
        key = StepParam::CODE_BLOCK;
        // The result is not used; the call gives code steps the same presence check that the other
        // branches get from at().
        step->step_params.at(key);
        statement = code_step_code(*step);
    }

    FlexEditDialog editor(this, bench_state);
    editor.resize(600, 400);
    editor.ui->firstPushButton->hide();
    editor.ui->secondPushButton->hide();
    QTextDocument* document = editor.ui->mainPlainTextEdit->document();
    if (kind == StepType::RUN_FILTER) {
        editor.setWindowTitle(QStringLiteral("Edit Filter Step"));
        new LVXHighlighter(document, false);
        editor.ui->mainPlainTextEdit->setPlainText(statement);
    } else if (kind == StepType::RUN_FORMULA) {
        editor.setWindowTitle(QStringLiteral("Edit Formula Step"));
        new LVXHighlighter(document, true);
        editor.ui->mainPlainTextEdit->setPlainText(statement);
        // Emptied first, so the codes of a formula opened earlier do not show up here. It is a
        // member because _on_display_udf_code reads it while the editor is open.
        udf_codes.clear();
        if (step->step_params.contains(StepParam::UDF_DEF_CODE_LIST)) {
            for (const QString& code : step->step_params.value(StepParam::UDF_DEF_CODE_LIST).to_text_list())
                udf_codes += code + QStringLiteral("\n\n");
            editor.ui->firstPushButton->setText(QStringLiteral("View UDF code"));
            editor.ui->firstPushButton->show();
            // The button belongs to this one editor, so the connection ends with it and reopening
            // the step does not stack up handlers.
            connect(editor.ui->firstPushButton, &QPushButton::clicked, this, &StepsDialog::_on_display_udf_code);
        }
    } else {
        editor.setWindowTitle(QStringLiteral("Edit Code Step"));
        new LVXPythonHighlighter(document);
        editor.ui->mainPlainTextEdit->setPlainText(statement);
        editor.ui->mainPlainTextEdit->setWordWrapMode(QTextOption::NoWrap);
    }
    if (editor.exec() != QDialog::Accepted)
        return;
    const QString updated_statement = editor.ui->mainPlainTextEdit->toPlainText();
    // Compared in readable form, before any encoding, so an unchanged text leaves change_made and
    // the row alone. A changed x=1 is stored below as eD0x if the step is flagged as encoded,
    // otherwise as x=1.
    if (updated_statement == statement)
        return;
    // Code steps come in two forms: Base64 from the code tab and plain text
    // from the engine (steps read from a .dp file). Taking every CODE_BLOCK as
    // Base64 would refuse or garble the plain ones, so the flag is read
    // (code_step_code above) and the edit is stored in the step's own form.
    if (kind == StepType::RUN_CODE && step->step_params.value(StepParam::CODE_BLOCK_IS_ENCODED).to_bool())
        step->step_params.set(key, QString::fromLatin1(updated_statement.toUtf8().toBase64()));
    else
        step->step_params.set(key, updated_statement);

    QListWidgetItem* item = ui->stepsListWidget->item(selected_step_id);
    item->setText(_get_step_text(selected_step_id));
    item->setForeground(QColor(QStringLiteral("green")));
    item->setSelected(false);
    change_made = true;
    _update_new_steps();
}

// Opens on top of the formula editor, whose exec() is still running, and shows what _on_view_edit
// collected.
void StepsDialog::_on_display_udf_code()
{
    FlexEditDialog view(this, bench_state);
    view.resize(600, 400);
    view.setWindowTitle(QStringLiteral("User Defined Function (UDF) code"));
    view.ui->firstPushButton->hide();
    view.ui->secondPushButton->hide();
    view.ui->mainPlainTextEdit->setPlainText(udf_codes);
    new LVXPythonHighlighter(view.ui->mainPlainTextEdit->document(), true);
    view.ui->mainPlainTextEdit->setReadOnly(true);
    view.ui->mainPlainTextEdit->setWordWrapMode(QTextOption::NoWrap);
    view.ui->buttonBox->setStandardButtons(QDialogButtonBox::Close);
    view.exec();
}

// Replaces the rows with fresh ones and marks them removed, except a leading load step. A load
// step and three others give the removed ids 1, 2, 3 and a result of just the load step; without a
// load step the result is empty.
void StepsDialog::_on_remove_all_steps()
{
    ui->stepsListWidget->clear();
    arr_removed_step_id.clear();
    for (int i = 0; i < int(arr_original_steps.size()); ++i) {
        auto* item = new QListWidgetItem(_get_step_text(i));
        ui->stepsListWidget->addItem(item);
        if (i == 0 && is_load_step(arr_original_steps.front()->step_type))
            continue;
        _mark_removed(item, i);
    }
    change_made = true;
    _update_new_steps();
}

void StepsDialog::_on_edit_dp()
{
    QInputDialog input(this);
    set_up_text_input(input, QStringLiteral("Excel Data Prep"),
                      QStringLiteral("You can manually edit Data Prep (.dp) commands that has been detected:"),
                      dp_content, QSize(600, 500));
    bool ok = false;
    const QString text = InputDialogs::exec_text(input, &ok);
    if (!ok)
        return;
    // An accepted text is derived again even if it is unchanged, which discards removals and edits
    // made in the list.
    dp_content = text;
    _update_steps_from_dp();
}

// Derives the steps from dp_content and resets what depended on the old ones. The order matters:
// ids are cleared and rows rebuilt before the check boxes are applied, which styles those rows and
// makes the final arr_new_steps.
void StepsDialog::_update_steps_from_dp()
{
    auto [steps, errors] = WorksheetManager::process_dp_commands(dp_content);
    arr_original_steps = std::move(steps);
    QStringList all;
    // Warnings come before errors and empty parts are skipped, so no blank line appears when one
    // of them is missing.
    for (const QString& part : {_import_warnings, errors.trimmed()})
        if (!part.isEmpty())
            all << part;
    dp_errors = all.join(QLatin1Char('\n'));
    arr_new_steps = arr_original_steps;
    // The ids are positions in the replaced list and would hit unrelated steps in the new one.
    arr_removed_step_id.clear();
    change_made = true;
    _display_steps();
    _apply_spread_choices();
    ui->showDPErrorsPushButton->setVisible(!dp_errors.isEmpty());
    if (dp_errors_view) {
        dp_errors_view->setPlainText(dp_errors);
        dp_errors_view->setVisible(!dp_errors.isEmpty());
    }
}

void StepsDialog::_on_show_dp_errors()
{
    QInputDialog input(this);
    set_up_text_input(input, QStringLiteral("Excel Data Prep Errors"),
                      QStringLiteral("Following errors happened while processing changes:"), dp_errors,
                      QSize(500, 300));
    input.setCancelButtonText(QString());
    // The returned text is dropped, so typing in the box changes nothing in dp_errors.
    InputDialogs::exec_text(input);
}
