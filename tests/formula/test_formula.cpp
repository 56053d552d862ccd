// The formula language and its engine: every built-in function, operators,
// nesting, text joining, placeholders, type errors and missing values,
// checked against pandas; instant_eval on each row against the RUN_FORMULA
// column; UDF calls through a caller; the catalogue and its help pages.
#include "../core/PandasOracle.h"

#include "lumivorexcore/dataprep/FilterCompiler.h"
#include "lumivorexcore/dataprep/FormulaEngine.h"
#include "lumivorexcore/dataprep/FunctionCatalog.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QtTest>
#include <cmath>

using namespace lumivorexcore;

namespace {

// The fixture, built the same way on both sides.
const char* PANDAS_FIXTURE = R"PY(
d = pd.DataFrame({
    "id": [1, 2, 3, 4, 5, 6],
    "price": [10.5, -2.25, np.nan, 0.0, 3.0, 100.0],
    "qty": [3, 5, 0, -4, 7, 2],
    "n2": [2, 3, 1, 2, 0, 5],
    "name": ["Alice", " bob ", None, "Ca rl", "dave", "EVE"],
    "flag": [True, False, True, False, True, False],
    "when": pd.to_datetime(["2024-01-15 10:30:00", "2023-12-31 23:59:59", None, "2024-02-29",
                            "2000-06-01 12:00:00.5", "1999-01-01"]),
    "cat": pd.Categorical(["x", "y", "x", None, "y", "x"]),
    "Unit Price": [1.5, 2.0, 2.5, 3.0, 3.5, 4.0],
    "a]b": [10, 20, 30, 40, 50, 60],
    "odd": ["\u00a0 7.5\u2003", "stra\u00dfe \ufb01x", None, "4 Mar 2021", "\u30002021-03\u2028", "20210304"],
})
)PY";

// Must hold the same rows as PANDAS_FIXTURE, value for value and in the same order, because
// results are compared cell by cell by row number. The first ten columns come from literal rows.
// The eleventh, odd, is added by copying those rows and appending one cell to each.
DataFramePtr fixture()
{
    // A default CellValue is the missing value (std::monostate). It stands for None, NaN and NaT
    // alike, and the column's dtype tells them apart.
    const CellValue na;
    // Time parts left out are zero, so ts(2024, 2, 29) is midnight. The last argument counts
    // microseconds: 500000 gives the half second of 12:00:00.5 in the pandas fixture.
    auto ts = [](int y, int mo, int day, int h = 0, int mi = 0, int s = 0, int64_t us = 0) {
        return CellValue(duck::Timestamp{timestamp_micros(y, mo, day, h, mi, s, us)});
    };
    // Gives each braced list the type std::vector<CellValue>, so that integers, decimals, texts,
    // booleans and dates can stand side by side in one row.
    auto row = [](std::initializer_list<CellValue> v) { return std::vector<CellValue>(v); };
    // Unicode blanks, letters whose capitals are two letters, date texts.
    const CellValue odd[] = {QString::fromUtf16(u"\u00a0 7.5\u2003"), QString::fromUtf16(u"stra\u00dfe \ufb01x"), na,
                             QString("4 Mar 2021"), QString::fromUtf16(u"\u30002021-03\u2028"), QString("20210304")};
    // Names, dtypes and the cells of each row are matched by position, so a new column needs an
    // entry at the same place in all three. Whole numbers are written as int64_t so that they are
    // stored as integers and not as another type CellValue can hold.
    DataFramePtr base = DataFrame::from_rows(
        {"id", "price", "qty", "n2", "name", "flag", "when", "cat", "Unit Price", "a]b"},
        {"int64", "float64", "int64", "int64", "object", "bool", "datetime64[ns]", "category", "float64", "int64"},
        {row({int64_t(1), 10.5, int64_t(3), int64_t(2), QString("Alice"), true, ts(2024, 1, 15, 10, 30), QString("x"),
              1.5, int64_t(10)}),
         row({int64_t(2), -2.25, int64_t(5), int64_t(3), QString(" bob "), false, ts(2023, 12, 31, 23, 59, 59),
              QString("y"), 2.0, int64_t(20)}),
         row({int64_t(3), na, int64_t(0), int64_t(1), na, true, na, QString("x"), 2.5, int64_t(30)}),
         row({int64_t(4), 0.0, int64_t(-4), int64_t(2), QString("Ca rl"), false, ts(2024, 2, 29), na, 3.0,
              int64_t(40)}),
         row({int64_t(5), 3.0, int64_t(7), int64_t(0), QString("dave"), true, ts(2000, 6, 1, 12, 0, 0, 500000),
              QString("y"), 3.5, int64_t(50)}),
         row({int64_t(6), 100.0, int64_t(2), int64_t(5), QString("EVE"), false, ts(1999, 1, 1), QString("x"), 4.0,
              int64_t(60)})});
    // The frame is rebuilt from its own cells rather than extended, which leaves the ten literal
    // columns as they are above.
    std::vector<std::vector<CellValue>> rows;
    for (int64_t r = 0; r < base->row_count(); ++r) {
        std::vector<CellValue> cells;
        for (int c = 0; c < base->column_count(); ++c)
            cells.push_back(base->value(r, c));
        // odd is indexed by row number, so it needs an entry for each of the six rows. Adding a
        // row to base without one here would read past the end of the array.
        cells.push_back(odd[r]);
        rows.push_back(cells);
    }
    return DataFrame::from_rows(base->columns() + QStringList{"odd"}, base->dtypes() + QStringList{"object"}, rows);
}

// Formula, and the pandas expression over `d` that gives the same column.
struct Case {
    // UTF-8 text in the formula language. It is also the key under which the expected cells are
    // kept, so two cases with the same formula would share one entry, the later one replacing the
    // earlier.
    const char* formula;
    // A single Python expression, since it goes through eval(). It may give a Series, a numpy
    // array or one value; one value is repeated on every row, as a constant formula is.
    const char* pandas;
};

