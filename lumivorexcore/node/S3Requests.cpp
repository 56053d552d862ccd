/*
 * Serves bucket listings, copies between S3 and node files, folder listings and local copies for
 * loading. The request handlers validate the configuration, build an S3Client for the one call and
 * wrap the result in a response; the functions in s3_node take a configuration that is already
 * typed and return plain values. Nothing is kept in memory between calls, but local_copy() leaves
 * its files in a cache folder below the node root and may reuse them later. Bad input is reported
 * by throwing UserError.
 */
#include "lumivorexcore/node/S3Requests.h"

#include "lumivorexcore/cloud/aws/S3Client.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/node/NodeFileOps.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QFileInfo>

namespace lumivorexcore {

namespace {

// The dynamic_cast gives null for a null pointer as well as for another kind of configuration, so
// one check covers both. The reference returned points into `conf` and is valid only while that
// object lives.
const S3ConnConf& s3_conf(const ConnConfPtr& conf)
{
    const auto* s3 = dynamic_cast<const S3ConnConf*>(conf.get());
    if (!s3)
        throw UserError(QStringLiteral("The request names no S3 bucket"));
    if (s3->s3_bucket.trimmed().isEmpty())
        throw UserError(QStringLiteral("Please select a bucket"));
    return *s3;
}

// The name to show for a key: "a/b/c.csv" gives "c.csv" and the folder key "a/b/" gives "b".
// Without a slash lastIndexOf() is -1, so mid(0) returns the whole key.
QString last_part(const QString& key)
{
    QString k = key;
    if (k.endsWith(QLatin1Char('/')))
        k.chop(1);
    return k.mid(k.lastIndexOf(QLatin1Char('/')) + 1);
}

// The comparison is case-sensitive: "x.csv" is a data key, "x.CSV" is not.
bool is_data_key(const QString& key)
{
    return key.endsWith(QLatin1String(".csv")) || key.endsWith(QLatin1String(".parquet"));
}

std::shared_ptr<OPResultResponse> done(const QString& msg)
{
    auto r = std::make_shared<OPResultResponse>();
    r->op_result = OPResult::make_success(msg);
    return r;
}

ApiResponsePtr answer_list_buckets(const ApiRequest& request, NodeContext&)
{
    const auto& req = api_cast<ListBucketsRequest>(request);
    // s3_conf() is not used here because it insists on a bucket, and a caller listing buckets may
    // not have chosen one yet.
    const auto* s3 = dynamic_cast<const S3ConnConf*>(req.conn_conf.get());
    if (!s3)
        throw UserError(QStringLiteral("The request names no S3 credentials"));
    auto r = std::make_shared<ListBucketsResponse>();
    r->buckets = aws::S3Client::from_conn_conf(*s3).list_buckets();
    r->op_result = OPResult::make_success();
    return r;
}

ApiResponsePtr answer_download(const ApiRequest& request, NodeContext& ctx)
{
    const auto& req = api_cast<S3DownloadRequest>(request);
    const S3ConnConf& conf = s3_conf(req.conn_conf);
    const QString target = ctx.resolve_path(req.node_path);
    // This step runs only when the request carries folder modes. It makes the parent folder of the
    // target, and a failure ends the request before the object is fetched.
    if (req.folder_modes && !NodeFileOps::make_folders(QFileInfo(target).path(), *req.folder_modes))
        throw UserError(QStringLiteral("Cannot create the folder of '%1'.").arg(req.node_path));
    aws::S3Client::from_conn_conf(conf).get_object_to_file(conf.s3_bucket, req.s3_key, target);
    return done(QStringLiteral("Copied %1 to %2").arg(S3ConnConf::s3_uri(conf.s3_bucket, req.s3_key), req.node_path));
}

ApiResponsePtr answer_upload(const ApiRequest& request, NodeContext& ctx)
{
    const auto& req = api_cast<S3UploadRequest>(request);
    const S3ConnConf& conf = s3_conf(req.conn_conf);
    const QString source = ctx.resolve_path(req.node_path);
    // isFile() is false for a missing path and for a folder, so both are refused before S3 is
    // contacted.
    if (!QFileInfo(source).isFile())
        throw UserError(QStringLiteral("%1 is not a file").arg(req.node_path));
    aws::S3Client::from_conn_conf(conf).put_file(conf.s3_bucket, req.s3_key, source);
    return done(QStringLiteral("Copied %1 to %2").arg(req.node_path, S3ConnConf::s3_uri(conf.s3_bucket, req.s3_key)));
}

} // namespace

namespace s3_node {

ObjectStorageListing list_folder(const S3ConnConf& conf, const QString& prefix, int max_size,
                                 const QString& starting_token)
{
    // S3 matches prefixes as plain text, so the prefix is brought to the form "folder/": "/sales"
    // becomes "sales/", which does not match "sales_old/x.csv". An empty prefix or "/" stays empty
    // and lists the top of the bucket.
    QString p = prefix;
    while (p.startsWith(QLatin1Char('/')))
        p.remove(0, 1);
    if (!p.isEmpty() && !p.endsWith(QLatin1Char('/')))
        p += QLatin1Char('/');
    // A size of 0 or less means the default page size, and a larger one is capped at it.
    const int page_size = max_size > 0 ? std::min(max_size, aws::S3Client::DEFAULT_MAX_KEYS)
                                       : aws::S3Client::DEFAULT_MAX_KEYS;
    const aws::S3Listing page = aws::S3Client::from_conn_conf(conf).list_objects(
        conf.s3_bucket, p, QStringLiteral("/"), starting_token, page_size);
    ObjectStorageListing out;
    // With the delimiter "/", S3 folds the keys below each sub-folder into one common prefix;
    // these become the folder entries and carry no size or date.
    for (const QString& cp : page.common_prefixes) {
        ObjectStorageMeta m;
        m.name = last_part(cp);
        m.key = cp;
        m.prefix = p;
        m.is_folder = true;
        out.meta_list.push_back(std::move(m));
    }
    for (const aws::S3Object& o : page.objects) {
        if (o.key == p) // the listed folder's own marker
            continue;
        ObjectStorageMeta m;
        m.name = last_part(o.key);
        m.key = o.key;
        m.prefix = p;
        m.size = o.size;
        m.is_folder = o.key.endsWith(QLatin1Char('/'));
        m.last_modified = o.last_modified;
        out.meta_list.push_back(std::move(m));
    }
    // Folders and objects were appended in two runs and are put into one order here. The order
    // holds within this page only, not across pages.
    std::stable_sort(out.meta_list.begin(), out.meta_list.end(), object_storage_meta_less);
    // The token is set only when more entries follow, so a caller can page on until it gets none.
    if (page.is_truncated)
        out.next_token = page.next_continuation_token;
    return out;
}

void create_folder(const S3ConnConf& conf, const QString& full_path)
{
    // The path is passed on as it stands; unlike in list_folder(), no slash is trimmed or added
    // here.
    aws::S3Client::from_conn_conf(conf).create_folder(conf.s3_bucket, full_path);
}

QString local_copy(const S3ConnConf& conf, const NodeContext& ctx)
{
    if (conf.s3_keys.isEmpty() || conf.s3_keys.front().isEmpty())
        throw UserError(QStringLiteral("Please select an S3 key"));
    if (conf.s3_bucket.trimmed().isEmpty())
        throw UserError(QStringLiteral("Please select a bucket"));
    const QString key = conf.s3_keys.front();
    const QString cache = QDir(ctx.node_root).filePath(QStringLiteral(".s3_cache"));
    const aws::S3Client client = aws::S3Client::from_conn_conf(conf);
    // The bucket is part of the cached path, so the same key in two buckets gets two local copies:
    // "a/b.csv" in "sales" is placed by "sales/a/b.csv".
    const QString local = aws::S3Client::local_path_for_key(cache, conf.s3_bucket + QLatin1Char('/') + key);
    if (!key.endsWith(QLatin1Char('/'))) {
        // A copy as new as the object is read as it is: fetching it again would
        // replace the file under another load of the same key.
        const aws::S3Object object = client.head_object(conf.s3_bucket, key);
        const QFileInfo copy(local);
        // The copy is reused only if it has the object's size and is not older. An object
        // rewritten later with the same size is therefore fetched again.
        if (!(copy.isFile() && copy.size() == object.size && copy.lastModified() >= object.last_modified))
            client.get_object_to_file(conf.s3_bucket, key, local);
        return local;
    }
    // A folder is always copied afresh. Clearing it first keeps files whose objects have since
    // left the bucket from being loaded with the new ones.
    QDir(local).removeRecursively();
    int copied = 0;
    for (const aws::S3Object& o : client.list_all_objects(conf.s3_bucket, key).objects) {
        if (!is_data_key(o.key))
            continue;
        client.get_object_to_file(conf.s3_bucket, o.key, aws::S3Client::local_path_for_key(local, o.key, key));
        ++copied;
    }
    // Counted after the filter, so a folder with only other kinds of objects ends here as well as
    // an empty one.
    if (copied == 0)
        throw UserError(QStringLiteral("%1 holds no .csv or .parquet files").arg(S3ConnConf::s3_uri(conf.s3_bucket, key)));
    return local;
}

} // namespace s3_node

LVX_API_RECORD(ListBucketsRequest)
LVX_API_RECORD(ListBucketsResponse)
LVX_API_RECORD(S3DownloadRequest)
LVX_API_RECORD(S3UploadRequest)

LVX_API_HANDLER(ListBucketsRequest, answer_list_buckets)
LVX_API_HANDLER(S3DownloadRequest, answer_download)
LVX_API_HANDLER(S3UploadRequest, answer_upload)

} // namespace lumivorexcore
