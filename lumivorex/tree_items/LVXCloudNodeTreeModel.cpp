/*
 * Shows cloud nodes in a tree model, working from elements through tree nodes to cells. An
 * element's constructor turns the raw memory figures and readiness into display texts. The model
 * wraps each root element in a node, whose own constructor wraps the sub-elements in turn. data()
 * then finds the node behind an index and returns the stored texts, while icon and colour are
 * chosen from the element's state on each call.
 */
#include "lumivorex/tree_items/LVXCloudNodeTreeModel.h"

#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/shared/TextUtil.h"

#include "lumivorexcore/frame/FrameValue.h"

#include <QBrush>
#include <QColor>

#include <algorithm>
#include <cmath>

using lumivorexcore::NodeState;

LVXCloudNodeTreeElement::LVXCloudNodeTreeElement(NodeState state, bool ready, const QString& name,
                                                 const QString& instance_id, const QString& tree_type, int cpu_cores,
                                                 int gpu_cores, double total_memory_gb,
                                                 std::optional<int64_t> free_memory_bytes, int workers,
                                                 std::optional<std::vector<LVXCloudNodeTreeElementPtr>> sub_elements,
                                                 std::optional<int64_t> reported_total_memory_bytes)
    : state(state), ready(ready), name(name), instance_id(instance_id), tree_type(tree_type), cpu_cores(cpu_cores),
      gpu_cores(gpu_cores), total_mem_gb(total_memory_gb), free_mem_bytes(free_memory_bytes), workers(workers),
      sub_elements(std::move(sub_elements))
{
    // A node that is neither ready nor RUNNING keeps an empty text.
    if (ready)
        ready_text = QStringLiteral("Ready!");
    else if (state == NodeState::RUNNING)
        ready_text = QStringLiteral("Waiting..");
    // Total and free are of the same memory: the machine's as its agent
    // reports it; the instance type's figure only stands in without one.
    // Free never exceeds that total (a stand-in machine shares a bigger
    // host's memory).
    const bool reported = reported_total_memory_bytes && *reported_total_memory_bytes > 0;
    // Worked out in bytes to compare with the free figure: 16 GB of the instance type becomes 16 *
    // 1024^3 = 17179869184.
    const double total = reported ? static_cast<double>(*reported_total_memory_bytes)
                                  : total_mem_gb * 1024.0 * 1024.0 * 1024.0;
    total_mem_text = reported ? TextUtil::bytes_to_text(*reported_total_memory_bytes)
                              : lumivorexcore::python_float_repr(total_mem_gb) + QStringLiteral(" GB");
    // An unknown or zero free figure leaves both texts unset, and data() shows them as empty
    // cells.
    if (free_mem_bytes && *free_mem_bytes != 0) {
        int64_t shown_free = *free_mem_bytes;
        // With a total of 8 GiB and 32 GiB reported free, 8 GiB is shown and the share is 100.
        if (total > 0 && static_cast<double>(shown_free) > total)
            shown_free = static_cast<int64_t>(total);
        free_mem_bytes_text = TextUtil::bytes_to_text(shown_free);
        // Without a usable total the free amount is still shown, but no share, which also avoids
        // dividing by zero.
        if (total > 0) {
            // Cut, not rounded: 3 GiB free of 16 GiB is 18.75 and gives "18". The arithmetic is in
            // double, so multiplying by 100 cannot overflow an integer.
            const double share = static_cast<double>(shown_free) * 100.0 / total;
            free_memory_percentage_text = QString::number(static_cast<long long>(std::trunc(share)));
        }
    }
}

LVXCloudNodeTreeNode::LVXCloudNodeTreeNode(LVXCloudNodeTreeElementPtr ref, TreeNode* parent, int row)
    : TreeNode(parent, row), ref(std::move(ref))
{
    // Called in this body because ref is set by now and virtual calls reach this class's
    // _get_children; from the TreeNode constructor they would not.
    _build_children();
}

std::vector<std::unique_ptr<TreeNode>> LVXCloudNodeTreeNode::_get_children()
{
    std::vector<std::unique_ptr<TreeNode>> children;
    // A missing list and an empty one both give a node without children.
    if (!ref->sub_elements)
        return children;
    int row = 0;
    // Each child gets this node as parent and its position in the list as row, counted from 0.
    for (const auto& element : *ref->sub_elements)
        children.push_back(std::make_unique<LVXCloudNodeTreeNode>(element, this, row++));
    return children;
}

// Appends a node for the element at the end; with two children present the new one gets row 2. The
// element's own sub_elements list is not changed.
void LVXCloudNodeTreeNode::add_child(const TreeElementPtr& item)
{
    // The cast gives null for an element of another type and for a null item, so both are refused
    // with the exception.
    auto element = std::dynamic_pointer_cast<LVXCloudNodeTreeElement>(item);
    if (!element)
        throw std::invalid_argument("A cloud node list holds cloud node elements only");
    sub_nodes.push_back(std::make_unique<LVXCloudNodeTreeNode>(element, this, static_cast<int>(sub_nodes.size())));
}

