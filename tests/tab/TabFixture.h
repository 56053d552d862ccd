/*
 * Builds a window, scripted SDK and application state for tests of tabs, and offers a tab subclass
 * that logs the hooks called on it. TabBench owns the three objects and wires the window's
 * visibility handlers to the state's signal registry, so a request sent through the registry
 * changes real QAction objects. Tests can then read the resulting bar order by object name. Jobs
 * are found as QThread children of the window, so they should be waited for or stopped before the
 * bench goes away. The state holds a raw pointer to the window and has to be destroyed first.
 */
#pragma once
// A main window with the tool bar, menu bar and placeholders that tabs use,
// its application state, and a small concrete tab driven by the test.
#include "FakeMainWin.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/tab/Tab.h"

#include "lumivorexcore/conf/CoreDef.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QToolBar>

#include <functional>
#include <memory>

// The main window's own tool-bar entries and menus, as tabs find them.
class TabMainWin : public FakeMainWin {
public:
    TabMainWin()
    {
        // As the real main window does while it is built, before any tab.
        icons_glbl.reset_icons();
        // The name serves as both text and object name. Call order fixes the position in the tool
        // bar and in toolbar_action_list, which stay in step.
        auto add_action = [this](const QString& name) {
            auto* action = new QAction(name, this);
            action->setObjectName(name);
            toolbar->addAction(action);
            toolbar_action_list.append(action);
            return action;
        };
        auto add_separator = [this](const QString& name) {
            QAction* sep = toolbar->addSeparator();
            sep->setObjectName(name);
            toolbar_action_list.append(sep);
            return sep;
        };
        action_open = add_action("action_main_open");
        add_action("action_main_save");
        action_close = add_action("action_main_close");
        toolbar_separator_file = add_separator("toolbar_separator_file");
        action_explore = add_action("action_main_explore");
        action_cloud = add_action("action_main_cloud");
        toolbar_separator_cloud = add_separator("toolbar_separator_cloud");
        action_placeholder_for_tabs = new QAction(this);
        action_placeholder_for_tabs->setObjectName("action_placeholder_for_tabs");
        action_placeholder_for_tabs->setVisible(false);
        toolbar->addAction(action_placeholder_for_tabs);
        toolbar_action_list.append(action_placeholder_for_tabs);
        toolbar_separator_tabs = add_separator("toolbar_separator_tabs");
        action_settings = add_action("action_main_settings");
        action_help = add_action("action_main_help");
        action_about = add_action("action_main_about");

        file_menu = menubar->addMenu("File");
        file_menu->setObjectName("menu_file");
        // QMenuBar::addMenu does not take ownership of a menu passed to it, so the window is made
        // its parent.
        menu_placeholder_for_tabs = new QMenu(QString(), this);
        menu_placeholder_for_tabs->setObjectName("menu_placeholder_for_tabs");
        menu_placeholder_for_tabs->menuAction()->setVisible(false);
        menubar->addMenu(menu_placeholder_for_tabs);
        help_menu = menubar->addMenu("Help");
        help_menu->setObjectName("menu_help");
    }

    // The four handlers of the main window's tool-bar requests.
    void connect_handlers(SignalRegistry* signals_)
    {
        signals_->connect_to_on_main_frame_toggle_toolbar_action_visibility(
            [this](bool v) {
                // Placeholders are recognised by object name and skipped, so a request to show
                // everything leaves them hidden. This handler covers the entries of the three
                // narrower ones too, and the last request wins: hiding all and then showing the
                // settings group leaves just that group's separator, settings, help and about
                // visible.
                for (QAction* a : toolbar_action_list)
                    if (!a->objectName().contains("placeholder"))
                        a->setVisible(v);
            },
            this);
        signals_->connect_to_on_main_frame_toggle_toolbar_open_action_visibility(
            [this](bool v) {
                for (QAction* a : {action_open, action_close, toolbar_separator_file})
                    a->setVisible(v);
            },
            this);
        signals_->connect_to_on_main_frame_toggle_toolbar_cloud_action_visibility(
            [this](bool v) {
                for (QAction* a : {action_cloud, action_explore, toolbar_separator_cloud})
                    a->setVisible(v);
            },
            this);
        signals_->connect_to_on_main_frame_toggle_toolbar_settings_action_visibility(
            [this](bool v) {
                for (QAction* a : {toolbar_separator_tabs, action_settings, action_help, action_about})
                    a->setVisible(v);
            },
            this);
    }

