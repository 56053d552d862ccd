// Frames between the engine and the Python worker: both ways, exact against
// pandas, texts and categories, answers read in place, large frames.
#include "PyWorkerFixture.h"

#include <atomic>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

class TestPyWorkerExchange : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { start_from_an_empty_log(); }
    void cleanup() { default_limits(); }

    void frame_to_python_data();
    void frame_to_python();
    void frame_round_trip_data();
    void frame_round_trip();
    void frame_from_python();
    void exchange_is_exact_against_pandas_data();
    void exchange_is_exact_against_pandas();
    void arrays_kept_by_code_keep_their_values_data();
    void arrays_kept_by_code_keep_their_values();
    void request_released_unless_kept_data();
    void request_released_unless_kept();
    void calls_follow_a_new_temporary_folder();
    void texts_reach_python_exactly_data();
    void texts_reach_python_exactly();
    void text_answers_are_exact_data();
    void text_answers_are_exact();
    void text_answer_with_a_lone_surrogate();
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
    void held_answers_take_only_memory_let_go();
    void code_answers_read_in_place();
    void large_frame_round_trip();
    void large_frames_reach_python_exactly_data();
    void large_frames_reach_python_exactly();
    void answers_copied_out_of_the_worker_data();
    void answers_copied_out_of_the_worker();
    void malformed_memory_answers_are_refused_data();
    void malformed_memory_answers_are_refused();
    void worker_made_unreadable_answers_through_its_file();
    void answer_copy_that_hangs_ends_with_the_call_data();
    void answer_copy_that_hangs_ends_with_the_call();
    void kept_columns_are_sent_again();
    void spare_files_carry_the_new_values_data();
    void spare_files_carry_the_new_values();
};

// The dtype pandas sees for each engine column kind.
void TestPyWorkerExchange::frame_to_python_data()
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

void TestPyWorkerExchange::frame_to_python()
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
void TestPyWorkerExchange::frame_round_trip_data()
{
    frame_to_python_data();
}

void TestPyWorkerExchange::frame_round_trip()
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

void TestPyWorkerExchange::frame_from_python()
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
void TestPyWorkerExchange::exchange_is_exact_against_pandas_data()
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

void TestPyWorkerExchange::exchange_is_exact_against_pandas()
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

void TestPyWorkerExchange::arrays_kept_by_code_keep_their_values_data()
{
    QTest::addColumn<int64_t>("n");
    QTest::newRow("in the request file") << int64_t(40000); // more texts than the worker lets go of at a time
    // Columns in files of their own, whose frame goes after the first call.
    QTest::newRow("in kept files") << SentColumnFiles::MIN_ROWS + 1000;
}

void TestPyWorkerExchange::arrays_kept_by_code_keep_their_values()
{
    // The first call keeps the arrays it was given (over the files it was
    // sent in) and the texts it made and answered with; the next calls send
    // other frames of the same shape and read the kept arrays back: they
    // still hold the first frame's values, however the worker frees the
    // arrays of the calls it answered and whatever files the engine writes.
    QFETCH(int64_t, n);
    const QString keep = QStringLiteral("import builtins\n\n"
                                        "def f(df):\n"
                                        "    u = (df['t'] + '!').to_numpy()\n"
                                        "    builtins.lvx_kept = (df['x'].to_numpy(), df['t'].to_numpy(), u)\n"
                                        "    df['u'] = u\n"
                                        "    return df\n");
    const QString give = QStringLiteral("import builtins\nimport pandas as pd\n\n"
                                        "def f(df):\n"
                                        "    x, t, u = builtins.lvx_kept\n"
                                        "    return pd.DataFrame({'x': x.copy(), 't': t.copy(), 'u': u.copy()})\n");
    auto frame = [n](int k) {
        return DataFrame::from_query(
            QStringLiteral("SELECT range * %1 AS x, 't' || (range * %1) AS t FROM range(%2)").arg(k).arg(n));
    };
    run_code(frame(1), keep);
    for (int k = 2; k <= 4; ++k) {
        const DataFramePtr out = run_code(frame(k), give);
        QCOMPARE(out->row_count(), n);
        const FrameWindow got = out->window(0, out->row_count(), {}, false);
        for (int64_t r = 0; r < out->row_count(); r += 997) {
            QCOMPARE(std::get<int64_t>(got.at(r, 0)), r);
            QCOMPARE(std::get<QString>(got.at(r, 1)), QStringLiteral("t%1").arg(r));
            QCOMPARE(std::get<QString>(got.at(r, 2)), QStringLiteral("t%1!").arg(r));
        }
    }
    run_code(frame(1), "import builtins\n\ndef f(df):\n    del builtins.lvx_kept\n    return df\n");
}

void TestPyWorkerExchange::request_released_unless_kept_data()
{
    // The worker gives up its mapping of the request once the call is
    // answered, even while the arrays the call made itself are still to be
    // freed; only arrays the code keeps over the request hold it.
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("released");
    QTest::newRow("unchanged") << QString(kReturnFrame) << true;
    QTest::newRow("new number and text columns")
        << "def f(df):\n    df['y'] = df['x'] * 2\n    df['u'] = df['t'] + '!'\n    return df\n" << true;
    QTest::newRow("columns replaced") << "def f(df):\n    df['x'] = df['x'] + 1\n    df['t'] = df['t'].str.upper()\n    return df\n"
                                      << true;
    QTest::newRow("an array kept") << "import builtins\n\ndef f(df):\n    builtins.lvx_x = df['x'].to_numpy()\n    return df\n"
                                   << false;
}

void TestPyWorkerExchange::request_released_unless_kept()
{
    QFETCH(QString, code);
    QFETCH(bool, released);
    const DataFramePtr df =
        DataFrame::from_query("SELECT range * 0.5 AS x, CASE WHEN range % 7 = 0 THEN NULL ELSE 'é' || (range % 100) END AS t "
                              "FROM range(20000)");
    PyWorker w;
    PyMessage req = run_code_request(code);
    FrameCodec exchange;
    req.header.insert("frame", exchange.encode(df));
    const PyMessage reply = w.call(req);
    const QJsonObject frame = reply.header.value("frame").toObject();
    QCOMPARE(frame.value("released").toBool(), released);
    const DataFramePtr out = exchange.decode(reply);
    QCOMPARE(out->row_count(), df->row_count());
}

void TestPyWorkerExchange::calls_follow_a_new_temporary_folder()
{
    // Exchange files kept from calls made under another engine folder, since
    // removed, are not used (the frame's columns are large enough to be kept
    // in files of their own).
    const int64_t n = SentColumnFiles::MIN_ROWS;
    const DataFramePtr df = DataFrame::from_query(QString("SELECT range AS x, 'a' || range AS t FROM range(%1)").arg(n));
    const QString code = "def f(df):\n    df['y'] = df['x'] + 1\n    return df\n";
    for (int round = 0; round < 2; ++round) {
        auto home = std::make_unique<QTemporaryDir>();
        QVERIFY(home->isValid());
        EnvVar env("LUMIVOREX_HOME", home->path().toLocal8Bit());
        const DataFramePtr out = run_code(df, code);
        QCOMPARE(std::get<int64_t>(out->value(n - 1, 2)), n);
        QCOMPARE(std::get<QString>(out->value(n - 1, 1)), QString("a%1").arg(n - 1));
        QVERIFY(!QDir(CoreDef::TEMP_FOLDER()).entryList({"pyx-*"}).isEmpty()); // kept for the next call
        home.reset();
    }
}

