// Generated CSV files over many dialects and column kinds (csv_differential.py),
// each read by the engine and by pandas.read_csv: the names, dtypes, every
// cell and the row order agree, or both refuse the file; every tenth small
// file has a header of one name fewer than its rows' fields, one of them
// empty (pandas' implicit index, a column as reset_index() makes it); one file
// in five has a column of whole numbers up to 2^64 - 1 (uint64). LVX_CSV_SEED,
// LVX_CSV_FILES (small files), LVX_CSV_LARGE (sizes in bytes, comma
// separated) and LVX_CSV_PATH_BYTES (the size of the file made for each
// read path; 0: none) choose other files than CI's. On every seed, groups
// of many rows reach a group-by in several orders: their sums, means and
// medians are pandas' to the last digit.
#include "PandasOracle.h"

#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumivorexcore;

namespace {

constexpr int DEFAULT_SEED = 20261219;
constexpr int DEFAULT_FILES = 160;
// A few large files: just past 8 MiB and 24 MiB, sizes where the reader's buffers
// and blocks end.
const char* const LARGE_SIZES = "8388609,25165825";
// And one file of this size for each way the reader reads a large file: the
// rows of more than one read buffer (8 MiB), whose pieces must join in file
// order.
constexpr int PATH_BYTES = 12 * 1024 * 1024 + 1;
// Cases of their own seeds ("seed:bytes:read path"), in every run: a file of
// empty lines split on "|" whose cleaned copy DuckDB's parallel reader
// refuses to read whole.
const char* const FIXED_CASES = "157197671:69000000:cleaned";

// Ends a difference of row order alone.
const char* const ORDER_ONLY = " (the same rows in another order)";

struct Case {
    QString path, expect, sep, encoding, dialect;
    qint64 seed = 0, bytes = 0;
};

// Runs the generator script with `args`; the error it printed, or "".
QString run_script(const QStringList& args, int timeout_ms = 300000)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LVX_PANDAS_DUMP"), QString::fromLatin1(oracle::DUMP));
    env.insert(QStringLiteral("PYTHONWARNINGS"), QStringLiteral("ignore"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral(LVX_CSV_DIFFERENTIAL_PY)} + args);
    if (!p.waitForFinished(timeout_ms))
        return QStringLiteral("the generator timed out");
    if (p.exitCode() != 0)
        return QString::fromUtf8(p.readAllStandardError());
    return {};
}

QStringList strings(const QJsonArray& a)
{
    QStringList out;
    for (const QJsonValue& v : a)
        out << (v.isString() ? v.toString() : QString::number(v.toDouble()));
    return out;
}

