/*
 * Exercises the INI parser, its typed getters and the configuration objects built on them, partly
 * in memory and partly through real files. The file tests go through a small ConfBase subclass
 * bound to a temporary folder, where a second object built on the same folder shows what was
 * really stored. The last three tests work in CoreDef::engine_dir() instead and share that folder,
 * the CoreDef::DEBUG flag and the process-wide objects, so they clear leftovers before they start.
 * Qt Test runs the slots in declaration order and feeds each test that has a matching _data slot
 * row by row.
 */
#include "lumivorexcore/conf/ConfBase.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conf/IniConfig.h"
#include "lumivorexcore/conf/UserNodeConf.h"
#include "lumivorexcore/result/Err.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace lumivorexcore;

namespace {

class DirConf : public ConfBase {
public:
    // Loading has to start here and not in ConfBase's constructor: while the base is being built,
    // virtual calls do not reach the overrides below and _dir does not exist yet.
    explicit DirConf(QString dir) : _dir(std::move(dir)) { _load(); }
    QString get_default_config_dir() const override { return _dir; }
    QString get_conf_file_name() const override { return "test.conf"; }

private:
    QString _dir;
};

// A failed QVERIFY here returns from this helper only, so the calling test is marked failed but
// runs on. Leaving the scope closes the file, which flushes the text before a configuration reads
// it.
void write_file(const QString& path, const QByteArray& text)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
}

} // namespace

class TestCoreConf : public QObject {
    Q_OBJECT
private slots:
    void read_string_merges_over_held_values();
    void read_string_rejects_malformed_text_data();
    void read_string_rejects_malformed_text();
    void multi_line_values_survive_save_and_load();
    void typed_get_data();
    void typed_get();
    void save_writes_whole_file_owner_only();
    void section_access();
    void core_conf_debug_mode_persists();
    void core_conf_moves_unreadable_file_aside();
    void node_settings_persist();
};

void TestCoreConf::read_string_merges_over_held_values()
{
    IniConfig c;
    c.read_string("[general]\nDisplay_Welcome = True\nkeep = 1\n\n[help]\nmode = a\n");
    // The second text replaces help.mode, adds help.extra through the ":" delimiter and appends a
    // new section. [general] is not named in it and must stay as it was.
    c.read_string("[help]\nmode = b\nextra: x\n[org]\nname = acme\n");
    QCOMPARE(c.sections(), QStringList({"general", "help", "org"}));
    QCOMPARE(*c.get("general", "display_welcome"), QString("True")); // keys are case-insensitive
    QCOMPARE(*c.get("general", "keep"), QString("1"));
    QCOMPARE(*c.get("help", "mode"), QString("b"));
    QCOMPARE(*c.get("help", "extra"), QString("x"));
    QCOMPARE(*c.get("org", "name"), QString("acme"));
    // A missing key or section gives an empty result here, while the typed _get further down
    // throws for both.
    QVERIFY(!c.get("org", "missing"));
    QVERIFY(!c.get("nosuch", "name"));
}

void TestCoreConf::read_string_rejects_malformed_text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reason");
    QTest::newRow("key before section") << "a = 1\n[s]\n" << "line 1";
    QTest::newRow("no delimiter") << "[s]\njust words\n" << "line 2";
    QTest::newRow("open header") << "[s\na = 1\n" << "line 1";
    // Repeats are refused only within one text. The same section in two separate read_string calls
    // is a merge, as the test above relies on.
    QTest::newRow("duplicate section") << "[s]\n[s]\n" << "line 2";
    QTest::newRow("duplicate key") << "[s]\na = 1\nA = 2\n" << "line 3";
}

void TestCoreConf::read_string_rejects_malformed_text()
{
    QFETCH(QString, text);
    QFETCH(QString, reason);
    IniConfig c;
    c.read_string("[s]\nold = kept\n");
    try {
        c.read_string(text);
        QFAIL("malformed text was accepted");
    } catch (const LVXException& e) {
        QVERIFY2(QString(e.what()).contains(reason), e.what());
    }
    // Nothing of the bad text was merged.
    QCOMPARE(c.sections(), QStringList({"s"}));
    QCOMPARE(*c.get("s", "old"), QString("kept"));
    QVERIFY(!c.get("s", "a"));
}

