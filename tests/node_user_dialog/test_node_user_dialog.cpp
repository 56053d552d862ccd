// The cloud user dialog driven offscreen against the fake cloud: the
// credential-source modes, validation, the credential check and the user
// creation with what they store, and the failures that must leave the dialog
// usable.
#include "FakeAws.h"
#include "FakeMainWin.h"

#include "lumivorex/node_user_dialog/AddCloudUserDialog.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/ui/Ui_AddCloudUserDialog.h"

#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/UserManager.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/log/LogManager.h"

#include <QDir>
#include <QJsonArray>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace lumivorexcore;

namespace {

// Drives AddCloudUserDialog through its widgets and judges it by three things: the notices and
// prompts recorded by NoticeSeam, the dialog's own result and widgets, and the default cloud
// configuration read back from the bench state. One FakeAws serves the whole run and nothing
// resets its users between cases, so cases that create users pick different names. Profile files
// must be written before the dialog is built, and answers must be queued in the seam before OK is
// pressed, because prompts come up while the press is being worked on. After that, a case waits
// until the buttons are enabled again or the dialog is accepted.
const QString kAdminKey = QStringLiteral("AKIAADMIN0000000");
// Real secret keys may contain '+' and '/', so both test secrets carry them through the input
// field and the request signature, and this one also through a credentials file.
const QString kAdminSecret = QStringLiteral("admin+secret/0123456789abcdefghij");
// Admin's record in fake_state has no device or code, so the case that stores this device answers
// the prompt with an arbitrary 123456 and still expects a session token.
const QString kMfa = QStringLiteral("arn:aws:iam::123456789012:mfa/admin");
// A user whose device the cloud checks: only its code gives a session token.
const QString kMiaKey = QStringLiteral("AKIAMIA000000000");
const QString kMiaSecret = QStringLiteral("mia+secret/0123456789abcdefghij");
const QString kMiaMfa = QStringLiteral("arn:aws:iam::123456789012:mfa/mia");
// Also searched for in the captured log, so it should stay a text that no ordinary log line
// contains by chance.
const QString kMiaCode = QStringLiteral("246810");

// The starting state of the fake cloud. Admin has the admin flag and no device; mia has a device
// with exactly one accepted code and no admin flag. The account id is the one inside both MFA ARNs
// and the one the cases expect in the stored configuration.
QJsonObject fake_state()
{
    return QJsonObject{{"account_id", "123456789012"},
                       {"users", QJsonArray{QJsonObject{{"name", "admin"},
                                                        {"access_key", kAdminKey},
                                                        {"secret_key", kAdminSecret},
                                                        {"admin", true}},
                                            QJsonObject{{"name", "mia"},
                                                        {"access_key", kMiaKey},
                                                        {"secret_key", kMiaSecret},
                                                        {"mfa_serial", kMiaMfa},
                                                        {"mfa_code", kMiaCode}}}}};
}

// Creates the parent folder first, since QFile does not make missing directories. Truncate drops
// whatever an earlier write left at the path.
void write_text(const QString& path, const QString& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text.toUtf8());
}

// The lookup result is dereferenced unchecked, so the name has to be one that CloudRegions knows.
// The same name is expected back from cloud_region_name().
CloudRegionDef region() { return *CloudRegions::find_by_name(QStringLiteral("eu-west-1")); }

// Presses OK and waits until the dialog's worker has finished (the buttons
// are enabled again) or the dialog closed.
void press_ok(AddCloudUserDialog& dlg)
{
    // The QTRY macro keeps the event loop running, which lets the worker's result reach the
    // dialog. On a timeout it returns from this helper only, not from the calling case, so callers
    // check dlg.result() themselves.
    dlg.ui->button_box->button(QDialogButtonBox::Ok)->click();
    QTRY_VERIFY_WITH_TIMEOUT(dlg.ui->button_box->isEnabled() || dlg.result() == QDialog::Accepted, 60000);
}

} // namespace

