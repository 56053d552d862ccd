/*
 * Lets the user browse, preview, load and delete files on the selected cloud node through a tree
 * view. A node change drops the tree's model and the selection, then either hides the explorer or
 * lists the new node. The model doubles as the marker of a current listing: display() lists only
 * when there is none. Widgets are built on first need, so code that may run before that checks
 * navigate_widget_box. Deletion is sent to the node as a request over a web socket client.
 */
#include "lumivorex/node_disk_source/NodeFileExplorer.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/fold_box/CollapsibleBox.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/source_preview/PreviewManager.h"

#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/FileRequests.h"

#include <QVBoxLayout>

using namespace lumivorexcore;

NodeFileExplorer::NodeFileExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout,
                                   PreviewManager* preview_manager, std::shared_ptr<APIManager> api_manager,
                                   AppState* bench_state, ExploreTaskPtr explore_task)
    : CloudNodeExplorer(parent_widget, parent_v_layout, preview_manager, std::move(api_manager), bench_state,
                        std::move(explore_task)),
      _context(std::make_unique<QObject>())
{
    conn_type = LVXConn::NODE_FILE;
    // Needs _context, which the initialiser list has already made by now.
    _connect_to_global_signals();
}

NodeFileExplorer::~NodeFileExplorer() = default;

void NodeFileExplorer::_connect_to_global_signals()
{
    // The lambda captures this, so it is registered with _context, an object this explorer owns
    // and which is destroyed along with it.
    bench_state->signals_->connect_to_on_selected_cloud_node_changed([this] { _on_selected_cloud_node_changed(); },
                                                                     _context.get());
}

void NodeFileExplorer::create_widgets_and_event_handlers()
{
    // Makes repeated calls harmless: once the section exists, no second one is built.
    if (navigate_widget_box)
        return;
    _build_navigate_section();
}

void NodeFileExplorer::_on_show_without_model()
{
    bench_state->signals_->on_show_status_bar(QStringLiteral("Please select or create a new cloud node"));
}

void NodeFileExplorer::_on_selected_cloud_node_changed()
{
    update_node_instance_id_webs_client_dict();
    // The listing and the selection belong to the node left: they go at once
    // (a file picked in the old tree must not name the new node's), so
    // display() lists the chosen node when this explorer is shown again.
    selected_tree_element.reset();
    _reset_ui();
    // Lists at once only if a node is ready and this explorer is the active one. Otherwise the
    // cleared tree makes the next display() with a ready node do the listing.
    if (!bench_state->current_ready_node() || bench_state->active_conn_explorer != this) {
        hide();
        return;
    }
    _on_browse();
}

void NodeFileExplorer::_on_browse()
{
    if (!_verify_cloud_node())
        return;
    // A node change can lead here as well as display(), so the widgets are built if needed before
    // the listing is requested.
    if (!navigate_widget_box)
        create_widgets_and_event_handlers();
    get_tree_view_elements(std::nullopt, std::nullopt);
}


void NodeFileExplorer::_on_tree_view_item_click(const QModelIndex& index)
{
    const LVXDirectoryTreeElementPtr element = _select_clicked_element(index);
    if (!element)
        return;
    // Only LOAD mode previews on a single click. The suffix match is case sensitive: sales.csv
    // gets a preview, sales.CSV is just selected.
    const bool load = explore_task && explore_task->mode == ExploreMode::LOAD;
    if (load && (element->key.endsWith(QLatin1String(".csv")) || element->key.endsWith(QLatin1String(".parquet"))))
        get_preview_data();
}

void NodeFileExplorer::_on_tree_view_item_double_click(const QModelIndex& index)
{
    const LVXDirectoryTreeElementPtr element = _select_double_clicked_element(index);
    if (!element)
        return;
    // Folders and placeholder rows carry no file to load, so a double click on them ends with the
    // selection.
    if (element->is_folder || element->is_placeholder())
        return;
    bench_state->signals_->on_quick_load();
}

ConnConfAnswer NodeFileExplorer::get_conn_conf()
{
    // The callback may be unset, and calling an empty one would fail; an empty key is used then.
    const QString key = bench_state->get_explorer_selected_key ? bench_state->get_explorer_selected_key() : QString();
    return {std::make_shared<NodeFileConnConf>(key), QString()};
}


void NodeFileExplorer::display()
{
    logger.debug(QStringLiteral("Explore opening for tab: ")
                 + ((explore_task && explore_task->tab_id) ? QString::number(*explore_task->tab_id)
                                                           : QStringLiteral("None")));
    // Must come before the model check below, which dereferences navigate_tree_view.
    if (!navigate_widget_box)
        create_widgets_and_event_handlers();
    _show_widget(true);
    // Without a ready node the tree is emptied. With one, an existing model is kept, so coming
    // back to the same node does not list it again.
    if (!bench_state->current_ready_node())
        _reset_ui();
    else if (!navigate_tree_view->model())
        _on_browse();
}

void NodeFileExplorer::hide()
{
    if (preview_manager)
        preview_manager->hide();
    // A node change can call this before the first display(), when there is no widget to hide yet.
    if (navigate_widget_box)
        _show_widget(false);
}

// Unlike display(), this neither builds widgets nor lists files, and it does nothing while another
// explorer is active.
void NodeFileExplorer::show_ui()
{
    if (bench_state->active_conn_explorer == this)
        _show_widget(true);
}

void NodeFileExplorer::_reset_ui()
{
    logger.debug(QStringLiteral("Resetting UI started"));
    _set_tree_model(nullptr);
    logger.debug(QStringLiteral("Resetting UI finished"));
}

bool NodeFileExplorer::_delete_key(const QString& key, bool is_folder)
{
    const QString kind = is_folder ? QStringLiteral("folder") : QStringLiteral("file");
    const CloudNodePtr node = bench_state->current_ready_node();
    const QString node_name = node ? node->name : QString();
    // Checked before a client is fetched or a request sent, so a protected key never reaches the
    // node from here.
    if (is_protected_key(key)) {
        notice_box->error(QStringLiteral("Couldn't delete : ") + key + QStringLiteral(". Check for details."),
                          QStringLiteral("This key cannot be deleted."));
        return false;
    }
    logger.info(QStringLiteral("Deleting ") + kind + QLatin1Char(' ') + key + QStringLiteral(" in node : ") + node_name);
    auto [conn_conf, err] = get_conn_conf();
    DeleteKeysRequest request;
    request.keys = QStringList{key};
    // Set for folders only: deleting the folder "data/" also asks for the keys under it, deleting
    // "a.csv" asks for that key alone.
    request.delete_sub_keys = is_folder;
    request.conn_conf = conn_conf;
    const WebSocketClientPtr client = get_explore_webs_client(true);
    if (!client)
        return false;
    const ApiResponsePtr response = api_manager->get_response(request, client);
    // No response at all counts as a failure too, reported with an empty message. True is returned
    // only after the node has confirmed the deletion.
    if (!response || !response->op_result.success) {
        const QString msg = response ? response->op_result.msg : QString();
        logger.error(QStringLiteral("Couldn't delete ") + kind + QLatin1Char(' ') + key + QStringLiteral(" in node : ")
                     + node_name + QStringLiteral(". op_result.msg : ") + msg);
        notice_box->error(QStringLiteral("Couldn't delete : ") + key + QStringLiteral(". Check for details."), msg);
        return false;
    }
    logger.info(QStringLiteral("Deleted ") + kind + QLatin1Char(' ') + key + QStringLiteral(" in node : ") + node_name);
    return true;
}


