// JSON read as pandas reads it: values of mixed kinds, rare and many keys,
// keys given twice (in records and in objects within them), values spread
// over lines in every layout, pandas' table layout, names given twice in a
// layout; rows of many columns (read in memory) read as the same columns
// alone are, within about one slice of their columns' memory; and files
// pandas refuses, that hold no rows or too many columns refused, naming the
// user's file.
#include "PandasOracle.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileReader.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <numeric>

using namespace lumivorexcore;

namespace {

// pandas' frame, nested values as compact JSON text, as we show them; the
// split and table layouts read as such (pandas reads them so when told),
// the table's index a column, as other row labels than the rows' positions
// are, names given twice numbered as read_csv
// numbers them.
const char* READ = R"PY(
import sys, json
p = sys.argv[%1]
orient = 'split' if 'split' in p else 'table' if 'table' in p else None
df = pd.read_json(p, lines=p.endswith('.jsonl'), orient=orient, dtype=False, convert_dates=False, precise_float=True)
if orient == 'table' and 'primaryKey' in json.load(open(p))['schema']:
    df = df.reset_index()
elif not df.index.equals(pd.RangeIndex(len(df))):
    df = df.reset_index()
names, counts = list(df.columns), {}
for i, col in enumerate(list(names)):
    old, cur = col, counts.get(col, 0)
    while cur > 0:
        counts[old] = cur + 1
        col = '%s.%d' % (old, cur)
        cur = cur + 1 if col in names else counts.get(col, 0)
    names[i], counts[col] = col, cur + 1
df.columns = names
df = df.applymap(lambda v: json.dumps(v, separators=(',', ':'), ensure_ascii=False) if isinstance(v, (dict, list)) else v)
)PY";

// name does three jobs: it is the data row's tag, the key of pandas' result in _oracle, and the
// file name. As a file name it also steers READ: a .jsonl ending means one record a line, and the
// word "split" or "table" anywhere in the path picks that layout. Names must therefore be unique
// and must not hold those two words by accident.
struct Case {
    const char* name;
    QByteArray text;
};

// Calls line with 0 to n-1 in order and ends every line with a newline, the last one too. With n
// of 0 the text is empty.
QByteArray lines_of(int n, const std::function<QByteArray(int)>& line)
{
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out += line(i) + '\n';
    return out;
}

