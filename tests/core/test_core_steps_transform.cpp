// Type change, split, one-hot, categorical map and group-by steps, checked
// against pandas on small fixtures.
#include "PandasOracle.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"

#include <QtTest>
#include <functional>
#include <limits>
#include <optional>

using namespace lumivorexcore;

namespace {

using Rows = std::vector<std::vector<CellValue>>;
// An empty variant alternative marks a missing cell. It becomes None on the Python side, whatever
// the column's dtype.
const CellValue NA = std::monostate{};

// A small frame written out by hand. names and dtypes run in parallel, and a row holds its cells
// in that same column order. py_frame indexes cells by column without a bounds check, so a row
// shorter than names reads past its end.
struct Fixture {
    QStringList names;
    QStringList dtypes;
    Rows rows;
};

// Month and day count from 1 and the last argument is in microseconds, so half a second is written
// 500000.
CellValue ts(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int64_t us = 0)
{
    return duck::Timestamp{timestamp_micros(y, mo, d, h, mi, s, us)};
}

// Python literal of a cell.
QString py_value(const CellValue& v)
{
    if (std::holds_alternative<std::monostate>(v))
        return "None";
    if (const bool* b = std::get_if<bool>(&v))
        return *b ? "True" : "False";
    // Written as plain digits, so an integer beyond 2^53 reaches Python whole instead of passing
    // through a double.
    if (const int64_t* i = std::get_if<int64_t>(&v))
        return QString::number(*i);
    // Infinity and NaN have no literal in Python, so the number goes through float() as quoted
    // text, which reads them as well as ordinary values.
    if (const double* d = std::get_if<double>(&v))
        return QString("float('%1')").arg(python_float_repr(*d));
    // JSON's string escapes are also valid in a Python literal, so the JSON writer does the
    // quoting. A JSON document needs an array or object at its top, hence the one-element array
    // whose brackets are then cut off: say "hi" becomes ["say \"hi\""] and then "say \"hi\"".
    if (const QString* s = std::get_if<QString>(&v))
        return QString::fromUtf8(QJsonDocument(QJsonArray{*s}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    if (const duck::Timestamp* t = std::get_if<duck::Timestamp>(&v))
        return QString("pd.Timestamp('%1')").arg(timestamp_text(t->micros));
    // Passed as a whole number of microseconds, so negative and sub-second durations arrive
    // without rounding.
    if (const duck::Timedelta* d = std::get_if<duck::Timedelta>(&v))
        return QString("pd.Timedelta(microseconds=%1)").arg(d->micros);
    // qFatal ends the program, so a cell kind without a branch above stops the run instead of
    // sending wrong data to pandas. A new alternative in CellValue needs its own branch here.
    qFatal("no Python form for this cell");
    return {};
}

// The same frame in pandas, as read_csv would type it: an integer column
// with missing values is float64 there.
QString py_frame(const Fixture& f)
{
    QStringList cols;
    for (int c = 0; c < f.names.size(); ++c) {
        QStringList vals;
        // Whether the column has a missing cell is known only after its last row, so the dtype is
        // settled below this loop.
        bool missing = false;
        for (const auto& row : f.rows) {
            vals << py_value(row[std::size_t(c)]);
            missing = missing || std::holds_alternative<std::monostate>(row[std::size_t(c)]);
        }
        QString dt = f.dtypes[c];
        // A numpy int64 column cannot hold None, and building the Series would fail. Column "q" of
        // group_fixture, declared int64 with gaps, is therefore float64 in pandas while our frame
        // is built with int64.
        if (dtype::is_integer(dt) && missing)
            dt = "float64";
        // The name is quoted by py_value too, so it may hold quotes. The three values go into one
        // arg() call, which fills the places in a single pass; chained calls would also replace a
        // "%2" that happened to stand inside a cell's text.
        cols << QString("%1: pd.Series([%2], dtype='%3')").arg(py_value(f.names[c]), vals.join(", "), dt);
    }
    return QString("pd.DataFrame({%1})").arg(cols.join(", "));
}

DataFramePtr make(const Fixture& f) { return DataFrame::from_rows(f.names, f.dtypes, f.rows); }

// pandas' nullable result types hold what our columns hold.
QJsonObject plain_dtypes(QJsonObject theirs)
{
    // toArray() returns a copy, so the changed list has to be stored back under "dtypes" below.
    // Changing the array alone would leave the answer as it was.
    QJsonArray dts = theirs["dtypes"].toArray();
    for (int i = 0; i < dts.size(); ++i) {
        const QString t = dts[i].toString();
        if (t == "Int64")
            dts[i] = "int64";
        else if (t == "boolean")
            dts[i] = "bool";
        else if (t == "Float64")
            dts[i] = "float64";
    }
    theirs["dtypes"] = dts;
    return theirs;
}

// One step on a fixture, and the pandas code (changing `df`) it must match.
struct OracleCase {
    // Names the row in the test report and is the key under which the pandas answer is looked up.
    // It must be unique within a list of cases, or two cases would share one answer.
    QString tag;
    Fixture fixture;
    // A function, not a finished Step, so that the step is built inside check_case's try block and
    // a UserError thrown while building it also counts as a refusal.
    std::function<Step()> step;
    // Python statements run after `df` has been set to the fixture. What `df` holds at the end is
    // the expected frame.
    QString pandas;
    // Handed to the comparison as it is. Cases that leave it out get 0; the aggregations with
    // floating-point results set their own.
    double tolerance = 0;
};

// Runs every case's pandas code in one Python run.
QJsonObject run_oracle(const std::vector<OracleCase>& cases)
{
    QList<QPair<QString, QString>> blocks;
    // Filling both places in one arg() call keeps percent signs in the fixture's cells or in the
    // pandas code from being taken for places to fill.
    for (const OracleCase& c : cases)
        blocks << qMakePair(c.tag, QString("df = %1\n%2").arg(py_frame(c.fixture), c.pandas));
    return oracle::frames(blocks);
}

// Our result against pandas': the same frame, or both refuse.
void check_case(const OracleCase& c, const QJsonObject& oracle_answers)
{
    // Without this check an empty answer would have no "error" key and would be compared as if it
    // were a frame.
    QVERIFY2(!oracle_answers.isEmpty(), "pandas gave no answer");
    const QJsonObject theirs = oracle_answers[c.tag].toObject();
    const DataFramePtr df = make(c.fixture);
    // Stays empty when our side refuses, which is how the checks below tell a refusal from a
    // result.
    std::optional<StepOutcome> out;
    QString error;
    try {
        // Only UserError counts as a refusal. Any other exception leaves this function and shows
        // up as a failure of the test itself.
        out = StepExecutor::apply(df, c.step());
    } catch (const UserError& e) {
        error = QString::fromUtf8(e.what());
    }
    // When pandas refuses, we must refuse as well and say something. The two wordings are not
    // compared; the refusal tests further down check our messages.
    if (theirs.contains("error")) {
        QVERIFY2(!out, qPrintable("pandas refuses, we do not: " + theirs["error"].toString()));
        QVERIFY(!error.isEmpty());
        return;
    }
    QVERIFY2(out, qPrintable("we refuse: " + error));
    // The nullable names are mapped back first, since a pandas result typed Int64 would otherwise
    // differ from our int64 in name alone.
    oracle::compare(out->df, plain_dtypes(theirs), c.tolerance);
}

// Returns the refusal's message, or an empty text when the step succeeds. A test that looks for a
// message in it therefore also fails if the step went through.
QString error_of(const DataFramePtr& df, const Step& step)
{
    try {
        StepExecutor::apply(df, step);
    } catch (const UserError& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// --- fixtures ----------------------------------------------------------------

Step type_step(const QString& col, const QString& type)
{
    return Step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, col}, {StepParam::COLUMN_TYPE, type}});
}

// Built once, at the first call, and handed out by reference. The text columns mix values that
// convert with ones that do not, so that one column serves several target types: "txt_frac"
// becomes Decimal but is refused as Integer because of "1.5".
const Fixture& typed_fixture()
{
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: Decimal has to round it as pandas
    // does, while Text has to keep its last digit. 1e16 and 1e-5 lie where Python starts to write
    // floats with an exponent. "bin", "ints" and "bools" have a value in the third row, where the
    // other columns are missing.
    static const Fixture f{
        {"txt_int", "txt_frac", "txt_num", "txt_junk", "txt_bool", "txt_date", "flt", "flt_frac", "bin", "ints",
         "bools", "dates", "cat"},
        {"object", "object", "object", "object", "object", "object", "float64", "float64", "int64", "int64", "bool",
         "datetime64[ns]", "category"},
        {{"1", "1", "2.5", "3", "True", "2020-01-02", 1.0, 1.5, int64_t(0), int64_t(-7), true, ts(2020, 1, 2), "1"},
         {" 2", "1.5", "1e3", "abc", "false", "2020-01-02 03:04:05", 2.0, 2.0, int64_t(1), int64_t(9007199254740993),
          false, ts(2021, 12, 31, 23, 59, 59, 500000), "2"},
         {NA, NA, NA, NA, NA, NA, NA, NA, int64_t(1), int64_t(0), true, NA, NA},
         {"-3", "-3", "inf", "4", "1", "junk", -4.0, -4.0, int64_t(0), int64_t(3), true, ts(1999, 3, 4, 5, 6, 7), "1"},
         {"+4", "4", " 7 ", "5", "0.0", "01/02/2020", 0.0, 0.0, int64_t(1), int64_t(5), false, ts(2020, 2, 29), "3"},
         {"005", "5", "-0.25", "6", "TRUE", "2020-02-30", 1e16, 1e-5, int64_t(0), int64_t(2), false, ts(2020, 1, 1), "2"}}};
    return f;
}

// astype(str), with missing values kept missing.
const char* TEXT = "df[C] = df[C].astype(str).where(df[C].notna(), None)";
// The nullable Int64 keeps missing values, which plain int64 cannot. It refuses to cut fractions,
// so "flt_frac" with its 1.5 is a case where both sides must refuse. A capital C stands for the
// column in these texts and type_cases replaces each one, so a text must not use that letter for
// anything else.
const char* INTEGER = "df[C] = df[C].astype('Int64')";
const char* DECIMAL = "df[C] = df[C].astype('float64')";
// astype('boolean') does not read texts, so object columns go through the reader pandas uses for
// boolean text, which takes forms such as "TRUE" and "0.0". The outer parentheses let the
// expression run over several lines, and index=df.index lines the new Series up with the frame.
const char* BOOLEAN = "df[C] = (df[C].astype('boolean') if df[C].dtype != object else\n"
                      "         pd.Series(pd.arrays.BooleanArray._from_sequence_of_strings(df[C].to_numpy(object)),\n"
                      "                   index=df.index))";
// With errors='coerce' a text that does not read becomes NaT instead of stopping the conversion.
const char* DATETIME = "df[C] = pd.to_datetime(df[C], errors='coerce')";

// The data slot and the test slot both call this and get the same vector, so a row's index means
// the same case in both.
const std::vector<OracleCase>& type_cases()
{
    // A lambda called on the spot lets a loop fill the list while it is still initialised once, at
    // the first call.
    static const std::vector<OracleCase> cases = [] {
        std::vector<OracleCase> out;
        const struct {
            const char* col;
            const char* type;
            const char* code;
        } table[] = {
            {"txt_int", "Integer", INTEGER},   {"txt_frac", "Integer", INTEGER}, {"txt_junk", "Integer", INTEGER},
            {"flt", "Integer", INTEGER},       {"flt_frac", "Integer", INTEGER}, {"bools", "Integer", INTEGER},
            {"ints", "Integer", INTEGER},      {"dates", "Integer", INTEGER},    {"cat", "Integer", INTEGER},
            {"txt_num", "Decimal", DECIMAL},   {"txt_frac", "Decimal", DECIMAL}, {"txt_junk", "Decimal", DECIMAL},
            {"ints", "Decimal", DECIMAL},      {"bools", "Decimal", DECIMAL},    {"dates", "Decimal", DECIMAL},
            {"txt_bool", "Boolean", BOOLEAN},  {"txt_junk", "Boolean", BOOLEAN}, {"bin", "Boolean", BOOLEAN},
            {"ints", "Boolean", BOOLEAN},      {"flt", "Boolean", BOOLEAN},      {"bools", "Boolean", BOOLEAN},
            {"txt_date", "Date Time", DATETIME}, {"dates", "Date Time", DATETIME}, {"cat", "Text", TEXT},
            {"flt", "Text", TEXT},             {"flt_frac", "Text", TEXT},       {"ints", "Text", TEXT},
            {"bools", "Text", TEXT},           {"dates", "Text", TEXT},          {"txt_junk", "Text", TEXT},
        };
        for (const auto& t : table) {
            const QString col = t.col, type = t.type;
            QString code = t.code;
            // Puts the quoted name in for each C: "ints" with DECIMAL gives df['ints'] =
            // df['ints'].astype('float64'). The search is case-sensitive, so the small c in
            // 'coerce' is left alone.
            code.replace("C", QString("'%1'").arg(col));
            // The tag joins column and type, as in "ints to Decimal", and the table has no pair
            // twice. The lambda copies both texts because it runs long after this loop has ended.
            out.push_back({QString("%1 to %2").arg(col, type), typed_fixture(), [col, type] { return type_step(col, type); },
                           code});
        }
        return out;
    }();
    return cases;
}

// Timestamps and durations whose text pandas writes in one form per column.
const Fixture& time_fixture()
{
    // A day in microseconds is 86,400,000,000, more than 32 bits hold, so the product has to be
    // worked out in int64_t from the start.
    const int64_t day = int64_t(86400) * 1000000;
    // "midnight" holds dates without a time and "days" whole days, which pandas writes short.
    // "millis" has one half second and "durs" has hours and fractions, and those decide the form
    // of their whole column. The last duration is minus one hour, which pandas writes as -1 days
    // +23:00:00.
    static const Fixture f{
        {"midnight", "millis", "days", "durs"},
        {"datetime64[ns]", "datetime64[ns]", "timedelta64[ns]", "timedelta64[ns]"},
        {{ts(2020, 1, 31), ts(2020, 1, 31), duck::Timedelta{30 * day}, duck::Timedelta{30 * day}},
         {NA, ts(2020, 2, 1, 10, 0, 0, 500000), NA, duck::Timedelta{day + 2 * 3600 * int64_t(1000000)}},
         {ts(1999, 12, 1), NA, duck::Timedelta{-day}, duck::Timedelta{1500000}},
         {ts(2021, 6, 30), ts(2021, 6, 30, 23, 59, 59), duck::Timedelta{0}, duck::Timedelta{-3600 * int64_t(1000000)}}}};
    return f;
}

const std::vector<OracleCase>& text_cases()
{
    static const std::vector<OracleCase> cases = [] {
        std::vector<OracleCase> out;
        // The column name serves as tag, as Python name and as the step's column. Each pass makes
        // its own QString, which the lambda then copies.
        for (const QString col : {"midnight", "millis", "days", "durs"}) {
            QString code = TEXT;
            code.replace("C", QString("'%1'").arg(col));
            out.push_back({col + " to Text", time_fixture(), [col] { return type_step(col, "Text"); }, code});
        }
        return out;
    }();
    return cases;
}

// Texts pandas' to_datetime reads, each on its own, and texts it does not.
const Fixture& date_text_fixture()
{
    // One text to a row in a single object column, so one conversion checks them all and a
    // difference points to its row.
    static const Fixture f = [] {
        Fixture out{{"t"}, {"object"}, {}};
        // Wide literals allow the no-break and em spaces around one of the dates. Several forms
        // differ only in which number can be the month: 13/04/2021 leaves one reading, 03/04/2021
        // two. Among the texts not read, 1677-09-20 and 2262-04-12 lie one day outside what a
        // 64-bit count of nanoseconds can reach.
        const char16_t* forms[] = {
            u"2021-03", u"20210304", u"March 4 2021", u"4 Mar 2021", u"2021.03.04", u"2021-03-04",
            u"2021-03-04 10:20:30", u"2021-03-04T10:20:30.5", u"2021-3-4", u"2021/03/04", u"2021/3/4",
            u"2021-03-04 10:20", u"2021-03-04 10:20 PM", u"2021-03-04 10pm", u"2021-03-04 12am", u"2021-03-04T10",
            u"20210304T102030", u"20210304 102030", u"2021", u"2021/12", u"03/04/2021", u"13/04/2021", u"3/4/2021",
            u"3/4/21", u"03-04-2021", u"04.03.2021", u"31.12.2021", u"12.31.2021", u"1 2 3", u"21-03-04",
            u"12/2021", u"12-2021", u"03/04/2021 23:59:59", u"Mar 4, 2021", u"March 4th, 2021",
            u"Thursday, March 4, 2021", u"Thu Mar 4 2021", u"4-Mar-2021", u"04-MAR-2021", u"4/Mar/2021",
            u"04Mar2021", u"4th of March 2021", u"March4,2021", u"Mar. 4, 2021", u"March, 4 2021", u"Sept 4 2021",
            u"september 4 2021", u"2021-Mar-04", u"2021 March 4", u"2021/Mar/04", u"March 2021", u"Dec-2021",
            u"2021-Dec", u"March 4 2021 10:20", u"4 Mar 2021 10:20:30.25", u"\u00a0 2021-03-04\u2003",
            // not read
            u"1234", u"5", u"1.5", u"202103", u"abc", u"", u"March 4", u"2021-02-30", u"2021-13-01",
            u"2021-03-04 25:00", u"2021-03-04 13pm", u"2021-03-04Z", u"12/31", u"1677-09-20", u"2262-04-12",
            u"0999", u"2021-03-04 noon", u"13/13/2021", u"Mar 32 2021"};
        for (const char16_t* form : forms)
            out.rows.push_back({QString::fromUtf16(form)});
        // A missing cell has to stay missing and must not count as a text that failed to read.
        out.rows.push_back({NA});
        return out;
    }();
    return f;
}

// ISO times with a zone or offset, which are read as their time in UTC.
const Fixture& zoned_text_fixture()
{
    // Several of these change the date as well as the hour. 23:50 on 4 March at -05:30 is 05:20 on
    // 5 March in UTC, and 00:10 on 4 March at +0130 is 22:40 on 3 March. The offsets come with a
    // colon, without one, after a blank and as hours alone.
    static const Fixture f = [] {
        Fixture out{{"t"}, {"object"}, {}};
        for (const char* form : {"2021-03-04T10:20:30Z", "2021-03-04 10:20:30+02:00", "2021-03-04T23:50:00-05:30",
                                 "2021-12-31T23:30:00.5+01", "2021-03-04T10:20Z", "2021-03-04 10:20:30 +0200",
                                 "2021-03-04t00:10:00+0130"})
            out.rows.push_back({QString::fromLatin1(form)});
        out.rows.push_back({NA});
        return out;
    }();
    return f;
}

const std::vector<OracleCase>& date_text_cases()
{
    // DATETIME is shared by several cases, so the column goes into a copy of it.
    QString code = DATETIME;
    code.replace("C", "'t'");
    // utc=True gives a column that carries a zone. tz_localize(None) then drops the zone and keeps
    // the UTC clock time, which leaves a plain datetime64[ns] column like ours.
    static const std::vector<OracleCase> cases = {
        {"forms pandas reads and does not read", date_text_fixture(), [] { return type_step("t", "Date Time"); }, code},
        {"zoned forms as UTC", zoned_text_fixture(), [] { return type_step("t", "Date Time"); },
         "df['t'] = pd.to_datetime(df['t'], utc=True, errors='coerce').dt.tz_localize(None)"},
    };
    return cases;
}

// Numbers between the blanks Python's int() and float() strip: the no-break
// space, the em space, the ideographic space, a line separator.
const Fixture& blank_fixture()
{
    // Read row by row, "i" is 7, -3, missing, 12 and "x" is 2.5, 1000, infinity, missing. The
    // third and fourth rows add ASCII blanks: a vertical tab, a space and a tab.
    static const Fixture f{{"i", "x"},
                           {"object", "object"},
                           {{QString::fromUtf16(u"\u00a07\u2003"), QString::fromUtf16(u"\u30002.5\u00a0")},
                            {QString::fromUtf16(u"\u2028-3"), QString::fromUtf16(u"\u202f1e3\u205f")},
                            {NA, QString::fromUtf16(u"\u0085 inf \u000b")},
                            {QString(" 12\t"), NA}}};
    return f;
}

const std::vector<OracleCase>& blank_cases()
{
    // The expected values come from Python's own int() and float(), called text by text, so these
    // cases check the rule for blanks itself and not how a pandas cast treats them.
    static const std::vector<OracleCase> cases = {
        {"integers", blank_fixture(), [] { return type_step("i", "Integer"); },
         "df['i'] = pd.array([None if pd.isna(v) else int(v) for v in df['i']], dtype='Int64')"},
        {"decimals", blank_fixture(), [] { return type_step("x", "Decimal"); },
         "df['x'] = [float('nan') if pd.isna(v) else float(v) for v in df['x']]"},
    };
    return cases;
}

// A limit of -1 means no limit, as n=-1 does in pandas. Otherwise it counts splits, not parts: 1
// gives at most two columns.
Step split_step(const QString& col, const QString& delim, int64_t limit = -1)
{
    return Step(StepType::SPLIT_COLUMN,
                {{StepParam::COLUMN_NAME, col}, {StepParam::SPLIT_USING, delim}, {StepParam::NUMBER_OF_SPLITS, limit}});
}

const Fixture& split_fixture()
{
    // "h,i,j,k," has four commas and so five parts, the last one empty; it sets the number of new
    // columns and shorter rows are filled with missing values. In "dash", "- -" does not contain "
    // - " and stays whole, while " - " alone gives two empty parts. "n" is there for the refusal
    // of numbers.
    static const Fixture f{{"full", "dash", "none", "cat", "n"},
                           {"object", "object", "object", "category", "int64"},
                           {{"a,b,c", "x - y", NA, "p,q", int64_t(1)},
                            {"d", "x-y - z - w", NA, "r", int64_t(2)},
                            {NA, NA, NA, NA, int64_t(3)},
                            {"e,,f", " - ", NA, "p,q", int64_t(4)},
                            {",g", "- -", NA, "s,t,u", int64_t(5)},
                            {"h,i,j,k,", "plain", NA, "r", int64_t(6)}}};
    return f;
}

const std::vector<OracleCase>& split_cases()
{
    // The delimiter is passed as a Python literal with its own quotes, so ',' arrives here as
    // "','". regex=False keeps "." a plain character, and df.join puts the new columns after the
    // existing ones.
    auto join = [](const char* col, const char* delim) {
        return QString("df = df.join(df['%1'].str.split(%2, n=-1, expand=True, regex=False))").arg(col, delim);
    };
    // With a limit of 1, "a,b,c" gives "a" and "b,c", the rest staying unsplit. A limit of 9 is
    // above the four splits the longest text allows, so the result is the same as without a limit.
    // Were "." read as a regular expression, it would match every character of "abc" too.
    static const std::vector<OracleCase> cases = {
        {"comma, uneven parts and empty parts", split_fixture(), [] { return split_step("full", ","); },
         join("full", "','")},
        {"several characters with blanks", split_fixture(), [] { return split_step("dash", " - "); },
         join("dash", "' - '")},
        {"delimiter never present", split_fixture(), [] { return split_step("full", ";"); }, join("full", "';'")},
        {"all values missing", split_fixture(), [] { return split_step("none", ","); }, join("none", "','")},
        {"category column", split_fixture(), [] { return split_step("cat", ","); }, join("cat", "','")},
        {"regex characters are literal", Fixture{{"v"}, {"object"}, {{"a.b"}, {"a|b.c"}, {"abc"}}},
         [] { return split_step("v", "."); }, join("v", "'.'")},
        {"at most one split", split_fixture(), [] { return split_step("full", ",", 1); },
         "df = df.join(df['full'].str.split(',', n=1, expand=True, regex=False))"},
        {"at most two splits of several characters", split_fixture(), [] { return split_step("dash", " - ", 2); },
         "df = df.join(df['dash'].str.split(' - ', n=2, expand=True, regex=False))"},
        {"a limit above the number of parts", split_fixture(), [] { return split_step("full", ",", 9); },
         "df = df.join(df['full'].str.split(',', n=9, expand=True, regex=False))"},
    };
    return cases;
}

// A new column takes the prefix, an underscore and the value as its name: "red" under prefix
// "color" gives "color_red", and under an empty prefix "_red".
Step one_hot(const QString& col, const QString& prefix)
{
    return Step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, col}, {StepParam::COLUMN_PREFIX, prefix}});
}

