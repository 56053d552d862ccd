// Exported code against the worksheet, case by case: every step kind, every
// formula function and each source kind. The engine computes the frame; the
// generated pandas and Dask libraries and notebooks run with Debian's
// Python (in two batches, Dask reading the files in blocks so small that
// some partitions are empty), and their frames must equal the engine's:
// values, column names, row order and types as pandas holds them (the
// worksheet's integer columns as integers, Int64 where a value is missing); the
// Spark and RAPIDS code of each case, which cannot run here, must compile.
// A case that cannot be exported must be refused with a reason before any
// file is written. Prediction cases use a classification and a regression
// model built and registered on a node of the test (its root a folder of the
// fixture) and predict as that node does. PostgreSQL and MariaDB sources read
// the fixture's rows from throw-away servers (scripts/test-db-servers), the
// password passed as the generated code expects it: in the environment.
// Parquet sources: this Python has no parquet reader, so pandas' and Dask's
// readers hand the code the frames pyarrow makes of the file, built in
// pandas; the rest of the exported code runs as it stands.
// The worksheet's own answers of user-defined functions and code steps are
// compared with pandas running the same function.
#include "DbServers.h"
#include "PandasOracle.h"

#include "lumivorexcore/codegen/CodeGenerator.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/RelationalClient.h"
#include "lumivorexcore/conn/RelationalConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/DuckDb.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/io/XlsxWriter.h"
#include "lumivorexcore/model/ModelConfig.h"
#include "lumivorexcore/model/ModelNode.h"
#include "lumivorexcore/model/ModelRegistry.h"
#include "lumivorexcore/model/ModelRequests.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(lumivorexcore::StepPtr)

using namespace lumivorexcore;
using namespace lumivorexcore::codegen;
using P = StepParam;

namespace {

// Runs the jobs of a JSON file ([{id, kind, path, blocksize}]): a notebook's
// code cells in order (as a kernel would) or a library's run(), printing one
// line of JSON per job: its frame, or its error.
const char* RUNNER = R"PY(
import importlib, io, os, sys, traceback, warnings
warnings.simplefilter('ignore')
with open(sys.argv[1], encoding='utf-8') as f:
    jobs = json.load(f)
for job in jobs:
    out = {'id': job['id']}
    try:
        os.chdir(os.path.dirname(job['path']))
        bs = job.get('blocksize')
        if job['kind'] == 'compile':
            # Engines that do not run here: the code must compile.
            with open(job['path'], encoding='utf-8') as f:
                text = f.read()
            cells = [''.join(c['source']) for c in json.loads(text)['cells'] if c['cell_type'] == 'code'] \
                if job['path'].endswith('.ipynb') else [text]
            for cell in cells:
                compile(cell, job['path'], 'exec')
            out['compiled'] = True
            print(json.dumps(out), flush=True)
            continue
        if job['kind'] == 'notebook':
            with open(job['path'], encoding='utf-8') as f:
                nb = json.load(f)
            ns = {'__name__': '__main__'}
            for cell in nb['cells']:
                if cell['cell_type'] == 'code':
                    exec(compile(''.join(cell['source']), job['path'], 'exec'), ns)
                    if bs and 'DASK_BLOCKSIZE' in ns and ns['DASK_BLOCKSIZE'] != bs:
                        ns['DASK_BLOCKSIZE'] = bs
            df = ns['df']
        else:
            sys.path.insert(0, os.path.dirname(job['path']))
            m = importlib.import_module(os.path.splitext(os.path.basename(job['path']))[0])
            if bs:
                m.DASK_BLOCKSIZE = bs
            df = m.run()
        if hasattr(df, 'compute'):
            df = df.compute()
        out['frame'] = _dump(df)
    except Exception as e:
        out['error'] = ''.join(traceback.format_exception_only(type(e), e)).strip()[-2000:]
    print(json.dumps(out), flush=True)
)PY";

StepPtr step(StepType kind, StepParams params) { return std::make_shared<Step>(kind, std::move(params)); }

// How the exported code's types of the worksheet's integer columns differ
// from the worksheet's ("" when they do not): each is the worksheet's type,
// pandas' nullable form of it (int64: Int64) where a value is missing, never
// float64 but where the worksheet's values go beyond the integers a float
// holds exactly (2^53), which pandas' code computes as floats. `theirs`
// (the code's dump) then names the worksheet's types, for
// oracle::difference to compare the values.
QString integer_difference(const DataFramePtr& ours, QJsonObject* theirs)
{
    QJsonArray dtypes = (*theirs)["dtypes"].toArray();
    const QJsonArray cells = oracle::dump(ours)["cells"].toArray();
    const auto beyond_floats = [&](int c) {
        return std::any_of(cells.begin(), cells.end(), [&](const QJsonValue& row) {
            return std::fabs(row.toArray()[c].toString().toDouble()) > 9007199254740992.0;
        });
    };
    for (int c = 0; c < ours->column_count() && c < dtypes.size(); ++c) {
        const QString dt = ours->dtype(c);
        if (!dtype::is_integer(dt) || (dtypes[c].toString() == "float64" && beyond_floats(c)))
            continue;
        const bool missing = ours->null_count(c) > 0;
        const QString nullable = dt.startsWith('u') ? "U" + dt.mid(1, 1).toUpper() + dt.mid(2) : dt.left(1).toUpper() + dt.mid(1);
        const QString want = missing ? nullable : dt;
        if (dtypes[c].toString() != want)
            return QStringLiteral("column %1 (%2): the worksheet's %3%4 is %5 in the code")
                .arg(c)
                .arg(ours->column_name(c), dt, missing ? QStringLiteral(" with missing values") : QString(),
                     dtypes[c].toString());
        dtypes[c] = dt;
    }
    (*theirs)["dtypes"] = dtypes;
    return {};
}

StepPtr load_step(const QString& path)
{
    return step(StepType::LOAD, {{P::CONN_CONF, ConnConfPtr(std::make_shared<LocalFileConnConf>(path))}});
}

StepPtr formula(const QString& expr, const QString& name = QStringLiteral("out"))
{
    return step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, name}, {P::FORMULA_EXPRESSION, expr}});
}

// A formula step of one user-defined function, its answer the column "out".
StepPtr udf_formula(const QString& expr, const QString& def)
{
    return step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, QStringLiteral("out")},
                                        {P::FORMULA_EXPRESSION, expr},
                                        {P::UDF_DEF_CODE_LIST, QStringList{def}}});
}

StepPtr code(const QString& text)
{
    return step(StepType::RUN_CODE, {{P::CODE_BLOCK, text}, {P::CODE_BLOCK_IS_ENCODED, false}});
}

StepPtr filter(const QString& expr) { return step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, expr}}); }

// The export of the worksheet "ws" as `export_name`, in the code of `engine`.
CodeGenRequest request(const QString& engine, const QStringList& templates, const QString& export_name,
                       const StepList& steps)
{
    CodeGenRequest r;
    r.engine = engine;
    r.template_list = templates;
    r.worksheet_name = QStringLiteral("ws");
    r.export_name = export_name;
    r.step_list = steps;
    return r;
}

StepPtr change_type(const QString& column, const QString& type)
{
    return step(StepType::CHANGE_COLUMN_TYPE, {{P::COLUMN_NAME, column}, {P::COLUMN_TYPE, type}});
}

StepPtr sort(const QStringList& columns, const std::vector<bool>& ascending)
{
    return step(StepType::SORT, {{P::COLUMN_LIST, columns}, {P::ASCENDING_LIST, StepValue(ascending)}});
}

StepPtr fill(const QStringList& columns, const QString& technique, const QString& custom = {})
{
    StepParams p{{P::COLUMN_LIST, columns}, {P::HANDLE_MISSING_TECHNIQUE, technique}};
    if (!custom.isEmpty())
        p.set(P::HANDLE_MISSING_CUSTOM_VALUE, custom);
    return step(StepType::HANDLE_MISSING, p);
}

// Answers of user-defined functions over whole columns that pandas places
// in `df['out'] = f(df[column])`: a scalar in every row, a list or tuple by
// position, a Series of some rows with the others missing. Each answer
// differs from what a call row by row would give.
struct UdfAnswer {
    const char* name;
    const char* column;
    const char* body; // of `def udf_f(x):`, numpy imported as np
};
const UdfAnswer UDF_ANSWERS[] = {
    {"scalar_of_whole_numbers", "units", "return np.max(x)"},
    {"scalar_of_numbers", "price", "return x.mean()"},
    {"scalar_text", "name", "return 'n=%d' % len(x)"},
    {"list_by_position", "price", "return list(x * 2)"},
    {"tuple_by_position", "name", "return tuple(x.fillna('-').str.upper())"},
    {"range_by_position", "id", "return range(len(x), 0, -1)"},
    {"some_rows_of_numbers", "price", "return x[x > 30] * 2"},
    {"some_rows_of_whole_numbers", "units", "return x[x > 10] * 2"},
    {"some_rows_of_texts", "name", "return x[x.str.len() > 5].str.upper()"},
    {"some_rows_of_booleans", "price", "return (x > 40)[x > 30]"},
    {"some_rows_reversed", "id", "return (x * 3)[x % 4 == 1][::-1]"},
    {"all_rows_but_the_first", "price", "return x.iloc[1:]"},
    {"no_row", "price", "return x[x > 1e9]"},
};

QString udf_answer_code(const UdfAnswer& a)
{
    return QStringLiteral("import numpy as np\n\ndef udf_f(x):\n    %1\n").arg(QLatin1String(a.body));
}

// One case: the steps after the load of `source`; `refused`, when not
// empty, is part of the reason the export must give.
struct Case {
    QString name;
    StepList steps;
    QString source = QStringLiteral("data.csv"); // a file of the fixture folder
    QString refused = {};
    ConnConfPtr database = nullptr; // when set, the source instead of the file
    // Bytes of a Dask partition: a few rows, so that some partitions filter
    // to nothing.
    int dask_blocksize = 96;
    // More block sizes the Dask code runs with.
    QList<int> more_blocksizes = {};
};

// The fixture: 40 rows with late blanks in a whole-number column, missing
// values of every kind, non-ASCII text (a final sigma, a dotted capital I),
// texts with delimiters and quotes, and dates written as texts.
QString data_csv()
{
    const QStringList regions{"East", "West", QString::fromUtf8("Νότος"), QString::fromUtf8("Zürich")};
    const QStringList names{QString::fromUtf8("ΣΑΣ ΟΔΟΣ"), QString::fromUtf8("İstanbul"), "  padded\t", "a,b;c",
                            "say \"\"hi\"\"", QString::fromUtf8("Ünïcode ß"), "x-y-z", ""};
    const QStringList codes{"1_000", "2.5", " 7 ", "-3", "1e3", "4"};
    QString t = "id,region,units,price,q,flag,when,name,code\n";
    for (int i = 0; i < 40; ++i) {
        const QString region = i == 7 ? QString() : regions[i % 4];
        const QString units = i == 33 ? QString() : QString::number((i * 7) % 23);
        const QString price = i % 9 == 4 ? QString() : QString::number(10.5 + i * 1.25, 'f', 2);
        const QString q = i == 20 ? QString() : QString::number(i % 11);
        const QString flag = i % 3 == 0 ? "True" : "False";
        QString when = QStringLiteral("2020-%1-%2").arg(i % 12 + 1, 2, 10, QChar('0')).arg(i % 28 + 1, 2, 10, QChar('0'));
        if (i % 5 == 0)
            when += QStringLiteral(" 10:%1:00").arg(i, 2, 10, QChar('0'));
        if (i == 17)
            when.clear();
        const QString name = names[i % names.size()];
        t += QStringLiteral("%1,%2,%3,%4,%5,%6,%7,\"%8\",%9\n")
                 .arg(QString::number(i + 1), region, units, price, q, flag, when, name, codes[i % codes.size()]);
    }
    return t;
}

// Past the 20,000 rows that settle a large file's types: a text column of
// dates (with missing ones), which the reader stores as dates and reads back
// as text.
QString dates_csv()
{
    QString t = "id,day,v\n";
    for (int i = 0; i < 20500; ++i) {
        const QString day = i % 97 == 5 ? QString()
                                        : QStringLiteral("20%1-%2-%3")
                                              .arg(10 + i % 15)
                                              .arg(i % 12 + 1, 2, 10, QChar('0'))
                                              .arg(i % 28 + 1, 2, 10, QChar('0'));
        t += QStringLiteral("%1,%2,%3\n").arg(i).arg(day).arg(i % 13);
    }
    return t;
}

// Edge values, a few to a Dask partition: booleans with blanks, floats that
// only an exact reader tells apart (0.3 and the next float up) and -0.0,
// ISO times with a zone or offset and a time alone, and texts whose
// characters are several code points (a combining accent, flags, a skin
// tone, a family, a keycap, Hangul jamo, an Indic conjunct, Thai).
QString edge_csv()
{
    return QString::fromUtf8("id,b,x,t,s\n"
                             "1,True,1.5,2021-03-04T10:20:30Z,eloc\u0301e\n"
                             "2,,2,2021-03-04 10:20:30+02:00,\U0001F1E8\U0001F1FF\U0001F1E9\U0001F1EA\n"
                             "3,False,,2021-03-04T23:50:00-05:30,a\U0001F44D\U0001F3FDb\n"
                             "4,True,4,12:30,\U0001F468\u200D\U0001F469\u200D\U0001F467x\n"
                             "5,False,0.3,2021-03-04,\u0915\u094D\u0937\u093F!\n"
                             "6,,0.30000000000000004,2021-12-31T23:30:00.5+01,1\uFE0F\u20E3z\n"
                             "7,True,-0.0,,plain\n"
                             "8,False,0.3,2021-03-04T10:20Z,\u1100\u1161\u11A8k\u0E01\u0E33\n"
                             "9,,-2.5,2021-03-04 10:20:30 +0200,\u00E9t\u00E9\n"
                             "10,True,0.30000000000000004,10pm,\n"
                             "11,False,1e-3,2021-03-04 10:20:30 UTC,x\n");
}

