// Whole-file CSV loads: rows in file order at every size and on every path,
// files changed while they are read, and the field counts faults name.
#include "PandasOracle.h"
#include "TestFiles.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/frame/QueryPlan.h"
#include "lumivorexcore/io/CsvPlan.h"
#include "lumivorexcore/io/CsvValue.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/ReadSupport.h"
#include "lumivorexcore/util/ProcessMemory.h"

#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <future>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

using namespace lumivorexcore;

namespace {

constexpr int64_t MiB = int64_t(1) << 20;

// Rows of a number, a text, a float and a date column, filled to exactly
// `size` bytes: the last row's text is padded to fit. A text holding "_"
// has the float column checked value by value as the file is read (DuckDB
// takes "1_5" as a number); without one DuckDB reads it as numbers.
struct OrderedRows {
    QByteArray bytes;
    int64_t rows = 0;
    int pad = 0;         // letters added to the last row's text
    bool latin1 = false; // texts hold "é" in Latin-1 rather than UTF-8
    bool underscore = false;

    QByteArray name_of(int64_t i) const
    {
        return (latin1 ? QByteArray("nam\xE9") : QByteArray("nam\xC3\xA9")) + (underscore ? "_" : "")
               + QByteArray::number(qlonglong(i % 997));
    }
    QByteArray row(int64_t i, int pad = 0) const
    {
        char date[16];
        std::snprintf(date, sizeof date, "2015-01-%02d", int(1 + i % 28));
        return QByteArray::number(qlonglong(i)) + ',' + name_of(i) + QByteArray(pad, 'x') + ','
               + QByteArray::number(qlonglong(i)) + ".25," + QByteArray(date) + '\n';
    }
    OrderedRows(int64_t size, bool latin1_text, bool with_underscore) : latin1(latin1_text), underscore(with_underscore)
    {
        bytes.reserve(int(size));
        bytes = "id,name,v,d\n";
        for (; bytes.size() + 2 * row(rows).size() < size; ++rows)
            bytes += row(rows);
        pad = int(size - bytes.size() - row(rows).size());
        bytes += row(rows++, pad);
    }
    // The cells of row `i` as the frame shows them.
    QStringList cells(int64_t i) const
    {
        const QByteArray name = name_of(i) + QByteArray(i == rows - 1 ? pad : 0, 'x');
        char date[16];
        std::snprintf(date, sizeof date, "2015-01-%02d", int(1 + i % 28));
        return {QString::number(i), latin1 ? QString::fromLatin1(name) : QString::fromUtf8(name),
                QString::number(double(i) + 0.25, 'g', 17), QString::fromLatin1(date)};
    }
};

// A read of `path` on a thread of its own, and the most files named csv-*
// the read copies' folder held at once while it ran.
std::pair<ReadResult, int> read_counting_copies(const QString& path)
{
    const QString folder = file_read::read_copy_folder();
    std::atomic<bool> done{false};
    int most = 0;
    auto read = std::async(std::launch::async, [&] {
        ReadResult r = FileReader::read(path);
        done = true;
        return r;
    });
    while (!done) {
        most = std::max(most, int(QDir(folder).entryList({QStringLiteral("csv-*")}, QDir::Files).size()));
        QThread::usleep(200);
    }
    return {read.get(), most};
}


// Reads `path` as the workbench does: `rows` rows, each value as pandas'
// `read_csv` call reads it.
void read_as_pandas(const QString& path, int64_t rows, const QString& read_csv = QStringLiteral("pd.read_csv(sys.argv[1])"))
{
    QVERIFY(!path.isEmpty());
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg + "\n" + r.op_result.details.value_or("")));
    QCOMPARE(r.df->row_count(), rows);
    if (!oracle::available())
        QSKIP("pandas is not installed");
    oracle::compare_read(r.df, oracle::frame(read_csv, {path}));
}

} // namespace

class TestCoreCsvLoad : public QObject {
    Q_OBJECT

private slots:
    void rows_in_file_order_data();
    void rows_in_file_order();
    void file_changed_while_read_data();
    void file_changed_while_read();
    void fields_per_row_as_pandas_counts_data();
    void fields_per_row_as_pandas_counts();
    void killed_load_leaves_nothing_at_next_start();
    void one_copy_for_rewritten_and_cleaned_text();
    void single_byte_files_of_whole_records_data();
    void single_byte_files_of_whole_records();
    void single_byte_copy_held_in_memory_data();
    void single_byte_copy_held_in_memory();
    void engine_threads_follow_the_cores_allowed();
    void loads_on_one_and_two_cores_data();
    void loads_on_one_and_two_cores();
    void threads_before_the_frame_store_share_few_arenas();
    void first_rows_of_negative_integers_handed_over();
    void order_keeping_plans_told_apart_data();
    void order_keeping_plans_told_apart();
    void values_left_to_the_engine_data();
    void values_left_to_the_engine();
    void missing_words_past_the_first_rows_data();
    void missing_words_past_the_first_rows();
    void long_records_typed_past_the_first_rows_data();
    void long_records_typed_past_the_first_rows();

private:
    QTemporaryDir _dir;
    QJsonObject _fields_oracle;
};

