#pragma once
#include <QString>

namespace lumivorexcore {

struct FilePathUtil {
    // The last extension with its leading dot ("a/b.tar.gz" -> ".gz"); ""
    // when there is none. A leading dot of a file name ("a/.bashrc") is not an
    // extension. Works on local, node and S3 paths alike.
    static QString get_extension(const QString& path);
};

} // namespace lumivorexcore
