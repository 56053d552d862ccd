/*
 * Reads one folder in the worker thread and hands its entries over through a mutex-guarded queue:
 * _run converts and queues each batch, batch_ready announces it, and take_batches empties the
 * queue for the GUI thread.
 */
#include "lumivorex/disk_source/LocalListingThread.h"

#include "lumivorex/source_contract/CloudNodeExplorer.h"

#include <QMutexLocker>

LocalListingThread::LocalListingThread(QObject* parent, AppState* bench_state,
                                       const lumivorexcore::LocalFileMetaTree& meta_tree,
                                       std::optional<QString> prefix, std::optional<QString> element_uuid,
                                       quint64 listing_seq)
    : LVXThread(parent, bench_state, nullptr, QString(), QStringLiteral("Could not read the folder")),
      meta_tree(meta_tree), prefix(std::move(prefix)), element_uuid(std::move(element_uuid)),
      listing_seq(listing_seq)
{
}

void LocalListingThread::push_batch(std::vector<LVXDirectoryTreeElementPtr> batch)
{
    {
        QMutexLocker lock(&_batches_mutex);
        _batches.push_back(std::move(batch));
    }
    // Emitted once the lock is released, so a slot run directly could call take_batches without a
    // deadlock on the mutex.
    emit batch_ready();
}

std::vector<std::vector<LVXDirectoryTreeElementPtr>> LocalListingThread::take_batches()
{
    std::vector<std::vector<LVXDirectoryTreeElementPtr>> out;
    {
        QMutexLocker lock(&_batches_mutex);
        // One call takes the whole queue, so a later batch_ready may find it empty.
        out.swap(_batches);
    }
    _batches_taken += static_cast<int>(out.size());
    return out;
}

void LocalListingThread::_run()
{
    meta_tree.stream_tree(prefix, FIRST_BATCH, [this](std::vector<lumivorexcore::ObjectStorageMeta>&& batch, bool) {
        if (_cancelled || isInterruptionRequested())
            return false;
        // Each batch is already in listing order; the conversion keeps it.
        push_batch(CloudNodeExplorer::_convert_to_tree_element_list(std::move(batch)));
        // Checked again because a cancel may come during the conversion; false ends the reading.
        return !_cancelled && !isInterruptionRequested();
    });
}
