#pragma once
#include "lumivorex/main_frame/ThemeHost.h"

#include <QPalette>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class LVXApplication;
class MainWin;
class QApplication;
class QSettings;

// Brings the workbench up: style and names, operating system, theme, the
// main window, the window icon, the event loop. Also the home folder with its
// sample data (verify_create_folders) and the dark-mode probes.
class AppStarter : public ThemeHost {
public:
    // `app` is not owned. `open_file_event_list` is the application's queue of
    // files to open (shared, not copied); none gives an empty list.
    explicit AppStarter(QApplication* app, std::shared_ptr<QStringList> open_file_event_list = nullptr);
    ~AppStarter() override;

    QApplication* const app;
    bool is_windows = false;
    bool is_mac = false;
    bool is_linux = false;
    std::optional<QPalette> light_palette;
    std::optional<QPalette> dark_palette;
    std::unique_ptr<MainWin> main_window;

    // Runs the start-up sequence and the event loop; returns when the loop
    // has ended.
    void start();
    // Everything `start` does before the event loop; `start` is this and exec.
    void start_without_event_loop();

    // With AppDef::TRACE_MEMORY: says "Starting memory trace" on standard
    // output and starts the memory-allocation tracer; otherwise nothing.
    void _start_memory_trace();

    void _detect_os();
    // `os_name` as the platform reports it ("linux", "darwin", "windows"...).
    void _detect_os(const QString& os_name);

    static bool _is_dark_mode_mac();
    static bool _is_dark_mode_windows();
    // The rule on the opened Personalize key (the registry on Windows): dark
    // exactly when "AppsUseLightTheme" reads as the integer 0; throws when the
    // value is missing or not an integer.
    static bool _is_dark_mode_windows(const QSettings& personalize);
    static bool _is_dark_mode_linux();
    bool detect_dark_mode() const override;

    bool _set_theme();
    void set_light_theme() override;
    void set_dark_theme() override;

    static bool is_frozen();

    // Unpacks the archive beside the launcher below `app_path`.
    static void unpack_supporting_files(const QString& app_path);
    // Unpacks `archive_path` below `app_path`, each member under its name less
    // the first "supporting_files/". Members that would land outside
    // `app_path` (absolute paths, ".." components), symbolic links, and
    // members whose folder or file is a symbolic link on disk are skipped.
    static void unpack_supporting_files(const QString& app_path, const QString& archive_path);
    // The home folder "lumivorex" and, when nothing named "samples" is in it,
    // the sample data.
    static void verify_create_folders();
    // The archive "supporting_files.zip" beside the launcher library.
    static QString supporting_files_path();

    static inline const QString DARK_TOOL_TIP_STYLE = QStringLiteral(
        "QToolTip { color: #ffffff; background-color: rgb(53, 53, 53); border: 1px solid Gray; }");

private:
    std::shared_ptr<QStringList> _open_file_event_list;
};
