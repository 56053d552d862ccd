/*
 * Tests the cloud side of the core library: stored accounts and their secret keys, nodes,
 * organisation configuration and the background configuration passes. Each test gets a fresh
 * temporary LUMIVOREX_HOME, and several CoreConf instances in one test meet through the files
 * there, which is how the tests tell what was saved from what is only in memory. A scripted
 * configuration centre and an in-memory keyring stand in for the real ones where a test must
 * choose their behaviour. The environment is shared by the whole process, so tests that change a
 * variable put it back themselves.
 */
#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/cloud/CloudRegions.h"
#include "lumivorexcore/cloud/NodeState.h"
#include "lumivorexcore/cloud/UserManager.h"
#include "lumivorexcore/conf/ConfigCenter.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conf/Keyring.h"
#include "lumivorexcore/conf/OrgConfManager.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace lumivorexcore;

namespace {

// The tests search files and keyring entries for these exact bytes. It holds slashes, so a writer
// that escaped them would make the "contains" checks fail and the "does not contain" checks prove
// nothing.
const QString SECRET = QStringLiteral("wJvxcGJfgEHAS/D6PNTUV/kOjBhaDQwdHRQYCY");

// Goes through CloudConf so that the map has the keys a stored list uses, such as "secret_key",
// instead of repeating them here. The three trailing arguments stay empty; the instance profile
// test relies on that for the account it leaves alone.
QVariantMap conf_dict(const QString& user, const QString& access_key, const QString& secret,
                      const QString& region = QStringLiteral("eu-west-1"))
{
    CloudConf c(CloudConf::Args{QStringLiteral("aws"), region, QStringLiteral("123456789012"), user, access_key,
                                secret, QString(), QString(), QString()});
    return c.to_conf_dict();
}

// A missing file, or a folder in its place, reads as empty. A "does not contain" check passes on
// it too, so check that the file exists where that matters.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns 0 when the path cannot be examined, which matches none of the expected modes. The mask
// drops the file type bits: a regular file with st_mode 0100600 gives 0600.
mode_t file_mode(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// A failed check in here ends only this helper; the calling test runs on, already marked as
// failed.
void write_file(const QString& path, const QByteArray& text, mode_t mode)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    // Set after writing because the mode of a newly created file is cut by the umask: under 022 a
    // wanted 0664 would come out as 0644, and the group-writable case would test nothing.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// A configuration centre whose pass is scripted by the test.
class ScriptedCenter : public ConfigCenter {
public:
    // What a pass does. It runs in the background, so what it shares with the test must be atomic
    // or locked, and it must be set before a pass is asked for.
    std::function<void(ScriptedCenter&, std::optional<double>)> body;
    std::atomic<int> runs{0};
    // Passes have to end here, while `body`, `runs` and the override of configure() still exist;
    // in the base destructor they would already be gone.
    ~ScriptedCenter() override { _stop_passes(); }
    void configure(std::optional<double> wait) override
    {
        // Counted before the body runs, so `runs` tells how many passes have started, not how many
        // have finished. The destruction test needs this: its pass is still waiting when it is
        // counted.
        ++runs;
        body(*this, wait);
    }
    // Lets a script call the wait of the base class. The destruction test takes true as "go on"
    // and expects no true from a wait cut short.
    bool wait_before_running(double secs) { return _wait_before_running(secs); }

protected:
    // Shows up in the log as "(app)", which the pass failure test looks for.
    LVXEnvironment _environment() const override { return LVXEnvironment::APP; }
};

// An in-memory keyring that answers as the test says.
class FakeKeyring : public Keyring {
public:
    // False plays a keyring that cannot be reached: reads give Unavailable, and writes and
    // removals fail whatever takes_writes says.
    bool answers = true;
    // False plays a locked or read-only keyring: reads still work, changes are refused.
    bool takes_writes = true;
    // Open to the tests, which look up an entry by the path of the secret file, the key under
    // which CoreConf stores the secrets.
    QMap<QString, QByteArray> entries;
    // Keeps "no keyring" (Unavailable) apart from "a keyring without this entry" (NotFound).
    // `data` is written only when the result is Found.
    Status read(const QString& key, QByteArray* data) override
    {
        if (!answers)
            return Status::Unavailable;
        if (!entries.contains(key))
            return Status::NotFound;
        *data = entries.value(key);
        return Status::Found;
    }
    bool write(const QString& key, const QByteArray& data) override
    {
        if (!answers || !takes_writes)
            return false;
        entries.insert(key, data);
        return true;
    }
    // Removing a key that is not there succeeds, so false means only that the keyring refused.
    bool remove(const QString& key) override
    {
        if (!answers || !takes_writes)
            return false;
        entries.remove(key);
        return true;
    }
};

} // namespace

// Qt Test runs the private slots in the order declared, with init() and cleanup() around each test
// and each data row. A slot ending in _data is no test: it supplies the rows for the slot of the
// same name without the ending.
class TestCoreCloud : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void secret_keys_never_reach_core_conf();
    void secret_file_is_narrowed_when_too_open();
    void dropping_a_conf_drops_its_secret();
    void secret_keys_go_where_they_can_be_kept_data();
    void secret_keys_go_where_they_can_be_kept();
    void secret_file_moves_into_a_keyring_that_answers();
    void qtkeychain_without_a_session_bus_does_not_answer();
    void qtkeychain_keeps_secrets_where_a_keyring_answers();
    void damaged_secret_file_is_set_aside();
    void failed_write_changes_nothing();
    void secret_that_cannot_be_kept_is_refused_data();
    void secret_that_cannot_be_kept_is_refused();
    void default_config_index_data();
    void default_config_index();
    void instance_profile_name_lands_on_the_default();
    void conf_manager_reads_stored_list();
    void region_equality_is_by_value();

