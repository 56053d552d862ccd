/*
 * Exercises the frame layer end to end through the Qt Test runner: cell texts, column names,
 * windows, table sharing, step chains, describe, pivot tables and SQL queries over frames. Frames
 * read tables in one process-wide store, so many tests compare table names, table counts or engine
 * settings before and after an action, and a handle still alive or a pool task still running
 * changes what they see. Expected values are either written out by hand or asked of pandas at run
 * time, and the pandas comparisons are skipped where it is not installed. Chains of steps are
 * checked by running them twice, once as they come and once with each result stored whole.
 */
#include "FrameCells.h"
#include "FrameTestSupport.h"
#include "PandasOracle.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/EnumText.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>
#include <future>
#include <limits>
#include <memory>
#include <random>

using namespace lumivorexcore;

// Lets Qt Test carry a PivotAgg in a data table column, as addColumn and QFETCH need. The macro
// specializes a Qt template, so it stands outside any namespace and names the type in full.
Q_DECLARE_METATYPE(lumivorexcore::PivotAgg)

using namespace frame_test;

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills a
// table first, and the slot of the same name without the ending then runs once for each row of it.
// The members below live as long as the whole run, so what one test puts there is seen by the next
// ones.
class TestCoreFrame : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void float_repr_data();
    void float_repr();
    void time_texts_data();
    void time_texts();
    void dedup_names_data();
    void dedup_names();
    void shape_names_and_values();
    void frames_beyond_memory_spill_to_the_temporary_folder();
    void one_thread_scopes_overlap();
    void text_cells_kept_exactly();
    void table_dropped_with_last_handle();
    void columns_no_frame_reads_are_dropped();
    void formula_steps_after_row_steps_data();
    void formula_steps_after_row_steps();
    void long_formula_chain_compacts_and_undoes();
    void derived_frames_share_or_copy();
    void cells_set_in_place_only_when_unshared_data();
    void cells_set_in_place_only_when_unshared();
    void cells_set_under_computed_columns_data();
    void cells_set_under_computed_columns();
    void sampling_data();
    void sampling();
    void describe_matches_pandas_data();
    void describe_matches_pandas();
    void describe_of_narrow_types_matches_pandas();
    void pivot_matches_pandas_data();
    void pivot_matches_pandas();
    void pivot_errors();
    void pivot_names_a_zero_by_its_first_value();
    void pivot_names_zeros_by_the_first_of_their_column_data();
    void pivot_names_zeros_by_the_first_of_their_column();
    void drop_all_missing();
    void query_over_two_frames();
    void concurrent_readers_and_writers();

private:
    // Set once in initTestCase. Each test that asks pandas checks it first and skips, so a machine
    // without Python still runs the rest.
    bool _pandas = false;
    // Shared by the tests that write files, which therefore use different file names. The folder
    // and its contents go when the test object is destroyed.
    QTemporaryDir _dir;
    // Filled by the first call of pivot_matches_pandas_data and kept, since starting Python once
    // per row would be slow. An empty object means not filled yet.
    QJsonObject _pivot_oracle;  // case name -> pandas' pivot table
};

void TestCoreFrame::initTestCase()
{
    // initTestCase runs before the other slots, so the flag is settled before a data function or a
    // test reads it.
    _pandas = oracle::available();
    QVERIFY(_dir.isValid());
}

void TestCoreFrame::float_repr_data()
{
    // The rows sit on both sides of the two points where Python's repr changes notation: an
    // exponent of 16 or more, or below -4, is written with an "e". So 1e15 and 0.0001 stay
    // positional while 1e16 and 1e-05 do not. The digits are the shortest that read back as the
    // same double, which is why 123456789012345678.0 ends in 568e+17.
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("whole") << 3.0 << "3.0";
    QTest::newRow("tenth") << 0.1 << "0.1";
    QTest::newRow("1e16 exponent") << 1e16 << "1e+16";
    QTest::newRow("1e15 positional") << 1e15 << "1000000000000000.0";
    QTest::newRow("1e-05 exponent") << 1e-05 << "1e-05";
    QTest::newRow("0.0001 positional") << 0.0001 << "0.0001";
    QTest::newRow("long mantissa") << 123456789012345678.0 << "1.2345678901234568e+17";
    QTest::newRow("negative small") << -1.5e-7 << "-1.5e-07";
    QTest::newRow("negative zero") << -0.0 << "-0.0";
    QTest::newRow("third") << 1.0 / 3 << "0.3333333333333333";
    QTest::newRow("big exponent") << 1.7976931348623157e308 << "1.7976931348623157e+308";
    QTest::newRow("inf") << std::numeric_limits<double>::infinity() << "inf";
    QTest::newRow("nan") << std::nan("") << "nan";
}

void TestCoreFrame::float_repr()
{
    QFETCH(double, value);
    QFETCH(QString, expected);
    QCOMPARE(python_float_repr(value), expected);
    // The two functions part ways only on NaN: the repr is "nan", while a cell treats NaN as
    // missing and shows nothing. Infinity is a value to both and shows as "inf".
    if (!std::isnan(value))
        QCOMPARE(cell_text(value, "float64"), expected);
    else
        QCOMPARE(cell_text(value, "float64"), QString()); // missing shows empty
}

void TestCoreFrame::time_texts_data()
{
    // The same count of microseconds is read in two ways, as an instant since 1970 and as a
    // duration.
    QTest::addColumn<qint64>("micros");
    QTest::addColumn<QString>("timestamp");
    QTest::addColumn<QString>("timedelta");
    QTest::newRow("epoch") << qint64(0) << "1970-01-01 00:00:00" << "0 days 00:00:00";
    QTest::newRow("fraction") << qint64(1500000) << "1970-01-01 00:00:01.500000" << "0 days 00:00:01.500000";
    // A negative duration is written as a whole number of days rounded down plus a positive time
    // of day, as pandas does: minus one second is -1 days +23:59:59. Dividing toward zero would
    // give 0 days here, and the sign would be lost.
    QTest::newRow("before epoch") << qint64(-1000000) << "1969-12-31 23:59:59" << "-1 days +23:59:59";
    QTest::newRow("leap day") << qint64(timestamp_micros(2024, 2, 29, 13, 45, 1, 5))
                              << "2024-02-29 13:45:01.000005" << "19782 days 13:45:01.000005";
    // An exact negative number of days still takes the "+00:00:00" part, so the plus sign depends
    // on the sign of the days and not on there being a remainder.
    QTest::newRow("1900") << qint64(timestamp_micros(1900, 3, 1)) << "1900-03-01 00:00:00" << "-25508 days +00:00:00";
}

void TestCoreFrame::time_texts()
{
    QFETCH(qint64, micros);
    QFETCH(QString, timestamp);
    QFETCH(QString, timedelta);
    QCOMPARE(timestamp_text(micros), timestamp);
    QCOMPARE(timedelta_text(micros), timedelta);
}

void TestCoreFrame::dedup_names_data()
{
    // There is no column of expected names: pandas supplies them when the test runs, so the rows
    // need only be headers where the renaming rules could collide, such as a repeat whose natural
    // new name is already taken.
    QTest::addColumn<QStringList>("header");
    QTest::newRow("repeats") << QStringList{"a", "a", "a"};
    QTest::newRow("repeat with existing suffix") << QStringList{"a", "a", "a.1", "a"};
    QTest::newRow("empty names") << QStringList{"", "a", "", "b"};
    QTest::newRow("empty and Unnamed clash") << QStringList{"Unnamed: 2", "x", ""};
    QTest::newRow("odd texts") << QStringList{" ", "x y", "[b]", "é\"q", "x y"};
}

