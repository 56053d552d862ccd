// Differential reads: JSON in each of pandas' layouts and workbooks written
// by openpyxl and by LibreOffice, generated from seeds, each read by the
// engine and by pandas and compared (names, dtypes, every cell, row order).
// LVX_DIFF_SEED and LVX_DIFF_COUNT choose other seeds.
#include "PandasOracle.h"

#include "lumivorexcore/io/FileReader.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace lumivorexcore;

namespace {

// Writes the files of seeds [argv[2], argv[2] + argv[3]) into argv[1] and
// prints, for each, pandas' frame.
const char* GENERATOR = R"PY(
import json, os, random, subprocess, sys, datetime
import numpy as np, pandas as pd, openpyxl
out_dir, base_seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
WORDS = ['alpha', 'Beta', 'x y', 'caf\u00e9', '\u65e5\u672c', 'say "hi"', 'back\\slash', 'a,b', 'line\nbreak', '', ' lead', 'trail ',
         '12', '1.5', 'True', '2021-01-02', 'NA', 'null', '-', '_x0041_']
def column(rng, kind, n, missing):
    vals = []
    for i in range(n):
        if missing and rng.random() < 0.25:
            vals.append(None)
        elif kind == 'int':
            vals.append(rng.choice([rng.randint(-1000, 1000), rng.randint(-2**40, 2**40), 0]))
        elif kind == 'float':
            vals.append(rng.choice([round(rng.uniform(-1e4, 1e4), rng.randint(0, 6)), rng.random(), -0.5, 1e-7, 2.0]))
        elif kind == 'bool':
            vals.append(rng.random() < 0.5)
        elif kind == 'numtext':
            vals.append(rng.choice(['12', ' 7', '-3', '+4', '1.5', '1e3', '007', '2.', '-0.25']))
        elif kind == 'datetext':
            vals.append('%04d-%02d-%02d' % (rng.randint(1900, 2100), rng.randint(1, 12), rng.randint(1, 28))
                        + rng.choice(['', ' 12:34:56', 'T01:02:03']))
        elif kind == 'date':
            vals.append(datetime.datetime(rng.randint(1990, 2030), rng.randint(1, 12), rng.randint(1, 28),
                                          rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)))
        else:
            vals.append(rng.choice(WORDS))
    return vals
def frame(rng, kinds, n):
    names, cols = [], {}
    for k in kinds:
        name = rng.choice(['id', 'Name', 'name', 'value', 'v', 'Total', 'total', 'col', 'z']) + str(len(names))
        if rng.random() < 0.2 and names:  # a name differing from an earlier one only in case
            other = rng.choice(names)
            swapped = other.swapcase()
            if swapped != other and swapped not in names:
                name = swapped
        names.append(name)
        cols[name] = column(rng, k, n, rng.random() < 0.4)
    return names, cols
def dump_of(read):
    try:
        return _dump(read())
    except Exception as e:
        return {'error': repr(e)}
cases = []
csvs = []
for s in range(base_seed, base_seed + count):
    rng = random.Random(s)
    n = rng.randint(1, 40)
    kinds = [rng.choice(['int', 'float', 'bool', 'text', 'numtext', 'datetext']) for _ in range(rng.randint(1, 6))]
    names, cols = frame(rng, kinds, n)
    # JSON: a frame of pandas' own kinds, in each layout.
    df = pd.DataFrame({k: pd.Series(v, dtype=object) for k, v in cols.items()})
    df = df.infer_objects()
    for orient in ['records', 'columns', 'split', 'values', 'index', 'lines']:
        src = df
        if orient == 'index':
            # Its outer keys become columns: a frame of one kind keeps each one of one kind.
            kind = rng.choice(['int', 'float', 'text'])
            src = pd.DataFrame({('c%d' % i): pd.Series(column(rng, kind, n, False), dtype=object) for i in range(len(names))}).infer_objects()
        path = os.path.join(out_dir, 'seed%d_%s.%s' % (s, orient, 'jsonl' if orient == 'lines' else 'json'))
        if orient == 'lines':
            src.to_json(path, orient='records', lines=True)
            read = lambda p=path: pd.read_json(p, lines=True, dtype=False, convert_dates=False, precise_float=True)
        else:
            src.to_json(path, orient=orient)
            o = 'split' if orient == 'split' else None
            read = lambda p=path, o=o: pd.read_json(p, orient=o, dtype=False, convert_dates=False, precise_float=True)
        cases.append({'seed': s, 'file': path, 'kind': 'json ' + orient, 'pandas': dump_of(read)})
    # Workbooks: cells of each kind, text holding numbers among them.
    xkinds = [rng.choice(['int', 'float', 'bool', 'text', 'numtext', 'datetext', 'date'])
              for _ in range(rng.randint(1, 6))]
    xnames, xcols = frame(rng, xkinds, n)
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(xnames)
    for i in range(n):
        # openpyxl writes and reads inline text as it stands, where Excel
        # decodes "_xHHHH_": text of that form is left to LibreOffice's files.
        ws.append([v.replace('_x', '_y') if isinstance(v, str) else v for v in (xcols[k][i] for k in xnames)])
    path = os.path.join(out_dir, 'seed%d_openpyxl.xlsx' % s)
    wb.save(path)
    cases.append({'seed': s, 'file': path, 'kind': 'xlsx openpyxl', 'pandas': dump_of(lambda p=path: pd.read_excel(p))})
    if s % 3 == 0:
        csv = os.path.join(out_dir, 'seed%d_libreoffice.csv' % s)
        # LibreOffice makes some forms of date text dates and keeps others as
        # text; a column of both is object here, datetime64 in pandas 1.5 (a
        # guess it deprecates): date text goes in one form.
        lo_cols = {k: [v.split(' ')[0].split('T')[0] if kind == 'datetext' and v else v for v in vals]
                   for (k, vals), kind in zip(xcols.items(), xkinds)}
        pd.DataFrame({k: pd.Series(v, dtype=object) for k, v in lo_cols.items()}).to_csv(csv, index=False)
        csvs.append((s, csv))
if csvs:
    lo = os.path.join(out_dir, 'lo')
    subprocess.run(['soffice', '-env:UserInstallation=file://' + lo, '--headless', '--convert-to', 'xlsx',
                    '--outdir', out_dir] + [c for _, c in csvs], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=240)
    for s, csv in csvs:
        path = csv[:-4] + '.xlsx'
        cases.append({'seed': s, 'file': path, 'kind': 'xlsx LibreOffice',
                      'pandas': dump_of(lambda p=path: pd.read_excel(p)) if os.path.exists(path) else {'error': 'LibreOffice wrote no workbook'}})
print(json.dumps({'cases': cases}))
)PY";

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
    const QJsonObject answer = oracle::run(QString::fromLatin1(oracle::DUMP) + QString::fromUtf8(GENERATOR),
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
        const ReadResult r = FileReader::read(file);
        if (!r.op_result.success) {
            failures << QStringLiteral("%1: %2").arg(where, r.op_result.msg);
            continue;
        }
        const QString d = oracle::difference(r.df, as_read_here(r.df, theirs));
        if (!d.isEmpty())
            failures << QStringLiteral("%1: %2").arg(where, d);
    }
    for (const char* k : {"json records", "json columns", "json split", "json values", "json index", "json lines",
                          "xlsx openpyxl", "xlsx LibreOffice"})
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
