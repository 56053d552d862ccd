// The node's Dask engine on a local test node: the same frames as the pandas
// engine step by step, statistics, predictions, exports and worksheet files
// on one LocalCluster, and the steps and engines it refuses.
#include "DaskFixture.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/dask/DaskWorksheet.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/model/ModelConfig.h"
#include "lumivorexcore/model/ModelRequests.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/ColViewStat.h"
#include "lumivorexcore/worksheet/DataProfile.h"
#include "lumivorexcore/worksheet/WsFile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <algorithm>
#include <cmath>
#include <memory>

using namespace lumivorexcore;
using P = StepParam;
using dask_test::step;

namespace {

// The right key is fixed at grp, while tests vary the left one: grp itself, score (float64 with
// blanks against int64) or name (text, which is refused). Both files have an amount column, so the
// suffix turns the right one into amount_r, which the formula after the long chain's join reads.
StepPtr join_step(const ConnConfPtr& right, const QString& how, const QString& left_key = QStringLiteral("grp"))
{
    return step(StepType::JOIN, {{P::CONN_CONF, right},
                                 {P::RIGHT_WS_UUID, "r-uuid"},
                                 {P::RIGHT_WS_NAME, "right"},
                                 {P::LEFT_KEY_COLUMN_NAME, left_key},
                                 {P::RIGHT_KEY_COLUMN_NAME, "grp"},
                                 {P::JOIN_TECHNIQUE, how},
                                 {P::JOIN_SUFFIX_FOR_OVERLAP, "_r"},
                                 {P::JOIN_SUMMARY_COLUMN, false}});
}

// Cells equal, numbers to 1e-9 relative (sums over partitions add in
// another order); -0.0 and 0.0 differ.
bool same_cell(const QString& a, const QString& b)
{
    if (a == b)
        return true;
    bool oa = false, ob = false;
    const double x = a.toDouble(&oa), y = b.toDouble(&ob);
    // This comes before the tolerance, because 0.0 and -0.0 are 0 apart and would pass it. "0" and
    // "0.0" have the same sign, go on and are equal.
    if (x == 0 && y == 0 && std::signbit(x) != std::signbit(y))
        return false;
    // Up to 1 the limit is a plain 1e-9; above that it grows with the number: 2000000 and
    // 2000000.001 differ by 0.001, the limit is 0.002, and they count as equal.
    return oa && ob && std::fabs(x - y) <= 1e-9 * std::max(1.0, std::max(std::fabs(x), std::fabs(y)));
}

// Takes the lists by value, since an unordered comparison rewrites and sorts both. Entry 0 holds
// the column names, entry 1 the types and the rest one row each, with cells joined by '|'. A '|'
// inside a text cell would shift the split, so keep it out of the test data. A failed check
// returns from here only, not from the calling test.
void compare_cells(QStringList got, QStringList expected, bool ordered)
{
    // Equal lengths are checked first, because the loops below index both lists with the same r.
    QCOMPARE(got.size(), expected.size());
    QCOMPARE(got[0], expected[0]); // names
    // Types: the pandas engine keeps an integer column with missing values
    // an integer, where pandas (and so Dask) makes it float64.
    const QStringList got_types = got[1].split('|'), expected_types = expected[1].split('|');
    QCOMPARE(got_types.size(), expected_types.size());
    for (int c = 0; c < got_types.size(); ++c) {
        if (got_types[c] == expected_types[c])
            continue;
        // A differing type passes in one direction only: float64 here, int64 expected, and at
        // least one blank in the expected column. A left join shows it: grp 4 has no row in
        // right.csv, so amount_r gets blanks and is float64 on Dask. A column without blanks that
        // turned from int64 into float64 fails.
        bool missing = false;
        for (int r = 2; r < expected.size() && !missing; ++r)
            missing = expected[r].split('|')[c].isEmpty();
        QVERIFY2(got_types[c] == "float64" && expected_types[c] == "int64" && missing,
                 qPrintable(QStringLiteral("column %1: %2 vs %3").arg(c).arg(got_types[c], expected_types[c])));
    }
    if (!ordered) {
        // Rows in one text form ("3" and "3.0" alike), then sorted.
        for (QStringList* rows : {&got, &expected}) {
            for (int r = 2; r < rows->size(); ++r) {
                QStringList cells = (*rows)[r].split('|');
                for (QString& cell : cells) {
                    // Twelve significant digits hide the noise in the last digits of a number, so
                    // matching rows get the same text and sort to the same place. Blanks and names
                    // do not parse and stay as they are.
                    bool ok = false;
                    const double v = cell.toDouble(&ok);
                    if (ok)
                        cell = QString::number(v, 'g', 12);
                }
                (*rows)[r] = cells.join('|');
            }
            // The order is that of text, 10 before 9, which does no harm because both lists use
            // it. Sorting starts at entry 2 to leave the names and types on top.
            std::sort(rows->begin() + 2, rows->end());
        }
    }
    // Rows pair up by position from here on, and the message counts data rows from 0, hence r - 2.
    for (int r = 2; r < got.size(); ++r) {
        const QStringList a = got[r].split('|'), b = expected[r].split('|');
        QCOMPARE(a.size(), b.size());
        for (int c = 0; c < a.size(); ++c)
            QVERIFY2(same_cell(a[c], b[c]), qPrintable(QStringLiteral("row %1: %2 vs %3").arg(r - 2).arg(got[r], expected[r])));
    }
}

} // namespace

// Qt Test runs the private slots in the order declared, with initTestCase before and
// cleanupTestCase after them, and calls a slot named x_data to fill the table of x. Cases share
// _dask_worker, which holds whatever frame the last one left, so a case that uses it loads its own
// frame first and does not depend on the order. A case that needs a worker without a frame or a
// cluster, or one with another engine, makes it with new_worker.
class TestDask : public DaskFixture {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void equal_frames_per_step_data();
    void equal_frames_per_step();
    void sort_places_values_the_sample_missed_data();
    void sort_places_values_the_sample_missed();
    void small_frame_continues_in_one_partition_data();
    void small_frame_continues_in_one_partition();
    void booleans_with_blanks_stay_booleans();
    void sample_holds_the_frames_types_and_values();
    void partition_size_change_keeps_the_cluster();
    void statistics_on_the_cluster();
    void worksheet_statistics_are_the_whole_frames_data();
    void worksheet_statistics_are_the_whole_frames();
    void prediction_equals_the_pandas_engine();
    void steps_without_dask_form_are_refused_data();
    void steps_without_dask_form_are_refused();
    void engines_without_runtime_are_refused_data();
    void engines_without_runtime_are_refused();
    void export_writes_the_whole_frame_data();
    void export_writes_the_whole_frame();
    void worksheet_file_replays_on_dask_data();
    void worksheet_file_replays_on_dask();
    void profile_and_code_test_use_the_sample();

private:
    // The frames of `steps` after a load of `file`: on the Dask engine
    // (`node`) and by the pandas engine here (`local`).
    void run_both(const std::shared_ptr<DaskEngConf>& conf, const QString& file, const StepList& steps,
                  DataFramePtr* node, DataFramePtr* local);

    CreateWorkerResult _dask_worker; // one LocalCluster for the table of steps
    std::unique_ptr<DaskWorksheet> _engine; // the engine itself, for its frame's partitions
};

void TestDask::initTestCase()
{
    // The files and the worker need the running node, so this goes first. Its checks return only
    // from init_node itself, but a failure recorded during initTestCase still makes Qt Test skip
    // the cases.
    init_node();
    QByteArray right = "grp,label,amount\n";
    // Keys 0 to 11 without 4, with g % 3 + 1 rows each, 22 in all: key 5 has L50, L51 and L52 with
    // amounts 5, 6 and 7. data.csv has keys 0 to 8, so key 4 finds no match on the right and 9 to
    // 11 none on the left, while the others match one, two or three rows. On grp, an inner join
    // has 1068 rows, a left join 1134 and an outer join 1140.
    for (int g = 0; g < 12; g += 1)
        if (g != 4)
            for (int k = 0; k < (g % 3) + 1; ++k)
                right += QByteArray::number(g) + ",L" + QByteArray::number(g * 10 + k) + "," + QByteArray::number(g + k) + "\n";
    write_file("right.csv", right);
    _dask_worker = new_worker();
    QVERIFY(_dask_worker.op_result.success);
}