// A delimiter at the end of every row: the first fields are pandas' index,
// kept as a leading column.
QString trailing_csv()
{
    QString t = "id,v,s\n";
    for (int i = 0; i < 60; ++i)
        t += QStringLiteral("%1,%2,t%3,\n").arg(100 - i).arg(i * 0.5).arg(i % 4);
    return t;
}

// Texts of two to eight code points drawn from those that join into one
// character or break apart: marks, joiners, selectors, pictographs, skin
// tones, flags, tags, Hangul jamo and syllables, Indic consonants and
// viramas, prepended and spacing marks, controls.
QString texts_csv()
{
    const std::vector<char32_t> pool{
        0x61,    0xe9,    0x301,   0x308,   0x200d,  0x200c,  0xfe0f,  0x20e3,  0x1f600, 0x1f468, 0x1f469,
        0x1f3fd, 0x1f1e8, 0x1f1ff, 0x1f1e9, 0x2764,  0x1100,  0x1161,  0x11a8,  0xac00,  0xac01,  0x915,
        0x94d,   0x937,   0x93f,   0x93c,   0x995,   0x9cd,   0xa4d,   0xe01,   0xe33,   0x600,   0xd4e,
        0x5d0,   0x5b8,   0xe0067, 0xe007f, 0x1f3f4, 0xad,    0xff9e,  0x1f91d, 0x1f9d1, 0xa9,    0x34f};
    QString t = "id,s\n";
    quint32 seed = 7;
    auto next = [&seed](quint32 n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int i = 0; i < 120; ++i) {
        std::u32string s;
        for (quint32 k = 0, n = 2 + next(7); k < n; ++k)
            s += pool[next(quint32(pool.size()))];
        t += QString::number(i) + "," + QString::fromStdU32String(s) + "\n";
    }
    return t;
}

// Whole-number keys (several Dask partitions of them) and a right side whose
// key holds blanks: float64 in pandas, whole numbers with missing values in
// the worksheet.
QString keys_csv()
{
    QString t = "y,k\n";
    for (int i = 0; i < 20; ++i)
        t += QStringLiteral("%1,%2\n").arg(i * 3 % 7).arg(i % 6);
    return t;
}

QString right_blank_csv() { return "k,v\n3,a\n,b\n5,c\n0,d\n,e\n3,f\n"; }

// Text in one encoding: `extra` among plain ASCII rows, on some of them.
QByteArray encoded_csv(const QByteArray& extra)
{
    QByteArray t = "id,city,v\n";
    for (int i = 0; i < 40; ++i)
        t += QByteArray::number(i) + ",c" + (i % 3 == 1 ? extra : QByteArray()) + QByteArray::number(i % 7) + "," +
             QByteArray::number(i % 5) + "\n";
    return t;
}

// Quoted values holding line breaks (LF and CRLF) on many rows: a file of
// several Dask blocks, each of which may start inside a value.
QString quoted_lines_csv()
{
    QString t = "id,text,v\n";
    for (int i = 0; i < 600; ++i)
        t += QStringLiteral("%1,\"%2\",%3\n")
                 .arg(i)
                 .arg(i % 4 == 0   ? QStringLiteral("one\ntwo,%1").arg(i)
                      : i % 4 == 1 ? QStringLiteral("a\r\nb \"\"q\"\"\n%1").arg(i)
                      : i % 4 == 2 ? QStringLiteral("x\ny\nz %1").arg(i)
                                   : QStringLiteral("plain %1").arg(i))
                 .arg(i % 9 * 1.5);
    return t;
}

// Boolean keys with blanks over zeros of both signs: groups whose middle
// values are -0.0 and 0.0 in either order.
QString zeros_csv()
{
    QString t = "id,k,z\n";
    const QStringList zs{"-0.0", "0.0", "-0.0", "1.5", "-0.0", "-2", "0.0", "-0.0"};
    for (int i = 0; i < 20; ++i)
        t += QStringLiteral("%1,%2,%3\n").arg(i).arg(i % 7 == 3 ? QString() : i % 3 ? "True" : "False", zs[i % zs.size()]);
    return t;
}

// Keys of one value over many Dask blocks: `country` one value once a
// filter takes the other away, `c` one value beside blanks.
QString one_value_csv(int rows)
{
    QString t = "id,country,c,v,w\n";
    for (int i = 0; i < rows; ++i)
        t += QStringLiteral("%1,%2,%3,%4,%5\n")
                 .arg(i)
                 .arg(i % 5 == 2 ? "FR" : "NZ")
                 .arg(i % 7 == 3 ? "" : "k")
                 .arg((i * 37) % 101)
                 .arg(i % 4 * 0.5);
    return t;
}

QString right_csv()
{
    return QString::fromUtf8("region,manager,units\nEast,Ann,1\nWest,Bo,2\nΝότος,Çem,3\nZürich,Dee,4\nNorth,Eve,5\n");
}

bool write_bytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

bool write_text(const QString& path, const QString& text) { return write_bytes(path, text.toUtf8()); }

// Seeds the table t of the test servers' database "lvxtest" with the rows of
// data.csv (its "when" column as "day", a word both servers reserve).
const char* SEED_DB = R"PY(
import sys
import pandas as pd
kind, port, user, password, csv = sys.argv[1:6]
df = pd.read_csv(csv)[['id', 'region', 'units', 'price', 'q', 'when', 'name']]
if kind == 'postgresql':
    import psycopg2
    con = psycopg2.connect(host='127.0.0.1', port=int(port), dbname='lvxtest', user=user, password=password)
    text, real, tail = 'TEXT', 'DOUBLE PRECISION', ''
else:
    import pymysql
    con = pymysql.connect(host='127.0.0.1', port=int(port), database='lvxtest', user=user, password=password,
                          charset='utf8mb4')
    text, real, tail = 'VARCHAR(60)', 'DOUBLE', ' DEFAULT CHARSET=utf8mb4'
cur = con.cursor()
cur.execute('CREATE TABLE t (id INTEGER NOT NULL, region %s, units INTEGER, price %s, q INTEGER, day %s, name %s)%s'
            % (text, real, text, text, tail))
whole = {'id', 'units', 'q'}
rows = [tuple(None if pd.isna(v) else int(v) if c in whole else v for c, v in zip(df.columns, r))
        for r in df.itertuples(index=False)]
cur.executemany('INSERT INTO t VALUES (%s, %s, %s, %s, %s, %s, %s)', rows)
con.commit()
con.close()
)PY";

QByteArray read_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool python_imports(const QString& modules)
{
    QProcess p;
    p.start("/usr/bin/python3", {"-c", "import " + modules});
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

StepPtr predict(const QString& model_uri, const QStringList& columns, const QString& new_column)
{
    return step(StepType::NODE_PREDICT, {{P::NODE_MODEL_MLFLOW_MODEL_URI, model_uri},
                                         {P::COLUMN_LIST, columns},
                                         {P::NEW_COLUMN_NAME, new_column}});
}

// A request answered by the node's own handler, as the node agent would.
template <class Response> std::shared_ptr<Response> ask(const ApiRequest& request, NodeContext& node)
{
    const ApiHandler handler = ApiRegistry::find_handler(request.type_name());
    return handler ? std::dynamic_pointer_cast<Response>(handler(request, node)) : nullptr;
}

} // namespace

