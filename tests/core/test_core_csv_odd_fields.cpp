// CSV files with a few fields DuckDB splits as pandas does but reads
// otherwise (a quote after the blanks that start a field, text after a
// closing quote): every cell as pandas reads it, in file order, and no copy
// of the file where the read of the file as it stands can be mended.
#include "PandasOracle.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/CsvMend.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/ReadSupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <sys/inotify.h>
#include <unistd.h>

using namespace lumivorexcore;

using Mended = QMap<int, QString>; // by row

namespace {

// Rows of an integer, a text, a float, a date, a boolean and a text column.
QByteArray plain_row(int i)
{
    char date[16];
    std::snprintf(date, sizeof date, "2015-%02d-%02d", 1 + i % 12, 1 + i % 28);
    return QByteArray::number(i) + ",item " + QByteArray::number(i % 1000) + ',' + QByteArray::number(i * 0.5) + ','
           + QByteArray(date) + ',' + QByteArray(i % 3 ? "True" : "False") + ",note " + QByteArray::number(i % 7);
}

// A file of `rows` rows (line ends "\n", the last one's left out when
// `last_line_end` is false) whose rows `odd` are replaced as given.
QByteArray file_text(int rows, const QMap<int, QByteArray>& odd, bool last_line_end = true,
                     const QByteArray& header = "id,name,price,day,flag,note")
{
    QByteArray text = header + '\n';
    for (int i = 0; i < rows; ++i) {
        text += odd.value(i, plain_row(i));
        if (i + 1 < rows || last_line_end)
            text += '\n';
    }
    return text;
}

// The read copies ("csv-*") made in `folder` while `read` runs.
int copies_made(const QString& folder, const std::function<void()>& read)
{
    const int fd = inotify_init1(IN_NONBLOCK);
    if (fd < 0 || inotify_add_watch(fd, QFile::encodeName(folder).constData(), IN_CREATE) < 0) {
        read();
        return -1;
    }
    read();
    int made = 0;
    alignas(inotify_event) char buf[65536];
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;)
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            made += e->len > 0 && QByteArray(e->name).startsWith("csv-");
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    ::close(fd);
    return made;
}

// The tables the frame store makes while `read` runs.
int64_t tables_made(const std::function<void()>& read)
{
    const auto last = [] { return FrameStore::instance().new_table_name().section(QLatin1Char('_'), -1).toLongLong(); };
    const int64_t before = last();
    read();
    return last() - before - 1;
}

} // namespace

class TestCoreCsvOddFields : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cells_as_pandas_reads_them_data();
    void cells_as_pandas_reads_them();
    void rewritten_fields_across_read_blocks();
    void mended_values_stored_once_data();
    void mended_values_stored_once();
    void mended_without_a_copy_of_the_frame_data();
    void mended_without_a_copy_of_the_frame();

private:
    QTemporaryDir _dir;
    QJsonObject _pandas; // by case name
};

