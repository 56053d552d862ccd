/*
 * Builds the main window and ties its menus, tool bar, tabs and status bar to the tab deck and the
 * signal hub. The constructor makes widgets first, then the shared state, then the tab deck that
 * uses it, and only then the actions and connections; a timer runs the start-up tasks later from
 * the event loop. Palette changes start a worker thread that asks for the theme, and its result is
 * applied back in the window's thread. Shut-down runs a fixed list of steps and sets _shut_down,
 * which the close, palette and destructor code consult.
 */
#include "lumivorex/main_frame/MainWin.h"
#include "lumivorex/main_frame/MemoryTracer.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/bench_state/ShutdownNotice.h"
#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/common_widgets/Mnemonics.h"
#include "lumivorex/dialog_pack/AboutDialog.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/main_frame/ThemeHost.h"
#include "lumivorex/node_common/MfaSignIn.h"
#include "lumivorex/node_common/NodeCleanUp.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/settings_file/AppConf.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/shared/TextUtil.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/source_browser/ExploreTab.h"
#include "lumivorex/tab_deck/TabManager.h"

#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/util/FilePathUtil.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/RelationalClient.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QScreen>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QWindow>

#include <cstdio>
#include <algorithm>
#include <iostream>
#include <thread>

using namespace lumivorexcore;

// ---------------------------------------------------------------------------
// Engine questions

bool AppSdkInteraction::yes_no_question(const QString& msg, bool default_yes)
{
    // A box that ends without an answer counts as no, even when default_yes is set; the default
    // only chooses the preselected button.
    auto ask = [&]() -> bool {
        MsgBox box;
        const std::optional<QMessageBox::StandardButton> answer =
            box.question(msg, QString(), QString(), QMessageBox::Yes | QMessageBox::No,
                         default_yes ? QMessageBox::Yes : QMessageBox::No);
        return answer && *answer == QMessageBox::Yes;
    };
    // The box must run in the GUI thread. A caller already there asks directly, because a blocking
    // queued call to its own thread would deadlock. The same direct path is taken when no
    // application object exists.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        return ask();
    bool result = false;
    // The caller sleeps until the lambda has finished, so capturing result and msg by reference is
    // valid. The GUI thread must not be waiting for this caller meanwhile, or neither would go on.
    QMetaObject::invokeMethod(app, [&] { result = ask(); }, Qt::BlockingQueuedConnection);
    return result;
}

// ---------------------------------------------------------------------------
// Theme watcher

DarkModeChangeThread::DarkModeChangeThread(QObject* parent) : QThread(nullptr), main_frame(parent) {}

// Runs in the worker thread and leaves its answer in detected_dark_mode, which
// _dark_mode_change_thread_finished reads after the run. It touches no widgets.
void DarkModeChangeThread::run()
{
    // The thread object is used for many runs. Without the reset, a failed probe would leave the
    // answer of an earlier run to be applied again.
    detected_dark_mode.reset();
    try {
        auto* win = qobject_cast<MainWin*>(main_frame);
        if (!win || !win->app)
            throw std::logic_error("no start-up object to ask");
        detected_dark_mode = win->app->detect_dark_mode();
    } catch (const std::exception& e) {
        if (CoreDef::DEBUG)
            std::cerr << "Could not process dark mode change. " << e.what() << std::endl;
    }
}

// ---------------------------------------------------------------------------
// Modifier keys at the click

class MainWin::ClickModifierTracker : public QObject {
public:
    explicit ClickModifierTracker(MainWin* win) : win(win) {}
    MainWin* const win;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        // Qt sends MouseButtonDblClick in place of the second press of a double click, so both
        // types are needed to catch each press. The state is tested because the window may not
        // have built it yet or may have released it already.
        if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) && win->bench_state) {
            // Read here, before the clicked widget handles the press: the key
            // events may have gone to a child that kept them.
            const Qt::KeyboardModifiers mods = static_cast<QMouseEvent*>(event)->modifiers();
            win->bench_state->shift_pressed = mods.testFlag(Qt::ShiftModifier);
            // Either key counts as control. On macOS Qt reports the Command key as ControlModifier
            // and the Control key as MetaModifier.
            win->bench_state->ctl_pressed = mods.testFlag(Qt::ControlModifier) || mods.testFlag(Qt::MetaModifier);
        }
        // The base filter returns false, so the click still reaches its widget.
        return QObject::eventFilter(watched, event);
    }
};

// ---------------------------------------------------------------------------
// Construction

namespace {

// An empty widget that asks for its minimum size: a tab widget lays out its
// corner widgets by their size hints.
class SizedSpacer : public QWidget {
public:
    using QWidget::QWidget;
    QSize sizeHint() const override { return minimumSize(); }
};

} // namespace


MainWin::MainWin(ThemeHost* app_, bool is_dark_mode_, std::shared_ptr<QStringList> qt_open_file_requests_)
    : QMainWindow(nullptr), app(app_),
      qt_open_file_requests(qt_open_file_requests_ ? std::move(qt_open_file_requests_)
                                                   : std::make_shared<QStringList>()),
      is_dark_mode(is_dark_mode_), icons(&icons_glbl), logger(log_manager_glbl().get_logger())
{
    // The icon store must know the theme before its icons are reset, and both must happen before
    // _create_actions_menus copies icons into the actions.
    icons_glbl.is_dark_mode = is_dark_mode;
    icons_glbl.reset_icons();

    // The order matters from here on. The state receives this window with its widgets in place,
    // the tab deck needs the state, the actions need the tool bar and menu bar, and the signal
    // connections need the hub inside the state.
    _create_widgets();
    bench_state = std::make_unique<AppState>(this, std::make_shared<AppSdkInteraction>());
    tab_deck = std::make_unique<TabManager>(bench_state.get());
    _toolbar_action_list.clear();
    _create_actions_menus();
    // Given after the menus are filled, so that their entries are there to be handled.
    Mnemonics::give(menubar);
    _register_signals_shortcuts();
    _cosmetics();
    _connect_keyboard_shortcuts();

    tab_deck->on_explore(nullptr, std::nullopt);

    _click_modifier_tracker = std::make_unique<ClickModifierTracker>(this);
    // Installed on the application, the filter sees the mouse presses of every widget in the GUI
    // thread, also those that a child widget accepts and the window itself would never receive.
    qApp->installEventFilter(_click_modifier_tracker.get());

    // The start-up tasks wait for the event loop and run once, at the earliest 300 ms after this
    // point. An exception in them therefore passes through LVXApplication::notify instead of
    // leaving the constructor.
    delayed_start_tasks_timer.setSingleShot(true);
    connect(&delayed_start_tasks_timer, &QTimer::timeout, this, &MainWin::_delayed_start_tasks);
    delayed_start_tasks_timer.start(300);
}