void TestDask::cleanupTestCase()
{
    // Members are destroyed only after cleanupTestCase, so the engine is dropped by hand here,
    // ahead of the node. reset does nothing if no case made an engine.
    _engine.reset();
    stop_local_node();
}

void TestDask::equal_frames_per_step_data()
{
    // The << chain of a row must give its values in the order and with the types of these columns;
    // Qt Test stores a string literal as a QString.
    QTest::addColumn<QString>("sampling");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("how");   // a join's technique (and its left key, grp without one), or ""
    QTest::addColumn<StepList>("steps"); // after the load (and the join)
    QTest::addColumn<bool>("ordered");

    const StepList none;
    QTest::newRow("load") << "ALL" << 0 << "" << none << true;
    // TOP 123 takes ids 0 to 122, and BOTTOM 77 in the next row ids 523 to 599. Both engines get
    // the same method and size, so the cut itself is compared.
    QTest::newRow("load top") << "TOP" << 123 << "" << none << true;
    QTest::newRow("load bottom") << "BOTTOM" << 77 << "" << none << true;
    // The filter asks for blanks by name, so the 86 rows without a score stay beside those above
    // 5. The formula gives 78 for an amount of 39 and 0 for -10.
    QTest::newRow("filter, formula, rename, delete")
        << "ALL" << 0 << ""
        << StepList{step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[score] > 5 or col[score] == BLANK"}}),
                    step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, "twice"},
                                                 {P::FORMULA_EXPRESSION, "IF(col[amount] > 0, col[amount] * 2, 0)"}}),
                    step(StepType::RENAME_COLUMN, {{P::FROM_COLUMN_NAME, "name"}, {P::TO_COLUMN_NAME, "who"}}),
                    step(StepType::DELETE_COLUMNS, {{P::COLUMN_LIST, QStringList{"id"}}})}
        << true;
    // Stable: equal values keep their order across partitions; missing last.
    QTest::newRow("sort text descending")
        << "ALL" << 0 << ""
        << StepList{step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"name"}}, {P::ASCENDING_LIST, std::vector<bool>{false}}})}
        << true;
    // No two rows share both grp and a score: that takes ids 909 apart (9 times 101), and there
    // are 600 rows. The only ties are the blank scores within a group, so these are what tests a
    // stable order here.
    QTest::newRow("sort two columns")
        << "ALL" << 0 << ""
        << StepList{step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"grp", "score"}},
                                          {P::ASCENDING_LIST, std::vector<bool>{true, false}}})}
        << true;
    // Unlike a sum or a count, a median or a mad cannot be put together from the partitions' own
    // results; it needs a group's rows in one place. A pair of grp and name repeats every 117 ids
    // (9 keys by 13 names), so the five or so rows of a group lie far apart in the file.
    QTest::newRow("group by with median and mad")
        << "ALL" << 0 << ""
        << StepList{step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"grp", "name"}},
                                              {P::GROUP_BY_AGG_DICT,
                                               TextListDict{{"score", {"sum", "mean", "median", "std", "mad", "count"}},
                                                            {"amount", {"min", "max"}}}}})}
        << true;
    // The fill value is the mean of the 514 scores in the whole frame. Means taken partition by
    // partition would differ from one another and from the pandas engine's.
    QTest::newRow("missing average")
        << "ALL" << 0 << ""
        << StepList{step(StepType::HANDLE_MISSING, {{P::COLUMN_LIST, QStringList{"score"}},
                                                    {P::HANDLE_MISSING_TECHNIQUE, "average"}})}
        << true;
    // 55 rows have no name, so 545 stay.
    QTest::newRow("missing delete")
        << "ALL" << 0 << ""
        << StepList{step(StepType::HANDLE_MISSING, {{P::COLUMN_LIST, QStringList{"name"}},
                                                    {P::HANDLE_MISSING_TECHNIQUE, "delete"}})}
        << true;
    // The int64_t casts give the parameters an integer type, like the column's own; 66 rows change
    // from 3 to 30.
    QTest::newRow("update values")
        << "ALL" << 0 << ""
        << StepList{step(StepType::UPDATE_VALUES, {{P::COLUMN_NAME, "grp"}, {P::OLD_VALUE, int64_t(3)}, {P::NEW_VALUE, int64_t(30)}})}
        << true;
    // The new columns come from the names found in the whole column, n0 to n12, so the partitions
    // must agree on one set of columns even if one of them lacks a name.
    QTest::newRow("one-hot")
        << "ALL" << 0 << ""
        << StepList{step(StepType::ONE_HOT, {{P::COLUMN_NAME, "name"}, {P::COLUMN_PREFIX, "is"}})} << true;
    // rank needs all rows at once, which shows whether the code gets the whole frame. Each amount
    // occurs 12 times, so the rows with -10 share ranks 1 to 12 and get their average, 6.5. Run on
    // a single partition, the same code would give lower ranks.
    QTest::newRow("custom code")
        << "ALL" << 0 << ""
        << StepList{step(StepType::RUN_CODE,
                         {{P::CODE_BLOCK, QString("def f(df):\n    df = df.copy()\n    df['rank'] = df['amount'].rank()\n"
                                                  "    return df\n")},
                          {P::CODE_BLOCK_IS_ENCODED, false}})}
        << true;
    // (The pandas engine has no right join.)
    for (const char* how : {"left", "inner", "outer"})
        QTest::newRow(qPrintable(QString("join %1").arg(how))) << "ALL" << 0 << how << none << false;
    // A float64 key with blanks meets the right's int64 key: compared as
    // float64, as the worksheet and pandas compare them.
    for (const char* how : {"left", "outer"})
        QTest::newRow(qPrintable(QString("join %1 of float and int keys").arg(how)))
            << "ALL" << 0 << QString("%1 score").arg(how) << none << false;
    // The steps of the goal: filter, formula, group by, join, sort.
    QTest::newRow("filter, formula, group by, join, sort")
        << "ALL" << 0 << "inner"
        << StepList{step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[amount] > -5"}}),
                    step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, "net"},
                                                 {P::FORMULA_EXPRESSION, "col[amount] - col[amount_r]"}}),
                    step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"label"}},
                                              {P::GROUP_BY_AGG_DICT, TextListDict{{"net", {"sum", "count"}}}}}),
                    step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"net_sum"}},
                                          {P::ASCENDING_LIST, std::vector<bool>{false}}})}
        << true;
}

// The frame of every step kind on Dask equals the pandas engine's (the
// node's DuckDB core), in its order where the step fixes one.
void TestDask::equal_frames_per_step()
{
    QFETCH(QString, sampling);
    QFETCH(int, size);
    QFETCH(QString, how);
    QFETCH(StepList, steps);
    QFETCH(bool, ordered);
    // The load below gives the shared worker a fresh worksheet, so the steps of the table row
    // before have no effect on this one.
    const WebSocketClientPtr client = _dask_worker.webs_client;
    OPResult op = load_dask(client, local_cluster_conf(), "data.csv", sampling, size);
    QVERIFY2(op.success, qPrintable(op.msgs()));

    auto local_source = std::make_shared<LocalFileConnConf>(_home.filePath("data.csv"));
    local_source->sampling_method = sampling;
    local_source->sample_size = size;
    WorksheetManager local;
    QVERIFY(local.load(local_source).success);
    // Two lists, because a join names its right file in two ways: by a node path for the worker,
    // and by a path in _home for the engine in this process. The other steps are the same objects
    // in both.
    StepList node_steps = steps;
    StepList local_steps = steps;
    if (!how.isEmpty()) {
        // "left score" gives the technique left and the key score; plain "left" has no second
        // section, so the key falls back to grp.
        const QString technique = how.section(' ', 0, 0), key = how.section(' ', 1, 1, QString::SectionSkipEmpty);
        const QString left_key = key.isEmpty() ? QStringLiteral("grp") : key;
        // The join goes in front, so the steps of the table row can use label and amount_r.
        node_steps.insert(node_steps.begin(), join_step(std::make_shared<NodeFileConnConf>("right.csv"), technique, left_key));
        local_steps.insert(local_steps.begin(),
                           join_step(std::make_shared<LocalFileConnConf>(_home.filePath("right.csv")), technique, left_key));
    }
    for (const OPResult& r : local.run_step_list(local_steps))
        QVERIFY2(r.success, qPrintable(r.msgs()));
    // The plain load rows have no steps; their frame is compared as loaded.
    if (!node_steps.empty()) {
        op = NodeWorksheet::run_step_list_on_node(*_api, client, node_steps, false);
        QVERIFY2(op.success, qPrintable(op.msgs()));
    }
    // get_df brings back the sample. load_dask set its limit to 100000, so even the 1140 rows of
    // the outer join arrive whole and can be compared with the full local frame.
    const GetDFResult got = _api->get_df(GetDFRequest(), client);
    QVERIFY2(got.op_result.success, qPrintable(got.op_result.msgs()));
    const DataFramePtr expected = local.ws()->df();
    QCOMPARE(got.df->row_count(), expected->row_count());
    compare_cells(all_cells(got.df), all_cells(expected), ordered);

    // The worksheet's steps come back as the client named them.
    auto state = std::dynamic_pointer_cast<GetWSStateResponse>(_api->get_response(GetWSStateRequest(), client));
    QVERIFY(state && state->op_result.success);
    // One more than the steps sent, for the load: the long chain has four steps and a join, so the
    // worksheet lists 6.
    QCOMPARE(state->step_dict_list.size(), int(node_steps.size()) + 1);
}

