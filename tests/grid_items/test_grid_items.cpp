// The grid's table model: the row window, cell values and alignment, the
// worksheet's column view state, headers with sort markers and type icons,
// and the model in a real table view.
#include "../core/PandasOracle.h"

#include "lumivorex/grid_items/GridCellDelegate.h"
#include "lumivorex/grid_items/LVXTM.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/resources/resources_rc.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"
#include "lumivorexcore/worksheet/Worksheet.h"

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTableView>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>
#include <atomic>
#include <cmath>
#include <stdexcept>

using namespace lumivorexcore;

// The refills column of row_window_data holds QList<bool>, and QtTest's addColumn and QFETCH work
// only with types known to Qt's meta-type system.
Q_DECLARE_METATYPE(QList<bool>)

namespace {

// The arrows read opposite to a common habit: sort_markers expects the down arrow for an ascending
// key and the up arrow for a descending one.
const QString DOWN = QString(QChar(0x2193));
const QString UP = QString(QChar(0x2191));

WorksheetPtr worksheet_of(const DataFramePtr& df)
{
    auto ws = std::make_shared<Worksheet>(nullptr);
    ws->set_df(df);
    return ws;
}

// One view state entry per frame column: entry i shown at view_index[i].
ColViewStatList view_state(const QStringList& names, const QList<int>& view_index, const QList<bool>& hidden = {})
{
    ColViewStatList list;
    // The length of view_index sets the number of entries, so a shorter list leaves the trailing
    // frame columns without one. column_view_state uses this: {1, 0} for three columns gives no
    // entry for the third.
    for (int i = 0; i < view_index.size(); ++i) {
        auto e = std::make_shared<ColViewStat>();
        e->col_name = names.value(i);
        e->view_index = view_index[i];
        // A missing or short hidden list counts as false, so callers that hide nothing can leave
        // the argument out.
        e->is_hidden = hidden.value(i, false);
        list.push_back(e);
    }
    return list;
}

// With no value in asc the ASCENDING_LIST parameter is left out of the step altogether. That
// differs from passing an empty vector, which stores an empty list; sort_markers_data has a row
// for both cases.
StepPtr sort_step(const QStringList& cols, const std::optional<std::vector<bool>>& asc)
{
    StepParams p{{StepParam::COLUMN_LIST, cols}};
    if (asc)
        p.set(StepParam::ASCENDING_LIST, *asc);
    return std::make_shared<Step>(StepType::SORT, p);
}

// One column of a value fixture: its pandas type name and values in JSON
// form (datetimes as text, durations in seconds, null for missing).
struct FixtureColumn {
    QString name;
    QString dtype;
    QJsonArray values;
};
using Fixture = QList<FixtureColumn>;

// Turns one JSON value into the cell type its dtype calls for. JSON numbers are doubles, so
// integers here are exact only up to 2^53; the fixtures stay far below that, and larger integers
// are tested through CSV files and text instead.
CellValue to_cell(const QJsonValue& v, const QString& t)
{
    if (v.isNull())
        return std::monostate{};
    if (t.startsWith("uint"))
        return uint64_t(v.toDouble());
    if (t.startsWith("int"))
        return int64_t(v.toDouble());
    if (t.startsWith("float"))
        return v.toDouble();
    if (t == "bool")
        return v.toBool();
    if (t.startsWith("datetime")) {
        // The fraction must have exactly six digits, so group 7 already counts microseconds:
        // ".250000" gives 250000. Without a fraction the group is empty and toLongLong gives 0.
        static const QRegularExpression re(R"((\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)(?:\.(\d{6}))?)");
        const auto m = re.match(v.toString());
        return duck::Timestamp{timestamp_micros(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                                                m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(),
                                                m.captured(7).toLongLong())};
    }
    // Seconds become whole microseconds by rounding, not by cutting: 93784.5 gives 93784500000.
    if (t.startsWith("timedelta"))
        return duck::Timedelta{std::llround(v.toDouble() * 1e6)};
    // Object and category columns end up here; both take their values as plain text.
    return v.toString();
}

// Turns the column-wise fixture into the row-wise form from_rows takes. The row count comes from
// the first column, so the other columns must have as many values; a fixture without columns gives
// no rows.
DataFramePtr build(const Fixture& f)
{
    QStringList names, dtypes;
    for (const auto& c : f) {
        names << c.name;
        dtypes << c.dtype;
    }
    std::vector<std::vector<CellValue>> rows(std::size_t(f.value(0).values.size()));
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (const auto& c : f)
            rows[r].push_back(to_cell(c.values[int(r)], c.dtype));
    return DataFrame::from_rows(names, dtypes, rows);
}

// The keys name, dtype and values are the ones the Python script in ORACLE looks up, so the two
// must change together.
QJsonArray fixture_json(const Fixture& f)
{
    QJsonArray cols;
    for (const auto& c : f)
        cols.append(QJsonObject{{"name", c.name}, {"dtype", c.dtype}, {"values", c.values}});
    return cols;
}

// Stands for a missing value on both sides: to_cell turns it into std::monostate, and the Python
// script reads it as None.
const QJsonValue NA = QJsonValue::Null;

// Frames whose cells cover every kind the window conversion yields.
const QList<QPair<QString, Fixture>>& value_fixtures()
{
    // The text of each pair is both the test row's name and the key under which the pandas answer
    // is stored. Two fixtures of the same name would overwrite one another in the JSON object that
    // initTestCase sends.
    static const QList<QPair<QString, Fixture>> all = {
        {"a column of each kind",
         {{"i64", "int64", {1, -2, 1234567, 0}},
          {"i32", "int32", {10, 20, 30, 40}},
          {"u8", "uint8", {0, 255, 7, 1}},
          {"f64", "float64", {0.001234, 1234.5678, NA, 1e16}},
          {"f32", "float32", {0.1, 2.5, NA, -3.25}},
          {"b", "bool", {true, false, true, false}},
          {"s", "object", {"a", "it's", NA, ""}},
          {"ts", "datetime64[ns]", {"2024-01-02 03:04:05", "2024-01-02 03:04:05.250000", NA, "1999-12-31 23:59:59"}},
          {"cat", "category", {"x", "y", "x", NA}},
          {"td", "timedelta64[ns]", {93784.5, 1, NA, 0}}}},
        {"int64 only", {{"a", "int64", {1, 2, 3, 4}}, {"b", "int64", {-5, 6, 7, 1000000}}}},
        {"int32 and int64", {{"a", "int32", {1, 2, 3, 4}}, {"b", "int64", {-5, 6, 7, 1000000}}}},
        {"int64 and float64", {{"a", "int64", {1, 2, 3, 12345}}, {"b", "float64", {0.5, NA, 2.25, 3}}}},
        {"int8 and float32", {{"a", "int8", {1, 2, 3, -4}}, {"b", "float32", {0.1, 2.5, 3.75, NA}}}},
        {"uint64 and int64", {{"a", "uint64", {1, 2, 3, 4}}, {"b", "int64", {-1, 2, 3, 4}}}},
        {"float64 only", {{"a", "float64", {0.1, NA, -2.5, 123456789.0}}}},
        {"float32 only", {{"a", "float32", {0.1, NA, -2.5, 16777217}}}},
        {"bool only", {{"a", "bool", {true, false, false, true}}}},
        {"datetime only", {{"a", "datetime64[ns]", {"2024-01-02 03:04:05", NA, "2024-02-29 00:00:00.000001", "1970-01-01 00:00:00"}}}},
        {"text only", {{"a", "object", {"x", NA, "1.5", "True"}}}},
        {"int and text", {{"a", "int64", {1, 2, 3, 4}}, {"b", "object", {"p", "q", NA, "s"}}}},
        {"bool and int", {{"a", "bool", {true, false, true, false}}, {"b", "int64", {7, 8, 9, 10}}}},
        {"category only", {{"a", "category", {"lo", "hi", NA, "lo"}}}},
        {"timedelta only", {{"a", "timedelta64[ns]", {1.5, NA, -1, 86400}}}},
    };
    return all;
}

// What the grid is to show for each cell, from pandas: the slice of rows,
// each cell as its own column holds it (whatever the other columns), then
// per element: missing -> "",
// a Python float -> formatted as a float, a bool -> True/False, a Python int
// -> the number itself, anything else -> its text (timestamps and durations
// in their pandas text form).
const char* ORACLE = R"PY(
import json, sys, numpy as np, pandas as pd
cases = json.loads(sys.argv[1])
def col(c):
    t, v = c["dtype"], c["values"]
    if t.startswith("datetime"):
        return pd.to_datetime(pd.Series(v, dtype=object))
    if t.startswith("timedelta"):
        return pd.to_timedelta(pd.Series(v, dtype=object), unit="s")
    if t == "object":
        return pd.Series(v, dtype=object)
    return pd.Series(v, dtype=t)
def disp(v):
    if v is None or pd.isna(v):
        return ["text", ""]
    if isinstance(v, float):
        return ["float", repr(float(v))]
    if isinstance(v, bool):
        return ["text", "True" if v else "False"]
    if isinstance(v, int):
        return ["int", str(v)]
    if isinstance(v, np.datetime64):
        v = pd.Timestamp(v)
    if isinstance(v, np.timedelta64):
        v = pd.Timedelta(v)
    return ["text", str(v)]
out = {}
for name, cols in cases.items():
    df = pd.DataFrame({c["name"]: col(c) for c in cols})
    arr = df.iloc[0:100].astype(object).values
    out[name] = {"dtypes": [str(t) for t in df.dtypes], "element": str(arr.dtype),
                 "cells": [[disp(v) for v in row] for row in arr]}
print(json.dumps(out))
)PY";

} // namespace

