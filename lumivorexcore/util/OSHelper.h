#pragma once
#include <QString>

namespace lumivorexcore {

struct OSHelper {
    static bool is_windows();
    static bool is_mac();
    static bool is_linux();
    // Opens a file with the system's default application. Throws
    // LVXException when the file is missing or no opener could be started.
    static void open_file(const QString& path);
    static QString get_current_user_name();
};

} // namespace lumivorexcore
