// Windows of frames: their kinds and order, frames computed when read or
// spread over several tables against the same frame stored whole, the
// copies in memory windows read, and windows right after column steps.
#include "FrameCells.h"
#include "FrameTestSupport.h"
#include "PandasOracle.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/DuckDb.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"

#include <QThreadPool>
#include <mutex>
#include <numeric>
#include <thread>
#include <QtTest>

using namespace lumivorexcore;
using namespace frame_test;

class TestCoreFrameWindows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void window_kinds_data();
    void window_kinds();
    void window_reads_rows_in_order();
    void windows_match_the_frame_stored_whole_data();
    void windows_match_the_frame_stored_whole();
    void windows_of_a_large_frame_read_by_position();
    void windows_across_the_slices_of_a_copy();
    void window_copies_come_out_of_the_engines_memory();
    void windows_over_several_tables_read_a_whole_copy();
    void windows_right_after_steps_match_the_frame_stored_whole_data();
    void windows_right_after_steps_match_the_frame_stored_whole();
    void windows_of_a_row_source_fill_their_rows_alone_data();
    void windows_of_a_row_source_fill_their_rows_alone();

private:
    bool _pandas = false;
    QJsonObject _window_oracle; // case name -> pandas' element type of the slice
};

namespace {

// Three values of a column type, as our cells and as Python source.
CellValue sample_value(const QString& t, int i)
{
    if (t == "object")
        return QString("t%1").arg(i);
    if (t == "bool")
        return i % 2 == 0;
    if (t.startsWith("float"))
        return 0.5 + i;
    if (t.startsWith("datetime"))
        return duck::Timestamp{timestamp_micros(2021, 1, 1 + i)};
    return int64_t(i + 1);
}

QString python_values(const QString& t)
{
    return t == "object"              ? "['t0','t1','t2']"
           : t == "bool"              ? "[True,False,True]"
           : t.startsWith("float")    ? "[0.5,1.5,2.5]"
           : t.startsWith("datetime") ? "pd.to_datetime(['2021-01-01','2021-01-02','2021-01-03'])"
                                      : "[1,2,3]";
}

} // namespace

void TestCoreFrameWindows::initTestCase()
{
    _pandas = oracle::available();
}

void TestCoreFrameWindows::window_kinds_data()
{
    QTest::addColumn<QStringList>("dtypes");
    QTest::addColumn<int>("kind");
    QTest::newRow("one int64") << QStringList{"int64"} << int(FrameWindow::Kind::Uniform);
    QTest::newRow("two int64") << QStringList{"int64", "int64"} << int(FrameWindow::Kind::Uniform);
    QTest::newRow("int64 int32") << QStringList{"int64", "int32"} << int(FrameWindow::Kind::CommonNumeric);
    QTest::newRow("int64 float64") << QStringList{"int64", "float64"} << int(FrameWindow::Kind::CommonNumeric);
    QTest::newRow("int8 float32") << QStringList{"int8", "float32"} << int(FrameWindow::Kind::CommonNumeric);
    QTest::newRow("int32 float32") << QStringList{"int32", "float32"} << int(FrameWindow::Kind::CommonNumeric);
    QTest::newRow("uint8 int8") << QStringList{"uint8", "int8"} << int(FrameWindow::Kind::CommonNumeric);
    QTest::newRow("uint64 int64") << QStringList{"uint64", "int64"} << int(FrameWindow::Kind::CommonNumeric);
    QTest::newRow("float32 only") << QStringList{"float32"} << int(FrameWindow::Kind::Uniform);
    QTest::newRow("bool only") << QStringList{"bool", "bool"} << int(FrameWindow::Kind::Uniform);
    QTest::newRow("datetime only") << QStringList{"datetime64[ns]"} << int(FrameWindow::Kind::Uniform);
    QTest::newRow("bool and int") << QStringList{"bool", "int64"} << int(FrameWindow::Kind::Generic);
    QTest::newRow("text and int") << QStringList{"object", "int64"} << int(FrameWindow::Kind::Generic);
    QTest::newRow("text only") << QStringList{"object"} << int(FrameWindow::Kind::Generic);
    QTest::newRow("datetime and float") << QStringList{"datetime64[ns]", "float64"} << int(FrameWindow::Kind::Generic);
    if (!_pandas || !_window_oracle.isEmpty())
        return;
    // pandas' element type of the slice df.iloc[1:3].values for every case.
    QString code = "import pandas as pd, json\nres = {}\n";
    const QStringList cases = {"one int64", "two int64", "int64 int32", "int64 float64", "int8 float32",
                               "int32 float32", "uint8 int8", "uint64 int64", "float32 only", "bool only",
                               "datetime only", "bool and int", "text and int", "text only", "datetime and float"};
    const QList<QStringList> types = {{"int64"}, {"int64", "int64"}, {"int64", "int32"}, {"int64", "float64"},
                                      {"int8", "float32"}, {"int32", "float32"}, {"uint8", "int8"},
                                      {"uint64", "int64"}, {"float32"}, {"bool", "bool"}, {"datetime64[ns]"},
                                      {"bool", "int64"}, {"object", "int64"}, {"object"},
                                      {"datetime64[ns]", "float64"}};
    for (int i = 0; i < cases.size(); ++i) {
        QStringList cols;
        for (int c = 0; c < types[i].size(); ++c)
            cols << QString("'c%1': pd.Series(%2, dtype='%3')").arg(c).arg(python_values(types[i][c]), types[i][c]);
        code += QString("res['%1'] = str(pd.DataFrame({%2}).iloc[1:3].values.dtype)\n").arg(cases[i], cols.join(", "));
    }
    code += "print(json.dumps(res))\n";
    _window_oracle = oracle::run(code);
}