void TestDask::sort_places_values_the_sample_missed_data()
{
    // The direction is that of x; k is ascending in both rows of the table.
    QTest::addColumn<bool>("ascending");
    QTest::newRow("ascending") << true;
    QTest::newRow("descending") << false;
}

// A sort across partitions draws its ranges from a sample of each
// partition; a least or greatest value the sample missed still lands at its
// end of the frame.
void TestDask::sort_places_values_the_sample_missed()
{
    QFETCH(bool, ascending);
    QByteArray text = "x,k\n";
    // x runs through 1 to 1000 again and again, except for -5 in row 12345 and 5000 in row 777.
    // Ascending, the first row must be -5,12345 and the last 5000,777; descending, they change
    // places. k differs from row to row, so it settles the ties of x and leaves one right order.
    for (int i = 0; i < 20000; ++i)
        text += QByteArray::number(i == 12345 ? -5 : (i == 777 ? 5000 : i % 1000 + 1)) + "," + QByteArray::number(i) + "\n";
    write_file("ranges.csv", text);
    const StepList steps = {step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"x", "k"}},
                                                  {P::ASCENDING_LIST, std::vector<bool>{ascending, true}}})};
    auto conf = local_cluster_conf();
    conf->partition_bytes = 32 * 1024; // thousands of rows a partition
    DataFramePtr node, local;
    run_both(conf, "ranges.csv", steps, &node, &local);
    // run_both leaves node and local null when a check in it fails, and its return does not end
    // this slot. Going on would read through null pointers.
    if (QTest::currentTestFailed())
        return;
    compare_cells(all_cells(node), all_cells(local), true);
}

void TestDask::small_frame_continues_in_one_partition_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<StepList>("next"); // one step
    QTest::addColumn<bool>("ordered");
    QTest::addColumn<bool>("one_partition"); // the frame of `next`

    // A few rows, none in the first partitions: a few hundred bytes.
    const QString few = QStringLiteral("col[amount] > 37 and col[id] > 250");
    const StepList sort = {step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"name", "score"}},
                                                 {P::ASCENDING_LIST, std::vector<bool>{false, true}}})};
    // Amount 39 falls on ids ending in 23 and 73, and 38 on ids ending in 46 and 96. With id above
    // 250, the filter therefore keeps 14 rows, from 273 to 596.
    QTest::newRow("sort") << few << sort << true << true;
    QTest::newRow("group by") << few
                              << StepList{step(StepType::GROUP_BY,
                                               {{P::COLUMN_LIST, QStringList{"grp"}},
                                                {P::GROUP_BY_AGG_DICT, TextListDict{{"score", {"sum", "count"}}}}})}
                              << true << true;
    // The engine of this test runs in this process, so the join names its file by a path in _home,
    // unlike the joins sent to the node.
    QTest::newRow("join") << few
                          << StepList{join_step(std::make_shared<LocalFileConnConf>(_home.filePath("right.csv")), "left")}
                          << false << true;
    QTest::newRow("formula") << few
                             << StepList{step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, "twice"},
                                                                      {P::FORMULA_EXPRESSION, "col[amount] * 2"}})}
                             << true << true;
    // Most rows: bigger than a partition, they stay spread.
    QTest::newRow("sort of most rows") << QStringLiteral("col[amount] > -8") << sort << true << false;
}

// A frame a step leaves no bigger than one partition is held in one
// partition by the steps after it, whose frames stay the pandas engine's.
void TestDask::small_frame_continues_in_one_partition()
{
    QFETCH(QString, filter);
    QFETCH(StepList, next);
    QFETCH(bool, ordered);
    QFETCH(bool, one_partition);
    // One engine serves the whole table: the first row that runs makes it, the load below replaces
    // its frame, and cleanupTestCase frees it. The function given to it turns a source into the
    // path to open, here file_path unchanged.
    if (!_engine)
        _engine = std::make_unique<DaskWorksheet>(QString(), [](const ConnConfPtr& c) { return c->file_path; });
    const auto source = std::make_shared<LocalFileConnConf>(_home.filePath("data.csv"));
    const StepList filtered = {step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, filter}})};
    // DaskWorksheet reports a refusal by throwing UserError and not in an OPResult, so it is
    // caught here and turned into a failed check with its text.
    try {
        _engine->load(source, *local_cluster_conf(), 100000);
        _engine->run_steps(filtered, false);
        // The filter alone leaves its rows spread over several partitions; it is the next step
        // that gathers them. If there were one partition already, the check after that step would
        // prove nothing.
        QVERIFY(_engine->frame().npartitions > 1);
        _engine->run_steps(next, false);
    } catch (const UserError& e) {
        QFAIL(e.what());
    }
    QCOMPARE(_engine->frame().npartitions == 1, one_partition);

    WorksheetManager local;
    QVERIFY(local.load(source).success);
    StepList both = filtered;
    // The pandas engine gets the filter and the next step as one list, since only the final frames
    // are compared.
    both.insert(both.end(), next.begin(), next.end());
    for (const OPResult& r : local.run_step_list(both))
        QVERIFY2(r.success, qPrintable(r.msgs()));
    const DataFramePtr expected = local.ws()->df();
    // Two empty frames would compare as equal, so the filter must leave some rows.
    QVERIFY(expected->row_count() > 0);
    // row_count is the count of the whole frame, while the cells compared next come from the
    // sample. The limit of 100000 given to load is far above it, so both cover the same rows.
    QCOMPARE(_engine->frame().row_count, expected->row_count());
    compare_cells(all_cells(_engine->frame().sample), all_cells(expected), ordered);
}

// Runs one list of steps on the shared worker and on the pandas engine here. The same steps go to
// both, so they should not name a file: node and local paths differ, as the two lists in
// equal_frames_per_step show. The results are set in the last two lines, so after a failed check
// the caller's pointers are as they were; callers ask currentTestFailed before using them.
void TestDask::run_both(const std::shared_ptr<DaskEngConf>& conf, const QString& file, const StepList& steps,
                        DataFramePtr* node, DataFramePtr* local)
{
    const WebSocketClientPtr client = _dask_worker.webs_client;
    QVERIFY(load_dask(client, conf, file).success);
    const OPResult op = NodeWorksheet::run_step_list_on_node(*_api, client, steps, false);
    QVERIFY2(op.success, qPrintable(op.msgs()));
    WorksheetManager wsm;
    QVERIFY(wsm.load(std::make_shared<LocalFileConnConf>(_home.filePath(file))).success);
    for (const OPResult& r : wsm.run_step_list(steps))
        QVERIFY2(r.success, qPrintable(r.msgs()));
    const GetDFResult got = _api->get_df(GetDFRequest(), client);
    QVERIFY2(got.op_result.success, qPrintable(got.op_result.msgs()));
    *node = got.df;
    *local = wsm.ws()->df();
}