class TestCoreCodegenFidelity : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    bool _pandas = false;
    bool _dask = false;
    // The node that builds, registers and applies the models, and its built
    // models by name (none without scikit-learn).
    NodeContext _node;
    QHash<QString, ModelConfigPtr> _models;
    // The database servers, seeded, when Python can read them too.
    DbServers _servers;
    bool _databases = false;

    // A PostgreSQL or MariaDB source of the seeded table.
    ConnConfPtr database(LVXConn kind, const QString& sql) const
    {
        const int port = kind == LVXConn::POSTGRESQL ? _servers.pg_port : _servers.my_port;
        return ConnConfPtr(ConnConfClass::of(kind)(true, sql,
                                                   {{"host", "127.0.0.1"},
                                                    {"port", QString::number(port)},
                                                    {"database", "lvxtest"},
                                                    {"user", _servers.user},
                                                    {"password", _servers.password}}));
    }

    QString data(const QString& name) const { return _dir.filePath("data/" + name); }

    // A model built from data.csv on the test's node and registered there as
    // version 1 of `name`; null when the build fails.
    ModelConfigPtr build_model(const QString& name, const QString& target, const QString& problem_type)
    {
        auto conf = std::make_shared<ModelConfig>();
        conf->model_name = name;
        conf->target = target;
        conf->problem_type = problem_type;
        conf->limit_to_models = QStringLiteral("lr");
        conf->excel_rows_to_export = 5;
        CreateModelRequest create;
        create.model_config = conf;
        const auto started = ask<CreateModelResponse>(create, _node);
        if (!started || !started->op_result.success || !started->model_config) {
            qWarning("the build of %s did not start: %s", qPrintable(name),
                     started ? qPrintable(started->op_result.msg) : "no answer");
            return nullptr;
        }
        CreateModelRequest check;
        check.model_config = started->model_config;
        check.status_check = true;
        ModelConfigPtr built;
        QTest::qWaitFor(
            [&] {
                const auto r = ask<CreateModelResponse>(check, _node);
                if (r && r->model_config && r->model_config->state == QLatin1String(CoreDef::MODEL_STATE_COMPLETED))
                    built = r->model_config;
                return bool(built);
            },
            300000);
        if (!built || !built->errors.isEmpty() || !built->score) {
            qWarning("the build of %s failed: %s", qPrintable(name), built ? qPrintable(built->errors) : "timed out");
            return nullptr;
        }
        RegisterModelRequest reg;
        reg.model_dir = built->model_dir;
        const auto registered = ask<OPResultResponse>(reg, _node);
        if (!registered || !registered->op_result.success)
            return nullptr;
        return built;
    }

    // The prediction cases: the models' features in order (from columns of
    // the same names, or renamed ones), after a filter that leaves some Dask
    // partitions empty, and the spreadsheet model of a build.
    QList<Case> prediction_cases() const
    {
        QList<Case> c;
        const ModelConfigPtr classes = _models.value("region_class"), values = _models.value("price_value");
        if (!classes || !values)
            return c;
        c << Case{"predict_classes", {predict("models:/region_class/1", classes->features_list, "region_p")}};
        c << Case{"predict_values_after_filter",
                  {filter("col[units] > 15"), predict("models:/price_value/1", values->features_list, "price_p")}};
        QStringList renamed = classes->features_list;
        renamed.replaceInStrings(QRegularExpression("^name$"), QString::fromUtf8("název"));
        c << Case{"predict_renamed_features",
                  {step(StepType::RENAME_COLUMN, {{P::FROM_COLUMN_NAME, "name"}, {P::TO_COLUMN_NAME, QString::fromUtf8("název")}}),
                   predict("models:/region_class/1", renamed, "p")}};
        const QString conf_text = QString::fromUtf8(read_bytes(_node.resolve_path(values->model_dir) + "/model.conf"));
        QStringList conf_features;
        for (const QJsonValue& f : QJsonDocument::fromJson(conf_text.toUtf8()).object()["features"].toArray())
            conf_features << f.toObject()["name"].toString();
        c << Case{"predict_spreadsheet_model",
                  {step(StepType::NODE_PREDICT, {{P::NODE_MODEL_CONF_PATH, "model.conf"},
                                                 {P::NODE_MODEL_CONF_DATA, conf_text},
                                                 {P::COLUMN_LIST, conf_features},
                                                 {P::NEW_COLUMN_NAME, "xl"}})}};
        return c;
    }

    StepPtr join_right(const QString& how, const QString& file = QStringLiteral("right.csv")) const
    {
        return step(StepType::JOIN, {{P::RIGHT_WS_UUID, "u-right"},
                                     {P::RIGHT_WS_NAME, "right"},
                                     {P::CONN_CONF, ConnConfPtr(std::make_shared<LocalFileConnConf>(data(file)))},
                                     {P::LEFT_KEY_COLUMN_NAME, "region"},
                                     {P::RIGHT_KEY_COLUMN_NAME, "region"},
                                     {P::JOIN_TECHNIQUE, how},
                                     {P::JOIN_SUFFIX_FOR_OVERLAP, "_r"},
                                     {P::JOIN_SUMMARY_COLUMN, false}});
    }

    // Steps over data.csv's whole numbers with blanks (units, q): a filter
    // removing the blanks, a rename and a join's right-hand integers (with
    // missing values where no row matches) reaching a code step, a group-by
    // and formulas.
    QList<QPair<QString, StepList>> whole_number_steps() const
    {
        const StepPtr types = code("def f(df):\n    df = df.copy()\n"
                                   "    df['types'] = ' '.join(str(t) for t in df.dtypes)\n    return df\n");
        return {
            {"filtered_out", {filter("col[units] >= 0 and col[q] >= 0")}},
            {"filtered_out_sorted", {sort({"units", "id"}, {false, true}), filter("col[units] >= 0")}},
            {"filtered_out_formulas",
             {filter("col[units] >= 0"), formula("TEXT(col[units])", "t"), formula("col[units] / 2", "h")}},
            {"text_of_blanks", {formula("TEXT(col[units])", "t"), formula("TEXT(col[units] + col[q])", "s"),
                                formula("CONCAT(TEXT(col[q]), '/', TEXT(col[units] * 2))", "c")}},
            {"renamed_to_code",
             {step(StepType::RENAME_COLUMN, {{P::FROM_COLUMN_NAME, "units"}, {P::TO_COLUMN_NAME, "u"}}), types}},
            {"join_right_to_code", {join_right("left"), types}},
            {"join_right_filtered", {join_right("left"), filter("col[units_r] > 1")}},
            {"group_by", {step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"region"}},
                                                    {P::GROUP_BY_AGG_DICT,
                                                     TextListDict{{"units", {"sum", "min", "max"}}, {"q", {"count"}}}}})}},
            {"formulas", {formula("col[units] + col[q]", "s"), formula("col[units] * 2", "d"), filter("col[id] > 3")}},
            {"code_answer", {code("def f(df):\n    df = df.copy()\n    df['n'] = df['units'] + 1\n    return df\n"),
                             filter("col[n] > 2")}},
        };
    }

    QList<Case> cases() const
    {
        const QString right = data("right.csv");
        auto join = [&](const QString& how, const QString& lkey, const QString& rkey, const QString& file = {}) {
            return step(StepType::JOIN, {{P::RIGHT_WS_UUID, "u-right"},
                                         {P::RIGHT_WS_NAME, "right"},
                                         {P::CONN_CONF, ConnConfPtr(std::make_shared<LocalFileConnConf>(
                                                            file.isEmpty() ? right : data(file)))},
                                         {P::LEFT_KEY_COLUMN_NAME, lkey},
                                         {P::RIGHT_KEY_COLUMN_NAME, rkey},
                                         {P::JOIN_TECHNIQUE, how},
                                         {P::JOIN_SUFFIX_FOR_OVERLAP, "_r"},
                                         {P::JOIN_SUMMARY_COLUMN, false}});
        };
        QList<Case> c;
        // Sources and the steps every export covered.
        c << Case{"load", {}};
        c << Case{"filter_not", {filter("not col[units] > 3")}};
        c << Case{"filter_and_not", {filter("col[region] != 'East' and not col[price] > 30")}};
        c << Case{"filter_date_text", {formula("TO_DATETIME(col[when])", "d"), filter("col[d] > '02/29/2020'")}};
        c << Case{"filter_date_dayfirst", {formula("TO_DATETIME(col[when])", "d"), filter("col[d] <= '29/02/2020'")}};
        c << Case{"sort_text", {filter("col[price] > 40"), sort({"region", "id"}, {true, false})}};
        c << Case{"sort_numbers", {sort({"units"}, {false})}};
        c << Case{"group_by_text",
                  {step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"region"}},
                                             {P::GROUP_BY_AGG_DICT,
                                              TextListDict{{"units", {"mean", "sum"}}, {"price", {"max", "count"}}}}})}};
        // Every statistic of a whole-number and a decimal column: the code
        // gives each the worksheet's type and value.
        const QStringList every{"sum", "mean", "median", "min", "max", "count", "std", "var", "prod", "skew", "mad"};
        c << Case{"group_by_every_statistic",
                  {step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"region"}},
                                             {P::GROUP_BY_AGG_DICT, TextListDict{{"q", every}, {"price", every}}}})}};
        c << Case{"rename_delete",
                  {step(StepType::RENAME_COLUMN, {{P::FROM_COLUMN_NAME, "name"}, {P::TO_COLUMN_NAME, "n%1 'x'"}}),
                   step(StepType::DELETE_COLUMNS, {{P::COLUMN_LIST, QStringList{"code", "when"}}})}};
        c << Case{"update_values",
                  {step(StepType::UPDATE_VALUES, {{P::COLUMN_NAME, "region"}, {P::OLD_VALUE, "East"}, {P::NEW_VALUE, "Ost"}})}};
        c << Case{"one_hot_whole_numbers_with_missing",
                  {step(StepType::ONE_HOT, {{P::COLUMN_NAME, "q"}, {P::COLUMN_PREFIX, "q"}}), formula("col[q_7.0] + 1")}};
        c << Case{"one_hot_text", {step(StepType::ONE_HOT, {{P::COLUMN_NAME, "region"}, {P::COLUMN_PREFIX, "r"}})}};
        c << Case{"fill_average", {fill({"units", "price"}, "average")}};
        c << Case{"fill_custom", {fill({"region"}, "custom", "none")}};
        c << Case{"fill_delete", {fill({"price"}, "delete")}};
        c << Case{"join_left", {join("left", "region", "region")}};
        c << Case{"join_inner", {join("inner", "region", "region")}};
        c << Case{"custom_code",
                  {step(StepType::RUN_CODE,
                        {{P::CODE_BLOCK, QString("def f(df):\n    df = df.copy()\n    df['twice'] = df['id'] * 2\n    return df\n")},
                         {P::CODE_BLOCK_IS_ENCODED, false}})}};
        // Formula functions, each at least once, over missing values and
        // non-ASCII text.
        const QList<QPair<QString, QString>> functions = {
            {"ABS", "ABS(col[units] - 10)"},
            {"ROUND", "ROUND(col[price] / 3, 1)"},
            {"ROUND_negative", "ROUND(col[price] * 7, -1)"},
            {"ROUND_places_from_column", "ROUND(col[price] / 3, col[q] - 5)"},
            {"ROUND_whole_places_from_column", "ROUND(col[units] * 37, col[q] - 6)"},
            {"SQRT", "SQRT(col[units] - 5)"},
            {"POWER", "POWER(col[price], 2)"},
            {"UPPER", "UPPER(col[name])"},
            {"LOWER", "LOWER(col[name])"},
            {"LEN", "LEN(col[name])"},
            {"TRIM", "TRIM(col[name])"},
            {"CONCAT", "CONCAT(col[region], '/', col[name])"},
            {"IF", "IF(col[units] > 5, col[price], 0)"},
            {"AND_OR_NOT", "AND(col[units] > 2, OR(col[flag], NOT(col[price] > 20)))"},
            {"IS_BLANK", "IS_BLANK(col[region])"},
            {"IF_BLANK", "IF_BLANK(col[price], -1)"},
            {"SUM", "SUM(col[units])"},
            {"MEAN", "MEAN(col[price])"},
            {"MEDIAN", "MEDIAN(col[units])"},
            {"MIN", "MIN(col[price])"},
            {"MAX", "MAX(col[units])"},
            {"COUNT", "COUNT(col[region])"},
            {"STD", "STD(col[price])"},
            {"VAR", "VAR(col[units])"},
            {"arithmetic", "col[units] * col[price] - col[id] / 4"},
            {"CEIL", "CEIL(col[price] / 7)"},
            {"FLOOR", "FLOOR(col[price] / 7)"},
            {"TRUNC", "TRUNC(0 - col[price] / 7)"},
            {"EXP", "EXP(col[units] / 10)"},
            {"LN", "LN(col[units])"},
            {"LOG10", "LOG10(col[price])"},
            {"LOG", "LOG(col[price], 2)"},
            {"MOD_whole", "MOD(col[units], 4)"},
            {"MOD_decimal", "MOD(0 - col[price], 3)"},
            {"MOD_large_divisor", "MOD(col[price] / 7, 1e12)"},
            {"MOD_largest_integer", "MOD(col[units] - 10, 9223372036854775807)"},
            {"SIGN", "SIGN(col[units] - 10)"},
            {"PI", "PI() * col[id]"},
            {"GREATEST", "GREATEST(col[units], col[q], 5)"},
            {"LEAST", "LEAST(col[price], col[units])"},
            {"LTRIM", "LTRIM(col[name])"},
            {"RTRIM", "RTRIM(col[name])"},
            {"LEFT", "LEFT(col[name], 3)"},
            {"RIGHT", "RIGHT(col[name], 4)"},
            {"MID", "MID(col[name], 2, 3)"},
            {"MID_to_end", "MID(col[name], 3)"},
            {"REPLACE", "REPLACE(col[name], 'a', '%1')"},
            {"REPLACE_empty", "REPLACE(col[name], '', '-')"},
            {"CONTAINS", "CONTAINS(col[name], 'a')"},
            {"STARTS_WITH", "STARTS_WITH(col[region], 'W')"},
            {"ENDS_WITH", "ENDS_WITH(col[region], 'h')"},
            {"FIND", "FIND(col[name], 'a')"},
            {"REPEAT", "REPEAT(col[region], 2)"},
            {"REVERSE", "REVERSE(col[name])"},
            {"SPLIT_PART", "SPLIT_PART(col[name], ',', 2)"},
            {"TEXT_number", "TEXT(col[price])"},
            {"TEXT_flag", "TEXT(col[flag])"},
            {"VALUE", "VALUE(col[code])"},
            {"COUNT_MISSING", "COUNT_MISSING(col[price])"},
            {"COUNT_UNIQUE", "COUNT_UNIQUE(col[region])"},
            {"QUANTILE", "QUANTILE(col[price], 0.25)"},
            {"MAD", "MAD(col[units])"},
            {"YEAR", "YEAR(TO_DATETIME(col[when]))"},
            {"MONTH", "MONTH(TO_DATETIME(col[when]))"},
            {"DAY", "DAY(TO_DATETIME(col[when]))"},
            {"HOUR", "HOUR(TO_DATETIME(col[when]))"},
            {"MINUTE", "MINUTE(TO_DATETIME(col[when]))"},
            {"SECOND", "SECOND(TO_DATETIME(col[when]))"},
            {"WEEKDAY", "WEEKDAY(TO_DATETIME(col[when]))"},
            {"QUARTER", "QUARTER(TO_DATETIME(col[when]))"},
            {"DAY_OF_YEAR", "DAY_OF_YEAR(TO_DATETIME(col[when]))"},
            {"DATE", "DATE(2020, col[q], col[units])"},
            {"DATE_past_range", "DATE(2262, 4, col[units])"},
            {"ADD_DAYS_past_range", "ADD_DAYS(DATE(2262, 4, 1), col[units] - 5)"},
            {"ADD_DAYS_far", "ADD_DAYS(TO_DATETIME(col[when]), col[units] * 5000)"},
            {"TO_DATETIME", "TO_DATETIME(col[when])"},
            {"ADD_DAYS", "ADD_DAYS(TO_DATETIME(col[when]), col[price] / 10)"},
            {"DAYS_BETWEEN", "DAYS_BETWEEN(TO_DATETIME(col[when]), DATE(2021, 1, 1))"},
            {"FORMAT_DATE", "FORMAT_DATE(TO_DATETIME(col[when]), '%e|%C|%d/%m/%Y %H:%M %A %B %j %%')"},
            {"XOR", "XOR(col[flag], col[units] > 8)"},
            {"BETWEEN", "BETWEEN(col[price], 20, 40)"},
        };
        for (const auto& [name, expr] : functions)
            c << Case{"fn_" + name, {formula(expr)}};
        // TEXT of dates takes one form for the whole column.
        c << Case{"fn_TEXT_midnights", {formula("DATE(2020, 1, MOD(col[id], 28) + 1)", "d"), formula("TEXT(col[d])")}};
        c << Case{"fn_TEXT_times", {formula("TO_DATETIME(col[when])", "d"), formula("TEXT(col[d])")}};
        c << Case{"udf_vectorised",
                  {udf_formula("UDF_SCALE(col[price], 2)", "def udf_scale(x, k):\n    return x * k\n")}};
        c << Case{"udf_row_by_row",
                  {udf_formula("udf_initial(col[region])",
                               "def udf_initial(s):\n    return None if s is None else s[0]\n")}};
        // The step kinds that had no code form before.
        c << Case{"change_type_decimal", {change_type("code", "Decimal")}};
        c << Case{"change_type_integer_whole", {change_type("units", "Integer")}};
        c << Case{"change_type_text", {change_type("price", "Text")}};
        c << Case{"change_type_boolean", {change_type("flag", "Boolean")}};
        c << Case{"change_type_date", {change_type("when", "Date Time")}};
        c << Case{"change_type_date_text", {change_type("when", "Date Time"), change_type("when", "Text")}};
        c << Case{"split", {step(StepType::SPLIT_COLUMN, {{P::COLUMN_NAME, "name"}, {P::SPLIT_USING, ","}})}};
        c << Case{"split_limited",
                  {step(StepType::SPLIT_COLUMN, {{P::COLUMN_NAME, "when"}, {P::SPLIT_USING, "-"}, {P::NUMBER_OF_SPLITS, 1}})}};
        c << Case{"categorical_map",
                  {step(StepType::CATEGORICAL_MAP, {{P::COLUMN_NAME, "region"}, {P::COLUMN_SUFFIX, "code"}})}};
        c << Case{"categorical_map_numbers",
                  {step(StepType::CATEGORICAL_MAP, {{P::COLUMN_NAME, "units"}, {P::COLUMN_SUFFIX, "code"}})}};
        c << Case{"fill_polynomial", {fill({"price"}, "polynomial")}};
        // Each source kind.
        c << Case{"json_source", {filter("col[units] > 3")}, "data.json"};
        c << Case{"jsonl_source", {sort({"price"}, {true})}, "data.jsonl"};
        c << Case{"json_columns_source", {filter("col[units] > 3")}, "data_columns.json"};
        c << Case{"json_split_source", {sort({"price"}, {true})}, "data_split.json"};
        c << Case{"json_values_source", {sort({"0"}, {false})}, "data_values.json"};
        // Row labels of their own: a leading column.
        c << Case{"json_labels_source", {filter("col[units] > 3")}, "data_labels.json"};
        c << Case{"json_split_labels_source", {sort({"price"}, {true})}, "data_split_labels.json"};
        c << Case{"excel_source", {formula("col[units] * 2")}, "data.xlsx"};
        c << Case{"large_dates_as_text",
                  {sort({"day", "id"}, {false, true}), filter("col[day] >= '2020-06-01'"),
                   formula("TO_DATETIME(col[day])", "d"), formula("LEFT(col[day], 4)", "y")},
                  "dates.csv", {}, nullptr, 65536};
        c << Case{"large_dates_grouped",
                  {step(StepType::GROUP_BY,
                        {{P::COLUMN_LIST, QStringList{"day"}}, {P::GROUP_BY_AGG_DICT, TextListDict{{"v", {"sum"}}}}}),
                   change_type("day", "Date Time")},
                  "dates.csv", {}, nullptr, 65536};
        // Whole numbers from 2^63 to 2^64 - 1 written in filters and
        // formulas, against uint64 and int64 columns.
        const QString huge = QStringLiteral("huge.csv");
        c << Case{"uint64_literal_filters",
                  {filter("col[u] == 18446744073709551615 or col[u] < 18446744073709551400")}, huge};
        c << Case{"uint64_literal_difference", {formula("col[u] - 18446744073709551000", "d")}, huge};
        c << Case{"uint64_literal_against_int64", {filter("col[i] == 9223372036854775808")}, huge};
        // Edge values read, filtered, filled, grouped, retyped and sorted.
        const QString edge = QStringLiteral("edge.csv");
        c << Case{"bool_blanks_filter", {filter("col[b]")}, edge};
        c << Case{"bool_blanks_filter_not", {filter("not col[b]")}, edge};
        c << Case{"bool_blanks_formulas", {formula("IF(col[b], 1, 2)", "i"), formula("NOT(col[b])", "n")}, edge};
        c << Case{"bool_blanks_fill_custom", {fill({"b"}, "custom", "False"), filter("col[b]")}, edge};
        c << Case{"floats_exact_filter", {filter("col[x] == 0.3")}, edge};
        c << Case{"floats_exact_group_by",
                  {step(StepType::GROUP_BY,
                        {{P::COLUMN_LIST, QStringList{"x"}}, {P::GROUP_BY_AGG_DICT, TextListDict{{"id", {"count"}}}}})},
                  edge};
        c << Case{"change_type_date_zones", {change_type("t", "Date Time")}, edge};
        // -0.0 and 0.0 group together under the value met first (-0.0 here;
        // its sign shows in 1 / key, -inf).
        c << Case{"group_by_negative_zero_first",
                  {formula("IF(col[id] > 8, 1.0, col[x] * 0 * (col[id] - 3))", "k"),
                   step(StepType::GROUP_BY,
                        {{P::COLUMN_LIST, QStringList{"k"}}, {P::GROUP_BY_AGG_DICT, TextListDict{{"id", {"count", "sum"}}}}}),
                   formula("1 / col[k] < 0", "negative")},
                  edge};
        // With two keys every group names its zero by the zero met first in
        // the whole column: -0.0 (id 1), also for the group whose own rows
        // start with 0.0 (id 4).
        c << Case{"group_by_two_keys_negative_zero_first",
                  {formula("IF(col[id] > 8, 1.0, col[x] * 0 * (col[id] - 3))", "k"),
                   formula("IF(col[id] > 3, 'b', 'a')", "lab"),
                   step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"lab", "k"}},
                                             {P::GROUP_BY_AGG_DICT, TextListDict{{"id", {"count", "sum"}}}}})},
                  edge};
        c << Case{"group_by_two_keys_positive_zero_first",
                  {formula("IF(col[id] > 8, 1.0, col[x] * 0 * (3 - col[id]))", "k"),
                   formula("IF(col[id] > 3, 'a', 'b')", "lab"),
                   step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"k", "lab"}},
                                             {P::GROUP_BY_AGG_DICT, TextListDict{{"id", {"count"}}}}})},
                  edge};
        // A literal with a zone or offset is its instant in UTC, as the change of type reads one.
        c << Case{"filter_date_offset", {change_type("t", "Date Time"), filter("col[t] > '2021-03-04T10:20:30+02:00'")},
                  edge};
        c << Case{"filter_date_offset_equal",
                  {change_type("t", "Date Time"),
                   filter("col[t] == '2021-03-04T05:20:30-05:00' or '2021-03-04T08:20:30Z' == col[t]")},
                  edge};
        c << Case{"filter_date_offset_list",
                  {change_type("t", "Date Time"), filter("col[t] == ['2021-03-04T08:20:30Z', '2021-03-05T05:20:00Z']")},
                  edge};
        c << Case{"formula_date_offset",
                  {change_type("t", "Date Time"), formula("col[t] >= '2021-03-04T10:20:30+02:00'", "late")}, edge};
        // (1 / -0.0 is -inf; the comparison shows its sign.)
        c << Case{"sort_keeps_negative_zero",
                  {sort({"x"}, {true}), formula("1 / col[x]"), formula("1 / col[x] < 0", "negative")}, edge};
        // Whole-number keys met by a right key with blanks (float64 in pandas
        // and Dask), under other names and the same name, over several Dask
        // partitions on both sides.
        for (const QString& how : QStringList{"left", "inner", "outer"}) {
            c << Case{"join_float_right_key_" + how, {join(how, "y", "k", "right_blank.csv")}, "keys.csv", {}, nullptr, 24};
            c << Case{"join_float_right_key_same_name_" + how, {join(how, "k", "k", "right_blank.csv")}, "keys.csv", {},
                      nullptr, 24};
        }
        c << Case{"fn_REVERSE_whole_characters", {formula("REVERSE(col[s])")}, edge};
        c << Case{"fn_REVERSE_mixed_characters", {formula("REVERSE(col[s])")}, "texts.csv"};
        c << Case{"index_fields_kept", {sort({"v"}, {false}), filter("col[index] > 50")}, "trailing.csv"};
        auto sqlite = [&](const QString& sql) {
            auto conf = ConnConfClass::of(LVXConn::SQLITE)(true, sql, {{"db_path", data("data.sqlite")}});
            return ConnConfPtr(conf);
        };
        c << Case{"sqlite_source", {formula("col[units] + 1")}, {}, {}, sqlite("SELECT * FROM t WHERE units > 3")};
        if (_databases) {
            const QString sql = "SELECT * FROM t WHERE units > 3 OR units IS NULL ORDER BY id";
            c << Case{"postgresql_source", {formula("col[units] + 1"), formula("UPPER(col[name])", "u")}, {}, {},
                      database(LVXConn::POSTGRESQL, sql)};
            c << Case{"mariadb_source", {formula("col[units] + 1"), formula("UPPER(col[name])", "u")}, {}, {},
                      database(LVXConn::MYSQL, sql)};
        }
        // Files that are not UTF-8, read as the worksheet reads them, over
        // several Dask blocks.
        for (const QString& file : QStringList{"latin1.csv", "cp1252.csv", "stray.csv"})
            c << Case{"encoding_" + QFileInfo(file).baseName(),
                      {formula("UPPER(col[city])", "u"), formula("LEN(col[city])", "n"), sort({"city", "id"}, {false, true})},
                      file, {}, nullptr, 64, {200, 4096}};
        // Line breaks in quoted values, the file larger than a block.
        c << Case{"quoted_line_breaks_across_blocks", {sort({"v", "id"}, {false, true}), formula("LEN(col[text])", "n")},
                  "quoted_lines.csv", {}, nullptr, 96, {1000, 4096}};
        // A category column (made by custom code), sorted with its blank:
        // in the order of its categories, which is not their labels'.
        c << Case{"sort_category",
                  {code("def f(df):\n    df = df.copy()\n    df['region'] = df['region'].astype('category')"
                        ".cat.reorder_categories(['West', 'Zürich', 'East', 'Νότος'])\n"
                        "    return df\n"),
                   sort({"region", "id"}, {true, false})},
                  "data.csv", {}, nullptr, 96, {300, 1024}};
        // Sort and group-by keys of one value over many partitions, with
        // and without blanks, in blocks of 16 bytes to 64 KiB.
        for (const auto& [file, first, more] :
             {std::tuple<QString, int, QList<int>>{"one_value.csv", 16, {64, 256}}, {"one_value_large.csv", 4096, {65536}}}) {
            const QString tag = QFileInfo(file).baseName();
            const TextListDict aggs{{"v", {"sum", "count"}}, {"w", {"mean"}}};
            c << Case{tag + "_sort_key",
                      {filter("col[country] == 'NZ'"), sort({"country", "v"}, {true, false})}, file, {}, nullptr, first, more};
            c << Case{tag + "_sort_key_with_blanks", {sort({"c", "id"}, {false, false})}, file, {}, nullptr, first, more};
            c << Case{tag + "_group_key",
                      {filter("col[country] == 'NZ'"),
                       step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"country"}}, {P::GROUP_BY_AGG_DICT, aggs}})},
                      file, {}, nullptr, first, more};
            c << Case{tag + "_group_key_with_blanks",
                      {step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"c"}}, {P::GROUP_BY_AGG_DICT, aggs}})},
                      file, {}, nullptr, first, more};
        }
        // The other kinds of column the worksheet sorts, over several blocks.
        c << Case{"sort_booleans_with_blanks", {sort({"b", "id"}, {false, true})}, edge, {}, nullptr, 64, {24, 200}};
        c << Case{"sort_dates", {change_type("t", "Date Time"), sort({"t", "id"}, {true, false})}, edge, {}, nullptr, 64,
                  {24, 200}};
        // The frame custom code gets: whole numbers and booleans with blanks
        // as pandas' nullable types; a named index of its answer a column.
        c << Case{"code_gets_nullable_types",
                  {code("def f(df):\n    df = df.copy()\n    df['u'] = df['units'].astype(str)\n"
                        "    df['ut'] = str(df['units'].dtype)\n    df['qt'] = str(df['q'].dtype)\n"
                        "    df['pt'] = str(df['price'].dtype)\n    return df\n")}};
        c << Case{"code_gets_whole_numbers_left_whole",
                  {filter("col[units] >= 0 and col[q] >= 0"),
                   code("def f(df):\n    df = df.copy()\n    df['u'] = df['units'].astype(str)\n"
                        "    df['ut'] = str(df['units'].dtype) + str(df['q'].dtype)\n    return df\n")}};
        c << Case{"code_gets_booleans_left_whole",
                  {filter("col[b] == True or col[b] == False"),
                   code("def f(df):\n    df = df.copy()\n    df['bt'] = str(df['b'].dtype)\n    return df\n")},
                  edge};
        c << Case{"code_gets_nullable_booleans",
                  {code("def f(df):\n    df = df.copy()\n    df['bs'] = df['b'].astype(str)\n"
                        "    df['bt'] = str(df['b'].dtype)\n    return df\n")},
                  edge};
        // Times of code answers as the worksheet stores them: to the
        // microsecond (rounded down, before 1970 too), a zone's as UTC.
        c << Case{"code_answer_times",
                  {code("import pandas as pd\n\ndef f(df):\n    df = df.copy()\n    t = pd.to_datetime(df['when'])\n"
                        "    df['paris'] = t.dt.tz_localize('Europe/Paris')\n"
                        "    df['ns'] = t + pd.Timedelta(nanoseconds=1789)\n"
                        "    df['early'] = t - pd.Timedelta(days=30000, nanoseconds=1)\n"
                        "    df['span'] = t - t.min() + pd.Timedelta(nanoseconds=-1)\n    return df\n"),
                   change_type("paris", "Text"), change_type("ns", "Text"), change_type("early", "Text")}};
        c << Case{"code_answer_indexed", {code("def f(df):\n    return df.set_index('id')\n"), sort({"id"}, {false})}};
        c << Case{"code_answer_indexed_twice",
                  {code("def f(df):\n    return df.set_index(['region', 'id']).sort_index()\n")}};
        // Series answers of UDFs placed by their index, as pandas places them.
        c << Case{"udf_reversed_series",
                  {udf_formula("udf_rev(col[name])", "def udf_rev(s):\n    return s[::-1]\n")}};
        c << Case{"udf_sorted_series",
                  {udf_formula("udf_desc(col[units])", "def udf_desc(x):\n    return x.sort_values(ascending=False) * 10\n")}};
        c << Case{"udf_gets_nullable_types",
                  {udf_formula("udf_kind(col[units])", "def udf_kind(x):\n    return x.astype(str) + '/' + str(x.dtype)\n")}};
        for (const UdfAnswer& a : UDF_ANSWERS)
            c << Case{QStringLiteral("udf_answer_") + a.name,
                      {udf_formula(QStringLiteral("udf_f(col[%1])").arg(QLatin1String(a.column)), udf_answer_code(a))}};
        // Group medians over -0.0 and 0.0 under boolean keys, at several
        // block sizes.
        c << Case{"group_median_zeros_boolean_keys",
                  {step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"k"}},
                                             {P::GROUP_BY_AGG_DICT, TextListDict{{"z", {"median", "count"}}}}}),
                   formula("1 / col[z_median] < 0", "negative")},
                  "zeros.csv", {}, nullptr, 24, {64, 256}};
        // JSON in each layout: a table (its index a column), a split naming a
        // column twice, nested values, objects one after another.
        for (const QString& file : QStringList{"table.json", "table_keyed.json", "table_dates.json", "table_index_column.json",
                                               "split_twice.json", "nested.json", "nested.jsonl",
                                               "concatenated.json", "columns_nested.json"})
            c << Case{"json_layout_" + QString(file).replace('.', '_'), {}, file};
        // Whole numbers with blanks (units, q) through each step kind: the
        // worksheet's integers, pandas' Int64 where a value is missing, over
        // blocks that hold the blanks and blocks that do not.
        for (const auto& [name, steps] : whole_number_steps())
            c << Case{"whole_blanks_" + name, steps, "data.csv", {}, nullptr, 96, {300, 4096}};
        c << Case{"join_json_file", {step(StepType::JOIN, {{P::RIGHT_WS_UUID, "u-right"},
                                                           {P::RIGHT_WS_NAME, "right"},
                                                           {P::CONN_CONF, ConnConfPtr(std::make_shared<LocalFileConnConf>(data("right.json")))},
                                                           {P::LEFT_KEY_COLUMN_NAME, "region"},
                                                           {P::RIGHT_KEY_COLUMN_NAME, "region"},
                                                           {P::JOIN_TECHNIQUE, "left"},
                                                           {P::JOIN_SUFFIX_FOR_OVERLAP, "_r"},
                                                           {P::JOIN_SUMMARY_COLUMN, false}})}};
        return c;
    }

    // Runs the jobs in one Python process; the answer by job id.
    // The engines whose exported code runs here.
    QStringList pandas_and_dask() const { return _dask ? QStringList{"PANDAS", "DASK"} : QStringList{"PANDAS"}; }

    // `setup`: Python run before the jobs.
    QHash<QString, QJsonObject> run_jobs(const QJsonArray& jobs, const QString& file, const QString& setup = {})
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        f.write(QJsonDocument(jobs).toJson());
        f.close();
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PYTHONIOENCODING", "utf-8");
        env.insert("PYTHONDONTWRITEBYTECODE", "1");
        // Database sources read their password from here.
        env.insert("LVX_SOURCE_PASSWORD", _servers.password);
        p.setProcessEnvironment(env);
        p.start("/usr/bin/python3",
                {"-c", QString::fromLatin1(oracle::DUMP) + setup + QLatin1Char('\n') + QString::fromLatin1(RUNNER), file});
        p.waitForFinished(600000);
        QHash<QString, QJsonObject> out;
        for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.contains("id"))
                out.insert(o["id"].toString(), o);
        }
        if (out.size() < jobs.size())
            qWarning("python stopped early: %s", p.readAllStandardError().right(3000).constData());
        return out;
    }

    // The worksheet of `steps` over the file `path` against its exported
    // pandas and Dask code (library and notebook; Dask at `dask_sizes`),
    // run after `setup`: what differs, one line a run.
    QStringList code_against_worksheet(const QString& path, const StepList& steps, const QString& name,
                                       const QList<int>& dask_sizes, const QString& setup = {})
    {
        const ReadResult read = FileReader::read(path);
        if (!read.df)
            return {"the worksheet cannot read the file: " + read.op_result.msg};
        DataFramePtr df = read.df;
        StepList all{load_step(path)};
        for (const StepPtr& s : steps) {
            df = StepExecutor::apply(df, *s).df;
            all.push_back(s);
        }
        QJsonArray jobs;
        for (const QString& engine : pandas_and_dask()) {
            const CodeGenRequest r = request(engine, {"PYTHON_LIB", "JUPYTER"}, name, all);
            for (const QString& f : CodeGenerator::generate(r, _dir.filePath("code/" + name + "_" + engine)))
                for (const int size : engine == "DASK" ? dask_sizes : QList<int>{0}) {
                    QJsonObject job{{"id", QStringLiteral("%1|%2|%3").arg(engine, QFileInfo(f).suffix()).arg(size)},
                                    {"kind", f.endsWith(".ipynb") ? "notebook" : "library"},
                                    {"path", f}};
                    if (size)
                        job["blocksize"] = size;
                    jobs.append(job);
                }
        }
        const QHash<QString, QJsonObject> got = run_jobs(jobs, _dir.filePath("jobs_" + name + ".json"), setup);
        QStringList failures;
        for (const QJsonValue& j : jobs) {
            const QString id = j.toObject()["id"].toString();
            const QJsonObject o = got.value(id);
            if (!o.contains("frame")) {
                failures << id + ": " + o.value("error").toString("no answer");
                continue;
            }
            QJsonObject frame = o["frame"].toObject();
            QString d = integer_difference(df, &frame);
            if (d.isEmpty())
                d = oracle::difference(df, frame);
            if (!d.isEmpty())
                failures << id + ": " + d;
        }
        return failures;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QVERIFY(QDir().mkpath(_dir.filePath("data")));
        QVERIFY(write_text(data("data.csv"), data_csv()));
        QVERIFY(write_text(data("right.csv"), right_csv()));
        QVERIFY(write_text(data("dates.csv"), dates_csv()));
        QVERIFY(write_text(data("edge.csv"), edge_csv()));
        QVERIFY(write_text(data("huge.csv"), "id,u,i\n1,18446744073709551615,9223372036854775807\n"
                                             "2,18446744073709551608,-1\n3,18446744073709551001,9223372036854775806\n"
                                             "4,18446744073709551400,0\n"));
        QVERIFY(write_text(data("texts.csv"), texts_csv()));
        QVERIFY(write_text(data("trailing.csv"), trailing_csv()));
        QVERIFY(write_text(data("keys.csv"), keys_csv()));
        QVERIFY(write_text(data("right_blank.csv"), right_blank_csv()));
        // Latin-1 (no byte from 0x80 to 0x9F), Windows-1252 (curly quotes,
        // a euro sign, a dash) and bytes that are not UTF-8 among UTF-8 text.
        QVERIFY(write_bytes(data("latin1.csv"), encoded_csv("\xE9t\xE9 Z\xFCrich \xDF\xF1")));
        QVERIFY(write_bytes(data("cp1252.csv"), encoded_csv("\x93q\x94 \x80 5\x96\x39 caf\xE9")));
        QVERIFY(write_bytes(data("stray.csv"), encoded_csv("Z\xC3\xBCrich caf\xE9 \xFF\xFE end")));
        QVERIFY(write_text(data("quoted_lines.csv"), quoted_lines_csv()));
        QVERIFY(write_text(data("zeros.csv"), zeros_csv()));
        QVERIFY(write_text(data("one_value.csv"), one_value_csv(30)));
        QVERIFY(write_text(data("one_value_large.csv"), one_value_csv(7000)));
        // The JSON layouts the worksheet reads.
        QVERIFY(write_text(data("table.json"),
                           R"({"schema":{"fields":[{"name":"index","type":"integer"},{"name":"a","type":"number"},)"
                           R"({"name":"b","type":"string"},{"name":"e","type":"string"}],"primaryKey":["index"],)"
                           R"("pandas_version":"1.4.0"},"data":[{"index":0,"a":1.5,"b":"x","e":{"k":1}},)"
                           R"({"index":1,"a":null,"b":null,"e":[1,"t"]},{"index":2,"a":3.0,"b":"z","e":null}]})"));
        QVERIFY(write_text(data("table_keyed.json"),
                           R"({"schema":{"fields":[{"name":"b","type":"string"},{"name":"d","type":"number"}],)"
                           R"("primaryKey":["b"],"pandas_version":"1.4.0"},"data":[{"b":"y","d":1.5},{"b":"x","d":2.0}]})"));
        QVERIFY(write_text(data("table_dates.json"),
                           R"({"schema":{"fields":[{"name":"index","type":"integer"},{"name":"d","type":"datetime"},)"
                           R"({"name":"n","type":"number"}],"primaryKey":["index"],"pandas_version":"1.4.0"},)"
                           R"("data":[{"index":0,"d":"2020-01-02T00:00:00.000","n":1.0},{"index":1,"d":null,"n":2.5}]})"));
        QVERIFY(write_text(data("table_index_column.json"),
                           R"({"schema":{"fields":[{"name":"index","type":"integer"},{"name":"index","type":"integer"},)"
                           R"({"name":"a","type":"integer"}],"primaryKey":["index"],"pandas_version":"1.4.0"},)"
                           R"("data":[{"level_0":0,"index":1,"a":3},{"level_0":1,"index":2,"a":4}]})"));
        QVERIFY(write_text(data("split_twice.json"),
                           R"({"columns":["a","b","a","a.1","a"],"index":[0,1,2],)"
                           R"("data":[[1,"x",2,3,4],[5,"y",6,7,8],[9,null,10,11,12]]})"));
        QVERIFY(write_text(data("nested.json"),
                           R"([{"id":1,"o":{"x":1,"y":[1,2.5,"s"],"x":2},"l":[1,{"k":"v"}]},)"
                           R"({"id":2,"o":{"z":null},"l":[]},{"id":3,"o":"text","l":true}])"));
        QVERIFY(write_text(data("nested.jsonl"),
                           "{\"id\": 1, \"o\": {\"x\": [1, {\"y\": \"\u00e9\"}]}}\n{\"id\": 2, \"o\": null}\n"
                           "{\"id\": 3, \"o\": [true, null]}\n"));
        QVERIFY(write_text(data("concatenated.json"),
                           "{\n  \"id\": 1,\n  \"t\": \"a\",\n  \"o\": {\"k\": [1,\n 2]}\n}\n{\"id\": 2, \"t\": \"b\"}"
                           "{\"id\": 3,\n \"o\": []}\n"));
        QVERIFY(write_text(data("columns_nested.json"),
                           R"({"id":{"0":1,"1":2,"2":3},"o":{"0":{"a":1},"1":[2],"2":null}})"));
        _pandas = oracle::available();
        // The same rows as JSON (an array of records and one record a
        // line), a workbook and a SQLite table; the right side as JSON too.
        const ReadResult csv = FileReader::read(data("data.csv"));
        QVERIFY(csv.df);
        QVERIFY(FileWriter::write(csv.df, data("data.json")).success);
        QVERIFY(XlsxWriter::write(csv.df, data("data.xlsx")).success);
        QFile json(data("data.json")), lines(data("data.jsonl"));
        QVERIFY(json.open(QIODevice::ReadOnly) && lines.open(QIODevice::WriteOnly));
        for (const QJsonValue& v : QJsonDocument::fromJson(json.readAll()).array())
            lines.write(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact) + "\n");
        lines.close();
        QVERIFY(FileWriter::write(FileReader::read(data("right.csv")).df, data("right.json")).success);
        if (_pandas) {
            QProcess p;
            p.start("/usr/bin/python3", {"-c", "import sqlite3, sys, pandas as pd\n"
                                               "pd.read_csv(sys.argv[1]).to_sql('t', sqlite3.connect(sys.argv[2]), index=False)",
                                         data("data.csv"), data("data.sqlite")});
            QVERIFY(p.waitForFinished(60000));
            QCOMPARE(p.exitCode(), 0);
            // The same rows in the other layouts pandas writes.
            QProcess layouts;
            layouts.start("/usr/bin/python3",
                          {"-c", "import sys, pandas as pd\ndf = pd.read_json(sys.argv[1], orient='records')\n"
                                 "df.to_json(sys.argv[2])\ndf.to_json(sys.argv[3], orient='split')\n"
                                 "df.to_json(sys.argv[4], orient='values')\n"
                                 "df.set_axis(['r%d' % i for i in range(len(df))][::-1]).to_json(sys.argv[5])\n"
                                 "df.set_axis(list(range(len(df), 0, -1))).rename(columns={df.columns[0]: 'index'})"
                                 ".to_json(sys.argv[6], orient='split')",
                           data("data.json"), data("data_columns.json"), data("data_split.json"),
                           data("data_values.json"), data("data_labels.json"), data("data_split_labels.json")});
            QVERIFY(layouts.waitForFinished(60000));
            QCOMPARE(layouts.exitCode(), 0);
        }
        _dask = python_imports("dask.dataframe");
        if (_pandas && python_imports("psycopg2, pymysql")) {
            if (_servers.start()) {
                for (const char* kind : {"postgresql", "mysql"}) {
                    QProcess p;
                    p.setProcessChannelMode(QProcess::MergedChannels);
                    const int port = QLatin1String(kind) == QLatin1String("mysql") ? _servers.my_port : _servers.pg_port;
                    p.start("/usr/bin/python3", {"-c", SEED_DB, kind, QString::number(port), _servers.user,
                                                 _servers.password, data("data.csv")});
                    QVERIFY(p.waitForFinished(120000));
                    QVERIFY2(p.exitCode() == 0, p.readAll().right(2000).constData());
                }
                _databases = true;
            } else if (!_servers.not_installed || qEnvironmentVariable("CI") == QLatin1String("true")) {
                QFAIL(qPrintable("the test database servers could not be started: " + _servers.error));
            } else {
                qWarning("database sources left out: the servers are not installed: %s", qPrintable(_servers.error));
            }
        }
        if (_pandas && python_imports("sklearn, joblib")) {
            _node.node_root = _dir.filePath("node");
            QVERIFY(QDir().mkpath(_node.node_root));
            _node.wsm = std::make_shared<WorksheetManager>();
            const OPResult loaded = _node.wsm->load(std::make_shared<LocalFileConnConf>(data("data.csv")));
            QVERIFY2(loaded.success, qPrintable(loaded.msg));
            for (const auto& [name, target, type] :
                 {std::tuple<QString, QString, QString>{"region_class", "region", "CLASSIFICATION"},
                  {"price_value", "price", "REGRESSION"}}) {
                const ModelConfigPtr m = build_model(name, target, type);
                QVERIFY2(m, qPrintable(name));
                _models.insert(name, m);
            }
            // Text features among them: the exported code prepares them as the node does.
            QVERIFY(_models["region_class"]->features_list.contains("name"));
        }
    }

    // Every case exports (or is refused with its reason before any file is
    // written), and the pandas and Dask code, library and notebook, give the
    // worksheet's frame.
    void exported_code_reproduces_each_worksheet()
    {
        if (!_pandas)
            QSKIP("Debian's python3-pandas is not installed");
        const QList<Case> all = cases() + prediction_cases();
        QStringList engines{"PANDAS", "SPARK", "RAPIDS", "RAPIDS_MULTI"};
        if (_dask)
            engines << "DASK";
        const QStringList compiled_only{"SPARK", "RAPIDS", "RAPIDS_MULTI"};
        QHash<QString, DataFramePtr> expected;
        QHash<QString, QJsonArray> jobs; // by engine
        QStringList failures;
        int refused = 0;
        for (int i = 0; i < all.size(); ++i) {
            const Case& k = all[i];
            StepList steps{k.database ? step(StepType::LOAD, {{P::CONN_CONF, k.database}}) : load_step(data(k.source))};
            for (const StepPtr& s : k.steps)
                steps.push_back(s);
            DataFramePtr df;
            if (k.database) {
                df = RelationalClient::read_sampled(*std::dynamic_pointer_cast<RelationalConnConf>(k.database)).df;
                QVERIFY(df);
            } else {
                const ReadResult read = FileReader::read(data(k.source));
                QVERIFY2(read.df, qPrintable(read.op_result.msg));
                df = read.df;
            }
            const DataFramePtr loaded = df;
            QStringList known = df->columns();
            try {
                for (std::size_t s = 1; s < steps.size(); ++s) {
                    df = steps[s]->step_type == StepType::NODE_PREDICT ? ModelNode::run_predict_step(_node, df, *steps[s]).df
                                                                       : StepExecutor::apply(df, *steps[s]).df;
                    known += df->columns();
                }
            } catch (const std::exception& e) {
                failures << QStringLiteral("%1: the engine refused the case: %2").arg(k.name, QString::fromUtf8(e.what()));
                continue;
            }
            expected.insert(k.name, df);
            for (const QString& engine : engines) {
                const QString dir = _dir.filePath(QStringLiteral("code/%1_%2").arg(k.name, engine));
                CodeGenRequest r = request(engine, {"JUPYTER", "PYTHON_LIB"}, QStringLiteral("c%1").arg(i), steps);
                r.known_columns = known;
                r.predict_model = [this](const Step& s) { return ModelNode::predict_model(_node, s); };
                // A database source's frame as the node holds it.
                if (k.database)
                    r.source_frame = loaded;
                QStringList files;
                try {
                    files = CodeGenerator::generate(r, dir);
                } catch (const UserError& e) {
                    const QString why = QString::fromUtf8(e.what());
                    if (k.refused.isEmpty() || !why.contains(k.refused))
                        failures << QStringLiteral("%1 (%2): refused: %3").arg(k.name, engine, why);
                    else
                        ++refused;
                    if (QDir(dir).exists() && !QDir(dir).isEmpty())
                        failures << QStringLiteral("%1 (%2): refused after writing files").arg(k.name, engine);
                    continue;
                }
                if (!k.refused.isEmpty())
                    failures << QStringLiteral("%1 (%2): exported, though it should be refused").arg(k.name, engine);
                for (const QString& f : files) {
                    const QString kind = compiled_only.contains(engine) ? "compile"
                                         : f.endsWith(".ipynb")       ? "notebook"
                                                                      : "library";
                    // The file's suffix too: a compiled notebook and library are two jobs.
                    QJsonObject job{{"id", QStringLiteral("%1|%2|%3|%4").arg(k.name, engine, kind, QFileInfo(f).suffix())},
                                    {"kind", kind},
                                    {"path", f}};
                    if (engine != "DASK") {
                        jobs[engine].append(job);
                        continue;
                    }
                    for (const int size : QList<int>{k.dask_blocksize} + k.more_blocksizes) {
                        QJsonObject sized = job;
                        if (size != k.dask_blocksize)
                            sized["id"] = job["id"].toString() + QStringLiteral("|%1").arg(size);
                        sized["blocksize"] = size;
                        jobs[engine].append(sized);
                    }
                }
            }
        }
        int equal = 0, compiled = 0;
        for (const QString& engine : engines) {
            const QHash<QString, QJsonObject> got =
                run_jobs(jobs[engine], _dir.filePath(QStringLiteral("jobs_%1.json").arg(engine)));
            for (const QJsonValue& j : jobs[engine]) {
                const QString id = j.toObject()["id"].toString();
                const QJsonObject o = got.value(id);
                if (o.value("compiled").toBool()) {
                    ++compiled;
                    continue;
                }
                if (!o.contains("frame")) {
                    failures << QStringLiteral("%1: %2").arg(id, o.value("error").toString("no answer"));
                    continue;
                }
                const DataFramePtr want = expected.value(id.section('|', 0, 0));
                QJsonObject frame = o["frame"].toObject();
                QString d = integer_difference(want, &frame);
                if (d.isEmpty())
                    d = oracle::difference(want, frame, 1e-9);
                if (d.isEmpty())
                    ++equal;
                else
                    failures << QStringLiteral("%1: %2").arg(id, d);
            }
        }
        qInfo("exported code: %d runs equal to the worksheet, %d Spark and RAPIDS files compiled, %d exports "
              "refused with their reason, %d differ",
              equal, compiled, refused, int(failures.size()));
        for (const QString& f : failures)
            qWarning("%s", qPrintable(f));
        QVERIFY2(failures.isEmpty(), "exported code that differs from the worksheet, or refused without its reason");
    }

    // The worksheet's answers of user functions equal pandas' over the same
    // function: a UDF's Series placed by its index (df['out'] = f(...)), the
    // frame custom code gets typed as pandas' nullable types (whole numbers
    // and booleans with blanks), its answer's named index a column, its times
    // as the engine stores them (to the microsecond, rounded down; a zone's
    // as UTC).
    void user_functions_answer_as_pandas_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("dtypes"); // pandas' read_csv dtype=, as the worksheet hands the columns
        QTest::addColumn<StepPtr>("user_step");
        QTest::addColumn<QString>("apply");  // pandas' use of the function over df
        auto udf = [](const QString& expr, const QString& text) {
            return step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, "out"},
                                                {P::FORMULA_EXPRESSION, expr},
                                                {P::UDF_DEF_CODE_LIST, QStringList{text}}});
        };
        const QString data_types = "{'units': 'Int64', 'q': 'Int64'}";
        QTest::newRow("udf reversed") << "data.csv" << data_types
                                      << udf("udf_rev(col[name])", "def udf_rev(s):\n    return s[::-1]\n")
                                      << "df['out'] = udf_rev(df['name'])";
        QTest::newRow("udf sorted") << "data.csv" << data_types
                                    << udf("udf_desc(col[units])",
                                           "def udf_desc(x):\n    return x.sort_values(ascending=False) * 10\n")
                                    << "df['out'] = udf_desc(df['units'])";
        QTest::newRow("udf of two columns by index")
            << "data.csv" << data_types
            << udf("udf_pair(col[price], col[id])",
                   "def udf_pair(a, b):\n    return (a * 0 + b).sort_values(ascending=False).iloc[::-1]\n")
            << "df['out'] = udf_pair(df['price'], df['id'])";
        QTest::newRow("udf of nullable types") << "data.csv" << data_types
                                               << udf("udf_kind(col[q])",
                                                      "def udf_kind(x):\n    return x.astype(str) + '/' + str(x.dtype)\n")
                                               << "df['out'] = udf_kind(df['q'])";
        for (const UdfAnswer& a : UDF_ANSWERS)
            QTest::newRow(a.name) << "data.csv" << data_types
                                  << udf(QStringLiteral("udf_f(col[%1])").arg(QLatin1String(a.column)), udf_answer_code(a))
                                  << QStringLiteral("df['out'] = udf_f(df['%1'])").arg(QLatin1String(a.column));
        QTest::newRow("code of nullable types")
            << "data.csv" << data_types
            << code("def f(df):\n    df = df.copy()\n    df['u'] = df['units'].astype(str)\n"
                    "    df['ut'] = str(df['units'].dtype)\n    return df\n")
            << "df = f(df)";
        QTest::newRow("code of nullable booleans")
            << "edge.csv" << "{'b': 'boolean'}"
            << code("def f(df):\n    df = df.copy()\n    df['bs'] = df['b'].astype(str)\n"
                    "    df['bt'] = str(df['b'].dtype)\n    return df\n")
            << "df = f(df)";
        QTest::newRow("code answer times")
            << "data.csv" << data_types
            << code("import pandas as pd\n\ndef f(df):\n    df = df.copy()\n    t = pd.to_datetime(df['when'])\n"
                    "    df['paris'] = t.dt.tz_localize('Europe/Paris')\n"
                    "    df['ns'] = t + pd.Timedelta(nanoseconds=1789)\n"
                    "    df['early'] = t - pd.Timedelta(days=30000, nanoseconds=1)\n    return df\n")
            << "df = f(df)";
        QTest::newRow("code answer indexed") << "data.csv" << data_types
                                             << code("def f(df):\n    return df.set_index('id')\n")
                                             << "df = f(df).reset_index()";
    }

    void user_functions_answer_as_pandas()
    {
        QFETCH(QString, source);
        QFETCH(QString, dtypes);
        QFETCH(StepPtr, user_step);
        QFETCH(QString, apply);
        if (!_pandas)
            QSKIP("Debian's python3-pandas is not installed");
        const ReadResult read = FileReader::read(data(source));
        QVERIFY2(read.df, qPrintable(read.op_result.msg));
        const DataFramePtr ours = StepExecutor::apply(read.df, *user_step).df;
        QVERIFY(ours);
        // The user's code, then its use; pandas' nullable types as pandas
        // holds plain columns (whole numbers with blanks float64, booleans
        // with blanks objects).
        const StepParams& p = user_step->step_params;
        const QString text = user_step->step_type == StepType::RUN_CODE
                                 ? p.value(P::CODE_BLOCK).to_text()
                                 : p.value(P::UDF_DEF_CODE_LIST).to_text_list().join("\n");
        const QString py = QString::fromLatin1(oracle::DUMP) +
                           QStringLiteral("df = pd.read_csv(sys.argv[1], dtype=%1, float_precision='round_trip')\nexec(sys.argv[2])\n%2\n"
                                          "for _c in df.columns:\n"
                                          "    _s = df[_c]\n"
                                          "    if str(_s.dtype) == 'Int64':\n"
                                          "        df[_c] = _s.astype('float64') if _s.isna().any() else _s.astype('int64')\n"
                                          "    elif str(_s.dtype).startswith('datetime64[ns, '):\n"
                                          "        df[_c] = _s.dt.tz_convert('UTC').dt.tz_localize(None).dt.floor('us')\n"
                                          "    elif str(_s.dtype) == 'datetime64[ns]':\n"
                                          "        df[_c] = _s.dt.floor('us')\n"
                                          "    elif str(_s.dtype) == 'boolean':\n"
                                          "        df[_c] = _s.astype(object).where(_s.notna(), np.nan) if _s.isna().any() "
                                          "else _s.astype(bool)\n"
                                          "print(json.dumps(_dump(df)))\n")
                               .arg(dtypes, apply);
        const QString d = oracle::difference(ours, oracle::run(py, {data(source), text}));
        QVERIFY2(d.isEmpty(), qPrintable(d));
    }

    // describe()'s quartiles of columns holding -0.0 and 0.0 take pandas'
    // zero signs (its interpolation between the values around each quartile).
    void describe_quartiles_keep_pandas_zero_signs_data()
    {
        QTest::addColumn<QString>("values"); // the column, in file order
        QTest::newRow("-0.0 then 0.0") << "-0.0 0.0";
        QTest::newRow("0.0 then -0.0") << "0.0 -0.0";
        QTest::newRow("two -0.0") << "-0.0 -0.0";
        QTest::newRow("one -0.0") << "-0.0";
        QTest::newRow("three zeros") << "-0.0 0.0 -0.0";
        QTest::newRow("three zeros, 0.0 first") << "0.0 -0.0 -0.0";
        QTest::newRow("three zeros, 0.0 last") << "-0.0 -0.0 0.0";
        QTest::newRow("four zeros") << "-0.0 -0.0 -0.0 0.0";
        QTest::newRow("zeros between numbers") << "-1 -0.0 -0.0 2";
        QTest::newRow("mixed zeros between numbers") << "1 -0.0 0.0 2";
        QTest::newRow("with a blank") << "-0.0  0.0 -0.0 -0.0";
        QStringList many;
        for (int i = 0; i < 41; ++i)
            many << (i % 5 == 0 ? "-3" : i % 7 == 0 ? "4" : i % 3 ? "-0.0" : "0.0");
        QTest::newRow("many") << many.join(' ');
    }

    void describe_quartiles_keep_pandas_zero_signs()
    {
        QFETCH(QString, values);
        if (!_pandas)
            QSKIP("Debian's python3-pandas is not installed");
        const QString file = data("describe_" + QString::number(qHash(QByteArray(QTest::currentDataTag()))) + ".csv");
        QStringList lines{"id,x"};
        const QStringList v = values.split(' ');
        for (int i = 0; i < v.size(); ++i)
            lines << QString::number(i) + "," + v[i];
        QVERIFY(write_text(file, lines.join('\n') + '\n'));
        const ReadResult read = FileReader::read(file);
        QVERIFY2(read.df, qPrintable(read.op_result.msg));
        const QJsonObject ours = oracle::dump(read.df->describe());
        const QJsonObject theirs = oracle::frame(
            "pd.read_csv(sys.argv[1], float_precision='round_trip').describe().reset_index()", {file});
        QVERIFY(!theirs.isEmpty());
        QCOMPARE(ours["columns"], theirs["columns"]);
        const QJsonArray oc = ours["cells"].toArray(), tc = theirs["cells"].toArray();
        QCOMPARE(oc.size(), 8);
        QCOMPARE(tc.size(), 8);
        for (int r : {0, 4, 5, 6}) // count and the quartiles
            for (int c = 0; c < 3; ++c) {
                const QString o = oc[r].toArray()[c].toString(), t = tc[r].toArray()[c].toString();
                QVERIFY2(oracle::same_cell(o, t, false, 0), qPrintable(QStringLiteral("%1 of column %2: ours %3, pandas %4")
                                                                           .arg(tc[r].toArray()[0].toString())
                                                                           .arg(c)
                                                                           .arg(o, t)));
            }
    }

    // The exported code's final frame written as CSV is the worksheet's CSV
    // export byte for byte, for whole numbers with blanks through each step
    // kind (pandas would write them as floats: "14.0").
    void exported_csv_equals_worksheet_export()
    {
        if (!_pandas)
            QSKIP("Debian's python3-pandas is not installed");
        QJsonArray jobs;
        QHash<QString, QByteArray> expected;
        for (const auto& [name, steps] : whole_number_steps()) {
            StepList all{load_step(data("data.csv"))};
            DataFramePtr df = FileReader::read(data("data.csv")).df;
            QVERIFY(df);
            for (const StepPtr& s : steps) {
                all.push_back(s);
                df = StepExecutor::apply(df, *s).df;
            }
            const QString theirs = _dir.filePath("export_" + name + ".csv");
            QVERIFY(FileWriter::write_csv(df, theirs).success);
            expected.insert(name, read_bytes(theirs));
            // Each run writes a target of its own.
            for (const QString& engine : pandas_and_dask())
                for (const QString kind : {"PYTHON_LIB", "JUPYTER"})
                    for (const int size : engine == "DASK" ? QList<int>{96, 4096} : QList<int>{0}) {
                        const QString id = QStringLiteral("%1|%2|%3|%4").arg(name, engine, kind).arg(size);
                        const QString tag = QString(id).replace('|', '_');
                        const QString out = _dir.filePath("code_export_" + tag + ".csv");
                        CodeGenRequest r = request(engine, {kind}, "csv_" + tag, all);
                        r.export_data_step =
                            step(StepType::SAVE, {{P::CONN_CONF, ConnConfPtr(std::make_shared<LocalFileConnConf>(out))}});
                        for (const QString& f : CodeGenerator::generate(r, _dir.filePath("code/csv_" + tag))) {
                            QJsonObject job{{"id", id}, {"kind", f.endsWith(".ipynb") ? "notebook" : "library"},
                                            {"path", f}, {"out", out}};
                            if (size)
                                job["blocksize"] = size;
                            jobs.append(job);
                        }
                    }
        }
        const QHash<QString, QJsonObject> got = run_jobs(jobs, _dir.filePath("jobs_csv.json"));
        QStringList failures;
        for (const QJsonValue& j : jobs) {
            const QJsonObject job = j.toObject();
            const QString id = job["id"].toString();
            if (!got.value(id).contains("frame")) {
                failures << id + ": " + got.value(id).value("error").toString("no answer");
                continue;
            }
            const QByteArray code_csv = read_bytes(job["out"].toString());
            const QByteArray want = expected.value(id.section('|', 0, 0));
            if (code_csv != want) {
                const QList<QByteArray> a = code_csv.split('\n'), b = want.split('\n');
                int line = 0;
                while (line < a.size() && line < b.size() && a[line] == b[line])
                    ++line;
                failures << QStringLiteral("%1: line %2: code '%3', worksheet '%4'")
                                .arg(id)
                                .arg(line + 1)
                                .arg(QString::fromUtf8(a.value(line)), QString::fromUtf8(b.value(line)));
            }
        }
        for (const QString& f : failures)
            qWarning("%s", qPrintable(f));
        QVERIFY2(failures.isEmpty(), "the code's CSV differs from the worksheet's export");
    }

    // JSON columns are typed by the kinds of their values as the worksheet
    // types them (a column mixing numbers and text is text, each value as
    // pandas shows it), in every layout; the exported pandas and Dask code
    // then gives the worksheet's frame through each step kind.
    void exported_json_kinds_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<StepList>("steps");
        const QByteArray mixed = R"([{"c":12.5,"n":1},{"c":"word","n":2},{"c":7,"n":3}])";
        QTest::newRow("mixed, LEFT") << "mixed.json" << mixed << StepList{formula("LEFT(col[c], 3)", "l")};
        QTest::newRow("mixed, sorted") << "mixed.json" << mixed << StepList{sort({"c"}, {true})};
        QTest::newRow("mixed, filtered") << "mixed.json" << mixed << StepList{filter("col[c] == '7'")};
        QTest::newRow("mixed, grouped")
            << "mixed.json" << mixed
            << StepList{step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"c"}},
                                                  {P::GROUP_BY_AGG_DICT, TextListDict{{"n", {"sum"}}}}})};
        QTest::newRow("mixed, code") << "mixed.json" << mixed
                                     << StepList{code("def f(df):\n    df = df.copy()\n"
                                                      "    df['k'] = df['c'].map(type).map(lambda t: t.__name__)\n"
                                                      "    return df\n")};
        QTest::newRow("number forms among text")
            << "forms.json"
            << QByteArray(R"([{"c":1.0,"i":1},{"c":"x","i":2},{"c":1e3,"i":3},{"c":-0.0,"i":4},{"c":1e300,"i":5},)"
                          R"({"c":1.5e-7,"i":6},{"c":123456789012345678,"i":7},{"c":0.1,"i":8},{"c":true,"i":9},)"
                          R"({"c":false,"i":10},{"c":{"a":1},"i":11},{"c":[1,2.5],"i":12},{"c":null,"i":null},)"
                          R"({"c":1e15,"i":14},{"c":1e16,"i":15},{"c":1e17,"i":16},{"c":1e20,"i":17},{"c":1e21,"i":18},)"
                          R"({"c":1e22,"i":19},{"c":123456789.125,"i":20},{"c":1e-4,"i":21},{"c":1e-5,"i":22},)"
                          R"({"c":1e-6,"i":23},{"c":1e-7,"i":24},{"c":2.5e-10,"i":25},{"c":-1e300,"i":26},)"
                          R"({"c":1.7976931348623157e308,"i":28},{"c":100.0,"i":29},)"
                          R"({"c":12345678901234567890,"i":30},{"c":-7,"i":31},{"c":1.25E+2,"i":32},{"c":0.000123,"i":33}])")
            << StepList{filter("col[i] > 1")};
        QTest::newRow("booleans and numbers")
            << "bools.json" << QByteArray(R"([{"b":true,"f":1,"z":null},{"b":1,"f":2.5,"z":null},{"b":null,"f":null,"z":null}])")
            << StepList{sort({"b"}, {false})};
        // pandas' to_json(orient='index'), read back as a columns layout: each
        // row a column, of mixed kinds where the row mixes them.
        QTest::newRow("index layout")
            << "index.json" << QByteArray(R"({"0":{"c":12.5,"n":"a"},"1":{"c":"word","n":null},"2":{"c":7,"n":3}})")
            << StepList{formula("LEFT(col[0], 3)", "l"), sort({"0"}, {true}), filter("col[0] == '12.5' or col[2] > 5")};
        QTest::newRow("columns layout")
            << "columns.json" << QByteArray(R"({"c":{"0":"a","1":2,"2":true},"n":{"0":1.5,"1":2,"2":null}})")
            << StepList{sort({"c"}, {true})};
        QTest::newRow("lines") << "mixed.jsonl" << QByteArray("{\"c\": 1, \"d\": \"2020-01-02\"}\n{\"c\": \"t\", \"d\": 3}\n")
                               << StepList{formula("CONCAT(col[c], '|', col[d])", "j")};
    }

    void exported_json_kinds()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, text);
        QFETCH(StepList, steps);
        if (!_pandas)
            QSKIP("Debian's python3-pandas is not installed");
        const QString tag = QString(QTest::currentDataTag()).replace(QRegularExpression("[^a-z]+"), "_");
        const QString path = data("kinds_" + tag + "_" + file);
        QVERIFY(write_bytes(path, text));
        const QStringList failures = code_against_worksheet(path, steps, "kinds_" + tag, {16, 4096});
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join("\n")));
    }

    // Parquet sources in the exported code hold what the worksheet holds:
    // times in UTC as naive UTC times, dates as ISO text, whole numbers with
    // missing values as integers (Int64), pandas' other nullable types as
    // plain ones, GeoParquet's WKB geometry as its WKT text. This Python has
    // no parquet reader: pandas' read_parquet (asked for nullable types) and
    // Dask's give the frames pyarrow makes of the file, built here, and the
    // rest of the code runs as exported.
    void exported_parquet_as_worksheet_data()
    {
        QTest::addColumn<QString>("select");   // the rows DuckDB writes to the file
        QTest::addColumn<QString>("nullable"); // pyarrow's frame with use_nullable_dtypes=True
        QTest::addColumn<QString>("plain");    // and without
        QTest::addColumn<StepList>("steps");
        QTest::addColumn<QString>("options"); // more options of the COPY
        QTest::newRow("times in UTC")
            << "SELECT * FROM (VALUES (1::BIGINT, TIMESTAMPTZ '2021-11-03 10:50:00+00'), (2, NULL), "
               "(3, TIMESTAMPTZ '2021-11-03 12:50:00.25+02'), (4, TIMESTAMPTZ '1700-01-01 00:00:00+00')) t(i, t)"
            << "pd.DataFrame({'i': pd.array([1, 2, 3, 4], dtype='Int64'), 't': pd.to_datetime(['2021-11-03 10:50:00+00:00', "
               "None, '2021-11-03 10:50:00.25+00:00', '1700-01-01 00:00:00+00:00'], utc=True)})"
            << "pd.DataFrame({'i': [1, 2, 3, 4], 't': pd.to_datetime(['2021-11-03 10:50:00+00:00', "
               "None, '2021-11-03 10:50:00.25+00:00', '1700-01-01 00:00:00+00:00'], utc=True)})"
            << StepList{sort({"t"}, {false})} << QString();
        QTest::newRow("dates")
            << "SELECT * FROM (VALUES (DATE '1182-05-03', 'a'), (DATE '2021-11-03', 'b'), (NULL, 'c'), "
               "(DATE '0999-12-31', NULL)) t(d, s)"
            << "pd.DataFrame({'d': pd.Series([datetime.date(1182, 5, 3), datetime.date(2021, 11, 3), None, "
               "datetime.date(999, 12, 31)], dtype=object), 's': pd.array(['a', 'b', 'c', None], dtype='string')})"
            << "pd.DataFrame({'d': pd.Series([datetime.date(1182, 5, 3), datetime.date(2021, 11, 3), None, "
               "datetime.date(999, 12, 31)], dtype=object), 's': ['a', 'b', 'c', None]})"
            << StepList{formula("LEFT(col[d], 4)", "y")} << QString();
        QTest::newRow("nullable kinds")
            << "SELECT * FROM (VALUES (1::BIGINT, 10::INTEGER, true, 1.5::DOUBLE, 'x', 7::BIGINT), "
               "(NULL, NULL, NULL, NULL, NULL, 8), (3, 30, false, -2.5, 'z', 9)) t(w, n, b, f, s, k)"
            << "pd.DataFrame({'w': pd.array([1, None, 3], dtype='Int64'), 'n': pd.array([10, None, 30], dtype='Int32'), "
               "'b': pd.array([True, None, False], dtype='boolean'), 'f': pd.array([1.5, None, -2.5], dtype='Float64'), "
               "'s': pd.array(['x', None, 'z'], dtype='string'), 'k': pd.array([7, 8, 9], dtype='Int64')})"
            << "pd.DataFrame({'w': [1.0, np.nan, 3.0], 'n': [10.0, np.nan, 30.0], 'b': [True, None, False], "
               "'f': [1.5, np.nan, -2.5], 's': ['x', None, 'z'], 'k': [7, 8, 9]})"
            << StepList{formula("col[w] + 1", "w1"), filter("col[k] > 7")} << QString();
        // A WKB point (1, 2) and bytes of every class the engine writes as
        // themselves or escaped.
        const QString wkb = "b'\\x01\\x01\\x00\\x00\\x00' + bytes(6) + b'\\xf0\\x3f' + bytes(7) + b'\\x40'";
        const QString frame = "pd.DataFrame({'g': pd.Series([" + wkb + ", None, b'\\\\\\'\" ~\\x7f\\x80\\xffaZ09\\x1f\\n'], "
                              "dtype=object), 'i': pd.array([1, 2, 3], dtype='Int32')})";
        QTest::newRow("bytes")
            << "SELECT * FROM (VALUES ('\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\xF0\\x3F"
               "\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x40'::BLOB, 1), (NULL, 2), "
               "('\\x5C\\x27\\x22\\x20\\x7E\\x7F\\x80\\xFFaZ09\\x1F\\x0A'::BLOB, 3)) t(g, i)"
            << frame << QString(frame).replace("dtype='Int32'", "dtype='int32'") << StepList{sort({"i"}, {false})}
            << QString();
        // GeoParquet's WKB: the worksheet holds the WKT text, later steps
        // take it; in either byte order, with Z or M, an EWKB header with an
        // SRID, nested collections and empty parts.
        const QStringList geometry{
            "01010000000000000000003e400000000000002440",
            QString(),
            "000000000200000002bff800000000000040000000000000004341c37937e080003fb999999999999a",
            "01eb030000010000000400000000000000000000000000000000000000000000000000f03f0000000000001040000000"
            "000000000000000000000000400000000000001040000000000000104000000000000008400000000000000000000000"
            "0000000000000000000000f03f",
            "0104000060e61000000200000001d1070000000000000000f03f0000000000000040000000000000008001d107000000"
            "0000000000f87f000000000000f87f000000000000f87f",
            "0107000000030000000101000000000000000000f03f0000000000000040010700000001000000010500000001000000"
            "0102000000020000000000000000000000000000000000000048afbc9af2d77a3ec976be9f0c24fe4001060000000000"
            "0000"};
        QStringList values, bytes;
        for (int i = 0; i < geometry.size(); ++i) {
            values << QStringLiteral("(%1, %2)").arg(i + 1).arg(geometry[i].isEmpty() ? QStringLiteral("NULL")
                                                                                       : "from_hex('" + geometry[i] + "')");
            bytes << (geometry[i].isEmpty() ? QStringLiteral("None") : "bytes.fromhex('" + geometry[i] + "')");
        }
        const QString shapes = "pd.DataFrame({'i': pd.array(list(range(1, %1)), dtype='Int32'), 'geometry': pd.Series([%2], "
                               "dtype=object)})";
        const QString shapes_nullable = shapes.arg(geometry.size() + 1).arg(bytes.join(", "));
        QTest::newRow("geometry")
            << "SELECT * FROM (VALUES " + values.join(", ") + ") t(i, geometry)" << shapes_nullable
            << QString(shapes_nullable).replace("dtype='Int32'", "dtype='int32'")
            << StepList{formula("LEFT(col[geometry], 12)", "kind"), sort({"i"}, {false})}
            << QStringLiteral(", KV_METADATA {geo: '{\"version\":\"1.0.0\",\"primary_column\":\"geometry\","
                              "\"columns\":{\"geometry\":{\"encoding\":\"WKB\",\"geometry_types\":[]}}}'}");
    }

    void exported_parquet_as_worksheet()
    {
        QFETCH(QString, select);
        QFETCH(QString, nullable);
        QFETCH(QString, plain);
        QFETCH(StepList, steps);
        QFETCH(QString, options);
        if (!_pandas)
            QSKIP("Debian's python3-pandas is not installed");
        const QString tag = QString(QTest::currentDataTag()).replace(' ', '_');
        const QString path = data("pq_" + tag + ".parquet");
        duck::QueryResult q;
        QVERIFY(!FrameStore::instance()
                     .connection()
                     ->execute(QStringLiteral("COPY (%1) TO %2 (FORMAT parquet%3)")
                                   .arg(select, duck::Connection::quote_literal(path), options),
                               &q)
                     .error);
        const QString setup = QStringLiteral(
            "import datetime\n"
            "def _nullable():\n    return %1\n"
            "def _plain():\n    return %2\n"
            "def _read_parquet(path, use_nullable_dtypes=False, **kw):\n"
            "    return _nullable() if use_nullable_dtypes else _plain()\n"
            "pd.read_parquet = _read_parquet\n"
            "try:\n"
            "    import dask.dataframe as _dd\n"
            "    _dd.read_parquet = lambda path, **kw: _dd.from_pandas(_plain(), npartitions=2)\n"
            "except ImportError:\n    pass\n")
                                  .arg(nullable, plain);
        const QStringList failures = code_against_worksheet(path, steps, "pq_" + tag, {96}, setup);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join("\n")));
    }

    // Row labels of a JSON layout other than the positions 0, 1, ... are a
    // first column, named as pandas' reset_index() names it; positions are
    // left out. The exported pandas and Dask code read them so.
    void exported_json_keeps_row_labels_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("pandas"); // pandas' read of sys.argv[1]
        const QString opts = "dtype=False, convert_axes=False, precise_float=True";
        // (Whole numbers with a blank: the worksheet's integers, Int64.)
        QTest::newRow("columns") << QByteArray(R"({"a":{"r1":1,"r2":2,"r3":null},"b":{"r1":"x","r2":null,"r3":"z"}})")
                                 << "pd.read_json(sys.argv[1], " + opts + ").reset_index().astype({'a': 'Int64'})";
        QTest::newRow("split") << QByteArray(R"({"columns":["index","v"],"index":["p","q"],"data":[[1,2.5],[3,4.5]]})")
                               << "pd.read_json(sys.argv[1], orient='split', " + opts + ").reset_index()";
        QTest::newRow("split of other numbers")
            << QByteArray(R"({"columns":["v"],"index":[5,7,9],"data":[[1],[2],[3]]})")
            << "pd.read_json(sys.argv[1], orient='split', " + opts + ").reset_index()";
        QTest::newRow("index orient") << QByteArray(R"({"r1":{"a":1,"b":"s"},"r2":{"a":2,"b":"t"}})")
                                      << "pd.read_json(sys.argv[1], " + opts + ").reset_index()";
        QTest::newRow("positions") << QByteArray(R"({"a":{"0":1,"1":2},"b":{"0":"x","1":"y"}})")
                                   << "pd.read_json(sys.argv[1], " + opts + ").reset_index(drop=True)";
    }

    void exported_json_keeps_row_labels()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, pandas);
        if (!_pandas)
            QSKIP("Debian's python3-pandas is not installed");
        const QString tag = QString(QTest::currentDataTag()).replace(' ', '_');
        const QString file = data("labels_" + tag + ".json");
        QVERIFY(write_bytes(file, text));
        const QJsonObject expected = oracle::frame(pandas, {file});
        QVERIFY(!expected.isEmpty());
        QJsonArray jobs;
        for (const QString& engine : pandas_and_dask()) {
            const CodeGenRequest r = request(engine, {"PYTHON_LIB", "JUPYTER"}, "labels_" + tag, {load_step(file)});
            for (const QString& f : CodeGenerator::generate(r, _dir.filePath("code/labels_" + tag + "_" + engine)))
                jobs.append(QJsonObject{{"id", engine + f}, {"kind", f.endsWith(".ipynb") ? "notebook" : "library"},
                                        {"path", f}});
        }
        const QHash<QString, QJsonObject> got = run_jobs(jobs, _dir.filePath("jobs_labels.json"));
        QCOMPARE(got.size(), jobs.size());
        for (const QJsonObject& o : got) {
            QVERIFY2(o.contains("frame"), qPrintable(o["id"].toString() + ": " + o.value("error").toString()));
            QCOMPARE(o["frame"].toObject(), expected);
        }
    }

    // A UDF's Series holding values of rows it was not given, or of a row
    // twice, has no place to go, nor has a list of another length than the
    // column's: the worksheet refuses the step, and so does the exported code.
    void udf_answer_of_other_rows_refused_data()
    {
        QTest::addColumn<QString>("udf");
        QTest::newRow("shifted index") << "def udf_odd(x):\n    return x.set_axis(x.index + 1)\n";
        QTest::newRow("text labels") << "def udf_odd(x):\n    return x.set_axis([str(i) for i in x.index])\n";
        QTest::newRow("index given twice") << "def udf_odd(x):\n    return x.set_axis([0] * len(x))\n";
        QTest::newRow("list of fewer values") << "def udf_odd(x):\n    return list(x)[1:]\n";
        QTest::newRow("array of more values") << "def udf_odd(x):\n    return x.to_numpy().repeat(2)\n";
    }

    void udf_answer_of_other_rows_refused()
    {
        QFETCH(QString, udf);
        if (!_pandas)
            QSKIP("Debian's python3-pandas is not installed");
        const StepPtr s = step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, "out"},
                                                       {P::FORMULA_EXPRESSION, "udf_odd(col[price])"},
                                                       {P::UDF_DEF_CODE_LIST, QStringList{udf}}});
        const ReadResult read = FileReader::read(data("data.csv"));
        QVERIFY(read.df);
        bool refused = false;
        try {
            StepExecutor::apply(read.df, *s);
        } catch (const std::exception&) {
            refused = true;
        }
        QVERIFY2(refused, "the worksheet placed the values of a Series of other rows");
        QJsonArray jobs;
        for (const QString& engine : pandas_and_dask()) {
            const CodeGenRequest r = request(engine, {"PYTHON_LIB"},
                                             "odd_" + QString(QTest::currentDataTag()).replace(' ', '_'),
                                             {load_step(data("data.csv")), s});
            const QStringList files = CodeGenerator::generate(r, _dir.filePath("code/odd_" + engine + r.export_name));
            QCOMPARE(files.size(), 1);
            jobs.append(QJsonObject{{"id", engine}, {"kind", "library"}, {"path", files[0]}, {"blocksize", 96}});
        }
        const QHash<QString, QJsonObject> got = run_jobs(jobs, _dir.filePath("jobs_odd.json"));
        for (const QJsonValue& j : jobs) {
            const QJsonObject o = got.value(j.toObject()["id"].toString());
            QVERIFY2(!o.isEmpty(), "no answer");
            QVERIFY2(!o.contains("frame") && o.value("error").toString().startsWith("ValueError"),
                     qPrintable(j.toObject()["id"].toString() + ": " + o.value("error").toString("a frame")));
        }
    }

    // A prediction in exported code loads only the model file the registry
    // holds for its model: a changed, removed or foreign file is refused with
    // the reason when the code runs; the unchanged file predicts.
    void exported_prediction_loads_only_the_registry_file()
    {
        const ModelConfigPtr classes = _models.value("region_class");
        if (!classes)
            QSKIP("Debian's python3-sklearn is not installed");
        const QString model_file = _node.resolve_path(classes->model_dir) + "/model/model.joblib";
        struct Trial {
            QString name;
            std::function<bool(const QString&)> change; // null: the file is not a model's
            QString error;                              // empty: the code predicts
        };
        const QList<Trial> trials = {
            {"unchanged", [](const QString&) { return true; }, {}},
            {"changed",
             [](const QString& f) {
                 QFile x(f);
                 return x.open(QIODevice::Append) && x.write("\n", 1) == 1;
             },
             "differs from the one the registry recorded"},
            {"removed", [](const QString& f) { return QFile::remove(f); }, "is missing"},
            {"not_a_model", nullptr, "is not a model file"},
        };
        ModelRegistry reg(ModelRegistry::root_from_uri(std::nullopt, _node.node_root));
        QJsonArray jobs;
        for (const Trial& t : trials) {
            // A version of its own, holding a copy of the model (or a joblib
            // file of a list) with its SHA-256 recorded.
            const QString dir = _node.node_root + "/copies/" + t.name;
            const QString file = dir + "/model/model.joblib";
            QVERIFY(QDir().mkpath(dir + "/model"));
            if (t.change) {
                QVERIFY(QFile::copy(model_file, file));
            } else {
                QProcess p;
                p.start("/usr/bin/python3", {"-c", "import joblib, sys; joblib.dump(['features', 'pipeline'], sys.argv[1])", file});
                QVERIFY(p.waitForFinished(60000) && p.exitCode() == 0);
            }
            ModelRegistry::Run run;
            run.experiment_id = reg.get_or_create_experiment("copies");
            run.name = t.name;
            run.artifact_dir = dir;
            run.model_sha256 = ModelNode::file_sha256(file);
            reg.register_version("copy_" + t.name, reg.log_run(run), dir, "{}");
            CodeGenRequest r =
                request("PANDAS", {"PYTHON_LIB"}, "p_" + t.name,
                        {load_step(data("data.csv")), predict("models:/copy_" + t.name + "/1", classes->features_list, "p")});
            r.predict_model = [this](const Step& s) { return ModelNode::predict_model(_node, s); };
            const QStringList files = CodeGenerator::generate(r, _dir.filePath("code/predict_" + t.name));
            QCOMPARE(files.size(), 1);
            // The file is named with its model's name, version and checksum.
            const QByteArray code = read_bytes(files[0]);
            QVERIFY(code.contains(run.model_sha256.toLatin1()) && code.contains("\"version\":1") &&
                    code.contains("\"name\":\"copy_" + t.name.toLatin1() + "\""));
            if (t.change)
                QVERIFY(t.change(file));
            jobs.append(QJsonObject{{"id", t.name}, {"kind", "library"}, {"path", files[0]}});
        }
        const QHash<QString, QJsonObject> got = run_jobs(jobs, _dir.filePath("jobs_predict.json"));
        for (const Trial& t : trials) {
            const QJsonObject o = got.value(t.name);
            const QString error = o.value("error").toString("no answer");
            if (t.error.isEmpty())
                QVERIFY2(o.contains("frame"), qPrintable(t.name + ": " + error));
            else
                QVERIFY2(!o.contains("frame") && error.contains(t.error), qPrintable(t.name + ": " + error));
        }
    }
};

QTEST_MAIN(TestCoreCodegenFidelity)
#include "test_core_codegen_fidelity.moc"
