/*
 * Runs HANDLE_MISSING and JOIN steps through StepExecutor::apply and checks the resulting frames,
 * messages and errors. For the cases listed in missing_cases and join_cases, pandas supplies the
 * expected frame: initTestCase writes the CSV files, runs the pandas snippets up front and stores
 * the results under the case's tag, and the tests later look them up by that tag. When pandas is
 * not available those tests are skipped. The others compare with values written out by hand, on
 * small frames built in memory, and run in either case.
 */
#include "PandasOracle.h"

#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"
#include "lumivorexcore/worksheet/steps/HandleMissingStep.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <limits>

using namespace lumivorexcore;

// These have to stand at global scope, outside any namespace, and ahead of the first addColumn or
// QFETCH with the type. They let StepPtr and StepValue be used as columns in the test tables
// below.
Q_DECLARE_METATYPE(lumivorexcore::StepPtr)
Q_DECLARE_METATYPE(lumivorexcore::StepValue)

namespace {

// Gaps at the start, inside and at the end; integer columns with missing
// values; text with missing values.
const char* MISSING_CSV = "id,a,b,s,i\n"
                          "1,1.5,,x,10\n"
                          "2,,2,,\n"
                          "3,3.0,4,y,7\n"
                          "4,,,z,\n"
                          "5,10.0,8,,1\n"
                          "6,,10,w,\n"
                          "7,2.0,,v,4\n";

// Keys with duplicates on both sides and a missing key on both sides; a
// shared non-key column ("name"); an integer key with a float partner.
const char* LEFT_CSV = "k,x,name\n"
                       "b,1,Ann\n"
                       "a,2,Bob\n"
                       ",3,Cy\n"
                       "b,4,Dee\n"
                       "c,5,Eve\n";
// Key b occurs twice on each side and gives 2 x 2 = 4 rows, a gives one, and the missing keys pair
// with each other as in pandas. The left join has 7 rows, with c unmatched, and the outer join
// adds d and e for 9. Column f holds 1.0 to 5.0 in mixed order and one gap, so every x from 1 to 5
// has exactly one partner.
const char* RIGHT_CSV = "k,y,name,kk,f\n"
                        "a,10,r1,1,1.0\n"
                        "d,20,r2,2,\n"
                        "b,30,r3,3,3.0\n"
                        ",40,r4,4,4.0\n"
                        "b,50,r5,5,5.0\n"
                        "e,60,r6,6,2.0\n";

// The custom value is handed over as the text a user would type, for example "0" or " 2.5e1 ", and
// the step converts it for each column. Left out, it is a null value, which is not the same as an
// empty text.
StepPtr missing_step(const QString& technique, const QStringList& cols, const StepValue& custom = {})
{
    return std::make_shared<Step>(StepType::HANDLE_MISSING,
                                  StepParams{{StepParam::HANDLE_MISSING_TECHNIQUE, technique},
                                             {StepParam::COLUMN_LIST, cols},
                                             {StepParam::HANDLE_MISSING_CUSTOM_VALUE, custom}});
}

// The right side is always named "right", and join_matches_pandas looks for that name in the
// message. Empty key names are meant for the cross join, which has no keys.
StepPtr join_step(const ConnConfPtr& right, const QString& technique, const QString& lk, const QString& rk,
                  const QString& suffix = "_right", bool summary = false)
{
    return std::make_shared<Step>(StepType::JOIN, StepParams{{StepParam::CONN_CONF, right},
                                                             {StepParam::RIGHT_WS_UUID, "r-uuid"},
                                                             {StepParam::RIGHT_WS_NAME, "right"},
                                                             {StepParam::LEFT_KEY_COLUMN_NAME, lk},
                                                             {StepParam::RIGHT_KEY_COLUMN_NAME, rk},
                                                             {StepParam::JOIN_TECHNIQUE, technique},
                                                             {StepParam::JOIN_SUFFIX_FOR_OVERLAP, suffix},
                                                             {StepParam::JOIN_SUMMARY_COLUMN, summary}});
}

// A missing-value step checked against pandas on MISSING_CSV (argv[1]) or
// on the long series (argv[2]).
struct MissingCase {
    // Serves as the row name and as the key of the pandas result. It has to be unique within its
    // list, because a JSON object holds one value per key.
    const char* tag;
    const char* technique;
    // An empty list means every column of the frame, not none.
    QStringList cols;
    StepValue custom;
    // Selects the input file twice: in initTestCase for the pandas snippet and in
    // missing_matches_pandas for the step. Both have to read the same file, or two different
    // inputs would be compared.
    bool long_series;
    const char* pandas; // changes `df`
};

// The list is built on the first call and then kept, so the index stored in a test row refers to
// the same case when the test function fetches it.
const std::vector<MissingCase>& missing_cases()
{
    // Each snippet starts with the CSV already loaded as df and has to leave its result in df. In
    // the snippets for average, text columns are left out first, as the step is expected to do. In
    // the last case the first five rows of b are missing, 2, 4, missing, 8: just the three values
    // a quadratic needs. They lie on 2 * row, so row 3 becomes 6, while row 0 stays missing
    // because nothing lies before it.
    static const std::vector<MissingCase> cases = {
        {"delete: rows missing in one column", "delete", {"a"}, {}, false, "df = df.dropna(subset=['a'])"},
        {"delete: two columns", "delete", {"a", "s"}, {}, false, "df = df.dropna(subset=['a', 's'])"},
        {"delete: empty list means every column", "delete", {}, {}, false, "df = df.dropna()"},
        {"delete: column without gaps keeps every row", "delete", {"id"}, {}, false, "df = df.dropna(subset=['id'])"},
        {"average: text column left unchanged", "average", {"a", "b", "s"}, {}, false,
         "cols = ['a', 'b', 's']\n" "num = [c for c in cols if pd.api.types.is_numeric_dtype(df[c])]\n"
         "df[num] = df[num].fillna(df[num].mean())"},
        {"average: every column", "average", {}, {}, false,
         "cols = list(df.columns)\n" "num = [c for c in cols if pd.api.types.is_numeric_dtype(df[c])]\n"
         "df[num] = df[num].fillna(df[num].mean())"},
        {"minimum: float and integer columns", "minimum", {"a", "i"}, {}, false,
         "df[['a', 'i']] = df[['a', 'i']].fillna(df[['a', 'i']].min())"},
        {"maximum: integer column", "maximum", {"b"}, {}, false, "df['b'] = df['b'].fillna(df['b'].max())"},
        {"custom: 0 into float and integer columns", "custom", {"a", "i"}, QString("0"), false,
         "df['a'] = df['a'].fillna(0.0)\ndf['i'] = df['i'].fillna(0)"},
        {"custom: text into a text column", "custom", {"s"}, QString("n/a"), false, "df['s'] = df['s'].fillna('n/a')"},
        {"custom: empty text into a text column", "custom", {"s"}, QString(""), false, "df['s'] = df['s'].fillna('')"},
        {"custom: 7 into every column keeps text as text", "custom", {}, QString("7"), false,
         "for c in df.columns:\n    df[c] = df[c].fillna('7' if df[c].dtype == object else 7)"},
        {"custom: 2.5e1 into a float column", "custom", {"a"}, QString(" 2.5e1 "), false,
         "df['a'] = df['a'].fillna(25.0)"},
        {"custom: 2.5 widens an integer column to float64", "custom", {"i", "b"}, QString("2.5"), false,
         "df[['i', 'b']] = df[['i', 'b']].fillna(2.5)"},
        {"polynomial: quadratic spline, leading and trailing gaps stay", "polynomial", {"a", "b", "i", "s"}, {}, false,
         "cols = ['a', 'b', 'i', 's']\ndf[cols] = df[cols].interpolate(method='polynomial', order=2)"},
        {"polynomial: long series with runs of gaps", "polynomial", {"v"}, {}, true,
         "df['v'] = df['v'].interpolate(method='polynomial', order=2)"},
        {"polynomial: exactly three values", "polynomial", {"b"}, {}, false,
         "df = df.head(5)\ndf['b'] = df['b'].interpolate(method='polynomial', order=2)"},
    };
    return cases;
}

// A join checked against pandas' merge of LEFT_CSV and RIGHT_CSV.
struct JoinCase {
    const char* tag;
    const char* technique;
    // Both key names are empty for a cross join, and join_pandas then leaves them out of the call.
    const char* lk;
    const char* rk;
    // Goes only to the right-hand column of an overlapping pair; the left one keeps its name.
    const char* suffix;
    bool summary;
    // Cuts the left side to its header, so the join sees column names and types but no rows.
    bool empty_left;
    // Hands the right side over as a file path for the step to read, instead of as a frame already
    // in memory.
    bool right_from_file;
};

const std::vector<JoinCase>& join_cases()
{
    // Cases that pandas refuses are listed beside those it accepts. The table does not mark them:
    // the stored result tells, and join_matches_pandas then expects a UserError.
    static const std::vector<JoinCase> cases = {
        {"left on k, duplicate and missing keys", "left", "k", "k", "_right", false, false, false},
        {"left on k with summary, right read from its file", "left", "k", "k", "_right", true, false, true},
        {"inner on k: keys in order of first left appearance", "inner", "k", "k", "_right", true, false, false},
        {"outer on k: right-only keys last, key filled from right", "outer", "k", "k", "_right", true, false, false},
        {"cross: left-major, overlapping names suffixed", "cross", "", "", "_right", true, false, false},
        {"outer on keys of different names keeps both", "outer", "x", "kk", "_r", true, false, false},
        {"inner on integer key against float key with a gap", "inner", "x", "f", "_right", false, false, false},
        {"outer on integer key against float key", "outer", "x", "f", "_right", true, false, false},
        {"left with a blank suffix", "left", "k", "k", " ", false, false, false},
        {"left with no left rows keeps the right key", "left", "k", "k", "_right", false, true, false},
        {"suffix given but no overlap needs none", "inner", "name", "name", "", false, false, false},
        {"empty suffix with overlapping names is refused", "left", "x", "kk", "", false, false, false},
        {"text key against integer key is refused", "inner", "k", "kk", "_right", false, false, false},
    };
    return cases;
}

// Builds the merge call that matches a case. The left suffix is fixed at '' to mirror the step,
// and the indicator flag makes pandas add its _merge column when a summary is wanted.
QString join_pandas(const JoinCase& c)
{
    const QString left = c.empty_left ? "L.head(0)" : "L";
    const QString flags = QString("suffixes=('', %1), indicator=%2")
                              .arg(QString("'%1'").arg(c.suffix), c.summary ? "True" : "False");
    // pandas rejects key arguments together with how='cross', so this call has to be built without
    // left_on and right_on.
    if (QString(c.technique) == "cross")
        return QString("df = %1.merge(R, how='cross', %2)").arg(left, flags);
    return QString("df = %1.merge(R, how='%2', left_on='%3', right_on='%4', %5)")
        .arg(left, c.technique, c.lk, c.rk, flags);
}

// Passes only if the step throws a UserError whose text has every fragment in it. Exceptions of
// other types are not caught here and so fail the test. A failed check returns from this helper
// only, not from its caller, so the call belongs at the end of a test.
void expect_user_error(const DataFramePtr& df, const StepPtr& step, const QStringList& fragments)
{
    try {
        StepExecutor::apply(df, *step);
        QFAIL("the step did not fail");
    } catch (const UserError& e) {
        const QString msg = QString::fromUtf8(e.what());
        for (const QString& f : fragments)
            QVERIFY2(msg.contains(f), qPrintable(msg + " lacks " + f));
    }
}

} // namespace

