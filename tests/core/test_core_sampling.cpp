/*
 * Checks how a sampling record keeps its technique, row counts and percentage in step, and how
 * number rounding and method parsing feed it. Most tests are table driven: a data slot lists
 * inputs with expected values, and its partner builds a record, runs initialize, applies one
 * change and compares the fields. In the tables -1 stands for an absent value. initialize comes
 * before the change operations, because those start from filled and aligned counts. Copying,
 * equality, the JSON form and the engine configuration are tested on records built in the tests
 * themselves.
 */
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/util/NumberUtil.h"

#include <QJsonDocument>
#include <QtTest>
#include <limits>

using namespace lumivorexcore;

namespace {

// The type matches the qlonglong columns it is streamed into; Qt Test stops the run when a value's
// type differs from its column's.
constexpr qlonglong TOTAL = 1000000;

// Start states of the change operations: 0 a "Top" record over a known total,
// 1 the same with "All", 2 a "Top" record whose total is unknown.
SamplingSettings start_state(int which)
{
    // App and node counts start equal, so raising the app count must lift the node count, while
    // lowering it leaves the node count at 10,000. The spelled-out optional gives both arms of the
    // conditional a common type.
    SamplingSettings s(which == 2 ? std::nullopt : std::optional<int64_t>(TOTAL), 10000, 10000, 5000000);
    s.initialize();
    // Has to follow initialize. Switching to All raises both counts from 10,000 to TOTAL and the
    // percentage to 100.
    if (which == 1)
        s.change_with_sampling_technique(QStringLiteral("All"));
    return s;
}

} // namespace

// Qt Test runs the private slots in declaration order. A slot ending in _data is no test itself:
// it fills the table for the slot it is named after, which then runs once per row.
class TestCoreSampling : public QObject {
    Q_OBJECT
private slots:
    void readable_numbers_data();
    void readable_numbers();
    void sampling_method_spellings_data();
    void sampling_method_spellings();
    void initialize_fills_and_aligns_data();
    void initialize_fills_and_aligns();
    void change_operations_keep_fields_consistent_data();
    void change_operations_keep_fields_consistent();
    void copy_is_independent();
    void equality_by_value_data();
    void equality_by_value();
    void json_round_trip();
    void create_eng_conf_follows_engine();
};

// Two leading digits are kept, halves round away from zero, and values below 100 stay as they are.
// So 125 becomes 130, and 995 is 99.5 tens, which carries to 1000. The int64 rows hold the ends of
// the range; the minimum has no positive counterpart in the type.
void TestCoreSampling::readable_numbers_data()
{
    QTest::addColumn<qlonglong>("n");
    QTest::addColumn<qlonglong>("expected");
    QTest::newRow("zero") << 0LL << 0LL;
    QTest::newRow("small unchanged") << 7LL << 7LL;
    QTest::newRow("99 unchanged") << 99LL << 99LL;
    QTest::newRow("100") << 100LL << 100LL;
    QTest::newRow("round down") << 123LL << 120LL;
    QTest::newRow("half rounds up") << 125LL << 130LL;
    QTest::newRow("987") << 987LL << 990LL;
    QTest::newRow("carry to next power") << 995LL << 1000LL;
    QTest::newRow("123456") << 123456LL << 120000LL;
    QTest::newRow("12345678") << 12345678LL << 12000000LL;
    QTest::newRow("negative") << -12345LL << -12000LL;
    QTest::newRow("int64 max") << std::numeric_limits<qlonglong>::max() << 9200000000000000000LL;
    QTest::newRow("int64 min") << std::numeric_limits<qlonglong>::min() << -9200000000000000000LL;
}

void TestCoreSampling::readable_numbers()
{
    QFETCH(qlonglong, n);
    QFETCH(qlonglong, expected);
    // The cast gives both sides one type, as QCOMPARE requires; int64_t is long on some platforms
    // and long long on others.
    QCOMPARE(static_cast<qlonglong>(NumberUtil::round_number_to_readable_number(n)), expected);
}

