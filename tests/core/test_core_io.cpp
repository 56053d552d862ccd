// Reading files as pandas reads them: CSV dialects and encodings, wide files,
// JSON, unreadable and special files, large files read in parts, sampling
// while loading, the store's left-overs.
#include "TestFiles.h"
#include "FileSizeLimit.h"
#include "MemoryLimit.h"
#include "PandasOracle.h"
#include "XlsxFixture.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/CsvScan.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/io/LocalFile.h"
#include "lumivorexcore/io/XlsxReader.h"
#include "lumivorexcore/io/XlsxWriter.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"
#include "lumivorexcore/worksheet/WsFile.h"

#include <xlsxwriter.h>
#include <zip.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

using namespace lumivorexcore;
using fixture::write_raw_xlsx;

namespace {

// The bytes of a literal, NULs included.
template <std::size_t N>
QByteArray bytes(const char (&text)[N])
{
    // N counts the NUL that ends the literal, so one is taken off: bytes("a\0b") has N = 4 and
    // gives the three bytes 'a', NUL, 'b'. Built from the bare pointer instead, a QByteArray would
    // stop at the first NUL and hold only "a", and the fixtures about NULs would test nothing.
    return QByteArray(text, int(N - 1));
}

// One CSV fixture: its bytes and the pandas call that reads it the way our
// reader's defaults do.
struct CsvCase {
    // Serves twice: as the tag of the test row and as the key under which pandas' answer for the
    // same fixture is looked up. Two cases of one name would therefore share one answer, so keep
    // the names different.
    const char* name;
    // Written to the fixture file as they stand, so line ends, byte-order marks and bytes that are
    // not UTF-8 must be spelled out here. Cases that hold NULs go through bytes(), since a plain
    // literal would be cut at the first one.
    QByteArray bytes;
    // Python source put behind the path in the pd.read_csv call, without the leading comma. Empty
    // means pandas' own defaults, which then have to agree with what the reader detects by itself;
    // an encoding or separator given here tells pandas what the reader must find out unaided.
    const char* pandas_args;
};

// The list is built on the first call and handed out by reference, since some cases hold megabytes
// of repeated rows. The repeat counts matter: 21000 rows put the odd value behind the 20000 first
// rows that are typed ahead, and 25000 lines of 45 bytes make 1125000 bytes, just past the first
// MiB of 1048576.
const QList<CsvCase>& csv_cases()
{
    // Some literals are split in two, as in "A\xEF" "da". A hex escape takes in each hex digit
    // that follows it, so "\xEFda" would be read as one number too large for a char. When adding a
    // case, split after the escape if the next character is 0-9, a-f or A-F.
    static const QList<CsvCase> cases = {
        {"quotes and embedded delimiters", "a,b\n\"x, y\",\"he said \"\"hi\"\"\"\nplain,\"\"\"\"\n", ""},
        {"line breaks in fields", "id,text\n1,\"line1\nline2\"\n2,plain\n3,\"a\r\nb\"\n", ""},
        {"CRLF line ends", "a,b\r\n1,2\r\n3,4\r\n", ""},
        // DuckDB took the line end from the first line break, one inside a
        // quoted header cell included, and read no rows.
        {"CRLF with a line break in a quoted header cell", "a,\"b\nc\",d\r\n1,2,3\r\n4,5,6\r\n", ""},
        {"CRLF with line breaks in quoted header and data", "\"x\ny\",z\r\n1,\"p\nq\"\r\n2,\"r\r\ns\"\r\n", ""},
        {"CRLF with a quoted header cell over many rows",
         "\"Total\n(EUR)\",n\r\n" + QByteArray("1.5,1\r\n2.25,2\r\n").repeated(11000), ""},
        {"LF with a CRLF in a quoted header cell", "a,\"b\r\nc\"\n1,2\n3,4\n", ""},
        {"CR line ends with a line break in a quoted header cell", "a,\"b\nc\"\r1,2\r3,4\r", ""},
        {"UTF-8 with BOM", "\xEF\xBB\xBFname,val\nJos\xC3\xA9,1\n\xE6\x97\xA5\xE6\x9C\xAC,2\n", ""},
        {"duplicate and odd names", "a,a,,a.1, sp ace ,\"q\"\"uote\",\xC3\xBCn\xC3\xAF,[x]\n1,2,3,4,5,6,7,8\n", ""},
        {"header only", "a,b,c\n", ""},
        {"mixed types", "a,b,c\n1,x,1.5\n2,3,2\nfoo,4,3\n", ""},
        {"huge integers", "above_2_53,uint64_max,int64_min\n9007199254740993,18446744073709551615,"
                          "-9223372036854775808\n1,1,1\n",
         ""},
        {"integers beyond 64 bits", "h,neg_and_big\n99999999999999999999,-1\n1,18446744073709551615\n", ""},
        {"dates stay text", "d,t\n2021-01-02,2021-01-02 03:04:05\n2021-02-03,2021-02-03 00:00:00\n", ""},
        {"missing values in an int column", "a,b\n1,x\n,y\n3,NA\n", ""},
        {"missing words", "a,b,c\nNA,N/A,null\nnan,1,#N/A\nNULL,2,None\n", ""},
        {"booleans", "a,b\nTrue,true\nFALSE,False\n", ""},
        {"floats", "f\n1e16\n0.1\n1e-05\n3\n-inf\n.5\n", ""},
        {"blank lines skipped", "a,b\n\n1,2\n\n3,4\n\n", ""},
        {"short rows padded", "a,b,c\n1,2\n3,4,5\n", ""},
        {"all missing column and row", "a,b\n1,\n,\n2,\n", ""},
        {"whitespace around numbers", "a,b\n 1 , 2.5\n2 ,3\n", ""},
        {"no final line break", "a,b\n1,2", ""},
        {"blank lines in one column", "a\n1\n\n2\n\n\n", ""},
        {"quoted empty and blank lines in one column", "a\nx\n\"\"\n\ny\n\n", ""},
        {"semicolon delimiter", "a;b;c\n1;x,y;2.5\n3;z;4\n", "sep=';'"},
        {"tab delimiter", "a\tb\n1\tx y\n2\tz\n", "sep='\\t'"},
        {"short rows and line breaks in fields", "a,b,c\n1,\"x\ny\"\n2,3,4\n", ""},
        {"text after 10000 integers", "n,m\n" + QByteArray("1,2\n").repeated(12000) + "x,2.5\n", ""},
        {"Latin-1 after the first megabyte",
         "name,v\n" + QByteArray("abcdefghijklmnopqrstuvwxyzabcdefghijklmnop,1\n").repeated(25000) + "Jos\xE9,2\n",
         "encoding='latin-1'"},
        {"Latin-1 file", "name,city\nJos\xE9,M\xFCnchen\nA\xEF" "da,Paris\n", "encoding='latin-1'"},
        // Bytes 0x80 to 0x9F are Windows-1252's curly quotes, dashes and the like.
        {"Windows-1252 file", "name,n\n\x93quoted\x94 word,1\nplain,2", "encoding='cp1252'"},
        {"Windows-1252 names and values",
         "caf\xE9 \x96 bar,n\n\x85,1\n\x80\x8A\x9C\x9F,2\n\xE9t\xE9,3\n", "encoding='cp1252'"},
        // Latin-1 takes every byte, Windows-1252 has no character for five:
        // a file holding one is Latin-1, its curly quotes control characters.
        {"Latin-1 with 0x81", "a,b\nA\x81" "B,1\n", "encoding='latin-1'"},
        {"Mac Roman bytes", "name,n\nFran\x8D" "ois,1\n\x8F" "t\x90\x9D,2\n", "encoding='latin-1'"},
        {"curly quotes beside 0x81", "a,b\n\x93x\x94,\x81\n", "encoding='latin-1'"},
        {"a byte Windows-1252 has none for after the first megabyte",
         "name,v\n\x93q\x94,0\n" + QByteArray("abcdefghijklmnopqrstuvwxyzabcdefghijklmnop,1\n").repeated(25000)
             + "A\x9D" "B,2\n",
         "encoding='latin-1'"},
        {"Windows-1252 after the first megabyte",
         "name,v\n" + QByteArray("abcdefghijklmnopqrstuvwxyzabcdefghijklmnop,1\n").repeated(25000) + "it\x92s,2\n",
         "encoding='cp1252'"},
        // A start of plain Latin-1 is read as Latin-1 beside the pass over
        // the file; what the pass finds after the first megabyte decides.
        {"plain Latin-1 start, a byte Windows-1252 has none for after the first megabyte",
         "name,v\nJos\xE9,0\n" + QByteArray("abcdefghijklmnopqrstuvwxyzabcdefghijklmnop,1\n").repeated(25000)
             + "A\x9D" "B,2\n",
         "encoding='latin-1'"},
        {"plain Latin-1 start, Windows-1252 after the first megabyte",
         "name,v\nJos\xE9,0\n" + QByteArray("abcdefghijklmnopqrstuvwxyzabcdefghijklmnop,1\n").repeated(25000)
             + "it\x92s,2\n",
         "encoding='cp1252'"},
        // A larger single-byte file is read from a copy in UTF-8 whose first
        // rows are copied first: in the code the whole file tells, and
        // before it is known when they hold no byte from 0x80 to 0x9F.
        {"Windows-1252 first rows, a byte Windows-1252 has none for after many rows",
         "na\x96me,v\n\x93q\x94,0\n" + QByteArray("abcdefghijklmnopqrstuvwxyzabcdefghijklmnop,1\n").repeated(80000)
             + "A\x81" "B,2\n",
         "encoding='latin-1'"},
        {"Windows-1252 first rows and after many rows",
         "na\x96me,v\n\x93q\x94,0\n" + QByteArray("abcdefghijklmnopqrstuvwxyzabcdefghijklmnop,1\n").repeated(80000)
             + "it\x92s \x80,2\n",
         "encoding='cp1252'"},
        {"plain Latin-1 first rows, Windows-1252 after many rows",
         "name,v\nJos\xE9,0\n" + QByteArray("abcdefghijklmnopqrstuvwxyzabcdefghijklmnop,1\n").repeated(80000)
             + "it\x92s,2\n",
         "encoding='cp1252'"},
        {"plain Latin-1 first rows, UTF-8 after many rows",
         "name,v\nJos\xE9,0\n" + QByteArray("abcdefghijklmnopqrstuvwxyzabcdefghijklmnop,1\n").repeated(80000)
             + "Jos\xC3\xA9,2\n",
         "encoding_errors='replace'"},
        {"plain Latin-1 start, UTF-8 after the first megabyte",
         "name,v\nJos\xE9,0\n" + QByteArray("abcdefghijklmnopqrstuvwxyzabcdefghijklmnop,1\n").repeated(25000)
             + "Jos\xC3\xA9,2\n",
         "encoding_errors='replace'"},
        // A NUL or two in a file of a few bytes: text, not a binary file.
        {"a NUL in a file of three bytes", bytes("a\0b"), ""},
        {"two NULs in a file of fourteen bytes", bytes("a,b\nx\0y,1\nz\0w\n"), ""},
        // Larger files are typed on their first rows and read once; a later
        // value that breaks a column's type must still give pandas' type.
        {"typed columns over many rows",
         "i,f,b,t,m\n" + QByteArray("1,2.5,True,x,\n-2, 3,false,y,7\n").repeated(12000) + "+3,1e3,TRUE,z,\n", ""},
        // Text columns of dates are stored as dates and read back as text.
        {"dates over many rows",
         "d,k,e\n" + QByteArray("2015-01-31,1,1999-12-31\n2016-02-29,2,\n").repeated(11000)
             + "0001-01-01,3,9999-12-31\n",
         ""},
        {"other forms after many dates",
         "a,b,c,d,e,f,g\n"
             + QByteArray("2015-01-31,2015-01-31,2015-01-31,2015-01-31,2015-01-31,2015-01-31,1\n").repeated(21000)
             + "2015-1-31,2015-02-30,\" 2015-01-31\",0000-01-01,2015-01-31 00:00:00,20150131,2\n",
         ""},
        {"dates in one column over many rows",
         "d\n" + QByteArray("2015-01-31\n\n").repeated(21000) + "\"\"\n2015-02-01\n", ""},
        {"line breaks in fields over many rows",
         "id,text\n" + QByteArray("1,\"a\nb\"\n2,c\n").repeated(11000) + "3,\"d\r\ne\"\n", ""},
        {"lines of blanks before the header of many rows", " \n\t\nn,t\n" + QByteArray("1,x\n").repeated(21000), ""},
        {"blank lines in one column over many rows", "n\n" + QByteArray("1.5\n\n").repeated(12000) + "2\n\n", ""},
        {"a float after many integers", "n,k\n" + QByteArray("1,1\n").repeated(21000) + "1.5,2\n", ""},
        {"an exponent after many integers", "n,k\n" + QByteArray("1,1\n").repeated(21000) + "1e3,2\n", ""},
        {"an underscore after many integers", "n,k\n" + QByteArray("1,1\n").repeated(21000) + "1_000,2\n", ""},
        {"hex after many integers", "n,k\n" + QByteArray("1,1\n").repeated(21000) + "0x10,2\n", ""},
        {"an underscore after many floats", "n,k\n" + QByteArray("1.5,1\n").repeated(21000) + "2_0.5,2\n", ""},
        {"beyond int64 after many integers",
         "n,k\n" + QByteArray("1,1\n").repeated(21000) + "9223372036854775808,2\n", ""},
        {"text after many booleans", "b,k\n" + QByteArray("true,1\n").repeated(21000) + "yes,2\n", ""},
        {"values after many missing", "a,b\n" + QByteArray("1,\n").repeated(21000) + "2,5\n", ""},
        {"signs and blanks after many integers",
         "n,k\n" + QByteArray("1,1\n").repeated(21000) + " -7 ,2\n\t+8\t,3\n", ""},
        {"a dash between digits after many integers", "n,k\n" + QByteArray("1,1\n").repeated(21000) + "5-3,2\n", ""},
        // Lines of spaces and tabs are skipped (unless the tab separates fields).
        {"a line of blanks at the end", "region,units\nnorth,3\nsouth,5\nnorth,4\n  \n", ""},
        {"lines of blanks before the header and among rows", " \n\t\na,b\n1,x\n \t \n3,\"y\n \n\"\n  ", ""},
        {"a line of tabs in a tab-separated file", "a\tb\n1\t2\n\t\n \n3\t4\n", "sep='\\t'"},
        {"a line of blanks in one column", "a\n1\n  \n2\n", ""},
        {"a line of blanks after many rows", "n,k\n" + QByteArray("1,2.5\n").repeated(21000) + "\t \n3,4\n", ""},
        // pandas' missing-value words, and words it reads as text or infinity.
        {"NaN spellings pandas does not know", "a,b,c,d\n1.5,1,2,x\nNAN,Nan,nAn,+nan\n", ""},
        {"every missing-value word",
         "w\n1.5\n#N/A\n#N/A N/A\n#NA\n-1.#IND\n-1.#QNAN\n-NaN\n-nan\n1.#IND\n1.#QNAN\n<NA>\nN/A\nNA\nNULL\nNaN\n"
         "n/a\nnan\nnull\n",
         ""},
        {"near misses of missing-value words", "a,b,c,d\n1.5,1.5,1.5,1.5\n NA,nan ,Null,1.#INF\n", ""},
        {"infinity words", "a,b\n1.5,1.5\ninf,-Infinity\n+INF,infinity\n", ""},
        {"infinite numbers pandas reads as text", "a,b\n1.5,1.5\n inf,1e999\n", ""},
        {"NAN after many numbers", "n,k\n" + QByteArray("1.5,1\n").repeated(21000) + "NAN,2\n", ""},
        {"infinity after many numbers", "n,k\n" + QByteArray("1.5,1\n").repeated(21000) + "-inf,2\n", ""},
        // Bytes that are not UTF-8 in UTF-8 text are replaced, as Python does.
        {"bytes that are not UTF-8 in UTF-8 text",
         "n\xFF" "ame,v\ncaf\xC3\xA9,1\nbad\xE9,2\ncut\xE2\x82,3\n\xF0\x9F\x98\x80\xED\xA0\x80,4\n",
         "encoding_errors='replace'"},
        {"a byte that is not UTF-8 after many rows",
         "t,v\n" + QByteArray("caf\xC3\xA9,1\n").repeated(21000) + "x\xC3,2\n", "encoding_errors='replace'"},
        // Quotes that do not open a quoted field are text, as in pandas: a
        // quote after the blanks that start a field, and text after a
        // closing quote.
        {"an unclosed quote after a blank, then many rows",
         "id,t\n" + QByteArray("1,a\n").repeated(10) + "11, \"quoted with a leading space\n"
             + QByteArray("12,b\n").repeated(9989),
         ""},
        {"a quote after a delimiter and blanks", "a,b,c\n1, \"x\",\t\"y\"\n2,  \"\",z\n  \"3\",\"p\",q\n", ""},
        {"text after a closing quote",
         "a,b\n\"onions\"  ,1\n\"x\"y,2\n\"p\" \"q\",3\n\"r\"\"s\"t\"u,4\n\"\"v,5\n\"1\" ,6\n", ""},
        {"text after a closing quote at a line end", "a,b\n1,\"onions\"  \n2,\"x\"\"y\"z\n3,\"m\nn\"o\n", ""},
        {"text after a closing quote after many rows",
         "n,t\n" + QByteArray("1,\"x\"\n").repeated(21000) + "2,\"y\" \n3,\"z\"\n", ""},
        {"a quote after blanks after many rows",
         "n,t\n" + QByteArray("1,x\n").repeated(21000) + "2, \"y\"\n3,z\n", ""},
        // Quotes in header fields: JSON lines, an inch mark.
        {"JSON lines read as CSV", "{\"a\":0,\"b\":0}\n{\"a\":1,\"b\":2}\n{\"a\":3,\"b\":4}\n", ""},
        {"an inch mark in the header", "size 5\",city\n1,x\n2,y\n", ""},
        {"a quote after a blank in the header", "a, \"b\",c\n1,2,3\n", ""},
        // A NUL byte ends its value, as in pandas.
        {"NUL bytes in values",
         bytes("a,b,c,padding\n1,x\0y,2,abcdefghijklmnopqrstuvwxyz\n2\0,\"p\0,q\",3,abcdefghijklmnopqrstuvwxyz\n"
               "\0,\"r\0\ns\",4,abcdefghijklmnopqrstuvwxyz\n5,\"t\"\0u,\0,abcdefghijklmnopqrstuvwxyz\n"),
         ""},
        {"a NUL byte in the header", bytes("a\0z,b\n1,2\n"), ""},
        {"a NUL line", bytes("a,b\n\0\n1,2\n"), ""},
        {"a NUL byte among many rows",
         "id,name,v\n" + QByteArray("1,name_1,2.5\n").repeated(2000) + bytes("2,na\0me,3.5\n")
             + QByteArray("3,name_3,4.5\n").repeated(20000),
         ""},
        // Lines may end in any way, one way or another from line to line.
        {"CRLF lines then LF lines", "a,b\r\n1,2\r\n3,4\n5,6\n", ""},
        {"a lone CR among LF lines", "a,b\n1,2\r3,4\n5,\"x\ry\"\n", ""},
        {"CR CR LF", "a,b\r\r\n1,2\r\r\n3,\"p\r\nq\"\r\n", ""},
        {"LF lines after many CRLF lines", "n,t\r\n" + QByteArray("1,x\r\n").repeated(21000) + "2,y\n3,z\n", ""},
        // Records near DuckDB's longest line, among enough rows for the typed read.
        {"a long quoted field among many rows",
         "n,t\n" + QByteArray("1,x\n").repeated(21000) + "2,\"" + QByteArray("ab,\n").repeated(450000) + "\"\n3,y\n",
         ""},
    };
    return cases;
}

} // namespace

