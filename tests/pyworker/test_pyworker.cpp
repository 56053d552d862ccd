// The Python worker and what runs on it: UDF checks and store, UDFs in
// formulas, custom-code steps, time limits and restarts, the log cap, the
// memory limit and the end of every process code started.
#include "PyWorkerFixture.h"

// Drives the Python worker at two levels and checks the results, error texts, log and processes
// left behind. Most cases go through DataPrepC or a WorksheetManager, as a worksheet step would;
// the cases about crashes, output and child processes send requests to a PyWorker of their own. Qt
// Test runs the private slots in the order declared here, and a slot ending in _data supplies the
// rows for the slot of the same name. The cases share the UDF store, the worker's log and the
// global limits, so a case that saves UDFs has to delete them again, and log cases measure from a
// known position.
class TestPyWorker : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { start_from_an_empty_log(); }
    // Qt Test calls this after each test function and after each data row, also when a check
    // failed and returned early. A limit of 1 second or 300 MB set by one case therefore cannot
    // leak into the next one.
    void cleanup() { default_limits(); }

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
    void udf_answer_saved_and_exported();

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
    // Empty code and code without a def get the same complaint, so the check looks for a function
    // and not for text.
    QTest::newRow("empty") << "" << "No function found";
    QTest::newRow("two functions") << "def udf_a(x):\n    return x\n\ndef udf_b(x):\n    return x\n"
                                   << "found 2: udf_a, udf_b";
    QTest::newRow("wrong prefix") << "def double(x):\n    return 2 * x\n" << "must start with udf_ (found double)";
    // Functions are counted at the top level of the code. Here udf_outer counts and inner does
    // not, so the total is one and the name inner is not held to the udf_ prefix.
    QTest::newRow("nested function counts once") << "def udf_outer(x):\n    def inner(y):\n        return y\n"
                                                    "    return inner(x)\n"
                                                 << "";
    QTest::newRow("async") << "async def udf_a(x):\n    return x\n" << "must not be async";
    // The name udf_ does start with the prefix, so it gets past that rule and has to be refused by
    // the one about the characters of the name.
    QTest::newRow("prefix only") << "def udf_(x):\n    return x\n" << "only letters, digits";
}

void TestPyWorker::validate_udf()
{
    QFETCH(QString, code);
    QFETCH(QString, complaint);
    // A broken rule comes back as a returned text, with an empty string meaning valid. Code that
    // does not parse throws instead, which the next test covers.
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
    // The inner arg puts the path in Python quotes, the outer one places it in the code. The
    // incomplete expression "return x +" stands on the third line, which is the line number
    // expected below.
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

// Saves under one spelling and reads, replaces and deletes under the other, so both spellings must
// lead to one entry. The second version contains a ü, which also checks that text outside ASCII
// survives being stored and read back.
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
    // Two saves under different spellings leave a single entry, listed in lower case. For the
    // mixed case row, Udf_Double and udf_double both end up as udf_double.
    QCOMPARE(UdfStore::names(), QStringList{"udf_double"});

    // Deleting says whether there was something to delete: true the first time, false the second.
    // The store must be empty again at the end, because the next row expects exactly one name and
    // the catalogue test counts its entries.
    QVERIFY(DataPrepC::delete_udf(read_as));
    QCOMPARE(DataPrepC::get_udf_code(saved_as), QString());
    QVERIFY(!DataPrepC::delete_udf(read_as));
    QVERIFY(UdfStore::names().isEmpty());
}

