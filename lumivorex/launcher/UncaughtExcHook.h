#pragma once
#include <QObject>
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
// Re-entrancy: an error that escapes while the hook's own box is open (a paint
// or data handler failing again under the box) is logged but gets no box of
// its own, and an error with the same message as the last one shown gets no
// second box until another error has been shown, so a handler that fails on
// every repaint cannot open boxes without end.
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

    // Boxes not shown because of the re-entrancy rule (for tests and logs).
    int suppressed_count() const { return _suppressed_count; }

signals:
    void _exception_caught(const QString& err_msg, const QString& details);

private:
    void _on_exception_caught(const QString& err_msg, const QString& details);

    bool _box_open = false;
    QString _last_shown_msg;
    int _suppressed_count = 0;
};

// The one hook, made when the launcher is loaded; it installs itself.
UncaughtExcHook& qt_exception_hook();
