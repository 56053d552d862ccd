#include "lumivorex/notice_box/MsgBox.h"

#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/notice_box/TitleRoom.h"

#include <QApplication>
#include <QThread>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace {

const QString USER_ERROR_PREFIX = QStringLiteral("An error occurred:\n\n");
const QString SYSTEM_ERROR_PREFIX = QStringLiteral("A system error occurred:\n\n");

// Images need a GUI application in its own thread; otherwise the image is none.
std::optional<QPixmap> load_pixmap(const QString& path)
{
    const QCoreApplication* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app || QThread::currentThread() != app->thread())
        return std::nullopt;
    try {
        return QPixmap(path);
    } catch (...) {
        return std::nullopt;
    }
}

bool has_application()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

void require_gui_thread()
{
    if (QThread::currentThread() != QCoreApplication::instance()->thread())
        throw std::runtime_error("message boxes can only be shown in the GUI thread");
}

void write_stderr(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

QString text_or_none(const QString& text)
{
    return text.isNull() ? QStringLiteral("None") : text;
}

void write_without_application(const QString& msg, const QString& details)
{
    QString out = QStringLiteral("Error occurred. ") + text_or_none(msg) + QLatin1Char('\n');
    if (!details.isEmpty())
        out += QStringLiteral("Details: ") + details + QLatin1Char('\n');
    write_stderr(out);
}

QString failure_text(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// UTF-16 index just after the first `count` code points of `text`.
int index_after_code_points(const QString& text, int count)
{
    int index = 0;
    for (int seen = 0; seen < count && index < text.size(); ++seen) {
        if (text.at(index).isHighSurrogate() && index + 1 < text.size()
            && text.at(index + 1).isLowSurrogate())
            index += 2;
        else
            index += 1;
    }
    return index;
}

// The box is a child of the parent; it is deleted when the call ends unless
// the parent has taken it down first.
class BoxHolder {
public:
    explicit BoxHolder(QWidget* parent) : _box(new QMessageBox(parent)) {}
    ~BoxHolder() { delete _box.data(); }
    QMessageBox* operator->() const { return _box.data(); }
    QMessageBox& operator*() const { return *_box; }
    QMessageBox* get() const { return _box.data(); }

private:
    QPointer<QMessageBox> _box;
};

void apply_icon(QMessageBox& box, const std::optional<QPixmap>& pixmap, QMessageBox::Icon fallback)
{
    if (pixmap)
        box.setIconPixmap(*pixmap);
    else
        box.setIcon(fallback);
}

} // namespace

MsgBox::MsgBox(QWidget* parent_widget)
    : parent(parent_widget)
{
    success_pixmap = load_pixmap(QStringLiteral(":/rc/img/toolbar/checked.png"));
    err_pixmap = load_pixmap(QStringLiteral(":/rc/img/error.png"));
    question_pixmap = load_pixmap(QStringLiteral(":/rc/img/question.png"));
    information_pixmap = load_pixmap(QStringLiteral(":/rc/img/information.png"));
}

void MsgBox::error(const QString& msg, const QString& details_arg, const QString& title,
                   bool user_error) const
{
    if (msg.isEmpty())
        return;
    QString text = msg;
    QString details = details_arg;
    try {
        if (!has_application()) {
            write_without_application(msg, details);
            return;
        }
        require_gui_thread();
        BoxHolder box(parent);
        if (details.isEmpty())
            details = QStringLiteral("");
        apply_icon(*box, err_pixmap, QMessageBox::Warning);
        box->setWindowTitle(title.isEmpty() ? QStringLiteral("Error") : title);
        text = (user_error ? USER_ERROR_PREFIX : SYSTEM_ERROR_PREFIX) + msg;
        const int cut = index_after_code_points(text, MAX_ERROR_TEXT_LEN);
        if (cut < text.size()) {
            details = QStringLiteral("..") + text.mid(cut) + QStringLiteral("\n\n") + details;
            text = text.left(cut) + QStringLiteral("..");
        }
        box->setText(text);
        if (!details.isEmpty())
            box->setDetailedText(details);
        box->setStandardButtons(QMessageBox::Ok);
        NoticeSeam::exec_box(*box, NoticeKind::Error);
    } catch (...) {
        write_stderr(QStringLiteral("Error occurred while displaying previous error. ")
                     + failure_text(std::current_exception())
                     + QStringLiteral(". Previous error: ") + text + QStringLiteral("\nDetails: ")
                     + text_or_none(details) + QLatin1Char('\n'));
    }
}

void MsgBox::success(const QString& msg, const QString& details, const QString& title) const
{
    show_message(NoticeKind::Success, success_pixmap, QMessageBox::Information,
                 QStringLiteral("Success"), msg, details, title, QMessageBox::NoButton,
                 QMessageBox::NoButton);
}

void MsgBox::omission(const QString& msg, const QString& title) const
{
    show_message(NoticeKind::Information, information_pixmap, QMessageBox::Information,
                 QStringLiteral("Missing"), msg, QString(), title, QMessageBox::NoButton,
                 QMessageBox::NoButton);
}

void MsgBox::information(const QString& msg, const QString& details, const QString& title) const
{
    show_message(NoticeKind::Information, information_pixmap, QMessageBox::Information,
                 QStringLiteral("Info"), msg, details, title, QMessageBox::NoButton,
                 QMessageBox::NoButton);
}

void MsgBox::show_result(bool success, const QString& intro_msg, const QString& msg, const QString& details,
                         const QString& title, bool user_error) const
{
    QString text;
    if (!intro_msg.isEmpty())
        text = intro_msg;
    if (!msg.isEmpty()) {
        if (!text.isEmpty())
            text += QStringLiteral("\n\n");
        text += msg;
    }
    if (success)
        this->success(text, details, title);
    else
        error(text, details, title, user_error);
}

std::optional<QMessageBox::StandardButton> MsgBox::question(
    const QString& msg, const QString& details, const QString& title,
    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) const
{
    return show_message(NoticeKind::Question, question_pixmap, QMessageBox::Warning,
                        QStringLiteral("Question"), msg, details, title, buttons, default_button);
}

std::optional<QMessageBox::StandardButton> MsgBox::show_message(
    NoticeKind kind, const std::optional<QPixmap>& pixmap, QMessageBox::Icon fallback_icon,
    const QString& default_title, const QString& msg, const QString& details,
    const QString& title, QMessageBox::StandardButtons buttons,
    QMessageBox::StandardButton default_button) const
{
    try {
        if (!has_application()) {
            write_without_application(msg, details);
            return std::nullopt;
        }
        require_gui_thread();
        BoxHolder box(parent);
        apply_icon(*box, pixmap, fallback_icon);
        box->setWindowTitle(title.isEmpty() ? default_title : title);
        box->setText(msg);
        if (!details.isEmpty())
            box->setDetailedText(details);
        if (kind != NoticeKind::Question)
            box->setStandardButtons(QMessageBox::Ok);
        else if (buttons != QMessageBox::NoButton)
            box->setStandardButtons(buttons);
        if (default_button != QMessageBox::NoButton)
            box->setDefaultButton(default_button);
        TitleRoom::keep(box.get());
        NoticeSeam::exec_box(*box, kind);
        // The box goes with its parent if that is closed while the box is open.
        if (!box.get())
            return QMessageBox::NoButton;
        return box->standardButton(box->clickedButton());
    } catch (...) {
        write_stderr(QStringLiteral("Error occurred while displaying message. ")
                     + failure_text(std::current_exception()) + QStringLiteral(". Message: ")
                     + text_or_none(msg) + QStringLiteral("\nDetails: ") + text_or_none(details)
                     + QLatin1Char('\n'));
        return std::nullopt;
    }
}