// Builds the cases afresh on each call. initTestCase() gives them to pandas and
// reads_as_pandas_data() to the reader, so the result must be the same every time: nothing random
// or dependent on the clock belongs here.
QList<Case> read_cases()
{
    QByteArray wide;
    for (int r = 0; r < 3; ++r) {
        // The value is r * 1000 + k, so record 2 holds 2007 under k7. As k stays below 1000 no two
        // cells are equal, and a value put in the wrong row or column shows.
        wide += '{';
        for (int k = 0; k < 300; ++k)
            wide += (k ? ",\"k" : "\"k") + QByteArray::number(k) + "\":" + QByteArray::number(r * 1000 + k);
        wide += "}\n";
    }
    // More columns than the engine is asked for at once, of every kind.
    QByteArray wider;
    for (int r = 0; r < 3; ++r) {
        wider += '{';
        for (int k = 0; k < 2500; ++k) {
            // The kind goes by k % 4: integer, text, float, then true in the first record and null
            // in the others. In record 1, k4 is 10004, k5 is "w10005", k6 is 10006.25 and k7 is
            // null.
            const QByteArray n = QByteArray::number(r * 10000 + k);
            wider += (k ? ",\"k" : "\"k") + QByteArray::number(k) + "\":"
                     + (k % 4 == 0 ? n : k % 4 == 1 ? "\"w" + n + '"' : k % 4 == 2 ? n + ".25" : QByteArray(r ? "null" : "true"));
        }
        wider += "}\n";
    }
    // Keys of the later slices first given in the second record.
    QByteArray later_keys;
    for (int r = 0; r < 3; ++r) {
        QByteArrayList cells;
        // The first record stops at k1499 while the other two go on to k2499, so 1000 columns have
        // no value in row 0. Their names are found only by looking beyond the first record.
        for (int k = 0; k < (r == 0 ? 1500 : 2500); ++k) {
            const QByteArray n = QByteArray::number(r * 10000 + k);
            cells << "\"k" + QByteArray::number(k) + "\":"
                         + (k % 3 == 0 ? n : k % 3 == 1 ? "\"w" + n + '"' : QByteArray(r == 1 ? "null" : "1.5"));
        }
        later_keys += '{' + cells.join(',') + "}\n";
    }
    // A columns layout of many columns, one value each, its rows labelled.
    QByteArrayList diagonal;
    // Column c3 is {"r3":3} and c4 is {"r4":"t4"}: each column brings a row label of its own. The
    // frame is 600 by 600 with only its diagonal filled, numbers in odd columns and text in even
    // ones.
    for (int c = 0; c < 600; ++c)
        diagonal << "\"c" + QByteArray::number(c) + "\":{\"r" + QByteArray::number(c) + "\":"
                        + (c % 2 ? QByteArray::number(c) : "\"t" + QByteArray::number(c) + '"') + '}';
    return {
        {"mixed kinds.json", R"([{"a":1,"c":true},{"a":"two","c":"no"}])"},
        {"empty text beside numbers.json", R"([{"a":1},{"a":""},{"a":3}])"},
        {"text beside floats.json", R"([{"a":1.5},{"a":"n/a"},{"a":3}])"},
        {"mixed kinds.jsonl", "{\"a\": [1, 2], \"b\": \"x\"}\n{\"a\": 1.5, \"b\": 2}\n{\"a\": \"\", \"b\": true}\n"},
        {"mixed kinds, columns layout.json", R"({"a":{"0":1,"1":"x","2":false},"b":{"0":"y","1":null,"2":2.5}})"},
        // Past the first records the engine types a column by, a value of
        // another kind.
        {"late value of another kind.jsonl",
         lines_of(25000, [](int i) { return i < 24999 ? "{\"a\": \"t" + QByteArray::number(i) + "\"}" : QByteArray("{\"a\": true}"); })},
        {"late text among numbers.jsonl",
         lines_of(25000, [](int i) { return i < 24999 ? "{\"a\": " + QByteArray::number(i) + "}" : QByteArray("{\"a\": \"oops\"}"); })},
        {"rare keys.jsonl", lines_of(12, [](int i) { return "{\"k" + QByteArray::number(i) + "\": " + QByteArray::number(i) + "}"; })},
        {"many keys.jsonl", wide},
        {"very many keys.jsonl", wider},
        {"very many keys, some first in later records.jsonl", later_keys},
        {"many columns, columns layout.json", '{' + diagonal.join(',') + '}'},
        {"key given twice.json", R"([{"a":1,"b":2,"a":3},{"a":4,"b":5}])"},
        {"key given twice.jsonl", "{\"a\":\"x\",\"a\":\"y\",\"b\":1}\n{\"b\":2,\"a\":\"z\"}\n"},
        {"records indented.json", "[\n  {\n    \"id\": 1,\n    \"tags\": [\n      \"a\",\n      \"b\"\n    ]\n  },\n"
                                  "  {\n    \"id\": 2,\n    \"tags\": [\n      \"c\"\n    ]\n  }\n]"},
        {"columns indented.json", "{\n  \"id\":{\n    \"0\":1,\n    \"1\":2\n  },\n  \"tags\":{\n    \"0\":[\n"
                                  "      \"a\",\n      \"b\"\n    ],\n    \"1\":[\n      \"c\"\n    ]\n  }\n}"},
        {"index indented.json", "{\n  \"0\":{\n    \"id\":1,\n    \"tags\":[\n      \"a\",\n      \"b\"\n    ]\n  },\n"
                                "  \"1\":{\n    \"id\":2,\n    \"tags\":[\n      \"c\"\n    ]\n  }\n}"},
        {"split indented.json", "{\n  \"columns\":[\n    \"id\",\n    \"tags\"\n  ],\n  \"index\":[\n    0,\n    1\n  ],\n"
                                "  \"data\":[\n    [\n      1,\n      [\n        \"a\",\n        \"b\"\n      ]\n    ],\n"
                                "    [\n      2,\n      {\"x\": 1,\n \"y\": [1,\n 2]}\n    ]\n  ]\n}"},
        {"values indented.json", "[\n  [\n    1,\n    \"a b\"\n  ],\n  [\n    2,\n    {\"k\":\n [1, 2]}\n  ]\n]"},
        {"lists spread over lines.json", "{\"k\": [{\"a\": 1,\n \"b\": 2}, {\"a\": 3}]}"},
        {"split with names given twice.json",
         R"({"columns":["a","b","a","a.1","a"],"index":[0,1],"data":[[1,"x",2,3,4],[5,"y",6,7,8]]})"},
        {"table.json",
         R"({"schema":{"fields":[{"name":"index","type":"integer"},{"name":"a","type":"number"},)"
         R"({"name":"b","type":"string"},{"name":"c","type":"boolean"},{"name":"e","type":"string"}],)"
         R"("primaryKey":["index"],"pandas_version":"1.4.0"},"data":[{"index":0,"a":1.0,"b":"x","c":true,)"
         R"("e":{"k":1}},{"index":1,"a":null,"b":null,"c":false,"e":[1]}]})"},
        {"table indented, index of its own.json",
         "{\n  \"schema\": {\n    \"fields\": [\n      {\"name\": \"b\", \"type\": \"string\"},\n"
         "      {\"name\": \"d\", \"type\": \"number\"}\n    ],\n    \"primaryKey\": [\"b\"],\n"
         "    \"pandas_version\": \"1.4.0\"\n  },\n  \"data\": [\n    {\"b\": \"x\", \"d\": 1.5},\n"
         "    {\"b\": \"y\", \"d\": 2.0}\n  ]\n}"},
        {"table without an index.json",
         R"({"schema":{"fields":[{"name":"x","type":"integer"}],"pandas_version":"1.4.0"},"data":[{"x":1},{"x":2}]})"},
        {"nested key twice.json", R"([{"o":{"x":1,"y":[{"z":1,"z":{"w":1,"w":2}}],"x":2},"n":1},{"o":{"x":3},"n":2}])"},
        {"nested key twice.jsonl", "{\"o\": {\"x\": 1, \"x\": \"t\"}}\n{\"o\": [{\"p\": 1, \"q\": 2, \"p\": 3}]}\n"},
        {"nested key twice, columns layout.json", R"({"o":{"0":{"x":1,"x":2},"1":{"x":3}},"n":{"0":1,"1":2}})"},
        {"nested key twice, split layout.json", R"({"columns":["o"],"data":[[{"x":1,"x":2}],[{"x":3}]]})"},
        {"key holding a NUL.json", R"([{"a\u0000b":1,"a":2},{"a\u0000b":3,"a":4}])"},
        {"keys holding a NUL, of text.jsonl",
         "{\"a\\u0000b\": \"x\", \"a\": 2, \"c\\u0000\": \"2020-01-02\", \"d\": \"\\\\u0000\", \"\\u0000\": [1]}\n"
         "{\"a\\u0000b\": [1], \"a\": 4, \"\\uE000\": 1}\n"},
        {"split naming a column with a NUL.json", R"({"columns":["a\u0000","a"],"data":[["x",1],["y",2]]})"},
        // Row labels other than the rows' positions.
        {"row labels, columns layout.json", R"({"a":{"r0":1,"r2":2,"r1":3},"b":{"r0":"x","r2":"y","r1":null}})"},
        {"row labels of one column, sorted.json", R"({"a":{"r1":1,"r0":2,"r10":3,"r2":4}})"},
        {"row labels, index layout.json", R"({"r0":{"c0":1,"c1":"x","c2":-0.0},"r1":{"c0":2,"c1":"y","c2":0.5}})"},
        {"integer row labels.json", R"({"a":{"7":1,"9":2,"-3":3},"b":{"7":1.5,"9":2.5,"-3":null}})"},
        {"positions out of order.json", R"({"a":{"1":1,"0":2,"2":3},"b":{"1":"x","0":"y","2":"z"}})"},
        {"row labels beside a column named index.json", R"({"index":{"x":1,"y":2},"v":{"x":"p","y":"q"}})"},
        {"split with row labels.json", R"({"columns":["a","b"],"index":["x","y","z"],"data":[[1,"p"],[2,"q"],[3,"r"]]})"},
        {"split with integer row labels.json", R"({"columns":["a"],"index":[5,3,9],"data":[[1],[2],[3]]})"},
        {"split with row labels of mixed kinds.json", R"({"columns":["a"],"index":["x",3],"data":[[1],[2]]})"},
        {"feature collection.json",
         "{\n \"type\": \"FeatureCollection\",\n \"features\": [\n  {\"type\": \"Feature\",\n   \"geometry\": "
         "{\"type\": \"Point\", \"coordinates\": [102.0,\n 0.5]},\n   \"properties\": {\"prop0\": \"value0\"}\n  }\n ]\n}"},
    };
}

