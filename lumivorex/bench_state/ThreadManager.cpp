#include "lumivorex/bench_state/ThreadManager.h"

#include "lumivorex/bench_state/ShutdownNotice.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"

#include <QElapsedTimer>
#include <QMutexLocker>
#include <QStringList>

#include <memory>

using namespace lumivorexcore;

namespace {
// Runs one step of work; a failure is logged (only in debug mode) and dropped.
template <class F>
void guarded(Logger& logger, const char* msg, F&& work)
{
    try {
        work();
    } catch (...) {
        if (CoreDef::DEBUG)
            logger.error(QString::fromLatin1(msg), true);
    }
}
// The threads of `snapshot` that still exist.
QList<QThread*> live_threads(const QList<QPointer<QThread>>& snapshot)
{
    QList<QThread*> out;
    for (const auto& t : snapshot)
        if (t)
            out.append(t.data());
    return out;
}

} // namespace

ThreadManager::ThreadManager() : logger(log_manager_glbl().get_logger()), _context(std::make_unique<QObject>()) {}

ThreadManager::~ThreadManager() = default;

void ThreadManager::register_thread(QThread* new_thread)
{
    guarded(logger, "Could not register thread", [&] {
        // Every holder keeps the mutex for one list operation only, so waiting
        // for it is short; a worker is never left out of the list.
        QMutexLocker lock(&_running_q_thread_list_mutex);
        _running_q_thread_list.append(QPointer<QThread>(new_thread));
    });
}

void ThreadManager::unregister_thread(QThread* dying_thread)
{
    guarded(logger, "Could not de-register thread", [&] {
        if (!dying_thread)
            return;
        QMutexLocker lock(&_running_q_thread_list_mutex);
        for (int i = 0; i < _running_q_thread_list.size(); ++i)
            if (_running_q_thread_list.at(i).data() == dying_thread) {
                _running_q_thread_list.removeAt(i);
                return;
            }
    });
}

void ThreadManager::start_dynamic_thread(QThread* thread, OnDynamicFinish on_dynamic_finish)
{
    const quintptr id = reinterpret_cast<quintptr>(thread);
    // Queued, so the handler runs in this thread's event loop and never inside
    // this call, even for a thread that ends at once.
    const QMetaObject::Connection connection = QObject::connect(
        thread, &QThread::finished, _context.get(), [this, id] { _thread_finished(id); }, Qt::QueuedConnection);
    {
        QMutexLocker lock(&_dynamic_thread_list_mutex);
        _dynamic_thread_list.append(
            DynamicEntry{QPointer<QThread>(thread), id, std::move(on_dynamic_finish), connection});
    }
    thread->start();
}

void ThreadManager::_thread_finished(std::optional<quintptr> thread_id)
{
    if (!thread_id || *thread_id == 0) {
        logger.debug(QStringLiteral("thread_id cannot be located in tab._thread_finished()"));
        return;
    }
    std::optional<DynamicEntry> finished;
    {
        QMutexLocker lock(&_dynamic_thread_list_mutex);
        QList<DynamicEntry> kept;
        for (const DynamicEntry& e : _dynamic_thread_list) {
            if (e.id == *thread_id) {
                QObject::disconnect(e.connection);
                finished = e;
            } else
                kept.append(e);
        }
        _dynamic_thread_list = kept;
    }
    // A thread destroyed meanwhile is never handed out.
    if (finished && finished->thread && finished->final_on_finish)
        finished->final_on_finish(finished->thread.data());
}

void ThreadManager::kill_thread(QThread* q_thread)
{
    guarded(logger, "Could not kill_thread()", [&] {
        unregister_thread(q_thread);
        if (!q_thread)
            return;
        q_thread->requestInterruption();
        q_thread->quit();
        q_thread->wait(KILL_WAIT_MSEC);
        if (q_thread->isRunning()) {
            // Not terminated (that could leave locks held and data half
            // written): it goes on until its run returns, then deletes itself.
            q_thread->setParent(nullptr);
            QObject::connect(q_thread, &QThread::finished, q_thread, &QObject::deleteLater);
        }
    });
}

