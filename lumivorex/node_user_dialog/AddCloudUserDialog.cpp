#include "lumivorex/node_user_dialog/AddCloudUserDialog.h"

#include "lumivorex/node_common/MfaSignIn.h"
#include "lumivorex/ui/Ui_AddCloudUserDialog.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"

#include "lumivorex/bench_state/AppState.h"

#include <QDesktopServices>
#include <QLineEdit>
#include <QUrl>

using namespace lumivorexcore;

AddCloudUserDialog::AddCloudUserDialog(QWidget* parent, AppState* bench_state_, CloudRegionDef region_)
    : LVXDialog(parent, bench_state_), region(std::move(region_)), ui(std::make_unique<Ui_AddCloudUserDialog>())
{
    ui->setupUi(this);
    ui->aws_secret_key_edit->setEchoMode(QLineEdit::Password);
    _setup_ui();
    _create_event_handlers();
}

AddCloudUserDialog::~AddCloudUserDialog() = default;

void AddCloudUserDialog::_setup_ui()
{
    _initialize_ui_visibility();
    _initialize_local_profile();
    resize(width() - 20, height() - 130);
}

void AddCloudUserDialog::_initialize_ui_visibility()
{
    _change_visibility_access_key_controls(false);
    _change_visibility_create_new_user_controls(false);
    _enable_mfa_check();
    _hide_process_message();
}

QStringList AddCloudUserDialog::_get_aws_local_profiles() { return CloudConfManager::list_profiles(); }

void AddCloudUserDialog::_initialize_local_profile()
{
    const QStringList profiles = _get_aws_local_profiles();
    if (!profiles.isEmpty()) {
        _set_aws_local_profile_combobox_items(profiles);
        return;
    }
    ui->aws_local_profile_label->hide();
    ui->aws_local_profile_combobox->hide();
    ui->i_will_enter_my_credentials_checkbox->hide();
    _change_visibility_access_key_controls(true);
}

void AddCloudUserDialog::_set_aws_local_profile_combobox_items(const QStringList& profiles)
{
    ui->aws_local_profile_combobox->clear();
    for (const QString& p : profiles)
        ui->aws_local_profile_combobox->addItem(p, p);
}

void AddCloudUserDialog::_create_event_handlers()
{
    connect(ui->button_box, &QDialogButtonBox::accepted, this, &AddCloudUserDialog::_on_ok);
    connect(ui->button_box, &QDialogButtonBox::rejected, this, &AddCloudUserDialog::_on_cancel);
    connect(ui->create_new_user_checkbox, &QCheckBox::stateChanged, this,
            [this] { _create_new_user_checkbox_changed(); });
    connect(ui->i_will_enter_my_credentials_checkbox, &QCheckBox::stateChanged, this,
            [this] { _i_will_enter_my_credentials_checkbox_changed(); });
    connect(ui->enable_mfa_check, &QCheckBox::stateChanged, this, [this] { _enable_mfa_check(); });
}

void AddCloudUserDialog::_create_new_user_checkbox_changed()
{
    _change_visibility_create_new_user_controls(ui->create_new_user_checkbox->isChecked());
}

void AddCloudUserDialog::_i_will_enter_my_credentials_checkbox_changed()
{
    const bool manual = ui->i_will_enter_my_credentials_checkbox->isChecked();
    _change_visibility_access_key_controls(manual);
    _change_enabled_state_local_profile(!manual);
}

void AddCloudUserDialog::_enable_mfa_check()
{
    const bool on = ui->enable_mfa_check->isChecked();
    ui->mfa_label->setVisible(on);
    ui->mfe_edit->setVisible(on);
    if (!on)
        ui->mfe_edit->setText(QString());
}

void AddCloudUserDialog::_change_visibility_access_key_controls(bool visible)
{
    ui->aws_access_key_edit->setVisible(visible);
    ui->aws_access_key_label->setVisible(visible);
    ui->aws_secret_key_edit->setVisible(visible);
    ui->aws_secret_key_label->setVisible(visible);
}

