// The frames filters and joins make on frames large enough to span row
// groups: every cell checked against results worked out independently (the
// rows a condition keeps in frame order; a left join looked up row by row),
// for frames stored whole, spread over several tables and with columns
// computed when read; then later steps over them, and undo and redo.
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QHash>
#include <QtTest>
#include <functional>

using namespace lumivorexcore;
using P = StepParam;

namespace {

constexpr int64_t ROWS = 270000; // beyond two row groups, and large enough for a join to share columns

// Keys 0..ROWS/1000-1 and missing ones; ties in `score`, missing values in
// `qty`, text in `name`.
DataFramePtr base_frame()
{
    return DataFrame::from_query(QStringLiteral(
        "SELECT range AS id, CASE WHEN range % 11 = 0 THEN NULL ELSE range % %1 END AS k, "
        "(range * 37) % 1000 / 8.0 AS score, CASE WHEN range % 5 = 0 THEN NULL ELSE range % 50 END AS qty, "
        "'n' || (range % 911) AS name FROM range(%2)")
                                     .arg(ROWS / 1000)
                                     .arg(ROWS));
}

// Every cell, row-major, as read by one window over the whole frame.
std::vector<CellValue> cells(const DataFramePtr& df)
{
    return df->window(0, df->row_count(), {}, false).cells;
}

void compare_cells(const DataFramePtr& got, const DataFramePtr& want)
{
    QCOMPARE(got->columns(), want->columns());
    QCOMPARE(got->dtypes(), want->dtypes());
    QCOMPARE(got->row_count(), want->row_count());
    const std::vector<CellValue> a = cells(got), b = cells(want);
    QCOMPARE(a.size(), b.size());
    const int cols = got->column_count();
    for (std::size_t i = 0; i < a.size(); ++i)
        QVERIFY2(a[i] == b[i], qPrintable(QStringLiteral("row %1, column %2: %3 against %4")
                                              .arg(int64_t(i) / cols)
                                              .arg(got->column_name(int(i % cols)), cell_text(a[i], QString()),
                                                   cell_text(b[i], QString()))));
}

StepOutcome apply(const DataFramePtr& df, StepType kind, StepParams params)
{
    return StepExecutor::apply(df, Step(kind, std::move(params)));
}

Step formula(const QString& name, const QString& expr)
{
    return Step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, name}, {P::FORMULA_EXPRESSION, expr}});
}

// The frame shapes a filter or a join reads.
const std::vector<std::pair<const char*, std::function<DataFramePtr()>>>& frame_kinds()
{
    static const std::vector<std::pair<const char*, std::function<DataFramePtr()>>> kinds{
        {"stored whole", [] { return base_frame(); }},
        {"over several tables",
         [] {
             const DataFramePtr df = base_frame();
             return df->with_new_columns(QStringLiteral("SELECT %1 * 2 FROM %2").arg(df->column_sql(0), df->table_sql()),
                                         {}, {0, 1, -1, 2, 3, 4}, {"id", "k", "twice", "score", "qty", "name"});
         }},
        {"with computed columns",
         [] { return StepExecutor::apply(base_frame(), formula("half", "col[score] / 2")).df; }},
        {"sorted with ties",
         [] {
             return apply(base_frame(), StepType::SORT,
                          {{P::COLUMN_LIST, QStringList{"score"}}, {P::ASCENDING_LIST, std::vector<bool>{false}}})
                 .df;
         }},
    };
    return kinds;
}

// The rows of `df` for which `condition` (SQL over its table aliased `o`)
// holds, in frame order.
DataFramePtr rows_where(const DataFramePtr& df, const QString& condition)
{
    QStringList cols;
    for (int i = 0; i < df->column_count(); ++i)
        cols << QStringLiteral("o.") + df->column_sql(i);
    return DataFrame::from_query(QStringLiteral("SELECT %1 FROM %2 AS o WHERE %3 ORDER BY o.rowid")
                                     .arg(cols.join(QStringLiteral(", ")), df->table_sql(), condition),
                                 {}, df->columns());
}

// A right side of the joins: each key once (missing included) or some twice,
// some keys of the left side absent, a name shared with the left side.
// With `few`, a right side of a few rows (its columns looked up, not stored).
DataFramePtr right_frame(bool repeated_keys, bool few = false)
{
    std::vector<std::vector<CellValue>> rows;
    for (int64_t key = 0; key < (few ? 60 : ROWS / 1000); key += 3)
        rows.push_back({key, QStringLiteral("r%1").arg(key), double(key) / 4});
    rows.push_back({CellValue{}, QStringLiteral("missing"), CellValue{}});
    if (repeated_keys)
        rows.push_back({int64_t(6), QStringLiteral("again"), 1.5});
    return DataFrame::from_rows({"k", "label", "score"}, {"int64", "object", "float64"}, rows);
}

