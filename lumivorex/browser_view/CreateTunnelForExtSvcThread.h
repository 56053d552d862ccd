#pragma once
#include "lumivorex/common_widgets/LVXThread.h"

#include "lumivorexcore/fwd.h"

#include <QString>

#include <memory>
#include <optional>

namespace lumivorexcore {
class APIManager;
}

// Asks the application's tunnel manager for a node service (started on the
// node when needed, one per node, no second start after a failure) through
// a worker of the page's own, which the node counts as a user of the
// service (get_or_start_known_service's `page_user`), and keeps the local
// port it is reachable on. The tunnel manager's failure becomes the failed
// op_result. Touches no widget.
class CreateTunnelForExtSvcThread : public LVXThread {
    Q_OBJECT

public:
    CreateTunnelForExtSvcThread(QObject* parent, AppState* bench_state, const QString& svc_name,
                                lumivorexcore::CloudNodePtr node, std::shared_ptr<lumivorexcore::APIManager> api_manager,
                                const std::optional<QString>& additional_start_args = std::nullopt,
                                std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                                const QString& error_msg = QString());

    const QString svc_name;
    const lumivorexcore::CloudNodePtr node;
    const std::shared_ptr<lumivorexcore::APIManager> api_manager;
    // None until the request has returned; then the port, or none.
    std::optional<int> local_port;
    const std::optional<QString> additional_start_args;

protected:
    void _run() override;
};
