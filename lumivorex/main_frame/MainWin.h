#pragma once
#include "lumivorex/node_common/GetSecurityTokenThread.h"

#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/SdkInteraction.h"

#include <QFont>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QPoint>
#include <QSize>
#include <QSizePolicy>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>

class AppState;
class IconManager;
class LVXStatusBar;
class QAction;
class QHBoxLayout;
class QMenu;
class QMenuBar;
class QTabWidget;
class QToolBar;
class TabManager;
class ThemeHost;

namespace lumivorexcore {
class Logger;
}

// The engine's yes/no questions, asked in a modal box in the GUI thread. A
// question from another thread blocks that thread until it is answered.
class AppSdkInteraction : public lumivorexcore::SdkInteraction {
public:
    bool yes_no_question(const QString& msg, bool default_yes = true) override;
};

// The theme watcher: detects the desktop's theme again in its own thread.
// It only detects; the main window applies a change in the GUI thread.
class DarkModeChangeThread : public QThread {
    Q_OBJECT

public:
    explicit DarkModeChangeThread(QObject* parent);

    // The main window that owns the thread (the thread has no Qt parent).
    QObject* const main_frame;
    // The last answer, or none when the last run gave none. Written by the
    // thread, read in the GUI thread after `finished`.
    std::optional<bool> detected_dark_mode;

protected:
    void run() override;
};

// The application's one top-level window: tab holder, status bar, main tool
// bar and menu bar; it owns the AppState and the TabManager.
class MainWin : public QMainWindow {
    Q_OBJECT

public:
    // `app` is the start-up object (not owned); `qt_open_file_requests` the
    // open-file requests queued before the window existed, shared with the
    // start-up object so that later requests are seen too.
    MainWin(ThemeHost* app, bool is_dark_mode, std::shared_ptr<QStringList> qt_open_file_requests);
    ~MainWin() override;

    ThemeHost* const app;
    std::shared_ptr<QStringList> qt_open_file_requests;
    bool is_dark_mode;
    IconManager* icons;
    lumivorexcore::Logger& logger;
    QSizePolicy main_size_policy;
    QWidget* central_widget = nullptr;
    QHBoxLayout* central_widget_h_layout = nullptr;
    QTabWidget* tab_holder = nullptr;
    LVXStatusBar* statusbar = nullptr;
    // In the tab bar's right corner, as wide as the floating status label
    // that lies over that end of the bar, so that no tab goes under it.
    QWidget* tab_bar_clearance = nullptr;
    QFont statusbar_font;
    QToolBar* toolbar = nullptr;
    QMenuBar* menubar = nullptr;
    // The theme watcher, made at the first palette change after the widgets.
    std::unique_ptr<DarkModeChangeThread> dark_mode_change_thread;
    std::unique_ptr<AppState> bench_state;
    std::unique_ptr<TabManager> tab_deck;
    QList<QAction*> _toolbar_action_list;

    // Menus, actions and placeholders.
    QMenu* menu_file = nullptr;
    QMenu* menu_placeholder_for_tabs = nullptr;
    QMenu* menu_help = nullptr;
    QAction* action_open_menu = nullptr;
    QAction* action_open = nullptr;
    QAction* action_copy_menu = nullptr;
    QAction* action_paste_menu = nullptr;
    QAction* action_save_menu = nullptr;
    QAction* action_save = nullptr;
    QAction* action_save_as_menu = nullptr;
    QAction* action_save_as = nullptr;
    QAction* action_export_data_menu = nullptr;
    QAction* action_export_data = nullptr;
    QAction* action_apply_steps_menu = nullptr;
    QAction* action_apply_steps = nullptr;
    QAction* action_close_menu = nullptr;
    QAction* action_close = nullptr;
    QAction* action_explore_menu = nullptr;
    QAction* action_explore = nullptr;
    QAction* action_cloud_menu = nullptr;
    QAction* action_cloud = nullptr;
    QAction* action_settings_menu = nullptr;
    QAction* action_settings = nullptr;
    QAction* action_help_menu = nullptr;
    QAction* action_help = nullptr;
    QAction* action_about_menu = nullptr;
    QAction* action_about = nullptr;
    QAction* toolbar_separator_file = nullptr;
    QAction* toolbar_separator_cloud = nullptr;
    QAction* toolbar_separator_tabs = nullptr;
    QAction* action_placeholder_for_tabs = nullptr;
    QMenu* popup_menu_save = nullptr;
    QMenu* popup_menu_tab_widget = nullptr;

    QTimer delayed_start_tasks_timer;

