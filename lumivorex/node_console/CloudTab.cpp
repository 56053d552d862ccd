/*
 * Shows the cloud nodes of the selected region in a tree and runs the user's commands on them.
 * Start, reboot, stop and terminate share a pattern: the node's instance id is noted as busy, an
 * MFA code is asked for if the session needs one, a worker thread does the job, and its finish
 * handler either signs in again and retries once or reports the result. The busy ids are shared
 * state, which keeps a refresh from starting a readiness check on a node that other work already
 * holds. Handlers look nodes up again by instance id, because the list can change while a prompt
 * or worker is open.
 */
#include "lumivorex/node_console/CloudTab.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/dialog_pack/ActivityLogDialog.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/node_common/CloudLaunchDialog.h"
#include "lumivorex/node_common/MfaSignIn.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/settings_center/AppConfigCenter.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/tree_items/LVXCloudNodeTreeModel.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/cloud/InstanceFilesManager.h"
#include "lumivorexcore/cloud/KeyPairManager.h"
#include "lumivorexcore/cloud/SSLSessionManager.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conf/UserNodeConf.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/OSHelper.h"
#include "lumivorexcore/util/OSHelper.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QSpacerItem>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

using namespace lumivorexcore;

namespace {
// Folder below the user's home directory, and the file in it that _clean_dev_instance_info()
// empties when a node is stopped or terminated.
const QString DEV_SCRIPTS_FOLDER = QStringLiteral("lumivorex_dev/scripts");
const QString DEV_INSTANCE_INFO_FILE = QStringLiteral("lumivorexnode_instance.txt");
// The loopback address of the local end of the service tunnels.
const QString LOCAL_HOST = QStringLiteral("127.0.0.1");
const QString AWS_DOCS_URL = QStringLiteral("https://docs.aws.amazon.com");

// This computer's memory, in bytes, as the kernel reports it (none where it does not).
struct MachineMemory {
    std::optional<qint64> total;
    std::optional<qint64> available;
};
// Reads the two figures from /proc/meminfo. A figure stays empty when the file cannot be opened,
// as on systems without /proc, or when its line is missing or holds no number, so callers must
// test each one by itself.
MachineMemory machine_memory()
{
    MachineMemory m;
    QFile file(QStringLiteral("/proc/meminfo"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return m;
    // Takes the number after the colon and turns KiB into bytes: `MemTotal:    2048 kB` becomes
    // `2048 kB` after the trim, then `2048`, then 2097152. The trim has to come before the cut at
    // the first space, or the leading blanks would leave an empty text that does not parse.
    const auto kib = [](const QString& line) -> std::optional<qint64> {
        bool ok = false;
        const qint64 n = line.section(QLatin1Char(':'), 1).trimmed().section(QLatin1Char(' '), 0, 0).toLongLong(&ok);
        return ok ? std::optional<qint64>(n * 1024) : std::nullopt;
    };
    // The file is read in one go because files below /proc report a size of 0, which makes
    // size-based end-of-file tests unreliable.
    for (const QString& line : QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("MemTotal:")))
            m.total = kib(line);
        else if (line.startsWith(QLatin1String("MemAvailable:")))
            m.available = kib(line);
    }
    return m;
}

// Ends in a space because _on_start_or_reboot() appends the verb and a full stop.
const QString NOT_SELECTED_TO = QStringLiteral("Cloud node is not selected, please select a cloud node to ");
// This text and the two after it are used twice each: as the error message given to the worker and
// as the heading of the box shown when no MFA code was entered. The user reads the same words
// whichever step ended the command.
const QString REFRESH_FAILED = QStringLiteral("Could not refresh cloud nodes");
const QString STOP_FAILED = QStringLiteral("Could not stop cloud node");
const QString TERMINATE_FAILED = QStringLiteral("Could not terminate cloud node");
// Marks a worker started again after a new MFA code: it is not retried twice.
const char* const AFTER_SIGN_IN = "lvx_after_mfa_sign_in";

// Gives "Could not reboot node" or "Could not start node", for both the sign-in step and the
// worker, like the constants above.
QString start_failed(bool reboot)
{
    return QStringLiteral("Could not ") + (reboot ? QStringLiteral("reboot") : QStringLiteral("start")) +
           QStringLiteral(" node");
}

// Signs in with a new MFA code, then runs `on_signed_in`, or `on_cancelled`
// when no code was entered.
void sign_in_then(QWidget* parent, AppState* bench_state, const QString& first_line,
                  std::function<void()> on_signed_in, std::function<void()> on_cancelled)
{
    // Only CANCELLED stops the command; NOT_NEEDED goes on just as SIGNED_IN does. Neither
    // callback is tested for being empty, and calling an empty std::function throws, so callers
    // must pass both. When several commands join one sign-in, each of their callbacks runs after
    // the one code.
    MfaSignIn::instance()->sign_in(parent, bench_state, first_line,
                                   [on_signed_in, on_cancelled](MfaSignIn::Outcome outcome) {
                                       if (outcome == MfaSignIn::Outcome::CANCELLED)
                                           on_cancelled();
                                       else
                                           on_signed_in();
                                   });
}

// execute() blocks until the program has ended, while startDetached() returns at once. The chmod
// steps of _terminal_commands() rely on the blocking form: the terminal started next needs the
// script to be executable already.
void run_process_for_real(const QString& program, const QStringList& arguments, bool detached)
{
    if (detached)
        QProcess::startDetached(program, arguments);
    else
        QProcess::execute(program, arguments);
}

} // namespace

// The calls that leave the application (starting programs, opening links and files) are held in
// members, so the command handlers go through something replaceable instead of calling the system
// directly.
CloudTab::CloudTab(const ConstructionKey& key, int tab_id_, const QString& tab_name, AppState* bench_state_,
                   TabState state_)
    : Tab(key, tab_id_, tab_name, bench_state_, QString(), state_),
      api_manager(std::make_shared<APIManager>(bench_state_->cloud_manager)), core_conf(core_conf_glbl()),
      user_node_conf(user_node_conf_glbl()), run_process(run_process_for_real),
      open_url([](const QUrl& url) { QDesktopServices::openUrl(url); }),
      open_file([](const QString& path) { OSHelper::open_file(path); })
{
    // Registered here are the two workers that live in members of their own. The other workers
    // reach the thread manager through _start_dynamic().
    _register_thread_member(QStringLiteral("node_logs_thread"), node_logs_thread);
    _register_thread_member(QStringLiteral("refresh_nodes_thread"), refresh_nodes_thread);
}

CloudTab::~CloudTab() = default;

// May be null, so each caller tests the result before it reads credentials from it. It is asked
// for anew at each step and not kept, because the user can change the configuration while a worker
// or a prompt is open.
CloudConfPtr CloudTab::_get_default_cloud_conf() const
{
    return bench_state->cloud_manager->cloud_conf_manager->get_default_cloud_conf();
}

// Hands a worker to the thread manager and calls `on_finish` with the typed pointer once it has
// ended. The QPointer becomes null if the thread object is deleted first, and then `on_finish` is
// not run. Finish handlers that release a busy instance id therefore depend on the thread object
// still existing when the manager reports the end.
template <class T>
void CloudTab::_start_dynamic(T* thread, std::function<void(T*)> on_finish)
{
    QPointer<T> guarded(thread);
    std::function<void()> handler = guarded_handler([guarded, on_finish]() {
        if (guarded)
            on_finish(guarded.data());
    });
    bench_state->thread_manager->start_dynamic_thread(thread, [handler](QThread*) { handler(); });
}

// ---------------------------------------------------------------------------
// Construction

