// The settings dialog driven offscreen: its three pages, what each saves and
// reads back, Cancel, refused input, the region announcement and the request
// for a configuration pass, and how secrets are shown and kept.
#include "FakeMainWin.h"
#include "TempHome.h"
#include "WhenModal.h"

#include "lumivorex/node_user_dialog/AddCloudUserDialog.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/prefs_dialog/SecretText.h"
#include "lumivorex/prefs_dialog/SettingsCloudTab.h"
#include "lumivorex/prefs_dialog/SettingsCloudUserWidget.h"
#include "lumivorex/prefs_dialog/SettingsDialog.h"
#include "lumivorex/prefs_dialog/SettingsGeneralTab.h"
#include "lumivorex/prefs_dialog/SettingsMlflowTab.h"
#include "lumivorex/settings_center/AppConfigCenter.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/ui/Ui_AddCloudUserDialog.h"
#include "lumivorex/ui/Ui_SettingsCloudUserWidget.h"
#include "lumivorex/ui/Ui_SettingsDialog.h"
#include "lumivorex/ui/Ui_SettingsGeneralWidget.h"
#include "lumivorex/ui/Ui_SettingsMlflowConfWidget.h"

#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"

#include <QDesktopServices>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <mutex>

using namespace lumivorexcore;

namespace {

const QString SECRET = QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYzzSECRET");

CloudRegionDef region_at(int i) { return CloudRegions::region_list().at(i); }

QVariantMap conf_dict(const QString& user, const QString& account, const QString& access_key,
                      const QString& secret_key, const CloudRegionDef& region)
{
    CloudConf c(CloudConf::Args{QStringLiteral("aws"), region.name, account, user, access_key, secret_key, QString(),
                                QString(), QString()});
    return c.to_conf_dict();
}

// Three users in three regions.
QList<QVariantMap> three_confs()
{
    return {conf_dict("ann", "111", "AKIAANN0000000001", "annsecret0001", region_at(0)),
            conf_dict("bob", "222", "AKIABOB0000000002", SECRET, region_at(1)),
            conf_dict("cat", "333", "AKIACAT0000000003", "catsecret0003", region_at(2))};
}

QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Records the configuration passes asked for, without running one.
class RecordingCenter : public AppConfigCenter {
public:
    using AppConfigCenter::AppConfigCenter;
    ~RecordingCenter() override { _stop_passes(); }
    void configure(std::optional<double> wait) override
    {
        std::lock_guard<std::mutex> g(_m);
        _waits.push_back(wait);
    }
    std::vector<std::optional<double>> waits()
    {
        std::lock_guard<std::mutex> g(_m);
        return _waits;
    }

private:
    std::mutex _m;
    std::vector<std::optional<double>> _waits;
};

// A main window with its state, a recording configuration centre and a
// listener of the region announcements, as the node console listens.
struct Fixture {
    TempHome home;
    BenchFixture bench;
    RecordingCenter* center = nullptr;
    QList<CloudRegionDef> announced;

    Fixture()
    {
        auto c = std::make_unique<RecordingCenter>(bench.state->cloud_manager->cloud_conf_manager);
        center = c.get();
        bench.state->settings_center = std::move(c);
        bench.state->signals_->connect_to_on_cloud_set_current_region(
            [this](const CloudRegionDefPtr& r) { announced << *r; }, bench.win.get());
    }
    std::unique_ptr<SettingsDialog> dialog(const CloudRegionDef& region = region_at(0))
    {
        auto d = std::make_unique<SettingsDialog>(bench.win.get(), bench.state.get(), region);
        d->show();
        return d;
    }
};

SettingsCloudUserWidget* panel(SettingsDialog& d)
{
    return static_cast<SettingsCloudTab*>(d.tab_list.at(0))->cloud_user_widget;
}
SettingsMlflowWidget* mlflow(SettingsDialog& d) { return static_cast<SettingsMlflowTab*>(d.tab_list.at(1))->mlflow_conf_widget; }
SettingsGeneralWidget* general(SettingsDialog& d)
{
    return static_cast<SettingsGeneralTab*>(d.tab_list.at(2))->settings_general_widget;
}
QComboBox* chooser(SettingsDialog& d) { return panel(d)->ui->config_combobox; }
void press_save(SettingsDialog& d) { d.ui->button_box->button(QDialogButtonBox::Save)->click(); }

QStringList row_texts(QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i) + QStringLiteral("|") + combo->itemData(i).toString();
    return out;
}

