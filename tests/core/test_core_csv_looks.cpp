// The looks over a whole CSV file, in parallel parts or in blocks: the
// words it holds, its odd records, its first control byte, its single-byte
// code and UTF-8 copy; and values counted as the engine counts them.
#include "TestFiles.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/CsvScan.h"
#include "lumivorexcore/io/FileReader.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <algorithm>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

using namespace lumivorexcore;

namespace {

// The one copy the files of a copy in parts make: each but the first
// without its prologue.
QByteArray read_parts(const std::vector<QString>& files, const csv::SingleByteParts& parts)
{
    QByteArray joined;
    for (int m = 0; m < parts.files; ++m) {
        QFile f(files[std::size_t(m)]);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        joined += m > 0 ? f.readAll().mid(int(parts.prologue)) : f.readAll();
    }
    return joined;
}

} // namespace

class TestCoreCsvLooks : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(_dir.isValid()); }
    void words_in_file_looks_at_every_byte_data();
    void words_in_file_looks_at_every_byte();
    void words_in_file_takes_whole_fields_data();
    void words_in_file_takes_whole_fields();
    void scan_in_parts_finds_what_one_pass_finds_data();
    void scan_in_parts_finds_what_one_pass_finds();
    void value_counts_as_the_engine_counts();
    void control_byte_line_over_parts();
    void control_byte_line_over_blocks();
    void single_byte_copy_over_parts_data();
    void single_byte_copy_over_parts();
    void single_byte_copy_through_mapped_windows_data();
    void single_byte_copy_through_mapped_windows();
    void single_byte_parts_hold_whole_records_data();
    void single_byte_parts_hold_whole_records();
    void single_byte_look_sees_control_bytes_data();
    void single_byte_look_sees_control_bytes();

private:
    QTemporaryDir _dir;
};

// The kinds of a small file's values are counted one by one; past the first
// rows of a long file the engine counts them. Both type each column alike:
// one column per spelling, after filler rows that leave its type open.
void TestCoreCsvLooks::words_in_file_looks_at_every_byte_data()
{
    // A large file is looked at in parts: a byte at each part's edges must
    // be found, and none past `max_bytes`.
    const qint64 large = csv::LOOK_PARTS_FROM + 4099;
    const int parts = csv::look_parts();
    const qint64 part = (large + parts - 1) / parts;
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("at"); // where the byte is; -1: nowhere
    QTest::addColumn<qint64>("max_bytes");
    QTest::addColumn<bool>("found");
    QTest::newRow("small, at the end") << qint64(4096) << qint64(4095) << qint64(-1) << true;
    QTest::newRow("small, past the bytes looked at") << qint64(4096) << qint64(4095) << qint64(4095) << false;
    QTest::newRow("large, nowhere") << large << qint64(-1) << qint64(-1) << false;
    for (int k = 0; k < parts; ++k) {
        const qint64 first = k * part, last = std::min(large, (k + 1) * part) - 1;
        QTest::addRow("large, start of part %d", k + 1) << large << first << qint64(-1) << true;
        QTest::addRow("large, end of part %d", k + 1) << large << last << qint64(-1) << true;
    }
    QTest::newRow("large, past the bytes looked at") << large << large - 1 << large - 1 << false;
}

void TestCoreCsvLooks::words_in_file_looks_at_every_byte()
{
    QFETCH(qint64, size);
    QFETCH(qint64, at);
    QFETCH(qint64, max_bytes);
    QFETCH(bool, found);
    const QString path = _dir.filePath("holds.bin");
    const QStringList words{"", "NA", "NULL"};
    // The byte alone, then a word starting there (after a line end, but at
    // the file's start), the line end after it past the file's end.
    for (const QByteArray& put : {QByteArray("_"), QByteArray("\nNA\n")}) {
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QVERIFY(f.resize(size)); // sparse: zeros, cheap to make and to read
            const bool word = put != "_";
            const QByteArray bytes = word && at == 0 ? put.mid(1) : put;
            if (at >= 0)
                QVERIFY(f.seek(word && at > 0 ? at - 1 : at) && f.write(bytes) == bytes.size());
        }
        const csv::WordsInFile look = csv::words_in_file(path, QLatin1Char(','), words, '_', max_bytes);
        const bool word = put != "_";
        QCOMPARE(look.holds_byte, found && !word);
        QCOMPARE(look.words, (std::vector<char>{1, char(found && word), 0}));
    }
}

