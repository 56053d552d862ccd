/*
 * Drives WorksheetManager from loading a frame through running steps to reading back view state,
 * column facts, the activity log and profiles, and compares many of the results with what pandas
 * and numpy compute for the same data. Small builders make the steps, and two static tables pair
 * each step case with the Python code that does the same. initTestCase writes the CSV files and
 * asks pandas for the answers of those tables at the start, keeping them as JSON objects looked up
 * by case tag or column name. The tests then load a file or an in-memory frame, run steps and
 * compare. Where pandas is not installed, the comparisons with it skip themselves and the rest
 * still runs.
 */
#include "CsvExport.h"
#include "PandasOracle.h"

#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/EngineMessage.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/DataProfile.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <functional>
#include <limits>
#include <thread>

using namespace lumivorexcore;

// QTest::addColumn and QFETCH carry their values in a QVariant, so StepPtr has to be a known
// metatype. The macro specialises a Qt template and therefore stands at global scope, before the
// unnamed namespace opens.
Q_DECLARE_METATYPE(lumivorexcore::StepPtr)

namespace {

// ids 1..7; text keys with a missing one; floats with ties and a missing
// value; names with case differences; a complete bool column; an integer
// column with missing values.
const char* FIXTURE = "id,grp,score,name,flag,qty\n"
                      "1,b,3.5,Ann,True,10\n"
                      "2,a,,bob,False,\n"
                      "3,b,1.25,,True,7\n"
                      "4,,3.5,Dan,False,7\n"
                      "5,a,-2.0,eve,False,3\n"
                      "6,b,3.5,Ann,True,\n"
                      "7,a,0.5,Zed,True,1\n";

// With with_asc false the asc argument is ignored and the step carries no direction list at all,
// which is another input than an empty list: the step then has to fall back on ascending order, as
// sort_values does by default.
StepPtr sort_step(const QStringList& cols, const std::vector<bool>& asc, bool with_asc = true)
{
    StepParams p{{StepParam::COLUMN_LIST, cols}};
    if (with_asc)
        p.set(StepParam::ASCENDING_LIST, asc);
    return std::make_shared<Step>(StepType::SORT, p);
}

// The columns are not checked here, so a test can also ask for one the frame lacks and look at the
// error that comes back.
StepPtr delete_step(const QStringList& cols)
{
    return std::make_shared<Step>(StepType::DELETE_COLUMNS, StepParams{{StepParam::COLUMN_LIST, cols}});
}

// An empty target name is passed on as it is; one of the pandas cases renames grp to '' and
// expects a column with an empty name.
StepPtr rename_step(const QString& from, const QString& to)
{
    return std::make_shared<Step>(StepType::RENAME_COLUMN,
                                  StepParams{{StepParam::FROM_COLUMN_NAME, from}, {StepParam::TO_COLUMN_NAME, to}});
}

// An empty StepValue has a meaning on both sides: as old_value it picks the missing cells, as
// new_value it makes the matched cells missing. With ("grp", StepValue(), "z") only row 4 of the
// fixture changes, the one without a group.
StepPtr update_step(const QString& col, const StepValue& old_value, const StepValue& new_value)
{
    return std::make_shared<Step>(StepType::UPDATE_VALUES, StepParams{{StepParam::COLUMN_NAME, col},
                                                                      {StepParam::OLD_VALUE, old_value},
                                                                      {StepParam::NEW_VALUE, new_value}});
}

// A name the frame already has replaces that column instead of adding one: formula_step("a",
// "col[a] + 1") reads the old a and stores the new one in its place, so a later formula sees the
// changed values.
StepPtr formula_step(const QString& name, const QString& formula)
{
    return std::make_shared<Step>(StepType::RUN_FORMULA, StepParams{{StepParam::NEW_COLUMN_NAME, name},
                                                                    {StepParam::FORMULA_EXPRESSION, formula}});
}

// Rows for which the expression is not true are dropped, and that includes rows where it compares
// a missing value: "col[score] > 1" on the fixture loses row 2, whose score is missing, just as
// pandas' boolean mask does.
StepPtr filter_step(const QString& filter)
{
    return std::make_shared<Step>(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, filter}});
}

// The type is given by the name a user picks, such as "Text" or "Date Time", not by a dtype name
// such as "object" or "int64".
StepPtr type_step(const QString& col, const QString& type)
{
    return std::make_shared<Step>(StepType::CHANGE_COLUMN_TYPE,
                                  StepParams{{StepParam::COLUMN_NAME, col}, {StepParam::COLUMN_TYPE, type}});
}

// The custom value is set only when one is given, so the techniques that work out their own value,
// such as "average", carry no such parameter. An empty text counts as not given and cannot be
// passed as a fill value through this helper.
StepPtr fill_step(const QString& technique, const QStringList& cols, const QString& value = {})
{
    StepParams p{{StepParam::HANDLE_MISSING_TECHNIQUE, technique}, {StepParam::COLUMN_LIST, cols}};
    if (!value.isEmpty())
        p.set(StepParam::HANDLE_MISSING_CUSTOM_VALUE, value);
    return std::make_shared<Step>(StepType::HANDLE_MISSING, p);
}

// A left join with a small frame of weights per group.
StepPtr join_weights_step()
{
    // The right-hand frame knows the groups a and b only. Row 4 of the fixture has no group, so
    // the left join keeps it with a missing weight, and a formula over w has to carry that missing
    // value on.
    const DataFramePtr right =
        DataFrame::from_rows({"grp", "w"}, {"object", "int64"}, {{QString("a"), int64_t(10)}, {QString("b"), int64_t(20)}});
    // The frame travels inside the step in an InMemoryConnConf, so the join reads no second file.
    // Both key names are grp, matching on='grp' in the pandas code, which leaves a single grp
    // column in the result.
    return std::make_shared<Step>(StepType::JOIN, StepParams{{StepParam::CONN_CONF, std::make_shared<InMemoryConnConf>(right)},
                                                             {StepParam::JOIN_TECHNIQUE, QStringLiteral("left")},
                                                             {StepParam::LEFT_KEY_COLUMN_NAME, QStringLiteral("grp")},
                                                             {StepParam::RIGHT_KEY_COLUMN_NAME, QStringLiteral("grp")}});
}

// A step run checked against pandas on the fixture.
struct OracleCase {
    // Serves both as the name of the test row and as the key under which the pandas answer is
    // looked up, so two cases must not share a tag.
    const char* tag;
    // A function rather than a finished list: the table is also read for its tags and Python code
    // alone, and then no step, and no right-hand frame of the join, gets built. Each call makes
    // new Step objects.
    std::function<StepList()> steps;
    const char* pandas; // code that changes `df`
};

// The table is built on the first call and stays unchanged, so the index that a data row stores
// still points to the same case when the test body looks it up. Code that reads sys.argv[2] marks
// a case for the file with many ties; steps_match_pandas searches for exactly that text to choose
// which file to load.
const std::vector<OracleCase>& oracle_cases()
{
    // Sorting by one key names kind='stable', because pandas' default sort need not keep the order
    // of equal keys. Worked through: the scores are 3.5, missing, 1.25, 3.5, -2.0, 3.5, 0.5, so
    // ascending gives the ids 5, 7, 3, 1, 4, 6, 2 and descending 1, 4, 6, 3, 7, 5, 2. In both
    // directions the tied rows 1, 4, 6 keep their file order and the missing score stays last.
    static const std::vector<OracleCase> cases = {
        {"sort score ascending, missing last", [] { return StepList{sort_step({"score"}, {true})}; },
         "df = df.sort_values(by=['score'], ascending=[True], na_position='last', kind='stable')"},
        {"sort score descending, missing last, ties stable", [] { return StepList{sort_step({"score"}, {false})}; },
         "df = df.sort_values(by=['score'], ascending=[False], na_position='last', kind='stable')"},
        {"sort grp ascending then score descending",
         [] { return StepList{sort_step({"grp", "score"}, {true, false})}; },
         "df = df.sort_values(by=['grp', 'score'], ascending=[True, False], na_position='last')"},
        {"sort text with case and a missing name", [] { return StepList{sort_step({"name"}, {true})}; },
         "df = df.sort_values(by=['name'], ascending=[True], na_position='last', kind='stable')"},
        {"sort integers with missing descending, id ascending",
         [] { return StepList{sort_step({"qty", "id"}, {false, true})}; },
         "df = df.sort_values(by=['qty', 'id'], ascending=[False, True], na_position='last')"},
        {"sort bool, text, integer keys", [] { return StepList{sort_step({"flag", "grp", "qty"}, {false, true, true})}; },
         "df = df.sort_values(by=['flag', 'grp', 'qty'], ascending=[False, True, True], na_position='last')"},
        {"sort without an ascending list", [] { return StepList{sort_step({"grp"}, {}, false)}; },
         "df = df.sort_values(by=['grp'], na_position='last', kind='stable')"},
        {"many ties keep their order ascending", [] { return StepList{sort_step({"k"}, {true})}; },
         "df = pd.read_csv(sys.argv[2])\n"
         "df = df.sort_values(by=['k'], ascending=[True], na_position='last', kind='stable')"},
        {"many ties keep their order descending, two keys",
         [] { return StepList{sort_step({"s", "k"}, {false, true})}; },
         "df = pd.read_csv(sys.argv[2])\n"
         "df = df.sort_values(by=['s', 'k'], ascending=[False, True], na_position='last')"},
        {"delete two columns", [] { return StepList{delete_step({"name", "flag"})}; },
         "df = df.drop(columns=['name', 'flag'])"},
        {"rename a column", [] { return StepList{rename_step("score", "points")}; },
         "df = df.rename(columns={'score': 'points'})"},
        {"rename to an empty name", [] { return StepList{rename_step("grp", "")}; },
         "df = df.rename(columns={'grp': ''})"},
        {"update float 3.5 to the integer 9", [] { return StepList{update_step("score", 3.5, 9)}; },
         "df.loc[df['score'] == 3.5, 'score'] = 9"},
        {"update text Ann to '007'", [] { return StepList{update_step("name", "Ann", "007")}; },
         "df.loc[df['name'] == 'Ann', 'name'] = '007'"},
        {"update missing key to z", [] { return StepList{update_step("grp", StepValue(), "z")}; },
         "df.loc[df['grp'].isna(), 'grp'] = 'z'"},
        {"update integer to 2^53+1 exactly",
         [] { return StepList{update_step("id", 2, StepValue(9007199254740993LL))}; },
         "df.loc[df['id'] == 2, 'id'] = 9007199254740993"},
        {"update integer to 2.5 makes float64", [] { return StepList{update_step("id", 3, 2.5)}; },
         "df.loc[df['id'] == 3, 'id'] = 2.5"},
        {"update missing float to text makes object", [] { return StepList{update_step("score", StepValue(), "n/a")}; },
         "df.loc[df['score'].isna(), 'score'] = 'n/a'"},
        {"update bool True to False", [] { return StepList{update_step("flag", true, false)}; },
         "df.loc[df['flag'] == True, 'flag'] = False"},
        {"update float to missing", [] { return StepList{update_step("score", 3.5, StepValue())}; },
         "df.loc[df['score'] == 3.5, 'score'] = None"},
        {"update integer matched by a float", [] { return StepList{update_step("id", 4.0, 40)}; },
         "df.loc[df['id'] == 4.0, 'id'] = 40"},
        {"update that matches nothing", [] { return StepList{update_step("name", "nobody", "x")}; },
         "df.loc[df['name'] == 'nobody', 'name'] = 'x'"},
        {"sort, rename, update, delete in one list",
         [] {
             // The order matters: the update addresses the column as "who", a name that exists
             // only once the rename before it has run. Both sort keys descend, so the tied scores
             // of rows 1, 4 and 6 come out as 6, 4, 1.
             return StepList{sort_step({"score", "id"}, {false, false}), rename_step("name", "who"),
                             update_step("who", "Ann", "Anna"), delete_step({"qty"})};
         },
         "df = df.sort_values(by=['score', 'id'], ascending=[False, False], na_position='last')\n"
         "df = df.rename(columns={'name': 'who'})\n"
         "df.loc[df['who'] == 'Ann', 'who'] = 'Anna'\n"
         "df = df.drop(columns=['qty'])"},
        // Column steps store their new columns over the frame before: that
        // frame may come from a row step, and row steps may follow.
        {"column steps after a sort",
         [] {
             // The column s2 is computed on the sorted frame and then renamed, so the rename works
             // on a column that no loaded table holds. A value placed beside the wrong row after
             // the sort would show in the comparison.
             return StepList{sort_step({"score", "id"}, {false, true}), formula_step("s2", "col[score] * 2"),
                             rename_step("s2", "double"), update_step("name", "Ann", "Anna")};
         },
         "df = df.sort_values(by=['score', 'id'], ascending=[False, True], na_position='last')\n"
         "df['s2'] = df['score'] * 2\n"
         "df = df.rename(columns={'s2': 'double'})\n"
         "df.loc[df['name'] == 'Ann', 'name'] = 'Anna'"},
        {"column steps after a filter",
         [] { return StepList{filter_step("col[score] > 1"), formula_step("q2", "col[id] * 10"), delete_step({"flag"})}; },
         "df = df[df['score'] > 1]\n"
         "df['q2'] = df['id'] * 10\n"
         "df = df.drop(columns=['flag'])"},
        {"column steps after a join",
         [] { return StepList{join_weights_step(), formula_step("wx", "col[w] * 2 + col[id]"), delete_step({"name"})}; },
         "df = df.merge(pd.DataFrame({'grp': ['a', 'b'], 'w': [10, 20]}), on='grp', how='left')\n"
         "df['wx'] = df['w'] * 2 + df['id']\n"
         "df = df.drop(columns=['name'])"},
        {"row steps after column steps",
         [] {
             // The second formula replaces id while the filter and the sort read the results of
             // both formulas. Doubled scores above 1 are left for the ids 101, 103, 104 and 106
             // (row 7 gives exactly 1.0 and goes). Sorted by s2 and then by falling id, the order
             // is 103 with 2.5, then 106, 104, 101 with 7.0.
             return StepList{formula_step("s2", "col[score] * 2"), formula_step("id", "col[id] + 100"),
                             filter_step("col[s2] > 1"), sort_step({"s2", "id"}, {true, false})};
         },
         "df['s2'] = df['score'] * 2\n"
         "df['id'] = df['id'] + 100\n"
         "df = df[df['s2'] > 1]\n"
         "df = df.sort_values(by=['s2', 'id'], ascending=[True, False], na_position='last')"},
    };
    return cases;
}

