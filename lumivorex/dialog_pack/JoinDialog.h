#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include "lumivorexcore/fwd.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

class Ui_join_dialog;

// Gathers the input of a join of the current (left) worksheet with another open
// worksheet: the left key column, the right worksheet and its key column, and
// behind "Show Advanced Options" the technique, the overlap suffix and the
// summary-column flag. The caller reads the form's widgets after an accepted
// run (item data of the three combos: column or tab name, or none for
// "Please Select").
//
// The right key columns offered are those of the frame the join reads: the
// right worksheet's current frame for a left worksheet read in the workbench,
// its data before its changes for one on a cloud node (which reads the right
// side from its source or last export). A chosen right worksheet that has no
// data is refused on OK with a message, so the join never starts against a
// right side that cannot be found.
class JoinDialog : public LVXDialog {
    Q_OBJECT

public:
    using WorksheetManagerList = std::vector<std::shared_ptr<lumivorexcore::WorksheetManager>>;

    JoinDialog(QWidget* parent, AppState* bench_state, const QString& tab_name,
               const WorksheetManagerList& wsm_list,
               const std::optional<QString>& selected_col_name = std::nullopt);
    ~JoinDialog() override;

    // Refuses a chosen right worksheet without data; otherwise accepts.
    void accept() override;

    std::unique_ptr<Ui_join_dialog> ui;
    WorksheetManagerList wsm_list;
    QString tab_name;
    bool left_wsm_is_on_node = false;

private:
    void _show_hide_advanced_options();
    void _left_column_changed();
    void _right_worksheet_changed();
    // The right worksheet's column labels as the join will read them; empty
    // when it has no data. `warn` logs a missing original frame.
    QStringList _right_column_labels(const lumivorexcore::WorksheetManager& wsm, bool warn) const;
};
