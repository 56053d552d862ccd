/*
 * Maps Qt's row, column and parent questions onto a forest of nodes. An index carries its node's
 * pointer, and each node stores its own row, so a parent's index is made without searching its
 * siblings. That works only while stored rows equal list positions, which insertion at the end and
 * renumbering after a removal maintain. Structural changes run between Qt's begin and end calls,
 * and searches read the texts that a derived model's data() supplies.
 */
#include "lumivorex/tree_items/TreeModel.h"

#include <QUuid>

#include <algorithm>

TreeElement::TreeElement() : uuid(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

TreeNode::TreeNode(TreeNode* parent, int row) : parent(parent), row(row) {}

// Without a QObject parent, Qt does not delete the model; its creator must see to that.
TreeModel::TreeModel() : QAbstractItemModel(nullptr) {}

TreeModel::~TreeModel() = default;

TreeNode* TreeModel::get_node(const QModelIndex& index)
{
    if (!index.isValid())
        return nullptr;
    // The cast relies on the index coming from a TreeModel, which stores nothing but TreeNode
    // pointers; an index of a proxy model must be mapped to its source first.
    return static_cast<TreeNode*>(index.internalPointer());
}

QModelIndex TreeModel::index(int row, int column, const QModelIndex& parent) const
{
    const std::vector<std::unique_ptr<TreeNode>>* list = &rootNodes;
    if (parent.isValid())
        list = &get_node(parent)->sub_nodes;
    // With three nodes, rows 0 to 2 exist and row 3 gives an invalid index.
    if (row < 0 || column < 0 || row >= static_cast<int>(list->size()))
        return QModelIndex();
    return createIndex(row, column, (*list)[static_cast<size_t>(row)].get());
}

QModelIndex TreeModel::parent(const QModelIndex& child) const
{
    TreeNode* node = get_node(child);
    // A top-level node has no parent node; the invalid index returned is Qt's sign for the root.
    if (!node || !node->parent)
        return QModelIndex();
    // Column 0 by Qt's convention that children hang under the first column.
    return createIndex(node->parent->row, 0, node->parent);
}

int TreeModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return static_cast<int>(rootNodes.size());
    return static_cast<int>(get_node(parent)->sub_nodes.size());
}

void TreeModel::add_child(const QModelIndex& index, const TreeElementPtr& child)
{
    const int n = rowCount(index);
    beginInsertRows(index, n, n);
    get_node(index)->add_child(child);
    endInsertRows();
}

void TreeModel::add_children(const QModelIndex& index, const std::vector<TreeElementPtr>& children)
{
    // An empty insertion would announce a last row before its first, which Qt does not allow.
    if (children.empty())
        return;
    const int n = rowCount(index);
    // The last row is inclusive: three children added to two take rows 2 to 4.
    beginInsertRows(index, n, n + static_cast<int>(children.size()) - 1);
    TreeNode* node = get_node(index);
    for (const TreeElementPtr& element : children)
        node->add_child(element);
    endInsertRows();
}

void TreeModel::refresh_children(const QModelIndex& index, const std::vector<TreeElementPtr>& children)
{
    TreeNode* node = get_node(index);
    const int n = static_cast<int>(node->sub_nodes.size());
    // Old rows go first, so that add_child numbers the new ones from 0. For a lone placeholder,
    // rows 0 to 0 are removed. Pointers into the old subtrees dangle after clear().
    if (n > 0) {
        beginRemoveRows(index, 0, n - 1);
        node->sub_nodes.clear();
        endRemoveRows();
    }
    if (!children.empty()) {
        beginInsertRows(index, 0, static_cast<int>(children.size()) - 1);
        for (const TreeElementPtr& element : children)
            node->add_child(element);
        endInsertRows();
    }
}

std::optional<QModelIndex> TreeModel::_match_first(const QString& value, Qt::MatchFlags flags) const
{
    if (rootNodes.empty())
        return std::nullopt;
    // The search starts at the first top-level row, looks at column 0 and stops after one hit.
    const QModelIndexList hits = match(index(0, 0), Qt::WhatsThisRole, value, 1, flags);
    if (hits.isEmpty())
        return std::nullopt;
    return hits.first();
}

std::optional<QModelIndex> TreeModel::find_by_uuid(const QString& uuid) const
{
    // Matching the beginning lets more text follow the uuid, as in "<uuid>##<key>##".
    return _match_first(uuid, Qt::MatchRecursive | Qt::MatchStartsWith);
}

void TreeModel::reset_data() { emit dataChanged(QModelIndex(), QModelIndex()); }

void TreeModel::delete_node(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    // Parent, node and row are read while the index is still valid.
    const QModelIndex parent_index = parent(index);
    TreeNode* parent_node = get_node(parent_index);
    TreeNode* node = get_node(index);
    const int r = index.row();
    beginRemoveRows(parent_index, r, r);
    std::vector<std::unique_ptr<TreeNode>>& list = parent_node ? parent_node->sub_nodes : rootNodes;
    auto it = std::find_if(list.begin(), list.end(), [node](const auto& n) { return n.get() == node; });
    if (it != list.end()) {
        // The removed node leaves the tree with its subtree; ownership ends here.
        std::unique_ptr<TreeNode> removed = std::move(*it);
        removed->parent = nullptr;
        it = list.erase(it);
        // Later siblings move up one: after row 1 of four is removed, stored rows 2 and 3 become 1
        // and 2. Otherwise parent() would give their children a wrong row.
        for (; it != list.end(); ++it)
            --(*it)->row;
    }
    endRemoveRows();
}
