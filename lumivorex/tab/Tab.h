#pragma once
#include "lumivorex/tab/TabAction.h"
#include "lumivorex/tab/TabState.h"

#include "lumivorexcore/result/OPResult.h"

#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

class AppState;
class IconManager;
class LVXStatusBar;
class LVXThread;
class MsgBox;
class QAction;
class QMainWindow;
class QMenuBar;
class QThread;
class QToolBar;
class QWidget;
class SignalRegistry;

namespace lumivorexcore {
class Logger;
}

// What a tab puts in the context menu of its name: main window entries
// ("save", "save_as"; other texts are ignored) and its own actions, first.
struct TabNameRightClickActions {
    std::optional<QStringList> main_win_actions;
    std::optional<QList<QAction*>> tab_actions;
};

// Base of every tab of the main window. Not a widget and not a QObject: a tab
// owns a page (`tab_widget`, a child of the main window's tab holder that the
// tab manager shows), a Back action in the main tool bar, a notice box on the
// page and its TabActions, and reaches the main window through the AppState.
//
// Construction runs in two phases, because a base constructor cannot reach the
// overrides of a tab kind. Tabs are made only through
//
//     std::unique_ptr<MyTab> tab = Tab::create<MyTab>(args...);
//
// which constructs MyTab(key, args...) and then runs the hooks on the whole
// object: _create_widgets, _create_actions, _setup_actions, insert_actions.
// Each kind's constructor takes the ConstructionKey first and hands it to its
// base; only Tab::create can make a key, so a tab cannot exist half-built.
// Whatever a kind's hooks need of its own it sets in its constructor; the hooks
// see every base field and the kind's whole constructor. Errors are not caught:
// they leave create() and the half-built tab is destroyed.
//
// Lifetime. The tab manager holds tabs by unique_ptr and destroys them with
// destroy_later, never inside one of the tab's own handlers. The destructor
// deletes the page, the Back action and the actions' Qt objects (later, at the
// next turn of the event loop, with their connections cut at once). A worker
// thread still running under the page is detached from it and deletes itself
// when its run ends.
//
// Handlers. A handler that calls back into the tab must not outlive it:
//  - finish handlers of worker threads are wrapped with guarded_handler; from
//    delete_() on, and once the tab is destroyed, they do nothing, so a killed
//    thread that ends later never reaches a closed tab;
//  - other connections (signal hub, widgets outside the page) use
//    handler_context() as their context object; they are dropped when the tab
//    is destroyed.
//
// Worker threads are held in QPointer members whose names end in "thread" and
// registered with _register_thread_member, so delete_() can stop them.
//
// GUI thread only.
class Tab {
public:
    // Proof that construction goes through Tab::create.
    class ConstructionKey {
        friend class Tab;
        ConstructionKey() {}
    };

    template <class T, class... Args>
    static std::unique_ptr<T> create(Args&&... args)
    {
        static_assert(std::is_base_of_v<Tab, T>, "Tab::create makes tabs only");
        std::unique_ptr<T> tab(new T(ConstructionKey(), std::forward<Args>(args)...));
        static_cast<Tab*>(tab.get())->_construct();
        return tab;
    }

    // Destroys the tab at the next turn of the event loop (at once without a
    // running application object).
    static void destroy_later(std::unique_ptr<Tab> tab);

    virtual ~Tab();
    Tab(const Tab&) = delete;
    Tab& operator=(const Tab&) = delete;

    lumivorexcore::Logger& logger;
    const int tab_id;
    AppState* const bench_state;
    // In declaration order; create_action appends.
    std::vector<std::unique_ptr<TabAction>> tab_action_list;
    QString tool_tip;
    TabState state;
    // True while the page is not in the tab holder; kept by the tab manager.
    bool is_hidden_tab;
    QPointer<QWidget> tab_widget;
    QPointer<QAction> back_toolbar_action;
    std::unique_ptr<MsgBox> notice_box;

    // Read from the application state at every call.
    QMainWindow* main_frame() const;
    QToolBar* toolbar() const;
    QMenuBar* menubar() const;
    LVXStatusBar* statusbar() const;
    IconManager* icons() const;
    // The signal hub (`signals` itself is a Qt keyword macro).
    SignalRegistry* signals_() const;

