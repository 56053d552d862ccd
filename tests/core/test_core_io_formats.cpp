// JSON, parquet and workbook reads: layouts, folder names, escapes, damaged
// files.
#include "PandasOracle.h"
#include "XlsxFixture.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/worksheet/WsFile.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <numeric>

using namespace lumivorexcore;
using fixture::write_raw_xlsx;

namespace {

// Writes a fixture file, making its parent folders first, and hands the path back so that a data
// row can stream it directly. An empty string means the file could not be opened.
QString write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write(bytes);
    return path;
}

// Runs one statement on the store's shared connection, drops its rows and tells whether it went
// through. The tests use it to have DuckDB write their parquet fixtures.
bool run_sql(const QString& sql)
{
    // The result object is needed just for the call. A test that wants rows back, such as the
    // parquet_metadata query below, calls execute() itself.
    duck::QueryResult q;
    return !FrameStore::instance().connection()->execute(sql, &q).error;
}

// The first `n` columns of `mine` hold the cells of `theirs`, a zero's sign
// kept.
void expect_same_cells(const DataFramePtr& mine_df, const DataFramePtr& theirs_df, int n)
{
    // The row counts come first because the loops below index both windows by the count of
    // `theirs`. A check that fails in this helper returns from the helper alone: the failure is
    // recorded and the calling test goes on.
    QCOMPARE(mine_df->row_count(), theirs_df->row_count());
    // The column list is 0 to n - 1, so a frame with further columns can be held against one that
    // has just the first `n`.
    std::vector<int> cols(static_cast<std::size_t>(n));
    std::iota(cols.begin(), cols.end(), 0);
    const FrameWindow mine = mine_df->window(0, mine_df->row_count(), cols, false);
    const FrameWindow theirs = theirs_df->window(0, theirs_df->row_count(), cols, false);
    for (int c = 0; c < n; ++c)
        for (int64_t r = 0; r < theirs_df->row_count(); ++r) {
            // The cells are compared as typed values; their texts are made just for the failure
            // message.
            const CellValue& a = mine.at(r, c);
            const CellValue& b = theirs.at(r, c);
            QVERIFY2(a == b, qPrintable(QStringLiteral("%1, row %2: %3 for %4")
                                            .arg(theirs_df->column_name(c))
                                            .arg(r)
                                            .arg(mine.text(r, c), theirs.text(r, c))));
            // 0.0 == -0.0 holds, so equality alone would let a lost sign pass. Variants are equal
            // only when they hold the same alternative, so std::get<double>(a) cannot throw after
            // the check above.
            if (const double* d = std::get_if<double>(&b)) // a zero keeps its sign
                QCOMPARE(std::signbit(std::get<double>(a)), std::signbit(*d));
        }
}

// Gives the first row as display text, each cell formatted by its column's dtype, so that
// expectations can be plain strings. The frame must have at least one row.
QStringList first_row(const DataFramePtr& df)
{
    QStringList out;
    // No column is named here; the loop goes by the columns that the window reports back.
    const FrameWindow w = df->window(0, 1, {}, false);
    for (int c = 0; c < int(w.columns.size()); ++c)
        out << cell_text(w.at(0, c), w.column_dtypes[c]);
    return out;
}

// The reason after "Could not read the file '<path>'" in a message.
QString reason_in(const QString& msg, const QString& path)
{
    // The search is for the quoted path in native separators. Cutting after it also keeps a colon
    // inside the path, as in a Windows drive, from being taken for the one before the reason.
    const QString head = QStringLiteral("'%1'").arg(QDir::toNativeSeparators(path));
    const int at = msg.indexOf(head);
    if (at < 0)
        return {};
    QString rest = msg.mid(at + head.size());
    // A message may name the format between path and reason: "'x.parquet' as parquet: bad page: 3"
    // leaves "bad page: 3". The cut is at the first colon after the path, so colons within the
    // reason survive.
    if (rest.startsWith(QLatin1String(" as ")))
        rest = rest.section(QLatin1Char(':'), 1);
    else if (rest.startsWith(QLatin1Char(':')))
        rest = rest.mid(1);
    else
        return {};
    return rest.trimmed();
}

// Thrift's compact encoding, as parquet's page headers use it: the end of
// the value of `type` that starts at `at`, or -1 past the end of `b`.
int64_t varint_end(const QByteArray& b, int64_t at, uint64_t* value = nullptr)
{
    // Seven bits a byte, lowest group first, with the top bit set on each byte but the last. The
    // bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300.
    uint64_t v = 0;
    // The shift runs 0, 7, ... 63, so at most ten bytes are read, as many as a 64-bit value can
    // take. A longer run of continuation bytes ends in -1, as does the end of the data.
    for (int shift = 0; at < b.size() && shift < 64; shift += 7) {
        const auto byte = uint8_t(b[int(at++)]);
        v |= uint64_t(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            // Callers that merely skip a number leave `value` null.
            if (value)
                *value = v;
            return at;
        }
    }
    return -1;
}

// Declared ahead because the two functions call each other: a struct holds values, and a value may
// be a struct or a list of structs.
int64_t thrift_end(const QByteArray& b, int64_t at, int type);

// Walks the fields of a struct from its first field header and returns the position just after its
// stop byte, or -1 if the data end before that byte. For a page header, that position is where the
// page's content begins.
int64_t thrift_struct_end(const QByteArray& b, int64_t at)
{
    while (at >= 0 && at < b.size()) {
        // A field header packs the step from the previous field id in its high half and the type
        // in its low half: 0x15 is the next id with type 5, a varint integer. A zero byte closes
        // the struct.
        const auto h = uint8_t(b[int(at++)]);
        if (h == 0)
            return at;
        // A step of zero means the id did not fit in four bits and follows as a varint, which has
        // to be skipped before the value.
        if ((h >> 4) == 0)
            at = varint_end(b, at); // a field id of its own
        // A -1 from either call passes through thrift_end() unchanged and ends the loop, so no
        // error check is needed between them.
        at = thrift_end(b, at, h & 0x0f);
    }
    return -1;
}

// Skips one value by its type code without interpreting it. The fixed and length-prefixed skips do
// not compare their result with the end of the data; the loop in thrift_struct_end() does, and
// turns a position past the end into -1.
int64_t thrift_end(const QByteArray& b, int64_t at, int type)
{
    // Lets a failed step be passed straight in, as thrift_struct_end() does after reading a field
    // id.
    if (at < 0)
        return -1;
    uint64_t n = 0;
    switch (type) {
    case 1:
    // The two type codes are the two boolean values themselves, so in a struct no byte follows the
    // header.
    case 2: return at; // booleans live in the field header
    case 3: return at + 1;
    case 4:
    case 5:
    // The integer types share one varint form, and for skipping it does not matter how the sign is
    // stored.
    case 6: return varint_end(b, at);
    case 7: return at + 8;
    // Binary and text values: a varint length, then that many bytes.
    case 8: at = varint_end(b, at, &n); return at < 0 ? -1 : at + int64_t(n);
    case 9:
    // Lists and sets: one byte holds the element count in its high half and the element type in
    // its low half, so 0x35 is three elements of type 5.
    case 10: {
        if (at >= b.size())
            return -1;
        const auto h = uint8_t(b[int(at++)]);
        n = h >> 4;
        // A count of 15 marks a longer list, whose real count follows as a varint.
        if (n == 15)
            at = varint_end(b, at, &n);
        // A boolean in a list takes a byte of its own, unlike one in a struct field, so it cannot
        // go through thrift_end(), which would not move. The loop stops at the first element that
        // fails.
        for (uint64_t i = 0; i < n && at >= 0; ++i)
            at = (h & 0x0f) == 1 || (h & 0x0f) == 2 ? at + 1 : thrift_end(b, at, h & 0x0f);
        return at;
    }
    case 12: return thrift_struct_end(b, at);
    default: return -1; // maps do not occur in page headers
    }
}

} // namespace

