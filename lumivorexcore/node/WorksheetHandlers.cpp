// Node-side answers of the worksheet requests: they run in a node worker on
// its WorksheetManager.
#include "lumivorexcore/codegen/CodeGenerator.h"
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/RelationalConnConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/dask/DaskWorksheet.h"
#include "lumivorexcore/dataprep/DataPrepC.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/model/ModelNode.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/RelationalRequests.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/StepDef.h"
#include "lumivorexcore/worksheet/DataProfile.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"
#include "lumivorexcore/worksheet/WsFile.h"
#include "lumivorexcore/worksheet/steps/CodeStep.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryFile>
#include <QThreadPool>
#include <algorithm>

#include <sys/stat.h>

namespace lumivorexcore {

namespace {

// Sets the outcome on a response that is already built and returns the same pointer with its
// concrete type, so a handler can go on to fill fields such as rows_written or
// withheld_file_step_dict_list. r must not be null.
template <class T> std::shared_ptr<T> with_result(std::shared_ptr<T> r, OPResult op)
{
    r->op_result = std::move(op);
    return r;
}

// The answer when the outcome is all there is to say. Handlers with a richer response type use it
// for refusals too, so op_result.success has to be looked at before the fields of the richer type.
ApiResponsePtr op_response(OPResult op) { return with_result(std::make_shared<OPResultResponse>(), std::move(op)); }

// A file export's answer: the rows written, or the writer's failure.
ApiResponsePtr export_response(const OPResult& written, int64_t rows, const QString& node_path)
{
    // A failed write is passed on unchanged and carries no row count. Callers give node_path as
    // the client wrote it, not the resolved path, because it goes into the message.
    if (!written.success)
        return op_response(written);
    auto r = with_result(std::make_shared<ExportDataResponse>(),
                         OPResult::make_success(QStringLiteral("Exported to %1").arg(node_path)));
    r->rows_written = rows;
    return r;
}

// Merges a list of step results into one.
OPResult merge_results(const std::vector<OPResult>& results)
{
    // The first failure wins. Results of ok, failed, ok give the second one's error; an empty list
    // is a success with 0 steps.
    for (const OPResult& r : results)
        if (!r.success)
            return r;
    return OPResult::make_success(QStringLiteral("%1 steps run on the node").arg(results.size()));
}

// The worksheet's steps as the client sees them: the load step names the
// source as the client gave it.
QJsonArray client_step_dicts(const StepList& steps, const NodeContext& ctx)
{
    ConnConfPtr client_conf;
    {
        // The pointer is copied under the lock and used after it. This works because the load
        // handlers replace client_load_conn_conf with a new clone and do not change the object it
        // points to.
        std::lock_guard<std::mutex> lock(ctx.worker_state->mutex);
        client_conf = ctx.worker_state->client_load_conn_conf;
    }
    QJsonArray out;
    for (const StepPtr& s : steps) {
        // A load step gets the client's source wherever it stands in the list. While no source is
        // stored it goes out as it is. Null steps are left out, so the array may be shorter than
        // the list.
        if (s && client_conf && s->step_type == StepType::LOAD) {
            // The step is shared with the worksheet, so the client's source is set on a copy; set
            // on the step itself it would replace the source the worksheet records.
            Step copy(*s);
            copy.step_params.set(StepParam::CONN_CONF, StepValue(client_conf->clone()));
            out.append(copy.to_dict());
        } else if (s) {
            out.append(s->to_dict());
        }
    }
    return out;
}

// The worksheet on Dask, or null when the worker's WorksheetManager holds it.
std::shared_ptr<DaskWorksheet> dask_ws(const NodeContext& ctx)
{
    // The caller gets shared ownership, so the object stays alive after the lock is released even
    // if another request swaps it out. Handlers that read the worksheet ask here first and turn to
    // ctx.wsm on null, so a Dask worksheet takes precedence over one the manager still holds.
    std::lock_guard<std::mutex> lock(ctx.worker_state->mutex);
    return ctx.worker_state->dask_ws;
}

// Swaps the worker's Dask worksheet and stops the one that was there. Null hands the worksheet
// requests back to ctx.wsm. Passing the worksheet that is already set leaves it running, which a
// repeated load on Dask relies on.
void set_dask_ws(const NodeContext& ctx, std::shared_ptr<DaskWorksheet> ws)
{
    std::shared_ptr<DaskWorksheet> old;
    {
        std::lock_guard<std::mutex> lock(ctx.worker_state->mutex);
        old = std::exchange(ctx.worker_state->dask_ws, std::move(ws));
    }
    // This has to stay outside the locked block: dask_ws takes the same mutex, which one thread
    // may not lock twice, and a slow stop() would hold up other requests. After a reload old
    // equals the current worksheet and must not be stopped.
    if (old && old != dask_ws(ctx))
        old->stop();
}

// Rows of a Dask worksheet's frame that come back as its sample.
int64_t dask_sample_rows(const ConnConfPtr& conf)
{
    constexpr int64_t DEFAULT_ROWS = 10000;
    constexpr int64_t MAX_ROWS = 1000000;
    // Unset, zero and negative sizes fall back to the default and large ones are capped: 0 gives
    // 10000, 250 gives 250, 5000000 gives 1000000.
    if (conf->sample_size_app && *conf->sample_size_app > 0)
        return std::min(*conf->sample_size_app, MAX_ROWS);
    return DEFAULT_ROWS;
}

// A load on Dask: the engine starts (or is kept) and reads the file there.
// A worksheet file reads its data source again and its steps run after the
// load, in the same run; steps that write files or run code only when agreed
// to, as on the DuckDB core.
ApiResponsePtr load_on_dask(const LoadWSRequest& r, const ConnConfPtr& local, NodeContext& ctx)
{
    // For a plain data file this is the source and file_steps stays empty; a worksheet file
    // replaces the source and fills the steps below.
    ConnConfPtr source = local;
    StepList file_steps;
    StepList withheld;
    const bool ws_file = local->conn_type() == LVXConn::LOCAL_FILE && WsFile::is_ws_path(local->file_path);
    if (ws_file) {
        try {
            const WsFileData d = WsFile::read(local->file_path);
            const StepList steps =
                WsFile::agreed_steps(d.step_list, ctx.wsm->get_steps_from_dict(r.agreed_file_step_dict_list), &withheld);
            // The first load step gives the source. Steps before it are dropped, and a later load
            // step is kept like any other step. A list of load, filter, sort gives the load's
            // source and the steps filter, sort. Starting from null tells a file without a usable
            // load step apart.
            source = nullptr;
            for (const StepPtr& s : steps) {
                if (!source && s && s->step_type == StepType::LOAD)
                    source = ctx.local_conf(ConnConfFactory::create_or_get(s->step_params.value(StepParam::CONN_CONF)));
                else if (source && s)
                    file_steps.push_back(s);
            }
        } catch (const UserError& e) {
            return op_response(OPResult::make_error(QString::fromUtf8(e.what())));
        }
        if (!source) {
            // A missing source has two possible causes, and the message has to name the right one:
            // the load step was held back for want of agreement, or the file has none.
            const bool load_withheld = std::any_of(withheld.begin(), withheld.end(), [](const StepPtr& s) {
                return s && is_load_step(s->step_type);
            });
            auto response = with_result(
                std::make_shared<LoadWSResponse>(),
                OPResult::make_error(load_withheld
                                         ? QStringLiteral("The worksheet file %1 was not loaded: its query of a "
                                                          "database was not agreed to")
                                               .arg(QFileInfo(local->file_path).fileName())
                                         : QStringLiteral("The worksheet file %1 records no data source to read on Dask")
                                               .arg(QFileInfo(local->file_path).fileName())));
            // Sent with the failure as well, since these are the steps a new request would have to
            // list as agreed.
            response->withheld_file_step_dict_list = Step::to_dict_list(withheld);
            return response;
        }
    }
    // The cast gives null for a missing configuration and for one of another engine; both cases
    // run with a default DaskEngConf.
    const auto* given = dynamic_cast<const DaskEngConf*>(r.node_eng_conf.get());
    const DaskEngConf conf = given ? *given : DaskEngConf();
    // A worksheet made here is not put into the worker state until its load has succeeded, so
    // other requests do not meet one that is half loaded.
    std::shared_ptr<DaskWorksheet> ws = dask_ws(ctx);
    if (!ws)
        ws = std::make_shared<DaskWorksheet>(
            ctx.node_program, [&ctx](const ConnConfPtr& c) { return ctx.local_conf(c)->file_path; },
            [&ctx](const Step& step) { return ModelNode::predict_model(ctx, step); });
    try {
        // The sample size is taken from the request's conn_conf and not from source, which for a
        // worksheet file is the configuration recorded inside that file.
        ws->load(source, conf, dask_sample_rows(r.conn_conf), file_steps);
    } catch (const UserError& e) {
        // A worksheet that was loaded keeps its frame; a new one goes.
        if (!ws->loaded())
            ws->stop();
        return op_response(OPResult::make_error(QString::fromUtf8(e.what())));
    }
    // From here on other requests reach this worksheet. It and the client's source are stored
    // after the load has succeeded, so a failed load leaves the previous two in place.
    set_dask_ws(ctx, ws);
    {
        std::lock_guard<std::mutex> lock(ctx.worker_state->mutex);
        ctx.worker_state->client_load_conn_conf = r.conn_conf->clone();
    }
    const DaskFrameInfo frame = ws->frame();
    auto response = with_result(std::make_shared<LoadWSResponse>(),
                                OPResult::make_success(QStringLiteral("Loaded %1 rows on Dask in %2 partitions")
                                                           .arg(frame.row_count)
                                                           .arg(frame.npartitions)));
    response->withheld_file_step_dict_list = Step::to_dict_list(withheld);
    return response;
}

// A Dask worksheet's export to a node file: the cluster writes the rows the
// save dialog chose; the frame does not come to the node worker.
ApiResponsePtr export_dask_worksheet(const ExportDataRequest& r, DaskWorksheet& dask, NodeContext& ctx)
{
    if (RelationalConnConf::is_relational(r.conn_conf->conn_type()))
        return op_response(OPResult::make_error(
            QStringLiteral("Saving to a database table is not available for a worksheet on the Dask engine: "
                           "export it to a .csv, .json or .parquet file on the node")));
    if (r.conn_conf->conn_type() != LVXConn::NODE_FILE && r.conn_conf->conn_type() != LVXConn::LOCAL_FILE)
        return op_response(OPResult::make_error(QStringLiteral("This export target cannot be written on the node yet")));
    const QString target = ctx.resolve_path(r.conn_conf->file_path);
    if (file_format_from_path(target) == FileFormat::XLSX)
        return op_response(OPResult::make_user_error(
            QStringLiteral("An Excel export is not available for a worksheet on the Dask engine: the workbook is "
                           "built from the whole frame in one process; export to a .csv, .json or .parquet file")));
    SamplingMethod method = SamplingMethod::ALL;
    // No name means all rows. An unknown name is refused and not read as ALL, which would write
    // more rows than the user chose.
    if (!r.conn_conf->sampling_method.trimmed().isEmpty()) {
        const std::optional<SamplingMethod> named = r.conn_conf->sampling();
        if (!named)
            return op_response(OPResult::make_user_error(
                QStringLiteral("Unknown sampling method '%1'").arg(r.conn_conf->sampling_method)));
        method = *named;
    }
    const std::optional<int64_t> size = r.conn_conf->sample_size;
    // A size counts only with a method other than ALL: 500 is passed as 500 and 0 as 0. A missing
    // or negative size, or the method ALL with whatever size, is passed as -1 for the whole frame.
    const bool sampled = method != SamplingMethod::ALL && size && *size >= 0;
    // Comes after the refusals above, so a refused export creates no folder.
    QDir().mkpath(QFileInfo(target).absolutePath());
    int64_t rows = 0;
    try {
        rows = dask.export_frame(target, sampling_method_title(method).toUpper(), sampled ? *size : -1);
    } catch (const UserError& e) {
        // What the engine cannot write (a format its Python lacks) is said as
        // a refusal of the user's choice.
        return op_response(OPResult::make_user_error(QString::fromUtf8(e.what())));
    }
    return export_response(OPResult::make_success(), rows, r.conn_conf->file_path);
}

// Loads on Dask or through ctx.wsm, by the engine the request names; a request without an engine
// configuration counts as PANDAS. The manager is given local, the node's form of the source, so
// the client's own form is stored beside it for client_step_dicts.
ApiResponsePtr handle_load(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<LoadWSRequest>(request);
    const LVXEng engine = r.node_eng_conf ? r.node_eng_conf->eng_type() : LVXEng::PANDAS;
    // Engines without a runtime here are refused before anything runs.
    if (const QString refusal = DaskWorksheet::engine_refusal(engine); !refusal.isEmpty())
        return op_response(OPResult::make_error(refusal));
    const ConnConfPtr local = ctx.local_conf(r.conn_conf);
    if (engine == LVXEng::DASK)
        return load_on_dask(r, local, ctx);
    // While a Dask worksheet is set the other handlers answer from it, so it has to go before
    // ctx.wsm takes over. A load that fails afterwards does not bring it back.
    set_dask_ws(ctx, nullptr);
    if (!r.tab_name.isEmpty())
        ctx.wsm->set_tab_name(r.tab_name);
    // A worksheet file's steps that write or run code need the client's
    // agreement, which comes with the request.
    ctx.wsm->set_agreed_file_steps(ctx.wsm->get_steps_from_dict(r.agreed_file_step_dict_list));
    // The order matters: agreed steps are set before the load and withheld ones are read after it.
    // The agreed list is set anew for each load here, even when empty, so agreement given for one
    // file does not carry over to the next.
    OPResult op = ctx.wsm->load(local, r.node_eng_conf);
    if (op.success) {
        std::lock_guard<std::mutex> lock(ctx.worker_state->mutex);
        ctx.worker_state->client_load_conn_conf = r.conn_conf->clone();
    }
    auto response = with_result(std::make_shared<LoadWSResponse>(), op);
    response->withheld_file_step_dict_list = Step::to_dict_list(ctx.wsm->withheld_file_steps());
    return response;
}

// Runs the steps where the worksheet is. On Dask a failure arrives as a UserError, from the
// manager as a list of results that merge_results reduces to one; the client gets a single outcome
// either way.
ApiResponsePtr handle_run_steps(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<RunStepsRequest>(request);
    const StepList steps = ctx.wsm->get_steps_from_dict(r.step_dict_list);
    if (const auto dask = dask_ws(ctx)) {
        try {
            dask->run_steps(steps, r.reset_steps);
        } catch (const UserError& e) {
            return op_response(OPResult::make_error(QString::fromUtf8(e.what())));
        }
        return op_response(OPResult::make_success(QStringLiteral("%1 steps run on Dask").arg(steps.size())));
    }
    if (!ctx.wsm->ws())
        return op_response(OPResult::make_error(QStringLiteral("The node has no worksheet loaded")));
    return op_response(merge_results(ctx.wsm->run_step_list(steps, r.reset_steps)));
}

ApiResponsePtr handle_ws_state(const ApiRequest&, NodeContext& ctx)
{
    auto response = std::make_shared<GetWSStateResponse>();
    // Read before the steps, so a run that ends between the two is still reported as busy although
    // its steps may already be in the list.
    response->busy = ctx.worker_state->ordered_in_progress.load() > 0;
    if (const auto dask = dask_ws(ctx))
        response->step_dict_list = client_step_dicts(dask->step_list(), ctx);
    else if (const WorksheetPtr ws = ctx.wsm->ws())
        response->step_dict_list = client_step_dicts(ws->step_list(), ctx);
    {
        std::lock_guard<std::mutex> lock(ctx.worker_state->mutex);
        // Issues are handed over once. Copying and clearing happen under one lock, so an issue
        // added meanwhile is either in this answer or kept for the next one.
        if (!ctx.worker_state->async_op_issues_json_list.isEmpty()) {
            response->async_op_issues_json_list = ctx.worker_state->async_op_issues_json_list;
            ctx.worker_state->async_op_issues_json_list.clear();
        }
    }
    response->op_result = OPResult::make_success();
    return response;
}

// The worksheet's frame, or for a Dask worksheet the sample of its first
// rows; the row count is the whole frame's.
ApiResponsePtr handle_get_df(const ApiRequest&, NodeContext& ctx)
{
    // The worksheet is looked up once, and frame() is called once below, so that the sample, the
    // row count and the later branches all belong to the same frame even if another request loads
    // in between.
    const auto dask = dask_ws(ctx);
    const WorksheetPtr ws = dask ? nullptr : ctx.wsm->ws();
    const DaskFrameInfo dask_frame = dask ? dask->frame() : DaskFrameInfo();
    const DataFramePtr df = dask ? dask_frame.sample : (ws ? ws->df() : nullptr);
    if (!df)
        return with_result(std::make_shared<GetDFResponse>(),
                           OPResult::make_error(QStringLiteral("The node has no worksheet loaded")));
    auto response = std::make_shared<GetDFResponse>();
    response->columns = df->columns();
    response->dtypes = df->dtypes();
    response->row_count = df->row_count();
    // row_count is the number of rows sent, total_row_count that of the whole frame. A frame of
    // 5000000 rows with the default sample gives 10000 and 5000000. For a worksheet of the manager
    // the field is left alone, as the whole frame is sent.
    if (dask)
        response->total_row_count = dask_frame.row_count;
    if (df->column_count() > 0) {
        const QString dir = CoreDef::TEMP_FOLDER();
        QDir().mkpath(dir);
        QTemporaryFile file(dir + QStringLiteral("/frame_XXXXXX.parquet"));
        if (!file.open())
            throw UserError(QStringLiteral("Could not make a temporary file in %1").arg(dir));
        // Opening created the file and fixed its unique name; it is closed so that the writer can
        // fill it under that name. The object has to stay in scope until the bytes are read, since
        // its destructor removes the file.
        file.close();
        // Written under neutral names: any text may be a column name.
        QStringList names;
        // The third column is written as c2, for example. The real names travel in
        // response->columns and match by position, so both must keep the frame's order.
        for (int i = 0; i < df->column_count(); ++i)
            names << QStringLiteral("c%1").arg(i);
        const OPResult written = FileWriter::write_parquet(df->with_column_names(names), file.fileName());
        if (!written.success)
            return with_result(std::make_shared<GetDFResponse>(), written);
        QFile in(file.fileName());
        if (!in.open(QIODevice::ReadOnly))
            throw UserError(QStringLiteral("Could not read the frame file"));
        response->binary = in.readAll();
    } else {
        response->binary = QByteArray("");
    }
    response->op_result = OPResult::make_success();
    return response;
}

// A plain data export: the worker's own worksheet as it stands, with the
// rows the save dialog chose.
ApiResponsePtr export_own_worksheet(const ExportDataRequest& r, const QString& target, NodeContext& ctx)
{
    const WorksheetPtr ws = ctx.wsm->ws();
    const DataFramePtr df = ws ? ws->df() : nullptr;
    if (!df)
        return op_response(OPResult::make_error(QStringLiteral("The node has no worksheet loaded")));
    std::optional<SamplingMethod> method = SamplingMethod::ALL;
    if (!r.conn_conf->sampling_method.trimmed().isEmpty()) {
        method = r.conn_conf->sampling();
        if (!method)
            return op_response(OPResult::make_error(
                QStringLiteral("Unknown sampling method '%1'").arg(r.conn_conf->sampling_method)));
    }
    const std::optional<int64_t> size = r.conn_conf->sample_size;
    // As on Dask, a size counts only with a method other than ALL and from 0 up; otherwise the
    // whole frame is written.
    const bool sampled = *method != SamplingMethod::ALL && size && *size >= 0;
    QDir().mkpath(QFileInfo(target).absolutePath());
    // A workbook is made by the manager and not by FileWriter, so it gets the method's name and
    // the size instead of a frame already sampled; -1 stands for no size.
    if (file_format_from_path(target) == FileFormat::XLSX) {
        const QString title = r.conn_conf->sampling_method.isEmpty() ? QStringLiteral("all") : r.conn_conf->sampling_method;
        return op_response(ctx.wsm->export_to_xl(target, title, sampled ? *size : -1));
    }
    // The rows reported are counted after sampling, so an export of 500 rows out of 20000 reports
    // 500.
    const DataFramePtr rows = sampled ? df->sample(*method, *size) : df;
    return export_response(FileWriter::write(rows, target), rows->row_count(), r.conn_conf->file_path);
}

// Sorts exports by source and target. Without source_conn_conf the loaded worksheet is written: by
// the cluster, to a database table or to a file. With one, a temporary manager loads that source,
// runs the steps sent along and writes the result, and the worker's own worksheet is not read.
ApiResponsePtr handle_export(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<ExportDataRequest>(request);
    if (!r.conn_conf)
        return op_response(OPResult::make_error(QStringLiteral("No export target given")));
    // The worksheet's own frame is on the cluster; an export of another
    // source runs on a worksheet of its own, below.
    if (const auto dask = dask_ws(ctx); dask && !r.source_conn_conf)
        return export_dask_worksheet(r, *dask, ctx);
    const bool to_table = RelationalConnConf::is_relational(r.conn_conf->conn_type());
    if (!to_table && r.conn_conf->conn_type() != LVXConn::NODE_FILE && r.conn_conf->conn_type() != LVXConn::LOCAL_FILE)
        return op_response(OPResult::make_error(QStringLiteral("This export target cannot be written on the node yet")));
    if (to_table && !r.source_conn_conf) {
        const WorksheetPtr ws = ctx.wsm->ws();
        if (!ws || !ws->df())
            return op_response(OPResult::make_error(QStringLiteral("The node has no worksheet loaded")));
        return op_response(save_to_relational_table(ws->df(), r.conn_conf, ctx, ws->source_sql_types()));
    }
    // A table has no file path; target is then empty and the table branches do not use it.
    const QString target = to_table ? QString() : ctx.resolve_path(r.conn_conf->file_path);
    if (!r.source_conn_conf)
        return export_own_worksheet(r, target, ctx);
    // A worksheet of its own, so the worker's worksheet stays as it is.
    WorksheetManager wsm;
    // Called before the load, so that it covers the reading of the source as well as the steps.
    ctx.confine(wsm);
    OPResult op = wsm.load(ctx.local_conf(r.source_conn_conf), r.eng_conf);
    if (!op.success)
        return op_response(op);
    StepList steps = wsm.get_steps_from_dict(r.step_dict_list);
    // The load step of the list names the client's source: it is the one
    // just loaded.
    StepList rest;
    // A list of load, filter, sort leaves filter, sort. The dropped step carries the source as the
    // client knows it, while the load above used the one local_conf gave.
    for (const StepPtr& s : steps)
        if (s && s->step_type != StepType::LOAD)
            rest.push_back(s);
    // A failed step ends the export here, before anything is written to the target.
    op = merge_results(wsm.run_step_list(rest, true));
    if (!op.success)
        return op_response(op);
    if (to_table)
        return op_response(save_to_relational_table(wsm.ws()->df(), r.conn_conf, ctx, wsm.ws()->source_sql_types()));
    QDir().mkpath(QFileInfo(target).absolutePath());
    const QString method = r.conn_conf->sampling_method;
    if (file_format_from_path(target) == FileFormat::XLSX)
        return op_response(wsm.export_to_xl(target, method.isEmpty() ? QStringLiteral("all") : method,
                                            r.conn_conf->sample_size.value_or(-1)));
    const DataFramePtr df = wsm.ws()->df();
    return export_response(FileWriter::write(df, target), df->row_count(), r.conn_conf->file_path);
}

// Why a script may not run as an installer; empty when it may. An installer
// that someone else than root could have changed would run their code.
QString untrusted_installer_reason(const QString& path)
{
    // lstat looks at the path itself and does not follow a symbolic link, so a link is refused as
    // not a regular file even when the file it points to would pass.
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("it cannot be read");
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("it is not a regular file");
    if (st.st_uid != 0)
        return QStringLiteral("it is not owned by root");
    // One write bit for group or others is enough to refuse. A file of root with mode 0755 passes;
    // 0775 fails on the group bit and 0757 on the bit for others.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("others than its owner can change it");
    return QString();
}

// Runs a script with bash in the script's own folder and either leaves it running or waits for its
// end. The checks come before both ways, so a refused request starts nothing.
ApiResponsePtr handle_run_script(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<RunScriptRequest>(request);
    if (r.run_as_sudo)
        return op_response(OPResult::make_error(
            QStringLiteral("Scripts cannot run with administrator rights on this node")));
    const QString script = ctx.resolve_path(r.script_path);
    if (!QFileInfo(script).isFile())
        return op_response(OPResult::make_error(QStringLiteral("Script not found: %1").arg(r.script_path)));
    if (r.trusted_installer) {
        // The check gets the resolved path, the same one bash is given below, while the message
        // names the path the client sent.
        const QString refusal = untrusted_installer_reason(script);
        if (!refusal.isEmpty())
            return op_response(OPResult::make_error(
                QStringLiteral("The installer %1 is not run: %2").arg(r.script_path, refusal)));
    }
    // Without waiting, success means no more than that bash was started: no output is collected
    // and the exit code stays unknown. The detached script goes on after the worker ends, unlike
    // one started through run-child below.
    if (!r.wait_for_end) {
        qint64 pid = 0;
        if (!QProcess::startDetached(QStringLiteral("/bin/bash"), {script}, QFileInfo(script).absolutePath(), &pid))
            return op_response(OPResult::make_error(QStringLiteral("Could not start %1").arg(r.script_path)));
        return op_response(OPResult::make_success(QStringLiteral("Started %1").arg(r.script_path)));
    }
    QProcess p;
    p.setWorkingDirectory(QFileInfo(script).absolutePath());
    // Errors and normal output share one stream, so readAll returns both and error messages stand
    // among the lines they belong to.
    p.setProcessChannelMode(QProcess::MergedChannels);
    // Tied to the worker: a worker that ends takes the script with it.
    if (ctx.node_program.isEmpty())
        p.start(QStringLiteral("/bin/bash"), {script});
    else
        p.start(ctx.node_program, {QStringLiteral("run-child"), QStringLiteral("/bin/bash"), script});
    if (!p.waitForStarted(10000))
        return op_response(OPResult::make_error(QStringLiteral("Could not start %1").arg(r.script_path)));
    // -1 sets no time limit, so the handler blocks until the script ends. The ten seconds above
    // apply to its start alone.
    p.waitForFinished(-1);
    // Keeps the last 20000 characters, as a failing script tends to say why at the end; longer
    // output loses its beginning.
    const QString output = QString::fromLocal8Bit(p.readAll()).right(20000);
    // The exit code has a meaning only after a normal exit, so a crash is tested for separately
    // and counts as failure whatever the code.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return op_response(OPResult::make_error(
            QStringLiteral("The script %1 failed (exit code %2)").arg(r.script_path, QString::number(p.exitCode())), output));
    OPResult ok = OPResult::make_success(QStringLiteral("The script %1 ran").arg(r.script_path));
    ok.details = output;
    return op_response(ok);
}