// pandas' left merge of `left` and `right` on "k" (suffix "_right", with the
// summary column), worked out row by row: each left row once per right row
// of its key (missing keys match missing keys), in left order.
DataFramePtr left_join_by_rows(const DataFramePtr& left, const DataFramePtr& right)
{
    const std::vector<CellValue> lc = cells(left), rc = cells(right);
    const int lw = left->column_count(), rw = right->column_count();
    const int lk = left->column_index("k"), rk = right->column_index("k");
    const auto key_text = [](const CellValue& v) {
        return is_na(v) ? QStringLiteral("<na>") : cell_text(v, QStringLiteral("int64"));
    };
    QHash<QString, std::vector<int64_t>> by_key;
    for (int64_t r = 0; r < right->row_count(); ++r)
        by_key[key_text(rc[std::size_t(r * rw + rk)])].push_back(r);
    QStringList names = left->columns(), dtypes = left->dtypes();
    for (int c = 0; c < rw; ++c)
        if (c != rk) {
            names << (left->columns().contains(right->column_name(c)) ? right->column_name(c) + "_right"
                                                                      : right->column_name(c));
            dtypes << right->dtype(c);
        }
    names << "_merge";
    dtypes << "category";
    std::vector<std::vector<CellValue>> rows;
    for (int64_t r = 0; r < left->row_count(); ++r) {
        std::vector<CellValue> row(lc.begin() + r * lw, lc.begin() + (r + 1) * lw);
        const std::vector<int64_t> matches = by_key.value(key_text(row[std::size_t(lk)]));
        for (std::size_t m = 0; m < std::max<std::size_t>(1, matches.size()); ++m) {
            std::vector<CellValue> out = row;
            for (int c = 0; c < rw; ++c)
                if (c != rk)
                    out.push_back(matches.empty() ? CellValue{} : rc[std::size_t(matches[m] * rw + c)]);
            out.push_back(matches.empty() ? QStringLiteral("left_only") : QStringLiteral("both"));
            rows.push_back(std::move(out));
        }
    }
    return DataFrame::from_rows(names, dtypes, rows);
}

Step left_join(const DataFramePtr& right)
{
    return Step(StepType::JOIN, {{P::CONN_CONF, std::make_shared<InMemoryConnConf>(right)},
                                 {P::JOIN_TECHNIQUE, QStringLiteral("left")},
                                 {P::LEFT_KEY_COLUMN_NAME, QStringLiteral("k")},
                                 {P::RIGHT_KEY_COLUMN_NAME, QStringLiteral("k")},
                                 {P::JOIN_SUMMARY_COLUMN, true}});
}

} // namespace

class TestCoreRowSteps : public QObject {
    Q_OBJECT

private slots:
    void filter_keeps_frame_order_data();
    void filter_keeps_frame_order();
    void left_join_matches_row_lookup_data();
    void left_join_matches_row_lookup();
    void join_then_steps_undo_and_redo();
};

void TestCoreRowSteps::filter_keeps_frame_order_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<int64_t>("kept");
    for (std::size_t i = 0; i < frame_kinds().size(); ++i) {
        const QString kind = QString::fromLatin1(frame_kinds()[i].first);
        QTest::newRow(qPrintable(kind + ", none")) << int(i) << "col[id] < 0" << "o.c0 < 0" << int64_t(0);
        QTest::newRow(qPrintable(kind + ", all")) << int(i) << "col[id] >= 0" << "o.c0 >= 0" << ROWS;
        QTest::newRow(qPrintable(kind + ", some"))
            << int(i) << "col[qty] > 20 or col[score] == 62.5" << "" << int64_t(-1);
        // DuckDB plans a list of five values or more as a join.
        QTest::newRow(qPrintable(kind + ", a list of values"))
            << int(i) << "col[qty] == [1, 3, 5, 7, 9, 11, 13]" << "list" << int64_t(-1);
    }
}

