// The Python worker and what runs on it: UDF checks and store, UDFs in
// formulas, custom-code steps, the frame exchange, time limits and restarts,
// the log cap, the memory limit and the end of every process code started.
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/dataprep/DataPrepC.h"
#include "lumivorexcore/dataprep/UdfStore.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/pyworker/FrameCodec.h"
#include "lumivorexcore/pyworker/PyTestOutcome.h"
#include "lumivorexcore/pyworker/PyWorker.h"
#include "lumivorexcore/pyworker/WorkerLog.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include "CsvExport.h"
#include "EnvVar.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <functional>
#include <sys/wait.h>

using namespace lumivorexcore;

Q_DECLARE_METATYPE(std::vector<CellValue>)

namespace {

using Cells = std::vector<CellValue>;

// Kind and text of the exception a call throws; empty kind when none.
struct Failure {
    QString kind; // "python", "user", "engine"
    QString text; // Err::get_err_traceback()
    QString what;
};

Failure failure_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const PythonError&) {
        return {QStringLiteral("python"), Err::get_err_traceback(), Err::exception_text(std::current_exception())};
    } catch (const UserError&) {
        return {QStringLiteral("user"), Err::get_err_traceback(), Err::exception_text(std::current_exception())};
    } catch (const std::exception&) {
        return {QStringLiteral("engine"), Err::get_err_traceback(), Err::exception_text(std::current_exception())};
    }
    return {};
}

// The line number the formula builder reads from an error text: the digits
// between the first "line " and the next ")"; -1 when there are none.
int faulty_line(const QString& text)
{
    const int at = text.indexOf(QLatin1String("line "));
    if (at < 0)
        return -1;
    const int close = text.indexOf(QLatin1Char(')'), at);
    if (close < 0)
        return -1;
    bool ok = false;
    const int n = text.mid(at + 5, close - at - 5).toInt(&ok);
    return ok ? n : -1;
}

Step code_step(const QString& code, bool encoded = false)
{
    const QString block = encoded ? QString::fromLatin1(code.toUtf8().toBase64()) : code;
    return Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, block}, {StepParam::CODE_BLOCK_IS_ENCODED, encoded}});
}

DataFramePtr run_code(const DataFramePtr& df, const QString& code)
{
    return DataPrepC().run_step(df, code_step(code));
}

DataFramePtr small_frame()
{
    return DataFrame::from_rows({"x", "name"}, {"int64", "object"},
                                {{int64_t(1), QString("a")}, {int64_t(2), QString("b")}, {int64_t(3), CellValue{}}});
}

QString texts(const DataFramePtr& df, int col)
{
    QStringList out;
    for (int64_t r = 0; r < df->row_count(); ++r)
        out << (is_na(df->value(r, col)) ? QStringLiteral("<NA>") : df->cell_text(r, col));
    return out.join(QLatin1Char('|'));
}

Step udf_formula_step(const QString& formula, const QString& code)
{
    return Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "y"},
                                        {StepParam::FORMULA_EXPRESSION, formula},
                                        {StepParam::UDF_DEF_CODE_LIST, QStringList{code}}});
}

// The answer files of the engine's temporary folder this process maps, by
// the name they had (removed from the folder: "(deleted)" follows).
QStringList mapped_answer_files()
{
    QFile f(QStringLiteral("/proc/self/maps"));
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("(no map)")};
    const QByteArray folder = QFile::encodeName(QDir(CoreDef::TEMP_FOLDER()).absolutePath());
    QStringList out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const int at = line.indexOf(folder + "/pyx-");
        if (at >= 0 && line.contains("-out"))
            out << QFile::decodeName(line.mid(at));
    }
    return out;
}

StepPtr shared_step(const Step& s) { return std::make_shared<Step>(s); }

// The column names, the types, then each row as the grid shows it, read in
// one window rather than a query per cell.
QStringList window_cells(const DataFramePtr& df)
{
    const FrameWindow w = df->window(0, df->row_count(), {}, false);
    QStringList out{df->columns().join('|'), df->dtypes().join('|')};
    for (int64_t r = 0; r < w.rows; ++r) {
        QStringList row;
        for (int c = 0; c < int(w.columns.size()); ++c)
            row << w.text(r, c);
        out << row.join('|');
    }
    return out;
}

const QString kIdentity = QStringLiteral("def same(df):\n    return df\n");

const QString kReturnFrame = QStringLiteral("def f(df):\n    return df\n");

// A run_code request for a worker (function f); the frame has no rows.
PyMessage run_code_request(const QString& code)
{
    PyMessage m;
    m.header.insert("op", "run_code");
    m.header.insert("code", code);
    m.header.insert("method", "f");
    m.header.insert("frame", QJsonObject{{"rows", 0}, {"columns", QJsonArray{}}});
    return m;
}

// A process that exists and is not a zombie.
bool process_alive(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = f.readAll();
    const int close = stat.lastIndexOf(')');
    return close > 0 && stat.mid(close + 2, 1) != "Z";
}

qint64 parent_pid(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
}

bool wait_gone(qint64 pid, int timeout_ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (process_alive(pid)) {
        if (t.elapsed() > timeout_ms)
            return false;
        QThread::msleep(20);
    }
    return true;
}

QByteArray log_text()
{
    QFile f(PyWorker::log_path());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestPyWorker : public QObject {
    Q_OBJECT

private slots:
    // The test home outlives a run: the log cases start from an empty log,
    // not from what earlier runs left (the file is emptied past its limit).
    void initTestCase() { QFile::remove(PyWorker::log_path()); }

    void cleanup()
    {
        core_conf_glbl().set_python__call_time_limit_secs(60);
        core_conf_glbl().set_python__memory_limit_mb(0);
    }

    void validate_udf_data();
    void validate_udf();
    void udf_syntax_error_names_its_line();
    void udf_store_data();
    void udf_store();
    void udf_store_keeps_to_its_folder();
    void udf_catalogue_entries();
    void udf_in_formula_step();
    void udf_errors_in_formula();
    void user_namespace_keeps_definitions();

    void run_code_happy_path();
    void new_columns_without_warnings_data();
    void new_columns_without_warnings();
    void unchanged_columns_are_shared_data();
    void unchanged_columns_are_shared();
    void run_code_failures_data();
    void run_code_failures();
    void non_ascii_code_through_base64();
    void frame_to_python_data();
    void frame_to_python();
    void frame_round_trip_data();
    void frame_round_trip();
    void frame_from_python();
    void exchange_is_exact_against_pandas_data();
    void exchange_is_exact_against_pandas();
    void arrays_kept_by_code_keep_their_values();
    void calls_follow_a_new_temporary_folder();
    void texts_reach_python_exactly_data();
    void texts_reach_python_exactly();
    void named_index_becomes_columns();
    void category_answers_data();
    void category_answers();
    void columns_written_to_are_found_data();
    void columns_written_to_are_found();
    void malformed_answers_are_refused_data();
    void malformed_answers_are_refused();
    void udf_over_whole_columns_data();
    void udf_over_whole_columns();
    void udf_answers_read_in_place_data();
    void udf_answers_read_in_place();
    void udf_answer_saved_and_exported();
    void code_answers_read_in_place();
    void large_frame_round_trip();

    void endless_code_is_stopped_and_worksheet_kept();
    void worker_restarts_after_a_crash();
    void interrupted_thread_cancels_the_call();
    void test_outcomes_read_in_one_line();
    void printing_without_end_keeps_the_log_small_data();
    void printing_without_end_keeps_the_log_small();
    void small_output_is_logged_whole();
    void memory_limit_data();
    void memory_limit();
    void processes_code_started_end_with_the_worker_data();
    void processes_code_started_end_with_the_worker();

    void sample_data();
    void sample();
};

// --- UDFs ------------------------------------------------------------------

void TestPyWorker::validate_udf_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("complaint"); // "" = valid

    QTest::newRow("valid") << "import math\n\ndef udf_sine(x: float) -> float:\n    return math.sin(x)\n" << "";
    QTest::newRow("no function") << "x = 1\n" << "No function found";
    QTest::newRow("empty") << "" << "No function found";
    QTest::newRow("two functions") << "def udf_a(x):\n    return x\n\ndef udf_b(x):\n    return x\n"
                                   << "found 2: udf_a, udf_b";
    QTest::newRow("wrong prefix") << "def double(x):\n    return 2 * x\n" << "must start with udf_ (found double)";
    QTest::newRow("nested function counts once") << "def udf_outer(x):\n    def inner(y):\n        return y\n"
                                                    "    return inner(x)\n"
                                                 << "";
    QTest::newRow("async") << "async def udf_a(x):\n    return x\n" << "must not be async";
    QTest::newRow("prefix only") << "def udf_(x):\n    return x\n" << "only letters, digits";
}

void TestPyWorker::validate_udf()
{
    QFETCH(QString, code);
    QFETCH(QString, complaint);
    const QString got = DataPrepC::validate_udf(code);
    if (complaint.isEmpty())
        QCOMPARE(got, QString());
    else
        QVERIFY2(got.contains(complaint), qPrintable(got));
}

void TestPyWorker::udf_syntax_error_names_its_line()
{
    // Validation parses, never runs: a top-level side effect never happens.
    const QString marker = QDir(CoreDef::engine_dir()).filePath("ran.txt");
    const QString code = QStringLiteral("open(%1, 'w').write('x')\ndef udf_a(x):\n    return x +\n")
                             .arg(QString("'%1'").arg(marker));
    const Failure f = failure_of([&] { DataPrepC::validate_udf(code); });
    QCOMPARE(f.kind, QStringLiteral("python"));
    QVERIFY2(f.text.startsWith("SyntaxError: invalid syntax (<udf>, line 3)"), qPrintable(f.text));
    QCOMPARE(faulty_line(f.text), 3);
    QVERIFY(!QFile::exists(marker));
}

void TestPyWorker::udf_store_data()
{
    QTest::addColumn<QString>("saved_as");
    QTest::addColumn<QString>("read_as");

    QTest::newRow("same case") << "udf_double" << "udf_double";
    QTest::newRow("catalogue name") << "udf_double" << "UDF_DOUBLE";
    QTest::newRow("mixed case save") << "Udf_Double" << "udf_double";
}

