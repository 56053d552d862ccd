/*
 * Runs filter texts through the parser, the compiler and the step executor, and checks the trees,
 * error positions, SQL and kept rows they give. The set-up slot writes one shared frame to CSV and
 * has pandas work out the expected frame of the tabled cases in a single oracle call; the
 * comparing slot later finds its answer by the case's tag. Where pandas is not installed those
 * comparisons are skipped, while the slots with hand-written expectations still run. Slots named
 * with "_data" fill the rows that Qt Test feeds to the slot of the same name without it. The
 * shared frame is reused from slot to slot, so a filter has to return a new frame and leave its
 * source as it was.
 */
#include "PandasOracle.h"

#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/dataprep/ExprParser.h"
#include "lumivorexcore/dataprep/FilterCompiler.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/codegen/PyExpr.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <limits>

using namespace lumivorexcore;

// Qt Test finds the private slots through the meta-object, so a new test needs a declaration in
// this section to run at all. Because the class is declared in a .cpp file, the moc output is
// included at the very end. The slots run in the order of their declaration, after initTestCase.
class TestCoreFilter : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this slot by its name before the others, and a failure in it keeps the other
    // slots from running. They can therefore use _df without checking it.
    void initTestCase();
    void filter_matches_pandas_data();
    void filter_matches_pandas();
    void parse_tree_data();
    void parse_tree();
    void parse_errors_say_where_data();
    void parse_errors_say_where();
    void long_and_deep_texts_data();
    void long_and_deep_texts();
    void misfits_are_user_errors_data();
    void misfits_are_user_errors();
    void malicious_text_stays_out_of_sql();
    void hand_made_cases_data();
    void hand_made_cases();
    void step_in_worksheet_keeps_frame_order();
    void zoned_texts_are_instants_data();
    void zoned_texts_are_instants();
    void huge_whole_numbers_as_numpy();

private:
    // Holds the CSV that pandas reads. The directory is deleted with the test object, so the file
    // outlasts the oracle call.
    QTemporaryDir _dir;
    // The frame that most slots filter, set once in initTestCase. Slots apply steps to it but do
    // not assign it again.
    lumivorexcore::DataFramePtr _df;
    // Stays false until the oracle has been found; the slots that need pandas look at it first and
    // skip.
    bool _pandas = false;
    // The pandas results by block name: one entry for each case's tag, and "fixture" for the
    // unfiltered frame. It stays empty without pandas.
    QJsonObject _oracle;
};