    void node_state_texts();
    void cloud_manager_lookups();
    void node_list_is_safe_across_threads();
    void user_manager_reports_failure();

    void org_conf_source_data();
    void org_conf_source();
    void org_conf_system_source_is_root_owned_etc();

    void config_center_catches_pass_failures();
    void config_center_runs_passes_one_at_a_time();
    void config_center_destruction_cuts_waits_short();

private:
    // Held by pointer so that init() can make a new folder for each run and cleanup() can delete
    // it at a known moment.
    std::unique_ptr<QTemporaryDir> _home;
    QByteArray _old_home;
};

void TestCoreCloud::init()
{
    _old_home = qgetenv("LUMIVOREX_HOME");
    _home = std::make_unique<QTemporaryDir>();
    // Has to happen before a test builds its CoreConf. Tests that expect an empty list or an unset
    // default index at the start depend on this new folder.
    qputenv("LUMIVOREX_HOME", _home->path().toUtf8());
}

void TestCoreCloud::cleanup()
{
    qputenv("LUMIVOREX_HOME", _old_home);
    // Destroying the QTemporaryDir deletes the folder with the configuration and secret files in
    // it.
    _home.reset();
}

void TestCoreCloud::secret_keys_never_reach_core_conf()
{
    {
        CoreConf conf(nullptr);
        // The null keyring given above leaves the secret file as the only place for the secrets.
        conf.set_cloud_config_list({conf_dict("alice", "AKIAALICE", SECRET), conf_dict("bob", "AKIABOB", "bobsecret")});
        conf.set_cloud__default_config_index(0);

        const QByteArray core_text = read_all(conf.get_conf_file_path());
        // Shows that the list did reach the file; without it the checks below would also pass on
        // an empty or missing file.
        QVERIFY(core_text.contains("AKIAALICE"));
        QVERIFY2(!core_text.contains(SECRET.toUtf8()), core_text.constData());
        QVERIFY(!core_text.contains("bobsecret"));
        // The field itself must be absent, not just blank.
        QVERIFY(!core_text.contains("secret_key"));

        QVERIFY(QFile::exists(conf.cloud_secret_file_path()));
        QCOMPARE(file_mode(conf.cloud_secret_file_path()), mode_t(0600));
        QVERIFY(read_all(conf.cloud_secret_file_path()).contains(SECRET.toUtf8()));
    }
    // A new instance reads the whole record back, secret included.
    CoreConf again(nullptr);
    const auto list = again.cloud_config_list();
    QCOMPARE(list.size(), 2);
    QCOMPARE(list[0].value("secret_key").toString(), SECRET);
    QCOMPARE(list[1].value("secret_key").toString(), QString("bobsecret"));
    // The manager joins the list with the default index: index 0 was stored above, so the default
    // is alice, with her secret filled in from the other file.
    CloudConfManager manager(&again);
    const CloudConfPtr def = manager.get_default_cloud_conf();
    QVERIFY(def);
    QCOMPARE(def->user_name(), QString("alice"));
    QCOMPARE(def->cloud_auth().aws_secret_access_key, SECRET);
    QVERIFY(def->is_ready());
}

// Where the secret keys go: the keyring while it answers and takes them,
// otherwise the owner-only file; never the configuration file.
void TestCoreCloud::secret_keys_go_where_they_can_be_kept_data()
{
    // The two switches are copied into the FakeKeyring; `backend` is the name expected from
    // cloud_secret_backend().
    QTest::addColumn<bool>("answers");
    QTest::addColumn<bool>("takes_writes");
    QTest::addColumn<QString>("backend");
    QTest::newRow("keyring answers") << true << true << "keyring";
    // takes_writes has no effect in this row, because the fake keyring looks at `answers` first.
    QTest::newRow("no keyring answers") << false << true << "file";
    QTest::newRow("keyring refuses writes") << true << false << "file";
}

void TestCoreCloud::secret_keys_go_where_they_can_be_kept()
{
    QFETCH(bool, answers);
    QFETCH(bool, takes_writes);
    QFETCH(QString, backend);
    auto keyring = std::make_shared<FakeKeyring>();
    keyring->answers = answers;
    keyring->takes_writes = takes_writes;
    {
        CoreConf conf(keyring);
        conf.set_cloud_config_list({conf_dict("alice", "AKIAALICE", SECRET)});
        QCOMPARE(conf.cloud_secret_backend(), backend);
        QVERIFY(!read_all(conf.get_conf_file_path()).contains(SECRET.toUtf8()));
        const bool in_keyring = backend == QLatin1String("keyring");
        // The secret is in exactly one place: with a working keyring no file may exist, not even
        // an empty one.
        QCOMPARE(QFile::exists(conf.cloud_secret_file_path()), !in_keyring);
        if (!in_keyring)
            QCOMPARE(file_mode(conf.cloud_secret_file_path()), mode_t(0600));
        // value() gives an empty array for a missing key, so one comparison serves both cases:
        // false is expected when the file was used.
        QCOMPARE(keyring->entries.value(conf.cloud_secret_file_path()).contains(SECRET.toUtf8()), in_keyring);
    }
    // A new instance over the same keyring reads the secret back.
    CoreConf again(keyring);
    // In the row that refuses writes, this keyring answers NotFound, and the secret must still be
    // found in the file. value(0) turns an empty list into a failed comparison instead of an
    // out-of-range access.
    QCOMPARE(again.cloud_config_list().value(0).value("secret_key").toString(), SECRET);
}