void CloudTab::_create_actions()
{
    IconManager* ic = icons();
    // The menu comes first, since each entry created below names "cloud_menu" as the menu it
    // belongs to.
    create_action(QStringLiteral("cloud_menu"), QStringLiteral("Cloud"), std::nullopt, nullptr,
                  TabAction::LOCATION_MAIN_MENU);
    struct Entry {
        const char* name;
        const char* text;
        QIcon icon;
        std::function<void()> handler;
        const char* tooltip;
    };
    // The first column is more than a label: _disable_launch_action() and _enable_launch_action()
    // look for "launch", and get_tab_name_right_click_actions() looks for "reload" and "launch".
    // Renaming one of these here without changing those methods makes the lookups find nothing,
    // without any error.
    const Entry entries[] = {
        {"reload", "Reload", ic->reload_icon(), [this] { _on_reload(); }, "Reload cloud nodes"},
        {"launch", "Launch New", ic->launch_icon(), [this] { on_launch(); }, "Launch a new cloud node"},
        {"start", "Start", ic->start_icon(), [this] { _on_start(); }, "Start selected cloud node"},
        {"stop", "Stop", ic->stop_icon(), [this] { _on_stop(); }, "Stop the selected cloud node"},
        {"reboot", "Reboot", ic->restart_icon(), [this] { _on_reboot(); }, "Reboot the selected cloud node OS"},
        {"reset", "Reset", ic->reset_icon(), [this] { _on_reset(); },
         "Reset the Lumivorex AI Service on selected Cloud Node (faster than reboot)"},
        {"terminate", "Terminate", ic->terminate_icon(), [this] { _on_terminate(); },
         "Terminate the selected cloud node"},
        {"replicate", "Replicate", ic->replicate_icon(), [this] { _on_replicate(); },
         "Copy all user files of one cloud node to another"},
        {"ssh", "Terminal", ic->ssh_icon(), [this] { _on_ssh(); }, "Open SSH terminal"},
        {"notebook", "Notebook", ic->jupyter_icon(), [this] { _on_notebook(); },
         "Start and connect Jupyter Lab Server and connect on Cloud Node\nConsumes ~100MB RAM"},
        {"mlflow", "MLflow", ic->mlflow_icon(), [this] { _on_mlflow(); },
         "Start and connect MLflow Web Server on Cloud Node\nConsumes ~200MB RAM"},
        {"airflow", "Airflow", ic->airflow_icon(), [this] { _on_airflow(); },
         "Start and connect Airflow Web Server on Cloud Node\nConsumes ~400MB RAM, *for development purposes only*"},
        {"node_log", "Node Log", ic->node_log_icon(), [this] { _on_node_log(); }, "Display cloud node logs"},
    };
    for (const Entry& e : entries)
        create_action(QString::fromLatin1(e.name), QString::fromLatin1(e.text), e.icon, e.handler,
                      TabAction::LOCATION_BOTH, QString::fromUtf8(e.tooltip), std::nullopt,
                      QStringLiteral("cloud_menu"));
}

// Offers the two commands that work without a selected node. An action that has no popup form is
// left out, so the list can be shorter than two.
TabNameRightClickActions CloudTab::get_tab_name_right_click_actions()
{
    QList<QAction*> actions;
    for (const auto& tab_action : tab_action_list)
        if ((tab_action->name == QLatin1String("reload") || tab_action->name == QLatin1String("launch")) &&
            tab_action->popup_action)
            actions << tab_action->popup_action;
    return TabNameRightClickActions{std::nullopt, actions};
}

void CloudTab::_create_widgets()
{
    _create_ui_elements();
    tab_widget->setLayout(primary_v_layout);
}

