#include "lumivorex/browser_view/CreateTunnelForExtSvcThread.h"

#include "lumivorex/bench_state/AppState.h"

#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/tunnel/TCPTunnelManager.h"

CreateTunnelForExtSvcThread::CreateTunnelForExtSvcThread(QObject* parent, AppState* bench_state,
                                                         const QString& svc_name, lumivorexcore::CloudNodePtr node,
                                                         std::shared_ptr<lumivorexcore::APIManager> api_manager,
                                                         const std::optional<QString>& additional_start_args,
                                                         std::function<void()> on_finished, const QString& success_msg,
                                                         const QString& error_msg)
    : LVXThread(parent, bench_state, std::move(on_finished), success_msg, error_msg),
      svc_name(svc_name),
      node(std::move(node)),
      api_manager(std::move(api_manager)),
      additional_start_args(additional_start_args)
{
}

void CreateTunnelForExtSvcThread::_run()
{
    local_port = bench_state->tcp_tunnel_manager->get_or_start_known_service(
        svc_name, node, *api_manager, /*auto_start_after_failure=*/false, /*singleton_service_per_node=*/true,
        additional_start_args, /*page_user=*/true);
}
