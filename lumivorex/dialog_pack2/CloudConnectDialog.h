#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include "lumivorexcore/fwd.h"

#include <QString>

#include <memory>
#include <optional>

class SamplingSettingsWidget;
class Ui_CloudConnectDialogBase;

// Shows a worksheet's cloud node and worker (information, status, worker
// status), edits a copy of its sampling settings and offers the ready cloud
// nodes between "Please select" and "Launch New". It changes nothing outside
// itself: the worksheet reads get_selected_node and
// get_selected_sampling_settings after OK. "Launch New" rejects the dialog and
// then asks for a node launch (on_create_new_node). GUI thread only.
class CloudConnectDialog : public LVXDialog {
    Q_OBJECT

public:
    // Item data of the list's first and last entries.
    static const QString PLEASE_SELECT;
    static const QString LAUNCH_NEW;

    CloudConnectDialog(QWidget* parent, AppState* bench_state, lumivorexcore::SamplingSettingsPtr sampling_settings,
                       lumivorexcore::CloudNodePtr node = nullptr, std::optional<int> worker_id = std::nullopt);
    ~CloudConnectDialog() override;

    // Shows the node's figures again (or hides the node panels when the
    // dialog has no node).
    void refresh_ui();
    // The node of the current entry, the very object of the engine's node
    // list; null for the placeholder entries.
    // Makes `choice` (a ready node of the list) the chosen entry, for a
    // worksheet that has no node of its own yet.
    void preselect_node(const lumivorexcore::CloudNodePtr& choice);
    lumivorexcore::CloudNodePtr get_selected_node() const;
    // The settings the embedded editor holds now.
    lumivorexcore::SamplingSettingsPtr get_selected_sampling_settings() const;

    std::unique_ptr<Ui_CloudConnectDialogBase> ui;
    lumivorexcore::SamplingSettingsPtr _sampling_settings;
    const lumivorexcore::CloudNodePtr node;
    const std::optional<int> worker_id;
    SamplingSettingsWidget* sampling_settings_widget = nullptr;

private:
    void _bind_worker_status();
    void _bind_node_info();
    void _populate_cloud_nodes_combo();
    void _on_ok();
    void _on_cancel();
    void _selected_cloud_node_changed();
};
