#include "lumivorex/disk_source/LocalFileExplorer.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/fold_box/CollapsibleBox.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/source_preview/PreviewManager.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/log/LogManager.h"

#include <QDir>
#include <QVBoxLayout>

using namespace lumivorexcore;

LocalFileExplorer::LocalFileExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout,
                                     PreviewManager* preview_manager, std::shared_ptr<APIManager> api_manager,
                                     AppState* bench_state, ExploreTaskPtr explore_task)
    : CloudNodeExplorer(parent_widget, parent_v_layout, preview_manager, std::move(api_manager), bench_state,
                        std::move(explore_task))
{
    conn_type = LVXConn::LOCAL_FILE;
}

void LocalFileExplorer::create_widgets_and_event_handlers()
{
    if (navigate_widget_box)
        return;
    _build_navigate_section();
}

void LocalFileExplorer::display_default_data()
{
    _on_browse();
    _set_default_key();
}

void LocalFileExplorer::_set_default_key()
{
    QString path = CoreDef::user_home();
    if (!_go_to_path(path))
        return;
    path = QDir(path).filePath(QStringLiteral("samples"));
    if (!_go_to_path(path))
        return;
    _go_to_path(QDir(path).filePath(QStringLiteral("data")));
}

bool LocalFileExplorer::_go_to_path(const QString& path)
{
    LVXDirectoryTreeModel* model = directory_model();
    if (!model)
        return false;
    const std::optional<QModelIndex> index = model->find_by_key(QDir::cleanPath(path));
    if (!index)
        return false;
    navigate_tree_view->expand(*index);
    return true;
}

void LocalFileExplorer::_on_browse() { get_tree_view_elements(std::nullopt, std::nullopt); }


bool LocalFileExplorer::is_pickle(const QString& key)
{
    return key.endsWith(QLatin1String(".pickle")) || key.endsWith(QLatin1String(".pickle.zip"));
}

bool LocalFileExplorer::is_previewable(const QString& key)
{
    return key.endsWith(QLatin1String(".csv")) || key.endsWith(QLatin1String(".lvx")) || is_pickle(key);
}

bool LocalFileExplorer::is_quick_loadable(const QString& key)
{
    return is_previewable(key) || key.endsWith(QLatin1String(".ws"));
}

bool LocalFileExplorer::_confirm_pickle(const QString& key)
{
    const auto answer = notice_box->question(
        QStringLiteral("%1 is a pickle file. Reading a pickle file runs the code it holds, which can do anything "
                       "on this computer.\n\nOpen it only if you trust where it came from. Open it?")
            .arg(QDir::toNativeSeparators(key)),
        QString(), QStringLiteral("Pickle file"), QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

void LocalFileExplorer::_on_tree_view_item_click(const QModelIndex& index)
{
    const LVXDirectoryTreeElementPtr element = LVXDirectoryTreeModel::element_at(index);
    Q_ASSERT(element);
    if (!element)
        return;
    selected_tree_element = element;
    bench_state->signals_->on_explore_select_key(element->key);
    if (preview_manager)
        preview_manager->hide_data();
    if (element->is_folder)
        return;
    if (!is_previewable(element->key))
        return;
    if (is_pickle(element->key) && !_confirm_pickle(element->key))
        return;
    get_preview_data();
}

void LocalFileExplorer::_on_tree_view_item_double_click(const QModelIndex& index)
{
    const LVXDirectoryTreeElementPtr element = LVXDirectoryTreeModel::element_at(index);
    Q_ASSERT(element);
    if (!element)
        return;
    selected_tree_element = element;
    if (element->is_folder || !is_quick_loadable(element->key))
        return;
    if (is_pickle(element->key) && !_confirm_pickle(element->key))
        return;
    bench_state->signals_->on_quick_load();
}

ConnConfAnswer LocalFileExplorer::get_conn_conf()
{
    const QString key = bench_state->get_explorer_selected_key ? bench_state->get_explorer_selected_key() : QString();
    return {std::make_shared<LocalFileConnConf>(key), QString()};
}

bool LocalFileExplorer::get_tree_view_elements(const std::optional<QString>& prefix,
                                               const std::optional<QString>& element_uuid)
{
    std::vector<ObjectStorageMeta> listing = local_file_meta_tree.get_tree(prefix);
    on_tree_view_elements_ready(_convert_to_tree_element_list(std::move(listing)), element_uuid);
    display();
    return true;
}


void LocalFileExplorer::get_preview_data()
{
    auto [conn_conf, err] = get_conn_conf();
    if (!err.isEmpty()) {
        notice_box->error(err);
        return;
    }
    const QString file_path = conn_conf->file_path;
    try {
        const FileReadStats stats = local_file.get_file_read_stats(file_path);
        const int64_t sample_size = stats.preview_df ? stats.preview_df->row_count() : 0;
        preview_manager->display(stats.preview_df, stats.file_size, sample_size, stats.estimated_rows);
        on_preview_ready(file_path, stats.estimated_rows);
    } catch (...) {
        logger.debug(QStringLiteral("Could not preview ") + file_path, true);
    }
}

void LocalFileExplorer::display()
{
    if (!navigate_widget_box)
        create_widgets_and_event_handlers();
    _show_widget(true);
}

void LocalFileExplorer::hide()
{
    if (preview_manager)
        preview_manager->hide();
    if (navigate_widget_box)
        _show_widget(false);
}

void LocalFileExplorer::_create_folder(const QString& full_path) { local_file.create_folder(full_path); }

bool LocalFileExplorer::_delete_key(const QString&, bool) { return false; }