// Each private slot below runs as a test of its own, and a slot ending in _data supplies the rows
// for the slot of the same name without that ending. The static helpers look into the model's row
// window, which its public calls do not show.
class TestGridItems : public QObject {
    Q_OBJECT

    static int64_t cache_begin(const LVXTM& m) { return m._cache_begin; }
    // One past the last row of the window. It is not cut to the frame for the first window: a
    // frame of 30 rows still reports 100, while the window itself holds 30 rows.
    static int64_t cache_end(const LVXTM& m) { return m._cache_end; }
    // A borrowed pointer, used for its identity: row_window compares it before and after a request
    // to tell whether the window was read again.
    static const FrameWindow* cache(const LVXTM& m) { return m._cache.get(); }
    // The public index() gives an invalid index for a cell outside the table. This one builds an
    // index regardless, so that data() can be asked about cells of a model that has no rows or has
    // been deleted.
    static QModelIndex make_index(const LVXTM& m, int row, int col) { return m.createIndex(row, col); }

    // Every dtype the engine makes, one column each, one row.
    static DataFramePtr all_types_frame()
    {
        // Columns are named after their dtype, so alignment and type_icons find the column for a
        // test row with column_index(dtype).
        return build({{"object", "object", {"t"}},
                      {"category", "category", {"c"}},
                      {"int8", "int8", {1}},
                      {"int16", "int16", {1}},
                      {"int32", "int32", {1}},
                      {"int64", "int64", {1}},
                      {"uint8", "uint8", {1}},
                      {"uint16", "uint16", {1}},
                      {"uint32", "uint32", {1}},
                      {"uint64", "uint64", {1}},
                      {"float32", "float32", {1.5}},
                      {"float64", "float64", {1.5}},
                      {"bool", "bool", {true}},
                      {"datetime64[ns]", "datetime64[ns]", {"2024-01-01 00:00:00"}},
                      {"timedelta64[ns]", "timedelta64[ns]", {1}}});
    }

    // Stays false when pandas cannot be used; cell_values_match_pandas then skips, while the other
    // tests run as usual.
    bool _pandas = false;
    // The script's answer for the whole run, keyed by fixture name. Each entry holds the dtypes,
    // the element type of the value array and the cells as pairs of kind and text.
    QJsonObject _oracle;

private slots:
    void initTestCase();

    void construction();
    void cut_numbers_show_as_hashes_data();
    void cut_numbers_show_as_hashes();
    void row_window_data();
    void row_window();
    void other_roles_leave_window();
    void failed_window_read_shows_blank_cells();
    void scrolling_reads_rows_ahead();
    void a_jump_reads_its_blocks_in_one_query();
    void screens_show_the_rows_a_select_gives_data();
    void screens_show_the_rows_a_select_gives();

    void cell_values_match_pandas_data();
    void cell_values_match_pandas();
    void cells_show_their_columns_values_exactly_data();
    void cells_show_their_columns_values_exactly();
    void large_frames_show_exact_values_from_the_engine_and_the_copy();
    void missing_integer_shows_empty();
    void long_texts_show_their_start();
    void durations_of_whole_days_show_as_pandas_shows_them();
    void alignment_data();
    void alignment();
    void alignment_without_rows();
    void column_view_state();

    void counts_and_delete();
    void headers_of_degenerate_frames();
    void header_names_rows_and_alignment();
    void sort_markers_data();
    void sort_markers();
    void type_icons_data();
    void type_icons();
    void icons_follow_hidden_flag_option_and_theme();
    void get_column_index();

    void model_tester_in_table_view();
};

void TestGridItems::initTestCase()
{
    lvx_init_resources();
    // The run starts from the light theme. The icon tests compare cache keys with the icons held
    // at that moment, so a theme change has to be followed by reset_icons and undone before the
    // next test.
    icons_glbl.is_dark_mode = false;
    icons_glbl.reset_icons();
    _pandas = oracle::available();
    if (!_pandas)
        return;
    // The fixtures go out together in one JSON argument, so Python and pandas start once for the
    // run and not once per test row.
    QJsonObject cases;
    for (const auto& f : value_fixtures())
        cases[f.first] = fixture_json(f.second);
    _oracle = oracle::run(QString::fromLatin1(ORACLE),
                          {QString::fromUtf8(QJsonDocument(cases).toJson(QJsonDocument::Compact))});
    // With pandas present, an empty answer means the script failed. That has to fail the run here,
    // or the comparison would have nothing to compare with.
    QVERIFY2(!_oracle.isEmpty(), "pandas gave no answer");
}

// --- construction and the row window -----------------------------------------

void TestGridItems::construction()
{
    // The two frames differ in both rows and columns (7 by 1 and 3 by 2), so the counts alone tell
    // which one the model took.
    const DataFramePtr own = DataFrame::from_query("SELECT range AS a FROM range(7)");
    const DataFramePtr other = DataFrame::from_query("SELECT range AS a, range AS b FROM range(3)");

    // Given both a worksheet and a frame, the model shows the worksheet's frame.
    LVXTM with_ws(worksheet_of(own), other);
    QCOMPARE(with_ws.rowCount(), 7);
    QCOMPARE(with_ws.columnCount(), 1);

    LVXTM plain(nullptr, other);
    QCOMPARE(plain.rowCount(), 3);
    QCOMPARE(plain.columnCount(), 2);
    QVERIFY(plain.display_column_types);
    QVERIFY(!plain.ws);
    QVERIFY(!LVXTM(nullptr, other, false).display_column_types);

    // A model needs a worksheet or a frame to show; with neither, construction throws.
    QVERIFY_EXCEPTION_THROWN(LVXTM(), std::invalid_argument);
    const WorksheetPtr closed = worksheet_of(own);
    // A deleted worksheet is refused even though a usable frame is passed beside it. The model
    // does not quietly fall back to the second argument.
    closed->delete_();
    QVERIFY_EXCEPTION_THROWN(LVXTM(closed, other), std::invalid_argument);
}

// The expected bounds follow one rule. The first window is [0, 100), and a request inside the
// current window leaves it alone. A request outside reads [row - 5, row + 75), cut to the start
// and the end of the frame. Each data row lists requests made in order on one model, so every
// window depends on the requests before it.
void TestGridItems::row_window_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<QList<int>>("requests");
    QTest::addColumn<QList<int>>("begins");
    QTest::addColumn<QList<int>>("ends");
    QTest::addColumn<QList<bool>>("refills");

    QTest::newRow("first window holds rows 0-99") << 1000 << QList<int>{0, 50, 99} << QList<int>{0, 0, 0}
                                                   << QList<int>{100, 100, 100} << QList<bool>{false, false, false};
    // Row 100 is the first one past [0, 100), so the window becomes 100 - 5 = 95 to 100 + 75 =
    // 175.
    QTest::newRow("forward past the first window") << 1000 << QList<int>{100} << QList<int>{95} << QList<int>{175}
                                                    << QList<bool>{true};
    // The end is exclusive: 174 is still inside [95, 175), while 175 is outside and moves the
    // window to [170, 250).
    QTest::newRow("forward inside, then past") << 1000 << QList<int>{100, 150, 174, 175}
                                               << QList<int>{95, 95, 95, 170} << QList<int>{175, 175, 175, 250}
                                               << QList<bool>{true, false, false, true};
    // The begin is inclusive: 95 is still served by [95, 175), while 94 moves the window to [89,
    // 169).
    QTest::newRow("backward inside, then past") << 1000 << QList<int>{100, 95, 94} << QList<int>{95, 95, 89}
                                                << QList<int>{175, 175, 169} << QList<bool>{true, false, true};
    // For row 3 the begin would be -2 and is cut to 0. The end stays at 3 + 75 = 78, so the window
    // is shorter than the usual 80 rows.
    QTest::newRow("back near the start") << 1000 << QList<int>{100, 94, 3} << QList<int>{95, 89, 0}
                                         << QList<int>{175, 169, 78} << QList<bool>{true, true, true};
    // For row 998 the end would be 1073 and is cut to the 1000 rows of the frame. Row 999 then
    // lies inside [993, 1000) and causes no read.
    QTest::newRow("the last rows") << 1000 << QList<int>{100, 94, 3, 998, 999} << QList<int>{95, 89, 0, 993, 993}
                                   << QList<int>{175, 169, 78, 1000, 1000}
                                   << QList<bool>{true, true, true, true, false};
    // The five rows kept above a request let a slow upward scroll go on without a read at each
    // row: after the read for 500, rows 499 to 495 are served from the window, and 494 reads
    // again.
    QTest::newRow("up one row at a time") << 1000 << QList<int>{500, 499, 498, 497, 496, 495, 494}
                                          << QList<int>{495, 495, 495, 495, 495, 495, 489}
                                          << QList<int>{575, 575, 575, 575, 575, 575, 569}
                                          << QList<bool>{true, false, false, false, false, false, true};
    // One row more than the first window holds, so the last row needs a second window of just six
    // rows, 95 to 100.
    QTest::newRow("frame of 101 rows") << 101 << QList<int>{100} << QList<int>{95} << QList<int>{101}
                                       << QList<bool>{true};
    // The end stays at 100 though there are 30 rows, so no request for an existing row can fall
    // outside and cause a read.
    QTest::newRow("frame smaller than the window") << 30 << QList<int>{0, 15, 29} << QList<int>{0, 0, 0}
                                                   << QList<int>{100, 100, 100} << QList<bool>{false, false, false};
}

