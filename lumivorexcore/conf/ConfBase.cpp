#include "lumivorexcore/conf/ConfBase.h"

#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace lumivorexcore {

QString ConfBase::get_conf_file_path() const
{
    return QDir(get_default_config_dir()).filePath(get_conf_file_name());
}

void ConfBase::_load()
{
    const QString path = get_conf_file_path();
    QFile f(path);
    if (!f.exists())
        return;
    if (!f.open(QIODevice::ReadOnly))
        throw LVXException(QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()));
    const QString text = QString::fromUtf8(f.readAll());
    IniConfig fresh;
    fresh.read_string(text, path);
    config = fresh;
}

void ConfBase::_load_or_set_aside(const QString& what)
{
    try {
        _load();
        _load_error.clear();
    } catch (const std::exception& e) {
        const QString path = get_conf_file_path();
        const QString aside = path + QStringLiteral(".unreadable");
        QFile::remove(aside);
        QFile::rename(path, aside);
        config.clear();
        _load_error = QString::fromUtf8(e.what());
        log_manager_glbl().get_logger().error(
            QStringLiteral("The %1 could not be read and was moved to %2: %3").arg(what, aside, _load_error));
    }
}

void ConfBase::_save()
{
    std::lock_guard<std::mutex> g(_save_mutex);
    const QString path = get_conf_file_path();
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        throw LVXException(QStringLiteral("Cannot create the folder %1").arg(dir));
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(path, f.errorString()));
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(config.to_string().toUtf8());
    if (!f.commit())
        throw LVXException(QStringLiteral("Cannot write %1: %2").arg(path, f.errorString()));
}

QString ConfBase::_get_text(const QString& section, const QString& key) const
{
    if (!config.has_section(section))
        throw LVXException(QStringLiteral("No section '%1' in %2").arg(section, get_conf_file_name()));
    const auto v = config.get(section, key);
    if (!v)
        throw LVXException(
            QStringLiteral("No option '%1' in section '%2' of %3").arg(key, section, get_conf_file_name()));
    return *v;
}

template <> QString ConfBase::_get<QString>(const QString& section, const QString& key) const
{
    return _get_text(section, key);
}

template <> bool ConfBase::_get<bool>(const QString& section, const QString& key) const
{
    const QString v = _get_text(section, key).trimmed().toLower();
    static const QStringList yes{"1", "yes", "true", "on"}, no{"0", "no", "false", "off"};
    if (yes.contains(v))
        return true;
    if (no.contains(v))
        return false;
    throw LVXException(QStringLiteral("Not a boolean: '%1' (%2.%3)").arg(v, section, key));
}

template <> qint64 ConfBase::_get<qint64>(const QString& section, const QString& key) const
{
    bool ok = false;
    const QString v = _get_text(section, key).trimmed();
    const qint64 n = v.toLongLong(&ok);
    if (!ok)
        throw LVXException(QStringLiteral("Not an integer: '%1' (%2.%3)").arg(v, section, key));
    return n;
}

template <> int ConfBase::_get<int>(const QString& section, const QString& key) const
{
    bool ok = false;
    const QString v = _get_text(section, key).trimmed();
    const int n = v.toInt(&ok);
    if (!ok)
        throw LVXException(QStringLiteral("Not an integer: '%1' (%2.%3)").arg(v, section, key));
    return n;
}

template <> double ConfBase::_get<double>(const QString& section, const QString& key) const
{
    bool ok = false;
    const QString v = _get_text(section, key).trimmed();
    const double n = v.toDouble(&ok);
    if (!ok)
        throw LVXException(QStringLiteral("Not a number: '%1' (%2.%3)").arg(v, section, key));
    return n;
}

} // namespace lumivorexcore