namespace {

// The double quote matters most here, since it would end a quoted SQL identifier. The same name is
// spelled out again in the pandas code that reads the CSV and in several cases, so the spellings
// have to change together.
const QString SQL_COL = QStringLiteral("x\"; DROP TABLE t; --");

// Missing cells in text, integer, float and date columns; texts with an
// apostrophe, a backslash, LIKE wildcards and SQL; a category column; column
// names with a blank, a "]" and SQL.
DataFramePtr fixture()
{
    // The time parts default to 0, so ts(2021, 3, 4) is midnight of that day, the same instant
    // that a text without a time stands for.
    auto ts = [](int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
        return CellValue(duck::Timestamp{timestamp_micros(y, mo, d, h, mi, s)});
    };
    // A default-made cell is a missing one, in a column of whatever type.
    const CellValue na;
    // Decodes as UTF-8, so that the source file's encoding gives the same text on each platform.
    auto t = [](const char* s) { return CellValue(QString::fromUtf8(s)); };
    auto i = [](int64_t v) { return CellValue(v); };
    // Rows are told apart by id, 1 to 8. Several values are there to separate look-alikes: row 8
    // holds the text "BLANK" while row 5's City is missing, and rows 1 and 7 share midnight of a
    // day on which row 2 has 17:05. Column "a]b" holds 2 in rows 2 and 4, so a filter on it can't
    // pass by simply matching the id. Changing a cell here changes what many cases keep, and the
    // worksheet test's order is written by hand from these values.
    return DataFrame::from_rows(
        {"id", "City", "Age", "Score", "Flag", "Day", "Cat", "First Name", "a]b", SQL_COL},
        {"int64", "object", "int64", "float64", "bool", "datetime64[ns]", "category", "object", "int64", "object"},
        {{i(1), t("Paris"), i(42), 3.5, true, ts(2021, 3, 4), t("red"), t("Ann"), i(1), t("1; DROP TABLE t")},
         {i(2), t("O'Brien's"), i(30), na, false, ts(2021, 3, 4, 17, 5), t("blue"), t("Bob"), i(2),
          t("'); DROP TABLE t; --")},
         {i(3), t("a\\b"), na, -1.25, true, na, t("red"), t("Cy"), i(3), t("x")},
         {i(4), t("New York"), i(25), 0.5, false, ts(2020, 12, 31, 23, 59, 59), t("green"), t("Di and Ed"), i(2),
          t("y")},
         {i(5), na, i(42), 10.0, true, ts(2022, 1, 1), t("blue"), t("Ann"), i(5), na},
         {i(6), t("Rome"), i(18), 2.0, false, ts(2021, 3, 5), t("red"), t("Eve"), i(6), t("z")},
         {i(7), t("50% off_x"), i(60), na, true, ts(2021, 3, 4), t("green"), t("Fay"), i(7), t("col[id] == 1")},
         {i(8), t("BLANK"), i(30), 7.25, false, ts(2019, 6, 15, 12), t("blue"), t("Gus"), i(8), t("w")}});
}

// Reads the fixture's CSV into the same frame in pandas.
const char* READ_FIXTURE = "df = pd.read_csv(sys.argv[1], parse_dates=['Day'], dtype={'City': object, "
                           "'Cat': 'category', 'First Name': object, 'x\"; DROP TABLE t; --': object})\n";

// One condition written twice, for the engine and for pandas. The tag is the Qt row name, the
// oracle block's name and the key of its result, so it has to be unique; two cases with one tag
// would share one answer.
struct Case {
    const char* tag;
    const char* filter;
    const char* mask; // the pandas boolean mask over df
};

// Built on the first call and shared afterwards by the set-up, the row table and the test. As they
// all see the same vector, an index taken in one is valid in the others.
const std::vector<Case>& cases()
{
    // Raw strings carry backslashes to the parser unchanged, so the filter's own escapes are
    // tested; the two cases with line breaks and tabs use ordinary strings to get the real
    // characters. The cases on missing cells guard against SQL's three-valued logic. For "not
    // col[Age] < 30", row 3 has no Age: pandas finds the comparison false and the negation true,
    // so rows 1, 2, 3, 5, 7 and 8 stay, whereas NOT over a NULL in plain SQL would drop row 3.
    static const std::vector<Case> c = {
        {"text equals", R"(col[City] == 'Paris')", R"(df['City'] == 'Paris')"},
        {"integer equals", R"(col[Age] == 42)", R"(df['Age'] == 42)"},
        {"float equals", R"(col[Score] == 3.5)", R"(df['Score'] == 3.5)"},
        {"is true", R"(col[Flag] == True)", R"(df['Flag'] == True)"},
        {"is false", R"(col[Flag] == False)", R"(df['Flag'] == False)"},
        {"text is blank", R"(col[City] == BLANK)", R"(df['City'].isna())"},
        {"text is not blank", R"(col[City] != BLANK)", R"(df['City'].notna())"},
        {"integer is blank", R"(col[Age] == BLANK)", R"(df['Age'].isna())"},
        {"date is blank", R"(col[Day] == BLANK)", R"(df['Day'].isna())"},
        {"float is not blank", R"(col[Score] != BLANK)", R"(df['Score'].notna())"},
        {"escaped apostrophes", R"(col[City] == 'O\'Brien\'s')", R"(df['City'] == "O'Brien's")"},
        {"escaped backslash", R"(col[City] == 'a\\b')", R"(df['City'] == 'a\\b')"},
        {"double quotes", R"(col[City] == "Rome")", R"(df['City'] == 'Rome')"},
        {"text not equal keeps missing", R"(col[City] != 'Paris')", R"(df['City'] != 'Paris')"},
        {"integer not equal keeps missing", R"(col[Age] != 42)", R"(df['Age'] != 42)"},
        {"greater", R"(col[Age] > 30)", R"(df['Age'] > 30)"},
        {"less", R"(col[Age] < 30)", R"(df['Age'] < 30)"},
        {"greater or equal", R"(col[Age] >= 30)", R"(df['Age'] >= 30)"},
        {"less or equal", R"(col[Age] <= 30)", R"(df['Age'] <= 30)"},
        {"float greater than an integer", R"(col[Score] > 1)", R"(df['Score'] > 1)"},
        {"text order", R"(col[City] > 'P')", R"(df['City'] > 'P')"},
        {"text in list", R"(col[City] == ['Paris', 'Rome'])", R"(df['City'].isin(['Paris', 'Rome']))"},
        {"text not in list keeps missing", R"(col[City] != ['Paris', 'Rome'])", R"(~df['City'].isin(['Paris', 'Rome']))"},
        {"integer in list", R"(col[Age] == [42, 30])", R"(df['Age'].isin([42, 30]))"},
        {"integer not in list keeps missing", R"(col[Age] != [42, 30])", R"(~df['Age'].isin([42, 30]))"},
        {"list with BLANK", R"(col[Age] == [42, BLANK])", R"(df['Age'].isin([42, np.nan]))"},
        {"empty list", R"(col[Age] == [])", R"(df['Age'].isin([]))"},
        {"text list with a number never matching", R"(col[City] == ['Rome', 5])", R"(df['City'].isin(['Rome', 5]))"},
        {"starts with", R"(col[City].startswith('Par'))", R"(df['City'].str.startswith('Par', na=False))"},
        {"ends with", R"(col[City].endswith('s'))", R"(df['City'].str.endswith('s', na=False))"},
        {"contains", R"(col[City].contains('o'))", R"(df['City'].str.contains('o', regex=False, na=False))"},
        {"contains percent literally", R"(col[City].contains('%'))",
         R"(df['City'].str.contains('%', regex=False, na=False))"},
        {"contains underscore literally", R"(col[City].contains('_'))",
         R"(df['City'].str.contains('_', regex=False, na=False))"},
        {"contains dot literally", R"(col[City].contains('.'))",
         R"(df['City'].str.contains('.', regex=False, na=False))"},
        {"contains backslash", R"(col[City].contains('\\'))",
         R"(df['City'].str.contains('\\', regex=False, na=False))"},
        {"starts with a bare value", R"(col[City].startswith(Par))", R"(df['City'].str.startswith('Par', na=False))"},
        {"negated contains keeps missing", R"(not col[City].contains('o'))",
         R"(~df['City'].str.contains('o', regex=False, na=False))"},
        {"category starts with", R"(col[Cat].startswith('r'))", R"(df['Cat'].str.startswith('r', na=False))"},
        {"category bare value", R"(col[Cat] == red)", R"(df['Cat'] == 'red')"},
        {"category bare list", R"(col[Cat] == [red, blue])", R"(df['Cat'].isin(['red', 'blue']))"},
        {"category not in list", R"(col[Cat] != [red])", R"(~df['Cat'].isin(['red']))"},
        {"bare text with a blank", R"(col[City] == New York)", R"(df['City'] == 'New York')"},
        {"bare text then and", R"(col[City] == New York and col[Age] > 20)",
         R"((df['City'] == 'New York') & (df['Age'] > 20))"},
        {"bare text in parentheses", R"((col[City] == New York or col[Age] > 50))",
         R"((df['City'] == 'New York') | (df['Age'] > 50))"},
        {"bare text with an apostrophe", R"(col[City] == O'Brien's)", R"(df['City'] == "O'Brien's")"},
        {"date from a quoted text", R"(col[Day] >= '2021-03-04 00:00:00')", R"(df['Day'] >= '2021-03-04 00:00:00')"},
        {"date equals with a time", R"(col[Day] == '2021-03-04 17:05:00')", R"(df['Day'] == '2021-03-04 17:05:00')"},
        {"date without a time", R"(col[Day] < '2021-01-01')", R"(df['Day'] < '2021-01-01')"},
        {"date not equal keeps missing", R"(col[Day] != '2021-03-04 00:00:00')",
         R"(df['Day'] != '2021-03-04 00:00:00')"},
        {"date in list", R"(col[Day] == ['2021-03-04 00:00:00', '2021-03-05 00:00:00'])",
         R"(df['Day'].isin(['2021-03-04 00:00:00', '2021-03-05 00:00:00']))"},
        {"parentheses", R"((col[Age] > 40 or col[City] == 'Rome') and col[Flag] == True)",
         R"(((df['Age'] > 40) | (df['City'] == 'Rome')) & (df['Flag'] == True))"},
        {"and binds before or", R"(col[Age] > 40 or col[City] == 'Rome' and col[Flag] == True)",
         R"((df['Age'] > 40) | ((df['City'] == 'Rome') & (df['Flag'] == True)))"},
        {"not keeps missing", R"(not col[Age] < 30)", R"(~(df['Age'] < 30))"},
        {"not of a group", R"(not (col[Age] < 30 or col[Flag] == True))", R"(~((df['Age'] < 30) | (df['Flag'] == True)))"},
        {"not not", R"(not not col[Flag] == True)", R"(df['Flag'] == True)"},
        {"arithmetic on both sides", R"(2 * col[Age] < col[Score] * 20)", R"(2 * df['Age'] < df['Score'] * 20)"},
        {"arithmetic precedence", R"(col[Age] - 10 > col[Score] + 20 / 4 * 2)",
         R"(df['Age'] - 10 > df['Score'] + 20 / 4 * 2)"},
        {"division by zero is infinite", R"(col[Age] / 0 > 1000)", R"(df['Age'] / 0 > 1000)"},
        {"negative division by zero", R"((col[Score] - 0.5) / 0 < 0)", R"((df['Score'] - 0.5) / 0 < 0)"},
        {"zero divided by zero", R"((col[Score] - 0.5) / 0 != 1)", R"((df['Score'] - 0.5) / 0 != 1)"},
        {"unary minus", R"(-col[Score] > 0)", R"(-df['Score'] > 0)"},
        {"negative literal", R"(col[Score] > -1.5)", R"(df['Score'] > -1.5)"},
        {"exponent literal", R"(col[Score] < 1e1)", R"(df['Score'] < 1e1)"},
        {"column against column", R"(col[Age] > col[Score])", R"(df['Age'] > df['Score'])"},
        {"column not equal column keeps missing", R"(col[Age] != col[Score])", R"(df['Age'] != df['Score'])"},
        {"integer column against bool column", R"(col[a]b] == col[Flag])", R"(df['a]b'] == df['Flag'])"},
        {"bool against one", R"(col[Flag] == 1)", R"(df['Flag'] == 1)"},
        {"name with a blank", R"(col[First Name] == 'Ann')", R"(df['First Name'] == 'Ann')"},
        {"name with a bracket", R"(col[a]b] == 2)", R"(df['a]b'] == 2)"},
        {"name with SQL", R"(col[x"; DROP TABLE t; --] == '1; DROP TABLE t')",
         R"(df['x"; DROP TABLE t; --'] == '1; DROP TABLE t')"},
        {"value with SQL", R"(col[x"; DROP TABLE t; --] == '\'); DROP TABLE t; --')",
         R"(df['x"; DROP TABLE t; --'] == "'); DROP TABLE t; --")"},
        {"value that looks like a filter", R"(col[x"; DROP TABLE t; --] == 'col[id] == 1')",
         R"(df['x"; DROP TABLE t; --'] == 'col[id] == 1')"},
        {"and inside quotes", R"(col[First Name] == 'Di and Ed')", R"(df['First Name'] == 'Di and Ed')"},
        {"text never equals a number", R"(col[City] == 5)", R"(df['City'] == 5)"},
        {"text always differs from a number", R"(col[City] != 5)", R"(df['City'] != 5)"},
        {"number never equals a text", R"(col[Age] == 'abc')", R"(df['Age'] == 'abc')"},
        {"bool column as a condition", R"(col[Flag])", R"(df['Flag'])"},
        {"bool column and not", R"(col[Flag] and not col[Age] > 40)", R"(df['Flag'] & ~(df['Age'] > 40))"},
        {"dialog lines joined by and", "col[City] == 'Paris' and\ncol[Age] > 30",
         R"((df['City'] == 'Paris') & (df['Age'] > 30))"},
        {"tabs and CRLF", "col[Age] >\t30\r\nor col[City] == 'Rome'", R"((df['Age'] > 30) | (df['City'] == 'Rome'))"},
        {"the quoted word BLANK is text", R"(col[City] == 'BLANK')", R"(df['City'] == 'BLANK')"},
        {"text concatenation", R"(col[City] + '!' == 'Paris!')", R"(df['City'] + '!' == 'Paris!')"},
        {"date never equals a number", R"(col[Day] == 5)", R"(df['Day'] == 5)"},
        {"bool never equals a text", R"(col[Flag] == 'True')", R"(df['Flag'] == 'True')"},
        {"category quoted value", R"(col[Cat] == 'red')", R"(df['Cat'] == 'red')"},
        {"category not equal", R"(col[Cat] != 'red')", R"(df['Cat'] != 'red')"},
        {"or with a not over missing values", R"(col[Age] > 40 or not col[City] == 'Rome')",
         R"((df['Age'] > 40) | ~(df['City'] == 'Rome'))"},
        {"list with BLANK and a comparison", R"(col[City] == ['Rome', BLANK] and col[Age] < 50)",
         R"((df['City'].isin(['Rome']) | df['City'].isna()) & (df['Age'] < 50))"},
        {"not of a list", R"(not col[City] == ['Rome', 'Paris'] or col[Score] > 1)",
         R"(~df['City'].isin(['Rome', 'Paris']) | (df['Score'] > 1))"},
        {"missing or a comparison, and not equal", R"((col[Age] > 40 or col[Age] == BLANK) and col[City] != 'Rome')",
         R"(((df['Age'] > 40) | df['Age'].isna()) & (df['City'] != 'Rome'))"},
        {"True keeps every row", R"(True)", R"(pd.Series(True, index=df.index))"},
        {"False keeps no row", R"(False)", R"(pd.Series(False, index=df.index))"},
    };
    // A reference to the function's static vector, valid until the program ends, so callers may
    // keep references to single cases.
    return c;
}

