#pragma once
// The per-file progress list of a file transfer: path, size, last change and
// the share of its bytes transferred so far. A flat list; rows are searched
// by path (their WhatsThisRole text). Every progress report is announced as a
// reset of the whole model.
#include "lumivorex/tree_items/TreeModel.h"

#include <QDateTime>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class LVXFileTransferTreeElement;
using LVXFileTransferTreeElementPtr = std::shared_ptr<LVXFileTransferTreeElement>;

class LVXFileTransferTreeElement : public TreeElement {
public:
    LVXFileTransferTreeElement(const QString& file_path, int64_t file_size, double file_epoch,
                               std::optional<std::vector<LVXFileTransferTreeElementPtr>> sub_elements =
                                   std::nullopt);

    // completed_size / file_size * 100, neither rounded nor capped; 100 for a
    // file of size 0.
    double completed_percentage() const;
    void increment_completed_size(int64_t transferred_size) { completed_size += transferred_size; }

    QString file_path;
    int64_t file_size;
    double file_epoch;
    int64_t completed_size = 0;
    std::optional<std::vector<LVXFileTransferTreeElementPtr>> sub_elements;
    QDateTime date_modified; // local time of file_epoch
    QString file_size_text;  // empty for size 0
};

class LVXFileTransferTreeNode : public TreeNode {
public:
    LVXFileTransferTreeNode(LVXFileTransferTreeElementPtr ref, TreeNode* parent, int row);
    void add_child(const TreeElementPtr& item) override;

    const LVXFileTransferTreeElementPtr ref;

protected:
    std::vector<std::unique_ptr<TreeNode>> _get_children() override;
};

class LVXFileTransferTreeModel : public TreeModel {
    Q_OBJECT

public:
    static constexpr int COLUMN_COUNT = 4;
    static constexpr int COLUMN_INDEX_FILE_PATH = 0;
    static constexpr int COLUMN_INDEX_FILE_SIZE = 1;
    static constexpr int COLUMN_INDEX_FILE_MODIFIED = 2;
    static constexpr int COLUMN_INDEX_COMPLETED_PERCENTAGE = 3;
    static constexpr const char* HEADER_COLUMN_FILE_PATH = "File Path";
    static constexpr const char* HEADER_COLUMN_FILE_SIZE = "Size";
    static constexpr const char* HEADER_COLUMN_FILE_MODIFIED = "Last Modified";
    static constexpr const char* HEADER_COLUMN_COMPLETED_PERCENTAGE = "Completed %";

    explicit LVXFileTransferTreeModel(std::vector<LVXFileTransferTreeElementPtr> root_elements);

    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The upper row whose path equals `file_path` exactly; none otherwise.
    std::optional<QModelIndex> find_by_file_path(const QString& file_path) const;
    // A report for a path no row has is dropped without a reset.
    void increment_completed_size(const QString& file_path, int64_t transferred_size);
    void reset_file_transfer_rates();
    // Every top-level file at 100 % or more; true for no rows.
    bool all_completed() const;

    const std::vector<LVXFileTransferTreeElementPtr> root_elements;

protected:
    std::vector<std::unique_ptr<TreeNode>> _get_root_nodes() override;
};
