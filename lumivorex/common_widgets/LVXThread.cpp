#include "lumivorex/common_widgets/LVXThread.h"

#include "lumivorex/bench_state/AppState.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QMutexLocker>

#include <stdexcept>

using namespace lumivorexcore;

LVXThread::LVXThread(QObject* parent, AppState* bench_state_, std::function<void()> on_finished,
                     const QString& success_msg_, const QString& error_msg_)
    : QThread(parent), logger(log_manager_glbl().get_logger()), bench_state(bench_state_),
      on_finished_handler(std::move(on_finished)), success_msg(success_msg_), error_msg(error_msg_),
      _thread_manager(bench_state_ ? std::weak_ptr<ThreadManager>(bench_state_->thread_manager)
                                   : std::weak_ptr<ThreadManager>()),
      _start_time(QDateTime::currentDateTime())
{
    // `finished` is emitted in the worker thread; both handlers are queued to
    // the thread this object lives in (the GUI thread), in this order.
    connect(this, &QThread::finished, this, &LVXThread::_on_finished, Qt::QueuedConnection);
    if (on_finished_handler) {
        QObject* context = parent ? parent : this;
        connect(this, &QThread::finished, context, [handler = on_finished_handler] { handler(); },
                Qt::QueuedConnection);
    }
}

QDateTime LVXThread::start_time() const
{
    QMutexLocker lock(&_start_time_mutex);
    return _start_time;
}

void LVXThread::set_start_time(const QDateTime& time)
{
    QMutexLocker lock(&_start_time_mutex);
    _start_time = time;
}

double LVXThread::second_passed() const
{
    return static_cast<double>(start_time().msecsTo(QDateTime::currentDateTime())) / 1000.0;
}

void LVXThread::_run() { throw std::logic_error("Implement thread run() code here"); }

void LVXThread::run()
{
    // Each run starts from an unknown result, so a restarted worker never
    // reports the outcome of its previous run.
    op_result = OPResult();
    const std::shared_ptr<ThreadManager> registry = _thread_manager.lock();
    if (!registry) {
        // The state it was made for is gone (the application is closing, its
        // log perhaps with it): nothing runs and nothing is logged.
        op_result = OPResult::make_error(error_msg, QStringLiteral("The worker has no thread registry to register with"));
        return;
    }
    try {
        registry->register_thread(this);
        set_start_time(QDateTime::currentDateTime());
        _run();
    } catch (...) {
        try {
            op_result = OPResult::from_exception(error_msg);
            if (op_result.is_user_error) {
                // The user's own slip (a folder that does not exist): its
                // cause is logged, without a traceback.
                const QString cause = op_result.details.value_or(QString());
                logger.info(cause.isEmpty() ? op_result.msg : op_result.msg + QStringLiteral(": ") + cause);
            } else if (CoreDef::DEBUG) {
                logger.error(error_msg, true);
            } else {
                logger.debug(error_msg, true);
            }
        } catch (...) {
            // Nothing may leave the thread.
        }
        return;
    }
    if (op_result.status == QLatin1String(OPResult::STATUS_UNKNOWN))
        op_result = OPResult::make_success(success_msg);
}

void LVXThread::_on_finished()
{
    if (const std::shared_ptr<ThreadManager> registry = _thread_manager.lock())
        registry->unregister_thread(this);
}
