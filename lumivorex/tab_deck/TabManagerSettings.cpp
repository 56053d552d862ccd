// The settings dialog, opened for the signal hub's on_settings.
#include "lumivorex/tab_deck/TabManager.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/node_console/CloudTab.h"
#include "lumivorex/prefs_dialog/SettingsDialog.h"

#include "lumivorexcore/cloud/CloudRegions.h"

using namespace lumivorexcore;

void TabManager::on_settings()
{
    // With no node console, or no region selected in it, the dialog gets the first entry of
    // region_list(), so that list must not be empty.
    const CloudRegionDefPtr chosen = single_node_console ? single_node_console->selected_cloud_region_def() : nullptr;
    const CloudRegionDef region = chosen ? *chosen : CloudRegions::region_list().first();
    SettingsDialog dialog(bench_state->main_frame, bench_state, region);
    // A dialog that is cancelled returns zero from exec() and leaves the status bar alone.
    if (dialog.exec())
        show_status_bar(QStringLiteral("Successfully saved settings"));
}