// Qt Test runs the private slots in the order they are declared and calls a slot named like a test
// plus "_data" for that test's rows. The order matters at the top: stale_store_folders_removed
// wants to be the one that opens the store first, so a test that reads a file must not be moved
// before it.
class TestCoreIo : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this slot by its name, once before the tests, and runs none of them if a check
    // in it fails.
    void initTestCase();
    void stale_store_folders_removed();
    void csv_matches_pandas_data();
    void csv_matches_pandas();
    void wide_csv_types_every_column();
    void very_wide_csv();
    void wide_csv_reads_as_narrow_data();
    void wide_csv_reads_as_narrow();
    void wide_csv_of_many_short_rows();
    void csv_encoding_in_load_message_data();
    void csv_encoding_in_load_message();
    void csv_options();
    void file_names_with_percent_codes_data();
    void file_names_with_percent_codes();
    void unreadable_files_data();
    void unreadable_files();
    void special_files_are_refused_data();
    void special_files_are_refused();
    void json_nesting_limit_data();
    void json_nesting_limit();
    void sampling_while_loading_data();
    void sampling_while_loading();
    void first_rows_start_the_frame_data();
    void first_rows_start_the_frame();
    void late_faults_in_a_large_file_data();
    void late_faults_in_a_large_file();
    void file_read_stats();
    void file_read_stats_reads_the_start_data();
    void file_read_stats_reads_the_start();
    void path_with_pattern_characters();
    void loaded_frames_reuse_store_space();

private:
    // Set once in initTestCase. When it is false, csv_matches_pandas still checks that each
    // fixture reads and that its counts are right, and skips only the comparison with pandas.
    bool _pandas = false;
    // Shared by nearly every test and removed with its content when the test object goes. File
    // names are therefore shared too: a test whose rows use one fixed name, such as "narrow.csv",
    // writes it again for each row, and a new test should pick names that no other test reads
    // later.
    QTemporaryDir _dir;
    // Paths of planted left-overs, made in initTestCase and checked in
    // stale_store_folders_removed. The "stale" ones carry the number of a process that has ended,
    // the "live" ones that of a process still running; nothing else tells the two kinds apart.
    QString _stale_store, _live_store, _stale_save, _live_save, _stale_exchange, _live_exchange;
    // The pandas results for the whole CSV list, keyed by case name. They are asked for in one
    // call for all fixtures, so Python need not be started for each row.
    QJsonObject _csv_oracle;
};