// The data slots pass an index, a step or plain values, and the test slots do the work. Nothing is
// changed after initTestCase, so the tests can run singly or in any order.
class TestCoreStepsMissingJoin : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void missing_matches_pandas_data();
    void missing_matches_pandas();
    void messages_count_only_filled_values();
    void custom_value_takes_column_type_data();
    void custom_value_takes_column_type();
    void missing_errors_name_the_fault_data();
    void missing_errors_name_the_fault();
    void join_matches_pandas_data();
    void join_matches_pandas();
    void join_with_itself();
    void join_errors_data();
    void join_errors();

private:
    // A test macro such as QVERIFY contains a bare return and cannot be used in a function that
    // returns a value. An unreadable input therefore ends the whole program through qFatal, with
    // the reader's message.
    DataFramePtr read(const QString& path)
    {
        const ReadResult r = FileReader::read(path);
        if (!r.df)
            qFatal("cannot read %s: %s", qPrintable(path), qPrintable(r.op_result.msg));
        return r.df;
    }
    // write() gives the number of bytes written, or -1 on error, so comparing it with the size
    // catches both a failed and a partial write. The file is closed when f goes out of scope on
    // return, so a later reader finds the full text.
    QString write(const QString& name, const QByteArray& text)
    {
        const QString path = _dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // The directory and the CSV files in it are deleted together with the test object, so the
    // paths below are good for as long as the tests run.
    QTemporaryDir _dir;
    QString _missing_csv, _long_csv, _left_csv, _right_csv;
    // Stays false if pandas is not available; the stored results are then empty and must not be
    // read, so each test that uses them checks this flag first.
    bool _pandas = false;
    QJsonObject _missing_oracle;
    QJsonObject _join_oracle;
};