// Qt Test runs the private slots in the order declared, initTestCase() first. A slot whose name
// ends in _data fills the table of rows for the test of the same name, which then runs once for
// each row and fetches its columns by name.
class TestCoreIoFormats : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void folder_names_are_not_columns_data();
    void folder_names_are_not_columns();
    void worksheet_data_under_folder_names();
    void failures_say_why_data();
    void failures_say_why();
    void json_layouts_match_pandas_data();
    void json_layouts_match_pandas();
    void json_keys_differing_in_case();
    void xlsx_escapes_decoded_data();
    void xlsx_escapes_decoded();
    void xlsx_text_numbers_as_pandas();
    void damaged_parquet_is_an_error();
    void geoparquet_geometry_reads_as_wkt();
    void parquet_dates_and_utc_times_data();
    void parquet_dates_and_utc_times();
    void parquet_of_few_row_groups_reads_in_parts();
    void wide_parquet_reads_as_narrow_data();
    void wide_parquet_reads_as_narrow();

private:
    // One temporary folder for the whole run, removed with its contents when the object goes. The
    // tests share it, so they keep out of each other's way by subfolder or file name.
    QTemporaryDir _dir;
    // Set once in initTestCase(). Tests that compare with pandas skip that comparison when it is
    // false.
    bool _pandas = false;
    // The frames pandas made of the JSON layouts, keyed by data row name. Filled by
    // json_layouts_match_pandas_data() and read by its test.
    QJsonObject _json_oracle;
};

void TestCoreIoFormats::initTestCase()
{
    // A failure here keeps Qt Test from running the other slots, all of which need the folder or
    // the flag set next.
    QVERIFY(_dir.isValid());
    _pandas = oracle::available();
}

void TestCoreIoFormats::folder_names_are_not_columns_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QStringList>("row");
    // The folder's name claims 5 for a column that the file itself holds with the value 1. The
    // expected row has 1, so a value taken from the path would show.
    const QString pq = _dir.filePath("a=5/test.parquet");
    // The folder has to exist before the COPY statement writes into it.
    QDir().mkpath(QFileInfo(pq).absolutePath());
    QVERIFY(run_sql(QStringLiteral("COPY (SELECT 1 AS a, 'x' AS b) TO %1 (FORMAT parquet)")
                        .arg(duck::Connection::quote_literal(pq))));
    QTest::newRow("parquet") << pq << QStringList{"a", "b"} << QStringList{"1", "x"};
    // No `year` is in this file, so a partition read of the path would show as a second column.
    QTest::newRow("JSON lines") << write_file(_dir.filePath("year=2024/data.jsonl"), "{\"x\": 1}\n{\"x\": 2}\n")
                                << QStringList{"x"} << QStringList{"1"};
    // Here the file has a `year` of its own. It must stay 7, neither replaced by 2024 nor joined
    // by another column.
    QTest::newRow("JSON records") << write_file(_dir.filePath("year=2024/rec.json"), "[{\"x\": 3, \"year\": 7}]")
                                  << QStringList{"x", "year"} << QStringList{"3", "7"};
    // The "0" inside is a row label of the columns layout, so the frame has the single column x
    // with the value 4.
    QTest::newRow("JSON columns") << write_file(_dir.filePath("k=v/cols.json"), "{\"x\": {\"0\": 4}}")
                                  << QStringList{"x"} << QStringList{"4"};
    QTest::newRow("CSV") << write_file(_dir.filePath("year=2024/data.csv"), "a,b\n1,2\n") << QStringList{"a", "b"}
                         << QStringList{"1", "2"};
    // Of the two folder levels, q shares its name with the file's header and p does not: q must
    // keep "z" and p must not appear.
    QTest::newRow("CSV, two levels") << write_file(_dir.filePath("p=1/q=2/data.csv"), "q\nz\n") << QStringList{"q"}
                                     << QStringList{"z"};
}

// A file opens as itself, whatever its folders are named.
void TestCoreIoFormats::folder_names_are_not_columns()
{
    QFETCH(QString, path);
    QFETCH(QStringList, columns);
    QFETCH(QStringList, row);
    const ReadResult r = FileReader::read(path);
    // Success is checked before the frame is touched: a failed QVERIFY returns here, with the
    // reader's message as the explanation.
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->columns(), columns);
    QCOMPARE(first_row(r.df), row);
}

// A worksheet file's data are unpacked into the work folder, wherever the
// user's folder is.
void TestCoreIoFormats::worksheet_data_under_folder_names()
{
    // The variable belongs to the whole process, so its value is kept to be put back before the
    // test ends.
    const QByteArray old_home = qgetenv("LUMIVOREX_HOME");
    const QString home = _dir.filePath("user=me");
    QVERIFY(QDir().mkpath(home));
    // Points the home folder at one named like a partition, so that the read back from the work
    // folder meets a "user=me" in its path.
    qputenv("LUMIVOREX_HOME", QFile::encodeName(home));
    WsFileData data;
    data.ws_uuid = QStringLiteral("u-1");
    data.tab_name = QStringLiteral("t");
    data.df = DataFrame::from_rows({"a", "b"}, {"int64", "object"}, {{int64_t(1), QString("x")}});
    const QString path = _dir.filePath("user=me/sheet.ws");
    // Failures are held in `error` until the environment is restored. A QVERIFY that failed before
    // that would return at once and leave later tests with this home folder.
    QString error;
    WsFileData back;
    try {
        WsFile::write(path, data);
        back = WsFile::read(path);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    // A null value means the variable was not set before, so it is removed again rather than set
    // to an empty string.
    if (old_home.isNull())
        qunsetenv("LUMIVOREX_HOME");
    else
        qputenv("LUMIVOREX_HOME", old_home);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The frame pointer is checked by itself before its columns are read through it.
    QVERIFY(back.df);
    QCOMPARE(back.df->columns(), data.df->columns());
    QCOMPARE(first_row(back.df), (QStringList{"1", "x"}));
}

void TestCoreIoFormats::failures_say_why_data()
{
    QTest::addColumn<QString>("path");
    // The test asks whether the message contains this text, so a row pins down just the words
    // given here and leaves the rest of the wording open.
    QTest::addColumn<QString>("reason"); // a part of the reason
    // The text starts with parquet's leading magic but has no footer and no closing magic, so a
    // look at the first bytes alone would take it for parquet.
    QTest::newRow("not parquet") << write_file(_dir.filePath("bad/not.parquet"), "PAR1 this is no parquet file")
                                 << "";
    // The text stops in the middle of the second record, after a complete first one.
    QTest::newRow("JSON cut short") << write_file(_dir.filePath("bad/cut.json"), "[{\"a\": 1}, {\"a\": ") << "";
    QTest::newRow("JSON lines cut short") << write_file(_dir.filePath("bad/cut.jsonl"), "{\"a\": 1}\n{\"a\"\n") << "";
    // Rows are counted from 1 in the message: the second has one value where two columns are
    // named. A short row in a bare array of arrays is no failure; json_layouts_match_pandas_data()
    // has that case.
    QTest::newRow("split rows of other widths")
        << write_file(_dir.filePath("bad/split.json"), R"({"columns": ["a", "b"], "data": [[1, 2], [3]]})")
        << "row 2 of its \"data\" entry has 1 values for 2 columns";
    // Three values for a and one for b: the lists cannot be lined up as columns of one frame.
    QTest::newRow("lists of other lengths")
        << write_file(_dir.filePath("bad/lists.json"), R"({"a": [1, 2, 3], "b": [4]})") << "different lengths";
    QTest::newRow("workbook that is no archive") << write_file(_dir.filePath("bad/no.xlsx"), "not a zip") << "";
}

// Every failure names its reason in the message itself, and never an
// option of the engine's that nobody reading a file can set.
void TestCoreIoFormats::failures_say_why()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.error, qPrintable(r.op_result.msg));
    // The reason is cut out from behind the path, so that a message made of nothing but the file's
    // name does not pass.
    const QString why = reason_in(r.op_result.msg, path);
    // More than three characters asks for actual words, not leftover punctuation.
    QVERIFY2(why.size() > 3, qPrintable(r.op_result.msg));
    QVERIFY2(why.contains(reason), qPrintable(r.op_result.msg));
    // The search covers the whole message, path included, so a file in this table must not have
    // one of these words in its name: a "records.json" would fail by its name alone.
    for (const char* option : {"ignore_errors", "=true", "=false", "sample_size", "maximum_object_size", "records"})
        QVERIFY2(!r.op_result.msg.contains(QLatin1String(option)), qPrintable(r.op_result.msg));
}

