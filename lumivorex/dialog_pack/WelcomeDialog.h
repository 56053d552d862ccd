#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include <memory>

class AppConf;
class Ui_WelcomeDialog;

// A welcome box; no command opens it (the start-up hook shows nothing). Ok
// with "Do not show again" checked turns display_welcome_dialog off in the
// application configuration ("app.conf" in the per-user folder), through a
// configuration object of its own. Rejecting it writes nothing.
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