void TestGridItems::row_window()
{
    QFETCH(int, rows);
    QFETCH(QList<int>, requests);
    QFETCH(QList<int>, begins);
    QFETCH(QList<int>, ends);
    QFETCH(QList<bool>, refills);

    // Column v holds the row's own position, so a misplaced window shows.
    LVXTM m(nullptr, DataFrame::from_query(QString("SELECT range AS v, 'r' || range AS s FROM range(%1)").arg(rows)));
    // The constructor has already read the first window, before any cell is asked for.
    QCOMPARE(cache_begin(m), 0);
    QCOMPARE(cache_end(m), 100);
    QCOMPARE(cache(m)->rows, int64_t(std::min(rows, 100)));

    for (int i = 0; i < requests.size(); ++i) {
        const int row = requests[i];
        // Taken before the request, so that the comparison further down shows whether this request
        // replaced the window.
        const FrameWindow* before = cache(m);
        const QVariant v = m.data(m.index(row, 0), Qt::DisplayRole);
        QCOMPARE(v.userType(), int(QMetaType::LongLong)); // int next to text: a number
        QCOMPARE(v.toLongLong(), qlonglong(row));
        QCOMPARE(m.data(m.index(row, 1)).toString(), QString("r%1").arg(row));
        QCOMPARE(cache_begin(m), int64_t(begins[i]));
        QCOMPARE(cache_end(m), int64_t(ends[i]));
        QCOMPARE(cache(m) != before, refills[i]);
        // Bounds and content are compared only after a new read. For the 30-row frame the bounds
        // span 100 rows while the window holds 30, so the same check on the first window would
        // fail.
        if (refills[i]) {
            QCOMPARE(cache(m)->first_row, int64_t(begins[i]));
            QCOMPARE(cache(m)->rows, int64_t(ends[i] - begins[i]));
        }
    }
}

void TestGridItems::other_roles_leave_window()
{
    LVXTM m(nullptr, DataFrame::from_query("SELECT range AS v FROM range(1000)"));
    const FrameWindow* first = cache(m);
    // Row 700 lies outside the first window [0, 100). A role the model does not answer must return
    // before the window moves, or a view asking for tooltips and fonts would cause reads for
    // nothing.
    for (int role : {int(Qt::ToolTipRole), int(Qt::EditRole), int(Qt::DecorationRole), int(Qt::FontRole),
                     int(Qt::BackgroundRole), int(Qt::UserRole)}) {
        QVERIFY(!m.data(m.index(700, 0), role).isValid());
        QCOMPARE(cache(m), first);
    }
    QCOMPARE(cache_begin(m), 0);
    // The alignment role moves the window like the display role does.
    QVERIFY(m.data(m.index(700, 0), Qt::TextAlignmentRole).isValid());
    // The usual rule for row 700: 700 - 5 = 695 and 700 + 75 = 775.
    QCOMPARE(cache_begin(m), 695);
    QCOMPARE(cache_end(m), 775);
}

void TestGridItems::failed_window_read_shows_blank_cells()
{
    const DataFramePtr df = DataFrame::from_query("SELECT range AS v FROM range(1000)");
    LVXTM m(nullptr, df);
    {
        // The table goes away behind the model's back, which makes the next window read fail. The
        // braces end the use of the connection before the model starts reading.
        auto con = FrameStore::instance().connection();
        QVERIFY(con->execute("DROP TABLE " + df->table_sql()).success);
    }
    // Capturing starts after the DROP, so the records counted below come from the model's reads.
    LogCapture log;
    QVERIFY(!m.data(m.index(500, 0)).isValid());
    // Row 501 lies in the window whose read just failed. It comes back blank without a second
    // attempt, because the bounds have moved although there are no rows behind them.
    QVERIFY(!m.data(m.index(501, 0)).isValid());
    // The bounds move even when the read fails. Left at [0, 100), they would make each visible
    // cell try the read again and log an error of its own.
    QCOMPARE(cache_begin(m), 495);
    QCOMPARE(cache_end(m), 575);
    const QStringList errors = log.records().filter(QRegularExpression("^error: Could not read rows 495 to 575"));
    QCOMPARE(errors.size(), 1); // one record per failed read, not per cell
}

// A scroll screen by screen shows every row in place, across the edges of the
// blocks the rows are read in; the blocks beside the view are read ahead in
// the background, so the next screens show even once the frame's table is
// gone, while a jump far away then finds nothing to show.
void TestGridItems::scrolling_reads_rows_ahead()
{
    const int rows = 20000;
    const DataFramePtr df = DataFrame::from_query(QString("SELECT range AS v, 'r' || range AS s FROM range(%1)").arg(rows));
    LVXTM m(nullptr, df);
    // Both columns are derived from the row number, so a row shown in the wrong place is caught,
    // and so is a row whose two cells come from different places.
    auto shows = [&](int row) {
        return m.data(m.index(row, 0)).toLongLong() == row && m.data(m.index(row, 1)).toString() == QString("r%1").arg(row);
    };
    // Seventy-five screens of 40 rows reach row 2999 and so pass the block edges at rows 1024 and
    // 2048.
    for (int top = 0; top < 3000; top += 40)
        for (int r = top; r < top + 40; ++r)
            QVERIFY2(shows(r), qPrintable(QString("row %1").arg(r)));
    // Jumps in both directions, among them the last row, the first row and two neighbours read in
    // falling order (9000, then 8999). None of them may be answered from rows left over from the
    // jump before.
    for (int r : {rows - 1, rows - 40, 9000, 8999, 0, 12345})
        QVERIFY2(shows(r), qPrintable(QString("row %1").arg(r)));
    // Up one row at a time across a block edge.
    for (int r = 5000; r > 3900; --r)
        QVERIFY2(shows(r), qPrintable(QString("row %1").arg(r)));


    // A new view at row 1030 reads the block holding it (rows 1024-2047)
    // and the one above it, the view lying near its top edge.
    LVXTM fresh(nullptr, df);
    QCOMPARE(fresh.data(fresh.index(1030, 0)).toLongLong(), 1030);
    // The reads ahead run in the background. They must be finished before the table is dropped, or
    // one still under way would fail and log an error that the check below does not allow.
    fresh.wait_for_blocks();
    {
        auto con = FrameStore::instance().connection();
        QVERIFY(con->execute("DROP TABLE " + df->table_sql()).success);
    }
    LogCapture log;
    // The furthest window needed here ends at 1469 + 75 = 1544, still inside the block of rows
    // 1024 to 2047, so the rows can be shown without the table.
    for (int r = 1030; r < 1470; ++r) {
        QCOMPARE(fresh.data(fresh.index(r, 0)).toLongLong(), qlonglong(r));
        QCOMPARE(fresh.data(fresh.index(r, 1)).toString(), QString("r%1").arg(r));
    }
    QVERIFY(log.records().filter(QRegularExpression("^error:")).isEmpty());
    // Row 15000 lies far outside the blocks that were read, so it needs the dropped table: the
    // cell is blank and a single read error is logged.
    QVERIFY(!fresh.data(fresh.index(15000, 0)).isValid());
    QCOMPARE(log.records().filter(QRegularExpression("^error: Could not read rows")).size(), 1);
}

// A jump reads the blocks holding the view (two across a block edge) in one
// query, not a query each, and reads no block ahead while the view lies far
// from the edges of its blocks: the frame's source is read once for it.
void TestGridItems::a_jump_reads_its_blocks_in_one_query()
{
    const int64_t rows = 20000;
    // Shared with the callback, which holds its own reference and may outlive this function's
    // variable. It is atomic because blocks can be read on background threads.
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto source = std::make_shared<duck::RowSource>(
        std::vector<duck::SourceColumn>{{duck::ColumnKind::Int64}}, rows,
        [reads](duck::SourceChunk& chunk, int64_t begin, int64_t n) {
            // A statement that scans the source asks for the chunk beginning at row 0 once, so
            // counting those chunks counts statements, however many chunks each one takes.
            if (begin == 0)
                ++*reads; // a statement starts reading the source
            // Each value is three times its row number, so row 1020 must show 3060 and a misplaced
            // chunk shows at once.
            auto* v = static_cast<int64_t*>(chunk.data(0));
            for (int64_t i = 0; i < n; ++i)
                v[i] = (begin + i) * 3;
        },
        true);
    const DataFramePtr df = DataFrame::over_source(source, {"v"}, rows);
    // Gives up the test's own reference, so the reads below work on what the frame itself keeps
    // alive.
    source.reset();
    LVXTM m(nullptr, df);
    // The constructor's first window has already read the source. Taking the count here leaves
    // that read out of the comparison.
    const int before = reads->load();
    // Rows 1015-1094 lie across the block edge at row 1024.
    QCOMPARE(m.data(m.index(1020, 0)).toLongLong(), 1020 * 3);
    // Waits before counting, so that a block read ahead in the background, which is not expected
    // here, would be seen as well.
    m.wait_for_blocks();
    QCOMPARE(reads->load() - before, 1);
    // The rows around show, the blocks beyond being read ahead as the view moves.
    for (int r : {800, 1000, 1600, 1790, 1020, 0, 19999, 4000, 3000})
        QCOMPARE(m.data(m.index(r, 0)).toLongLong(), qlonglong(r) * 3);
}

