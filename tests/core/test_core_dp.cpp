// The ".dp" command text: steps written and read back unchanged, hand-written
// commands, and lines that cannot be read.
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/worksheet/DpCommands.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QtTest>
#include <cmath>
#include <limits>

using namespace lumivorexcore;

namespace {

// Column names that the text must carry unchanged.
const QString ODD_A = QStringLiteral("say \"hi\" [x] \\ #1");
// The line ends, the tab, U+2028 and the control character have to be escaped in the written text,
// since a step takes one line there. The emoji lies outside the BMP, so a QString holds it as two
// surrogates that must come back as a pair.
const QString ODD_B = QStringLiteral("two\nlines\r\tand \u00e9\u00df \u6771\u4eac \U0001F600 \u2028 \x01");

// Wraps a single step in a list, the form that DpCommands::to_text and the test data take.
StepList one(StepType kind, StepParams params)
{
    return {std::make_shared<Step>(kind, std::move(params))};
}

// Compact JSON of the steps, used to compare whole lists and to show a readable difference on
// failure. round_trip compares the kinds of the values separately.
QString describe(const StepList& steps)
{
    return QString::fromUtf8(QJsonDocument(Step::to_dict_list(steps)).toJson(QJsonDocument::Compact));
}

} // namespace

// QtTest runs the private slots in the order declared here, and a slot named with the suffix _data
// fills the table of rows for the slot without it.
class TestCoreDp : public QObject {
    Q_OBJECT

private slots:
    void round_trip_data();
    void round_trip();
    void whole_list_round_trip();
    void hand_written();
    void bad_lines_data();
    void bad_lines();
    void process_dp_commands();
};