void TestPyWorker::udf_store()
{
    QFETCH(QString, saved_as);
    QFETCH(QString, read_as);
    const QString v1 = QStringLiteral("def udf_double(x):\n    return 2 * x\n");
    const QString v2 = QStringLiteral("def udf_double(x):\n    \"\"\"Twice ü\"\"\"\n    return x + x\n");

    DataPrepC::save_udf(saved_as, v1);
    QCOMPARE(DataPrepC::get_udf_code(read_as), v1);
    DataPrepC::save_udf(read_as, v2); // replaces, whatever the case
    QCOMPARE(DataPrepC::get_udf_code(saved_as), v2);
    QCOMPARE(UdfStore::names(), QStringList{"udf_double"});

    QVERIFY(DataPrepC::delete_udf(read_as));
    QCOMPARE(DataPrepC::get_udf_code(saved_as), QString());
    QVERIFY(!DataPrepC::delete_udf(read_as));
    QVERIFY(UdfStore::names().isEmpty());
}

void TestPyWorker::udf_store_keeps_to_its_folder()
{
    const QString outside = QDir(CoreDef::engine_dir()).filePath("victim.py");
    QFile f(outside);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("keep");
    f.close();

    for (const QString& bad : {QStringLiteral("../victim"), QStringLiteral("udf_../../victim"),
                               QStringLiteral("udf_a/b"), QStringLiteral("double"), QStringLiteral(""),
                               QStringLiteral("udf_ä"), QStringLiteral("udf_a.py")}) {
        const Failure save = failure_of([&] { DataPrepC::save_udf(bad, "def udf_x(): pass"); });
        QCOMPARE(save.kind, QStringLiteral("user"));
        QVERIFY2(save.what.contains("not a valid UDF name"), qPrintable(save.what));
        QCOMPARE(DataPrepC::get_udf_code(bad), QString());
        QVERIFY(!DataPrepC::delete_udf(bad));
    }
    QVERIFY(QFile::exists(outside));
    QVERIFY(UdfStore::names().isEmpty());
}

void TestPyWorker::udf_catalogue_entries()
{
    DataPrepC::save_udf("udf_scale", "import datetime\n\n"
                                      "def udf_scale(value: float, factor: int = 2, *more: str, when: datetime.datetime,"
                                      " flag: bool = False, other=None) -> float:\n"
                                      "    \"\"\"\n    Scales a value.\n\n    :param value: The value\n"
                                      "    :param factor: How much\n    :return: The scaled value\n    \"\"\"\n"
                                      "    return value * factor\n");
    DataPrepC::save_udf("udf_plain", "def udf_plain(a, b):\n    return a\n");
    DataPrepC::save_udf("udf_broken", "def udf_broken(:\n");
    DataPrepC dpc;
    dpc.populate_arr_udf_related();
    QCOMPARE(dpc.arr_udf.size(), 3);

    const LVXFunction& broken = dpc.arr_udf[0];
    QCOMPARE(broken.name, QStringLiteral("UDF_BROKEN"));
    QCOMPARE(broken.category, QStringLiteral("UDF"));
    QVERIFY2(broken.description.contains("SyntaxError"), qPrintable(broken.description));

    const LVXFunction& plain = dpc.arr_udf[1];
    QCOMPARE(plain.name, QStringLiteral("UDF_PLAIN"));
    QCOMPARE(plain.return_type, QStringLiteral("Any"));
    QCOMPARE(plain.arr_param, (QList<QStringList>{{"!a", "Any", ""}, {"!b", "Any", ""}}));

    const LVXFunction& scale = dpc.arr_udf[2];
    QCOMPARE(scale.name, QStringLiteral("UDF_SCALE"));
    QCOMPARE(scale.category, QStringLiteral("UDF"));
    QCOMPARE(scale.description, QStringLiteral("Scales a value."));
    QCOMPARE(scale.return_type, QStringLiteral("Decimal"));
    const QList<QStringList> expected{{"!value", "Decimal", "The value"},
                                      {"factor", "Integer", "How much"},
                                      {"*more", "Text", ""},
                                      {"!when", "DateTime", ""},
                                      {"flag", "Boolean", ""},
                                      {"other", "Any", ""}};
    QCOMPARE(scale.arr_param, expected);

    // A deleted UDF leaves the list at the next refresh.
    QVERIFY(DataPrepC::delete_udf("UDF_PLAIN"));
    QVERIFY(DataPrepC::delete_udf("udf_broken"));
    QVERIFY(DataPrepC::delete_udf("udf_scale"));
    dpc.populate_arr_udf_related();
    QVERIFY(dpc.arr_udf.isEmpty());
}

void TestPyWorker::udf_in_formula_step()
{
    const DataFramePtr df = DataFrame::from_rows({"x", "t"}, {"float64", "object"},
                                                 {{1.5, QString("é")}, {CellValue{}, QString("b")}, {-2.0, QString()}});
    // Vectorised (whole columns) and row by row (an `if` on a value).
    const QString twice = QStringLiteral("def udf_twice(v: float) -> float:\n    return v * 2\n");
    // Row by row, a missing value arrives as NaN in a float column, else as None.
    const QString label = QStringLiteral("def udf_label(v, t):\n    if v != v:\n        return 'none:' + t\n"
                                         "    return ('pos:' if v > 0 else 'neg:') + (t or '?')\n");
    const QString formula = QStringLiteral("UDF_LABEL(UDF_TWICE(col[x]), col[t])");
    const Step step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "y"},
                                            {StepParam::FORMULA_EXPRESSION, formula},
                                            {StepParam::UDF_DEF_CODE_LIST, QStringList{twice, label}}});
    DataPrepC dpc;
    const DataFramePtr out = dpc.run_step(df, step);
    QCOMPARE(out->columns(), (QStringList{"x", "t", "y"}));
    QCOMPARE(texts(out, 2), QStringLiteral("pos:é|none:b|neg:?"));
    for (int64_t r = 0; r < df->row_count(); ++r)
        QCOMPARE(cell_text(dpc.instant_eval(formula, df, r, {twice, label})), out->cell_text(r, 2));
}

void TestPyWorker::udf_errors_in_formula()
{
    const DataFramePtr df = small_frame();
    const QString code = QStringLiteral("def udf_inv(v):\n    \"\"\"doc\"\"\"\n    if v == 2:\n"
                                        "        raise ValueError('no twos')\n    return v\n");
    const Step step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "y"},
                                            {StepParam::FORMULA_EXPRESSION, "UDF_INV(col[x])"},
                                            {StepParam::UDF_DEF_CODE_LIST, QStringList{code}}});
    const Failure f = failure_of([&] { DataPrepC().run_step(df, step); });
    QVERIFY(!f.kind.isEmpty());
    QVERIFY2(f.what.contains("ValueError: no twos (<udf>, line 4)"), qPrintable(f.what));
    // The same on the one row of a live test; the other rows evaluate.
    DataPrepC dpc;
    const Failure row = failure_of([&] { dpc.instant_eval("UDF_INV(col[x])", df, 1, {code}); });
    QVERIFY2(row.what.contains("ValueError: no twos (<udf>, line 4)"), qPrintable(row.what));
    QCOMPARE(cell_text(dpc.instant_eval("UDF_INV(col[x])", df, 2, {code})), QStringLiteral("3"));
}

void TestPyWorker::user_namespace_keeps_definitions()
{
    DataPrepC::run_in_user_namespace("import math\ndef udf_my_sine(some_number: float) -> float:\n"
                                     "    return math.sin(some_number)\n");
    QCOMPARE(DataPrepC::eval_in_user_namespace("udf_my_sine(0)"), QStringLiteral("0.0"));
    // A later run keeps what the earlier one defined.
    DataPrepC::run_in_user_namespace("def udf_other(x):\n    return udf_my_sine(x) + 1\n");
    QCOMPARE(DataPrepC::eval_in_user_namespace("udf_other(0)"), QStringLiteral("1.0"));

    const Failure stmt = failure_of([] { DataPrepC::eval_in_user_namespace("x = 1"); });
    QCOMPARE(stmt.kind, QStringLiteral("python"));
    QVERIFY2(stmt.text.contains("SyntaxError") && stmt.text.contains("<test>"), qPrintable(stmt.text));
    const Failure raised = failure_of([] { DataPrepC::run_in_user_namespace("\n\nraise ValueError('bad')\n"); });
    QVERIFY2(raised.text.startsWith("ValueError: bad (<udf>, line 3)"), qPrintable(raised.text));
}

// --- custom code -----------------------------------------------------------

void TestPyWorker::run_code_happy_path()
{
    const QString code = QStringLiteral("import pandas as pd\n\ndef _helper(s):\n    return s * 2\n\n"
                                        "def some_operation(df):\n    df['new_column'] = _helper(df['x'])\n"
                                        "    print('user output goes to the log')\n    return df[df['x'] > 1]\n");
    const DataFramePtr out = run_code(small_frame(), code);
    QCOMPARE(out->columns(), (QStringList{"x", "name", "new_column"}));
    QCOMPARE(out->dtypes(), (QStringList{"int64", "object", "int64"}));
    QCOMPARE(texts(out, 0), QStringLiteral("2|3"));
    QCOMPARE(texts(out, 1), QStringLiteral("b|<NA>"));
    QCOMPARE(texts(out, 2), QStringLiteral("4|6"));
}

// The frame the code gets takes new columns without a pandas warning, be
// it narrow (its columns are views of the exchange file) or wide.
void TestPyWorker::new_columns_without_warnings_data()
{
    QTest::addColumn<int>("columns");
    QTest::newRow("3 columns") << 3;
    QTest::newRow("150 columns") << 150;
}

void TestPyWorker::new_columns_without_warnings()
{
    QFETCH(int, columns);
    QStringList sel;
    for (int c = 0; c < columns; ++c)
        sel << QStringLiteral("range * %1 AS x%1").arg(c);
    const DataFramePtr df =
        DataFrame::from_query(QStringLiteral("SELECT %1 FROM range(1000)").arg(sel.join(QStringLiteral(", "))));
    const QString code = QStringLiteral("import warnings\n\ndef f(df):\n    warnings.simplefilter('error')\n"
                                        "    df['y'] = df['x1'] + 1\n    df['x1'] *= 3\n    return df\n");
    const DataFramePtr out = run_code(df, code);
    QCOMPARE(out->column_count(), columns + 1);
    QCOMPARE(out->cell_text(10, columns), QStringLiteral("11"));
    QCOMPARE(out->cell_text(999, 1), QStringLiteral("2997"));
    QCOMPARE(std::get<int64_t>(df->value(999, 1)), int64_t(999)); // the frame sent is unchanged
}