void TestCoreIoFormats::json_layouts_match_pandas_data()
{
// A macro and not a constant, because some rows join it to another literal, as in AS_WRITTEN ",
// orient='split'", which the preprocessor and compiler do for literals alone.
#define AS_WRITTEN ", dtype=False, convert_dates=False"
    QTest::addColumn<QString>("path");
    // Each case gives a row name, a file name, the JSON text and the arguments added to
    // pd.read_json(). The long numbers in "whole numbers of both signs" are 2^53 + 1 with either
    // sign, which no double can hold: a read by way of double would turn 9007199254740993 into
    // 9007199254740992.
    const struct {
        const char* name;
        const char* file;
        QByteArray text;
        const char* pandas_args;
    } cases[] = {
        // As pandas reads them by default.
        {"records", "records.json",
         R"([{"a": 1, "b": "x", "c": 1.5, "d": true}, {"a": 2, "b": "y\u00e9", "c": 2, "d": false}])", ""},
        {"lines", "lines.jsonl", "{\"a\": 1, \"b\": \"x\"}\n{\"a\": 3, \"b\": \"z\"}\n", ", lines=True"},
        {"dates stay text", "dates.json", R"([{"day": "2021-01-02", "n": 1}, {"day": "2021-01-03", "n": 2}])", ""},
        {"missing keys and nulls", "nulls.json", R"([{"a": 1, "b": null}, {"b": "k", "c": 0.25}, {"a": 3, "c": null}])",
         ""},
        // Where pandas' default would turn text into numbers and whole
        // floats into integers, which the engine does not.
        {"columns", "columns.json", R"({"a":{"0":1,"1":2,"2":3},"b":{"0":"x","1":null,"2":"z"}})", AS_WRITTEN},
        {"columns, row keys in first-seen order", "columns_order.json",
         R"({"a":{"2":1,"0":2},"b":{"1":3.5,"0":4.5}})", AS_WRITTEN},
        {"columns, one column: rows sorted by key", "columns_one.json", R"({"a":{"b":1,"a":2,"10":3,"2":4,"0":5}})",
         AS_WRITTEN},
        {"columns of nested values", "columns_nested.json", R"({"n":{"0":1,"1":2},"t":{"0":"2021-01-02","1":"x"}})",
         AS_WRITTEN},
        {"index, read as pandas reads it without an orient", "index.json",
         R"({"r0":{"a":1,"b":2},"r1":{"a":3,"b":4}})", AS_WRITTEN},
        {"lists", "lists.json", R"({"ts":[10,20,30],"s":["a","b","c"]})", AS_WRITTEN},
        {"lists beside a plain value", "lists_plain.json", R"({"a":[1,2],"b":5})", AS_WRITTEN},
        {"columns beside plain values", "columns_plain.json", R"({"b":null,"a":{"1":1,"0":2},"c":"z"})", AS_WRITTEN},
        {"split", "split.json", R"({"columns":["a","b"],"index":[5,3],"data":[[1,"x"],[2,"y"]]})",
         AS_WRITTEN ", orient='split'"},
        {"split without an index", "split_noindex.json", R"({"columns":["n"],"data":[[1.5],[2.5],[null]]})",
         AS_WRITTEN ", orient='split'"},
        {"values", "values.json", R"([[1,"a",true],[2,"b",false]])", AS_WRITTEN},
        {"values, ragged", "values_ragged.json", R"([[1,2],[3]])", AS_WRITTEN},
        {"values, one column", "values_one.json", R"([7,8,9])", AS_WRITTEN},
        {"whole numbers of both signs", "signs.json", R"([{"a":-1,"b":1},{"a":9007199254740993,"b":-9007199254740993}])",
         AS_WRITTEN},
        {"a column of nulls", "null_column.json", R"([{"a":null,"b":1},{"a":null,"b":2}])", AS_WRITTEN},
        {"records keyed by text that reads as numbers", "text_numbers.json", R"([{"a":"12","b":"x"}])", AS_WRITTEN},
    };
    // One Python snippet a case, under the case's name. In the "split" case the index [5, 3] is
    // not 0, 1, so reset_index() turns it into a first column holding 5 and 3; a frame already
    // labelled 0, 1, ... is left as it is.
    QList<QPair<QString, QString>> blocks;
    for (const auto& c : cases) {
        const QString path = write_file(_dir.filePath(QStringLiteral("layouts/") + c.file), c.text);
        // The row name is also the key of the pandas frame in `_json_oracle`, so names must be
        // unique within the table.
        QTest::newRow(c.name) << path;
        // Row labels other than the rows' positions a column, as reset_index() makes them.
        blocks << qMakePair(QString(c.name),
                            QString("df = pd.read_json(r'''%1'''%2)\n"
                                    "df = df if df.index.equals(pd.RangeIndex(len(df))) else df.reset_index()")
                                .arg(path, c.pandas_args));
    }
#undef AS_WRITTEN
    // The snippets go to pandas in one batch rather than one by one, and a result that is already
    // there is not asked for again.
    if (_pandas && _json_oracle.isEmpty())
        _json_oracle = oracle::frames(blocks);
}

void TestCoreIoFormats::json_layouts_match_pandas()
{
    QFETCH(QString, path);
    // The read is made and checked before the skip below, so a machine without pandas still tests
    // that every layout opens.
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    if (!_pandas)
        QSKIP("pandas is not installed");
    // Looks up pandas' frame by the name of the current row, the key it was stored under.
    oracle::compare_read(r.df, _json_oracle[QTest::currentDataTag()].toObject());
}

