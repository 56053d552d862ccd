// Helpers of the frame tests: the engine's store, a small sales frame, a
// frame stored whole and the comparison of two frames cell by cell.
#pragma once

#include "FrameCells.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace frame_test {

using namespace lumivorexcore;

inline int64_t store_table_count()
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    con->execute("SELECT count(*) FROM duckdb_tables()", &q);
    return std::get<int64_t>(q.value(0, 0));
}

// Columns of a frame table, by their quoted table name.
inline int64_t table_column_count(const QString& quoted_name)
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    con->execute("SELECT count(*) FROM duckdb_columns() WHERE '\"' || table_name || '\"' = $1", &q, {quoted_name});
    return std::get<int64_t>(q.value(0, 0));
}

inline bool table_exists(const QString& quoted_name)
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    con->execute("SELECT count(*) FROM duckdb_tables() WHERE '\"' || table_name || '\"' = $1", &q, {quoted_name});
    return std::get<int64_t>(q.value(0, 0)) == 1;
}

// A small sales frame used by describe and pivot: text keys, an integer
// label, integer and float values with missing ones.
// With `infinite_price`, one price (north, 2020) is +inf.
inline DataFramePtr sales_frame(bool infinite_price = false)
{
    const QStringList names{"region", "year", "units", "price", "flag"};
    const QStringList types{"object", "int64", "int64", "float64", "bool"};
    std::vector<std::vector<CellValue>> rows = {
        {QString("north"), int64_t(2020), int64_t(3), 2.5, true},
        {QString("south"), int64_t(2021), int64_t(7), 1.25, false},
        {QString("north"), int64_t(2021), int64_t(4), std::monostate{}, true},
        {QString("east"), int64_t(2020), std::monostate{}, 9.0, false},
        {QString("south"), int64_t(2020), int64_t(1), 3.5, true},
        {QString("north"), int64_t(2020), int64_t(10), infinite_price ? std::numeric_limits<double>::infinity() : 0.1,
         false},
        {std::monostate{}, int64_t(2021), int64_t(5), 4.0, true},
        {QString("east"), int64_t(2022), int64_t(2), std::monostate{}, true},
        {QString("south"), int64_t(2021), int64_t(6), 7.75, false},
        {QString("north"), std::monostate{}, int64_t(8), 1.0, true},
    };
    return DataFrame::from_rows(names, types, rows);
}

inline QString write_csv(const QTemporaryDir& dir, const QString& name, const DataFramePtr& df)
{
    const QString path = dir.filePath(name);
    const OPResult r = FileWriter::write_csv(df, path);
    if (!r.success)
        qWarning("%s", qPrintable(r.msg));
    return path;
}

// The frame with every column stored in one table: how column steps made
// their frames before formulas were computed when read.
inline DataFramePtr stored_whole(const DataFramePtr& df)
{
    return DataFrame::from_query(df->select_sql(), {}, df->columns());
}

// Both frames hold the same columns, types and cells: in 80-row windows at
// the start, across the first row-group edge and at the end, one cell at a
// time, in their statistics and in their CSV text.
inline void compare_frames(const DataFramePtr& got, const DataFramePtr& want)
{
    QCOMPARE(got->columns(), want->columns());
    QCOMPARE(got->dtypes(), want->dtypes());
    QCOMPARE(got->row_count(), want->row_count());
    const int64_t n = got->row_count();
    for (int64_t begin : {int64_t(0), std::max<int64_t>(0, std::min<int64_t>(122840, n - 80)), std::max<int64_t>(0, n - 80)}) {
        const FrameWindow a = got->window(begin, begin + 80, {}, false), b = want->window(begin, begin + 80, {}, false);
        QCOMPARE(a.rows, b.rows);
        for (int64_t r = 0; r < a.rows; ++r)
            for (int c = 0; c < got->column_count(); ++c)
                QVERIFY2(a.text(r, c) == b.text(r, c) && is_na(a.at(r, c)) == is_na(b.at(r, c)),
                         qPrintable(QString("row %1, column %2: %3 vs %4").arg(begin + r).arg(got->column_name(c),
                                                                                           a.text(r, c), b.text(r, c))));
    }
    for (int c = 0; c < got->column_count(); ++c) {
        QCOMPARE(got->null_count(c), want->null_count(c));
        if (n > 0)
            QCOMPARE(got->cell_text(n - 1, c), want->cell_text(n - 1, c));
    }
    QCOMPARE(FileWriter::to_csv_text(got->describe()), FileWriter::to_csv_text(want->describe()));
    QCOMPARE(FileWriter::to_csv_text(got), FileWriter::to_csv_text(want));
}

// Runs `task(t)` for t = 0..count-1, each on its own thread, all at once:
// the number of tasks that returned false or threw.
inline int failing_threads(int count, const std::function<bool(int)>& task)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back([&, t] {
            try {
                if (!task(t))
                    ++failures;
            } catch (...) {
                ++failures;
            }
        });
    for (auto& th : threads)
        th.join();
    return failures.load();
}

inline Step formula(const QString& name, const QString& expr)
{
    return Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, name}, {StepParam::FORMULA_EXPRESSION, expr}});
}

// Whether two windows hold the same rows: kinds, types, cells and texts.
inline bool same_window(const FrameWindow& a, const FrameWindow& b)
{
    if (a.kind != b.kind || a.element_dtype != b.element_dtype || a.first_row != b.first_row || a.rows != b.rows
        || a.columns != b.columns || a.column_dtypes != b.column_dtypes || a.cells != b.cells)
        return false;
    for (int64_t r = 0; r < a.rows; ++r)
        for (int c = 0; c < int(a.columns.size()); ++c)
            if (a.text(r, c) != b.text(r, c))
                return false;
    return true;
}

// The window [begin, end) of the frame `whole` (stored in one table) as its
// table gives it: a read of more than the grid's rows, cut to the window's.
inline FrameWindow window_as_stored(const DataFramePtr& whole, int64_t begin, int64_t end,
                                    const std::vector<int>& cols, bool common)
{
    const int64_t n = whole->row_count();
    FrameWindow b = whole->window(begin, end + 10001, cols, common);
    const int64_t first = std::clamp<int64_t>(begin, 0, n), last = std::clamp<int64_t>(end, first, n);
    b.rows = last - first;
    b.cells.resize(std::size_t(b.rows) * b.columns.size());
    return b;
}

} // namespace frame_test
