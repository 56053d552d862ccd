/*
 * Checks the per-user application configuration and the configuration pass that merges an
 * organisation's texts into the running program and then asks the cloud for an instance profile
 * name. The AppConf tests work in a temporary folder set through LUMIVOREX_HOME. The pass tests
 * run a TestCenter on a temporary organisation folder and compare the captured log, step by step,
 * with the expected one. A pass writes to core_conf_glbl() and settings_file(), which outlive a
 * single test, so init() and cleanup() undo what the tests leave there.
 */
#include "lumivorex/settings_center/AppConfigCenter.h"
#include "lumivorex/settings_file/AppConf.h"

#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conf/OrgConfManager.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace lumivorexcore;

namespace {

// A file that cannot be opened marks the running test as failed, but QVERIFY returns from this
// helper only: the caller goes on with its next line.
void write_file(const QString& path, const QByteArray& text)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// A missing or unreadable file gives an empty array, so a before-and-after comparison also holds
// when the file exists at neither time.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Points the per-user folder at a fresh folder while it lives.
struct TempHome {
    // dir is declared before old, so the folder already exists when the body puts its path into
    // the environment.
    TempHome() : old(qgetenv("LUMIVOREX_HOME")) { qputenv("LUMIVOREX_HOME", dir.path().toUtf8()); }
    // Runs before the members are destroyed: the variable points away from the folder before dir
    // deletes it.
    ~TempHome() { qputenv("LUMIVOREX_HOME", old); }
    QString app_conf() const { return dir.path() + "/app.conf"; }
    QTemporaryDir dir;
    QByteArray old;
};

// Answers the instance-profile question with a scripted name.
class ScriptedUserManager : public UserManager {
public:
    explicit ScriptedUserManager(std::optional<QString> name) : _name(std::move(name)) {}
    std::optional<QString> get_my_instance_profile(const CloudRegionDef& region, const CloudAuth& auth) override
    {
        asked_region = region;
        asked_key = auth.aws_access_key_id;
        return _name;
    }
    // Static because the manager is made inside the pass and handed over as a unique_ptr, so a
    // test has no object to ask. The values stay until the next scripted call overwrites them.
    static inline CloudRegionDef asked_region;
    static inline QString asked_key;

private:
    std::optional<QString> _name;
};

// The centre with its organisation folder and its user manager chosen by the
// test. By default the real user manager is used.
class TestCenter : public AppConfigCenter {
public:
    // The base is built first; its org_conf is then replaced by one that reads org_dir. Both share
    // the base's core configuration and cloud manager, so what a test reads through
    // cloud_conf_manager is what the pass worked on.
    explicit TestCenter(const QString& org_dir)
        : AppConfigCenter(std::make_shared<CloudConfManager>())
    {
        org_conf = std::make_shared<OrgConfManager>(LVXEnvironment::APP, _core_conf, cloud_conf_manager,
                                                    OrgConfSource{org_dir, ::getuid()});
    }
    // Passes are stopped here and not left to the base destructor: a background pass may call the
    // override below and use scripted_name, and both are gone once this destructor has finished.
    ~TestCenter() override { _stop_passes(); }
    // To be called before configure(): the organisation step then fails with "The engine
    // configuration is missing", which gives a test a failure in the middle of a pass.
    void drop_core_conf() { _core_conf = nullptr; }

    // The two levels differ: with the outer one unset the real manager is made, while an outer
    // value holding an empty inner one makes a scripted manager that answers "no name". Assigning
    // an empty std::optional<QString> gives the second case, assigning std::nullopt the first.
    std::optional<std::optional<QString>> scripted_name; // unset: the real manager
    // Mutable because the factory method that counts is const. It counts real and scripted
    // managers alike, so 0 proves that the pass never got as far as wanting one.
    mutable int user_managers_made = 0;

protected:
    std::unique_ptr<UserManager> _create_user_manager() const override
    {
        ++user_managers_made;
        if (scripted_name)
            return std::make_unique<ScriptedUserManager>(*scripted_name);
        return AppConfigCenter::_create_user_manager();
    }
};

// Keeps the debug records and cuts their 7-character prefix: "debug: Applying app.config" becomes
// "Applying app.config". Records of other levels are dropped, so comparing this list alone does
// not reveal an error record.
QStringList debug_lines(const LogCapture& log)
{
    QStringList out;
    for (const QString& r : log.records())
        if (r.startsWith("debug: "))
            out << r.mid(7);
    return out;
}

// Compared as a whole and in order: a debug line added to the pass, removed or moved breaks each
// test that uses the list. The "Waiting ... secs" line is not part of it, as it appears only when
// a delay is given.
const QStringList PASS_WITHOUT_CLOUD = {"Starting to configure...",
                                        "Configuring org config",
                                        "Configuring org .conf finished",
                                        "Applying core.config",
                                        "Applying app.config",
                                        "Configuring instance profile settings",
                                        "No cloud conf. exiting configuring cloud settings"};

} // namespace

