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
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        ObjectStorageMeta meta;
        meta.name = fi.fileName();
        meta.key = QDir::cleanPath(fi.absoluteFilePath());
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
    std::sort(entries.begin(), entries.end(), object_storage_meta_less);
    return entries;
}

} // namespace lumivorexcore
