/*
 * Sorts the key presses a pop-up menu receives into those it keeps and those meant for the window
 * beneath. The event filter returns false to leave a press with the menu; otherwise it copies the
 * press, closes the menu and sends the copy to the window on a later event-loop turn. One flag,
 * reset when the menu is about to show, decides whether a run key may reach the active entry.
 */
#include "lumivorex/sheet_view_ui/CellMenuKeys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>

namespace {

// Ctrl+Z begins with a press of Key_Control, which must not close the menu by itself; the Z press
// that follows does.
bool is_modifier_key(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
        return true;
    default:
        return false;
    }
}

bool is_move_key(int key)
{
    switch (key) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        return true;
    default:
        return false;
    }
}

bool is_run_key(int key)
{
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space || key == Qt::Key_Select;
}

} // namespace

CellMenuKeys* CellMenuKeys::install(QMenu* menu)
{
    if (!menu)
        return nullptr;
    if (auto* existing = menu->findChild<CellMenuKeys*>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new CellMenuKeys(menu);
}

CellMenuKeys::CellMenuKeys(QMenu* menu) : QObject(menu), _menu(menu)
{
    menu->installEventFilter(this);
    // One guard serves repeated showings of a menu, so a pick from an earlier showing must not
    // count.
    connect(menu, &QMenu::aboutToShow, this, [this] { _picked = false; });
}

QWidget* CellMenuKeys::_key_target() const
{
    QWidget* owner = _menu ? _menu->parentWidget() : nullptr;
    QWidget* window = owner ? owner->window() : QApplication::activeWindow();
    if (!window)
        return nullptr;
    QWidget* focus = window->focusWidget();
    return focus ? focus : window;
}

bool CellMenuKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _menu)
        return false;
    if (event->type() == QEvent::MouseMove) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // An open pop-up grabs the mouse and also gets moves outside its rectangle; those are no
        // pick.
        if (_menu->rect().contains(mouse->pos()))
            _picked = true;
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const int code = key->key();
    if (is_modifier_key(code) || code == Qt::Key_Escape)
        return false;
    if (is_move_key(code)) {
        _picked = true;
        return false;
    }
    if (is_run_key(code) && _picked && _menu->activeAction())
        return false;

    // Not the menu's: the menu closes and the window gets the key.
    const QPointer<QWidget> target = _key_target();
    // The event does not outlive this call, so its fields are copied for the timer.
    const Qt::KeyboardModifiers modifiers = key->modifiers();
    const QString text = key->text();
    const bool repeat = key->isAutoRepeat();
    const ushort count = key->count();
    _menu->close();
    // The zero delay lets the menu finish closing first.
    QTimer::singleShot(0, this, [target, code, modifiers, text, repeat, count] {
        if (!target)
            return;
        // Sent (not spontaneous): the application tries the window's
        // shortcuts first, as for a key typed there.
        QKeyEvent press(QEvent::KeyPress, code, modifiers, text, repeat, count);
        QCoreApplication::sendEvent(target, &press);
    });
    return true;
}
