#pragma once
#include <QFile>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <vector>
#include <sys/stat.h>

namespace lumivorexcore {

// One file (or, in a status list that is not recursive, one folder) as a
// listing or a transfer sees it.
struct FileStatus {
    QString file_path;     // path on its own side; progress reports name the file by it
    int64_t file_size = 0; // bytes; 0 for a folder
    double file_epoch = 0; // last modification, seconds since the epoch
    bool is_dir = false;
    // The permission bits (0777) where the source tells them; -1 where it
    // does not (a bucket's object). Not compared.
    int file_mode = -1;

    QJsonObject to_json() const
    {
        QJsonObject o{{QStringLiteral("file_path"), file_path},
                      {QStringLiteral("file_size"), static_cast<double>(file_size)},
                      {QStringLiteral("file_epoch"), file_epoch},
                      {QStringLiteral("is_dir"), is_dir}};
        if (file_mode >= 0)
            o.insert(QStringLiteral("file_mode"), file_mode);
        return o;
    }
    static FileStatus from_json(const QJsonObject& o)
    {
        FileStatus s;
        s.file_path = o.value(QStringLiteral("file_path")).toString();
        s.file_size = static_cast<int64_t>(o.value(QStringLiteral("file_size")).toDouble());
        s.file_epoch = o.value(QStringLiteral("file_epoch")).toDouble();
        s.is_dir = o.value(QStringLiteral("is_dir")).toBool();
        s.file_mode = o.value(QStringLiteral("file_mode")).toInt(-1) & 0777;
        if (!o.contains(QStringLiteral("file_mode")))
            s.file_mode = -1;
        return s;
    }
    bool operator==(const FileStatus& o) const
    {
        return file_path == o.file_path && file_size == o.file_size && file_epoch == o.file_epoch &&
               is_dir == o.is_dir;
    }
};

using FileStatusList = std::vector<FileStatus>;

// The permission bits of a file (0777, without set-id and sticky bits); -1
// when it cannot be read. A link stands for the file it leads to, whose
// bytes a copy takes.
inline int file_mode_of(const QString& path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

} // namespace lumivorexcore
