#include "lumivorex/notice_box/TitleRoom.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

#include <algorithm>

namespace {
// The window manager's icon, its three buttons and the bar's margins.
constexpr int DECORATION_WIDTH = 160;
} // namespace

int TitleRoom::width_for(const QWidget* window)
{
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(window->windowTitle()) + DECORATION_WIDTH;
}

void TitleRoom::keep(QWidget* window)
{
    const int needed = std::min(width_for(window), window->maximumWidth());
    if (window->minimumWidth() < needed)
        window->setMinimumWidth(needed);
}

void TitleRoom::keep(QMessageBox* box)
{
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (!grid)
        return;
    grid->addItem(new QSpacerItem(width_for(box), 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0,
                  1, grid->columnCount());
}
