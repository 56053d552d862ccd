#pragma once
// A worksheet's copy on its node worker, as its WorksheetManager drives it:
// the load and the step runs, sent through the node client.
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/result/OPResult.h"
#include "lumivorexcore/worksheet/ColViewStat.h"

namespace lumivorexcore {

class NodeWorksheet {
public:
    // Loads the worker's worksheet from a node file (a NodeFileConnConf or,
    // on the node's own disk, a LocalFileConnConf path); the node reads
    // `conn_conf.sample_size` rows. Of a worksheet file's steps that write
    // files or run code only the `agreed_file_steps` run; the others are
    // left out and, when asked for, put in `withheld_file_steps`. Connection
    // failures come back as web-socket errors.
    static OPResult load_on_node(APIManager& api_manager, const WebSocketClientPtr& webs_client,
                                 const ConnConfPtr& conn_conf, const EngConfPtr& node_eng_conf,
                                 const QString& tab_name = {}, const StepList& agreed_file_steps = {},
                                 StepList* withheld_file_steps = nullptr);
    // Runs steps on the worker's worksheet, as WorksheetManager::run_step_list
    // does locally: appended to the recorded steps, or with `reset_steps`
    // replacing those after the load. The node runs the batches it receives
    // one at a time in arrival order (batches sent while one runs wait their
    // turn); the result is the batch's first failure, else a success.
    // A prediction step with a model configuration file of this machine
    // carries the file's text instead: the node gets NODE_MODEL_CONF_DATA
    // (the step's own when it holds one, else the file's) and, as
    // NODE_MODEL_CONF_PATH, the file name alone. Other steps go as they are.
    static OPResult run_step_list_on_node(APIManager& api_manager, const WebSocketClientPtr& webs_client,
                                          const StepList& step_list, bool reset_steps);
    // Statistics of a numeric column of the worker's worksheet, computed
    // where its frame is (on the Dask cluster, over the whole frame), in
    // the form WorksheetManager::get_col_stats gives: null for a column
    // that is not numeric or has no values. Throws UserError with the
    // node's message.
    static ColStatsPtr col_stats(APIManager& api_manager, const WebSocketClientPtr& webs_client,
                                 const QString& col_name);
    // The step as it travels to the node (see above). Throws UserError when
    // the configuration file cannot be read.
    static StepPtr step_for_node(const StepPtr& step);
};

} // namespace lumivorexcore