// Letter case and surrounding blanks don't matter, but the whole word must match: "TOPS" is
// refused although it begins with "TOP".
void TestCoreSampling::sampling_method_spellings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("method"); // -1: not a method
    const int all = int(SamplingMethod::ALL), top = int(SamplingMethod::TOP);
    const int random = int(SamplingMethod::RANDOM), bottom = int(SamplingMethod::BOTTOM);
    QTest::newRow("ALL") << "ALL" << all;
    QTest::newRow("All") << "All" << all;
    QTest::newRow("all") << "all" << all;
    QTest::newRow("padded all") << " all " << all;
    QTest::newRow("TOP") << "TOP" << top;
    QTest::newRow("Top") << "Top" << top;
    QTest::newRow("RANDOM") << "RANDOM" << random;
    QTest::newRow("Random") << "Random" << random;
    QTest::newRow("BOTTOM") << "BOTTOM" << bottom;
    QTest::newRow("bottom") << "bottom" << bottom;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("plural") << "TOPS" << -1;
    QTest::newRow("other word") << "everything" << -1;
}

void TestCoreSampling::sampling_method_spellings()
{
    QFETCH(QString, text);
    QFETCH(int, method);
    const auto parsed = parse_sampling_method(text);
    QCOMPARE(parsed ? int(*parsed) : -1, method);

    // The record reads every spelling the same way and stores the widgets' one.
    SamplingSettings s(1000, 100, 100, 0);
    s.initialize();
    s.change_with_sampling_technique(text);
    if (method >= 0) {
        QCOMPARE(s.sampling_technique, sampling_method_title(SamplingMethod(method)));
        // The stored title must parse back to the same method: " all " goes in, "All" is stored,
        // and ALL is read from it.
        QCOMPARE(int(*s.sampling()), method);
    } else {
        // Unrecognised text is stored untouched. The empty row therefore ends with an empty
        // technique, replacing the "Top" that initialize had filled in.
        QCOMPARE(s.sampling_technique, text);
    }
}

void TestCoreSampling::initialize_fills_and_aligns_data()
{
    QTest::addColumn<QString>("technique");
    QTest::addColumn<qlonglong>("total");    // -1: unknown
    QTest::addColumn<qlonglong>("app");      // -1: not set
    QTest::addColumn<qlonglong>("node");     // -1: not set
    QTest::addColumn<QString>("exp_technique");
    QTest::addColumn<qlonglong>("exp_app");
    QTest::addColumn<int>("exp_pct");
    QTest::addColumn<qlonglong>("exp_node");

    // 1,000 of 1,000,000 rows is 0.1 percent, shown as 1: a sample with rows in it never shows 0.
    QTest::newRow("preview sample of a large source")
        << "" << 1000000LL << 1000LL << 1000LL << "Top" << 1000LL << 1 << 1000LL;
    QTest::newRow("quarter of the rows") << "" << 40000LL << 10000LL << 10000LL << "Top" << 10000LL << 25 << 10000LL;
    // An unset app count defaults to 10,000, here cut to the 500 rows there are, and the unset
    // node count follows it.
    QTest::newRow("default count capped by a small total")
        << "" << 500LL << -1LL << -1LL << "Top" << 500LL << 100 << 500LL;
    // With no total there is nothing to cut the default to or to take a share of, so the
    // percentage is 100.
    QTest::newRow("default count with unknown total")
        << "" << -1LL << -1LL << -1LL << "Top" << 10000LL << 100 << 10000LL;
    // All overrides a count already given: 100 becomes the total of 2,000.
    QTest::newRow("all in lower case reads every row")
        << "all" << 2000LL << 100LL << -1LL << "All" << 2000LL << 100 << 2000LL;
    QTest::newRow("node below app is raised")
        << "RANDOM" << 1000000LL << 5000LL << 1000LL << "Random" << 5000LL << 1 << 5000LL;
    QTest::newRow("node above app is kept")
        << "Bottom" << 1000000LL << 5000LL << 80000LL << "Bottom" << 5000LL << 1 << 80000LL;
    // An unrecognised technique doesn't stop the counts from being worked out: 100 of 1,000 rows
    // gives 10.
    QTest::newRow("unknown technique is kept")
        << "Sideways" << 1000LL << 100LL << 100LL << "Sideways" << 100LL << 10 << 100LL;
}