void TestPyWorkerExchange::texts_reach_python_exactly_data()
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
    // Texts of 2 to 25 bytes, held in DuckDB's strings and apart from them.
    QTest::newRow("few distinct, short and long")
        << "SELECT CASE WHEN range % 50 = 0 THEN NULL ELSE repeat('ü', range % 1100 % 11) || 'x' || (range % 1100) END AS t "
           "FROM range(20000)";
    QTest::newRow("a NUL inside a text") << "SELECT CASE WHEN range = 3 THEN 'a' || chr(0) || 'b' ELSE 'x' || (range % 5) END AS t "
                                            "FROM range(50)";
    QTest::newRow("no rows") << "SELECT 'x' AS t FROM range(0)";
}

void TestPyWorkerExchange::texts_reach_python_exactly()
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

// Text columns the code makes anew come back value for value: a copy of the
// sent texts, the texts changed by a vectorised operation, and a column of
// texts and numbers together (numbers become their text). Missing values
// stay missing, empty texts stay empty.
void TestPyWorkerExchange::text_answers_are_exact_data()
{
    QTest::addColumn<QString>("sql");
    QTest::newRow("missing, empty, non-ASCII, few distinct")
        << "SELECT CASE range % 5 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN 'ü€𝄞' WHEN 3 THEN 'tab' || chr(9) || 'x' "
           "ELSE 'plain' END AS t FROM range(20000)";
    QTest::newRow("many distinct, non-ASCII")
        << "SELECT CASE WHEN range % 97 = 0 THEN NULL WHEN range % 89 = 0 THEN '' ELSE 'é ' || range END AS t "
           "FROM range(50000)";
    QTest::newRow("long texts") << "SELECT CASE WHEN range = 2 THEN NULL ELSE repeat('ab€', 40000) || range END AS t "
                                   "FROM range(6)";
    QTest::newRow("a NUL inside distinct texts")
        << "SELECT CASE WHEN range % 7 = 0 THEN 'a' || chr(0) || range ELSE 'b' || range END AS t FROM range(6000)";
    QTest::newRow("every value missing") << "SELECT CAST(NULL AS VARCHAR) AS t FROM range(100)";
    QTest::newRow("no rows") << "SELECT 'x' AS t FROM range(0)";
    // Short texts lie in DuckDB's cells themselves, longer ones apart.
    QTest::newRow("lengths about a cell's room")
        << "SELECT CASE range % 4 WHEN 0 THEN repeat('a', CAST(range % 17 AS INTEGER)) "
           "WHEN 1 THEN repeat('é', CAST(range % 9 AS INTEGER)) WHEN 2 THEN repeat('z', CAST(11 + range % 3 AS INTEGER)) "
           "ELSE 'x' || repeat('€', CAST(range % 5 AS INTEGER)) END AS t FROM range(5000)";
}

void TestPyWorkerExchange::text_answers_are_exact()
{
    QFETCH(QString, sql);
    const DataFramePtr df = DataFrame::from_query(sql);
    const DataFramePtr out = run_code(df, "import numpy as np\nimport pandas as pd\n\n"
                                          "def f(df):\n"
                                          "    t = df['t']\n"
                                          "    every_third = np.arange(len(t)) % 3 == 0\n"
                                          "    return pd.DataFrame({\n"
                                          "        'u': t.copy(),\n"
                                          "        'v': t.where(t.isna(), t.fillna('') + '!'),\n"
                                          "        'w': pd.Series(np.where(every_third, 7, t.fillna('').to_numpy(object)),\n"
                                          "                       dtype=object)})\n");
    QCOMPARE(out->columns(), (QStringList{"u", "v", "w"}));
    QCOMPARE(out->row_count(), df->row_count());
    for (int c = 0; c < 3; ++c)
        QCOMPARE(out->dtype(c), QStringLiteral("object"));
    const FrameWindow sent = df->window(0, df->row_count(), {}, false);
    const FrameWindow got = out->window(0, out->row_count(), {}, false);
    for (int64_t r = 0; r < df->row_count(); ++r) {
        const QString at = QString::number(r);
        const bool missing = std::holds_alternative<std::monostate>(sent.at(r, 0));
        const QString text = missing ? QString() : std::get<QString>(sent.at(r, 0));
        for (int c = 0; c < 2; ++c) {
            QVERIFY2(std::holds_alternative<std::monostate>(got.at(r, c)) == missing, qPrintable(at));
            if (!missing)
                QVERIFY2(std::get<QString>(got.at(r, c)) == (c == 0 ? text : text + QLatin1Char('!')), qPrintable(at));
        }
        QVERIFY2(std::holds_alternative<QString>(got.at(r, 2)), qPrintable(at));
        QVERIFY2(std::get<QString>(got.at(r, 2)) == (r % 3 == 0 ? QStringLiteral("7") : text), qPrintable(at));
    }
}

// A text holding a lone surrogate (which has no UTF-8 form) comes back with
// U+FFFD for each of its bytes; the texts beside it are kept as they are.
void TestPyWorkerExchange::text_answer_with_a_lone_surrogate()
{
    const DataFramePtr out = run_code(DataFrame::from_rows({"x"}, {"int64"}, {{int64_t(1)}, {int64_t(2)}, {int64_t(3)}}),
                                      "import pandas as pd\n\n"
                                      "def f(df):\n"
                                      "    return pd.DataFrame({'t': ['a\\ud800b', 'é', None]})\n");
    const FrameWindow got = out->window(0, 3, {}, false);
    QCOMPARE(std::get<QString>(got.at(0, 0)), QString::fromUtf8("a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"));
    QCOMPARE(std::get<QString>(got.at(1, 0)), QString::fromUtf8("\xC3\xA9"));
    QVERIFY(std::holds_alternative<std::monostate>(got.at(2, 0)));
}

void TestPyWorkerExchange::named_index_becomes_columns()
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
// the texts of the categories it uses, in the categories' order (the one
// pandas sorts them in), each once.
void TestPyWorkerExchange::category_answers_data()
{
    QTest::addColumn<QString>("expr");
    QTest::addColumn<QString>("values");
    QTest::addColumn<QString>("dictionary");
    QTest::newRow("unsorted, one unused")
        << "pd.Categorical(['b', 'c', None, 'b'], categories=['c', 'zz', 'b'])" << "b|c|<NA>|b" << "c|b";
    QTest::newRow("numbers") << "pd.Categorical([10, 9, 10, None])" << "10|9|10|<NA>" << "9|10";
    QTest::newRow("ordered") << "pd.Categorical(['lo', 'hi', 'mid', 'hi'], categories=['lo', 'mid', 'hi'], ordered=True)"
                             << "lo|hi|mid|hi" << "lo|mid|hi";
    QTest::newRow("same text twice") << "pd.Categorical([1, '1', 'a', 1], categories=[1, 'a', '1'])"
                                     << "1|1|a|1" << "1|a";
    QTest::newRow("non-ASCII and empty") << "pd.Categorical(['é', '', '€', 'é'])" << "é||€|é" << "|é|€";
    QTest::newRow("all missing") << "pd.Categorical([None, None, None, None], categories=['a'])"
                                 << "<NA>|<NA>|<NA>|<NA>" << "";
    QTest::newRow("300 categories") << "pd.Categorical(['v%03d' % (i * 7 % 300) for i in range(300)])"
                                    << "v000|v007|v014|v021" << "v000|v001|v002|v003";
}

