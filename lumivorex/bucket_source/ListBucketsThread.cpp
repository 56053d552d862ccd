/*
 * Sends one bucket-listing request to a node from a worker thread and leaves either the typed
 * answer or an error for the thread's finish handler.
 */
#include "lumivorex/bucket_source/ListBucketsThread.h"

#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"

using namespace lumivorexcore;

ListBucketsThread::ListBucketsThread(QObject* parent, AppState* bench_state, std::shared_ptr<APIManager> api_manager_,
                                     WebSocketClientPtr webs_client_, ConnConfPtr conn_conf_,
                                     const QString& success_msg, const QString& error_msg)
    : LVXThread(parent, bench_state, nullptr, success_msg, error_msg), api_manager(std::move(api_manager_)),
      webs_client(std::move(webs_client_)), conn_conf(std::move(conn_conf_))
{
}

// On success op_result is left as it was. On failure it takes the response's own error if there is
// one and a general message otherwise, so a failed run does not end without an error.
void ListBucketsThread::_run()
{
    ListBucketsRequest request;
    request.conn_conf = conn_conf;
    const ApiResponsePtr response = api_manager->get_response(request, webs_client);
    // The cast gives null both for no response and for one of another kind.
    list_buckets_response = std::dynamic_pointer_cast<ListBucketsResponse>(response);
    if (!list_buckets_response)
        logger.debug(QStringLiteral("response for S3 ListBucketsThread is not ListBucketsResponse"));
    // The node's refusal (credentials, the storage out of reach) is the
    // outcome the user sees.
    if (!list_buckets_response || !list_buckets_response->op_result.success)
        op_result = response && response->op_result.error
                        ? response->op_result
                        : OPResult::make_error(QStringLiteral("The cloud node did not list the buckets"));
}
