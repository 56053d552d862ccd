/*
 * Lists a local folder as storage entries. Both public calls check the folder, then run _stream,
 * which reads the bare names, orders them and completes the entries batch by batch for a sink.
 * _list is a sink that gathers all batches into one vector; _stream calls it for subfolders, so
 * the two recurse until max_level.
 */
#include "lumivorexcore/io/LocalFileMetaTree.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QDirIterator>
#include <QTimeZone>
#include <QFileInfo>

#include <algorithm>

namespace lumivorexcore {

namespace {

// An entry known by its name only: what the folder itself tells (no stat but
// for links and file systems that do not give the entry's type). The keys of
// one folder share its path, so names order them as their keys do.
struct NamedEntry {
    QString name;
    QString lower_name;
    bool is_folder;
};

// Listing order: folders first, then by key in lower case, then by key.
bool listing_less(const NamedEntry& a, const NamedEntry& b)
{
    // Names within a folder are unique, so no two entries tie: folder "b" precedes file "A", and
    // "README" precedes "Readme" by the last test. Sorting the first batch and the rest separately
    // therefore gives the same sequence as one full sort.
    if (a.is_folder != b.is_folder)
        return a.is_folder;
    if (a.lower_name != b.lower_name)
        return a.lower_name < b.lower_name;
    return a.name < b.name;
}

QString checked_folder(const std::optional<QString>& prefix)
{
    const QString folder = (prefix && !prefix->isEmpty()) ? *prefix : LocalFileMetaTree::default_root();
    const QFileInfo info(folder);
    if (!info.exists())
        throw UserError(QStringLiteral("The folder '%1' does not exist.").arg(QDir::toNativeSeparators(folder)));
    if (!info.isDir())
        throw UserError(QStringLiteral("'%1' is not a folder.").arg(QDir::toNativeSeparators(folder)));
    if (!info.isReadable())
        throw UserError(
            QStringLiteral("You have no permission to read the folder '%1'.").arg(QDir::toNativeSeparators(folder)));
    // Drops a trailing separator, since _stream joins keys with its own; only "/" keeps one.
    return QDir::cleanPath(info.absoluteFilePath());
}

// The folder's entries, unordered.
std::vector<NamedEntry> read_names(const QString& folder)
{
    std::vector<NamedEntry> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    while (it.hasNext()) {
        it.next();
        NamedEntry e;
        e.name = it.fileName();
        e.lower_name = e.name.toLower();
        e.is_folder = it.fileInfo().isDir();
        entries.push_back(std::move(e));
    }
    return entries;
}

} // namespace

// Levels count from 1, so a smaller limit would mean the same as 1.
LocalFileMetaTree::LocalFileMetaTree(int max_level) : max_level(std::max(1, max_level)) {}

QString LocalFileMetaTree::default_root()
{
    // The parent of the home folder: /home/ann gives /home.
    const QFileInfo home(CoreDef::user_home());
    return home.absoluteDir().absolutePath();
}

std::vector<ObjectStorageMeta> LocalFileMetaTree::get_tree(const std::optional<QString>& prefix) const
{
    return _list(checked_folder(prefix), 1);
}

void LocalFileMetaTree::stream_tree(const std::optional<QString>& prefix, int first_batch, const BatchSink& sink) const
{
    _stream(checked_folder(prefix), 1, first_batch, sink);
}

std::vector<ObjectStorageMeta> LocalFileMetaTree::_list(const QString& folder, int level) const
{
    std::vector<ObjectStorageMeta> all;
    // A first batch this large takes a whole folder at once, fully sorted.
    _stream(folder, level, 1 << 30, [&all](std::vector<ObjectStorageMeta>&& batch, bool) {
        if (all.empty())
            all = std::move(batch);
        else
            std::move(batch.begin(), batch.end(), std::back_inserter(all));
        return true;
    });
    return all;
}

void LocalFileMetaTree::_stream(const QString& folder, int level, int first_batch, const BatchSink& sink) const
{
    std::vector<NamedEntry> names = read_names(folder);
    const size_t total = names.size();
    size_t batch_size = static_cast<size_t>(std::max(1, first_batch));
    // Only the first batch is put in order before it goes; the rest after.
    if (batch_size < total) {
        // Moves the smallest batch_size entries to the front in linear time; only those are then
        // sorted.
        std::nth_element(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(batch_size), names.end(),
                         listing_less);
        std::sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(batch_size), listing_less);
    } else {
        std::sort(names.begin(), names.end(), listing_less);
    }
    const bool root = folder == QLatin1String("/");
    size_t next = 0;
    // Runs once even for an empty folder, so the sink still gets its last batch (0 >= 0).
    do {
        const size_t end = std::min(total, next + batch_size);
        std::vector<ObjectStorageMeta> batch;
        batch.reserve(end - next);
        for (; next < end; ++next) {
            NamedEntry& e = names[next];
            ObjectStorageMeta meta;
            // The key must be built before the name is moved away below. The root case avoids
            // "//etc".
            meta.key = root ? QLatin1Char('/') + e.name : folder + QLatin1Char('/') + e.name;
            meta.name = std::move(e.name);
            meta.prefix = folder;
            meta.is_folder = e.is_folder;
            const QFileInfo fi(meta.key);
            meta.size = meta.is_folder ? 0 : fi.size();
            // In this computer's own zone, so the listing can name it.
            meta.last_modified = fi.lastModified().toTimeZone(QTimeZone::systemTimeZone());
            // checked_folder sees only the top folder, so readability is tested here; an
            // unreadable subfolder is listed without children instead of failing the listing.
            if (meta.is_folder && level < max_level && fi.isReadable()) {
                meta.children = _list(meta.key, level + 1);
                meta.children_loaded = StorageMetaChildrenLoadStatus::LOADED;
            }
            batch.push_back(std::move(meta));
        }
        if (!sink(std::move(batch), next >= total))
            return;
        // True only after the first batch, once the sink has it. Sorting starts at next because
        // earlier entries have had their names moved out.
        if (next == static_cast<size_t>(std::max(1, first_batch)) && next < total)
            std::sort(names.begin() + static_cast<std::ptrdiff_t>(next), names.end(), listing_less);
        // A first batch of 100 is followed by 200, then 400; the cap keeps the doubling from
        // overflowing.
        batch_size = std::min<size_t>(batch_size * 2, size_t(1) << 30);
    } while (next < total);
}

} // namespace lumivorexcore
