// The Python worker on a large frame: a UDF in a formula step, once
// vectorised (whole columns) and once row by row, and a custom-code step that
// returns its frame unchanged (the frame exchange both ways).
//
// bench_pyworker [rows]   (default 1,000,000)
#include "lumivorexcore/dataprep/DataPrepC.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/pyworker/FrameCodec.h"
#include "lumivorexcore/pyworker/PyUdfCaller.h"
#include "lumivorexcore/util/ProcessMemory.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace lumivorexcore;

namespace {

// Wall-clock time of a single call on this thread, so the figures include waiting for the worker:
// 2,500,000 ns come back as 2.5.
double time_ms(const std::function<void()>& f)
{
    QElapsedTimer t;
    t.start();
    f();
    return double(t.nsecsElapsed()) / 1e6;
}

// The result column is named y in each formula step. The formula calls the function by its
// upper-case name, UDF_TWICE for udf_twice, while the code list carries the Python source.
Step formula_step(const QString& formula, const QString& code)
{
    return Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, "y"},
                                        {StepParam::FORMULA_EXPRESSION, formula},
                                        {StepParam::UDF_DEF_CODE_LIST, QStringList{code}}});
}

} // namespace

int main(int argc, char** argv)
{
    lumivorexcore::set_process_memory_options(); // before any thread
    QCoreApplication app(argc, argv);
    const long long rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
    // Declared before the frames and the step runner, so the directory is removed only after they
    // are destroyed. A LUMIVOREX_HOME that is already set is kept.
    QTemporaryDir home;
    if (qEnvironmentVariableIsEmpty("LUMIVOREX_HOME"))
        qputenv("LUMIVOREX_HOME", home.path().toLocal8Bit());

    // Row 1234 holds id 1234, x 617.0 and t 'name 234', so the text column repeats after 1,000
    // values.
    const DataFramePtr df = DataFrame::from_query(
        QStringLiteral("SELECT range AS id, range * 0.5 AS x, 'name ' || (range % 1000) AS t "
                       "FROM range(%1)")
            .arg(rows));
    DataPrepC dpc;
    // Start the worker (and import pandas) outside the measurements.
    dpc.run_step(df->head(10), Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, "def f(df):\n    return df\n"},
                                                         {StepParam::CODE_BLOCK_IS_ENCODED, false}}));

    std::printf("Python worker over %lld rows\n", rows);
    // The engine's side of the frame exchange alone.
    double enc = 0;
    {
        // The codec is built before the timing and destroyed after it, so only encode is counted.
        FrameCodec exchange;
        enc = time_ms([&] { exchange.encode(df); });
    }
    std::printf("  frame to its shared file (3 columns): %4.1f ms\n", enc);
    // Held outside the lambdas so that a result outlives its timing and its row count can be
    // printed.
    DataFramePtr out;
    const double vec = time_ms([&] {
        out = dpc.run_step(df, formula_step("UDF_TWICE(col[x])", "def udf_twice(v: float) -> float:\n    return v * 2\n"));
    });
    std::printf("  UDF in a formula, vectorised:    %10.1f ms (%lld rows out)\n", vec, (long long)out->row_count());
    // Selected before the timer starts: the UDF takes x alone, so the id and text columns stay out
    // of the call's figure.
    const DataFramePtr x = df->select_columns(QStringList{"x"});
    const double call = time_ms([&] {
        out = PyUdfCaller().call_udf({"udf_twice", "def udf_twice(v: float) -> float:\n    return v * 2\n"}, x);
    });
    std::printf("  of which the UDF call (1 column): %10.1f ms\n", call);
    const double row = time_ms([&] {
        // The if needs one truth value, which a whole column cannot give, hence the row-by-row
        // run. Row 200 has x = 100 and yields 0, row 201 has 100.5 and yields 1.
        out = dpc.run_step(df, formula_step("UDF_SIGN(col[x])",
                                            "def udf_sign(v: float) -> int:\n    if v > 100:\n        return 1\n"
                                            "    return 0\n"));
    });
    std::printf("  UDF in a formula, row by row:    %10.1f ms (%lld rows out)\n", row, (long long)out->row_count());
    const double code = time_ms([&] {
        // All three columns make the trip here, text included, unlike the single-column call
        // above.
        out = dpc.run_step(df, Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, "def same(df):\n    return df\n"},
                                                        {StepParam::CODE_BLOCK_IS_ENCODED, false}}));
    });
    std::printf("  custom code returning its frame: %10.1f ms (%lld rows x %d columns)\n", code,
                (long long)out->row_count(), out->column_count());
    return 0;
}