// Builds a header row (title, stretching spacer, region label and box) above the tree. The layouts
// are created without an owner: addLayout() gives the row to the main layout, and setLayout() in
// _create_widgets() gives the main layout to the tab, which is why that call has to follow this
// one.
void CloudTab::_create_ui_elements()
{
    primary_v_layout = new QVBoxLayout();
    primary_v_layout->setObjectName(QStringLiteral("primary_v_layout"));
    horizontal_layout = new QHBoxLayout();
    horizontal_layout->setObjectName(QStringLiteral("horizontal_layout"));
    header_label = new QLabel(tab_widget);
    header_label->setObjectName(QStringLiteral("header_label"));
    header_label->setEnabled(true);
    change_font_size(header_label, 2);
    header_label->setText(QStringLiteral("Lumivorex AI Cloud Nodes"));
    horizontal_layout->addWidget(header_label);
    QSizePolicy fixed(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fixed.setHorizontalStretch(0);
    fixed.setVerticalStretch(0);
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontal_layout->addItem(horizontalSpacer);
    region_label = new QLabel(tab_widget);
    region_label->setObjectName(QStringLiteral("region_label"));
    region_label->setText(QStringLiteral("AWS Cloud Region"));
    horizontal_layout->addWidget(region_label);
    cloud_region_combo = new QComboBox(tab_widget);
    cloud_region_combo->setObjectName(QStringLiteral("aws_region_combobox"));
    // setSizePolicy() replaces the whole policy, so the box's own height-for-width flag is carried
    // over into the new one first.
    fixed.setHeightForWidth(cloud_region_combo->sizePolicy().hasHeightForWidth());
    cloud_region_combo->setSizePolicy(fixed);
    horizontal_layout->addWidget(cloud_region_combo);
    primary_v_layout->addLayout(horizontal_layout);
    nodes_tree_view = new QTreeView(tab_widget);
    nodes_tree_view->setObjectName(QStringLiteral("nodes_tree_view"));
    change_font_size(nodes_tree_view, 1);
    primary_v_layout->addWidget(nodes_tree_view);
}

// The handlers are connected before the regions are loaded, because selecting the configured
// region in _load_regions() raises the index change that makes _region_changed() fetch templates
// and nodes. The refresh asked for last covers the case in which no region was selected; if one is
// already running, it returns without doing anything. The saved state is not used.
bool CloudTab::open(const std::optional<QVariantMap>&)
{
    _create_event_handlers();
    _connect_to_global_signals();
    _load_regions();
    _refresh_nodes_async();
    return true;
}

void CloudTab::_create_event_handlers()
{
    // qOverload picks the signal that carries the index, as Qt 5 has a second one that carries the
    // text. Qt drops the connection when the context object is destroyed, which ties the captured
    // `this` to handler_context().
    QObject::connect(cloud_region_combo, qOverload<int>(&QComboBox::currentIndexChanged), handler_context(),
                     [this](int) { _region_changed(); });
}

void CloudTab::_connect_to_global_signals()
{
    signals_()->connect_to_on_cloud_configuration_ready([this] { _on_cloud_configuration_ready(); },
                                                        handler_context());
    signals_()->connect_to_on_cloud_set_current_region(
        [this](const CloudRegionDefPtr& region) { _set_current_region(region); }, handler_context());
}

// The default configuration can now be a different one, with another region and another user, so
// both the region box and the node list are loaded again.
void CloudTab::_on_cloud_configuration_ready()
{
    _load_regions();
    _refresh_nodes_async();
}

// ---------------------------------------------------------------------------
// MFA sessions

void CloudTab::_after_sign_in(const QString& what, std::function<void()> go, std::function<void()> settle)
{
    // Without a configuration, or when no code is needed, `go` runs before this call returns;
    // otherwise it runs later, from the sign-in's callback. Callers have to work with both orders,
    // so anything `go` or `settle` relies on must be in place before the call. `settle` runs only
    // after a cancelled prompt, to undo what the caller prepared.
    const CloudConfPtr conf = _get_default_cloud_conf();
    if (!conf || !conf->needs_mfa_code()) {
        go();
        return;
    }
    const std::function<void()> on_signed_in = guarded_handler(std::move(go));
    const std::function<void()> on_cancelled = guarded_handler([this, what, settle] {
        // An empty `what` makes the cancellation silent, for a caller whose companion request
        // already reports it. `settle` is run in both cases, so that a busy mark set before the
        // prompt does not stay.
        if (!what.isEmpty())
            popup_error(QStringLiteral("Your cloud user signs in with an MFA device, and no MFA code was entered. "
                                       "Run the command again to enter one."),
                        QString(), QString(), what, true);
        if (settle)
            settle();
    });
    sign_in_then(tab_widget, bench_state, MfaSignIn::SIGN_IN_LINE, on_signed_in, on_cancelled);
}

// Decides whether a finished worker is to be run again after a new MFA code. True means that the
// outcome is taken care of here: the caller returns at once and reports nothing, and the sign-in's
// callback later runs `again` or `settle`. False means that the caller reports the result as
// usual, which is the case for any other error, for a worker that is itself the retry, and for a
// configuration that is missing or has no MFA device.
bool CloudTab::_retry_after_sign_in(LVXThread* thread, std::function<LVXThread*()> again, std::function<void()> settle)
{
    // The mark on the thread limits this to one retry. If the second worker also ends with
    // EXPIRED_TOKEN, it falls through to the normal report instead of asking for codes without
    // end.
    if (!thread || thread->op_result.error_code != OPResultErrorCode::EXPIRED_TOKEN ||
        thread->property(AFTER_SIGN_IN).toBool())
        return false;
    const CloudConfPtr conf = _get_default_cloud_conf();
    if (!conf || conf->mfa_device().isEmpty())
        return false;
    logger.info(QStringLiteral("The cloud session has expired; asking for a new MFA code"));
    // The result and the heading are copied out of the worker, because the callbacks run after the
    // prompt has closed, when the thread object may no longer exist.
    const OPResult failed = thread->op_result;
    const QString intro = thread->error_msg;
    const std::function<void()> on_signed_in = guarded_handler([again, settle] {
        // `again` returns the worker it started so that it can be marked here. A null means that
        // nothing was started, for example because the node has left the list. No finish handler
        // will follow in that case, so `settle` has to restore the state.
        if (LVXThread* t = again())
            t->setProperty(AFTER_SIGN_IN, true);
        else if (settle)
            settle();
    });
    // The cloud's own answer from the failed worker is shown as the details, with the plain
    // message standing in when there are none. An empty heading suppresses the box but not
    // `settle`.
    const std::function<void()> on_cancelled = guarded_handler([this, failed, intro, settle] {
        if (!intro.isEmpty())
            popup_error(QStringLiteral("Your cloud session has expired and no new MFA code was entered. Run the command "
                                       "again to enter one."),
                        failed.details.value_or(failed.msg), QString(), intro, true);
        if (settle)
            settle();
    });
    sign_in_then(tab_widget, bench_state, MfaSignIn::EXPIRED_LINE, on_signed_in, on_cancelled);
    return true;
}

// Called when a template fetch starts, so that the toolbar does not offer a launch before there
// are templates to choose from. Each call is paired with _enable_launch_action() in the fetch's
// finish handler.
void CloudTab::_disable_launch_action()
{
    for (const auto& tab_action : tab_action_list)
        if (tab_action->name == QLatin1String("launch") && tab_action->toolbar_action)
            tab_action->toolbar_action->setEnabled(false);
}

void CloudTab::_enable_launch_action()
{
    for (const auto& tab_action : tab_action_list)
        if (tab_action->name == QLatin1String("launch") && tab_action->toolbar_action)
            tab_action->toolbar_action->setEnabled(true);
}

// ---------------------------------------------------------------------------
// Regions and the node list

void CloudTab::_load_regions()
{
    // A second load (configuration ready again) starts from an empty box.
    {
        // Only the clearing is silent. The first addItem() below does raise a change, from index
        // -1 to 0, but _region_changed() ignores index 0.
        const QSignalBlocker blocker(cloud_region_combo);
        cloud_region_combo->clear();
    }
    // The placeholder takes index 0 and carries no data; real regions start at 1.
    // _set_current_region() and _region_changed() both count on that.
    cloud_region_combo->addItem(QStringLiteral("Please select"));
    for (const CloudRegionDef& region : CloudRegions::region_list()) {
        // Regions whose cloud name begins with "local", in any letter case, are not offered in the
        // box.
        if (region.cloud.toLower().startsWith(QLatin1String("local")))
            continue;
        cloud_region_combo->addItem(region.long_name + QStringLiteral("  [") + region.name + QStringLiteral("] "),
                                    QVariant::fromValue(std::make_shared<CloudRegionDef>(region)));
    }
    // Has to follow the loop, since a region can be selected only once its item exists. The
    // selection raises the index change that starts the template fetch and the refresh.
    if (CloudConfPtr conf = _get_default_cloud_conf())
        _set_current_region(std::make_shared<CloudRegionDef>(conf->cloud_region_def()));
    logger.debug(QStringLiteral("Loading regions finished"));
}

// Compares the region definitions themselves and not the pointers, as each load of the box creates
// new objects. A region that is not in the box leaves the selection as it is. Qt raises no change
// when the index is already current, so being told of the region that is selected anyway starts no
// new refresh.
void CloudTab::_set_current_region(const CloudRegionDefPtr& cloud_region_def)
{
    if (!cloud_region_def)
        return;
    for (int i = 1; i < cloud_region_combo->count(); ++i) {
        const CloudRegionDefPtr r = cloud_region_combo->itemData(i).value<CloudRegionDefPtr>();
        if (r && *r == *cloud_region_def) {
            cloud_region_combo->setCurrentIndex(i);
            return;
        }
    }
}

// Null while the placeholder is selected or the box is empty: the item data is then an invalid
// QVariant, which converts to a default-constructed pointer.
CloudRegionDefPtr CloudTab::selected_cloud_region_def() const
{
    return cloud_region_combo->currentData().value<CloudRegionDefPtr>();
}

// Turns a null pointer into "no region", the form that the workers and the template holder take.
static OptRegion opt_region(const CloudRegionDefPtr& r)
{
    return r ? OptRegion(*r) : std::nullopt;
}

void CloudTab::_region_changed()
{
    // Index -1 (empty box) and 0 (placeholder) are no regions. The test also makes the dereference
    // of `region` below valid, because the items from 1 on carry a definition.
    if (cloud_region_combo->currentIndex() <= 0)
        return;
    const CloudRegionDefPtr region = selected_cloud_region_def();
    core_conf.set_cloud_config_region(*region);
    // Templates are kept per region, so returning to a region seen before fetches only its nodes.
    // An empty list counts as not loaded and is asked for again.
    const auto templates = instance_templates_holder.get(opt_region(region));
    if (!templates || templates->isEmpty())
        _start_get_instance_templates_thread();
    _refresh_nodes_async();
}

// Lets one refresh run at a time. The test here avoids a needless prompt, and
// _start_refresh_nodes_thread() repeats it: several calls can wait for the same sign-in, and each
// then tries to start a worker when the code arrives. The first one starts it and the others
// return.
void CloudTab::_refresh_nodes_async()
{
    if (refresh_nodes_thread && refresh_nodes_thread->isRunning())
        return;
    _after_sign_in(REFRESH_FAILED, [this] { _start_refresh_nodes_thread(); });
}

// Returns the new worker so that _retry_after_sign_in() can mark it, or null when a refresh is
// already running or there is no configuration.
RefreshNodesThread* CloudTab::_start_refresh_nodes_thread()
{
    if (refresh_nodes_thread && refresh_nodes_thread->isRunning())
        return nullptr;
    const CloudConfPtr conf = _get_default_cloud_conf();
    if (!conf)
        return nullptr;
    // The region, credentials and user are read at this moment, after a possible prompt, so a
    // choice made while the prompt was open counts. Unlike the workers of _start_dynamic(), this
    // one stays in a member, which the finish handler reads and which the test for a running
    // refresh needs.
    refresh_nodes_thread = new RefreshNodesThread(
        tab_widget, bench_state, api_manager, opt_region(selected_cloud_region_def()), conf->cloud_auth(),
        conf->user_name(), guarded_handler([this] { _on_refresh_nodes_finished(); }), QString(), REFRESH_FAILED);
    refresh_nodes_thread->start();
    return refresh_nodes_thread;
}

void CloudTab::_on_refresh_nodes_finished()
{
    // When a new code is being asked for, nothing is redrawn yet: the second worker's finish comes
    // back to this method. If the user enters no code or no worker starts, the passed `settle`
    // redraws with what is known.
    if (refresh_nodes_thread) {
        if (_retry_after_sign_in(
                refresh_nodes_thread.data(), [this] { return _start_refresh_nodes_thread(); },
                [this] { _cloud_nodes_changed(); }))
            return;
        notify_thread_result(refresh_nodes_thread.data());
    }
    _cloud_nodes_changed();
    _check_found_nodes();
}

// Starts a readiness check for each remote node that is running but not ready, such as one started
// before the workbench was opened. Ids in the busy set are passed over, as a launch, start, reset
// or earlier check is already following them. _start_wait_thread() adds the id itself, so a second
// refresh during the check starts no other one.
void CloudTab::_check_found_nodes()
{
    const CloudConfPtr conf = _get_default_cloud_conf();
    if (!conf)
        return;
    for (const CloudNodePtr& node : api_manager->cloud_manager()->node_list()) {
        if (!node || node->is_local() || node->ready() || node->state() != NodeState::RUNNING ||
            _busy_instance_ids.contains(node->instance_id))
            continue;
        logger.info(QStringLiteral("Checking whether running node %1 is ready").arg(node->instance_id));
        _start_wait_thread(new WaitNodeUntilReadyThread(tab_widget, bench_state, api_manager, node->region,
                                                        conf->cloud_auth(), node->instance_id, conf->user_name(),
                                                        node->name, std::nullopt, false, nullptr, QString(),
                                                        QStringLiteral("Could not get cloud node ready")),
                           true);
    }
}

// Looks the node up again, because it can have left the list during the check; a missing node is
// reported like one that did not get ready. Where the worker has no node name, the instance id is
// shown in its place.
void CloudTab::_on_found_node_checked(WaitNodeUntilReadyThread* thread)
{
    _cloud_nodes_changed();
    const CloudNodePtr node = api_manager->cloud_manager()->find_node_by_instance_id(thread->instance_id);
    const QString name = thread->node_name.value_or(thread->instance_id);
    // A node found running was not asked for by the user: its outcome goes
    // to the status bar and the log, not into a box.
    if (node && node->ready())
        show_status_bar(QStringLiteral("Cloud node is ready: ") + name);
    else {
        logger.warning(QStringLiteral("Running node %1 did not get ready: %2")
                           .arg(thread->instance_id, thread->op_result.msgs()));
        show_status_bar(QStringLiteral("Cloud node did not get ready: ") + name +
                        QStringLiteral(". Reboot it from the Cloud menu if it stays so."));
    }
}

// Redraws the tree first and then tells the rest of the application, so that this tab already
// shows the new list when the signal's receivers run.
void CloudTab::_cloud_nodes_changed()
{
    _refresh_nodes_tree_view();
    signals_()->on_cloud_nodes_changed();
}

// Builds a complete new model from the manager's current nodes instead of editing the old one. The
// view gets a new selection with each model, so the row selected before is not kept. Command
// handlers therefore take the node or its id before they do anything that can redraw the tree.
void CloudTab::_refresh_nodes_tree_view()
{
    std::vector<LVXCloudNodeTreeElementPtr> elements;
    for (const CloudNodePtr& node : api_manager->cloud_manager()->node_list()) {
        if (!node)
            continue;
        // The instance type can be unknown. The row then shows zeros and an empty type name
        // instead of being left out.
        const auto& type = node->instance_type_def;
        int cpu_cores = type ? type->cpu_cores : 0;
        std::optional<qint64> free_mem = node->free_mem_bytes();
        std::optional<qint64> total_mem = node->total_mem_bytes();
        if (node->is_local()) {
            // The local test node is this computer: its figures stand in
            // until the node's agent reports its own.
            if (cpu_cores <= 0)
                cpu_cores = OSHelper::usable_cores();
            const MachineMemory machine = machine_memory();
            // The two figures are replaced under different conditions: the total when it is
            // missing or not positive, the free amount when it is missing or exactly 0. Either can
            // stay empty if the kernel gives no figure.
            if (!total_mem || *total_mem <= 0)
                total_mem = machine.total;
            if (!free_mem || *free_mem == 0)
                free_mem = machine.available;
        }
        elements.push_back(std::make_shared<LVXCloudNodeTreeElement>(
            node->state(), node->ready(), node->name, node->instance_id, type ? type->instance_type : QString(),
            cpu_cores, type ? type->gpu_cores : 0, type ? type->memory_gb : 0.0, free_mem, node->workers_count(),
            std::nullopt, total_mem));
    }
    // The old model has to be fetched before setModel() replaces it. A Qt view does not own its
    // model, so without the deletion below each redraw would leave one behind. The parent test
    // limits this to models that this method handed to the view, and deleteLater() waits for the
    // event loop, so that the model is not destroyed in the middle of a call that still uses it.
    QAbstractItemModel* old_model = nodes_tree_view->model();
    auto* model = new LVXCloudNodeTreeModel(std::move(elements));
    model->setParent(nodes_tree_view);
    nodes_tree_view->setModel(model);
    if (old_model && old_model->parent() == nodes_tree_view)
        old_model->deleteLater();
    nodes_tree_view->resizeColumnToContents(LVXCloudNodeTreeModel::COLUMN_INDEX_STATE);
}

// Goes from the current row to its instance id and from there to the manager's node, so the caller
// gets the present node object and not the copy of figures drawn in the tree. Null means that no
// row is selected, that the row is not a cloud node, or that the node has left the list since the
// last redraw.
CloudNodePtr CloudTab::_get_selected_node() const
{
    const QModelIndex index = nodes_tree_view->currentIndex();
    auto* tree_node = dynamic_cast<LVXCloudNodeTreeNode*>(TreeModel::get_node(index));
    if (!tree_node || !tree_node->ref)
        return nullptr;
    return api_manager->cloud_manager()->find_node_by_instance_id(tree_node->ref->instance_id);
}

void CloudTab::_on_reload() { _refresh_nodes_async(); }

// ---------------------------------------------------------------------------
// Instance templates

void CloudTab::_start_get_instance_templates_thread()
{
    // The node list's refresh says when no code was entered.
    _after_sign_in(QString(), [this] { _start_templates_thread_now(); });
}

// The worker is returned so that a retry can be marked; null means that there is no configuration.
// On a retry the finish handler has just enabled the launch button, and this method disables it
// again for the second fetch.
GetInstanceTemplatesThread* CloudTab::_start_templates_thread_now()
{
    const CloudConfPtr conf = _get_default_cloud_conf();
    if (!conf)
        return nullptr;
    auto* thread = new GetInstanceTemplatesThread(tab_widget, bench_state, opt_region(selected_cloud_region_def()),
                                                  conf->cloud_auth(),
                                                  !core_conf.development_settings__use_development_ami());
    _disable_launch_action();
    _start_dynamic<GetInstanceTemplatesThread>(
        thread, [this](GetInstanceTemplatesThread* t) { _get_instance_templates_thread_finished(t); });
    return thread;
}

void CloudTab::_get_instance_templates_thread_finished(GetInstanceTemplatesThread* thread)
{
    // Enabled before the retry test on purpose: no `settle` is passed here, so a cancelled prompt
    // would otherwise leave the launch button disabled.
    _enable_launch_action();
    if (_retry_after_sign_in(thread, [this] { return _start_templates_thread_now(); }))
        return;
    if (!thread || !thread->instance_templates || !thread->region)
        return;
    // Stored under the worker's own region and not under the one selected now. A late answer for a
    // region that the user has already left is still kept in its proper place.
    instance_templates_holder.add(*thread->region, *thread->instance_templates);
}

// ---------------------------------------------------------------------------
// Launch

void CloudTab::on_launch()
{
    // The conditions are tested in the order in which the user can meet them: an account, then a
    // valid session, then templates. The dialog opens only when all three hold.
    const CloudRegionDefPtr region = selected_cloud_region_def();
    const auto templates = instance_templates_holder.get(opt_region(region));
    const CloudConfPtr conf = _get_default_cloud_conf();
    if (!conf) {
        // A closed question gives no answer and counts as No, here and in the other questions of
        // this tab.
        const auto answer = notice_box->question(
            QStringLiteral("This feature needs an activated cloud account.\n\nWould you like to open cloud settings "
                           "to activate?"),
            QString(), QStringLiteral("Cloud setup"), QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        if (answer && *answer == QMessageBox::Yes)
            signals_()->on_settings();
        return;
    }
    // After the sign-in the whole method runs again from the top, so the region and the templates
    // are read anew and the ones fetched above are not carried across the prompt.
    if (conf->needs_mfa_code()) {
        _after_sign_in(QStringLiteral("Could not launch a cloud node"), [this] { on_launch(); });
        return;
    }
    // Starts a new fetch and ends this attempt with a message. The launch can be tried again once
    // the fetch has filled the holder.
    if (!templates || templates->isEmpty()) {
        _start_get_instance_templates_thread();
        notice_box->error(QStringLiteral("Are you connected to the internet? \n\nUnable to receive cloud node instance "
                                         "information. \n\nIf the problem persists, please check app logs at ") +
                          core_conf.log_path());
        return;
    }
    // Asked for before the dialog opens, because _launch_accepted() reads the profile name again
    // after it closes. A name that arrives while the user fills in the dialog is then still used.
    if (conf->instance_profile_name().isEmpty())
        bench_state->settings_center->refresh_async();
    CloudLaunchDialog dialog(tab_widget, bench_state, *region, *templates);
    if (dialog.exec() == QDialog::Accepted)
        _launch_accepted(dialog);
}

// Maps an empty profile name to "none", so the launch arguments carry either a real name or
// nothing at all.
std::optional<QString> CloudTab::_get_instance_profile_name() const
{
    const CloudConfPtr conf = _get_default_cloud_conf();
    if (!conf || conf->instance_profile_name().isEmpty())
        return std::nullopt;
    return conf->instance_profile_name();
}

// The "always" setting is tested first and wins if both settings are on; either setting wins over
// the instance type. With neither set, a type with 1 GPU core waits and one with 0 does not.
bool CloudTab::_wait_until_cloud_vendor_ready(int gpu_cores) const
{
    if (core_conf.cloud__always_wait_until_cloud_vendor_ready()) {
        logger.debug(QStringLiteral("cloud__always_wait_until_cloud_vendor_ready=True"));
        return true;
    }
    if (core_conf.cloud__never_wait_until_cloud_vendor_ready()) {
        logger.debug(QStringLiteral("cloud__never_wait_until_cloud_vendor_ready=True"));
        return false;
    }
    if (gpu_cores > 0) {
        logger.debug(QStringLiteral("Will wait for cloud vendor ready since this is GPU instance"));
        return true;
    }
    return false;
}

// Gathers the dialog's entries, the credentials and the certificates into one launch
// configuration, starts the launch worker and then shows a modal notice. The configuration is
// tested again because it can have been removed while the dialog was open.
void CloudTab::_launch_accepted(CloudLaunchDialog& dialog)
{
    const CloudConfPtr conf = _get_default_cloud_conf();
    if (!conf) {
        popup_error(QStringLiteral("You must configure a cloud configuration first. Please open settings/preferences "
                                   "to enter your cloud credentials."),
                    QString(), QString(), QString(), true);
        return;
    }
    const CloudRegionDefPtr region = selected_cloud_region_def();
    const QString user_name = conf->user_name();
    const CloudAuth cloud_auth = conf->cloud_auth();
    const CloudInstanceTypeDefPtr instance_type = dialog.selected_cloud_instance_type_def();
    const InstanceTemplatePtr instance_template = dialog.selected_instance_template();
    const std::optional<int> disk_size = dialog.entered_disk_size();
    const QString name = dialog.entered_name();

    // One package serves both ends: its CA certificate goes into the settings sent with the
    // launch, and its root CA and user certificate are saved on this computer further below. Both
    // uses have to come from the same package.
    const SSLPackage ssl = SSLSessionManager().get_final_package();
    const CloudInstanceConfig::LaunchSettings settings =
        CloudInstanceConfig::make_launch_settings(ssl.ca_cert, user_node_conf.get_conf_text());
    const KeyPairInfo key_pair = KeyPairManager(core_conf.get_key_pairs_dir())
                                     .get_latest_key_pair_name_and_path(region ? *region : CloudRegionDef(),
                                                                        cloud_auth, user_name);
    CloudInstanceConfig::Args args;
    args.launch_instance_settings = settings;
    args.disk_size = disk_size;
    args.key_pair_name = key_pair.key_pair_name;
    args.name = name;
    args.instance_template = instance_template;
    args.instance_profile_name = _get_instance_profile_name();
    auto instance_config = std::make_shared<CloudInstanceConfig>(args);
    // The files are saved under the new configuration's uuid before the worker starts, so they are
    // in place by the time the node can be reached. Later connections, such as the one of
    // _on_ssh(), go through the same manager with the node's uuid.
    InstanceFilesManager().save_certificates(instance_config->uuid, ssl.srv_root_ca_pem, ssl.app_user_pem,
                                             key_pair.key_file_path);
    show_status_bar(QStringLiteral("Launching ") + name);
    // An unknown instance type counts as one without GPU cores, so the wait then depends on the
    // two settings alone.
    const bool wait = _wait_until_cloud_vendor_ready(instance_type ? instance_type->gpu_cores : 0);
    auto* thread = new LaunchNodeThread(tab_widget, bench_state, api_manager, opt_region(region), cloud_auth,
                                        instance_type, instance_config, user_name, wait, nullptr,
                                        QStringLiteral("Launching cloud node is successful"),
                                        QStringLiteral("Could not launch cloud node"));
    _start_dynamic<LaunchNodeThread>(thread, [this](LaunchNodeThread* t) { _on_launch_finished(t); });
    // The running number advances only for names that begin with the default prefix; a name of the
    // user's own does not use one up. It moves when the launch starts and not when it succeeds, so
    // a failed launch has used its number as well.
    if (name.startsWith(AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX))
        core_conf.increment_cloud_latest_node_number();
    // The notice is modal: once it shows, it is the active modal window.
    _launch_notice_open = true;
    // Forgets the notice on each way out of this method, exceptions included. Without it, a node
    // that gets ready later could lead to a close() on a widget that is no longer the launch
    // notice.
    const auto closed = qScopeGuard([this] {
        _launch_notice_open = false;
        _launch_notice = nullptr;
    });
    // popup_success() below does not return while the notice is open, so the notice has to be
    // found from within its own event loop. The zero timer fires there, when the notice is the
    // active modal widget. If it fires only after the notice has closed, the flag is false again
    // and nothing is recorded.
    QTimer::singleShot(0, tab_widget, [this] {
        if (_launch_notice_open)
            _launch_notice = QApplication::activeModalWidget();
    });
    popup_success(QStringLiteral("Launching ") + name + QStringLiteral("!\n\nPlease hang tight.. It should be ready in around ") +
                  ((instance_template && instance_template->is_gpu) ? QStringLiteral("2-3 minutes.")
                                                                    : QStringLiteral("30-45 seconds.")));
}

// A launched node exists but cannot be used yet, so a second worker takes over and waits for it.
// Region, credentials and user come from the finished launch worker: the user may have selected
// another region by now. A success without a node is logged as a failure, since there is nothing
// to wait for.
void CloudTab::_on_launch_finished(LaunchNodeThread* launch_node_thread)
{
    notify_thread_result(launch_node_thread);
    if (launch_node_thread->op_result.success && launch_node_thread->node) {
        _cloud_nodes_changed();
        start_wait_node_until_ready_thread(launch_node_thread->region, launch_node_thread->cloud_auth,
                                           launch_node_thread->node->instance_id, launch_node_thread->username,
                                           launch_node_thread->node->name, std::nullopt,
                                           launch_node_thread->wait_until_cloud_provider_ready);
    } else {
        logger.error(QStringLiteral("Launch was unsuccessful. Error msg : ") + launch_node_thread->op_result.msg);
    }
}

// The wait for nodes that the user launched, started or reset. It passes false as the last
// argument, so the outcome is shown in a box, unlike the checks that a refresh starts on its own.
void CloudTab::start_wait_node_until_ready_thread(const OptRegion& region, const CloudAuth& auth,
                                                  const QString& instance_id, const QString& username,
                                                  const std::optional<QString>& node_name,
                                                  std::optional<int> initial_wait_secs,
                                                  bool wait_until_cloud_provider_ready)
{
    logger.debug(QStringLiteral("Waiting instance to be ready"));
    _start_wait_thread(new WaitNodeUntilReadyThread(tab_widget, bench_state, api_manager, region, auth, instance_id,
                                                    username, node_name, initial_wait_secs,
                                                    wait_until_cloud_provider_ready, nullptr,
                                                    QStringLiteral("New Cloud Node is ready"),
                                                    QStringLiteral("Could not get cloud node ready")),
                       false);
}

// Holds the instance id busy for as long as the worker runs. The id is released before either
// handler is called, because a handler can open a modal box, and the node must not count as busy
// until that box is closed. The busy ids are a set and not a count: one remove() releases an id
// however often it was inserted.
void CloudTab::_start_wait_thread(WaitNodeUntilReadyThread* thread, bool found_at_refresh)
{
    const QString id = thread->instance_id;
    _busy_instance_ids.insert(id);
    _start_dynamic<WaitNodeUntilReadyThread>(thread, [this, id, found_at_refresh](WaitNodeUntilReadyThread* t) {
        _busy_instance_ids.remove(id);
        if (found_at_refresh)
            _on_found_node_checked(t);
        else
            _on_wait_for_node_after_launch_finished(t);
    });
}

void CloudTab::_on_wait_for_node_after_launch_finished(WaitNodeUntilReadyThread* wait_until_ready_thread)
{
    notify_thread_result(wait_until_ready_thread);
    _cloud_nodes_changed();
    // The worker knows only the instance id. If the node has left the list in the meantime, there
    // is nothing more to announce.
    const CloudNodePtr node = api_manager->cloud_manager()->find_node_by_instance_id(wait_until_ready_thread->instance_id);
    if (!node)
        return;
    // Closes the "please hang tight" notice before the next box opens, so that the old message
    // does not stay behind the news that the node is ready. The pointer is null when the user has
    // already closed the notice or when the wait came from a start or reset.
    if (node->ready() && _launch_notice)
        _launch_notice->close();
    if (node->ready())
        notice_box->information(QStringLiteral("Your cloud node is ready: ") +
                                    wait_until_ready_thread->node_name.value_or(QString()),
                                QString(), QStringLiteral("Cloud node ready"));
}

// ---------------------------------------------------------------------------
// Start, reboot, reset

void CloudTab::_mark_node_busy(const CloudNodePtr& node, bool clear_workers)
{
    // The id goes into the busy set before the ready flag is cleared and the signal is sent. A
    // running node that is not ready is just what _check_found_nodes() looks for, and a refresh
    // set off by the signal would otherwise start a check on it.
    _busy_instance_ids.insert(node->instance_id);
    node->set_ready(false);
    // Reboot, stop and terminate end the machine's processes, so its listed workers are dropped at
    // once. A reset passes false and leaves the list as it is.
    if (clear_workers)
        node->set_worker_id_list({});
    signals_()->on_cloud_nodes_changed();
}

// The common path of start and reboot. Both hold the instance id busy from before the sign-in, and
// a reboot also marks the node as not ready. From there on, either the worker's finish handler or
// _start_not_run() has to release the id, whichever way the command ends.
void CloudTab::_on_start_or_reboot(bool reboot)
{
    const QString word = reboot ? QStringLiteral("reboot") : QStringLiteral("start");
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        notice_box->information(NOT_SELECTED_TO + word + QStringLiteral("."));
        return;
    }
    // Without a cloud configuration nothing reboots: the node stays as it is.
    const CloudConfPtr conf = _get_default_cloud_conf();
    if (!conf) {
        popup_error(QStringLiteral("You must configure a cloud configuration first. Please open settings/preferences "
                                   "to enter your cloud credentials."),
                    QString(), QString(), QString(), true);
        return;
    }
    if (reboot)
        _mark_node_busy(node, true);
    _busy_instance_ids.insert(node->instance_id);
    show_status_bar((reboot ? QStringLiteral("Rebooting ") : QStringLiteral("Starting ")) + node->name);
    // The callbacks keep the id and not the node, because a refresh can change the node list while
    // the user is typing the code.
    const QString id = node->instance_id;
    _after_sign_in(
        start_failed(reboot),
        [this, id, reboot] {
            // Without a worker no finish handler will run, so the busy id has to be released here.
            if (!_start_start_thread(id, reboot))
                _start_not_run(id);
        },
        [this, id] { _start_not_run(id); });
}

// Ends a start or reboot that got no worker, or whose retry was cancelled: it releases the id and
// redraws, so that the node is open to readiness checks again.
void CloudTab::_start_not_run(const QString& instance_id)
{
    _busy_instance_ids.remove(instance_id);
    _cloud_nodes_changed();
}

// Finds the node and the configuration anew, as a prompt can lie between the command and this
// call. Null means that nothing was started and that the caller has to release the busy id. The
// insert repeats what the first caller did, which changes nothing in a set.
StartNodeThread* CloudTab::_start_start_thread(const QString& instance_id, bool reboot)
{
    const CloudNodePtr node = api_manager->cloud_manager()->find_node_by_instance_id(instance_id);
    const CloudConfPtr conf = _get_default_cloud_conf();
    if (!node || !conf)
        return nullptr;
    _busy_instance_ids.insert(instance_id);
    const bool wait = _wait_until_cloud_vendor_ready(node->instance_type_def ? node->instance_type_def->gpu_cores : 0);
    auto* thread = new StartNodeThread(tab_widget, bench_state, api_manager, opt_region(selected_cloud_region_def()),
                                       conf->cloud_auth(), node->instance_id, conf->user_name(), node->name, wait,
                                       reboot, nullptr, QString(), start_failed(reboot));
    _start_dynamic<StartNodeThread>(thread, [this](StartNodeThread* t) { _on_start_node_finished(t); });
    return thread;
}

void CloudTab::_on_start() { _on_start_or_reboot(false); }
void CloudTab::_on_reboot() { _on_start_or_reboot(true); }

void CloudTab::_on_start_node_finished(StartNodeThread* start_node_thread)
{
    // The id and the kind of command are copied out first, since the retry callbacks can run when
    // this worker no longer exists. During a retry the busy id is kept, so the node stays reserved
    // while the user types the code.
    const QString id = start_node_thread->instance_id;
    const bool reboot = start_node_thread->reboot;
    if (_retry_after_sign_in(
            start_node_thread, [this, id, reboot] { return _start_start_thread(id, reboot); },
            [this, id] { _start_not_run(id); }))
        return;
    notify_thread_result(start_node_thread);
    _busy_instance_ids.remove(start_node_thread->instance_id);
    if (!start_node_thread->op_result.success)
        return;
    _cloud_nodes_changed();
    const CloudConfPtr conf = _get_default_cloud_conf();
    // A started machine still has to become ready, so the wait worker follows and puts the id back
    // into the busy set after the removal above. The initial pause gives the machine time to boot
    // before it is first asked.
    start_wait_node_until_ready_thread(start_node_thread->region, start_node_thread->cloud_auth,
                                       start_node_thread->instance_id, conf ? conf->user_name() : QString(),
                                       start_node_thread->node_name, CoreDef::STARTING_NODE_INITIAL_SLEEP_SEC);
}

void CloudTab::_on_reset()
{
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        notice_box->information(QStringLiteral("Cloud node is not selected, please select a cloud node to reset"));
        return;
    }
    // The reset is carried out by restarting the service on the node, so a node that does not
    // count as ready is turned away here. No sign-in comes before it: the worker gets the node and
    // a reason, but no cloud credentials.
    if (!node->ready()) {
        notice_box->information(
            QStringLiteral("Cloud node is not in ready state. Please wait until it is ready or reboot instead"));
        return;
    }
    show_status_bar(QStringLiteral("Resetting cloud node service .."));
    // Done before the worker starts, so that the node is shown as not ready during the restart.
    // False keeps its worker list.
    _mark_node_busy(node, false);
    // The restart waits for the node: it runs in a worker, not in the GUI
    // thread, so the window keeps answering.
    auto* thread = new RestartNodeSvcThread(tab_widget, bench_state, api_manager, node,
                                            QStringLiteral("Service restart requested by the user"), nullptr,
                                            QString(), QStringLiteral("Could not reset cloud node service"));
    _start_dynamic<RestartNodeSvcThread>(thread, [this](RestartNodeSvcThread* t) { _on_reset_finished(t); });
}