// Takes the window down in an order that lets nothing run against released state: first the timer
// and the event filter, then the threads, then the tabs and the state. It must work both after
// run_shutdown_cleanup_tasks and without it.
MainWin::~MainWin()
{
    delayed_start_tasks_timer.stop();
    if (_click_modifier_tracker && qApp)
        qApp->removeEventFilter(_click_modifier_tracker.get());
    _stop_dark_mode_change_thread();
    // No thread may outlive the window that parents it: a window closed
    // without the shut-down clean-up stops its threads here.
    if (!_shut_down && bench_state) {
        // An exception leaving a destructor would end the process, so a failure is logged and the
        // waits below still take place.
        try {
            _stop_threads();
        } catch (...) {
            logger.error(QStringLiteral("Could not stop the worker threads"), true);
        }
    }
    _wait_for_child_threads();
    // Tabs before the state they use; both before the widgets.
    tab_deck.reset();
    bench_state.reset();
}

// Makes the widgets that the rest of the constructor relies on. They are parented to the window or
// to one another, so Qt deletes them with it.
void MainWin::_create_widgets()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("MainWindow"));
    main_size_policy = QSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    main_size_policy.setHorizontalStretch(0);
    main_size_policy.setVerticalStretch(0);
    main_size_policy.setHeightForWidth(sizePolicy().hasHeightForWidth());
    setSizePolicy(main_size_policy);
    setWindowTitle(QStringLiteral("Lumivorex AI"));
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);

    central_widget = new QWidget(this);
    central_widget->setObjectName(QStringLiteral("central_widget"));
    central_widget_h_layout = new QHBoxLayout(central_widget);
    central_widget_h_layout->setSpacing(0);
    central_widget_h_layout->setObjectName(QStringLiteral("central_widget_h_layout"));
    central_widget_h_layout->setContentsMargins(0, 0, 0, 0);

    tab_holder = new QTabWidget(central_widget);
    tab_holder->setObjectName(QStringLiteral("tab_holder"));
    tab_holder->setTabPosition(QTabWidget::South);
    tab_holder->setDocumentMode(true);
    // Lets eventFilter handle middle and right clicks on the tabs. The property previous_index
    // remembers the tab a press landed on; -1 means that no press is pending.
    tab_holder->tabBar()->installEventFilter(this);
    tab_holder->tabBar()->setProperty("previous_index", -1);
    central_widget_h_layout->addWidget(tab_holder);
    setCentralWidget(central_widget);

    statusbar = new LVXStatusBar(this);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    statusbar_font = QFont();
    statusbar_font.setBold(true);
    statusbar_font.setWeight(75);
    statusbar->setFont(statusbar_font);
    statusbar->setAutoFillBackground(false);
    // The bar keeps its room while hidden: the tab bar above it stays put.
    QSizePolicy bar_policy = statusbar->sizePolicy();
    bar_policy.setRetainSizeWhenHidden(true);
    statusbar->setSizePolicy(bar_policy);
    statusbar->hide();
    setStatusBar(statusbar);
    // Takes no width until the floating status label shows. eventFilter then widens it by the room
    // the label covers, which makes the tab bar end before the label instead of running beneath
    // it.
    tab_bar_clearance = new SizedSpacer(tab_holder);
    tab_bar_clearance->setObjectName(QStringLiteral("tab_bar_clearance"));
    tab_bar_clearance->setFixedSize(0, 1);
    tab_holder->setCornerWidget(tab_bar_clearance, Qt::BottomRightCorner);
    // The label's show, hide, resize and move events drive the width of tab_bar_clearance.
    statusbar->floating_status_label->installEventFilter(this);

    toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("main_toolbar"));
    toolbar->setMouseTracking(false);
    toolbar->setAutoFillBackground(false);
    toolbar->setMovable(false);
    toolbar->setIconSize(QSize(32, 32));
    addToolBar(Qt::TopToolBarArea, toolbar);

    menubar = new QMenuBar(this);
    menubar->setObjectName(QStringLiteral("menubar"));
    menubar->setGeometry(QRect(0, 0, 720, 22));
    setMenuBar(menubar);

    dark_mode_change_thread.reset();
}

// Makes two actions for one command: index 0 for the menu, index 1 for the tool bar. They are
// separate objects so that the tool-bar one can be hidden while the menu entry stays usable. The
// name save gives the object names action_main_save_0 and action_main_save_1. The window owns
// both.
std::pair<QAction*, QAction*> MainWin::_create_action_duo(const QString& name, const QString& title,
                                                          const QIcon& icon, void (MainWin::*on_action)(),
                                                          const QString& tooltip, const QString& shortcut)
{
    QAction* duo[2] = {nullptr, nullptr};
    for (int index = 0; index < 2; ++index) {
        auto* action = new QAction(this);
        action->setObjectName(QStringLiteral("action_main_%1_%2").arg(name).arg(index));
        action->setIcon(icon);
        action->setText(title);
        if (!tooltip.isEmpty())
            action->setToolTip(tooltip);
        // Only the menu action gets the shortcut. Two active actions with the same key in one
        // window are ambiguous to Qt, and neither would be triggered. It also keeps the key
        // working while the tool-bar copy is hidden, since Qt ignores the shortcuts of invisible
        // actions.
        if (!shortcut.isEmpty() && index == 0)
            action->setShortcut(QKeySequence(shortcut));
        if (on_action)
            connect(action, &QAction::triggered, this, [this, on_action] { (this->*on_action)(); });
        duo[index] = action;
    }
    return {duo[0], duo[1]};
}

