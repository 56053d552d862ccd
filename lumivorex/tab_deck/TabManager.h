#pragma once
#include "lumivorex/dialog_pack2/SaveDialog.h"
#include "lumivorex/tab/Tab.h"

#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/fwd.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class AppState;
class CloudNodeSelect;
class CloudTab;
class DeletedTab;
class ExploreTab;
class ExploreTask;
class ExploreResult;
class MsgBox;
class QAction;
class QMainWindow;
class QTabWidget;
class WSTab;

namespace lumivorexcore {
class Logger;
}

// The one owner of every tab of the workbench.
//
// The registry `tab_list` holds every tab added since start, in order of
// addition: shown tabs, hidden tabs and the DeletedTab placeholders of closed
// tabs. It never shrinks: a closed tab's entry is replaced in place by a
// placeholder with the same id and the name followed by "_deleted", so tab ids
// are never reused and a closed tab's name is free again. Tab names are unique
// among all entries.
//
// The manager answers the signal hub's tab requests, swaps the tabs' actions
// in the main window when the current page changes, and creates worksheet
// tabs from files, node files, frames and the clipboard.
//
// Not a QObject; its connections live on an internal context object in the
// GUI thread. GUI thread only.
class TabManager {
public:
    explicit TabManager(AppState* bench_state);
    ~TabManager();
    TabManager(const TabManager&) = delete;
    TabManager& operator=(const TabManager&) = delete;

    lumivorexcore::Logger& logger;
    AppState* const bench_state;
    std::unique_ptr<MsgBox> notice_box;
    int last_tab_id = 1;
    int active_tab_id = -1;
    int previous_tab_id = -1;

    QMainWindow* main_frame() const;
    QTabWidget* tab_holder() const;

    // The registry, in order (owned by the manager).
    std::vector<Tab*> tab_list() const;
    // Entries that are not DeletedTab placeholders: what the tab limit counts.
    int live_tab_count() const;

    // Lookups; absence is none or -1.
    Tab* get_tab(int tab_id) const;
    int get_tab_id(int tab_holder_index) const;
    int get_current_tab_id() const;
    Tab* get_current_tab() const;
    WSTab* get_current_sheet_view() const;
    Tab* get_tab_by_name(const QString& tab_name) const;
    std::optional<int> _get_tab_index_of(Tab* tab) const;
    std::vector<std::shared_ptr<lumivorexcore::WorksheetManager>> get_active_wsm_list() const;

    // Registers (when new), names uniquely, shows and (by default) makes the
    // tab current. The manager takes ownership.
    void add_tab(std::unique_ptr<Tab> tab, std::optional<int> tab_index = std::nullopt,
                 bool display_immediately = true);
    void _display_tab(Tab* tab);
    void _on_display_tab(int tab_id);
    void _on_remove_tab(int tab_id);

    // Tab names.
    static QString _increment_tab_name(const QString& tab_name);
    int _tab_name_count(const QString& tab_name) const;
    bool _tab_name_exists(const QString& tab_name) const;
    QString _get_session_unique_tab_name(const QString& tab_name) const;
    // The file's name without its extension, made unique; `local_path`: a
    // path of this computer, where only "/" separates (see FilePathUtil).
    QString generate_tab_name_from_file_path(const QString& file_path, bool local_path = true) const;
    void _update_tab_name_to_be_session_unique(Tab* tab);

