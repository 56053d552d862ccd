/*
 * Lets the user pick a file, folder, key or database object from one of several kinds of source
 * and answers an ExploreTask with an ExploreResult through the signal registry. The list on the
 * left decides which explorer is active; that pointer lives in the shared AppState, where the file
 * commands, the cloud check and the action rules read it. A task comes in through
 * update_explore_task, and OK, a double-click, Cancel or leaving an unanswered save or path task
 * ends in _explore_task_finished. File commands turn the selected tree element into a transfer
 * request, and scripts run on a RunScriptThread. The current task must stay non-null, because the
 * handlers dereference it without a check.
 */
#include "lumivorex/source_browser/ExploreTab.h"

#include "lumivorex/shared/NodeNotebook.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/bucket_source/S3Explorer.h"
#include "lumivorex/disk_source/LocalFileExplorer.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/node_disk_source/NodeFileExplorer.h"
#include "lumivorex/sql_source/RelationalExplorer.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/source_contract/CloudNodeExplorer.h"
#include "lumivorex/source_preview/PreviewManager.h"

#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/EngConf.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/transfer/FileTransferDef.h"
#include "lumivorexcore/util/FilePathUtil.h"
#include "lumivorexcore/util/OSHelper.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStyle>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

using namespace lumivorexcore;

namespace {

// The factory of an explorer class made with the tab's six arguments.
template <class Explorer> ExploreTab::ExplorerFactory explorer_type()
{
    // Captures nothing, so one factory can be kept in the table and called again with fresh
    // arguments. The explorer receives the layout, the preview manager and the application state
    // as raw pointers and must not outlive them; the API manager and the task are shared.
    return [](QWidget* w, QVBoxLayout* l, PreviewManager* p, std::shared_ptr<APIManager> a, AppState* s,
              ExploreTaskPtr t) -> std::unique_ptr<IExploreConnections> {
        return std::make_unique<Explorer>(w, l, p, std::move(a), s, std::move(t));
    };
}

} // namespace

// ---------------------------------------------------------------------------
// ExploreListWidget, RunScriptThread

ExploreListWidget::ExploreListWidget(QWidget* parent, AppState* bench_state)
    : QListWidget(parent), bench_state(bench_state)
{
}

// Hands the finish callback and both messages to the base class and keeps the script's own
// parameters by value, so the job doesn't depend on the tab's fields while it runs. Sharing the
// API manager keeps it alive until the thread object is gone.
RunScriptThread::RunScriptThread(QObject* parent, AppState* bench_state, std::shared_ptr<APIManager> api_manager,
                                 const QString& script_path, bool run_as_sudo, std::function<void()> on_finished,
                                 const QString& success_msg, const QString& error_msg, bool trusted_installer)
    : LVXThread(parent, bench_state, std::move(on_finished), success_msg, error_msg),
      api_manager(std::move(api_manager)), script_path(script_path), run_as_sudo(run_as_sudo),
      trusted_installer(trusted_installer)
{
}

// Runs the script in three steps: find the node, create a worker on it, send the request and wait.
// The outcome is left in op_result, which the finish callback passes on through
// notify_thread_result; an early return must therefore set op_result first.
void RunScriptThread::_run()
{
    logger.debug(QStringLiteral("Started running script"));
    // The node is read when the job runs, not when the user gave the command, so a node deselected
    // in between ends here with an error result.
    const CloudNodePtr node = bench_state->current_ready_node();
    if (!node) {
        op_result = OPResult::make_error(QStringLiteral("You must select a cloud node for this operation"));
        return;
    }
    // The worker's own result goes into op_result before the check, so a failed creation is
    // reported with its cause. No worker is killed on this path, since the guard below doesn't
    // exist yet.
    CreateWorkerResult created = api_manager->create_worker(node);
    op_result = created.op_result;
    if (!op_result.success || !created.webs_client) {
        logger.info(QStringLiteral("Could not create worker ") + op_result.msg + QLatin1Char(' ') + op_result.details.value_or(QString()));
        return;
    }
    // Scope guard: the worker is killed on leaving the function, also when get_response throws. It
    // may hold a raw API pointer because the thread's shared pointer outlives this scope, and its
    // own copy of the node keeps the kill aimed at the node the worker was created on.
    struct KillWorker {
        APIManager* api;
        CloudNodePtr node;
        int worker_id;
        ~KillWorker() { api->kill_worker(node, worker_id); }
    } kill{api_manager.get(), node, created.worker_id};
    RunScriptRequest request;
    request.script_path = script_path;
    request.run_as_sudo = run_as_sudo;
    // Asks for an answer after the script has ended, so that the result describes the run and not
    // just its start.
    request.wait_for_end = true;
    request.trusted_installer = trusted_installer;
    const ApiResponsePtr response = api_manager->get_response(request, created.webs_client);
    op_result = response->op_result;
    // A null message keeps the node's own text; an empty but non-null one would still replace it.
    // On failure the node's message stays, so the cause isn't hidden.
    if (op_result.success && !success_msg.isNull())
        op_result.msg = success_msg;
    // Logs the message from the response, because op_result may by now carry the caller's success
    // text instead.
    logger.debug(QStringLiteral("Run Script Response : ") + response->op_result.msg);
}

// ---------------------------------------------------------------------------
// Construction

std::unique_ptr<ExploreTab> ExploreTab::make(int tab_id, const QString& tab_name, AppState* bench_state,
                                             ExploreTaskPtr explore_task, TabState state)
{
    // Two-phase construction: the explorers need tab_widget and primary_v_layout, which
    // _create_widgets fills in, so they are built after Tab::create has returned and not in the
    // constructor. A tab made without the second call would have no explorers and no connected
    // handlers.
    auto tab = Tab::create<ExploreTab>(tab_id, tab_name, bench_state, std::move(explore_task), state);
    tab->_init_explorers();
    return tab;
}

