#pragma once
// The folder tree of the file and bucket explorers: four columns (Name, Last
// Modified, Size, Total Rows), an icon by file kind, and folders that load on
// demand. An unlisted folder holds one placeholder child ("Loading..."), so
// the view offers to expand it; the explorer lists the folder then and
// replaces the placeholder with refresh_children.
//
// Every row answers Qt::WhatsThisRole with "<uuid>##<key>##": find_by_uuid
// matches its beginning, find_by_key the key between the marks.
#include "lumivorex/tree_items/TreeModel.h"

#include <QDateTime>
#include <QIcon>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class IconManager;
class LVXDirectoryTreeElement;
using LVXDirectoryTreeElementPtr = std::shared_ptr<LVXDirectoryTreeElement>;

class LVXDirectoryTreeElement : public TreeElement {
public:
    // `last_modified` invalid means none.
    LVXDirectoryTreeElement(const QString& name, const QString& key, const QString& prefix,
                            std::optional<int64_t> size, bool is_folder, const QDateTime& last_modified,
                            std::vector<LVXDirectoryTreeElementPtr> sub_elements, bool children_loaded,
                            std::optional<int64_t> total_rows = std::nullopt);

    // A new "Loading..." placeholder: empty key and prefix, not a folder.
    static LVXDirectoryTreeElementPtr dummy_element();
    // A folder whose children have not been listed.
    bool needs_load() const { return is_folder && !children_loaded; }
    // The placeholder row of an unlisted folder.
    bool is_placeholder() const { return !is_folder && key.isEmpty() && name == QLatin1String(LOADING_TEXT); }

    static constexpr const char* LOADING_TEXT = "Loading...";

    QString name;
    QString key;
    QString prefix;
    std::optional<int64_t> size;
    bool is_folder;
    QDateTime last_modified;
    std::vector<LVXDirectoryTreeElementPtr> sub_elements;
    bool children_loaded;
    std::optional<int64_t> total_rows;
    // The Size and Last Modified column texts, formatted once, when first
    // shown (a listing of many entries paints only a few).
    const QString& size_text() const;
    const QString& last_modified_text() const;

private:
    mutable std::optional<QString> _size_text;
    mutable std::optional<QString> _last_modified_text;
};

class LVXDirectoryTreeNode : public TreeNode {
public:
    LVXDirectoryTreeNode(LVXDirectoryTreeElementPtr ref, TreeNode* parent, int row);
    void add_child(const TreeElementPtr& item) override;

    const LVXDirectoryTreeElementPtr ref;

protected:
    std::vector<std::unique_ptr<TreeNode>> _get_children() override;
};

class LVXDirectoryTreeModel : public TreeModel {
    Q_OBJECT

public:
    static constexpr int COLUMN_COUNT = 4;
    static constexpr int COLUMN_INDEX_NAME = 0;
    static constexpr int COLUMN_INDEX_LAST_MODIFIED = 1;
    static constexpr int COLUMN_INDEX_SIZE = 2;
    static constexpr int COLUMN_INDEX_TOTAL_ROWS = 3;
    static constexpr const char* HEADER_COLUMN_NAME_TEXT = "Name";
    static constexpr const char* HEADER_COLUMN_LAST_MODIFIED_TEXT = "Last Modified";
    static constexpr const char* HEADER_COLUMN_SIZE_TEXT = "Size";
    static constexpr const char* HEADER_COLUMN_TOTAL_ROWS = "Total Rows";

    explicit LVXDirectoryTreeModel(std::vector<LVXDirectoryTreeElementPtr> root_elements);

    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The first row in tree order whose key equals `key`, case ignored; only
    // rows of listed folders are searched. None when nothing matches.
    std::optional<QModelIndex> find_by_key(const QString& key) const;
    // The element of the row behind an index (null for an invalid one).
    static LVXDirectoryTreeElementPtr element_at(const QModelIndex& index);

    // Appends top-level rows for `elements`, in order, as one insertion; they
    // join root_elements.
    void add_root_elements(const std::vector<LVXDirectoryTreeElementPtr>& elements);

    // The elements of the top-level rows, in order.
    std::vector<LVXDirectoryTreeElementPtr> root_elements;
    IconManager* icons;

protected:
    std::vector<std::unique_ptr<TreeNode>> _get_root_nodes() override;

private:
    QIcon _icon_of(const LVXDirectoryTreeElement& element) const;
};