void TestCoreFrameWindows::window_kinds()
{
    QFETCH(QStringList, dtypes);
    QFETCH(int, kind);
    QStringList names;
    std::vector<std::vector<CellValue>> rows(3);
    for (int c = 0; c < dtypes.size(); ++c) {
        names << QString("c%1").arg(c);
        for (int r = 0; r < 3; ++r)
            rows[std::size_t(r)].push_back(sample_value(dtypes[c], r));
    }
    const DataFramePtr df = DataFrame::from_rows(names, dtypes, rows);
    const FrameWindow w = df->window(1, 3);
    QCOMPARE(int(w.kind), kind);
    QCOMPARE(w.rows, int64_t(2));
    QCOMPARE(w.first_row, int64_t(1));
    if (w.kind == FrameWindow::Kind::Generic)
        QVERIFY(w.element_dtype.isEmpty());
    // Cells of a float element type are doubles, whatever their column.
    if (dtype::is_float(w.element_dtype))
        for (const CellValue& v : w.cells)
            QVERIFY(std::holds_alternative<double>(v));
    if (w.kind == FrameWindow::Kind::Generic)
        for (int c = 0; c < dtypes.size(); ++c)
            QCOMPARE(w.text(0, c), cell_text(sample_value(dtypes[c], 1), dtypes[c]));

    if (!_pandas)
        QSKIP("pandas is not installed");
    const QString pandas_dtype = _window_oracle[QTest::currentDataTag()].toString();
    QCOMPARE(w.kind == FrameWindow::Kind::Generic ? QString("object") : w.element_dtype, pandas_dtype);
}

void TestCoreFrameWindows::window_reads_rows_in_order()
{
    const DataFramePtr df =
        DataFrame::from_query("SELECT range AS i, range * 0.5 AS x, 'r' || range AS s FROM range(250000)");
    QCOMPARE(df->row_count(), int64_t(250000));
    QCOMPARE(df->dtypes(), (QStringList{"int64", "float64", "object"}));
    struct Case {
        int64_t begin, end, first, rows;
    };
    // 122880 rows make one row group of the store: windows across its edge
    // come from two parallel scan tasks.
    for (const Case& c : {Case{95, 175, 95, 80}, Case{122840, 122920, 122840, 80}, Case{249990, 250100, 249990, 10},
                          Case{-5, 3, 0, 3}, Case{300000, 300010, 250000, 0}}) {
        const FrameWindow w = df->window(c.begin, c.end);
        QCOMPARE(w.first_row, c.first);
        QCOMPARE(w.rows, c.rows);
        QCOMPARE(int(w.kind), int(FrameWindow::Kind::Generic));
        for (int64_t r = 0; r < w.rows; ++r) {
            QCOMPARE(std::get<int64_t>(w.at(r, 0)), c.first + r);
            QCOMPARE(w.text(r, 1), python_float_repr((c.first + r) * 0.5));
            QCOMPARE(std::get<QString>(w.at(r, 2)), QString("r%1").arg(c.first + r));
        }
    }
    // A frame in another order, read twice (the second read reuses the
    // prepared statement), then again after other frames came and went.
    const QString sorted_sql =
        QStringLiteral("SELECT %1 AS i FROM %2 ORDER BY %1 DESC").arg(df->column_sql(0), df->table_sql());
    const DataFramePtr sorted = DataFrame::from_query(sorted_sql);
    for (int pass = 0; pass < 3; ++pass) {
        if (pass == 2) {
            DataFramePtr other = DataFrame::from_query(sorted_sql);
            QCOMPARE(other->window(5, 6).cells, sorted->window(5, 6).cells);
        }
        const FrameWindow w = sorted->window(122800, 122960, {0});
        QCOMPARE(w.rows, int64_t(160));
        for (int64_t r = 0; r < w.rows; ++r)
            QCOMPARE(std::get<int64_t>(w.at(r, 0)), 250000 - 1 - 122800 - r);
        QCOMPARE(std::get<int64_t>(sorted->value(122880, 0)), int64_t(250000 - 1 - 122880));
    }
    // Two numeric columns: integers arrive as float64 elements.
    const FrameWindow w = df->window(10, 12, {0, 1});
    QCOMPARE(int(w.kind), int(FrameWindow::Kind::CommonNumeric));
    QCOMPARE(w.element_dtype, QString("float64"));
    QCOMPARE(std::get<double>(w.at(1, 0)), 11.0);
    QCOMPARE(w.text(1, 0), QString("11.0"));
}

void TestCoreFrameWindows::windows_match_the_frame_stored_whole_data()
{
    QTest::addColumn<QString>("made_by");
    for (const char* k : {"computed columns of every type", "filter then column steps", "sort then column steps",
                          "join then column steps", "compacted chain then column steps", "stored and computed tables"})
        QTest::newRow(k) << QString(k);
}