void TestCoreConf::multi_line_values_survive_save_and_load()
{
    QTemporaryDir dir;
    {
        DirConf conf(dir.path());
        // The empty line inside the value must not end it when the file is read back.
        conf.config.set("s", "text", "line one\n\nline three");
        // The value holds both delimiters, ":" and "=". Only the first one on the line may split
        // key from value, or the address would come back cut.
        conf.config.set("s", "url", "http://host:8000/a=b");
        conf._save();
    }
    DirConf again(dir.path());
    QCOMPARE(*again.config.get("s", "text"), QString("line one\n\nline three"));
    QCOMPARE(*again.config.get("s", "url"), QString("http://host:8000/a=b"));
}

void TestCoreConf::typed_get_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QVariant>("expected"); // invalid = must throw
    QTest::newRow("True") << "t" << "bool" << QVariant(true);
    QTest::newRow("False") << "f" << "bool" << QVariant(false);
    QTest::newRow("yes") << "y" << "bool" << QVariant(true);
    QTest::newRow("0") << "zero" << "bool" << QVariant(false);
    QTest::newRow("not a bool") << "word" << "bool" << QVariant();
    QTest::newRow("missing key") << "nokey" << "bool" << QVariant();
    QTest::newRow("int") << "n" << "int" << QVariant(-42);
    QTest::newRow("int from word") << "word" << "int" << QVariant();
    // The text is 2.5, which must be refused as an int and not cut to 2.
    QTest::newRow("int from float") << "x" << "int" << QVariant();
    QTest::newRow("double") << "x" << "double" << QVariant(2.5);
    QTest::newRow("text") << "word" << "text" << QVariant("maybe");
}

void TestCoreConf::typed_get()
{
    QFETCH(QString, key);
    QFETCH(QString, type);
    QFETCH(QVariant, expected);
    QTemporaryDir dir;
    write_file(dir.filePath("test.conf"), "[s]\nt = True\nf = False\ny = yes\nzero = 0\nword = maybe\nn = -42\nx = 2.5\n");
    DirConf conf(dir.path());
    try {
        QVariant got;
        if (type == "bool")
            got = conf._get<bool>("s", key);
        else if (type == "int")
            got = conf._get<int>("s", key);
        else if (type == "double")
            got = conf._get<double>("s", key);
        else
            got = conf._get<QString>("s", key);
        // Getting this far means _get returned, which is wrong for a row whose expected value is
        // invalid. The catch block checks the opposite case.
        QVERIFY2(expected.isValid(), "expected a failure");
        QCOMPARE(got, expected);
    } catch (const LVXException&) {
        QVERIFY2(!expected.isValid(), "unexpected failure");
    }
    QVERIFY_EXCEPTION_THROWN(conf._get<bool>("missing_section", "t"), LVXException);
}