void TestCoreCsvLoad::rows_in_file_order_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("latin1");
    QTest::addColumn<bool>("underscore");
    // Sizes about the read buffers (8 MiB) and the size from which a load
    // is stored in the store's file (64 MiB).
    QTest::newRow("8 MiB - 1, UTF-8, _") << qint64(8 * MiB - 1) << false << true;
    QTest::newRow("8 MiB + 1, Latin-1, _") << qint64(8 * MiB + 1) << true << true;
    QTest::newRow("10.8 MB, UTF-8, _") << qint64(10800000) << false << true;
    QTest::newRow("10.8 MB, UTF-8") << qint64(10800000) << false << false;
    QTest::newRow("24 MiB + 1, UTF-8, _") << qint64(24 * MiB + 1) << false << true;
    QTest::newRow("32 MiB - 1, Latin-1") << qint64(32 * MiB - 1) << true << false;
    QTest::newRow("64 MiB, UTF-8, _") << qint64(64 * MiB) << false << true;
    QTest::newRow("64 MiB + 1, UTF-8, _") << qint64(64 * MiB + 1) << false << true;
}

// Every row where the file has it, whatever the size and encoding.
void TestCoreCsvLoad::rows_in_file_order()
{
    QFETCH(qint64, size);
    QFETCH(bool, latin1);
    QFETCH(bool, underscore);
    OrderedRows file(size, latin1, underscore);
    QCOMPARE(int64_t(file.bytes.size()), size);
    const QString path = write_file(_dir, QStringLiteral("ordered.csv"), file.bytes);
    QVERIFY(!path.isEmpty());
    file.bytes = QByteArray();
    const int64_t rows = file.rows;
    const ReadResult r = FileReader::read(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg + "\n" + r.op_result.details.value_or("")));
    QCOMPARE(r.df->row_count(), rows);
    QCOMPARE(r.df->dtypes(), (QStringList{"int64", "object", "float64", "object"}));
    // The ids, every row.
    constexpr int64_t STEP = 1 << 18;
    for (int64_t first = 0; first < rows; first += STEP) {
        const FrameWindow w = r.df->window(first, std::min(rows, first + STEP), {0});
        QCOMPARE(w.rows, std::min(rows, first + STEP) - first);
        for (int64_t i = 0; i < w.rows; ++i)
            if (const int64_t* id = std::get_if<int64_t>(&w.at(i, 0)); !id || *id != first + i)
                QFAIL(qPrintable(QString("row %1 holds id %2").arg(first + i).arg(w.text(i, 0))));
    }
    // Every cell of the rows about each buffer's end and the file's.
    QList<int64_t> starts{0, rows - 1000};
    for (int64_t b = 8 * MiB; b < size; b += 8 * MiB)
        starts << b / 40 - 2000;
    for (const int64_t s : starts) {
        const int64_t begin = std::max<int64_t>(0, s), end = std::min(rows, begin + 4000);
        const FrameWindow w = r.df->window(begin, end);
        for (int64_t i = 0; i < w.rows; ++i) {
            const int64_t row = begin + i;
            const QStringList cells = file.cells(row);
            for (int c = 0; c < 4; ++c)
                if (w.text(i, c) != cells[c])
                    QFAIL(qPrintable(QString("row %1 column %2: %3, not %4").arg(row).arg(c).arg(w.text(i, c), cells[c])));
        }
    }
    QFile::remove(path);
}

// What is done to a file while it is read.
enum class Change { None, CutToHalf, RowsAppended, SameSizeNewTime, SameSizeTimeKept, Replaced, RenamedAwayAndBack };
Q_DECLARE_METATYPE(Change)

void TestCoreCsvLoad::file_changed_while_read_data()
{
    QTest::addColumn<Change>("change");
    QTest::newRow("unchanged") << Change::None;
    QTest::newRow("cut to half") << Change::CutToHalf;
    QTest::newRow("rows appended") << Change::RowsAppended;
    QTest::newRow("a value rewritten, the size kept") << Change::SameSizeNewTime;
    QTest::newRow("a value rewritten, the size and time kept") << Change::SameSizeTimeKept;
    QTest::newRow("replaced by another file") << Change::Replaced;
    QTest::newRow("renamed away and back") << Change::RenamedAwayAndBack;
}

