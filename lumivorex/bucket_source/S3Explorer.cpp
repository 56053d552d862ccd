/*
 * Builds the S3 panel of the explorer column, lists buckets through the current cloud node and
 * turns the user's choices into an S3ConnConf. The widgets are made at the first display, so
 * methods that can run earlier check widget or widget_box. The "Load Buckets" entry or a change of
 * node starts a ListBucketsThread, whose result refills the bucket combo; browsing fills the tree,
 * and a click there stores the key in widget->s3_keys. _conn_conf reads credentials, bucket and
 * keys from the widgets at each call, so they must be set before anything asks for a
 * configuration.
 */
#include "lumivorex/bucket_source/S3Explorer.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/bucket_source/ListBucketsThread.h"
#include "lumivorex/bucket_source/S3Widget.h"
#include "lumivorex/fold_box/CollapsibleBox.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/source_preview/PreviewManager.h"
#include "lumivorex/ui/Ui_S3WidgetBase.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/cloud/aws/AwsClient.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/FileRequests.h"

#include <QVBoxLayout>

// The credential box keeps each configuration as its entry's data.
Q_DECLARE_METATYPE(lumivorexcore::CloudConfPtr)

using namespace lumivorexcore;

namespace {

// The first two texts are also recognised by their wording: _bucket_combo_changed compares with
// LOAD_BUCKETS, and _on_browse tests for the lower-case beginnings of both. A changed text must be
// changed there as well.
const QString LOAD_BUCKETS = QStringLiteral("Load Buckets");
const QString PLEASE_SELECT = QStringLiteral("Please select or type");
const QString OWN_CREDENTIALS = QStringLiteral("I will enter my credentials");

// The comparison is case-sensitive: data.csv counts, DATA.CSV does not.
bool is_data_key(const QString& key)
{
    return key.endsWith(QLatin1String(".csv")) || key.endsWith(QLatin1String(".parquet"));
}

// A configuration's credential record when it carries keys or a profile.
bool has_credentials(const CloudConf& conf)
{
    const CloudAuth auth = conf.cloud_auth();
    return !auth.aws_access_key_id.isEmpty() || !auth.aws_profile.isEmpty();
}

} // namespace

// Makes no widgets. The subscription to node changes starts here, so its handler can run before
// the panel was ever displayed.
S3Explorer::S3Explorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
                       std::shared_ptr<APIManager> api_manager, AppState* bench_state, ExploreTaskPtr explore_task)
    : CloudNodeExplorer(parent_widget, parent_v_layout, preview_manager, std::move(api_manager), bench_state,
                        std::move(explore_task)),
      _context(std::make_unique<QObject>())
{
    conn_type = LVXConn::S3;
    core_conf = &core_conf_glbl();
    _connect_to_global_signals();
}

S3Explorer::~S3Explorer() = default;

void S3Explorer::_connect_to_global_signals()
{
    bench_state->signals_->connect_to_on_selected_cloud_node_changed([this] { _on_selected_cloud_node_changed(); },
                                                                     _context.get());
}

void S3Explorer::_on_selected_cloud_node_changed()
{
    // Done before _on_load_buckets asks for a client for the node now selected.
    update_node_instance_id_webs_client_dict();
    // Without a ready node the panel goes away. The active explorer reloads its buckets without
    // error boxes for missing input, and an explorer that is not the active one stays hidden.
    if (!bench_state->current_ready_node())
        hide();
    else if (bench_state->active_conn_explorer == this)
        _on_load_buckets(false);
    else
        hide();
}

void S3Explorer::create_widgets_and_event_handlers()
{
    // A second call would build a second panel and connect the handlers twice.
    if (widget_box)
        return;
    _build_navigate_section(); // at the top of the column, closed and hidden
    widget_box = new CollapsibleBox(parent_widget, QStringLiteral("S3 Properties"));
    widget = new S3Widget(parent_widget);
    // Only the widget's layout moves into the box. The widget itself stays hidden and lives on as
    // the holder of the controls and of s3_keys.
    widget->hide();
    widget_box->setContentLayout(widget->layout());
    // Inserted at position 0 after the navigate section, so the properties end up above it.
    parent_v_layout->insertWidget(0, widget_box, 0, Qt::AlignTop);
    navigate_widget_box->setVisible(true);
    navigate_widget_box->collapse_layout();
    // Fills the combos before the handlers below are connected, so the first filling triggers none
    // of them.
    _setup_ui();

    Ui_S3WidgetBase* ui = widget->ui.get();
    QObject::connect(ui->browse_bucket_button, &QPushButton::clicked, widget, [this] { _on_browse(); });
    QObject::connect(ui->cloud_config_combo, QOverload<int>::of(&QComboBox::activated), widget,
                     [this](int) { _cloud_config_combo_changed(); });
    // Unlike activated, currentIndexChanged also fires when code changes the index, so whoever
    // refills this combo must block its signals or expect _bucket_combo_changed to run.
    QObject::connect(ui->bucket_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), widget,
                     [this](int) { _bucket_combo_changed(); });
}