void TestCoreIo::initTestCase()
{
    QVERIFY(_dir.isValid());
    // Store folders as a crashed run (a process that has ended) and a running
    // one (this test's parent) leave them, made before the store first opens.
    QProcess ended;
    // A short-lived child is the way to get a process number that was real and is surely no longer
    // in use by that program. A made-up number could belong to some running process, whose
    // left-overs the store must keep.
    ended.start(QStringLiteral("/bin/true"), QStringList());
    QVERIFY(ended.waitForStarted());
    // The number has to be taken while QProcess still counts the child as started: after
    // waitForFinished, processId() gives 0 and the planted folder would be called "duckdb-0". The
    // wait that follows also collects the child, so that it does not linger as a process that can
    // still be found.
    const qint64 ended_pid = ended.processId();
    QVERIFY(ended.waitForFinished());
    const QString temp = CoreDef::TEMP_FOLDER();
    _stale_store = temp + QStringLiteral("/duckdb-%1").arg(ended_pid);
    // The parent started this test and stands for another program run that is still at work. The
    // test's own number would not do here, because the folder of that name is the one its own
    // store uses.
    _live_store = temp + QStringLiteral("/duckdb-%1").arg(getppid());
    // And the work folder of a worksheet save that a crash interrupted.
    _stale_save = temp + QStringLiteral("/ws-save-%1-a1B2c3").arg(ended_pid);
    _live_save = temp + QStringLiteral("/ws-save-%1-d4E5f6").arg(getppid());
    // Each folder gets a file inside, so that it is not empty. Removing a stale folder then takes
    // a removal with its content, and for the live ones the test can see that the content was
    // spared and not just the folder.
    for (const QString& folder : {_stale_store, _live_store, _stale_save, _live_save}) {
        QVERIFY(QDir().mkpath(folder));
        QFile f(folder + QStringLiteral("/frames.duckdb"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("left over");
    }
    // The third kind of left-over is a plain file and not a folder, so it takes another way of
    // removal. The process number stands in the middle of the name here, between "pyx-" and
    // further parts, and has to be picked out from there.
    _stale_exchange = temp + QStringLiteral("/pyx-%1-3-in").arg(ended_pid);
    _live_exchange = temp + QStringLiteral("/pyx-%1-3-in").arg(getppid());
    for (const QString& path : {_stale_exchange, _live_exchange}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("left over");
    }
    // The left-overs are cleared when the store opens. Were it open already, what was planted
    // above would come too late for that, and the next test would fail for a reason that has
    // nothing to do with the clearing.
    QVERIFY(!FrameStore::alive());
    // Asked once and kept, since the answer holds for the whole run.
    _pandas = oracle::available();
}

// The store removes what ended runs left behind, and only that; the loaded
// data it keeps are the user's alone.
void TestCoreIo::stale_store_folders_removed()
{
    // The folder is opened to other users on purpose, with rights 0705. Without this step the
    // check further down for owner-only rights could pass merely because the folder had been made
    // that way, and would not show that opening the store narrows them.
    QVERIFY(QFile::setPermissions(CoreDef::TEMP_FOLDER(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                              | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                              | QFileDevice::ExeOther));
    (void)FrameStore::instance();
    // By now the store's first opening, one statement above, has to have cleared the stale
    // entries; there is no wait here, so clearing them later in the background would fail these
    // checks.
    QVERIFY(!QFileInfo::exists(_stale_store));
    QVERIFY(!QFileInfo::exists(_stale_save));
    // The file within the folder is looked for, and not the folder alone: a cleaning that emptied
    // the folder of a running process and left it standing would destroy that process's data all
    // the same.
    QVERIFY(QFileInfo::exists(_live_store + QStringLiteral("/frames.duckdb")));
    QVERIFY(QFileInfo::exists(_live_save + QStringLiteral("/frames.duckdb")));
    QVERIFY(!QFileInfo::exists(_stale_exchange));
    QVERIFY(QFileInfo::exists(_live_exchange));
    // The live entries belong to the parent's number, and the store has just shown that it leaves
    // them alone, so the test has to take its own props away.
    QDir(_live_store).removeRecursively();
    QDir(_live_save).removeRecursively();
    QFile::remove(_live_exchange);

    const auto owner_only = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    const QString store = CoreDef::TEMP_FOLDER() + QStringLiteral("/duckdb-%1").arg(QCoreApplication::applicationPid());
    // A file is loaded before the rights are looked at, so that they are checked on a store in use
    // and the database file can be asked for as well as its folder.
    const QString file = write_file(_dir, QStringLiteral("private.csv"), "a\n1\n2\n");
    QVERIFY(FileReader::read(file).op_result.success);
    // Qt reports the owner's rights twice (as owner and as user).
    auto rights = [](const QString& path) {
        // The mask drops the "user" bits and leaves owner, group and other. A file with rights
        // 0600 thus compares equal to ReadOwner | WriteOwner, while a bit for group or others
        // would stay in the value and fail the comparison.
        return QFileInfo(path).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    };
    // Both folders are expected at 0700, the database file below at 0600: a folder needs the
    // execute bit to be entered, a data file has no use for it.
    QCOMPARE(rights(CoreDef::TEMP_FOLDER()), owner_only);
    QCOMPARE(rights(store), owner_only);
    QCOMPARE(rights(store + QStringLiteral("/frames.duckdb")), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Writes the fixtures and, in the same pass, gathers one line of Python for each. For the case
// "semicolon delimiter" the line is df = pd.read_csv(r'''<path>''', sep=';'), and for a case
// without arguments the call ends after the path. The lines are then run together, and
// csv_matches_pandas finds its share by name.
void TestCoreIo::csv_matches_pandas_data()
{
    QTest::addColumn<QString>("path");
    QList<QPair<QString, QString>> blocks;
    QStringList paths;
    int i = 0;
    for (const CsvCase& c : csv_cases()) {
        // The files are numbered and not named after the case, because case names hold characters
        // such as '/' or '"' or are simply long.
        const QString path = write_file(_dir, QString("fixture%1.csv").arg(i++), c.bytes);
        QTest::newRow(c.name) << path;
        QString args = QString::fromLatin1(c.pandas_args);
        // The path goes into a raw Python string, where a backslash is not an escape. Path and
        // arguments are filled in by one arg() call with two values, so a "%2" inside the path
        // would be left alone.
        blocks << qMakePair(QString(c.name), QString("df = pd.read_csv(r'''%1'''%2)")
                                                 .arg(path, args.isEmpty() ? QString() : ", " + args));
    }
    // Python is started only when pandas is there and no answer has been stored yet; without
    // pandas the rows are still made, so that the reader's own part is tested.
    if (_pandas && _csv_oracle.isEmpty())
        _csv_oracle = oracle::frames(blocks);
}

void TestCoreIo::csv_matches_pandas()
{
    QFETCH(QString, path);
    const ReadResult r = FileReader::read(path);
    // The details are printed too: the message is kept to one readable sentence, and the
    // underlying error text is in the details.
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg + "\n" + r.op_result.details.value_or("")));
    // No sampling is asked for, so the rows counted in the file and the rows in the frame must be
    // the same number. The checks down to the size need no pandas and stand before the skip for
    // that reason.
    QCOMPARE(r.total_rows, r.df->row_count());
    QCOMPARE(r.total_size_in_bytes, QFileInfo(path).size());
    if (!_pandas)
        QSKIP("pandas is not installed");
    const QJsonObject theirs = _csv_oracle[QTest::currentDataTag()].toObject();
    // A fixture that pandas itself could not read fails here with pandas' error, and so is not
    // mistaken for a difference between two frames.
    QVERIFY2(!theirs.contains("error"), qPrintable(theirs["error"].toString()));
    oracle::compare_read(r.df, theirs);
}

void TestCoreIo::file_names_with_percent_codes_data()
{
    QTest::addColumn<QString>("suffix");
    for (const char* suffix : {"csv", "parquet", "json", "xlsx"})
        QTest::newRow(suffix) << suffix;
}

// A file name that holds "%1".."%8", quotes or backslashes names that file:
// each file reads as its own rows, though files t0, t1... lie beside it.
void TestCoreIo::file_names_with_percent_codes()
{
    QFETCH(QString, suffix);
    // A folder of its own, so that the only neighbours are the files written below and a mix-up
    // must end in one of those.
    QTemporaryDir dir;
    // Filling a name into a text with one arg() after another can change the name. With the path
    // "t%1" in place, the next arg(0) would replace the "%1" inside it and yield "t0". That file
    // exists here on purpose: the mix-up then gives no error, only the wrong rows, which the
    // content check catches.
    const QStringList stems{"t%1", "t%4", "p%6", "q%8%2", "o'%3", "b\\%5", "d\"%7", "t0", "t1", "t2", "t3"};
    for (const QString& stem : stems) {
        // Both rows carry the file's own stem in the "name" column, which makes each file tell
        // which one it is when it is read back.
        const DataFramePtr df =
            DataFrame::from_rows({QStringLiteral("n"), QStringLiteral("name")}, {QStringLiteral("int64"), QStringLiteral("object")},
                                 {{int64_t(1), stem}, {int64_t(2), stem}});
        const QString path = dir.filePath(stem + QLatin1Char('.') + suffix);
        // Workbooks go through a writer of their own; the other three formats share FileWriter,
        // which is given only the path and so has to go by its suffix.
        const OPResult w = suffix == QLatin1String("xlsx") ? XlsxWriter::write(df, path) : FileWriter::write(df, path);
        QVERIFY2(w.success, qPrintable(w.msgs()));
    }
    // Reading starts only after the last file is written. In a single loop, "t%1" would be read
    // before "t0" exists, and a wrong name would show up as a file that is not there or not at
    // all.
    for (const QString& stem : stems) {
        const ReadResult r = FileReader::read(dir.filePath(stem + QLatin1Char('.') + suffix));
        QVERIFY2(r.op_result.success, qPrintable(stem + QStringLiteral(": ") + r.op_result.msgs()));
        QCOMPARE(r.df->row_count(), int64_t(2));
        // Row 1, column 1 is the second row's "name". This is the check that matters: the row
        // count is 2 for each of the files, so it alone could not tell them apart.
        QCOMPARE(r.df->cell_text(1, 1), stem);
    }
}

void TestCoreIo::csv_options()
{
    // Header detection: a first line with a number is data.
    const QString no_header = write_file(_dir, "noheader.csv", "1,x\n2,y\n");
    ReadSpec spec;
    // Detection is asked for here; it is not what the reader does by itself, as the fixtures with
    // number-like header lines show nothing of it. The line "1,x" holds a number and so counts as
    // data, while "n,s" in the next file holds none and becomes the header.
    spec.csv.header = CsvHeader::DETECT;
    ReadResult r = FileReader::read(no_header, spec);
    QVERIFY(r.op_result.success);
    // Without a header the columns are named by their position, from "0" on.
    QCOMPARE(r.df->columns(), (QStringList{"0", "1"}));
    QCOMPARE(r.df->row_count(), int64_t(2));
    QCOMPARE(r.df->dtypes(), (QStringList{"int64", "object"}));
    const QString with_header = write_file(_dir, "withheader.csv", "n,s\n2,y\n");
    r = FileReader::read(with_header, spec);
    QCOMPARE(r.df->columns(), (QStringList{"n", "s"}));
    // Told there is no header, the first line is data.
    spec.csv.header = CsvHeader::NO;
    // The same file as before, now with its first line as data: the first column holds "n" and
    // "2", a text and a number, and so falls from int64 to object, and the row count goes from 1
    // to 2.
    r = FileReader::read(with_header, spec);
    QCOMPARE(r.df->row_count(), int64_t(2));
    QCOMPARE(r.df->dtypes(), (QStringList{"object", "object"}));
    // An explicit delimiter wins over detection.
    spec = ReadSpec();
    // The options were reset just above, so the header setting of the step before does not carry
    // over. In "a|b,c" a comma and a bar could both separate fields; with the bar given, the comma
    // stays part of the name "b,c" and of the value "2,3".
    spec.csv.delimiter = "|";
    r = FileReader::read(write_file(_dir, "pipes.csv", "a|b,c\n1|2,3\n"), spec);
    QCOMPARE(r.df->columns(), (QStringList{"a", "b,c"}));
    QCOMPARE(r.df->cell_text(0, 1), QString("2,3"));
    // CSV text, as a preview answer or a tab-separated paste.
    r = FileReader::read_csv_text("x\ty\n1\t2.5\n", CsvOptions{"\t", CsvHeader::YES});
    QVERIFY(r.op_result.success);
    const ReadResult bad = FileReader::read_csv_text("x,y\n1,2\n3,4,5\n");
    QVERIFY(bad.op_result.error);
    QCOMPARE(bad.op_result.msg,
             QString("Could not read the text: line 3 has 3 fields, but the header has 2 (fields split on commas)."));
    QCOMPARE(r.df->dtypes(), (QStringList{"int64", "float64"}));
    QCOMPARE(r.df->cell_text(0, 1), QString("2.5"));
}

// The type of a column follows from its number modulo 4, so neighbours differ and a type given to
// the wrong column shows at once. A row such as r = 2 starts with 0, 2.5, false, 2 and goes on
// with 8 in column 4.
void TestCoreIo::wide_csv_types_every_column()
{
    // Column types are settled a few columns per statement: every column,
    // across those groups and past the first 10,000 rows, gets its own type.
    constexpr int COLS = 53;
    // The text is built with 10050 data rows, so that the last of them lies past row 10,000. Only
    // there does each fourth column turn from numbers to text; a reader that trusted the rows
    // before it would call these columns int64.
    QByteArray text;
    for (int c = 0; c < COLS; ++c)
        text += (c ? "," : "") + QByteArray("c") + QByteArray::number(c);
    text += '\n';
    for (int r = 0; r < 10050; ++r) {
        for (int c = 0; c < COLS; ++c) {
            text += c ? "," : "";
            if (c % 4 == 0)
                text += QByteArray::number(r * c);
            else if (c % 4 == 1)
                text += QByteArray::number(r) + ".5";
            else if (c % 4 == 2)
                text += r % 2 ? "True" : "false";
            else // a number column until its last row
                text += r == 10049 ? QByteArray("x") : QByteArray::number(r);
        }
        text += '\n';
    }
    const ReadResult r = FileReader::read(write_file(_dir, "wide.csv", text));
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->column_count(), COLS);
    QStringList expected;
    for (int c = 0; c < COLS; ++c)
        expected << (c % 4 == 0 ? "int64" : c % 4 == 1 ? "float64" : c % 4 == 2 ? "bool" : "object");
    QCOMPARE(r.df->dtypes(), expected);
    // With 53 columns the last one, number 52, holds integers, as 52 % 4 is 0. Number 51 is the
    // last of the mixed columns, and its "x" must have survived in row 10049.
    QCOMPARE(r.df->cell_text(10049, COLS - 2), QString("x"));
}

void TestCoreIo::very_wide_csv()
{
    // Wide enough to be kept in memory and typed in one statement; each
    // column keeps its own type and values.
    constexpr int COLS = 1500;
    // Each third column holds integers, the next one numbers ending in .5 with an empty field in
    // the middle row, and the next one text. The empty field makes sure that a missing value does
    // not spoil a column's type.
    QByteArray text;
    for (int c = 0; c < COLS; ++c)
        text += (c ? ",w" : "w") + QByteArray::number(c);
    text += '\n';
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < COLS; ++c) {
            text += c ? "," : "";
            if (c % 3 == 0)
                text += QByteArray::number(r * COLS + c);
            else if (c % 3 == 1)
                text += r == 1 ? QByteArray() : QByteArray::number(c) + ".5";
            else
                text += "t" + QByteArray::number(c);
        }
        text += '\n';
    }
    const ReadResult r = FileReader::read(write_file(_dir, "very_wide.csv", text));
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->column_count(), COLS);
    QCOMPARE(r.df->row_count(), int64_t(3));
    // The types are compared one by one, so that a failure stops at the first wrong column and
    // does not print two lists of 1500 names.
    for (int c = 0; c < COLS; ++c)
        QCOMPARE(r.df->dtypes()[c], QString(c % 3 == 0 ? "int64" : c % 3 == 1 ? "float64" : "object"));
    QCOMPARE(r.df->columns().last(), QString("w%1").arg(COLS - 1));
    // The last three columns cover the three kinds: 1497 holds integers, and its row 2 is 2 * 1500
    // + 1497 = 4497; 1498 holds "1498.5" with the empty field in row 1, which reads back as empty
    // text; 1499 holds "t1499". Being at the far end, they would also show columns that slipped by
    // one.
    QCOMPARE(r.df->cell_text(2, COLS - 3), QString::number(2 * COLS + COLS - 3));
    QCOMPARE(r.df->cell_text(1, COLS - 2), QString());
    QCOMPARE(r.df->cell_text(0, COLS - 2), QString("%1.5").arg(COLS - 2));
    QCOMPARE(r.df->cell_text(2, COLS - 1), QString("t%1").arg(COLS - 1));
}