// Windows of frames whose columns are computed when read, or spread over
// several tables, hold exactly the cells of the same frame stored whole
// (values, types, missing values, texts, even one holding "%1", categories,
// dates, durations): at the start, across a row-group edge, at the end
// (partial), past the end and for a few columns in another order; also read
// from several threads at once, each reading other rows.
void TestCoreFrameWindows::windows_match_the_frame_stored_whole()
{
    QFETCH(QString, made_by);
    using P = StepParam;
    const DataFramePtr base = DataFrame::from_query(
        "SELECT range AS i, CASE WHEN range % 7 = 0 THEN NULL ELSE range * 0.25 END AS x, "
        "CASE WHEN range % 11 = 0 THEN NULL WHEN range % 5 = 0 THEN '' ELSE 'ü ' || range END AS s, "
        "CAST(CASE WHEN range % 13 = 0 THEN NULL ELSE ['a', 'b', 'c'][range % 3 + 1] END AS ENUM('a', 'b', 'c')) AS g, "
        "TIMESTAMP '2020-01-01' + to_seconds(range * 37) AS t, "
        "CASE WHEN range % 17 = 0 THEN NULL ELSE to_seconds(range) END AS d, range % 2 = 0 AS b FROM range(280000)");
    QCOMPARE(base->dtypes(), (QStringList{"int64", "float64", "object", "category", "datetime64[ns]",
                                          "timedelta64[ns]", "bool"}));
    auto steps = [&](DataFramePtr df) {
        const std::vector<Step> all{
            formula("y", "col[x] * 2 + col[i]"),
            Step(StepType::HANDLE_MISSING, {{P::HANDLE_MISSING_TECHNIQUE, "average"}, {P::COLUMN_LIST, QStringList{"x"}}}),
            Step(StepType::SPLIT_COLUMN, {{P::COLUMN_NAME, "s"}, {P::SPLIT_USING, " "}, {P::NUMBER_OF_SPLITS, -1}}),
            Step(StepType::ONE_HOT, {{P::COLUMN_NAME, "g"}, {P::COLUMN_PREFIX, "g"}}),
            Step(StepType::CATEGORICAL_MAP, {{P::COLUMN_NAME, "s"}, {P::COLUMN_SUFFIX, "code"}}),
            Step(StepType::CHANGE_COLUMN_TYPE, {{P::COLUMN_NAME, "i"}, {P::COLUMN_TYPE, "Decimal"}}),
            Step(StepType::RENAME_COLUMN, {{P::FROM_COLUMN_NAME, "y"}, {P::TO_COLUMN_NAME, "yy"}}),
            formula("big", "col[yy] > 1000"),
        };
        for (const Step& step : all)
            df = StepExecutor::apply(df, step).df;
        return df;
    };
    DataFramePtr df;
    if (made_by == "computed columns of every type") {
        auto c = [&](const char* name) { return "s." + base->column_sql(base->column_index(name)); };
        const QStringList exprs{
            c("i") + " * 3 + CASE WHEN " + c("i") + " % 9 = 0 THEN NULL ELSE 0 END",
            "CAST(CASE WHEN " + c("i") + " % 9 = 1 THEN NULL ELSE " + c("i") + " % 1000 END AS INTEGER)",
            "CAST(" + c("i") + " % 200 AS UTINYINT)",
            "CAST(" + c("x") + " AS FLOAT)",
            c("x") + " / 3",
            c("x") + " > 100",
            c("s") + " || '·%1'",
            "CAST(CASE " + c("i") + " % 3 WHEN 0 THEN 'p' WHEN 1 THEN 'q' END AS ENUM('p', 'q'))",
            "CASE WHEN " + c("i") + " % 19 = 0 THEN NULL ELSE " + c("t") + " + INTERVAL 1 DAY END",
            c("d") + " * 2",
            "CAST(" + c("g") + " AS VARCHAR)",
        };
        std::vector<int> layout;
        QStringList names = base->columns();
        for (int k = 0; k < base->column_count(); ++k)
            layout.push_back(k);
        for (int k = 0; k < exprs.size(); ++k) {
            layout.push_back(-k - 1);
            names << QString("n%1").arg(k);
        }
        df = base->with_computed_columns(exprs, {}, {0, 1, 2, 3, 4, 5}, layout, names);
        QVERIFY(df);
        QCOMPARE(df->dtypes().mid(base->column_count()),
                 (QStringList{"int64", "int32", "uint8", "float32", "float64", "bool", "object", "category",
                              "datetime64[ns]", "timedelta64[ns]", "object"}));
    } else if (made_by == "filter then column steps") {
        df = steps(StepExecutor::apply(base, Step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[x] > 50 or col[i] == 3"}})).df);
    } else if (made_by == "sort then column steps") {
        df = steps(StepExecutor::apply(base, Step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"x"}},
                                                                  {P::ASCENDING_LIST, std::vector<bool>{false}}}))
                       .df);
    } else if (made_by == "join then column steps") {
        const DataFramePtr right = DataFrame::from_rows({"g", "w"}, {"object", "int64"},
                                                        {{QString("a"), int64_t(10)}, {QString("c"), int64_t(30)}});
        df = steps(StepExecutor::apply(base, Step(StepType::JOIN, {{P::CONN_CONF, std::make_shared<InMemoryConnConf>(right)},
                                                                   {P::JOIN_TECHNIQUE, QStringLiteral("left")},
                                                                   {P::LEFT_KEY_COLUMN_NAME, QStringLiteral("g")},
                                                                   {P::RIGHT_KEY_COLUMN_NAME, QStringLiteral("g")}}))
                       .df);
    } else if (made_by == "compacted chain then column steps") {
        df = base;
        for (int k = 1; k <= 20; ++k)
            df = StepExecutor::apply(df, formula(QString("v%1").arg(k), k == 1 ? "col[i] + 1" : QString("col[v%1] * 2").arg(k - 1))).df;
        df = steps(df);
    } else {
        const DataFramePtr computed = steps(base);
        df = computed->with_new_columns(
            QStringLiteral("SELECT %1 || '!' AS e FROM %2").arg(computed->column_sql(computed->column_index("0")), computed->table_sql()),
            {}, [&] {
                std::vector<int> layout{-1};
                for (int k = computed->column_count() - 1; k >= 0; --k)
                    layout.push_back(k);
                return layout;
            }(), QStringList{"e"} + [&] {
                QStringList names = computed->columns();
                std::reverse(names.begin(), names.end());
                return names;
            }());
        QVERIFY(df->stored_tables() > 1);
    }
    const DataFramePtr whole = stored_whole(df);
    QCOMPARE(whole->stored_tables(), 1);
    QCOMPARE(df->columns(), whole->columns());
    QCOMPARE(df->dtypes(), whole->dtypes());
    const int64_t n = df->row_count();
    QCOMPARE(n, whole->row_count());
    QVERIFY(n > 122960);

    struct Read {
        int64_t begin, end;
        std::vector<int> cols;
        bool common;
    };
    const int last = df->column_count() - 1;
    const std::vector<Read> reads{{0, 80, {}, false},          {122840, 122920, {}, false}, {n - 30, n + 50, {}, false},
                                  {n + 10, n + 90, {}, false}, {-20, 60, {}, true},          {70000, 70080, {last, 0, 1}, true},
                                  {5, 9, {last}, true}};
    // Twice: the second time through the kept statements, and from the
    // frame's copy in memory once it is made.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Read& r : reads) {
            const FrameWindow a = df->window(r.begin, r.end, r.cols, r.common), b = window_as_stored(whole, r.begin, r.end, r.cols, r.common);
            QVERIFY2(same_window(a, b), qPrintable(QString("rows %1 to %2, pass %3").arg(r.begin).arg(r.end).arg(pass)));
        }
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(df->windows_by_position());
    }
    QCOMPARE(df->window(n - 30, n + 50).rows, int64_t(30));
    QCOMPARE(df->window(n + 10, n + 90).rows, int64_t(0));

    QCOMPARE(failing_threads(4, [&](int t) {
                 for (int k = 0; k < 8; ++k) {
                     const int64_t begin = (t * 30011 + k * 9973) % n;
                     if (!same_window(df->window(begin, begin + 80, {}, false), whole->window(begin, begin + 80, {}, false)))
                         return false;
                 }
                 return true;
             }),
             0);
}

