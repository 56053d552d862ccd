/*
 * These tests drive the DuckDB wrapper through in-memory databases, and one on disk, checking what
 * statements, copied columns, position scans, row sets and the lvx_ SQL functions give back.
 * Expected values come from literals, from arithmetic on the row number, or from plainer SQL run
 * beside the function under test. Failing SQL is expected as an OPResult with its error set, while
 * a bad index, an unreadable column kind or a failed construction is expected as an LVXException.
 * Each test opens its own database, so the tests share no state and can run alone.
 */
#include "lumivorexcore/frame/DuckDb.h"
#include "lumivorexcore/frame/NumberFunctions.h"
#include "lumivorexcore/result/Err.h"

#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

using namespace lumivorexcore;
using namespace lumivorexcore::duck;

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// is not run as a test: it fills the table for the slot of the same name, which then runs once for
// each row. A new table-driven test needs both slots declared here, with names that match exactly.
class TestCoreDuckDb : public QObject {
    Q_OBJECT
private slots:
    void pinned_version();
    void typed_round_trip_data();
    void typed_round_trip();
    void bound_values_cannot_change_the_statement();
    void errors_come_back_as_results();
    void results_span_several_chunks();
    void copied_pieces_join_into_one_column();
    void copied_columns_read_as_stored_data();
    void copied_columns_read_as_stored();
    void range_statements_read_their_connections_range();
    void file_database_keeps_data();
    void quoting();
    void number_functions_data();
    void number_functions();
    void row_sets_mark_rows_while_alive();
    void rows_scanned_where_they_go_data();
    void rows_scanned_where_they_go();
    void integer_text_test();
    void iso_date_text();
    void checked_number_reads();
};

// Ties the tests to one DuckDB release: linking another one fails here first, before differences
// in casts, error texts or number formatting show up in the tests below.
void TestCoreDuckDb::pinned_version() { QCOMPARE(Database::library_version(), QString("v1.5.6")); }

void TestCoreDuckDb::typed_round_trip_data()
{
    QTest::addColumn<QString>("sql_type");
    QTest::addColumn<QString>("literal");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expected"); // the value's text form
    QTest::newRow("bool") << "BOOLEAN" << "true" << int(ColumnKind::Boolean) << "true";
    QTest::newRow("int8") << "TINYINT" << "-7" << int(ColumnKind::Int8) << "-7";
    QTest::newRow("int32") << "INTEGER" << "2147483647" << int(ColumnKind::Int32) << "2147483647";
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: a path through double would give
    // back 9007199254740992.
    QTest::newRow("int64 above 2^53") << "BIGINT" << "9007199254740993" << int(ColumnKind::Int64)
                                      << "9007199254740993";
    // The largest UBIGINT is past the signed 64-bit range, so reading it as int64_t would give -1.
    QTest::newRow("uint64 max") << "UBIGINT" << "18446744073709551615" << int(ColumnKind::UInt64)
                                << "18446744073709551615";
    QTest::newRow("double") << "DOUBLE" << "0.1" << int(ColumnKind::Double) << "0.1";
    QTest::newRow("float") << "FLOAT" << "1.5" << int(ColumnKind::Float) << "1.5";
    QTest::newRow("short text") << "VARCHAR" << "'abc'" << int(ColumnKind::Varchar) << "abc";
    // DuckDB keeps texts of up to 12 bytes inside the string entry and longer ones behind a
    // pointer, so the short and the long text take different ways out of a chunk.
    QTest::newRow("long non-ascii text") << "VARCHAR" << "'Ünïcødé text longer than twelve bytes'"
                                         << int(ColumnKind::Varchar) << "Ünïcødé text longer than twelve bytes";
    // Timestamps are compared as microseconds since 1970: 1709214301 seconds and a half become
    // 1709214301500000. The date below counts days, and the day before 1970-01-01 is -1.
    QTest::newRow("timestamp") << "TIMESTAMP" << "'2024-02-29 13:45:01.5'" << int(ColumnKind::Timestamp)
                               << "1709214301500000";
    QTest::newRow("date") << "DATE" << "'1969-12-31'" << int(ColumnKind::Date) << "-1";
}

// Gives one comparable text for whichever alternative the variant holds. The bool branch has to
// come before the last one, where QString::number would print 1 or 0. Doubles are printed with
// QString::number's default of six significant digits, so this cannot prove two doubles equal;
// copied_columns_read_as_stored compares their bytes instead.
static QString text_of(const Value& v)
{
    return std::visit(
        [](const auto& x) -> QString {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return "NULL";
            else if constexpr (std::is_same_v<T, bool>)
                return x ? "true" : "false";
            else if constexpr (std::is_same_v<T, double>)
                return QString::number(x);
            else if constexpr (std::is_same_v<T, QString>)
                return x;
            else if constexpr (std::is_same_v<T, Timestamp>)
                return QString::number(x.micros);
            else if constexpr (std::is_same_v<T, Date>)
                return QString::number(x.days);
            else if constexpr (std::is_same_v<T, Timedelta>)
                return QString::number(x.micros);
            else
                return QString::number(x);
        },
        v);
}

void TestCoreDuckDb::typed_round_trip()
{
    QFETCH(QString, sql_type);
    QFETCH(QString, literal);
    QFETCH(int, kind);
    QFETCH(QString, expected);
    auto db = std::make_shared<Database>();
    Connection con(db);
    QVERIFY(con.execute(QString("CREATE TABLE t (v %1)").arg(sql_type)).success);
    // The second row is a NULL of the same type, so each type is checked for a value and for a
    // missing one in the same column.
    QVERIFY(con.execute(QString("INSERT INTO t VALUES (%1), (NULL)").arg(literal)).success);
    QueryResult r;
    const OPResult res = con.execute("SELECT v FROM t", &r);
    QVERIFY2(res.success, qPrintable(res.details.value_or(res.msg)));
    QCOMPARE(r.row_count(), int64_t(2));
    QCOMPARE(r.column_name(0), QString("v"));
    QCOMPARE(int(r.column_kind(0)), kind);
    QVERIFY(!r.is_null(0, 0));
    QCOMPARE(text_of(r.value(0, 0)), expected);
    // Arguments are column first, then row: (0, 1) is the NULL in the second row. is_null() on the
    // result and is_null() on the Value read from it have to agree.
    QVERIFY(r.is_null(0, 1));
    QVERIFY(duck::is_null(r.value(0, 1)));
    // Read a column at a time, the same values.
    const std::vector<Value> column = r.column(0);
    QCOMPARE(column.size(), std::size_t(2));
    QCOMPARE(text_of(column[0]), expected);
    QVERIFY(duck::is_null(column[1]));

    // The same value bound as a parameter comes back equal.
    const Value v = r.value(0, 0);
    QueryResult r2;
    // The comparison runs inside the engine, so it tests the value as bound and not its text form.
    // The cast gives the parameter its type, and LIMIT 1 takes the row with the value; against the
    // NULL row the comparison would give NULL, not true.
    QVERIFY(con.execute(QString("SELECT CAST($1 AS %1) = v AS same FROM t LIMIT 1").arg(sql_type), &r2, {v})
                .success);
    QCOMPARE(text_of(r2.value(0, 0)), QString("true"));
}

void TestCoreDuckDb::bound_values_cannot_change_the_statement()
{
    auto db = std::make_shared<Database>();
    Connection con(db);
    QVERIFY(con.execute("CREATE TABLE t (name VARCHAR)").success);
    // Pasted into the statement, this text would close the literal, drop the table and comment out
    // the rest. Bound as $1 it has to come back character for character, from a table that still
    // exists.
    const QString evil = "x'); DROP TABLE t; --";
    QVERIFY(con.execute("INSERT INTO t VALUES ($1)", nullptr, {evil}).success);
    QueryResult r;
    QVERIFY(con.execute("SELECT name FROM t", &r).success);
    QCOMPARE(r.row_count(), int64_t(1));
    QCOMPARE(std::get<QString>(r.value(0, 0)), evil);
}