// How the engine's read of `path` (fields split on `sep`) differs from what
// pandas read (the expect file); "" when it does not.
QString difference(const QString& path, const QString& sep, const QString& encoding, const QString& expect_path)
{
    QFile expect(expect_path);
    if (!expect.open(QIODevice::ReadOnly))
        return QStringLiteral("no pandas answer in %1").arg(expect_path);
    const QJsonObject head = QJsonDocument::fromJson(expect.readLine()).object();
    ReadSpec spec;
    spec.csv.delimiter = sep;
    const ReadResult r = FileReader::read(path, spec);
    if (head.contains(QLatin1String("error")))
        return r.op_result.success ? QStringLiteral("pandas refused the file (%1), the engine read it")
                                         .arg(head[QLatin1String("error")].toString())
                                   : QString();
    if (!r.op_result.success)
        return QStringLiteral("the engine refused the file: %1").arg(r.op_result.msg);
    // The encoding the load message names is the one pandas was told.
    static const QRegularExpression read_as(QStringLiteral("it was read as ([A-Za-z0-9-]+)"));
    const QRegularExpressionMatch named = read_as.match(r.op_result.msg);
    const QString theirs = encoding == QLatin1String("latin-1")  ? QStringLiteral("Latin-1")
                           : encoding == QLatin1String("cp1252") ? QStringLiteral("Windows-1252")
                                                                 : QString();
    if (named.hasMatch() && named.captured(1) != theirs)
        return QStringLiteral("the engine read the file as %1, pandas as %2").arg(named.captured(1), encoding);
    const QStringList columns = strings(head[QLatin1String("columns")].toArray());
    if (r.df->columns() != columns)
        return QStringLiteral("columns: ours [%1], pandas [%2]")
            .arg(r.df->columns().join(QStringLiteral(", ")), columns.join(QStringLiteral(", ")));
    const int64_t rows = int64_t(head[QLatin1String("shape")].toArray()[0].toDouble());
    if (r.df->row_count() != rows)
        return QStringLiteral("rows: ours %1, pandas %2").arg(r.df->row_count()).arg(rows);
    std::vector<bool> int_vs_float;
    std::vector<bool> missing;
    for (const QJsonValue& m : head[QLatin1String("missing")].toArray())
        missing.push_back(m.toBool());
    const QString types = oracle::dtype_difference(r.df->dtypes(), strings(head[QLatin1String("dtypes")].toArray()),
                                                   false, &int_vs_float, &missing);
    if (!types.isEmpty())
        return types;
    // One window: a frame's rows in two windows may come from reads of two
    // orders.
    const int64_t BATCH = std::max<int64_t>(rows, 1);
    QString first;
    // Past a difference, the rows of both sides, to tell rows in another
    // order from other faults.
    QStringList ours_rows, their_rows;
    const auto row_key = [&](const QStringList& cells) {
        QStringList key;
        for (int c = 0; c < cells.size(); ++c)
            key << (int_vs_float[std::size_t(c)] && !cells[c].isEmpty()
                        ? QString::number(cells[c].toDouble(), 'g', 17)
                        : cells[c]);
        return key.join(QChar(0x1F));
    };
    for (int64_t start = 0; start < rows; start += BATCH) {
        const FrameWindow w = r.df->window(start, std::min(BATCH, rows - start), {}, false);
        for (int64_t i = 0; i < w.rows; ++i) {
            const QJsonArray theirs = QJsonDocument::fromJson(expect.readLine()).array();
            QStringList o_cells, t_cells;
            for (int c = 0; c < int(w.columns.size()); ++c) {
                o_cells << cell_text(w.at(i, c), w.column_dtypes[c]);
                t_cells << theirs.at(c).toString();
                if (first.isEmpty() && !oracle::same_cell(o_cells[c], t_cells[c], int_vs_float[std::size_t(c)], 0))
                    first = QStringLiteral("row %1, column %2: ours '%3', pandas '%4'")
                                .arg(start + i)
                                .arg(c)
                                .arg(o_cells[c], t_cells[c]);
            }
            ours_rows << row_key(o_cells);
            their_rows << row_key(t_cells);
        }
        if (first.isEmpty()) {
            ours_rows.clear();
            their_rows.clear();
        }
    }
    if (first.isEmpty())
        return {};
    // Rows before the first difference were left out of both.
    std::sort(ours_rows.begin(), ours_rows.end());
    std::sort(their_rows.begin(), their_rows.end());
    return first + (ours_rows == their_rows ? QString::fromLatin1(ORDER_ONLY) : QString());
}

// The file's lines, each with its line end ("\n", "\r\n" or "\r").
QList<QByteArray> lines_of(const QByteArray& bytes)
{
    QList<QByteArray> lines;
    int start = 0;
    for (int i = 0; i < bytes.size(); ++i) {
        const bool cr = bytes[i] == '\r' && !(i + 1 < bytes.size() && bytes[i + 1] == '\n');
        if (bytes[i] == '\n' || cr) {
            lines << bytes.mid(start, i + 1 - start);
            start = i + 1;
        }
    }
    if (start < bytes.size())
        lines << bytes.mid(start);
    return lines;
}

// A smaller file that still reads otherwise than in pandas: the first lines
// up to the header kept, lines after it left out while the difference
// stays (for 20 s at most). Returns its path.
QString shrink(const Case& c)
{
    QFile f(c.path);
    if (!f.open(QIODevice::ReadOnly))
        return c.path;
    QList<QByteArray> lines = lines_of(f.readAll());
    int keep = 0; // the header and the blank lines before it
    while (keep < lines.size() && lines[keep].trimmed().isEmpty())
        ++keep;
    ++keep;
    const QString small = c.path + QStringLiteral(".smallest.csv"), small_expect = small + QStringLiteral(".expect.jsonl");
    const auto fails = [&](const QList<QByteArray>& candidate) {
        QFile out(small);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        for (const QByteArray& l : candidate)
            out.write(l);
        out.close();
        return run_script({QStringLiteral("expect"), small, c.sep, c.encoding, small_expect}).isEmpty()
               && !difference(small, c.sep, c.encoding, small_expect).isEmpty();
    };
    QList<QByteArray> best = lines;
    int parts = 2;
    QElapsedTimer t;
    t.start();
    const auto more = [&] { return t.elapsed() < 20000; };
    while (more() && best.size() - keep >= 1 && parts <= best.size() - keep) {
        const int body = best.size() - keep, chunk = (body + parts - 1) / parts;
        bool cut = false;
        for (int k = 0; k < parts && more(); ++k) {
            QList<QByteArray> candidate = best.mid(0, keep + k * chunk);
            candidate += best.mid(keep + (k + 1) * chunk);
            if (candidate.size() < best.size() && fails(candidate)) {
                best = candidate;
                parts = std::max(parts - 1, 2);
                cut = true;
                break;
            }
        }
        if (!cut)
            parts *= 2;
    }
    fails(best); // the file left at `small` is the smallest failing one
    return small;
}

