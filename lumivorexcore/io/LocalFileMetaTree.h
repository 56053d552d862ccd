#pragma once
// Listings of local folders in the form of node listings, for the local-file
// explorer: one entry per file or folder, keys are full local paths (folders
// without a trailing separator), times are local times.
#include "lumivorexcore/node/NodeFileOps.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace lumivorexcore {

class LocalFileMetaTree {
public:
    // Folders are listed `max_level` levels deep; deeper folders are left
    // unloaded.
    explicit LocalFileMetaTree(int max_level = 1);

    // The entries of `prefix`, folders first, then by path in lower case. For
    // none, the folder that holds the per-user folder (the user's home folder),
    // so the first listing shows it. Hidden entries are left out. Throws
    // UserError when the folder cannot be read.
    std::vector<ObjectStorageMeta> get_tree(const std::optional<QString>& prefix = std::nullopt) const;

    // Takes a batch of entries (in listing order) and whether it is the last
    // one; answers false to stop the listing.
    using BatchSink = std::function<bool(std::vector<ObjectStorageMeta>&& batch, bool last)>;
    // The same listing as get_tree, handed over in order in batches: the
    // names are read first (no per-entry stat) and only the first
    // `first_batch` entries put in order; they are completed and handed over,
    // then the rest in batches twice as large as the one before. A folder
    // without entries gives one empty last batch. Throws as get_tree does,
    // before any batch.
    void stream_tree(const std::optional<QString>& prefix, int first_batch, const BatchSink& sink) const;

    // The folder listed for no prefix.
    static QString default_root();

    const int max_level;

private:
    std::vector<ObjectStorageMeta> _list(const QString& folder, int level) const;
    void _stream(const QString& folder, int level, int first_batch, const BatchSink& sink) const;
};

} // namespace lumivorexcore
