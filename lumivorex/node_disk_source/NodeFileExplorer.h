#pragma once
// The explorer of the current cloud node's files. Folders are listed by the
// node's worker in listing threads; in a load task a click on a ".csv" or
// ".parquet" file previews it on the node; a double-click asks the Explore tab
// for a quick load (not in a save task). New folders and deletions are node
// requests sent from the GUI thread. A change of node drops the cached
// workers of nodes that are no longer ready and lists the new node's root.
#include "lumivorex/source_contract/CloudNodeExplorer.h"

#include <QPointer>

class CollapsibleBox;
class QVBoxLayout;

class NodeFileExplorer : public CloudNodeExplorer {
public:
    NodeFileExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
                     std::shared_ptr<lumivorexcore::APIManager> api_manager, AppState* bench_state,
                     ExploreTaskPtr explore_task);
    ~NodeFileExplorer() override;

    void _connect_to_global_signals();
    void create_widgets_and_event_handlers() override;
    void _show_widget(bool show);
    void _on_selected_cloud_node_changed();
    void _on_browse();
    void _on_tree_view_expand(const QModelIndex& index);
    void _on_tree_view_item_click(const QModelIndex& index);
    void _on_tree_view_item_double_click(const QModelIndex& index);
    ConnConfAnswer get_conn_conf() override;
    void on_tree_view_elements_ready(const std::vector<LVXDirectoryTreeElementPtr>& elements,
                                     const std::optional<QString>& parent_element_uuid = std::nullopt) override;
    void display() override;
    void hide() override;
    void _create_folder(const QString& full_path) override;
    bool _delete_key(const QString& key, bool is_folder) override;
    void _resize_columns_to_navigate_tree_view_contents();
    void _reset_ui();
    void reload() override { _on_browse(); }
    void show_ui() override;
    QString class_name() const override { return QStringLiteral("NodeFileExplorer"); }

    QPointer<CollapsibleBox> navigate_widget_box;
    QPointer<QVBoxLayout> navigate_v_layout;

private:
    std::unique_ptr<QObject> _context;
};
