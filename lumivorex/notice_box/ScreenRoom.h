#pragma once

class QWidget;

// Keeps a window, frame and title bar included, on its screen's available
// area: small screens (1024x700) otherwise lose a dialog's bottom row.
struct ScreenRoom {
    ScreenRoom() = delete;

    // Bounds the window's size to the room its screen leaves for it, now and
    // as it grows later, and moves it so that its frame lies on the screen.
    // A window manager's frame that is not known yet counts as a title bar
    // and thin borders.
    static void keep(QWidget* window);
};