void TestCoreRowSteps::filter_keeps_frame_order()
{
    QFETCH(int, kind);
    QFETCH(QString, filter);
    QFETCH(QString, condition);
    QFETCH(int64_t, kept);
    const DataFramePtr df = frame_kinds()[std::size_t(kind)].second();
    const StepOutcome out = apply(df, StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, filter}});
    const int qty = df->column_index("qty"), score = df->column_index("score");
    if (condition.isEmpty())
        condition = QStringLiteral("o.%1 > 20 OR o.%2 = 62.5").arg(df->column_sql(qty), df->column_sql(score));
    else if (condition == QLatin1String("list"))
        condition = QStringLiteral("o.%1 IN (1, 3, 5, 7, 9, 11, 13)").arg(df->column_sql(qty));
    const DataFramePtr want = rows_where(df, condition);
    if (kept >= 0)
        QCOMPARE(out.df->row_count(), kept);
    QVERIFY(kept >= 0 || (want->row_count() > 0 && want->row_count() < ROWS));
    compare_cells(out.df, want);
    // Keeping every row stores nothing: the result reads the input's tables.
    if (kept == ROWS)
        QCOMPARE(out.df->table_sql(), df->table_sql());
    // A later step reads the kept rows in the same order.
    const Step sort(StepType::SORT, {{P::COLUMN_LIST, QStringList{"qty"}}});
    compare_cells(StepExecutor::apply(out.df, sort).df, StepExecutor::apply(want, sort).df);
}

void TestCoreRowSteps::left_join_matches_row_lookup_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("repeated");
    QTest::addColumn<bool>("few");
    for (std::size_t i = 0; i < frame_kinds().size(); ++i) {
        const QString kind = QString::fromLatin1(frame_kinds()[i].first);
        QTest::newRow(qPrintable(kind + ", unique keys")) << int(i) << false << false;
        QTest::newRow(qPrintable(kind + ", repeated keys")) << int(i) << true << false;
        QTest::newRow(qPrintable(kind + ", a few unique keys")) << int(i) << false << true;
    }
}

void TestCoreRowSteps::left_join_matches_row_lookup()
{
    QFETCH(int, kind);
    QFETCH(bool, repeated);
    QFETCH(bool, few);
    const DataFramePtr left = frame_kinds()[std::size_t(kind)].second();
    const DataFramePtr right = right_frame(repeated, few);
    const DataFramePtr joined = StepExecutor::apply(left, left_join(right)).df;
    compare_cells(joined, left_join_by_rows(left, right));
    // On unique keys the left columns stay where they are: the result adds
    // one table for the right columns to the left frame's, or, for a few
    // right rows, none (they are computed when read).
    if (!repeated)
        QCOMPARE(joined->stored_tables(), left->stored_tables() + (few ? 0 : 1));
    // A later step over columns of both sides.
    const Step both = formula("sum", "col[score] + col[score_right]");
    compare_cells(StepExecutor::apply(joined, both).df,
                  StepExecutor::apply(DataFrame::from_query(joined->select_sql(), {}, joined->columns()), both).df);
}

void TestCoreRowSteps::join_then_steps_undo_and_redo()
{
    const DataFramePtr right = right_frame(false);
    const StepList steps{
        std::make_shared<Step>(StepType::SORT, StepParams{{P::COLUMN_LIST, QStringList{"score"}}}),
        std::make_shared<Step>(left_join(right)),
        std::make_shared<Step>(formula("sum", "col[score] + col[score_right]")),
        std::make_shared<Step>(StepType::RUN_FILTER,
                               StepParams{{P::FILTER_EXPRESSION, QStringLiteral("col[_merge] == 'both'")}}),
        std::make_shared<Step>(StepType::SORT, StepParams{{P::COLUMN_LIST, QStringList{"label", "id"}}}),
    };
    WorksheetManager mgr;
    QVERIFY(mgr.load(std::make_shared<InMemoryConnConf>(base_frame())).success);
    std::vector<DataFramePtr> made{mgr.ws()->df()};
    for (const StepPtr& s : steps) {
        const std::vector<OPResult> r = mgr.run_step_list({s});
        QVERIFY2(r.size() == 1 && r[0].success, qPrintable(s->get_friendly_name()));
        made.push_back(mgr.ws()->df());
    }
    // Each step's frame, stored whole, as a fresh run of the steps gives it.
    DataFramePtr fresh = base_frame();
    for (std::size_t k = 0; k < steps.size(); ++k) {
        fresh = DataFrame::from_query(StepExecutor::apply(fresh, *steps[k]).df->select_sql(), {}, made[k + 1]->columns());
        compare_cells(made[k + 1], fresh);
    }
    for (std::size_t k = steps.size(); k-- > 0;) {
        for (const OPResult& r : mgr.run_step_list(StepList(steps.begin(), steps.begin() + std::ptrdiff_t(k)), true))
            QVERIFY(r.success);
        compare_cells(mgr.ws()->df(), made[k]);
    }
    for (std::size_t k = 0; k < steps.size(); ++k) {
        QVERIFY(mgr.run_step_list({steps[k]}).at(0).success);
        compare_cells(mgr.ws()->df(), made[k + 1]);
    }
}

QTEST_MAIN(TestCoreRowSteps)
#include "test_core_row_steps.moc"