// Value changes on columns of other types, checked against pandas.
struct TypedUpdateCase {
    const char* tag;
    // The dtype that DataFrame::from_rows gives the column. It has to agree with the dtype written
    // into pandas_series, otherwise the two sides start from different columns.
    const char* dtype;
    // The cells from top to bottom, one row each; an empty CellValue is a missing cell.
    std::vector<CellValue> values;
    const char* pandas_series; // the same column in pandas
    // The cell value to look for, as the step receives it; an empty StepValue asks for the missing
    // cells.
    StepValue old_value;
    StepValue new_value;
    // Python source text for the same old value, pasted into the code as it stands, so a text
    // needs its own quotes: "'x'" is a text while "1" is a number. "None" makes the code pick the
    // missing cells.
    const char* pandas_old;
    const char* pandas_new;
};

// Counts microseconds, so a part of a second is added as a plain number: ts(2021, 1, 1) + 500000
// is half a second past midnight, the same moment as '2021-01-01 00:00:00.5' on the pandas side.
int64_t ts(int y, int m, int d) { return timestamp_micros(y, m, d); }

// The expected dtype is whatever the installed pandas produces when its code runs; the tag only
// puts it into words. A case that pandas refuses is expected to be refused here as well.
const std::vector<TypedUpdateCase>& typed_cases()
{
    // The new values sit at the edges of the types. An int8 ends at 127, so 300 needs a wider one;
    // a uint8 taking -1 needs a signed type that still holds 255; no integer type of 64 bits holds
    // both -1 and the whole uint64 range. 0.1 changes when stored as float32 while 2.0 does not.
    // 1152921504606846977 is 2^60 + 1, which a double cannot hold, so passing through one would
    // lose the last digits.
    static const std::vector<TypedUpdateCase> cases = {
        {"int8 takes 300 as int16", "int8", {int64_t(1), int64_t(2), int64_t(1)}, "pd.Series([1, 2, 1], dtype='int8')",
         1, 300, "1", "300"},
        {"uint8 takes -1 as int16", "uint8", {int64_t(1), int64_t(2), int64_t(1)},
         "pd.Series([1, 2, 1], dtype='uint8')", 1, -1, "1", "-1"},
        {"uint8 takes 300 as uint16", "uint8", {int64_t(1), int64_t(2), int64_t(1)},
         "pd.Series([1, 2, 1], dtype='uint8')", 1, 300, "1", "300"},
        {"int32 takes 2^40 as int64", "int32", {int64_t(1), int64_t(2), int64_t(1)},
         "pd.Series([1, 2, 1], dtype='int32')", 1, StepValue(1099511627776LL), "1", "1099511627776"},
        {"uint64 takes -1 as float64", "uint64", {int64_t(1), int64_t(2), int64_t(1)},
         "pd.Series([1, 2, 1], dtype='uint64')", 1, -1, "1", "-1"},
        {"int64 keeps a whole float", "int64", {int64_t(1), int64_t(2), int64_t(1)},
         "pd.Series([1, 2, 1], dtype='int64')", 1, 3.0, "1", "3.0"},
        {"int64 takes text as object", "int64", {int64_t(1), int64_t(2), int64_t(1)},
         "pd.Series([1, 2, 1], dtype='int64')", 1, "abc", "1", "'abc'"},
        {"float32 takes 0.1 as float64", "float32", {1.0, 2.5, 1.0}, "pd.Series([1.0, 2.5, 1.0], dtype='float32')",
         1.0, 0.1, "1.0", "0.1"},
        {"float32 keeps 2.0", "float32", {1.0, 2.5, 1.0}, "pd.Series([1.0, 2.5, 1.0], dtype='float32')", 1.0, 2.0,
         "1.0", "2.0"},
        {"bool takes 5 as object", "bool", {true, false, true}, "pd.Series([True, False, True])", true, 5, "True",
         "5"},
        {"datetime takes a date text", "datetime64[ns]",
         {duck::Timestamp{ts(2020, 1, 1)}, duck::Timestamp{ts(2021, 1, 1)}},
         "pd.Series(pd.to_datetime(['2020-01-01', '2021-01-01']))", "2020-01-01", "2022-02-02 10:30:00",
         "'2020-01-01'", "'2022-02-02 10:30:00'"},
        {"datetime takes a timestamp", "datetime64[ns]",
         {duck::Timestamp{ts(2020, 1, 1)}, duck::Timestamp{ts(2021, 1, 1) + 500000}},
         "pd.Series(pd.to_datetime(['2020-01-01', '2021-01-01 00:00:00.5']))", StepTimestamp{ts(2020, 1, 1)},
         StepTimestamp{ts(1999, 12, 31)}, "pd.Timestamp('2020-01-01')", "pd.Timestamp('1999-12-31')"},
        {"datetime takes other text as object", "datetime64[ns]",
         {duck::Timestamp{ts(2020, 1, 1)}, duck::Timestamp{ts(2021, 1, 1) + 500000}},
         "pd.Series(pd.to_datetime(['2020-01-01', '2021-01-01 00:00:00.5']))", StepTimestamp{ts(2020, 1, 1)}, "abc",
         "pd.Timestamp('2020-01-01')", "'abc'"},
        {"category takes one of its values", "category", {QString("x"), QString("y"), QString("x")},
         "pd.Series(['x', 'y', 'x'], dtype='category')", "x", "y", "'x'", "'y'"},
        {"category refuses a new value", "category", {QString("x"), QString("y"), QString("x")},
         "pd.Series(['x', 'y', 'x'], dtype='category')", "x", "z", "'x'", "'z'"},
        {"text keeps every digit of a big integer", "object", {QString("x"), QString("y")},
         "pd.Series(['x', 'y'])", "x", StepValue(1152921504606846977LL), "'x'", "1152921504606846977"},
        {"text with missing values matched by none", "object", {QString("x"), std::monostate{}},
         "pd.Series(['x', None])", StepValue(), "007", "None", "'007'"},
    };
    return cases;
}

// Builds the pandas code for one typed case. pandas finds no cell equal to None, so a missing old
// value needs isna() in place of the comparison; the choice is left to a Python conditional.
QString loaded_frame_code(const TypedUpdateCase& c)
{
    // The three texts go in with a single arg() call, which fills the places in one pass and %2 in
    // both spots. For the first case the mask line becomes "_m = df['a'].isna() if 1 is None else
    // (df['a'] == 1)", so the comparison is the branch taken.
    return QString("df = pd.DataFrame({'a': %1})\n"
                   "_m = df['a'].isna() if %2 is None else (df['a'] == %2)\n"
                   "df.loc[_m, 'a'] = %3")
        .arg(c.pandas_series, c.pandas_old, c.pandas_new);
}

// Left at their defaults, method and n ask for no sampling and the whole file is read. The same
// configuration serves for reading CSV files and for writing and reopening a saved worksheet.
std::shared_ptr<LocalFileConnConf> csv_conf(const QString& path, const QString& method = {},
                                            std::optional<int64_t> n = std::nullopt)
{
    return std::make_shared<LocalFileConnConf>(path, method, n);
}

// Reads a column through cell_text, so values compare as the text they are shown as, such as "7"
// for the integer 7. The column has to exist in df, as the index is used just as it was found.
QStringList column_texts(const DataFramePtr& df, const QString& col)
{
    QStringList out;
    const int c = df->column_index(col);
    for (int64_t r = 0; r < df->row_count(); ++r)
        out << df->cell_text(r, c);
    return out;
}

} // namespace

// Qt Test runs the private slots in the order declared, with initTestCase ahead of the others. A
// slot ending in _data fills the table for the slot named without that ending, which then runs
// once per row and fetches the columns by name. Data members are shared by the tests and are
// filled in initTestCase only.
class TestCoreWorksheet : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void load_local_file_with_sampling_data();
    void load_local_file_with_sampling();
    void load_failures_data();
    void load_failures();
    void load_in_memory_frame();

    void steps_match_pandas_data();
    void steps_match_pandas();
    void typed_updates_match_pandas_data();
    void typed_updates_match_pandas();
    void failed_step_keeps_last_good_frame();
    void reset_steps_start_from_the_loaded_frame();
    void long_chain_matches_frames_stored_whole();
    void undo_and_redo_past_a_compaction();
    void column_steps_line_up_over_many_row_groups();
    void other_step_kinds_are_refused_data();
    void other_step_kinds_are_refused();
    void step_errors_name_the_fault_data();
    void step_errors_name_the_fault();
    void engine_errors_read_in_the_users_words_data();
    void engine_errors_read_in_the_users_words();
    void engine_message_wording_data();
    void engine_message_wording();
    void percent_codes_in_values_stay_as_written();
    void readers_see_consistent_state_during_runs();

    void refresh_col_view_stat_carries_state_by_name();

    void col_stats_match_numpy_and_pandas_data();
    void col_stats_match_numpy_and_pandas();
    void col_stats_of_other_columns_are_null();
    void unique_values_in_order_of_appearance();

    void code_friendly_name_data();
    void code_friendly_name();
    void activity_text_plain_and_markdown();

    void profile_figures_match_pandas();
    void profile_page_is_self_contained_and_escaped();
    void profile_of_huge_integers_and_infinite_values();
    void profile_figures_show_only_the_digits_they_have();
    void profile_ids_data();
    void profile_ids();

private:
    // Holds every file the tests write and removes them when the test object goes. Names inside
    // are shared between tests, so a new test needs a file name of its own.
    QTemporaryDir _dir;
    // Path of the seven-row fixture; most tests that load a file use it. The tests do not change
    // the file, so they do not depend on each other's order.
    QString _csv;
    // Path of the 20000-row file with few distinct keys, which the pandas cases know as
    // sys.argv[2].
    QString _ties_csv;
    // Found out once at the start. While it is false the three oracle objects are empty, so a test
    // that reads one of them has to check this first and skip.
    bool _pandas = false;
    // One entry per tag of oracle_cases(), holding either the frame pandas arrived at or an
    // "error" text.
    QJsonObject _step_oracle;
    // As above, for typed_cases(). Here an "error" entry is a valid answer: it says that pandas
    // refused the value.
    QJsonObject _typed_oracle;
    // One entry per column of the statistics file: "hist", "edges" and "stats", and "exact_std"
    // for columns pandas read as integers. Edges and figures are texts made by repr, so no digit
    // is lost on the way through JSON.
    QJsonObject _stats_oracle;
    // Set only when pandas is installed, as the file is written just for the comparison with it.
    QString _stats_csv;
};