// The process's resident memory now (VmRSS) or at its peak (VmHWM), in KiB;
// -1 when the system does not say.
qint64 status_kib(const char* field)
{
    // This file exists on Linux; where it cannot be opened the answer is -1, which the memory test
    // takes as a reason to skip.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line looks like "VmRSS:    12345 kB". Cutting off the field and trimming leaves "12345
    // kB", whose first word is the number. The field is matched as a prefix, so callers pass it
    // with its colon; without it the colon would stay in front and the number would not parse.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Starts the process's peak of resident memory over from what it holds now.
bool reset_resident_peak()
{
    // Writing 5 here sets VmHWM back to the present VmRSS. QFile buffers the byte, so it goes out
    // when f is closed on return; the caller must have this call behind it before it starts what
    // it wants to measure.
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// pandas' to_json of a frame of `rows` rows of text and `columns` columns,
// every fourth of mixed kinds: in the index layout, or as records.
QByteArray wide_frame_json(int rows, int columns, bool index_layout)
{
    // Takes the column first, then the row. In columns 3, 7, 11 and so on, rows 0 to 4 hold 0,
    // true, null, 1.5 and "t", so five rows are enough to show each kind; row 5 of column 7 is 35.
    // The other columns hold text naming their cell, such as "word 8 2".
    const auto cell = [](int c, int r) -> QByteArray {
        if (c % 4 == 3) {
            static const char* const mixed[] = {"\"t\"", "true", "null", "1.5"};
            return r % 5 == 0 ? QByteArray::number(r * c) : QByteArray(mixed[r % 4]);
        }
        return "\"word " + QByteArray::number(c) + ' ' + QByteArray::number(r) + '"';
    };
    QByteArray b = index_layout ? "{" : "[";
    // With index_layout the outer objects are the columns, keyed j0, j1 and on, and each holds its
    // rows under their numbers: {"j0":{"0":"word 0 0","1":"word 0 1"}}. Without it the outer
    // objects are the rows, an array of records keyed k0, k1 and on.
    for (int o = 0; o < (index_layout ? columns : rows); ++o) {
        b += o ? "," : "";
        b += index_layout ? "\"j" + QByteArray::number(o) + "\":{" : QByteArray("{");
        for (int i = 0; i < (index_layout ? rows : columns); ++i) {
            // The loop counters change roles with the layout. Turning them back into column and
            // row here lets both layouts hold the same cells, so the test can expect the same
            // frame of either.
            const int c = index_layout ? o : i, r = index_layout ? i : o;
            b += (i ? ",\"" : "\"") + (index_layout ? QByteArray::number(r) : "k" + QByteArray::number(c)) + "\":" + cell(c, r);
        }
        b += '}';
    }
    return b + (index_layout ? "}" : "]");
}

} // namespace

// Qt Test runs initTestCase() first, then each _data slot ahead of the slot it is named for, which
// runs once per row added. The tests put bytes in a file under _dir, read it with FileReader::read
// and check the ReadResult, either against pandas' frame of the same file or against expectations
// written here. Those that need pandas skip without it; the others still run.
class TestCoreJsonRead : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void reads_as_pandas_data();
    void reads_as_pandas();
    void names_given_twice_kept_and_told_data();
    void names_given_twice_kept_and_told();
    void wide_rows_read_as_narrow_ones_data();
    void wide_rows_read_as_narrow_ones();
    void wide_rows_read_within_one_slices_memory_data();
    void wide_rows_read_within_one_slices_memory();
    void refused_with_the_users_file_data();
    void refused_with_the_users_file();
    void table_of_a_column_named_index_data();
    void table_of_a_column_named_index();
    void refusals_name_the_file_once_data();
    void refusals_name_the_file_once();
    void marked_and_utf16_text_read_in_every_layout();

private:
    // Returns the path of the written file, or an empty string when it could not be written in
    // full.
    QString write(const QString& name, const QByteArray& bytes);
    // Holds the files of all the tests; it goes with them when the test object is destroyed, so
    // paths stay valid from one slot to the next.
    QTemporaryDir _dir;
    // pandas' frames of read_cases() by case name, filled once by initTestCase(). It stays empty
    // when pandas is not available, and reads_as_pandas() skips on that.
    QJsonObject _oracle;
};

