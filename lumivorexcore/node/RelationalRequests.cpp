/*
 * Answers requests on databases and search services: it checks the request's configuration, hands
 * it to RelationalClient and packs the outcome into a response. Each path first goes through
 * relational(), which yields a relational configuration or throws. A connection test reports an
 * LVXException inside its answer, while a preview and a save let it reach their caller.
 */
#include "lumivorexcore/node/RelationalRequests.h"

#include "lumivorexcore/conn/RelationalClient.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/result/Err.h"

namespace lumivorexcore {

namespace {

// The kind is checked before the cast because static_pointer_cast checks nothing itself; a null
// configuration is refused by the same test.
std::shared_ptr<RelationalConnConf> relational(const ConnConfPtr& conf, const NodeContext& ctx)
{
    if (!conf || !RelationalConnConf::is_relational(conf->conn_type()))
        throw UserError(QStringLiteral("The request names no database or search service"));
    return std::static_pointer_cast<RelationalConnConf>(ctx.local_conf(conf));
}

ApiResponsePtr answer_test(const ApiRequest& request, NodeContext& ctx)
{
    const auto& req = api_cast<TestRelationalConnRequest>(request);
    auto r = std::make_shared<OPResultResponse>();
    try {
        // relational() is called inside the try as well, so an LVXException from the lookup also
        // comes back as a failed test.
        r->op_result = RelationalClient::test_connection(*relational(req.conn_conf, ctx));
    } catch (const LVXException& e) {
        r->op_result = OPResult::make_error(QString::fromUtf8(e.what()));
    }
    return r;
}

} // namespace

ApiResponsePtr answer_relational_preview(const PreviewRequest& request, NodeContext& ctx)
{
    // The defaults below go into a clone, so the configuration it was taken from keeps its own
    // sampling settings.
    auto conf = std::static_pointer_cast<RelationalConnConf>(relational(request.conn_conf, ctx)->clone());
    if (conf->sampling_method.trimmed().isEmpty())
        conf->sampling_method = QStringLiteral("TOP");
    // An unset size, 0 and -5 all become 1000.
    if (!conf->sample_size || *conf->sample_size <= 0)
        conf->sample_size = 1000;
    const RelationalRead read = RelationalClient::read_sampled(*conf);
    auto r = std::make_shared<PreviewResponse>();
    r->csv_str = FileWriter::to_csv_text(read.df);
    // The query's row count is known only when the read took all its rows.
    if (read.total_rows && read.df) {
        SelectionStats stats;
        stats.total_rows = *read.total_rows;
        stats.sample_rows = read.df->row_count();
        r->selection_stats = stats;
    }
    r->op_result = OPResult::make_success();
    return r;
}

OPResult save_to_relational_table(const DataFramePtr& df, const ConnConfPtr& target, const NodeContext& ctx,
                                  const SqlSourceTypes& source_types)
{
    const auto conf = relational(target, ctx);
    if (!df)
        throw UserError(QStringLiteral("The worksheet holds no data to save"));
    DataFramePtr rows = df;
    // Rows are sampled only with a method other than ALL and a size of 0 or more; otherwise all of
    // them are written. Unlike in the preview, 0 counts as a size here.
    if (const auto method = conf->sampling(); method && *method != SamplingMethod::ALL && conf->sample_size
                                              && *conf->sample_size >= 0)
        rows = df->sample(*method, *conf->sample_size);
    RelationalClient::write_table(*conf, *rows, conf->target_table_name, source_types);
    return OPResult::make_success(QStringLiteral("Saved %1 rows to the table %2 of %3")
                                      .arg(rows->row_count())
                                      .arg(conf->target_table_name, LVXConnNames::get_name(conf->conn_type())));
}

LVX_API_RECORD(TestRelationalConnRequest)
LVX_API_HANDLER(TestRelationalConnRequest, answer_test)

} // namespace lumivorexcore