// A frame of many rows is windowed from its copy in memory: the same cells
// before and after the copy is ready, at the first and last rows and across
// row-group edges, for the frame, a selection of its columns and a column
// step over it (which share the copied columns); the copy makes no table.
void TestCoreFrameWindows::windows_of_a_large_frame_read_by_position()
{
    const int64_t rows = 300000;
    const int64_t tables = store_table_count();
    {
        DataFramePtr df = DataFrame::from_query(
            QStringLiteral("SELECT range AS i, range * 0.5 AS x, 'r' || range AS s FROM range(%1) ORDER BY range DESC")
                .arg(rows));
        auto check = [&](const DataFramePtr& frame, int64_t begin, int64_t end) {
            const FrameWindow w = frame->window(begin, end, {}, false);
            QCOMPARE(w.rows, std::min(end, rows) - begin);
            for (int64_t r = 0; r < w.rows; ++r) {
                const int64_t i = rows - 1 - (begin + r);
                QCOMPARE(std::get<int64_t>(w.at(r, 0)), i);
                QCOMPARE(std::get<double>(w.at(r, 1)), i * 0.5);
                if (w.columns.size() > 2)
                    QCOMPARE(std::get<QString>(w.at(r, 2)), QStringLiteral("r%1").arg(i));
            }
        };
        const std::vector<std::pair<int64_t, int64_t>> ranges{
            {0, 80}, {122840, 122920}, {245700, 245800}, {rows - 80, rows}, {rows - 10, rows + 70}};
        QVERIFY(!df->windows_by_position());
        for (const auto& [b, e] : ranges)
            check(df, b, e); // the first one starts the copy
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(df->windows_by_position());
        QCOMPARE(store_table_count(), tables + 1);
        for (const auto& [b, e] : ranges)
            check(df, b, e);

        // A selection reads the copied columns at once; a computed column
        // is copied on its frame's first window.
        const DataFramePtr two = df->select_columns(std::vector<int>{0, 1});
        QVERIFY(two->windows_by_position());
        check(two, 200000, 200080);
        DataFramePtr y = StepExecutor::apply(df, Step(StepType::RUN_FORMULA,
                                                      {{StepParam::NEW_COLUMN_NAME, "y"},
                                                       {StepParam::FORMULA_EXPRESSION, "col[x] * 2"}}))
                             .df;
        QVERIFY(!y->windows_by_position());
        for (int pass = 0; pass < 2; ++pass) {
            const FrameWindow w = y->window(rows - 3, rows, {}, false);
            QCOMPARE(w.rows, int64_t(3));
            QCOMPARE(std::get<double>(w.at(2, 3)), 0.0);
            QCOMPARE(std::get<double>(w.at(0, 3)), 2.0);
            QCOMPARE(std::get<QString>(w.at(0, 2)), QStringLiteral("r2"));
            QThreadPool::globalInstance()->waitForDone();
            QVERIFY(y->windows_by_position());
        }
        QCOMPARE(store_table_count(), tables + 1);

        // Once only the two-column selection holds the table, the text
        // column leaves it; the selection's copy stays.
        df.reset();
        y.reset();
        QCOMPARE(store_table_count(), tables + 1);
        QVERIFY(two->windows_by_position());
        check(two, 122840, 122920);
        check(two, rows - 80, rows);
    }
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(store_table_count(), tables);
}