void TestCoreStepsMissingJoin::initTestCase()
{
    QVERIFY(_dir.isValid());
    // The files are written before pandas is asked for anything, since the snippets open them by
    // path.
    _missing_csv = write("missing.csv", MISSING_CSV);
    _left_csv = write("left.csv", LEFT_CSV);
    _right_csv = write("right.csv", RIGHT_CSV);
    // An uneven curve with single gaps, runs of gaps and gaps at both ends.
    QByteArray lng = "n,v\n";
    // Rows 0, 1 and 37 to 39 are gaps at the ends, rows 20 to 23 form a run of four, and the other
    // rows with r % 5 == 3 are single gaps. The rest follow a formula: for r = 4 it is 28 % 11 = 6
    // plus 0.25 * 16 = 4, so the line is "4,10". Writing 17 digits lets both readers get back the
    // same double.
    for (int r = 0; r < 40; ++r) {
        const bool gap = r < 2 || r > 36 || r % 5 == 3 || (r >= 20 && r <= 23);
        lng += QString("%1,%2\n").arg(r).arg(gap ? QString() : QString::number((r * 7 % 11) + 0.25 * r * r, 'g', 17)).toUtf8();
    }
    _long_csv = write("long.csv", lng);

    _pandas = oracle::available();
    if (!_pandas)
        return;
    // All snippets of a group go to pandas in one call, so it is not started again for each test
    // row.
    QList<QPair<QString, QString>> blocks;
    for (const MissingCase& c : missing_cases())
        blocks << qMakePair(QString(c.tag),
                            QString("df = pd.read_csv(sys.argv[%1])\n%2").arg(c.long_series ? 2 : 1).arg(c.pandas));
    // The order of the files fixes the numbers in the snippets: sys.argv[1] is the short file and
    // sys.argv[2] the long one.
    _missing_oracle = oracle::frames(blocks, {_missing_csv, _long_csv});
    // The list is reused. Without clearing it, the missing-value snippets would run a second time,
    // on the join files.
    blocks.clear();
    for (const JoinCase& c : join_cases())
        blocks << qMakePair(QString(c.tag), QString("L = pd.read_csv(sys.argv[1])\nR = pd.read_csv(sys.argv[2])\n") +
                                                join_pandas(c));
    // An extra entry for join_with_itself, under a key that no tag in join_cases may use.
    blocks << qMakePair(QString("self"), QString("L = pd.read_csv(sys.argv[1])\n"
                                                 "df = L.merge(L, how='outer', on='k', suffixes=('', '_2'))"));
    _join_oracle = oracle::frames(blocks, {_left_csv, _right_csv});
}

