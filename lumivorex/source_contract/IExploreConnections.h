#pragma once
// The contract of every data-source explorer of the Explore tab, and the base
// of the explorers that show their source as a folder tree.
//
// The Explore tab builds one explorer per kind, shows one at a time and drives
// it through this interface. The base gives each explorer its kind's name and
// icon, the cloud-node question, a cache of worker clients on cloud nodes (one
// per node, reused while its connection is open and replaced once it is found
// closed) and the preview of a selection through a node worker.
//
// Explorers are not QObjects; the finish callbacks of their threads hold a
// weak token, so an answer that arrives after the explorer is gone is dropped.
// A preview still running when it is stopped, or when its explorer goes,
// has its worker ended: the worker stops its database statement on the
// server as it ends, and the preview's answer is dropped.
// GUI thread only, except get_explore_webs_client (also listing threads).
#include "lumivorex/source_contract/ExploreTask.h"

#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/fwd.h"

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class AppState;
class MsgBox;
class PreviewManager;
class PreviewThread;
class LVXDirectoryTreeElement;
class QVBoxLayout;
class QWidget;

namespace lumivorexcore {
class Logger;
}

// A connection configuration, or an error text when the input is not valid.
using ConnConfAnswer = std::pair<lumivorexcore::ConnConfPtr, QString>;

class IExploreConnections {
public:
    IExploreConnections(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
                        std::shared_ptr<lumivorexcore::APIManager> api_manager, AppState* bench_state,
                        ExploreTaskPtr explore_task = nullptr);
    virtual ~IExploreConnections();
    IExploreConnections(const IExploreConnections&) = delete;
    IExploreConnections& operator=(const IExploreConnections&) = delete;

    // The kind's display name and icon, asked of the engine once.
    QString get_name();
    QIcon get_icon();
    // Drops the cached clients of nodes that are no longer ready (their
    // workers are left alone).
    void update_node_instance_id_webs_client_dict();

    // Builds the explorer's sections once.
    virtual void create_widgets_and_event_handlers() = 0;
    virtual void display() = 0;
    virtual void hide() = 0;
    virtual void refresh_ui() = 0;
    virtual void reload() = 0;
    virtual void show_ui() = 0;
    virtual void display_default_data() = 0;
    virtual void on_preview_ready(const std::optional<QString>& key, int64_t total_rows) = 0;
    virtual void on_delete() = 0;
    virtual ConnConfAnswer get_conn_conf() = 0;

    // True with a ready cloud node; otherwise offers to launch one
    // ("Cloud node needed") and returns false.
    bool _verify_cloud_node();
    // The worker client on the current ready node, from the cache or new;
    // none (after an error box with `show_error`) without a node or a worker.
    lumivorexcore::WebSocketClientPtr get_explore_webs_client(bool show_error = true);
    // Starts the preview of the selection on the node's worker.
    virtual void get_preview_data();
    // The preview thread's finish callback (GUI thread).
    void _on_api_get_preview_data(PreviewThread* thread);
    // True from the start of a preview until it answers, fails or is stopped.
    bool preview_running() const { return !_preview_thread.isNull(); }
    // Stops the running preview, if any: its answer is dropped and its
    // worker is ended off the GUI thread (the next preview gets a new one).
    // True when one was running.
    bool stop_preview();
    // How long a preview may take before it is given up (and its worker
    // ended, as by stop_preview).
    int preview_timeout_ms;
    // A preview the node refused (GUI thread); by default only logged.
    virtual void on_preview_failed(const lumivorexcore::OPResult& result);
    void update_explore_task(const ExploreTaskPtr& explore_task);
    static void change_font_size(QWidget* widget, std::optional<double> increment_size = std::nullopt,
                                 std::optional<double> decrement_size = std::nullopt,
                                 std::optional<bool> is_bold = std::nullopt);
    // The class name, for log lines.
    virtual QString class_name() const = 0;

    lumivorexcore::Logger& logger;
    std::optional<lumivorexcore::LVXConn> conn_type;
    std::optional<QString> name;
    std::optional<QIcon> icon;
    QPointer<QWidget> parent_widget;
    QPointer<QVBoxLayout> parent_v_layout;
    PreviewManager* preview_manager;
    std::shared_ptr<lumivorexcore::APIManager> api_manager;
    AppState* bench_state;
    ExploreTaskPtr explore_task;
    std::unique_ptr<MsgBox> notice_box;
    std::map<QString, lumivorexcore::WebSocketClientPtr> node_instance_id_webs_client_dict;
    std::shared_ptr<LVXDirectoryTreeElement> selected_tree_element;

protected:
    // A preview started (true) or ended (false) in any way.
    virtual void on_preview_running(bool) {}
    // Alive as long as the explorer; thread callbacks hold weak references.
    std::weak_ptr<int> _alive_token() const { return _alive; }

private:
    // stop_preview but for on_preview_running.
    bool _stop_preview_thread();
    // Ends `client`'s worker on a thread of its own and drops it from the
    // cache.
    void _end_worker(const lumivorexcore::WebSocketClientPtr& client);
    // Drops `client` from the cache (when it is there).
    void _forget_webs_client(const lumivorexcore::WebSocketClientPtr& client);

    QPointer<PreviewThread> _preview_thread;
    std::mutex _webs_client_dict_mutex;
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};