void TestCoreDuckDb::errors_come_back_as_results()
{
    auto db = std::make_shared<Database>();
    Connection con(db);
    QueryResult r;
    OPResult res = con.execute("SELECT * FROM no_such_table", &r);
    QVERIFY(res.error);
    QVERIFY(res.details && res.details->contains("no_such_table"));
    // A failed statement leaves the result with no rows, so a caller that goes on to read it finds
    // nothing instead of stale values.
    QCOMPARE(r.row_count(), int64_t(0));
    // The statement itself is valid; it is the bound text, not readable as a number, that makes it
    // fail. Errors that depend on values have to arrive as results too.
    res = con.execute("SELECT $1 + 1", &r, {QString("not a number")});
    QVERIFY(res.error);
    res = con.execute("SELEC 1");
    QVERIFY(res.error);
    QVERIFY(res.details->contains("syntax error"));
    // The same connection and the same QueryResult work again after three failures. The result has
    // one column and one row, so column 1 and row 5 are both out of range, and reading them throws
    // instead of returning an error.
    QVERIFY(con.execute("SELECT 1", &r).success);
    QVERIFY_EXCEPTION_THROWN(r.value(1, 0), LVXException);
    QVERIFY_EXCEPTION_THROWN(r.value(0, 5), LVXException);
    // A list has no alternative in Value: the statement succeeds and the column reports the kind
    // Other, and only reading the value throws.
    QVERIFY(con.execute("SELECT [1, 2] AS l", &r).success);
    QCOMPARE(int(r.column_kind(0)), int(ColumnKind::Other));
    QVERIFY_EXCEPTION_THROWN(r.value(0, 0), LVXException);
}

void TestCoreDuckDb::results_span_several_chunks()
{
    auto db = std::make_shared<Database>();
    Connection con(db);
    QueryResult r;
    QVERIFY(con.execute("SELECT range AS i, range * 2 AS j, CASE WHEN range % 3 = 0 THEN NULL ELSE 't' || range END "
                        "AS s FROM range(10000)",
                        &r)
                .success);
    QCOMPARE(r.row_count(), int64_t(10000));
    // DuckDB's standard chunk is 2048 rows, so 2047 and 2048 lie on the two sides of the first
    // chunk edge, 5000 falls in the third chunk and 9999 is the last row, in a chunk that is not
    // full.
    for (int64_t row : {int64_t(0), int64_t(2047), int64_t(2048), int64_t(5000), int64_t(9999)}) {
        QCOMPARE(std::get<int64_t>(r.value(0, row)), row);
        QCOMPARE(std::get<int64_t>(r.value(1, row)), row * 2);
    }
    // A column read whole: every row in order, across the chunks.
    const std::vector<Value> j = r.column(1), texts = r.column(2);
    QCOMPARE(j.size(), std::size_t(10000));
    QCOMPARE(texts.size(), std::size_t(10000));
    for (int64_t row = 0; row < 10000; ++row) {
        QCOMPARE(std::get<int64_t>(j[std::size_t(row)]), row * 2);
        if (row % 3 == 0)
            QVERIFY(duck::is_null(texts[std::size_t(row)]));
        else
            QCOMPARE(std::get<QString>(texts[std::size_t(row)]), QString("t%1").arg(row));
    }
    QVERIFY_EXCEPTION_THROWN(r.column(3), LVXException);
}

// A kept statement reading window_range_sql() reads the range set for each
// run, on its own connection, while other connections (of this database or
// another one) run the same text with other ranges; it keeps working after
// the table changed under it.
// Columns copied in pieces and joined read as one column at every row, the
// pieces' edges included; texts of few distinct values repeated in every
// piece are held once (the joined column takes less than its pieces, which
// held them each, did),
// and the bytes held come back to what they were once it is gone.
void TestCoreDuckDb::copied_pieces_join_into_one_column()
{
    auto db = std::make_shared<Database>();
    Connection con(db);
    // The last piece is shorter than the others on purpose, so joining cannot take the row's piece
    // count for granted: it starts at 80000 and asks for min(40000, 90000 - 80000) = 10000 rows.
    const int64_t rows = 90000, piece = 40000; // pieces of 40,000, 40,000 and 10,000 rows
    // The count covers the whole process, not this test's columns, so the test compares with the
    // count at its start and not with zero.
    const int64_t held = CopiedColumn::bytes_held();
    // These two lambdas repeat in C++ what the statement computes for t and u. Row 61235 has t =
    // 100 times k followed by 235, and u = 1 * 200 + 35 = 235.
    auto text = [](int64_t i) { return QString("k").repeated(100) + QString::number(i % 1000); };
    // 200 distinct texts in each piece, 600 in all: joined codes wider than the pieces'.
    auto local = [piece](int64_t i) { return QString::number(i / piece * 200 + i % 200); };
    {
        std::vector<std::vector<std::shared_ptr<CopiedColumn>>> made;
        std::size_t piece_bytes = 0;
        for (int64_t first = 0; first < rows; first += piece) {
            made.emplace_back();
            // The first selected column, pos, says where a row belongs and is not copied, so five
            // selected columns give four. The blank after each modulo sign in the text is needed:
            // QString::arg takes a percent sign directly followed by a digit as a place marker.
            const OPResult r = con.copy_columns(
                QStringLiteral("SELECT range AS pos, CASE WHEN range % 7 = 0 THEN NULL ELSE repeat('k', 100) || "
                               "(range % 1000) END AS t, range * 3 AS n, CAST(range // %3 * 200 + range % 200 AS "
                               "VARCHAR) AS u, CASE WHEN range % 5 = 0 THEN NULL ELSE 'item' END AS c FROM range(%1, %2)")
                    .arg(first)
                    .arg(std::min(first + piece, rows))
                    .arg(piece),
                first, std::min(piece, rows - first), nullptr, &made.back());
            QVERIFY2(r.success, qPrintable(r.msg));
            QCOMPARE(made.back().size(), std::size_t(4));
            // Measured before the pieces are moved into joined(), as the sum that the joined
            // column has to stay under.
            piece_bytes += made.back()[0]->bytes();
        }
        // joined() takes the pieces of a single column in row order, so the columns of each piece
        // are sorted into one list per column. They are moved, which leaves no second owner in
        // made to keep the pieces' bytes counted.
        std::vector<std::shared_ptr<CopiedColumn>> texts, numbers, locals, ones;
        for (auto& m : made) {
            texts.push_back(std::move(m[0]));
            numbers.push_back(std::move(m[1]));
            locals.push_back(std::move(m[2]));
            ones.push_back(std::move(m[3]));
        }
        const auto t = CopiedColumn::joined(std::move(texts));
        const auto n = CopiedColumn::joined(std::move(numbers));
        const auto u = CopiedColumn::joined(std::move(locals));
        // One text in every piece: no codes held, the missing rows marked.
        const auto c = CopiedColumn::joined(std::move(ones));
        // The limit is 90000 / 4 + 4096 = 26596 bytes. One bit per row to mark the missing rows
        // takes 11250, while a code of even one byte per row would take 90000 and fail.
        QVERIFY2(c->bytes() < std::size_t(rows) / 4 + 4096, qPrintable(QString::number(c->bytes())));
        QCOMPARE(t->rows(), rows);
        QVERIFY2(t->bytes() < piece_bytes, qPrintable(QString("%1 of %2").arg(t->bytes()).arg(piece_bytes)));
        // The rows lie at both ends, on either side of each piece edge (39999 and 40000, 79999 and
        // 80000) and inside the second piece. At 61235 n is 183705 and c is NULL, since 61235 is a
        // multiple of 5.
        for (const int64_t i : {int64_t(0), int64_t(1), piece - 1, piece, piece + 1, 2 * piece - 1, 2 * piece,
                                int64_t(61235), rows - 1}) {
            if (i % 7 == 0)
                QVERIFY(is_null(t->value(i)));
            else
                QCOMPARE(std::get<QString>(t->value(i)), text(i));
            QCOMPARE(std::get<int64_t>(n->value(i)), i * 3);
            QCOMPARE(std::get<QString>(u->value(i)), local(i));
            if (i % 5 == 0)
                QVERIFY(is_null(c->value(i)));
            else
                QCOMPARE(std::get<QString>(c->value(i)), QString("item"));
        }
        QVERIFY(CopiedColumn::bytes_held() > held);
    }
    // The block above has to end before this: its joined columns are released there, and the count
    // returns to the starting value only once they are gone.
    QCOMPARE(CopiedColumn::bytes_held(), held);
    {
        // 70,000 distinct texts in each of three pieces: codes of 3 bytes
        // into one dictionary kept as UTF-8.
        const int64_t big = 280000;
        std::vector<std::shared_ptr<CopiedColumn>> pieces;
        for (int64_t first = 0; first < 3 * big; first += big) {
            std::vector<std::shared_ptr<CopiedColumn>> m;
            // 7919 shares no factor with 70000, so any 70000 consecutive rows give 70000 different
            // texts and a piece of 280000 rows runs through them four times. That is more than the
            // 65536 values two-byte codes can tell apart.
            const OPResult r = con.copy_columns(
                QStringLiteral("SELECT range AS pos, 'é' || (range * 7919 % 70000) AS t FROM range(%1, %2)").arg(first).arg(first + big),
                first, big, nullptr, &m);
            QVERIFY2(r.success, qPrintable(r.msg));
            pieces.push_back(std::move(m[0]));
        }
        const auto t = CopiedColumn::joined(std::move(pieces));
        // The limit is 840000 rows * 3 bytes = 2520000 for the codes, plus 1200000 for the
        // dictionary and small extras. A text here is at most 7 bytes of UTF-8, two for the é and
        // five digits, so 70000 of them take at most 490000 bytes.
        QVERIFY2(t->bytes() < std::size_t(3 * big) * 3 + 1200000, qPrintable(QString::number(t->bytes())));
        for (const int64_t i : {int64_t(0), big - 1, big, 2 * big + 1, 3 * big - 1})
            QCOMPARE(std::get<QString>(t->value(i)), QString("é%1").arg(i * 7919 % 70000));
    }
}