QString TestCoreJsonRead::write(const QString& name, const QByteArray& bytes)
{
    // "mixed kinds, columns layout.json" becomes mixed_kinds__columns_layout.json. Two names that
    // differ only in spaces, commas and underscores would share one file, the later text replacing
    // the earlier.
    const QString path = _dir.filePath(QString(name).replace(' ', '_').replace(',', '_'));
    QFile f(path);
    // Opening for writing truncates, so writing a case a second time leaves the same file as the
    // first. A short write counts as a failure. The file is closed as f goes out of scope, before
    // the caller can read the path.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return {};
    return path;
}

void TestCoreJsonRead::initTestCase()
{
    // A failure here fails initTestCase(), after which Qt Test does not run the other slots.
    QVERIFY(_dir.isValid());
    // Returning is no failure: _oracle stays empty and the tests with expectations of their own go
    // on.
    if (!oracle::available())
        return;
    QList<QPair<QString, QString>> blocks;
    QStringList args;
    // Counts places in sys.argv, where 0 is the script, so the first file is argument 1. It has to
    // move in step with args: one file added and one number used per case.
    int i = 1;
    for (const Case& c : read_cases()) {
        args << write(QString::fromUtf8(c.name), c.text);
        // arg() fills only markers made of % and a digit, so the %1 in READ is replaced while
        // Python's own %s and %d stay as they are.
        blocks.append({QString::fromUtf8(c.name), QString::fromLatin1(READ).arg(i++).trimmed()});
    }
    _oracle = oracle::frames(blocks, args);
    // pandas is known to be available here, so an empty answer is an error. Without this check it
    // would look like a missing pandas, and the comparisons would be skipped unnoticed.
    QVERIFY(!_oracle.isEmpty());
}

void TestCoreJsonRead::reads_as_pandas_data()
{
    QTest::addColumn<QString>("path");
    // write() derives the same path from the same name, so the reader opens the file pandas was
    // given, rewritten with the same bytes.
    for (const Case& c : read_cases())
        QTest::newRow(c.name) << write(QString::fromUtf8(c.name), c.text);
}

void TestCoreJsonRead::reads_as_pandas()
{
    QFETCH(QString, path);
    if (_oracle.isEmpty())
        QSKIP("pandas is not installed");
    // The tag of the data row is the case's name, the key its block was handed in under.
    const QJsonObject theirs = _oracle[QTest::currentDataTag()].toObject();
    // An "error" entry means pandas itself failed on the case. The row fails with pandas' message
    // then, before the reader is tried, as there is nothing to compare with.
    QVERIFY2(!theirs.contains("error"), qPrintable(theirs["error"].toString()));
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    oracle::compare_read(r.df, theirs);
}

// Every column of a layout naming some twice, the later ones numbered, and
// the load message naming them (pandas keeps a table's repeated fields
// apart by position only on writing: its read gives each the last value).
void TestCoreJsonRead::names_given_twice_kept_and_told_data()
{
    // columns lists the names expected in order, first_row the texts of row 0 under them, and
    // numbered the one new name that the load message has to quote.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QStringList>("first_row");
    QTest::addColumn<QString>("numbered");
    QTest::newRow("split") << QByteArray(R"({"columns":["a","b","a"],"index":[0,1],"data":[[1,"x",2],[3,"y",4]]})")
                           << QStringList{"a", "b", "a.1"} << QStringList{"1", "x", "2"} << "a.1";
    // The number 1 and the text "1" are the same name once both are column names, so the second
    // becomes "1.1" even though the JSON values differ.
    QTest::newRow("split, numbers as names") << QByteArray(R"({"columns":[1,"1",2],"data":[[1,2,3]]})")
                                             << QStringList{"1", "1.1", "2"} << QStringList{"1", "2", "3"} << "1.1";
    // The schema lists "a" twice and each record has the key twice. Both values must survive:
    // record 0 gives 1 under "a" and 2 under "a.1", where keeping the last value alone would give
    // 2 for both.
    QTest::newRow("table") << QByteArray(R"({"schema":{"fields":[{"name":"index","type":"integer"},)"
                                         R"({"name":"a","type":"integer"},{"name":"b","type":"string"},)"
                                         R"({"name":"a","type":"integer"}],"primaryKey":["index"]},)"
                                         R"("data":[{"index":0,"a":1,"b":"x","a":2},{"index":1,"a":3,"b":"y","a":4}]})")
                           << QStringList{"index", "a", "b", "a.1"} << QStringList{"0", "1", "x", "2"} << "a.1";
}

void TestCoreJsonRead::names_given_twice_kept_and_told()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, columns);
    QFETCH(QStringList, first_row);
    QFETCH(QString, numbered);
    const QString path = write(QStringLiteral("twice %1.json").arg(QTest::currentDataTag()), text);
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->columns(), columns);
    // One row from row 0. The empty column list is expected to bring all columns, as the texts are
    // compared with first_row, which has one entry for each.
    const FrameWindow w = r.df->window(0, 1, {}, false);
    QStringList row;
    // Each cell is turned to text by its column's dtype, so the expectations can be plain strings
    // whatever the kind. Comparing the lists checks their length as well.
    for (int c = 0; c < int(w.columns.size()); ++c)
        row << cell_text(w.at(0, c), w.column_dtypes[c]);
    QCOMPARE(row, first_row);
    QVERIFY2(r.op_result.msg.contains(QStringLiteral("'%1'").arg(numbered)), qPrintable(r.op_result.msg));
}