// A file changed between the passes of its read (here once its first rows
// have gone over, before the whole file is read) is reported as changed,
// never read as a mix of its versions.
void TestCoreCsvLoad::file_changed_while_read()
{
    QFETCH(Change, change);
    QByteArray text = "n,t,x\n";
    constexpr int ROWS = 30000;
    for (int i = 0; i < ROWS; ++i)
        text += QByteArray::number(i) + ",t" + QByteArray::number(i % 7) + ',' + QByteArray::number(i * 0.5) + '\n';
    const QString path = write_file(_dir, QStringLiteral("changing.csv"), text);
    QVERIFY(!path.isEmpty());
    ReadSpec spec;
    int calls = 0;
    // Whether the change was made as the case says (a file time set, a rename done).
    bool made = true;
    spec.on_first_rows = [&](const DataFramePtr&) {
        ++calls;
        QFile f(path);
        switch (change) {
        case Change::None: break;
        case Change::CutToHalf: f.resize(text.size() / 2); break;
        case Change::RowsAppended:
            if (f.open(QIODevice::Append))
                f.write("1,u,2.5\n2,v,3.5\n");
            break;
        case Change::SameSizeNewTime: {
            const QDateTime before = QFileInfo(path).fileTime(QFileDevice::FileModificationTime);
            made = f.open(QIODevice::ReadWrite) && f.seek(text.size() - 4) && f.write("9") == 1 && f.flush()
                   && f.setFileTime(before.addSecs(2), QFileDevice::FileModificationTime);
            f.close();
            made = made && QFileInfo(path).fileTime(QFileDevice::FileModificationTime) == before.addSecs(2)
                   && QFileInfo(path).size() == text.size();
            break;
        }
        case Change::SameSizeTimeKept: {
            // The modification time put back to the nanosecond.
            struct stat before {};
            struct stat after {};
            const QByteArray name = QFile::encodeName(path);
            made = ::stat(name.constData(), &before) == 0 && f.open(QIODevice::ReadWrite) && f.seek(text.size() - 4)
                   && f.write("9") == 1 && f.flush();
            f.close();
            const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
            made = made && ::utimensat(AT_FDCWD, name.constData(), times, 0) == 0
                   && ::stat(name.constData(), &after) == 0 && after.st_mtim.tv_sec == before.st_mtim.tv_sec
                   && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec && after.st_size == before.st_size;
            break;
        }
        case Change::RenamedAwayAndBack: {
            const QString away = path + QStringLiteral(".away");
            made = QFile::rename(path, away) && QFile::rename(away, path);
            break;
        }
        case Change::Replaced: {
            const QString other = write_file(_dir, QStringLiteral("other.csv"), "n,t,x\n1,a,0.5\n");
            QFile::remove(path);
            QFile::rename(other, path);
            break;
        }
        }
    };
    const ReadResult r = FileReader::read(path, spec);
    QCOMPARE(calls, 1);
    QVERIFY2(made, "the change was not made");
    if (change == Change::None) {
        QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
        QCOMPARE(r.df->row_count(), int64_t(ROWS));
        return;
    }
    QVERIFY2(!r.op_result.success, qPrintable(QString("read as a success: %1 rows").arg(r.df ? r.df->row_count() : -1)));
    QVERIFY(!r.df);
    QVERIFY2(r.op_result.msg.contains("changed while it was read; open it again"), qPrintable(r.op_result.msg));
}

void TestCoreCsvLoad::fields_per_row_as_pandas_counts_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error"); // what the message says; "": the read succeeds
    const QByteArray many = QByteArray("1,2\n").repeated(30000);
    const struct {
        const char* name;
        QByteArray bytes;
        const char* error;
        const char* sep = ","; // pandas is told it
    } cases[] = {
        // More fields on the first row than in the header: the first fields
        // of every row are pandas' index.
        {"a trailing delimiter on every row", "a,b\n1,2,\n3,4,\n", ""},
        {"two trailing delimiters on every row", "a,b\n1,2,,\n3,4,,\n", ""},
        {"a value past the header on every row", "a,b\n1,2,x\n3,4,y\n", ""},
        {"a trailing delimiter on the first row only", "a,b\n1,2,\n3,4\n", ""},
        {"blank lines before a first row of more fields", "a,b\n\n1,2,\n\n3,4\n", ""},
        {"a trailing delimiter on every row, CRLF", "a;b\r\n1;2;\r\n3;4;\r\n", "", ";"},
        {"a trailing delimiter on the header and every row", "a,b,\n1,2,\n3,4,\n", ""},
        {"a trailing delimiter on every row of many", "a,b\n" + QByteArray("1,2.5,\n").repeated(30000), ""},
        // Empty header names numbered by their place in the header, beside
        // the index.
        {"an empty first name beside the index", ",b,c\n1,2,3,4\n5,6,7,8\n", ""},
        {"empty names beside two index fields", "a,,c,\n1,2,3,4,5,6\n7,8,9,10,11,12\n", ""},
        {"an empty name beside a column named index", "index,,c\n1,2,3,4\n5,6,7,8\n", ""},
        // Any later row of more fields than that is refused.
        {"a trailing delimiter on a later row only", "a,b\n1,2\n3,4,\n5,6\n",
         "line 3 has 3 fields, but the header has 2 (fields split on commas)"},
        {"a quoted empty field past the header", "a,b\n1,2\n3,4,\"\"\n", "line 3 has 3 fields, but the header has 2 (fields split on commas)"},
        {"five fields under a header of two", "a,b\n1,2\n3,4,5,6,7\n",
         "line 3 has 5 fields, but the header has 2 (fields split on commas)"},
        {"empty fields past the header", "a,b\n1,2\n3,4,,,,\n",
         "line 3 has 6 fields, but the header has 2 (fields split on commas)"},
        {"quoted delimiters in a row of five fields", "a,b\n1,2\n\"x,y\",4,5,6,7\n",
         "line 3 has 5 fields, but the header has 2 (fields split on commas)"},
        {"a quoted line break and a blank line before it", "a,b,c\n1,\"x\ny\",3\n\n4,5\n6,7,8,9\n",
         "line 6 has 4 fields, but the header has 3 (fields split on commas)"},
        {"a row past the index's fields", "a,b\n1,2,\n3,4,5,\n",
         "line 3 has 4 fields, but the first row after the header has 3 (fields split on commas)"},
        {"a trailing delimiter after many rows", "a,b\n" + many + "3,4,\n",
         "line 30002 has 3 fields, but the header has 2 (fields split on commas)"},
        {"four fields after many rows", "a,b\n" + many + "3,4,5,6\n",
         "line 30002 has 4 fields, but the header has 2 (fields split on commas)"},
        // Tabs on some lines but none in the first is no delimiter: one
        // column, as pandas reads it.
        {"no delimiter at all", "files\nlist:\n\tsrc/f1.cpp\n\tsrc/f2.cpp\n\tdocs/a b.md\nend\n", ""},
        {"no delimiter, commas on later lines", "notes\nbuy milk, eggs\ncall Bo\n", ""},
        {"tabs past the header", "a\tb\n1\t2\n3\t4\t5\n", "line 3 has 3 fields, but the header has 2 (fields split on tabs)",
         "\t"},
        {"semicolons past the header", "a;b\n1;2\n3;4;5\n",
         "line 3 has 3 fields, but the header has 2 (fields split on semicolons)", ";"},
    };
    QList<QPair<QString, QString>> blocks;
    int i = 0;
    for (const auto& c : cases) {
        const QString path = write_file(_dir, QStringLiteral("fields%1.csv").arg(i++), c.bytes);
        QTest::newRow(c.name) << path << QString::fromLatin1(c.error);
        // pandas' index as leading columns.
        blocks << qMakePair(QString::fromLatin1(c.name),
                            QStringLiteral("df = pd.read_csv(r'%1', sep='%2')\n"
                                           "df = df if isinstance(df.index, pd.RangeIndex) else df.reset_index()")
                                .arg(path, QString::fromLatin1(c.sep) == "\t" ? "\\t" : c.sep));
    }
    if (oracle::available() && _fields_oracle.isEmpty())
        _fields_oracle = oracle::frames(blocks);
}

