#include "lumivorex/notice_box/TitleRoom.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QSpacerItem>

#include <algorithm>

namespace {
// The window manager's icon, its three buttons and the bar's margins.
constexpr int DECORATION_WIDTH = 160;
// The separator Qt's platforms put between a title and the application's name.
const QString NAME_SEPARATOR = QStringLiteral(" \u2014 ");
const char* const SPACER_TITLE = "lvx_title_room_spacer";
// Set by keep_for_all: the application gave itself a display name, which
// Qt's platforms then write after every title.
bool name_in_titles = false;

class TitleKeeper : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Before the dialog's own show handling, which sizes a message box.
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            if (widget->isWindow() && qobject_cast<QDialog*>(widget)) {
                if (auto* box = qobject_cast<QMessageBox*>(widget))
                    TitleRoom::keep(box);
                else
                    TitleRoom::keep(widget);
            }
        }
        return QObject::eventFilter(watched, event);
    }
};
} // namespace

QString TitleRoom::shown_title(const QWidget* window)
{
    const QString title = window->windowTitle();
    if (!name_in_titles)
        return title;
    const QString name = QGuiApplication::applicationDisplayName();
    if (name.isEmpty() || title.endsWith(name))
        return title.isEmpty() ? name : title;
    return title.isEmpty() ? name : title + NAME_SEPARATOR + name;
}

int TitleRoom::width_for(const QWidget* window)
{
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(shown_title(window)) + DECORATION_WIDTH;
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
    // One spacer, sized for the title of this showing.
    const int width = width_for(box);
    const QVariant kept = box->property(SPACER_TITLE);
    if (kept.isValid() && kept.toInt() >= width)
        return;
    box->setProperty(SPACER_TITLE, width);
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

void TitleRoom::keep_for_all(QCoreApplication* app)
{
    static QPointer<TitleKeeper> keeper;
    if (!app || keeper)
        return;
    name_in_titles = true;
    keeper = new TitleKeeper(app);
    app->installEventFilter(keeper);
}