// The place in this table ties a case to its pandas answer, and every built-in function needs at
// least one entry here. Where the two languages count differently, the pandas side makes up for
// it: MID counts from 1, so MID(col[name], 2, 3) is str[1:4], and FIND is str.find() + 1, which
// turns Python's -1 for "not found" into 0.
const Case CASES[] = {
    // MATH
    {"ABS(col[price])", "d.price.abs()"},
    {"ABS(col[qty])", "d.qty.abs()"},
    {"ROUND(col[price])", "d.price.round()"},
    {"ROUND(col[price], 1)", "d.price.round(1)"},
    {"ROUND(col[qty], -1)", "d.qty.round(-1)"},
    // Places from a column: each row as numpy rounds it.
    {"ROUND(col[price] * 7.77, col[n2] - 2)", "pd.Series([np.round(p, k) for p, k in zip(d.price * 7.77, d.n2 - 2)])"},
    {"ROUND(col[qty] * 37, 1 - col[n2])", "pd.Series([np.round(q, k) for q, k in zip(d.qty * 37, 1 - d.n2)])"},
    // Halves as pandas sees them after scaling: 1784.745 * 100 is just below
    // 178474.5 in binary, so pandas gives 1784.74.
    {"ROUND(col[price] * 0 + 1784.745, 2)", "(d.price * 0 + 1784.745).round(2)"},
    {"ROUND(col[price] * 0 + 2.675, 2)", "(d.price * 0 + 2.675).round(2)"},
    {"ROUND(col[price] * 0 + 1250.0, -2)", "(d.price * 0 + 1250.0).round(-2)"},
    {"CEIL(col[price])", "np.ceil(d.price)"},
    {"CEIL(col[qty])", "d.qty"},
    {"FLOOR(col[price])", "np.floor(d.price)"},
    {"TRUNC(col[price])", "np.trunc(d.price)"},
    {"SQRT(col[price])", "np.sqrt(d.price.where(d.price >= 0))"},
    {"POWER(col[qty], 2)", "d.qty.astype(float) ** 2"},
    {"POWER(col[price], 0.5)", "d.price ** 0.5"},
    {"EXP(col[qty])", "np.exp(d.qty)"},
    {"LN(col[price])", "np.log(d.price.where(d.price > 0))"},
    {"LOG10(col[qty])", "np.log10(d.qty.where(d.qty > 0).astype(float))"},
    {"LOG(100, 1)", "np.nan"},
    {"EXP(1000)", "np.inf"},
    {"LOG(col[price], 2)", "np.log(d.price.where(d.price > 0)) / np.log(2)"},
    {"MOD(col[qty], col[n2])", "d.qty % d.n2"},
    {"MOD(col[price], 4)", "d.price % 4"},
    {"MOD(-7, 3)", "-7 % 3"},
    // Python's %: y added only where the signs differ, so no digits are
    // lost and nothing overflows.
    {"MOD(col[price] * 0 + 0.1, 1000000)", "(d.price * 0 + 0.1) % 1000000"},
    {"MOD(col[price] * 0 + 1234.5678, 1e12)", "(d.price * 0 + 1234.5678) % 1e12"},
    {"MOD(col[price], -1e12)", "d.price % -1e12"},
    {"MOD(2.5, 1.5e308)", "2.5 % 1.5e308"},
    {"MOD(1e308, 1.5e308)", "1e308 % 1.5e308"},
    {"MOD(0 - 1e-17, 1)", "-1e-17 % 1"},
    {"MOD(5, 9223372036854775807)", "5 % 9223372036854775807"},
    {"MOD(col[qty], 9223372036854775807)", "d.qty % 9223372036854775807"},
    {"MOD(col[qty], -3)", "d.qty % -3"},
    {"MOD(-9223372036854775807 - 1, -1)", "(-9223372036854775807 - 1) % -1"},
    {"MOD(col[price] * 0 - 0.0, -2)", "(d.price * 0 - 0.0) % -2"},
    {"SIGN(col[price])", "np.sign(d.price)"},
    {"PI()", "np.pi"},
    {"GREATEST(col[price], col[qty], 1)", "pd.concat([d.price, d.qty, pd.Series([1] * 6)], axis=1).max(axis=1)"},
    {"LEAST(col[qty], col[n2])", "d[['qty', 'n2']].min(axis=1)"},
    // TEXT
    {"UPPER(col[name])", "d.name.str.upper()"},
    {"LOWER(col[name])", "d.name.str.lower()"},
    // Python's final sigma and dotted capital I.
    {"LOWER('ΣΑΣ ΟΔΟΣ, İstanbul Σ.')",
     "'ΣΑΣ ΟΔΟΣ, İstanbul Σ.'.lower()"},
    {"LEN(col[name])", "d.name.str.len()"},
    {"TRIM(col[name])", "d.name.str.strip()"},
    {"LTRIM(col[name])", "d.name.str.lstrip()"},
    {"RTRIM(col[name])", "d.name.str.rstrip()"},
    {"LEFT(col[name], 2)", "d.name.str[:2]"},
    {"RIGHT(col[name], 2)", "d.name.str[-2:]"},
    {"MID(col[name], 2, 3)", "d.name.str[1:4]"},
    {"MID(col[name], 3)", "d.name.str[2:]"},
    {"REPLACE(col[name], 'a', 'A')", "d.name.str.replace('a', 'A', regex=False)"},
    // An empty part occurs before each character and at the end.
    {"REPLACE(col[name], '', '-')", "d.name.str.replace('', '-', regex=False)"},
    {R"(REPLACE('a.b*c', '', '\\1'))", R"('a.b*c'.replace('', '\\1'))"},
    {"REPLACE(col[name], LEFT(col[name], 0), '+')", "d.name.str.replace('', '+', regex=False)"},
    {"REPLACE(col[odd], '', '|')", "d.odd.str.replace('', '|', regex=False)"},
    {"CONCAT(col[name], '-', 'x')", "d.name.fillna('') + '-x'"},
    {"CONTAINS(col[name], 'a')", "d.name.str.contains('a', regex=False)"},
    {"STARTS_WITH(col[name], 'A')", "d.name.str.startswith('A')"},
    {"ENDS_WITH(col[name], 'e')", "d.name.str.endswith('e')"},
    {"FIND(col[name], 'a')", "d.name.str.find('a') + 1"},
    {"REPEAT(col[name], 2)", "d.name.str.repeat(2)"},
    {"REVERSE(col[name])", "d.name.str[::-1]"},
    {"SPLIT_PART(col[name], ' ', 2)", "d.name.map(lambda s: (s.split(' ') + [''])[1], na_action='ignore')"},
    {"TEXT(col[price])", "d.price.map(repr, na_action='ignore')"},
    {"TEXT(col[qty])", "d.qty.astype(str)"},
    // pandas' astype(str): one form for the whole column (here with the
    // milliseconds one value has).
    {"TEXT(col[when])", "d.when.astype(str).where(d.when.notna())"},
    {"TEXT(col[flag])", "d.flag.astype(str)"},
    {"VALUE(' 12.5 ')", "12.5"},
    {"VALUE(col[name])", "pd.to_numeric(d.name.str.strip(), errors='coerce')"},
    {"TRIM(col[odd])", "d.odd.str.strip()"},
    {"LTRIM(col[odd])", "d.odd.str.lstrip()"},
    {"RTRIM(col[odd])", "d.odd.str.rstrip()"},
    {"VALUE(col[odd])", "pd.to_numeric(d.odd.str.strip().where(d.odd.str.strip().str.fullmatch(r'[0-9.]+') == True), "
                        "errors='coerce')"},
    {"UPPER(col[odd])", "d.odd.str.upper()"},
    {"UPPER('stra\u00dfe')", "'STRASSE'"},
    // STATISTICS: the whole column's value on every row
    {"SUM(col[price])", "d.price.sum()"},
    {"SUM(col[qty])", "d.qty.sum()"},
    {"MEAN(col[price])", "d.price.mean()"},
    {"MEDIAN(col[qty])", "d.qty.median()"},
    {"MIN(col[name])", "d.name.dropna().min()"},
    {"MAX(col[when])", "d.when.max()"},
    {"MIN(col[qty])", "d.qty.min()"},
    {"STD(col[price])", "d.price.std()"},
    {"VAR(col[qty])", "d.qty.var()"},
    {"STD(col[price] / col[n2])", "(d.price / d.n2).std()"}, // 3.0 / 0 is inf: no std
    {"VAR(col[price] / col[n2])", "(d.price / d.n2).var()"},
    {"COUNT(col[name])", "d.name.count()"},
    {"COUNT_MISSING(col[price])", "d.price.isna().sum()"},
    {"COUNT_UNIQUE(col[cat])", "d.cat.nunique()"},
    {"QUANTILE(col[price], 0.25)", "d.price.quantile(0.25)"},
    {"MAD(col[price])", "d.price.mad()"},
    {"MAD(col[price] / col[n2])", "(d.price / d.n2).mad()"}, // inf - inf is skipped
    {"col[price] - MEAN(col[price])", "d.price - d.price.mean()"},
    {"ROUND(MEAN(col[price] * 2), 2)", "round((d.price * 2).mean(), 2)"},
    // DATETIME
    {"YEAR(col[when])", "d.when.dt.year"},
    {"MONTH(col[when])", "d.when.dt.month"},
    {"DAY(col[when])", "d.when.dt.day"},
    {"HOUR(col[when])", "d.when.dt.hour"},
    {"MINUTE(col[when])", "d.when.dt.minute"},
    {"SECOND(col[when])", "d.when.dt.second"},
    {"WEEKDAY(col[when])", "d.when.dt.dayofweek"},
    {"QUARTER(col[when])", "d.when.dt.quarter"},
    {"DAY_OF_YEAR(col[when])", "d.when.dt.dayofyear"},
    {"DATE(2024, 2, 29)", "pd.Timestamp(2024, 2, 29)"},
    {"DATE(2000 + col[qty], 2, 29)",
     "pd.to_datetime(pd.DataFrame({'year': 2000 + d.qty, 'month': 2, 'day': 29}), errors='coerce')"},
    {"TO_DATETIME('2024-03-01 08:00:00')", "pd.Timestamp('2024-03-01 08:00:00')"},
    {"TO_DATETIME(col[name])", "pd.Series([pd.NaT] * 6)"},
    {"TO_DATETIME(col[odd])", "pd.to_datetime(d.odd, errors='coerce')"},
    {"TO_DATETIME('March 4 2021 10:20')", "pd.Timestamp('2021-03-04 10:20')"},
    {"ADD_DAYS(col[when], 1.5)", "d.when + pd.Timedelta(days=1.5)"},
    // Dates outside pandas' range (1677-09-21 00:12:43 to 2262-04-11
    // 23:47:16) are missing.
    {"DATE(2262, 4, 29)", "pd.NaT"},
    {"DATE(2262, 4, 11)", "pd.Timestamp(2262, 4, 11)"},
    {"DATE(1677, 9, 21)", "pd.NaT"},
    {"DATE(1677, 9, 22)", "pd.Timestamp(1677, 9, 22)"},
    {"DATE(20000, 1, 1)", "pd.NaT"},
    {"ADD_DAYS(DATE(2262, 5, 1), -1)", "pd.NaT"},
    {"ADD_DAYS(DATE(2262, 4, 11), 0.99)", "pd.Timestamp(2262, 4, 11) + pd.Timedelta(days=0.99)"},
    {"ADD_DAYS(col[when], 100000 - 200000 * col[flag])", "(d.when - pd.Timedelta(days=100000)).where(d.flag)"},
    {"ADD_DAYS(col[when], 1e300)", "pd.Series([pd.NaT] * 6)"},
    {"DAYS_BETWEEN(col[when], DATE(2000, 1, 1))", "(d.when - pd.Timestamp(2000, 1, 1)).dt.days"},
    {"FORMAT_DATE(col[when], '%d/%m/%Y %H:%M')", "d.when.dt.strftime('%d/%m/%Y %H:%M')"},
    // The directives of Python's strftime that the engine's lacks or reads otherwise.
    {"FORMAT_DATE(col[when], '%e|%C|%k|%l|%D|%F|%R|%T|%r|%h|%u|%V|%G|%g|%c|%x|%X|%-d|%_m|%^a|%P|%Q|%n|%t|%%|%f|%z')",
     "d.when.dt.strftime('%e|%C|%k|%l|%D|%F|%R|%T|%r|%h|%u|%V|%G|%g|%c|%x|%X|%-d|%_m|%^a|%P|%Q|%n|%t|%%|%f|%z')"},
    {"col[when] - DATE(2000, 1, 1)", "d.when - pd.Timestamp(2000, 1, 1)"},
    // LOGIC
    {"IF(col[price] > 5, 'big', 'small')", "pd.Series(np.where(d.price > 5, 'big', 'small'))"},
    {"IF(col[flag], col[qty], col[price])", "pd.Series(np.where(d.flag, d.qty, d.price))"},
    {"IF(IS_BLANK(col[name]), 'none', UPPER(col[name]))", "d.name.str.upper().fillna('none')"},
    {"AND(col[flag], col[qty] > 0)", "d.flag & (d.qty > 0)"},
    {"OR(col[flag], col[price] > 50, col[qty] == 0)", "d.flag | (d.price > 50) | (d.qty == 0)"},
    {"NOT(col[price] > 0)", "~(d.price > 0)"},
    {"XOR(col[flag], col[qty] > 2)", "d.flag ^ (d.qty > 2)"},
    {"IS_BLANK(col[name])", "d.name.isna()"},
    {"IF_BLANK(col[price], 0)", "d.price.fillna(0)"},
    {"IF_BLANK(col[name], 'none')", "d.name.fillna('none')"},
    {"BETWEEN(col[qty], 0, 3)", "d.qty.between(0, 3)"},
    {"BETWEEN(col[price], 0, 10.5)", "d.price.between(0, 10.5)"},
    // operators, nesting, text joining, literals, missing values
    {"col[price] * 2 + col[qty]", "d.price * 2 + d.qty"},
    {"col[qty] / col[n2]", "d.qty / d.n2"},
    {"col[price] / 0", "d.price / 0"},
    {"(col[qty] - 10) * -1", "(d.qty - 10) * -1"},
    {"-col[price]", "-d.price"},
    {"col[Unit Price] * col[qty]", "d['Unit Price'] * d.qty"},
    {"col[a]b] + 1", "d['a]b'] + 1"},
    {"col[qty] + col[flag]", "d.qty + d.flag"},
    {"UPPER(LEFT(TRIM(col[name]), 3)) + '-' + TEXT(col[qty])",
     "d.name.str.strip().str[:3].str.upper() + '-' + d.qty.astype(str)"},
    {"'a' + 'b' + col[name]", "'ab' + d.name"},
    {"col[cat] + '_'", "d.cat.astype(object) + '_'"},
    {"col[name] == 'dave'", "d.name == 'dave'"},
    {"col[name] != 'dave'", "d.name != 'dave'"},
    {"col[when] > '2001-01-01'", "d.when > '2001-01-01'"},
    {"col[flag] == True", "d.flag == True"},
    {"col[qty] >= 3 and col[price] < 50", "(d.qty >= 3) & (d.price < 50)"},
    {"not col[flag] or col[qty] == 0", "(~d.flag) | (d.qty == 0)"},
    {"ABS(col[price]) + \nROUND(col[qty] / 3, 2)", "d.price.abs() + (d.qty / 3).round(2)"},
    // Nested calls over missing values, division by zero and undefined results.
    {"ROUND(SQRT(ABS(col[price])) + LN(col[qty] + 1), 2)",
     "(np.sqrt(d.price.abs()) + np.log((d.qty + 1).where(d.qty + 1 > 0))).round(2)"},
    {"ROUND(col[price] / col[n2], 1)", "(d.price / d.n2).round(1)"},
    {"ROUND(LN(col[qty] / col[n2]) * SQRT(col[qty] - 3), 3)",
     "(np.log((d.qty / d.n2).where(d.qty / d.n2 > 0)) * np.sqrt((d.qty - 3).where(d.qty >= 3))).round(3)"},
    {"True", "True"},
    {"'abc'", "'abc'"},
    {"--5", "5"},
    {".5 + 5.", "5.5"},
    {"BLANK", "np.nan"},
    {"col[price] + BLANK", "d.price + np.nan"},
    {"5 + BLANK", "np.nan"},
    {"MONTH(BLANK)", "np.nan"},
    {"DAY_OF_YEAR(BLANK) + 1", "np.nan"},
    {"ADD_DAYS(BLANK, 1)", "pd.NaT"},
    {"col[qty] == 'a'", "d.qty == 'a'"},
    {"col[qty] != 'a'", "d.qty != 'a'"},
};