    // Lifecycle hooks, driven by the tab manager.
    // Once, right after construction; false: the tab is not shown and is
    // deleted at once. The base fails (std::logic_error).
    virtual bool open(const std::optional<QVariantMap>& open_dict = std::nullopt) = 0;
    // `mode` is the text value of a save mode; the base does nothing.
    virtual void save(const QString& mode = QStringLiteral("save"));
    virtual void copy();
    virtual void paste();
    // The base gives (none, none).
    virtual TabNameRightClickActions get_tab_name_right_click_actions();
    // The tab is closed for good (or refused by open): its guarded handlers
    // stop, the threads of its thread members are stopped and released, its
    // actions hidden. `delete` itself is a C++ keyword.
    virtual void delete_();
    virtual void lost_focus();
    // Shows the main tool bar when it is hidden.
    virtual void gained_focus();

    virtual QString tab_name() const;
    // Stores the name shortened to at most 30 characters; the tab holder's
    // text does not change.
    virtual void set_tab_name(const QString& value);
    // None: the tab holder shows the name only.
    virtual std::optional<QIcon> icon() const;

    // The text of the tab's entry in the tab holder, when the page is there.
    virtual void update_tab_text(const QString& new_text);
    // The text the tab holder shows for the tab; the base shows its name.
    virtual QString tab_text() const;

    // Action placement and visibility.
    // Top level: main window entries and parentless actions shown, Back and
    // children hidden. Also the slot of the Back action.
    virtual void reset_toolbar_actions();
    virtual void change_actions_visibility(bool is_visible);
    static void _change_action_visibility(TabAction* tab_action, bool is_visible);
    // Point sizes are whole numbers: a fractional sum keeps its whole part.
    static void change_font_size(QWidget* widget, std::optional<double> increment_size = std::nullopt,
                                 std::optional<double> decrement_size = std::nullopt,
                                 std::optional<bool> is_bold = std::nullopt);
    virtual void remove_actions();
    // Declares an action. Without a handler only "main_menu" and "popup"
    // actions without a menu parent are allowed (std::logic_error otherwise).
    virtual void create_action(const QString& name, const std::optional<QString>& text = std::nullopt,
                               const std::optional<QIcon>& icon = std::nullopt,
                               std::function<void()> on_action = nullptr,
                               const QString& location = TabAction::LOCATION_BOTH,
                               const std::optional<QString>& tooltip = std::nullopt,
                               const std::optional<QString>& shortcut = std::nullopt,
                               const std::optional<QString>& menu_parent_name = std::nullopt,
                               const std::optional<QString>& toolbar_parent_name = std::nullopt,
                               const std::optional<QString>& popup_parent_name = std::nullopt);
    // Back and the tool-bar children of `parent_name`; everything else of the
    // tab hidden.
    virtual void show_toolbar_sub_menu(const QString& parent_name);
    // Back, the tool-bar actions and the top-level menus, in front of the main
    // window's placeholders; inserting again moves, never duplicates.
    virtual void insert_actions();

    // Notices and status-bar messages. A null or empty text means none.
    virtual void popup_result(bool success, const QString& msg = QString(), const QString& details = QString(),
                              const QString& title = QString(), const QString& intro_msg = QString(),
                              bool user_error = false);
    virtual void popup_success(const QString& msg, const QString& details = QString(),
                               const QString& title = QString(), const QString& intro_msg = QString());
    virtual void popup_error(const QString& msg, const QString& details = QString(),
                             const QString& title = QString(), const QString& intro_msg = QString(),
                             bool user_error = false);
    virtual void popup_op_result(const std::optional<lumivorexcore::OPResult>& op_result,
                                 const QString& intro_msg = QString());
    // Without a positive time a message stays 90 ms per character.
    virtual void show_status_bar(const QString& msg, std::optional<int> timeout_msec = std::nullopt);
    // The same in the status bar's floating label.
    virtual void show_status_bar2(const QString& msg, std::optional<int> timeout_msec = std::nullopt);
    virtual void show_status_bar_op_result(const std::optional<lumivorexcore::OPResult>& op_result,
                                           std::optional<int> timeout_msec = std::nullopt,
                                           const QString& intro_msg = QString());
    virtual void show_status_bar_warning(const QString& msg, const std::optional<QString>& details = std::nullopt,
                                         bool log = true);