// A page that never says its entries may be saved.
class SilentPage : public SettingsTab {
public:
    using SettingsTab::SettingsTab;
    int saves = 0;
    void on_save() override { ++saves; }
};

// Catches the web pages the dialog asks the browser for.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

} // namespace

class TestPrefsDialog : public QObject {
    Q_OBJECT
    CoreConf& conf = core_conf_glbl();

private slots:
    // The first configuration pass of each state looks the default
    // configuration's instance profile up: a closed local port answers it at
    // once, where the real cloud cannot be reached.
    void initTestCase() { qputenv("LUMIVOREX_AWS_ENDPOINT_URL", "http://127.0.0.1:1"); }
    void init()
    {
        conf.set_cloud_config_list({});
        conf.set_cloud__default_config_index(-1);
        conf.config.remove_option(QStringLiteral("mlflow"), QStringLiteral("db_conn_str"));
        conf.config.remove_option(QStringLiteral("mlflow"), QStringLiteral("artifacts_uri"));
        conf.set_switch_debug_mode(false);
    }
    void cleanupTestCase() { conf.set_switch_debug_mode(false); }

    void opens_with_three_pages()
    {
        Fixture f;
        auto d = f.dialog();
        QCOMPARE(d->windowTitle(), QStringLiteral("Settings"));
        QCOMPARE(d->ui->tab_holder->count(), 3);
        QStringList texts, names;
        for (int i = 0; i < 3; ++i) {
            texts << d->ui->tab_holder->tabText(i);
            names << d->ui->tab_holder->widget(i)->objectName();
        }
        QCOMPARE(texts, (QStringList{"Cloud", "Mlflow", "Other"}));
        QCOMPARE(names, (QStringList{"settings_node_console", "settings_mlflow_tab", "settings_general_tab"}));
        QCOMPARE(d->ui->tab_holder->currentIndex(), 0);
        QVERIFY(!d->findChild<QWidget*>(QStringLiteral("tab_2")));
        auto* help = d->findChild<QPushButton*>(QStringLiteral("help_button"));
        QVERIFY(help);
        QCOMPARE(help->text(), QStringLiteral("View Cloud Setup Guide"));
    }

    // The chooser: one row per stored configuration and the create-new row;
    // the default marked and current; the details of the current row.
    void chooser_lists_the_stored_users_data()
    {
        QTest::addColumn<int>("default_index");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<int>("current");
        const QString create = QStringLiteral(" (+) Create New  |-1");
        QTest::newRow("default 1") << 1 << QStringList{"ann-111|0", "bob-222- (Default)|1", "cat-333|2", create} << 1;
        QTest::newRow("default 0") << 0 << QStringList{"ann-111- (Default)|0", "bob-222|1", "cat-333|2", create} << 0;
        QTest::newRow("no default") << -1 << QStringList{"ann-111|0", "bob-222|1", "cat-333|2", create} << 0;
        QTest::newRow("default past the list") << 7 << QStringList{"ann-111|0", "bob-222|1", "cat-333|2", create} << 0;
    }
    void chooser_lists_the_stored_users()
    {
        QFETCH(int, default_index);
        QFETCH(QStringList, rows);
        QFETCH(int, current);
        conf.set_cloud_config_list(three_confs());
        conf.set_cloud__default_config_index(default_index);
        Fixture f;
        auto d = f.dialog();
        QVERIFY(panel(*d)->ui->existing_user_group_box->isVisible());
        QVERIFY(!panel(*d)->ui->new_user_group_box->isVisible());
        QCOMPARE(row_texts(chooser(*d)), rows);
        QCOMPARE(chooser(*d)->currentIndex(), current);
        const QVariantMap shown = three_confs().at(current);
        QCOMPARE(panel(*d)->ui->username_value_label->text(), shown.value("user_name").toString());
        QCOMPARE(panel(*d)->ui->account_id_value_label->text(), shown.value("account_id").toString());
    }

