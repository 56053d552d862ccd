/*
 * Checks the connection and engine configurations and the scanner for SQL statements on plain
 * objects and texts. Sample configurations are built by helpers, then cloned, changed, validated,
 * described, or sent through JSON and compared with the original. The factory test registers
 * creators in a registry that outlives it, so tests that run later in the process see those
 * registrations. The SQL tests are tables of a text, mostly with a server kind, and the expected
 * result. Where a server may read a text in more than one way, the expected value covers the
 * different readings.
 */
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/conn/SqlStatements.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/StepValue.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSet>
#include <QtTest>

using namespace lumivorexcore;

namespace {

// 2^53 + 1 is 9007199254740993, the first whole number a double cannot hold; it would become
// 9007199254740992. Used as a sample size, it shows whether JSON carries the count as an integer.
constexpr int64_t BEYOND_DOUBLE = (int64_t(1) << 53) + 1;

// A stand-in for a frame: the configurations only hold and compare handles.
DataFramePtr fake_frame()
{
    // Each call allocates its own char, so two frames alive at the same time have different
    // addresses.
    auto owner = std::make_shared<char>();
    // The pointer shares ownership with the char but points to a DataFrame that was never built.
    // It may be copied and compared, never dereferenced. Releasing it frees the char and runs no
    // DataFrame destructor.
    return DataFramePtr(owner, reinterpret_cast<DataFrame*>(owner.get()));
}

// A kind registered from outside the built-in ones, as the relational
// configurations are.
class SqlTestConnConf : public ConnConf {
public:
    SqlTestConnConf() : ConnConf(LVXConn::POSTGRESQL) {}
    QString host;
    QString password;
    // Copies the concrete class, so host and password come along. A kind that inherited this from
    // another class would be sliced to that class.
    ConnConfPtr clone() const override { return std::make_shared<SqlTestConnConf>(*this); }

protected:
    void _write_json(QJsonObject& obj, bool include_secrets) const override
    {
        // The base part goes first, so the common fields are in the object before this kind adds
        // its own.
        ConnConf::_write_json(obj, include_secrets);
        obj.insert(QStringLiteral("host"), host);
        if (include_secrets)
            obj.insert(QStringLiteral("password"), password);
    }
    // A key that is absent reads as empty text, so JSON written without secrets loads without an
    // error and leaves the password empty.
    void _read_json(const QJsonObject& obj) override
    {
        ConnConf::_read_json(obj);
        host = obj.value(QStringLiteral("host")).toString();
        password = obj.value(QStringLiteral("password")).toString();
    }
};

// The secret texts are unusual enough to be searched for in any output. Callers may change the
// result freely, since each call builds a new object.
std::shared_ptr<S3ConnConf> sample_s3()
{
    auto s3 = std::make_shared<S3ConnConf>(QStringLiteral("eu-west-1"), QString(), std::nullopt,
                                           QStringLiteral("AKIAEXAMPLE"), QStringLiteral("sEcReT/key+123"),
                                           QStringLiteral("tok-en-456"), QStringLiteral("sales-bucket"),
                                           QStringList{QStringLiteral("2021/q1.csv"), QStringLiteral("2021/q2.csv")});
    s3->sampling_method = QStringLiteral("TOP");
    s3->sample_size = 1000;
    return s3;
}

// Sample configurations of every built-in kind, with unusual values.
ConnConfPtr sample_conf(const QString& which)
{
    if (which == QLatin1String("local")) {
        auto c = std::make_shared<LocalFileConnConf>(QStringLiteral("/data/sales 2021.csv"), QStringLiteral("Top"),
                                                     BEYOND_DOUBLE);
        c->sample_size_app = 0;
        c->ws_uuid = QStringLiteral("8d5e-uuid");
        return c;
    }
    if (which == QLatin1String("local empty"))
        return std::make_shared<LocalFileConnConf>();
    if (which == QLatin1String("node"))
        return std::make_shared<NodeFileConnConf>(QStringLiteral("/home/ubuntu/lumivorex/data/x.parquet"));
    // The frame is left null because a pointer of this process cannot be rebuilt from JSON text,
    // and the round trip must compare equal.
    if (which == QLatin1String("memory"))
        return std::make_shared<InMemoryConnConf>(nullptr, QStringLiteral("ws-42"));
    if (which == QLatin1String("s3"))
        return sample_s3();
    if (which == QLatin1String("s3 empty"))
        return std::make_shared<S3ConnConf>();
    // An unknown name gives null, and callers dereference the result unchecked, so the rows of
    // json_round_trip_data must use exactly the names tested above.
    return nullptr;
}

} // namespace

class TestCoreConn : public QObject {
    Q_OBJECT
private slots:
    void kinds_in_declaration_order();
    void every_kind_has_name_and_bundled_icon();
    void from_value_data();
    void from_value();
    void json_round_trip_data();
    void json_round_trip();
    void secrets_stay_out_when_asked();
    void equality_data();
    void equality();
    void validate_data();
    void validate();
    void validate_logs_only_when_asked();
    void descriptions();
    void factory_create_or_get();
    void factory_registered_kind();
    void malformed_json_is_refused_data();
    void malformed_json_is_refused();
    void eng_conf();
    void sql_statements_counted_data();
    void sql_statements_counted();
    void single_sql_statement();
    void first_keywords_of_a_statement_data();
    void first_keywords_of_a_statement();
    void names_in_a_statement_data();
    void names_in_a_statement();
};

