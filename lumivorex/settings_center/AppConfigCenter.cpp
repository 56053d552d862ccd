/*
 * Merges the organisation's configuration texts into the engine's and the application's settings,
 * then records the instance profile's name for the default cloud configuration. configure runs the
 * steps of one pass in a fixed order: org_conf is filled first, and the two apply steps read their
 * texts from it. The application settings are the shared instance from settings_file, so merged
 * values are seen by its other readers.
 */
#include "lumivorex/settings_center/AppConfigCenter.h"

#include "lumivorex/settings_file/AppConf.h"

#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

using namespace lumivorexcore;

AppConfigCenter::AppConfigCenter(CloudConfManagerPtr cloud_conf_manager_)
    : ConfigCenter(), cloud_conf_manager(std::move(cloud_conf_manager_)), _settings_file(&settings_file())
{
    // Built in the body, when the base and its _core_conf exist. The virtual _environment call
    // resolves to this class's version here, even for an object of a derived class.
    org_conf = std::make_shared<OrgConfManager>(_environment(), _core_conf, cloud_conf_manager);
}

// Called here and not left to the base's destructor, because by then org_conf and this class's
// overrides, which a pass uses, are already gone.
AppConfigCenter::~AppConfigCenter() { _stop_passes(); }

LVXEnvironment AppConfigCenter::_environment() const { return LVXEnvironment::APP; }

void AppConfigCenter::_apply_app_config()
{
    logger.debug(QStringLiteral("Applying app.config"));
    // Texts are read in list order into the live settings; without an organisation configuration
    // the settings stay untouched.
    if (org_conf->has_org_config() && _settings_file)
        for (const QString& text : org_conf->get_config_text_list(ConfType::APP))
            _settings_file->config.read_string(text);
}

void AppConfigCenter::_configure_instance_profile_settings()
{
    logger.debug(QStringLiteral("Configuring instance profile settings"));
    const CloudConfPtr cloud_conf = cloud_conf_manager ? cloud_conf_manager->get_default_cloud_conf() : nullptr;
    // Having no default cloud configuration is a normal case: the step ends with a debug line and
    // the pass doesn't fail.
    if (!cloud_conf) {
        logger.debug(QStringLiteral("No cloud conf. exiting configuring cloud settings"));
        return;
    }
    // Each pass makes its own user manager through the virtual method, so a derived class can
    // supply another one.
    const std::unique_ptr<UserManager> user_manager = _create_user_manager();
    const std::optional<QString> name =
        user_manager->get_my_instance_profile(cloud_conf->cloud_region_def(), cloud_conf->cloud_auth());
    // No name and an empty name are treated alike, and an earlier name is then left in place. A
    // found name goes to both the cloud configuration and the engine's.
    if (name && !name->isEmpty()) {
        cloud_conf->set_instance_profile_name(*name);
        _core_conf->set_default_cloud_config_instance_profile_name(*name);
        logger.debug(QStringLiteral("Finished configuring instance profile settings. Instance profile name: ") + *name
                     + QStringLiteral(" created or updated."));
    } else {
        logger.debug(
            QStringLiteral("Finished configuring instance profile settings. Couldn't create instance profile name."));
    }
}

void AppConfigCenter::_configure_org_config()
{
    logger.debug(QStringLiteral("Configuring org config"));
    try {
        // Thrown so that a missing engine configuration ends in the same log entry as other
        // failures, after which the pass goes on.
        if (!_core_conf)
            throw LVXException(QStringLiteral("The engine configuration is missing"));
        org_conf->configure();
        logger.debug(QStringLiteral("Configuring org .conf finished"));
    } catch (...) {
        logger.error(QStringLiteral("Could not configure org .conf"), true);
    }
}

void AppConfigCenter::_apply_core_config()
{
    logger.debug(QStringLiteral("Applying core.config"));
    if (org_conf->has_org_config() && _core_conf)
        for (const QString& text : org_conf->get_config_text_list(ConfType::CORE))
            _core_conf->config.read_string(text);
}

std::unique_ptr<UserManager> AppConfigCenter::_create_user_manager() const
{
    return std::make_unique<UserManager>();
}

void AppConfigCenter::configure(std::optional<double> wait_before_running_in_secs)
{
    // No value skips the wait altogether, whereas 0 still goes through _wait_before_running and
    // can end the pass there.
    if (wait_before_running_in_secs) {
        logger.debug(QStringLiteral("Waiting ") + QString::number(*wait_before_running_in_secs)
                     + QStringLiteral(" secs before running configure"));
        if (!_wait_before_running(*wait_before_running_in_secs))
            return; // the centre is going away
    }
    logger.debug(QStringLiteral("Starting to configure..."));
    // The organisation step must precede the two apply steps, which ask org_conf for its texts.
    // The profile name comes last, so it is written after the engine's texts have been merged.
    _configure_org_config();
    _apply_core_config();
    _apply_app_config();
    _configure_instance_profile_settings();
}
