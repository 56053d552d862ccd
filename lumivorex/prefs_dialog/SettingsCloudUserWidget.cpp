#include "lumivorex/prefs_dialog/SettingsCloudUserWidget.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/node_user_dialog/AddCloudUserDialog.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/prefs_dialog/SecretText.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/ui/Ui_SettingsCloudUserWidget.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/log/LogManager.h"

#include <QFileInfo>
#include <QSignalBlocker>

using namespace lumivorexcore;

SettingsCloudUserWidget::SettingsCloudUserWidget(QWidget* parent, AppState* bench_state_, CloudRegionDef region_,
                                                 std::function<void()> cloud_user_list_changed_)
    : QWidget(parent), logger(log_manager_glbl().get_logger()), bench_state(bench_state_), region(std::move(region_)),
      cloud_user_list_changed(std::move(cloud_user_list_changed_)), core_conf(core_conf_glbl()),
      ui(std::make_unique<Ui_SettingsCloudUserWidget>())
{
    ui->setupUi(this);
    connect(ui->config_combobox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int) { _selected_cloud_config_changed(); });
    connect(ui->create_user_button, &QPushButton::clicked, this, [this] { _show_add_cloud_user_dialog(); });
    refresh_ui();
}

SettingsCloudUserWidget::~SettingsCloudUserWidget() = default;

void SettingsCloudUserWidget::refresh_ui()
{
    const QString list_error = core_conf.cloud_config_list_error();
    if (!list_error.isEmpty())
        MsgBox(this).error(QStringLiteral("The stored cloud users could not be read (%1), so none is listed. "
                                          "Their text stays in the engine configuration: a cloud user activated "
                                          "now starts a new list, and the old text is kept as "
                                          "config_list_unreadable.")
                               .arg(list_error),
                           QString(), QStringLiteral("Cloud Settings"), /*user_error=*/true);
    const QString secrets_error = core_conf.cloud_secrets_error();
    if (!secrets_error.isEmpty())
        MsgBox(this).error(QStringLiteral("The stored secret keys of the cloud users could not be read (%1), so the "
                                          "users are listed without them. The file stays as it is: saving a cloud "
                                          "user now keeps it aside as %2.unreadable and starts a new one.")
                               .arg(secrets_error, QFileInfo(core_conf.cloud_secret_file_path()).fileName()),
                           QString(), QStringLiteral("Cloud Settings"), /*user_error=*/true);
    if (core_conf.cloud_config_list().isEmpty())
        _prepare_ui_for_new_user();
    else
        _prepare_ui_for_existing_user();
}

void SettingsCloudUserWidget::_prepare_ui_for_new_user()
{
    _set_new_user_controls_visible(true);
    _set_existing_user_controls_visible(false);
}

void SettingsCloudUserWidget::_prepare_ui_for_existing_user()
{
    _populate_cloud_config_combobox();
    _set_new_user_controls_visible(false);
    _set_existing_user_controls_visible(true);
}

void SettingsCloudUserWidget::_set_new_user_controls_visible(bool visible)
{
    ui->new_user_group_box->setVisible(visible);
}

void SettingsCloudUserWidget::_set_existing_user_controls_visible(bool visible)
{
    ui->existing_user_group_box->setVisible(visible);
}

void SettingsCloudUserWidget::_populate_cloud_config_combobox()
{
    ui->config_combobox->clear();
    std::optional<int> default_row;
    const QList<CloudConfPtr> confs = bench_state->cloud_manager->cloud_conf_manager->get_cloud_config_list();
    for (int i = 0; i < confs.size(); ++i) {
        QString text = confs[i]->user_name() + QStringLiteral("-") + confs[i]->account_id();
        if (core_conf.cloud__default_config_index() == i) {
            text += QStringLiteral("- (Default)");
            default_row = i;
        }
        ui->config_combobox->addItem(text, i);
    }
    ui->config_combobox->addItem(QStringLiteral(" (+) Create New  "), -1);
    if (default_row && *default_row != 0)
        ui->config_combobox->setCurrentIndex(*default_row);
}

std::optional<int> SettingsCloudUserWidget::_get_selected_cloud_user_list_index() const
{
    const QVariant data = ui->config_combobox->currentData();
    if (!data.isValid())
        return std::nullopt;
    Q_ASSERT(data.type() == QVariant::Int);
    return data.toInt();
}

void SettingsCloudUserWidget::_selected_cloud_config_changed()
{
    const std::optional<int> index = _get_selected_cloud_user_list_index();
    if (!index)
        return;
    if (*index == -1) {
        _set_cloud_combo_default_index();
        _show_add_cloud_user_dialog();
        return;
    }
    const QList<QVariantMap> stored = core_conf.cloud_config_list();
    const CloudConfPtr conf =
        *index < stored.size() ? bench_state->cloud_manager->cloud_conf_manager->from_conf_dict(stored.at(*index)) : nullptr;
    ui->profile_value_label->setText(conf ? conf->profile() : QString());
    ui->account_id_value_label->setText(conf ? conf->account_id() : QString());
    ui->username_value_label->setText(conf ? conf->user_name() : QString());
    ui->access_key_value_label->setText(conf ? secret_text::mask_access_key(conf->access_key()) : QString());
    ui->secret_key_value_label->setText(conf ? secret_text::mask_secret_key(conf->secret_key()) : QString());
}

void SettingsCloudUserWidget::_set_cloud_combo_default_index()
{
    const int default_index = core_conf.cloud__default_config_index();
    if (default_index < 0)
        return;
    const QSignalBlocker blocker(ui->config_combobox);
    ui->config_combobox->setCurrentIndex(default_index);
}

void SettingsCloudUserWidget::_show_add_cloud_user_dialog()
{
    AddCloudUserDialog dialog(this, bench_state, region);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const CloudConfPtr conf = _get_default_cloud_conf();
    logger.debug(QStringLiteral("User Saved : ") + (conf ? conf->user_name() : QStringLiteral("None")));
    refresh_ui();
    if (cloud_user_list_changed)
        cloud_user_list_changed();
}

CloudConfPtr SettingsCloudUserWidget::_get_default_cloud_conf() const
{
    return bench_state->cloud_manager->cloud_conf_manager->get_default_cloud_conf();
}

void SettingsCloudUserWidget::save()
{
    core_conf.set_cloud__default_config_index(_get_selected_cloud_user_list_index().value_or(-1));
    _save_current_region();
}

void SettingsCloudUserWidget::_save_current_region()
{
    if (!_get_default_cloud_conf())
        return;
    const CloudConfPtr conf = _get_default_cloud_conf();
    if (conf)
        bench_state->signals_->on_cloud_set_current_region(std::make_shared<CloudRegionDef>(conf->cloud_region_def()));
}