// Secrets kept in the file while no keyring answered move into the keyring
// once one does; the file goes.
void TestCoreCloud::secret_file_moves_into_a_keyring_that_answers()
{
    {
        // With no keyring the secrets start out in the file, as the last check of this block
        // confirms.
        CoreConf conf(nullptr);
        conf.set_cloud_config_list({conf_dict("alice", "AKIAALICE", SECRET), conf_dict("bob", "AKIABOB", "bobsecret")});
        QVERIFY(QFile::exists(conf.cloud_secret_file_path()));
    }
    auto keyring = std::make_shared<FakeKeyring>();
    CoreConf conf(keyring);
    // The list is read before the file is looked at, so the test holds whether the move happens on
    // construction or on the first read.
    const QList<QVariantMap> list = conf.cloud_config_list();
    QCOMPARE(list.size(), 2);
    QCOMPARE(list[0].value("secret_key").toString(), SECRET);
    QCOMPARE(list[1].value("secret_key").toString(), QString("bobsecret"));
    QVERIFY(!QFile::exists(conf.cloud_secret_file_path()));
    // The entry keeps the path of the secret file as its key even though that file is now gone.
    QVERIFY(keyring->entries.value(conf.cloud_secret_file_path()).contains("bobsecret"));
    // Dropping every configuration empties the keyring entry.
    conf.set_cloud_config_list({});
    QVERIFY(!keyring->entries.contains(conf.cloud_secret_file_path()));
}

// The real keyring of this build, with no session bus to reach: it answers
// "unavailable" (in time), so the secrets stay in the owner-only file.
void TestCoreCloud::qtkeychain_without_a_session_bus_does_not_answer()
{
    const QByteArray old_bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray old_display = qgetenv("DISPLAY");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumivorex-test-bus");
    // D-Bus can also look for a session bus through the X display, so hiding the address alone
    // might not be enough.
    qunsetenv("DISPLAY");
    const std::shared_ptr<Keyring> keyring = make_qtkeychain_keyring(20000);
    if (!keyring)
        QSKIP("built without qtkeychain");
    QByteArray data;
    // Has to be Unavailable and not NotFound: NotFound would mean a keyring that works and merely
    // lacks the entry.
    QCOMPARE(keyring->read(QStringLiteral("probe"), &data), Keyring::Status::Unavailable);
    QVERIFY(!keyring->write(QStringLiteral("probe"), "x"));
    {
        CoreConf conf(keyring);
        conf.set_cloud_config_list({conf_dict("alice", "AKIAALICE", SECRET)});
        QCOMPARE(conf.cloud_secret_backend(), QStringLiteral("file"));
        QCOMPARE(file_mode(conf.cloud_secret_file_path()), mode_t(0600));
    }
    // An unset and an empty variable both read as empty here, and both end up unset.
    if (old_bus.isEmpty())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", old_bus);
    if (!old_display.isEmpty())
        qputenv("DISPLAY", old_display);
}

// Where a desktop keyring answers (a session with a Secret Service), the real
// keyring keeps the secret keys and no file holds them.
void TestCoreCloud::qtkeychain_keeps_secrets_where_a_keyring_answers()
{
    const std::shared_ptr<Keyring> keyring = make_qtkeychain_keyring(20000);
    QByteArray data;
    // The probe entry need not exist: NotFound already proves that a keyring answers. Only
    // Unavailable, or a build without one, skips the test.
    if (!keyring || keyring->read(QStringLiteral("lumivorex-test-probe"), &data) == Keyring::Status::Unavailable)
        QSKIP("no desktop keyring answers here");
    {
        CoreConf conf(keyring);
        conf.set_cloud_config_list({conf_dict("alice", "AKIAALICE", SECRET)});
        QCOMPARE(conf.cloud_secret_backend(), QStringLiteral("keyring"));
        QVERIFY(!QFile::exists(conf.cloud_secret_file_path()));
        QVERIFY(!read_all(conf.get_conf_file_path()).contains(SECRET.toUtf8()));
    }
    {
        // A second instance has nothing in memory, so the secret it returns must have come from
        // the keyring.
        CoreConf again(keyring);
        QCOMPARE(again.cloud_config_list().value(0).value("secret_key").toString(), SECRET);
        again.set_cloud_config_list({}); // leaves no entry behind
    }
    // The entry lives in the user's real keyring, outside the temporary home, so cleanup() would
    // not remove it. The throwaway CoreConf only supplies the key, which is the same path because
    // the home is the same.
    QCOMPARE(keyring->read(CoreConf(nullptr).cloud_secret_file_path(), &data), Keyring::Status::NotFound);
}

void TestCoreCloud::secret_file_is_narrowed_when_too_open()
{
    CoreConf conf(nullptr);
    conf.set_cloud_config_list({conf_dict("alice", "AKIAALICE", SECRET)});
    // Opens the file to group and others behind the back of the running instance, which has to
    // notice it on a later read.
    QCOMPARE(::chmod(QFile::encodeName(conf.cloud_secret_file_path()).constData(), 0644), 0);
    // Must exist before the read below, since that read logs the message.
    LogCapture log;
    // One read does both things: it still returns the secret and narrows the file.
    QCOMPARE(conf.cloud_config_list().first().value("secret_key").toString(), SECRET);
    QCOMPARE(file_mode(conf.cloud_secret_file_path()), mode_t(0600));
    QVERIFY(log.text().contains("permissions were set to 0600"));
}