// Each row holds as many fields as pandas allows (those of the header, or of
// a first row holding more, whose first fields are the index), and the
// message for a row of more fields names its line and all its fields,
// quoted ones and empty ones at its end included, as pandas counts them.
void TestCoreCsvLoad::fields_per_row_as_pandas_counts()
{
    QFETCH(QString, path);
    QFETCH(QString, error);
    const ReadResult r = FileReader::read(path);
    const QJsonObject theirs = _fields_oracle[QTest::currentDataTag()].toObject();
    if (!error.isEmpty()) {
        QVERIFY2(r.op_result.error, "read as a success");
        QCOMPARE(r.op_result.msg, QStringLiteral("Could not read the file '%1': %2.").arg(path, error));
        if (_fields_oracle.isEmpty())
            QSKIP("pandas is not installed");
        const QRegularExpressionMatch m = QRegularExpression("saw (\\d+)").match(theirs["error"].toString());
        QVERIFY2(m.hasMatch(), qPrintable("pandas: " + theirs["error"].toString()));
        QVERIFY2(error.contains(QStringLiteral(" has %1 fields").arg(m.captured(1))),
                 qPrintable(theirs["error"].toString()));
        return;
    }
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    if (_fields_oracle.isEmpty())
        QSKIP("pandas is not installed");
    QVERIFY2(!theirs.contains("error"), qPrintable(theirs["error"].toString()));
    oracle::compare_read(r.df, theirs);
}

namespace {

// The files below `dir`, as paths relative to it.
QStringList files_below(const QString& dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    return out;
}

} // namespace

// A load killed while DuckDB reads the copy the reader made (a file whose
// quotes and blank lines are rewritten) leaves the copy behind, readable by
// the user alone; the next start removes it and all else the killed process
// left.
void TestCoreCsvLoad::killed_load_leaves_nothing_at_next_start()
{
    QTemporaryDir home;
    QByteArray text = "n,t,x\n1, \"quoted after a blank\",0.5\n \n";
    const QByteArray rows = QByteArray("12345,some text,2.5\n").repeated(100000);
    for (int i = 0; i < 25; ++i)
        text += rows;
    const QString path = write_file(_dir, QStringLiteral("killed.csv"), text);
    QVERIFY(!path.isEmpty());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LUMIVOREX_HOME"), home.path());
    QProcess load;
    load.setProcessEnvironment(env);
    load.start(QStringLiteral(LVX_CSV_READ_CHILD), {path});
    QVERIFY(load.waitForStarted());
    const QString pid = QString::number(load.processId());
    // Killed as soon as a copy of the file is there.
    QString copy;
    QElapsedTimer waited;
    waited.start();
    while (copy.isEmpty() && load.state() == QProcess::Running && waited.elapsed() < 120000) {
        for (const QString& f : files_below(home.path()))
            if (QFileInfo(f).fileName().startsWith(QLatin1String("csv-")))
                copy = home.path() + QLatin1Char('/') + f;
        if (copy.isEmpty())
            QThread::msleep(2);
    }
    QVERIFY2(!copy.isEmpty(), qPrintable("the load made no copy: " + load.readAllStandardOutput()));
    QCOMPARE(::kill(pid_t(load.processId()), SIGKILL), 0);
    QVERIFY(load.waitForFinished());
    QVERIFY2(QFileInfo::exists(copy), "the copy was removed by the killed process");
    QCOMPARE(QFileInfo(copy).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    QCOMPARE(QFileInfo(QFileInfo(copy).path()).permissions()
                 & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeGroup | QFileDevice::ExeOther),
             QFileDevice::Permissions());
    QProcess start;
    start.setProcessEnvironment(env);
    start.start(QStringLiteral(LVX_CSV_READ_CHILD), {QStringLiteral("start")});
    QVERIFY(start.waitForFinished(120000));
    QCOMPARE(start.exitCode(), 0);
    const QStringList left = files_below(home.path());
    QVERIFY2(!QFileInfo::exists(copy), qPrintable(left.join('\n')));
    for (const QString& f : left)
        QVERIFY2(!f.contains("-" + pid), qPrintable("left behind: " + f));
}

