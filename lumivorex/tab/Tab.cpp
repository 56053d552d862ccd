/*
 * Carries the life of a tab from its page and Back action to its removal. The constructor builds
 * the shared parts, then _construct runs the subclass hooks, links the actions to their parents
 * and puts them into the bars. The action methods all walk tab_action_list, which create_action
 * fills. _open_token and _handler_context cut off callbacks that arrive after the tab is closed or
 * destroyed. Results flow from notify_thread_result through notify_op_result to either the notice
 * box or the status bar.
 */
#include "lumivorex/tab/Tab.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/common_widgets/LVXThread.h"
#include "lumivorex/common_widgets/Mnemonics.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/shared/TextUtil.h"
#include "lumivorex/signal_hub/SignalRegistry.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"

#include <QAction>
#include <QCoreApplication>
#include <QFont>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QTabWidget>
#include <QThread>
#include <QToolBar>
#include <QWidget>

#include <stdexcept>

using lumivorexcore::OPResult;

namespace {
bool non_empty(const std::optional<QString>& text) { return TabAction::non_empty(text); }
} // namespace

namespace {

// insert_actions finds its insertion points in the main frame by these object names, so they must
// match the names given there exactly.
const QString ACTION_PLACEHOLDER_NAME = QStringLiteral("action_placeholder_for_tabs");
const QString MENU_PLACEHOLDER_NAME = QStringLiteral("menu_placeholder_for_tabs");

} // namespace

// ---------------------------------------------------------------------------
// Construction

Tab::Tab(const ConstructionKey&, int tab_id_, const QString& tab_name_, AppState* bench_state_,
         const QString& tool_tip_, TabState state_)
    : logger(lumivorexcore::log_manager_glbl().get_logger()), tab_id(tab_id_), bench_state(bench_state_),
      tool_tip(tool_tip_), state(state_), is_hidden_tab(true), _tab_name(tab_name_),
      _open_token(std::make_shared<int>(0)), _handler_context(std::make_unique<QObject>())
{
    // The constructor stores the name as given; only set_tab_name shortens.
    _tab_create_widgets();
}

// Kept apart from the constructor because a virtual call made there would reach Tab's own hooks,
// which throw, and not the subclass's. The order matters: _create_actions fills the list,
// _setup_actions links its entries, and insert_actions puts the linked entries into the bars.
void Tab::_construct()
{
    if (_constructed)
        throw std::logic_error("Tab is already constructed");
    // Set before the hooks run, so a tab whose hook threw cannot be constructed a second time on
    // top of its half-built state.
    _constructed = true;
    _create_widgets();
    _create_actions();
    _setup_actions();
    insert_actions();
}

void Tab::_tab_create_widgets()
{
    tab_widget = new QWidget(bench_state->tab_holder);
    // Hidden until the tab holder shows it as a page: a tab kept hidden (the
    // node console at start) must not paint over the tab holder's pages.
    tab_widget->hide();
    tab_widget->setContentsMargins(0, 0, 0, 0);
    tab_widget->setObjectName(AppDef::TAB_WIDGET_NAME_PREFIX + QString::number(tab_id));

    // The toolbar is the parent, not the page, so deleting the page does not delete this action;
    // the destructor does that separately.
    back_toolbar_action = new QAction(icons()->back_icon(), QStringLiteral("Back"), toolbar());
    back_toolbar_action->setObjectName(QStringLiteral("action_tab_%1__back").arg(tab_id));
    back_toolbar_action->setToolTip(QStringLiteral("Return to main menu (Cmd + B)"));
    back_toolbar_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+B")));
    // With _handler_context as the receiver, the connection ends when the destructor resets that
    // object, and the lambda cannot run with a dangling `this`.
    QObject::connect(back_toolbar_action.data(), &QAction::triggered, _handler_context.get(),
                     [this](bool) { reset_toolbar_actions(); });
    // Stays hidden until show_toolbar_sub_menu turns it on; reset_toolbar_actions hides it again.
    back_toolbar_action->setVisible(false);

    notice_box = std::make_unique<MsgBox>(tab_widget.data());
}

