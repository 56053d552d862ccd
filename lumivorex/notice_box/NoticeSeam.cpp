/*
 * Sends message boxes, file dialogs and input dialogs either to Qt's blocking calls or, while a
 * seam is installed, to in-memory records with scripted answers. The seam's constructor and
 * destructor set and clear one global pointer, and each wrapper looks at it on entry: null means
 * the real dialog runs. Message boxes pass through exec_box and the button queue; file and input
 * dialogs build a DialogRecord and hand it to take_dialog_answer, which has its own queue and its
 * own pending failure. Answers and failures must be queued before the dialog is opened, because
 * nothing waits for them.
 */
#include "lumivorex/notice_box/NoticeSeam.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QShowEvent>

#include <stdexcept>

namespace {
// Null means dialogs are shown for real. The pointer does not own the seam, whose lifetime belongs
// to whoever created it.
NoticeSeam* g_seam = nullptr;

bool is_accepting(QMessageBox::ButtonRole role)
{
    return role == QMessageBox::AcceptRole || role == QMessageBox::YesRole;
}
} // namespace

NoticeSeam::NoticeSeam()
{
    Q_ASSERT_X(!g_seam, "NoticeSeam", "a seam is already installed");
    g_seam = this;
}

NoticeSeam::~NoticeSeam()
{
    // Only the seam the pointer refers to may clear it, so destroying another instance leaves the
    // installed one in place.
    if (g_seam == this)
        g_seam = nullptr;
}

NoticeSeam* NoticeSeam::installed()
{
    return g_seam;
}

void NoticeSeam::answer(QMessageBox::StandardButton button)
{
    _answer_list.push_back(button);
}

void NoticeSeam::fail_next_box(const QString& what)
{
    _pending_failure = what;
}

void NoticeSeam::fail_next_dialog(const QString& what)
{
    _pending_dialog_failure = what;
}

void NoticeSeam::answer_dialog(const QVariant& value)
{
    _dialog_answer_list.push_back(value);
}

QMessageBox::StandardButton NoticeSeam::take_answer(const QMessageBox& box, NoticeKind kind)
{
    // Plain notices leave the queue alone, so an error box that comes up first does not use the
    // answer meant for a question. With Yes queued, an Error box followed by a Question closes the
    // first with its own button and gives Yes to the second.
    const bool scripted = kind == NoticeKind::Question || kind == NoticeKind::Custom;
    if (scripted && !_answer_list.empty()) {
        const QMessageBox::StandardButton button = _answer_list.front();
        _answer_list.pop_front();
        return button;
    }
    // What Enter would press: the default button, else the first accepting one.
    if (QPushButton* def = box.defaultButton())
        return box.standardButton(def);
    // Reached when the box has no default button. A box without an accepting button gets its first
    // one; a button added by role alone has no standard value, so it comes back as NoButton and
    // exec_box then throws.
    const QList<QAbstractButton*> button_list = box.buttons();
    for (QAbstractButton* button : button_list) {
        if (is_accepting(box.buttonRole(button)))
            return box.standardButton(button);
    }
    return button_list.isEmpty() ? QMessageBox::NoButton : box.standardButton(button_list.first());
}

