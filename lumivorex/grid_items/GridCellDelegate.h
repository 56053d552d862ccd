#pragma once
#include <QStyledItemDelegate>

// Draws the grid's cells. A number (a right-aligned cell) that does not fit
// its column shows as "###" across the cell, as spreadsheets do: a number
// cut short would read as another number.
class GridCellDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The text a cell of this option's width shows.
    QString shown_text(const QStyleOptionViewItem& option, const QModelIndex& index) const;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};
