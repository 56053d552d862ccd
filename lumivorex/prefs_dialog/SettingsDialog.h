#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include "lumivorexcore/cloud/CloudRegions.h"

#include <memory>
#include <vector>

class SettingsTab;
class Ui_SettingsDialog;

// The settings dialog: the pages "Cloud", "Mlflow" and "Other" in a tab
// widget. Save asks each page in turn whether its entries may be saved and
// saves each page that agrees at once; the dialog closes only when every page
// agreed, and otherwise stays open with what the user entered. Made anew for
// every opening. GUI thread only.
class SettingsDialog : public LVXDialog {
    Q_OBJECT
public:
    SettingsDialog(QWidget* parent, AppState* bench_state, lumivorexcore::CloudRegionDef region);
    ~SettingsDialog() override;

    void accept() override;
    // A page's content changed its size: the dialog fits its contents.
    void _on_ui_changed();

    const lumivorexcore::CloudRegionDef region;
    std::unique_ptr<Ui_SettingsDialog> ui;
    // The pages in tab order (owned by the tab widget).
    std::vector<SettingsTab*> tab_list;

private:
    void _initialize_tabs();
    void _add_tab(SettingsTab* tab, const QString& tab_name);
};
