#pragma once

class QCoreApplication;
class QMessageBox;
class QString;
class QWidget;

// Room for a window's whole title: window managers cut a title that does not
// fit the window's width ("Join web_page with a...heet").
struct TitleRoom {
    TitleRoom() = delete;

    // The title as the window system shows it: once keep_for_all has been
    // called (after the application set its display name), with that name
    // after it, as Qt's X11 and Wayland platforms write it ("Filter Data —
    // Lumivorex AI").
    static QString shown_title(const QWidget* window);
    // The width the window needs: its shown title in a title bar's (bold)
    // font, and room for the window manager's icon and buttons.
    static int width_for(const QWidget* window);
    // Widens the window to that width, within its maximum width.
    static void keep(QWidget* window);
    // A message box sets its own width from its texts: it gets a spacer of that width.
    static void keep(QMessageBox* box);
    // From now on every dialog of the application (message, input and
    // progress boxes included) is given that room as it shows; call it after
    // QGuiApplication::setApplicationDisplayName.
    static void keep_for_all(QCoreApplication* app);
};