// --- HANDLE_MISSING ----------------------------------------------------------

void TestCoreStepsMissingJoin::missing_matches_pandas_data()
{
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < missing_cases().size(); ++i)
        QTest::newRow(missing_cases()[i].tag) << int(i);
}

void TestCoreStepsMissingJoin::missing_matches_pandas()
{
    QFETCH(int, index);
    if (!_pandas)
        QSKIP("pandas is not installed");
    const MissingCase& c = missing_cases()[std::size_t(index)];
    DataFramePtr df = read(c.long_series ? _long_csv : _missing_csv);
    // The one case that shortens its frame does so inside the snippet. The same cut is made here
    // by looking for that text, so rewording the snippet would leave the step with seven rows and
    // pandas with five.
    if (QString(c.pandas).contains("head(5)"))
        df = df->head(5);
    const QJsonObject theirs = _missing_oracle[c.tag].toObject();
    // An error from pandas means that the snippet is broken, so the test fails. In the join test
    // the same entry means that a refusal is expected.
    QVERIFY2(!theirs.contains("error"), qPrintable(theirs["error"].toString()));
    const StepOutcome out = StepExecutor::apply(df, *missing_step(c.technique, c.cols, c.custom));
    // Means and splines are sums of rounded numbers, and two implementations may add in a
    // different order; the small tolerance allows for that.
    oracle::compare(out.df, theirs, 1e-12);
    QVERIFY(!out.msg.isEmpty());
    // Columns the technique cannot fill are named in the message.
    if (QString(c.technique) == "average" || QString(c.technique) == "polynomial")
        QCOMPARE(out.msg.contains("not numeric"), c.cols.contains("s") || c.cols.isEmpty());
}

