// Group sums, means and medians as pandas computes them, on a worksheet's
// steps: float sums and means are compensated sums of each group's values
// in frame order, whatever order the engine's threads meet the rows in
// (after a sort, a filter, with a float key), and a zero median takes the
// sign pandas' quickselect gives it.
#include "PandasOracle.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/KeyCodes.h"
#include "lumivorexcore/frame/OrderedAggregates.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/worksheet/DataProfile.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <cstring>
#include <random>

using namespace lumivorexcore;

namespace {

// More rows than two of the engine's row groups, so that several threads
// meet each group's rows.
constexpr int kRows = 300000;

// g: five texts; k: four floats (a float key); m: 1,500 whole numbers
// (groups of 200 rows); x: doubles from 1e-6 to 1e9 of both signs, 3%
// missing; n: integers up to 2^42 (whose sums fit 64 bits), none missing
// (pandas would make them floats); z: zeros of both signs among a few small
// values, 5% missing; t: 255 texts of every length (up to 12 bytes, 13,
// longer ones alike in their first and last 8 bytes, non-ASCII), 2%
// missing; u: those and one more.
QStringList key_texts(int count)
{
    QStringList texts;
    for (int i = 0; texts.size() < count; ++i) {
        switch (i % 5) {
        case 0: texts << QString("s%1").arg(i); break;
        case 1: texts << QString("twelve%1").arg(i, 6, 10, QChar('0')); break;
        case 2: texts << QString("thirteen%1").arg(i, 5, 10, QChar('0')); break;
        case 3: texts << QString("head-of-text-%1-tail-of-text").arg(i); break;
        default: texts << QString::fromUtf8("\xc3\xa9t\xc3\xa9 %1").arg(i); break;
        }
    }
    return texts;
}

void write_values_csv(const QString& path)
{
    std::mt19937_64 rng(20240917);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-6, 9), percent(0, 99), zed(0, 5);
    std::uniform_int_distribution<int64_t> big(-(int64_t(1) << 42), int64_t(1) << 42);
    static const char* regions[] = {"north", "south", "east", "west", "central"};
    static const char* keys[] = {"0.5", "1.5", "-2.5", "3.5"};
    static const char* zs[] = {"0.0", "-0.0", "0.0", "-0.0", "1.0", "-2.5"};
    const QStringList texts = key_texts(256);
    QByteArray text = "g,k,m,x,n,z,t,u\n";
    char buf[64];
    for (int r = 0; r < kRows; ++r) {
        text += regions[rng() % 5];
        text += ',';
        text += keys[rng() % 4];
        text += ',';
        text += QByteArray::number(qulonglong(rng() % 1500));
        text += ',';
        if (percent(rng) >= 3) {
            std::snprintf(buf, sizeof buf, "%.17g", unit(rng) * std::pow(10.0, exponent(rng)));
            text += buf;
        }
        text += ',';
        text += QByteArray::number(qlonglong(big(rng)));
        text += ',';
        if (percent(rng) >= 5)
            text += zs[zed(rng)];
        text += ',';
        if (percent(rng) >= 2)
            text += texts[int(rng() % 255)].toUtf8();
        text += ',';
        text += texts[int(rng() % 256)].toUtf8();
        text += '\n';
    }
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(text), qint64(text.size()));
}

StepPtr sort(const QString& column, bool ascending)
{
    return std::make_shared<Step>(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{column}},
                                                             {StepParam::ASCENDING_LIST, std::vector<bool>{ascending}}});
}

StepPtr filter(const QString& expression)
{
    return std::make_shared<Step>(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, expression}});
}

StepPtr group_by(const QStringList& keys, const TextListDict& aggs)
{
    return std::make_shared<Step>(StepType::GROUP_BY,
                                  StepParams{{StepParam::COLUMN_LIST, keys}, {StepParam::GROUP_BY_AGG_DICT, aggs}});
}

QString py_group_by(const QStringList& keys, const TextListDict& aggs)
{
    QStringList a;
    for (const auto& [col, codes] : aggs.items())
        a << QString("'%1': ['%2']").arg(col, codes.join("', '"));
    return QString("g = df.groupby(['%1'], sort=True, dropna=True).agg({%2})\n"
                   "g.columns = [f'{c}_{a}' for c, a in g.columns]\n"
                   "df = g.reset_index()\n")
        .arg(keys.join("', '"), a.join(", "));
}

// A chain of steps and the same in pandas (changing `df`, read from the
// CSV as sys.argv[1]).
struct Chain {
    QString tag;
    StepList steps;
    QString pandas;
};

