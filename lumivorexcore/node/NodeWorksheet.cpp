#include "lumivorexcore/node/NodeWorksheet.h"

#include "lumivorexcore/worksheet/Step.h"

namespace lumivorexcore {

OPResult NodeWorksheet::load_on_node(APIManager& api_manager, const WebSocketClientPtr& webs_client,
                                     const ConnConfPtr& conn_conf, const EngConfPtr& node_eng_conf,
                                     const QString& tab_name)
{
    LoadWSRequest request;
    request.conn_conf = conn_conf;
    request.node_eng_conf = node_eng_conf;
    request.tab_name = tab_name;
    return api_manager.get_op_result(request, webs_client);
}

OPResult NodeWorksheet::run_step_list_on_node(APIManager& api_manager, const WebSocketClientPtr& webs_client,
                                              const StepList& step_list, bool reset_steps)
{
    RunStepsRequest request;
    request.step_dict_list = Step::to_dict_list(step_list);
    request.reset_steps = reset_steps;
    return api_manager.get_op_result(request, webs_client);
}

} // namespace lumivorexcore
