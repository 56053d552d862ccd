#pragma once
#include <QStyledItemDelegate>

#include <optional>

// Paints a completed percentage as a progress bar (0 to 100, the value cut
// toward zero, "<n>%" as its text). A value of 0 or less paints nothing at
// all; a value above 100 is drawn as it is.
class ProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The whole percentage painted for a display value; none for a value that
    // is not a number.
    static std::optional<int> painted_percentage(const QVariant& value);
};