// A frame of millions of rows is copied in slices side by side: windows
// across a slice's edge, at the ends and of a few columns hold what the
// frame's table gives.
void TestCoreFrameWindows::windows_across_the_slices_of_a_copy()
{
    const int64_t rows = 2200003; // two slices, the second a row longer
    const DataFramePtr df = DataFrame::from_query(
        QStringLiteral("SELECT range AS i, CASE WHEN range % 3 = 0 THEN NULL ELSE 't' || range END AS s, "
                       "range * 0.5 AS x FROM range(%1) ORDER BY range DESC")
            .arg(rows));
    df->window(0, 80);
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(df->windows_by_position());
    const int64_t edge = rows / 2 + 1;
    for (const int64_t begin : {int64_t(0), edge - 41, edge - 1, edge, rows - 80, rows - 1}) {
        const FrameWindow w = df->window(begin, begin + 80, {}, false);
        QCOMPARE(w.rows, std::min<int64_t>(80, rows - begin));
        for (int64_t r = 0; r < w.rows; ++r) {
            const int64_t i = rows - 1 - (begin + r);
            QCOMPARE(std::get<int64_t>(w.at(r, 0)), i);
            if (i % 3 == 0)
                QVERIFY(duck::is_null(w.at(r, 1)));
            else
                QCOMPARE(std::get<QString>(w.at(r, 1)), QStringLiteral("t%1").arg(i));
            QCOMPARE(std::get<double>(w.at(r, 2)), i * 0.5);
        }
    }
    const FrameWindow two = df->window(edge - 2, edge + 2, {2, 0});
    QCOMPARE(two.rows, int64_t(4));
    QCOMPARE(std::get<double>(two.at(1, 1)), double(rows - edge));
}

// The memory of the copies windows read is taken from the engine's share:
// its limit goes down by their size while they are kept, and back when
// their frame goes.
void TestCoreFrameWindows::window_copies_come_out_of_the_engines_memory()
{
    auto limit_gib = [] {
        auto con = FrameStore::instance().connection();
        duck::QueryResult q;
        const OPResult r = con->execute("SELECT current_setting('memory_limit')", &q);
        const QStringList parts = r.success ? std::get<QString>(q.value(0, 0)).split(' ') : QStringList();
        const double n = parts.value(0).toDouble();
        return parts.value(1) == "GiB" ? n : parts.value(1) == "MiB" ? n / 1024 : parts.value(1) == "TiB" ? n * 1024 : -1;
    };
    QThreadPool::globalInstance()->waitForDone();
    const double before = limit_gib();
    QVERIFY(before > 0);
    const int64_t held = duck::CopiedColumn::bytes_held();
    {
        const DataFramePtr df = DataFrame::from_query(
            "SELECT hash(range) AS i, range * 0.5 AS x, 'r' || range AS s FROM range(16000000)");
        df->window(0, 80);
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(df->windows_by_position());
        const double copied_gib = double(duck::CopiedColumn::bytes_held() - held) / double(int64_t(1) << 30);
        QVERIFY2(copied_gib > 0.3, qPrintable(QString::number(copied_gib)));
        QVERIFY2(std::abs(before - limit_gib() - copied_gib) < 0.1,
                 qPrintable(QString("%1 GiB, then %2 GiB with %3 GiB copied").arg(before).arg(limit_gib()).arg(copied_gib)));
    }
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(duck::CopiedColumn::bytes_held(), held);
    QVERIFY2(std::abs(limit_gib() - before) < 0.1, qPrintable(QString("%1 GiB, then %2 GiB").arg(before).arg(limit_gib())));
}