// Actions added here are also remembered in _toolbar_action_list, which is what the toggle for the
// whole tool bar walks through. An action added to the tool bar directly would escape that toggle,
// so the separators are appended to the list by hand.
void MainWin::_add_toolbar_action(QAction* action)
{
    _toolbar_action_list.append(action);
    toolbar->addAction(action);
}

// Fills menus and tool bar together, and the order of the calls is the order on screen. It expects
// the menu bar, the tool bar and tab_holder to exist and _toolbar_action_list to be empty.
void MainWin::_create_actions_menus()
{
    menu_file = new QMenu(menubar);
    menu_file->setObjectName(QStringLiteral("menu_file"));
    menu_file->setTitle(QStringLiteral("File"));
    menubar->addAction(menu_file->menuAction());

    // An invisible menu without a title that marks the position between File and Help.
    menu_placeholder_for_tabs = new QMenu(menubar);
    menu_placeholder_for_tabs->setObjectName(QStringLiteral("menu_placeholder_for_tabs"));
    menu_placeholder_for_tabs->setTitle(QString());
    menu_placeholder_for_tabs->menuAction()->setVisible(false);
    menubar->addAction(menu_placeholder_for_tabs->menuAction());

    menu_help = new QMenu(menubar);
    menu_help->setObjectName(QStringLiteral("menu_help"));
    menu_help->setTitle(QStringLiteral("Help"));
    menubar->addAction(menu_help->menuAction());

    // Puts the first action of a pair in the menu and its twin on the tool bar, keeping the two in
    // the same sequence.
    auto add_duo = [this](QMenu* menu, const std::pair<QAction*, QAction*>& duo) {
        menu->addAction(duo.first);
        _add_toolbar_action(duo.second);
    };

    std::tie(action_open_menu, action_open) = _create_action_duo(
        QStringLiteral("open"), QStringLiteral("Open"), icons->open_icon(), &MainWin::_on_open, QString(),
        QStringLiteral("Ctrl+O"));
    add_duo(menu_file, {action_open_menu, action_open});

    // File-menu entries without a tool-bar twin.
    auto add_file_menu_action = [this](const QString& name, const QString& text, const QIcon& icon,
                                       const QString& shortcut, void (MainWin::*handler)()) {
        auto* action = new QAction(this);
        action->setObjectName(QStringLiteral("action_main_") + name);
        action->setIcon(icon);
        action->setText(text);
        action->setShortcut(QKeySequence(shortcut));
        connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
        menu_file->addAction(action);
        return action;
    };
    action_copy_menu = add_file_menu_action(QStringLiteral("copy"), QStringLiteral("Copy"), icons->copy_icon(),
                                            QStringLiteral("Ctrl+C"), &MainWin::_on_copy);
    action_paste_menu = add_file_menu_action(QStringLiteral("paste"), QStringLiteral("Paste"), icons->paste_icon(),
                                             QStringLiteral("Ctrl+V"), &MainWin::_on_paste);

    std::tie(action_save_menu, action_save) = _create_action_duo(
        QStringLiteral("save"), QStringLiteral("Save"), icons->save_icon(), &MainWin::_on_save, QString(),
        QStringLiteral("Ctrl+S"));
    menu_file->addAction(action_save_menu);
    std::tie(action_save_as_menu, action_save_as) = _create_action_duo(
        QStringLiteral("save_as"), QStringLiteral("Save As"), icons->save_icon(), &MainWin::_on_save_as);
    menu_file->addAction(action_save_as_menu);
    std::tie(action_export_data_menu, action_export_data) =
        _create_action_duo(QStringLiteral("export_data"), QStringLiteral("Export Data"),
                           icons->export_data_icon(), &MainWin::_on_export_data);
    menu_file->addAction(action_export_data_menu);
    std::tie(action_apply_steps_menu, action_apply_steps) =
        _create_action_duo(QStringLiteral("apply_steps"), QStringLiteral("Apply Steps to Other Data"),
                           icons->export_data_icon(), &MainWin::_on_apply_steps);
    menu_file->addAction(action_apply_steps_menu);

    // The tool-bar copies of Save As, Export Data and Apply Steps sit in this drop-down rather
    // than on the bar. They are not in _toolbar_action_list, so they appear and vanish with the
    // Save button that carries the menu.
    popup_menu_save = new QMenu(QStringLiteral("PopupMenuSave"), toolbar);
    popup_menu_save->setToolTipsVisible(true);
    popup_menu_save->addAction(action_save_as);
    popup_menu_save->addAction(action_export_data);
    popup_menu_save->addAction(action_apply_steps);
    action_save->setMenu(popup_menu_save);
    _add_toolbar_action(action_save);

    std::tie(action_close_menu, action_close) =
        _create_action_duo(QStringLiteral("close"), QStringLiteral("Close"), icons->close_icon(),
                           &MainWin::_on_close, QStringLiteral("Close Tab"), QStringLiteral("Ctrl+W"));
    add_duo(menu_file, {action_close_menu, action_close});

    toolbar_separator_file = toolbar->addSeparator();
    _toolbar_action_list.append(toolbar_separator_file);

    std::tie(action_explore_menu, action_explore) = _create_action_duo(
        QStringLiteral("explore"), QStringLiteral("Explore"), icons->explore_icon(), &MainWin::_on_explore,
        QStringLiteral("Explore files, databases, data warehouses and data lakes"), QStringLiteral("Ctrl+E"));
    add_duo(menu_file, {action_explore_menu, action_explore});
    std::tie(action_cloud_menu, action_cloud) =
        _create_action_duo(QStringLiteral("cloud"), QStringLiteral("Cloud"), icons->cloud_icon(), &MainWin::_on_cloud,
                           QStringLiteral("Manage cloud nodes"), QStringLiteral("Ctrl+N"));
    // Changes the menu entry alone; the tool-bar button keeps the shorter text Cloud.
    action_cloud_menu->setText(QStringLiteral("Cloud Nodes"));
    add_duo(menu_file, {action_cloud_menu, action_cloud});

    toolbar_separator_cloud = toolbar->addSeparator();
    _toolbar_action_list.append(toolbar_separator_cloud);

    // Marks a position on the tool bar between two separators and stays hidden. Its object name
    // has to contain the word placeholder, because the toggle for the whole tool bar uses that
    // word to leave it alone.
    action_placeholder_for_tabs = new QAction(this);
    action_placeholder_for_tabs->setObjectName(QStringLiteral("action_placeholder_for_tabs"));
    action_placeholder_for_tabs->setVisible(false);
    _add_toolbar_action(action_placeholder_for_tabs);

    toolbar_separator_tabs = toolbar->addSeparator();
    _toolbar_action_list.append(toolbar_separator_tabs);

    std::tie(action_settings_menu, action_settings) = _create_action_duo(
        QStringLiteral("settings"), QStringLiteral("Settings"), icons->settings_icon(), &MainWin::_on_settings);
    add_duo(menu_help, {action_settings_menu, action_settings});
    std::tie(action_help_menu, action_help) =
        _create_action_duo(QStringLiteral("help"), QStringLiteral("Help"), icons->help_icon(), &MainWin::_on_help);
    add_duo(menu_help, {action_help_menu, action_help});
    std::tie(action_about_menu, action_about) =
        _create_action_duo(QStringLiteral("about"), QStringLiteral("About"), icons->lumivorex_icon(), &MainWin::_on_about);
    add_duo(menu_help, {action_about_menu, action_about});

    // One menu serves every right click on a tab; _on_tab_right_click empties and refills it each
    // time.
    popup_menu_tab_widget = new QMenu(QStringLiteral("MenuTabHolderWidget"), tab_holder);
    popup_menu_tab_widget->setToolTipsVisible(true);
}

