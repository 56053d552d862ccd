#pragma once
#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/UserManager.h"
#include "lumivorexcore/conf/ConfigCenter.h"
#include "lumivorexcore/conf/OrgConfManager.h"

#include <memory>
#include <optional>

class AppConf;

// Lays the organisation-wide configuration over the engine's and the
// workbench's, and completes the default cloud configuration with the name of
// the account's instance profile. Each pass runs on a background thread of the
// base (configure_async, refresh_async); passes run one after the other.
class AppConfigCenter : public lumivorexcore::ConfigCenter {
public:
    explicit AppConfigCenter(lumivorexcore::CloudConfManagerPtr cloud_conf_manager);
    ~AppConfigCenter() override;

    // One pass: organisation, engine configuration, application configuration,
    // instance profile. Only the organisation step catches its failures.
    void configure(std::optional<double> wait_before_running_in_secs = std::nullopt) override;

    lumivorexcore::CloudConfManagerPtr cloud_conf_manager;
    std::shared_ptr<lumivorexcore::OrgConfManager> org_conf;

protected:
    lumivorexcore::LVXEnvironment _environment() const override;
    void _configure_org_config();
    void _apply_core_config();
    // The user manager of one pass.
    virtual std::unique_ptr<lumivorexcore::UserManager> _create_user_manager() const;

    AppConf* _settings_file;

private:
    void _apply_app_config();
    void _configure_instance_profile_settings();
};