// Each expression has its own try, so one that raises gives its error as a string while the others
// still give arrays of rows; initTestCase tells the two apart by that type. Taking r.values drops
// the index, so cells line up by position. The script needs d, _dump and the imports from the text
// put before it.
const char* ORACLE_RUN = R"PY(
cases = json.loads(sys.argv[1])
out = []
for e in cases:
    try:
        r = eval(e)
        if isinstance(r, np.ndarray):
            r = pd.Series(r)
        if not isinstance(r, pd.Series):
            r = pd.Series([r] * len(d))
        out.append(_dump(pd.DataFrame({'r': r.values}))['cells'])
    except Exception as ex:
        out.append(repr(ex))
print(json.dumps({'res': out}))
)PY";

// The texts of one column from top to bottom. A missing cell becomes an empty text, so it counts
// in the comparison and keeps its place in the list.
QStringList column_texts(const DataFramePtr& df, int col)
{
    QStringList out;
    for (int64_t r = 0; r < df->row_count(); ++r)
        out << df->cell_text(r, col);
    return out;
}

// Calls UDFs in SQL: udf_double doubles its argument, udf_join joins two
// texts with "|", udf_fail raises as Python would, udf_const gives one value.
class SqlUdfCaller : public UdfCaller {
public:
    // The number of argument rows of each call, in call order. udf_calls reads it to tell a call
    // over the whole column from a call for one row.
    QList<int64_t> rows_seen;

    // Stands in for the Python worker: the function is chosen by its name and the code text in
    // UdfDef is not run. Each result is a frame with one column, r, whose rows follow the order of
    // the argument rows.
    DataFramePtr call_udf(const UdfDef& udf, const DataFramePtr& args) override
    {
        // Recorded before the function is chosen, so a call that ends in the error below is
        // counted too.
        rows_seen << args->row_count();
        // A function without arguments gets a frame with no columns, so there is no table to
        // select from and the text stays empty; udf_const does not use it.
        const QString from = args->column_count() ? args->table_sql() : QString();
        // ORDER BY rowid keeps the results in the order of the arguments; without it SQL promises
        // no order and values could land on other rows. 2 * %1 keeps whole numbers whole, so 3
        // gives 6 while 10.5 gives 21.0.
        if (udf.name == QLatin1String("udf_double"))
            return DataFrame::from_query(
                QStringLiteral("SELECT 2 * %1 AS r FROM %2 ORDER BY rowid").arg(args->column_sql(0), from));
        // In SQL, || with NULL gives NULL, so a missing name makes the joined text missing. The
        // third row of udf_calls' "two arguments" case counts on that.
        if (udf.name == QLatin1String("udf_join"))
            return DataFrame::from_query(QStringLiteral("SELECT %1 || '|' || %2 AS r FROM %3 ORDER BY rowid")
                                             .arg(args->column_sql(0), args->column_sql(1), from));
        // One row, however many rows the formula covers. The engine has to repeat it: UDF_CONST()
        // + col[id] is expected to give 43 to 48.
        if (udf.name == QLatin1String("udf_const"))
            return DataFrame::from_query(QStringLiteral("SELECT 42 AS r"));
        throw UserError(QStringLiteral("Traceback (most recent call last):\n  File \"<udf>\", line 2, in %1\n"
                                       "ZeroDivisionError: division by zero")
                            .arg(udf.name));
    }
};

// Order counts: udf_defs_from_code expects the names in this order and reads entry 1, whose def
// comes after an import line. The calling tests use these texts for the names, while SqlUdfCaller
// does the work, so the two must agree on names and arguments.
const QStringList UDF_CODE{
    "def udf_double(x: float) -> float:\n    return 2 * x\n",
    "import math\n\ndef udf_join(a: str, b: str) -> str:\n    return a + '|' + b\n",
    "def udf_fail(x):\n    return x / 0\n",
    "def udf_const():\n    return 42\n",
};

// What a call threw, or two empty texts when it threw nothing. An empty type is therefore the sign
// of success throughout these tests.
struct Caught {
    QString type;
    QString msg;
};

// Runs f and turns whatever it throws into a type name and a text, so that a test can compare
// errors as plain values. The result of f itself has to leave through a variable the lambda
// captures by reference; that variable keeps its earlier value when f throws.
template <typename F>
Caught caught(F f)
{
    try {
        f();
    } catch (...) {
        // catch (...) gives no object to work with, so the exception is taken as a pointer, which
        // both helpers accept whatever its class.
        const std::exception_ptr e = std::current_exception();
        return {formula_error_type(e), Err::exception_text(e)};
    }
    return {};
}