const Fixture& encode_fixture()
{
    // "Blue" and "blue" are two values, and the capital sorts first. The distinct values of "n"
    // sort as -1, 2, 3, 10, where a sort as text would put 10 before 2. "day" has 2 January at
    // midnight and at noon, which must stay apart. "color_category" is already there so that a
    // categorical map can write over it.
    static const Fixture f{{"color", "n", "x", "flag", "day", "cat", "color_category"},
                           {"object", "int64", "float64", "bool", "datetime64[ns]", "category", "int64"},
                           {{"red", int64_t(3), 1.5, true, ts(2020, 1, 3), "lo", int64_t(0)},
                            {"Blue", int64_t(-1), 0.5, false, ts(2020, 1, 2), "hi", int64_t(0)},
                            {NA, int64_t(3), NA, true, NA, NA, int64_t(0)},
                            {"red", int64_t(10), 1.5, false, ts(2020, 1, 3), "mid", int64_t(0)},
                            {"green", int64_t(2), 2.0, true, ts(2020, 1, 2, 12), "lo", int64_t(0)},
                            {"blue", int64_t(-1), -3.0, true, ts(2020, 1, 2), "hi", int64_t(0)}}};
    return f;
}

const std::vector<OracleCase>& one_hot_cases()
{
    // get_dummies takes out the encoded column and appends one column for each distinct value in
    // sorted order. A row with a missing value gets no column of its own and is zero in all the
    // new ones.
    static const std::vector<OracleCase> cases = {
        {"text with a missing value", encode_fixture(), [] { return one_hot("color", "color"); },
         "df = pd.get_dummies(df, columns=['color'], prefix='color')"},
        {"empty prefix", encode_fixture(), [] { return one_hot("color", ""); },
         "df = pd.get_dummies(df, columns=['color'], prefix='')"},
        {"integers in numeric order", encode_fixture(), [] { return one_hot("n", "n"); },
         "df = pd.get_dummies(df, columns=['n'], prefix='n')"},
        {"floats with a missing value", encode_fixture(), [] { return one_hot("x", "val"); },
         "df = pd.get_dummies(df, columns=['x'], prefix='val')"},
        {"booleans", encode_fixture(), [] { return one_hot("flag", "f"); },
         "df = pd.get_dummies(df, columns=['flag'], prefix='f')"},
        {"timestamps", encode_fixture(), [] { return one_hot("day", "d"); },
         "df = pd.get_dummies(df, columns=['day'], prefix='d')"},
        {"category", encode_fixture(), [] { return one_hot("cat", "c"); },
         "df = pd.get_dummies(df, columns=['cat'], prefix='c')"},
    };
    return cases;
}

