// Sorts and the filters after them on frames of many rows: the result holds
// the order of its input's rows, not a copy of them, and reads everywhere
// as the same rows stored whole (windows before and after their copies in
// memory, every cell, missing values, statistics, group-bys, later steps).
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/worksheet/ColumnHistogram.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"

#include <QElapsedTimer>
#include <cmath>
#include <QSet>
#include <QThread>
#include <QtTest>

using namespace lumivorexcore;

namespace {

constexpr int64_t ROWS = 450000;

// Ties in x and s, missing values in x, s and g; x a multiple of 0.25, so
// that its sums are exact in any order.
DataFramePtr input_frame()
{
    return DataFrame::from_query(QStringLiteral(
        "SELECT range AS i, CASE WHEN range % 7 = 0 THEN NULL ELSE (range * 7919 % 1000) * 0.25 END AS x, "
        "CASE WHEN range % 11 = 0 THEN NULL ELSE 'ü ' || (range % 5000) END AS s, "
        "CAST(CASE WHEN range % 13 = 0 THEN NULL ELSE ['a', 'b', 'c'][range % 3 + 1] END AS ENUM('a', 'b', 'c')) AS g, "
        "TIMESTAMP '2020-01-01' + to_seconds(range * 37) AS t, range % 2 = 0 AS b FROM range(%1)")
                                     .arg(ROWS));
}

Step sort(const QStringList& cols, const std::vector<bool>& ascending)
{
    return Step(StepType::SORT, {{StepParam::COLUMN_LIST, cols}, {StepParam::ASCENDING_LIST, ascending}});
}

Step filter(const QString& expr) { return Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, expr}}); }

Step formula(const QString& name, const QString& expr)
{
    return Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, name}, {StepParam::FORMULA_EXPRESSION, expr}});
}

// The column steps after a sort or a filter of a sort: the name of each,
// the step, and whether its result stays an order without a copy of the
// rows after each (a step reading other rows or summing them in order, or
// one that may fail on a row the filter left out, stores the rows whole).
struct ColumnStep {
    const char* name;
    Step step;
    bool order_after_sort;
    bool order_after_filter;
};

const std::vector<ColumnStep>& column_steps()
{
    using P = StepParam;
    static const std::vector<ColumnStep> steps{
        {"formula", formula("y", "col[x] * 2 + col[i]"), true, true},
        {"formula that may fail", formula("y", "col[i] * 3"), true, false},
        {"formula replacing a column", formula("x", "col[x] / 4"), true, true},
        {"formula of a text", formula("y", "col[s] + '!'"), true, true},
        {"change type", Step(StepType::CHANGE_COLUMN_TYPE, {{P::COLUMN_NAME, "i"}, {P::COLUMN_TYPE, "Decimal"}}), true, true},
        {"split", Step(StepType::SPLIT_COLUMN, {{P::COLUMN_NAME, "s"}, {P::SPLIT_USING, " "}, {P::NUMBER_OF_SPLITS, -1}}),
         true, true},
        {"one-hot", Step(StepType::ONE_HOT, {{P::COLUMN_NAME, "g"}, {P::COLUMN_PREFIX, "g"}}), true, true},
        {"categorical map", Step(StepType::CATEGORICAL_MAP, {{P::COLUMN_NAME, "g"}, {P::COLUMN_SUFFIX, "code"}}), true, true},
        {"missing values with a constant",
         Step(StepType::HANDLE_MISSING, {{P::HANDLE_MISSING_TECHNIQUE, "custom"}, {P::COLUMN_LIST, QStringList{"s"}},
                                         {P::HANDLE_MISSING_CUSTOM_VALUE, QString("none")}}),
         true, true},
        {"missing values by the minimum",
         Step(StepType::HANDLE_MISSING, {{P::HANDLE_MISSING_TECHNIQUE, "minimum"}, {P::COLUMN_LIST, QStringList{"x"}}}),
         true, true},
        {"value change",
         Step(StepType::UPDATE_VALUES, {{P::COLUMN_NAME, "s"}, {P::OLD_VALUE, QString("ü 7")}, {P::NEW_VALUE, QString("seven")}}),
         true, true},
        // Each missing value from the values before and after it.
        {"interpolation",
         Step(StepType::HANDLE_MISSING, {{P::HANDLE_MISSING_TECHNIQUE, "polynomial"}, {P::COLUMN_LIST, QStringList{"x"}}}),
         false, false},
    };
    return steps;
}

