/*
 * Checks that a worksheet Step survives being written to JSON and read back, and that malformed
 * JSON is refused with LVXException. The round-trip tests take one sample per step kind, turn it
 * into compact text as it would travel, and compare kind, parameters, key order and value kinds
 * after reading. Further tables pin the text scanner that finds a Python function name, the rule
 * for valid names, and the one-line name of a step. Most tables carry only an index or enum
 * number, and the test function builds the real value from it. The record type used by the model
 * samples has to be registered before any of them is read back, which initTestCase does.
 */
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QJsonDocument>
#include <QtTest>
#include <cmath>
#include <limits>

using namespace lumivorexcore;

namespace {

// A record type of the tests' own, standing for the records that other
// engine areas register (a model configuration).
class TestModelRecord : public StepRecord {
public:
    QString model_name;
    QStringList features;
    // This text has to equal the name passed to register_type in initTestCase, because a record is
    // read back by looking up its type name. If the two differ, the MODEL_BUILD sample and the
    // "record" value can no longer be restored.
    QString record_type() const override { return QStringLiteral("TestModelRecord"); }
    QString display_text() const override { return model_name; }
    // The keys written here have to match those in read(). The features go into a JSON array, so
    // their order survives the trip.
    QJsonObject to_json() const override
    {
        QJsonObject obj;
        obj.insert(QStringLiteral("model_name"), model_name);
        obj.insert(QStringLiteral("features"), QJsonArray::fromStringList(features));
        return obj;
    }
    // Builds the record from what to_json() wrote. A missing or wrongly typed field gives an empty
    // name or an empty list, since the Qt conversions return defaults and do not throw.
    static StepRecordPtr read(const QJsonObject& obj)
    {
        auto r = std::make_shared<TestModelRecord>();
        r->model_name = obj.value(QStringLiteral("model_name")).toString();
        for (const QJsonValue v : obj.value(QStringLiteral("features")).toArray())
            r->features << v.toString();
        return r;
    }
};

// The code goes through UTF-8 before Base64, so letters outside ASCII, such as the é in the
// RUN_CODE sample, are kept. The result is pure ASCII, which is why fromLatin1 loses nothing.
QString b64(const QString& code)
{
    return QString::fromLatin1(code.toUtf8().toBase64());
}

// A step of each kind with the parameters its command records, in order.
// The switch has no default, so a new kind without a sample fails to build.
Step sample_step(StepType kind)
{
    using P = StepParam;
    // Values are picked to be awkward on purpose: empty texts, empty lists, a null, quotes inside
    // a filter, and lists that are not sorted. Several friendly-name tests reuse these samples, so
    // a changed value here also changes the text expected there.
    switch (kind) {
    case StepType::DELETE_COLUMNS: return Step(kind, {{P::COLUMN_LIST, QStringList{"C", "A", "B"}}});
    case StepType::RENAME_COLUMN:
        return Step(kind, {{P::FROM_COLUMN_NAME, "old name"}, {P::TO_COLUMN_NAME, ""}});
    case StepType::RUN_FILTER:
        return Step(kind, {{P::FILTER_EXPRESSION, "col[Name] == 'O\\'Brien' and col[Age] >= 30"}});
    case StepType::CHANGE_COLUMN_TYPE:
        return Step(kind, {{P::COLUMN_NAME, "zip"}, {P::COLUMN_TYPE, "Text"}});
    case StepType::SORT:
        return Step(kind, {{P::COLUMN_LIST, QStringList{"b", "a"}}, {P::ASCENDING_LIST, std::vector<bool>{false, true}}});
    case StepType::ONE_HOT: return Step(kind, {{P::COLUMN_NAME, "color"}, {P::COLUMN_PREFIX, ""}});
    case StepType::CATEGORICAL_MAP:
        return Step(kind, {{P::COLUMN_NAME, "color"}, {P::COLUMN_SUFFIX, "category"}});
    case StepType::SPLIT_COLUMN:
        return Step(kind, {{P::COLUMN_NAME, "full"}, {P::SPLIT_USING, " "}, {P::NUMBER_OF_SPLITS, -1}});
    case StepType::GROUP_BY:
        return Step(kind, {{P::COLUMN_LIST, QStringList{"region"}},
                           {P::GROUP_BY_AGG_DICT,
                            TextListDict{{"sales", {"sum", "mean"}}, {"age", {"max"}}, {"id", {"count"}}}}});
    // The old value is the text "007" and must not come back as the number 7. The new value is
    // 2^53 + 1 = 9007199254740993, the first whole number a double cannot hold; passing through a
    // double would turn it into 9007199254740992.
    case StepType::UPDATE_VALUES:
        return Step(kind, {{P::COLUMN_NAME, "code"}, {P::OLD_VALUE, "007"},
                           {P::NEW_VALUE, (int64_t(1) << 53) + 1}});
    case StepType::RUN_FORMULA:
        return Step(kind, {{P::NEW_COLUMN_NAME, "total"}, {P::FORMULA_EXPRESSION, "UDF_DOUBLE(col[price])"},
                           {P::UDF_DEF_CODE_LIST, QStringList{"def udf_double(x):\n    return 2 * x\n"}}});
    case StepType::HANDLE_MISSING:
        return Step(kind, {{P::HANDLE_MISSING_TECHNIQUE, "average"}, {P::COLUMN_LIST, QStringList{}},
                           {P::HANDLE_MISSING_CUSTOM_VALUE, nullptr}});
    case StepType::JOIN: {
        Step s(kind, {{P::CONN_CONF, std::make_shared<InMemoryConnConf>(nullptr, "right-uuid")},
                      {P::RIGHT_WS_UUID, "right-uuid"},
                      {P::RIGHT_WS_NAME, "customers"},
                      {P::LEFT_KEY_COLUMN_NAME, "cust_id"},
                      {P::RIGHT_KEY_COLUMN_NAME, "id"},
                      {P::JOIN_TECHNIQUE, "left"},
                      {P::JOIN_SUFFIX_FOR_OVERLAP, "_right"},
                      {P::JOIN_SUMMARY_COLUMN, true}});
        // Adding a key by assignment puts it after the eight from the constructor, so the round
        // trip also covers a parameter set later than the others.
        s.step_params[P::NODE_ENG_CONF] = EngConf::create(LVXEng::DASK);
        return s;
    }
    case StepType::RUN_CODE:
        return Step(kind, {{P::CODE_BLOCK, b64("def process(df):\n    return df  # é\n")},
                           {P::CODE_BLOCK_IS_ENCODED, true}});
    case StepType::SAVE: {
        auto out = std::make_shared<S3ConnConf>("us-east-1", "TOP", 500, "id", "secret", "", "bucket",
                                                QStringList{"out/data.parquet"});
        return Step(kind, {{P::CONN_CONF, out}});
    }
    case StepType::MODEL_BUILD: {
        auto model = std::make_shared<TestModelRecord>();
        model->model_name = "churn";
        model->features = QStringList{"age", "plan"};
        return Step(kind, {{P::MODEL_CONF, model}});
    }
    case StepType::NODE_PREDICT:
        return Step(kind, {{P::NEW_COLUMN_NAME, "prediction"}, {P::COLUMN_LIST, QStringList{"age", ""}},
                           {P::NODE_MODEL_MLFLOW_TRACKING_URI, "postgresql://mlflow"},
                           {P::NODE_MODEL_MLFLOW_MODEL_URI, "models:/churn/3"}});
    case StepType::LOAD:
        return Step(kind, {{P::CONN_CONF, std::make_shared<LocalFileConnConf>("/data/in.csv", "Random", 2500)},
                           {P::NODE_ENG_CONF, std::make_shared<PandasEngConf>()}});
    }
    // Reached only when kind holds a number that is none of the enumerators, since every case
    // above returns.
    return Step(kind);
}

} // namespace

