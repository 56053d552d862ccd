/*
 * Stops the workers that ready cloud nodes still list, one node after another, under a single
 * deadline for the whole pass. Each kill runs on a detached thread and hands its result back
 * through a promise, while the calling thread waits inside the notice window. A time-out, an
 * unsuccessful result and an exception end alike: the node's name goes into the returned list and
 * a line about it into the notice.
 */
#include "lumivorex/node_common/NodeCleanUp.h"

#include "lumivorex/bench_state/ShutdownNotice.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/result/Err.h"

#include <exception>
#include <future>
#include <thread>

using namespace lumivorexcore;

NodeCleanUp::NodeCleanUp(std::shared_ptr<CloudManager> cloud_manager_, std::chrono::milliseconds time_out_,
                         KillWorkers kill_workers)
    : logger(log_manager_glbl().get_logger()), cloud_manager(std::move(cloud_manager_)), time_out(time_out_),
      _kill_workers(std::move(kill_workers))
{
    // The default captures a copy of the shared pointer and not `this`, since a detached kill may
    // still run when this object is gone.
    if (!_kill_workers)
        _kill_workers = [cm = cloud_manager](const CloudNodePtr& node, const QStringList& ids) {
            APIManager api_manager(cm);
            return api_manager.kill_workers(node, ids);
        };
}

QStringList NodeCleanUp::clean_up_workers()
{
    using Clock = std::chrono::steady_clock;
    // A steady clock does not move with changes of the system time. With a time-out of 10000 ms, a
    // first node that takes 7 s leaves about 3 s for all the others.
    const Clock::time_point deadline = Clock::now() + time_out;
    ShutdownNotice notice;
    QStringList left;
    for (const CloudNodePtr& node : cloud_manager->node_list()) {
        if (!node || !node->ready())
            continue;
        const QStringList worker_id_list = node->worker_id_list();
        if (worker_id_list.isEmpty())
            continue;
        const QString failure_text =
            QStringLiteral("Could not kill workers of ") + node->name + QStringLiteral(". Consider resetting cloud node");
        auto tell = [&] {
            left << node->name;
            notice.add_left(QStringLiteral("The workers of cloud node %1 could not be stopped: they may still run on "
                                           "the node. Consider resetting cloud node %1.")
                                .arg(node->name));
        };
        auto leave = [&](const QString& why) {
            logger.info(failure_text + why);
            tell();
        };
        try {
            logger.debug(QStringLiteral("Killing %1 workers of %2").arg(worker_id_list.size()).arg(node->name));
            const Clock::duration left_time = deadline - Clock::now();
            if (left_time <= Clock::duration::zero()) {
                leave(QStringLiteral(" (shut-down time-out reached)"));
                continue;
            }
            const auto left_msec = std::chrono::duration_cast<std::chrono::milliseconds>(left_time).count();
            // Rounded up to whole seconds: 2500 ms is shown as 3 s, and 1 ms as 1 s, not 0.
            notice.say(QStringLiteral("Stopping the workers of cloud node %1 (waiting up to %2 s)")
                           .arg(node->name)
                           .arg((left_msec + 999) / 1000));
            // The kill runs on a thread of its own so that a node that does
            // not answer cannot hold up the quit beyond the deadline.
            auto promise = std::make_shared<std::promise<OPResult>>();
            // The lambda shares ownership of the promise, so a late kill can still store its
            // result after this loop has moved on. Dropping a future that came from a promise does
            // not block, unlike one from std::async.
            std::future<OPResult> future = promise->get_future();
            std::thread([kill = _kill_workers, node, worker_id_list, promise]() {
                // An exception that left the thread's function would end the program. It is stored
                // instead and raised again by future.get(), where the outer catch reports it.
                try {
                    promise->set_value(kill(node, worker_id_list));
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            }).detach();
            const bool answered = notice.wait(
                [&future] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                int(left_msec));
            if (!answered) {
                leave(QStringLiteral(" (no answer within the shut-down time-out)"));
                continue;
            }
            const OPResult op_result = future.get();
            if (!op_result.success)
                leave(QString());
        } catch (...) {
            logger.info(failure_text, true);
            tell();
        }
    }
    return left;
}