// Builds the step as a worksheet would hold it, for tests that need what StepExecutor adds to
// apply_formula: the message, the check of the column name and the replacing of a column.
Step formula_step(const QString& name, const QString& formula, const QStringList& udf_code = {})
{
    StepParams p;
    p[StepParam::NEW_COLUMN_NAME] = name;
    p[StepParam::FORMULA_EXPRESSION] = formula;
    // The parameter is left out altogether when there is no UDF code, so plain formulas run
    // through a step that lacks it.
    if (!udf_code.isEmpty())
        p[StepParam::UDF_DEF_CODE_LIST] = udf_code;
    return Step(StepType::RUN_FORMULA, p);
}

} // namespace

// Qt Test runs the private slots in the order they are declared. initTestCase comes first and
// fills the shared members, a slot ending in _data supplies the rows for the slot of that name,
// and cleanup follows every test function and every data row. The tests read the shared frame and
// must leave it unchanged.
class TestFormula : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // The UDF caller is global state. Taking it away after each test lets udf_errors start without
    // a worker, though udf_calls has installed one just before.
    void cleanup() { set_udf_caller(nullptr); }

    void formula_table_data();
    void formula_table();
    void every_function_is_in_the_table();
    void catalogue_entries_are_well_formed();
    void help_pages_exist();
    void round_as_numpy();
    void square_root_as_numpy();
    void dates_outside_pandas_range_are_counted();
    void zoned_texts_compare_as_instants();

    void errors_data();
    void errors();
    void fails_as_its_rows_fail_data();
    void fails_as_its_rows_fail();
    void rows_out_of_range();
    void blank_formula_is_refused();

    void run_formula_step_adds_or_replaces();
    void udf_calls_data();
    void udf_calls();
    void udf_errors();
    void udf_defs_from_code();
    void statistics_are_cached_per_frame();
    void deep_nesting();
    void filters_still_refuse_placeholders_and_calls();

private:
    // Shared by nearly all tests. Applying a formula gives a new frame, and
    // run_formula_step_adds_or_replaces checks that this one keeps its old type and values.
    DataFramePtr _df;
    // Each array holds one entry per row, itself an array with a single cell text, because the
    // oracle dumps a frame of one column. It stays empty when pandas is not available.
    QHash<QString, QJsonArray> _expected; // pandas' cells per formula
    // False when pandas cannot be used. Tests then make the checks that need no reference and skip
    // the rest.
    bool _oracle = false;
};

// Asks pandas for all cases in one run, so the table costs a single Python start instead of one
// per formula. If a check fails here, Qt Test runs none of the test functions.
void TestFormula::initTestCase()
{
    _df = fixture();
    _oracle = oracle::available();
    // Without pandas the frame is still ready, and the tests that do not compare with it run as
    // usual.
    if (!_oracle)
        return;
    QJsonArray exprs;
    for (const Case& c : CASES)
        exprs.append(QString::fromUtf8(c.pandas));
    // The three texts form one script, and their order matters: the dump helper, then the frame d,
    // then the loop that uses both. The expressions travel as a JSON list in the first argument.
    const QJsonObject res = oracle::run(QString::fromLatin1(oracle::DUMP) + QString::fromLatin1(PANDAS_FIXTURE) +
                                            QString::fromLatin1(ORACLE_RUN),
                                        {QString::fromUtf8(QJsonDocument(exprs).toJson(QJsonDocument::Compact))});
    const QJsonArray all = res.value("res").toArray();
    QCOMPARE(all.size(), int(std::size(CASES)));
    for (int i = 0; i < all.size(); ++i) {
        // A string in place of an array is the repr() of a Python exception, which means the
        // pandas expression itself is wrong. The message shows the expression with that error.
        QVERIFY2(all[i].isArray(), qPrintable(QStringLiteral("%1: %2").arg(CASES[i].pandas, all[i].toString())));
        _expected.insert(QString::fromUtf8(CASES[i].formula), all[i].toArray());
    }
}

void TestFormula::formula_table_data()
{
    QTest::addColumn<QString>("formula");
    // A line break inside a formula is written as \n in the row's name to keep test output on one
    // line. The data column carries the formula with its real line break.
    for (const Case& c : CASES)
        QTest::newRow(qPrintable(QString::fromUtf8(c.formula).replace('\n', "\\n"))) << QString::fromUtf8(c.formula);
}

// Checks one formula three ways: the shape of the step's frame, the live row test against that
// column, and the column against pandas. The first two need no pandas, so they come before the
// skip.
void TestFormula::formula_table()
{
    QFETCH(QString, formula);
    DataFramePtr out;
    const Caught failed = caught([&] { out = apply_formula(_df, "r", formula, {}); });
    // out stays null when apply_formula throws, and the message then shows the caught error.
    QVERIFY2(out, qPrintable(failed.type + ": " + failed.msg));
    QCOMPARE(out->row_count(), _df->row_count());
    QCOMPARE(out->column_count(), _df->column_count() + 1);
    QCOMPARE(out->column_name(out->column_count() - 1), QStringLiteral("r"));
    const int col = out->column_count() - 1;
    const QString dt = out->dtype(col);
    const QStringList ours = column_texts(out, col);

    // instant_eval on row i is row i of the step's column.
    for (int64_t r = 0; r < _df->row_count(); ++r) {
        CellValue v;
        const Caught e = caught([&] { v = instant_eval(formula, _df, r, {}); });
        QVERIFY2(e.type.isEmpty(), qPrintable(e.type + ": " + e.msg));
        // The row value is written with the column's dtype, because the same value can have
        // different texts: a decimal on its own does not show what form its column takes.
        QCOMPARE(cell_text(v, dt), ours[int(r)]);
    }
    // The other columns are untouched.
    for (int c = 0; c < _df->column_count(); ++c)
        QCOMPARE(column_texts(out, c), column_texts(_df, c));

    // Placed after the engine's checks against itself, so those still count on a machine without
    // pandas.
    if (!_oracle)
        QSKIP("pandas is not available");
    const QJsonArray theirs = _expected.value(formula);
    QCOMPARE(theirs.size(), ours.size());
    for (int r = 0; r < ours.size(); ++r) {
        // Row r, then the single cell in that row.
        const QString t = theirs[r].toArray()[0].toString();
        // The tolerance of 1e-12 allows for last digits that differ between math libraries. ROUND
        // and SQRT, where the last digit matters, have exact tests of their own below.
        QVERIFY2(oracle::same_cell(ours[r], t, dtype::is_integer(dt), 1e-12),
                 qPrintable(QStringLiteral("row %1: ours '%2' (%3), pandas '%4'").arg(r).arg(ours[r], dt, t)));
    }
}

// Guards the table's completeness: a function added to the catalogue fails here until CASES has a
// formula that calls it.
void TestFormula::every_function_is_in_the_table()
{
    QSet<QString> used;
    // Takes a name in capitals that stands right before a parenthesis, so
    // UPPER(LEFT(TRIM(col[name]), 3)) gives UPPER, LEFT and TRIM, while col[name] gives nothing. A
    // blank before the parenthesis would hide the call.
    static const QRegularExpression call(QStringLiteral("([A-Z][A-Z0-9_.]*)\\("));
    for (const Case& c : CASES) {
        QRegularExpressionMatchIterator it = call.globalMatch(QString::fromUtf8(c.formula));
        while (it.hasNext())
            used.insert(it.next().captured(1));
    }
    // Checked in one direction: each built-in must be among the names found, and other names found
    // do no harm.
    for (const LVXFunction& f : builtin_functions())
        QVERIFY2(used.contains(f.name), qPrintable(f.name + " has no case in the formula table"));
}