// A True/False column with blanks, read in blocks of a few rows (some all
// blank), is booleans with missing values on every run: "False" is false in
// a filter and a formula, and the frame's column is a boolean one.
void TestDask::booleans_with_blanks_stay_booleans()
{
    QByteArray text = "id,flag\n";
    // Row 0 is True, row 1 False and row 2 blank; rows 100 to 129 are all blank, so a block inside
    // that run would give no hint of the type. Read as text, "False" would be a non-empty string,
    // which Python counts as true, and a filter on the flag would keep it.
    for (int i = 0; i < 300; ++i)
        text += QByteArray::number(i) + "," + (i % 5 == 2 || (i >= 100 && i < 130) ? "" : i % 3 ? "False" : "True") + "\n";
    write_file("flags.csv", text);
    auto conf = local_cluster_conf();
    conf->partition_bytes = 200; // a few dozen rows a partition
    // 72 rows are True, 144 False and 84 blank. What a filter or NOT makes of the blanks is not
    // written down here; the pandas engine's frame decides it.
    for (const QString& expr : {QStringLiteral("col[flag]"), QStringLiteral("not col[flag]")}) {
        const StepList steps = {step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, expr}}),
                                step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, "n"}, {P::FORMULA_EXPRESSION, "NOT(col[flag])"}})};
        DataFramePtr node, local;
        run_both(conf, "flags.csv", steps, &node, &local);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(node->row_count(), local->row_count());
        // Types are compared outright here, because compare_cells lets a float64 column stand for
        // an int64 one with blanks.
        QCOMPARE(node->dtypes(), local->dtypes());
        compare_cells(all_cells(node), all_cells(local), true);
    }
}

// Columns of every kind a custom step can make, with missing values, come
// back in the sample with the type the frame has and the very values pandas
// computes: integers of every width to their last digit, float32, infinities,
// booleans (with blanks), dates, durations, and texts where an empty text is
// not a missing one.
void TestDask::sample_holds_the_frames_types_and_values()
{
    // The columns reach for the ends of their types: i8 runs from -50 to 49, and u64 counts down
    // from 2**64 - 1, beyond int64 and beyond what a double holds exactly. inf is inf in row 0 and
    // -inf in row 5, with i / 7 between them. word is an empty text in row 1, missing in row 2 and
    // a text with accents in row 3. Those accents are written as Python escapes, so the code stays
    // ASCII and fromLatin1 changes nothing.
    const QByteArray code =
        "def kinds(df):\n"
        "    import numpy as np\n"
        "    import pandas as pd\n"
        "    df = df.copy()\n"
        "    i = df['id']\n"
        "    df['i8'] = (i % 100 - 50).astype('int8')\n"
        "    df['u64'] = np.uint64(2**64 - 1) - i.astype('uint64')\n"
        "    df['f32'] = (i / 3).astype('float32')\n"
        "    df['inf'] = np.where(i % 5 == 0, np.inf * np.where(i % 2 == 0, 1, -1), i / 7.0)\n"
        "    df['flag'] = i % 2 == 0\n"
        "    df['maybe'] = pd.Series([None if v % 3 == 0 else bool(v % 2) for v in i], index=df.index, dtype=object)\n"
        "    df['nint'] = pd.array([None if v % 4 == 0 else int(v) * 1000003 for v in i], dtype='Int64')\n"
        "    df['when'] = pd.to_datetime(i * 86400123, unit='ms').where(i % 6 != 0)\n"
        "    df['span'] = pd.to_timedelta(i * 1001, unit='ms')\n"
        "    df['word'] = pd.Series(['' if v % 8 == 1 else ('\\u00e9\\u20ac' + str(v) if v % 2 else None) for v in i],\n"
        "                           index=df.index, dtype=object)\n"
        "    return df\n";
    // pandas on the whole file: each value as text, null where missing.
    const QByteArray oracle =
        "import json, sys\nimport numpy as np\nimport pandas as pd\n"
        "ns = {}\nexec(sys.argv[2], ns)\ndf = ns['kinds'](pd.read_csv(sys.argv[1]))\n"
        "def text(v):\n"
        "    if v is None or v is pd.NaT or v is pd.NA or (isinstance(v, float) and np.isnan(v)):\n"
        "        return None\n"
        "    if isinstance(v, pd.Timestamp):\n        return str(v.value // 1000)\n"
        "    if isinstance(v, pd.Timedelta):\n        return str(v.value // 1000)\n"
        "    if isinstance(v, (bool, np.bool_)):\n        return 'true' if v else 'false'\n"
        "    if isinstance(v, (float, np.floating)):\n        return repr(float(v))\n"
        "    return str(v)\n"
        "print(json.dumps({c: [text(v) for v in df[c].tolist()] for c in df.columns}))\n";
    // With -c, argv[1] is the file and argv[2] the code, which the script runs before it calls the
    // function by the name kinds, so that name must stay. The script divides nanoseconds by 1000,
    // to match the micros compared below.
    QProcess py;
    py.start("/usr/bin/python3", {"-c", QString::fromLatin1(oracle), _home.filePath("data.csv"), QString::fromLatin1(code)});
    // False both on a timeout and when the program did not start, so the exit code is looked at
    // only after a run that ended.
    QVERIFY(py.waitForFinished(60000));
    QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
    const QJsonObject expected = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
    // Output that is not JSON parses to an empty object, in which a lookup gives an empty array.
    // This count ends the test there, before the cells are compared with nothing.
    QCOMPARE(expected.value("word").toArray().size(), 600);

    const WebSocketClientPtr client = _dask_worker.webs_client;
    QVERIFY(load_dask(client, local_cluster_conf()).success);
    const OPResult op = NodeWorksheet::run_step_list_on_node(
        *_api, client, {step(StepType::RUN_CODE, {{P::CODE_BLOCK, QString::fromLatin1(code)}, {P::CODE_BLOCK_IS_ENCODED, false}})},
        false);
    QVERIFY2(op.success, qPrintable(op.msgs()));
    const GetDFResult got = _api->get_df(GetDFRequest(), client);
    QVERIFY2(got.op_result.success, qPrintable(got.op_result.msgs()));
    const DataFramePtr df = got.df;
    QCOMPARE(df->row_count(), int64_t(600));
    // The row count is that of the sample and the total that of the frame on the cluster. They
    // agree because the sample's limit is above 600.
    QCOMPARE(got.total_row_count, std::optional<qint64>(600));
    QCOMPARE(df->columns(), (QStringList{"id", "name", "score", "grp", "amount", "i8", "u64", "f32", "inf", "flag",
                                         "maybe", "nint", "when", "span", "word"}));
    // Two types differ from those the function sets: the object column maybe comes back as bool
    // and the Int64 column nint as float64, both with their blanks. The values of nint stay exact
    // as doubles, since the largest, 599 * 1000003 = 599001797, is far below 2**53.
    QCOMPARE(df->dtypes(), (QStringList{"int64", "object", "float64", "int64", "int64", "int8", "uint64", "float32",
                                        "float64", "bool", "bool", "float64", "datetime64[ns]", "timedelta64[ns]",
                                        "object"}));
    for (int c = 0; c < df->column_count(); ++c) {
        // Looked up by name, because a QJsonObject keeps its keys sorted and not in the order of
        // the columns.
        const QJsonArray want = expected.value(df->columns()[c]).toArray();
        for (int64_t r = 0; r < df->row_count(); ++r) {
            const CellValue v = df->value(r, c);
            const QJsonValue w = want.at(int(r));
            const QString where = QStringLiteral("%1 row %2").arg(df->columns()[c]).arg(r);
            if (w.isNull()) {
                // A JSON null is a missing value and must be the variant's monostate. The empty
                // text of row 1 is a JSON string, so it goes on to the QString case below and is
                // told apart from a missing one.
                QVERIFY2(std::holds_alternative<std::monostate>(v), qPrintable(where));
                continue;
            }
            const QString t = w.toString();
            // No tolerance is used. Whole numbers are compared as text, digit by digit, because a
            // trip through double would spoil u64. Doubles are compared after parsing: Python's
            // repr writes a text that reads back as the same double.
            if (const auto* i = std::get_if<int64_t>(&v))
                QVERIFY2(QString::number(*i) == t, qPrintable(where + ": " + t));
            else if (const auto* u = std::get_if<uint64_t>(&v))
                QVERIFY2(QString::number(*u) == t, qPrintable(where + ": " + t));
            else if (const auto* d = std::get_if<double>(&v))
                QVERIFY2(*d == t.toDouble(), qPrintable(where + ": " + t));
            else if (const auto* b = std::get_if<bool>(&v))
                QVERIFY2((*b ? "true" : "false") == t, qPrintable(where + ": " + t));
            else if (const auto* ts = std::get_if<duck::Timestamp>(&v))
                QVERIFY2(QString::number(ts->micros) == t, qPrintable(where + ": " + t));
            else if (const auto* td = std::get_if<duck::Timedelta>(&v))
                QVERIFY2(QString::number(td->micros) == t, qPrintable(where + ": " + t + " got " + QString::number(td->micros)));
            else if (const auto* s = std::get_if<QString>(&v))
                QVERIFY2(*s == t, qPrintable(where + ": " + t));
            else
                QFAIL(qPrintable(where + ": a value of an unexpected kind"));
        }
    }
}