// Writes the shared files and then collects the answers of pandas for whole tables together, so
// that the single test rows need not start Python. A failed check in here keeps Qt Test from
// running the test functions at all.
void TestCoreWorksheet::initTestCase()
{
    QVERIFY(_dir.isValid());
    _csv = _dir.filePath("fixture.csv");
    QFile f(_csv);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(FIXTURE);
    // Closing writes out what is still buffered; without it pandas and the loader could read a
    // file that is short of its last lines.
    f.close();
    // Many equal keys: an unstable sort shows in the row numbers.
    _ties_csv = _dir.filePath("ties.csv");
    QFile t(_ties_csv);
    QVERIFY(t.open(QIODevice::WriteOnly));
    t.write("n,k,s\n");
    // k takes five values and is blank in every 11th row, s takes three and is blank in every
    // 13th. Row 2 reads "2,4,v2" (14 % 5 = 4), row 13 reads "13,1,", and row 0 has neither key.
    // Thousands of rows share one key, while n numbers them, so any change in the order of equal
    // rows is seen in n.
    for (int i = 0; i < 20000; ++i)
        t.write(QString("%1,%2,%3\n")
                    .arg(i)
                    .arg(i % 11 == 0 ? QString() : QString::number(i * 7 % 5))
                    .arg(i % 13 == 0 ? QString() : QString("v%1").arg(i % 3))
                    .toUtf8());
    t.close();
    _pandas = oracle::available();
    // Missing pandas is no failure: the files needed by the other tests are written by now, and
    // the statistics file below is not needed without it.
    if (!_pandas)
        return;
    QList<QPair<QString, QString>> blocks;
    // Every block begins with the fixture. The cases about ties read their own file over it in
    // their first line, so the common start does them no harm.
    for (const auto& c : oracle_cases())
        blocks << qMakePair(QString(c.tag), QString("df = pd.read_csv(sys.argv[1])\n") + c.pandas);
    // The order of the two paths is fixed by the Python code: the fixture is sys.argv[1] and the
    // file with ties sys.argv[2].
    _step_oracle = oracle::frames(blocks, {_csv, _ties_csv});
    // The list is used again for the typed cases, whose code builds its own series and reads no
    // file.
    blocks.clear();
    for (const auto& c : typed_cases())
        blocks << qMakePair(QString(c.tag), loaded_frame_code(c));
    _typed_oracle = oracle::frames(blocks);

    // Column statistics: numpy.histogram(bins=10) and describe() of the
    // values present, and the exact spread of integers.
    const DataFramePtr stats_df = DataFrame::from_rows(
        {"ints", "floats", "single", "two", "big", "negatives"},
        {"int64", "float64", "int64", "int64", "int64", "float64"},
        {{int64_t(5), 0.5, int64_t(4), int64_t(0), int64_t(1152921504606846976), -3.0},
         {int64_t(1), -1.25, int64_t(4), int64_t(1), int64_t(1152921504606846981), -1e-3},
         {int64_t(9), 3.75, std::monostate{}, int64_t(1), int64_t(1152921504606847976), -7.5},
         {int64_t(9), std::monostate{}, int64_t(4), int64_t(0), int64_t(1152921504606846976), -2.0},
         {int64_t(3), 2.0, int64_t(4), int64_t(1), int64_t(1152921504606849976), -0.25},
         {std::monostate{}, 2.0, int64_t(4), int64_t(1), int64_t(1152921504606846977), -3.0},
         {int64_t(7), 8.5, int64_t(4), int64_t(0), int64_t(1152921504606846978), -0.1},
         {int64_t(1), -0.1, int64_t(4), int64_t(1), int64_t(1152921504606846979), -9.0},
         {int64_t(10), 1e-3, int64_t(4), int64_t(1), int64_t(1152921504606846976), -0.5},
         {int64_t(2), 4.4, int64_t(4), int64_t(1), int64_t(1152921504606846980), -4.0}});
    _stats_csv = _dir.filePath("stats.csv");
    // Both sides read the very same text file afterwards, so a difference in the figures cannot
    // come from different input.
    QVERIFY(FileWriter::write_csv(stats_df, _stats_csv).success);
    // pandas reads an integer column with a missing cell as float64, so "exact_std" appears only
    // for the columns without one, "two" and "big". There statistics.stdev works on Python
    // integers and gives the spread that describe() loses for large values.
    _stats_oracle = oracle::run(
        "import json, statistics, sys, numpy as np, pandas as pd\n"
        "df = pd.read_csv(sys.argv[1])\n"
        "out = {}\n"
        "for c in df.columns:\n"
        "    v = df[c].dropna()\n"
        "    h, e = np.histogram(v, bins=10)\n"
        "    d = v.describe()\n"
        "    out[c] = {'hist': [int(x) for x in h], 'edges': [repr(float(x)) for x in e],\n"
        "              'stats': {k: repr(float(d[k])) for k in ['count', 'mean', 'std', 'min', '25%', '50%', '75%', "
        "'max']}}\n"
        "    if pd.api.types.is_integer_dtype(v) and len(v) > 1:\n"
        "        out[c]['exact_std'] = repr(float(statistics.stdev([int(x) for x in v])))\n"
        "print(json.dumps(out))\n",
        {_stats_csv});
}

// --- loading -------------------------------------------------------------------

void TestCoreWorksheet::load_local_file_with_sampling_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<qint64>("size"); // -1: not set
    QTest::addColumn<QString>("settings_technique");
    QTest::addColumn<qint64>("settings_rows");
    // The ids expected after the load, in order. An empty list marks the random row, for which no
    // fixed answer exists.
    QTest::addColumn<QStringList>("ids");

    // Comparing ids in order shows which rows were kept and that they kept the order of the file.
    const QStringList all{"1", "2", "3", "4", "5", "6", "7"};
    QTest::newRow("ALL") << "ALL" << qint64(-1) << "" << qint64(-1) << all;
    QTest::newRow("TOP 3") << "TOP" << qint64(3) << "" << qint64(-1) << QStringList{"1", "2", "3"};
    QTest::newRow("bottom 2, lower case") << "bottom" << qint64(2) << "" << qint64(-1) << QStringList{"6", "7"};
    QTest::newRow("Random 4, title case") << "Random" << qint64(4) << "" << qint64(-1) << QStringList{};
    QTest::newRow("sampling settings Top 2") << "" << qint64(-1) << "Top" << qint64(2) << QStringList{"1", "2"};
    // Both places ask for a sample and the one in the configuration wins: BOTTOM 1 leaves id 7,
    // where the settings' Top 5 would have left the ids 1 to 5.
    QTest::newRow("configuration before settings") << "BOTTOM" << qint64(1) << "Top" << qint64(5) << QStringList{"7"};
    QTest::newRow("no sampling anywhere") << "" << qint64(-1) << "" << qint64(-1) << all;
    // A sample size past the end of the file is no error; all seven rows come.
    QTest::newRow("TOP larger than the file") << "TOP" << qint64(100) << "" << qint64(-1) << all;
}

// Each row may give a sampling method with the configuration, with the manager's settings, with
// both or with neither, and the method names come in mixed case.
void TestCoreWorksheet::load_local_file_with_sampling()
{
    QFETCH(QString, method);
    QFETCH(qint64, size);
    QFETCH(QString, settings_technique);
    QFETCH(qint64, settings_rows);
    QFETCH(QStringList, ids);

    // Stays null unless the row names a technique, so the rows without one also cover a manager
    // that has no sampling settings.
    SamplingSettingsPtr settings;
    if (!settings_technique.isEmpty()) {
        settings = std::make_shared<SamplingSettings>(std::nullopt, settings_rows, settings_rows, std::nullopt);
        settings->sampling_technique = settings_technique;
    }
    WorksheetManager wsm(nullptr, nullptr, settings);
    // There is no worksheet before the first load, so callers have to reckon with a null pointer
    // here.
    QVERIFY(!wsm.ws());
    // A size of -1 in the table becomes an absent size in the configuration, not a negative number
    // of rows.
    const auto conf = csv_conf(_csv, method, size < 0 ? std::nullopt : std::optional<int64_t>(size));
    const OPResult r = wsm.load(conf);
    QVERIFY2(r.success, qPrintable(r.msg));

    const WorksheetPtr ws = wsm.ws();
    QVERIFY(ws);
    const DataFramePtr df = ws->df();
    // Only the number of rows and their order can be checked for a random draw. The ids are
    // compared as numbers, since as texts "10" would come before "2" in a longer file.
    if (ids.isEmpty()) { // random: 4 distinct rows in file order
        QCOMPARE(df->row_count(), int64_t(4));
        const QStringList got = column_texts(df, "id");
        QVERIFY(std::is_sorted(got.begin(), got.end(), [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); }));
    } else {
        QCOMPARE(column_texts(df, "id"), ids);
    }
    QCOMPARE(ws->row_count(), df->row_count());
    // Right after a load both names point to the same frame object, as this compares the pointers.
    // The steps run later replace df and leave original_df alone.
    QCOMPARE(ws->original_df(), df);
    QCOMPARE(df->columns(), (QStringList{"id", "grp", "score", "name", "flag", "qty"}));

    // The load step records the configuration; the reload check compares it.
    const StepList steps = ws->step_list();
    QCOMPARE(int(steps.size()), 1);
    QCOMPARE(steps[0]->step_type, StepType::LOAD);
    // The values are equal while the pointers differ, as the next line checks, so a caller that
    // changes its configuration afterwards does not change what the load step recorded.
    QVERIFY(*ws->load_step_conn_conf() == *conf);
    QVERIFY(ws->load_step_conn_conf() != conf); // a copy, not the caller's object

    const SamplingSettingsPtr s = ws->sampling_settings();
    QVERIFY(s);
    // This is the number of rows in the file, 7, even when a sample of 1 to 4 rows was loaded.
    QCOMPARE(s->total_rows.value_or(-1), int64_t(7));

    // One view entry per column, in frame order.
    const ColViewStatList view = ws->col_view_stat_list();
    QCOMPARE(int(view.size()), df->column_count());
    for (int i = 0; i < df->column_count(); ++i) {
        QCOMPARE(view[std::size_t(i)]->col_name, df->column_name(i));
        QCOMPARE(view[std::size_t(i)]->view_index, i);
        // -1 goes with a column that is not selected; selected columns get a number from 0 up.
        QCOMPARE(view[std::size_t(i)]->select_order, -1);
    }
    QVERIFY(ws->get_activity_text(false).contains("Loaded"));
}

// Each row gives a configuration that cannot be loaded and a piece of the message it must lead to.
// The paths come from _dir, which is ready because initTestCase runs before any data function.
void TestCoreWorksheet::load_failures_data()
{
    QTest::addColumn<ConnConfPtr>("conf");
    QTest::addColumn<QString>("fragment");

    QTest::newRow("missing file") << ConnConfPtr(csv_conf(_dir.filePath("nope.csv"))) << "nope.csv";
    // The texts given as credentials are there to be searched for: the test body checks that the
    // word "secret" does not turn up in the message.
    QTest::newRow("bucket without a node")
        << ConnConfPtr(std::make_shared<S3ConnConf>("eu-west-1", "TOP", 10, "AKIA", "secret", "", "bucket",
                                                    QStringList{"k.csv"}))
        << "not supported yet";
    // A null configuration has to end in an ordinary error result, not in a crash.
    QTest::newRow("no configuration") << ConnConfPtr() << "No data source";
    QTest::newRow("in-memory without a frame") << ConnConfPtr(std::make_shared<InMemoryConnConf>()) << "holds no data";
    QTest::newRow("empty path") << ConnConfPtr(csv_conf("")) << "No file";
}

// A failed load returns an error result and still leaves a worksheet behind, so the code that
// shows the tab has something to read.
void TestCoreWorksheet::load_failures()
{
    QFETCH(ConnConfPtr, conf);
    QFETCH(QString, fragment);
    WorksheetManager wsm;
    const OPResult r = wsm.load(conf);
    QVERIFY(r.error);
    QVERIFY2(r.msg.contains(fragment), qPrintable(r.msg));
    QVERIFY2(!r.msg.contains("secret"), "a secret reached the message");
    // The reload check reads the worksheet after a failed load too.
    const WorksheetPtr ws = wsm.ws();
    QVERIFY(ws);
    // After a failure the frame exists and has no columns. That differs from a closed worksheet,
    // whose frame pointer is null.
    QCOMPARE(ws->df()->column_count(), 0);
    QVERIFY(!ws->load_step_conn_conf());
    QVERIFY(ws->get_activity_text(false).contains("ERROR: Could not load"));
}