    // Holds the entries made in the constructor, in tool-bar order, including separators and the
    // hidden placeholder. The save action has no field of its own and is reached through this
    // list.
    QList<QAction*> toolbar_action_list;
    QAction* action_open = nullptr;
    QAction* action_close = nullptr;
    QAction* toolbar_separator_file = nullptr;
    QAction* action_explore = nullptr;
    QAction* action_cloud = nullptr;
    QAction* toolbar_separator_cloud = nullptr;
    QAction* action_placeholder_for_tabs = nullptr;
    QAction* toolbar_separator_tabs = nullptr;
    QAction* action_settings = nullptr;
    QAction* action_help = nullptr;
    QAction* action_about = nullptr;
    QMenu* file_menu = nullptr;
    QMenu* menu_placeholder_for_tabs = nullptr;
    QMenu* help_menu = nullptr;
};

struct TabBench {
    TabBench()
        : win(std::make_unique<TabMainWin>()), sdk(std::make_shared<ScriptedSdkInteraction>()),
          state(std::make_unique<AppState>(win.get(), sdk))
    {
        win->connect_handlers(state->signals_.get());
        win->resize(800, 600);
        win->show();
    }
    ~TabBench()
    {
        // The state was given the raw window pointer, so it goes while the window still exists.
        state.reset();
        win.reset();
    }

    // Every job under the main window has ended (started or not yet
    // registered), so the window can be destroyed.
    bool wait_all_jobs(int timeout_ms = 20000) const
    {
        // qWaitFor processes events between polls, so queued notifications from finishing jobs can
        // be delivered on this thread. The result is false if the time runs out first.
        return QTest::qWaitFor(
            [this]() {
                // The search is recursive and repeated on each poll, so no thread pointer is kept
                // while events that may delete it are handled.
                for (QThread* job : win->findChildren<QThread*>())
                    if (job->isRunning())
                        return false;
                return state->thread_manager->running_threads().isEmpty();
            },
            timeout_ms);
    }

    // Stops every job under the main window, as its shut-down does, and
    // deletes what they left for later deletion.
    void stop_all_jobs() const
    {
        state->thread_manager->kill_running_threads();
        for (QThread* thread : win->findChildren<QThread*>()) {
            // Interruption reaches a run() that polls for it, while quit() ends a thread's event
            // loop. The wait() after them has no time limit, so a job must respond to one of the
            // two.
            thread->requestInterruption();
            thread->quit();
            thread->wait();
        }
        // Deferred deletions normally wait for control to return to the event loop; this carries
        // them out at once, for all receivers in the calling thread.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Adds the tab's page to the main window's tab holder as the current one.
    void show_tab_page(Tab& tab, const QString& label) const
    {
        win->tab_holder->addTab(tab.tab_widget, label);
        win->tab_holder->setCurrentWidget(tab.tab_widget);
    }

    // Object names of the tool bar's and menu bar's entries, in order.
    QStringList toolbar_names() const
    {
        QStringList out;
        // Reads the bar itself, not toolbar_action_list, so hidden entries and those added later
        // are included.
        for (QAction* a : win->toolbar->actions())
            out << a->objectName();
        return out;
    }
    QStringList menubar_names() const
    {
        QStringList out;
        for (QAction* a : win->menubar->actions())
            out << (a->menu() ? a->menu()->objectName() : a->objectName());
        return out;
    }

    std::unique_ptr<TabMainWin> win;
    std::shared_ptr<ScriptedSdkInteraction> sdk;
    std::unique_ptr<AppState> state;
};

// Deletes a test's tab as closing it does, unless that happened already, and
// drops it.
template <class T>
void close_test_tab(std::unique_ptr<T>& tab)
{
    // A null pointer is accepted, so a second call does nothing.
    if (!tab)
        return;
    if (!tab->is_deleted())
        tab->delete_();
    tab.reset();
}

// Sets the engine's debug flag while it lives.
struct DebugMode {
    // The initialiser saves the flag before the body changes it. With the flag false,
    // DebugMode(true) stores false and puts it back at the end of the scope; nested objects unwind
    // in reverse order.
    explicit DebugMode(bool on) : old(lumivorexcore::CoreDef::DEBUG) { lumivorexcore::CoreDef::DEBUG = on; }
    ~DebugMode() { lumivorexcore::CoreDef::DEBUG = old; }
    bool old;
};

// A tab kind whose widgets and actions come from the test. It records what
// its hooks saw, so tests can check the construction sequence.
class TestTab : public Tab {
public:
    using Declare = std::function<void(TestTab*)>;