// ROUND rounds the binary double as numpy.round does (scale, rint, scale
// back), not its decimal text: compared cell for cell, without tolerance,
// with Debian's pandas over a table of values and places.
void TestFormula::round_as_numpy()
{
    // Halves that binary cannot hold exactly, true halves, both signs, and the ends of the double
    // range. 128.85 / 3 has to stay first or at least finite values must lead, since the two
    // formulas below read row 0, where x * 0 must be zero.
    const std::vector<double> xs{128.85 / 3, 533.205, 1784.745, 2.675, 0.5, 1.5, 2.5, -2.5, -0.5, 0.125, 0.375,
                                 -0.375, 9.995, 0.045, 1234.5678, -1234.5678, 1250.0, 0.0, 1e300, -1e300,
                                 1.7976931348623157e308, 5e-324, 123456789.123456789, 4503599627370495.5,
                                 1e15 + 0.5, 42.949999999999996, 0.1 + 0.2, 1.0 / 3, 2.0 / 3, 1e-5, 123.456e10};
    // Halves at the tens place on both sides of zero, and whole numbers past 2^53.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so rounding it by way of a double
    // would change it even at 0 places.
    const std::vector<int64_t> ns{125, 135, -15, -25, 0, 7, 9007199254740993, 1000000000000000005};
    // Goes well past what a double can scale by: 10^400 is beyond its range, and 1e300 scaled by
    // 10^10 already overflows. 25 and -23 need powers of ten above 10^22, the last one a double
    // holds exactly.
    const QList<int> places{0, 1, 2, 3, 5, 10, 17, 25, 300, 400, -1, -2, -3, -10, -23, -400};
    std::vector<std::vector<CellValue>> rows;
    QStringList x_texts;
    for (double x : xs) {
        rows.push_back({x, CellValue(int64_t(1))});
        // Seventeen significant digits are enough to give back the same double, so Python's
        // float() starts from exactly the number the engine sees.
        x_texts << QString::number(x, 'g', 17);
    }
    rows.push_back({CellValue(), CellValue(int64_t(1))}); // missing stays missing
    x_texts << "nan";
    const DataFramePtr df = DataFrame::from_rows({"x", "one"}, {"float64", "int64"}, rows);
    std::vector<std::vector<CellValue>> int_rows;
    QStringList n_texts;
    for (int64_t n : ns) {
        int_rows.push_back({CellValue(n)});
        // Sent as text for the same reason: a JSON number read as a double would turn
        // 9007199254740993 into 9007199254740992.
        n_texts << QString::number(n);
    }
    const DataFramePtr ints = DataFrame::from_rows({"n"}, {"int64"}, int_rows);

    // The issue's two cases as formulas over a column.
    const DataFramePtr issue = apply_formula(df, "r", "ROUND(col[x] * 0 + 128.85 / 3, 1)", {});
    // 42.9 and not 43.0, because the quotient times 10 falls just below 429.5. In the next check
    // 533.21 means the scaled value lies just above 53320.5; an exact half would go to the even
    // 53320. Column 2 is the new one, after x and one.
    QCOMPARE(issue->cell_text(0, 2), QStringLiteral("42.9"));
    QCOMPARE(apply_formula(df, "r", "ROUND(col[x] * 0 + 533.205, 2)", {})->cell_text(0, 2), QStringLiteral("533.21"));

    // One comparison: the formula, the pandas expression for it, the frame it reads, and the index
    // its result column will have in the output (2 after x and one, 1 after n).
    struct Run {
        QString formula, pandas;
        DataFramePtr frame;
        int col;
    };
    QList<Run> runs;
    for (int d : places) {
        runs << Run{QStringLiteral("ROUND(col[x], %1)").arg(d), QStringLiteral("x.round(%1)").arg(d), df, 2};
        // Whole numbers are compared down to the thousands; the larger negative places run on the
        // decimal column alone.
        if (d >= -3)
            runs << Run{QStringLiteral("ROUND(col[n], %1)").arg(d), QStringLiteral("n.round(%1)").arg(d), ints, 1};
    }
    // Places given by a column (pow() is exact to 1e22) and by default.
    runs << Run{"ROUND(col[x], col[one])", "x.round(1)", df, 2} << Run{"ROUND(col[x])", "x.round()", df, 2};
    // The two fixed results above are checked with or without pandas; the rest has nothing to
    // compare with.
    if (!_oracle)
        QSKIP("pandas is not available");
    QJsonArray exprs;
    for (const Run& r : runs)
        exprs.append(r.pandas);
    // Prints one list per expression. tolist() gives plain Python numbers, so repr() writes a
    // decimal with just the digits needed to read it back exactly, and a missing value becomes an
    // empty text, as in the engine's cells.
    const QString code = QStringLiteral(R"PY(
import json, sys, numpy as np, pandas as pd
x = pd.Series([float(t) for t in json.loads(sys.argv[1])])
n = pd.Series([int(t) for t in json.loads(sys.argv[2])], dtype='int64')
print(json.dumps([[('' if pd.isna(v) else repr(v) if isinstance(v, float) else str(v)) for v in eval(e).tolist()]
                  for e in json.loads(sys.argv[3])]))
)PY");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Places such as 400 overflow while numpy scales and make it warn. With warnings off, the
    // error output shown on failure is left to real errors.
    env.insert("PYTHONWARNINGS", "ignore");
    p.setProcessEnvironment(env);
    // The system's Python is named by its full path, so another python3 earlier on PATH does not
    // change which pandas is asked. After -c and the code, the three lists arrive as sys.argv[1]
    // to sys.argv[3].
    p.start("/usr/bin/python3", {"-c", code, QJsonDocument(QJsonArray::fromStringList(x_texts)).toJson(),
                                 QJsonDocument(QJsonArray::fromStringList(n_texts)).toJson(),
                                 QJsonDocument(exprs).toJson()});
    // False if Python does not start or runs longer than 60 seconds.
    QVERIFY(p.waitForFinished(60000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
    const QJsonArray theirs = QJsonDocument::fromJson(p.readAllStandardOutput()).array();
    QCOMPARE(theirs.size(), runs.size());
    // Answers are matched to runs by position, which is why the expressions were sent in the order
    // of this list.
    for (int i = 0; i < runs.size(); ++i) {
        const Run& run = runs[i];
        const DataFramePtr out = apply_formula(run.frame, "r", run.formula, {});
        const QJsonArray t = theirs[i].toArray();
        QCOMPARE(t.size(), int(out->row_count()));
        for (int r = 0; r < t.size(); ++r) {
            const QString ours = out->cell_text(r, run.col);
            // Tolerance 0 asks for the same double. A difference of one unit in the last place,
            // which the formula table lets pass, fails here.
            QVERIFY2(oracle::same_cell(ours, t[r].toString(), dtype::is_integer(out->dtype(run.col)), 0),
                     qPrintable(QStringLiteral("%1 row %2: ours '%3', pandas '%4'")
                                    .arg(run.formula).arg(r).arg(ours, t[r].toString())));
        }
    }
}

void TestFormula::catalogue_entries_are_well_formed()
{
    // Held by reference, because the lookup below is compared with the address of an entry in this
    // very list.
    const QList<LVXFunction>& all = builtin_functions();
    QVERIFY(all.size() >= 55);
    static const QRegularExpression name_re(QStringLiteral("^[A-Z][A-Z0-9._]*$"));
    const QStringList categories{"MATH", "TEXT", "STATISTICS", "DATETIME", "LOGIC"};
    const QStringList types{"Any", "Integer", "Decimal", "Text", "Boolean", "DateTime"};
    QSet<QString> names, cats;
    // Walks the catalogue once. names and cats gather what was seen, to catch a name used twice
    // and a category that no function uses.
    for (const LVXFunction& f : all) {
        QVERIFY2(name_re.match(f.name).hasMatch(), qPrintable(f.name));
        QVERIFY2(!names.contains(f.name), qPrintable(f.name + " twice"));
        names.insert(f.name);
        QVERIFY2(categories.contains(f.category), qPrintable(f.name));
        cats.insert(f.category);
        QVERIFY(!f.description.isEmpty());
        QVERIFY(types.contains(f.return_type));
        // The lookup takes any letter case and gives a pointer to the catalogue's own entry, not
        // to a copy.
        QCOMPARE(find_builtin_function(f.name.toLower()), &f);
        bool optional_seen = false;
        for (int i = 0; i < f.arr_param.size(); ++i) {
            // A parameter is three texts. The first is its name with marks in front: "*" for one
            // that may be repeated and "!" for one that is required. The second lists the accepted
            // types, separated by a comma and a blank.
            const QStringList& p = f.arr_param[i];
            QCOMPARE(p.size(), 3);
            QVERIFY2(!p[0].startsWith('*') || i == f.arr_param.size() - 1,
                     qPrintable(f.name + ": a repeatable parameter must come last"));
            // The "*" is skipped before looking for "!", so a name marked "*!" counts as both
            // repeatable and required.
            const bool required = p[0].mid(p[0].startsWith('*') ? 1 : 0).startsWith('!');
            // Arguments are given by position, so a required one after an optional one could not
            // be reached without giving the optional one too.
            QVERIFY2(!(required && optional_seen), qPrintable(f.name + ": required after optional"));
            optional_seen = optional_seen || !required;
            for (const QString& t : p[1].split(", "))
                QVERIFY2(types.contains(t), qPrintable(f.name + ": type " + t));
        }
    }
    // Each category seen is already known to be in the list, so equal sizes mean that none of the
    // five is left without a function.
    QCOMPARE(cats.size(), categories.size());
    QVERIFY(!find_builtin_function("NO_SUCH"));
}

void TestFormula::help_pages_exist()
{
    // Opens the page of every built-in and looks for its name as the heading and its description
    // in the text, so a page left behind after a change to the catalogue is noticed.
    for (const LVXFunction& f : builtin_functions()) {
        const QUrl url(f.help_url);
        QVERIFY2(url.isLocalFile(), qPrintable(f.help_url));
        QVERIFY(url.toLocalFile().startsWith(function_help_dir()));
        QFile page(url.toLocalFile());
        QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(url.toLocalFile()));
        const QString html = QString::fromUtf8(page.readAll());
        QVERIFY(html.contains(QStringLiteral("<h1>%1</h1>").arg(f.name)));
        // The description is escaped first, since a character such as < stands in the page as &lt;
        // and the plain text would not be found.
        QVERIFY(html.contains(f.description.toHtmlEscaped()));
    }
}

// numpy's sqrt() is exactly rounded; pow(x, 0.5) is not (one unit in the
// last place off for 730.25), which a relative tolerance would not see.
void TestFormula::square_root_as_numpy()
{
    // Besides ordinary values, the edges of the double range: 5e-324 is the smallest positive
    // double, 1e-310 is below the normal range, and 1.7976931348623157e308 is the largest.
    const std::vector<double> xs{730.25, 2.0, 0.1, 1e-310, 5e-324, 1.7976931348623157e308, 12345.678, 0.0, 81.0};
    std::vector<std::vector<CellValue>> rows;
    for (double x : xs)
        rows.push_back({x});
    // The negative and the missing row follow the values of xs, so their row numbers are xs.size()
    // and xs.size() + 1, which the last two checks use.
    rows.push_back({-4.0});
    rows.push_back({CellValue()});
    const DataFramePtr df = DataFrame::from_rows({"x"}, {"float64"}, rows);
    const DataFramePtr out = apply_formula(df, "r", "SQRT(col[x])", {});
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const CellValue v = out->value(int64_t(i), 1);
        QVERIFY2(std::holds_alternative<double>(v), qPrintable(cell_text(v)));
        // Compared as texts of 17 digits, because QCOMPARE on two doubles allows a small relative
        // difference and would let the last digit pass.
        QCOMPARE(QString::number(std::get<double>(v), 'g', 17), QString::number(std::sqrt(xs[i]), 'g', 17));
        QCOMPARE(cell_text(instant_eval("SQRT(col[x])", df, int64_t(i), {})), cell_text(v));
    }
    QVERIFY(std::holds_alternative<std::monostate>(out->value(int64_t(xs.size()), 1))); // negative: missing
    QVERIFY(std::holds_alternative<std::monostate>(out->value(int64_t(xs.size()) + 1, 1)));
}