// Each test slot is fed by the slot of the same name with _data at its end, which Qt Test runs
// first. The two have to agree on column names and types, because QFETCH looks a column up by
// name.
class TestCoreSteps : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void step_round_trip_data();
    void step_round_trip();
    void value_json_is_exact_data();
    void value_json_is_exact();
    void malformed_value_json_data();
    void malformed_value_json();
    void params_keep_insertion_order();
    void malformed_dict_is_refused_data();
    void malformed_dict_is_refused();
    void method_name_in_code_data();
    void method_name_in_code();
    void valid_method_names_data();
    void valid_method_names();
    void friendly_names_data();
    void friendly_names();
    void load_step_kind();
};

void TestCoreSteps::initTestCase()
{
    // Qt Test runs this slot before all the others. Without the registration, reading a record of
    // this type would end like the "unknown record type" row, with an exception.
    StepRecord::register_type(QStringLiteral("TestModelRecord"), &TestModelRecord::read);
}

void TestCoreSteps::step_round_trip_data()
{
    // The rows come from enum_members, so a new step kind gets its row without a change here. The
    // kind is stored as int, which Qt Test can hold and print without a metatype declaration.
    QTest::addColumn<int>("kind");
    for (StepType kind : enum_members<StepType>())
        QTest::newRow(qPrintable(enum_name(kind))) << int(kind);
}

