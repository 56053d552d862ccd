// JSON read as pandas reads it: values of mixed kinds, rare and many keys,
// keys given twice, values spread over lines in every layout; and files
// pandas refuses or that hold no rows refused, naming the user's file.
#include "PandasOracle.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumivorexcore;

namespace {

// pandas' frame, nested values as compact JSON text, as we show them; the
// split layout read as split (pandas reads it so when told).
const char* READ = R"PY(
import sys, json
p = sys.argv[%1]
df = pd.read_json(p, lines=p.endswith('.jsonl'), orient='split' if 'split' in p else None, dtype=False, convert_dates=False, precise_float=True)
df = df.applymap(lambda v: json.dumps(v, separators=(',', ':'), ensure_ascii=False) if isinstance(v, (dict, list)) else v)
)PY";

struct Case {
    const char* name;
    QByteArray text;
};

QByteArray lines_of(int n, const std::function<QByteArray(int)>& line)
{
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out += line(i) + '\n';
    return out;
}

QList<Case> read_cases()
{
    QByteArray wide;
    for (int r = 0; r < 3; ++r) {
        wide += '{';
        for (int k = 0; k < 300; ++k)
            wide += (k ? ",\"k" : "\"k") + QByteArray::number(k) + "\":" + QByteArray::number(r * 1000 + k);
        wide += "}\n";
    }
    return {
        {"mixed kinds.json", R"([{"a":1,"c":true},{"a":"two","c":"no"}])"},
        {"empty text beside numbers.json", R"([{"a":1},{"a":""},{"a":3}])"},
        {"text beside floats.json", R"([{"a":1.5},{"a":"n/a"},{"a":3}])"},
        {"mixed kinds.jsonl", "{\"a\": [1, 2], \"b\": \"x\"}\n{\"a\": 1.5, \"b\": 2}\n{\"a\": \"\", \"b\": true}\n"},
        {"mixed kinds, columns layout.json", R"({"a":{"0":1,"1":"x","2":false},"b":{"0":"y","1":null,"2":2.5}})"},
        // Past the first records the engine types a column by, a value of
        // another kind.
        {"late value of another kind.jsonl",
         lines_of(25000, [](int i) { return i < 24999 ? "{\"a\": \"t" + QByteArray::number(i) + "\"}" : QByteArray("{\"a\": true}"); })},
        {"late text among numbers.jsonl",
         lines_of(25000, [](int i) { return i < 24999 ? "{\"a\": " + QByteArray::number(i) + "}" : QByteArray("{\"a\": \"oops\"}"); })},
        {"rare keys.jsonl", lines_of(12, [](int i) { return "{\"k" + QByteArray::number(i) + "\": " + QByteArray::number(i) + "}"; })},
        {"many keys.jsonl", wide},
        {"key given twice.json", R"([{"a":1,"b":2,"a":3},{"a":4,"b":5}])"},
        {"key given twice.jsonl", "{\"a\":\"x\",\"a\":\"y\",\"b\":1}\n{\"b\":2,\"a\":\"z\"}\n"},
        {"records indented.json", "[\n  {\n    \"id\": 1,\n    \"tags\": [\n      \"a\",\n      \"b\"\n    ]\n  },\n"
                                  "  {\n    \"id\": 2,\n    \"tags\": [\n      \"c\"\n    ]\n  }\n]"},
        {"columns indented.json", "{\n  \"id\":{\n    \"0\":1,\n    \"1\":2\n  },\n  \"tags\":{\n    \"0\":[\n"
                                  "      \"a\",\n      \"b\"\n    ],\n    \"1\":[\n      \"c\"\n    ]\n  }\n}"},
        {"index indented.json", "{\n  \"0\":{\n    \"id\":1,\n    \"tags\":[\n      \"a\",\n      \"b\"\n    ]\n  },\n"
                                "  \"1\":{\n    \"id\":2,\n    \"tags\":[\n      \"c\"\n    ]\n  }\n}"},
        {"split indented.json", "{\n  \"columns\":[\n    \"id\",\n    \"tags\"\n  ],\n  \"index\":[\n    0,\n    1\n  ],\n"
                                "  \"data\":[\n    [\n      1,\n      [\n        \"a\",\n        \"b\"\n      ]\n    ],\n"
                                "    [\n      2,\n      {\"x\": 1,\n \"y\": [1,\n 2]}\n    ]\n  ]\n}"},
        {"values indented.json", "[\n  [\n    1,\n    \"a b\"\n  ],\n  [\n    2,\n    {\"k\":\n [1, 2]}\n  ]\n]"},
        {"lists spread over lines.json", "{\"k\": [{\"a\": 1,\n \"b\": 2}, {\"a\": 3}]}"},
        {"feature collection.json",
         "{\n \"type\": \"FeatureCollection\",\n \"features\": [\n  {\"type\": \"Feature\",\n   \"geometry\": "
         "{\"type\": \"Point\", \"coordinates\": [102.0,\n 0.5]},\n   \"properties\": {\"prop0\": \"value0\"}\n  }\n ]\n}"},
    };
}

} // namespace

