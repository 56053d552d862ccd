/*
 * Shows folders and files as a tree with name, modification time, size and row count. Elements
 * carry the data, nodes give them a place, and the model answers the view, in the same layering
 * for roots and children. Size and time texts are made on first request and then kept in the
 * element. Roots can be added to a live model, and an entry can be looked up by its key through
 * the text that data() returns for the WhatsThis role.
 */
#include "lumivorex/tree_items/LVXDirectoryTreeModel.h"

#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/shared/TextUtil.h"

LVXDirectoryTreeElement::LVXDirectoryTreeElement(const QString& name, const QString& key, const QString& prefix,
                                                 std::optional<int64_t> size, bool is_folder,
                                                 const QDateTime& last_modified,
                                                 std::vector<LVXDirectoryTreeElementPtr> sub_elements,
                                                 bool children_loaded, std::optional<int64_t> total_rows)
    : name(name), key(key), prefix(prefix), size(size), is_folder(is_folder), last_modified(last_modified),
      sub_elements(std::move(sub_elements)), children_loaded(children_loaded), total_rows(total_rows)
{
}

// Worked out on the first call and cached, so a later change of size is not reflected. An unknown
// size, a size of 0 and any folder give an empty text, which is cached as well. The reference
// stays valid as long as the element.
const QString& LVXDirectoryTreeElement::size_text() const
{
    if (!_size_text)
        _size_text = (size && *size != 0 && !is_folder) ? TextUtil::bytes_to_text(*size) : QString();
    return *_size_text;
}

const QString& LVXDirectoryTreeElement::last_modified_text() const
{
    // An invalid date, as in the placeholder element, gives an empty text.
    if (!_last_modified_text)
        _last_modified_text = last_modified.isValid() ? TextUtil::date_time_text(last_modified) : QString();
    return *_last_modified_text;
}

// A new placeholder row on each call: it shows LOADING_TEXT, has no key, size or date, and is
// marked as not loaded.
LVXDirectoryTreeElementPtr LVXDirectoryTreeElement::dummy_element()
{
    return std::make_shared<LVXDirectoryTreeElement>(QString::fromLatin1(LOADING_TEXT), QString(), QString(),
                                                     std::nullopt, false, QDateTime(),
                                                     std::vector<LVXDirectoryTreeElementPtr>(), false);
}

LVXDirectoryTreeNode::LVXDirectoryTreeNode(LVXDirectoryTreeElementPtr ref, TreeNode* parent, int row)
    : TreeNode(parent, row), ref(std::move(ref))
{
    // Needs ref, which the initializer list has already set: _get_children reads the sub-elements
    // from it.
    _build_children();
}

std::vector<std::unique_ptr<TreeNode>> LVXDirectoryTreeNode::_get_children()
{
    std::vector<std::unique_ptr<TreeNode>> children;
    int row = 0;
    for (const LVXDirectoryTreeElementPtr& element : ref->sub_elements)
        children.push_back(std::make_unique<LVXDirectoryTreeNode>(element, this, row++));
    return children;
}

// Adds only the tree node; ref->sub_elements stays as it is. The new row is the number of children
// before the insertion.
void LVXDirectoryTreeNode::add_child(const TreeElementPtr& item)
{
    // Null for a foreign type or a null item; both end in the exception.
    auto element = std::dynamic_pointer_cast<LVXDirectoryTreeElement>(item);
    if (!element)
        throw std::invalid_argument("A directory tree holds directory tree elements only");
    sub_nodes.push_back(std::make_unique<LVXDirectoryTreeNode>(element, this, static_cast<int>(sub_nodes.size())));
}

LVXDirectoryTreeModel::LVXDirectoryTreeModel(std::vector<LVXDirectoryTreeElementPtr> root_elements)
    : root_elements(std::move(root_elements))
{
    _build_root_nodes();
    icons = &icons_glbl;
}

std::vector<std::unique_ptr<TreeNode>> LVXDirectoryTreeModel::_get_root_nodes()
{
    std::vector<std::unique_ptr<TreeNode>> nodes;
    int row = 0;
    for (const LVXDirectoryTreeElementPtr& element : root_elements)
        nodes.push_back(std::make_unique<LVXDirectoryTreeNode>(element, nullptr, row++));
    return nodes;
}

