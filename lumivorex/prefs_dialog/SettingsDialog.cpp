#include "lumivorex/prefs_dialog/SettingsDialog.h"

#include "lumivorex/prefs_dialog/SettingsCloudTab.h"
#include "lumivorex/prefs_dialog/SettingsGeneralTab.h"
#include "lumivorex/prefs_dialog/SettingsMlflowTab.h"
#include "lumivorex/ui/Ui_SettingsDialog.h"

#include "lumivorexcore/log/LogManager.h"

using namespace lumivorexcore;

SettingsDialog::SettingsDialog(QWidget* parent, AppState* bench_state_, CloudRegionDef region_)
    : LVXDialog(parent, bench_state_), region(std::move(region_)), ui(std::make_unique<Ui_SettingsDialog>())
{
    ui->setupUi(this);
    _initialize_tabs();
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::_initialize_tabs()
{
    // The form's placeholder pages go; clear() only takes them out.
    while (ui->tab_holder->count() > 0) {
        QWidget* page = ui->tab_holder->widget(0);
        ui->tab_holder->removeTab(0);
        delete page;
    }
    auto* cloud_tab = new SettingsCloudTab(this, bench_state, region, [this] { _on_ui_changed(); });
    auto* mlflow_tab = new SettingsMlflowTab(this, bench_state, [this] { _on_ui_changed(); });
    auto* general_tab = new SettingsGeneralTab(this, bench_state, [this] { _on_ui_changed(); });
    _add_tab(cloud_tab, QStringLiteral("Cloud"));
    _add_tab(mlflow_tab, QStringLiteral("Mlflow"));
    _add_tab(general_tab, QStringLiteral("Other"));
    ui->tab_holder->setCurrentIndex(0);
}

void SettingsDialog::_add_tab(SettingsTab* tab, const QString& tab_name)
{
    tab_list.push_back(tab);
    const int index = ui->tab_holder->addTab(tab, QString());
    ui->tab_holder->setTabText(index, tab_name);
}

void SettingsDialog::accept()
{
    bool all_passed = true;
    for (SettingsTab* tab : tab_list) {
        if (tab->verify())
            tab->on_save();
        else
            all_passed = false;
    }
    if (all_passed)
        QDialog::accept();
}

void SettingsDialog::_on_ui_changed()
{
    logger.debug(QStringLiteral("Adjusting size"));
    adjustSize();
}