void TestPyWorker::unchanged_columns_are_shared_data()
{
    // Per answer column: the sent column whose values it holds (a changed
    // cell given as "col@row=text"), or "=expr" for a new column checked
    // against the sent column named after "=".
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("tables");     // tables the answer is stored in
    QTest::addColumn<bool>("sent_table"); // the first of them is the frame sent's
    const QStringList all{"i", "x", "b", "t", "n", "d"};
    // Numeric and boolean columns without missing values, and text columns
    // still holding the objects they were sent as, can be shared; the others
    // (numbers with missing values, dates) always come back whole.
    QTest::newRow("returned as sent") << "def f(df):\n    return df\n" << all << 2 << true;
    QTest::newRow("one new column") << "def f(df):\n    df['y'] = df['x'] * 2\n    return df\n"
                                    << (QStringList(all) << "=x*2") << 2 << true;
    QTest::newRow("reordered and renamed")
        << "def f(df):\n    return df[['x', 'b', 'i']].rename(columns={'x': 'a'})\n" << QStringList{"x", "b", "i"} << 1
        << false; // pandas copies the columns it picks
    QTest::newRow("changed in place")
        << "def f(df):\n    df.loc[5, 'i'] = -7\n    df.loc[3, 'x'] = 0.25\n    df.loc[2, 'b'] = True\n"
           "    return df\n"
        << QStringList{"i@5=-7", "x@3=0.25", "b@2=True", "t", "n", "d"} << 2 << true;
    QTest::newRow("text changed in place") << "def f(df):\n    df.loc[4, 't'] = 'x'\n    return df\n"
                                           << QStringList{"i", "x", "b", "t@4=x", "n", "d"} << 2 << true;
    QTest::newRow("text set to a missing value") << "def f(df):\n    df.loc[2, 't'] = None\n    return df\n"
                                                 << QStringList{"i", "x", "b", "t@2=", "n", "d"} << 2 << true;
    QTest::newRow("text copied, then only text") << "def f(df):\n    return df[['t']].assign(t=df['t'].copy())\n"
                                                 << QStringList{"t"} << 1 << false;
    QTest::newRow("text alone") << "def f(df):\n    for c in ['i', 'x', 'b', 'n', 'd']:\n        del df[c]\n    return df\n"
                                << QStringList{"t"} << 1 << true;
    QTest::newRow("same values recomputed") << "def f(df):\n    df['i'] = df['i'] + 0\n    return df\n" << all << 2
                                            << true;
    QTest::newRow("rows dropped") << "def f(df):\n    return df.iloc[1:].reset_index(drop=True)\n"
                                  << QStringList{"i@-1", "x@-1", "b@-1", "t@-1", "n@-1", "d@-1"} << 1 << false;
}

void TestPyWorker::unchanged_columns_are_shared()
{
    QFETCH(QString, code);
    QFETCH(QStringList, expected);
    QFETCH(int, tables);
    QFETCH(bool, sent_table);
    const DataFramePtr df = DataFrame::from_query(QStringLiteral(
        "SELECT range AS i, range * 0.5 AS x, range % 3 = 0 AS b, "
        "CASE range % 5 WHEN 0 THEN NULL WHEN 1 THEN '' ELSE 'n\u00e9 \u2713' || range END AS t, "
        "CASE WHEN range % 7 = 0 THEN NULL ELSE range END AS n, TIMESTAMP '2020-01-01' + to_days(CAST(range AS INTEGER)) AS d "
        "FROM range(300)"));
    const DataFramePtr out = run_code(df, code);
    QCOMPARE(out->column_count(), expected.size());
    QCOMPARE(out->stored_tables(), tables);
    QCOMPARE(out->table_sql().contains(df->table_sql()), sent_table);
    const FrameWindow sent = df->window(0, df->row_count(), {}, false);
    const FrameWindow got = out->window(0, out->row_count(), {}, false);
    for (int c = 0; c < expected.size(); ++c) {
        const QString e = expected[c];
        const bool computed = e.startsWith('=');
        const int at = e.indexOf('@');
        const int src = df->column_index(computed ? e.mid(1, e.indexOf('*') - 1) : e.left(at < 0 ? e.size() : at));
        QVERIFY2(src >= 0, qPrintable(e));
        const int shift = e.endsWith(QLatin1String("@-1")) ? 1 : 0;
        QCOMPARE(out->dtype(c), df->dtype(src));
        QCOMPARE(out->row_count(), df->row_count() - shift);
        for (int64_t r = 0; r < out->row_count(); ++r) {
            QString want = sent.text(r + shift, src);
            if (computed && !want.isEmpty())
                want = cell_text(2 * std::get<double>(sent.at(r, src)), dtype::FLOAT64);
            if (at >= 0 && !shift && r == e.mid(at + 1, e.indexOf('=') - at - 1).toLongLong())
                want = e.mid(e.indexOf('=') + 1);
            QCOMPARE(got.text(r, c), want);
        }
        // Missing values stay missing (and empty texts empty).
        if (at < 0 && !computed)
            QCOMPARE(out->null_count(c), df->null_count(src));
    }
    QCOMPARE(std::get<int64_t>(df->value(5, 0)), int64_t(5)); // the frame sent is unchanged
}

void TestPyWorker::run_code_failures_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("encoded");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fragment");
    QTest::addColumn<int>("line");

    QTest::newRow("raises") << "def f(df):\n    x = 1\n    y = 0\n    return x / y\n" << false << "python"
                            << "ZeroDivisionError: division by zero (<code>, line 4)" << 4;
    QTest::newRow("raises in a helper") << "def _g():\n    raise KeyError('k')\n\ndef f(df):\n    return _g()\n"
                                        << false << "python" << "KeyError: 'k' (<code>, line 2)" << 2;
    QTest::newRow("syntax error") << "def f(df):\n    return df +\n" << true << "python"
                                  << "SyntaxError: invalid syntax (<code>, line 2)" << 2;
    QTest::newRow("returns none") << "def f(df):\n    df['a'] = 1\n" << false << "python"
                                  << "must return a pandas DataFrame, but it returned None" << -1;
    QTest::newRow("returns a list") << "def f(df):\n    return [1]\n" << false << "python"
                                    << "returned list" << -1;
    QTest::newRow("no function") << "x = 1\n" << false << "user" << "defines no data processing function" << -1;
    QTest::newRow("only private functions") << "def _f(df):\n    return df\n" << false << "user"
                                            << "defines no data processing function" << -1;
    QTest::newRow("empty code") << "" << true << "user" << "defines no data processing function" << -1;
    QTest::newRow("exits") << "import sys\ndef f(df):\n    sys.exit(3)\n" << false << "python" << "SystemExit" << 3;
}

void TestPyWorker::run_code_failures()
{
    QFETCH(QString, code);
    QFETCH(bool, encoded);
    QFETCH(QString, kind);
    QFETCH(QString, fragment);
    QFETCH(int, line);
    const Failure f = failure_of([&] { DataPrepC().run_step(small_frame(), code_step(code, encoded)); });
    QCOMPARE(f.kind, kind);
    QVERIFY2(f.what.contains(fragment), qPrintable(f.what));
    if (line > 0) {
        QVERIFY2(f.text.startsWith(fragment.left(fragment.indexOf(':'))), qPrintable(f.text));
        QCOMPARE(faulty_line(f.text), line);
    }
}