// Keys that differ only in case: columns of their own at the top level,
// named as pandas names them, and no failure when nested.
void TestCoreIoFormats::json_keys_differing_in_case()
{
    // The expected names, dtypes and first rows are written out here instead of asked of pandas,
    // so this test runs without it.
    const struct {
        const char* file;
        QByteArray text;
        QStringList columns;
        QStringList dtypes;
        QStringList row;
    } cases[] = {
        {"case_top.json", R"([{"Name":"a","name":"b","n":1},{"Name":"c","name":"d","n":2}])", {"Name", "name", "n"},
         {"object", "object", "int64"}, {"a", "b", "1"}},
        {"case_top.jsonl", "{\"ID\":1,\"id\":2}\n{\"ID\":3,\"id\":-4}\n", {"ID", "id"}, {"int64", "int64"}, {"1", "2"}},
        {"case_nested.jsonl", "{\"d\":{\"os\":1,\"OS\":2},\"n\":5,\"t\":\"x\"}\n{\"d\":{\"os\":3},\"n\":-6,\"t\":\"y\"}\n",
         {"d", "n", "t"}, {"object", "int64", "object"}, {"{\"os\":1,\"OS\":2}", "5", "x"}},
        {"case_both.json", R"([{"K":{"a":1,"A":2},"k":1.5,"b":true,"z":null}])", {"K", "k", "b", "z"},
         {"object", "float64", "bool", "float64"}, {"{\"a\":1,\"A\":2}", "1.5", "True", ""}},
        {"case_columns.json", R"({"Name":{"0":"a","1":"b"},"name":{"0":1,"1":2},"d":{"0":"2021-01-02","1":null}})",
         {"Name", "name", "d"}, {"object", "int64", "object"}, {"a", "1", "2021-01-02"}},
    };
    // The cases run in a plain loop, so the first that fails ends the test; the message therefore
    // starts with the file's name.
    for (const auto& c : cases) {
        const QString path = write_file(_dir.filePath(QStringLiteral("case/") + c.file), c.text);
        const ReadResult r = FileReader::read(path);
        QVERIFY2(r.op_result.success, qPrintable(QStringLiteral("%1: %2").arg(c.file, r.op_result.msg)));
        QCOMPARE(r.df->columns(), c.columns);
        // Dtypes cover the whole column while first_row() covers one row. In case_both.json the
        // nested K stays JSON text in an object column, and z, which holds just a null, is float64
        // with an empty text.
        QCOMPARE(r.df->dtypes(), c.dtypes);
        QCOMPARE(first_row(r.df), c.row);
    }
}

void TestCoreIoFormats::xlsx_escapes_decoded_data()
{
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QString>("text");
    // Decoding goes through the text once: _x005F_ becomes "_", and the "x0000_" after it is plain
    // text. A second pass over the result would find _x0000_ and decode too much.
    QTest::newRow("an escaped underscore") << QByteArray("_x005F_x0000_") << QString("_x0000_");
    // The hex digits may be in either case: "a", the decoded "_", then "x0041_b".
    QTest::newRow("an escaped underscore, lower case") << QByteArray("a_x005f_x0041_b") << QString("a_x0041_b");
    QTest::newRow("a line break") << QByteArray("a_x000A_b") << QString("a\nb");
    // Two escapes side by side, each with both of its own underscores; the closing one of the
    // first does not open the second.
    QTest::newRow("a tab and a carriage return") << QByteArray("_x0009__x000D_") << QString("\t\r");
    QTest::newRow("a letter") << QByteArray("_x0041_BC") << QString("ABC");
    // Each escape holds one UTF-16 unit, so a character beyond U+FFFF needs two. D83D and DE00
    // combine to 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    QTest::newRow("a surrogate pair") << QByteArray("_xD83D__xDE00_") << QString::fromUtf8("\xF0\x9F\x98\x80");
    // Each piece misses one part of the form: two digits in place of four, digits that are not
    // hex, no leading underscore, a capital X. The text must come through unchanged.
    QTest::newRow("not an escape") << QByteArray("_x41_ _xZZZZ_ x0041_ _X0041_") << QString("_x41_ _xZZZZ_ x0041_ _X0041_");
    QTest::newRow("a NUL stays as written") << QByteArray("_x0000_") << QString("_x0000_");
}

// Characters that XML cannot carry, as Excel escapes them in shared and in
// inline strings.
void TestCoreIoFormats::xlsx_escapes_decoded()
{
    QFETCH(QByteArray, written);
    QFETCH(QString, text);
    // The row's name goes into the file names with its spaces replaced, so each row writes
    // workbooks of its own.
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
    const QString shared = _dir.filePath(QStringLiteral("esc_shared_%1.xlsx").arg(tag));
    // A1 and A2 point to shared strings 0 and 1. The first is plain text; the second is made of
    // two runs, the escaped text and "!", which must be decoded and then joined.
    QVERIFY(write_raw_xlsx(shared,
                           R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row><row r="2"><c r="A2" t="s"><v>1</v></c></row>)",
                           "<si><t>" + written + "</t></si><si><r><t>" + written + "</t></r><r><t>!</t></r></si>"));
    const QString inline_path = _dir.filePath(QStringLiteral("esc_inline_%1.xlsx").arg(tag));
    // The same text once more, stored in the cells themselves and without the second run.
    QVERIFY(write_raw_xlsx(inline_path, R"(<row r="1"><c r="A1" t="inlineStr"><is><t>)" + written
                                            + R"(</t></is></c></row><row r="2"><c r="A2" t="inlineStr"><is><t>)"
                                            + written + "</t></is></c></row>"));
    for (const QString& path : {shared, inline_path}) {
        const ReadResult r = FileReader::read(path);
        QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
        // A1 is the header row, so this checks that column names are decoded as well as values.
        QCOMPARE(r.df->columns(), QStringList{text});
        // Only the shared workbook has the extra run, hence the "!" expected for that path alone.
        QCOMPARE(r.df->value(0, 0), CellValue(path == shared ? text + QLatin1Char('!') : text));
    }
}

// Text cells holding numbers read as pandas reads them.
void TestCoreIoFormats::xlsx_text_numbers_as_pandas()
{
    // Each entry becomes one column of a single sheet: its name in row 1 and two cells below it.
    const struct {
        const char* name;
        // The rest of the cell element after its reference: attributes, the closing ">" of the tag
        // and the content. A plain number has no type attribute and so begins with ">".
        const char* a2;
        const char* a3;
        // The dtype expected of both cells together. Text "12" above a number 5 makes int64, while
        // text "12" above "x" leaves the column object. 1e400 is larger than any double, so that
        // column stays object as well.
        const char* dtype;
    } columns[] = {
        {"ints", R"(t="inlineStr"><is><t>12</t></is>)", R"(t="inlineStr"><is><t>13</t></is>)", "int64"},
        {"text and numbers", R"(t="inlineStr"><is><t>12</t></is>)", R"(><v>5</v>)", "int64"},
        {"floats", R"(t="inlineStr"><is><t>1.5</t></is>)", R"(t="inlineStr"><is><t>2</t></is>)", "float64"},
        {"blanks and signs", R"(t="inlineStr"><is><t xml:space="preserve"> 7 </t></is>)",
         R"(t="inlineStr"><is><t>+3</t></is>)", "int64"},
        {"exponent and infinity", R"(t="inlineStr"><is><t>1e3</t></is>)", R"(t="inlineStr"><is><t>-Infinity</t></is>)",
         "float64"},
        {"not numbers", R"(t="inlineStr"><is><t>0x10</t></is>)", R"(t="inlineStr"><is><t>1_000</t></is>)", "object"},
        {"a word among numbers", R"(t="inlineStr"><is><t>12</t></is>)", R"(t="inlineStr"><is><t>x</t></is>)", "object"},
        {"booleans among numbers", R"(t="b"><v>1</v>)", R"(><v>4</v>)", "int64"},
        {"boolean words", R"(t="inlineStr"><is><t>TRUE</t></is>)", R"(t="b"><v>0</v>)", "bool"},
        {"boolean words pandas does not know", R"(t="inlineStr"><is><t>tRuE</t></is>)", R"(t="b"><v>0</v>)", "object"},
        {"beyond a double", R"(t="inlineStr"><is><t>1e400</t></is>)", R"(><v>1</v>)", "object"},
    };
    // Built column by column but written row by row: each of the three strings collects the cells
    // of one sheet row.
    QByteArray rows[3];
    QStringList names, dtypes;
    for (int c = 0; c < int(std::size(columns)); ++c) {
        // One letter names a column, so this works for up to 26 entries; the eleven here run from
        // A to K.
        const QByteArray col(1, char('A' + c));
        rows[0] += "<c r=\"" + col + "1\" t=\"inlineStr\"><is><t>" + columns[c].name + "</t></is></c>";
        rows[1] += "<c r=\"" + col + "2\" " + columns[c].a2 + "</c>";
        rows[2] += "<c r=\"" + col + "3\" " + columns[c].a3 + "</c>";
        names << columns[c].name;
        dtypes << columns[c].dtype;
    }
    QByteArray cells;
    for (int r = 0; r < 3; ++r)
        cells += "<row r=\"" + QByteArray::number(r + 1) + "\">" + rows[r] + "</row>";
    const QString path = _dir.filePath("text_numbers.xlsx");
    QVERIFY(write_raw_xlsx(path, cells));
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->columns(), names);
    // The dtypes are checked against the table first, so the test still says something when pandas
    // is missing and the comparison below is skipped.
    QCOMPARE(r.df->dtypes(), dtypes);
    if (!_pandas)
        QSKIP("pandas is not installed");
    oracle::compare_read(r.df, oracle::frame("pd.read_excel(sys.argv[1])", {path}));
}

