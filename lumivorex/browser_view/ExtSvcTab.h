#pragma once
#include "lumivorex/browser_view/WebPageTab.h"

#include "lumivorexcore/fwd.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class CreateTunnelForExtSvcThread;

namespace lumivorexcore {
class APIManager;
}

// The web pages of a service of a cloud node ("jupyter_lab": the notebook
// server, "mlflow": the model registry, "airflow": the workflow scheduler).
// The constructor starts a CreateTunnelForExtSvcThread; when the tunnel is
// up, every "{port}" of `local_url` becomes the tunnel's local port and the
// page is shown (without the web engine: opened in the system web browser
// and the tab removed). A failure is reported with "Could not connect to
// cloud node and display the page." and removes the tab. The tunnel and the service stay when the tab closes. The tunnel
// lets in only pages opened through its one-time addresses (address_to_open).
class ExtSvcTab : public WebPageTab {
public:
    ExtSvcTab(const ConstructionKey& key, const QString& svc_name, const QString& local_url,
              lumivorexcore::CloudNodePtr node, int tab_id, const QString& tab_name, AppState* bench_state,
              const QString& tool_tip = QString(), TabState state = TabState::UNKNOWN);
    ~ExtSvcTab() override;

    const QString svc_name;
    const lumivorexcore::CloudNodePtr node;
    // The template until the tunnel is up, then the filled URL.
    QString local_url;
    const std::optional<QString> additional_start_args;
    std::shared_ptr<lumivorexcore::APIManager> api_manager;
    QPointer<CreateTunnelForExtSvcThread> create_tunnel_for_ext_svc_thread;
    // The tunnel's local port once it is up.
    std::optional<int> tunnel_port;

    void _tunnel_conn_finished();
    // The model registry's start options from the core settings; none for
    // every other service or without settings.
    std::optional<QString> _get_additional_start_args() const;
    // Every "{port}" of the template replaced by the port.
    static QString fill_port(const QString& url_template, int port);

    std::optional<QIcon> icon() const override;
    QString page_name() const override;
    QString loading_msg() const override;
    // For an address on the tunnel: a one-time address leading to its page.
    QString address_to_open(const QString& url) const override;
    TabNameRightClickActions get_tab_name_right_click_actions() override;
};