void TestCoreConf::save_writes_whole_file_owner_only()
{
    QTemporaryDir dir;
    // Neither folder level exists yet, so loading must accept a missing file and _save must create
    // the whole path.
    const QString sub = dir.filePath("nested/folder");
    DirConf conf(sub);
    conf.config.read_string("[general]\na = 1\n[help]\nb = 2\n");
    conf._save();
    conf.config.set("general", "a", "3");
    conf._save();
    QFile f(conf.get_conf_file_path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    // Two saves still give each section once, so saving replaces the file and does not append.
    // Every section ends with an empty line, the last one too.
    QCOMPARE(text, QString("[general]\na = 3\n\n[help]\nb = 2\n\n"));
    QCOMPARE(f.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
             QFileDevice::Permissions());
}

void TestCoreConf::section_access()
{
    IniConfig c;
    QVERIFY(!c.has_section("general"));
    c.add_section("general");
    QVERIFY(c.has_section("general"));
    QVERIFY_EXCEPTION_THROWN(c.add_section("general"), LVXException);
    c["general"].set("Key", "v");
    QCOMPARE(c["general"]["key"], QString("v"));
    QVERIFY_EXCEPTION_THROWN(c["general"]["other"], LVXException);
    QVERIFY_EXCEPTION_THROWN(c["nosuch"], LVXException);
    // Written to a file, "bad=key = v" would be read back as key "bad" with the value "key = v",
    // so a key holding a delimiter is refused when it is set.
    QVERIFY_EXCEPTION_THROWN(c.set("general", "bad=key", "v"), LVXException);
}

void TestCoreConf::core_conf_debug_mode_persists()
{
    // LUMIVOREX_HOME points at this test's own folder.
    QDir(CoreDef::engine_dir()).removeRecursively();
    CoreConf& conf = core_conf_glbl();
    QVERIFY(!CoreDef::DEBUG);
    conf.set_switch_debug_mode(true);
    QVERIFY(CoreDef::DEBUG);
    QCOMPARE(conf.switch_debug_mode(), QString("DEBUG"));
    // The setter above left the flag on. Clearing it by hand means that only the stored choice,
    // loaded by the next constructor, can turn it on again.
    CoreDef::DEBUG = false;
    CoreConf reread; // a new process reads the stored choice
    QVERIFY(CoreDef::DEBUG);
    conf.set_switch_debug_mode(false);
    QCOMPARE(conf.switch_debug_mode(), QString());
    QVERIFY(conf.log_path().startsWith(CoreDef::engine_dir()));
}

void TestCoreConf::core_conf_moves_unreadable_file_aside()
{
    // The previous test may have removed this folder, and write_file does not create one.
    QDir().mkpath(CoreDef::engine_dir());
    const QString path = CoreDef::engine_dir() + "/core.conf";
    QFile::remove(path);
    write_file(path, "this is not ini\n");
    CoreConf conf;
    // The constructor does not throw on a malformed file. It keeps the reason in load_error() and
    // renames the file, with its bytes unchanged.
    QVERIFY(!conf.load_error().isEmpty());
    QVERIFY(!QFile::exists(path));
    QFile aside(path + ".unreadable");
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), QByteArray("this is not ini\n"));
}

// The auto shut-down minutes chosen for new nodes hold in the next run; a
// stored text that is no valid number gives the default.
void TestCoreConf::node_settings_persist()
{
    QDir().mkpath(CoreDef::engine_dir());
    const QString path = CoreDef::engine_dir() + "/user_node.conf";
    QFile::remove(path);
    UserNodeConf& conf = user_node_conf_glbl();
    for (int minutes : {45, -1, 0}) {
        conf.set_user_settings__auto_shut_down_minutes(minutes);
        UserNodeConf reread; // a new process reads the stored choice
        QCOMPARE(reread.user_settings__auto_shut_down_minutes(), minutes);
    }
    QVERIFY_EXCEPTION_THROWN(conf.set_user_settings__auto_shut_down_minutes(-2), std::invalid_argument);
    // The refused -2 must leave the stored value alone, so the 0 from the last pass of the loop is
    // still there.
    QCOMPARE(UserNodeConf().user_settings__auto_shut_down_minutes(), 0);
    conf.set_user_settings__auto_shut_down_minutes(90);
    QCOMPARE(UserNodeConf().get_conf_text(), QString("[user_settings]\nauto_shut_down_minutes = 90\n"));
    // The first text is no number at all. The second is a number, but below -1, the lowest value
    // the setter is shown to accept. Both fall back to 60, as does a missing file.
    for (const QByteArray& text : {QByteArray("[user_settings]\nauto_shut_down_minutes = soon\n"),
                                   QByteArray("[user_settings]\nauto_shut_down_minutes = -7\n")}) {
        write_file(path, text);
        QCOMPARE(UserNodeConf().user_settings__auto_shut_down_minutes(), 60);
    }
    QFile::remove(path);
    QCOMPARE(UserNodeConf().user_settings__auto_shut_down_minutes(), 60);
}

QTEST_GUILESS_MAIN(TestCoreConf)
#include "test_core_conf.moc"