void TestCoreIo::wide_csv_reads_as_narrow_data()
{
    QTest::addColumn<QList<QByteArrayList>>("records"); // fields as written, the header first
    QTest::addColumn<qint64>("top");                    // rows of a TOP read; -1: all rows
    QTest::addColumn<QByteArray>("eol");                // the line end
    const QByteArray lf("\n");
    // The names say what sort of value stands below them. In "values" the columns mix integers
    // beyond int64, infinities, booleans in several spellings, a quoted line break, missing words,
    // an underscore between digits and blanks around numbers, since these are where a second way
    // of reading is likeliest to differ from the first.
    const QByteArrayList header{"i", "u", "big", "f", "b", "t", "none", "under", "blank_int"};
    const QList<QByteArrayList> values{
        {"1", "18446744073709551615", "123456789012345678901234", "1.5", "True", "x", "", "1_000", " 7 "},
        {"-2", "3", "1", "inf", "FALSE", "\"a,\nb\"", "NA", "2", "8"},
        {"", "", "", "-Infinity", "", "\"\"", "", "3", ""},
        {"40", "5", "2", "1e5", "true", "NaN", "null", "4", "\t9"}};
    QTest::newRow("every kind") << (QList<QByteArrayList>{header} + values) << qint64(-1) << lf;
    // A TOP read of 2 of the 4 rows also hides the later values from typing, so the two reads have
    // to agree on types drawn from the same rows and not only on the values.
    QTest::newRow("top rows") << (QList<QByteArrayList>{header} + values) << qint64(2) << lf;
    QTest::newRow("header only") << QList<QByteArrayList>{header} << qint64(-1) << lf;
    QTest::newRow("too many fields") << QList<QByteArrayList>{{"a", "b"}, {"1", "2"}, {"3", "4", "5"}} << qint64(-1)
                                     << lf;
    // Spellings of numbers, integers, booleans and blanks, quoted or not.
    const QByteArrayList forms{"num", "int", "small", "hex", "word", "bool", "blank", "u64", "quoted"};
    const QList<QByteArrayList> form_values{
        {"1.", "-0", "-0.0", "0x10", " inf", "TRUE", "  ", "18446744073709551615", "\"NA\""},
        {".5", "+0", "4.9e-324", "1", "1", "\"false\"", "1", "-0", "\"1\""},
        {"+.5", "00012", "1E+05", "2", "2", "True", "2", "1", "\" 2\""},
        {"1.e5", "\"7\"", "2", "0b11", "NAN", "", "3", "", "\"a\"\"b\""}};
    QTest::newRow("spellings") << (QList<QByteArrayList>{forms} + form_values) << qint64(-1) << lf;
    QTest::newRow("CRLF, line breaks in quotes") << (QList<QByteArrayList>{forms} + form_values
                                                     + QList<QByteArrayList>{{"\"1\"", "2", "3", "4", "5", "true",
                                                                              "\"a\r\n\"", "6", "\"x\r\ny\""}})
                                                 << qint64(-1) << QByteArray("\r\n");
    // Values read in a way of their own: a file of them is read the usual way.
    QTest::newRow("a sign after a sign") << QList<QByteArrayList>{{"a", "b"}, {"+-1", "1"}, {"2", "2"}} << qint64(-1)
                                         << lf;
    QTest::newRow("below the smallest double") << QList<QByteArrayList>{{"a", "b"}, {"1e-400", "1"}, {"2", "2"}}
                                               << qint64(-1) << lf;
    QTest::newRow("a number between line breaks") << QList<QByteArrayList>{{"a", "b"}, {"\"\n5\"", "1"}, {"2", "2"}}
                                                  << qint64(-1) << lf;
    QTest::newRow("a quote inside a value") << QList<QByteArrayList>{{"a", "b"}, {"x\"y", "1"}, {"2", "2"}}
                                            << qint64(-1) << lf;
}

// A file of many columns and few rows is typed straight from the file: each
// column reads as it does in a file of its own.
void TestCoreIo::wide_csv_reads_as_narrow()
{
    // The records are written twice, once as they are and once with 1200 filler columns behind
    // them, and both files are read with the same options. The narrow read is the yardstick, so
    // the test needs no pandas; what the narrow read itself should give is the matter of
    // csv_matches_pandas.
    QFETCH(QList<QByteArrayList>, records);
    QFETCH(qint64, top);
    QFETCH(QByteArray, eol);
    constexpr int FILLER = 1200;
    QByteArray narrow, wide;
    for (int r = 0; r < records.size(); ++r) {
        narrow += records[r].join(',') + eol;
        QByteArrayList fields = records[r];
        // The header row gets the names x0, x1 and so on; a data row gets r * c, plain integers
        // that need no quotes. The filler goes behind the real fields, so column c has the same
        // number in both files.
        for (int c = 0; c < FILLER; ++c)
            fields << (r == 0 ? "x" + QByteArray::number(c) : QByteArray::number(r * c));
        wide += fields.join(',') + eol;
    }
    ReadSpec spec;
    // -1 leaves the options at their defaults, and the whole file is read.
    if (top >= 0) {
        spec.method = SamplingMethod::TOP;
        spec.sample_size = top;
    }
    const QString narrow_path = write_file(_dir, "narrow.csv", narrow), wide_path = write_file(_dir, "wide_same.csv", wide);
    const ReadResult a = FileReader::read(narrow_path, spec), b = FileReader::read(wide_path, spec);
    // Compared first and without asking for success, since a row set may be one that both ways of
    // reading must refuse.
    QCOMPARE(b.op_result.error, a.op_result.error);
    if (a.op_result.error) { // the same line at fault
        // The number is taken from the narrow file's message and not written down here. The second
        // check wants it straight after the file name, so a number from elsewhere in the message
        // does not count as a match.
        const QString line = QRegularExpression("line \\d+").match(a.op_result.msg).captured();
        QVERIFY2(!line.isEmpty(), qPrintable(a.op_result.msg));
        QVERIFY2(b.op_result.msg.contains("wide_same.csv': " + line), qPrintable(b.op_result.msg));
        return;
    }
    QVERIFY2(b.op_result.success, qPrintable(b.op_result.msg));
    QCOMPARE(b.total_rows, a.total_rows);
    QCOMPARE(b.df->row_count(), a.df->row_count());
    QCOMPARE(b.df->column_count(), a.df->column_count() + FILLER);
    for (int c = 0; c < a.df->column_count(); ++c) {
        QCOMPARE(b.df->columns()[c], a.df->columns()[c]);
        QCOMPARE(b.df->dtypes()[c], a.df->dtypes()[c]);
        for (int64_t r = 0; r < a.df->row_count(); ++r)
            QCOMPARE(b.df->cell_text(r, c), a.df->cell_text(r, c));
    }
    // A look at the far end of the filler: data row 1 was built with r = 2 and the last filler
    // column has c = 1199, which makes 2398. A file with a header only, or with one row, has no
    // such cell.
    if (b.df->row_count() > 1)
        QCOMPARE(b.df->cell_text(1, b.df->column_count() - 1), QString::number(2 * (FILLER - 1)));
}

// Short rows are padded: a file of many columns may hold more rows than its
// size suggests, and is then read the usual way.
void TestCoreIo::wide_csv_of_many_short_rows()
{
    // A full row of 1100 columns takes at least 1100 bytes for its delimiters and line end alone.
    // The file has about 114,000 bytes, which would make some 104 such rows, but its lines hold
    // one field each and there are 20005 of them.
    constexpr int COLS = 1100, ROWS = 20005;
    QByteArray text = "c0";
    for (int c = 1; c < COLS; ++c)
        text += ",c" + QByteArray::number(c);
    text += '\n';
    for (int r = 0; r < ROWS; ++r)
        text += QByteArray::number(r) + '\n';
    const ReadResult r = FileReader::read(write_file(_dir, "wide_short_rows.csv", text));
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->row_count(), int64_t(ROWS));
    QCOMPARE(r.df->dtypes().first(), QString("int64"));
    // The last column has no value in any row. It is still typed, as float64, the type pandas
    // gives to a column that holds nothing but missing values.
    QCOMPARE(r.df->dtypes().last(), QString("float64"));
    QCOMPARE(r.df->cell_text(ROWS - 1, 0), QString::number(ROWS - 1));
}