QList<Chain> chains()
{
    const TextListDict sums{{"x", {"sum", "mean"}}, {"n", {"mean", "sum"}}, {"z", {"median", "sum"}}};
    const TextListDict medians{{"z", {"median"}}};
    const TextListDict one_column{{"x", {"sum", "mean"}}};
    const TextListDict two_columns{{"x", {"sum", "mean"}}, {"n", {"mean"}}};
    const TextListDict shapes{{"x", {"skew", "mad"}}, {"n", {"mad", "skew"}}, {"z", {"skew", "mad"}}};
    const QString sort_x = "df = df.sort_values(['x'], ascending=[True], kind='stable', na_position='last')"
                           ".reset_index(drop=True)\n";
    const QString sort_n = "df = df.sort_values(['n'], ascending=[False], kind='stable', na_position='last')"
                           ".reset_index(drop=True)\n";
    return {
        {"text key, rows as loaded", {group_by({"g"}, sums)}, py_group_by({"g"}, sums)},
        {"text key after a sort", {sort("x", true), group_by({"g"}, sums)}, sort_x + py_group_by({"g"}, sums)},
        {"text key after a filter",
         {filter("col[x] > -1000"), group_by({"g"}, sums)},
         "df = df[df['x'] > -1000].reset_index(drop=True)\n" + py_group_by({"g"}, sums)},
        {"float and text keys after a sort and a filter",
         {sort("n", false), filter("col[x] < 500000000"), group_by({"k", "g"}, sums)},
         sort_n + "df = df[df['x'] < 500000000].reset_index(drop=True)\n" + py_group_by({"k", "g"}, sums)},
        {"1,500 integer keys after a sort", {sort("n", false), group_by({"m"}, sums)}, sort_n + py_group_by({"m"}, sums)},
        {"zero medians alone", {group_by({"m"}, medians)}, py_group_by({"m"}, medians)},
        // Without medians, the values of a sorted frame's rows are read from
        // its base: in one column, and in two sharing the order.
        {"text key after a sort, sums and means of one column",
         {sort("x", true), group_by({"g"}, one_column)},
         sort_x + py_group_by({"g"}, one_column)},
        {"text key after a sort and a filter, means of two columns",
         {sort("n", false), filter("col[x] > -1000"), group_by({"g"}, two_columns)},
         sort_n + "df = df[df['x'] > -1000].reset_index(drop=True)\n" + py_group_by({"g"}, two_columns)},
        {"1,500 integer keys after a sort, sums and means of one column",
         {sort("n", false), group_by({"m"}, one_column)},
         sort_n + py_group_by({"m"}, one_column)},
        // The sums of up to 32 groups are added as their values are read,
        // those of more once all are.
        {"32 integer keys after a sort and a filter, sums and means of one column",
         {sort("n", false), filter("col[m] < 32"), group_by({"m"}, one_column)},
         sort_n + "df = df[df['m'] < 32].reset_index(drop=True)\n" + py_group_by({"m"}, one_column)},
        {"33 integer keys after a sort and a filter, sums and means of one column",
         {sort("n", false), filter("col[m] < 33"), group_by({"m"}, one_column)},
         sort_n + "df = df[df['m'] < 33].reset_index(drop=True)\n" + py_group_by({"m"}, one_column)},
        // Text keys of up to 255 texts are grouped by codes, of more by
        // the texts.
        {"a key of 255 texts and missing ones after a sort", {sort("x", true), group_by({"t"}, sums)},
         sort_x + py_group_by({"t"}, sums)},
        {"a key of 256 texts after a sort and a filter",
         {sort("n", false), filter("col[x] > -1000"), group_by({"u"}, two_columns)},
         sort_n + "df = df[df['x'] > -1000].reset_index(drop=True)\n" + py_group_by({"u"}, two_columns)},
        {"two text keys after a sort", {sort("x", true), group_by({"g", "t"}, one_column)},
         sort_x + py_group_by({"g", "t"}, one_column)},
        // Skews and mean absolute deviations: numpy's sums over each group's
        // values in frame order, its missing values among them as zeros.
        {"skews and deviations, rows as loaded", {group_by({"g"}, shapes)}, py_group_by({"g"}, shapes)},
        {"skews and deviations of 1,500 integer keys after a sort and a filter",
         {sort("x", true), filter("col[x] > -1000"), group_by({"m"}, shapes)},
         sort_x + "df = df[df['x'] > -1000].reset_index(drop=True)\n" + py_group_by({"m"}, shapes)},
        {"skews and deviations of float and text keys after a sort", {sort("n", false), group_by({"k", "g"}, shapes)},
         sort_n + py_group_by({"k", "g"}, shapes)},
    };
}

// Frames whose quick statistics (describe()) and statistics panel show
// pandas' figures: Series.mean() adds in frame order, pairwise as numpy
// does; std() adds the squared deviations from the mean so; the quartiles
// are numpy's interpolations between two values.
QList<Chain> mean_chains()
{
    return {
        {"rows as loaded", {}, ""},
        {"after a sort", {sort("x", false)},
         "df = df.sort_values(['x'], ascending=[False], kind='stable', na_position='last').reset_index(drop=True)\n"},
        {"after a sort and a filter", {sort("n", true), filter("col[z] != 1")},
         "df = df.sort_values(['n'], ascending=[True], kind='stable', na_position='last').reset_index(drop=True)\n"
         "df = df[df['z'] != 1].reset_index(drop=True)\n"},
    };
}