// A copied column reads every row as the statement gives it (doubles bit for
// bit). Texts stay coded (few distinct ones), fill the dictionary exactly, or
// outgrow it part of the way through (the rows before are moved out of the
// codes), NULL and the empty text apart; doubles that are whole numbers of a
// power of ten's parts are held in fewer bytes, others as they are.
void TestCoreDuckDb::copied_columns_read_as_stored_data()
{
    // The expression is put into the statement through QString::arg, so a modulo has to be written
    // with a blank after the sign, as in range % 37. Without it the digits would be read as a
    // place marker.
    QTest::addColumn<QString>("expr"); // over range(rows)
    QTest::addColumn<int>("rows");
    // Numbers: the bytes a row holds (0: a bit or none; a mask of missing
    // values aside); -1 not asked.
    QTest::addColumn<int>("width");
    // 4,000 rows code at most 1,000 distinct texts.
    QTest::newRow("few distinct") << "'v' || (range % 37)" << 4000 << -1;
    QTest::newRow("dictionary just full") << "'text number ' || (range % 1000)" << 4000 << -1;
    // One distinct text more than the row above it. The last new text first appears at row 1000,
    // so rows already coded have to be carried over when the coding is given up.
    QTest::newRow("one text past the dictionary") << "'text number ' || (range % 1001)" << 4000 << -1;
    QTest::newRow("every text distinct") << "'long enough not to be inlined ' || range" << 20000 << -1;
    QTest::newRow("distinct from the middle on")
        << "CASE WHEN range < 10000 THEN 'same' ELSE 'row ' || range END" << 20000 << -1;
    // The lengths fall on both sides of the 12 bytes DuckDB keeps inline: é日本 with a digit is 9
    // bytes, and the repeated x runs from 3 to 39.
    QTest::newRow("NULL, empty and others")
        << "CASE range % 5 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN 'é日本' || (range % 3) "
           "ELSE repeat('x', CAST(range % 40 AS INTEGER)) END"
        << 30000 << -1;
    // The parts run up to 999999 hundredths, too many for two bytes (32767) and within three
    // (8388607). Thousandths from -10000 to 9999, in the next row, fit two.
    QTest::newRow("cents") << "CAST((range * 2654435761) % 1000000 AS DOUBLE) / 100.0" << 20000 << 3;
    QTest::newRow("thousandths, negative too") << "CAST(range - 10000 AS DOUBLE) / 1000.0" << 20000 << 2;
    QTest::newRow("whole numbers with NULLs")
        << "CASE WHEN range % 9 = 0 THEN NULL ELSE CAST(range * 7 AS DOUBLE) END" << 20000 << 3;
    QTest::newRow("ten-thousandths") << "CAST(range AS DOUBLE) / 10000.0" << 20000 << 2;
    QTest::newRow("a third") << "CAST(range AS DOUBLE) / 3.0" << 20000 << 8;
    // The largest value is near 2e11, and with its half counted in tenths it is near 2e12, far
    // past four bytes, so the doubles are kept as they are.
    QTest::newRow("past 4 bytes") << "CAST(range AS DOUBLE) * 1e7 + 0.5" << 20000 << 8;
    // As a count of hundredths -0.0 would become 0 and lose its sign. It equals 0.0 in a
    // comparison but not bit for bit, so one such row makes the whole column keep its doubles.
    QTest::newRow("negative zero among cents")
        << "CASE WHEN range = 12345 THEN CAST('-0.0' AS DOUBLE) ELSE CAST(range AS DOUBLE) / 100.0 END" << 20000 << 8;
    QTest::newRow("NaN among cents")
        << "CASE WHEN range = 19999 THEN CAST('NaN' AS DOUBLE) ELSE CAST(range AS DOUBLE) / 100.0 END" << 20000 << 8;
    // The odd value comes in the very first row here, and in the very last in the row above, so
    // neither end of the column may go unchecked.
    QTest::newRow("infinity among whole numbers")
        << "CASE WHEN range = 0 THEN CAST('inf' AS DOUBLE) ELSE CAST(range AS DOUBLE) END" << 20000 << 8;
    // Row 1 gives 0.1 + 0.2 = 0.30000000000000004, which is not the double nearest to 0.3. Held as
    // 3 tenths it would read back with different bits.
    QTest::newRow("sums that are not quite tenths") << "CAST(range AS DOUBLE) * 0.1 + 0.2" << 20000 << 8;
    // Values that need more bytes, or a finer scale, only late in the rows.
    QTest::newRow("whole numbers, then cents") << "CASE WHEN range < 10000 THEN CAST(range AS DOUBLE) ELSE "
                                                  "CAST(range AS DOUBLE) / 100.0 END"
                                               << 20000 << 3;
    // Scale and size act together: 9999 * 100000 = 999900000 fits four bytes as a whole number,
    // but once later rows need thousandths it becomes 999900000000 and does not.
    QTest::newRow("large whole numbers, then thousandths past 4 bytes")
        << "CASE WHEN range < 10000 THEN CAST(range * 100000 AS DOUBLE) ELSE CAST(range AS DOUBLE) / 1000.0 END"
        << 20000 << 8;
    QTest::newRow("a third, last") << "CASE WHEN range = 19999 THEN 1.0 / 3.0 ELSE CAST(range AS DOUBLE) END" << 20000
                                   << 8;
    // The largest values of the three parts are 99, 29997 and 1999900000, so the width has to grow
    // twice and end at four bytes, with the rows stored before still reading the same.
    QTest::newRow("bytes, then shorts, then ints")
        << "CASE WHEN range < 5000 THEN range % 100 WHEN range < 10000 THEN range * 3 ELSE range * 100000 END" << 20000
        << 4;
    // -129 is one below the least signed byte, while the other rows reach only 119, so a single
    // late row takes the column to two bytes.
    QTest::newRow("negative, late") << "CASE WHEN range = 15000 THEN -129 ELSE range % 120 END" << 20000 << 2;
    QTest::newRow("past 4 bytes, last") << "CASE WHEN range = 19999 THEN 3000000000 ELSE range % 100 END" << 20000 << 8;
    QTest::newRow("integers with NULLs") << "CASE WHEN range % 3 = 0 THEN NULL ELSE CAST(range - 10000 AS INTEGER) END"
                                         << 20000 << 2;
    // The last value has its top bit set. Taken as signed it would be -1 and seem to fit one byte,
    // so the width has to be chosen by the column's unsigned type.
    QTest::newRow("unsigned past the signed range, last")
        << "CASE WHEN range = 19999 THEN CAST(18446744073709551615 AS UBIGINT) ELSE CAST(range AS UBIGINT) END"
        << 20000 << 8;
    // Values up to 59999 need the unsigned two-byte range. Judged as signed numbers they would
    // take a third byte and miss the expected width.
    QTest::newRow("unsigned shorts past the signed range") << "CAST((range * 7919) % 60000 AS USMALLINT)" << 20000 << 2;
    // Width 0 here means the rows follow a fixed step and hold no value each: the step is 1 in
    // this row, -3 in the next and 0 for the constant.
    QTest::newRow("row numbers") << "range" << 20000 << 0;
    QTest::newRow("stepping down from a large start") << "1000000000000 - range * 3" << 20000 << 0;
    QTest::newRow("a constant") << "CAST(7 AS SMALLINT)" << 20000 << 0;
    // One row out of step ends the fixed step for the whole column. 19998 is then the largest
    // value, and two bytes hold it.
    QTest::newRow("row numbers, one off last") << "CASE WHEN range = 19999 THEN 5 ELSE range END" << 20000 << 2;
    QTest::newRow("row numbers, a NULL late") << "CASE WHEN range = 15000 THEN NULL ELSE range END" << 20000 << 2;
    QTest::newRow("large row numbers, then one out of step")
        << "CASE WHEN range = 19000 THEN 0 ELSE range + 3000000000 END" << 20000 << 8;
    QTest::newRow("two row numbers") << "range + 1" << 2 << -1;
    QTest::newRow("stepping down from the largest integer") << "9223372036854775807 - range" << 20000 << 0;
    // Between row 2 (2000000000000) and row 3 (the least 64-bit integer) the difference itself
    // does not fit 64 bits, so a search for a fixed step must not rely on plain signed
    // subtraction.
    QTest::newRow("the smallest integer, out of step")
        << "CASE WHEN range = 3 THEN CAST(-9223372036854775808 AS BIGINT) ELSE range * 1000000000000 END" << 20000 << 8;
    QTest::newRow("tiny numbers") << "CAST(range AS DOUBLE) * 1e-300" << 20000 << 8;
    // 20001 rows are one more than a multiple of 8, so the last byte of bits is only partly used.
    QTest::newRow("booleans with NULLs") << "CASE WHEN range % 7 = 0 THEN NULL ELSE range % 3 = 0 END" << 20001 << 0;
    QTest::newRow("three-byte integers") << "CAST((range * 7919) % 16000000 AS INTEGER) - 8000000" << 20000 << 3;
    // -8388608 is -2^23, the least value of three signed bytes. The two rows after this one step
    // just outside, to 8388608 and -8388609, and need four.
    QTest::newRow("the least three-byte integer") << "CASE WHEN range = 5 THEN -8388608 ELSE range * 3 END" << 20000 << 3;
    QTest::newRow("just past three bytes, last") << "CASE WHEN range = 19999 THEN 8388608 ELSE range * 3 END" << 20000 << 4;
    QTest::newRow("just below three bytes, late") << "CASE WHEN range = 15000 THEN -8388609 ELSE range END" << 20000 << 4;
    // Integers that are only 0 or 1 take a bit each, which counts as width 0; with NULLs a second
    // bit per row marks the missing ones. A single 2 brings the column to a whole byte.
    QTest::newRow("zeros and ones") << "(range * 7919) % 2" << 20000 << 0;
    QTest::newRow("zeros and ones with NULLs") << "CASE WHEN range % 5 = 0 THEN NULL ELSE (range * 7919) % 2 END" << 20000
                                               << 0;
    QTest::newRow("zeros and ones, then a two") << "CASE WHEN range = 15000 THEN 2 ELSE (range * 7919) % 2 END" << 20000
                                                << 1;
    QTest::newRow("unsigned bytes of 0 and 1") << "CAST(range % 5 = 0 AS UTINYINT)" << 20000 << 0;
    QTest::newRow("bytes, then a negative one")
        << "CASE WHEN range = 15000 THEN -100 ELSE CAST(range % 100 AS TINYINT) END" << 20000 << 1;
    // 99.99 is 9999 hundredths at first and 99990 thousandths once the finer scale is needed, so
    // rows already stored have to be multiplied as well as widened, here to three bytes.
    QTest::newRow("cents, then a finer scale in three bytes")
        << "CASE WHEN range < 10000 THEN CAST(range AS DOUBLE) / 100.0 ELSE CAST(range AS DOUBLE) / 1000.0 END" << 20000
        << 3;
    QTest::newRow("one text") << "'item'" << 20000 << 0;
    QTest::newRow("one text and NULLs") << "CASE WHEN range % 3 = 0 THEN NULL ELSE 'é' END" << 20000 << 0;
    // 300 distinct texts need more than the 256 values of a one-byte code, and 70000 in the next
    // row more than the 65536 of a two-byte one.
    QTest::newRow("codes past one byte") << "'t' || (range % 300)" << 4000 << -1;
    QTest::newRow("codes past two bytes") << "'t' || (range % 70000)" << 300000 << -1;
}