void TestCoreFrame::dedup_names()
{
    QFETCH(QStringList, header);
    if (!_pandas)
        QSKIP("pandas is not installed");
    // pandas reads the same header line.
    QStringList quoted;
    // Each name is quoted and its inner quotes doubled, so that commas, blanks and quotes reach
    // pandas as part of the name. The loop variable is a copy because replace changes it in place.
    for (QString h : header)
        quoted << "\"" + h.replace("\"", "\"\"") + "\"";
    // Only the header line is written, as the names are all that is compared. The file is closed
    // before pandas opens it, since buffered text would otherwise not be on disk yet.
    QFile f(_dir.filePath("dedup.csv"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write((quoted.join(",") + "\n").toUtf8());
    f.close();
    const QJsonObject theirs = oracle::frame("pd.read_csv(sys.argv[1])", {f.fileName()});
    QStringList expected;
    for (const QJsonValue& v : theirs["columns"].toArray())
        expected << v.toString();
    QCOMPARE(dedup_column_names(header), expected);
}

void TestCoreFrame::shape_names_and_values()
{
    const DataFramePtr df = sales_frame();
    QCOMPARE(df->row_count(), int64_t(10));
    QCOMPARE(df->column_count(), 5);
    QCOMPARE(df->columns(), (QStringList{"region", "year", "units", "price", "flag"}));
    QCOMPARE(df->dtypes(), (QStringList{"object", "int64", "int64", "float64", "bool"}));
    QCOMPARE(df->column_index("price"), 3);
    // An unknown name gives -1, which value() below accepts as the last column. A result of
    // column_index must therefore be checked before it is used as an index, or a misspelt name
    // quietly reads the wrong column.
    QCOMPARE(df->column_index("missing"), -1);
    QCOMPARE(std::get<QString>(df->value(0, 0)), QString("north"));
    QCOMPARE(std::get<int64_t>(df->value(-1, 2)), int64_t(8)); // negative row from the end
    QCOMPARE(std::get<bool>(df->value(1, -1)), false);         // negative column
    QVERIFY(is_na(df->value(3, 2)));                            // int column keeps its missing value
    QCOMPARE(df->dtype(2), QString("int64"));
    QCOMPARE(df->cell_text(5, 3), QString("0.1"));
    QCOMPARE(df->cell_text(3, 2), QString());
    QCOMPARE(df->cell_text(0, 4), QString("True"));
    QCOMPARE(df->null_count(3), int64_t(2));
    // With ten rows the valid indexes run from -10 to 9, and with five columns the last is 4.
    // These three calls are one step past each end.
    QVERIFY_EXCEPTION_THROWN(df->value(10, 0), LVXException);
    QVERIFY_EXCEPTION_THROWN(df->value(-11, 0), LVXException);
    QVERIFY_EXCEPTION_THROWN(df->value(0, 5), LVXException);

    // Names of any text, including ones that differ only in case.
    const DataFramePtr odd = DataFrame::from_rows({"A", "a", "we\"ird ]'", "ünï", ""},
                                                  {"int64", "int64", "object", "float64", "category"},
                                                  {{int64_t(1), int64_t(2), QString("x"), 1.5, QString("k")}});
    QCOMPARE(odd->columns(), (QStringList{"A", "a", "we\"ird ]'", "ünï", ""}));
    QCOMPARE(odd->dtypes(), (QStringList{"int64", "int64", "object", "float64", "category"}));
    QCOMPARE(std::get<int64_t>(odd->value(0, 1)), int64_t(2));
    QCOMPARE(std::get<QString>(odd->value(0, 4)), QString("k"));
    // The dtype is checked even though there are no rows to convert.
    QVERIFY_EXCEPTION_THROWN(DataFrame::from_rows({"x"}, {"decimal"}, {}), LVXException);
}

// The engine's thread count, as a statement of a frame reads it.
static int64_t engine_threads()
{
    // Reading the setting through from_query takes the same path as the frames themselves, so the
    // tests see the count that frame statements run under.
    const DataFramePtr df = DataFrame::from_query(QStringLiteral("SELECT current_setting('threads')::BIGINT"));
    return std::get<int64_t>(df->window(0, 1).cells.at(0));
}

// Scopes of one engine thread, on two threads of this process, overlapping:
// one thread while any is alive, the count from before once the last ends,
// whichever ends first.
void TestCoreFrame::one_thread_scopes_overlap()
{
    // With a single thread to begin with, a scope that works and one that does nothing look the
    // same, so there is nothing to test.
    const int64_t before = engine_threads();
    if (before < 2)
        QSKIP("the engine runs on one thread here");
    {
        // A scope made with false leaves the count alone, which lets a caller choose at run time
        // whether to limit the engine.
        FrameStore::OneThread off(false);
        QCOMPARE(engine_threads(), before);
    }
    // Held by pointer so that it can be ended in the middle of the test, before the second scope
    // ends.
    auto first = std::make_unique<FrameStore::OneThread>();
    QCOMPARE(engine_threads(), int64_t(1));
    // The two promises fix the order: the second scope begins while the first is alive, the first
    // ends, the count is read, and only then may the second end. They are declared before the
    // future, so they outlive the thread that uses them by reference.
    std::promise<void> second_began, first_ended;
    std::future<int64_t> in_second = std::async(std::launch::async, [&]() {
        const FrameStore::OneThread second;
        second_began.set_value();
        first_ended.get_future().wait();
        // The count is read before the scope's destructor runs, and the future becomes ready only
        // after it. So once get() returns below, the second scope has ended and the old count can
        // be expected.
        return engine_threads();
    });
    second_began.get_future().wait();
    // The first scope ends while the second still lives. If ending a scope simply put back the
    // count it had found, this would bring the threads back too early and the next line would read
    // more than one.
    first.reset();
    QCOMPARE(engine_threads(), int64_t(1));
    first_ended.set_value();
    QCOMPARE(in_second.get(), int64_t(1));
    QCOMPARE(engine_threads(), before);
}

// With less memory for the engine than its frames need, they are made,
// sorted and read all the same: the blocks beyond the limit go to files in
// the store's own temporary folder.
void TestCoreFrame::frames_beyond_memory_spill_to_the_temporary_folder()
{
    // Reads one value on a connection of its own. A statement that fails, or gives anything but
    // one row, yields an empty cell, which the check for a text below turns into a failed test.
    auto setting = [](const QString& sql) {
        auto con = FrameStore::instance().connection();
        duck::QueryResult q;
        const OPResult r = con->execute(sql, &q);
        return r.success && q.row_count() == 1 ? q.value(0, 0) : CellValue{};
    };
    const CellValue before = setting("SELECT current_setting('memory_limit')");
    QVERIFY(std::holds_alternative<QString>(before));
    {
        // The limit belongs to the engine and not to this connection, so it also holds for the
        // frames made below and for later tests. That is why the old value is kept and set again
        // at the end.
        auto con = FrameStore::instance().connection();
        QVERIFY(con->execute("SET memory_limit = '200MiB'").success);
    }
    const int64_t rows = 8000000; // some 400 MiB
    bool spilled = false;
    QString folders;
    {
        const DataFramePtr big = DataFrame::from_query(
            QStringLiteral("SELECT range AS i, hash(range) AS h, 'item number ' || range AS s FROM range(%1)").arg(rows));
        // Sorting by the hash puts the rows in an order unrelated to the one they were made in, so
        // the sort has to move all of them and hold far more than 200 MiB. The last argument gives
        // the result the column names of the first frame.
        const DataFramePtr sorted = DataFrame::from_query(
            QStringLiteral("SELECT * FROM %1 ORDER BY %2").arg(big->table_sql(), big->column_sql(1)), {}, big->columns());
        QCOMPARE(sorted->row_count(), rows);
        // The last three rows are read, so the sort must have been carried through to its end.
        const FrameWindow w = sorted->window(rows - 3, rows, {}, false);
        QCOMPARE(w.rows, int64_t(3));
        QVERIFY(std::get<uint64_t>(w.at(0, 1)) <= std::get<uint64_t>(w.at(1, 1)));
        // The number and the text of a row were made from the same value, so comparing them shows
        // that the sort moved whole rows and did not mix cells of different ones.
        const int64_t i = std::get<int64_t>(w.at(2, 0));
        QCOMPARE(std::get<QString>(w.at(2, 2)), QStringLiteral("item number %1").arg(i));
        auto con = FrameStore::instance().connection();
        duck::QueryResult q;
        // Asked while both frames are alive, for their spilled blocks leave the list once the
        // tables are gone.
        QVERIFY(con->execute("SELECT path, size FROM duckdb_temporary_files()", &q).success);
        // The process id in the folder name keeps two programs running at once from spilling into
        // the same place.
        const QString own = QDir(CoreDef::TEMP_FOLDER()).absolutePath() +
                            QStringLiteral("/duckdb-%1/").arg(QCoreApplication::applicationPid());
        for (int64_t r = 0; r < q.row_count(); ++r) {
            const QString path = QFileInfo(std::get<QString>(q.value(0, r))).absoluteFilePath();
            folders += path + QLatin1Char(' ');
            QVERIFY2(path.startsWith(own), qPrintable(path));
            // A file may be listed with no bytes in it, so one with a size above zero is required
            // as proof that blocks were written.
            spilled = spilled || std::get<int64_t>(q.value(1, r)) > 0;
        }
    }
    QThreadPool::globalInstance()->waitForDone(); // the copy the window started
    {
        auto con = FrameStore::instance().connection();
        QVERIFY(con->execute("SET memory_limit = " + duck::Connection::quote_literal(std::get<QString>(before))).success);
    }
    // Checked only after the old limit is back, so a run that did not spill leaves the later tests
    // their memory. The message lists the files that were found.
    QVERIFY2(spilled, qPrintable(folders));
}

// Text cells of every shape (missing, empty, non-ASCII, longer than a
// storage page) come back unchanged from windows across a row-group edge and
// after a stable sort moved them to other row groups.
void TestCoreFrame::text_cells_kept_exactly()
{
    // DuckDB stores rows in groups of 122,880, so this makes two groups: rows 0 to 122879 and the
    // rest. The two long texts sit right beside the edge, at 122879 and 122881.
    const int64_t rows = 130000;
    // Two characters of two and three bytes in UTF-8, repeated 150,000 times, make 750,000 bytes
    // in a single cell.
    const QString huge = QString::fromUtf8("\u00e4\u6f22").repeated(150000);
    const QString long_text = QString("x").repeated(5000);
    // States in C++ what the SQL below computes, so the two must be changed together. The two
    // special rows are tested before the remainder, in the same order as the CASE branches.
    auto expected = [&](int64_t i) -> CellValue {
        if (i == 122879)
            return huge;
        if (i == 122881)
            return long_text;
        switch (i % 7) {
        // Missing and empty are two different cells: no value at all against a text of length
        // zero. Comparing cells further down fails if either comes back as the other.
        case 0: return std::monostate{};
        case 1: return QString();
        case 2: return QString::fromUtf8("Zo\u00eb \U0001F642 %1").arg(i);
        default: return QString("r%1").arg(i);
        }
    };
    const DataFramePtr df = DataFrame::from_query(
        QStringLiteral("SELECT range AS i, range % 3 AS k, CASE WHEN range = 122879 THEN repeat($1, 150000) "
                       "WHEN range = 122881 THEN repeat('x', 5000) WHEN range % 7 = 0 THEN NULL "
                       "WHEN range % 7 = 1 THEN '' WHEN range % 7 = 2 THEN $2 || range "
                       "ELSE 'r' || range END AS t FROM range(%1)")
            .arg(rows),
        {QString::fromUtf8("\u00e4\u6f22"), QString::fromUtf8("Zo\u00eb \U0001F642 ")});
    QCOMPARE(df->row_count(), rows);
    // Compares rows begin to end of a frame with the source rows that source_row says belong
    // there. Column 0 is checked first, so a wrong order is reported as such and not as a wrong
    // text. A failed QCOMPARE here leaves only the lambda; the test is then marked as failed but
    // goes on.
    auto check = [&](const DataFramePtr& frame, int64_t begin, int64_t end, auto source_row) {
        const FrameWindow w = frame->window(begin, end);
        QCOMPARE(w.rows, end - begin);
        for (int64_t r = 0; r < w.rows; ++r) {
            const int64_t i = source_row(begin + r);
            QCOMPARE(std::get<int64_t>(w.at(r, 0)), i);
            const CellValue want = expected(i);
            QVERIFY2(w.at(r, 2) == want, qPrintable(QString("row %1").arg(begin + r)));
        }
    };
    check(df, 0, 20, [](int64_t p) { return p; });
    check(df, 122860, 122900, [](int64_t p) { return p; });
    check(df, rows - 15, rows, [](int64_t p) { return p; });
    // Reads the long cell by itself as well, by value() and not through a window of rows.
    QCOMPARE(std::get<QString>(df->value(122879, 2)), huge);

    // k descending: the k = 2 rows first, then k = 1, then k = 0, each in
    // its original order.
    const StepOutcome out = StepExecutor::apply(
        df, Step(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{"k"}},
                                            {StepParam::ASCENDING_LIST, std::vector<bool>{false}}}));
    // How many of the 130,000 rows have k = 2 and k = 1: 43,333 each, which leaves 43,334 with k =
    // 0. They tell where one block ends and the next begins in the sorted frame.
    const int64_t twos = (rows - 2 + 2) / 3, ones = (rows - 1 + 2) / 3;
    // Maps a position in the sorted frame back to the source row. Position 0 is row 2, position
    // 43,333 is row 1 and position 86,666 is row 0; within a block the source rows are three
    // apart, which holds only if the sort is stable.
    auto sorted_row = [&](int64_t p) {
        if (p < twos)
            return 3 * p + 2;
        if (p < twos + ones)
            return 3 * (p - twos) + 1;
        return 3 * (p - twos - ones);
    };
    check(out.df, 0, 20, sorted_row);
    check(out.df, 40940, 40980, sorted_row); // holds row 122879
    // These two windows straddle the places where k falls from 2 to 1 and from 1 to 0.
    check(out.df, twos - 40, twos + 40, sorted_row);
    check(out.df, twos + ones - 40, twos + ones + 40, sorted_row);
    check(out.df, rows - 10, rows, sorted_row);
    // Row 122879 has k = 2 and is 3 * 40959 + 2, so the long text is expected at position 40959.
    QCOMPARE(std::get<QString>(out.df->value(40959, 2)), huge);
}