void TestCoreSteps::step_round_trip()
{
    QFETCH(int, kind);
    // The cast is sound because the data slot put in only values taken from enum_members.
    const Step step = sample_step(StepType(kind));
    QVERIFY(!step.step_params.empty());

    // The attribute dictionary travels as JSON text (node messages, ".ws").
    const QByteArray text = QJsonDocument(step.to_dict()).toJson(QJsonDocument::Compact);
    // The text is wrapped in brackets to make a list of one, so that from_dict_list is exercised
    // together with the reading of a single step.
    const QJsonArray list = QJsonDocument::fromJson(QByteArray("[") + text + "]").array();
    const StepList back = Step::from_dict_list(list);
    QCOMPARE(int(back.size()), 1);

    QCOMPARE(int(back.front()->step_type), kind);
    QVERIFY2(back.front()->step_params == step.step_params, text.constData());
    // The comparison of step_params above ignores order, as params_keep_insertion_order shows, so
    // the key order needs a check of its own.
    QVERIFY(back.front()->step_params.keys() == step.step_params.keys());
    // Kinds are compared one by one so that the test does not depend on which values of different
    // kinds == might regard as equal.
    for (const auto& item : step.step_params)
        QCOMPARE(int(back.front()->step_params.value(item.first).kind()), int(item.second.kind()));
    QCOMPARE(back.front()->to_dict(), step.to_dict());

    // Every kind has a one-line name.
    const QString name = back.front()->get_friendly_name();
    QVERIFY(!name.isEmpty());
    QVERIFY(!name.contains(QLatin1Char('\n')));
    // The name is built from the parameters, so equal names show that the restored step also reads
    // the same to a user.
    QCOMPARE(name, step.get_friendly_name());
}

void TestCoreSteps::value_json_is_exact_data()
{
    QTest::addColumn<int>("which");
    // The position in this array is the case number in the switch of value_json_is_exact. Insert a
    // name in the middle and the later labels no longer fit their values; add one without a case
    // and v keeps its default-constructed state.
    const char* names[] = {"null", "true", "false", "zero", "int beyond 2^53", "int64 min", "int64 max",
                           "decimal 0.1", "whole decimal", "negative zero", "nan", "minus infinity",
                           "text 007", "empty text", "text with quotes", "timestamp before 1970",
                           "empty text list", "empty flag list", "flag list", "text list",
                           "dict keeps order", "local file conf", "engine conf", "record"};
    for (int i = 0; i < int(sizeof(names) / sizeof(names[0])); ++i)
        QTest::newRow(names[i]) << i;
}