// QtTest runs initTestCase and cleanupTestCase once around all cases, and init before each case
// and each data row. A slot ending in _data supplies the rows for the slot of the same name.
class TestNodeUserDialog : public QObject {
    Q_OBJECT
    std::unique_ptr<FakeAws> fake;

private slots:
    void initTestCase()
    {
        // If the fake does not start, this check fails and QtTest runs none of the cases.
        fake = std::make_unique<FakeAws>(fake_state());
        QVERIFY2(fake->started(), qPrintable(fake->error()));
    }
    void cleanupTestCase() { fake.reset(); }
    // Clears what one case could leave to the next: the profile files, the stored configurations,
    // the default index and the security tokens. With the list empty no index is valid, hence -1.
    // The tokens are cleared through the class, not through a fixture's manager, so a new
    // BenchFixture alone is not relied on to drop them.
    void init()
    {
        QDir(fake->home() + QStringLiteral("/.aws")).removeRecursively();
        core_conf_glbl().set_cloud_config_list({});
        core_conf_glbl().set_cloud__default_config_index(-1);
        CloudConfManager::clear_security_tokens();
    }

    void without_profiles_the_key_fields_show()
    {
        BenchFixture f;
        AddCloudUserDialog dlg(nullptr, f.state.get(), region());
        // isVisible() is false for every child of a window that is not shown, so without this call
        // the positive checks would fail and the negative ones would prove nothing.
        dlg.show();
        QVERIFY(dlg.ui->aws_access_key_edit->isVisible());
        QVERIFY(!dlg.ui->aws_local_profile_combobox->isVisible());
        QVERIFY(!dlg.ui->i_will_enter_my_credentials_checkbox->isVisible());
        QVERIFY(!dlg.ui->username_edit->isVisible());
        QVERIFY(!dlg.ui->mfe_edit->isVisible());
        QVERIFY(!dlg.ui->process_status_label->isVisible());
        QCOMPARE(dlg.ui->aws_secret_key_edit->echoMode(), QLineEdit::Password);
        // Ticking the box reveals the user fields at once, and the admin option is already ticked
        // by default.
        dlg.ui->create_new_user_checkbox->setChecked(true);
        QVERIFY(dlg.ui->username_edit->isVisible());
        QVERIFY(dlg.ui->is_lvx_admin_check->isChecked());
        // Switching MFA off clears the device field, so a device typed earlier does not linger out
        // of sight.
        dlg.ui->enable_mfa_check->setChecked(true);
        dlg.ui->mfe_edit->setText(QStringLiteral("arn:x"));
        dlg.ui->enable_mfa_check->setChecked(false);
        QVERIFY(dlg.ui->mfe_edit->text().isEmpty());
    }

    void validation_marks_every_missing_field()
    {
        BenchFixture f;
        NoticeSeam seam;
        AddCloudUserDialog dlg(nullptr, f.state.get(), region());
        dlg.ui->create_new_user_checkbox->setChecked(true);
        dlg.ui->enable_mfa_check->setChecked(true);
        // A single blank is enough to pass the filled-in test, so this field is left out of the
        // marked ones below.
        dlg.ui->email_edit->setText(QStringLiteral(" "));
        QVERIFY(!dlg._validate());
        // All four fields are looked at after one _validate() call, which shows that validation
        // does not stop at the first empty field.
        for (QLineEdit* e : {dlg.ui->aws_access_key_edit, dlg.ui->aws_secret_key_edit, dlg.ui->username_edit, dlg.ui->mfe_edit})
            QCOMPARE(e->styleSheet(), QStringLiteral("border: 1px solid red"));
        QVERIFY(dlg.ui->email_edit->styleSheet().isEmpty()); // blanks count as filled
        // The same refusal through the button: the buttons stay enabled right after the click, so
        // no work was started, and the red borders are the only feedback because no notice is
        // raised.
        dlg.ui->button_box->button(QDialogButtonBox::Ok)->click();
        QVERIFY(dlg.ui->button_box->isEnabled());
        QVERIFY(seam.boxes.isEmpty());
    }