// Gives the ids in frame order, so comparing this list checks both which rows are kept and how
// they are ordered. The frame needs a column named "id".
QStringList ids(const DataFramePtr& df)
{
    QStringList out;
    const int c = df->column_index("id");
    for (int64_t r = 0; r < df->row_count(); ++r)
        out << df->cell_text(r, c);
    return out;
}

// Hands over the raw text, so a test that applies this step goes through parsing, compiling and
// running together, and meets errors in the form a step reports them.
StepPtr filter_step(const QString& text)
{
    return std::make_shared<Step>(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, text}});
}

// A tree in prefix form, for the grammar's shape.
QString tree(const ExprNodePtr& n)
{
    // The arguments are rendered first, by recursion, and the kind of node then decides how they
    // are joined. Grouping is thus visible in the string: "1 - 2 - 3" gives "(- (- 1 2) 3)".
    QStringList parts;
    for (const auto& a : n->args)
        parts << tree(a);
    // Leaves print only their own text. Unquoted text gets a "bare:" mark and quoted text gets
    // quotes, so a value read the wrong way shows up even when its characters are the same.
    switch (n->kind) {
    case ExprNode::Kind::Number: return n->text;
    case ExprNode::Kind::Text: return n->bare ? QStringLiteral("bare:") + n->text : QStringLiteral("'%1'").arg(n->text);
    case ExprNode::Kind::Bool:
    case ExprNode::Kind::Blank: return n->text;
    case ExprNode::Kind::Column: return QStringLiteral("col[%1]").arg(n->text);
    case ExprNode::Kind::List: return QStringLiteral("[%1]").arg(parts.join(' '));
    // The "()" after the name sets a call apart from an operator, and the dot in the next case
    // marks a method. Both strings go into one arg() call, which fills the places in a single
    // pass; chained calls would take a "%2" inside the node's text for a place marker.
    case ExprNode::Kind::Call: return QStringLiteral("(%1() %2)").arg(n->text, parts.join(' '));
    case ExprNode::Kind::Method: return QStringLiteral("(.%1 %2)").arg(n->text, parts.join(' '));
    // Covers the operators, unary and binary alike. The number of parts tells them apart: "(-
    // col[B])" is a negation and "(- 1 2)" a subtraction.
    default: return QStringLiteral("(%1 %2)").arg(n->text, parts.join(' '));
    }
}

} // namespace