void TestCoreConn::kinds_in_declaration_order()
{
    QStringList names;
    for (LVXConn kind : enum_members<LVXConn>())
        names << enum_name(kind);
    // The order matters beyond display: from_value below turns position 3 into S3, so a kind
    // inserted in the middle would change what a position means.
    QCOMPARE(names, QStringList({"IN_MEMORY", "LOCAL_FILE", "NODE_FILE", "S3", "REDSHIFT", "SNOWFLAKE",
                                 "POSTGRESQL", "MYSQL", "SQLITE", "ATHENA", "HIVE_HADOOP", "MSSQL", "ORACLE",
                                 "ELASTIC_SEARCH", "AWS_ELASTIC_SEARCH", "CUSTOM_DB"}));
    QVERIFY(is_read_in_workbench(LVXConn::IN_MEMORY));
    QVERIFY(is_read_in_workbench(LVXConn::LOCAL_FILE));
    QVERIFY(!is_read_in_workbench(LVXConn::NODE_FILE));
    QVERIFY(!is_read_in_workbench(LVXConn::S3));
}

void TestCoreConn::every_kind_has_name_and_bundled_icon()
{
    // The icon must be an image of the resource bundle, or QIcon loads nothing.
    QFile map_file(QDir::cleanPath(QStringLiteral(LVX_TEST_DATA_DIR "/../../lumivorex/resources/icon_map.tsv")));
    QVERIFY2(map_file.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(map_file.fileName()));
    QSet<QString> bundled;
    // A line that does not start with "#" gives the text before its first tab. A line
    // "a.png<tab>..." becomes ":/rc/img/a.png", the form in which icon paths are given.
    for (const QByteArray& line : map_file.readAll().split('\n')) {
        if (!line.startsWith('#') && line.contains('\t'))
            bundled << QStringLiteral(":/rc/img/") + QString::fromUtf8(line.left(line.indexOf('\t')));
    }

    QSet<QString> names;
    for (LVXConn kind : enum_members<LVXConn>()) {
        const QString name = LVXConnNames::get_name(kind);
        QVERIFY2(!name.isEmpty(), qPrintable(enum_name(kind)));
        names << name;
        const QString icon = LVXConnIcons::get_icon_path(kind);
        QVERIFY2(bundled.contains(icon), qPrintable(enum_name(kind) + QStringLiteral(": ") + icon));
    }
    // The set drops repeats, so equal sizes mean that no two kinds share a display name.
    QCOMPARE(names.size(), int(enum_members<LVXConn>().size()));
}

void TestCoreConn::from_value_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("expected"); // -1: refused
    QTest::newRow("member") << QVariant::fromValue(LVXConn::SQLITE) << int(LVXConn::SQLITE);
    QTest::newRow("position") << QVariant(3) << int(LVXConn::S3);
    QTest::newRow("identifier") << QVariant(QStringLiteral("NODE_FILE")) << int(LVXConn::NODE_FILE);
    // Identifiers match only in their exact case, unlike sampling methods, which ignore it.
    QTest::newRow("identifier in other case") << QVariant(QStringLiteral("node_file")) << -1;
    // The 16 kinds take positions 0 to 15, which makes 16 the first one past the end.
    QTest::newRow("position past the end") << QVariant(16) << -1;
    QTest::newRow("negative position") << QVariant(-1) << -1;
    QTest::newRow("display name") << QVariant(QStringLiteral("Local File")) << -1;
}

void TestCoreConn::from_value()
{
    QFETCH(QVariant, value);
    QFETCH(int, expected);
    if (expected < 0) {
        try {
            enum_from_value<LVXConn>(value);
            QFAIL("accepted");
        } catch (const LVXException& e) {
            // The message starts with the refused value as text, for example "16 is not a valid
            // LVXConn".
            QCOMPARE(QString::fromUtf8(e.what()), value.toString() + QStringLiteral(" is not a valid LVXConn"));
        }
        return;
    }
    QCOMPARE(int(enum_from_value<LVXConn>(value)), expected);
    // Item data compares by member, as the kind lists look kinds up.
    QCOMPARE(QVariant::fromValue(enum_from_value<LVXConn>(value)), QVariant::fromValue(LVXConn(expected)));
    // Compares with the next kind, wrapping at the end: S3 (3) is set against 4, and a kind at 15
    // would be set against 0. The 16 is the number of kinds and has to follow the enumeration.
    QVERIFY(QVariant::fromValue(LVXConn(expected)) != QVariant::fromValue(LVXConn((expected + 1) % 16)));
}

void TestCoreConn::json_round_trip_data()
{
    QTest::addColumn<QString>("which");
    for (const char* which : {"local", "local empty", "node", "memory", "s3", "s3 empty"})
        QTest::newRow(which) << QString::fromLatin1(which);
}

void TestCoreConn::json_round_trip()
{
    QFETCH(QString, which);
    const ConnConfPtr conf = sample_conf(which);
    const QJsonObject json = conf->to_json();
    // Through text, as a ".ws" file or a node message carries it.
    const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Compact);
    // Going through text and not just the object matters for numbers, since the large sample size
    // has to survive being printed and parsed. The class to build is chosen from the JSON itself.
    const ConnConfPtr back = ConnConf::from_json(QJsonDocument::fromJson(text).object());

    QVERIFY2(*back == *conf, text.constData());
    // Both are held as base pointers, so this checks the class actually made and not only the
    // values.
    QCOMPARE(typeid(*back).name(), typeid(*conf).name());
    // Writing the loaded object again must give the same JSON, so a load followed by a save
    // changes nothing.
    QCOMPARE(back->to_json(), json);
    // The size is optional, and the empty samples check that an unset one comes back unset and not
    // as 0.
    QCOMPARE(back->sample_size, conf->sample_size);
    QCOMPARE(back->sampling_method, conf->sampling_method);
    QCOMPARE(back->friendly_long_desc(), conf->friendly_long_desc());
}