// Works from the callbacks inwards: first nothing can call back into the tab, then the actions go,
// then the page. Running threads have to leave the page before it is deleted, since a QObject
// deletes its children.
Tab::~Tab()
{
    // Expires the weak pointers held by guarded_handler's results, so those still waiting to be
    // called do nothing.
    _open_token.reset();
    // Drops every connection made with the context before anything else goes.
    _handler_context.reset();
    tab_action_list.clear();
    if (back_toolbar_action) {
        QObject::disconnect(back_toolbar_action.data(), nullptr, nullptr, nullptr);
        // Deferred deletion lets a signal that this action is still delivering finish first.
        back_toolbar_action->deleteLater();
    }
    if (tab_widget) {
        // A QThread must not be destroyed while it runs: a worker still
        // running under the page is let go and deletes itself when it ends.
        for (QThread* thread : tab_widget->findChildren<QThread*>()) {
            // A thread that is not running stays a child and is deleted together with the page.
            if (!thread->isRunning())
                continue;
            // Both calls are only requests and return at once: the first sets a flag that the
            // worker has to poll, the second ends the thread's event loop if it has one. The
            // destructor therefore does not wait for the work to end.
            thread->requestInterruption();
            thread->quit();
            thread->setParent(nullptr);
            QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        }
        tab_widget->deleteLater();
    }
}