    // Worksheet tabs. create_sheet_view builds a tab (neither opened nor
    // registered), or none after telling the user about the tab limit.
    std::unique_ptr<WSTab> create_sheet_view(const lumivorexcore::ConnConfPtr& conn_conf = nullptr,
                                             const QString& tab_name = QStringLiteral("Sheet"),
                                             const lumivorexcore::CloudNodePtr& node = nullptr,
                                             const lumivorexcore::EngConfPtr& eng_conf = nullptr,
                                             const lumivorexcore::SamplingSettingsPtr& sampling_settings = nullptr);
    void _on_open_sheet_view(const QString& file_path, const QString& tab_name, bool delete_after_open);
    void _on_open_sheet_view_from_node(const lumivorexcore::CloudNodePtr& node, const QString& file_path,
                                       const QString& tab_name, bool delete_after_open);
    void _display_in_memory_conn(const lumivorexcore::DataFramePtr& df, const QString& tab_name,
                                 const QString& activity_log);
    // The new worksheet takes the old one's place once it is READY; a load
    // that fails leaves the old worksheet as it was and is reported.
    void _on_replace_sheet_view(int current_tab_id, const QString& tab_name, const lumivorexcore::CloudNodePtr& node,
                                const lumivorexcore::ConnConfPtr& conn_conf,
                                const lumivorexcore::EngConfPtr& eng_conf = nullptr,
                                const lumivorexcore::SamplingSettingsPtr& sampling_settings = nullptr,
                                const lumivorexcore::StepList& initial_steps = {});
    // A graph tab on the worksheet's current frame, its column names and
    // types and its selected columns, named after the worksheet with
    // " graph". Shown when its dialog is accepted; otherwise deleted unshown.
    void create_plot_view(WSTab* parent_sheet_view);
    // A profile tab for a data profile being built on `cloud_node`; it waits
    // for the profile, then shows it. Named uniquely after `profile_name`.
    void create_profile_view(const lumivorexcore::CloudNodePtr& cloud_node, const QString& profile_name,
                             const QString& profile_uuid);
    // A code tab for the worksheet, named after it with "_code", opened and
    // made current; deleted unshown when its open() fails. No tab limit.
    void create_script_view(WSTab* parent_sheet_view);
    // A code tab's Apply: the worksheet runs the code as a custom-code step
    // and becomes current, and the code tab leaves the tab holder (kept,
    // hidden). A busy worksheet refuses and the code tab stays; a closed one
    // is an error (std::runtime_error) and nothing is applied.
    void _on_apply_code(int sheet_view_id, int script_view_id, const QString& custom_code);
    // Web page tabs, named uniquely after `tab_name` and made current when
    // they open (refused at the tab limit): a page, the pages of a node's
    // service (reached through a tunnel) and the documentation ("Docs", one
    // at a time: a second request only brings it to the front).
    void _on_open_web_page(const QString& tab_name, const QString& web_url);
    void _on_open_ext_svc_web_page(const QString& ext_svc_name, const QString& local_url,
                                   const lumivorexcore::CloudNodePtr& node, const QString& tab_name,
                                   const QString& tool_tip = QString());
    void _on_open_help(bool use_development_server = false);
    // A transfer tab for the request, named uniquely after "File Transfer",
    // READY, registered before it opens, then shown and made current. Any
    // failure is logged and shown ("Could not start file transfer request").
    void _on_file_transfer_request(const lumivorexcore::FileTransferDefPtr& file_transfer_def);
    // Paste: the Explore tab pastes its copied files when it is current;
    // elsewhere the clipboard's tab-separated text opens as a worksheet.
    void on_paste();
    static lumivorexcore::DataFramePtr _create_df_from_clipboard();

    // Commands for the current tab; the tab receives the save mode's text
    // form ("save", "save_as", "export_data", "apply_steps").
    void on_save(SaveMode save_mode = SaveMode::SAVE);
    void on_copy();
    void on_delete_key_pressed();
    // Without a positive time a message stays 90 ms per character.
    void show_status_bar(const QString& msg, std::optional<int> timeout_msec = std::nullopt);

    // Closing. With ask_close_confirmation a worksheet with unsaved steps
    // asks first ("Not Saved"); any answer but Yes keeps it open.
    void close_tab(Tab* tab = nullptr, int tab_id = -1, int tab_holder_index = -1,
                   bool ask_close_confirmation = true);
    // Closes every tab without asking: whoever closes them all has asked.
    void close_all_tabs();
    // Names of the worksheets with unsaved steps, in registry order.
    QStringList unsaved_sheet_view_names() const;
    // Quitting: with worksheets not saved, asks once, naming them; true
    // when the workbench may close.
    bool confirm_quit() const;
    void remove_tab(Tab* tab = nullptr);
    void delete_tab(Tab* tab);
    void _replace_with_deleted_tab(Tab* tab);
    TabNameRightClickActions get_get_tab_name_right_click_actions(int tab_holder_index) const;