void TestCoreFrame::table_dropped_with_last_handle()
{
    DataFramePtr df = DataFrame::from_query("SELECT 1 AS a, 'x' AS b");
    const QString table = df->table_sql();
    QVERIFY(table_exists(table));
    // A selection is a new frame over the same table, so the table has two holders from here on.
    DataFramePtr part = df->select_columns(std::vector<int>{1});
    QCOMPARE(part->table_sql(), table);
    // Dropping the frame that made the table must not drop the table, or the selection would read
    // from nothing.
    df.reset();
    QVERIFY(table_exists(table)); // the selection still holds it
    QCOMPARE(std::get<QString>(part->value(0, 0)), QString("x"));
    part.reset();
    QVERIFY(!table_exists(table));
}

// A frame made by a delete step shares its parent's table; once the parent
// is dropped, the deleted columns leave that table (their memory is given
// back) and the remaining frames read the same cells.
void TestCoreFrame::columns_no_frame_reads_are_dropped()
{
    DataFramePtr parent = DataFrame::from_query(
        "SELECT range AS i, 'r' || range AS s, range * 0.5 AS x, range % 3 = 0 AS b FROM range(130000)");
    // The name is kept as a plain text, which holds no claim on the table, so the table can still
    // be asked about while its frames come and go.
    const QString table = parent->table_sql();
    DataFramePtr kept = StepExecutor::apply(parent, Step(StepType::DELETE_COLUMNS,
                                                         {{StepParam::COLUMN_LIST, QStringList{"s", "b"}}}))
                            .df;
    DataFramePtr only_x = kept->select_columns(QStringList{"x"});
    QCOMPARE(kept->table_sql(), table);
    // Four columns remain while the parent lives, though the two other frames read only i and x:
    // the parent can still show all of them.
    QCOMPARE(table_column_count(table), int64_t(4));
    parent.reset();
    // With the parent gone nothing reads s and b. The positions of i and x in the table may shift
    // as those go, so the windows below check that the remaining frames still find the right
    // cells.
    QCOMPARE(table_column_count(table), int64_t(2));
    auto check = [&](const DataFramePtr& df, int64_t begin) {
        // Rows 122850 to 122929 lie on both sides of the row-group edge at 122880.
        const FrameWindow w = df->window(begin, begin + 80, {}, false);
        for (int64_t r = 0; r < w.rows; ++r) {
            QCOMPARE(std::get<int64_t>(w.at(r, 0)), begin + r);
            QCOMPARE(std::get<double>(w.at(r, 1)), (begin + r) * 0.5);
        }
    };
    check(kept, 122850);
    QCOMPARE(kept->columns(), (QStringList{"i", "x"}));
    QCOMPARE(std::get<double>(only_x->value(129999, 0)), 129999 * 0.5);
    // The formula step over what is left, and an export of it.
    const DataFramePtr y = StepExecutor::apply(kept, Step(StepType::RUN_FORMULA,
                                                          {{StepParam::NEW_COLUMN_NAME, "y"},
                                                           {StepParam::FORMULA_EXPRESSION, "col[x] * 2"}}))
                               .df;
    kept.reset();
    // kept is gone, but y computes its column from x and shows i and x, so both must stay. Row 7
    // then gives 7 * 0.5 * 2 = 7.0.
    QCOMPARE(table_column_count(table), int64_t(2)); // i and x are still read
    QCOMPARE(std::get<double>(y->value(7, 2)), 7.0);
    const QString csv = write_csv(_dir, "dropped_columns.csv", y->head(2));
    QFile f(csv);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()).trimmed(), QString("i,x,y\n0,0.0,0.0\n1,0.5,1.0"));
    // With only_x gone as well, y is the last frame that needs x, and the head taken from it must
    // still read that column.
    only_x.reset();
    const DataFramePtr head = y->head(1);
    QCOMPARE(head->cell_text(0, 1), QString("0.0"));
}

void TestCoreFrame::formula_steps_after_row_steps_data()
{
    // Each row names what happens to the frame before the chain of steps, with "none" as the plain
    // case to compare against.
    QTest::addColumn<QString>("before");
    for (const char* k : {"none", "filter", "sort", "join", "formula over a join"})
        QTest::newRow(k) << QString(k);
}

