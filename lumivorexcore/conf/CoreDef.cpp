#include "lumivorexcore/conf/CoreDef.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>

namespace lumivorexcore {

QString CoreDef::user_home()
{
    const QString env = qEnvironmentVariable("LUMIVOREX_HOME");
    if (!env.isEmpty())
        return QDir::cleanPath(env);
    return QDir::homePath() + QStringLiteral("/lumivorex");
}

QString CoreDef::engine_dir() { return user_home() + QLatin1Char('/') + QLatin1String(CONFIG_DIR); }

QString CoreDef::TEMP_FOLDER() { return engine_dir() + QStringLiteral("/tmp"); }

bool CoreDef::make_private_folder(const QString& path)
{
    return QDir().mkpath(path)
           && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString CoreDef::WORKING_DIR() { return engine_dir() + QStringLiteral("/work"); }

} // namespace lumivorexcore