    // Operation-result notices: a success goes to the status bar, anything else
    // to a notice; a forced channel also shows `intro_msg`. Failures are logged.
    virtual void notify_op_result(const std::optional<lumivorexcore::OPResult>& op_result = std::nullopt,
                                  bool force_popup = false, bool force_status_bar = false,
                                  const QString& intro_msg = QString());
    // One or two results are reported one by one; longer lists as one merged
    // result (the first three messages, the rest in the details).
    virtual void notify_op_result_list(const QList<lumivorexcore::OPResult>& op_result_list = {},
                                       bool force_popup = false, bool force_status_bar = false,
                                       const QString& intro_msg = QString());
    // For a finished worker; without an intro text its success or error text
    // is used. A null thread throws std::invalid_argument.
    virtual void notify_thread_result(LVXThread* thread = nullptr, bool force_popup = false,
                                      bool force_status_bar = false, const QString& intro_msg = QString());

    // Requests to the main window about its own tool-bar entries.
    virtual void set_main_frame_toolbar_action_visibility(bool is_visible);
    virtual void set_main_frame_toolbar_open_action_visibility(bool is_visible);
    virtual void set_main_frame_toolbar_cloud_action_visibility(bool is_visible);
    virtual void set_main_frame_toolbar_settings_action_visibility(bool is_visible);

    // The first action of that name, or null.
    virtual TabAction* _find_action(const QString& name) const;
    // Tool-bar and pop-up actions; Back and menu titles are left alone.
    virtual void set_actions_enabled(bool is_enabled);

    // Handler safety (see the class comment).
    // Runs `handler` only while the tab is open: not after delete_(), not
    // after destruction. Use it for every finish handler of a worker thread.
    std::function<void()> guarded_handler(std::function<void()> handler) const;
    // Context object for connections into the tab; destroyed with the tab.
    QObject* handler_context() const;
    // True from delete_() on.
    bool is_deleted() const { return !_open_token; }

protected:
    Tab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
        const QString& tool_tip = QString(), TabState state = TabState::UNKNOWN);

    // Builds the kind's content inside tab_widget (which has no layout yet).
    // The base fails (std::logic_error).
    virtual void _create_widgets() = 0;
    // Declares the kind's actions with create_action. The base fails.
    virtual void _create_actions() = 0;
    // Attaches children to their parents and hides tool-bar children; with
    // the engine's debug flag set, logs actions that share a shortcut.
    virtual void _setup_actions();

    // Makes `member` visible to delete_() under `name`. Only names ending in
    // "thread" (case-sensitive) are stopped; members are visited in ascending
    // name order. Registering a name again replaces the earlier entry. The
    // member must live as long as the tab (a field of the kind).
    template <class T>
    void _register_thread_member(const QString& name, QPointer<T>& member)
    {
        static_assert(std::is_base_of_v<QObject, T>, "thread members hold QObjects");
        _thread_member_map[name] = ThreadMember{[&member]() -> QObject* { return member.data(); },
                                                [&member]() { member.clear(); }};
    }

private:
    struct ThreadMember {
        std::function<QObject*()> get;
        std::function<void()> clear;
    };

    // The hooks, the wiring and the insertion: the second construction phase.
    void _construct();
    // The page, the Back action and the notice box.
    void _tab_create_widgets();
    void _tab_add_action_to_parent_main_menu(const QString& parent_name, TabAction* tab_action);
    void _tab_add_action_to_parent_popup(const QString& location, const QString& parent_name,
                                         TabAction* tab_action);
    QAction* _action_placeholder() const;
    QAction* _menu_placeholder_action() const;

    QString _tab_name;
    std::map<QString, ThreadMember> _thread_member_map;
    // Alive while the tab is open; guarded handlers hold weak references.
    std::shared_ptr<int> _open_token;
    std::unique_ptr<QObject> _handler_context;
    bool _constructed = false;
};
