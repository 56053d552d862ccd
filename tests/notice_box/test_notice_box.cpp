#include "WhenModal.h"
#include "StderrCapture.h"

#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/NoticeSeam.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

Q_DECLARE_METATYPE(NoticeKind)
Q_DECLARE_METATYPE(QMessageBox::Icon)
Q_DECLARE_METATYPE(QMessageBox::StandardButton)
Q_DECLARE_METATYPE(QMessageBox::StandardButtons)

namespace {

const QString USER_PREFIX = QStringLiteral("An error occurred:\n\n");
const QString SYSTEM_PREFIX = QStringLiteral("A system error occurred:\n\n");

// n characters that differ from their neighbours, so a cut in the wrong place shows.
QString letters(int n)
{
    QString text;
    for (int i = 0; i < n; ++i)
        text += QChar(QLatin1Char(char('a' + i % 26)));
    return text;
}

// n characters outside the basic plane (two UTF-16 units each).
QString emojis(int n)
{
    QString text;
    for (int i = 0; i < n; ++i)
        text += QString::fromUcs4(reinterpret_cast<const uint*>(U"\U0001F600"), 1);
    return text;
}

std::optional<QMessageBox::StandardButton> show(const MsgBox& box, NoticeKind kind,
                                                const QString& msg, const QString& details,
                                                const QString& title)
{
    switch (kind) {
    case NoticeKind::Error:
        box.error(msg, details, title);
        return std::nullopt;
    case NoticeKind::Success:
        box.success(msg, details, title);
        return std::nullopt;
    case NoticeKind::Information:
        box.information(msg, details, title);
        return std::nullopt;
    case NoticeKind::Question:
    case NoticeKind::Custom:
        break;
    }
    return box.question(msg, details, title);
}

} // namespace

class TestNoticeBox : public QObject {
    Q_OBJECT

private slots:
    void error_cut_data();
    void error_cut();
    void error_without_message_shows_nothing();
    void titles_data();
    void titles();
    void icons_data();
    void icons();
    void details_and_empty_text_data();
    void details_and_empty_text();
    void question_answers_data();
    void question_answers();
    void failure_reports_data();
    void failure_reports();
    void worker_thread_call_is_reported();
    void real_boxes_are_modal_on_parent();
    void parent_closed_while_box_open();
    void file_dialogs_scripted();
    void input_dialogs_scripted();
    void real_input_and_file_dialogs();
};

void TestNoticeBox::error_cut_data()
{
    QTest::addColumn<bool>("user_error");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("expected_text");
    QTest::addColumn<QString>("expected_details");

    const QString m279 = letters(279), m280 = letters(280), m281 = letters(281);
    QTest::newRow("user 299") << true << m279 << QString() << USER_PREFIX + m279 << QString();
    QTest::newRow("user 300") << true << m280 << QString() << USER_PREFIX + m280 << QString();
    QTest::newRow("user 301") << true << m281 << QString()
                              << USER_PREFIX + m280 + QStringLiteral("..")
                              << QStringLiteral("..") + m281.right(1) + QStringLiteral("\n\n");

    const QString m273 = letters(273), m274 = letters(274), m275 = letters(275);
    QTest::newRow("system 299") << false << m273 << QString() << SYSTEM_PREFIX + m273 << QString();
    QTest::newRow("system 300") << false << m274 << QString() << SYSTEM_PREFIX + m274 << QString();
    QTest::newRow("system 301") << false << m275 << QString()
                                << SYSTEM_PREFIX + m274 + QStringLiteral("..")
                                << QStringLiteral("..") + m275.right(1) + QStringLiteral("\n\n");

    const QString m290 = letters(290);
    QTest::newRow("user 310 with details")
        << true << m290 << QStringLiteral("Traceback")
        << USER_PREFIX + m290.left(280) + QStringLiteral("..")
        << QStringLiteral("..") + m290.right(10) + QStringLiteral("\n\nTraceback");
    QTest::newRow("uncut with details") << false << QStringLiteral("disk full")
                                        << QStringLiteral("Traceback")
                                        << SYSTEM_PREFIX + QStringLiteral("disk full")
                                        << QStringLiteral("Traceback");

    // Lengths count characters, not UTF-16 units.
    const QString e280 = emojis(280), e281 = emojis(281);
    QTest::newRow("user 300 wide chars") << true << e280 << QString() << USER_PREFIX + e280
                                         << QString();
    QTest::newRow("user 301 wide chars") << true << e281 << QString()
                                         << USER_PREFIX + e280 + QStringLiteral("..")
                                         << QStringLiteral("..") + emojis(1)
                                                + QStringLiteral("\n\n");
}