void TestCoreCsvLooks::words_in_file_takes_whole_fields_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("delimiter");
    QTest::addColumn<QString>("held"); // of NA, nan and "#N/A N/A", as letters: a, n, h
    QTest::newRow("none") << QByteArray("a,b\n1,2\n") << "," << "";
    QTest::newRow("first field of the file") << QByteArray("NA,b\n1,2\n") << "," << "a";
    QTest::newRow("after a byte-order mark") << QByteArray("\xEF\xBB\xBFNA,b\n") << "," << "a";
    QTest::newRow("last field, no line end") << QByteArray("a,b\n1,NA") << "," << "a";
    QTest::newRow("CRLF line ends") << QByteArray("a,b\r\nnan,1\r\n") << "," << "n";
    QTest::newRow("quoted") << QByteArray("a,b\n1,\"NA\"\n") << "," << "a";
    QTest::newRow("with a blank") << QByteArray("a,#N/A N/A\n") << "," << "h";
    QTest::newRow("within other text") << QByteArray("NAB,xNA,nan1,-nan\n") << "," << "";
    QTest::newRow("blanks around") << QByteArray("a, NA,nan \n") << "," << "";
    QTest::newRow("other case") << QByteArray("Na,NAN,na\n") << "," << "";
    QTest::newRow("after a comma, split on semicolons") << QByteArray("a,NA;b\n") << ";" << "";
    QTest::newRow("split on tabs") << QByteArray("a\tNA\tnan\n") << "\t" << "an";
    QTest::newRow("the delimiter within a word") << QByteArray("a b\n") << " " << "anh";
}

// A word counts where it is a whole field, quoted or not, and only there.
void TestCoreCsvLooks::words_in_file_takes_whole_fields()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, delimiter);
    QFETCH(QString, held);
    const QString path = write_file(_dir, QStringLiteral("words.csv"), bytes);
    QVERIFY(!path.isEmpty());
    const csv::WordsInFile look =
        csv::words_in_file(path, delimiter.at(0), {"NA", "nan", "#N/A N/A"}, '_');
    QCOMPARE(look.words, (std::vector<char>{char(held.contains('a')), char(held.contains('n')), char(held.contains('h'))}));
}

void TestCoreCsvLooks::scan_in_parts_finds_what_one_pass_finds_data()
{
    QTest::addColumn<QString>("kind");
    for (const char* k : {"a quoted field over each part's start", "odd records in every part",
                          "one quoted field over the parts", "a quote open at the end", "line ends change halfway",
                          "a long record over a part's start"})
        QTest::newRow(k) << QString::fromLatin1(k);
}

