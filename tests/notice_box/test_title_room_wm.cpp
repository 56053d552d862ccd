// Titles under a real window manager: the test starts Xvfb and openbox of its
// own (when both are installed) and looks at each window as the window
// manager framed it, with the title the X server holds for it.
#include "lumivorex/notice_box/TitleRoom.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Xvfb on a free display, and openbox on it.
struct WmSession {
    // Stays -1 until the process has been started, and the destructor skips such a pid. A start()
    // that gives up halfway is therefore still cleaned up correctly.
    pid_t xvfb = -1;
    pid_t wm = -1;
    QByteArray display;
    QString why_not;

    // Starts a program without waiting for it and returns its pid, or -1 when posix_spawn reports
    // an error. The first argument is used as the path itself, so callers pass the full path they
    // looked up.
    static pid_t spawn(const QString& program, const QStringList& args)
    {
        std::vector<QByteArray> texts{QFile::encodeName(program)};
        for (const QString& a : args)
            texts.push_back(a.toLocal8Bit());
        // These pointers lead into the byte arrays in texts, so texts must be complete before this
        // loop and must outlive the spawn call. The list ends with a null pointer, as posix_spawn
        // requires.
        std::vector<char*> argv;
        for (QByteArray& t : texts)
            argv.push_back(t.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
    }
    // Runs a shell command and returns what it printed, or an empty string if the pipe could not
    // be opened. The exit status is dropped, so callers judge by the text alone.
    static QString run(const QString& command)
    {
        QString out;
        if (FILE* pipe = popen(command.toLocal8Bit().constData(), "r")) {
            char buffer[512];
            while (fgets(buffer, sizeof buffer, pipe))
                out += QString::fromUtf8(buffer);
            pclose(pipe);
        }
        return out;
    }

    // Brings up the server, then the window manager, and returns true once the latter has
    // announced itself on the root window. The order matters: openbox finds its display through
    // the DISPLAY variable set in between.
    bool start()
    {
        const QString xvfb_exe = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString wm_exe = QStandardPaths::findExecutable(QStringLiteral("openbox"));
        if (xvfb_exe.isEmpty() || wm_exe.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty()) {
            why_not = QStringLiteral("Xvfb, openbox or xprop is not installed");
            return false;
        }
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        // With -displayfd the server picks a free display itself and writes its number to the pipe
        // once it accepts connections, so no display number has to be guessed.
        xvfb = spawn(xvfb_exe, {QStringLiteral("-displayfd"), QString::number(fds[1]), QStringLiteral("-screen"),
                                QStringLiteral("0"), QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
                                QStringLiteral("tcp")});
        // The parent's copy of the write end must go before the read. Otherwise a server that
        // exits early would leave the read waiting, as the pipe would never report its end.
        close(fds[1]);
        char number[32] = {};
        const ssize_t got = xvfb > 0 ? read(fds[0], number, sizeof number - 1) : -1;
        close(fds[0]);
        if (got <= 0) {
            why_not = QStringLiteral("Xvfb did not start");
            return false;
        }
        // The server writes the number with a line break, so "99\n" becomes ":99".
        display = ":" + QByteArray(number).trimmed();
        qputenv("DISPLAY", display);
        wm = spawn(wm_exe, {QStringLiteral("--sm-disable")});
        // Polls up to 100 times with a pause of 0.1 s, so about ten seconds plus the time the
        // xprop calls take.
        for (int i = 0; i < 100; ++i) {
            if (run(QStringLiteral("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")).contains(QStringLiteral("window id")))
                return true;
            usleep(100 * 1000);
        }
        why_not = QStringLiteral("openbox did not start");
        return false;
    }
    ~WmSession()
    {
        // The window manager is ended first, while its display still exists. Waiting for each
        // process reaps it, so no zombie is left behind.
        for (pid_t pid : {wm, xvfb})
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
    }
};

// Points at the session living in main(), which lets init() quote the reason when the tests are
// skipped.
WmSession* session = nullptr;
bool wm_running = false;

// The font openbox writes the title of an active window in.
QFont wm_title_font()
{
    QFont font(QStringLiteral("Sans"), 8, QFont::Bold);
    QFile rc(QStringLiteral("/etc/xdg/openbox/rc.xml"));
    if (!rc.open(QIODevice::ReadOnly))
        return font;
    const QString text = QString::fromUtf8(rc.readAll());
    const QRegularExpression place(
        QStringLiteral("<font place=\"ActiveWindow\">.*?<name>(.*?)</name>.*?<size>(\\d+)</size>.*?<weight>(\\w+)</weight>"),
        QRegularExpression::DotMatchesEverythingOption);
    // Without a match, as without a readable file, the bold 8 point Sans set above is returned.
    const QRegularExpressionMatch m = place.match(text);
    if (m.hasMatch()) {
        font = QFont(m.captured(1), m.captured(2).toInt());
        font.setBold(m.captured(3) == QLatin1String("bold"));
    }
    return font;
}

// The title the X server holds for the window.
QString server_title(const QWidget* window)
{
    // The output looks like _NET_WM_NAME(UTF8_STRING) = "Success". Cutting from the first quote to
    // the last keeps quotes inside the title; a property not set yet gives a null string, which
    // the caller polls on.
    const QString out = WmSession::run(QStringLiteral("xprop -id %1 _NET_WM_NAME 2>/dev/null").arg(window->winId()));
    const int first = out.indexOf(QLatin1Char('"'));
    const int last = out.lastIndexOf(QLatin1Char('"'));
    return first >= 0 && last > first ? out.mid(first + 1, last - first - 1) : QString();
}

// The frame's borders the window manager reports for the window.
QList<int> frame_extents(const QWidget* window)
{
    const QString out =
        WmSession::run(QStringLiteral("xprop -id %1 _NET_FRAME_EXTENTS 2>/dev/null").arg(window->winId()));
    QList<int> numbers;
    // A reply such as "_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 20, 4" gives four numbers. Before the
    // window is framed there is no equals sign and the list stays empty.
    const int at = out.indexOf(QLatin1Char('='));
    if (at < 0)
        return numbers;
    for (const QString& part : out.mid(at + 1).split(QLatin1Char(','))) {
        bool ok = false;
        const int n = part.trimmed().toInt(&ok);
        if (ok)
            numbers << n;
    }
    return numbers;
}

// Builds one window of the asked kind, not yet shown, and hands it to the caller. Any kind other
// than dialog, message or progress gives an input dialog.
std::unique_ptr<QWidget> make_window(const QString& kind, const QString& title)
{
    if (kind == QLatin1String("dialog")) {
        auto dialog = std::make_unique<QDialog>();
        auto* layout = new QVBoxLayout(dialog.get());
        layout->addWidget(new QLabel(QStringLiteral("Pick a worksheet")));
        dialog->setWindowTitle(title);
        return dialog;
    }
    if (kind == QLatin1String("message")) {
        auto box = std::make_unique<QMessageBox>(QMessageBox::Information, title, QStringLiteral("Saved."));
        box->setWindowModality(Qt::NonModal);
        return box;
    }
    if (kind == QLatin1String("progress")) {
        auto progress = std::make_unique<QProgressDialog>(QStringLiteral("Drawing..."), QStringLiteral("Cancel"), 0, 0);
        progress->setWindowTitle(title);
        progress->setMinimumDuration(0);
        return progress;
    }
    auto input = std::make_unique<QInputDialog>();
    input->setWindowTitle(title);
    input->setLabelText(QStringLiteral("Code:"));
    return input;
}

} // namespace