void TestCoreSteps::value_json_is_exact()
{
    QFETCH(int, which);
    StepValue v;
    switch (which) {
    case 0: v = nullptr; break;
    case 1: v = true; break;
    case 2: v = false; break;
    case 3: v = 0; break;
    case 4: v = (int64_t(1) << 53) + 1; break;
    case 5: v = std::numeric_limits<int64_t>::min(); break;
    case 6: v = std::numeric_limits<int64_t>::max(); break;
    case 7: v = 0.1; break;
    case 8: v = 3.0; break;
    case 9: v = -0.0; break;
    case 10: v = std::numeric_limits<double>::quiet_NaN(); break;
    case 11: v = -std::numeric_limits<double>::infinity(); break;
    case 12: v = "007"; break;
    // Wrapped in QString so that the value is plainly an empty text, which has to stay distinct
    // from the null of case 0.
    case 13: v = QString(""); break;
    case 14: v = "say \"hi\"\n"; break;
    case 15: v = StepTimestamp{-1}; break;
    case 16: v = QStringList{}; break;
    case 17: v = std::vector<bool>{}; break;
    case 18: v = std::vector<bool>{true, false, true}; break;
    case 19: v = QStringList{"b", "a", ""}; break;
    // The keys z, a, m are out of alphabetical order on purpose, and "a" has an empty list. A
    // plain QJsonObject would sort them to a, m, z.
    case 20: v = TextListDict{{"z", {"sum"}}, {"a", {}}, {"m", {"max", "min"}}}; break;
    case 21: v = std::make_shared<LocalFileConnConf>("/x.csv", "ALL", 0); break;
    case 22: v = EngConf::create(LVXEng::SPARK); break;
    case 23: {
        auto r = std::make_shared<TestModelRecord>();
        r->model_name = "m";
        v = r;
        break;
    }
    default: break;
    }

    // A JSON document needs an array or object at its top, so the value travels as the only
    // element of an array.
    QJsonArray holder{v.to_json()};
    const QByteArray text = QJsonDocument(holder).toJson(QJsonDocument::Compact);
    const StepValue back = StepValue::from_json(QJsonDocument::fromJson(text).array().at(0));

    QCOMPARE(int(back.kind()), int(v.kind()));
    // This also runs for NaN, so equality of StepValue has to treat NaN as equal to NaN, unlike ==
    // on plain doubles.
    QVERIFY2(back == v, text.constData());
    // These cases get a second check on the raw value, where equality alone would say too little.
    // For example -0.0 == 0.0 is true for doubles, so only the sign bit shows that the minus was
    // kept.
    switch (which) {
    case 4: QCOMPARE(back.to_int(), (int64_t(1) << 53) + 1); break;
    case 9: QVERIFY(std::signbit(back.to_double())); break;
    case 10: QVERIFY(std::isnan(back.to_double())); break;
    case 12: QCOMPARE(back.to_text(), QStringLiteral("007")); break;
    case 20: QCOMPARE(back.to_text_list_dict().keys(), QStringList({"z", "a", "m"})); break;
    default: break;
    }
}

void TestCoreSteps::malformed_value_json_data()
{
    // Each row has to be valid JSON whose first element is the bad value. A typing slip in the
    // JSON itself would give an undefined value, and the row would no longer test the rule in its
    // name.
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("plain number") << QByteArray("[5]");
    // Integers are written as text under their tag, so {"int":"5"} is the accepted form and a bare
    // number is refused. Text keeps all digits of an int64 whatever number type the JSON reader
    // uses.
    QTest::newRow("int as number") << QByteArray(R"([{"int":5}])");
    QTest::newRow("int with fraction") << QByteArray(R"([{"int":"1.5"}])");
    QTest::newRow("float not a number") << QByteArray(R"([{"float":"abc"}])");
    QTest::newRow("unknown tag") << QByteArray(R"([{"decimal":"1"}])");
    QTest::newRow("two tags") << QByteArray(R"([{"int":"1","float":"2"}])");
    QTest::newRow("plain list") << QByteArray(R"([["a"]])");
    QTest::newRow("flag list with text") << QByteArray(R"([{"bool_list":[true,"x"]}])");
    // A dictionary is a list of [key, list] pairs, which is how its order survives; here the pair
    // has a key but no list.
    QTest::newRow("dict entry not a pair") << QByteArray(R"([{"str_list_dict":[["a"]]}])");
    QTest::newRow("unknown record type") << QByteArray(R"([{"record":{"type":"Nope","value":{}}}])");
    QTest::newRow("unknown connection kind") << QByteArray(R"([{"conn_conf":{"conn_type":"FTP"}}])");
}