    // Virtual calls made while Tab's constructor runs do not reach the overrides below, so the
    // hooks can log only after that. A null declare_actions gives an empty function, which
    // _create_actions skips.
    TestTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
            Declare declare_actions = nullptr, const QString& tool_tip = QString(),
            TabState state = TabState::UNKNOWN)
        : Tab(key, tab_id, tab_name, bench_state, tool_tip, state), declare(std::move(declare_actions)),
          kind_value(QStringLiteral("set by the kind"))
    {
        _register_thread_member("a_thread", a_thread);
        _register_thread_member("b_thread", b_thread);
        _register_thread_member("none_thread", none_thread);
        _register_thread_member("object_thread", object_thread);
        _register_thread_member("worker", worker);
        _register_thread_member("load_Thread", load_Thread);
    }

    bool open(const std::optional<QVariantMap>& open_dict = std::nullopt) override
    {
        // Tab::open is not called here; the test picks the result through open_result. An empty
        // last_open_dict means either no call yet or a call without a dictionary.
        last_open_dict = open_dict;
        return open_result;
    }
    void reset_toolbar_actions() override
    {
        ++reset_calls;
        Tab::reset_toolbar_actions();
    }
    void insert_actions() override
    {
        hook_log << "insert_actions";
        Tab::insert_actions();
    }

    // The qualified names bypass the overrides, so a test can run the base behaviour directly.
    void call_base_open() { Tab::open(); }
    void call_base_create_widgets() { Tab::_create_widgets(); }

    Declare declare;
    QString kind_value;
    QStringList hook_log;
    bool widgets_saw_empty_action_list = false;
    bool widgets_saw_page_and_box = false;
    // Equals "set by the kind" if this class's constructor had finished its initialisers when the
    // widgets were made.
    QString widgets_saw_kind_value;
    bool actions_saw_own_widget = false;
    // Becomes null by itself when the widget is deleted, for example along with the page that is
    // its parent.
    QPointer<QWidget> own_widget;
    bool open_result = true;
    std::optional<QVariantMap> last_open_dict;
    int reset_calls = 0;

    QPointer<QThread> a_thread;
    QPointer<QThread> b_thread;
    QPointer<QThread> none_thread;
    QPointer<QObject> object_thread;
    QPointer<QThread> worker;
    QPointer<QThread> load_Thread;

protected:
    void _create_widgets() override
    {
        hook_log << "_create_widgets";
        // These snapshots are taken on entry, before this hook adds anything, so they show what
        // the base had prepared by then.
        widgets_saw_empty_action_list = tab_action_list.empty();
        widgets_saw_page_and_box = tab_widget && notice_box && back_toolbar_action;
        widgets_saw_kind_value = kind_value;
        own_widget = new QWidget(tab_widget);
    }
    void _create_actions() override
    {
        hook_log << "_create_actions";
        // True if _create_widgets ran earlier and its widget is still alive.
        actions_saw_own_widget = !own_widget.isNull();
        if (declare)
            declare(this);
    }
    void _setup_actions() override
    {
        hook_log << "_setup_actions";
        Tab::_setup_actions();
    }
};