void TestPyWorker::non_ascii_code_through_base64()
{
    const QString code = QStringLiteral("# Grüße ✓ — 東京\ndef add_greeting(df):\n"
                                        "    df['greeting'] = 'Grüße ✓ 東京 ' + df['name'].fillna('∅')\n    return df\n");
    const DataFramePtr out = DataPrepC().run_step(small_frame(), code_step(code, true));
    QCOMPARE(texts(out, 2), QStringLiteral("Grüße ✓ 東京 a|Grüße ✓ 東京 b|Grüße ✓ 東京 ∅"));

    // Bad Base64 is refused with a clear message.
    Step bad(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, "not base64!"}, {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    const Failure f = failure_of([&] { DataPrepC().run_step(small_frame(), bad); });
    QCOMPARE(f.kind, QStringLiteral("user"));
    QVERIFY2(f.what.contains("not valid Base64"), qPrintable(f.what));
}

// The dtype pandas sees for each engine column kind.
void TestPyWorker::frame_to_python_data()
{
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<Cells>("values");
    QTest::addColumn<QString>("pandas_dtype");

    const CellValue na;
    QTest::newRow("int64") << "int64" << Cells{int64_t(1), int64_t(-2)} << "int64";
    QTest::newRow("int64 with missing") << "int64" << Cells{int64_t(1), na} << "Int64";
    QTest::newRow("int32 with missing") << "int32" << Cells{na, int64_t(7)} << "Int32";
    QTest::newRow("uint8") << "uint8" << Cells{int64_t(255), int64_t(0)} << "uint8";
    QTest::newRow("float64 with missing") << "float64" << Cells{1.5, na} << "float64";
    QTest::newRow("float32") << "float32" << Cells{0.25, -1.0} << "float32";
    QTest::newRow("bool") << "bool" << Cells{true, false} << "bool";
    QTest::newRow("bool with missing") << "bool" << Cells{true, na} << "boolean";
    QTest::newRow("text") << "object" << Cells{QString("ü"), na} << "object";
    QTest::newRow("category") << "category" << Cells{QString("b"), QString("a")} << "category";
    QTest::newRow("datetime") << "datetime64[ns]" << Cells{duck::Timestamp{timestamp_micros(2024, 2, 29, 1, 2, 3, 4)}, na}
                              << "datetime64[ns]";
    QTest::newRow("timedelta") << "timedelta64[ns]" << Cells{duck::Timedelta{1500000}, na} << "timedelta64[ns]";
}

void TestPyWorker::frame_to_python()
{
    QFETCH(QString, dtype);
    QFETCH(Cells, values);
    QFETCH(QString, pandas_dtype);
    std::vector<Cells> rows;
    for (const CellValue& v : values)
        rows.push_back({v});
    const DataFramePtr df = DataFrame::from_rows({"c"}, {dtype}, rows);
    const DataFramePtr out = run_code(df, "import pandas as pd\ndef f(df):\n"
                                          "    return pd.DataFrame({'t': [str(df['c'].dtype)]})\n");
    QCOMPARE(out->cell_text(0, 0), pandas_dtype);
}

// Every kind of column comes back from pandas unchanged: type, values,
// missing values.
void TestPyWorker::frame_round_trip_data()
{
    frame_to_python_data();
}

void TestPyWorker::frame_round_trip()
{
    QFETCH(QString, dtype);
    QFETCH(Cells, values);
    std::vector<Cells> rows;
    for (const CellValue& v : values)
        rows.push_back({v, QString("x")});
    const DataFramePtr df = DataFrame::from_rows({"c", "ü name"}, {dtype, "object"}, rows);
    const DataFramePtr out = run_code(df, kIdentity);
    QCOMPARE(out->columns(), df->columns());
    QCOMPARE(out->dtypes(), df->dtypes());
    QCOMPARE(texts(out, 0), texts(df, 0));

    // No rows at all.
    const DataFramePtr none = run_code(df->head(0), kIdentity);
    QCOMPARE(none->row_count(), int64_t(0));
    QCOMPARE(none->dtypes(), df->dtypes());
}

void TestPyWorker::frame_from_python()
{
    const QString code = QStringLiteral(
        "import datetime\nimport numpy as np\nimport pandas as pd\n\n"
        "def build(df):\n"
        "    return pd.DataFrame({\n"
        "        'i': pd.array([1, None, 3], dtype='Int64'),\n"
        "        'f': [1.5, np.nan, np.inf],\n"
        "        'b': [True, False, True],\n"
        "        'bn': pd.array([True, None, False], dtype='boolean'),\n"
        "        't': ['a', None, 'ü'],\n"
        "        'd': pd.to_datetime(['2024-01-02 03:04:05.5', None, '2024-02-29']),\n"
        "        'obj_int': pd.Series([1, None, 2], dtype=object),\n"
        "        'obj_mixed': pd.Series([1, 'a', None], dtype=object),\n"
        "        'obj_date': pd.Series([datetime.datetime(2020, 1, 1), None, datetime.datetime(2021, 5, 6, 7, 8)], dtype=object),\n"
        "        'cat': pd.Categorical(['x', 'y', None]),\n"
        "        7: [1, 2, 3],\n"
        "    })\n");
    const DataFramePtr out = run_code(small_frame(), code);
    QCOMPARE(out->columns(), (QStringList{"i", "f", "b", "bn", "t", "d", "obj_int", "obj_mixed", "obj_date", "cat", "7"}));
    QCOMPARE(out->dtypes(), (QStringList{"int64", "float64", "bool", "bool", "object", "datetime64[ns]", "int64", "object",
                                         "datetime64[ns]", "category", "int64"}));
    QCOMPARE(texts(out, 0), QStringLiteral("1|<NA>|3"));
    QCOMPARE(texts(out, 1), QStringLiteral("1.5|<NA>|inf"));
    QCOMPARE(texts(out, 2), QStringLiteral("True|False|True"));
    QCOMPARE(texts(out, 3), QStringLiteral("True|<NA>|False"));
    QCOMPARE(texts(out, 4), QStringLiteral("a|<NA>|ü"));
    QCOMPARE(texts(out, 5), QStringLiteral("2024-01-02 03:04:05.500000|<NA>|2024-02-29 00:00:00"));
    QCOMPARE(texts(out, 6), QStringLiteral("1|<NA>|2"));
    QCOMPARE(texts(out, 7), QStringLiteral("1|a|<NA>"));
    QCOMPARE(texts(out, 8), QStringLiteral("2020-01-01 00:00:00|<NA>|2021-05-06 07:08:00"));
    QCOMPARE(texts(out, 9), QStringLiteral("x|y|<NA>"));
}

// Each column type reaches pandas as pandas itself builds that column, bit
// for bit, and the same column built by pandas comes back as the frame's.
void TestPyWorker::exchange_is_exact_against_pandas_data()
{
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<Cells>("values");
    QTest::addColumn<QString>("pandas");

    const CellValue na;
    QTest::newRow("int64 with missing") << "int64" << Cells{int64_t(INT64_MIN), na, int64_t(INT64_MAX), int64_t(0)}
                                        << "pd.array([-9223372036854775808, None, 9223372036854775807, 0], dtype='Int64')";
    QTest::newRow("int16") << "int16" << Cells{int64_t(-32768), int64_t(32767), int64_t(5), int64_t(0)}
                           << "np.array([-32768, 32767, 5, 0], dtype='int16')";
    QTest::newRow("uint64") << "uint64" << Cells{uint64_t(18446744073709551615ULL), uint64_t(0), uint64_t(1), uint64_t(2)}
                            << "np.array([18446744073709551615, 0, 1, 2], dtype='uint64')";
    QTest::newRow("float64 with missing") << "float64" << Cells{-0.0, na, 1e-310, 0.1}
                                          << "np.array([-0.0, np.nan, 1e-310, 0.1], dtype='float64')";
    QTest::newRow("float32") << "float32" << Cells{0.1, -2.5, 3e38, na}
                             << "np.array([0.1, -2.5, 3e38, np.nan], dtype='float32')";
    QTest::newRow("bool with missing") << "bool" << Cells{true, na, false, true}
                                       << "pd.array([True, None, False, True], dtype='boolean')";
    QTest::newRow("bool") << "bool" << Cells{true, false, false, true} << "np.array([True, False, False, True])";
    QTest::newRow("text, non-ASCII and empty")
        << "object" << Cells{QString("ü€𝄞"), QString(""), na, QString("plain")}
        << "np.array(['ü€𝄞', '', None, 'plain'], dtype=object)";
    QTest::newRow("category with missing") << "category" << Cells{QString("b"), na, QString("ä"), QString("b")}
                                           << "pd.Categorical(['b', None, 'ä', 'b'])";
    QTest::newRow("dates") << "datetime64[ns]"
                           << Cells{duck::Timestamp{timestamp_micros(1969, 12, 31, 23, 59, 59, 999999)}, na,
                                    duck::Timestamp{timestamp_micros(2024, 2, 29)}, duck::Timestamp{0}}
                           << "pd.to_datetime(['1969-12-31 23:59:59.999999', None, '2024-02-29', '1970-01-01'])";
    QTest::newRow("durations") << "timedelta64[ns]"
                               << Cells{duck::Timedelta{-1}, na, duck::Timedelta{86400000000LL * 400}, duck::Timedelta{0}}
                               << "pd.to_timedelta(['-1us', None, '400 days', '0s'])";
}

void TestPyWorker::exchange_is_exact_against_pandas()
{
    QFETCH(QString, dtype);
    QFETCH(Cells, values);
    QFETCH(QString, pandas);
    std::vector<Cells> rows;
    for (const CellValue& v : values)
        rows.push_back({v});
    const DataFramePtr df = DataFrame::from_rows({"c"}, {dtype}, rows);
    const QString code = QStringLiteral(
        "import numpy as np\nimport pandas as pd\n\n"
        "def f(df):\n"
        "    want = pd.Series(%1, name='c')\n"
        "    got = df['c']\n"
        "    try:\n"
        "        pd.testing.assert_series_equal(got, want, check_exact=True)\n"
        "        same = 'same'\n"
        "        if got.dtype.kind == 'f' and got.to_numpy().tobytes() != want.to_numpy().tobytes():\n"
        "            same = 'other bits'\n"
        "    except AssertionError as e:\n"
        "        same = str(e)\n"
        "    out = pd.DataFrame({'c': want})\n"
        "    out['same'] = same\n"
        "    return out\n").arg(pandas);
    const DataFramePtr out = run_code(df, code);
    QCOMPARE(out->cell_text(0, 1), QStringLiteral("same"));
    QCOMPARE(out->dtype(0), dtype);
    for (int64_t r = 0; r < df->row_count(); ++r) {
        const CellValue a = out->value(r, 0), b = df->value(r, 0);
        if (const double* d = std::get_if<double>(&b)) {
            QVERIFY(std::holds_alternative<double>(a));
            const double x = std::get<double>(a);
            QVERIFY2(std::memcmp(&x, d, sizeof x) == 0, qPrintable(QString::number(r)));
        } else {
            QVERIFY2(a == b, qPrintable(QString("row %1: %2 vs %3").arg(r).arg(out->cell_text(r, 0), df->cell_text(r, 0))));
        }
    }
}

void TestPyWorker::arrays_kept_by_code_keep_their_values()
{
    // The first call keeps the arrays it was given (over its request file);
    // the next calls send other frames of the same shape and read the kept
    // arrays back: they still hold the first frame's values.
    const QString keep = QStringLiteral("import builtins\n\n"
                                        "def f(df):\n"
                                        "    builtins.lvx_kept = (df['x'].to_numpy(), df['t'].to_numpy())\n"
                                        "    return df\n");
    const QString give = QStringLiteral("import builtins\nimport pandas as pd\n\n"
                                        "def f(df):\n"
                                        "    x, t = builtins.lvx_kept\n"
                                        "    return pd.DataFrame({'x': x.copy(), 't': t.copy()})\n");
    auto frame = [](int k) {
        return DataFrame::from_query(QStringLiteral("SELECT range * %1 AS x, 't' || (range * %1) AS t FROM range(5000)").arg(k));
    };
    run_code(frame(1), keep);
    for (int k = 2; k <= 4; ++k) {
        const DataFramePtr out = run_code(frame(k), give);
        const FrameWindow got = out->window(0, out->row_count(), {}, false);
        for (int64_t r = 0; r < out->row_count(); r += 997) {
            QCOMPARE(std::get<int64_t>(got.at(r, 0)), r);
            QCOMPARE(std::get<QString>(got.at(r, 1)), QStringLiteral("t%1").arg(r));
        }
    }
    run_code(frame(1), "import builtins\n\ndef f(df):\n    del builtins.lvx_kept\n    return df\n");
}

void TestPyWorker::calls_follow_a_new_temporary_folder()
{
    // Exchange files kept from calls made under another engine folder, since
    // removed, are not used.
    const DataFramePtr df = DataFrame::from_query("SELECT range AS x, 'a' || range AS t FROM range(100)");
    const QString code = "def f(df):\n    df['y'] = df['x'] + 1\n    return df\n";
    for (int round = 0; round < 2; ++round) {
        auto home = std::make_unique<QTemporaryDir>();
        QVERIFY(home->isValid());
        EnvVar env("LUMIVOREX_HOME", home->path().toLocal8Bit());
        const DataFramePtr out = run_code(df, code);
        QCOMPARE(std::get<int64_t>(out->value(99, 2)), int64_t(100));
        QVERIFY(!QDir(CoreDef::TEMP_FOLDER()).entryList({"pyx-*"}).isEmpty()); // kept for the next call
        home.reset();
    }
}

void TestPyWorker::texts_reach_python_exactly_data()
{
    // A text column `t`: sent as codes into its distinct texts, as offsets
    // and bytes, or turning from the one to the other part way.
    QTest::addColumn<QString>("sql");
    QTest::newRow("few distinct") << "SELECT CASE range % 4 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN 'ü€𝄞' "
                                     "ELSE 'plain' END AS t FROM range(20000)";
    QTest::newRow("distinct after a repeated start")
        << "SELECT CASE WHEN range % 1000 = 7 THEN NULL WHEN range % 1000 = 8 THEN '' WHEN range < 10000 THEN 'same ä' "
           "ELSE 'n€' || range END AS t FROM range(30000)";
    QTest::newRow("all distinct") << "SELECT CASE WHEN range % 97 = 0 THEN NULL ELSE 'é' || range END AS t FROM range(10000)";
    QTest::newRow("a NUL inside a text") << "SELECT CASE WHEN range = 3 THEN 'a' || chr(0) || 'b' ELSE 'x' || (range % 5) END AS t "
                                            "FROM range(50)";
    QTest::newRow("no rows") << "SELECT 'x' AS t FROM range(0)";
}

void TestPyWorker::texts_reach_python_exactly()
{
    QFETCH(QString, sql);
    const DataFramePtr df = DataFrame::from_query(sql);
    // Python gets str values (None when missing) in an object column; each
    // comes back with "!" added, so the answer is read back whole.
    const DataFramePtr out = run_code(df, "import pandas as pd\n\n"
                                          "def f(df):\n"
                                          "    t = df['t']\n"
                                          "    ok = t.dtype == object and all(v is None or type(v) is str for v in t)\n"
                                          "    return pd.DataFrame({'u': [None if v is None else v + '!' for v in t],\n"
                                          "                         'k': 'ok' if ok else 'not str'}, dtype=object)\n");
    QCOMPARE(out->row_count(), df->row_count());
    const FrameWindow sent = df->window(0, df->row_count(), {}, false);
    const FrameWindow got = out->window(0, out->row_count(), {}, false);
    for (int64_t r = 0; r < df->row_count(); ++r) {
        if (std::holds_alternative<std::monostate>(sent.at(r, 0)))
            QVERIFY2(std::holds_alternative<std::monostate>(got.at(r, 0)), qPrintable(QString::number(r)));
        else
            QCOMPARE(std::get<QString>(got.at(r, 0)), std::get<QString>(sent.at(r, 0)) + QLatin1Char('!'));
        QCOMPARE(got.text(r, 1), QStringLiteral("ok"));
    }
}

void TestPyWorker::named_index_becomes_columns()
{
    const DataFramePtr df = DataFrame::from_rows({"g", "v"}, {"object", "int64"},
                                                 {{QString("a"), int64_t(1)}, {QString("b"), int64_t(2)},
                                                  {QString("a"), int64_t(3)}});
    const DataFramePtr grouped = run_code(df, "def f(df):\n    return df.groupby('g')[['v']].sum()\n");
    QCOMPARE(grouped->columns(), (QStringList{"g", "v"}));
    QCOMPARE(texts(grouped, 1), QStringLiteral("4|2"));
    // An unnamed index left by a filter is dropped.
    const DataFramePtr filtered = run_code(df, "def f(df):\n    return df[df['v'] > 1]\n");
    QCOMPARE(filtered->columns(), (QStringList{"g", "v"}));
    QCOMPARE(texts(filtered, 1), QStringLiteral("2|3"));
}

// A categorical the code returns becomes a category column whose values are
// the texts of the categories it uses, sorted, each once.
void TestPyWorker::category_answers_data()
{
    QTest::addColumn<QString>("expr");
    QTest::addColumn<QString>("values");
    QTest::addColumn<QString>("dictionary");
    QTest::newRow("unsorted, one unused")
        << "pd.Categorical(['b', 'c', None, 'b'], categories=['c', 'zz', 'b'])" << "b|c|<NA>|b" << "b|c";
    QTest::newRow("numbers") << "pd.Categorical([10, 9, 10, None])" << "10|9|10|<NA>" << "10|9";
    QTest::newRow("same text twice") << "pd.Categorical([1, '1', 'a', 1], categories=[1, 'a', '1'])"
                                     << "1|1|a|1" << "1|a";
    QTest::newRow("non-ASCII and empty") << "pd.Categorical(['é', '', '€', 'é'])" << "é||€|é" << "|é|€";
    QTest::newRow("all missing") << "pd.Categorical([None, None, None, None], categories=['a'])"
                                 << "<NA>|<NA>|<NA>|<NA>" << "";
    QTest::newRow("300 categories") << "pd.Categorical(['v%03d' % (i * 7 % 300) for i in range(300)])"
                                    << "v000|v007|v014|v021" << "v000|v001|v002|v003";
}

void TestPyWorker::category_answers()
{
    QFETCH(QString, expr);
    QFETCH(QString, values);
    QFETCH(QString, dictionary);
    const QString code = QStringLiteral("import pandas as pd\n\ndef f(df):\n    c = %1\n"
                                        "    return pd.DataFrame({'c': c, 'n': range(len(c))})\n")
                             .arg(expr);
    const DataFramePtr out = run_code(small_frame(), code);
    QCOMPARE(out->dtypes(), (QStringList{"category", "int64"}));
    QStringList first;
    for (int64_t r = 0; r < std::min<int64_t>(4, out->row_count()); ++r)
        first << (is_na(out->value(r, 0)) ? QStringLiteral("<NA>") : out->cell_text(r, 0));
    QCOMPARE(first.join('|'), values);
    // The category's dictionary, in order.
    const DataFramePtr dict = DataFrame::from_query(
        QStringLiteral("SELECT array_to_string(enum_range(%1), '|') FROM %2 LIMIT 1").arg(out->column_sql(0), out->table_sql()));
    QString want = dictionary;
    if (QTest::currentDataTag() == QLatin1String("300 categories")) {
        QStringList all;
        for (int i = 0; i < 300; ++i)
            all << QStringLiteral("v%1").arg(i, 3, 10, QLatin1Char('0'));
        want = all.join('|');
    }
    QCOMPARE(dict->cell_text(0, 0), want);
}

// A column the code wrote to anywhere (a page deep into it) comes back with
// its new values; one written with the values it held is still shared.
void TestPyWorker::columns_written_to_are_found_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("i_at_150000");
    QTest::addColumn<int>("tables");
    QTest::newRow("untouched") << "" << "150000" << 1;
    QTest::newRow("one value deep inside") << "    df.loc[150000, 'i'] = -7\n" << "-7" << 2;
    QTest::newRow("last value") << "    df.loc[len(df) - 1, 'i'] = -7\n" << "150000" << 2;
    QTest::newRow("same value written back") << "    df.loc[150000, 'i'] = 150000\n" << "150000" << 1;
    QTest::newRow("neighbour column changed") << "    df.loc[0, 'x'] = -1.0\n" << "150000" << 2;
}

