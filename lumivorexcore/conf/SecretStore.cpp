#include "lumivorexcore/conf/SecretStore.h"

#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivorexcore {

SecretStore::SecretStore(QString file_path) : _file_path(std::move(file_path)) {}

QMap<QString, QString> SecretStore::all() const
{
    std::lock_guard<std::mutex> g(_mutex);
    return _read();
}

QMap<QString, QString> SecretStore::_read() const
{
    QMap<QString, QString> out;
    const QByteArray native = QFile::encodeName(_file_path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return out; // no secrets stored yet
    if ((st.st_mode & 0077) != 0) {
        if (::chmod(native.constData(), 0600) == 0)
            log_manager_glbl().get_logger().warning(
                QStringLiteral("%1 could be read by other users; its permissions were set to 0600").arg(_file_path));
        else
            log_manager_glbl().get_logger().error(
                QStringLiteral("%1 can be read by other users and its permissions could not be narrowed")
                    .arg(_file_path));
    }
    QFile f(_file_path);
    if (!f.open(QIODevice::ReadOnly))
        throw LVXException(QStringLiteral("Cannot read %1: %2").arg(_file_path, f.errorString()));
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw LVXException(QStringLiteral("%1 is not a valid secret file").arg(_file_path));
    const QJsonObject obj = doc.object();
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (it.value().isString())
            out.insert(it.key(), it.value().toString());
    return out;
}

void SecretStore::replace_all(const QMap<QString, QString>& secrets)
{
    std::lock_guard<std::mutex> g(_mutex);
    if (secrets.isEmpty()) {
        if (QFile::exists(_file_path) && !QFile::remove(_file_path))
            throw LVXException(QStringLiteral("Cannot remove %1").arg(_file_path));
        return;
    }
    const QString dir = QFileInfo(_file_path).absolutePath();
    if (!QDir().mkpath(dir))
        throw LVXException(QStringLiteral("Cannot create the folder %1").arg(dir));
    QJsonObject obj;
    for (auto it = secrets.begin(); it != secrets.end(); ++it)
        obj.insert(it.key(), it.value());
    // A temporary file is created with mode 0600 from the start, so the secrets
    // are never readable by others, not even for a moment; it then replaces the
    // old file in one rename.
    QTemporaryFile tmp(dir + QStringLiteral("/.secrets-XXXXXX"));
    if (!tmp.open())
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(_file_path, tmp.errorString()));
    const QByteArray data = QJsonDocument(obj).toJson(QJsonDocument::Compact);
    if (tmp.write(data) != data.size() || !tmp.flush() || ::fsync(tmp.handle()) != 0)
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(_file_path, tmp.errorString()));
    if (::fchmod(tmp.handle(), 0600) != 0)
        throw LVXException(QStringLiteral("Cannot restrict the permissions of %1").arg(_file_path));
    if (::rename(QFile::encodeName(tmp.fileName()).constData(), QFile::encodeName(_file_path).constData()) != 0)
        throw LVXException(
            QStringLiteral("Cannot write %1: %2").arg(_file_path, QString::fromLocal8Bit(std::strerror(errno))));
    tmp.setAutoRemove(false);
}

} // namespace lumivorexcore
