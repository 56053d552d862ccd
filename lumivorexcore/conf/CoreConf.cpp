#include "lumivorexcore/conf/CoreConf.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QFile>

namespace lumivorexcore {

namespace {
const QString kDevSection = QStringLiteral("development");
const QString kDebugKey = QStringLiteral("debug");
} // namespace

CoreConf::CoreConf()
{
    try {
        _load();
    } catch (const std::exception& e) {
        // Keep the user's file for inspection rather than overwrite it later.
        const QString path = get_conf_file_path();
        const QString aside = path + QStringLiteral(".unreadable");
        QFile::remove(aside);
        QFile::rename(path, aside);
        _load_error = QString::fromUtf8(e.what());
        config.clear();
        log_manager_glbl().get_logger().error(
            QStringLiteral("The engine configuration could not be read and was moved to %1: %2")
                .arg(aside, _load_error));
    }
    try {
        CoreDef::DEBUG = _get<bool>(kDevSection, kDebugKey);
    } catch (const std::exception&) {
        // No stored choice: keep the current mode.
    }
}

QString CoreConf::get_default_config_dir() const { return CoreDef::engine_dir(); }

QString CoreConf::switch_debug_mode() const { return CoreDef::DEBUG ? QStringLiteral("DEBUG") : QString(); }

void CoreConf::set_switch_debug_mode(bool on)
{
    CoreDef::DEBUG = on;
    _set(kDevSection, kDebugKey, bool_text(on));
}

QString CoreConf::log_path() const { return log_manager_glbl().log_path(); }

void CoreConf::_set(const QString& section, const QString& key, const QString& value)
{
    config.set(section, key, value);
    try {
        _save();
    } catch (const std::exception& e) {
        log_manager_glbl().get_logger().error(
            QStringLiteral("Cannot save the engine configuration: %1").arg(QString::fromUtf8(e.what())));
    }
}

CoreConf& core_conf_glbl()
{
    static CoreConf instance;
    return instance;
}

} // namespace lumivorexcore