LVXCloudNodeTreeModel::LVXCloudNodeTreeModel(std::vector<LVXCloudNodeTreeElementPtr> root_elements)
    : root_elements(std::move(root_elements))
{
    _build_root_nodes();
    // Points at the shared global icon manager, which the model does not own. data() uses it for
    // the state icons.
    icons = &icons_glbl;
}

std::vector<std::unique_ptr<TreeNode>> LVXCloudNodeTreeModel::_get_root_nodes()
{
    std::vector<std::unique_ptr<TreeNode>> nodes;
    int row = 0;
    // Root nodes have no parent node; their row is their place in root_elements.
    for (const auto& element : root_elements)
        nodes.push_back(std::make_unique<LVXCloudNodeTreeNode>(element, nullptr, row++));
    return nodes;
}

int LVXCloudNodeTreeModel::columnCount(const QModelIndex&) const { return COLUMN_COUNT; }

QVariant LVXCloudNodeTreeModel::data(const QModelIndex& index, int role) const
{
    // An index that yields no cloud node gets an empty answer for every role.
    auto* node = dynamic_cast<LVXCloudNodeTreeNode*>(get_node(index));
    if (!node)
        return QVariant();
    const LVXCloudNodeTreeElement& e = *node->ref;
    const NodeState s = e.state;
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case COLUMN_INDEX_STATE:
            return s.to_display_state().value;
        case COLUMN_INDEX_READY:
            return e.ready_text;
        case COLUMN_INDEX_NAME:
            return e.name;
        case COLUMN_INDEX_TYPE:
            return e.tree_type;
        case COLUMN_INDEX_CPU_CORES:
            return e.cpu_cores;
        case COLUMN_INDEX_GPU_CORES:
            // No GPUs shows as a blank cell, not as 0.
            return e.gpu_cores > 0 ? QVariant(e.gpu_cores) : QVariant(QString());
        case COLUMN_INDEX_TOTAL_MEM:
            return e.total_mem_text;
        case COLUMN_INDEX_FREE_MEM:
            return e.free_mem_bytes_text.value_or(QString());
        case COLUMN_INDEX_FREE_MEM_PERCENTAGE:
            return e.free_memory_percentage_text.value_or(QString());
        case COLUMN_INDEX_WORKERS:
            return e.workers;
        case COLUMN_INDEX_INSTANCE_ID:
            return e.instance_id;
        default:
            return QVariant();
        }
    }
    // Does not depend on the column, so any cell of a row gives the element's id.
    if (role == Qt::WhatsThisRole)
        return e.uuid;
    if (role == Qt::DecorationRole) {
        if (index.column() != COLUMN_INDEX_STATE)
            return QVariant();
        if (s == NodeState::RUNNING)
            return icons->start_icon();
        if (s == NodeState::STOPPED || s == NodeState::SHUTTING_DOWN || s == NodeState::STOPPING)
            return icons->stop_icon();
        // A node on its way up shares the start icon with a running one; the text colour tells
        // them apart.
        if (s == NodeState::PENDING || s == NodeState::STARTING)
            return icons->start_icon();
        if (s == NodeState::TERMINATED)
            return icons->terminate_icon();
        return QVariant();
    }
    // The column is not checked, so the colour applies to the whole row.
    if (role == Qt::ForegroundRole) {
        if (s == NodeState::RUNNING)
            return QBrush(QColor(QStringLiteral("green")));
        if (s == NodeState::PENDING || s == NodeState::STARTING)
            return QBrush(QColor::fromRgb(76, 153, 0));
        if (s == NodeState::SHUTTING_DOWN || s == NodeState::STOPPING)
            return QBrush(QColor(QStringLiteral("darkGray")));
        // The fallback for the states not matched above, STOPPED and TERMINATED among them.
        return QBrush(QColor(QStringLiteral("gray")));
    }
    return QVariant();
}

QVariant LVXCloudNodeTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    // Indexed by section, so the order must follow the COLUMN_INDEX_ values. An entry left out
    // would shift the later titles and leave a null at the end.
    static const char* const texts[COLUMN_COUNT] = {
        HEADER_COLUMN_STATE_TEXT,     HEADER_COLUMN_READY_TEXT,     HEADER_COLUMN_NAME_TEXT,
        HEADER_COLUMN_TYPE_TEXT,      HEADER_COLUMN_CPU_CORES_TEXT, HEADER_COLUMN_GPU_CORES_TEXT,
        HEADER_COLUMN_TOTAL_MEM_TEXT, HEADER_COLUMN_FREE_MEM_TEXT,  HEADER_COLUMN_FREE_MEM_PERCENTAGE_TEXT,
        HEADER_COLUMN_WORKERS_TEXT,   HEADER_COLUMN_INSTANCE_ID_TEXT};
    if (section < 0 || section >= COLUMN_COUNT)
        return QVariant();
    return QString::fromLatin1(texts[section]);
}