// GeoParquet's WKB geometry reads as its WKT text, an object column.
void TestCoreIoFormats::geoparquet_geometry_reads_as_wkt()
{
    // DuckDB writes the points as plain binary values. The `geo` entry in the file's metadata is
    // what names the column as geometry and its encoding as WKB.
    const QString path = _dir.filePath(QStringLiteral("geo/points.parquet"));
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    // POINT (30 10) and POINT (-1.5 2) as WKB, under GeoParquet's metadata.
    QVERIFY(run_sql(
        QStringLiteral("COPY (SELECT * FROM (VALUES (1, from_hex('01010000000000000000003E400000000000002440')), "
                       "(2, from_hex('0101000000000000000000F8BF0000000000000040'))) t(id, geometry)) TO %1 "
                       "(FORMAT parquet, KV_METADATA {geo: '{\"version\":\"1.0.0\",\"primary_column\":\"geometry\","
                       "\"columns\":{\"geometry\":{\"encoding\":\"WKB\",\"geometry_types\":[\"Point\"]}}}'})")
            .arg(duck::Connection::quote_literal(path))));
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->columns(), (QStringList{"id", "geometry"}));
    // The column is an ordinary object column of text, so the checks below read it like any other.
    QCOMPARE(r.df->dtype(1), QString(dtype::OBJECT));
    QCOMPARE(r.df->cell_text(0, 1), QStringLiteral("POINT (30 10)"));
    QCOMPARE(r.df->cell_text(1, 1), QStringLiteral("POINT (-1.5 2)"));
}

// A parquet file whose pages are damaged is refused with a message; the
// process lives on. Each seed damages other bytes of the pages.
void TestCoreIoFormats::damaged_parquet_is_an_error()
{
    // The undamaged file is the source of the damaged copies, the reference for their column names
    // and, at the end, the proof that reading still works.
    const QString good = _dir.filePath("pages/good.parquet");
    QDir().mkpath(QFileInfo(good).absolutePath());
    // Dictionary-encoded, bit-packed and plain pages, with missing values.
    QVERIFY(run_sql(QStringLiteral("COPY (SELECT range AS i, CASE WHEN range % 7 = 0 THEN NULL ELSE range % 13 END AS "
                                   "k, range * 0.25 AS f, 'v' || (range % 5) AS s, range % 3 = 0 AS b FROM range(3000)) "
                                   "TO %1 (FORMAT parquet, COMPRESSION uncompressed, ROW_GROUP_SIZE 1000)")
                        .arg(duck::Connection::quote_literal(good))));
    // The whole file is held in memory, and each round changes a fresh copy of these bytes, so
    // damage does not add up from one seed to the next.
    QFile in(good);
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QByteArray bytes = in.readAll();
    in.close();
    QVERIFY(bytes.size() > 64);
    // The pages lie between the leading magic and the footer (its length,
    // then the magic, end the file).
    quint32 footer = 0;
    // The last eight bytes are the footer's length in four bytes and the four-byte magic. memcpy
    // is used because the position need not be aligned for a 32-bit read.
    std::memcpy(&footer, bytes.constData() + bytes.size() - 8, 4);
    // In a file of 10,000 bytes with a footer of 1,200, the pages end at 10,000 - 8 - 1,200 =
    // 8,792.
    const int pages_end = bytes.size() - 8 - int(footer);
    // The span from 4 to `pages_end` must not be empty, since its length is the bound of the
    // random positions below.
    QVERIFY(pages_end > 4);
    const ReadResult clean = FileReader::read(good);
    QVERIFY2(clean.op_result.success, qPrintable(clean.op_result.msg));
    int refused = 0;
    for (quint32 seed = 1; seed <= 40; ++seed) {
        // Seeding by the loop counter makes the damage the same in every run, so a seed named in a
        // failure can be tried again.
        QRandomGenerator rng(seed);
        QByteArray damaged = bytes;
        // One to eight bytes are hit. Positions fall in [4, pages_end), which leaves the magic and
        // the footer whole, so the reader gets as far as the pages.
        const int count = 1 + int(rng.bounded(8));
        for (int k = 0; k < count; ++k)
            damaged[4 + int(rng.bounded(quint32(pages_end - 4)))] = char(rng.bounded(256));
        const QString path = _dir.filePath(QStringLiteral("pages/damaged_%1.parquet").arg(seed));
        QVERIFY(!write_file(path, damaged).isEmpty());
        const ReadResult r = FileReader::read(path);
        // Both outcomes are allowed: a changed byte may merely alter a value, or be replaced by
        // itself. A refusal must carry a reason, and a success must still give a frame with the
        // same columns.
        if (r.op_result.error) {
            ++refused;
            QVERIFY2(reason_in(r.op_result.msg, path).size() > 3,
                     qPrintable(QStringLiteral("seed %1: %2").arg(seed).arg(r.op_result.msg)));
        } else {
            QVERIFY(r.df);
            QCOMPARE(r.df->columns(), clean.df->columns());
        }
    }
    // Without this the loop would pass even if every damaged file were read as a success.
    QVERIFY2(refused > 0, "no damage was noticed");

    // A bit width beyond any dictionary index's in a large dictionary-encoded
    // page: the values start after the page header, the definition levels
    // (their length, then their runs) and one byte of bit width.
    const QString dict = _dir.filePath("pages/dictionary.parquet");
    // 7919 and 3000 share no factor, so any 3,000 rows in a row hold each value once: 3,000
    // dictionary entries in scattered order. Without compression, the bytes of the page can be
    // found and changed in place.
    QVERIFY(run_sql(QStringLiteral("COPY (SELECT (range * 7919) % 3000 AS k FROM range(20000)) TO %1 (FORMAT parquet, "
                                   "COMPRESSION uncompressed, ROW_GROUP_SIZE 20000)")
                        .arg(duck::Connection::quote_literal(dict))));
    duck::QueryResult meta;
    // The page's offset is asked of the engine, which reads it from the file's metadata.
    QVERIFY(!FrameStore::instance()
                 .connection()
                 ->execute(QStringLiteral("SELECT data_page_offset FROM parquet_metadata(%1)")
                               .arg(duck::Connection::quote_literal(dict)),
                           &meta)
                 .error);
    QCOMPARE(meta.row_count(), int64_t(1));
    QFile df(dict);
    QVERIFY(df.open(QIODevice::ReadOnly));
    const QByteArray pages = df.readAll();
    df.close();
    // The offset is where the page header starts; walking that Thrift struct gives the first byte
    // after it, where the definition levels begin.
    const int64_t levels = thrift_struct_end(pages, std::get<int64_t>(meta.value(0, 0)));
    QVERIFY(levels > 0 && levels + 4 < pages.size());
    quint32 levels_bytes = 0;
    // The levels start with their own length in four bytes.
    std::memcpy(&levels_bytes, pages.constData() + levels, 4);
    // With a header that ends at 50 and 6 bytes of levels, the width stands at 50 + 4 + 6 = 60.
    const int width_at = int(levels + 4 + levels_bytes);
    QVERIFY(width_at < pages.size());
    // 2^11 = 2,048 is too few for 3,000 entries and 2^12 = 4,096 is enough, so a 12 here confirms
    // that the walk ended on the right byte before anything is overwritten.
    QCOMPARE(int(pages[width_at]), 12); // 3,000 dictionary entries
    // Each width is over 32 bits, more than a dictionary index can have.
    for (const int width : {63, 40, 33}) {
        QByteArray damaged = pages;
        damaged[width_at] = char(width);
        const QString path = _dir.filePath(QStringLiteral("pages/width_%1.parquet").arg(width));
        QVERIFY(!write_file(path, damaged).isEmpty());
        const ReadResult r = FileReader::read(path);
        QVERIFY2(r.op_result.error, qPrintable(QStringLiteral("width %1 read as a success").arg(width)));
        // The number must come from the reason: the file's name holds it too, but reason_in() cuts
        // the path away first.
        QVERIFY2(reason_in(r.op_result.msg, path).contains(QString::number(width)), qPrintable(r.op_result.msg));
    }
    // The engine reads on.
    const ReadResult after = FileReader::read(good);
    QVERIFY2(after.op_result.success, qPrintable(after.op_result.msg));
    QCOMPARE(after.df->row_count(), int64_t(3000));
}