// The codes go into a column named after the source, an underscore and the suffix, so an empty
// suffix gives "color_".
Step cat_map(const QString& col, const QString& suffix)
{
    return Step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, col}, {StepParam::COLUMN_SUFFIX, suffix}});
}

Fixture wide_fixture()
{
    // Neighbouring rows get values far apart: row 1 gives "v037", row 2 "v074" and row 6 "v011",
    // since 222 - 211 is 11. After every seventh row is left missing, 193 distinct values remain,
    // more than int8 codes can number. The zeros in front make text order the same as number
    // order.
    Fixture f{{"v"}, {"object"}, {}};
    for (int i = 0; i < 300; ++i)
        f.rows.push_back({i % 7 == 0 ? NA : CellValue(QString("v%1").arg((i * 37) % 211, 3, 10, QChar('0')))});
    return f;
}

// Texts that sort by code point, with quotes, an empty text and missing values.
Fixture texts_fixture()
{
    // The empty text sorts first, then the one that starts with a capital Z, then "it's", so these
    // take codes 0, 1 and 2. Texts that start outside ASCII come last. Two values appear twice and
    // must get the same code both times; "k" only numbers the rows.
    return {{"t", "k"},
            {"object", "int64"},
            {{QString::fromUtf8("\xc3\xa9t\xc3\xa9"), int64_t(0)},
             {"it's", int64_t(1)},
             {"", int64_t(2)},
             {NA, int64_t(3)},
             {QString::fromUtf8("Z\xc3\xbcrich"), int64_t(4)},
             {QString::fromUtf8("\xe6\x97\xa5\xe6\x9c\xac"), int64_t(5)},
             {"say \"hi\"", int64_t(6)},
             {"it's", int64_t(7)},
             {"zebra", int64_t(8)},
             {QString::fromUtf8("\xc3\xa9t\xc3\xa9"), int64_t(9)}}};
}