void TestPyWorkerExchange::category_answers()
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
void TestPyWorkerExchange::columns_written_to_are_found_data()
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

void TestPyWorkerExchange::columns_written_to_are_found()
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
void TestPyWorkerExchange::malformed_answers_are_refused_data()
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
    QTest::newRow("text not UTF-8")
        << QJsonObject{{"name", "t"}, {"dtype", "object"}, {"data", 0}, {"offsets", 1}} << QByteArray("ab\xff\xfe" "cd")
        << i64({0, 2, 4, 6}) << "UTF-8";
    QTest::newRow("text cut inside a character")
        << QJsonObject{{"name", "t"}, {"dtype", "object"}, {"data", 0}, {"offsets", 1}} << QByteArray("a\xc3\xa9" "bcd")
        << i64({0, 2, 4, 6}) << "UTF-8";
    QTest::newRow("values of the wrong size")
        << QJsonObject{{"name", "v"}, {"dtype", "int64"}, {"data", 0}} << i64({1, 2}) << QByteArray()
        << "buffer size";
    QTest::newRow("unknown type") << QJsonObject{{"name", "v"}, {"dtype", "complex128"}, {"data", 0}}
                                  << i64({1, 2, 3}) << QByteArray() << "unknown type";
}

void TestPyWorkerExchange::malformed_answers_are_refused()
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
    // Refused whether the answer would be stored or read where it lies.
    for (const FrameCodec::Keep keep : {FrameCodec::Keep::Stored, FrameCodec::Keep::InPlace}) {
        const Failure got = failure_of([&] { exchange.decode(meta, keep); });
        QCOMPARE(got.kind, QStringLiteral("engine"));
        QVERIFY2(got.what.contains("malformed frame") && got.what.contains(why), qPrintable(got.what));
    }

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
void TestPyWorkerExchange::udf_over_whole_columns_data()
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

void TestPyWorkerExchange::udf_over_whole_columns()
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

// A UDF answer of fixed-width values is kept as the worker wrote it and read
// whenever the frame is read, never stored: every read (cells, a filter, a
// sort, a window at the end, statistics) equals the same function's answer
// stored by a custom-code step, across DuckDB's chunk edges. A small answer
// is read into memory and its file stays for the next call; a large one
// ("mapped": beyond the held size) is mapped with its name already removed
// from the folder, and unmapped once the last frame using it goes.
void TestPyWorkerExchange::udf_answers_read_in_place_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("dtype");
    QTest::addColumn<bool>("mapped");
    const std::pair<const char*, const char*> answers[] = {
        {"return (v / 4).where(v % 3 != 0)", "float64"},
        {"return (v / 8).astype('float32')", "float32"},
        {"return (v % 11 - 5).astype('Int64').where(v % 5 != 0)", "int64"},
        {"return (v * 3).astype('int32')", "int32"},
        {"return (v % 4 > 1).astype('boolean').where(v % 7 != 0)", "bool"},
        {"return pd.Timestamp('2024-02-28') + pd.to_timedelta(v, unit='h')", "datetime64[ns]"},
        {"return pd.to_timedelta(v, unit='s').where(v % 9 != 0)", "timedelta64[ns]"},
    };
    for (const auto& [body, dtype] : answers)
        QTest::newRow(dtype) << body << dtype << false;
    QTest::newRow("float64, mapped") << answers[0].first << "float64" << true;
    QTest::newRow("timedelta64[ns], mapped") << answers[6].first << "timedelta64[ns]" << true;
}

void TestPyWorkerExchange::udf_answers_read_in_place()
{
    QFETCH(QString, body);
    QFETCH(QString, dtype);
    QFETCH(bool, mapped);
    const AnswersMapped answers_mapped(mapped);
    const QString udf = "import pandas as pd\n\ndef udf_f(v):\n    " + body + "\n";
    const int64_t n = 5000; // three of DuckDB's chunks
    const DataFramePtr df = DataFrame::from_query(QString("SELECT range AS x, 'r' || range AS t FROM range(%1)").arg(n));
    const QStringList mapped_before = mapped_answer_files();
    DataFramePtr out = DataPrepC().run_step(df, udf_formula_step("UDF_F(col[x])", udf));
    QStringList now_mapped = mapped_answer_files();
    for (const QString& m : mapped_before)
        now_mapped.removeOne(m);
    if (mapped) {
        QCOMPARE(now_mapped.size(), 1);
        QVERIFY2(now_mapped[0].endsWith(" (deleted)"), qPrintable(now_mapped[0]));
        QVERIFY(!QFile::exists(now_mapped[0].chopped(10)));
    } else {
        QCOMPARE(now_mapped, QStringList());
        // The answer's file is kept for the next call.
        QVERIFY(!QDir(CoreDef::TEMP_FOLDER()).entryList({"pyx-*-out"}, QDir::Files).isEmpty());
    }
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
    if (mapped)
        QVERIFY(mapped_answer_files().contains(now_mapped[0]));
    QCOMPARE(only_y->cell_text(n - 1, 0), stored->cell_text(n - 1, 2));
    only_y.reset();
    tail.reset();
    QCOMPARE(mapped_answer_files(), mapped_before);
}

// Answers held in memory take over the memory of answers whose frames are
// gone, never of those still alive: each frame keeps its own values while
// later answers come and go, of the same size and of others.
void TestPyWorkerExchange::held_answers_take_only_memory_let_go()
{
    const AnswersMapped answers_mapped(false);
    const int64_t n = 300000;
    const DataFramePtr df = DataFrame::from_query(QString("SELECT range AS x FROM range(%1)").arg(n));
    const QString udf = "def udf_times(v, k):\n    return v * k\n";
    auto answer = [&](int k) { return DataPrepC().run_step(df, udf_formula_step(QString("UDF_TIMES(col[x], %1)").arg(k), udf)); };
    auto holds = [&](const DataFramePtr& out, int k) {
        const FrameWindow w = out->window(0, n, {}, false);
        for (int64_t r = 0; r < n; r += 7)
            if (std::get<int64_t>(w.at(r, 1)) != r * k)
                return false;
        return std::get<int64_t>(w.at(n - 1, 1)) == (n - 1) * k;
    };
    std::vector<std::pair<int, DataFramePtr>> alive;
    // Two alive, then one let go before each next answer; an answer of
    // texts (a larger block) comes between.
    for (int k = 2; k <= 9; ++k) {
        alive.emplace_back(k, answer(k));
        if (k == 5)
            alive.emplace_back(0, run_code(df, "def f(df):\n    df['t'] = 'row ' + df['x'].astype(str)\n    return df\n"));
        for (const auto& [m, out] : alive)
            if (m > 0)
                QVERIFY2(holds(out, m), qPrintable(QString("times %1, after the answer of %2").arg(m).arg(k)));
        if (alive.size() > 2)
            alive.erase(alive.begin());
    }
    QCOMPARE(alive.back().second->cell_text(n - 1, 1), QString::number((n - 1) * 9));
}

