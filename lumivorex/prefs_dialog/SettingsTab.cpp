#include "lumivorex/prefs_dialog/SettingsTab.h"

#include "lumivorexcore/log/LogManager.h"

SettingsTab::SettingsTab(QWidget* parent, AppState* bench_state_)
    : QWidget(parent), logger(lumivorexcore::log_manager_glbl().get_logger()), bench_state(bench_state_)
{
}

bool SettingsTab::verify() { return false; }