// One case per step kind (and per kind of value).
std::vector<std::pair<const char*, StepList>> cases()
{
    // Each entry holds exactly one step, because round_trip looks at steps[0] and expects a single
    // line. The names serve as row tags and, in whole_list_round_trip, as "#" comment lines, so
    // they must stay Latin-1 and free of line breaks.
    std::vector<std::pair<const char*, StepList>> out;
    auto add = [&](const char* name, const StepList& steps) { out.emplace_back(name, steps); };
    using P = StepParam;
    // The empty text at the end is an item of its own: three names go in and three must come back.
    add("delete columns", one(StepType::DELETE_COLUMNS, {{P::COLUMN_LIST, QStringList{ODD_A, ODD_B, ""}}}));
    // An empty list is a value, distinct from a parameter that is left out.
    add("delete none", one(StepType::DELETE_COLUMNS, {{P::COLUMN_LIST, QStringList{}}}));
    add("rename", one(StepType::RENAME_COLUMN, {{P::FROM_COLUMN_NAME, ODD_B}, {P::TO_COLUMN_NAME, ODD_A}}));
    // The "#" stands inside a quoted text, so it must not start a comment and cut the expression
    // short.
    add("filter", one(StepType::RUN_FILTER,
                                   {{P::FILTER_EXPRESSION, QStringLiteral("`a \"b\"` == \"New York\" and c > 3 # x")}}));
    add("change type", one(StepType::CHANGE_COLUMN_TYPE, {{P::COLUMN_NAME, ODD_A}, {P::COLUMN_TYPE, "int64"}}));
    add("sort", one(StepType::SORT, {{P::COLUMN_LIST, QStringList{"Price", ODD_B}},
                                                  {P::ASCENDING_LIST, std::vector<bool>{false, true}}}));
    // Empty lists have no item that shows their kind, yet round_trip compares kinds: one has to
    // come back as a list of texts and the other as a list of flags.
    add("sort empty", one(StepType::SORT, {{P::COLUMN_LIST, QStringList{}},
                                                        {P::ASCENDING_LIST, std::vector<bool>{}}}));
    // A null prefix and an empty suffix side by side: null must not turn into "" or the reverse.
    add("one hot", one(StepType::ONE_HOT, {{P::COLUMN_NAME, ODD_B}, {P::COLUMN_PREFIX, nullptr},
                                                        {P::COLUMN_SUFFIX, ""}}));
    add("categorical map", one(StepType::CATEGORICAL_MAP, {{P::COLUMN_NAME, ODD_A}}));
    // The separator is itself made of quotes and a comma, the characters that delimit texts and
    // list items.
    add("split", one(StepType::SPLIT_COLUMN, {{P::COLUMN_NAME, ODD_A}, {P::SPLIT_USING, "\",\""},
                                                           {P::NUMBER_OF_SPLITS, 3}}));
    // One key needs escaping and the other maps to an empty list, which must keep its key.
    add("group by", one(StepType::GROUP_BY,
                                     {{P::COLUMN_LIST, QStringList{ODD_A}},
                                      {P::GROUP_BY_AGG_DICT, TextListDict{{ODD_B, {"sum", "mean"}}, {"v", {}}}}}));
    add("group by no aggs", one(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"k"}},
                                                                  {P::GROUP_BY_AGG_DICT, TextListDict{}}}));
    // Texts that look like a number and like null. Read as values they would become 7 and a null,
    // so their quotes have to decide the kind.
    add("update text 007", one(StepType::UPDATE_VALUES, {{P::COLUMN_NAME, ODD_A}, {P::OLD_VALUE, "007"},
                                                                      {P::NEW_VALUE, "null"}}));
    // The counterpart of the case above: a real null and a real integer.
    add("update null to int", one(StepType::UPDATE_VALUES, {{P::COLUMN_NAME, "n"}, {P::OLD_VALUE, nullptr},
                                                                         {P::NEW_VALUE, 7}}));
    // The smallest int64 has no positive counterpart, so reading the digits first and negating
    // afterwards would overflow. 9007199254740993 is 2^53 + 1, which a double rounds to
    // 9007199254740992, so integers must not pass through a double.
    add("update big ints", one(StepType::UPDATE_VALUES,
                                            {{P::COLUMN_NAME, "n"},
                                             {P::OLD_VALUE, std::numeric_limits<int64_t>::min()},
                                             {P::NEW_VALUE, int64_t(9007199254740993LL)}}));
    // 2.0 needs its decimal point in the text, or it would read back as the integer 2. 0.1 has no
    // exact binary form and needs enough digits to give the same double again.
    add("update decimals", one(StepType::UPDATE_VALUES, {{P::COLUMN_NAME, "x"}, {P::OLD_VALUE, 2.0},
                                                                      {P::NEW_VALUE, 0.1}}));
    // The second value is the largest finite double: digits rounded upwards would read back as
    // infinity.
    add("update extreme decimals", one(StepType::UPDATE_VALUES,
                                                    {{P::COLUMN_NAME, "x"}, {P::OLD_VALUE, -1.5e-300},
                                                     {P::NEW_VALUE, 1.7976931348623157e308}}));
    // NaN is not equal to itself under IEEE rules, so the step comparison in round_trip has to
    // count two NaNs as equal for this case to pass.
    add("update nan inf", one(StepType::UPDATE_VALUES,
                                           {{P::COLUMN_NAME, "x"},
                                            {P::OLD_VALUE, std::numeric_limits<double>::quiet_NaN()},
                                            {P::NEW_VALUE, -std::numeric_limits<double>::infinity()}}));
    add("update flags", one(StepType::UPDATE_VALUES, {{P::COLUMN_NAME, "b"}, {P::OLD_VALUE, true},
                                                                   {P::NEW_VALUE, false}}));
    // A negative timestamp and a 16-digit one. Both must return as timestamps, not as plain
    // integers.
    add("update timestamp", one(StepType::UPDATE_VALUES,
                                             {{P::COLUMN_NAME, "t"}, {P::OLD_VALUE, StepTimestamp{-1}},
                                              {P::NEW_VALUE, StepTimestamp{1700000000123456LL}}}));
    // The formula holds a backslash followed by "b". Without escaping the backslash, the reader
    // would take the two for an escape sequence.
    add("formula", one(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, ODD_B},
                                                            {P::FORMULA_EXPRESSION, "=IF(A2>1,\"a\\b\",\"\")"}}));
    add("handle missing custom", one(StepType::HANDLE_MISSING,
                                                  {{P::COLUMN_NAME, ODD_A}, {P::HANDLE_MISSING_TECHNIQUE, "custom"},
                                                   {P::HANDLE_MISSING_CUSTOM_VALUE, "007"}}));
    add("handle missing drop", one(StepType::HANDLE_MISSING,
                                                {{P::COLUMN_LIST, QStringList{"a"}}, {P::HANDLE_MISSING_TECHNIQUE, "drop"},
                                                 {P::HANDLE_MISSING_CUSTOM_VALUE, nullptr}}));
    // The conf read back is a different object from the one given here, so the step comparison has
    // to look at its contents rather than the pointer. The path carries a space, an accent and
    // quotes.
    add("join local file", one(
        StepType::JOIN,
        {{P::CONN_CONF, std::make_shared<LocalFileConnConf>(QStringLiteral("/tmp/d\u00e9 \"q\"/right.csv"))},
         {P::RIGHT_WS_UUID, nullptr},
         {P::RIGHT_WS_NAME, ""},
         {P::LEFT_KEY_COLUMN_NAME, ODD_A},
         {P::RIGHT_KEY_COLUMN_NAME, ODD_B},
         {P::JOIN_TECHNIQUE, "left"},
         {P::JOIN_SUFFIX_FOR_OVERLAP, "_right"},
         {P::JOIN_SUMMARY_COLUMN, true}}));
    // A conf with more than a path: the sampling arguments have to be written as well, or the file
    // would come back unsampled.
    add("join sampled file", one(StepType::JOIN, {{P::CONN_CONF, std::make_shared<LocalFileConnConf>(
                                                                   QStringLiteral("r.csv"), QStringLiteral("RANDOM"), 10)},
                                                  {P::LEFT_KEY_COLUMN_NAME, "id"}}));
    // The comment in the code block ends in a backslash and an "n", then a real line break. The
    // two must stay apart in the text, where the real break is escaped too.
    add("code", one(StepType::RUN_CODE,
                                 {{P::CODE_BLOCK, "def fix(df):\n    # \"quoted\" \\n\n    return df\n"},
                                  {P::CODE_BLOCK_IS_ENCODED, false},
                                  {P::UDF_DEF_CODE_LIST, QStringList{"def a():\n\tpass", ""}}}));
    // A line of the command name alone is a valid step with no parameters.
    add("no params", one(StepType::CATEGORICAL_MAP, {}));
    return out;
}