// A large file is scanned in parts at once; what it finds is what one pass
// over it finds: each count, the first lines and records of each kind (their
// numbers past the first part counted on), where a part starts inside a
// quoted field too.
void TestCoreCsvLooks::scan_in_parts_finds_what_one_pass_finds()
{
    QFETCH(QString, kind);
    const int parts = 3;
    const int64_t size = parts * csv::SCAN_PART_BYTES + (int64_t(2) << 20);
    std::vector<int64_t> starts; // about where the parts start
    for (int k = 1; k < parts; ++k)
        starts.push_back(size * k / parts);
    QByteArray bytes = "a,b,c\n";
    bytes.reserve(int(size + (int64_t(6) << 20)));
    std::size_t next = 0;
    bool opened = false;
    for (int64_t row = 0; bytes.size() < size - 64; ++row) {
        const bool near = next < starts.size() && bytes.size() >= starts[next] - 400;
        if (near)
            ++next;
        if (near && kind.startsWith("a quoted field over"))
            bytes += "1,\"" + QByteArray(300, 'q') + "\n" + QByteArray(300, 'r') + "\n\",2\n";
        if (near && kind == "odd records in every part")
            bytes += "1, \"odd\",2\n  \n1,\xff,2\n1,2,3,4\n1,\"x\" ,2\n";
        if (near && kind.startsWith("a long record"))
            bytes += "1," + QByteArray(int(csv::MAX_RECORD_BYTES) + 10, 'w') + ",2\n";
        if (kind == "one quoted field over the parts" && row == 10)
            bytes += "1,\"";
        if (kind == "one quoted field over the parts" && bytes.size() >= size - 5000 && !opened) {
            bytes += "\",2\n";
            opened = true;
        }
        if (kind == "a quote open at the end" && bytes.size() >= size - 5000 && !opened) {
            bytes += "1,\"";
            opened = true;
        }
        bytes += QByteArray::number(qlonglong(row)) + ",text " + QByteArray::number(qlonglong(row % 977)) + ",4.5";
        bytes += kind == "line ends change halfway" && bytes.size() > size / 2 ? "\r\n" : "\n";
    }
    const QString path = write_file(_dir, QStringLiteral("parts.csv"), bytes);
    QVERIFY(!path.isEmpty());
    const int64_t file_size = bytes.size();
    bytes = QByteArray();
    const csv::FileScan split = csv::scan_file(path, QLatin1Char(','), -1, 3);
    const csv::FileScan whole = csv::scan_file(path, QLatin1Char(','), file_size, 3); // one pass
    QFile::remove(path);
    QVERIFY(whole.records > 5);
    QCOMPARE(split.records, whole.records);
    QCOMPARE(split.underscore, whole.underscore);
    QCOMPARE(split.invalid_utf8_line, whole.invalid_utf8_line);
    QCOMPARE(split.invalid_utf8_line_count, whole.invalid_utf8_line_count);
    QCOMPARE(split.invalid_utf8_lines, whole.invalid_utf8_lines);
    QCOMPARE(split.windows_1252, whole.windows_1252);
    QCOMPARE(split.not_windows_1252, whole.not_windows_1252);
    QCOMPARE(split.not_windows_1252_line, whole.not_windows_1252_line);
    QCOMPARE(split.multibyte_utf8, whole.multibyte_utf8);
    QCOMPARE(split.blank_lines, whole.blank_lines);
    QCOMPARE(split.requote_line, whole.requote_line);
    QCOMPARE(split.odd_record_count, whole.odd_record_count);
    QCOMPARE(split.odd_records.size(), whole.odd_records.size());
    for (std::size_t i = 0; i < whole.odd_records.size(); ++i) {
        QCOMPARE(split.odd_records[i].record, whole.odd_records[i].record);
        QCOMPARE(split.odd_records[i].offset, whole.odd_records[i].offset);
    }
    QCOMPARE(split.nul, whole.nul);
    QCOMPARE(split.mixed_line_ends, whole.mixed_line_ends);
    QCOMPARE(split.long_record_line, whole.long_record_line);
    QCOMPARE(split.open_quote_line, whole.open_quote_line);
    QCOMPARE(split.wide_record_line, whole.wide_record_line);
    QCOMPARE(split.wide_record_fields, whole.wide_record_fields);
    // What each file was made to hold.
    if (kind == "odd records in every part")
        QVERIFY(whole.odd_record_count >= 2 * parts - 2 && whole.blank_lines == parts - 1
                && whole.invalid_utf8_line_count == parts - 1 && whole.wide_record_line > 0);
    if (kind == "a quote open at the end")
        QVERIFY(whole.open_quote_line > 0);
    if (kind == "line ends change halfway")
        QVERIFY(whole.mixed_line_ends);
    if (kind.startsWith("a long record"))
        QVERIFY(whole.long_record_line > 0);
}