namespace {

struct OddCase {
    const char* name;
    QByteArray text;
    int copies; // read copies the load makes
};

// Past the rows the read types its columns on (20,000), and a small file.
constexpr int ROWS = 25000;
constexpr int SMALL_ROWS = 300;

QList<OddCase> odd_cases()
{
    return {
        {"first row, a text column", file_text(ROWS, {{0, "0, \"item 0\",0,2015-01-01,False,note 0"}}), 0},
        {"last row, no line end",
         file_text(ROWS, {{ROWS - 1, "24999,item 999,12499.5,2015-04-25,True,  \"last \"\"quoted\"\"\""}}, false), 0},
        {"a few spread over the file",
         file_text(ROWS, {{3, "3, \"a\",1.5,2015-04-04,False,note 3"},
                          {12000, "12000,item 0,6000,2015-01-13,False, \"b\"\"c\""},
                          {24000, "24000, \"\" ,12000,2015-01-05,False,\t\"d\""}}),
         0},
        {"in a quoted record of several lines",
         file_text(ROWS, {{100, "100,\"two\nlines\",50,2015-05-17,True, \"odd\""},
                          {101, "101,\"three\r\nlines\nhere\", \"x\",2015-06-18,True,note 3"}}),
         0},
        {"a date column", file_text(ROWS, {{7, "7,item 7,3.5,\t\"2015-08-08\",True,note 0"}}), 0},
        // DuckDB refuses text after a closing quote: the file is rewritten.
        {"a boolean column, text after a closing quote",
         file_text(ROWS, {{9, "9,item 9,4.5,2015-10-10,\"Tr\"ue,note 2"}}), 1},
        {"an integer column that becomes float64, text after a closing quote",
         file_text(ROWS, {{5, "\"5\".25,item 5,2.5,2015-06-06,True,note 5"}}), 1},
        {"a number column that becomes text", file_text(ROWS, {{11, "11,item 11, \"5.5\",2015-12-12,True,note 4"}}), 1},
        {"an integer column that becomes text", file_text(ROWS, {{20000, " \"20000\",item 0,10000,2015-09-21,True,note 1"}}),
         1},
        {"text after a closing quote that spans lines",
         file_text(ROWS, {{50, "50,\"across\nlines\"and on,25,2015-03-23,True,note 1"}}), 1},
        // DuckDB would read on past the field's end.
        {"a quote left open after a blank",
         file_text(ROWS, {{10, "10, \"open,5,2015-11-11,True,note 3"}, {13, "13,item 13,6.5,2015-02-14,True,shut\" here"}}),
         1},
        {"a header field", file_text(ROWS, {}, true, "id, \"name\",price,day,flag,note"), 0},
        {"a small file", file_text(SMALL_ROWS, {{0, "0, \"a\",0,2015-01-01,False,note 0"},
                                                {SMALL_ROWS - 1, "299,item 299,149.5,2015-12-20,False, \"z\""}}),
         0},
        {"a small file, a number column that becomes text",
         file_text(SMALL_ROWS, {{4, "4,item 4, \"2\",2015-05-05,True,note 4"}}), 1},
    };
}

} // namespace

void TestCoreCsvOddFields::initTestCase()
{
    QVERIFY(_dir.isValid());
    QList<QPair<QString, QString>> blocks;
    QStringList paths;
    for (const OddCase& c : odd_cases()) {
        const QString path = _dir.filePath(QString::number(paths.size()) + QStringLiteral(".csv"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(c.text) == c.text.size());
        blocks.append({QString::fromLatin1(c.name), QStringLiteral("df = pd.read_csv(%1)").arg(
                                                       QString::fromLatin1(QJsonDocument(QJsonArray{path}).toJson(
                                                                               QJsonDocument::Compact))
                                                           .mid(1)
                                                           .chopped(1))});
        paths << path;
    }
    if (oracle::available())
        _pandas = oracle::frames(blocks);
}

void TestCoreCsvOddFields::cells_as_pandas_reads_them_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("copies");
    int i = 0;
    for (const OddCase& c : odd_cases())
        QTest::newRow(c.name) << _dir.filePath(QString::number(i++) + QStringLiteral(".csv")) << c.copies;
}

// Every cell as pandas reads it, and the rows in file order; the fields
// mended in the rows DuckDB read from the file as it stands, unless a mended
// value changes its column's type in a way only the column's text settles.
void TestCoreCsvOddFields::cells_as_pandas_reads_them()
{
    QFETCH(QString, path);
    QFETCH(int, copies);
    ReadResult r;
    const int made = copies_made(file_read::read_copy_folder(), [&] { r = FileReader::read(path); });
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg + "\n" + r.op_result.details.value_or("")));
    QCOMPARE(made, copies);
    if (_pandas.isEmpty())
        QSKIP("pandas is not installed");
    const QJsonObject theirs = _pandas[QString::fromUtf8(QTest::currentDataTag())].toObject();
    QVERIFY2(!theirs.contains("error"), qPrintable(theirs["error"].toString()));
    const QString diff = oracle::difference(r.df, theirs, 0, false, true);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