void TestCoreStepsMissingJoin::messages_count_only_filled_values()
{
    // Next to infinite values pandas fills nothing (the mean of inf and -inf
    // is NaN, so is a spline through inf); the message counts only the
    // values filled.
    const double inf = std::numeric_limits<double>::infinity();
    // A default-constructed CellValue is the missing value, which is_na recognises below.
    const CellValue na;
    // Both columns have their gap in row 1, so there are two gaps and only the one in w can be
    // filled. The mean of w is (1 + 3 + 4) / 3 = 8 / 3, whereas v holds inf and -inf, whose sum is
    // NaN.
    const DataFramePtr df = DataFrame::from_rows({"v", "w"}, {"float64", "float64"},
                                                 {{inf, 1.0}, {na, na}, {-inf, 3.0}, {1.0, 4.0}});
    const StepOutcome mean = StepExecutor::apply(df, *missing_step("average", {}));
    QVERIFY(is_na(mean.df->value(1, 0)));
    QCOMPARE(std::get<double>(mean.df->value(1, 1)), 8.0 / 3);
    QCOMPARE(mean.msg, QString("Filled 1 missing value(s) with the column average"));

    // Uses df a second time, so the first step must not have changed its input: with the gap in w
    // already filled, the count in this message would be wrong.
    const StepOutcome spline = StepExecutor::apply(df, *missing_step("polynomial", {}));
    QVERIFY(is_na(spline.df->value(1, 0)));
    QVERIFY(!is_na(spline.df->value(1, 1)));
    QCOMPARE(spline.msg, QString("Filled 1 missing value(s) by polynomial interpolation"));
}