// Needs bench_state, which holds the hub. Requests to show or hide groups of tool-bar actions and
// to show a status message reach the window only through these connections.
void MainWin::_register_signals_shortcuts()
{
    SignalRegistry* hub = bench_state->signals_.get();
    hub->connect_to_on_main_frame_toggle_toolbar_action_visibility(
        [this](bool v) { _on_main_frame_toggle_toolbar_action_visibility(v); }, this);
    hub->connect_to_on_main_frame_toggle_toolbar_open_action_visibility(
        [this](bool v) { _on_main_frame_toggle_toolbar_open_action_visibility(v); }, this);
    hub->connect_to_on_main_frame_toggle_toolbar_cloud_action_visibility(
        [this](bool v) { _on_main_frame_toggle_toolbar_cloud_action_visibility(v); }, this);
    hub->connect_to_on_main_frame_toggle_toolbar_settings_action_visibility(
        [this](bool v) { _on_main_frame_toggle_toolbar_settings_action_visibility(v); }, this);
    hub->connect_to_on_show_status_bar([this](const QString& msg, int msecs) { _on_show_status_bar(msg, msecs); },
                                       this);
}

void MainWin::_cosmetics()
{
    _main_win_default_size();
    central_widget->setContentsMargins(0, 0, 0, 0);
    tab_holder->setContentsMargins(0, 0, 0, 0);
    statusbar->setStyleSheet(QStringLiteral("padding: 2px;"));
    // This action is the tool bar's entry in the window's context menu. Hiding it leaves users no
    // entry there for switching the bar off.
    toolbar->toggleViewAction()->setVisible(false);
}

// Works from the screen size alone. The default size is limited to 90% of the width and 80% of the
// height: on a 1000 by 900 screen, larger defaults shrink to 900 by 720. The rest is halved across
// and split one to two down, which puts that window at x 50, y 60, a little above the middle.
std::pair<QSize, QPoint> MainWin::default_geometry(const QSize& screen_size)
{
    const int screen_width = screen_size.width();
    const int screen_height = screen_size.height();
    int width = AppDef::MAIN_WIN_DEF_WIDTH;
    int height = AppDef::MAIN_WIN_DEF_HEIGHT;
    if (screen_width * 0.9 < width)
        width = int(screen_width * 0.9);
    if (screen_height * 0.8 < height)
        height = int(screen_height * 0.8);
    const int x = int((screen_width - width) / 2.0);
    const int y = int((screen_height - height) / 3.0);
    return {QSize(width, height), QPoint(x, y)};
}

void MainWin::_main_win_default_size()
{
    try {
        QWidget* top = window();
        // A window has no native handle until it is created, which is the usual case during
        // construction; the primary screen is used then.
        QScreen* screen = top->windowHandle() ? top->windowHandle()->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            throw std::runtime_error("no screen");
        const auto [size, pos] = default_geometry(screen->geometry().size());
        resize(size);
        move(pos);
    } catch (...) {
        logger.error(QStringLiteral("Can't resize main window"), true);
    }
}

void MainWin::_connect_keyboard_shortcuts()
{
    // Backspace and Delete run the same command. With Qt's default context they apply while this
    // window is active, although tab_holder owns them; a text field with the focus can still claim
    // the key for editing first.
    auto* backspace = new QShortcut(QKeySequence(Qt::Key_Backspace), tab_holder);
    connect(backspace, &QShortcut::activated, this, [this] { tab_deck->on_delete_key_pressed(); });
    auto* del = new QShortcut(QKeySequence(QKeySequence::Delete), tab_holder);
    connect(del, &QShortcut::activated, this, [this] { tab_deck->on_delete_key_pressed(); });
}

