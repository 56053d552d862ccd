// The worksheet manager's side of the worksheet's node worker.
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/NodeWorksheet.h"
#include "lumivorexcore/node/WebSocketClient.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

namespace lumivorexcore {

std::shared_ptr<APIManager> WorksheetManager::api_manager() const
{
    std::lock_guard<std::mutex> lock(_node_client_mutex);
    return _api_manager;
}

std::shared_ptr<WebSocketClient> WorksheetManager::webs_client() const
{
    std::lock_guard<std::mutex> lock(_node_client_mutex);
    return _webs_client;
}

void WorksheetManager::set_node_client(const std::shared_ptr<APIManager>& api_manager,
                                       const std::shared_ptr<WebSocketClient>& webs_client)
{
    std::lock_guard<std::mutex> lock(_node_client_mutex);
    _api_manager = api_manager;
    _webs_client = webs_client;
}

OPResult WorksheetManager::run_step_list_on_node(const StepList& step_list, bool reset_steps)
{
    const std::shared_ptr<APIManager> api = api_manager();
    const std::shared_ptr<WebSocketClient> client = webs_client();
    if (!api || !client)
        return OPResult::make_error(QStringLiteral("The worksheet has no worker on a cloud node"));
    return NodeWorksheet::run_step_list_on_node(*api, client, step_list, reset_steps);
}

} // namespace lumivorexcore
