#pragma once
// The explorer of files on this computer. It needs no cloud node: folders are
// listed in a worker thread when first expanded, their entries shown in
// batches as they are read, so the first rows of a big folder appear before
// the whole folder is read (a listing overtaken by a newer one of the same
// folder or of the root, or whose folder left the tree, is dropped), a
// click on a data file previews it through the engine's LocalFile, a
// double-click asks the Explore tab for a quick load. At start it opens the
// per-user folder, its "samples" and their "data" as far as they exist, each
// once the listing that shows it has arrived.
// Pickle files run code when they are read: neither a preview nor a quick
// load of one goes ahead without the user's explicit agreement.
#include "lumivorex/source_contract/CloudNodeExplorer.h"

#include "lumivorexcore/io/LocalFile.h"
#include "lumivorexcore/io/LocalFileMetaTree.h"

#include <QHash>
#include <QPointer>

class CollapsibleBox;
class LocalListingThread;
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
    // Starts the listing of `prefix` (the root for none) in a thread; always true.
    bool get_tree_view_elements(const std::optional<QString>& prefix = std::nullopt,
                                const std::optional<QString>& element_uuid = std::nullopt) override;
    // The listing of `prefix` under `element_uuid` (the root for none), made
    // the latest of its folder and counted as running; not started. Its
    // batches are installed as they are signalled; its end is
    // _on_listing_finished.
    LocalListingThread* _new_listing(const std::optional<QString>& prefix,
                                     const std::optional<QString>& element_uuid);
    // Installs the batches a listing has handed over so far: the first
    // replaces the tree (root listing) or the folder's placeholder, the
    // others are appended. A listing overtaken by a newer one of the same
    // folder or of the root, or whose folder left the tree, is dropped and
    // stopped. Then goes on with the default walk.
    void _install_batches(LocalListingThread* thread);
    // Installs what is left of a finished listing, or reports its failure.
    void _on_listing_finished(LocalListingThread* thread);
    // True while a listing runs or the default walk still has folders to open.
    bool is_listing() const { return _pending_listings > 0 || !_walk.isEmpty(); }
    void get_preview_data() override;
    // Why `path` cannot be previewed (it names nothing, a folder, a pipe, a
    // socket or a device, or a file this user may not read); "" when it can.
    static QString preview_problem(const QString& path);
    // Goes to a path typed in the key line: a folder is listed as the tree's
    // root, a file is listed with its folder and previewed when its kind
    // previews; a path that names nothing gets a message.
    void go_to_typed_path(const QString& path);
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

private:
    // Opens the next folder of the default walk that the tree shows; a folder
    // still to be listed continues the walk when its listing arrives.
    void _continue_walk();

    // True when a newer listing of the same folder, or of the root, was started.
    bool _is_stale(const LocalListingThread* thread) const;

    QStringList _walk;
    // The latest listing started for each folder element.
    QHash<QString, quint64> _latest_folder_listing;
    int _pending_listings = 0;
    quint64 _listing_seq = 0;
    quint64 _last_root_listing_seq = 0;
};