// Takes over the task and prepares what the explorers will need, but builds none of them; that
// waits for _init_explorers.
ExploreTab::ExploreTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
                       ExploreTaskPtr task, TabState state)
    : Tab(key, tab_id, tab_name, bench_state, QString(), state), explore_task(std::move(task))
{
    // Throwing here sets up the rule that explore_task isn't null, on which the OK, focus and
    // visibility code relies.
    if (!explore_task)
        throw std::invalid_argument("The Explore tab needs an explore task");
    // One API manager is shared by the explorers and the script threads, so a script still running
    // keeps it alive after the tab is gone.
    api_manager = std::make_shared<APIManager>(bench_state->cloud_manager);
    // The engine's store, which a file's first preview reads through, opens
    // while the user picks a file.
    FrameStore::open_in_background();
    // The kinds whose explorer exists, in the order of the kind list.
    connection_explorer_types = {
        explorer_type<LocalFileExplorer>(),
        explorer_type<NodeFileExplorer>(),
        explorer_type<S3Explorer>(),
        explorer_type<RedshiftExplorer>(),
        explorer_type<SnowflakeExplorer>(),
        explorer_type<PostgreSQLExplorer>(),
        explorer_type<MYSQLExplorer>(),
        explorer_type<SqLiteExplorer>(),
        explorer_type<AthenaExplorer>(),
        explorer_type<HiveHadoopExplorer>(),
        explorer_type<MSSQLExplorer>(),
        explorer_type<OracleExplorer>(),
        explorer_type<ElasticSearchExplorer>(),
        explorer_type<AWSElasticSearchExplorer>(),
        explorer_type<CustomExplorer>(),
    };
    _register_thread_member(QStringLiteral("run_script_thread"), run_script_thread);
}

// Withdraws what the tab has left in the shared application state before the objects behind it are
// destroyed.
ExploreTab::~ExploreTab()
{
    // The active explorer is a raw pointer into this tab's list. It is reset only if it points to
    // one of this tab's explorers, so that an explorer set active by another owner stays active.
    if (bench_state->active_conn_explorer && !connection_explorers.empty()) {
        for (const auto& explorer : connection_explorers)
            if (explorer.get() == bench_state->active_conn_explorer)
                bench_state->active_conn_explorer = nullptr;
    }
    // The function captures this tab, and a call after destruction would use a dangling pointer.
    bench_state->get_explorer_selected_key = nullptr;
    // The explorers hold a raw pointer to preview_manager, which is a member and is destroyed
    // after this body. Clearing them here makes them go first whatever the order in which the
    // members are declared.
    connection_explorers.clear();
}

// Second phase of construction, and its order matters. The preview manager comes first because its
// pointer is handed to the explorers. The signals are connected before update_explore_task,
// because refilling the kind list emits on_explore_select_key, which has to reach the key line.
// The key getter is published last, once there is a complete tab to ask.
void ExploreTab::_init_explorers()
{
    preview_manager = std::make_unique<PreviewManager>(tab_widget, bench_state, primary_v_layout,
                                                       [this] { on_preview_ready(); });
    _create_connection_explorers();
    create_event_handlers();
    _connect_to_global_signals();
    setup_visibility();
    update_explore_task(explore_task);
    bench_state->get_explorer_selected_key = [this] { return _get_selected_key(); };
}

// Reads the pointer kept in the application state, not a member, so the value is shared with
// whoever else uses that state. It is null until a kind has been chosen, and callers have to check
// it.
IExploreConnections* ExploreTab::active_conn_explorer() const { return bench_state->active_conn_explorer; }

void ExploreTab::set_active_conn_explorer(IExploreConnections* value) { bench_state->active_conn_explorer = value; }

// There is nothing to load: the tab's content comes from its task, so opening succeeds whatever
// state is passed in.
bool ExploreTab::open(const std::optional<QVariantMap>&) { return true; }

// Builds the fixed frame of the tab: the kind list on the left and, on the right, primary_v_layout
// above the key line with its buttons. The explorers and the preview manager are given
// primary_v_layout later, so it has to exist before _init_explorers runs.
void ExploreTab::_create_widgets()
{
    primary_h_layout = new QHBoxLayout(tab_widget);
    primary_h_layout->setObjectName(QStringLiteral("primary_h_layout"));
    primary_h_layout->setContentsMargins(0, 0, 0, 0);

    conn_type_list_widget = new ExploreListWidget(tab_widget, bench_state);
    conn_type_list_widget->setObjectName(QStringLiteral("conn_type_list_widget"));
    conn_type_list_widget->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    conn_type_list_widget->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    // Assigning a new policy would drop the height-for-width flag of the old one, so it is carried
    // over.
    policy.setHeightForWidth(conn_type_list_widget->sizePolicy().hasHeightForWidth());
    conn_type_list_widget->setSizePolicy(policy);
    // The 190 is a starting limit: _populate_connection_explorer_list_items compares against this
    // maximum width and raises it when a name doesn't fit.
    conn_type_list_widget->setMaximumSize(190, 50000);
    conn_type_list_widget->setSpacing(5);
    change_font_size(conn_type_list_widget, 0.75);
    conn_type_list_widget->setFrameShape(QFrame::NoFrame);
    conn_type_list_widget->setIconSize(QSize(35, 35));
    // Fires when the current row changes, by the user or by _select_default_conn_type, and also
    // when the current row is lost. Clicking the row that is already current doesn't fire it, so
    // that explorer isn't displayed again.
    QObject::connect(conn_type_list_widget, &QListWidget::currentItemChanged, handler_context(),
                     [this](QListWidgetItem*, QListWidgetItem*) { _on_current_conn_type_changed(); });
    primary_h_layout->addWidget(conn_type_list_widget);

    primary_v_layout = new QVBoxLayout();
    primary_v_layout->setObjectName(QStringLiteral("primary_v_layout"));
    primary_v_layout->setContentsMargins(0, 10, 0, 0);

    secondary_v_layout = new QVBoxLayout();
    secondary_v_layout->setObjectName(QStringLiteral("secondary_v_layout"));
    secondary_v_layout->setContentsMargins(13, 0, 0, 0);

    h_layout_inside_secondary_v_layout = new QHBoxLayout();
    h_layout_inside_secondary_v_layout->setObjectName(QStringLiteral("h_layout_inside_secondary_v_layout"));

    // Made without a parent, like the button box; both become children of tab_widget when their
    // layout is joined to primary_h_layout further down.
    selected_key_line_edit = new QLineEdit();
    selected_key_line_edit->setPlaceholderText(QStringLiteral("Type or select an item above"));
    h_layout_inside_secondary_v_layout->addWidget(selected_key_line_edit);

    button_box = new QDialogButtonBox();
    button_box->setObjectName(QStringLiteral("buttonBox"));
    button_box->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    button_box->setContentsMargins(10, 10, 10, 10);
    button_box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    h_layout_inside_secondary_v_layout->addWidget(button_box);
    secondary_v_layout->addLayout(h_layout_inside_secondary_v_layout);

    container_v_layout = new QVBoxLayout();
    container_v_layout->setObjectName(QStringLiteral("container_v_layout"));
    container_v_layout->setContentsMargins(0, 10, 0, 0);
    container_v_layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    container_v_layout->addLayout(primary_v_layout);
    container_v_layout->addLayout(secondary_v_layout);

    primary_h_layout->addLayout(container_v_layout);
    primary_h_layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    primary_v_layout->setAlignment(Qt::AlignTop);
    primary_v_layout->addStretch(100);

    // Belongs to the main frame and not to the tab, because it is shown in the main window's tool
    // bar. It stays hidden until reset_toolbar_actions inserts it for a task other than LOAD.
    toolbar_title = new QLabel(main_frame());
    toolbar_title->setObjectName(QStringLiteral("toolbar_title"));
    toolbar_title->setText(QString());
    toolbar_title->setContentsMargins(10, 10, 10, 10);
    change_font_size(toolbar_title, 4);
    toolbar_title->hide();
    toolbar_title_action = nullptr;
}