// Each row is a small file in JSON lines. wide_rows_read_as_narrow_ones() adds padding before the
// closing brace, so every line must end in } with nothing after it.
void TestCoreJsonRead::wide_rows_read_as_narrow_ones_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::newRow("integers") << QByteArray("{\"a\":1,\"b\":-5}\n{\"a\":2,\"b\":7}\n");
    // 18446744073709551615 is the largest unsigned 64-bit integer, and -9223372036854775809 is one
    // below the smallest signed one. Column m stays within range beside them.
    QTest::newRow("integers beyond int64")
        << QByteArray("{\"u\":18446744073709551615,\"h\":-9223372036854775809,\"m\":1}\n{\"u\":1,\"h\":5,\"m\":-1}\n");
    // Column f mixes 1.5 with a whole 2, g has a whole number too large for 64 bits, and z has a
    // negative zero for the sign check.
    QTest::newRow("floats") << QByteArray("{\"f\":1.5,\"g\":1e-7,\"z\":-0.0}\n{\"f\":2,\"g\":12345678901234567890123,\"z\":3.25}\n");
    QTest::newRow("booleans and nulls") << QByteArray("{\"t\":true,\"n\":null}\n{\"t\":false,\"n\":null}\n");
    QTest::newRow("dates and times")
        << QByteArray("{\"d\":\"2020-01-02\",\"ts\":\"2020-01-02 03:04:05\",\"t\":\"12:00:00\"}\n"
                      "{\"d\":\"2021-03-04\",\"ts\":\"2021-03-04T05:06:07\",\"t\":\"13:14:15\"}\n");
    QTest::newRow("text with escapes")
        << QByteArray(R"({"s":"line\nbreak \"q\" caf\u00e9 \ud83d\ude00 back\\slash \/ tab\t \u0001","e":""})"
                      "\n{\"s\":\"plain\",\"e\":\"x\"}\n");
    // Each column changes kind from record to record. The space inside the list and the trailing
    // zero of 1.50 show whether both ways of reading treat the text of a nested value alike.
    QTest::newRow("mixed kinds")
        << QByteArray("{\"m\":1,\"x\":[1, {\"a\": null}],\"o\":{\"k\":\"v\"}}\n{\"m\":\"two\",\"x\":true,\"o\":{\"k\":1.50}}\n"
                      "{\"m\":1.5,\"x\":\"s\",\"o\":null}\n{\"m\":false,\"x\":12345678901234567890123,\"o\":[]}\n");
    // DuckDB matches column names without regard to case, so "Name" and "name" collide there
    // unless they are told apart. Both reads have to end with the same two names.
    QTest::newRow("keys differing in case") << QByteArray("{\"Name\":\"a\",\"name\":1}\n{\"Name\":\"b\",\"name\":2}\n");
    QTest::newRow("nested keys differing in case")
        << QByteArray("{\"o\":{\"A\":1,\"a\":2},\"n\":1,\"b\":true,\"z\":null,\"i\":-1}\n"
                      "{\"o\":{\"A\":3},\"n\":\"x\",\"b\":null,\"z\":null,\"i\":2}\n"
                      "{\"o\":null,\"n\":2.5,\"b\":false,\"z\":null,\"i\":null}\n");
    // The capitals matter: a value turned into a UUID and back usually comes out in lower case, so
    // the two reads would differ if just one of them did that.
    QTest::newRow("a UUID") << QByteArray("{\"id\":\"550E8400-E29B-41D4-A716-446655440000\"}\n{\"id\":null}\n");
    // Past the first records the engine types a column by, a value of
    // another kind: the rows are typed again by all records.
    QByteArray late;
    // DuckDB samples 20480 JSON records by default, so after 21000 like ones the odd record lies
    // beyond the sample. That record changes all three columns: text in n, a boolean in d and an
    // integer in s.
    for (int i = 0; i < 21000; ++i)
        late += "{\"n\":" + QByteArray::number(i) + ",\"d\":" + QByteArray::number(i) + ".5,\"s\":\"t" +
                QByteArray::number(i) + "\"}\n";
    QTest::newRow("late text among numbers") << late + "{\"n\":\"oops\",\"d\":true,\"s\":1}\n";
}

void TestCoreJsonRead::wide_rows_read_as_narrow_ones()
{
    QFETCH(QByteArray, lines);
    // The same records with many more keys after theirs.
    QByteArray wide;
    // The newline at the end of the text makes split() return an empty last piece, which is no
    // record and is skipped.
    for (const QByteArray& line : lines.split('\n')) {
        if (line.isEmpty())
            continue;
        // Dropping the closing brace keeps the padding in the same object, after the record's own
        // keys. These therefore stay the first columns of the wide frame, which the comparisons
        // below rely on.
        wide += line.chopped(1);
        // Every seventh value is negative: pad7 is -7 and pad8 is 8. The padding adds about 3.7 kB
        // to a record, so the case of 21001 records becomes a file of nearly 80 MB.
        for (int k = 0; k < 300; ++k)
            wide += ",\"pad" + QByteArray::number(k) + "\":" + QByteArray::number(k % 7 ? k : -k);
        wide += "}\n";
    }
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    const ReadResult narrow = FileReader::read(write(QStringLiteral("narrow %1.jsonl").arg(tag), lines));
    const ReadResult many = FileReader::read(write(QStringLiteral("wide %1.jsonl").arg(tag), wide));
    QVERIFY2(narrow.op_result.success, qPrintable(narrow.op_result.msg));
    QVERIFY2(many.op_result.success, qPrintable(many.op_result.msg));
    const int n = narrow.df->column_count();
    // The 300 must agree with the number of padding keys added above.
    QCOMPARE(many.df->column_count(), n + 300);
    QCOMPARE(many.df->row_count(), narrow.df->row_count());
    QCOMPARE(many.df->columns().mid(0, n), narrow.df->columns());
    QCOMPARE(many.df->dtypes().mid(0, n), narrow.df->dtypes());
    // The narrow columns read in one window of each frame.
    std::vector<int> columns(std::size_t(n), 0);
    std::iota(columns.begin(), columns.end(), 0);
    const FrameWindow mine_w = many.df->window(0, many.df->row_count(), columns, false);
    const FrameWindow theirs_w = narrow.df->window(0, narrow.df->row_count(), columns, false);
    for (int c = 0; c < n; ++c)
        for (int64_t r = 0; r < narrow.df->row_count(); ++r) {
            // Cells are variants, and they are equal only when they hold the same kind as well as
            // the same value: an integer 1 against a float 1.0 fails. Once this has passed, a
            // double in theirs means a double in mine, so std::get below cannot throw. The sign is
            // looked at separately because -0.0 == 0.0 is true.
            const CellValue mine = mine_w.at(r, c), theirs = theirs_w.at(r, c);
            QVERIFY2(mine == theirs, qPrintable(QStringLiteral("%1, row %2: %3 for %4")
                                                    .arg(narrow.df->column_name(c))
                                                    .arg(r)
                                                    .arg(mine_w.text(r, c), theirs_w.text(r, c))));
            // A zero keeps its sign.
            if (const double* d = std::get_if<double>(&theirs))
                QCOMPARE(std::signbit(std::get<double>(mine)), std::signbit(*d));
        }
    // Column n + k is pad k, as the padding follows the n shared columns in order. These two lines
    // check that the padding was read too: pad1 is an integer column, and pad7 holds -7 in row 0.
    QCOMPARE(many.df->dtype(n + 1), QStringLiteral("int64"));
    QCOMPARE(many.df->value(0, n + 7), CellValue(int64_t(-7)));
}