void MainWin::resizeEvent(QResizeEvent*)
{
    // Any resize drops the message being shown. The pointer is tested for resizes that come before
    // the bar is made.
    if (statusbar)
        statusbar->clear_messages_and_hide();
}

// ---------------------------------------------------------------------------
// Commands

QString MainWin::open_file_filter()
{
    QStringList patterns;
    for (const QString& extension : readable_file_extensions())
        patterns << QLatin1Char('*') + extension;
    patterns << QStringLiteral("*.ws");
    return QStringLiteral("Data and Lumivorex AI files (%1)").arg(patterns.join(QLatin1Char(' ')));
}

void MainWin::_on_open()
{
    try {
        // An empty list opens nothing. The files open one after another through the hub, and the
        // first failure ends the loop, so later files in the selection stay closed.
        const QStringList paths = FileDialogs::get_open_file_names(this, QStringLiteral("Open File"),
                                                                   bench_state->last_used_folder, open_file_filter());
        for (const QString& path : paths)
            bench_state->signals_->on_open_sheet_view(path);
    } catch (...) {
        // Keeps the original exception as the cause and lets the new one leave the slot.
        // LVXApplication::notify catches it there and passes it to the uncaught-error hook, which
        // shows it.
        throw LVXException(QStringLiteral("Couldn't open file"), std::current_exception());
    }
}

void MainWin::_on_copy() { tab_deck->on_copy(); }
void MainWin::_on_paste() { tab_deck->on_paste(); }
void MainWin::_on_save() { tab_deck->on_save(SaveMode::SAVE); }
void MainWin::_on_save_as() { tab_deck->on_save(SaveMode::SAVE_AS); }
void MainWin::_on_export_data() { tab_deck->on_save(SaveMode::EXPORT_DATA); }
void MainWin::_on_apply_steps() { tab_deck->on_save(SaveMode::APPLY_STEPS); }
void MainWin::_on_close() { tab_deck->close_tab(); }
// Names local files as the connection type, unlike the call in the constructor, which names none.
void MainWin::_on_explore() { tab_deck->on_explore(nullptr, LVXConn::LOCAL_FILE); }
void MainWin::_on_cloud() { tab_deck->on_cloud(); }

void MainWin::_on_settings() { bench_state->signals_->on_settings(); }

void MainWin::_on_main_frame_toggle_toolbar_action_visibility(bool is_visible)
{
    // Placeholders are skipped: they are hidden on purpose, and showing the other actions again
    // must not reveal them.
    for (QAction* action : _toolbar_action_list)
        if (!action->objectName().contains(QStringLiteral("placeholder")))
            action->setVisible(is_visible);
}

void MainWin::_on_main_frame_toggle_toolbar_open_action_visibility(bool is_visible)
{
    // These are the tool-bar copies only. Open and Close remain in the File menu with their
    // shortcuts, and the separator goes along so that no stray line is left on the bar.
    for (QAction* action : {action_open, action_close, toolbar_separator_file})
        action->setVisible(is_visible);
}

void MainWin::_on_main_frame_toggle_toolbar_cloud_action_visibility(bool is_visible)
{
    for (QAction* action : {action_cloud, action_explore, toolbar_separator_cloud})
        action->setVisible(is_visible);
}

void MainWin::_on_main_frame_toggle_toolbar_settings_action_visibility(bool is_visible)
{
    for (QAction* action : {toolbar_separator_tabs, action_settings, action_help, action_about})
        action->setVisible(is_visible);
}

void MainWin::_on_show_status_bar(const QString& msg, int timeout_msec)
{
    // The display time is worked out from the text and the requested time together, not taken from
    // the caller as it is.
    statusbar->showMessage(msg, TextUtil::status_display_msecs(msg, timeout_msec));
}

void MainWin::show_exception_box(const QString& err_msg, const QString& details)
{
    // Nothing may escape from here. The uncaught-error hook calls this method, so an exception
    // would start the handling of a new error while the old one is being shown; standard error is
    // the last resort.
    try {
        MsgBox box;
        box.error(err_msg, details);
    } catch (const std::exception& e) {
        std::cerr << "Error occurred while displaying previous error. " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Error occurred while displaying previous error. unknown failure" << std::endl;
    }
}

// ---------------------------------------------------------------------------
// Delayed start

void MainWin::_delayed_start_tasks()
{
    // Each task starts only if those before it returned normally. Files are opened after the
    // explore tab is filled, and the sign-in follows once the files have been requested.
    _display_local_file_in_explore();
    _open_initial_files();
    _execute_mfa_if_needed();
    _report_unreadable_configuration();
    // Only a stored false turns the welcome step off. A setting that was never stored is an empty
    // optional, which differs from false, and so leads to the call.
    if (settings_file().display_welcome_dialog() != std::optional<bool>(false))
        _on_welcome();
}

void MainWin::_display_local_file_in_explore()
{
    ExploreTab* explore = tab_deck->single_explore_tab;
    if (!explore || explore->conn_type_list_widget->count() == 0)
        return;
    // The first connection type is made current before the active explorer is asked for. An empty
    // list was ruled out above, so item 0 exists.
    explore->conn_type_list_widget->setCurrentItem(explore->conn_type_list_widget->item(0));
    // A failure here ends the start-up tasks and goes to the handler of
    // uncaught errors: no initial file opens, no MFA code is asked.
    if (IExploreConnections* explorer = explore->active_conn_explorer())
        explorer->display_default_data();
}

void MainWin::_open_initial_files() { _open_initial_files(QCoreApplication::arguments()); }