class TestTitleRoomWm : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (!wm_running)
            QSKIP(qPrintable(QStringLiteral("No window manager here: ") + (session ? session->why_not : QString())));
    }

    void titles_fit_their_frames_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("title");
        QTest::newRow("join") << "dialog" << "Join sales.csv with another worksheet";
        QTest::newRow("sampling") << "dialog" << "Advanced Sampling Dialog";
        QTest::newRow("launch") << "dialog" << "Launch new AWS cloud node";
        QTest::newRow("success") << "message" << "Success";
        QTest::newRow("node ready") << "message" << "Cloud node ready";
        QTest::newRow("graph") << "progress" << "Graph";
        QTest::newRow("mfa") << "input" << "Multi-factor Authentication";
    }

    // The window's frame holds its whole title as the server has it (with
    // the application's name), in the window manager's font, beside the
    // icon and the three buttons of the bar, each as wide as the bar is high.
    void titles_fit_their_frames()
    {
        QFETCH(QString, kind);
        QFETCH(QString, title);
        std::unique_ptr<QWidget> window = make_window(kind, title);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QList<int> extents; // left, right, top, bottom
        // A window can be exposed before the window manager has set its borders, so this asks
        // again for up to ten seconds until all four are there and the top one is not zero.
        QTRY_VERIFY_WITH_TIMEOUT((extents = frame_extents(window.get())).size() == 4 && extents[2] > 0, 10000);
        QString shown;
        QTRY_VERIFY(!(shown = server_title(window.get())).isEmpty());
        QVERIFY2(shown.startsWith(title), qPrintable(shown));
        const int bar_height = extents[2];
        const int frame_width = window->width() + extents[0] + extents[1];
        // Four bar heights cover the icon and three buttons, and a fifth is kept as room between
        // them. With a 20 px bar and a title 150 px wide, 150 + 80 + 20 = 250 px are needed.
        const int needed = QFontMetrics(wm_title_font()).horizontalAdvance(shown) + 4 * bar_height + bar_height;
        QVERIFY2(frame_width >= needed, qPrintable(QStringLiteral("\"%1\": frame %2 px, title and buttons %3 px")
                                                       .arg(shown)
                                                       .arg(frame_width)
                                                       .arg(needed)));
        window->close();
    }
};

int main(int argc, char** argv)
{
    // Declared before the application so that it is destroyed after it: the X server must outlive
    // the Qt connection to it.
    WmSession wm;
    session = &wm;
    // Must run before QApplication is constructed, because Qt reads DISPLAY and the platform name
    // at that point.
    wm_running = wm.start();
    if (wm_running)
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    // Qt adds this name to window titles on X11, which is why the test compares just the start of
    // the title and measures the full text from the server.
    app.setApplicationDisplayName(QStringLiteral("Lumivorex AI"));
    TitleRoom::keep_for_all(&app);
    TestTitleRoomWm test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_title_room_wm.moc"