// Reads one piece of a node file; a large file is fetched by repeating the request with a growing
// offset. Size and modification time come with each piece, so a change of the file between two
// requests can be noticed.
ApiResponsePtr handle_read_chunk(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<ReadFileChunkRequest>(request);
    const QString path = ctx.resolve_path(r.node_path);
    QFile f(path);
    if (!QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly))
        return with_result(std::make_shared<ReadFileChunkResponse>(),
                           OPResult::make_error(QStringLiteral("Cannot read %1").arg(r.node_path)));
    auto response = std::make_shared<ReadFileChunkResponse>();
    response->file_size = f.size();
    response->file_epoch = QFileInfo(path).lastModified().toSecsSinceEpoch();
    // A length of 0 or less becomes 1, and one above 64 MiB (67108864 bytes) is cut to that. A
    // piece may thus be shorter than asked for, and the next offset has to follow from the bytes
    // received.
    const qint64 max_length = std::clamp<qint64>(r.max_length, 1, qint64(64) * 1024 * 1024);
    // An offset behind the end is no error: in a file of 100 bytes, offset 250 seeks to 100 and
    // the read gives no bytes. A negative offset is refused.
    if (r.offset < 0 || !f.seek(std::min(r.offset, f.size())))
        return with_result(response, OPResult::make_error(QStringLiteral("Bad offset in %1").arg(r.node_path)));
    response->binary = f.read(max_length);
    if (response->binary.isNull())
        response->binary = QByteArray("");
    response->op_result = OPResult::make_success();
    return response;
}