// What the child process prints given `args`, with a home folder of its
// own; its error output when it fails.
static QByteArray child_says(const QStringList& args)
{
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LUMIVOREX_HOME"), home.path());
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QStringLiteral(LVX_CSV_READ_CHILD), args);
    child.waitForFinished(120000);
    return child.exitCode() == 0 ? child.readAllStandardOutput().trimmed() : child.readAllStandardError();
}

// What the child prints given `args`, run on the first `cores` cores this
// process may use; empty when there are fewer.
static QByteArray child_on_cores(int cores, const QStringList& args)
{
    cpu_set_t before;
    CPU_ZERO(&before);
    if (::sched_getaffinity(0, sizeof(before), &before) != 0)
        return "getaffinity failed";
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < cores; ++c)
        if (CPU_ISSET(c, &before)) {
            CPU_SET(c, &some);
            ++kept;
        }
    if (CPU_COUNT(&some) < cores)
        return {};
    // The child inherits the mask of the thread that starts it.
    if (::sched_setaffinity(0, sizeof(some), &some) != 0)
        return "setaffinity failed";
    const QByteArray out = child_says(args);
    ::sched_setaffinity(0, sizeof(before), &before);
    return out;
}

// A process kept to fewer cores than the machine has (taskset, a
// container's cpuset) runs the engine, and so a load's reads, on a thread
// per core it may use.
void TestCoreCsvLoad::engine_threads_follow_the_cores_allowed()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    QVERIFY(::sched_getaffinity(0, sizeof(allowed), &allowed) == 0);
    const int cores = CPU_COUNT(&allowed);
    const QStringList threads{QStringLiteral("threads")};
    QCOMPARE(child_on_cores(1, threads), QByteArray("1"));
    if (cores >= 2)
        QCOMPARE(child_on_cores(2, threads), QByteArray("2"));
    QCOMPARE(child_on_cores(cores, threads), QByteArray::number(cores));
}

void TestCoreCsvLoad::loads_on_one_and_two_cores_data()
{
    QTest::addColumn<int>("cores");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int64_t>("rows");
    const QByteArray rows = OrderedRows(int64_t(10800000), false, true).bytes;
    const QByteArray latin1 = OrderedRows(8 * MiB + 1, true, false).bytes;
    QByteArray long_records = "id,text\n";
    for (int i = 0; i < 3000; ++i)
        long_records += QByteArray::number(i) + ",\"" + QByteArray("some words, ").repeated(200) + "\"\n";
    for (const int cores : {1, 2}) {
        const QByteArray on = QByteArray::number(cores) + (cores == 1 ? " core" : " cores");
        QTest::newRow(on + ", UTF-8 with _") << cores << rows << int64_t(rows.count('\n') - 1);
        QTest::newRow(on + ", Latin-1") << cores << latin1 << int64_t(latin1.count('\n') - 1);
        QTest::newRow(on + ", long records") << cores << long_records << int64_t(3000);
    }
}

// A process kept to one or two cores loads each kind of file whole, its rows
// in order.
void TestCoreCsvLoad::loads_on_one_and_two_cores()
{
    QFETCH(int, cores);
    QFETCH(QByteArray, file);
    QFETCH(int64_t, rows);
    const QString path = write_file(_dir, QStringLiteral("on_cores.csv"), file);
    QVERIFY(!path.isEmpty());
    const QByteArray said = child_on_cores(cores, {QStringLiteral("ids"), path});
    if (said.isEmpty())
        QSKIP("this process may use fewer cores");
    QCOMPARE(said, QByteArray::number(qlonglong(rows)) + " rows");
    QFile::remove(path);
}

// The allocator's settings come first in a program's main(): threads that
// allocate before the frame store opens (a pool's, the engine's) share at
// most MAX_MALLOC_ARENAS arenas; settings made later leave theirs behind.
void TestCoreCsvLoad::threads_before_the_frame_store_share_few_arenas()
{
    const QByteArray out = child_says({QStringLiteral("arenas")});
    QVERIFY2(out.toInt() >= 1 && out.toInt() <= MAX_MALLOC_ARENAS, out.constData());
}

