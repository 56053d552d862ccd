#include "lumivorex/disk_source/LocalListingThread.h"

#include "lumivorex/source_contract/CloudNodeExplorer.h"

LocalListingThread::LocalListingThread(QObject* parent, AppState* bench_state,
                                       const lumivorexcore::LocalFileMetaTree& meta_tree,
                                       std::optional<QString> prefix, std::optional<QString> element_uuid,
                                       quint64 listing_seq)
    : LVXThread(parent, bench_state, nullptr, QString(), QStringLiteral("Could not read the folder")),
      meta_tree(meta_tree), prefix(std::move(prefix)), element_uuid(std::move(element_uuid)),
      listing_seq(listing_seq)
{
}

void LocalListingThread::_run()
{
    elements = CloudNodeExplorer::_convert_to_tree_element_list(meta_tree.get_tree(prefix));
}
