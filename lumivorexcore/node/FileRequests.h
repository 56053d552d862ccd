#pragma once
// Requests on a node's files: previews, folder listings, new folders,
// deletions, file status and upload packages. Their node-side answers use
// NodeFileOps over the worker's node root.
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/NodeFileOps.h"
#include "lumivorexcore/transfer/FileStatus.h"

namespace lumivorexcore {

QJsonValue api_to_json(const ObjectStorageMeta& v);
void api_from_json(const QJsonValue& j, ObjectStorageMeta& v);
QJsonValue api_to_json(const SelectionStats& v);
void api_from_json(const QJsonValue& j, SelectionStats& v);
QJsonValue api_to_json(const FileStatus& v);
void api_from_json(const QJsonValue& j, FileStatus& v);

// A sample of a data file as CSV text. Node files (NodeFileConnConf) are
// answered here; the configuration's sampling method ("TOP" when empty) and
// sample size (1000 when unset) choose the rows.
class PreviewRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(PreviewRequest)
    ConnConfPtr conn_conf;
    // How long the client waits for the preview (not sent).
    int wait_ms = DEFAULT_TIMEOUT_MS;
    int timeout_ms() const override { return wait_ms; }
    void fields(ApiFields& f) override { f("conn_conf", conn_conf); }
};
class PreviewResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(PreviewResponse)
    QString csv_str;
    std::optional<SelectionStats> selection_stats;
    void fields(ApiFields& f) override { f("csv_str", csv_str)("selection_stats", selection_stats); }
};

// One level of a folder (the node root when `prefix` is none), at most
// `max_size` entries in listing order. A further page starts after
// `starting_token`, which the previous answer gives as `next_token`.
class GetObjectStorageMetaRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(GetObjectStorageMetaRequest)
    ConnConfPtr conn_conf;
    std::optional<QString> prefix;
    int max_size = NodeFileOps::DEFAULT_MAX_SIZE;
    std::optional<QString> starting_token;
    std::optional<QString> element_uuid;
    void fields(ApiFields& f) override
    {
        f("conn_conf", conn_conf)("prefix", prefix)("max_size", max_size)("starting_token", starting_token)(
            "element_uuid", element_uuid);
    }
};
class GetObjectStorageMetaResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(GetObjectStorageMetaResponse)
    std::vector<ObjectStorageMeta> meta_list;
    // Set when more entries follow: the starting token of the next page.
    std::optional<QString> next_token;
    bool has_more = false;
    std::optional<QString> element_uuid; // the request's, handed back
    void fields(ApiFields& f) override
    {
        f("meta_list", meta_list)("next_token", next_token)("has_more", has_more)("element_uuid", element_uuid);
    }
};

// Creates a folder and its missing parents; answered by an OPResultResponse.
class CreateFolderRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(CreateFolderRequest)
    QString full_path;
    ConnConfPtr conn_conf;
    void fields(ApiFields& f) override { f("full_path", full_path)("conn_conf", conn_conf); }
};

// Deletes files and folders (folders with their contents only with
// `delete_sub_keys`); answered by an OPResultResponse. Empty keys, the
// placeholder row's key and the node root are refused.
class DeleteKeysRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(DeleteKeysRequest)
    QStringList keys;
    bool delete_sub_keys = false;
    ConnConfPtr conn_conf;
    void fields(ApiFields& f) override { f("keys", keys)("delete_sub_keys", delete_sub_keys)("conn_conf", conn_conf); }
};

// Status of node files; folders are walked with `recursive`.
class GetFileStatusRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(GetFileStatusRequest)
    QStringList node_path_list;
    bool recursive = false;
    void fields(ApiFields& f) override { f("node_path_list", node_path_list)("recursive", recursive); }
};
class GetFileStatusResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(GetFileStatusResponse)
    std::vector<FileStatus> file_status_list;
    void fields(ApiFields& f) override { f("file_status_list", file_status_list); }
};

// One package of an upload, its bytes in `binary`. Packages of one file come
// in order from offset 0; the last one puts the file in place. Answered by an
// OPResultResponse.
class WriteFileChunkRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(WriteFileChunkRequest)
    QString node_path;
    qint64 offset = 0;
    bool is_last = false;
    std::optional<double> file_epoch; // modification time to give the file
    std::optional<int> file_mode;     // its permission bits (0777); owner only when none
    // The bits of the source's folders above the file, its own folder first
    // (-1 where not told), for the folders the write makes (see
    // folder_mode_at); none: they are made as mkdir -p makes them.
    std::optional<std::vector<int>> folder_modes;
    void fields(ApiFields& f) override
    {
        f("node_path", node_path)("offset", offset)("is_last", is_last)("file_epoch", file_epoch)("file_mode",
                                                                                                  file_mode)(
            "folder_modes", folder_modes);
    }
};

} // namespace lumivorexcore