const std::vector<OracleCase>& cat_map_cases()
{
    // cat.codes gives each value its place among the sorted categories and -1 to a missing one.
    // For "color" that is Blue 0, blue 1, green 2, red 3.
    auto code = [](const char* col, const char* suffix) {
        return QString("df['%1_%2'] = df['%1'].astype('category').cat.codes").arg(col, suffix);
    };
    // The first case writes to "color_category", which the fixture already has; assigning to an
    // existing column in pandas keeps its position, so ours must stay in place as well. A category
    // column is coded by its own categories: hi 0, lo 1, mid 2.
    static const std::vector<OracleCase> cases = {
        {"text with a missing value, replacing a column in place", encode_fixture(),
         [] { return cat_map("color", "category"); }, code("color", "category")},
        {"empty suffix", encode_fixture(), [] { return cat_map("color", ""); }, code("color", "")},
        {"integers", encode_fixture(), [] { return cat_map("n", "code"); }, code("n", "code")},
        {"floats with a missing value", encode_fixture(), [] { return cat_map("x", "code"); }, code("x", "code")},
        {"booleans", encode_fixture(), [] { return cat_map("flag", "code"); }, code("flag", "code")},
        {"timestamps", encode_fixture(), [] { return cat_map("day", "code"); }, code("day", "code")},
        {"category keeps its categories", encode_fixture(), [] { return cat_map("cat", "code"); }, code("cat", "code")},
        {"over 127 values need int16 codes", wide_fixture(), [] { return cat_map("v", "category"); }, code("v", "category")},
        {"non-ASCII, quoted and empty texts", texts_fixture(), [] { return cat_map("t", "code"); }, code("t", "code")},
    };
    return cases;
}

