#include "lumivorex/prefs_dialog/SettingsGeneralTab.h"

#include "lumivorex/ui/Ui_SettingsGeneralWidget.h"

#include "lumivorexcore/conf/CoreConf.h"

#include <QSpacerItem>
#include <QVBoxLayout>

using namespace lumivorexcore;

SettingsGeneralWidget::SettingsGeneralWidget(QWidget* parent, AppState* bench_state_)
    : QWidget(parent), bench_state(bench_state_), core_conf(core_conf_glbl()),
      ui(std::make_unique<Ui_SettingsGeneralWidget>())
{
    ui->setupUi(this);
    refresh_ui();
}

SettingsGeneralWidget::~SettingsGeneralWidget() = default;

void SettingsGeneralWidget::refresh_ui()
{
    ui->debug_mode_check_box->setChecked(core_conf.switch_debug_mode() == QLatin1String("DEBUG"));
}

void SettingsGeneralWidget::save() { core_conf.set_switch_debug_mode(ui->debug_mode_check_box->isChecked()); }

SettingsGeneralTab::SettingsGeneralTab(QWidget* parent, AppState* bench_state_, std::function<void()> on_ui_changed_)
    : SettingsTab(parent, bench_state_)
{
    on_ui_changed = std::move(on_ui_changed_);
    _create_widgets();
}

void SettingsGeneralTab::_create_widgets()
{
    main_vertical_layout = _begin_page(QStringLiteral("settings_general_tab"));
    settings_general_widget = new SettingsGeneralWidget(this, bench_state);
    main_vertical_layout->addWidget(settings_general_widget);
    main_vertical_layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Expanding));
    setLayout(main_vertical_layout);
}

bool SettingsGeneralTab::verify() { return true; }

void SettingsGeneralTab::on_save() { settings_general_widget->save(); }
