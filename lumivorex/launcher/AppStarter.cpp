/*
 * Styles the application, finds the operating system and its dark setting, opens the main window
 * and runs the event loop. The steps form a chain: the system flags choose the dark-mode probe,
 * the probe's answer chooses the palette, and the same answer goes to the window. A probe that
 * fails prints a line and yields a default, so start-up goes on. Separately, static functions
 * create the home folder and fill it from a zip archive, where a member that fails is reported and
 * the rest still unpack.
 */
#include "lumivorex/launcher/AppStarter.h"
#include "lumivorex/main_frame/MemoryTracer.h"
#include "lumivorex/notice_box/TitleRoom.h"

#include "lumivorex/launcher/UncaughtExcHook.h"
#include "lumivorex/main_frame/MainWin.h"
#include "lumivorex/shared/AppDef.h"

#include "lumivorexcore/conf/CoreDef.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStyleFactory>
#include <QSysInfo>
#include <QTextCodec>

#include <zip.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <iostream>
#include <stdexcept>

using namespace lumivorexcore;

AppStarter::AppStarter(QApplication* app_, std::shared_ptr<QStringList> open_file_event_list)
    : app(app_), _open_file_event_list(std::move(open_file_event_list))
{
}

// Defined here because destroying the unique_ptr needs the complete MainWin, which the header only
// forward-declares.
AppStarter::~AppStarter() = default;

void AppStarter::start()
{
    start_without_event_loop();
    app->exec();
}

void AppStarter::start_without_event_loop()
{
    // The style comes first: on a light start _set_theme records app->palette(), which must by
    // then be Fusion's.
    app->setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app->setApplicationName(QStringLiteral("Lumivorex AI"));
    app->setApplicationDisplayName(QStringLiteral("Lumivorex AI"));
    TitleRoom::keep_for_all(app);
    // Must precede _set_theme: the flags select the probe, and with all three false the answer
    // would be light.
    _detect_os();
    light_palette.reset();
    dark_palette.reset();
    const bool is_dark_mode = _set_theme();
    std::shared_ptr<QStringList> requests =
        _open_file_event_list ? _open_file_event_list : std::make_shared<QStringList>();
    main_window = std::make_unique<MainWin>(this, is_dark_mode, requests);
    const QString icon_path = is_mac     ? QStringLiteral(":/rc/img/lumivorex_app.png")
                              : is_linux ? QStringLiteral(":/rc/img/lumivorex.png")
                                         : QStringLiteral(":/rc/img/lumivorex_app_win.png");
    app->setWindowIcon(QIcon(icon_path));
    main_window->show();
    _start_memory_trace();
}

void AppStarter::_start_memory_trace()
{
    if (!AppDef::TRACE_MEMORY)
        return;
    std::cout << "Starting memory trace" << std::endl;
    MemoryTracer::start();
}

void AppStarter::_detect_os() { _detect_os(QSysInfo::kernelType()); }

// Matches by lower-cased prefix. Qt reports "winnt" on Windows, which misses the "windows" test
// and reaches is_windows through the final else, as does every unlisted name. Flags are raised
// here but not lowered, so a call expects all three to be false.
void AppStarter::_detect_os(const QString& os_name)
{
    try {
        const QString name = os_name.toLower();
        if (name.startsWith(QStringLiteral("windows")))
            is_windows = true; // the shell's app id registration only exists on Windows builds
        else if (name.startsWith(QStringLiteral("darwin")))
            is_mac = true;
        else if (name.startsWith(QStringLiteral("linux")))
            is_linux = true;
        else
            is_windows = true;
    } catch (const std::exception& e) {
        std::cout << "Could not detect OS.  " << e.what() << std::endl;
        is_windows = true;
    }
}

namespace {
// Runs a program without a shell and gives its standard output; both streams
// are captured. Throws when the program cannot be started.
QByteArray run_captured(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments, QIODevice::ReadOnly);
    // Only a failed start throws. The exit code is not looked at, and a program cut off after ten
    // seconds still yields what it had written, so callers must cope with empty or partial output.
    if (!process.waitForStarted(5000))
        throw std::runtime_error(process.errorString().toStdString());
    process.closeWriteChannel();
    process.waitForFinished(10000);
    // The state decides, not the result of the wait, because waitForFinished also returns false
    // for a process that had already ended.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(1000);
    }
    return process.readAllStandardOutput();
}
} // namespace