QList<QPointer<QThread>> ThreadManager::_running_snapshot() const
{
    QMutexLocker lock(&_running_q_thread_list_mutex);
    return _running_q_thread_list;
}

QList<QPointer<QThread>> ThreadManager::_dynamic_snapshot() const
{
    QMutexLocker lock(&_dynamic_thread_list_mutex);
    QList<QPointer<QThread>> out;
    for (const auto& e : _dynamic_thread_list)
        out.append(e.thread);
    return out;
}

QList<QThread*> ThreadManager::running_threads() const { return live_threads(_running_snapshot()); }

QList<QThread*> ThreadManager::dynamic_threads() const { return live_threads(_dynamic_snapshot()); }

void ThreadManager::kill_running_threads()
{
    logger.debug(QStringLiteral("Killing active threads"));
    // Snapshots taken under the mutexes: a worker that is just starting may
    // still register while the passes run.
    const auto running = _running_snapshot();
    const auto dynamic = _dynamic_snapshot();
    if (running.isEmpty() && dynamic.isEmpty())
        return;
    _quit_threads(running);
    _quit_threads(dynamic);
    _wait_threads(running);
    _wait_threads(dynamic);
    wait_until_ended(running + dynamic, SHUTDOWN_END_WAIT_MSEC, logger);
}

void ThreadManager::_quit_threads(const QList<QPointer<QThread>>& thread_list)
{
    for (const auto& t : thread_list)
        guarded(logger, "Could not quit() thread", [&] {
            if (!t)
                return;
            t->requestInterruption();
            t->quit();
        });
}

void ThreadManager::_wait_threads(const QList<QPointer<QThread>>& thread_list)
{
    for (const auto& t : thread_list)
        guarded(logger, "Could not wait() thread", [&] {
            if (t)
                t->wait(SHUTDOWN_WAIT_MSEC);
        });
}

QString ThreadManager::thread_label(const QThread* thread)
{
    if (!thread)
        return QString();
    return thread->objectName().isEmpty() ? QString::fromLatin1(thread->metaObject()->className())
                                          : thread->objectName();
}

QList<QThread*> ThreadManager::wait_until_ended(const QList<QPointer<QThread>>& threads, int bound_msec,
                                                Logger& logger)
{
    // Never QThread::terminate(): cancelling a thread unwinds it through the
    // catch-all blocks of its run, which aborts the process, and could leave
    // locks held and files half written.
    const auto still_running = [&threads] {
        QList<QThread*> out;
        for (const auto& t : threads)
            if (t && t->isRunning() && !out.contains(t.data()))
                out.append(t.data());
        return out;
    };
    QList<QThread*> running = still_running();
    if (running.isEmpty())
        return {};
    QStringList labels;
    for (QThread* t : running)
        labels << thread_label(t);
    const QString what = labels.join(QStringLiteral(", "));
    const int seconds = (bound_msec + 999) / 1000;
    logger.warning(QStringLiteral("Waiting up to %1 s for worker threads that did not stop when asked: %2")
                       .arg(seconds)
                       .arg(what));
    ShutdownNotice notice; // the shut-down's own when it shows one
    notice.say(QStringLiteral("Waiting up to %1 s for these tasks to stop:\n%2").arg(seconds).arg(what));
    QElapsedTimer clock;
    clock.start();
    for (QThread* t : running) {
        const qint64 left = bound_msec - clock.elapsed();
        if (left <= 0)
            break;
        t->wait(static_cast<unsigned long>(left));
    }
    running = still_running();
    for (QThread* t : running) {
        logger.warning(QStringLiteral("Worker thread %1 did not end within %2 s; it is left to end on its own")
                           .arg(thread_label(t))
                           .arg(seconds));
        t->setParent(nullptr);
        QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
    }
    return running;
}
