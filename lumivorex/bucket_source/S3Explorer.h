#pragma once
// The explorer of S3 buckets. The "S3 Properties" section chooses the
// credentials (a stored cloud configuration or typed keys) and the bucket;
// buckets are listed by the current node's worker in a ListBucketsThread.
// Browse lists the bucket's root into the "Navigate" tree, whose folders are
// listed when first opened. A click selects a key (a ".csv" or ".parquet"
// file, or a folder) and in a load task previews it on the node; a
// double-click on a data file asks the Explore tab for a quick load (not in a
// save task). New folders are node requests sent from the GUI thread; nothing
// is deleted. A change of node drops the cached workers of nodes that are no
// longer ready and, while this explorer is shown, lists the buckets again.
#include "lumivorex/source_contract/CloudNodeExplorer.h"

#include "lumivorexcore/cloud/CloudConf.h"

#include <QPointer>

#include <memory>
#include <optional>

class CollapsibleBox;
class ListBucketsThread;
class S3Widget;
class QVBoxLayout;

namespace lumivorexcore {
class CoreConf;
}

class S3Explorer : public CloudNodeExplorer {
public:
    S3Explorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
               std::shared_ptr<lumivorexcore::APIManager> api_manager, AppState* bench_state,
               ExploreTaskPtr explore_task);
    ~S3Explorer() override;

    void _connect_to_global_signals();
    void _on_selected_cloud_node_changed();
    // Builds both sections once and connects their widgets.
    void create_widgets_and_event_handlers() override;
    // Lists the buckets with error boxes shown.
    void _load_buckets();
    // Starts a bucket listing through the current node's worker.
    void _on_load_buckets(bool show_error = false);
    void _on_load_buckets_finished(ListBucketsThread* thread);
    // Lists the root of the chosen bucket into the tree.
    void _on_browse();
    void _on_tree_view_item_click(const QModelIndex& index) override;
    void _on_tree_view_item_double_click(const QModelIndex& index) override;
    void display() override;
    void hide() override;
    void refresh_ui() override;
    void reload() override { _on_browse(); }
    // The S3 connection configuration of the panel as it is now, or the
    // reason there is none.
    ConnConfAnswer get_conn_conf() override;
    // The same for a transfer (Copy, Paste, Upload, Download): the bucket and
    // credentials without the selected keys, since a transfer names its keys
    // itself and copies keys of every kind, not only the loadable ones.
    ConnConfAnswer get_transfer_conn_conf();
    // S3 keys are not deleted from here.
    bool _delete_key(const QString& key, bool is_folder) override;
    void _setup_ui();
    // The load entry alone, no current entry; runs no handler.
    void _setup_bucket_combo();
    void _bucket_combo_changed();
    void _cloud_config_combo_changed();
    // The configuration of the credential box's current entry; none for
    // "I will enter my credentials".
    lumivorexcore::CloudConfPtr selected_cloud_config() const;
    void _change_access_keys_visible_state(bool visible);
    void _setup_cloud_config_combo();
    QString class_name() const override { return QStringLiteral("S3Explorer"); }

    lumivorexcore::CoreConf* core_conf = nullptr;
    QPointer<CollapsibleBox> widget_box;
    QPointer<S3Widget> widget;
    std::optional<QString> last_browsed_bucket;

private:
    ConnConfAnswer _conn_conf(bool for_transfer);
    std::unique_ptr<QObject> _context;
};
