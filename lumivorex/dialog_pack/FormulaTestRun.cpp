/*
 * Runs a test's job on a worker thread and brings its outcome back to the GUI thread, where the
 * label, button and cursor show the state. start() counts up a generation number that the finished
 * handler compares with its own copy, so a replaced or dropped test ends without reporting.
 * Stopping is a request for interruption; nothing here waits for the thread, which has no parent
 * and deletes itself once finished. Two layout helpers place a Stop button and make a long result
 * scroll.
 */
#include "lumivorex/dialog_pack/FormulaTestRun.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

namespace {

// The box layout under `layout` that holds `widget` itself, or null.
QBoxLayout* box_holding(QLayout* layout, QWidget* widget)
{
    if (!layout)
        return nullptr;
    // indexOf() looks at this layout's own items, so the box returned is the one a button can be
    // inserted into directly; a grid that holds the widget does not match.
    if (auto* box = qobject_cast<QBoxLayout*>(layout); box && box->indexOf(widget) >= 0)
        return box;
    for (int i = 0; i < layout->count(); ++i)
        if (QBoxLayout* found = box_holding(layout->itemAt(i)->layout(), widget))
            return found;
    return nullptr;
}

} // namespace

FormulaTestThread::FormulaTestThread(AppState* bench_state, std::function<void()> job)
    : LVXThread(nullptr, bench_state), _job(std::move(job))
{
}

void FormulaTestThread::_run()
{
    try {
        _job();
    } catch (...) {
        // Kept before the rethrow: the exception travels on to the caller of _run(), while the
        // finished handler reads this copy later.
        failure = std::current_exception();
        throw;
    }
}

FormulaTestRun::FormulaTestRun(QWidget* dialog, AppState* bench_state, QLabel* result_label,
                               QPushButton* stop_button, bool hide_when_idle)
    : QObject(dialog), _dialog(dialog), _bench_state(bench_state), _label(result_label), _stop_button(stop_button),
      _idle_text(stop_button ? stop_button->text() : QString()), _hide_when_idle(hide_when_idle)
{
    // A button of its own stops; a shared one is the caller's to handle.
    if (_stop_button && _hide_when_idle) {
        _stop_button->hide();
        connect(_stop_button, &QPushButton::clicked, this, &FormulaTestRun::stop);
    }
}

FormulaTestRun::~FormulaTestRun()
{
    // The thread deletes itself when it has ended; its outcome goes nowhere.
    if (_thread)
        _thread->requestInterruption();
}

bool FormulaTestRun::is_running() const { return !_thread.isNull(); }

void FormulaTestRun::stop()
{
    if (_thread)
        _thread->requestInterruption();
}

void FormulaTestRun::drop()
{
    if (!_thread)
        return;
    _thread->requestInterruption();
    _thread = nullptr;
    // The finished signal of the dropped thread still arrives; the new number makes its handler
    // return before it touches the state of a later test.
    ++_generation;
    _set_busy(false);
}

void FormulaTestRun::start(std::function<void()> job, Done done)
{
    stop();
    const quint64 generation = ++_generation;
    auto* thread = new FormulaTestThread(_bench_state, std::move(job));
    // The outcome first, then the thread goes.
    connect(
        thread, &QThread::finished, this,
        [this, thread, generation, done = std::move(done)]() {
            if (generation != _generation)
                return;
            // The idle state comes back before done runs, so done may start the next test without
            // its busy state being undone here.
            _thread = nullptr;
            _set_busy(false);
            done(thread->failure, int(_timer.elapsed() / 1000));
        },
        Qt::QueuedConnection);
    // The receiver is the thread itself, so it is freed even when the runner is gone and the
    // handler above no longer runs.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::QueuedConnection);
    _thread = thread;
    _timer.start();
    _set_busy(true);
    thread->start();
}

void FormulaTestRun::_set_busy(bool busy)
{
    if (_label && busy)
        _label->setText(RUNNING_TEXT);
    if (_stop_button) {
        _stop_button->setText(busy ? STOP_TEXT : _idle_text);
        if (_hide_when_idle)
            _stop_button->setVisible(busy);
    }
    if (_dialog) {
        if (busy)
            _dialog->setCursor(Qt::BusyCursor);
        else
            _dialog->unsetCursor();
    }
}

QPushButton* FormulaTestRun::make_stop_button_beside(QWidget* dialog, QWidget* widget)
{
    QWidget* holder = widget->parentWidget() ? widget->parentWidget() : dialog;
    auto* button = new QPushButton(STOP_TEXT, holder);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (QBoxLayout* box = box_holding(holder->layout(), widget))
        box->insertWidget(box->indexOf(widget) + 1, button);
    else if (dialog->layout())
        dialog->layout()->addWidget(button);
    return button;
}

void FormulaTestRun::bound_height(QWidget* dialog, QLabel* label, int max_height)
{
    QWidget* holder = label->parentWidget() ? label->parentWidget() : dialog;
    if (!holder->layout())
        return;
    auto* scroll = new QScrollArea(holder);
    scroll->setObjectName(label->objectName() + QStringLiteral("ScrollArea"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(max_height);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QLayoutItem* replaced = holder->layout()->replaceWidget(label, scroll);
    if (!replaced) {
        delete scroll;
        return;
    }
    // The caller owns the returned layout item; deleting it leaves the label alive, and
    // setWidget() then reparents the label.
    delete replaced;
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(label->textInteractionFlags() | Qt::TextSelectableByMouse);
    scroll->setWidget(label);
}