Step group_by(const QStringList& keys, const TextListDict& aggs)
{
    return Step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, keys}, {StepParam::GROUP_BY_AGG_DICT, aggs}});
}

// Used for both the step and the pandas code, so a name here has to be one that both sides know.
const QStringList ALL_CODES = {"sum", "mean", "median", "min", "max", "count", "std", "var", "prod", "skew", "mad"};

// Groups of every size: "a" with four values, "b" with one value present,
// "c" constant, "d" with no value present, a missing key, and an integer
// key that splits them further.
const Fixture& group_fixture()
{
    // Grouped by "grp", column "x" gives "b" the values 7.0 and 4.5; grouped by "grp" and "k", the
    // group (b, 2) is left with 7.0 alone, because the row without a "k" drops out. The row
    // without a "grp" holds 100.0, which would stand out if it were counted in some group. In
    // "huge", the sum and the product of group "a" both pass the int64 limit.
    static const Fixture f{
        {"grp", "k", "x", "q", "i", "day", "flag", "cat", "f32", "huge"},
        {"object", "int64", "float64", "int64", "int64", "datetime64[ns]", "bool", "category", "float32", "int64"},
        {{"a", int64_t(1), 1.5, int64_t(4), int64_t(3), ts(2020, 1, 1), true, "lo", 1.5,
          std::numeric_limits<int64_t>::max()},
         {"b", int64_t(2), NA, int64_t(1), int64_t(-2), ts(2020, 1, 2), false, "hi", 0.25, int64_t(1)},
         {"a", int64_t(2), -2.0, NA, int64_t(5), ts(2020, 1, 1), true, "hi", -2.0, int64_t(3)},
         {NA, int64_t(1), 100.0, int64_t(7), int64_t(9), NA, false, NA, 100.0, int64_t(2)},
         {"c", int64_t(1), 3.0, int64_t(3), int64_t(1), ts(2020, 1, 2), true, "lo", 3.0, int64_t(1)},
         {"a", int64_t(1), 0.25, int64_t(2), int64_t(-4), ts(2020, 1, 1), false, "lo", 0.25, int64_t(2)},
         {"b", int64_t(2), 7.0, int64_t(5), int64_t(6), ts(2020, 1, 3), true, "mid", 7.0, int64_t(1)},
         {"c", int64_t(1), 3.0, int64_t(3), int64_t(2), ts(2020, 1, 2), false, "mid", 3.0, int64_t(1)},
         {"d", int64_t(3), NA, NA, int64_t(0), ts(2020, 1, 3), true, "lo", NA, int64_t(1)},
         {"a", int64_t(1), 10.0, int64_t(6), int64_t(7), ts(2020, 1, 1), true, "mid", 10.0, int64_t(1)},
         {"c", int64_t(1), 3.0, int64_t(3), int64_t(8), ts(2020, 1, 2), false, "hi", 3.0, int64_t(1)},
         {"b", NA, 4.5, int64_t(2), int64_t(1), ts(2020, 1, 3), true, "lo", 4.5, int64_t(1)}}};
    return f;
}

// Writes the pandas form of a grouping. Names are put between single quotes without escaping, so a
// key, column or code must not contain a quote or a backslash.
QString agg_code(const QStringList& keys, const TextListDict& aggs)
{
    QStringList k, a;
    for (const QString& key : keys)
        k << QString("'%1'").arg(key);
    // The columns are written in the dictionary's own order, which decides the order of the result
    // columns that pandas returns.
    for (const auto& [col, codes] : aggs.items()) {
        QStringList c;
        for (const QString& code : codes)
            c << QString("'%1'").arg(code);
        a << QString("'%1': [%2]").arg(col, c.join(", "));
    }
    // Codes are passed as a list even when there is just one, which gives two-part column names
    // such as ('x', 'sum') that the next statement joins to x_sum. This must come before
    // reset_index, which would otherwise add the keys under two-part names as well and turn grp
    // into grp_.
    return QString("g = df.groupby([%1], sort=True, dropna=True).agg({%2})\n"
                   "g.columns = [f'{c}_{a}' for c, a in g.columns]\n"
                   "df = g.reset_index()")
        .arg(k.join(", "), a.join(", "));
}

// Keys and aggregations go to our step and to the pandas code from the same arguments, so the two
// sides cannot drift apart. The tolerance is there because sums, deviations and skews depend on
// the order and method of the arithmetic.
OracleCase group_case(const QString& tag, const QStringList& keys, const TextListDict& aggs, double tol = 1e-9)
{
    return {tag, group_fixture(), [keys, aggs] { return group_by(keys, aggs); }, agg_code(keys, aggs), tol};
}