// The order matters: the directory has to exist before the CSV is written, and the CSV before
// pandas reads it. The frame is set before the check for pandas, because the other slots need it
// either way.
void TestCoreFilter::initTestCase()
{
    QVERIFY(_dir.isValid());
    _df = fixture();
    const QString csv = _dir.filePath("fixture.csv");
    QVERIFY(FileWriter::write_csv(_df, csv).success);
    _pandas = oracle::available();
    // Returning here is not a failure. _oracle stays empty, and the slots that would read it skip
    // because _pandas is false.
    if (!_pandas)
        return;
    // Pairs of a block's name and its Python code. Gathering them first lets one oracle call
    // answer them all instead of one call per case.
    QList<QPair<QString, QString>> blocks;
    blocks << qMakePair(QStringLiteral("fixture"), QString::fromLatin1(READ_FIXTURE));
    // A block reads the CSV afresh before it filters, so no case sees a df that an earlier one has
    // cut down. The arg() call belongs to the last literal alone and is made once, so a "%" in a
    // mask such as the one for contains('%') is left as it is.
    for (const Case& c : cases())
        blocks << qMakePair(QString(c.tag), QString::fromLatin1(READ_FIXTURE) + QStringLiteral("df = df[%1]").arg(c.mask));
    // The CSV's path becomes sys.argv[1] in the blocks.
    _oracle = oracle::frames(blocks, {csv});
    // An empty answer fails the set-up, so a broken pandas run can't pass for a missing pandas.
    QVERIFY(!_oracle.isEmpty());
    // pandas reads the same frame that the filters run on.
    oracle::compare(_df, _oracle["fixture"].toObject());
}

// Adds the rows whether or not pandas is there, so without it each case is listed as skipped.
void TestCoreFilter::filter_matches_pandas_data()
{
    // Carries the case's position, as a plain int needs no metatype declaration while a Case
    // would.
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < cases().size(); ++i)
        QTest::newRow(cases()[i].tag) << int(i);
}

// Runs the case's filter as a step on the shared frame and compares the outcome with the frame
// pandas kept for the same tag.
void TestCoreFilter::filter_matches_pandas()
{
    QFETCH(int, index);
    if (!_pandas)
        QSKIP("pandas is not installed");
    const Case& c = cases()[std::size_t(index)];
    const QJsonObject theirs = _oracle[c.tag].toObject();
    // A mask that pandas could not evaluate comes back as an "error" entry. Checking it first
    // shows the Python message instead of a puzzling difference between frames.
    QVERIFY2(!theirs.contains("error"), qPrintable(theirs["error"].toString()));
    // Declared outside the try block because the comparisons below it still need the result.
    StepOutcome out;
    try {
        out = StepExecutor::apply(_df, *filter_step(QString::fromUtf8(c.filter)));
    } catch (const std::exception& e) {
        // Makes an engine error a failure of this one row, with the error's own message.
        QFAIL(e.what());
    }
    oracle::compare(out.df, theirs);
    // A filter may drop rows but not change a column's type, even when nothing is left: "col[Age]
    // == []" keeps no row, and Age still has to be int64 and Cat a category.
    QCOMPARE(out.df->dtypes(), _df->dtypes());
}

// The expected strings are in the prefix form that tree() prints. The "bare" column switches the
// reading of unquoted values on for the rows that need it.
void TestCoreFilter::parse_tree_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("bare");
    QTest::addColumn<QString>("expected");
    // Shows the order of binding, "not" before "and" before "or", since the operator that binds
    // least ends up outermost.
    QTest::newRow("or below and below not") << "not col[A] or col[B] and col[C]" << false
                                            << "(or (not col[A]) (and col[B] col[C]))";
    // The minus sign binds to col[B] before the division does, and both sides are worked out
    // before they are compared.
    QTest::newRow("comparison below arithmetic") << "col[A] + 2 * 3 >= -col[B] / 4" << false
                                                 << "(>= (+ col[A] (* 2 3)) (/ (- col[B]) 4))";
    // Grouping from the left makes this -4; grouping from the right would give 1 - (2 - 3) = 2.
    QTest::newRow("left to right") << "1 - 2 - 3" << false << "(- (- 1 2) 3)";
    // A method can follow a call's result, and both "g()" without arguments and "[]" without items
    // are accepted by the grammar. The filter compiler is stricter and refuses functions, as the
    // misfit cases show.
    QTest::newRow("calls and methods") << "f(col[A], 'x').g() == []" << false
                                       << "(== (.g (f() col[A] 'x')) [])";
    // A minus in front of a literal becomes part of the number's text, so this is a single Number
    // node, unlike "-col[B]" above, which stays an operation.
    QTest::newRow("negative number folded") << "col[A] < -2.5e1" << false << "(< col[A] -2.5e1)";
    // Items are judged one by one: only "New York" becomes unquoted text, while 3 stays a number
    // and BLANK a keyword.
    QTest::newRow("bare list items") << "col[A] == [New York, 3, 'x', BLANK]" << true
                                     << "(== col[A] [bare:New York 3 'x' BLANK])";
    // The word "or" ends an unquoted value when a tab follows it as well as when a blank does. The
    // blank inside "a b" stays in the value.
    QTest::newRow("bare value stops at or") << "col[A] == a b or\tcol[B]" << true << "(or (== col[A] bare:a b) col[B])";
    // A closing parenthesis whose partner lies inside the unquoted value belongs to the value and
    // doesn't close a group.
    QTest::newRow("bare value with its own parentheses") << "col[A] == Acme (UK)" << true
                                                          << "(== col[A] bare:Acme (UK))";
    // Two parentheses open and one closes. Reading "3 * (x" as arithmetic fails, so it is taken as
    // unquoted text up to "or"; the single ")" is then left to close the outer group, and the "("
    // before x is just a character of the value.
    QTest::newRow("bare value after a failed group") << "(col[A] == 3 * (x or col[B])" << true
                                                     << "(or (== col[A] bare:3 * (x) col[B])";
    // "order" begins with "or", which must count as a keyword only when it is a whole word.
    QTest::newRow("bare word beginning with a keyword") << "col[A] == order" << true << "(== col[A] bare:order)";
}

// Calls the parser alone, without a frame, so column names such as A and B need not exist
// anywhere.
void TestCoreFilter::parse_tree()
{
    QFETCH(QString, text);
    QFETCH(bool, bare);
    QFETCH(QString, expected);
    ExprParseOptions opt;
    opt.bare_values = bare;
    QCOMPARE(tree(ExprParser::parse(text, opt)), expected);
}

// Lines and columns count from 1. An error about something absent at the end of the text points
// one past the last character.
void TestCoreFilter::parse_errors_say_where_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("fragment");
    // A text of nothing but blanks is reported at its start, not after the line break where
    // reading stopped.
    QTest::newRow("empty") << " \n " << 1 << 1 << "empty";
    // The text has 10 characters, so the missing value belongs at column 11.
    QTest::newRow("value missing at the end") << "col[Age] >" << 1 << 11 << "expected a value at the end";
    QTest::newRow("unclosed parenthesis") << "(col[Age] > 1" << 1 << 14 << "expected ')'";
    // Points at the opening quote, after the 13 characters of "col[City] == ", and not at the end
    // of the text where the lack of a closing one is noticed.
    QTest::newRow("unclosed quote") << "col[City] == 'Paris" << 1 << 14 << "not closed";
    QTest::newRow("single equals sign") << "col[Age] = 1" << 1 << 10 << "use '=='";
    // Points at the start of "col[", as the name could run on to the end of the text.
    QTest::newRow("unclosed column name") << "col[Age > 1" << 1 << 1 << "']'";
    QTest::newRow("second line") << "col[Age] > 1 and\ncol[City] ==" << 2 << 13 << "expected a value";
    QTest::newRow("unclosed list") << "col[Age] == [1, 2" << 1 << 18 << "',' or ']'";
    QTest::newRow("stray parenthesis") << "col[Age] == 5)" << 1 << 14 << "no matching '('";
    // Points at the second "<", the one that makes it a chain: "1 < col[Age] " takes up the 13
    // columns before it.
    QTest::newRow("chained comparison") << "1 < col[Age] < 3" << 1 << 14 << "chained";
    QTest::newRow("missing and") << "col[Age] > 3 col[Score] < 1" << 1 << 14 << "expected 'and', 'or'";
    QTest::newRow("dangling and") << "col[Age] > 3 and" << 1 << 17 << "expected a value";
    QTest::newRow("unquoted word as a condition") << "col[Age] > 3 and Paris" << 1 << 18 << "'Paris' is not";
    // 256 open parentheses are accepted and the 257th is refused, which is why the column is 257
    // although 300 were written.
    QTest::newRow("nesting too deep") << QString(300, '(') + "col[Age] > 1" + QString(300, ')') << 1 << 257
                                      << "nests too deeply";
    // The "(" is expected directly after the method's name, at the blank in column 21, not at the
    // quote in column 22.
    QTest::newRow("method without parenthesis") << "col[City].startswith 'a'" << 1 << 21 << "'('";
}