// ---------------------------------------------------------------- buckets

void S3Explorer::_setup_bucket_combo()
{
    QComboBox* combo = widget->ui->bucket_combo;
    // Without the block, clearing and refilling could select "Load Buckets" and so start a listing
    // nobody asked for.
    const QSignalBlocker block(combo);
    combo->clear();
    combo->setPlaceholderText(QStringLiteral("Type or select bucket"));
    combo->addItem(LOAD_BUCKETS);
    // No entry is selected, so the placeholder shows and picking "Load Buckets" counts as a change
    // of index.
    combo->setCurrentIndex(-1);
}

void S3Explorer::_bucket_combo_changed()
{
    QComboBox* combo = widget->ui->bucket_combo;
    const QString text = combo->currentText();
    if (text.toLower() == LOAD_BUCKETS.toLower()) {
        // Takes the selection off the command entry so that it can be picked again. This calls the
        // handler once more with an empty text, which clears the tree and hides the preview.
        combo->setCurrentIndex(-1);
        _load_buckets();
        return;
    }
    // The tree belongs to the bucket browsed last, so it is emptied for another text and also when
    // nothing has been browsed yet.
    if (!last_browsed_bucket || text != *last_browsed_bucket) {
        _set_tree_model(nullptr);
        if (preview_manager)
            preview_manager->hide();
    }
}

void S3Explorer::_load_buckets() { _on_load_buckets(true); }

// Checks the configuration and the client first and starts the thread only when both are there.
// With show_error false, as after a change of node, a missing credential ends the call without a
// message box.
void S3Explorer::_on_load_buckets(bool show_error)
{
    const auto [conn_conf, error] = get_conn_conf();
    if (!error.isEmpty()) {
        if (show_error)
            notice_box->error(error);
        return;
    }
    const WebSocketClientPtr client = get_explore_webs_client(show_error);
    if (!client) {
        logger.warning(QStringLiteral("Unable to get webs_client. Couldn't list buckets."));
        return;
    }
    auto* thread = new ListBucketsThread(parent_widget, bench_state, api_manager, client, conn_conf);
    // The listing may finish after this explorer is gone; the callback checks the token before it
    // touches any member.
    const std::weak_ptr<int> alive = _alive_token();
    bench_state->thread_manager->start_dynamic_thread(thread, [this, alive](QThread* t) {
        if (!alive.expired())
            _on_load_buckets_finished(static_cast<ListBucketsThread*>(t));
    });
}

void S3Explorer::_on_load_buckets_finished(ListBucketsThread* thread)
{
    if (!widget)
        return;
    // A missing response and a response without a list are treated alike: the combo goes back to
    // its "Load Buckets" entry, from which the user can try again.
    if (!thread || !thread->list_buckets_response || !thread->list_buckets_response->buckets) {
        _setup_bucket_combo();
        if (thread && thread->op_result.error)
            notice_box->error(QStringLiteral("Could not list the S3 buckets: ") + thread->op_result.msg,
                              thread->op_result.details.value_or(QString()), QString(), thread->op_result.is_user_error);
        return;
    }
    QComboBox* combo = widget->ui->bucket_combo;
    // Signals are not blocked here: the index ends on the prompt entry, _bucket_combo_changed runs
    // and the tree of the earlier listing is dropped.
    combo->clear();
    combo->addItem(PLEASE_SELECT);
    combo->addItems(*thread->list_buckets_response->buckets);
    combo->setCurrentIndex(0);
}

// ---------------------------------------------------------------- credentials

void S3Explorer::_setup_ui()
{
    _setup_bucket_combo();
    _setup_cloud_config_combo();
    // Called by hand because the combo's activated signal fires for a user's choice only, not for
    // the filling above.
    _cloud_config_combo_changed();
}