void TestPyWorker::columns_written_to_are_found()
{
    QFETCH(QString, body);
    QFETCH(QString, i_at_150000);
    QFETCH(int, tables);
    const DataFramePtr df =
        DataFrame::from_query(QStringLiteral("SELECT range AS i, range * 0.5 AS x FROM range(200000)"));
    const DataFramePtr out = run_code(df, QStringLiteral("def f(df):\n%1    return df\n").arg(body));
    QCOMPARE(out->cell_text(150000, 0), i_at_150000);
    QCOMPARE(out->cell_text(199999, 0), QTest::currentDataTag() == QLatin1String("last value") ? QStringLiteral("-7")
                                                                                               : QStringLiteral("199999"));
    QCOMPARE(out->cell_text(0, 1), QTest::currentDataTag() == QLatin1String("neighbour column changed")
                                       ? QStringLiteral("-1.0")
                                       : QStringLiteral("0.0"));
    QCOMPARE(out->stored_tables(), tables);
    QCOMPARE(out->table_sql().contains(df->table_sql()), true);
    QCOMPARE(df->cell_text(150000, 0), QStringLiteral("150000")); // the frame sent is unchanged
}

// An answer that does not hold what it says is refused with a message, and
// nothing is read from outside its file.
void TestPyWorker::malformed_answers_are_refused_data()
{
    QTest::addColumn<QJsonObject>("column"); // buffers 0: the values, 1: offsets or nothing
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("offsets");
    QTest::addColumn<QString>("why");
    auto i64 = [](std::initializer_list<int64_t> v) {
        return QByteArray(reinterpret_cast<const char*>(std::data(v)), int(v.size() * 8));
    };
    auto i32 = [](std::initializer_list<int32_t> v) {
        return QByteArray(reinterpret_cast<const char*>(std::data(v)), int(v.size() * 4));
    };
    QTest::newRow("category code too large")
        << QJsonObject{{"name", "c"}, {"dtype", "category"}, {"codes", 0}, {"categories", QJsonArray{"a", "b"}}}
        << i32({0, 2, -1}) << QByteArray() << "category codes";
    QTest::newRow("category code below -1")
        << QJsonObject{{"name", "c"}, {"dtype", "category"}, {"codes", 0}, {"categories", QJsonArray{"a"}}}
        << i32({0, -2, 0}) << QByteArray() << "category codes";
    QTest::newRow("categories repeated")
        << QJsonObject{{"name", "c"}, {"dtype", "category"}, {"codes", 0}, {"categories", QJsonArray{"a", "a"}}}
        << i32({0, 1, 0}) << QByteArray() << "categories";
    QTest::newRow("text offsets going back")
        << QJsonObject{{"name", "t"}, {"dtype", "object"}, {"data", 0}, {"offsets", 1}} << QByteArray("abcdef")
        << i64({0, 4, 2, 6}) << "text offsets";
    QTest::newRow("text offsets past the data")
        << QJsonObject{{"name", "t"}, {"dtype", "object"}, {"data", 0}, {"offsets", 1}} << QByteArray("abcdef")
        << i64({0, 2, 4, 64}) << "text offsets";
    QTest::newRow("values of the wrong size")
        << QJsonObject{{"name", "v"}, {"dtype", "int64"}, {"data", 0}} << i64({1, 2}) << QByteArray()
        << "buffer size";
    QTest::newRow("unknown type") << QJsonObject{{"name", "v"}, {"dtype", "complex128"}, {"data", 0}}
                                  << i64({1, 2, 3}) << QByteArray() << "unknown type";
}

void TestPyWorker::malformed_answers_are_refused()
{
    QFETCH(QJsonObject, column);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, offsets);
    QFETCH(QString, why);
    FrameCodec exchange;
    const QJsonObject request = exchange.encode(small_frame());
    const QString reply = request.value("reply").toString();
    QFile f(reply);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QJsonArray buffers{QJsonArray{0, data.size()}};
    f.write(data);
    if (!offsets.isEmpty()) {
        f.write(QByteArray(64 - data.size() % 64, '\0'));
        buffers.append(QJsonArray{int(f.pos()), offsets.size()});
        f.write(offsets);
    }
    f.close();
    const QJsonObject meta{{"rows", 3}, {"file", reply}, {"buffers", buffers}, {"columns", QJsonArray{column}}};
    const Failure got = failure_of([&] { exchange.decode(meta); });
    QCOMPARE(got.kind, QStringLiteral("engine"));
    QVERIFY2(got.what.contains("malformed frame") && got.what.contains(why), qPrintable(got.what));

    // The same file read as a well-formed column of the same bytes works.
    const QJsonObject bytes{{"name", "b"}, {"dtype", "uint8"}, {"data", 0}};
    const QJsonObject ok{{"rows", data.size()}, {"file", reply}, {"buffers", QJsonArray{QJsonArray{0, data.size()}}},
                         {"columns", QJsonArray{bytes}}};
    const DataFramePtr back = exchange.decode(ok);
    QCOMPARE(back->row_count(), int64_t(data.size()));
    QCOMPARE(back->cell_text(0, 0), QString::number(uint8_t(data[0])));
}

