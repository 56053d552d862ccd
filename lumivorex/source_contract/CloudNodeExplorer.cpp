#include "lumivorex/source_contract/CloudNodeExplorer.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/fold_box/CollapsibleBox.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/source_contract/ExplorerThreads.h"
#include "lumivorex/source_preview/PreviewManager.h"

#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/FileRequests.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QVBoxLayout>

#include <algorithm>

using namespace lumivorexcore;

CloudNodeExplorer::CloudNodeExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout,
                                     PreviewManager* preview_manager, std::shared_ptr<APIManager> api_manager,
                                     AppState* bench_state, ExploreTaskPtr explore_task)
    : IExploreConnections(parent_widget, parent_v_layout, preview_manager, std::move(api_manager), bench_state,
                          std::move(explore_task))
{
}

CloudNodeExplorer::~CloudNodeExplorer()
{
    if (navigate_tree_view)
        navigate_tree_view->setModel(nullptr);
}

void CloudNodeExplorer::_show_widget(bool show)
{
    if (show) {
        if (!navigate_tree_view || !navigate_tree_view->model()) {
            _on_show_without_model();
            return;
        }
        navigate_widget_box->expand_layout();
        navigate_widget_box->setVisible(true);
    } else {
        navigate_widget_box->collapse_layout();
        navigate_widget_box->setVisible(false);
    }
}

void CloudNodeExplorer::_build_navigate_section()
{
    navigate_widget_box = new CollapsibleBox(parent_widget, QStringLiteral("Navigate"));
    navigate_tree_view = new QTreeView(parent_widget);
    navigate_tree_view->setObjectName(QStringLiteral("navigate_tree_view"));
    navigate_tree_view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    navigate_tree_view->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    navigate_tree_view->setMinimumHeight(AppDef::NAVIGATE_BOX_MIN_HEIGHT);
    navigate_v_layout = new QVBoxLayout();
    navigate_v_layout->setObjectName(QStringLiteral("navigate_v_layout"));
    navigate_v_layout->setContentsMargins(15, 5, 10, 0);
    navigate_v_layout->addWidget(navigate_tree_view);
    navigate_widget_box->setContentLayout(navigate_v_layout);
    parent_v_layout->insertWidget(0, navigate_widget_box, 0, Qt::AlignTop);
    navigate_widget_box->collapse_layout();
    navigate_widget_box->setVisible(false);
    QObject::connect(navigate_tree_view, &QTreeView::expanded, navigate_tree_view,
                     [this](const QModelIndex& index) { _on_tree_view_expand(index); });
    QObject::connect(navigate_tree_view, &QTreeView::clicked, navigate_tree_view,
                     [this](const QModelIndex& index) { _on_tree_view_item_click(index); });
    QObject::connect(navigate_tree_view, &QTreeView::doubleClicked, navigate_tree_view,
                     [this](const QModelIndex& index) { _on_tree_view_item_double_click(index); });
}

void CloudNodeExplorer::_on_tree_view_expand(const QModelIndex& index)
{
    const LVXDirectoryTreeElementPtr element = LVXDirectoryTreeModel::element_at(index);
    Q_ASSERT(element);
    if (element && element->needs_load())
        get_tree_view_elements(element->key, element->uuid);
    _resize_columns_to_navigate_tree_view_contents();
}

LVXDirectoryTreeElementPtr CloudNodeExplorer::_select_clicked_element(const QModelIndex& index)
{
    const LVXDirectoryTreeElementPtr element = LVXDirectoryTreeModel::element_at(index);
    Q_ASSERT(element);
    if (!element)
        return nullptr;
    selected_tree_element = element;
    bench_state->signals_->on_explore_select_key(element->key);
    if (preview_manager)
        preview_manager->hide_data();
    return element;
}

LVXDirectoryTreeElementPtr CloudNodeExplorer::_select_double_clicked_element(const QModelIndex& index)
{
    if (explore_task && explore_task->mode == ExploreMode::SAVE)
        return nullptr;
    const LVXDirectoryTreeElementPtr element = LVXDirectoryTreeModel::element_at(index);
    Q_ASSERT(element);
    if (!element)
        return nullptr;
    selected_tree_element = element;
    return element;
}

