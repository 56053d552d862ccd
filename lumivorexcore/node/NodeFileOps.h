#pragma once
// File operations of a node worker: listings, previews, folders, deletions,
// file status and the byte packages of transfers. Every request path is
// checked against the node's home folder: a path with "..", a path outside
// the home folder or a symbolic link leading out of it is refused.
#include "lumivorexcore/transfer/FileStatus.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumivorexcore {

enum class StorageMetaChildrenLoadStatus { NOT_LOADED, LOADED };

// One entry of a folder listing.
struct ObjectStorageMeta {
    QString name;   // the entry's own name
    QString key;    // its full path; a folder's ends with "/"
    QString prefix; // the listed folder, ending with "/"
    int64_t size = 0;
    bool is_folder = false;
    QDateTime last_modified; // UTC; invalid when unknown
    StorageMetaChildrenLoadStatus children_loaded = StorageMetaChildrenLoadStatus::NOT_LOADED;
    std::vector<ObjectStorageMeta> children;

    QJsonObject to_json() const;
    static ObjectStorageMeta from_json(const QJsonObject& obj);
};

// Listing order: folders before files, then by key in lower case, then by key.
bool object_storage_meta_less(const ObjectStorageMeta& a, const ObjectStorageMeta& b);

// One page of a folder listing.
struct ObjectStorageListing {
    std::vector<ObjectStorageMeta> meta_list;
    // Hand it back as the starting token to get the next page; empty when
    // this page is the last.
    QString next_token;
    bool has_more() const { return !next_token.isEmpty(); }
};

// Figures of a previewed file.
struct SelectionStats {
    int64_t total_size_in_bytes = 0;
    int64_t sample_rows = 0;
    int64_t total_rows = 0;

    QJsonObject to_json() const;
    static SelectionStats from_json(const QJsonObject& obj);
};

struct PreviewData {
    QString csv_str; // header line, then the sample rows
    SelectionStats selection_stats;
};

class NodeFileOps {
public:
    static constexpr int DEFAULT_MAX_SIZE = 1000;
    static constexpr int64_t DEFAULT_PREVIEW_ROWS = 1000;
    static constexpr const char* PLACEHOLDER_KEY = "Loading...";

    // `node_home` is the local folder that serves as the node's home;
    // request paths under CoreDef::NODE_HOME_PATH() are mapped onto it.
    // Throws UserError when the folder does not exist.
    explicit NodeFileOps(const QString& node_home);

    const QString& node_home() const { return _home; }

    // The local path a request path stands for. An empty path is the home
    // folder; a relative path is taken below it. With `follow_last` the
    // path's own symbolic link (if any) must also stay inside; without it
    // only the folders leading to the entry are checked (the entry itself is
    // what is created or removed). Throws UserError when the path is refused.
    QString resolve(const QString& node_path, bool follow_last = true) const;

    // One level of the folder `prefix` (the home folder when empty), in
    // listing order, at most `max_size` entries (DEFAULT_MAX_SIZE when not
    // positive), starting after `starting_token`.
    ObjectStorageListing list_folder(const QString& prefix, int max_size = DEFAULT_MAX_SIZE,
                                     const QString& starting_token = {}) const;

    // The first rows of a data file as CSV text, with its figures. An empty
    // sampling method is "TOP"; a missing or non-positive size is 1000.
    PreviewData preview(const QString& path, const QString& sampling_method = {},
                        std::optional<int64_t> sample_size = std::nullopt) const;

    // Creates the folder and any missing parents.
    void create_folder(const QString& full_path) const;

    // Deletes files and folders. Every key is checked before anything is
    // deleted: an empty key, the placeholder row's key, the home folder
    // itself and a non-empty folder without `delete_sub_keys` are refused.
    // A missing key is refused too.
    void delete_keys(const QStringList& keys, bool delete_sub_keys) const;

    // Status of each path: a file gives itself; a folder gives itself when
    // not `recursive`, and every file below it when `recursive`. Paths keep
    // the form the caller gave ("/home/ubuntu/..." stays so).
    FileStatusList file_status_list(const QStringList& paths, bool recursive) const;

    // Bytes [offset, offset + max_len) of a file; empty at its end.
    QByteArray read_chunk(const QString& path, int64_t offset, int64_t max_len) const;
    // Writes one package of an upload. Packages go to "<path>.part" in order
    // (`offset` must equal the bytes already written; offset 0 starts over);
    // the last one moves the file into place and sets its modification time
    // when `file_epoch` is given. The file gets the permission bits
    // `file_mode` (less the umask, as cp gives a copy), owner only when none
    // is given. Missing folders are created, with the bits of
    // `folder_modes` where given (see make_folders).
    void write_chunk(const QString& path, int64_t offset, const QByteArray& data, bool is_last,
                     std::optional<double> file_epoch = std::nullopt, std::optional<int> file_mode = std::nullopt,
                     const std::optional<std::vector<int>>& folder_modes = std::nullopt) const;

    // Makes the missing folders of `folder`, a path of this machine, each
    // with the permission bits folder_mode_at(`modes`, its depth) less the
    // umask (`folder` itself at depth 0). False when one cannot be made.
    static bool make_folders(const QString& folder, const std::vector<int>& modes);

private:
    bool _inside(const QString& canonical) const;
    void _check_inside(const QString& local, bool follow_last) const;
    QString _key_of(const QString& local, bool is_folder) const;
    QString _home;           // cleaned absolute path
    QString _canonical_home; // with every link resolved
};

} // namespace lumivorexcore
