#pragma once
// The listing of one local folder, off the GUI thread. The folder's entries
// are handed over in batches as they are read (the first few hundred at once,
// then growing batches), already turned into sorted tree elements; each batch
// continues the one before, so the batches together are the whole listing.
// `batch_ready` tells the GUI thread that batches wait in take_batches(); the
// last ones may still wait when the thread has finished.
//
// The answer carries the prefix, the parent element and the explorer's
// listing count it was started with, so the explorer can drop answers that
// the user has moved past; cancel() stops the reading.
#include "lumivorex/common_widgets/LVXThread.h"
#include "lumivorex/tree_items/LVXDirectoryTreeModel.h"

#include "lumivorexcore/io/LocalFileMetaTree.h"

#include <QMutex>

#include <atomic>
#include <optional>
#include <vector>

class LocalListingThread : public LVXThread {
    Q_OBJECT

public:
    LocalListingThread(QObject* parent, AppState* bench_state, const lumivorexcore::LocalFileMetaTree& meta_tree,
                       std::optional<QString> prefix, std::optional<QString> element_uuid, quint64 listing_seq);

    // Entries in the first batch; later batches are twice as large as the one before.
    static constexpr int FIRST_BATCH = 256;

    const lumivorexcore::LocalFileMetaTree meta_tree;
    const std::optional<QString> prefix;
    const std::optional<QString> element_uuid;
    // The explorer's count of listings when this one was started.
    const quint64 listing_seq;

    // Queues a batch for the GUI thread and signals it.
    void push_batch(std::vector<LVXDirectoryTreeElementPtr> batch);
    // The batches queued since the last call, in order; GUI thread.
    std::vector<std::vector<LVXDirectoryTreeElementPtr>> take_batches();
    // Stops the reading at the next batch; any thread.
    void cancel() { _cancelled = true; }
    bool is_cancelled() const { return _cancelled; }
    // Batches handed over by take_batches() so far.
    int batches_taken() const { return _batches_taken; }

signals:
    void batch_ready();

protected:
    void _run() override;

private:
    QMutex _batches_mutex;
    std::vector<std::vector<LVXDirectoryTreeElementPtr>> _batches;
    int _batches_taken = 0;
    std::atomic<bool> _cancelled{false};
};