// Formula, split, one-hot, missing-value fill, value change and type change
// steps after a filter, a sort and a join keep their new columns out of the
// store (computed when read), yet read everywhere as the same steps with
// every frame stored whole. Failing rows still fail the step.
void TestCoreFrame::formula_steps_after_row_steps()
{
    QFETCH(QString, before);
    using P = StepParam;
    DataFramePtr df = DataFrame::from_query(
        "SELECT range AS i, CASE WHEN range % 7 = 0 THEN NULL ELSE range * 0.25 END AS x, 'k' || (range % 4) AS g "
        "FROM range(130000)");
    // x is a quarter of i, so the first half keeps rows with i above 200. Row 3 has x = 0.75 and
    // comes in by the second half alone.
    if (before == "filter")
        df = StepExecutor::apply(df, Step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[x] > 50 or col[i] == 3"}})).df;
    else if (before == "sort")
        df = StepExecutor::apply(df, Step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"x"}},
                                                           {P::ASCENDING_LIST, std::vector<bool>{false}}}))
                 .df;
    if (before.contains("join")) {
        // The right side has no "k2", so in this left join a quarter of the keys find no partner
        // and those rows get a missing w. The formulas over w then meet missing values too.
        const DataFramePtr right = DataFrame::from_rows(
            {"g", "w"}, {"object", "int64"},
            {{QString("k0"), int64_t(10)}, {QString("k1"), int64_t(20)}, {QString("k3"), int64_t(40)}});
        // Puts a computed column under the join, so the join has to read a value that no table
        // holds.
        if (before != "join")
            df = StepExecutor::apply(df, formula("x", "col[x] + 1")).df;
        df = StepExecutor::apply(df, Step(StepType::JOIN, {{P::CONN_CONF, std::make_shared<InMemoryConnConf>(right)},
                                                           {P::JOIN_TECHNIQUE, QStringLiteral("left")},
                                                           {P::LEFT_KEY_COLUMN_NAME, QStringLiteral("g")},
                                                           {P::RIGHT_KEY_COLUMN_NAME, QStringLiteral("g")}}))
                 .df;
    }
    // The column the second formula reads: w, which the join brought in from the right side, or i
    // where there was no join.
    const QString last = before.contains("join") ? "w" : "i";
    // The custom value is set only where one is given, so the "average" step carries no such
    // parameter.
    const auto fill = [](const QString& technique, const QString& col, const QString& value = {}) {
        Step s(StepType::HANDLE_MISSING, {{P::HANDLE_MISSING_TECHNIQUE, technique}, {P::COLUMN_LIST, QStringList{col}}});
        if (!value.isEmpty())
            s.step_params.set(P::HANDLE_MISSING_CUSTOM_VALUE, value);
        return s;
    };
    const auto change_type = [](const QString& col, const QString& type) {
        return Step(StepType::CHANGE_COLUMN_TYPE, {{P::COLUMN_NAME, col}, {P::COLUMN_TYPE, type}});
    };
    const auto update = [](const QString& col, const StepValue& from, const StepValue& to) {
        return Step(StepType::UPDATE_VALUES, {{P::COLUMN_NAME, col}, {P::OLD_VALUE, from}, {P::NEW_VALUE, to}});
    };
    // The mean of the whole column, before any step.
    const double mean = std::get<double>(
        DataFrame::from_query(QString("SELECT avg(%1) FROM %2").arg(df->column_sql(df->column_index("x")), df->table_sql()))
            ->value(0, 0));
    // The order matters, since later steps read columns that earlier ones made or replaced. With
    // nothing before, row 104 goes: x = 26, y = 26 * 2 + 104 = 156, z = 156 - 104 / 4 = 130, and t
    // = "k0·104". So big is true, becomes 1 by the type change and then 5 by the update. Deleting
    // y must leave zz readable although it was computed from y.
    const std::vector<Step> steps{
        fill("average", "x"),
        update("g", QString("k2"), QString("two")),
        formula("y", "col[x] * 2 + col[i]"),
        formula("z", QString("col[y] - col[%1] / 4").arg(last)), // over a computed column
        formula("t", "col[g] + '·' + TEXT(col[i])"),
        formula("x", "col[x] / 0"), // replaces x: infinities and missing values
        Step(StepType::RENAME_COLUMN, {{P::FROM_COLUMN_NAME, "z"}, {P::TO_COLUMN_NAME, "zz"}}),
        formula("big", "col[i] > 100 and col[zz] < 1000"),
        Step(StepType::SPLIT_COLUMN, {{P::COLUMN_NAME, "t"}, {P::SPLIT_USING, "·"}, {P::NUMBER_OF_SPLITS, -1}}),
        Step(StepType::ONE_HOT, {{P::COLUMN_NAME, "g"}, {P::COLUMN_PREFIX, "g"}}),
        Step(StepType::DELETE_COLUMNS, {{P::COLUMN_LIST, QStringList{"y"}}}),
        fill("custom", "x", "-1.5"),
        update("x", -1.5, 2.5),
        change_type("big", "Integer"),
        update("big", int64_t(1), int64_t(5)),
        change_type("x", "Text"),
        update("0", QString("k1"), QString("one")),
    };
    // A filter on x can leave no missing x behind, and then there is no filled cell to look for in
    // the check of the average.
    const bool any_missing = df->null_count(df->column_index("x")) > 0;
    // Counted before the first step and again after the last. Equality shows that none of the
    // steps in between left a table behind.
    const int64_t tables = store_table_count();
    DataFramePtr lazy = df;
    for (const Step& step : steps) {
        try {
            lazy = StepExecutor::apply(lazy, step).df;
        } catch (const std::exception& e) {
            // Names the step and the columns it met, because in a chain this long the message of
            // the exception alone would not tell where it broke.
            QFAIL(qPrintable(QString("%1: %2 (%3)").arg(enum_name(step.step_type), e.what(), lazy->columns().join(","))));
        }
        if (any_missing && step.step_type == StepType::HANDLE_MISSING &&
            step.step_params.value(P::HANDLE_MISSING_TECHNIQUE).to_text() == "average") {
            // Missing cells take the mean of the whole column, in any window.
            const int x = lazy->column_index("x"), i = lazy->column_index("i");
            // The window is the last 80 rows, whose own mean differs from that of the column.
            // Finding the mean of all rows here shows that the fill does not average just the rows
            // being read.
            const FrameWindow w = lazy->window(lazy->row_count() - 80, lazy->row_count(), {}, false);
            int filled = 0;
            for (int64_t r = 0; r < w.rows; ++r)
                if (std::get<int64_t>(w.at(r, i)) % 7 == 0) {
                    QCOMPARE(std::get<double>(w.at(r, x)), mean);
                    ++filled;
                }
            QVERIFY(filled > 0);
        }
    }
    QCOMPARE(store_table_count(), tables); // nothing stored
    // The second run takes the same steps from the same frame but stores each result, so no step
    // in it reads a column that is still to be computed.
    DataFramePtr whole = df;
    for (const Step& step : steps)
        whole = stored_whole(StepExecutor::apply(whole, step).df);
    compare_frames(lazy, whole);

    // A later step reads the computed columns too, and one that fails on a
    // row fails when made, not when read.
    compare_frames(StepExecutor::apply(lazy, Step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"zz"}}})).df,
                   StepExecutor::apply(whole, Step(StepType::SORT, {{P::COLUMN_LIST, QStringList{"zz"}}})).df);
    // The product leaves the 64-bit range from i = 2 on. Computed columns are worked out when
    // read, so the step has to test its rows while it is made; otherwise the error would come up
    // later in a window.
    QVERIFY_EXCEPTION_THROWN(StepExecutor::apply(lazy, formula("huge", "col[i] * 9223372036854775807")), UserError);
    // A conversion some value does not take fails when made, naming it.
    for (const auto& [col, type] : {std::pair<QString, QString>{"zz", "Integer"}, {"zz", "Boolean"}, {"0", "Decimal"}}) {
        // zz holds fractions, such as 3.75 for row 3 with nothing before, which are neither whole
        // numbers nor true or false, and column "0" holds texts such as "k0". The exception alone
        // is not enough: its text must say that a value does not convert.
        try {
            StepExecutor::apply(lazy, change_type(col, type));
            QFAIL(qPrintable(col + " converted to " + type));
        } catch (const UserError& e) {
            QVERIFY2(QString(e.what()).contains("does not convert"), e.what());
        }
    }
}

// Fifty formula steps each reading the one before: the chain is compacted
// as it grows, every frame of it (undo) still reads its own cells after the
// later ones are dropped, the last one exports and reads back as the same
// chain stored whole, and dropping them all leaves no table behind.
void TestCoreFrame::long_formula_chain_compacts_and_undoes()
{
    // Taken before the block below, whose end releases all of its frames, so the same count is
    // expected after it.
    const int64_t tables = store_table_count();
    {
        // Keeps every frame of the chain, as an undo list does. Element k is the frame after k
        // steps, with v0 to vk in it.
        std::vector<DataFramePtr> chain{DataFrame::from_query(
            "SELECT range AS v0, 'r' || range AS s, range % 5 = 0 AS b FROM range(3000)")};
        DataFramePtr whole = chain.back();
        for (int k = 1; k <= 50; ++k) {
            // Each column adds its own number to the one before, so vk = v0 + k * (k + 1) / 2: v3
            // is v0 + 6, and v50 is v0 + 1275.
            const Step step = formula(QString("v%1").arg(k), QString("col[v%1] + %2").arg(k - 1).arg(k));
            chain.push_back(StepExecutor::apply(chain.back(), step).df);
            whole = stored_whole(StepExecutor::apply(whole, step).df);
            // Without compacting, the work of reading the newest column would grow with every
            // step. The limit is checked at each link and not just at the end, since the chain
            // could pass it and shrink again.
            QVERIFY(chain.back()->stored_tables() <= 8);
        }
        compare_frames(chain.back(), whole);
        // Both frames go through the same writer and reader, so whatever a format does to the
        // types happens on both sides, and a difference can only come from the computed chain.
        for (const char* ext : {"csv", "parquet"}) {
            const QString a = _dir.filePath(QString("chain.") + ext), b = _dir.filePath(QString("whole.") + ext);
            QVERIFY(FileWriter::write(chain.back(), a).success);
            QVERIFY(FileWriter::write(whole, b).success);
            const ReadResult ra = FileReader::read(a), rb = FileReader::read(b);
            QVERIFY2(ra.df && rb.df, qPrintable(ra.op_result.msg + rb.op_result.msg));
            compare_frames(ra.df, rb.df);
        }
        whole.reset();
        // Undo: back past the compactions, the later frames dropped.
        for (int k : {49, 30, 17, 8, 3}) {
            // Keeping k + 1 elements leaves the frame after k steps as the last one. The later
            // frames are released here, and with them any table that only they were reading.
            chain.resize(std::size_t(k) + 1);
            const DataFramePtr& df = chain.back();
            QCOMPARE(df->column_name(df->column_count() - 1), QString("v%1").arg(k));
            const FrameWindow w = df->window(2900, 2980, {}, false);
            QCOMPARE(w.rows, int64_t(80));
            for (int64_t r = 0; r < w.rows; ++r)
                for (int j = 0; j <= k; ++j)
                    QCOMPARE(std::get<int64_t>(w.at(r, j == 0 ? 0 : j + 2)), 2900 + r + j * (j + 1) / 2);
            QCOMPARE(std::get<QString>(df->value(-1, 1)), QString("r2999"));
        }
        QThreadPool::globalInstance()->waitForDone();
    }
    // Waited for again now that the frames are gone: a task still running may hold a table, and
    // the count below would then be too high.
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(store_table_count(), tables);
}