// The rows a screen shows after a jump, checked cell by cell against a
// plain SELECT of the same rows of the frame's table: at the start, across
// a block edge, across the engine's row-group edge (122,880 rows), and at
// the end of a 300,000-row frame; loaded, sorted, filtered and with a
// column deleted; read while the frame's copy for windows is being made and
// from it.
void TestGridItems::screens_show_the_rows_a_select_gives_data()
{
    QTest::addColumn<QString>("step");
    for (const char* s : {"loaded", "sorted", "filtered", "column deleted"})
        QTest::newRow(s) << QString(s);
}

void TestGridItems::screens_show_the_rows_a_select_gives()
{
    QFETCH(QString, step);
    // The frame mixes integers with missing values, floats and text. The price column repeats
    // every 1000 rows, so 300 rows share each price and the sorted case needs id as its second key
    // for a definite order.
    const DataFramePtr loaded = DataFrame::from_query(
        "SELECT range AS id, CASE WHEN range % 7 = 0 THEN NULL ELSE (range * 7919) % 1000 END AS qty, "
        "((range * 31) % 1000) / 4 AS price, 'r' || range AS name FROM range(300000)");
    DataFramePtr df = loaded;
    if (step == "sorted")
        df = StepExecutor::apply(loaded, Step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"price", "id"}},
                                                               {StepParam::ASCENDING_LIST, std::vector<bool>{false, true}}}))
                 .df;
    else if (step == "filtered")
        df = StepExecutor::apply(loaded, Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[price] > 10"}})).df;
    else if (step == "column deleted")
        df = StepExecutor::apply(loaded, Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{"qty"}}})).df;
    QVERIFY(df);
    const int64_t n = df->row_count();
    // The third position below starts at row 122860 and must cross row 122880. The filtered frame
    // has fewer rows than the loaded one, so this guards against a frame too short to reach that
    // edge.
    QVERIFY(n > 122880 + 200);
    QStringList cols;
    for (int c = 0; c < df->column_count(); ++c)
        cols << df->column_sql(c);
    // The order matters: the first pass runs before the copy has been waited for, and the second
    // waits for it and then checks that windows are read by position.
    for (const bool from_copy : {false, true}) {
        if (from_copy) {
            df->window(0, 80); // starts the copy windows read once it is made
            // The copy is made on the global thread pool, so an idle pool means it is finished;
            // without the wait the check on the next line would depend on timing.
            QThreadPool::globalInstance()->waitForDone();
            QVERIFY(df->windows_by_position());
        }
        // Screens of 40 rows: the first rows, 1010 to 1049 across the block edge at 1024, 122860
        // to 122899 across the row-group edge at 122880, and the last rows.
        for (const int64_t top : {int64_t(0), int64_t(1010), int64_t(122860), n - 40}) {
            // A new model for each position makes each one a jump from the first window, with no
            // blocks left over in the model from an earlier position.
            LVXTM m(nullptr, df);
            duck::QueryResult q;
            {
                auto con = FrameStore::instance().connection();
                // No ORDER BY is given: the rows are expected in the table's own order, which is
                // also the order the grid shows. The select list follows the frame's columns, so
                // result column c belongs to model column c.
                QVERIFY(con->execute(QString("SELECT %1 FROM %2 LIMIT 40 OFFSET %3")
                                         .arg(cols.join(", "), df->table_sql())
                                         .arg(top),
                                     &q)
                            .success);
            }
            QCOMPARE(q.row_count(), int64_t(40));
            for (int64_t r = 0; r < 40; ++r)
                for (int c = 0; c < df->column_count(); ++c) {
                    const QVariant shown = m.data(m.index(int(top + r), c));
                    const duck::Value v = q.value(c, r);
                    const QString where = QString("%1 row %2 column %3").arg(from_copy ? "copy" : "table").arg(top + r).arg(c);
                    // The null test comes first, since a null has no value to compare. Numbers are
                    // compared as integers, floats through the model's own number format, and the
                    // last branch expects text; std::get throws for another kind.
                    if (duck::is_null(v))
                        QVERIFY2(shown.toString().isEmpty(), qPrintable(where));
                    else if (const int64_t* i = std::get_if<int64_t>(&v))
                        QVERIFY2(shown.toLongLong() == *i, qPrintable(where));
                    else if (const double* d = std::get_if<double>(&v))
                        QVERIFY2(shown.toString() == m.lvx_number_format_util.format_float(*d), qPrintable(where));
                    else
                        QVERIFY2(shown.toString() == std::get<QString>(v), qPrintable(where));
                }
        }
    }
}

// --- cell values ---------------------------------------------------------------

void TestGridItems::cell_values_match_pandas_data()
{
    // The data row carries the fixture's position in value_fixtures, not the fixture itself, so no
    // further type has to be known to the meta-type system.
    QTest::addColumn<int>("fixture");
    for (int i = 0; i < value_fixtures().size(); ++i)
        QTest::newRow(qPrintable(value_fixtures()[i].first)) << i;
}

void TestGridItems::cell_values_match_pandas()
{
    if (!_pandas)
        QSKIP("pandas is not installed");
    QFETCH(int, fixture);
    const auto& f = value_fixtures()[fixture];
    const QJsonObject theirs = _oracle[f.first].toObject();
    // Guards against an answer without this fixture. With no cells on the pandas side the loops
    // below would have nothing to check.
    QVERIFY2(!theirs.isEmpty(), qPrintable(_oracle[f.first].toString()));

    const DataFramePtr df = build(f.second);
    QStringList their_types;
    for (const QJsonValue& t : theirs["dtypes"].toArray())
        their_types << t.toString();
    QCOMPARE(df->dtypes(), their_types); // the same frame on both sides

    LVXTM m(nullptr, df);
    // Pandas sends floats as their full repr, and both sides are rounded by the same formatter.
    // The test thus compares the values behind the text; the form of the text is fixed by the CSV
    // tests further down.
    const NumberFormatUtil fmt;
    const QJsonArray cells = theirs["cells"].toArray();
    QCOMPARE(m.rowCount(), cells.size());
    for (int r = 0; r < cells.size(); ++r) {
        const QJsonArray row = cells[r].toArray();
        for (int c = 0; c < row.size(); ++c) {
            const QString kind = row[c].toArray()[0].toString();
            const QString text = row[c].toArray()[1].toString();
            const QVariant v = m.data(m.index(r, c), Qt::DisplayRole);
            const QString where = QString("cell (%1, %2) %3 of a %4 array: ours %5 '%6', pandas %7 '%8'")
                                      .arg(r)
                                      .arg(c)
                                      .arg(df->dtype(c), theirs["element"].toString(), v.typeName(), v.toString(),
                                           kind, text);
            // Integers must reach the view as numbers, signed or unsigned, not as text.
            // GridCellDelegate is tested separately with integer, float and text cells.
            if (kind == "int") {
                const bool number =
                    v.userType() == QMetaType::LongLong || v.userType() == QMetaType::ULongLong;
                QVERIFY2(number && v.toString() == text, qPrintable(where));
            } else {
                // Everything else arrives as a finished string. A missing value is an empty string
                // too, not an invalid variant, which is what a failed read gives.
                QVERIFY2(v.userType() == QMetaType::QString, qPrintable(where));
                const QString expected = kind == "float" ? fmt.format_float(text.toDouble()) : text;
                QVERIFY2(v.toString() == expected, qPrintable(where));
            }
        }
    }
}

void TestGridItems::cells_show_their_columns_values_exactly_data()
{
    QTest::addColumn<QByteArray>("csv");
    QTest::addColumn<QStringList>("shown"); // row by row
    // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold. Rounded through a
    // double it would end in 992, so a detour through floats shows in the last digit.
    QTest::newRow("ids beside floats") << QByteArray("tweet_id,score\n1234567890123456789,1.5\n9007199254740993,2.5\n")
                                       << QStringList{"1234567890123456789", "1.5", "9007199254740993", "2.5"};
    QTest::newRow("ids beside text") << QByteArray("tweet_id,who\n1234567890123456789,a\n9007199254740993,b\n")
                                     << QStringList{"1234567890123456789", "a", "9007199254740993", "b"};
    // The unsigned values are 2^64 - 1 and 2^63. Both lie past the int64 range, so reading them as
    // signed would show negative numbers.
    QTest::newRow("uint64 beside int64") << QByteArray("u,i\n18446744073709551615,-1\n9223372036854775808,2\n")
                                         << QStringList{"18446744073709551615", "-1", "9223372036854775808", "2"};
    // The lowest int64 value, -2^63, has no positive counterpart, so code that negates it to
    // format the digits would overflow.
    QTest::newRow("ints beside ints") << QByteArray("a,b\n9007199254740993,1\n-9223372036854775808,2\n")
                                      << QStringList{"9007199254740993", "1", "-9223372036854775808", "2"};
    // Fixes the float format itself: values are rounded to a few digits (1.006012283 shows as
    // 1.006), tiny ones switch to exponent form, and negative zero keeps its sign.
    QTest::newRow("small and negative floats")
        << QByteArray("x,y\n0.000001,1.006012283\n-0.0000004,-1.192859796\n1e-10,-0.0\n")
        << QStringList{"1e-06", "1.006", "-4e-07", "-1.193", "1e-10", "-0"};
}

