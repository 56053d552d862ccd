/*
 * Keeps a map of named secrets in a keyring entry or in a private JSON file, and decides between
 * them on first use. Public methods take the mutex and then ask _use_keyring, which caches its
 * decision. In keyring mode reads come from a copy in memory, while in file mode the file is read
 * on each call. The choice can fall back from keyring to file, but never returns to the keyring
 * during the life of the object.
 */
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

namespace {

QByteArray to_json(const QMap<QString, QString>& secrets)
{
    QJsonObject obj;
    for (auto it = secrets.begin(); it != secrets.end(); ++it)
        obj.insert(it.key(), it.value());
    return QJsonDocument(obj).toJson(QJsonDocument::Compact);
}

// An empty result means the data is not a JSON object, which callers must tell apart from "{}", a
// valid list with no secrets. Members that are not strings are dropped: {"a":"x","b":1} yields
// only a.
std::optional<QMap<QString, QString>> from_json(const QByteArray& data)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    QMap<QString, QString> out;
    const QJsonObject obj = doc.object();
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (it.value().isString())
            out.insert(it.key(), it.value().toString());
    return out;
}

} // namespace

SecretStore::SecretStore(QString file_path, std::shared_ptr<Keyring> keyring)
    : _file_path(std::move(file_path)), _keyring(std::move(keyring))
{
}

QString SecretStore::backend() const
{
    // Even this query needs the lock, because the first call may read the keyring, move the file's
    // secrets and set the cached members.
    std::lock_guard<std::mutex> g(_mutex);
    return _use_keyring() ? QStringLiteral("keyring") : QStringLiteral("file");
}

QMap<QString, QString> SecretStore::all() const
{
    std::lock_guard<std::mutex> g(_mutex);
    if (_use_keyring())
        return _keyring_secrets;
    return _read();
}

bool SecretStore::_keyring_put(const QMap<QString, QString>& secrets) const
{
    // An empty map deletes the entry instead of storing "{}".
    return secrets.isEmpty() ? _keyring->remove(_file_path) : _keyring->write(_file_path, to_json(secrets));
}

bool SecretStore::_use_keyring() const
{
    if (!_keyring)
        return false;
    // The decision is made once, so an unanswering keyring costs its waiting time on the first
    // call and not on later ones.
    if (_keyring_answers)
        return *_keyring_answers;
    auto& log = log_manager_glbl().get_logger();
    QByteArray data;
    const Keyring::Status status = _keyring->read(_file_path, &data);
    if (status == Keyring::Status::Unavailable) {
        log.info(QStringLiteral("No desktop keyring answers: secrets are kept in %1, readable by its owner only")
                     .arg(_file_path));
        _keyring_answers = false;
        return false;
    }
    // With NotFound this stays empty and the keyring is still used, as it answered but holds
    // nothing yet.
    QMap<QString, QString> secrets;
    if (status == Keyring::Status::Found) {
        const auto parsed = from_json(data);
        if (!parsed) {
            // Not ours to overwrite: keep the file until the entry is sorted out.
            log.error(QStringLiteral("The keyring entry %1 is not a valid secret list; secrets are kept in the file")
                          .arg(_file_path));
            _keyring_answers = false;
            return false;
        }
        secrets = *parsed;
    }
    // Secrets written to the file while the keyring did not answer are newer
    // than the keyring's.
    if (QFile::exists(_file_path)) {
        QMap<QString, QString> from_file;
        try {
            from_file = _read();
        } catch (const std::exception& e) {
            log.error(QString::fromUtf8(e.what()));
            _keyring_answers = false;
            return false;
        }
        // insert overwrites, so the file wins on a shared name: {a:1, b:2} in the keyring and
        // {b:3} in the file give {a:1, b:3}.
        for (auto it = from_file.begin(); it != from_file.end(); ++it)
            secrets.insert(it.key(), it.value());
        // The file is removed only after the keyring has confirmed the merged set. In the other
        // order a failed write would lose the secrets.
        if (!_keyring_put(secrets)) {
            log.warning(QStringLiteral("The desktop keyring did not take the secrets; they stay in %1").arg(_file_path));
            _keyring_answers = false;
            return false;
        }
        QFile::remove(_file_path);
    }
    log.info(QStringLiteral("Secrets are kept in the desktop keyring"));
    // all() serves this copy from now on, so it must match what the keyring holds.
    _keyring_secrets = secrets;
    _keyring_answers = true;
    return true;
}