// Registers the menu and its commands. The commands known by an ACTION_NAME constant are later
// shown or hidden under that same name, so the name passed here and the one used by the visibility
// helpers must match.
void ExploreTab::_create_actions()
{
    IconManager* ic = icons();
    create_action(QStringLiteral("explore_menu"), QStringLiteral("Explore"), std::nullopt, nullptr,
                  TabAction::LOCATION_MAIN_MENU);
    const QString menu = QStringLiteral("explore_menu");
    const QString both = TabAction::LOCATION_BOTH;
    create_action(QStringLiteral("reload"), QStringLiteral("Reload"), ic->reload_icon(), [this] { _on_reload(); }, both,
                  QStringLiteral("Reload"), std::nullopt, menu);
    create_action(ACTION_NAME_COPY, QStringLiteral("Copy"), ic->copy_icon(), [this] { _on_copy(); }, both,
                  QStringLiteral("Copy selected files and folders"), std::nullopt, menu);
    create_action(ACTION_NAME_PASTE, QStringLiteral("Paste"), ic->copy_icon(), [this] { _on_paste(); }, both,
                  QStringLiteral("Paste selected files and folders"), std::nullopt, menu);
    create_action(ACTION_NAME_UPLOAD, QStringLiteral("Upload"), ic->upload_icon(), [this] { _on_upload(); }, both,
                  QStringLiteral("Upload to this target"), QStringLiteral("Ctrl+U"), menu);
    create_action(ACTION_NAME_DOWNLOAD, QStringLiteral("Download"), ic->download_icon(), [this] { _on_download(); },
                  both, QStringLiteral("Download this item(s)"), QStringLiteral("Ctrl+D"), menu);
    create_action(ACTION_NAME_RUN_SCRIPT, QStringLiteral("Run Script"), ic->run_script_icon(),
                  [this] { _on_run_script(); }, both, QStringLiteral("Run this script on node"),
                  QStringLiteral("Ctrl+R"), menu);
    // Ctrl+N belongs to the main window's Cloud Nodes command.
    create_action(ACTION_NAME_NEW_FOLDER, QStringLiteral("New Folder"), ic->new_folder_icon(),
                  [this] { _on_new_folder(); }, both, QStringLiteral("Add new folder"), QStringLiteral("Ctrl+Shift+N"),
                  menu);
    create_action(ACTION_NAME_DELETE, QStringLiteral("Delete"), ic->delete_icon(), [this] { _on_delete(); }, both,
                  QStringLiteral("Delete selected files and folders"), std::nullopt, menu);
    create_action(ACTION_NAME_INSTALL_DRIVER, QStringLiteral("Install Driver"), ic->install_driver_icon(),
                  [this] { _on_install_driver(); }, both, QStringLiteral("Install Driver on Node"),
                  QStringLiteral("Ctrl+I"), menu);
}

// Callback given to the preview manager in _init_explorers: OK becomes usable again once a preview
// has arrived.
void ExploreTab::on_preview_ready() { button_box->button(QDialogButtonBox::Ok)->setEnabled(true); }

void ExploreTab::create_event_handlers()
{
    QObject::connect(button_box, &QDialogButtonBox::accepted, handler_context(), [this] { _on_ok(); });
    QObject::connect(button_box, &QDialogButtonBox::rejected, handler_context(), [this] { _on_cancel(); });
    QObject::connect(selected_key_line_edit, &QLineEdit::returnPressed, handler_context(), [this] { _on_key_entered(); });
}

// The handlers capture this tab, so each connection is given handler_context(): the registry drops
// a handler when its context is destroyed. Without a context it would live as long as the registry
// and call into a destroyed tab.
void ExploreTab::_connect_to_global_signals()
{
    signals_()->connect_to_on_quick_load([this] { _on_quick_load(); }, handler_context());
    signals_()->connect_to_on_explore_select_key([this](const QString& key) { _on_explore_select_key(key); },
                                                 handler_context());
    signals_()->connect_to_on_file_transfer_done([this](const FileTransferDefPtr& def) { _on_file_transfer_done(def); },
                                                 handler_context());
}

// Lists the target folder again so that newly arrived files appear. This happens only if the node
// explorer is active and the transfer's target is a folder on the node now in use. A download to
// this machine has a null target node and is ignored.
void ExploreTab::_on_file_transfer_done(const FileTransferDefPtr& def)
{
    auto* explorer = _active_as<NodeFileExplorer>();
    const CloudNodePtr node = bench_state->current_ready_node();
    // Nodes are compared by instance_id, so two handles that describe the same instance count as
    // the same node. The null checks stand before the members they protect and must keep that
    // order.
    if (!def || !explorer || !node || !def->target_node || def->target_node->instance_id != node->instance_id ||
        !def->target_conn_conf || def->target_conn_conf->conn_type() != LVXConn::NODE_FILE)
        return;
    explorer->list_folder_again(def->target_dir_path);
}

// ---------------------------------------------------------------------------
// Key line and answers

void ExploreTab::_on_explore_select_key(const QString& key) { selected_key_line_edit->setText(key); }

QString ExploreTab::_get_selected_key() const { return selected_key_line_edit->text(); }

void ExploreTab::_on_key_entered()
{
    // Local paths are gone to wherever they are, inside the listed folder or
    // not; other kinds take a typed key through OK.
    if (auto* local = _active_as<LocalFileExplorer>())
        local->go_to_typed_path(selected_key_line_edit->text());
}

void ExploreTab::_on_reload()
{
    // With no active explorer there is nothing to reload. Otherwise the selection is dropped after
    // the reload, so Copy, Download and Run Script ask for a new choice and can't act on an
    // element of the old listing.
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer)
        return;
    explorer->reload();
    explorer->selected_tree_element = nullptr;
}

void ExploreTab::_on_ok()
{
    // Everything that isn't a LOAD task goes the save way, including SELECT_PATH, which expects a
    // target and no data set.
    if (explore_task->mode == ExploreMode::LOAD)
        _on_ok_load();
    else
        _on_ok_save();
}

