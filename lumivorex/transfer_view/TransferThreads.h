#pragma once
// The two workers of a file transfer tab, run one after the other: getting
// ready lists the files, the transfer copies them. Each makes one engine call
// and leaves op_result to the base (success, or the error with the engine's
// failure). Both share the tab's transfer manager, so a worker that outlives
// its tab still has it.
#include "lumivorex/common_widgets/LVXThread.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "lumivorexcore/transfer/FileTransferManager.h"

// What both workers hold.
class FileTransferMgrThread : public LVXThread {
    Q_OBJECT

public:
    FileTransferMgrThread(QObject* parent, AppState* bench_state,
                          std::shared_ptr<lumivorexcore::FileTransferManager> file_transfer_mgr,
                          std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                          const QString& error_msg = QString());

    const std::shared_ptr<lumivorexcore::FileTransferManager> file_transfer_mgr;
};

class StartGettingReadyThread : public FileTransferMgrThread {
public:
    using FileTransferMgrThread::FileTransferMgrThread;

protected:
    void _run() override;
};

class StartTransferThread : public FileTransferMgrThread {
public:
    using FileTransferMgrThread::FileTransferMgrThread;

protected:
    void _run() override;
};

// Carries the engine's progress reports from the transfer thread into the
// GUI thread (connected queued): the engine's callback only emits. It also
// carries the engine's question before a file is replaced: asked in the GUI
// thread while the transfer thread waits (see ask_from_transfer_thread).
class TransferProgressRelay : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The tab's question; GUI thread only. None once the tab is gone: the
    // file is then skipped.
    std::function<lumivorexcore::ReplaceChoice(const QString& target_path)> ask_replace;
    // Asks ask_replace in the relay's (GUI) thread and waits for the answer;
    // SKIP when the calling thread is asked to stop meanwhile.
    static lumivorexcore::ReplaceChoice ask_from_transfer_thread(const std::shared_ptr<TransferProgressRelay>& relay,
                                                                 const QString& target_path);

signals:
    void file_package_transferred(const QString& file_path, qint64 transferred_length);
};