class TestCoreJsonRead : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void reads_as_pandas_data();
    void reads_as_pandas();
    void refused_with_the_users_file_data();
    void refused_with_the_users_file();

private:
    QString write(const QString& name, const QByteArray& bytes);
    QTemporaryDir _dir;
    QJsonObject _oracle;
};

QString TestCoreJsonRead::write(const QString& name, const QByteArray& bytes)
{
    const QString path = _dir.filePath(QString(name).replace(' ', '_').replace(',', '_'));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return {};
    return path;
}

void TestCoreJsonRead::initTestCase()
{
    QVERIFY(_dir.isValid());
    if (!oracle::available())
        return;
    QList<QPair<QString, QString>> blocks;
    QStringList args;
    int i = 1;
    for (const Case& c : read_cases()) {
        args << write(QString::fromUtf8(c.name), c.text);
        blocks.append({QString::fromUtf8(c.name), QString::fromLatin1(READ).arg(i++).trimmed()});
    }
    _oracle = oracle::frames(blocks, args);
    QVERIFY(!_oracle.isEmpty());
}

void TestCoreJsonRead::reads_as_pandas_data()
{
    QTest::addColumn<QString>("path");
    for (const Case& c : read_cases())
        QTest::newRow(c.name) << write(QString::fromUtf8(c.name), c.text);
}

void TestCoreJsonRead::reads_as_pandas()
{
    QFETCH(QString, path);
    if (_oracle.isEmpty())
        QSKIP("pandas is not installed");
    const QJsonObject theirs = _oracle[QTest::currentDataTag()].toObject();
    QVERIFY2(!theirs.contains("error"), qPrintable(theirs["error"].toString()));
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    oracle::compare_read(r.df, theirs);
}

void TestCoreJsonRead::refused_with_the_users_file_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("figure");
    QTest::newRow("arrays one after another") << QByteArray("[1,2] [3,4]") << "";
    QTest::newRow("array then a number") << QByteArray("[  ] 42") << "";
    QTest::newRow("records then a list") << QByteArray("{\"a\":1}\n[2]\n") << "";
    QTest::newRow("empty array") << QByteArray(" [ ] ") << "";
    QTest::newRow("empty object") << QByteArray("{}") << "";
    QByteArray diagonal = "{";
    for (int i = 0; i < 20000; ++i)
        diagonal += (i ? ",\"c" : "\"c") + QByteArray::number(i) + "\":{\"r" + QByteArray::number(i) + "\":1}";
    QTest::newRow("columns layout of 20000 by 20000") << diagonal + "}" << "20,000";
}

void TestCoreJsonRead::refused_with_the_users_file()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, figure);
    const QString path = write(QStringLiteral("refused %1.json").arg(QTest::currentDataTag()), text);
    QVERIFY(!path.isEmpty());
    const ReadResult r = FileReader::read(path);
    QVERIFY2(!r.op_result.success, qPrintable(QStringLiteral("%1 rows").arg(r.total_rows)));
    const QString all = r.op_result.msg + r.op_result.details.value_or(QString());
    QVERIFY2(r.op_result.msg.contains(QDir::toNativeSeparators(path)), qPrintable(r.op_result.msg));
    QVERIFY2(!all.contains(QDir::toNativeSeparators(CoreDef::TEMP_FOLDER())), qPrintable(all));
    QVERIFY2(figure.isEmpty() || r.op_result.msg.contains(figure), qPrintable(r.op_result.msg));
}

QTEST_GUILESS_MAIN(TestCoreJsonRead)
#include "test_core_json_read.moc"