void AddCloudUserDialog::_change_visibility_create_new_user_controls(bool visible)
{
    ui->username_edit->setVisible(visible);
    ui->username_label->setVisible(visible);
    ui->email_edit->setVisible(visible);
    ui->email_label->setVisible(visible);
    ui->is_lvx_admin_check->setVisible(visible);
}

void AddCloudUserDialog::_change_enabled_state_local_profile(bool enabled)
{
    ui->aws_local_profile_combobox->setEnabled(enabled);
    ui->aws_local_profile_label->setEnabled(enabled);
}

void AddCloudUserDialog::_change_enabled_state_button_box(bool enabled) { ui->button_box->setEnabled(enabled); }

void AddCloudUserDialog::_show_process_message(const QString& message)
{
    ui->process_status_label->setText(message);
    ui->process_status_label->show();
}

void AddCloudUserDialog::_hide_process_message() { ui->process_status_label->hide(); }

bool AddCloudUserDialog::_is_key_mode() const
{
    return ui->aws_local_profile_combobox->count() == 0 || ui->i_will_enter_my_credentials_checkbox->isChecked();
}

void AddCloudUserDialog::_set_control_valid_state(QLineEdit* line_edit, bool is_valid)
{
    line_edit->setStyleSheet(is_valid ? QString() : QStringLiteral("border: 1px solid red"));
}

void AddCloudUserDialog::_set_control_valid(QLineEdit* line_edit) { _set_control_valid_state(line_edit, true); }

void AddCloudUserDialog::_set_control_in_valid(QLineEdit* line_edit) { _set_control_valid_state(line_edit, false); }

bool AddCloudUserDialog::_validate()
{
    bool result = true;
    auto test = [this, &result](QLineEdit* edit) {
        if (edit->text().isEmpty()) {
            _set_control_in_valid(edit);
            result = false;
        } else {
            _set_control_valid(edit);
        }
    };
    if (_is_key_mode()) {
        test(ui->aws_access_key_edit);
        test(ui->aws_secret_key_edit);
    }
    if (ui->create_new_user_checkbox->isChecked()) {
        test(ui->username_edit);
        test(ui->email_edit);
    }
    if (ui->enable_mfa_check->isChecked())
        test(ui->mfe_edit);
    return result;
}

std::optional<CloudAuth> AddCloudUserDialog::_get_selected_cloud_auth()
{
    if (!_is_key_mode()) {
        const CloudConfPtr conf =
            bench_state->cloud_manager->cloud_conf_manager->from_profile(ui->aws_local_profile_combobox->currentText());
        if (conf && conf->is_ready())
            return conf->cloud_auth();
        return std::nullopt;
    }
    AWSCloudAuth auth;
    auth.aws_access_key_id = ui->aws_access_key_edit->text();
    auth.aws_secret_access_key = ui->aws_secret_key_edit->text();
    return auth;
}

void AddCloudUserDialog::_on_ok()
{
    if (!_validate())
        return;
    // A profile that cannot sign requests starts no worker: say so and leave
    // the dialog usable, instead of locking its buttons for good.
    if (!_get_selected_cloud_auth()) {
        notice_box->error(QStringLiteral("The AWS profile \"%1\" has no access key and secret key.\n"
                                         "Add them to the profile or enter your AWS credentials manually.")
                              .arg(ui->aws_local_profile_combobox->currentText()),
                          QString(), QString(), true);
        return;
    }
    _change_enabled_state_button_box(false);
    if (ui->create_new_user_checkbox->isChecked()) {
        _show_process_message(QStringLiteral("Creating new user and saving your settings.."));
        _start_create_user_thread();
    } else {
        _show_process_message(QStringLiteral("Saving your settings.."));
        _start_save_user_info_thread();
    }
}

void AddCloudUserDialog::_on_cancel() { reject(); }

