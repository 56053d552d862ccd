#pragma once
// Node requests on S3 buckets. The bucket, the credentials and the region
// come in an S3ConnConf (its keys may be empty: the node's own credentials
// are used then). Previews, listings, new folders and worksheet loads of an
// S3ConnConf go through the file requests (FileRequests.h) and LoadWSRequest;
// the requests here list buckets and copy objects to and from node files.
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/NodeFileOps.h"

#include <QStringList>
#include <optional>

namespace lumivorexcore {

class ListBucketsRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(ListBucketsRequest)
    ConnConfPtr conn_conf;
    void fields(ApiFields& f) override { f("conn_conf", conn_conf); }
};
class ListBucketsResponse : public ApiResponse {
public:
    LVX_API_TYPE_NAME(ListBucketsResponse)
    // The bucket names in the order to show; none when the listing failed.
    std::optional<QStringList> buckets;
    void fields(ApiFields& f) override { f("buckets", buckets); }
};

// Copies the object `s3_key` of the configuration's bucket to the node file
// `node_path` (its folder is made); answered by an OPResultResponse. A node
// path that leaves the node root is refused.
class S3DownloadRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(S3DownloadRequest)
    ConnConfPtr conn_conf;
    QString s3_key;
    QString node_path;
    // For the folders the copy makes (see WriteFileChunkRequest).
    std::optional<std::vector<int>> folder_modes;
    void fields(ApiFields& f) override
    {
        f("conn_conf", conn_conf)("s3_key", s3_key)("node_path", node_path)("folder_modes", folder_modes);
    }
    int timeout_ms() const override { return LONG_TIMEOUT_MS; }
};

// Copies the node file `node_path` to the object `s3_key` of the
// configuration's bucket (in parts when large); answered by an
// OPResultResponse.
class S3UploadRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(S3UploadRequest)
    ConnConfPtr conn_conf;
    QString node_path;
    QString s3_key;
    void fields(ApiFields& f) override { f("conn_conf", conn_conf)("node_path", node_path)("s3_key", s3_key); }
    int timeout_ms() const override { return LONG_TIMEOUT_MS; }
};

class S3ConnConf;

// The node-side answers that the file requests give for an S3ConnConf.
namespace s3_node {
// One level of `prefix` in the bucket (delimiter "/"), a page of at most
// `max_size` entries after `starting_token`.
ObjectStorageListing list_folder(const S3ConnConf& conf, const QString& prefix, int max_size,
                                 const QString& starting_token);
// A folder marker for `full_path` in the bucket.
void create_folder(const S3ConnConf& conf, const QString& full_path);
// The first selected key copied below the node's S3 cache folder: a key
// becomes a local file, a folder key ("/" at its end) a local folder holding
// its ".csv" and ".parquet" objects. A key that would land outside the
// cache is refused. Returns the local path.
QString local_copy(const S3ConnConf& conf, const NodeContext& ctx);
} // namespace s3_node

} // namespace lumivorexcore