// Returns the item to load, or null if the load must stop, in which case the task stays open and
// the user can choose again. It is shared by OK and double-click. An error text from the explorer
// isn't shown here; the method just returns null.
ConnConfPtr ExploreTab::_conn_conf_to_load()
{
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer)
        return nullptr;
    auto [conn_conf, err] = explorer->get_conn_conf();
    if (!err.isEmpty() || !conn_conf)
        return nullptr;
    if (std::dynamic_pointer_cast<NodeFileConnConf>(conn_conf)) {
        // A node folder's key ends with "/": it holds no data set to open.
        if (conn_conf->file_path.endsWith(QLatin1Char('/'))) {
            notice_box->error(QStringLiteral("%1 is a folder. Please select a file to load.").arg(conn_conf->file_path),
                              QString(), QString(), true);
            return nullptr;
        }
        // A node file that isn't treated as a data set opens in a notebook page instead. Null is
        // returned because that file is not an answer to the task.
        if (_can_be_opened_with_notebook(conn_conf->file_path)) {
            _on_open_node_file_with_notebook(conn_conf->file_path);
            return nullptr;
        }
    }
    return conn_conf;
}

// Answers a LOAD task with the item, its node, an engine and the sampling chosen in the preview.
// Without a preview of this very item the sampling is null and the engine falls back to Pandas.
void ExploreTab::_on_ok_load()
{
    const ConnConfPtr conn_conf = _conn_conf_to_load();
    if (!conn_conf)
        return;
    // The sampling of the item's own preview, never of another item's.
    SamplingSettingsPtr sampling = preview_manager->sampling_settings_for(*conn_conf);
    // "All" means no sampling, compared without regard to case; then the connection's sampling
    // fields keep the values the explorer gave them.
    if (sampling && !sampling->sampling_technique.isEmpty()
        && sampling->sampling_technique.toLower() != QLatin1String("all")) {
        conn_conf->sampling_method = sampling->sampling_technique;
        conn_conf->sample_size_app = sampling->sample_size_app;
        // The node's sample size applies by default; a local file is read by the application
        // itself, so the next step replaces it. With 500 for the application and 2000 for the
        // node, a node file gets 2000 and a local file 500.
        conn_conf->sample_size = sampling->sample_size_node;
        if (std::dynamic_pointer_cast<LocalFileConnConf>(conn_conf))
            conn_conf->sample_size = conn_conf->sample_size_app;
    }
    const EngConfPtr eng_conf = sampling ? sampling->create_eng_conf() : std::make_shared<PandasEngConf>();
    explore_result = std::make_shared<ExploreResult>(conn_conf, _get_node_for_explore_task(conn_conf), eng_conf, sampling);
    _explore_task_finished();
}

// Answers a save or path task with the target alone: no engine and no sampling go into the result.
// If the explorer reports an error or gives no connection, the method returns and the task stays
// open.
void ExploreTab::_on_ok_save()
{
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer)
        return;
    // The ending is checked for SAVE on tree explorers only. A SELECT_PATH task skips the check,
    // so a folder can be its answer. For example, "out/result.csv" passes, while "out/result.txt"
    // brings the error and leaves the task unanswered.
    if (explore_task->mode == ExploreMode::SAVE && dynamic_cast<CloudNodeExplorer*>(explorer)) {
        const QString key = _get_selected_key();
        if (!key.endsWith(QLatin1String(".csv")) && !key.endsWith(QLatin1String(".parquet"))) {
            notice_box->error(QStringLiteral("Selected output must end with \n '.csv' or '.parquet"));
            return;
        }
    }
    auto [conn_conf, err] = explorer->get_conn_conf();
    if (!err.isEmpty() || !conn_conf)
        return;
    explore_result = std::make_shared<ExploreResult>(conn_conf, _get_node_for_explore_task(conn_conf));
    _explore_task_finished();
}

// Reached through the registry's on_quick_load signal, and ends in the same _explore_task_finished
// as OK does.
void ExploreTab::_on_quick_load()
{
    // A double-click answers the task as it stands: a save or path task gets
    // the target as its OK would give it, never a data set to load.
    if (explore_task->mode != ExploreMode::LOAD) {
        _on_ok_save();
        return;
    }
    const ConnConfPtr conn_conf = _conn_conf_to_load();
    if (!conn_conf)
        return;
    conn_conf->sampling_method = QStringLiteral("ALL");
    // Without a preview of this item there is no chosen sampling: all rows.
    SamplingSettingsPtr sampling = preview_manager->sampling_settings_for(*conn_conf);
    if (!sampling) {
        sampling = std::make_shared<SamplingSettings>();
        sampling->sampling_technique = QStringLiteral("All");
        sampling->initialize();
    }
    // The engine is Pandas here with or without a preview, whereas _on_ok_load asks the sampling
    // settings for one.
    explore_result = std::make_shared<ExploreResult>(conn_conf, _get_node_for_explore_task(conn_conf),
                                                     std::make_shared<PandasEngConf>(), sampling);
    _explore_task_finished();
}

// A local file is read without a node, so its result carries null. Other kinds get the node that
// is ready at this moment, which is also null when there is none; receivers have to allow for
// both.
CloudNodePtr ExploreTab::_get_node_for_explore_task(const ConnConfPtr& conn_conf) const
{
    if (std::dynamic_pointer_cast<LocalFileConnConf>(conn_conf))
        return nullptr;
    return bench_state->current_ready_node();
}

bool ExploreTab::_can_be_opened_with_notebook(const QString& path)
{
    // An empty path is refused first because it has none of the endings tested below and would
    // otherwise count as a notebook file. "/home/u/notes.ipynb" gives true; "/home/u/data.csv" and
    // the folder "/home/u/" give false.
    if (path.isEmpty())
        return false;
    return !(path.endsWith(QLatin1String(".csv")) || path.endsWith(QLatin1String("parquet"))
             || path.endsWith(QLatin1Char('/')));
}

QString ExploreTab::notebook_url(QString path, const CloudNodePtr& node) { return NodeNotebook::url(path, node); }

void ExploreTab::_on_open_node_file_with_notebook(const QString& path)
{
    // The page is served through the node, so its address can't be built without one; the user is
    // told and the explore task stays as it was.
    const CloudNodePtr node = bench_state->current_ready_node();
    if (!node) {
        popup_error(QStringLiteral("Please select a Cloud Node to use Jupyter Notebook"), QString(), QString(), QString(),
                    true);
        return;
    }
    signals_()->on_open_ext_svc_web_page(QStringLiteral("jupyter_lab"), notebook_url(path, node), node,
                                         node->name + QStringLiteral(" notebook"),
                                         QStringLiteral("jupyter notebook on ") + node->name);
}

// ---------------------------------------------------------------------------
// Kinds and explorers