void NoticeSeam::exec_box(QMessageBox& box, NoticeKind kind)
{
    NoticeSeam* seam = g_seam;
    if (!seam) {
        box.exec();
        return;
    }
    // Let Qt complete the box as it does when showing it (an OK button when
    // none was set, the escape button), without showing it.
    QShowEvent show_event;
    QCoreApplication::sendEvent(&box, &show_event);

    // Filled after the show event, so an OK button that Qt added itself is in the recorded
    // buttons.
    NoticeRecord record;
    record.kind = kind;
    record.parent = box.parentWidget();
    record.title = box.windowTitle();
    record.text = box.text();
    record.informative_text = box.informativeText();
    record.detailed_text = box.detailedText();
    record.buttons = box.standardButtons();
    record.default_button =
        box.defaultButton() ? box.standardButton(box.defaultButton()) : QMessageBox::NoButton;
    record.icon = box.icon();
    record.icon_pixmap = box.iconPixmap();

    // A pending failure goes before any answer and is cleared before the throw, so it hits one box
    // only. Queued answers stay for later boxes, and the record keeps NoButton as its answer.
    if (seam->_pending_failure) {
        const QString what = *seam->_pending_failure;
        seam->_pending_failure.reset();
        seam->boxes.append(record);
        throw std::runtime_error(what.toStdString());
    }
    record.answer = seam->take_answer(box, kind);
    // Stored before the button is looked up, so a scripted answer the box does not offer can still
    // be read from `boxes` after the throw.
    seam->boxes.append(record);

    QAbstractButton* button = box.button(record.answer);
    if (!button)
        throw std::runtime_error("the scripted answer is not a button of the box");
    // Pressing the button closes the box and sets its clicked button, as a user would.
    button->click();
}

QVariant NoticeSeam::take_dialog_answer(const DialogRecord& record)
{
    // Recorded first, so a dialog that fails or is cancelled is listed as well.
    dialogs.append(record);
    if (_pending_dialog_failure) {
        const QString what = *_pending_dialog_failure;
        _pending_dialog_failure.reset();
        throw std::runtime_error(what.toStdString());
    }
    if (_dialog_answer_list.empty())
        return QVariant();
    // A queued invalid value is removed and returned like any other, so one cancel can be scripted
    // between two real answers.
    const QVariant value = _dialog_answer_list.front();
    _dialog_answer_list.pop_front();
    return value;
}

// File dialogs

namespace {
// Fields that belong to input dialogs, such as label and items, keep their defaults here.
DialogRecord file_record(DialogKind kind, QWidget* parent, const QString& caption,
                         const QString& dir, const QString& filter)
{
    DialogRecord record;
    record.kind = kind;
    record.parent = parent;
    record.title = caption;
    record.dir = dir;
    record.filter = filter;
    return record;
}
} // namespace

QString FileDialogs::get_open_file_name(QWidget* parent, const QString& caption,
                                        const QString& dir, const QString& filter,
                                        QString* selected_filter)
{
    // An invalid answer turns into a null string, which is also what Qt returns for a cancelled
    // file dialog. Under a seam `selected_filter` is not written.
    if (NoticeSeam* seam = NoticeSeam::installed())
        return seam->take_dialog_answer(
            file_record(DialogKind::OpenFile, parent, caption, dir, filter)).toString();
    return QFileDialog::getOpenFileName(parent, caption, dir, filter, selected_filter);
}

QStringList FileDialogs::get_open_file_names(QWidget* parent, const QString& caption,
                                             const QString& dir, const QString& filter,
                                             QString* selected_filter)
{
    if (NoticeSeam* seam = NoticeSeam::installed()) {
        const QVariant value = seam->take_dialog_answer(
            file_record(DialogKind::OpenFiles, parent, caption, dir, filter));
        // Checked before the conversions below: a cancelled dialog must give an empty list, not a
        // list holding one empty path.
        if (!value.isValid())
            return {};
        if (value.userType() == QMetaType::QStringList)
            return value.toStringList();
        // A single scripted path is accepted too: the answer "a.csv" gives a list with that one
        // entry.
        return {value.toString()};
    }
    return QFileDialog::getOpenFileNames(parent, caption, dir, filter, selected_filter);
}

QString FileDialogs::get_save_file_name(QWidget* parent, const QString& caption,
                                        const QString& dir, const QString& filter,
                                        QString* selected_filter, QFileDialog::Options options)
{
    // `options` reaches only the real dialog; the record has no field for it.
    if (NoticeSeam* seam = NoticeSeam::installed())
        return seam->take_dialog_answer(
            file_record(DialogKind::SaveFile, parent, caption, dir, filter)).toString();
    return QFileDialog::getSaveFileName(parent, caption, dir, filter, selected_filter, options);
}