// windows from a copy made whole in the background: the same cells before and
// after the copy is ready, and after it was released for the copies of frames
// windowed later within the copies' budget (the least recently read first);
// a frame dropped while its copy is made leaves no table, and the copies of
// frames gone are released.
void TestCoreFrameWindows::windows_over_several_tables_read_a_whole_copy()
{
    const int64_t rows = 130000;
    auto layered = [&](int k) {
        // i goes through the rows out of step: a copy holds values that step
        // by a constant in no bytes, and the budgets below count bytes held.
        const DataFramePtr base = DataFrame::from_query(
            QStringLiteral("SELECT (range * 7919) % %1 AS i, ((range * 7919) % %1) * 0.5 AS x, 'r' || range AS s "
                           "FROM range(%1)")
                .arg(rows));
        // y = i * k after the columns, x replaced by x + k, s dropped.
        const DataFramePtr added = base->with_new_columns(
            QStringLiteral("SELECT %1 * %2 AS y FROM %3").arg(base->column_sql(0)).arg(k).arg(base->table_sql()), {},
            {0, 1, 2, -1}, {"i", "x", "s", "y"});
        return added->with_new_columns(
            QStringLiteral("SELECT %1 + %2 AS x FROM %3").arg(added->column_sql(1)).arg(k).arg(added->table_sql()), {},
            {0, -1, 3}, {"i", "x", "y"});
    };
    auto check = [&](const DataFramePtr& df, int k, int64_t begin) {
        const FrameWindow w = df->window(begin, begin + 80, {}, false);
        QCOMPARE(w.rows, int64_t(80));
        for (int64_t r = 0; r < w.rows; ++r) {
            const int64_t i = (begin + r) * 7919 % rows;
            QCOMPARE(std::get<int64_t>(w.at(r, 0)), i);
            QCOMPARE(std::get<double>(w.at(r, 1)), i * 0.5 + k);
            QCOMPARE(std::get<int64_t>(w.at(r, 2)), i * k);
        }
    };
    const int64_t held_before = DataFrame::window_copy_bytes();
    DataFramePtr df = layered(3);
    QCOMPARE(df->stored_tables(), 3);
    check(df, 3, 122840); // starts the copy
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(df->windows_by_position());
    QCOMPARE(df->stored_tables(), 3); // the frame itself is unchanged
    check(df, 3, 122840);
    check(df, 3, rows - 80);
    QCOMPARE(std::get<int64_t>(df->value(5, 2)), int64_t(5 * 7919 % rows * 3));

    // Within a budget that holds the copies of two such frames: each new
    // frame's copy releases the columns read least recently, two frames
    // read in turn both stay copied, and the windows of a released frame
    // read its own tables and make its copy again.
    const int64_t one = DataFrame::window_copy_bytes() - held_before;
    QVERIFY(one > 0);
    DataFrame::set_window_copy_budget(held_before + one * 5 / 2);
    std::vector<DataFramePtr> others;
    auto shown = [&](const DataFramePtr& frame, int k) {
        check(frame, k, 100);
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(DataFrame::window_copy_bytes() <= DataFrame::window_copy_budget());
        check(frame, k, 100);
        QVERIFY(frame->windows_by_position());
    };
    for (int k = 4; k < 6; ++k) {
        others.push_back(layered(k));
        shown(others.back(), k);
    }
    QVERIFY(!df->windows_by_position()); // read least recently: released first
    QVERIFY(others[0]->windows_by_position());
    for (int round = 0; round < 6; ++round) {
        const int k = 4 + round % 2;
        check(others[std::size_t(k - 4)], k, 1000 * round);
        QVERIFY(others[0]->windows_by_position());
        QVERIFY(others[1]->windows_by_position());
    }
    QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0); // no copy made again
    shown(df, 3);
    QVERIFY(!others[0]->windows_by_position());
    QVERIFY(others[1]->windows_by_position());
    check(df, 3, 7);

    // A copy larger than the budget is not made: the windows read the tables.
    DataFrame::set_window_copy_budget(held_before + one / 2);
    QVERIFY(DataFrame::window_copy_bytes() <= DataFrame::window_copy_budget());
    others.push_back(layered(6));
    check(others.back(), 6, 100);
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(!others.back()->windows_by_position());
    check(others.back(), 6, 100);
    DataFrame::set_window_copy_budget(-1);

    // Long reads join the frame's tables and make no copy.
    const DataFramePtr fresh = layered(2);
    QCOMPARE(fresh->window(0, rows).rows, rows);
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(!fresh->windows_by_position());

    others.clear();
    const int64_t tables = store_table_count();
    {
        DataFramePtr gone = layered(9);
        check(gone, 9, 0);
    }
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(store_table_count(), tables);

    // The copies of frames gone are released with them.
    QVERIFY(DataFrame::window_copy_bytes() > held_before);
    df.reset();
    QCOMPARE(DataFrame::window_copy_bytes(), held_before);
}

void TestCoreFrameWindows::windows_right_after_steps_match_the_frame_stored_whole_data()
{
    QTest::addColumn<QString>("made_by");
    for (const char* k : {"column steps over every stored kind", "steps reading a category and a duration",
                          "a chain of formulas", "steps then a selection of columns", "stored and computed tables"})
        QTest::newRow(k) << QString(k);
}