void TestNoticeBox::error_cut()
{
    QFETCH(bool, user_error);
    QFETCH(QString, msg);
    QFETCH(QString, details);
    QFETCH(QString, expected_text);
    QFETCH(QString, expected_details);

    NoticeSeam seam;
    MsgBox box;
    box.error(msg, details, QString(), user_error);

    QCOMPARE(seam.boxes.size(), 1);
    const NoticeRecord& shown = seam.boxes.first();
    QCOMPARE(shown.kind, NoticeKind::Error);
    QCOMPARE(shown.text, expected_text);
    QCOMPARE(shown.detailed_text, expected_details);
    QCOMPARE(shown.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

void TestNoticeBox::error_without_message_shows_nothing()
{
    NoticeSeam seam;
    MsgBox box;
    StderrCapture capture;
    box.error(QString(), QStringLiteral("details"));
    box.error(QStringLiteral(""), QStringLiteral("details"), QString(), true);
    QCOMPARE(capture.text(), QString());
    QCOMPARE(seam.boxes.size(), 0);
}

void TestNoticeBox::titles_data()
{
    QTest::addColumn<NoticeKind>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("expected");

    const QList<QPair<NoticeKind, QString>> defaults{
        {NoticeKind::Error, QStringLiteral("Error")},
        {NoticeKind::Success, QStringLiteral("Success")},
        {NoticeKind::Information, QStringLiteral("Info")},
        {NoticeKind::Question, QStringLiteral("Question")},
    };
    for (const auto& [kind, title] : defaults) {
        const QByteArray name = title.toLatin1();
        QTest::newRow(name + " none") << kind << QString() << title;
        QTest::newRow(name + " empty") << kind << QStringLiteral("") << title;
        QTest::newRow(name + " own") << kind << QStringLiteral("Load") << QStringLiteral("Load");
    }
}

void TestNoticeBox::titles()
{
    QFETCH(NoticeKind, kind);
    QFETCH(QString, title);
    QFETCH(QString, expected);

    NoticeSeam seam;
    show(MsgBox(), kind, QStringLiteral("message"), QString(), title);
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().kind, kind);
    QCOMPARE(seam.boxes.first().title, expected);
}

void TestNoticeBox::icons_data()
{
    QTest::addColumn<NoticeKind>("kind");
    QTest::addColumn<QMessageBox::Icon>("standard_icon");

    QTest::newRow("error") << NoticeKind::Error << QMessageBox::Warning;
    QTest::newRow("success") << NoticeKind::Success << QMessageBox::Information;
    QTest::newRow("information") << NoticeKind::Information << QMessageBox::Information;
    QTest::newRow("question") << NoticeKind::Question << QMessageBox::Warning;
}

void TestNoticeBox::icons()
{
    QFETCH(NoticeKind, kind);
    QFETCH(QMessageBox::Icon, standard_icon);

    NoticeSeam seam;
    // The test has no resource bundle: each image loads as a null pixmap,
    // which is kept and shown as it is instead of a standard icon.
    MsgBox loaded;
    QVERIFY(loaded.success_pixmap && loaded.err_pixmap && loaded.question_pixmap
            && loaded.information_pixmap);
    show(loaded, kind, QStringLiteral("message"), QString(), QString());

    MsgBox unloaded;
    unloaded.success_pixmap.reset();
    unloaded.err_pixmap.reset();
    unloaded.question_pixmap.reset();
    unloaded.information_pixmap.reset();
    show(unloaded, kind, QStringLiteral("message"), QString(), QString());

    QCOMPARE(seam.boxes.size(), 2);
    QCOMPARE(seam.boxes[0].icon, QMessageBox::NoIcon);
    QVERIFY(seam.boxes[0].icon_pixmap.isNull());
    QCOMPARE(seam.boxes[1].icon, standard_icon);
}

void TestNoticeBox::details_and_empty_text_data()
{
    QTest::addColumn<NoticeKind>("kind");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("details");

    for (NoticeKind kind : {NoticeKind::Success, NoticeKind::Information, NoticeKind::Question}) {
        const QByteArray name = QByteArray::number(int(kind));
        QTest::newRow(name + " none") << kind << QString() << QString();
        QTest::newRow(name + " empty") << kind << QStringLiteral("") << QStringLiteral("");
        QTest::newRow(name + " text") << kind << QStringLiteral("Saved.")
                                      << QStringLiteral("rows: 12");
    }
}

void TestNoticeBox::details_and_empty_text()
{
    QFETCH(NoticeKind, kind);
    QFETCH(QString, msg);
    QFETCH(QString, details);

    NoticeSeam seam;
    StderrCapture capture;
    show(MsgBox(), kind, msg, details, QString());
    QCOMPARE(capture.text(), QString());
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().text, msg.isNull() ? QString() : msg);
    QCOMPARE(seam.boxes.first().detailed_text, details.isNull() ? QString() : details);
}