void TestCoreCloud::dropping_a_conf_drops_its_secret()
{
    CoreConf conf(nullptr);
    conf.set_cloud_config_list({conf_dict("alice", "AKIAALICE", SECRET), conf_dict("bob", "AKIABOB", "bobsecret")});
    // Storing a list replaces the whole set of secrets, so alice's goes although nothing names
    // her.
    conf.set_cloud_config_list({conf_dict("bob", "AKIABOB", "bobsecret")});
    QVERIFY(!read_all(conf.cloud_secret_file_path()).contains(SECRET.toUtf8()));
    conf.set_cloud_config_list({});
    // With no secret left the file is removed, not kept empty.
    QVERIFY(!QFile::exists(conf.cloud_secret_file_path()));
    QVERIFY(conf.cloud_config_list().isEmpty());
}

// A secret file cut short was overwritten by the next save with only the
// secrets of that save: the others were lost. It is reported, then kept
// aside (never overwritten) when a list is stored.
void TestCoreCloud::damaged_secret_file_is_set_aside()
{
    CoreConf conf(nullptr);
    conf.set_cloud_config_list({conf_dict("alice", "AKIAALICE", SECRET), conf_dict("bob", "AKIABOB", "bobsecret")});
    const QString path = conf.cloud_secret_file_path();
    QCOMPARE(conf.cloud_secrets_error(), QString());
    QByteArray cut = read_all(path);
    // One missing byte at the end is enough to make the file invalid.
    cut.chop(1);
    // Written with the correct mode, so that the damage is the only thing wrong with the file.
    write_file(path, cut, 0600);
    QVERIFY2(conf.cloud_secrets_error().contains("not a valid secret file"), qPrintable(conf.cloud_secrets_error()));
    // The accounts live in the configuration file, which is whole: both stay listed, and only the
    // secret comes back empty.
    QCOMPARE(conf.cloud_config_list().size(), 2);
    QVERIFY(conf.cloud_config_list().first().value("secret_key").toString().isEmpty());
    // Reading alone changes nothing.
    QCOMPARE(read_all(path), cut);

    // Round 1 sets the damaged file aside as ".unreadable" and brings the list to 3 entries; round
    // 2 finds that name taken, uses ".unreadable.2" and brings it to 4. Carol is added twice with
    // the same key and secret, which is allowed.
    for (int round = 1; round <= 2; ++round) {
        conf.add_cloud_config_as_default(conf_dict("carol", "AKIACAROL", "carolsecret"));
        const QString aside = path + (round == 1 ? QStringLiteral(".unreadable") : QStringLiteral(".unreadable.2"));
        QCOMPARE(read_all(aside), cut);
        QCOMPARE(file_mode(aside), mode_t(0600));
        // Once the damaged file is out of the way and a new one is written, the error is gone.
        QCOMPARE(conf.cloud_secrets_error(), QString());
        const QList<QVariantMap> list = conf.cloud_config_list();
        QCOMPARE(list.size(), 2 + round);
        QCOMPARE(list.last().value("secret_key").toString(), QString("carolsecret"));
        write_file(path, cut, 0600); // damaged again: the first copy set aside stays
    }
    // The second round must not have replaced the first copy.
    QCOMPARE(read_all(path + ".unreadable"), cut);
}

// A secret file that could not be written (a folder in its place) was only
// logged: the list was saved and the new secret lost. A failed write of the
// secrets or of the list now changes nothing and throws.
void TestCoreCloud::failed_write_changes_nothing()
{
    CoreConf conf(nullptr);
    conf.set_cloud_config_list({conf_dict("alice", "AKIAALICE", SECRET)});
    const QString secrets = conf.cloud_secret_file_path();
    const QString core = conf.get_conf_file_path();
    const QByteArray core_before = read_all(core);
    const QByteArray secrets_before = read_all(secrets);
    const QList<QVariantMap> two{conf_dict("alice", "AKIAALICE", SECRET), conf_dict("bob", "AKIABOB", "bobsecret")};
    // The message of storing `two`; "" when it was stored.
    auto refusal = [&conf, &two]() -> QString {
        // Only a UserError is turned into text. Another kind of exception would leave the lambda
        // and fail the test.
        try {
            conf.set_cloud_config_list(two);
        } catch (const UserError& e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    };

    QVERIFY(QFile::remove(secrets));
    // A folder at the path makes the write fail even when the tests run as root, which file
    // permissions would not do.
    QVERIFY(QDir().mkpath(secrets));
    const QString secrets_refused = refusal();
    QVERIFY2(secrets_refused.contains("secret keys could not be stored"), qPrintable(secrets_refused));
    QCOMPARE(read_all(core), core_before);
    // A new instance sees what is on disk, the next line what the running one believes: both must
    // still have one account.
    QCOMPARE(CoreConf(nullptr).cloud_config_list().size(), 1);
    QCOMPARE(conf.cloud_config_list().size(), 1);
    QVERIFY(QFileInfo(secrets).isDir());
    // rmdir() removes only an empty folder, so this also shows that the failed write left nothing
    // inside.
    QVERIFY(QDir().rmdir(secrets));
    // Puts back the stored state, so that the second half fails for one reason only.
    write_file(secrets, secrets_before, 0600);

    // The list's own file cannot be written: the secrets are put back.
    QVERIFY(QFile::remove(core));
    QVERIFY(QDir().mkpath(core));
    const QString list_refused = refusal();
    QVERIFY2(list_refused.contains("engine configuration could not be written"), qPrintable(list_refused));
    // Equal bytes mean that bob's secret is not left behind without an account in the list.
    QCOMPARE(read_all(secrets), secrets_before);
    // The list's file is a folder at this point, so only the running instance can be asked.
    QCOMPARE(conf.cloud_config_list().size(), 1);
    QVERIFY(QDir().rmdir(core));
}

void TestCoreCloud::secret_that_cannot_be_kept_is_refused_data()
{
    QTest::addColumn<QList<QVariantMap>>("list");
    QTest::addColumn<QString>("fragment");
    // The first entry is valid and the second is not, so the row also shows that one bad entry
    // refuses the whole list.
    QTest::newRow("secret without access key")
        << QList<QVariantMap>{conf_dict("carol", "AKIACAROL", "carolsecret"), conf_dict("dave", "", "davesecret")}
        << "The cloud configuration 'dave' has a secret access key but no access key ID";
    // With no user name to quote, the message gives the position, counted from 1.
    QTest::newRow("unnamed, without access key") << QList<QVariantMap>{conf_dict("", "", "davesecret")}
                                                 << "The cloud configuration number 1 has";
    // With secrets filed under the access key, one of these two would overwrite the other.
    QTest::newRow("two secrets for one access key")
        << QList<QVariantMap>{conf_dict("carol", "AKIASAME", "one"), conf_dict("dave", "AKIASAME", "two")}
        << "'carol' and 'dave' have the same access key ID but different secret access keys";
}

// Secret keys are stored by access key: a list holding one that could not be
// found again lost it silently. It is refused whole, and what was stored stays.
void TestCoreCloud::secret_that_cannot_be_kept_is_refused()
{
    QFETCH(QList<QVariantMap>, list);
    QFETCH(QString, fragment);
    CoreConf conf(nullptr);
    conf.set_cloud_config_list({conf_dict("alice", "AKIAALICE", SECRET)});
    const QByteArray core_before = read_all(conf.get_conf_file_path());
    const QByteArray secrets_before = read_all(conf.cloud_secret_file_path());
    try {
        conf.set_cloud_config_list(list);
        // QFAIL returns from the test, so the checks below run only after a UserError.
        QFAIL("the list was stored");
    } catch (const UserError& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(fragment), e.what());
    }
    // Compared byte for byte: a refused list must not even cause the files to be rewritten with
    // other content.
    QCOMPARE(read_all(conf.get_conf_file_path()), core_before);
    QCOMPARE(read_all(conf.cloud_secret_file_path()), secrets_before);
    const auto stored = CoreConf().cloud_config_list();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].value("secret_key").toString(), SECRET);

    // The same secret under one access key twice is one secret: kept.
    conf.set_cloud_config_list({conf_dict("alice", "AKIAALICE", SECRET), conf_dict("alice2", "AKIAALICE", SECRET)});
    for (const QVariantMap& d : CoreConf().cloud_config_list())
        QCOMPARE(d.value("secret_key").toString(), SECRET);
}