// The profile is built on the process's thread pool so the answer comes at
// once; frames are immutable and read safely from there. A build that fails
// leaves a page saying why, so whoever waits for the file learns it.
ApiResponsePtr handle_create_profile(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<CreateProfileRequest>(request);
    // The id becomes part of a file name below, so its form is checked before a path is built from
    // it.
    if (!DataProfile::is_profile_uuid(r.profile_uuid))
        return op_response(OPResult::make_error(QStringLiteral("Not a profile id: %1").arg(r.profile_uuid)));
    DataFramePtr df;
    DataFramePtr compare_df;
    if (const auto dask = dask_ws(ctx)) {
        // On Dask: the sample the cluster brought back, the rows the
        // workbench shows, beside the sample as loaded.
        df = dask->frame().sample;
        compare_df = r.compare_to_original ? dask->original_sample() : nullptr;
    } else if (const WorksheetPtr ws = ctx.wsm->ws(); ws && ws->holds_data()) {
        // One snapshot gives both frames, so the current frame is not paired with the original of
        // another load.
        const Worksheet::State state = ws->snapshot();
        df = state.df;
        compare_df = r.compare_to_original ? state.original_df : nullptr;
    }
    if (!df)
        return op_response(OPResult::make_error(QStringLiteral("The worksheet on the node holds no data")));
    // Refused here, while there is still an answer to carry the message; once the task runs it can
    // report through the file alone.
    if (r.compare_to_original && !compare_df)
        return op_response(OPResult::make_error(QStringLiteral("The worksheet on the node has no original data")));
    const QString dir = ctx.resolve_path(DataProfile::profile_dir(CoreDef::NODE_HOME_PATH()));
    if (!QDir().mkpath(dir))
        return op_response(OPResult::make_error(QStringLiteral("Could not create the profile folder %1").arg(dir)));
    const QString path = dir + QLatin1Char('/') + DataProfile::profile_file_name(r.profile_uuid);
    const QString title = r.profile_title;
    // The task may run after this call has returned, so it captures by value. The shared pointers
    // keep both frames alive even if the worksheet is reloaded; ctx and r must not be captured.
    QThreadPool::globalInstance()->start([df, compare_df, title, path]() {
        QString html;
        try {
            html = DataProfile::build_html(df, title, compare_df, QStringLiteral("Original data"));
        } catch (const std::exception& e) {
            // Passing both texts to one arg call replaces the markers in a single pass, so a title
            // that itself holds %2 stays as written. Both are escaped, or a less-than sign in them
            // would be read as markup.
            html = QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%1</title></head><body>"
                                  "<h1>%1</h1><p>The data profile could not be made: %2</p></body></html>\n")
                       .arg(title.toHtmlEscaped(), QString::fromUtf8(e.what()).toHtmlEscaped());
        }
        // An exception that leaves a pool task would end the whole process, so the write has its
        // own catch. It stands apart from the build so that the failure page is written the same
        // way as a finished profile.
        try {
            DataProfile::write_html(path, html);
        } catch (const std::exception&) {
            // Nothing to tell: the file stays absent.
        }
    });
    return op_response(OPResult::make_success(QStringLiteral("Started creating the profile %1").arg(title)));
}

} // namespace