void AddCloudUserDialog::_start_save_user_info_thread()
{
    const std::optional<CloudAuth> auth = _get_selected_cloud_auth();
    if (!auth || save_user_info_thread)
        return;
    auto* t = new SaveUserInfoThread(this, bench_state, region, *auth, ui->mfe_edit->text(),
                                     [this] { _user_info_save_finished(); });
    if (user_manager_factory)
        t->user_manager_factory = user_manager_factory;
    save_user_info_thread = t;
    t->start();
}

void AddCloudUserDialog::_start_create_user_thread()
{
    const std::optional<CloudAuth> auth = _get_selected_cloud_auth();
    if (!auth)
        return;
    auto* t = new CreateUserThread(this, bench_state, region, *auth, ui->username_edit->text(), ui->email_edit->text(),
                                   ui->is_lvx_admin_check->isChecked(), [this] { _create_user_thread_finished(); });
    if (user_manager_factory)
        t->user_manager_factory = user_manager_factory;
    create_user_thread = t;
    t->start();
}

void AddCloudUserDialog::_offer_setup_guide(const QString& text, const QString& title, const QString& details)
{
    const auto answer = notice_box->question(text, details, title, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer && *answer == QMessageBox::Yes)
        QDesktopServices::openUrl(QUrl(QString::fromLatin1(LVXDocsPageUrl::CLOUD_ACTIVATION)));
}

void AddCloudUserDialog::_user_info_save_finished()
{
    logger.debug(QStringLiteral("User info thread finished."));
    const OPResult result = save_user_info_thread ? save_user_info_thread->op_result : OPResult();
    try {
        _hide_process_message();
        _change_enabled_state_button_box(true);
        if (result.success) {
            logger.debug(QStringLiteral("User info saved successfully."));
            const bool with_mfa = save_user_info_thread && !save_user_info_thread->mfa_device.isEmpty();
            save_user_info_thread = nullptr;
            if (with_mfa)
                _sign_in_with_mfa();
            else
                accept();
            return;
        } else if (result.error_code == OPResultErrorCode::ACCESS_DENIED) {
            _offer_setup_guide(QStringLiteral("Your AWS user does not have permission to access IAM user information. \n"
                                              "Please click details for more information\n\n"
                                              "Would you like to open a browser tab to view our setup guide page?"),
                               QStringLiteral("AWS Unauthorised Operation"), result.msg);
        } else {
            _offer_setup_guide(QStringLiteral("AWS user info could not be saved.\nPlease click details for more information.\n\n"
                                              "Would you like to open a browser tab to view our setup guide page?"),
                               QStringLiteral("AWS Error"), result.msg);
        }
    } catch (...) {
        save_user_info_thread = nullptr;
        throw;
    }
    save_user_info_thread = nullptr;
}

void AddCloudUserDialog::_sign_in_with_mfa()
{
    _change_enabled_state_button_box(false);
    _show_process_message(QStringLiteral("Signing in with your MFA device."));
    QPointer<AddCloudUserDialog> self(this);
    MfaSignIn::instance()->sign_in(this, bench_state, MfaSignIn::SIGN_IN_LINE, [self](MfaSignIn::Outcome outcome) {
        if (!self)
            return;
        self->_hide_process_message();
        self->_change_enabled_state_button_box(true);
        // The user is saved either way; without a code the cloud calls ask
        // for one when they need it.
        if (outcome == MfaSignIn::Outcome::CANCELLED)
            self->notice_box->information(
                QStringLiteral("Your cloud user was saved, but no MFA code was entered, so no cloud session was "
                               "started.\nThe workbench asks for a code when it next calls the cloud."),
                QString(), QStringLiteral("Multi-factor Authentication"));
        self->accept();
    });
}

void AddCloudUserDialog::_create_user_thread_finished()
{
    logger.debug(QStringLiteral("User create finished"));
    _change_enabled_state_button_box(true);
    _hide_process_message();
    const OPResult result = create_user_thread ? create_user_thread->op_result : OPResult();
    if (result.success) {
        accept();
        return;
    }
    notice_box->error(QStringLiteral("We couldn't create a user for you. \n Please check details"), result.msgs());
}