void TestCoreIo::csv_encoding_in_load_message_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("note"); // what the load message adds holds these; empty: nothing
    QTest::addColumn<QString>("cell");     // the first cell of the last row
    QTest::newRow("UTF-8") << QByteArray("a,b\ncaf\xC3\xA9,1\n") << QStringList() << QString("caf\u00E9");
    QTest::newRow("one bad byte among UTF-8") << QByteArray("a,b\ncaf\xC3\xA9,1\n\nr\xE9sum\xC3\xA9,2\n")
                                              << QStringList{"Line 4 ", "\uFFFD"} << QString("r\uFFFDsum\u00E9");
    // Bytes that are not UTF-8 on many lines: how many, and the first few.
    QByteArray many = "a,b\n";
    for (int i = 0; i < 40; ++i)
        many += (i % 4 == 1 ? QByteArray("x\xE9,") : QByteArray("caf\xC3\xA9,")) + QByteArray::number(i) + '\n';
    QTest::newRow("bad bytes on many lines") << many << QStringList{"10 lines", "3, 7, 11, 15 and 19"}
                                             << QString("caf\u00E9");
    QByteArray three = "a,b\n\xFF,1\ncaf\xC3\xA9,2\n\xFE,3\n\xFD,4\n";
    QTest::newRow("bad bytes on three lines") << three << QStringList{"Lines 2, 4 and 5 "} << QString("\uFFFD");
    QTest::newRow("Latin-1") << QByteArray("a,b\ncaf\xE9,1\n") << QStringList{"Latin-1"} << QString("caf\u00E9");
    QTest::newRow("Windows-1252") << QByteArray("a,b\n\x93quoted\x94 word,1\n") << QStringList{"Windows-1252"}
                                  << QString("\u201Cquoted\u201D word");
    // A byte Windows-1252 has no character for: Latin-1, the bytes named.
    QTest::newRow("Latin-1 for 0x81 and 0x9D")
        << QByteArray("a,b\n\x93x\x94,1\nA\x81" "B,2\n\x9D,3\n") << QStringList{"Latin-1", "0x81", "0x9D", "line 3"}
        << QString("\u009D");
}

void TestCoreIo::csv_encoding_in_load_message()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, note);
    QFETCH(QString, cell);
    const QString path = write_file(_dir, QString("encoding_%1.csv").arg(QTest::currentDataTag()), bytes);
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    // A file that is plain UTF-8 must load without a remark, and one that is not must not load
    // silently, so both directions are checked.
    QCOMPARE(r.op_result.msg.isEmpty(), note.isEmpty());
    for (const QString& part : note)
        QVERIFY2(r.op_result.msg.contains(part), qPrintable(r.op_result.msg));
    QCOMPARE(r.df->cell_text(r.df->row_count() - 1, 0), cell);
    // The load's own message carries the note to the status bar.
    WorksheetManager wsm;
    // The file is loaded a second time, now through the worksheet manager, to see that the
    // reader's note is passed on and not dropped on the way.
    const OPResult loaded = wsm.load(std::make_shared<LocalFileConnConf>(path));
    QVERIFY2(loaded.success, qPrintable(loaded.msg));
    QVERIFY2(loaded.msg.startsWith("Loaded "), qPrintable(loaded.msg));
    // For a file without a note this says nothing, since a text ends with the empty text. The line
    // after covers that case: the words "not UTF-8" appear exactly when a note was expected.
    QCOMPARE(loaded.msg.endsWith(r.op_result.msg), true);
    QCOMPARE(loaded.msg.contains("not UTF-8"), !note.isEmpty());
}

void TestCoreIo::unreadable_files_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("expected"); // texts the message must hold
    QTest::newRow("missing file") << _dir.filePath("nope.csv") << QStringList{"nope.csv", "does not exist"};
    QTest::newRow("folder") << _dir.path() << QStringList{"folder"};
    QTest::newRow("empty file") << write_file(_dir, "empty.csv", "") << QStringList{"empty.csv", "empty"};
    QTest::newRow("blank lines only") << write_file(_dir, "blank.csv", "\n\n\n") << QStringList{"blank.csv", "empty"};
    QTest::newRow("too many fields") << write_file(_dir, "ragged.csv", "a,b,c\n1,\"x\ny\",3\n\n4,5\n6,7,8,9\n")
                                     << QStringList{"ragged.csv", "line 6", "4 fields", "header has 3"};
    QTest::newRow("too many fields, big file")
        << write_file(_dir, "ragged_big.csv", "a,b\n" + QByteArray("1,2\n").repeated(30000) + "3,4,5\n")
        << QStringList{"ragged_big.csv", "line 30002", "3 fields"};
    // Quotes that do not open a quoted field leave the line count alone.
    for (const auto& [name, bytes] : QList<QPair<QString, QByteArray>>{
             {"inch_header.csv", "size 5\",city\n1,x\n2,y,z\n3,w\n"},
             {"inch_value.csv", "a,b\n1,x\"y\n2,y,z\n3,w\n"},
             {"blank_quote.csv", "a;b\n1; \"x\n2;y;z\n3;w\n"},
             {"after_quote.csv", "a,b\n1,\"x\"y\"\n2,y,z\n3,w\n"}})
        QTest::newRow(qPrintable("a row of too many fields after quotes in text, " + name))
            << write_file(_dir, name, bytes) << QStringList{name, "line 3 has 3 fields"};
    // The line named is the one where the quote opens, since the end of the file, where the lack
    // of a closing quote is noticed, would not help the user.
    QTest::newRow("unterminated quote") << write_file(_dir, "quote.csv", "a,b\n1,2\n\"open,3\n4,5\n")
                                        << QStringList{"quote.csv", "line 3", "unterminated quote"};
    // Names holding "%1", "%2"... stay as written in the messages.
    QTest::newRow("unterminated quote, %2 in the name")
        << write_file(_dir, "quote%2.csv", "a,b\n1,2\n\"open,3\n4,5\n")
        << QStringList{"'" + _dir.filePath("quote%2.csv") + "'", "line 3", "unterminated quote"};
    // Rows longer than a read takes: one line without a line break, and a
    // quoted field over lines (DuckDB misreads rows beyond its buffer).
    const QByteArray too_long(int(csv::MAX_RECORD_BYTES) + 1, 'x');
    // One byte more than the limit, without a line break: the smallest text that is refused for
    // its length.
    QTest::newRow("a line too long") << write_file(_dir, "long_line.csv", too_long)
                                     << QStringList{"long_line.csv", "line 1", "longer than 4 MB"};
    QTest::newRow("a field too long") << write_file(_dir, "long_field.csv", "a,b\n1,2\n\n3,\"x\n" + too_long + "\"\n4,5\n")
                                      << QStringList{"long_field.csv", "line 4", "longer than 4 MB"};
    QTest::newRow("a line too long, %2%3 in the name")
        << write_file(_dir, "long%2%3.csv", too_long)
        << QStringList{"'" + _dir.filePath("long%2%3.csv") + "'", "line 1", "longer than 4 MB"};
    QByteArray wide_header = "c0";
    // The loop runs up to and including the limit and "c0" is there already, which makes 16384 + 1
    // = 16385 columns, the first count that is refused.
    for (int c = 1; c <= FileReader::MAX_CSV_COLUMNS; ++c)
        wide_header += ",c" + QByteArray::number(c);
    QTest::newRow("too many columns") << write_file(_dir, "too_wide.csv", wide_header + "\n" + wide_header + "\n")
                                      << QStringList{"too_wide.csv", "16385 columns", "more than the 16384"};
    QTest::newRow("too many columns, %1%2%3 in the name")
        << write_file(_dir, "wide%1%2%3.csv", wide_header + "\n")
        << QStringList{"'" + _dir.filePath("wide%1%2%3.csv") + "'", "16385 columns", "more than the 16384"};
    QByteArray binary;
    for (int i = 0; i < 4096; ++i)
        binary += char(1 + (i * 7919) % 255); // no NUL byte
    QTest::newRow("binary file") << write_file(_dir, "binary.csv", binary)
                                 << QStringList{"binary.csv", "not text", "0x01 on line 1", "0x81"};
    // A control byte far into a Latin-1 file that the look reads in parts at
    // once: its line counted over every part before it ("\r\n" once).
    for (const char* end : {"\n", "\r\n"}) {
        QByteArray large = "a,b\nx\x81y,1\n";
        constexpr int LINES = 1200000, CONTROL_LINE = 1000003;
        for (int i = 3; i <= LINES; ++i)
            large += (i == CONTROL_LINE ? QByteArray("c\x01") : "caf\xE9 " + QByteArray::number(i % 977)) + "," +
                     QByteArray::number(i) + end;
        // Guards the test itself: should the limit for working in parts be raised above this
        // file's size, the row would no longer test what it is for, and this check says so.
        QVERIFY(large.size() > csv::PARALLEL_COPY_FROM);
        // The second character of "\r\n" is a line feed, while that of "\n" is the NUL that ends
        // the literal, so end[1] tells the two apart.
        const char* const name = end[1] ? "large_binary_crlf.csv" : "large_binary_lf.csv";
        QTest::newRow(qPrintable(QStringLiteral("control byte far into a large file, %1").arg(end[1] ? "CRLF" : "LF")))
            << write_file(_dir, name, large)
            << QStringList{name, "not text", QStringLiteral("0x01 on line %1").arg(CONTROL_LINE), "0x81"};
    }
    QTest::newRow("UTF-16 text") << write_file(_dir, "utf16.csv", QByteArray("a\0,\0b\0\n\0001\0,\0002\0\n\0", 18))
                                 << QStringList{"utf16.csv", "not text in UTF-8 or Latin-1"};
    // NULs as binary files and UTF-16 text hold them, not one in a text.
    QByteArray nul_binary;
    // Here the remainder is taken by 256 and nothing is added. As 7919 is odd, each byte value
    // comes once in every 256 steps, so 4096 bytes hold 16 NULs, the first of them at the very
    // start.
    for (int i = 0; i < 4096; ++i)
        nul_binary += char((i * 7919) % 256);
    QTest::newRow("binary file with NULs") << write_file(_dir, "nul_binary.csv", nul_binary)
                                           << QStringList{"nul_binary.csv", "not text in UTF-8 or Latin-1"};
    // The escapes before digits are written with three octal digits: "\0001" is a NUL followed by
    // '1', while "\01" would be the single byte 1. The literal is split after the mark because 'a'
    // would otherwise be taken as a further hex digit of "\xFE".
    QTest::newRow("UTF-16 text with a byte-order mark")
        << write_file(_dir, "utf16bom.csv", bytes("\xFF\xFE" "a\0,\0b\0\n\0001\0,\0002\0\n\0"))
        << QStringList{"utf16bom.csv", "not text in UTF-8 or Latin-1"};
    QByteArray utf16_rows = "\xFF\xFE";
    for (int i = 0; i < 2000; ++i)
        utf16_rows += bytes("1\0,\0x\0\n\0");
    QTest::newRow("UTF-16 text of many rows") << write_file(_dir, "utf16rows.csv", utf16_rows)
                                             << QStringList{"utf16rows.csv", "not text in UTF-8 or Latin-1"};
    QTest::newRow("bad parquet") << write_file(_dir, "bad.parquet", "not parquet at all")
                                 << QStringList{"bad.parquet", "parquet"};
    QTest::newRow("blank json") << write_file(_dir, "blank.json", " \n\n") << QStringList{"blank.json", "is empty"};
    QTest::newRow("bad json") << write_file(_dir, "bad.json", "[{\"a\": 1}, {\"a\": ") << QStringList{"bad.json", "JSON"};
    QTest::newRow("not a workbook") << write_file(_dir, "bad.xlsx", "plain text")
                                    << QStringList{"bad.xlsx", "not an Excel workbook"};
    const QString far_row = _dir.filePath("far_row.xlsx"), far_column = _dir.filePath("far_column.xlsx");
    // The row is added only if the fixture could be written. The number 2000000000 still fits a
    // 32-bit integer, so it is refused for lying beyond a sheet and not because it cannot be read
    // as a number.
    if (write_raw_xlsx(far_row, R"(<row r="1"><c r="A1"><v>1</v></c></row>
                                   <row r="2000000000"><c r="A2000000000"><v>2</v></c></row>)"))
        QTest::newRow("row beyond a sheet") << far_row << QStringList{"far_row.xlsx", "beyond the 1048576 rows"};
    if (write_raw_xlsx(far_column, R"(<row r="1"><c r="A1"><v>1</v></c><c r="ZZZZZZZZ1"><v>2</v></c></row>)"))
        QTest::newRow("column beyond a sheet") << far_column << QStringList{"far_column.xlsx", "beyond the 16384 columns"};
    // An entry that cannot be unpacked made the XML reader wait for more data
    // for ever.
    const QString damaged = _dir.filePath("damaged_entry.xlsx");
    // The workbook is made whole first and damaged afterwards, so that the archive's directory and
    // its other entries stay intact and the fault is met only when the sheet is unpacked.
    if (write_raw_xlsx(damaged, QByteArray("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>").repeated(200))) {
        QFile f(damaged);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        // The local header of the sheet's entry; its packed bytes follow the
        // name and the extra field.
        const QByteArray name = "xl/worksheets/sheet1.xml";
        int data = -1;
        // Walks from one local header to the next until the sheet's is found. In the zip format
        // the name starts 30 bytes into the header, and the length of the extra field stands in
        // bytes 28 and 29, low byte first. With a name of 24 bytes and no extra field the packed
        // bytes start at 30 + 24 = 54 from the header.
        for (int at = bytes.indexOf("PK\x03\x04"); at >= 0 && data < 0; at = bytes.indexOf("PK\x03\x04", at + 1))
            if (bytes.mid(at + 30, name.size()) == name)
                data = at + 30 + name.size() + (uchar(bytes[at + 28]) | uchar(bytes[at + 29]) << 8);
        QVERIFY(data > 0);
        // Bits are flipped in 30 bytes and none are added or removed, so the sizes and offsets
        // noted in the archive still hold and the file can be written back in place. The first ten
        // packed bytes are left as they were.
        for (int i = 10; i < 40; ++i)
            bytes[data + i] = char(bytes[data + i] ^ 0x5a);
        f.seek(0);
        f.write(bytes);
        f.close();
        QTest::newRow("damaged sheet entry") << damaged << QStringList{"damaged_entry.xlsx", "first sheet is damaged"};
    }
    // Brackets of 30,000 levels overflowed the stack of DuckDB's JSON reader.
    QTest::newRow("json nested too deeply")
        << write_file(_dir, "deep.json", QByteArray(30000, '[') + QByteArray(30000, ']'))
        << QStringList{"deep.json", "nested too deeply"};
    // A text of one cell too long for Qt's strings, as a shared or an inline
    // string: shown here just past the reader's limit (16 MB).
    const QByteArray long_text = "<t>" + QByteArray((16 << 20) + 1, 'x') + "</t>";
    const QString long_shared = _dir.filePath("long_shared.xlsx"), long_inline = _dir.filePath("long_inline.xlsx");
    // The cell does not hold the text but the number 0, which points to the first entry of the
    // shared strings. The fault is thus found in another part of the workbook than with the inline
    // string below, and the message has to name that part.
    if (write_raw_xlsx(long_shared, R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)", "<si>" + long_text + "</si>"))
        QTest::newRow("shared string too long")
            << long_shared << QStringList{"long_shared.xlsx", "shared strings hold a text longer than 16 MB"};
    if (write_raw_xlsx(long_inline, R"(<row r="1"><c r="A1" t="inlineStr"><is>)" + long_text + "</is></c></row>"))
        QTest::newRow("inline string too long")
            << long_inline << QStringList{"long_inline.xlsx", "first sheet holds a text longer than 16 MB"};
}

void TestCoreIo::unreadable_files()
{
    QFETCH(QString, path);
    QFETCH(QStringList, expected);
    const ReadResult r = FileReader::read(path);
    // A failed read must give no frame at all, so that a caller cannot go on with half a file.
    QVERIFY(r.op_result.error);
    QVERIFY(!r.df);
    for (const QString& e : expected)
        QVERIFY2(r.op_result.msg.contains(e), qPrintable(r.op_result.msg));
    // The message is one readable sentence; DuckDB's own text goes to the details.
    QVERIFY2(!r.op_result.msg.contains('\n'), qPrintable(r.op_result.msg));
    // A load of the file says so, naming it no more often than the reason.
    WorksheetManager wsm;
    const OPResult loaded = wsm.load(std::make_shared<LocalFileConnConf>(path));
    QVERIFY(loaded.error);
    const QString name = QDir::toNativeSeparators(path);
    // The load adds the path when the reason does not hold it, and leaves it out when it does. So
    // the count is that of the reader's message, but at least 1.
    QVERIFY2(loaded.msg.count(name) == std::max(1, r.op_result.msg.count(name)), qPrintable(loaded.msg));
}

void TestCoreIo::special_files_are_refused_data()
{
    QTest::addColumn<QString>("name");
    for (const char* name : {"pipe.csv", "pipe.tsv", "pipe.json", "pipe.parquet", "pipe.xlsx", "pipe.ws"})
        QTest::newRow(name) << QString(name);
}

// A named pipe blocked the readers for ever, waiting for a writer.
void TestCoreIo::special_files_are_refused()
{
    QFETCH(QString, name);
    const QString path = _dir.filePath(name);
    // mkfifo fails when the name is taken, so a pipe or file left under it is removed first.
    QFile::remove(path);
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    QStringList messages;
    // Worksheet files are not read by FileReader; their reader throws and does not return a
    // result. It is called twice, once to check the type of the exception and once to get at its
    // text.
    if (name.endsWith(".ws")) {
        QVERIFY_EXCEPTION_THROWN(WsFile::read(path), UserError);
        try {
            WsFile::read(path);
        } catch (const UserError& e) {
            messages << QString::fromUtf8(e.what());
        }
    } else {
        const ReadResult r = FileReader::read(path);
        QVERIFY(r.op_result.error);
        QVERIFY(!r.df);
        messages << r.op_result.msg;
    }
    // The workbook reader is reached from two sides, so a check in FileReader alone would not do:
    // the direct call has to refuse the pipe as well.
    if (name.endsWith(".xlsx")) { // also read directly, as an Excel round trip does
        try {
            XlsxReader::read_first_sheet(path);
            QFAIL("no error");
        } catch (const UserError& e) {
            messages << QString::fromUtf8(e.what());
        }
    }
    for (const QString& m : messages) {
        QVERIFY2(m.contains(name), qPrintable(m));
        // The text stops at "not a" because what follows may differ with the kind of file that was
        // expected.
        QVERIFY2(m.contains("it is a named pipe, not a"), qPrintable(m));
    }
}

void TestCoreIo::json_nesting_limit_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("read");
    // 1000 brackets around a number is the deepest text that still reads; the two rows below go
    // one level further, once with objects and once by wrapping this text in another pair of
    // brackets.
    const QByteArray deepest = QByteArray(1000, '[') + "1" + QByteArray(1000, ']');
    QTest::newRow("at the limit") << deepest << true;
    QTest::newRow("objects past the limit") << QByteArray("{\"a\": ").repeated(1001) + "1" + QByteArray(1001, '}')
                                            << false;
    QTest::newRow("arrays past the limit") << "[" + deepest + "]" << false;
    // The 3000 brackets stand inside a string, and so does the escaped quote after them. A count
    // that took that quote for the end of the string would lose track of what is text, and one
    // that counted brackets in strings would refuse the file.
    QTest::newRow("brackets in text do not count")
        << "[{\"a\": \"" + QByteArray(3000, '[') + "\\\"{\"}]" << true;
}