// A file rewritten for DuckDB, read 4 MiB at a time: fields rewritten (text
// after a closing quote, a quote after a blank) and a "\r\n" cut by the end
// of a block come out whole, every row in file order.
void TestCoreCsvOddFields::rewritten_fields_across_read_blocks()
{
    constexpr int64_t BLOCK = int64_t(4) << 20;
    QByteArray text = "n,t\r\n";
    QStringList expected;
    int64_t boundary = BLOCK;
    for (int i = 0, cut = 0; text.size() < 4 * BLOCK; ++i) {
        const QByteArray start = QByteArray::number(i) + ',';
        QByteArray field = "text " + QByteArray::number(i % 1000);
        QString value = QString::fromLatin1(field);
        if (text.size() + start.size() + 40 > boundary) {
            // Bytes of the field before the block's end.
            const int at = int(boundary - text.size() - start.size());
            switch (cut++ % 3) {
            case 0:
                field = '"' + QByteArray(at + 5, 'a') + "\"tail";
                value = QString(at + 5, 'a') + "tail";
                break;
            case 1:
                field = " \"" + QByteArray(at + 5, 'b') + '"';
                value = QString::fromLatin1(field);
                break;
            default: // the block ends after the "\r"
                field = QByteArray(at - 1, 'c');
                value = QString::fromLatin1(field);
                break;
            }
            boundary += BLOCK;
        }
        text += start + field + "\r\n";
        expected << value;
    }
    const QString path = _dir.filePath(QStringLiteral("blocks.csv"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(text) == text.size());
    f.close();
    text.clear();
    ReadResult r;
    QCOMPARE(copies_made(file_read::read_copy_folder(), [&] { r = FileReader::read(path); }), 1);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg + "\n" + r.op_result.details.value_or("")));
    QCOMPARE(r.df->row_count(), int64_t(expected.size()));
    QCOMPARE(r.df->dtypes(), (QStringList{"int64", "object"}));
    constexpr int64_t STEP = 1 << 17;
    for (int64_t first = 0; first < r.df->row_count(); first += STEP) {
        const FrameWindow w = r.df->window(first, std::min(r.df->row_count(), first + STEP));
        for (int64_t k = 0; k < w.rows; ++k) {
            const int64_t row = first + k;
            if (w.text(k, 0) != QString::number(row) || w.text(k, 1) != expected[int(row)])
                QFAIL(qPrintable(QString("row %1: %2, %3; not %4").arg(row).arg(w.text(k, 0), w.text(k, 1), expected[int(row)])));
        }
    }
}

void TestCoreCsvOddFields::mended_values_stored_once_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("column");
    QTest::addColumn<Mended>("mended"); // row: value, as pandas reads it
    QTest::addColumn<int>("copies");
    QMap<int, QByteArray> odd;
    Mended mended;
    for (int i = 0; i < 256; ++i) {
        const int row = 40 + i * 97;
        const QByteArray note = " \"mended " + QByteArray::number(row) + '"';
        odd[row] = plain_row(row).left(plain_row(row).lastIndexOf(',') + 1) + note;
        mended[row] = QString::fromLatin1(note);
    }
    QTest::newRow("256 fields of a text column") << file_text(ROWS, odd) << 5 << mended << 0;
    // Without a column stored otherwise than read (dates), the read's own
    // table takes them.
    QByteArray no_dates = "id,name,note\n";
    Mended no_dates_mended;
    for (int i = 0; i < ROWS; ++i) {
        const QByteArray note = i % 1000 == 7 ? " \"mended " + QByteArray::number(i) + '"' : "note " + QByteArray::number(i % 7);
        no_dates += QByteArray::number(i) + ",item " + QByteArray::number(i % 1000) + ',' + note + '\n';
        if (i % 1000 == 7)
            no_dates_mended[i] = QString::fromLatin1(note);
    }
    QTest::newRow("fields of a text column, no dates") << no_dates << 2 << no_dates_mended << 0;
    // Stored as dates, read as text: the column is stored as its text.
    QTest::newRow("a date column") << file_text(ROWS, {{7, "7,item 7,3.5,\t\"2015-08-08\",True,note 0"}}) << 3
                                   << Mended{{7, "\t\"2015-08-08\""}} << 0;
    // Values past what a mend holds in memory: the file is rewritten.
    QMap<int, QByteArray> large;
    Mended large_values;
    for (int i = 0; i < 5; ++i) {
        const int row = 100 + i * 1000;
        const QByteArray note = " \"" + QByteArray(int(file_read::MAX_MENDED_BYTES / 5 + 1024), char('a' + i)) + '"';
        large[row] = plain_row(row).left(plain_row(row).lastIndexOf(',') + 1) + note;
        large_values[row] = QString::fromLatin1(note);
    }
    QTest::newRow("values of more bytes than a mend holds") << file_text(ROWS, large) << 5 << large_values << 1;
}