void CloudNodeExplorer::on_tree_view_elements_ready(const std::vector<LVXDirectoryTreeElementPtr>& elements,
                                                    const std::optional<QString>& parent_element_uuid)
{
    if (!parent_element_uuid || parent_element_uuid->isEmpty()) {
        _set_tree_model(std::make_unique<LVXDirectoryTreeModel>(elements));
    } else {
        LVXDirectoryTreeModel* model = directory_model();
        const std::optional<QModelIndex> index = model ? model->find_by_uuid(*parent_element_uuid) : std::nullopt;
        if (!index) {
            logger.debug(QStringLiteral("Listing of a folder no longer in the tree dropped"));
            return;
        }
        LVXDirectoryTreeModel::element_at(*index)->children_loaded = true;
        model->refresh_children(*index, std::vector<TreeElementPtr>(elements.begin(), elements.end()));
    }
    _resize_columns_to_navigate_tree_view_contents();
}

void CloudNodeExplorer::_resize_columns_to_navigate_tree_view_contents()
{
    if (!navigate_tree_view)
        return;
    navigate_tree_view->resizeColumnToContents(LVXDirectoryTreeModel::COLUMN_INDEX_NAME);
    navigate_tree_view->resizeColumnToContents(LVXDirectoryTreeModel::COLUMN_INDEX_LAST_MODIFIED);
    navigate_tree_view->resizeColumnToContents(LVXDirectoryTreeModel::COLUMN_INDEX_SIZE);
}

LVXDirectoryTreeModel* CloudNodeExplorer::directory_model() const
{
    if (!navigate_tree_view)
        return nullptr;
    return dynamic_cast<LVXDirectoryTreeModel*>(navigate_tree_view->model());
}

void CloudNodeExplorer::_set_tree_model(std::unique_ptr<LVXDirectoryTreeModel> model)
{
    if (navigate_tree_view)
        navigate_tree_view->setModel(model.get());
    _model = std::move(model);
}

QString CloudNodeExplorer::_root_prefix() const
{
    LVXDirectoryTreeModel* model = directory_model();
    if (!model || model->root_elements.empty())
        return QString();
    return model->root_elements.front()->prefix;
}

QString CloudNodeExplorer::listed_folder() const
{
    const QString prefix = _root_prefix();
    return prefix.isEmpty() ? CoreDef::NODE_HOME_PATH() : prefix;
}

void CloudNodeExplorer::on_preview_ready(const std::optional<QString>& key, int64_t total_rows)
{
    LVXDirectoryTreeModel* model = directory_model();
    if (!model || !key)
        return;
    const std::optional<QModelIndex> index = model->find_by_key(*key);
    if (!index)
        return;
    LVXDirectoryTreeModel::element_at(*index)->total_rows = total_rows;
    model->reset_data();
}

QString CloudNodeExplorer::check_new_folder_name(const QString& name)
{
    if (name.trimmed().isEmpty())
        return QStringLiteral("Please give the new folder a name.");
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QStringLiteral("A folder name cannot hold '/' or '\\'.");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("A folder name cannot be '.' or '..'.");
    return QString();
}

bool CloudNodeExplorer::is_protected_key(const QString& key) const
{
    QString k = key.trimmed();
    if (k.isEmpty() || k == QLatin1String(LVXDirectoryTreeElement::LOADING_TEXT))
        return true;
    while (k.size() > 1 && (k.endsWith(QLatin1Char('/')) || k.endsWith(QLatin1Char('\\'))))
        k.chop(1);
    if (k == QLatin1String("/") || k == QLatin1String("\\") || QDir(k).isRoot())
        return true;
    auto same = [&k](QString other) {
        while (other.size() > 1 && (other.endsWith(QLatin1Char('/')) || other.endsWith(QLatin1Char('\\'))))
            other.chop(1);
        return !other.isEmpty() && other == k;
    };
    return same(_root_prefix()) || same(CoreDef::NODE_HOME_PATH());
}