// Appends to the element list and the node list together, so position n means the same entry in
// both.
void LVXDirectoryTreeModel::add_root_elements(const std::vector<LVXDirectoryTreeElementPtr>& elements)
{
    // With nothing to add, the last row below would come before the first, which beginInsertRows
    // does not allow.
    if (elements.empty())
        return;
    const int n = static_cast<int>(rootNodes.size());
    // The last row is inclusive: 3 roots plus 2 new ones announce rows 3 to 4. The call must
    // precede the changes so that views and persistent indexes can follow them.
    beginInsertRows(QModelIndex(), n, n + static_cast<int>(elements.size()) - 1);
    for (const LVXDirectoryTreeElementPtr& element : elements) {
        root_elements.push_back(element);
        // The size is read before the push, so it is the new node's row.
        rootNodes.push_back(std::make_unique<LVXDirectoryTreeNode>(element, nullptr, static_cast<int>(rootNodes.size())));
    }
    endInsertRows();
}

int LVXDirectoryTreeModel::columnCount(const QModelIndex&) const { return COLUMN_COUNT; }

// Gives null for an index without a directory node, which data() turns into an empty answer.
LVXDirectoryTreeElementPtr LVXDirectoryTreeModel::element_at(const QModelIndex& index)
{
    auto* node = dynamic_cast<LVXDirectoryTreeNode*>(get_node(index));
    return node ? node->ref : nullptr;
}

QIcon LVXDirectoryTreeModel::_icon_of(const LVXDirectoryTreeElement& element) const
{
    const QString& name = element.name;
    // Tested before the endings, so a folder named "x.csv" keeps the folder icon.
    if (element.is_folder)
        return icons->folder_mini_icon();
    // The endings are compared case-sensitively: "a.csv" gets the table icon, "A.CSV" the general
    // one.
    if (name.endsWith(QLatin1String(".csv")) || name.endsWith(QLatin1String(".parquet")))
        return icons->table_mini_icon();
    if (name.endsWith(QLatin1String(".ipynb")))
        return icons->notebook_mini_icon();
    if (name.endsWith(QLatin1String(".sh")))
        return icons->script_mini_icon();
    if (name.endsWith(QLatin1String(".py")))
        return icons->python_mini_icon();
    return icons->other_mini_icon();
}

QVariant LVXDirectoryTreeModel::data(const QModelIndex& index, int role) const
{
    const LVXDirectoryTreeElementPtr element = element_at(index);
    if (!element)
        return QVariant();
    const int column = index.column();
    if (role == Qt::DisplayRole) {
        switch (column) {
        case COLUMN_INDEX_NAME:
            return element->name;
        case COLUMN_INDEX_LAST_MODIFIED:
            return element->last_modified_text();
        case COLUMN_INDEX_SIZE:
            return element->size_text();
        case COLUMN_INDEX_TOTAL_ROWS:
            // An unknown count and a count of 0 both show as blank.
            if (!element->total_rows || *element->total_rows == 0)
                return QString();
            return TextUtil::rows_to_text(*element->total_rows, true, false);
        default:
            return QVariant();
        }
    }
    // The key is fenced by "##" on both sides so that a search for a whole key cannot hit part of
    // a longer one: "##data/a##" is not contained in "##data/a.csv##".
    if (role == Qt::WhatsThisRole)
        return element->uuid + QStringLiteral("##") + element->key + QStringLiteral("##");
    // Only the name column carries an icon.
    if (role == Qt::DecorationRole && column == COLUMN_INDEX_NAME)
        return _icon_of(*element);
    return QVariant();
}

QVariant LVXDirectoryTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case COLUMN_INDEX_NAME:
        return QString::fromLatin1(HEADER_COLUMN_NAME_TEXT);
    case COLUMN_INDEX_LAST_MODIFIED:
        return QString::fromLatin1(HEADER_COLUMN_LAST_MODIFIED_TEXT);
    case COLUMN_INDEX_SIZE:
        return QString::fromLatin1(HEADER_COLUMN_SIZE_TEXT);
    case COLUMN_INDEX_TOTAL_ROWS:
        return QString::fromLatin1(HEADER_COLUMN_TOTAL_ROWS);
    default:
        return QVariant();
    }
}

std::optional<QModelIndex> LVXDirectoryTreeModel::find_by_key(const QString& key) const
{
    // Builds the same fenced form as the WhatsThis text. It has to be a contains match because the
    // uuid stands before the key, and a recursive one to reach entries below the roots.
    return _match_first(QStringLiteral("##") + key + QStringLiteral("##"), Qt::MatchRecursive | Qt::MatchContains);
}