    // The MFA device label is not the panel's to write.
    void mfa_device_label_is_not_written()
    {
        CloudConf::Args with_mfa;
        with_mfa.cloud_region_name = region_at(0).name;
        with_mfa.account_id = QStringLiteral("444");
        with_mfa.user_name = QStringLiteral("dan");
        with_mfa.access_key = QStringLiteral("AKIADAN0000000004");
        with_mfa.secret_key = SECRET;
        with_mfa.mfa_device = QStringLiteral("arn:aws:iam::444:mfa/dan");
        conf.set_cloud_config_list({CloudConf(with_mfa).to_conf_dict(), three_confs().at(0)});
        conf.set_cloud__default_config_index(0);
        Fixture f;
        auto d = f.dialog();
        // The form's device label stays as the form made it, for either user.
        QCOMPARE(panel(*d)->ui->username_value_label->text(), QStringLiteral("dan"));
        QCOMPARE(panel(*d)->ui->mfa_device_value_label->text(), QString());
        chooser(*d)->setCurrentIndex(1);
        QCOMPARE(panel(*d)->ui->username_value_label->text(), QStringLiteral("ann"));
        QCOMPARE(panel(*d)->ui->mfa_device_value_label->text(), QString());
    }

    // Keys as the panel shows them: the access key ID shortened, the secret
    // key hidden whole, short keys not at all.
    void keys_are_masked_data()
    {
        QTest::addColumn<QString>("access_key");
        QTest::addColumn<QString>("secret_key");
        QTest::addColumn<QString>("access_shown");
        QTest::addColumn<QString>("secret_shown");
        QTest::newRow("long keys") << "AKIAXYZ0000000QRS" << SECRET << "AKI...QRS" << "********";
        QTest::newRow("seven characters") << "ABCDEFG" << "hijklmn" << "ABC...EFG" << "********";
        QTest::newRow("six characters") << "ABCDEF" << "ghijkl" << "" << "";
        QTest::newRow("secret key alone") << "" << "zyxwvutsrq" << "" << "********";
    }
    void keys_are_masked()
    {
        QFETCH(QString, access_key);
        QFETCH(QString, secret_key);
        QFETCH(QString, access_shown);
        QFETCH(QString, secret_shown);
        // A secret key needs an access key to be stored under; the panel reads
        // what the configuration manager hands out, so a record in memory will do.
        conf.set_cloud_config_list({conf_dict("ann", "111", access_key.isEmpty() ? "AKIAHOLDER00001" : access_key,
                                              secret_key, region_at(0))});
        conf.set_cloud__default_config_index(0);
        Fixture f;
        auto d = f.dialog();
        const QString secret_label = panel(*d)->ui->secret_key_value_label->text();
        if (!access_key.isEmpty())
            QCOMPARE(panel(*d)->ui->access_key_value_label->text(), access_shown);
        QCOMPARE(secret_label, secret_shown);
        // Not one character of the secret key shows.
        for (const QChar c : secret_key)
            if (c != QLatin1Char('*'))
                QVERIFY2(!secret_label.contains(c), qPrintable(QStringLiteral("shows '%1'").arg(c)));
    }

    // Save stores the chosen row as the default, announces the region of the
    // configuration now default, asks for a pass 5 s later; a new dialog
    // shows the stored choice.
    void chosen_default_is_saved_announced_and_read_back()
    {
        conf.set_cloud_config_list(three_confs());
        conf.set_cloud__default_config_index(0);
        Fixture f;
        {
            auto d = f.dialog();
            chooser(*d)->setCurrentIndex(2);
            QCOMPARE(panel(*d)->ui->username_value_label->text(), QStringLiteral("cat"));
            press_save(*d);
            QCOMPARE(d->result(), int(QDialog::Accepted));
        }
        QCOMPARE(conf.cloud__default_config_index(), 2);
        QCOMPARE(f.announced, (QList<CloudRegionDef>{region_at(2)}));
        QTRY_COMPARE(f.center->waits().size(), size_t(1));
        QCOMPARE(f.center->waits().front(), std::optional<double>(5));
        // Read back from the file by a fresh configuration.
        CoreConf again(nullptr);
        QCOMPARE(again.cloud__default_config_index(), 2);
        auto d = f.dialog();
        QCOMPARE(chooser(*d)->currentIndex(), 2);
        QCOMPARE(chooser(*d)->currentText(), QStringLiteral("cat-333- (Default)"));
    }

