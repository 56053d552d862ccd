#pragma once
// Lists the buckets of an S3 connection configuration through a worker on
// the current cloud node.
#include "lumivorex/common_widgets/LVXThread.h"

#include "lumivorexcore/fwd.h"
#include "lumivorexcore/node/S3Requests.h"

#include <memory>

class ListBucketsThread : public LVXThread {
    Q_OBJECT

public:
    ListBucketsThread(QObject* parent, AppState* bench_state, std::shared_ptr<lumivorexcore::APIManager> api_manager,
                      lumivorexcore::WebSocketClientPtr webs_client, lumivorexcore::ConnConfPtr conn_conf,
                      const QString& success_msg = QString(), const QString& error_msg = QString());

    std::shared_ptr<lumivorexcore::APIManager> api_manager;
    lumivorexcore::WebSocketClientPtr webs_client;
    lumivorexcore::ConnConfPtr conn_conf;
    // Null until the worker answered with a bucket listing; op_result holds
    // the node's error otherwise.
    std::shared_ptr<lumivorexcore::ListBucketsResponse> list_buckets_response;

protected:
    void _run() override;
};
