#pragma once
// The window the shut-down shows while it waits ("Closing"): what it waits
// for, and what it leaves behind (said in words, kept below). One at a time:
// a notice made while another is shown says its texts in that one. Made
// outside the GUI thread, or without a GUI application, it shows nothing and
// its waits only wait.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QLabel;

class ShutdownNotice {
public:
    ShutdownNotice();
    ~ShutdownNotice();
    ShutdownNotice(const ShutdownNotice&) = delete;
    ShutdownNotice& operator=(const ShutdownNotice&) = delete;

    // What is waited for now; shown at once.
    void say(const QString& text);
    // A line about what is left behind, kept below whatever is said later.
    void add_left(const QString& text);
    const QStringList& left() const;
    // Waits until `done` holds or `msec` have passed, the window kept painted
    // and answering meanwhile (no user input reaches the application); true
    // when `done` held.
    bool wait(const std::function<bool()>& done, int msec);
    // The window (its object name "thread_wait_notice"); none without a GUI.
    QLabel* window() const;

private:
    struct State;
    static std::weak_ptr<State>& _shown(); // the state of the notice shown now
    void _show();

    std::shared_ptr<State> _state;
    bool _own = false; // this notice made the window
};