void TestCoreCloud::default_config_index_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("expected");
    // The null string stands for "write nothing"; the test below leaves the option out for it.
    QTest::newRow("unset") << QString() << -1;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("two") << "2" << 2;
    // Text that is no number and negative numbers both give -1, the value for "no default".
    QTest::newRow("not a number") << "first" << -1;
    QTest::newRow("negative") << "-1" << -1;
}

void TestCoreCloud::default_config_index()
{
    QFETCH(QString, stored);
    QFETCH(int, expected);
    CoreConf conf(nullptr);
    // Writes the raw text past the setter, as an edit of the file by hand could leave it.
    if (!stored.isNull())
        conf.config.set("cloud", "default_config_index", stored);
    QCOMPARE(conf.cloud__default_config_index(), expected);
    conf.set_cloud__default_config_index(3);
    QCOMPARE(CoreConf().cloud__default_config_index(), 3); // saved at once
}

void TestCoreCloud::instance_profile_name_lands_on_the_default()
{
    CoreConf conf(nullptr);
    conf.set_cloud_config_list({conf_dict("alice", "AKIAALICE", SECRET), conf_dict("bob", "AKIABOB", "b")});
    QVERIFY(!conf.set_default_cloud_config_instance_profile_name("lvx-profile")); // no default yet
    // From here the default is bob, the second entry.
    conf.set_cloud__default_config_index(1);
    QVERIFY(conf.set_default_cloud_config_instance_profile_name("lvx-profile"));
    CoreConf again(nullptr);
    CloudConfManager manager(&again);
    QCOMPARE(manager.get_default_cloud_conf()->instance_profile_name(), QString("lvx-profile"));
    // The name must land on the default account alone; alice keeps an empty one.
    QCOMPARE(manager.get_cloud_config_list()[0]->instance_profile_name(), QString());
    // Storing the profile name must not cost the account its secret.
    QCOMPARE(manager.get_default_cloud_conf()->cloud_auth().aws_secret_access_key, QString("b"));
}

void TestCoreCloud::conf_manager_reads_stored_list()
{
    CoreConf conf(nullptr);
    // Made before a list is stored, so the later checks also show that the manager reads the
    // configuration when asked and keeps no early copy.
    CloudConfManager manager(&conf);
    QVERIFY(!manager.get_default_cloud_conf());
    QVERIFY(manager.get_cloud_config_list().isEmpty());
    conf.set_cloud_config_list({conf_dict("alice", "AKIAA", "s1"), conf_dict("bob", "AKIAB", "s2", "us-east-1")});
    // Two accounts allow the indexes 0 and 1; 5 must give no default instead of the nearest
    // account.
    conf.set_cloud__default_config_index(5); // out of range
    QVERIFY(!manager.get_default_cloud_conf());
    const auto list = manager.get_cloud_config_list();
    QCOMPARE(list.size(), 2);
    QCOMPARE(list[0]->user_name(), QString("alice"));
    QCOMPARE(list[1]->user_name(), QString("bob"));
    QCOMPARE(list[1]->cloud_region_name(), QString("us-east-1"));

    // The stored text may be damaged by hand: no configuration, no crash.
    conf.config.set("cloud", "config_list", "[{broken");
    QVERIFY(manager.get_cloud_config_list().isEmpty());
}

