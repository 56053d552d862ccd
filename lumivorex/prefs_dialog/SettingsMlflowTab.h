#pragma once
#include "lumivorex/prefs_dialog/SettingsTab.h"

#include <QWidget>

#include <memory>
#include <optional>

class QVBoxLayout;
class Ui_SettingsMlflowConfWidget;

namespace lumivorexcore {
class CoreConf;
}

// The model registry's database connection string and artifact location, as
// the engine configuration holds them. The connection string is shown with
// its passwords masked; a password left masked is saved as it was stored.
class SettingsMlflowWidget : public QWidget {
    Q_OBJECT
public:
    SettingsMlflowWidget(QWidget* parent, AppState* bench_state);
    ~SettingsMlflowWidget() override;

    // Fills the fields from the keys that hold a value.
    void refresh_ui();
    // The connection string to store: as typed, masked passwords restored.
    QString db_conn_str() const;
    // Stores the connection string, then the artifact location, as typed.
    void save();

    AppState* const bench_state;
    lumivorexcore::CoreConf& core_conf;
    std::unique_ptr<Ui_SettingsMlflowConfWidget> ui;

private:
    // The connection string read when the fields were filled.
    QString _stored_db_conn_str;
};

// The "Mlflow" page. Its entries may be saved when the connection string is
// empty or has the form of a database URL; otherwise it says so.
class SettingsMlflowTab : public SettingsTab {
    Q_OBJECT
public:
    SettingsMlflowTab(QWidget* parent, AppState* bench_state, std::function<void()> on_ui_changed);

    bool verify() override;
    void on_save() override;

    QVBoxLayout* main_vertical_layout = nullptr;
    SettingsMlflowWidget* mlflow_conf_widget = nullptr;

private:
    void _create_widgets();
};
