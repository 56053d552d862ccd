#pragma once
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QVariant>

#include <deque>
#include <optional>

// The one way modal notices and standard dialogs reach the screen.
//
// Normally every message box, file dialog and input dialog below is shown
// modally and returns what the user chose. While a NoticeSeam object is alive
// (tests), nothing modal is shown: each box or dialog is recorded in the seam
// and answered from its scripted queues. GUI thread only.

enum class NoticeKind { Error, Success, Question, Information, Custom };

// What a message box held when it would have been shown.
struct NoticeRecord {
    NoticeKind kind = NoticeKind::Custom;
    QPointer<QWidget> parent;
    QString title;
    QString text;
    QString informative_text;
    QString detailed_text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QPixmap icon_pixmap;
    // The button the seam pressed to close the box.
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
};

enum class DialogKind { OpenFile, OpenFiles, SaveFile, ExistingDirectory, Text, Item, Int };

// What a file or input dialog was asked to show.
struct DialogRecord {
    DialogKind kind = DialogKind::Text;
    QPointer<QWidget> parent;
    QString title;         // caption of file dialogs, title of input dialogs
    QString label;         // input dialogs
    QString dir;           // file dialogs
    QString filter;        // file dialogs
    QStringList items;     // item dialog
    QVariant initial;      // text, current item index or int value
    int minimum = 0;       // int dialog
    int maximum = 0;
    int step = 0;
    bool editable = false; // item dialog
    QLineEdit::EchoMode echo_mode = QLineEdit::Normal; // text dialog
};

class NoticeSeam {
public:
    // Installs this seam; only one may be installed at a time.
    NoticeSeam();
    ~NoticeSeam();
    NoticeSeam(const NoticeSeam&) = delete;
    NoticeSeam& operator=(const NoticeSeam&) = delete;

    static NoticeSeam* installed();

    // Next answer of a question (or custom) box. Without a scripted answer the
    // box's default button is pressed, as Enter would; error, success and
    // information boxes are closed with their only button and take no answer.
    void answer(QMessageBox::StandardButton button);
    // The next box of any kind fails while it is shown, with this text.
    void fail_next_box(const QString& what);
    // The next file or input dialog fails while it is shown, with this text.
    void fail_next_dialog(const QString& what);
    // Next answer of a file or input dialog: a path (QString), paths
    // (QStringList), a text, or an int. An invalid QVariant, or no scripted
    // answer, cancels the dialog.
    void answer_dialog(const QVariant& value);

    QList<NoticeRecord> boxes;
    QList<DialogRecord> dialogs;

    // Shows a filled box modally, or under a seam records and answers it. A
    // scripted failure or an answer that is not a button of the box throws.
    static void exec_box(QMessageBox& box, NoticeKind kind);

private:
    friend struct FileDialogs;
    friend struct InputDialogs;

    // Records the dialog and takes its scripted answer (invalid = cancelled).
    QVariant take_dialog_answer(const DialogRecord& record);
    QMessageBox::StandardButton take_answer(const QMessageBox& box, NoticeKind kind);

    std::deque<QMessageBox::StandardButton> _answer_list;
    std::deque<QVariant> _dialog_answer_list;
    std::optional<QString> _pending_failure;
    std::optional<QString> _pending_dialog_failure;
};

// QFileDialog's static dialogs. A cancelled dialog yields an empty result.
struct FileDialogs {
    static QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                      const QString& filter = QString(),
                                      QString* selected_filter = nullptr);
    static QStringList get_open_file_names(QWidget* parent, const QString& caption,
                                           const QString& dir, const QString& filter = QString(),
                                           QString* selected_filter = nullptr);
    static QString get_save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                      const QString& filter = QString(),
                                      QString* selected_filter = nullptr,
                                      QFileDialog::Options options = QFileDialog::Options());
    static QString get_existing_directory(QWidget* parent, const QString& caption,
                                          const QString& dir);
};

// QInputDialog's static dialogs; *ok tells whether the user accepted. Cancelled,
// get_text yields an empty text, get_item the current item, get_int the value.
struct InputDialogs {
    static QString get_text(QWidget* parent, const QString& title, const QString& label,
                            QLineEdit::EchoMode mode = QLineEdit::Normal,
                            const QString& text = QString(), bool* ok = nullptr);
    static QString get_item(QWidget* parent, const QString& title, const QString& label,
                            const QStringList& items, int current = 0, bool editable = true,
                            bool* ok = nullptr);
    static int get_int(QWidget* parent, const QString& title, const QString& label, int value = 0,
                       int min = -2147483647, int max = 2147483647, int step = 1,
                       bool* ok = nullptr);
    // Runs a text input dialog the caller has set up (size, multi-line
    // editor, button captions) and returns its text; under a seam it is
    // recorded as a Text dialog with its title, label and text.
    static QString exec_text(QInputDialog& dialog, bool* ok = nullptr);
};