// What the same operation gives over a frame stored whole, in plain SQL
// (`what` over its columns by their names: "ORDER BY ..." or "WHERE ...").
DataFramePtr by_sql(const DataFramePtr& df, const QString& what)
{
    QStringList cols;
    QString clause = what;
    for (int i = 0; i < df->column_count(); ++i)
        cols << df->column_sql(i);
    // Column names in `what` are written [name].
    for (int i = 0; i < df->column_count(); ++i)
        clause.replace(QLatin1Char('[') + df->column_name(i) + QLatin1Char(']'), df->column_sql(i));
    if (clause.startsWith(QLatin1String("ORDER BY")))
        clause += QStringLiteral(", rowid");
    return DataFrame::from_query(
        QStringLiteral("SELECT %1 FROM %2 %3").arg(cols.join(QStringLiteral(", ")), df->table_sql(), clause), {},
        df->columns());
}

// Tables of the frame store and their number of columns.
QMap<QString, int64_t> store_tables()
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    con->execute(QStringLiteral("SELECT database_name || '.' || table_name, count(*) FROM duckdb_columns() GROUP BY 1"), &q);
    QMap<QString, int64_t> out;
    for (int64_t r = 0; r < q.row_count(); ++r)
        out[std::get<QString>(q.value(0, r))] = std::get<int64_t>(q.value(1, r));
    return out;
}

// The windows at the start, in the middle (across a row-group edge), at
// the end (partial) and of some columns in another order hold the same
// cells in both frames.
void compare_windows(const DataFramePtr& got, const DataFramePtr& want)
{
    const int64_t n = want->row_count();
    QCOMPARE(got->row_count(), n);
    for (const int64_t begin : {int64_t(0), std::min<int64_t>(122860, n), std::max<int64_t>(0, n - 50)})
        for (const std::vector<int>& cols : {std::vector<int>{}, std::vector<int>{3, 1}}) {
            const FrameWindow a = got->window(begin, begin + 80, cols, false), b = want->window(begin, begin + 80, cols, false);
            QCOMPARE(a.rows, b.rows);
            QCOMPARE(a.first_row, b.first_row);
            for (int64_t r = 0; r < a.rows; ++r)
                for (int c = 0; c < int(a.columns.size()); ++c)
                    QVERIFY2(a.text(r, c) == b.text(r, c) && is_na(a.at(r, c)) == is_na(b.at(r, c)),
                             qPrintable(QString("row %1, column %2: %3 vs %4").arg(begin + r).arg(c).arg(a.text(r, c), b.text(r, c))));
        }
    if (n > 0)
        QCOMPARE(got->cell_text(n - 1, 2), want->cell_text(n - 1, 2));
}

// Rows of `got` that differ from the same row of `want` in some column.
int64_t differing_rows(const DataFramePtr& got, const DataFramePtr& want)
{
    QStringList a, b, differ;
    for (int i = 0; i < got->column_count(); ++i) {
        a << got->column_sql(i) + QStringLiteral(" AS a%1").arg(i);
        b << want->column_sql(i) + QStringLiteral(" AS b%1").arg(i);
        differ << QStringLiteral("a%1 IS DISTINCT FROM b%1").arg(i);
    }
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r = con->execute(QStringLiteral("SELECT count(*) FROM (SELECT %1 FROM %2) POSITIONAL JOIN (SELECT %3 FROM %4) "
                                                   "WHERE %5")
                                        .arg(a.join(", "), got->table_sql(), b.join(", "), want->table_sql(),
                                             differ.join(" OR ")),
                                    &q);
    return r.error ? -1 : std::get<int64_t>(q.value(0, 0));
}

QString group_by_text(const DataFramePtr& df, const QString& key)
{
    const Step step(StepType::GROUP_BY,
                    {{StepParam::COLUMN_LIST, QStringList{key}},
                     {StepParam::GROUP_BY_AGG_DICT, TextListDict{{"x", {"sum", "mean", "max"}}, {"i", {"count", "min"}}}}});
    return FileWriter::to_csv_text(StepExecutor::apply(df, step).df);
}

} // namespace

class TestCoreFrameOrders : public QObject {
    Q_OBJECT

private slots:
    void orders_read_as_the_rows_stored_whole_data();
    void orders_read_as_the_rows_stored_whole();
    void few_rows_are_stored_whole();
    void an_order_holds_its_input_alone();
    void group_by_leaves_its_input_unstored_data();
    void group_by_leaves_its_input_unstored();
};