// A UDF over whole columns of every stored type gets them as pandas holds
// them and gives its answer back as the formula's column.
void TestPyWorker::udf_over_whole_columns_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<QString>("values");
    QTest::newRow("float column, float answer")
        << "UDF_HALF(col[x])" << "def udf_half(v):\n    return v / 2\n" << "float64" << "0.25|<NA>|1.5";
    QTest::newRow("integers with missing, their pandas type")
        << "UDF_KIND(col[n])" << "def udf_kind(v):\n    return v.astype(str).where(v.notna(), str(v.dtype))\n"
        << "object" << "1|Int64|3";
    QTest::newRow("category is text") << "UDF_KIND(col[c])" << "def udf_kind(v):\n    return v + '/' + str(v.dtype)\n"
                                      << "object" << "p/object|q/object|p/object";
    QTest::newRow("two columns, boolean answer")
        << "UDF_GT(col[x], col[n])" << "def udf_gt(a, b):\n    return (a > b).fillna(False).astype(bool)\n" << "bool"
        << "False|False|False";
    QTest::newRow("inside a larger formula") << "UDF_HALF(col[x]) + 1" << "def udf_half(v):\n    return v / 2\n"
                                             << "float64" << "1.25|<NA>|2.5";
    QTest::newRow("dates") << "UDF_NEXT(col[d])" << "import pandas as pd\n\ndef udf_next(v):\n    return v + pd.Timedelta(days=1)\n"
                           << "datetime64[ns]" << "2024-03-01 00:00:00|<NA>|2024-01-02 00:00:00";
}

void TestPyWorker::udf_over_whole_columns()
{
    QFETCH(QString, formula);
    QFETCH(QString, code);
    QFETCH(QString, dtype);
    QFETCH(QString, values);
    const DataFramePtr df = DataFrame::from_rows(
        {"x", "n", "c", "d"}, {"float64", "int64", "category", "datetime64[ns]"},
        {{0.5, int64_t(1), QString("p"), duck::Timestamp{timestamp_micros(2024, 2, 29)}},
         {CellValue{}, CellValue{}, QString("q"), CellValue{}},
         {3.0, int64_t(3), QString("p"), duck::Timestamp{timestamp_micros(2024, 1, 1)}}});
    const DataFramePtr out =
        DataPrepC().run_step(df, Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "y"},
                                                              {StepParam::FORMULA_EXPRESSION, formula},
                                                              {StepParam::UDF_DEF_CODE_LIST, QStringList{code}}}));
    QCOMPARE(out->columns(), (QStringList{"x", "n", "c", "d", "y"}));
    QCOMPARE(out->dtype(4), dtype);
    QCOMPARE(texts(out, 4), values);
    QCOMPARE(texts(out, 0), texts(df, 0));
}

// A UDF answer of fixed-width values is read from the worker's answer file
// whenever the frame is read, never stored: every read (cells, a filter, a
// sort, a window at the end, statistics) equals the same function's answer
// stored by a custom-code step, across DuckDB's chunk edges; the file is
// mapped with its name already removed from the folder, and unmapped once
// the last frame using it goes.
void TestPyWorker::udf_answers_read_in_place_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("dtype");
    QTest::newRow("floats with NaN") << "return (v / 4).where(v % 3 != 0)" << "float64";
    QTest::newRow("float32") << "return (v / 8).astype('float32')" << "float32";
    QTest::newRow("integers with missing") << "return (v % 11 - 5).astype('Int64').where(v % 5 != 0)" << "int64";
    QTest::newRow("int32") << "return (v * 3).astype('int32')" << "int32";
    QTest::newRow("booleans with missing") << "return (v % 4 > 1).astype('boolean').where(v % 7 != 0)" << "bool";
    QTest::newRow("dates") << "return pd.Timestamp('2024-02-28') + pd.to_timedelta(v, unit='h')" << "datetime64[ns]";
    QTest::newRow("durations with missing") << "return pd.to_timedelta(v, unit='s').where(v % 9 != 0)"
                                            << "timedelta64[ns]";
}

void TestPyWorker::udf_answers_read_in_place()
{
    QFETCH(QString, body);
    QFETCH(QString, dtype);
    const QString udf = "import pandas as pd\n\ndef udf_f(v):\n    " + body + "\n";
    const int64_t n = 5000; // three of DuckDB's chunks
    const DataFramePtr df = DataFrame::from_query(QString("SELECT range AS x, 'r' || range AS t FROM range(%1)").arg(n));
    const QStringList mapped_before = mapped_answer_files();
    DataFramePtr out = DataPrepC().run_step(df, udf_formula_step("UDF_F(col[x])", udf));
    QStringList mapped = mapped_answer_files();
    for (const QString& m : mapped_before)
        mapped.removeOne(m);
    QCOMPARE(mapped.size(), 1);
    QVERIFY2(mapped[0].endsWith(" (deleted)"), qPrintable(mapped[0]));
    QVERIFY(!QFile::exists(mapped[0].chopped(10)));
    // The same function's answer from a custom-code step, copied into a
    // table of the store.
    const DataFramePtr stored = [&] {
        const DataFramePtr coded = run_code(
            df, "import pandas as pd\n\ndef f(df):\n    df['y'] = udf_f(df['x'])\n    return df\n\ndef udf_f(v):\n    " + body + "\n");
        return DataFrame::from_frame_kinds(coded->select_sql(), coded->columns());
    }();
    QCOMPARE(out->dtype(2), dtype);
    QCOMPARE(window_cells(out), window_cells(stored));

    const Step later[] = {
        Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QString("col[x] < 700 or col[x] > 4321 or col[y] == BLANK")}}),
        Step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"y", "x"}},
                              {StepParam::ASCENDING_LIST, std::vector<bool>{false, true}}}),
        Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "z"}, {StepParam::FORMULA_EXPRESSION, QString("IS_BLANK(col[y])")}}),
    };
    for (const Step& s : later)
        QCOMPARE(window_cells(DataPrepC().run_step(out, s)), window_cells(DataPrepC().run_step(stored, s)));
    const FrameWindow ours = out->window(n - 80, n), theirs = stored->window(n - 80, n);
    QCOMPARE(ours.rows, int64_t(80));
    for (int64_t r = 0; r < ours.rows; ++r)
        for (int c = 0; c < 3; ++c)
            QCOMPARE(ours.text(r, c), theirs.text(r, c));
    QCOMPARE(window_cells(out->describe()), window_cells(stored->describe()));
    QCOMPARE(out->null_count(2), stored->null_count(2));

    // A frame made from it keeps the file; the last one to go frees it.
    DataFramePtr tail = out->select_columns(std::vector<int>{2})->tail(10);
    DataFramePtr only_y = out->select_columns(std::vector<int>{2});
    out.reset();
    QVERIFY(mapped_answer_files().contains(mapped[0]));
    QCOMPARE(only_y->cell_text(n - 1, 0), stored->cell_text(n - 1, 2));
    only_y.reset();
    tail.reset();
    QCOMPARE(mapped_answer_files(), mapped_before);
}

// A custom-code answer: new columns of fixed width stay in the answer file
// (numbers, NaN and masks read as a stored copy of them), a new text column
// is stored.
void TestPyWorker::code_answers_read_in_place()
{
    const DataFramePtr df = DataFrame::from_query("SELECT range AS x, 'r' || range AS t FROM range(5000)");
    const QStringList mapped_before = mapped_answer_files();
    const QString numbers = "import pandas as pd\n\ndef f(df):\n"
                            "    df['y'] = (df['x'] * 0.25).where(df['x'] % 3 != 0)\n"
                            "    df['k'] = (df['x'] // 2).astype('Int32').where(df['x'] % 5 != 0)\n"
                            "    df['b'] = df['x'] % 2 == 0\n"
                            "    return df\n";
    DataFramePtr out = run_code(df, numbers);
    QCOMPARE(mapped_answer_files().size(), mapped_before.size() + 1);
    QCOMPARE(out->dtypes(), (QStringList{"int64", "object", "float64", "int32", "bool"}));
    const DataFramePtr stored = DataFrame::from_frame_kinds(out->select_sql(), out->columns());
    QCOMPARE(window_cells(out), window_cells(stored));
    QCOMPARE(out->cell_text(3, 2), QString(""));
    QCOMPARE(out->cell_text(4, 2), QString("1.0"));
    QCOMPARE(out->cell_text(10, 3), QString(""));
    QCOMPARE(out->cell_text(4999, 3), QString("2499"));
    QCOMPARE(out->null_count(2), stored->null_count(2));
    QCOMPARE(out->null_count(3), int64_t(1000));
    out.reset();
    QCOMPARE(mapped_answer_files(), mapped_before);

    const DataFramePtr texts = run_code(df, "def f(df):\n    df['u'] = df['t'] + '!'\n    return df\n");
    QCOMPARE(mapped_answer_files(), mapped_before);
    QCOMPARE(texts->cell_text(4999, 2), QString("r4999!"));
}