bool AppStarter::_is_dark_mode_mac()
{
    try {
        // In light mode the key is normally absent: standard output is then empty and the answer
        // is light, without an exception. "Dark\n" gives true.
        const QByteArray out = run_captured(QStringLiteral("/bin/sh"),
                                            {QStringLiteral("-c"), QStringLiteral("defaults read -g AppleInterfaceStyle")});
        return out.startsWith("Dark");
    } catch (const std::exception& e) {
        std::cout << "Could not detect dark mode for MacOS.  " << e.what() << std::endl;
        return false;
    }
}

bool AppStarter::_is_dark_mode_windows()
{
    try {
#ifdef Q_OS_WIN
        QSettings personalize(
            QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
            QSettings::NativeFormat);
        return _is_dark_mode_windows(personalize);
#else
        throw std::runtime_error("the Windows registry is not available on this system");
#endif
    } catch (const std::exception& e) {
        std::cout << "Could not detect dark mode for Windows.  " << e.what() << std::endl;
        return false;
    }
}

bool AppStarter::_is_dark_mode_windows(const QSettings& personalize)
{
    if (personalize.status() != QSettings::NoError)
        throw std::runtime_error("the Personalize key cannot be read");
    const QString name = QStringLiteral("AppsUseLightTheme");
    if (!personalize.contains(name))
        throw std::runtime_error("the value AppsUseLightTheme is missing");
    bool ok = false;
    const int light = personalize.value(name).toInt(&ok);
    if (!ok)
        throw std::runtime_error("the value AppsUseLightTheme is not an integer");
    return light == 0;
}

// Unlike the other two probes, this one answers dark on failure, that is when gsettings cannot be
// started or its output is not UTF-8. Empty output is no failure and answers light.
bool AppStarter::_is_dark_mode_linux()
{
    try {
        const QByteArray out = run_captured(
            QStringLiteral("gsettings"),
            {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("gtk-theme")});
        QTextCodec::ConverterState state;
        QString text = QTextCodec::codecForName("UTF-8")->toUnicode(out.constData(), int(out.size()), &state);
        if (state.invalidChars > 0)
            throw std::runtime_error("the output is not UTF-8");
        // gsettings prints the name in quotes: 'Adwaita-dark' and its newline are lowered and
        // trimmed to 14 characters, and mid(1, 12) leaves adwaita-dark, which contains "dark".
        // Text under two characters has no quotes to strip and becomes empty.
        text = text.toLower().trimmed();
        text = text.size() < 2 ? QString() : text.mid(1, text.size() - 2);
        return text.contains(QStringLiteral("dark"));
    } catch (const std::exception& e) {
        std::cout << "Could not detect dark mode for Linux.  " << e.what() << std::endl;
        return true;
    }
}

bool AppStarter::detect_dark_mode() const
{
    try {
        if (is_windows)
            return _is_dark_mode_windows();
        if (is_mac)
            return _is_dark_mode_mac();
        if (is_linux)
            return _is_dark_mode_linux();
        return false;
    } catch (const std::exception& e) {
        std::cout << "Could not detect dark mode.  " << e.what() << std::endl;
        return false;
    }
}

bool AppStarter::_set_theme()
{
    // This is also the return value, even when applying the palette throws, so the window is told
    // what was detected.
    const bool is_dark = detect_dark_mode();
    try {
        // A light start changes no colours: it only records the current palette, so that
        // set_light_theme can return to it after a spell in dark.
        if (is_dark)
            set_dark_theme();
        else
            light_palette = app->palette();
    } catch (const std::exception& e) {
        std::cout << "Could not set theme.  " << e.what() << std::endl;
    }
    return is_dark;
}

void AppStarter::set_light_theme()
{
    // Filled in only when no palette was recorded, as after a dark start; after a light start the
    // recorded one is used instead of these colours.
    if (!light_palette) {
        QPalette p;
        p.setColor(QPalette::Window, QColor(236, 236, 236));
        p.setColor(QPalette::WindowText, QColor(0, 0, 0));
        p.setColor(QPalette::Base, QColor(255, 255, 255));
        p.setColor(QPalette::AlternateBase, QColor(245, 245, 245));
        p.setColor(QPalette::ToolTipBase, QColor(255, 255, 255));
        p.setColor(QPalette::ToolTipText, QColor(0, 0, 0));
        p.setColor(QPalette::Text, QColor(0, 0, 0));
        p.setColor(QPalette::Button, QColor(236, 236, 236));
        p.setColor(QPalette::ButtonText, QColor(0, 0, 0));
        p.setColor(QPalette::BrightText, QColor(255, 255, 255));
        p.setColor(QPalette::Link, QColor(0, 104, 218));
        p.setColor(QPalette::Highlight, QColor(179, 215, 255));
        p.setColor(QPalette::HighlightedText, QColor(0, 0, 0));
        light_palette = p;
    }
    app->setPalette(*light_palette);
    app->setStyleSheet(QString());
}