void TestCoreStepsMissingJoin::custom_value_takes_column_type_data()
{
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<QString>("custom");
    // The texts show the type as well as the value: "1" in an integer column turns into "1.0" once
    // the column has been widened to float64.
    QTest::addColumn<QStringList>("expected"); // cell texts of [value, missing, value]
    QTest::addColumn<QString>("result_dtype");

    QTest::newRow("int8 takes a whole number") << "int8" << "-128" << QStringList{"1", "-128", "3"} << "int8";
    QTest::newRow("int64 takes 3.0 as 3") << "int64" << "3.0" << QStringList{"1", "3", "3"} << "int64";
    // 9007199254740993 is 2^53 + 1. If the text were read as a double first, the cell would show
    // 9007199254740992.
    QTest::newRow("int64 keeps every digit") << "int64" << "9007199254740993"
                                             << QStringList{"1", "9007199254740993", "3"} << "int64";
    // This is 2^64 - 1, the largest uint64 and about twice the largest int64, so it cannot pass
    // through a signed integer on its way into the column.
    QTest::newRow("uint64 above the int64 range") << "uint64" << "18446744073709551615"
                                                  << QStringList{"1", "18446744073709551615", "3"} << "uint64";
    // Beyond the column's type, it widens as a changed value widens it.
    QTest::newRow("int64 widens to float64 for 2.5") << "int64" << "2.5" << QStringList{"1.0", "2.5", "3.0"}
                                                     << "float64";
    // An int8 ends at 127, and int16 is the next type that holds 300.
    QTest::newRow("int8 widens to int16 for 300") << "int8" << "300" << QStringList{"1", "300", "3"} << "int16";
    // No unsigned type holds -1, and int32 would not cover the upper half of the uint32 range.
    // int64 covers both, even though the values in this frame are small.
    QTest::newRow("uint32 widens to int64 for -1") << "uint32" << "-1" << QStringList{"1", "-1", "3"} << "int64";
    QTest::newRow("int32 widens to float64 for 1e30") << "int32" << "1e30" << QStringList{"1.0", "1e+30", "3.0"}
                                                      << "float64";
    QTest::newRow("float32 takes a number") << "float32" << "0.5" << QStringList{"1.0", "0.5", "3.0"} << "float32";
    QTest::newRow("bool takes true in any case") << "bool" << "TRUE" << QStringList{"False", "True", "False"}
                                                 << "bool";
    QTest::newRow("datetime takes a date") << "datetime64[ns]" << "2024-02-29"
                                           << QStringList{"2020-01-01 00:00:00", "2024-02-29 00:00:00",
                                                          "2020-01-03 00:00:00"}
                                           << "datetime64[ns]";
    // The categories are those found in the column, a and b, so "b" is accepted. The error table
    // below uses "z", which is not among them.
    QTest::newRow("category takes one of its categories") << "category" << "b" << QStringList{"a", "b", "b"}
                                                          << "category";
    // Text columns take the value as typed. The blanks and leading zeros stay, while " 2.5e1 " for
    // a number column is trimmed and read as 25.
    QTest::newRow("object keeps the text unconverted") << "object" << " 007 " << QStringList{"a", " 007 ", "b"}
                                                       << "object";
}

namespace {

// Gives three rows of one column with the gap in the middle, in values that suit the dtype. Both
// the type test and the error test build their frames from it, so the expected lists above depend
// on these values.
std::vector<std::vector<CellValue>> typed_rows(const QString& dtype)
{
    auto rows = [](CellValue a, CellValue b) { return std::vector<std::vector<CellValue>>{{a}, {CellValue{}}, {b}}; };
    if (dtype.startsWith("int") || dtype.startsWith("uint"))
        return rows(int64_t(1), int64_t(3));
    if (dtype.startsWith("float"))
        return rows(1.0, 3.0);
    // Both known values are false, so a True in the result can only come from the filling.
    if (dtype == "bool")
        return rows(false, false);
    // The timestamps count microseconds since 1970. They lie 172800000000 apart, which is two
    // days: 2020-01-01 and 2020-01-03.
    if (dtype.startsWith("datetime"))
        return rows(duck::Timestamp{1577836800000000LL}, duck::Timestamp{1578009600000000LL});
    if (dtype == "category")
        return rows(QString("a"), QString("b"));
    // Every other dtype, such as object, gets text.
    return rows(QString("a"), QString("b"));
}

} // namespace

void TestCoreStepsMissingJoin::custom_value_takes_column_type()
{
    QFETCH(QString, dtype);
    QFETCH(QString, custom);
    QFETCH(QStringList, expected);
    QFETCH(QString, result_dtype);
    const DataFramePtr df = DataFrame::from_rows({"c"}, {dtype}, typed_rows(dtype));
    const StepOutcome out = StepExecutor::apply(df, *missing_step("custom", {"c"}, custom));
    // The dtype is checked before the cells, so a wrong widening is reported as such and not as a
    // difference in cell texts.
    QCOMPARE(out.df->dtype(0), result_dtype);
    QStringList got;
    for (int64_t r = 0; r < out.df->row_count(); ++r)
        got << out.df->cell_text(r, 0);
    QCOMPARE(got, expected);
}

