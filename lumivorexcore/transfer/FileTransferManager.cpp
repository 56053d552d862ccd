/*
 * Turns a transfer request into a flat list of source files and copies them one by one to the
 * target side. Listing and checking come first, in start_getting_ready, which start_transfer runs
 * itself when it has not been done; both phases share the list kept in the handler. For each file
 * start_transfer settles whether to skip, replace or keep both, then passes it to the S3 copy when
 * either side is a bucket and to the package-by-package copy otherwise. Node workers are started
 * on first need, reused for later requests, and ended when start_transfer returns or throws, or at
 * the latest in the destructor.
 */
#include "lumivorexcore/transfer/FileTransferManager.h"

#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/cloud/aws/S3Client.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/FileRequests.h"
#include "lumivorexcore/node/S3Requests.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/transfer/FileTransferDef.h"
#include "lumivorexcore/transfer/FolderModes.h"
#include "lumivorexcore/transfer/LocalTargetFile.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace lumivorexcore {

namespace {

// One end of a transfer. Splitting the combined type into two ends lets the code below ask about
// source and target separately instead of naming all nine pairs.
enum class Side { LOCAL, NODE, CLOUD, OTHER };

// The switch names every enumerator and has no default, so compilers that warn about unhandled
// enumerators point here when a type is added. UNKNOWN leaves the switch and gives OTHER, which
// check_side refuses.
Side source_side(FileTransferType t)
{
    switch (t) {
    case FileTransferType::LOCAL_TO_LOCAL:
    case FileTransferType::LOCAL_TO_NODE:
    case FileTransferType::LOCAL_TO_CLOUD:
        return Side::LOCAL;
    case FileTransferType::NODE_TO_LOCAL:
    case FileTransferType::NODE_TO_NODE:
    case FileTransferType::NODE_TO_CLOUD:
        return Side::NODE;
    case FileTransferType::CLOUD_TO_LOCAL:
    case FileTransferType::CLOUD_TO_NODE:
    case FileTransferType::CLOUD_TO_CLOUD:
        return Side::CLOUD;
    case FileTransferType::UNKNOWN:
        break;
    }
    return Side::OTHER;
}

Side target_side(FileTransferType t)
{
    switch (t) {
    case FileTransferType::LOCAL_TO_LOCAL:
    case FileTransferType::NODE_TO_LOCAL:
    case FileTransferType::CLOUD_TO_LOCAL:
        return Side::LOCAL;
    case FileTransferType::LOCAL_TO_NODE:
    case FileTransferType::NODE_TO_NODE:
    case FileTransferType::CLOUD_TO_NODE:
        return Side::NODE;
    case FileTransferType::LOCAL_TO_CLOUD:
    case FileTransferType::NODE_TO_CLOUD:
    case FileTransferType::CLOUD_TO_CLOUD:
        return Side::CLOUD;
    case FileTransferType::UNKNOWN:
        break;
    }
    return Side::OTHER;
}

// Raises for a type of UNKNOWN, so that code running after start_getting_ready may take "neither
// LOCAL nor CLOUD" to mean NODE.
void check_side(Side side)
{
    if (side == Side::OTHER)
        throw UserError(
            QStringLiteral("Files can be transferred only between local folders, cloud nodes and S3 buckets."));
}

// On an S3 side a path is a key of the configuration's bucket; a leading "/"
// is not part of it.
QString key_of(const QString& path)
{
    QString key = path;
    // Every leading slash goes: "//a/b" becomes "a/b", and "/" becomes the empty key, which
    // s3_status_list reads as the whole bucket.
    while (key.startsWith(QLatin1Char('/')))
        key.remove(0, 1);
    return key;
}

// The result refers into the object that conf points to, so it must not outlive that object. A
// null conf fails the cast as well and ends in the same UserError as a missing bucket name.
const S3ConnConf& s3_conf(const ConnConfPtr& conf)
{
    const auto* s3 = dynamic_cast<const S3ConnConf*>(conf.get());
    if (!s3 || s3->s3_bucket.isEmpty())
        throw UserError(QStringLiteral("The S3 side of the transfer names no bucket."));
    return *s3;
}

// The objects below each source key: a key ending with "/" (or empty) is a
// folder and lists every object under it (folder markers left out); another
// key is one object, or a folder when no object has that key.
FileStatusList s3_status_list(const S3ConnConf& conf, const QStringList& paths)
{
    const aws::S3Client client = aws::S3Client::from_conn_conf(conf);
    auto status_of = [](const aws::S3Object& o) {
        FileStatus s;
        s.file_path = o.key;
        s.file_size = o.size;
        // Epochs are seconds with the fraction kept: 1500 ms becomes 1.5.
        s.file_epoch = static_cast<double>(o.last_modified.toMSecsSinceEpoch()) / 1000.0;
        return s;
    };
    FileStatusList out;
    for (const QString& path : paths) {
        const QString key = key_of(path);
        // A key without a trailing slash is tried as one object first; only when that gives 404
        // does the code fall through to the folder listing.
        if (!key.isEmpty() && !key.endsWith(QLatin1Char('/'))) {
            try {
                aws::S3Object o = client.head_object(conf.s3_bucket, key);
                // The entry is listed under the key that was asked for, since the copy later uses
                // file_path as the object's key.
                o.key = key;
                out.push_back(status_of(o));
                continue;
            } catch (const aws::AwsError& e) {
                // Only 404 means that no object has this key. Other failures, such as refused
                // access, go to the caller instead of being taken for a folder.
                if (e.http_status != 404)
                    throw;
            }
        }
        // The added slash keeps the source "data" from also matching "database.csv". An empty key
        // stays empty and so lists the whole bucket.
        const QString prefix = key.isEmpty() || key.endsWith(QLatin1Char('/')) ? key : key + QLatin1Char('/');
        const aws::S3Listing listing = client.list_all_objects(conf.s3_bucket, prefix);
        bool any = false;
        for (const aws::S3Object& o : listing.objects) {
            // Set for folder markers too, so a folder holding nothing but its marker counts as
            // existing and adds no files, while a prefix with no objects at all is an error.
            any = true;
            if (!o.key.endsWith(QLatin1Char('/')))
                out.push_back(status_of(o));
        }
        if (!any)
            throw UserError(QStringLiteral("The source 's3://%1/%2' does not exist.").arg(conf.s3_bucket, key));
    }
    return out;
}

// The node's answer of the expected kind; a failure it reports is raised.
template <class R>
std::shared_ptr<R> node_answer(APIManager& api, const ApiRequest& request, const WebSocketClientPtr& client)
{
    // The checks run in a fixed order: no answer, reported failure, wrong kind. Testing success
    // before the cast keeps the node's own message when a failure comes back as another response
    // type.
    const ApiResponsePtr resp = api.get_response(request, client);
    if (!resp)
        throw LVXException(QStringLiteral("The node did not answer %1.").arg(request.type_name()));
    if (!resp->op_result.success) {
        // Connection errors become LVXException and the node's own refusals become UserError.
        // _source_folder_mode depends on this split, because it catches UserError and carries on
        // without a mode.
        if (APIManager::is_webs_error(resp->op_result))
            throw LVXException(resp->op_result.msg);
        throw UserError(resp->op_result.msg);
    }
    auto typed = std::dynamic_pointer_cast<R>(resp);
    if (!typed)
        throw LVXException(QStringLiteral("The node answered %1 with %2.").arg(request.type_name(), resp->type_name()));
    return typed;
}

QString strip_trailing_slashes(QString path)
{
    // The size test keeps the root folder "/" from becoming an empty path.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// A source that is a file is listed under the path given; a folder is replaced by the files below
// it, at any depth. Sources keep the order of the request, and a file reached through two sources
// is listed twice.
FileStatusList local_status_list(const QStringList& paths)
{
    FileStatusList out;
    auto status_of = [](const QFileInfo& fi, const QString& path) {
        FileStatus s;
        s.file_path = path;
        s.file_size = fi.size();
        s.file_epoch = static_cast<double>(fi.lastModified().toMSecsSinceEpoch()) / 1000.0;
        s.file_mode = file_mode_of(fi.filePath());
        return s;
    };
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (path.isEmpty() || !info.exists())
            throw UserError(QStringLiteral("The source '%1' does not exist.").arg(path));
        if (!info.isDir()) {
            out.push_back(status_of(info, path));
            continue;
        }
        // Listed paths begin with the folder as the request spells it, so that source_path_to_cut
        // can match them: the source "/d/in/" holding "x/a.txt" gives "/d/in/x/a.txt".
        const QString base = strip_trailing_slashes(path);
        const QDir dir(path);
        FileStatusList below;
        // Only files are visited, so an empty folder leaves no trace in the list. Links to folders
        // are not descended into, because FollowSymlinks is not asked for.
        QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            below.push_back(status_of(it.fileInfo(), base + QLatin1Char('/') + dir.relativeFilePath(it.filePath())));
        }
        // QDirIterator promises no order, so the files of each source folder are sorted by path to
        // make the copy order repeatable.
        std::sort(below.begin(), below.end(),
                  [](const FileStatus& a, const FileStatus& b) { return a.file_path < b.file_path; });
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

} // namespace

// A worker started on a node for this transfer. The client carries the requests; the node and the
// id are what kill_worker needs to end it.
struct FileTransferManager::Worker {
    CloudNodePtr node;
    WebSocketClientPtr client;
    int worker_id = 0;
};

FileTransferManager::FileTransferManager(std::shared_ptr<APIManager> api_manager,
                                         FileTransferDefPtr file_transfer_def, ProgressCallback progress_cb)
    : handler(std::make_unique<FileTransferHandler>()),
      file_transfer_def(std::move(file_transfer_def)),
      _api_manager(std::move(api_manager)),
      _progress_cb(std::move(progress_cb))
{
    // The this-> matters: the parameter of the same name was moved from in the initializer list,
    // so the bare name would test an emptied pointer. A null api_manager is let through here,
    // since only a transfer with a node side needs one and _client_for checks for it.
    if (!this->file_transfer_def)
        throw LVXException(QStringLiteral("A file transfer needs a request."));
}

// Workers can still be running here when start_getting_ready listed a node source and
// start_transfer was never called. No exception may leave a destructor, as that would terminate
// the program, so a failure is only logged.
FileTransferManager::~FileTransferManager()
{
    try {
        _end_workers();
    } catch (...) {
        log_manager_glbl().get_logger().debug(QStringLiteral("Could not end the transfer's node workers"), true);
    }
}

// A stop can come from the manager's own flag or from an interruption request on the running
// thread. It is raised as an exception, so it leaves a copy by the same way as a failure and gets
// the same cleanup of part file and workers.
void FileTransferManager::_check_cancelled() const
{
    const QThread* t = QThread::currentThread();
    if (_cancelled || (t && t->isInterruptionRequested()))
        throw UserError(QStringLiteral("The file transfer was cancelled."));
}

WebSocketClientPtr FileTransferManager::_client_for(const CloudNodePtr& node)
{
    if (!node)
        throw UserError(QStringLiteral("The transfer names no cloud node for its node side."));
    if (!_api_manager)
        throw LVXException(QStringLiteral("A transfer with a cloud node needs a node client."));
    // There is one worker per node, found by comparing pointers, so a transfer whose source and
    // target share the same node object uses a single worker for both sides.
    for (const auto& w : _workers)
        if (w->node == node)
            return w->client;
    CreateWorkerResult r = _api_manager->create_worker(node);
    if (!r.op_result.success || !r.webs_client)
        throw LVXException(r.op_result.msg.isEmpty()
                               ? QStringLiteral("Could not start a worker on node %1.").arg(node->name)
                               : r.op_result.msg);
    auto w = std::make_unique<Worker>();
    w->node = node;
    w->client = r.webs_client;
    w->worker_id = r.worker_id;
    _workers.push_back(std::move(w));
    return _workers.back()->client;
}

void FileTransferManager::_end_workers()
{
    std::vector<std::unique_ptr<Worker>> workers;
    // The list is emptied before the first kill_worker, so if that call throws, a later call from
    // the destructor does not try the same workers again. _api_manager needs no test here, since a
    // worker exists only after _client_for has found it set.
    workers.swap(_workers);
    for (const auto& w : workers)
        _api_manager->kill_worker(w->node, w->worker_id);
}

// Checks that need no listing come first, so a faulty request fails before a folder, bucket or
// node is read. Calling it again builds the list afresh.
void FileTransferManager::start_getting_ready()
{
    const FileTransferDef& def = *file_transfer_def;
    check_side(source_side(def.file_transfer_type));
    check_side(target_side(def.file_transfer_type));
    if (def.source_path_list.isEmpty())
        throw UserError(QStringLiteral("The transfer names no source."));
    if (def.target_dir_path.isEmpty())
        throw UserError(QStringLiteral("The transfer names no target folder."));
    // Called only for its exception; the configuration itself is fetched again where it is used.
    if (source_side(def.file_transfer_type) == Side::CLOUD)
        s3_conf(def.source_conn_conf);
    if (target_side(def.file_transfer_type) == Side::CLOUD)
        s3_conf(def.target_conn_conf);

    handler->source_file_status_list.clear();
    if (source_side(def.file_transfer_type) == Side::LOCAL) {
        handler->source_file_status_list = local_status_list(def.source_path_list);
    } else if (source_side(def.file_transfer_type) == Side::CLOUD) {
        handler->source_file_status_list = s3_status_list(s3_conf(def.source_conn_conf), def.source_path_list);
    } else {
        GetFileStatusRequest req;
        req.node_path_list = def.source_path_list;
        req.recursive = true;
        const auto resp = node_answer<GetFileStatusResponse>(*_api_manager, req, _client_for(def.source_node));
        // Folder entries are dropped, as in the local and S3 lists, so each entry left is one file
        // to copy.
        for (const FileStatus& s : resp->file_status_list)
            if (!s.is_dir)
                handler->source_file_status_list.push_back(s);
    }
    // Every target is checked before anything is copied.
    for (const FileStatus& s : handler->source_file_status_list)
        FileTransferDef::checked_path_for_target(def.target_dir_path, s.file_path, def.source_path_to_cut);
    // Set last, so that when a first attempt throws, start_transfer does the listing again. It
    // stays set after a transfer, and a second start_transfer therefore works from the same list.
    _ready = true;
}

// Files already copied stay in place when a later one fails or the transfer is cancelled; the
// exception goes on to the caller once the workers are ended.
void FileTransferManager::start_transfer()
{
    if (!_ready)
        start_getting_ready();
    const FileTransferDef& def = *file_transfer_def;
    handler->kept_beside.clear();
    try {
        for (const FileStatus& fs : handler->source_file_status_list) {
            _check_cancelled();
            const QString target =
                FileTransferDef::checked_path_for_target(def.target_dir_path, fs.file_path, def.source_path_to_cut);
            // Tested before the question below, so the user is not asked about a file that needs
            // no copy. Its full size is still reported, which lets the progress reach the total.
            if (def.skip_unmodified_files && _target_is_current(fs, target)) {
                if (_progress_cb)
                    _progress_cb(fs.file_path, fs.file_size);
                continue;
            }
            QString to = target;
            bool keep_both = false;
            // Without a question callback, existence is not checked and the copy goes straight to
            // the target path.
            if (_replace_question && _target_exists(target)) {
                const ReplaceChoice choice = _replace_question(target);
                // The question may stay open for long, so a stop made meanwhile is honoured before
                // the answer is acted on.
                _check_cancelled();
                if (choice == ReplaceChoice::SKIP) {
                    // Left as it is; the file counts as done.
                    if (_progress_cb)
                        _progress_cb(fs.file_path, fs.file_size);
                    continue;
                }
                if (choice == ReplaceChoice::KEEP_BOTH) {
                    to = free_target_path(target);
                    keep_both = true;
                }
            }
            // With KEEP_BOTH the original target goes along as the name to number from. Numbering
            // from the free name instead would turn "a (1).txt" into "a (1) (1).txt". An empty
            // string means that the target path itself is to be written.
            const QString written =
                source_side(def.file_transfer_type) == Side::CLOUD || target_side(def.file_transfer_type) == Side::CLOUD
                    ? _copy_one_s3(fs, to, keep_both ? target : QString())
                    : _copy_one(fs, to, keep_both ? target : QString());
            // The path returned by the copy is recorded, not `to`, because a local copy may have
            // had to move on to a later number.
            if (keep_both)
                handler->kept_beside.insert(fs.file_path, written);
        }
    } catch (...) {
        _end_workers();
        throw;
    }
    _end_workers();
}

// Tells whether a file holds the target path. A local folder of that name gives false, so no
// question is asked about it, and _open_local_target then refuses the copy.
bool FileTransferManager::_target_exists(const QString& target)
{
    const Side to = target_side(file_transfer_def->file_transfer_type);
    if (to == Side::LOCAL)
        return LocalTargetFile::name_taken(target) && !LocalTargetFile::is_folder(target);
    if (to == Side::CLOUD) {
        const S3ConnConf& conf = s3_conf(file_transfer_def->target_conn_conf);
        try {
            aws::S3Client::from_conn_conf(conf).head_object(conf.s3_bucket, key_of(target));
            return true;
        } catch (const aws::AwsError& e) {
            if (e.http_status == 404)
                return false;
            throw;
        }
    }
    GetFileStatusRequest req;
    req.node_path_list = QStringList{target};
    const ApiResponsePtr resp = _api_manager->get_response(req, _client_for(file_transfer_def->target_node));
    if (!resp)
        throw LVXException(QStringLiteral("The node did not answer whether %1 exists.").arg(target));
    // A connection error says nothing about the file, so it is raised. Reading it as "absent"
    // would let the copy replace a file without the question.
    if (APIManager::is_webs_error(resp->op_result))
        throw LVXException(resp->op_result.msg);
    // A path the node does not hold is refused by the listing.
    const auto st = std::dynamic_pointer_cast<GetFileStatusResponse>(resp);
    if (!st || !st->op_result.success)
        return false;
    return std::any_of(st->file_status_list.begin(), st->file_status_list.end(),
                       [](const FileStatus& s) { return !s.is_dir; });
}

// Numbers the name before its last extension: "/out/a.tar.gz" gives "/out/a.tar (1).gz", then
// "/out/a.tar (2).gz". A path without a slash works too, as lastIndexOf gives -1 and the folder
// part is then empty.
QString free_path_beside(const QString& target, const std::function<bool(const QString&)>& exists)
{
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    const QString folder = target.left(slash + 1);
    const QString name = target.mid(slash + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // The dot must not be the first character: ".profile" has no extension here and becomes
    // ".profile (1)", not " (1).profile".
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    // There is no upper limit; the loop ends when `exists` returns false or throws.
    for (int n = 1;; ++n) {
        const QString candidate = QStringLiteral("%1%2 (%3)%4").arg(folder, stem).arg(n).arg(ext);
        if (!exists(candidate))
            return candidate;
    }
}

QString FileTransferManager::free_target_path(const QString& target)
{
    const bool local = target_side(file_transfer_def->file_transfer_type) == Side::LOCAL;
    return free_path_beside(target, [this, local](const QString& candidate) {
        // On this computer any entry takes a name: a folder, a link (dangling or not).
        const bool taken = local ? LocalTargetFile::name_taken(candidate) : _target_exists(candidate);
        // A taken name is what keeps the search going, so the stop request is checked there; the
        // exception it throws is the way out of the endless loop.
        if (taken)
            _check_cancelled();
        return taken;
    });
}

// A target is current when its size equals the source's and its time is at most one second older.
// The second absorbs times kept in whole seconds: a source at 100.7 stored as 100 passes, since
// 100 is not below 99.7, while a target at 99 does not.
bool FileTransferManager::_target_is_current(const FileStatus& fs, const QString& target)
{
    if (target_side(file_transfer_def->file_transfer_type) == Side::CLOUD) {
        const S3ConnConf& conf = s3_conf(file_transfer_def->target_conn_conf);
        try {
            const aws::S3Object o = aws::S3Client::from_conn_conf(conf).head_object(conf.s3_bucket, key_of(target));
            return o.size == fs.file_size &&
                   o.last_modified.toMSecsSinceEpoch() / 1000.0 >= fs.file_epoch - 1.0;
        } catch (const aws::AwsError&) {
            // Any S3 failure, not just 404, means "not known to be current", so the file is not
            // skipped.
            return false;
        }
    }
    if (target_side(file_transfer_def->file_transfer_type) == Side::LOCAL) {
        const QFileInfo fi(target);
        return fi.isFile() && fi.size() == fs.file_size &&
               fi.lastModified().toMSecsSinceEpoch() / 1000.0 >= fs.file_epoch - 1.0;
    }
    GetFileStatusRequest req;
    req.node_path_list = QStringList{target};
    const ApiResponsePtr resp = _api_manager->get_response(req, _client_for(file_transfer_def->target_node));
    const auto st = std::dynamic_pointer_cast<GetFileStatusResponse>(resp);
    // A missing, refused or differently typed answer all end here as "not current", since the cast
    // then gives null. An answer with several entries does not describe a single file either.
    if (!st || !st->op_result.success || st->file_status_list.size() != 1)
        return false;
    const FileStatus& t = st->file_status_list.front();
    return !t.is_dir && t.file_size == fs.file_size && t.file_epoch >= fs.file_epoch - 1.0;
}

std::vector<int> FileTransferManager::_folder_modes(const FileStatus& fs, const QString& target)
{
    std::function<int(const QString&)> mode_of;
    // Keys in a bucket have no folder permissions to ask for, so for an S3 source mode_of stays
    // empty.
    if (source_side(file_transfer_def->file_transfer_type) != Side::CLOUD)
        mode_of = [this](const QString& folder) { return _source_folder_mode(folder); };
    return source_folder_modes(fs.file_path, target, FileTransferDef::target_folder(file_transfer_def->target_dir_path),
                               mode_of);
}

// Remembers each folder's mode, because files of one tree share their upper folders and a node
// would otherwise be asked again for each file. A mode of -1 means none is known; it is remembered
// too, so a folder the node refuses is asked for once.
int FileTransferManager::_source_folder_mode(const QString& folder)
{
    const auto known = _source_folder_modes.constFind(folder);
    if (known != _source_folder_modes.constEnd())
        return *known;
    int mode = -1;
    if (source_side(file_transfer_def->file_transfer_type) == Side::LOCAL) {
        mode = file_mode_of(folder);
    } else {
        GetFileStatusRequest req;
        req.node_path_list = QStringList{folder};
        try {
            const auto resp =
                node_answer<GetFileStatusResponse>(*_api_manager, req, _client_for(file_transfer_def->source_node));
            if (resp->file_status_list.size() == 1 && resp->file_status_list.front().is_dir)
                mode = resp->file_status_list.front().file_mode;
        } catch (const UserError&) {
            // A folder the node does not show (above its home): none told.
        }
    }
    _source_folder_modes.insert(folder, mode);
    return mode;
}

std::unique_ptr<LocalTargetFile> FileTransferManager::_open_local_target(const QString& target, int source_mode,
                                                                         const std::vector<int>& folder_modes) const
{
    // Refused before the part file is created, so nothing is left to clean up.
    if (LocalTargetFile::is_folder(target))
        throw UserError(QStringLiteral("Cannot write '%1': a folder of that name exists.").arg(target));
    // As cp: the source's permission bits, less the umask; readable by the
    // owner only where the source tells none.
    return std::make_unique<LocalTargetFile>(FileTransferDef::target_folder(file_transfer_def->target_dir_path),
                                             QDir::cleanPath(target), source_mode >= 0 ? source_mode : 0600,
                                             folder_modes);
}

// Returns the path really used, which can differ from target when both files are kept: if "a
// (1).txt" has been taken since the name was chosen, the search starts again from "a.txt" and may
// give "a (2).txt". The check in the loop lets a stop request end the retries.
QString FileTransferManager::_put_in_place(LocalTargetFile& file, const QString& target, const QString& beside,
                                           double epoch)
{
    QString to = QDir::cleanPath(target);
    // Another entry took the free name meanwhile: the next free one.
    while (!file.put_in_place(to, epoch, !beside.isEmpty())) {
        _check_cancelled();
        to = QDir::cleanPath(free_target_path(beside));
    }
    return to;
}

// Builds one reader and one writer for the two sides, then moves packages between them in a single
// loop, so any pairing of local and node works without code of its own. Both closures refer to
// locals and to fs, and must not outlive this call.
QString FileTransferManager::_copy_one(const FileStatus& fs, const QString& target, const QString& beside)
{
    const FileTransferDef& def = *file_transfer_def;

    // Reader of the source, package by package.
    std::function<QByteArray(qint64)> read;
    // Shared, not unique, because the lambda holding it goes into a std::function, which accepts
    // only copyable callables.
    std::shared_ptr<QFile> in;
    if (source_side(def.file_transfer_type) == Side::LOCAL) {
        in = std::make_shared<QFile>(fs.file_path);
        if (!in->open(QIODevice::ReadOnly))
            throw UserError(QStringLiteral("Cannot read '%1': %2").arg(fs.file_path, in->errorString()));
        // The offset is ignored, as QFile keeps its own position; this relies on the loop reading
        // strictly from front to back.
        read = [in, &fs](qint64) {
            QByteArray data = in->read(PACKAGE_SIZE);
            // An empty read can mean the end of the file or a failure, and error() tells them
            // apart. Without this test a failed read would pass as the last package.
            if (data.isEmpty() && in->error() != QFileDevice::NoError)
                throw UserError(QStringLiteral("Cannot read '%1': %2").arg(fs.file_path, in->errorString()));
            return data;
        };
    } else {
        const WebSocketClientPtr client = _client_for(def.source_node);
        read = [this, client, &fs](qint64 offset) {
            ReadFileChunkRequest req;
            req.node_path = fs.file_path;
            req.offset = offset;
            req.max_length = PACKAGE_SIZE;
            return node_answer<ReadFileChunkResponse>(*_api_manager, req, client)->binary;
        };
    }

    // Writer of the target; the last package puts the file in place (a part
    // file left behind is removed with `out`).
    std::function<void(qint64, const QByteArray&, bool)> write;
    // Declared outside the branch because the writer captures it by reference and the handler
    // below must be able to drop it.
    std::unique_ptr<LocalTargetFile> out;
    QString written = target;
    if (target_side(def.file_transfer_type) == Side::LOCAL) {
        out = _open_local_target(target, fs.file_mode, _folder_modes(fs, target));
        write = [this, &out, &written, target, beside, &fs](qint64, const QByteArray& data, bool last) {
            if (out->part().write(data) != data.size())
                throw UserError(QStringLiteral("Cannot write '%1': %2").arg(target, out->part().errorString()));
            if (last)
                written = _put_in_place(*out, target, beside, fs.file_epoch);
        };
    } else {
        const WebSocketClientPtr client = _client_for(def.target_node);
        // Worked out once before the first package, since finding the modes may itself send
        // requests to the source node.
        const std::vector<int> folder_modes = _folder_modes(fs, target);
        write = [this, client, target, &fs, folder_modes](qint64 offset, const QByteArray& data, bool last) {
            WriteFileChunkRequest req;
            req.node_path = target;
            req.offset = offset;
            req.is_last = last;
            // The time goes with the last package only, since writing more data afterwards would
            // change the file's modification time again.
            if (last)
                req.file_epoch = fs.file_epoch;
            if (fs.file_mode >= 0)
                req.file_mode = fs.file_mode;
            // Offset 0 occurs for the first package alone: a second one follows only after a full
            // package, which has moved the offset on.
            if (offset == 0)
                req.folder_modes = folder_modes;
            req.binary = data;
            node_answer<OPResultResponse>(*_api_manager, req, client);
        };
    }

    try {
        qint64 offset = 0;
        for (;;) {
            _check_cancelled();
            const QByteArray data = read(offset);
            // A package shorter than PACKAGE_SIZE marks the end, so a reader must fill each
            // package before that. A file of exactly two packages takes a third, empty one to
            // finish, and an empty file takes a single empty one, which still creates the target.
            const bool last = data.size() < PACKAGE_SIZE;
            write(offset, data, last);
            offset += data.size();
            if (!data.isEmpty() && _progress_cb)
                _progress_cb(fs.file_path, data.size());
            if (last)
                break;
        }
        // An empty file never reaches the report inside the loop, so it is reported here with
        // length 0 and the callback still hears of it.
        if (offset == 0 && _progress_cb)
            _progress_cb(fs.file_path, 0);
    } catch (...) {
        out.reset();
        throw;
    }
    return written;
}

// Has one branch for each direction with a bucket on at least one side. start_getting_ready has
// already checked that the bucket configurations in use are valid, so the node branches pass them
// on without another test.
QString FileTransferManager::_copy_one_s3(const FileStatus& fs, const QString& target, const QString& beside)
{
    const FileTransferDef& def = *file_transfer_def;
    const Side from = source_side(def.file_transfer_type);
    const Side to = target_side(def.file_transfer_type);
    // Bytes moved between this computer and a bucket are reported as they go;
    // a stop request ends the copy at the next report.
    const aws::S3Client::ProgressCallback progress = [this, &fs](qint64 length) {
        _check_cancelled();
        if (_progress_cb)
            _progress_cb(fs.file_path, length);
    };
    // For copies done by a node itself: no bytes pass through here, so the full size is reported
    // in one go after the answer. A stop request is likewise seen only before the request is sent.
    auto report_whole = [this, &fs] {
        if (_progress_cb)
            _progress_cb(fs.file_path, fs.file_size);
    };

    if (from == Side::LOCAL && to == Side::CLOUD) {
        const S3ConnConf& conf = s3_conf(def.target_conn_conf);
        aws::S3Client::from_conn_conf(conf).put_file(conf.s3_bucket, key_of(target), fs.file_path, progress);
    } else if (from == Side::CLOUD && to == Side::LOCAL) {
        const S3ConnConf& conf = s3_conf(def.source_conn_conf);
        const std::unique_ptr<LocalTargetFile> out =
            _open_local_target(target, fs.file_mode, _folder_modes(fs, target));
        // fs.file_path is already a bare key, as s3_status_list made it, so it is used without
        // key_of. If the download throws, the part file goes away with `out`.
        aws::S3Client::from_conn_conf(conf).get_object_to(conf.s3_bucket, fs.file_path, &out->part(), progress);
        // The file keeps the time of its download.
        return _put_in_place(*out, target, beside, std::nan(""));
    } else if (from == Side::CLOUD && to == Side::CLOUD) {
        // Through a local copy in the engine's temporary folder.
        const S3ConnConf& source = s3_conf(def.source_conn_conf);
        const S3ConnConf& dest = s3_conf(def.target_conn_conf);
        // QTemporaryDir creates only the last folder of its path, so the parent has to exist
        // first.
        QDir().mkpath(CoreDef::TEMP_FOLDER());
        // The folder and the copy inside it are deleted when this object leaves scope, after a
        // failure as well as after success.
        QTemporaryDir temp(QDir(CoreDef::TEMP_FOLDER()).filePath(QStringLiteral("s3copy-XXXXXX")));
        if (!temp.isValid())
            throw LVXException(QStringLiteral("Could not make a temporary folder: %1").arg(temp.errorString()));
        const QString local = temp.filePath(QStringLiteral("object"));
        // The download checks for a stop but reports no bytes; the upload below reports them.
        // Reporting both would count a 10 MB object as 20 MB.
        aws::S3Client::from_conn_conf(source).get_object_to_file(source.s3_bucket, fs.file_path, local,
                                                                 [this](qint64) { _check_cancelled(); });
        aws::S3Client::from_conn_conf(dest).put_file(dest.s3_bucket, key_of(target), local, progress);
    } else if (from == Side::NODE && to == Side::CLOUD) {
        // The node sends its own file to the bucket.
        _check_cancelled();
        S3UploadRequest req;
        req.conn_conf = def.target_conn_conf;
        req.node_path = fs.file_path;
        req.s3_key = key_of(target);
        node_answer<OPResultResponse>(*_api_manager, req, _client_for(def.source_node));
        report_whole();
    } else if (from == Side::CLOUD && to == Side::NODE) {
        _check_cancelled();
        S3DownloadRequest req;
        req.conn_conf = def.source_conn_conf;
        req.s3_key = fs.file_path;
        req.node_path = target;
        // The source is a bucket, so no folder permissions are looked up for these.
        req.folder_modes = _folder_modes(fs, target);
        node_answer<OPResultResponse>(*_api_manager, req, _client_for(def.target_node));
        report_whole();
    } else {
        throw LVXException(QStringLiteral("No S3 copy from %1").arg(file_transfer_type_name(def.file_transfer_type)));
    }
    // Reached by the branches that write to a bucket or a node, which use the target path as
    // given; the download to this computer has already returned its own path.
    return target;
}

} // namespace lumivorexcore