void TestCoreCsvLooks::value_counts_as_the_engine_counts()
{
    struct Case {
        QByteArray filler;
        QByteArrayList values;
    };
    const QList<Case> cases{
        {"1", {"1.", ".5", "+.5"}},     {"1", {"1.e5", "1E+05", "-0.0"}}, {"1", {"-0", "+0", "00012"}},
        {"1", {" 7 ", "\t9", "-3"}},    {"1", {"18446744073709551615"}},  {"1", {"123456789012345678901234"}},
        {"1", {"0x10"}},                {"1", {"0b11"}},                  {"1", {"1_000"}},
        {"1", {" inf"}},                {"1", {"inf", "-Infinity"}},      {"1", {"NAN"}},
        {"1", {"-", "."}},              {"1", {"+-1"}},                   {"1", {"1e-400"}},
        {"1", {"1e400"}},               {"1", {"\"\n5\""}},              {"1", {"\"1,5\""}},
        {"true", {"FALSE", "True"}},    {"true", {" true"}},              {"1.5", {"4.9e-324", "1e308"}}};
    const auto make = [&](int filler_rows) {
        QByteArrayList header;
        for (int c = 0; c < cases.size(); ++c)
            header << "c" + QByteArray::number(c);
        QByteArray text = header.join(',') + '\n';
        for (int r = 0; r < filler_rows; ++r) {
            QByteArrayList row;
            for (const Case& k : cases)
                row << k.filler;
            text += row.join(',') + '\n';
        }
        for (int r = 0; r < 3; ++r) {
            QByteArrayList row;
            for (const Case& k : cases)
                row << (r < k.values.size() ? k.values[r] : k.filler);
            text += row.join(',') + '\n';
        }
        return text;
    };
    // Past 20,000 rows the first rows type the columns, a later value breaks
    // that, and every row is counted again by the engine.
    constexpr int LONG = 25000;
    const ReadResult small = FileReader::read(write_file(_dir, "counts_small.csv", make(1)));
    const ReadResult large = FileReader::read(write_file(_dir, "counts_large.csv", make(LONG)));
    QVERIFY2(small.op_result.success, qPrintable(small.op_result.msg));
    QVERIFY2(large.op_result.success, qPrintable(large.op_result.msg));
    for (int c = 0; c < cases.size(); ++c) {
        const QString what = QString("column %1 (%2)").arg(c).arg(QString::fromUtf8(cases[c].values.join(' ')));
        QVERIFY2(small.df->dtype(c) == large.df->dtype(c),
                 qPrintable(what + ": " + small.df->dtype(c) + " against " + large.df->dtype(c)));
        for (int r = 0; r < 4; ++r)
            QVERIFY2(small.df->cell_text(r, c) == large.df->cell_text(LONG - 1 + r, c), qPrintable(what));
    }
    QCOMPARE(small.df->dtype(0), QString("float64"));
    QCOMPARE(small.df->dtype(2), QString("int64"));
    QCOMPARE(small.df->dtype(4), QString("uint64"));
    QCOMPARE(small.df->dtype(5), QString("object"));
    QCOMPARE(small.df->dtype(18), QString("bool"));
}

// Every part of the parallel look ends in "\r" and the next starts with its
// "\n": each line end counts once.
void TestCoreCsvLooks::control_byte_line_over_parts()
{
    const int64_t parts = csv::look_parts();
    const int64_t part = csv::PARALLEL_COPY_FROM / parts + 1;
    QByteArray text(int(parts * part), 'a');
    int64_t line = 1;
    for (int64_t k = 1; k < parts; ++k) {
        text[int(k * part - 1)] = '\r';
        text[int(k * part)] = '\n';
        text[int(k * part + 7)] = '\n';
        line += 2;
    }
    text[int(text.size() - 3)] = '\x02';
    const QString path = write_file(_dir, "crlf_over_parts.csv", text);
    const csv::ControlByte found = csv::first_control_byte(path);
    QCOMPARE(int(found.byte), 2);
    QCOMPARE(found.line, line);
    QCOMPARE(csv::first_control_byte(path, part * 2 - 4).line, int64_t(0)); // within the bytes looked at only
}

// Lines of line feeds alone, one "\r\n" split between two blocks a part
// reads, and a control byte in the last part: its line counts each line end
// once.
void TestCoreCsvLooks::control_byte_line_over_blocks()
{
    const int64_t parts = csv::look_parts();
    const int64_t part = int64_t(2) << 20;
    QByteArray text(int(parts * part), 'a');
    for (int64_t i = 99; i < text.size(); i += 100)
        text[int(i)] = '\n';
    const int64_t block_end = part + (int64_t(1) << 20); // the second block of the second part
    text[int(block_end - 1)] = '\r';
    text[int(block_end)] = '\n';
    const int64_t control_at = text.size() - 250;
    text[int(control_at)] = '\x07';
    int64_t line = 1;
    for (int64_t i = 0; i < control_at; ++i)
        line += text[int(i)] == '\r' || (text[int(i)] == '\n' && (i == 0 || text[int(i - 1)] != '\r'));
    const QString path = write_file(_dir, "lines_over_blocks.csv", text);
    const csv::ControlByte found = csv::first_control_byte(path);
    QCOMPARE(int(found.byte), 7);
    QCOMPARE(found.line, line);
    QFile::remove(path);
}