void MainWin::_open_initial_files(const QStringList& arguments)
{
    QStringList missing;
    // Collects paths that do not exist, each one once, so that all of them can be reported in a
    // single box after the last file was tried.
    auto open = [&](const QString& file_path) {
        if (!_open_initial_file(file_path) && !missing.contains(file_path))
            missing << file_path;
    };
    // Starts at 1 because argument 0 is the program itself.
    for (int i = 1; i < arguments.size(); ++i)
        open(arguments[i]);
    // A copy: opening a file may queue further requests.
    const QStringList requests = *qt_open_file_requests;
    // A file may be named both on the command line and in an open request from the system. It was
    // handled in the loop above then, and opening it here again would be a repeat.
    for (const QString& request : requests)
        if (!arguments.contains(request))
            open(request);
    if (missing.isEmpty())
        return;
    // One missing file is named within the sentence; two or more are listed below it, one path on
    // each line.
    const QString msg = missing.size() == 1
                            ? QStringLiteral("Could not open %1: there is no such file.").arg(missing.front())
                            : QStringLiteral("Could not open these files: there are no such files.\n%1")
                                  .arg(missing.join(QLatin1Char('\n')));
    MsgBox(this).error(msg, QString(), QString(), true);
}

bool MainWin::_open_initial_file(const QString& file_path)
{
    // Returns false only for a file that does not exist, which the caller reports. Paths that are
    // passed over return true, so they cause no message.
    const QString last = FilePathUtil::local_file_name(file_path);
    const int dot = last.lastIndexOf(QLatin1Char('.'));
    // The suffix is the part from the last dot on, with the dot: data.tar.gz gives .gz. A name
    // that starts with its only dot, such as .profile, or one that ends in a dot has no suffix.
    const QString suffix = (dot > 0 && dot < last.size() - 1) ? last.mid(dot) : QString();
    static const QStringList ignored = {QStringLiteral(".py"), QStringLiteral(".app"), QStringLiteral(".so"),
                                        QStringLiteral(".dll"), QStringLiteral(".exe")};
    // Arguments can name the program's own script, bundle or library, which are not data to open.
    // The comparison is exact, letter case included.
    if (ignored.contains(suffix))
        return true;
    if (file_path.endsWith(QStringLiteral("start_app")))
        return true;
    if (!QFileInfo::exists(file_path))
        return false;
    bench_state->signals_->on_open_sheet_view(file_path);
    return true;
}

void MainWin::_report_unreadable_configuration()
{
    QStringList notes;
    QStringList reasons;
    // Adds a note for a settings file that failed to load and keeps the technical reason apart,
    // for the details of the box. An empty load error means there is nothing to report.
    auto add = [&](const ConfBase& conf) {
        if (conf.load_error().isEmpty())
            return;
        const QString name = conf.get_conf_file_name();
        // A single call fills both places, as arg replaces every %1. The name app.conf would give
        // app.conf and app.conf.unreadable.
        notes << QStringLiteral("The settings file %1 could not be read. It was kept as %1.unreadable beside it, "
                                "and the default settings are used.")
                     .arg(name);
        reasons << conf.load_error();
    };
    add(settings_file());
    add(core_conf_glbl());
    // With both files readable no box opens; with both unreadable they share one.
    if (notes.isEmpty())
        return;
    MsgBox(this).error(notes.join(QStringLiteral("\n\n")), reasons.join(QLatin1Char('\n')), QString(), true);
}

void MainWin::_on_welcome()
{
    // The hook of the delayed start: the workbench shows no welcome dialog
    // at start (WelcomeDialog holds no content to show).
}

void MainWin::_on_help() { bench_state->signals_->on_open_help(settings_file().help__development_mode()); }

void MainWin::_on_about()
{
    AboutDialog dialog(this, bench_state.get());
    dialog.exec();
}

// ---------------------------------------------------------------------------
// MFA sign-in

void MainWin::_execute_mfa_if_needed()
{
    MfaSignIn* mfa = MfaSignIn::instance();
    // The outcome may arrive after the window is gone. The guarded pointer turns null then, and
    // the callback does nothing.
    QPointer<MainWin> self(this);
    mfa->sign_in(this, bench_state.get(), MfaSignIn::SIGN_IN_LINE, [self](MfaSignIn::Outcome) {
        if (self)
            self->_get_security_token_thread = nullptr;
    });
    // Taken from the sign-in object after the call, because the call is what may start the thread.
    // The callback clears it when there is an outcome.
    _get_security_token_thread = mfa->token_thread;
}

// ---------------------------------------------------------------------------
// Keyboard and tab bar

void MainWin::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    // These handlers see only keys that no focused child has kept. ClickModifierTracker therefore
    // sets both flags anew at every mouse press, and the values read during a click come from the
    // click itself.
    bench_state->shift_pressed = key == Qt::Key_Shift;
    if (key == Qt::Key_Control || key == Qt::Key_Meta)
        bench_state->ctl_pressed = true;
}

void MainWin::keyReleaseEvent(QKeyEvent* event)
{
    const int key = event->key();
    // Only the released key's own flag is cleared, so letting go of Shift leaves the control flag
    // as it was.
    if (key == Qt::Key_Shift)
        bench_state->shift_pressed = false;
    if (key == Qt::Key_Control || key == Qt::Key_Meta)
        bench_state->ctl_pressed = false;
}