void TestPyWorker::udf_store_keeps_to_its_folder()
{
    // This file lies in the engine's folder and stands for something a name with ".." in it could
    // reach if names were joined to a path unchecked.
    const QString outside = QDir(CoreDef::engine_dir()).filePath("victim.py");
    QFile f(outside);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("keep");
    f.close();

    // The names break different rules: parent folders with and without the prefix, a path
    // separator, a missing prefix, an empty name, a letter outside ASCII and a dot.
    for (const QString& bad : {QStringLiteral("../victim"), QStringLiteral("udf_../../victim"),
                               QStringLiteral("udf_a/b"), QStringLiteral("double"), QStringLiteral(""),
                               QStringLiteral("udf_ä"), QStringLiteral("udf_a.py")}) {
        // Saving under a bad name throws a user error, while reading and deleting answer as they
        // do for a UDF that does not exist, with an empty text and false. Callers of those two
        // need no exception handling for odd names.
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
    // One signature covers the parameter kinds the catalogue has to describe: annotated and not,
    // with and without a default, a star parameter and one that can be given by keyword only. The
    // docstring supplies the description and two of the parameter texts.
    DataPrepC::save_udf("udf_scale", "import datetime\n\n"
                                      "def udf_scale(value: float, factor: int = 2, *more: str, when: datetime.datetime,"
                                      " flag: bool = False, other=None) -> float:\n"
                                      "    \"\"\"\n    Scales a value.\n\n    :param value: The value\n"
                                      "    :param factor: How much\n    :return: The scaled value\n    \"\"\"\n"
                                      "    return value * factor\n");
    DataPrepC::save_udf("udf_plain", "def udf_plain(a, b):\n    return a\n");
    // Saving accepts code that does not parse. The catalogue must then still list it, with the
    // syntax error as its description, and must not lose the other two entries over it.
    DataPrepC::save_udf("udf_broken", "def udf_broken(:\n");
    DataPrepC dpc;
    dpc.populate_arr_udf_related();
    // The entries are read by index below, so the count is checked first; QCOMPARE leaves the
    // function when it fails. The order is by name (broken, plain, scale), the reverse of the
    // order they were saved in.
    QCOMPARE(dpc.arr_udf.size(), 3);

    const LVXFunction& broken = dpc.arr_udf[0];
    QCOMPARE(broken.name, QStringLiteral("UDF_BROKEN"));
    QCOMPARE(broken.category, QStringLiteral("UDF"));
    QVERIFY2(broken.description.contains("SyntaxError"), qPrintable(broken.description));

    const LVXFunction& plain = dpc.arr_udf[1];
    QCOMPARE(plain.name, QStringLiteral("UDF_PLAIN"));
    QCOMPARE(plain.return_type, QStringLiteral("Any"));
    // A parameter is given as name, type and description. A leading "!" marks one the caller must
    // supply, and a parameter without annotation has type Any.
    QCOMPARE(plain.arr_param, (QList<QStringList>{{"!a", "Any", ""}, {"!b", "Any", ""}}));

    const LVXFunction& scale = dpc.arr_udf[2];
    QCOMPARE(scale.name, QStringLiteral("UDF_SCALE"));
    QCOMPARE(scale.category, QStringLiteral("UDF"));
    QCOMPARE(scale.description, QStringLiteral("Scales a value."));
    QCOMPARE(scale.return_type, QStringLiteral("Decimal"));
    // How the marks follow from the signature: value has no default and becomes "!value"; factor
    // defaults to 2 and stays bare; *more keeps its star and may be left out, so it gets no "!";
    // when follows the star without a default and is required. The types are shown in the
    // catalogue's words, so float reads Decimal and str reads Text.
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
    // The same object is filled a second time, so an empty list also shows that a refresh rebuilds
    // the list and does not add to it.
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
    // The UDFs are called by their upper case catalogue names although the code defines them in
    // lower case. Nesting them feeds the result of the whole-column function into the row by row
    // one.
    const QString formula = QStringLiteral("UDF_LABEL(UDF_TWICE(col[x]), col[t])");
    const Step step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "y"},
                                            {StepParam::FORMULA_EXPRESSION, formula},
                                            {StepParam::UDF_DEF_CODE_LIST, QStringList{twice, label}}});
    DataPrepC dpc;
    const DataFramePtr out = dpc.run_step(df, step);
    QCOMPARE(out->columns(), (QStringList{"x", "t", "y"}));
    // Row 0: 1.5 doubled is 3.0, above zero, giving "pos:é". Row 1: the missing value stays NaN
    // when doubled, NaN differs from itself, giving "none:b". Row 2: -4.0 gives "neg:" and the
    // empty text, being false in Python, is replaced by "?".
    QCOMPARE(texts(out, 2), QStringLiteral("pos:é|none:b|neg:?"));
    // The live test of one row and the step over the whole frame must agree cell by cell, or the
    // formula builder would preview something other than what the step produces.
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
    // Rows count from 0, so row 1 holds x = 2, the value that raises. Row 2 holds 3 and evaluates
    // below, although the same function would fail on its neighbour.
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

    // Evaluation takes an expression, so an assignment is a syntax error. Its place is given as
    // <test>, while code that is run is named <udf>, which tells the two inputs apart in a
    // message.
    const Failure stmt = failure_of([] { DataPrepC::eval_in_user_namespace("x = 1"); });
    QCOMPARE(stmt.kind, QStringLiteral("python"));
    QVERIFY2(stmt.text.contains("SyntaxError") && stmt.text.contains("<test>"), qPrintable(stmt.text));
    const Failure raised = failure_of([] { DataPrepC::run_in_user_namespace("\n\nraise ValueError('bad')\n"); });
    QVERIFY2(raised.text.startsWith("ValueError: bad (<udf>, line 3)"), qPrintable(raised.text));
}