void TestCoreIoFormats::parquet_dates_and_utc_times_data()
{
    QTest::addColumn<QString>("select");  // the rows DuckDB writes to the file
    QTest::addColumn<QString>("frame");   // the frame pandas' read_parquet gives
    QTest::addColumn<QStringList>("utc"); // its columns of UTC times
    // 12:50:00.25 at +02 is the instant 10:50:00.25 in UTC, which is what the frame on pandas'
    // side lists. A missing time is among the rows too.
    QTest::newRow("times in UTC")
        << "SELECT * FROM (VALUES (1::BIGINT, TIMESTAMPTZ '2021-11-03 10:50:00+00'), (2, NULL), "
           "(3, TIMESTAMPTZ '2021-11-03 12:50:00.25+02'), (4, TIMESTAMPTZ '1700-01-01 00:00:00+00')) t(i, t)"
        << "pd.DataFrame({'i': [1, 2, 3, 4], 't': pd.to_datetime(['2021-11-03 10:50:00+00:00', None, "
           "'2021-11-03 10:50:00.25+00:00', '1700-01-01 00:00:00+00:00'], utc=True)})"
        << QStringList{"t"};
    // Years 1182 and 999 lie outside the range of datetime64[ns], so these can match only as date
    // objects.
    QTest::newRow("dates") << "SELECT * FROM (VALUES (DATE '1182-05-03', 'a'), (DATE '2021-11-03', 'b'), (NULL, 'c'), "
                              "(DATE '0999-12-31', 'd')) t(d, s)"
                           << "pd.DataFrame({'d': pd.Series([datetime.date(1182, 5, 3), datetime.date(2021, 11, 3), "
                              "None, datetime.date(999, 12, 31)], dtype=object), 's': ['a', 'b', 'c', 'd']})"
                           << QStringList{};
    // 23:59:59 at -05 on 29 February 2020 is 04:59:59 on 1 March in UTC, so a lost offset would
    // change the day as well. The time without a zone must keep its written value.
    QTest::newRow("times without a zone beside dates and times in UTC")
        << "SELECT TIMESTAMP '2020-02-29 23:59:59' AS naive, DATE '2020-02-29' AS day, "
           "TIMESTAMPTZ '2020-02-29 23:59:59-05' AS at"
        << "pd.DataFrame({'naive': pd.to_datetime(['2020-02-29 23:59:59']), "
           "'day': pd.Series([datetime.date(2020, 2, 29)], dtype=object), "
           "'at': pd.to_datetime(['2020-03-01 04:59:59+00:00'], utc=True)})"
        << QStringList{"at"};
}

// A parquet file's dates read as pandas reads them (an object column of
// dates, a year before 1677 included), its times in UTC as the same
// instants as pandas' datetime64[ns, UTC] holds them, held as UTC times
// without the zone, which the load message tells.
void TestCoreIoFormats::parquet_dates_and_utc_times()
{
    // `select` makes the file and `frame` is a Python expression for the same data. The two are
    // written by hand, so a change to one needs the same change in the other.
    QFETCH(QString, select);
    QFETCH(QString, frame);
    QFETCH(QStringList, utc);
    // Nothing here is checked without pandas' frame, so the skip comes before any file is written.
    if (!_pandas)
        QSKIP("pandas is not installed");
    const QString path = _dir.filePath(QStringLiteral("zones/%1.parquet").arg(QTest::currentDataTag()).replace(' ', '_'));
    QDir().mkpath(QFileInfo(path).absolutePath());
    QVERIFY(run_sql(QStringLiteral("COPY (%1) TO %2 (FORMAT parquet)").arg(select, duck::Connection::quote_literal(path))));
    // This Python has no parquet reader: the frame is pandas' own, as
    // read_parquet makes it, its zoned columns checked and held as UTC times.
    const QJsonObject theirs = oracle::run(
        QString::fromLatin1(oracle::DUMP)
        + QStringLiteral("import datetime\nf = %1\n"
                         "df = f.assign(**{c: f[c].dt.tz_convert(None) for c in f.columns\n"
                         "                 if str(f[c].dtype) == 'datetime64[ns, UTC]'})\n"
                         "print(json.dumps(_dump(df)))\n")
              .arg(frame));
    // An empty object means that the script gave no frame back, which should show as such and not
    // as a difference in cells.
    QVERIFY(!theirs.isEmpty());
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    oracle::compare_read(r.df, theirs);
    // Each UTC column must be named in quotes in the load message, which is how the user learns
    // that its zone was dropped.
    for (const QString& c : utc)
        QVERIFY2(r.op_result.msg.contains(QStringLiteral("'%1'").arg(c)), qPrintable(r.op_result.msg));
}