    // The current-page change of the tab holder.
    void _on_tab_holder_changed();

    // The tab limit: true (after telling the user) when no tab may be added.
    bool _tab_limit_reached() const;

    // The Explore tab: made on first use with the fixed id 0, then shown and
    // hidden, never closed. A load task without a requesting tab opens each
    // answer as a worksheet; other tasks bring their tab back and hand the
    // Explore tab back as they found it: shown in its place with the user's
    // own load task, or out of the tab holder.
    ExploreTab* single_explore_tab = nullptr;
    struct ExploreTabBefore {
        std::shared_ptr<ExploreTask> task;
        bool shown = false;
    };
    std::optional<ExploreTabBefore> _explore_tab_before;
    void on_explore(const std::shared_ptr<ExploreTask>& explore_task = nullptr,
                    std::optional<lumivorexcore::LVXConn> default_conn_type = lumivorexcore::LVXConn::LOCAL_FILE);
    void _on_start_explore_task(const std::shared_ptr<ExploreTask>& explore_task = nullptr);
    void _on_explore_task_finished(const std::shared_ptr<ExploreTask>& explore_task,
                                   const std::shared_ptr<ExploreResult>& explore_result);
    void _display_singleton_tab(Tab* tab);
    void _prepare_explore_tab(const std::shared_ptr<ExploreTask>& explore_task);

    // The cloud node console: made on first use with the fixed id 1 (at
    // start-up, hidden, just before the Explore tab), then shown and hidden,
    // never closed.
    CloudTab* single_node_console = nullptr;
    void _prepare_node_console(bool show_immediately = true);
    void on_cloud();
    // The node chooser's "Create New": the console, then a launch there.
    void _on_create_new_node();

    // The settings dialog, with the region chosen in the node console (the
    // first listed region while none is chosen); "Successfully saved
    // settings" in the status bar once it was saved.
    void on_settings();

    // The tool-bar node chooser, made at the first change of the current tab
    // and shown only while the Explore tab is current.
    CloudNodeSelect* single_cloud_node_select = nullptr;
    QPointer<QAction> single_cloud_node_select_action;
    void _prepare_cloud_node_select_tool_bar();
    void _prepare_cloud_node_select_tool_bar_visibility();
    void _on_cloud_nodes_changed();
    // The console as a tab, or null.
    Tab* _node_console_tab() const;

private:
    void _connect_actions();
    void _connect_to_global_signals();
    // Opens a created worksheet and registers it; a file opened to be
    // deleted is removed once the worksheet's load has read it.
    void _open_and_add_sheet_view(std::unique_ptr<WSTab> tab, const QString& delete_after_load_path);
    // Calls `done` once with the outcome when the tab's load has ended.
    void _when_loaded(WSTab* tab, std::function<void(bool ready)> done);
    // Removes the file a worksheet was opened from to be deleted (once).
    void _remove_file_after_load(Tab* tab);
    int _index_of_entry(const Tab* tab) const;
    // The question a tab asks before it closes; true when it may close.
    bool _confirm_close(Tab* tab) const;
    // The "Not Applied" question of a code tab holding code; true on Yes
    // (and for every other tab).
    bool _confirm_close_code_tab(Tab* tab) const;
    // The "Not Saved" question (Yes, No; Yes by default); true on Yes.
    bool _not_saved_answer_is_yes(const QString& msg) const;

    std::vector<std::unique_ptr<Tab>> _tab_list;
    // Worksheets whose load runs before they replace another worksheet.
    std::vector<std::unique_ptr<Tab>> _pending_tabs;
    // Files to remove once the worksheet that reads them has loaded (or
    // closed, whichever comes first).
    std::map<Tab*, QString> _delete_after_load;
    std::unique_ptr<QObject> _context;
};