void TestCoreIo::json_nesting_limit()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, read);
    const QString path = write_file(_dir, "nesting.json", json);
    const ReadResult r = FileReader::read(path);
    // One flag covers both directions, since a limit can be wrong by refusing too early as well as
    // too late.
    QCOMPARE(r.op_result.success, read);
    if (read)
        QCOMPARE(r.df->row_count(), int64_t(1));
    else
        QVERIFY2(r.op_result.msg.contains("nested too deeply (more than 1000 levels)"), qPrintable(r.op_result.msg));
}

void TestCoreIo::sampling_while_loading_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("method");
    QTest::addColumn<qint64>("n");
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<qint64>("first"); // -1: not fixed
    QTest::addColumn<qint64>("last");
    for (const char* f : {"csv", "parquet", "json", "xlsx"}) {
        const QString fmt = f;
        // The sample size of 5 is given on purpose although the method is "All": it must have no
        // effect, and 500 rows are expected.
        QTest::newRow(qPrintable(fmt + " All")) << fmt << "All" << qint64(5) << qint64(500) << qint64(0) << qint64(499);
        QTest::newRow(qPrintable(fmt + " Top")) << fmt << "Top" << qint64(20) << qint64(20) << qint64(0) << qint64(19);
        QTest::newRow(qPrintable(fmt + " Bottom")) << fmt << "Bottom" << qint64(20) << qint64(20) << qint64(480)
                                                   << qint64(499);
        QTest::newRow(qPrintable(fmt + " Random")) << fmt << "Random" << qint64(50) << qint64(50) << qint64(-1)
                                                   << qint64(-1);
    }
    // Asking for more rows than there are gives the rows there are and no error. The method is
    // spelled in capitals here, so the parser is tested with both spellings.
    QTest::newRow("csv Top beyond the end") << "csv" << "TOP" << qint64(1000) << qint64(500) << qint64(0) << qint64(499);
}

void TestCoreIo::sampling_while_loading()
{
    QFETCH(QString, format);
    QFETCH(QString, method);
    QFETCH(qint64, n);
    QFETCH(qint64, rows);
    QFETCH(qint64, first);
    QFETCH(qint64, last);
    const QString path = _dir.filePath("sample." + format);
    // The file is made by the first row that needs the format and used again by the others, which
    // only read it.
    if (!QFile::exists(path)) {
        const DataFramePtr df = DataFrame::from_query("SELECT range AS id, 'v' || range AS label FROM range(500)");
        // The workbook is written with libxlsxwriter itself and not with the program's own writer,
        // so a mistake shared by writer and reader cannot hide. Row 0 holds the names, and data
        // row r goes to sheet row r + 1.
        if (format == "xlsx") {
            lxw_workbook* wb = workbook_new(path.toUtf8().constData());
            lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
            worksheet_write_string(ws, 0, 0, "id", nullptr);
            worksheet_write_string(ws, 0, 1, "label", nullptr);
            for (int r = 0; r < 500; ++r) {
                worksheet_write_number(ws, lxw_row_t(r + 1), 0, r, nullptr);
                worksheet_write_string(ws, lxw_row_t(r + 1), 1, qPrintable(QString("v%1").arg(r)), nullptr);
            }
            QCOMPARE(int(workbook_close(wb)), int(LXW_NO_ERROR));
        } else {
            QVERIFY(FileWriter::write(df, path).success);
        }
    }
    ReadSpec spec;
    spec.method = *parse_sampling_method(method);
    spec.sample_size = n;
    // A fixed seed makes the random rows the same on each run; the other methods have no use for
    // it.
    spec.seed = 11;
    const ReadResult r = FileReader::read(path, spec);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    // Stays at 500 however few rows were asked for: it tells the size of the file and not that of
    // the sample.
    QCOMPARE(r.total_rows, int64_t(500));
    QCOMPARE(r.total_size_in_bytes, QFileInfo(path).size());
    QCOMPARE(r.df->row_count(), rows);
    QCOMPARE(r.df->columns(), (QStringList{"id", "label"}));
    QCOMPARE(r.df->dtype(0), QString("int64"));
    if (first >= 0) {
        // The ids equal the row numbers in the file, so the first and last id show which stretch
        // was taken: for "Bottom" with 20 rows they are 480 and 499. A row number of -1 counts
        // from the end.
        QCOMPARE(std::get<int64_t>(r.df->value(0, 0)), first);
        QCOMPARE(std::get<int64_t>(r.df->value(-1, 0)), last);
    }
    // File order is kept, and each row stays whole.
    const FrameWindow w = r.df->window(0, rows);
    // Each label was made from its id, so a pair that does not match means that columns were
    // sampled apart. Ids that strictly rise show both that the order of the file was kept and that
    // no row was drawn twice.
    for (int64_t i = 0; i < w.rows; ++i) {
        QCOMPARE(std::get<QString>(w.at(i, 1)), QString("v%1").arg(std::get<int64_t>(w.at(i, 0))));
        if (i)
            QVERIFY(std::get<int64_t>(w.at(i, 0)) > std::get<int64_t>(w.at(i - 1, 0)));
    }
    if (spec.method == SamplingMethod::RANDOM) {
        // The same seed has to give the same rows again. With another seed, 50 rows out of 500
        // could be the same only by a chance too small to matter.
        const ReadResult again = FileReader::read(path, spec);
        QVERIFY(again.df->window(0, rows).cells == w.cells);
        spec.seed = 12;
        QVERIFY(FileReader::read(path, spec).df->window(0, rows).cells != w.cells);
    }
}