// A file of one row group, which the engine reads on one thread, reads in
// parts of its columns at once: the same frame as the same rows in many row
// groups give (names, types, every cell, the CSV written of it), and a
// value that stops one part fails the read.
void TestCoreIoFormats::parquet_of_few_row_groups_reads_in_parts()
{
    // Builds 68 columns: id, 64 made in turn from eight kinds, Mixed, and the two added at the
    // end.
    QStringList cols{QStringLiteral("range AS id")};
    for (int k = 0; k < 64; ++k)
        switch (k % 8) {
        case 0: cols << QStringLiteral("CASE WHEN range % 7 = %1 THEN NULL ELSE 'w' || ((range * %2) % 97) END AS t%1")
                            .arg(k).arg(k + 3); break;
        // Covers accented text, empty strings, missing values and lengths up to 39 in one column.
        case 1: cols << QStringLiteral("CASE range % 5 WHEN 0 THEN 'caf\u00e9 ' || range WHEN 1 THEN '' WHEN 2 "
                                       "THEN NULL ELSE repeat('x', range % 40) END AS u%1").arg(k); break;
        // For k = 2 the last branch reads `range / 2.5`. The NaN, the negative zero and the NULL
        // are there for the cell comparison, which looks at a zero's sign.
        case 2: cols << QStringLiteral("CASE range % 6 WHEN 0 THEN 'nan'::DOUBLE WHEN 1 THEN -0.0 WHEN 2 THEN NULL "
                                       "ELSE range / %1.5 END AS d%1").arg(k); break;
        case 3: cols << QStringLiteral("CASE WHEN range % 9 = 0 THEN NULL ELSE (range * %1) % 1000 - 500 END AS i%1")
                            .arg(k); break;
        case 4: cols << QStringLiteral("DATE '1182-05-03' + CAST(range % 900000 AS INTEGER) AS day%1").arg(k); break;
        case 5: cols << QStringLiteral("TIMESTAMP '2020-01-02 03:04:05' + to_seconds(range * %1) AS at%1").arg(k); break;
        case 6: cols << QStringLiteral("range % 3 = 0 AS b%1").arg(k); break;
        default: cols << QStringLiteral("(range % 11)::FLOAT / 4 AS f%1").arg(k); break;
        }
    // (Names that differ in case alone, in two parts: the engine writes
    // them apart, "zixed" made "mixed" in the file afterwards.)
    cols.insert(3, QStringLiteral("'x' || (range % 4) AS \"Mixed\""));
    // `last` stays at the end so that its text belongs to the last part; the damage further down
    // relies on its run of Z.
    cols << QStringLiteral("'y' AS zixed") << QStringLiteral("'ZZZZZZZZZZZZ' || (range % 2) AS last");
    const QString select = QStringLiteral("SELECT %1 FROM range(30000)").arg(cols.join(QStringLiteral(", ")));
    const QString one = _dir.filePath(QStringLiteral("groups/one.parquet"));
    const QString many = _dir.filePath(QStringLiteral("groups/many.parquet"));
    QDir().mkpath(QFileInfo(one).absolutePath());
    // The row group limit is far above the 30,000 rows, so they all go into one group; the second
    // file gets a small limit and thus many groups.
    QVERIFY(run_sql(QStringLiteral("COPY (%1) TO %2 (FORMAT parquet, ROW_GROUP_SIZE 1000000)")
                        .arg(select, duck::Connection::quote_literal(one))));
    QVERIFY(run_sql(QStringLiteral("COPY (%1) TO %2 (FORMAT parquet, ROW_GROUP_SIZE 1024)")
                        .arg(select, duck::Connection::quote_literal(many))));
    // "zixed" and "mixed" have the same length, so the offsets in the file still hold after the
    // rename and writing from position 0 covers the old content exactly.
    for (const QString& path : {one, many}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        const QByteArray bytes = f.readAll().replace("zixed", "mixed");
        QVERIFY(f.seek(0) && f.write(bytes) == bytes.size());
    }
    const ReadResult parts = FileReader::read(one);
    const ReadResult whole = FileReader::read(many);
    QVERIFY2(parts.op_result.success, qPrintable(parts.op_result.msg));
    QVERIFY2(whole.op_result.success, qPrintable(whole.op_result.msg));
    // With a single engine thread there is nothing to read side by side, so more than one stored
    // table is asked for only with several.
    if (FrameStore::engine_threads() > 1)
        QVERIFY2(parts.df->stored_tables() > 1, "read in parts");
    // The file of many groups must be in one table, or the two frames would not show the two ways
    // of reading.
    QCOMPARE(whole.df->stored_tables(), 1);
    QCOMPARE(parts.df->columns(), whole.df->columns());
    QCOMPARE(parts.df->dtypes(), whole.df->dtypes());
    QCOMPARE(parts.total_rows, int64_t(30000));
    expect_same_cells(parts.df, whole.df, whole.df->column_count());
    // Mixed was inserted at 3, which puts day4 at column 6: id, t0, u1, Mixed, d2, i3, day4. Row 3
    // holds 1182-05-03 plus 3 days.
    QCOMPARE(parts.df->cell_text(3, 6), QStringLiteral("1182-05-06")); // a date as its text
    QCOMPARE(parts.df->column_name(3), QStringLiteral("Mixed"));
    // The renamed column is last but one; together with the check above it shows that both
    // spellings came through.
    QCOMPARE(parts.df->column_name(parts.df->column_count() - 2), QStringLiteral("mixed"));
    const QString parts_csv = _dir.filePath(QStringLiteral("groups/parts.csv"));
    const QString whole_csv = _dir.filePath(QStringLiteral("groups/whole.csv"));
    QVERIFY(FileWriter::write_csv(parts.df, parts_csv).success);
    QVERIFY(FileWriter::write_csv(whole.df, whole_csv).success);
    QFile a(parts_csv), b(whole_csv);
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    // Comparing the written files byte for byte covers the export of a frame stored in several
    // tables, which the cell checks do not.
    QCOMPARE(a.readAll(), b.readAll());

    // Bytes that are not UTF-8 in the last column's text: the part that
    // reads it fails, and so does the read.
    const QString plain = _dir.filePath(QStringLiteral("groups/plain.parquet"));
    // Uncompressed, so that the text stands in the file as it is and can be searched for.
    QVERIFY(run_sql(QStringLiteral("COPY (%1) TO %2 (FORMAT parquet, ROW_GROUP_SIZE 1000000, COMPRESSION uncompressed)")
                        .arg(select, duck::Connection::quote_literal(plain))));
    QFile f(plain);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QByteArray bytes = f.readAll();
    f.close();
    // The column's values end in 0 or 1, and the search is for the first kind. It takes the first
    // match in the file.
    const int at = bytes.indexOf("ZZZZZZZZZZZZ0");
    QVERIFY(at > 0);
    // The bytes FF and FE do not occur in UTF-8. Four bytes replace four, so the file's length and
    // offsets stay right and the text is the one thing wrong.
    bytes.replace(at, 4, QByteArray("\xff\xfe\xff\xfe", 4));
    const QString bad = _dir.filePath(QStringLiteral("groups/bad.parquet"));
    QFile out(bad);
    QVERIFY(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
    out.close();
    const ReadResult failed = FileReader::read(bad);
    QVERIFY(failed.op_result.error);
    // A failed part must not leave a frame of the parts that did load.
    QVERIFY(!failed.df);
    QVERIFY2(failed.op_result.msg.startsWith(QStringLiteral("Could not read the file '%1' as parquet: ")
                                                 .arg(QDir::toNativeSeparators(bad))),
             qPrintable(failed.op_result.msg));
}

void TestCoreIoFormats::wide_parquet_reads_as_narrow_data()
{
    QTest::addColumn<QString>("select");    // the rows DuckDB writes
    QTest::addColumn<QString>("options");   // of the COPY that writes them
    // Set by hand for each row and compared with how the frame is in fact stored, so a kind of
    // page that moves from one reader to the other fails the test until its row is changed.
    QTest::addColumn<bool>("in_memory");    // whether the wide file's pages are decoded here
    // The smallest and largest value of each type, with nulls between them. 18446744073709551615
    // does not fit a signed 64-bit integer, so a reader that goes by way of one would show it as
    // negative.
    const QString ints = QStringLiteral(
        "SELECT * FROM (VALUES ((-128)::TINYINT, (-32768)::SMALLINT, (-2147483648)::INTEGER, "
        "(-9223372036854775808)::BIGINT, "
        "255::UTINYINT, 65535::USMALLINT, 4294967295::UINTEGER, 18446744073709551615::UBIGINT), "
        "(NULL, 7, NULL, 8, NULL, 9, NULL, 10), (127, 32767, 2147483647, 9223372036854775807, 0, 0, 0, 0)) "
        "t(i8, i16, i32, i64, u8, u16, u32, u64)");
    QTest::newRow("integers of every width") << ints << "" << true;
    QTest::newRow("integers, uncompressed") << ints << ", COMPRESSION uncompressed" << true;
    QTest::newRow("integers, zstd") << ints << ", COMPRESSION zstd" << false;
    // Infinities, NaN, a negative zero and a null, the values most easily lost on the way through
    // another representation.
    QTest::newRow("floats") << "SELECT * FROM (VALUES (1.5::FLOAT, 'nan'::DOUBLE), ('inf', -0.0), (NULL, 2.25), "
                               "('nan', '-inf')) t(f, d)"
                            << "" << true;
    // `few` repeats three texts, while `many` grows up to 2,999 characters. `nb` is false on even
    // rows and null on odd ones, a boolean column without a single true.
    const QString texts = QStringLiteral(
        "SELECT CASE WHEN range % 5 = 0 THEN NULL ELSE 'v' || (range % 3) END AS few, "
        "CASE range % 4 WHEN 0 THEN 'caf\u00e9 \U0001F600' WHEN 1 THEN '' WHEN 2 THEN NULL ELSE repeat('x', range) END "
        "AS many, range % 3 = 0 AS b, CASE WHEN range % 2 = 0 THEN range % 2 = 1 END AS nb, range AS i FROM range(3000)");
    QTest::newRow("texts and booleans in row groups") << texts << ", ROW_GROUP_SIZE 1000" << true;
    QTest::newRow("second version pages")
        << "SELECT 'v' || (range % 3) AS s, (range * 0.5)::DOUBLE AS d, CASE WHEN range % 3 = 0 THEN NULL ELSE 'w' || (range % 5) "
           "END AS t, range % 2 = 0 AS b FROM range(3000)"
        << ", PARQUET_VERSION v2" << true;
    QTest::newRow("second version pages of other encodings") << texts << ", PARQUET_VERSION v2" << false;
    // Three names that are equal but for case, so a lookup that ignored case would mix up their
    // columns.
    QTest::newRow("names differing in case") << "SELECT 1 AS \"Name\", 2 AS \"name\", 'x' AS \"NAME\"" << "" << true;
    // WHERE false keeps the two columns and their types but no row, so names and dtypes must come
    // from the schema alone.
    QTest::newRow("no rows") << "SELECT 1 AS a, 'x' AS s WHERE false" << "" << true;
    // These types are left to the engine, whatever the width of the file.
    QTest::newRow("dates, decimals, times and lists")
        << "SELECT DATE '1182-05-03' AS d, 1.25::DECIMAL(9, 2) AS m, TIMESTAMP '2020-01-02 03:04:05' AS t, "
           "[1, 2] AS l, 'b'::BLOB AS bl"
        << "" << false;
}

// A parquet file of many columns reads its first columns as the same file
// without the others does: names, types and every cell, whether its pages
// are decoded here (the others, of kinds decoded here, are left to the
// engine) or the engine reads it.
void TestCoreIoFormats::wide_parquet_reads_as_narrow()
{
    QFETCH(QString, select);
    QFETCH(QString, options);
    QFETCH(bool, in_memory);
    // The number of columns added to make the file wide. The positions checked at the end are
    // worked out from it.
    constexpr int PAD = 300;
    // Even positions are doubles of half their number and odd ones are texts: pad0 is 0.0, pad1 is
    // 'p1', pad2 is 1.0.
    QStringList pad;
    for (int k = 0; k < PAD; ++k)
        pad << QStringLiteral("%1 AS pad%2")
                   .arg(k % 2 ? QStringLiteral("'p%1'").arg(k) : QStringLiteral("%1::DOUBLE").arg(k * 0.5))
                   .arg(k);
    // Row names hold spaces and commas, both replaced to make plain file names.
    const QString tag = QString::fromUtf8(QTest::currentDataTag()).replace(' ', '_').replace(',', '_');
    const QString narrow_path = _dir.filePath(QStringLiteral("wide/narrow_%1.parquet").arg(tag));
    const QString wide_path = _dir.filePath(QStringLiteral("wide/wide_%1.parquet").arg(tag));
    QDir().mkpath(QFileInfo(narrow_path).absolutePath());
    QVERIFY(run_sql(QStringLiteral("COPY (%1) TO %2 (FORMAT parquet%3)")
                        .arg(select, duck::Connection::quote_literal(narrow_path), options)));
    // The narrow SELECT is the inner query and its columns come first, so column c of one file is
    // column c of the other. Both files get the same options.
    QVERIFY(run_sql(QStringLiteral("COPY (SELECT *, %1 FROM (%2)) TO %3 (FORMAT parquet%4)")
                        .arg(pad.join(QStringLiteral(", ")), select, duck::Connection::quote_literal(wide_path),
                             options)));
    const ReadResult narrow = FileReader::read(narrow_path);
    const ReadResult wide = FileReader::read(wide_path);
    QVERIFY2(narrow.op_result.success, qPrintable(narrow.op_result.msg));
    QVERIFY2(wide.op_result.success, qPrintable(wide.op_result.msg));
    // Columns decoded here are read by the engine from this process's memory.
    QCOMPARE(wide.df->table_sql().startsWith(QLatin1String("lvx_rows(")), in_memory);
    const int n = narrow.df->column_count();
    // Checked before the dtype lookups below, which go past the first `n` columns.
    QCOMPARE(wide.df->column_count(), n + PAD);
    QCOMPARE(wide.df->row_count(), narrow.df->row_count());
    QCOMPARE(wide.df->columns().mid(0, n), narrow.df->columns());
    QCOMPARE(wide.df->dtypes().mid(0, n), narrow.df->dtypes());
    // Compares just the first `n` columns; the added ones are sampled below.
    expect_same_cells(wide.df, narrow.df, n);
    // pad0 and pad1 come straight after the narrow columns, one of each kind.
    QCOMPARE(wide.df->dtype(n), QStringLiteral("float64"));
    QCOMPARE(wide.df->dtype(n + 1), QStringLiteral("object"));
    // PAD - 2 = 298 is the last even position, and its column holds 149.0 in every row. The row
    // with no data has nothing to look up, hence the guard.
    if (wide.df->row_count() > 0)
        QCOMPARE(wide.df->value(-1, n + PAD - 2), CellValue(double(PAD - 2) * 0.5));
}

// Makes a main() with a QCoreApplication, so the tests need no display. The include after it
// brings in the meta-object code, which a Q_OBJECT class declared in a .cpp file needs there.
QTEST_GUILESS_MAIN(TestCoreIoFormats)
#include "test_core_io_formats.moc"
