#pragma once
// Runs one file transfer request: lists the files to copy, then copies them
// package by package, reporting each package. Local files are read and
// written here; node files go through workers the manager starts on the
// source and target nodes and ends when it is done. On an S3 side paths are
// keys of the configuration's bucket: objects move between this computer and
// the bucket directly (with progress as bytes go), between a node and the
// bucket through the node's worker (each file reported whole when done), and
// between buckets through a temporary local copy.
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/transfer/FileStatus.h"

#include <QMap>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace lumivorexcore {

class APIManager;
class LocalTargetFile;
class WebSocketClient;

// What getting ready found.
class FileTransferHandler {
public:
    // One entry per file that start_transfer copies, folders walked.
    FileStatusList source_file_status_list;
    // Written by start_transfer: the path a source file went to when it was
    // kept beside a file of its planned target, by source path.
    QMap<QString, QString> kept_beside;
};

// What happens to a file the target already holds.
enum class ReplaceChoice {
    REPLACE,   // the copy takes its place
    KEEP_BOTH, // the copy goes beside it, under the first free "name (n).ext"
    SKIP,      // the file is left as it is and not copied
};

// The first path beside `target` for which `exists` is false: "<name>
// (1).<ext>", "<name> (2).<ext>", ... (the extension starts at the last dot
// that is not the name's first character).
QString free_path_beside(const QString& target, const std::function<bool(const QString&)>& exists);

class FileTransferManager {
public:
    // Called on the transfer thread once per package copied: the file's path
    // exactly as listed, and the package's length in bytes. An empty file
    // gets one report of 0.
    using ProgressCallback = std::function<void(const QString& file_path, qint64 transferred_length)>;

    // Called on the transfer thread before a file the target already holds
    // (the target's path) would be replaced; says what to do with it.
    using ReplaceQuestion = std::function<ReplaceChoice(const QString& target_path)>;

    static constexpr qint64 PACKAGE_SIZE = 1024 * 1024;

    // `api_manager` may be null for a transfer between local folders.
    FileTransferManager(std::shared_ptr<APIManager> api_manager, FileTransferDefPtr file_transfer_def,
                        ProgressCallback progress_cb);
    ~FileTransferManager();
    FileTransferManager(const FileTransferManager&) = delete;
    FileTransferManager& operator=(const FileTransferManager&) = delete;

    // Lists the source files into handler->source_file_status_list. Blocks;
    // throws on failure (a missing source, an unreachable node, a kind of
    // place that cannot be transferred).
    void start_getting_ready();
    // Copies the listed files (getting ready first when that has not run).
    // Each file lands where FileTransferDef::generate_path_for_target puts it;
    // a target path with ".." is refused. Blocks; throws on failure.
    void start_transfer();
    // Makes a running transfer stop after its current package (it then
    // throws). The thread's interruption request does the same.
    void cancel() { _cancelled = true; }
    // Asks before a file the target holds is replaced, on every side (this
    // computer, a node, a bucket). Without a question the file is replaced.
    // Set before start_transfer.
    void set_replace_question(ReplaceQuestion question) { _replace_question = std::move(question); }
    // The first path beside `target` the target side does not hold:
    // "<name> (1).<ext>", "<name> (2).<ext>", ...
    QString free_target_path(const QString& target);

    const std::unique_ptr<FileTransferHandler> handler;
    const FileTransferDefPtr file_transfer_def;

private:
    struct Worker;
    std::shared_ptr<WebSocketClient> _client_for(const CloudNodePtr& node);
    void _end_workers();
    void _check_cancelled() const;
    // Copies one file to `target`; with `beside` (Keep Both of that file)
    // only to a free name, the next free one beside `beside` when another
    // entry takes `target` first. Returns the path written.
    QString _copy_one(const FileStatus& fs, const QString& target, const QString& beside);
    // A copy with an S3 bucket on one side (or both): directly between this
    // computer and the bucket, through the node's worker for a node side.
    QString _copy_one_s3(const FileStatus& fs, const QString& target, const QString& beside);
    // source_folder_modes of a copy, below the chosen target folder: the
    // folders a copy makes keep them, as cp -r gives them. The source's
    // folders are asked once each.
    std::vector<int> _folder_modes(const FileStatus& fs, const QString& target);
    int _source_folder_mode(const QString& folder);
    // The part file of a target on this computer, and its move into place.
    std::unique_ptr<LocalTargetFile> _open_local_target(const QString& target, int source_mode,
                                                        const std::vector<int>& folder_modes) const;
    QString _put_in_place(LocalTargetFile& file, const QString& target, const QString& beside, double epoch);
    bool _target_is_current(const FileStatus& fs, const QString& target);
    // Whether the target side holds a file at `target`.
    bool _target_exists(const QString& target);

    const std::shared_ptr<APIManager> _api_manager;
    const ProgressCallback _progress_cb;
    ReplaceQuestion _replace_question;
    std::vector<std::unique_ptr<Worker>> _workers;
    QMap<QString, int> _source_folder_modes; // by source folder, as read
    std::atomic<bool> _cancelled{false};
    bool _ready = false;
};

} // namespace lumivorexcore
