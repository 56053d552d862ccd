/*
 * Splits paths as plain text, without looking at the disk. Names and folders are cut at the
 * position that one of the two separator searches returns, so a path is split by the rule of the
 * function called.
 */
#include "lumivorexcore/util/FilePathUtil.h"

#include <QDir>

#include <algorithm>

namespace lumivorexcore {

int FilePathUtil::last_separator(const QString& path)
{
    return std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
}

namespace {

QString folder_before(const QString& path, int sep)
{
    return sep < 0 ? QString() : sep == 0 ? path.left(1) : path.left(sep);
}

} // namespace

// Without a separator the position is -1, so mid(0) returns the whole path.
QString FilePathUtil::file_name(const QString& path) { return path.mid(last_separator(path) + 1); }

QString FilePathUtil::folder(const QString& path) { return folder_before(path, last_separator(path)); }

int FilePathUtil::last_local_separator(const QString& path) { return path.lastIndexOf(QLatin1Char('/')); }

QString FilePathUtil::local_file_name(const QString& path) { return path.mid(last_local_separator(path) + 1); }

QString FilePathUtil::local_folder(const QString& path) { return folder_before(path, last_local_separator(path)); }

QString FilePathUtil::get_extension(const QString& path)
{
    const QString name = file_name(path);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    // Leading dots only: no extension.
    int first = 0;
    while (first < name.size() && name[first] == QLatin1Char('.'))
        ++first;
    // For ".bashrc" `dot` is 0 and `first` is 1: no extension. For ".a.txt" `dot` is 2, giving
    // ".txt".
    if (dot < first)
        return {};
    return name.mid(dot);
}

QString FilePathUtil::expand_home(const QString& path)
{
    // "~name/x" is left alone.
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

} // namespace lumivorexcore