void TestCoreCsvLooks::single_byte_copy_over_parts_data()
{
    QTest::addColumn<QByteArray>("high");  // the bytes past ASCII, each at a part's end and start
    QTest::addColumn<QString>("code");     // the code the file is read in
    QTest::newRow("Latin-1") << QByteArray("\xE9\xFC\xA0\xFF") << QStringLiteral("ISO-8859-1");
    QTest::newRow("Windows-1252") << QByteArray("\xE9\x80\x93\x94\x9F") << QStringLiteral("windows-1252");
    QTest::newRow("Latin-1 for 0x81") << QByteArray("\x93\xE9\x81\x94") << QStringLiteral("ISO-8859-1");
}

// The copy in UTF-8 of a file converted in parts at once holds each byte's
// character, and a byte at either edge of a part once.
void TestCoreCsvLooks::single_byte_copy_over_parts()
{
    QFETCH(QByteArray, high);
    QFETCH(QString, code);
    const int64_t parts = csv::look_parts();
    const int64_t part = csv::PARALLEL_COPY_FROM / parts + 1;
    QByteArray text(int(parts * part), 'a');
    for (int64_t k = 1; k < parts; ++k) {
        text[int(k * part - 1)] = high[int(k % high.size())];
        text[int(k * part)] = high[int((k + 1) % high.size())];
        text[int(k * part + 5)] = '\n';
    }
    const QString path = write_file(_dir, "single_byte_over_parts.csv", text);
    const csv::SingleByteLook look = csv::look_at_single_bytes(path);
    const csv::InvalidBytes expected_code =
        code == QLatin1String("windows-1252") ? csv::InvalidBytes::WINDOWS_1252 : csv::InvalidBytes::LATIN1;
    QCOMPARE(int(look.code), int(expected_code));
    const QString copy = _dir.filePath("single_byte_over_parts.utf8.csv");
    csv::write_single_byte_copy(path, copy, look, look.code);
    QFile f(copy);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QTextCodec::codecForName(code.toLatin1())->toUnicode(text).toUtf8());
    f.close();
    // The copy of the first bytes alone.
    const int64_t first = part + 3;
    csv::write_single_byte_copy(path, copy, look.code, first);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QTextCodec::codecForName(code.toLatin1())->toUnicode(text.left(int(first))).toUtf8());
}

void TestCoreCsvLooks::single_byte_copy_through_mapped_windows_data()
{
    QTest::addColumn<QByteArray>("c1");    // bytes from 0x80 to 0x9F, one in each part of `in_parts`
    QTest::addColumn<QList<int>>("in_parts");
    QTest::addColumn<QByteArray>("last");  // a byte in the last part; empty: none
    QTest::addColumn<QString>("encoding"); // the code pandas is told, by Python's name
    QTest::newRow("Windows-1252 bytes in some parts") << QByteArray("\x80\x93\x94\x9F") << QList<int>{1, 4}
                                                      << QByteArray() << QStringLiteral("cp1252");
    QTest::newRow("Windows-1252 bytes in the last part alone") << QByteArray() << QList<int>{} << QByteArray("\x8A")
                                                               << QStringLiteral("cp1252");
    QTest::newRow("an undefined byte in the last part") << QByteArray("\x80\x93\x94") << QList<int>{1, 4}
                                                        << QByteArray("\x81") << QStringLiteral("latin-1");
    QTest::newRow("an undefined byte in the first part") << QByteArray("\x9D\x80") << QList<int>{0, 2}
                                                         << QByteArray() << QStringLiteral("latin-1");
    QTest::newRow("no byte from 0x80 to 0x9F") << QByteArray() << QList<int>{} << QByteArray()
                                               << QStringLiteral("latin-1");
}