void TestNoticeBox::question_answers_data()
{
    QTest::addColumn<QMessageBox::StandardButtons>("buttons");
    QTest::addColumn<QMessageBox::StandardButton>("default_button");
    QTest::addColumn<QMessageBox::StandardButton>("scripted");
    QTest::addColumn<QMessageBox::StandardButtons>("shown_buttons");
    QTest::addColumn<QMessageBox::StandardButton>("shown_default");
    QTest::addColumn<QMessageBox::StandardButton>("result");

    const QMessageBox::StandardButtons yes_no = QMessageBox::Yes | QMessageBox::No;
    QTest::newRow("no buttons: a single OK")
        << QMessageBox::StandardButtons() << QMessageBox::NoButton << QMessageBox::Ok
        << QMessageBox::StandardButtons(QMessageBox::Ok) << QMessageBox::NoButton
        << QMessageBox::Ok;
    QTest::newRow("yes/no default no, yes clicked")
        << yes_no << QMessageBox::No << QMessageBox::Yes << yes_no << QMessageBox::No
        << QMessageBox::Yes;
    QTest::newRow("yes/no default yes, no clicked")
        << yes_no << QMessageBox::Yes << QMessageBox::No << yes_no << QMessageBox::Yes
        << QMessageBox::No;
    QTest::newRow("yes/no default no, enter pressed")
        << yes_no << QMessageBox::No << QMessageBox::NoButton << yes_no << QMessageBox::No
        << QMessageBox::No;
}

void TestNoticeBox::question_answers()
{
    QFETCH(QMessageBox::StandardButtons, buttons);
    QFETCH(QMessageBox::StandardButton, default_button);
    QFETCH(QMessageBox::StandardButton, scripted);
    QFETCH(QMessageBox::StandardButtons, shown_buttons);
    QFETCH(QMessageBox::StandardButton, shown_default);
    QFETCH(QMessageBox::StandardButton, result);

    NoticeSeam seam;
    if (scripted != QMessageBox::NoButton)
        seam.answer(scripted);
    QWidget parent;
    MsgBox box(&parent);
    const auto answer =
        box.question(QStringLiteral("Overwrite?"), QString(), QString(), buttons, default_button);

    QCOMPARE(answer, std::optional<QMessageBox::StandardButton>(result));
    QCOMPARE(seam.boxes.size(), 1);
    QCOMPARE(seam.boxes.first().buttons, shown_buttons);
    QCOMPARE(seam.boxes.first().default_button, shown_default);
    QCOMPARE(seam.boxes.first().parent.data(), &parent);
    // The box does not outlive the call.
    QVERIFY(parent.findChildren<QMessageBox*>().isEmpty());
}

void TestNoticeBox::failure_reports_data()
{
    QTest::addColumn<NoticeKind>("kind");
    QTest::addColumn<bool>("user_error");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("expected");

    QTest::newRow("error") << NoticeKind::Error << false << QStringLiteral("disk full")
                           << QString()
                           << QStringLiteral("Error occurred while displaying previous error. "
                                             "boom. Previous error: A system error occurred:\n\n"
                                             "disk full\nDetails: \n");
    const QString m281 = letters(281);
    QTest::newRow("cut error")
        << NoticeKind::Error << true << m281 << QStringLiteral("tb")
        << QStringLiteral("Error occurred while displaying previous error. boom. Previous error: ")
               + USER_PREFIX + m281.left(280) + QStringLiteral("..\nDetails: ..")
               + m281.right(1) + QStringLiteral("\n\ntb\n");
    QTest::newRow("success, none") << NoticeKind::Success << false << QString() << QString()
                                   << QStringLiteral("Error occurred while displaying message. "
                                                     "boom. Message: None\nDetails: None\n");
    QTest::newRow("information") << NoticeKind::Information << false << QStringLiteral("Hi")
                                 << QStringLiteral("")
                                 << QStringLiteral("Error occurred while displaying message. "
                                                   "boom. Message: Hi\nDetails: \n");
    QTest::newRow("question") << NoticeKind::Question << false << QStringLiteral("Sure?")
                              << QStringLiteral("d")
                              << QStringLiteral("Error occurred while displaying message. "
                                                "boom. Message: Sure?\nDetails: d\n");
}

