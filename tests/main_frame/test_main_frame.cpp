// The main window: widget tree and object names, menus, the twelve tool-bar
// items, shortcuts, geometry, start-up files, status times, modifier keys,
// the tab bar's mouse handling, the theme watcher and the shut-down order.
#include "LocalTestNode.h"
#include "Processes.h"
#include "SaveDialogScript.h"
#include "TempHome.h"
#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/common_widgets/Mnemonics.h"
#include "lumivorex/dialog_pack/AboutDialog.h"
#include "lumivorex/dialog_pack/WelcomeDialog.h"
#include "lumivorex/main_frame/MainWin.h"
#include "lumivorex/main_frame/ThemeHost.h"
#include "lumivorex/node_common/MfaSignIn.h"
#include "lumivorex/node_common/NodeCleanUp.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/settings_file/AppConf.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/tab/DeletedTab.h"
#include "lumivorex/tab/Tab.h"
#include "lumivorex/disk_source/LocalFileExplorer.h"
#include "lumivorex/source_browser/ExploreTab.h"
#include "lumivorex/tab_deck/TabManager.h"
#include "lumivorex/ui/Ui_WelcomeDialog.h"
#include "lumivorex/ui/Ui_about_dialog.h"

#include "FakeAws.h"

#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/LocalNodeAgent.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/tunnel/TCPTunnelManager.h"

#include <QAction>
#include <QRegularExpression>
#include <QSet>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QTabBar>
#include <QTcpServer>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolBar>
#include "lumivorex/node_console/CloudTab.h"
#include "lumivorex/prefs_dialog/SettingsDialog.h"
#include "lumivorex/ui/Ui_SettingsDialog.h"
#include "WhenModal.h"

#include <QtTest>

#include <csignal>

#include <atomic>
#include <thread>

namespace {

// Answers the theme probe from the test, optionally slowly.
class FakeThemeHost : public ThemeHost {
public:
    // The three atomics are shared between two threads: the test sets them, and the window's
    // dark-mode thread reads them inside detect_dark_mode(). The applied list is a plain
    // QStringList without a lock, so the two set_ functions must run on the thread that reads the
    // list, which is the test's own.
    std::atomic<bool> dark{false};
    std::atomic<int> probe_msec{0};
    std::atomic<int> probes{0};
    QStringList applied;
    bool detect_dark_mode() const override
    {
        // The override has to be const, so counting the call needs the cast.
        const_cast<FakeThemeHost*>(this)->probes++;
        // The sleep stands in for a slow probe of the desktop and keeps the calling thread busy.
        // The shut-down case sets 300 ms here so that the probe is still running when the window
        // starts to stop its threads.
        if (probe_msec > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(int(probe_msec)));
        // The value is read after the sleep, so a change of dark made while the probe sleeps is
        // the one reported.
        return dark;
    }
    void set_dark_theme() override { applied << QStringLiteral("dark"); }
    void set_light_theme() override { applied << QStringLiteral("light"); }
};

// The least a Tab subclass must supply to be put in the window: it opens nothing, creates no
// widgets or actions of its own, and always reports success. The cases on closing, clicking and
// modifier keys use it so that no worksheet has to be loaded first.
class PlainTab : public Tab {
public:
    // The constructor is public, yet callers can't use it directly without a ConstructionKey.
    // Tab::create makes the object and hands the key over, which is why add_plain_tab passes only
    // the id, the name and the state.
    PlainTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state)
        : Tab(key, tab_id, tab_name, bench_state)
    {
    }
    bool open(const std::optional<QVariantMap>& = std::nullopt) override { return true; }
    // Only the two save commands are named here. The right-click menu in tab_bar_mouse_handling is
    // expected to hold Save, Save As and Close, so Close is put there by the window and not by the
    // tab.
    TabNameRightClickActions get_tab_name_right_click_actions() override
    {
        return {QStringList{QStringLiteral("save"), QStringLiteral("save_as")}, std::nullopt};
    }

protected:
    void _create_widgets() override {}
    void _create_actions() override {}
};

// Records the shut-down steps; one of them may fail.
class ShutdownWin : public MainWin {
public:
    using MainWin::MainWin;
    // Names of the steps in the order they were entered, including the one that failed.
    QStringList steps;
    // Name of the step that is to throw. It must match one of the literals passed to step() below,
    // or nothing fails.
    QString failing;
    QThread* watched = nullptr;
    bool watched_ran_at_stop = false;

protected:
    // The name is recorded before the exception is thrown. With failing set to "tunnels" the list
    // still holds "tunnels", and the entries after it prove that the shut-down went on past the
    // failure.
    void step(const QString& name)
    {
        steps << name;
        if (name == failing)
            throw std::runtime_error("step failed");
    }
    // This and the next three overrides only record their name and leave out the base class's
    // work, so the case needs no node, database or tunnel and does not sit through the pause.
    void _clean_up_node_workers() override { step(QStringLiteral("node workers")); }
    void _cancel_database_reads() override { step(QStringLiteral("database reads")); }
    void _disconnect_tunnels() override { step(QStringLiteral("tunnels")); }
    void _pause_before_stopping_threads() override { step(QStringLiteral("pause")); }
    // The one step that also does the real work: the case checks that a registered worker and the
    // theme probe have ended, and only the base implementation can stop them.
    void _stop_threads() override
    {
        step(QStringLiteral("threads"));
        MainWin::_stop_threads();
    }
};

// Object names in the order of the actions. An action without a name gives an empty string and is
// not skipped, so positions are kept: in the tool bar's list the separators show up as "" at
// indexes 3, 6 and 8.
QStringList action_names(const QList<QAction*>& actions)
{
    QStringList out;
    for (QAction* a : actions)
        out << a->objectName();
    return out;
}

} // namespace

// Each test function, and each data row of one, gets a main window of its own: init() builds it
// with a fake theme host and with its delayed start held back, and cleanup() destroys it. The
// cases then drive the window through its actions, its signals or sent events, and read the result
// from the widgets, the tab deck and the shared bench state. Dialogs and message boxes are caught
// by a NoticeSeam, whose answers must be queued before the command that asks. Settings files and
// the engine's configuration outlive a single window, so cases that change those affect later ones
// unless they put them back.
class TestMainFrame : public QObject {
    Q_OBJECT

    // The save dialog makes its folder in the home folder.
    TempHome temp_home;
    // The window keeps a pointer to this object, so it must be declared before win: members are
    // destroyed in reverse order, and the host has to outlast the window and its probe thread.
    FakeThemeHost host;
    // Null between cleanup() and the next init(), and for the rest of a case that resets it
    // itself.
    std::unique_ptr<MainWin> win;

    // Puts a PlainTab into the deck and returns a borrowed pointer, since the deck takes the
    // ownership. last_tab_id is raised before the tab is made, so the new tab does not share its
    // id with the last one: with the counter at 3, where a new window leaves it, the first plain
    // tab gets 4.
    Tab* add_plain_tab(const QString& name)
    {
        TabManager* deck = win->tab_deck.get();
        ++deck->last_tab_id;
        auto tab = Tab::create<PlainTab>(deck->last_tab_id, name, win->bench_state.get());
        Tab* raw = tab.get();
        deck->add_tab(std::move(tab));
        return raw;
    }

private slots:
    // Damaged configuration files, in place before the settings are first read.
    void initTestCase()
    {
        // QtTest calls this slot once, before the first init(). The files must exist by then
        // because building a MainWin may already read the settings.
        const QString engine_dir = lumivorexcore::CoreDef::engine_dir();
        QVERIFY(QDir().mkpath(engine_dir));
        for (const QString& path : {QDir(lumivorexcore::CoreDef::user_home()).filePath(QStringLiteral("app.conf")),
                                    QDir(engine_dir).filePath(QStringLiteral("core.conf"))}) {
            // A copy left by an earlier run would let the later check for "app.conf.unreadable"
            // succeed without anything having been set aside in this run.
            QFile::remove(path + QStringLiteral(".unreadable"));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // The section header is well formed and the second line has no "=", so reading fails
            // at that line. unreadable_configuration_is_reported_at_start looks for this very text
            // in the notice's details; change both together.
            f.write("[general]\nnot a key line\n");
        }
    }
    // Runs before every test function and before every row of a data-driven one. The host is
    // shared by all windows, so what the last case set on it is undone first; the count in probes
    // is not reset and runs on over the whole test.
    void init()
    {
        host.dark = false;
        host.probe_msec = 0;
        host.applied.clear();
        win = std::make_unique<MainWin>(&host, false, nullptr);
        // Many cases turn the event loop, and the timer would then run the start-up tasks in the
        // middle of them. Cases that need those tasks call _delayed_start_tasks() or one of its
        // parts directly.
        win->delayed_start_tasks_timer.stop();
        // The Explore tab opens with the window; the other cases look at the
        // window's own bars and at worksheet tabs, so it steps aside.
        if (QTest::currentTestFunction() != QLatin1String("explore_tab_is_tab_0_at_start"))
            win->tab_deck->remove_tab(win->tab_deck->single_explore_tab);
    }
    // Destroying the window here means it is gone before the next init() builds another. Assigning
    // a new one over it would construct the second while the first still stands.
    void cleanup() { win.reset(); }