// A custom-code answer: its new columns stay in the answer file, numbers,
// NaN and masks, and texts (missing, empty, non-ASCII, long, holding a NUL)
// read as a stored copy of them, before and after the steps that read them.
void TestPyWorkerExchange::code_answers_read_in_place()
{
    const AnswersMapped answers_mapped(true);
    const DataFramePtr df = DataFrame::from_query("SELECT range AS x, 'r' || range AS t FROM range(5000)");
    const QStringList mapped_before = mapped_answer_files();
    const QString code = "import pandas as pd\n\ndef f(df):\n"
                         "    df['y'] = (df['x'] * 0.25).where(df['x'] % 3 != 0)\n"
                         "    df['k'] = (df['x'] // 2).astype('Int32').where(df['x'] % 5 != 0)\n"
                         "    df['b'] = df['x'] % 2 == 0\n"
                         "    df['u'] = df['t'] + '!'\n"
                         "    df['v'] = df['t'].where(df['x'] % 4 != 0)\n"
                         "    df.loc[df['x'] % 7 == 0, 'v'] = ''\n"
                         "    df.loc[df['x'] % 11 == 0, 'v'] = 'é€𝄞 ' * 9\n"
                         "    df.loc[df['x'] % 13 == 0, 'v'] = 'a\\0b'\n"
                         "    return df\n";
    DataFramePtr out = run_code(df, code);
    QCOMPARE(mapped_answer_files().size(), mapped_before.size() + 1);
    QCOMPARE(out->dtypes(), (QStringList{"int64", "object", "float64", "int32", "bool", "object", "object"}));
    const DataFramePtr stored = DataFrame::from_frame_kinds(out->select_sql(), out->columns());
    QCOMPARE(window_cells(out), window_cells(stored));
    QCOMPARE(out->cell_text(3, 2), QString(""));
    QCOMPARE(out->cell_text(4, 2), QString("1.0"));
    QCOMPARE(out->cell_text(10, 3), QString(""));
    QCOMPARE(out->cell_text(4999, 3), QString("2499"));
    QCOMPARE(out->null_count(2), stored->null_count(2));
    QCOMPARE(out->null_count(3), int64_t(1000));
    QCOMPARE(out->cell_text(4999, 5), QString("r4999!"));
    QCOMPARE(out->cell_text(11, 6), QString("é€𝄞 ").repeated(9));
    QCOMPARE(out->cell_text(4, 6), QString(""));
    int64_t missing = 0;
    for (int64_t x = 0; x < 5000; ++x)
        missing += x % 4 == 0 && x % 7 != 0 && x % 11 != 0 && x % 13 != 0;
    QCOMPARE(out->null_count(6), missing);
    const Step later[] = {
        Step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{"v", "x"}},
                              {StepParam::ASCENDING_LIST, std::vector<bool>{false, true}}}),
        Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, QString("col[v] == 'r12' or col[u] == 'r4998!'")}}),
        Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "n"}, {StepParam::FORMULA_EXPRESSION, QString("LEN(col[v])")}}),
    };
    for (const Step& s : later)
        QCOMPARE(window_cells(DataPrepC().run_step(out, s)), window_cells(DataPrepC().run_step(stored, s)));
    out.reset();
    // A copy the windows started in the background may read it a moment more.
    QTRY_COMPARE_WITH_TIMEOUT(mapped_answer_files(), mapped_before, 10000);
}

// A frame of several megabytes, of every kind of column with and without
// missing values, reaches the code value for value in row order (the code
// checks each column against what it is made from), and the code's copy of
// it comes back the same.
void TestPyWorkerExchange::large_frame_round_trip()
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

// The fixed-width columns of large frames (written where each row goes as
// the engine scans them) reach the code bit for bit: every type, missing
// values in one chunk only, at chunk edges or everywhere, -0.0, and frames
// stored as an order or over the tables of an earlier step.
void TestPyWorkerExchange::large_frames_reach_python_exactly_data()
{
    QTest::addColumn<QString>("made");
    QTest::addColumn<QString>("derive");
    QTest::addColumn<QString>("want"); // a dict of what each column must be, over r = np.arange(rows)

    QTest::newRow("integers, one missing value")
        << "SELECT CASE WHEN range = 150000 THEN NULL ELSE range END AS i, CAST(range % 200 - 100 AS TINYINT) AS i8, "
           "CAST(range % 60000 AS USMALLINT) AS u16, CAST(range AS UBIGINT) * 1000 AS u64, "
           "CAST(range - 100000 AS INTEGER) AS i32 FROM range(200000)"
        << ""
        << "{'i': pd.arrays.IntegerArray(r.astype('int64'), r == 150000), 'i8': (r % 200 - 100).astype('int8'), "
           "'u16': (r % 60000).astype('uint16'), 'u64': r.astype('uint64') * np.uint64(1000), "
           "'i32': (r - 100000).astype('int32')}";
    QTest::newRow("floats, -0.0, missing at chunk edges")
        << "SELECT CASE WHEN range % 2048 = 0 OR range = 199999 THEN NULL WHEN range % 3 = 0 THEN CAST('-0.0' AS DOUBLE) "
           "ELSE range / 4 END AS x, CAST(range / 8 AS FLOAT) AS f32, CAST(NULL AS DOUBLE) AS none FROM range(200000)"
        << ""
        << "{'x': np.where((r % 2048 == 0) | (r == 199999), np.nan, np.where(r % 3 == 0, -0.0, r * 0.25)), "
           "'f32': (r / 8).astype('float32'), 'none': np.full(len(r), np.nan)}";
    QTest::newRow("booleans, dates, durations")
        << "SELECT range % 3 = 0 AS b, CASE WHEN range % 5 = 0 THEN NULL ELSE range % 2 = 0 END AS bn, "
           "TIMESTAMP '2020-01-01' + INTERVAL (range) SECOND AS d, "
           "INTERVAL (range % 40) DAY + INTERVAL (range) MICROSECOND AS td FROM range(200000)"
        << ""
        << "{'b': r % 3 == 0, 'bn': pd.arrays.BooleanArray(r % 2 == 0, r % 5 == 0), "
           "'d': pd.Timestamp('2020-01-01') + pd.to_timedelta(r, unit='s'), "
           "'td': pd.to_timedelta((r % 40) * 86400000000 + r, unit='us')}";
    QTest::newRow("a sort of the rows")
        << "SELECT (range * 7919) % 200000 AS k, ((range * 7919) % 200000) * 0.5 AS x FROM range(200000)" << "sorted"
        << "{'k': r, 'x': r * 0.5}";
    QTest::newRow("over the tables of a code step")
        << "SELECT range AS i, CASE WHEN range % 9 = 0 THEN NULL ELSE range * 0.5 END AS x FROM range(200000)"
        << "code step"
        << "{'i': r, 'x': np.where(r % 9 == 0, np.nan, r * 0.5), 'y': np.where(r % 9 == 0, np.nan, r * 1.0)}";
}