// A file of thousands of columns is read in memory a slice of its columns at
// a time: the read's peak is about one slice's, however many slices there
// are (what the engine freed after each is not kept beside the next).
void TestCoreJsonRead::wide_rows_read_within_one_slices_memory_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("columns");
    QTest::addColumn<bool>("index_layout");
    // The most the peak may rise above the memory held before the read, in MiB. It follows the
    // number of columns, not of cells: one record of 16,384 keys is allowed more than five rows of
    // 7,650 columns, although it has fewer than half their cells.
    QTest::addColumn<int>("most_mib");
    QTest::newRow("5 rows x 7,650, index layout") << 5 << 7650 << true << 56;
    QTest::newRow("5 records of 7,650 keys") << 5 << 7650 << false << 56;
    // The widest frame these tests expect to be read; one key more is refused in
    // refused_with_the_users_file().
    QTest::newRow("a record of 16,384 keys") << 1 << 16384 << false << 84;
}

void TestCoreJsonRead::wide_rows_read_within_one_slices_memory()
{
    QFETCH(int, rows);
    QFETCH(int, columns);
    QFETCH(bool, index_layout);
    QFETCH(int, most_mib);
    const QString path = write(QStringLiteral("wide %1.json").arg(QTest::currentDataTag()),
                               wide_frame_json(rows, columns, index_layout));
    // What the read takes, beside the engine started and its freed memory given back.
    FrameStore::instance();
    // Memory freed earlier, such as the text just built for the file, may still count as resident.
    // The read could reuse it without raising the peak, and would seem to need less than it does,
    // so it has to go before the starting figure is taken.
    FrameStore::give_back_freed_memory();
    // The order matters: take the starting figure, bring the peak down to it, read, then take the
    // peak. Anything large put between these steps would be charged to the read.
    const qint64 before = status_kib("VmRSS:");
    if (before < 0 || !reset_resident_peak())
        QSKIP("the system does not tell this process's resident memory");
    const ReadResult r = FileReader::read(path);
    // Taken straight after the read, so that what the checks below allocate is not counted.
    const qint64 peak = status_kib("VmHWM:");
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->row_count(), int64_t(rows));
    QCOMPARE(r.df->column_count(), columns);
    // The column before the last always holds text here: 7648 and 16382 leave 0 and 2 when divided
    // by 4. The last column would not do, since 16383 leaves 3 and is of mixed kinds. For five
    // rows of 7,650 columns the cell expected is "word 7648 4".
    QCOMPARE(r.df->value(rows - 1, columns - 2), CellValue(QStringLiteral("word %1 %2").arg(columns - 2).arg(rows - 1)));
    // Both figures are in KiB, and shifting by 10 turns the limit from MiB into KiB: 56 becomes
    // 57344.
    QVERIFY2(peak - before <= qint64(most_mib) << 10,
             qPrintable(QStringLiteral("%1 MiB above the %2 MiB held before").arg((peak - before) >> 10).arg(before >> 10)));
}

void TestCoreJsonRead::refused_with_the_users_file_data()
{
    QTest::addColumn<QByteArray>("text");
    // A number the message has to give, or empty when the case calls for none.
    QTest::addColumn<QString>("figure");
    QTest::newRow("arrays one after another") << QByteArray("[1,2] [3,4]") << "";
    QTest::newRow("array then a number") << QByteArray("[  ] 42") << "";
    QTest::newRow("records then a list") << QByteArray("{\"a\":1}\n[2]\n") << "";
    QTest::newRow("empty array") << QByteArray(" [ ] ") << "";
    QTest::newRow("empty object") << QByteArray("{}") << "";
    QByteArray diagonal = "{";
    // Each column has a row label of its own, so less than half a megabyte of text describes a
    // frame of 20000 by 20000, that is 400 million cells, nearly all of them empty.
    for (int i = 0; i < 20000; ++i)
        diagonal += (i ? ",\"c" : "\"c") + QByteArray::number(i) + "\":{\"r" + QByteArray::number(i) + "\":1}";
    QTest::newRow("columns layout of 20000 by 20000") << diagonal + "}" << "20000";
    QByteArray keys = "[{";
    // One record with keys k0 to k16384, one more than the 16,384 that the memory test reads with
    // success.
    for (int i = 0; i < 16385; ++i)
        keys += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":" + QByteArray::number(i);
    QTest::newRow("records of 16385 keys") << keys + "}]" << "16385";
}