void TestCoreDp::round_trip_data()
{
    // The type given here must match the one QFETCH names in round_trip.
    QTest::addColumn<StepList>("steps");
    for (const auto& c : cases())
        QTest::newRow(c.first) << c.second;
}

void TestCoreDp::round_trip()
{
    QFETCH(StepList, steps);
    const QString text = DpCommands::to_text(steps);
    // The one line break is the end of the step's line; those inside the values, as in ODD_B, must
    // be escaped.
    QCOMPARE(text.count(QLatin1Char('\n')), 1);
    QVERIFY2(!text.contains(QChar(0x2028)) && !text.contains(QLatin1Char('\r')), qPrintable(text));

    const DpCommands::ParseResult parsed = DpCommands::parse(text);
    QCOMPARE(parsed.errors_and_warnings, QString());
    // Checked before steps[0] is read: a failed QCOMPARE leaves the test function, so the index
    // below stays in range.
    QCOMPARE(parsed.steps.size(), size_t(1));
    QVERIFY2(*parsed.steps[0] == *steps[0], qPrintable(text + QStringLiteral("\nread back as ") + describe(parsed.steps)));
    // Kinds of value survive too (an int is no decimal, "007" no number).
    for (const auto& item : steps[0]->step_params)
        QCOMPARE(int(parsed.steps[0]->step_params.value(item.first).kind()), int(item.second.kind()));
}

void TestCoreDp::whole_list_round_trip()
{
    // Every case in one text, with comments and blank lines between them.
    StepList all;
    // The same steps go in twice: "all" for one plain text from to_text, and "text" with a comment
    // and a blank line before each step.
    QString text = QStringLiteral("# all steps\n");
    for (const auto& c : cases()) {
        all.insert(all.end(), c.second.begin(), c.second.end());
        text += QStringLiteral("\n# %1\n").arg(QLatin1String(c.first)) + DpCommands::to_text(c.second);
    }
    // Without comments between them the steps must still come apart at the line ends. Here the
    // count is enough, as the contents are compared below.
    QCOMPARE(DpCommands::parse(DpCommands::to_text(all)).steps.size(), all.size());
    const DpCommands::ParseResult parsed = DpCommands::parse(text);
    QCOMPARE(parsed.errors_and_warnings, QString());
    // Equal JSON also proves that the steps came back in their order.
    QCOMPARE(describe(parsed.steps), describe(all));
}