void TestCoreStepsMissingJoin::missing_errors_name_the_fault_data()
{
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<QString>("technique");
    QTest::addColumn<QStringList>("cols");
    QTest::addColumn<StepValue>("custom");
    QTest::addColumn<QStringList>("fragments");

    // Most rows work on the one column that typed_rows fills. The quotes in "'c'" matter: a bare c
    // would be found in almost any message.
    const QStringList c{"c"};
    QTest::newRow("text into a float column") << "float64" << "custom" << c << StepValue("abc") << QStringList{"'c'", "abc"};
    QTest::newRow("text into an integer column") << "int64" << "custom" << c << StepValue("2.5x") << QStringList{"'c'", "2.5x"};
    QTest::newRow("empty text into an integer column") << "int64" << "custom" << c << StepValue("") << QStringList{"'c'"};
    QTest::newRow("no bool") << "bool" << "custom" << c << StepValue("maybe") << QStringList{"'c'", "maybe"};
    QTest::newRow("no date") << "datetime64[ns]" << "custom" << c << StepValue("someday") << QStringList{"'c'", "someday"};
    // The fragment stops at "categor" so that it fits both "category" and "categories".
    QTest::newRow("new category") << "category" << "custom" << c << StepValue("z") << QStringList{"'c'", "categor"};
    // A null value means that nothing was given, which is refused even for a text column. An empty
    // text is a value there and is used to fill the gap.
    QTest::newRow("no custom value at all") << "object" << "custom" << c << StepValue() << QStringList{"custom value"};
    QTest::newRow("every column, one fails") << "float64" << "custom" << QStringList{} << StepValue("x")
                                             << QStringList{"'c'"};
    // The frame from typed_rows has only two known values, 1 and 3, which is one too few for a
    // curve of order 2.
    QTest::newRow("polynomial needs three values") << "float64" << "polynomial" << c << StepValue()
                                                   << QStringList{"'c'", "3"};
    QTest::newRow("unknown column") << "float64" << "average" << QStringList{"nope"} << StepValue()
                                    << QStringList{"'nope'"};
    QTest::newRow("unknown technique") << "float64" << "median" << c << StepValue() << QStringList{"median"};
}

void TestCoreStepsMissingJoin::missing_errors_name_the_fault()
{
    QFETCH(QString, dtype);
    QFETCH(QString, technique);
    QFETCH(QStringList, cols);
    QFETCH(StepValue, custom);
    QFETCH(QStringList, fragments);
    const DataFramePtr df = DataFrame::from_rows({"c"}, {dtype}, typed_rows(dtype));
    expect_user_error(df, missing_step(technique, cols, custom), fragments);
}

// --- JOIN --------------------------------------------------------------------

void TestCoreStepsMissingJoin::join_matches_pandas_data()
{
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < join_cases().size(); ++i)
        QTest::newRow(join_cases()[i].tag) << int(i);
}

void TestCoreStepsMissingJoin::join_matches_pandas()
{
    QFETCH(int, index);
    if (!_pandas)
        QSKIP("pandas is not installed");
    const JoinCase& c = join_cases()[std::size_t(index)];
    DataFramePtr left = read(_left_csv);
    if (c.empty_left)
        left = left->head(0);
    // Both branches are converted to ConnConfPtr by hand, because shared pointers to two different
    // classes have no common type for the conditional operator.
    const ConnConfPtr right = c.right_from_file ? ConnConfPtr(std::make_shared<LocalFileConnConf>(_right_csv))
                                                : ConnConfPtr(std::make_shared<InMemoryConnConf>(read(_right_csv)));
    const StepPtr step = join_step(right, c.technique, c.lk, c.rk, c.suffix, c.summary);
    const QJsonObject theirs = _join_oracle[c.tag].toObject();
    // Whether a join is refused is decided by pandas and not by the table. Only the refusal is
    // compared, not the wording of the message.
    if (theirs.contains("error")) {
        // pandas refuses: so do we.
        QVERIFY_EXCEPTION_THROWN(StepExecutor::apply(left, *step), UserError);
        return;
    }
    const StepOutcome out = StepExecutor::apply(left, *step);
    oracle::compare(out.df, theirs);
    // The summary has to be the last column, in the same place and with the same type as the
    // indicator column in pandas.
    if (c.summary)
        QCOMPARE(out.df->dtype(out.df->column_count() - 1), QString("category"));
    QVERIFY(out.msg.contains("'right'"));
}

