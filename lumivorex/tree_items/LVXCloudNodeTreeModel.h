/*
 * Declares the three layers behind the list: elements with a node's data and finished texts, tree
 * nodes that give them a parent and row, and the model that answers a view by column number.
 * Elements are held by shared pointer, so the model's root list and the tree nodes refer to the
 * same objects. Column numbers, header texts and the column count are separate constants that have
 * to be kept in step.
 */
#pragma once
// The node console's list of cloud nodes: eleven columns (state with its
// icon, readiness, name, type, vCPUs, GPUs, total and free memory, free share,
// workers, instance id), every row coloured by the node's state. The display
// texts are worked out once, when an element is built; a changed node list is
// shown by a new model.
#include "lumivorex/tree_items/TreeModel.h"

#include "lumivorexcore/cloud/NodeState.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class IconManager;
// Declared ahead so the pointer alias exists before the class, which uses it for its own
// sub-elements.
class LVXCloudNodeTreeElement;
using LVXCloudNodeTreeElementPtr = std::shared_ptr<LVXCloudNodeTreeElement>;

// One row's data. The fields are public, but changing a memory figure or ready later does not
// renew the texts made from it; state is read afresh for each icon and colour.
class LVXCloudNodeTreeElement : public TreeElement {
public:
    LVXCloudNodeTreeElement(lumivorexcore::NodeState state, bool ready, const QString& name,
                            const QString& instance_id, const QString& tree_type, int cpu_cores, int gpu_cores,
                            double total_memory_gb, std::optional<int64_t> free_memory_bytes, int workers,
                            std::optional<std::vector<LVXCloudNodeTreeElementPtr>> sub_elements = std::nullopt,
                            std::optional<int64_t> reported_total_memory_bytes = std::nullopt);

    lumivorexcore::NodeState state;
    bool ready;
    QString name;
    QString instance_id;
    QString tree_type;
    int cpu_cores;
    int gpu_cores;
    // The instance type's figure in GB. It keeps this value even when the texts are based on the
    // reported total.
    double total_mem_gb;
    // The figure as passed in, before any limiting to the total.
    std::optional<int64_t> free_mem_bytes;
    int workers;
    // None for a node without a list of sub-elements.
    std::optional<std::vector<LVXCloudNodeTreeElementPtr>> sub_elements;
    QString ready_text;
    QString total_mem_text;
    std::optional<QString> free_mem_bytes_text;
    // Digits only; the percent sign is in the column header.
    std::optional<QString> free_memory_percentage_text;
};

// Places one element in the tree and builds the nodes for its sub-elements on construction.
class LVXCloudNodeTreeNode : public TreeNode {
public:
    LVXCloudNodeTreeNode(LVXCloudNodeTreeElementPtr ref, TreeNode* parent, int row);
    // Throws std::invalid_argument for an item that is not a cloud node element.
    void add_child(const TreeElementPtr& item) override;

    // Fixed for the node's life and shared with the model's list, so the element lives at least as
    // long as the node.
    const LVXCloudNodeTreeElementPtr ref;

protected:
    std::vector<std::unique_ptr<TreeNode>> _get_children() override;
};

class LVXCloudNodeTreeModel : public TreeModel {
    Q_OBJECT

public:
    // Sizes the header table and bounds its lookup. A new column needs a higher count, an index, a
    // header text in the matching place and a case in data().
    static constexpr int COLUMN_COUNT = 11;
    static constexpr int COLUMN_INDEX_STATE = 0;
    static constexpr int COLUMN_INDEX_READY = 1;
    static constexpr int COLUMN_INDEX_NAME = 2;
    static constexpr int COLUMN_INDEX_TYPE = 3;
    static constexpr int COLUMN_INDEX_CPU_CORES = 4;
    static constexpr int COLUMN_INDEX_GPU_CORES = 5;
    static constexpr int COLUMN_INDEX_TOTAL_MEM = 6;
    static constexpr int COLUMN_INDEX_FREE_MEM = 7;
    static constexpr int COLUMN_INDEX_FREE_MEM_PERCENTAGE = 8;
    static constexpr int COLUMN_INDEX_WORKERS = 9;
    static constexpr int COLUMN_INDEX_INSTANCE_ID = 10;
    static constexpr const char* HEADER_COLUMN_STATE_TEXT = "State";
    static constexpr const char* HEADER_COLUMN_READY_TEXT = "Ready?";
    static constexpr const char* HEADER_COLUMN_NAME_TEXT = "Name";
    static constexpr const char* HEADER_COLUMN_TYPE_TEXT = "Type";
    static constexpr const char* HEADER_COLUMN_CPU_CORES_TEXT = "vCPU";
    static constexpr const char* HEADER_COLUMN_GPU_CORES_TEXT = "GPU";
    static constexpr const char* HEADER_COLUMN_TOTAL_MEM_TEXT = "Total Memory";
    static constexpr const char* HEADER_COLUMN_FREE_MEM_TEXT = "Free Memory";
    static constexpr const char* HEADER_COLUMN_FREE_MEM_PERCENTAGE_TEXT = "Free Mem %";
    static constexpr const char* HEADER_COLUMN_WORKERS_TEXT = "Workers";
    static constexpr const char* HEADER_COLUMN_INSTANCE_ID_TEXT = "Instance Id";

    explicit LVXCloudNodeTreeModel(std::vector<LVXCloudNodeTreeElementPtr> root_elements);

    // The same count for every parent, so sub-rows have all the columns too.
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Const, so the set of root elements cannot change after construction.
    const std::vector<LVXCloudNodeTreeElementPtr> root_elements;
    IconManager* icons;

protected:
    std::vector<std::unique_ptr<TreeNode>> _get_root_nodes() override;
};
