#pragma once
// A blocking client of S3 buckets: REST requests signed with Signature V4
// (payload hashed), path-style or virtual-host addressing, listings paged
// with continuation tokens, downloads and uploads of local files with
// progress, multipart uploads for large files. Usable from any thread (each
// call runs its own event loop); never logs a secret.
#include "lumivorexcore/cloud/aws/AwsClient.h"
#include "lumivorexcore/cloud/aws/AwsSigV4.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace lumivorexcore {
class S3ConnConf;
}

namespace lumivorexcore::aws {

// One object of a listing.
struct S3Object {
    QString key;
    qint64 size = 0;
    QDateTime last_modified; // UTC
    QString etag;            // without quotes
};

// One page of ListObjectsV2.
struct S3Listing {
    QList<S3Object> objects;     // keys in byte order
    QStringList common_prefixes; // with a delimiter: the sub-folders, each ending with it
    bool is_truncated = false;
    // The token of the next page when is_truncated.
    QString next_continuation_token;
};

class S3Client {
public:
    // Called while bytes move: the length of the bytes moved since the last
    // call (never 0 but for an empty object, which gets one call of 0). It
    // may throw to stop the transfer; a multipart upload is then aborted and
    // a partial download removed, and the exception passes on.
    using ProgressCallback = std::function<void(qint64 transferred_length)>;

    // Files larger than this go up in parts.
    static constexpr qint64 DEFAULT_MULTIPART_THRESHOLD = 16 * 1024 * 1024;
    // The size of each part but the last (the cloud's least is 5 MiB).
    static constexpr qint64 DEFAULT_PART_SIZE = 8 * 1024 * 1024;
    static constexpr int DEFAULT_MAX_KEYS = 1000;

    // An empty region means "us-east-1".
    S3Client(QString region, AwsCredentials credentials);

    // A client for the bucket and credentials of a configuration: its keys
    // and session token; without keys, $AWS_ACCESS_KEY_ID /
    // $AWS_SECRET_ACCESS_KEY ($AWS_SESSION_TOKEN) or the "default" profile of
    // ~/.aws. Throws UserError when none gives a key pair.
    static S3Client from_conn_conf(const S3ConnConf& conf);

    // The bucket names the credentials reach, in the order the cloud gives.
    QStringList list_buckets() const;
    // One page of the objects under `prefix`. With `delimiter` (usually "/")
    // keys below a further delimiter are folded into common_prefixes.
    // `max_keys` 1..1000; `continuation_token` empty for the first page.
    S3Listing list_objects(const QString& bucket, const QString& prefix, const QString& delimiter = QString(),
                           const QString& continuation_token = QString(), int max_keys = DEFAULT_MAX_KEYS) const;
    // Every page of list_objects, joined.
    S3Listing list_all_objects(const QString& bucket, const QString& prefix, const QString& delimiter = QString(),
                               int max_keys = DEFAULT_MAX_KEYS) const;
    // An object's size, time and etag. Throws AwsError (404) when missing.
    S3Object head_object(const QString& bucket, const QString& key) const;
    // The bytes of an object, or of bytes first..last (both included) of it
    // when `first` >= 0 (`last` < 0: to the end).
    QByteArray get_object(const QString& bucket, const QString& key, qint64 first = -1, qint64 last = -1) const;
    // Downloads an object to `local_path` (its folder is made), through a
    // temporary file put in place when complete.
    void get_object_to_file(const QString& bucket, const QString& key, const QString& local_path,
                            const ProgressCallback& progress = {}) const;
    // Downloads an object into `sink`, open for writing.
    void get_object_to(const QString& bucket, const QString& key, QIODevice* sink,
                       const ProgressCallback& progress = {}) const;
    // Uploads bytes as one object.
    void put_object(const QString& bucket, const QString& key, const QByteArray& data) const;
    // Uploads a local file; in parts of part_size() when it is larger than
    // multipart_threshold(). Throws UserError when the file cannot be read.
    void put_file(const QString& bucket, const QString& key, const QString& local_path,
                  const ProgressCallback& progress = {}) const;
    // A folder marker: an empty object whose key ends with "/" (added when
    // missing). An empty or "/"-only folder is refused.
    void create_folder(const QString& bucket, const QString& folder_key) const;
    void delete_object(const QString& bucket, const QString& key) const;

    // Multipart tuning (tests use small values; parts stay >= 1 byte).
    void set_multipart(qint64 threshold, qint64 part_size);
    qint64 multipart_threshold() const { return _multipart_threshold; }
    qint64 part_size() const { return _part_size; }

    // The address of a request on a bucket and key. The endpoint is
    // AwsClient::endpoint("s3", region); an endpoint that holds "{bucket}"
    // is virtual-host style (the bucket is put there), the cloud's own
    // endpoint is virtual-host style for bucket names valid as host names,
    // every other case is path style ("/bucket/key").
    QUrl object_url(const QString& bucket, const QString& key) const;

    // The local path of `key` below `target_folder` with `strip_prefix`
    // removed from the key's start. Throws UserError when the key is empty,
    // absolute, holds a ".." part or would otherwise land outside the folder.
    static QString local_path_for_key(const QString& target_folder, const QString& key,
                                      const QString& strip_prefix = QString());

    const QString region;

private:
    struct Reply;
    Reply _send(const QByteArray& method, const QString& bucket, const QString& key,
                const QList<QPair<QString, QString>>& query, const QByteArray& body,
                const HeaderList& extra_headers = {}, QIODevice* sink = nullptr,
                const ProgressCallback& progress = {}) const;
    void _put_multipart(const QString& bucket, const QString& key, const QString& local_path, qint64 size,
                        const ProgressCallback& progress) const;

    AwsCredentials _credentials;
    qint64 _multipart_threshold = DEFAULT_MULTIPART_THRESHOLD;
    qint64 _part_size = DEFAULT_PART_SIZE;
};

} // namespace lumivorexcore::aws
