#pragma once
// The listing of one local folder, off the GUI thread: the folder is read and
// its entries turned into tree elements (sorted) in the worker; the explorer
// installs them when the thread has finished. The answer carries the prefix,
// the parent element and the explorer's listing count it was started with, so
// the explorer can drop answers that the user has moved past.
#include "lumivorex/common_widgets/LVXThread.h"
#include "lumivorex/tree_items/LVXDirectoryTreeModel.h"

#include "lumivorexcore/io/LocalFileMetaTree.h"

#include <optional>
#include <vector>

class LocalListingThread : public LVXThread {
    Q_OBJECT

public:
    LocalListingThread(QObject* parent, AppState* bench_state, const lumivorexcore::LocalFileMetaTree& meta_tree,
                       std::optional<QString> prefix, std::optional<QString> element_uuid, quint64 listing_seq);

    const lumivorexcore::LocalFileMetaTree meta_tree;
    const std::optional<QString> prefix;
    const std::optional<QString> element_uuid;
    // The explorer's count of listings when this one was started.
    const quint64 listing_seq;
    // The folder's entries, ready for the tree; valid when op_result succeeded.
    std::vector<LVXDirectoryTreeElementPtr> elements;

protected:
    void _run() override;
};