void TestCoreFrame::derived_frames_share_or_copy()
{
    const DataFramePtr df = sales_frame();
    const DataFramePtr renamed = df->with_column_names({"r", "y", "u", "p", "f"});
    // Renaming changes only what the new frame calls its columns. Both read one table, which is
    // what lets the original keep its own names.
    QCOMPARE(renamed->table_sql(), df->table_sql());
    QCOMPARE(renamed->columns(), (QStringList{"r", "y", "u", "p", "f"}));
    QCOMPARE(df->columns().first(), QString("region")); // the original is unchanged
    const DataFramePtr picked = df->select_columns(QStringList{"price", "region"});
    QCOMPARE(picked->columns(), (QStringList{"price", "region"}));
    QCOMPARE(picked->cell_text(0, 0), QString("2.5"));
    QVERIFY_EXCEPTION_THROWN(df->select_columns(QStringList{"nope"}), UserError);

    struct Case {
        int64_t n;
        bool head;
        int64_t rows;
        QString first;
    };
    // A negative count means all but that many, as in pandas: of ten rows, head(-8) leaves the
    // first two and tail(-8) the last two, rows 8 and 9. A count beyond the frame gives all of it,
    // and zero gives no rows, so there is no first cell to compare.
    for (const Case& c : {Case{3, true, 3, "3"}, Case{-8, true, 2, "3"}, Case{3, false, 3, "2"},
                          Case{-8, false, 2, "6"}, Case{50, true, 10, "3"}, Case{0, false, 0, ""}}) {
        const DataFramePtr part = c.head ? df->head(c.n) : df->tail(c.n);
        QCOMPARE(part->row_count(), c.rows);
        QCOMPARE(part->dtypes(), df->dtypes());
        if (c.rows)
            QCOMPARE(part->cell_text(0, 2), c.first);
    }
    QCOMPARE(df->tail(3)->cell_text(-1, 2), QString("8"));
}

// Cells are set in a frame's own table only while no other frame reads it:
// a frame that shares the table (its columns renamed or picked), or another
// handle on the frame, keeps seeing the values it had.
void TestCoreFrame::cells_set_in_place_only_when_unshared_data()
{
    // Each row is another way for the table to have a second reader. The last one is no second
    // frame at all, just a second pointer to the same one.
    QTest::addColumn<QString>("sharer"); // what else holds the table
    QTest::newRow("nothing") << "";
    QTest::newRow("a frame of renamed columns") << "renamed";
    QTest::newRow("a frame of picked columns") << "picked";
    QTest::newRow("another handle on the frame") << "handle";
}

void TestCoreFrame::cells_set_in_place_only_when_unshared()
{
    QFETCH(QString, sharer);
    DataFramePtr made = DataFrame::from_query("SELECT range AS x, range * 10 AS y FROM range(5)");
    // A bare address for comparing identity later. A second DataFramePtr would count as another
    // handle and change the result.
    const DataFrame* made_at = made.get();
    DataFramePtr other;
    if (sharer == "renamed")
        other = made->with_column_names({"a", "b"});
    else if (sharer == "picked")
        other = made->select_columns(std::vector<int>{1});
    else if (sharer == "handle")
        other = made;
    const QStringList other_before = other ? all_cells(other) : QStringList();
    // Drops the two entries that come before the row texts, so that only the cells are compared,
    // one "x|y" per row.
    const auto rows_of = [](const DataFramePtr& df) { return all_cells(df).mid(2).join(' '); };

    // The new value is an expression over the old one, with s as the table and $1 bound to 7. Only
    // rows 1 and 3 match the condition, so 10 becomes 17 and 30 becomes 37.
    const QString expr = "s." + made->column_sql(1) + " + $1";
    const DataFramePtr set =
        DataFrame::with_cells_set(std::move(made), {1}, {expr}, "s.rowid IN (1, 3)", {CellValue(int64_t(7))});
    if (sharer.isEmpty()) {
        QVERIFY(set);
        // The very same frame object comes back with its cells changed; no copy was made.
        QCOMPARE(set.get(), made_at);
        QCOMPARE(rows_of(set), QString("0|0 1|17 2|20 3|37 4|40"));
        return;
    }
    QVERIFY(!set);
    // Nothing changed: the caller keeps its frame, every reader its values.
    QVERIFY(made);
    QCOMPARE(made.get(), made_at);
    QCOMPARE(rows_of(made), QString("0|0 1|10 2|20 3|30 4|40"));
    QCOMPARE(all_cells(other), other_before);
    // Reads the table directly, past any frame, to show that no stored cell was touched.
    QCOMPARE(rows_of(DataFrame::from_query(QString("SELECT * FROM %1").arg(made->table_sql()))),
             QString("0|0 1|10 2|20 3|30 4|40"));
}

// A frame with columns computed when read over its stored table takes cells
// in that table only in a column passed on as stored, read by no computed
// one, the stored table being read through it alone; else nothing changes.
void TestCoreFrame::cells_set_under_computed_columns_data()
{
    QTest::addColumn<int>("column"); // of x, y (stored) and z = y * 2 (computed)
    QTest::addColumn<bool>("base_kept");
    QTest::addColumn<QString>("rows"); // after the set; empty: not set
    // Column 0 takes the 7 in rows 1 and 3, where x goes from 1 to 8 and from 3 to 10. z stays as
    // it was because it depends on y alone.
    QTest::newRow("a stored column") << 0 << false << "0|0|0 8|10|20 2|20|40 10|30|60 4|40|80";
    // Changing y in the table would silently change z as well, so this has to be refused although
    // y itself is stored.
    QTest::newRow("a stored column a computed one reads") << 1 << false << "";
    QTest::newRow("the computed column") << 2 << false << "";
    QTest::newRow("a stored column, the frame under it kept") << 0 << true << "";
}

void TestCoreFrame::cells_set_under_computed_columns()
{
    QFETCH(int, column);
    QFETCH(bool, base_kept);
    QFETCH(QString, rows);
    DataFramePtr base = DataFrame::from_query("SELECT range AS x, range * 10 AS y FROM range(5)");
    // x and y come first, passed on from the base, followed by the computed z. The 1 is the index
    // of y, the one column that the expression reads.
    DataFramePtr made = base->with_computed_columns({"s." + base->column_sql(1) + " * 2"}, {}, {1}, {0, 1, -1},
                                                    {"x", "y", "z"}, false);
    QVERIFY(made);
    // The new frame reads the base's table. While the test holds the base too there are two
    // readers, which is the case where the set must be refused.
    if (!base_kept)
        base.reset();
    const auto rows_of = [](const DataFramePtr& df) { return all_cells(df).mid(2).join(' '); };
    const QString before = "0|0|0 1|10|20 2|20|40 3|30|60 4|40|80";
    QCOMPARE(rows_of(made), before);
    const QString expr = "s." + made->column_sql(column) + " + $1";
    const DataFramePtr set =
        DataFrame::with_cells_set(std::move(made), {column}, {expr}, "s.rowid IN (1, 3)", {CellValue(int64_t(7))});
    if (!rows.isEmpty()) {
        QVERIFY(set);
        QCOMPARE(rows_of(set), rows);
        return;
    }
    QVERIFY(!set);
    QVERIFY(made);
    QCOMPARE(rows_of(made), before);
    // Where the base was kept, it must show its old cells as well.
    if (base)
        QCOMPARE(all_cells(base).mid(2).join(' '), QString("0|0 1|10 2|20 3|30 4|40"));
}

void TestCoreFrame::sampling_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<qint64>("n");
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<qint64>("first");
    // The names come in mixed case on purpose, as parsing must not depend on it. A size of -1
    // means none was given and keeps the whole frame, which is different from 0, which keeps no
    // rows.
    QTest::addColumn<qint64>("last");
    // A frame of 1000 rows holding 0..999; first/last -1: not fixed.
    QTest::newRow("ALL") << "ALL" << qint64(10) << qint64(1000) << qint64(0) << qint64(999);
    QTest::newRow("Top") << "Top" << qint64(10) << qint64(10) << qint64(0) << qint64(9);
    QTest::newRow("bottom") << "bottom" << qint64(10) << qint64(10) << qint64(990) << qint64(999);
    QTest::newRow("Random") << "Random" << qint64(10) << qint64(10) << qint64(-1) << qint64(-1);
    QTest::newRow("random larger than frame") << "RANDOM" << qint64(5000) << qint64(1000) << qint64(0) << qint64(999);
    QTest::newRow("top, no size") << "TOP" << qint64(-1) << qint64(1000) << qint64(0) << qint64(999);
    QTest::newRow("top zero") << "TOP" << qint64(0) << qint64(0) << qint64(-1) << qint64(-1);
}