void TestCoreFrameOrders::orders_read_as_the_rows_stored_whole_data()
{
    QTest::addColumn<QString>("made_by");
    QTest::addColumn<int>("column_step"); // of column_steps(), after the frame made; -1 for none
    for (const char* k : {"sort", "sort descending on two keys", "sort of a sort", "filter of a sort",
                          "two filters of a sort", "sort of a filtered sort", "filter keeping every row",
                          "columns of a filtered sort", "first rows of a sort", "last rows of a filtered sort",
                          "filter of a sort's first rows"})
        QTest::newRow(k) << QString(k) << -1;
    for (int i = 0; i < int(column_steps().size()); ++i)
        for (const char* k : {"sort", "filter of a sort keeping missing values"})
            QTest::addRow("%s after a %s", column_steps()[std::size_t(i)].name, k) << QString(k) << i;
}

// Each frame is held as an order, stores none of its input's rows, and
// reads as the frame the same operations give in SQL over frames stored
// whole: windows (from the engine, then from the copies in memory),
// missing values, group-bys (by a text and by a float key), and, last,
// every cell once read as a table.
void TestCoreFrameOrders::orders_read_as_the_rows_stored_whole()
{
    QFETCH(QString, made_by);
    QFETCH(int, column_step);
    const DataFramePtr input = input_frame();
    const QMap<QString, int64_t> tables_before = store_tables();
    DataFramePtr got, want;
    auto apply = [](const DataFramePtr& df, const Step& step) { return StepExecutor::apply(df, step).df; };
    const QString by_x = "ORDER BY ([x] + 0) ASC NULLS LAST";
    if (made_by == "sort") {
        got = apply(input, sort({"x"}, {true}));
        want = by_sql(input, by_x);
    } else if (made_by == "sort descending on two keys") {
        got = apply(input, sort({"g", "s"}, {false, true}));
        want = by_sql(input, "ORDER BY [g] DESC NULLS LAST, [s] ASC NULLS LAST");
    } else if (made_by == "sort of a sort") {
        got = apply(apply(input, sort({"x"}, {true})), sort({"s"}, {false}));
        want = by_sql(by_sql(input, by_x), "ORDER BY [s] DESC NULLS LAST");
    } else if (made_by == "filter of a sort") {
        got = apply(apply(input, sort({"x"}, {true})), filter("col[x] > 50"));
        want = by_sql(by_sql(input, by_x), "WHERE [x] > 50");
    } else if (made_by == "filter of a sort keeping missing values") {
        got = apply(apply(input, sort({"x"}, {true})), filter("col[g] != 'b'"));
        want = by_sql(by_sql(input, by_x), "WHERE [g] IS DISTINCT FROM 'b'");
    } else if (made_by == "two filters of a sort") {
        // A text that looks like SQL and like placeholders stays a text in
        // the condition the rows held are read by.
        got = apply(apply(apply(input, sort({"x"}, {false})), filter("col[x] > 50 and col[s] != 'ü 9\" %1 $1 --'")),
                    filter("col[s] != 'ü 7' and col[i] >= 20000"));
        want = by_sql(by_sql(by_sql(input, "ORDER BY ([x] + 0) DESC NULLS LAST"),
                             "WHERE [x] > 50 AND [s] IS DISTINCT FROM 'ü 9\" %1 $1 --'"),
                      "WHERE [s] IS DISTINCT FROM 'ü 7' AND [i] >= 20000");
    } else if (made_by == "sort of a filtered sort") {
        got = apply(apply(apply(input, sort({"x"}, {true})), filter("col[x] > 50")), sort({"g"}, {true}));
        want = by_sql(by_sql(by_sql(input, by_x), "WHERE [x] > 50"), "ORDER BY [g] ASC NULLS LAST");
    } else if (made_by == "filter keeping every row") {
        const DataFramePtr sorted = apply(input, sort({"x"}, {true}));
        got = apply(sorted, filter("col[i] >= 0"));
        QCOMPARE(got, sorted);
        want = by_sql(input, by_x);
    } else if (made_by == "first rows of a sort") {
        got = apply(input, sort({"s"}, {true}))->head(300000);
        want = by_sql(input, "ORDER BY [s] ASC NULLS LAST")->head(300000);
    } else if (made_by == "filter of a sort's first rows") {
        // Rows known by their marks alone, then filtered.
        got = apply(apply(input, sort({"i"}, {false}))->head(400000), filter("col[x] > 20"));
        want = by_sql(by_sql(input, "ORDER BY [i] DESC NULLS LAST")->head(400000), "WHERE [x] > 20");
    } else if (made_by == "last rows of a filtered sort") {
        got = apply(apply(input, sort({"x"}, {true})), filter("col[x] > 20"))->tail(-20000);
        want = by_sql(by_sql(input, by_x), "WHERE [x] > 20")->tail(-20000);
    } else {
        const DataFramePtr kept = apply(apply(input, sort({"x"}, {true})), filter("col[x] > 50"));
        got = apply(kept, Step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, "s"}, {StepParam::TO_COLUMN_NAME, "text"}}))
                  ->select_columns(std::vector<int>{3, 2, 0, 1});
        const DataFramePtr stored = by_sql(by_sql(input, by_x), "WHERE [x] > 50");
        want = stored->with_column_names({"i", "x", "text", "g", "t", "b"})->select_columns(std::vector<int>{3, 2, 0, 1});
    }
    // A column step over the frame: the same step over the rows stored whole.
    bool stays_order = true;
    if (column_step >= 0) {
        const ColumnStep& c = column_steps()[std::size_t(column_step)];
        got = apply(got, c.step);
        want = apply(want, c.step);
        stays_order = made_by == "sort" ? c.order_after_sort : c.order_after_filter;
    }
    QVERIFY(got->row_count() > 262144);
    QCOMPARE(got->columns(), want->columns());
    QCOMPARE(got->dtypes(), want->dtypes());
    if (stays_order) {
        QVERIFY(got->order_base());
        // Each table the steps made holds one or two columns (the positions,
        // the marks of the rows a filter kept, a column a step stores): none
        // holds the rows.
        const QMap<QString, int64_t> tables_after = store_tables();
        for (auto it = tables_after.begin(); it != tables_after.end(); ++it)
            if (!tables_before.contains(it.key()) && !want->table_sql().contains(it.key().section('.', 1)))
                QVERIFY2(it.value() <= 2, qPrintable(it.key()));
    }

    compare_windows(got, want);
    for (int c = 0; c < got->column_count(); ++c)
        QCOMPARE(got->null_count(c), want->null_count(c));
    // Statistics and histograms, as the grid's column header shows them
    // (sums of squares taken in another order may differ in the last bits).
    {
        const DataFramePtr a = got->describe(), b = want->describe();
        QCOMPARE(a->columns(), b->columns());
        QCOMPARE(a->row_count(), b->row_count());
        for (int64_t r = 0; r < a->row_count(); ++r)
            for (int c = 1; c < a->column_count(); ++c) {
                const CellValue x = a->value(r, c), y = b->value(r, c);
                const double* dx = std::get_if<double>(&x);
                const double* dy = std::get_if<double>(&y);
                QVERIFY2(dx && dy && std::abs(*dx - *dy) <= 1e-12 * std::max(1.0, std::abs(*dy)),
                         qPrintable(a->cell_text(r, 0) + ": " + a->cell_text(r, c) + " vs " + b->cell_text(r, c)));
            }
    }
    if (const int x = got->column_index("x"); x >= 0) {
        const ColumnHistogram a = ColumnHistogram::of(*got, x, 0, 249.75), b = ColumnHistogram::of(*want, x, 0, 249.75);
        QCOMPARE(a.counts, b.counts);
        QCOMPARE(a.edges, b.edges);
    }
    if (got->column_index("x") >= 0 && got->column_index("i") >= 0 && got->column_index("g") >= 0) {
        QCOMPARE(group_by_text(got, "g"), group_by_text(want, "g"));
        QCOMPARE(group_by_text(got, "x"), group_by_text(want, "x"));
    }
    QElapsedTimer waited;
    waited.start();
    while (!got->windows_by_position() && waited.elapsed() < 60000) {
        got->window(0, 10);
        QThread::msleep(5);
    }
    QVERIFY(got->windows_by_position());
    compare_windows(got, want);
    QCOMPARE(differing_rows(got, want), int64_t(0));
}