// Copies the column, then reads the same statement through execute() and compares row by row. A
// fault common to both ways would not show; what it catches is any change that the compact storage
// makes to a value.
void TestCoreDuckDb::copied_columns_read_as_stored()
{
    QFETCH(QString, expr);
    QFETCH(int, rows);
    QFETCH(int, width);
    auto db = std::make_shared<Database>();
    Connection con(db);
    const QString sql = QStringLiteral("SELECT range AS pos, %1 AS v FROM range(%2)").arg(expr).arg(rows);
    std::vector<std::shared_ptr<CopiedColumn>> made;
    const OPResult r = con.copy_columns(sql, 0, rows, nullptr, &made);
    QVERIFY2(r.success, qPrintable(r.msg));
    QCOMPARE(made.size(), std::size_t(1));
    QueryResult want;
    // The copied statement has no order of its own and relies on pos. The plain one needs ORDER BY
    // so that its row i is position i as well.
    QVERIFY(con.execute(sql + QStringLiteral(" ORDER BY pos"), &want).success);
    QCOMPARE(want.row_count(), int64_t(rows));
    const std::vector<Value> values = want.column(1);
    for (int64_t i = 0; i < rows; ++i) {
        const Value& v = values[std::size_t(i)];
        const Value got = made[0]->value(i);
        QVERIFY2(is_null(got) == is_null(v), qPrintable(QString("row %1").arg(i)));
        // Bytes are compared because == is wrong both ways here: it takes -0.0 for 0.0, and it
        // finds NaN unequal to itself.
        if (const double* a = std::get_if<double>(&v)) {
            const double b = std::get<double>(got);
            QVERIFY2(std::memcmp(a, &b, sizeof b) == 0, qPrintable(QString("row %1: %2 read as %3").arg(i).arg(*a).arg(b)));
        } else if (!is_null(v)) {
            // The same alternative of the variant is required before the texts are compared, so
            // that an unsigned value returned as a signed one with the same digits still fails.
            QCOMPARE(got.index(), v.index());
            QCOMPARE(text_of(got), text_of(v));
        }
    }
    if (width >= 0) {
        // The margin of rows / 4 leaves two bits a row, one for bit-sized values and one for the
        // mask of missing ones, plus 4096 for the rest. For 20000 rows of width 2 the bytes must
        // lie in 40000 to 49095, which shuts out width 3 at 60000; for width 0 the end is 9096,
        // below one byte a row.
        const std::size_t held = std::size_t(rows) * std::size_t(width), bytes = made[0]->bytes();
        QVERIFY2(bytes >= held && bytes < held + std::size_t(rows) / 4 + 4096,
                 qPrintable(QString("%1 bytes for %2 rows").arg(bytes).arg(rows)));
    }
}