void TestCoreFrame::sampling()
{
    QFETCH(QString, method);
    QFETCH(qint64, n);
    QFETCH(qint64, rows);
    QFETCH(qint64, first);
    QFETCH(qint64, last);
    const DataFramePtr df = DataFrame::from_query("SELECT range AS v FROM range(1000)");
    const auto m = parse_sampling_method(method);
    QVERIFY(m);
    // The last argument is the seed, fixed so that a random sample can be compared with a second
    // one.
    const DataFramePtr s = df->sample(*m, n, 7);
    QCOMPARE(s->row_count(), rows);
    // The rows hold 0 to 999 in order, so the first and last values tell which part of the frame
    // was taken. A random or an empty sample has no fixed ends and is left out here.
    if (first >= 0) {
        QCOMPARE(std::get<int64_t>(s->value(0, 0)), first);
        QCOMPARE(std::get<int64_t>(s->value(-1, 0)), last);
    }
    // Rows stay in frame order; the same seed picks the same rows, another
    // seed other rows.
    const FrameWindow w = s->window(0, s->row_count());
    // Each value must be greater than the one before it, which rules out repeats as well as a
    // shuffled order. An empty sample does not enter the loop.
    for (int64_t r = 1; r < w.rows; ++r)
        QVERIFY(std::get<int64_t>(w.at(r, 0)) > std::get<int64_t>(w.at(r - 1, 0)));
    // A random sample as large as the frame holds all of its rows whatever the seed, so different
    // seeds can be told apart only when fewer rows are drawn.
    if (*m == SamplingMethod::RANDOM && rows < 1000) {
        const FrameWindow again = df->sample(*m, n, 7)->window(0, rows);
        const FrameWindow other = df->sample(*m, n, 8)->window(0, rows);
        QVERIFY(again.cells == w.cells);
        QVERIFY(other.cells != w.cells);
        QSet<int64_t> distinct;
        for (const CellValue& v : w.cells)
            distinct.insert(std::get<int64_t>(v));
        QCOMPARE(distinct.size(), int(rows));
    }
}

void TestCoreFrame::describe_matches_pandas_data()
{
    // One text serves both sides: pandas gets it as it stands for picking columns, and the test
    // takes it apart into a list for our own selection. It must therefore keep the form of a
    // Python list with single quotes and ", " between the names.
    QTest::addColumn<QString>("columns"); // Python list of columns to keep
    QTest::addColumn<bool>("infinite_price");
    QTest::newRow("numeric with missing values") << "['year', 'units', 'price']" << false;
    QTest::newRow("mixed kinds: numeric only described") << "['region', 'units', 'flag', 'price']" << false;
    QTest::newRow("no numeric columns") << "['region']" << false;
    QTest::newRow("an infinite value: std and quartiles beside it missing") << "['units', 'price']" << true;
}

void TestCoreFrame::describe_matches_pandas()
{
    QFETCH(QString, columns);
    QFETCH(bool, infinite_price);
    if (!_pandas)
        QSKIP("pandas is not installed");
    const DataFramePtr df = sales_frame(infinite_price);
    const QString path = write_csv(_dir, "describe.csv", df);
    QStringList keep;
    for (QString c : columns.mid(1, columns.size() - 2).split(", "))
        keep << c.remove('\'');
    // Selecting first matters for the mixed row: describe reports on the numeric columns if there
    // is at least one, and on texts only where there is none.
    const DataFramePtr ours = df->select_columns(keep)->describe();
    // pandas labels the statistics by index; reset_index makes them a column.
    const QJsonObject theirs =
        oracle::frame(QString("pd.read_csv(sys.argv[1])[%1].describe().reset_index()").arg(columns), {path});
    // A column of texts has other statistics: how many, how many different, the most common one
    // and how often it occurs. The generic comparison would stumble over numbers against texts, so
    // the cells are written out here.
    if (keep == QStringList{"region"}) {
        // pandas' object statistics hold numbers; ours hold their text.
        QCOMPARE(ours->columns(), (QStringList{"index", "region"}));
        // Cells come row by row, each statistic's name followed by its value. Nine of the ten
        // regions are present, with three different names, and "north" occurs four times.
        QCOMPARE(ours->window(0, 4).cells,
                 (std::vector<CellValue>{QString("count"), QString("9"), QString("unique"), QString("3"),
                                         QString("top"), QString("north"), QString("freq"), QString("4")}));
        const QJsonArray cells = theirs["cells"].toArray();
        QCOMPARE(cells[2].toArray()[1].toString(), QString("north"));
        QCOMPARE(cells[3].toArray()[1].toString(), QString("4"));
        return;
    }
    oracle::compare(ours, theirs);
}

// float32, int8 and uint64 columns over 1,002 rows, whose quartiles lie a
// quarter, a half and three quarters between two values: a float32 mean is
// a float32 sum, its deviations float32 and its std float32; quartiles
// take numpy's interpolation in the column's arithmetic (rounded to
// float32 where the column misses values, as pandas rounds them). (numpy subtracts
// two int8 values in int8, so -100 and 100 lie -56 apart, and pandas gives
// int8 quartiles beyond the minimum; ours are those of the values as
// int64.)
void TestCoreFrame::describe_of_narrow_types_matches_pandas()
{
    if (!_pandas)
        QSKIP("pandas is not installed");
    // A fixed seed gives the same rows on every run, so a failure can be repeated.
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-4, 6), percent(0, 99), small(-128, 127);
    const QStringList names{"f32", "g32", "i8", "u64", "f64"};
    std::vector<std::vector<CellValue>> rows;
    QByteArray text = "f32,g32,i8,u64,f64\n";
    char buf[128];
    // The count is chosen for where the quartiles fall: 0.25 * 1001 = 250.25, then 500.5 and
    // 750.75. Each lies between two rows, so interpolation takes part in every one of them. The
    // column with missing values has fewer rows and its own positions.
    for (int r = 0; r < 1002; ++r) {
        const float f = float(unit(rng) * std::pow(10.0, exponent(rng)));
        const bool f_missing = percent(rng) < 5;
        const float g = float(unit(rng) * std::pow(10.0, exponent(rng)));
        const int i = small(rng);
        // The values start at 2 to the 63rd, above the largest signed 64-bit number. A path that
        // went through int64 on the way would give negative or failing results.
        const uint64_t u = (uint64_t(1) << 63) + rng() % (uint64_t(1) << 62);
        const double d = unit(rng) * std::pow(10.0, exponent(rng));
        rows.push_back({f_missing ? CellValue{} : CellValue{double(f)}, double(g), int64_t(i), u, d});
        // 17 significant digits are enough to read back the same double, so pandas computes from
        // the same numbers as our frame. The text from QByteArray::number is a temporary that
        // lives until this call has ended, so its pointer must not be kept for longer.
        std::snprintf(buf, sizeof buf, "%s,%.17g,%d,%llu,%.17g\n",
                      f_missing ? "" : QByteArray::number(double(f), 'g', 17).constData(), double(g), i,
                      (unsigned long long)u, d);
        text += buf;
    }
    const QString path = _dir.filePath("narrow.csv");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), qint64(text.size()));
    file.close();
    const DataFramePtr df = DataFrame::from_rows(names, {"float32", "float32", "int8", "uint64", "float64"}, rows);
    // The reader is told the narrow types, as it would otherwise pick 64-bit ones and do the
    // arithmetic of those. The int8 column is widened again before describe, which gives the
    // quartiles our side is meant to give.
    const QJsonObject theirs = oracle::frame(
        "pd.read_csv(sys.argv[1], dtype={'f32': 'float32', 'g32': 'float32', 'i8': 'int8', 'u64': 'uint64'}, "
        "float_precision='round_trip').astype({'i8': 'int64'}).describe().reset_index()",
        {path});
    QVERIFY(!theirs.isEmpty());
    oracle::compare(df->describe(), theirs);
    // Two int8 values 200 apart: quartiles between them, not past them.
    const DataFramePtr wide =
        DataFrame::from_rows({"i8"}, {"int8"}, {{int64_t(-100)}, {int64_t(100)}})->describe();
    QCOMPARE(wide->cell_text(4, 0), QString("25%"));
    // The quarter point of -100 and 100 is -100 + 0.25 * 200 = -50. The rows are count, mean, std,
    // min and then the quartiles, so 25% is row 4 and 75% is row 6.
    QCOMPARE(wide->value(4, 1), CellValue(-50.0));
    QCOMPARE(wide->value(6, 1), CellValue(50.0));
}