void S3Explorer::_setup_cloud_config_combo()
{
    QComboBox* combo = widget->ui->cloud_config_combo;
    combo->clear();
    const QList<CloudConfPtr> confs = bench_state->cloud_manager->cloud_conf_manager->get_cloud_config_list();
    // Counts positions in the full list, while entry counts the configurations really added. With
    // three configurations, the first without credentials and default index 2, the third one is
    // added as entry 1, and that entry is selected.
    const int default_index = core_conf->cloud__default_config_index();
    int entry = 0;
    for (int pos = 0; pos < confs.size(); ++pos) {
        const CloudConfPtr& conf = confs.at(pos);
        if (!conf || !has_credentials(*conf)) {
            logger.warning(QStringLiteral("Cloud auth is not found for cloud config -> profile : ")
                           + (conf ? conf->cloud_auth().aws_profile : QString()) + QStringLiteral(" , username: ")
                           + (conf ? conf->user_name() : QString())
                           + QStringLiteral(". Discarding to add to cloud config combo..."));
            continue;
        }
        const QString text = conf->user_name() + QStringLiteral(" - ") + conf->account_id();
        if (pos == default_index) {
            combo->addItem(text + QStringLiteral(" - Default"), QVariant::fromValue(conf));
            combo->setCurrentIndex(entry);
        } else {
            combo->addItem(text, QVariant::fromValue(conf));
        }
        ++entry;
    }
    // Carries no data, which is how selected_cloud_config tells it from a configuration. With no
    // usable configuration it is the only entry.
    combo->addItem(OWN_CREDENTIALS);
}

// Null stands for keys typed by the user, and also for a panel that is not built yet.
CloudConfPtr S3Explorer::selected_cloud_config() const
{
    if (!widget)
        return nullptr;
    const QVariant data = widget->ui->cloud_config_combo->currentData();
    return data.canConvert<CloudConfPtr>() ? data.value<CloudConfPtr>() : nullptr;
}

void S3Explorer::_change_access_keys_visible_state(bool visible)
{
    Ui_S3WidgetBase* ui = widget->ui.get();
    ui->aws_access_key_edit->setVisible(visible);
    ui->aws_access_key_label->setVisible(visible);
    ui->aws_secret_key_edit->setVisible(visible);
    ui->aws_secret_key_label->setVisible(visible);
}

// A chosen configuration brings its own credentials, so the key fields show only when none is
// chosen.
void S3Explorer::_cloud_config_combo_changed() { _change_access_keys_visible_state(!selected_cloud_config()); }

// ---------------------------------------------------------------- tree

void S3Explorer::_on_browse()
{
    if (!_verify_cloud_node())
        return;
    if (preview_manager)
        preview_manager->hide();
    const QString text = widget ? widget->ui->bucket_combo->currentText().toLower() : QString();
    // The prompt entries are not buckets. The prefix test cannot hit a real one, since bucket
    // names contain no spaces.
    if (text.isEmpty() || text.startsWith(QLatin1String("please select")) ||
        text.startsWith(QLatin1String("load buckets"))) {
        notice_box->error(QStringLiteral("Please select or type a bucket to browse"), QString(),
                          QStringLiteral("No bucket selected"), true);
        return;
    }
    // The bucket is remembered only when the call succeeds, so a failed browse does not count as
    // the tree's bucket.
    if (get_tree_view_elements(QString(), std::nullopt)) {
        navigate_widget_box->expand_layout();
        last_browsed_bucket = text;
    }
}

void S3Explorer::_on_tree_view_item_click(const QModelIndex& index)
{
    const LVXDirectoryTreeElementPtr element = LVXDirectoryTreeModel::element_at(index);
    Q_ASSERT(element);
    if (!element)
        return;
    selected_tree_element = element;
    bench_state->signals_->on_explore_select_key(element->key);
    // Holds at most one key after a click: data/a.csv gives that key, a folder gives its own key,
    // and data/notes.txt leaves the list empty so that no preview starts.
    widget->s3_keys.clear();
    if (!element->is_folder && is_data_key(element->key))
        widget->s3_keys = QStringList{element->key};
    if (widget->s3_keys.isEmpty() && element->is_folder)
        widget->s3_keys = QStringList{element->key};
    if (preview_manager)
        preview_manager->hide_data();
    // Only a load task previews the clicked item. The key is stored by now, as get_conn_conf takes
    // it from s3_keys.
    if (explore_task && explore_task->mode == ExploreMode::LOAD && !widget->s3_keys.isEmpty()) {
        bench_state->signals_->on_show_status_bar(QStringLiteral("Getting preview..."), 5000);
        if (preview_manager)
            preview_manager->display_start();
        get_preview_data();
    }
}

void S3Explorer::_on_tree_view_item_double_click(const QModelIndex& index)
{
    const LVXDirectoryTreeElementPtr element = _select_double_clicked_element(index);
    if (!element)
        return;
    // Cleared first, so a double click on a folder or another kind of file leaves no earlier key
    // behind.
    widget->s3_keys.clear();
    if (element->is_folder || !is_data_key(element->key))
        return;
    // Stored before the signal, so a handler that asks for get_conn_conf finds the key.
    widget->s3_keys = QStringList{element->key};
    bench_state->signals_->on_quick_load();
}

// ---------------------------------------------------------------- frame

void S3Explorer::display()
{
    if (!widget_box)
        create_widgets_and_event_handlers();
    widget_box->setVisible(true);
    widget_box->expand_layout();
    navigate_widget_box->setVisible(true);
    navigate_widget_box->expand_layout();
}