// The step's message gives the number of rows whose date fell outside
// pandas' range (and so is missing), and only when there are some.
void TestFormula::dates_outside_pandas_range_are_counted()
{
    // A formula and the count its message should name, kept as text because it is looked for in
    // the message.
    struct Run {
        QString formula;
        QString count; // empty: the message names no range
    };
    // In the first case the rows with flag False are moved 100000 days, about 274 years, forward
    // and pass 2262: three rows. In the third, n2 is 0 on one row, giving midnight of 1677-09-21,
    // which is before the first valid time that day. It counts even though IF_BLANK then fills the
    // gap.
    const QList<Run> runs = {
        {"ADD_DAYS(col[when], 100000 - 200000 * col[flag])", "3"}, // the missing date is not counted
        {"DATE(2262, 4, 10 + col[qty])", "4"},                    // qty 3, 5, 7, 2 pass the 11th
        {"IF_BLANK(DATE(1677, 9, 21 + col[n2]), DATE(2000, 1, 1))", "1"},
        {"ADD_DAYS(col[when], 1.5)", ""},
        {"DATE(2262, 4, 11)", ""},
    };
    for (const Run& r : runs) {
        // Run as a step, since the count is part of the outcome's message and apply_formula
        // returns a frame alone.
        const StepOutcome out = StepExecutor::apply(_df, formula_step("r", r.formula));
        if (r.count.isEmpty()) {
            QVERIFY2(!out.msg.contains("2262-04-11"), qPrintable(r.formula + ": " + out.msg));
            continue;
        }
        // The word boundaries keep a count from being found inside a longer number: "1" does not
        // match in 1677 or in the 11 of 2262-04-11, nor "4" in its 04.
        QVERIFY2(out.msg.contains(QRegularExpression("\\b" + r.count + "\\b")) && out.msg.contains("2262-04-11") &&
                     out.msg.contains("1677-09-21"),
                 qPrintable(r.formula + ": " + out.msg));
    }
}

// A text with a zone or offset compared with dates stands for its instant
// in UTC, as TO_DATETIME and the change of type read it.
void TestFormula::zoned_texts_compare_as_instants()
{
    // All rows lie on one day, so the time of day alone decides each comparison.
    auto ts = [](int h, int mi, int s) {
        return CellValue(duck::Timestamp{timestamp_micros(2021, 3, 4, h, mi, s)});
    };
    const DataFramePtr df = DataFrame::from_rows(
        {"d"}, {"datetime64[ns]"}, {{ts(10, 20, 30)}, {ts(8, 20, 30)}, {ts(9, 0, 0)}, {CellValue()}, {ts(5, 20, 30)}});
    // 10:20:30+02:00 is 08:20:30 in UTC, so in the first case the 10:20:30 and 09:00:00 rows are
    // later and the 08:20:30 row is not. 05:20:30-05:00 is 10:20:30, the first row; the last row,
    // 05:20:30, would match instead if the offset were dropped. The missing date compares as
    // False.
    const QList<QPair<QString, QString>> runs = {
        {"col[d] > '2021-03-04T10:20:30+02:00'", "True,False,True,False,False"},
        {"col[d] == '2021-03-04T05:20:30-05:00'", "True,False,False,False,False"},
        {"col[d] == '2021-03-04T08:20:30Z'", "False,True,False,False,False"},
        {"'2021-03-04 10:20:30 +0200' <= col[d]", "True,True,True,False,False"},
        {"col[d] == TO_DATETIME('2021-03-04T10:20:30+02:00')", "False,True,False,False,False"},
    };
    for (const auto& [formula, expected] : runs) {
        const DataFramePtr out = apply_formula(df, "r", formula, {});
        QCOMPARE(column_texts(out, 1).join(','), expected);
    }
}

// Each row gives a formula, the type name of its error and a part of the message. errors()
// evaluates row 0 alone in the live test, so a fault that depends on the data has to show on the
// first row of the fixture.
void TestFormula::errors_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("fragment");
    QTest::newRow("placeholder") << "ABS(___number___)" << "MissingParameterError" << "Missing parameter 'number'";
    QTest::newRow("placeholder with a blank") << "ROUND(___value 2___, 1) + 1" << "MissingParameterError"
                                              << "'value 2'";
    QTest::newRow("placeholder nested") << "UPPER(LEFT(___text___, 2))" << "MissingParameterError" << "___text___";
    QTest::newRow("text function on a number")
        << "UPPER(col[qty])" << "TypeError"
        << "UPPER: parameter 'text' expects Text values, but 'col[qty]' gives Integer values";
    QTest::newRow("number function on text") << "SQRT(col[name])" << "TypeError" << "'col[name]' gives Text";
    QTest::newRow("date function on a number") << "YEAR(col[qty])" << "TypeError" << "DateTime";
    QTest::newRow("text plus number") << "col[name] + 1" << "TypeError" << "'+' joins two texts";
    QTest::newRow("text times number") << "col[name] * 2" << "TypeError" << "Unsupported operand types for *";
    QTest::newRow("ordering text against number") << "col[price] < 'abc'" << "TypeError" << "cannot order";
    QTest::newRow("IF branches of two kinds") << "IF(col[flag], 'a', 1)" << "TypeError" << "one type";
    QTest::newRow("condition that is a number") << "IF(col[qty], 1, 2)" << "TypeError" << "Boolean";
    QTest::newRow("too many arguments") << "ABS(1, 2)" << "TypeError" << "ABS takes at most 1 argument (2 given)";
    QTest::newRow("too few arguments") << "POWER(2)" << "TypeError" << "POWER needs 2 arguments (1 given)";
    QTest::newRow("repeatable without values") << "GREATEST()" << "TypeError" << "at least 1";
    QTest::newRow("unknown function") << "NOPE(1)" << "NameError" << "no function named NOPE";
    QTest::newRow("unknown column") << "col[nope] + 1" << "KeyError" << "Column 'nope' not found";
    QTest::newRow("unclosed call") << "ABS(" << "SyntaxError" << "line 1";
    QTest::newRow("single equals") << "col[qty] = 1" << "SyntaxError" << "'=='";
    // Python's power operator: the error names the function that does it.
    QTest::newRow("power operator") << "col[qty] ** 2" << "SyntaxError" << "POWER(";
    QTest::newRow("method call") << "col[name].upper()" << "SyntaxError" << "UPPER";
    QTest::newRow("list") << "[1, 2]" << "TypeError" << "list";
    QTest::newRow("quantile share out of range") << "QUANTILE(col[price], 2)" << "ValueError" << "0 to 1";
    QTest::newRow("quantile share from a column") << "QUANTILE(col[price], col[qty])" << "ValueError" << "0 to 1";
    QTest::newRow("date text that is no date") << "col[when] > 'soon'" << "ValueError" << "'soon'";
    // The first row has qty 3, and 3 times the largest 64-bit integer cannot be held, so the live
    // test of row 0 meets the overflow as the column does.
    QTest::newRow("integer overflow") << "col[qty] * 9223372036854775807" << "OverflowError" << "Overflow";
    QTest::newRow("UDF without its code") << "UDF_DOUBLE(col[qty])" << "NameError" << "UDF_DOUBLE";
    // A sum of 5,000 terms overflowed the stack of the formula compiler.
    QTest::newRow("100 KB sum") << "col[qty] + " + QString("1 + ").repeated(25000) + "1" << "SyntaxError"
                                << "nests too deeply: more than 4000 operations";
    // 300 calls are far fewer than 4000 operations, yet they must be refused: calls inside calls
    // meet a limit sooner than a long chain of operators does.
    QTest::newRow("calls nested too deeply") << QString("ABS(").repeated(300) + "1" + QString(300, ')')
                                             << "SyntaxError" << "nests too deeply";
}