// Watches two objects, the floating status label and the tab bar. Returning false lets an event go
// on to its target; true ends it here. Label events are only observed, while clicks on the tab bar
// other than left ones are taken over completely.
bool MainWin::eventFilter(QObject* event_object, QEvent* event)
{
    if (statusbar && tab_bar_clearance && event_object == statusbar->floating_status_label) {
        const QEvent::Type type = event->type();
        if (type == QEvent::Show || type == QEvent::Hide || type == QEvent::Resize || type == QEvent::Move) {
            const QLabel* label = statusbar->floating_status_label;
            // A visible label without text covers nothing worth avoiding, so the tab bar gets the
            // full width back.
            const bool over_bar = label->isVisible() && !label->text().isEmpty();
            // The label is taken to reach the right edge. In a window 1200 pixels wide, a label
            // that starts at 900 makes the spacer 300 wide. A label starting beyond the edge gives
            // 0, not a negative width.
            tab_bar_clearance->setFixedWidth(over_bar ? std::max(0, width() - label->geometry().left()) : 0);
        }
        return false;
    }
    if (!tab_holder || event_object != tab_holder->tabBar())
        return false;
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    // Left clicks are left to the tab bar, which selects and drags tabs with them.
    if (mouse->button() == Qt::LeftButton)
        return false;
    QTabBar* bar = tab_holder->tabBar();
    const int tab_holder_index = bar->tabAt(mouse->pos());
    // The press only records its tab, or -1 beside the tabs. The action waits for the release, so
    // the user can still move away to call it off.
    if (event->type() == QEvent::MouseButtonPress) {
        bar->setProperty("previous_index", tab_holder_index);
        return true;
    }
    bool ok = false;
    // If the property holds no number, the release is treated as if the press had been on the same
    // tab, and the click still counts.
    int previous_index = bar->property("previous_index").toInt(&ok);
    if (!ok) {
        logger.debug(QStringLiteral("Cannot read previous_index"));
        previous_index = tab_holder_index;
    }
    // Cleared before acting, so that a later release without a press of its own matches no tab.
    bar->setProperty("previous_index", -1);
    // Both ends of the click must lie on the same tab. A press on tab 2 with a release on tab 3
    // does nothing, and neither does a click beside the tabs, where both values are -1.
    if (tab_holder_index != -1 && tab_holder_index == previous_index) {
        if (mouse->button() == Qt::MiddleButton)
            _on_tab_middle_click(tab_holder_index);
        else if (mouse->button() == Qt::RightButton)
            _on_tab_right_click(tab_holder_index);
    }
    return true;
}

void MainWin::_on_tab_middle_click(int tab_holder_index) { tab_deck->close_tab(nullptr, -1, tab_holder_index); }

// Rebuilds the menu for the clicked tab: the tab's own actions first, then Save and Save As if the
// tab asks for them, and Close in every case.
void MainWin::_on_tab_right_click(int tab_holder_index)
{
    const TabNameRightClickActions pair = tab_deck->get_get_tab_name_right_click_actions(tab_holder_index);
    // The actions belong to the window or the tab, not to this menu, so clearing it removes them
    // from view without deleting them.
    popup_menu_tab_widget->clear();
    if (pair.tab_actions && !pair.tab_actions->isEmpty())
        popup_menu_tab_widget->addActions(*pair.tab_actions);
    if (pair.main_win_actions) {
        if (pair.main_win_actions->contains(QStringLiteral("save")))
            popup_menu_tab_widget->addAction(action_save_menu);
        if (pair.main_win_actions->contains(QStringLiteral("save_as")))
            popup_menu_tab_widget->addAction(action_save_as_menu);
    }
    // The File menu's entries: tabs hide the tool-bar copies of Close.
    popup_menu_tab_widget->addAction(action_close_menu);
    // The clicked tab becomes current before the menu opens. The handlers of Save and Close pass
    // no tab index to the tab deck, so the current tab has to be the one that was clicked.
    tab_holder->setCurrentIndex(tab_holder_index);
    const QPoint pos = QCursor::pos();
    // popup returns at once and the chosen action is triggered later. The 7-pixel shift keeps the
    // first entry from lying right under the pointer.
    popup_menu_tab_widget->popup(QPoint(pos.x() + 7, pos.y() + 7));
}

// ---------------------------------------------------------------------------
// Theme watcher

void MainWin::changeEvent(QEvent* e)
{
    QMainWindow::changeEvent(e);
    // Nothing is probed once shut-down has begun, as a new thread could start after the waits.
    if (e->type() != QEvent::PaletteChange || _shut_down)
        return;
    try {
        if (CoreDef::DEBUG)
            logger.debug(QStringLiteral("Palette change (dark/light mode?) detected"));
        // Palette events can arrive while the constructor is still at work; they end here without
        // starting a thread.
        if (!statusbar)
            throw std::logic_error("the window's widgets are not built yet");
        // The thread object is made at the first palette change and then kept. The signal is
        // connected just once, so each run leads to one call of the slot.
        if (!dark_mode_change_thread) {
            dark_mode_change_thread = std::make_unique<DarkModeChangeThread>(this);
            connect(dark_mode_change_thread.get(), &QThread::finished, this,
                    &MainWin::_dark_mode_change_thread_finished);
        }
        // Several palette events can come for one theme change. Those that arrive during a probe
        // start no second one.
        if (!dark_mode_change_thread->isRunning())
            dark_mode_change_thread->start();
    } catch (...) {
        if (CoreDef::DEBUG)
            logger.error(QStringLiteral("Could not process main window change event"), true);
    }
}