void TestCoreSteps::malformed_value_json()
{
    QFETCH(QByteArray, json);
    const QJsonValue v = QJsonDocument::fromJson(json).array().at(0);
    QVERIFY_EXCEPTION_THROWN(StepValue::from_json(v), LVXException);
}

void TestCoreSteps::params_keep_insertion_order()
{
    using P = StepParam;
    // CONN_CONF is set to null on purpose: a key that is present with a null value has to be told
    // apart from a key that is absent.
    Step step(StepType::JOIN, {{P::RIGHT_WS_UUID, "u"}, {P::CONN_CONF, nullptr}, {P::JOIN_TECHNIQUE, "inner"}});
    step.step_params[P::JOIN_TECHNIQUE] = "outer"; // in place: keeps its position
    step.step_params[P::NODE_ENG_CONF] = std::make_shared<PandasEngConf>();
    // JOIN_TECHNIQUE stays third although it was assigned again, and NODE_ENG_CONF, which was new,
    // comes last.
    const std::vector<P> expected{P::RIGHT_WS_UUID, P::CONN_CONF, P::JOIN_TECHNIQUE, P::NODE_ENG_CONF};
    QVERIFY(step.step_params.keys() == expected);
    QCOMPARE(step.step_params.value(P::JOIN_TECHNIQUE).to_text(), QStringLiteral("outer"));
    QVERIFY(step.step_params.value(P::CONN_CONF).is_null());
    QVERIFY(step.step_params.contains(P::CONN_CONF));
    QVERIFY(!step.step_params.contains(P::COLUMN_LIST));
    // value() gives null for an absent key while at() throws, so only contains() can tell "absent"
    // from "set to null".
    QVERIFY(step.step_params.value(P::COLUMN_LIST).is_null());
    QVERIFY_EXCEPTION_THROWN(step.step_params.at(P::COLUMN_LIST), LVXException);

    // Edits in place are seen by every holder of the step.
    const auto shared = std::make_shared<Step>(step);
    const StepPtr other_holder = shared;
    shared->step_params[P::JOIN_TECHNIQUE] = "cross";
    QCOMPARE(other_holder->step_params.value(P::JOIN_TECHNIQUE).to_text(), QStringLiteral("cross"));

    // Like a dict, equality does not depend on the order.
    StepParams reordered{{P::JOIN_TECHNIQUE, "outer"}, {P::NODE_ENG_CONF, std::make_shared<PandasEngConf>()},
                         {P::CONN_CONF, nullptr}, {P::RIGHT_WS_UUID, "u"}};
    // The technique in step is still "outer" here: shared was made as a copy of step, so writing
    // "cross" through it did not reach the original.
    QVERIFY(reordered == step.step_params);
    reordered[P::RIGHT_WS_UUID] = "v";
    QVERIFY(reordered != step.step_params);
    // The first call removes the key and says so; the second finds nothing and returns false. Of
    // the four keys three are left.
    QVERIFY(reordered.remove(P::RIGHT_WS_UUID));
    QVERIFY(!reordered.remove(P::RIGHT_WS_UUID));
    QCOMPARE(reordered.size(), 3);
}

