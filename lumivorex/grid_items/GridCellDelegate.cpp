/*
 * Swaps a right-aligned text too wide for its cell for a row of "#". The swap sits in
 * initStyleOption, which painting goes through too, so shown_text reports what is drawn.
 */
#include "lumivorex/grid_items/GridCellDelegate.h"

#include <QApplication>
#include <QStyle>

namespace {
// The room the style keeps between a cell's text and its edges.
int text_margins(const QStyleOptionViewItem& option)
{
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // Mirrors Qt's own item drawing, which insets the text by this margin plus one pixel on each
    // side.
    return 2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, &option, widget) + 1);
}
} // namespace

void GridCellDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    if (!(option->features & QStyleOptionViewItem::HasDisplay) || !(option->displayAlignment & Qt::AlignRight))
        return;
    const int room = option->rect.width() - text_margins(*option);
    if (option->fontMetrics.horizontalAdvance(option->text) <= room)
        return;
    const int hash = std::max(1, option->fontMetrics.horizontalAdvance(QLatin1Char('#')));
    // Rounded down to whole signs: 40 pixels of room and a 7-pixel "#" give 5. A column too narrow
    // for one still shows one.
    option->text = QString(std::max(1, room / hash), QLatin1Char('#'));
}

QString GridCellDelegate::shown_text(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem copy(option);
    initStyleOption(&copy, index);
    return copy.text;
}
