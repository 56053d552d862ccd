/*
 * Carries out listings, previews, deletions and chunked reads and writes below one home folder.
 * Request paths first go through resolve, which rebuilds them under _home and has _check_inside
 * follow the links on the way; the rest of an operation works on the local path that comes back.
 * Refusals and failures reach the caller as UserError. The object does not change after
 * construction: a listing goes on from a token that holds the last entry's sort key, and an upload
 * from the size of its part file on disk.
 */
#include "lumivorexcore/node/NodeFileOps.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/transfer/FolderModes.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivorexcore {

namespace {

// Marks the file an upload is collected in until its last package. list_folder and
// file_status_list skip by this ending alone, so a finished file that happens to be named this way
// does not show up there either.
const QString PART_SUFFIX = QStringLiteral(".lvxpart");
// Upper bound of one read_chunk answer, which limits the memory a single request can take whatever
// length it asks for.
constexpr int64_t MAX_CHUNK = 16 * 1024 * 1024;

// Whether `path` is `base` or lies below it; `rest` gets what follows "base/".
bool split_under(const QString& path, const QString& base, QString* rest)
{
    // The base itself counts as inside and leaves `rest` empty, which resolve reads as the home
    // folder. `rest` is written only when the answer is true.
    if (path == base) {
        rest->clear();
        return true;
    }
    // The separator is part of the comparison so that a sibling sharing the beginning of the name
    // does not match: with base "/srv/n", "/srv/n/a" gives "a", while "/srv/nx/a" is refused. A
    // base of "/" has its separator already.
    const QString with_sep = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    if (path.startsWith(with_sep)) {
        *rest = path.mid(with_sep.size());
        return true;
    }
    return false;
}

// Holds just the two fields object_storage_meta_less looks at, the folder flag and the key. A
// field added to that order must be added here and in decode_token, or pages would resume at the
// wrong place. The URL form of Base64 without padding lets the token travel in addresses
// unchanged.
QString encode_token(const ObjectStorageMeta& m)
{
    const QJsonObject o{{QStringLiteral("f"), m.is_folder}, {QStringLiteral("k"), m.key}};
    return QString::fromLatin1(QJsonDocument(o).toJson(QJsonDocument::Compact).toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The reverse of encode_token. The result is good only for comparing with
// object_storage_meta_less, as its name, size and time stay at their defaults.
ObjectStorageMeta decode_token(const QString& token)
{
    const QByteArray raw = QByteArray::fromBase64(
        token.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(raw, &err);
    // The token comes back from the caller, so its shape is checked before use. The key must be a
    // string; a missing folder flag reads as false.
    if (err.error != QJsonParseError::NoError || !doc.isObject() ||
        !doc.object().value(QStringLiteral("k")).isString())
        throw UserError(QStringLiteral("The listing's starting token is not valid."));
    ObjectStorageMeta m;
    m.is_folder = doc.object().value(QStringLiteral("f")).toBool();
    m.key = doc.object().value(QStringLiteral("k")).toString();
    return m;
}

} // namespace

// --- records ---------------------------------------------------------------

QJsonObject ObjectStorageMeta::to_json() const
{
    // Children are written recursively, so a loaded tree goes out whole.
    QJsonArray arr;
    for (const ObjectStorageMeta& c : children)
        arr.append(c.to_json());
    // JSON numbers are doubles, so sizes are exact up to 2^53 bytes. An unknown modification time
    // is written as null, which from_json turns back into an invalid date.
    return QJsonObject{
        {QStringLiteral("name"), name},
        {QStringLiteral("key"), key},
        {QStringLiteral("prefix"), prefix},
        {QStringLiteral("size"), static_cast<double>(size)},
        {QStringLiteral("is_folder"), is_folder},
        {QStringLiteral("last_modified"),
         last_modified.isValid() ? QJsonValue(last_modified.toUTC().toString(Qt::ISODateWithMs)) : QJsonValue()},
        {QStringLiteral("children_loaded"), children_loaded == StorageMetaChildrenLoadStatus::LOADED},
        {QStringLiteral("children"), arr},
    };
}

ObjectStorageMeta ObjectStorageMeta::from_json(const QJsonObject& obj)
{
    // Missing or mistyped fields fall back to empty, zero or false instead of failing, so a record
    // from a peer that sends fewer fields can still be read.
    ObjectStorageMeta m;
    m.name = obj.value(QStringLiteral("name")).toString();
    m.key = obj.value(QStringLiteral("key")).toString();
    m.prefix = obj.value(QStringLiteral("prefix")).toString();
    m.size = static_cast<int64_t>(obj.value(QStringLiteral("size")).toDouble());
    m.is_folder = obj.value(QStringLiteral("is_folder")).toBool();
    const QString lm = obj.value(QStringLiteral("last_modified")).toString();
    if (!lm.isEmpty())
        m.last_modified = QDateTime::fromString(lm, Qt::ISODateWithMs).toUTC();
    m.children_loaded = obj.value(QStringLiteral("children_loaded")).toBool()
                            ? StorageMetaChildrenLoadStatus::LOADED
                            : StorageMetaChildrenLoadStatus::NOT_LOADED;
    for (const QJsonValue& v : obj.value(QStringLiteral("children")).toArray())
        m.children.push_back(from_json(v.toObject()));
    return m;
}

// A strict order in which only entries with the same kind and key are equal. list_folder needs
// that: it sorts with this function and then searches the sorted list with it to find where a page
// begins.
bool object_storage_meta_less(const ObjectStorageMeta& a, const ObjectStorageMeta& b)
{
    if (a.is_folder != b.is_folder)
        return a.is_folder;
    // Lower case decides first, so "b.txt" comes before "C.txt", although a plain comparison would
    // put capitals first.
    const int c = QString::compare(a.key.toLower(), b.key.toLower(), Qt::CaseSensitive);
    if (c != 0)
        return c < 0;
    // Names that differ only in case still need a fixed order: "A.txt" sorts before "a.txt". Were
    // they equal, a page ending on one of them would make the next page skip the other.
    return QString::compare(a.key, b.key, Qt::CaseSensitive) < 0;
}

QJsonObject SelectionStats::to_json() const
{
    // Counts travel as doubles, exact up to 2^53; from_json reads a missing one as 0.
    return QJsonObject{{QStringLiteral("total_size_in_bytes"), static_cast<double>(total_size_in_bytes)},
                       {QStringLiteral("sample_rows"), static_cast<double>(sample_rows)},
                       {QStringLiteral("total_rows"), static_cast<double>(total_rows)}};
}

SelectionStats SelectionStats::from_json(const QJsonObject& obj)
{
    SelectionStats s;
    s.total_size_in_bytes = static_cast<int64_t>(obj.value(QStringLiteral("total_size_in_bytes")).toDouble());
    s.sample_rows = static_cast<int64_t>(obj.value(QStringLiteral("sample_rows")).toDouble());
    s.total_rows = static_cast<int64_t>(obj.value(QStringLiteral("total_rows")).toDouble());
    return s;
}

// --- paths -----------------------------------------------------------------

NodeFileOps::NodeFileOps(const QString& node_home)
    : _home(QDir::cleanPath(QDir(node_home).absolutePath()))
{
    // The empty name is refused separately because QDir would take it for the current folder,
    // which exists.
    const QFileInfo fi(_home);
    if (node_home.isEmpty() || !fi.isDir())
        throw UserError(QStringLiteral("The node's home folder '%1' does not exist.").arg(node_home));
    // Kept beside _home because the two differ when a link leads to the home folder. Containment
    // is judged on this form, while the paths handed out are spelled with _home.
    _canonical_home = fi.canonicalFilePath();
}

// Expects a path from canonicalFilePath, with its links resolved. That function gives an empty
// string for a missing file or a dangling link, and the empty string counts as outside.
bool NodeFileOps::_inside(const QString& canonical) const
{
    QString rest;
    return !canonical.isEmpty() && split_under(canonical, _canonical_home, &rest);
}

// Checks where the links on `local` really lead, which the text comparison in resolve cannot see.
// `local` must already be spelled below _home, since the climb to its parents ends there.
void NodeFileOps::_check_inside(const QString& local, bool follow_last) const
{
    // Without `follow_last` the check starts at the parent folder, so a link can be deleted or
    // replaced wherever it points. The home folder is exempt, as its parent lies outside and would
    // be refused.
    QString probe = local;
    if (!follow_last && local != _home)
        probe = QFileInfo(local).path();
    // The deepest part of the path that is there; a dangling link counts, so
    // that nothing is ever created through it.
    for (;;) {
        // For /srv/n/a/b/c.txt where only /srv/n/a exists, the loop goes from c.txt to b to a and
        // then checks the real place of a. The missing parts cannot be links yet.
        const QFileInfo fi(probe);
        if (fi.exists() || fi.isSymLink() || probe == _home)
            break;
        probe = fi.path();
    }
    if (!_inside(QFileInfo(probe).canonicalFilePath()))
        throw UserError(QStringLiteral("The path '%1' leads outside the node's home folder.").arg(local));
}

QString NodeFileOps::resolve(const QString& node_path, bool follow_last) const
{
    // System calls end a path at the first null character, so the name that was checked would not
    // be the name that is opened.
    if (node_path.contains(QChar(0)))
        throw UserError(QStringLiteral("The path holds a null character."));
    // Must come before cleanPath, which folds ".." away: "a/../b" would turn into "b" without a
    // trace. Only whole segments count, so a name such as "a..b" is accepted.
    for (const QString& seg : node_path.split(QLatin1Char('/')))
        if (seg == QLatin1String(".."))
            throw UserError(QStringLiteral("The path '%1' is refused: it holds \"..\".").arg(node_path));

    QString local;
    if (node_path.isEmpty()) {
        local = _home;
    } else if (node_path.startsWith(QLatin1Char('/'))) {
        // An absolute path may be given below the home folder as configured, below its real
        // location, or below NODE_HOME_PATH(). The first match supplies `rest`, which is then put
        // under _home: with home "/srv/n", both "/srv/n/a//b" and "/srv/n/a/b" end up as
        // "/srv/n/a/b".
        const QString clean = QDir::cleanPath(node_path);
        QString rest;
        if (!split_under(clean, _home, &rest) && !split_under(clean, _canonical_home, &rest) &&
            !split_under(clean, CoreDef::NODE_HOME_PATH(), &rest))
            throw UserError(
                QStringLiteral("The path '%1' is outside the node's home folder %2.").arg(node_path, _home));
        local = rest.isEmpty() ? _home : QDir::cleanPath(_home + QLatin1Char('/') + rest);
    } else {
        local = QDir::cleanPath(_home + QLatin1Char('/') + node_path);
    }
    // Comes last because it needs the finished local path.
    _check_inside(local, follow_last);
    return local;
}

// A folder's key ends with exactly one "/", which tells it from a file's key and keeps the root
// from becoming "//".
QString NodeFileOps::_key_of(const QString& local, bool is_folder) const
{
    if (!is_folder || local.endsWith(QLatin1Char('/')))
        return local;
    return local + QLatin1Char('/');
}

// --- operations --------------------------------------------------------------

ObjectStorageListing NodeFileOps::list_folder(const QString& prefix, int max_size,
                                              const QString& starting_token) const
{
    if (max_size <= 0)
        max_size = DEFAULT_MAX_SIZE;
    const QString local = resolve(prefix);
    const QFileInfo info(local);
    if (!info.exists())
        throw UserError(QStringLiteral("The folder '%1' does not exist.").arg(prefix));
    if (!info.isDir())
        throw UserError(QStringLiteral("'%1' is not a folder.").arg(prefix));

    const QString folder_key = _key_of(local, true);
    std::vector<ObjectStorageMeta> all;
    // Hidden and System bring in dot files and dangling links. Dangling links are dropped again in
    // the loop, as their canonical path is empty. No sorting is asked for because
    // object_storage_meta_less does it below.
    const QFileInfoList entries = QDir(local).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    all.reserve(static_cast<size_t>(entries.size()));
    for (const QFileInfo& e : entries) {
        // A link is listed only when what it points to is inside the home folder.
        if (e.isSymLink() && !_inside(e.canonicalFilePath()))
            continue;
        if (e.fileName().endsWith(PART_SUFFIX))
            continue; // an upload in progress
        ObjectStorageMeta m;
        m.name = e.fileName();
        m.is_folder = e.isDir();
        m.key = _key_of(local + QLatin1Char('/') + e.fileName(), m.is_folder);
        m.prefix = folder_key;
        m.size = m.is_folder ? 0 : e.size();
        m.last_modified = e.lastModified().toUTC();
        all.push_back(std::move(m));
    }
    // The whole folder is read and sorted for each page, since nothing is kept between calls.
    std::sort(all.begin(), all.end(), object_storage_meta_less);

    auto it = all.begin();
    if (!starting_token.isEmpty()) {
        const ObjectStorageMeta after = decode_token(starting_token);
        // Finds the first entry after the token by order, not by position, so the listing goes on
        // correctly even when the entry that ended the last page has been deleted since.
        it = std::upper_bound(all.begin(), all.end(), after, object_storage_meta_less);
    }
    ObjectStorageListing page;
    const auto left = static_cast<size_t>(std::distance(it, all.end()));
    // With 2500 entries and pages of 1000, the calls take 1000, 1000 and 500; on the third, `take`
    // equals `left` and no token is given.
    const size_t take = std::min(left, static_cast<size_t>(max_size));
    page.meta_list.assign(std::make_move_iterator(it), std::make_move_iterator(it + static_cast<long>(take)));
    if (take < left)
        page.next_token = encode_token(page.meta_list.back());
    return page;
}

PreviewData NodeFileOps::preview(const QString& path, const QString& sampling_method,
                                 std::optional<int64_t> sample_size) const
{
    // Needed before resolve, which would take an empty path for the home folder.
    if (path.isEmpty())
        throw UserError(QStringLiteral("No file was given to preview."));
    const QString local = resolve(path);
    const QFileInfo info(local);
    if (!info.exists())
        throw UserError(QStringLiteral("The file '%1' does not exist.").arg(path));
    if (info.isDir())
        throw UserError(QStringLiteral("'%1' is a folder, not a data file.").arg(path));

    ReadSpec spec;
    if (sampling_method.trimmed().isEmpty()) {
        spec.method = SamplingMethod::TOP;
    } else {
        const std::optional<SamplingMethod> m = parse_sampling_method(sampling_method);
        if (!m)
            throw UserError(QStringLiteral("Unknown sampling method '%1'.").arg(sampling_method));
        spec.method = *m;
    }
    // The row limit applies to sampling only. With the method ALL the caller's number is dropped
    // and -1 is passed, so a request for ALL with 50 rows is not cut to 50.
    spec.sample_size = (sample_size && *sample_size > 0) ? *sample_size : DEFAULT_PREVIEW_ROWS;
    if (spec.method == SamplingMethod::ALL)
        spec.sample_size = -1;
    spec.exact_total_rows = false;
    const ReadResult r = FileReader::read(local, spec);
    // Success without a data frame is treated as a failure too, because the frame is used directly
    // below. The reader's own message is preferred when it has one.
    if (!r.op_result.success || !r.df)
        throw UserError(r.op_result.msg.isEmpty() ? QStringLiteral("The file '%1' could not be read.").arg(path)
                                                  : r.op_result.msg);
    PreviewData data;
    data.csv_str = FileWriter::to_csv_text(r.df);
    data.selection_stats.total_size_in_bytes = r.total_size_in_bytes;
    data.selection_stats.sample_rows = r.df->row_count();
    data.selection_stats.total_rows = r.total_rows;
    return data;
}

void NodeFileOps::create_folder(const QString& full_path) const
{
    if (full_path.trimmed().isEmpty())
        throw UserError(QStringLiteral("No folder name was given."));
    // The last part is not followed, so a link standing there is met by the two checks below and
    // gets its own message.
    const QString local = resolve(full_path, false);
    const QFileInfo info(local);
    // Catches links to files and dangling links. A dangling link reports that it does not exist,
    // so the next check alone would let it through. A link to a folder passes, and mkpath then has
    // nothing to make.
    if (info.isSymLink() && !info.isDir())
        throw UserError(QStringLiteral("Cannot create the folder '%1': a link of that name exists.").arg(full_path));
    if (info.exists() && !info.isDir())
        throw UserError(QStringLiteral("Cannot create the folder '%1': a file of that name exists.").arg(full_path));
    if (!QDir().mkpath(local))
        throw UserError(QStringLiteral("Cannot create the folder '%1'.").arg(full_path));
}

void NodeFileOps::delete_keys(const QStringList& keys, bool delete_sub_keys) const
{
    if (keys.isEmpty())
        throw UserError(QStringLiteral("No key was given to delete."));
    // This first pass only checks and collects; nothing has been removed when it throws.
    QStringList locals;
    for (const QString& key : keys) {
        if (key.trimmed().isEmpty())
            throw UserError(QStringLiteral("An empty key cannot be deleted."));
        if (key == QLatin1String(PLACEHOLDER_KEY))
            throw UserError(QStringLiteral("The placeholder row '%1' cannot be deleted.").arg(key));
        const QString local = resolve(key, false);
        // Compares the resolved path, so every spelling of the home folder is caught, "."
        // included.
        if (local == _home)
            throw UserError(QStringLiteral("The node's home folder '%1' cannot be deleted.").arg(key));
        const QFileInfo info(local);
        // A dangling link does not exist to QFileInfo, but it can still be deleted, hence the
        // second condition.
        if (!info.exists() && !info.isSymLink())
            throw UserError(QStringLiteral("'%1' does not exist.").arg(key));
        // Hidden and System make dot files and stray links count as content, so a folder that only
        // looks empty is not taken for an empty one.
        if (info.isDir() && !info.isSymLink() && !delete_sub_keys &&
            !QDir(local).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            throw UserError(QStringLiteral("The folder '%1' is not empty.").arg(key));
        locals << local;
    }
    // Stops at the first failure; what was deleted before it stays deleted. `locals` and `keys`
    // run in step, which lets the message name the key as the caller wrote it.
    for (int i = 0; i < locals.size(); ++i) {
        const QFileInfo info(locals[i]);
        bool ok = false;
        // A link to a folder takes the other branch and is removed as a link, leaving the folder
        // it points to untouched. Without `delete_sub_keys`, rmdir also fails on a folder that has
        // been filled since the check.
        if (info.isDir() && !info.isSymLink())
            ok = delete_sub_keys ? QDir(locals[i]).removeRecursively() : QDir().rmdir(locals[i]);
        else
            ok = QFile::remove(locals[i]);
        if (!ok)
            throw UserError(QStringLiteral("Could not delete '%1'.").arg(keys[i]));
    }
}

FileStatusList NodeFileOps::file_status_list(const QStringList& paths, bool recursive) const
{
    FileStatusList out;
    // Pairs the figures of the local file with the path to report. The time is in seconds with a
    // fraction: 1500 ms becomes 1.5. A folder's size is given as 0.
    auto status_of = [](const QFileInfo& fi, const QString& path) {
        FileStatus s;
        s.file_path = path;
        s.is_dir = fi.isDir();
        s.file_size = s.is_dir ? 0 : fi.size();
        s.file_epoch = static_cast<double>(fi.lastModified().toMSecsSinceEpoch()) / 1000.0;
        s.file_mode = file_mode_of(fi.filePath());
        return s;
    };
    for (const QString& path : paths) {
        const QString local = resolve(path);
        const QFileInfo info(local);
        if (!info.exists())
            throw UserError(QStringLiteral("'%1' does not exist.").arg(path));
        // Paths keep the form the caller gave, so that its cut still applies.
        if (!info.isDir() || !recursive) {
            out.push_back(status_of(info, path));
            continue;
        }
        // Trailing slashes go so that the joined paths have single ones: "/home/ubuntu/d/" with
        // the file x/y.txt below it gives "/home/ubuntu/d/x/y.txt".
        QString base = path;
        while (base.size() > 1 && base.endsWith(QLatin1Char('/')))
            base.chop(1);
        const QDir local_dir(local);
        FileStatusList below;
        // Yields files only, so an empty folder adds nothing to a recursive answer. Links to
        // folders are not descended into, as FollowSymlinks is not set.
        QDirIterator it(local, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo fi = it.fileInfo();
            if (fi.isSymLink() && !_inside(fi.canonicalFilePath()))
                continue;
            if (fi.fileName().endsWith(PART_SUFFIX))
                continue;
            below.push_back(status_of(fi, base + QLatin1Char('/') + local_dir.relativeFilePath(fi.filePath())));
        }
        // The iterator gives no fixed order. Sorting each folder's files on their own makes the
        // answer repeatable and keeps the caller's order of paths.
        std::sort(below.begin(), below.end(),
                  [](const FileStatus& a, const FileStatus& b) { return a.file_path < b.file_path; });
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

QByteArray NodeFileOps::read_chunk(const QString& path, int64_t offset, int64_t max_len) const
{
    const QString local = resolve(path);
    QFile f(local);
    if (QFileInfo(local).isDir() || !f.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("Cannot read the file '%1'.").arg(path));
    // An offset equal to the size is valid and gives an empty answer, which is how a caller
    // reading in steps learns that the file has ended.
    if (offset < 0 || offset > f.size())
        throw UserError(QStringLiteral("Offset %1 is outside the file '%2'.").arg(offset).arg(path));
    if (!f.seek(offset))
        throw UserError(QStringLiteral("Cannot read the file '%1'.").arg(path));
    // The answer may be shorter than asked, so the caller must advance by what it received. A 20
    // MiB file read with a `max_len` of 64 MiB comes as 16 MiB, then 4 MiB, then nothing.
    return f.read(std::clamp<int64_t>(max_len, 0, MAX_CHUNK));
}

// Makes no check against the home folder; write_chunk passes the parent of a path that resolve has
// accepted.
bool NodeFileOps::make_folders(const QString& folder, const std::vector<int>& modes)
{
    QStringList missing; // the folder itself first
    for (QString at = QDir::cleanPath(folder); !at.isEmpty() && at != QLatin1String("/");
         at = QFileInfo(at).path()) {
        const QFileInfo info(at);
        if (info.exists() || info.isSymLink())
            break;
        missing << at;
    }
    // Goes from the outermost folder inwards, as mkdir makes one level at a time. The index is
    // also the depth: for a/b/c with only a present, `missing` is c, b, so b is made with depth 1
    // and then c with depth 0.
    for (int i = missing.size() - 1; i >= 0; --i)
        if (::mkdir(QFile::encodeName(missing[i]).constData(), mode_t(folder_mode_at(modes, std::size_t(i)))) != 0
            && errno != EEXIST)
            return false;
    // Another process may make the same folder in between, which is why EEXIST is no failure
    // above. This last look makes sure the name is a folder and not a file.
    return QFileInfo(folder).isDir();
}

void NodeFileOps::write_chunk(const QString& path, int64_t offset, const QByteArray& data, bool is_last,
                              std::optional<double> file_epoch, std::optional<int> file_mode,
                              const std::optional<std::vector<int>>& folder_modes) const
{
    // resolve would drop a trailing slash and turn a folder's name into a file's, so it is refused
    // while it can still be seen.
    if (path.isEmpty() || path.endsWith(QLatin1Char('/')))
        throw UserError(QStringLiteral("'%1' is not a file path.").arg(path));
    // The last part is not followed: a link of that name is replaced by the uploaded file, and
    // what it points to is not written.
    const QString local = resolve(path, false);
    if (local == _home || (QFileInfo(local).isDir() && !QFileInfo(local).isSymLink()))
        throw UserError(QStringLiteral("Cannot write '%1': a folder of that name exists.").arg(path));
    const QString part = local + PART_SUFFIX;
    const QFileInfo part_info(part);
    // Opening a link here would write to its target. The first package may clear a link away; a
    // later one must find the plain file it left. A folder is refused either way, as QFile::remove
    // does not remove folders.
    if (part_info.isSymLink() || part_info.isDir()) {
        if (offset != 0 || !QFile::remove(part))
            throw UserError(QStringLiteral("Cannot write '%1'.").arg(path));
    }
    const QString folder = QFileInfo(local).path();
    if (!(folder_modes ? make_folders(folder, *folder_modes) : QDir().mkpath(folder)))
        throw UserError(QStringLiteral("Cannot create the folder of '%1'.").arg(path));

    QFile f(part);
    if (offset == 0) {
        // A new part file, made with its permission bits: an old one (with
        // bits of its own) goes first.
        QFile::remove(part);
        // O_EXCL and O_NOFOLLOW make the open fail if something took the name after the removal.
        // The mask keeps the nine permission bits only: 04755 becomes 0755, and 0666 under a umask
        // of 022 ends as 0644.
        const int fd = ::open(QFile::encodeName(part).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              mode_t(file_mode ? (*file_mode & 0777) : 0600));
        if (fd < 0)
            throw UserError(
                QStringLiteral("Cannot write '%1': %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        // From here `f` owns the descriptor and closes it, also when an exception leaves the
        // function. Only when this open fails must it be closed by hand.
        if (!f.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            throw UserError(QStringLiteral("Cannot write '%1': %2").arg(path, f.errorString()));
        }
    } else {
        // The part file's size is the only record of progress. After 100 bytes, an offset of 50 or
        // 150 is refused, and so is a package sent twice, unless it is the first, which starts
        // over.
        if (!f.exists() || f.size() != offset)
            throw UserError(QStringLiteral("A package of '%1' arrived out of order.").arg(path));
        // Append is required: WriteOnly alone would empty the file and lose the earlier packages.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Append))
            throw UserError(QStringLiteral("Cannot write '%1': %2").arg(path, f.errorString()));
    }
    // The flush has to come before the time is set, since bytes written out later would move the
    // modification time to now.
    if (f.write(data) != data.size() || !f.flush())
        throw UserError(QStringLiteral("Cannot write '%1': %2").arg(path, f.errorString()));
    // The result is not looked at: a time that cannot be set does not fail the upload.
    if (is_last && file_epoch)
        f.setFileTime(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*file_epoch * 1000.0), Qt::UTC),
                      QFileDevice::FileModificationTime);
    f.close();
    if (!is_last)
        return;
    // QFile::rename does not overwrite, so an old file or link is removed first. Both names are in
    // one folder, so the file keeps the permission bits and time set on the part file.
    const QFileInfo target(local);
    if ((target.exists() || target.isSymLink()) && !QFile::remove(local))
        throw UserError(QStringLiteral("Cannot replace '%1'.").arg(path));
    if (!QFile::rename(part, local))
        throw UserError(QStringLiteral("Cannot move '%1' into place.").arg(path));
}

} // namespace lumivorexcore