void TestPyWorkerExchange::large_frames_reach_python_exactly()
{
    QFETCH(QString, made);
    QFETCH(QString, derive);
    QFETCH(QString, want);
    DataFramePtr df = DataFrame::from_query(made);
    if (derive == "sorted")
        df = df->sorted({df->sql_columns().column_sql(0)});
    else if (derive == "code step")
        df = run_code(df, "def f(df):\n    df['y'] = df['x'] * 2\n    return df\n");
    const QString code = QStringLiteral(
        "import numpy as np\nimport pandas as pd\n\n"
        "def f(df):\n"
        "    r = np.arange(len(df))\n"
        "    bad = []\n"
        "    for k, w in (%1).items():\n"
        "        w = pd.Series(w, name=k)\n"
        "        try:\n"
        "            pd.testing.assert_series_equal(df[k], w, check_exact=True)\n"
        "            if w.dtype.kind == 'f' and df[k].to_numpy().tobytes() != w.to_numpy().tobytes():\n"
        "                bad.append(k + ': other bits')\n"
        "        except AssertionError as e:\n"
        "            bad.append(k + ': ' + str(e))\n"
        "    return pd.DataFrame({'bad': ['; '.join(bad)]})\n").arg(want);
    // The same frame sent twice: from the frame, then from the files kept for it.
    for (int round = 0; round < 2; ++round) {
        const DataFramePtr out = run_code(df, code);
        QCOMPARE(out->row_count(), int64_t(1));
        QCOMPARE(out->cell_text(0, 0), QString());
    }
}

// Large columns sent once are sent again from the files kept for them, by
// any frame showing the same values, value for value; a file goes once its
// values are gone or beyond the budget, and no call sends it then.
void TestPyWorkerExchange::kept_columns_are_sent_again()
{
    const int64_t n = SentColumnFiles::MIN_ROWS + 4000;
    DataFramePtr df = DataFrame::from_query(
        QString("SELECT CASE WHEN range % 7 = 0 THEN NULL ELSE range END AS id, range * 0.5 AS x, "
                "CASE WHEN range % 11 = 0 THEN NULL ELSE 'né' || (range % 100) END AS t, 'u€' || range AS u, "
                "CAST(['p', 'q', 'r'][range % 3 + 1] AS ENUM('p', 'q', 'r')) AS g, "
                "TIMESTAMP '2020-01-01' + INTERVAL (range) SECOND AS d FROM range(%1)")
            .arg(n));
    const QString checks =
        "import numpy as np\nimport pandas as pd\n\ndef f(df):\n"
        "    r = np.arange(len(df))\n"
        "    ok = {\n"
        "        'id': df['id'].isna().tolist() == (r % 7 == 0).tolist() and (df['id'].dropna() == r[r % 7 != 0]).all(),\n"
        "        'x': (df['x'].to_numpy() == r * 0.5).all(),\n"
        "        't': df['t'].tolist() == [None if i % 11 == 0 else 'n\u00e9%d' % (i % 100) for i in range(len(df))],\n"
        "        'u': df['u'].tolist() == ['u\u20ac%d' % i for i in range(len(df))],\n"
        "        'g': df['g'].astype(str).tolist() == ['pqr'[i % 3] for i in range(len(df))],\n"
        "        'd': (df['d'] == pd.Timestamp('2020-01-01') + pd.to_timedelta(r, unit='s')).all(),\n"
        "    }\n"
        "    bad = [k for k, v in ok.items() if not v]\n"
        "    if bad:\n"
        "        raise ValueError('columns sent wrong: %s' % bad)\n"
        "    df['y'] = df['x'] * 2\n"
        "    return df\n";
    auto files_of = [](const QJsonObject& meta) {
        QStringList out;
        for (const QJsonValue& v : meta.value("files").toArray())
            out << v.toString();
        return out;
    };
    auto kept_in = [](const QStringList& files) {
        QStringList kept;
        for (const QString& f : files)
            if (QFileInfo(f).fileName().contains("-k"))
                kept << f;
        return kept;
    };
    // Sends `frame` and runs the checks over it; the files it was sent in.
    PyWorker w;
    auto send = [&](const DataFramePtr& frame) {
        PyMessage req = run_code_request(checks);
        FrameCodec exchange;
        const QJsonObject meta = exchange.encode(frame);
        req.header.insert("frame", meta);
        const DataFramePtr out = exchange.decode(w.call(req));
        [&] { QCOMPARE(std::get<double>(out->value(n - 1, out->column_count() - 1)), double(n - 1)); }();
        return files_of(meta);
    };

    const QStringList first = send(df);
    QStringList kept = kept_in(first);
    QCOMPARE(kept.size(), df->column_count());
    for (const QString& f : kept)
        QVERIFY(QFile::exists(f));
    QCOMPARE(send(df), kept); // nothing but the kept files
    // Code that changes the arrays it was given changes its own copy of the
    // pages, never the kept files: the change comes back, and the next call
    // is sent the values as they were.
    {
        PyMessage req = run_code_request("def f(df):\n    df.loc[5, 'x'] = -1.0\n    df['u'].values[6] = 'changed'\n    return df\n");
        FrameCodec exchange;
        req.header.insert("frame", exchange.encode(df));
        const DataFramePtr changed = exchange.decode(w.call(req));
        QCOMPARE(std::get<double>(changed->value(5, 1)), -1.0);
        QCOMPARE(std::get<double>(changed->value(4, 1)), 2.0);
        QCOMPARE(std::get<QString>(changed->value(6, 3)), QString("changed"));
    }
    QCOMPARE(send(df), kept);
    // A kept file removed from outside is written again.
    QVERIFY(QFile::remove(kept[0]));
    const QStringList remade = send(df);
    QCOMPARE(remade.size(), kept.size());
    QVERIFY(!remade.contains(kept[0]));
    kept = remade;
    // Renamed and reordered, the same values go from the same files.
    DataFramePtr renamed =
        df->select_columns(std::vector<int>{5, 4, 3, 2, 1, 0})->with_column_names({"d", "g", "u", "t", "x", "id"});
    const QStringList again = send(renamed);
    QCOMPARE(QSet<QString>(again.begin(), again.end()), QSet<QString>(kept.begin(), kept.end()));

    // Other values of the same shape are written anew.
    DataFramePtr other = DataFrame::from_query(df->select_sql());
    const QStringList other_files = kept_in(send(other));
    QCOMPARE(other_files.size(), kept.size());
    for (const QString& f : other_files)
        QVERIFY(!kept.contains(f));

    // Once the values are gone, their files go at the next call.
    df.reset();
    renamed.reset();
    send(other);
    for (const QString& f : kept)
        QVERIFY2(!QFile::exists(f), qPrintable(f));

    // Within a budget too small for any, the columns go in the request file
    // alone, and the kept ones go.
    SentColumnFiles::instance().set_budget(1024);
    for (const QString& f : other_files)
        QVERIFY(!QFile::exists(f));
    const QStringList small = send(other);
    QCOMPARE(small.size(), 1);
    QVERIFY(kept_in(small).isEmpty());
    SentColumnFiles::instance().set_budget(-1);
    QCOMPARE(SentColumnFiles::instance().bytes(), int64_t(0));

    // A frame held as an order of another's rows: its columns in its order.
    const int64_t big = 300000;
    const DataFramePtr sorted = DataFrame::from_query(QString("SELECT range AS x FROM range(%1)").arg(big))->sorted({"c0 DESC"});
    QVERIFY(sorted->order_base());
    const QString descending = QString("import numpy as np\n\ndef f(df):\n"
                                       "    if not (df['x'].to_numpy() == %1 - 1 - np.arange(len(df))).all():\n"
                                       "        raise ValueError('rows out of order')\n"
                                       "    return df\n").arg(big);
    QStringList sent_in;
    for (int round = 0; round < 2; ++round) {
        PyMessage req = run_code_request(descending);
        FrameCodec exchange;
        const QJsonObject meta = exchange.encode(sorted);
        req.header.insert("frame", meta);
        QCOMPARE(exchange.decode(w.call(req))->row_count(), big);
        sent_in << files_of(meta);
    }
    QCOMPARE(sent_in.size(), 2);
    QCOMPARE(kept_in(sent_in), sent_in);
    QCOMPARE(sent_in[0], sent_in[1]);
}

