#include "lumivorex/bench_state/ShutdownNotice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QThread>

namespace {
constexpr int kWaitSliceMsec = 50;
} // namespace

struct ShutdownNotice::State {
    std::unique_ptr<QLabel> label;
    QString said;
    QStringList left;
};

std::weak_ptr<ShutdownNotice::State>& ShutdownNotice::_shown()
{
    static std::weak_ptr<State> state;
    return state;
}

ShutdownNotice::ShutdownNotice()
{
    // Only the GUI thread shows it; another thread's notice only waits.
    QCoreApplication* app = QCoreApplication::instance();
    const bool gui = qobject_cast<QApplication*>(app) && QThread::currentThread() == app->thread();
    if (gui)
        _state = _shown().lock();
    if (_state)
        return;
    _state = std::make_shared<State>();
    if (!gui)
        return;
    _own = true;
    _shown() = _state;
    _state->label = std::make_unique<QLabel>();
    _state->label->setObjectName(QStringLiteral("thread_wait_notice"));
    _state->label->setWindowTitle(QStringLiteral("Closing"));
    _state->label->setMargin(16);
}

ShutdownNotice::~ShutdownNotice()
{
    if (_own)
        _shown().reset();
}

void ShutdownNotice::say(const QString& text)
{
    _state->said = text;
    _show();
}

void ShutdownNotice::add_left(const QString& text)
{
    _state->left << text;
    _show();
}

const QStringList& ShutdownNotice::left() const { return _state->left; }

QLabel* ShutdownNotice::window() const { return _state->label.get(); }

void ShutdownNotice::_show()
{
    QLabel* label = _state->label.get();
    if (!label)
        return;
    QStringList lines{_state->said};
    if (!_state->left.isEmpty())
        lines << QString() << _state->left;
    label->setText(lines.join(QLatin1Char('\n')).trimmed());
    label->adjustSize();
    label->show();
    label->raise();
    label->repaint();
}

bool ShutdownNotice::wait(const std::function<bool()>& done, int msec)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (done())
            return true;
        const qint64 left = msec - clock.elapsed();
        if (left <= 0)
            return false;
        if (_state->label) {
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, int(std::min<qint64>(left, kWaitSliceMsec)));
            QThread::msleep(static_cast<unsigned long>(std::min<qint64>(left, 10)));
        } else {
            QThread::msleep(static_cast<unsigned long>(std::min<qint64>(left, kWaitSliceMsec)));
        }
    }
}