void TestCoreIo::first_rows_start_the_frame_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("method");
    QTest::addColumn<qint64>("n");
    QTest::addColumn<QByteArray>("line_25000"); // "": as the others
    QTest::addColumn<qint64>("first_rows");     // 0: none handed over
    QTest::addColumn<QString>("final_n_dtype");
    // The 20000 in these rows is the number of rows handed over ahead. It appears only where the
    // read starts at the top and goes on beyond that number; "Bottom" and "Random" do not begin
    // with the file's first rows and so have nothing to show early.
    QTest::newRow("All") << 30000 << "All" << qint64(-1) << QByteArray() << qint64(20000) << "int64";
    QTest::newRow("Top beyond the first rows") << 30000 << "Top" << qint64(25000) << QByteArray() << qint64(20000)
                                               << "int64";
    QTest::newRow("Top within the first rows") << 30000 << "Top" << qint64(100) << QByteArray() << qint64(0) << "int64";
    QTest::newRow("Bottom") << 30000 << "Bottom" << qint64(25000) << QByteArray() << qint64(0) << "int64";
    QTest::newRow("Random") << 30000 << "Random" << qint64(25000) << QByteArray() << qint64(0) << "int64";
    QTest::newRow("small file") << 500 << "All" << qint64(-1) << QByteArray() << qint64(0) << "int64";
    // The replacement line puts the word "none" into the number column after the early rows have
    // gone out. They were typed int64 by then, and the finished frame is object.
    QTest::newRow("a later text in the number column") << 30000 << "All" << qint64(-1) << QByteArray("none,1.5,t,True")
                                                       << qint64(20000) << "object";
}

// A large CSV read from its start hands its first rows over, typed as the
// whole frame is, before the whole read; other reads hand nothing over.
void TestCoreIo::first_rows_start_the_frame()
{
    QFETCH(int, rows);
    QFETCH(QString, method);
    QFETCH(qint64, n);
    QFETCH(QByteArray, line_25000);
    QFETCH(qint64, first_rows);
    QFETCH(QString, final_n_dtype);
    QByteArray text = "n,x,t,b\n";
    for (int i = 0; i < rows; ++i)
        text += i + 2 == 25000 && !line_25000.isEmpty()
                    ? line_25000 + '\n'
                    : QByteArray::number(i) + ',' + QByteArray::number(i * 0.25) + ",t" + QByteArray::number(i % 7) +
                          (i % 2 ? ",True\n" : ",false\n");
    const QString path = write_file(_dir, "first_rows.csv", text);
    ReadSpec spec;
    spec.method = *parse_sampling_method(method);
    spec.sample_size = n;
    DataFramePtr first;
    int calls = 0;
    // Keeps the frame beyond the callback. It holds its rows on its own, and the test reads it
    // after the whole read has ended, when the final frame is there to be compared with it.
    spec.on_first_rows = [&](const DataFramePtr& df) {
        first = df;
        ++calls;
    };
    const ReadResult r = FileReader::read(path, spec);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->dtype(0), final_n_dtype);
    if (first_rows == 0) {
        QCOMPARE(calls, 0);
        return;
    }
    // More than one call would start the frame anew for whoever is showing it, so the number of
    // calls is checked and not only the rows.
    QCOMPARE(calls, 1);
    QCOMPARE(first->row_count(), first_rows);
    QCOMPARE(first->columns(), r.df->columns());
    // Holds also when the finished frame types the column as object, because the text that forces
    // this comes after the early rows.
    QCOMPARE(first->dtype(0), QString("int64"));
    for (int c = 1; c < r.df->column_count(); ++c)
        QCOMPARE(first->dtype(c), r.df->dtype(c));
    // The rows are the frame's first rows, value for value but for the
    // column the whole read typed otherwise.
    const FrameWindow a = first->window(first_rows - 100, first_rows);
    const FrameWindow b = r.df->window(first_rows - 100, first_rows);
    // Column 0 is left out when its final type differs: the early frame holds integers there and
    // the finished one holds texts, so the values cannot be equal.
    for (int64_t i = 0; i < a.rows; ++i)
        for (int c = final_n_dtype == "int64" ? 0 : 1; c < r.df->column_count(); ++c)
            QVERIFY2(a.at(i, c) == b.at(i, c), qPrintable(QString("row %1 column %2").arg(i).arg(c)));
    QCOMPARE(std::get<int64_t>(first->value(first_rows - 1, 0)), first_rows - 1);
}

void TestCoreIo::late_faults_in_a_large_file_data()
{
    QTest::addColumn<QByteArray>("bom");
    QTest::addColumn<QByteArray>("eol");
    QTest::addColumn<QByteArray>("start");      // a line after the 3rd row (columns t, n, x)
    QTest::addColumn<QByteArray>("late");       // lines after the 25,000th row
    QTest::addColumn<QByteArray>("same_start"); // the same file as pandas reads it ("-": no such file)
    QTest::addColumn<QByteArray>("same_late");
    QTest::addColumn<QString>("note");          // in the load message
    QTest::addColumn<QString>("x_dtype");
    QTest::addColumn<QString>("late_t");        // the late row's text; "": no late row
    QTest::addColumn<QString>("error");         // "": the read succeeds
    const QByteArray none, lf("\n"), crlf("\r\n"), bom("\xEF\xBB\xBF");
    const QByteArray blanks("  \t\n\n   \n");
    // Lines of blanks leave no row behind, so the file to compare with has nothing in their place
    // and the text of the late row is empty.
    QTest::newRow("lines of blanks") << none << lf << none << blanks << none << none << "" << "float64" << ""
                                     << "";
    QTest::newRow("a BOM, CRLF and lines of blanks")
        << bom << crlf << none << QByteArray("  \t\r\n\r\n   \r\n") << none << none << "" << "float64" << "" << "";
    // The comparison file holds the bytes EF BF BD, which is U+FFFD in UTF-8, where the tested
    // file has a lone 0xE9. The replacement is thus compared with a file that needs none.
    QTest::newRow("bytes not UTF-8 among UTF-8")
        << none << lf << QByteArray("caf\xC3\xA9,3,0.5\n") << QByteArray("caf\xE9,9,1.5\n")
        << QByteArray("caf\xC3\xA9,3,0.5\n") << QByteArray("caf\xEF\xBF\xBD,9,1.5\n") << "not UTF-8" << "float64"
        << QString("caf\uFFFD") << "";
    QTest::newRow("Latin-1") << none << lf << none << QByteArray("caf\xE9,9,1.5\n") << none
                             << QByteArray("caf\xC3\xA9,9,1.5\n") << "Latin-1" << "float64" << QString("caf\u00E9")
                             << "";
    QTest::newRow("Latin-1 before a CRLF line end") << none << crlf << none << QByteArray("\xE9,9,1.5\r\n") << none
                                               << QByteArray("\xC3\xA9,9,1.5\r\n") << "Latin-1" << "float64"
                                               << QString("\u00E9") << "";
    QTest::newRow("a \"_\" in a number") << none << lf << none << QByteArray("u,9,2_5\n") << QByteArray("-")
                                         << none << "" << "object" << "u" << "";
    QTest::newRow("a quoted line break and delimiter")
        << none << crlf << none << QByteArray("\"a,\r\nb \"\"q\"\"\",9,1.5\r\n") << QByteArray("-") << none << ""
        << "float64" << "a,\r\nb \"q\"" << "";
    QTest::newRow("a row too long") << none << lf << none
                                    << QByteArray(int(csv::MAX_RECORD_BYTES) + 1, 'y') + ",9,1.5\n"
                                    << QByteArray("-") << none << "" << "" << "" << "line 25002";
    QTest::newRow("a quote left open") << none << lf << none << QByteArray("u,9,\"open\n") << QByteArray("-")
                                       << none << "" << "" << "" << "unterminated quote";
}

// A large file whose first rows are clean but whose later lines hold what
// pandas reads otherwise than DuckDB (read while the whole-file pass runs):
// the frame is the one pandas reads, the note and faults are those of the
// pass, and the first rows go over once.
void TestCoreIo::late_faults_in_a_large_file()
{
    QFETCH(QByteArray, bom);
    QFETCH(QByteArray, eol);
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, late);
    QFETCH(QByteArray, same_start);
    QFETCH(QByteArray, same_late);
    QFETCH(QString, note);
    QFETCH(QString, x_dtype);
    QFETCH(QString, late_t);
    QFETCH(QString, error);
    // Builds the tested file and its counterpart with the same rows, byte-order mark and line
    // ends, so that the two differ in the inserted lines only.
    const auto make = [&](const QByteArray& at_start, const QByteArray& at_late) {
        // Past the first MiB from the 20,000th row on; a text column first,
        // which a line of blanks would fill.
        QByteArray text = bom + "t,n,x" + eol;
        for (int i = 0; i < 30000; ++i) {
            text += "t" + QByteArray::number(i % 7) + QByteArray(40, 'p') + ',' + QByteArray::number(i) + ','
                    + QByteArray::number(i * 0.25) + eol;
            if (i == 2)
                text += at_start;
            if (i == 24999)
                text += at_late;
        }
        return text;
    };
    // The tag holds blanks, quotes and commas; what is not a letter or digit becomes "_" to give a
    // plain file name.
    const QString tag = QString(QTest::currentDataTag()).replace(QRegularExpression("[^a-zA-Z0-9]"), "_");
    const QString path = write_file(_dir, "late_" + tag + ".csv", make(start, late));
    ReadSpec spec;
    int calls = 0;
    spec.on_first_rows = [&](const DataFramePtr&) { ++calls; };
    const ReadResult r = FileReader::read(path, spec);
    // A read that fails may or may not have handed over its first rows before the fault was found,
    // so at most one call is asked for here. A read that succeeds must have made exactly one,
    // which is checked further down.
    QVERIFY(calls <= 1);
    if (!error.isEmpty()) {
        QVERIFY(!r.op_result.success);
        QVERIFY2(r.op_result.msg.contains(error), qPrintable(r.op_result.msg));
        return;
    }
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(calls, 1);
    // The message speaks of UTF-8 when the text was not valid as such, also where the note looked
    // for is "Latin-1". Without an expected note there must be no such remark.
    QCOMPARE(note.isEmpty(), !r.op_result.msg.contains("UTF-8"));
    QVERIFY2(r.op_result.msg.contains(note), qPrintable(r.op_result.msg));
    QCOMPARE(r.df->dtypes(), (QStringList{"object", "int64", x_dtype}));
    const int64_t late_rows = late_t.isEmpty() ? 0 : 1;
    // The late lines count as a row only where a late text is given: lines of blanks add none. An
    // inserted start line adds one more, so the UTF-8 row set makes 30002 rows.
    QCOMPARE(r.df->row_count(), 30000 + (start.isEmpty() ? 0 : 1) + late_rows);
    // 25,000 rows stand before the late one, so it is row 25000 counted from 0, or 25001 when a
    // line was put in near the start.
    if (late_rows)
        QCOMPARE(r.df->cell_text(25000 + (start.isEmpty() ? 0 : 1), 0), late_t);
    if (same_start == "-")
        return;
    // Value for value the frame of the same text without what the pass cleans.
    const QString same = write_file(_dir, "late_same_" + tag + ".csv", make(same_start, same_late));
    const ReadResult want = FileReader::read(same);
    QVERIFY2(want.op_result.success, qPrintable(want.op_result.msg));
    QCOMPARE(r.df->row_count(), want.df->row_count());
    QCOMPARE(r.df->dtypes(), want.df->dtypes());
    const FrameWindow a = r.df->window(0, r.df->row_count());
    const FrameWindow b = want.df->window(0, want.df->row_count());
    for (int64_t i = 0; i < a.rows; ++i)
        for (int c = 0; c < r.df->column_count(); ++c)
            QVERIFY2(a.at(i, c) == b.at(i, c), qPrintable(QString("row %1 column %2").arg(i).arg(c)));
}