// A copy of records that part borders cut, each part writing through a
// window of one page that moves on many times, or of the usual size, into a
// file or a file in memory alone, holds the text Python's codec (pandas'
// decoding) makes of the file's bytes.
void TestCoreCsvLooks::single_byte_copy_through_mapped_windows()
{
    QFETCH(QByteArray, c1);
    QFETCH(QList<int>, in_parts);
    QFETCH(QByteArray, last);
    QFETCH(QString, encoding);
    QByteArray text = "id,name,note\n";
    for (int i = 0; text.size() <= csv::PARALLEL_COPY_FROM; ++i)
        text += QByteArray::number(i) + ",caf\xE9 x" + QByteArray::number(i % 7) + ",\"quoted, \xE0 x\"\n";
    const int parts = csv::look_parts();
    const int part = (text.size() + parts - 1) / parts;
    const auto place = [&](int k, char byte) {
        const int at = text.indexOf('x', k * part + part / 2);
        QVERIFY(at >= 0 && at < (k + 1) * part);
        text[at] = byte;
    };
    for (int i = 0; i < in_parts.size(); ++i)
        place(in_parts[i], c1[i % c1.size()]);
    if (!last.isEmpty())
        place(parts - 1, last[0]);
    const QString path = write_file(_dir, "mapped_windows.csv", text);
    const QString expected_path = _dir.filePath("mapped_windows.expected");
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys; open(sys.argv[3], 'wb').write(open(sys.argv[1], 'rb').read()"
                                 ".decode(sys.argv[2]).encode('utf-8'))"),
                  path, encoding, expected_path});
    QVERIFY(python.waitForFinished(60000));
    QCOMPARE(python.exitCode(), 0);
    QFile expected_file(expected_path);
    QVERIFY(expected_file.open(QIODevice::ReadOnly));
    const QByteArray expected = expected_file.readAll();

    const csv::SingleByteLook look = csv::look_at_single_bytes(path);
    QCOMPARE(int(look.parts.size()), parts);
    QCOMPARE(int(look.code), int(encoding == QLatin1String("cp1252") ? csv::InvalidBytes::WINDOWS_1252
                                                                     : csv::InvalidBytes::LATIN1));
    const int memory = ::memfd_create("mapped-windows", MFD_CLOEXEC);
    QVERIFY(memory >= 0);
    const struct {
        const char* what;
        QString dest;
        int64_t window;
    } copies[] = {{"file, one page", _dir.filePath("mapped_windows.utf8.csv"), 1},
                  {"file, usual window", _dir.filePath("mapped_windows.utf8.csv"), csv::COPY_WINDOW_BYTES},
                  {"memory, one page", QStringLiteral("/proc/self/fd/%1").arg(memory), 1},
                  {"memory, usual window", QStringLiteral("/proc/self/fd/%1").arg(memory), csv::COPY_WINDOW_BYTES}};
    for (const auto& c : copies) {
        csv::write_single_byte_copy(path, c.dest, look, look.code, c.window);
        QFile f(c.dest);
        QVERIFY2(f.open(QIODevice::ReadOnly), c.what);
        const QByteArray copy = f.readAll();
        QVERIFY2(copy.size() == expected.size(), c.what);
        QVERIFY2(copy == expected, c.what);
    }
    ::close(memory);
    // The copy in files of whole records made in one pass with its look: in
    // the code the whole file holds, whichever parts hold its bytes.
    std::vector<QString> dests;
    for (int k = 0; k < parts; ++k)
        dests.push_back(_dir.filePath(QStringLiteral("mapped_windows.part%1.csv").arg(k)));
    const QStringList words{"NA", "5", "x2", "quoted", "caf"};
    const csv::WordsLook words_look(QLatin1Char(','), words, 'x');
    const csv::SingleByteCopy one = csv::copy_single_byte_parts(path, dests, 13, &words_look);
    QCOMPARE(int(one.look.code), int(look.code));
    QVERIFY(one.words);
    QCOMPARE(one.words->words, csv::words_in_file(path, QLatin1Char(','), words, 'x').words);
    QVERIFY(one.words->holds_byte);
    QCOMPARE(one.parts.files, parts);
    QCOMPARE(read_parts(dests, one.parts), expected);
}