QString FileDialogs::get_existing_directory(QWidget* parent, const QString& caption,
                                            const QString& dir)
{
    if (NoticeSeam* seam = NoticeSeam::installed())
        return seam->take_dialog_answer(
            file_record(DialogKind::ExistingDirectory, parent, caption, dir, QString()))
            .toString();
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

// Input dialogs

namespace {
DialogRecord input_record(DialogKind kind, QWidget* parent, const QString& title,
                          const QString& label, const QVariant& initial)
{
    DialogRecord record;
    record.kind = kind;
    record.parent = parent;
    record.title = title;
    record.label = label;
    record.initial = initial;
    return record;
}

// Callers may pass a null `ok`, as with Qt's own static dialogs.
void set_ok(bool* ok, bool value)
{
    if (ok)
        *ok = value;
}
} // namespace

QString InputDialogs::get_text(QWidget* parent, const QString& title, const QString& label,
                               QLineEdit::EchoMode mode, const QString& text, bool* ok)
{
    if (NoticeSeam* seam = NoticeSeam::installed()) {
        DialogRecord record = input_record(DialogKind::Text, parent, title, label, text);
        record.echo_mode = mode;
        const QVariant value = seam->take_dialog_answer(record);
        // Acceptance depends on validity, not on content: a queued empty QString is a valid value,
        // so `ok` becomes true and the text is empty.
        set_ok(ok, value.isValid());
        return value.isValid() ? value.toString() : QString();
    }
    return QInputDialog::getText(parent, title, label, mode, text, ok);
}

QString InputDialogs::exec_text(QInputDialog& dialog, bool* ok)
{
    // The caller's dialog is only read here, not run or changed, so its textValue() stays at the
    // initial text and the answer comes through the return value alone.
    if (NoticeSeam* seam = NoticeSeam::installed()) {
        const QVariant value = seam->take_dialog_answer(input_record(
            DialogKind::Text, dialog.parentWidget(), dialog.windowTitle(), dialog.labelText(), dialog.textValue()));
        set_ok(ok, value.isValid());
        return value.isValid() ? value.toString() : QString();
    }
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // Written on both paths, so `ok` also tells an accepted empty text from a cancelled dialog.
    set_ok(ok, accepted);
    return accepted ? dialog.textValue() : QString();
}

QString InputDialogs::get_item(QWidget* parent, const QString& title, const QString& label,
                               const QStringList& items, int current, bool editable, bool* ok)
{
    if (NoticeSeam* seam = NoticeSeam::installed()) {
        // `initial` holds the index of the current item, not its text.
        DialogRecord record = input_record(DialogKind::Item, parent, title, label, current);
        record.items = items;
        record.editable = editable;
        const QVariant value = seam->take_dialog_answer(record);
        set_ok(ok, value.isValid());
        // items.value() gives an empty string for an index outside the list, where operator[]
        // would not be allowed.
        return value.isValid() ? value.toString() : items.value(current);
    }
    return QInputDialog::getItem(parent, title, label, items, current, editable, ok);
}

int InputDialogs::get_int(QWidget* parent, const QString& title, const QString& label, int value,
                          int min, int max, int step, bool* ok)
{
    if (NoticeSeam* seam = NoticeSeam::installed()) {
        DialogRecord record = input_record(DialogKind::Int, parent, title, label, value);
        record.minimum = min;
        record.maximum = max;
        record.step = step;
        const QVariant answer = seam->take_dialog_answer(record);
        // With a range of 1 to 10, a scripted 25 is accepted and comes back as 10. A cancelled
        // dialog returns `value` as passed, without bounding it.
        set_ok(ok, answer.isValid());
        // The spin box keeps what is typed within its range.
        return answer.isValid() ? qBound(min, answer.toInt(), max) : value;
    }
    return QInputDialog::getInt(parent, title, label, value, min, max, step, ok);
}