// The same frame object is the left and the right side, so a join that altered one input while
// reading the other would show here. The outer join on k gives 7 rows: 4 for b and one each for a,
// c and the missing key. The right-hand x and name get the suffix _2.
void TestCoreStepsMissingJoin::join_with_itself()
{
    if (!_pandas)
        QSKIP("pandas is not installed");
    // Both sides read one table.
    const DataFramePtr df = read(_left_csv);
    const StepOutcome out =
        StepExecutor::apply(df, *join_step(std::make_shared<InMemoryConnConf>(df), "outer", "k", "k", "_2"));
    oracle::compare(out.df, _join_oracle["self"].toObject());
}

void TestCoreStepsMissingJoin::join_errors_data()
{
    QTest::addColumn<StepPtr>("step");
    QTest::addColumn<QStringList>("fragments");

    // The right side has both x and x_right. The left frame in join_errors also has an x, so the
    // suffix "_right" would turn the right-hand x into a second x_right.
    const DataFramePtr right =
        DataFrame::from_rows({"k", "x_right", "x"}, {"object", "int64", "int64"}, {{QString("a"), int64_t(1), int64_t(2)}});
    const ConnConfPtr mem = std::make_shared<InMemoryConnConf>(right);
    QTest::newRow("suffix would make two columns of one name")
        << join_step(mem, "left", "k", "k", "_right") << QStringList{"x_right", "suffix"};
    // The right frame has no rows at all, so the clash with _merge has to be found from the column
    // names alone.
    QTest::newRow("summary column name taken")
        << join_step(std::make_shared<InMemoryConnConf>(DataFrame::from_rows({"k", "_merge"}, {"object", "int64"}, {})),
                     "inner", "k", "k", "_right", true)
        << QStringList{"_merge"};
    // For a key that does not exist, the message has to name both the column and the side it was
    // looked for on. This row and the next cover the two sides.
    QTest::newRow("left key missing") << join_step(mem, "left", "nope", "k") << QStringList{"'nope'", "left"};
    QTest::newRow("right key missing") << join_step(mem, "outer", "k", "nope") << QStringList{"'nope'", "right"};
    QTest::newRow("unknown technique") << join_step(mem, "sideways", "k", "k") << QStringList{"sideways"};
    QTest::newRow("right side without a frame")
        << join_step(std::make_shared<InMemoryConnConf>(), "left", "k", "k") << QStringList{"no data"};
    QTest::newRow("right side on a bucket")
        << join_step(std::make_shared<S3ConnConf>(), "left", "k", "k") << QStringList{"cloud node"};
    QTest::newRow("right file that is not there")
        << join_step(std::make_shared<LocalFileConnConf>("/nonexistent/right.csv"), "left", "k", "k")
        << QStringList{"right.csv"};
    // A null connection, tried with a cross join so that no key column can be the reason for the
    // error.
    QTest::newRow("no right side at all") << join_step(ConnConfPtr(), "cross", "", "") << QStringList{"right"};
}

void TestCoreStepsMissingJoin::join_errors()
{
    QFETCH(StepPtr, step);
    QFETCH(QStringList, fragments);
    // The columns k and x are chosen to fit the rows above: k is the valid key and x is the name
    // that overlaps. Changing them would change which error each row meets.
    const DataFramePtr left = DataFrame::from_rows({"k", "x"}, {"object", "int64"}, {{QString("a"), int64_t(1)}});
    expect_user_error(left, step, fragments);
}

// This main creates a QCoreApplication but needs no display, so the tests also run on a machine
// without a screen.
QTEST_GUILESS_MAIN(TestCoreStepsMissingJoin)
#include "test_core_steps_missing_join.moc"