// The statement text stays the same throughout, and only the begin and end given to
// execute_range() differ. A range leaking from one connection to another, or kept from an earlier
// run, would return rows outside the asked ones.
void TestCoreDuckDb::range_statements_read_their_connections_range()
{
    auto db = std::make_shared<Database>();
    Connection setup(db);
    QVERIFY(setup.execute("CREATE TABLE t AS SELECT range * 3 AS v FROM range(20000)").success);
    const QString sql = QString("SELECT s.v, s.rowid FROM t AS s, %1 AS w WHERE s.rowid >= w.range_begin AND "
                                "s.rowid < w.range_end")
                            .arg(Connection::window_range_sql());
    // The rows of [begin, end) each came once, with their own values.
    auto rows_match = [](const QueryResult& r, int64_t begin, int64_t end) {
        if (r.row_count() != end - begin)
            return false;
        std::vector<bool> seen(std::size_t(end - begin), false);
        for (int64_t k = 0; k < r.row_count(); ++k) {
            const int64_t id = std::get<int64_t>(r.value(1, k));
            if (id < begin || id >= end || seen[std::size_t(id - begin)] || std::get<int64_t>(r.value(0, k)) != id * 3)
                return false;
            seen[std::size_t(id - begin)] = true;
        }
        return true;
    };
    // Worker threads only count failures, and the check follows on the test's own thread: a
    // QVERIFY in the lambda would return from the lambda alone and let the test go on.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            Connection con(db);
            for (int k = 0; k < 40; ++k) {
                // begin is at most 19949 and the length at most 50, so end never passes the
                // table's 20000 rows. With t = 3 and k = 39 the range is 45690 % 19950 = 5790 up
                // to 5833, 43 rows.
                const int64_t begin = (t * 4999 + k * 787) % 19950, end = begin + 1 + (k + t) % 50;
                QueryResult r;
                if (!con.execute_range(sql, &r, begin, end).success || !rows_match(r, begin, end))
                    ++failures;
            }
        });
    // The threads are joined before the comparison, as a failing QCOMPARE returns at once and
    // destroying a thread that is still joinable ends the program.
    for (auto& th : threads)
        th.join();
    QCOMPARE(failures.load(), 0);

    // A connection of another database (numbered apart from this one's).
    Connection other(std::make_shared<Database>());
    QVERIFY(other.execute("CREATE TABLE t AS SELECT range * 3 AS v FROM range(100)").success);
    QueryResult r;
    for (int k = 0; k < 3; ++k) {
        QVERIFY(other.execute_range(sql, &r, k, 90 + k).success);
        QVERIFY(rows_match(r, k, 90 + k));
        QVERIFY(setup.execute_range(sql, &r, 1000 * k, 1000 * k + 7).success);
        QVERIFY(rows_match(r, 1000 * k, 1000 * k + 7));
    }
    // A range reaching past the table is no error and gives the rows there are, 19990 to 19999.
    // After ten more rows are inserted the same range has to give all twenty, so nothing about the
    // table's size may be kept from the run before.
    QVERIFY(setup.execute_range(sql, &r, 19990, 20010).success);
    QVERIFY(rows_match(r, 19990, 20000));
    QVERIFY(setup.execute("INSERT INTO t SELECT range * 3 FROM range(20000, 20010)").success);
    QVERIFY(setup.execute_range(sql, &r, 19990, 20010).success);
    QVERIFY(rows_match(r, 19990, 20010));
    // An empty range succeeds with no rows.
    QVERIFY(setup.execute_range(sql, &r, 5, 5).success);
    QCOMPARE(r.row_count(), int64_t(0));
}

void TestCoreDuckDb::file_database_keeps_data()
{
    // Declared before the connections, the directory is destroyed after them, so the database file
    // is closed by the time its folder is removed.
    QTemporaryDir dir;
    const QString path = dir.filePath("store.duckdb");
    {
        // The block ends the connection and the database it was given before the file is opened
        // again below, so the value read there comes from the file and not from a database still
        // open.
        Connection con(std::make_shared<Database>(path));
        QVERIFY(con.execute("CREATE TABLE t AS SELECT 42 AS answer").success);
    }
    Connection con(std::make_shared<Database>(path));
    QueryResult r;
    QVERIFY(con.execute("SELECT answer FROM t", &r).success);
    // DuckDB types the literal 42 as a 32-bit INTEGER, yet it is read as int64_t: Value holds the
    // smaller signed integers widened.
    QCOMPARE(std::get<int64_t>(r.value(0, 0)), int64_t(42));
    QVERIFY_EXCEPTION_THROWN(Database(dir.filePath("missing/folder/x.duckdb")), LVXException);
}

void TestCoreDuckDb::quoting()
{
    auto db = std::make_shared<Database>();
    Connection con(db);
    // The name holds a double quote, which has to be doubled inside a quoted identifier, as well
    // as a bracket, an apostrophe and a blank at the end that must not be trimmed.
    const QString odd = "we\"ird ]name' ";
    QVERIFY(con.execute(QString("CREATE TABLE t (%1 INTEGER)").arg(Connection::quote_identifier(odd))).success);
    QVERIFY(con.execute(QString("INSERT INTO t VALUES (1)")).success);
    QueryResult r;
    // The condition compares the quoted literal with itself, so it is true for the one row if the
    // quoting is right, and a stray apostrophe would make the statement fail. The two-argument
    // arg() fills both markers in one pass, so text from the first value is not searched for
    // markers.
    QVERIFY(con.execute(QString("SELECT %1 FROM t WHERE %2 = %2").arg(Connection::quote_identifier(odd),
                                                                     Connection::quote_literal("it's")),
                        &r)
                .success);
    QCOMPARE(r.column_name(0), odd);
    QCOMPARE(r.row_count(), int64_t(1));
}