void TestCoreSteps::malformed_dict_is_refused_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("unknown kind") << QByteArray(R"({"step_type":"EXPLODE","step_params":[]})");
    QTest::newRow("no kind") << QByteArray(R"({"step_params":[]})");
    QTest::newRow("unknown key") << QByteArray(R"({"step_type":"SORT","step_params":[["ORDER",null]]})");
    // Parameters have to be a list of pairs. An object is refused even if its key is known, since
    // a JSON object would not keep the insertion order.
    QTest::newRow("params as object") << QByteArray(R"({"step_type":"SORT","step_params":{"COLUMN_LIST":"a"}})");
    QTest::newRow("pair of three") << QByteArray(R"({"step_type":"SORT","step_params":[["COLUMN_NAME","a","b"]]})");
    QTest::newRow("bad value") << QByteArray(R"({"step_type":"SORT","step_params":[["COLUMN_LIST",{"x":1}]]})");
}

void TestCoreSteps::malformed_dict_is_refused()
{
    QFETCH(QByteArray, json);
    // The exception has to come from from_dict itself, so every row is a well-formed object with
    // just one thing wrong in it.
    QVERIFY_EXCEPTION_THROWN(Step::from_dict(QJsonDocument::fromJson(json).object()), LVXException);
}

void TestCoreSteps::method_name_in_code_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "import pandas as pd\n\ndef process(df):\n    return df\n" << "process";
    QTest::newRow("decorators") << "@decorator\n@other(x=1)\ndef clean(df):\n    return df" << "clean";
    QTest::newRow("nested def comes second") << "def outer(df):\n    def inner(x):\n        return x\n    return df"
                                             << "outer";
    // A name with a leading underscore is passed over while a public function follows, so "main"
    // is found. The next row shows the fallback: with nothing else there, "_hidden" is returned.
    QTest::newRow("private helper first") << "def _helper(x):\n    return x\n\ndef main(df):\n    return _helper(df)"
                                          << "main";
    QTest::newRow("only private") << "def _hidden(df):\n    return df" << "_hidden";
    QTest::newRow("commented def") << "# def fake(df):\ndef real(df):\n    pass" << "real";
    QTest::newRow("def in a one-line string") << "x = 'def fake(df):'\ndef real(df): pass" << "real";
    QTest::newRow("def at line start in a triple string")
        << "doc = \"\"\"\ndef fake(df):\n\"\"\"\ndef real(df):\n    return df" << "real";
    // In Python this reads s = """a\""" and then goes on. The backslash takes the first quote,
    // only two are left, and so the string stays open until the next line of three quotes. A
    // scanner that ignored the escape would find "fake".
    QTest::newRow("escaped quote in a triple string")
        << "s = \"\"\"a\\\"\"\"\ndef fake(df):\n\"\"\"\ndef real(df): pass" << "real";
    // The apostrophe in "it's" is a single quote inside a string opened by three, and must not
    // close it.
    QTest::newRow("single-quoted triple string") << "'''it's\ndef fake(df):\n'''\ndef real(df): pass" << "real";
    QTest::newRow("prefixed triple string") << "s = rb'''\ndef fake(df):\n'''\ndef real(df): pass" << "real";
    QTest::newRow("def inside brackets") << "x = dict(\ndef_a=1,\n)\ndef real(df): pass" << "real";
    QTest::newRow("async def") << "async def fetch(df):\n    return df" << "fetch";
    // Only functions at the top level count. An indented def inside a class gives an empty name,
    // the same result as code with no function at all.
    QTest::newRow("method in a class") << "class A:\n    def method(self, df):\n        return df" << "";
    QTest::newRow("no def") << "x = 1\nprint(x)" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("word starting with def") << "define(x)\ndefault = 2\ndef real(df): pass" << "real";
    QTest::newRow("def without parenthesis") << "def broken\ndef real(df): pass" << "real";
    QTest::newRow("tab and blank before parenthesis") << "def\tspaced (df):\n    return df" << "spaced";
    QTest::newRow("windows line ends") << "import os\r\n\r\ndef process(df):\r\n    return df\r\n" << "process";
    QTest::newRow("unicode name") << "def données(df):\n    return df" << "données";
    // The literal is split in two because a hex escape in C++ takes every hex digit that follows,
    // and d, e and f are hex digits: "\xBFdef" would be read as one oversized escape.
    QTest::newRow("byte order mark") << "\xEF\xBB\xBF" "def bom(df): pass" << "bom";
    QTest::newRow("continued line") << "x = 1 + \\\n    2\ndef real(df): pass" << "real";
}