void TestCoreSampling::initialize_fills_and_aligns()
{
    QFETCH(QString, technique);
    QFETCH(qlonglong, total);
    QFETCH(qlonglong, app);
    QFETCH(qlonglong, node);
    auto opt = [](qlonglong v) { return v < 0 ? std::nullopt : std::optional<int64_t>(v); };

    SamplingSettings s(opt(total), opt(app), opt(node), 123);
    // Set before initialize, which turns an empty technique into "Top" and other spellings into
    // the title form.
    s.sampling_technique = technique;
    s.initialize();

    QTEST(s.sampling_technique, "exp_technique");
    // An unset count turns into -1 and fails the comparison, where dereferencing an empty optional
    // would be undefined.
    QTEST(static_cast<qlonglong>(s.sample_size_app.value_or(-1)), "exp_app");
    QTEST(s.sample_size_app_percentage, "exp_pct");
    QTEST(static_cast<qlonglong>(s.sample_size_node.value_or(-1)), "exp_node");
    // The test sets no engine, so PANDAS has to be in place after initialize, while the byte size
    // passes through unchanged.
    QCOMPARE(s.engine, std::optional<LVXEng>(LVXEng::PANDAS));
    QCOMPARE(s.total_size_in_bytes, std::optional<int64_t>(123));
}

// Raising the app count lifts the node count when needed, but lowering it never pulls the node
// count down. Lowering the node count below the app count does pull the app count down.
void TestCoreSampling::change_operations_keep_fields_consistent_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("text_arg");
    QTest::addColumn<qlonglong>("num_arg");
    QTest::addColumn<bool>("rounding");
    QTest::addColumn<QString>("exp_technique");
    QTest::addColumn<qlonglong>("exp_app");
    QTest::addColumn<int>("exp_pct");
    QTest::addColumn<qlonglong>("exp_node");

    // Start 0: Top, 10,000 of 1,000,000 rows (1%), node 10,000.
    QTest::newRow("technique ALL takes every row") << 0 << "technique" << "ALL" << 0LL << false << "All" << TOTAL
                                                   << 100 << TOTAL;
    QTest::newRow("technique random keeps counts") << 0 << "technique" << "random" << 0LL << false << "Random"
                                                   << 10000LL << 1 << 10000LL;
    // 50 percent of 1,000,000 is 500,000, above the node count of 10,000, which rises with it.
    QTest::newRow("half of the rows") << 0 << "percentage" << "" << 50LL << false << "Top" << 500000LL << 50
                                      << 500000LL;
    // Reaching 100 percent doesn't turn "Top" into "All".
    QTest::newRow("percentage above 100 clamps") << 0 << "percentage" << "" << 150LL << false << "Top" << TOTAL
                                                 << 100 << TOTAL;
    QTest::newRow("percentage below 0 clamps") << 0 << "percentage" << "" << -5LL << false << "Top" << 0LL << 0
                                               << 10000LL;
    QTest::newRow("app rows give the percentage") << 0 << "app" << "" << 250000LL << false << "Top" << 250000LL
                                                  << 25 << 250000LL;
    // Rounding comes before the other fields are set: 123,456 becomes 120,000, and the node count
    // takes the rounded value too.
    QTest::newRow("app rows rounded to read easily") << 0 << "app" << "" << 123456LL << true << "Top" << 120000LL
                                                     << 12 << 120000LL;
    QTest::newRow("negative app rows count as none") << 0 << "app" << "" << -3LL << false << "Top" << 0LL << 0
                                                     << 10000LL;
    // Only the percentage is capped, at 100; the count stays at twice the known total.
    QTest::newRow("app rows beyond the estimate") << 0 << "app" << "" << 2000000LL << false << "Top" << 2000000LL
                                                  << 100 << 2000000LL;
    // 40 rows are 0.004 percent, lifted to 1. Only a count of 0 shows 0, as in the negative row
    // above.
    QTest::newRow("a few rows still show 1 percent") << 0 << "app" << "" << 40LL << false << "Top" << 40LL << 1
                                                     << 10000LL;
    QTest::newRow("more node rows") << 0 << "node" << "" << 50000LL << false << "Top" << 10000LL << 1 << 50000LL;
    QTest::newRow("fewer node rows pull app rows down") << 0 << "node" << "" << 4000LL << false << "Top" << 4000LL
                                                        << 1 << 4000LL;
    QTest::newRow("node rows rounded") << 0 << "node" << "" << 987654LL << true << "Top" << 10000LL << 1
                                       << 990000LL;
    // Start 1: All, every row.
    QTest::newRow("part of the rows leaves All") << 1 << "percentage" << "" << 40LL << false << "Top" << 400000LL
                                                 << 40 << TOTAL;
    QTest::newRow("100 percent stays All") << 1 << "percentage" << "" << 100LL << false << "All" << TOTAL << 100
                                           << TOTAL;
    QTest::newRow("fewer app rows leave All") << 1 << "app" << "" << 5000LL << false << "Top" << 5000LL << 1
                                              << TOTAL;
    QTest::newRow("the total stays All") << 1 << "app" << "" << TOTAL << false << "All" << TOTAL << 100 << TOTAL;
    // The node count of 3,000 pulls the app count down from TOTAL, and the technique can then no
    // longer be All.
    QTest::newRow("fewer node rows leave All") << 1 << "node" << "" << 3000LL << false << "Top" << 3000LL << 1
                                               << 3000LL;
    // Start 2: unknown total, percentage 100.
    QTest::newRow("percentage without a total") << 2 << "percentage" << "" << 30LL << false << "Top" << 10000LL
                                                << 30 << 10000LL;
    // Without a total neither value can be derived from the other: here the percentage stays at
    // 100, and in the row before it the app count stays at 10,000.
    QTest::newRow("app rows without a total") << 2 << "app" << "" << 20000LL << false << "Top" << 20000LL << 100
                                              << 20000LL;
}