StepPtr sort_step(const QString& column, bool ascending)
{
    return std::make_shared<Step>(StepType::SORT, StepParams{{StepParam::COLUMN_LIST, QStringList{column}},
                                                             {StepParam::ASCENDING_LIST, std::vector<bool>{ascending}}});
}

StepPtr filter_step(const QString& expression)
{
    return std::make_shared<Step>(StepType::RUN_FILTER, StepParams{{StepParam::FILTER_EXPRESSION, expression}});
}

// The steps before the group-by of each of the generator's GROUP_ORDERS.
QList<QPair<QString, StepList>> group_orders()
{
    return {{"as read", {}},
            {"sorted by x", {sort_step("x", true)}},
            {"filtered on u", {filter_step("col[u] > 0.25")}},
            {"sorted by u descending, then filtered on x", {sort_step("u", false), filter_step("col[x] < 1000000")}}};
}

int env_int(const char* name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok ? v : fallback;
}

} // namespace

class TestCoreCsvDifferential : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void generated_files_read_as_pandas_reads_them_data();
    void generated_files_read_as_pandas_reads_them();
    void group_sums_as_pandas_in_every_order_data();
    void group_sums_as_pandas_in_every_order();
    void cleanupTestCase();

private:
    QTemporaryDir _dir;
    int _seed = DEFAULT_SEED;
    QList<Case> _cases;
    bool _failed = false;
};

void TestCoreCsvDifferential::initTestCase()
{
    QVERIFY(_dir.isValid());
    if (!oracle::available())
        QSKIP("pandas is not installed");
    _seed = env_int("LVX_CSV_SEED", DEFAULT_SEED);
    const int files = env_int("LVX_CSV_FILES", DEFAULT_FILES);
    QElapsedTimer t;
    t.start();
    const QString large = qEnvironmentVariableIsSet("LVX_CSV_LARGE") ? qEnvironmentVariable("LVX_CSV_LARGE")
                                                                     : QString::fromLatin1(LARGE_SIZES);
    const int path_bytes = env_int("LVX_CSV_PATH_BYTES", PATH_BYTES);
    const QString err = run_script({QStringLiteral("generate"), _dir.path(), QString::number(_seed),
                                    QString::number(files), large, QString::number(path_bytes),
                                    QString::fromLatin1(FIXED_CASES)});
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QFile manifest(_dir.filePath(QStringLiteral("manifest.jsonl")));
    QVERIFY(manifest.open(QIODevice::ReadOnly));
    while (!manifest.atEnd()) {
        const QJsonObject o = QJsonDocument::fromJson(manifest.readLine()).object();
        if (o.isEmpty())
            continue;
        Case c;
        c.path = o["path"].toString();
        c.expect = o["expect"].toString();
        c.sep = o["sep"].toString();
        c.encoding = o["encoding"].toString();
        c.seed = qint64(o["seed"].toDouble());
        c.bytes = qint64(o["bytes"].toDouble());
        QStringList traits;
        for (const char* flag : {"quirks", "quoted_breaks", "nul", "empty_lines", "bom", "c1", "implicit_index", "uint64"})
            if (o[flag].toBool())
                traits << flag;
        if (o.contains("header_quirk"))
            traits << "header " + o["header_quirk"].toString();
        if (o.contains("read_path"))
            traits << "read path " + o["read_path"].toString();
        c.dialect = QStringLiteral("sep %1, %2, %3, quoting %4%5")
                        .arg(c.sep == "\t" ? QStringLiteral("tab") : c.sep, o["line_end"].toString(), c.encoding,
                             o["quoting"].toString(), traits.isEmpty() ? QString() : ", " + traits.join(", "));
        _cases << c;
    }
    qInfo("seed %d: %d files, %.1f MB, generated and read by pandas in %.1f s", _seed, int(_cases.size()),
          [&] {
              double mb = 0;
              for (const Case& c : _cases)
                  mb += double(c.bytes) / 1e6;
              return mb;
          }(),
          double(t.elapsed()) / 1000);
}