void TestCoreConn::secrets_stay_out_when_asked()
{
    const auto s3 = sample_s3();
    const QByteArray open_text = QJsonDocument(s3->to_json(true)).toJson();
    QVERIFY(open_text.contains("sEcReT/key+123"));
    QVERIFY(open_text.contains("tok-en-456"));

    const QByteArray safe_text = QJsonDocument(s3->to_json(false)).toJson();
    QVERIFY(!safe_text.contains("sEcReT/key+123"));
    QVERIFY(!safe_text.contains("tok-en-456"));
    // The key id is not treated as a secret and stays in the output, unlike the secret key and the
    // token.
    QVERIFY(safe_text.contains("AKIAEXAMPLE"));

    for (const QString& desc : {s3->friendly_desc(), s3->friendly_long_desc()}) {
        QVERIFY(!desc.contains(QStringLiteral("sEcReT")));
        QVERIFY(!desc.contains(QStringLiteral("tok-en")));
    }
    // Read back without secrets: a different configuration.
    const ConnConfPtr back = ConnConf::from_json(s3->to_json(false));
    // Secrets take part in equality, so a configuration reloaded without them no longer matches
    // its source.
    QVERIFY(*back != *s3);
    QVERIFY(static_cast<S3ConnConf&>(*back).aws_secret_access_key.isEmpty());
}

void TestCoreConn::equality_data()
{
    // The number selects a case in the switch of equality(), so rows and cases must change
    // together. 0 has no case and leaves b as an untouched clone.
    QTest::addColumn<int>("change");
    QTest::addColumn<bool>("equal");
    QTest::newRow("copy") << 0 << true;
    QTest::newRow("sampling in other case") << 1 << true;
    QTest::newRow("other sampling") << 2 << false;
    QTest::newRow("other path") << 3 << false;
    QTest::newRow("other sample size") << 4 << false;
    QTest::newRow("sample size unset") << 5 << false;
    QTest::newRow("other worksheet") << 6 << false;
    QTest::newRow("node file on the same path") << 7 << false;
    QTest::newRow("s3 keys in other order") << 8 << false;
    QTest::newRow("s3 other secret") << 9 << false;
    QTest::newRow("s3 sampling in other case") << 10 << true;
    QTest::newRow("in memory, same frame") << 11 << true;
    QTest::newRow("in memory, other frame") << 12 << false;
}

void TestCoreConn::equality()
{
    QFETCH(int, change);
    QFETCH(bool, equal);
    ConnConfPtr a = sample_conf(QStringLiteral("local"));
    // Changes are made to the clone. If clone() shared its data with the original, the unequal
    // rows would compare equal.
    ConnConfPtr b = a->clone();
    QVERIFY(a.get() != b.get());
    switch (change) {
    case 1: b->sampling_method = QStringLiteral("TOP"); break;
    case 2: b->sampling_method = QStringLiteral("Random"); break;
    case 3: b->file_path += QStringLiteral("x"); break;
    case 4: b->sample_size = 5; break;
    // No size at all differs from every number, including the large one held by a.
    case 5: b->sample_size.reset(); break;
    case 6: b->ws_uuid = QStringLiteral("other"); break;
    case 7: b = std::make_shared<NodeFileConnConf>(a->file_path); break;
    case 8: {
        a = sample_s3();
        // clone() returns a base pointer, and the cast reaches the S3 fields. It is valid because
        // a was just made by sample_s3().
        auto s = std::static_pointer_cast<S3ConnConf>(a->clone());
        // The keys become q2, q1. The order counts because the first key gives the path and the
        // short description.
        std::reverse(s->s3_keys.begin(), s->s3_keys.end());
        b = s;
        break;
    }
    case 9: {
        a = sample_s3();
        auto s = std::static_pointer_cast<S3ConnConf>(a->clone());
        s->aws_secret_access_key = QStringLiteral("other");
        b = s;
        break;
    }
    case 10:
        a = sample_s3();
        b = a->clone();
        b->sampling_method = QStringLiteral("top");
        break;
    case 11: {
        const DataFramePtr df = fake_frame();
        a = std::make_shared<InMemoryConnConf>(df, QStringLiteral("w"));
        b = std::make_shared<InMemoryConnConf>(df, QStringLiteral("w"));
        break;
    }
    case 12:
        // The first frame is still held by a while the second is made, so the two cannot end up at
        // the same address and compare equal by chance.
        a = std::make_shared<InMemoryConnConf>(fake_frame(), QStringLiteral("w"));
        b = std::make_shared<InMemoryConnConf>(fake_frame(), QStringLiteral("w"));
        break;
    default: break;
    }
    // Checked in both directions because the operator starts from the left object, and the two
    // sides may be of different classes.
    QCOMPARE(*a == *b, equal);
    QCOMPARE(*b == *a, equal);
    QCOMPARE(same_conn_conf(a, b), equal);
}

