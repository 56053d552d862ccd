/*
 * Finds the key pair for a user's nodes in a region, or makes one. The cloud lists the pairs by
 * name prefix, the local folder decides which of them are usable, and the newest with a .pem file
 * wins. When none has one, a new pair is created and its private key stored; if storing fails, the
 * new pair is deleted at the cloud.
 */
#include "lumivorexcore/cloud/KeyPairManager.h"

#include "lumivorexcore/cloud/aws/CloudApi.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/result/Err.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

namespace lumivorexcore {

namespace {

// "lvx-<user>-<region>-"; the user name is reduced to safe characters.
QString name_prefix(const CloudRegionDef& region, const QString& username)
{
    // "ann lee" in region "eu-west-1" gives "lvx-ann_lee-eu-west-1-"; an empty name becomes
    // "user".
    QString user = username;
    user.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")), QStringLiteral("_"));
    return QStringLiteral("lvx-%1-%2-").arg(user.isEmpty() ? QStringLiteral("user") : user, region.name);
}

} // namespace

KeyPairManager::KeyPairManager(QString dir) : key_pairs_dir(std::move(dir)) {}

KeyPairInfo KeyPairManager::get_latest_key_pair_name_and_path(const CloudRegionDef& region, const CloudAuth& auth,
                                                              const QString& username)
{
    if (!CoreDef::make_private_folder(key_pairs_dir))
        throw LVXException(QStringLiteral("Cannot make the key pair folder %1").arg(key_pairs_dir));
    aws::CloudApi api(region, auth);
    const QString prefix = name_prefix(region, username);
    QStringList names = api.describe_key_pairs(prefix);
    names.sort(); // the stamp in the name orders them by age
    for (int i = names.size() - 1; i >= 0; --i) {
        const QString path = QDir(key_pairs_dir).filePath(names.at(i) + QStringLiteral(".pem"));
        if (QFile::exists(path))
            return KeyPairInfo{names.at(i), path, false};
    }
    // The stamp is in UTC, year first and 17 digits wide, so sorting the names as text sorts them
    // by time.
    const QString name = prefix + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmsszzz"));
    // The cloud hands out the private key in this reply only, so it must reach the disk now.
    const QString key = api.create_key_pair(name);
    const QString path = QDir(key_pairs_dir).filePath(name + QStringLiteral(".pem"));
    QSaveFile f(path);
    const auto perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    bool ok = f.open(QIODevice::WriteOnly);
    if (ok) {
        f.setPermissions(perms);
        f.write(key.toUtf8());
        ok = f.commit() && QFile::setPermissions(path, perms);
    }
    if (!ok) {
        // A failed deletion is swallowed so that the caller sees the storage error.
        try {
            api.delete_key_pair(name); // a pair whose key is lost is of no use
        } catch (const std::exception&) {
        }
        throw LVXException(QStringLiteral("Cannot store the private key of key pair %1 in %2").arg(name, key_pairs_dir));
    }
    return KeyPairInfo{name, path, true};
}

} // namespace lumivorexcore
