#pragma once
// The base of the explorers that show their source as a lazily loaded folder
// tree (local files, node files, S3). It lists folders through a worker thread
// on the current node's worker, installs listings through the subclass's
// on_tree_view_elements_ready, writes a preview's row count into the tree, and
// carries the New Folder and Delete commands over the subclass's storage hooks.
//
// Answers are tagged: a listing that comes from another node than the current
// one, or a root listing older than the latest root listing, is dropped.
#include "lumivorex/source_contract/IExploreConnections.h"
#include "lumivorex/tree_items/LVXDirectoryTreeModel.h"

#include "lumivorexcore/node/NodeFileOps.h"

#include <QPointer>
#include <QTreeView>

#include <memory>
#include <optional>
#include <vector>

class CollapsibleBox;
class GetNavigateTreeViewElementsThread;

class CloudNodeExplorer : public IExploreConnections {
public:
    CloudNodeExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
                      std::shared_ptr<lumivorexcore::APIManager> api_manager, AppState* bench_state,
                      ExploreTaskPtr explore_task);
    ~CloudNodeExplorer() override;

    void refresh_ui() override {}
    void reload() override {}
    void show_ui() override {}
    void display_default_data() override {}
    // Writes `total_rows` into the element of `key` (case ignored) and repaints.
    void on_preview_ready(const std::optional<QString>& key, int64_t total_rows) override;
    // The folder the root listing shows: the node's home, also while that is
    // empty (its node path then).
    QString listed_folder() const;

    // Installs a listing: a new model for a root listing (no or empty parent
    // uuid), otherwise the children of that folder, which becomes loaded. A
    // listing whose folder is no longer in the tree is dropped.
    virtual void on_tree_view_elements_ready(const std::vector<LVXDirectoryTreeElementPtr>& elements,
                                             const std::optional<QString>& parent_element_uuid = std::nullopt);
    // Lists a folder that still holds its placeholder, then fits the columns.
    virtual void _on_tree_view_expand(const QModelIndex& index);
    virtual void _on_tree_view_item_click(const QModelIndex& index) = 0;
    // What every click starts with: the row's element becomes the selected
    // one, its key goes to the Explore tab's selected-key line and the
    // preview is emptied. Null (nothing done) for an index without element.
    LVXDirectoryTreeElementPtr _select_clicked_element(const QModelIndex& index);
    virtual void _on_tree_view_item_double_click(const QModelIndex& index) = 0;
    // What every double click starts with: the row's element becomes the
    // selected one. Null (nothing done) while saving or for an index without
    // element.
    LVXDirectoryTreeElementPtr _select_double_clicked_element(const QModelIndex& index);
    // Fits the Name, Last Modified and Size columns to their contents.
    void _resize_columns_to_navigate_tree_view_contents();
    // Asks the explorer's node to make the folder (in the configuration
    // get_conn_conf gives); the listing refresh shows the result.
    virtual void _create_folder(const QString& full_path);
    // True only when the key was deleted (failures are reported by the hook).
    virtual bool _delete_key(const QString& key, bool is_folder) = 0;

    // Confirms (No by default) and deletes the tree's current item. A
    // placeholder row, an empty key and the root folder are refused.
    void on_delete() override;
    // Asks a folder name and creates the folder under the selected folder or
    // the root folder, then lists that folder again. A name with a path
    // separator, "." or "..", or no name, is refused.
    void on_new_folder();
    // Starts the listing of `prefix` (the root for none) in a thread; false
    // when it was not started.
    virtual bool get_tree_view_elements(const std::optional<QString>& prefix = std::nullopt,
                                        const std::optional<QString>& element_uuid = std::nullopt);
    void _on_api_get_tree_view_elements(GetNavigateTreeViewElementsThread* thread);
    // Folders first, then by key in lower case (stable); unlisted folders get
    // one placeholder child.
    static std::vector<LVXDirectoryTreeElementPtr> _convert_to_tree_element_list(
        std::vector<lumivorexcore::ObjectStorageMeta> cloud_node_file_meta_list);

    // Lists again the folder of `key` when the tree shows it: a listed folder
    // its children, the root folder the whole listing.
    void list_folder_again(const QString& key);

    // The reason a new folder name is refused; empty when it is acceptable.
    static QString check_new_folder_name(const QString& name);
    // True for a key that must never be deleted: empty, the placeholder's,
    // a file-system root or the root folder of the listing or of the node.
    bool is_protected_key(const QString& key) const;

    // The tree view's directory model, or null.
    LVXDirectoryTreeModel* directory_model() const;

    QPointer<QTreeView> navigate_tree_view;
    // The "Navigate" section around the tree; none until it is built.
    QPointer<CollapsibleBox> navigate_widget_box;
    QPointer<QVBoxLayout> navigate_v_layout;

protected:
    // Builds the "Navigate" section at the top of the explorer column, closed
    // and hidden, with the tree's expand, click and double-click connected.
    void _build_navigate_section();
    // Opens and shows the "Navigate" section, or closes and hides it. Showing
    // needs a model on the tree; without one the section stays as it is and
    // `_on_show_without_model()` runs.
    void _show_widget(bool show);
    virtual void _on_show_without_model() {}
    // Puts a new model (or none) on the tree view; the explorer owns it.
    void _set_tree_model(std::unique_ptr<LVXDirectoryTreeModel> model);
    // The folder the root listing shows (the first root element's prefix).
    QString _root_prefix() const;

private:
    std::unique_ptr<LVXDirectoryTreeModel> _model;
    quint64 _listing_seq = 0;
    quint64 _last_root_listing_seq = 0;
};