// Formulas of a column's figures, and the pandas code exported for them
// computes (over `df`).
const QList<QPair<QString, QString>>& formula_figures()
{
    static const QList<QPair<QString, QString>> figures = {
        {"SUM(col[x])", "df['x'].sum()"},
        {"MEAN(col[x])", "df['x'].mean()"},
        {"MEAN(col[n])", "df['n'].mean()"},
        {"STD(col[x])", "df['x'].std()"},
        {"VAR(col[n])", "df['n'].var()"},
        {"MEDIAN(col[x])", "df['x'].median()"},
        {"MEDIAN(col[n])", "df['n'].median()"},
        {"MAD(col[x])", "(df['x'] - df['x'].mean()).abs().mean()"},
        {"QUANTILE(col[x], 0.3)", "df['x'].quantile(0.3)"},
        {"QUANTILE(col[n], 0.75)", "df['n'].astype('float64').quantile(0.75)"},
    };
    return figures;
}

// A row for each chain, by its tag.
void chain_rows(const QList<Chain>& all)
{
    QTest::addColumn<int>("chain");
    for (int i = 0; i < all.size(); ++i)
        QTest::newRow(qPrintable(all[i].tag)) << i;
}

} // namespace

class TestCoreGroupValues : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void group_values_match_pandas_data();
    void group_values_match_pandas();
    void describe_matches_pandas_data();
    void describe_matches_pandas();
    void formula_figures_match_pandas_data();
    void formula_figures_match_pandas();
    void missing_values_take_pandas_mean_data();
    void missing_values_take_pandas_mean();
    void pivot_values_match_pandas_data();
    void pivot_values_match_pandas();
    void slot_sums_follow_their_groups_data();
    void slot_sums_follow_their_groups();
    void key_codes_hold_255_texts();
    void key_codes_tell_short_texts_apart();
    void float32_sums_after_a_sort();
    void nan_results_are_missing_values();
    void deviations_follow_pandas_digits();

private:
    // Loads the file's frame into `wsm` and runs the chain's steps there.
    void run_chain(const Chain& c, WorksheetManager* wsm)
    {
        QVERIFY(wsm->load(std::make_shared<InMemoryConnConf>(_loaded)).success);
        for (const OPResult& r : wsm->run_step_list(c.steps))
            QVERIFY2(r.success, qPrintable(r.msg));
    }
    // The same for the chain the test row names, and pandas' answer for it
    // among `answers`.
    void run_chain_of_row(const QList<Chain>& all, const QJsonObject& answers, WorksheetManager* wsm,
                          QJsonObject* theirs)
    {
        QFETCH(int, chain);
        const Chain& c = all[chain];
        run_chain(c, wsm);
        if (QTest::currentTestFailed())
            return;
        *theirs = answers[c.tag].toObject();
        QVERIFY2(!theirs->contains("error"), qPrintable((*theirs)["error"].toString()));
    }

    QTemporaryDir _dir;
    QString _csv;
    DataFramePtr _loaded;
    QJsonObject _pandas;
    QJsonObject _pandas_describe;
    QJsonObject _pandas_figures;
    QJsonObject _pandas_pivots;
};

void TestCoreGroupValues::initTestCase()
{
    if (!oracle::available())
        QSKIP("pandas is not installed");
    QVERIFY(_dir.isValid());
    _csv = _dir.filePath("values.csv");
    write_values_csv(_csv);
    const ReadResult read = FileReader::read(_csv);
    QVERIFY2(read.op_result.success, qPrintable(read.op_result.msg));
    _loaded = read.df;
    QList<QPair<QString, QString>> blocks;
    for (const Chain& c : chains())
        blocks << qMakePair(c.tag, "df = pd.read_csv(sys.argv[1], float_precision='round_trip')\n" + c.pandas);
    _pandas = oracle::frames(blocks, {_csv});
    QVERIFY(!_pandas.isEmpty());
    QList<QPair<QString, QString>> described;
    for (const Chain& c : mean_chains())
        described << qMakePair(c.tag, "df = pd.read_csv(sys.argv[1], float_precision='round_trip')\n" + c.pandas +
                                          "df = df.describe().reset_index()\n");
    _pandas_describe = oracle::frames(described, {_csv});
    QVERIFY(!_pandas_describe.isEmpty());
    QStringList figures;
    for (const auto& [formula, pandas] : formula_figures())
        figures << QString("'%1': [float(%2)]").arg(formula, pandas);
    QList<QPair<QString, QString>> figured;
    for (const Chain& c : mean_chains())
        figured << qMakePair(c.tag, "df = pd.read_csv(sys.argv[1], float_precision='round_trip')\n" + c.pandas +
                                        "df = pd.DataFrame({" + figures.join(", ") + "})\n");
    _pandas_figures = oracle::frames(figured, {_csv});
    QVERIFY(!_pandas_figures.isEmpty());
    QList<QPair<QString, QString>> pivots;
    for (const Chain& c : mean_chains())
        for (const char* agg : {"sum", "mean", "median"})
            pivots << qMakePair(c.tag + " " + agg,
                                "df = pd.read_csv(sys.argv[1], float_precision='round_trip')\n" + c.pandas +
                                    QString("df = df.pivot_table(values='z' if '%1' == 'median' else 'x', "
                                            "index=['m'], aggfunc='%1').reset_index()\n")
                                        .arg(agg));
    _pandas_pivots = oracle::frames(pivots, {_csv});
    QVERIFY(!_pandas_pivots.isEmpty());
}