const std::vector<OracleCase>& group_cases()
{
    // Float32 columns get wider tolerances than the default, since single precision holds only
    // about seven digits. The case with texts sets none and so compares exactly: its results are
    // texts and counts. A key that is also summarised must come out twice, as k and as k_sum and
    // k_count.
    static const std::vector<OracleCase> cases = {
        group_case("all codes on floats with missing values", {"grp"}, {{"x", ALL_CODES}}),
        group_case("all codes on integers with missing values", {"grp"}, {{"q", ALL_CODES}}),
        group_case("all codes on complete integers", {"grp"}, {{"i", ALL_CODES}}),
        group_case("two keys, one with a missing value", {"grp", "k"},
                   {{"x", {"sum", "count", "mad", "skew"}}, {"i", {"max", "mean", "std"}}}),
        group_case("integer key first", {"k", "grp"}, {{"i", {"prod", "var", "median", "min"}}}),
        group_case("timestamp and boolean keys", {"day", "flag"}, {{"i", {"sum", "skew", "mad"}}}),
        group_case("category key", {"cat"}, {{"x", {"mean", "count"}}, {"i", {"median"}}}),
        group_case("a key also summarised", {"k"}, {{"k", {"sum", "count"}}, {"x", {"min"}}}),
        group_case("float32 keeps its type", {"grp"}, {{"f32", ALL_CODES}}, 1e-6),
        group_case("count of texts and booleans, min and max of dates", {"k"},
                   {{"grp", {"count"}}, {"day", {"min", "max", "count"}}, {"flag", {"count"}}}),
        // (pandas 1.5 refuses min and max of texts when a group holds a
        // missing value; we skip it, as for every other type.)
        {"min and max of texts",
         {{"g", "s"}, {"object", "object"}, {{"a", "pear"}, {"a", "Apple"}, {"b", "fig"}, {"b", QString::fromUtf8("\xc3\xa9t\xc3\xa9")}, {"a", "peach"}}},
         [] { return group_by({"g"}, {{"s", {"min", "max", "count"}}}); },
         agg_code({"g"}, {{"s", {"min", "max", "count"}}})},
        // A group with an infinite value has no std or var; its mean
        // absolute deviation is infinite (the infinity's own is missing).
        {"an infinite value",
         {{"g", "v"},
          {"object", "float64"},
          {{"a", 1.0}, {"a", std::numeric_limits<double>::infinity()}, {"b", 2.0}, {"b", 3.0}, {"c", NA}}},
         [] { return group_by({"g"}, {{"v", {"std", "var", "mean", "sum", "mad", "skew"}}}); },
         agg_code({"g"}, {{"v", {"std", "var", "mean", "sum", "mad", "skew"}}}),
         1e-9},
        // A float32 column's skews and mean absolute deviations stay float32
        // where no group gives a double: none of fewer than three values
        // (skew) or none (mad), none of values all alike (skew).
        {"float32 skews of groups of three or more values",
         {{"g", "f"},
          {"object", "float32"},
          {{"a", 1.5}, {"b", 1.0}, {"a", 2.25}, {"b", 3.0}, {"a", 4.0}, {"b", 7.5}, {"b", 2.0}}},
         [] { return group_by({"g"}, {{"f", {"skew", "mad"}}}); },
         agg_code({"g"}, {{"f", {"skew", "mad"}}}),
         1e-7},
        {"float32 skews of a group of values all alike",
         {{"g", "f"},
          {"object", "float32"},
          {{"a", 2.5}, {"b", 1.0}, {"a", 2.5}, {"b", 3.0}, {"a", 2.5}, {"b", 7.5}}},
         [] { return group_by({"g"}, {{"f", {"skew", "mad"}}}); },
         agg_code({"g"}, {{"f", {"skew", "mad"}}}),
         1e-7},
        // Opposite infinities give NaN, which a frame holds as a missing value.
        {"opposite infinities",
         {{"g", "v", "w"},
          {"object", "float64", "float32"},
          {{"a", std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()},
           {"a", -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()},
           {"a", 1.0, 1.0},
           {"b", 2.0, 2.0},
           {"b", 0.0, NA},
           {"b", std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()}}},
         [] { return group_by({"g"}, {{"v", ALL_CODES}, {"w", ALL_CODES}}); },
         agg_code({"g"}, {{"v", ALL_CODES}, {"w", ALL_CODES}}),
         1e-6},
    };
    return cases;
}

} // namespace

// Qt Test calls initTestCase first and then the private slots in the order they are declared. A
// slot whose name ends in _data fills the table for the slot of the same name, which then runs
// once for each row, so the two names must be changed together.
class TestCoreStepsTransform : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void type_change_matches_pandas_data();
    void type_change_matches_pandas();
    void type_change_refusals_data();
    void type_change_refusals();
    void date_text_that_does_not_read_becomes_missing();
    void date_texts_read_as_pandas_reads_them_data();
    void date_texts_read_as_pandas_reads_them();
    void times_to_text_take_one_form_per_column_data();
    void times_to_text_take_one_form_per_column();
    void unicode_blanks_around_numbers_data();
    void unicode_blanks_around_numbers();

    void split_matches_pandas_data();
    void split_matches_pandas();
    void split_refusals_data();
    void split_refusals();

    void one_hot_matches_pandas_data();
    void one_hot_matches_pandas();
    void one_hot_refuses_a_taken_name();

    void categorical_map_matches_pandas_data();
    void categorical_map_matches_pandas();

    void group_by_matches_pandas_data();
    void group_by_matches_pandas();
    void group_by_repeated_choices_count_once();
    void group_by_names_a_zero_by_its_first_value();
    void group_by_names_zeros_by_the_first_of_their_column_data();
    void group_by_names_zeros_by_the_first_of_their_column();
    void group_by_refusals_data();
    void group_by_refusals();

    void steps_run_as_frame_steps();

private:
    void add_rows(const std::vector<OracleCase>& cases);
    void check(const std::vector<OracleCase>& cases, const QJsonObject& answers);

    // Set by initTestCase. While it is false, the tests that compare with pandas skip and the
    // others still run.
    bool _pandas = false;
    // One answer object for each list of cases, keyed by tag. The test slots read them, so an
    // object must be passed to check() together with the list it was made from.
    QJsonObject _type_oracle, _split_oracle, _one_hot_oracle, _cat_oracle, _group_oracle, _date_text_oracle,
        _text_oracle, _blank_oracle;
};

void TestCoreStepsTransform::initTestCase()
{
    _pandas = oracle::available();
    // Returning early leaves the answer objects empty. That is harmless because check() skips
    // before it reads them.
    if (!_pandas)
        return;
    // Starting Python and importing pandas is slow, so a whole list goes into one run here instead
    // of one run for each row.
    _type_oracle = run_oracle(type_cases());
    _split_oracle = run_oracle(split_cases());
    _one_hot_oracle = run_oracle(one_hot_cases());
    _cat_oracle = run_oracle(cat_map_cases());
    _group_oracle = run_oracle(group_cases());
    _date_text_oracle = run_oracle(date_text_cases());
    _text_oracle = run_oracle(text_cases());
    _blank_oracle = run_oracle(blank_cases());
}

// The table carries just an index into the list. A test column needs a type known to Qt's
// meta-object system, which int is and OracleCase is not.
void TestCoreStepsTransform::add_rows(const std::vector<OracleCase>& cases)
{
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < cases.size(); ++i)
        QTest::newRow(qPrintable(cases[i].tag)) << int(i);
}

void TestCoreStepsTransform::check(const std::vector<OracleCase>& cases, const QJsonObject& answers)
{
    // The type and name must match the column made in add_rows, or Qt Test stops the test.
    QFETCH(int, index);
    if (!_pandas)
        QSKIP("pandas is not installed");
    // Stands last because a failed check inside check_case returns only to this point, and nothing
    // after it may depend on success.
    check_case(cases[std::size_t(index)], answers);
}

// --- CHANGE_COLUMN_TYPE --------------------------------------------------------

void TestCoreStepsTransform::type_change_matches_pandas_data() { add_rows(type_cases()); }
// The list must be the one given to add_rows in the data slot above, since the row's index is
// looked up in it.
void TestCoreStepsTransform::type_change_matches_pandas() { check(type_cases(), _type_oracle); }

// Where pandas' answer is not what a user means, we refuse plainly.
void TestCoreStepsTransform::type_change_refusals_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("type");
    // Part of the expected message, not all of it. It must not be empty, since every text contains
    // the empty text and the row would then pass whatever happened.
    QTest::addColumn<QString>("message");
    // pandas would take the integers as nanoseconds since 1970 and turn -7 into a moment at the
    // end of 1969, so this is checked by message and not against pandas.
    QTest::newRow("numbers are not dates") << "ints" << "Date Time" << "cannot be converted to Date Time";
    QTest::newRow("booleans are not dates") << "bools" << "Date Time" << "cannot be converted to Date Time";
    QTest::newRow("unknown type text") << "ints" << "Number" << "Unknown data type 'Number'";
    QTest::newRow("missing column") << "nope" << "Text" << "Column 'nope' not found";
    // "abc" is the first text in the column that is not a number, and the message has to quote it
    // so that the user can find it.
    QTest::newRow("bad value named") << "txt_junk" << "Decimal" << "the value 'abc' does not convert";
}

void TestCoreStepsTransform::type_change_refusals()
{
    QFETCH(QString, column);
    QFETCH(QString, type);
    QFETCH(QString, message);
    const QString error = error_of(make(typed_fixture()), type_step(column, type));
    QVERIFY2(error.contains(message), qPrintable(error));
}

