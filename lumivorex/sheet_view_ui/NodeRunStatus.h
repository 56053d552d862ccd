#pragma once
#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

// The strip under a node worksheet's grid. While the worksheet's node loads
// its data or works on a step list it shows a busy bar, what runs and the
// time it has taken so far (counted each second), with a Cancel for a load;
// afterwards it says which rows the grid shows. GUI thread only.
class NodeRunStatus : public QWidget {
public:
    explicit NodeRunStatus(QWidget* parent = nullptr);

    // The node starts on `what` ("group by", "3 steps"); the clock starts.
    void start(const QString& what, const QString& engine_name);
    // The node starts loading `what` (a file's name); the clock starts and
    // Cancel calls `on_cancel`.
    void start_load(const QString& what, const QString& engine_name, std::function<void()> on_cancel);
    // Cancel was pressed: the strip says the load stops; Cancel is off.
    void cancelling();
    // The node has finished the steps and its result is being fetched.
    void fetching();
    // The run has ended: the busy bar goes and `text` stays.
    void finish(const QString& text);
    bool running() const { return _running; }
    // Whole seconds since start().
    qint64 elapsed_sec() const;
    // "12 s", "1 min 05 s".
    static QString duration_text(qint64 sec);
    // The moving bar of a run whose share of work done is not known.
    static QProgressBar* make_busy_bar(QWidget* parent, const QString& object_name);

    QLabel* label = nullptr;
    QProgressBar* busy_bar = nullptr;
    // Shown while a load runs.
    QPushButton* cancel_button = nullptr;

private:
    void _show_running();

    QTimer* _tick = nullptr;
    QElapsedTimer _clock;
    QString _what;
    QString _engine;
    std::function<void()> _on_cancel;
    bool _fetching = false;
    bool _loading = false;
    bool _cancelling = false;
    bool _running = false;
};