void CloudTab::_on_reset_finished(RestartNodeSvcThread* thread)
{
    // Released on success and failure alike. On success the wait started at the end inserts the id
    // again.
    _busy_instance_ids.remove(thread->node->instance_id);
    if (!thread->op_result.success) {
        popup_error(QStringLiteral("Could not reset cloud node service"), thread->op_result.details.value_or(thread->op_result.msg));
        return;
    }
    _cloud_nodes_changed();
    // The wait asks the cloud: without a cloud configuration there is no one
    // to ask (a local test node answers again once its agent is back).
    const CloudConfPtr conf = _get_default_cloud_conf();
    if (!conf)
        return;
    // The initial wait is 0, since the machine itself kept running and only its service was
    // restarted. A start passes STARTING_NODE_INITIAL_SLEEP_SEC instead.
    start_wait_node_until_ready_thread(thread->node->region, conf->cloud_auth(), thread->node->instance_id,
                                       conf->user_name(), thread->node->name, 0);
}

// ---------------------------------------------------------------------------
// Stop and terminate

template <class T>
T* CloudTab::_new_take_down_thread(const CloudNodePtr& node, const QString& error_msg)
{
    // Shared by stop and terminate, whose workers take the same constructor arguments. The node is
    // marked here, after the sign-in, so a cancelled prompt leaves it untouched. A start differs:
    // it holds the id from before the prompt and needs a `settle` to release it.
    _mark_node_busy(node, true);
    const CloudConfPtr conf = _get_default_cloud_conf();
    return new T(tab_widget, bench_state, api_manager, opt_region(selected_cloud_region_def()),
                 conf ? conf->cloud_auth() : CloudAuth(), node->instance_id, conf ? conf->user_name() : QString(),
                 nullptr, QString(), error_msg);
}