void TestCoreGroupValues::group_values_match_pandas_data() { chain_rows(chains()); }

void TestCoreGroupValues::group_values_match_pandas()
{
    WorksheetManager wsm;
    QJsonObject theirs;
    run_chain_of_row(chains(), _pandas, &wsm, &theirs);
    if (QTest::currentTestFailed())
        return;
    // Every digit and every zero's sign.
    const QString diff = oracle::difference(wsm.ws()->df(), theirs);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TestCoreGroupValues::describe_matches_pandas_data() { chain_rows(mean_chains()); }

void TestCoreGroupValues::describe_matches_pandas()
{
    WorksheetManager wsm;
    QJsonObject theirs;
    run_chain_of_row(mean_chains(), _pandas_describe, &wsm, &theirs);
    if (QTest::currentTestFailed())
        return;
    // Quick Stats: describe() of the frame, every figure to every digit.
    // (Which zero a min or max of zeros of both signs is, numpy's vector
    // reduction leaves to the machine's vector width: either passes.)
    const DataFramePtr stats = wsm.ws()->df()->describe();
    QJsonObject want = theirs;
    QJsonArray cells = want["cells"].toArray();
    for (int r = 0; r < cells.size(); ++r) {
        QJsonArray row = cells[r].toArray();
        if (row[0].toString() != "min" && row[0].toString() != "max")
            continue;
        for (int i = 1; i < row.size(); ++i)
            if (!row[i].toString().isEmpty() && row[i].toString().toDouble() == 0 &&
                !stats->cell_text(r, i).isEmpty() && stats->cell_text(r, i).toDouble() == 0)
                row[i] = stats->cell_text(r, i);
        cells[r] = row;
    }
    want["cells"] = cells;
    const QString diff = oracle::difference(stats, want);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    // The statistics panel of each column shows the same figures.
    const QJsonArray columns = theirs["columns"].toArray();
    QCOMPARE(columns.size(), 6);
    for (int i = 1; i < columns.size(); ++i) {
        const QString name = columns[i].toString();
        const ColStatsPtr panel = wsm.get_col_stats(name);
        QVERIFY(panel);
        for (int r = 0; r < stats->row_count(); ++r)
            QVERIFY2(panel->stats.value(stats->cell_text(r, 0)) == std::get<double>(stats->value(r, i)),
                     qPrintable(name + " " + stats->cell_text(r, 0) + " in the statistics panel"));
    }
    // And so does the data profile.
    const FrameProfile profile = DataProfile::profile_frame(wsm.ws()->df());
    int k = 0;
    for (const ColumnProfile& p : profile.columns) {
        if (!p.numeric)
            continue;
        ++k;
        QCOMPARE(p.name, columns[k].toString());
        const std::optional<double> figures[] = {p.mean, p.std, p.min, p.q25, p.median, p.q75, p.max};
        for (int r = 1; r < stats->row_count(); ++r) {
            const CellValue v = stats->value(r, k);
            const double* want_figure = std::get_if<double>(&v);
            const std::optional<double>& got = figures[r - 1];
            QVERIFY2(want_figure ? got && (*got == *want_figure || (std::isnan(*got) && std::isnan(*want_figure)))
                                 : !got,
                     qPrintable(p.name + " " + stats->cell_text(r, 0) + " in the data profile"));
        }
    }
    QCOMPARE(k, 5);
}

void TestCoreGroupValues::formula_figures_match_pandas_data() { chain_rows(mean_chains()); }

// A formula's figure of a column is the one the pandas code exported for
// it computes, to every digit.
void TestCoreGroupValues::formula_figures_match_pandas()
{
    WorksheetManager wsm;
    QJsonObject theirs;
    run_chain_of_row(mean_chains(), _pandas_figures, &wsm, &theirs);
    if (QTest::currentTestFailed())
        return;
    const QJsonArray names = theirs["columns"].toArray();
    const QJsonArray values = theirs["cells"].toArray()[0].toArray();
    QCOMPARE(names.size(), formula_figures().size());
    for (int i = 0; i < names.size(); ++i) {
        const QString formula = names[i].toString();
        const std::vector<OPResult> r = wsm.run_step_list({std::make_shared<Step>(
            StepType::RUN_FORMULA,
            StepParams{{StepParam::NEW_COLUMN_NAME, QString("out")}, {StepParam::FORMULA_EXPRESSION, formula}})});
        QVERIFY2(r[0].success, qPrintable(formula + ": " + r[0].msg));
        const DataFramePtr df = wsm.ws()->df();
        const QString ours = df->cell_text(df->row_count() - 1, df->column_index("out"));
        QVERIFY2(oracle::same_cell(ours, values[i].toString(), false, 0),
                 qPrintable(formula + ": ours " + ours + ", pandas " + values[i].toString()));
        QVERIFY(wsm.run_step_list({std::make_shared<Step>(
                                       StepType::DELETE_COLUMNS,
                                       StepParams{{StepParam::COLUMN_LIST, QStringList{"out"}}})})[0]
                    .success);
    }
}

void TestCoreGroupValues::missing_values_take_pandas_mean_data() { formula_figures_match_pandas_data(); }

// Missing values filled with the column's average take Series.mean(), as
// the exported code fills them.
void TestCoreGroupValues::missing_values_take_pandas_mean()
{
    WorksheetManager wsm;
    QJsonObject theirs;
    run_chain_of_row(mean_chains(), _pandas_figures, &wsm, &theirs);
    if (QTest::currentTestFailed())
        return;
    const int mean_x = int(theirs["columns"].toArray().toVariantList().indexOf("MEAN(col[x])"));
    QVERIFY(mean_x >= 0);
    const QString want = theirs["cells"].toArray()[0].toArray()[mean_x].toString();
    const DataFramePtr before = wsm.ws()->df();
    const int x = before->column_index("x");
    const FrameWindow w = before->window(0, before->row_count(), {x}, false);
    int64_t missing = -1;
    for (int64_t r = 0; r < w.rows && missing < 0; ++r)
        if (std::holds_alternative<std::monostate>(w.at(r, 0)))
            missing = r;
    QVERIFY(missing >= 0);
    const std::vector<OPResult> r = wsm.run_step_list({std::make_shared<Step>(
        StepType::HANDLE_MISSING,
        StepParams{{StepParam::HANDLE_MISSING_TECHNIQUE, QString("average")}, {StepParam::COLUMN_LIST, QStringList{"x"}}})});
    QVERIFY2(r[0].success, qPrintable(r[0].msg));
    const QString ours = wsm.ws()->df()->cell_text(missing, x);
    QVERIFY2(oracle::same_cell(ours, want, false, 0), qPrintable("ours " + ours + ", pandas " + want));
}

// The quick pivot of x (sums, means) and z (medians) by the 1,500 values of m.
void TestCoreGroupValues::pivot_values_match_pandas_data()
{
    QTest::addColumn<int>("chain");
    QTest::addColumn<QString>("agg");
    const QList<Chain> all = mean_chains();
    for (int i = 0; i < all.size(); ++i)
        for (const char* agg : {"sum", "mean", "median"})
            QTest::newRow(qPrintable(all[i].tag + " " + agg)) << i << QString(agg);
}

void TestCoreGroupValues::pivot_values_match_pandas()
{
    QFETCH(int, chain);
    QFETCH(QString, agg);
    const Chain c = mean_chains()[chain];
    WorksheetManager wsm;
    run_chain(c, &wsm);
    if (QTest::currentTestFailed())
        return;
    const PivotAgg kind = agg == "sum" ? PivotAgg::SUM : agg == "mean" ? PivotAgg::MEAN : PivotAgg::MEDIAN;
    const DataFramePtr ours = wsm.ws()->df()->pivot_table(agg == "median" ? "z" : "x", {"m"}, std::nullopt, kind);
    const QJsonObject theirs = _pandas_pivots[QTest::currentDataTag()].toObject();
    QVERIFY2(!theirs.contains("error"), qPrintable(theirs["error"].toString()));
    const QString diff = oracle::difference(ours, theirs);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

// Values left at their positions are tagged by the state that met them:
// the grouping statement numbers its groups, and a statement over its rows
// in order gives each group pandas' sum, whether a group's values came to
// one state or to several (rows read on several threads). A sum asked for
// before the groups are finished fails the statement, and says so.
void TestCoreGroupValues::slot_sums_follow_their_groups_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("pandas_key");
    QTest::newRow("a text key") << "CASE WHEN range % 3 = 0 THEN 'a' ELSE 'b' END" << 1000
                                << "'a' if i % 3 == 0 else 'b'";
    QTest::newRow("many groups over several threads") << "range % 997" << 400000 << "i % 997";
    // (Far more ranges of places than a machine has threads: each thread
    // lays out several, one after another.)
    QTest::newRow("a few groups over many ranges") << "range % 5" << 2000000 << "i % 5";
    // (Groups of eight rows: the engine's threads keep a state for nearly
    // every row, combined into each group's state at the end.)
    QTest::newRow("groups of a few rows") << "(range * 7919) % 50000" << 400000 << "(i * 7919) % 50000";
}

void TestCoreGroupValues::slot_sums_follow_their_groups()
{
    QFETCH(QString, key);
    QFETCH(int, rows);
    QFETCH(QString, pandas_key);
    const DataFramePtr df = DataFrame::from_query(
        QString("SELECT %1 AS g, CAST(range AS DOUBLE) / 7 AS x FROM range(%2)").arg(key).arg(rows));
    const duck::PositionSlots spots(df->row_count());
    const QString grouped =
        QString("SELECT g, %1 AS h FROM (SELECT rowid AS p, %2 AS g, %3 AS x FROM %4) GROUP BY g ORDER BY g")
            .arg(spots.group_sql("x", "p", false), df->column_sql(0), df->column_sql(1), df->table_sql());
    const DataFramePtr sums = DataFrame::from_query(QString("SELECT g, %1 AS s FROM (%2)").arg(spots.sum_sql("h", false), grouped));
    const QJsonObject theirs = oracle::frame(
        QString("pd.DataFrame({'g': [%1 for i in range(%2)], 'x': [i / 7 for i in range(%2)]})"
                ".groupby('g', sort=True).agg(s=('x', 'sum')).reset_index()")
            .arg(pandas_key)
            .arg(rows));
    QVERIFY2(!theirs.contains("error"), qPrintable(theirs["error"].toString()));
    const QString diff = oracle::difference(sums, theirs);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));

    const duck::PositionSlots unfinished(df->row_count());
    try {
        DataFrame::from_query(QString("SELECT %1 AS s").arg(unfinished.sum_sql("1", false)));
        QFAIL("a sum was given before its groups were finished");
    } catch (const UserError& e) {
        QVERIFY2(duck::PositionSlots::is_unsettled(QString::fromUtf8(e.what())), e.what());
    }
}

