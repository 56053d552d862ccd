#pragma once
#include "lumivorex/common_widgets/LVXThread.h"

#include "lumivorexcore/fwd.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class AppState;

namespace lumivorexcore {
class WorksheetManager;
}

// One test of a code tab's code on a sample of its worksheet's frame.
//
// Local (`test_local`): the sample is taken from the worksheet's current
// frame and the code runs on it as a RUN_CODE step with the plain code, in
// the engine's Python worker; op_result is the success "Completed running
// code, displaying results in table..".
//
// On the node: a TestCodeRequest (the sampling, the size and the code as
// Base64 of its UTF-8 bytes) goes to the worksheet's node worker; the answer's
// CSV (Base64 of UTF-8, header row first) becomes test_df, what the code
// printed printed_output, and the answer's own result op_result. An answer that is not a TestCodeResponse, or
// whose CSV cannot be decoded or read, fails the run with the reason (the
// node's own message and details for a refused request).
//
// A failure becomes an error result carrying error_msg, whose details start
// with one line saying what happened (how a stopped test ended, "Stopped
// after 60 s: the function did not return", or the first line of the
// failure), then Python's traceback or the rest of the failure's text, never
// the engine's call stack; stopped_by_user tells a test ended by
// requestInterruption. The worker
// holds the worksheet manager by shared handle, so a closed worksheet never
// frees what a running test reads. Written only by its own thread during a
// run; read in the GUI thread after `finished`.
class TestCodeThread : public LVXThread {
    Q_OBJECT

public:
    TestCodeThread(QObject* parent, AppState* bench_state, std::shared_ptr<lumivorexcore::WorksheetManager> wsm,
                   const std::optional<QString>& sampling_method, std::optional<int64_t> sample_size,
                   const std::optional<QString>& code_block, bool test_local,
                   std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                   const QString& error_msg = QString());

    const std::shared_ptr<lumivorexcore::WorksheetManager> wsm;
    // Upper case ("TOP", "BOTTOM", "RANDOM", "ALL").
    const std::optional<QString> sampling_method;
    // None: every row.
    const std::optional<int64_t> sample_size;
    const std::optional<QString> code_block;
    const bool test_local;
    // The result frame; none until a run sets it.
    lumivorexcore::DataFramePtr test_df;
    // The run was stopped on request (requestInterruption).
    bool stopped_by_user = false;
    // What the code printed during a successful run, locally or on the node
    // (up to 64 KB); a failed run's error text ends with it instead.
    QString printed_output;

    // Standard Base64 (padded, no line breaks) of the code's UTF-8 bytes.
    static QString encode_code(const QString& code);
    // The frame of a node's answer: strict Base64, strict UTF-8, then CSV
    // with a header row and comma-separated fields. Throws UserError naming
    // what could not be read (empty text included).
    static lumivorexcore::DataFramePtr read_result_csv(const QString& test_result_csv_b);

protected:
    void _run() override;

private:
    void _run_local();
    void _run_on_node();
};