void TestNoticeBox::failure_reports()
{
    QFETCH(NoticeKind, kind);
    QFETCH(bool, user_error);
    QFETCH(QString, msg);
    QFETCH(QString, details);
    QFETCH(QString, expected);

    NoticeSeam seam;
    seam.fail_next_box(QStringLiteral("boom"));
    MsgBox box;
    StderrCapture capture;
    std::optional<QMessageBox::StandardButton> answer = QMessageBox::Ok;
    if (kind == NoticeKind::Error)
        box.error(msg, details, QString(), user_error);
    else
        answer = show(box, kind, msg, details, QString());
    QCOMPARE(capture.text(), expected);
    if (kind == NoticeKind::Question)
        QVERIFY(!answer.has_value());

    // The failure is spent: the next box is shown normally.
    box.information(QStringLiteral("after"));
    QCOMPARE(seam.boxes.size(), 2);
    QCOMPARE(seam.boxes.last().text, QStringLiteral("after"));
}

void TestNoticeBox::worker_thread_call_is_reported()
{
    NoticeSeam seam;
    MsgBox box;
    StderrCapture capture;
    std::optional<QMessageBox::StandardButton> answer = QMessageBox::Ok;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        box.error(QStringLiteral("from a worker"));
        answer = box.question(QStringLiteral("from a worker?"));
    }));
    thread->start();
    QVERIFY(thread->wait(10000));
    const QString out = capture.text();
    QVERIFY2(out.startsWith(QStringLiteral("Error occurred while displaying previous error. ")),
             qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("Error occurred while displaying message. ")),
             qPrintable(out));
    QVERIFY(!answer.has_value());
    QCOMPARE(seam.boxes.size(), 0);
}

void TestNoticeBox::real_boxes_are_modal_on_parent()
{
    QWidget parent;
    MsgBox box(&parent);

    QString seen_text;
    QWidget* seen_parent = nullptr;
    when_modal<QMessageBox>([&](QMessageBox* shown) {
        seen_text = shown->text();
        seen_parent = shown->parentWidget();
        shown->button(QMessageBox::No)->click();
    });
    const auto answer = box.question(QStringLiteral("Replace the file?"), QString(), QString(),
                                     box.Yes | box.No, box.Yes);
    QCOMPARE(answer, std::optional<QMessageBox::StandardButton>(QMessageBox::No));
    QCOMPARE(seen_text, QStringLiteral("Replace the file?"));
    QCOMPARE(seen_parent, &parent);

    QString error_text;
    when_modal<QMessageBox>([&](QMessageBox* shown) {
        error_text = shown->text();
        shown->button(QMessageBox::Ok)->click();
    });
    box.error(QStringLiteral("bad input"), QString(), QString(), true);
    QCOMPARE(error_text, USER_PREFIX + QStringLiteral("bad input"));
    QVERIFY(parent.findChildren<QMessageBox*>().isEmpty());
}

void TestNoticeBox::parent_closed_while_box_open()
{
    auto* parent = new QWidget;
    MsgBox box(parent);
    when_modal<QMessageBox>([parent](QMessageBox*) { delete parent; });
    StderrCapture capture;
    const auto answer = box.question(QStringLiteral("Still there?"), QString(), QString(),
                                     box.Yes | box.No, box.No);
    QCOMPARE(answer, std::optional<QMessageBox::StandardButton>(QMessageBox::NoButton));
    QCOMPARE(capture.text(), QString());
    QVERIFY(box.parent.isNull());
}

void TestNoticeBox::file_dialogs_scripted()
{
    NoticeSeam seam;
    QWidget parent;
    seam.answer_dialog(QStringList{QStringLiteral("/d/a.csv"), QStringLiteral("/d/b.ws")});
    seam.answer_dialog(QStringLiteral("/d/c.csv"));
    seam.answer_dialog(QVariant());
    seam.answer_dialog(QStringLiteral("/d/out"));

    QCOMPARE(FileDialogs::get_open_file_names(&parent, QStringLiteral("Open"),
                                              QStringLiteral("/d"), QStringLiteral("*.csv *.ws")),
             (QStringList{QStringLiteral("/d/a.csv"), QStringLiteral("/d/b.ws")}));
    QCOMPARE(FileDialogs::get_open_file_names(&parent, QStringLiteral("Open"), QStringLiteral("/d")),
             QStringList{QStringLiteral("/d/c.csv")});
    QCOMPARE(FileDialogs::get_save_file_name(&parent, QStringLiteral("Save"), QStringLiteral("/d")),
             QString());
    QCOMPARE(FileDialogs::get_existing_directory(nullptr, QStringLiteral("Folder"),
                                                 QStringLiteral("/home")),
             QStringLiteral("/d/out"));
    // Nothing scripted: cancelled.
    QCOMPARE(FileDialogs::get_open_file_name(&parent, QStringLiteral("Open"), QStringLiteral("/d")),
             QString());

    QCOMPARE(seam.dialogs.size(), 5);
    const QList<DialogKind> kinds{DialogKind::OpenFiles, DialogKind::OpenFiles,
                                  DialogKind::SaveFile, DialogKind::ExistingDirectory,
                                  DialogKind::OpenFile};
    for (int i = 0; i < kinds.size(); ++i)
        QCOMPARE(seam.dialogs[i].kind, kinds[i]);
    QCOMPARE(seam.dialogs[0].title, QStringLiteral("Open"));
    QCOMPARE(seam.dialogs[0].dir, QStringLiteral("/d"));
    QCOMPARE(seam.dialogs[0].filter, QStringLiteral("*.csv *.ws"));
    QCOMPARE(seam.dialogs[0].parent.data(), &parent);
    QCOMPARE(seam.dialogs[3].dir, QStringLiteral("/home"));
    QCOMPARE(seam.boxes.size(), 0);
}