void ExploreTab::_create_connection_explorers()
{
    // Builds one explorer for each factory, and the order of the factories becomes the order of
    // the rows. The explorers get the task current at this time; later tasks reach them through
    // update_explore_task.
    connection_explorers.clear();
    for (const ExplorerFactory& make_explorer : connection_explorer_types)
        connection_explorers.push_back(
            make_explorer(tab_widget, primary_v_layout, preview_manager.get(), api_manager, bench_state, explore_task));
    _populate_connection_explorer_list_items();
}

// Rebuilds the rows from the existing explorers without creating or destroying any of them. A
// missing list means no restriction, but an enabled list that is present and empty leaves no row
// at all. A kind named in both lists is left out: enabled {S3, NODE_FILE} with disabled {S3} shows
// NODE_FILE alone.
void ExploreTab::_populate_connection_explorer_list_items(const std::optional<ConnTypeList>& enabled,
                                                          const std::optional<ConnTypeList>& disabled)
{
    // Clearing the list loses the current row, which would otherwise run
    // _on_current_conn_type_changed in the middle of the refill. Because it is blocked, the key
    // line has to be emptied by hand at the end.
    const QSignalBlocker block(conn_type_list_widget);
    conn_type_list_widget->clear();
    for (const auto& explorer : connection_explorers) {
        // Dereferenced without a check, so an explorer must have set its conn_type by the time it
        // has been constructed.
        const LVXConn kind = *explorer->conn_type;
        if (enabled && std::find(enabled->begin(), enabled->end(), kind) == enabled->end())
            continue;
        if (disabled && std::find(disabled->begin(), disabled->end(), kind) != disabled->end())
            continue;
        auto* item = new QListWidgetItem(conn_type_list_widget);
        item->setText(explorer->get_name());
        item->setToolTip(explorer->get_name());
        // The kind travels as an integer in the item's data. Selection code reads it back from
        // there, so row numbers and displayed names can change without affecting which explorer is
        // found.
        item->setData(Qt::UserRole, static_cast<int>(kind));
        item->setIcon(explorer->get_icon());
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    }
    // Wide enough for the longest name beside its icon, with room for the
    // scroll bar a short window gives the list; it never narrows again.
    const int needed = conn_type_list_widget->sizeHintForColumn(0) + 2 * conn_type_list_widget->spacing() +
                       2 * conn_type_list_widget->frameWidth() +
                       conn_type_list_widget->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4;
    // setFixedWidth also raises the maximum, so the next refill compares with the new width. With
    // a column of 170, spacing 5, no frame and a scroll bar of 16, the need is 170 + 10 + 0 + 16 +
    // 4 = 200, which exceeds 190 and becomes the width; a later need of 195 changes nothing.
    if (needed > conn_type_list_widget->maximumWidth())
        conn_type_list_widget->setFixedWidth(needed);
    // Losing the current row empties the key line, as a change of row does.
    signals_()->on_explore_select_key(QString());
}

// Switches to the explorer of the current row: hides the others, makes the matching one active,
// and has it create its widgets and display itself. With no current row it stops after emptying
// the key line, and the previous explorer stays active.
void ExploreTab::_on_current_conn_type_changed()
{
    signals_()->on_explore_select_key(QString());
    QListWidgetItem* item = conn_type_list_widget->currentItem();
    if (!item)
        return;
    const auto kind = static_cast<LVXConn>(item->data(Qt::UserRole).toInt());
    for (const auto& explorer : connection_explorers) {
        // The explorer about to be shown is hidden too, so it starts from the same state as the
        // others.
        explorer->hide();
        if (explorer->conn_type == kind) {
            // Active before it shows: what it shows belongs to it.
            set_active_conn_explorer(explorer.get());
            explorer->create_widgets_and_event_handlers();
            explorer->display();
        }
    }
    // Follows the loop because it reads the active explorer set there.
    _change_actions_visibility();
    // Comes last because it may open a question; by then the explorer and its actions are already
    // in place, whatever the answer.
    _push_for_cloud_setup();
}

// Picks the row of the task's default kind. Nothing happens if the task names no default or the
// filter has removed that kind from the list.
void ExploreTab::_select_default_conn_type()
{
    if (!explore_task || conn_type_list_widget->count() == 0)
        return;
    // A LOAD task keeps the row the user was on when the tab gains focus again. A save or path
    // task goes back to its default kind even if another row is current.
    if (conn_type_list_widget->currentItem() && explore_task->mode == ExploreMode::LOAD)
        return;
    if (!explore_task->default_conn_type)
        return;
    for (int row = 0; row < conn_type_list_widget->count(); ++row) {
        QListWidgetItem* item = conn_type_list_widget->item(row);
        if (static_cast<LVXConn>(item->data(Qt::UserRole).toInt()) == *explore_task->default_conn_type) {
            conn_type_list_widget->setCurrentItem(item);
            return;
        }
    }
}

void ExploreTab::gained_focus()
{
    Tab::gained_focus();
    // Has to come before the visibility update: selecting a row sets the active explorer. The
    // update is still needed by itself, because an unchanged row triggers no handler.
    _select_default_conn_type();
    _change_actions_visibility();
    set_main_frame_toolbar_settings_action_visibility(false);
}

// Installs a new task in a tab that may already have served another one. The explorers learn of it
// before the list is refilled. The task is dereferenced here and later by the handlers, so it must
// not be null.
void ExploreTab::update_explore_task(const ExploreTaskPtr& task)
{
    explore_task = task;
    for (const auto& explorer : connection_explorers)
        explorer->update_explore_task(task);
    button_box->button(QDialogButtonBox::Ok)->setText(QStringLiteral("  ") + task->ok_button_text + QStringLiteral("  "));
    // The refill leaves no current row, so the default kind is chosen later, when the tab gains
    // focus.
    _populate_connection_explorer_list_items(task->enabled_conn_type_list, task->disabled_conn_type_list);
}

// Goes through all explorers and not just the active one, since a preview started under a kind
// chosen earlier may still be running.
void ExploreTab::stop_previews()
{
    for (const auto& explorer : connection_explorers)
        explorer->stop_preview();
}

void ExploreTab::_on_cancel()
{
    // No preview of a cancelled choice goes on running.
    stop_previews();
    // Cancelling is an answer as well: the receiver gets a result marked as cancelled instead of
    // waiting for one.
    explore_result = ExploreResult::make_cancelled();
    _explore_task_finished();
}

