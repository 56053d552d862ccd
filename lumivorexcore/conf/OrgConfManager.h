#pragma once
#include "lumivorexcore/conf/ConfType.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace lumivorexcore {

class CoreConf;
class CloudConfManager;

// Where organisation-wide configuration is read from, and who must own it.
struct OrgConfSource {
    QString dir;
    uid_t trusted_owner = 0;

    // The system folder /etc/lumivorex, owned by root: users cannot write it.
    static OrgConfSource system();
};

// Organisation-wide configuration, laid over the engine's and the workbench's
// own. An administrator puts INI texts in the organisation folder, one file per
// kind: "core.conf" for the engine configuration and "app.conf" for the
// workbench's. Since these texts override what the user chose, only files the
// user cannot have written are taken: the folder and each file must belong to
// the trusted owner (root), must not be writable by group or others and must not
// be symbolic links. Anything else is refused with a logged error. Without the
// folder there is no organisation configuration.
class OrgConfManager {
public:
    OrgConfManager(LVXEnvironment environment, CoreConf* core_conf, std::shared_ptr<CloudConfManager> cloud_conf_manager,
                   OrgConfSource source = OrgConfSource::system());

    // Reads the organisation folder again; what an earlier call read is dropped.
    void configure();
    // True when the last configure() took at least one text.
    bool has_org_config() const;
    // The texts of that kind, in the order they are to be merged.
    QStringList get_config_text_list(ConfType conf_type) const;

    const LVXEnvironment environment;
    CoreConf* const core_conf;
    const std::shared_ptr<CloudConfManager> cloud_conf_manager;
    const OrgConfSource source;

private:
    // Empty when the path is acceptable, otherwise why it is refused.
    QString _refusal(const QString& path, bool want_dir) const;

    mutable std::mutex _mutex;
    QMap<ConfType, QStringList> _texts;
};

} // namespace lumivorexcore