    // A profile without keys starts nothing and must not lock the buttons.
    void profile_without_credentials_leaves_the_dialog_usable()
    {
        // In the config file a section is written "[profile name]", while the credentials file
        // uses the bare "[name]". This profile has a region only, so it can be listed and selected
        // but gives no keys.
        write_text(fake->home() + QStringLiteral("/.aws/config"), QStringLiteral("[profile bare]\nregion = eu-west-1\n"));
        BenchFixture f;
        NoticeSeam seam;
        AddCloudUserDialog dlg(nullptr, f.state.get(), region());
        dlg.show();
        // Once a profile exists it is preselected and the key fields are hidden, the reverse of
        // the case without profiles.
        QCOMPARE(dlg.ui->aws_local_profile_combobox->currentText(), QStringLiteral("bare"));
        QVERIFY(!dlg.ui->aws_access_key_edit->isVisible());
        dlg.ui->button_box->button(QDialogButtonBox::Ok)->click();
        QVERIFY(dlg.ui->button_box->isEnabled());
        QVERIFY(!dlg.ui->process_status_label->isVisible());
        // A null thread pointer shows that no worker was created, so nothing would later come to
        // unlock the buttons had they been locked.
        QVERIFY(!dlg.save_user_info_thread);
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY(seam.boxes.first().text.contains(QStringLiteral("has no access key")));
        QVERIFY(!f.state->cloud_manager->cloud_conf_manager->get_default_cloud_conf());
    }

    void credential_check_with_a_profile_stores_the_profile()
    {
        write_text(fake->home() + QStringLiteral("/.aws/credentials"),
                   QStringLiteral("[work]\naws_access_key_id = %1\naws_secret_access_key = %2\n").arg(kAdminKey, kAdminSecret));
        BenchFixture f;
        NoticeSeam seam;
        AddCloudUserDialog dlg(nullptr, f.state.get(), region());
        // Switches to typed keys, enters one, and switches back. The leftover text must not win
        // over the selected profile, which the checks on the stored configuration prove.
        dlg.ui->i_will_enter_my_credentials_checkbox->setChecked(true);
        dlg.ui->aws_access_key_edit->setText(QStringLiteral("ignored"));
        dlg.ui->i_will_enter_my_credentials_checkbox->setChecked(false);
        press_ok(dlg);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        const CloudConfPtr conf = f.state->cloud_manager->cloud_conf_manager->get_default_cloud_conf();
        QVERIFY(conf);
        QCOMPARE(conf->profile(), QStringLiteral("work"));
        // The profile is called "work" and holds only keys, so the user name and account id can
        // only come from the cloud's answer to the credential check.
        QCOMPARE(conf->user_name(), QStringLiteral("admin"));
        QCOMPARE(conf->account_id(), QStringLiteral("123456789012"));
        // The configuration refers to the profile by name and holds no copy of its keys.
        QVERIFY(conf->access_key().isEmpty() && conf->secret_key().isEmpty());
        QVERIFY(conf->mfa_device().isEmpty());
    }

