#pragma once
#include <QString>

namespace lumivorexcore {

// Paths of a node and of S3: "/" and "\" both separate. Paths of this
// computer have their own rule (the local_ functions): only "/" separates,
// and "\" is part of a name ("left\right.csv").
struct FilePathUtil {
    // The position of the last separator; -1 when there is none.
    static int last_separator(const QString& path);
    // What follows the last separator ("a/b\\c.csv" -> "c.csv"); the whole
    // path when it has none.
    static QString file_name(const QString& path);
    // What precedes the last separator; the separator itself for an entry
    // of the root ("/a" -> "/"); "" when there is none.
    static QString folder(const QString& path);
    // The same for a path of this computer.
    static int last_local_separator(const QString& path);
    static QString local_file_name(const QString& path);
    static QString local_folder(const QString& path);
    // The last extension with its leading dot ("a/b.tar.gz" -> ".gz"); ""
    // when there is none. A leading dot of a file name ("a/.bashrc") is not an
    // extension. Works on local, node and S3 paths alike.
    static QString get_extension(const QString& path);
    // A path typed on this computer with "~" for the home folder ("~",
    // "~/out/x.csv") as the path it means; any other path as it is.
    static QString expand_home(const QString& path);
};

} // namespace lumivorexcore