void TestCoreCsvLooks::single_byte_parts_hold_whole_records_data()
{
    QTest::addColumn<QByteArray>("head");   // the lines before the records
    QTest::addColumn<QByteArray>("record"); // each record: "#" stands for its number
    QTest::addColumn<QByteArray>("middle"); // a record in the middle of the file
    QTest::addColumn<bool>("prologue");     // later files start with `head`
    QTest::addColumn<int>("files");         // 1: one file, 2: several, 3: fewer than the parts but several
    QTest::newRow("plain records") << QByteArray("id,name\n") << QByteArray("#,caf\xE9 #\n") << QByteArray()
                                   << true << 2;
    QTest::newRow("a quoted line break in every record")
        << QByteArray("id,\"na\xEFve\nnote\"\n") << QByteArray("#,\"l\xE0\n\"\"#\"\"\n,\"\n") << QByteArray()
        << true << 2;
    QTest::newRow("a quoted field over whole parts")
        << QByteArray("id,note\n") << QByteArray("#,\xE9t\xE9\n")
        << QByteArray("0,\"").append(QByteArray(int(csv::PARALLEL_COPY_FROM), '\n')).append("\"\n") << true << 3;
    QTest::newRow("no header") << QByteArray() << QByteArray("#,caf\xE9 #\n") << QByteArray() << false << 2;
    QTest::newRow("blank lines and a header") << QByteArray("\n\nid,name\n") << QByteArray("#,caf\xE9\n")
                                              << QByteArray() << true << 2;
    QTest::newRow("CRLF line ends") << QByteArray("id,name\r\n") << QByteArray("#,\"caf\xE9\r\n#\"\r\n")
                                    << QByteArray() << true << 2;
    QTest::newRow("CR line ends") << QByteArray("id,name\r") << QByteArray("#,caf\xE9 #\r") << QByteArray() << true
                                  << 2;
    QTest::newRow("a line end only inside quotes") << QByteArray("id,name,")
                                                   << QByteArray("\"#\n\xE9\",") << QByteArray() << false << 1;
    // Quoted fields of signs alone, over most of each record: a part's
    // first bytes cannot tell which side of a quote they stand on.
    QTest::newRow("long quoted line breaks of signs alone")
        << QByteArray("id,note\n")
        << QByteArray("#,\"").append(QByteArray(300, '-')).append("\n\xE9\n").append(QByteArray(300, '.')).append("\"\n")
        << QByteArray() << true << 2;
}

// The copy of a single-byte file in files of whole records: joined (each
// but the first without its prologue) it is the one copy, every later file
// starts with the prologue, and each file's records end outside quotes.
void TestCoreCsvLooks::single_byte_parts_hold_whole_records()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, record);
    QFETCH(QByteArray, middle);
    QFETCH(bool, prologue);
    QFETCH(int, files);
    QByteArray text = head;
    for (int i = 0; text.size() < 2 * csv::PARALLEL_COPY_FROM; ++i) {
        text += QByteArray(record).replace('#', QByteArray::number(i));
        if (i == 1000 && !middle.isEmpty())
            text += middle;
    }
    const QString path = write_file(_dir, "whole_records.csv", text);
    const csv::SingleByteLook look = csv::look_at_single_bytes(path);
    QCOMPARE(int(look.parts.size()), csv::look_parts());
    const QString one = _dir.filePath("whole_records.utf8.csv");
    csv::write_single_byte_copy(path, one, look, look.code);
    QFile one_file(one);
    QVERIFY(one_file.open(QIODevice::ReadOnly));
    const QByteArray whole = one_file.readAll();
    QCOMPARE(whole, QTextCodec::codecForName("ISO-8859-1")->toUnicode(text).toUtf8());

    std::vector<QString> dests;
    for (std::size_t k = 0; k < look.parts.size(); ++k)
        dests.push_back(_dir.filePath(QStringLiteral("whole_records.part%1.csv").arg(k)));
    const QByteArray head_utf8 = QString::fromLatin1(head).toUtf8();
    const csv::SingleByteParts written =
        csv::write_single_byte_parts(path, dests, look, look.code, prologue ? head.size() : 0);
    QCOMPARE(written.files > 1, files > 1);
    QVERIFY(files == 3 ? written.files < int(look.parts.size()) : files == 1 || written.files == int(look.parts.size()));
    QCOMPARE(written.prologue, prologue ? int64_t(head_utf8.size()) : int64_t(0));
    QByteArray joined;
    for (int m = 0; m < written.files; ++m) {
        QFile f(dests[std::size_t(m)]);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray part = f.readAll();
        if (m > 0)
            QVERIFY2(part.startsWith(prologue ? head_utf8 : QByteArray()), qPrintable(QString::number(m)));
        QVERIFY2(part.count('"') % 2 == 0, qPrintable(QString::number(m)));
        if (m + 1 < written.files)
            QVERIFY2(part.endsWith('\n') || part.endsWith('\r'), qPrintable(QString::number(m)));
        joined += m > 0 ? part.mid(int(written.prologue)) : part;
    }
    QCOMPARE(joined, whole);
    const QString rejoined = _dir.filePath("whole_records.joined.csv");
    csv::join_single_byte_parts({dests.begin(), dests.begin() + written.files}, written.prologue, rejoined);
    QFile rejoined_file(rejoined);
    QVERIFY(rejoined_file.open(QIODevice::ReadOnly));
    QCOMPARE(rejoined_file.readAll(), whole);

    // In one pass with the look: the same look, and the same files.
    std::vector<QString> one_dests;
    for (std::size_t k = 0; k < look.parts.size(); ++k)
        one_dests.push_back(_dir.filePath(QStringLiteral("whole_records.one%1.csv").arg(k)));
    const QStringList words{"", "NA", "12", "caf", "id"};
    const csv::WordsLook words_look(QLatin1Char(','), words, '_');
    const csv::SingleByteCopy in_one =
        csv::copy_single_byte_parts(path, one_dests, prologue ? head.size() : 0, &words_look);
    QVERIFY(in_one.words);
    const csv::WordsInFile words_in_file = csv::words_in_file(path, QLatin1Char(','), words, '_');
    QCOMPARE(in_one.words->words, words_in_file.words);
    QCOMPARE(in_one.words->holds_byte, words_in_file.holds_byte);
    QCOMPARE(int(in_one.look.code), int(look.code));
    QCOMPARE(in_one.look.control, look.control);
    QCOMPARE(in_one.look.c1, look.c1);
    QCOMPARE(in_one.look.parts.size(), look.parts.size());
    for (std::size_t k = 0; k < look.parts.size(); ++k) {
        const csv::SingleByteLook::Part &a = look.parts[k], &b = in_one.look.parts[k];
        QVERIFY2(a.from == b.from && a.to == b.to && a.high == b.high && a.quotes == b.quotes
                     && std::equal(std::begin(a.c1), std::end(a.c1), std::begin(b.c1)),
                 qPrintable(QString::number(k)));
    }
    QCOMPARE(in_one.parts.files, written.files);
    QCOMPARE(in_one.parts.prologue, written.prologue);
    for (int m = 0; m < written.files; ++m) {
        QFile a(dests[std::size_t(m)]), b(one_dests[std::size_t(m)]);
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        QVERIFY2(a.readAll() == b.readAll(), qPrintable(QString::number(m)));
    }
}