// Compiles directly rather than through a step, to catch the parse error itself and read its
// line() and column(). The message has to state the same position, as that is what a user gets to
// see.
void TestCoreFilter::parse_errors_say_where()
{
    QFETCH(QString, text);
    QFETCH(int, line);
    QFETCH(int, column);
    QFETCH(QString, fragment);
    try {
        FilterCompiler::compile(text, *_df);
        // Reached only if compiling succeeded; QFAIL returns from the slot without throwing, so
        // the handler below doesn't catch it.
        QFAIL("no error");
    } catch (const ExprParseError& e) {
        QCOMPARE(e.line(), line);
        QCOMPARE(e.column(), column);
        const QString msg = QString::fromUtf8(e.what());
        QVERIFY2(msg.contains(fragment), qPrintable(msg));
        QVERIFY2(msg.contains(QStringLiteral("line %1, column %2").arg(line).arg(column)), qPrintable(msg));
    }
    // As a step, the same error is a user error.
    QVERIFY_EXCEPTION_THROWN(StepExecutor::apply(_df, *filter_step(text)), UserError);
}

void TestCoreFilter::long_and_deep_texts_data()
{
    // Texts of up to about 100 KB. `fragment`: the error; empty when the
    // filter compiles and runs.
    QTest::addColumn<QString>("text");
    // In the first row, 40 repeats of 7 characters make 280 columns, and "x) 3" follows. The stray
    // 3 therefore stands at column 284, where the error has to point.
    QTest::addColumn<QString>("fragment");
    // Each level was read again inside every retried reading of the levels
    // around it: 11 levels took 42 s, each one more about 5 times as long.
    QTest::newRow("calls retried as unquoted text, 40 levels")
        << QString("F(G(-7,").repeated(40) + "x) 3" << "column 284: expected 'and', 'or' or the end of the text";
    // 15000 repeats of 7 characters make a text of about 105 KB, and it has to be refused for its
    // depth instead of being retried level by level.
    QTest::newRow("calls retried as unquoted text, past the nesting limit")
        << "col[City] == " + QString("F(G(-7,").repeated(15000) + "x) 3" << "nests too deeply";
    // Long but flat, so it must be accepted. The closing "Rome" is what keeps a row, since no City
    // equals "a b" and the test wants at least one row left.
    QTest::newRow("100 KB list of unquoted words") << "col[City] == [" + QString("a b, ").repeated(20000) + "Rome]"
                                                   << QString();
    // None of these is ever closed, yet the error has to be about depth: the limit stops the
    // reading long before the end of the text could show the missing ")".
    QTest::newRow("100 KB of parentheses") << QString(100000, '(') + "col[Age] > 1" << "nests too deeply";
    QTest::newRow("100 KB of not") << QString("not ").repeated(25000) + "col[Flag]" << "nests too deeply";
    QTest::newRow("100 KB of minus signs") << "col[Age] > " + QString(100000, '-') + "1" << "nests too deeply";
    QTest::newRow("100 KB of nested lists") << "col[Age] == " + QString(100000, '[') << "nests too deeply";
    QStringList conditions;
    // The numbers run from 100 to 6099 and no Age is above 60, so no condition excludes a row.
    for (int i = 0; i < 6000; ++i)
        conditions << QStringLiteral("col[Age] != %1").arg(i + 100);
    // 6000 conditions pass although the sum below is refused for more than 4000 operations: a long
    // chain of "or" must not count as nesting.
    QTest::newRow("6000 conditions joined by or") << conditions.join(" or ") << QString();
    QTest::newRow("100 KB sum") << "col[Age] + " + QString("1 + ").repeated(25000) + "1 > 0"
                                << "nests too deeply: more than 4000 operations";
}

// Long and deeply nested texts answer at once: a clear error for nesting
// past the limits, never a stack overflow or a wait of minutes.
void TestCoreFilter::long_and_deep_texts()
{
    QFETCH(QString, text);
    QFETCH(QString, fragment);
    // One slot handles both outcomes. An empty fragment means that the filter has to run and keep
    // some rows; otherwise a user error holding the fragment has to come.
    try {
        const StepOutcome out = StepExecutor::apply(_df, *filter_step(text));
        QVERIFY2(fragment.isEmpty(), "no error");
        QVERIFY(out.df->row_count() > 0);
    } catch (const UserError& e) {
        // An error where none was expected fails here as well, with its own message, as the
        // fragment is then empty.
        QVERIFY2(!fragment.isEmpty() && QString::fromUtf8(e.what()).contains(fragment), e.what());
    }
}

// These texts follow the grammar but don't suit the columns, types or operators they are used
// with. The fragments pin the part of the message that tells the user what is wrong.
void TestCoreFilter::misfits_are_user_errors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("fragment");
    QTest::newRow("ordering against BLANK") << "col[Age] < BLANK" << "BLANK stands for a missing value";
    QTest::newRow("BLANK ordered against a column") << "BLANK >= col[Age]" << "use == BLANK";
    // The message names the column, its type, the value and the operator. Only the ordering is
    // refused: "col[City] == 5" is a valid filter that keeps no row.
    QTest::newRow("text ordered against a number") << "col[City] < 5"
                                                   << "column 'City' (text) cannot be compared with the number 5 using '<'";
    QTest::newRow("unknown column") << "col[Nope] == 1" << "Column 'Nope' not found";
    QTest::newRow("categories have no order") << "col[Cat] > 'red'" << "no order";
    QTest::newRow("not a date") << "col[Day] > 'soon'" << "'soon' is not a date and time";
    QTest::newRow("list after an ordering") << "col[Age] > [1, 2]" << "A list can only follow";
    QTest::newRow("text function on numbers") << "col[Age].startswith('4')" << "needs text";
    QTest::newRow("unknown method") << "col[City].upper()" << "Unknown text function";
    QTest::newRow("two arguments") << "col[City].contains('a', 'b')" << "takes one value";
    // The parser accepts a call, as the tree cases show, so it is the compiler that has to turn it
    // down.
    QTest::newRow("function call") << "len(col[City]) > 3" << "Functions cannot be used";
    QTest::newRow("not a condition") << "col[Age] + 1" << "is not a condition";
    // The left side is a fine condition, so the message has to single out the 5 and not the whole
    // text.
    QTest::newRow("number as a condition") << "col[Age] > 1 and 5" << "'5' is not a condition";
    QTest::newRow("arithmetic on text") << "col[City] * 2 > 1" << "'*' cannot be used between";
    QTest::newRow("column in a list") << "col[Age] == [col[Score]]" << "must be values";
    QTest::newRow("BLANK in arithmetic") << "col[Age] + BLANK > 1" << "cannot be used with '+'";
    QTest::newRow("BLANK against a list") << "BLANK == [1, 2]" << "BLANK cannot be compared with a list";
    // An unquoted word compared with a number column is refused, for == and != alike, whereas the
    // quoted 'abc' against Age is a valid comparison that is never equal.
    QTest::newRow("a word against numbers") << "col[Age] == Advanced" << "'Advanced'";
    QTest::newRow("a word against numbers, not equal") << "col[Score] != Advanced level" << "'Advanced level'";
}