// Resolves the instance id at the last moment. If the node has gone, null is returned, nothing is
// marked busy and `on_finish` never runs, which is what lets _retry_after_sign_in() fall back to
// `settle`.
template <class T>
T* CloudTab::_start_take_down(const QString& instance_id, const QString& error_msg, std::function<void(T*)> on_finish)
{
    const CloudNodePtr node = api_manager->cloud_manager()->find_node_by_instance_id(instance_id);
    if (!node)
        return nullptr;
    T* thread = _new_take_down_thread<T>(node, error_msg);
    _start_dynamic<T>(thread, std::move(on_finish));
    return thread;
}

void CloudTab::_on_stop()
{
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        notice_box->information(QStringLiteral("Cloud node is not selected, please select a cloud node to stop."));
        return;
    }
    // A node of unknown type counts as having no temporary storage, and the question is then left
    // out.
    const int local_ssd = node->instance_type_def ? node->instance_type_def->local_ssd : 0;
    if (local_ssd != 0) {
        // No is the preselected answer because temporary data would be lost. Anything but an
        // explicit Yes leaves the node running.
        const auto answer = notice_box->question(
            QStringLiteral("This cloud node has %1GB SSD temporary storage.\n\nStopping the node will most likely remove "
                           "all data in your temp folders. Your data in default (persistent EBS) drive will not be "
                           "lost.\n\nWould you like to stop this cloud node?")
                .arg(local_ssd),
            QString(), QStringLiteral("Stopping cloud node with local SSD"), QMessageBox::Yes | QMessageBox::No,
            QMessageBox::No);
        if (!answer || *answer != QMessageBox::Yes)
            return;
    }
    show_status_bar(QStringLiteral("Stopping ") + node->name);
    // The id is copied into the callback, which can run after the prompt. No `settle` is passed,
    // as nothing has been marked busy up to this point.
    _after_sign_in(STOP_FAILED, [this, id = node->instance_id] {
        _start_take_down<StopNodeThread>(id, STOP_FAILED, [this](StopNodeThread* t) { _on_stop_node_finished(t); });
        _clean_dev_instance_info();
    });
}