void TestCoreConn::validate_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("field"); // "" = valid
    QTest::newRow("local file") << 0 << "";
    QTest::newRow("local file without path") << 1 << "file_path";
    QTest::newRow("unknown sampling method") << 2 << "sampling_method";
    QTest::newRow("negative sample size") << 3 << "sample_size";
    QTest::newRow("negative app rows") << 4 << "sample_size_app";
    QTest::newRow("node file without path") << 5 << "file_path";
    QTest::newRow("s3 without bucket") << 6 << "s3_bucket";
    QTest::newRow("s3 with bucket") << 7 << "";
    QTest::newRow("in memory without frame") << 8 << "df";
    QTest::newRow("in memory with frame") << 9 << "";
    QTest::newRow("sampling in lower case") << 10 << "";
}

void TestCoreConn::validate()
{
    QFETCH(int, which);
    QFETCH(QString, field);
    // A valid starting point. Some cases break or change a single field of it and the others
    // replace the whole object, so each row has at most one expected complaint.
    ConnConfPtr conf = std::make_shared<LocalFileConnConf>(QStringLiteral("/d/a.csv"), QStringLiteral("TOP"), 10);
    switch (which) {
    case 1: conf->file_path.clear(); break;
    case 2: conf->sampling_method = QStringLiteral("sideways"); break;
    case 3: conf->sample_size = -1; break;
    case 4: conf->sample_size_app = -1; break;
    // A path of blanks counts as no path.
    case 5: conf = std::make_shared<NodeFileConnConf>(QStringLiteral("  ")); break;
    // An S3 configuration is reported by its missing bucket, not by the empty path it also has.
    case 6: conf = std::make_shared<S3ConnConf>(); break;
    case 7: conf = sample_s3(); break;
    case 8: conf = std::make_shared<InMemoryConnConf>(); break;
    case 9: conf = std::make_shared<InMemoryConnConf>(fake_frame()); break;
    case 10: conf->sampling_method = QStringLiteral("bottom"); break;
    default: break;
    }
    const ConnConfValidation v = conf->validate();
    QCOMPARE(v.field_name, field);
    QCOMPARE(v.is_valid(), field.isEmpty());
    // The field name and the error text go together: both are empty for a valid configuration and
    // both are filled for an invalid one.
    QCOMPARE(v.error.isEmpty(), field.isEmpty());
}

void TestCoreConn::validate_logs_only_when_asked()
{
    // Built without a path, so both validate calls below fail and differ only in whether they log.
    LocalFileConnConf conf;
    // Must exist before the calls it observes.
    LogCapture capture;
    QVERIFY(!conf.validate(false).is_valid());
    QVERIFY(capture.records().isEmpty());
    QVERIFY(!conf.validate(true).is_valid());
    // One failed validation writes exactly one record, and the earlier call with false added none.
    QCOMPARE(capture.records().size(), 1);
    QVERIFY(capture.records().front().startsWith(QStringLiteral("error: ")));
    QVERIFY(capture.text().contains(QStringLiteral("file_path")));
}

void TestCoreConn::descriptions()
{
    // Neither a sampling method nor a size is set, so the long description is the bare path with
    // no bracketed part.
    LocalFileConnConf local(QStringLiteral("/data/sales 2021.csv"));
    QCOMPARE(local.friendly_desc(), QStringLiteral("sales 2021.csv"));
    QCOMPARE(local.friendly_long_desc(), QStringLiteral("/data/sales 2021.csv"));
    local.sampling_method = QStringLiteral("TOP");
    local.sample_size = 1000;
    QCOMPARE(local.friendly_long_desc(), QStringLiteral("/data/sales 2021.csv (Top 1000 rows)"));
    // The size is still 1000 here. With "all" it is ignored and the text says "all rows".
    local.sampling_method = QStringLiteral("all");
    QCOMPARE(local.friendly_long_desc(), QStringLiteral("/data/sales 2021.csv (all rows)"));

    // The slash at the end must not give an empty name; the last part that holds text is used.
    NodeFileConnConf node(QStringLiteral("/home/ubuntu/uploads/"));
    QCOMPARE(node.friendly_desc(), QStringLiteral("uploads"));
    // Without a path the short description falls back to the name of the kind.
    QCOMPARE(LocalFileConnConf().friendly_desc(), QStringLiteral("Local File"));

    const auto s3 = sample_s3();
    QCOMPARE(s3->file_path, QStringLiteral("s3://sales-bucket/2021/q1.csv"));
    // Two keys: the first is shown by its file name and the remaining one is counted as "+1 more".
    // The long form lists both with their full paths.
    QCOMPARE(s3->friendly_desc(), QStringLiteral("q1.csv (+1 more)"));
    QCOMPARE(s3->friendly_long_desc(),
             QStringLiteral("s3://sales-bucket/2021/q1.csv, s3://sales-bucket/2021/q2.csv (Top 1000 rows)"));

    // The frame is null, so the description has to work without looking into the data.
    InMemoryConnConf mem(nullptr, QStringLiteral("ws-1"));
    QCOMPARE(mem.friendly_desc(), QStringLiteral("In-memory data"));
    QVERIFY(mem.friendly_long_desc().contains(QStringLiteral("ws-1")));
}