void TestFormula::errors()
{
    QFETCH(QString, formula);
    QFETCH(QString, type);
    QFETCH(QString, fragment);
    // The same error from the live row test and from the step.
    for (const Caught& c : {caught([&] { instant_eval(formula, _df, 0, {}); }),
                            caught([&] { apply_formula(_df, "r", formula, {}); })}) {
        // The type must match exactly, while the message need only contain the fragment, so its
        // wording can grow without changing this table.
        QCOMPARE(c.type, type);
        QVERIFY2(c.msg.contains(fragment), qPrintable(c.msg));
    }
}

// Formulas in which an integer operation may overflow inside a part that gives decimals, a
// comparison or nothing at all. No result is written here: fails_as_its_rows_fail works it out
// from the rows themselves.
void TestFormula::fails_as_its_rows_fail_data()
{
    QTest::addColumn<QString>("formula");
    // 2^62 times 3 leaves the integer range; 2^62 times 1 does not.
    QTest::newRow("product inside math") << "ROUND(SQRT(ABS(col[n] * 4611686018427387904)) + LN(col[n] + 1), 2)";
    // The second row's big is the smallest 64-bit integer, -2^63. Its negation, 2^63, is one more
    // than the largest, so the minus sign overflows on that row alone.
    QTest::newRow("negation inside math") << "ROUND(EXP(-col[big] / 1e18) + CEIL(-col[big] * 1.0), 1)";
    // On the second row x is missing, which already settles the comparison, but big + big is still
    // out of range there.
    QTest::newRow("sum inside a comparison") << "FLOOR(col[x]) > col[big] + col[big]";
    // m is col[n] * 1 from an earlier formula, so the product reaches the value 3 through a column
    // that is itself computed.
    QTest::newRow("chained step's column") << "TRUNC(SQRT(col[m] * 4611686018427387904 * 1.0))";
    QTest::newRow("ABS of the smallest integer") << "ABS(col[big]) + 1.5";
    // Rounding 9223372036854775807 to tens would give 9223372036854775810, which no longer fits in
    // 64 bits.
    QTest::newRow("whole number to tens") << "ROUND(col[big], -1) * 0.5";
    // The product is out of range for n = 3, the one row where the condition is false and the
    // other branch applies.
    QTest::newRow("only where a condition holds") << "SQRT(IF(col[n] < 2, col[n] * 4611686018427387904, 0))";
    // Adding BLANK makes the result missing whatever the product is, so the column's values alone
    // would not show that the product overflows for n = 3.
    QTest::newRow("part a missing value drops") << "SQRT(col[n] * 4611686018427387904 + BLANK)";
    // A number never equals a text, so the comparison can be settled without the product; whether
    // the overflow still counts must be the same for the row and the column.
    QTest::newRow("part a comparison drops") << "col[n] * 4611686018427387904 == 'a'";
    QTest::newRow("division by zero and missing") << "ROUND(LN(col[x] / (col[n] - col[n])) + col[n] * 2, 3)";
    // The factor is the largest that still fits: 3 * 3074457345618258602 is 9223372036854775806,
    // one below the limit.
    QTest::newRow("no failing row") << "ROUND(SQRT(ABS(col[x])) + LN(col[n] + 1), 2) + col[n] * 3074457345618258602";
}

// The step fails as soon as one row of its formula fails (with that row's
// error), and only then, whichever parts are checked before the column is
// read: each case against the live row test on every row.
void TestFormula::fails_as_its_rows_fail()
{
    QFETCH(QString, formula);
    const CellValue na;
    // n holds 1, 3 and -1, so 2^62 times n leaves the range on the middle row alone. big holds 7
    // and the two ends of the 64-bit range.
    const DataFramePtr df = DataFrame::from_rows(
        {"n", "x", "big"}, {"int64", "float64", "int64"},
        {{CellValue(int64_t(1)), CellValue(2.5), CellValue(int64_t(7))},
         {CellValue(int64_t(3)), na, CellValue(std::numeric_limits<int64_t>::min())},
         {CellValue(int64_t(-1)), CellValue(-4.0), CellValue(std::numeric_limits<int64_t>::max())}});
    // A column an earlier step computes (when read).
    const DataFramePtr with_m = apply_formula(df, "m", "col[n] * 1", {});
    QString first_error;
    QStringList rows;
    for (int64_t r = 0; r < with_m->row_count(); ++r) {
        CellValue v;
        const Caught e = caught([&] { v = instant_eval(formula, with_m, r, {}); });
        // Keeps the first error in row order: an assignment from a row that worked leaves the text
        // empty, so the next row is still looked at.
        if (first_error.isEmpty())
            first_error = e.type;
        rows << (e.type.isEmpty() ? cell_text(v) : e.type);
    }
    DataFramePtr out;
    const Caught step = caught([&] { out = apply_formula(with_m, "r", formula, {}); });
    // Both are empty when no row fails, so this one comparison covers success and failure alike.
    QCOMPARE(step.type, first_error);
    // With no error, each cell of the column must also equal the value the row test gave. After an
    // error there is no frame to compare.
    if (out) {
        QStringList texts = column_texts(out, out->column_count() - 1);
        QCOMPARE(texts, rows);
    }
}

void TestFormula::rows_out_of_range()
{
    // A negative row counts from the end, as in the parameter tests.
    QCOMPARE(cell_text(instant_eval("col[id] * 10", _df, -1, {})), QStringLiteral("60"));
    // With six rows the valid numbers run from -6 to 5. 6 and -7 are the first ones outside at
    // either end.
    for (int64_t row : {int64_t(6), int64_t(-7), int64_t(1000000)}) {
        const Caught c = caught([&] { instant_eval("col[id]", _df, row, {}); });
        QCOMPARE(c.type, QStringLiteral("IndexError"));
        QVERIFY2(c.msg.contains("0 to 5"), qPrintable(c.msg));
    }
    const DataFramePtr empty = _df->head(0);
    // The formula "1" reads no column, but the row test still needs a row to stand on, and row 0
    // of an empty frame is out of range.
    QCOMPARE(caught([&] { instant_eval("1", empty, 0, {}); }).type, QStringLiteral("IndexError"));
    // A formula over no rows still gives a typed column.
    const DataFramePtr out = apply_formula(empty, "r", "col[qty] * 2", {});
    QCOMPARE(out->row_count(), int64_t(0));
    // The type has to come from the formula and the column types, as there is no value to tell it
    // from.
    QCOMPARE(out->dtype(out->column_count() - 1), QStringLiteral("int64"));
}

void TestFormula::blank_formula_is_refused()
{
    // A null text, blanks alone, and blanks with a line break and a tab. Each must be refused at
    // all three entry points with the same error, not taken for a formula that gives nothing.
    for (const QString& blank : {QString(), QStringLiteral("   "), QStringLiteral(" \n\t ")}) {
        for (const Caught& c : {caught([&] { instant_eval(blank, _df, 0, {}); }),
                                caught([&] { apply_formula(_df, "r", blank, {}); }),
                                caught([&] { StepExecutor::apply(_df, formula_step("r", blank)); })}) {
            QCOMPARE(c.type, QStringLiteral("ValueError"));
            QVERIFY2(c.msg.contains("formula is empty"), qPrintable(c.msg));
        }
    }
    // An empty new column name is refused too; a name of blanks is a name.
    QVERIFY(caught([&] { StepExecutor::apply(_df, formula_step("", "1")); }).msg.contains("column name"));
    const DataFramePtr out = StepExecutor::apply(_df, formula_step("  ", "1")).df;
    QCOMPARE(out->column_name(out->column_count() - 1), QStringLiteral("  "));
}

void TestFormula::run_formula_step_adds_or_replaces()
{
    // The executor must class this step as one that works on a whole frame.
    QVERIFY(StepExecutor::is_frame_step(StepType::RUN_FORMULA));
    // A new name adds a column at the end.
    StepOutcome added = StepExecutor::apply(_df, formula_step("total", "col[price] * col[qty]"));
    QCOMPARE(added.df->columns(), _df->columns() + QStringList{"total"});
    // 10.5 * 3 on the first row.
    QCOMPARE(added.df->cell_text(0, added.df->column_count() - 1), QStringLiteral("31.5"));
    QVERIFY(added.msg.contains("Added column 'total'"));

    // An existing name is replaced where it stands, with the new type; the
    // formula may read the column it replaces.
    StepOutcome replaced = StepExecutor::apply(_df, formula_step("qty", "TEXT(col[qty] + 1) + 'x'"));
    QCOMPARE(replaced.df->columns(), _df->columns());
    // The position is taken from the input frame and used on the result, which holds because a
    // replaced column keeps its place.
    const int q = _df->column_index("qty");
    QCOMPARE(replaced.df->dtype(q), QStringLiteral("object"));
    // Each qty plus 1, followed by x: 3 becomes 4x, 0 becomes 1x and -4 becomes -3x. Reading the
    // old integers while the new texts take their place is what is tested.
    QCOMPARE(column_texts(replaced.df, q), (QStringList{"4x", "6x", "1x", "-3x", "8x", "3x"}));
    for (int c = 0; c < _df->column_count(); ++c)
        if (c != q)
            QCOMPARE(column_texts(replaced.df, c), column_texts(_df, c));
    QVERIFY(replaced.msg.contains("Replaced column 'qty'"));
    // The input frame is unchanged.
    QCOMPARE(_df->dtype(q), QStringLiteral("int64"));
    QCOMPARE(_df->cell_text(0, q), QStringLiteral("3"));

    // A failing formula changes nothing and names the fault.
    const Caught c = caught([&] { StepExecutor::apply(_df, formula_step("x", "UPPER(col[qty])")); });
    QCOMPARE(c.type, QStringLiteral("TypeError"));
}