// A frame of several megabytes, of every kind of column with and without
// missing values, reaches the code value for value in row order (the code
// checks each column against what it is made from), and the code's copy of
// it comes back the same.
void TestPyWorker::large_frame_round_trip()
{
    const int64_t n = 300000;
    const QString made = QString(
        "SELECT range AS id, CASE WHEN range % 7 = 0 THEN NULL ELSE range * 0.5 END AS x, "
        "CAST(range % 1000 AS INTEGER) AS z, range % 3 = 0 AS b, "
        "CASE WHEN range % 11 = 0 THEN NULL ELSE 'n' || (range % 1000) END AS t, 'u' || range AS u, "
        "TIMESTAMP '2020-01-01' + INTERVAL (range) SECOND AS d FROM range(%1)").arg(n);
    const DataFramePtr df = DataFrame::from_query(made);
    QCOMPARE(df->dtypes(), (QStringList{"int64", "float64", "int32", "bool", "object", "object", "datetime64[ns]"}));
    const QString code =
        "import numpy as np\nimport pandas as pd\n\ndef f(df):\n"
        "    r = np.arange(len(df))\n"
        "    checks = {\n"
        "        'id': (df['id'].to_numpy() == r).all(),\n"
        "        'x': df['x'].isna().to_numpy().tolist() == (r % 7 == 0).tolist()\n"
        "             and (df['x'].dropna().to_numpy() == (r * 0.5)[r % 7 != 0]).all(),\n"
        "        'z': (df['z'].to_numpy() == r % 1000).all() and df['z'].dtype == 'int32',\n"
        "        'b': (df['b'].to_numpy() == (r % 3 == 0)).all(),\n"
        "        't': df['t'].tolist() == [None if i % 11 == 0 else 'n%d' % (i % 1000) for i in range(len(df))],\n"
        "        'u': df['u'].tolist() == ['u%d' % i for i in range(len(df))],\n"
        "        'd': (df['d'] == pd.Timestamp('2020-01-01') + pd.to_timedelta(r, unit='s')).all(),\n"
        "    }\n"
        "    bad = [k for k, ok in checks.items() if not ok]\n"
        "    if bad:\n"
        "        raise ValueError('columns sent wrong: %s' % bad)\n"
        "    out = df.copy(deep=True)\n"
        "    out['t'] = out['t'].map(lambda v: v if v is None else v + '')\n"
        "    return out\n";
    const DataFramePtr out = run_code(df, code);
    QCOMPARE(out->row_count(), n);
    QCOMPARE(out->dtypes(), df->dtypes());
    // Rows of the answer that differ from the frame sent, either way.
    const DataFramePtr apart = DataFrame::from_query(
        QString("SELECT count(*) AS k FROM ((SELECT * FROM (%1) EXCEPT ALL SELECT * FROM (%2)) "
                "UNION ALL (SELECT * FROM (%2) EXCEPT ALL SELECT * FROM (%1)))")
            .arg(df->select_sql(), out->select_sql()));
    QCOMPARE(apart->cell_text(0, 0), QString("0"));
    for (const int64_t r : {int64_t(0), int64_t(77), n / 2 + 3, n - 1}) {
        const FrameWindow a = df->window(r, r + 1), b = out->window(r, r + 1);
        for (int c = 0; c < df->column_count(); ++c)
            QCOMPARE(b.text(0, c), a.text(0, c));
    }
}

// Saved with the worksheet, opened again and exported: the data of the
// answer stored whole.
void TestPyWorker::udf_answer_saved_and_exported()
{
    QTemporaryDir dir;
    const QString udf = "def udf_f(v):\n    return (v / 4).where(v % 3 != 0)\n";
    const DataFramePtr df = DataFrame::from_query("SELECT range AS x FROM range(3000)");
    WorksheetManager wsm;
    QVERIFY(wsm.load(std::make_shared<InMemoryConnConf>(df)).success);
    const std::vector<OPResult> r = wsm.run_step_list({shared_step(udf_formula_step("UDF_F(col[x]) * 2", udf)),
                                                       shared_step(udf_formula_step("UDF_F(col[y])", udf))});
    QVERIFY2(r[1].success, qPrintable(r[1].msg));
    const DataFramePtr whole = DataFrame::from_query(wsm.ws()->df()->select_sql());
    QCOMPARE(whole->cell_text(4, 1), QString("0.5"));
    QCOMPARE(whole->cell_text(10, 1), QString("1.25"));
    QCOMPARE(whole->cell_text(3, 1), QString(""));

    const QString ws_path = dir.filePath("udf.ws");
    const OPResult saved = wsm.save_ws(std::make_shared<LocalFileConnConf>(ws_path, "ALL", 1000));
    QVERIFY2(saved.success, qPrintable(saved.msg));
    WorksheetManager reopened;
    const OPResult opened = reopened.load(std::make_shared<LocalFileConnConf>(ws_path));
    QVERIFY2(opened.success, qPrintable(opened.msg));
    QCOMPARE(window_cells(reopened.ws()->df()), window_cells(whole));

    const CsvExports csv = csv_exports(wsm, whole, QDir(dir.path()));
    QVERIFY(!csv.whole.isEmpty());
    QCOMPARE(csv.ours, csv.whole);
}

// --- time limits, crashes, cancelling ---------------------------------------

void TestPyWorker::endless_code_is_stopped_and_worksheet_kept()
{
    WorksheetManager wsm;
    QVERIFY(wsm.load(std::make_shared<InMemoryConnConf>(small_frame())).success);
    const DataFramePtr before = wsm.ws()->df();
    const std::size_t steps_before = wsm.ws()->step_list().size();

    core_conf_glbl().set_python__call_time_limit_secs(1);
    const int started = PyWorker::started_count();
    QElapsedTimer timer;
    timer.start();
    const std::vector<OPResult> r =
        wsm.run_step_list({std::make_shared<Step>(code_step("def spin(df):\n    while True:\n        pass\n", true))});
    QVERIFY(timer.elapsed() < 10000);
    QCOMPARE(r.size(), std::size_t(1));
    QVERIFY(r[0].error);
    // One line says how it ended; no call stack.
    QVERIFY2(r[0].msg.startsWith("Could not run step '")
                 && r[0].msg.endsWith("': Stopped after 1 s: the function did not return")
                 && !r[0].msg.contains('\n'),
             qPrintable(r[0].msg));
    QVERIFY(!r[0].details);
    QCOMPARE(wsm.ws()->df(), before);
    QCOMPARE(wsm.ws()->step_list().size(), steps_before);

    // The next call starts a new worker and works.
    core_conf_glbl().set_python__call_time_limit_secs(60);
    const std::vector<OPResult> ok =
        wsm.run_step_list({std::make_shared<Step>(code_step("def f(df):\n    return df.head(1)\n", true))});
    QVERIFY2(ok[0].success, qPrintable(ok[0].msg));
    QCOMPARE(wsm.ws()->df()->row_count(), int64_t(1));
    QCOMPARE(wsm.ws()->step_list().size(), steps_before + 1);
    QVERIFY(PyWorker::started_count() >= started + 1);
}

void TestPyWorker::worker_restarts_after_a_crash()
{
    PyWorker w;
    PyMessage ping;
    ping.header.insert("op", "ping");
    const int64_t pid1 = int64_t(w.call(ping).header.value("pid").toInt());

    // The code runs in a child of the process the engine started.
    QCOMPARE(parent_pid(pid1), w.pid());

    // Ended from outside between calls: the next call restarts it.
    ::kill(pid_t(pid1), SIGKILL);
    for (int i = 0; i < 100 && w.is_running(); ++i)
        QThread::msleep(10);
    const int64_t pid2 = int64_t(w.call(ping).header.value("pid").toInt());
    QVERIFY(pid2 != pid1);

    // Dying during a call is reported, and the next call works.
    const Failure f = failure_of([&] { w.call(run_code_request("import os\ndef f(df):\n    os._exit(7)\n")); });
    QCOMPARE(f.kind, QStringLiteral("engine"));
    QVERIFY2(f.what.contains("stopped unexpectedly") && f.what.contains("exit code 7"), qPrintable(f.what));
    QVERIFY(!w.is_running());
    QVERIFY(w.call(ping).header.value("ok").toBool());
}

void TestPyWorker::interrupted_thread_cancels_the_call()
{
    Failure f;
    QThread* t = QThread::create([&] {
        f = failure_of([] { run_code(small_frame(), "import time\ndef f(df):\n    time.sleep(30)\n    return df\n"); });
    });
    QElapsedTimer timer;
    timer.start();
    t->start();
    QThread::msleep(500);
    t->requestInterruption();
    QVERIFY(t->wait(10000));
    delete t;
    QVERIFY(timer.elapsed() < 10000);
    QCOMPARE(f.kind, QStringLiteral("user"));
    QVERIFY2(f.what.contains("cancelled"), qPrintable(f.what));
    // The pool goes on working.
    QCOMPARE(run_code(small_frame(), kIdentity)->row_count(), int64_t(3));
}

// How failed tests read: a stop in one line saying how it ended, a failure of
// the user's code with Python's traceback as details, nothing of the engine's
// call stack.
void TestPyWorker::test_outcomes_read_in_one_line()
{
    PyWorker w;
    const auto outcome_of = [](const std::function<void()>& f, int elapsed = 0) {
        try {
            f();
        } catch (...) {
            return PyTestOutcome::of(std::current_exception(), elapsed);
        }
        return PyTestOutcome();
    };
    // Out of time: the worker's call says it ran out, with the limit.
    const PyTestOutcome timed_out =
        outcome_of([&] { w.call(run_code_request("def f(df):\n    while True:\n        pass\n"), 1); });
    QCOMPARE(timed_out.message, QStringLiteral("Stopped after 1 s: the function did not return"));
    QCOMPARE(timed_out.details, QString());
    QCOMPARE(timed_out.text(), timed_out.message);
    // Stopped on request: how long it ran.
    PyTestOutcome stopped;
    QThread* t = QThread::create([&] {
        stopped = outcome_of([&] { w.call(run_code_request("import time\ndef f(df):\n    time.sleep(30)\n")); }, 0);
    });
    t->start();
    QThread::msleep(1500);
    t->requestInterruption();
    QVERIFY(t->wait(10000));
    delete t;
    QVERIFY2(QRegularExpression("^Stopped after \\d+ s at your request$").match(stopped.message).hasMatch(),
             qPrintable(stopped.message));
    QVERIFY2(QRegularExpression("^Stopped after [01] s at your request$").match(stopped.message).hasMatch(),
             qPrintable(stopped.message));
    // The time until the stop, not the time the caller counted after ending the worker.
    QCOMPARE(outcome_of([] { throw PyCallStopped("cancelled", false, 3); }, 7).message,
             QStringLiteral("Stopped after 3 s at your request"));
    QCOMPARE(outcome_of([] { throw PyCallStopped("cancelled", false, 0); }, 7).message,
             QStringLiteral("Stopped after 0 s at your request"));
    // Stopped before the code started: the caller's count.
    QCOMPARE(outcome_of([] { throw PyCallStopped("cancelled", false, -1); }, 7).message,
             QStringLiteral("Stopped after 7 s at your request"));
    // The user's code fails: Python's first line, then its traceback.
    const PyTestOutcome failed =
        outcome_of([&] { w.call(run_code_request("def g():\n    raise ValueError('bad value')\ndef f(df):\n    g()\n")); });
    QVERIFY2(failed.message.startsWith("ValueError: bad value"), qPrintable(failed.message));
    QVERIFY(!failed.message.contains('\n'));
    QVERIFY2(failed.details.contains("line 2") && failed.details.contains("g()"), qPrintable(failed.details));
    // The engine's own failure: its text, never its call stack.
    const PyTestOutcome engine = outcome_of([] { throw LVXException("The Python worker stopped unexpectedly\nsee the log"); });
    QCOMPARE(engine.message, QStringLiteral("The Python worker stopped unexpectedly"));
    QCOMPARE(engine.details, QStringLiteral("see the log"));
    QVERIFY(!engine.text().contains("Traceback"));
}