void TestCoreConn::factory_create_or_get()
{
    const ConnConfPtr conf = sample_conf(QStringLiteral("local"));
    // Comparing raw pointers shows that an existing configuration is handed back as the same
    // object and not as a copy.
    QCOMPARE(ConnConfFactory::create_or_get(conf).get(), conf.get());
    QCOMPARE(ConnConfFactory::create_or_get(StepValue(conf)).get(), conf.get());

    // JSON always means a new object, equal in value but separate from the source.
    const ConnConfPtr from_dict = ConnConfFactory::create_or_get(conf->to_json());
    QVERIFY(from_dict.get() != conf.get());
    QVERIFY(*from_dict == *conf);
    QCOMPARE(from_dict->conn_type(), LVXConn::LOCAL_FILE);
    QCOMPARE(from_dict->ws_uuid, QStringLiteral("8d5e-uuid"));

    const QString dict_text = QString::fromUtf8(QJsonDocument(conf->to_json()).toJson());
    QVERIFY(*ConnConfFactory::create_or_get(StepValue(dict_text)) == *conf);

    // Nothing and an empty text both give a null pointer, which callers must expect. A number or a
    // text that is no JSON throws instead.
    QVERIFY(!ConnConfFactory::create_or_get(StepValue()));
    QVERIFY(!ConnConfFactory::create_or_get(StepValue(QString())));
    QVERIFY_EXCEPTION_THROWN(ConnConfFactory::create_or_get(StepValue(5)), LVXException);
    QVERIFY_EXCEPTION_THROWN(ConnConfFactory::create_or_get(StepValue(QStringLiteral("not json"))), LVXException);

    for (LVXConn kind : {LVXConn::IN_MEMORY, LVXConn::LOCAL_FILE, LVXConn::NODE_FILE, LVXConn::S3}) {
        QVERIFY(ConnConfFactory::is_registered(kind));
        // A default object made for a kind has to report that same kind; the factory relies on
        // this, as the end of the next test shows.
        QCOMPARE(ConnConfFactory::create(kind)->conn_type(), kind);
    }
}

void TestCoreConn::factory_registered_kind()
{
    QJsonObject json;
    json.insert(QStringLiteral("conn_type"), QStringLiteral("POSTGRESQL"));
    json.insert(QStringLiteral("host"), QStringLiteral("db.local"));
    json.insert(QStringLiteral("password"), QStringLiteral("pw"));
    // The registry lasts as long as the process, so the refusal can only be checked while the kind
    // has no creator yet.
    if (!ConnConfFactory::is_registered(LVXConn::POSTGRESQL)) {
        try {
            ConnConf::from_json(json);
            QFAIL("an unregistered kind was made");
        } catch (const LVXException& e) {
            QVERIFY(QString::fromUtf8(e.what()).contains(QStringLiteral("POSTGRESQL")));
        }
    }
    // The creator returns an empty object. from_json then fills it from the JSON, which is how
    // host gets its value below.
    ConnConfFactory::register_kind(LVXConn::POSTGRESQL, [] { return std::make_shared<SqlTestConnConf>(); });
    const ConnConfPtr conf = ConnConf::from_json(json);
    // The cast succeeds only if the registered creator was used and its concrete class kept.
    auto sql = std::dynamic_pointer_cast<SqlTestConnConf>(conf);
    QVERIFY(sql);
    QCOMPARE(sql->host, QStringLiteral("db.local"));
    QVERIFY(*ConnConf::from_json(conf->to_json()) == *conf);
    QVERIFY(!conf->to_json(false).contains(QStringLiteral("password")));

    // A creator that makes another kind is refused.
    ConnConfFactory::register_kind(LVXConn::MYSQL, [] { return std::make_shared<SqlTestConnConf>(); });
    // The object made reports POSTGRESQL although MYSQL was asked for, so create() throws. The
    // registration itself was accepted and stays, so later tests must not expect a usable MYSQL
    // kind.
    QVERIFY_EXCEPTION_THROWN(ConnConfFactory::create(LVXConn::MYSQL), LVXException);
}

void TestCoreConn::malformed_json_is_refused_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("unknown kind") << QByteArray(R"({"conn_type":"FTP"})");
    QTest::newRow("no kind") << QByteArray(R"({"file_path":"/a.csv"})");
    QTest::newRow("sample size not a number") << QByteArray(R"({"conn_type":"LOCAL_FILE","sample_size":"abc"})");
    // A fraction is refused and not cut to 1.
    QTest::newRow("sample size a fraction") << QByteArray(R"({"conn_type":"LOCAL_FILE","sample_size":1.5})");
    QTest::newRow("path not a text") << QByteArray(R"({"conn_type":"NODE_FILE","file_path":7})");
    QTest::newRow("keys not a list") << QByteArray(R"({"conn_type":"S3","s3_keys":"a.csv"})");
    QTest::newRow("keys not texts") << QByteArray(R"({"conn_type":"S3","s3_keys":[1]})");
}

void TestCoreConn::malformed_json_is_refused()
{
    QFETCH(QByteArray, json);
    // Each row must itself be well-formed JSON. Broken text would give an empty object here, which
    // is refused for having no kind, and the row would pass without testing its own field.
    const QJsonObject obj = QJsonDocument::fromJson(json).object();
    QVERIFY_EXCEPTION_THROWN(ConnConf::from_json(obj), LVXException);
}

