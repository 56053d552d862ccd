/*
 * Builds the requests that load, change and query a worksheet held by a node worker, and turns the
 * replies into local results. The functions keep no state: each call is given the API manager and
 * the client to send through. A failed connection becomes an error result when loading but a
 * UserError when fetching statistics. Steps pass through step_for_node() before they are sent, so
 * that a prediction step no longer depends on a path of this machine.
 */
#include "lumivorexcore/node/NodeWorksheet.h"

#include "lumivorexcore/node/NodeEndpoint.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <cmath>
#include <limits>

namespace lumivorexcore {

OPResult NodeWorksheet::load_on_node(APIManager& api_manager, const WebSocketClientPtr& webs_client,
                                     const ConnConfPtr& conn_conf, const EngConfPtr& node_eng_conf,
                                     const QString& tab_name, const StepList& agreed_file_steps,
                                     StepList* withheld_file_steps)
{
    LoadWSRequest request;
    request.conn_conf = conn_conf;
    request.node_eng_conf = node_eng_conf;
    request.tab_name = tab_name;
    request.agreed_file_step_dict_list = Step::to_dict_list(agreed_file_steps);
    ApiResponsePtr response;
    try {
        response = api_manager.get_response(request, webs_client);
    } catch (const NodeConnectionError& e) {
        return OPResult::make_error(QString::fromUtf8(e.what()), std::nullopt, OPResultErrorCode::WEBS_ERROR);
    }
    // The caller's list is replaced only by a reply of the load type; after a connection failure
    // or another kind of reply it keeps what it held.
    if (const auto loaded = std::dynamic_pointer_cast<LoadWSResponse>(response); loaded && withheld_file_steps)
        *withheld_file_steps = Step::from_dict_list(loaded->withheld_file_step_dict_list);
    return response->op_result;
}

OPResult NodeWorksheet::run_step_list_on_node(APIManager& api_manager, const WebSocketClientPtr& webs_client,
                                              const StepList& step_list, bool reset_steps)
{
    StepList sent;
    // The whole batch is converted before anything is sent, so one unreadable configuration file
    // fails it with no step run on the node.
    try {
        for (const StepPtr& step : step_list)
            sent.push_back(step_for_node(step));
    } catch (const UserError& e) {
        return OPResult::make_error(QString::fromUtf8(e.what()));
    }
    RunStepsRequest request;
    request.step_dict_list = Step::to_dict_list(sent);
    request.reset_steps = reset_steps;
    return api_manager.get_op_result(request, webs_client);
}

ColStatsPtr NodeWorksheet::col_stats(APIManager& api_manager, const WebSocketClientPtr& webs_client,
                                     const QString& col_name)
{
    // The same constant goes into the request and checks the reply, so the two cannot drift apart.
    constexpr int BINS = 10;
    GetColStatsRequest request;
    request.column_name = col_name;
    request.bins = BINS;
    ApiResponsePtr response;
    try {
        response = api_manager.get_response(request, webs_client);
    } catch (const NodeConnectionError& e) {
        throw UserError(QString::fromUtf8(e.what()));
    }
    if (!response->op_result.success)
        throw UserError(response->op_result.msg.isEmpty() ? QStringLiteral("The node computed no statistics")
                                                          : response->op_result.msg);
    const auto got = std::dynamic_pointer_cast<GetColStatsResponse>(response);
    if (!got)
        throw UserError(QStringLiteral("The node sent no statistics"));
    const QJsonObject& s = got->stats;
    const QJsonObject hist = s.value(QStringLiteral("histogram")).toObject();
    const QJsonArray counts = hist.value(QStringLiteral("counts")).toArray();
    const QJsonArray edges = hist.value(QStringLiteral("edges")).toArray();
    // A missing count reads as 0 and so also gives null; this test must come before the histogram
    // test, which would otherwise report infinite values for such a column.
    if (s.value(QStringLiteral("count")).toDouble() <= 0 || !s.contains(QStringLiteral("mean")))
        return nullptr; // not a number column, or no values
    auto stats = std::make_shared<ColStats>();
    stats->col_name = col_name;
    // Bars need both edges of each bin: 10 counts go with 11 edges. Any other sizes leave both
    // lists empty and set the text instead.
    if (counts.size() == BINS && edges.size() == BINS + 1) {
        for (const QJsonValue& c : counts)
            stats->hist_values.push_back(int64_t(c.toDouble()));
        for (const QJsonValue& e : edges)
            stats->bin_edges.push_back(e.toDouble());
    } else {
        // The figures that exist, and why there are no bars.
        stats->no_histogram = QStringLiteral("Column '%1' holds infinite values: it has no histogram").arg(col_name);
    }
    // A missing figure (no spread for one value) is NaN, as describe() has it;
    // infinities come as the texts "inf" and "-inf".
    const auto figure = [](const QJsonValue& v) {
        // A missing key gives an undefined value, which is no number and reads as empty text, so
        // it falls through to NaN.
        if (v.isDouble())
            return v.toDouble();
        if (v.toString() == QLatin1String("inf"))
            return std::numeric_limits<double>::infinity();
        if (v.toString() == QLatin1String("-inf"))
            return -std::numeric_limits<double>::infinity();
        return std::nan("");
    };
    // The sum travels as text and stays text, because a double would round whole numbers above
    // 2^53; a sum sent as a JSON number would come out empty here.
    stats->exact_sum = s.value(QStringLiteral("sum")).toString();
    stats->stats.insert(QStringLiteral("count"), s.value(QStringLiteral("count")).toDouble());
    for (const char* key : {"mean", "std", "min", "max"})
        stats->stats.insert(QString::fromLatin1(key), figure(s.value(QLatin1String(key))));
    // Quantiles sit in an object of their own in the reply but join the other figures in one flat
    // map, under keys such as "25%".
    const QJsonObject quantiles = s.value(QStringLiteral("quantiles")).toObject();
    for (const char* key : {"25%", "50%", "75%"})
        stats->stats.insert(QString::fromLatin1(key), figure(quantiles.value(QLatin1String(key))));
    return stats;
}

StepPtr NodeWorksheet::step_for_node(const StepPtr& step)
{
    if (!step || step->step_type != StepType::NODE_PREDICT)
        return step;
    const QString path = step->step_params.value(StepParam::NODE_MODEL_CONF_PATH).to_text();
    if (path.isEmpty())
        return step;
    // The changes go into a copy, so the caller's step keeps its full local path and can be sent
    // again later.
    auto out = std::make_shared<Step>(*step);
    // A step that already carries the text (the one the user loaded) keeps it.
    if (!step->step_params.contains(StepParam::NODE_MODEL_CONF_DATA)) {
        // The path is trimmed for opening the file and for taking its name, while the error
        // message shows it as the step holds it.
        QFile f(path.trimmed());
        if (!f.open(QIODevice::ReadOnly))
            throw UserError(
                QStringLiteral("Could not read the model configuration file %1: %2").arg(path, f.errorString()));
        out->step_params.set(StepParam::NODE_MODEL_CONF_DATA, QString::fromUtf8(f.readAll()));
    }
    // The name is shortened whether or not the text was read just now: "/home/me/models/a.json"
    // becomes "a.json". Converting the result again changes nothing, since it already holds the
    // text and no file is opened.
    out->step_params.set(StepParam::NODE_MODEL_CONF_PATH, QFileInfo(path.trimmed()).fileName());
    return out;
}

} // namespace lumivorexcore