void TestCoreJsonRead::refused_with_the_users_file()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, figure);
    const QString path = write(QStringLiteral("refused %1.json").arg(QTest::currentDataTag()), text);
    // An empty path would make the read fail as well, and the refusal would then say nothing about
    // the text.
    QVERIFY(!path.isEmpty());
    const ReadResult r = FileReader::read(path);
    QVERIFY2(!r.op_result.success, qPrintable(QStringLiteral("%1 rows").arg(r.total_rows)));
    // The details are optional and add nothing when absent. They are searched along with the
    // message, as the reader's temporary folder must show in neither. The path itself has to be in
    // the message, so both checks can hold only while _dir lies outside that folder.
    const QString all = r.op_result.msg + r.op_result.details.value_or(QString());
    QVERIFY2(r.op_result.msg.contains(QDir::toNativeSeparators(path)), qPrintable(r.op_result.msg));
    QVERIFY2(!all.contains(QDir::toNativeSeparators(CoreDef::TEMP_FOLDER())), qPrintable(all));
    QVERIFY2(figure.isEmpty() || r.op_result.msg.contains(figure), qPrintable(r.op_result.msg));
}

// pandas' table layout of a frame holding a column named "index": its
// schema names the index "index" as well, its records key it "level_0", as
// reset_index() names it. pandas does not read it back (it refuses the
// index's name given twice, or makes tuples of the column's values); the
// engine reads the frame it was written from, its index a column under the
// records' name.
void TestCoreJsonRead::table_of_a_column_named_index_data()
{
    QTest::addColumn<QString>("frame"); // pandas' frame, written as a table
    // The frame has a column named "index" and unnamed row labels. As that name is taken,
    // reset_index() calls the labels "level_0".
    QTest::newRow("default index") << "pd.DataFrame({'index': [5, 6], 'v': ['a', 'b']})";
    QTest::newRow("labels of text") << "pd.DataFrame({'v': [1.5, None], 'index': ['p', 'q']}, index=['x', 'y'])";
    // The labels are out of order, so rows sorted by label on the way would no longer match
    // pandas' frame.
    QTest::newRow("labels of integers, index last")
        << "pd.DataFrame({'a': [True, False, True], 'index': [1, 2, 3]}, index=[30, 10, 20])";
}

void TestCoreJsonRead::table_of_a_column_named_index()
{
    QFETCH(QString, frame);
    if (!oracle::available())
        QSKIP("pandas is not installed");
    // Only the path is made here, without write(), because pandas writes the file. The read
    // therefore has to come after the oracle's run.
    const QString path = _dir.filePath(QStringLiteral("index_column_%1.json").arg(QTest::currentDataTag()).replace(' ', '_'));
    // One script does both halves: it writes src as a table to the path in sys.argv[1], then
    // leaves src.reset_index() in df as the frame to compare with. Expectation and file thus come
    // from the same src.
    const QJsonObject written = oracle::frames({{QStringLiteral("written"),
                                                 QStringLiteral("src = %1\nsrc.to_json(sys.argv[1], orient='table')\n"
                                                                "df = src.reset_index()")
                                                     .arg(frame)}},
                                               {path})["written"]
                                    .toObject();
    QVERIFY2(!written.isEmpty() && !written.contains("error"), qPrintable(written["error"].toString()));
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    oracle::compare_read(r.df, written);
}

// A refusal names the file once, with what is wrong with it: DuckDB's own
// naming of the path is left out, and a file that is not JSON is said to
// be that, not to hold more than one value.
void TestCoreJsonRead::refusals_name_the_file_once_data()
{
    // The file name is a column of its own here because its ending is part of the case: the same
    // sort of text is refused as JSON under one ending and as Parquet under another.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("fact");
    QTest::newRow("tab-separated") << "tabs.json" << QByteArray("id\tname\tscore\n1\tann\t2.5\n2\tbob\t3\n")
                                   << "not JSON";
    QTest::newRow("word") << "word.json" << QByteArray("hello") << "not JSON";
    QTest::newRow("comma-separated") << "commas.json" << QByteArray("a,b\n1,2\n") << "not JSON";
    // The text stops after a key's colon. Its beginning is JSON, so the reason expected is the
    // early end and not "not JSON".
    QTest::newRow("cut short") << "short.json" << QByteArray("[{\"a\": 1}, {\"a\": ") << "end of data";
    QTest::newRow("bad line") << "lines.jsonl" << QByteArray("{\"a\": 1}\n{\"a\": x}\n") << "line 3";
    QTest::newRow("text as parquet") << "text.parquet" << QByteArray("id,name\n1,ann\n") << "magic bytes";
    QTest::newRow("short parquet") << "cut.parquet" << QByteArray("PAR1\x00\x00PAR1") << "too small";
}

void TestCoreJsonRead::refusals_name_the_file_once()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, text);
    QFETCH(QString, fact);
    const QString path = write(name, text);
    const ReadResult r = FileReader::read(path);
    QVERIFY(!r.op_result.success);
    const QString& msg = r.op_result.msg;
    // Exactly one: none would leave the user without the file's name, and two would mean the
    // engine's own mention of it had stayed in.
    QVERIFY2(msg.count(QDir::toNativeSeparators(path)) == 1, qPrintable(msg));
    QVERIFY2(msg.contains(fact), qPrintable(msg));
    QVERIFY2(!msg.contains(QStringLiteral("more than one JSON value")), qPrintable(msg));
}