// Where this process may read the worker's memory, an answer up to the held
// size never touches the reply file: the engine copies its buffers (several
// columns, masks and texts, each larger than a piece the copy splits
// answers into) straight into its own memory. Where it may not, the worker
// writes the answer into the reply file. Either way the frame holds exactly
// the worker's values.
void TestPyWorkerExchange::answers_copied_out_of_the_worker_data()
{
    QTest::addColumn<bool>("from_memory");
    QTest::newRow("from memory") << true;
    QTest::newRow("in files") << false;
}

void TestPyWorkerExchange::answers_copied_out_of_the_worker()
{
    QFETCH(bool, from_memory);
    const AnswersMapped answers_mapped(false);
    PyWorker::allow_answers_from_memory(from_memory);
    const auto restore = qScopeGuard([] { PyWorker::allow_answers_from_memory(true); });
    PyWorker w;
    w.call(ping_request()); // the worker starts and learns how it answers
    if (from_memory && !w.answers_from_memory())
        QSKIP("this system does not let the engine read the worker's memory");
    QCOMPARE(w.answers_from_memory(), from_memory);
    const int64_t n = 400000;
    const DataFramePtr df = DataFrame::from_query(QString("SELECT range AS x FROM range(%1)").arg(n));
    PyMessage req = run_code_request("def f(df):\n    x = df['x']\n"
                                     "    df['f'] = (x * 0.25).where(x % 7 != 0)\n"
                                     "    df['i'] = (x % 1000).astype('Int64').where(x % 5 != 0)\n"
                                     "    df['t'] = ('v' + x.astype(str)).where(x % 3 != 0)\n"
                                     "    return df\n");
    FrameCodec exchange;
    const QJsonObject meta = exchange.encode(df);
    req.header.insert("frame", meta);
    const QString reply_file = meta.value("reply").toString();
    if (!from_memory)
        QFile::remove(reply_file);
    const QFileInfo reply_before(reply_file);
    const PyMessage reply = w.call(req);
    const QFileInfo reply_after(reply_file);
    if (from_memory) {
        QCOMPARE(reply_after.exists(), reply_before.exists());
        if (reply_before.exists()) {
            QCOMPARE(reply_after.size(), reply_before.size());
            QCOMPARE(reply_after.lastModified(), reply_before.lastModified());
        }
    } else {
        QVERIFY(reply_after.size() > n * 8 * 3);
    }
    const DataFramePtr out = exchange.decode(reply, FrameCodec::Keep::InPlace);
    QCOMPARE(out->columns(), QStringList({"x", "f", "i", "t"}));
    const QString sums = "SELECT count(%2), sum(%2), count(%3), sum(%3), count(%4), "
                         "md5(string_agg(%4, '|' ORDER BY %1)) FROM %5";
    const DataFramePtr got = DataFrame::from_query(
        sums.arg(out->column_sql(0), out->column_sql(1), out->column_sql(2), out->column_sql(3), out->table_sql()));
    const DataFramePtr expected = DataFrame::from_query(
        sums.arg("x", "f", "i", "t",
                 QString("(SELECT range AS x, CASE WHEN range % 7 <> 0 THEN range * 0.25 END AS f, "
                         "CASE WHEN range % 5 <> 0 THEN range % 1000 END AS i, "
                         "CASE WHEN range % 3 <> 0 THEN 'v' || range END AS t FROM range(%1))")
                     .arg(n)));
    QCOMPARE(window_cells(got).mid(2), window_cells(expected).mid(2));
    QCOMPARE(out->cell_text(n - 2, 3), QString("v%1").arg(n - 2));
}

// An answer whose memory ranges the worker does not have, or that are not
// ranges at all, or larger than the engine allows, is refused as malformed;
// the worker is started afresh and the next call works.
void TestPyWorkerExchange::malformed_memory_answers_are_refused_data()
{
    QTest::addColumn<QString>("memory");
    QTest::newRow("a page never mapped") << "[[4096, 64]]";
    QTest::newRow("the end of the address space") << "[[140737488351232, 8192]]";
    QTest::newRow("larger than allowed") << "[[4096, 1048577]]";
    QTest::newRow("a negative size") << "[[4096, -8]]";
    QTest::newRow("a size without an address") << "[[0, 64]]";
    QTest::newRow("an address that is not a number") << "[[\"4096\", 64]]";
    QTest::newRow("not a pair") << "[[4096]]";
    QTest::newRow("a size of 2^63") << "[[4096, 9223372036854775808]]";
    QTest::newRow("a size of 2^64") << "[[4096, 18446744073709551616]]";
    QTest::newRow("a size of 1e300") << "[[4096, 1e300]]";
}

void TestPyWorkerExchange::malformed_memory_answers_are_refused()
{
    QFETCH(QString, memory);
    // No limit but the sizes' own: the largest held size lets every size through.
    FrameCodec::set_held_answer_bytes(memory.contains("1048577") ? int64_t(1) << 20 : INT64_MAX);
    const auto restore = qScopeGuard([] { FrameCodec::set_held_answer_bytes(FrameCodec::DEFAULT_HELD_ANSWER_BYTES); });
    PyWorker w;
    w.call(ping_request());
    if (!w.answers_from_memory())
        QSKIP("this system does not let the engine read the worker's memory");
    const int started = PyWorker::started_count();
    PyMessage req;
    req.header.insert("op", "run_module");
    req.header.insert("module", "lvx_test_answer");
    req.header.insert("source", QString("def handle(req, bufs):\n"
                                        "    return {'frame': {'rows': 8, 'columns': [{'name': 'x', 'dtype': 'float64', "
                                        "'data': 0}], 'memory': %1}}, []\n")
                                    .arg(memory));
    const Failure failed = failure_of([&] { w.call(req); });
    QCOMPARE(failed.kind, QString("engine"));
    QVERIFY(!w.is_running());
    QCOMPARE(w.call(ping_request()).header.value("ok").toBool(), true);
    QCOMPARE(PyWorker::started_count(), started + 1);
}

namespace {

// While it lives, this thread (and the threads it starts) has no
// CAP_SYS_PTRACE in its effective set: as root it could read any process's
// memory, undumpable or not.
class WithoutPtraceCapability {
public:
    WithoutPtraceCapability()
    {
        if (::syscall(SYS_capget, &_header, _had) != 0)
            return;
        __user_cap_data_struct less[2] = {_had[0], _had[1]};
        less[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
        _dropped = ::syscall(SYS_capset, &_header, less) == 0;
    }
    ~WithoutPtraceCapability()
    {
        if (_dropped)
            ::syscall(SYS_capset, &_header, _had);
    }
    WithoutPtraceCapability(const WithoutPtraceCapability&) = delete;
    WithoutPtraceCapability& operator=(const WithoutPtraceCapability&) = delete;

private:
    __user_cap_header_struct _header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct _had[2]{};
    bool _dropped = false;
};

// The threads of this process that wait in the kernel's userfaultfd handler.
int threads_waiting_on_a_userfault()
{
    int n = 0;
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QStringLiteral("/proc/self/task/%1/wchan").arg(tid));
        if (f.open(QIODevice::ReadOnly) && f.readAll().trimmed() == "handle_userfault")
            ++n;
    }
    return n;
}