void TestCoreCsvDifferential::generated_files_read_as_pandas_reads_them_data()
{
    QTest::addColumn<int>("index");
    for (int i = 0; i < _cases.size(); ++i)
        QTest::newRow(qPrintable(QStringLiteral("file seed %1, %2 bytes").arg(_cases[i].seed).arg(_cases[i].bytes)))
            << i;
}

void TestCoreCsvDifferential::generated_files_read_as_pandas_reads_them()
{
    QFETCH(int, index);
    const Case& c = _cases[index];
    const QString d = difference(c.path, c.sep, c.encoding, c.expect);
    if (d.isEmpty())
        return;
    _failed = true;
    // Rows in another order show in large files alone: left whole.
    const QString small = d.endsWith(QLatin1String(ORDER_ONLY)) ? c.path : shrink(c);
    QString shown;
    QFile f(small);
    if (f.open(QIODevice::ReadOnly) && f.size() <= 2000)
        shown = QStringLiteral("\n") + QString::fromLatin1(f.readAll().toPercentEncoding(" ,;|\"\t=-_.:<>/#()'"));
    QFAIL(qPrintable(QStringLiteral("run seed %1 (LVX_CSV_SEED, with LVX_CSV_FILES and LVX_CSV_LARGE as here), file "
                                    "seed %2 (%3): %4\n  file: %5\n  smallest failing file (%6 bytes): %7 -> %8%9")
                         .arg(_seed)
                         .arg(c.seed)
                         .arg(c.dialect, d, c.path)
                         .arg(QFileInfo(small).size())
                         .arg(small, difference(small, c.sep, c.encoding, small + QStringLiteral(".expect.jsonl")), shown)));
}

void TestCoreCsvDifferential::group_sums_as_pandas_in_every_order_data()
{
    // The same rows read from CSV and from JSON records.
    QTest::addColumn<QString>("order");
    QTest::addColumn<QString>("file");
    for (const QString file : {QStringLiteral("groups.csv"), QStringLiteral("groups.json")})
        for (const auto& o : group_orders())
            QTest::newRow(qPrintable(file + ", " + o.first)) << o.first << file;
}

void TestCoreCsvDifferential::group_sums_as_pandas_in_every_order()
{
    QFETCH(QString, order);
    QFETCH(QString, file);
    const QString expect = _dir.filePath(QStringLiteral("groups.expect.json"));
    if (!QFile::exists(expect)) {
        const QString err = run_script({QStringLiteral("groups"), _dir.path(), QString::number(_seed)});
        QVERIFY2(err.isEmpty(), qPrintable(err));
    }
    QFile f(expect);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonObject answers = QJsonDocument::fromJson(f.readAll()).object();
    const ReadResult r = FileReader::read(_dir.filePath(file));
    QVERIFY2(r.op_result.success, qPrintable(r.op_result.msg));
    StepList steps;
    for (const auto& o : group_orders())
        if (o.first == order)
            steps = o.second;
    steps.push_back(std::make_shared<Step>(
        StepType::GROUP_BY,
        StepParams{{StepParam::COLUMN_LIST, QStringList{"g"}},
                   {StepParam::GROUP_BY_AGG_DICT, TextListDict{{"x", {"sum", "mean", "median"}}, {"n", {"mean"}}}}}));
    WorksheetManager wsm;
    QVERIFY(wsm.load(std::make_shared<InMemoryConnConf>(r.df)).success);
    for (const OPResult& done : wsm.run_step_list(steps))
        QVERIFY2(done.success, qPrintable(done.msg));
    const QString key = file.endsWith(QLatin1String(".json")) ? QStringLiteral("json_orders") : QStringLiteral("orders");
    const QString d = oracle::difference(wsm.ws()->df(), answers[key].toObject()[order].toObject());
    QVERIFY2(d.isEmpty(), qPrintable(QStringLiteral("run seed %1 (%2 rows in %3 groups): %4")
                                          .arg(_seed)
                                          .arg(answers["rows"].toInt())
                                          .arg(answers["groups"].toInt())
                                          .arg(d)));
}

void TestCoreCsvDifferential::cleanupTestCase()
{
    // The files stay for a look at what failed.
    if (_failed) {
        _dir.setAutoRemove(false);
        qInfo("generated files kept in %s", qPrintable(_dir.path()));
    }
}

QTEST_GUILESS_MAIN(TestCoreCsvDifferential)
#include "test_core_csv_differential.moc"