    // The default size and position on a screen of that size: 1456 x 791
    // capped at 90 % of the width and 80 % of the height, centred
    // horizontally, a third of the free height from the top.
    static std::pair<QSize, QPoint> default_geometry(const QSize& screen_size);

    // The Open dialog's filter: every file kind the reader opens, and
    // worksheets.
    static QString open_file_filter();
    // Menu commands.
    void _on_open();
    void _on_copy();
    void _on_paste();
    void _on_save();
    void _on_save_as();
    void _on_export_data();
    void _on_apply_steps();
    void _on_close();
    void _on_explore();
    void _on_cloud();
    // Asks for the settings dialog through the signal hub.
    void _on_settings();
    // Selects the local-file kind in the Explore tab and opens its default folder.
    void _display_local_file_in_explore();

    // Tool-bar visibility requests of the tabs.
    void _on_main_frame_toggle_toolbar_action_visibility(bool is_visible = true);
    void _on_main_frame_toggle_toolbar_open_action_visibility(bool is_visible = true);
    void _on_main_frame_toggle_toolbar_cloud_action_visibility(bool is_visible = true);
    void _on_main_frame_toggle_toolbar_settings_action_visibility(bool is_visible = true);

    // Status messages: without a positive time 90 ms per character.
    void _on_show_status_bar(const QString& msg, int timeout_msec = -1);
    static void show_exception_box(const QString& err_msg, const QString& details);

    // Delayed start.
    void _delayed_start_tasks();
    void _open_initial_files();
    // `arguments` as the process's: the program first, then files to open.
    void _open_initial_files(const QStringList& arguments);
    // False when the file does not exist (the caller names it to the user).
    bool _open_initial_file(const QString& file_path);
    // Tells the user about a configuration file that could not be read at
    // start and was moved aside, so that the defaults are in use.
    void _report_unreadable_configuration();
    // The welcome hook, called at delayed start unless display_welcome_dialog
    // is False; it shows nothing.
    void _on_welcome();
    // The about box, modal.
    // Opens the documentation (development server in development mode).
    void _on_help();
    void _on_about();

    // The MFA sign-in at start (MfaSignIn) when the default cloud
    // configuration names an MFA device.
    void _execute_mfa_if_needed();
    // The sign-in's token worker while the sign-in this window started runs.
    QPointer<GetSecurityTokenThread> _get_security_token_thread;

    // Tab bar.
    void _on_tab_middle_click(int tab_holder_index);
    void _on_tab_right_click(int tab_holder_index);

    // Shut-down: every step runs whatever the steps before it did; threads,
    // the theme watcher included, are stopped before it returns.
    void run_shutdown_cleanup_tasks();
    // A node's processes left behind are said in the shut-down's notice
    // window for at least this long before it goes.
    static constexpr int SHUTDOWN_LEFT_NOTICE_MSEC = 3000;
    // On standard output: the ten largest allocation sites of the memory
    // trace, then the largest one's block count, size and call stack. Fails
    // ("Memory trace not enabled") without AppDef::TRACE_MEMORY.
    static void print_top_memory_trace();

    // The palette-change handling's completion, in the GUI thread.
    void _dark_mode_change_thread_finished();

protected:
    void resizeEvent(QResizeEvent* q_resize_event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* event_object, QEvent* event) override;
    void changeEvent(QEvent* e) override;
    // Quitting with worksheets not saved asks once, naming them; No keeps
    // the window open.
    void closeEvent(QCloseEvent* event) override;

    // The shut-down steps, in order.
    virtual void _clean_up_node_workers();
    virtual void _cancel_database_reads();
    virtual void _disconnect_tunnels();
    virtual void _pause_before_stopping_threads();
    virtual void _stop_threads();

private:
    void _create_widgets();
    void _create_actions_menus();
    std::pair<QAction*, QAction*> _create_action_duo(const QString& name, const QString& title, const QIcon& icon,
                                                     void (MainWin::*on_action)(),
                                                     const QString& tooltip = QString(),
                                                     const QString& shortcut = QString());
    void _add_toolbar_action(QAction* action);
    void _register_signals_shortcuts();
    void _cosmetics();
    void _main_win_default_size();
    void _connect_keyboard_shortcuts();
    void _stop_dark_mode_change_thread();
    void _wait_for_child_threads();

    // Keeps the held-modifier flags as the keyboard says at every click,
    // whichever widget takes the click or the keys.
    class ClickModifierTracker;
    std::unique_ptr<ClickModifierTracker> _click_modifier_tracker;
    bool _shut_down = false;
};