// A filter keeping fewer rows than an order is held for gives them stored
// whole, as one keeping none does, and so do a sort's first and last rows.
void TestCoreFrameOrders::few_rows_are_stored_whole()
{
    const DataFramePtr sorted = StepExecutor::apply(input_frame(), sort({"x"}, {true})).df;
    QVERIFY(sorted->order_base());
    for (const auto& [expr, rows] : {std::pair<QString, int64_t>{"col[i] < 1000", 1000}, {"col[i] < 0", 0}}) {
        const DataFramePtr kept = StepExecutor::apply(sorted, filter(expr)).df;
        QVERIFY(!kept->order_base());
        QCOMPARE(kept->row_count(), rows);
        QCOMPARE(kept->stored_tables(), 1);
        const DataFramePtr want = by_sql(sorted, QStringLiteral("WHERE [i] < %1").arg(rows));
        compare_windows(kept, want);
        QCOMPARE(FileWriter::to_csv_text(kept), FileWriter::to_csv_text(want));
    }
    const DataFramePtr stored = by_sql(input_frame(), "ORDER BY ([x] + 0) ASC NULLS LAST");
    for (const auto& [first, last] : {std::pair<DataFramePtr, DataFramePtr>{sorted->head(100), stored->head(100)},
                                      {sorted->tail(-(ROWS - 70)), stored->tail(70)}}) {
        QVERIFY(!first->order_base());
        QCOMPARE(FileWriter::to_csv_text(first), FileWriter::to_csv_text(last));
    }
}