void TestCoreFrame::pivot_matches_pandas_data()
{
    QTest::addColumn<PivotAgg>("agg");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("index");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("infinite_price");
    const struct {
        PivotAgg agg;
        const char* name;
    } aggs[] = {{PivotAgg::MEAN, "mean"}, {PivotAgg::SUM, "sum"}, {PivotAgg::MEDIAN, "median"},
                {PivotAgg::MIN, "min"},   {PivotAgg::MAX, "max"}, {PivotAgg::STD, "std"},
                {PivotAgg::VAR, "var"},   {PivotAgg::PROD, "prod"}};
    // The row names built here are also the keys under which the pandas results are stored further
    // down, so a change of wording has to be made in both loops.
    for (const auto& a : aggs) {
        QTest::newRow(qPrintable(QString("%1 units by region").arg(a.name)))
            << a.agg << "units" << QStringList{"region"} << "" << false;
        QTest::newRow(qPrintable(QString("%1 price by region, year label").arg(a.name)))
            << a.agg << "price" << QStringList{"region"} << "year" << false;
        QTest::newRow(qPrintable(QString("%1 units by region and flag").arg(a.name)))
            << a.agg << "units" << QStringList{"region", "flag"} << "" << false;
    }
    QTest::newRow("sum units by year, region label") << PivotAgg::SUM << "units" << QStringList{"year"}
                                                     << "region" << false;
    // A group with an infinite value has no std or var (pandas: NaN, so the
    // group is left out).
    QTest::newRow("std price by region, an infinite price") << PivotAgg::STD << "price" << QStringList{"region"}
                                                            << "" << true;
    QTest::newRow("var price by flag, year label, an infinite price")
        << PivotAgg::VAR << "price" << QStringList{"flag"} << "year" << true;
    // The rows are added before this point because they are needed even without pandas, when the
    // test then skips each of them. The Python run happens at most once, as a filled result is
    // kept.
    if (!_pandas || !_pivot_oracle.isEmpty())
        return;
    // All pandas pivots in one run, keyed by the row names.
    const QString path = write_csv(_dir, "pivot.csv", sales_frame());
    const QString inf_path = write_csv(_dir, "pivot_inf.csv", sales_frame(true));
    QList<QPair<QString, QString>> blocks;
    // Collects one piece of Python per row without running it. The file is chosen by its place in
    // the argument list: 1 is the plain frame and 2 the one with an infinite price. The column
    // names are turned into texts, since a label such as the year would otherwise give numbers.
    auto add = [&](const QString& tag, const QString& agg, const QString& value, const QStringList& index,
                   const QString& label, bool infinite_price = false) {
        blocks << qMakePair(tag, QString("df = pd.read_csv(sys.argv[%5]).pivot_table(values='%1', index=['%2'], "
                                         "columns=%3, aggfunc='%4').reset_index()\n"
                                         "df.columns = [str(c) for c in df.columns]")
                                     .arg(value, index.join("', '"), label.isEmpty() ? "None" : "'" + label + "'", agg,
                                          infinite_price ? "2" : "1"));
    };
    for (const auto& a : aggs) {
        add(QString("%1 units by region").arg(a.name), a.name, "units", {"region"}, "");
        add(QString("%1 price by region, year label").arg(a.name), a.name, "price", {"region"}, "year");
        add(QString("%1 units by region and flag").arg(a.name), a.name, "units", {"region", "flag"}, "");
    }
    add("sum units by year, region label", "sum", "units", {"year"}, "region");
    add("std price by region, an infinite price", "std", "price", {"region"}, "", true);
    add("var price by flag, year label, an infinite price", "var", "price", {"flag"}, "year", true);
    _pivot_oracle = oracle::frames(blocks, {path, inf_path});
}

void TestCoreFrame::pivot_matches_pandas()
{
    QFETCH(PivotAgg, agg);
    QFETCH(QString, value);
    QFETCH(QStringList, index);
    QFETCH(QString, label);
    QFETCH(bool, infinite_price);
    if (!_pandas)
        QSKIP("pandas is not installed");
    const DataFramePtr df = sales_frame(infinite_price);
    const DataFramePtr ours =
        df->pivot_table(value, index, label.isEmpty() ? std::nullopt : std::optional<QString>(label), agg);
    // The year label is read as float64 by pandas (a missing year); its
    // column names are "2020.0"... where ours, an integer column, gives "2020".
    const QJsonObject theirs = _pivot_oracle[QTest::currentDataTag()].toObject();
    // A piece of Python that failed comes back with its error under this key. Checking it first
    // reports that message and not a confusing difference between tables.
    QVERIFY2(!theirs.contains("error"), qPrintable(theirs["error"].toString()));
    QJsonObject adjusted = theirs;
    QJsonArray cols;
    // Takes the ".0" off for the year label only, so "2020.0" becomes "2020". With another label
    // such an ending would be part of a real name and has to be compared.
    for (const QJsonValue& c : theirs["columns"].toArray())
        cols.append(label == "year" && c.toString().endsWith(".0") ? c.toString().chopped(2) : c.toString());
    adjusted["columns"] = cols;
    // pandas turns integer results back into int64 when every value is whole
    // (its downcast after the group-by) and makes them float64 when a label
    // combination is missing; the values must agree either way.
    oracle::compare(ours, adjusted, 1e-12, true);
    // Without a label the values stand in one column that carries the name of the column they came
    // from, after the keys.
    if (label.isEmpty())
        QCOMPARE(ours->columns().last(), value);
}

// -0.0 and 0.0 are one key or label, named (as pandas names it) by the
// value met first.
void TestCoreFrame::pivot_names_a_zero_by_its_first_value()
{
    // The first row has -0.0 both as key and as label, and later rows use 0.0, so the negative
    // zero is the one that must give its name.
    const CellValue neg = -0.0, pos = 0.0, one = 1.0;
    const DataFramePtr df = DataFrame::from_rows(
        {"k", "lab", "v"}, {"float64", "float64", "int64"},
        {{neg, neg, CellValue(int64_t(1))}, {pos, pos, CellValue(int64_t(2))}, {one, pos, CellValue(int64_t(3))},
         {pos, one, CellValue(int64_t(4))}, {neg, one, CellValue(int64_t(5))}});
    // -0.0 and 0.0 compare equal, so the sign has to be read from the sign bit. A plain comparison
    // of the keys would pass with either of them.
    auto sign_of_keys = [](const DataFramePtr& p) {
        QStringList s;
        for (int64_t r = 0; r < p->row_count(); ++r) {
            const double x = std::get<double>(p->value(r, 0));
            s << (x == 0 && std::signbit(x) ? "-0" : x == 0 ? "+0" : QString::number(x));
        }
        return s;
    };
    const DataFramePtr plain = df->pivot_table("v", {"k"}, std::nullopt, PivotAgg::SUM);
    QCOMPARE(sign_of_keys(plain), (QStringList{"-0", "1"}));
    // Both zeros fall into one group: 1 + 2 + 4 + 5 = 12.
    QCOMPARE(plain->cell_text(0, 1), QStringLiteral("12"));
    const DataFramePtr spread = df->pivot_table("v", {"k"}, QString("lab"), PivotAgg::SUM);
    QCOMPARE(spread->columns(), (QStringList{"k", "-0.0", "1.0"}));
    QCOMPARE(sign_of_keys(spread), (QStringList{"-0", "1"}));
    // Spread over the label, the same group splits into 1 + 2 = 3 under the zero and 4 + 5 = 9
    // under 1.0. The row with key 1 has only the zero label.
    QCOMPARE(spread->cell_text(0, 1), QStringLiteral("3"));
    QCOMPARE(spread->cell_text(0, 2), QStringLiteral("9"));
}

// With several keys (or a label), pandas names a float key's zeros by the
// zero met first in the whole column, in rows dropped for a missing key or
// a missing aggregate too. Rows are "lab,k,c,v" (blank: missing); `keys`
// gives each row's float keys as "-0", "+0" or the number.
void TestCoreFrame::pivot_names_zeros_by_the_first_of_their_column_data()
{
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("index");
    QTest::addColumn<QString>("label");
    QTest::addColumn<PivotAgg>("agg");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QStringList>("keys");
    QTest::newRow("-0.0 first, then a group of 0.0")
        << QStringList{"a,-0,1,1", "b,0,1,2"} << QStringList{"lab", "k"} << QString() << PivotAgg::SUM
        << QStringList{"lab", "k", "v"} << QStringList{"-0", "-0"};
    QTest::newRow("0.0 first, then a group of -0.0")
        << QStringList{"b,0,1,1", "a,-0,1,2"} << QStringList{"lab", "k"} << QString() << PivotAgg::SUM
        << QStringList{"lab", "k", "v"} << QStringList{"+0", "+0"};
    // The first row has no lab, which is a key, so it forms no group. Its -0.0 still decides the
    // name, and both groups that remain show "-0" although their own k is 0.0.
    QTest::newRow("first zero in a row without a label")
        << QStringList{",-0,1,1", "b,0,1,2", "a,0,1,3"} << QStringList{"lab", "k"} << QString() << PivotAgg::SUM
        << QStringList{"lab", "k", "v"} << QStringList{"-0", "-0"};
    // Group b has no value to take a mean of and is left out, which leaves one row. That row's key
    // is named by the zero of the dropped group.
    QTest::newRow("first zero in a group without a mean")
        << QStringList{"b,-0,1,", "a,0,1,2"} << QStringList{"lab", "k"} << QString() << PivotAgg::MEAN
        << QStringList{"lab", "k", "v"} << QStringList{"-0"};
    // Two columns are named separately. For c the first zero is the -0 in the dropped first row,
    // which gives the column name "-0.0"; for k that row holds 1, so the first zero is the -0 of
    // the second row.
    QTest::newRow("label and key zeros first in a row without a label")
        << QStringList{",1,-0,1", "a,-0,0,2", "b,0,0,3"} << QStringList{"lab", "k"} << QString("c") << PivotAgg::SUM
        << QStringList{"lab", "k", "-0.0"} << QStringList{"-0", "-0"};
}

