#pragma once
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <vector>

namespace lumivorexcore {

// One file (or, in a status list that is not recursive, one folder) as a
// listing or a transfer sees it.
struct FileStatus {
    QString file_path;     // path on its own side; progress reports name the file by it
    int64_t file_size = 0; // bytes; 0 for a folder
    double file_epoch = 0; // last modification, seconds since the epoch
    bool is_dir = false;

    QJsonObject to_json() const
    {
        return QJsonObject{{QStringLiteral("file_path"), file_path},
                           {QStringLiteral("file_size"), static_cast<double>(file_size)},
                           {QStringLiteral("file_epoch"), file_epoch},
                           {QStringLiteral("is_dir"), is_dir}};
    }
    static FileStatus from_json(const QJsonObject& o)
    {
        FileStatus s;
        s.file_path = o.value(QStringLiteral("file_path")).toString();
        s.file_size = static_cast<int64_t>(o.value(QStringLiteral("file_size")).toDouble());
        s.file_epoch = o.value(QStringLiteral("file_epoch")).toDouble();
        s.is_dir = o.value(QStringLiteral("is_dir")).toBool();
        return s;
    }
    bool operator==(const FileStatus& o) const
    {
        return file_path == o.file_path && file_size == o.file_size && file_epoch == o.file_epoch &&
               is_dir == o.is_dir;
    }
};

using FileStatusList = std::vector<FileStatus>;

} // namespace lumivorexcore
