#pragma once
// The shape shared by the workbench's tree views: elements (records with an
// identity), nodes (an element's place in a tree) and a Qt item model over a
// forest of nodes.
//
// A variant derives one class from each base: its element adds the record's
// fields, its node builds child nodes from the element's sub-elements, and its
// model gives the column count, the cells and the header texts. Every cell of
// a variant answers Qt::WhatsThisRole with a text that begins with what the
// model's searches look for.
//
// Ownership: the model owns its top-level nodes, each node owns its
// sub_nodes; `parent` is a plain link back. Nodes refer to their elements by
// shared handle. Indexes carry a plain pointer to their node, so nodes leave
// the tree only through the model's operations, which tell the views first.
// GUI thread only.
#include <QAbstractItemModel>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class TreeElement {
public:
    // Draws a new random (version 4) UUID: 36 lower-case characters.
    TreeElement();
    virtual ~TreeElement() = default;
    TreeElement(const TreeElement&) = delete;
    TreeElement& operator=(const TreeElement&) = delete;

    const QString uuid;
};
using TreeElementPtr = std::shared_ptr<TreeElement>;

class TreeNode {
public:
    TreeNode(TreeNode* parent, int row);
    virtual ~TreeNode() = default;
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;

    // Appends a node for `item` (a variant's element) with this node as
    // parent and the former number of children as row. The element's own
    // sub-elements are left as they are.
    virtual void add_child(const TreeElementPtr& item) = 0;

    TreeNode* parent;
    int row;
    std::vector<std::unique_ptr<TreeNode>> sub_nodes;

protected:
    // One new node per sub-element of the node's element, in order, with
    // this node as parent and the position as row. A variant's constructor
    // stores its element and then fills sub_nodes with it.
    virtual std::vector<std::unique_ptr<TreeNode>> _get_children() = 0;
    void _build_children() { sub_nodes = _get_children(); }
};

class TreeModel : public QAbstractItemModel {
    Q_OBJECT

public:
    TreeModel();
    ~TreeModel() override;

    // The node behind an index; null for an invalid index.
    static TreeNode* get_node(const QModelIndex& index);

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;

    // Appends one child under the node at `index` (a valid index).
    void add_child(const QModelIndex& index, const TreeElementPtr& child);
    // Appends `children` under the node at `index` (a valid index), in order,
    // as one insertion.
    void add_children(const QModelIndex& index, const std::vector<TreeElementPtr>& children);
    // Replaces the children of the node at `index` (a valid index) with nodes
    // for `children`, in order. The elements are not changed.
    void refresh_children(const QModelIndex& index, const std::vector<TreeElementPtr>& children);
    // The first row, in pre-order over every level, whose WhatsThisRole text
    // begins with `uuid` (case ignored); none when nothing matches.
    std::optional<QModelIndex> find_by_uuid(const QString& uuid) const;
    // Makes attached views repaint everything.
    void reset_data();
    // Removes the node at `index` with its subtree; an invalid index removes
    // nothing.
    void delete_node(const QModelIndex& index);

    std::vector<std::unique_ptr<TreeNode>> rootNodes;

protected:
    // One top-level node per root element, in order, without parent. A
    // variant's constructor stores its root elements and then calls
    // _build_root_nodes.
    virtual std::vector<std::unique_ptr<TreeNode>> _get_root_nodes() = 0;
    void _build_root_nodes() { rootNodes = _get_root_nodes(); }
    // The first index from the top whose WhatsThisRole text matches `value`
    // under `flags`, or none.
    std::optional<QModelIndex> _match_first(const QString& value, Qt::MatchFlags flags) const;
};