// A load with another partition size reads the file in other partitions on
// the cluster that runs: no process starts or ends.
void TestDask::partition_size_change_keeps_the_cluster()
{
    const WebSocketClientPtr client = _dask_worker.webs_client;
    QVERIFY(load_dask(client, local_cluster_conf()).success);
    const QStringList cells = all_cells(_api->get_df(GetDFRequest(), client).df);
    // The cluster's processes descend from the worker's process. Their pids identify this very
    // cluster, since a restarted one would have others. They are sorted here and again below, so
    // the order in which they are listed does not matter.
    QList<qint64> engine = descendants(worker_pid(client->worker_id()));
    QVERIFY(!engine.isEmpty());
    std::sort(engine.begin(), engine.end());
    // Reads the count from the load's message. -1 stands for a message without one and cannot slip
    // through the check below: no number is above 0 and also below -1.
    auto partitions = [](const OPResult& op) {
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("(\\d+) partitions")).match(op.msg);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    // Loads again with the size used above, this time to learn how many partitions it gives; the
    // bigger size must give fewer.
    const int small = partitions(load_dask(client, local_cluster_conf()));
    auto bigger = local_cluster_conf();
    bigger->partition_bytes = 16 * 1024;
    const OPResult op = load_dask(client, bigger);
    QVERIFY2(op.success, qPrintable(op.msgs()));
    QVERIFY2(partitions(op) > 0 && partitions(op) < small, qPrintable(QString::number(small) + " / " + op.msg));
    QList<qint64> now = descendants(worker_pid(client->worker_id()));
    std::sort(now.begin(), now.end());
    QCOMPARE(now, engine);
    QCOMPARE(all_cells(_api->get_df(GetDFRequest(), client).df), cells);
}

// Statistics come from the whole frame on the cluster, not from the sample.
void TestDask::statistics_on_the_cluster()
{
    const WebSocketClientPtr client = _dask_worker.webs_client;
    auto source = std::make_shared<NodeFileConnConf>("/home/ubuntu/data.csv");
    // Rows 0 to 9 hold one blank score and none above 23.5. Figures taken from the sample would
    // therefore show a count of 9 and a maximum of 23.5, where the whole frame has 514 and 25.
    source->sample_size_app = 10; // the sample: 10 rows
    QVERIFY(NodeWorksheet::load_on_node(*_api, client, source, local_cluster_conf()).success);
    auto got = std::dynamic_pointer_cast<GetDFResponse>(_api->get_response(GetDFRequest(), client));
    QVERIFY(got && got->op_result.success);
    QCOMPARE(got->row_count, qint64(10));
    QCOMPARE(got->total_row_count.value_or(-1), qint64(600));

    GetColStatsRequest request;
    request.column_name = "score";
    request.bins = 5;
    auto stats = std::dynamic_pointer_cast<GetColStatsResponse>(_api->get_response(request, client));
    QVERIFY(stats);
    QVERIFY2(stats->op_result.success, qPrintable(stats->op_result.msgs()));
    const QJsonObject s = stats->stats;
    QCOMPARE(s["count"].toInt(), 600 - 86); // rows 3, 10, ... have no score
    QCOMPARE(s["missing"].toInt(), 86);
    double sum = 0;
    // Adds up the scores by init_node's own formula, leaving out the blank rows, so the mean is
    // checked against the data and not against another engine.
    for (int i = 0; i < 600; ++i)
        if (i % 7 != 3)
            sum += (i * 37) % 101 / 4.0;
    QVERIFY(std::fabs(s["mean"].toDouble() - sum / (600 - 86)) < 1e-9);
    // Row 30 has the largest score: 30 * 37 % 101 is 100, and 100 / 4 is 25.
    QCOMPARE(s["max"].toDouble(), 25.0);
    // The bins must take in each score once, the largest included, and no blank: their counts add
    // up to 514.
    int total = 0;
    for (const QJsonValue& c : s["histogram"].toObject()["counts"].toArray())
        total += c.toInt();
    QCOMPARE(total, 600 - 86);
    QCOMPARE(s["histogram"].toObject()["counts"].toArray().size(), 5);

    // The same request with an unknown column still gets its response object, with an error in it
    // that names the column.
    request.column_name = "nope";
    stats = std::dynamic_pointer_cast<GetColStatsResponse>(_api->get_response(request, client));
    QVERIFY(stats && stats->op_result.error);
    QVERIFY2(stats->op_result.msg.contains("no column 'nope'"), qPrintable(stats->op_result.msg));
}

void TestDask::worksheet_statistics_are_the_whole_frames_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<StepList>("steps");
    QTest::newRow("floats with missing values") << "score" << StepList{};
    QTest::newRow("negative integers") << "amount" << StepList{};
    QTest::newRow("after a filter") << "score" << StepList{step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[grp] > 2"}})};
    // 66 rows, all with the value 4: the least and the greatest are the same, so there is no width
    // between them to divide into bins.
    QTest::newRow("one value") << "grp"
                               << StepList{step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[grp] == 4"}})};
    // Where grp is 4 the formula divides by 0, which makes 66 rows infinite. A range with an
    // infinite end cannot be cut into bins of equal width.
    QTest::newRow("infinite values: the figures, no histogram")
        << "inv"
        << StepList{step(StepType::RUN_FORMULA,
                         {{P::NEW_COLUMN_NAME, "inv"}, {P::FORMULA_EXPRESSION, "1 / (col[grp] - 4)"}})};
    // The sort moves the rows to other places first, so the sums over partitions add up in another
    // order than that of the file.
    QTest::newRow("formula after a sort")
        << "twice"
        << StepList{step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"amount"}}, {P::ASCENDING_LIST, std::vector<bool>{false}}}),
                    step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, "twice"}, {P::FORMULA_EXPRESSION, "col[amount] * 2 + col[id]"}})};
}

