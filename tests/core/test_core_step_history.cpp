// Undo and redo, as the worksheet tab runs them (a replay of the steps but
// the last from the load; the undone step run again), over every kind of
// step that changes a frame: each gives back the very frame the step list
// gave before, cell for cell and row for row, on a frame large enough for
// windows to be read from a copy by position.
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QThreadPool>
#include <QtTest>

using namespace lumivorexcore;

namespace {

constexpr int64_t ROWS = 300000;

// What a frame holds: its names, types, row count, a digest of every cell
// at its position, and its first, middle and last windows.
struct Contents {
    QStringList names, dtypes;
    int64_t rows = 0;
    QString digest;
    std::vector<FrameWindow> windows;
};

Contents contents_of(const DataFramePtr& df)
{
    Contents c;
    c.names = df->columns();
    c.dtypes = df->dtypes();
    c.rows = df->row_count();
    // The windows first: those of a frame held as an order read it as such.
    for (const int64_t begin : {int64_t(0), c.rows / 2, c.rows - 80})
        c.windows.push_back(df->window(begin, begin + 80, {}, false));
    QStringList cols{QStringLiteral("rowid")};
    for (int i = 0; i < df->column_count(); ++i)
        cols << df->column_sql(i);
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult r = con->execute(QStringLiteral("SELECT CAST(count(*) AS VARCHAR) || '/' || "
                                                   "CAST(sum(CAST(hash(%1) AS HUGEINT)) AS VARCHAR) FROM %2")
                                        .arg(cols.join(QStringLiteral(", ")), df->table_sql()),
                                    &q);
    if (r.error || q.row_count() != 1)
        return c;
    c.digest = std::get<QString>(q.value(0, 0));
    return c;
}

// Both hold the same columns, types and cells.
bool same(const Contents& a, const Contents& b, QString* why)
{
    if (a.names != b.names || a.dtypes != b.dtypes) {
        *why = QStringLiteral("columns %1 (%2) against %3 (%4)")
                   .arg(a.names.join(','), a.dtypes.join(','), b.names.join(','), b.dtypes.join(','));
        return false;
    }
    if (a.rows != b.rows || a.digest != b.digest || a.digest.isEmpty()) {
        *why = QStringLiteral("rows/digest %1 against %2").arg(a.digest, b.digest);
        return false;
    }
    for (std::size_t i = 0; i < a.windows.size(); ++i)
        if (a.windows[i].first_row != b.windows[i].first_row || a.windows[i].cells != b.windows[i].cells) {
            *why = QStringLiteral("window %1 differs").arg(i);
            return false;
        }
    return true;
}

StepPtr step(StepType kind, StepParams params) { return std::make_shared<Step>(kind, std::move(params)); }

} // namespace

class TestCoreStepHistory : public QObject {
    Q_OBJECT

private slots:
    void undo_and_redo_give_the_same_frames_data();
    void undo_and_redo_give_the_same_frames();
};

void TestCoreStepHistory::undo_and_redo_give_the_same_frames_data()
{
    QTest::addColumn<bool>("row_steps");
    QTest::newRow("every kind of step") << false;
    // Sorts and the filters after them hold the order of the loaded rows.
    QTest::newRow("sorts and filters") << true;
}

