#include "lumivorexcore/io/LocalFileMetaTree.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>

namespace lumivorexcore {

LocalFileMetaTree::LocalFileMetaTree(int max_level) : max_level(std::max(1, max_level)) {}

QString LocalFileMetaTree::default_root()
{
    const QFileInfo home(CoreDef::user_home());
    return home.absoluteDir().absolutePath();
}

std::vector<ObjectStorageMeta> LocalFileMetaTree::get_tree(const std::optional<QString>& prefix) const
{
    const QString folder = (prefix && !prefix->isEmpty()) ? *prefix : default_root();
    const QFileInfo info(folder);
    if (!info.exists())
        throw UserError(QStringLiteral("The folder '%1' does not exist.").arg(QDir::toNativeSeparators(folder)));
    if (!info.isDir())
        throw UserError(QStringLiteral("'%1' is not a folder.").arg(QDir::toNativeSeparators(folder)));
    if (!info.isReadable())
        throw UserError(QStringLiteral("The folder '%1' cannot be read.").arg(QDir::toNativeSeparators(folder)));
    return _list(QDir::cleanPath(info.absoluteFilePath()), 1);
}

std::vector<ObjectStorageMeta> LocalFileMetaTree::_list(const QString& folder, int level) const
{
    std::vector<ObjectStorageMeta> entries;
    const bool root = folder == QLatin1String("/");
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        ObjectStorageMeta meta;
        meta.name = fi.fileName();
        meta.key = root ? QLatin1Char('/') + meta.name : folder + QLatin1Char('/') + meta.name;
        meta.prefix = folder;
        meta.is_folder = fi.isDir();
        meta.size = meta.is_folder ? 0 : fi.size();
        meta.last_modified = fi.lastModified();
        if (meta.is_folder && level < max_level && fi.isReadable()) {
            meta.children = _list(meta.key, level + 1);
            meta.children_loaded = StorageMetaChildrenLoadStatus::LOADED;
        }
        entries.push_back(std::move(meta));
    }
    // The listing order, with each key lowered once.
    std::vector<std::pair<QString, size_t>> order;
    order.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        order.emplace_back(entries[i].key.toLower(), i);
    std::sort(order.begin(), order.end(), [&entries](const auto& a, const auto& b) {
        const ObjectStorageMeta& ma = entries[a.second];
        const ObjectStorageMeta& mb = entries[b.second];
        if (ma.is_folder != mb.is_folder)
            return ma.is_folder;
        if (a.first != b.first)
            return a.first < b.first;
        return ma.key < mb.key;
    });
    std::vector<ObjectStorageMeta> sorted;
    sorted.reserve(entries.size());
    for (const auto& entry : order)
        sorted.push_back(std::move(entries[entry.second]));
    return sorted;
}

} // namespace lumivorexcore