void TestCoreSteps::method_name_in_code()
{
    QFETCH(QString, code);
    QFETCH(QString, name);
    QCOMPARE(Step::get_method_name_in_code(code), name);
}

void TestCoreSteps::valid_method_names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "process" << true;
    QTest::newRow("digits and underscores") << "my_func2" << true;
    QTest::newRow("unicode") << "données" << true;
    // "match" is a keyword only in certain places in Python and may be used as a function name,
    // unlike "def" and "None" below.
    QTest::newRow("soft keyword") << "match" << true;
    // This rule is stricter than the finder, which returns "_hidden" when it is the only function
    // in the code.
    QTest::newRow("leading underscore") << "_private" << false;
    QTest::newRow("dunder") << "__init__" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("leading digit") << "1abc" << false;
    QTest::newRow("keyword") << "def" << false;
    QTest::newRow("keyword None") << "None" << false;
    QTest::newRow("blank inside") << "has space" << false;
    QTest::newRow("dash") << "a-b" << false;
}

void TestCoreSteps::valid_method_names()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(Step::is_valid_method_name(name), valid);
}

void TestCoreSteps::friendly_names_data()
{
    // The number selects the case in friendly_names that builds the step, so rows and cases have
    // to be changed together.
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("expected");
    QTest::newRow("sort") << 0 << "Sort: b descending, a ascending";
    QTest::newRow("delete") << 1 << "Delete columns: C, A, B";
    QTest::newRow("rename to empty") << 2 << "Rename column: old name -> ";
    // The line break in the expression becomes one blank and the blank after it stays, hence the
    // two blanks after "and".
    QTest::newRow("filter on one line") << 3 << "Filter: col[a] > 1 and  col[b] < 2";
    QTest::newRow("missing in all columns") << 4 << "Handle missing values: average in all columns";
    QTest::newRow("missing custom value") << 5 << "Handle missing values: custom (0) in a, b";
    QTest::newRow("cross join") << 6 << "Join: cross join with customers";
    QTest::newRow("left join") << 7 << "Join: left join with customers on cust_id = id";
    QTest::newRow("encoded code") << 8 << "Custom code: process()";
    QTest::newRow("plain code without function") << 9 << "Custom code";
    QTest::newRow("update null to int") << 10 << "Update values of code: None -> 9007199254740993";
    // The decimal 2.0 keeps its ".0", so it can be told from the integer 2. Null is shown as None
    // in the row above.
    QTest::newRow("update decimal to text") << 11 << "Update values of x: 2.0 -> 007";
    // The separator is put in quotes, as a lone blank would be invisible at the end of the line.
    QTest::newRow("split on a blank") << 12 << "Split column: full using \" \"";
    QTest::newRow("group by") << 13 << "Group by: region (sales: sum, mean; id: count)";
    QTest::newRow("load") << 14 << "Load: /data/in.csv (Random 2500 rows)";
    QTest::newRow("formula") << 15 << "Formula: total = UDF_DOUBLE(col[price])";
    QTest::newRow("predict") << 16 << "Predict: prediction with models:/churn/3";
    QTest::newRow("change type") << 17 << "Change column type: zip -> Text";
    QTest::newRow("build model") << 18 << "Build model: churn";
}

