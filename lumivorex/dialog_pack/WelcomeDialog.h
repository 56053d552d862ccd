#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include <memory>

class AppConf;
class Ui_WelcomeDialog;

// The welcome box shown at start. Ok with "Do not show again" checked writes
// display_welcome_dialog = False to the application configuration ("app.conf"
// in the per-user folder), through a configuration object of its own, so
// later starts skip it. Rejecting it writes nothing.
class WelcomeDialog : public LVXDialog {
    Q_OBJECT

public:
    WelcomeDialog(QWidget* parent, AppState* bench_state, const QString& title = QStringLiteral("Welcome"));
    ~WelcomeDialog() override;

    std::unique_ptr<Ui_WelcomeDialog> ui;
    std::unique_ptr<AppConf> settings_file;

private:
    void _on_ok();
};
