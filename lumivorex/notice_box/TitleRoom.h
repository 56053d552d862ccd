#pragma once

class QMessageBox;
class QWidget;

// Room for a window's whole title: window managers cut a title that does not
// fit the window's width ("Join web_page with a...heet").
struct TitleRoom {
    TitleRoom() = delete;

    // The width the window needs: its title in a title bar's (bold) font, and
    // room for the window manager's icon and buttons.
    static int width_for(const QWidget* window);
    // Widens the window to that width, within its maximum width.
    static void keep(QWidget* window);
    // A message box sets its own width from its texts: it gets a spacer of that width.
    static void keep(QMessageBox* box);
};