// A file whose quotes DuckDB would read otherwise than pandas and whose
// lines of blanks it would not skip is read through one copy, never two at
// once, rewritten and cleaned; the copy is gone after the read.
void TestCoreCsvLoad::one_copy_for_rewritten_and_cleaned_text()
{
    QByteArray text = "n,t,x\n1, \"quoted after a blank\",0.5\n \t \n";
    const QByteArray rows = QByteArray("12345,some text,2.5\n").repeated(100000);
    for (int i = 0; i < 20; ++i)
        text += rows;
    text += "7,\"x\"y,1.5\n";
    const QString path = write_file(_dir, QStringLiteral("rewritten_and_cleaned.csv"), text);
    QVERIFY(!path.isEmpty());
    const QString folder = file_read::read_copy_folder();
    const auto [r, most] = read_counting_copies(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->row_count(), int64_t(2000002));
    QCOMPARE(r.df->cell_text(0, 1), QStringLiteral(" \"quoted after a blank\""));
    QCOMPARE(r.df->cell_text(2000001, 1), QStringLiteral("xy"));
    QCOMPARE(most, 1);
    QVERIFY(QDir(folder).entryList({QStringLiteral("csv-*")}, QDir::Files).isEmpty());
}

void TestCoreCsvLoad::single_byte_files_of_whole_records_data()
{
    QTest::addColumn<QByteArray>("record"); // each record: "#" stands for its number
    QTest::addColumn<QByteArray>("odd");    // a record after the first rows
    QTest::addColumn<int>("odd_at");        // the records before it
    QTest::newRow("a quoted line break in every record") << QByteArray("#,\"caf\xE9\n#\",x\n") << QByteArray() << 0;
    // The count of quotes is then odd past it: the files are cut inside
    // quoted fields, and the read takes the copy as one file.
    QTest::newRow("a quote inside a field not quoted")
        << QByteArray("#,\"caf\xE9\n#\",x\n") << QByteArray("7,5'11\",x\n") << 30000;
    QTest::newRow("a number column's text past the first rows")
        << QByteArray("#,caf\xE9 #,x\n") << QByteArray("seven,caf\xE9,x\n") << 30000;
    // Far past the file's start: found by the look the copy takes on its way.
    QTest::newRow("missing-value words far past the first rows")
        << QByteArray("#,caf\xE9 #,x\n") << QByteArray("7,NA,null\n") << 600000;
}

// A whole file of single-byte text is copied in files of whole records read
// as one: it reads as pandas reads the file, when the count of quotes cuts
// them in the wrong places and when the rows are read again as text too.
void TestCoreCsvLoad::single_byte_files_of_whole_records()
{
    QFETCH(QByteArray, record);
    QFETCH(QByteArray, odd);
    QFETCH(int, odd_at);
    QByteArray text = "n,name,flag\n";
    int64_t rows = 0;
    for (; text.size() < (12 << 20); ++rows) {
        text += QByteArray(record).replace('#', QByteArray::number(qlonglong(rows)));
        if (rows == odd_at && !odd.isEmpty()) {
            text += odd;
            ++rows;
        }
    }
    read_as_pandas(write_file(_dir, QStringLiteral("whole_records.csv"), text), rows,
                   QStringLiteral("pd.read_csv(sys.argv[1], encoding='latin-1')"));
}

void TestCoreCsvLoad::single_byte_copy_held_in_memory_data()
{
    QTest::addColumn<QByteArray>("odd");   // one byte from 0x80 to 0x9F in the middle of the file
    QTest::addColumn<QString>("encoding"); // the code pandas is told
    QTest::newRow("Windows-1252") << QByteArray("\x93") << QStringLiteral("cp1252");
    QTest::newRow("Latin-1 for an undefined byte") << QByteArray("\x81") << QStringLiteral("latin-1");
    QTest::newRow("Latin-1") << QByteArray("\xE8") << QStringLiteral("latin-1");
}

// A whole file of single-byte text, read in parts, is read from a copy in
// UTF-8 held in memory alone, as is the copy of its first rows: it reads as
// pandas reads the file, no copy appears among the read copies' files, and
// the memory files are closed soon after the read.
void TestCoreCsvLoad::single_byte_copy_held_in_memory()
{
    QFETCH(QByteArray, odd);
    QFETCH(QString, encoding);
    QByteArray text = "n,name,note\n";
    for (int i = 0; text.size() < (12 << 20); ++i)
        text += QByteArray::number(i) + ",caf\xE9 number " + QByteArray::number(i % 977) + ",\"a note, \xE0 la carte, "
                + QByteArray::number(i % 13) + "\"\n";
    text.insert(text.indexOf('\n', text.size() / 2) + 1, "7,x" + odd + "y,\"z\"\n");
    const QString path = write_file(_dir, QStringLiteral("single_byte_in_memory.csv"), text);
    QVERIFY(!path.isEmpty());
    const auto memory_files = [] {
        int n = 0;
        for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System))
            n += fd.symLinkTarget().contains(QLatin1String("memfd:csv-"));
        return n;
    };
    const auto [r, most_files] = read_counting_copies(path);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(most_files, 0);
    QTRY_COMPARE_WITH_TIMEOUT(memory_files(), 0, 20000);
    if (!oracle::available())
        QSKIP("pandas is not installed");
    oracle::compare_read(r.df, oracle::frame(QStringLiteral("pd.read_csv(sys.argv[1], encoding=sys.argv[2])"),
                                             {path, encoding}));
}

