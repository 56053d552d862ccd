#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"
#include "lumivorex/common_widgets/LVXThread.h"
#include "lumivorex/source_contract/ExploreTask.h"

#include "lumivorexcore/model/ModelConfParser.h"
#include "lumivorexcore/model/ModelConfig.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSizePolicy>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class Ui_PredictDialog;

// Fetches a registered model's configuration and preparation worksheet from
// the worksheet's node: one GetModelMetaRequest. The outcome stays on the
// thread (model_conf, prepare_ws_binary) for the finish handler.
class GetModelMetaThread : public LVXThread {
    Q_OBJECT

public:
    GetModelMetaThread(QObject* parent, AppState* bench_state, std::shared_ptr<lumivorexcore::WorksheetManager> wsm,
                       const std::optional<QString>& model_uri,
                       const std::optional<QString>& mlflow_tracking_uri = std::nullopt,
                       std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                       const QString& error_msg = QString());

    const std::shared_ptr<lumivorexcore::WorksheetManager> wsm;
    const std::optional<QString> model_uri;
    const std::optional<QString> mlflow_tracking_uri;
    // Written by the run; read after it has ended. The preparation worksheet
    // stays Base64 text (in UTF-8 bytes) until it is opened.
    lumivorexcore::ModelConfigPtr model_conf;
    std::optional<QByteArray> prepare_ws_binary;

protected:
    void _run() override;
};

// The model configuration the prediction dialog holds: a registered model's
// record or a model configuration file's parser (at most one is set).
struct PredictModelConf {
    lumivorexcore::ModelConfigPtr registered;
    std::shared_ptr<lumivorexcore::ModelConfParser> local;

    explicit operator bool() const { return registered || local; }
    QStringList features_list() const;
};

// The prediction dialog of a worksheet: where the model lies (the node's model
// registry, a ".conf" file on this computer, or S3), the model's details, and
// one row per model feature in which the user maps the feature to a worksheet
// column (preset by fuzzy matching of the names). It builds no step: OK
// hands the dialog to `on_dialog_ok`, which reads the dialog's state, and
// accepts it when that answers true; on false (a slip the user can mend) the
// dialog stays open as it is. Cancel only rejects.
//
// An S3 path is picked in the Explore tab: the dialog hides itself (ending
// the caller's modal run) and runs modally again when the task ends; it then
// deletes itself once that run is over, unless another task is out.
//
// GUI thread only; the registered model's metadata arrives through a
// GetModelMetaThread, parented to the dialog's parent window.
class PredictDialog : public LVXDialog {
    Q_OBJECT

public:
    using DialogOk = std::function<bool(PredictDialog&)>;

    PredictDialog(QWidget* parent, AppState* bench_state, std::shared_ptr<lumivorexcore::WorksheetManager> wsm,
                  int parent_tab_id, const QStringList& arr_all_columns, DialogOk on_dialog_ok,
                  const std::optional<QString>& mlflow_tracking_uri = std::nullopt);
    ~PredictDialog() override;

    std::unique_ptr<Ui_PredictDialog> ui;
    const std::shared_ptr<lumivorexcore::WorksheetManager> wsm;
    const int parent_tab_id;
    const QStringList arr_all_columns;
    const DialogOk on_dialog_ok;
    const std::optional<QString> mlflow_tracking_uri;

    // Folder of the last ".conf" file picked in this dialog.
    std::optional<QString> last_used_folder;
    // The whole text of the last model configuration file read.
    std::optional<QString> model_conf_data;
    PredictModelConf model_conf;
    QStringList features_list;
    QStringList features_help_list;
    // One entry per feature row; a row without help has a null help label.
    QList<QLabel*> feature_label_list;
    QList<QComboBox*> feature_combo_list;
    QList<QLabel*> feature_help_label_list;
    // The user chose the registry's web page in place of a prediction.
    bool open_mlflow_ui = false;
    // The current or last metadata job; it holds the fetched data.
    QPointer<GetModelMetaThread> get_model_meta_thread;
    QSizePolicy h_expanding_size_policy;
    QSizePolicy fixed_size_policy;

    // True while the dialog is hidden, waiting for the Explore tab's answer.
    bool awaiting_explore() const { return _awaiting_explore; }

    // OK: a label name that is already a column is kept unless the user
    // says to replace it (see _label_name_accepted).
    void _on_ok();
    void _on_cancel();

    // "<name>_predicted", or with "_2", "_3", ... the first that is not one
    // of `columns`.
    static QString free_column_name(const QString& name, const QStringList& columns);
    // Shows the model's label name in the dialog; a name that is already a
    // column is shown as its free name.
    void _set_label_name(const QString& name);
    // True for a label name that is no column, or one the user chose to
    // replace. Otherwise (the default answer) the dialog shows the free
    // name and stays open.
    bool _label_name_accepted();

    // The location chosen in the location combo box.
    bool is_mlflow_location() const;
    bool is_s3_location() const;
    void _model_location_combo_changed();

    // "...": the model search (registry), the Explore tab (S3) or a file
    // dialog (this computer).
    void _pick_model_path();
    void _explore_task_complete(const ExploreTaskPtr& explore_task, const ExploreResultPtr& explore_result);

    void _load_mlflow_model_meta();
    void _get_model_meta_finished();
    // Load: hands a registry URI to the metadata job or reads a ".conf" file.
    // Throws for an S3 location and for a file that cannot be read.
    void _load_model_details();

    void _resize_dialog();
    void _clean_model_details_widgets();
    void _display_features();
    // Throws when the model signature is not JSON.
    void _display_mlflow_model();
    // Writes the registered model's preparation worksheet to a temporary
    // ".ws" file and asks for it as a new worksheet tab. Throws when the
    // worksheet cannot be decoded or written.
    void _on_open_model_ws();
    void _display_model();
    void _fuzzy_match_features();

    // The column chosen for each feature, in feature order; an empty text
    // for a feature left without a column.
    QStringList get_selected_features() const;

private:
    bool _awaiting_explore = false;
};
