#pragma once
// Node requests on relational databases and search services: the connection
// test, and the answers that previews, loads and exports give for them. The
// connection details, password included, reach the node inside the request
// and are used there only.
#include "lumivorexcore/conn/SqlSourceTypes.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/FileRequests.h"

namespace lumivorexcore {

// Connects to the configuration's source; answered by an OPResultResponse
// that says whether it worked and, when not, why.
class TestRelationalConnRequest : public ApiRequest {
public:
    LVX_API_TYPE_NAME(TestRelationalConnRequest)
    ConnConfPtr conn_conf;
    void fields(ApiFields& f) override { f("conn_conf", conn_conf); }
};

// The preview of a relational configuration's query: its first rows (the
// configuration's sampling; "TOP" 1000 when unset) as CSV text.
ApiResponsePtr answer_relational_preview(const PreviewRequest& request, NodeContext& ctx);

// Writes `df` to the new table that the relational `target` names
// (`target_table_name`), rows sampled as `target` says, columns typed after
// `source_types` where they fit (RelationalClient::write_table). Throws
// UserError.
OPResult save_to_relational_table(const DataFramePtr& df, const ConnConfPtr& target, const NodeContext& ctx,
                                  const SqlSourceTypes& source_types = {});

} // namespace lumivorexcore