// Each distinct text of a key gets one code of 255, which gives the text
// back; a 256th text fails the statement, and says so.
void TestCoreGroupValues::key_codes_hold_255_texts()
{
    for (int count : {255, 256}) {
        std::vector<std::vector<CellValue>> rows;
        for (int copy = 0; copy < 40; ++copy)
            for (const QString& t : key_texts(count))
                rows.push_back({t});
        rows.push_back({CellValue()});
        const DataFramePtr df = DataFrame::from_rows({"t"}, {"object"}, rows);
        const duck::KeyCodes codes;
        const QString coded = QString("SELECT t, %1 AS c FROM (SELECT %2 AS t FROM %3)")
                                  .arg(codes.code_sql("t"), df->column_sql(0), df->table_sql());
        const QString check = QString("SELECT count(DISTINCT c), count(c), "
                                      "count(*) FILTER (WHERE %1 IS DISTINCT FROM t) FROM (%2)")
                                  .arg(codes.text_sql("c"), coded);
        try {
            const DataFramePtr r = DataFrame::from_query(check);
            QCOMPARE(count, 255);
            QCOMPARE(r->cell_text(0, 0), QString("255"));
            QCOMPARE(r->cell_text(0, 1), QString::number(255 * 40));
            QCOMPARE(r->cell_text(0, 2), QString("0"));
        } catch (const UserError& e) {
            QVERIFY2(count == 256, e.what());
            QVERIFY2(duck::KeyCodes::is_too_many(QString::fromUtf8(e.what())), e.what());
        }
    }
}