void AppStarter::set_dark_theme()
{
    if (!dark_palette) {
        QPalette p;
        p.setColor(QPalette::Window, QColor(53, 53, 53));
        p.setColor(QPalette::WindowText, Qt::white);
        p.setColor(QPalette::Base, QColor(35, 35, 35));
        p.setColor(QPalette::AlternateBase, QColor(53, 53, 53));
        // Both tool tip roles are white here; the dark background behind the white text comes from
        // DARK_TOOL_TIP_STYLE, set after the palette.
        p.setColor(QPalette::ToolTipBase, Qt::white);
        p.setColor(QPalette::ToolTipText, Qt::white);
        p.setColor(QPalette::Text, Qt::white);
        p.setColor(QPalette::Button, QColor(53, 53, 53));
        p.setColor(QPalette::ButtonText, Qt::white);
        p.setColor(QPalette::BrightText, Qt::red);
        p.setColor(QPalette::Link, QColor(42, 130, 218));
        p.setColor(QPalette::Highlight, QColor(42, 130, 218));
        p.setColor(QPalette::HighlightedText, QColor(25, 25, 25));
        dark_palette = p;
    }
    app->setPalette(*dark_palette);
    app->setStyleSheet(DARK_TOOL_TIP_STYLE);
}

bool AppStarter::is_frozen() { return false; }

// ---------------------------------------------------------------------------
// Home folder and sample files

QString AppStarter::supporting_files_path()
{
    // Asks the dynamic loader which binary holds this very function, so the archive is sought
    // beside that binary: /opt/app/liblaunch.so gives /opt/app/supporting_files.zip. The
    // executable's folder is used only when the lookup fails.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&AppStarter::supporting_files_path), &info) && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absoluteDir().filePath(
            QStringLiteral("supporting_files.zip"));
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("supporting_files.zip"));
}

void AppStarter::verify_create_folders()
{
    const QString work_dir = CoreDef::user_home();
    // exists() follows links and is false for a dangling one, so isSymLink is asked too: a link of
    // that name counts as present and mkpath is not tried.
    if (!QFileInfo::exists(work_dir) && !QFileInfo(work_dir).isSymLink()) {
        if (!QDir().mkpath(work_dir))
            throw std::runtime_error(QStringLiteral("Could not create %1").arg(work_dir).toStdString());
    }
    const QString samples = QDir(work_dir).filePath(QStringLiteral("samples"));
    // Only the name is tested, so nothing is unpacked over existing samples and edits to them
    // survive. Removing or renaming the folder makes the next call unpack again.
    if (!QFileInfo::exists(samples) && !QFileInfo(samples).isSymLink())
        unpack_supporting_files(work_dir);
}

void AppStarter::unpack_supporting_files(const QString& app_path)
{
    unpack_supporting_files(app_path, supporting_files_path());
}

namespace {
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// True when the member is stored as a symbolic link.
bool member_is_symlink(zip_t* archive, zip_uint64_t index)
{
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0)
        return false;
    // Unix entries carry the file mode in the upper 16 bits: 0xA1FF0000 shifts to 0xA1FF, octal
    // 120777, a link, while 0x81A4 is octal 100644, a regular file.
    if (opsys != ZIP_OPSYS_UNIX)
        return false;
    return S_ISLNK(attributes >> 16);
}

// The relative folder part is safe when none of its components is "..",
// "." is harmless, and it is not absolute.
bool relative_dir_is_safe(const QString& dir_part)
{
    if (dir_part.startsWith(QLatin1Char('/')) || dir_part.startsWith(QLatin1Char('\\')))
        return false;
    if (dir_part.size() >= 2 && dir_part[1] == QLatin1Char(':'))
        return false;
    // Splitting at both kinds of slash refuses "a\..\b" as well as "a/../b". Whole components are
    // compared, so "a/..b" passes.
    const QStringList parts = dir_part.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts);
    for (const QString& part : parts)
        if (part == QStringLiteral(".."))
            return false;
    return true;
}