// A whole-file read hands its first rows over when they settle every
// column's type: integers below zero settle an int64 column as well as
// others do.
void TestCoreCsvLoad::first_rows_of_negative_integers_handed_over()
{
    QByteArray text = "n,x\n";
    constexpr int ROWS = 30000;
    for (int i = 0; i < ROWS; ++i)
        text += QByteArray::number(i % 3 == 0 ? -i : i) + ',' + QByteArray::number(i * 0.25) + '\n';
    const QString path = write_file(_dir, QStringLiteral("negative.csv"), text);
    QVERIFY(!path.isEmpty());
    ReadSpec spec;
    QStringList first_types;
    spec.on_first_rows = [&](const DataFramePtr& df) { first_types = df->dtypes(); };
    const ReadResult r = FileReader::read(path, spec);
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    QCOMPARE(r.df->row_count(), int64_t(ROWS));
    QCOMPARE(r.df->dtypes(), QStringList({"int64", "float64"}));
    QCOMPARE(first_types, r.df->dtypes());
    QCOMPARE(r.df->cell_text(ROWS - 3, 0), QStringLiteral("-29997"));
}

void TestCoreCsvLoad::order_keeping_plans_told_apart_data()
{
    QTest::addColumn<QString>("select"); // over the file as `f`
    QTest::addColumn<bool>("keeps");
    QTest::newRow("the file") << "SELECT * FROM f" << true;
    QTest::newRow("typed columns") << "SELECT CAST(n AS BIGINT), trim(t) FROM f" << true;
    QTest::newRow("a pattern of words") << "SELECT regexp_full_match(t, '[+-]?inf(inity)?|nan', 'i') FROM f"
                                        << true;
    QTest::newRow("a limit") << "SELECT * FROM f LIMIT 1000" << true;
    QTest::newRow("a limit no file reaches") << "SELECT * FROM f LIMIT 9223372036854775807" << true;
    // DuckDB plans an IN list of five or more constants as a join.
    QTest::newRow("a list of five words") << "SELECT lower(t) IN ('inf', '-inf', '+inf', 'infinity', 'nan') FROM f"
                                          << false;
    QTest::newRow("a sort") << "SELECT * FROM f ORDER BY t" << false;
    QTest::newRow("a grouping") << "SELECT t, count(*) FROM f GROUP BY t" << false;
}

// The check every read of a CSV file passes before it stores rows tells a
// plan that stores them in the order read from one that may not.
void TestCoreCsvLoad::order_keeping_plans_told_apart()
{
    QFETCH(QString, select);
    QFETCH(bool, keeps);
    const QString path = _dir.filePath(QStringLiteral("plans.csv"));
    if (!QFileInfo::exists(path))
        QVERIFY(!write_file(_dir, QStringLiteral("plans.csv"), "n,t\n" + QByteArray("1,x\n2,y\n").repeated(10)).isEmpty());
    const QString f = QStringLiteral("read_csv(%1, header=true, columns={'n': 'VARCHAR', 't': 'VARCHAR'})")
                          .arg(file_read::qlit(path));
    QCOMPARE(keeps_row_order(QString(select).replace(QLatin1String(" f"), QLatin1Char(' ') + f)), keeps);
}

void TestCoreCsvLoad::values_left_to_the_engine_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("kind"); // csv::TextKind
    const int text = int(csv::TextKind::Text), unsure = int(csv::TextKind::Unsure);
    QTest::newRow("a date") << QByteArray("2015-01-31") << text;
    QTest::newRow("a date, blanks around") << QByteArray(" 2015-01-31\t") << text;
    QTest::newRow("a range") << QByteArray("1-2") << text;
    QTest::newRow("a sum") << QByteArray("1+2") << text;
    QTest::newRow("a sign after a point") << QByteArray("1.-2") << text;
    QTest::newRow("a sign after an exponent") << QByteArray("12-3e4") << text;
    QTest::newRow("a trailing sign") << QByteArray("1e5-") << text;
    QTest::newRow("two signs") << QByteArray("+-1") << unsure;
    QTest::newRow("digits between line breaks") << QByteArray("\n12\n") << unsure;
    QTest::newRow("a number beyond a double") << QByteArray("1e999") << unsure;
    QTest::newRow("a negative exponent") << QByteArray("1e-5") << int(csv::TextKind::Number);
}

// The values of a text column counted without the engine are those its
// casts read no number from; the others are left to it.
void TestCoreCsvLoad::values_left_to_the_engine()
{
    QFETCH(QByteArray, value);
    QFETCH(int, kind);
    const csv::TextValue v = csv::classify_text(value.constData(), std::size_t(value.size()));
    QCOMPARE(int(v.kind), kind);
    if (v.kind != csv::TextKind::Text)
        return;
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const QString t = QStringLiteral("trim(%1, ' \t')").arg(file_read::qlit(QString::fromUtf8(value)));
    const OPResult r = con->execute(QStringLiteral("SELECT count(TRY_CAST(%1 AS DOUBLE)) + count(TRY_CAST(%1 AS BIGINT)) "
                                                   "+ count(TRY_CAST(%1 AS UBIGINT))")
                                        .arg(t),
                                    &q);
    QVERIFY2(!r.error, qPrintable(r.msg));
    QCOMPARE(std::get<int64_t>(q.value(0, 0)), int64_t(0));
}