    // With no configuration: the activation box; Save stores no default,
    // announces nothing, and still asks for the pass.
    void without_users_the_activation_box_shows()
    {
        Fixture f;
        auto d = f.dialog();
        QVERIFY(panel(*d)->ui->new_user_group_box->isVisible());
        QVERIFY(!panel(*d)->ui->existing_user_group_box->isVisible());
        QCOMPARE(chooser(*d)->count(), 0);
        press_save(*d);
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(conf.cloud__default_config_index(), -1);
        QVERIFY(f.announced.isEmpty());
        QTRY_COMPARE(f.center->waits().size(), size_t(1));
    }

    // Picking " (+) Create New  " opens the add-user dialog; cancelled, the
    // chooser is back on the default row, or stays on the create-new row
    // when there is no default, which Save then stores as -1.
    void create_new_row_opens_the_add_user_dialog_data()
    {
        QTest::addColumn<int>("default_index");
        QTest::addColumn<int>("row_after");
        QTest::addColumn<int>("stored_after_save");
        QTest::newRow("default 2") << 2 << 2 << 2;
        QTest::newRow("no default") << -1 << 3 << -1;
    }
    void create_new_row_opens_the_add_user_dialog()
    {
        QFETCH(int, default_index);
        QFETCH(int, row_after);
        QFETCH(int, stored_after_save);
        conf.set_cloud_config_list(three_confs());
        conf.set_cloud__default_config_index(default_index);
        Fixture f;
        auto d = f.dialog();
        int opened = 0;
        when_modal<AddCloudUserDialog>([&](AddCloudUserDialog* dlg) {
            ++opened;
            dlg->ui->button_box->button(QDialogButtonBox::Cancel)->click();
        });
        chooser(*d)->setCurrentIndex(3);
        QCOMPARE(opened, 1);
        QCOMPARE(chooser(*d)->currentIndex(), row_after);
        QCOMPARE(conf.cloud_config_list().size(), 3);
        press_save(*d);
        QCOMPARE(conf.cloud__default_config_index(), stored_after_save);
    }

    // A user added through the panel is listed as the default and current;
    // the page tells the dialog once; its secret key never reaches the
    // configuration file.
    void added_user_becomes_the_default()
    {
        Fixture f;
        int changed = 0;
        SettingsCloudTab page(nullptr, f.bench.state.get(), region_at(5), [&changed] { ++changed; });
        page.show();
        const QVariantMap added = conf_dict("dan", "444", "AKIADAN0000000004", SECRET, region_at(5));
        when_modal<AddCloudUserDialog>([&](AddCloudUserDialog* dlg) {
            QCOMPARE(dlg->region, region_at(5));
            // What the dialog's worker stores once the cloud accepted the keys.
            core_conf_glbl().add_cloud_config_as_default(added);
            dlg->accept();
        });
        page.cloud_user_widget->ui->create_user_button->click();
        QCOMPARE(changed, 1);
        QVERIFY(page.cloud_user_widget->ui->existing_user_group_box->isVisibleTo(&page));
        QVERIFY(!page.cloud_user_widget->ui->new_user_group_box->isVisibleTo(&page));
        QCOMPARE(row_texts(page.cloud_user_widget->ui->config_combobox),
                 (QStringList{"dan-444- (Default)|0", " (+) Create New  |-1"}));
        QCOMPARE(page.cloud_user_widget->ui->secret_key_value_label->text(), secret_text::MASK);
        QVERIFY(!read_all(conf.get_conf_file_path()).contains(SECRET.toUtf8()));
        const QString backend = conf.cloud_secret_backend();
        QVERIFY(backend == QLatin1String("keyring") || backend == QLatin1String("file"));
        if (backend == QLatin1String("file"))
            QVERIFY(read_all(conf.cloud_secret_file_path()).contains(SECRET.toUtf8()));
        page.on_save();
        QCOMPARE(f.announced, (QList<CloudRegionDef>{region_at(5)}));
    }

