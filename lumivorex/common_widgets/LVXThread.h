#pragma once
#include "lumivorexcore/result/OPResult.h"

#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

class AppState;
class ThreadManager;

namespace lumivorexcore {
class Logger;
}

// Base of every worker thread.
//
// The creator builds the worker in the GUI thread with a Qt parent, the shared
// AppState, a finish handler and a success and an error text, and starts it.
// run() registers the worker with the thread registry, stamps start_time and
// calls the subclass's _run(), which does the blocking work and leaves its
// outcome in op_result. No exception leaves run(): a failure becomes an error
// result carrying error_msg and the exception; a result left unknown becomes a
// success carrying success_msg. op_result starts each run unknown.
//
// When the thread has finished, the GUI thread first unregisters the worker,
// then calls the finish handler. The handler is tied to the Qt parent: it is
// not called once the parent is gone. A subclass that loops or waits checks
// isInterruptionRequested() to stop early when asked.
class LVXThread : public QThread {
    Q_OBJECT

public:
    LVXThread(QObject* parent, AppState* bench_state, std::function<void()> on_finished = nullptr,
              const QString& success_msg = QString(), const QString& error_msg = QString());

    lumivorexcore::Logger& logger;
    AppState* const bench_state;
    const std::function<void()> on_finished_handler;
    // A null text stands for none.
    QString success_msg;
    QString error_msg;
    // Written by the worker thread during a run, read in the finish handlers.
    lumivorexcore::OPResult op_result;

private:
    // The registry of the state the worker was made for; empty once that
    // state is gone, so a late finish never reaches a destroyed registry.
    std::weak_ptr<ThreadManager> _thread_manager;

public:

    // The construction time, stamped again when a run starts.
    QDateTime start_time() const;
    void set_start_time(const QDateTime& time);
    // Seconds, with fractions, from start_time to now.
    double second_passed() const;

protected:
    void run() final;
    // The job; runs in the worker thread. The base's version fails.
    virtual void _run();

private:
    // Unregisters the worker; GUI thread.
    void _on_finished();

    mutable QMutex _start_time_mutex;
    QDateTime _start_time;
};