// The workbench holds a sample of a Dask worksheet: the statistics and
// histogram it shows are the whole frame's, computed on the cluster, and
// its row count is the cluster's.
void TestDask::worksheet_statistics_are_the_whole_frames()
{
    QFETCH(QString, column);
    QFETCH(StepList, steps);
    auto source = std::make_shared<NodeFileConnConf>("/home/ubuntu/data.csv");
    source->sample_size_app = 40;
    // The worker and cluster of the table of steps: each row loads afresh.
    auto wsm = std::make_shared<WorksheetManager>(_node, _cloud);
    // The manager takes a shared_ptr, but _api belongs to the fixture, so this pointer has a
    // deleter that does nothing. With the usual deleter the object would be deleted twice.
    wsm->set_node_client(std::shared_ptr<APIManager>(_api.get(), [](APIManager*) {}), _dask_worker.webs_client);
    OPResult op = wsm->load(source, local_cluster_conf());
    QVERIFY2(op.success, qPrintable(op.msgs()));
    QCOMPARE(wsm->ws()->df()->row_count(), qint64(40));
    QCOMPARE(wsm->ws()->sampling_settings()->total_rows.value_or(-1), qint64(600));

    // The yardstick is the pandas engine on all 600 rows, with no sample in between.
    WorksheetManager full;
    QVERIFY(full.load(std::make_shared<LocalFileConnConf>(_home.filePath("data.csv"))).success);
    for (const OPResult& r : full.run_step_list(steps))
        QVERIFY2(r.success, qPrintable(r.msgs()));
    if (!steps.empty()) {
        // The steps run twice, on the 40 rows held here and then on the node. Without the second
        // run, the cluster would compute its statistics on the frame as it was loaded.
        for (const OPResult& r : wsm->run_step_list(steps))
            QVERIFY2(r.success, qPrintable(r.msgs()));
        op = wsm->run_step_list_on_node(steps);
        QVERIFY2(op.success, qPrintable(op.msgs()));
    }
    const ColStatsPtr expected = full.get_col_stats(column);
    const ColStatsPtr got = wsm->get_col_stats(column);
    QVERIFY(expected && got);
    QCOMPARE(got->col_name, column);
    QCOMPARE(got->no_histogram, expected->no_histogram);
    // Histogram counts must agree to the last row, the bin edges only within the tolerance of
    // same_cell. Seventeen digits are enough to pass a double through text without loss.
    QCOMPARE(got->hist_values, expected->hist_values);
    QCOMPARE(got->bin_edges.size(), expected->bin_edges.size());
    for (std::size_t i = 0; i < got->bin_edges.size(); ++i)
        QVERIFY2(same_cell(QString::number(got->bin_edges[i], 'g', 17), QString::number(expected->bin_edges[i], 'g', 17)),
                 qPrintable(QStringLiteral("edge %1: %2 and %3").arg(i).arg(got->bin_edges[i]).arg(expected->bin_edges[i])));
    QCOMPARE(got->exact_sum, expected->exact_sum);
    // The key lists are compared first: value() gives 0 for a missing key, so a figure that is 0
    // on one side and absent on the other would get through the loop.
    QCOMPARE(got->stats.keys(), expected->stats.keys());
    for (const QString& key : expected->stats.keys()) {
        const double x = got->stats.value(key), y = expected->stats.value(key);
        QVERIFY2(same_cell(QString::number(x, 'g', 17), QString::number(y, 'g', 17)),
                 qPrintable(QStringLiteral("%1: %2 on the cluster, %3 in the whole frame").arg(key).arg(x).arg(y)));
    }
    // A text column has no histogram; an unknown one is an error.
    QVERIFY(!wsm->get_col_stats("name"));
    QVERIFY_EXCEPTION_THROWN(wsm->get_col_stats("nope"), UserError);
}

// A prediction with a model of the node's registry runs on Dask partition by
// partition (after a filter that empties all but the first partitions) and
// gives the column the pandas engine gives. The model is built and
// registered on a pandas worker.
void TestDask::prediction_equals_the_pandas_engine()
{
    // A second worker, apart from the shared one. The load below passes a null engine
    // configuration, which is what makes it the pandas side of the comparison.
    const CreateWorkerResult pandas = new_worker();
    QVERIFY(pandas.op_result.success);
    auto source = std::make_shared<NodeFileConnConf>("/home/ubuntu/data.csv");
    source->sampling_method = "ALL";
    QVERIFY(NodeWorksheet::load_on_node(*_api, pandas.webs_client, source, nullptr).success);
    auto conf = std::make_shared<ModelConfig>();
    // The name comes back in models:/grp_class/1, the address in the prediction step, where 1 is
    // the version. Change both together.
    conf->model_name = "grp_class";
    conf->target = "grp";
    conf->problem_type = "CLASSIFICATION";
    conf->limit_to_models = QStringLiteral("lr");
    conf->build_for_excel = false;
    CreateModelRequest create;
    create.model_config = conf;
    auto started = std::dynamic_pointer_cast<CreateModelResponse>(_api->get_response(create, pandas.webs_client));
    QVERIFY(started && started->op_result.success && started->model_config);
    // The first request started the build. This one carries the configuration that came back and
    // sets status_check, so it asks about that build and does not start another.
    CreateModelRequest check;
    check.model_config = started->model_config;
    check.status_check = true;
    ModelConfigPtr built;
    // The build goes on after the first answer, so its state is asked for again and again until it
    // is completed, for at most 300000 ms, five minutes. A null answer or another state counts as
    // not yet, and built keeps the completed configuration for the checks that follow.
    QVERIFY(QTest::qWaitFor(
        [&] {
            auto r = std::dynamic_pointer_cast<CreateModelResponse>(_api->get_response(check, pandas.webs_client));
            if (r && r->model_config && r->model_config->state == QLatin1String(CoreDef::MODEL_STATE_COMPLETED))
                built = r->model_config;
            return bool(built);
        },
        300000));
    // A completed build can still carry errors, so the state alone is not enough: the errors must
    // be empty and a score must be there.
    QVERIFY2(built->errors.isEmpty() && built->score, qPrintable(built->errors));
    // Registering must come before the steps, because the prediction finds the model by its
    // registry address and not by this folder.
    RegisterModelRequest reg;
    reg.model_dir = built->model_dir;
    QVERIFY(_api->get_op_result(reg, pandas.webs_client).success);

    // ids 0 to 99 pass the filter, so partitions further on go into the prediction empty and must
    // still fit a column p of the right type. The input columns are taken from the built model's
    // own features_list, not written out here.
    const StepList steps{step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[id] < 100"}}),
                         step(StepType::NODE_PREDICT, {{P::NODE_MODEL_MLFLOW_MODEL_URI, "models:/grp_class/1"},
                                                       {P::COLUMN_LIST, built->features_list},
                                                       {P::NEW_COLUMN_NAME, "p"}})};
    OPResult op = NodeWorksheet::run_step_list_on_node(*_api, pandas.webs_client, steps, false);
    QVERIFY2(op.success, qPrintable(op.msgs()));
    const GetDFResult expected = _api->get_df(GetDFRequest(), pandas.webs_client);
    QVERIFY(expected.op_result.success && expected.df->columns().contains("p"));

    const WebSocketClientPtr client = _dask_worker.webs_client;
    QVERIFY(load_dask(client, local_cluster_conf()).success);
    op = NodeWorksheet::run_step_list_on_node(*_api, client, steps, false);
    QVERIFY2(op.success, qPrintable(op.msgs()));
    const GetDFResult got = _api->get_df(GetDFRequest(), client);
    QVERIFY2(got.op_result.success, qPrintable(got.op_result.msgs()));
    // Names and types are compared outright before the cells, since compare_cells would accept
    // float64 for an int64 column with blanks.
    QCOMPARE(got.df->columns(), expected.df->columns());
    QCOMPARE(got.df->dtypes(), expected.df->dtypes());
    compare_cells(all_cells(got.df), all_cells(expected.df), true);
}

void TestDask::steps_without_dask_form_are_refused_data()
{
    QTest::addColumn<StepList>("refused");
    // Only a part of the error's text, looked for with contains.
    QTest::addColumn<QString>("message");
    QTest::newRow("cross join") << StepList{join_step(std::make_shared<NodeFileConnConf>("right.csv"), "cross")}
                                << "a cross join has no Dask form";
    QTest::newRow("unknown type") << StepList{step(StepType::CHANGE_COLUMN_TYPE, {{P::COLUMN_NAME, "grp"}, {P::COLUMN_TYPE, "float64"}})}
                                  << "Unknown data type 'float64'";
    // (The worksheet refuses these keys too.)
    QTest::newRow("keys of different kinds")
        << StepList{join_step(std::make_shared<NodeFileConnConf>("right.csv"), "inner", "name")}
        << "'name' (object) with column 'grp' (int64)";
}

// A step Dask cannot run the pandas way is refused, naming it; the
// worksheet keeps its frame and steps.
void TestDask::steps_without_dask_form_are_refused()
{
    QFETCH(StepList, refused);
    QFETCH(QString, message);
    const WebSocketClientPtr client = _dask_worker.webs_client;
    QVERIFY(load_dask(client, local_cluster_conf()).success);
    // Taken before the refused step and compared after it. Together with the step count of 1 at
    // the end, which is the load alone, this shows that the step left nothing half done.
    const QStringList before = all_cells(_api->get_df(GetDFRequest(), client).df);
    const OPResult op = NodeWorksheet::run_step_list_on_node(*_api, client, refused, false);
    QVERIFY(op.error);
    QVERIFY2(op.msg.contains(message), qPrintable(op.msg));
    QCOMPARE(all_cells(_api->get_df(GetDFRequest(), client).df), before);
    auto state = std::dynamic_pointer_cast<GetWSStateResponse>(_api->get_response(GetWSStateRequest(), client));
    QCOMPARE(state->step_dict_list.size(), 1);
}