// No existing component from `base` down to `path` is a symbolic link.
bool no_symlink_below(const QString& base, const QString& relative)
{
    // For "samples/a.csv" this tests base/samples, then base/samples/a.csv. Components that do not
    // exist yet pass. The base itself is not tested, so a home folder that is a link still works.
    QString current = base;
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        current = QDir(current).filePath(part);
        if (QFileInfo(current).isSymLink())
            return false;
    }
    return true;
}
} // namespace

void AppStarter::unpack_supporting_files(const QString& app_path, const QString& archive_path)
{
    // A missing archive is only reported, so verify_create_folders still succeeds without samples;
    // one that exists but cannot be opened throws.
    if (!QFileInfo::exists(archive_path)) {
        std::cerr << "Could not locate supporting_files.zip in library dir" << std::endl;
        return;
    }
    int zip_error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(archive_path.toLocal8Bit().constData(), ZIP_RDONLY, &zip_error));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, zip_error);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("Could not open supporting_files.zip: " + text);
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw_name = zip_get_name(archive.get(), zip_uint64_t(i), 0);
        const QString member = raw_name ? QString::fromUtf8(raw_name) : QString();
        try {
            if (member.contains(QStringLiteral("__MACOSX")) || member.contains(QStringLiteral(".DS_store")))
                continue;
            const QString filename = member.mid(member.lastIndexOf(QLatin1Char('/')) + 1);
            // Folder entries end in a slash and so have no file name. Folders are made below when
            // a file needs them, so an empty folder of the archive is not created.
            if (filename.isEmpty())
                continue;
            QString shortened_path = member;
            // "supporting_files/samples/a.csv" becomes "samples/a.csv", giving the folder part
            // "samples". The first occurrence is cut wherever it stands, so
            // "x/supporting_files/a.csv" becomes "x/a.csv".
            const int prefix = shortened_path.indexOf(QStringLiteral("supporting_files/"));
            if (prefix >= 0)
                shortened_path.remove(prefix, int(qstrlen("supporting_files/")));
            const int last_sep = shortened_path.lastIndexOf(QLatin1Char('/'));
            const QString dir_part = last_sep < 0 ? QString() : shortened_path.left(last_sep);
            // Must follow the cut, which can expose another path: "supporting_files//etc/x"
            // becomes "/etc/x", whose folder part "/etc" is refused.
            if (!relative_dir_is_safe(dir_part) || filename == QStringLiteral("..") ||
                filename == QStringLiteral(".") || filename.contains(QLatin1Char('\\')))
                continue;
            if (member_is_symlink(archive.get(), zip_uint64_t(i)))
                continue;
            // QDir takes an empty path as the current directory, so it is refused. The loop's own
            // catch receives this: the call still returns, with one message for each member that
            // got this far.
            if (app_path.isEmpty())
                throw std::runtime_error("no target folder");
            const QString target_dir = dir_part.isEmpty() ? app_path : QDir(app_path).filePath(dir_part);
            const QString target_file = QDir(target_dir).filePath(filename);
            // A folder or file that is a link on disk could lead outside.
            if (!no_symlink_below(app_path, dir_part.isEmpty() ? filename : dir_part + QLatin1Char('/') + filename))
                continue;
            if (!QFileInfo::exists(target_dir) && !QDir().mkpath(target_dir))
                throw std::runtime_error(QStringLiteral("could not create %1").arg(target_dir).toStdString());
            std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive.get(), zip_uint64_t(i), 0));
            if (!in)
                throw std::runtime_error(zip_strerror(archive.get()));
            QFile out(target_file);
            // Opening follows links and empties an existing file, so the checks on the path have
            // to come before it.
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                throw std::runtime_error(out.errorString().toStdString());
            char buffer[64 * 1024];
            for (;;) {
                const zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
                if (n < 0)
                    throw std::runtime_error(zip_file_strerror(in.get()));
                if (n == 0)
                    break;
                if (out.write(buffer, n) != n)
                    throw std::runtime_error(out.errorString().toStdString());
            }
        } catch (const std::exception& e) {
            std::cerr << "Could not extract " << member.toStdString() << " from supporting_files.zip. " << e.what()
                      << std::endl;
        }
    }
}