void TestCoreConn::eng_conf()
{
    PandasEngConf pandas;
    QCOMPARE(pandas.eng_type(), LVXEng::PANDAS);
    QCOMPARE(pandas.eng_type_text(), QStringLiteral("Pandas"));
    QVERIFY(pandas == *EngConf::create(LVXEng::PANDAS));
    QVERIFY(pandas != *EngConf::create(LVXEng::DASK));
    // The display text and the identifier differ: "RAPIDS+Dask" is shown, while RAPIDS_MULTI is
    // the name in code.
    QCOMPARE(lvx_eng_text(LVXEng::RAPIDS_MULTI), QStringLiteral("RAPIDS+Dask"));
    QCOMPARE(enum_name(LVXEng::RAPIDS_MULTI), QStringLiteral("RAPIDS_MULTI"));

    for (LVXEng eng : enum_members<LVXEng>()) {
        const EngConfPtr conf = EngConf::create(eng);
        const EngConfPtr back = EngConf::from_json(conf->to_json());
        QVERIFY(*back == *conf);
        QVERIFY(same_eng_conf(back, conf->clone()));
    }
    // Two missing engines count as the same, a missing and a present one do not, and neither case
    // may dereference the null.
    QVERIFY(same_eng_conf(nullptr, nullptr));
    QVERIFY(!same_eng_conf(nullptr, EngConf::create(LVXEng::PANDAS)));

    QJsonObject bad;
    // "Pandas" is the display text, not the identifier, so reading it back from JSON must fail.
    bad.insert(QStringLiteral("eng_type"), QStringLiteral("Pandas"));
    QVERIFY_EXCEPTION_THROWN(EngConf::from_json(bad), LVXException);
}

void TestCoreConn::sql_statements_counted_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("statements");
    const LVXConn pg = LVXConn::POSTGRESQL, my = LVXConn::MYSQL, lite = LVXConn::SQLITE;
    QTest::newRow("one") << pg << "SELECT 1" << 1;
    // Splitting gives the SELECT, a piece with only a comment and an empty piece. Pieces without
    // any SQL are not counted, which leaves 1.
    QTest::newRow("ending semicolon and comment") << pg << "SELECT 1; -- done\n;" << 1;
    QTest::newRow("two") << pg << "DROP TABLE IF EXISTS victim; SELECT 1" << 2;
    QTest::newRow("nothing") << pg << " ;; -- only a comment\n" << 0;
    QTest::newRow("semicolon in text") << pg << "SELECT 'a;b', \"c;d\"" << 1;
    QTest::newRow("doubled quote") << lite << "SELECT 'it''s; fine'" << 1;
    // Text opened by $t$ ends only at the next $t$, so the "$$" and the semicolon inside it are
    // plain text.
    QTest::newRow("dollar quotes") << pg << "SELECT $$a;b$$, $t$ x; $$ ; $t$" << 1;
    // A dollar quote tag cannot start with a digit, so $1 opens nothing and the semicolon
    // separates two statements.
    QTest::newRow("parameter is no dollar quote") << pg << "SELECT $1; DELETE FROM t" << 2;
    QTest::newRow("block comment") << pg << "SELECT 1 /* ; */" << 1;
    QTest::newRow("nested block comment") << pg << "SELECT 1 /* /* ; */ ; */" << 1;
    QTest::newRow("block comments do not nest in SQLite") << lite << "SELECT 1 /* /* ; */ ; DROP TABLE t */" << 2;
    // A backslash ends no string on PostgreSQL by default, but a server with
    // standard_conforming_strings off, and MySQL, read it as an escape.
    QTest::newRow("backslash, PostgreSQL") << pg << "SELECT 'a\\'; DROP TABLE t; -- '" << 2;
    // The SQL is 'a\' followed by more text. With the backslash as an escape, the string runs to
    // the last quote and there is 1 statement; as a plain character the string ends at once and
    // DROP counts too. The larger count, 2, is the answer.
    QTest::newRow("backslash, MySQL") << my << "SELECT 'a\\'; DROP TABLE t; -- '" << 2;
    // The E prefix makes the backslash an escape whatever the server setting, so every reading
    // gives one string and one statement.
    QTest::newRow("escape string") << pg << "SELECT E'a\\'; b'" << 1;
    QTest::newRow("hash comment, MySQL") << my << "SELECT 1 # ; DROP TABLE t\n" << 1;
    QTest::newRow("hash is no comment, PostgreSQL") << pg << "SELECT 1 # 2; DROP TABLE t" << 2;
    // MySQL starts a comment at "--" only when a blank or control character follows. "1--1" is
    // therefore arithmetic and the semicolon after it counts.
    QTest::newRow("MySQL dashes need a blank") << my << "SELECT 1--1; DROP TABLE t" << 2;
    // The server executes what stands in such a comment, so the semicolon inside it separates
    // statements.
    QTest::newRow("MySQL runs /*! */") << my << "SELECT 1 /*! ; DROP TABLE t */" << 2;
    QTest::newRow("MariaDB runs /*M! */") << my << "SELECT 1 /*M!100100 ; DROP TABLE t */" << 2;
    // If the comment is run, its quote opens a string that reaches the last quote, giving 1
    // statement. If it is skipped as meant for a later version, SELECT and DROP both count. Again
    // the larger number holds.
    QTest::newRow("MySQL skips /*!99999 */") << my << "SELECT 1 /*!99999 ' */ ; DROP TABLE t; -- '" << 2;
    QTest::newRow("brackets, SQLite") << lite << "SELECT [a;b] FROM t" << 1;
    // The server behind this kind is not known, so several readings are tried and the highest
    // count is taken. The next row makes sure that plain SQL is not overcounted by this.
    QTest::newRow("backslash, any ODBC source") << LVXConn::CUSTOM_DB << "SELECT 'a\\'; DROP TABLE t; -- '" << 2;
    QTest::newRow("plain, any ODBC source") << LVXConn::CUSTOM_DB << "SELECT name FROM t WHERE x = 'a;b';" << 1;
    // PostgreSQL ends a "--" comment at a carriage return as well.
    QTest::newRow("carriage return ends a comment, PostgreSQL") << pg << "SELECT 1 --\r; DELETE FROM t" << 2;
    QTest::newRow("carriage return ends a comment, Redshift") << LVXConn::REDSHIFT << "SELECT 1 --\r; DELETE FROM t"
                                                              << 2;
    QTest::newRow("carriage return, any ODBC source") << LVXConn::CUSTOM_DB << "SELECT 1 --\r; DELETE FROM t" << 2;
    // The comment ends at the carriage return, but only the line feed follows. The semicolon lies
    // inside the comment, so the count stays 1.
    QTest::newRow("carriage return and line feed") << pg << "SELECT 1 -- a; b\r\n" << 1;
    // For SQLite only a line feed ends the comment, so everything after the dashes is hidden.
    QTest::newRow("line comment runs to a line feed, SQLite") << lite << "SELECT 1 --\r; DELETE FROM t" << 1;
}

