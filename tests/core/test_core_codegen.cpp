// Generated code: literals, the dependency flow, export names, secrets, and
// the generated notebooks, libraries and workflows run with Debian's Python
// against the engine's own result.
#include "PandasOracle.h"

#include "lumivorexcore/codegen/CodeGenerator.h"
#include "lumivorexcore/codegen/PyExpr.h"
#include "lumivorexcore/codegen/PyLiteral.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepExecutor.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QFileInfo>
#include <QSet>
#include <QtTest>

using namespace lumivorexcore;
using namespace lumivorexcore::codegen;
using P = StepParam;

namespace {

// Runs a generated notebook (its code cells in order, as a kernel would) or
// library (its run()) and prints the resulting frame.
const char* RUNNER = R"PY(
import importlib, os, sys
kind, path = sys.argv[1], sys.argv[2]
os.chdir(os.path.dirname(path))
if kind == 'notebook':
    with open(path, encoding='utf-8') as f:
        nb = json.load(f)
    assert nb['nbformat'] == 4, nb['nbformat']
    ns = {'__name__': '__main__'}
    for cell in nb['cells']:
        if cell['cell_type'] == 'code':
            assert cell['outputs'] == [] and cell['execution_count'] is None
            exec(compile(''.join(cell['source']), path, 'exec'), ns)
    df = ns['df']
else:
    sys.path.insert(0, os.path.dirname(path))
    df = importlib.import_module(os.path.splitext(os.path.basename(path))[0]).run()
if hasattr(df, 'compute'):
    df = df.compute()
print(json.dumps(_dump(df)))
)PY";

// A stand-in for the scheduler's package: enough of DAG and PythonOperator
// for a workflow module to import, with the dependencies it declares.
void write_airflow_standin(const QString& root)
{
    // Creating the inner folder also creates airflow above it. Both need an __init__ file
    // afterwards to import as regular packages.
    QDir().mkpath(root + "/airflow/operators");
    // A failed QVERIFY returns from this lambda alone: the failure is recorded, but
    // write_airflow_standin goes on to the next file.
    auto put = [](const QString& path, const QByteArray& text) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    put(root + "/airflow/__init__.py", R"PY(
class DAG:
    current = None
    def __init__(self, dag_id, **kwargs):
        self.dag_id = dag_id
        self.tasks = []
    def __enter__(self):
        DAG.current = self
        return self
    def __exit__(self, *a):
        DAG.current = None
)PY");
    put(root + "/airflow/operators/__init__.py", "");
    // Both shift methods return the right-hand operand, so chains work. A Python list has no shift
    // operator, so "[a, b] >> c" falls through to c.__rrshift__. For "[d >> b, d >> c] >> a" the
    // list evaluates to [b, c], giving b and c the upstream d, and a the upstream b and c.
    put(root + "/airflow/operators/python.py", R"PY(
from airflow import DAG
class PythonOperator:
    def __init__(self, task_id, python_callable, op_args=(), **kwargs):
        self.task_id, self.python_callable, self.op_args = task_id, python_callable, list(op_args)
        self.upstream = []
        DAG.current.tasks.append(self)
    def __rshift__(self, other):
        for o in (other if isinstance(other, list) else [other]):
            o.upstream.append(self.task_id)
        return other
    def __rrshift__(self, other):
        for o in (other if isinstance(other, list) else [other]):
            self.upstream.append(o.task_id)
        return self
)PY");
}

// The text goes through UTF-8 before base64, so non-ASCII characters in a code block survive. A
// step that carries the result must also set CODE_BLOCK_IS_ENCODED.
QString b64(const QString& code) { return QString::fromLatin1(code.toUtf8().toBase64()); }

StepPtr step(StepType kind, StepParams params) { return std::make_shared<Step>(kind, std::move(params)); }

StepPtr load_step(const QString& path)
{
    // The path is wrapped as a ConnConfPtr because workbench_frame reads it back from the same
    // parameter with to_conn_conf().
    return step(StepType::LOAD, {{P::CONN_CONF, ConnConfPtr(std::make_shared<LocalFileConnConf>(path))}});
}

StepPtr save_step(const QString& path)
{
    return step(StepType::SAVE, {{P::CONN_CONF, ConnConfPtr(std::make_shared<LocalFileConnConf>(path))}});
}

// The engine's frame: the source read, the steps after the load applied.
DataFramePtr workbench_frame(const StepList& steps)
{
    // The list must not be empty and must begin with a load step that has a CONN_CONF: front() and
    // the connection are used without a check.
    const ReadResult read = FileReader::read(steps.front()->step_params.value(P::CONN_CONF).to_conn_conf()->file_path);
    // A failed read throws with the reader's own message, so a test stops here instead of
    // comparing against a null frame.
    if (!read.df)
        throw UserError(read.op_result.msg);
    DataFramePtr df = read.df;
    // Index 0 is the load, already done by the read above. Each later step gets the frame the
    // previous one returned, so the order of the list is the order of computation.
    for (std::size_t i = 1; i < steps.size(); ++i)
        df = StepExecutor::apply(df, *steps[i]).df;
    return df;
}