void TestCoreStepHistory::undo_and_redo_give_the_same_frames()
{
    QFETCH(bool, row_steps);
    using P = StepParam;
    const DataFramePtr data = DataFrame::from_query(QStringLiteral(
        "SELECT range AS id, CASE range % 4 WHEN 0 THEN 'a' WHEN 1 THEN 'b' WHEN 2 THEN 'c' END AS grp, "
        "CASE WHEN range % 7 = 0 THEN NULL ELSE (range * 37) % 1000 / 8.0 END AS score, "
        "'n' || (range % 911) || ' ' || (range % 13) AS full_name, "
        "CASE WHEN range % 5 = 0 THEN NULL ELSE range % 50 END AS qty, "
        "CASE range % 3 WHEN 0 THEN 'red' WHEN 1 THEN 'green' ELSE 'blue' END AS color, "
        "'x' || (range % 17) AS code FROM range(%1)")
                                                    .arg(ROWS));
    const DataFramePtr weights = DataFrame::from_rows({"grp", "w"}, {"object", "int64"},
                                                      {{QString("a"), int64_t(10)}, {QString("b"), int64_t(20)}});
    // One step of every kind that changes the frame, the group-by last: it
    // leaves one row per group.
    const StepList row_step_list{
        step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"grp", "score"}}, {P::ASCENDING_LIST, std::vector<bool>{true, false}}}),
        step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, QStringLiteral("col[id] >= 1000")}}),
        step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"full_name"}}, {P::ASCENDING_LIST, std::vector<bool>{false}}}),
        step(StepType::RENAME_COLUMN, {{P::FROM_COLUMN_NAME, QStringLiteral("code")}, {P::TO_COLUMN_NAME, QStringLiteral("tag")}}),
        step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, QStringLiteral("col[tag] != 'x3'")}}),
        step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"score"}},
                                  {P::GROUP_BY_AGG_DICT, TextListDict{{"id", {"count", "min"}}, {"qty", {"max"}}}}}),
    };
    const StepList all_kinds{
        step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"score", "id"}}, {P::ASCENDING_LIST, std::vector<bool>{false, true}}}),
        step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, QStringLiteral("col[qty] > 3 or col[grp] == 'a'")}}),
        step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, QStringLiteral("twice")},
                                     {P::FORMULA_EXPRESSION, QStringLiteral("col[score] * 2")}}),
        step(StepType::RENAME_COLUMN, {{P::FROM_COLUMN_NAME, QStringLiteral("code")}, {P::TO_COLUMN_NAME, QStringLiteral("tag")}}),
        step(StepType::UPDATE_VALUES, {{P::COLUMN_NAME, QStringLiteral("tag")}, {P::OLD_VALUE, QStringLiteral("x3")},
                                       {P::NEW_VALUE, QStringLiteral("three")}}),
        step(StepType::CHANGE_COLUMN_TYPE, {{P::COLUMN_NAME, QStringLiteral("id")}, {P::COLUMN_TYPE, QStringLiteral("Text")}}),
        step(StepType::SPLIT_COLUMN, {{P::COLUMN_NAME, QStringLiteral("full_name")}, {P::SPLIT_USING, QStringLiteral(" ")},
                                      {P::NUMBER_OF_SPLITS, -1}}),
        step(StepType::ONE_HOT, {{P::COLUMN_NAME, QStringLiteral("color")}, {P::COLUMN_PREFIX, QStringLiteral("c")}}),
        step(StepType::CATEGORICAL_MAP, {{P::COLUMN_NAME, QStringLiteral("tag")}, {P::COLUMN_SUFFIX, QStringLiteral("code")}}),
        step(StepType::HANDLE_MISSING, {{P::HANDLE_MISSING_TECHNIQUE, QStringLiteral("average")},
                                        {P::COLUMN_LIST, QStringList{"qty"}}}),
        step(StepType::JOIN, {{P::CONN_CONF, std::make_shared<InMemoryConnConf>(weights)},
                              {P::JOIN_TECHNIQUE, QStringLiteral("left")},
                              {P::LEFT_KEY_COLUMN_NAME, QStringLiteral("grp")},
                              {P::RIGHT_KEY_COLUMN_NAME, QStringLiteral("grp")}}),
        step(StepType::DELETE_COLUMNS, {{P::COLUMN_LIST, QStringList{"full_name"}}}),
        step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"grp"}},
                                  {P::GROUP_BY_AGG_DICT, TextListDict{{"score", {"sum", "mean"}}, {"qty", {"max"}}}}}),
    };
    const StepList& steps = row_steps ? row_step_list : all_kinds;

    WorksheetManager mgr;
    QVERIFY(mgr.load(std::make_shared<InMemoryConnConf>(data)).success);
    std::vector<Contents> made{contents_of(mgr.ws()->df())};
    QThreadPool::globalInstance()->waitForDone(); // windows by position from here
    for (const StepPtr& s : steps) {
        const std::vector<OPResult> r = mgr.run_step_list({s});
        QVERIFY2(r.size() == 1 && r[0].success, qPrintable(s->get_friendly_name()));
        // Each sort and filter of the row steps reads the loaded rows.
        if (row_steps && s->step_type != StepType::GROUP_BY)
            QVERIFY2(mgr.ws()->df()->order_base(), qPrintable(s->get_friendly_name()));
        made.push_back(contents_of(mgr.ws()->df()));
        QThreadPool::globalInstance()->waitForDone();
    }
    // Every step changed the frame.
    QString why;
    for (std::size_t k = 1; k < made.size(); ++k)
        QVERIFY2(!same(made[k], made[k - 1], &why), qPrintable(steps[k - 1]->get_friendly_name()));

    // Undo every step, last first: the steps before it replayed from the load.
    for (std::size_t k = steps.size(); k-- > 0;) {
        const StepList before(steps.begin(), steps.begin() + std::ptrdiff_t(k));
        for (const OPResult& r : mgr.run_step_list(before, true))
            QVERIFY(r.success);
        QCOMPARE(mgr.ws()->step_list().size(), k + 1); // the load and the steps kept
        QVERIFY2(same(contents_of(mgr.ws()->df()), made[k], &why),
                 qPrintable(QStringLiteral("undo of %1: %2").arg(steps[k]->get_friendly_name(), why)));
    }
    // Redo them in order.
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const std::vector<OPResult> r = mgr.run_step_list({steps[k]});
        QVERIFY(r.size() == 1 && r[0].success);
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY2(same(contents_of(mgr.ws()->df()), made[k + 1], &why),
                 qPrintable(QStringLiteral("redo of %1: %2").arg(steps[k]->get_friendly_name(), why)));
    }
}

QTEST_MAIN(TestCoreStepHistory)
#include "test_core_step_history.moc"