void TestCoreDp::hand_written()
{
    const QString text = QStringLiteral("# prepared by hand\r\n"
                                        "\r\n"
                                        "   sort column_list=[\"Price\" , \"Name\"]  ascending_list=[ false,true ]  # newest first\r\n"
                                        "RENAME_COLUMN FROM_COLUMN_NAME=\"a#b\" TO_COLUMN_NAME=\"\\u00e9\\\"\"\n"
                                        "\t# indented comment\n"
                                        "UPDATE_VALUES COLUMN_NAME=\"n\" OLD_VALUE=-12 NEW_VALUE=1e3\n"
                                        "DELETE_COLUMNS COLUMN_LIST=[]\n"
                                        "JOIN CONN_CONF=local_file(\"/data/r.csv\") JOIN_TECHNIQUE=\"inner\"");
    const DpCommands::ParseResult parsed = DpCommands::parse(text);
    QCOMPARE(parsed.errors_and_warnings, QString());
    // The exponent makes 1e3 a decimal, expected as 1000.0, while -12 stays an integer.
    const StepList expected = {
        std::make_shared<Step>(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{"Price", "Name"}},
                                                          {StepParam::ASCENDING_LIST, std::vector<bool>{false, true}}}),
        std::make_shared<Step>(StepType::RENAME_COLUMN,
                               StepParams{{StepParam::FROM_COLUMN_NAME, "a#b"},
                                          {StepParam::TO_COLUMN_NAME, QStringLiteral("\u00e9\"")}}),
        std::make_shared<Step>(StepType::UPDATE_VALUES, StepParams{{StepParam::COLUMN_NAME, "n"},
                                                                   {StepParam::OLD_VALUE, -12},
                                                                   {StepParam::NEW_VALUE, 1000.0}}),
        std::make_shared<Step>(StepType::DELETE_COLUMNS, StepParams{{StepParam::COLUMN_LIST, QStringList{}}}),
        std::make_shared<Step>(StepType::JOIN,
                               StepParams{{StepParam::CONN_CONF, std::make_shared<LocalFileConnConf>("/data/r.csv")},
                                          {StepParam::JOIN_TECHNIQUE, "inner"}}),
    };
    QCOMPARE(describe(parsed.steps), describe(expected));

    // The written form is the documented one and reads back in full.
    QCOMPARE(DpCommands::to_text({expected[0], expected[2], expected[4]}),
             QStringLiteral("SORT COLUMN_LIST=[\"Price\", \"Name\"] ASCENDING_LIST=[false, true]\n"
                            "UPDATE_VALUES COLUMN_NAME=\"n\" OLD_VALUE=-12 NEW_VALUE=1000.0\n"
                            "JOIN CONN_CONF=local_file(\"/data/r.csv\") JOIN_TECHNIQUE=\"inner\"\n"));
    // Covers all five steps, including the rename and the empty list that the literal text above
    // leaves out.
    const DpCommands::ParseResult again = DpCommands::parse(DpCommands::to_text(expected));
    QCOMPARE(again.errors_and_warnings, QString());
    QCOMPARE(describe(again.steps), describe(expected));
}

