#pragma once
#include <QString>
#include <mutex>

namespace lumivorexcore {

// The user's settings for a new node, sent to the node in its launch package
// as "user_node.conf". Held in memory; safe to use from any thread.
class UserNodeConf {
public:
    // Minutes of idleness after which the node shuts itself down; -1 (or 0):
    // never.
    int user_settings__auto_shut_down_minutes() const;
    // Minutes below -1 are refused (std::invalid_argument), nothing changes.
    void set_user_settings__auto_shut_down_minutes(int minutes);
    // The settings as the node reads them (INI text).
    QString get_conf_text() const;

private:
    mutable std::mutex _mutex;
    int _auto_shut_down_minutes = 60;
};

UserNodeConf& user_node_conf_glbl();

} // namespace lumivorexcore
