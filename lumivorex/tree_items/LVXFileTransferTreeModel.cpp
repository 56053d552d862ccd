/*
 * Turns a list of transferred files into rows and keeps their byte counts. The constructor builds
 * the nodes once; nodes and callers then share the element objects, so a progress report changes
 * an element in place and leaves the node tree standing. A report goes from path to index to node
 * to element, inside a reset that makes views read the cells again. The completion check reads the
 * elements directly and needs no node.
 */
#include "lumivorex/tree_items/LVXFileTransferTreeModel.h"

#include "lumivorex/shared/TextUtil.h"

// The epoch is in seconds and may have a fraction: 1700000000.5 becomes 1700000000500 ms, and
// anything finer than a millisecond is cut off.
LVXFileTransferTreeElement::LVXFileTransferTreeElement(
    const QString& file_path, int64_t file_size, double file_epoch,
    std::optional<std::vector<LVXFileTransferTreeElementPtr>> sub_elements)
    : file_path(file_path), file_size(file_size), file_epoch(file_epoch), sub_elements(std::move(sub_elements)),
      date_modified(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(file_epoch * 1000.0), Qt::LocalTime))
{
    if (file_size != 0)
        file_size_text = TextUtil::bytes_to_text(file_size);
}

double LVXFileTransferTreeElement::completed_percentage() const
{
    // The cast to double comes before the division, so 512 of 2048 bytes gives 25.0 where integers
    // would give 0. The test also keeps a size of 0 out of the divisor.
    if (file_size > 0)
        return static_cast<double>(completed_size) / static_cast<double>(file_size) * 100.0;
    return 100.0;
}

LVXFileTransferTreeNode::LVXFileTransferTreeNode(LVXFileTransferTreeElementPtr ref, TreeNode* parent, int row)
    : TreeNode(parent, row), ref(std::move(ref))
{
    // Must run after `ref` is set, because _get_children reads it. Each child's constructor does
    // the same, so one call builds the whole subtree.
    _build_children();
}

std::vector<std::unique_ptr<TreeNode>> LVXFileTransferTreeNode::_get_children()
{
    std::vector<std::unique_ptr<TreeNode>> children;
    // No list at all and an empty list both give a node without children.
    if (!ref->sub_elements)
        return children;
    int row = 0;
    for (const auto& element : *ref->sub_elements)
        children.push_back(std::make_unique<LVXFileTransferTreeNode>(element, this, row++));
    return children;
}

void LVXFileTransferTreeNode::add_child(const TreeElementPtr& item)
{
    // The type is checked before sub_nodes changes, so a wrong or null element throws and leaves
    // this node's children as they were.
    auto element = std::dynamic_pointer_cast<LVXFileTransferTreeElement>(item);
    if (!element)
        throw std::invalid_argument("A file transfer list holds file transfer elements only");
    sub_nodes.push_back(
        std::make_unique<LVXFileTransferTreeNode>(element, this, static_cast<int>(sub_nodes.size())));
}

LVXFileTransferTreeModel::LVXFileTransferTreeModel(std::vector<LVXFileTransferTreeElementPtr> root_elements)
    : root_elements(std::move(root_elements))
{
    // Called here and not in the base constructor, where the override of _get_root_nodes could not
    // be reached yet. It reads the member root_elements, already filled; the parameter of that
    // name has been moved from.
    _build_root_nodes();
}

std::vector<std::unique_ptr<TreeNode>> LVXFileTransferTreeModel::_get_root_nodes()
{
    std::vector<std::unique_ptr<TreeNode>> nodes;
    int row = 0;
    for (const auto& element : root_elements)
        nodes.push_back(std::make_unique<LVXFileTransferTreeNode>(element, nullptr, row++));
    return nodes;
}

int LVXFileTransferTreeModel::columnCount(const QModelIndex&) const { return COLUMN_COUNT; }

QVariant LVXFileTransferTreeModel::data(const QModelIndex& index, int role) const
{
    // An invalid index gives a null node and so an empty cell.
    auto* node = dynamic_cast<LVXFileTransferTreeNode*>(get_node(index));
    if (!node)
        return QVariant();
    const LVXFileTransferTreeElement& e = *node->ref;
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case COLUMN_INDEX_FILE_PATH:
            return e.file_path;
        case COLUMN_INDEX_FILE_SIZE:
            return e.file_size_text;
        case COLUMN_INDEX_FILE_MODIFIED:
            return TextUtil::date_time_text(e.date_modified);
        case COLUMN_INDEX_COMPLETED_PERCENTAGE:
            // Handed out as a plain double, so rounding and any percent sign are left to whoever
            // shows it.
            return e.completed_percentage();
        default:
            return QVariant();
        }
    }
    // The same text for every column; find_by_file_path searches it.
    if (role == Qt::WhatsThisRole)
        return e.file_path;
    return QVariant();
}

QVariant LVXFileTransferTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case COLUMN_INDEX_FILE_PATH:
        return QString::fromLatin1(HEADER_COLUMN_FILE_PATH);
    case COLUMN_INDEX_FILE_SIZE:
        return QString::fromLatin1(HEADER_COLUMN_FILE_SIZE);
    case COLUMN_INDEX_FILE_MODIFIED:
        return QString::fromLatin1(HEADER_COLUMN_FILE_MODIFIED);
    case COLUMN_INDEX_COMPLETED_PERCENTAGE:
        return QString::fromLatin1(HEADER_COLUMN_COMPLETED_PERCENTAGE);
    default:
        return QVariant();
    }
}

std::optional<QModelIndex> LVXFileTransferTreeModel::find_by_file_path(const QString& file_path) const
{
    // The whole path must be equal: "a/b.txt" does not find "a/b.txt.bak".
    return _match_first(file_path, Qt::MatchRecursive | Qt::MatchExactly | Qt::MatchCaseSensitive);
}

void LVXFileTransferTreeModel::increment_completed_size(const QString& file_path, int64_t transferred_size)
{
    const std::optional<QModelIndex> index = find_by_file_path(file_path);
    if (!index)
        return;
    // The plain cast holds because _get_root_nodes, _get_children and add_child create this node
    // type only.
    auto* node = static_cast<LVXFileTransferTreeNode*>(get_node(*index));
    // `index` is used up before the reset starts, since a reset ends the validity of indexes. The
    // amount is added to the count: two reports of 256 make 512.
    beginResetModel();
    node->ref->increment_completed_size(transferred_size);
    endResetModel();
}

void LVXFileTransferTreeModel::reset_file_transfer_rates()
{
    beginResetModel();
    // Only top-level elements go back to 0. A file of size 0 still reads 100 % afterwards.
    for (const auto& element : root_elements)
        element->completed_size = 0;
    endResetModel();
}

bool LVXFileTransferTreeModel::all_completed() const
{
    // Stops at the first unfinished file. Equal counts divide to exactly 1.0, so a finished file
    // reaches 100.0 without a tolerance.
    for (const auto& element : root_elements)
        if (element->completed_percentage() < 100.0)
            return false;
    return true;
}