// Statements are told apart where the server would: not inside quotes,
// comments or dollar-quoted text; of several readings the most statements.
void TestCoreConn::sql_statements_counted()
{
    QFETCH(LVXConn, kind);
    QFETCH(QString, sql);
    QFETCH(int, statements);
    QCOMPARE(sql_statements::count(sql, kind), statements);
}

void TestCoreConn::single_sql_statement()
{
    // The result comes back without the surrounding blanks and without the ending semicolon.
    QCOMPARE(sql_statements::single(QStringLiteral(" SELECT 1 ;\n"), LVXConn::POSTGRESQL), QStringLiteral("SELECT 1"));
    QVERIFY_EXCEPTION_THROWN(sql_statements::single(QStringLiteral("DROP TABLE v; SELECT 1"), LVXConn::POSTGRESQL),
                             UserError);
    // No statement at all is refused just as two are.
    QVERIFY_EXCEPTION_THROWN(sql_statements::single(QStringLiteral("-- none"), LVXConn::SQLITE), UserError);
    // Comments and the opening parenthesis are passed over, and the word is returned in upper case
    // whatever its case in the text.
    QCOMPARE(sql_statements::first_keyword(QStringLiteral(" /* c */ -- d\n ( with x AS (SELECT 1)")),
             QStringLiteral("WITH"));
    QCOMPARE(sql_statements::first_keyword(QStringLiteral("vacuum into 'x'")), QStringLiteral("VACUUM"));
}

void TestCoreConn::first_keywords_of_a_statement_data()
{
    QTest::addColumn<LVXConn>("kind");
    QTest::addColumn<QString>("sql");
    // Holds the differing results of the readings, not one entry per reading: when all agree, as
    // for a plain statement, the list has a single word.
    QTest::addColumn<QStringList>("words");
    const LVXConn pg = LVXConn::POSTGRESQL, my = LVXConn::MYSQL, lite = LVXConn::SQLITE;
    QTest::newRow("plain") << pg << "copy t TO '/x'" << QStringList{"COPY"};
    QTest::newRow("parenthesis and comments") << pg << " /* c */ -- d\n (SELECT 1)" << QStringList{"SELECT"};
    QTest::newRow("carriage return ends a comment, PostgreSQL") << pg << "-- x\rCOPY t TO '/x'" << QStringList{"COPY"};
    // The carriage return does not end the comment here, so VACUUM is still part of it and the
    // first word is SELECT on the next line.
    QTest::newRow("line feed ends a comment, SQLite") << lite << "-- x\rVACUUM\nSELECT 1" << QStringList{"SELECT"};
    QTest::newRow("nested comment, PostgreSQL") << pg << "/* /* */ */ COPY t TO '/x'" << QStringList{"COPY"};
    QTest::newRow("hash comment, MySQL") << my << "# x\nSELECT 1" << QStringList{"SELECT"};
    // If the comment is run, the statement starts with SELECT. If it is skipped, only "1" is left,
    // which is no word, hence the empty second entry.
    QTest::newRow("executable comment, MySQL") << my << "/*!50001 SELECT */ 1" << QStringList{"SELECT", ""};
    QTest::newRow("executable comment, or past the version") << my << "/*!99999 CALL */ SELECT 1"
                                                             << QStringList{"CALL", "SELECT"};
    QTest::newRow("MariaDB's executable comment") << my << "/*M!100100 CALL */ p()" << QStringList{"CALL", "P"};
    // A text without any word gives one empty entry, not an empty list.
    QTest::newRow("none") << pg << "-- only a comment" << QStringList{""};
}

// The first word a statement starts with, where each reading of the kind's
// server sees it: past comments as that server ends them.
void TestCoreConn::first_keywords_of_a_statement()
{
    QFETCH(LVXConn, kind);
    QFETCH(QString, sql);
    QFETCH(QStringList, words);
    // The lists are compared whole, so the order counts too: the reading that runs the comment
    // comes first.
    QCOMPARE(sql_statements::first_keywords(sql, kind), words);
}