// Right after column steps over a frame already shown (its copy in memory
// made), before the new frame's own copy is made (the copies' budget held
// at what they hold), its windows hold exactly the cells of the same frame
// stored whole: values, types, missing values and texts, across a
// row-group edge, at the end, past the end, for a few columns in another
// order and as a common type; twice (the second time through the kept
// statements) and from several threads at once.
void TestCoreFrameWindows::windows_right_after_steps_match_the_frame_stored_whole()
{
    QFETCH(QString, made_by);
    using P = StepParam;
    const DataFramePtr base = DataFrame::from_query(
        "SELECT range AS i, CASE WHEN range % 7 = 0 THEN NULL ELSE range * 0.25 END AS x, "
        "CASE WHEN range % 11 = 0 THEN NULL WHEN range % 5 = 0 THEN '' ELSE 'ü ' || range || ' %1' END AS s, "
        "TIMESTAMP '2020-01-01' + to_seconds(range * 37) AS t, range % 3 = 0 AS b, "
        "CAST(CASE WHEN range % 13 = 0 THEN NULL ELSE range % 40000 END AS INTEGER) AS n, "
        "CAST(range % 200 AS UTINYINT) AS u, CAST(range * 0.5 AS FLOAT) AS f, "
        "CAST(CASE WHEN range % 13 = 0 THEN NULL ELSE ['a', 'b', 'c'][range % 3 + 1] END AS ENUM('a', 'b', 'c')) AS g, "
        "to_seconds(range) AS d FROM range(280000)");
    QCOMPARE(base->dtypes(), (QStringList{"int64", "float64", "object", "datetime64[ns]", "bool", "int32", "uint8",
                                          "float32", "category", "timedelta64[ns]"}));
    base->window(0, 80); // shown: its columns are copied
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(base->windows_by_position());

    auto apply = [](DataFramePtr df, const std::vector<Step>& steps) {
        for (const Step& step : steps)
            df = StepExecutor::apply(df, step).df;
        return df;
    };
    const std::vector<Step> column_steps{
        formula("y", "col[x] * 2 + col[i]"),
        formula("later", "col[t] > col[t]"),
        formula("half", "col[f] / 2 + col[n] + col[u]"),
        Step(StepType::HANDLE_MISSING, {{P::HANDLE_MISSING_TECHNIQUE, "average"}, {P::COLUMN_LIST, QStringList{"x"}}}),
        Step(StepType::SPLIT_COLUMN, {{P::COLUMN_NAME, "s"}, {P::SPLIT_USING, " "}, {P::NUMBER_OF_SPLITS, -1}}),
        Step(StepType::CATEGORICAL_MAP, {{P::COLUMN_NAME, "0"}, {P::COLUMN_SUFFIX, "code"}}),
        Step(StepType::ONE_HOT, {{P::COLUMN_NAME, "b"}, {P::COLUMN_PREFIX, "b"}}),
        Step(StepType::RENAME_COLUMN, {{P::FROM_COLUMN_NAME, "y"}, {P::TO_COLUMN_NAME, "yy"}}),
        formula("big", "col[yy] > 1000"),
    };
    DataFramePtr df;
    if (made_by == "column steps over every stored kind") {
        df = apply(base, column_steps);
    } else if (made_by == "steps reading a category and a duration") {
        df = apply(base, {Step(StepType::ONE_HOT, {{P::COLUMN_NAME, "g"}, {P::COLUMN_PREFIX, "g"}}),
                          formula("y", "col[x] * 2")});
    } else if (made_by == "a chain of formulas") {
        df = base;
        for (int k = 1; k <= 6; ++k)
            df = apply(df, {formula(QString("v%1").arg(k), k == 1 ? "col[i] + 1" : QString("col[v%1] * 2").arg(k - 1))});
    } else if (made_by == "steps then a selection of columns") {
        const DataFramePtr stepped = apply(base, column_steps);
        df = stepped->select_columns(std::vector<int>{stepped->column_count() - 1, 2, 0, stepped->column_count() - 3});
    } else {
        const DataFramePtr computed = apply(base, column_steps);
        df = computed->with_new_columns(
            QStringLiteral("SELECT %1 || '!' AS e FROM %2").arg(computed->column_sql(0), computed->table_sql()), {},
            {-1, computed->column_count() - 1, 0}, QStringList{"e", "last", "first"});
        QVERIFY(df->stored_tables() > 1);
    }
    QVERIFY(df->column_count() > 0);
    // The new frame's windows read what its input's copy holds.
    DataFrame::set_window_copy_budget(DataFrame::window_copy_bytes());
    const DataFramePtr whole = stored_whole(df);
    QCOMPARE(df->columns(), whole->columns());
    QCOMPARE(df->dtypes(), whole->dtypes());
    const int64_t n = df->row_count();
    QCOMPARE(n, whole->row_count());

    const int last = df->column_count() - 1;
    const std::vector<std::tuple<int64_t, int64_t, std::vector<int>, bool>> reads{
        {0, 80, {}, false},        {122840, 122920, {}, false},  {n - 30, n + 50, {}, false}, {n + 10, n + 90, {}, false},
        {-20, 60, {}, true},       {70000, 70080, {last, 0}, true}, {5, 9, {last}, true},      {1000, 3100, {}, false}};
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& [begin, end, cols, common] : reads)
            QVERIFY2(same_window(df->window(begin, end, cols, common), window_as_stored(whole, begin, end, cols, common)),
                     qPrintable(QString("rows %1 to %2, pass %3").arg(begin).arg(end).arg(pass)));
    QCOMPARE(failing_threads(4, [&](int t) {
                 for (int k = 0; k < 8; ++k) {
                     const int64_t begin = (t * 30011 + k * 9973) % n;
                     if (!same_window(df->window(begin, begin + 80, {}, false), whole->window(begin, begin + 80, {}, false)))
                         return false;
                 }
                 return true;
             }),
             0);
    DataFrame::set_window_copy_budget(-1);
}

