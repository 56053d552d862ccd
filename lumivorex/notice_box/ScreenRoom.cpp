/*
 * Caps a top-level window at the available screen area less its frame, shrinks it if needed, then
 * moves it so the frame fits.
 */
#include "lumivorex/notice_box/ScreenRoom.h"

#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {
constexpr int BORDER = 4;
}

void ScreenRoom::keep(QWidget* window)
{
    if (!window || !window->isWindow())
        return;
    const QScreen* screen = window->screen();
    if (!screen)
        return;
    const QRect avail = screen->availableGeometry();
    const QMargins known = window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins();
    const int title = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
    // Each side takes the larger of the reported and the estimated margin: a reported top of 0
    // with a title bar of 24 counts as 28.
    const QMargins frame(std::max(known.left(), BORDER), std::max(known.top(), title + BORDER),
                         std::max(known.right(), BORDER), std::max(known.bottom(), BORDER));
    const QSize room = avail.size().shrunkBy(frame).expandedTo(QSize(1, 1));
    window->setMaximumSize(window->maximumSize().boundedTo(room));
    if (window->width() > room.width() || window->height() > room.height())
        window->resize(window->size().boundedTo(room));

    // A window's position is that of its frame.
    const QSize outer = window->size().grownBy(frame);
    const QPoint at = window->pos();
    // The inner max keeps clamp's bounds in order, so an oversized window lines up at the left. On
    // an area 0 to 1023, a frame 400 wide at 900 moves to 624.
    const int x = std::clamp(at.x(), avail.left(), std::max(avail.left(), avail.right() + 1 - outer.width()));
    const int y = std::clamp(at.y(), avail.top(), std::max(avail.top(), avail.bottom() + 1 - outer.height()));
    if (QPoint(x, y) != at)
        window->move(x, y);
}
