#pragma once
#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QString>

#include <exception>

namespace lumivorexcore {
class Logger;
}

// The process-wide handler of errors that escape all code: slots and event
// handlers (through LVXApplication::notify), signal-hub handlers and the entry
// program. It logs each error and shows it in an error box in the GUI thread,
// whichever thread it escaped in.
//
// Re-entrancy: an error that escapes while the hook's box for the same message
// is open (a paint or data handler failing again under the box), or repeats
// the last message shown within REPEAT_QUIET_MSECS of its box's close, is
// logged but gets no box of its own, so a handler that fails on every repaint
// cannot open boxes without end. Any other error, the same one later
// included, gets its own box.
class UncaughtExcHook : public QObject {
    Q_OBJECT

public:
    explicit UncaughtExcHook(QObject* parent = nullptr);

    lumivorexcore::Logger& logger;

    // Any thread. Never throws.
    void exception_hook(std::exception_ptr error);
    // GUI thread: the error box ("A system error occurred:" and the message,
    // the details behind the details button). Never throws.
    static void show_exception_box(const QString& err_msg, const QString& details);

    // The message of an error: its type's short name, ": " and its text.
    static QString error_message(std::exception_ptr error);

    static constexpr int REPEAT_QUIET_MSECS = 1000;

    // Boxes not shown because of the re-entrancy rule (for tests and logs).
    int suppressed_count() const { return _suppressed_count; }

signals:
    void _exception_caught(const QString& err_msg, const QString& details);

private:
    void _on_exception_caught(const QString& err_msg, const QString& details);

    QStringList _open_box_msgs;
    QString _last_shown_msg;
    QElapsedTimer _since_last_box;
    int _suppressed_count = 0;
};

// The one hook, made when the launcher is loaded; it installs itself.
UncaughtExcHook& qt_exception_hook();
