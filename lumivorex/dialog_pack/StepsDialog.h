#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include "lumivorexcore/fwd.h"

#include <QString>

#include <memory>
#include <vector>

class QListWidgetItem;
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
// hand (everything is derived again) and the derivation's errors and
// warnings shown. change_made is true from the start in this mode.
class StepsDialog : public LVXDialog {
    Q_OBJECT

public:
    StepsDialog(QWidget* parent, AppState* bench_state, lumivorexcore::StepList arr_original_steps,
                const QString& tab_name = QString(), const QString& dp_content = QString(),
                const QString& dp_error_and_warning = QString());
    ~StepsDialog() override;

    std::unique_ptr<Ui_StepsDialog> ui;
    // Row i shows step i.
    lumivorexcore::StepList arr_original_steps;
    // Rows marked as removed, ascending, each once.
    std::vector<int> arr_removed_step_id;
    lumivorexcore::StepList arr_new_steps;
    QString dp_content;
    QString dp_errors;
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
};