void TestCoreCsvLooks::single_byte_look_sees_control_bytes_data()
{
    QTest::addColumn<QByteArray>("byte");
    QTest::addColumn<qint64>("at"); // from the start of a part (negative: from the end of the file)
    // Bytes that text holds and bytes it does not, at a part's start, in its
    // middle and in the last bytes, which no sixteen-byte block covers.
    for (const char* b : {"\x01", "\x0B", "\x1B", "\x1F", "\t", "\r", "\f", "\x1A"}) {
        const QByteArray byte(b);
        for (const qint64 at : {qint64(0), qint64(4097), qint64(-1), qint64(-7)})
            QTest::addRow("0x%02X at %lld", unsigned(uchar(byte[0])), (long long)at) << byte << at;
    }
    QTest::newRow("NUL in the middle") << QByteArray(1, '\0') << qint64(12345);
}

// The look for a single-byte copy tells a control byte that single-byte
// text does not hold where first_control_byte finds one, and only there.
void TestCoreCsvLooks::single_byte_look_sees_control_bytes()
{
    QFETCH(QByteArray, byte);
    QFETCH(qint64, at);
    QByteArray text = "a,b\n";
    for (int i = 0; text.size() <= csv::PARALLEL_COPY_FROM; ++i)
        text += "caf\xE9 " + QByteArray::number(i % 977) + ",\x81" + QByteArray::number(i) + "\n";
    const qint64 part = (text.size() + csv::look_parts() - 1) / csv::look_parts();
    text[int(at < 0 ? text.size() + at : 3 * part + at)] = byte[0];
    const QString path = write_file(_dir, "look_control.csv", text);
    const csv::SingleByteLook look = csv::look_at_single_bytes(path);
    QVERIFY(look.parts.size() > 3);
    QCOMPARE(look.control, csv::first_control_byte(path).line > 0);
}

QTEST_GUILESS_MAIN(TestCoreCsvLooks)
#include "test_core_csv_looks.moc"
