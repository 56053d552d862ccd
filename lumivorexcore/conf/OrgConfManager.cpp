/*
 * Loads organisation-wide INI texts from one folder after checking who could have written them.
 * configure() vets the folder, then each file, then tries to parse the text, and publishes the
 * accepted texts in one step. The getters return what the last configure() published, so they
 * yield nothing until it has been called. A refused file is logged and skipped without affecting
 * the other one.
 */
#include "lumivorexcore/conf/OrgConfManager.h"

#include "lumivorexcore/conf/IniConfig.h"
#include "lumivorexcore/log/LogManager.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace lumivorexcore {

OrgConfSource OrgConfSource::system() { return {QStringLiteral("/etc/lumivorex"), 0}; }

OrgConfManager::OrgConfManager(LVXEnvironment environment_, CoreConf* core_conf_,
                               std::shared_ptr<CloudConfManager> cloud_conf_manager_, OrgConfSource source_)
    : environment(environment_), core_conf(core_conf_), cloud_conf_manager(std::move(cloud_conf_manager_)),
      source(std::move(source_))
{
}

QString OrgConfManager::_refusal(const QString& path, bool want_dir) const
{
    // lstat examines a link itself and not its target, which is what lets the next test see
    // symbolic links.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("it cannot be read");
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return want_dir ? QStringLiteral("it is not a folder") : QStringLiteral("it is not a regular file");
    if (st.st_uid != source.trusted_owner)
        return QStringLiteral("it is not owned by user id %1").arg(source.trusted_owner);
    // Either write bit is enough to refuse: mode 0664 fails on the group bit, while 0644 passes.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("it is writable by group or others");
    return {};
}

void OrgConfManager::configure()
{
    Logger& logger = log_manager_glbl().get_logger();
    // Results gather in a local map, so the file work runs without the lock and readers see either
    // the old set or the new one. If the folder is missing or refused, the map stays empty and
    // replaces the earlier texts.
    QMap<ConfType, QStringList> texts;
    const QString dir = source.dir;
    if (!dir.isEmpty() && QFileInfo::exists(dir)) {
        const QString dir_refusal = _refusal(dir, true);
        if (!dir_refusal.isEmpty()) {
            logger.error(QStringLiteral("Organisation configuration folder %1 refused: %2").arg(dir, dir_refusal));
        } else {
            for (ConfType kind : {ConfType::CORE, ConfType::APP}) {
                const QString path = QDir(dir).filePath(to_text(kind) + QStringLiteral(".conf"));
                QFileInfo fi(path);
                // exists() follows links, so a link with no target looks missing. Testing
                // isSymLink as well sends it on to _refusal, where it is logged; a file that is
                // really absent is skipped silently.
                if (!fi.exists() && !fi.isSymLink())
                    continue;
                const QString refusal = _refusal(path, false);
                if (!refusal.isEmpty()) {
                    logger.error(QStringLiteral("Organisation configuration file %1 refused: %2").arg(path, refusal));
                    continue;
                }
                QFile f(path);
                if (!f.open(QIODevice::ReadOnly)) {
                    logger.error(QStringLiteral("Cannot read organisation configuration file %1: %2")
                                     .arg(path, f.errorString()));
                    continue;
                }
                const QString text = QString::fromUtf8(f.readAll());
                try {
                    // This parse is only a trial: the result is dropped and the raw text is kept
                    // for a later merge. Catching inside the loop limits a malformed text to its
                    // own file.
                    IniConfig check;
                    check.read_string(text, path);
                } catch (const std::exception& e) {
                    logger.error(QStringLiteral("Organisation configuration file %1 refused: %2")
                                     .arg(path, QString::fromUtf8(e.what())));
                    continue;
                }
                // An empty but acceptable file still adds an entry here, so has_org_config()
                // returns true for it.
                texts[kind] << text;
            }
        }
    }
    std::lock_guard<std::mutex> g(_mutex);
    _texts = std::move(texts);
}

bool OrgConfManager::has_org_config() const
{
    std::lock_guard<std::mutex> g(_mutex);
    for (const auto& list : _texts)
        if (!list.isEmpty())
            return true;
    return false;
}

QStringList OrgConfManager::get_config_text_list(ConfType conf_type) const
{
    std::lock_guard<std::mutex> g(_mutex);
    // value() gives an empty list for a kind with no text, without adding it to the map.
    return _texts.value(conf_type);
}

} // namespace lumivorexcore