class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void app_conf_lives_in_the_user_folder();
    void app_conf_reads_data();
    void app_conf_reads();
    void app_conf_setter_adds_section_and_keeps_others();
    void app_conf_setter_changes_only_its_key();
    void app_conf_setter_failure_reaches_caller();
    void app_conf_unreadable_file_is_moved_aside();

    void pass_without_org_folder_changes_nothing();
    void pass_merges_org_texts_in_memory_only();
    void pass_with_only_app_text_leaves_core();
    void org_step_failure_does_not_stop_the_pass();
    void pass_waits_before_running();
    void instance_profile_name_is_stored();
    void empty_instance_profile_name_counts_as_none();
    void failing_cloud_call_ends_the_pass_in_the_base();

private:
    void clear_cloud();
    std::unique_ptr<QTemporaryDir> _org_parent;
    QString _org_dir;
};

// Qt Test runs this before each test function and each data row. Only the parent folder is made;
// _org_dir is a path to nothing until a test creates it, so having no organisation folder is the
// default case.
void TestSettings::init()
{
    _org_parent = std::make_unique<QTemporaryDir>();
    _org_dir = _org_parent->path() + "/org";
    clear_cloud();
}

// Runs after a failed test too. It removes just the sections that the organisation texts in these
// tests add, "org_core" and "help"; a test that merges another section has to have it removed
// here, or it leaks into the tests that follow.
void TestSettings::cleanup()
{
    clear_cloud();
    core_conf_glbl().config.remove_section("org_core");
    settings_file().config.remove_section("help");
    _org_parent.reset();
}

// An empty list with index -1 is the state in which a pass ends with "No cloud conf". Tests that
// need a cloud put one entry in the list and then set the index to 0.
void TestSettings::clear_cloud()
{
    core_conf_glbl().set_cloud_config_list({});
    core_conf_glbl().set_cloud__default_config_index(-1);
}

void TestSettings::app_conf_lives_in_the_user_folder()
{
    TempHome home;
    AppConf conf;
    QCOMPARE(conf.get_conf_file_path(), home.app_conf());
    QVERIFY(!conf.get_conf_file_path().startsWith(QCoreApplication::applicationDirPath()));
    QVERIFY(!QFile::exists(home.app_conf())); // not written until something is set
}

void TestSettings::app_conf_reads_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("welcome"); // -1: none
    QTest::addColumn<bool>("development");
    QTest::newRow("no file") << QString() << -1 << false;
    QTest::newRow("empty file") << "" << -1 << false;
    QTest::newRow("no general key") << "[general]\nother = 1\n" << -1 << false;
    QTest::newRow("welcome False") << "[general]\ndisplay_welcome_dialog = False\n" << 0 << false;
    QTest::newRow("welcome True") << "[general]\ndisplay_welcome_dialog = True\n" << 1 << false;
    // A value that is no boolean counts as not set, so the result is empty and not false. The
    // development mode has no such third state: there the same kind of mistake reads as false.
    QTest::newRow("welcome not a boolean") << "[general]\ndisplay_welcome_dialog = maybe\n" << -1 << false;
    QTest::newRow("no help key") << "[help]\n" << -1 << false;
    QTest::newRow("development True") << "[help]\ndevelopment_mode = True\n" << -1 << true;
    QTest::newRow("development False") << "[help]\ndevelopment_mode = False\n" << -1 << false;
    QTest::newRow("development not a boolean") << "[help]\ndevelopment_mode = sure\n" << -1 << false;
    // The key is looked up in its own section only; the same name under "general" must have no
    // effect.
    QTest::newRow("key in the wrong section") << "[general]\ndevelopment_mode = True\n" << -1 << false;
}