void TestCoreCloud::region_equality_is_by_value()
{
    const auto listed = CloudRegions::find_by_name("eu-west-1");
    QVERIFY(listed);
    CloudConf conf(CloudConf::Args{"aws", "eu-west-1", "1", "u", "k", "s", {}, {}, {}});
    // Compares what the two definitions hold. The contains() check below relies on the same
    // operator.
    QVERIFY(conf.cloud_region_def() == *listed);
    QVERIFY(CloudRegions::region_list().contains(conf.cloud_region_def()));
    // The definitions differ only in their last field, so equality has to take that one into
    // account too.
    QVERIFY(CloudRegionDef("aws", "x", "X") != CloudRegionDef("aws", "x", "Y"));
    // A region missing from the list is still usable: its name then serves as its display name as
    // well.
    CloudConf unlisted(CloudConf::Args{"aws", "mars-north-1", "1", "u", "k", "s", {}, {}, {}});
    QCOMPARE(unlisted.cloud_region_def(), CloudRegionDef("aws", "mars-north-1", "mars-north-1"));
    // The order of the list counts: us-east-1 has to stay first.
    QCOMPARE(CloudRegions::region_list().first().name, QString("us-east-1"));
    // Neither a key pair nor a profile: not ready.
    QVERIFY(!CloudConf(CloudConf::Args{"aws", "eu-west-1", "1", "u", "k", "", {}, {}, {}}).is_ready());
    // A profile name is enough without a key pair.
    QVERIFY(CloudConf(CloudConf::Args{"aws", "eu-west-1", "1", "u", "", "", "default", {}, {}}).is_ready());
}

void TestCoreCloud::node_state_texts()
{
    QCOMPARE(NodeState(NodeState::SHUTTING_DOWN).to_display_state().value, QString("Shutting down"));
    QCOMPARE(QString(NodeState(NodeState::RUNNING).to_display_state()), QString("Running"));
    QVERIFY(NodeState::from_text("terminated") == NodeState::TERMINATED);
    QVERIFY(NodeState::from_text("shutting-down") == NodeState::SHUTTING_DOWN);
    // Unknown text falls back to PENDING instead of failing.
    QVERIFY(NodeState::from_text("???") == NodeState::PENDING);
    // value() gives the lower-case form that from_text() reads, not the display text.
    QCOMPARE(NodeState(NodeState::STOPPING).value(), QString("stopping"));
}

void TestCoreCloud::cloud_manager_lookups()
{
    CoreConf conf(nullptr);
    CloudManager manager(nullptr, &conf);
    // Created as RUNNING but not ready. The two are separate: get_ready_node_next_in_line() finds
    // nothing until set_ready(true).
    auto a = std::make_shared<CloudNode>(CloudNode::Args{"A", "i-a", "", "", {}, NodeState::RUNNING, {}, {}, {}});
    auto b = std::make_shared<CloudNode>(CloudNode::Args{"B", "i-b", "", "", {}, NodeState::RUNNING, {}, {}, {}});
    auto local = std::make_shared<LocalTestCloudNode>();
    QVERIFY(!a->uuid.isEmpty());
    QVERIFY(a->uuid != b->uuid);
    QVERIFY(!manager.get_ready_node_next_in_line());
    manager.append_node(a);
    manager.append_node(b);
    manager.append_node(local);
    QCOMPARE(manager.find_node_by_uuid(b->uuid), CloudNodePtr(b));
    // No id, an unknown id and an empty instance id each find nothing, without an error.
    QVERIFY(!manager.find_node_by_uuid(std::nullopt));
    QVERIFY(!manager.find_node_by_uuid(QString("nope")));
    QCOMPARE(manager.find_node_by_instance_id("i-a"), CloudNodePtr(a));
    QVERIFY(!manager.find_node_by_instance_id(""));
    QVERIFY(!manager.get_ready_node_next_in_line());
    b->set_ready(true);
    local->set_ready(true);
    QCOMPARE(manager.get_ready_node_next_in_line(), CloudNodePtr(b)); // first ready in list order
    QVERIFY(local->state() == NodeState::RUNNING);
    QVERIFY(local->is_local());

    b->set_worker_id_list({"w1", "w2"});
    QCOMPARE(b->workers_count(), 2);
    // Before the first report the figures are absent, not zero, so a caller can tell "unknown"
    // from "no memory left".
    QVERIFY(!b->memory_stat());
    QVERIFY(!b->free_mem_bytes());
    NodeMemoryStat stat;
    stat.free_mem_bytes = 1024;
    stat.worker_stats.insert("w1", WorkerStat{42, 2048});
    b->set_memory_stat(stat);
    QCOMPARE(*b->free_mem_bytes(), qint64(1024));
    QCOMPARE(*b->get_worker_stat(QString("w1")).pid, qint64(42));
    // A missing or unknown worker id gives a WorkerStat whose fields are unset, so the fields must
    // be tested before use.
    QVERIFY(!b->get_worker_stat(std::nullopt).pid);
    QVERIFY(!b->get_worker_stat(QString("w9")).mem_bytes);
}