    // Runs with the Explore tab still in place, since init() leaves it alone for this function's
    // name. Renaming the function means changing the string compared there too.
    void explore_tab_is_tab_0_at_start()
    {
        TabManager* deck = win->tab_deck.get();
        ExploreTab* explore = deck->single_explore_tab;
        QVERIFY(explore);
        QCOMPARE(explore->tab_id, AppDef::TAB_ID_EXPLORE);
        QCOMPARE(win->tab_holder->indexOf(explore->tab_widget), 0);
        // The ids used up by building the window end at 3, though only one tab is on show. A
        // change in what the window creates at start moves this number.
        QCOMPARE(deck->get_current_tab(), static_cast<Tab*>(explore));
        // The node console is made with it, hidden.
        QCOMPARE(deck->last_tab_id, 3);
        QVERIFY(deck->single_node_console && deck->single_node_console->is_hidden_tab);
        // The window is never shown in this case, so isVisible() would be false for every child.
        // isVisibleTo(win) asks whether the widget would be seen if the window were, which tells
        // the hidden console from the Explore page.
        QVERIFY(!deck->single_node_console->tab_widget->isVisibleTo(win.get()));
        QVERIFY(explore->tab_widget->isVisibleTo(win.get()));
        QVERIFY(win->action_explore->isEnabled());
        QCOMPARE(win->tab_holder->objectName().isEmpty(), false);
        QCOMPARE(explore->tab_widget->objectName(), QStringLiteral("tabwidget_0"));
        // The delayed start's first task shows the local files.
        win->_display_local_file_in_explore();
        QVERIFY(dynamic_cast<LocalFileExplorer*>(explore->active_conn_explorer()));
        QVERIFY(explore->conn_type_list_widget->currentRow() == 0);
        // Explore on a worksheet brings the Explore tab back, current.
        deck->remove_tab(explore);
        QCOMPARE(win->tab_holder->indexOf(explore->tab_widget), -1);
        win->action_explore->trigger();
        QCOMPARE(win->tab_holder->indexOf(explore->tab_widget), 0);
        QCOMPARE(deck->get_current_tab(), static_cast<Tab*>(explore));
        QVERIFY(dynamic_cast<LocalFileExplorer*>(explore->active_conn_explorer()));
    }

