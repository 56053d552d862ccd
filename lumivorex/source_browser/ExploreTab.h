#pragma once
// The Explore tab: the list of data-source kinds at the left, the chosen
// kind's explorer and the shared "Preview" section at the right, the key line
// and OK / Cancel under them. It answers explore tasks (load, save target,
// path selection) through on_explore_task_finished, and from it files are
// copied, uploaded and downloaded through the transfer tab, folders made,
// node files deleted, scripts run and database drivers installed on the
// current cloud node. One instance lives as long as the main window.
#include "lumivorex/common_widgets/LVXThread.h"
#include "lumivorex/source_contract/ExploreTask.h"
#include "lumivorex/source_contract/IExploreConnections.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/tab/Tab.h"

#include "lumivorexcore/fwd.h"

#include <QListWidget>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CloudNodeExplorer;
class PreviewManager;
class QDialogButtonBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;

class ExploreListWidget : public QListWidget {
    Q_OBJECT

public:
    ExploreListWidget(QWidget* parent, AppState* bench_state);
    AppState* bench_state;
};

// Runs one script on the current cloud node through a worker of its own,
// which it ends afterwards whatever happened.
class RunScriptThread : public LVXThread {
    Q_OBJECT

public:
    RunScriptThread(QObject* parent, AppState* bench_state, std::shared_ptr<lumivorexcore::APIManager> api_manager,
                    const QString& script_path, bool run_as_sudo, std::function<void()> on_finished = nullptr,
                    const QString& success_msg = QString(), const QString& error_msg = QString(),
                    bool trusted_installer = false);

    std::shared_ptr<lumivorexcore::APIManager> api_manager;
    QString script_path;
    bool run_as_sudo;
    // The node must hold the script as an installer only root can change.
    bool trusted_installer;

protected:
    void _run() override;
};

// The one tab through which the user picks a data source. Beyond the tab's
// listed operations it has: make(), since its explorers can only be built
// on the finished tab (as every tab kind is made, through the tab base's
// construction key); the key line's Enter (_on_key_entered) and the listing
// of a finished transfer's folder (_on_file_transfer_done), which users of the
// key line and of uploads expect; and RunScriptThread's trusted_installer,
// which keeps a driver installer from running as root unless only root can
// change it on the node.
class ExploreTab : public Tab {
public:
    static inline const QString ACTION_NAME_UPLOAD = QStringLiteral("upload");
    static inline const QString ACTION_NAME_DOWNLOAD = QStringLiteral("download");
    static inline const QString ACTION_NAME_RUN_SCRIPT = QStringLiteral("run_script");
    static inline const QString ACTION_NAME_NEW_FOLDER = QStringLiteral("new_folder");
    static inline const QString ACTION_NAME_INSTALL_DRIVER = QStringLiteral("install_driver");
    static inline const QString ACTION_NAME_COPY = QStringLiteral("copy");
    static inline const QString ACTION_NAME_PASTE = QStringLiteral("paste");
    static inline const QString ACTION_NAME_DELETE = QStringLiteral("delete");
    // Address of a node file in the notebook service; "{port}" is the local
    // tunnel's port, filled in by the page tab.
    static inline const QString NOTEBOOK_URL_TEMPLATE = AppDef::NODE_SERVICE_TUNNEL_URL + QStringLiteral("/doc/tree/");
    static inline const QString DRIVER_INSTALLER_TEMPLATE =
        QStringLiteral("/home/ubuntu/lumivorex/scripts/connectors/install_{}_driver.sh");

    using ExplorerFactory = std::function<std::unique_ptr<IExploreConnections>(
        QWidget*, QVBoxLayout*, PreviewManager*, std::shared_ptr<lumivorexcore::APIManager>, AppState*,
        ExploreTaskPtr)>;

    // The tab, built and with its explorers; `explore_task` is required.
    static std::unique_ptr<ExploreTab> make(int tab_id, const QString& tab_name, AppState* bench_state,
                                            ExploreTaskPtr explore_task, TabState state = TabState::UNKNOWN);

    ExploreTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
               ExploreTaskPtr explore_task, TabState state = TabState::UNKNOWN);
    ~ExploreTab() override;

    IExploreConnections* active_conn_explorer() const;
    void set_active_conn_explorer(IExploreConnections* value);

    bool open(const std::optional<QVariantMap>& open_dict = std::nullopt) override;
    void on_preview_ready();
    void setup_visibility() {}
    void create_event_handlers();
    void _connect_to_global_signals();

    // The key line and the answers.
    void _on_explore_select_key(const QString& key);
    void _on_reload();
    // A finished transfer into the shown node's files lists its target
    // folder again.
    void _on_file_transfer_done(const lumivorexcore::FileTransferDefPtr& def);
    QString _get_selected_key() const;
    // Enter in the key line: a typed local path is gone to (listed, and
    // previewed when it is a file that previews).
    void _on_key_entered();
    void _on_ok();
    // The active explorer's configuration to load; none when there is nothing
    // to load (no explorer, no valid choice, or a node file the notebook opens).
    lumivorexcore::ConnConfPtr _conn_conf_to_load();
    void _on_ok_load();
    void _on_ok_save();
    void _on_quick_load();
    lumivorexcore::CloudNodePtr _get_node_for_explore_task(const lumivorexcore::ConnConfPtr& conn_conf) const;
    static bool _can_be_opened_with_notebook(const QString& path);
    void _on_open_node_file_with_notebook(const QString& path);
    // The address of a node file in the classic notebook (NodeNotebook::url).
    static QString notebook_url(QString path, const lumivorexcore::CloudNodePtr& node);

    // Kinds and explorers.
    void _create_connection_explorers();
    void _populate_connection_explorer_list_items(const std::optional<ConnTypeList>& enabled_conn_type_list = std::nullopt,
                                                  const std::optional<ConnTypeList>& disabled_conn_type_list = std::nullopt);
    void _on_current_conn_type_changed();
    void _select_default_conn_type();
    void gained_focus() override;
    void update_explore_task(const ExploreTaskPtr& explore_task);
    void _on_cancel();
    // Stops every explorer's running preview (its query on the server too).
    void stop_previews();
    void lost_focus() override;
    void _explore_task_finished();

    // Action visibility.
    void _change_actions_visibility();
    void reset_toolbar_actions() override;
    void _show_upload_action() { _set_action_visible(ACTION_NAME_UPLOAD, true); }
    void _hide_upload_action() { _set_action_visible(ACTION_NAME_UPLOAD, false); }
    void _show_download_action() { _set_action_visible(ACTION_NAME_DOWNLOAD, true); }
    void _hide_download_action() { _set_action_visible(ACTION_NAME_DOWNLOAD, false); }
    void _show_copy_and_paste_actions();
    void _hide_copy_and_paste_actions();
    void _show_run_script_icon() { _set_action_visible(ACTION_NAME_RUN_SCRIPT, true); }
    void _hide_run_script_icon() { _set_action_visible(ACTION_NAME_RUN_SCRIPT, false); }
    void _show_new_folder_icon() { _set_action_visible(ACTION_NAME_NEW_FOLDER, true); }
    void _hide_new_folder_icon() { _set_action_visible(ACTION_NAME_NEW_FOLDER, false); }
    void _show_install_driver_icon() { _set_action_visible(ACTION_NAME_INSTALL_DRIVER, true); }
    void _hide_install_driver_icon() { _set_action_visible(ACTION_NAME_INSTALL_DRIVER, false); }
    void _show_delete_icon() { _set_action_visible(ACTION_NAME_DELETE, true); }
    void _hide_delete_icon() { _set_action_visible(ACTION_NAME_DELETE, false); }

    // Cloud set-up prompt.
    bool _needs_cloud_setup() const;
    void _push_for_cloud_setup();

    // File commands.
    void copy() override { _on_copy(); }
    void paste() override { _on_paste(); }
    bool _verify_cloud_node();
    // The active explorer's configuration for a transfer, or the reason
    // there is none.
    ConnConfAnswer _transfer_conn_conf() const;
    // The active explorer is one whose files transfers copy: local files
    // (Copy and Paste only), node files or S3.
    bool _active_can_transfer(bool with_local_files) const;
    void _on_copy();
    // True when the selection became the source of the next paste.
    bool _set_source_with_selection();
    void _on_paste();
    // Asks for the transfer of `source_paths` (`path_to_cut`, their common
    // folder, left out at the target) into `target_dir`.
    void _request_transfer(const lumivorexcore::ConnConfPtr& source_conf,
                           const lumivorexcore::CloudNodePtr& from_node, const QStringList& source_paths,
                           const QString& path_to_cut, const lumivorexcore::ConnConfPtr& target_conf,
                           const lumivorexcore::CloudNodePtr& target_node, const QString& target_dir);
    void _on_upload();
    void _on_download();
    void _on_new_folder();
    void _on_delete();
    void _on_run_script();
    void _on_install_driver();
    void _run_script_finished(RunScriptThread* thread);

    ExploreTaskPtr explore_task;
    ExploreResultPtr explore_result;
    std::shared_ptr<lumivorexcore::APIManager> api_manager;
    std::unique_ptr<PreviewManager> preview_manager;
    std::vector<ExplorerFactory> connection_explorer_types;
    std::vector<std::unique_ptr<IExploreConnections>> connection_explorers;

    QHBoxLayout* primary_h_layout = nullptr;
    ExploreListWidget* conn_type_list_widget = nullptr;
    QVBoxLayout* primary_v_layout = nullptr;
    QVBoxLayout* secondary_v_layout = nullptr;
    QHBoxLayout* h_layout_inside_secondary_v_layout = nullptr;
    QLineEdit* selected_key_line_edit = nullptr;
    QDialogButtonBox* button_box = nullptr;
    QVBoxLayout* container_v_layout = nullptr;
    QPointer<QLabel> toolbar_title;
    QPointer<QAction> toolbar_title_action;

    // The remembered copy source; none before a copy succeeded.
    lumivorexcore::ConnConfPtr source_conn_conf;
    lumivorexcore::CloudNodePtr source_node;
    QStringList source_path_list;
    QString source_path_to_cut;
    QPointer<RunScriptThread> run_script_thread;

protected:
    void _create_widgets() override;
    void _create_actions() override;

private:
    void _init_explorers();
    void _set_action_visible(const QString& name, bool visible);
    void _start_run_script(const QString& script_path, bool run_as_sudo, const QString& success_msg,
                           const QString& error_msg, bool trusted_installer);
    template <class T>
    T* _active_as() const
    {
        return dynamic_cast<T*>(active_conn_explorer());
    }
    // Asks for the settings dialog, where a cloud user is added.
    void _show_settings_dialog_to_create_new_user();
};