// The fields mended in place are stored once: each read of the frame reads
// its table, never the mended values again (they are not in its SQL), and
// the cells are as pandas reads them.
void TestCoreCsvOddFields::mended_values_stored_once()
{
    QFETCH(QByteArray, text);
    QFETCH(int, column);
    QFETCH(Mended, mended);
    QFETCH(int, copies);
    const QString path = _dir.filePath(QStringLiteral("stored.csv"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size());
    f.close();
    const QByteArray last_line = text.mid(text.lastIndexOf('\n', text.size() - 2) + 1).trimmed();
    text.clear();
    ReadResult r;
    QCOMPARE(copies_made(file_read::read_copy_folder(), [&] { r = FileReader::read(path); }), copies);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg + "\n" + r.op_result.details.value_or("")));
    QCOMPARE(r.df->row_count(), int64_t(ROWS));
    QCOMPARE(r.df->dtype(column), QString("object"));
    const QString sql = r.df->table_sql();
    for (auto it = mended.begin(); it != mended.end(); ++it) {
        QCOMPARE(r.df->cell_text(it.key(), column), it.value());
        QVERIFY2(!sql.contains(it.value().trimmed().left(40)), qPrintable(sql.left(400)));
    }
    QCOMPARE(r.df->cell_text(ROWS - 1, column), QString::fromLatin1(last_line.split(',').at(column)));
}

void TestCoreCsvOddFields::mended_without_a_copy_of_the_frame_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("date_column"); // -1: none
    QTest::newRow("a text column beside dates stored as dates") << QByteArray("id,name,price,day,flag,note") << 5 << 3;
    QTest::newRow("a text column, every column stored as read") << QByteArray("id,name,price,flag,note") << 4 << -1;
}

// Fields mended in a frame whose dates are stored as dates and read as
// text go into the read's own tables: the load makes no table more than
// that of the same file without them, and every cell reads as pandas reads it.
void TestCoreCsvOddFields::mended_without_a_copy_of_the_frame()
{
    QFETCH(QByteArray, header);
    QFETCH(int, column);
    QFETCH(int, date_column);
    const auto row_text = [&](int i, const QByteArray& note) {
        QList<QByteArray> fields = plain_row(i).split(',');
        if (date_column < 0)
            fields.removeAt(3);
        fields.last() = note;
        return fields.join(',');
    };
    QMap<int, QByteArray> plain, odd;
    Mended mended;
    for (int row = 0; row < ROWS; ++row)
        plain[row] = row_text(row, "note " + QByteArray::number(row % 7));
    odd = plain;
    for (int row : {3, 9000, ROWS - 2}) {
        const QByteArray note = " \"mended " + QByteArray::number(row) + '"';
        odd[row] = row_text(row, note);
        mended[row] = QString::fromLatin1(note);
    }
    const QString plain_path = _dir.filePath(QStringLiteral("twin_plain.csv"));
    const QString odd_path = _dir.filePath(QStringLiteral("twin_odd.csv"));
    for (const auto& [path, rows] : {std::pair{plain_path, plain}, std::pair{odd_path, odd}}) {
        QFile f(path);
        const QByteArray text = file_text(ROWS, rows, true, header);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size());
    }
    ReadResult plain_read, odd_read;
    const int64_t plain_tables = tables_made([&] { plain_read = FileReader::read(plain_path); });
    const int64_t odd_tables = tables_made([&] { odd_read = FileReader::read(odd_path); });
    QVERIFY2(odd_read.op_result.success, qPrintable(odd_read.op_result.msg));
    QVERIFY2(plain_read.op_result.success, qPrintable(plain_read.op_result.msg));
    QCOMPARE(odd_tables, plain_tables);
    QCOMPARE(odd_read.df->dtypes(), plain_read.df->dtypes());
    QCOMPARE(odd_read.df->row_count(), int64_t(ROWS));
    for (auto it = mended.begin(); it != mended.end(); ++it)
        QCOMPARE(odd_read.df->cell_text(it.key(), column), it.value());
    for (int64_t row : {int64_t(0), int64_t(3), int64_t(ROWS - 1)})
        for (int c = 0; c < odd_read.df->column_count(); ++c)
            if (c != column || !mended.contains(int(row)))
                QCOMPARE(odd_read.df->cell_text(row, c), plain_read.df->cell_text(row, c));
    if (date_column >= 0)
        QCOMPARE(odd_read.df->cell_text(9000, date_column), QString::fromLatin1(plain_row(9000).split(',').at(3)));
}

QTEST_GUILESS_MAIN(TestCoreCsvOddFields)
#include "test_core_csv_odd_fields.moc"
