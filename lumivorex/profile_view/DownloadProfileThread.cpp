#include "lumivorex/profile_view/DownloadProfileThread.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/shared/AppDef.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/FileRequests.h"
#include "lumivorexcore/node/LocalNodeAgent.h"
#include "lumivorexcore/node/WebSocketClient.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/DataProfile.h"

#include <QDir>
#include <QElapsedTimer>

using namespace lumivorexcore;

DownloadProfileThread::DownloadProfileThread(QObject* parent, AppState* bench_state, CloudNodePtr node,
                                             const QString& profile_uuid, const QString& tab_name,
                                             std::function<void()> on_finished, const QString& success_msg,
                                             const QString& error_msg)
    : LVXThread(parent, bench_state, std::move(on_finished), success_msg, error_msg),
      node(std::move(node)),
      api_manager(std::make_shared<APIManager>(bench_state->cloud_manager)),
      profile_uuid(profile_uuid),
      tab_name(tab_name)
{
}

DownloadProfileThread::~DownloadProfileThread() = default;

namespace {

bool profile_listed(const ApiResponsePtr& response, const QString& profile_file_name)
{
    const auto* status = dynamic_cast<const GetFileStatusResponse*>(response.get());
    if (!status)
        return false;
    for (const FileStatus& f : status->file_status_list)
        if (f.file_path.endsWith(profile_file_name) && f.file_size > 0)
            return true;
    return false;
}

} // namespace

void DownloadProfileThread::_run()
{
    // The id names a file here and on the node.
    if (!DataProfile::is_profile_uuid(profile_uuid))
        throw UserError(QStringLiteral("Not a profile id: %1").arg(profile_uuid));
    CreateWorkerResult worker = api_manager->create_worker(node);
    op_result = worker.op_result;
    // The worker ends with the work, whatever its outcome. A kill that fails
    // leaves that outcome as it is: a downloaded report is whole, and a
    // worker left without a client ends by itself after its idle time.
    struct KillWorker {
        DownloadProfileThread* self;
        int worker_id;
        ~KillWorker()
        {
            try {
                self->api_manager->kill_worker(self->node, worker_id);
            } catch (const std::exception& e) {
                self->logger.error(QStringLiteral("Could not end the profile's node worker: ") +
                                   QString::fromUtf8(e.what()));
            }
        }
    } kill_worker{this, worker.worker_id};
    if (!op_result.success)
        return;

    const WebSocketClientPtr webs_client = worker.webs_client;
    const QString profile_file_name = DataProfile::profile_file_name(profile_uuid);
    const bool local = webs_client && webs_client->is_local_node();
    const QString node_profile_dir = DataProfile::profile_dir(local ? LocalNodeAgent::node_home()
                                                                    : CoreDef::NODE_HOME_PATH());
    const QString node_profile_path = node_profile_dir + QLatin1Char('/') + profile_file_name;
    GetFileStatusRequest get_file_status_request;
    get_file_status_request.node_path_list = QStringList{node_profile_path};
    get_file_status_request.recursive = false;

    const int recheck_msec = int(1000 * (recheck_sec > 0 ? recheck_sec : AppDef::SLEEP_TO_RECHECK_PROFILE));
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (isInterruptionRequested()) {
            op_result = OPResult::make_error(QStringLiteral("Stopped waiting for the profile"));
            return;
        }
        if (profile_listed(api_manager->get_response(get_file_status_request, webs_client), profile_file_name))
            break;
        if (waited.elapsed() >= qint64(max_wait_sec) * 1000) {
            op_result = OPResult::make_error(
                QStringLiteral("The profile was not ready after %1 seconds").arg(max_wait_sec),
                QStringLiteral("%1 did not appear on the node").arg(node_profile_path));
            return;
        }
        // Sleeps in short slices so a stop request is seen at once.
        QElapsedTimer pause;
        pause.start();
        while (pause.elapsed() < recheck_msec && !isInterruptionRequested())
            msleep(50);
    }

    const QString temp_dir = QDir::tempPath();
    temp_file = QDir(temp_dir).filePath(profile_file_name);
    api_manager->download_files(QStringList{node_profile_path}, temp_dir, node_profile_dir, false, false, webs_client,
                                [this] { return isInterruptionRequested(); });
    logger.debug(QStringLiteral("Profile ready in ") + *temp_file);
}
