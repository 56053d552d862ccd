#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include "lumivorexcore/fwd.h"
#include "lumivorexcore/worksheet/XlPrep.h"

#include <QString>

#include <memory>
#include <vector>

class QCheckBox;
class QListWidgetItem;
class QPlainTextEdit;
class Ui_StepsDialog;

// The steps of a worksheet, one row "N) name" each, for review: the user
// marks steps as removed (a leading load step stays), edits the text of a
// filter, formula or custom-code step and views a formula's UDF code
// read-only. The dialog runs nothing; after an accepted run the caller reads
// change_made and arr_new_steps (the kept steps, the same Step objects).
//
// An edit is written into the Step object at once, so a caller that must
// not see edits of a cancelled dialog hands in copies.
//
// Data-prep mode (a non-empty dp_content): the steps shown are the ones the
// engine derives from the data-preparation text; the text can be edited by
// hand (everything is derived again). The warnings the caller hands in
// (those of the import the text came from) and the errors of the text's
// derivation are shown in the dialog, both, before OK. A value change that
// reaches rows the user did not edit (`spread_changes`) gets a check box,
// unchecked: its step is left out of arr_new_steps unless the box is
// checked. change_made is true from the start in this mode.
class StepsDialog : public LVXDialog {
    Q_OBJECT

public:
    StepsDialog(QWidget* parent, AppState* bench_state, lumivorexcore::StepList arr_original_steps,
                const QString& tab_name = QString(), const QString& dp_content = QString(),
                const QString& dp_error_and_warning = QString(),
                std::vector<lumivorexcore::xl_prep::SpreadChange> spread_changes = {});
    ~StepsDialog() override;

    std::unique_ptr<Ui_StepsDialog> ui;
    // Row i shows step i.
    lumivorexcore::StepList arr_original_steps;
    // Rows marked as removed, ascending, each once.
    std::vector<int> arr_removed_step_id;
    lumivorexcore::StepList arr_new_steps;
    QString dp_content;
    // The import's warnings, then the errors of deriving steps from
    // dp_content, one per line.
    QString dp_errors;
    // Shows dp_errors in the dialog (hidden when there are none).
    QPlainTextEdit* dp_errors_view = nullptr;
    std::vector<lumivorexcore::xl_prep::SpreadChange> spread_changes;
    // One per spread change: checked keeps its step.
    std::vector<QCheckBox*> spread_checks;
    // Rows whose step is left out by an unchecked spread change, ascending.
    std::vector<int> arr_left_out_step_id;
    // The row "Edit Step" acts on; -1 for none.
    int selected_step_id = -1;
    bool change_made = false;
    // The UDF code of the formula step last opened for editing, each
    // followed by an empty line.
    QString udf_codes;

    // Shows udf_codes read-only.
    void _on_display_udf_code();

private:
    QString _get_step_text(int step_id) const;
    void _display_steps();
    void _on_steps_list_current_item_changed(QListWidgetItem* current, QListWidgetItem* previous);
    void _enable_disable_edit_button();
    void _on_remove_step();
    void _mark_removed(QListWidgetItem* item, int step_id);
    void _update_new_steps();
    void _on_view_edit();
    void _on_remove_all_steps();
    void _on_edit_dp();
    void _update_steps_from_dp();
    void _on_show_dp_errors();
    void _add_spread_checks();
    // Marks the rows of the spread changes not kept and updates arr_new_steps.
    void _apply_spread_choices();

    QString _import_warnings;
    // DpCommands text of each spread change's step, to find it among the
    // steps derived from dp_content.
    QStringList _spread_texts;
};