void TestCoreFilter::misfits_are_user_errors()
{
    QFETCH(QString, text);
    QFETCH(QString, fragment);
    try {
        StepExecutor::apply(_df, *filter_step(text));
        QFAIL("no error");
    } catch (const ExprParseError& e) {
        // Handlers are tried in order, so a parse error ends up here and not in the one for user
        // errors. A text that no longer parses would otherwise stop testing the checks that come
        // after parsing.
        QFAIL(qPrintable(QStringLiteral("a parse error: %1").arg(e.what())));
    } catch (const UserError& e) {
        const QString msg = QString::fromUtf8(e.what());
        QVERIFY2(msg.contains(fragment), qPrintable(msg));
    }
}

void TestCoreFilter::malicious_text_stays_out_of_sql()
{
    // Every text of the expression and of the data reaches SQL as a bound
    // value or an engine-made identifier: the SQL holds none of it.
    const QStringList texts = {R"(col[x"; DROP TABLE t; --] == '1; DROP TABLE t')",
                               R"(col[City] == '\'); DROP TABLE t; --')",
                               R"(col[City] == x'); DROP TABLE t; -- and col[a]b] > 0)",
                               R"(col[City].contains('%\' OR 1=1 --'))"};
    // Between them the texts put SQL into a column name, a quoted value, an unquoted value and a
    // method's argument. In the third, the unquoted value runs up to " and ", so it holds the
    // quote, the parenthesis and the two dashes.
    for (const QString& text : texts) {
        // Compiles without running, which gives the SQL and its bound values to look at; the
        // second loop then runs the same texts.
        const FilterSql f = FilterCompiler::compile(text, *_df, QStringLiteral("o."));
        // The "%" check covers the argument of contains(), whose text must not show up in the SQL
        // as part of a pattern.
        QVERIFY2(!f.condition.contains("DROP") && !f.condition.contains("x\"") && !f.condition.contains("%"),
                 qPrintable(f.condition));
        // Proves that the values were bound and not merely left out, which the check above alone
        // would let pass.
        QVERIFY(!f.params.empty());
    }
    // The source frame is intact after the filters ran.
    for (const QString& text : texts)
        StepExecutor::apply(_df, *filter_step(text));
    // Row index 1 is the row with id 2, whose cell holds SQL as plain data and has to come back
    // character by character.
    QCOMPARE(_df->row_count(), int64_t(8));
    QCOMPARE(_df->cell_text(1, _df->column_index(SQL_COL)), QStringLiteral("'); DROP TABLE t; --"));
}

// The expected lists are the ids kept from the four-row frame built in the test below; read the
// two together. These cases need no pandas.
void TestCoreFilter::hand_made_cases_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    // Both "a" and "a]" are columns. Taking "a" would leave a stray "]" behind, so the longer name
    // is chosen; it holds 1, 2, 3, 2, and 2 is found in rows 2 and 4.
    QTest::newRow("the longest name followed by ] wins") << "col[a]] == 2" << QStringList{"2", "4"};
    QTest::newRow("a shorter name still resolves") << "col[a] == 1" << QStringList{"1", "3"};
    QTest::newRow("names and values beyond ASCII") << QString::fromUtf8("col[Größe] == 'ü'") << QStringList{"2"};
    // The categories are texts, so the unquoted 3 has to match the category "3" and not be treated
    // as a number that never equals a text.
    QTest::newRow("category meets a bare number as written") << "col[Cat] == 3" << QStringList{"1"};
    QTest::newRow("category list of bare numbers") << "col[Cat] == [3, 10]" << QStringList{"1", "2"};
    QTest::newRow("category bare text with a blank") << "col[Cat] == x y" << QStringList{"3"};
    // The unquoted value is the whole of "50% off", with "%" read as a character and not as an
    // operator.
    QTest::newRow("category bare text with a percent sign") << "col[Cat] != 50% off" << QStringList{"1", "2", "3"};
    // Twenty digits are too many even for uint64, so the literal becomes a float of about 1e20,
    // which every value of "a" is below.
    QTest::newRow("integer beyond 64 bits compares as a float") << "col[a] < 99999999999999999999"
                                                                 << QStringList{"1", "2", "3", "4"};
    QTest::newRow("float text of the quick filter") << "col[f] == 3.0" << QStringList{"3"};
    QStringList many;
    // The numbers 0 to 19999 cover each value of "a]", so all four rows stay.
    for (int i = 0; i < 20000; ++i)
        many << QString::number(i);
    QTest::newRow("a list of 20000 values") << "col[a]] == [" + many.join(", ") + "]" << QStringList{"1", "2", "3", "4"};
    QStringList conditions;
    // Starts at 10 because the largest value in "a" is 5; no condition drops a row.
    for (int i = 0; i < 3000; ++i)
        conditions << QStringLiteral("col[a] != %1").arg(i + 10);
    QTest::newRow("3000 conditions joined by and") << conditions.join(" and\n") << QStringList{"1", "2", "3", "4"};
    // The "+" belongs to the exponent and is not an addition. Only row 4, with 2e16, is above the
    // limit.
    QTest::newRow("float in exponent form") << "col[f] > 1e+16" << QStringList{"4"};
    // The greatest int64 twice is 2^64 - 2, which is above 0, but wrapped to 64 bits it would be
    // -2 and row 1 would be lost. Row 4 gives 1 + 1 = 2.
    QTest::newRow("integer arithmetic beyond int64 is exact") << "col[big] + col[big] > 0" << QStringList{"1", "4"};
    // The smallest int64 negated is 2^63, which int64 can't hold; wrapping would give the same
    // negative number back and row 2 would be lost.
    QTest::newRow("negating the smallest int64") << "-col[big] > 0" << QStringList{"2"};
    // Row 3 holds 0, and 0 - 1 has to be -1. Wrapped as unsigned it would become a huge number and
    // row 3 would be kept beside row 1.
    QTest::newRow("uint64 beyond int64 in arithmetic") << "col[u] - 1 > 5" << QStringList{"1"};
    QTest::newRow("arithmetic never equals a text") << "col[a] + 1 == 'x'" << QStringList{};
    QTest::newRow("arithmetic always differs from a text") << "col[a] * 2 != 'x'" << QStringList{"1", "2", "3", "4"};
    // The list part is false in every row, so only the second condition keeps one: "a" is 5 in row
    // 4.
    QTest::newRow("arithmetic in a list of texts") << "col[f] - 1 == ['x', 'y'] or col[a] == 5" << QStringList{"4"};
}