void CloudTab::_on_stop_node_finished(StopNodeThread* stop_node_thread)
{
    const QString id = stop_node_thread->instance_id;
    // Runs the same take-down with this same handler, so the retry's result comes back here; its
    // mark then makes _retry_after_sign_in() return false and the result is reported. The written
    // return type is needed because the lambda has to yield the base class pointer.
    auto again = [this, id]() -> LVXThread* {
        return _start_take_down<StopNodeThread>(id, STOP_FAILED,
                                                [this](StopNodeThread* t) { _on_stop_node_finished(t); });
    };
    // The busy id is kept while a retry is pending and released by the lambda when none takes
    // place. The lines below release it for a final outcome.
    if (_retry_after_sign_in(stop_node_thread, again, [this, id] {
            _busy_instance_ids.remove(id);
            _cloud_nodes_changed();
        }))
        return;
    _busy_instance_ids.remove(stop_node_thread->instance_id);
    notify_thread_result(stop_node_thread);
    _cloud_nodes_changed();
}

void CloudTab::_on_terminate()
{
    const CloudNodePtr node = _get_selected_node();
    // A node that is already terminated is treated like no selection, since it can still be listed
    // for a while after its end.
    if (!node || node->state() == NodeState::TERMINATED) {
        notice_box->information(QStringLiteral("Cloud node is not selected, please select a node to terminate."));
        return;
    }
    // Shows both the name and the instance id, as two nodes can carry the same name. No is
    // preselected, because the stored data cannot be brought back.
    const auto answer = notice_box->question(
        QStringLiteral("[ You will lose the data stored on this cloud node ]\n\nName: ") + node->name +
            QStringLiteral("\nInstance-id: ") + node->instance_id +
            QStringLiteral("\n\nWould you like to terminate this cloud node?"),
        QString(), QStringLiteral("Terminating cloud node"), QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (!answer || *answer != QMessageBox::Yes)
        return;
    show_status_bar(QStringLiteral("Terminating ") + node->name);
    // As with a stop, the node is marked busy only inside _start_take_down(), so a cancelled
    // sign-in has nothing to undo.
    _after_sign_in(TERMINATE_FAILED, [this, id = node->instance_id] {
        _start_take_down<TerminateNodeThread>(id, TERMINATE_FAILED,
                                              [this](TerminateNodeThread* t) { _on_terminate_node_finished(t); });
        _clean_dev_instance_info();
    });
}

// Empties the file but does not remove it: opening it with Truncate is the whole operation, and
// the destructor closes it. The test for existence comes first because opening for writing would
// create a missing file. A failure is only logged and does not disturb the stop or terminate that
// has just been started.
void CloudTab::_clean_dev_instance_info()
{
    const QString path = QDir(QDir(QDir::homePath()).filePath(DEV_SCRIPTS_FOLDER)).filePath(DEV_INSTANCE_INFO_FILE);
    if (!QFileInfo::exists(path))
        return;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        log_manager_glbl().get_logger().warning(QStringLiteral("Could not empty ") + path + QStringLiteral(": ") +
                                                f.errorString());
}

void CloudTab::_on_terminate_node_finished(TerminateNodeThread* terminate_node_thread)
{
    // Works like the finish of a stop: copy the id, offer one retry that returns to this handler,
    // and release the id only when the outcome is final or the retry does not take place.
    const QString id = terminate_node_thread->instance_id;
    auto again = [this, id]() -> LVXThread* {
        return _start_take_down<TerminateNodeThread>(
            id, TERMINATE_FAILED, [this](TerminateNodeThread* t) { _on_terminate_node_finished(t); });
    };
    if (_retry_after_sign_in(terminate_node_thread, again, [this, id] {
            _busy_instance_ids.remove(id);
            _cloud_nodes_changed();
        }))
        return;
    _busy_instance_ids.remove(terminate_node_thread->instance_id);
    notify_thread_result(terminate_node_thread);
    _cloud_nodes_changed();
}

// ---------------------------------------------------------------------------
// Logs

void CloudTab::_on_node_log()
{
    // The member doubles as the busy flag of this command. It stays set until
    // _on_node_log_finished() returns, which includes the time during which the log dialog is
    // open, so a second request is refused until the dialog is closed.
    if (node_logs_thread) {
        notice_box->error(QStringLiteral("View log is busy.\nAlready working on reading node logs.."));
        return;
    }
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        notice_box->error(QStringLiteral("Cloud node is not selected, please select a cloud node to view its log."),
                          QString(), QString(), true);
        return;
    }
    if (!node->ready()) {
        notice_box->error(QStringLiteral("Cloud node is not ready.\nPlease select a cloud node which is in ready state "
                                         "to view its logs."),
                          QString(), QString(), true);
        return;
    }
    show_status_bar(QStringLiteral("Loading logs of ") + node->name);
    // Kept in the member instead of going through _start_dynamic(), because the finish handler
    // takes no argument and reads the worker from there.
    node_logs_thread = new NodeLogsThread(tab_widget, bench_state, api_manager, node,
                                          guarded_handler([this] { _on_node_log_finished(); }), QString(),
                                          QStringLiteral("Could not complete loading cloud node logs"));
    node_logs_thread->start();
}

