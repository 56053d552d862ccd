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
    if (minutes < 0)
        throw std::invalid_argument("auto shut-down minutes must not be negative");
    std::lock_guard<std::mutex> g(_mutex);
    _auto_shut_down_minutes = minutes;
}

QString UserNodeConf::get_conf_text() const
{
    return QStringLiteral("[user_settings]\nauto_shut_down_minutes = %1\n").arg(user_settings__auto_shut_down_minutes());
}

UserNodeConf& user_node_conf_glbl()
{
    static UserNodeConf instance;
    return instance;
}

} // namespace lumivorexcore