void TestCoreFilter::hand_made_cases()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    // Built apart from the shared fixture to have one column name begin another, a name and a
    // value beyond ASCII, categories that look like numbers, and integers at both ends of their
    // ranges.
    const DataFramePtr df = DataFrame::from_rows(
        {"id", "a", "a]", QString::fromUtf8("Größe"), "Cat", "f", "big", "u"},
        {"int64", "int64", "int64", "object", "category", "float64", "int64", "uint64"},
        {{int64_t(1), int64_t(1), int64_t(1), QString("a"), QString("3"), 0.5, std::numeric_limits<int64_t>::max(),
          std::numeric_limits<uint64_t>::max()},
         {int64_t(2), int64_t(2), int64_t(2), QString::fromUtf8("ü"), QString("10"), -1.0,
          std::numeric_limits<int64_t>::min(), uint64_t(3)},
         {int64_t(3), int64_t(1), int64_t(3), QString("u"), QString("x y"), 3.0, int64_t(0), uint64_t(0)},
         {int64_t(4), int64_t(5), int64_t(2), CellValue(), QString("50% off"), 2e16, int64_t(1), uint64_t(1)}});
    try {
        QCOMPARE(ids(StepExecutor::apply(df, *filter_step(text)).df), expected);
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
}

// Runs the filter as a worksheet does, after another step, and checks the row order, the handling
// of a failed step and the summary message.
void TestCoreFilter::step_in_worksheet_keeps_frame_order()
{
    WorksheetManager wsm;
    QVERIFY(wsm.load(std::make_shared<InMemoryConnConf>(_df)).success);
    // One flag per sorted column; false sorts Score downwards.
    const StepPtr sort = std::make_shared<Step>(
        StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{"Score"}},
                                   {StepParam::ASCENDING_LIST, std::vector<bool>{false}}});
    const std::vector<OPResult> results = wsm.run_step_list({sort, filter_step("col[Age] >= 30 or col[Age] == BLANK")});
    // The number of results is checked first, because results[1] would otherwise be read past the
    // end if the list had stopped early.
    QCOMPARE(results.size(), std::size_t(2));
    QVERIFY2(results[1].success, qPrintable(results[1].msg));
    // Sorted by Score descending, missing last; the filter keeps that order.
    QCOMPARE(ids(wsm.ws()->df()), (QStringList{"5", "8", "1", "3", "2", "7"}));

    // A filter the engine cannot read fails with the position, and the
    // worksheet keeps its frame.
    const DataFramePtr before = wsm.ws()->df();
    // "col[Age] " takes 9 columns and the first ">" the tenth, so the second ">", where a value
    // should begin, is at column 11.
    const std::vector<OPResult> bad = wsm.run_step_list({filter_step("col[Age] >> 3")});
    QCOMPARE(bad.size(), std::size_t(1));
    QVERIFY(bad[0].error);
    QVERIFY2(bad[0].msg.contains("line 1, column 11"), qPrintable(bad[0].msg));
    // Compares the pointers, so a failed step must leave the very same frame in place, not an
    // equal copy.
    QCOMPARE(wsm.ws()->df(), before);

    // The summary's counts have thousands separators, as every other count.
    WorksheetManager big;
    QVERIFY(big.load(std::make_shared<InMemoryConnConf>(
                         DataFrame::from_query(QStringLiteral("SELECT range AS n FROM range(5000000)"))))
                .success);
    // n runs from 0 to 4999999, so 2072 rows are below the limit.
    const std::vector<OPResult> kept = big.run_step_list({filter_step("col[n] < 2072")});
    QCOMPARE(kept.size(), std::size_t(1));
    QVERIFY2(kept[0].msg.contains(QStringLiteral("Kept 2072 of 5000000 rows")), qPrintable(kept[0].msg));
}


// A text with a zone or offset met by dates is its instant in UTC, as the
// change of type reads it; in a list too, and on either side.
void TestCoreFilter::zoned_texts_are_instants_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    // 10:20:30 at +02:00 is 08:20:30 in UTC, and the rows at 10:20:30, 09:00:00 and 19:50:00 are
    // later. With the offset ignored only row 5 would be.
    QTest::newRow("later than an offset east") << "col[d] > '2021-03-04T10:20:30+02:00'" << QStringList{"1", "3", "5"};
    // 05:20:30 at -05:00 is 10:20:30 in UTC, which is row 1. Row 4 holds 05:20:30 itself and would
    // match if the offset were dropped.
    QTest::newRow("equal to an offset west") << "col[d] == '2021-03-04T05:20:30-05:00'" << QStringList{"1"};
    QTest::newRow("equal to UTC") << "col[d] == '2021-03-04T08:20:30Z'" << QStringList{"2"};
    // With the text on the left, ">=" keeps the dates up to and including 08:20:30, which are
    // those of rows 2 and 4.
    QTest::newRow("offset without a colon, text first") << "'2021-03-04 10:20:30 +0200' >= col[d]"
                                                        << QStringList{"2", "4"};
    // 01:20 on 5 March at +05:30 is 19:50 on 4 March in UTC, so the conversion also has to move
    // the date back by a day for row 5 to match.
    QTest::newRow("in a list") << "col[d] == ['2021-03-04T08:20:30Z', '2021-03-05T01:20:00+05:30']"
                               << QStringList{"2", "5"};
    // The text is 10:20:30 in UTC, so just row 1 is dropped. Row 6 has no date and stays, as a
    // missing value differs from any value under pandas' rules.
    QTest::newRow("not equal keeps the missing date") << "col[d] != '2021-03-04T12:20:30+02:00'"
                                                      << QStringList{"2", "3", "4", "5", "6"};
}

void TestCoreFilter::zoned_texts_are_instants()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    // Year and month are fixed at March 2021; the first argument is the day.
    auto ts = [](int d, int h, int mi, int s) {
        return CellValue(duck::Timestamp{timestamp_micros(2021, 3, d, h, mi, s)});
    };
    const DataFramePtr df = DataFrame::from_rows(
        {"id", "d"}, {"int64", "datetime64[ns]"},
        {{int64_t(1), ts(4, 10, 20, 30)}, {int64_t(2), ts(4, 8, 20, 30)}, {int64_t(3), ts(4, 9, 0, 0)},
         {int64_t(4), ts(4, 5, 20, 30)}, {int64_t(5), ts(4, 19, 50, 0)}, {int64_t(6), CellValue()}});
    QCOMPARE(ids(StepExecutor::apply(df, *filter_step(text)).df), expected);
}

