/*
 * Turns a cell's numeric display value into a whole percentage and draws it with the application
 * style's progress bar control.
 */
#include "lumivorex/transfer_view/ProgressDelegate.h"

#include <QApplication>
#include <QStyle>
#include <QStyleOptionProgressBar>

#include <cmath>

std::optional<int> ProgressDelegate::painted_percentage(const QVariant& value)
{
    // Only these numeric types count; a string holding digits gives none.
    switch (static_cast<QMetaType::Type>(value.type())) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return static_cast<int>(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        const double v = value.toDouble();
        // Converting NaN or infinity to int is undefined, so both count as no number.
        if (!std::isfinite(v))
            return std::nullopt;
        // 99.9 becomes 99, so rounding never shows 100% early; 0.7 becomes 0, which paint leaves
        // blank.
        return static_cast<int>(std::trunc(v));
    }
    default:
        return std::nullopt;
    }
}

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const std::optional<int> progress = painted_percentage(index.data(Qt::DisplayRole));
    if (!progress || *progress <= 0)
        return;
    QStyleOptionProgressBar bar;
    bar.rect = option.rect;
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = *progress;
    bar.text = QString::number(*progress) + QLatin1Char('%');
    bar.textVisible = true;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
}
