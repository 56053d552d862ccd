#include "lumivorex/prefs_dialog/SettingsCloudTab.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/prefs_dialog/SettingsCloudUserWidget.h"
#include "lumivorex/settings_center/AppConfigCenter.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"

#include <QDesktopServices>
#include <QPushButton>
#include <QSpacerItem>
#include <QUrl>
#include <QVBoxLayout>

using namespace lumivorexcore;

SettingsCloudTab::SettingsCloudTab(QWidget* parent, AppState* bench_state_, CloudRegionDef region_,
                                   std::function<void()> on_ui_changed_)
    : SettingsTab(parent, bench_state_), region(std::move(region_))
{
    on_ui_changed = std::move(on_ui_changed_);
    _create_widgets();
    connect(help_button, &QPushButton::clicked, this, [] { _on_help(); });
}

void SettingsCloudTab::_create_widgets()
{
    main_vertical_layout = _begin_page(QStringLiteral("settings_node_console"));
    cloud_user_widget = new SettingsCloudUserWidget(this, bench_state, region, [this] { _cloud_user_list_changed(); });
    main_vertical_layout->addWidget(cloud_user_widget, 0, Qt::AlignTop);
    help_button = new QPushButton(cloud_user_widget);
    QSizePolicy button_policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button_policy.setHorizontalStretch(0);
    button_policy.setVerticalStretch(0);
    button_policy.setHeightForWidth(help_button->sizePolicy().hasHeightForWidth());
    help_button->setSizePolicy(button_policy);
    help_button->setText(QStringLiteral("View Cloud Setup Guide"));
    help_button->setObjectName(QStringLiteral("help_button"));
    main_vertical_layout->addWidget(help_button, 0, Qt::AlignTop);
    main_vertical_layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Minimum, QSizePolicy::Expanding));
    setLayout(main_vertical_layout);
}

bool SettingsCloudTab::verify() { return true; }

void SettingsCloudTab::on_save()
{
    cloud_user_widget->save();
    bench_state->settings_center->refresh_async(5);
}

void SettingsCloudTab::_on_help()
{
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(LVXDocsPageUrl::CLOUD_ACTIVATION)));
}

void SettingsCloudTab::_cloud_user_list_changed()
{
    logger.debug(QStringLiteral("Cloud user changed. refreshing..."));
    if (on_ui_changed)
        on_ui_changed();
}

CloudConfPtr SettingsCloudTab::_get_default_cloud_conf() const
{
    return bench_state->cloud_manager->cloud_conf_manager->get_default_cloud_conf();
}
