#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include "lumivorexcore/model/ModelConfig.h"

#include <QString>

#include <memory>

class Ui_model_result_dialog;

// Shown when a model build has completed: how long it took, the scores of the
// full and the spreadsheet model, and check boxes for the next steps. It
// carries out none of them; it keeps the choices consistent and the caller
// reads them through `ui` after OK. GUI thread only.
class ModelResultDialog : public LVXDialog {
    Q_OBJECT

public:
    ModelResultDialog(QWidget* parent, AppState* bench_state, lumivorexcore::ModelConfigPtr model_config,
                      qint64 total_seconds);
    ~ModelResultDialog() override;

    // "<model> model build is completed in[ N hours][ N minutes][ N seconds]."
    static QString duration_sentence(const QString& model_name, qint64 total_seconds);

    std::unique_ptr<Ui_model_result_dialog> ui;
    const lumivorexcore::ModelConfigPtr model_config;
    const qint64 total_seconds;
    // What the help button explains; empty for a problem type other than
    // classification and regression.
    QString help_text;

private:
    void _on_xl_check();
    void _on_mlflow_check();
    void _on_jupyter_check();
    void _on_delete_all_check();
    void _on_xl_path_button();
    void _on_help_button();
};
