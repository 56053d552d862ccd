#pragma once
#include "lumivorexcore/conf/ConfBase.h"
#include "lumivorexcore/conf/SecretStore.h"

#include <QList>
#include <QVariantMap>
#include <mutex>
#include <optional>

namespace lumivorexcore {

class CloudRegionDef;

// The engine configuration ("core.conf" in the engine folder). Each key is a
// getter/setter pair; an assignment takes effect at once and is saved at once.
// Safe to use from any thread.
class CoreConf : public ConfBase {
public:
    // `keyring`: where the secret keys of the cloud configurations are kept
    // while it answers (none: the owner-only file only).
    explicit CoreConf(std::shared_ptr<Keyring> keyring = system_keyring());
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
    // one access key with different secret keys, or when the secret keys or
    // this file cannot be written. A secret file that cannot be read is first
    // set aside (see SecretStore::replace_all).
    void set_cloud_config_list(const QList<QVariantMap>& list);
    // Why the stored secret keys cannot be read (the list is then read
    // without them); "" when they can (or none are stored).
    QString cloud_secrets_error() const;
    // Why the stored list cannot be read; "" when it can (or none is stored).
    // Storing a list over an unreadable one first keeps the unreadable text
    // under "config_list_unreadable" in the same section.
    QString cloud_config_list_error() const;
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

    // Adds a cloud configuration (CloudConf::to_conf_dict() form) at the end
    // of the list and makes it the default. Throws like set_cloud_config_list.
    void add_cloud_config_as_default(const QVariantMap& conf_dict);
    // The model registry's database connection string (also its tracking
    // URI) and the location of its artifacts; none when not configured. Kept
    // as assigned, the empty text included.
    std::optional<QString> mlflow__db_conn_str() const;
    void set_mlflow__db_conn_str(const QString& conn_str);
    std::optional<QString> mlflow__artifacts_uri() const;
    void set_mlflow__artifacts_uri(const QString& uri);

    // The region last chosen in the node console (its code), "" when none.
    QString cloud_config_region() const;
    void set_cloud_config_region(const CloudRegionDef& region);

    // Launch and wait policy of cloud nodes (false when unset).
    bool cloud__always_wait_until_cloud_vendor_ready() const;
    void set_cloud__always_wait_until_cloud_vendor_ready(bool on);
    bool cloud__never_wait_until_cloud_vendor_ready() const;
    void set_cloud__never_wait_until_cloud_vendor_ready(bool on);
    bool development_settings__use_development_ami() const;
    void set_development_settings__use_development_ami(bool on);
    // Default disk sizes of new nodes in GB (100 for CPU, 200 for GPU types).
    int cloud__default_cpu_node_disk_size() const;
    int cloud__default_gpu_node_disk_size() const;
    // The number of the latest node named "Node <n>" (0 when none).
    int cloud_latest_node_number() const;
    void increment_cloud_latest_node_number();
    // The folder of the private keys of the cloud key pairs (made 0700).
    QString get_key_pairs_dir() const;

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
    // Where those secret keys are kept: "keyring" or "file".
    QString cloud_secret_backend() const { return _cloud_secrets.backend(); }

protected:
    // Stores one key and saves the file; failures are logged, not thrown.
    void _set(const QString& section, const QString& key, const QString& value);

private:
    bool _flag(const QString& section, const QString& key) const;
    int _positive(const QString& section, const QString& key, int fallback) const;
    QList<QVariantMap> _read_cloud_config_list() const;
    void _write_cloud_config_list(const QList<QVariantMap>& list);

    SecretStore _cloud_secrets;
    // Serialises read-modify-write passes over the cloud configuration list.
    mutable std::recursive_mutex _cloud_mutex;
};

CoreConf& core_conf_glbl();

} // namespace lumivorexcore
