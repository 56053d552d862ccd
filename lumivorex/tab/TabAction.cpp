#include "lumivorex/tab/TabAction.h"

#include "lumivorex/bench_state/AppState.h"

#include <QKeySequence>
#include <QMenuBar>
#include <QToolBar>

#include <stdexcept>

namespace {

bool is_known_location(const QString& location)
{
    return location == TabAction::LOCATION_BOTH || location == TabAction::LOCATION_TOOLBAR
           || location == TabAction::LOCATION_MAIN_MENU || location == TabAction::LOCATION_POPUP;
}

// The location is checked before anything is stored.
const QString& checked_location(const QString& location)
{
    if (!is_known_location(location))
        throw std::logic_error("");
    return location;
}


// Cuts the object's connections at once; the object itself goes at the next
// turn of the event loop, so it may be destroyed from one of its own handlers.
template <class T>
void release(QPointer<T>& object)
{
    if (!object)
        return;
    QObject::disconnect(object.data(), nullptr, nullptr, nullptr);
    object->deleteLater();
    object.clear();
}

} // namespace

TabAction::TabAction(AppState* bench_state_, int tab_id_, const QString& name_,
                     const std::optional<QString>& text_, const std::optional<QIcon>& icon_,
                     std::function<void()> on_action_, const QString& location_,
                     const std::optional<QString>& tooltip_, const std::optional<QString>& shortcut_,
                     const std::optional<QString>& menu_parent_name_,
                     const std::optional<QString>& toolbar_parent_name_,
                     const std::optional<QString>& popup_parent_name_)
    : bench_state(bench_state_), tab_id(tab_id_), name(name_), text(text_), icon(icon_),
      on_action(std::move(on_action_)), location(checked_location(location_)), tooltip(tooltip_),
      shortcut(shortcut_), menu_parent_name(menu_parent_name_), toolbar_parent_name(toolbar_parent_name_),
      popup_parent_name(popup_parent_name_)
{
    QObject* action_parent = bench_state->main_frame;
    if (location == LOCATION_TOOLBAR)
        action_parent = bench_state->toolbar;
    else if (location == LOCATION_MAIN_MENU)
        action_parent = bench_state->menubar;

    const QString caption = text.value_or(QString());
    QString object_name = QStringLiteral("action_tab_%1_%2__%3").arg(tab_id).arg(location, name);

    if (is_toolbar_location()) {
        toolbar_action = new QAction(caption, action_parent);
        object_name = location + QLatin1Char('_') + object_name;
        toolbar_action->setObjectName(object_name);
    }

    // A tool-bar parent alone gives no pop-up action.
    if (non_empty(menu_parent_name) || non_empty(popup_parent_name)) {
        popup_action = new QAction(caption, action_parent);
        object_name = QStringLiteral("popup_") + object_name;
        popup_action->setObjectName(object_name);
    }

    if (icon) {
        if (toolbar_action)
            toolbar_action->setIcon(*icon);
        if (popup_action)
            popup_action->setIcon(*icon);
    }

    if (non_empty(tooltip)) {
        if (toolbar_action)
            toolbar_action->setToolTip(*tooltip);
        if (popup_action)
            popup_action->setToolTip(*tooltip);
    }

    // Never on the tool-bar action: the two would claim the same keys.
    if (non_empty(shortcut) && popup_action)
        popup_action->setShortcut(QKeySequence(*shortcut));

    if (on_action) {
        const std::function<void()> handler = on_action;
        if (toolbar_action)
            QObject::connect(toolbar_action.data(), &QAction::triggered, [handler](bool) { handler(); });
        if (popup_action)
            QObject::connect(popup_action.data(), &QAction::triggered, [handler](bool) { handler(); });
    }

    if (is_main_menu_location() && !non_empty(menu_parent_name)) {
        main_menu = new QMenu(bench_state->menubar);
        main_menu->setObjectName(QStringLiteral("main_menu_tab_%1__%2").arg(tab_id).arg(name));
        main_menu->setToolTipsVisible(true);
        main_menu->setTitle(caption);
        main_menu->setVisible(false);
    }
}

TabAction::~TabAction()
{
    release(toolbar_action);
    release(popup_action);
    release(main_menu);
    release(popup_menu);
}
