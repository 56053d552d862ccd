#include "lumivorexcore/pyworker/PyTestOutcome.h"

#include "lumivorexcore/pyworker/PyWorker.h"
#include "lumivorexcore/result/Err.h"

#include <algorithm>

namespace lumivorexcore {

namespace {

// The first line as the message, the rest as the details.
PyTestOutcome split_first_line(const QString& text)
{
    const QString trimmed = text.trimmed();
    const int end = trimmed.indexOf(QLatin1Char('\n'));
    if (end < 0)
        return {trimmed, QString()};
    return {trimmed.left(end).trimmed(), trimmed.mid(end + 1).trimmed()};
}

} // namespace

PyTestOutcome PyTestOutcome::of(const std::exception_ptr& e, int elapsed_secs)
{
    if (!e)
        return {};
    try {
        std::rethrow_exception(e);
    } catch (const PyCallStopped& stopped) {
        if (stopped.timed_out)
            return {QStringLiteral("Stopped after %1 s: the function did not return").arg(stopped.seconds),
                    QString()};
        // The time the user waited: the worker's count up to the stop, when it ran.
        return {QStringLiteral("Stopped after %1 s at your request")
                    .arg(stopped.seconds >= 0 ? stopped.seconds : std::max(elapsed_secs, 0)),
                QString()};
    } catch (const PythonError& failure) {
        // Python's text: "<Type>: <message> (<file>, line N)", then its
        // traceback.
        return split_first_line(QString::fromUtf8(failure.what()));
    } catch (...) {
    }
    return split_first_line(Err::exception_text(e));
}

QString PyTestOutcome::text() const
{
    return details.isEmpty() ? message : message + QStringLiteral("\n\n") + details;
}

} // namespace lumivorexcore