void TestDask::engines_without_runtime_are_refused_data()
{
    QTest::addColumn<LVXEng>("engine");
    // The start of the message, checked with startsWith; what follows it is left open.
    QTest::addColumn<QString>("message");
    QTest::newRow("rapids") << LVXEng::RAPIDS << "The RAPIDS engine cannot run on this node";
    QTest::newRow("rapids multi") << LVXEng::RAPIDS_MULTI << "The RAPIDS+Dask engine cannot run on this node";
    QTest::newRow("spark") << LVXEng::SPARK << "The Spark engine cannot run on this node";
}

// Refused before anything runs: no process is started, no frame is made.
void TestDask::engines_without_runtime_are_refused()
{
    QFETCH(LVXEng, engine);
    QFETCH(QString, message);
    // A worker of its own, because the shared one has a cluster beneath it and a frame loaded, and
    // the checks below expect neither.
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    const OPResult op = load_dask(w.webs_client, EngConf::create(engine));
    QVERIFY(op.error);
    QVERIFY2(op.msg.startsWith(message), qPrintable(op.msg));
    QVERIFY(descendants(worker_pid(w.worker_id)).isEmpty());
    // get_df must fail here: the refused load was this worker's first, so there is no earlier
    // frame it could answer with.
    QVERIFY(_api->get_df(GetDFRequest(), w.webs_client).op_result.error);
    QVERIFY(_api->kill_worker(_node, w.worker_id).success);
}

void TestDask::export_writes_the_whole_frame_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("sampling");
    // -1 leaves the target's sample_size at its default. In the last column, a row without a
    // refusal must succeed.
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("csv, every row") << "out/all.csv" << "" << -1 << "";
    QTest::newRow("json, every row") << "out/all.json" << "ALL" << -1 << "";
    // Parquet needs pyarrow beside Debian's Dask, which this system may not have.
    QProcess probe;
    // A probe that does not start, times out, crashes or fails to import counts as no pyarrow, and
    // the Parquet rows then expect the refusal in place of a file. The table thus has the same
    // rows on both kinds of system.
    probe.start("/usr/bin/python3", {"-c", "import pyarrow"});
    const bool parquet = probe.waitForFinished(60000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    const QString no_parquet = parquet ? QString() : QString("A .parquet export is not available for a worksheet on the Dask engine");
    QTest::newRow("parquet, every row") << "out/sub/all.parquet" << "" << -1 << no_parquet;
    QTest::newRow("csv, top rows") << "out/top.csv" << "TOP" << 37 << "";
    QTest::newRow("parquet, bottom rows") << "out/bottom.parquet" << "BOTTOM" << 23 << no_parquet;
    QTest::newRow("json, bottom rows") << "out/bottom.json" << "BOTTOM" << 23 << "";
    QTest::newRow("csv, random rows") << "out/random.csv" << "Random" << 50 << "";
    QTest::newRow("excel") << "out/all.xlsx" << "" << -1 << "An Excel export is not available for a worksheet on the Dask engine";
    QTest::newRow("unknown sampling") << "out/odd.csv" << "MIDDLE" << 5 << "Unknown sampling method 'MIDDLE'";
}

// The cluster writes the whole frame, not the workbench's sample, to the
// node file: what the DuckDB core writes of the same frame.
void TestDask::export_writes_the_whole_frame()
{
    QFETCH(QString, file);
    QFETCH(QString, sampling);
    QFETCH(int, size);
    QFETCH(QString, refusal);
    const WebSocketClientPtr client = _dask_worker.webs_client;
    auto source = std::make_shared<NodeFileConnConf>("/home/ubuntu/data.csv");
    // With only 10 rows in the workbench's sample, an export made from it could not match the
    // reference.
    source->sample_size_app = 10;
    QVERIFY(NodeWorksheet::load_on_node(*_api, client, source, local_cluster_conf()).success);
    // The filter comes first, so ratio never divides by 0. Amounts 1 to 39 are 39 of the 50
    // values, with 12 rows each, so 468 rows pass. The check for more than 400 rows below rests on
    // this.
    const StepList steps = {step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[amount] > 0"}}),
                            step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, "ratio"}, {P::FORMULA_EXPRESSION, "col[score] / col[amount]"}})};
    QVERIFY(NodeWorksheet::run_step_list_on_node(*_api, client, steps, false).success);

    ExportDataRequest exp;
    auto target = std::make_shared<NodeFileConnConf>("/home/ubuntu/" + file);
    target->sampling_method = sampling;
    if (size >= 0)
        target->sample_size = size;
    exp.conn_conf = target;
    const OPResult op = _api->get_op_result(exp, client);
    // A refused export must leave no file behind. There is nothing to compare then, so the table
    // row ends in this branch.
    if (!refusal.isEmpty()) {
        QVERIFY(op.error);
        QVERIFY2(op.msg.startsWith(refusal), qPrintable(op.msg));
        // A refusal of the user's choice, said as such (not as a system error).
        QVERIFY(op.is_user_error);
        QVERIFY(!QFile::exists(_home.filePath(file)));
        return;
    }
    QVERIFY2(op.success, qPrintable(op.msgs()));
    // Written through a file beside the target, which is gone.
    QVERIFY(QDir(QFileInfo(_home.filePath(file)).absolutePath())
                .entryList({"*.partial"}, QDir::Hidden | QDir::Files)
                .isEmpty());

    WorksheetManager full;
    QVERIFY(full.load(std::make_shared<LocalFileConnConf>(_home.filePath("data.csv"))).success);
    for (const OPResult& r : full.run_step_list(steps))
        QVERIFY2(r.success, qPrintable(r.msgs()));
    DataFramePtr expected = full.ws()->df();
    QVERIFY(expected->row_count() > 400);
    // An empty optional is equal to no method, so the whole frame stays the expected one. For TOP
    // 37 and BOTTOM 23 the reference is cut from the 468 rows left by the steps, not from the file
    // as read.
    const std::optional<SamplingMethod> method = parse_sampling_method(sampling);
    if (method == SamplingMethod::TOP || method == SamplingMethod::BOTTOM)
        expected = expected->sample(*method, size);
    // Both files read back the same way.
    const QString reference = _home.filePath("reference." + QFileInfo(file).suffix());
    // The reference passes through a file of the same format, so whatever CSV or JSON does to
    // types and digits happens on both sides and does not show as a difference.
    QVERIFY(FileWriter::write(expected, reference).success);
    const ReadResult got = FileReader::read(_home.filePath(file), ReadSpec());
    const ReadResult want = FileReader::read(reference, ReadSpec());
    QVERIFY2(got.df, qPrintable(got.op_result.msgs()));
    QVERIFY(want.df);
    // A random draw has no fixed rows to compare with, so three things are checked: there are 50
    // rows, each of them is in the reference, and no two are alike. ids differ from row to row, so
    // two equal rows would be one row drawn twice. mid(2) leaves out the names and types.
    if (method == SamplingMethod::RANDOM) {
        QCOMPARE(got.df->row_count(), qint64(size));
        QStringList rows = all_cells(got.df).mid(2);
        const QStringList all = all_cells(want.df).mid(2);
        for (const QString& row : rows)
            QVERIFY2(all.contains(row), qPrintable(row));
        rows.removeDuplicates();
        QCOMPARE(rows.size(), size);
        return;
    }
    compare_cells(all_cells(got.df), all_cells(want.df), true);
}

