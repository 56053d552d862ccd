/*
 * Checks that a notice box built with no application instance loads no pixmaps and sends its
 * messages to standard error. One data table feeds one test body: the kind column picks the method
 * to call, and the captured text is compared whole with the expected column. Both tests assert
 * that no application exists, so the program must start through the appless main and nothing on
 * the way may create one.
 */
#include "StderrCapture.h"

#include "lumivorex/notice_box/MsgBox.h"

#include <QtTest>

// Runs without any Qt application object: every notice goes to standard error.
class TestNoticeBoxNoApp : public QObject {
    Q_OBJECT

private slots:
    void images_are_none_without_application();
    void notices_go_to_stderr_data();
    void notices_go_to_stderr();
};

void TestNoticeBoxNoApp::images_are_none_without_application()
{
    QVERIFY(!QCoreApplication::instance());
    const MsgBox box;
    QVERIFY(!box.success_pixmap && !box.err_pixmap && !box.question_pixmap
            && !box.information_pixmap);
    QCOMPARE(box.Yes, QMessageBox::Yes);
    QCOMPARE(box.No, QMessageBox::No);
}

void TestNoticeBoxNoApp::notices_go_to_stderr_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("expected");

    QTest::newRow("error with details")
        << "error" << QStringLiteral("disk full") << QStringLiteral("Traceback: line 3")
        << QStringLiteral("Error occurred. disk full\nDetails: Traceback: line 3\n");
    QTest::newRow("error, empty details") << "error" << QStringLiteral("disk full")
                                          << QStringLiteral("")
                                          << QStringLiteral("Error occurred. disk full\n");
    // A long error is written whole: the cut belongs to the box.
    const QString long_msg(400, QLatin1Char('x'));
    QTest::newRow("long error") << "error" << long_msg << QString()
                                << QStringLiteral("Error occurred. ") + long_msg + "\n";
    // An error without a message prints nothing, even when details are given. The expected null
    // string matches an empty capture because QString compares null and empty as equal.
    QTest::newRow("error, none") << "error" << QString() << QStringLiteral("d") << QString();
    QTest::newRow("error, empty") << "error" << QStringLiteral("") << QString() << QString();
    // A success notice with a null message is still printed, with the word None, while an empty
    // message leaves just the prefix. Null and empty must therefore stay distinct on the way to
    // the box.
    QTest::newRow("success, none") << "success" << QString() << QString()
                                   << QStringLiteral("Error occurred. None\n");
    QTest::newRow("success, empty") << "success" << QStringLiteral("") << QString()
                                    << QStringLiteral("Error occurred. \n");
    QTest::newRow("information") << "information" << QStringLiteral("Copied.")
                                 << QStringLiteral("3 rows")
                                 << QStringLiteral("Error occurred. Copied.\nDetails: 3 rows\n");
    QTest::newRow("question") << "question" << QStringLiteral("Overwrite?") << QString()
                              << QStringLiteral("Error occurred. Overwrite?\n");
}

void TestNoticeBoxNoApp::notices_go_to_stderr()
{
    QFETCH(QString, kind);
    QFETCH(QString, msg);
    QFETCH(QString, details);
    QFETCH(QString, expected);

    const MsgBox box;
    // Starts as a real button so that the missing value checked for a question can come from
    // nowhere but the call.
    std::optional<QMessageBox::StandardButton> answer = QMessageBox::Ok;
    StderrCapture capture;
    if (kind == QLatin1String("error"))
        box.error(msg, details, QString(), true);
    else if (kind == QLatin1String("success"))
        box.success(msg, details);
    else if (kind == QLatin1String("information"))
        box.information(msg, details);
    else
        answer = box.question(msg, details, QString(), box.Yes | box.No, box.Yes);
    QCOMPARE(capture.text(), expected);
    if (kind == QLatin1String("question"))
        QVERIFY(!answer.has_value());
    QVERIFY(!QCoreApplication::instance());
}

QTEST_APPLESS_MAIN(TestNoticeBoxNoApp)
#include "test_notice_box_noapp.moc"