void TestCoreStepsTransform::date_text_that_does_not_read_becomes_missing()
{
    const StepOutcome out = StepExecutor::apply(make(typed_fixture()), type_step("txt_date", "Date Time"));
    const int c = out.df->column_index("txt_date");
    QCOMPARE(out.df->dtype(c), QString("datetime64[ns]"));
    QCOMPARE(out.df->null_count(c), int64_t(3)); // the missing one, "junk" and 30 February
    // Two, not three: the cell that was missing from the start did not fail to read and must not
    // be reported as if it had.
    QVERIFY2(out.msg.contains("2 value(s) could not be read"), qPrintable(out.msg));
}

void TestCoreStepsTransform::date_texts_read_as_pandas_reads_them_data() { add_rows(date_text_cases()); }
void TestCoreStepsTransform::date_texts_read_as_pandas_reads_them() { check(date_text_cases(), _date_text_oracle); }

void TestCoreStepsTransform::times_to_text_take_one_form_per_column_data() { add_rows(text_cases()); }
void TestCoreStepsTransform::times_to_text_take_one_form_per_column() { check(text_cases(), _text_oracle); }

void TestCoreStepsTransform::unicode_blanks_around_numbers_data() { add_rows(blank_cases()); }
void TestCoreStepsTransform::unicode_blanks_around_numbers() { check(blank_cases(), _blank_oracle); }

// --- SPLIT_COLUMN ----------------------------------------------------------------

void TestCoreStepsTransform::split_matches_pandas_data() { add_rows(split_cases()); }
void TestCoreStepsTransform::split_matches_pandas() { check(split_cases(), _split_oracle); }

void TestCoreStepsTransform::split_refusals_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("delimiter");
    QTest::addColumn<QString>("message");
    // An empty delimiter has no position to split at, and Python's own split refuses it too.
    QTest::newRow("empty delimiter") << "full" << "" << "Please give a character or text to split column 'full' on";
    QTest::newRow("numbers") << "n" << "," << "does not hold text";
    QTest::newRow("missing column") << "nope" << "," << "Column 'nope' not found";
}

void TestCoreStepsTransform::split_refusals()
{
    QFETCH(QString, column);
    QFETCH(QString, delimiter);
    QFETCH(QString, message);
    const QString error = error_of(make(split_fixture()), split_step(column, delimiter));
    QVERIFY2(error.contains(message), qPrintable(error));

    // A second split would make column "0" again: refused, as pandas' join
    // refuses overlapping names.
    const StepOutcome first = StepExecutor::apply(make(split_fixture()), split_step("full", ","));
    // The first split made columns "0" to "4", as the longest text in "full" has five parts.
    // Splitting "dash" would need "0" to "2", so all three names are taken. This part does not use
    // the row's data and repeats for each row.
    QVERIFY(error_of(first.df, split_step("dash", " - ")).contains("already has one"));
}

// --- ONE_HOT ----------------------------------------------------------------------

void TestCoreStepsTransform::one_hot_matches_pandas_data() { add_rows(one_hot_cases()); }
void TestCoreStepsTransform::one_hot_matches_pandas() { check(one_hot_cases(), _one_hot_oracle); }

void TestCoreStepsTransform::one_hot_refuses_a_taken_name()
{
    // "color_category" exists: the value "category" under prefix "color"
    // would make it again.
    const Fixture f{{"color", "color_category"}, {"object", "int64"}, {{"category", int64_t(1)}, {"red", int64_t(2)}}};
    // get_dummies would return two columns with the same name here, so there is no pandas case for
    // it and the message is checked instead.
    QVERIFY(error_of(make(f), one_hot("color", "color")).contains("'color_category'"));
}

// --- CATEGORICAL_MAP ----------------------------------------------------------------

void TestCoreStepsTransform::categorical_map_matches_pandas_data() { add_rows(cat_map_cases()); }
void TestCoreStepsTransform::categorical_map_matches_pandas() { check(cat_map_cases(), _cat_oracle); }

// --- GROUP_BY ------------------------------------------------------------------------

void TestCoreStepsTransform::group_by_matches_pandas_data() { add_rows(group_cases()); }
void TestCoreStepsTransform::group_by_matches_pandas() { check(group_cases(), _group_oracle); }

void TestCoreStepsTransform::group_by_repeated_choices_count_once()
{
    // The dialog allows a key twice and a code twice; pandas refuses both,
    // we take each once.
    const DataFramePtr df = make(group_fixture());
    // The repeated key and the repeated "sum" stand after their first use, so the result also
    // shows that the first position is the one that counts.
    const StepOutcome twice =
        StepExecutor::apply(df, group_by({"grp", "grp"}, {{"x", {"sum", "mean", "sum"}}}));
    const StepOutcome once = StepExecutor::apply(df, group_by({"grp"}, {{"x", {"sum", "mean"}}}));
    QCOMPARE(oracle::dump(twice.df), oracle::dump(once.df));
    // Comparing the two dumps alone would pass if both frames were wrong in the same way, so the
    // column names and their order are checked against fixed texts.
    QCOMPARE(twice.df->columns(), (QStringList{"grp", "x_sum", "x_mean"}));
}

// -0.0 and 0.0 are one group, which pandas names by the value it meets
// first; the sign shows in 1 / key.
void TestCoreStepsTransform::group_by_names_a_zero_by_its_first_value()
{
    // -0.0 and 0.0 compare equal, so a plain comparison of keys could not tell which of them the
    // step kept.
    const CellValue neg = -0.0, pos = 0.0;
    // A run pairs the keys, in row order, with 1 / key of the resulting groups in sorted order. In
    // the third run the groups are -1.0 and zero; the missing key drops out, and -0.0 comes before
    // 0.0, which gives "-1.0" and "-inf".
    const QList<QPair<std::vector<CellValue>, QStringList>> runs = {
        {{neg, CellValue(1.0), pos, neg}, {"-inf", "1.0"}},
        {{pos, neg, CellValue(1.0), neg}, {"inf", "1.0"}},
        {{CellValue(-1.0), neg, CellValue(), pos}, {"-1.0", "-inf"}},
    };
    for (const auto& [keys, inverse] : runs) {
        std::vector<std::vector<CellValue>> rows;
        // "t" has the same text in each row, so adding it as a key does not change the groups.
        for (std::size_t i = 0; i < keys.size(); ++i)
            rows.push_back({keys[i], CellValue(int64_t(i + 1)), CellValue(QString("t"))});
        const DataFramePtr df = DataFrame::from_rows({"g", "v", "t"}, {"float64", "int64", "object"}, rows);
        // The same rows are grouped by one key and by two, so the rule is checked for a single
        // float key and for a float key that follows another.
        for (const QStringList& by : {QStringList{"g"}, QStringList{"t", "g"}}) {
            const DataFramePtr out = StepExecutor::apply(df, group_by(by, {{"v", {"sum"}}})).df;
            QCOMPARE(out->row_count(), int64_t(2));
            const int g = out->column_index("g");
            QStringList got;
            for (int64_t r = 0; r < out->row_count(); ++r) {
                // std::get throws if the cell is missing or not a double, so a key that changed
                // its type does not pass unseen.
                const double x = std::get<double>(out->value(r, g));
                // A zero's sign is read with signbit, since x == 0 holds for both zeros. Other
                // keys are printed with one decimal, so 1.0 gives "1.0".
                got << (x == 0 ? (std::signbit(x) ? "-inf" : "inf") : QString::number(1 / x, 'f', 1));
            }
            QCOMPARE(got, inverse);
        }
    }
}