// Follows one in-memory frame through loading, replacement of steps and frame from outside,
// closing and a sampled load.
void TestCoreWorksheet::load_in_memory_frame()
{
    const DataFramePtr df = DataFrame::from_rows({"a"}, {"int64"}, {{int64_t(1)}, {int64_t(2)}, {int64_t(3)}});
    WorksheetManager wsm;
    QVERIFY(wsm.load(std::make_shared<InMemoryConnConf>(df)).success);
    QCOMPARE(wsm.ws()->df(), df); // shared, not copied
    // The load step's configuration tells its own type, so a later reader can see that there is no
    // file to read again.
    QCOMPARE(wsm.ws()->load_step_conn_conf()->conn_type(), LVXConn::IN_MEMORY);

    // The node engine travels with the load step.
    WorksheetManager with_engine;
    // The engine configuration is an optional second argument of load and ends up among the
    // parameters of the load step.
    QVERIFY(with_engine.load(std::make_shared<InMemoryConnConf>(df), std::make_shared<PandasEngConf>()).success);
    const StepPtr load = with_engine.ws()->step_list().front();
    // Two separately made PandasEngConf objects are compared by content; comparing the pointers
    // would fail.
    QVERIFY(same_eng_conf(load->step_params.value(StepParam::NODE_ENG_CONF).to_eng_conf(),
                          std::make_shared<PandasEngConf>()));

    // Steps and frames from elsewhere (a node) replace the worksheet's.
    const StepList node_steps = wsm.get_steps_from_dict(Step::to_dict_list({load, sort_step({"a"}, {false})}));
    QCOMPARE(int(node_steps.size()), 2);
    QVERIFY(*node_steps[1] == *sort_step({"a"}, {false}));
    wsm.update_steps(node_steps);
    // Here the lists hold the same step objects: update_steps takes them over as they are.
    QCOMPARE(wsm.ws()->step_list(), node_steps);
    const DataFramePtr other = df->tail(1);
    // Replacing the frame changes df and the row count, from 3 to 1, while original_df stays with
    // what was loaded.
    wsm.update_df(other);
    QCOMPARE(wsm.ws()->df(), other);
    QCOMPARE(wsm.ws()->row_count(), int64_t(1));
    QCOMPARE(wsm.ws()->original_df(), df);

    // Closing releases the data.
    wsm.ws()->delete_();
    QVERIFY(!wsm.ws()->df());
    QVERIFY(wsm.ws()->step_list().empty());
    QCOMPARE(wsm.ws()->row_count(), int64_t(0));

    // Sampling given with the configuration applies.
    auto conf = std::make_shared<InMemoryConnConf>(df);
    conf->sampling_method = "BOTTOM";
    // The last two of the rows 1, 2, 3 are kept, which gives "2" and "3" in their old order.
    conf->sample_size = 2;
    WorksheetManager sampled;
    QVERIFY(sampled.load(conf).success);
    QCOMPARE(column_texts(sampled.ws()->df(), "a"), (QStringList{"2", "3"}));
}

// --- steps -----------------------------------------------------------------

void TestCoreWorksheet::steps_match_pandas_data()
{
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < oracle_cases().size(); ++i)
        QTest::newRow(oracle_cases()[i].tag) << int(i);
}

// Runs the steps of a case in one list and compares the final frame with the one pandas made from
// the same file. It then checks that the worksheet recorded exactly these step objects.
void TestCoreWorksheet::steps_match_pandas()
{
    QFETCH(int, index);
    if (!_pandas)
        QSKIP("pandas is not installed");
    const OracleCase& c = oracle_cases()[std::size_t(index)];
    // Both sides must read the same file, and the Python text of the case is what decides which
    // one that is.
    const bool ties = QString(c.pandas).contains("sys.argv[2]");
    WorksheetManager wsm;
    QVERIFY(wsm.load(csv_conf(ties ? _ties_csv : _csv)).success);
    // Called once and kept, because the recorded steps are compared by pointer further down and a
    // second call would make other objects.
    const StepList steps = c.steps();
    const std::vector<OPResult> results = wsm.run_step_list(steps);
    QCOMPARE(results.size(), steps.size());
    for (const OPResult& r : results)
        QVERIFY2(r.success, qPrintable(r.msg));
    const QJsonObject theirs = _step_oracle[c.tag].toObject();
    // An error here means that the Python code of the case itself failed, so there is nothing to
    // compare with; the message is that of Python.
    QVERIFY2(!theirs.contains("error"), qPrintable(theirs["error"].toString()));
    oracle::compare(wsm.ws()->df(), theirs);

    // Every step is recorded after the load, in order.
    const StepList recorded = wsm.ws()->step_list();
    // One more than was run, because the load is the first entry of the list.
    QCOMPARE(recorded.size(), steps.size() + 1);
    for (std::size_t i = 0; i < steps.size(); ++i)
        QCOMPARE(recorded[i + 1], steps[i]);
    // The loaded data stay as they were.
    if (!ties)
        QCOMPARE(column_texts(wsm.ws()->original_df(), "id"), (QStringList{"1", "2", "3", "4", "5", "6", "7"}));
}

void TestCoreWorksheet::typed_updates_match_pandas_data()
{
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < typed_cases().size(); ++i)
        QTest::newRow(typed_cases()[i].tag) << int(i);
}

// Changes a value in a one-column frame and compares both the values and the dtype question with
// pandas. The frame is loaded from memory, which keeps the dtype given in the case; a CSV file
// would let the loader choose one.
void TestCoreWorksheet::typed_updates_match_pandas()
{
    QFETCH(int, index);
    if (!_pandas)
        QSKIP("pandas is not installed");
    const TypedUpdateCase& c = typed_cases()[std::size_t(index)];
    // from_rows wants a list of rows, so the column is turned into rows of one cell each.
    std::vector<std::vector<CellValue>> rows;
    for (const CellValue& v : c.values)
        rows.push_back({v});
    const DataFramePtr df = DataFrame::from_rows({"a"}, {c.dtype}, rows);
    WorksheetManager wsm;
    QVERIFY(wsm.load(std::make_shared<InMemoryConnConf>(df)).success);
    const std::vector<OPResult> results = wsm.run_step_list({update_step("a", c.old_value, c.new_value)});
    QCOMPARE(results.size(), std::size_t(1));
    const QJsonObject theirs = _typed_oracle[c.tag].toObject();
    if (theirs.contains("error")) {
        // pandas refuses: so do we, and the frame stays.
        QVERIFY2(results[0].error, qPrintable(theirs["error"].toString()));
        // The pointer itself is unchanged: an in-memory load shares the frame, and a refused step
        // must not put another one in its place.
        QCOMPARE(wsm.ws()->df(), df);
        return;
    }
    QVERIFY2(results[0].success, qPrintable(results[0].msg));
    oracle::compare(wsm.ws()->df(), theirs);
}

// Runs a list whose middle step fails and checks what remains: the frame and the steps up to the
// failure, and one result for every step asked for.
void TestCoreWorksheet::failed_step_keeps_last_good_frame()
{
    WorksheetManager wsm;
    QVERIFY(wsm.load(csv_conf(_csv)).success);
    const StepPtr good = sort_step({"id"}, {false});
    // The fixture has no column of this name, so the step fails when it runs, after the sort
    // before it has already succeeded.
    const StepPtr bad = delete_step({"missing"});
    const StepPtr after = rename_step("name", "who");
    const std::vector<OPResult> results = wsm.run_step_list({good, bad, after});

    QCOMPARE(results.size(), std::size_t(3));
    QVERIFY(results[0].success);
    QVERIFY(results[1].error);
    QVERIFY2(results[1].msg.contains("'missing'"), qPrintable(results[1].msg));
    QVERIFY(results[1].is_user_error);
    // The rename would have worked on its own. It is refused because the step before it failed,
    // since later steps may build on what that one should have done.
    QVERIFY(results[2].error);
    QVERIFY2(results[2].msg.contains("earlier step failed"), qPrintable(results[2].msg));

    // The frame of the sort, the rename never ran; only the sort is recorded.
    const Worksheet::State s = wsm.ws()->snapshot();
    QCOMPARE(column_texts(s.df, "id"), (QStringList{"7", "6", "5", "4", "3", "2", "1"}));
    QVERIFY(s.df->column_index("name") >= 0);
    // Two entries: the load and the sort.
    QCOMPARE(int(s.step_list.size()), 2);
    QCOMPARE(s.step_list[1], good);
    QVERIFY(wsm.ws()->get_activity_text(false).contains("ERROR: Could not run step"));

    // A later list continues from that frame.
    QVERIFY(wsm.run_step_list({after})[0].success);
    QCOMPARE(column_texts(wsm.ws()->df(), "id").first(), QString("7"));
    QCOMPARE(int(wsm.ws()->step_list().size()), 3);
}

// Compares plain runs, which continue from the current frame, with reset runs, which start again
// from the loaded one and take effect as a whole or not at all.
void TestCoreWorksheet::reset_steps_start_from_the_loaded_frame()
{
    WorksheetManager wsm;
    QVERIFY(wsm.load(csv_conf(_csv)).success);
    const StepPtr load = wsm.ws()->step_list().front();
    // The result at index 1 is that of the last step; it can only be a success if the sort before
    // it was one too. Without qty, five of the six columns are left.
    QVERIFY(wsm.run_step_list({sort_step({"id"}, {false}), delete_step({"qty"})})[1].success);
    QCOMPARE(wsm.ws()->df()->column_count(), 5);

    // Undo-like re-run: the rename starts from the loaded data, the load
    // step stays first, the earlier steps are gone.
    const StepPtr rename = rename_step("qty", "amount");
    // The second argument asks for the reset. The step renames qty, which the run before had
    // deleted, so it can succeed only on the loaded frame.
    const std::vector<OPResult> r = wsm.run_step_list({rename}, true);
    QVERIFY2(r[0].success, qPrintable(r[0].msg));
    const Worksheet::State s = wsm.ws()->snapshot();
    QCOMPARE(s.step_list, (StepList{load, rename}));
    QCOMPARE(column_texts(s.df, "id"), (QStringList{"1", "2", "3", "4", "5", "6", "7"}));
    QVERIFY(s.df->column_index("amount") >= 0);

    // A reset run with a failing step changes nothing: the frame and every
    // recorded step stay, also those after the failing one.
    const Worksheet::State kept = wsm.ws()->snapshot();
    // The sort succeeds and the delete fails. In a plain run the sorted frame would stay; in a
    // reset run its result is thrown away too, because the old steps would otherwise be lost in
    // exchange for half a list.
    const std::vector<OPResult> failed =
        wsm.run_step_list({sort_step({"id"}, {false}), delete_step({"missing"}), rename_step("name", "who")}, true);
    QCOMPARE(failed.size(), std::size_t(3));
    QVERIFY(failed[0].success && failed[1].error && failed[2].error);
    QVERIFY2(failed[1].msg.endsWith("The worksheet keeps its steps and data as they were."), qPrintable(failed[1].msg));
    QCOMPARE(wsm.ws()->df(), kept.df);
    QCOMPARE(wsm.ws()->original_df(), kept.original_df);
    QCOMPARE(wsm.ws()->step_list(), (StepList{load, rename}));

    // An empty list with reset brings back the loaded data.
    QVERIFY(wsm.run_step_list({}, true).empty());
    QCOMPARE(wsm.ws()->df(), wsm.ws()->original_df());
    QCOMPARE(wsm.ws()->step_list(), StepList{load});

    // Without a worksheet every step fails.
    WorksheetManager empty;
    // A manager without a load has no frame to run on and answers with one error for each step.
    const std::vector<OPResult> none = empty.run_step_list({rename, rename});
    QCOMPARE(none.size(), std::size_t(2));
    QVERIFY(none[0].error && none[1].error);
}

// Fifty column steps of every kind on a generated frame.
StepList long_chain()
{
    // Ten rounds of five steps, two fills in between and two encodings at the end. Each round
    // computes f, renames it to g, changes one text, keeps or deletes g and then changes a, so
    // later rounds build on columns that earlier steps made.
    StepList steps;
    for (int i = 0; i < 10; ++i) {
        // In round 0 this is col[a] * 1 + col[b]. By round i the column a has been raised i times,
        // so a formula that read an outdated a would give other numbers.
        steps.push_back(formula_step(QString("f%1").arg(i), QString("col[a] * %1 + col[b]").arg(i + 1)));
        steps.push_back(rename_step(QString("f%1").arg(i), QString("g%1").arg(i)));
        // Round 3 turns "t3" into "u3". The texts run from t0 to t12, so t10, t11 and t12 are
        // never touched.
        steps.push_back(update_step("t", QString("t%1").arg(i), QString("u%1").arg(i)));
        // Odd rounds turn their g column into text and keep it, even rounds delete it. That leaves
        // g1, g3, g5, g7 and g9.
        steps.push_back(i % 2 ? type_step(QString("g%1").arg(i), "Text") : delete_step({QString("g%1").arg(i)}));
        steps.push_back(formula_step("a", "col[a] + 1"));
        // The missing keys of k become a fourth value "kx", which later gives the one-hot step one
        // more column to make.
        if (i == 2)
            steps.push_back(fill_step("custom", {"k"}, "kx"));
        // From here on b has no missing values, so the formulas of rounds 5 to 9 have none either,
        // while g1 and g3 were computed from a b that still had some.
        if (i == 4)
            steps.push_back(fill_step("average", {"b"}));
    }
    steps.push_back(std::make_shared<Step>(StepType::CATEGORICAL_MAP, StepParams{{StepParam::COLUMN_NAME, QString("t")},
                                                                                  {StepParam::COLUMN_SUFFIX, QString("code")}}));
    steps.push_back(std::make_shared<Step>(StepType::ONE_HOT, StepParams{{StepParam::COLUMN_NAME, QString("k")},
                                                                          {StepParam::COLUMN_PREFIX, QString("k")}}));
    return steps;
}