// Few short texts (looked up by their bytes) that differ in one byte of
// their first 8 or last 4, or in length alone, or are one byte longer than
// the short ones, each keep a code of their own over many rows and threads.
void TestCoreGroupValues::key_codes_tell_short_texts_apart()
{
    // (As SQL: texts cut from longer ones, and two that end in a zero
    // byte, which only their length tells from a shorter text.)
    QStringList texts;
    for (const char* t : {"", "a", "b", "ab", "abcdefg", "abcdefgh", "abcdefgi", "abcdefghi", "abcdefghj",
                          "abcdefghijkl", "abcdefghijkm", "bbcdefghijkl", "abcdefghijklm"})
        texts << QString("substr('%1zzzzzzzzzzzz', 1, %2)").arg(t).arg(std::strlen(t));
    texts << "'a' || chr(0)" << "'abcdefgh' || chr(0)";
    QStringList cases;
    for (int i = 0; i < texts.size(); ++i)
        cases << QString("WHEN %1 THEN %2").arg(i).arg(texts[i]);
    const duck::KeyCodes codes;
    const QString coded = QString("SELECT t, %1 AS c FROM (SELECT CASE (range * 7919) % %2 %3 END AS t FROM range(%4))")
                              .arg(codes.code_sql("t"))
                              .arg(texts.size())
                              .arg(cases.join(' '))
                              .arg(kRows);
    const DataFramePtr r = DataFrame::from_query(
        QString("SELECT count(DISTINCT c), count(DISTINCT t), count(c), count(*) FILTER (WHERE %1 IS DISTINCT FROM t), "
                "count(*) FILTER (WHERE length(t) <> length(%1)) FROM (%2)")
            .arg(codes.text_sql("c"), coded));
    QCOMPARE(r->cell_text(0, 1), QString::number(texts.size()));
    QCOMPARE(r->cell_text(0, 0), QString::number(texts.size()));
    QCOMPARE(r->cell_text(0, 2), QString::number(kRows));
    QCOMPARE(r->cell_text(0, 3), QString("0"));
    QCOMPARE(r->cell_text(0, 4), QString("0"));
}