// With several keys, pandas names a float key's zeros in every group by the
// zero met first in the whole column, rows dropped for a missing key
// included. Rows are "lab,g,h" (blank: missing); each group gives its float
// keys' signs ("-0", "+0" or the number).
void TestCoreStepsTransform::group_by_names_zeros_by_the_first_of_their_column_data()
{
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("by");
    QTest::addColumn<QStringList>("groups");
    QTest::newRow("-0.0 first, then a group of 0.0")
        << QStringList{"a,-0,1", "b,0,1"} << QStringList{"lab", "g"} << QStringList{"-0", "-0"};
    QTest::newRow("0.0 first, then a group of -0.0")
        << QStringList{"b,0,1", "a,-0,1"} << QStringList{"lab", "g"} << QStringList{"+0", "+0"};
    // The row without a label makes no group, yet its -0 comes first in the column and so names
    // the zero in both remaining groups.
    QTest::newRow("first zero in a row without a label")
        << QStringList{",-0,1", "b,0,1", "a,0,1"} << QStringList{"lab", "g"} << QStringList{"-0", "-0"};
    // The groups come out as (a, 0), (a, 2) and (b, 0). The first zero in column "g" is the 0 in
    // the third row, so the -0 of "b" is shown as +0.
    QTest::newRow("missing key and other values before the zeros")
        << QStringList{"a,,1", "a,2,1", "a,0,1", "b,-0,1"} << QStringList{"lab", "g"} << QStringList{"+0", "2", "+0"};
    // The first zero of "g" is 0 and that of "h" is -0, so the two columns take opposite signs
    // even in the group for "b", whose own row has them the other way round.
    QTest::newRow("two float keys, each by its own column")
        << QStringList{"a,0,-0", "b,-0,0", "b,1,0"} << QStringList{"g", "h", "lab"}
        << QStringList{"+0,-0", "+0,-0", "1,-0"};
    QTest::newRow("the label key last") << QStringList{"b,-0,1", "a,0,1"} << QStringList{"g", "lab"}
                                        << QStringList{"-0", "-0"};
}

void TestCoreStepsTransform::group_by_names_zeros_by_the_first_of_their_column()
{
    QFETCH(QStringList, rows);
    QFETCH(QStringList, by);
    QFETCH(QStringList, groups);
    Rows data;
    for (const QString& r : rows) {
        // split() keeps empty parts, so ",-0,1" still gives three fields and the first one is
        // blank. The loop below reads all three, so a row text needs both of its commas.
        const QStringList f = r.split(',');
        std::vector<CellValue> row{f[0].isEmpty() ? CellValue() : CellValue(f[0])};
        for (int i = 1; i < 3; ++i)
            row.push_back(f[i].isEmpty() ? CellValue() : CellValue(f[i].toDouble()));
        row.push_back(CellValue(int64_t(data.size())));
        data.push_back(row);
    }
    const DataFramePtr df = DataFrame::from_rows({"lab", "g", "h", "v"}, {"object", "float64", "float64", "int64"}, data);
    const DataFramePtr out = StepExecutor::apply(df, group_by(by, {{"v", {"count"}}})).df;
    QStringList got;
    for (int64_t r = 0; r < out->row_count(); ++r) {
        QStringList keys;
        for (const QString& k : by) {
            // The label is a text, and std::get<double> below would throw on it.
            if (k == "lab")
                continue;
            const double x = std::get<double>(out->value(r, out->column_index(k)));
            // The same test as above with other names: a zero shows its sign, and other numbers
            // print in short form, so 2.0 gives "2".
            keys << (x == 0 ? (std::signbit(x) ? "-0" : "+0") : QString::number(x));
        }
        got << keys.join(',');
    }
    QCOMPARE(got, groups);
}

void TestCoreStepsTransform::group_by_refusals_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QStringList>("codes");
    QTest::addColumn<QString>("message");
    QTest::newRow("no key") << QStringList{} << "x" << QStringList{"sum"}
                            << "Please select one or more columns to group by.";
    // An empty column name tells the test to leave the dictionary empty, so this row checks a
    // grouping with a key and nothing to summarise.
    QTest::newRow("nothing to summarise") << QStringList{"grp"} << "" << QStringList{}
                                          << "Please select one or more columns to summarize (aggregate).";
    // "sum" is valid and stands first, so the row also shows that codes after the first are
    // checked. The rows for dates and categories are built in the same way.
    QTest::newRow("unknown code") << QStringList{"grp"} << "x" << QStringList{"sum", "mode"}
                                  << "Unknown aggregation 'mode'";
    QTest::newRow("text column") << QStringList{"k"} << "grp" << QStringList{"sum"} << "is not numeric";
    QTest::newRow("mean of dates") << QStringList{"k"} << "day" << QStringList{"min", "mean"}
                                   << "cannot be summarized with 'mean'";
    QTest::newRow("min of categories") << QStringList{"k"} << "cat" << QStringList{"count", "min"}
                                       << "cannot be summarized with 'min'";
    QTest::newRow("missing key") << QStringList{"nope"} << "x" << QStringList{"sum"} << "Column 'nope' not found";
    QTest::newRow("missing value column") << QStringList{"grp"} << "nope" << QStringList{"sum"}
                                          << "Column 'nope' not found";
    // Group "a" of "huge" holds the largest int64 and more.
    QTest::newRow("integer sum beyond 64 bits")
        << QStringList{"grp"} << "huge" << QStringList{"mean", "sum"}
        << "The sum or product of a group of column(s) 'huge' is too large for a 64-bit whole number";
    // The product for group "a" multiplies the largest int64 by 3, 2 and 1. Groups "b" and "c"
    // hold only ones, so a single group that is too large is enough for a refusal.
    QTest::newRow("integer product beyond 64 bits")
        << QStringList{"grp"} << "huge" << QStringList{"prod"}
        << "The sum or product of a group of column(s) 'huge' is too large for a 64-bit whole number";
}

void TestCoreStepsTransform::group_by_refusals()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, column);
    QFETCH(QStringList, codes);
    QFETCH(QString, message);
    TextListDict aggs;
    // Inserting under an empty name would ask for a column that does not exist and bring out a
    // different message.
    if (!column.isEmpty())
        aggs.insert(column, codes);
    const QString error = error_of(make(group_fixture()), group_by(keys, aggs));
    QVERIFY2(error.contains(message), qPrintable(error));

    // A result name that a key already has.
    const Fixture f{{"x_sum", "x"}, {"int64", "float64"}, {{int64_t(1), 2.0}}};
    // The key is called x_sum, and the sum of "x" would get that same name. Like the check after
    // the splits, this does not depend on the row's data and repeats for each row.
    QVERIFY(error_of(make(f), group_by({"x_sum"}, {{"x", {"sum"}}})).contains("two columns named 'x_sum'"));
}

void TestCoreStepsTransform::steps_run_as_frame_steps()
{
    // This asks only how the executor classes the five step types tested here and runs none of
    // them. A new step type covered by this test class belongs in the list too.
    for (StepType k : {StepType::CHANGE_COLUMN_TYPE, StepType::SPLIT_COLUMN, StepType::ONE_HOT,
                       StepType::CATEGORICAL_MAP, StepType::GROUP_BY})
        QVERIFY(StepExecutor::is_frame_step(k));
}

// Starts the tests with a QCoreApplication, so no display is needed. The .moc file has to be
// included after the class, because a class with Q_OBJECT that is declared in a .cpp file gets its
// meta-object code from there.
QTEST_GUILESS_MAIN(TestCoreStepsTransform)
#include "test_core_steps_transform.moc"
