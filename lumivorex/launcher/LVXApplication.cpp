/*
 * Turns exceptions from event handlers into hook calls and file-open events into entries of a
 * shared list.
 */
#include "lumivorex/launcher/LVXApplication.h"

#include "lumivorex/launcher/UncaughtExcHook.h"

#include <QFileOpenEvent>

LVXApplication::LVXApplication(int& argc, char** argv)
    : QApplication(argc, argv), open_file_event_list(std::make_shared<QStringList>())
{
    qt_exception_hook();
}

bool LVXApplication::notify(QObject* receiver, QEvent* event)
{
    // An exception must not unwind through Qt's event loop, so it ends here and the event counts
    // as unhandled.
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        qt_exception_hook().exception_hook(std::current_exception());
        return false;
    }
}

bool LVXApplication::event(QEvent* event)
{
    if (event->type() == QEvent::FileOpen) {
        open_file_event_list->append(static_cast<QFileOpenEvent*>(event)->file());
        return true;
    }
    return QApplication::event(event);
}
