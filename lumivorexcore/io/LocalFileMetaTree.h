#pragma once
// Listings of local folders in the form of node listings, for the local-file
// explorer: one entry per file or folder, keys are full local paths (folders
// without a trailing separator), times are local times.
#include "lumivorexcore/node/NodeFileOps.h"

#include <QString>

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

    // The folder listed for no prefix.
    static QString default_root();

    const int max_level;

private:
    std::vector<ObjectStorageMeta> _list(const QString& folder, int level) const;
};

} // namespace lumivorexcore
