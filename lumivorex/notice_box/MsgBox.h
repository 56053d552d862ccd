#pragma once
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "lumivorex/notice_box/NoticeSeam.h"

#include <optional>

// Modal error, success, question and information boxes on a parent widget.
//
// A null QString stands for "none": `error` ignores a null or empty message,
// the other boxes show it as an empty text. Without a QApplication each notice
// is written to standard error instead. A failure while a box is prepared or
// shown is reported on standard error and never reaches the caller. Boxes are
// shown through NoticeSeam, so tests can record and answer them. GUI thread only.
class MsgBox {
public:
    static constexpr int MAX_ERROR_TEXT_LEN = 300;

    explicit MsgBox(QWidget* parent = nullptr);

    void error(const QString& msg, const QString& details = QString(),
               const QString& title = QString(), bool user_error = false) const;
    void success(const QString& msg, const QString& details = QString(),
                 const QString& title = QString()) const;
    // The standard button the user clicked (NoButton when the box was closed
    // without one), or none without an application or after a failure.
    std::optional<QMessageBox::StandardButton> question(
        const QString& msg, const QString& details = QString(), const QString& title = QString(),
        QMessageBox::StandardButtons buttons = QMessageBox::NoButton,
        QMessageBox::StandardButton default_button = QMessageBox::NoButton) const;
    void information(const QString& msg, const QString& details = QString(),
                     const QString& title = QString()) const;
    // Something the user has still to give (a column, a value): an
    // information box in plain words, no error heading.
    void omission(const QString& msg, const QString& title = QString()) const;
    // A success box (`success` true) or an error box whose text is
    // `intro_msg`, a blank line and `msg`, each part only when not empty.
    void show_result(bool success, const QString& intro_msg, const QString& msg, const QString& details,
                     const QString& title, bool user_error) const;

    // None when the image could not be loaded (no GUI application); the box
    // then shows a standard icon. An image missing from the bundle is a null
    // pixmap and is shown as it is.
    std::optional<QPixmap> success_pixmap;
    std::optional<QPixmap> err_pixmap;
    std::optional<QPixmap> question_pixmap;
    std::optional<QPixmap> information_pixmap;
    QPointer<QWidget> parent;
    QMessageBox::StandardButton Yes = QMessageBox::Yes;
    QMessageBox::StandardButton No = QMessageBox::No;

private:
    std::optional<QMessageBox::StandardButton> show_message(
        NoticeKind kind, const std::optional<QPixmap>& pixmap, QMessageBox::Icon fallback_icon,
        const QString& default_title, const QString& msg, const QString& details,
        const QString& title, QMessageBox::StandardButtons buttons,
        QMessageBox::StandardButton default_button) const;
};