// The handlers are local to this source file, so these lines are what makes them reachable; a new
// handler needs one too. The request type named here must be the one the handler passes to
// api_cast.
LVX_API_HANDLER(LoadWSRequest, handle_load)
LVX_API_HANDLER(RunStepsRequest, handle_run_steps)
LVX_API_HANDLER(GetWSStateRequest, handle_ws_state)
LVX_API_HANDLER(GetDFRequest, handle_get_df)
LVX_API_HANDLER(ExportDataRequest, handle_export)
LVX_API_HANDLER(CreateProfileRequest, handle_create_profile)
LVX_API_HANDLER(RunScriptRequest, handle_run_script)
LVX_API_HANDLER(ReadFileChunkRequest, handle_read_chunk)

} // namespace lumivorexcore

namespace lumivorexcore {
namespace {

// Tries a code block on a sample of the worksheet's frame and answers with the resulting rows and
// the printed text. The result goes into the answer alone and is not added to the worksheet's
// steps.
ApiResponsePtr handle_test_code(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<TestCodeRequest>(request);
    // On Dask the code is tried on the sample the cluster brought back, the
    // frame the workbench holds.
    const auto dask = dask_ws(ctx);
    const WorksheetPtr ws = dask ? nullptr : ctx.wsm->ws();
    const DataFramePtr df = dask ? dask->frame().sample : (ws ? ws->df() : nullptr);
    if (!df)
        return with_result(std::make_shared<TestCodeResponse>(),
                           OPResult::make_error(QStringLiteral("The node has no worksheet loaded")));
    // toLatin1 turns characters outside Latin-1 into a question mark, which is not a Base64
    // character, so such input fails to decode and does not run in altered form.
    const QByteArray code = QByteArray::fromBase64(r.code_block_encoded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // A decoding error gives a null array. An empty code block may do so too, hence the second
    // test, which lets it through as empty code.
    if (code.isNull() && !r.code_block_encoded.isEmpty())
        return with_result(std::make_shared<TestCodeResponse>(),
                           OPResult::make_error(QStringLiteral("The code block is not valid Base64")));
    const DataFramePtr sample = DataPrepC::sample(df, r.sampling_method, r.sample_size);
    StepParams params;
    params.set(StepParam::CODE_BLOCK, QString::fromUtf8(code));
    // The block was decoded above; marked as encoded, it would be taken for Base64 a second time.
    params.set(StepParam::CODE_BLOCK_IS_ENCODED, false);
    auto response = std::make_shared<TestCodeResponse>();
    const DataFramePtr out = run_code_step(sample, Step(StepType::RUN_CODE, params), &response->printed_output).df;
    // The CSV text is turned into UTF-8 first and then into Base64, so a reader has to undo the
    // two in reverse order. Base64 is plain ASCII, so fromLatin1 loses nothing.
    response->test_result_csv_b = QString::fromLatin1(FileWriter::to_csv_text(out).toUtf8().toBase64());
    response->op_result = OPResult::make_success();
    return response;
}

// The generated files go to "generated_code/<export name>" below the node
// root; sources and targets are the files the worker itself reads.
ApiResponsePtr handle_generate_code(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<GenerateCodeRequest>(request);
    const auto dask = dask_ws(ctx);
    const WorksheetPtr ws = dask ? nullptr : ctx.wsm->ws();
    // Past this test ws is set whenever dask is null; the later uses of ws rely on it.
    if (dask ? !dask->loaded() : (!ws || !ws->holds_data()))
        return with_result(std::make_shared<GenerateCodeResponse>(),
                           OPResult::make_error(QStringLiteral("The node has no worksheet loaded")));
    codegen::CodeGenRequest g;
    g.engine = r.engine;
    g.template_list = r.template_list;
    g.worksheet_name = r.worksheet_name;
    g.app_user_name = r.app_user_name;
    g.params = r.params;
    // This name also forms the output folder below, which is why the folder is built from
    // g.export_name and not from the name in the request.
    g.export_name = codegen::CodeGenerator::safe_export_name(r.export_name, r.worksheet_name);
    g.step_list = dask ? dask->step_list() : ws->step_list();
    if (!r.export_data_step_dict.isEmpty())
        g.export_data_step = std::make_shared<Step>(Step::from_dict(r.export_data_step_dict));
    g.dag_flow = r.dag_flow;
    g.save_conn_in_files = r.save_conn_in_files;
    g.save_cloud_credentials = r.save_cloud_credentials;
    // The sample is enough to name the columns of a Dask worksheet. source_frame stays unset
    // there, since the whole frame is on the cluster.
    if (dask) {
        if (const DataFramePtr sample = dask->frame().sample)
            g.known_columns = sample->columns();
    } else {
        const Worksheet::State state = ws->snapshot();
        // The original's columns come first, then the current ones, and repeats stay: a, b and a,
        // c give a, b, a, c. Both are needed because steps can remove a column that earlier steps
        // still refer to.
        for (const DataFramePtr& df : {state.original_df, state.df})
            if (df)
                g.known_columns += df->columns();
        g.source_frame = state.original_df;
    }
    // Both callbacks hold ctx by reference. generate uses them within this call, and g must not be
    // kept beyond it.
    g.file_path = [&ctx](const ConnConfPtr& conf) { return ctx.local_conf(conf)->file_path; };
    g.predict_model = [&ctx](const Step& step) { return ModelNode::predict_model(ctx, step); };
    const QString folder = ctx.resolve_path(QStringLiteral("generated_code/") + g.export_name);
    const QStringList files = codegen::CodeGenerator::generate(g, folder);
    auto response = std::make_shared<GenerateCodeResponse>();
    const QDir root(ctx.node_root);
    // Each path is rewritten from the worker's real root to NODE_HOME_PATH, a form
    // ctx.resolve_path is also given for profiles. With the root /srv/node,
    // /srv/node/generated_code/x/x_dag.py becomes NODE_HOME_PATH followed by
    // /generated_code/x/x_dag.py.
    for (const QString& f : files)
        response->generated_file_paths << CoreDef::NODE_HOME_PATH() + QLatin1Char('/') + root.relativeFilePath(f);
    response->op_result = OPResult::make_success(QStringLiteral("Generated %1 file(s)").arg(files.size()));
    return response;
}

// Column statistics where the frame is: on the cluster for a Dask worksheet.
ApiResponsePtr handle_col_stats(const ApiRequest& request, NodeContext& ctx)
{
    const auto& r = api_cast<GetColStatsRequest>(request);
    const auto dask = dask_ws(ctx);
    if (!dask)
        return with_result(std::make_shared<GetColStatsResponse>(),
                           OPResult::make_error(QStringLiteral("Column statistics are computed on the node for "
                                                               "worksheets on the Dask engine only")));
    auto response = std::make_shared<GetColStatsResponse>();
    try {
        // The number of bins is forced into the range 1 to 1000: 0 gives 1 and 5000 gives 1000. A
        // UserError from the engine becomes a failed answer of the same response type.
        response->stats = dask->column_stats(r.column_name, std::clamp(r.bins, 1, 1000));
    } catch (const UserError& e) {
        return with_result(response, OPResult::make_error(QString::fromUtf8(e.what())));
    }
    response->op_result = OPResult::make_success();
    return response;
}

} // namespace

// As with the first group, these lines connect the request types to handlers that are otherwise
// local to this source file.
LVX_API_HANDLER(TestCodeRequest, handle_test_code)
LVX_API_HANDLER(GetColStatsRequest, handle_col_stats)
LVX_API_HANDLER(GenerateCodeRequest, handle_generate_code)

} // namespace lumivorexcore
