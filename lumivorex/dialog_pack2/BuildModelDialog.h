#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QString>

#include <memory>

class QToolButton;
class Ui_build_model_dialog;

// Sets up a model to be built from a worksheet: the target column, the model's
// name and description and, behind "Advanced Options", the modeling type,
// training rows, model kinds, full and spreadsheet models, the experiment name
// and GPU use. It builds and sends nothing: the model build command reads the
// widgets back through `ui` after the dialog was accepted. GUI thread only.
class BuildModelDialog : public LVXDialog {
    Q_OBJECT

public:
    // `wsm` is the worksheet's manager (only read); `tab_name` the tab's name.
    BuildModelDialog(QWidget* parent, AppState* bench_state, std::shared_ptr<lumivorexcore::WorksheetManager> wsm,
                     const QString& tab_name);
    ~BuildModelDialog() override;

    // The model name proposed for a tab and a target column: the two joined
    // by a blank, "_" read as a blank, every word capitalised, single blanks.
    static QString propose_model_name(const QString& tab_name, const QString& target);

    std::unique_ptr<Ui_build_model_dialog> ui;
    const std::shared_ptr<lumivorexcore::WorksheetManager> wsm;
    const QString tab_name;

private:
    void _on_advanced_check();
    void _on_target_combo_changed();
    void _on_model_name_edit_changed();
    void _on_help_button(QToolButton* btn_clicked);
};
