/*
 * Shows a running step or export with its elapsed time and lets the user ask for it to stop.
 * start() stores the handler and starts a one-second timer that redraws the text; a click on Stop
 * goes through _stop(), which marks the request before it calls the handler. The strip keeps
 * counting as "Stopping" until finish() hides it, so a stop request does not end the run here.
 */
#include "lumivorex/sheet_view_ui/PyStepRunStatus.h"

#include "lumivorex/sheet_view_ui/NodeRunStatus.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

PyStepRunStatus::PyStepRunStatus(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("py_step_run_status"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 2, 6, 2);
    busy_bar = NodeRunStatus::make_busy_bar(this, QStringLiteral("py_step_run_busy_bar"));
    label = new QLabel(this);
    label->setObjectName(QStringLiteral("py_step_run_status_label"));
    // A long step name never widens the tab.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    stop_button = new QPushButton(STOP_TEXT, this);
    stop_button->setObjectName(QStringLiteral("py_step_run_stop_button"));
    stop_button->setToolTip(QStringLiteral("Stop the running step; the worksheet stays as it was before it"));
    stop_button->setCursor(Qt::ArrowCursor);
    layout->addWidget(busy_bar);
    layout->addWidget(label, 1);
    layout->addWidget(stop_button);
    connect(stop_button, &QPushButton::clicked, this, [this] { _stop(); });
    _tick = new QTimer(this);
    _tick->setInterval(1000);
    connect(_tick, &QTimer::timeout, this, [this] { _show_running(); });
    hide();
}

void PyStepRunStatus::start(const QString& what, std::function<void()> on_stop, bool in_python)
{
    _what = what;
    _in_python = in_python;
    _on_stop = std::move(on_stop);
    _running = true;
    _stop_requested = false;
    _clock.start();
    stop_button->setEnabled(true);
    // The button is reused between runs, so both its enabled state and its visibility are set
    // anew.
    stop_button->setVisible(bool(_on_stop));
    _tick->start();
    _show_running();
    show();
}

void PyStepRunStatus::finish()
{
    _running = false;
    _on_stop = nullptr;
    _tick->stop();
    hide();
}

qint64 PyStepRunStatus::elapsed_sec() const { return _clock.isValid() ? _clock.elapsed() / 1000 : 0; }

void PyStepRunStatus::_stop()
{
    // Lets the handler run at most once for a run; start() clears the request for the next one.
    if (!_running || _stop_requested)
        return;
    _stop_requested = true;
    stop_button->setEnabled(false);
    _show_running();
    if (_on_stop)
        _on_stop();
}

void PyStepRunStatus::_show_running()
{
    if (!_running)
        return;
    const QString elapsed = NodeRunStatus::duration_text(elapsed_sec());
    // The leading space belongs to this part, so that an empty one leaves no gap in the sentence.
    const QString stop = _on_stop ? QStringLiteral(" Stop ends it.") : QString();
    // A stop request wins over the other two texts. The arguments go in together in one pass, so a
    // "%2" inside a step name or formula stays as typed.
    if (_stop_requested)
        label->setText(QStringLiteral("Stopping %1 - %2 elapsed.").arg(_what, elapsed));
    else if (_in_python)
        label->setText(QStringLiteral("Running %1 in Python - %2 elapsed.%3 The grid shows the data as it was before.")
                           .arg(_what, elapsed, stop));
    else
        label->setText(QStringLiteral("Running %1 - %2 elapsed.%3").arg(_what, elapsed, stop));
}