void TestSettings::app_conf_reads()
{
    QFETCH(QString, file);
    QFETCH(int, welcome);
    QFETCH(bool, development);
    TempHome home;
    // A null text writes no file at all, which keeps the missing file apart from a file without
    // content.
    if (!file.isNull())
        write_file(home.app_conf(), file.toUtf8());
    AppConf conf;
    const std::optional<bool> got = conf.display_welcome_dialog();
    // The column packs three states into an int: -1 expects no value, 0 expects false and 1
    // expects true. For 0, has_value() must be true and *got must equal (0 == 1), that is false.
    QCOMPARE(got.has_value(), welcome >= 0);
    if (got)
        QCOMPARE(*got, welcome == 1);
    QCOMPARE(conf.help__development_mode(), development);
}

void TestSettings::app_conf_setter_adds_section_and_keeps_others()
{
    TempHome home;
    write_file(home.app_conf(), "[help]\ndevelopment_mode = True\n");
    {
        // This object is gone before the file is read back, so the checks below see what reached
        // the disk and not what it held in memory.
        AppConf conf;
        conf.set_display_welcome_dialog(false);
    }
    const QByteArray text = read_all(home.app_conf());
    QVERIFY(text.contains("[general]"));
    QVERIFY(text.contains("display_welcome_dialog = False"));
    AppConf again;
    QCOMPARE(again.display_welcome_dialog(), std::optional<bool>(false));
    QVERIFY(again.help__development_mode());
}

void TestSettings::app_conf_setter_changes_only_its_key()
{
    TempHome home;
    // "theme" stands for a key these tests set through no setter of AppConf: it must survive the
    // rewrite, as must the order of the sections.
    write_file(home.app_conf(), "[general]\ndisplay_welcome_dialog = True\ntheme = dark\n\n[help]\ndevelopment_mode = False\n");
    AppConf conf;
    conf.set_display_welcome_dialog(false);
    const QByteArray once = read_all(home.app_conf());
    conf.set_display_welcome_dialog(false);
    QCOMPARE(read_all(home.app_conf()), once); // same value twice, same file
    AppConf again;
    QCOMPARE(again.display_welcome_dialog(), std::optional<bool>(false));
    QCOMPARE(*again.config.get("general", "theme"), QString("dark"));
    QCOMPARE(again.help__development_mode(), false);
    QCOMPARE(again.config.sections(), (QStringList{"general", "help"}));
}

void TestSettings::app_conf_setter_failure_reaches_caller()
{
    TempHome home;
    AppConf conf;
    // The per-user folder cannot be made: a file stands where it should be.
    write_file(home.dir.path() + "/blocked", "x");
    // conf was built while the variable still named the good folder. The test thus relies on the
    // path being looked up when saving, not fixed at construction.
    qputenv("LUMIVOREX_HOME", (home.dir.path() + "/blocked/home").toUtf8());
    QVERIFY_EXCEPTION_THROWN(conf.set_display_welcome_dialog(false), LVXException);
    // What was changed in memory before the failed save stays changed.
    QCOMPARE(conf.display_welcome_dialog(), std::optional<bool>(false));
}

void TestSettings::app_conf_unreadable_file_is_moved_aside()
{
    TempHome home;
    write_file(home.app_conf(), "this is = not\n[an ini file\n");
    // Capturing starts before the AppConf exists, so the error is caught whether the file is
    // loaded on construction or at the first read.
    LogCapture log;
    AppConf conf;
    QCOMPARE(conf.display_welcome_dialog(), std::nullopt);
    // The broken text is kept under another name, so the user can still recover it, and its old
    // place is free for a new file.
    QVERIFY(QFile::exists(home.app_conf() + ".unreadable"));
    QVERIFY(!QFile::exists(home.app_conf()));
    QVERIFY(log.text().contains("error: The application configuration could not be read"));
}