// Every cell shows its own column's value, whatever its neighbours: integers
// beyond 2^53 and past the int64 range beside floats or other integers are
// not rounded through a double, and small floats are never shown as 0.
void TestGridItems::cells_show_their_columns_values_exactly()
{
    QFETCH(QByteArray, csv);
    QFETCH(QStringList, shown);
    QTemporaryDir dir;
    QFile f(dir.filePath("values.csv"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(csv);
    // Closing writes out the buffered bytes. Reading the file before that could find it empty or
    // cut short.
    f.close();
    const ReadResult read = FileReader::read(f.fileName());
    QVERIFY2(read.df, qPrintable(read.op_result.msg));
    LVXTM m(nullptr, read.df);
    QStringList texts;
    // Row by row, left to right, the order in which the shown column of the test data lists the
    // texts.
    for (int r = 0; r < m.rowCount(); ++r)
        for (int c = 0; c < m.columnCount(); ++c)
            texts << m.data(m.index(r, c)).toString();
    QCOMPARE(texts, shown);
}

// A frame of many rows shows the same exact values read by the engine's
// query, from its copy in memory, and sorted (read through its positions).
void TestGridItems::large_frames_show_exact_values_from_the_engine_and_the_copy()
{
    const int rows = 300000;
    // Written in the very form the grid shows, so the same text serves as CSV input and as the
    // expected cell. The six values repeat down the file.
    const QList<QByteArray> scores{"-4e-07", "1e-10", "1.006", "-1.193", "0.5", "-3e-09"};
    QTemporaryDir dir;
    QFile f(dir.filePath("ids.csv"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    QByteArray text = "id,u,score\n";
    // Doubles of this size lie 256 apart while the ids lie 2 apart, so rounding through a double
    // would show the same number on many neighbouring rows.
    auto id = [](int64_t r) { return QByteArray::number(qlonglong(1234567890123456789LL + 2 * r)); };
    // Counts down from 2^64 - 1. Over 300000 rows the values stay above the int64 range, so the
    // column has to be read as uint64.
    auto u = [](int64_t r) { return QByteArray::number(qulonglong(18446744073709551615ULL - uint64_t(r))); };
    for (int r = 0; r < rows; ++r)
        text += id(r) + ',' + u(r) + ',' + scores[r % scores.size()] + '\n';
    f.write(text);
    f.close();
    const ReadResult read = FileReader::read(f.fileName());
    QVERIFY2(read.df, qPrintable(read.op_result.msg));
    const DataFramePtr df = read.df;
    // Confirms that the reader chose the wide integer types. Had a column been read as float or
    // text, the checks below would no longer test what they are meant to.
    QCOMPARE(df->dtypes(), (QStringList{"int64", "uint64", "float64"}));
    QCOMPARE(df->row_count(), int64_t(rows));
    // source_row maps a row of the shown frame to the row of the file it came from. The expected
    // texts are rebuilt from that row with the same formulas that wrote the file.
    auto check = [&](const DataFramePtr& frame, const std::function<int64_t(int64_t)>& source_row, const QString& how) {
        LVXTM m(nullptr, frame);
        // Row 123000 lies just past the engine's row-group edge at 122880; the other two positions
        // cover the first and the last 40 rows.
        for (const int64_t top : {int64_t(0), int64_t(123000), int64_t(rows - 40)})
            for (int64_t r = top; r < top + 40; ++r) {
                const int64_t s = source_row(r);
                const QStringList expected{id(s), u(s), scores[int(s % scores.size())]};
                const QStringList got{m.data(m.index(int(r), 0)).toString(), m.data(m.index(int(r), 1)).toString(),
                                      m.data(m.index(int(r), 2)).toString()};
                QVERIFY2(got == expected, qPrintable(QString("%1 row %2: %3").arg(how).arg(r).arg(got.join(' '))));
            }
    };
    check(df, [](int64_t r) { return r; }, "query");
    df->window(0, 80); // starts the copy the short windows read once it is made
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(df->windows_by_position());
    check(df, [](int64_t r) { return r; }, "copy");
    // Descending on id: row r shows source row rows - 1 - r.
    const DataFramePtr sorted =
        StepExecutor::apply(df, Step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"id"}},
                                                      {StepParam::ASCENDING_LIST, std::vector<bool>{false}}}))
            .df;
    QVERIFY(sorted);
    // Row 0 of the sorted frame is file row 299999, so its id is 1234567890123456789 + 2 * 299999
    // = 1234567890124056787, and its score is the sixth in the list, as 299999 % 6 is 5.
    check(sorted, [](int64_t r) { return rows - 1 - r; }, "sorted");
    sorted->window(0, 80);
    QThreadPool::globalInstance()->waitForDone();
    check(sorted, [](int64_t r) { return rows - 1 - r; }, "sorted copy");
}

void TestGridItems::missing_integer_shows_empty()
{
    // Integer columns keep missing values as missing (pandas would turn the
    // column into floats); the grid shows them as "".
    const DataFramePtr df = build({{"a", "int64", {1, NA, 3}}, {"s", "object", {"x", "y", NA}}});
    LVXTM m(nullptr, df);
    QCOMPARE(m.data(m.index(0, 0)).toLongLong(), 1LL);
    // A missing value is a valid variant holding an empty string.
    // failed_window_read_shows_blank_cells expects an invalid variant instead, so the two cases
    // can be told apart.
    QCOMPARE(m.data(m.index(1, 0)), QVariant(QString()));
    QCOMPARE(m.data(m.index(2, 1)), QVariant(QString()));
    // The same column without a text column beside it: what a missing integer shows as must not
    // depend on the neighbours.
    LVXTM ints(nullptr, build({{"a", "int64", {1, NA, 3}}}));
    QCOMPARE(ints.data(ints.index(1, 0)), QVariant(QString()));
    QCOMPARE(ints.data(ints.index(2, 0)).toString(), QString("3"));
}

// A text of megabytes shows its start in the cell; a text of the most a
// cell shows, and one whose cut would split a character, show whole
// characters.
void TestGridItems::long_texts_show_their_start()
{
    const int most = LVXTM::MAX_SHOWN_CHARS;
    // 3 << 20 is 3145728 characters. The ending differs from the rest, so the closing cell_text
    // comparison notices when the stored text has lost its tail.
    const QString huge = QString(3 << 20, QLatin1Char('a')) + QStringLiteral("end");
    const QString exact(most, QLatin1Char('b'));
    // A character beyond the basic plane (two UTF-16 units) across the cut.
    const QString pair = QString(most - 1, QLatin1Char('c')) + QString::fromUcs4(U"\U0001F600") + QStringLiteral("tail");
    // In the third text the two halves of the emoji lie at positions most - 1 and most, so a plain
    // cut after most units would leave half a character at the end.
    const DataFramePtr df = build({{"s", "object", {huge, exact, pair}}});
    LVXTM m(nullptr, df);
    const QString shown = m.data(m.index(0, 0)).toString();
    // The extra unit is the ellipsis, added after the characters that are kept.
    QCOMPARE(shown.size(), most + 1);
    QCOMPARE(shown, QString(most, QLatin1Char('a')) + QChar(0x2026));
    // A text of exactly the limit is shown whole, without an ellipsis; the cut applies from one
    // character more.
    QCOMPARE(m.data(m.index(1, 0)).toString(), exact);
    // The split character is dropped whole, so most - 1 characters are left before the ellipsis.
    QCOMPARE(m.data(m.index(2, 0)).toString(), QString(most - 1, QLatin1Char('c')) + QChar(0x2026));
    // The frame keeps the whole text.
    QCOMPARE(df->cell_text(0, 0), huge);
}

// pandas shows a column of whole days as "30 days" (its repr of such a
// Series: "30 days", "-1 days"), and any other duration column in full.
void TestGridItems::durations_of_whole_days_show_as_pandas_shows_them()
{
    // The two columns differ in the last value alone. The short form is chosen for the column, not
    // the cell: 1.5 seconds in one row puts the other rows of that column into the long form as
    // well, while a missing value does not stand in the way of the short one.
    const DataFramePtr df = build({{"days", "timedelta64[ns]", {30 * 86400, NA, -86400, 0}},
                                   {"mixed", "timedelta64[ns]", {30 * 86400, NA, -86400, 1.5}}});
    LVXTM m(nullptr, df);
    QStringList days, mixed;
    for (int r = 0; r < 4; ++r) {
        days << m.data(m.index(r, 0)).toString();
        mixed << m.data(m.index(r, 1)).toString();
    }
    QCOMPARE(days, (QStringList{"30 days", "", "-1 days", "0 days"}));
    QCOMPARE(mixed, (QStringList{"30 days 00:00:00", "", "-1 days +00:00:00", "0 days 00:00:01.500000"}));
}

void TestGridItems::alignment_data()
{
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<bool>("right");
    for (const char* t : {"int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float64"})
        QTest::newRow(t) << QString(t) << true;
    // float32 is aligned left although float64 is aligned right; the two float types differ here
    // and must not be merged into one rule.
    for (const char* t : {"float32", "bool", "object", "category", "datetime64[ns]", "timedelta64[ns]"})
        QTest::newRow(t) << QString(t) << false;
}

