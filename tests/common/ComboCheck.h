#pragma once
// The entries of a list box shown cut short, in the box or in its pop-up
// list. The style's menu-like drawing of pop-up entries (the default) takes
// more room than it asks for and cuts long entries in the middle, so every
// entry counts as cut unless the list draws plain list items.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>

inline QStringList cut_combo_entries(QComboBox* combo)
{
    QStringList cut;
    QAbstractItemView* view = combo->view();
    if (!qobject_cast<QStyledItemDelegate*>(view->itemDelegate()))
        return QStringList{QStringLiteral("menu-style entries")};
    QStyleOptionComboBox box;
    box.initFrom(combo);
    const int field = combo->style()
                          ->subControlRect(QStyle::CC_ComboBox, &box, QStyle::SC_ComboBoxEditField, combo)
                          .width();
    combo->showPopup();
    QApplication::processEvents();
    for (int row = 0; row < combo->count(); ++row) {
        const QModelIndex index = combo->model()->index(row, combo->modelColumn());
        QStyleOptionViewItem option;
        option.initFrom(view);
        option.rect = QRect();
        option.font = view->font();
        option.decorationSize = combo->iconSize();
        const int needed = view->itemDelegate(index)->sizeHint(option, index).width();
        const int room = view->viewport()->width();
        const bool has_icon = !combo->itemIcon(row).isNull();
        const int text = combo->fontMetrics().horizontalAdvance(combo->itemText(row)) +
                         (has_icon ? combo->iconSize().width() + 4 : 0);
        if (needed > room || text > field)
            cut << QStringLiteral("%1 (list %2 > %3, box %4 > %5)")
                       .arg(combo->itemText(row))
                       .arg(needed)
                       .arg(room)
                       .arg(text)
                       .arg(field);
    }
    combo->hidePopup();
    return cut;
}
