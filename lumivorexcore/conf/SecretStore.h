#pragma once
#include <QMap>
#include <QString>
#include <mutex>

namespace lumivorexcore {

// Secret texts (keys, passwords) kept apart from the configuration files, in one
// file of their own that only its owner may read or write (mode 0600). The
// file's permissions are the protection: no obfuscation that would only look
// like one. A file found with wider permissions is narrowed to 0600 when read.
// Thread-safe; every change is written at once, replacing the file atomically.
class SecretStore {
public:
    explicit SecretStore(QString file_path);

    const QString& file_path() const { return _file_path; }

    // Every name and its secret. Throws LVXException when the file exists but
    // cannot be read.
    QMap<QString, QString> all() const;
    // Replaces the whole content. An empty map removes the file.
    // Throws LVXException when the file cannot be written.
    void replace_all(const QMap<QString, QString>& secrets);

private:
    QMap<QString, QString> _read() const;
    QString _file_path;
    mutable std::mutex _mutex;
};

} // namespace lumivorexcore
