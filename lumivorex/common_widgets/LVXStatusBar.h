#pragma once
#include <QDateTime>
#include <QFontMetrics>
#include <QLabel>
#include <QStatusBar>
#include <QTimer>

#include <optional>

class AppState;

// A label floating at the bottom right of the main window; a click hides it.
class LVXFloatingLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The main window's status bar: hidden while it has nothing to show, with
// timed messages and a floating label at the bottom right of the window.
//
// Every message's display time comes from its caller; the bar applies no
// default of its own. One repeating timer serves all messages: it starts with
// the display time of the message that armed it, and each later message only
// moves time_to_hide. Until bench_state is set no hide time is armed, so
// messages stay until something clears them. GUI thread only.
class LVXStatusBar : public QStatusBar {
    Q_OBJECT

public:
    // `parent` is the main window; the floating label becomes its child.
    explicit LVXStatusBar(QWidget* parent);
    ~LVXStatusBar() override;

    // Qt's temporary message; a non-empty message shows the bar and arms the
    // hide time. An empty one only empties Qt's message.
    void showMessage(const QString& message, int msecs);
    // The floating label (default) or the bar's own label.
    void showMessage2(const QString& message, int msecs, bool use_floating_label = true);
    // Empties Qt's message and the bar's label; visibility stays.
    void clearMessage();
    // Empties and hides everything; the timer runs on to its hide time.
    void clear_messages_and_hide();
    bool has_messages() const;
    // Hides everything at the first timer tick at or after now + msecs. A time
    // of zero or less hides at the next tick.
    void set_timer_to_hide(int msecs);

    AppState* bench_state = nullptr;
    QLabel* status_label;
    LVXFloatingLabel* floating_status_label;
    const QFontMetrics floating_status_font_metrics;
    QTimer hide_status_bar_timer;
    std::optional<QDateTime> time_to_hide;

protected:
    void _on_status_bar_timer();
};