// --- resources: the log, memory, processes ----------------------------------

// Code that prints far more than the log keeps: the file gets the head and the
// tail of the run with a note in between, whether the code returns, runs out
// of time or takes its worker down.
void TestPyWorker::printing_without_end_keeps_the_log_small_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("failure"); // fragment of the error; empty = none
    QTest::newRow("returns") << "" << "";
    QTest::newRow("runs out of time") << "while True:\n        pass" << "time limit";
    QTest::newRow("ends its worker") << "os._exit(1)" << "stopped unexpectedly";
}

void TestPyWorker::printing_without_end_keeps_the_log_small()
{
    QFETCH(QString, ending);
    QFETCH(QString, failure);
    // About 11 MB of output, numbered lines.
    const QString code = QStringLiteral("import os, sys\n"
                                        "def f(df):\n"
                                        "    for i in range(150000):\n"
                                        "        print('flood %06d ' % i + 'x' * 60)\n"
                                        "    print('the last line')\n"
                                        "    sys.stdout.flush()\n"
                                        "    %1\n"
                                        "    return df\n")
                             .arg(ending);
    PyWorker w;
    w.call(run_code_request(kReturnFrame)); // pandas loaded before the clock runs
    // Start from an empty log (the worker appends): what earlier cases wrote,
    // which varies with the machine's speed, could otherwise push the file past
    // its size limit at the end of this run and have it emptied.
    QVERIFY(QFile(PyWorker::log_path()).resize(0));
    const qint64 before = log_text().size();
    const Failure f = failure_of([&] { w.call(run_code_request(code), 10); });
    if (failure.isEmpty())
        QVERIFY2(f.kind.isEmpty(), qPrintable(f.what));
    else
        QVERIFY2(f.what.contains(failure), qPrintable(f.what));
    w.stop();

    const QByteArray added = log_text().mid(before);
    QVERIFY2(added.size() <= WorkerLog::HEAD_BYTES + WorkerLog::TAIL_BYTES + 1024, QByteArray::number(added.size()));
    // The head keeps the first line whole; other log lines (the engine's own,
    // written while the machine is slow) may stand before it.
    const int head = added.indexOf("flood 000000 x");
    QVERIFY2(head == 0 || (head > 0 && added.at(head - 1) == '\n'), added.left(400).constData());
    QVERIFY(added.contains("bytes of output left out here"));
    QVERIFY(added.endsWith("the last line\n"));
    QVERIFY(!added.contains("flood 075000 "));
    // The note stands on a line of its own, and the tail starts at a whole line.
    const int note = added.indexOf("[... ");
    QCOMPARE(added.at(note - 1), '\n');
    QVERIFY(added.mid(added.indexOf('\n', note) + 1).startsWith("flood "));
}

void TestPyWorker::small_output_is_logged_whole()
{
    PyWorker w;
    const qint64 before = log_text().size();
    const PyMessage reply =
        w.call(run_code_request("def f(df):\n    print('first')\n    print('second')\n    return df\n"));
    // Written by the end of the call, without stopping the worker; the answer
    // carries the same text for the code tab.
    QCOMPARE(log_text().mid(before), QByteArray("first\nsecond\n"));
    QCOMPARE(reply.header.value(QStringLiteral("printed")).toString(), QStringLiteral("first\nsecond\n"));
    w.call(run_code_request("import sys\ndef f(df):\n    sys.stderr.write('third\\n')\n    return df\n"));
    QCOMPARE(log_text().mid(before), QByteArray("first\nsecond\nthird\n"));
    // A flood is answered cut, with a note; the log keeps it as before.
    const PyMessage big = w.call(run_code_request("def f(df):\n    print('y' * 70000)\n    return df\n"));
    const QString kept = big.header.value(QStringLiteral("printed")).toString();
    QVERIFY2(kept.size() < 70000 && kept.endsWith(QStringLiteral("[... more in the worker's log]\n")),
             qPrintable(kept.right(60)));
}

void TestPyWorker::memory_limit_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("fits");
    QTest::newRow("numpy array above the limit") << "np.ones(400 * 2**20 // 8)" << false;
    QTest::newRow("pandas frame above the limit") << "pd.DataFrame(np.zeros((5_000_000, 10)))" << false;
    QTest::newRow("a list growing past the limit") << "[bytearray(2**20) for _ in range(400)]" << false;
    QTest::newRow("an array under the limit") << "np.ones(50 * 2**20 // 8)" << true;
}

void TestPyWorker::memory_limit()
{
    QFETCH(QString, body);
    QFETCH(bool, fits);
    QVERIFY(CoreConf::default_python_memory_limit_mb() > 0);
    core_conf_glbl().set_python__memory_limit_mb(300);
    const QString code = QStringLiteral("import numpy as np\nimport pandas as pd\n"
                                        "def f(df):\n    x = %1\n    return df\n")
                             .arg(body);
    WorksheetManager wsm;
    QVERIFY(wsm.load(std::make_shared<InMemoryConnConf>(small_frame())).success);
    const std::vector<OPResult> r = wsm.run_step_list({std::make_shared<Step>(code_step(code, true))});
    QCOMPARE(r.size(), std::size_t(1));
    if (fits) {
        QVERIFY2(r[0].success, qPrintable(r[0].msg));
        return;
    }
    QVERIFY(r[0].error);
    QVERIFY2(r[0].msg.contains("Out of memory") && r[0].msg.contains("300 MB") && r[0].msg.contains("MemoryError"),
             qPrintable(r[0].msg));
    // The worker lives on.
    QCOMPARE(run_code(small_frame(), kIdentity)->row_count(), int64_t(3));
}

// Processes the code starts, detached or not, end with the worker; a worker
// that exits while one of them holds its pipes is reported as stopped.
void TestPyWorker::processes_code_started_end_with_the_worker_data()
{
    QTest::addColumn<QString>("spawn"); // in the child after fork
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("failure"); // fragment of the error; empty = stop() after the call

    const QString detach = "os.setsid()\n                mark()";
    const QString daemon = "os.setsid()\n                if os.fork():\n                    os._exit(0)\n                mark()";
    const QString daemon_no_files = daemon + "\n                os.closerange(0, 4096)";
    QTest::newRow("detached child, stopped") << detach << "" << "";
    QTest::newRow("detached child, out of time") << detach << "while True:\n        pass" << "time limit of 5 seconds";
    QTest::newRow("daemon, stopped") << daemon << "" << "";
    QTest::newRow("daemon without files, stopped") << daemon_no_files << "" << "";
    QTest::newRow("worker exits, a child holds its pipe") << detach << "os._exit(5)" << "exit code 5";
}

void TestPyWorker::processes_code_started_end_with_the_worker()
{
    QFETCH(QString, spawn);
    QFETCH(QString, ending);
    QFETCH(QString, failure);
    QTemporaryDir marks;
    QVERIFY(marks.isValid());
    // Each started process leaves a file named after its pid, then sleeps.
    const QString code = QStringLiteral("import os, time\n"
                                        "MARKS = %1\n"
                                        "def mark():\n"
                                        "    open(os.path.join(MARKS, str(os.getpid())), 'w').close()\n"
                                        "def f(df):\n"
                                        "    for _ in range(2):\n"
                                        "        if os.fork() == 0:\n"
                                        "            try:\n"
                                        "                %2\n"
                                        "                time.sleep(600)\n"
                                        "            finally:\n"
                                        "                os._exit(0)\n"
                                        "    deadline = time.time() + 20\n"
                                        "    while len(os.listdir(MARKS)) < 2 and time.time() < deadline:\n"
                                        "        time.sleep(0.01)\n"
                                        "    %3\n"
                                        "    return df\n")
                             .arg(QStringLiteral("'%1'").arg(marks.path()), spawn, ending);
    PyWorker w;
    w.call(run_code_request(kReturnFrame)); // pandas loaded before the clock runs
    const Failure f = failure_of([&] { w.call(run_code_request(code), failure.contains("time limit") ? 5 : 60); });
    if (failure.isEmpty()) {
        QVERIFY2(f.kind.isEmpty(), qPrintable(f.what));
        w.stop();
    } else {
        QVERIFY2(f.what.contains(failure), qPrintable(f.what));
    }
    QVERIFY(!w.is_running());
    const QStringList pids = QDir(marks.path()).entryList(QDir::Files);
    QCOMPARE(pids.size(), 2);
    QStringList alive;
    for (const QString& pid : pids) {
        if (!wait_gone(pid.toLongLong())) {
            alive << pid;
            ::kill(pid_t(pid.toLongLong()), SIGKILL);
        }
    }
    QVERIFY2(alive.isEmpty(), qPrintable(alive.join(' ')));
}

// --- sampling ---------------------------------------------------------------

void TestPyWorker::sample_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("size"); // -1 = none
    QTest::addColumn<QString>("rows");

    QTest::newRow("TOP") << "TOP" << 2 << "1|2";
    QTest::newRow("Top title case") << "Top" << 2 << "1|2";
    QTest::newRow("empty is top") << "" << 1 << "1";
    QTest::newRow("BOTTOM") << "BOTTOM" << 2 << "2|3";
    QTest::newRow("ALL ignores size") << "ALL" << 1 << "1|2|3";
    QTest::newRow("all lower case, no size") << "all" << -1 << "1|2|3";
    QTest::newRow("RANDOM all rows") << "RANDOM" << 3 << "1|2|3";
    QTest::newRow("size above row count") << "TOP" << 10 << "1|2|3";
    QTest::newRow("no size") << "TOP" << -1 << "1|2|3";
}

void TestPyWorker::sample()
{
    QFETCH(QString, method);
    QFETCH(int, size);
    QFETCH(QString, rows);
    const std::optional<int64_t> n = size < 0 ? std::nullopt : std::optional<int64_t>(size);
    QCOMPARE(texts(DataPrepC::sample(small_frame(), method, n), 0), rows);
    QCOMPARE(texts(DataPrepC().sample(small_frame(), method, n), 0), rows);

    const Failure bad = failure_of([] { DataPrepC::sample(small_frame(), "SIDEWAYS", 2); });
    QCOMPARE(bad.kind, QStringLiteral("user"));
    const Failure negative = failure_of([] { DataPrepC::sample(small_frame(), "TOP", -1); });
    QCOMPARE(negative.kind, QStringLiteral("user"));
}

QTEST_GUILESS_MAIN(TestPyWorker)
#include "test_pyworker.moc"
