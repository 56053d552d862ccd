#pragma once
#include "lumivorex/common_widgets/LVXThread.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>

class AppState;
class QLabel;
class QPushButton;
class QWidget;

// Runs one job of a formula builder test in a worker thread and keeps the
// exception it ended with.
class FormulaTestThread : public LVXThread {
    Q_OBJECT

public:
    FormulaTestThread(AppState* bench_state, std::function<void()> job);

    // Null when the job returned; read after `finished`.
    std::exception_ptr failure;

protected:
    void _run() override;

private:
    const std::function<void()> _job;
};

// One kind of test of the formula builder (a UDF's test run, the function's
// or the formula's row test), run off the GUI thread, one at a time, so the
// dialog stays responsive while user code runs.
//
// While a test runs its result label reads RUNNING_TEXT, the dialog shows a
// busy cursor and the stop button reads "Stop" (shown when it is hidden
// between tests); stop() ends the test at once, ending its Python worker.
// Starting a test while one runs stops that one and drops its outcome.
//
// The job runs in the worker thread and must own what it reads (never the
// dialog). `done` runs in the GUI thread with the job's failure (null when it
// returned) and how long it ran; not once the runner is gone, and not for a
// test replaced by a newer one. Destroying the runner stops its test. GUI
// thread only.
class FormulaTestRun : public QObject {
    Q_OBJECT

public:
    using Done = std::function<void(const std::exception_ptr& failure, int elapsed_secs)>;

    // `stop_button` keeps its text between tests and its clicks are the
    // caller's to handle; or, when `hide_when_idle`, it is the runner's own
    // Stop, hidden between tests.
    FormulaTestRun(QWidget* dialog, AppState* bench_state, QLabel* result_label, QPushButton* stop_button,
                   bool hide_when_idle);
    ~FormulaTestRun() override;

    void start(std::function<void()> job, Done done);
    // Ends the running test, whose outcome is then reported.
    void stop();
    // Ends the running test and drops its outcome (the label is the
    // caller's again).
    void drop();
    // From start() until its outcome is shown (or dropped).
    bool is_running() const;

    // A "Stop" button made beside `widget`, in the box layout of the dialog
    // that holds it (at the end of `dialog`'s layout when none does).
    static QPushButton* make_stop_button_beside(QWidget* dialog, QWidget* widget);
    // Puts `label` in a scroll area at most `max_height` pixels high, in its
    // place, so a long result scrolls rather than growing the dialog.
    static void bound_height(QWidget* dialog, QLabel* label, int max_height);

    static inline const QString RUNNING_TEXT = QStringLiteral("Running the test... (Stop ends it)");
    static inline const QString STOP_TEXT = QStringLiteral("Stop");

private:
    void _set_busy(bool busy);

    QPointer<QWidget> _dialog;
    AppState* const _bench_state;
    QPointer<QLabel> _label;
    QPointer<QPushButton> _stop_button;
    const QString _idle_text;
    const bool _hide_when_idle;
    QPointer<FormulaTestThread> _thread;
    QElapsedTimer _timer;
    quint64 _generation = 0;
};
