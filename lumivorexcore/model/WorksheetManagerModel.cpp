// The worksheet manager's model services (see WorksheetManager.h).
#include "lumivorexcore/model/ModelRequests.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/NodeEndpoint.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QFile>
#include <QFileInfo>

namespace lumivorexcore {

std::pair<QString, OPResult> WorksheetManager::export_to_xl_model(const std::optional<QString>& model_conf_path,
                                                                  const std::optional<QString>& xl_path,
                                                                  std::optional<qint64> num_rows)
{
    (void)xl_path;
    if (!model_conf_path || model_conf_path->isEmpty())
        return {QString(), OPResult::make_error(QStringLiteral("No model configuration file was given"))};
    const std::shared_ptr<APIManager> api = api_manager();
    if (!api || !webs_client())
        return {QString(), OPResult::make_error(QStringLiteral("The worksheet has no worker on a cloud node"))};
    QFile f(*model_conf_path);
    if (!f.open(QIODevice::ReadOnly))
        return {QString(), OPResult::make_error(
                               QStringLiteral("Could not read the model configuration %1").arg(*model_conf_path),
                               f.errorString())};
    ExportXLModelRequest request;
    request.model_conf_text = QString::fromUtf8(f.readAll());
    request.model_conf_name = QFileInfo(*model_conf_path).fileName();
    request.num_rows = num_rows;
    ApiResponsePtr response;
    const OPResult sent = run_node_command([&](const std::shared_ptr<WebSocketClient>& client) {
        response = api->get_response(request, client);
        return response->op_result;
    });
    if (!sent.success)
        return {QString(), sent};
    const auto written = std::dynamic_pointer_cast<ExportXLModelResponse>(response);
    if (!written)
        return {QString(), OPResult::make_error(QStringLiteral("The node wrote no Excel model"))};
    return {written->node_xl_path, response->op_result};
}

} // namespace lumivorexcore