// Whole numbers from 2^63 to 2^64-1 written in a filter or a formula are
// uint64 values, as numpy holds them: against a uint64 column they compare
// and subtract exactly, against a signed column numpy works the pair out in
// float64, and the exported code writes them as they are. pandas computes
// every expected value over the same frame.
void TestCoreFilter::huge_whole_numbers_as_numpy()
{
    // The expected values come from pandas alone here, so without it there is nothing to compare
    // with.
    if (!_pandas)
        QSKIP("pandas is not installed");
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    const int64_t big = std::numeric_limits<int64_t>::max();
    // All five values of "u" round to 2^64 in float64, where neighbours near the top of the range
    // are 2048 apart. A comparison that slipped into float64 would see them as equal, so the cases
    // can tell exact arithmetic from rounded.
    const DataFramePtr df = DataFrame::from_rows(
        {"id", "u", "i"}, {"int64", "uint64", "int64"},
        {{int64_t(1), top, big},
         {int64_t(2), top - 7, int64_t(-1)},
         {int64_t(3), top - 14, int64_t(3)},
         {int64_t(4), uint64_t(18446744073709551001ULL), big - 1},
         {int64_t(5), uint64_t(18446744073709551400ULL), int64_t(0)}});
    // The same frame written out for pandas: top - 7 ends in 608 and top - 14 in 601. The explicit
    // dtypes fix the column types instead of leaving them to be inferred. Any change to the rows
    // above has to be made here too.
    const char* frame = "df = pd.DataFrame({'id': np.arange(1, 6), 'u': np.array([18446744073709551615, "
                        "18446744073709551608, 18446744073709551601, 18446744073709551001, 18446744073709551400], "
                        "dtype=np.uint64), 'i': np.array([9223372036854775807, -1, 3, 9223372036854775806, 0], "
                        "dtype=np.int64)})\n";
    // One text tried as a filter or as a formula; the flag also decides how the pandas side is
    // built and which exporter is called.
    struct Huge {
        const char* tag;
        bool filter; // else a formula
        const char* text;
        const char* pandas; // a mask over df, or the formula's Series
    };
    // For "uint64 difference", u - 18446744073709551000 gives 615, 608, 601, 1 and 400, so "> 605"
    // keeps rows 1 and 2. For the float64 cases, rows 1 and 4 are the telling ones: 2^63 - 1 and
    // 2^63 - 2 both round to 2^63.
    const Huge cases[] = {
        {"uint64 equals the greatest", true, "col[u] == 18446744073709551615", "df['u'] == 18446744073709551615"},
        {"uint64 less than", true, "col[u] < 18446744073709551400", "df['u'] < 18446744073709551400"},
        {"uint64 at most", true, "col[u] <= 18446744073709551400", "df['u'] <= 18446744073709551400"},
        {"uint64 not equal", true, "col[u] != 18446744073709551608", "df['u'] != 18446744073709551608"},
        {"uint64 difference", true, "col[u] - 18446744073709551000 > 605", "df['u'] - 18446744073709551000 > 605"},
        {"uint64 less 2^63", true, "col[u] - 9223372036854775808 == 9223372036854775807",
         "df['u'] - 9223372036854775808 == 9223372036854775807"},
        {"uint64 literal first", true, "18446744073709551608 <= col[u]", "18446744073709551608 <= df['u']"},
        {"uint64 in a list", true, "col[u] == [18446744073709551615, 18446744073709551601]",
         "df['u'].isin([18446744073709551615, 18446744073709551601])"},
        {"int64 against 2^63, in float64", true, "col[i] == 9223372036854775808", "df['i'] == 9223372036854775808"},
        {"int64 in a list holding 2^63", true, "col[i] == [9223372036854775808, -1]",
         "df['i'].isin([9223372036854775808, -1])"},
        {"uint64 in a list holding a negative number", true, "col[u] == [-1, 18446744073709551608]",
         "df['u'].isin([-1, 18446744073709551608])"},
        {"int64 below 2^63, in float64", true, "col[i] < 9223372036854775808", "df['i'] < 9223372036854775808"},
        {"uint64 against an int64 column", true, "col[u] - 18446744073709551000 > col[i]",
         "df['u'] - 18446744073709551000 > df['i']"},
        {"uint64 against a negative number", true, "col[u] > -1", "df['u'] > -1"},
        {"the least int64", true, "col[i] > -9223372036854775808", "df['i'] > -9223372036854775808"},
        {"formula uint64 difference", false, "col[u] - 18446744073709551000", "df['u'] - 18446744073709551000"},
        {"formula uint64 equals", false, "col[u] == 18446744073709551615", "df['u'] == 18446744073709551615"},
        {"formula uint64 order", false, "col[u] < 18446744073709551400", "df['u'] < 18446744073709551400"},
        {"formula int64 less a uint64, in float64", false, "col[i] - 18446744073709551615",
         "df['i'] - 18446744073709551615"},
    };
    QList<QPair<QString, QString>> blocks;
    // A filter's block cuts the frame down, while a formula's block adds its result as column "r",
    // the name that the formula step below gives its new column.
    for (const Huge& c : cases)
        blocks << qMakePair(QString(c.tag), QString::fromLatin1(frame)
                                                + (c.filter ? QStringLiteral("df = df[%1]").arg(c.pandas)
                                                            : QStringLiteral("df = df.assign(r=%1)").arg(c.pandas)));
    // No file is passed, because the code of each block builds its own frame.
    const QJsonObject theirs = oracle::frames(blocks);
    QVERIFY(!theirs.isEmpty());
    for (const Huge& c : cases) {
        const StepPtr step =
            c.filter ? filter_step(c.text)
                     : std::make_shared<Step>(StepType::RUN_FORMULA,
                                              StepParams{{StepParam::NEW_COLUMN_NAME, QStringLiteral("r")},
                                                         {StepParam::FORMULA_EXPRESSION, QString(c.text)}});
        try {
            // Asks for the difference as text, empty when the frames agree, so that the failure
            // message can name the case; this loop has no Qt data rows to do that. The first case
            // that fails ends the slot.
            const QString d = oracle::difference(StepExecutor::apply(df, *step).df, theirs[c.tag].toObject());
            QVERIFY2(d.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(c.tag, d)));
        } catch (const std::exception& e) {
            QFAIL(qPrintable(QStringLiteral("%1: %2").arg(c.tag, e.what())));
        }
        // The exported code holds each number as written, not a float.
        const QString code = c.filter ? codegen::PyExpr::filter(c.text, df->columns())
                                      : codegen::PyExpr::formula(c.text, df->columns());
        // 2^63 has 19 digits, so the pattern picks out the huge numbers and passes over small ones
        // such as 605. It matches digits only, so the minus sign of the least int64 is not part of
        // what is looked up.
        static const QRegularExpression whole(QStringLiteral("\\d{19,}"));
        for (auto it = whole.globalMatch(c.text); it.hasNext();)
            QVERIFY2(code.contains(it.next().captured()), qPrintable(code));
        // Catches a number written in exponent form, as 2^64 would be when printed as the float
        // 1.8446744073709552e+19.
        QVERIFY2(!code.contains("e+"), qPrintable(code));
    }
}

// Makes a main() with a QCoreApplication and no GUI, so the test runs on machines without a
// display.
QTEST_GUILESS_MAIN(TestCoreFilter)
#include "test_core_filter.moc"
