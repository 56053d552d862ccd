#pragma once
#include "lumivorex/prefs_dialog/SettingsTab.h"

#include <QWidget>

#include <memory>

class QVBoxLayout;
class Ui_SettingsGeneralWidget;

namespace lumivorexcore {
class CoreConf;
}

// The engine's debug mode as a check box.
class SettingsGeneralWidget : public QWidget {
    Q_OBJECT
public:
    SettingsGeneralWidget(QWidget* parent, AppState* bench_state);
    ~SettingsGeneralWidget() override;

    // Checked exactly while the engine reports "DEBUG".
    void refresh_ui();
    // Switches the debug mode to the box's state.
    void save();

    AppState* const bench_state;
    lumivorexcore::CoreConf& core_conf;
    std::unique_ptr<Ui_SettingsGeneralWidget> ui;
};

// The "Other" page.
class SettingsGeneralTab : public SettingsTab {
    Q_OBJECT
public:
    SettingsGeneralTab(QWidget* parent, AppState* bench_state, std::function<void()> on_ui_changed);

    bool verify() override;
    void on_save() override;

    QVBoxLayout* main_vertical_layout = nullptr;
    SettingsGeneralWidget* settings_general_widget = nullptr;

private:
    void _create_widgets();
};