void TestDask::worksheet_file_replays_on_dask_data()
{
    const StepPtr filter = step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[amount] > 5"}});
    const StepPtr formula = step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, "twice"}, {P::FORMULA_EXPRESSION, "col[amount] * 2"}});
    // id as the second key leaves no ties among equal or blank names, so only one order is right.
    const StepPtr sort = step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"name", "id"}}, {P::ASCENDING_LIST, std::vector<bool>{false, true}}});
    const StepPtr code = step(StepType::RUN_CODE, {{P::CODE_BLOCK, QString("def add_one(df):\n    df['one'] = 1\n    return df\n")},
                                                   {P::CODE_BLOCK_IS_ENCODED, false}});
    const StepPtr retype = step(StepType::CHANGE_COLUMN_TYPE, {{P::COLUMN_NAME, "grp"}, {P::COLUMN_TYPE, "float64"}});
    QTest::addColumn<StepList>("steps");
    QTest::addColumn<StepList>("agreed");
    QTest::addColumn<StepList>("runs");    // the steps that run after the load
    QTest::addColumn<QString>("refusal");
    QTest::newRow("steps replay") << StepList{filter, formula, sort} << StepList{} << StepList{filter, formula, sort} << "";
    QTest::newRow("code step not agreed to") << StepList{filter, code, sort} << StepList{} << StepList{filter, sort} << "";
    QTest::newRow("code step agreed to") << StepList{filter, code} << StepList{code} << StepList{filter, code} << "";
    // retype is the second step after the load, so the number in the message does not count the
    // load.
    QTest::newRow("step without a Dask form") << StepList{filter, retype} << StepList{} << StepList{} << "Step 2 (";
}

// A worksheet file opened on Dask reads its data source again and replays its
// steps there, leaving out steps that run code unless agreed to, and refusing
// a step Dask has no form for.
void TestDask::worksheet_file_replays_on_dask()
{
    QFETCH(StepList, steps);
    QFETCH(StepList, agreed);
    QFETCH(StepList, runs);
    QFETCH(QString, refusal);
    WsFileData d;
    d.ws_uuid = "0b7f5a8e-4c36-4f0e-9a55-2f1f7a4c9d11";
    d.tab_name = "sheet";
    // The file's list opens with the load, which names data.csv on the node, and the steps to
    // replay follow it. The cast to ConnConfPtr gives the parameter the base pointer's type, which
    // a shared_ptr to NodeFileConnConf is not.
    d.step_list = {step(StepType::LOAD, {{P::CONN_CONF, ConnConfPtr(std::make_shared<NodeFileConnConf>("/home/ubuntu/data.csv"))}})};
    for (const StepPtr& s : steps)
        d.step_list.push_back(s);
    WsFile::write(_home.filePath("sheet.ws"), d);

    // A refused file leaves a new worker without a worksheet; the others
    // load afresh on the worker and cluster of the table of steps.
    const bool fresh = !refusal.isEmpty();
    // The shared worker may still hold the frame of an earlier case, and get_df would answer with
    // that. On a new worker, an error from get_df proves that the refused file left nothing.
    const CreateWorkerResult w = fresh ? new_worker() : _dask_worker;
    QVERIFY(w.op_result.success);
    // A failed check returns early, so a scope guard ends the new worker on whichever path the
    // test leaves. The shared worker must live on for the other cases, hence the test of fresh.
    auto end = qScopeGuard([&] {
        if (fresh)
            _api->kill_worker(_node, w.worker_id);
    });
    auto source = std::make_shared<NodeFileConnConf>("/home/ubuntu/sheet.ws");
    source->sample_size_app = 100000;
    StepList withheld;
    // The source is now the worksheet file, and data.csv is reached through the load step in it.
    // agreed lists the code steps that may run, and withheld receives those left out.
    const OPResult op = NodeWorksheet::load_on_node(*_api, w.webs_client, source, local_cluster_conf(), "sheet", agreed, &withheld);
    if (!refusal.isEmpty()) {
        QVERIFY(op.error);
        QVERIFY2(op.msg.contains(refusal), qPrintable(op.msg));
        QVERIFY(_api->get_df(GetDFRequest(), w.webs_client).op_result.error);
        return;
    }
    QVERIFY2(op.success, qPrintable(op.msgs()));
    // For filter, code and sort with no agreement this is 3 - 2 = 1, the code step; where
    // everything runs it is 0.
    QCOMPARE(int(withheld.size()), int(steps.size() - runs.size()));

    WorksheetManager local;
    QVERIFY(local.load(std::make_shared<LocalFileConnConf>(_home.filePath("data.csv"))).success);
    for (const OPResult& r : local.run_step_list(runs))
        QVERIFY2(r.success, qPrintable(r.msgs()));
    const GetDFResult got = _api->get_df(GetDFRequest(), w.webs_client);
    QVERIFY2(got.op_result.success, qPrintable(got.op_result.msgs()));
    compare_cells(all_cells(got.df), all_cells(local.ws()->df()), true);
    auto state = std::dynamic_pointer_cast<GetWSStateResponse>(_api->get_response(GetWSStateRequest(), w.webs_client));
    // A step left out is not in the worksheet either: filter and sort give 2, and the load makes
    // 3.
    QCOMPARE(state->step_dict_list.size(), int(runs.size()) + 1);
}

// A data profile and a code test on Dask work on the sample the cluster
// brought back, the rows the workbench holds.
void TestDask::profile_and_code_test_use_the_sample()
{
    const CreateWorkerResult w = new_worker();
    QVERIFY(w.op_result.success);
    auto end = qScopeGuard([&] { _api->kill_worker(_node, w.worker_id); });
    auto source = std::make_shared<NodeFileConnConf>("/home/ubuntu/data.csv");
    source->sample_size_app = 30;
    QVERIFY(NodeWorksheet::load_on_node(*_api, w.webs_client, source, local_cluster_conf()).success);
    // 12 rows pass the filter, fewer than the sample's 30, so the sample is then the whole
    // filtered frame and its row count is known exactly.
    QVERIFY(NodeWorksheet::run_step_list_on_node(
                *_api, w.webs_client, {step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[id] < 12"}})}, false)
                .success);

    CreateProfileRequest profile;
    profile.profile_uuid = "6a0d3c44-1b7e-4f55-8f2a-0c9e8d7b6a51";
    profile.profile_title = "sheet Profile";
    profile.compare_to_original = true;
    const OPResult op = _api->get_op_result(profile, w.webs_client);
    QVERIFY2(op.success, qPrintable(op.msgs()));
    const QString path = DataProfile::profile_dir(_home.path()) + "/" + profile.profile_uuid + ".html";
    // The report may still be in the making when the request is answered, so the file, named after
    // the uuid set above, is looked for again for up to 30 seconds. Asking for a size above 0
    // keeps a missing or still empty file from passing.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > 0, 30000);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(f.readAll());
    QVERIFY(html.contains("<h1>sheet Profile</h1>"));
    // 12 rows after the filter beside the 30 rows of the sample as loaded.
    QVERIFY2(html.contains("<tr><td>Rows</td><td>12</td><td>30</td></tr>"), qPrintable(html.left(3000)));

    // The code runs on the first 5 of the 12 rows, ids 0 to 4. Base64 is used both ways: for the
    // code sent here and for the CSV text in the answer.
    TestCodeRequest code;
    code.sampling_method = "TOP";
    code.sample_size = 5;
    code.code_block_encoded = QString::fromLatin1(
        QByteArray("def double_id(df):\n    df['id2'] = df['id'] * 2\n    return df\n").toBase64());
    auto answer = std::dynamic_pointer_cast<TestCodeResponse>(_api->get_response(code, w.webs_client));
    QVERIFY(answer);
    QVERIFY2(answer->op_result.success, qPrintable(answer->op_result.msgs()));
    const QStringList lines =
        QString::fromUtf8(QByteArray::fromBase64(answer->test_result_csv_b.toLatin1())).split('\n', Qt::SkipEmptyParts);
    // A header and five rows; SkipEmptyParts drops the empty piece after the last newline. The row
    // of id 3 must begin with "3," and end with ",6", so no index column may stand before id.
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], QString("id,name,score,grp,amount,id2"));
    for (int i = 0; i < 5; ++i)
        QVERIFY2(lines[i + 1].startsWith(QString::number(i) + ",") && lines[i + 1].endsWith("," + QString::number(2 * i)),
                 qPrintable(lines[i + 1]));
}

// An application without a GUI is enough, and it gives qWaitFor and the QTRY check the event loop
// they run while waiting. The .moc file is included below because a class with Q_OBJECT is
// declared in this .cpp file and not in a header.
QTEST_GUILESS_MAIN(TestDask)
#include "test_dask.moc"