DataFramePtr chain_frame()
{
    // Row 8 is (8, 4.0, 't8', 'k2'). b is missing in multiples of 11 and k in multiples of 7, so
    // row 0 lacks both, and the two patterns seldom fall together.
    return DataFrame::from_query("SELECT range AS a, CASE WHEN range % 11 = 0 THEN NULL ELSE range * 0.5 END AS b, "
                                 "'t' || (range % 13) AS t, "
                                 "CASE WHEN range % 7 = 0 THEN NULL ELSE 'k' || (range % 3) END AS k FROM range(300)");
}

// The same steps on frames stored whole after every step, as frames were
// stored before column steps shared their columns.
DataFramePtr run_stored_whole(DataFramePtr df, const StepList& steps)
{
    // from_query runs the SQL of a frame and stores what comes out, once before and once after
    // every step. No step here reads a column that is still waiting to be computed, which makes
    // the outcome a reference for frames that do.
    for (const StepPtr& s : steps)
        df = DataFrame::from_query(StepExecutor::apply(DataFrame::from_query(df->select_sql()), *s).df->select_sql());
    return df;
}

// Runs the long chain through the manager, where columns are computed when read, and checks that
// the data equal those of the reference, in memory and after saving and exporting.
void TestCoreWorksheet::long_chain_matches_frames_stored_whole()
{
    const StepList steps = long_chain();
    const DataFramePtr start = chain_frame();
    WorksheetManager wsm;
    QVERIFY(wsm.load(std::make_shared<InMemoryConnConf>(start)).success);
    // Step by step: every step's columns are computed when read over the
    // loaded table (or its compacted copy), so each frame reads one table.
    int most_tables = 0;
    // The steps go in one list each, as a user would make them, so the frame in the worksheet is
    // looked at after every single step and not only at the end.
    for (const StepPtr& s : steps) {
        const std::vector<OPResult> r = wsm.run_step_list({s});
        QVERIFY2(r[0].success, qPrintable(r[0].msg));
        most_tables = std::max(most_tables, wsm.ws()->df()->stored_tables());
    }
    QCOMPARE(most_tables, 1);
    const DataFramePtr expected = run_stored_whole(start, steps);
    // Counted up: 4 loaded columns, 10 from formulas, less the 5 deleted, 1 for the codes of t, 4
    // for the values k0, k1, k2 and kx, less k itself, which its one-hot columns replace. That
    // makes 13.
    QCOMPARE(wsm.ws()->df()->columns().size(), 4 + 10 - 5 + 1 + 4 - 1);
    QCOMPARE(oracle::dump(wsm.ws()->df()), oracle::dump(expected));

    // Saved, exported and opened again: the same data.
    const QString ws_path = _dir.filePath("chain.ws");
    // Saving has to compute the columns and write them out, so the reopened worksheet shows
    // whether the stored values are those the frame showed before.
    const OPResult saved = wsm.save_ws(csv_conf(ws_path, "ALL", 1000));
    QVERIFY2(saved.success, qPrintable(saved.msg));
    WorksheetManager reopened;
    const OPResult opened = reopened.load(csv_conf(ws_path));
    QVERIFY2(opened.success, qPrintable(opened.msg));
    QCOMPARE(oracle::dump(reopened.ws()->df()), oracle::dump(expected));
    const CsvExports csv = csv_exports(wsm, expected, QDir(_dir.path()));
    // Two empty exports would be equal as well, so the reference is first checked to hold
    // something.
    QVERIFY(!csv.whole.isEmpty());
    QCOMPARE(csv.ours, csv.whole);
}

// Undo is a reset run with fewer steps and redo runs the missing ones again. Both must lead to the
// same data whatever happened to the stored tables in between.
void TestCoreWorksheet::undo_and_redo_past_a_compaction()
{
    const StepList steps = long_chain();
    const DataFramePtr start = chain_frame();
    WorksheetManager wsm;
    QVERIFY(wsm.load(std::make_shared<InMemoryConnConf>(start)).success);
    // The first thirty steps end inside round 5, after both fills, so the state to return to holds
    // filled, renamed and text columns.
    for (const OPResult& r : wsm.run_step_list(StepList(steps.begin(), steps.begin() + 30)))
        QVERIFY2(r.success, qPrintable(r.msg));
    // This pointer keeps the old frame alive after the worksheet has moved on. That it can still
    // be read at the end, with unchanged contents, is part of what is checked.
    const DataFramePtr before_undo = wsm.ws()->df();
    // Undo as the tab does it: the steps but the last ones again from the
    // loaded data, back before the frames were compacted.
    const StepList kept(steps.begin(), steps.begin() + 4);
    for (const OPResult& r : wsm.run_step_list(kept, true))
        QVERIFY2(r.success, qPrintable(r.msg));
    QCOMPARE(oracle::dump(wsm.ws()->df()), oracle::dump(run_stored_whole(start, kept)));
    // Redo, step by step, up to where it was.
    for (std::size_t i = 4; i < 30; ++i)
        QVERIFY(wsm.run_step_list({steps[i]})[0].success);
    // First the redone frame is compared with the one from before the undo, then that one with the
    // reference, so two equal but wrong frames would still be found.
    QCOMPARE(oracle::dump(wsm.ws()->df()), oracle::dump(before_undo));
    QCOMPARE(oracle::dump(before_undo), oracle::dump(run_stored_whole(start, StepList(steps.begin(), steps.begin() + 30))));
}

// Frames of several hundred thousand rows are read in parallel pieces: the
// new columns, computed when read or stored in a table of their own (the
// codes of a ranked categorical map), still sit beside the rows they were
// computed from.
void TestCoreWorksheet::column_steps_line_up_over_many_row_groups()
{
    // The steps go straight to StepExecutor, without a worksheet. The starting column a equals the
    // row number, so every later value can be worked out from the row it stands in.
    DataFramePtr df = DataFrame::from_query("SELECT range AS a, 'v' || (range % 3) AS t, range % 2 AS odd FROM range(400000)");
    // The filter keeps the odd numbers, after which row r holds a = 2r + 1 and 200000 rows are
    // left. The map then ranks a, whose values are all different and rising, so its code equals
    // the new row number.
    for (const StepPtr& s : StepList{formula_step("f", "col[a] * 2"), formula_step("a2", "col[a] + 1"),
                                     std::make_shared<Step>(StepType::ONE_HOT, StepParams{{StepParam::COLUMN_NAME, QString("t")},
                                                                                          {StepParam::COLUMN_PREFIX, QString("t")}}),
                                     filter_step("col[odd] == 1"),
                                     std::make_shared<Step>(StepType::CATEGORICAL_MAP, StepParams{{StepParam::COLUMN_NAME, QString("a")},
                                                                                                  {StepParam::COLUMN_SUFFIX, QString("code")}})})
        df = StepExecutor::apply(df, *s).df;
    // This last formula reads columns made before the filter, after the map has put its codes in
    // another table: 2a + (a + 1) = 3a + 1.
    df = StepExecutor::apply(df, *formula_step("g", "col[f] + col[a2]")).df;
    // Makes sure that the case is the intended one: with a single table there would be no rows to
    // line up.
    QVERIFY(df->stored_tables() > 1);
    // The first count is the number of rows, the second the number of rows in which every column
    // fits its row number. Row 1 has a = 3, f = 6, a2 = 4, g = 10, t_v1 = 0 because 3 % 3 is not
    // 1, and a_code = 1.
    const QString check = QString("SELECT count(*), count(*) FILTER (WHERE rowid * 2 + 1 = %1 AND %2 = %1 * 2 AND %3 = %1 + 1 "
                                  "AND %4 = %1 * 3 + 1 AND %5 = CAST(%1 % 3 = 1 AS INTEGER) AND %6 = rowid) FROM %7")
                              .arg(df->column_sql(df->column_index("a")), df->column_sql(df->column_index("f")),
                                   df->column_sql(df->column_index("a2")), df->column_sql(df->column_index("g")),
                                   df->column_sql(df->column_index("t_v1")), df->column_sql(df->column_index("a_code")),
                                   df->table_sql());
    const DataFramePtr counts = DataFrame::from_query(check);
    // The total shows that joining the tables neither lost nor repeated a row; the equal second
    // figure shows that no value stands in the wrong one.
    QCOMPARE(counts->cell_text(0, 0), QString("200000"));
    QCOMPARE(counts->cell_text(0, 1), QString("200000"));
    // The range includes its start and leaves out its end, so these are the last ten rows. The
    // final one is row 199999 with a = 399999.
    const FrameWindow w = df->window(199990, 200000);
    QCOMPARE(w.rows, int64_t(10));
    // The window is read by column position, so the indexes are looked up once here.
    const int a = df->column_index("a"), g = df->column_index("g");
    for (int64_t r = 0; r < w.rows; ++r) {
        QCOMPARE(std::get<int64_t>(w.at(r, a)), (199990 + r) * 2 + 1);
        QCOMPARE(std::get<int64_t>(w.at(r, g)), ((199990 + r) * 2 + 1) * 3 + 1);
    }
}

// The kinds listed either lack the content they need or cannot run in this process at all;
// node_only tells the second sort from the first.
void TestCoreWorksheet::other_step_kinds_are_refused_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("fragment");
    QTest::addColumn<bool>("node_only");
    // An empty formula step holds no formula to run.
    QTest::newRow("RUN_FORMULA") << int(StepType::RUN_FORMULA) << "formula is empty" << false;
    // An empty custom-code step holds no function to run.
    QTest::newRow("RUN_CODE") << int(StepType::RUN_CODE) << "defines no data processing function" << false;
    for (StepType k : {StepType::MODEL_BUILD, StepType::NODE_PREDICT})
        QTest::newRow(qPrintable(enum_name(k))) << int(k) << "only run on a cloud node" << true;
}

// A step that cannot run leaves the frame and the list of steps as they were, whatever its kind.
void TestCoreWorksheet::other_step_kinds_are_refused()
{
    QFETCH(int, kind);
    QFETCH(QString, fragment);
    QFETCH(bool, node_only);
    WorksheetManager wsm;
    QVERIFY(wsm.load(csv_conf(_csv)).success);
    const DataFramePtr before = wsm.ws()->df();
    // Made without any parameters, which is what leaves the formula and the custom code empty.
    const StepPtr step = std::make_shared<Step>(StepType(kind));
    // A step that runs anywhere stands first in the list, so the check has to look further than
    // the first entry.
    QCOMPARE(wsm.has_node_only_step({sort_step({"id"}, {true}), step}), node_only);
    const std::vector<OPResult> r = wsm.run_step_list({step});
    QVERIFY(r[0].error);
    QVERIFY2(r[0].msg.contains(fragment), qPrintable(r[0].msg));
    QCOMPARE(wsm.ws()->df(), before);
    QCOMPARE(int(wsm.ws()->step_list().size()), 1);
}

// The fragment is the part that helps the user: the name of the column in quotes, or the reason
// the values do not fit.
void TestCoreWorksheet::step_errors_name_the_fault_data()
{
    QTest::addColumn<StepPtr>("step");
    QTest::addColumn<QString>("fragment");
    QTest::newRow("sort on a missing column") << sort_step({"nope"}, {true}) << "'nope'";
    // Two columns with one direction. The step is refused instead of guessing the direction of the
    // second column.
    QTest::newRow("sort with directions of another length") << sort_step({"id", "grp"}, {true}) << "direction";
    QTest::newRow("rename a missing column") << rename_step("nope", "x") << "'nope'";
    QTest::newRow("rename onto another column") << rename_step("id", "grp") << "already exists";
    QTest::newRow("update a missing column") << update_step("nope", 1, 2) << "'nope'";
    QTest::newRow("update with a list value") << update_step("id", 1, StepValue(QStringList{"a"})) << "cannot be put";
    // A null step pointer must come back as an error result for that step.
    QTest::newRow("empty step") << StepPtr() << "empty step";
}

void TestCoreWorksheet::step_errors_name_the_fault()
{
    QFETCH(StepPtr, step);
    QFETCH(QString, fragment);
    WorksheetManager wsm;
    QVERIFY(wsm.load(csv_conf(_csv)).success);
    const DataFramePtr before = wsm.ws()->df();
    const std::vector<OPResult> r = wsm.run_step_list({step});
    QVERIFY(r[0].error);
    QVERIFY2(r[0].msg.contains(fragment), qPrintable(r[0].msg));
    QCOMPARE(wsm.ws()->df(), before);
}