void TestGridItems::alignment()
{
    QFETCH(QString, dtype);
    QFETCH(bool, right);
    const DataFramePtr df = all_types_frame();
    const int col = df->column_index(dtype);
    QVERIFY(col >= 0);
    LVXTM m(nullptr, df);
    const QVariant a = m.data(m.index(0, col), Qt::TextAlignmentRole);
    QCOMPARE(a.toInt(), int(Qt::AlignVCenter | (right ? Qt::AlignRight : Qt::AlignLeft)));

    // A hidden column keeps its alignment; the view state maps the column.
    const WorksheetPtr ws = worksheet_of(df);
    // Frame column i goes to view column n - 1 - i. With the 15 columns of all_types_frame, column
    // 0 is shown at 14, so a model that ignored the view state would answer for another column.
    QList<int> reversed;
    QList<bool> hidden;
    for (int i = 0; i < df->column_count(); ++i) {
        reversed << df->column_count() - 1 - i;
        hidden << (i == col);
    }
    ws->set_col_view_stat_list(view_state(df->columns(), reversed, hidden));
    LVXTM mapped(ws);
    const int view_col = df->column_count() - 1 - col;
    // Hiding a column blanks its text but not its alignment, so the two roles have to treat the
    // hidden flag differently.
    QCOMPARE(mapped.data(mapped.index(0, view_col), Qt::DisplayRole), QVariant(QString()));
    QCOMPARE(mapped.data(mapped.index(0, view_col), Qt::TextAlignmentRole), a);
}

void TestGridItems::alignment_without_rows()
{
    LVXTM m(nullptr, DataFrame::from_query("SELECT range AS a, range * 0.5 AS b FROM range(0)"));
    // index(0, 0) is invalid for a table without rows, so the index is built by hand to reach the
    // model's own handling of a cell that is not there.
    QVERIFY(!m.data(make_index(m, 0, 0), Qt::TextAlignmentRole).isValid());
    QVERIFY(!m.data(make_index(m, 0, 1), Qt::TextAlignmentRole).isValid());
}

void TestGridItems::column_view_state()
{
    const DataFramePtr df =
        DataFrame::from_query("SELECT 'a' || range AS A, 'b' || range AS B, 'c' || range AS C FROM range(300)");
    const WorksheetPtr ws = worksheet_of(df);
    // Entry i belongs to frame column i: A goes to view column 1, B to 2 and C to 0, so the view
    // shows C, A, B.
    ws->set_col_view_stat_list(view_state(df->columns(), {1, 2, 0}));
    LVXTM m(ws);
    // Rows 250 and 7 lie outside the window left by the request before them. The column mapping
    // has to hold for windows read later as well as for the first one.
    for (int r : {0, 99, 250, 7}) {
        QCOMPARE(m.data(m.index(r, 0)).toString(), QString("c%1").arg(r));
        QCOMPARE(m.data(m.index(r, 1)).toString(), QString("a%1").arg(r));
        QCOMPARE(m.data(m.index(r, 2)).toString(), QString("b%1").arg(r));
    }
    QCOMPARE(m.headerData(0, Qt::Horizontal).toString(), QString("C"));
    QCOMPARE(m.headerData(2, Qt::Horizontal).toString(), QString("B"));

    // The view state is read at every request: hiding B in place blanks view
    // column 2 at once, cells and header alike.
    ws->col_view_stat_list()[1]->is_hidden = true;
    // Entry 1 is B, shown at view column 2. The model gets no signal or call about the change, so
    // it has to look at the entries again when asked.
    for (int r : {0, 150, 299}) {
        QCOMPARE(m.data(m.index(r, 2)), QVariant(QString()));
        QCOMPARE(m.data(m.index(r, 0)).toString(), QString("c%1").arg(r));
    }
    QCOMPARE(m.headerData(2, Qt::Horizontal), QVariant(QString()));

    // A move in place (entries trading their view columns) shows at once:
    // A and C trade places, B stays hidden.
    ws->col_view_stat_list()[0]->view_index = 0;
    // Between the two assignments A and C both claim view column 0. Nothing is read from the model
    // until both are set, so this brief overlap is not tested.
    ws->col_view_stat_list()[2]->view_index = 1;
    QCOMPARE(m.headerData(0, Qt::Horizontal).toString(), QString("A"));
    QCOMPARE(m.headerData(1, Qt::Horizontal).toString(), QString("C"));
    QCOMPARE(m.data(m.index(42, 0)).toString(), QString("a42"));
    QCOMPARE(m.data(m.index(42, 1)).toString(), QString("c42"));
    QCOMPARE(m.data(m.index(42, 2)), QVariant(QString()));
    ws->col_view_stat_list()[1]->is_hidden = false;
    QCOMPARE(m.headerData(2, Qt::Horizontal).toString(), QString("B"));

    // A new list of the same places, B hidden again, is read afresh.
    ws->set_col_view_stat_list(view_state(df->columns(), {0, 2, 1}, {false, true, false}));
    // The new list puts C at view column 1 and the hidden B at 2. The positions equal those set in
    // place before, so the hidden flag is what shows that the new list was read.
    QCOMPARE(m.headerData(1, Qt::Horizontal).toString(), QString("C"));
    QCOMPARE(m.headerData(2, Qt::Horizontal), QVariant(QString()));

    // A view column no entry is shown at shows the frame column of that number.
    ws->set_col_view_stat_list(view_state(df->columns(), {1, 0}));
    // The list has entries for A and B alone. View column 2 has none, so the model uses the number
    // as a frame column, which is C.
    QCOMPARE(m.data(m.index(5, 2)).toString(), QString("c5"));
    QCOMPARE(m.data(m.index(5, 0)).toString(), QString("b5"));
    QCOMPARE(m.headerData(2, Qt::Horizontal).toString(), QString("C"));
}

// --- counts and headers ----------------------------------------------------------

void TestGridItems::counts_and_delete()
{
    const DataFramePtr df =
        DataFrame::from_query("SELECT range AS a, range AS b, range AS c, range AS d, range AS e FROM range(12)");
    const WorksheetPtr ws = worksheet_of(df);
    ws->set_col_view_stat_list(view_state(df->columns(), {0, 1, 2, 3, 4}, {false, true, false, true, false}));
    LVXTM m(ws);
    QCOMPARE(m.rowCount(), 12);
    QCOMPARE(m.columnCount(), 5); // hidden columns count
    QCOMPARE(m.rowCount(m.index(0, 0)), 0); // a table's cells have no children
    QCOMPARE(m.headerData(1, Qt::Horizontal), QVariant(QString()));
    // A hidden column has no type icon either; its header text is empty but valid, while its icon
    // is an invalid variant.
    QVERIFY(!m.headerData(1, Qt::Horizontal, Qt::DecorationRole).isValid());
    QCOMPARE(m.headerData(2, Qt::Horizontal).toString(), QString("c"));
    QCOMPARE(m.get_column_index("c"), 2);

    // After delete_ the model can still be asked, since a view may go on doing so: counts are 0, a
    // column lookup gives -1, and cells and headers give invalid variants.
    m.delete_();
    QVERIFY(!m.ws);
    QCOMPARE(m.rowCount(), 0);
    QCOMPARE(m.columnCount(), 0);
    QCOMPARE(m.get_column_index("c"), -1);
    QVERIFY(!m.data(make_index(m, 0, 0)).isValid());
    // Section 10 was outside the five columns before the deletion too. A live model answers such a
    // section with empty text, a deleted one with an invalid variant.
    for (Qt::Orientation o : {Qt::Horizontal, Qt::Vertical})
        for (int role : {int(Qt::DisplayRole), int(Qt::DecorationRole), int(Qt::TextAlignmentRole)})
            for (int section : {0, 3, 10})
                QVERIFY(!m.headerData(section, o, role).isValid());
}

