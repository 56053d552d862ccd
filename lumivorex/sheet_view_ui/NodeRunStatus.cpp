/*
 * Shows the state of one run on a node as a line of text, redrawn by a one-second timer and at
 * state changes. start() resets the state, and start_load() builds on it to add the load text and
 * Cancel. fetching() and cancelling() set flags that _show_running() turns into words, so they
 * show nothing unless a run is on. finish() stops the timer and leaves its text standing.
 */
#include "lumivorex/sheet_view_ui/NodeRunStatus.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

NodeRunStatus::NodeRunStatus(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("node_run_status"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 2, 6, 2);
    busy_bar = make_busy_bar(this, QStringLiteral("node_run_busy_bar"));
    busy_bar->hide();
    label = new QLabel(this);
    label->setObjectName(QStringLiteral("node_run_status_label"));
    cancel_button = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_button->setObjectName(QStringLiteral("node_run_cancel_button"));
    cancel_button->hide();
    // The click runs the handler and leaves the strip's text alone; the stopping text comes from a
    // call to cancelling().
    connect(cancel_button, &QPushButton::clicked, this, [this] {
        if (_on_cancel && _loading && !_cancelling)
            _on_cancel();
    });
    layout->addWidget(busy_bar);
    layout->addWidget(label, 1);
    layout->addWidget(cancel_button);
    _tick = new QTimer(this);
    _tick->setInterval(1000);
    connect(_tick, &QTimer::timeout, this, [this] { _show_running(); });
    hide();
}

void NodeRunStatus::start(const QString& what, const QString& engine_name)
{
    _what = what;
    _engine = engine_name;
    _fetching = false;
    _loading = false;
    _cancelling = false;
    _on_cancel = nullptr;
    cancel_button->hide();
    _running = true;
    _clock.start();
    busy_bar->show();
    _tick->start();
    _show_running();
    show();
}

void NodeRunStatus::start_load(const QString& what, const QString& engine_name, std::function<void()> on_cancel)
{
    // start() clears the load flag and the handler, so both must be set after it. It also writes
    // the "Running" text, which the last call here replaces with "Loading".
    start(what, engine_name);
    _loading = true;
    _on_cancel = std::move(on_cancel);
    cancel_button->setEnabled(true);
    cancel_button->setVisible(bool(_on_cancel));
    _show_running();
}

void NodeRunStatus::cancelling()
{
    _cancelling = true;
    cancel_button->setEnabled(false);
    _show_running();
}

void NodeRunStatus::fetching()
{
    _fetching = true;
    _show_running();
}

void NodeRunStatus::finish(const QString& text)
{
    // With this cleared, a late fetching() or cancelling() cannot overwrite the final text.
    _running = false;
    _loading = false;
    _cancelling = false;
    _on_cancel = nullptr;
    _tick->stop();
    busy_bar->hide();
    cancel_button->hide();
    label->setText(text);
    show();
}

QProgressBar* NodeRunStatus::make_busy_bar(QWidget* parent, const QString& object_name)
{
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(object_name);
    // No share of the work is known: the bar only moves.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(120);
    bar->setMaximumHeight(14);
    return bar;
}

// Rounds down: 1999 ms gives 1. Before the first start() the clock is invalid and the result is 0;
// finish() does not stop the clock.
qint64 NodeRunStatus::elapsed_sec() const { return _clock.isValid() ? _clock.elapsed() / 1000 : 0; }

QString NodeRunStatus::duration_text(qint64 sec)
{
    // 65 gives 65 / 60 = 1 and 65 % 60 = 5, padded to "1 min 05 s". There is no hour part: 3600
    // gives "60 min 00 s".
    if (sec < 60)
        return QStringLiteral("%1 s").arg(sec);
    return QStringLiteral("%1 min %2 s").arg(sec / 60).arg(sec % 60, 2, 10, QLatin1Char('0'));
}

void NodeRunStatus::_show_running()
{
    if (!_running)
        return;
    const QString on = _engine.isEmpty() ? QStringLiteral("the cloud node")
                                         : QStringLiteral("the cloud node (%1)").arg(_engine);
    const QString elapsed = duration_text(elapsed_sec());
    // Tested before the fetching flag, so a load never shows the fetching text, and the cancelling
    // flag changes the text of a load alone.
    if (_loading) {
        label->setText(_cancelling ? QStringLiteral("Stopping the load of %1 on %2 - %3 elapsed.").arg(_what, on, elapsed)
                                   : QStringLiteral("Loading %1 on %2 - %3 elapsed.").arg(_what, on, elapsed));
        return;
    }
    const QString doing = _fetching ? QStringLiteral("Fetching the result of %1 from %2").arg(_what, on)
                                    : QStringLiteral("Running %1 on %2").arg(_what, on);
    label->setText(QStringLiteral("%1 - %2 elapsed. The grid shows the data as it was before.").arg(doing, elapsed));
}