// An order keeps its input's tables while it lives, and gives back its
// own when it goes; a formula over it stays an order, and a read of its
// table in SQL stores its rows once, with the same cells.
void TestCoreFrameOrders::an_order_holds_its_input_alone()
{
    const QSet<QString> before = [] {
        const auto t = store_tables();
        return QSet<QString>(t.keyBegin(), t.keyEnd());
    }();
    {
        DataFramePtr sorted;
        {
            const DataFramePtr input = input_frame();
            sorted = StepExecutor::apply(input, sort({"s", "x"}, {true, false})).df;
        }
        // The input goes with its last frame: the order reads it still.
        const DataFramePtr want = by_sql(sorted->order_base(), "ORDER BY [s] ASC NULLS LAST, ([x] + 0) DESC NULLS LAST");
        compare_windows(sorted, want);
        const DataFramePtr twice =
            StepExecutor::apply(sorted, Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "twice"},
                                                                    {StepParam::FORMULA_EXPRESSION, "col[x] * 2"}}))
                .df;
        QCOMPARE(twice->column_count(), 7);
        QCOMPARE(differing_rows(twice->select_columns(std::vector<int>{0, 1, 2, 3, 4, 5}), want), int64_t(0));
        auto con = FrameStore::instance().connection();
        duck::QueryResult q;
        QVERIFY(con->execute(QStringLiteral("SELECT count(*) FROM %1 WHERE %2 IS DISTINCT FROM %3 * 2")
                                 .arg(twice->table_sql(), twice->column_sql(6), twice->column_sql(1)),
                             &q)
                    .success);
        QCOMPARE(std::get<int64_t>(q.value(0, 0)), int64_t(0));
    }
    const auto after = store_tables();
    QCOMPARE(QSet<QString>(after.keyBegin(), after.keyEnd()), before);
}

void TestCoreFrameOrders::group_by_leaves_its_input_unstored_data()
{
    QTest::addColumn<QString>("made_by");
    QTest::addColumn<QStringList>("keys");
    QTest::newRow("sort, a category key") << "sort" << QStringList{"g"};
    QTest::newRow("filter of a sort, a text key") << "filter of a sort" << QStringList{"s"};
    QTest::newRow("filter of a sort, two keys") << "filter of a sort" << QStringList{"g", "b"};
}

// A group-by by keys that are not floats reads a sorted or filtered frame
// through its base: no table holding its rows is made for it, and the
// groups are those of the rows stored whole.
void TestCoreFrameOrders::group_by_leaves_its_input_unstored()
{
    QFETCH(QString, made_by);
    QFETCH(QStringList, keys);
    const DataFramePtr input = input_frame();
    auto apply = [](const DataFramePtr& df, const Step& step) { return StepExecutor::apply(df, step).df; };
    const QString by_x = "ORDER BY ([x] + 0) ASC NULLS LAST";
    DataFramePtr kept = apply(input, sort({"x"}, {true}));
    DataFramePtr stored = by_sql(input, by_x);
    if (made_by == "filter of a sort") {
        kept = apply(kept, filter("col[x] > 50"));
        stored = by_sql(stored, "WHERE [x] > 50");
    }
    QVERIFY(kept->order_base());
    const Step group(StepType::GROUP_BY,
                     {{StepParam::COLUMN_LIST, keys},
                      {StepParam::GROUP_BY_AGG_DICT, TextListDict{{"x", {"sum", "max"}}, {"i", {"count"}}}}});
    const QMap<QString, int64_t> before = store_tables();
    const DataFramePtr got = apply(kept, group);
    const QMap<QString, int64_t> after = store_tables();
    // The result's table alone holds more than one column.
    for (auto it = after.begin(); it != after.end(); ++it)
        if (!before.contains(it.key()) && !got->table_sql().contains(it.key().section('.', 1)))
            QVERIFY2(it.value() <= 1, qPrintable(it.key()));
    const DataFramePtr want = apply(stored, group);
    QCOMPARE(got->columns(), want->columns());
    QCOMPARE(got->row_count(), want->row_count());
    QCOMPARE(differing_rows(got, want), int64_t(0));
}

QTEST_MAIN(TestCoreFrameOrders)
#include "test_core_frame_orders.moc"
