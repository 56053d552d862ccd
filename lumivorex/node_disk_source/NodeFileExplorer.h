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
    void _on_show_without_model() override;
    void _on_selected_cloud_node_changed();
    void _on_browse();
    void _on_tree_view_item_click(const QModelIndex& index) override;
    void _on_tree_view_item_double_click(const QModelIndex& index) override;
    ConnConfAnswer get_conn_conf() override;
    void display() override;
    void hide() override;
    bool _delete_key(const QString& key, bool is_folder) override;
    void _reset_ui();
    void reload() override { _on_browse(); }
    void show_ui() override;
    QString class_name() const override { return QStringLiteral("NodeFileExplorer"); }


private:
    std::unique_ptr<QObject> _context;
};