void TestCoreCsvLoad::missing_words_past_the_first_rows_data()
{
    QTest::addColumn<int>("column"); // of i, f, t, d (dates)
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("last");      // the file's last field, with no line end after it
    QTest::addColumn<bool>("long_rows"); // the value past the first MiB, beyond the look at the file's start
    for (const bool long_rows : {false, true}) {
        const auto row = [&](const char* name) {
            return &QTest::newRow(qPrintable(QString::fromLatin1(name) + (long_rows ? ", past the first MiB" : "")));
        };
        *row("NA in an integer column") << 0 << QByteArray("NA") << false << long_rows;
        *row("nan in a number column") << 1 << QByteArray("nan") << false << long_rows;
        *row("-1.#IND in a number column") << 1 << QByteArray("-1.#IND") << false << long_rows;
        *row("NULL quoted in a text column") << 2 << QByteArray("\"NULL\"") << false << long_rows;
        *row("#N/A N/A in a text column") << 2 << QByteArray("#N/A N/A") << false << long_rows;
        *row("NA, the file's last field") << 2 << QByteArray("NA") << true << long_rows;
        *row("words within text") << 2 << QByteArray("NAB") << false << long_rows;
        *row("a word after a blank") << 2 << QByteArray(" NA") << false << long_rows;
        *row("NA in a date column") << 3 << QByteArray("NA") << false << long_rows;
        *row("an underscore in a number column") << 1 << QByteArray("1_000.5") << false << long_rows;
        *row("an underscore in a text column") << 2 << QByteArray("w_1") << false << long_rows;
    }
}

// The whole-file read compares values only with the missing-value words the
// file holds as fields, and reads numbers as numbers only in a file without
// "_": a value past the first rows, anywhere in a row, is still read as
// pandas reads it, also past the start the read begins on.
void TestCoreCsvLoad::missing_words_past_the_first_rows()
{
    QFETCH(int, column);
    QFETCH(QByteArray, value);
    QFETCH(bool, last);
    QFETCH(bool, long_rows);
    constexpr int ROWS = 30000;
    QByteArray bytes = long_rows ? "i,f,t,d,pad\n" : "i,f,t,d\n";
    for (int k = 0; k < ROWS; ++k) {
        char date[16];
        std::snprintf(date, sizeof date, "2015-%02d-%02d", 1 + k % 12, 1 + k % 28);
        QByteArrayList fields{QByteArray::number(k), QByteArray::number(k) + ".5", "w" + QByteArray::number(k % 50),
                              QByteArray(date)};
        if (long_rows)
            fields << QByteArray(40, char('a' + k % 26));
        if (k == (last ? ROWS - 1 : ROWS - 7))
            fields[last ? fields.size() - 1 : column] = value;
        bytes += fields.join(',');
        if (!(last && k == ROWS - 1))
            bytes += '\n';
    }
    QVERIFY(!long_rows || bytes.indexOf(value) > (1 << 20));
    read_as_pandas(write_file(_dir, QStringLiteral("words.csv"), bytes), ROWS);
}

void TestCoreCsvLoad::long_records_typed_past_the_first_rows_data()
{
    QTest::addColumn<int>("column"); // of i, f, b, d (dates), t
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("no other value") << -1 << QByteArray();
    QTest::newRow("a fraction in an integer column") << 0 << QByteArray("2.5");
    QTest::newRow("a word in an integer column") << 0 << QByteArray("x1");
    QTest::newRow("NA in an integer column") << 0 << QByteArray("NA");
    QTest::newRow("a word in a number column") << 1 << QByteArray("1.5x");
    QTest::newRow("a word in a boolean column") << 2 << QByteArray("maybe");
    QTest::newRow("an empty field in a boolean column") << 2 << QByteArray();
    QTest::newRow("a number in a date column") << 3 << QByteArray("12");
    QTest::newRow("NULL in a text column") << 4 << QByteArray("NULL");
}

// A file of long records (a text of 4 KB each) has its types settled on
// fewer first rows than one of short records: a value past those rows that
// breaks its column's type, or a missing-value word there, still gives the
// columns pandas gives, and every value as pandas reads it.
void TestCoreCsvLoad::long_records_typed_past_the_first_rows()
{
    QFETCH(int, column);
    QFETCH(QByteArray, value);
    constexpr int ROWS = 3000, AT = ROWS - 40;
    QByteArray bytes = "i,f,b,d,t,body\n";
    qsizetype at_byte = -1;
    for (int k = 0; k < ROWS; ++k) {
        char date[16];
        std::snprintf(date, sizeof date, "2015-%02d-%02d", 1 + k % 12, 1 + k % 28);
        QByteArrayList fields{QByteArray::number(k - 1000), QByteArray::number(k) + ".25", k % 3 ? "true" : "False",
                              QByteArray(date), "w" + QByteArray::number(k % 50),
                              '"' + QByteArray("a word, ").repeated(500) + QByteArray::number(k) + '"'};
        if (k == AT && column >= 0) {
            at_byte = bytes.size();
            fields[column] = value;
        }
        bytes += fields.join(',') + '\n';
    }
    QVERIFY(column < 0 || at_byte > file_read::CsvPlan::HEAD_BYTES);
    read_as_pandas(write_file(_dir, QStringLiteral("long_records.csv"), bytes), ROWS);
}

QTEST_GUILESS_MAIN(TestCoreCsvLoad)
#include "test_core_csv_load.moc"