void TestCoreFrame::pivot_names_zeros_by_the_first_of_their_column()
{
    QFETCH(QStringList, rows);
    QFETCH(QStringList, index);
    QFETCH(QString, label);
    QFETCH(PivotAgg, agg);
    QFETCH(QStringList, columns);
    QFETCH(QStringList, keys);
    std::vector<std::vector<CellValue>> data;
    for (const QString& r : rows) {
        // split keeps empty parts, so a blank field at the start or the end still gives an entry
        // and each row has four of them.
        const QStringList f = r.split(',');
        std::vector<CellValue> row{f[0].isEmpty() ? CellValue() : CellValue(f[0])};
        // The text "-0" is read as a double with its sign bit set, which the whole test depends
        // on.
        for (int i = 1; i < 4; ++i)
            row.push_back(f[i].isEmpty() ? CellValue() : CellValue(f[i].toDouble()));
        data.push_back(row);
    }
    const DataFramePtr df =
        DataFrame::from_rows({"lab", "k", "c", "v"}, {"object", "float64", "float64", "float64"}, data);
    const DataFramePtr p =
        df->pivot_table("v", index, label.isEmpty() ? std::nullopt : std::optional<QString>(label), agg);
    QCOMPARE(p->columns(), columns);
    QStringList got;
    for (int64_t r = 0; r < p->row_count(); ++r) {
        // The key is looked up by name, as its place depends on the index list.
        const double x = std::get<double>(p->value(r, p->column_index("k")));
        got << (x == 0 ? (std::signbit(x) ? "-0" : "+0") : QString::number(x));
    }
    QCOMPARE(got, keys);
}

void TestCoreFrame::pivot_errors()
{
    const DataFramePtr df = sales_frame();
    QVERIFY_EXCEPTION_THROWN(df->pivot_table("nope", {"region"}, std::nullopt, PivotAgg::SUM), UserError);
    // An empty label names a column that does not exist. It is not the same as std::nullopt, which
    // asks for no label at all.
    QVERIFY_EXCEPTION_THROWN(df->pivot_table("units", {"region"}, QString(""), PivotAgg::SUM), UserError);
    QVERIFY_EXCEPTION_THROWN(df->pivot_table("region", {"year"}, std::nullopt, PivotAgg::MEAN), UserError);
    // min and max work on text.
    const DataFramePtr p = df->pivot_table("region", {"year"}, std::nullopt, PivotAgg::MAX);
    QCOMPARE(p->cell_text(0, 1), QString("south"));

    // An integer total beyond 64 bits is refused in plain words.
    const DataFramePtr big =
        DataFrame::from_rows({"g", "n"}, {"object", "int64"},
                             {{QString("a"), std::numeric_limits<int64_t>::max()}, {QString("a"), int64_t(2)}});
    for (PivotAgg agg : {PivotAgg::SUM, PivotAgg::PROD}) {
        try {
            big->pivot_table("n", {"g"}, std::nullopt, agg);
            // Reached only if no exception came, in which case the total would have been returned
            // wrapped or rounded.
            QFAIL("an integer total beyond 64 bits");
        } catch (const UserError& e) {
            // Only the end of the message is compared, since its beginning differs between the sum
            // and the product.
            QVERIFY2(QString::fromUtf8(e.what()).endsWith(
                         "of a group of column 'n' is too large for a 64-bit whole number"),
                     e.what());
        }
    }
}

void TestCoreFrame::drop_all_missing()
{
    // Row 1 is missing throughout, and so is the middle column. Row 2 looks empty too, but its
    // last cell is an empty text, which counts as present and keeps the row.
    const DataFramePtr df = DataFrame::from_rows(
        {"a", "empty", "b"}, {"int64", "float64", "object"},
        {{int64_t(1), std::monostate{}, QString("x")},
         {std::monostate{}, std::monostate{}, std::monostate{}},
         {std::monostate{}, std::monostate{}, QString("")}});
    const DataFramePtr rows = df->drop_all_missing_rows();
    QCOMPARE(rows->row_count(), int64_t(2));
    QCOMPARE(rows->cell_text(1, 2), QString("")); // an empty text is a value
    QVERIFY(!is_na(rows->value(1, 2)));
    const DataFramePtr cols = df->drop_all_missing_columns();
    QCOMPARE(cols->columns(), (QStringList{"a", "b"}));
    QCOMPARE(cols->row_count(), int64_t(3));
    // Leaving out columns only changes what the new frame shows, so it reads the same table as
    // before and no cells are copied.
    QCOMPARE(cols->table_sql(), df->table_sql());
}

void TestCoreFrame::query_over_two_frames()
{
    // Two column names that differ only in case would clash in SQL, where identifiers ignore it.
    // The statement below therefore takes its names from column_sql and not from what the frame
    // shows.
    const DataFramePtr left = DataFrame::from_rows({"key", "Key"}, {"int64", "object"},
                                                   {{int64_t(1), QString("a")}, {int64_t(2), QString("b")}});
    const DataFramePtr right = DataFrame::from_rows({"key", "when"}, {"int64", "datetime64[ns]"},
                                                    {{int64_t(2), duck::Timestamp{timestamp_micros(2021, 5, 6)}},
                                                     {int64_t(1), duck::Timestamp{timestamp_micros(2020, 1, 2, 3)}}});
    const QString sql = QString("SELECT l.%1, l.%2, r.%3, CAST(r.%3 AS DATE) AS d, $1 AS tag FROM %4 l JOIN %5 r "
                                "ON l.%1 = r.%6 ORDER BY l.%1")
                            .arg(left->column_sql(0), left->column_sql(1), right->column_sql(1), left->table_sql(),
                                 right->table_sql(), right->column_sql(0));
    // The text with the quote is bound as $1, so it needs no escaping. The names given here
    // replace those of the statement, which is how "d" comes out as "day".
    const DataFramePtr joined = DataFrame::from_query(sql, {QString("it's")}, {"key", "Key", "when", "day", "tag"});
    QCOMPARE(joined->dtypes(), (QStringList{"int64", "object", "datetime64[ns]", "datetime64[ns]", "object"}));
    QCOMPARE(joined->cell_text(0, 2), QString("2020-01-02 03:00:00"));
    QCOMPARE(joined->cell_text(0, 3), QString("2020-01-02 00:00:00")); // a date becomes a timestamp
    QCOMPARE(joined->cell_text(1, 4), QString("it's"));
    // Result names are made unique; NaN becomes missing.
    const DataFramePtr dup = DataFrame::from_query("SELECT 1 AS a, 2 AS a, 'NaN'::DOUBLE AS n, 1.5::DECIMAL(4,2) AS d");
    // The second "a" is renamed as pandas would do it, since frames look columns up by name and
    // two equal names could not be told apart. The decimal comes out as float64.
    QCOMPARE(dup->columns(), (QStringList{"a", "a.1", "n", "d"}));
    QVERIFY(is_na(dup->value(0, 2)));
    QCOMPARE(dup->dtypes().last(), QString("float64"));
    // An error of the engine is passed on as a UserError, the type a caller shows to the user.
    QVERIFY_EXCEPTION_THROWN(DataFrame::from_query("SELECT * FROM no_such_table"), UserError);
}

void TestCoreFrame::concurrent_readers_and_writers()
{
    const DataFramePtr df = DataFrame::from_query("SELECT range AS i, range % 7 AS k FROM range(20000)");
    // Failures are reported by returning false and counted over the six threads, as QCOMPARE ends
    // its function with a plain return and would not fit a lambda that returns bool.
    QCOMPARE(failing_threads(6, [&](int t) {
                 for (int k = 0; k < 20; ++k) {
                     // Gives each thread and round its own starting row: thread 2 in round 3
                     // begins at 2 * 997 + 3 * 113 = 2333. The remainder keeps the start below
                     // 19,900, so a full window of 80 rows fits into the 20,000.
                     const int64_t begin = (t * 997 + k * 113) % 19900;
                     const FrameWindow w = df->window(begin, begin + 80);
                     if (w.rows != 80 || std::get<int64_t>(w.at(0, 0)) != begin)
                         return false;
                     // Makes a new frame while other threads read the shared one. k runs from 0 to
                     // 6, so seven groups are expected each time.
                     const DataFramePtr p = df->pivot_table("i", {"k"}, std::nullopt, PivotAgg::SUM);
                     if (p->row_count() != 7)
                         return false;
                 }
                 return true;
             }),
             0);
}

// Runs the tests under a QCoreApplication without a window system, so they also work where there
// is no display. The include after it brings in the generated code for the class, which is needed
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestCoreFrame)
#include "test_core_frame.moc"