// Whether the kernel says where a thread waits (/proc/.../wchan): looked at
// on a thread that sleeps.
bool kernel_shows_waits()
{
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        tid = pid_t(::syscall(SYS_gettid));
        while (!done)
            ::usleep(20000);
    });
    while (tid == 0)
        QThread::msleep(1);
    QThread::msleep(100);
    QFile f(QStringLiteral("/proc/self/task/%1/wchan").arg(tid.load()));
    const QByteArray where = f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
    done = true;
    sleeper.join();
    return !where.isEmpty() && where != "0";
}

// Python: the userfaultfd calls of this machine, `userfault(n)` registering n
// fresh bytes whose pages no one will ever supply.
const QString kUserfault = QStringLiteral(
    "import ctypes, os, platform\n"
    "_libc = ctypes.CDLL(None, use_errno=True)\n"
    "_libc.syscall.restype = ctypes.c_long\n"
    "_libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]\n"
    "_libc.mmap.restype = ctypes.c_void_p\n"
    "_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, "
    "ctypes.c_long]\n"
    "_NR = {'x86_64': 323, 'aarch64': 282}.get(platform.machine())\n"
    "_kept = []\n"
    "def userfault(n):\n"
    "    if _NR is None:\n"
    "        raise OSError(0, 'no userfaultfd call known on ' + platform.machine())\n"
    "    fd = _libc.syscall(_NR, os.O_CLOEXEC)\n"
    "    if fd < 0:\n"
    "        raise OSError(ctypes.get_errno(), 'userfaultfd')\n"
    "    api = (ctypes.c_uint64 * 3)(0xAA, 0, 0)\n"
    "    if _libc.ioctl(fd, 0xc018aa3f, ctypes.addressof(api)) != 0:\n"
    "        raise OSError(ctypes.get_errno(), 'UFFDIO_API')\n"
    "    at = _libc.mmap(None, n, 3, 0x22, -1, 0)\n"
    "    reg = (ctypes.c_uint64 * 4)(at, n, 1, 0)\n"
    "    if _libc.ioctl(fd, 0xc020aa00, ctypes.addressof(reg)) != 0:\n"
    "        raise OSError(ctypes.get_errno(), 'UFFDIO_REGISTER')\n"
    "    _kept.append(fd)\n"
    "    return at\n");

} // namespace

// Code that makes its worker undumpable after the start, so that the engine
// may no longer read its memory, still gets its answer: the worker writes it
// into the reply file when asked, and every answer after it.
void TestPyWorkerExchange::worker_made_unreadable_answers_through_its_file()
{
    const WithoutPtraceCapability without_ptrace;
    PyWorker w;
    w.call(ping_request());
    if (!w.answers_from_memory())
        QSKIP("this system does not let the engine read the worker's memory");
    const DataFramePtr df = DataFrame::from_query("SELECT range AS x, 'v' || range AS t FROM range(1000)");
    for (int call = 0; call < 2; ++call) {
        PyMessage req = run_code_request("import ctypes\n"
                                         "def f(df):\n"
                                         "    libc = ctypes.CDLL(None)\n"
                                         "    libc.prctl(4, 0, 0, 0, 0)\n" // PR_SET_DUMPABLE
                                         "    df['y'] = df['x'] * 3\n"
                                         "    df['u'] = df['t'].str.upper().where(df['x'] % 4 != 0)\n"
                                         "    df['dumpable'] = libc.prctl(3, 0, 0, 0, 0)\n" // PR_GET_DUMPABLE
                                         "    return df\n");
        FrameCodec exchange;
        req.header.insert("frame", exchange.encode(df));
        PyMessage reply;
        const Failure failed = failure_of([&] { reply = w.call(req); });
        QVERIFY2(failed.kind.isEmpty(), qPrintable(failed.what));
        const DataFramePtr out = exchange.decode(reply, FrameCodec::Keep::InPlace);
        QCOMPARE(out->columns(), QStringList({"x", "t", "y", "u", "dumpable"}));
        const DataFramePtr got = DataFrame::from_query(
            QString("SELECT count(*), sum(%1)::BIGINT, sum(%3)::BIGINT, min(%5), max(%5), count(DISTINCT %2), "
                    "bool_and(%2 = 'v' || %1), bool_and(%3 = 3 * %1), count(%4), "
                    "bool_and(%4 IS NOT DISTINCT FROM CASE WHEN %1 % 4 <> 0 THEN upper(%2) END) FROM %6")
                .arg(out->column_sql(0), out->column_sql(1), out->column_sql(2), out->column_sql(3),
                     out->column_sql(4), out->table_sql()));
        QCOMPARE(window_cells(got).mid(2).join(" "), QString("1000|499500|1498500|0|0|1000|True|True|750|True"));
        QVERIFY(!w.answers_from_memory());
    }
}

// A step whose answer lies on memory registered with userfaultfd, which no
// one fills, holds the engine's copy of it in the kernel: the copy ends with
// the call, at its time limit or when the call's thread is asked to stop,
// and the worker is ended.
void TestPyWorkerExchange::answer_copy_that_hangs_ends_with_the_call_data()
{
    QTest::addColumn<bool>("stopped"); // else the time limit ends it
    QTest::newRow("time limit") << false;
    QTest::newRow("stop") << true;
}

