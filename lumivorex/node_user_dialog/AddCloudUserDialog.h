#pragma once
// "Activate Cloud User": AWS credentials from a local profile or typed keys,
// checked with the cloud (or used to create a new cloud user for the
// application) and stored as the default cloud configuration. The dialog
// stays open while its worker runs and closes accepted only on success.
#include "lumivorex/common_widgets/LVXDialog.h"
#include "lumivorex/node_user_dialog/CloudUserThreads.h"

#include "lumivorexcore/cloud/CloudRegions.h"

#include <QPointer>
#include <QStringList>
#include <memory>
#include <optional>

class QLineEdit;
class Ui_AddCloudUserDialog;

class AddCloudUserDialog : public LVXDialog {
    Q_OBJECT
public:
    AddCloudUserDialog(QWidget* parent, AppState* bench_state, lumivorexcore::CloudRegionDef region);
    ~AddCloudUserDialog() override;

    const lumivorexcore::CloudRegionDef region;
    std::unique_ptr<Ui_AddCloudUserDialog> ui;
    QPointer<SaveUserInfoThread> save_user_info_thread;
    QPointer<CreateUserThread> create_user_thread;
    // The UserManager the workers use; the engine's by default.
    UserManagerFactory user_manager_factory;

    // The local AWS profile names, sorted.
    static QStringList _get_aws_local_profiles();
    bool _validate();
    // The credentials of the current mode, or none (a profile that cannot sign).
    std::optional<lumivorexcore::CloudAuth> _get_selected_cloud_auth();

    void _change_enabled_state_button_box(bool enabled);
    void _show_process_message(const QString& message);
    void _hide_process_message();

    void _on_ok();
    void _on_cancel();

private:
    void _setup_ui();
    void _initialize_ui_visibility();
    void _initialize_local_profile();
    void _set_aws_local_profile_combobox_items(const QStringList& profiles);
    void _create_event_handlers();
    void _create_new_user_checkbox_changed();
    void _i_will_enter_my_credentials_checkbox_changed();
    void _enable_mfa_check();
    void _change_visibility_access_key_controls(bool visible);
    void _change_visibility_create_new_user_controls(bool visible);
    void _change_enabled_state_local_profile(bool enabled);
    bool _is_key_mode() const;

    // Marks a field valid (no style of its own) or invalid (a red border).
    void _set_control_valid(QLineEdit* line_edit);
    void _set_control_in_valid(QLineEdit* line_edit);
    static void _set_control_valid_state(QLineEdit* line_edit, bool is_valid);

    void _start_save_user_info_thread();
    void _start_create_user_thread();
    void _user_info_save_finished();
    void _create_user_thread_finished();
    // After the user with an MFA device is saved: the code and a session
    // token (MfaSignIn), then the dialog closes accepted.
    void _sign_in_with_mfa();
    // Opens the cloud setup guide page when the user answers Yes.
    void _offer_setup_guide(const QString& text, const QString& title, const QString& details);
};