// Takes the title out of the main window's tool bar and, for a save or path task still without a
// result, answers it as cancelled. A LOAD task stays open, so the user can leave the tab and come
// back to it.
void ExploreTab::lost_focus()
{
    if (toolbar_title_action)
        bench_state->toolbar->removeAction(toolbar_title_action);
    // Hiding the title also prepares the next visit: reset_toolbar_actions inserts it only while
    // it isn't visible.
    if (toolbar_title)
        toolbar_title->hide();
    Tab::lost_focus();
    // An existing result means that the task has been answered, for instance by the OK that caused
    // this change of tab; cancelling then would send a second answer.
    if (explore_task->mode != ExploreMode::LOAD && !explore_result) {
        explore_result = ExploreResult::make_cancelled();
        _explore_task_finished();
    }
}

// The common exit of OK, double-click, Cancel and lost focus; callers set explore_result first.
// Handlers in this thread run inside the emit, so code placed after it could already be looking at
// a different task.
void ExploreTab::_explore_task_finished()
{
    // Copies: the receiver may hand the tab a new task meanwhile.
    const ExploreTaskPtr task = explore_task;
    const ExploreResultPtr result = explore_result;
    signals_()->on_explore_task_finished(task, result);
}

// ---------------------------------------------------------------------------
// Action visibility

void ExploreTab::_set_action_visible(const QString& name, bool visible)
{
    // An unknown name is ignored, so helpers can be called for actions that were not created.
    if (TabAction* action = _find_action(name))
        _change_action_visibility(action, visible);
}

void ExploreTab::_show_copy_and_paste_actions()
{
    _set_action_visible(ACTION_NAME_COPY, true);
    _set_action_visible(ACTION_NAME_PASTE, true);
}

void ExploreTab::_hide_copy_and_paste_actions()
{
    _set_action_visible(ACTION_NAME_COPY, false);
    _set_action_visible(ACTION_NAME_PASTE, false);
}

// Matches the commands to the active kind. It leaves them alone for SAVE and SELECT_PATH tasks,
// whose commands reset_toolbar_actions hides, and when there is no active explorer to judge by.
void ExploreTab::_change_actions_visibility()
{
    if (explore_task->mode == ExploreMode::SAVE || explore_task->mode == ExploreMode::SELECT_PATH)
        return;
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer || !explorer->conn_type)
        return;
    const LVXConn kind = *explorer->conn_type;
    auto is = [kind](std::initializer_list<LVXConn> kinds) {
        return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
    };
    is({LVXConn::S3, LVXConn::NODE_FILE}) ? _show_upload_action() : _hide_upload_action();
    is({LVXConn::NODE_FILE, LVXConn::S3}) ? _show_download_action() : _hide_download_action();
    is({LVXConn::NODE_FILE}) ? _show_run_script_icon() : _hide_run_script_icon();
    is({LVXConn::NODE_FILE}) ? _show_delete_icon() : _hide_delete_icon();
    // Local files can be copied and pasted but get no upload or download: a copy from here pasted
    // under a node or S3 is itself a transfer.
    if (is({LVXConn::S3, LVXConn::NODE_FILE, LVXConn::LOCAL_FILE})) {
        _show_new_folder_icon();
        _show_copy_and_paste_actions();
    } else {
        _hide_new_folder_icon();
        _hide_copy_and_paste_actions();
    }
    is({LVXConn::ATHENA, LVXConn::HIVE_HADOOP, LVXConn::MSSQL, LVXConn::ORACLE, LVXConn::AWS_ELASTIC_SEARCH,
        LVXConn::ELASTIC_SEARCH})
        ? _show_install_driver_icon()
        : _hide_install_driver_icon();
}

// For a save or path task the usual commands give way to the task's title in the main tool bar, so
// the user sees what is being asked for. A LOAD task keeps what the base class has set up.
void ExploreTab::reset_toolbar_actions()
{
    Tab::reset_toolbar_actions();
    if (explore_task->mode == ExploreMode::LOAD)
        return;
    signals_()->on_main_frame_toggle_toolbar_action_visibility(false);
    change_actions_visibility(false);
    // The visibility check keeps a repeated call from inserting the title a second time.
    if (toolbar_title && !toolbar_title->isVisible()) {
        toolbar_title->setText(explore_task->toolbar_title);
        toolbar_title->setVisible(true);
        // The title goes in front of the main window's open action, found by its object name. If
        // neither name is found this stays null, and QToolBar then appends the title at the end.
        QAction* before = nullptr;
        for (QAction* action : bench_state->toolbar->actions())
            if (action->objectName() == QLatin1String("action_main_open_1")
                || action->objectName() == QLatin1String("action_main_open")) {
                before = action;
                break;
            }
        // The returned action is kept because a widget in a tool bar is removed through its
        // action, as lost_focus does.
        toolbar_title_action = bench_state->toolbar->insertWidget(before, toolbar_title);
    }
}

// ---------------------------------------------------------------------------
// Cloud set-up prompt

bool ExploreTab::_needs_cloud_setup() const
{
    if (_active_as<LocalFileExplorer>())
        return false;
    // A node's files are listed and moved through the node itself (a local
    // test node needs no cloud account).
    const CloudNodePtr node = bench_state->current_ready_node();
    if (_active_as<NodeFileExplorer>() && node)
        return false;
    // The local test node reaches databases and services from this machine.
    if (node && node->is_local() && !_active_as<S3Explorer>())
        return false;
    const auto& manager = bench_state->cloud_manager;
    if (!manager || !manager->cloud_conf_manager)
        return true;
    return manager->cloud_conf_manager->get_cloud_config_list().isEmpty();
}

// Asks once per change of kind and opens the settings on Yes. On No the explorer simply stays
// displayed, so it must cope with having no account.
void ExploreTab::_push_for_cloud_setup()
{
    if (!_needs_cloud_setup())
        return;
    const auto answer = notice_box->question(
        QStringLiteral("You need a cloud account activated for this feature\n\nWould you like to open cloud settings "
                       "to activate?"),
        QString(), QStringLiteral("Cloud setup"), QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer != QMessageBox::Yes)
        return;
    _show_settings_dialog_to_create_new_user();
}

void ExploreTab::_show_settings_dialog_to_create_new_user() { signals_()->on_settings(); }

// ---------------------------------------------------------------------------
// File commands

bool ExploreTab::_verify_cloud_node()
{
    // True means the command may go on. Local files need no node, and a missing explorer passes as
    // well, so callers test for the explorer themselves before relying on this answer.
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer || _active_as<LocalFileExplorer>())
        return true;
    return explorer->_verify_cloud_node();
}

// Gives the connection that a transfer uses as its source or target. S3 has a method of its own
// for this, and other kinds use their ordinary connection. The second member is an error text;
// callers check both it and the pointer.
ConnConfAnswer ExploreTab::_transfer_conn_conf() const
{
    if (auto* s3 = _active_as<S3Explorer>())
        return s3->get_transfer_conn_conf();
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer)
        return {nullptr, QString()};
    return explorer->get_conn_conf();
}