// Three threads look up and read a node while this thread appends nodes and changes that same
// node.
void TestCoreCloud::node_list_is_safe_across_threads()
{
    CoreConf conf(nullptr);
    CloudManager manager(nullptr, &conf);
    auto node = std::make_shared<CloudNode>(CloudNode::Args{"N", "i-n", "", "", {}, NodeState::RUNNING, {}, {}, {}});
    manager.append_node(node);
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::vector<std::thread> readers;
    // The readers use the locals of this function by reference, so they must be joined before it
    // returns.
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                if (manager.find_node_by_uuid(node->uuid))
                    ++seen;
                (void)node->worker_id_list();
                (void)node->ready();
            }
        });
    // The readers run before the list changes, also on a machine of few cores.
    QElapsedTimer started;
    started.start();
    // Gives up after 10 seconds, so that a lookup that finds nothing fails the test instead of
    // hanging it.
    while (seen == 0 && started.elapsed() < 10000)
        std::this_thread::yield();
    // Only noted here and checked after the join: a failing QVERIFY returns at once, and
    // destroying threads not yet joined would end the process.
    const bool readers_ran = seen > 0;
    for (int i = 0; i < 2000; ++i) {
        manager.append_node(std::make_shared<CloudNode>(
            CloudNode::Args{"x", QString("i-%1").arg(i), "", "", {}, NodeState::PENDING, {}, {}, {}}));
        node->set_ready(i % 2 == 0);
        node->set_worker_id_list({QString::number(i)});
    }
    stop = true;
    for (auto& t : readers)
        t.join();
    QVERIFY(readers_ran);
    // The first node and the 2000 appended in the loop: a smaller number would mean a lost append.
    QCOMPARE(manager.node_list().size(), 2001);
}

void TestCoreCloud::user_manager_reports_failure()
{
    // A cloud that cannot be reached is an error, not "no profile".
    const QByteArray saved = qgetenv("LUMIVOREX_AWS_ENDPOINT_URL");
    // A port on this machine where nothing is expected to listen, so the request fails without
    // leaving the machine.
    qputenv("LUMIVOREX_AWS_ENDPOINT_URL", "http://127.0.0.1:1/");
    UserManager users;
    CloudConf conf(CloudConf::Args{"aws", "eu-west-1", "1", "u", "k", "s", {}, {}, {}});
    QString error;
    // If nothing is thrown, `error` stays empty and the check at the end fails.
    try {
        users.get_my_instance_profile(conf.cloud_region_def(), conf.cloud_auth());
    } catch (const LVXException& e) {
        error = QString::fromUtf8(e.what());
    }
    // Restored before the check, because a failing QVERIFY would return and leave the variable set
    // for later tests. A null value means that it was not set before.
    if (saved.isNull())
        qunsetenv("LUMIVOREX_AWS_ENDPOINT_URL");
    else
        qputenv("LUMIVOREX_AWS_ENDPOINT_URL", saved);
    QVERIFY2(error.contains("Cannot reach the cloud"), qPrintable(error));
}

void TestCoreCloud::org_conf_source_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("trust_me");
    QTest::addColumn<QStringList>("core_texts");
    QTest::addColumn<QStringList>("app_texts");
    QTest::addColumn<QString>("logged");
    const QString core = "[org]\nname = acme\n", app = "[help]\ndevelopment_mode = True\n";
    QTest::newRow("no folder") << "absent" << true << QStringList() << QStringList() << QString();
    QTest::newRow("empty folder") << "empty" << true << QStringList() << QStringList() << QString();
    QTest::newRow("both files") << "ok" << true << QStringList{core} << QStringList{app} << QString();
    // The files are judged one by one: core.conf is refused and app.conf still counts. An open
    // folder, two rows below, rules out both.
    QTest::newRow("core file group-writable") << "core-0664" << true << QStringList() << QStringList{app}
                                              << "writable by group or others";
    QTest::newRow("app file world-writable") << "app-0646" << true << QStringList{core} << QStringList()
                                             << "writable by group or others";
    QTest::newRow("folder group-writable") << "dir-0775" << true << QStringList() << QStringList()
                                           << "writable by group or others";
    QTest::newRow("not the trusted owner") << "ok" << false << QStringList() << QStringList() << "not owned by";
    QTest::newRow("symbolic link") << "core-link" << true << QStringList() << QStringList{app}
                                   << "symbolic link";
    // The log has to name the place of the mistake, here the first line.
    QTest::newRow("malformed text") << "core-bad" << true << QStringList() << QStringList{app} << "line 1";
}

