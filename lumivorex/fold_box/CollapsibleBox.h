#pragma once
// A titled section that opens and closes: a header button with the title and
// an arrow over a content area into which the owner installs a layout.
// Pressing the header opens a closed section and closes an open one; owners
// open and close it with expand_layout and collapse_layout and hide the whole
// section with the widget's own visibility. GUI thread only.
#include <QFrame>
#include <QToolButton>
#include <QWidget>

#include <optional>

class CollapsibleBox : public QWidget {
    Q_OBJECT

public:
    explicit CollapsibleBox(QWidget* parent = nullptr, const QString& title = QString());

    void expand_layout() { _set_visible(true); }
    void collapse_layout() { _set_visible(false); }
    // Only the first layout given to a box takes effect.
    void setContentLayout(QLayout* layout);
    // Opens a closed section, closes an open one (by the content's visibility).
    void on_pressed();

    // Copies the widget's font, makes it bold or not, adds and subtracts
    // points, and sets it back.
    static void change_font_size(QWidget* widget, std::optional<double> increment_size = std::nullopt,
                                 std::optional<double> decrement_size = std::nullopt,
                                 std::optional<bool> is_bold = std::nullopt);

    QToolButton* toggle_button;
    QFrame* content_area;

private:
    void _set_visible(bool visible);
};

// A checkable tool button.
class LVXToolButton : public QToolButton {
    Q_OBJECT

public:
    explicit LVXToolButton(QWidget* parent = nullptr, const QString& text = QString(), bool checkable = true,
                           bool checked = false);
};