void TestCoreConn::names_in_a_statement_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("part"); // "calls", "words" or "operators"
    // These names must be found and those in "out" must be absent. Names in neither list are not
    // checked.
    QTest::addColumn<QStringList>("in");
    QTest::addColumn<QStringList>("out");
    const QString long_name = QString(70, QLatin1Char('d'));
    // Unquoted names are folded to lower case, so Upper becomes upper, while "Lower" keeps its
    // case. A blank or a comment before the parenthesis does not hide a call, and s.g(1) counts as
    // g without its schema.
    QTest::newRow("calls, folded") << "SELECT Upper(x), \"Lower\" (y), f /* c */ (z), s.g(1)" << "calls"
                                   << QStringList{"upper", "Lower", "f", "g"} << QStringList{"x", "select", "s"};
    QTest::newRow("type after a cast") << "SELECT '{x}'::D_Cmd[], CAST(1 AS public.\"T\")" << "words"
                                       << QStringList{"d_cmd", "public", "T"} << QStringList{"x"};
    // In E'c\'d(m)' the escaped quote keeps the string open, so d and m stay text. In k$1$ the
    // dollar signs belong to the name, because a dollar quote cannot begin in the middle of an
    // identifier.
    QTest::newRow("quoted text and comments left out")
        << "SELECT 'a(b)', E'c\\'d(m)', $q$ f(g) $q$, $$h()$$ /* i() */ -- j()\n, k$1$" << "words"
        << QStringList{"select", "k$1$"} << QStringList{"a", "b", "c", "d", "m", "f", "g", "h", "i", "j"};
    QTest::newRow("a parameter is no dollar quote") << "SELECT $1, f($2) -- $3$" << "calls" << QStringList{"f"}
                                                    << QStringList{};
    // With standard_conforming_strings off a backslash escapes: what either
    // reading sees as a name is one.
    QTest::newRow("backslash in both readings") << "SELECT 'a\\'' || '{\"x\"}'::d_cmd[] -- '" << "words"
                                                << QStringList{"d_cmd"} << QStringList{};
    // \005f is an underscore, so the first name is d_cmd. The second uses "!" as its escape, which
    // is only known from the UESCAPE after the name and after a comment. The third uses the
    // six-digit form.
    QTest::newRow("unicode escapes") << "SELECT U&\"d\\005fcmd\"(1), U&\"e!005Fcmd\" /* */ UESCAPE '!', u&\"\\+00005f\""
                                     << "words" << QStringList{"d_cmd", "e_cmd", "_"} << QStringList{};
    QTest::newRow("unicode escapes, called") << "SELECT U&\"d\\005fcmd\"(1)" << "calls" << QStringList{"d_cmd"}
                                             << QStringList{};
    // PostgreSQL cuts names to 63 bytes, so the 70 letters really name the 63-letter type. Both
    // forms are expected in the set.
    QTest::newRow("a long name is cut to 63 bytes") << "SELECT 1::" + long_name << "words"
                                                    << QStringList{long_name.left(63), long_name} << QStringList{};
    QTest::newRow("a name lowered as a single-byte server lowers it")
        << "SELECT 1::\u00c9_CMD, 1::" + QString(70, QChar(0x00e9)) << "words"
        << QStringList{"\u00e9_cmd", QString(63, QChar(0x00e9))} << QStringList{};
    QTest::newRow("a long name cut past a whole character")
        << "SELECT 1::" + QString(62, QLatin1Char('a')) + QString(2, QChar(0x00e9)) << "words"
        << QStringList{QString(62, QLatin1Char('a'))} << QStringList{};
    // "!=" is also listed as "<>", the name the server gives it. "=-" is split because such an
    // operator may not end in a minus, while "#-" may since it contains "#". "--" starts a
    // comment, and OPERATOR(public.@@@) counts without its schema.
    QTest::newRow("operators") << "SELECT a ### b, a!=b, x=-1, j #- '{a}', OPERATOR(public.@@@) 1, 1--2\n"
                               << "operators" << QStringList{"###", "!=", "<>", "=", "-", "#-", "@@@"}
                               << QStringList{"=-", "--"};
}

// The names a PostgreSQL statement holds, as the server reads them: quoted
// text, dollar quotes and comments hide none and add none.
void TestCoreConn::names_in_a_statement()
{
    QFETCH(QString, sql);
    QFETCH(QString, part);
    QFETCH(QStringList, in);
    QFETCH(QStringList, out);
    const sql_statements::Names names = sql_statements::names(sql, LVXConn::POSTGRESQL);
    // The reference points into the local names object, so nothing is copied. Any part other than
    // "calls" or "words" selects the operators, so a mistyped part would go unnoticed here.
    const QSet<QString>& got = part == QLatin1String("calls")   ? names.calls
                               : part == QLatin1String("words") ? names.words
                                                                : names.operators;
    for (const QString& name : in)
        QVERIFY2(got.contains(name), qPrintable(name + " missing from " + QStringList(got.values()).join(' ')));
    for (const QString& name : out)
        QVERIFY2(!got.contains(name), qPrintable(name + " found in " + QStringList(got.values()).join(' ')));
}

// No application object is created, so nothing in these tests may need an event loop. The
// generated moc file is included below because the test class is declared in this source file and
// not in a header.
QTEST_APPLESS_MAIN(TestCoreConn)
#include "test_core_conn.moc"