// A float32 column's sums and means after a sort are added in float
// arithmetic, in frame order, as pandas adds them (a sorted frame of many
// rows, read from its base in no order): the same float32 values (as
// numpy writes them), which another order would not give.
void TestCoreGroupValues::float32_sums_after_a_sort()
{
    const DataFramePtr df = DataFrame::from_query(
        "SELECT CASE WHEN range % 3 = 0 THEN 'a' ELSE 'b' END AS g, CAST((((range * 7919) % 1000) - 500) * 1e4 / 7 AS FLOAT) AS x, "
        "(range * 7919) % 5003 AS n FROM range(300000)");
    QCOMPARE(df->dtypes(), QStringList({"object", "float32", "int64"}));
    const StepOutcome sorted = StepExecutor::apply(df, *sort("n", false));
    const StepOutcome grouped = StepExecutor::apply(sorted.df, *group_by({"g"}, {{"x", {"sum", "mean"}}}));
    QCOMPARE(grouped.df->dtypes(), QStringList({"object", "float32", "float32"}));
    const QJsonObject theirs = oracle::run(
        "import json, pandas as pd\n"
        "df = pd.DataFrame({'g': ['a' if i % 3 == 0 else 'b' for i in range(300000)], "
        "'x': pd.Series([(((i * 7919) % 1000) - 500) * 1e4 / 7 for i in range(300000)], dtype='float32'), "
        "'n': [(i * 7919) % 5003 for i in range(300000)]})\n"
        "df = df.sort_values(['n'], ascending=[False], kind='stable').reset_index(drop=True)\n"
        "g = df.groupby(['g'], sort=True).agg({'x': ['sum', 'mean']})\n"
        "print(json.dumps({'rows': [[k, repr(r[0]), repr(r[1])] for k, r in zip(g.index, g.values)]}))");
    const QJsonArray rows = theirs["rows"].toArray();
    QCOMPARE(grouped.df->row_count(), int64_t(rows.size()));
    for (int r = 0; r < rows.size(); ++r)
        for (int c = 0; c < 3; ++c)
            QCOMPARE(grouped.df->cell_text(r, c), rows[r].toArray()[c].toString());
}