// Text after a UTF-8 byte-order mark, and UTF-16 text of either byte order
// (with its mark or without one), reads in every layout as pandas reads it
// when told the encoding; the load message names UTF-16.
void TestCoreJsonRead::marked_and_utf16_text_read_in_every_layout()
{
    if (!oracle::available())
        QSKIP("pandas is not installed");
    // Two characters beyond ASCII: the first takes one UTF-16 unit, the second a surrogate pair.
    // Both must survive each encoding. fromUtf8() needs the compiler to store narrow literals as
    // UTF-8.
    const QString e = QString::fromUtf8("caf\u00e9 \U0001F600");
    // The same two columns in seven layouts, with e in the first row of each. The names matter to
    // READ: "split" and "table" choose the layout, and .jsonl means one record a line.
    const QList<QPair<QString, QString>> layouts = {
        {"records.json", "[{\"a\": 1, \"b\": \"" + e + "\"}, {\"a\": 2, \"b\": \"x\"}]"},
        {"columns.json", "{\"a\": {\"0\": 1, \"1\": 2}, \"b\": {\"0\": \"" + e + "\", \"1\": \"y\"}}"},
        {"split.json", "{\"columns\": [\"a\", \"b\"], \"index\": [0, 1], \"data\": [[1, \"" + e + "\"], [2, \"z\"]]}"},
        {"values.json", "[[1, \"" + e + "\"], [2, \"w\"]]"},
        {"lists.json", "{\"a\": [1, 2], \"b\": [\"" + e + "\", \"v\"]}"},
        {"table.json", "{\"schema\": {\"fields\": [{\"name\": \"a\", \"type\": \"integer\"}, {\"name\": \"b\", "
                       "\"type\": \"string\"}]}, \"data\": [{\"a\": 1, \"b\": \"" + e + "\"}, {\"a\": 2, \"b\": \"t\"}]}"},
        {"lines.jsonl", "{\"a\": 1, \"b\": \"" + e + "\"}\n{\"a\": 2, \"b\": \"u\"}\n"},
    };
    // Splits each unit into bytes by hand, so the result does not depend on the byte order of the
    // machine. The unit 00E9 becomes E9 00 in little-endian and 00 E9 in big-endian order. The
    // mark is simply a first character U+FEFF that goes through the same loop, which gives FF FE
    // or FE FF.
    const auto utf16 = [](const QString& text, bool big_endian, bool mark) {
        QByteArray out;
        for (const QChar c : (mark ? QString(QChar(0xFEFF)) : QString()) + text) {
            const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
            out.append(big_endian ? hi : lo).append(big_endian ? lo : hi);
        }
        return out;
    };
    // One way of turning a layout's text into bytes, with what pandas and the load message should
    // make of it.
    struct Form {
        const char* name;
        const char* encoding; // as pandas is told it
        std::function<QByteArray(const QString&)> bytes;
        // Text the load message must contain. It is empty for UTF-8, and as every string contains
        // the empty one, nothing is asked of the message there.
        const char* note;
    };
    // With a mark, pandas is told plain "utf-16" and takes the byte order from the mark; without
    // one the order has to be named. "utf-8-sig" drops the UTF-8 mark, which would otherwise be
    // part of the text. The lambdas hold utf16 by reference, so it has to outlive this list.
    const QList<Form> forms = {
        {"utf-8 mark", "utf-8-sig", [](const QString& t) { return "\xEF\xBB\xBF" + t.toUtf8(); }, ""},
        {"utf-16 le mark", "utf-16", [&](const QString& t) { return utf16(t, false, true); }, "UTF-16 (little-endian)"},
        {"utf-16 be mark", "utf-16", [&](const QString& t) { return utf16(t, true, true); }, "UTF-16 (big-endian)"},
        {"utf-16 le", "utf-16-le", [&](const QString& t) { return utf16(t, false, false); }, "UTF-16 (little-endian)"},
        {"utf-16 be", "utf-16-be", [&](const QString& t) { return utf16(t, true, false); }, "UTF-16 (big-endian)"},
    };
    QString read = QString::fromLatin1(READ);
    // These replacements look for exact pieces of READ. If one of them is reworded there,
    // replace() finds nothing and changes nothing, and pandas would read without the encoding.
    // Both places that open the file need it, the schema check and read_json.
    read.replace("open(p)", "open(p, encoding=enc)")
        .replace("precise_float=True)", "precise_float=True, encoding=enc)")
        .replace("p = sys.argv[%1]", "p = sys.argv[%1]\nenc = sys.argv[%2]");
    QList<QPair<QString, QString>> blocks;
    QStringList args, paths, notes;
    for (const Form& f : forms)
        for (const auto& [file, text] : layouts) {
            // The form goes in front of the layout, giving a file such as
            // utf-16_le_mark_split.json. Each of the 35 pairs gets its own file, and the words
            // READ looks for stay in the name.
            paths << write(QStringLiteral("%1 %2").arg(f.name, file), f.bytes(text));
            QVERIFY(!paths.last().isEmpty());
            // Two arguments per file, the path and then the encoding. They must be added before
            // the block below is built, as it takes their places from the size of args.
            args << paths.last() << f.encoding;
            notes << f.note;
            // After the two were added, size - 1 and size are their places in sys.argv: 1 and 2
            // for the first file, 3 and 4 for the second. The block is keyed by path, since a
            // layout's name comes back in every form.
            blocks.append({paths.last(), read.arg(args.size() - 1).arg(args.size()).trimmed()});
        }
    const QJsonObject theirs = oracle::frames(blocks, args);
    QVERIFY(!theirs.isEmpty());
    // paths and notes were filled side by side, so one index serves both.
    for (int i = 0; i < paths.size(); ++i) {
        const QJsonObject t = theirs[paths[i]].toObject();
        QVERIFY2(!t.contains("error"), qPrintable(paths[i] + ": " + t["error"].toString()));
        const ReadResult r = FileReader::read(paths[i]);
        QVERIFY2(r.op_result.success, qPrintable(paths[i] + ": " + r.op_result.msg));
        // The slot has no data rows to tell the files apart, so the difference is fetched as text,
        // empty when there is none, and reported with the path in front.
        const QString d = oracle::read_difference(r.df, t);
        QVERIFY2(d.isEmpty(), qPrintable(paths[i] + ": " + d));
        QVERIFY2(r.op_result.msg.contains(notes[i]), qPrintable(paths[i] + ": " + r.op_result.msg));
    }
}

// Makes a main() with a QCoreApplication, so no display is needed. The moc file is included after
// it because the class with Q_OBJECT is declared in this source and not in a header.
QTEST_GUILESS_MAIN(TestCoreJsonRead)
#include "test_core_json_read.moc"