void TestCoreCloud::org_conf_source()
{
    QFETCH(QString, layout);
    QFETCH(bool, trust_me);
    QFETCH(QStringList, core_texts);
    QFETCH(QStringList, app_texts);
    QFETCH(QString, logged);

    QTemporaryDir tmp;
    const QString dir = tmp.path() + "/org";
    if (layout != "absent") {
        QVERIFY(QDir().mkpath(dir));
        // Set explicitly because mkpath() is subject to the umask, which could turn the wanted
        // 0775 into 0755.
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), layout == "dir-0775" ? 0775 : 0755), 0);
    }
    if (layout != "absent" && layout != "empty") {
        // Has to stay equal to the texts in org_conf_source_data(), which are the expected
        // results.
        const QString core = "[org]\nname = acme\n", app = "[help]\ndevelopment_mode = True\n";
        if (layout == "core-link") {
            // The target has a good owner, mode and content, so the link itself is the only reason
            // left to refuse it.
            write_file(tmp.path() + "/elsewhere.conf", core.toUtf8(), 0644);
            QVERIFY(QFile::link(tmp.path() + "/elsewhere.conf", dir + "/core.conf"));
        } else {
            // "core-bad" has text before any section header, with an accepted mode, so only the
            // parsing can fail.
            write_file(dir + "/core.conf", layout == "core-bad" ? QByteArray("no section here\n") : core.toUtf8(),
                       layout == "core-0664" ? 0664 : 0644);
        }
        write_file(dir + "/app.conf", app.toUtf8(), layout == "app-0646" ? 0646 : 0644);
    }

    CoreConf core_conf(nullptr);
    // The files belong to the user running the test. Trusting the next user id makes them someone
    // else's without needing root to change their owner.
    OrgConfManager org(LVXEnvironment::APP, &core_conf, nullptr,
                       OrgConfSource{dir, trust_me ? ::getuid() : ::getuid() + 1});
    LogCapture log;
    org.configure();
    QCOMPARE(org.get_config_text_list(ConfType::CORE), core_texts);
    QCOMPARE(org.get_config_text_list(ConfType::APP), app_texts);
    QCOMPARE(org.has_org_config(), !core_texts.isEmpty() || !app_texts.isEmpty());
    if (logged.isEmpty()) {
        // An absent or empty folder is a normal state and must not be logged as an error.
        QVERIFY2(!log.text().contains("error:"), qPrintable(log.text()));
    } else {
        QVERIFY2(log.text().contains("error:"), qPrintable(log.text()));
        QVERIFY2(log.text().contains(logged), qPrintable(log.text()));
    }

    // A later pass forgets what an earlier one read.
    if (layout == "ok" && trust_me) {
        // The "both files" row goes on with a second pass over the same object: the removed core
        // text must go while the app text is kept.
        QVERIFY(QFile::remove(dir + "/core.conf"));
        org.configure();
        QVERIFY(org.get_config_text_list(ConfType::CORE).isEmpty());
        QCOMPARE(org.get_config_text_list(ConfType::APP), app_texts);
    }
}

void TestCoreCloud::org_conf_system_source_is_root_owned_etc()
{
    const OrgConfSource s = OrgConfSource::system();
    QCOMPARE(s.dir, QString("/etc/lumivorex"));
    QCOMPARE(s.trusted_owner, uid_t(0));
    CoreConf core_conf(nullptr);
    // Given no source, the manager must use the system one. configure() is not called, so the test
    // does not depend on what this machine has there.
    OrgConfManager org(LVXEnvironment::APP, &core_conf, nullptr);
    QCOMPARE(org.source.dir, s.dir);
}

void TestCoreCloud::config_center_catches_pass_failures()
{
    ScriptedCenter center;
    std::atomic<bool> ran_after{false};
    // Thrown inside a background pass, where an exception that nobody catches would end the
    // process.
    center.body = [&](ScriptedCenter&, std::optional<double>) { throw LVXException("pass broke"); };
    LogCapture log;
    center.configure_async();
    // Polls, since the pass runs in the background. The script is replaced only after this
    // message, when the first pass is done with it.
    QTRY_VERIFY(log.text().contains("The configuration pass (app) failed"));
    QVERIFY(log.text().contains("pass broke"));
    // The centre keeps working after a failed pass.
    center.body = [&](ScriptedCenter&, std::optional<double>) { ran_after = true; };
    center.configure_async();
    QTRY_VERIFY(ran_after.load());
}

void TestCoreCloud::config_center_runs_passes_one_at_a_time()
{
    ScriptedCenter center;
    // `inside` counts the passes in the body at this moment and `max_inside` the most seen at
    // once; with overlapping passes it would reach 2.
    std::atomic<int> inside{0}, max_inside{0};
    std::mutex waits_mutex;
    QList<std::optional<double>> waits;
    center.body = [&](ScriptedCenter&, std::optional<double> wait) {
        {
            std::lock_guard<std::mutex> g(waits_mutex);
            waits << wait;
        }
        const int now = ++inside;
        max_inside = std::max(max_inside.load(), now);
        // Keeps each pass in the body long enough for another one to overlap it if nothing held it
        // back.
        QThread::msleep(30);
        --inside;
    };
    // Three requests in quick succession must give three passes, none merged or dropped. Their
    // waits are none, 0.0 and none.
    center.configure_async();
    center.refresh_async(0.0);
    center.refresh_async();
    QTRY_COMPARE(center.runs.load(), 3);
    // `runs` counts starts, so the third pass may still be in the body when it reaches 3.
    QTRY_COMPARE(inside.load(), 0);
    QCOMPARE(max_inside.load(), 1);
    std::lock_guard<std::mutex> g(waits_mutex);
    QCOMPARE(waits.size(), 3);
    // Only the values are checked, not their order. 0.0 must arrive as a value and not be taken
    // for "no wait given".
    QVERIFY(waits.contains(std::optional<double>(0.0)));
    QCOMPARE(waits.count(std::nullopt), 2);
}

void TestCoreCloud::config_center_destruction_cuts_waits_short()
{
    // Declared outside the block so that it outlives the centre and can be read after the
    // destructor.
    std::atomic<bool> body_done{false};
    QElapsedTimer clock;
    {
        ScriptedCenter center;
        center.body = [&](ScriptedCenter& c, std::optional<double> wait) {
            if (c.wait_before_running(*wait))
                body_done = true;
        };
        center.refresh_async(30.0);
        // Waits until the pass has begun; otherwise the centre might be destroyed before there is
        // a wait to cut short.
        QTRY_COMPARE(center.runs.load(), 1);
        // Started as the last step of the block, so the time measured is that of the destructor.
        clock.start();
    }
    // The pass asked for 30 seconds; ending in under 2 shows that the wait was interrupted.
    QVERIFY2(clock.elapsed() < 2000, "the destructor waited out the pass's wait");
    // A wait cut short must not lead to the work that was to follow it.
    QVERIFY(!body_done);
}

// Makes a main() with a QCoreApplication, so no display is needed. The moc file is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCoreCloud)
#include "test_core_cloud.moc"
