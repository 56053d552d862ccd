#pragma once
#include "lumivorexcore/conf/ConfBase.h"

#include <QString>
#include <mutex>

namespace lumivorexcore {

// The user's settings for a new node ("user_node.conf" in the engine folder),
// sent to the node in its launch package as "user_node.conf". An assignment
// takes effect at once and is saved at once, so it holds in later runs. Safe
// to use from any thread.
class UserNodeConf : public ConfBase {
public:
    UserNodeConf();
    QString get_default_config_dir() const override;
    QString get_conf_file_name() const override { return QStringLiteral("user_node.conf"); }

    // Minutes of idleness after which the node shuts itself down; -1 (or 0):
    // never. 60 when none is stored or the stored text is not a number of -1
    // or more.
    int user_settings__auto_shut_down_minutes() const;
    // Minutes below -1 are refused (std::invalid_argument), nothing changes.
    // A value that cannot be saved is logged and still used in this run.
    void set_user_settings__auto_shut_down_minutes(int minutes);
    // The settings as the node reads them (INI text).
    QString get_conf_text() const;

private:
    mutable std::mutex _mutex;
};

UserNodeConf& user_node_conf_glbl();

} // namespace lumivorexcore