void CloudNodeExplorer::on_delete()
{
    LVXDirectoryTreeModel* model = directory_model();
    if (!model)
        return;
    const QModelIndex current = navigate_tree_view->currentIndex();
    if (!current.isValid())
        return;
    const LVXDirectoryTreeElementPtr element = LVXDirectoryTreeModel::element_at(current);
    if (!element)
        return;
    if (element->is_placeholder() || is_protected_key(element->key)) {
        notice_box->error(QStringLiteral("This item cannot be deleted: select a file or a folder inside the listed "
                                         "folder."),
                          QString(), QString(), true);
        return;
    }
    const QString msg = element->is_folder
                            ? QStringLiteral("Are you sure to delete\nall files and folders under:\n") + element->key
                            : QStringLiteral("Are you sure to delete\n") + element->key;
    const auto answer = notice_box->question(msg, QString(), QStringLiteral("Confirm delete"),
                                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
        logger.debug(QStringLiteral("None Selected"));
        return;
    }
    logger.debug(QStringLiteral("Yes Selected"));
    if (_delete_key(element->key, element->is_folder)) {
        logger.debug(QStringLiteral("Delete successful. Refreshing"));
        // The deleted row, wherever it is now (a listing may have moved it).
        if (LVXDirectoryTreeModel* now = directory_model()) {
            const std::optional<QModelIndex> row = now->find_by_uuid(element->uuid);
            if (row)
                now->delete_node(*row);
        }
    }
}

void CloudNodeExplorer::on_new_folder()
{
    LVXDirectoryTreeModel* model = directory_model();
    if (!model)
        return;
    QString target = _root_prefix();
    LVXDirectoryTreeElementPtr folder;
    if (selected_tree_element && selected_tree_element->is_folder) {
        folder = selected_tree_element;
        target = folder->key;
    }
    if (!target.isEmpty() && !target.endsWith(QLatin1Char('/')))
        target += QLatin1Char('/');
    bool ok = false;
    const QString folder_name = InputDialogs::get_text(
        parent_widget, QStringLiteral("Create new folder"), QStringLiteral("Create New Folder under : \n ") + target,
        QLineEdit::Normal, QStringLiteral("New_Folder"), &ok);
    if (!ok)
        return;
    const QString refusal = check_new_folder_name(folder_name);
    if (!refusal.isEmpty()) {
        notice_box->error(refusal, QString(), QString(), true);
        return;
    }
    _create_folder(target + folder_name);
    // The folder may have left the tree while the dialog was open.
    if (folder && model == directory_model() && model->find_by_uuid(folder->uuid))
        get_tree_view_elements(target, folder->uuid);
    else
        get_tree_view_elements(target, std::nullopt);
}

void CloudNodeExplorer::list_folder_again(const QString& key)
{
    LVXDirectoryTreeModel* model = directory_model();
    auto bare = [](QString k) {
        while (k.size() > 1 && k.endsWith(QLatin1Char('/')))
            k.chop(1);
        return k;
    };
    if (model)
        if (const std::optional<QModelIndex> index = model->find_by_key(key)) {
            const LVXDirectoryTreeElementPtr folder = LVXDirectoryTreeModel::element_at(*index);
            // A folder never opened lists itself when it is opened.
            if (folder && folder->is_folder && folder->children_loaded)
                get_tree_view_elements(folder->key, folder->uuid);
            return;
        }
    if (bare(key) == bare(listed_folder()))
        get_tree_view_elements();
}

bool CloudNodeExplorer::get_tree_view_elements(const std::optional<QString>& prefix,
                                               const std::optional<QString>& element_uuid)
{
    try {
        auto [conn_conf, err] = get_conn_conf();
        if (!err.isEmpty()) {
            notice_box->error(err);
            return false;
        }
        std::weak_ptr<int> alive = _alive_token();
        auto get_client = [this, alive](bool show_error) -> WebSocketClientPtr {
            // The explorer outlives its threads (the tab waits for them).
            if (alive.expired())
                return nullptr;
            return get_explore_webs_client(show_error);
        };
        auto* thread = new GetNavigateTreeViewElementsThread(parent_widget, bench_state, get_client, api_manager,
                                                             conn_conf, prefix, element_uuid);
        thread->listing_seq = ++_listing_seq;
        if (!element_uuid || element_uuid->isEmpty())
            _last_root_listing_seq = thread->listing_seq;
        bench_state->thread_manager->start_dynamic_thread(thread, [this, alive](QThread* t) {
            if (alive.expired())
                return;
            _on_api_get_tree_view_elements(static_cast<GetNavigateTreeViewElementsThread*>(t));
        });
        bench_state->signals_->on_show_status_bar(QStringLiteral("Reading files..."));
        return true;
    } catch (...) {
        logger.error(QStringLiteral("Exception occurred while getting object storage meta. prefix: ")
                         + prefix.value_or(QStringLiteral("None")) + QStringLiteral(" element_uuid: ")
                         + element_uuid.value_or(QStringLiteral("None")),
                     true);
        return false;
    }
}