void TestCoreSampling::change_operations_keep_fields_consistent()
{
    QFETCH(int, start);
    QFETCH(QString, op);
    QFETCH(QString, text_arg);
    QFETCH(qlonglong, num_arg);
    QFETCH(bool, rounding);

    SamplingSettings s = start_state(start);
    const SamplingSettings before = s;
    // The last branch takes any other op text as a node change, so a new operation needs a branch
    // of its own.
    if (op == QLatin1String("technique"))
        s.change_with_sampling_technique(text_arg);
    else if (op == QLatin1String("percentage"))
        s.change_with_percentage(int(num_arg));
    else if (op == QLatin1String("app"))
        s.change_with_sample_size_app(num_arg, rounding);
    else
        s.change_with_sample_size_node(num_arg, rounding);

    QTEST(s.sampling_technique, "exp_technique");
    QTEST(static_cast<qlonglong>(s.sample_size_app.value_or(-1)), "exp_app");
    QTEST(s.sample_size_app_percentage, "exp_pct");
    QTEST(static_cast<qlonglong>(s.sample_size_node.value_or(-1)), "exp_node");
    // What the user did not touch stays.
    QCOMPARE(s.total_rows, before.total_rows);
    QCOMPARE(s.total_size_in_bytes, before.total_size_in_bytes);
    QCOMPARE(s.engine, before.engine);
    // The invariants hold after every change.
    QVERIFY(s.sample_size_app_percentage >= 0 && s.sample_size_app_percentage <= 100);
    // Both counts are set by now: an unset one would have failed the comparisons above, which
    // leave the function on failure.
    QVERIFY(*s.sample_size_node >= *s.sample_size_app);
    // This holds in one direction only, since a "Top" record may show 100 percent as well.
    if (s.sampling() == SamplingMethod::ALL)
        QCOMPARE(s.sample_size_app_percentage, 100);
}

void TestCoreSampling::copy_is_independent()
{
    auto original = std::make_shared<SamplingSettings>(TOTAL, 10000, 10000, 42);
    original->initialize();
    // Held by value, so a change reaching the original through the copy would show up against it.
    const SamplingSettings snapshot = *original;

    SamplingSettingsPtr copy = original->copy();
    QVERIFY(copy.get() != original.get());
    QVERIFY(*copy == *original);

    // Lifts app and node to 500,000 in the copy, and the next call takes node alone to 900,000. If
    // the two records shared state, the original's counts would move too.
    copy->change_with_percentage(50);
    copy->change_with_sample_size_node(900000, false);
    copy->engine = LVXEng::SPARK;
    copy->sampling_technique = QStringLiteral("Random");

    QVERIFY(*original == snapshot);
    QVERIFY(*copy != *original);
    // Read straight from the fields, so these two checks don't depend on which fields operator==
    // compares.
    QCOMPARE(*original->sample_size_app, int64_t(10000));
    QCOMPARE(original->engine, std::optional<LVXEng>(LVXEng::PANDAS));
}