void TestSettings::pass_without_org_folder_changes_nothing()
{
    const QString core_before = core_conf_glbl().config.to_string();
    const QString app_before = settings_file().config.to_string();
    TestCenter center(_org_dir); // the folder does not exist
    LogCapture log;
    center.configure();
    QCOMPARE(debug_lines(log), PASS_WITHOUT_CLOUD);
    QVERIFY(!center.org_conf->has_org_config());
    QCOMPARE(core_conf_glbl().config.to_string(), core_before);
    QCOMPARE(settings_file().config.to_string(), app_before);
    // Without a cloud configuration the pass ends before it makes a user manager.
    QCOMPARE(center.user_managers_made, 0);
}

void TestSettings::pass_merges_org_texts_in_memory_only()
{
    QVERIFY(QDir().mkpath(_org_dir));
    write_file(_org_dir + "/core.conf", "[org_core]\nname = acme\n");
    write_file(_org_dir + "/app.conf", "[help]\ndevelopment_mode = True\n");
    // A precondition: were the mode already on, the check after the pass would prove nothing about
    // the merge.
    QVERIFY(!settings_file().help__development_mode());
    const QByteArray app_file_before = read_all(settings_file().get_conf_file_path());

    TestCenter center(_org_dir);
    LogCapture log;
    center.configure_async(); // as the state starts it: in the background
    // Waits for the last line of the pass while the event loop runs. Reading the global
    // configurations earlier would race with the merge in the background.
    QTRY_VERIFY(log.text().contains("No cloud conf. exiting configuring cloud settings"));
    QCOMPARE(debug_lines(log), PASS_WITHOUT_CLOUD);
    QCOMPARE(*core_conf_glbl().config.get("org_core", "name"), QString("acme"));
    QVERIFY(settings_file().help__development_mode()); // the file itself does not hold the key
    QCOMPARE(read_all(settings_file().get_conf_file_path()), app_file_before);
}

// The two organisation texts are independent: with core.conf missing, app.conf is still merged and
// the core configuration stays as it was.
void TestSettings::pass_with_only_app_text_leaves_core()
{
    QVERIFY(QDir().mkpath(_org_dir));
    write_file(_org_dir + "/app.conf", "[help]\ndevelopment_mode = True\n");
    const QString core_before = core_conf_glbl().config.to_string();
    TestCenter center(_org_dir);
    center.configure();
    QCOMPARE(core_conf_glbl().config.to_string(), core_before);
    QVERIFY(settings_file().help__development_mode());
}

void TestSettings::org_step_failure_does_not_stop_the_pass()
{
    QVERIFY(QDir().mkpath(_org_dir));
    write_file(_org_dir + "/app.conf", "[help]\ndevelopment_mode = True\n");
    TestCenter center(_org_dir);
    center.drop_core_conf();
    LogCapture log;
    center.configure();
    const QStringList records = log.records();
    // indexOf() wants the expression to match the whole record, hence the trailing ".*"; the
    // option lets the dot cross line breaks, as the record may carry the failure's text over
    // several lines.
    const int failed = records.indexOf(QRegularExpression("^error: Could not configure org .conf.*",
                                                          QRegularExpression::DotMatchesEverythingOption));
    QVERIFY2(failed >= 0, qPrintable(log.text()));
    QVERIFY(records.at(failed).contains("The engine configuration is missing")); // with the failure
    QVERIFY(!records.contains("debug: Configuring org .conf finished"));
    // These are raw records with their level, so a second error after the failed step would show
    // up here, unlike in debug_lines().
    const QStringList after = records.mid(failed + 1);
    QCOMPARE(after, (QStringList{"debug: Applying core.config", "debug: Applying app.config",
                                 "debug: Configuring instance profile settings",
                                 "debug: No cloud conf. exiting configuring cloud settings"}));
    QVERIFY(!settings_file().help__development_mode()); // the organisation was not read
}

