// Differential reads: JSON in each layout pandas' to_json writes (records,
// columns and split with row labels of their own, index, values, split with
// names given twice, table, a table of a column named index, and lines;
// compact and indented, values of mixed kinds and nested ones), records with
// rare keys, with many keys (floats of both zeros among them) and with a key
// given twice (in a record and in objects within them), one layout after a
// UTF-8 byte-order mark and in UTF-16 in every seed, 2,100 columns of
// text and mixed kinds in the layouts making them columns, parquet dates and
// times in UTC, and workbooks written by openpyxl (both date systems, with
// and without extension elements, dates of the 1904 system beside them in
// every seed, and with tabs holding no cells before the data, compared with
// pandas reading the sheet read here) and by LibreOffice,
// generated from seeds, each read by the engine and by pandas and compared
// (names, dtypes, every cell, row order).
// LVX_DIFF_SEED and LVX_DIFF_COUNT choose other seeds.
#include "PandasOracle.h"

#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/FileReader.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumivorexcore;

namespace {

// pandas' frame where it differs from ours by design: a boolean column with
// missing values stays bool here, where pandas makes it float64 (workbook
// booleans) or object.
QJsonObject as_read_here(const DataFramePtr& ours, QJsonObject theirs)
{
    const QStringList dtypes = ours->dtypes();
    QJsonArray td = theirs["dtypes"].toArray();
    if (td.size() != dtypes.size())
        return theirs;
    QJsonArray cells = theirs["cells"].toArray();
    for (int c = 0; c < dtypes.size(); ++c) {
        if (dtypes[c] != dtype::BOOL || (td[c] != "float64" && td[c] != "object"))
            continue;
        td[c] = dtype::BOOL;
        for (int r = 0; r < cells.size(); ++r) {
            QJsonArray row = cells[r].toArray();
            const QString t = row[c].toString();
            if (t == "1.0")
                row[c] = "True";
            else if (t == "0.0")
                row[c] = "False";
            cells[r] = row;
        }
    }
    theirs["dtypes"] = td;
    theirs["cells"] = cells;
    return theirs;
}

} // namespace

class TestCoreIoDiff : public QObject {
    Q_OBJECT
private slots:
    void json_and_workbooks_read_as_pandas_reads_them();
};

void TestCoreIoDiff::json_and_workbooks_read_as_pandas_reads_them()
{
    if (!oracle::available())
        QSKIP("pandas is not installed");
    if (QStandardPaths::findExecutable(QStringLiteral("soffice")).isEmpty())
        QSKIP("LibreOffice is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    bool ok = false;
    int seed = qEnvironmentVariableIntValue("LVX_DIFF_SEED", &ok);
    if (!ok)
        seed = 1;
    int count = qEnvironmentVariableIntValue("LVX_DIFF_COUNT", &ok);
    if (!ok)
        count = 24;
    QFile generator(QStringLiteral(LVX_IO_DIFFERENTIAL_PY));
    QVERIFY2(generator.open(QIODevice::ReadOnly), LVX_IO_DIFFERENTIAL_PY);
    const QJsonObject answer = oracle::run(QString::fromLatin1(oracle::DUMP) + QString::fromUtf8(generator.readAll()),
                                           {dir.path(), QString::number(seed), QString::number(count)});
    const QJsonArray cases = answer["cases"].toArray();
    QVERIFY2(!cases.isEmpty(), "the generator wrote no files");
    QStringList failures;
    QHash<QString, int> kinds;
    for (const QJsonValue& v : cases) {
        const QJsonObject c = v.toObject();
        const QString file = c["file"].toString(), kind = c["kind"].toString();
        const QString where = QStringLiteral("seed %1, %2, %3").arg(c["seed"].toInt()).arg(kind, file);
        const QJsonObject theirs = c["pandas"].toObject();
        ++kinds[kind];
        if (theirs.contains("error")) {
            failures << QStringLiteral("%1: pandas cannot read it: %2").arg(where, theirs["error"].toString());
            continue;
        }
        if (c.contains("sql")) {
            const OPResult made = FrameStore::instance().connection()->execute(c["sql"].toString());
            if (made.error) {
                failures << QStringLiteral("%1: the file could not be written: %2").arg(where, made.details.value_or(made.msg));
                continue;
            }
        }
        const ReadResult r = FileReader::read(file);
        if (!r.op_result.success) {
            failures << QStringLiteral("%1: %2").arg(where, r.op_result.msg);
            continue;
        }
        const QString d = oracle::read_difference(r.df, as_read_here(r.df, theirs));
        if (!d.isEmpty())
            failures << QStringLiteral("%1: %2").arg(where, d);
        for (const QJsonValue& name : c["names"].toArray())
            if (!r.op_result.msg.contains("'" + name.toString() + "'"))
                failures << QStringLiteral("%1: the message does not name the tab '%2': %3")
                                .arg(where, name.toString(), r.op_result.msg);
    }
    for (const char* k : {"json records", "json columns", "json split", "json split names twice", "json table",
                          "json values", "json index", "json lines",
                          "json lists", "json byte-order mark", "json utf-16", "json rare keys", "json many keys", "json key twice", "json wide columns",
                          "json wide records", "json table column named index", "parquet dates and times in UTC",
                          "xlsx 1904 dates, extension elements", "xlsx openpyxl",
                          "xlsx openpyxl 1904", "xlsx openpyxl extension elements",
                          "xlsx openpyxl 1904 extension elements", "xlsx empty first sheet", "xlsx LibreOffice"})
        QVERIFY2(kinds.value(k) > 0, k);
    for (const QString& f : failures)
        qWarning("%s", qPrintable(f));
    QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 of %2 files read otherwise than pandas reads them (listed "
                                                           "above)")
                                                .arg(failures.size())
                                                .arg(cases.size())));
}

QTEST_GUILESS_MAIN(TestCoreIoDiff)
#include "test_core_io_diff.moc"