// --- custom code -----------------------------------------------------------

void TestPyWorker::run_code_happy_path()
{
    // The code holds two functions, and the one to run is some_operation: a name starting with an
    // underscore marks a helper and is passed over. The filter drops the first row after the new
    // column was computed.
    const QString code = QStringLiteral("import pandas as pd\n\ndef _helper(s):\n    return s * 2\n\n"
                                        "def some_operation(df):\n    df['new_column'] = _helper(df['x'])\n"
                                        "    print('user output goes to the log')\n    return df[df['x'] > 1]\n");
    const DataFramePtr out = run_code(small_frame(), code);
    // Dropping the first row leaves pandas with index labels 1 and 2. They must not come back as a
    // column, so exactly the three names are expected.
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

// Turns warnings into errors inside the code, so a pandas warning about writing to a view or about
// a fragmented frame fails the call. Column xN holds the row number times N, so x1 is the row
// number itself.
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
    // The new column is last, hence the index. It was computed before x1 was tripled: row 10 gives
    // 10 + 1 = 11. The next check sees the tripled column, 999 * 3 = 2997.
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
    // Reading this with the next column: 2 and true means that some columns stay in the table of
    // the frame sent and the rest came back in a table of their own; 1 and true means nothing had
    // to come back; 1 and false means the answer shares nothing.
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
    // Nothing after the "=" stands for a missing value, which the window shows as an empty text.
    QTest::newRow("text set to a missing value") << "def f(df):\n    df.loc[2, 't'] = None\n    return df\n"
                                                 << QStringList{"i", "x", "b", "t@2=", "n", "d"} << 2 << true;
    QTest::newRow("text copied, then only text") << "def f(df):\n    return df[['t']].assign(t=df['t'].copy())\n"
                                                 << QStringList{"t"} << 1 << false;
    // Only the untouched text column is left, so no new table is needed. The columns are deleted
    // from the frame rather than picked, since picking would copy them.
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
    // The rows mix the awkward values: t is missing at multiples of 5 and an empty text one row
    // later, n is missing at multiples of 7, b is true at multiples of 3. The cells the code
    // changes differ from what was there, for example x in row 3 is 1.5 before and 0.25 after, so
    // a change that got lost would show.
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
        // Takes the name of the sent column out of the expectation: "=x*2" gives x, "i@5=-7" gives
        // i, and a bare "b" is the name itself. For a renamed column this is the name it was sent
        // under.
        const int src = df->column_index(computed ? e.mid(1, e.indexOf('*') - 1) : e.left(at < 0 ? e.size() : at));
        QVERIFY2(src >= 0, qPrintable(e));
        // For "@-1" the first row was dropped, so row r of the answer is compared with row r + 1
        // of the frame sent, and the answer has 299 rows instead of 300.
        const int shift = e.endsWith(QLatin1String("@-1")) ? 1 : 0;
        QCOMPARE(out->dtype(c), df->dtype(src));
        QCOMPARE(out->row_count(), df->row_count() - shift);
        for (int64_t r = 0; r < out->row_count(); ++r) {
            QString want = sent.text(r + shift, src);
            // A computed column is the sent one doubled: row 3 of x is 1.5, so 3.0 is expected,
            // formatted as a float64 cell. A missing value is left as an empty text, since it has
            // no number to double.
            if (computed && !want.isEmpty())
                want = cell_text(2 * std::get<double>(sent.at(r, src)), dtype::FLOAT64);
            // Applies a single changed cell. For "x@3=0.25" the digits between "@" and "=" are 3,
            // so in row 3 the expected text becomes 0.25 and the other rows keep the sent value.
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
    // The line the error text must name, or -1 where no line of the code is at fault, as with a
    // wrong return value or a missing function.
    QTest::addColumn<int>("line");

    QTest::newRow("raises") << "def f(df):\n    x = 1\n    y = 0\n    return x / y\n" << false << "python"
                            << "ZeroDivisionError: division by zero (<code>, line 4)" << 4;
    QTest::newRow("raises in a helper") << "def _g():\n    raise KeyError('k')\n\ndef f(df):\n    return _g()\n"
                                        << false << "python" << "KeyError: 'k' (<code>, line 2)" << 2;
    QTest::newRow("syntax error") << "def f(df):\n    return df +\n" << true << "python"
                                  << "SyntaxError: invalid syntax (<code>, line 2)" << 2;
    // A wrong return value counts as a failure of the Python code, unlike the rows further down
    // where no function can be chosen, which are user errors.
    QTest::newRow("returns none") << "def f(df):\n    df['a'] = 1\n" << false << "python"
                                  << "must return a pandas DataFrame, but it returned None" << -1;
    QTest::newRow("returns a list") << "def f(df):\n    return [1]\n" << false << "python"
                                    << "returned list" << -1;
    QTest::newRow("no function") << "x = 1\n" << false << "user" << "defines no data processing function" << -1;
    QTest::newRow("only private functions") << "def _f(df):\n    return df\n" << false << "user"
                                            << "defines no data processing function" << -1;
    QTest::newRow("empty code") << "" << true << "user" << "defines no data processing function" << -1;
    // A call to sys.exit must be reported like any other exception, with its line, and not be
    // taken for a normal end of the code.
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
        // The text must open with the exception's name, which is the fragment up to its colon:
        // "ZeroDivisionError" for the first row. "SystemExit" has no colon, so indexOf gives -1
        // and left(-1) returns the whole fragment.
        QVERIFY2(f.text.startsWith(fragment.left(fragment.indexOf(':'))), qPrintable(f.text));
        QCOMPARE(faulty_line(f.text), line);
    }
}

