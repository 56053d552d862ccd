/*
 * Runs a user's Python function on a frame in a worker process. The step's code is first turned
 * into plain text and its function name checked, then code, name and encoded frame travel in one
 * request, and the reply is decoded into the resulting frame.
 */
#include "lumivorexcore/worksheet/steps/CodeStep.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/pyworker/FrameCodec.h"
#include "lumivorexcore/pyworker/PyWorker.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QByteArray>

namespace lumivorexcore {

QString code_step_code(const Step& step)
{
    const QString code = step.step_params.value(StepParam::CODE_BLOCK).to_text();
    if (!step.step_params.value(StepParam::CODE_BLOCK_IS_ENCODED).to_bool())
        return code;
    // toLatin1() and toUtf8() give the same bytes only for ASCII text: "é" is one byte in the
    // first and two in the second, so it is refused before decoding.
    const QByteArray latin = code.toLatin1();
    if (latin != code.toUtf8())
        throw UserError(QStringLiteral("The custom code is not valid Base64 text"));
    const auto decoded = QByteArray::fromBase64Encoding(latin, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw UserError(QStringLiteral("The custom code is not valid Base64 text"));
    const QString text = QString::fromUtf8(*decoded);
    // fromUtf8() reports no error but puts U+FFFD in place of malformed bytes, so a changed round
    // trip reveals them.
    if (text.toUtf8() != *decoded)
        throw UserError(QStringLiteral("The custom code is not valid UTF-8 text"));
    return text;
}

StepOutcome run_code_step(const DataFramePtr& df, const Step& step, QString* printed)
{
    const QString code = code_step_code(step);
    const QString method = Step::get_method_name_in_code(code);
    // Checked before the frame is encoded, so unusable code never reaches the worker.
    if (!Step::is_valid_method_name(method))
        throw UserError(QStringLiteral("The custom code defines no data processing function. Define one whose name "
                                       "does not start with _, such as:\n\ndef some_function(df):\n    return df"));
    PyMessage req;
    req.header.insert(QStringLiteral("op"), QStringLiteral("run_code"));
    req.header.insert(QStringLiteral("code"), code);
    req.header.insert(QStringLiteral("method"), method);
    // The same codec object encodes the request and decodes its reply, so it must outlive the
    // call.
    FrameCodec exchange;
    req.header.insert(QStringLiteral("frame"), exchange.encode(df));
    const PyMessage reply = PyWorkerPool::instance().call(req);
    // The new columns are read where the answer lies.
    const DataFramePtr out = exchange.decode(reply, FrameCodec::Keep::InPlace);
    // Reached only once the reply has been decoded; when something throws earlier, the caller's
    // string stays untouched.
    if (printed)
        *printed = reply.header.value(QStringLiteral("printed")).toString();
    return {out, QStringLiteral("%1() gave %2 rows and %3 columns")
                     .arg(method, QString::number(out->row_count()), QString::number(out->column_count()))};
}

} // namespace lumivorexcore