    void widget_tree_and_object_names()
    {
        QCOMPARE(win->objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(win->windowTitle(), QStringLiteral("Lumivorex AI"));
        QCOMPARE(win->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        QCOMPARE(win->centralWidget()->objectName(), QStringLiteral("central_widget"));
        QCOMPARE(win->findChild<QHBoxLayout*>(QStringLiteral("central_widget_h_layout"))->spacing(), 0);
        auto* holder = win->findChild<QTabWidget*>(QStringLiteral("tab_holder"));
        QVERIFY(holder);
        QCOMPARE(holder->tabPosition(), QTabWidget::South);
        QVERIFY(holder->documentMode());
        // -1 is the resting value of the tab the mouse was pressed on. tab_bar_mouse_handling
        // checks that it is back at -1 after a press and release on different tabs.
        QCOMPARE(holder->tabBar()->property("previous_index").toInt(), -1);
        auto* bar = win->findChild<LVXStatusBar*>(QStringLiteral("statusbar"));
        QCOMPARE(win->statusBar(), bar);
        // isHidden() is true only for a widget that was hidden itself. isVisible() would prove
        // nothing here, as the window is not on screen yet.
        QVERIFY(bar->isHidden());
        QVERIFY(bar->font().bold());
        auto* toolbar = win->findChild<QToolBar*>(QStringLiteral("main_toolbar"));
        QVERIFY(!toolbar->isMovable());
        QCOMPARE(toolbar->iconSize(), QSize(32, 32));
        QCOMPARE(win->toolBarArea(toolbar), Qt::TopToolBarArea);
        // Qt lists each tool bar's toggle action in the main window's context menu. With this one
        // invisible the user can't switch the tool bar off from there.
        QVERIFY(!toolbar->toggleViewAction()->isVisible());
        QCOMPARE(win->menuBar(), win->findChild<QMenuBar*>(QStringLiteral("menubar")));

        AppState* state = win->bench_state.get();
        // Other parts of the program reach the window's widgets through the bench state, so its
        // pointers must be the very objects in the window. Equal names would not be enough.
        QCOMPARE(state->main_frame, win.get());
        QCOMPARE(state->tab_holder, holder);
        QCOMPARE(state->statusbar, bar);
        QCOMPARE(state->toolbar, toolbar);
        QCOMPARE(state->menubar, win->menubar);
    }

    void menus_in_order()
    {
        QStringList bar;
        // Every entry of the menu bar is taken to have a menu; a plain action placed there would
        // be a null dereference. The suffix marks entries that exist but are not shown, so the
        // placeholder's position is checked together with its being hidden.
        for (QAction* a : win->menubar->actions())
            bar << a->menu()->objectName() + (a->isVisible() ? QString() : QStringLiteral(" (hidden)"));
        QCOMPARE(bar, (QStringList{"menu_file", "menu_placeholder_for_tabs (hidden)", "menu_help"}));

        QStringList file;
        // The texts carry "&" marks for the Alt letters. plain_text takes them out, so these lists
        // stay valid when a letter is moved; the letters have their own check in
        // worksheet_layout_and_mnemonics.
        for (QAction* a : win->menu_file->actions())
            file << Mnemonics::plain_text(a);
        QCOMPARE(file, (QStringList{"Open", "Copy", "Paste", "Save", "Save As", "Export Data",
                                    "Apply Steps to Other Data", "Close", "Explore", "Cloud Nodes"}));
        QStringList help;
        for (QAction* a : win->menu_help->actions())
            help << Mnemonics::plain_text(a);
        QCOMPARE(help, (QStringList{"Settings", "Help", "About"}));
        QCOMPARE(win->action_cloud->text(), QStringLiteral("Cloud"));
        // The suffix tells the two members of a command apart: names ending in _0 belong to the
        // menus and those in _1 to the tool bar and its drop-downs. shortcuts() relies on this
        // pattern.
        QCOMPARE(action_names(win->popup_menu_save->actions()),
                 (QStringList{"action_main_save_as_1", "action_main_export_data_1", "action_main_apply_steps_1"}));
        QCOMPARE(win->action_save->menu(), win->popup_menu_save);
        // Commands whose tabs and dialogs are not built yet are visibly off.
        QVERIFY(win->action_help_menu->isEnabled());
        QVERIFY(win->action_settings_menu->isEnabled());
        QVERIFY(win->action_cloud_menu->isEnabled() && win->action_cloud->isEnabled());
        // About works (a hidden tool-bar action reads as disabled).
        QVERIFY(win->action_about_menu->isEnabled());
        win->action_about->setVisible(true);
        QVERIFY(win->action_about->isEnabled());
        QVERIFY(win->action_explore->isEnabled());
        QVERIFY(win->action_open->isEnabled());
    }

    void twelve_tool_bar_items()
    {
        const QStringList expected = {"action_main_open_1",       "action_main_save_1", "action_main_close_1", "",
                                      "action_main_explore_1",    "action_main_cloud_1", "",
                                      "action_placeholder_for_tabs", "",
                                      "action_main_settings_1",   "action_main_help_1", "action_main_about_1"};
        // The window's own list is compared first and the tool bar's real content after it. They
        // can differ, because tabs may add actions to the tool bar that never enter this list.
        QCOMPARE(action_names(win->_toolbar_action_list), expected);
        // The node chooser stands at the end, after the first change of tab.
        QList<QAction*> shown = win->toolbar->actions();
        // The chooser is taken off the end before the comparison, so what remains must be exactly
        // the twelve items. An action added behind the chooser would fail here.
        QCOMPARE(shown.last(), win->tab_deck->single_cloud_node_select_action.data());
        shown.removeLast();
        QCOMPARE(action_names(shown), expected);
        QCOMPARE(win->_toolbar_action_list[3], win->toolbar_separator_file);
        QVERIFY(win->_toolbar_action_list[3]->isSeparator());
        QVERIFY(!win->action_placeholder_for_tabs->isVisible());
        QCOMPARE(win->action_close->toolTip(), QStringLiteral("Close Tab"));
        QCOMPARE(win->action_cloud->toolTip(), QStringLiteral("Manage cloud nodes"));

        // The visibility requests of the tabs.
        win->bench_state->signals_->on_main_frame_toggle_toolbar_action_visibility(false);
        for (QAction* a : win->_toolbar_action_list)
            QVERIFY(!a->isVisible());
        win->bench_state->signals_->on_main_frame_toggle_toolbar_action_visibility(true);
        QVERIFY(!win->action_placeholder_for_tabs->isVisible());
        QVERIFY(win->action_about->isVisible());
        // The narrower requests each cover a group: this one takes away Open and Close and leaves
        // Save, and the one below takes away Help and the separator before it and leaves Explore.
        // They are sent one after the other, so the second is checked with the first still in
        // force.
        win->bench_state->signals_->on_main_frame_toggle_toolbar_open_action_visibility(false);
        QVERIFY(!win->action_open->isVisible() && !win->action_close->isVisible());
        QVERIFY(win->action_save->isVisible());
        win->bench_state->signals_->on_main_frame_toggle_toolbar_settings_action_visibility(false);
        QVERIFY(!win->toolbar_separator_tabs->isVisible() && !win->action_help->isVisible());
        QVERIFY(win->action_explore->isVisible());
    }

    // An empty shortcut means that the command has none: QKeySequence made from an empty string is
    // an empty sequence, which equals that of an action without a shortcut. Copy and Paste have no
    // number in their names because they have no tool-bar twin.
    void shortcuts_data()
    {
        QTest::addColumn<QString>("menu_name");
        QTest::addColumn<QString>("shortcut");
        QTest::newRow("open") << "action_main_open_0" << "Ctrl+O";
        QTest::newRow("copy") << "action_main_copy" << "Ctrl+C";
        QTest::newRow("paste") << "action_main_paste" << "Ctrl+V";
        QTest::newRow("save") << "action_main_save_0" << "Ctrl+S";
        QTest::newRow("save as") << "action_main_save_as_0" << "";
        QTest::newRow("export") << "action_main_export_data_0" << "";
        QTest::newRow("apply steps") << "action_main_apply_steps_0" << "";
        QTest::newRow("close") << "action_main_close_0" << "Ctrl+W";
        QTest::newRow("explore") << "action_main_explore_0" << "Ctrl+E";
        QTest::newRow("cloud") << "action_main_cloud_0" << "Ctrl+N";
        QTest::newRow("settings") << "action_main_settings_0" << "";
        QTest::newRow("help") << "action_main_help_0" << "";
        QTest::newRow("about") << "action_main_about_0" << "";
    }
    void shortcuts()
    {
        QFETCH(QString, menu_name);
        QFETCH(QString, shortcut);
        auto* action = win->findChild<QAction*>(menu_name);
        QVERIFY(action);
        QCOMPARE(action->shortcut(), QKeySequence(shortcut));
        // Only the menu member of a duo holds the shortcut.
        if (menu_name.endsWith(QStringLiteral("_0"))) {
            QString tool_name = menu_name;
            tool_name.chop(1);
            tool_name += QLatin1Char('1');
            QVERIFY(win->findChild<QAction*>(tool_name)->shortcut().isEmpty());
        }
    }

    // The Open dialog offers every file the reader opens, and worksheets;
    // what the user picks there is opened.
    void open_dialog_lists_every_readable_kind()
    {
        QTemporaryDir dir;
        QStringList requested;
        // The connection is tied to the window, which is destroyed only in cleanup(), after the
        // captured list has gone. No open request may therefore be sent between the end of this
        // function and the reset.
        win->bench_state->signals_->connect_to_on_open_sheet_view(
            [&](const QString& path, const QString&, bool) { requested << path; }, win.get());
        NoticeSeam seam;
        const QString tsv = dir.filePath(QStringLiteral("orders.tsv"));
        // The answer is queued first, because triggering the action asks for the files at once and
        // does not return before it has them.
        seam.answer_dialog(QStringList{tsv});
        win->action_open_menu->trigger();
        QCOMPARE(seam.dialogs.size(), 1);
        QCOMPARE(seam.dialogs[0].kind, DialogKind::OpenFiles);
        const QString filter = seam.dialogs[0].filter;
        // Takes the text between the first pair of brackets. From "Data (*.csv *.ws);;Other (*)"
        // the first section() gives "*.csv *.ws);;Other (*)" and the second cuts it at the first
        // ")", leaving "*.csv *.ws". Only the first group of the filter is therefore checked.
        const QString patterns = filter.section(QLatin1Char('('), 1).section(QLatin1Char(')'), 0, 0);
        const QStringList listed = patterns.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const char* kind : {"*.csv", "*.tsv", "*.txt", "*.parquet", "*.json", "*.jsonl", "*.ndjson", "*.xlsx",
                                 "*.ws"})
            QVERIFY2(listed.contains(QLatin1String(kind)), qPrintable(kind + QStringLiteral(" not in ") + filter));
        // Every pattern names a kind that opens.
        for (const QString& pattern : listed)
            QVERIFY2(pattern == QLatin1String("*.ws") ||
                         lumivorexcore::file_format_from_path(QStringLiteral("x") + pattern.mid(1)) !=
                             lumivorexcore::FileFormat::AUTO,
                     qPrintable(pattern));
        // Exactly one request, with the path as picked: the action neither changes the path nor
        // sends it twice.
        QCOMPARE(requested, QStringList{tsv});
    }

    void close_shortcut_closes_the_current_tab()
    {
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.get()));
        Tab* tab = add_plain_tab(QStringLiteral("t"));
        win->action_close_menu->trigger();
        // A closed tab leaves a DeletedTab under its id, so looking the id up still gives an
        // object, but one of another type. Code that holds an old id has to check for that.
        QVERIFY(dynamic_cast<DeletedTab*>(win->tab_deck->get_tab(tab->tab_id)));
        QCOMPARE(win->tab_holder->count(), 0);
    }

    // The expected numbers follow from one rule. The width is 1456 or 90 % of the screen, the
    // height 791 or 80 %, whichever is smaller, rounded down. What is left over goes half to the
    // left and a third above. For 1366x768: 1229.4 gives 1229 and 614.4 gives 614; (1366 - 1229) /
    // 2 gives 68 and (768 - 614) / 3 gives 51.
    void default_geometry_data()
    {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("pos");
        QTest::newRow("1920x1080") << QSize(1920, 1080) << QSize(1456, 791) << QPoint(232, 96);
        QTest::newRow("2560x1440") << QSize(2560, 1440) << QSize(1456, 791) << QPoint(552, 216);
        QTest::newRow("1440x900") << QSize(1440, 900) << QSize(1296, 720) << QPoint(72, 60);
        QTest::newRow("1366x768") << QSize(1366, 768) << QSize(1229, 614) << QPoint(68, 51);
        QTest::newRow("1280x800") << QSize(1280, 800) << QSize(1152, 640) << QPoint(64, 53);
        QTest::newRow("1024x768") << QSize(1024, 768) << QSize(921, 614) << QPoint(51, 51);
        // The last four rows stand on both sides of the point where the cap takes over. 90 % of
        // 1618 is 1456.2, so 1456 fits, while 90 % of 1617 is 1455.3 and gives 1455. For the
        // height, 80 % of 989 is 791.2 and 80 % of 988 is 790.4.
        QTest::newRow("width kept at 1618") << QSize(1618, 1080) << QSize(1456, 791) << QPoint(81, 96);
        QTest::newRow("width capped at 1617") << QSize(1617, 1080) << QSize(1455, 791) << QPoint(81, 96);
        QTest::newRow("height kept at 989") << QSize(1920, 989) << QSize(1456, 791) << QPoint(232, 66);
        QTest::newRow("height capped at 988") << QSize(1920, 988) << QSize(1456, 790) << QPoint(232, 66);
    }
    void default_geometry()
    {
        QFETCH(QSize, screen);
        QFETCH(QSize, size);
        QFETCH(QPoint, pos);
        // The function is static and gets the screen's size as an argument, so the rows don't
        // depend on the screen the test runs on.
        const auto [got_size, got_pos] = MainWin::default_geometry(screen);
        QCOMPARE(got_size, size);
        QCOMPARE(got_pos, pos);
    }

    void initial_files_are_filtered()
    {
        QTemporaryDir dir;
        // Makes an empty file, since only its name and existence matter here. A failing QVERIFY
        // inside the lambda leaves the lambda only, not the test function.
        auto touch = [&](const QString& name) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        };
        const QString folder = dir.filePath(QStringLiteral("sub"));
        QVERIFY(QDir().mkpath(folder));
        const QString a_ws = dir.filePath(QStringLiteral("a.ws"));
        const QString b_ws = dir.filePath(QStringLiteral("b.ws"));
        touch(QStringLiteral("a.ws"));
        touch(QStringLiteral("b.ws"));
        const QString tool = dir.filePath(QStringLiteral("tool.py"));
        touch(QStringLiteral("tool.py"));
        const QString setup_upper = dir.filePath(QStringLiteral("SETUP.EXE"));
        touch(QStringLiteral("SETUP.EXE"));
        const QString lib = dir.filePath(QStringLiteral("lib.so"));
        touch(QStringLiteral("lib.so"));
        const QString starter = dir.filePath(QStringLiteral("my_start_app"));
        touch(QStringLiteral("my_start_app"));
        const QString missing = dir.filePath(QStringLiteral("missing.csv"));

        QStringList requested;
        win->bench_state->signals_->connect_to_on_open_sheet_view(
            [&](const QString& path, const QString& name, bool del) {
                requested << path;
                QVERIFY(name.isEmpty());
                QVERIFY(!del);
            },
            win.get());
        // The worksheet tabs these requests create are not the point here.
        NoticeSeam seam;
        *win->qt_open_file_requests = QStringList{b_ws, a_ws, b_ws};
        // The first argument is the program's name and is skipped. The script, the library and the
        // my_start_app file are dropped without a word, while the missing file is dropped with a
        // notice. The upper-case SETUP.EXE and the folder go through.
        win->_open_initial_files({QStringLiteral("prog"), a_ws, tool, missing, setup_upper, lib, starter, folder});
        // Files of the command line come first, then those the system asked for. From the waiting
        // list b, a, b the a.ws is left out because the command line already had it, but b.ws
        // stays twice: the two sources are compared with each other, and repeats inside the second
        // are kept.
        QCOMPARE(requested, (QStringList{a_ws, setup_upper, folder, b_ws, b_ws}));
        // The one path that could not be opened is named, once.
        QStringList errors;
        // Only error boxes are gathered, so other kinds of notice raised while the files open
        // don't upset the count.
        for (const NoticeRecord& box : seam.boxes)
            if (box.kind == NoticeKind::Error)
                errors << box.text;
        QCOMPARE(errors.size(), 1);
        // The end of the text is compared because the box puts words of its own before the
        // message.
        QVERIFY2(errors.front().endsWith(QStringLiteral("Could not open %1: there is no such file.").arg(missing)),
                 qPrintable(errors.front()));

        // Several missing paths (from the command line and the system's
        // open requests) share one notice, each named once.
        seam.boxes.clear();
        // missing.csv is in both lists and must be named once. It stands before gone.json although
        // the waiting list has them the other way round, since the command line is read first.
        // tool.py exists but is filtered out, so it is not counted among the missing ones.
        const QString gone = dir.filePath(QStringLiteral("gone.json"));
        *win->qt_open_file_requests = QStringList{gone, missing};
        win->_open_initial_files({QStringLiteral("prog"), missing, tool});
        QCOMPARE(seam.boxes.size(), 1);
        QVERIFY2(seam.boxes.front().text.endsWith(
                     QStringLiteral("Could not open these files: there are no such files.\n%1\n%2").arg(missing, gone)),
                 qPrintable(seam.boxes.front().text));
    }

    // A failing Open carries its failure as the cause, shown before it in
    // the details; its own message is not made of the cause's text.
    void open_failure_carries_its_cause()
    {
        NoticeSeam seam;
        // The next dialog throws with this text where it would normally return files. The failure
        // thus starts below _on_open(), which has to wrap it.
        seam.fail_next_dialog(QStringLiteral("the dialog broke"));
        bool raised = false;
        try {
            win->_on_open();
        } catch (const lumivorexcore::LVXException& e) {
            // Without the flag, an _on_open() that swallowed the failure would skip the whole
            // catch block and the case would pass with nothing checked.
            raised = true;
            QVERIFY2(!QString::fromUtf8(e.what()).contains(QStringLiteral("dialog broke")), e.what());
            QVERIFY(e.cause());
            QCOMPARE(lumivorexcore::Err::exception_text(e.cause()), QStringLiteral("the dialog broke"));
            // std::current_exception() gives the exception only while it is being handled, so the
            // details must be built inside this block.
            const QString details = lumivorexcore::Err::get_err_traceback(std::current_exception());
            // Both texts have to be found, the cause first. If the exception's own message were
            // absent, indexOf() would give -1 and the second comparison would fail as well, so one
            // condition covers its presence and the order.
            QVERIFY2(details.indexOf(QStringLiteral("the dialog broke")) >= 0 &&
                         details.indexOf(QStringLiteral("the dialog broke")) < details.indexOf(QString::fromUtf8(e.what())),
                     qPrintable(details));
        }
        QVERIFY(raised);
        QCOMPARE(seam.dialogs.size(), 1);
    }

    // A start-up step that fails ends the start-up tasks: the initial files
    // are not opened, and the failure leaves the run for the handler of
    // uncaught errors.
    void failing_start_step_ends_the_start_tasks()
    {
        // An explorer that does nothing except throw when asked for its first content. The
        // start-up tasks call that function on the active explorer, which makes it a place to
        // break them without touching the window's code.
        struct FailingExplorer : IExploreConnections {
            explicit FailingExplorer(AppState* s) : IExploreConnections(nullptr, nullptr, nullptr, nullptr, s) {}
            void create_widgets_and_event_handlers() override {}
            void display() override {}
            void hide() override {}
            void refresh_ui() override {}
            void reload() override {}
            void show_ui() override {}
            void display_default_data() override { throw std::runtime_error("the folder listing broke"); }
            void on_preview_ready(const std::optional<QString>&, int64_t) override {}
            void on_delete() override {}
            ConnConfAnswer get_conn_conf() override { return {}; }
            QString class_name() const override { return QStringLiteral("FailingExplorer"); }
        };
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("start.csv"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("a\n1\n");
        f.close();
        NoticeSeam seam;
        QStringList requested;
        // Serves only as the context of the two connections below. It is destroyed at the end of
        // this function, before the list the first handler writes to, and takes the connections
        // with it; the window and its signals live on until cleanup().
        QObject listening;
        win->bench_state->signals_->connect_to_on_open_sheet_view(
            [&](const QString& path, const QString&, bool) { requested << path; }, &listening);
        FailingExplorer failing(win->bench_state.get());
        // The window outlives the explorer on the stack, so the state's pointer to it must be
        // cleared first. Declared after the explorer, this guard runs before the explorer's
        // destructor, also when a QVERIFY returns early.
        struct Unset {
            AppState* state;
            ~Unset() { state->active_conn_explorer = nullptr; }
        } unset{win->bench_state.get()};
        // init() has taken this tab out of the window, but the deck still has the object, with its
        // list of connection types.
        ExploreTab* explore = win->tab_deck->single_explore_tab;
        QVERIFY(explore && explore->conn_type_list_widget->count() > 0);
        // Whichever explorer the list makes active, the failing one answers.
        QObject::connect(explore->conn_type_list_widget, &QListWidget::currentItemChanged, &listening,
                         [&] { win->bench_state->active_conn_explorer = &failing; });
        // Set directly as well, because currentItemChanged is sent only when the current row
        // really changes. If the start-up tasks choose the row that is already current, the
        // handler above never runs.
        win->bench_state->active_conn_explorer = &failing;
        *win->qt_open_file_requests = QStringList{file};
        QVERIFY_EXCEPTION_THROWN(win->_delayed_start_tasks(), std::runtime_error);
        // The file exists and would have been opened had the tasks gone on, so an empty list shows
        // that they ended at the failing step.
        QVERIFY(requested.isEmpty());
    }

    void delayed_start_runs_once_after_300_ms()
    {
        // A second window is needed because init() has stopped the timer of the first. The first
        // one is destroyed before the other is built, so the two never stand side by side. The
        // event loop does not turn in this case, so the timer is still waiting when it is looked
        // at.
        win.reset();
        win = std::make_unique<MainWin>(&host, false, nullptr);
        QVERIFY(win->delayed_start_tasks_timer.isSingleShot());
        QCOMPARE(win->delayed_start_tasks_timer.interval(), 300);
        QVERIFY(win->delayed_start_tasks_timer.isActive());
    }

    // The About entry shows the about box with the version, modally.
    void about_entry_shows_the_version()
    {
        QString header;
        // Queued before the action is triggered, because the about box is modal and trigger() does
        // not return until it closes. The callback runs in an event loop started meanwhile, waits
        // up to five seconds for the box, reads it and accepts it. Should it return early on a
        // failed check, the box would stay open and the case would hang.
        QTimer::singleShot(0, [&header] {
            QVERIFY(QTest::qWaitFor([] { return qobject_cast<AboutDialog*>(QApplication::activeModalWidget()); }, 5000));
            auto* about = qobject_cast<AboutDialog*>(QApplication::activeModalWidget());
            // The text is copied out while the dialog exists, since it may be gone once trigger()
            // has returned.
            header = about->ui->header_label->text();
            QCOMPARE(about->parentWidget(), static_cast<QWidget*>(about->bench_state->main_frame));
            about->accept();
        });
        win->action_about_menu->trigger();
        QCOMPARE(header, QStringLiteral("Lumivorex AI version ") + AppDef::APP_VERSION);
    }

    // The delayed start calls the welcome hook, which shows no dialog; the
    // welcome dialog itself, Ok with "Do not show again", writes the choice
    // to the per-user app.conf.
    void no_welcome_at_delayed_start()
    {
        // Catches the notice about the damaged configuration files that the start-up tasks may
        // raise; a real message box would wait for a click.
        NoticeSeam seam;
        win->_delayed_start_tasks();
        // Runs what the start-up tasks left in the event queue, so a welcome dialog shown by a
        // queued call would be found as well.
        QCoreApplication::processEvents();
        QVERIFY(!win->findChild<WelcomeDialog*>());

        const QString user_conf = QDir(lumivorexcore::CoreDef::user_home()).filePath(QStringLiteral("app.conf"));
        WelcomeDialog welcome(win.get(), win->bench_state.get());
        welcome.show();
        QCOMPARE(welcome.windowTitle(), QStringLiteral("Welcome"));
        welcome.ui->do_not_show_again_checkbox->setChecked(true);
        welcome.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        // A new AppConf reads the stored value and not one remembered by the dialog. The optional
        // tells "never chosen" from "chosen not to show", and only the second is right here.
        QCOMPARE(AppConf().display_welcome_dialog(), std::optional<bool>(false));
        QVERIFY(QFile(user_conf).exists());
        // The choice must go to the user's folder and leave none beside the program, where a user
        // may have no right to write.
        QVERIFY(!QFile::exists(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("app.conf"))));
    }

    void unreadable_configuration_is_reported_at_start()
    {
        NoticeSeam seam;
        win->_delayed_start_tasks();
        // Two damaged files, one box: the problems are gathered and shown together. A box for each
        // file would make the user close one after another at every such start.
        QCOMPARE(seam.boxes.size(), 1);
        const NoticeRecord& box = seam.boxes.front();
        QCOMPARE(box.kind, NoticeKind::Error);
        QVERIFY(box.text.startsWith(QStringLiteral("An error occurred:\n\n")));
        QVERIFY(box.text.contains(QStringLiteral("app.conf could not be read")));
        QVERIFY(box.text.contains(QStringLiteral("core.conf could not be read")));
        QVERIFY(box.text.contains(QStringLiteral("core.conf.unreadable")));
        QVERIFY(box.detailed_text.contains(QStringLiteral("not a key line")));
        // The damaged file is set aside under a new name, so its content is still there for the
        // user to look at.
        QVERIFY(QFile::exists(QDir(lumivorexcore::CoreDef::user_home()).filePath(QStringLiteral("app.conf.unreadable"))));
    }

    // The Settings command opens the settings dialog with the region chosen
    // in the node console (the first listed region while none is chosen); a
    // saved dialog is confirmed in the status bar, a cancelled one is not.
    void settings_command_opens_the_settings_dialog_data()
    {
        QTest::addColumn<QString>("console_region");
        QTest::addColumn<QString>("dialog_region");
        QTest::addColumn<bool>("save");
        QTest::addColumn<QString>("status");
        // The first region is asked of the list and not written out here, so the last row stays
        // right when regions are added or put in another order.
        const QString first = lumivorexcore::CloudRegions::region_list().first().name;
        QTest::newRow("saved, region chosen") << "eu-west-2" << "eu-west-2" << true << "Successfully saved settings";
        QTest::newRow("cancelled, region chosen") << "eu-west-2" << "eu-west-2" << false << "";
        QTest::newRow("saved, no region chosen") << "" << first << true << "Successfully saved settings";
    }
    void settings_command_opens_the_settings_dialog()
    {
        QFETCH(QString, console_region);
        QFETCH(QString, dialog_region);
        QFETCH(bool, save);
        QFETCH(QString, status);
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.get()));
        QComboBox* regions = win->tab_deck->single_node_console->cloud_region_combo;
        {
            // Choosing a region by hand makes the console act on it. With its signals blocked, the
            // choice only sets the value the Settings command will read.
            const QSignalBlocker blocker(regions);
            // Entry 0 stands for no region, so the search begins at 1. For the row with an empty
            // name nothing matches and the box stays at 0, which is how that row gets its "none
            // chosen".
            regions->setCurrentIndex(0);
            for (int i = 1; i < regions->count(); ++i)
                if (regions->itemData(i).value<lumivorexcore::CloudRegionDefPtr>()->name == console_region)
                    regions->setCurrentIndex(i);
        }
        QString seen_region;
        QWidget* seen_parent = nullptr;
        // Must be arranged before the action is triggered, as the dialog blocks until it is
        // closed. The region and the parent are noted while the dialog exists, and the click on
        // Save or Cancel is what lets trigger() return.
        when_modal<SettingsDialog>([&](SettingsDialog* d) {
            seen_region = d->region.name;
            seen_parent = d->parentWidget();
            d->ui->button_box->button(save ? QDialogButtonBox::Save : QDialogButtonBox::Cancel)->click();
        });
        // An older message would be taken for the dialog's. With the bar emptied, the cancelled
        // row really shows that nothing was written.
        win->statusbar->clearMessage();
        win->action_settings_menu->trigger();
        QCOMPARE(seen_region, dialog_region);
        QCOMPARE(seen_parent, static_cast<QWidget*>(win.get()));
        QCOMPARE(win->statusbar->currentMessage(), status);
    }

    // A time of zero or less means that none was given, and this 20-character message then stays
    // for 1800 ms. Every time above zero is taken as it is, even 1 ms: there is no lower limit.
    void status_time_rule_data()
    {
        QTest::addColumn<QString>("msg");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("expected");
        QTest::newRow("no time") << "01234567890123456789" << -1 << 1800;
        QTest::newRow("zero") << "01234567890123456789" << 0 << 1800;
        QTest::newRow("given") << "01234567890123456789" << 5000 << 5000;
        QTest::newRow("one ms") << "01234567890123456789" << 1 << 1;
    }
    void status_time_rule()
    {
        QFETCH(QString, msg);
        QFETCH(int, timeout);
        QFETCH(int, expected);
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.get()));
        // The moment at which the bar reads the clock is unknown, but it lies between before and
        // after. The hiding time must therefore lie between before + expected and after +
        // expected, for example within the few milliseconds around before + 5000. This needs no
        // waiting for the message to go.
        const QDateTime before = QDateTime::currentDateTime();
        win->bench_state->signals_->on_show_status_bar(msg, timeout);
        const QDateTime after = QDateTime::currentDateTime();
        QCOMPARE(win->statusbar->currentMessage(), msg);
        QVERIFY(*win->statusbar->time_to_hide >= before.addMSecs(expected));
        QVERIFY(*win->statusbar->time_to_hide <= after.addMSecs(expected));
        // Any resize clears the message.
        win->resize(win->size() + QSize(10, 10));
        // One turn of the event loop lets a resize event that is still queued reach the window.
        QTest::qWait(0);
        QVERIFY(win->statusbar->currentMessage().isEmpty());
    }

    void modifier_flags_from_keys_and_from_the_click()
    {
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.get()));
        AppState* state = win->bench_state.get();
        // Two different rules set these flags. Key events look at the latest key alone, so
        // pressing Control after Shift clears the Shift flag although Shift is still down. A mouse
        // press looks at the modifiers it carries and sets both flags anew.
        QTest::keyPress(win.get(), Qt::Key_Shift);
        QTest::keyPress(win.get(), Qt::Key_Control);
        QVERIFY(!state->shift_pressed); // the key rule: only the last key counts for Shift
        QVERIFY(state->ctl_pressed);
        QTest::keyRelease(win.get(), Qt::Key_Control);
        QVERIFY(!state->ctl_pressed);

        // At the click the flags follow the keyboard, whichever widget had
        // the keys.
        add_plain_tab(QStringLiteral("t"));
        // The press goes to the tab's page and not to the window, so the flags are right only if
        // presses on other widgets are noticed too.
        QWidget* target = win->tab_holder->currentWidget();
        QTest::mousePress(target, Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier);
        QVERIFY(state->shift_pressed);
        QVERIFY(state->ctl_pressed);
        QTest::mouseRelease(target, Qt::LeftButton, Qt::ShiftModifier | Qt::ControlModifier);
        // Meta counts as Control for this flag. The press also has no Shift, so the flag set by
        // the press before must be cleared, not just left as it was.
        QTest::mousePress(target, Qt::LeftButton, Qt::MetaModifier);
        QVERIFY(!state->shift_pressed);
        QVERIFY(state->ctl_pressed);
        QTest::mouseRelease(target, Qt::LeftButton, Qt::MetaModifier);
        // A plain press clears both flags. Without this a key released while another program had
        // the keyboard would seem to be held down still.
        QTest::mousePress(target, Qt::LeftButton);
        QVERIFY(!state->shift_pressed);
        QVERIFY(!state->ctl_pressed);
        QTest::mouseRelease(target, Qt::LeftButton);
    }

    void tab_bar_mouse_handling()
    {
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.get()));
        Tab* a = add_plain_tab(QStringLiteral("a"));
        Tab* b = add_plain_tab(QStringLiteral("b"));
        add_plain_tab(QStringLiteral("c"));
        QTabBar* bar = win->tab_holder->tabBar();
        // Both points are taken while three tabs stand. Once a tab is closed the others move, so
        // the later clicks ask tabRect() again.
        const QPoint on_a = bar->tabRect(0).center();
        const QPoint on_b = bar->tabRect(1).center();

        // Pressed on one tab, released on another: nothing.
        QTest::mousePress(bar, Qt::MiddleButton, Qt::NoModifier, on_a);
        QTest::mouseRelease(bar, Qt::MiddleButton, Qt::NoModifier, on_b);
        QCOMPARE(win->tab_holder->count(), 3);
        // The release on another tab also has to forget the press. A remembered index could pair
        // with a later release and close a tab the user never clicked.
        QCOMPARE(bar->property("previous_index").toInt(), -1);

        // A middle click closes the clicked tab, not the current one.
        QTest::mouseClick(bar, Qt::MiddleButton, Qt::NoModifier, on_b);
        // The tab added last, c, is the current one here while b is clicked, so closing the
        // current tab by mistake would leave b in the deck and fail the next check.
        QCOMPARE(win->tab_holder->count(), 2);
        QVERIFY(dynamic_cast<DeletedTab*>(win->tab_deck->get_tab(b->tab_id)));

        // A right click makes the tab current and fills the menu.
        QTest::mouseClick(bar, Qt::RightButton, Qt::NoModifier, bar->tabRect(0).center());
        QCOMPARE(win->tab_deck->get_current_tab(), a);
        // The menu is filled for the clicked tab on each right click, with the menu members of the
        // commands. Those keep working when the tool-bar members are hidden, which the next part
        // of this case depends on.
        QCOMPARE(win->popup_menu_tab_widget->actions(),
                 (QList<QAction*>{win->action_save_menu, win->action_save_as_menu, win->action_close_menu}));
        // An open popup takes the mouse, so it has to go before the next click on the bar.
        win->popup_menu_tab_widget->close();

        // With the tool bar's Open and Close hidden by the tab (as a
        // worksheet's Prepare does), the menu still offers Close, and it
        // closes the clicked tab.
        Tab* c = win->tab_deck->get_tab_by_name(QStringLiteral("c"));
        QVERIFY(c);
        c->set_main_frame_toolbar_open_action_visibility(false);
        QVERIFY(!win->action_close->isVisible());
        // Since b was closed, c has moved from index 2 to 1.
        QTest::mouseClick(bar, Qt::RightButton, Qt::NoModifier, bar->tabRect(1).center());
        QCOMPARE(win->tab_deck->get_current_tab(), c);
        QMenu* menu = win->popup_menu_tab_widget;
        QTRY_VERIFY(menu->isVisible());
        QAction* close_entry = nullptr;
        for (QAction* action : menu->actions())
            if (action->isVisible() && Mnemonics::plain_text(action) == QStringLiteral("Close"))
                close_entry = action;
        QVERIFY(close_entry);
        // A menu gives an empty rectangle for an entry it does not lay out. The click below aims
        // at the centre of this rectangle, so without the check it could miss the entry and fail
        // with a less telling message.
        QVERIFY(!menu->actionGeometry(close_entry).isEmpty());
        QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(close_entry).center());
        QTRY_VERIFY(dynamic_cast<DeletedTab*>(win->tab_deck->get_tab(c->tab_id)));
        QCOMPARE(win->tab_holder->count(), 1);
        c = nullptr;
        win->bench_state->signals_->on_main_frame_toggle_toolbar_open_action_visibility(true);
    }

    // Worksheets with unsaved steps: the tab's name shows it, closing one
    // (Close, a middle click) asks first, quitting asks once naming them all,
    // and a save to a worksheet file clears the mark.
    // The floating statistics line at the bottom right lies over the tab
    // bar's right end: the bar keeps clear of it, so no tab goes under it.
    void tab_bar_keeps_clear_of_the_statistics_line()
    {
        NoticeSeam seam; // pages of no tab: the tab manager's complaints are kept here
        win->resize(1400, 800);
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.get()));
        QList<QWidget*> pages;
        // Thirty long names are far wider than the 1400 pixels of the window, so the bar would
        // fill the whole width and run under the label if nothing held it back.
        for (int i = 0; i < 30; ++i) {
            pages << new QWidget;
            win->tab_holder->addTab(pages.back(), QStringLiteral("a worksheet of sales %1").arg(i));
        }
        const QString line = QStringLiteral(" Count: 5000000   |   Sum: 250412.4   |   Std Dev: 0.0574 ");
        // A minute is long enough for the label not to time out while the layout settles and is
        // measured.
        win->statusbar->showMessage2(line, 60000);
        QApplication::processEvents();
        QLabel* label = win->statusbar->floating_status_label;
        QVERIFY(label->isVisible());
        QTabBar* bar = win->tab_holder->tabBar();
        // Bar and label have different parents, so the bar's right edge is first turned into
        // window coordinates; the label's left edge is compared with it as it stands. The check is
        // repeated for a while because the room is made by a layout pass that may come after the
        // label appears.
        QTRY_VERIFY2(bar->mapTo(win.get(), QPoint(bar->width(), 0)).x() <= label->geometry().left(),
                     qPrintable(QStringLiteral("%1 > %2, clearance %3 visible %4")
                                    .arg(bar->mapTo(win.get(), QPoint(bar->width(), 0)).x())
                                    .arg(label->geometry().left())
                                    .arg(win->tab_bar_clearance->width())
                                    .arg(win->tab_bar_clearance->isVisible())));
        win->statusbar->clear_messages_and_hide();
        QApplication::processEvents();
        // The room must be given back when the line goes, or the bar would stay shortened for
        // good.
        QCOMPARE(win->tab_bar_clearance->width(), 0);
        for (QWidget* page : pages) {
            // These pages belong to no Tab, so nothing in the deck will clean them up. removeTab()
            // only takes a page out and does not delete it, so the case deletes each one itself.
            win->tab_holder->removeTab(win->tab_holder->indexOf(page));
            delete page;
        }
    }

    // The tab bar and the page above it stay where they are while a status
    // line comes and goes.
    void tab_bar_stays_put_as_the_status_line_comes_and_goes()
    {
        NoticeSeam seam;
        win->resize(1400, 800);
        auto* page = new QWidget;
        win->tab_holder->addTab(page, QStringLiteral("sales"));
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.get()));
        QTabBar* bar = win->tab_holder->tabBar();
        // Waits for the layout, then gives the rectangle around the bar and the page in window
        // coordinates. Both are mapped to the window, since their positions within their parents
        // could stay equal while the parents move.
        const auto place = [&]() {
            QApplication::processEvents();
            return QRect(bar->mapTo(win.get(), QPoint(0, 0)), bar->size()).united(
                QRect(page->mapTo(win.get(), QPoint(0, 0)), page->size()));
        };
        const QRect before = place();
        QVERIFY(win->statusbar->isHidden());
        win->statusbar->showMessage(QStringLiteral("Sort Data is running"), 60000);
        QVERIFY(!win->statusbar->isHidden());
        // Compared with the line shown and, further down, with it hidden and shown again. A status
        // bar that took its height from the central widget would shrink the page and fail here.
        QCOMPARE(place(), before);
        win->statusbar->clear_messages_and_hide();
        QVERIFY(win->statusbar->isHidden());
        QCOMPARE(place(), before);
        win->statusbar->showMessage(QStringLiteral("Load complete"), 60000);
        QCOMPARE(place(), before);
        // The bar, when shown, sits below the tab bar and clear of it.
        QVERIFY(win->statusbar->geometry().top() >= bar->mapTo(win.get(), QPoint(0, bar->height())).y());
        win->tab_holder->removeTab(win->tab_holder->indexOf(page));
        delete page;
    }

    // A worksheet's tool bar, drop-downs and menus come in their declared
    // order, and every menu and entry of the menu bar has a letter of its own
    // that Alt reaches.
    void worksheet_layout_and_mnemonics()
    {
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.get()));
        QTemporaryDir dir;
        QFile f(dir.filePath(QStringLiteral("layout.csv")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("region,units\nnorth,3\nsouth,5\n");
        // Closing writes out the buffer. The worksheet reads the file by its name and could
        // otherwise find it empty.
        f.close();
        TabManager* deck = win->tab_deck.get();
        win->bench_state->signals_->on_open_sheet_view(f.fileName());
        // The tab takes its name from the file without the ending: layout.csv becomes "layout".
        auto* t = dynamic_cast<WSTab*>(deck->get_tab_by_name(QStringLiteral("layout")));
        QVERIFY(t);
        QTRY_COMPARE(t->state, TabState::READY);
        // The tool bar and the menus show the actions of the current tab, so the worksheet has to
        // be in front before they are read.
        win->tab_holder->setCurrentWidget(t->tab_widget.data());

        auto plain = [](const QList<QAction*>& actions) {
            QStringList out;
            for (QAction* a : actions) {
                if (a->isVisible() && !a->isSeparator())
                    out << Mnemonics::plain_text(a);
            }
            return out;
        };
        QList<QAction*> top;
        // The outer loop runs over the tool bar, so the result has the order the user sees and not
        // that of the tab's own list. Matching against the tab's rows leaves out the window's own
        // items, such as Open and Help.
        for (QAction* a : win->toolbar->actions()) {
            for (const auto& row : t->tab_action_list) {
                if (row->toolbar_action == a)
                    top << a;
            }
        }
        QCOMPARE(plain(top), (QStringList{"Analyze", "Prepare", "Excel Prep", "Model", "Predict", "Steps", "Logs",
                                          "Export", "Config"}));
        QCOMPARE(plain(t->_find_action(QStringLiteral("analyze"))->popup_menu->actions()),
                 (QStringList{"Profile", "Graph", "Quick Stats", "Quick Pivot"}));
        QCOMPARE(plain(t->_find_action(QStringLiteral("data_prep"))->popup_menu->actions()),
                 (QStringList{"Sort", "Filter", "Show / Hide", "Move Left", "Move Right", "Delete", "Rename", "Split",
                              "Convert", "Missing", "Group By", "Categorical", "One Hot", "Join", "Formula", "Code"}));
        QCOMPARE(plain(t->_find_action(QStringLiteral("steps"))->popup_menu->actions()),
                 (QStringList{"Undo", "Redo"}));
        QCOMPARE(plain(win->menubar->actions()),
                 (QStringList{"File", "Analyze", "Prepare", "Advanced", "Steps", "Help"}));
        // Each command group has two menus: popup_menu drops down from its tool-bar button, and
        // main_menu hangs in the menu bar. They are built apart and may differ: under Prepare only
        // the menu bar has Sort Ascending, Sort Descending and Excel Prep.
        auto menu_of = [&](const char* name) { return t->_find_action(QString::fromLatin1(name))->main_menu->actions(); };
        QCOMPARE(plain(menu_of("analyze")), (QStringList{"Profile", "Graph", "Quick Stats", "Quick Pivot"}));
        QCOMPARE(plain(menu_of("data_prep")),
                 (QStringList{"Sort", "Sort Ascending", "Sort Descending", "Filter", "Show / Hide", "Move Left",
                              "Move Right", "Delete", "Rename", "Split", "Convert", "Missing", "Group By",
                              "Categorical", "One Hot", "Join", "Formula", "Code", "Excel Prep"}));
        QCOMPARE(plain(menu_of("advanced_main")), (QStringList{"Model", "Predict", "Export", "Config"}));
        QCOMPARE(plain(menu_of("steps_main")), (QStringList{"Steps", "Undo", "Redo", "Logs"}));

        // One letter per entry, none shared within a row.
        auto letters = [](const QList<QAction*>& actions) {
            QStringList out;
            for (QAction* a : actions) {
                if (!a->isVisible() || a->isSeparator())
                    continue;
                const QString text = a->text();
                const int at = text.indexOf(QRegularExpression(QStringLiteral("&[^&]")));
                out << (at < 0 ? QStringLiteral("none: ") + text : text.mid(at + 1, 1).toLower());
            }
            return out;
        };
        QList<QList<QAction*>> rows{win->menubar->actions()};
        for (QAction* a : win->menubar->actions()) {
            // Hidden menus are left out, because a letter in them can't collide with anything the
            // user can reach.
            if (a->isVisible() && a->menu())
                rows << a->menu()->actions();
        }
        for (const QList<QAction*>& row : rows) {
            const QStringList got = letters(row);
            QVERIFY2(!got.join(' ').contains(QStringLiteral("none:")), qPrintable(got.join(' ')));
            // A set keeps one of each letter, so its size falls below that of the list as soon as
            // two entries of a row share one. Different rows may use the same letter, as only one
            // menu is open at a time.
            QCOMPARE(QSet<QString>(got.begin(), got.end()).size(), got.size());
        }
        QCOMPARE(letters(win->menubar->actions()), (QStringList{"f", "a", "p", "d", "s", "h"}));

        // Alt+F opens the File menu, Alt+H the Help menu.
        for (QMenu* menu : {win->menu_file, win->menu_help}) {
            const QString title = menu->title();
            // For letters, Qt's key codes equal the codes of the upper-case characters, so "F"
            // taken from "&File" can be used as Qt::Key_F. Reading the letter from the title keeps
            // this part right if the letter changes.
            const QChar key = title.at(title.indexOf(QLatin1Char('&')) + 1).toUpper();
            QTest::keyClick(win.get(), Qt::Key(key.unicode()), Qt::AltModifier);
            QTRY_VERIFY(menu->isVisible());
            menu->close();
            QTRY_VERIFY(!menu->isVisible());
        }
        deck->close_tab(t, -1, -1, false);
    }

    void unsaved_worksheets_ask_before_closing_and_quitting()
    {
        NoticeSeam seam;
        win->show();
        QVERIFY(QTest::qWaitForWindowExposed(win.get()));
        QTemporaryDir dir;
        // Returns the path of the new file. The QFile is destroyed as the lambda returns, which
        // closes it and writes it out before the caller opens the worksheet.
        auto write = [&](const QString& name) {
            QFile f(dir.filePath(name));
            f.open(QIODevice::WriteOnly);
            f.write("region,units\nnorth,3\nsouth,5\neast,4\n");
            return f.fileName();
        };
        TabManager* deck = win->tab_deck.get();
        win->bench_state->signals_->on_open_sheet_view(write(QStringLiteral("north.csv")));
        win->bench_state->signals_->on_open_sheet_view(write(QStringLiteral("south.csv")));
        auto* north = dynamic_cast<WSTab*>(deck->get_tab_by_name(QStringLiteral("north")));
        auto* south = dynamic_cast<WSTab*>(deck->get_tab_by_name(QStringLiteral("south")));
        QVERIFY(north && south);
        QTRY_COMPARE(north->state, TabState::READY);
        QTRY_COMPARE(south->state, TabState::READY);
        QTabWidget* holder = win->tab_holder;
        // Finds the index anew on every call, since it changes when tabs are closed.
        auto text_of = [&](WSTab* t) { return holder->tabText(holder->indexOf(t->tab_widget.data())); };
        QCOMPARE(text_of(north), QStringLiteral("north"));
        QVERIFY(deck->unsaved_sheet_view_names().isEmpty());

        // A quick sort through the worksheet's own menu entry.
        auto sort_units = [&](WSTab* t) {
            holder->setCurrentWidget(t->tab_widget.data());
            QHeaderView* header = t->ui->table_view->horizontalHeader();
            emit header->sectionPressed(1);
            emit header->sectionClicked(1);
            t->_find_action(QStringLiteral("sort_desc"))->popup_action->trigger();
            QTRY_COMPARE(t->state, TabState::READY);
        };
        // south is sorted last and so stays the current tab. The Close command below therefore
        // asks about south.
        sort_units(north);
        sort_units(south);
        QVERIFY(north->changed);
        QCOMPARE(text_of(north), QStringLiteral("north*"));
        QCOMPARE(text_of(south), QStringLiteral("south*"));
        QVERIFY(seam.boxes.isEmpty());

        // Close (Ctrl+W) on the current worksheet, answered No: it stays.
        seam.answer(QMessageBox::No);
        win->action_close_menu->trigger();
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.last().title, QStringLiteral("Not Saved"));
        QCOMPARE(seam.boxes.last().text, QStringLiteral("Worksheet is not saved.\nDo you still want to close it?"));
        QCOMPARE(seam.boxes.last().default_button, QMessageBox::Yes);
        // With No, the tab must stay in the holder and stay current.
        QCOMPARE(deck->get_current_tab(), south);
        QCOMPARE(holder->count(), 2);

        // Quitting names both; No keeps the window open.
        seam.answer(QMessageBox::No);
        // close() returns false when the window refuses the close event. The count of two boxes
        // below shows that a single question covered both worksheets: one was there from the Close
        // command, and quitting added one.
        QVERIFY(!win->close());
        QVERIFY(win->isVisible());
        QCOMPARE(seam.boxes.size(), 2);
        QCOMPARE(seam.boxes.last().title, QStringLiteral("Not Saved"));
        QCOMPARE(seam.boxes.last().text,
                 QStringLiteral("These worksheets are not saved:\nnorth\nsouth\nDo you still want to quit?"));

        // Saving north as a worksheet file clears its mark; it then closes
        // by a middle click without a question.
        holder->setCurrentWidget(north->tab_widget.data());
        // Two things wait for the save command: the path the file dialog will return and the
        // script that works the save dialog. Both have to be in place before the trigger, which
        // does not return until the saving is over.
        seam.answer_dialog(dir.filePath(QStringLiteral("north.ws")));
        SaveDialogScript{}.arm();
        win->action_save_menu->trigger();
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("north.ws"))));
        QVERIFY(!north->changed);
        QCOMPARE(text_of(north), QStringLiteral("north"));
        QCOMPARE(deck->unsaved_sheet_view_names(), QStringList{"south"});
        const int boxes = seam.boxes.size();
        // The id is kept in a variable because the tab object must not be used once it has been
        // closed.
        const int north_id = north->tab_id;
        QTabBar* bar = holder->tabBar();
        QTest::mouseClick(bar, Qt::MiddleButton, Qt::NoModifier, bar->tabRect(holder->indexOf(north->tab_widget.data())).center());
        QVERIFY(dynamic_cast<DeletedTab*>(deck->get_tab(north_id)));
        // The number of boxes is unchanged, so no question was asked: the saved worksheet no
        // longer counts as changed.
        QCOMPARE(seam.boxes.size(), boxes);

        // One worksheet left unsaved: quitting names it; Yes closes.
        QApplication::setQuitOnLastWindowClosed(false);
        seam.answer(QMessageBox::Yes);
        // The wording differs for a single worksheet, whose name is put into the sentence and not
        // listed on lines of its own. North is closed and saved, so only south is named.
        QVERIFY(win->close());
        QCOMPARE(seam.boxes.last().text, QStringLiteral("Worksheet south is not saved.\nDo you still want to quit?"));
        QVERIFY(!win->isVisible());
    }

    void theme_watcher_switches_once_per_change()
    {
        // Set before the event is sent, because the event starts a thread that reads it.
        host.dark = true;
        QEvent change(QEvent::PaletteChange);
        // sendEvent() delivers before it returns, so the thread exists on the next line. The theme
        // itself is applied some time after the probe has ended, which is why the list is waited
        // for and not compared at once.
        QApplication::sendEvent(win.get(), &change);
        QVERIFY(win->dark_mode_change_thread);
        QTRY_VERIFY(win->dark_mode_change_thread->isFinished());
        QTRY_COMPARE(host.applied, QStringList{"dark"});
        QVERIFY(win->is_dark_mode);
        QVERIFY(win->bench_state->is_dark_mode);

        // The same theme again: the flag is rewritten, nothing applied.
        QApplication::sendEvent(win.get(), &change);
        QTRY_VERIFY(win->dark_mode_change_thread->isFinished());
        // Gives a wrongly applied theme time to show up. The thread's end alone is not enough, as
        // its result is handled afterwards.
        QTest::qWait(20);
        QCOMPARE(host.applied, QStringList{"dark"});
    }

    void shut_down_closes_the_tunnels()
    {
        QTcpServer service;
        QVERIFY(service.listen(QHostAddress::LocalHost));
        lumivorexcore::TCPTunnelManager* tunnels = win->bench_state->tcp_tunnel_manager.get();
        // The local service gives the tunnel a real port to lead to. listen() picked a free one,
        // so the case does not depend on a fixed port number.
        tunnels->start_tcp_tunnel(QStringLiteral("i-local"), QStringLiteral("127.0.0.1"), service.serverPort());
        QCOMPARE(tunnels->tunnel_count(), 1);
        win->run_shutdown_cleanup_tasks();
        QCOMPARE(tunnels->tunnel_count(), 0);
    }

    // Quitting with a frozen local node (its agent and workers stopped with
    // SIGSTOP): the notice window shows while the shut-down waits and says
    // which node it waits for; the shut-down ends within the node clean-up's
    // time-out and the notice's time, and the notice says in words that the
    // node's workers may still run, before it goes.
    void shut_down_with_a_frozen_node()
    {
        QTemporaryDir node_home;
        QVERIFY(node_home.isValid());
        // The node's files go to this temporary folder. The call must come before the node is made
        // and its workers are started.
        node_test::use_node_home(node_home.path());
        auto node = std::make_shared<lumivorexcore::LocalTestCloudNode>();
        node->set_ready(true); // as the node console finds it
        win->bench_state->cloud_manager->append_node(node);
        lumivorexcore::APIManager api(win->bench_state->cloud_manager);
        std::vector<lumivorexcore::WebSocketClientPtr> clients;
        // Two workers, so that the shut-down has more than one to wait for. The clients are kept
        // in the vector, which holds their connections until the end of the case.
        for (int i = 0; i < 2; ++i) {
            const lumivorexcore::CreateWorkerResult w = api.create_worker(node);
            QVERIFY2(w.op_result.success, qPrintable(w.op_result.msg));
            clients.push_back(w.webs_client);
        }
        QList<qint64> frozen = node_test::worker_pids(api, node).values();
        QCOMPARE(frozen.size(), 2);
        frozen << win->bench_state->cloud_manager->local_node_agent().pid();
        // Needed before the loop below: kill() with process id 0 would send the signal to the
        // test's own process group and stop the test itself.
        QVERIFY(frozen.last() > 0);
        for (qint64 pid : frozen)
            QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        // Runs at every way out of the function, failed checks included, so no stopped process is
        // left behind. SIGKILL also ends a process that is stopped. All are signalled before the
        // first wait, so they end side by side, and each may take up to ten seconds.
        const auto end_node = qScopeGuard([&frozen] {
            for (qint64 pid : frozen)
                ::kill(pid_t(pid), SIGKILL);
            for (qint64 pid : frozen)
                wait_gone(pid, 10000);
        });

        // What the notice says, looked at while the shut-down waits.
        QStringList said;
        QTimer look;
        look.setInterval(100);
        // The shut-down call blocks this function, so a timer looks at the screen instead. It can
        // fire only if the shut-down turns the event loop while it waits. Each different text is
        // kept once, which leaves the messages in the order they appeared.
        connect(&look, &QTimer::timeout, [&said] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == QLatin1String("thread_wait_notice") && w->isVisible())
                    if (auto* label = qobject_cast<QLabel*>(w); label && !said.contains(label->text()))
                        said << label->text();
        });
        look.start();
        QElapsedTimer clock;
        clock.start();
        win->run_shutdown_cleanup_tasks();
        const qint64 took = clock.elapsed();
        look.stop();
        const QString all = said.join(QStringLiteral("\n---\n"));
        QVERIFY2(all.contains("Stopping the workers of cloud node " + node->name), qPrintable(all));
        QVERIFY2(all.contains("The workers of cloud node " + node->name +
                              " could not be stopped: they may still run on the node. Consider resetting cloud node " +
                              node->name + "."),
                 qPrintable(all));
        // The longest the shut-down may take: the time-out of the node clean-up, the time the last
        // notice stays, and three seconds for everything else. The lower limit checked next shows
        // that the last notice was really left up for its whole time.
        const qint64 bound = NodeCleanUp::DEFAULT_TIME_OUT.count() + MainWin::SHUTDOWN_LEFT_NOTICE_MSEC + 3000;
        QVERIFY2(took >= MainWin::SHUTDOWN_LEFT_NOTICE_MSEC && took < bound, qPrintable(QString::number(took)));
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY(!(w->objectName() == QLatin1String("thread_wait_notice") && w->isVisible()));
    }

    void shut_down_runs_every_step_in_order_and_stops_every_thread()
    {
        // The plain window from init() is not needed, and its absence leaves the recording window
        // as the only one.
        win.reset();
        auto down = std::make_unique<ShutdownWin>(&host, false, nullptr);
        down->delayed_start_tasks_timer.stop();
        down->failing = QStringLiteral("tunnels");

        // A registered worker that stops when asked, and a theme probe still
        // running when the application quits.
        std::atomic<bool> stop{false};
        // Ends when it is asked to, or when stop is set. Stop is still false when the worker is
        // found finished below, so only an interruption request from the shut-down can have ended
        // it.
        QThread* worker = QThread::create([&] {
            while (!QThread::currentThread()->isInterruptionRequested() && !stop)
                QThread::msleep(5);
        });
        // Registered before it starts, since the shut-down can stop only the threads the manager
        // knows.
        down->bench_state->thread_manager->register_thread(worker);
        worker->start();
        // Long enough for the probe to be still running when the shut-down begins. The next check
        // makes sure of it, or the later one on the same thread would prove nothing.
        host.probe_msec = 300;
        QEvent change(QEvent::PaletteChange);
        QApplication::sendEvent(down.get(), &change);
        QVERIFY(down->dark_mode_change_thread->isRunning());

        down->run_shutdown_cleanup_tasks();
        // The node's workers first, while every tunnel still stands.
        QCOMPARE(down->steps, (QStringList{"node workers", "database reads", "tunnels", "pause", "threads"}));
        QVERIFY(worker->isFinished());
        QVERIFY(!down->dark_mode_change_thread->isRunning());
        stop = true;
        // The test made the thread and deletes it. Deleting a QThread that is still running ends
        // the program, so this has to come after the check that it has finished.
        delete worker;
    }

    // MFA sign-in against the fake cloud: the code is visible as typed,
    // malformed codes ask again up to the depth limit, a refused code shows the
    // error and asks again, a good one leaves the token with the engine (memory).
    void mfa_sign_in()
    {
        const QString key = QStringLiteral("AKIAMFA000000000"), secret = QStringLiteral("mfa-secret-0123456789");
        const QString device = QStringLiteral("arn:aws:iam::123456789012:mfa/mia");
        // The fake cloud knows one user, whose device and code are given here. Any other code is
        // refused by it, as the real service would do.
        FakeAws fake(QJsonObject{{"users", QJsonArray{QJsonObject{{"name", "mia"},
                                                                  {"access_key", key},
                                                                  {"secret_key", secret},
                                                                  {"mfa_serial", device},
                                                                  {"mfa_code", "135790"}}}}});
        QVERIFY2(fake.started(), qPrintable(fake.error()));
        lumivorexcore::CloudConf::Args a;
        a.cloud_region_name = QStringLiteral("eu-west-1");
        a.access_key = key;
        a.secret_key = secret;
        a.mfa_device = device;
        // The sign-in takes its device from the default configuration. The configuration and the
        // tokens are shared by the whole process, so old tokens are dropped first and everything
        // is put back at the end of the case.
        lumivorexcore::core_conf_glbl().add_cloud_config_as_default(lumivorexcore::CloudConf(a).to_conf_dict());
        lumivorexcore::CloudConfManager::clear_security_tokens();

        NoticeSeam seam;
        lumivorexcore::LogCapture log;
        // Each is wrong in its own way: too short, a letter at the end, empty, too long, a space
        // in front, letters only. Six answers lead to six dialogs and no seventh, so the limit is
        // six questions.
        for (const char* bad : {"12345", "12345a", "", "1234567", " 12345", "abcdef"})
            seam.answer_dialog(QString::fromLatin1(bad));
        win->_execute_mfa_if_needed();
        QCOMPARE(seam.dialogs.size(), 6);
        QCOMPARE(seam.dialogs.first().title, QStringLiteral("Multi-factor Authentication"));
        QCOMPARE(seam.dialogs.first().label, QStringLiteral("Enter an MFA code to complete sign-in.\nMFA Code:"));
        QCOMPARE(seam.dialogs.first().echo_mode, QLineEdit::Normal);
        QVERIFY(log.text().contains(QStringLiteral("Recursive MFA check went too deep. Quitting")));
        // No thread was ever started: a malformed code is turned down in the window and costs no
        // request to the cloud.
        QVERIFY(!win->_get_security_token_thread);

        // A refused code: the error box, then the question again (cancelled).
        seam.dialogs.clear();
        // Well formed, so it is sent, but not the user's code. Only this one answer is queued, and
        // the question that follows the refusal finds none and counts as cancelled, which ends the
        // loop.
        seam.answer_dialog(QStringLiteral("000000"));
        win->_execute_mfa_if_needed();
        QVERIFY(win->_get_security_token_thread);
        // The pointer becomes null when the thread's result has been dealt with, so it also serves
        // as the sign that the sign-in is over.
        QTRY_VERIFY_WITH_TIMEOUT(!win->_get_security_token_thread, 60000);
        QVERIFY(log.text().contains(QStringLiteral("Cancel clicked for Multi-factor Authentication. Exiting.")));
        QCOMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes.first().title, QStringLiteral("Error"));
        QVERIFY2(seam.boxes.first().text.endsWith(
                     QStringLiteral("Error occurred while getting security token\nPlease check details.")),
                 qPrintable(seam.boxes.first().text));
        QVERIFY(seam.boxes.first().detailed_text.contains(QStringLiteral("MultiFactorAuthentication")));
        QVERIFY(log.text().contains(QStringLiteral("Error occurred while getting security token")));
        // One dialog for the refused code and one for the question asked again.
        QCOMPARE(seam.dialogs.size(), 2);
        QVERIFY(!lumivorexcore::CloudConfManager::get_security_token(device));

        // Numeric in the Unicode sense: Arabic-Indic digits and CJK numerals
        // are six-character codes sent to the cloud (which refuses them), not
        // malformed ones asked again without a fetch.
        for (const QString& numeric : {QString::fromUtf8("\u0661\u0662\u0663\u0664\u0665\u0666"),
                                       QString::fromUtf8("\u4e00\u4e8c\u4e09\u56db\u4e94\u516d")}) {
            seam.dialogs.clear();
            seam.boxes.clear();
            seam.answer_dialog(numeric);
            win->_execute_mfa_if_needed();
            QVERIFY2(win->_get_security_token_thread, qPrintable(numeric));
            QTRY_VERIFY_WITH_TIMEOUT(!win->_get_security_token_thread, 60000);
            QCOMPARE(seam.boxes.size(), 1);
        }

        seam.answer_dialog(QStringLiteral("135790"));
        win->_execute_mfa_if_needed();
        QTRY_VERIFY_WITH_TIMEOUT(!win->_get_security_token_thread, 60000);
        const auto token = lumivorexcore::CloudConfManager::get_security_token(device);
        QVERIFY(token);
        const lumivorexcore::CloudConfPtr conf = win->bench_state->cloud_manager->cloud_conf_manager->get_default_cloud_conf();
        // The engine's default configuration must hand out the new session token, since calls to
        // the cloud take their credentials from there.
        QCOMPARE(conf->cloud_auth().aws_session_token, token->session_token);
        // The token stays in memory: no file of the engine folder holds it.
        QDirIterator it(lumivorexcore::CoreDef::user_home(), QDir::Files, QDirIterator::Subdirectories);
        // Every file below the user's folder is searched for the token, whatever its name, so
        // storing it in a new place would be found too.
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly))
                QVERIFY2(!f.readAll().contains(token->session_token.toUtf8()), qPrintable(f.fileName()));
        }
        // Neither the token nor the code typed by the user may appear in the log.
        QVERIFY(!log.text().contains(token->session_token) && !log.text().contains(QStringLiteral("135790")));

        // Signed in already (the console asked first at start): the start's
        // sign-in asks for no second code; an expired session still asks.
        const int asked = seam.dialogs.size();
        win->_execute_mfa_if_needed();
        QCOMPARE(seam.dialogs.size(), asked);
        QVERIFY(!win->_get_security_token_thread);
        bool expired_done = false;
        // Called directly with the text for an expired session, so it asks even though a token is
        // held. The callback must run when the question is cancelled too; a caller waiting for it
        // would otherwise never go on.
        MfaSignIn::instance()->sign_in(win.get(), win->bench_state.get(), MfaSignIn::EXPIRED_LINE,
                                       [&expired_done](MfaSignIn::Outcome) { expired_done = true; });
        QCOMPARE(seam.dialogs.size(), asked + 1); // not answered: cancelled
        QVERIFY(seam.dialogs.last().label.startsWith(MfaSignIn::EXPIRED_LINE));
        QVERIFY(expired_done);
        // Leaves no account and no default index behind, as the engine's configuration is the same
        // object for every window of this process.
        lumivorexcore::core_conf_glbl().set_cloud_config_list({});
        lumivorexcore::core_conf_glbl().set_cloud__default_config_index(-1);
        lumivorexcore::CloudConfManager::clear_security_tokens();
    }
};

// Creates the QApplication and runs the private slots in the order of their declaration. The
// include after it is needed because the Q_OBJECT class is defined in a source file, and its
// generated code has to be compiled where the class is known.
QTEST_MAIN(TestMainFrame)
#include "test_main_frame.moc"
