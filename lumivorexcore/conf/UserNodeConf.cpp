#include "lumivorexcore/conf/UserNodeConf.h"

#include <stdexcept>

namespace lumivorexcore {

int UserNodeConf::user_settings__auto_shut_down_minutes() const
{
    std::lock_guard<std::mutex> g(_mutex);
    return _auto_shut_down_minutes;
}

void UserNodeConf::set_user_settings__auto_shut_down_minutes(int minutes)
{
    if (minutes < -1)
        throw std::invalid_argument("auto shut-down minutes must be -1 (off) or more");
    std::lock_guard<std::mutex> g(_mutex);
    _auto_shut_down_minutes = minutes;
}

QString UserNodeConf::get_conf_text() const
{
    const int minutes = user_settings__auto_shut_down_minutes();
    return QStringLiteral("[user_settings]\nauto_shut_down_minutes = %1\n")
        .arg(minutes > 0 ? QString::number(minutes) : QStringLiteral("off"));
}

UserNodeConf& user_node_conf_glbl()
{
    static UserNodeConf instance;
    return instance;
}

} // namespace lumivorexcore
