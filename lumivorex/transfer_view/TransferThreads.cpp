#include "lumivorex/transfer_view/TransferThreads.h"

#include "lumivorexcore/transfer/FileTransferManager.h"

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
