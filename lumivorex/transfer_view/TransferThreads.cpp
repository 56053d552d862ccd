/*
 * Runs the two engine calls of a transfer on worker threads and lets the transfer thread put a
 * question to the GUI thread. The question travels as a queued call, and the answer returns
 * through a semaphore.
 */
#include "lumivorex/transfer_view/TransferThreads.h"

#include "lumivorexcore/transfer/FileTransferManager.h"

#include <QSemaphore>
#include <QThread>

FileTransferMgrThread::FileTransferMgrThread(QObject* parent, AppState* bench_state,
                                             std::shared_ptr<lumivorexcore::FileTransferManager> mgr,
                                             std::function<void()> on_finished, const QString& success_msg,
                                             const QString& error_msg)
    : LVXThread(parent, bench_state, std::move(on_finished), success_msg, error_msg),
      file_transfer_mgr(std::move(mgr))
{
}

void StartGettingReadyThread::_run() { file_transfer_mgr->start_getting_ready(); }

void StartTransferThread::_run() { file_transfer_mgr->start_transfer(); }

lumivorexcore::ReplaceChoice
TransferProgressRelay::ask_from_transfer_thread(const std::shared_ptr<TransferProgressRelay>& relay,
                                                const QString& target_path)
{
    // Shared by both threads, because the asking thread may give up before the queued call runs.
    struct Pending {
        QSemaphore done;
        // Stands as the answer when ask_replace is not set.
        lumivorexcore::ReplaceChoice choice = lumivorexcore::ReplaceChoice::SKIP;
    };
    auto pending = std::make_shared<Pending>();
    // Queued, not blocking: the GUI thread may itself be waiting for this
    // thread to stop, and the wait below gives up when asked to.
    QMetaObject::invokeMethod(
        relay.get(),
        [relay, pending, target_path] {
            if (relay->ask_replace)
                pending->choice = relay->ask_replace(target_path);
            // Released only after choice is written, so the waiting thread reads the finished
            // answer.
            pending->done.release();
        },
        Qt::QueuedConnection);
    // Wakes every 100 ms to look for an interruption request, so a stop is noticed without an
    // answer.
    while (!pending->done.tryAcquire(1, 100)) {
        const QThread* t = QThread::currentThread();
        if (t && t->isInterruptionRequested())
            return lumivorexcore::ReplaceChoice::SKIP;
    }
    return pending->choice;
}
