/*
 * Runs the code of a code tab on a sample, either in the local Python worker or on the worksheet's
 * cloud node, and leaves the outcome in test_df, printed_output and op_result. _run picks one of
 * the two paths from test_local. Both paths report trouble by throwing, and _run alone turns what
 * they throw into the error result, so a new step in either path can simply throw. The node path
 * sends the code through encode_code and turns the answer back into a frame with read_result_csv.
 */
#include "lumivorex/script_view/TestCodeThread.h"

#include "lumivorexcore/dataprep/DataPrepC.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/pyworker/PyTestOutcome.h"
#include "lumivorexcore/pyworker/PyWorker.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepDef.h"
#include "lumivorexcore/worksheet/steps/CodeStep.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QByteArray>

using namespace lumivorexcore;

namespace {

// The message of a node's result, with its details when they add anything.
QString answer_text(const OPResult& result)
{
    // Missing details count as empty. Message "A" with details "B" gives "A", a line break and
    // "B"; "A" with details "A" gives "A" once.
    const QString details = result.details.value_or(QString());
    if (details.isEmpty() || details == result.msg)
        return result.msg;
    if (result.msg.isEmpty())
        return details;
    return result.msg + QLatin1Char('\n') + details;
}

} // namespace

TestCodeThread::TestCodeThread(QObject* parent, AppState* bench_state,
                               std::shared_ptr<WorksheetManager> wsm_,
                               const std::optional<QString>& sampling_method_, std::optional<int64_t> sample_size_,
                               const std::optional<QString>& code_block_, bool test_local_,
                               std::function<void()> on_finished, const QString& success_msg,
                               const QString& error_msg)
    : LVXThread(parent, bench_state, std::move(on_finished), success_msg, error_msg), wsm(std::move(wsm_)),
      sampling_method(sampling_method_), sample_size(sample_size_), code_block(code_block_),
      test_local(test_local_)
{
}

// Base64 is pure ASCII, so the Latin-1 conversion loses nothing. For example "é" is the bytes C3
// A9 and becomes "w6k=".
QString TestCodeThread::encode_code(const QString& code) { return QString::fromLatin1(code.toUtf8().toBase64()); }

DataFramePtr TestCodeThread::read_result_csv(const QString& test_result_csv_b)
{
    // Characters outside Latin-1 don't survive this conversion, so the comparison with the input
    // refuses them before the decoder sees altered text.
    const QByteArray latin = test_result_csv_b.toLatin1();
    if (QString::fromLatin1(latin) != test_result_csv_b)
        throw UserError(QStringLiteral("The node's test result is not Base64 text"));
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(latin, QByteArray::AbortOnBase64DecodingErrors);
    // With the abort option a stray character makes the result false; without it the decoder would
    // skip the character and return wrong bytes.
    if (!decoded)
        throw UserError(QStringLiteral("The node's test result is not Base64 text"));
    const QString text = QString::fromUtf8(*decoded);
    // fromUtf8 doesn't fail on malformed bytes but puts replacement characters in their place.
    // Encoding the text again then gives other bytes than the decoded ones, which is how the
    // damage is noticed.
    if (text.toUtf8() != *decoded)
        throw UserError(QStringLiteral("The node's test result is not UTF-8 text"));
    if (text.trimmed().isEmpty())
        throw UserError(QStringLiteral("The node's test result holds no CSV data"));
    CsvOptions options;
    options.delimiter = QStringLiteral(",");
    options.header = CsvHeader::YES;
    ReadResult read = FileReader::read_csv_text(text, options);
    // A null frame is the sign of a failed read; the reader's own message is passed on as the
    // reason.
    if (!read.df)
        throw UserError(QStringLiteral("Could not read the node's test result: ") + read.op_result.msg);
    return read.df;
}

void TestCodeThread::_run()
{
    try {
        if (!wsm)
            throw UserError(QStringLiteral("The code tab has no worksheet to test on"));
        if (test_local)
            _run_local();
        else
            _run_on_node();
    } catch (...) {
        // Holds on to the exception so that it can be described first and then thrown again to
        // find out its type.
        const std::exception_ptr failure = std::current_exception();
        const PyTestOutcome outcome = PyTestOutcome::of(failure, int(second_passed()));
        try {
            // Only PyCallStopped matters here: one that timed out leaves stopped_by_user false,
            // any other sets it. The empty handler keeps the remaining types from leaving the
            // thread's run.
            std::rethrow_exception(failure);
        } catch (const PyCallStopped& stopped) {
            stopped_by_user = !stopped.timed_out;
        } catch (...) {
        }
        // Must stay inside the outer handler but after the inner one, where the original failure
        // is the current exception again. The details are replaced afterwards, so the outcome's
        // text is the one that stays.
        op_result = OPResult::from_exception(error_msg);
        op_result.details = outcome.text();
    }
}

void TestCodeThread::_run_local()
{
    DataPrepC data_prep;
    // The worksheet may take a new frame meanwhile: the test keeps its own
    // handle on the one it samples.
    const WorksheetPtr ws = wsm->ws();
    const DataFramePtr df = ws ? ws->df() : nullptr;
    if (!df)
        throw UserError(QStringLiteral("The worksheet holds no data to test the code on"));
    // A missing sampling method is passed as an empty name, while a missing size stays missing.
    const DataFramePtr sample = data_prep.sample(df, sampling_method.value_or(QString()), sample_size);
    StepParams params;
    params.set(StepParam::CODE_BLOCK, code_block.value_or(QString()));
    // The code goes in as plain text here, unlike in the node's request, so the flag has to say
    // so.
    params.set(StepParam::CODE_BLOCK_IS_ENCODED, false);
    // test_df is assigned only once the step has returned; a step that throws leaves it as it was.
    test_df = run_code_step(sample, Step(StepType::RUN_CODE, params), &printed_output).df;
    op_result = OPResult::make_success(QStringLiteral("Completed running code, displaying results in table.."));
}

void TestCodeThread::_run_on_node()
{
    // Local shared handles keep both objects alive until the answer has arrived.
    const std::shared_ptr<APIManager> api_manager = wsm->api_manager();
    const std::shared_ptr<WebSocketClient> webs_client = wsm->webs_client();
    if (!api_manager || !webs_client)
        throw UserError(QStringLiteral("The worksheet is not connected to a cloud node worker, so the code cannot be "
                                       "tested in cloud"));
    TestCodeRequest request;
    request.sampling_method = sampling_method.value_or(QString());
    // Without a size the request keeps its own default.
    if (sample_size)
        request.sample_size = *sample_size;
    request.code_block_encoded = encode_code(code_block.value_or(QString()));
    const ApiResponsePtr answer = api_manager->get_response(request, webs_client);
    // Gives null both for no answer and for an answer of another type; the branch below tells the
    // two apart.
    const auto response = std::dynamic_pointer_cast<TestCodeResponse>(answer);
    if (!response) {
        // A refusal (the user's code failing on the node included) comes back
        // as an error answer: its message and details are the reason.
        const QString reason = answer ? answer_text(answer->op_result) : QString();
        if (!reason.isEmpty())
            throw UserError(reason);
        throw UserError(QStringLiteral("The node did not answer the code test"));
    }
    // Decoding comes first because it can throw: printed_output and op_result are then not taken
    // from an answer whose table is unusable.
    test_df = read_result_csv(response->test_result_csv_b);
    printed_output = response->printed_output;
    op_result = response->op_result;
}