void S3Explorer::hide()
{
    // Comes before the check below because the preview can be showing even if this panel was never
    // built.
    if (preview_manager)
        preview_manager->hide();
    if (!widget_box)
        return;
    widget_box->collapse_layout();
    widget_box->setVisible(false);
    navigate_widget_box->collapse_layout();
    navigate_widget_box->setVisible(false);
}

// Refilling the combos drops the bucket typed or selected and goes back to the default
// configuration. Before the first display there is nothing to refresh.
void S3Explorer::refresh_ui()
{
    if (widget)
        _setup_ui();
}

// ---------------------------------------------------------------- engine

ConnConfAnswer S3Explorer::get_conn_conf() { return _conn_conf(false); }

// Differs from get_conn_conf in leaving out the keys selected in the tree.
ConnConfAnswer S3Explorer::get_transfer_conn_conf() { return _conn_conf(true); }

// Credentials come from one of three places: the node's own role, in which case no keys are sent,
// the fields typed by the user, or the chosen configuration. On a problem the configuration is
// null and the text says what is wrong; on success the text is empty.
ConnConfAnswer S3Explorer::_conn_conf(bool for_transfer)
{
    if (!widget)
        return {nullptr, QStringLiteral("Conn Conf is not ready")};
    QString key_id, secret, token, region;
    const CloudConfPtr conf = selected_cloud_config();
    bool send_auth_keys = true;
    const CloudNodePtr node = bench_state->current_ready_node();
    // A node with the configuration's instance profile reads with its own
    // role, except for a user who signs in with MFA: the node's S3 calls
    // take the session's keys and token (kept in memory, sent only inside
    // the request to the node).
    if (node && !node->instance_profile_name.isEmpty() && conf && !conf->instance_profile_name().isEmpty() &&
        conf->instance_profile_name() == node->instance_profile_name && conf->mfa_device().isEmpty())
        send_auth_keys = false;
    if (send_auth_keys) {
        // Typed keys come without a session token or a region; the region is filled in further
        // down.
        if (!conf) {
            key_id = widget->ui->aws_access_key_edit->text();
            if (key_id.isEmpty())
                return {nullptr, QStringLiteral("Please select or enter AWS access key id")};
            secret = widget->ui->aws_secret_key_edit->text();
            if (secret.isEmpty())
                return {nullptr, QStringLiteral("Please select or enter AWS secret access key")};
        } else {
            // A local copy, so keys resolved from a profile are not written into the stored
            // configuration. A stored key id takes precedence: the profile is resolved only when
            // there is none.
            CloudAuth auth = conf->cloud_auth();
            if (auth.aws_access_key_id.isEmpty() && !auth.aws_profile.isEmpty()) {
                // A profile's keys live on this machine only: the node gets them.
                const aws::AwsCredentials c = aws::AwsClient::resolve_credentials(auth);
                auth.aws_access_key_id = c.access_key_id;
                auth.aws_secret_access_key = c.secret_access_key;
                auth.aws_session_token = c.session_token;
            }
            key_id = auth.aws_access_key_id;
            secret = auth.aws_secret_access_key;
            token = auth.aws_session_token;
            region = conf->cloud_region_name();
        }
    }
    // Empty for typed keys, for a node using its own role and for a configuration without a
    // region. If there is no default configuration either, it stays empty.
    if (region.isEmpty()) {
        if (const CloudConfPtr def = bench_state->cloud_manager->cloud_conf_manager->get_default_cloud_conf())
            region = def->cloud_region_name();
    }
    const QString bucket = widget->ui->bucket_combo->currentText();
    QStringList keys = for_transfer ? QStringList() : widget->s3_keys;
    // One unsuitable key refuses the whole request: data/a.csv and data/ pass, data/notes.txt does
    // not. A folder is recognised by its trailing slash.
    for (const QString& key : keys)
        if (!key.endsWith(QLatin1String(".csv")) && !key.endsWith(QLatin1String(".parquet")) &&
            !key.endsWith(QLatin1Char('/')))
            return {nullptr, QStringLiteral("Please select ['.csv', '.parquet'] files or a directory only")};
    // Saving replaces the list after the check above, so the target key may have any ending. With
    // no get_explorer_selected_key set, the list holds one empty key and is not itself empty.
    if (explore_task && explore_task->mode == ExploreMode::SAVE)
        keys = QStringList{bench_state->get_explorer_selected_key ? bench_state->get_explorer_selected_key()
                                                                  : QString()};
    return {std::make_shared<S3ConnConf>(region, QString(), std::nullopt, key_id, secret, token, bucket, keys),
            QString()};
}

// Deletes nothing and answers false whatever the arguments.
bool S3Explorer::_delete_key(const QString&, bool) { return false; }