void TestCoreSteps::friendly_names()
{
    using P = StepParam;
    QFETCH(int, row);
    QFETCH(QString, expected);
    // Only a starting value to be replaced, as a Step is always built with a kind. A row without a
    // case would be compared using this parameterless step.
    Step step(StepType::LOAD);
    switch (row) {
    case 0: step = sample_step(StepType::SORT); break;
    case 1: step = sample_step(StepType::DELETE_COLUMNS); break;
    case 2: step = sample_step(StepType::RENAME_COLUMN); break;
    case 3: step = Step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[a] > 1 and\n col[b] < 2"}}); break;
    case 4: step = sample_step(StepType::HANDLE_MISSING); break;
    case 5:
        step = Step(StepType::HANDLE_MISSING, {{P::HANDLE_MISSING_TECHNIQUE, "custom"},
                                               {P::COLUMN_LIST, QStringList{"a", "b"}},
                                               {P::HANDLE_MISSING_CUSTOM_VALUE, "0"}});
        break;
    case 6:
        // Starts from the left-join sample, so the same right-hand name is used; the expected text
        // then shows that a cross join names no key columns.
        step = sample_step(StepType::JOIN);
        step.step_params[P::JOIN_TECHNIQUE] = "cross";
        step.step_params[P::LEFT_KEY_COLUMN_NAME] = "";
        step.step_params[P::RIGHT_KEY_COLUMN_NAME] = "";
        break;
    case 7: step = sample_step(StepType::JOIN); break;
    case 8: step = sample_step(StepType::RUN_CODE); break;
    case 9:
        // The only def stands inside a string, so no function is found and the name is the bare
        // "Custom code" without parentheses.
        step = Step(StepType::RUN_CODE, {{P::CODE_BLOCK, "x = 'def fake(df):'\n"}, {P::CODE_BLOCK_IS_ENCODED, false}});
        break;
    case 10:
        step = sample_step(StepType::UPDATE_VALUES);
        step.step_params[P::OLD_VALUE] = nullptr;
        break;
    case 11:
        step = Step(StepType::UPDATE_VALUES, {{P::COLUMN_NAME, "x"}, {P::OLD_VALUE, 2.0}, {P::NEW_VALUE, "007"}});
        break;
    case 12: step = sample_step(StepType::SPLIT_COLUMN); break;
    case 13:
        step = sample_step(StepType::GROUP_BY);
        // Assigned in place of the sample's dictionary. "sales" comes before "id" in the expected
        // text, which is insertion order and not alphabetical order.
        step.step_params[P::GROUP_BY_AGG_DICT] = TextListDict{{"sales", {"sum", "mean"}}, {"id", {"count"}}};
        break;
    case 14: step = sample_step(StepType::LOAD); break;
    case 15: step = sample_step(StepType::RUN_FORMULA); break;
    case 16: step = sample_step(StepType::NODE_PREDICT); break;
    case 17: step = sample_step(StepType::CHANGE_COLUMN_TYPE); break;
    case 18: step = sample_step(StepType::MODEL_BUILD); break;
    default: break;
    }
    QCOMPARE(step.get_friendly_name(), expected);
}

void TestCoreSteps::load_step_kind()
{
    for (StepType kind : enum_members<StepType>())
        QCOMPARE(is_load_step(kind), kind == StepType::LOAD);
    // Fails as soon as a kind is added or removed, as a reminder to go through the tests that list
    // kinds by hand.
    QCOMPARE(int(enum_members<StepType>().size()), 18);
    QCOMPARE(enum_name(StepType::CATEGORICAL_MAP), QStringLiteral("CATEGORICAL_MAP"));
    QCOMPARE(enum_from_name<StepParam>(QStringLiteral("NODE_MODEL_CONF_PATH")),
             std::optional<StepParam>(StepParam::NODE_MODEL_CONF_PATH));
}

// This main creates no application object, so the tests here cannot use anything that needs one,
// such as an event loop.
QTEST_APPLESS_MAIN(TestCoreSteps)
#include "test_core_steps.moc"