void TestCoreSampling::equality_by_value_data()
{
    QTest::addColumn<int>("change");
    QTest::addColumn<bool>("equal");
    QTest::newRow("untouched") << 0 << true;
    QTest::newRow("technique in upper case") << 1 << true;
    QTest::newRow("other technique") << 2 << false;
    QTest::newRow("app rows") << 3 << false;
    QTest::newRow("percentage") << 4 << false;
    QTest::newRow("node rows") << 5 << false;
    QTest::newRow("engine") << 6 << false;
    // An absent engine differs from PANDAS here, even though create_eng_conf builds the Pandas
    // configuration for a record without one.
    QTest::newRow("engine absent") << 7 << false;
    QTest::newRow("total rows") << 8 << false;
    QTest::newRow("size in bytes") << 9 << false;
}

void TestCoreSampling::equality_by_value()
{
    QFETCH(int, change);
    QFETCH(bool, equal);
    SamplingSettings a(TOTAL, 10000, 20000, 42);
    a.initialize();
    SamplingSettings b = a;
    // Fields are assigned directly so that exactly one differs. change_with_percentage(2) would
    // also move the app count to 20,000.
    switch (change) {
    case 1: b.sampling_technique = QStringLiteral("TOP"); break;
    case 2: b.sampling_technique = QStringLiteral("Bottom"); break;
    case 3: b.sample_size_app = 10001; break;
    case 4: b.sample_size_app_percentage = 2; break;
    case 5: b.sample_size_node = 20001; break;
    case 6: b.engine = LVXEng::DASK; break;
    case 7: b.engine.reset(); break;
    case 8: b.total_rows = TOTAL + 1; break;
    case 9: b.total_size_in_bytes = 43; break;
    default: break;
    }
    QCOMPARE(a == b, equal);
    // Equality must not depend on which record stands on the left.
    QCOMPARE(b == a, equal);
    QCOMPARE(a != b, !equal);
}

void TestCoreSampling::json_round_trip()
{
    // 2^53 + 1 and 2^53 + 3 have no exact double form, so a count that passed through a double
    // would come back changed. App lies below the total and node above app, so the counts are
    // already in order.
    SamplingSettings full(int64_t(1) << 60, (int64_t(1) << 53) + 1, (int64_t(1) << 53) + 3, 987654321);
    full.initialize();
    full.engine = LVXEng::RAPIDS_MULTI;
    SamplingSettings bare; // nothing set, no engine

    for (const SamplingSettings& s : {full, bare}) {
        // Going through text and parsing it again tests the written form, not just the object in
        // memory.
        const QByteArray text = QJsonDocument(s.to_json()).toJson(QJsonDocument::Compact);
        const SamplingSettings back = SamplingSettings::from_json(QJsonDocument::fromJson(text).object());
        QVERIFY2(back == s, text.constData());
        QCOMPARE(back.sample_size_app, s.sample_size_app);
        QCOMPARE(back.engine, s.engine);
    }

    // Starts from a valid object, leaving the engine name as the one reason for from_json to
    // throw. An unknown name must be refused, not replaced by a default.
    QJsonObject bad = full.to_json();
    bad.insert(QStringLiteral("engine"), QStringLiteral("PANDA"));
    QVERIFY_EXCEPTION_THROWN(SamplingSettings::from_json(bad), LVXException);
}

void TestCoreSampling::create_eng_conf_follows_engine()
{
    SamplingSettings s;
    EngConfPtr conf = s.create_eng_conf();
    QVERIFY(std::dynamic_pointer_cast<PandasEngConf>(conf));
    QCOMPARE(conf->eng_type_text(), QStringLiteral("Pandas"));

    s.engine = LVXEng::SPARK;
    EngConfPtr spark = s.create_eng_conf();
    QCOMPARE(spark->eng_type(), LVXEng::SPARK);
    QVERIFY(*spark != *conf);
    // Each side comes from its own call, so configurations for the same engine must be equal by
    // value.
    QVERIFY(*spark == *s.create_eng_conf());
}

// Creates no application object, so a test added here that needs an event loop would require
// another main macro. The moc include below is needed because the Q_OBJECT class is defined in a
// source file.
QTEST_APPLESS_MAIN(TestCoreSampling)
#include "test_core_sampling.moc"
