#pragma once
// Node requests on S3 buckets. The bucket, the credentials and the region
// come in an S3ConnConf (its keys may be empty: the node's own credentials
// are used then). Previews, listings, new folders and worksheet loads of an
// S3ConnConf go through the file requests (FileRequests.h) and LoadWSRequest;
// the requests here list buckets and copy objects to and from node files.
#include "lumivorexcore/node/ApiDef.h"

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
    void fields(ApiFields& f) override { f("conn_conf", conn_conf)("s3_key", s3_key)("node_path", node_path); }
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

} // namespace lumivorexcore