void CloudTab::_on_node_log_finished()
{
    // Clears the member on every way out: the early returns, a cancelled dialog and the exception
    // for a file that cannot be written. If it stayed set, the next log request would be refused.
    // Only the pointer is cleared; the thread object is not deleted here.
    struct Release {
        CloudTab* tab;
        ~Release() { tab->node_logs_thread.clear(); }
    } release{this};
    if (!node_logs_thread) {
        logger.error(QStringLiteral("no node_logs_thread"));
        return;
    }
    notify_thread_result(node_logs_thread.data());
    show_status_bar(QStringLiteral("Completed loading cloud node logs"));
    // Copied before the dialog runs its own event loop, so the text does not depend on the worker
    // from then on. A worker without logs gives an empty text, and the dialog opens all the same.
    const QString logs = node_logs_thread->node_logs.value_or(QString());
    ActivityLogDialog dialog(tab_widget, bench_state, logs, QStringLiteral("Cloud node Log"));
    // Closing the dialog is not enough to save: it must have been accepted through its save
    // button.
    if (dialog.exec() != QDialog::Accepted || !dialog.save_clicked)
        return;
    const QString path =
        FileDialogs::get_save_file_name(nullptr, QString(), QString(), QStringLiteral("Log File (*.log)"));
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        throw LVXException(QStringLiteral("Could not write the log file ") + path);
    file.write(logs.toUtf8());
    // Closed before the file is opened for viewing, so that the buffered text is on disk when the
    // other program reads it.
    file.close();
    // Opening the file is an extra. The log is already saved at this point, so a failure to open
    // it is ignored and the box below still tells the user where it is.
    try {
        open_file(path);
    } catch (...) {
    }
    notice_box->information(QStringLiteral("Cloud node log saved to ") + path + QStringLiteral("\n\nOpening file."));
}