void TestGridItems::headers_of_degenerate_frames()
{
    // Columns but no rows (a header-only file, a filter that keeps nothing):
    // the headers show the names, sort markers, hidden columns and type
    // icons as they would with rows.
    const DataFramePtr empty = DataFrame::from_query("SELECT range AS a, 'x' AS b, 0.5::DOUBLE AS c FROM range(0)");
    const WorksheetPtr ws = worksheet_of(empty);
    ws->set_col_view_stat_list(view_state(empty->columns(), {0, 1, 2}, {false, true, false}));
    ws->set_step_list({sort_step({"c"}, std::vector<bool>{false})});
    LVXTM no_rows(ws);
    QCOMPARE(no_rows.columnCount(), 3);
    QCOMPARE(no_rows.rowCount(), 0);
    QCOMPARE(no_rows.headerData(0, Qt::Horizontal), QVariant(QString("a")));
    QCOMPARE(no_rows.headerData(1, Qt::Horizontal), QVariant(QString())); // hidden
    QCOMPARE(no_rows.headerData(2, Qt::Horizontal), QVariant(UP + "c"));
    // QIcon has no comparison operator. Copies of an icon share its cache key, so equal keys mean
    // that the model handed out the icon kept in the store.
    QCOMPARE(no_rows.headerData(0, Qt::Horizontal, Qt::DecorationRole).value<QIcon>().cacheKey(),
             icons_glbl.int_icon().cacheKey());
    QCOMPARE(no_rows.headerData(2, Qt::Horizontal, Qt::DecorationRole).value<QIcon>().cacheKey(),
             icons_glbl.float_icon().cacheKey());
    QCOMPARE(no_rows.headerData(0, Qt::Horizontal, Qt::TextAlignmentRole), QVariant(int(Qt::AlignLeft)));
    // There is no row 0, so the row header gives empty text, not "0".
    QCOMPARE(no_rows.headerData(0, Qt::Vertical), QVariant(QString()));
    QCOMPARE(no_rows.get_column_index("c"), 2);

    // The same in a real grid: the header holds its sections and paints the
    // names (a header without text is narrower than one with it).
    QTableView view;
    view.resize(600, 300);
    view.setModel(&no_rows);
    // The view is declared after the model and so is destroyed before it; the model must outlive a
    // view that shows it.
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QHeaderView* header = view.horizontalHeader();
    QCOMPARE(header->count(), 3);
    QCOMPARE(view.model()->headerData(0, Qt::Horizontal).toString(), QString("a"));
    // Section 1 is hidden and has neither text nor icon, while section 2 has the marker, the name
    // and an icon. The wider hint shows that the header asked the model for them although there
    // are no rows.
    QVERIFY(header->sectionSizeHint(2) > header->sectionSizeHint(1));

    // Rows but no columns: display requests give the empty text.
    const DataFramePtr rows_only = DataFrame::from_query("SELECT range AS a FROM range(4)")->select_columns(
        std::vector<int>{});
    // Selecting no columns keeps the four rows, so this frame has rows but nothing to show in
    // them.
    LVXTM no_cols(nullptr, rows_only);
    QCOMPARE(no_cols.rowCount(), 4);
    QCOMPARE(no_cols.columnCount(), 0);
    // Row 1 exists, yet its header is empty: without columns the row numbers are left out as well.
    QCOMPARE(no_cols.headerData(1, Qt::Vertical), QVariant(QString()));
    QCOMPARE(no_cols.headerData(0, Qt::Horizontal), QVariant(QString()));
}

void TestGridItems::header_names_rows_and_alignment()
{
    LVXTM m(nullptr, DataFrame::from_query("SELECT range AS \"first col\", 'x' AS b FROM range(20)"));
    QCOMPARE(m.headerData(0, Qt::Horizontal), QVariant(QString("first col")));
    QCOMPARE(m.headerData(1, Qt::Horizontal), QVariant(QString("b")));
    // A section past the end gives a valid empty string, the same answer a hidden column gets.
    QCOMPARE(m.headerData(2, Qt::Horizontal), QVariant(QString())); // beyond the columns
    QCOMPARE(m.headerData(0, Qt::Vertical), QVariant(QString("0")));
    QCOMPARE(m.headerData(19, Qt::Vertical), QVariant(QString("19")));
    QCOMPARE(m.headerData(20, Qt::Vertical), QVariant(QString())); // beyond the rows
    QCOMPARE(m.headerData(0, Qt::Horizontal, Qt::TextAlignmentRole), QVariant(int(Qt::AlignLeft)));
    QVERIFY(!m.headerData(0, Qt::Vertical, Qt::TextAlignmentRole).isValid());
    QVERIFY(!m.headerData(0, Qt::Vertical, Qt::DecorationRole).isValid());
    // Roles the header does not answer return an invalid variant, which lets the view fall back to
    // its own font and size.
    for (int role : {int(Qt::ToolTipRole), int(Qt::FontRole), int(Qt::SizeHintRole), int(Qt::EditRole)})
        QVERIFY(!m.headerData(0, Qt::Horizontal, role).isValid());
}

void TestGridItems::sort_markers_data()
{
    QTest::addColumn<StepList>("steps");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("header");

    using B = std::vector<bool>;
    const QStringList ab{"a", "b"};
    const StepPtr filter = std::make_shared<Step>(StepType::RUN_FILTER,
                                                  StepParams{{StepParam::FILTER_EXPRESSION, QString("a > 1")}});

    // The number of arrows is the column's place in the sort list: b is the second key and gets
    // two. The direction comes from the same place in the ascending list.
    QTest::newRow("second, ascending") << StepList{sort_step(ab, B{true, true})} << "b" << DOWN + DOWN + "b";
    QTest::newRow("second, descending") << StepList{sort_step(ab, B{true, false})} << "b" << UP + UP + "b";
    QTest::newRow("first, descending") << StepList{sort_step(ab, B{false, true})} << "a" << UP + "a";
    QTest::newRow("third, descending") << StepList{sort_step({"a", "d", "c"}, B{true, true, false})} << "c"
                                       << UP + UP + UP + "c";
    QTest::newRow("not sorted on") << StepList{sort_step(ab, B{true, true})} << "c" << "c";
    // Without an ascending list, or with an empty one, the keys count as ascending.
    QTest::newRow("no ascending list") << StepList{sort_step(ab, std::nullopt)} << "b" << DOWN + DOWN + "b";
    QTest::newRow("empty ascending list") << StepList{sort_step(ab, B{})} << "b" << DOWN + DOWN + "b";
    // A list whose length differs from the number of keys is ignored as a whole. The false given
    // for a is not used, and a shows as ascending.
    QTest::newRow("shorter ascending list") << StepList{sort_step(ab, B{false})} << "a" << DOWN + "a";
    QTest::newRow("longer ascending list") << StepList{sort_step(ab, B{false, false, false})} << "b"
                                           << DOWN + DOWN + "b";
    // The second SORT step names b, but the markers come from the first one, which sorts on a, so
    // b has a bare name.
    QTest::newRow("only the first SORT step counts")
        << StepList{sort_step({"a"}, B{true}), sort_step({"b"}, B{false})} << "b" << "b";
    // Steps of other kinds are passed over in the search for the first SORT step; the later
    // ascending sort on b changes nothing.
    QTest::newRow("first SORT step after other steps")
        << StepList{filter, sort_step({"b"}, B{false}), sort_step({"b"}, B{true})} << "b" << UP + "b";
    // The first place of a repeated name counts: b shows one arrow for place 1, descending, not
    // three for place 3, ascending.
    QTest::newRow("name twice in the sort list") << StepList{sort_step({"b", "a", "b"}, B{false, true, true})}
                                                 << "b" << UP + "b";
    QTest::newRow("numeric label") << StepList{sort_step({"3"}, B{false})} << "3" << UP + "3";
    QTest::newRow("no steps") << StepList{} << "a" << "a";
    QTest::newRow("no SORT step") << StepList{filter} << "a" << "a";
}

void TestGridItems::sort_markers()
{
    QFETCH(StepList, steps);
    QFETCH(QString, column);
    QFETCH(QString, header);
    const DataFramePtr df = DataFrame::from_query("SELECT 1 AS a, 2 AS b, 3 AS c, 4 AS \"3\", 5 AS d");
    const WorksheetPtr ws = worksheet_of(df);
    // The steps are set but not run, so the markers are worked out from the step list alone and
    // not from the order of the rows.
    ws->set_step_list(steps);
    LVXTM m(ws);
    QCOMPARE(m.headerData(df->column_index(column), Qt::Horizontal).toString(), header);
    // Without a worksheet there are no markers.
    LVXTM plain(nullptr, df);
    QCOMPARE(plain.headerData(df->column_index(column), Qt::Horizontal).toString(), column);
}

void TestGridItems::type_icons_data()
{
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<QString>("icon");
    QTest::newRow("object") << "object" << "txt";
    for (const char* t : {"int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"})
        QTest::newRow(t) << QString(t) << "int";
    QTest::newRow("float32") << "float32" << "float";
    QTest::newRow("float64") << "float64" << "float";
    QTest::newRow("datetime64[ns]") << "datetime64[ns]" << "date";
    QTest::newRow("bool") << "bool" << "bool";
    // An empty icon name means that no icon is expected: category and timedelta columns get an
    // invalid variant.
    QTest::newRow("category") << "category" << "";
    QTest::newRow("timedelta64[ns]") << "timedelta64[ns]" << "";
}

void TestGridItems::type_icons()
{
    QFETCH(QString, dtype);
    QFETCH(QString, icon);
    const DataFramePtr df = all_types_frame();
    LVXTM m(nullptr, df);
    const QVariant v = m.headerData(df->column_index(dtype), Qt::Horizontal, Qt::DecorationRole);
    if (icon.isEmpty()) {
        QVERIFY(!v.isValid());
        return;
    }
    // Built inside the test, after initTestCase has set the theme, so the keys belong to the icons
    // in use now.
    const QMap<QString, QIcon> icons{{"txt", icons_glbl.txt_icon()},
                                     {"int", icons_glbl.int_icon()},
                                     {"float", icons_glbl.float_icon()},
                                     {"date", icons_glbl.date_icon()},
                                     {"bool", icons_glbl.bool_icon()}};
    QCOMPARE(v.userType(), qMetaTypeId<QIcon>());
    QCOMPARE(qvariant_cast<QIcon>(v).cacheKey(), icons[icon].cacheKey());
}