    // An empty user name is refused by the add-user dialog, which stays open;
    // cancelled, the panel, the list and the page are as they were.
    void empty_user_name_is_refused_and_loses_nothing()
    {
        conf.set_cloud_config_list(three_confs());
        conf.set_cloud__default_config_index(1);
        Fixture f;
        int changed = 0;
        SettingsCloudTab page(nullptr, f.bench.state.get(), region_at(0), [&changed] { ++changed; });
        bool stayed_open = false;
        QString name_style;
        when_modal<AddCloudUserDialog>([&](AddCloudUserDialog* dlg) {
            dlg->ui->create_new_user_checkbox->setChecked(true);
            dlg->ui->aws_access_key_edit->setText(QStringLiteral("AKIANEW000000001"));
            dlg->ui->aws_secret_key_edit->setText(QStringLiteral("newsecret0000001"));
            dlg->ui->username_edit->clear();
            dlg->ui->button_box->button(QDialogButtonBox::Ok)->click();
            stayed_open = dlg->isVisible() && dlg->result() != QDialog::Accepted;
            name_style = dlg->ui->username_edit->styleSheet();
            dlg->ui->button_box->button(QDialogButtonBox::Cancel)->click();
        });
        page.cloud_user_widget->ui->config_combobox->setCurrentIndex(3);
        QVERIFY(stayed_open);
        QCOMPARE(name_style, QStringLiteral("border: 1px solid red"));
        QCOMPARE(changed, 0);
        QCOMPARE(conf.cloud_config_list(), three_confs());
        QCOMPARE(page.cloud_user_widget->ui->config_combobox->currentIndex(), 1);
    }

