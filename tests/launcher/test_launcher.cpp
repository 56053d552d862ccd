// The launcher: operating-system flags, dark-mode probe through a stub
// gsettings, palettes and the tool-tip style, the crash hook's box for a
// throwing slot, the sample archive and the safe unpacking of archives.
#include "lumivorex/launcher/AppStarter.h"
#include "lumivorex/launcher/LVXApplication.h"
#include "lumivorex/launcher/UncaughtExcHook.h"
#include "lumivorex/main_frame/MainWin.h"
#include "lumivorex/main_frame/MemoryTracer.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/signal_hub/SignalRegistry.h"

#include "lumivorexcore/conf/CoreDef.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <QSettings>

#include <zip.h>

#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <list>
#include <memory>
#include <stdexcept>

// Drives the launcher classes from one QTest class, run by the main at the bottom with a real
// LVXApplication as qApp. The helpers in the unnamed namespace fake the surroundings: a stub
// program on PATH, a standard stream diverted to a temporary file, zip archives with chosen member
// names. A slot ending in _data fills the table for the slot of the same name without that ending,
// which then runs once per row. The slots share process-wide state, such as PATH, the
// application's palette and style sheet, the exception hook's counts and AppDef::TRACE_MEMORY, so
// their order matters. The declaration here lets std::optional<QString> travel through such a
// table as a column type.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Puts a stub "gsettings" first on PATH while it lives.
class StubGsettings {
public:
    // `script_body` is the shell text run for any arguments; none: no stub
    // and an empty PATH, so the program cannot be found.
    explicit StubGsettings(const std::optional<QString>& script_body) : old_path(qgetenv("PATH"))
    {
        if (script_body) {
            QFile f(dir.filePath(QStringLiteral("gsettings")));
            f.open(QIODevice::WriteOnly);
            f.write(("#!/bin/sh\n" + *script_body + "\n").toUtf8());
            f.close();
            // The owner's execute bit is what lets the script be started as a program.
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            // The stub's folder comes first so it wins over an installed gsettings; the system
            // folders follow so commands used by the script can still be found.
            qputenv("PATH", (dir.path() + QStringLiteral(":/usr/bin:/bin")).toLocal8Bit());
        } else {
            // The temporary folder is still empty here, so a lookup through PATH finds no program
            // at all.
            qputenv("PATH", dir.path().toLocal8Bit());
        }
    }
    // PATH is put back in the destructor body, before the member `dir` is destroyed and its folder
    // removed, so PATH never names a deleted folder.
    ~StubGsettings() { qputenv("PATH", old_path); }
    QTemporaryDir dir;
    QByteArray old_path;
};

// One block of 1 MiB, always from this one place.
__attribute__((noinline)) char* one_mebibyte_block() { return new char[1 << 20]; }

// Captures what is written to a standard stream's file descriptor.
class CaptureFd {
public:
    // Redirects at descriptor level, not by swapping stream objects, so stdio and iostream output
    // are both caught. The capture lasts until text() or the destructor.
    explicit CaptureFd(FILE* stream) : stream(stream)
    {
        // Text still buffered from before the capture must go to the real target first, or it
        // would turn up in the captured text.
        fflush(stream);
        // Keeps a second descriptor on the original target, the only way back once dup2 has
        // replaced it.
        saved = dup(fileno(stream));
        tmp = std::tmpfile();
        dup2(fileno(tmp), fileno(stream));
    }
    // Ends the capture, restores the stream and returns what was written. Call it once at most: it
    // closes both `saved` and `tmp`, so a second call has nothing to restore or read.
    QString text()
    {
        fflush(stream);
        std::cout.flush();
        std::cerr.flush();
        // Flushing std::cout may only have moved its text into the stdio buffer, so the stream is
        // flushed again while the descriptor still points to the temporary file.
        fflush(stream);
        dup2(saved, fileno(stream));
        close(saved);
        // Marks the capture as ended, which keeps the destructor from calling text() again.
        saved = -1;
        QByteArray out;
        // The stream's descriptor was a duplicate of this file's and shared its offset, which the
        // writes left at the end; reading has to start from the beginning again.
        std::rewind(tmp);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0)
            out.append(buf, int(n));
        std::fclose(tmp);
        tmp = nullptr;
        return QString::fromUtf8(out);
    }
    // Covers a test that leaves early: a failed check returns from the slot before text() is
    // reached, and the stream must still be restored.
    ~CaptureFd()
    {
        if (saved >= 0)
            text();
    }
    FILE* stream;
    int saved = -1;
    FILE* tmp = nullptr;
};

