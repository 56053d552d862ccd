#include "lumivorex/browser_view/ExtSvcTab.h"

#include "lumivorex/shared/AppDef.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/browser_view/CreateTunnelForExtSvcThread.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/tab/TabAction.h"

#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/tunnel/TCPTunnelManager.h"

#include <QAction>
#include <QUrl>

namespace {
const QString FAILURE_TEXT = QStringLiteral("Could not connect to cloud node and display the page.");

// How the tab of a known service looks; other services look like a plain page.
struct ServiceLook {
    QString svc_name;
    QIcon (IconManager::*icon)() const;
    QString page_name;
    QString loading_msg;
};

const ServiceLook* look_of(const QString& svc_name)
{
    static const ServiceLook looks[] = {
        {QStringLiteral("jupyter_lab"), &IconManager::jupyter_icon, QStringLiteral("Cloud Jupyter Notebook"),
         QStringLiteral("..Connecting to Jupyter Lab Service on Cloud Node..")},
        {QStringLiteral("mlflow"), &IconManager::mlflow_icon, QStringLiteral("Cloud MLflow UI"),
         QStringLiteral("..Connecting to MLflow Service on Cloud Node..")},
        {QStringLiteral("airflow"), &IconManager::airflow_icon, QStringLiteral("Cloud Airflow UI"),
         QStringLiteral("..Connecting to Airflow Service on Cloud Node..")},
    };
    for (const ServiceLook& look : looks)
        if (look.svc_name == svc_name)
            return &look;
    return nullptr;
}
} // namespace

ExtSvcTab::ExtSvcTab(const ConstructionKey& key, const QString& svc_name_, const QString& local_url_,
                     lumivorexcore::CloudNodePtr node_, int tab_id, const QString& tab_name, AppState* bench_state,
                     const QString& tool_tip, TabState state)
    : WebPageTab(key, tab_id, tab_name, bench_state, std::nullopt, tool_tip, state),
      svc_name(svc_name_),
      node(std::move(node_)),
      local_url(local_url_),
      additional_start_args(_get_additional_start_args()),
      api_manager(std::make_shared<lumivorexcore::APIManager>(bench_state->cloud_manager))
{
    _register_thread_member(QStringLiteral("create_tunnel_for_ext_svc_thread"), create_tunnel_for_ext_svc_thread);
    create_tunnel_for_ext_svc_thread =
        new CreateTunnelForExtSvcThread(bench_state->main_frame, bench_state, svc_name, node, api_manager,
                                        additional_start_args, guarded_handler([this]() { _tunnel_conn_finished(); }));
    create_tunnel_for_ext_svc_thread->start();
}

ExtSvcTab::~ExtSvcTab() = default;

QString ExtSvcTab::fill_port(const QString& url_template, int port)
{
    QString url = url_template;
    url.replace(QStringLiteral("{port}"), QString::number(port));
    return url;
}

void ExtSvcTab::_tunnel_conn_finished()
{
    CreateTunnelForExtSvcThread* thread = create_tunnel_for_ext_svc_thread.data();
    if (!thread)
        return;
    // Without a tunnel the tab has nothing to show: it goes with the message.
    if (!thread->op_result.success) {
        notify_op_result(thread->op_result, true, false, FAILURE_TEXT);
        signals_()->on_remove_tab(tab_id);
        return;
    }
    if (!thread->local_port) {
        popup_error(FAILURE_TEXT);
        signals_()->on_remove_tab(tab_id);
        return;
    }
    tunnel_port = thread->local_port;
    local_url = fill_port(local_url, *thread->local_port);
    display_web_page(local_url);
}

QString ExtSvcTab::address_to_open(const QString& url) const
{
    const QUrl u(url);
    static const QString tunnel_host = QUrl(AppDef::NODE_SERVICE_TUNNEL_URL).host();
    if (!tunnel_port || u.host() != tunnel_host || u.port() != *tunnel_port)
        return url;
    QString target = u.path(QUrl::FullyEncoded);
    if (target.isEmpty())
        target = QStringLiteral("/");
    if (u.hasQuery())
        target += QLatin1Char('?') + u.query(QUrl::FullyEncoded);
    if (u.hasFragment())
        target += QLatin1Char('#') + u.fragment(QUrl::FullyEncoded);
    try {
        return bench_state->tcp_tunnel_manager->entry_url(*tunnel_port, target);
    } catch (const std::exception&) {
        return url; // the tunnel is gone: the page says it cannot be reached
    }
}

std::optional<QString> ExtSvcTab::_get_additional_start_args() const
{
    if (svc_name != QLatin1String("mlflow"))
        return std::nullopt;
    const lumivorexcore::CoreConf& conf = lumivorexcore::core_conf_glbl();
    QString args;
    const std::optional<QString> store = conf.mlflow__db_conn_str();
    if (store && !store->isEmpty())
        args += QStringLiteral(" --backend-store-uri ") + *store + QStringLiteral(" ");
    const std::optional<QString> artifacts = conf.mlflow__artifacts_uri();
    if (artifacts && !artifacts->isEmpty())
        args += QStringLiteral(" --default-artifact-root ") + *artifacts + QStringLiteral(" --artifacts-destination ") +
                *artifacts + QStringLiteral(" ");
    if (args.isEmpty())
        return std::nullopt;
    return args;
}

std::optional<QIcon> ExtSvcTab::icon() const
{
    if (const ServiceLook* look = look_of(svc_name))
        return (icons()->*(look->icon))();
    return WebPageTab::icon();
}

QString ExtSvcTab::page_name() const
{
    const ServiceLook* look = look_of(svc_name);
    return look ? look->page_name : WebPageTab::page_name();
}

QString ExtSvcTab::loading_msg() const
{
    const ServiceLook* look = look_of(svc_name);
    return look ? look->loading_msg : WebPageTab::loading_msg();
}

TabNameRightClickActions ExtSvcTab::get_tab_name_right_click_actions()
{
    if (svc_name != QLatin1String("jupyter_lab"))
        return WebPageTab::get_tab_name_right_click_actions();
    QList<QAction*> actions;
    for (const auto& tab_action : tab_action_list)
        if ((tab_action->name == QLatin1String("reload") || tab_action->name == QLatin1String("open_in_browser")) &&
            tab_action->popup_action)
            actions << tab_action->popup_action;
    return TabNameRightClickActions{std::nullopt, actions};
}