void TestCoreDuckDb::number_functions_data()
{
    // Each function against plain SQL that gives the same values (slower:
    // a list per row, or the argument read twice).
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("plain");
    // The filter drops NaN from a list of one, and taking the first item of an empty list gives
    // NULL.
    QTest::newRow("lvx_nan_null") << "lvx_nan_null(v)" << "list_filter([v], lambda x: NOT isnan(x))[1]";
    // Halves go to the even neighbour: for 2.5, round(1.25) = 1 gives 2, and for 1.5, round(0.75)
    // = 1 gives 2 as well. Other values round the usual way.
    QTest::newRow("lvx_rint") << "lvx_rint(v)"
                              << "list_transform([v], lambda x: CASE WHEN abs(x - trunc(x)) = 0.5 THEN "
                                 "2 * round(x / 2) ELSE round(x) END)[1]";
    // Negative numbers and zero become 0 through greatest(), which nullif() turns into NULL. NaN
    // is kept, as number_functions checks with a constant.
    QTest::newRow("lvx_positive") << "lvx_positive(v)" << "nullif(greatest(v, 0), 0)";
    // pow(x, 0.5)'s values at zero and the infinities, else the exact root
    // (pow() is one unit in the last place off for 730.25).
    QTest::newRow("lvx_sqrt") << "lvx_sqrt(v)"
                              << "CASE WHEN v = 0 OR isinf(v) THEN pow(v, 0.5) WHEN v > 0 AND NOT isnan(v) "
                                 "THEN sqrt(v) END";
}

// Over NULL, NaN, infinities, signed zeros, halves (also where a double has
// no fraction left), and a few chunks of values with NULLs spread over them:
// the same values, the sign of zero and NULL against NaN included.
// Rows marked in memory, tested by a filter of a scan that spans several
// chunks and words of marks, from a connection of another database too.
// A scan by position hands every row over once, at its position, from
// whichever threads scan it; a table whose rowids are not the positions
// 0 .. rows - 1 fails the scan, and what the callback throws ends it.
void TestCoreDuckDb::rows_scanned_where_they_go_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<bool>("ok");

    QTest::newRow("a table") << "t" << true;
    // A subquery can stand in for the table as long as it offers a rowid column, which is what the
    // scan goes by.
    QTest::newRow("tables joined by position")
        << "(SELECT a.rowid AS rowid, a.i, b.d FROM t AS a POSITIONAL JOIN t AS b)"
        << true;
    QTest::newRow("rows in another order") << "(SELECT rowid, i, d FROM t ORDER BY i DESC)" << true;
    // This row and the next still give exactly 300000 rows, so a check of the row count alone
    // would accept them. Here the rowids are 1 to 300000, and in the next 0 to 149999 twice each;
    // only the row after it is short by one.
    QTest::newRow("a position past the end") << "(SELECT rowid + 1 AS rowid, i, d FROM t)" << false;
    QTest::newRow("a position met twice") << "(SELECT rowid // 2 AS rowid, i, d FROM t)" << false;
    QTest::newRow("a position missing") << "(SELECT rowid, i, d FROM t WHERE rowid <> 7000)" << false;
}

void TestCoreDuckDb::rows_scanned_where_they_go()
{
    QFETCH(QString, table);
    QFETCH(bool, ok);
    constexpr int64_t rows = 300000;
    auto db = std::make_shared<Database>();
    Connection con(db);
    QVERIFY(con.execute(QString("CREATE TABLE t AS SELECT range * 3 AS i, CASE WHEN range % 5 = 0 THEN NULL "
                                "ELSE range / 2 END AS d FROM range(%1)")
                            .arg(rows))
                .success);
    // Both start with -1, which the table cannot give, so a position that the scan leaves out
    // keeps a value that fails the comparison below.
    std::vector<int64_t> is(rows, -1);
    std::vector<double> ds(rows, -1.0);
    std::vector<std::atomic<int>> met(rows);
    std::atomic<int> odd_calls{0}; // calls outside their chunk or of other kinds (checked here, not on their threads)
    // The callback may run on several threads. It gets a run of count rows starting at row from of
    // the chunk, which belong at positions at to at + count - 1. For a good table these runs do
    // not overlap, so the plain vectors need no lock; met is atomic so that repeated positions are
    // counted properly.
    const OPResult r = con.scan_by_position(table, {"i", "d"}, rows, [&](const Chunk& ch, int64_t from, int64_t count,
                                                                          int64_t at) {
        if (from < 0 || count < 1 || from + count > ch.rows() || ch.column_count() != 2
            || ch.kind(0) != ColumnKind::Int64 || ch.kind(1) != ColumnKind::Double) {
            ++odd_calls;
            return;
        }
        const int64_t* i = static_cast<const int64_t*>(ch.data(0));
        const double* d = static_cast<const double*>(ch.data(1));
        // A null pointer means that no value of the column is missing. Otherwise a set bit marks a
        // value that is there: chunk row 130 is bit 2 of word 2. The bit is looked up by the row
        // in the chunk, not by k, since a run need not start at row 0.
        const uint64_t* valid = ch.validity(1);
        for (int64_t k = 0; k < count; ++k) {
            const int64_t row = from + k;
            is[std::size_t(at + k)] = i[row];
            ds[std::size_t(at + k)] = valid && !((valid[row >> 6] >> (row & 63)) & 1) ? NAN : d[row];
            ++met[std::size_t(at + k)];
        }
    });
    QCOMPARE(odd_calls.load(), 0);
    QVERIFY2(r.success == ok, qPrintable(r.msg + QLatin1Char(' ') + r.details.value_or(QString())));
    // A refused scan may have called back for some rows before it failed, so what was written then
    // is not looked at.
    if (!ok)
        return;
    for (int64_t p = 0; p < rows; ++p) {
        QCOMPARE(met[std::size_t(p)].load(), 1);
        QCOMPARE(is[std::size_t(p)], p * 3);
        if (p % 5 == 0)
            QVERIFY(std::isnan(ds[std::size_t(p)]));
        else
            QCOMPARE(ds[std::size_t(p)], double(p) / 2);
    }
    // What the callback throws goes on to the caller, and the connection stays usable.
    QVERIFY_EXCEPTION_THROWN(con.scan_by_position(table, {"i"}, rows,
                                                  [](const Chunk&, int64_t, int64_t, int64_t) {
                                                      throw LVXException(QStringLiteral("stop"));
                                                  }),
                             LVXException);
    QueryResult q;
    QVERIFY(con.execute("SELECT count(*) FROM t", &q).success);
    QCOMPARE(std::get<int64_t>(q.value(0, 0)), rows);
}

void TestCoreDuckDb::row_sets_mark_rows_while_alive()
{
    constexpr int64_t rows = 5000;
    // Rounded up to whole words: (5000 + 63) / 64 = 79, with only 8 rows in the last one.
    std::vector<uint64_t> bits(std::size_t((rows + 63) / 64), 0);
    int64_t marked = 0, sum = 0;
    // Rows 63 and 64 are the last bit of the first word and the first bit of the second, and 4999
    // is the last row. That makes 715 multiples of 7 (63 among them) plus two more, 717 marked
    // rows.
    for (int64_t r = 0; r < rows; ++r)
        if (r % 7 == 0 || r == 63 || r == 64 || r == rows - 1) {
            bits[std::size_t(r / 64)] |= uint64_t(1) << (r % 64);
            ++marked;
            sum += r;
        }
    auto other = std::make_shared<Database>();
    Connection con(other);
    QueryResult q;
    QString test;
    {
        // The block sets how long the set lives, and the test text is copied out of it so that the
        // same condition can be run again once the set is gone.
        const RowSet set(bits, rows);
        test = set.test_sql("range");
        // The scanned numbers run from -3 to 5069, past the set on both sides and past the 5056
        // bits its words hold. Those have to test as not marked, without an error, or the count
        // and the sum would be off.
        QVERIFY(con.execute(QString("SELECT count(*), CAST(sum(range) AS BIGINT) FROM range(-3, %1) WHERE %2").arg(rows + 70).arg(test), &q)
                    .success);
        QCOMPARE(std::get<int64_t>(q.value(0, 0)), marked);
        QCOMPARE(std::get<int64_t>(q.value(1, 0)), sum);
        QVERIFY(con.execute(QString("SELECT %1, %2, %3").arg(set.test_sql("NULL"), set.test_sql("63"), set.test_sql("62")), &q)
                    .success);
        QVERIFY(q.is_null(0, 0));
        QCOMPARE(std::get<bool>(q.value(1, 0)), true);
        QCOMPARE(std::get<bool>(q.value(2, 0)), false);
    }
    // The set is gone: a statement naming it fails, as one naming a number never given does.
    QVERIFY(con.execute(QString("SELECT count(*) FROM range(10) WHERE %1").arg(test), &q).error);
    QVERIFY(con.execute("SELECT lvx_row_in(987654321, 1)", &q).error);
    // One word marks 64 rows, so claiming 65 has to be refused when the set is made; otherwise a
    // test of row 64 would read past the words.
    QVERIFY_EXCEPTION_THROWN(RowSet(std::vector<uint64_t>(1, 0), 65), LVXException);
}