void TestNoticeBox::input_dialogs_scripted()
{
    NoticeSeam seam;
    const QStringList items{QStringLiteral("us-east-1"), QStringLiteral("eu-west-1")};
    seam.answer_dialog(QStringLiteral("123456"));
    seam.answer_dialog(QVariant());
    seam.answer_dialog(250000);
    bool ok = false;

    QCOMPARE(InputDialogs::get_text(nullptr, QStringLiteral("MFA"), QStringLiteral("Code:"),
                                    QLineEdit::Normal, QStringLiteral("0"), &ok),
             QStringLiteral("123456"));
    QVERIFY(ok);
    QCOMPARE(InputDialogs::get_item(nullptr, QStringLiteral("Region"), QStringLiteral("Pick:"),
                                    items, 1, false, &ok),
             QStringLiteral("eu-west-1"));
    QVERIFY(!ok);
    // The spin box keeps the answer within its range.
    QCOMPARE(InputDialogs::get_int(nullptr, QStringLiteral("Copy"), QStringLiteral("Rows:"),
                                   100000, 1, 200000, 1000, &ok),
             200000);
    QVERIFY(ok);
    QCOMPARE(InputDialogs::get_int(nullptr, QStringLiteral("Copy"), QStringLiteral("Rows:"), 7, 1,
                                   10, 1, &ok),
             7);
    QVERIFY(!ok);
    QCOMPARE(InputDialogs::get_text(nullptr, QStringLiteral("Name"), QStringLiteral("Name:"),
                                    QLineEdit::Normal, QStringLiteral("x"), &ok),
             QString());
    QVERIFY(!ok);

    QCOMPARE(seam.dialogs.size(), 5);
    QCOMPARE(seam.dialogs[0].kind, DialogKind::Text);
    QCOMPARE(seam.dialogs[0].label, QStringLiteral("Code:"));
    QCOMPARE(seam.dialogs[0].initial, QVariant(QStringLiteral("0")));
    QCOMPARE(seam.dialogs[1].kind, DialogKind::Item);
    QCOMPARE(seam.dialogs[1].items, items);
    QCOMPARE(seam.dialogs[1].initial, QVariant(1));
    QVERIFY(!seam.dialogs[1].editable);
    QCOMPARE(seam.dialogs[2].kind, DialogKind::Int);
    QCOMPARE(seam.dialogs[2].initial, QVariant(100000));
    QCOMPARE(seam.dialogs[2].minimum, 1);
    QCOMPARE(seam.dialogs[2].maximum, 200000);
    QCOMPARE(seam.dialogs[2].step, 1000);
}

void TestNoticeBox::real_input_and_file_dialogs()
{
    when_modal<QInputDialog>([](QInputDialog* dialog) {
        dialog->setTextValue(QStringLiteral("typed"));
        dialog->accept();
    });
    bool ok = false;
    QCOMPARE(InputDialogs::get_text(nullptr, QStringLiteral("Name"), QStringLiteral("Name:"),
                                    QLineEdit::Normal, QString(), &ok),
             QStringLiteral("typed"));
    QVERIFY(ok);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("out.csv"));
    when_modal<QFileDialog>([target](QFileDialog* dialog) {
        dialog->selectFile(target);
        static_cast<QDialog*>(dialog)->accept();
    });
    QCOMPARE(FileDialogs::get_save_file_name(nullptr, QStringLiteral("Save"), dir.path(),
                                             QStringLiteral("CSV (*.csv)")),
             target);
}

QTEST_MAIN(TestNoticeBox)
#include "test_notice_box.moc"
