/*
 * Shows or hides a content area under a header button. A press and the owner's expand and collapse
 * calls all end in _set_visible, which sets the button's check, its arrow and the content's
 * visibility together so that they agree.
 */
#include "lumivorex/fold_box/CollapsibleBox.h"

#include <QVBoxLayout>

CollapsibleBox::CollapsibleBox(QWidget* parent, const QString& title) : QWidget(parent)
{
    toggle_button = new QToolButton(this);
    toggle_button->setText(title);
    toggle_button->setCheckable(true);
    toggle_button->setChecked(false);
    toggle_button->setStyleSheet(QStringLiteral("QToolButton { border: none; }"));
    toggle_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle_button->setArrowType(Qt::RightArrow);
    change_font_size(toggle_button, 1);
    connect(toggle_button, &QToolButton::pressed, this, &CollapsibleBox::on_pressed);

    content_area = new QFrame(this);
    content_area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    content_area->setFrameShape(QFrame::NoFrame);

    auto* lay = new QVBoxLayout(this);
    lay->setSpacing(0);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(toggle_button);
    lay->addWidget(content_area);
}

void CollapsibleBox::setContentLayout(QLayout* layout)
{
    // A layout turned down here is not taken over: it stays the caller's to delete.
    if (content_area->layout())
        return;
    content_area->setLayout(layout);
}

// isVisible is also false while a parent is hidden, so a call from code on a box not on screen
// opens it.
void CollapsibleBox::on_pressed() { _set_visible(!content_area->isVisible()); }

void CollapsibleBox::_set_visible(bool visible)
{
    toggle_button->setChecked(visible);
    toggle_button->setArrowType(visible ? Qt::DownArrow : Qt::RightArrow);
    content_area->setVisible(visible);
}

void CollapsibleBox::change_font_size(QWidget* widget, std::optional<double> increment_size,
                                      std::optional<double> decrement_size, std::optional<bool> is_bold)
{
    // Starts from the current font, so repeated calls add up: 9 points plus 1, twice, gives 11.
    // The font needs a size in points, as pointSizeF returns -1 for one set in pixels.
    QFont font = widget->font();
    if (is_bold)
        font.setBold(*is_bold);
    if (increment_size)
        font.setPointSizeF(font.pointSizeF() + *increment_size);
    if (decrement_size)
        font.setPointSizeF(font.pointSizeF() - *decrement_size);
    widget->setFont(font);
}

LVXToolButton::LVXToolButton(QWidget* parent, const QString& text, bool checkable, bool checked)
    : QToolButton(parent)
{
    setText(text);
    // Must precede setChecked, which does nothing on a button that is not checkable.
    setCheckable(checkable);
    setChecked(checked);
}