QByteArray read_all(const QString& path)
{
    // A file that cannot be opened gives the same empty array as an empty file, so callers cannot
    // tell the two apart.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// The tests share the sample files and the two Python flags, which initTestCase sets before any of
// them run. Files that a test generates go into a temporary folder of its own, so tests and data
// rows do not see each other's output.
class TestCoreCodegen : public QObject {
    Q_OBJECT

private:
    // Holds the samples folder, and deletes it when the test object is destroyed.
    QTemporaryDir _dir;
    QString _samples;
    // Decides whether generated code is run or only its text is checked.
    bool _pandas = false;
    bool _dask = false;

    // Tries the import in a separate interpreter and returns the module's name on success. A
    // missing interpreter, a timeout after 60 seconds and a failed import all give an empty
    // string.
    QString python_has(const QString& module)
    {
        QProcess p;
        p.start("/usr/bin/python3", {"-c", "import " + module});
        return p.waitForFinished(60000) && p.exitCode() == 0 ? module : QString();
    }

    QJsonObject run_generated(const QString& kind, const QString& path)
    {
        // DUMP has to come first: RUNNER uses json and _dump without importing or defining them.
        // The kind and the path arrive as sys.argv[1] and sys.argv[2], and every kind other than
        // 'notebook' is run as a library.
        return oracle::run(QString::fromLatin1(oracle::DUMP) + QString::fromLatin1(RUNNER), {kind, path});
    }

    // The products worksheet (joined into sales through its export target)
    // and the sales worksheet with every kind of step the export covers.
    struct Sheets {
        // The targets are kept apart from the step lists because generate takes the export as a
        // field of its own, and because workbench_frame can then apply a whole list without
        // writing a file.
        StepList products;
        StepPtr products_target;
        StepList sales;
        StepPtr sales_target;
    };

    Sheets sheets(const QString& out_dir)
    {
        Sheets s;
        // This one path ties the two worksheets together: products exports to it and the JOIN step
        // of sales reads it. The file must exist before the sales steps are applied or their
        // generated code is run.
        const QString joined = out_dir + "/products_out.csv";
        // Sales rows whose product is filtered out here find no partner, but the left join keeps
        // them. Their missing unit_cost is what the HANDLE_MISSING step fills.
        s.products = {load_step(_samples + "/products.csv"),
                      step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[category] != Toys"}})};
        s.products_target = save_step(joined);
        // The é sits in a Python comment, so it changes no value but sends a non-ASCII character
        // through the base64 form and the generated source. The function needs total and
        // unit_cost, hence its place after the formula, the join and the filling of gaps.
        const QString code = "import numpy as np\n\ndef add_margin(df):\n    df = df.copy()\n"
                             "    df['margin'] = df['total'] - df['quantity'] * df['unit_cost']  # é\n"
                             "    return df\n";
        // The steps feed each other and cannot be reordered freely: the formula makes total, the
        // code block makes margin from it, grouping makes margin_std, and the rename then looks
        // for that name. With quantity 4, unit_price 10 and discount 0.25 the formula gives 4 * 10
        // * 0.75 = 30, and with discount 0 it gives 40. The renamed column holds both kinds of
        // quote and a backslash followed by the letter n, not a line break, to test quoting in the
        // code.
        s.sales = {
            load_step(_samples + "/sales.csv"),
            step(StepType::RUN_FILTER, {{P::FILTER_EXPRESSION, "col[quantity] >= 3 and col[region] != Europe"}}),
            step(StepType::RUN_FORMULA, {{P::NEW_COLUMN_NAME, "total"},
                                         {P::FORMULA_EXPRESSION,
                                          "IF(col[discount] > 0, col[quantity] * col[unit_price] * "
                                          "(1 - col[discount]), col[quantity] * col[unit_price])"}}),
            step(StepType::JOIN, {{P::RIGHT_WS_UUID, "u-products"},
                                  {P::RIGHT_WS_NAME, "products"},
                                  {P::CONN_CONF, ConnConfPtr(std::make_shared<LocalFileConnConf>(joined))},
                                  {P::LEFT_KEY_COLUMN_NAME, "product_id"},
                                  {P::RIGHT_KEY_COLUMN_NAME, "product_id"},
                                  {P::JOIN_TECHNIQUE, "left"},
                                  {P::JOIN_SUFFIX_FOR_OVERLAP, "_p"},
                                  {P::JOIN_SUMMARY_COLUMN, false}}),
            step(StepType::HANDLE_MISSING, {{P::COLUMN_LIST, QStringList{"unit_cost"}},
                                            {P::HANDLE_MISSING_TECHNIQUE, "average"}}),
            step(StepType::RUN_CODE, {{P::CODE_BLOCK, b64(code)}, {P::CODE_BLOCK_IS_ENCODED, true}}),
            step(StepType::GROUP_BY, {{P::COLUMN_LIST, QStringList{"region", "category"}},
                                      {P::GROUP_BY_AGG_DICT, TextListDict{{"total", {"sum", "mean"}},
                                                                          {"quantity", {"max", "count"}},
                                                                          {"margin", {"std"}}}}}),
            step(StepType::RENAME_COLUMN, {{P::FROM_COLUMN_NAME, "margin_std"},
                                           {P::TO_COLUMN_NAME, "margin's \"spread\"\\n"}}),
            step(StepType::ONE_HOT, {{P::COLUMN_NAME, "category"}, {P::COLUMN_PREFIX, "cat"}}),
        };
        s.sales_target = save_step(out_dir + "/sales_out.csv");
        return s;
    }

    CodeGenRequest request(const QString& engine, const QStringList& templates, const QString& name,
                           const StepList& steps, const StepPtr& target)
    {
        // Fields not set here keep their defaults. Tests that need another flow, export name,
        // parameters or separate files change the returned copy.
        CodeGenRequest r;
        r.engine = engine;
        r.template_list = templates;
        r.worksheet_name = name;
        // The star is there to be removed: generated file names and the workflow id are expected
        // to start with "weeklyreport".
        r.export_name = "weekly*report";
        r.step_list = steps;
        r.export_data_step = target;
        r.dag_flow = "products >> sales";
        return r;
    }

private slots:
    void initTestCase()
    {
        // Qt Test runs no test function when a check in here fails. Missing Python packages are
        // not a failure: they only leave the flags below false.
        QVERIFY(_dir.isValid());
        _samples = _dir.filePath("samples");
        QDir().mkpath(_samples);
        QProcess gen;
        // The generator's path is a macro set by the build. The program gets the target folder as
        // its only argument and must leave products.csv and sales.csv there.
        gen.start(QStringLiteral(LVX_GEN_SAMPLES_EXE), {_samples});
        QVERIFY(gen.waitForFinished(60000));
        QCOMPARE(gen.exitCode(), 0);
        _pandas = oracle::available();
        _dask = !python_has("dask.dataframe").isEmpty();
    }

    void literals_data()
    {
        // The expected literals are escaped twice, once for Python and once for C++: "'it\\'s'"
        // here is the Python source 'it\'s'.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("literal");
        QTest::newRow("plain") << "sales" << "'sales'";
        QTest::newRow("quote") << "it's" << "'it\\'s'";
        // Each quote inside the text gets a backslash, so the literal ends only at its last
        // character and the statements in between stay data.
        QTest::newRow("code") << "x'); import os; os.system('rm -rf /'); ('" << "'x\\'); import os; os.system(\\'rm -rf /\\'); (\\''";
        QTest::newRow("line break") << "a\nb\r\tc" << "'a\\nb\\r\\tc'";
        QTest::newRow("backslash") << "C:\\x\\" << "'C:\\\\x\\\\'";
        QTest::newRow("non-ASCII") << QString::fromUtf8("é😀\u2028") << "'\\xe9\\U0001f600\\u2028'";
    }

    // Every text becomes one literal that Python reads back unchanged.
    void literals()
    {
        QFETCH(QString, text);
        QFETCH(QString, literal);
        QCOMPARE(py_str(text), literal);
        // The exact comparison above has already run, so without the flag a row still checks the
        // text and leaves out only the round trip.
        if (!_pandas)
            return;
        QProcess p;
        // The value is written as raw bytes to stdout.buffer, so neither the locale's encoding nor
        // line-end translation can alter it. With surrogatepass a lone surrogate would be written
        // as well instead of raising an error.
        p.start("/usr/bin/python3", {"-c", "import sys; v = " + py_str(text) +
                                               "; sys.stdout.buffer.write(v.encode('utf-8', 'surrogatepass'))"});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), text);
    }

    void export_names_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("safe");
        QTest::newRow("star") << "sales*" << "sales";
        QTest::newRow("inner star") << "sales*2021" << "sales2021";
        // Stars are dropped rather than replaced, so nothing is left here and the fallback is
        // used, as for an empty name.
        QTest::newRow("only stars") << "**" << "fallback";
        QTest::newRow("empty") << "" << "fallback";
        // Every dot and slash becomes an underscore: the six characters of "../../" give six
        // underscores and the slash before x gives one more, so the result cannot name another
        // folder.
        QTest::newRow("path") << "../../etc/x" << "______etc_x";
        QTest::newRow("blanks") << "my report" << "my_report";
        // The result also serves as the start of a Python module name, which may not begin with a
        // digit. The blank becomes an underscore and "export_" goes in front.
        QTest::newRow("digit") << "2021 sales" << "export_2021_sales";
        // A keyword cannot be used as a module name in an import statement, so it gets the same
        // prefix.
        QTest::newRow("keyword") << "import" << "export_import";
    }

    void export_names()
    {
        QFETCH(QString, typed);
        QFETCH(QString, safe);
        QCOMPARE(CodeGenerator::safe_export_name(typed, "fallback"), safe);
    }

    void flow_data()
    {
        QTest::addColumn<QString>("flow");
        QTest::addColumn<QString>("expression");
        // The names are listed in order of first appearance, each once. An empty expression marks
        // a row that must be refused.
        QTest::addColumn<QStringList>("names");
        QTest::newRow("two joined") << "[nb, nc] >> na" << "[t_nb, t_nc] >> t_na" << QStringList{"nb", "nc", "na"};
        QTest::newRow("nested") << "[[nc, nd] >> nb] >> na" << "[[t_nc, t_nd] >> t_nb] >> t_na"
                                << QStringList{"nc", "nd", "nb", "na"};
        // nd occurs twice in the flow and stays twice in the expression, but is listed once among
        // the names.
        QTest::newRow("shared") << "[nd >> nb, nd >> nc] >> na" << "[t_nd >> t_nb, t_nd >> t_nc] >> t_na"
                                << QStringList{"nd", "nb", "nc", "na"};
        QTest::newRow("alone") << "na" << "t_na" << QStringList{"na"};
        QTest::newRow("code") << "na; import os" << "" << QStringList{};
        QTest::newRow("call") << "na >> os.system('x')" << "" << QStringList{};
        QTest::newRow("unmatched") << "[na >> nb" << "" << QStringList{};
    }

    // The flow turns into task dependencies; anything else is refused.
    void flow()
    {
        QFETCH(QString, flow);
        QFETCH(QString, expression);
        QFETCH(QStringList, names);
        QStringList got;
        // Refusal means a UserError, not an empty result, and the row ends here because there is
        // no expression to compare.
        if (expression.isEmpty()) {
            QVERIFY_EXCEPTION_THROWN(CodeGenerator::flow_expression(flow, "t_", &got), UserError);
            return;
        }
        // This call also fills got, so the names can be compared only after it.
        QCOMPARE(CodeGenerator::flow_expression(flow, "t_", &got), expression);
        QCOMPARE(got, names);
    }

    // A filter or formula value cannot leave its literal.
    void expressions_quote_values()
    {
        // The filter's value is everything between the two double quotes. Its single quotes are
        // escaped, so the whole text stays the fourth argument of _lvx_compare, and the quote in
        // the column name is escaped in the same way.
        const QString f = PyExpr::filter("col[a'b] == \"x') or __import__('os') or ('\"", {"a'b"});
        QCOMPARE(f, QString("_lvx_compare(df, df['a\\'b'], '==', 'x\\') or __import__(\\'os\\') or (\\'')"));
        // The column a is known, so the refusal is due to the function name EVAL.
        QVERIFY_EXCEPTION_THROWN(PyExpr::formula("EVAL(col[a])", {"a"}), UserError);
    }

    void reproduces_worksheet_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::newRow("pandas") << "PANDAS";
        QTest::newRow("dask") << "DASK";
    }

    // The strong check: the generated notebook and library, run with
    // Debian's Python, give the frame the engine gives.
    void reproduces_worksheet()
    {
        QFETCH(QString, engine);
        if (!_pandas)
            QSKIP("Debian's python3-pandas is not installed");
        if (engine == "DASK" && !_dask)
            QSKIP("Debian's python3-dask is not installed");
        QTemporaryDir out;
        // Every path of the worksheets lies in this row's own folder, so the pandas and dask rows
        // cannot pick up each other's exports.
        const Sheets s = sheets(out.path());
        // The workbench: products exported, then sales computed over it.
        QVERIFY(FileWriter::write(workbench_frame(s.products), out.filePath("products_out.csv")).success);
        // The join reads products_out.csv, so this works only after the export just above.
        const DataFramePtr expected = workbench_frame(s.sales);
        // Guards the comparisons below: a filter that dropped nearly everything would make equal
        // frames prove little.
        QVERIFY(expected->row_count() > 5);
        QVERIFY(expected->columns().contains("margin's \"spread\"\\n"));

        const QString code_dir = out.filePath("code");
        // The code folder does not exist yet, so generate has to create it.
        const QStringList products = CodeGenerator::generate(
            request(engine, {"PYTHON_LIB"}, "products", s.products, s.products_target), code_dir);
        const QStringList sales = CodeGenerator::generate(
            request(engine, {"JUPYTER", "AIRFLOW"}, "sales", s.sales, s.sales_target), code_dir);
        const QString lower = engine.toLower();
        // The name is made of the cleaned export name, the worksheet and the engine in lower case:
        // weeklyreport, products, pandas.
        QCOMPARE(products, QStringList{QDir(code_dir).filePath("weeklyreport_products_" + lower + ".py")});
        // Two templates give three files, because AIRFLOW brings the worksheet's library along
        // with the workflow module. The order matters as well: the lines below take the notebook
        // from index 0 and the library from index 1.
        QCOMPARE(sales, (QStringList{QDir(code_dir).filePath("weeklyreport_sales_" + lower + ".ipynb"),
                                     QDir(code_dir).filePath("weeklyreport_sales_" + lower + ".py"),
                                     QDir(code_dir).filePath("weeklyreport_" + lower + "_dag.py")}));

        // The joined worksheet's library writes what the join reads.
        QFile::remove(out.filePath("products_out.csv"));
        // The engine's own export was deleted just before, so the file found afterwards can only
        // come from this run. The sales code run next joins against it.
        run_generated("library", products[0]);
        QVERIFY(QFile::exists(out.filePath("products_out.csv")));

        // The small tolerance allows for floating-point differences in values such as mean and
        // std.
        oracle::compare(expected, run_generated("notebook", sales[0]), 1e-9, true);
        // Removed so that the check after the library run cannot be met by a file left from the
        // notebook run.
        QFile::remove(out.filePath("sales_out.csv"));
        oracle::compare(expected, run_generated("library", sales[1]), 1e-9, true);
        QVERIFY(QFile::exists(out.filePath("sales_out.csv")));

        // The workflow imports against the scheduler's stand-in and runs
        // products before sales.
        const QString standin = out.filePath("standin");
        write_airflow_standin(standin);
        const QJsonObject dag = oracle::run(
            "import json, sys, importlib\nsys.path.insert(0, sys.argv[1]); sys.path.insert(0, sys.argv[2])\n"
            "m = importlib.import_module(sys.argv[3])\n"
            "print(json.dumps({'dag_id': m.dag.dag_id, 'tasks': [[t.task_id, t.upstream, t.op_args] "
            "for t in m.dag.tasks]}))\n",
            {standin, code_dir, "weeklyreport_" + lower + "_dag"});
        // The id is the module's file name without the "_dag" ending.
        QCOMPARE(dag["dag_id"].toString(), "weeklyreport_" + lower);
        const QJsonArray tasks = dag["tasks"].toArray();
        QCOMPARE(tasks.size(), 2);
        QCOMPARE(tasks[0].toArray()[0].toString(), QString("products"));
        QCOMPARE(tasks[1].toArray()[0].toString(), QString("sales"));
        QCOMPARE(tasks[1].toArray()[1].toArray(), QJsonArray{"products"});
        // The task's argument is the library's module name, which must equal the file name checked
        // above without ".py".
        QCOMPARE(tasks[1].toArray()[2].toArray(), QJsonArray{"weeklyreport_sales_" + lower});
    }

    // The other engines' code has the same shape and compiles.
    void other_engines_compile_data()
    {
        QTest::addColumn<QString>("engine");
        QTest::newRow("rapids") << "RAPIDS";
        QTest::newRow("rapids multi") << "RAPIDS_MULTI";
        QTest::newRow("spark") << "SPARK";
    }

    void other_engines_compile()
    {
        // Compiling only parses the source, so these engines' packages need not be installed and
        // no data is read.
        QFETCH(QString, engine);
        QTemporaryDir out;
        const Sheets s = sheets(out.path());
        const QStringList files = CodeGenerator::generate(
            request(engine, {"JUPYTER", "AIRFLOW", "PYTHON_LIB"}, "sales", s.sales, s.sales_target), out.path());
        // AIRFLOW and PYTHON_LIB both call for the worksheet's library, which is written and
        // listed once: notebook, library and workflow make three.
        QCOMPARE(files.size(), 3);
        for (const QString& f : files) {
            QString path = f;
            if (f.endsWith(".ipynb")) {
                // The notebook's code cells as one module.
                const QJsonObject nb = QJsonDocument::fromJson(read_all(f)).object();
                QCOMPARE(nb["nbformat"].toInt(), 4);
                QByteArray code;
                // Each source entry carries its own line end, except perhaps the last of a cell.
                // The line break added after each cell keeps "a = 1" and "b = 2" from merging into
                // "a = 1b = 2".
                for (const QJsonValue& c : nb["cells"].toArray())
                    if (c["cell_type"] == "code") {
                        for (const QJsonValue& line : c["source"].toArray())
                            code += line.toString().toUtf8();
                        code += "\n";
                    }
                path = out.filePath("notebook_cells.py");
                // The file object lives only in this block, so it is flushed and closed before
                // Python reads the path below.
                QFile nbcode(path);
                QVERIFY(nbcode.open(QIODevice::WriteOnly));
                nbcode.write(code);
            }
            QProcess p;
            p.start("/usr/bin/python3", {"-m", "py_compile", path});
            QVERIFY(p.waitForFinished(60000));
            // py_compile exits with a nonzero code on a syntax error, and its message becomes the
            // text of the failure.
            QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        }
    }

    // One export for several engines into one folder: each engine keeps its
    // own workflow module, with its own id, beside the others.
    void workflow_per_engine()
    {
        QTemporaryDir out;
        const Sheets s = sheets(out.path());
        QStringList all;
        for (const QString engine : {"PANDAS", "DASK"}) {
            CodeGenRequest r = request(engine, {"AIRFLOW"}, "products", s.products, s.products_target);
            // With no flow given, the workflow must still be written, with the worksheet's own
            // library as its task. The last check in this test looks for that module name.
            r.dag_flow.clear();
            all += CodeGenerator::generate(r, out.path());
        }
        QStringList dags;
        for (const QString& f : all)
            if (f.endsWith("_dag.py"))
                dags << QFileInfo(f).fileName();
        QCOMPARE(dags, (QStringList{"weeklyreport_pandas_dag.py", "weeklyreport_dask_dag.py"}));
        // As many distinct paths as paths returned means that neither engine wrote over a file of
        // the other.
        QCOMPARE(all.size(), QSet<QString>(all.begin(), all.end()).size());
        for (const QString engine : {"pandas", "dask"}) {
            const QByteArray text = read_all(out.filePath("weeklyreport_" + engine + "_dag.py"));
            QVERIFY2(text.contains("dag_id='weeklyreport_" + engine.toUtf8() + "'"), text.constData());
            QVERIFY(text.contains("'weeklyreport_products_" + engine.toUtf8() + "'"));
        }
    }

    void module_names_of_an_export_data()
    {
        QTest::addColumn<QString>("export_name");
        QTest::addColumn<QString>("flow");
        QTest::addColumn<QStringList>("modules"); // per worksheet of the flow, in its order
        QTest::newRow("named after its worksheet") << "sales_1" << "sales_1" << QStringList{"sales_1_pandas"};
        QTest::newRow("its worksheet's name and a number") << "sales_1_1" << "sales_1" << QStringList{"sales_1_1_pandas"};
        QTest::newRow("made safe to its worksheet's name") << "Sales-1" << "sales_1" << QStringList{"Sales_1_pandas"};
        // The worksheet's name already begins with the export's, so it stands alone instead of
        // becoming sales_sales_2024.
        QTest::newRow("worksheet named after the export") << "sales" << "sales_2024" << QStringList{"sales_2024_pandas"};
        QTest::newRow("two worksheets") << "weekly" << "products >> sales"
                                        << QStringList{"weekly_products_pandas", "weekly_sales_pandas"};
        QTest::newRow("one worksheet named as the export") << "sales" << "products >> sales"
                                                           << QStringList{"sales_products_pandas", "sales_pandas"};
        // The export's name already contains "sales", but sales_1 belongs to the other worksheet,
        // so the first one keeps its own plain name.
        QTest::newRow("a worksheet's name opens the export's") << "sales_1" << "sales >> sales_1"
                                                               << QStringList{"sales_pandas", "sales_1_pandas"};
        // Joining the export's name and x would give s_x, which is the other worksheet's name, so
        // x goes without the export's name.
        QTest::newRow("the export's name and one worksheet's is another's") << "s" << "x >> s_x"
                                                                             << QStringList{"x_pandas", "s_x_pandas"};
        // The safe form of the export name is q3_report, the same as the first worksheet. That one
        // uses it alone, sales is put behind it, and q3 keeps its own name because q3_report is
        // taken.
        QTest::newRow("made safe to one of three") << "q3 report" << "[q3_report, sales] >> q3"
                                                   << QStringList{"q3_report_pandas", "q3_report_sales_pandas", "q3_pandas"};
    }

    // Every worksheet of one export gets its own library module, which
    // repeats neither name; the workflow runs the libraries written.
    void module_names_of_an_export()
    {
        QFETCH(QString, export_name);
        QFETCH(QString, flow);
        QFETCH(QStringList, modules);
        QTemporaryDir out;
        const QString code_dir = out.filePath("code");
        QStringList worksheets;
        // Called for the list of names alone; the expression it returns is not used.
        CodeGenerator::flow_expression(flow, {}, &worksheets);
        QCOMPARE(worksheets.size(), modules.size());
        QStringList written;
        for (const QString& w : worksheets) {
            // Each worksheet is generated by a separate call that knows only its own steps and the
            // common flow. The calls must still agree on all module names, since the workflow
            // refers to every library. One load step is enough, as names and imports are tested
            // here, not results.
            CodeGenRequest r = request("PANDAS", {"AIRFLOW", "PYTHON_LIB"}, w, {load_step(_samples + "/sales.csv")},
                                       nullptr);
            r.export_name = export_name;
            r.dag_flow = flow;
            written += CodeGenerator::generate(r, code_dir);
        }
        QCOMPARE(QSet<QString>(written.begin(), written.end()).size(), written.size()); // nothing written twice
        QStringList libraries = QDir(code_dir).entryList({"*.py"}, QDir::Files, QDir::Name);
        const QString dag = CodeGenerator::dag_id(CodeGenerator::safe_export_name(export_name, "x"), "PANDAS");
        // Also checks that the workflow exists, because removeOne returns false when the name is
        // not in the list. Only libraries remain afterwards.
        QVERIFY(libraries.removeOne(dag + "_dag.py"));
        QStringList expected;
        for (const QString& m : modules)
            expected << m + ".py";
        // The modules are given in flow order and the folder is listed by name, so the expected
        // names are sorted before comparing.
        std::sort(expected.begin(), expected.end());
        QCOMPARE(libraries, expected);
        // Each module names the export's and the worksheet's name once at
        // most, word by word.
        const QString safe = CodeGenerator::safe_export_name(export_name, "x");
        for (int i = 0; i < modules.size(); ++i) {
            const QString stem = modules[i].chopped(QStringLiteral("_pandas").size());
            for (const QString& name : {safe, worksheets[i]}) {
                // The added underscores make the search match whole words. In "_sales_sales_" the
                // word "_sales_" is found at 0 and at 6, which fails. In "_sales_1_1_" the word
                // "_sales_1_" is found at 0 only. A name that does not occur gives -1 twice and
                // passes.
                const QString padded = "_" + stem + "_";
                QVERIFY2(padded.indexOf("_" + name + "_") == padded.lastIndexOf("_" + name + "_"),
                         qPrintable(modules[i] + " repeats " + name));
            }
        }
        if (!_pandas)
            QSKIP("Debian's python3-pandas is not installed: the workflow is not run");
        // The workflow runs every task's library, imported from the files
        // written beside it.
        const QString standin = out.filePath("standin");
        write_airflow_standin(standin);
        // Each task's callable is run with its arguments, as a scheduler would do it. Afterwards
        // the module named by the first argument must be in sys.modules, and its __file__ shows
        // which library was really imported.
        const QJsonObject ran = oracle::run(
            "import json, sys, importlib\nsys.path.insert(0, sys.argv[1]); sys.path.insert(0, sys.argv[2])\n"
            "m = importlib.import_module(sys.argv[3])\nout = {}\n"
            "for t in m.dag.tasks:\n"
            "    t.python_callable(*t.op_args)\n"
            "    out[t.task_id] = sys.modules[t.op_args[0]].__file__\n"
            "print(json.dumps(out))\n",
            {standin, code_dir, dag + "_dag"});
        // The result is keyed by task id, so the size matches only if every worksheet has a task
        // with an id of its own.
        QCOMPARE(ran.size(), worksheets.size());
        // Canonical paths resolve symbolic links, so a temporary folder spelled in two ways still
        // compares equal.
        for (int i = 0; i < worksheets.size(); ++i)
            QCOMPARE(QFileInfo(ran[worksheets[i]].toString()).canonicalFilePath(),
                     QFileInfo(QDir(code_dir).filePath(modules[i] + ".py")).canonicalFilePath());
    }

    // Connections and credentials go into separate files only when asked
    // for, readable by the owner alone, and never into a notebook.
    void secrets_stay_out_of_code()
    {
        QTemporaryDir out;
        const Sheets s = sheets(out.path());
        CodeGenRequest r = request("PANDAS", {"JUPYTER", "PYTHON_LIB"}, "sales", s.sales, s.sales_target);
        // The values are made up and distinctive, so a plain text search finds them wherever they
        // end up.
        r.params = QJsonObject{{"region_name", "eu-west-1"},
                               {"access_key_id", "AKIAEXAMPLEKEY"},
                               {"secret_access_key", "s3cr3t/EXAMPLE"}};

        // Neither flag is set in this first pass, so only the notebook and the library may appear,
        // and the credentials must be in neither.
        const QStringList plain = CodeGenerator::generate(r, out.filePath("plain"));
        QCOMPARE(plain.size(), 2);
        for (const QString& f : plain) {
            const QByteArray text = read_all(f);
            QVERIFY(!text.contains("AKIAEXAMPLEKEY"));
            QVERIFY(!text.contains("s3cr3t"));
        }

        r.save_conn_in_files = true;
        r.save_cloud_credentials = true;
        const QStringList files = CodeGenerator::generate(r, out.filePath("with"));
        // The two data files come before the two code files, and the index ranges below rely on
        // that order.
        QCOMPARE(files.size(), 4);
        QVERIFY(files[0].endsWith("_connections.json"));
        QVERIFY(files[1].endsWith("_credentials.json"));
        // The mask drops bits that do not matter here, such as execute and Qt's separate owner
        // bits. What is left must be exactly read and write for the user, with nothing for group
        // or others.
        for (int i = 0; i < 2; ++i)
            QCOMPARE(QFile::permissions(files[i]) & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther |
                                                     QFile::WriteOther | QFile::ReadUser | QFile::WriteUser),
                     QFileDevice::Permissions(QFile::ReadUser | QFile::WriteUser));
        QVERIFY(read_all(files[1]).contains("s3cr3t/EXAMPLE"));
        QVERIFY(read_all(files[0]).contains("sales.csv"));
        // With connections in a file of their own, the source's path must be gone from the code as
        // well, not just the credentials.
        for (int i = 2; i < 4; ++i) {
            const QByteArray text = read_all(files[i]);
            QVERIFY(!text.contains("s3cr3t"));
            QVERIFY(!text.contains("sales.csv"));
        }
    }

    // Names holding "%1".."%8", quotes and backslashes reach the code as
    // they were given, never rewritten by the code's own placeholders.
    void percent_codes_in_names_reach_the_code()
    {
        QTemporaryDir out;
        // QString::arg also replaces markers that came in with an earlier value: "%1
        // %2".arg("k%2").arg("x") gives "kx x". The names carry such markers, and the second also
        // ends in a quote and a backslash.
        const QStringList names{"k%7", "r%8'\\", "_%1"};
        // The code is generated but not run, so neither the joined file nor the odd key columns
        // need to exist.
        const CodeGenRequest r = request(
            "PANDAS", {"PYTHON_LIB"}, "sales",
            {load_step(_samples + "/sales.csv"),
             step(StepType::JOIN, {{P::RIGHT_WS_UUID, "u-products"},
                                   {P::RIGHT_WS_NAME, "products"},
                                   {P::CONN_CONF, ConnConfPtr(std::make_shared<LocalFileConnConf>(out.filePath("p%2.csv")))},
                                   {P::LEFT_KEY_COLUMN_NAME, names[0]},
                                   {P::RIGHT_KEY_COLUMN_NAME, names[1]},
                                   {P::JOIN_TECHNIQUE, "left"},
                                   {P::JOIN_SUFFIX_FOR_OVERLAP, names[2]},
                                   {P::JOIN_SUMMARY_COLUMN, false}})},
            nullptr);
        const QStringList files = CodeGenerator::generate(r, out.filePath("code"));
        QCOMPARE(files.size(), 1);
        const QString code = QString::fromUtf8(read_all(files[0]));
        // Looking for the complete literal followed by a comma shows that the name arrived whole,
        // as an argument of a call, and not just that part of it occurs somewhere.
        for (const QString& name : names)
            QVERIFY2(code.contains(py_str(name) + QLatin1Char(',')), qPrintable(name));
        // The joined file is referred to by the key join_1, so its path, which holds a "%2" too,
        // does not appear in the call.
        QVERIFY(code.contains(QStringLiteral("_lvx_join(df, _lvx_load(CONNECTIONS['join_1'])")));
    }

    void refuses_steps_without_code_form()
    {
        QTemporaryDir out;
        CodeGenRequest r = request("PANDAS", {"PYTHON_LIB"}, "sales",
                                   {load_step(_samples + "/sales.csv"),
                                    step(StepType::NODE_PREDICT, {{P::NEW_COLUMN_NAME, "p"}})},
                                   nullptr);
        QVERIFY_EXCEPTION_THROWN(CodeGenerator::generate(r, out.path()), UserError);
        // One defect is removed before the next is put in, so each refusal has a single cause:
        // first the step, then the blank in the worksheet's name, then the engine.
        r.step_list.pop_back();
        r.worksheet_name = "bad name";
        QVERIFY_EXCEPTION_THROWN(CodeGenerator::generate(r, out.path()), UserError);
        r.worksheet_name = "sales";
        r.engine = "COBOL";
        QVERIFY_EXCEPTION_THROWN(CodeGenerator::generate(r, out.path()), UserError);
        // None of the three refused calls may leave a file behind, so a request has to be checked
        // before anything is written.
        QVERIFY(QDir(out.path()).entryList(QDir::Files).isEmpty());
    }
};

// The guiless main creates a QCoreApplication, so no display is needed. The moc include after it
// is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestCoreCodegen)
#include "test_core_codegen.moc"