void TestCoreFrameWindows::windows_of_a_row_source_fill_their_rows_alone_data()
{
    QTest::addColumn<int64_t>("begin");
    QTest::addColumn<int64_t>("end");
    QTest::addColumn<QString>("columns"); // empty for all of them
    QTest::newRow("the first rows") << int64_t(0) << int64_t(80) << QString();
    QTest::newRow("across a chunk edge") << int64_t(2000) << int64_t(2100) << QString();
    QTest::newRow("several chunks, some columns") << int64_t(1000) << int64_t(5500) << QString("3,0,2,250");
    QTest::newRow("past the end") << int64_t(5990) << int64_t(7000) << QString("1,2");
    QTest::newRow("one row, one column") << int64_t(4097) << int64_t(4098) << QString("2");
}

// A frame over a row source of many columns: a window's cells are the
// source's, its fill asked for the window's rows alone, on the reading
// thread (a statement would scan the source from its first row, a chunk of
// every column at a time, on the engine's threads).
void TestCoreFrameWindows::windows_of_a_row_source_fill_their_rows_alone()
{
    QFETCH(int64_t, begin);
    QFETCH(int64_t, end);
    QFETCH(QString, columns);
    constexpr int64_t rows = 6000;
    constexpr int pads = 300;
    const auto expected = [](int64_t r, int c) -> CellValue {
        switch (c) {
        case 0: return r * 3;
        case 1: return r % 7 == 0 ? CellValue{} : CellValue{double(r) + 0.5};
        case 2: return r % 5 == 0 ? CellValue{} : CellValue{QString("ü%1").arg(r)};
        case 3: return r % 2 == 0;
        default: return r + c;
        }
    };
    std::vector<duck::SourceColumn> kinds{{duck::ColumnKind::Int64},
                                          {duck::ColumnKind::Double},
                                          {duck::ColumnKind::Varchar},
                                          {duck::ColumnKind::Boolean}};
    QStringList names{"i", "x", "s", "b"};
    for (int k = 0; k < pads; ++k) {
        kinds.push_back({duck::ColumnKind::Int64});
        names << QString("p%1").arg(k);
    }
    struct Call {
        int64_t begin, rows;
        std::thread::id thread;
    };
    auto calls = std::make_shared<std::vector<Call>>();
    auto calls_mutex = std::make_shared<std::mutex>();
    auto source = std::make_shared<duck::RowSource>(
        kinds, rows,
        [=](duck::SourceChunk& chunk, int64_t first, int64_t n) {
            {
                std::lock_guard<std::mutex> lock(*calls_mutex);
                calls->push_back({first, n, std::this_thread::get_id()});
            }
            for (int c = 0; c < int(kinds.size()); ++c)
                for (int64_t i = 0; i < n; ++i) {
                    const CellValue v = expected(first + i, c);
                    if (std::holds_alternative<std::monostate>(v))
                        chunk.set_missing(c, i);
                    else if (const auto* t = std::get_if<QString>(&v)) {
                        const QByteArray u = t->toUtf8();
                        chunk.set_text(c, i, u.constData(), std::size_t(u.size()));
                    } else if (const auto* b = std::get_if<bool>(&v))
                        static_cast<bool*>(chunk.data(c))[i] = *b;
                    else if (const auto* d = std::get_if<double>(&v))
                        static_cast<double*>(chunk.data(c))[i] = *d;
                    else
                        static_cast<int64_t*>(chunk.data(c))[i] = std::get<int64_t>(v);
                }
        },
        true);
    const DataFramePtr df = DataFrame::over_source(source, names, rows);
    QCOMPARE(df->dtypes().mid(0, 4), (QStringList{"int64", "float64", "object", "bool"}));
    std::vector<int> cols;
    for (const QString& c : columns.split(',', Qt::SkipEmptyParts))
        cols.push_back(c.toInt());
    const FrameWindow w = df->window(begin, end, cols, false);
    const int64_t last = std::min(end, rows);
    QCOMPARE(w.first_row, begin);
    QCOMPARE(w.rows, last - begin);
    const std::vector<int> shown = cols.empty() ? [&] {
        std::vector<int> all(std::size_t(df->column_count()));
        std::iota(all.begin(), all.end(), 0);
        return all;
    }()
                                                : cols;
    QCOMPARE(int(w.columns.size()), int(shown.size()));
    for (int64_t r = 0; r < w.rows; ++r)
        for (int i = 0; i < int(shown.size()); ++i)
            QVERIFY2(w.at(r, i) == expected(begin + r, shown[std::size_t(i)]),
                     qPrintable(QString("row %1, column %2: %3").arg(begin + r).arg(shown[std::size_t(i)]).arg(w.text(r, i))));
    std::lock_guard<std::mutex> lock(*calls_mutex);
    int64_t filled = 0;
    for (const Call& c : *calls) {
        QVERIFY2(c.begin >= begin && c.begin + c.rows <= last,
                 qPrintable(QString("rows %1 to %2 filled").arg(c.begin).arg(c.begin + c.rows)));
        QVERIFY(c.thread == std::this_thread::get_id());
        filled += c.rows;
    }
    QCOMPARE(filled, last - begin);
}

QTEST_GUILESS_MAIN(TestCoreFrameWindows)
#include "test_core_frame_windows.moc"