void TestPyWorker::non_ascii_code_through_base64()
{
    const QString code = QStringLiteral("# Grüße ✓ — 東京\ndef add_greeting(df):\n"
                                        "    df['greeting'] = 'Grüße ✓ 東京 ' + df['name'].fillna('∅')\n    return df\n");
    const DataFramePtr out = DataPrepC().run_step(small_frame(), code_step(code, true));
    // The third name is missing, so fillna supplies the ∅. The non-ASCII text has to survive the
    // way into the worker as code and the way back as data.
    QCOMPARE(texts(out, 2), QStringLiteral("Grüße ✓ 東京 a|Grüße ✓ 東京 b|Grüße ✓ 東京 ∅"));

    // Bad Base64 is refused with a clear message.
    Step bad(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, "not base64!"}, {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    const Failure f = failure_of([&] { DataPrepC().run_step(small_frame(), bad); });
    QCOMPARE(f.kind, QStringLiteral("user"));
    QVERIFY2(f.what.contains("not valid Base64"), qPrintable(f.what));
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
    // Both steps write the column y, so the second replaces the result of the first while reading
    // it. This runs a UDF on the answer of another UDF.
    const std::vector<OPResult> r = wsm.run_step_list({shared_step(udf_formula_step("UDF_F(col[x]) * 2", udf)),
                                                       shared_step(udf_formula_step("UDF_F(col[y])", udf))});
    QVERIFY2(r[1].success, qPrintable(r[1].msg));
    const DataFramePtr whole = DataFrame::from_query(wsm.ws()->df()->select_sql());
    // For x = 4 the first step gives 4 / 4 * 2 = 2 and the second 2 / 4 = 0.5. For x = 10 they
    // give 5 and then 1.25. For x = 3, a multiple of 3, the first step yields a missing value,
    // which stays missing through the second.
    QCOMPARE(whole->cell_text(4, 1), QString("0.5"));
    QCOMPARE(whole->cell_text(10, 1), QString("1.25"));
    QCOMPARE(whole->cell_text(3, 1), QString(""));

    const QString ws_path = dir.filePath("udf.ws");
    const OPResult saved = wsm.save_ws(std::make_shared<LocalFileConnConf>(ws_path, "ALL", 1000));
    QVERIFY2(saved.success, qPrintable(saved.msg));
    WorksheetManager reopened;
    const OPResult opened = reopened.load(std::make_shared<LocalFileConnConf>(ws_path));
    QVERIFY2(opened.success, qPrintable(opened.msg));
    // Compares names, types and every row, so a column that came back with equal texts but another
    // type would fail too.
    QCOMPARE(window_cells(reopened.ws()->df()), window_cells(whole));

    const CsvExports csv = csv_exports(wsm, whole, QDir(dir.path()));
    // Two empty exports would compare equal, so the reference is checked to hold something first.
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
    // The limit is 1 second; the wider bound leaves time to start a worker and to end it, yet
    // still fails if the endless loop is waited for.
    QVERIFY(timer.elapsed() < 10000);
    QCOMPARE(r.size(), std::size_t(1));
    QVERIFY(r[0].error);
    // One line says how it ended; no call stack.
    QVERIFY2(r[0].msg.startsWith("Could not run step '")
                 && r[0].msg.endsWith("': Stopped after 1 s: the function did not return")
                 && !r[0].msg.contains('\n'),
             qPrintable(r[0].msg));
    QVERIFY(!r[0].details);
    // Compares the frame pointers, so the worksheet must still hold the very frame it had before
    // the failed step, not a rebuilt one. The step list must not have grown either.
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
    const PyMessage ping = ping_request();
    const int64_t pid1 = int64_t(w.call(ping).header.value("pid").toInt());

    // The code runs in a child of the process the engine started.
    QCOMPARE(parent_pid(pid1), w.pid());

    // Ended from outside between calls: the next call restarts it.
    ::kill(pid_t(pid1), SIGKILL);
    // The signal takes effect a little later. Waiting up to 100 times 10 ms until the worker is
    // seen as ended makes sure the next ping meets a dead worker and not one that is about to die.
    for (int i = 0; i < 100 && w.is_running(); ++i)
        QThread::msleep(10);
    const int64_t pid2 = int64_t(w.call(ping).header.value("pid").toInt());
    QVERIFY(pid2 != pid1);

    // Dying during a call is reported, and the next call works.
    const Failure f = failure_of([&] { w.call(run_code_request("import os\ndef f(df):\n    os._exit(7)\n")); });
    // Here no Python exception exists to pass on, since os._exit ends the process at once. The
    // failure is therefore of the engine kind, and the exit code 7 is what the user has to go by.
    QCOMPARE(f.kind, QStringLiteral("engine"));
    QVERIFY2(f.what.contains("stopped unexpectedly") && f.what.contains("exit code 7"), qPrintable(f.what));
    QVERIFY(!w.is_running());
    QVERIFY(w.call(ping).header.value("ok").toBool());
}

void TestPyWorker::interrupted_thread_cancels_the_call()
{
    Failure f;
    // An interruption request belongs to one QThread, so the call has to run on a thread of its
    // own for this test to cancel it. The 30 second sleep is far longer than the waits below, so
    // an early end can only come from the request or a failure.
    QThread* t = QThread::create([&] {
        f = failure_of([] { run_code(small_frame(), "import time\ndef f(df):\n    time.sleep(30)\n    return df\n"); });
    });
    QElapsedTimer timer;
    timer.start();
    t->start();
    QThread::msleep(500);
    t->requestInterruption();
    // Besides bounding the test, the wait makes it correct to read f afterwards: the other thread
    // has finished writing it.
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
    // Turns whatever the call throws into the outcome shown to the user, passing on the seconds
    // the caller counted. A call that throws nothing gives an empty outcome, which the message
    // checks below would reject.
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
    // Reuses the worker the time limit has just ended, so the call has to start it again. The
    // caller's count is passed as 0.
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
    // The pattern before checks the wording, this one the number. The request comes after 1.5
    // seconds, part of which goes into starting up, so the whole seconds can be 0 or 1.
    QVERIFY2(QRegularExpression("^Stopped after [01] s at your request$").match(stopped.message).hasMatch(),
             qPrintable(stopped.message));
    // The time until the stop, not the time the caller counted after ending the worker.
    QCOMPARE(outcome_of([] { throw PyCallStopped("cancelled", false, 3); }, 7).message,
             QStringLiteral("Stopped after 3 s at your request"));
    // A count of 0 is a real time and must be kept. Taking it for "not known" would show the
    // caller's 7 seconds.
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
    // The text is split at its first line break: what stands before it is the message, the rest
    // becomes the details.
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
    // The ending is placed in a function body indented by four spaces, so the second line of this
    // text brings its own eight.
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
    // The 10 second limit has to leave time for all the printing, because the row that spins
    // forever must reach its last line before it is stopped.
    const Failure f = failure_of([&] { w.call(run_code_request(code), 10); });
    if (failure.isEmpty())
        QVERIFY2(f.kind.isEmpty(), qPrintable(f.what));
    else
        QVERIFY2(f.what.contains(failure), qPrintable(f.what));
    // With the worker ended, it can add nothing more to the log while the checks read it.
    w.stop();

    const QByteArray added = log_text().mid(before);
    // The extra 1024 bytes leave room for the note between head and tail and for a few short lines
    // of the engine.
    QVERIFY2(added.size() <= WorkerLog::HEAD_BYTES + WorkerLog::TAIL_BYTES + 1024, QByteArray::number(added.size()));
    // The head keeps the first line whole; other log lines (the engine's own,
    // written while the machine is slow) may stand before it.
    const int head = added.indexOf("flood 000000 x");
    QVERIFY2(head == 0 || (head > 0 && added.at(head - 1) == '\n'), added.left(400).constData());
    QVERIFY(added.contains("bytes of output left out here"));
    // The end of the output must be there even when the worker was stopped or left through
    // os._exit, which does not flush Python's buffers. The code flushes them itself before its
    // ending.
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
    // The position is still the one taken at the start, so this covers both calls: text on
    // standard error lands in the same log, after the earlier output and in order.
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
    // An element takes 8 bytes, so 400 * 2**20 // 8 of them make 400 MB against the limit of 300
    // MB set in the test. The frame in the next row needs 5,000,000 * 10 * 8 bytes, about 381 MB,
    // and the fitting array 50 MB.
    QTest::newRow("numpy array above the limit") << "np.ones(400 * 2**20 // 8)" << false;
    QTest::newRow("pandas frame above the limit") << "pd.DataFrame(np.zeros((5_000_000, 10)))" << false;
    // Many small blocks of 1 MB instead of one large one: the limit has to hold for the sum, not
    // just for a single request.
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
    // The message has to say what happened, which limit applied, and Python's own name for the
    // error.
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

    // With os.setsid the child leaves the worker's session and process group, so a signal to that
    // group would miss it. The 16 spaces match the place in the template where the text is put.
    const QString detach = "os.setsid()\n                mark()";
    // The second fork lets the process in between exit, so the sleeping one is no longer a child
    // of anything the worker started directly. It alone calls mark, which keeps the count at one
    // file per round of the loop.
    const QString daemon = "os.setsid()\n                if os.fork():\n                    os._exit(0)\n                mark()";
    // After leaving its mark the process closes its descriptors, so it cannot be found through a
    // pipe or file it still holds open.
    const QString daemon_no_files = daemon + "\n                os.closerange(0, 4096)";
    QTest::newRow("detached child, stopped") << detach << "" << "";
    QTest::newRow("detached child, out of time") << detach << "while True:\n        pass" << "time limit of 5 seconds";
    QTest::newRow("daemon, stopped") << daemon << "" << "";
    QTest::newRow("daemon without files, stopped") << daemon_no_files << "" << "";
    // The children inherit the worker's pipe and keep it open, so waiting for end of file would
    // not show that the worker has gone. Its exit must be noticed in another way.
    QTest::newRow("worker exits, a child holds its pipe") << detach << "os._exit(5)" << "exit code 5";
}

// The code forks twice and waits, up to 20 seconds, until both processes have left their file
// before it goes on to its ending, so the folder lists them all when it is read. The finally in
// the child ends it with os._exit, so it cannot run on into the worker's own code. The three texts
// are filled in by one arg call, so a percent sign in one is not taken for a place to fill.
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
    // The row that spins forever gets 5 seconds, the number its expected message names. The others
    // get 60, enough for the wait for the marks.
    const Failure f = failure_of([&] { w.call(run_code_request(code), failure.contains("time limit") ? 5 : 60); });
    if (failure.isEmpty()) {
        QVERIFY2(f.kind.isEmpty(), qPrintable(f.what));
        w.stop();
    } else {
        QVERIFY2(f.what.contains(failure), qPrintable(f.what));
    }
    QVERIFY(!w.is_running());
    const QStringList pids = QDir(marks.path()).entryList(QDir::Files);
    // Without this count the loop below could pass by having nothing to check.
    QCOMPARE(pids.size(), 2);
    QStringList alive;
    for (const QString& pid : pids) {
        // A process that outlives the worker is noted and then killed, so a failing run does not
        // leave it sleeping for ten minutes. The verdict comes after the loop, because failing
        // inside it would leave the remaining ones alive.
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
    // Asking for as many rows as there are makes the random case predictable. It also shows that
    // the rows picked come back in the frame's order.
    QTest::newRow("RANDOM all rows") << "RANDOM" << 3 << "1|2|3";
    QTest::newRow("size above row count") << "TOP" << 10 << "1|2|3";
    QTest::newRow("no size") << "TOP" << -1 << "1|2|3";
}

void TestPyWorker::sample()
{
    QFETCH(QString, method);
    QFETCH(int, size);
    QFETCH(QString, rows);
    // In the table -1 stands for no size given and is turned into an empty optional here. A real
    // -1 is a different thing, a user error, and is passed directly at the end of this test.
    const std::optional<int64_t> n = size < 0 ? std::nullopt : std::optional<int64_t>(size);
    QCOMPARE(texts(DataPrepC::sample(small_frame(), method, n), 0), rows);
    QCOMPARE(texts(DataPrepC().sample(small_frame(), method, n), 0), rows);

    const Failure bad = failure_of([] { DataPrepC::sample(small_frame(), "SIDEWAYS", 2); });
    QCOMPARE(bad.kind, QStringLiteral("user"));
    const Failure negative = failure_of([] { DataPrepC::sample(small_frame(), "TOP", -1); });
    QCOMPARE(negative.kind, QStringLiteral("user"));
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestPyWorker)
#include "test_pyworker.moc"