// The expected texts are the whole column, one per fixture row, with an empty text for a missing
// value. They serve the step and the live row test alike.
void TestFormula::udf_calls_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("vectorised over a column") << "UDF_DOUBLE(col[qty]) + 1"
                                              << QStringList{"7", "11", "1", "-7", "15", "5"};
    QTest::newRow("nested") << "UDF_DOUBLE(UDF_DOUBLE(col[price]))"
                            << QStringList{"42.0", "-9.0", "", "0.0", "12.0", "400.0"};
    QTest::newRow("constant argument broadcast") << "UDF_DOUBLE(2) * col[id]"
                                                 << QStringList{"4", "8", "12", "16", "20", "24"};
    QTest::newRow("two arguments inside a built-in") << "UPPER(udf_join(col[name], TEXT(col[id])))"
                                                     << QStringList{"ALICE|1", " BOB |2", "", "CA RL|4", "DAVE|5",
                                                                    "EVE|6"};
    QTest::newRow("no arguments") << "UDF_CONST() + col[id]" << QStringList{"43", "44", "45", "46", "47", "48"};
}

// Runs each formula first as a step over the column, then row by row with the live test, and
// expects the same texts from both.
void TestFormula::udf_calls()
{
    QFETCH(QString, formula);
    QFETCH(QStringList, expected);
    auto caller = std::make_shared<SqlUdfCaller>();
    // Installed for the whole program, so it has to be in place before the first formula runs;
    // cleanup() takes it away again.
    set_udf_caller(caller);
    const QList<UdfDef> udfs = udf_defs_from_code_list(UDF_CODE);
    StepOutcome out;
    // The step gets the code texts and finds the functions in them itself, while instant_eval
    // below takes the definitions already read from the same texts.
    const Caught failed = caught([&] { out = StepExecutor::apply(_df, formula_step("r", formula, UDF_CODE)); });
    QVERIFY2(out.df, qPrintable(failed.type + ": " + failed.msg));
    const int col = out.df->column_count() - 1;
    QCOMPARE(column_texts(out.df, col), expected);
    // Forgets the call the step made over the whole column, so that what follows counts the row
    // tests alone.
    caller->rows_seen.clear();
    for (int64_t r = 0; r < _df->row_count(); ++r)
        QCOMPARE(cell_text(instant_eval(formula, _df, r, udfs), out.df->dtype(col)), expected[int(r)]);
    // The live test hands the worker one row at a time.
    for (int64_t n : caller->rows_seen)
        QVERIFY(n <= 1);
}

void TestFormula::udf_errors()
{
    const QList<UdfDef> udfs = udf_defs_from_code_list(UDF_CODE);
    // Without the Python worker.
    Caught c = caught([&] { instant_eval("UDF_DOUBLE(col[qty])", _df, 0, udfs); });
    QCOMPARE(c.type, QStringLiteral("RuntimeError"));
    QVERIFY2(c.msg.contains("Python worker not available"), qPrintable(c.msg));

    // Installed only after the check above, which needs the caller to be absent. From here on the
    // calls reach SqlUdfCaller.
    set_udf_caller(std::make_shared<SqlUdfCaller>());
    // The Python error's type and text come through.
    for (const Caught& e : {caught([&] { instant_eval("UDF_FAIL(col[qty])", _df, 0, udfs); }),
                            caught([&] { apply_formula(_df, "r", "UDF_FAIL(col[qty])", udfs); })}) {
        QCOMPARE(e.type, QStringLiteral("ZeroDivisionError"));
        QVERIFY2(e.msg.contains("UDF_FAIL") && e.msg.contains("line 2"), qPrintable(e.msg));
    }
    // Statistics aggregate the whole column, which a UDF call cannot give.
    c = caught([&] { apply_formula(_df, "r", "MEAN(UDF_DOUBLE(col[qty]))", udfs); });
    QCOMPARE(c.type, QStringLiteral("TypeError"));
    QVERIFY(c.msg.contains("MEAN"));
}

void TestFormula::udf_defs_from_code()
{
    // Three more texts test what counts as a UDF: one without a function and one whose function
    // lacks the udf_ prefix are left out, while an indented def with a blank before its
    // parenthesis is taken.
    const QList<UdfDef> defs = udf_defs_from_code_list(
        UDF_CODE + QStringList{"x = 1\n", "def helper():\n    pass\n", "  def udf_Indented (a):\n    return a\n"});
    QStringList names;
    for (const UdfDef& d : defs)
        names << d.name;
    QCOMPARE(names, (QStringList{"udf_double", "udf_join", "udf_fail", "udf_const", "udf_Indented"}));
    // The code is kept whole, with the import line before the def, since the function needs it to
    // run.
    QCOMPARE(defs[1].code, UDF_CODE[1]);
}

void TestFormula::statistics_are_cached_per_frame()
{
    // Two frames with the same column names but other data: each gets its
    // own statistics.
    const DataFramePtr a = DataFrame::from_rows({"v"}, {"int64"}, {{int64_t(1)}, {int64_t(3)}});
    // The means are 2 for a and 20 for b. The formula text and column name are the same, so a
    // value stored under those alone would give 2.0 for b as well.
    const DataFramePtr b = DataFrame::from_rows({"v"}, {"int64"}, {{int64_t(10)}, {int64_t(30)}});
    QCOMPARE(cell_text(instant_eval("MEAN(col[v])", a, 0, {})), QStringLiteral("2.0"));
    QCOMPARE(cell_text(instant_eval("MEAN(col[v])", b, 0, {})), QStringLiteral("20.0"));
    QCOMPARE(cell_text(instant_eval("MEAN(col[v])", a, 1, {})), QStringLiteral("2.0"));
    // The argument differs while the frame is the same: 3 and 9 have the mean 6, so the stored
    // mean of col[v] must not be used here.
    QCOMPARE(cell_text(instant_eval("MEAN(col[v] * 3)", a, 1, {})), QStringLiteral("6.0"));
}

void TestFormula::deep_nesting()
{
    // Each level is written once in the statement: 40 levels of functions
    // that guard undefined results, and a chain of divisions, evaluate at
    // once and agree between the row test and the column.
    QString nested = "col[price]", divided = "col[Unit Price]";
    // Each round puts the whole text so far inside SQRT(ABS(...) / 1), so the final formula has 80
    // nested calls around col[price]. The other text grows to 40 divisions in a row.
    for (int i = 0; i < 40; ++i) {
        nested = QStringLiteral("SQRT(ABS(%1) / 1)").arg(nested);
        divided += " / 2";
    }
    // The third formula puts both deep texts into one IF, as condition and as branch.
    for (const QString& f : {nested, divided, QStringLiteral("IF(%1 > 0.5, %2, 0)").arg(nested, divided)}) {
        const DataFramePtr out = apply_formula(_df, "r", f, {});
        const int col = out->column_count() - 1;
        for (int64_t r = 0; r < _df->row_count(); ++r)
            QCOMPARE(cell_text(instant_eval(f, _df, r, {}), out->dtype(col)), out->cell_text(r, col));
    }
    const CellValue v = instant_eval(nested, _df, 0, {});
    QVERIFY(std::holds_alternative<double>(v));
    // Forty square roots raise 10.5 to the power 2^-40, about 1 + 2.1e-12. The tolerance of 1e-12
    // is smaller than the distance to 1, so a plain 1.0 would fail.
    QVERIFY(std::fabs(std::get<double>(v) - std::pow(10.5, std::ldexp(1.0, -40))) < 1e-12);
    QCOMPARE(instant_eval(nested, _df, 2, {}), CellValue()); // missing stays missing
}

void TestFormula::filters_still_refuse_placeholders_and_calls()
{
    // The filter language shares the parser; formula-only syntax stays out.
    QVERIFY(caught([&] { FilterCompiler::compile("col[qty] > ___x___", *_df); }).msg.contains("___x___"));
    // Compiled against the same frame, so the column is known and the refusal comes from the call
    // itself.
    QVERIFY(caught([&] { FilterCompiler::compile("ABS(col[qty]) > 1", *_df); }).msg.contains("Functions"));
}

// Makes a main() with a QCoreApplication, so the tests need no display. The moc file is included
// after it because the class with Q_OBJECT is declared in this source and not in a header.
QTEST_GUILESS_MAIN(TestFormula)
#include "test_formula.moc"