// Node files and S3 can take part in a transfer. Local files count only when the caller asks for
// them: Copy and Paste do, while Upload and Download already have this machine as their other end.
bool ExploreTab::_active_can_transfer(bool with_local_files) const
{
    return _active_as<NodeFileExplorer>() || _active_as<S3Explorer>() ||
           (with_local_files && _active_as<LocalFileExplorer>());
}

// Remembers the selection as the source for a later Paste; nothing is transferred yet.
void ExploreTab::_on_copy()
{
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer || !_verify_cloud_node())
        return;
    if (!_active_can_transfer(true)) {
        popup_error(QStringLiteral("Target explore type to copy is not supported yet"));
        return;
    }
    if (!explorer->selected_tree_element) {
        notice_box->error(QStringLiteral("You must select a directory or file to copy"), QString(), QString(), true);
        return;
    }
    _set_source_with_selection();
}

// Records the connection, node, path and prefix of the selected element, and returns false after
// telling the user if it can't. The caller must have checked that an element is selected, as it is
// dereferenced here. Copy and Download share these fields, so a download replaces what an earlier
// Copy had recorded.
bool ExploreTab::_set_source_with_selection()
{
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer)
        return false;
    if (!bench_state->current_ready_node()) {
        // Files are copied through a node's transfer: without one the copy
        // cannot be pasted anywhere, and an older source must not stand in.
        logger.error(QStringLiteral("current ready node is None?"));
        source_conn_conf = nullptr;
        source_node = nullptr;
        source_path_list.clear();
        source_path_to_cut.clear();
        notice_box->error(QStringLiteral("Copying files needs a cloud node: files are copied through its transfer. "
                                         "Select or launch a cloud node, then copy again."),
                          QString(), QString(), true);
        return false;
    }
    auto [conn_conf, err] = _transfer_conn_conf();
    if (!err.isEmpty() || !conn_conf) {
        popup_error(err);
        return false;
    }
    source_conn_conf = conn_conf;
    // Node files and S3 keys are both reached through the node.
    source_node = _active_can_transfer(false) ? bench_state->current_ready_node() : nullptr;
    QString key = explorer->selected_tree_element->key;
    // The list keeps the key as it was, with a folder's closing slash; only the local copy is
    // shortened below to find the parent.
    source_path_list = QStringList{key};
    if (key.endsWith(QLatin1Char('/')))
        key.chop(1);
    const int slash = key.lastIndexOf(QLatin1Char('/'));
    // The parent folder is the part to cut from source paths. "/home/u/data/" loses its closing
    // slash, the last one left is at 7, and the result is "/home/u". "/data" has it at 0 and gives
    // "/", since an empty string would lose the root. "data" has none and gives an empty string.
    source_path_to_cut = slash < 0 ? QString() : (slash == 0 ? QStringLiteral("/") : key.left(slash));
    return true;
}

// Sends what Copy recorded to the selected element of the explorer that is active now, which may
// be of another kind than the one copied from. The recorded source isn't cleared, so the same copy
// can be pasted again elsewhere.
void ExploreTab::_on_paste()
{
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer || !_verify_cloud_node())
        return;
    auto [conn_conf, err] = _transfer_conn_conf();
    if (!err.isEmpty() || !conn_conf) {
        popup_error(err);
        return;
    }
    if (!_active_can_transfer(true)) {
        popup_error(QStringLiteral("Target explore type to paste is not supported yet"));
        return;
    }
    if (!explorer->selected_tree_element) {
        notice_box->error(QStringLiteral("You must select a directory to paste"), QString(), QString(), true);
        return;
    }
    if (!source_conn_conf || source_path_list.isEmpty()) {
        // Nothing has failed: the user has still to copy something.
        notice_box->omission(QStringLiteral("Nothing to paste: copy a file or folder first."), QStringLiteral("Paste"));
        return;
    }
    _request_transfer(source_conn_conf, source_node, source_path_list, source_path_to_cut, conn_conf,
                      bench_state->current_ready_node(), explorer->selected_tree_element->key);
}

// Shared by Paste, Upload and Download. It packs both ends into one definition and emits it;
// carrying out the transfer is left to the receivers of on_file_transfer_request. A null node
// stands for this machine on either side.
void ExploreTab::_request_transfer(const ConnConfPtr& source_conf, const CloudNodePtr& from_node,
                                   const QStringList& source_paths, const QString& path_to_cut,
                                   const ConnConfPtr& target_conf, const CloudNodePtr& target_node,
                                   const QString& target_dir)
{
    FileTransferDef::Args args;
    args.source_conn_conf = source_conf;
    args.source_node = from_node;
    args.target_conn_conf = target_conf;
    args.target_node = target_node;
    args.source_path_list = source_paths;
    args.target_dir_path = target_dir;
    args.source_path_to_cut = path_to_cut;
    // Files are transferred even if the target already has an unchanged copy.
    args.skip_unmodified_files = false;
    signals_()->on_file_transfer_request(std::make_shared<FileTransferDef>(args));
}

// Sends one local file to the selected folder of a node or of S3. The target is settled before the
// file dialog opens, so a selection that changes meanwhile doesn't redirect the upload.
void ExploreTab::_on_upload()
{
    logger.debug(QStringLiteral("Upload beginning"));
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer || !_verify_cloud_node())
        return;
    if (!_active_can_transfer(false)) {
        popup_error(QStringLiteral("Target explore type to upload is not supported yet"));
        return;
    }
    // With nothing selected the listed folder, the node's home (also an
    // empty one), receives the files.
    if (explorer->selected_tree_element && !explorer->selected_tree_element->is_folder) {
        notice_box->error(QStringLiteral("You must select a directory to upload"), QString(), QString(), true);
        return;
    }
    const CloudNodePtr target_node = bench_state->current_ready_node();
    const ConnConfPtr target_conn_conf = _transfer_conn_conf().first;
    const auto* node_explorer = _active_as<NodeFileExplorer>();
    // Only the node explorer can name a listed folder to fall back on; S3 without a selection is
    // refused. This check also ensures that node_explorer isn't null where the target path is
    // taken from it.
    if (!explorer->selected_tree_element && !node_explorer) {
        notice_box->error(QStringLiteral("You must select a directory to upload"), QString(), QString(), true);
        return;
    }
    const QString target_dir_path =
        explorer->selected_tree_element ? explorer->selected_tree_element->key : node_explorer->listed_folder();
    // A failure while choosing or asking reaches the handler of unhandled
    // failures under the command's own words, with its cause.
    try {
        // One file per upload: the dialog lets only one be chosen.
        const QString path =
            FileDialogs::get_open_file_name(tab_widget, QStringLiteral("Open File"), bench_state->last_used_folder);
        if (path.isEmpty())
            return;
        logger.debug(QStringLiteral("File Path : ") + path);
        // The chosen file's folder is the part to cut: for "/home/u/a.csv" that is "/home/u",
        // leaving the bare file name for the target folder.
        _request_transfer(std::make_shared<LocalFileConnConf>(), nullptr, QStringList{path}, QFileInfo(path).path(),
                          target_conn_conf, target_node, target_dir_path);
    } catch (...) {
        // The original exception is passed along as the cause, so the general wording doesn't lose
        // the real reason.
        throw LVXException(QStringLiteral("Couldn't open file"), std::current_exception());
    }
}