void TestCoreDuckDb::number_functions()
{
    QFETCH(QString, call);
    QFETCH(QString, plain);
    auto db = std::make_shared<Database>();
    Connection con(db);
    QVERIFY(con.execute("CREATE TABLE t (v DOUBLE)").success);
    // 0.49999999999999994 becomes 1 if rounding is done by adding a half and cutting, and
    // 4503599627370497.0, an odd number past 2^52, would move to its neighbour the same way.
    // 4503599627370495.5 is the largest double that still has a half.
    QVERIFY(con.execute("INSERT INTO t VALUES (NULL), ('NaN'), ('inf'), ('-inf'), (0.0), ('-0.0'), (0.5), (-0.5), "
                        "(1.5), (2.5), (-2.5), (0.49999999999999994), (-1.4), (2.6), (4503599627370495.5), "
                        "(-4503599627370495.5), (4503599627370497.0), (1e300), (-1e-310), (5e-324)")
                .success);
    // Quarters from -1250 to 1249.75, so wholes, halves and values between them take turns across
    // several chunks. 730.25, which the note on the square root names, is among them at 7921 and
    // is not one of the NULLs.
    QVERIFY(con.execute("INSERT INTO t SELECT CASE WHEN range % 7 = 3 THEN NULL ELSE (range - 5000) / 4.0 END "
                        "FROM range(10000)")
                .success);
    QueryResult r;
    const OPResult res = con.execute(
        QString("SELECT count(*) FROM t WHERE CAST(%1 AS VARCHAR) IS DISTINCT FROM CAST(%2 AS VARCHAR)").arg(call, plain),
        &r);
    QVERIFY2(res.success, qPrintable(res.details.value_or(res.msg)));
    QCOMPARE(std::get<int64_t>(r.value(0, 0)), int64_t(0));

    // Constant arguments, and NULL of no type.
    const QString c = QString(call).replace("(v)", "(%1)");
    QVERIFY(con.execute(QString("SELECT %1, %2, %3").arg(c.arg("NULL"), c.arg("CAST('NaN' AS DOUBLE)"), c.arg("2.5")),
                        &r)
                .success);
    QVERIFY(r.is_null(0, 0));
    QCOMPARE(r.is_null(1, 0), call.startsWith("lvx_nan_null") || call.startsWith("lvx_sqrt"));
    // 2.5 tells the functions apart: rounding to even gives 2, the root is taken, and the other
    // two return it unchanged.
    QCOMPARE(std::get<double>(r.value(2, 0)), call.startsWith("lvx_rint")   ? 2.0
                                              : call.startsWith("lvx_sqrt") ? std::sqrt(2.5)
                                                                            : 2.5);
}

// lvx_is_int gives what the pattern of an integer with blanks around gives,
// on short (inlined) and long texts, NULL, and chunks with NULLs spread over.
void TestCoreDuckDb::integer_text_test()
{
    auto db = std::make_shared<Database>();
    Connection con(db);
    QVERIFY(con.execute("CREATE TABLE t (v VARCHAR)").success);
    // Six of these 23 texts are integers: 7 with and without blanks, -3 between tabs, +0012, the
    // one of 29 digits and the padded one. The size of the number plays no part, only its shape; a
    // line break, a no-break space or a digit outside 0 to 9 does not pass.
    QVERIFY(con.execute("INSERT INTO t VALUES (NULL), (''), (' '), ('+'), ('-'), ('7'), (' 7 '), (E'\\t-3\\t'), "
                        "('+0012'), ('1_000'), ('1.5'), ('1e3'), ('0x10'), ('0b1'), ('+-1'), ('1 2'), (' + 1'), "
                        "(E'\\n1'), ('1\u00a0'), ('\u0663'), ('12345678901234567890123456789'), "
                        "('        12345678901234     '), ('        1234567890123x     ')")
                .success);
    // Of each five rows one is NULL, one ends in .0 and three are integers with up to two blanks
    // in front, which makes 2000, 2000 and 6000 rows.
    QVERIFY(con.execute("INSERT INTO t SELECT CASE WHEN range % 5 = 1 THEN NULL WHEN range % 5 = 2 THEN "
                        "CAST(range AS VARCHAR) || '.0' ELSE repeat(' ', range % 3) || CAST(range - 5000 AS VARCHAR) "
                        "END FROM range(10000)")
                .success);
    QueryResult r;
    const OPResult res = con.execute(
        "SELECT count(*), count(*) FILTER (WHERE lvx_is_int(v)) FROM t WHERE lvx_is_int(v) IS DISTINCT FROM "
        "regexp_full_match(v, '[ \\t]*[+-]?[0-9]+[ \\t]*')",
        &r);
    QVERIFY2(res.success, qPrintable(res.details.value_or(res.msg)));
    QCOMPARE(std::get<int64_t>(r.value(0, 0)), int64_t(0));
    // A NULL gives NULL and so is counted by neither filter: 6006 and 2016 leave out the 2001 NULL
    // rows. Were NULL taken as false, the second count would be 4017.
    QVERIFY(con.execute("SELECT count(*) FILTER (WHERE lvx_is_int(v)), count(*) FILTER (WHERE NOT lvx_is_int(v)) "
                        "FROM t",
                        &r)
                .success);
    QCOMPARE(std::get<int64_t>(r.value(0, 0)), int64_t(6 + 6000));
    QCOMPARE(std::get<int64_t>(r.value(1, 0)), int64_t(16 + 2000));
}