void TestCoreIo::file_read_stats()
{
    QByteArray big = "n,text\n";
    for (int i = 0; i < 2500; ++i)
        big += QByteArray::number(i) + ",row " + QByteArray::number(i) + "\n";
    const QString path = write_file(_dir, "stats.csv", big);
    // A small file of 2500 rows gets its count exactly, while the preview is cut at its own limit.
    // The cell in row 999 shows that the preview reaches at least that far and is in step with the
    // file.
    const FileReadStats stats = LocalFile().get_file_read_stats(path);
    QCOMPARE(stats.preview_df->row_count(), LocalFile::PREVIEW_ROWS);
    QCOMPARE(stats.file_size, int64_t(big.size()));
    QCOMPARE(stats.estimated_rows, int64_t(2500));
    QCOMPARE(stats.preview_df->cell_text(999, 1), QString("row 999"));

    // A file past 64 MiB gets its rows estimated from the records of its start.
    QByteArray huge = "n,text\n";
    // Each row takes 8 digits, a comma, 10 letters and a line feed, 20 bytes. 3500000 of them make
    // 70,000,000 bytes, just above 64 MiB, which is 67,108,864.
    const int huge_rows = 3500000;
    huge.reserve(huge_rows * 20 + 16);
    for (int i = 0; i < huge_rows; ++i)
        huge += QByteArray::number(i).rightJustified(8, '0') + ",abcdefghij\n";
    const QString huge_path = write_file(_dir, "huge.csv", huge);
    // Gives the 70 MB back before the file is read, as the text is not needed again.
    huge.clear();
    const FileReadStats estimated = LocalFile().get_file_read_stats(huge_path);
    QCOMPARE(estimated.preview_df->row_count(), LocalFile::PREVIEW_ROWS);
    // One percent off, 35000 rows, is allowed here: the count is worked out from a part of the
    // file and cannot be exact.
    QVERIFY2(qAbs(estimated.estimated_rows - huge_rows) <= huge_rows / 100,
             qPrintable(QString::number(estimated.estimated_rows)));
    QFile::remove(huge_path);

    QVERIFY_EXCEPTION_THROWN(LocalFile().get_file_read_stats(_dir.filePath("absent.csv")), UserError);
    const QString folder = _dir.filePath("made/deep");
    LocalFile().create_folder(folder);
    QVERIFY(QFileInfo(folder).isDir());
    // The path names the CSV file written above, so a folder of that name cannot be made and the
    // user must be told.
    QVERIFY_EXCEPTION_THROWN(LocalFile().create_folder(path), UserError);
}

void TestCoreIo::file_read_stats_reads_the_start_data()
{
    QTest::addColumn<QByteArray>("bom");
    QTest::addColumn<QByteArray>("eol");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("pad");         // bytes added to each text
    QTest::addColumn<QByteArray>("early"); // lines after the 5th row
    QTest::addColumn<int>("early_rows");
    QTest::addColumn<QByteArray>("tail");  // the last line, which a whole read refuses
    const QByteArray none, lf("\n"), crlf("\r\n");
    const QByteArray open_quote("1,\"never closed,2.5\n"), too_many("1,a,2.5,x,y\n");
    // The tails are lines that no whole read accepts: a quote that is never closed, or 5 fields
    // under a header of 3. They show whether a preview went on to the end of the file, as it would
    // then fail.
    QTest::newRow("a quote left open at the end") << none << lf << 80000 << 0 << none << 0 << open_quote;
    QTest::newRow("BOM, CRLF, a quoted line break; too many fields at the end")
        << QByteArray("\xEF\xBB\xBF") << crlf << 80000 << 0
        << QByteArray("7,\"two\r\nlines, \"\"quoted\"\"\",1.5\r\n") << 1 << too_many;
    // Four lines are put in here but only two are rows, as the other two are blank. The valid pair
    // of bytes on the last of them keeps the text UTF-8, so the lone 0xE9 is replaced; in the next
    // row set it stands alone and the text is read as Latin-1.
    QTest::newRow("blank lines and bytes not UTF-8 among UTF-8 at the start")
        << none << lf << 80000 << 0 << QByteArray("  \t\n8,caf\xE9,1.5\n\n9,caf\xC3\xA9,2.5\n") << 2 << open_quote;
    QTest::newRow("Latin-1 at the start") << none << lf << 80000 << 0 << QByteArray("8,caf\xE9,1.5\n") << 1
                                          << open_quote;
    // With 2000 bytes added to each text, the rows of a preview need some 2 MB. The part read
    // first has to be extended until it holds enough rows.
    QTest::newRow("rows longer than a first look holds") << none << lf << 3000 << 2000 << none << 0 << too_many;
}

// The preview of a text file that goes on past its first rows reads its start
// alone: what lies further (here a last line that a whole read refuses)
// changes nothing; its rows and their types are those of an exact read of the
// start, and the total is estimated from the start's bytes per row.
void TestCoreIo::file_read_stats_reads_the_start()
{
    QFETCH(QByteArray, bom);
    QFETCH(QByteArray, eol);
    QFETCH(int, rows);
    QFETCH(int, pad);
    QFETCH(QByteArray, early);
    QFETCH(int, early_rows);
    QFETCH(QByteArray, tail);
    QByteArray start = bom + "n,text,x" + eol;
    start.reserve(rows * (24 + pad));
    for (int i = 0; i < rows; ++i) {
        start += QByteArray::number(i).rightJustified(6, '0') + ",row " + QByteArray::number(i) + QByteArray(pad, 'x')
                 + ',' + QByteArray::number(double(i % 100) / 4) + eol;
        // The extra lines go in behind the rows numbered 0 to 5, so they lie well within the rows
        // of the preview and affect its values.
        if (i == 5)
            start += early;
    }
    const QString start_path = write_file(_dir, "start.csv", start);
    const QString path = write_file(_dir, "start_and_tail.csv", start + tail);
    ReadSpec exact;
    exact.method = SamplingMethod::TOP;
    exact.sample_size = LocalFile::PREVIEW_ROWS;
    // Checks the fixture before the preview is tried: even a read of the first rows alone goes
    // over the whole file and refuses it. Were this read to succeed, the preview's success would
    // prove nothing.
    QVERIFY(FileReader::read(path, exact).op_result.error);
    // The same start without the tail, read exactly, gives the rows and types that the preview
    // must match.
    const ReadResult expected = FileReader::read(start_path, exact);
    QVERIFY2(expected.op_result.success, qPrintable(expected.op_result.msg));

    FileReadStats stats;
    try {
        // The exception is caught so that its text appears in the test's output.
        stats = LocalFile().get_file_read_stats(path);
    } catch (const UserError& e) {
        QFAIL(e.what());
    }
    QCOMPARE(stats.file_size, int64_t(start.size() + tail.size()));
    QCOMPARE(stats.preview_df->row_count(), LocalFile::PREVIEW_ROWS);
    QCOMPARE(stats.preview_df->columns(), (QStringList{"n", "text", "x"}));
    QCOMPARE(stats.preview_df->dtypes(), expected.df->dtypes());
    QVERIFY(stats.preview_df->window(0, LocalFile::PREVIEW_ROWS).cells
            == expected.df->window(0, LocalFile::PREVIEW_ROWS).cells);
    // The refused last line is not counted, and the tolerance is one percent again: 800 rows for
    // the files of 80000, 30 for the one of 3000.
    const int64_t total = rows + early_rows;
    QVERIFY2(qAbs(stats.estimated_rows - total) <= total / 100, qPrintable(QString::number(stats.estimated_rows)));
    QFile::remove(start_path);
    QFile::remove(path);
}

void TestCoreIo::path_with_pattern_characters()
{
    // DuckDB would expand these as a pattern; the file must be read as named.
    write_file(_dir, "data1.csv", "wrong\n1\n");
    // The name holds '[', ']', '*' and '?', which mean something in a file pattern, and a quote,
    // which would end a text in SQL. The neighbour "data1.csv" has another column, so the names
    // read back tell which file was opened.
    const QString path = write_file(_dir, "data[1]*?'.csv", "right,x\n2,3\n");
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->columns(), (QStringList{"right", "x"}));
    const QString pq = _dir.filePath("it's [a].parquet");
    // The same is tried for Parquet in both directions, since the path goes into a statement when
    // writing as well as when reading.
    QVERIFY(FileWriter::write_parquet(r.df, pq).success);
    const ReadResult back = FileReader::read(pq);
    QVERIFY2(back.op_result.success, qPrintable(back.op_result.msg));
    QCOMPARE(back.df->columns(), (QStringList{"right", "x"}));
}

// Loaded files (Parquet files; CSV files past 64 MiB) live in the store's
// database file: dropping a loaded frame must give its space back, and
// never disturb a frame still in use.
void TestCoreIo::loaded_frames_reuse_store_space()
{
    // A Parquet file is used because of its small cost: to be kept in the database file, a CSV
    // would have to be larger than 64 MiB, and these 300000 rows would be far below that.
    const QString csv = _dir.filePath("store_space.parquet");
    QVERIFY(FileWriter::write(DataFrame::from_query("SELECT range AS id, range * 0.5 AS x, 'r' || (range % 7) AS s "
                                                    "FROM range(300000)"),
                              csv)
                .success);
    const QString store = CoreDef::TEMP_FOLDER() + QStringLiteral("/duckdb-%1/frames.duckdb")
                                                       .arg(QCoreApplication::applicationPid());
    // This frame stays in use until the end of the test. The loads and drops below happen beside
    // it, and its last ten rows are noted now to be compared afterwards.
    const ReadResult kept = FileReader::read(csv);
    QVERIFY2(kept.op_result.success, qPrintable(kept.op_result.msg));
    QVERIFY(QFileInfo::exists(store));
    const FrameWindow before = kept.df->window(299990, 300000);
    qint64 first_size = 0;
    for (int i = 0; i < 4; ++i) {
        // Each turn loads the file anew and drops the frame before the size is taken. Were the
        // space not used again, four turns would add four frames to the file; with reuse, the
        // later ones fit where the first one was.
        ReadResult r = FileReader::read(csv);
        QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
        QCOMPARE(r.df->row_count(), int64_t(300000));
        r.df.reset();
        if (i == 0)
            first_size = QFileInfo(store).size();
    }
    // The size after the first turn already includes the kept frame and one dropped frame. A
    // quarter more is allowed for what the database itself needs, which is less than the three
    // further copies would take.
    QVERIFY2(QFileInfo(store).size() <= first_size + first_size / 4,
             qPrintable(QStringLiteral("store grew from %1 to %2 bytes").arg(first_size).arg(QFileInfo(store).size())));
    QVERIFY(kept.df->window(299990, 300000).cells == before.cells);
    // A frame made from the loaded one lives in memory and reads the same rows.
    const DataFramePtr sorted = DataFrame::from_query(
        QStringLiteral("SELECT * FROM %1 ORDER BY %2 DESC").arg(kept.df->table_sql(), kept.df->column_sql(0)));
    // Sorted by id from high to low, the first row has 299999 and the last has id 0, whose text is
    // "r" and 0 % 7, "r0". Reading both ends shows that the whole frame was still there to be
    // sorted.
    QCOMPARE(sorted->value(0, 0), CellValue(int64_t(299999)));
    QCOMPARE(sorted->value(-1, 2), CellValue(QStringLiteral("r0")));
}

// Gives the test a main function with a QCoreApplication and no window system, so it also runs on
// a machine without a display. The moc file is included below because the class with Q_OBJECT is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCoreIo)
#include "test_core_io.moc"