void TestGridItems::icons_follow_hidden_flag_option_and_theme()
{
    const DataFramePtr df = DataFrame::from_query("SELECT range AS n, 'x' AS s FROM range(3)");
    const WorksheetPtr ws = worksheet_of(df);
    // The integer column n is shown at view column 1, and the text column s is hidden at view
    // column 0. An icon chosen by view position would land on the wrong one.
    ws->set_col_view_stat_list(view_state(df->columns(), {1, 0}, {false, true}));
    LVXTM m(ws);
    // View column 0 shows the hidden text column, view column 1 the integers.
    QVERIFY(!m.headerData(0, Qt::Horizontal, Qt::DecorationRole).isValid());
    QCOMPARE(qvariant_cast<QIcon>(m.headerData(1, Qt::Horizontal, Qt::DecorationRole)).cacheKey(),
             icons_glbl.int_icon().cacheKey());

    // The third argument turns the type icons off for the whole model, even for columns that have
    // one.
    LVXTM preview(nullptr, df, false);
    QVERIFY(!preview.headerData(0, Qt::Horizontal, Qt::DecorationRole).isValid());
    QVERIFY(!preview.headerData(1, Qt::Horizontal, Qt::DecorationRole).isValid());

    // A theme switch replaces the icons; the header shows the new one at once.
    const qint64 light = icons_glbl.int_icon().cacheKey();
    // The flag is set first and the icons are reset after it, the same order initTestCase uses.
    icons_glbl.is_dark_mode = true;
    icons_glbl.reset_icons();
    const qint64 dark = qvariant_cast<QIcon>(m.headerData(1, Qt::Horizontal, Qt::DecorationRole)).cacheKey();
    const qint64 provider_dark = icons_glbl.int_icon().cacheKey();
    // The light theme comes back before the checks. A failing QVERIFY returns from the function at
    // once and would otherwise leave the dark icons to the tests that follow.
    icons_glbl.is_dark_mode = false;
    icons_glbl.reset_icons();
    QVERIFY(dark != light);
    QCOMPARE(dark, provider_dark);
}

void TestGridItems::get_column_index()
{
    LVXTM m(nullptr, DataFrame::from_query("SELECT range AS a, range AS b FROM range(2)"));
    QCOMPARE(m.get_column_index("b"), 1);
    QCOMPARE(m.get_column_index("a"), 0);
    QCOMPARE(m.get_column_index("c"), -1);
    // Names are matched with their case, so "B" does not find b.
    QCOMPARE(m.get_column_index("B"), -1);
    LVXTM empty(nullptr, DataFrame::from_query("SELECT range AS a, range AS b FROM range(0)"));
    // The lookup needs the columns alone and works for a frame without rows.
    QCOMPARE(empty.get_column_index("b"), 1);
    m.delete_();
    QCOMPARE(m.get_column_index("a"), -1);
}

// --- in a real view ------------------------------------------------------------------

void TestGridItems::model_tester_in_table_view()
{
    const int rows = 5000;
    const DataFramePtr df = DataFrame::from_query(
        QString("SELECT range AS id, (range % 97)::INTEGER AS small, range * 0.25 AS x, 'r' || range AS s, "
                "TIMESTAMP '2024-01-01' + to_seconds(range) AS t, range % 3 = 0 AS flag, "
                "CASE WHEN range % 5 = 0 THEN NULL ELSE range END AS gaps FROM range(%1)")
            .arg(rows));
    const WorksheetPtr ws = worksheet_of(df);
    // Columns reversed, the text column hidden, sorted on x descending then id.
    QList<int> reversed;
    // Seven columns turned round: gaps, frame column 6, is shown at view column 0 and id, frame
    // column 0, at view column 6. The expressions of the form column_count() - 1 - k below find
    // frame column k in the view.
    QList<bool> hidden;
    for (int i = 0; i < df->column_count(); ++i) {
        reversed << df->column_count() - 1 - i;
        hidden << (df->column_name(i) == "s");
    }
    ws->set_col_view_stat_list(view_state(df->columns(), reversed, hidden));
    // The step list only feeds the header markers here. The frame keeps the order of range(), so
    // row r still has id r and the cell checks can compute their values from the row number.
    ws->set_step_list({sort_step({"x", "id"}, std::vector<bool>{false, true})});

    LVXTM model(ws);
    // The tester follows the model's signals and checks that counts, indexes and roles agree with
    // one another. In this mode a mismatch is reported as a failure of the running test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QTableView view;
    view.resize(900, 700);
    view.setModel(&model);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    const int id_col = df->column_count() - 1; // id is frame column 0
    // id is the second sort key, ascending, hence two down arrows. x is the first key, descending,
    // and gets one up arrow.
    QCOMPARE(model.headerData(id_col, Qt::Horizontal).toString(), DOWN + DOWN + "id");
    QCOMPARE(model.headerData(df->column_count() - 1 - 2, Qt::Horizontal).toString(), UP + "x");

    // The positions cover long jumps both ways, one step back (2400 to 2399), both ends of the
    // frame and a return to the top.
    for (int top : {0, 2500, 2400, 2399, 4990, 1200, 37, 4999, 0}) {
        view.scrollTo(model.index(top, 0), QAbstractItemView::PositionAtTop);
        const QImage shot = view.viewport()->grab().toImage(); // paints every visible cell
        QVERIFY(!shot.isNull());
        const int first = view.rowAt(0);
        const int bottom = view.rowAt(view.viewport()->height() - 1);
        // rowAt gives -1 when the point lies below the last row; the last visible row is then the
        // last row of the frame.
        const int last = bottom < 0 ? rows - 1 : bottom;
        // Near the end the view cannot scroll far enough to bring the wanted row to the top, so
        // for 4990 and 4999 the first visible row may lie above it and just the looser check
        // applies.
        if (top <= rows - 100)
            QCOMPARE(first, top);
        QVERIFY(first >= 0 && first <= top);
        for (int r = first; r <= last; ++r) {
            QCOMPARE(model.data(model.index(r, id_col)).toLongLong(), qlonglong(r));
            // Frame column 3 is the hidden text column, which must stay blank while its neighbours
            // are filled.
            QCOMPARE(model.data(view.model()->index(r, df->column_count() - 1 - 3)), QVariant(QString()));
        }
        QCOMPARE(model.data(model.index(first, df->column_count() - 1 - 2)).toString(),
                 model.lvx_number_format_util.format_float(first * 0.25));
        // The timestamps rise by one second per row, and the engine counts them in microseconds,
        // hence the factor 1000000.
        QCOMPARE(model.data(model.index(first, df->column_count() - 1 - 4)).toString(),
                 timestamp_text(timestamp_micros(2024, 1, 1) + int64_t(first) * 1000000));
    }
    view.scrollToBottom();
    view.viewport()->grab();
    const int bottom = view.rowAt(view.viewport()->height() - 1);
    QVERIFY(bottom == -1 || bottom == rows - 1);
    // The window that served the last rows ends at the frame's end and not past it.
    QCOMPARE(cache_end(model), int64_t(rows));
    // View column 0 is gaps, which is null where the row number divides by 5: row 4995 is blank
    // and row 4996 shows its number.
    QCOMPARE(model.data(model.index(rows - 5, 0)), QVariant(QString())); // gaps: missing
    QCOMPARE(model.data(model.index(rows - 4, 0)).toLongLong(), qlonglong(rows - 4));
}

void TestGridItems::cut_numbers_show_as_hashes_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("hashes");
    // Widths are in pixels. The same 13-digit id has room at 300 and not at 60, so the first two
    // rows differ in the width alone.
    QTest::newRow("number fits") << 300 << 0 << false;
    QTest::newRow("number cut") << 60 << 0 << true;
    QTest::newRow("float cut") << 40 << 1 << true;
    QTest::newRow("text cut keeps its text") << 40 << 2 << false;
}

// A number too wide for its column shows as hashes only, never as a
// shorter number; text and numbers that fit show as they are.
void TestGridItems::cut_numbers_show_as_hashes()
{
    QFETCH(int, width);
    QFETCH(int, column);
    QFETCH(bool, hashes);
    // The cells are an integer, a float and a text, each longer than its narrow column can show.
    const DataFramePtr df = DataFrame::from_rows({"id", "price", "name"}, {"int64", "float64", "object"},
                                                 {{int64_t(1609545601234), 12345.678, QString("Adams Montgomery")}});
    LVXTM model(nullptr, df);
    QTableView view;
    view.setModel(&model);
    // setItemDelegate does not take ownership, so the view is given as the parent and deletes the
    // delegate.
    auto* delegate = new GridCellDelegate(&view);
    view.setItemDelegate(delegate);
    // The width is set after the model, because the header has no sections to size before a model
    // gives it columns.
    view.setColumnWidth(column, width);
    view.resize(800, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QModelIndex index = model.index(0, column);
    // The option is filled in by hand the way a view does before painting. Its rect is the cell's
    // real rectangle, and that is the width the text has to fit.
    QStyleOptionViewItem option;
    option.initFrom(view.viewport());
    option.rect = view.visualRect(index);
    option.widget = &view;
    const QString text = delegate->displayText(model.data(index), view.locale());
    const QString shown = delegate->shown_text(option, index);
    if (hashes) {
        // The test for empty text is needed: in an empty string the number of hashes equals the
        // size as well, and a blank cell would pass.
        QVERIFY2(!shown.isEmpty() && shown.count(QLatin1Char('#')) == shown.size(), qPrintable(shown));
        // The hashes must fit the cell themselves, or they would be cut in turn.
        QVERIFY(view.fontMetrics().horizontalAdvance(shown) <= option.rect.width());
    } else {
        QCOMPARE(shown, text);
    }
}

// Creates the application object the views need and runs the slots. The test class is declared in
// a .cpp file, so the output of moc for it has to be included below.
QTEST_MAIN(TestGridItems)
#include "test_grid_items.moc"
