#pragma once
#include "lumivorexcore/conf/ConfBase.h"
#include "lumivorexcore/conf/SecretStore.h"

#include <QList>
#include <QVariantMap>
#include <mutex>
#include <optional>

namespace lumivorexcore {

// The engine configuration ("core.conf" in the engine folder). Each key is a
// getter/setter pair; an assignment takes effect at once and is saved at once.
// Safe to use from any thread.
class CoreConf : public ConfBase {
public:
    CoreConf();
    QString get_default_config_dir() const override;
    QString get_conf_file_name() const override { return QStringLiteral("core.conf"); }

    // "DEBUG" while debug mode is on, "" otherwise.
    QString switch_debug_mode() const;
    // Switches debug mode (CoreDef::DEBUG) and keeps the choice.
    void set_switch_debug_mode(bool on);

    // The engine's log file.
    QString log_path() const;

    // The stored cloud configurations in stored order, each in the form of
    // CloudConf::to_conf_dict(), secret key included. Empty when none is stored
    // or the stored text is unreadable.
    QList<QVariantMap> cloud_config_list() const;
    // Stores the list at once. The "secret_key" of each entry never goes into
    // this file: secret keys are kept in a separate owner-only file, found
    // again by the entry's "access_key". Throws UserError, storing nothing,
    // when an entry has a secret key but no access key, or two entries have
    // one access key with different secret keys.
    void set_cloud_config_list(const QList<QVariantMap>& list);
    // Index of the default cloud configuration in cloud_config_list(); -1 when
    // there is none or the stored text is not a whole number.
    int cloud__default_config_index() const;
    void set_cloud__default_config_index(int index);
    // The entry of cloud_config_list() at the default index, read together with
    // the index; none when there is no default.
    std::optional<QVariantMap> default_cloud_config() const;
    // Stores the instance profile name on the default cloud configuration.
    // False when there is no default configuration.
    bool set_default_cloud_config_instance_profile_name(const QString& name);

    // Seconds one call into the Python worker (custom code, a UDF) may run
    // before the worker is ended; 60 when unset or not a positive number.
    int python__call_time_limit_secs() const;
    void set_python__call_time_limit_secs(int secs);
    // Megabytes of memory (heap and arrays) one Python worker process may
    // take; when unset or not a positive number, half the machine's memory.
    // A worker started under another limit is restarted at its next call.
    int python__memory_limit_mb() const;
    void set_python__memory_limit_mb(int mb);
    // The default of python__memory_limit_mb().
    static int default_python_memory_limit_mb();

    // The file that holds the secret keys of the cloud configurations.
    QString cloud_secret_file_path() const { return _cloud_secrets.file_path(); }

protected:
    // Stores one key and saves the file; failures are logged, not thrown.
    void _set(const QString& section, const QString& key, const QString& value);

private:
    QList<QVariantMap> _read_cloud_config_list() const;
    void _write_cloud_config_list(const QList<QVariantMap>& list);

    SecretStore _cloud_secrets;
    // Serialises read-modify-write passes over the cloud configuration list.
    mutable std::recursive_mutex _cloud_mutex;
};

CoreConf& core_conf_glbl();

} // namespace lumivorexcore