// Both steps are well formed and fail only in the engine, so their messages start out in the
// engine's words and have to be translated.
void TestCoreWorksheet::engine_errors_read_in_the_users_words_data()
{
    QTest::addColumn<StepPtr>("step");
    QTest::addColumn<QStringList>("fragments"); // what the message must say
    // CONCAT joins '%' and 'E' while the statement runs, so the format code cannot be read off the
    // formula beforehand and it is the engine that rejects it.
    QTest::newRow("date format the engine does not know")
        << formula_step("e", "FORMAT_DATE(col[d], CONCAT('%', 'E'))")
        << QStringList{"FORMAT_DATE(col[d], CONCAT('%', 'E'))", "%E", "not known"};
    // The first v is 9223372036854775807, the largest int64. Rounded to tens it would be
    // 9223372036854775810, which no longer fits.
    QTest::newRow("rounding beyond the largest whole number")
        << formula_step("r", "ROUND(col[v], -1)") << QStringList{"ROUND(col[v], -1)", "out of range"};
}

// A step whose SQL the engine refuses says so in the words of the step the
// user wrote: the formula, its argument, the reason; never the SQL.
void TestCoreWorksheet::engine_errors_read_in_the_users_words()
{
    QFETCH(StepPtr, step);
    QFETCH(QStringList, fragments);
    const QString csv = _dir.filePath("engine_errors.csv");
    {
        QFile f(csv);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("d,v\n2024-03-05 10:00:00,9223372036854775807\n2024-03-06 11:00:00,1\n");
    }
    WorksheetManager wsm;
    QVERIFY(wsm.load(csv_conf(csv)).success);
    // The dates need the Date Time type before they can be formatted, so the type step goes first
    // and has to succeed; only the second step is meant to fail.
    const std::vector<OPResult> r = wsm.run_step_list({type_step("d", "Date Time"), step});
    QVERIFY2(r[0].success, qPrintable(r[0].msg));
    QVERIFY(r[1].error);
    // The message and its details are searched together, because the user can see both and the
    // engine's words must appear in neither.
    const QString shown = r[1].msg + QLatin1Char('\n') + r[1].details.value_or(QString());
    for (const QString& f : fragments)
        QVERIFY2(shown.contains(f), qPrintable(shown));
    // Pieces of the engine's own text: its position marker, SQL words, its function and type
    // names, the way it names a frame's columns, and its error classes.
    for (const char* internal : {"LINE 1", "SELECT", "strftime", "s.\"", "CAST(", "Error:", "INT64"})
        QVERIFY2(!shown.contains(QLatin1String(internal)), qPrintable(shown));
}

// Gives raw engine messages and the wording that for_user should make of them. What stands before
// the engine's part, such as "Could not run step 'F'", has to be kept.
void TestCoreWorksheet::engine_message_wording_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("shown");
    QTest::newRow("own text unchanged") << "Column 'x' not found" << "Column 'x' not found";
    QTest::newRow("format code")
        << "Could not run step 'F': The statement failed: Invalid Input Error: Failed to parse format specifier %e: "
           "Unrecognized format for strftime/strptime: %e\n\nLINE 1: SELECT (strftime(s.\"c1\", CAST($1 AS VARCHAR)))"
        << "Could not run step 'F': the date format code %e is not known";
    // The two numbers stay because they come from the user's data; only the type name and the
    // error class are taken out.
    QTest::newRow("overflow")
        << "The statement failed: Out of Range Error: Overflow in multiplication of INT64 (9223372036854775807 * 10)!"
        << "the result of the multiplication (9223372036854775807 * 10) is too large";
    QTest::newRow("conversion")
        << "X: Conversion Error: Could not convert string 'abc' to INT64 LINE 1: SELECT CAST(s.\"c0\" AS BIGINT)"
        << "X: the text 'abc' cannot be read as a whole number";
    // The reason names c3, a column name that exists only inside the engine's statement. No part
    // of it would mean anything to the user, so a general sentence takes its place.
    QTest::newRow("internals left") << "Y: Binder Error: Referenced column \"c3\" not found in FROM clause!"
                                    << "Y: the engine could not compute it";
}

// The engine's error class, the SQL it quotes and its type names go; its
// reason stays, in plain words.
void TestCoreWorksheet::engine_message_wording()
{
    QFETCH(QString, engine);
    QFETCH(QString, shown);
    QCOMPARE(engine_message::for_user(engine), shown);
}

// Text values holding "%1".., quotes and backslashes that steps write into
// their columns (computed when read, the values part of the columns' SQL)
// stay as written through the statements later built over those columns: a
// random sample, a profile.
void TestCoreWorksheet::percent_codes_in_values_stay_as_written()
{
    WorksheetManager wsm;
    QVERIFY(wsm.load(csv_conf(_csv)).success);
    // QString::arg replaces the lowest numbered place it finds, so a value holding "%1" that is
    // put into a statement before the last arg() call would itself be taken for a place and
    // filled. The odd order of the numbers and the backslash make any such change visible.
    const QString text = QStringLiteral("x%1 %3\\%2y");
    // The text becomes a quoted constant in a formula, so every row of t holds it. The update adds
    // a value with a single quote, which has to be escaped in SQL.
    for (const OPResult& r : wsm.run_step_list({formula_step("t", QLatin1Char('\'') + text + QLatin1Char('\'')),
                                                update_step("name", QStringLiteral("Ann"), QStringLiteral("A%1'n\\"))}))
        QVERIFY2(r.success, qPrintable(r.msg));
    const DataFramePtr df = wsm.ws()->df();
    const int t = df->column_index(QStringLiteral("t"));
    // A sample is built as a new statement over the computed columns, and that is where a second
    // round of replacing could happen. Any five rows will do, since all of them hold the same
    // text.
    const DataFramePtr sample = df->sample(SamplingMethod::RANDOM, 5, 7);
    QCOMPARE(sample->row_count(), int64_t(5));
    for (int64_t r = 0; r < sample->row_count(); ++r)
        QCOMPARE(sample->cell_text(r, t), text);
    QCOMPARE(df->cell_text(0, df->column_index(QStringLiteral("name"))), QStringLiteral("A%1'n\\"));
    const FrameProfile profile = DataProfile::profile_frame(df);
    // Points into profile.columns, which is neither changed nor destroyed before the last use.
    const ColumnProfile* c = nullptr;
    for (const ColumnProfile& p : profile.columns)
        if (p.name == QLatin1String("t"))
            c = &p;
    QVERIFY(c);
    // With one text in every row it must also be the most frequent value.
    QCOMPARE(c->top_values.at(0).first, text);
}

// Lets one thread run steps while this one reads the worksheet as the user interface would, and
// checks that a frame is never seen together with the steps of another run.
void TestCoreWorksheet::readers_see_consistent_state_during_runs()
{
    WorksheetManager wsm;
    QVERIFY(wsm.load(csv_conf(_csv)).success);
    std::atomic<bool> done{false};
    std::atomic<int> runs{0};
    // The thread uses the local variables by reference, so it has to be joined before the function
    // ends. For this reason there is no QVERIFY between its start and the join: a failed one
    // returns at once, and destroying a thread that is still joinable ends the program. Findings
    // are gathered in consistent instead.
    std::thread worker([&] {
        for (int i = 0; i < 40; ++i) {
            // Every run resets, so the worksheet goes from one pair of load and sort to the next.
            // Even runs sort ascending, odd ones descending.
            wsm.run_step_list({sort_step({"id"}, {i % 2 == 0})}, true);
            ++runs;
        }
        done = true;
    });
    // The GUI side: every snapshot's frame is the one its steps make.
    int checked = 0;
    bool consistent = true;
    // The second condition keeps the loop going until one snapshot has been checked, even if the
    // worker finishes all its runs before this thread gets to look.
    while (!done || checked == 0) {
        // Frame and steps are taken in one call. Two separate calls could fall on either side of a
        // run and would then not belong together.
        const Worksheet::State s = wsm.ws()->snapshot();
        // Before the first run has finished the list holds the load alone, and there is no
        // direction to compare with.
        if (s.step_list.size() == 2) {
            const bool asc = s.step_list[1]->step_params.value(StepParam::ASCENDING_LIST).to_bool_list().at(0);
            const QString first = s.df->cell_text(0, 0);
            // Ascending puts id 1 in the first row and descending id 7, so a frame paired with the
            // wrong step is noticed at once.
            consistent = consistent && first == (asc ? "1" : "7");
            ++checked;
        }
        // These getters are called one by one, so only facts that hold in every state are checked:
        // sorting changes neither the 7 rows nor the 6 columns.
        const WorksheetPtr ws = wsm.ws();
        consistent = consistent && ws->row_count() == 7 && ws->col_view_stat_list().size() == 6;
    }
    worker.join();
    QCOMPARE(runs.load(), 40);
    QVERIFY(checked > 0);
    QVERIFY(consistent);
}

// --- view state ------------------------------------------------------------

void TestCoreWorksheet::refresh_col_view_stat_carries_state_by_name()
{
    WorksheetManager wsm;
    QVERIFY(wsm.load(csv_conf(_csv)).success);
    // The list is a copy but its records are shared, so what is set on them below reaches the
    // worksheet.
    ColViewStatList view = wsm.ws()->col_view_stat_list();
    // Finds a record by its present name, or returns null. After score has been renamed to points
    // below, it can no longer be found under the old name.
    auto rec = [&](const QString& name) {
        for (const auto& c : view)
            if (c->col_name == name)
                return c;
        return ColViewStatPtr();
    };
    // The user moved qty to the front, widened score, hid name and selected grp.
    const QStringList shown{"qty", "id", "grp", "score", "name", "flag"};
    for (int i = 0; i < shown.size(); ++i)
        rec(shown[i])->view_index = i;
    rec("score")->width = 250;
    rec("name")->is_hidden = true;
    rec("grp")->is_selected = true;
    rec("grp")->select_order = 0;
    // The rename command renames the view entry before the step runs.
    rec("score")->col_name = "points";
    // Settings are matched by column name, so the width set on score can follow only because its
    // record already has the name that the frame will use.
    QVERIFY(wsm.run_step_list({rename_step("score", "points"), delete_step({"flag"})})[1].success);
    wsm.refresh_col_view_stat();

    const ColViewStatList after = wsm.ws()->col_view_stat_list();
    QCOMPARE(int(after.size()), 5);
    QStringList names;
    // Has one place per remaining column. If two columns shared a view index, one place would stay
    // empty and the comparison of the order would fail; an index past the end would stop at
    // QVector's own check in a debug build.
    QVector<QString> order(5);
    for (std::size_t i = 0; i < after.size(); ++i) {
        names << after[i]->col_name;
        for (const auto& o : view)
            QVERIFY(o != after[i]); // new records
        order[after[i]->view_index] = after[i]->col_name;
        // Selection is not carried over: grp was selected before and is no longer. Width, hidden
        // state and position are kept.
        QVERIFY(!after[i]->is_selected);
        QCOMPARE(after[i]->select_order, -1);
    }
    QCOMPARE(names, (QStringList{"id", "grp", "points", "name", "qty"})); // frame order
    // qty stays in front where the user put it, and the place that flag leaves is closed, so the
    // indexes run from 0 to 4 without a gap.
    QCOMPARE(QStringList(order.toList()), (QStringList{"qty", "id", "grp", "points", "name"}));
    QCOMPARE(after[2]->width, 250);
    QVERIFY(after[3]->is_hidden);
    QCOMPARE(after[0]->width, ColViewStat::DEFAULT_WIDTH);

    // A new column appears right after its left neighbour in the view.
    const DataFramePtr df = wsm.ws()->df();
    // Builds the same five columns with a constant one between grp and points. Ordering by rowid
    // keeps the rows as they were, since SQL promises no order without it.
    const DataFramePtr wider = DataFrame::from_query(
        QString("SELECT %1, %2, 42, %3, %4, %5 FROM %6 ORDER BY rowid")
            .arg(df->column_sql(0), df->column_sql(1), df->column_sql(2), df->column_sql(3), df->column_sql(4),
                 df->table_sql()),
        {}, {"id", "grp", "new", "points", "name", "qty"});
    wsm.update_df(wider);
    wsm.refresh_col_view_stat();
    QVector<QString> order2(6);
    for (const auto& c : wsm.ws()->col_view_stat_list())
        order2[c->view_index] = c->col_name;
    // The left neighbour in the frame is grp, so the new column goes behind grp in the view as
    // well, although qty stands first there and last in the frame.
    QCOMPARE(QStringList(order2.toList()), (QStringList{"qty", "id", "grp", "new", "points", "name"}));

    // After a reset the view starts afresh in frame order.
    wsm.reset_col_view_stat_list();
    QVERIFY(wsm.ws()->col_view_stat_list().empty());
    wsm.refresh_col_view_stat();
    const ColViewStatList fresh = wsm.ws()->col_view_stat_list();
    for (int i = 0; i < 6; ++i) {
        QCOMPARE(fresh[std::size_t(i)]->view_index, i);
        QVERIFY(!fresh[std::size_t(i)]->is_hidden);
    }
}

// --- column facts --------------------------------------------------------------

void TestCoreWorksheet::col_stats_match_numpy_and_pandas_data()
{
    QTest::addColumn<QString>("col");
    for (const char* c : {"ints", "floats", "single", "two", "big", "negatives"})
        QTest::newRow(c) << QString(c);
}

