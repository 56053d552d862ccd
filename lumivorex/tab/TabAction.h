#pragma once
#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class AppState;

// One command that a tab offers in the main window, with the Qt objects that
// realise it. Which objects exist depends on the location:
//
//   location     tool-bar action  pop-up action                  main menu
//   "both"       always           with a menu or pop-up parent   without a menu parent
//   "toolbar"    always           same rule                      never
//   "main_menu"  never            same rule                      without a menu parent
//   "popup"      never            same rule                      never
//
// The two actions are children of the main window ("both", "popup"), of its
// tool bar ("toolbar") or of its menu bar ("main_menu"); a main menu is a child
// of the menu bar. `popup_menu` (the drop-down menu of a tool-bar parent or the
// context menu of a "popup" parent) is made by the tab when the first child is
// attached. The keyboard shortcut goes on the pop-up action only.
//
// Object names, for tab 7 and action "sort" of location "both":
//   tool-bar action  both_action_tab_7_both__sort
//   pop-up action    popup_both_action_tab_7_both__sort (without a tool-bar
//                    action: popup_action_tab_7_<location>__sort)
//   main menu        main_menu_tab_7__sort
//   popup_menu       popup_tab_7__<parent name>
//
// Made only by Tab::create_action, in the GUI thread. The record owns its Qt
// objects in the C++ sense: when it is destroyed (with its tab) it cuts their
// triggered connections at once and deletes them later.
class TabAction {
public:
    static inline const QString LOCATION_BOTH = QStringLiteral("both");
    static inline const QString LOCATION_TOOLBAR = QStringLiteral("toolbar");
    static inline const QString LOCATION_MAIN_MENU = QStringLiteral("main_menu");
    static inline const QString LOCATION_POPUP = QStringLiteral("popup");

    // Throws std::logic_error (empty text) for an unknown location. Without
    // `on_action` nothing is connected.
    TabAction(AppState* bench_state, int tab_id, const QString& name, const std::optional<QString>& text,
              const std::optional<QIcon>& icon, std::function<void()> on_action, const QString& location,
              const std::optional<QString>& tooltip = std::nullopt,
              const std::optional<QString>& shortcut = std::nullopt,
              const std::optional<QString>& menu_parent_name = std::nullopt,
              const std::optional<QString>& toolbar_parent_name = std::nullopt,
              const std::optional<QString>& popup_parent_name = std::nullopt);
    ~TabAction();
    TabAction(const TabAction&) = delete;
    TabAction& operator=(const TabAction&) = delete;

    AppState* const bench_state;
    const int tab_id;
    const QString name;
    const std::optional<QString> text;
    const std::optional<QIcon> icon;
    const std::function<void()> on_action;
    const QString location;
    const std::optional<QString> tooltip;
    const std::optional<QString> shortcut;
    const std::optional<QString> menu_parent_name;
    const std::optional<QString> toolbar_parent_name;
    const std::optional<QString> popup_parent_name;

    QPointer<QAction> toolbar_action;
    QPointer<QAction> popup_action;
    QPointer<QMenu> main_menu;
    QPointer<QMenu> popup_menu;

    // An empty parent name counts as none.
    static bool non_empty(const std::optional<QString>& text) { return text && !text->isEmpty(); }
    bool is_toolbar_location() const { return location == LOCATION_TOOLBAR || location == LOCATION_BOTH; }
    bool is_main_menu_location() const { return location == LOCATION_MAIN_MENU || location == LOCATION_BOTH; }
};