void ExploreTab::_on_download()
{
    logger.debug(QStringLiteral("Download beginning"));
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer || !_verify_cloud_node())
        return;
    if (!_active_can_transfer(false)) {
        popup_error(QStringLiteral("Target explore type to download is not supported yet"));
        return;
    }
    if (!explorer->selected_tree_element) {
        notice_box->error(QStringLiteral("You must select a directory or file to download"), QString(), QString(),
                          true);
        return;
    }
    // Uses the same recording step as Copy, which has already told the user why if it returns
    // false.
    if (!_set_source_with_selection())
        return;
    try {
        const QString folder = FileDialogs::get_existing_directory(
            tab_widget, QStringLiteral("Select Folder to download"), bench_state->last_used_folder);
        // An empty folder means that the dialog was cancelled, so no request is sent.
        if (folder.isEmpty())
            return;
        _request_transfer(source_conn_conf, source_node, source_path_list, source_path_to_cut,
                          std::make_shared<LocalFileConnConf>(), nullptr, folder);
    } catch (...) {
        throw LVXException(QStringLiteral("Couldn't open directory"), std::current_exception());
    }
}

void ExploreTab::_on_new_folder()
{
    if (!active_conn_explorer() || !_verify_cloud_node())
        return;
    auto* explorer = _active_as<CloudNodeExplorer>();
    // The action shows only for tree explorers. Should another one reach this,
    // the failure names the command: a check without a text would reach the
    // handler of unhandled failures as an empty error box.
    if (!explorer)
        throw std::logic_error("New Folder is only supported for tree explorers");
    explorer->on_new_folder();
}

void ExploreTab::_on_delete()
{
    if (!active_conn_explorer() || !_verify_cloud_node())
        return;
    auto* explorer = _active_as<CloudNodeExplorer>();
    // The action is shown for node files only, so arriving here with an explorer that isn't a tree
    // is a programming error and is thrown, not shown as advice to the user.
    if (!explorer)
        throw std::logic_error("Delete is only supported for Cloud Node Files");
    explorer->on_delete();
}

// Starts a job for Run Script or Install Driver. The finish callback has to name its own thread,
// but it must be built before that thread exists. It therefore captures an empty holder, which is
// filled after construction and before start(), so the callback can't find it unset.
void ExploreTab::_start_run_script(const QString& script_path, bool run_as_sudo, const QString& success_msg,
                                   const QString& error_msg, bool trusted_installer)
{
    // Each job reports its own outcome, also when another one runs meanwhile.
    auto holder = std::make_shared<QPointer<RunScriptThread>>();
    auto* thread = new RunScriptThread(tab_widget, bench_state, api_manager, script_path, run_as_sudo,
                                       guarded_handler([this, holder] { _run_script_finished(holder->data()); }),
                                       success_msg, error_msg, trusted_installer);
    *holder = thread;
    // Keeps only the latest job. Earlier ones still report correctly, because their callbacks use
    // their own holder and not this member.
    run_script_thread = thread;
    // Must stay last: once started, the job may finish at any time and needs the holder filled.
    thread->start();
}

// Checks the selection, then asks about sudo, then starts the job. A folder or a file with another
// extension gets the same refusal text as no selection.
void ExploreTab::_on_run_script()
{
    logger.debug(QStringLiteral("Will Run script"));
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer || !_verify_cloud_node())
        return;
    const QString refusal = QStringLiteral("You must select a script file ( .sh | .py | .command ) to run");
    if (!explorer->selected_tree_element || explorer->selected_tree_element->is_folder) {
        notice_box->error(refusal, QString(), QString(), true);
        return;
    }
    const QString script_path = explorer->selected_tree_element->key;
    logger.debug(script_path);
    // The extension is compared with its leading dot and in lower case, so "setup.sh" is accepted
    // and "setup.txt" refused.
    const QString extension = FilePathUtil::get_extension(script_path);
    if (extension != QLatin1String(".sh") && extension != QLatin1String(".py") && extension != QLatin1String(".command")) {
        notice_box->error(refusal, QString(), QString(), true);
        return;
    }
    bool ok = false;
    // "No" is preselected: super-user rights only when asked for.
    const QString item = InputDialogs::get_item(tab_widget, QStringLiteral("Run Script Dialog"),
                                                QStringLiteral("Run As Sudo?"), {QStringLiteral("Yes"), QStringLiteral("No")},
                                                1, false, &ok);
    // Closing the dialog without an answer cancels the run; it isn't taken as "No".
    if (!ok || item.isEmpty())
        return;
    _start_run_script(script_path, item == QLatin1String("Yes"), QStringLiteral("Run script finished"),
                      QStringLiteral("Error occurred while running script"), false);
}

// Needs no selected element: the script's path comes from the active kind alone. The kind's
// lower-case name replaces "{}" in the template, so a kind named ATHENA yields "athena" in the
// path and in the messages.
void ExploreTab::_on_install_driver()
{
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer || !_verify_cloud_node() || !explorer->conn_type)
        return;
    const QString name = lumivorexcore::enum_name(*explorer->conn_type).toLower();
    QString script_path = DRIVER_INSTALLER_TEMPLATE;
    script_path.replace(QStringLiteral("{}"), name);
    show_status_bar(QStringLiteral("Starting to install ") + name + QStringLiteral(" driver."));
    // Starts without sudo and without asking, and sets the installer flag that Run Script leaves
    // false; the request passes that flag on to the node.
    _start_run_script(script_path, false, QStringLiteral("Finished installing ") + name + QStringLiteral(" driver."),
                      QStringLiteral("Error occurred while installing ") + name + QStringLiteral(" driver."), true);
}

void ExploreTab::_run_script_finished(RunScriptThread* thread)
{
    // The holder is a QPointer, which turns null when its thread object is deleted; then there is
    // no result left to report.
    if (!thread)
        return;
    notify_thread_result(thread);
}