// Compares the histogram counts and edges exactly and the other figures within a small tolerance.
void TestCoreWorksheet::col_stats_match_numpy_and_pandas()
{
    QFETCH(QString, col);
    if (!_pandas)
        QSKIP("pandas is not installed");
    WorksheetManager wsm;
    QVERIFY(wsm.load(csv_conf(_stats_csv)).success);
    const ColStatsPtr stats = wsm.get_col_stats(col);
    QVERIFY(stats);
    QCOMPARE(stats->col_name, col);
    const QJsonObject theirs = _stats_oracle[col].toObject();
    QVERIFY(!theirs.isEmpty());

    QJsonArray hist;
    for (int64_t h : stats->hist_values)
        hist.append(qint64(h));
    QCOMPARE(hist, theirs["hist"].toArray());
    const QJsonArray edges = theirs["edges"].toArray();
    QCOMPARE(int(stats->bin_edges.size()), edges.size());
    // repr gives the shortest text that leads back to the same double, so equal texts mean equal
    // edges down to the last bit.
    for (int i = 0; i < edges.size(); ++i)
        QCOMPARE(python_float_repr(stats->bin_edges[std::size_t(i)]), edges[i].toString());
    // A copy that may be changed, as the spread is replaced below for the integer columns.
    QJsonObject s = theirs["stats"].toObject();
    // The spread of integers is exact, where pandas' float64 values near
    // 2^60 have lost it.
    if (theirs.contains("exact_std"))
        s["std"] = theirs["exact_std"];
    for (const QString& k : s.keys()) {
        // Near 2^60 the float64 mean is rounding noise, on both sides.
        if (col == "big" && k == "mean")
            continue;
        QVERIFY2(stats->stats.contains(k), qPrintable(k));
        // The tolerance grows with the size of the pandas value and is 1e-12 for values up to 1,
        // so a figure near zero does not demand an error of nearly nothing.
        const double a = stats->stats.value(k), b = s[k].toString().toDouble();
        QVERIFY2(std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b)),
                 qPrintable(QString("%1: ours %2, pandas %3").arg(k).arg(a, 0, 'g', 17).arg(b, 0, 'g', 17)));
    }
}

// Separates the three answers of get_col_stats: null for a column without numbers to describe, an
// exception for a name that does not exist, and figures without a histogram for infinite values.
void TestCoreWorksheet::col_stats_of_other_columns_are_null()
{
    const DataFramePtr df =
        DataFrame::from_rows({"t", "b", "empty", "n", "inf"}, {"object", "bool", "float64", "int64", "float64"},
                             {{QString("x"), true, std::monostate{}, int64_t(1), 1.0},
                              {QString("y"), false, std::monostate{}, int64_t(2),
                               -std::numeric_limits<double>::infinity()}});
    WorksheetManager wsm;
    QVERIFY(wsm.load(std::make_shared<InMemoryConnConf>(df)).success);
    QVERIFY(!wsm.get_col_stats("t"));
    QVERIFY(!wsm.get_col_stats("b"));
    // This column has a numeric type but no value present, so the type alone does not decide
    // whether there are figures.
    QVERIFY(!wsm.get_col_stats("empty"));
    QVERIFY(wsm.get_col_stats("n"));
    QVERIFY_EXCEPTION_THROWN(wsm.get_col_stats("nope"), UserError);
    // numpy's histogram refuses an infinite range: the figures pandas gives
    // (describe() of 1 and -inf), no histogram, and why.
    const ColStatsPtr inf = wsm.get_col_stats("inf");
    QVERIFY(inf);
    QCOMPARE(inf->stats.value("count"), 2.0);
    QCOMPARE(inf->stats.value("mean"), -std::numeric_limits<double>::infinity());
    // The spread of 1 and -inf is not a number: the mean is -inf, and -inf minus -inf has no
    // value. It is tested with isnan because NaN does not equal itself.
    QVERIFY(std::isnan(inf->stats.value("std")));
    QCOMPARE(inf->stats.value("min"), -std::numeric_limits<double>::infinity());
    QCOMPARE(inf->stats.value("max"), 1.0);
    QVERIFY(inf->hist_values.empty() && inf->bin_edges.empty());
    QCOMPARE(inf->no_histogram, QString("Column 'inf' holds infinite values: it has no histogram"));
    QVERIFY(wsm.get_col_stats("n")->no_histogram.isEmpty());
}

// Values come in the order of their first row, with a missing value listed once at its place, and
// the limit ends the list early.
void TestCoreWorksheet::unique_values_in_order_of_appearance()
{
    WorksheetManager wsm;
    QVERIFY(wsm.load(csv_conf(_csv)).success);
    // grp: b, a, b, (missing), a, b, a
    const std::vector<CellValue> all = wsm.get_unique_values("grp", 10);
    QCOMPARE(all.size(), std::size_t(3));
    QCOMPARE(std::get<QString>(all[0]), QString("b"));
    QCOMPARE(std::get<QString>(all[1]), QString("a"));
    QVERIFY(is_na(all[2]));
    // The limit counts entries of the list: 2 gives b and a, and 0 gives nothing at all.
    QCOMPARE(wsm.get_unique_values("grp", 2).size(), std::size_t(2));
    QVERIFY(wsm.get_unique_values("grp", 0).empty());
    // Missing values are not counted, as pandas' nunique().
    QCOMPARE(wsm.get_unique_values_count("grp"), int64_t(2));
    QCOMPARE(wsm.get_unique_values_count("score"), int64_t(4));
    const std::vector<CellValue> qty = wsm.get_unique_values("qty", 10);
    QCOMPARE(qty.size(), std::size_t(5)); // 10, missing, 7, 3, 1
    // Reads the value as an integer: std::get throws if the cell holds another type, so this also
    // shows that missing cells did not turn qty into floats, as they do in pandas.
    QCOMPARE(std::get<int64_t>(qty[0]), int64_t(10));
    QVERIFY(is_na(qty[1]));
    QVERIFY_EXCEPTION_THROWN(wsm.get_unique_values("nope", 3), UserError);
}

// --- names and log -------------------------------------------------------------

void TestCoreWorksheet::code_friendly_name_data()
{
    QTest::addColumn<QString>("tab");
    QTest::addColumn<QString>("name");
    QTest::newRow("file name") << "Sales 2023.csv" << "sales_2023_csv";
    // A Python name cannot begin with a digit, so "2023 sales" gets "ws_" in front. The same is
    // done for the keyword class in the next row.
    QTest::newRow("leading digit") << "2023 sales" << "ws_2023_sales";
    QTest::newRow("Python keyword") << "Class" << "ws_class";
    QTest::newRow("nothing usable") << "  --  " << "worksheet";
    QTest::newRow("empty") << "" << "worksheet";
    // Letters outside ASCII count as separators: the first one falls away with the leading
    // underscore and each of the others leaves one, which gives n_code_n_me.
    QTest::newRow("non-ASCII letters") << "Ünïcode Näme" << "n_code_n_me";
    QTest::newRow("runs of separators") << "a__b--c" << "a_b_c";
    QTest::newRow("quotes and code") << "x'); drop" << "x_drop";
}

void TestCoreWorksheet::code_friendly_name()
{
    QFETCH(QString, tab);
    QFETCH(QString, name);
    WorksheetManager wsm;
    wsm.set_tab_name(tab);
    QCOMPARE(wsm.tab_name(), tab);
    QCOMPARE(wsm.get_code_friendly_ws_name(), name);
}

// Writes the same log in both forms and checks that line breaks and table characters in an entry
// cannot break up either layout.
void TestCoreWorksheet::activity_text_plain_and_markdown()
{
    WorksheetManager wsm;
    // Entries added before the load stay in the worksheet's log.
    wsm.add_log("Started | *early*");
    QVERIFY(wsm.load(csv_conf(_csv)).success);
    wsm.add_log_err("Bad thing\nsecond line");
    const QString plain = wsm.ws()->get_activity_text(false);
    const QStringList lines = plain.trimmed().split('\n');
    // Three entries make four lines, because the error message has a line break of its own.
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].endsWith("  Started | *early*"));
    QVERIFY(lines[1].contains("  Loaded 7 rows"));
    QVERIFY(lines[2].endsWith("  ERROR: Bad thing"));
    // The second line is indented by 21 spaces: 19 for the date and time and two for the gap
    // behind them.
    QCOMPARE(lines[3], QString(21, ' ') + "second line"); // under the text
    QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  ").match(lines[0]).hasMatch());

    // In Markdown a bare "|" would open another table cell and "*" would start emphasis, so both
    // are escaped, and a line break becomes <br> to keep the entry in one row. A row of two cells
    // has three unescaped bars; rows are told from the heading by the year they start with.
    const QString md = wsm.ws()->get_activity_text(true);
    QVERIFY(md.startsWith("# Activity log\n"));
    QVERIFY(md.contains("| Time | Activity |"));
    QVERIFY2(md.contains("Started \\| \\*early\\*"), qPrintable(md));
    QVERIFY(md.contains("**Error:** Bad thing<br>second line"));
    // Every table row has exactly its two cells.
    for (const QString& l : md.split('\n'))
        if (l.startsWith("| 2"))
            QCOMPARE(l.count(QRegularExpression("(?<!\\\\)\\|")), 3);
}


// --- data profiles ----------------------------------------------------------------

namespace {

// Numbers with a missing value and zeros, a constant column, a bool column,
// text with tied counts (first seen "west", then "north") and markup in a
// value and in a name.
DataFramePtr profile_fixture()
{
    // Looks like markup and holds "%1 %2" as well, so the page builder must neither pass the tags
    // through nor fill the places in.
    const QString markup = QStringLiteral("<script>alert(1)</script> %1 %2");
    std::vector<std::vector<CellValue>> rows;
    // Over 23 rows, units is missing in the rows 4, 9, 14 and 19 and zero in 0, 11 and 22. Price
    // is zero in every fourth row, six in all. "west" and "north" come 8 times each, "east" 4
    // times, and the markup 3 times in rows that would otherwise be "east".
    for (int i = 0; i < 23; ++i) {
        rows.push_back({i % 5 == 4 ? CellValue() : CellValue(int64_t((i * 7) % 11)),
                        CellValue(i % 4 == 0 ? 0.0 : 1.5 * i - 3.25), CellValue(int64_t(5)), CellValue(i % 3 == 0),
                        CellValue(i % 6 == 5 ? markup : QStringList{"west", "north", "east"}[i % 3])});
    }
    return DataFrame::from_rows({"units", "price", "const", "ok", "<b>region</b>"},
                                {"int64", "float64", "int64", "bool", "object"}, rows);
}

// NaN is passed as null in JSON, so null on the pandas side asks for an empty optional on ours.
// QVERIFY2 returns from this helper only: the test is marked as failed while its caller goes on to
// the next figure.
void compare_double(const std::optional<double>& ours, const QJsonValue& theirs, const char* what)
{
    if (theirs.isNull()) {
        QVERIFY2(!ours.has_value(), what);
        return;
    }
    QVERIFY2(ours.has_value(), what);
    QVERIFY2(std::abs(*ours - theirs.toDouble()) <= 1e-9 * std::max(1.0, std::abs(theirs.toDouble())),
             qPrintable(QStringLiteral("%1: %2 vs %3").arg(what).arg(*ours).arg(theirs.toDouble())));
}

} // namespace