// ---------------------------------------------------------------------------
// Replication

void CloudTab::_on_replicate()
{
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        notice_box->information(QStringLiteral("Cloud node is not selected, please select a cloud node to replicate"));
        return;
    }
    // Running is enough for the source, whereas a target has to be ready. For a node that is not
    // running, the command can only offer the guide to copying by hand.
    if (node->state() != NodeState::RUNNING) {
        const auto answer = notice_box->question(
            QStringLiteral("You can only replicate the files of a running cloud node. \n\nIf the node does start after "
                           "you try rebooting a few times you can still manually copy your files. \nWould you like to "
                           "open a guide explaining how this is done?"),
            QString(), QStringLiteral("Cloud node is not running"), QMessageBox::Yes | QMessageBox::No,
            QMessageBox::Yes);
        if (answer && *answer == QMessageBox::Yes)
            open_url(QUrl(AWS_DOCS_URL + QStringLiteral("/AWSEC2/latest/UserGuide/ebs-attaching-volume.html")));
        return;
    }
    // Null covers both a cancelled choice and the lack of any other ready node; the command then
    // ends without a message.
    const CloudNodePtr target = _select_target_node_for_replication(node);
    if (!target)
        return;
    // Files of the same path on the target are replaced: the user agrees
    // to that first.
    const auto answer = notice_box->question(
        QStringLiteral("Replicating copies all user files of ") + node->name + QStringLiteral(" to ") + target->name +
            QStringLiteral(". Files of the same path on ") + target->name +
            QStringLiteral(" are overwritten.\n\nWould you like to continue?"),
        QString(), QStringLiteral("Replicate cloud node"), QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (!answer || *answer != QMessageBox::Yes)
        return;
    show_status_bar(QStringLiteral("Replicating ..."));
    // No sign-in step is needed before this worker: it is given the two nodes and no cloud
    // credentials.
    auto* thread = new ReplicateNodeThread(tab_widget, bench_state, api_manager, node, target);
    _start_dynamic<ReplicateNodeThread>(thread, [this](ReplicateNodeThread* t) { _on_replicate_node_finished(t); });
}

CloudNodePtr CloudTab::_select_target_node_for_replication(const CloudNodePtr& source_node)
{
    QStringList items;
    for (const CloudNodePtr& node : api_manager->cloud_manager()->node_list())
        if (node && node->ready() && node != source_node)
            items << node->name + QStringLiteral(" (") + node->instance_id + QStringLiteral(")");
    if (items.isEmpty())
        return nullptr;
    bool ok = false;
    const QString item = InputDialogs::get_item(
        tab_widget, QStringLiteral("Select target cloud node for replication"),
        QStringLiteral("Source Cloud Node : ") + source_node->name + QStringLiteral(" \nTarget Cloud Node : "), items, 0,
        false, &ok);
    if (!ok)
        return nullptr;
    const int open_at = item.indexOf(QLatin1Char('('));
    if (open_at < 0)
        return nullptr;
    const QString instance_id = item.mid(open_at + 1, item.size() - open_at - 2);
    return bench_state->cloud_manager->find_node_by_instance_id(instance_id);
}

void CloudTab::_on_replicate_node_finished(ReplicateNodeThread* thread)
{
    // The error field is tested before the success flag, so a result that carries an error is
    // always shown with its messages. The short text is left for a failure that has none.
    if (thread->op_result.error)
        notice_box->error(QStringLiteral("Replication finished with errors. Check the details..."),
                          thread->op_result.msgs());
    else if (!thread->op_result.success)
        notice_box->error(QStringLiteral("Replication unsuccessful."));
    else
        notice_box->information(QStringLiteral("Replicating finished successfully"));
}

// ---------------------------------------------------------------------------
// Terminal and service pages

std::vector<CloudTab::ProcessCommand> CloudTab::_terminal_commands(const QString& platform, const QString& script_path)
{
    // The commands are returned in the order in which they must run, and _on_ssh() runs them;
    // keeping the two apart leaves the choice free of side effects. The switch /k keeps the
    // console window open after the script has ended, as the closing `exec bash` does on Linux.
    // The chmod entries are not detached, because the next command needs their effect. An unknown
    // platform name gives an empty list.
    if (platform == QLatin1String("windows"))
        return {{QStringLiteral("cmd.exe"), {QStringLiteral("/k"), script_path}, true}};
    if (platform == QLatin1String("mac"))
        return {{QStringLiteral("chmod"), {QStringLiteral("+x"), script_path}, false},
                {QStringLiteral("open"), {QStringLiteral("-a"), QStringLiteral("Terminal"), script_path}, true}};
    if (platform == QLatin1String("linux"))
        // The script's path reaches bash as $0, never as part of the command
        // text, so no character in it can change what runs.
        return {{QStringLiteral("chmod"), {QStringLiteral("+x"), script_path}, false},
                {QStringLiteral("gnome-terminal"),
                 {QStringLiteral("--"), QStringLiteral("bash"), QStringLiteral("-c"),
                  QStringLiteral("\"$0\"; exec bash"), script_path},
                 true}};
    return {};
}

void CloudTab::_on_ssh()
{
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        notice_box->information(QStringLiteral("Node is not selected, please select a node to use ssh connection."));
        return;
    }
    // The connection file is written anew at each call, since the address of a cloud machine can
    // change when it is stopped and started. The node does not have to be ready, so a terminal can
    // also be used to look into one that fails to become ready.
    const QString command_file_path = InstanceFilesManager().save_ssh_connection_file(node->uuid, node->dns_address());
    // These three names have to match the texts that _terminal_commands() compares with; a
    // different spelling would give an empty list and open nothing.
    QString platform;
    if (OSHelper::is_windows())
        platform = QStringLiteral("windows");
    else if (OSHelper::is_mac())
        platform = QStringLiteral("mac");
    else if (OSHelper::is_linux())
        platform = QStringLiteral("linux");
    else
        throw LVXException(QStringLiteral("Don't know how to open ssh terminal for your OS"));
    for (const ProcessCommand& command : _terminal_commands(platform, command_file_path))
        run_process(command.program, command.arguments, command.detached);
    show_status_bar(QStringLiteral("Opening terminal for node ") + node->name);
}

// The common path of the three service pages: it tests the node and passes the request on by
// signal. The page address keeps the literal text {port}, as no local port is known at this point,
// and `path` follows directly after it, so it must be empty or begin with a slash.
void CloudTab::_open_ext_svc_page(const QString& refusal, const QString& ext_svc_name, const QString& path,
                                  const QString& tab_suffix, const QString& tool_tip_prefix)
{
    const CloudNodePtr node = _get_selected_node();
    // A missing selection and a node that is not ready get the same refusal, so the text each
    // caller passes has to fit both cases.
    if (!node || !node->ready()) {
        popup_error(refusal, QString(), QString(), QString(), true);
        return;
    }
    signals_()->on_open_ext_svc_web_page(ext_svc_name,
                                         QStringLiteral("http://") + LOCAL_HOST + QStringLiteral(":{port}") + path,
                                         node, node->name + tab_suffix, tool_tip_prefix + node->name);
}

// Opens JupyterLab under its own path, /lab. For a node named "trainer" the tab is called "trainer
// notebook"; the suffix brings its own leading space.
void CloudTab::_on_notebook()
{
    _open_ext_svc_page(QStringLiteral("Please select a cloud node which is ready to use Jupyter Notebook"),
                       QStringLiteral("jupyter_lab"), QStringLiteral("/lab"), QStringLiteral(" notebook"),
                       QStringLiteral("jupyter notebook on "));
}

// The path is empty, here and for Airflow, because both serve their start page at the root of the
// server.
void CloudTab::_on_mlflow()
{
    _open_ext_svc_page(QStringLiteral("Please select a cloud node which is ready to use MLflow"),
                       QStringLiteral("mlflow"), QString(), QStringLiteral(" MLflow"), QStringLiteral("MLflow UI on "));
}

void CloudTab::_on_airflow()
{
    _open_ext_svc_page(QStringLiteral("Please select a cloud node which is ready to use Airflow"),
                       QStringLiteral("airflow"), QString(), QStringLiteral(" Airflow"),
                       QStringLiteral("Airflow UI on "));
}
