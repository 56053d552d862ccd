#pragma once
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>

namespace lumivorexcore {
class Logger;
}

// The registry of the workbench's threads.
//
// The running list holds every worker thread while its run lasts: a worker
// registers itself from its own thread when its run starts and is unregistered
// in the GUI thread when it has finished. The dynamic list holds the
// fire-and-forget threads handed to start_dynamic_thread; when such a thread
// has finished, it leaves the list and its callback is called, in the thread
// that started it. The lists refer to threads without owning them; an entry
// whose thread has been destroyed is skipped.
//
// Stopping is cooperative: no thread is ever terminated. kill_thread asks a
// thread to stop and waits a little; kill_running_threads, at shut-down, waits
// for every thread a bounded time, telling the user what it waits for.
class ThreadManager {
public:
    using OnDynamicFinish = std::function<void(QThread*)>;

    ThreadManager();
    ~ThreadManager();
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    // Any thread. Adds the thread to the running list (twice if called twice).
    void register_thread(QThread* new_thread);
    // Removes the first entry of that thread, if there is one.
    void unregister_thread(QThread* dying_thread);

    // GUI thread. Starts the thread; once it has finished, it leaves the
    // dynamic list and `on_dynamic_finish` (when set) is called with it, in the
    // calling thread and never before this call has returned.
    void start_dynamic_thread(QThread* thread, OnDynamicFinish on_dynamic_finish);

    // GUI thread. Unregisters the thread, asks it to stop (interruption request
    // and event loop quit) and waits up to 100 ms. A thread still running then
    // is not terminated: it is detached from its Qt parent and deletes itself
    // once it ends, so that its owner can go away safely. The caller must not
    // use the thread object after this call if it was still running.
    void kill_thread(QThread* q_thread);

    // GUI thread, at shut-down. Asks every thread of both lists to stop, waits
    // up to 1000 ms for each, then waits for those still running as
    // wait_until_ended does, at most SHUTDOWN_END_WAIT_MSEC in all. Both lists
    // keep their entries.
    void kill_running_threads();

    // GUI thread. Waits until the running threads of `threads` have ended, at
    // most `bound_msec` in all. While it waits, a window (object name
    // "thread_wait_notice") names the threads it waits for, and the log says
    // so. A thread still running when the bound has passed is not terminated:
    // it is detached from its Qt parent, deletes itself once it ends, and is
    // logged. Returns the threads left running.
    static QList<QThread*> wait_until_ended(const QList<QPointer<QThread>>& threads, int bound_msec,
                                            lumivorexcore::Logger& logger);
    // How a thread is named to the user: its object name, else its class.
    static QString thread_label(const QThread* thread);

    // Snapshots of the lists, in order; destroyed threads are left out.
    QList<QThread*> running_threads() const;
    QList<QThread*> dynamic_threads() const;

    static constexpr unsigned long KILL_WAIT_MSEC = 100;
    static constexpr unsigned long SHUTDOWN_WAIT_MSEC = 1000;
    static constexpr int SHUTDOWN_END_WAIT_MSEC = 10000;

protected:
    // The finish handling of a dynamic thread, identified by its address.
    void _thread_finished(std::optional<quintptr> thread_id = std::nullopt);

private:
    struct DynamicEntry {
        QPointer<QThread> thread;
        quintptr id = 0;
        OnDynamicFinish final_on_finish;
        QMetaObject::Connection connection;
    };

    void _quit_threads(const QList<QPointer<QThread>>& thread_list);
    void _wait_threads(const QList<QPointer<QThread>>& thread_list);
    QList<QPointer<QThread>> _running_snapshot() const;
    QList<QPointer<QThread>> _dynamic_snapshot() const;

    lumivorexcore::Logger& logger;
    QList<QPointer<QThread>> _running_q_thread_list;
    mutable QMutex _running_q_thread_list_mutex;
    QList<DynamicEntry> _dynamic_thread_list;
    mutable QMutex _dynamic_thread_list_mutex;
    // Receiver of the finish notifications, living in the creating thread.
    std::unique_ptr<QObject> _context;
};
