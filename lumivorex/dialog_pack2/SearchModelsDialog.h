#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"
#include "lumivorex/common_widgets/LVXThread.h"

#include "lumivorexcore/model/ModelRequests.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class Ui_search_models_dialog;

// Searches the node's model registry through the worksheet's node worker:
// one SearchModelsRequest; a successful answer's results stay in
// model_search_results.
class SearchModelsThread : public LVXThread {
    Q_OBJECT

public:
    SearchModelsThread(QObject* parent, AppState* bench_state, std::shared_ptr<lumivorexcore::WorksheetManager> wsm,
                       const std::optional<QString>& mlflow_tracking_uri = std::nullopt,
                       const std::optional<QString>& filter_string_b64 = std::nullopt, int max_results = 100,
                       std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                       const QString& error_msg = QString());

    const std::shared_ptr<lumivorexcore::WorksheetManager> wsm;
    const std::optional<QString> mlflow_tracking_uri;
    const std::optional<QString> filter_string_b64;
    const int max_results;
    // Written by the run; read after it has ended.
    std::optional<lumivorexcore::ModelSearchResults> model_search_results;

protected:
    void _run() override;
};

// Finds a registered model by name and the version to use (production,
// staging or latest), or leaves for the registry's own web pages. The caller
// reads open_mlflow_ui, selected_model and ui->v_to_use_combo after an
// accepted run. GUI thread only; the search runs in a SearchModelsThread.
class SearchModelsDialog : public LVXDialog {
    Q_OBJECT

public:
    SearchModelsDialog(QWidget* parent, AppState* bench_state, std::shared_ptr<lumivorexcore::WorksheetManager> wsm,
                       const std::optional<QString>& mlflow_tracking_uri = std::nullopt);
    ~SearchModelsDialog() override;

    // A version's cell text: " <version>  ", then "(<Mon dd yyyy HH:mm>) "
    // when the time stamp (its first ten decimal digits are the seconds, so
    // seconds, milliseconds and microseconds all read) lies between 2015 and
    // now; empty without a version.
    QString _get_version_str(const std::optional<qint64>& version = std::nullopt,
                             const std::optional<qint64>& version_timestamp = std::nullopt) const;

    std::unique_ptr<Ui_search_models_dialog> ui;
    const std::shared_ptr<lumivorexcore::WorksheetManager> wsm;
    const std::optional<QString> mlflow_tracking_uri;
    QPointer<SearchModelsThread> search_models_thread;
    std::optional<std::vector<lumivorexcore::ModelSearchResult>> model_search_result_list;
    std::optional<QString> selected_model;
    bool open_mlflow_ui = false;

    void _reset_dialog();
    void _on_search();
    void _on_open_mlflow_ui_button();
    void _on_open_mlflow_ui_help();
    // The finish of `job`; only the current search is shown.
    void _search_finished(SearchModelsThread* job);
    void _on_result_tree_changed();
};