void MainWin::closeEvent(QCloseEvent* event)
{
    // The tabs may refuse to quit, which keeps the window open. After the shut-down clean-up they
    // are not asked again, since their threads and connections have been stopped.
    if (!_shut_down && tab_deck && !tab_deck->confirm_quit()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWin::_dark_mode_change_thread_finished()
{
    // Runs in the window's thread, as Qt queues the signal from the worker, so widgets and icons
    // may be touched. No value means that the probe failed, and the present theme stays.
    if (!dark_mode_change_thread || !dark_mode_change_thread->detected_dark_mode.has_value())
        return;
    try {
        const bool previous = is_dark_mode;
        const bool current = *dark_mode_change_thread->detected_dark_mode;
        // Stored before the theme is applied. If applying it changes the palette and starts
        // another probe, that one finds the same value and returns, which ends the circle.
        is_dark_mode = current;
        if (previous == current)
            return;
        if (CoreDef::DEBUG)
            std::cout << "Dark mode change detected. prev is dark: " << (previous ? "True" : "False")
                      << " current is dark: " << (current ? "True" : "False") << std::endl;
        if (bench_state)
            bench_state->is_dark_mode = current;
        // As in the constructor, the icon store gets the flag first and resets its icons after it.
        icons_glbl.is_dark_mode = current;
        icons_glbl.reset_icons();
        if (current)
            app->set_dark_theme();
        else
            app->set_light_theme();
    } catch (const std::exception& e) {
        if (CoreDef::DEBUG)
            std::cerr << "Could not process dark mode change. " << e.what() << std::endl;
    }
}

// Must be called before the thread object is destroyed, because Qt aborts the process when a
// running QThread is deleted. There is no thread before the first palette change.
void MainWin::_stop_dark_mode_change_thread()
{
    if (!dark_mode_change_thread)
        return;
    // The probe is one short child process; it is waited for, never cut off.
    dark_mode_change_thread->wait();
}

// ---------------------------------------------------------------------------
// Shut-down

void MainWin::run_shutdown_cleanup_tasks()
{
    // Set before anything else: from now on closing asks no question, palette changes start no
    // probe, and the destructor does not stop the worker threads a second time.
    _shut_down = true;
    delayed_start_tasks_timer.stop();
    // Shown during every wait below; it says what it waits for, and what is
    // left behind.
    ShutdownNotice notice;
    QElapsedTimer clock;
    clock.start();
    // The time at which the notice first had something left behind to report; -1 while there is
    // nothing.
    qint64 left_since = -1;
    using Step = void (MainWin::*)();
    struct Named {
        const char* name;
        Step step;
        const char* doing;
    };
    // The steps run from top to bottom. The node workers are dealt with while the tunnels are
    // still open, and the database reads are cancelled before the worker threads are stopped.
    const Named steps[] = {
        {"node workers", &MainWin::_clean_up_node_workers, "Stopping the workers of the cloud nodes"},
        {"database reads", &MainWin::_cancel_database_reads, "Stopping the database reads"},
        {"tunnels", &MainWin::_disconnect_tunnels, "Closing the tunnels to the node services"},
        {"pause", &MainWin::_pause_before_stopping_threads, "Closing Lumivorex AI"},
        {"worker threads", &MainWin::_stop_threads, "Stopping the background tasks"},
    };
    for (const Named& s : steps) {
        // Said before the step starts, because the step may block for some time.
        notice.say(QLatin1String(s.doing));
        try {
            (this->*s.step)();
        } catch (...) {
            // A failed step is logged by name and the next one still runs, so one broken
            // connection cannot keep the threads from being stopped.
            logger.error(QStringLiteral("Shut-down step failed: %1").arg(QLatin1String(s.name)), true);
        }
        if (left_since < 0 && !notice.left().isEmpty())
            left_since = clock.elapsed();
    }
    notice.say(QStringLiteral("Stopping the background tasks"));
    _wait_for_child_threads();
    // The theme watcher is created without a Qt parent, so findChildren does not see it and it
    // needs this wait of its own.
    _stop_dark_mode_change_thread();
    if (left_since >= 0) {
        notice.say(QStringLiteral("Lumivorex AI has closed."));
        // The condition is never true, so time alone ends the wait. What the user has already seen
        // counts: noted at 1500 ms with the clock now at 4000, the wait is 2500 ms shorter than
        // SHUTDOWN_LEFT_NOTICE_MSEC.
        notice.wait([] { return false; }, int(SHUTDOWN_LEFT_NOTICE_MSEC - (clock.elapsed() - left_since)));
    }
}

void MainWin::_wait_for_child_threads()
{
    // Threads parented to the window that had not registered yet, or that
    // ignored the request: asked again, then waited for a bounded time. One
    // still running then is detached from the window, so that the window can
    // go away while it ends on its own.
    QList<QPointer<QThread>> running;
    // The search covers indirect children too. Guarded pointers are kept because a thread object
    // may be deleted while another one is being waited for.
    for (QThread* thread : findChildren<QThread*>()) {
        if (!thread->isRunning())
            continue;
        // Two ways of asking: the interruption request reaches a run method that polls for it,
        // quit ends a thread's event loop. All threads are asked before the first wait, so they
        // wind down side by side.
        thread->requestInterruption();
        thread->quit();
        running.append(thread);
    }
    for (const QPointer<QThread>& thread : running)
        if (thread)
            thread->wait(ThreadManager::SHUTDOWN_WAIT_MSEC);
    ThreadManager::wait_until_ended(running, ThreadManager::SHUTDOWN_END_WAIT_MSEC, logger);
}

void MainWin::_cancel_database_reads() { RelationalClient::cancel_running_reads(); }

void MainWin::_clean_up_node_workers() { NodeCleanUp(bench_state->cloud_manager).clean_up_workers(); }

void MainWin::_disconnect_tunnels() { bench_state->tcp_tunnel_manager->disconnect_all_tcp_tunnels(); }

void MainWin::_pause_before_stopping_threads()
{
    // Waits the full second, since the condition stays false.
    ShutdownNotice().wait([] { return false; }, 1000); // the notice stays painted meanwhile
}

// Called as the last shut-down step, or by the destructor when no clean-up was run.
void MainWin::_stop_threads() { bench_state->thread_manager->kill_running_threads(); }

void MainWin::print_top_memory_trace()
{
    if (!AppDef::TRACE_MEMORY)
        throw LVXException(QStringLiteral("Memory trace not enabled"));
    const std::vector<MemoryTracer::Stat> stats = MemoryTracer::snapshot_statistics();
    std::cout << "[ Top 10 memory consumers ]\n";
    // The first ten entries are printed in the order given, or fewer if the snapshot is shorter.
    // The list is expected to have the largest consumer in front, as the traceback below is taken
    // from the first entry.
    for (std::size_t i = 0; i < std::min<std::size_t>(10, stats.size()); ++i)
        std::cout << stats[i].description().toStdString() << '\n';
    std::cout << "[ Top Traceback ]\n";
    if (!stats.empty()) {
        const MemoryTracer::Stat& top = stats.front();
        // The size is divided by 1024 and shown with one decimal: 1536 bytes appear as 1.5 KiB.
        std::cout << top.count << " memory blocks: "
                  << QString::number(double(top.size) / 1024.0, 'f', 1).toStdString() << " KiB\n";
        for (const QString& line : top.traceback)
            std::cout << line.toStdString() << '\n';
    }
    std::cout.flush();
}
