/*
 * Shows messages in the bar or in a label floating over the window, and hides both when their time
 * is up. showMessage and showMessage2 display the text and pass its duration to set_timer_to_hide,
 * which moves the shared deadline; the timer's ticks compare the clock with it and finally call
 * clear_messages_and_hide. A message that cannot float falls back to the bar's own label.
 */
#include "lumivorex/common_widgets/LVXStatusBar.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QMouseEvent>
#include <QPalette>

using namespace lumivorexcore;

void LVXFloatingLabel::mousePressEvent(QMouseEvent* event)
{
    // Only hides the label: its text stays, so has_messages() remains true until the messages are
    // cleared.
    setVisible(false);
    event->accept();
}

namespace {
// The floating label belongs to the main window; without one it is kept by
// the bar and never shown.
LVXFloatingLabel* make_floating_label(QWidget* parent, QWidget* bar)
{
    auto* label = new LVXFloatingLabel(parent ? parent : bar);
    label->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    label->setVisible(false);
    return label;
}
} // namespace

// The metrics are taken from the floating label's font, so that label must stay declared before
// them in the class. They are fixed here and do not follow a later font change.
LVXStatusBar::LVXStatusBar(QWidget* parent)
    : QStatusBar(parent), status_label(new QLabel(this)),
      floating_status_label(make_floating_label(parent, this)),
      floating_status_font_metrics(floating_status_label->font())
{
    status_label->setAlignment(Qt::AlignRight);
    addWidget(status_label, 1);
    connect(&hide_status_bar_timer, &QTimer::timeout, this, &LVXStatusBar::_on_status_bar_timer);
}

LVXStatusBar::~LVXStatusBar() = default;

void LVXStatusBar::_on_status_bar_timer()
{
    // A tick before the deadline does nothing and the timer repeats. If a 5 s message arms it and
    // another 5 s message follows at 3 s, the deadline moves to 8 s: the tick at 5 s passes and
    // the one at 10 s hides.
    if (!time_to_hide || QDateTime::currentDateTime() >= *time_to_hide) {
        clear_messages_and_hide();
        hide_status_bar_timer.stop();
    }
}

void LVXStatusBar::clear_messages_and_hide()
{
    clearMessage();
    status_label->clear();
    setVisible(false);
    floating_status_label->clear();
    floating_status_label->setVisible(false);
}

bool LVXStatusBar::has_messages() const
{
    return !currentMessage().isEmpty() || !status_label->text().isEmpty()
           || !floating_status_label->text().isEmpty();
}

void LVXStatusBar::set_timer_to_hide(int msecs)
{
    try {
        if (!bench_state)
            return;
        time_to_hide = QDateTime::currentDateTime().addMSecs(msecs);
        // A running timer is not restarted, as that would change its interval. qMax keeps a
        // negative time from becoming a negative interval.
        if (!hide_status_bar_timer.isActive())
            hide_status_bar_timer.start(qMax(0, msecs));
    } catch (...) {
        clear_messages_and_hide();
    }
}

void LVXStatusBar::showMessage2(const QString& message, int msecs, bool use_floating_label)
{
    if (use_floating_label) {
        try {
            QWidget* owner = parentWidget();
            // Also catches the label that was given to the bar for lack of a main window; the
            // throw leads to the fallback below.
            if (!owner || floating_status_label->parentWidget() != owner)
                throw LVXException(QStringLiteral("The status bar has no parent widget"));
            const int msg_width = floating_status_font_metrics.horizontalAdvance(message);
            const int msg_height = floating_status_font_metrics.height();
            floating_status_label->setText(message);
            const QRect screen_rect = owner->window()->geometry();
            // In a 1000 by 700 window, a text 200 wide and 15 high gives x 762, y 675 and a 210 by
            // 20 label, leaving 28 pixels on the right and 5 below.
            floating_status_label->setGeometry(screen_rect.width() - msg_width - 38,
                                               screen_rect.height() - msg_height - 10, msg_width + 10,
                                               msg_height + 5);
            const QColor color = palette().color(QPalette::Window);
            floating_status_label->setStyleSheet(QStringLiteral("background-color: rgb(%1, %2, %3)")
                                                     .arg(color.red())
                                                     .arg(color.green())
                                                     .arg(color.blue()));
            floating_status_label->setVisible(true);
        } catch (...) {
            floating_status_label->clear();
            floating_status_label->setVisible(false);
            // Makes the next block run, so the message still appears in the bar.
            use_floating_label = false;
            if (CoreDef::DEBUG)
                log_manager_glbl().get_logger().debug(QStringLiteral("Could not display floating status label"),
                                                      true);
        }
    }
    if (!use_floating_label) {
        status_label->setText(message);
        if (!message.isEmpty())
            setVisible(true);
    }
    if (!message.isEmpty())
        set_timer_to_hide(msecs);
}

// Hides Qt's non-virtual showMessage: a call through a QStatusBar pointer reaches Qt's version and
// neither shows the bar nor arms the hide time.
void LVXStatusBar::showMessage(const QString& message, int msecs)
{
    QStatusBar::showMessage(message, msecs);
    if (!message.isEmpty()) {
        setVisible(true);
        set_timer_to_hide(msecs);
    }
}

void LVXStatusBar::clearMessage()
{
    QStatusBar::clearMessage();
    status_label->clear();
}