// Profiles one frame on both sides and compares every count, figure, histogram and correlation.
// pandas reads the frame from a CSV file that FileWriter wrote.
void TestCoreWorksheet::profile_figures_match_pandas()
{
    if (!_pandas)
        QSKIP("pandas is not installed");
    const DataFramePtr df = profile_fixture();
    const QString csv = _dir.filePath("profile.csv");
    QVERIFY(FileWriter::write_csv(df, csv).success);
    // Bool columns count as numeric in pandas, so the script sorts them out by hand and lists
    // their values as texts. value_counts leaves tied values in the order they were first seen,
    // which is what places "west" before "north".
    const QJsonObject theirs = oracle::run(
        "import json, sys, math, numpy as np, pandas as pd\n"
        "df = pd.read_csv(sys.argv[1])\n"
        "def f(x):\n"
        "    return None if x is None or (isinstance(x, float) and math.isnan(x)) else float(x)\n"
        "cols = {}\n"
        "num = []\n"
        "for c in df.columns:\n"
        "    s = df[c]\n"
        "    d = {'count': int(s.count()), 'missing': int(s.isna().sum()), 'distinct': int(s.nunique())}\n"
        "    if pd.api.types.is_numeric_dtype(s) and not pd.api.types.is_bool_dtype(s):\n"
        "        num.append(c)\n"
        "        v = s.dropna().astype(float)\n"
        "        d.update(mean=f(v.mean()), std=f(v.std()), min=f(v.min()), q25=f(v.quantile(.25)),\n"
        "                 median=f(v.median()), q75=f(v.quantile(.75)), max=f(v.max()), zeros=int((v == 0).sum()))\n"
        "        d['bins'] = [int(x) for x in np.histogram(v, bins=10)[0]]\n"
        "    else:\n"
        "        top = list(s.dropna().astype(str).value_counts().items())[:10]\n"
        "        d['top'] = [[k, int(n)] for k, n in top]\n"
        "    cols[c] = d\n"
        "corr = df[num].corr()\n"
        "out = {'rows': len(df), 'dups': int(df.duplicated().sum()), 'cols': cols, 'corr_names': num,\n"
        "       'corr': [[f(corr.iloc[i, j]) for j in range(len(num))] for i in range(len(num))]}\n"
        "print(json.dumps(out))\n",
        {csv});
    QVERIFY(!theirs.isEmpty());

    const FrameProfile ours = DataProfile::profile_frame(df);
    QCOMPARE(ours.row_count, int64_t(theirs["rows"].toInt()));
    QCOMPARE(ours.duplicate_rows, int64_t(theirs["dups"].toInt()));
    // The five columns of the fixture; the loop below relies on each of them having an entry in
    // the pandas answer.
    QCOMPARE(int(ours.columns.size()), 5);
    const QJsonObject cols = theirs["cols"].toObject();
    for (const ColumnProfile& c : ours.columns) {
        const QJsonObject t = cols[c.name].toObject();
        QVERIFY2(!t.isEmpty(), qPrintable(c.name));
        QCOMPARE(c.count, int64_t(t["count"].toInt()));
        QCOMPARE(c.missing, int64_t(t["missing"].toInt()));
        QCOMPARE(c.distinct, int64_t(t["distinct"].toInt()));
        // The script writes bins only for columns it treats as numeric, so their presence tells
        // which kind pandas saw.
        QCOMPARE(c.numeric, t.contains("bins"));
        if (c.numeric) {
            compare_double(c.mean, t["mean"], "mean");
            compare_double(c.std, t["std"], "std");
            compare_double(c.min, t["min"], "min");
            compare_double(c.q25, t["q25"], "25%");
            compare_double(c.median, t["median"], "50%");
            compare_double(c.q75, t["q75"], "75%");
            compare_double(c.max, t["max"], "max");
            QCOMPARE(c.zeros, int64_t(t["zeros"].toInt()));
            // Both sides are brought into the same list type so that QCOMPARE can compare them as
            // a whole.
            QList<int64_t> bins(c.bins.begin(), c.bins.end());
            QList<int64_t> want;
            for (const QJsonValue& b : t["bins"].toArray())
                want << b.toInt();
            QCOMPARE(bins, want);
        } else {
            QJsonArray top;
            for (const auto& [value, n] : c.top_values)
                top.append(QJsonArray{value, qint64(n)});
            QCOMPARE(top, t["top"].toArray());
        }
    }
    QStringList names;
    for (const QJsonValue& n : theirs["corr_names"].toArray())
        names << n.toString();
    // Only units, price and const take part, in the order of the frame, and the matrix is indexed
    // by their position in this list.
    QCOMPARE(ours.corr_names, names);
    // A constant column has no spread, so pandas gives NaN for every pair with const, even with
    // itself, and our entries must be empty there.
    const QJsonArray corr = theirs["corr"].toArray();
    for (int i = 0; i < names.size(); ++i)
        for (int j = 0; j < names.size(); ++j)
            compare_double(ours.corr[size_t(i)][size_t(j)], corr[i].toArray()[j],
                           qPrintable(QStringLiteral("corr %1 %2").arg(names[i], names[j])));
}

// Reads the finished page as text and looks for what must and what must not be in it.
void TestCoreWorksheet::profile_page_is_self_contained_and_escaped()
{
    const DataFramePtr df = profile_fixture();
    // The first ten rows serve as the earlier state of the data to compare with, so the two row
    // counts on the page differ.
    const DataFramePtr original = df->head(10);
    const QString html = DataProfile::build_html(df, "sales <Profile>", original, "Original data");
    // No script, nothing fetched: a policy that forbids both, no source URL.
    QVERIFY(html.contains("Content-Security-Policy"));
    QVERIFY(html.contains("default-src 'none'"));
    QVERIFY(!html.contains("<script", Qt::CaseInsensitive));
    QVERIFY(!html.contains("src=", Qt::CaseInsensitive));
    QVERIFY(!html.contains("href=", Qt::CaseInsensitive));
    // Text from the data is escaped wherever it shows.
    QVERIFY(html.contains("&lt;script&gt;alert(1)&lt;/script&gt; %1 %2"));
    QVERIFY(html.contains("&lt;b&gt;region&lt;/b&gt;"));
    QVERIFY(html.contains("<h1>sales &lt;Profile&gt;</h1>"));
    // The comparison stands beside the profile: both titles, both row counts.
    QVERIFY(html.contains("compared with Original data"));
    QVERIFY(html.contains("<tr><td>Rows</td><td>23</td><td>10</td></tr>"));
    // One block for each of the five columns; the comparison is shown inside the blocks and adds
    // none.
    QCOMPARE(html.count("<div class=\"col\">"), 5);
    // Without a comparison there is one column of figures.
    const QString alone = DataProfile::build_html(df, "sales", nullptr);
    QVERIFY(alone.contains("<tr><td>Rows</td><td>23</td></tr>"));
    QVERIFY(!alone.contains("compared with"));

    // The file appears whole under its name, in a folder made for it.
    const QString path = _dir.filePath("profiles/a/p.html");
    DataProfile::write_html(path, html);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()), html);
    // Only the page itself is left in the folder, so a temporary file used while writing must be
    // gone by then.
    QCOMPARE(QDir(_dir.filePath("profiles/a")).entryList(QDir::Files), QStringList{"p.html"});
}

// Integers near 2^60 keep their spread (float64 values would round them to
// multiples of 256); a column holding an infinite value has its figures and
// no histogram, the page says why, and the correlations are still worked out.
void TestCoreWorksheet::profile_of_huge_integers_and_infinite_values()
{
    const int64_t base = int64_t(1) << 60;
    // Distances from 2^60, with repeated values and two far ones. Their mean is 4015 / 10 = 401.5.
    const std::vector<int64_t> steps{0, 5, 1000, 0, 3000, 1, 2, 3, 0, 4};
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::vector<CellValue>> rows;
    // The spread does not change when the same number is taken from every value, so it is worked
    // out from these small distances, which doubles hold exactly.
    double mean = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        rows.push_back({CellValue(base + steps[i]), CellValue(i == 3 ? -inf : double(i))});
        mean += double(steps[i]) / double(steps.size());
    }
    double squares = 0;
    for (int64_t d : steps)
        squares += (double(d) - mean) * (double(d) - mean);
    // Divides by n - 1, here 9, as pandas' std() does.
    const double exact_std = std::sqrt(squares / double(steps.size() - 1));
    const DataFramePtr df = DataFrame::from_rows({"big", "inf"}, {"int64", "float64"}, rows);

    const FrameProfile p = DataProfile::profile_frame(df);
    QVERIFY(p.columns[0].std);
    QVERIFY2(std::abs(*p.columns[0].std - exact_std) <= 1e-12 * exact_std,
             qPrintable(QString("%1 against %2").arg(*p.columns[0].std, 0, 'g', 17).arg(exact_std, 0, 'g', 17)));
    // An integer column of this size still gets its full histogram; only the column with the
    // infinite value goes without.
    QCOMPARE(int(p.columns[0].bins.size()), DataProfile::HISTOGRAM_BINS);
    const ColumnProfile& c = p.columns[1];
    QCOMPARE(c.count, int64_t(10));
    // The infinite value counts as a value: it is the minimum and is part of the count of 10. The
    // other rows hold 0 to 9 without 3, so the maximum is 9.
    QCOMPARE(c.min.value_or(0), -inf);
    QCOMPARE(c.max.value_or(0), 9.0);
    QVERIFY(c.bins.empty());
    QCOMPARE(c.no_histogram, QString("Column 'inf' holds infinite values: it has no histogram"));
    QVERIFY(DataProfile::build_html(df, "p").contains("Column 'inf' holds infinite values: it has no histogram."));
    // Correlations leave out the pairs holding an infinite value, as pandas' corr().
    QVERIFY(p.corr[0][1].has_value());
}

// The profile of integers past 2^53: the least and greatest values and the
// quartiles on a row as the column holds them, the other figures as the
// digits their doubles hold, marked "≈"; pandas computes each.
void TestCoreWorksheet::profile_figures_show_only_the_digits_they_have()
{
    if (!oracle::available())
        QSKIP("pandas is not installed");
    // The largest uint64 lies above the int64 range, so u also shows that such values are not read
    // as negative numbers.
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    std::vector<std::vector<CellValue>> rows;
    // a holds 2^62 plus 0, 1, 2, 3, 0. With five rows the quartiles fall on the sorted positions
    // 1, 2 and 3, exactly on rows, so they can be shown with all digits: 2^62, 2^62 + 1 and 2^62 +
    // 2.
    for (uint64_t k = 0; k < 5; ++k)
        rows.push_back({CellValue(top - 1000 * k), CellValue(int64_t((uint64_t(1) << 62) + k % 4))});
    const DataFramePtr df = DataFrame::from_rows({"u", "a"}, {"uint64", "int64"}, rows);
    // The script works out for itself whether a quartile falls on a row: k = 0.25 * 4 = 1 is
    // whole, so the value is taken from the sorted integers. Otherwise, as for the mean, it writes
    // the double behind the sign for "about".
    const QJsonObject theirs = oracle::run(QStringLiteral(
        "import json, numpy as np, pandas as pd\n"
        "cols = {'u': pd.Series([2**64 - 1 - 1000 * k for k in range(5)], dtype='uint64'),\n"
        "        'a': pd.Series([2**62 + k % 4 for k in range(5)], dtype='int64')}\n"
        "out = {}\n"
        "for c, s in cols.items():\n"
        "    srt, n, f = s.sort_values().tolist(), len(s), {}\n"
        "    f['Min'], f['Max'] = str(s.min()), str(s.max())\n"
        "    for q, name in [(0.25, '25%'), (0.5, '50%'), (0.75, '75%')]:\n"
        "        k = q * (n - 1)\n"
        "        f[name] = str(srt[int(k)]) if k == int(k) else '\u2248' + repr(float(s.quantile(q)))\n"
        "    f['Mean'] = '\u2248' + repr(float(s.mean()))\n"
        "    out[c] = f\n"
        "print(json.dumps(out))\n"));
    QVERIFY(!theirs.isEmpty());
    const FrameProfile p = DataProfile::profile_frame(df);
    for (const ColumnProfile& c : p.columns) {
        const QJsonObject t = theirs[c.name].toObject();
        // The figures are compared as the texts shown, since comparing numbers would miss digits
        // printed beyond what a double holds.
        for (const char* key : {"Min", "25%", "50%", "75%", "Max", "Mean"})
            QVERIFY2(c.figure_texts.value(key) == t[key].toString(),
                     qPrintable(QStringLiteral("%1 %2: ours '%3', pandas '%4'")
                                    .arg(c.name, key, c.figure_texts.value(key), t[key].toString())));
    }
    // The page shows them.
    const QString html = DataProfile::build_html(df, "p");
    QVERIFY(html.contains(QStringLiteral("18446744073709551615")) && html.contains(theirs["u"].toObject()["Mean"].toString()));
}

// Only the plain form is accepted: lower-case hexadecimal digits in groups parted by hyphens, with
// nothing before or after.
void TestCoreWorksheet::profile_ids_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("canonical") << "0f8b2c1e-7a4d-4c3b-9e2f-1a2b3c4d5e6f" << true;
    QTest::newRow("upper case") << "0F8B2C1E-7A4D-4C3B-9E2F-1A2B3C4D5E6F" << false;
    // QUuid::toString() writes the braces by default, so an id made that way has to be turned into
    // the form without them first.
    QTest::newRow("braces") << "{0f8b2c1e-7a4d-4c3b-9e2f-1a2b3c4d5e6f}" << false;
    QTest::newRow("path") << "../../etc/passwd" << false;
    // Starts with a valid id, so a check that looked only at the beginning of the text would let
    // it pass.
    QTest::newRow("id and a path") << "0f8b2c1e-7a4d-4c3b-9e2f-1a2b3c4d5e6f/../x" << false;
    QTest::newRow("empty") << "" << false;
}

void TestCoreWorksheet::profile_ids()
{
    QFETCH(QString, id);
    QFETCH(bool, accepted);
    QCOMPARE(DataProfile::is_profile_uuid(id), accepted);
}

// Makes a main function with a QCoreApplication, so the tests run without a display. The .moc file
// is included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestCoreWorksheet)
#include "test_core_worksheet.moc"