void TestCoreDp::bad_lines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("good_steps");
    QTest::addColumn<QStringList>("warnings");
    const QString good = QStringLiteral("CATEGORICAL_MAP COLUMN_NAME=\"c\"");
    // Puts the bad line fourth: a good step, a comment and a blank line come before it, and the
    // warnings count these too. The good step after it shows that reading goes on.
    auto with = [&](const QString& bad) { return good + "\n# note\n\n" + bad + "\n" + good + "\n"; };
    QTest::newRow("unknown command") << with("MELT COLUMN_NAME=\"c\"") << 2 << QStringList{"Line 4: unknown command \"MELT\""};
    QTest::newRow("unknown parameter") << with("SORT COLUMNS=[\"a\"]") << 2 << QStringList{"Line 4: unknown parameter \"COLUMNS\""};
    // The open text has to end with its line. If it ran on to the next quote, it would swallow the
    // good step below and leave one step instead of two.
    QTest::newRow("unterminated text") << with("RENAME_COLUMN FROM_COLUMN_NAME=\"a") << 2
                                       << QStringList{"Line 4: unterminated text"};
    QTest::newRow("unknown escape") << with("RENAME_COLUMN FROM_COLUMN_NAME=\"a\\q\"") << 2
                                    << QStringList{"Line 4: unknown escape '\\q'"};
    QTest::newRow("missing value") << with("ONE_HOT COLUMN_NAME=") << 2 << QStringList{"Line 4: missing value"};
    QTest::newRow("missing equals") << with("ONE_HOT COLUMN_NAME \"c\"") << 2 << QStringList{"Line 4: expected '='"};
    QTest::newRow("bare word value") << with("ONE_HOT COLUMN_NAME=Price") << 2
                                     << QStringList{"Line 4: unknown value 'Price'"};
    QTest::newRow("mixed list") << with("SORT ASCENDING_LIST=[true, \"a\"]") << 2
                                << QStringList{"Line 4: a list holds only texts or only true/false"};
    // Twenty digits, past the int64 maximum of 9223372036854775807. The number is refused rather
    // than turned into a decimal.
    QTest::newRow("int overflow") << with("UPDATE_VALUES NEW_VALUE=99999999999999999999") << 2
                                  << QStringList{"Line 4: bad number '99999999999999999999'"};
    // Neither value wins: a repeated parameter drops the whole line.
    QTest::newRow("duplicate parameter") << with("ONE_HOT COLUMN_NAME=\"a\" COLUMN_NAME=\"b\"") << 2
                                         << QStringList{"Line 4: parameter COLUMN_NAME given twice"};
    // A single aggregate still has to be written as a list, ["sum"].
    QTest::newRow("dict value not list") << with("GROUP_BY GROUP_BY_AGG_DICT={\"v\": \"sum\"}") << 2
                                         << QStringList{"Line 4: a dict maps texts to lists of texts"};
    // The quoted text after json is well formed; its content is what fails to parse.
    QTest::newRow("bad json") << with("JOIN CONN_CONF=json\"{not json\"") << 2
                              << QStringList{"Line 4: malformed JSON value"};
    QTest::newRow("no command") << with("=\"x\"") << 2 << QStringList{"Line 4: expected a command"};
    // Two warnings come in line order, with the one good step between the bad lines.
    QTest::newRow("two bad lines") << QStringLiteral("FOO\n%1\nSORT COLUMN_LIST=[\"a\"\n").arg(good) << 1
                                   << QStringList{"Line 1: unknown command \"FOO\"", "Line 3: expected ']'"};
}

void TestCoreDp::bad_lines()
{
    QFETCH(QString, text);
    QFETCH(int, good_steps);
    QFETCH(QStringList, warnings);
    const DpCommands::ParseResult parsed = DpCommands::parse(text);
    QCOMPARE(int(parsed.steps.size()), good_steps);
    // The good lines all hold this command, so a bad line that left a partly read step behind
    // would show up here.
    for (const StepPtr& step : parsed.steps)
        QCOMPARE(step->step_type, StepType::CATEGORICAL_MAP);
    // Warnings are joined by line breaks, one to a line. Splitting an empty text still gives one
    // empty item, which then fails the startsWith check below.
    const QStringList lines = parsed.errors_and_warnings.split(QLatin1Char('\n'));
    // Must come before the loop, which indexes both lists by the same i.
    QCOMPARE(lines.size(), warnings.size());
    for (int i = 0; i < warnings.size(); ++i)
        QVERIFY2(lines[i].startsWith(warnings[i]) && lines[i].endsWith(QLatin1String("; line skipped.")),
                 qPrintable(lines[i]));
}

void TestCoreDp::process_dp_commands()
{
    // Text of blank lines and comments is no error: no steps and no warning.
    const auto empty = WorksheetManager::process_dp_commands(QStringLiteral("\n# nothing\n  \n"));
    QVERIFY(empty.first.empty());
    QCOMPARE(empty.second, QString());

    // Returns the steps first and the warnings second. The bad line in the middle costs neither of
    // its neighbours.
    const auto result = WorksheetManager::process_dp_commands(
        QStringLiteral("ONE_HOT COLUMN_NAME=\"c\"\nBAD\nSORT COLUMN_LIST=[\"a\"] ASCENDING_LIST=[true]"));
    QCOMPARE(result.first.size(), size_t(2));
    QCOMPARE(result.first[0]->step_type, StepType::ONE_HOT);
    // The friendly name is built from the parameters, so it shows that the column and its
    // direction were read, not just the command.
    QCOMPARE(result.first[1]->get_friendly_name(), QStringLiteral("Sort: a ascending"));
    QCOMPARE(result.second, QStringLiteral("Line 2: unknown command \"BAD\"; line skipped."));
}

// Runs the tests on a QCoreApplication, with no display needed. The .moc include below is required
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestCoreDp)
#include "test_core_dp.moc"
