/*
 * Keeps the user's settings for a new node behind one mutex. The constructor loads them, the
 * getter replaces a missing or unusable value with a default, and the setter changes memory first
 * and then saves, so readers see a new value even if the save fails.
 */
#include "lumivorexcore/conf/UserNodeConf.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"

#include <stdexcept>

namespace lumivorexcore {

namespace {
const QString kSection = QStringLiteral("user_settings");
const QString kShutDownKey = QStringLiteral("auto_shut_down_minutes");
constexpr int kDefaultShutDownMinutes = 60;
} // namespace

UserNodeConf::UserNodeConf() { _load_or_set_aside(QStringLiteral("node settings")); }

QString UserNodeConf::get_default_config_dir() const { return CoreDef::engine_dir(); }

int UserNodeConf::user_settings__auto_shut_down_minutes() const
{
    std::lock_guard<std::mutex> g(_mutex);
    const std::optional<int> minutes = _find<int>(kSection, kShutDownKey);
    // A stored 90 gives 90 and -1 stays -1, while a stored -5 gives 60.
    return minutes && *minutes >= -1 ? *minutes : kDefaultShutDownMinutes;
}

void UserNodeConf::set_user_settings__auto_shut_down_minutes(int minutes)
{
    if (minutes < -1)
        throw std::invalid_argument("auto shut-down minutes must be -1 (off) or more");
    std::lock_guard<std::mutex> g(_mutex);
    config.set(kSection, kShutDownKey, QString::number(minutes));
    try {
        _save();
    } catch (const std::exception& e) {
        log_manager_glbl().get_logger().error(
            QStringLiteral("Cannot save the node settings: %1").arg(QString::fromUtf8(e.what())));
    }
}

QString UserNodeConf::get_conf_text() const
{
    // The getter takes _mutex itself; locking it here too would deadlock, as std::mutex is not
    // recursive.
    const int minutes = user_settings__auto_shut_down_minutes();
    // Both 0 and -1 become "off".
    return QStringLiteral("[user_settings]\nauto_shut_down_minutes = %1\n")
        .arg(minutes > 0 ? QString::number(minutes) : QStringLiteral("off"));
}

UserNodeConf& user_node_conf_glbl()
{
    static UserNodeConf instance;
    return instance;
}

} // namespace lumivorexcore
