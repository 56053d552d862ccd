#pragma once
#include <QObject>
#include <QPointer>

class QMenu;
class QWidget;

// The keyboard of a pop-up menu opened by a click: the menu keeps the keys
// it moves and closes with (arrows, Page Up/Down, Home, End, Escape), and
// Enter, Return or Space run the active entry only when the user moved to it
// with the mouse or the arrows. Any other key (typed text, Ctrl+Z, ...)
// closes the menu and goes on to the window the menu was opened over, to
// its focus widget, where its shortcuts act. GUI thread only.
class CellMenuKeys : public QObject {
    Q_OBJECT

public:
    // Watches `menu` (once: a second call returns the first guard). The
    // guard is a child of the menu.
    static CellMenuKeys* install(QMenu* menu);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit CellMenuKeys(QMenu* menu);
    // Where a key the menu does not use goes once the menu is closed.
    QWidget* _key_target() const;

    QPointer<QMenu> _menu;
    // The user moved to an entry (mouse or arrows) since the menu showed.
    bool _picked = false;
};