// Opposite infinities in a group make NaN sums and means, which a frame holds
// as missing values; a product meets zeros, overflows and infinities in
// frame order. On the rows as read and sorted (sums and means asked alone
// then left at their positions), float64 and float32, against pandas.
void TestCoreGroupValues::nan_results_are_missing_values()
{
    const DataFramePtr df = DataFrame::from_query(
        "SELECT CASE WHEN range % 2 = 0 THEN 'a' ELSE 'b' END AS g, x, CAST(x AS FLOAT) AS y, (range * 7919) % 5003 AS n "
        "FROM (SELECT range, CASE range WHEN 5 THEN 'inf'::DOUBLE WHEN 7 THEN '-inf'::DOUBLE ELSE range / 8 END AS x "
        "FROM range(300000))");
    const StepOutcome sorted = StepExecutor::apply(df, *sort("n", false));
    QVERIFY(sorted.df->order_base());
    const QStringList codes = {"sum", "mean", "median", "prod", "mad", "skew"};
    const QJsonObject theirs = oracle::run(
        "import json, numpy as np, pandas as pd\n"
        "i = np.arange(300000)\n"
        "x = i / 8\n"
        "x[5] = np.inf\n"
        "x[7] = -np.inf\n"
        "df = pd.DataFrame({'g': np.where(i % 2 == 0, 'a', 'b'), 'x': x, 'y': x.astype('float32'), "
        "'n': (i * 7919) % 5003})\n"
        "codes = ['sum', 'mean', 'median', 'prod', 'mad', 'skew']\n"
        "out = {}\n"
        "for name, d in [('read', df), "
        "('sorted', df.sort_values(['n'], ascending=[False], kind='stable').reset_index(drop=True))]:\n"
        "    g = d.groupby(['g'], sort=True).agg({'x': codes, 'y': codes})\n"
        "    out[name] = {f'{c}_{a}': [repr(v) for v in g[(c, a)].to_numpy()] for c, a in g.columns}\n"
        "print(json.dumps(out))");
    for (const auto& [name, rows] : {std::pair<QString, DataFramePtr>{"read", df}, {"sorted", sorted.df}})
        for (const QStringList& asked : {codes, QStringList{"sum", "mean"}}) {
            const StepOutcome grouped = StepExecutor::apply(rows, *group_by({"g"}, {{"x", asked}, {"y", asked}}));
            const DataFramePtr& out = grouped.df;
            QCOMPARE(out->column_count(), 1 + 2 * asked.size());
            QCOMPARE(out->row_count(), int64_t(2));
            for (int c = 1; c < out->column_count(); ++c) {
                const QString column = out->columns()[c];
                // (pandas' float32 mad is a double where a group has none.)
                QCOMPARE(out->dtype(c), QString(column.startsWith("y_") && !column.endsWith("_mad") ? "float32"
                                                                                                 : "float64"));
                for (int64_t r = 0; r < 2; ++r) {
                    const QString pandas = theirs[name].toObject()[column].toArray()[int(r)].toString();
                    const QString where = QString("%1 %2 row %3: pandas %4").arg(name, column).arg(r).arg(pandas);
                    const CellValue v = out->value(r, c);
                    if (pandas == "nan") {
                        QVERIFY2(std::holds_alternative<std::monostate>(v), qPrintable(where));
                        continue;
                    }
                    QVERIFY2(oracle::same_cell(out->cell_text(r, c), pandas, false, 0),
                             qPrintable(where + ", ours " + out->cell_text(r, c)));
                }
            }
        }
}

// Standard deviations and variances are pandas' Welford updates over each
// group's values in frame order: the same digits, on the rows as read and
// sorted, for float64, float32 (its variance in float arithmetic) and int64.
void TestCoreGroupValues::deviations_follow_pandas_digits()
{
    const DataFramePtr df = DataFrame::from_query(
        "SELECT CASE range % 3 WHEN 0 THEN 'a' WHEN 1 THEN 'b' ELSE 'c' END AS g, x, CAST(x AS FLOAT) AS y, "
        "(range * 7919) % 10007 AS i, (range * 7919) % 5003 AS n "
        "FROM (SELECT range, ((range * 7919) % 10007) / 7 + 1e6 AS x FROM range(300000))");
    const StepOutcome sorted = StepExecutor::apply(df, *sort("n", false));
    const QJsonObject theirs = oracle::run(
        "import json, numpy as np, pandas as pd\n"
        "r = np.arange(300000)\n"
        "x = ((r * 7919) % 10007) / 7 + 1e6\n"
        "df = pd.DataFrame({'g': np.array(['a', 'b', 'c'])[r % 3], 'x': x, 'y': x.astype('float32'), "
        "'i': (r * 7919) % 10007, 'n': (r * 7919) % 5003})\n"
        "out = {}\n"
        "for name, d in [('read', df), "
        "('sorted', df.sort_values(['n'], ascending=[False], kind='stable').reset_index(drop=True))]:\n"
        "    g = d.groupby(['g'], sort=True).agg({'x': ['std', 'var'], 'y': ['std', 'var'], 'i': ['std', 'var']})\n"
        "    out[name] = [[repr(v) for v in g[c].to_numpy()] for c in g.columns]\n"
        "print(json.dumps(out))");
    for (const auto& [name, rows] : {std::pair<QString, DataFramePtr>{"read", df}, {"sorted", sorted.df}}) {
        const StepOutcome grouped = StepExecutor::apply(
            rows, *group_by({"g"}, {{"x", {"std", "var"}}, {"y", {"std", "var"}}, {"i", {"std", "var"}}}));
        const DataFramePtr& out = grouped.df;
        QCOMPARE(out->dtypes(),
                 QStringList({"object", "float64", "float64", "float64", "float32", "float64", "float64"}));
        const QJsonArray columns = theirs[name].toArray();
        QCOMPARE(out->column_count(), int(columns.size()) + 1);
        QCOMPARE(out->row_count(), int64_t(3));
        for (int c = 1; c < out->column_count(); ++c)
            for (int64_t r = 0; r < 3; ++r)
                QCOMPARE(name + " " + out->columns()[c] + " " + out->cell_text(r, c),
                         name + " " + out->columns()[c] + " " + columns[c - 1].toArray()[int(r)].toString());
    }
}

QTEST_GUILESS_MAIN(TestCoreGroupValues)
#include "test_core_group_values.moc"
