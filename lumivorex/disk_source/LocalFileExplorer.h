#pragma once
// The explorer of files on this computer. It needs no cloud node and works in
// the GUI thread: folders are listed synchronously when first expanded, a
// click on a data file previews it through the engine's LocalFile, a
// double-click asks the Explore tab for a quick load. At start it opens the
// per-user folder, its "samples" and their "data" as far as they exist.
// Pickle files run code when they are read: neither a preview nor a quick
// load of one goes ahead without the user's explicit agreement.
#include "lumivorex/source_contract/CloudNodeExplorer.h"

#include "lumivorexcore/io/LocalFile.h"
#include "lumivorexcore/io/LocalFileMetaTree.h"

#include <QPointer>

class CollapsibleBox;
class QVBoxLayout;

class LocalFileExplorer : public CloudNodeExplorer {
public:
    LocalFileExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
                      std::shared_ptr<lumivorexcore::APIManager> api_manager, AppState* bench_state,
                      ExploreTaskPtr explore_task);

    void create_widgets_and_event_handlers() override;
    void display_default_data() override;
    void _set_default_key();
    bool _go_to_path(const QString& path);
    void _on_browse();
    void _on_tree_view_item_click(const QModelIndex& index) override;
    void _on_tree_view_item_double_click(const QModelIndex& index) override;
    ConnConfAnswer get_conn_conf() override;
    // Lists synchronously; always true.
    bool get_tree_view_elements(const std::optional<QString>& prefix = std::nullopt,
                                const std::optional<QString>& element_uuid = std::nullopt) override;
    void get_preview_data() override;
    void display() override;
    void hide() override;
    void _create_folder(const QString& full_path) override;
    // Local files are not deleted from the Explore tab.
    bool _delete_key(const QString& key, bool is_folder) override;
    void reload() override { _on_browse(); }
    QString class_name() const override { return QStringLiteral("LocalFileExplorer"); }

    // A key the click previews / the double-click loads.
    static bool is_previewable(const QString& key);
    static bool is_quick_loadable(const QString& key);
    static bool is_pickle(const QString& key);
    // Asks before a pickle is read; true when the user agreed.
    bool _confirm_pickle(const QString& key);

    lumivorexcore::LocalFile local_file;
    lumivorexcore::LocalFileMetaTree local_file_meta_tree{1};
};