// A text of ten characters is taken as a date exactly when the engine's
// date read of it writes it back unchanged, so that a column of such texts
// can be stored as dates; longer ones (years past 9999) stay text.
void TestCoreDuckDb::iso_date_text()
{
    auto db = std::make_shared<Database>();
    Connection con(db);
    // Months run from 00 to 13 and days from 00 to 32, so each part goes one past its valid range
    // at both ends, and each year also brings days that do not exist, such as 02-30.
    QVERIFY(con.execute("CREATE TABLE t AS SELECT y || '-' || m || '-' || d AS v FROM "
                        "(VALUES ('0000'), ('0001'), ('0999'), ('1582'), ('1900'), ('2000'), ('2004'), ('2100'), "
                        "('9999')) AS ys(y), (SELECT lpad(CAST(range AS VARCHAR), 2, '0') AS m FROM range(14)), "
                        "(SELECT lpad(CAST(range AS VARCHAR), 2, '0') AS d FROM range(33))")
                .success);
    // Each is close to a date but has to be refused. Some are ten characters long and more bytes
    // than that: the one ending in a digit outside ASCII has 11 in UTF-8, so characters and bytes
    // must not be mixed up.
    QVERIFY(con.execute("INSERT INTO t VALUES ('2015-1-01'), ('2015-01-1'), (' 2015-01-01'), ('2015-01-01 '), "
                        "('2015/01/01'), ('2015-01-01T00'), ('+2015-01-01'), ('20150-01-01'), ('2015-01-01 (BC)'), "
                        "('\uff12015-01-01'), (''), ('-001-01-01'), ('2015-01-01 00:00:00'), ('2015-01-0\u0661')")
                .success);
    QueryResult q;
    // coalesce turns the NULL of a failed TRY_CAST into false, so that the expected column can be
    // read as a bool in each row. The day count in the third column stays NULL there and is read
    // only for texts that were taken.
    QVERIFY(con.execute("SELECT v, coalesce(length(v) = 10 AND CAST(TRY_CAST(v AS DATE) AS VARCHAR) = v, false), "
                        "CAST(datediff('day', DATE '1970-01-01', TRY_CAST(v AS DATE)) AS INTEGER) FROM t",
                        &q)
                .success);
    QCOMPARE(q.row_count(), int64_t(9 * 14 * 33 + 14));
    int taken = 0;
    for (int64_t r = 0; r < q.row_count(); ++r) {
        // Kept in a variable because constData() points into it: a temporary would be gone before
        // the bytes are read.
        const QByteArray v = std::get<QString>(q.value(0, r)).toUtf8();
        const bool expected = std::get<bool>(q.value(1, r));
        int32_t days = 0;
        QVERIFY2(iso_date_days(v.constData(), std::size_t(v.size()), &days) == expected, v.constData());
        if (expected) {
            QCOMPARE(int64_t(days), std::get<int64_t>(q.value(2, r)));
            ++taken;
        }
    }
    // That is 2922. Year 0000 adds nothing, 1900 and 2100 are not leap years, and 1582 has its
    // full 365 days, with no gap where the calendar once changed.
    QCOMPARE(taken, 8 * 365 + 2); // every day of the eight real years, 2000 and 2004 leap years
    // Every day of years 1 to 9999 is taken and written back as it was.
    QVERIFY(con.execute("SELECT count(*), count(*) FILTER (WHERE CAST(lvx_iso_date(v) AS VARCHAR) = v AND "
                        "lvx_iso_date(v) = CAST(v AS DATE)), count(lvx_iso_date(NULL)) FROM "
                        "(SELECT CAST(DATE '0001-01-01' + CAST(range AS INTEGER) AS VARCHAR) AS v FROM range(3652059))",
                        &q)
                .success);
    QCOMPARE(std::get<int64_t>(q.value(0, 0)), int64_t(3652059));
    QCOMPARE(std::get<int64_t>(q.value(1, 0)), int64_t(3652059));
    QCOMPARE(std::get<int64_t>(q.value(2, 0)), int64_t(0));
    // 2015-02-30 has the right shape but is no day. The function fails the statement instead of
    // giving NULL, so a column cannot lose a text unnoticed, and the valid row beside it does not
    // save the statement.
    const OPResult bad = con.execute("SELECT lvx_iso_date(v) FROM (VALUES ('2015-01-31'), ('2015-02-30')) AS t(v)", &q);
    QVERIFY(!bad.success);
    QVERIFY2(bad.details.value_or(bad.msg).contains(ISO_DATE_ERROR), qPrintable(bad.details.value_or(bad.msg)));
}

// lvx_int64 gives the integer of every text lvx_is_int takes that fits 64
// bits, as the engine's cast reads it, and fails on any other text;
// lvx_finite passes finite numbers and fails on the others. NULL stays NULL.
void TestCoreDuckDb::checked_number_reads()
{
    auto db = std::make_shared<Database>();
    Connection con(db);
    QVERIFY(con.execute("CREATE TABLE t (v VARCHAR)").success);
    // Eight of these 24 are taken, among them both ends of the 64-bit range and 42 behind enough
    // zeros to exceed 19 digits. One past either end has to fail, and so does
    // 18446744073709551616, which is 2^64 and would wrap round to 0.
    QVERIFY(con.execute("INSERT INTO t VALUES (''), (' '), ('+'), ('-'), ('7'), (' 7 '), (E'\\t-3\\t'), ('+0012'), "
                        "('-0'), ('1_000'), ('1.5'), ('1e3'), ('0x10'), ('+-1'), ('1 2'), (E'\\n1'), ('\u0663'), "
                        "('9223372036854775807'), ('-9223372036854775808'), ('9223372036854775808'), "
                        "('-9223372036854775809'), ('18446744073709551616'), ('  000000000000000000000000042 '), "
                        "('        1234567890123x     ')")
                .success);
    QVERIFY(con.execute("INSERT INTO t SELECT repeat(' ', range % 3) || CAST(range * 7919 - 5000000 AS VARCHAR) "
                        "FROM range(10000)")
                .success);
    QueryResult q;
    // The texts taken: those lvx_is_int takes that the cast reads in 64 bits.
    const QString taken = "lvx_is_int(v) AND TRY_CAST(v AS BIGINT) IS NOT NULL";
    // The WHERE clause keeps the texts lvx_int64 refuses away from it; a single one would fail the
    // whole statement.
    OPResult r = con.execute("SELECT count(*), count(*) FILTER (WHERE lvx_int64(v) IS DISTINCT FROM CAST(v AS BIGINT)), "
                             "count(lvx_int64(NULL)) FROM t WHERE " + taken,
                             &q);
    QVERIFY2(r.success, qPrintable(r.details.value_or(r.msg)));
    QCOMPARE(std::get<int64_t>(q.value(0, 0)), int64_t(8 + 10000));
    QCOMPARE(std::get<int64_t>(q.value(1, 0)), int64_t(0));
    QCOMPARE(std::get<int64_t>(q.value(2, 0)), int64_t(0));
    QVERIFY(con.execute("SELECT v FROM t WHERE NOT (" + taken + ")", &q).success);
    QCOMPARE(q.row_count(), int64_t(16));
    // Each refused text gets a statement of its own, since one error ends a statement and a single
    // run over all of them would prove only that some text fails. The valid 5 before it makes the
    // function work through a good value first.
    for (int64_t row = 0; row < q.row_count(); ++row) {
        QueryResult one;
        const QString v = std::get<QString>(q.value(0, row));
        const OPResult bad =
            con.execute(QStringLiteral("SELECT lvx_int64(v) FROM (VALUES ('5'), (%1)) AS t(v)").arg(Connection::quote_literal(v)),
                        &one);
        QVERIFY2(!bad.success, qPrintable(v));
        QVERIFY2(bad.details.value_or(bad.msg).contains(INT64_TEXT_ERROR), qPrintable(bad.details.value_or(bad.msg)));
    }
    r = con.execute("SELECT sum(lvx_finite(x)), count(lvx_finite(x)) FROM (VALUES (1.5), (NULL), (-2.0)) AS t(x)", &q);
    QVERIFY2(r.success, qPrintable(r.details.value_or(r.msg)));
    // 1.5 - 2.0 = -0.5, and a count of 2 shows that the NULL came through as NULL, neither refused
    // nor turned into a number.
    QCOMPARE(std::get<double>(q.value(0, 0)), -0.5);
    QCOMPARE(std::get<int64_t>(q.value(1, 0)), int64_t(2));
    for (const char* x : {"'inf'", "'-inf'", "'nan'"}) {
        const OPResult bad =
            con.execute(QStringLiteral("SELECT lvx_finite(x) FROM (VALUES (1.0), (CAST(%1 AS DOUBLE))) AS t(x)").arg(x), &q);
        QVERIFY2(!bad.success, x);
        QVERIFY2(bad.details.value_or(bad.msg).contains(FINITE_ERROR), qPrintable(bad.details.value_or(bad.msg)));
    }
}

// Runs the tests under QCoreApplication, so no display is needed. The include after it brings in
// the meta-object code, which has to be compiled here because the Q_OBJECT class is declared in a
// source file and not in a header.
QTEST_GUILESS_MAIN(TestCoreDuckDb)
#include "test_core_duckdb.moc"
