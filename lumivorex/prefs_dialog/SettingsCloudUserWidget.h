#pragma once
#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/CloudRegions.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AppState;
class Ui_SettingsCloudUserWidget;

namespace lumivorexcore {
class CoreConf;
class Logger;
}

// The cloud user panel of the settings dialog's cloud page. With no cloud
// configuration stored it offers "Activate Cloud User"; otherwise it lists
// the stored configurations (the default marked "- (Default)") with a
// " (+) Create New  " row, and shows the chosen one's profile, account, user
// and keys (the access key ID shortened, the secret key hidden whole). Saving
// stores the chosen row as the default and announces the default
// configuration's region. GUI thread only.
class SettingsCloudUserWidget : public QWidget {
    Q_OBJECT
public:
    SettingsCloudUserWidget(QWidget* parent, AppState* bench_state, lumivorexcore::CloudRegionDef region,
                            std::function<void()> cloud_user_list_changed);
    ~SettingsCloudUserWidget() override;

    // Stores the current row's position as the default (-1 for the create-new
    // row or an empty chooser), then announces the region of the engine's
    // default configuration when there is one.
    void save();
    // Reads the stored configurations again and shows the matching box.
    void refresh_ui();
    lumivorexcore::CloudConfPtr _get_default_cloud_conf() const;

    lumivorexcore::Logger& logger;
    AppState* const bench_state;
    const lumivorexcore::CloudRegionDef region;
    // Called after a cloud user was added and the panel rebuilt.
    std::function<void()> cloud_user_list_changed;
    lumivorexcore::CoreConf& core_conf;
    std::unique_ptr<Ui_SettingsCloudUserWidget> ui;

private:
    void _save_current_region();
    // Runs the add-user dialog; when it was accepted, rebuilds the panel and
    // tells the page.
    void _show_add_cloud_user_dialog();
    void _prepare_ui_for_new_user();
    void _prepare_ui_for_existing_user();
    void _set_new_user_controls_visible(bool visible);
    void _set_existing_user_controls_visible(bool visible);
    void _populate_cloud_config_combobox();
    void _selected_cloud_config_changed();
    // Back to the default row (signals blocked) after a create-new pick.
    void _set_cloud_combo_default_index();
    // The current row's data: a position, -1, or none without a current row.
    std::optional<int> _get_selected_cloud_user_list_index() const;
};
