/*
 * Runs requests against one shared context on two thread pools and ends the program when no client
 * is left. NodeServer hands a request to _dispatch(), which finds its handler and queues it:
 * ordered requests on a pool of one thread, the others on a pool of eight. The answer, or an error
 * made from the handler's exception, goes back through reply. Tasks reach _ctx by a plain pointer,
 * so the destructor waits for both pools.
 */
#include "node/NodeWorker.h"

#include "lumivorexcore/dask/DaskWorksheet.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace lvxnode {

using namespace lumivorexcore;

NodeWorker::NodeWorker(int worker_id, const QString& node_root, const QString& token, int client_grace_ms,
                       QObject* parent)
    : QObject(parent)
{
    _ctx.node_root = node_root;
    _ctx.worker_id = worker_id;
    _ctx.wsm = std::make_shared<WorksheetManager>();
    // Files named in steps stay inside the node's folder.
    _ctx.confine(*_ctx.wsm);
    _ctx.worker_state = std::make_shared<NodeWorkerState>();
    _ctx.node_program = QCoreApplication::applicationFilePath();
    _ordered_pool.setMaxThreadCount(1);
    // By default an idle pool thread ends after 30 seconds. The Dask runner ends with the thread
    // that started it, so this thread is kept.
    _ordered_pool.setExpiryTimeout(-1);
    _pool.setMaxThreadCount(8);
    _server = new NodeServer(
        token, [this](const ApiRequestPtr& request, const NodeServer::Reply& reply) { _dispatch(request, reply); },
        [](const QString& line) { log_manager_glbl().get_logger().warning(line); }, this);
    auto state = _ctx.worker_state;
    _server->set_undelivered([state](const ApiRequestPtr& request, const ApiResponsePtr& response) {
        // What is kept is the failure of an ordered request whose client had gone; successes and
        // unordered answers are dropped.
        if (!request || !request->ordered() || !response || response->op_result.success)
            return;
        std::lock_guard<std::mutex> lock(state->mutex);
        state->async_op_issues_json_list << response->op_result.to_json();
    });
    _no_client = new QTimer(this);
    _no_client->setSingleShot(true);
    _no_client->setInterval(client_grace_ms);
    connect(_no_client, &QTimer::timeout, this, [client_grace_ms] {
        log_manager_glbl().get_logger().info(
            QStringLiteral("No client connected for %1 s: the worker ends").arg(client_grace_ms / 1000.0));
        QCoreApplication::quit();
    });
    // Going from one client to none starts the full grace time afresh. The start() after this
    // handler covers a worker that no client ever reaches.
    _server->set_on_clients([this](int clients) {
        if (clients > 0)
            _no_client->stop();
        else
            _no_client->start();
    });
    _no_client->start();
}

NodeWorker::~NodeWorker()
{
    _server->set_on_clients(nullptr);
    // A Dask export still running stops before its next partition and
    // removes what it wrote: the worker ends without waiting for the file.
    std::shared_ptr<DaskWorksheet> dask;
    {
        // The pointer is copied under the lock and interrupt() is called outside it, so a task
        // that needs the mutex is not held up.
        std::lock_guard<std::mutex> lock(_ctx.worker_state->mutex);
        dask = _ctx.worker_state->dask_ws;
    }
    if (dask)
        dask->interrupt();
    // The other requests first: the Dask runner, which they may be using,
    // ends with the ordered pool's thread that started it.
    _pool.waitForDone();
    _ordered_pool.waitForDone();
}

bool NodeWorker::listen(const QString& host) { return _server->listen(host); }

void NodeWorker::_dispatch(const ApiRequestPtr& request, const NodeServer::Reply& reply)
{
    const QString type = request->type_name();
    const ApiHandler handler = ApiRegistry::find_handler(type);
    if (!handler) {
        auto err = std::make_shared<ApiErrorResponse>();
        err->op_result = OPResult::make_error(QStringLiteral("This node cannot answer %1").arg(type));
        reply(err);
        return;
    }
    const bool ordered = request->ordered();
    // Counted when queued, not when started: three ordered requests give 3 if none has finished,
    // then 2, 1 and 0 as the single thread works through them. The task lowers the count before it
    // replies, so an answered request is no longer counted.
    if (ordered)
        ++_ctx.worker_state->ordered_in_progress;
    NodeContext* ctx = &_ctx;
    auto task = [ctx, handler, request, reply, ordered, type] {
        QElapsedTimer timer;
        timer.start();
        ApiResponsePtr response;
        // An exception leaving the task would end the process, so each kind becomes an answer. A
        // UserError keeps its own text; the others also name the request's type.
        try {
            response = handler(*request, *ctx);
            if (!response) {
                response = std::make_shared<ApiErrorResponse>();
                response->op_result = OPResult::make_error(QStringLiteral("No answer to %1").arg(type));
            }
        } catch (const UserError& e) {
            response = std::make_shared<ApiErrorResponse>();
            response->op_result = OPResult::from_exception(QString::fromUtf8(e.what()));
        } catch (const std::exception& e) {
            response = std::make_shared<ApiErrorResponse>();
            response->op_result =
                OPResult::from_exception(QStringLiteral("Could not answer %1: %2").arg(type, QString::fromUtf8(e.what())));
        } catch (...) {
            response = std::make_shared<ApiErrorResponse>();
            response->op_result = OPResult::from_exception(QStringLiteral("Could not answer %1").arg(type));
        }
        if (ordered)
            --ctx->worker_state->ordered_in_progress;
        log_manager_glbl().get_logger().info(QStringLiteral("%1 answered in %2 ms: %3")
                                                 .arg(type)
                                                 .arg(timer.elapsed())
                                                 .arg(response->op_result.status));
        reply(response);
    };
    if (ordered)
        _ordered_pool.start(task);
    else
        _pool.start(task);
}

} // namespace lvxnode