    // Stored cloud users that cannot be read: a message, the activation box,
    // and a user activated then does not lose the unreadable text.
    void unreadable_user_list_gets_a_message_and_loses_nothing()
    {
        const QString garbage = QStringLiteral("[{\"user_name\": \"ann\", broken");
        conf.config.set(QStringLiteral("cloud"), QStringLiteral("config_list"), garbage);
        conf.config.remove_option(QStringLiteral("cloud"), QStringLiteral("config_list_unreadable"));
        Fixture f;
        NoticeSeam seam;
        auto d = f.dialog();
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].kind, NoticeKind::Error);
        QVERIFY(seam.boxes[0].text.contains(QStringLiteral("could not be read")));
        QVERIFY(panel(*d)->ui->new_user_group_box->isVisible());
        when_modal<AddCloudUserDialog>([&](AddCloudUserDialog* dlg) {
            core_conf_glbl().add_cloud_config_as_default(
                conf_dict("dan", "444", "AKIADAN0000000004", SECRET, region_at(0)));
            dlg->accept();
        });
        panel(*d)->ui->create_user_button->click();
        QCOMPARE(conf.cloud_config_list().size(), 1);
        QCOMPARE(conf.config.get(QStringLiteral("cloud"), QStringLiteral("config_list_unreadable")),
                 std::optional<QString>(garbage));
        QCOMPARE(seam.boxes.size(), 1); // the list reads again
        conf.config.remove_option(QStringLiteral("cloud"), QStringLiteral("config_list_unreadable"));
    }

    // Stored secret keys that cannot be read (the file cut short): a
    // message, and a user added then keeps the damaged file aside instead of
    // overwriting the other users' secrets.
    void unreadable_secret_keys_get_a_message_and_lose_nothing()
    {
        conf.set_cloud_config_list(three_confs());
        if (conf.cloud_secret_backend() != QLatin1String("file"))
            QSKIP("a desktop keyring keeps the secret keys here");
        const QString path = conf.cloud_secret_file_path();
        QByteArray cut = read_all(path);
        cut.chop(1);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(cut);
        }
        Fixture f;
        NoticeSeam seam;
        auto d = f.dialog();
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].kind, NoticeKind::Error);
        QVERIFY2(seam.boxes[0].text.contains(QStringLiteral("secret keys of the cloud users could not be read")),
                 qPrintable(seam.boxes[0].text));
        when_modal<AddCloudUserDialog>([&](AddCloudUserDialog* dlg) {
            core_conf_glbl().add_cloud_config_as_default(
                conf_dict("dan", "444", "AKIADAN0000000004", SECRET, region_at(0)));
            dlg->accept();
        });
        panel(*d)->ui->create_user_button->click();
        QCOMPARE(read_all(path + QStringLiteral(".unreadable")), cut);
        QCOMPARE(conf.cloud_config_list().last().value("secret_key").toString(), SECRET);
        QCOMPARE(seam.boxes.size(), 1); // the secrets read again
        QFile::remove(path + QStringLiteral(".unreadable"));
    }

    // The model registry's keys: shown (the password masked), saved as
    // typed, blanks included, and read back after a restart.
    void registry_settings_save_and_read_back_data()
    {
        QTest::addColumn<QVariant>("stored_db");
        QTest::addColumn<QVariant>("stored_uri");
        QTest::addColumn<QString>("shown_db");
        QTest::addColumn<QString>("typed_db");
        QTest::addColumn<QString>("typed_uri");
        QTest::addColumn<QString>("saved_db");
        const QVariant none;
        QTest::newRow("none stored, nothing typed") << none << none << "" << "" << "" << "";
        QTest::newRow("typed with blanks")
            << none << none << "" << "  postgresql://u:pw@db:5432/reg  " << " s3://bucket/art "
            << "  postgresql://u:pw@db:5432/reg  ";
        QTest::newRow("kept without editing")
            << QVariant("mysql+pymysql://ml:s3cr3t@h/reg") << QVariant("s3://b/a")
            << "mysql+pymysql://ml:********@h/reg" << "<as shown>" << "s3://b/a"
            << "mysql+pymysql://ml:s3cr3t@h/reg";
        QTest::newRow("host changed, password left masked")
            << QVariant("postgresql://ml:s3cr3t@old/reg") << QVariant("s3://b/a")
            << "postgresql://ml:********@old/reg" << "postgresql://ml:********@new/reg" << "s3://b/a"
            << "postgresql://ml:s3cr3t@new/reg";
        QTest::newRow("new password typed")
            << QVariant("postgresql://ml:s3cr3t@h/reg") << QVariant("") << "postgresql://ml:********@h/reg"
            << "postgresql://ml:fresh@h/reg" << "" << "postgresql://ml:fresh@h/reg";
        QTest::newRow("emptied") << QVariant("postgresql://ml:s3cr3t@h/reg") << QVariant("s3://b/a")
                                 << "postgresql://ml:********@h/reg" << "" << "" << "";
    }
    void registry_settings_save_and_read_back()
    {
        QFETCH(QVariant, stored_db);
        QFETCH(QVariant, stored_uri);
        QFETCH(QString, shown_db);
        QFETCH(QString, typed_db);
        QFETCH(QString, typed_uri);
        QFETCH(QString, saved_db);
        if (stored_db.isValid())
            conf.set_mlflow__db_conn_str(stored_db.toString());
        if (stored_uri.isValid())
            conf.set_mlflow__artifacts_uri(stored_uri.toString());
        Fixture f;
        {
            auto d = f.dialog();
            QCOMPARE(mlflow(*d)->ui->db_connection_str_line_edit->text(), shown_db);
            QCOMPARE(mlflow(*d)->ui->s3_uri_line_edit->text(), stored_uri.toString());
            if (typed_db != QLatin1String("<as shown>"))
                mlflow(*d)->ui->db_connection_str_line_edit->setText(typed_db);
            mlflow(*d)->ui->s3_uri_line_edit->setText(typed_uri);
            press_save(*d);
            QCOMPARE(d->result(), int(QDialog::Accepted));
        }
        QCOMPARE(conf.mlflow__db_conn_str(), std::optional<QString>(saved_db));
        QCOMPARE(conf.mlflow__artifacts_uri(), std::optional<QString>(typed_uri));
        // After a restart: the same texts, blanks and all.
        CoreConf again(nullptr);
        QCOMPARE(again.mlflow__db_conn_str(), std::optional<QString>(saved_db));
        QCOMPARE(again.mlflow__artifacts_uri(), std::optional<QString>(typed_uri));
        auto d = f.dialog();
        QCOMPARE(mlflow(*d)->ui->db_connection_str_line_edit->text(), secret_text::mask_conn_str(saved_db));
    }

    // Every password a connection string carries is masked, and only those.
    void connection_string_passwords_are_masked_data()
    {
        QTest::addColumn<QString>("conn_str");
        QTest::addColumn<QString>("shown");
        QTest::newRow("user and password") << "postgresql://ml:pa55word@db:5432/reg"
                                           << "postgresql://ml:********@db:5432/reg";
        QTest::newRow("password with @ and /") << "postgresql://ml:p@ss/w0rd@db/reg"
                                               << "postgresql://ml:********@db/reg";
        QTest::newRow("query password") << "mssql+pyodbc://db/reg?driver=x&Password=hunter22&user=u"
                                        << "mssql+pyodbc://db/reg?driver=x&Password=********&user=u";
        QTest::newRow("both") << "mysql://u:one111@h/d?pwd=two222" << "mysql://u:********@h/d?pwd=********";
        QTest::newRow("user without password") << "postgresql://ml@db/reg" << "postgresql://ml@db/reg";
        QTest::newRow("port without user") << "postgresql://db:5432/reg" << "postgresql://db:5432/reg";
        QTest::newRow("sqlite file") << "sqlite:////tmp/mlflow.db" << "sqlite:////tmp/mlflow.db";
    }
    void connection_string_passwords_are_masked()
    {
        QFETCH(QString, conn_str);
        QFETCH(QString, shown);
        conf.set_mlflow__db_conn_str(conn_str);
        Fixture f;
        auto d = f.dialog();
        QCOMPARE(mlflow(*d)->ui->db_connection_str_line_edit->text(), shown);
        // Saved untouched, the stored text is kept whole.
        press_save(*d);
        QCOMPARE(conf.mlflow__db_conn_str(), std::optional<QString>(conn_str));
    }

    // A connection string that is not a database URL: a message, the dialog
    // stays open with the text, the stored value stays; the other pages are
    // saved; Cancel then closes it.
    void unparsable_connection_string_gets_a_message_and_loses_nothing()
    {
        conf.set_mlflow__db_conn_str(QStringLiteral("postgresql://ml:s3cr3t@h/reg"));
        conf.set_cloud_config_list(three_confs());
        conf.set_cloud__default_config_index(0);
        Fixture f;
        NoticeSeam seam;
        auto d = f.dialog();
        mlflow(*d)->ui->db_connection_str_line_edit->setText(QStringLiteral("db at host h, user ml"));
        general(*d)->ui->debug_mode_check_box->setChecked(true);
        chooser(*d)->setCurrentIndex(1);
        press_save(*d);
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].kind, NoticeKind::Error);
        QVERIFY(seam.boxes[0].text.contains(QStringLiteral("database URL")));
        QVERIFY(d->isVisible());
        QVERIFY(d->result() != QDialog::Accepted);
        QCOMPARE(mlflow(*d)->ui->db_connection_str_line_edit->text(), QStringLiteral("db at host h, user ml"));
        QCOMPARE(conf.mlflow__db_conn_str(), std::optional<QString>(QStringLiteral("postgresql://ml:s3cr3t@h/reg")));
        // The pages that passed were saved.
        QCOMPARE(conf.cloud__default_config_index(), 1);
        QCOMPARE(conf.switch_debug_mode(), QStringLiteral("DEBUG"));
        d->ui->button_box->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(d->result(), int(QDialog::Rejected));
        QCOMPARE(conf.mlflow__db_conn_str(), std::optional<QString>(QStringLiteral("postgresql://ml:s3cr3t@h/reg")));
    }

    // The debug switch: the box shows the engine's mode; Save switches it to
    // the box's state (touched or not); a new dialog shows it again.
    void debug_switch_saves_and_reads_back_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("checked");
        QTest::newRow("off, switched on") << false << true;
        QTest::newRow("on, switched off") << true << false;
        QTest::newRow("on, untouched") << true << true;
        QTest::newRow("off, untouched") << false << false;
    }
    void debug_switch_saves_and_reads_back()
    {
        QFETCH(bool, stored);
        QFETCH(bool, checked);
        conf.set_switch_debug_mode(stored);
        Fixture f;
        {
            auto d = f.dialog();
            QCOMPARE(general(*d)->ui->debug_mode_check_box->isChecked(), stored);
            general(*d)->ui->debug_mode_check_box->setChecked(checked);
            press_save(*d);
        }
        QCOMPARE(conf.switch_debug_mode(), checked ? QStringLiteral("DEBUG") : QString());
        QCOMPARE(CoreDef::DEBUG, checked);
        CoreConf again(nullptr); // reads the stored mode from the file
        QCOMPARE(again.switch_debug_mode(), checked ? QStringLiteral("DEBUG") : QString());
        auto d = f.dialog();
        QCOMPARE(general(*d)->ui->debug_mode_check_box->isChecked(), checked);
        conf.set_switch_debug_mode(false);
    }

    // Cancel after changing every page writes nothing, announces nothing and
    // asks for no pass.
    void cancel_changes_nothing()
    {
        conf.set_cloud_config_list(three_confs());
        conf.set_cloud__default_config_index(0);
        conf.set_mlflow__db_conn_str(QStringLiteral("postgresql://ml:s3cr3t@h/reg"));
        conf.set_mlflow__artifacts_uri(QStringLiteral("s3://b/a"));
        const QByteArray before = read_all(conf.get_conf_file_path());
        Fixture f;
        auto d = f.dialog();
        chooser(*d)->setCurrentIndex(2);
        mlflow(*d)->ui->db_connection_str_line_edit->setText(QStringLiteral("sqlite:///x.db"));
        mlflow(*d)->ui->s3_uri_line_edit->setText(QStringLiteral("s3://other"));
        general(*d)->ui->debug_mode_check_box->setChecked(true);
        d->ui->button_box->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(d->result(), int(QDialog::Rejected));
        QCOMPARE(read_all(conf.get_conf_file_path()), before);
        QCOMPARE(conf.switch_debug_mode(), QString());
        QVERIFY(f.announced.isEmpty());
        QTest::qWait(50);
        QVERIFY(f.center->waits().empty());
    }

    // A page that does not say yes is not saved and keeps the dialog open;
    // the pages around it are saved.
    void page_without_a_yes_keeps_the_dialog_open()
    {
        conf.set_cloud_config_list(three_confs());
        conf.set_cloud__default_config_index(0);
        Fixture f;
        auto d = f.dialog();
        chooser(*d)->setCurrentIndex(2);
        general(*d)->ui->debug_mode_check_box->setChecked(true);
        auto* silent = new SilentPage(d.get(), f.bench.state.get());
        d->tab_list.insert(d->tab_list.begin() + 1, silent);
        press_save(*d);
        QCOMPARE(silent->saves, 0);
        QVERIFY(d->isVisible());
        QVERIFY(d->result() != QDialog::Accepted);
        QCOMPARE(conf.cloud__default_config_index(), 2);
        QCOMPARE(conf.switch_debug_mode(), QStringLiteral("DEBUG"));
        conf.set_switch_debug_mode(false);
    }

    // "View Cloud Setup Guide" opens the guide and leaves the dialog as it is.
    void help_button_opens_the_guide()
    {
        Fixture f;
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        auto d = f.dialog();
        d->findChild<QPushButton*>(QStringLiteral("help_button"))->click();
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QCOMPARE(catcher.urls, (QList<QUrl>{QUrl(QString::fromLatin1(LVXDocsPageUrl::CLOUD_ACTIVATION))}));
        QVERIFY(d->isVisible());
        QVERIFY(f.center->waits().empty());
    }
};

QTEST_MAIN(TestPrefsDialog)
#include "test_prefs_dialog.moc"
