#pragma once
#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

// The strip under a worksheet's grid while the workbench runs steps that
// call the user's Python code (a code step, a formula with user-defined
// functions) or writes a data export: a busy bar, what runs and the time it
// has taken so far (counted each second), and a Stop button. Stop calls the
// handler given to start() once and says the run is being stopped; the strip
// hides at finish(). GUI thread only.
class PyStepRunStatus : public QWidget {
public:
    explicit PyStepRunStatus(QWidget* parent = nullptr);

    // The run of `what` ("Formula: x = ...", "3 steps") starts; the clock
    // starts and Stop calls `on_stop`. Without `on_stop` there is no Stop.
    // `in_python`: the run calls the user's Python code and leaves the grid
    // as it was until it ends (false: a data export).
    void start(const QString& what, std::function<void()> on_stop, bool in_python = true);
    // The run has ended: the strip hides.
    void finish();
    bool running() const { return _running; }
    // Stop was pressed during this run.
    bool stop_requested() const { return _stop_requested; }
    // Whole seconds since start().
    qint64 elapsed_sec() const;

    QLabel* label = nullptr;
    QProgressBar* busy_bar = nullptr;
    QPushButton* stop_button = nullptr;

    static inline const QString STOP_TEXT = QStringLiteral("Stop");

private:
    void _show_running();
    void _stop();

    QTimer* _tick = nullptr;
    QElapsedTimer _clock;
    QString _what;
    std::function<void()> _on_stop;
    bool _running = false;
    bool _in_python = true;
    bool _stop_requested = false;
};