QMap<QString, QString> SecretStore::_read() const
{
    QMap<QString, QString> out;
    const QByteArray native = QFile::encodeName(_file_path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return out; // no secrets stored yet
    // The mask 0077 covers all group and other bits: 0640 leaves 0040 and is narrowed, 0600 leaves
    // 0. If chmod fails, that is logged and reading goes on.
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
    // A missing file returned an empty map above, so a failure here means the file exists but
    // cannot be opened. Throwing keeps that from looking like an empty store.
    if (!f.open(QIODevice::ReadOnly))
        throw LVXException(QStringLiteral("Cannot read %1: %2").arg(_file_path, f.errorString()));
    const auto parsed = from_json(f.readAll());
    if (!parsed)
        throw LVXException(QStringLiteral("%1 is not a valid secret file").arg(_file_path));
    return *parsed;
}

void SecretStore::replace_all(const QMap<QString, QString>& secrets)
{
    std::lock_guard<std::mutex> g(_mutex);
    if (_use_keyring()) {
        if (_keyring_put(secrets)) {
            // The copy in memory changes only after the keyring has accepted the write, so a
            // failed write never shows up in all().
            _keyring_secrets = secrets;
            return;
        }
        log_manager_glbl().get_logger().warning(
            QStringLiteral("The desktop keyring did not take the secrets; they are kept in %1 from now on")
                .arg(_file_path));
        // Later calls use the file. `secrets` is the whole content, so nothing has to be fetched
        // from the keyring before the file is written.
        _keyring_answers = false;
    }
    _write_file(secrets);
}

void SecretStore::_set_aside_if_damaged()
{
    if (!QFileInfo(_file_path).isFile())
        return;
    QFile f(_file_path);
    if (!f.open(QIODevice::ReadOnly))
        return; // the write says what is wrong
    // A file that parses needs no rescue and is left for _write_file to replace or remove.
    if (from_json(f.readAll()))
        return;
    f.close();
    QString aside = _file_path + QStringLiteral(".unreadable");
    // isSymLink catches a link without a target, which exists() reports as missing. The names
    // tried are ".unreadable", then ".unreadable.2", ".unreadable.3" and so on.
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = _file_path + QStringLiteral(".unreadable.%1").arg(n);
    if (!QFile::rename(_file_path, aside))
        throw LVXException(QStringLiteral("%1 is not a valid secret file and cannot be moved aside").arg(_file_path));
    log_manager_glbl().get_logger().error(
        QStringLiteral("%1 was not a valid secret file: it was moved to %2").arg(_file_path, aside));
}

void SecretStore::_write_file(const QMap<QString, QString>& secrets)
{
    // This comes before the empty-map case, so a damaged file is moved aside even when the call
    // would otherwise delete it.
    _set_aside_if_damaged();
    if (secrets.isEmpty()) {
        if (QFile::exists(_file_path) && !QFile::remove(_file_path))
            throw LVXException(QStringLiteral("Cannot remove %1").arg(_file_path));
        return;
    }
    const QString dir = QFileInfo(_file_path).absolutePath();
    if (!QDir().mkpath(dir))
        throw LVXException(QStringLiteral("Cannot create the folder %1").arg(dir));
    // A temporary file is created with mode 0600 from the start, so the secrets
    // are never readable by others, not even for a moment; it then replaces the
    // old file in one rename.
    QTemporaryFile tmp(dir + QStringLiteral("/.secrets-XXXXXX"));
    if (!tmp.open())
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(_file_path, tmp.errorString()));
    const QByteArray data = to_json(secrets);
    // fsync pushes the content to disk before the rename, so that a crash does not leave the final
    // name on a file with missing data.
    if (tmp.write(data) != data.size() || !tmp.flush() || ::fsync(tmp.handle()) != 0)
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(_file_path, tmp.errorString()));
    if (::fchmod(tmp.handle(), 0600) != 0)
        throw LVXException(QStringLiteral("Cannot restrict the permissions of %1").arg(_file_path));
    // The POSIX rename replaces an existing target in one step, whereas QFile::rename refuses when
    // the target exists. On any throw before the end, tmp's destructor deletes the temporary file.
    if (::rename(QFile::encodeName(tmp.fileName()).constData(), QFile::encodeName(_file_path).constData()) != 0)
        throw LVXException(
            QStringLiteral("Cannot write %1: %2").arg(_file_path, QString::fromLocal8Bit(std::strerror(errno))));
    // The temporary name no longer exists after the rename, so the destructor has nothing to
    // remove.
    tmp.setAutoRemove(false);
}

} // namespace lumivorexcore