    void credential_check_refused_keeps_the_dialog_open()
    {
        BenchFixture f;
        NoticeSeam seam;
        // Queued ahead of time, because the notice comes up while press_ok is still waiting.
        seam.answer(QMessageBox::No);
        AddCloudUserDialog dlg(nullptr, f.state.get(), region());
        dlg.ui->aws_access_key_edit->setText(kAdminKey);
        dlg.ui->aws_secret_key_edit->setText(QStringLiteral("wrong"));
        press_ok(dlg);
        QVERIFY(dlg.result() != QDialog::Accepted);
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.first().title, QStringLiteral("AWS Error"));
        // The key id exists and only the secret is wrong, so the request fails on its signature
        // and not on an unknown key.
        QVERIFY(seam.boxes.first().detailed_text.contains(QStringLiteral("SignatureDoesNotMatch")));
        // The worker pointer is null again after a failure, the same state as before the first
        // press, and nothing was stored.
        QVERIFY(!dlg.save_user_info_thread);
        QVERIFY(!f.state->cloud_manager->cloud_conf_manager->get_default_cloud_conf());
    }

    // Typed keys, checked with the cloud or turned into a new user, with or
    // without an MFA device: what the default configuration then holds.
    void typed_keys_become_the_default_configuration_data()
    {
        // An empty new_user means the typed keys are checked and stored as they are; an empty
        // mfa_device leaves the MFA box unticked. The stored device has its own column because it
        // can differ from the typed one: the last row types kMfa for hugo and expects none to be
        // stored.
        QTest::addColumn<QString>("new_user");
        QTest::addColumn<QString>("mfa_device");
        QTest::addColumn<QString>("user_name");
        QTest::addColumn<QString>("stored_mfa_device");
        QTest::newRow("checked keys") << QString() << QString() << QStringLiteral("admin") << QString();
        QTest::newRow("checked keys with MFA") << QString() << kMfa << QStringLiteral("admin") << kMfa;
        QTest::newRow("new user") << QStringLiteral("gina") << QString() << QStringLiteral("gina") << QString();
        // The device plays no part in user creation and is not stored.
        QTest::newRow("new user with MFA") << QStringLiteral("hugo") << kMfa << QStringLiteral("hugo") << QString();
    }
    void typed_keys_become_the_default_configuration()
    {
        QFETCH(QString, new_user);
        QFETCH(QString, mfa_device);
        QFETCH(QString, user_name);
        QFETCH(QString, stored_mfa_device);
        BenchFixture f;
        NoticeSeam seam;
        AddCloudUserDialog dlg(nullptr, f.state.get(), region());
        dlg.ui->aws_access_key_edit->setText(kAdminKey);
        dlg.ui->aws_secret_key_edit->setText(kAdminSecret);
        // The email is filled in as well, since validation would otherwise hold the press back in
        // the rows that create a user.
        if (!new_user.isEmpty()) {
            dlg.ui->create_new_user_checkbox->setChecked(true);
            dlg.ui->username_edit->setText(new_user);
            dlg.ui->email_edit->setText(new_user + QStringLiteral("@example.com"));
        }
        if (!mfa_device.isEmpty()) {
            dlg.ui->enable_mfa_check->setChecked(true);
            dlg.ui->mfe_edit->setText(mfa_device);
        }
        // A stored device signs in at once: its code is asked for.
        if (!stored_mfa_device.isEmpty())
            seam.answer_dialog(QStringLiteral("123456"));
        // press_ok is not used here, as it returns only when the lock has gone again, and the
        // locked state is what the next checks need to see.
        dlg.ui->button_box->button(QDialogButtonBox::Ok)->click();
        // The worker runs: the buttons are locked and the status says what for.
        QVERIFY(!dlg.ui->button_box->isEnabled());
        QCOMPARE(dlg.ui->process_status_label->text(), new_user.isEmpty()
                                                           ? QStringLiteral("Saving your settings..")
                                                           : QStringLiteral("Creating new user and saving your settings.."));
        QTRY_VERIFY_WITH_TIMEOUT(dlg.ui->button_box->isEnabled() || dlg.result() == QDialog::Accepted, 60000);
        // Checked before the result so that a failure prints the notice's text. The conditional
        // avoids calling first() on an empty list.
        QVERIFY2(seam.boxes.isEmpty(), seam.boxes.isEmpty() ? "" : qPrintable(seam.boxes.first().text));
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        const CloudConfPtr conf = f.state->cloud_manager->cloud_conf_manager->get_default_cloud_conf();
        QVERIFY(conf);
        QCOMPARE(conf->user_name(), user_name);
        QCOMPARE(conf->account_id(), QStringLiteral("123456789012"));
        QCOMPARE(conf->cloud_region_name(), QStringLiteral("eu-west-1"));
        QCOMPARE(conf->mfa_device(), stored_mfa_device);
        QVERIFY(conf->profile().isEmpty());
        // One prompt for the row that stores a device, none for the other three. The hugo row
        // types a device too and must still raise no prompt.
        QCOMPARE(seam.dialogs.size(), stored_mfa_device.isEmpty() ? 0 : 1);
        // A session token is present exactly when a device was stored: both sides are true without
        // a device, both false with one.
        QCOMPARE(conf->cloud_auth().aws_session_token.isEmpty(), stored_mfa_device.isEmpty());
        if (new_user.isEmpty()) {
            QCOMPARE(conf->access_key(), kAdminKey);
            return;
        }
        // A new user works with its own new key, not the admin's.
        QVERIFY(conf->access_key().startsWith(QStringLiteral("AKIA")) && conf->access_key() != kAdminKey);
        UserManager users;
        // A different key id alone does not prove much. Asking the cloud who the stored key
        // belongs to shows that it works and that it is the new user's.
        const CloudUserResult who = users.who_am_i(region(), conf->cloud_auth());
        QVERIFY2(who.op_result.success, qPrintable(who.op_result.msg));
        QCOMPARE(who.user->username, new_user);
    }

    // A user added with an MFA device is signed in at once: the code is asked
    // for (hidden), a refused code says so and is asked for again, and the
    // cloud is then called with a session token. Without a code the user is
    // kept, and a plain notice says that no session was started.
    void adding_a_user_with_mfa_asks_for_the_code_data()
    {
        // The codes are given in the order they are entered. The cancelled row queues none, and
        // the case still expects one prompt, which then gets no code.
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<bool>("signed_in");
        QTest::newRow("right code") << QStringList{kMiaCode} << true;
        QTest::newRow("refused, then right code") << QStringList{QStringLiteral("000000"), kMiaCode} << true;
        QTest::newRow("cancelled") << QStringList{} << false;
    }
    void adding_a_user_with_mfa_asks_for_the_code()
    {
        QFETCH(QStringList, codes);
        QFETCH(bool, signed_in);
        BenchFixture f;
        NoticeSeam seam;
        // Set up before the dialog exists, so that the log of the whole sign-in is there to be
        // searched at the end.
        LogCapture log;
        for (const QString& code : codes)
            seam.answer_dialog(code);
        AddCloudUserDialog dlg(nullptr, f.state.get(), region());
        dlg.ui->aws_access_key_edit->setText(kMiaKey);
        dlg.ui->aws_secret_key_edit->setText(kMiaSecret);
        dlg.ui->enable_mfa_check->setChecked(true);
        dlg.ui->mfe_edit->setText(kMiaMfa);
        press_ok(dlg);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));

        // Each queued code uses up one prompt, and a cancelled sign-in adds the unanswered one: 1
        // + 0 for the right code, 2 + 0 for the refused one, 0 + 1 for the cancelled one.
        QCOMPARE(seam.dialogs.size(), codes.size() + (signed_in ? 0 : 1));
        QCOMPARE(seam.dialogs.first().title, QStringLiteral("Multi-factor Authentication"));
        QCOMPARE(seam.dialogs.first().label, QStringLiteral("Enter an MFA code to complete sign-in.\nMFA Code:"));
        QCOMPARE(seam.dialogs.first().echo_mode, QLineEdit::Normal);
        // Every code except a final accepted one was refused: 1 - 1 = 0, 2 - 1 = 1 and 0 - 0 = 0
        // for the three rows. Each refusal raises one notice; the cancelled row has no refusal but
        // one notice of its own.
        const int refused = codes.size() - (signed_in ? 1 : 0);
        QCOMPARE(seam.boxes.size(), signed_in ? refused : 1);
        for (int i = 0; i < refused; ++i)
            QVERIFY(seam.boxes[i].text.contains(
                QStringLiteral("Error occurred while getting security token\nPlease check details.")));

        const CloudConfPtr conf = f.state->cloud_manager->cloud_conf_manager->get_default_cloud_conf();
        QVERIFY(conf);
        QCOMPARE(conf->user_name(), QStringLiteral("mia"));
        QCOMPARE(conf->mfa_device(), kMiaMfa);
        const AWSCloudAuth auth = conf->cloud_auth();
        if (!signed_in) {
            // Not entering a code is no error: the dialog was accepted above, the user is stored
            // with the device, and the notice is mere information.
            QCOMPARE(seam.boxes.first().kind, NoticeKind::Information);
            QCOMPARE(seam.boxes.first().text,
                     QStringLiteral("Your cloud user was saved, but no MFA code was entered, so no cloud session was "
                                    "started.\nThe workbench asks for a code when it next calls the cloud."));
            QVERIFY(auth.aws_session_token.isEmpty());
            return;
        }
        // The session token's own key, which the cloud knows as mia's.
        QVERIFY(!auth.aws_session_token.isEmpty());
        // AWS key ids that start with ASIA are temporary ones and AKIA marks long-term ones, so
        // this is not the key that was typed in.
        QVERIFY(auth.aws_access_key_id.startsWith(QStringLiteral("ASIA")));
        UserManager users;
        const CloudUserResult who = users.who_am_i(region(), auth);
        QVERIFY2(who.op_result.success, qPrintable(who.op_result.msg));
        QCOMPARE(who.user->username, QStringLiteral("mia"));
        // Neither the one-time code nor the session token may reach the log, even though both
        // passed through the sign-in.
        QVERIFY(!log.text().contains(kMiaCode) && !log.text().contains(auth.aws_session_token));
    }

    // A user whose key could not be made is removed again, the notice says
    // so, and the next try creates the user afresh.
    void user_creation_with_failed_key_is_undone_and_can_be_retried()
    {
        BenchFixture f;
        NoticeSeam seam;
        LogCapture log;
        AddCloudUserDialog dlg(nullptr, f.state.get(), region());
        dlg.ui->aws_access_key_edit->setText(kAdminKey);
        dlg.ui->aws_secret_key_edit->setText(kAdminSecret);
        dlg.ui->create_new_user_checkbox->setChecked(true);
        dlg.ui->username_edit->setText(QStringLiteral("erin"));
        dlg.ui->email_edit->setText(QStringLiteral("erin@example.com"));
        // A switch in the fake cloud that stays on until it is turned off below. The user itself
        // can still be created, so the failure falls between the two steps and leaves something to
        // undo.
        fake->control(QStringLiteral("fail-create-access-key"), "on");
        press_ok(dlg);
        QVERIFY(dlg.result() != QDialog::Accepted);
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY(seam.boxes.first().text.endsWith(QStringLiteral("We couldn't create a user for you. \n Please check details")));
        // The detail text has to tell the reader that the half-made user is gone, so that nobody
        // looks for it in the account.
        QVERIFY2(seam.boxes.first().detailed_text.contains(QStringLiteral("erin was removed again")),
                 qPrintable(seam.boxes.first().detailed_text));
        QVERIFY(!f.state->cloud_manager->cloud_conf_manager->get_default_cloud_conf());
        bool erin_left = false;
        // Asks the fake cloud for its own list of users instead of believing the notice.
        for (const auto& u : fake->control(QStringLiteral("state")).value("users").toArray())
            erin_left = erin_left || u.toObject().value("name").toString() == QLatin1String("erin");
        QVERIFY(!erin_left);

        fake->control(QStringLiteral("fail-create-access-key"), "off");
        // The same dialog is pressed again with its fields still filled. IAM refuses a second user
        // of the same name, so this also depends on the earlier removal.
        press_ok(dlg);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        const CloudConfPtr conf = f.state->cloud_manager->cloud_conf_manager->get_default_cloud_conf();
        QVERIFY(conf);
        QCOMPARE(conf->user_name(), QStringLiteral("erin"));
        QVERIFY(conf->access_key().startsWith(QStringLiteral("AKIA")) && conf->access_key() != kAdminKey);
        QVERIFY(!conf->secret_key().isEmpty());
        // The new secret is known only after the successful try, so the log is searched here, once
        // it covers both tries.
        QVERIFY(!log.text().contains(conf->secret_key()));
        QVERIFY(!log.text().contains(kAdminSecret));
    }
};

// QTEST_MAIN sets up the QApplication that the dialog's widgets need. The moc file is included
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestNodeUserDialog)
#include "test_node_user_dialog.moc"