// Takes over the tab and deletes it in a later turn of the event loop, so code running inside one
// of the tab's own handlers can ask for its removal and still return through a live object. A null
// tab is ignored.
void Tab::destroy_later(std::unique_ptr<Tab> tab)
{
    if (!tab)
        return;
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no event loop to queue to, so the tab is deleted at
    // once.
    if (!app) {
        tab.reset();
        return;
    }
    // From here the queued lambda is the tab's only owner.
    Tab* raw = tab.release();
    QMetaObject::invokeMethod(app, [raw] { delete raw; }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// Accessors and identity

QMainWindow* Tab::main_frame() const { return bench_state->main_frame; }
QToolBar* Tab::toolbar() const { return bench_state->toolbar; }
QMenuBar* Tab::menubar() const { return bench_state->menubar; }
LVXStatusBar* Tab::statusbar() const { return bench_state->statusbar; }
IconManager* Tab::icons() const { return bench_state->icons; }
SignalRegistry* Tab::signals_() const { return bench_state->signals_.get(); }

QString Tab::tab_name() const { return _tab_name; }

void Tab::set_tab_name(const QString& value) { _tab_name = TextUtil::shorten_tab_name(value); }

std::optional<QIcon> Tab::icon() const { return std::nullopt; }

QString Tab::tab_text() const { return tab_name(); }

// Changes the label shown by the tab holder, not the stored name, so tab_name() still returns the
// old one. A page that is not in the holder has index -1 and is skipped.
void Tab::update_tab_text(const QString& new_text)
{
    QTabWidget* holder = bench_state->tab_holder;
    const int index = holder->indexOf(tab_widget.data());
    if (index >= 0)
        holder->setTabText(index, new_text);
}

// Works on a copy of the widget's font and sets it back at the end; an absent option leaves its
// property alone. Sizes are cut to whole points after each step: 10 points plus 1.5 gives 11, and
// a decrement of 1.5 applied after that gives 9.
void Tab::change_font_size(QWidget* widget, std::optional<double> increment_size,
                           std::optional<double> decrement_size, std::optional<bool> is_bold)
{
    QFont font = widget->font();
    if (is_bold)
        font.setBold(*is_bold);
    if (increment_size)
        font.setPointSize(static_cast<int>(font.pointSize() + *increment_size));
    if (decrement_size)
        font.setPointSize(static_cast<int>(font.pointSize() - *decrement_size));
    widget->setFont(font);
}

// ---------------------------------------------------------------------------
// Hooks

void Tab::_create_widgets() { throw std::logic_error(""); }
// Like the widget hook, this and open() throw, so a subclass has to override all three before
// _construct or open() is called on it.
void Tab::_create_actions() { throw std::logic_error(""); }
bool Tab::open(const std::optional<QVariantMap>&) { throw std::logic_error(""); }

// These hooks are optional: a subclass overrides the ones it supports, and a call to the others
// has no effect.
void Tab::save(const QString&) {}
void Tab::copy() {}
void Tab::paste() {}
void Tab::lost_focus() {}

TabNameRightClickActions Tab::get_tab_name_right_click_actions() { return {}; }

// Closes the tab without freeing it: late results are cut off, worker threads are stopped and the
// actions are hidden. The Tab object, its page and its actions exist until the destructor runs.
void Tab::delete_()
{
    // From here on no finish handler reaches this tab, whenever its thread ends.
    _open_token.reset();

    for (auto& [name, member] : _thread_member_map) {
        // The name decides first, and case counts: "load_thread" is handled while "thread_label"
        // is passed over. The cast below then drops entries that are null or not a QThread.
        if (!name.endsWith(QLatin1String("thread")))
            continue;
        QThread* thread = qobject_cast<QThread*>(member.get());
        if (!thread)
            continue;
        // A thread still running after the short wait deletes itself when it
        // ends, so the tab lets go of it first.
        member.clear();
        bench_state->thread_manager->kill_thread(thread);
    }

    // An action has only some of these four parts, so each is tested before it is hidden.
    for (const auto& tab_action : tab_action_list) {
        if (tab_action->toolbar_action)
            tab_action->toolbar_action->setVisible(false);
        if (tab_action->popup_action)
            tab_action->popup_action->setVisible(false);
        if (tab_action->main_menu)
            tab_action->main_menu->setVisible(false);
        if (tab_action->popup_menu)
            tab_action->popup_menu->setVisible(false);
    }
}

void Tab::gained_focus()
{
    QToolBar* bar = toolbar();
    if (!bar->isVisible())
        bar->setVisible(true);
}

// Wraps a handler so that it runs only while the tab is open. The wrapper holds a weak pointer,
// which does not keep the tab alive, and tests it at the time of the call, not when the wrapper is
// made. After delete_ or the destructor has reset the token, old wrappers do nothing, and neither
// do wrappers made after delete_. An empty handler is accepted and ignored.
std::function<void()> Tab::guarded_handler(std::function<void()> handler) const
{
    std::weak_ptr<int> open_token = _open_token;
    return [open_token, handler = std::move(handler)] {
        if (!open_token.expired() && handler)
            handler();
    };
}

QObject* Tab::handler_context() const { return _handler_context.get(); }

// ---------------------------------------------------------------------------
// Actions

void Tab::create_action(const QString& name, const std::optional<QString>& text, const std::optional<QIcon>& icon,
                        std::function<void()> on_action, const QString& location,
                        const std::optional<QString>& tooltip, const std::optional<QString>& shortcut,
                        const std::optional<QString>& menu_parent_name,
                        const std::optional<QString>& toolbar_parent_name,
                        const std::optional<QString>& popup_parent_name)
{
    // An action that does nothing when triggered is refused, except one that can serve as the
    // parent of others. A toolbar action without a handler throws, and so does a main-menu entry
    // that names a menu parent; a main-menu entry without a parent passes, as it only opens its
    // menu.
    if (!on_action
        && (!(location == TabAction::LOCATION_MAIN_MENU || location == TabAction::LOCATION_POPUP)
            || non_empty(menu_parent_name)))
        throw std::logic_error("No event handler provided for action. Only main menu and parent popup actions "
                               "with no parents can have no event handler");
    // Only stores the action. Parents are looked up later by _setup_actions, so a child may be
    // created before its parent.
    tab_action_list.push_back(std::make_unique<TabAction>(bench_state, tab_id, name, text, icon,
                                                          std::move(on_action), location, tooltip, shortcut,
                                                          menu_parent_name, toolbar_parent_name,
                                                          popup_parent_name));
}

// Puts the child's popup_action into the menu of the first action that has the parent's name and a
// main menu. If none matches, the failure is only logged and the entry appears in no menu.
void Tab::_tab_add_action_to_parent_main_menu(const QString& parent_name, TabAction* tab_action)
{
    if (!tab_action->popup_action)
        throw std::logic_error("");
    for (const auto& parent : tab_action_list) {
        if (parent->name == parent_name && parent->main_menu) {
            parent->main_menu->addAction(tab_action->popup_action.data());
            return;
        }
    }
    logger.error(QStringLiteral("Could not find parent main menu. parent_name: ") + parent_name
                 + QStringLiteral(". tab_action.name: ") + tab_action->name);
}

// Hangs the child's popup_action into a drop-down menu of its parent, for toolbar and popup
// parents alike. The name alone does not settle the parent: its location must fit too, so a popup
// action that shares its name with a toolbar action is passed over when a toolbar parent is
// wanted.
void Tab::_tab_add_action_to_parent_popup(const QString& location, const QString& parent_name,
                                          TabAction* tab_action)
{
    if (!tab_action->popup_action)
        throw std::logic_error((tab_action->name + QStringLiteral(" doesn't have popup_action")).toStdString());
    const bool for_toolbar = location == TabAction::LOCATION_TOOLBAR;
    for (const auto& parent : tab_action_list) {
        if (parent->name != parent_name)
            continue;
        const bool qualifies = for_toolbar ? parent->is_toolbar_location()
                                           : (location == TabAction::LOCATION_POPUP
                                              && parent->location == TabAction::LOCATION_POPUP);
        if (!qualifies)
            continue;
        // The first child creates the menu and later children join it, so an action without
        // children gets no empty menu.
        if (!parent->popup_menu) {
            QWidget* menu_parent = for_toolbar ? static_cast<QWidget*>(toolbar()) : main_frame();
            parent->popup_menu = new QMenu(menu_parent);
            parent->popup_menu->setObjectName(QStringLiteral("popup_tab_%1__%2").arg(tab_id).arg(parent_name));
            // QMenu does not show the tool tips of its actions unless told to.
            parent->popup_menu->setToolTipsVisible(true);
            // Attaching the menu gives the parent's toolbar button its drop-down. A popup parent's
            // menu is only created and filled here.
            if (for_toolbar)
                parent->toolbar_action->setMenu(parent->popup_menu.data());
        }
        parent->popup_menu->addAction(tab_action->popup_action.data());
        return;
    }
    logger.error(QStringLiteral("Could not find popup for parent ") + location + QStringLiteral(" menu. Parent: ")
                 + parent_name);
}

// Links children to parents once the whole list exists. One action can pass through more than one
// of the three branches, as each tests its own location and parent name.
void Tab::_setup_actions()
{
    for (const auto& tab_action : tab_action_list) {
        if (tab_action->is_toolbar_location() && non_empty(tab_action->toolbar_parent_name)) {
            _tab_add_action_to_parent_popup(TabAction::LOCATION_TOOLBAR, *tab_action->toolbar_parent_name,
                                            tab_action.get());
            // A child does not belong on the top level of the toolbar. Its popup_action remains
            // reachable in the parent's menu, and show_toolbar_sub_menu can bring the toolbar
            // entry itself out.
            tab_action->toolbar_action->setVisible(false);
        }
        if (tab_action->is_main_menu_location() && non_empty(tab_action->menu_parent_name))
            _tab_add_action_to_parent_main_menu(*tab_action->menu_parent_name, tab_action.get());
        if (tab_action->location == TabAction::LOCATION_POPUP && non_empty(tab_action->popup_parent_name))
            _tab_add_action_to_parent_popup(TabAction::LOCATION_POPUP, *tab_action->popup_parent_name,
                                            tab_action.get());
        // Each pair is met from both sides, so a clash between two actions is logged twice, once
        // under each name. Actions are told apart by name here.
        if (lumivorexcore::CoreDef::DEBUG) {
            for (const auto& other : tab_action_list) {
                if (other->name != tab_action->name && tab_action->shortcut
                    && other->shortcut == tab_action->shortcut)
                    logger.error(tab_action->name + QStringLiteral(" and ") + other->name
                                 + QStringLiteral(" actions share the same shortcut ") + *tab_action->shortcut);
            }
        }
    }
}

// Returns null when there is no main frame or no such action; insertAction then appends.
QAction* Tab::_action_placeholder() const
{
    return main_frame() ? main_frame()->findChild<QAction*>(ACTION_PLACEHOLDER_NAME) : nullptr;
}

QAction* Tab::_menu_placeholder_action() const
{
    QMenu* menu = main_frame() ? main_frame()->findChild<QMenu*>(MENU_PLACEHOLDER_NAME) : nullptr;
    // A menu bar positions its entries by QAction, so the menu's own action is what insert_actions
    // needs.
    return menu ? menu->menuAction() : nullptr;
}

void Tab::insert_actions()
{
    // Without the placeholders the entries go to the end of the bars.
    QAction* toolbar_placeholder = _action_placeholder();
    QAction* menu_placeholder = _menu_placeholder_action();

    // Every entry goes directly before the same placeholder, so the order of insertion is the
    // order on screen: Back, then A, then B gives Back, A, B, placeholder.
    toolbar()->insertAction(toolbar_placeholder, back_toolbar_action.data());

    QList<QAction*> toolbar_action_list;
    QList<QAction*> menu_action_list;
    for (const auto& tab_action : tab_action_list) {
        // Children are inserted as well, though _setup_actions has hidden them; otherwise
        // show_toolbar_sub_menu would have nothing to show.
        if (tab_action->is_toolbar_location() && tab_action->toolbar_action)
            toolbar_action_list.append(tab_action->toolbar_action.data());
        // An entry with a menu parent already sits inside that parent's menu and must not appear
        // in the menu bar too.
        if (tab_action->is_main_menu_location() && !non_empty(tab_action->menu_parent_name)
            && tab_action->main_menu)
            menu_action_list.append(tab_action->main_menu->menuAction());
    }
    // One by one: an entry already in the bar is moved, not added twice.
    for (QAction* action : toolbar_action_list)
        toolbar()->insertAction(toolbar_placeholder, action);
    for (QAction* action : menu_action_list)
        menubar()->insertAction(menu_placeholder, action);
    Mnemonics::give(menubar());
}

// Takes the entries off the bars without destroying them, so insert_actions can put them back.
// Child menus that were not in the menu bar are passed as well, which QWidget::removeAction
// ignores.
void Tab::remove_actions()
{
    toolbar()->removeAction(back_toolbar_action.data());
    for (const auto& tab_action : tab_action_list) {
        if (tab_action->is_toolbar_location() && tab_action->toolbar_action)
            toolbar()->removeAction(tab_action->toolbar_action.data());
        if (tab_action->is_main_menu_location() && tab_action->main_menu)
            menubar()->removeAction(tab_action->main_menu->menuAction());
    }
}

// Leaves a toolbar sub-menu: the main frame's actions are asked to show again, Back disappears,
// and of the tab's own actions those without a toolbar parent are shown and the children hidden.
// Back's handler calls this.
void Tab::reset_toolbar_actions()
{
    set_main_frame_toolbar_action_visibility(true);
    back_toolbar_action->setVisible(false);
    for (const auto& tab_action : tab_action_list) {
        if (tab_action->toolbar_action)
            tab_action->toolbar_action->setVisible(!non_empty(tab_action->toolbar_parent_name));
    }
}

// Narrows the tab's toolbar entries to the children of one parent and shows Back as the way out.
// Actions without a toolbar parent compare unequal to the name, so the parent itself is hidden
// too. The main frame's own actions are left as they are.
void Tab::show_toolbar_sub_menu(const QString& parent_name)
{
    for (const auto& tab_action : tab_action_list) {
        if (tab_action->toolbar_action)
            tab_action->toolbar_action->setVisible(tab_action->toolbar_parent_name == parent_name);
    }
    back_toolbar_action->setVisible(true);
}

// Treats parents and children alike, so showing everything also brings out toolbar children;
// reset_toolbar_actions restores the top level. Main menus and Back are not touched.
void Tab::change_actions_visibility(bool is_visible)
{
    for (const auto& tab_action : tab_action_list)
        _change_action_visibility(tab_action.get(), is_visible);
}

void Tab::_change_action_visibility(TabAction* tab_action, bool is_visible)
{
    if (!tab_action)
        return;
    if (tab_action->toolbar_action)
        tab_action->toolbar_action->setVisible(is_visible);
    if (tab_action->popup_action)
        tab_action->popup_action->setVisible(is_visible);
}

// Back is not in the list and keeps its state, so a user can leave a sub-menu while the other
// actions are disabled.
void Tab::set_actions_enabled(bool is_enabled)
{
    for (const auto& tab_action : tab_action_list) {
        if (tab_action->toolbar_action)
            tab_action->toolbar_action->setEnabled(is_enabled);
        if (tab_action->popup_action)
            tab_action->popup_action->setEnabled(is_enabled);
    }
}

// Returns the first match, or null if the name is unknown. The list keeps ownership, so the
// pointer must not be used once the destructor has cleared the list.
TabAction* Tab::_find_action(const QString& name) const
{
    for (const auto& tab_action : tab_action_list)
        if (tab_action->name == name)
            return tab_action.get();
    return nullptr;
}

// Like the three methods below, this only passes the request to the signal registry; the tab does
// not touch the main frame's actions itself.
void Tab::set_main_frame_toolbar_action_visibility(bool is_visible)
{
    signals_()->on_main_frame_toggle_toolbar_action_visibility(is_visible);
}

void Tab::set_main_frame_toolbar_open_action_visibility(bool is_visible)
{
    signals_()->on_main_frame_toggle_toolbar_open_action_visibility(is_visible);
}

void Tab::set_main_frame_toolbar_cloud_action_visibility(bool is_visible)
{
    signals_()->on_main_frame_toggle_toolbar_cloud_action_visibility(is_visible);
}

void Tab::set_main_frame_toolbar_settings_action_visibility(bool is_visible)
{
    signals_()->on_main_frame_toggle_toolbar_settings_action_visibility(is_visible);
}

// ---------------------------------------------------------------------------
// Notices and status-bar messages

void Tab::popup_result(bool success, const QString& msg, const QString& details, const QString& title,
                       const QString& intro_msg, bool user_error)
{
    // A message that repeats the introduction is shown once.
    notice_box->show_result(success, intro_msg, msg != intro_msg ? msg : QString(), details, title, user_error);
}

void Tab::popup_success(const QString& msg, const QString& details, const QString& title,
                        const QString& intro_msg)
{
    popup_result(true, msg, details, title, intro_msg);
}

void Tab::popup_error(const QString& msg, const QString& details, const QString& title, const QString& intro_msg,
                      bool user_error)
{
    popup_result(false, msg, details, title, intro_msg, user_error);
}

// An absent result, or one with no text at all, opens no box. The tone follows the error flag and
// not the success flag.
void Tab::popup_op_result(const std::optional<OPResult>& op_result, const QString& intro_msg)
{
    if (!op_result)
        return;
    const QString details = op_result->details.value_or(QString());
    if (intro_msg.isEmpty() && op_result->msg.isEmpty() && details.isEmpty())
        return;
    // A user's mistake (a typo, a wrong file) is never shown as a system error.
    popup_result(!op_result->error, op_result->msg, details, QString(), intro_msg, op_result->is_user_error);
}

void Tab::show_status_bar(const QString& msg, std::optional<int> timeout_msec)
{
    statusbar()->showMessage(msg, TextUtil::status_display_msecs(msg, timeout_msec));
}

void Tab::show_status_bar2(const QString& msg, std::optional<int> timeout_msec)
{
    statusbar()->showMessage2(msg, TextUtil::status_display_msecs(msg, timeout_msec));
}

// Builds one line from the introduction and the message: "Load failed" and "No file" give "Load
// failed. No file", while two equal texts are shown once. Details are left out, and an empty line
// is not sent, so the text already on the bar stays.
void Tab::show_status_bar_op_result(const std::optional<OPResult>& op_result, std::optional<int> timeout_msec,
                                    const QString& intro_msg)
{
    if (!op_result)
        return;
    QString text;
    if (!intro_msg.isEmpty()) {
        text = intro_msg;
        if (!op_result->msg.isEmpty() && op_result->msg != intro_msg)
            text += QStringLiteral(". ") + op_result->msg;
    } else {
        text = op_result->msg;
    }
    if (!text.isEmpty())
        show_status_bar(text, timeout_msec);
}

// The bar shows the message only; details go to the log, and only when `log` is set.
void Tab::show_status_bar_warning(const QString& msg, const std::optional<QString>& details, bool log)
{
    show_status_bar(QStringLiteral("Warning: ") + msg);
    // Without details the line is the message alone: a placeholder word
    // ("None") would read as if the details said so.
    if (log)
        logger.warning(details && !details->isEmpty() ? msg + QLatin1Char(' ') + *details : msg);
}

// ---------------------------------------------------------------------------
// Operation-result notices

void Tab::notify_op_result(const std::optional<OPResult>& op_result, bool force_popup, bool force_status_bar,
                           const QString& intro_msg)
{
    if (!op_result)
        return;
    // Errors are logged before the way of showing them is chosen, so they reach the log even when
    // they appear only on the status bar.
    if (op_result->error) {
        // An absent message or details adds no line (no stray "None").
        QStringList lines;
        if (!op_result->msg.isEmpty())
            lines << op_result->msg;
        if (op_result->details && !op_result->details->isEmpty())
            lines << *op_result->details;
        logger.error(lines.join(QLatin1Char('\n')));
    }
    // The box wins if both flags are set. With neither, a success goes to the status bar, and
    // everything else opens the box so that it is not overlooked.
    if (force_popup)
        popup_op_result(op_result, intro_msg);
    else if (force_status_bar)
        show_status_bar_op_result(op_result, std::nullopt, intro_msg);
    else if (op_result->success)
        show_status_bar_op_result(op_result);
    else
        popup_op_result(op_result);
}

// One or two results are reported one by one; from three on they are gathered into a single
// notice, so a long list does not open a box for each entry.
void Tab::notify_op_result_list(const QList<OPResult>& op_result_list, bool force_popup, bool force_status_bar,
                                const QString& intro_msg)
{
    if (op_result_list.isEmpty())
        return;
    int notify_count = 0;
    const int max_notify = 20;
    QString combined_msg;
    QString combined_msg_other;
    QString combined_details;
    bool has_issue = false;
    const bool report_each = op_result_list.size() <= 2;

    for (const OPResult& op_result : op_result_list) {
        if (!op_result.success)
            has_issue = true;
        if (report_each) {
            notify_op_result(op_result, force_popup, force_status_bar, intro_msg);
        } else {
            if (!op_result.msg.isEmpty()) {
                const QString line = QStringLiteral("- ") + op_result.msg + QLatin1Char('\n');
                // The count runs from zero, so messages of the first three results form the
                // visible text and later ones move to the details. With five results that have
                // messages, 1 to 3 are in the text and 4 and 5 in the details. A result with an
                // empty message still uses up its place.
                if (notify_count <= 2)
                    combined_msg += line;
                else
                    combined_msg_other += line;
            }
            const QString details = op_result.details.value_or(QString());
            if (!details.isEmpty())
                combined_details += details + QLatin1Char('\n');
        }
        ++notify_count;
        if (notify_count > max_notify)
            break;
    }

    // When the results were reported one by one this text is empty, and the return prevents a
    // second notice.
    if (combined_msg.isEmpty())
        return;
    // One result without success makes the whole notice an error. The overflow messages come
    // before the results' own details.
    const OPResult combined_op_result(combined_msg, combined_msg_other + combined_details,
                                      QString::fromLatin1(has_issue ? OPResult::STATUS_ERROR
                                                                    : OPResult::STATUS_SUCCESS));
    notify_op_result(combined_op_result, force_popup, force_status_bar, intro_msg);
}

// Turns a finished thread's result into a notice. The caller's introduction takes precedence;
// without one, the thread's success or error message is used, depending on the outcome. A null
// thread throws.
void Tab::notify_thread_result(LVXThread* thread, bool force_popup, bool force_status_bar,
                               const QString& intro_msg)
{
    if (!thread)
        throw std::invalid_argument("notify_thread_result needs the finished thread");
    QString intro = intro_msg;
    if (intro.isEmpty()) {
        if (thread->op_result.success)
            intro = thread->success_msg;
        else if (thread->op_result.error)
            intro = thread->error_msg;
    }
    // A user's slip (a folder that does not exist) is told by its cause, in
    // the box's own text rather than behind its details.
    OPResult shown = thread->op_result;
    if (shown.error && shown.is_user_error && shown.details && !shown.details->isEmpty()) {
        // The message "Cannot open" with the details "No such folder" becomes both texts with a
        // blank line between them; without a message the details stand alone. Only the local copy
        // changes, so the thread keeps its result, and clearing the details below keeps the cause
        // from appearing twice.
        shown.msg = shown.msg.isEmpty() ? *shown.details : shown.msg + QStringLiteral("\n\n") + *shown.details;
        shown.details.reset();
        // Said once: the message already leads with the command's words.
        if (intro == thread->op_result.msg)
            intro.clear();
    }
    notify_op_result(shown, force_popup, force_status_bar, intro);
}
