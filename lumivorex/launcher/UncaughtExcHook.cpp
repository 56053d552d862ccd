/*
 * Turns any escaped exception into a log entry and, unless it repeats, an error box.
 * exception_hook may be entered from any thread: it logs the traceback and emits a signal, and Qt
 * runs the connected slot in the thread the hook lives in. That slot keeps the open and last shown
 * messages, so they need no lock.
 */
#include "lumivorex/launcher/UncaughtExcHook.h"
#include "lumivorex/main_frame/MainWin.h"

#include "lumivorex/signal_hub/SignalRegistry.h"

#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <iostream>

using namespace lumivorexcore;

UncaughtExcHook::UncaughtExcHook(QObject* parent)
    : QObject(parent), logger(log_manager_glbl().get_logger())
{
    // Errors from signal-hub handlers take the same path as those from the event loop.
    set_signal_handler_failure_hook([this](std::exception_ptr error) { exception_hook(error); });
    connect(this, &UncaughtExcHook::_exception_caught, this, &UncaughtExcHook::_on_exception_caught);
}

QString UncaughtExcHook::error_message(std::exception_ptr error)
{
    QString type_name = Err::exception_type_name(error);
    // Keeps the part after the last scope mark: std::runtime_error becomes runtime_error, while a
    // name without a scope stays whole.
    const int sep = type_name.lastIndexOf(QStringLiteral("::"));
    if (sep >= 0)
        type_name = type_name.mid(sep + 2);
    return type_name + QStringLiteral(": ") + Err::exception_text(error);
}

void UncaughtExcHook::exception_hook(std::exception_ptr error)
{
    try {
        logger.error(QStringLiteral("Error occurred.\n") + Err::get_err_traceback(error));
        const QString details = Err::get_err_traceback(error);
        const QString err_msg = error_message(error);
        emit _exception_caught(err_msg, details);
    } catch (const std::exception& e) {
        std::cerr << "Error occurred while handling previous error. " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Error occurred while handling previous error. unknown failure" << std::endl;
    }
}

void UncaughtExcHook::_on_exception_caught(const QString& err_msg, const QString& details)
{
    const bool repeat = err_msg == _last_shown_msg && _since_last_box.isValid() &&
                        _since_last_box.elapsed() < REPEAT_QUIET_MSECS;
    if (_open_box_msgs.contains(err_msg) || repeat) {
        ++_suppressed_count;
        return;
    }
    // Listed before the box opens, because events handled while it is open can bring the same
    // error back into this slot.
    _open_box_msgs.append(err_msg);
    show_exception_box(err_msg, details);
    _open_box_msgs.removeOne(err_msg);
    // The quiet time runs from the box's close: the failures of the repaint
    // that follows it fall inside.
    _last_shown_msg = err_msg;
    _since_last_box.start();
}

void UncaughtExcHook::show_exception_box(const QString& err_msg, const QString& details)
{
    MainWin::show_exception_box(err_msg, details);
}

UncaughtExcHook& qt_exception_hook()
{
    // Never deleted, so the reference stays valid until the process ends.
    static UncaughtExcHook* hook = new UncaughtExcHook();
    return *hook;
}

namespace {
// Loading the launcher installs the hook.
const bool hook_installed = (qt_exception_hook(), true);
} // namespace
