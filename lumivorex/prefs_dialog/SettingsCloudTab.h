#pragma once
#include "lumivorex/prefs_dialog/SettingsTab.h"

#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/CloudRegions.h"

class QPushButton;
class QVBoxLayout;
class SettingsCloudUserWidget;

// The "Cloud" page: the cloud user panel and "View Cloud Setup Guide", which
// opens the guide in the web browser. Saving stores the panel's choice, then
// asks the configuration centre for a new pass 5 s later, in the background.
class SettingsCloudTab : public SettingsTab {
    Q_OBJECT
public:
    SettingsCloudTab(QWidget* parent, AppState* bench_state, lumivorexcore::CloudRegionDef region,
                     std::function<void()> on_ui_changed);

    bool verify() override;
    void on_save() override;

    // The panel added a cloud user: the dialog fits its size to it.
    void _cloud_user_list_changed();
    lumivorexcore::CloudConfPtr _get_default_cloud_conf() const;

    const lumivorexcore::CloudRegionDef region;
    QVBoxLayout* main_vertical_layout = nullptr;
    SettingsCloudUserWidget* cloud_user_widget = nullptr;
    QPushButton* help_button = nullptr;

private:
    void _create_widgets();
    static void _on_help();
};
