#include "lumivorexcore/node/FileRequests.h"

#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/RelationalConnConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/node/RelationalRequests.h"
#include "lumivorexcore/node/S3Requests.h"
#include "lumivorexcore/result/Err.h"

namespace lumivorexcore {

QJsonValue api_to_json(const ObjectStorageMeta& v) { return v.to_json(); }
void api_from_json(const QJsonValue& j, ObjectStorageMeta& v)
{
    if (!j.isObject())
        throw LVXException(QStringLiteral("A listing entry is not an object"));
    v = ObjectStorageMeta::from_json(j.toObject());
}
QJsonValue api_to_json(const SelectionStats& v) { return v.to_json(); }
void api_from_json(const QJsonValue& j, SelectionStats& v)
{
    if (!j.isObject())
        throw LVXException(QStringLiteral("Selection figures are not an object"));
    v = SelectionStats::from_json(j.toObject());
}
QJsonValue api_to_json(const FileStatus& v) { return v.to_json(); }
void api_from_json(const QJsonValue& j, FileStatus& v)
{
    if (!j.isObject())
        throw LVXException(QStringLiteral("A file status is not an object"));
    v = FileStatus::from_json(j.toObject());
}

namespace {

// Only node files are answered here; other kinds of source come with their
// own subsystems.
void require_node_files(const ConnConfPtr& conf, const QString& what)
{
    if (conf && conf->conn_type() != LVXConn::NODE_FILE)
        throw UserError(QStringLiteral("%1 of %2 data is not available on this node.")
                            .arg(what, enum_name(conf->conn_type())));
}

std::shared_ptr<OPResultResponse> success(const QString& msg)
{
    auto r = std::make_shared<OPResultResponse>();
    r->op_result = OPResult::make_success(msg);
    return r;
}

ApiResponsePtr answer_preview(const ApiRequest& request, NodeContext& ctx)
{
    const auto& req = api_cast<PreviewRequest>(request);
    if (!req.conn_conf)
        throw UserError(QStringLiteral("The preview request names no data."));
    if (RelationalConnConf::is_relational(req.conn_conf->conn_type()))
        return answer_relational_preview(req, ctx);
    const bool s3 = req.conn_conf->conn_type() == LVXConn::S3;
    if (!s3)
        require_node_files(req.conn_conf, QStringLiteral("A preview"));
    // An S3 key is previewed from its copy on the node.
    const QString path = s3 ? ctx.local_conf(req.conn_conf)->file_path : req.conn_conf->file_path;
    const PreviewData data = NodeFileOps(ctx.node_root)
                                 .preview(path, req.conn_conf->sampling_method, req.conn_conf->sample_size);
    auto r = std::make_shared<PreviewResponse>();
    r->csv_str = data.csv_str;
    r->selection_stats = data.selection_stats;
    r->op_result = OPResult::make_success();
    return r;
}

ApiResponsePtr answer_listing(const ApiRequest& request, NodeContext& ctx)
{
    const auto& req = api_cast<GetObjectStorageMetaRequest>(request);
    ObjectStorageListing page;
    if (const auto* s3 = dynamic_cast<const S3ConnConf*>(req.conn_conf.get())) {
        page = s3_node::list_folder(*s3, req.prefix.value_or(QString()), req.max_size,
                                    req.starting_token.value_or(QString()));
    } else {
        require_node_files(req.conn_conf, QStringLiteral("A listing"));
        page = NodeFileOps(ctx.node_root)
                   .list_folder(req.prefix.value_or(QString()), req.max_size, req.starting_token.value_or(QString()));
    }
    auto r = std::make_shared<GetObjectStorageMetaResponse>();
    r->meta_list = std::move(page.meta_list);
    r->has_more = page.has_more();
    if (r->has_more)
        r->next_token = page.next_token;
    r->element_uuid = req.element_uuid;
    r->op_result = OPResult::make_success();
    return r;
}

ApiResponsePtr answer_create_folder(const ApiRequest& request, NodeContext& ctx)
{
    const auto& req = api_cast<CreateFolderRequest>(request);
    if (const auto* s3 = dynamic_cast<const S3ConnConf*>(req.conn_conf.get())) {
        s3_node::create_folder(*s3, req.full_path);
        return success(QStringLiteral("Folder %1 created").arg(S3ConnConf::s3_uri(s3->s3_bucket, req.full_path)));
    }
    require_node_files(req.conn_conf, QStringLiteral("A new folder"));
    NodeFileOps(ctx.node_root).create_folder(req.full_path);
    return success(QStringLiteral("Folder %1 created").arg(req.full_path));
}

ApiResponsePtr answer_delete_keys(const ApiRequest& request, NodeContext& ctx)
{
    const auto& req = api_cast<DeleteKeysRequest>(request);
    require_node_files(req.conn_conf, QStringLiteral("Deleting"));
    NodeFileOps(ctx.node_root).delete_keys(req.keys, req.delete_sub_keys);
    return success(QStringLiteral("Deleted %1").arg(req.keys.join(QStringLiteral(", "))));
}

ApiResponsePtr answer_file_status(const ApiRequest& request, NodeContext& ctx)
{
    const auto& req = api_cast<GetFileStatusRequest>(request);
    auto r = std::make_shared<GetFileStatusResponse>();
    r->file_status_list = NodeFileOps(ctx.node_root).file_status_list(req.node_path_list, req.recursive);
    r->op_result = OPResult::make_success();
    return r;
}

ApiResponsePtr answer_write_chunk(const ApiRequest& request, NodeContext& ctx)
{
    const auto& req = api_cast<WriteFileChunkRequest>(request);
    NodeFileOps(ctx.node_root)
        .write_chunk(req.node_path, req.offset, req.binary, req.is_last, req.file_epoch, req.file_mode,
                     req.folder_modes);
    return success(QString());
}

} // namespace

LVX_API_RECORD(PreviewRequest)
LVX_API_RECORD(PreviewResponse)
LVX_API_RECORD(GetObjectStorageMetaRequest)
LVX_API_RECORD(GetObjectStorageMetaResponse)
LVX_API_RECORD(CreateFolderRequest)
LVX_API_RECORD(DeleteKeysRequest)
LVX_API_RECORD(GetFileStatusRequest)
LVX_API_RECORD(GetFileStatusResponse)
LVX_API_RECORD(WriteFileChunkRequest)

LVX_API_HANDLER(PreviewRequest, answer_preview)
LVX_API_HANDLER(GetObjectStorageMetaRequest, answer_listing)
LVX_API_HANDLER(CreateFolderRequest, answer_create_folder)
LVX_API_HANDLER(DeleteKeysRequest, answer_delete_keys)
LVX_API_HANDLER(GetFileStatusRequest, answer_file_status)
LVX_API_HANDLER(WriteFileChunkRequest, answer_write_chunk)

} // namespace lumivorexcore
