#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include <QStringList>

#include <memory>
#include <optional>

class Ui_ProfilingDialog;

// The options of an advanced data profile of one worksheet: its title and,
// optionally, a recorded step whose data the profile is compared with, with a
// title for that comparison. After an accepted run the caller reads
// ui->title_edit, compare_with_step_no (the 0-based position of the chosen
// step in step_names_to_compare_list, none without a comparison) and
// ui->comparison_title_edit.
//
// Choosing an item rewrites the comparison title: "Original data" for the
// first step, "Step k" for the k-th, empty (and disabled) for an item that is
// not a step. An item counts as a step by its text ("step..." in any case).
class ProfilingDialog : public LVXDialog {
    Q_OBJECT

public:
    ProfilingDialog(QWidget* parent, AppState* bench_state, const QString& tab_name,
                    const QStringList& step_names_to_compare_list);
    ~ProfilingDialog() override;

    std::unique_ptr<Ui_ProfilingDialog> ui;
    const QStringList step_names_to_compare_list;
    std::optional<int> compare_with_step_no;

    void _compare_to_combo_changed();
};