// One entry for write_zip. A name ending in "/" makes a folder entry and its data is ignored; with
// `symlink` set, the data is the path the link points to.
struct Member {
    QString name;
    QByteArray data;
    bool symlink = false;
};

// Writes the members in list order, with their names handed to libzip as given, so a test can put
// absolute paths or ".." into an archive.
void write_zip(const QString& path, const QList<Member>& members)
{
    int err = 0;
    zip_t* z = zip_open(path.toLocal8Bit().constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    QVERIFY(z);
    // libzip keeps only pointers to the contents until the archive is closed. A list does not move
    // its elements as it grows, so the earlier entries stay where they are.
    std::list<QByteArray> buffers; // read by zip_close
    for (const Member& m : members) {
        if (m.name.endsWith(QLatin1Char('/'))) {
            zip_dir_add(z, m.name.toUtf8().constData(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        const QByteArray& copy = buffers.emplace_back(m.data);
        // The final 0 tells libzip not to free the bytes; `buffers` goes on owning them.
        zip_source_t* src = zip_source_buffer(z, copy.constData(), zip_uint64_t(copy.size()), 0);
        const zip_int64_t index = zip_file_add(z, m.name.toUtf8().constData(), src, ZIP_FL_ENC_UTF_8);
        QVERIFY(index >= 0);
        // For Unix entries the file mode sits in the upper 16 bits of the external attributes:
        // S_IFLNK | 0777 is 0xA1FF, stored as 0xA1FF0000. This mode alone tells a link from a
        // plain file holding a path.
        if (m.symlink)
            zip_file_set_external_attributes(z, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16);
    }
    // The archive is written out at this point, so a bad source or path may show up only here and
    // not when the member was added.
    QCOMPARE(zip_close(z), 0);
}

} // namespace

// QTest runs the slots in the order they are declared. A failed QCOMPARE or QVERIFY returns from
// its slot at once, so anything that must be undone in that case belongs in a destructor, as in
// the two helper classes.
class TestLauncher : public QObject {
    Q_OBJECT

private slots:
    // The rows fix three rules: case is ignored, a longer name such as "Linux-gnu" still counts as
    // Linux, and an unrecognised name falls back to Windows.
    void detect_os_data()
    {
        QTest::addColumn<QString>("os_name");
        QTest::addColumn<QString>("flag");
        QTest::newRow("linux") << "linux" << "linux";
        QTest::newRow("linux prefix") << "Linux-gnu" << "linux";
        QTest::newRow("mac") << "Darwin" << "mac";
        QTest::newRow("windows") << "winnt" << "windows";
        QTest::newRow("windows name") << "Windows" << "windows";
        QTest::newRow("unknown") << "freebsd" << "windows";
    }
    void detect_os()
    {
        QFETCH(QString, os_name);
        QFETCH(QString, flag);
        AppStarter starter(qApp);
        starter._detect_os(os_name);
        // The flags are added up as 0 or 1, so a sum of 1 proves that exactly one is set; the
        // checks after it tell which.
        QCOMPARE(int(starter.is_windows) + int(starter.is_mac) + int(starter.is_linux), 1);
        QCOMPARE(starter.is_linux, flag == QStringLiteral("linux"));
        QCOMPARE(starter.is_mac, flag == QStringLiteral("mac"));
        QCOMPARE(starter.is_windows, flag == QStringLiteral("windows"));
    }

    // Each row gives the stub's script, the expected answer and whether a message is printed. A
    // script that fails with nothing on standard output counts as light and stays silent; a
    // program that cannot be started counts as dark and prints the message.
    void linux_probe_data()
    {
        QTest::addColumn<std::optional<QString>>("script");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("message");
        QTest::newRow("dark theme") << std::optional<QString>("echo \"'Adwaita-dark'\"") << true << false;
        // "DaRk" in the middle of the name shows that the search ignores case and position.
        QTest::newRow("mixed case") << std::optional<QString>("echo \"'Yaru-DaRk-blue'\"") << true << false;
        QTest::newRow("light theme") << std::optional<QString>("echo \"'Adwaita'\"") << false << false;
        QTest::newRow("error only") << std::optional<QString>("echo 'No such schema' >&2; exit 1") << false << false;
        // Output of a single character, without quotes or a newline, must be handled without an
        // error message.
        QTest::newRow("one character") << std::optional<QString>("printf x") << false << false;
        // An empty optional makes StubGsettings leave PATH without any program.
        QTest::newRow("not installed") << std::optional<QString>() << true << true;
    }
    void linux_probe()
    {
        QFETCH(std::optional<QString>, script);
        QFETCH(bool, dark);
        QFETCH(bool, message);
        StubGsettings stub(script);
        CaptureFd out(stdout);
        AppStarter starter(qApp);
        // The probe is chosen by the flag set here, so this has to come before detect_dark_mode().
        starter._detect_os(QStringLiteral("linux"));
        QCOMPARE(starter.detect_dark_mode(), dark);
        // Reading the text also ends the capture, so results of the later checks go to the real
        // standard output.
        const QString printed = out.text();
        QCOMPARE(printed.startsWith(QStringLiteral("Could not detect dark mode for Linux.  ")), message);
        if (!message)
            QVERIFY(printed.isEmpty());
    }

    // The Windows rule on a key holding the value as the registry hands it
    // (a number, or text); a missing or unreadable value is light.
    void windows_personalize_key_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("fails");
        QTest::newRow("0: dark") << QVariant(0) << true << false;
        QTest::newRow("1: light") << QVariant(1) << false << false;
        QTest::newRow("2: light") << QVariant(2) << false << false;
        QTest::newRow("text 0: dark") << QVariant(QStringLiteral("0")) << true << false;
        QTest::newRow("not a number") << QVariant(QStringLiteral("dark")) << false << true;
        QTest::newRow("missing") << QVariant() << false << true;
    }
    void windows_personalize_key()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, dark);
        QFETCH(bool, fails);
        QTemporaryDir dir;
        QSettings key(dir.filePath(QStringLiteral("personalize.ini")), QSettings::IniFormat);
        // An invalid QVariant stands for the missing value: the entry is never created in the
        // settings.
        if (value.isValid())
            key.setValue(QStringLiteral("AppsUseLightTheme"), value);
        key.sync();
        bool threw = false;
        bool answer = false;
        // The function itself reports a missing or non-numeric value by throwing; it does not
        // return light for it.
        try {
            answer = AppStarter::_is_dark_mode_windows(key);
        } catch (const std::exception&) {
            threw = true;
        }
        QCOMPARE(threw, fails);
        if (!fails)
            QCOMPARE(answer, dark);
    }

    // Without a call to _detect_os no platform is chosen. The stub would answer dark, so a light
    // result shows that gsettings was not consulted.
    void no_flag_answers_light_without_probing()
    {
        StubGsettings stub(QStringLiteral("echo \"'dark'\""));
        AppStarter starter(qApp);
        QVERIFY(!starter.detect_dark_mode());
    }

    void dark_palette_and_tool_tip_style()
    {
        StubGsettings stub(QStringLiteral("echo \"'Adwaita-dark'\""));
        // Taken before the theme changes the application, so that the end of this test can hand
        // the same palette on to the later ones.
        const QPalette platform = qApp->palette();
        AppStarter starter(qApp);
        starter._detect_os(QStringLiteral("linux"));
        // _set_theme() returns true when it chose dark. At that point only the dark palette
        // exists; the light one is built when first needed.
        QVERIFY(starter._set_theme());
        QVERIFY(starter.dark_palette);
        QVERIFY(!starter.light_palette);
        const QPalette p = qApp->palette();
        // The colours must agree in all three groups, so inactive windows and disabled widgets do
        // not fall back to platform colours.
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            QCOMPARE(p.color(group, QPalette::Window), QColor(53, 53, 53));
            QCOMPARE(p.color(group, QPalette::ToolTipBase), QColor(Qt::white));
            QCOMPARE(p.color(group, QPalette::ToolTipText), QColor(Qt::white));
            QCOMPARE(p.color(group, QPalette::BrightText), QColor(Qt::red));
            QCOMPARE(p.color(group, QPalette::HighlightedText), QColor(25, 25, 25));
        }
        QCOMPARE(qApp->styleSheet(),
                 QStringLiteral("QToolTip { color: #ffffff; background-color: rgb(53, 53, 53); border: 1px solid Gray; }"));

        // Dark start: the first switch to light builds the fixed light palette.
        starter.set_light_theme();
        QCOMPARE(qApp->palette().color(QPalette::Window), QColor(236, 236, 236));
        QCOMPARE(qApp->palette().color(QPalette::Link), QColor(0, 104, 218));
        QVERIFY(qApp->styleSheet().isEmpty());
        // A copy of the palette, so that the round trip through dark below is compared with the
        // earlier state and not with itself.
        const QPalette built_light = *starter.light_palette;
        starter.set_dark_theme();
        starter.set_light_theme();
        QCOMPARE(*starter.light_palette, built_light);
        qApp->setPalette(platform);
    }

    void light_start_keeps_the_platform_palette()
    {
        StubGsettings stub(QStringLiteral("echo \"'Adwaita'\""));
        // An earlier test may have left a style sheet behind, which would spoil the check for an
        // empty one below.
        qApp->setStyleSheet(QString());
        const QPalette platform = qApp->palette();
        AppStarter starter(qApp);
        starter._detect_os(QStringLiteral("linux"));
        // On a light start nothing is changed: palette and style sheet stay as they were, and no
        // dark palette is built until set_dark_theme() asks for one.
        QVERIFY(!starter._set_theme());
        QCOMPARE(qApp->palette(), platform);
        QVERIFY(qApp->styleSheet().isEmpty());
        QVERIFY(!starter.dark_palette);
        starter.set_dark_theme();
        QVERIFY(!qApp->styleSheet().isEmpty());
        starter.set_light_theme();
        QCOMPARE(qApp->palette(), platform); // the captured palette, not the fixed one
        QVERIFY(qApp->styleSheet().isEmpty());
    }

    void throwing_slot_shows_one_box()
    {
        NoticeSeam seam;
        // The exception is thrown while the event loop delivers the timer, not in this function,
        // so it reaches the hook by way of the application.
        QTimer::singleShot(0, qApp, [] { throw std::runtime_error("boom"); });
        QTRY_COMPARE(seam.boxes.size(), 1);
        // The box names the exception type without its namespace, then its what() text.
        QCOMPARE(seam.boxes[0].text, QStringLiteral("A system error occurred:\n\nruntime_error: boom"));
        QCOMPARE(seam.boxes[0].title, QStringLiteral("Error"));
        QVERIFY(seam.boxes[0].detailed_text.contains(QStringLiteral("boom")));

        // A handler failing again and again (a paint or data handler) gets
        // one box, not one per failure.
        const int suppressed = qt_exception_hook().suppressed_count();
        for (int i = 0; i < 3; ++i)
            QTimer::singleShot(0, qApp, [] { throw std::runtime_error("boom"); });
        // Waiting for the count to rise by 3 proves that all three throws have been handled before
        // the number of boxes is checked again.
        QTRY_COMPARE(qt_exception_hook().suppressed_count(), suppressed + 3);
        QCOMPARE(seam.boxes.size(), 1);

        // The same error met again later (the same command pressed again)
        // gets its box again.
        QTest::qWait(UncaughtExcHook::REPEAT_QUIET_MSECS + 300);
        QTimer::singleShot(0, qApp, [] { throw std::runtime_error("boom"); });
        QTRY_COMPARE(seam.boxes.size(), 2);
        QCOMPARE(seam.boxes[1].text, seam.boxes[0].text);

        // Another error gets its own box; so does one escaping a signal-hub
        // handler.
        SignalRegistry hub;
        hub.connect_to_on_settings([] { throw std::logic_error("hub handler failed"); });
        hub.on_settings();
        QTRY_COMPARE(seam.boxes.size(), 3);
        QCOMPARE(seam.boxes[2].text, QStringLiteral("A system error occurred:\n\nlogic_error: hub handler failed"));
    }

    // Real boxes: while the box of an error is open, the same error again
    // gets no box, another error gets its own, over it.
    void an_open_box_holds_back_only_its_own_error()
    {
        const int suppressed = qt_exception_hook().suppressed_count();
        QStringList closed;
        int stage = 0;
        QElapsedTimer clock;
        clock.start();
        // An open modal box runs its own event loop, in which this timer keeps firing; that is how
        // the test can look at boxes and close them while they are open.
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            // The message is searched for in both text parts, so the test does not depend on which
            // of them carries it.
            const QString text = box->text() + box->informativeText();
            if (clock.elapsed() > 15000) { // a regression must not hang the run
                box->done(QMessageBox::Ok);
                return;
            }
            if (stage == 0 && text.contains(QStringLiteral("first failure"))) {
                stage = 1;
                // The repeat is queued ahead of the other error, so it arrives while only the
                // first box is open.
                QTimer::singleShot(0, qApp, [] { throw std::runtime_error("first failure"); });
                QTimer::singleShot(50, qApp, [] { throw std::logic_error("second failure"); });
            } else if (stage == 1 && text.contains(QStringLiteral("second failure"))) {
                stage = 2;
                closed << QStringLiteral("second");
                box->done(QMessageBox::Ok);
            } else if (stage == 2 && text.contains(QStringLiteral("first failure"))) {
                stage = 3;
                closed << QStringLiteral("first");
                box->done(QMessageBox::Ok);
            }
        });
        poll.start();
        QTimer::singleShot(0, qApp, [] { throw std::runtime_error("first failure"); });
        // The 30 s limit is longer than the 15 s after which the timer closes whatever box it
        // finds, so the boxes are gone before the wait gives up.
        QTRY_VERIFY_WITH_TIMEOUT(stage == 3 || clock.elapsed() > 15000, 30000);
        poll.stop();
        // The second box closes first because it lies over the first one.
        QCOMPARE(closed, (QStringList{"second", "first"}));
        QCOMPARE(qt_exception_hook().suppressed_count(), suppressed + 1);
    }

    void error_in_a_worker_thread_shows_the_box_in_the_gui_thread()
    {
        NoticeSeam seam;
        QThread* worker = QThread::create([] {
            try {
                throw std::out_of_range("from the worker");
            } catch (...) {
                // The exception is caught inside the thread, since one leaving a thread's function
                // would end the process, and is handed over as an exception_ptr.
                qt_exception_hook().exception_hook(std::current_exception());
            }
        });
        worker->start();
        // This blocks the GUI thread until the worker is done, so the hook has to return without
        // waiting for the box. The box is recorded only when QTRY_COMPARE below lets events run.
        worker->wait();
        delete worker;
        QTRY_COMPARE(seam.boxes.size(), 1);
        QCOMPARE(seam.boxes[0].text, QStringLiteral("A system error occurred:\n\nout_of_range: from the worker"));
    }

    void sample_archive_members()
    {
        const QString archive = AppStarter::supporting_files_path();
        QVERIFY2(QFile::exists(archive), qPrintable(archive));
        int err = 0;
        zip_t* z = zip_open(archive.toLocal8Bit().constData(), ZIP_RDONLY, &err);
        QVERIFY(z);
        QStringList files;
        for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
            const QString name = QString::fromUtf8(zip_get_name(z, zip_uint64_t(i), 0));
            // Folder entries are left out, as whether an archive lists them makes no difference to
            // the files it holds.
            if (!name.endsWith(QLatin1Char('/')))
                files << name;
        }
        // Closes the archive without writing anything back to it.
        zip_discard(z);
        // Sorted so that the comparison does not depend on the order inside the archive.
        files.sort();
        QCOMPARE(files, (QStringList{"supporting_files/samples/customers.csv",
                                     "supporting_files/samples/daily_weather.csv",
                                     "supporting_files/samples/products.csv",
                                     "supporting_files/samples/sales.csv",
                                     "supporting_files/samples/sensor_readings_missing.csv"}));
    }

    void home_folder_is_filled_once()
    {
        QTemporaryDir home;
        // Neither "nested" nor the folder below it exists yet, so verify_create_folders() has to
        // create the whole path.
        const QString work = home.filePath(QStringLiteral("nested/lumivorex"));
        qputenv("LUMIVOREX_HOME", work.toLocal8Bit());
        QCOMPARE(lumivorexcore::CoreDef::user_home(), work);
        AppStarter::verify_create_folders();
        const QString sales = QDir(work).filePath(QStringLiteral("samples/sales.csv"));
        QFile f(sales);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readLine().trimmed(),
                 QByteArray("order_id,order_date,customer_id,product_id,quantity,unit_price,discount,region"));
        // The header has already been read above, so this counts data rows only.
        int rows = 0;
        while (!f.atEnd()) {
            f.readLine();
            ++rows;
        }
        QCOMPARE(rows, 5000);
        f.close();

        // "samples" present: nothing is unpacked again.
        QVERIFY(QFile::remove(sales));
        AppStarter::verify_create_folders();
        QVERIFY(!QFile::exists(sales));
    }

    // An empty `written_to` means that nothing may be written anywhere. Otherwise it is the path
    // below the work folder, with "supporting_files/" taken out wherever it stands in the name.
    void member_table_data()
    {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("written_to");
        QTest::newRow("samples") << "supporting_files/samples/a.csv" << "samples/a.csv";
        QTest::newRow("top") << "supporting_files/readme.txt" << "readme.txt";
        QTest::newRow("no prefix") << "readme.txt" << "readme.txt";
        QTest::newRow("inner prefix") << "x/supporting_files/y.txt" << "x/y.txt";
        QTest::newRow("folder entry") << "supporting_files/samples/" << "";
        QTest::newRow("mac resource") << "__MACOSX/supporting_files/samples/._a.csv" << "";
        QTest::newRow("finder file") << "supporting_files/samples/.DS_store" << "";
        QTest::newRow("finder text anywhere") << "supporting_files/samples/my.DS_store.csv" << "";
        QTest::newRow("absolute") << "/tmp/lvx_escape_abs.txt" << "";
        // With the prefix removed this is "../../lvx_escape.txt", which from work/inner would land
        // directly in the test's root folder, where the scan would find it.
        QTest::newRow("climbs out") << "supporting_files/../../lvx_escape.txt" << "";
        // Here "a/.." cancels out and one ".." is left, so the file would land in "work", one
        // level above the target.
        QTest::newRow("climbs in the middle") << "supporting_files/a/../../lvx_escape2.txt" << "";
        QTest::newRow("dot dot file") << "supporting_files/.." << "";
    }
    void member_table()
    {
        QFETCH(QString, member);
        QFETCH(QString, written_to);
        QTemporaryDir root;
        // The target lies two levels below the root so that a member climbing by two folders still
        // ends inside the temporary folder and can be detected.
        const QString work = root.filePath(QStringLiteral("work/inner"));
        QVERIFY(QDir().mkpath(work));
        const QString archive = root.filePath(QStringLiteral("a.zip"));
        write_zip(archive, {{member, QByteArray("content")}});
        CaptureFd err(stderr);
        AppStarter::unpack_supporting_files(work, archive);
        // Members that are left out are skipped silently; the absence of a message is part of the
        // rule.
        QVERIFY(err.text().isEmpty());

        QStringList written;
        // The scan covers the whole root, not just the target, and includes hidden files, since
        // names such as "._a.csv" and ".DS_store" would otherwise go unnoticed.
        QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Paths are taken relative to the target, so a file that got out would appear with a
            // leading "../" in the failure message.
            if (path != archive)
                written << QDir(work).relativeFilePath(path);
        }
        // The absolute name lies outside the scanned root and needs a check of its own.
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/lvx_escape_abs.txt")));
        if (written_to.isEmpty()) {
            QVERIFY2(written.isEmpty(), qPrintable(written.join(',')));
        } else {
            QCOMPARE(written, QStringList{written_to});
        }
    }

    void links_are_never_followed()
    {
        QTemporaryDir root;
        const QString work = root.filePath(QStringLiteral("work"));
        const QString outside = root.filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(work) && QDir().mkpath(outside));
        // A folder in the target that is a link to elsewhere.
        QVERIFY(QFile::link(outside, QDir(work).filePath(QStringLiteral("samples"))));
        const QString archive = root.filePath(QStringLiteral("a.zip"));
        // The first member would pass through the linked "samples" folder, the second is itself a
        // link, and the third shows that unpacking goes on after both.
        write_zip(archive, {{"supporting_files/samples/a.csv", "x"},
                            {"supporting_files/link.csv", "/etc/passwd", true},
                            {"supporting_files/ok.csv", "fine"}});
        AppStarter::unpack_supporting_files(work, archive);
        QVERIFY(QDir(outside).isEmpty());
        // QFileInfo::exists follows links, and the chosen target is a file normally present on
        // Unix, so a link that had been created would be seen here.
        QVERIFY(!QFileInfo::exists(QDir(work).filePath(QStringLiteral("link.csv"))));
        QFile ok(QDir(work).filePath(QStringLiteral("ok.csv")));
        QVERIFY(ok.open(QIODevice::ReadOnly));
        QCOMPARE(ok.readAll(), QByteArray("fine"));
    }

    void unreadable_member_goes_on_with_the_next()
    {
        QTemporaryDir root;
        const QString work = root.filePath(QStringLiteral("work"));
        QVERIFY(QDir().mkpath(work));
        // A plain file where a member needs a folder.
        QFile blocker(QDir(work).filePath(QStringLiteral("samples")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString archive = root.filePath(QStringLiteral("a.zip"));
        // The blocked member comes first, so finding b.csv afterwards proves that the failure did
        // not end the loop.
        write_zip(archive, {{"supporting_files/samples/a.csv", "x"}, {"supporting_files/b.csv", "y"}});
        CaptureFd err(stderr);
        AppStarter::unpack_supporting_files(work, archive);
        const QString printed = err.text();
        // The message names the member by its full name in the archive, and always calls the
        // archive supporting_files.zip, although this one is a.zip.
        QVERIFY2(printed.startsWith(
                     QStringLiteral("Could not extract supporting_files/samples/a.csv from supporting_files.zip. ")),
                 qPrintable(printed));
        QVERIFY(QFile::exists(QDir(work).filePath(QStringLiteral("b.csv"))));
    }

    void missing_archive_is_reported_once()
    {
        QTemporaryDir root;
        CaptureFd err(stderr);
        AppStarter::unpack_supporting_files(root.path(), root.filePath(QStringLiteral("none.zip")));
        // The comparison is for the whole text, so a second message or any extra output would fail
        // it.
        QCOMPARE(err.text(), QStringLiteral("Could not locate supporting_files.zip in library dir\n"));
    }

    // Last: once started, the tracer runs until the process ends.
    void memory_trace_reports_the_largest_allocation_sites()
    {
        AppStarter starter(qApp);
        // Off as delivered: nothing starts and the report refuses.
        QVERIFY(!AppDef::TRACE_MEMORY);
        {
            CaptureFd out(stdout);
            starter._start_memory_trace();
            QVERIFY(out.text().isEmpty());
        }
        QVERIFY(!MemoryTracer::is_tracing());
        {
            CaptureFd out(stdout);
            // With tracing off the report throws before it prints anything, not even its heading.
            QVERIFY_EXCEPTION_THROWN(MainWin::print_top_memory_trace(), std::exception);
            QVERIFY(out.text().isEmpty());
        }

        // The switch is read when _start_memory_trace() is called, so the same starter that did
        // nothing above now starts the tracer.
        AppDef::TRACE_MEMORY = true;
        {
            CaptureFd out(stdout);
            starter._start_memory_trace();
            QCOMPARE(out.text(), QStringLiteral("Starting memory trace\n"));
        }
        QVERIFY(MemoryTracer::is_tracing());
        // 48 blocks of 1 MiB from one place, 3 of them deleted again.
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(48);
        for (int i = 0; i < 48; ++i)
            blocks.emplace_back(one_mebibyte_block());
        // Shrinking the vector destroys the last three blocks. That leaves 45 of 1024 KiB each,
        // 46080 KiB in total, which the report must show; freed blocks do not count.
        blocks.resize(45);
        CaptureFd out(stdout);
        MainWin::print_top_memory_trace();
        const QStringList lines = out.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Switched off before the checks, so that a failing one cannot leave it on.
        AppDef::TRACE_MEMORY = false;
        QCOMPARE(lines.value(0), QStringLiteral("[ Top 10 memory consumers ]"));
        const int top = lines.indexOf(QStringLiteral("[ Top Traceback ]"));
        QVERIFY2(top >= 2 && top <= 11, qPrintable(lines.join('\n')));
        QVERIFY2(lines.value(1).contains(QStringLiteral("size=46080.0 KiB, count=45,")), qPrintable(lines.value(1)));
        // The site is the line of this file that allocated them.
        QVERIFY2(lines.value(1).contains(QStringLiteral("test_launcher.cpp:")), qPrintable(lines.value(1)));
        QCOMPARE(lines.value(top + 1), QStringLiteral("45 memory blocks: 46080.0 KiB"));
        // Its call stack follows, from the site outwards.
        QVERIFY2(lines.size() > top + 3, qPrintable(lines.join('\n')));
        QVERIFY(lines.value(top + 2).contains(QStringLiteral("test_launcher.cpp:")));
    }
};

// The application must exist before any test runs, since the tests use qApp and its event loop.
// The result of qExec becomes the exit code, which is 0 only if no test failed.
int main(int argc, char** argv)
{
    LVXApplication app(argc, argv);
    TestLauncher test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_launcher.moc"