void TestPyWorkerExchange::answer_copy_that_hangs_ends_with_the_call()
{
    QFETCH(bool, stopped);
    if (!kernel_shows_waits())
        QSKIP("this kernel does not say where a thread waits (/proc/self/task/*/wchan)");
    FrameCodec::set_held_answer_bytes(int64_t(1) << 20);
    const auto restore = qScopeGuard([] { FrameCodec::set_held_answer_bytes(FrameCodec::DEFAULT_HELD_ANSWER_BYTES); });
    PyWorker w;
    w.call(ping_request());
    if (!w.answers_from_memory())
        QSKIP("this system does not let the engine read the worker's memory");
    PyMessage probe;
    probe.header.insert("op", "run_module");
    probe.header.insert("module", "lvx_test_userfault");
    probe.header.insert("source", kUserfault + "def handle(req, bufs):\n"
                                               "    try:\n"
                                               "        userfault(4096)\n"
                                               "    except OSError as exc:\n"
                                               "        return {'refused': str(exc)}, []\n"
                                               "    return {}, []\n");
    const QString refused = w.call(probe).header.value("refused").toString();
    if (!refused.isEmpty())
        QSKIP(qPrintable("userfaultfd cannot be set up here (unprivileged users need "
                         "vm.unprivileged_userfaultfd = 1): " + refused));

    const int limit_secs = stopped ? 600 : 5;
    const PyMessage req = run_code_request(kUserfault + "import numpy as np, pandas as pd\n"
                                                        "def f(df):\n"
                                                        "    at = userfault(65536)\n"
                                                        "    x = np.ctypeslib.as_array((ctypes.c_int64 * 8192).from_address(at))\n"
                                                        "    return pd.DataFrame({'x': x}, copy=False)\n");
    QString ended_as;
    QThread* t = QThread::create([&] {
        try {
            w.call(req, limit_secs);
            ended_as = "answered";
        } catch (const PyCallStopped& e) {
            ended_as = e.timed_out ? "timed out" : "stopped";
        } catch (...) {
            ended_as = "failed: " + Err::exception_text(std::current_exception());
        }
    });
    const auto release = qScopeGuard([&] {
        // Should the engine's thread hang, ending the worker frees it.
        if (!t->wait(60000)) {
            ::kill(-pid_t(w.pid()), SIGKILL);
            t->wait();
        }
        delete t;
    });
    t->start();
    // The copy waits in the kernel.
    QTRY_VERIFY_WITH_TIMEOUT(threads_waiting_on_a_userfault() > 0 || t->isFinished(), 30000);
    QVERIFY2(!t->isFinished(), qPrintable(ended_as));
    if (stopped)
        t->requestInterruption();
    QVERIFY(t->wait(60000));
    QCOMPARE(ended_as, QString(stopped ? "stopped" : "timed out"));
    QVERIFY(!w.is_running());
    // Ending the worker ended the copy too.
    QTRY_COMPARE_WITH_TIMEOUT(threads_waiting_on_a_userfault(), 0, 20000);
    QCOMPARE(w.call(ping_request()).header.value("ok").toBool(), true);
}

// A file whose column is gone is written over for a new column: the worker
// sees the new frame's values exactly (types, missing values, texts, the
// sign of zero), whichever layout the file held before.
void TestPyWorkerExchange::spare_files_carry_the_new_values_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::newRow("plain, then missing values and few texts") << 0 << 1;
    QTest::newRow("missing values and few texts, then plain") << 1 << 0;
}

void TestPyWorkerExchange::spare_files_carry_the_new_values()
{
    QFETCH(int, first);
    QFETCH(int, second);
    const int64_t n = SentColumnFiles::MIN_ROWS + 1000;
    const QStringList sql{
        QString("SELECT range AS id, range * 0.5 AS x, 'a longer text ' || range AS t, "
                "CASE WHEN range % 3 = 0 THEN NULL ELSE range END AS m FROM range(%1)")
            .arg(n),
        QString("SELECT CASE WHEN range % 5 = 4 THEN NULL ELSE range * 3 END AS id, "
                "CASE WHEN range % 4 = 0 THEN CAST('-0.0' AS DOUBLE) ELSE range * -1.25 END AS x, "
                "CASE WHEN range % 6 = 0 THEN NULL ELSE 'é' || (range % 7) END AS t, range AS m FROM range(%1)")
            .arg(n)};
    const QString checks =
        "import numpy as np\n\ndef f(df):\n"
        "    r = np.arange(len(df))\n"
        "    if VARIANT == 0:\n"
        "        x = r * 0.5\n"
        "        ok = {\n"
        "            'id': df['id'].dtype == np.int64 and (df['id'].to_numpy() == r).all(),\n"
        "            't': df['t'].tolist() == ['a longer text %d' % i for i in r],\n"
        "            'm': df['m'].isna().tolist() == (r % 3 == 0).tolist() and (df['m'].dropna() == r[r % 3 != 0]).all(),\n"
        "        }\n"
        "    else:\n"
        "        x = np.where(r % 4 == 0, -0.0, r * -1.25)\n"
        "        ok = {\n"
        "            'id': df['id'].isna().tolist() == (r % 5 == 4).tolist() and (df['id'].dropna() == r[r % 5 != 4] * 3).all(),\n"
        "            't': df['t'].tolist() == [None if i % 6 == 0 else '\u00e9%d' % (i % 7) for i in r],\n"
        "            'm': df['m'].dtype == np.int64 and (df['m'].to_numpy() == r).all(),\n"
        "        }\n"
        "    got = df['x'].to_numpy()\n"
        "    ok['x'] = got.dtype == np.float64 and np.array_equal(got, x) and (np.signbit(got) == np.signbit(x)).all()\n"
        "    bad = [k for k, v in ok.items() if not v]\n"
        "    if bad:\n"
        "        raise ValueError('columns sent wrong: %s' % bad)\n"
        "    df['y'] = len(df)\n"
        "    return df\n";
    // The identities of the kept files a frame was sent in: inode and time
    // made (an inode of a removed file may be used again).
    auto inodes = [](const QJsonObject& meta) {
        QSet<QString> out;
        for (const QJsonValue& v : meta.value("files").toArray())
            if (QFileInfo(v.toString()).fileName().contains("-k")) {
                struct statx st {};
                const QByteArray name = QFile::encodeName(v.toString());
                if (::statx(AT_FDCWD, name.constData(), 0, STATX_INO | STATX_BTIME, &st) == 0)
                    out.insert(QString("%1 %2.%3").arg(st.stx_ino).arg(st.stx_btime.tv_sec).arg(st.stx_btime.tv_nsec));
            }
        return out;
    };
    PyWorker w;
    auto send = [&](const DataFramePtr& frame, int variant) {
        PyMessage req = run_code_request(checks);
        req.header.insert("code", QString(checks).replace("VARIANT", QString::number(variant)));
        FrameCodec exchange;
        const QJsonObject meta = exchange.encode(frame);
        req.header.insert("frame", meta);
        const QSet<QString> files = inodes(meta);
        const DataFramePtr out = exchange.decode(w.call(req));
        [&] { QCOMPARE(std::get<int64_t>(out->value(n - 1, out->column_count() - 1)), n); }();
        return files;
    };
    SentColumnFiles::instance().clear();
    DataFramePtr a = DataFrame::from_query(sql[first]);
    const QSet<QString> first_files = send(a, first);
    QCOMPARE(first_files.size(), 4);
    a.reset();
    const DataFramePtr b = DataFrame::from_query(sql[second]);
    QCOMPARE(send(b, second), first_files); // the same files, written over
    QCOMPARE(SentColumnFiles::instance().spare_count(), 0);
    QCOMPARE(send(b, second), first_files); // kept for b now

    // Spares stay within the budget.
    const QString folder = CoreDef::TEMP_FOLDER();
    auto spares_in_folder = [&] { return QDir(folder).entryList({"pyx-*-s*"}).size(); };
    SentColumnFiles::instance().clear();
    QCOMPARE(spares_in_folder(), 0);
    DataFramePtr c = DataFrame::from_query(sql[first]);
    send(c, first);
    c.reset();
    SentColumnFiles::instance().drop_gone();
    QCOMPARE(SentColumnFiles::instance().spare_count(), 4);
    QCOMPARE(spares_in_folder(), 4);
    SentColumnFiles::instance().set_budget(1024);
    QCOMPARE(SentColumnFiles::instance().spare_count(), 0);
    QCOMPARE(SentColumnFiles::instance().spare_bytes(), int64_t(0));
    QCOMPARE(spares_in_folder(), 0);
    SentColumnFiles::instance().set_budget(-1);
}

QTEST_GUILESS_MAIN(TestPyWorkerExchange)
#include "test_pyworker_exchange.moc"