void CloudNodeExplorer::_on_api_get_tree_view_elements(GetNavigateTreeViewElementsThread* thread)
{
    if (!thread || !thread->response)
        return;
    const ApiResponsePtr& response = thread->response;
    if (!response->op_result.success) {
        notice_box->error(QStringLiteral("Preview Error:\n\n") + response->op_result.msg + QLatin1Char('.'),
                          response->op_result.details.value_or(QString()));
        return;
    }
    auto meta = std::dynamic_pointer_cast<GetObjectStorageMetaResponse>(response);
    if (!meta) {
        // An answer of another kind is a broken invariant: debug builds say
        // so loudly, others drop it.
        if (CoreDef::DEBUG)
            throw LVXException(QStringLiteral("A folder listing was answered with a response of another kind"));
        logger.debug(QStringLiteral("response is None or not isinstance(response, GetObjectStorageMetaResponse)"));
        return;
    }
    // Answers of a node the user has left, or a root listing overtaken by a
    // newer one, would show (and let Delete act on) files that are not there.
    const CloudNodePtr current = bench_state->current_ready_node();
    if (thread->node && (!current || current->instance_id != thread->node->instance_id)) {
        logger.debug(QStringLiteral("Listing of another cloud node dropped"));
        return;
    }
    const bool root_listing = !thread->element_uuid || thread->element_uuid->isEmpty();
    if (root_listing && thread->listing_seq < _last_root_listing_seq) {
        logger.debug(QStringLiteral("Older root listing dropped"));
        return;
    }
    on_tree_view_elements_ready(_convert_to_tree_element_list(meta->meta_list), thread->element_uuid);
    show_ui();
}

std::vector<LVXDirectoryTreeElementPtr> CloudNodeExplorer::_convert_to_tree_element_list(
    std::vector<ObjectStorageMeta> list)
{
    // Each key is lowered once, not at every comparison.
    std::vector<std::pair<QString, size_t>> order;
    order.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i)
        order.emplace_back(list[i].key.toLower(), i);
    std::stable_sort(order.begin(), order.end(), [&list](const auto& a, const auto& b) {
        const bool fa = list[a.second].is_folder;
        const bool fb = list[b.second].is_folder;
        if (fa != fb)
            return fa;
        return a.first < b.first;
    });
    std::vector<LVXDirectoryTreeElementPtr> elements;
    elements.reserve(list.size());
    for (const auto& entry : order) {
        ObjectStorageMeta& meta = list[entry.second];
        std::vector<LVXDirectoryTreeElementPtr> sub_elements;
        const bool loaded = meta.is_folder && meta.children_loaded == StorageMetaChildrenLoadStatus::LOADED;
        if (loaded) {
            if (!meta.children.empty())
                sub_elements = _convert_to_tree_element_list(std::move(meta.children));
        } else if (meta.is_folder) {
            sub_elements.push_back(LVXDirectoryTreeElement::dummy_element());
        }
        elements.push_back(std::make_shared<LVXDirectoryTreeElement>(meta.name, meta.key, meta.prefix, meta.size,
                                                                     meta.is_folder, meta.last_modified,
                                                                     std::move(sub_elements), loaded));
    }
    return elements;
}

void CloudNodeExplorer::_create_folder(const QString& full_path)
{
    auto [conn_conf, err] = get_conn_conf();
    CreateFolderRequest request;
    request.full_path = full_path;
    request.conn_conf = conn_conf;
    const WebSocketClientPtr client = get_explore_webs_client(true);
    if (!client)
        return;
    const ApiResponsePtr response = api_manager->get_response(request, client);
    logger.debug(QStringLiteral("Create folder ") + full_path + QStringLiteral(": ")
                 + (response ? response->op_result.msg : QString()));
}