void TestSettings::pass_waits_before_running()
{
    TestCenter center(_org_dir);
    {
        LogCapture log;
        // A delay of zero still counts as a delay and logs the waiting line; configure() without
        // an argument logs none.
        center.configure(0.0);
        QCOMPARE(debug_lines(log).first(), QString("Waiting 0 secs before running configure"));
        QCOMPARE(debug_lines(log).mid(1), PASS_WITHOUT_CLOUD);
    }
    {
        // A fresh capture, so that first() is the waiting line of this pass and not of the one
        // before.
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        center.refresh_async(0.4);
        // The delay is 400 ms, so a call that waited in the foreground could not pass this limit.
        QVERIFY(clock.elapsed() < 100); // returns at once
        QTRY_VERIFY(log.text().contains("Configuring org config"));
        // Leaves 10 ms below the 400 ms asked for, as timers and clocks round differently. Polling
        // can only make the measured time longer, so it cannot cause a failure here.
        QVERIFY2(clock.elapsed() >= 390, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(debug_lines(log).first(), QString("Waiting 0.4 secs before running configure"));
    }
}

void TestSettings::instance_profile_name_is_stored()
{
    CloudConf conf(CloudConf::Args{"aws", "eu-west-1", "123", "alice", "AKIAALICE", "s3cr3t", {}, {}, {}});
    core_conf_glbl().set_cloud_config_list({conf.to_conf_dict()});
    core_conf_glbl().set_cloud__default_config_index(0);
    TestCenter center(_org_dir);
    center.scripted_name = QString("lvx-node-profile");
    LogCapture log;
    center.configure();
    // One manager per pass; the two checks that follow show that it was asked with the region and
    // access key of the default cloud configuration.
    QCOMPARE(center.user_managers_made, 1);
    QCOMPARE(ScriptedUserManager::asked_region, *CloudRegions::find_by_name("eu-west-1"));
    QCOMPARE(ScriptedUserManager::asked_key, QString("AKIAALICE"));
    QCOMPARE(debug_lines(log).last(), QString("Finished configuring instance profile settings. Instance profile name: "
                                              "lvx-node-profile created or updated."));
    // A node launch later asks the same manager and finds the name.
    QCOMPARE(center.cloud_conf_manager->get_default_cloud_conf()->instance_profile_name(),
             QString("lvx-node-profile"));
    // text() holds debug and error records alike, so the secret key must not appear in either.
    QVERIFY(!log.text().contains("s3cr3t"));
}

void TestSettings::empty_instance_profile_name_counts_as_none()
{
    CloudConf conf(CloudConf::Args{"aws", "eu-west-1", "123", "alice", "AKIAALICE", "s", {}, {}, {}});
    core_conf_glbl().set_cloud_config_list({conf.to_conf_dict()});
    core_conf_glbl().set_cloud__default_config_index(0);
    // An empty name and no name at all must end the same way. Each turn builds a new center with
    // its own cloud manager, so nothing stored in the first turn can reach the second.
    for (const std::optional<QString>& answer : {std::optional<QString>(QString()), std::optional<QString>()}) {
        TestCenter center(_org_dir);
        center.scripted_name = answer;
        LogCapture log;
        center.configure();
        QCOMPARE(debug_lines(log).last(),
                 QString("Finished configuring instance profile settings. Couldn't create instance profile name."));
        QCOMPARE(center.cloud_conf_manager->get_default_cloud_conf()->instance_profile_name(), QString());
    }
}

void TestSettings::failing_cloud_call_ends_the_pass_in_the_base()
{
    QVERIFY(QDir().mkpath(_org_dir));
    write_file(_org_dir + "/core.conf", "[org_core]\nname = acme\n");
    CloudConf conf(CloudConf::Args{"aws", "eu-west-1", "123", "alice", "AKIAALICE", "s", {}, {}, {}});
    core_conf_glbl().set_cloud_config_list({conf.to_conf_dict()});
    core_conf_glbl().set_cloud__default_config_index(0);
    TestCenter center(_org_dir); // the real user manager: the cloud cannot be asked
    LogCapture log;
    center.configure_async();
    // Unlike a failure in the organisation step, which is logged and passed over, this one ends
    // the pass: the base logs it as an error and the "Finished" line never comes.
    QTRY_VERIFY(log.text().contains("error: The configuration pass (app) failed"));
    QVERIFY(log.text().contains("instance profile"));
    QVERIFY(!log.text().contains("Finished configuring instance profile settings"));
    QCOMPARE(*core_conf_glbl().config.get("org_core", "name"), QString("acme")); // earlier merges stay
    QCOMPARE(center.cloud_conf_manager->get_default_cloud_conf()->instance_profile_name(), QString());
}

// A QCoreApplication is enough: applicationDirPath() and the event loop behind QTRY_VERIFY need
// one, but no test opens a window.
QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
